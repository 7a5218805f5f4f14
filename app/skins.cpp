/*
 * Applies a Qt style sheet as the application's skin, paints a captioned strip beside popup menus
 * and lets the user pick a skin. SetActive calls Apply, which finds the file through ResolveFile,
 * reads named colours out of the sheet's comments, tells the icons their background and sets the
 * sheet; OnAfterChange follows. SkinName and SkinDirectory must therefore be set before SetActive.
 * The menu strip takes its colour from the same palette through the event filter. SelectSkin only
 * returns a name and leaves applying it to the caller.
 */
#include "skins.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "dmImg24.h"
#include "langtexts.h"
#include "uiforms.h"

namespace {

// The side line of a popup menu: a strip along the menu's left edge in the
// skin's main colour with the caption written upwards, drawn over the
// menu's own painting by a child widget.
class TMenuSideLine : public QWidget {
public:
  // Also the left margin that UpdateSideLine gives the menu, so the strip covers no item.
  static constexpr int kWidth = 22;
  TMenuSideLine(QMenu* Menu, const QString& Caption, const QColor& Colour)
      : QWidget(Menu), fCaption(Caption), fColour(Colour) {
    // UpdateSideLine finds the strip again by this name.
    setObjectName(QStringLiteral("MenuSideLine"));
    // Clicks on the strip go through to the menu beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void SetCaption(const QString& Caption, const QColor& Colour) {
    fCaption = Caption;
    fColour = Colour;
    update();
  }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter P(this);
    P.fillRect(rect(), fColour);
    QFont F = font();
    F.setBold(true);
    F.setPixelSize(13);
    P.setFont(F);
    // Lightness runs from 0 to 255; a light strip gets black text, a dark one white.
    P.setPen(fColour.lightness() > 140 ? Qt::black : Qt::white);
    // Moves the origin to the lower left corner and turns the axes, so x runs upwards and the text
    // rectangle swaps width and height. In a menu 200 pixels high the caption has 188 pixels, 6
    // free at each end.
    P.translate(0, height());
    P.rotate(-90);
    P.drawText(QRect(6, 0, height() - 12, width()), Qt::AlignLeft | Qt::AlignVCenter, fCaption);
  }

private:
  QString fCaption;
  QColor fColour;
};

bool EndsWith(const std::string& S, const std::string& Tail) {
  return S.size() >= Tail.size() && S.compare(S.size() - Tail.size(), Tail.size(), Tail) == 0;
}

QStringList SheetsIn(const QString& Dir, const QString& Suffix) {
  QStringList Names;
  // completeBaseName drops only the last suffix, so "dark.blue.qss" is listed as "dark.blue".
  for (const QFileInfo& F : QDir(Dir).entryInfoList({QStringLiteral("*.qss")}, QDir::Files, QDir::Name))
    Names << F.completeBaseName() + Suffix;
  return Names;
}

}  // namespace

// Needs the QApplication to exist already; without it no filter is installed and menus get no
// strip.
TsSkinManager::TsSkinManager(const std::string& ProgramFolder, QObject* Owner)
    : QObject(Owner), fProgramFolder(ProgramFolder) {
  // Every popup menu of the application passes the side-line question.
  if (qApp != nullptr) qApp->installEventFilter(this);
}

std::string TsSkinManager::ResolveFile() const {
  if (SkinName.empty()) return {};
  std::string Path;
  if (EndsWith(SkinName, kInternalSkinSuffix)) {
    // The suffix marks a skin shipped with the program and is not part of its file name. The
    // program folder must end in "/", as none is added here.
    Path = fProgramFolder + "Skins/" + SkinName.substr(0, SkinName.size() - std::string(kInternalSkinSuffix).size()) + ".qss";
  } else {
    std::string Dir = SkinDirectory;
    if (!Dir.empty() && Dir.back() != '/') Dir += '/';
    Path = Dir + SkinName + (EndsWith(SkinName, ".qss") ? "" : ".qss");
  }
  // A missing file gives the empty path, which Apply treats as no skin.
  return QFileInfo::exists(QStr(Path)) ? Path : std::string();
}

bool TsSkinManager::eventFilter(QObject* Watched, QEvent* Event) {
  const QEvent::Type T = Event->type();
  if (T != QEvent::Polish && T != QEvent::Show && T != QEvent::Resize) return QObject::eventFilter(Watched, Event);
  // The cheap widget test comes first, because this filter sees the events of every object in the
  // application.
  auto* Menu = Watched->isWidgetType() ? qobject_cast<QMenu*>(Watched) : nullptr;
  if (Menu == nullptr) return QObject::eventFilter(Watched, Event);
  // The menu measures its items, margins included, before it shows: the
  // line's room is made as it is about to show, or its items would be cut
  // on the right by the line's width.
  if (T == QEvent::Polish) connect(Menu, &QMenu::aboutToShow, this, [this, Menu] { UpdateSideLine(Menu); });
  else UpdateSideLine(Menu);
  return QObject::eventFilter(Watched, Event);
}

void TsSkinManager::UpdateSideLine(QMenu* Menu) {
  std::string Caption;
  bool Use = false;
  // Asked again at each showing and resize, so caption and use may change between them. Without a
  // handler Use stays false.
  if (OnGetMenuExtraLineData) OnGetMenuExtraLineData(Menu, Caption, Use);
  // Direct children only, or the strip of a submenu could be taken for this menu's own. The cast
  // relies on the object name set in TMenuSideLine.
  auto* Line = static_cast<TMenuSideLine*>(
      Menu->findChild<QWidget*>(QStringLiteral("MenuSideLine"), Qt::FindDirectChildrenOnly));
  const QColor Colour = Palette("pcMainColor", QColor(0x2D, 0x5F, 0x8B));
  if (!Use) {
    if (Line == nullptr) return;
    delete Line;
    Menu->setContentsMargins(0, 0, 0, 0);
    return;
  }
  if (Line == nullptr) {
    Line = new TMenuSideLine(Menu, QString::fromStdString(Caption), Colour);
    // The margin changes only when the strip is created or removed, so a resize does not set it
    // again.
    Menu->setContentsMargins(TMenuSideLine::kWidth, 0, 0, 0);
  } else {
    Line->SetCaption(QString::fromStdString(Caption), Colour);
  }
  Line->setGeometry(0, 0, TMenuSideLine::kWidth, Menu->height());
  Line->show();
  Line->raise();
}

void TsSkinManager::SetActive(bool Value) {
  fActive = Value;
  Apply();
  if (OnAfterChange) OnAfterChange();
}

void TsSkinManager::Apply() {
  // Colours of the previous skin must not linger when the new one does not define them.
  fColors.clear();
  fFile = fActive ? ResolveFile() : std::string();
  QString Sheet;
  if (!fFile.empty()) {
    QFile F(QStr(fFile));
    if (F.open(QIODevice::ReadOnly)) Sheet = QString::fromUtf8(F.readAll());
    // Matches a comment in the sheet such as @pcMainColor: #2D5F8B and stores the colour under
    // "pcMainColor". Exactly six hex digits are accepted, and a name given twice keeps its last
    // colour.
    static const QRegularExpression Entry(QStringLiteral(R"(/\*\s*@(\w+)\s*:\s*(#[0-9A-Fa-f]{6})\s*\*/)"));
    for (auto It = Entry.globalMatch(Sheet); It.hasNext();) {
      auto M = It.next();
      fColors[StdStr(M.captured(1))] = QColor(M.captured(2));
    }
  }
  // The icons learn the colour they stand on before the windows repaint.
  TdmImg24Icons::SetBackground(fFile.empty() ? QColor() : Palette("pcMainColor", QColor()));
  // An empty sheet removes the previous skin and brings back the plain look.
  if (auto* App = qobject_cast<QApplication*>(QCoreApplication::instance())) App->setStyleSheet(Sheet);
}

QColor TsSkinManager::Palette(const std::string& Name, const QColor& Default) const {
  auto It = fColors.find(Name);
  return It == fColors.end() ? Default : It->second;
}

QStringList TsSkinManager::SkinNames() const {
  // The suffix keeps a built-in skin apart from one of the same name in SkinDirectory and later
  // tells ResolveFile which folder to use.
  QStringList Names = SheetsIn(QStr(fProgramFolder + "Skins"), QString::fromUtf8(kInternalSkinSuffix));
  if (!SkinDirectory.empty()) Names << SheetsIn(QStr(SkinDirectory), QString());
  return Names;
}

TSkinSelection::TSkinSelection(TsSkinManager& Manager, const std::string& Current, const std::string& LangFile,
                               QWidget* Parent)
    : QDialog(Parent), List(new QListWidget(this)) {
  setObjectName(QStringLiteral("SkinSelection"));
  setWindowTitle(QStr(ApplicationTitle()));
  // Each row shows the caption and keeps the stored name.
  QStringList Names = Manager.SkinNames();
  // The empty name in row 0 stands for no skin.
  Names.prepend(QString());
  int Row = 0;
  for (const QString& Name : Names) {
    auto* Item = new QListWidgetItem(SkinCaption(StdStr(Name), LangFile), List);
    Item->setData(Qt::UserRole, Name);
    // A current skin that is no longer listed leaves row 0 selected.
    if (!Current.empty() && Name == QStr(Current)) Row = List->row(Item);
  }
  List->setCurrentRow(Row);
  auto* Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(Buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* Layout = new QVBoxLayout(this);
  Layout->addWidget(List);
  Layout->addWidget(Buttons);
}

std::string TSkinSelection::Chosen() const {
  // Row 0 and a list without a current row (-1) both mean no skin.
  return List->currentRow() <= 0 ? std::string() : StdStr(List->currentItem()->data(Qt::UserRole).toString());
}

std::string SelectSkin(TsSkinManager& Manager, const std::string& Current, const std::string& LangFile,
                       QWidget* Parent) {
  TSkinSelection Dlg(Manager, Current, LangFile, Parent);
  // Cancel returns the current name, so the caller can store the result either way.
  return Dlg.exec() == QDialog::Accepted ? Dlg.Chosen() : Current;
}

QString SkinCaption(const std::string& SkinName, const std::string& LangFile) {
  return QStr(SkinName.empty() ? GetLangMessage("MsgNoSkin", LangFile, false) : GetLangName("SKINS", SkinName, LangFile));
}

std::string SkinStatusText(const std::string& SkinName, const std::string& LangFile) {
  return GetLangMessage("MsgSkin", LangFile, false) + " " + StdStr(SkinCaption(SkinName, LangFile));
}
