// TfGeo: the geo map dialog. It lists the images of the main window's folder
// and shows each selected image that carries an EXIF GPS position as a pin
// on a tile map (TIESlippyMap). Picking an image centres the map on it and
// shows its coordinates; the status bar shows the coordinates under the
// mouse; the map is dragged with the mouse, moved and zoomed with its
// buttons, and saved as shown, with its pins, as a picture. The dialog writes
// nothing back: no image and no setting.
//
// The tile server is the GENERAL key MapTiles of MORVALMR.ini when set (it is
// read, never written), else IEDefaultTileServer; tiles are cached under the
// main window's sPathCache.
//
// Callers: construct (the create handler runs), exec(), destroy.
#pragma once

#include <QDialog>
#include <QImage>
#include <QPoint>
#include <QPointF>

#include <functional>
#include <memory>
#include <string>

#include "derorirview.h"

class QAction;
class QComboBox;
class QLabel;
class QPushButton;
class QStatusBar;
class QToolButton;
class TDerorIrFolderMView;
class TfMainLMR;
class TIESlippyMap;
struct TTileFailure;
class TPanel;

// The map view: the tiles as the view draws its virtual bitmap, then the
// pins (OnDrawBackBuffer) on top; the wheel does nothing.
class TGeoMapView : public TDerorIrView {
  Q_OBJECT
public:
  using TDerorIrView::TDerorIrView;
  std::function<void(QPainter& Painter)> OnDrawBackBuffer;
  // One line drawn over the top of the map while tiles cannot be had ("" for
  // none); it is not part of the saved map.
  void SetProblemText(const QString& Text);
  QString ProblemText() const { return fProblem; }

protected:
  void paintEvent(QPaintEvent* Event) override;
  void wheelEvent(QWheelEvent* Event) override;

private:
  QString fProblem;
};

class TfGeo : public QDialog {
  Q_OBJECT
public:
  explicit TfGeo(TfMainLMR& Owner, QWidget* Parent = nullptr);
  ~TfGeo() override;

  // ---- state ----
  bool bStart = true;
  std::unique_ptr<TIESlippyMap> map;
  QPoint mouseDownPoint;
  QPointF mouseDownCoords;  // x longitude, y latitude
  std::string sMapProvider;

  // ---- components ----
  TDerorIrFolderMView* iemvGeo;
  TDerorIrView* ievPreview;
  TGeoMapView* ievMap;
  TPanel* spnTop;
  QLabel* slblMapSelect;
  QPushButton* sbtnSave;
  QComboBox* scbMapProvider;
  QStatusBar* sStatusBar1;
  QLabel *slblStatus0, *slblStatus1;
  QToolButton *sbtnMapUp, *sbtnMapLeft, *sbtnMapDown, *sbtnMapRight, *sbtnMapPlus, *sbtnMapMinus;
  QAction *actClose, *actSave, *actMapUp, *actMapLeft, *actMapDown, *actMapRight, *actMapPlus, *actMapMinus;

  // The save dialog: answers the chosen name, "" when cancelled. Tests
  // replace it.
  std::function<std::string(const std::string& Proposed)> SaveDialogRunner;

  // The GPS position of list entry Index in decimal degrees and as display
  // texts. False (zeros, empty texts) for an entry without a usable
  // position: no EXIF data, 0, 0 (no position recorded), or a value outside
  // +-90 / +-180.
  bool EntryPosition(int Index, double& Latitude, double& Longitude, std::string& LatitudeText,
                     std::string& LongitudeText) const;
  // The map as shown, with its pins.
  bool RenderMap(TIEBitmap& Bitmap);
  // The pin picture (64 x 64 with alpha) and its tip.
  static const QImage& PinImage();
  static constexpr int PinTipX = 31, PinTipY = 63;

  // ---- handlers ----
  void FormCreate();
  void FormActivate();
  void FormClose() {}
  void iemvGeoImageSelect(int Index);
  void ievMapDrawBackBuffer(QPainter& Painter);
  void ievMapMouseDown(Qt::MouseButton Button, int X, int Y);
  void ievMapMouseMove(Qt::MouseButtons Buttons, int X, int Y);
  void ievMapResize();
  void MapBeginWork();
  void MapFinishWork();
  void scbMapProviderChange();
  void _FillMapProviders();
  void actCloseExecute();
  void actMapUpExecute();
  void actMapDownExecute();
  void actMapLeftExecute();
  void actMapRightExecute();
  void actMapPlusExecute();
  void actMapMinusExecute();
  void actSaveExecute();

  std::string Msg(const char* Key) const;
  // The text of Key with its %1.. marks, English when the language file has none.
  std::string PositionFormat(const char* Key, const char* English) const;
  // The line drawn on the map when a tile could not be had.
  std::string TileProblemText(const TTileFailure& Why) const;

protected:
  void showEvent(QShowEvent* Event) override;
  void done(int Result) override;

private:
  void BuildComponents();
  void RegisterComponents();
  void AllDisplayed();
  void Step(int DX, int DY);
  void ShowPicked(int Index);
  void CentreOnFirstPositioned();

  TfMainLMR& M;
  bool fDragging = false;
  bool fCentred = false;
  int fWaitCursors = 0;
};

extern TfGeo* fGeo;

// Sets the main window's opener of the geo dialog.
void RegisterGeoDialog(TfMainLMR& Main);
