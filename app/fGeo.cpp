// The geo map dialog: design, the list of the folder's images, the pins and
// the map's mouse and buttons.
#include "fGeo.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>
#include <filesystem>

#include "derorirfoldermview.h"
#include "frmMainLMR.h"
#include "iebitmapqt.h"
#include "ieslippymap.h"
#include "front/deroririo.h"
#include "front/ieregistry.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"
#include "inifiles.h"
#include "langtexts.h"
#include "msgboxes.h"
#include "sharedroutines.h"
#include "skins.h"
#include "uicontrols.h"
#include "uifiledialog.h"
#include "uiforms.h"
#include "uiguard.h"
#include "windesign.h"

// Runs the geo map dialog from construction to saving. The constructor builds the widgets and then
// FormCreate loads the server name, the map object and the image list, in that order, because each
// step uses what the one before it made. EntryPosition is the single gate for coordinates: label,
// centring and pins all go through it. Handlers change the centre or zoom held by map and then
// call ievMap->update(); the repaint draws the tiles and, through OnDrawBackBuffer, the pins. The
// map must be detached from the view before it is closed, replaced or freed.
TfGeo* fGeo = nullptr;

namespace {

// One step of the arrow buttons, in bitmap pixels.
constexpr int kStep = 64;

// Eight decimals in the default locale's notation, for labels: 52.5 reads 52,50000000 under a
// German locale.
QString Coord(double Value) { return QLocale().toString(Value, 'f', 8); }

std::string RunMapSaveDialog(QWidget* Parent, const std::string& Proposed, const std::string& LangFile) {
  // BMP is the preselected type, matching the fallback of SaveFormatOf. An empty answer means
  // cancelled to actSaveExecute.
  const QStringList Filters = DialogNameFilters(BuildDialogFilter(true, iesfImagesOnly, ftBMP, "", 0), LangFile);
  return StdStr(GetSaveFileName(Parent, QStr(Proposed), Filters.join(QStringLiteral(";;")), true));
}

// The format a map is saved in: the chosen extension's when the library
// writes it, else Windows bitmap.
int SaveFormatOf(const std::string& FileName) {
  const int Type = FileTypeFromFileName(FileName);
  const TIEFileFormatInfo* Info = Type > 0 ? GetFormatInfo(Type) : nullptr;
  // The type is kept if its format entry has a writer. An unknown extension, or a format that can
  // be read but not written, gives ftBMP; the file name itself stays as chosen.
  return Info && Info->WriteFunction ? Type : ftBMP;
}

}  // namespace

// ---- the map view ----

void TGeoMapView::paintEvent(QPaintEvent* Event) {
  // The base class paints first, so that pins and problem text land on top of the tiles.
  TDerorIrView::paintEvent(Event);
  if (!OnDrawBackBuffer || width() <= 0 || height() <= 0) return;
  QPainter P(this);
  OnDrawBackBuffer(P);
  if (fProblem.isEmpty()) return;
  // Light text on a dark band at the bottom left, legible over any tile and
  // the blank grey, clear of the map's buttons (top left) and the
  // attribution (bottom right).
  const QFontMetrics FM(font());
  // The text is cut so that the band, with 6 pixels of margin on both sides, takes at most three
  // quarters of the view: at a width of 800 the text gets 588 pixels and the band 600.
  const QString Shown = FM.elidedText(fProblem, Qt::ElideRight, width() * 3 / 4 - 12);
  const int H = FM.height() + 8;
  const QRect Band(0, height() - H, FM.horizontalAdvance(Shown) + 12, H);
  P.fillRect(Band, QColor(0, 0, 0, 170));
  P.setPen(Qt::white);
  P.drawText(Band.adjusted(6, 0, -6, 0), Qt::AlignVCenter | Qt::AlignLeft, Shown);
}

void TGeoMapView::SetProblemText(const QString& Text) {
  // Called for every tile that arrives or fails, so an unchanged text must not cause another
  // repaint.
  if (Text == fProblem) return;
  fProblem = Text;
  // The tooltip carries the full text, since the painted line may be elided.
  setToolTip(Text);
  update();
}

// Accepting the event without calling the base class keeps the view from reacting and the wheel
// from passing on to the parent widgets.
void TGeoMapView::wheelEvent(QWheelEvent* Event) { Event->accept(); }

// ---- the dialog ----

TfGeo::TfGeo(TfMainLMR& Owner, QWidget* Parent) : QDialog(Parent ? Parent : &Owner), M(Owner) {
  setObjectName(QStringLiteral("fGeo"));
  setWindowTitle(QStringLiteral("MORVA Lumora"));
  setModal(true);
  // The destructor clears this pointer if it still points to this dialog, so a newer instance's
  // pointer survives.
  fGeo = this;
  // Must come first: the next two calls use the widgets and actions created here.
  BuildComponents();
  RegisterComponents();
  FormCreate();
}

TfGeo::~TfGeo() {
  // The view must not draw through a map that is gone.
  ievMap->SetVirtualBitmapProvider(nullptr);
  // The map goes before the cursor loop: its callback is what pushes wait cursors, so none can be
  // added once the count is being run down. The cursor stack belongs to the whole application, and
  // a leftover entry would outlive the dialog.
  map.reset();
  while (fWaitCursors > 0) MapFinishWork();
  if (fGeo == this) fGeo = nullptr;
}

std::string TfGeo::Msg(const char* Key) const { return GetLangMessage(Key, M.sLangFile, false); }

// A text from the language file must keep the same %1.. marks as the English one, because the
// callers fill them by number.
std::string TfGeo::PositionFormat(const char* Key, const char* English) const {
  const std::string T = Msg(Key);
  return T.empty() ? English : T;
}

std::string TfGeo::TileProblemText(const TTileFailure& Why) const {
  // The user's words where the language file has them, else the transfer's.
  auto Text = [this](const char* Key, const std::string& Else) {
    // An empty message stands for a missing key, which selects the fallback.
    const std::string T = Msg(Key);
    return T.empty() ? Else : T;
  };
  // Stays as it is for tfOther and for a kind the switch does not list.
  std::string Reason = Why.Text;
  switch (Why.Kind) {
    case tfNoConnection: Reason = Text("MsgGeoTileNoConnection", Why.Text); break;
    case tfTimeout: Reason = Text("MsgGeoTileTimeout", Why.Text); break;
    case tfHttp:
      // The status is appended to the translated text alone: a message "Server error" with status
      // 404 gives "Server error 404", while the transfer's own text is shown unchanged.
      Reason = Msg("MsgGeoTileHttp").empty() ? Why.Text : Msg("MsgGeoTileHttp") + " " + std::to_string(Why.Status);
      break;
    case tfNotPicture: Reason = Text("MsgGeoTileNotPicture", Why.Text); break;
    case tfOther: break;
  }
  return Text("MsgGeoTilesFailed", "Map tiles cannot be loaded:") + " " + Reason;
}

void TfGeo::BuildComponents() {
  // Creates a named action and stores it through Field. Adding it to the dialog makes its shortcut
  // work without a button, which actClose needs as no button is linked to it. RegisterComponents
  // later finds the actions through actions().
  auto Action = [this](QAction** Field, const char* Name, const QString& Caption, const char* Shortcut = "") {
    auto* A = Named(new QAction(Caption, this), Name);
    if (*Shortcut) A->setShortcut(QKeySequence(QString::fromLatin1(Shortcut)));
    A->setShortcutContext(Qt::WindowShortcut);
    addAction(A);
    *Field = A;
  };
  Action(&actClose, "actClose", QStringLiteral("_Schließen"), "Esc");
  Action(&actSave, "actSave", QStringLiteral("_Karte speichern"), "Ctrl+S");
  Action(&actMapUp, "actMapUp", QString(QChar(0x25B2)));
  Action(&actMapLeft, "actMapLeft", QString(QChar(0x25C0)));
  Action(&actMapDown, "actMapDown", QString(QChar(0x25BC)));
  Action(&actMapRight, "actMapRight", QString(QChar(0x25B6)));
  Action(&actMapPlus, "actMapPlus", QStringLiteral("+"));
  Action(&actMapMinus, "actMapMinus", QString(QChar(0x2212)));

  resize(1100, 720);
  auto* Root = new QVBoxLayout(this);
  Root->setContentsMargins(0, 0, 0, 0);
  Root->setSpacing(0);
  spnTop = Named(new TPanel(this), "spnTop");
  auto* Top = new QHBoxLayout(spnTop);
  Top->setContentsMargins(8, 4, 8, 4);
  slblMapSelect = Named(new QLabel(spnTop), "slblMapSelect");
  QFont Bold = slblMapSelect->font();
  Bold.setBold(true);
  slblMapSelect->setFont(Bold);
  slblMapSelect->setTextInteractionFlags(Qt::TextSelectableByMouse);
  sbtnSave = Named(new QPushButton(spnTop), "sbtnSave");
  // Otherwise Enter in the dialog could trigger the save, since push buttons in a QDialog are
  // auto-default.
  sbtnSave->setAutoDefault(false);
  LinkAction(sbtnSave, actSave);
  scbMapProvider = Named(new QComboBox(spnTop), "scbMapProvider");
  // Shows the server in use but offers no choice; FormCreate calls scbMapProviderChange itself
  // instead of waiting for a signal.
  scbMapProvider->setEnabled(false);
  scbMapProvider->setMinimumContentsLength(28);
  // The width follows the 28 characters set above, so a long server address does not widen the top
  // bar.
  scbMapProvider->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  Top->addWidget(slblMapSelect, 1);
  Top->addWidget(sbtnSave);
  Top->addWidget(scbMapProvider);
  Root->addWidget(spnTop);

  auto* Split = new QSplitter(Qt::Horizontal, this);
  auto* Left = new QSplitter(Qt::Vertical, Split);
  iemvGeo = Named(new TDerorIrFolderMView(Left), "iemvGeo");
  ievPreview = Named(new TDerorIrView(Left), "ievPreview");
  ievPreview->AutoShrink = true;
  ievPreview->MouseInteract = 0;
  Left->setSizes({400, 250});
  ievMap = Named(new TGeoMapView(Split), "ievMap");
  ievMap->MouseInteract = 0;
  ievMap->setCursor(Qt::PointingHandCursor);
  // Without tracking, Qt reports moves only while a button is held, and the coordinates in the
  // status bar would not follow the free mouse.
  ievMap->setMouseTracking(true);
  Split->setStretchFactor(0, 0);
  // Extra width goes to the map; the list side keeps its size.
  Split->setStretchFactor(1, 1);
  Split->setSizes({300, 800});
  Root->addWidget(Split, 1);

  // The arrow pad and the zoom buttons over the map's top left corner.
  const struct {
    QToolButton** Button;
    const char* Name;
    QAction* Action;
    int X, Y;
  } Pad[] = {{&sbtnMapUp, "sbtnMapUp", actMapUp, 40, 8},      {&sbtnMapLeft, "sbtnMapLeft", actMapLeft, 8, 40},
             {&sbtnMapRight, "sbtnMapRight", actMapRight, 72, 40}, {&sbtnMapDown, "sbtnMapDown", actMapDown, 40, 72},
             {&sbtnMapPlus, "sbtnMapPlus", actMapPlus, 40, 116},   {&sbtnMapMinus, "sbtnMapMinus", actMapMinus, 40, 148}};
  for (const auto& B : Pad) {
    // Children of the map view with fixed positions and no layout, so they stay at the top left
    // when the map is resized.
    auto* Btn = Named(new QToolButton(ievMap), B.Name);
    Btn->setDefaultAction(B.Action);
    Btn->setGeometry(B.X, B.Y, 30, 30);
    // A child widget would otherwise inherit the map's pointing hand.
    Btn->setCursor(Qt::ArrowCursor);
    *B.Button = Btn;
  }

  sStatusBar1 = Named(new QStatusBar(this), "sStatusBar1");
  sStatusBar1->setSizeGripEnabled(false);
  slblStatus0 = new QLabel(sStatusBar1);
  // A fixed width keeps the folder path beside it from shifting as the coordinates change length.
  slblStatus0->setFixedWidth(500);
  slblStatus1 = new QLabel(sStatusBar1);
  sStatusBar1->addWidget(slblStatus0);
  sStatusBar1->addWidget(slblStatus1, 1);
  Root->addWidget(sStatusBar1);

  GuardedAction(actClose, this, "TfGeo.actCloseExecute", &TfGeo::actCloseExecute);
  GuardedAction(actSave, this, "TfGeo.actSaveExecute", &TfGeo::actSaveExecute);
  GuardedAction(actMapUp, this, "TfGeo.actMapUpExecute", &TfGeo::actMapUpExecute);
  GuardedAction(actMapDown, this, "TfGeo.actMapDownExecute", &TfGeo::actMapDownExecute);
  GuardedAction(actMapLeft, this, "TfGeo.actMapLeftExecute", &TfGeo::actMapLeftExecute);
  GuardedAction(actMapRight, this, "TfGeo.actMapRightExecute", &TfGeo::actMapRightExecute);
  GuardedAction(actMapPlus, this, "TfGeo.actMapPlusExecute", &TfGeo::actMapPlusExecute);
  GuardedAction(actMapMinus, this, "TfGeo.actMapMinusExecute", &TfGeo::actMapMinusExecute);
  GuardedConnect(iemvGeo, &TDerorIrFolderMView::ImageSelect, this, "TfGeo.iemvGeoImageSelect",
                 [this](int Index) { iemvGeoImageSelect(Index); });
  // Pins appear as the list's parameters come in.
  connect(iemvGeo, &TDerorIrFolderMView::DrawProgress, ievMap, [this] { ievMap->update(); });
  // The pins follow the selection.
  connect(iemvGeo->selectionModel(), &QItemSelectionModel::selectionChanged, ievMap, [this] { ievMap->update(); });
  GuardedConnect(iemvGeo, &TDerorIrFolderMView::AllDisplayed, this, "TfGeo.AllDisplayed", [this] { AllDisplayed(); });
  GuardedConnect(ievMap, &TDerorIrView::MouseDown, this, "TfGeo.ievMapMouseDown",
                 [this](Qt::MouseButton B, int X, int Y) { ievMapMouseDown(B, X, Y); });
  GuardedConnect(ievMap, &TDerorIrView::MouseMove2, this, "TfGeo.ievMapMouseMove",
                 [this](Qt::MouseButtons B, int X, int Y) { ievMapMouseMove(B, X, Y); });
  GuardedConnect(ievMap, &TDerorIrView::Resized, this, "TfGeo.ievMapResize", [this] { ievMapResize(); });
  // RenderMap calls the same handler, so the saved picture gets its pins the way the screen does.
  ievMap->OnDrawBackBuffer = [this](QPainter& P) { ievMapDrawBackBuffer(P); };
}

void TfGeo::RegisterComponents() {
  using CC = TComponentClass;
  auto& R = TFormComponents::Of(this);
  R.Add(this, CC::TForm);
  R.Add(spnTop, CC::TsPanel);
  R.Add(slblMapSelect, CC::TsLabel);
  R.Add(sbtnSave, CC::TsBitBtn);
  R.Add(scbMapProvider, CC::TsComboBox);
  for (QToolButton* B : {sbtnMapUp, sbtnMapLeft, sbtnMapRight, sbtnMapDown, sbtnMapPlus, sbtnMapMinus})
    R.Add(B, CC::TsSpeedButton);
  R.Add(sStatusBar1, CC::TStatusBar);
  for (QAction* A : actions()) R.Add(A, CC::TAction);
}

void TfGeo::FormCreate() {
  // Without a chosen language or its file, the captions set in BuildComponents stay.
  if (!M.sLang.empty() && QFileInfo::exists(QStr(M.sLangFile))) TranslateForm(this, M.sLangFile, false);
  if (M.bRTL) SetRightToLeft(this, true);
  std::error_code E;
  // The error_code overload does not throw, so a cache folder that cannot be created does not stop
  // the dialog from opening.
  std::filesystem::create_directories(M.sPathCache, E);
  _FillMapProviders();
  // Reads the server from the combo box, so the box must be filled first. It leaves the new map
  // detached from the view; the end of this method attaches it.
  scbMapProviderChange();
  if (M.sSkinManager1 && M.sSkinManager1->Active()) {
    const QColor C = M.sSkinManager1->Palette("pcMainColor", Qt::black);
    const int32_t Back = ViewColor(C);
    // The cast gives both list entries one type, which the braced list needs.
    for (TDerorIrView* V : {(TDerorIrView*)ievMap, ievPreview}) V->SetBackground(Back);
    // The list looks as the main window's thumbnails do.
    iemvGeo->setPalette(M.iefmvMain->palette());
    const TsSkinManager& S = *M.sSkinManager1;
    const QColor Text = QApplication::palette().color(QPalette::Text);
    iemvGeo->SetThumbnailColors(M.iefmvMain->ThumbnailBackground(), M.iefmvMain->SelectedBackground(),
                                S.Palette("pcEditText", Text), S.Palette("pcSelectionText_Focused", Text),
                                S.Palette("pcEditText_Highlight1", QColor(0xC0, 0xC0, 0xC0)));
  }
  const bool Orient = M.actExifOrient->isChecked();
  // Set before any image is loaded, so that preview and thumbnails follow the main window's
  // orientation setting from the first one.
  ievPreview->IOParams().SetEnableAdjustOrientation(Orient);
  iemvGeo->EnableAdjustOrientation = Orient;
  iemvGeo->SetStyle(iemsFlatAndWide, iedtFilenameNoExt, iedtFileEditDateTime, iedtImageDimAndSize);
  {
    THourglass Wait;
    // The lock has to be released on both ways out: the catch block unlocks and rethrows, and the
    // normal path unlocks after it.
    iemvGeo->LockUpdate();
    try {
      iemvGeo->ClearImages();
      iemvGeo->SetFileTypes(iefAllImages);
      iemvGeo->SetFolder(M.sFolderPath);
    } catch (...) {
      iemvGeo->UnlockUpdate();
      throw;
    }
    iemvGeo->UnlockUpdate();
  }
  // Pins are drawn for selected entries, so selecting all shows every known position at the start.
  iemvGeo->selectAll();
  // The first entry's parameters may not be in yet; AllDisplayed then repeats the label and the
  // centring.
  iemvGeoImageSelect(0);
  ievMap->SetVirtualBitmapProvider(map.get());
  // Gives the new map its reference point, the middle of the view, which scbMapProviderChange does
  // not set.
  ievMapResize();
  bStart = true;
}

void TfGeo::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // bStart limits FormActivate to the first showing; later show events pass through.
  if (bStart) Guarded(this, "TfGeo.FormActivate", [this] { FormActivate(); });
}

void TfGeo::FormActivate() {
  if (!bStart) return;
  std::string Title = ApplicationTitle();
  if (Title.empty()) Title = "MORVA Lumora";
  setWindowTitle(QStr(Title + " - " + Msg("MsgTitleGeo")));
  slblStatus1->setText(QStr(M.sFolderPath));
  setWindowState(windowState() | Qt::WindowMaximized);
  bStart = false;
}

void TfGeo::done(int Result) {
  // The workers stop with the dialog, not when it is freed later.
  ievMap->SetVirtualBitmapProvider(nullptr);
  if (map) map->Close();
  QDialog::done(Result);
}

void TfGeo::_FillMapProviders() {
  std::string Tiles;
  try {
    Tiles = TMemIniFile(M.sPath + "MORVALMR.ini").ReadString("GENERAL", "MapTiles", "");
  } catch (...) {
    // An unreadable settings file leaves the default server.
  }
  // A missing key, an empty value and an unreadable file all end here with the default server.
  if (Tiles.empty()) Tiles = IEDefaultTileServer;
  scbMapProvider->clear();
  scbMapProvider->addItem(QStr(Tiles));
  scbMapProvider->setCurrentIndex(0);
}

void TfGeo::scbMapProviderChange() {
  const std::string Text = StdStr(scbMapProvider->currentText());
  // With no server name the present map and its callbacks stay in place.
  if (Text.empty()) return;
  sMapProvider = Text;
  // The assignment below destroys the previous map, which the view must no longer refer to by
  // then.
  ievMap->SetVirtualBitmapProvider(nullptr);
  map = std::make_unique<TIESlippyMap>(sMapProvider, M.sPathCache);
  map->UserAgent = "MorvaLMR/" + GetExeVersion() + " (MORVA Lumora image viewer)";
  map->OnBeginWork = [this] { MapBeginWork(); };
  map->OnFinishWork = [this] { MapFinishWork(); };
  map->OnTileArrived = [this] {
    // One tile that arrives is enough to take the problem line away; the next failure brings it
    // back.
    ievMap->SetProblemText({});
    ievMap->update();
  };
  map->OnTileFailed = [this](const TTileFailure& Why) { ievMap->SetProblemText(QStr(TileProblemText(Why))); };
  // Removes a message left from the previous server.
  ievMap->SetProblemText({});
  map->SetZoom(4);
}

void TfGeo::MapBeginWork() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // Qt stacks override cursors, so each set needs its own restore. The count lets the destructor
  // undo what is still open.
  ++fWaitCursors;
}

void TfGeo::MapFinishWork() {
  // An unmatched finish must not pop an override cursor that other code has set.
  if (fWaitCursors == 0) return;
  --fWaitCursors;
  QApplication::restoreOverrideCursor();
}

bool TfGeo::EntryPosition(int Index, double& Latitude, double& Longitude, std::string& LatitudeText,
                          std::string& LongitudeText) const {
  // Cleared before the first test, so every false return leaves zeros and empty texts.
  Latitude = Longitude = 0;
  LatitudeText.clear();
  LongitudeText.clear();
  // Null is handled as an entry without a position.
  const TIOParams* P = iemvGeo->ImageParams(Index);
  if (!P || !P->EXIF_HasEXIFData) return false;
  const double Lat = P->EXIF_GPSLatitude(), Lon = P->EXIF_GPSLongitude();
  // 0, 0 is how a file without a recorded position reads.
  if (Lat == 0 && Lon == 0) return false;
  // The negated comparison also refuses NaN: NaN <= 90 is false, so the test fails it just like
  // 91. Exactly 90 and 180 pass.
  if (!(std::fabs(Lat) <= 90) || !(std::fabs(Lon) <= 180)) return false;
  Latitude = Lat;
  Longitude = Lon;
  LatitudeText = P->EXIF_GPSLatitude_Str();
  LongitudeText = P->EXIF_GPSLongitude_Str();
  return true;
}

void TfGeo::iemvGeoImageSelect(int Index) {
  ShowPicked(Index);
  // FormCreate passes 0 even for an empty folder, so the index is checked before a file name is
  // asked for.
  if (Index >= 0 && Index < iemvGeo->ImageCount()) ievPreview->LoadFailure([&] {
      ievPreview->IO().LoadFromFile(iemvGeo->ImageFileName(Index));
    });
}

// The label and the centre for entry Index; an entry without a position
// empties the label and leaves the map where it is.
void TfGeo::ShowPicked(int Index) {
  double Lat, Lon;
  std::string LatText, LonText;
  if (!EntryPosition(Index, Lat, Lon, LatText, LonText)) {
    slblMapSelect->clear();
    return;
  }
  // All four values go in with one arg call, so a percent sign inside a value is not taken for a
  // mark.
  slblMapSelect->setText(QStr(PositionFormat("MsgGeoPositionNamed", "Latitude: %1 (%2), Longitude: %3 (%4)"))
                             .arg(Coord(Lat), QStr(LatText), Coord(Lon), QStr(LonText)));
  if (!map) return;
  map->SetLatitude(Lat);
  map->SetLongitude(Lon);
  // Ends the automatic centring: from here on AllDisplayed leaves the map where the user has it.
  fCentred = true;
  ievMap->update();
}

// At start the map shows the first entry that has a position.
void TfGeo::CentreOnFirstPositioned() {
  // The loop stops once fCentred is set. With positions in entries 2 and 5 the map is centred on
  // 2, and 5 is not looked at.
  for (int i = 0; i < iemvGeo->ImageCount() && !fCentred; ++i) {
    double Lat, Lon;
    std::string A, B;
    if (EntryPosition(i, Lat, Lon, A, B) && map) {
      map->SetLatitude(Lat);
      map->SetLongitude(Lon);
      fCentred = true;
    }
  }
}

// The parameters of the entries come with their thumbnails: the start's
// label and centre wait for them.
void TfGeo::AllDisplayed() {
  // Skipped once an entry has been centred, so a later refill of the list does not pull the map
  // away. If entry 0 has no position, its label stays empty while the map goes to the first entry
  // that has one.
  if (!fCentred) {
    ShowPicked(0);
    CentreOnFirstPositioned();
  }
  ievMap->update();
}

void TfGeo::ievMapDrawBackBuffer(QPainter& Painter) {
  if (!map) return;
  std::vector<QPoint> Points;
  // Pixel positions are worked out anew at each paint, so the pins follow moves, zooming and
  // selection without any stored state.
  for (int i : iemvGeo->MultiSelectedImages()) {
    double Lat, Lon;
    std::string A, B;
    if (EntryPosition(i, Lat, Lon, A, B)) Points.emplace_back(map->LongitudeToBmpX(Lon), map->LatitudeToBmpY(Lat));
  }
  IEDrawPins(Painter, QRect(0, 0, ievMap->width(), ievMap->height()), PinImage(), QPoint(PinTipX, PinTipY), Points);
}

void TfGeo::ievMapMouseDown(Qt::MouseButton Button, int X, int Y) {
  if (!map) return;
  mouseDownPoint = QPoint(X, Y);
  // The centre at the press is kept, so that a drag is measured from its start and rounding does
  // not add up over many moves.
  mouseDownCoords = QPointF(map->Longitude(), map->Latitude());
  fDragging = Button == Qt::LeftButton;
}

void TfGeo::ievMapMouseMove(Qt::MouseButtons Buttons, int X, int Y) {
  if (!map) return;
  // Shown for every move, dragging or not.
  slblStatus0->setText(QStr(PositionFormat("MsgGeoPosition", "Latitude: %1, Longitude: %2"))
                           .arg(Coord(map->BmpYToLatitude(Y)), Coord(map->BmpXToLongitude(X))));
  // There is no handler for the release; the drag ends at the first move that reports the left
  // button as up.
  if (!fDragging || !(Buttons & Qt::LeftButton)) {
    fDragging = false;
    return;
  }
  // The centre moves against the mouse. With the centre at pixel 400, a press at 300 and a move to
  // 340, the new centre is the longitude at 400 + 300 - 340 = 360, so the picture shifts 40 pixels
  // right. The pressed centre then lies at pixel 440, and a repeat at 340 gives 440 - 40 = 400,
  // the current centre: nothing jumps.
  map->SetLongitude(map->BmpXToLongitude(map->LongitudeToBmpX(mouseDownCoords.x()) + mouseDownPoint.x() - X));
  map->SetLatitude(map->BmpYToLatitude(map->LatitudeToBmpY(mouseDownCoords.y()) + mouseDownPoint.y() - Y));
  ievMap->update();
}

void TfGeo::ievMapResize() {
  if (!map) return;
  // The map's coordinates stay in the middle of the view when its size changes; a width of 801
  // gives 400.
  map->PointPosition = QPoint(ievMap->width() / 2, ievMap->height() / 2);
  ievMap->update();
}

void TfGeo::Step(int DX, int DY) {
  if (!map) return;
  // Stepping in pixels instead of degrees moves the picture equally far at every zoom level. A
  // zero step is skipped, so the other coordinate is not rounded by a trip through pixels.
  if (DX) map->SetLongitude(map->BmpXToLongitude(map->LongitudeToBmpX(map->Longitude()) + DX));
  if (DY) map->SetLatitude(map->BmpYToLatitude(map->LatitudeToBmpY(map->Latitude()) + DY));
  ievMap->update();
}

// Pixel rows grow downwards, so up is negative.
void TfGeo::actMapUpExecute() { Step(0, -kStep); }
void TfGeo::actMapDownExecute() { Step(0, kStep); }
void TfGeo::actMapLeftExecute() { Step(-kStep, 0); }
void TfGeo::actMapRightExecute() { Step(kStep, 0); }

void TfGeo::actMapPlusExecute() {
  if (!map) return;
  map->SetZoom(map->Zoom() + 1);
  ievMap->update();
}

void TfGeo::actMapMinusExecute() {
  if (!map) return;
  // Zoom 0 is the lowest level, where the button has no effect.
  if (map->Zoom() > 0) map->SetZoom(map->Zoom() - 1);
  ievMap->update();
}

// Closing a visible QDialog ends in done(), which stops the map's workers.
void TfGeo::actCloseExecute() { close(); }

bool TfGeo::RenderMap(TIEBitmap& Bitmap) {
  // A view without an area cannot be rendered; false tells actSaveExecute to write nothing.
  if (!map || ievMap->width() <= 0 || ievMap->height() <= 0) return false;
  // The tiles go into Bitmap, are converted to a QImage so that QPainter can add the pins, and are
  // converted back. The problem line is drawn in paintEvent and so does not get into the picture.
  map->Render(Bitmap, ievMap->width(), ievMap->height());
  QImage Img = IEBitmapToQImage(Bitmap);
  if (Img.isNull()) return false;
  QPainter P(&Img);
  ievMapDrawBackBuffer(P);
  // The painter must be finished before the image is converted.
  P.end();
  return QImageToIEBitmap(Img, Bitmap);
}

void TfGeo::actSaveExecute() {
  // The name is asked for first, so a cancel costs no rendering.
  const std::string Name = SaveDialogRunner ? SaveDialogRunner("") : RunMapSaveDialog(this, "", M.sLangFile);
  if (Name.empty()) return;
  TIEBitmap Bitmap;
  if (!RenderMap(Bitmap)) return;
  TDerorIrIO IO(&Bitmap);
  // The format is passed explicitly, so that an extension without a writer still produces a file,
  // as a bitmap.
  IO.SaveToFile(Name, SaveFormatOf(Name));
  // A failed save is reported through this flag and LastError; the reason is added when there is
  // one.
  if (IO.Aborting()) {
    const std::string Reason = IO.LastError();
    ShowFunctionError("TfGeo.actSaveExecute",
                      Msg("MsgErrorGeneral") + "\r\n" + Name + (Reason.empty() ? "" : "\r\n" + Reason));
  }
}

// A red push-pin drawn once: a round head with a highlight on a needle whose
// point is pixel (PinTipX, PinTipY).
const QImage& TfGeo::PinImage() {
  // The static is initialised by the first call; later calls return the same image.
  static const QImage Pin = [] {
    QImage Img(64, 64, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so the clear background has to be filled in.
    Img.fill(Qt::transparent);
    QPainter P(&Img);
    P.setRenderHint(QPainter::Antialiasing);
    P.setPen(QPen(QColor(70, 70, 70), 3, Qt::SolidLine, Qt::RoundCap));
    // The added 0.5 aims at pixel centres: x 31.5 is the middle of column 31, and 63.5 that of row
    // 63, the last one.
    P.drawLine(QPointF(PinTipX + 0.5, 30), QPointF(PinTipX + 0.5, PinTipY + 0.5));
    P.setPen(QPen(QColor(120, 0, 0), 2));
    P.setBrush(QColor(220, 30, 30));
    // Drawn after the needle, whose upper end at y 30 it covers: the head reaches from y 4 to 32.
    P.drawEllipse(QPointF(PinTipX + 0.5, 18), 14, 14);
    P.setPen(Qt::NoPen);
    P.setBrush(QColor(255, 255, 255, 150));
    P.drawEllipse(QPointF(PinTipX - 4.5, 13), 4.5, 4.5);
    P.end();
    // The needle's point itself is opaque, so the position is always marked.
    Img.setPixel(PinTipX, PinTipY, qRgb(40, 40, 40));
    return Img;
  }();
  return Pin;
}

void RegisterGeoDialog(TfMainLMR& Main) {
  // The dialog lives on the stack of this call: its constructor loads the folder, exec() blocks
  // until it is closed, and the destructor then frees the map. Each opening therefore starts
  // afresh.
  Main.OpenGeoDialog = [&Main] {
    TfGeo D(Main, &Main);
    D.exec();
  };
}
