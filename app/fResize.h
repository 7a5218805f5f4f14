// TfResize: the resize dialog. It reduces the images selected in the main
// window's thumbnail view, by a percentage or so that the longer side gets a
// fixed number of pixels, and saves each into another folder under its own
// name, next to the source under a name built from a pattern, or over the
// source. Each image is loaded, resampled and saved through a hidden view;
// the run stops at the first image that fails, with a box that names it.
// One dialog runs at most once and closes itself afterwards.
//
// Callers: construct (the create handler runs), exec(), destroy; or
// ShowResizeDialog for the main window's command.
#pragma once

#include <QDialog>

#include <functional>
#include <string>

#include "fResizeRun.h"

class QAction;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QWidget;
class TDerorIrView;
class TRadioGroup;
class TfMainLMR;

class TfResize : public QDialog {
  Q_OBJECT
public:
  explicit TfResize(TfMainLMR& Owner, QWidget* Parent = nullptr);
  ~TfResize() override;

  // ---- state ----
  bool bStart = true;
  std::string sCount;

  // ---- components ----
  TRadioGroup *srgSize, *srgSave;
  QTabWidget *spcSize, *spcSave;
  QWidget *stbsPercent, *stbsPixel, *stbsFolder, *stbsFilename, *stbsOverwrite;
  QSpinBox *sspnedtPercent, *sspnedtPixel;
  QLabel *slblPercent, *slblPixel, *slblSavePath, *slblSaveFN, *slblPattern, *slblOverwrite, *slblProgress;
  // Under the target folder: why Start is off while the folder cannot take
  // the files ("" once it can).
  QLabel* slblFolderHint;
  QLineEdit *sedtSavePath, *sedtSaveFN;
  QPushButton *sbbtnPath, *sbbtnOK, *sbbtnCancel;
  QProgressBar* sggMulti;
  TDerorIrView* ievHidden;
  QAction *actSave, *actClose, *actPath;

  // The folder browser of actPath: the chosen folder, "" when cancelled.
  // Tests replace it.
  std::function<std::string(const std::string& Start)> PathDialogRunner;

  // ---- handlers ----
  void FormCreate();
  void FormActivate();
  void srgSizeChange();
  void srgSaveChange();
  void sedtSavePathChange();
  void sedtSaveFNChange();
  void actPathExecute();
  void actSaveExecute();
  void actCloseExecute();
  // The run over the selection; True when it ran (its error, if any, has
  // been shown).
  bool _ResizeAll();
  std::string _BuildTargetName(const std::string& Source) const;

  // The choices as the controls hold them.
  TResizeChoice Choice() const;
  std::string Msg(const char* Key) const;

protected:
  void showEvent(QShowEvent* Event) override;

private:
  void BuildComponents();
  void RegisterComponents();

  TfMainLMR& M;
};

extern TfResize* fResize;

// The main window's resize command: the dialog, modal, on the selection.
void ShowResizeDialog(TfMainLMR& Main);
