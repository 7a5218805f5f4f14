// TfAbout: the base about box (version label, product text, credits list,
// pictures, web address, history button, translation-notes panel). The
// program's about box TfAboutLMR fills it.
#pragma once

#include <QDialog>

#include <functional>
#include <string>

class QAction;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;
class TDerorIrView;
class TPanel;
class TWebLabel;

// The maker's web address (about box, skin and e-book pages).
extern const char* const kMakerWebAddress;

// Opens the program document File (quick start, release history) with
// Open. A missing file gives an error box with Missing and the file's name;
// a failing opener one with Failed and the name.
void OpenProgramDocument(const std::string& File, const std::function<bool(const std::string&)>& Open,
                         const std::string& Missing, const std::string& Failed);

class TfAbout : public QDialog {
  Q_OBJECT
public:
  explicit TfAbout(QWidget* Parent = nullptr);

  std::string sDBPath, sHistory;
  // The text for a missing document (the program's about box translates it).
  std::string sDocNotFound = "The document was not found:";
  std::string sErrorGeneral = "An error occurred!";

  QLabel *slblVersion, *slblProgname, *slblHint, *slblHint2, *slblURL, *slblESC;
  QGroupBox *sgbName, *sgbThanks;
  QTreeWidget* slvCompo;
  TDerorIrView *ievAbout, *ievAbout2;
  QPushButton *sbbtnHistory, *sbbtnOK;
  TPanel* spnTrans;
  QPlainTextEdit* smemTranslations;
  TWebLabel* swlblTrans;
  QAction* actAboutClose;

  virtual void FormCreate();
  void FormShow();
  void actAboutCloseExecute();
  void slvCompoDblClick();
  void slblURLClick();
  void sbbtnHistoryClick();
  void swlblTransClick();
  void slblESCClick();

  // Opens a file or web address with the desktop's handler; false on
  // failure. Tests replace it.
  std::function<bool(const std::string&)> ShellOpen;

protected:
  void showEvent(QShowEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;
};
