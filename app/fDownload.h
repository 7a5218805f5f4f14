// TfDownload: the update checker. It fetches the maker's update list over
// HTTPS into memory, compares the newest release listed for the program key
// with the running version, shows the release notes and, on request,
// downloads the release archive into Update/ of the program folder. It never
// installs anything, and works without a language file (fixed texts).
#pragma once

#include <QDialog>
#include <QTimer>

#include <string>

#include "platform/net/httpclient.h"

class QAction;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class TRadioGroup;

class TfDownload : public QDialog {
  Q_OBJECT
public:
  explicit TfDownload(QWidget* Parent = nullptr);

  // Checks for updates of program key Prog with language file LangFile ("":
  // the fixed texts): an empty key is refused with a box, else the dialog
  // is shown modally.
  static void DL_CheckForUpdates(const std::string& Prog, const std::string& LangFile);

  // The update server (scheme and host, no trailing "/"): the key
  // GENERAL/UpdateServer of the settings file when set (it is only read),
  // else the built-in https address.
  static std::string UpdateServer(const std::string& ProgramFolder);

  std::string sProggi, sLangFile;
  bool bLang = false, bStartDL = true;
  std::string sPath, sDL, sDLZip, sURL2;
  // The fetched list (kept in memory only) and the version compared with it.
  std::string sList, sExeVersion;
  // Transfer limits; tests shorten the timeouts.
  THttpOptions ListOptions, ArchiveOptions;

  QLabel *slblDLNote1, *slblDLNote2, *slblDL2;
  QPlainTextEdit* smemDL;
  TRadioGroup* srgDL1;
  QPushButton *sbbtnDLCheck, *sbbtnDLDownload, *sbbtnDLClose;
  QAction *actDLCheck, *actDLDownload, *actDLClose;
  QTimer TimerHTTP1;

  void FormCreate();
  void FormActivate();
  void actDLCheckExecute();
  void TimerHTTP1Timer();
  void actDLDownloadExecute();
  void actDLCloseExecute();

protected:
  void showEvent(QShowEvent* Event) override;

private:
  std::string Text(const char* Key, const std::string& Fixed) const;
};
