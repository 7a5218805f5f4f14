// The image flow dialog: design, settings, loading and input.
#include "fSlide.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

#include "derorirview.h"
#include "frmMainLMR.h"
#include "ieflow.h"
#include "ieimagelist.h"
#include "langtexts.h"
#include "uicontrols.h"
#include "uifiledialog.h"
#include "uiforms.h"
#include "uiguard.h"
#include "windesign.h"

namespace {

// Shows the pictures of a folder as an animated flow, horizontal or circular, drawn into the
// bitmap of a view. The image list loads in the background and reports loaded and removed pictures
// to the animation, which fetches names and pictures back by index through the callback set in
// _CreateAnimation. _ApplyAnimationSettings carries the controls' values into the animation and
// needs one to exist. Drawing happens in Timer1Timer, so the flow moves only after Start has
// started the timer. Keys and mouse reach the flow through eventFilter, which turns view positions
// into bitmap positions.
constexpr int kPanelWidth = 250;

// The colours of the text colour box, white first (the default).
constexpr QRgb kTextColors[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x000000, 0xFF0000, 0x800000, 0xFFFF00, 0x808000,
                                0x00FF00, 0x008000, 0x00FFFF, 0x008080, 0x0000FF, 0x000080, 0xFF00FF, 0x800080};

// A spin edit of the settings: its range, its default, and the form row it
// takes with its bound label.
struct TSpinRow {
  // Address of the dialog's member that receives the new spin box, so that one table row both
  // describes a control and fills its pointer.
  QSpinBox** Field;
  const char* Name;
  const char* Caption;
  int Min, Max, Value;
};

}  // namespace

TfSlide::TfSlide(TfMainLMR& Owner, QWidget* Parent) : QDialog(Parent ? Parent : &Owner), M(Owner) {
  setObjectName(QStringLiteral("fSlide"));
  setWindowTitle(QStringLiteral("MORVA Lumora"));
  setModal(true);
  BuildComponents();
  RegisterComponents();
  // Connected after BuildComponents on purpose: filling the colour box there changes its current
  // index, and sColorBox1Change would use an animation that does not exist yet.
  ConnectHandlers();
  FormCreate();
}

// The images' workers stop before the flow that shows them goes.
TfSlide::~TfSlide() {
  // The timer stops first because its handler uses the animation. The animation goes before the
  // list, since its callback reads names and pictures from m_images.
  Timer1.stop();
  if (m_images) m_images->Clear();
  m_animation.reset();
  m_images.reset();
}

void TfSlide::BuildComponents() {
  auto Action = [this](QAction** Field, const char* Name, const char* Caption, const char* Shortcut = "") {
    auto* A = Named(new QAction(QString::fromUtf8(Caption), this), Name);
    if (*Shortcut) A->setShortcut(QKeySequence(QString::fromLatin1(Shortcut)));
    A->setShortcutContext(Qt::WindowShortcut);
    addAction(A);
    *Field = A;
  };
  Action(&actStart, "actStart", "_Start");
  // No button is linked to this action; Esc works because the helper adds the action to the dialog
  // itself.
  Action(&actSlideClose, "actSlideClose", "_Schließen", "Esc");
  setMinimumSize(1000, 700);
  setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint);

  auto* Root = new QHBoxLayout(this);
  Root->setContentsMargins(0, 0, 0, 0);
  Root->setSpacing(0);
  spnLeft = Named(new TPanel(this), "spnLeft");
  spnLeft->setFixedWidth(kPanelWidth);
  Root->addWidget(spnLeft);
  ievSlide = Named(new TDerorIrView(this), "ievSlide");
  ievSlide->SetBackground(0);
  ievSlide->MouseInteract = 0;
  ievSlide->AutoShrink = false;
  // The view must be able to take the focus, or the arrow keys that eventFilter waits for would
  // not reach it.
  ievSlide->setFocusPolicy(Qt::StrongFocus);
  // Without tracking, a widget gets mouse moves only while a button is held, and the cursor would
  // not change over the scrollbar's slider.
  ievSlide->setMouseTracking(true);
  Root->addWidget(ievSlide, 1);

  auto* Panel = new QVBoxLayout(spnLeft);
  Panel->setContentsMargins(8, 8, 8, 8);
  auto* PathRow = new QHBoxLayout();
  sedtSlidePath = Named(new QLineEdit(spnLeft), "sedtSlidePath");
  sspdbtnSlidePath = Named(new QToolButton(spnLeft), "sspdbtnSlidePath");
  sspdbtnSlidePath->setText(QStringLiteral("..."));
  PathRow->addWidget(sedtSlidePath, 1);
  PathRow->addWidget(sspdbtnSlidePath);
  Panel->addLayout(PathRow);
  sbtnStart = Named(new QPushButton(spnLeft), "sbtnStart");
  // Otherwise Enter in the path edit would press this button, as a dialog without a default button
  // uses an auto-default one.
  sbtnStart->setAutoDefault(false);
  LinkAction(sbtnStart, actStart);
  Panel->addWidget(sbtnStart);
  sSlider1 = Named(new TSlider(spnLeft), "sSlider1");
  // Checked means the horizontal flow, unchecked the circular one.
  sSlider1->setText(QStringLiteral("_Horizontal"));
  Panel->addWidget(sSlider1);

  // Builds a group box from a table of spin rows and returns its form layout, so that the caller
  // can add further rows, as the common group does.
  auto Group = [&](QGroupBox** Field, const char* Name, const char* Caption, const std::vector<TSpinRow>& Rows) {
    auto* G = Named(new QGroupBox(QString::fromUtf8(Caption), spnLeft), Name);
    auto* F = new QFormLayout(G);
    F->setContentsMargins(6, 6, 6, 6);
    for (const TSpinRow& R : Rows) {
      auto* S = Named(new QSpinBox(G), R.Name);
      // The range is set before the value, because a spin box limits values to the range in force:
      // 500 would become 99 under the default range of 0 to 99.
      S->setRange(R.Min, R.Max);
      S->setValue(R.Value);
      auto* L = new QLabel(QString::fromUtf8(R.Caption), G);
      // RegisterComponents finds the label by this name, for example "sspnedtDepthLabel" for
      // "sspnedtDepth", so both places must build it alike.
      L->setObjectName(QString::fromLatin1(R.Name) + QStringLiteral("Label"));
      L->setBuddy(S);
      F->addRow(L, S);
      *R.Field = S;
    }
    Panel->addWidget(G);
    *Field = G;
    return F;
  };
  QFormLayout* Common = Group(&sgbCommon, "sgbCommon", "_Allgemein",
                              {{&sspnedtMaxImages, "sspnedtMaxImages", "_Bilder", 1, 50, 25},
                               {&sspnedtDepth, "sspnedtDepth", "_Tiefe", 0, 1000, 500},
                               {&sspnedtAnimDuration, "sspnedtAnimDuration", "_Dauer (ms)", 0, 2000, 800},
                               {&sspnedtShadowMin, "sspnedtShadowMin", "_Schatten min", -1, 255, 0},
                               {&sspnedtShadowMax, "sspnedtShadowMax", "_Schatten max", -1, 255, 40}});
  auto* Checks = new QVBoxLayout();
  sckbShowBorder = Named(new QCheckBox(QStringLiteral("_Rahmen"), sgbCommon), "sckbShowBorder");
  sckbShowFileName = Named(new QCheckBox(QStringLiteral("_Dateiname"), sgbCommon), "sckbShowFileName");
  sckbShowScrollbar = Named(new QCheckBox(QStringLiteral("_Bildlaufleiste"), sgbCommon), "sckbShowScrollbar");
  sckbShowFileName->setChecked(true);
  sckbShowScrollbar->setChecked(true);
  for (QCheckBox* C : {sckbShowBorder, sckbShowFileName, sckbShowScrollbar}) Checks->addWidget(C);
  // Row 0 puts the check boxes above the spin rows that Group has already added.
  Common->insertRow(0, Checks);
  sColorBox1 = Named(new QComboBox(sgbCommon), "sColorBox1");
  for (QRgb C : kTextColors) {
    QPixmap Swatch(16, 16);
    // QColor made from a QRgb ignores the alpha part, so the table's values without one still give
    // opaque colours.
    Swatch.fill(QColor(C));
    // The colour travels as the item's data, where TextColor() reads it; the text is only its
    // name, such as "#FFFFFF". The first item added becomes the current one, which makes white the
    // default.
    sColorBox1->addItem(QIcon(Swatch), QColor(C).name().toUpper(), QColor(C));
  }
  auto* ColorLabel = new QLabel(QStringLiteral("_Textfarbe"), sgbCommon);
  ColorLabel->setObjectName(QStringLiteral("sColorBox1Label"));
  ColorLabel->setBuddy(sColorBox1);
  Common->addRow(ColorLabel, sColorBox1);
  // Settings the spin edits of the design leave unlimited get ranges that
  // keep the flow drawable.
  Group(&sgbHoriz, "sgbHoriz", "_Horizontal",
        {{&sspnedtHorizDist, "sspnedtHorizDist", "_Abstand", 0, 2000, 80},
         {&sspnedtImageHorizPerc, "sspnedtImageHorizPerc", "_Breite %", 1, 100, 40},
         {&sspnedtImageZoomVertPerc, "sspnedtImageZoomVertPerc", "_Höhe %", 1, 100, 80},
         {&sspnedtRotateAngel, "sspnedtRotateAngel", "_Winkel", -80, 80, 40},
         {&sspnedtImageZoomHoriz, "sspnedtImageZoomHoriz", "_Zoom %", 1, 500, 70},
         {&sspnedtCurrentImageZoomHoriz, "sspnedtCurrentImageZoomHoriz", "_Zoom aktuell %", 1, 500, 100}});
  Group(&sgbZirk, "sgbZirk", "_Kreis",
        {{&sspnedtImageSizePerc, "sspnedtImageSizePerc", "_Größe %", 1, 100, 40},
         {&sspnedtImagesZoom, "sspnedtImagesZoom", "_Zoom %", 1, 100, 20},
         {&sspnedtCurrentImagesZoom, "sspnedtCurrentImagesZoom", "_Zoom aktuell %", 1, 100, 100},
         {&sspnedtVisibleImages, "sspnedtVisibleImages", "_Sichtbare Bilder", 1, 50, 15},
         {&sspnedtEllipseAngel, "sspnedtEllipseAngel", "_Ellipsenwinkel", -360, 360, 0}});
  sgbZirk->setEnabled(false);
  Panel->addStretch(1);
  // Asks for a tick every 10 ms, at most about 100 a second; Timer1Timer draws only on those where
  // the animation needs it.
  Timer1.setInterval(10);
}

void TfSlide::RegisterComponents() {
  using CC = TComponentClass;
  auto& R = TFormComponents::Of(this);
  R.Add(this, CC::TForm);
  R.Add(spnLeft, CC::TsPanel);
  R.Add(sedtSlidePath, CC::TsEdit);
  R.Add(sspdbtnSlidePath, CC::TsSpeedButton);
  R.Add(sbtnStart, CC::TsButton);
  R.Add(sSlider1, CC::TsSlider);
  for (QGroupBox* G : {sgbCommon, sgbHoriz, sgbZirk}) {
    R.Add(G, CC::TsGroupBox);
    // The boxes are found through their parent, so a new check box or spin edit made with its
    // group as parent is registered without a change here.
    for (QCheckBox* C : G->findChildren<QCheckBox*>()) R.Add(C, CC::TsCheckBox);
    for (QSpinBox* S : G->findChildren<QSpinBox*>())
      R.Add(S, CC::TsSpinEdit).SetBoundLabel(G->findChild<QLabel*>(S->objectName() + QStringLiteral("Label")), true);
  }
  R.Add(sColorBox1, CC::TsColorBox).SetBoundLabel(sgbCommon->findChild<QLabel*>(QStringLiteral("sColorBox1Label")), true);
  for (QAction* A : actions()) R.Add(A, CC::TAction);
}

void TfSlide::ConnectHandlers() {
  GuardedAction(actStart, this, "TfSlide.actStartExecute", &TfSlide::actStartExecute);
  GuardedAction(actSlideClose, this, "TfSlide.actSlideCloseExecute", &TfSlide::actSlideCloseExecute);
  GuardedConnect(sedtSlidePath, &QLineEdit::textChanged, this, "TfSlide.sedtSlidePathChange",
                 [this] { sedtSlidePathChange(); });
  GuardedConnect(sspdbtnSlidePath, &QToolButton::clicked, this, "TfSlide.sspdbtnSlidePathClick",
                 [this] { sspdbtnSlidePathClick(); });
  GuardedConnect(sSlider1, &QAbstractButton::toggled, this, "TfSlide.sSlider1SliderChange",
                 [this] { sSlider1SliderChange(); });
  // The clicked signal comes from the user's click and not from setChecked(), so a box set by code
  // does not stop the flow.
  for (QCheckBox* C : {sckbShowBorder, sckbShowFileName, sckbShowScrollbar})
    GuardedConnect(C, &QCheckBox::clicked, this, "TfSlide.CtrlsChanged", [this] { CtrlsChanged(); });
  // Only the common spin edits stop the flow. Those of the other two groups have no handler; the
  // next _ApplyAnimationSettings reads their values.
  for (QSpinBox* S : {sspnedtMaxImages, sspnedtDepth, sspnedtAnimDuration, sspnedtShadowMin, sspnedtShadowMax})
    GuardedConnect(S, &QSpinBox::valueChanged, this, "TfSlide.CtrlsChanged", [this] { CtrlsChanged(); });
  GuardedConnect(sColorBox1, &QComboBox::currentIndexChanged, this, "TfSlide.sColorBox1Change",
                 [this] { sColorBox1Change(); });
  GuardedConnect(&Timer1, &QTimer::timeout, this, "TfSlide.Timer1Timer", [this] { Timer1Timer(); });
  GuardedConnect(ievSlide, &TDerorIrView::Resized, this, "TfSlide.FormResize", [this] { FormResize(); });
  ievSlide->installEventFilter(this);
  sedtSlidePath->installEventFilter(this);
}

void TfSlide::FormCreate() {
  if (!M.sLang.empty()) {
    if (QFileInfo::exists(QStr(M.sLangFile))) TranslateForm(this, M.sLangFile, false);
    setWindowTitle(QStr("MORVA Lumora - " + GetLangMessage("MsgSlideTitle", M.sLangFile, false)));
  }
  if (M.bRTL) SetRightToLeft(this, true);
  ievSlide->IEBitmap().Fill(0);
  {
    // The handlers are already connected, so setChecked would run sSlider1SliderChange; with the
    // signal blocked, the groups are updated by the call below.
    QSignalBlocker B(sSlider1);
    sSlider1->setChecked(true);
  }
  _UpdateAnimationControls();
  m_images = std::make_unique<TIEImageList>();
  // Both callbacks look m_animation up at each call instead of keeping a pointer, because every
  // Start replaces the animation.
  m_images->OnImageLoaded = [this](int Index) {
    if (m_animation) m_animation->ImageChanged(Index);
  };
  // An unreadable file leaves the flow as it leaves the main window's list;
  // the image shown stays shown.
  m_images->OnImageRemoved = [this](int Index) {
    if (!m_animation) return;
    // Read before the count is lowered, so that the comparison below uses the index from before
    // the removal.
    const int Current = m_animation->CurrentImage();
    m_animation->SetImageCount(m_images->ImageCount());
    // With picture 5 current and picture 2 removed, the later pictures move down by one and the
    // same picture is now number 4. A removal at or behind the current index needs no shift.
    if (Index < Current) m_animation->SetCurrentImage(Current - 1);
  };
  _CreateAnimation();
  m_draggingSlider = false;
  // Set before the first show, so the window opens maximised.
  setWindowState(windowState() | Qt::WindowMaximized);
  bStart = true;
}

void TfSlide::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  if (bStart) Guarded(this, "TfSlide.FormActivate", [this] { FormActivate(); });
}

void TfSlide::FormActivate() {
  if (!bStart) return;
  bStart = false;
  Timer1.stop();
  // A QLineEdit sends textChanged only when its text really changes. If the edit already holds the
  // folder, setText would load nothing, so the load is called directly; otherwise the change
  // handler does it.
  if (sedtSlidePath->text() == QStr(M.sFolderPath))
    LoadImages();
  else
    sedtSlidePath->setText(QStr(M.sFolderPath));
}

void TfSlide::FormResize() {
  const QSize S = ievSlide->size();
  TIEBitmap& B = ievSlide->IEBitmap();
  // At least 1 x 1, so that a view without any size still gives a bitmap to draw into. The
  // allocation must come before _ApplyAnimationSettings, which takes the animation's size from
  // this bitmap.
  B.Allocate(std::max(1, S.width()), std::max(1, S.height()), ie32RGB);
  B.Fill(0);
  ievSlide->ImageChanged();
  _ApplyAnimationSettings();
}

void TfSlide::_CreateAnimation() {
  // The new animation replaces the old one and knows no pictures yet; LoadImages gives it the
  // count.
  if (sSlider1->isChecked())
    m_animation = std::make_unique<TIEHorizontalFlow>();
  else
    m_animation = std::make_unique<TIECircularFlow>();
  m_animation->SetupEvents(
      [this](int Index, std::string& Text) -> TIEBitmap* {
        const std::string Name = m_images->GetFilename(Index);
        // Keeps what follows the last slash: "/a/b.png" gives "b.png". Without a slash
        // find_last_of returns npos, and npos + 1 wraps to 0, so the whole name stays.
        Text = Name.substr(Name.find_last_of('/') + 1);
        return m_images->GetImage(Index);
      },
      {}, {});
}

void TfSlide::_UpdateAnimationControls() {
  const bool Horizontal = sSlider1->isChecked();
  sgbHoriz->setEnabled(Horizontal);
  sgbZirk->setEnabled(!Horizontal);
}

QColor TfSlide::TextColor() const {
  const QVariant V = sColorBox1->currentData();
  // The data is invalid when no item is current; white then matches the box's first entry.
  return V.isValid() ? V.value<QColor>() : QColor(Qt::white);
}

void TfSlide::_ApplyAnimationSettings() {
  TIEAnimation& A = *m_animation;
  const TIEBitmap& B = ievSlide->IEBitmap();
  // The size comes from the bitmap and not from the widget, because Display draws into the bitmap.
  A.SetViewSize(B.Width(), B.Height());
  A.ShowBorder = sckbShowBorder->isChecked();
  A.ShowText = sckbShowFileName->isChecked();
  A.ShowScrollbar = sckbShowScrollbar->isChecked();
  A.SetDepth(sspnedtDepth->value());
  A.SetAnimationDuration(sspnedtAnimDuration->value());
  A.SetShadowAlphaMin(sspnedtShadowMin->value());
  A.SetShadowAlphaMax(sspnedtShadowMax->value());
  A.FontColor = TextColor();
  // The type of the animation decides here, not the slider: after the slider is moved, the old
  // flow stays until the next Start and must still get its own settings.
  if (auto* H = dynamic_cast<TIEHorizontalFlow*>(&A)) {
    H->SetHorizontalDistance(sspnedtHorizDist->value());
    H->SetImagesHorizontalPercentage(sspnedtImageHorizPerc->value());
    H->SetImagesVerticalPercentage(sspnedtImageZoomVertPerc->value());
    H->SetRotateAngle(sspnedtRotateAngel->value());
    // The edit holds percent and the flow takes a factor: 70 becomes 0.7.
    H->SetImagesZoom(sspnedtImageZoomHoriz->value() / 100.0);
    H->SetCurrentImageZoom(sspnedtCurrentImageZoomHoriz->value() / 100.0);
  } else if (auto* C = dynamic_cast<TIECircularFlow*>(&A)) {
    C->SetImagesSizePercentage(sspnedtImageSizePerc->value());
    C->SetImagesZoom(sspnedtImagesZoom->value() / 100.0);
    C->SetCurrentImageZoom(sspnedtCurrentImagesZoom->value() / 100.0);
    C->SetVisibleImages(sspnedtVisibleImages->value());
    C->SetEllipseAngle(sspnedtEllipseAngel->value());
  }
  A.Invalidate();
  // Typing a folder reloads at every key: the focus stays in the edit.
  if (!sedtSlidePath->hasFocus()) ievSlide->setFocus();
}

// The folder's images, loaded in the background at the size the flow draws
// them in this window once it is maximised.
void TfSlide::LoadImages() {
  THourglass Wait;
  // Applied before the load so that LargestImage answers for the settings now shown, and once more
  // at the end when the new picture count is known.
  _ApplyAnimationSettings();
  QSize View = ievSlide->size();
  // On the first load the view may not have its maximised size yet. On a screen with 1920 x 1040
  // available the flow can get 1920 - 250 = 1670 by 1040, so a view of 750 x 700 counts as 1670 x
  // 1040. expandedTo takes the larger value for each side, so a view that is already larger keeps
  // its size.
  if (const QScreen* S = screen()) View = View.expandedTo(S->availableSize() - QSize(kPanelWidth, 0));
  const QSizeF Largest = m_animation->LargestImage(View.width(), View.height());
  // Rounded up, so that 640.2 asks for 641 and the load size is not below the drawn size.
  m_images->SetLoadSize(int(std::ceil(Largest.width())), int(std::ceil(Largest.height())));
  m_images->FillFromDirectory(StdStr(sedtSlidePath->text()), sspnedtMaxImages->value());
  // The count must be passed on after each fill, as the animation keeps its own and addresses the
  // pictures by index.
  m_animation->SetImageCount(m_images->ImageCount());
  _ApplyAnimationSettings();
}

// Runs for typed text and also for the setText calls in FormActivate and sspdbtnSlidePathClick.
void TfSlide::sedtSlidePathChange() { LoadImages(); }

void TfSlide::sspdbtnSlidePathClick() {
  const std::string Current = StdStr(sedtSlidePath->text());
  // A path of blanks counts as none, so the browser then gets no start folder.
  const std::string Start = QStr(Current).trimmed().isEmpty() ? std::string() : Current;
  std::string Chosen;
  // When set, this function takes the place of the folder browser.
  if (FolderDialogRunner)
    Chosen = FolderDialogRunner(Start);
  else
    Chosen = StdStr(GetExistingFolder(this, QString(), QStr(Start)));
  // Nothing chosen leaves the path and the pictures as they are.
  if (Chosen.empty()) return;
  // A new folder reloads through the edit's change handler; the same folder
  // once more loads anew here.
  if (Chosen == Current)
    LoadImages();
  else
    sedtSlidePath->setText(QStr(Chosen));
}

void TfSlide::actStartExecute() {
  // The order matters: the timer stands still while the flow is replaced, LoadImages fills the new
  // flow, and drawing starts only once the settings are in.
  Timer1.stop();
  _CreateAnimation();
  LoadImages();
  _UpdateAnimationControls();
  _ApplyAnimationSettings();
  Timer1.start();
}

void TfSlide::actSlideCloseExecute() { close(); }

void TfSlide::sSlider1SliderChange() {
  Timer1.stop();
  // Moving the slider only stops the drawing and switches the groups; the flow of the other kind
  // is built at the next Start.
  _UpdateAnimationControls();
}

// The changed value is not applied here; Start reads all the controls again.
void TfSlide::CtrlsChanged() { Timer1.stop(); }

void TfSlide::sColorBox1Change() {
  // Unlike the other common settings, a new colour is applied at once and the timer keeps running.
  _ApplyAnimationSettings();
  m_animation->Invalidate();
}

void TfSlide::Timer1Timer() {
  if (!m_animation->NeedRedraw()) return;
  TIEBitmap& B = ievSlide->IEBitmap();
  // Clears the last frame before the new one is drawn at its changed positions.
  B.Fill(0);
  m_animation->Display(B);
  ievSlide->ImageChanged();
  // Paints now rather than through a queued update, so that each tick's frame is shown before the
  // next one is computed.
  ievSlide->repaint();
}

void TfSlide::ievSlideVirtualKey(int Key) {
  // Right and Down step forward, Left and Up back; any other key gives 0 and changes nothing.
  const int Step = (Key == Qt::Key_Right || Key == Qt::Key_Down) ? 1 : (Key == Qt::Key_Left || Key == Qt::Key_Up) ? -1 : 0;
  if (Step != 0) m_animation->SetCurrentImage(m_animation->CurrentImage() + Step);
}

void TfSlide::ievSlideMouseDown(int X, int Y) {
  TIEAnimation& A = *m_animation;
  // A negative index means that no picture lies under the point. The scrollbar is tested in any
  // case, so one press can reach both.
  if (const int Index = A.FindImageAt(X, Y); Index >= 0) A.SetCurrentImage(Index);
  if (!A.ShowScrollbar) return;
  // A press on the slider starts a drag, while a press elsewhere on the bar moves the slider there
  // in one jump.
  if (A.IsInsideScrollbarSlider(X, Y))
    m_draggingSlider = true;
  else if (A.IsInsideScrollbar(X, Y))
    A.MoveScrollbarSliderTo(X);
}

void TfSlide::ievSlideMouseMove(int X, int Y) {
  TIEAnimation& A = *m_animation;
  if (!A.ShowScrollbar) return;
  ievSlide->setCursor(A.IsInsideScrollbarSlider(X, Y) ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // While dragging, only X counts, so the slider follows the mouse even when it leaves the bar.
  if (m_draggingSlider) A.MoveScrollbarSliderTo(X);
}

void TfSlide::ievSlideMouseUp() { m_draggingSlider = false; }

bool TfSlide::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == sedtSlidePath) {
    // Refreshed whenever the mouse enters or moves, so the tooltip shows the current path even
    // when it is too long for the edit.
    if (Event->type() == QEvent::MouseMove || Event->type() == QEvent::Enter)
      sedtSlidePath->setToolTip(sedtSlidePath->text());
    // The edit still handles the event itself; returning true would swallow it.
    return false;
  }
  if (Watched != ievSlide) return false;
  // Mouse events carry view coordinates, while the animation tests points in the bitmap it draws.
  auto Point = [this](QMouseEvent* E) { return ievSlide->ViewToBitmap(E->position()).toPoint(); };
  switch (Event->type()) {
    case QEvent::KeyPress: {
      const int Key = static_cast<QKeyEvent*>(Event)->key();
      // Keys other than the four arrows go on to the view.
      if (Key != Qt::Key_Right && Key != Qt::Key_Down && Key != Qt::Key_Left && Key != Qt::Key_Up) return false;
      Guarded(this, "TfSlide.ievSlideVirtualKey", [&] { ievSlideVirtualKey(Key); });
      return true;
    }
    case QEvent::MouseButtonPress: {
      auto* E = static_cast<QMouseEvent*>(Event);
      // Other buttons do nothing, and returning true keeps the press from the view's own handling.
      if (E->button() != Qt::LeftButton) return true;
      const QPoint P = Point(E);
      Guarded(this, "TfSlide.ievSlideMouseDown", [&] { ievSlideMouseDown(P.x(), P.y()); });
      return true;
    }
    case QEvent::MouseMove: {
      const QPoint P = Point(static_cast<QMouseEvent*>(Event));
      Guarded(this, "TfSlide.ievSlideMouseMove", [&] { ievSlideMouseMove(P.x(), P.y()); });
      return true;
    }
    // The release of any button ends a drag.
    case QEvent::MouseButtonRelease:
      Guarded(this, "TfSlide.ievSlideMouseUp", [&] { ievSlideMouseUp(); });
      return true;
    default: return false;
  }
}

void InstallSlideDialog(TfMainLMR& Main) {
  TfMainLMR* M = &Main;
  // The main window keeps this function and calls it to open the dialog. Each call builds a new
  // TfSlide, so the settings start from their defaults every time.
  Main.OpenSlideDialog = [M] {
    TfSlide D(*M);
    D.exec();
  };
}
