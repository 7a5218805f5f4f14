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
  void AddToHistory(const std::string& Folder);
  std::string IniName() const;

  TfMainLMR& M;
  std::vector<QAction*> fLater;
  TMultiRunResult fLastRun;
  bool fClosed = false;
};

extern TfMulti* fMulti;
