// The design of the main window: its components, their layout, the action
// list with shortcuts and icons, the menus, and the registry of components
// (in design order) that the translation walks.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "dmImg24.h"
#include "frmMainLMR.h"
#include "iefiledragdrop.h"
#include "iefoldertree.h"
#include "uicontrols.h"
#include "uiforms.h"
#include "windesign.h"

namespace {

// Keeps a bar of a flow layout on one row while its buttons' captions are
// what makes it too wide: the buttons then show only their icons (their
// hints still name them), and their captions come back once the row has
// room for them. A bar that is too wide even so wraps as before.
class TOneRowBar : public QObject {
public:
  // The bar is the parent, so the object is deleted with it and nobody has to keep a pointer. The
  // buttons are only referred to: they must live as long as the bar, as its child widgets do.
  TOneRowBar(QWidget* Bar, std::vector<QToolButton*> Buttons) : QObject(Bar), fBar(Bar), fButtons(std::move(Buttons)) {
    Bar->installEventFilter(this);
  }
  // Resize covers a change of the window's width, LayoutRequest a change inside the row, such as a
  // new caption or a widget shown or hidden. The event is passed on to the base filter, so the bar
  // still handles it itself, after Fit has run.
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Watched == fBar && (Event->type() == QEvent::Resize || Event->type() == QEvent::LayoutRequest)) Fit();
    return QObject::eventFilter(Watched, Event);
  }

private:
  // The row's width with every caption shown.
  int WidthWithCaptions() const {
    // The bar must have its layout by now; it is used without a test for null.
    QLayout* L = fBar->layout();
    // Items counts the items measured so far, so that the spacing goes between items and not
    // before the first. With margins of 4 and 4, spacing 6 and items of 80, 90 and 50 the sum is 8
    // + 80 + 96 + 56 = 240.
    int Width = L->contentsMargins().left() + L->contentsMargins().right(), Items = 0;
    for (int i = 0; i < L->count(); ++i) {
      QLayoutItem* Item = L->itemAt(i);
      // An item whose widget is hidden takes no room in the row, so it adds neither its width nor
      // a gap.
      if (Item->isEmpty()) continue;
      // A layout's spacing can be negative when none was set; it then counts as 0 instead of
      // making the row look narrower.
      Width += Item->sizeHint().width() + (Items++ > 0 ? std::max(0, L->spacing()) : 0);
      // The text is added back for a button now showing only its icon, so the result does not
      // depend on the current style. Measured without it, a collapsed row would seem to fit, get
      // its captions back, be too wide and collapse again, without end.
      auto* B = qobject_cast<QToolButton*>(Item->widget());
      // A caption beside the icon takes its text and the gap before it.
      if (B != nullptr && B->toolButtonStyle() == Qt::ToolButtonIconOnly)
        Width += 4 + B->fontMetrics().size(Qt::TextShowMnemonic, B->text()).width();
    }
    return Width;
  }
  // Chooses one style for all the listed buttons. A row needing exactly the bar's width keeps its
  // captions: with 700 needed, a bar of 700 shows them and one of 699 shows icons.
  void Fit() {
    const Qt::ToolButtonStyle Style =
        WidthWithCaptions() > fBar->width() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon;
    // A new style changes the buttons' size hints and so brings another LayoutRequest back to this
    // filter. That second pass computes the same width, finds the style already set and changes
    // nothing, which ends the cycle.
    for (QToolButton* B : fButtons)
      if (B->toolButtonStyle() != Style) B->setToolButtonStyle(Style);
  }
  QWidget* fBar;
  // Only these buttons lose their captions; the other widgets of the bar are counted in its width
  // but keep their look.
  std::vector<QToolButton*> fButtons;
};

// Starts with the caption beside the icon, the same style TOneRowBar gives back when the row has
// room. Text, icon and click are left to the action, so the button needs no handler of its own.
QToolButton* ActionButton(QWidget* Parent, const char* Name, QAction* Action) {
  auto* B = Named(new QToolButton(Parent), Name);
  B->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  B->setIconSize(QSize(24, 24));
  LinkAction(B, Action);
  return B;
}

// A status bar whose smallest width is the sum of its panels' floors: what
// the panels say never makes the window wider.
class TPanelStatusBar : public QStatusBar {
public:
  explicit TPanelStatusBar(QWidget* Parent) : QStatusBar(Parent) {}
  void SetStretching(const QWidget* W) { fStretching = W; }
  // Replaces the base width, which follows the panels' hints, and keeps the base height. For the
  // six panels of BuildStatusBar the floors make 520, the gaps 6 * 16 = 96 and the grip room 28,
  // so 644 before any other visible child is counted.
  QSize minimumSizeHint() const override {
    const QSize Base = QStatusBar::minimumSizeHint();
    int Width = 0;
    // isVisibleTo asks whether a panel would show together with the bar, so the sum is right even
    // before the window is on screen. Child windows such as popups take no room in the bar and are
    // skipped.
    for (const QWidget* W : findChildren<const QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      if (W->isVisibleTo(this) && !W->isWindow()) Width += W->minimumWidth() + kPanelGap;
    return {Width + kGripRoom, Base.height()};
  }

private:
  // The bar's spacing and separators beside each panel; the size grip and
  // the bar's margins.
  static constexpr int kPanelGap = 16, kGripRoom = 28;
  const QWidget* fStretching = nullptr;
};

// A status panel: its floor is its smallest width whatever it says; a text
// wider than the room it gets is cut with an ellipsis, and the panel's hint
// (when no other was set) shows it whole.
class TStatusPanel : public QLabel {
public:
  using QLabel::QLabel;
  // A plain QLabel asks for the width of its text here, and the layout would not shrink the panel
  // below that. Only the floor set with setMinimumWidth is reported; the height stays the label's.
  QSize minimumSizeHint() const override { return {minimumWidth(), QLabel::minimumSizeHint().height()}; }
  // The wish follows the text between the floor and kWidest: with a floor of 120, a text of 80
  // asks for 120, one of 250 for 250 and one of 900 for 400. The inner max keeps the upper bound
  // from falling below the lower one, which std::clamp does not allow, should a floor exceed 400.
  QSize sizeHint() const override {
    const QSize S = QLabel::sizeHint();
    return {std::clamp(S.width(), minimumWidth(), std::max(minimumWidth(), kWidest)), S.height()};
  }
  // Measures against the same rectangle paintEvent draws in, so the hint and the ellipsis go
  // together. Both treat the text as a single line.
  bool Elided() const { return fontMetrics().horizontalAdvance(text()) > contentsRect().width(); }

protected:
  // Takes the place of QLabel's own painting, so only plain text appears: a pixmap, rich text or
  // frame set on a panel would not be drawn. A text that fits comes back from elidedText
  // unchanged.
  void paintEvent(QPaintEvent*) override {
    QPainter P(this);
    const QRect R = contentsRect();
    // Drawing through the style with the palette and the enabled state keeps the panel's text in
    // the colours of the skin and of a disabled label.
    style()->drawItemText(&P, R, (int)alignment(), palette(), isEnabled(),
                          fontMetrics().elidedText(text(), Qt::ElideRight, R.width()), foregroundRole());
  }
  bool event(QEvent* E) override {
    // A hint set on the panel itself has precedence and takes QLabel's normal way below.
    if (E->type() == QEvent::ToolTip && toolTip().isEmpty()) {
      if (Elided())
        QToolTip::showText(static_cast<QHelpEvent*>(E)->globalPos(), text(), this);
      else
        QToolTip::hideText();
      // The event counts as handled even when nothing is shown; otherwise it would go on to the
      // parent widget. The hideText before it removes a hint still standing from elsewhere.
      return true;
    }
    return QLabel::event(E);
  }

private:
  // The most a panel asks for when there is room.
  static constexpr int kWidest = 400;
};

// A button without an action: its click does nothing until a handler is connected, as
// ConnectCommandHandlers does for sbtnJLL. The caption is read as UTF-8.
QToolButton* PlainButton(QWidget* Parent, const char* Name, const char* Caption) {
  auto* B = Named(new QToolButton(Parent), Name);
  B->setText(QString::fromUtf8(Caption));
  return B;
}

}  // namespace

// Must run before the menus and the bars are built, since they take the action members by value.
// Each row holds the address of the member to fill, then the object name, the caption and the
// shortcut, which is empty where there is none.
void TfMainLMR::BuildActions() {
  const TActionDef Defs[] = {
      {&actMenu, "actMenu", "_Menu", "", 22},
      {&actOpen, "actOpen", "_Open", "Ctrl+O", 24},
      {&actSave, "actSave", "_Save As", "Ctrl+Shift+S", 159},
      {&actRotateRight, "actRotateRight", "_Rotate Right", "Ctrl+R", 197},
      {&actRotateLeft, "actRotateLeft", "_RotateLeft", "Ctrl+Shift+R", 194},
      {&actFlipHoriz, "actFlipHoriz", "_FlipHoriz", "Ctrl+Shift+F", 195},
      {&actFlipVert, "actFlipVert", "_FlipVert", "Ctrl+F", 192},
      {&actExifOrient, "actExifOrient", "_ExifOrient", "Ctrl+E", 53},
      {&actImageInfo, "actImageInfo", "_Info", "F11", 75},
      {&actCopy, "actCopy", "_Copy", "Ctrl+C", 29},
      {&actPaste, "actPaste", "_Paste", "Ctrl+V", 31},
      {&actSelectAll, "actSelectAll", "_Alles auswählen", "Ctrl+A", -1},
      {&actInverseSelection, "actInverseSelection", "_Inverse Selection", "Ctrl+Shift+A", -1},
      {&actFirst, "actFirst", "_First", "Ctrl+Home", 9},
      {&actPrior, "actPrior", "_Prior", "Left", 10},
      {&actNext, "actNext", "_Next", "Right", 11},
      {&actLast, "actLast", "_Last", "Ctrl+End", 12},
      {&actMPPrior, "actMPPrior", "_Prior", "PgUp", 13},
      {&actMPNext, "actMPNext", "_Next", "PgDown", 14},
      {&actRefresh, "actRefresh", "_Refresh", "F5", 47},
      {&actUpdateNode, "actUpdateNode", "_Update Node", "", 49},
      {&actCopySelected, "actCopySelected", "_Copy Selected", "Ctrl+Shift+C", 72},
      {&actMoveSelected, "actMoveSelected", "_Move selected", "Ctrl+Shift+M", 83},
      {&actPrint, "actPrint", "_Drucken", "Ctrl+P", 27},
      {&actJLLFlipHorz, "actJLLFlipHorz", "_Spiegeln Horizontal", "", -1},
      {&actJLLFlipVert, "actJLLFlipVert", "_Spiegeln vertikal", "", -1},
      {&actJLLRotateLeft, "actJLLRotateLeft", "_Drehen 90 Grad Links", "", 50},
      {&actJLLRotateRight, "actJLLRotateRight", "_Drehen 90 Grad rechts", "", 51},
      {&actAddToEMailContainer, "actAddToEMailContainer", "_Add to E-Mail-Container", "Ctrl+M", -1},
      {&actAddToUploadContainer, "actAddToUploadContainer", "_Add to Upload-Container", "Ctrl+U", -1},
      {&actAddToDeleteContainer, "actAddToDeleteContainer", "_Add to Delete-Container", "Ctrl+D", -1},
      {&actResize, "actResize", "_Bilder verkleinern", "Ctrl+H", 152},
      {&actGPS, "actGPS", "_GPS", "", 209},
      {&actGeo, "actGeo", "_Geomapping", "", 61},
      {&actSlideShow, "actSlideShow", "_Diashow", "Ctrl+L", 217},
      {&actImgEditor, "actImgEditor", "_Bildeditor öfnen", "Ctrl+B", 76},
      {&actOpt, "actOpt", "_Settings", "Ctrl+T", 28},
      {&actHelp, "actHelp", "_QuickStart", "F1", 37},
      {&actHistory, "actHistory", "_History", "", -1},
      {&actEBK, "actEBK", "_EBK", "Ctrl+F1", 179},
      {&actAbout, "actAbout", "_Info", "Ctrl+I", 39},
      {&actCheckForUpdates, "actCheckForUpdates", "_Update", "", 16},
      {&actSupportMail, "actSupportMail", "_Create support Mail", "", 74},
      {&actFilter, "actFilter", "_Filter", "", 105},
      {&actClose, "actClose", "_Close", "Ctrl+Q", 0},
      {&actClose2, "actClose2", "_Close2", "Esc", 2},
  };
  AddActionTable(this, Defs);
  // These two hold an on/off state, so every menu that shows them draws a check mark while they
  // are on.
  actExifOrient->setCheckable(true);
  actImageInfo->setCheckable(true);
  // The action has a handler and a place in the table, but it starts hidden and off, and
  // BuildMenus puts it in no menu.
  actFilter->setVisible(false);
  actFilter->setEnabled(false);
  // Both commands start off because they depend on a value that may not be set: the program in
  // sImgEditor and the target in sEBK. Their handlers use these without testing for empty, so the
  // value has to be there before the action is enabled.
  actImgEditor->setEnabled(false);
  actEBK->setEnabled(false);
}

// The menus share the QAction objects with each other and with the buttons: enabling, checking or
// renaming an action once changes it in all places. The menus are children of the window and are
// freed with it.
void TfMainLMR::BuildMenus() {
  pmMain = Named(new QMenu(this), "pmMain");
  QMenu* File = pmMain->addMenu(QStringLiteral("_File"));
  // A submenu's title is an action of its own. RegisterComponents looks it up by this object name,
  // so the name here and the one in its list must stay the same; the same goes for the other three
  // submenus.
  File->menuAction()->setObjectName(QStringLiteral("miImage1"));
  File->addActions({actOpen, actSave});
  File->addSeparator();
  File->addActions({actRotateLeft, actRotateRight, actFlipHoriz, actFlipVert, actExifOrient, actImageInfo});
  File->addSeparator();
  File->addActions({actSelectAll, actInverseSelection, actCopy, actPaste});
  QMenu* Nav = pmMain->addMenu(QStringLiteral("_Navigate"));
  Nav->menuAction()->setObjectName(QStringLiteral("miNavigate"));
  Nav->addActions({actFirst, actPrior, actNext, actLast});
  Nav->addSeparator();
  Nav->addActions({actMPPrior, actMPNext});
  QMenu* Batch = pmMain->addMenu(QStringLiteral("_Stapelverarbeitung"));
  Batch->menuAction()->setObjectName(QStringLiteral("miBatch"));
  Batch->addActions({actCopySelected, actMoveSelected, actPrint});
  QMenu* Jll = Batch->addMenu(QStringLiteral("_Jpeg verlustfreie Änderungen"));
  Jll->menuAction()->setObjectName(QStringLiteral("miJLL"));
  Jll->addActions({actJLLFlipHorz, actJLLFlipVert, actJLLRotateLeft, actJLLRotateRight});
  Batch->addSeparator();
  Batch->addActions({actAddToEMailContainer, actAddToUploadContainer, actAddToDeleteContainer});
  Batch->addSeparator();
  Batch->addActions({actResize, actGPS});
  pmMain->addSeparator();
  pmMain->addActions({actRefresh, actImgEditor, actGeo, actSlideShow, actOpt});
  pmMain->addSeparator();
  pmMain->addActions({actHelp, actEBK, actAbout, actCheckForUpdates, actSupportMail});
  pmMain->addSeparator();
  pmMain->addAction(actClose);

  pmGrid = Named(new QMenu(this), "pmGrid");
  pmGrid->addAction(actSave);
  pmGrid->addSeparator();
  pmGrid->addActions({actFirst, actPrior, actNext, actLast});
  pmGrid->addSeparator();
  pmGrid->addAction(actRefresh);
  pmGrid->addSeparator();
  pmGrid->addActions({actFlipVert, actFlipHoriz, actRotateLeft, actRotateRight});
  pmGrid->addSeparator();
  pmGrid->addActions({actSelectAll, actInverseSelection});
  pmGrid->addSeparator();
  pmGrid->addActions({actCopy, actPaste});
  pmGrid->addSeparator();
  pmGrid->addActions({actCopySelected, actMoveSelected});
  pmGrid->addSeparator();
  pmGrid->addActions({actAddToEMailContainer, actAddToUploadContainer, actAddToDeleteContainer});

  // Offers the same four actions as the miJLL submenu, as a menu of its own for the arrow of
  // sbtnJLL. It must exist before BuildTopBar, which attaches it.
  pmJLL = Named(new QMenu(this), "pmJLL");
  pmJLL->addActions({actJLLFlipHorz, actJLLFlipVert, actJLLRotateLeft, actJLLRotateRight});
  pmTree = Named(new QMenu(this), "pmTree");
  pmTree->addAction(actUpdateNode);
}

// Needs the actions and pmJLL. The widgets stand in the row in the order of the addWidget calls,
// whatever the order they are created in.
void TfMainLMR::BuildTopBar() {
  spnTop = Named(new TPanel(this), "spnTop");
  // One row when the window is wide enough, more rows when it is not: the
  // window's width is not bound to the bar's, and nothing in it is cut.
  auto* L = new TFlowLayout(spnTop);
  L->setContentsMargins(4, 2, 4, 2);
  L->setSpacing(6);
  sbbtnMenu = ActionButton(spnTop, "sbbtnMenu", actMenu);
  sbbtnOpenImage = ActionButton(spnTop, "sbbtnOpenImage", actOpen);
  sbtnJLL = PlainButton(spnTop, "sbtnJLL", "JPG");
  sbtnJLL->setMenu(pmJLL);
  // With this mode only the arrow part opens the menu; a click on the button itself emits clicked
  // and so reaches sbtnJLLClick, which shows an explanation.
  sbtnJLL->setPopupMode(QToolButton::MenuButtonPopup);
  sbbtnRefresh = ActionButton(spnTop, "sbbtnRefresh", actRefresh);
  L->addWidget(sbbtnMenu);
  L->addWidget(sbbtnOpenImage);
  L->addWidget(sbtnJLL);
  L->addWidget(sbbtnRefresh);
  // B refers to the window's member, so the call both stores the new box there and appends it to
  // the row. Drops and clicks are not set up here but in ConnectCommandHandlers.
  auto Box = [&](QGroupBox*& B, const char* Name, const char* Caption) {
    B = Named(new QGroupBox(QString::fromUtf8(Caption), spnTop), Name);
    // As wide as the title needs, at least 90 px.
    B->setFixedHeight(35);
    B->setMinimumWidth(90);
    B->setAlignment(Qt::AlignHCenter);
    // Sets these three apart from the window's other group boxes, independent of their names and
    // captions.
    B->setProperty("container", true);
    L->addWidget(B);
  };
  // These captions last only until RetranslateDone sets them anew from the message texts and the
  // container lists.
  Box(sgbContMail, "sgbContMail", "_E-Mail - 0");
  Box(sgbContUpload, "sgbContUpload", "_Upload - 0");
  Box(sgbContDelete, "sgbContDelete", "_Delete - 0");
  sckbFastInfo = Named(new QCheckBox(QStringLiteral("_FastInfo"), spnTop), "sckbFastInfo");
  sckbShadows = Named(new QCheckBox(QStringLiteral("_Shadows"), spnTop), "sckbShadows");
  scbSort = Named(new QComboBox(spnTop), "scbSort");
  scbSort->addItems({QStringLiteral("_Filename"), QStringLiteral("_Filetype"), QStringLiteral("_Extension"),
                     QStringLiteral("_Size"), QStringLiteral("_Created")});
  scbThumbs = Named(new QComboBox(spnTop), "scbThumbs");
  scbThumbs->addItems({QStringLiteral("_Icons"), QStringLiteral("_Icons + Information")});
  // Wide enough for the longest item of the language and skin in use.
  for (QComboBox* C : {scbSort, scbThumbs}) {
    // With this policy the boxes follow their items when the texts are replaced later; the minimum
    // keeps both at 145 px or more with short texts.
    C->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    C->setMinimumWidth(145);
  }
  L->addWidget(sckbFastInfo);
  L->addWidget(sckbShadows);
  L->addWidget(scbSort);
  L->addWidget(scbThumbs);
  // Created last, because Fit reads the layout and its items. Only the three buttons with an
  // action can shrink; sbtnJLL is given no icon here that could stand for its caption.
  new TOneRowBar(spnTop, {sbbtnMenu, sbbtnOpenImage, sbbtnRefresh});
}

// Creates IEFolderTree1, which BuildClientPanel uses, so it has to run before that method.
void TfMainLMR::BuildLeftPanel() {
  spnLeft = Named(new TPanel(this), "spnLeft");
  spnLeft->setMinimumWidth(370);
  auto* L = new QVBoxLayout(spnLeft);
  L->setContentsMargins(2, 2, 2, 2);
  sgbDisplay = Named(new QGroupBox(QStringLiteral("_Display"), spnLeft), "sgbDisplay");
  auto* DL = new QHBoxLayout(sgbDisplay);
  slblFiletypes = Named(new QLabel(QStringLiteral("_Filetypes"), sgbDisplay), "slblFiletypes");
  scbDisplay = Named(new QComboBox(sgbDisplay), "scbDisplay");
  DL->addWidget(slblFiletypes);
  DL->addWidget(scbDisplay, 1);
  L->addWidget(sgbDisplay);

  sSplitter1 = Named(new QSplitter(Qt::Vertical, spnLeft), "sSplitter1");
  spcMain = Named(new QTabWidget(sSplitter1), "spcMain");
  // Created without a parent: addTab takes the page over and the tab widget then deletes it. The
  // devices page below is handled the same way.
  stbsFolder = Named(new QWidget, "stbsFolder");
  auto* FL = new QVBoxLayout(stbsFolder);
  FL->setContentsMargins(0, 0, 0, 0);
  IEFolderTree1 = Named(new TIEFolderTree(stbsFolder), "IEFolderTree1");
  // The tree shows no menu by itself but emits customContextMenuRequested; a connected handler has
  // to open one. The thumbnail view in BuildClientPanel works the same way.
  IEFolderTree1->setContextMenuPolicy(Qt::CustomContextMenu);
  FL->addWidget(IEFolderTree1);
  spcMain->addTab(stbsFolder, QStringLiteral("_Folder"));

  stbsDevices = Named(new QWidget, "stbsDevices");
  auto* VL = new QVBoxLayout(stbsDevices);
  slblDevices = Named(new QLabel(QStringLiteral("_Connected devices"), stbsDevices), "slblDevices");
  sgbDevices = Named(new QGroupBox(QStringLiteral("_Devices"), stbsDevices), "sgbDevices");
  auto* GL = new QVBoxLayout(sgbDevices);
  slbDevices = Named(new QListWidget(sgbDevices), "slbDevices");
  sbbtnRefreshDevices = PlainButton(sgbDevices, "sbbtnRefreshDevices", "_Refresh");
  ckbAutoRefresh = Named(new QCheckBox(sgbDevices), "ckbAutoRefresh");
  // The box is checked, disabled and hidden, and it is in no layout, so the user cannot change it:
  // it reads as checked unless code sets it otherwise.
  ckbAutoRefresh->setChecked(true);
  ckbAutoRefresh->setEnabled(false);
  ckbAutoRefresh->hide();
  GL->addWidget(slbDevices);
  GL->addWidget(sbbtnRefreshDevices);
  sgbObjects = Named(new QGroupBox(QStringLiteral("_Objects"), stbsDevices), "sgbObjects");
  auto* OL = new QVBoxLayout(sgbObjects);
  spnObjectsTop = Named(new TPanel(sgbObjects), "spnObjectsTop");
  auto* TL = new QHBoxLayout(spnObjectsTop);
  slblCurrentFolder = Named(new QLabel(QStringLiteral("_Folder:"), spnObjectsTop), "slblCurrentFolder");
  sedtCurrentFolder = Named(new QLineEdit(spnObjectsTop), "sedtCurrentFolder");
  // Read-only instead of disabled, so the path can still be selected and copied.
  sedtCurrentFolder->setReadOnly(true);
  TL->addWidget(slblCurrentFolder);
  TL->addWidget(sedtCurrentFolder, 1);
  slbObjectsFolder = Named(new QListWidget(sgbObjects), "slbObjectsFolder");
  slbObjectsFile = Named(new QListWidget(sgbObjects), "slbObjectsFile");
  // The list keeps its place in the layout, but a hidden widget takes no room, so the folder list
  // gets the whole height.
  slbObjectsFile->hide();
  auto* BL = new QHBoxLayout;
  sbbtnOpenRoot = PlainButton(sgbObjects, "sbbtnOpenRoot", "_Root");
  sbbtnOpenParent = PlainButton(sgbObjects, "sbbtnOpenParent", "_Parent");
  BL->addWidget(sbbtnOpenRoot);
  BL->addWidget(sbbtnOpenParent);
  OL->addWidget(spnObjectsTop);
  OL->addWidget(slbObjectsFolder, 1);
  OL->addWidget(slbObjectsFile);
  OL->addLayout(BL);
  VL->addWidget(slblDevices);
  VL->addWidget(sgbDevices, 1);
  VL->addWidget(sgbObjects, 2);
  spcMain->addTab(stbsDevices, QStringLiteral("_Devices"));

  // Groups the view and its info box into one pane. The splitter takes its children in the order
  // of creation, so the tabs are pane 0 and this is pane 1, the indexes used for the stretch
  // factors and sizes below.
  auto* PreviewBox = new QWidget(sSplitter1);
  auto* PL = new QVBoxLayout(PreviewBox);
  PL->setContentsMargins(0, 0, 0, 0);
  ievPreview = Named(new TDerorIrView(PreviewBox), "ievPreview");
  ievPreview->ZoomFilter = rfBell;
  ievPreview->AutoShrink = true;
  // A child of the view and in no layout, so it floats over the picture in the top left corner
  // instead of taking space from it.
  slblPages = Named(new QLabel(ievPreview), "slblPages");
  slblPages->move(4, 4);
  slblPages->hide();
  sgbImgInfo = Named(new QGroupBox(QStringLiteral("_Info"), PreviewBox), "sgbImgInfo");
  sgbImgInfo->setFixedHeight(89);
  auto* IL = new QVBoxLayout(sgbImgInfo);
  // Five lines (a video's) fit the box's fixed height only with slim margins.
  IL->setContentsMargins(8, 0, 8, 2);
  slblInfo = Named(new QLabel(sgbImgInfo), "slblInfo");
  slblInfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  IL->addWidget(slblInfo);
  PL->addWidget(ievPreview, 1);
  PL->addWidget(sgbImgInfo);
  sSplitter1->setStretchFactor(0, 1);
  sSplitter1->setStretchFactor(1, 1);
  // Only the proportion counts: the splitter scales the sizes to the height it has, so the tabs
  // start with 360 of every 660 px. The equal stretch factors then share later growth evenly.
  sSplitter1->setSizes({360, 300});
  L->addWidget(sSplitter1, 1);
}

void TfMainLMR::BuildClientPanel() {
  spnClient = Named(new TPanel(this), "spnClient");
  auto* L = new QVBoxLayout(spnClient);
  L->setContentsMargins(2, 2, 2, 2);
  iefmvMain = Named(new TDerorIrFolderMView(spnClient), "iefmvMain");
  iefmvMain->setContextMenuPolicy(Qt::CustomContextMenu);
  // Ties the tree to the thumbnail view. Both must exist, which is why the left panel is built
  // first.
  IEFolderTree1->SetAttachedMView(iefmvMain);
  spnPDFPW = Named(new TPanel(spnClient), "spnPDFPW");
  auto* PL = new QHBoxLayout(spnPDFPW);
  slblPDFPW = Named(new QLabel(QStringLiteral("_PDF password"), spnPDFPW), "slblPDFPW");
  sedtPDFPW = Named(new QLineEdit(spnPDFPW), "sedtPDFPW");
  sedtPDFPW->setEchoMode(QLineEdit::Password);
  slblEmptyPDFPW = Named(new QLabel(QStringLiteral("X"), spnPDFPW), "slblEmptyPDFPW");
  // The font is changed in a copy and set again, so size and family stay those of the label.
  QFont Bold = slblEmptyPDFPW->font();
  Bold.setBold(true);
  slblEmptyPDFPW->setFont(Bold);
  PL->addWidget(slblPDFPW);
  PL->addWidget(sedtPDFPW, 1);
  PL->addWidget(slblEmptyPDFPW);
  // The password row and the gauge below start hidden and then take no height; the view, the only
  // one with a stretch, fills the panel.
  spnPDFPW->hide();
  // RunLossless holds this bar through a QPointer and sets its value to the number of files done;
  // the format shows that as a percentage, so 3 in a range of 0 to 12 reads 25%.
  sggImg = Named(new QProgressBar(spnClient), "sggImg");
  sggImg->setFormat(QStringLiteral("%p%"));
  sggImg->hide();
  L->addWidget(iefmvMain, 1);
  L->addWidget(spnPDFPW);
  L->addWidget(sggImg);
}

// Fills fPanels in the order of the panels, so the index in that list is the panel's number. It
// expects the list to be empty at the start: the fixed indexes 2 to 4 below count on it.
void TfMainLMR::BuildStatusBar() {
  auto* Bar = new TPanelStatusBar(this);
  sStatusBar1 = Named(Bar, "sStatusBar1");
  // Floors only: each panel grows with its text, and together they leave
  // the window free to be narrow.
  const int Widths[6] = {120, 120, 60, 40, 120, 60};
  // Runs parallel to Widths: entry i of both describes panel i, so a new panel needs an entry in
  // each and a higher loop limit.
  const bool Right[6] = {false, false, true, true, false, false};
  for (int i = 0; i < 6; ++i) {
    auto* P = new TStatusPanel(sStatusBar1);
    P->setObjectName(QStringLiteral("sStatusBar1Panel%1").arg(i));
    // This one value is the floor for everything: the panel's two size hints and the bar's
    // smallest width all read minimumWidth.
    P->setMinimumWidth(Widths[i]);
    P->setAlignment((Right[i] ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    // Panel 4 alone has a stretch, so it takes the room left over when the bar is wider than the
    // panels ask for.
    sStatusBar1->addWidget(P, i == 4 ? 1 : 0);
    fPanels.push_back(P);
  }
  Bar->SetStretching(fPanels[4]);
  fPanels[2]->setText(QStringLiteral("0 / 0"));
  fPanels[3]->setText(QStringLiteral(" 0"));
  // The main window takes ownership of the bar and puts it at its lower edge.
  setStatusBar(sStatusBar1);
}

// Design order: the form's components as the translation meets them.
void TfMainLMR::RegisterComponents() {
  using CC = TComponentClass;
  auto& R = TFormComponents::Of(this);
  // The table copies the pointers as they are now, so all the Build methods must have run before.
  // A new component that carries a text needs a line here, at its place in the design order.
  const std::pair<QObject*, CC> Items[] = {
      {spnTop, CC::TsPanel},           {sbbtnMenu, CC::TsBitBtn},         {sbbtnOpenImage, CC::TsBitBtn},
      {sbtnJLL, CC::TsButton},         {sbbtnRefresh, CC::TsBitBtn},      {sgbContMail, CC::TsGroupBox},
      {sgbContUpload, CC::TsGroupBox}, {sgbContDelete, CC::TsGroupBox},   {sckbFastInfo, CC::TsCheckBox},
      {sckbShadows, CC::TsCheckBox},   {scbSort, CC::TsComboBox},         {scbThumbs, CC::TsComboBox},
      {spnLeft, CC::TsPanel},          {sgbDisplay, CC::TsGroupBox},      {slblFiletypes, CC::TsLabel},
      {scbDisplay, CC::TsComboBox},    {spcMain, CC::TsPageControl},      {stbsFolder, CC::TsTabSheet},
      {stbsDevices, CC::TsTabSheet},   {slblDevices, CC::TsLabel},        {sgbDevices, CC::TsGroupBox},
      {slbDevices, CC::TsListBox},     {sbbtnRefreshDevices, CC::TsBitBtn}, {ckbAutoRefresh, CC::TsCheckBox},
      {sgbObjects, CC::TsGroupBox},    {spnObjectsTop, CC::TsPanel},      {slblCurrentFolder, CC::TsLabel},
      {sedtCurrentFolder, CC::TsEdit}, {slbObjectsFolder, CC::TsListBox}, {slbObjectsFile, CC::TsListBox},
      {sbbtnOpenRoot, CC::TsBitBtn},   {sbbtnOpenParent, CC::TsBitBtn},   {slblPages, CC::TsLabel},
      {sgbImgInfo, CC::TsGroupBox},    {slblInfo, CC::TsLabel},           {spnClient, CC::TsPanel},
      {spnPDFPW, CC::TsPanel},         {slblPDFPW, CC::TsLabel},          {sedtPDFPW, CC::TsEdit},
      {slblEmptyPDFPW, CC::TsLabel},   {sStatusBar1, CC::TStatusBar},
  };
  for (const auto& [Object, Class] : Items) R.Add(Object, Class);
  // The search goes through all levels below pmMain, which miJLL needs, as it sits inside the
  // batch menu. A name that matches nothing would hand a null pointer to Add.
  for (const char* Item : {"miImage1", "miNavigate", "miBatch", "miJLL"})
    R.Add(pmMain->findChild<QAction*>(QString::fromLatin1(Item)), CC::TMenuItem);
  // The list holds the actions added to the window itself; the submenu titles belong to their
  // menus and are therefore added above. Actions without an object name are left out, as there is
  // nothing to identify them by.
  for (QAction* A : actions())
    if (!A->objectName().isEmpty()) R.Add(A, CC::TAction);
}
