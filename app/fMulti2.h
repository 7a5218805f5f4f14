// TfMulti2: the container dialog. It works on one of the main window's three
// containers (kind 0 e-mail slContMail, 1 upload slContUpload, 2 delete
// slContDelete): a check list of the container's files with a preview, the
// selection actions, deleting the checked files (kind 2), handing them to a
// mail program as single files or as one zip archive (kind 0), and, for kind
// 1, the upload panel spnBottomFTP above the bottom bar. On close the
// container is written back from the list, numbered from 1.
//
// Callers: construct with the main window and the kind, exec(), destroy; then
// set the container's changed flag (bContMail, bContUpload, bContDelete).
#pragma once

#include <QDialog>

#include <memory>
#include <string>
#include <vector>

#include "stringlist.h"

class QAction;
class QGroupBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QRadioButton;
class QSplitter;
class TDerorIrView;
class TPanel;
class TfMainLMR;

// The mail hand-over's files under their bare names, with equal bare names
// made distinct the way a shell copy names a collision: "a.jpg", then
// "a (2).jpg", "a (3).jpg", ... (compared without regard to case).
std::vector<std::string> DistinctBareNames(const std::vector<std::string>& Files);

// Builds the zip archive ZipName (created anew) holding Files under the names
// of DistinctBareNames, Deflate-compressed, names in UTF-8. Raises Exception
// naming the file and the reason when a file cannot be read or the archive
// cannot be written; no half-written archive is left behind then.
void BuildMailArchive(const std::string& ZipName, const std::vector<std::string>& Files);

// The upload panel's widgets and clients (members below).
class QComboBox;
class QLineEdit;
class QProgressBar;
class TFtpClient;
class TSftpClient;

class TfMulti2 : public QDialog {
  Q_OBJECT
public:
  // Kind: 0 e-mail, 1 upload, 2 delete.
  explicit TfMulti2(TfMainLMR& Owner, int Kind = 0, QWidget* Parent = nullptr);
  ~TfMulti2() override;

  // ---- written by the creator before showing ----
  int iKind = 0;

  // ---- state ----
  bool bStart = true;
  int iChecked = 0;
  // Upload profiles (name=value lines); filled and written by the upload panel.
  std::unique_ptr<TStringList> slProfiles;

  // ---- components ----
  QLabel *slblHint, *slblFileSize, *slblCheckedCount, *slblCheckedCount2;
  QPushButton *sbbtnSelectAll, *sbbtnDeselectAll, *sbbtnReverseSelection, *sbbtnRemoveNotChecked, *sbbtnClose,
      *sbbtnDoIt;
  QListWidget* scklbMulti;
  TPanel *spnLeftBottom, *spnBottom;
  // The upload kind's panel above the bottom bar; empty and hidden here, the
  // upload unit fills it (it has a QVBoxLayout of its own).
  TPanel* spnBottomFTP;
  QGroupBox* sgbAttachment;
  QRadioButton *srbFiles, *srbZip;
  QSplitter* sSplitter1;
  TDerorIrView* ievMulti;
  QAction *actSelectAll, *actDeselectAll, *actReverseSelection, *actRemoveAllNotCheckedFromList, *actClose,
      *actMailM, *actUploadM, *actDeleteM;

  // ---- the list ----
  int Count() const;
  std::string Item(int Index) const;
  bool Checked(int Index) const;
  void SetChecked(int Index, bool Checked);
  // The checked files, in list order.
  std::vector<std::string> CheckedItems() const;
  // The kind's container list of the main window.
  TStringList& Container() const;

  // ---- handlers ----
  void FormCreate();
  void FormActivate();
  void FormClose();
  void actSelectAllExecute();
  void actDeselectAllExecute();
  void actReverseSelectionExecute();
  void actRemoveAllNotCheckedFromListExecute();
  void actCloseExecute();
  void actMailMExecute();
  void actDeleteMExecute();
  void scklbMultiCheckChanging(bool NewChecked);
  void scklbMultiDblClick();
  void _CountChecked();

  std::string Msg(const char* Key) const;

  // ---- upload panel (kind 1; fMulti2FTP.cpp) ----
  QLabel *slblProfile, *slblHost, *slblPort, *slblUsername, *slblPW, *slblProtocol, *slblDestFolder;
  QComboBox *scbProfile, *scbFTP;
  QLineEdit *sedtHost, *sedtPort, *sedtUsername, *sedtPW;
  QListWidget* slbDestFolder;
  QProgressBar* sggUpload;
  QPushButton *sbtnFTPNew, *sbtnFTPSave, *sbtnFTPDelete, *sbtnFTPConnect, *sbtnFTPDisconnect;
  QAction *actFTPNew, *actFTPSave, *actFTPDelete, *actFTPConnect, *actFTPDisconnect;
  // The FTP client and the SSH connection with its SFTP subsystem.
  std::shared_ptr<TFtpClient> ScFTPClient1;
  std::shared_ptr<TSftpClient> ScSFTPClient1;
  void actFTPNewExecute();
  void actFTPSaveExecute();
  void actFTPDeleteExecute();
  void actFTPConnectExecute();
  void actFTPDisconnectExecute();
  void actUploadMExecute();
  void scbProfileChange();
  void sedtHostChange();
  void _FillProfileCombo();
  void _ListFTPFolders(const std::vector<std::string>& Names);
  bool _ListSFTPFolders();
  void BuildFTPPanel();      // design, from BuildComponents
  void _PrepareFTPPanel();   // first activation of kind 1
  void _CloseFTP();          // close of kind 1, after the container is written
  bool fProfilesRead = false;

protected:
  void showEvent(QShowEvent* Event) override;
  void done(int Result) override;

private:
  void BuildActions();
  void BuildComponents();
  void RegisterComponents();
  void ShowCheckedCount();
  // Checked-state change of every item by Change(old state).
  template <class F> void ChangeAll(F Change);
  void RemoveChecked();

  TfMainLMR& M;
  bool fClosed = false;
  bool fFilling = false;
  bool fArchiveHandedOver = false;
};

extern TfMulti2* fMulti2;
