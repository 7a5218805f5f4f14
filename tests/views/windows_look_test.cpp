// Every window and dialog in each shipped skin (and none) and each shipped
// language: no caption, label, list item or menu text is cut, no two visible
// neighbouring widgets overlap, and a change of skin or language leaves the
// main window's size alone. With LMR_LOOK_SHOTS=<folder> and an X server
// (QT_QPA_PLATFORM=xcb) every window is also photographed for looking at.
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyleOption>
#include <QTabBar>
#include <QTest>
#include <QThread>
#include <QToolButton>
#include <QHeaderView>
#include <QTreeWidgetItemIterator>
#include <QTreeWidget>
#include <QSet>
#include <QFile>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "fAboutLMR.h"
#include "fDownload.h"
#include "fMulti.h"
#include "fMulti2.h"
#include "fOptLMR.h"
#include "fSlide.h"
#include "imagewin_fixture.h"
#include "skins.h"
#include "uicontrols.h"

namespace fs = std::filesystem;

namespace {

const char* const kSkins[] = {"", "Canvas dark (internal)", "Canvas light (internal)"};
const char* const kLangs[] = {"EN", "DE"};

// The style options of a widget, as the widget paints itself.
template <class W, class O> struct TOptionOf : W {
  static O Get(const W* Widget) {
    O Opt;
    (Widget->*(&TOptionOf::initStyleOption))(&Opt);
    return Opt;
  }
};

struct TMenuOption : QMenu {
  static QStyleOptionMenuItem Get(const QMenu* M, const QAction* A) {
    QStyleOptionMenuItem Opt;
    (M->*(&TMenuOption::initStyleOption))(&Opt, A);
    return Opt;
  }
};

// A caption as drawn: "&&" is one "&", a single "&" marks the shortcut key.
QString Shown(const QString& Caption) {
  QString S;
  for (int i = 0; i < Caption.size(); ++i) {
    if (Caption[i] == QLatin1Char('&') && i + 1 < Caption.size()) ++i;
    S += Caption[i];
  }
  return S;
}

int Advance(const QFontMetrics& FM, const QString& Text) {
  int W = 0;
  for (const QString& Line : Shown(Text).split(QLatin1Char('\n'))) W = std::max(W, FM.horizontalAdvance(Line));
  return W;
}

QString Where(const QWidget* W) {
  QString Path;
  for (const QObject* O = W; O != nullptr; O = O->parent()) {
    const QString N = O->objectName().isEmpty() ? QString::fromLatin1(O->metaObject()->className()) : O->objectName();
    Path = Path.isEmpty() ? N : N + QLatin1Char('/') + Path;
    if (O->isWidgetType() && static_cast<const QWidget*>(O)->isWindow()) break;
  }
  return Path;
}

using TFaults = QStringList;

void Cut(TFaults& F, const QWidget* W, const QString& Text, int Needed, int Has) {
  if (Needed > Has)
    F << QStringLiteral("%1 \"%2\": needs %3 px, has %4").arg(Where(W), Text).arg(Needed).arg(Has);
}

// The width an icon takes beside a caption.
int IconRoom(const QIcon& Icon, const QSize& Size) { return Icon.isNull() ? 0 : Size.width() + 4; }

// The status bar's stretching panel (the folder) takes the room left over.
bool TakesWhatIsLeft(const QWidget* W) { return W->objectName() == QLatin1String("sStatusBar1Panel4"); }

void CheckLabel(TFaults& F, const QLabel* L) {
  if (L->text().isEmpty() || L->wordWrap() || TakesWhatIsLeft(L)) return;
  const QSize Need = L->minimumSizeHint();
  Cut(F, L, L->text(), Need.width(), L->width());
  Cut(F, L, L->text() + QStringLiteral(" (height)"), Need.height(), L->height());
}

void CheckButton(TFaults& F, const QAbstractButton* B) {
  if (B->text().isEmpty()) return;
  const int Text = Advance(B->fontMetrics(), B->text()) + IconRoom(B->icon(), B->iconSize());
  QRect Room;
  if (auto* P = qobject_cast<const QPushButton*>(B)) {
    const auto O = TOptionOf<QPushButton, QStyleOptionButton>::Get(P);
    Room = B->style()->subElementRect(QStyle::SE_PushButtonContents, &O, B);
  } else if (auto* C = qobject_cast<const QCheckBox*>(B)) {
    const auto O = TOptionOf<QCheckBox, QStyleOptionButton>::Get(C);
    Room = B->style()->subElementRect(QStyle::SE_CheckBoxContents, &O, B);
  } else if (auto* R = qobject_cast<const QRadioButton*>(B)) {
    const auto O = TOptionOf<QRadioButton, QStyleOptionButton>::Get(R);
    Room = B->style()->subElementRect(QStyle::SE_RadioButtonContents, &O, B);
  } else {
    // A tool button's hint is its caption and icon with the style's margins.
    Cut(F, B, B->text(), B->sizeHint().width(), B->width());
    return;
  }
  Cut(F, B, B->text(), Text, Room.width());
}

void CheckCombo(TFaults& F, const QComboBox* C) {
  const auto O = TOptionOf<QComboBox, QStyleOptionComboBox>::Get(C);
  const QRect Edit = C->style()->subControlRect(QStyle::CC_ComboBox, &O, QStyle::SC_ComboBoxEditField, C);
  for (int i = 0; i < C->count(); ++i)
    Cut(F, C, C->itemText(i), Advance(C->fontMetrics(), C->itemText(i)) + IconRoom(C->itemIcon(i), C->iconSize()),
        Edit.width());
}

void CheckGroupBox(TFaults& F, const QGroupBox* G) {
  if (G->title().isEmpty()) return;
  const auto O = TOptionOf<QGroupBox, QStyleOptionGroupBox>::Get(G);
  const QRect Label = G->style()->subControlRect(QStyle::CC_GroupBox, &O, QStyle::SC_GroupBoxLabel, G);
  Cut(F, G, G->title(), Advance(G->fontMetrics(), G->title()), Label.intersected(G->rect()).width());
}

void CheckTabs(TFaults& F, const QTabBar* T) {
  for (int i = 0; i < T->count(); ++i)
    Cut(F, T, T->tabText(i), Advance(T->fontMetrics(), T->tabText(i)) + IconRoom(T->tabIcon(i), T->iconSize()),
        T->tabRect(i).intersected(T->rect()).width());
}

// Widgets stacked on purpose: a preview's page label lies over the picture.
bool Overlay(const QWidget* W) { return W->objectName() == QLatin1String("slblPages"); }

void CheckOverlaps(TFaults& F, const QWidget* Parent) {
  if (qobject_cast<const QStackedWidget*>(Parent)) return;
  QList<const QWidget*> Shown;
  for (const QObject* O : Parent->children())
    if (O->isWidgetType()) {
      auto* W = static_cast<const QWidget*>(O);
      if (!W->isWindow() && W->isVisible() && !Overlay(W) && !W->geometry().isEmpty()) Shown << W;
    }
  for (int i = 0; i < Shown.size(); ++i)
    for (int j = i + 1; j < Shown.size(); ++j)
      if (Shown[i]->geometry().intersects(Shown[j]->geometry()))
        F << QStringLiteral("%1 overlaps %2").arg(Where(Shown[i]), Where(Shown[j]));
}

// Every cut text and overlap of a shown window.
TFaults LookAt(const QWidget* Window) {
  TFaults F;
  QList<const QWidget*> All{Window};
  for (const QWidget* W : Window->findChildren<const QWidget*>())
    if (W->isVisible() && W->window() == Window) All << W;
  for (const QWidget* W : All) {
    if (auto* L = qobject_cast<const QLabel*>(W)) CheckLabel(F, L);
    if (auto* B = qobject_cast<const QAbstractButton*>(W)) CheckButton(F, B);
    if (auto* C = qobject_cast<const QComboBox*>(W)) CheckCombo(F, C);
    if (auto* G = qobject_cast<const QGroupBox*>(W)) CheckGroupBox(F, G);
    if (auto* T = qobject_cast<const QTabBar*>(W)) CheckTabs(F, T);
    CheckOverlaps(F, W);
  }
  return F;
}

// Texts of an English window that are not English: German letters, or the
// "_" that marks a caption no language file replaced.
TFaults GermanIn(const QWidget* Window) {
  static const QRegularExpression German(QStringLiteral("[äöüÄÖÜß]|^_"));
  TFaults F;
  auto Check = [&](const QWidget* W, const QString& Text) {
    if (German.match(Text).hasMatch()) F << QStringLiteral("%1 \"%2\": not English").arg(Where(W), Text);
  };
  Check(Window, Window->windowTitle());
  for (const QWidget* W : Window->findChildren<const QWidget*>()) {
    if (!W->isVisible() || W->window() != Window) continue;
    if (auto* L = qobject_cast<const QLabel*>(W)) Check(L, L->text());
    if (auto* B = qobject_cast<const QAbstractButton*>(W)) Check(B, B->text());
    if (auto* G = qobject_cast<const QGroupBox*>(W)) Check(G, G->title());
    if (auto* T = qobject_cast<const QTabBar*>(W))
      for (int i = 0; i < T->count(); ++i) Check(T, T->tabText(i));
    if (auto* C = qobject_cast<const QComboBox*>(W))
      for (int i = 0; i < C->count(); ++i) Check(C, C->itemText(i));
  }
  for (const QAction* A : Window->findChildren<const QAction*>())
    if (A->isVisible() && !A->text().isEmpty() && German.match(A->text()).hasMatch())
      F << QStringLiteral("%1 \"%2\": not English").arg(Where(Window), A->text());
  return F;
}

// A menu item needs its caption, a gap, its shortcut and (for a submenu) the
// arrow beside the style's margins and icon column.
void CheckMenu(TFaults& F, QMenu* M) {
  M->popup(QPoint(20, 20));
  QApplication::processEvents();
  const QImage Shot = M->grab().toImage();
  const QFontMetrics FM = M->fontMetrics();
  for (QAction* A : M->actions()) {
    if (A->isSeparator() || !A->isVisible()) continue;
    const QRect R = M->actionGeometry(A).intersected(M->rect());
    // A text with a tab carries the key text the menu shows (the shortcut's
    // own text is then not added).
    const QString Text = A->text().section(QLatin1Char('\t'), 0, 0);
    const QString Key = A->text().contains(QLatin1Char('\t')) ? A->text().section(QLatin1Char('\t'), 1)
                                                                : A->shortcut().toString(QKeySequence::NativeText);
    const QStyleOptionMenuItem O = TMenuOption::Get(M, A);
    const int Margins = R.x() + 2 * M->style()->pixelMetric(QStyle::PM_MenuHMargin, &O, M);
    int Need = Advance(FM, Text) + O.maxIconWidth + Margins;
    if (!Key.isEmpty()) Need += FM.horizontalAdvance(QStringLiteral("MM")) + FM.horizontalAdvance(Key);
    if (A->menu() != nullptr) Need += FM.height();
    Cut(F, M, Text + (Key.isEmpty() ? QString() : QLatin1Char('\t') + Key), Need, R.right() + 1);
    if (A->menu() == nullptr) continue;
    // The arrow: drawn pixels in the item's last text height, in a colour
    // other than the item's background.
    const QRect Arrow(R.right() - FM.height() - 4, R.top() + 1, FM.height(), R.height() - 2);
    const QRect In = Arrow.intersected(Shot.rect());
    const QRgb Back = Shot.pixel(In.right(), In.top());
    bool Drawn = false;
    for (int y = In.top(); y <= In.bottom() && !Drawn; ++y)
      for (int x = In.left(); x <= In.right() && !Drawn; ++x) Drawn = Shot.pixel(x, y) != Back;
    if (!Drawn) F << QStringLiteral("%1 \"%2\": no submenu arrow").arg(Where(M), A->text());
    CheckMenu(F, A->menu());
  }
  M->hide();
}

void Settle() {
  for (int i = 0; i < 10; ++i) {
    QApplication::processEvents();
    QThread::msleep(10);
  }
}

class TWindowsLook : public TImageWinTest {
protected:
  // Starts the main window in the skin and language, not maximized.
  TfMainLMR& StartIn(const std::string& Skin, const std::string& Lang) {
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nWindowMax=0\nShowToolBar=1\nLanguage=" + Lang +
             "\nSkinName=" + Skin + "\n");
    for (const char* N : {"a.bmp", "b.bmp"})
      lmrtest::RunToolOk("/usr/bin/convert", {"-size", "64x48", "gradient:red-blue", "BMP3:" + File(N)});
    Open(0);
    Settle();
    return *Main;
  }

  // The faults of one shown window, each prefixed with the case's name; a
  // photograph of it when asked for.
  void Look(QWidget& W, const std::string& Name) {
    W.show();
    Settle();
    for (const QString& Fault : LookAt(&W)) ADD_FAILURE() << fCase << Name << ": " << StdStr(Fault);
    if (fCase.find("-EN-") != std::string::npos)
      for (const QString& Fault : GermanIn(&W)) ADD_FAILURE() << fCase << Name << ": " << StdStr(Fault);
    Shoot(W, Name);
  }

  void Shoot(QWidget& W, const std::string& Name) {
    const char* Out = std::getenv("LMR_LOOK_SHOTS");
    if (!Out || !std::getenv("DISPLAY")) return;
    fs::create_directories(Out);
    W.raise();
    W.activateWindow();
    for (int i = 0; i < 20; ++i) Settle();
    lmrtest::RunToolOk("import", {"-window", "root", std::string(Out) + "/" + fCase + Name + ".png"});
  }

  std::string fCase;
};

TEST_F(TWindowsLook, NoTextIsCutAndNothingOverlapsInAnySkinOrLanguage) {
  for (const char* Skin : kSkins)
    for (const char* Lang : kLangs) {
      fCase = std::string(*Skin ? std::string(Skin).substr(7, std::string(Skin).find(' ', 7) - 7) : "none") + "-" +
              Lang + "-";
      SCOPED_TRACE(fCase);
      TfMainLMR& M = StartIn(Skin, Lang);
      // At its smallest the window still shows every text whole.
      M.resize(M.minimumSizeHint());
      Look(M, "main");
      TFaults Menus;
      for (QMenu* Menu : {M.pmMain, M.pmGrid, M.pmJLL, M.pmTree}) CheckMenu(Menus, Menu);
      for (const QString& Fault : Menus) ADD_FAILURE() << fCase << StdStr(Fault);
      {
        TfOptLMR D(&M);
        Look(D, "options");
      }
      {
        TfAboutLMR D(&M);
        Look(D, "about");
      }
      {
        TfDownload D(&M);
        D.sLangFile = M.sLangFile;
        Look(D, "update");
      }
      {
        TfMulti D(M, 2, {File("a.bmp"), File("b.bmp")});
        Look(D, "multi");
      }
      for (int Kind : {0, 1, 2}) {
        M.slContMail->Add(ContainerFreeNumber(*M.slContMail) + "=" + File("a.bmp"));
        M.slContUpload->Add(ContainerFreeNumber(*M.slContUpload) + "=" + File("a.bmp"));
        M.slContDelete->Add(ContainerFreeNumber(*M.slContDelete) + "=" + File("a.bmp"));
        TfMulti2 D(M, Kind);
        Look(D, "container" + std::to_string(Kind));
      }
      {
        TfSlide D(M);
        Look(D, "slide");
      }
      {
        TSkinSelection D(*M.sSkinManager1, M.sSkinManager1->SkinName, M.sLangFile, &M);
        Look(D, "skins");
      }
      InWindow([&](TfImage& W) {
        // At a desktop's size: the offscreen screen is smaller than any.
        W.setWindowState(Qt::WindowNoState);
        W.resize(1280, 800);
        Look(W, "image");
        TFaults ImageMenus;
        for (QMenu* Menu : W.findChildren<QMenu*>())
          if (Menu->parent() == &W) CheckMenu(ImageMenus, Menu);
        for (const QString& Fault : ImageMenus) ADD_FAILURE() << fCase << "image " << StdStr(Fault);
      });
      {
        // A real message box, answered once it is up.
        TScopedMessageDlgHandler Real({});
        WhenModal<QMessageBox>([&](QMessageBox& B) {
          Look(B, "message");
          B.reject();
        });
        MessageDlg({"MORVA Lumora", GetLangMessage("MsgErrorGeneral", M.sLangFile, false), mtConfirmation,
                    mbYes | mbNo | mbCancel, 0});
      }
      Close();
      Main.reset();
    }
}

namespace {

// The words of every value of a language file (letters only, lower case).
QSet<QString> LanguageFileWords(const std::string& File) {
  QFile F(QString::fromStdString(File));
  EXPECT_TRUE(F.open(QIODevice::ReadOnly)) << File;
  static const QRegularExpression Word(QStringLiteral("\\p{L}+"));
  QSet<QString> Words;
  for (const QString& Line : QString::fromUtf8(F.readAll()).split(QLatin1Char('\n'))) {
    if (Line.startsWith(QLatin1Char(';')) || !Line.contains(QLatin1Char('='))) continue;
    for (auto M = Word.globalMatch(Line.section(QLatin1Char('='), 1)); M.hasNext();)
      Words.insert(M.next().captured().toLower());
  }
  return Words;
}

// Every text a user of Window sees: its title, captions, list items, tree
// rows, tool tips, and the texts and tool tips of its menus' items.
QList<std::pair<QString, QString>> VisibleTexts(const QWidget* Window) {
  QList<std::pair<QString, QString>> T;
  const auto Add = [&T](const QObject* O, const QString& Text) {
    if (!Text.trimmed().isEmpty()) T.append({O->objectName(), Shown(Text)});
  };
  Add(Window, Window->windowTitle());
  for (const QWidget* W : Window->findChildren<const QWidget*>()) {
    if (!W->isVisible() || W->window() != Window) continue;
    Add(W, W->toolTip());
    if (auto* L = qobject_cast<const QLabel*>(W)) Add(L, L->text());
    if (auto* B = qobject_cast<const QAbstractButton*>(W)) Add(B, B->text());
    if (auto* G = qobject_cast<const QGroupBox*>(W)) Add(G, G->title());
    if (auto* Tabs = qobject_cast<const QTabBar*>(W))
      for (int i = 0; i < Tabs->count(); ++i) Add(Tabs, Tabs->tabText(i));
    if (auto* C = qobject_cast<const QComboBox*>(W))
      for (int i = 0; i < C->count(); ++i) Add(C, C->itemText(i));
    if (auto* Tree = qobject_cast<const QTreeWidget*>(W)) {
      for (int c = 0; c < Tree->columnCount(); ++c) Add(Tree, Tree->headerItem()->text(c));
      for (QTreeWidgetItemIterator It(const_cast<QTreeWidget*>(Tree)); *It; ++It)
        for (int c = 0; c < Tree->columnCount(); ++c) Add(Tree, (*It)->text(c));
    }
  }
  for (const QMenu* Menu : Window->findChildren<const QMenu*>())
    for (const QAction* A : Menu->actions())
      if (A->isVisible() && !A->isSeparator()) {
        Add(A, A->text().section(QLatin1Char('\t'), 0, 0));
        if (A->toolTip() != A->text()) Add(A, A->toolTip());
      }
  return T;
}

// The words of Texts the language file does not have. Numbers, file and
// folder names, addresses, key names, units and the names of formats (the
// codec table's "JPEG Image" among them) are no words of a language.
QStringList ForeignWords(const QList<std::pair<QString, QString>>& Texts, const QSet<QString>& Words) {
  static const QRegularExpression NotWords(
      QStringLiteral("https?://\\S+|\\S*/\\S*|[\\w-]+\\.(bmp|jpg|png|pdf)\\b|\\b(Ctrl|Shift|Alt|Num|Esc|Del|"
                     "Ins|PgUp|PgDown|Left|Right|Up|Down|Home|End|Space|Backspace|Return|Enter|KByte|MByte|DPI|"
                     "JPG|JPEG Image|JPEG|YCbCr)\\b"));
  static const QRegularExpression Word(QStringLiteral("\\p{L}{2,}"));
  QStringList Out;
  for (const auto& [Where, Text] : Texts) {
    QString Rest = Text;
    Rest.replace(NotWords, QStringLiteral(" "));
    for (auto M = Word.globalMatch(Rest); M.hasNext();) {
      const QString W = M.next().captured();
      if (!Words.contains(W.toLower())) Out << QStringLiteral("%1: \"%2\" in \"%3\"").arg(Where, W, Text);
    }
  }
  Out.removeDuplicates();
  return Out;
}

}  // namespace

// Every text a German user sees in the main window and the image window,
// with a photo's information panel open, comes from the German language
// file: each of its words is a word of the file's values (numbers, file
// names, addresses and key names aside). The dates follow the language.
TEST_F(TWindowsLook, EveryTextOfAGermanUserIsFromTheGermanLanguageFile) {
  const QSet<QString> Words = LanguageFileWords(lmrtest::SourceDir() + "/data/Lang/MorvaLMR_DE.lng");
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "64x48", "gradient:red-blue", File("c.jpg")});
  lmrtest::RunToolOk("exiftool", {"-q", "-overwrite_original", "-DateTimeOriginal=2012:04:04 10:11:12", File("c.jpg")});
  TfMainLMR& M = StartIn("Canvas dark (internal)", "DE");
  M.setWindowState(Qt::WindowNoState);
  M.resize(1100, 720);
  Settle();
  for (const QString& F : ForeignWords(VisibleTexts(&M), Words)) ADD_FAILURE() << "main: " << StdStr(F);
  M.iSelected = M.iefmvMain->ImageIndexOf(File("c.jpg"));
  ASSERT_GE(M.iSelected, 0);
  M.iefmvMain->SetSelectedImage(M.iSelected);
  M.sFilename = File("c.jpg");
  InWindow([&](TfImage& W) {
    W.setWindowState(Qt::WindowNoState);
    W.resize(1280, 800);
    if (!W.actImgInfo->isChecked()) W.actImgInfo->trigger();
    Settle();
    ASSERT_TRUE(W.advtvImg->isVisible());
    for (const QString& F : ForeignWords(VisibleTexts(&W), Words)) ADD_FAILURE() << "image: " << StdStr(F);
    // One form of date in the window: the line's and the panel's, German.
    const QString Line = W.slblFileInfo->text();
    EXPECT_TRUE(Line.contains(QStringLiteral("04.04.12 10:11:12"))) << StdStr(Line);
  });
}

// At the size of a first start (1100 x 720) the main window's top bar is one
// row in every skin and language: nothing of it wraps onto a second row; on
// a wider window the buttons keep their captions.
TEST_F(TWindowsLook, TheTopBarIsOneRowAtTheFirstStartsSize) {
  for (const char* Skin : kSkins)
    for (const char* Lang : kLangs) {
      SCOPED_TRACE(std::string(Skin) + " " + Lang);
      TfMainLMR& M = StartIn(Skin, Lang);
      M.setWindowState(Qt::WindowNoState);
      M.resize(1100, 720);
      Settle();
      int Top = INT_MAX, Bottom = INT_MIN;
      QString Lowest;
      for (const QWidget* W : M.spnTop->findChildren<const QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!W->isVisible()) continue;
        Top = std::min(Top, W->geometry().top());
        if (W->geometry().top() > Bottom) {
          Bottom = W->geometry().top();
          Lowest = W->objectName();
        }
      }
      EXPECT_LT(Bottom - Top, 20) << StdStr(Lowest) << " is on a row of its own";
      // The captions go only when the row needs their room.
      M.resize(1600, 720);
      Settle();
      EXPECT_EQ(M.sbbtnRefresh->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
      Close();
      Main.reset();
    }
}

// A change of skin or language keeps the window's size; the size of a
// normal window is restored at the next start.
TEST_F(TWindowsLook, SkinAndLanguageChangesKeepTheSizeAndTheSizeSurvivesARestart) {
  TfMainLMR& M = StartIn("Canvas dark (internal)", "EN");
  M.setWindowState(Qt::WindowNoState);
  M.setGeometry(40, 30, 900, 700);
  Settle();
  const QSize Size = M.size();
  for (const char* Skin : {"", "Canvas light (internal)", "Canvas dark (internal)", ""}) {
    M.sSkinManager1->SetActive(false);
    M.sSkinManager1->SkinName = Skin;
    M.sSkinManager1->SetActive(true);
    Settle();
    EXPECT_EQ(M.size(), Size) << "skin " << Skin;
  }
  // The list holds Deutsch, English: the keys walk it as a user does.
  for (Qt::Key Key : {Qt::Key_Up, Qt::Key_Down, Qt::Key_Up}) {
    TfOptLMR D(&M);
    D.show();
    Settle();
    QTest::keyClick(D.scbSprache, Key);
    QTest::mouseClick(D.sbbtnOK, Qt::LeftButton);
    Settle();
    EXPECT_EQ(M.size(), Size) << "language " << M.sLang;
  }
  EXPECT_EQ(M.sLang, "DE");
  const QSize AtExit = M.size();
  Close();
  Main.reset();
  Start();
  Show();
  Settle();
  EXPECT_FALSE(Main->isMaximized());
  EXPECT_EQ(Main->size(), AtExit);
}

}  // namespace

namespace {

int Luma(QRgb C) { return qGray(C); }

// How far the glyph area (the middle 24 x 24) stands out from the button's
// own background (just inside its left border): the mean difference of
// brightness. A white glyph with a thin grey outline on a white button
// scores about 17, the same glyph drawn dark about 52.
int GlyphContrast(const QImage& Shot) {
  const int Back = Luma(Shot.pixel(3, Shot.height() / 2));
  const QRect Glyph = QRect(0, 0, 24, 24).translated(Shot.rect().center() - QPoint(11, 11)).intersected(Shot.rect());
  int Sum = 0;
  for (int y = Glyph.top(); y <= Glyph.bottom(); ++y)
    for (int x = Glyph.left(); x <= Glyph.right(); ++x) Sum += std::abs(Luma(Shot.pixel(x, y)) - Back);
  return Sum / std::max(1, Glyph.width() * Glyph.height());
}

// Mean difference of two pictures of one size, per channel.
double MeanDifference(const QImage& A, const QImage& B) {
  if (A.size() != B.size()) return 255;
  double Sum = 0;
  for (int y = 0; y < A.height(); ++y)
    for (int x = 0; x < A.width(); ++x) {
      const QRgb P = A.pixel(x, y), Q = B.pixel(x, y);
      Sum += std::abs(qRed(P) - qRed(Q)) + std::abs(qGreen(P) - qGreen(Q)) + std::abs(qBlue(P) - qBlue(Q));
    }
  return Sum / (3.0 * A.width() * A.height());
}

}  // namespace

// The image window's navigation button in each skin: its glyph stands out
// from the button, and enabled, hover, pressed and disabled each look
// different, pointed at and pressed with the mouse.
TEST_F(TWindowsLook, ButtonStatesDifferInEverySkin) {
  for (const char* Skin : {"Canvas dark (internal)", "Canvas light (internal)"}) {
    SCOPED_TRACE(Skin);
    StartIn(Skin, "EN");
    InWindow([&](TfImage& W) {
      W.setWindowState(Qt::WindowNoState);
      W.resize(1280, 800);
      Settle();
      auto* Next = W.findChild<QToolButton*>(QStringLiteral("sbbtnNext"));
      auto* PageDown = W.findChild<QToolButton*>(QStringLiteral("sbbtnMPNext"));
      ASSERT_TRUE(Next && PageDown);
      ASSERT_TRUE(Next->isEnabled());
      EXPECT_FALSE(PageDown->isEnabled());  // a picture of one page
      QTest::mouseMove(&W, QPoint(W.width() / 2, W.height() / 2));
      Next->setAttribute(Qt::WA_UnderMouse, false);
      Next->update();
      Settle();
      const QImage Enabled = Next->grab().toImage();
      // The pointer onto the button; the offscreen platform has no pointer of
      // its own, so the button also gets the events a real one brings.
      QTest::mouseMove(Next);
      const QPointF At = QRectF(Next->rect()).center();
      Next->setAttribute(Qt::WA_UnderMouse, true);
      QEnterEvent Enter(At, At, Next->mapToGlobal(At));
      QApplication::sendEvent(Next, &Enter);
      QHoverEvent Hovering(QEvent::HoverEnter, At, Next->mapToGlobal(At), QPointF(-1, -1));
      QApplication::sendEvent(Next, &Hovering);
      Next->update();
      Settle();
      const QImage Hover = Next->grab().toImage();
      QTest::mousePress(Next, Qt::LeftButton);
      Settle();
      ASSERT_TRUE(Next->isDown());
      const QImage Pressed = Next->grab().toImage();
      Next->setDown(false);
      Next->setAttribute(Qt::WA_UnderMouse, false);
      W.actNext->setEnabled(false);
      Settle();
      const QImage Disabled = Next->grab().toImage();
      W.actNext->setEnabled(true);
      const struct {
        const char* Name;
        const QImage& Shot;
      } States[] = {{"enabled", Enabled}, {"hover", Hover}, {"pressed", Pressed}, {"disabled", Disabled}};
      for (size_t i = 0; i < std::size(States); ++i)
        for (size_t j = i + 1; j < std::size(States); ++j)
          EXPECT_GT(MeanDifference(States[i].Shot, States[j].Shot), 2.0) << States[i].Name << " / " << States[j].Name;
      EXPECT_GE(GlyphContrast(Enabled), 30);
      EXPECT_LT(GlyphContrast(Disabled), GlyphContrast(Enabled) * 2 / 3);
      // The page buttons of a one-page picture look as disabled as Next did.
      EXPECT_LT(GlyphContrast(PageDown->grab().toImage()), GlyphContrast(Enabled) * 2 / 3);
    });
    Close();
    Main.reset();
  }
}

// An open drop-down list shows plainly which row is current when the keys
// move through it, in every skin, and the current row's text keeps its place.
TEST_F(TWindowsLook, TheCurrentRowOfAnOpenListStandsOutInEverySkin) {
  for (const char* Skin : {"Canvas dark (internal)", "Canvas light (internal)"}) {
    SCOPED_TRACE(Skin);
    TfMainLMR& M = StartIn(Skin, "EN");
    QComboBox* Combo = M.scbSort;
    Combo->setCurrentIndex(0);
    Combo->showPopup();
    QAbstractItemView* List = Combo->view();
    Settle();
    ASSERT_TRUE(List->isVisible());
    QTest::keyClick(List, Qt::Key_Down);
    QTest::keyClick(List, Qt::Key_Down);
    Settle();
    ASSERT_EQ(List->currentIndex().row(), 2);
    const QImage Shot = List->viewport()->grab().toImage();
    const auto Row = [&](int R) { return List->visualRect(List->model()->index(R, 0)) & Shot.rect(); };
    // The rows' ground at their right end, where no text reaches.
    const auto Ground = [&](int R) { return Shot.pixelColor(Row(R).right() - 3, Row(R).center().y()); };
    const QColor Current = Ground(2), Other = Ground(4);
    const int Difference = std::abs(Current.red() - Other.red()) + std::abs(Current.green() - Other.green()) +
                           std::abs(Current.blue() - Other.blue());
    EXPECT_GE(Difference, 60) << StdStr(Current.name()) << " against " << StdStr(Other.name());
    // The first column of ink of a row's text (inside the row's frame): the
    // same in the current row.
    const auto FirstInk = [&](int R) {
      const QRect Box = Row(R).adjusted(3, 3, -3, -3);
      for (int x = Box.left(); x < Box.right(); ++x)
        for (int y = Box.top(); y < Box.bottom(); ++y) {
          const QColor P = Shot.pixelColor(x, y), G = Ground(R);
          if (std::abs(P.lightness() - G.lightness()) > 60) return x;
        }
      return -1;
    };
    EXPECT_EQ(FirstInk(2), FirstInk(4));
    Combo->hidePopup();
    Close();
    Main.reset();
  }
}
