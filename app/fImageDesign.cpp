// The design of the image window: its actions with shortcuts and icons, the
// toolbar, the view, the side panels, the menus, and the registry of
// components (in design order) that the translation walks.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "derorirview.h"
#include "dmImg24.h"
#include "fImage.h"
#include "iefiledragdrop.h"
#include "uicontrols.h"
#include "uiforms.h"
#include "windesign.h"

namespace {

// A submenu whose menu item carries the name (the translation finds it).
QMenu* SubMenu(QMenu* Parent, const char* Caption, const char* Name) {
  // addMenu makes the new menu a child of Parent, which therefore owns it; RegisterComponents
  // relies on this when it collects the submenus as direct children of pmImg.
  QMenu* Sub = Named(Parent->addMenu(QString::fromUtf8(Caption)), Name);
  // The text shown in the parent menu belongs to the menu's action, not to the menu, so the action
  // needs the name as well. It is also the object that RegisterComponents registers.
  Sub->menuAction()->setObjectName(QString::fromLatin1(Name));
  return Sub;
}

}  // namespace

// Must run before BuildComponents and BuildMenus: both read the action members, which have no
// initial value in the class and point to nothing usable until the table has been processed.
void TfImage::BuildActions() {
  // Each row begins with the address of the member that receives the action, so a new action needs
  // its member in the class and a row here. The object name repeats the member's name.
  const TActionDef Defs[] = {
      {&actClose, "actClose", "_Close", "Esc", 2},
      {&actShowToolbar, "actShowToolbar", "_Show Toolbar", "", -1},
      {&actFirst, "actFirst", "_First", "Ctrl+Home", 9},
      {&actPrior, "actPrior", "_Prior", "Left", 10},
      {&actNext, "actNext", "_Next", "Right", 11},
      {&actLast, "actLast", "_Last", "Ctrl+End", 12},
      {&actMPPrior, "actMPPrior", "_Prior Page", "PgUp", 13},
      {&actMPNext, "actMPNext", "_Next Page", "PgDown", 14},
      {&actZoomIn, "actZoomIn", "_Zoom +", "", -1},
      {&actZoomOut, "actZoomOut", "_Zoom -", "", -1},
      {&actPanorama, "actPanorama", "_Panorama", "", 217},
      {&actShowButtons, "actShowButtons", "_Show Buttons", "", -1},
      {&actLoadFolder, "actLoadFolder", "_Load Folder", "", 24},
      {&actSave, "actSave", "_Save", "Ctrl+S", 90},
      {&actSaveAs, "actSaveAs", "_Save As", "Ctrl+Shift+S", 159},
      {&actCopy, "actCopy", "_Copy", "Ctrl+C", 29},
      {&actPaste, "actPaste", "_Paste", "Ctrl+V", 31},
      {&actFlipVert, "actFlipVert", "_Flip Vert", "Ctrl+F", 192},
      {&actFlipHorz, "actFlipHorz", "_Flip Horz", "Ctrl+Shift+F", 195},
      {&actRotateRight, "actRotateRight", "_Rotate Right", "Ctrl+R", 197},
      {&actRotateLeft, "actRotateLeft", "_Rotate Left", "Ctrl+Shift+R", 194},
      {&actRemoveRedEyes, "actRemoveRedEyes", "_Remove Red Eyes", "Ctrl+Shift+E", -1},
      {&actUndo, "actUndo", "_Undo", "Ctrl+Z", 100},
      {&actDelete, "actDelete", "_Delete", "Ctrl+Del", 95},
      {&actPrint, "actPrint", "_Print", "Ctrl+P", 27},
      {&actJLLRotateRight, "actJLLRotateRight", "_JLL Rotate Right", "", 51},
      {&actJLLRotateLeft, "actJLLRotateLeft", "_JLL Rotate Left", "", 50},
      {&actJLLFlipHoriz, "actJLLFlipHoriz", "_JLL Flip Horz", "", -1},
      {&actJLLFlipVert, "actJLLFlipVert", "_JLL Flip Vert", "", -1},
      {&actAddToEMailContainer, "actAddToEMailContainer", "_Add to E-Mail-Container", "Ctrl+M", -1},
      {&actAddToUploadContainer, "actAddToUploadContainer", "_Add to Upload-Container", "Ctrl+U", -1},
      {&actAddToDeleteContainer, "actAddToDeleteContainer", "_Add to Delete-Container", "Ctrl+D", -1},
      {&actKeepInMind, "actKeepInMind", "_Keep in Mind", "", -1},
      {&actKeepInMindShow, "actKeepInMindShow", "_Keep in Mind Show", "Ctrl+K", -1},
      {&actMindDoIt, "actMindDoIt", "_Do it", "", -1},
      {&actMindRemoveSelected, "actMindRemoveSelected", "_Remove Selected", "", -1},
      {&actMindEmptyList, "actMindEmptyList", "_Empty List", "", -1},
      {&actEncrypt, "actEncrypt", "_Encrypt", "", -1},
      {&actDecrypt, "actDecrypt", "_Decrypt", "", -1},
      {&actPlay, "actPlay", "_Play", "Ctrl+Y", 215},
      {&actPause, "actPause", "_Pause", "Ctrl+G", 214},
      {&actStop, "actStop", "_Stop", "Ctrl+H", 216},
      {&actGoToStart, "actGoToStart", "_Go To Start", "", 9},
      {&actGoToEnd, "actGoToEnd", "_Go To End", "", 12},
      {&actPriorSecond, "actPriorSecond", "_Prior Second", "", 10},
      {&actNextSecond, "actNextSecond", "_Next Second", "", 11},
      {&actShowVideobar, "actShowVideobar", "_Show Videobar", "", -1},
      {&actImgInfo, "actImgInfo", "_Image Info", "Ctrl+I", 39},
  };
  AddActionTable(this, Defs);
  // Checkable actions carry an on/off state of their own. Menu entries and buttons made from the
  // same action show that one state.
  for (QAction* A : {actShowToolbar, actShowButtons, actShowVideobar, actImgInfo, actPanorama}) A->setCheckable(true);
  // These start disabled and stay so until other code enables them for an item they can work on.
  // Since toolbar and menus share the action objects, one call covers both places.
  for (QAction* A : {actMPPrior, actMPNext, actZoomIn, actZoomOut, actPanorama, actSave, actUndo, actEncrypt,
                     actDecrypt})
    A->setEnabled(false);
  // Besides being disabled, this action is invisible, so the entry BuildMenus adds for it takes no
  // place in the menu until it is made visible.
  actLoadFolder->setEnabled(false);
  actLoadFolder->setVisible(false);
}

// Stacks three parts from top to bottom: the tool panel, the body (information tree, picture,
// keep-in-mind panel) and the video panel. It needs the actions from BuildActions, because each
// toolbar button reads its action's icon while it is being made.
void TfImage::BuildComponents() {
  auto* Root = new QVBoxLayout(this);
  Root->setContentsMargins(0, 0, 0, 0);
  Root->setSpacing(0);

  spnTools = Named(new TPanel(this), "spnTools");
  spnTools->setFixedHeight(65);
  // Two rows: the buttons with the mode, and the information line.
  auto* Rows = new QVBoxLayout(spnTools);
  // Of the panel's fixed 65 pixels, the margins take 2 above and 2 below, which leaves 61 for both
  // rows together. A taller icon or font has to fit in that, or the fixed height must grow with
  // it.
  Rows->setContentsMargins(6, 2, 6, 2);
  Rows->setSpacing(0);
  auto* TL = new QHBoxLayout();
  TL->setSpacing(2);
  Rows->addLayout(TL);
  // Appends one button to the end of the upper row, so the order of the calls below is the order
  // from left to right.
  auto Button = [&](QAction* A, const char* Name) {
    auto* B = Named(new QToolButton(spnTools), Name);
    B->setIconSize(QSize(24, 24));
    B->setAutoRaise(true);
    // An action without an icon gets its text shown, as an icon-only button would otherwise be
    // blank. The choice is made from the icon present at this moment, so icons have to be assigned
    // before the toolbar is built.
    B->setToolButtonStyle(A->icon().isNull() ? Qt::ToolButtonTextOnly : Qt::ToolButtonIconOnly);
    LinkAction(B, A);
    TL->addWidget(B);
    return B;
  };
  auto Gap = [&] { TL->addSpacing(8); };
  Button(actFirst, "sbbtnFirst");
  Button(actPrior, "sbbtnPrior");
  Button(actNext, "sbbtnNext");
  Button(actLast, "sbbtnLast");
  Gap();
  Button(actMPPrior, "sbbtnMPPrior");
  Button(actMPNext, "sbbtnMPNext");
  Gap();
  Button(actSave, "sbbtnSave");
  Button(actSaveAs, "sbbtnSaveAs");
  Button(actPrint, "sbbtnPrint");
  Button(actCopy, "sbbtnCopy");
  Button(actPaste, "sbbtnPaste");
  Gap();
  Button(actRotateLeft, "sbbtnRotateLeft");
  Button(actRotateRight, "sbbtnRotateRight");
  Button(actFlipHorz, "sbbtnFlipHorz");
  Button(actFlipVert, "sbbtnFlipVert");
  Button(actUndo, "sbbtnUndo");
  // The one button from this helper that is kept in a member; the results of the other calls are
  // dropped.
  sbbtnPanorama = Button(actPanorama, "sbbtnPanorama");
  // Built by hand because it stands for no single action. MenuButtonPopup splits it into a button
  // part and an arrow that opens the menu; the menu itself is attached in BuildMenus, once pmJLL
  // exists.
  sbtnJLL = Named(new QToolButton(spnTools), "sbtnJLL");
  sbtnJLL->setText(QStringLiteral("JPG"));
  sbtnJLL->setPopupMode(QToolButton::MenuButtonPopup);
  TL->addWidget(sbtnJLL);
  Gap();
  Button(actImgInfo, "sbbtnImgInfo");
  Button(actDelete, "sbbtnDelete");
  Gap();
  scbMode = Named(new QComboBox(spnTools), "scbMode");
  // Wide enough for the longest mode of the language in use: the layout
  // never squeezes it below its contents (a fixed minimum would allow it).
  scbMode->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  sckbShowButtons = Named(new QCheckBox(QStringLiteral("_Buttons"), spnTools), "sckbShowButtons");
  slblZoom = Named(new QLabel(spnTools), "slblZoom");
  slblZoom->setEnabled(false);
  slblZoom->setCursor(Qt::PointingHandCursor);
  TL->addWidget(scbMode);
  TL->addWidget(sckbShowButtons);
  TL->addSpacing(12);
  TL->addWidget(slblZoom);
  // The stretch takes up the spare width, which keeps the close button at the right edge and
  // everything before it at the left.
  TL->addStretch(1);
  Button(actClose, "sbbtnClose");
  auto* Line = new QHBoxLayout();
  slblFileInfo = Named(new QLabel(spnTools), "slblFileInfo");
  slblFileInfo->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // With the Ignored policy the length of the text has no say in the layout. A long file name is
  // cut off at the label's edge instead of forcing the window wider; the stretch factor given when
  // the label is added hands it the rest of the row.
  slblFileInfo->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  slblChanged = Named(new QLabel(QStringLiteral("*"), spnTools), "slblChanged");
  slblWarning = Named(new QLabel(QStringLiteral("!"), spnTools), "slblWarning");
  // Both markers start hidden, and a hidden widget takes no room in a layout, so the information
  // text moves to the left edge while neither is shown. The font size is in pixels, in keeping
  // with the panel's fixed pixel height.
  for (QLabel* L : {slblChanged, slblWarning}) {
    QFont F = L->font();
    F.setBold(true);
    F.setPixelSize(16);
    L->setFont(F);
    L->hide();
  }
  slblWarning->setStyleSheet(QStringLiteral("color: #c00000"));
  Line->addWidget(slblChanged);
  Line->addWidget(slblWarning);
  Line->addWidget(slblFileInfo, 1);
  Rows->addLayout(Line);
  Root->addWidget(spnTools);

  auto* Body = new QHBoxLayout();
  Body->setSpacing(0);
  advtvImg = Named(new QTreeWidget(this), "advtvImg");
  // When shown, the tree stays between 330 and 420 pixels wide; the picture, which alone has a
  // stretch factor in this row, gets the remaining width.
  advtvImg->setMinimumWidth(330);
  advtvImg->setMaximumWidth(420);
  advtvImg->hide();
  ievMain = Named(new TDerorIrView(this), "ievMain");
  ievMain->SetBackground(0);
  ievMain->ZoomFilter = rfBell;
  ievMain->AutoShrink = true;
  ievMain->MouseWheelPercent = 10;
  // With this policy a right click only emits customContextMenuRequested. No menu opens unless a
  // handler connected to that signal shows one.
  ievMain->setContextMenuPolicy(Qt::CustomContextMenu);
  // The picture takes the keys on a click (steps, zoom, edits).
  ievMain->setFocusPolicy(Qt::StrongFocus);
  // This view is a child of the window but is put in no layout. It has to stay hidden, or it would
  // lie over the other components at the window's top left corner.
  ievHidden = Named(new TDerorIrView(this), "ievHidden");
  ievHidden->hide();
  spnMind = Named(new TPanel(this), "spnMind");
  spnMind->hide();
  BuildMindPanel();
  Body->addWidget(advtvImg);
  Body->addWidget(ievMain, 1);
  Body->addWidget(spnMind);
  // Only the body has a stretch factor, so it gains the extra height when the window grows, and
  // the height of the video panel while that is hidden.
  Root->addLayout(Body, 1);
  spnVideo = Named(new TPanel(this), "spnVideo");
  spnVideo->hide();
  Root->addWidget(spnVideo);
  BuildVideoBar();

  IEFileDragDrop2 = Named(new TIEFileDragDrop(this), "IEFileDragDrop2");
}

// Fills the menus with the same action objects the toolbar uses, so text, enabled state and check
// marks need no syncing. It runs after BuildComponents, because its last step attaches a menu to
// sbtnJLL.
void TfImage::BuildMenus() {
  pmImg = Named(new QMenu(this), "pmImg");
  auto* miImage = SubMenu(pmImg, "_Bild / PDF", "miImagePDF");
  miImage->addActions({actCopy, actPaste});
  miImage->addSeparator();
  miImage->addActions({actSave, actSaveAs});
  miImage->addSeparator();
  miImage->addAction(actPrint);
  miImage->addSeparator();
  miImage->addAction(actImgInfo);
  miImage->addSeparator();
  miImage->addActions({actFlipVert, actFlipHorz, actRotateLeft, actRotateRight, actRemoveRedEyes, actPanorama});
  miImage->addSeparator();
  miImage->addActions({actJLLFlipHoriz, actJLLFlipVert, actJLLRotateLeft, actJLLRotateRight});
  miImage->addSeparator();
  miImage->addActions({actZoomIn, actZoomOut});
  miImage->addSeparator();
  miImage->addActions({actEncrypt, actDecrypt});
  miImage->addSeparator();
  miImage->addAction(actUndo);
  auto* miVideo = SubMenu(pmImg, "_Video", "miVideo");
  miVideo->addActions({actPlay, actPause, actStop});
  miVideo->addSeparator();
  miVideo->addActions({actGoToStart, actPriorSecond, actNextSecond, actGoToEnd});
  auto* miNavigate = SubMenu(pmImg, "_Navigate", "miNavigate");
  miNavigate->addActions({actFirst, actPrior, actNext, actLast});
  miNavigate->addSeparator();
  miNavigate->addActions({actMPPrior, actMPNext});
  auto* miContainer = SubMenu(pmImg, "_Add to Container", "miContainer");
  miContainer->addActions({actAddToEMailContainer, actAddToUploadContainer, actAddToDeleteContainer});
  pmImg->addSeparator();
  pmImg->addActions({actKeepInMindShow, actKeepInMind});
  pmImg->addSeparator();
  pmImg->addAction(actDelete);
  pmImg->addSeparator();
  pmImg->addActions({actShowToolbar, actShowVideobar, actShowButtons, actLoadFolder});
  pmImg->addSeparator();
  pmImg->addAction(actClose);

  pmJLL = Named(new QMenu(this), "pmJLL");
  // The same four actions also stand in the image submenu above; disabling one of them therefore
  // affects both places.
  pmJLL->addActions({actJLLRotateLeft, actJLLRotateRight, actJLLFlipHoriz, actJLLFlipVert});
  // setMenu does not pass ownership to the button; pmJLL belongs to the window, its parent.
  sbtnJLL->setMenu(pmJLL);
}

// Runs after the other three builders, as it reads the components, the submenus of pmImg and the
// window's actions that they create.
void TfImage::RegisterComponents() {
  using CC = TComponentClass;
  auto& R = TFormComponents::Of(this);
  R.Add(this, CC::TForm);
  R.Add(spnTools, CC::TsPanel);
  R.Add(slblFileInfo, CC::TsLabel);
  R.Add(slblZoom, CC::TsLabel);
  R.Add(scbMode, CC::TsComboBox);
  R.Add(sckbShowButtons, CC::TsCheckBox);
  R.Add(sbtnJLL, CC::TsSpeedButton);
  // Finds the four submenus made by SubMenu. A submenu nested deeper would be passed over because
  // only direct children are searched, and pmJLL is not found because its parent is the window.
  for (QMenu* Sub : pmImg->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly))
    R.Add(Sub->menuAction(), CC::TMenuItem);
  // actions() returns what was added to the window itself, in the order of adding. An action
  // placed only in a menu or on a button would not be registered here.
  for (QAction* A : actions()) R.Add(A, CC::TAction);
}
