// TfMulti: the copy and move dialog. It copies or moves a set of files into
// one target folder: the main window's selected thumbnails (kinds 0 copy and
// 1 move) or the image window's keep-in-mind list (kinds 2 copy and 3 move,
// its file names given to the constructor). The target folder is typed, picked
// with a folder dialog or taken from the history of used folders or the
// favourites (sections HISTORY and FAVORITES of MORVALMR.ini). One dialog runs
// at most one copy or move and closes itself afterwards.
//
// Callers: construct (the create handler runs), exec(), destroy. The dialog
// returns nothing; callers read nothing back.
#pragma once

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

#include "multitransfer.h"

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QWidget;
class TfMainLMR;
class TIEPortableDevices;
struct TIEWPDObject;

// The device objects of a run go into Folder (created when missing) under
// their own names (the last component of the device's name), each as a new
// file: a name taken in the folder fails that object, and a failed copy
// leaves no file. Folders and empty records are skipped and not counted.
// With Move, once the copies are made, every copied object whose copy is on
// disk with the object's size is deleted on the device (never recursively).
// The first failure ends its phase and is the one reported. Progress(steps)
// after every copy and every deletion. Done counts the copies, for a move the
// deletions.
TMultiRunResult MultiTransferDeviceObjects(TIEPortableDevices& Device, const std::string& DeviceID,
                                           const std::vector<TIEWPDObject>& Objects, const std::string& Folder,
                                           bool Move, const std::function<void(int Steps)>& Progress = {});

class TfMulti : public QDialog {
  Q_OBJECT
public:
  // Kind: 0 copy the main window's selected thumbnails, 1 move them, 2 copy
  // MindFiles (the keep-in-mind list's file names in list order), 3 move them.
  explicit TfMulti(TfMainLMR& Owner, int Kind = 0, std::vector<std::string> MindFiles = {},
                   QWidget* Parent = nullptr);
  ~TfMulti() override;

  // ---- written by the creator before showing ----
  int iKind = 0;
  std::vector<std::string> MindFiles;

  // ---- state ----
  bool bStart = true;

  // ---- components ----
  QLabel *slblDestFolder, *slblProgress, *slblHistory;
  QLineEdit* sedtFolder;
  QPushButton *sbbtnPath, *sbbtnDoIt, *sbbtnClose, *sbbtnDelHist;
  QProgressBar* sggMulti;
  QTabWidget* spcFolder;
  QWidget *stbsHist, *stbsFav;
  QListWidget *slbHistory, *slbFavorites;
  QCheckBox* sckbLastUsedAsDefault;
  QMenu *pmHist, *pmFav;
  QAction *actCopyM, *actMoveM, *actClose, *actSelectFolder, *actDeleteHistory, *actAddToFavorites,
      *actMoveToFavorites, *actRemove, *actCreateFoldername;

  // The files of the run, by kind (and the devices tab).
  std::vector<std::string> Items() const;
  // On the devices tab (kinds 0 and 1): the objects of the selected
  // thumbnails, in the order of the selection.
  std::vector<TIEWPDObject> DeviceItems() const;
  // The outcome of the last run (tests and callers that want it).
  const TMultiRunResult& LastRun() const { return fLastRun; }

  // ---- handlers ----
  void FormCreate();
  void FormActivate();
  void FormClose();
  void actCopyMExecute();
  void actMoveMExecute();
  void actCloseExecute();
  void actSelectFolderExecute();
  void actDeleteHistoryExecute();
  void actAddToFavoritesExecute();
  void actMoveToFavoritesExecute();
  void actRemoveExecute();
  void slbHistoryDblClick();
  void slbFavoritesDblClick();
  void _StoreLastUsedFolder();

  std::string Msg(const char* Key) const;

protected:
  void showEvent(QShowEvent* Event) override;
  void done(int Result) override;

private:
  void BuildComponents();
  void RegisterComponents();
  void Run(bool Move);
  TMultiRunResult RunDevices(const std::string& Folder, bool Move, const std::function<void(int)>& Progress);
  void ReReadDeviceFolder();
  void AddToHistory(const std::string& Folder);
  std::string IniName() const;

  TfMainLMR& M;
  TMultiRunResult fLastRun;
  bool fClosed = false;
};

extern TfMulti* fMulti;
