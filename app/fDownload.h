// TfDownload: the update checker. It fetches the maker's update list over
// HTTPS into memory, compares the newest release listed for the program key
// with the running version, shows the release notes and, on request,
// downloads the release archive into Update/ of the program folder. It never
// installs anything, and works without a language file (fixed texts).
//
// Both transfers run on a worker thread: the dialog stays responsive, shows
// a progress bar and offers Cancel, which ends a transfer within a second
// (also one stuck on a server that never answers). The address and the
// time-outs come from the settings file (GENERAL/UpdateServer,
// UpdateConnectTimeout, UpdateTimeout in seconds).
#pragma once

#include <QDialog>
#include <QTimer>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

#include "platform/net/httpclient.h"

class QAction;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class TRadioGroup;

class TfDownload : public QDialog {
  Q_OBJECT
public:
  explicit TfDownload(QWidget* Parent = nullptr);
  // Cancels a running transfer and waits for its thread.
  ~TfDownload() override;

  // Checks for updates of program key Prog with language file LangFile ("":
  // the fixed texts): an empty key is refused with a box, else the dialog
  // is shown modally.
  static void DL_CheckForUpdates(const std::string& Prog, const std::string& LangFile);

  // The update server (scheme and host, no trailing "/"): the key
  // GENERAL/UpdateServer of the settings file when set (it is only read),
  // else the built-in https address.
  static std::string UpdateServer(const std::string& ProgramFolder);

  // The text that says which step of a failed transfer failed ("the update
  // server could not be reached (NAME)", the refused certificate, the HTTP
  // status...), for the time-outs in Options, in the language of the
  // language file (English without one).
  std::string FailureText(const THttpResult& R, const THttpOptions& Options) const;
  // The text of Key with %1, %2, ... replaced by Args in turn (Fixed
  // without a language file or key).
  std::string Filled(const char* Key, const std::string& Fixed, std::initializer_list<std::string> Args) const;

  // Whether a transfer is running.
  bool Busy() const { return fWorker.joinable(); }

  std::string sProggi, sLangFile;
  bool bLang = false, bStartDL = true;
  std::string sPath, sDL, sDLZip, sURL2;
  // The fetched list (kept in memory only) and the version compared with it.
  std::string sList, sExeVersion;
  std::string sListHost;  // the server the list came from
  // Transfer limits, time-outs from the settings file.
  THttpOptions ListOptions, ArchiveOptions;

  QLabel *slblDLNote1, *slblDLNote2, *slblDL2;
  QPlainTextEdit* smemDL;
  TRadioGroup* srgDL1;
  QProgressBar* sggDL;
  QPushButton *sbbtnDLCheck, *sbbtnDLDownload, *sbbtnDLCancel, *sbbtnDLClose;
  QAction *actDLCheck, *actDLDownload, *actDLCancel, *actDLClose;
  QTimer TimerHTTP1;

  void FormCreate();
  void FormActivate();
  void actDLCheckExecute();
  void TimerHTTP1Timer();
  void actDLDownloadExecute();
  void actDLCancelExecute();
  void actDLCloseExecute();

protected:
  void showEvent(QShowEvent* Event) override;
  void reject() override;

private:
  std::string Text(const char* Key, const std::string& Fixed) const;
  // Runs Work on the worker thread with Options plus the progress and
  // cancel hook; Done runs on the GUI thread with the result.
  void RunTransfer(std::function<THttpResult(const THttpOptions&)> Work, THttpOptions Options,
                   std::function<void(const THttpResult&)> Done);
  void TransferEnded();
  void ShowProgress();
  void CheckDone(const THttpResult& R);
  void DownloadDone(const THttpResult& R);

  std::thread fWorker;
  std::atomic<bool> fCancel{false};
  std::atomic<int64_t> fDone{0}, fTotal{0};
  QTimer fProgressTimer;
};
