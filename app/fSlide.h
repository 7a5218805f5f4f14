// TfSlide: the image flow dialog. It shows the images of a folder (the main
// window's folder at first) as a horizontal or circular flow with one
// current image, stepped with the arrow keys, a click on an image or the
// flow's scroll bar. The settings panel on the left chooses the folder, the
// kind of flow and its look; Start builds the flow from them and runs it.
// Switching the kind, a check box or a common setting freezes the flow until
// the next Start. Nothing is stored.
//
// The images load in the background at the size the flow draws them; the
// window opens at once and each image appears as it arrives (a frame until
// then, and for a file that cannot be read).
//
// Callers: construct (the create handler runs), exec(), destroy.
#pragma once

#include <QDialog>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QToolButton;
class TDerorIrView;
class TIEAnimation;
class TIEImageList;
class TPanel;
class TSlider;
class TfMainLMR;

class TfSlide : public QDialog {
  Q_OBJECT
public:
  explicit TfSlide(TfMainLMR& Owner, QWidget* Parent = nullptr);
  ~TfSlide() override;

  // ---- state ----
  bool bStart = true;
  std::unique_ptr<TIEImageList> m_images;
  std::unique_ptr<TIEAnimation> m_animation;
  bool m_draggingSlider = false;

  // ---- components ----
  TPanel* spnLeft;
  TDerorIrView* ievSlide;
  QLineEdit* sedtSlidePath;
  QToolButton* sspdbtnSlidePath;
  QPushButton* sbtnStart;
  TSlider* sSlider1;
  QGroupBox *sgbCommon, *sgbHoriz, *sgbZirk;
  QCheckBox *sckbShowBorder, *sckbShowFileName, *sckbShowScrollbar;
  QSpinBox *sspnedtMaxImages, *sspnedtDepth, *sspnedtAnimDuration, *sspnedtShadowMin, *sspnedtShadowMax;
  QComboBox* sColorBox1;
  QSpinBox *sspnedtHorizDist, *sspnedtImageHorizPerc, *sspnedtImageZoomVertPerc, *sspnedtRotateAngel,
      *sspnedtImageZoomHoriz, *sspnedtCurrentImageZoomHoriz;
  QSpinBox *sspnedtImageSizePerc, *sspnedtImagesZoom, *sspnedtCurrentImagesZoom, *sspnedtVisibleImages,
      *sspnedtEllipseAngel;
  QTimer Timer1;
  QAction *actStart, *actSlideClose;

  // The folder chooser of "...": answers the chosen folder, "" when
  // cancelled. Tests replace it.
  std::function<std::string(const std::string& StartFolder)> FolderDialogRunner;

  // ---- handlers ----
  void FormCreate();
  void FormActivate();
  void FormResize();
  void actStartExecute();
  void actSlideCloseExecute();
  void sedtSlidePathChange();
  void sspdbtnSlidePathClick();
  void sSlider1SliderChange();
  void CtrlsChanged();
  void sColorBox1Change();
  void Timer1Timer();
  void ievSlideVirtualKey(int Key);
  void ievSlideMouseDown(int X, int Y);
  void ievSlideMouseMove(int X, int Y);
  void ievSlideMouseUp();

  // The text colour chosen in the colour box.
  QColor TextColor() const;

protected:
  void showEvent(QShowEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  void BuildComponents();
  void RegisterComponents();
  void ConnectHandlers();
  void _CreateAnimation();
  void _UpdateAnimationControls();
  void _ApplyAnimationSettings();
  void LoadImages();
  TfMainLMR& M;
};

// Sets the main window's opener of the image flow dialog.
void InstallSlideDialog(TfMainLMR& Main);
