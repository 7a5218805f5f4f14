/*
 * Runs TranslateForm on forms built in code and reads the widgets back, then tests the lookup of
 * messages and sections and the installed language files. For a form test, a TTestForm is filled
 * with registered components, a small language file is written into a temporary folder, and the
 * form is translated from it. KindRows holds one case per row as a build step, the file's text and
 * a check, and EveryKind runs them all. TBoxes catches message dialogs, so it has to exist before
 * a call whose boxes a test wants to count.
 */
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFontComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "langtexts.h"
#include "msgboxes.h"
#include "testsupport.h"
#include "uicontrols.h"
#include "uifiledialog.h"
#include "uiforms.h"

namespace {

using CC = TComponentClass;

// Records the text of each dialog request and answers mrOk in the user's place. The handler's
// lambda holds this, so an object must stay where it was built. Texts is declared before Handler,
// so the list exists before the handler is installed and is destroyed after it.
struct TBoxes {
  std::vector<std::string> Texts;
  TScopedMessageDlgHandler Handler{[this](const TMessageDlgRequest& R) {
    Texts.push_back(R.Text);
    return mrOk;
  }};
};

// A form built in code, its components registered in creation order.
struct TTestForm {
  // Form has to stay above Reg: members are initialised in declaration order, and Reg is obtained
  // from the address of Form.
  QWidget Form;
  TFormComponents& Reg = TFormComponents::Of(&Form);
  // This name is the first part of the section names in the test files: [fTest] for the form
  // itself, [fTest.slbl] for a component named slbl.
  TTestForm() { Form.setObjectName("fTest"); }

  // Creates a T as a child of the form, which owns and deletes it, then names and registers it.
  // The returned pointer is for further setup only.
  template <class T> T* Add(const char* Name, CC Class, const QString& Text = QString()) {
    auto* W = new T(&Form);
    W->setObjectName(Name);
    // The setText call is compiled only for labels, buttons and line edits, so Add also accepts
    // classes without that method, such as TPanel or QSlider. A Text passed for such a class has
    // no effect. A null QString, the default, leaves the widget's own text alone.
    if constexpr (std::is_base_of_v<QLabel, T> || std::is_base_of_v<QAbstractButton, T> || std::is_base_of_v<QLineEdit, T>)
      if (!Text.isNull()) W->setText(Text);
    Reg.Add(W, Class);
    return W;
  }
  // Does for actions what Add does for widgets, but hands the text to the constructor, because Add
  // sets no text on a QAction.
  QAction* AddAction(const char* Name, CC Class, const QString& Text) {
    auto* A = new QAction(Text, &Form);
    A->setObjectName(Name);
    Reg.Add(A, Class);
    return A;
  }
  // Ties a new label reading "_bound" to a component that must already be registered, as the
  // result of FindComponent is used at once. Active matters for some kinds only: in the rows for
  // 13, 21 and 22 an active label takes the new text and an inactive one stays "_bound", while
  // kinds 2, 15, 35, 38 and 52 write to an inactive label too.
  QLabel* Bound(const char* Name, bool Active) {
    auto* L = new QLabel("_bound", &Form);
    TFormComponents::Of(&Form).FindComponent(Name)->SetBoundLabel(L, Active);
    return L;
  }
  // Searches the whole tree below the form, so a page inside a tab widget is found as well. T must
  // be the object's class or a base of it, otherwise the result is null.
  template <class T> T* Get(const char* Name) { return Form.findChild<T*>(Name); }
};

// One case: What names it in failure output and begins with the kind numbers it covers, Build
// fills the form, Sections is the full text of the language file, and Check reads the form after
// translation.
struct TKindRow {
  const char* What;
  std::function<void(TTestForm&)> Build;
  const char* Sections;
  std::function<void(TTestForm&)> Check;
};

// Writes Body as it stands and returns the path. The file name is fixed, so each TempDir has room
// for one such file, and T must outlive the use of the path.
std::string WriteLang(lmrtest::TempDir& T, const std::string& Body) {
  std::string F = T.file("MorvaLMR_EN.lng");
  lmrtest::WriteFileBytes(F, Body);
  return F;
}

// One row per Kind of the table (and the rules that hold across kinds).
const std::vector<TKindRow>& KindRows() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  // Designed texts begin with an underscore, which makes it plain in a failure whether a text was
  // left as designed or came from the file.
  static const std::vector<TKindRow> Rows = {
      {"1 label on three lines",
       [](TTestForm& F) { F.Add<QLabel>("slblInfo", CC::TsLabel, "_info"); },
       "[fTest.slblInfo]\nKind=1\nCaptionCount=3\nCaption1=one\nCaption2=two\nCaption3=three\nHINT=tip\n",
       [](TTestForm& F) {
         // CaptionCount=3 makes the reader take Caption1 to Caption3 and join them with line
         // breaks.
         EXPECT_EQ(F.Get<QLabel>("slblInfo")->text(), "one\ntwo\nthree");
         EXPECT_EQ(F.Get<QLabel>("slblInfo")->toolTip(), "tip");
       }},
      {"1 only Kind empties caption and hint",
       [](TTestForm& F) { F.Add<QLabel>("slbl", CC::TsLabel, "_x")->setToolTip("_t"); },
       "[fTest.slbl]\nKind=1\n",
       [](TTestForm& F) {
         // The section has no Caption and no HINT, and for this kind a missing key means an empty
         // text, so both "_x" and "_t" are wiped.
         EXPECT_EQ(F.Get<QLabel>("slbl")->text(), "");
         EXPECT_EQ(F.Get<QLabel>("slbl")->toolTip(), "");
       }},
      {"2 blank text stays, bound label always",
       [](TTestForm& F) {
         F.Add<QLineEdit>("sedt", CC::TsEdit, "_e")->setToolTip("_t");
         F.Bound("sedt", false);
       },
       "[fTest.sedt]\nKind=2\nText=   \nBoundLabel=Name\n",
       [](TTestForm& F) {
         // Three blanks count as no text, so "_e" stays, whereas the missing hint still clears
         // "_t". The bound label changes even though it was added as inactive.
         EXPECT_EQ(F.Get<QLineEdit>("sedt")->text(), "_e");
         EXPECT_EQ(F.Get<QLineEdit>("sedt")->toolTip(), "");
         EXPECT_EQ(F.Reg.FindComponent("sedt")->BoundLabel()->text(), "Name");
       }},
      {"29 edit text",
       [](TTestForm& F) { F.Add<QLineEdit>("sedt", CC::TsEdit, "_e"); },
       "[fTest.sedt]\nKind=29\nText=abc\n",
       [](TTestForm& F) { EXPECT_EQ(F.Get<QLineEdit>("sedt")->text(), "abc"); }},
      {"3 panel",
       [](TTestForm& F) { F.Add<TPanel>("spnl", CC::TsPanel)->SetCaption("_p"); },
       "[fTest.spnl]\nKind=3\nCaption=Panel\nHINT=ph\n",
       [](TTestForm& F) {
         EXPECT_EQ(F.Get<TPanel>("spnl")->Caption(), "Panel");
         EXPECT_EQ(F.Get<TPanel>("spnl")->toolTip(), "ph");
       }},
      {"5 check box",
       [](TTestForm& F) { F.Add<QCheckBox>("sckb", CC::TsCheckBox, "_c"); },
       "[fTest.sckb]\nKind=5\nCaption=Shadows\nHINT=h\n",
       [](TTestForm& F) { EXPECT_EQ(F.Get<QCheckBox>("sckb")->text(), "Shadows"); }},
      {"7, 49, 43 group boxes",
       [](TTestForm& F) {
         // Three kinds end in the same Qt class and differ in the class they are registered with.
         // The section for srop spells its key Hint where the one for sgb has HINT.
         F.Add<QGroupBox>("sgb", CC::TsGroupBox);
         F.Add<QGroupBox>("gb", CC::TGroupBox);
         F.Add<QGroupBox>("srop", CC::TsRollOutPanel);
       },
       "[fTest.sgb]\nKind=7\nCaption=G1\nHINT=h1\n[fTest.gb]\nKind=49\nCaption=G2\n[fTest.srop]\nKind=43\nCaption=G3\nHint=h3\n",
       [](TTestForm& F) {
         EXPECT_EQ(F.Get<QGroupBox>("sgb")->title(), "G1");
         EXPECT_EQ(F.Get<QGroupBox>("sgb")->toolTip(), "h1");
         EXPECT_EQ(F.Get<QGroupBox>("gb")->title(), "G2");
         EXPECT_EQ(F.Get<QGroupBox>("srop")->title(), "G3");
         EXPECT_EQ(F.Get<QGroupBox>("srop")->toolTip(), "h3");
       }},
      {"8 radio group keeps its index, else takes ItemIndex",
       [](TTestForm& F) {
         auto* A = F.Add<TRadioGroup>("srgA", CC::TsRadioGroup);
         A->SetItems({"_1", "_2", "_3"});
         // Gives srgA a chosen button before the translation; srgB gets none, so that the two
         // outcomes can be compared.
         A->SetItemIndex(2);
         F.Add<TRadioGroup>("srgB", CC::TsRadioGroup)->SetItems({"_1"});
       },
       "[fTest.srgA]\nKind=8\nCaption=RG\nItemCount=4\nItem1=a\nItem2=b\nItem3=c\nItem4=d\nItemIndex=0\n"
       "[fTest.srgB]\nKind=8\nItemCount=2\nItem1=x\nItem2=y\nItemIndex=1\n",
       [](TTestForm& F) {
         auto* A = F.Get<TRadioGroup>("srgA");
         EXPECT_EQ(A->title(), "RG");
         EXPECT_EQ(A->Items(), QStringList({"a", "b", "c", "d"}));
         // The items grew from three to four, yet index 2 survives and ItemIndex=0 is passed over.
         // In srgB nothing was chosen, so ItemIndex=1 applies and selects "y".
         EXPECT_EQ(A->ItemIndex(), 2);
         EXPECT_EQ(F.Get<TRadioGroup>("srgB")->ItemIndex(), 1);
       }},
      {"9 menu item and 10 action",
       [](TTestForm& F) {
         F.AddAction("miFile", CC::TMenuItem, "_m");
         F.AddAction("actSave", CC::TAction, "_a");
       },
       "[fTest.miFile]\nKind=9\nCaption=&File\nHINT=mh\n[fTest.actSave]\nKind=10\nCaption=Save\nHINT=Save the image\n",
       [](TTestForm& F) {
         EXPECT_EQ(F.Get<QAction>("miFile")->text(), "&File");
         // A menu item's hint arrives in the status tip, while the hint of an action arrives in
         // the tool tip.
         EXPECT_EQ(F.Get<QAction>("miFile")->statusTip(), "mh");
         EXPECT_EQ(F.Get<QAction>("actSave")->text(), "Save");
         EXPECT_EQ(F.Get<QAction>("actSave")->toolTip(), "Save the image");
       }},
      {"11 applies to the form from any section, and from the form's own",
       [](TTestForm& F) { F.Add<QLabel>("slbl", CC::TsLabel, "_l"); },
       "[fTest.slbl]\nKind=11\nCaption=First\n[fTest]\nKind=11\nCaption=Options\nHINT=fh\n",
       [](TTestForm& F) {
         // Kind 11 addresses the form whichever section it stands in, which is why the label keeps
         // "_l". The title "First" from the label's section does not last, since the form's own
         // section comes later and sets "Options".
         EXPECT_EQ(F.Form.windowTitle(), "Options");
         EXPECT_EQ(F.Form.toolTip(), "fh");
         EXPECT_EQ(F.Get<QLabel>("slbl")->text(), "_l");
       }},
      {"12 frame",
       [](TTestForm& F) { F.Add<QWidget>("frm", CC::TFrame); },
       "[fTest.frm]\nKind=12\nHINT=fr\n",
       [](TTestForm& F) { EXPECT_EQ(F.Get<QWidget>("frm")->toolTip(), "fr"); }},
      {"13 memo rows, bound label only when active",
       [](TTestForm& F) {
         F.Add<QPlainTextEdit>("smemA", CC::TsMemo)->setPlainText("_old");
         F.Bound("smemA", false);
         F.Add<QPlainTextEdit>("smemB", CC::TsMemo);
         F.Bound("smemB", true);
       },
       "[fTest.smemA]\nKind=13\nRowCount=2\nRow1=r1\nRow2=r2\nBoundLabel=A\n[fTest.smemB]\nKind=13\nBoundLabel=B\n",
       [](TTestForm& F) {
         // The numbered rows replace "_old" and are joined by line breaks. BoundLabel=A is ignored
         // because that label is inactive; the active one of smemB takes "B".
         EXPECT_EQ(F.Get<QPlainTextEdit>("smemA")->toPlainText(), "r1\nr2");
         EXPECT_EQ(F.Reg.FindComponent("smemA")->BoundLabel()->text(), "_bound");
         EXPECT_EQ(F.Reg.FindComponent("smemB")->BoundLabel()->text(), "B");
       }},
      {"14 and 50 combo boxes: kept index, ItemIndex without one, designed items",
       [](TTestForm& F) {
         auto* A = F.Add<QComboBox>("scbA", CC::TsComboBox);
         A->addItems({"_1", "_2", "_3"});
         A->setCurrentIndex(2);
         auto* B = F.Add<QComboBox>("cbB", CC::TComboBox);
         B->addItems({"_1", "_2"});
         // Qt selects the first entry by itself when an empty combo box is filled. Without this
         // reset the box would already stand at 0, and the check could not tell that ItemIndex=0
         // was applied.
         B->setCurrentIndex(-1);
         F.Add<QComboBox>("scbC", CC::TsComboBox)->addItems({"_k1", "_k2"});
       },
       "[fTest.scbA]\nKind=14\nItemCount=4\nItem1=a\nItem2=b\nItem3=c\nItem4=d\nItemIndex=0\nHINT=ch\n"
       "[fTest.cbB]\nKind=50\nItemCount=4\nItem1=a\nItem2=b\nItem3=c\nItem4=d\nItemIndex=0\n"
       "[fTest.scbC]\nKind=14\nItemCount=0\nItem1=zz\n",
       [](TTestForm& F) {
         auto* A = F.Get<QComboBox>("scbA");
         EXPECT_EQ(A->count(), 4);
         EXPECT_EQ(A->itemText(3), "d");
         // Refilling the list keeps the user's choice: index 2 now shows "c", and ItemIndex=0 is
         // not used.
         EXPECT_EQ(A->currentIndex(), 2);
         EXPECT_EQ(A->toolTip(), "ch");
         EXPECT_EQ(F.Get<QComboBox>("cbB")->currentIndex(), 0);
         // ItemCount=0 leaves the designed entries in place, so the stray Item1=zz has no effect.
         EXPECT_EQ(F.Get<QComboBox>("scbC")->itemText(0), "_k1");
       }},
      {"15 list box, 16 check list box",
       [](TTestForm& F) {
         F.Add<QListWidget>("slb", CC::TsListBox)->addItem("_x");
         F.Bound("slb", false);
         F.Add<QListWidget>("sclb", CC::TsCheckListBox);
       },
       "[fTest.slb]\nKind=15\nItemCount=2\nItem1=a\nItem2=b\nBoundLabel=L\n[fTest.sclb]\nKind=16\nItemCount=1\nItem1=c\n",
       [](TTestForm& F) {
         auto* L = F.Get<QListWidget>("slb");
         // A failed ASSERT leaves only this lambda, so item(1) below is not touched on a short
         // list and the remaining rows still run.
         ASSERT_EQ(L->count(), 2);
         EXPECT_EQ(L->item(1)->text(), "b");
         EXPECT_EQ(F.Reg.FindComponent("slb")->BoundLabel()->text(), "L");
         auto* C = F.Get<QListWidget>("sclb");
         ASSERT_EQ(C->count(), 1);
         // Entries written by the translation must still be tickable, or the list would lose its
         // purpose.
         EXPECT_TRUE(C->item(0)->flags() & Qt::ItemIsUserCheckable);
       }},
      {"17 page control, 18 tab sheet",
       [](TTestForm& F) {
         // The pages are made by hand because addTab takes them over as children of the tab
         // widget, while Add would parent them to the form. Only the second page is registered.
         auto* Tabs = F.Add<QTabWidget>("spc", CC::TsPageControl);
         auto* Page = new QWidget;
         Page->setObjectName("tsFolders");
         Tabs->addTab(new QWidget, "_0");
         Tabs->addTab(Page, "_1");
         F.Reg.Add(Page, CC::TsTabSheet);
       },
       "[fTest.spc]\nKind=17\nHINT=pc\n[fTest.tsFolders]\nKind=18\nCaption=Folders\nHINT=th\n",
       [](TTestForm& F) {
         auto* Tabs = F.Get<QTabWidget>("spc");
         EXPECT_EQ(Tabs->toolTip(), "pc");
         // A tab sheet's caption and hint go to its tab in the surrounding tab widget, found here
         // at index 1. The unregistered page at index 0 keeps "_0".
         EXPECT_EQ(Tabs->tabText(1), "Folders");
         EXPECT_EQ(Tabs->tabText(0), "_0");
         EXPECT_EQ(Tabs->tabToolTip(1), "th");
       }},
      {"19 list view columns and rows",
       [](TTestForm& F) {
         auto* V = F.Add<QTreeWidget>("slv", CC::TsListView);
         V->setHeaderLabels({"_a", "_b", "FW/OS"});
         new QTreeWidgetItem(V, QStringList{"_old"});
       },
       "[fTest.slv]\nKind=19\nColCount=2\nCOL1=Component\nCOL2=Maker\nRowCount=2\nROW1=r1\nROW2=r2\n",
       [](TTestForm& F) {
         auto* V = F.Get<QTreeWidget>("slv");
         EXPECT_EQ(V->headerItem()->text(0), "Component");
         EXPECT_EQ(V->headerItem()->text(1), "Maker");
         // ColCount=2 renames the first two of three columns, and the third keeps its designed
         // heading. The rows are replaced as a whole: "_old" is gone and r1 and r2 remain.
         EXPECT_EQ(V->headerItem()->text(2), "FW/OS");
         ASSERT_EQ(V->topLevelItemCount(), 2);
         EXPECT_EQ(V->topLevelItem(1)->text(0), "r2");
       }},
      {"21 spin edit, 22 decimal spin edit",
       [](TTestForm& F) {
         F.Add<QSpinBox>("sspn", CC::TsSpinEdit);
         F.Bound("sspn", true);
         // Puts some text into the box, so that the empty text expected below must come from the
         // translation.
         F.Add<QDoubleSpinBox>("sdspn", CC::TsDecimalSpinEdit)->setValue(3.5);
         F.Bound("sdspn", false);
       },
       "[fTest.sspn]\nKind=21\nHINT=q\nBoundLabelCaption=Quality\n[fTest.sdspn]\nKind=22\nBoundLabelCaption=D\n",
       [](TTestForm& F) {
         EXPECT_EQ(F.Get<QSpinBox>("sspn")->toolTip(), "q");
         EXPECT_EQ(F.Reg.FindComponent("sspn")->BoundLabel()->text(), "Quality");
         // A spin box shows its number through an inner QLineEdit, so the cleared text is read
         // there. The section for sdspn has no text for it, and for kind 22 that means empty.
         EXPECT_EQ(F.Get<QDoubleSpinBox>("sdspn")->findChild<QLineEdit*>()->text(), "");
         EXPECT_EQ(F.Reg.FindComponent("sdspn")->BoundLabel()->text(), "_bound");
       }},
      {"23 open dialog, 34 path dialog",
       [](TTestForm& F) {
         // With the program's own icons by name: Qt's default reads a
         // file's first bytes for its icon, which as root blocks for good
         // on /proc/kmsg when the dialog's model comes to /proc.
         UseNameOnlyIcons(*F.Add<QFileDialog>("sod", CC::TsOpenDialog));
         UseNameOnlyIcons(*F.Add<QFileDialog>("spd", CC::TsPathDialog));
       },
       "[fTest.sod]\nKind=23\nCaption=Open\n[fTest.spd]\nKind=34\nCaption=Folder\n",
       [](TTestForm& F) {
         EXPECT_EQ(F.Get<QFileDialog>("sod")->windowTitle(), "Open");
         EXPECT_EQ(F.Get<QFileDialog>("spd")->windowTitle(), "Folder");
       }},
      {"25 directory edit, 26 track bar",
       [](TTestForm& F) {
         F.Add<TDirectoryEdit>("sde", CC::TsDirectoryEdit);
         F.Add<QSlider>("stb", CC::TsTrackBar);
       },
       "[fTest.sde]\nKind=25\nDialogText=Choose\nHint=dh\n[fTest.stb]\nKind=26\nHint=speed\n",
       [](TTestForm& F) {
         // A directory edit has two texts: DialogText, kept apart from the widget, and the hint,
         // which becomes its tool tip.
         EXPECT_EQ(F.Get<TDirectoryEdit>("sde")->DialogText(), "Choose");
         EXPECT_EQ(F.Get<TDirectoryEdit>("sde")->toolTip(), "dh");
         EXPECT_EQ(F.Get<QSlider>("stb")->toolTip(), "speed");
       }},
      {"28 title bar items, empty texts kept",
       [](TTestForm& F) {
         auto* T = F.Add<TTitleBar>("sttb", CC::TsTitleBar);
         T->AddItem("ti1", "_1");
         T->AddItem("ti2", "_2");
       },
       "[fTest.sttb]\nKind=28\nItemCount=3\nItemCaption1=Help\nItemHint1=hh\nItemHint2=h2\n",
       [](TTestForm& F) {
         auto* T = F.Get<TTitleBar>("sttb");
         EXPECT_EQ(T->Item(0)->text(), "Help");
         EXPECT_EQ(T->Item(0)->toolTip(), "hh");
         // ItemCaption2 is missing, and an empty caption keeps "_2" while the hint h2 is still
         // set. ItemCount=3 exceeds the two items without an error, as the third has neither
         // caption nor hint; in ErrorStopsAtTheComponent a caption for an item beyond the last
         // does raise one.
         EXPECT_EQ(T->Item(1)->text(), "_2");
         EXPECT_EQ(T->Item(1)->toolTip(), "h2");
       }},
      {"30 slider captions without a state change",
       [](TTestForm& F) {
         auto* S = F.Add<TSlider>("ssld", CC::TsSlider);
         S->setChecked(true);
         // Counts toggled signals in a property of the slider. It is connected after setChecked,
         // so the switch made during setup is not counted and the expected number is 0.
         QObject::connect(S, &TSlider::toggled, S, [S] { S->setProperty("toggledCount", S->property("toggledCount").toInt() + 1); });
       },
       "[fTest.ssld]\nKind=30\nCaption=Horizontal\nCaptionOff=Aus\nHINT=sh\n",
       [](TTestForm& F) {
         auto* S = F.Get<TSlider>("ssld");
         EXPECT_TRUE(S->isChecked());
         EXPECT_EQ(S->property("toggledCount").toInt(), 0);
         // The slider is on, and Caption becomes the text it shows, yet CaptionOn still returns
         // "On". CaptionOff is replaced by the file's value without the slider being switched to
         // reach it.
         EXPECT_EQ(S->text(), "Horizontal");
         EXPECT_EQ(S->CaptionOff(), "Aus");
         EXPECT_EQ(S->CaptionOn(), "On");
         EXPECT_EQ(S->toolTip(), "sh");
       }},
      {"35 color box, 38 font combo: bound label always",
       [](TTestForm& F) {
         F.Add<QComboBox>("scb", CC::TsColorBox);
         F.Bound("scb", false);
         F.Add<QFontComboBox>("sfcb", CC::TsFontComboBox);
         F.Bound("sfcb", false);
       },
       "[fTest.scb]\nKind=35\nBoundLabel=Colour\n[fTest.sfcb]\nKind=38\nBoundLabel=Font\n",
       [](TTestForm& F) {
         EXPECT_EQ(F.Reg.FindComponent("scb")->BoundLabel()->text(), "Colour");
         EXPECT_EQ(F.Reg.FindComponent("sfcb")->BoundLabel()->text(), "Font");
       }},
      {"36 string grid header row",
       [](TTestForm& F) { F.Add<QTableWidget>("sg", CC::TStringGrid)->setColumnCount(2); },
       "[fTest.sg]\nKind=36\nColCount=3\nCOL1=Tag\nCOL2=Value\nCOL3=none\n",
       [](TTestForm& F) {
         auto* G = F.Get<QTableWidget>("sg");
         EXPECT_EQ(G->horizontalHeaderItem(0)->text(), "Tag");
         EXPECT_EQ(G->horizontalHeaderItem(1)->text(), "Value");
         // A grid with two columns takes COL1 and COL2 and passes over COL3 without growing. A
         // list view treats a surplus column as an error instead, see ErrorStopsAtTheComponent.
         EXPECT_EQ(G->columnCount(), 2);
       }},
      {"37 color select, 39 web label, 44 search box",
       [](TTestForm& F) {
         F.Add<QToolButton>("scs", CC::TsColorSelect, "_c");
         F.Add<TWebLabel>("swl", CC::TsWebLabel, "_w")->SetURL("_u");
         F.Add<QLineEdit>("sb", CC::TSearchBox, "_s");
       },
       "[fTest.scs]\nKind=37\nCaption=Colour\n[fTest.swl]\nKind=39\nCaption=Web\nHint=wh\n[fTest.sb]\nKind=44\nHint=find\n",
       [](TTestForm& F) {
         EXPECT_EQ(F.Get<QToolButton>("scs")->text(), "Colour");
         EXPECT_EQ(F.Get<TWebLabel>("swl")->text(), "Web");
         // The section names just a caption and a hint, and the designed address "_u" is emptied
         // along with it.
         EXPECT_EQ(F.Get<TWebLabel>("swl")->URL(), "");
         // The search text "_s" is cleared too, though the section says nothing about it.
         EXPECT_EQ(F.Get<QLineEdit>("sb")->text(), "");
         EXPECT_EQ(F.Get<QLineEdit>("sb")->toolTip(), "find");
       }},
      {"47 on a skinned label, 51 edit label keeps a blank caption",
       [](TTestForm& F) {
         F.Add<QLabel>("slbl", CC::TsLabel, "_l");
         F.Add<QLabel>("sel", CC::TsEditLabel, "_e");
       },
       "[fTest.slbl]\nKind=47\nCaption=Plain\nHINT=ph\n[fTest.sel]\nKind=51\nCaption=  \nHINT=eh\n",
       [](TTestForm& F) {
         // The label is registered as TsLabel but its section says 47, and the text is still set:
         // the kind in the file may differ from the one usual for the class, so long as it fits.
         EXPECT_EQ(F.Get<QLabel>("slbl")->text(), "Plain");
         EXPECT_EQ(F.Get<QLabel>("sel")->text(), "_e");
         EXPECT_EQ(F.Get<QLabel>("sel")->toolTip(), "eh");
       }},
      {"52 date edit",
       [](TTestForm& F) {
         auto* D = F.Add<QDateEdit>("sde", CC::TsDateEdit);
         // The date in the section is written in this format, day first, so 24.12.2023 must come
         // out as 24 December.
         D->setDisplayFormat("dd.MM.yyyy");
         D->setDate(QDate(2000, 1, 1));
         F.Bound("sde", false);
       },
       "[fTest.sde]\nKind=52\nText=24.12.2023\nBoundLabel=Date\n",
       [](TTestForm& F) {
         EXPECT_EQ(F.Get<QDateEdit>("sde")->date(), QDate(2023, 12, 24));
         EXPECT_EQ(F.Reg.FindComponent("sde")->BoundLabel()->text(), "Date");
       }},
  };
  return Rows;
}

// Gives each row a form and a folder of its own, so nothing carries over between kinds. Error
// display is on, which turns an unknown kind or an error during translation into a recorded box; a
// clean row leaves Boxes empty before its own check starts.
TEST(TranslateForm, EveryKind) {
  for (const auto& R : KindRows()) {
    SCOPED_TRACE(R.What);
    lmrtest::TempDir T;
    TTestForm F;
    R.Build(F);
    TBoxes Boxes;
    TranslateForm(&F.Form, WriteLang(T, R.Sections), true);
    EXPECT_TRUE(Boxes.Texts.empty()) << (Boxes.Texts.empty() ? "" : Boxes.Texts[0]);
    R.Check(F);
  }
}

// Controls linked to an action show the action's texts; the rest take their section's.
TEST(TranslateForm, ActionLinkedControlsFollowTheirAction) {
  // One button kind: its number, the class it is registered with, the spelling of its hint key,
  // and a function creating the button. Make returns the common base class, so that one loop can
  // treat all five alike.
  struct Row { int Kind; CC Class; const char* Hint; std::function<QAbstractButton*(QWidget*)> Make; };
  const Row Rows[] = {
      {4, CC::TsButton, "HINT", [](QWidget* P) { return new QPushButton(P); }},
      {6, CC::TsRadioButton, "HINT", [](QWidget* P) { return new QRadioButton(P); }},
      {20, CC::TsBitBtn, "HINT", [](QWidget* P) { return new QPushButton(P); }},
      {27, CC::TsSpeedButton, "Hint", [](QWidget* P) { return new QToolButton(P); }},
      {48, CC::TButton, "HINT", [](QWidget* P) { return new QPushButton(P); }},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Kind);
    lmrtest::TempDir T;
    TTestForm F;
    // Make picks the widget class at run time, so the naming and registering that Add would do is
    // done by hand here.
    auto* Linked = R.Make(&F.Form);
    Linked->setObjectName("sbbtnLinked");
    auto* Act = F.AddAction("actGo", CC::TAction, "_act");
    // Has to come before the translation, as the link decides where the button's texts come from.
    LinkAction(Linked, Act);
    F.Reg.Add(Linked, R.Class);
    auto* Plain = R.Make(&F.Form);
    Plain->setObjectName("sbbtnPlain");
    Plain->setText("_plain");
    F.Reg.Add(Plain, R.Class);
    std::string K = std::to_string(R.Kind);
    std::string Lang = "[fTest.sbbtnLinked]\nKind=" + K + "\nCaption=Own\n" + R.Hint + "=own hint\n" +
                       "[fTest.sbbtnPlain]\nKind=" + K + "\nCaption=Plain\n" + R.Hint + "=plain hint\n" +
                       "[fTest.actGo]\nKind=10\nCaption=Go\nHINT=go hint\n";
    TranslateForm(&F.Form, WriteLang(T, Lang), false);
    // The linked button's section offers "Own" and "own hint", but the button ends with the texts
    // its action got from [fTest.actGo]. The plain one, translated from a section of the same
    // form, takes its own.
    EXPECT_EQ(Linked->text(), "Go");
    EXPECT_EQ(Linked->toolTip(), "go hint");
    EXPECT_EQ(Plain->text(), "Plain");
    EXPECT_EQ(Plain->toolTip(), "plain hint");
  }
}

// A kind outside the table is collected and the rest is translated; no box
// appears unless error display is on.
TEST(TranslateForm, UnknownKindsAreCollected) {
  // slblA has no Kind and slblB has one outside the table. slblC comes last with a valid section,
  // so its new text proves that the run went past both.
  const char* Lang =
      "[fTest.slblA]\nCaption=no kind\n"
      "[fTest.slblB]\nKind=24\nCaption=24\n"
      "[fTest.slblC]\nKind=1\nCaption=C\n";
  for (bool Show : {false, true}) {
    lmrtest::TempDir T;
    TTestForm F;
    F.Add<QLabel>("slblA", CC::TsLabel, "_a");
    F.Add<QLabel>("slblB", CC::TsLabel, "_b");
    F.Add<QLabel>("slblC", CC::TsLabel, "_c");
    TBoxes Boxes;
    TranslateForm(&F.Form, WriteLang(T, Lang), Show);
    EXPECT_EQ(F.Get<QLabel>("slblA")->text(), "_a");
    EXPECT_EQ(F.Get<QLabel>("slblB")->text(), "_b");
    EXPECT_EQ(F.Get<QLabel>("slblC")->text(), "C");
    if (Show) {
      ASSERT_EQ(Boxes.Texts.size(), 1u);
      // Both names arrive in a single box, one per line, in the order the components were
      // registered.
      EXPECT_EQ(Boxes.Texts[0], "fTest.slblA not found\r\nfTest.slblB not found");
    } else {
      EXPECT_TRUE(Boxes.Texts.empty());
    }
  }
}

// An error at one component ends the translation there; the components after
// it keep their designed texts.
TEST(TranslateForm, ErrorStopsAtTheComponent) {
  // One error case. Build may add the component that fails, Lang holds its section, and Check
  // looks at what it has become. After has a default, so the first three rows leave it out.
  struct Row {
    const char* What;
    std::function<void(TTestForm&)> Build;
    const char* Lang;
    std::function<void(TTestForm&)> Check;
    const char* After = "_after";  // the component after it; the form's own section comes last
  };
  const Row Rows[] = {
      {"kind that does not fit the class",
       [](TTestForm& F) { F.Add<QPushButton>("sbtn", CC::TsButton, "_b"); },
       "[fTest.sbtn]\nKind=1\nCaption=X\n", [](TTestForm& F) { EXPECT_EQ(F.Get<QPushButton>("sbtn")->text(), "_b"); }},
      {"list view with fewer columns",
       [](TTestForm& F) { F.Add<QTreeWidget>("slv", CC::TsListView)->setHeaderLabels({"_a", "_b"}); },
       "[fTest.slv]\nKind=19\nColCount=3\nCOL1=A\nCOL2=B\nCOL3=C\n",
       [](TTestForm& F) {
         // The first two headings were already written when COL3 found no column. Work done before
         // the error stays, and no column is added.
         EXPECT_EQ(F.Get<QTreeWidget>("slv")->headerItem()->text(0), "A");
         EXPECT_EQ(F.Get<QTreeWidget>("slv")->headerItem()->text(1), "B");
         EXPECT_EQ(F.Get<QTreeWidget>("slv")->columnCount(), 2);
       }},
      {"title bar item beyond the last",
       [](TTestForm& F) { F.Add<TTitleBar>("sttb", CC::TsTitleBar)->AddItem("ti1", "_1"); },
       "[fTest.sttb]\nKind=28\nItemCount=2\nItemCaption1=One\nItemCaption2=Two\n",
       [](TTestForm& F) { EXPECT_EQ(F.Get<TTitleBar>("sttb")->Item(0)->text(), "One"); }},
      {"form section with a kind for a component",
       [](TTestForm&) {}, "[fTest]\nKind=3\nCaption=X\n",
       [](TTestForm& F) { EXPECT_EQ(F.Form.windowTitle(), "_form"); }, "After"},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.What);
    for (bool Show : {false, true}) {
      lmrtest::TempDir T;
      TTestForm F;
      // A designed title lets the last row see that the failed form section changed nothing.
      F.Form.setWindowTitle("_form");
      R.Build(F);
      // Registered after the row's own component, so it lies behind the point of failure. Its
      // section is valid, which leaves the stop as the only reason for it to keep "_after". In the
      // last row it is translated first, as the error lies in the form's section.
      F.Add<QLabel>("slblAfter", CC::TsLabel, "_after");
      std::string Lang = std::string(R.Lang) + "[fTest.slblAfter]\nKind=1\nCaption=After\n";
      TBoxes Boxes;
      TranslateForm(&F.Form, WriteLang(T, Lang), Show);
      R.Check(F);
      EXPECT_EQ(F.Get<QLabel>("slblAfter")->text(), R.After);
      EXPECT_EQ(QApplication::overrideCursor(), nullptr);  // the hourglass is gone
      if (Show) {
        ASSERT_EQ(Boxes.Texts.size(), 1u);
        // Calling rfind with position 0 can match only at the start, so a result of 0 means that
        // the text begins with this prefix.
        EXPECT_EQ(Boxes.Texts[0].rfind("FEHLER: \r\n", 0), 0u) << Boxes.Texts[0];
        // The prefix is 10 characters long, counting the blank and the line break, so a longer
        // text means that details follow it.
        EXPECT_GT(Boxes.Texts[0].size(), 10u);
      } else {
        EXPECT_TRUE(Boxes.Texts.empty());
      }
    }
  }
}

TEST(TranslateForm, MissingFileOrForm) {
  lmrtest::TempDir T;
  TTestForm F;
  F.Add<QLabel>("slbl", CC::TsLabel, "_l");
  {
    // The inner block ends this handler before the second TBoxes installs its own, and keeps the
    // quiet calls apart from those that must show a box.
    TBoxes Boxes;
    TranslateForm(&F.Form, T.file("MorvaLMR_XX.lng"), false);
    TranslateForm(&F.Form, "", false);
    EXPECT_TRUE(Boxes.Texts.empty());
  }
  EXPECT_EQ(F.Get<QLabel>("slbl")->text(), "_l");
  TBoxes Boxes;
  TranslateForm(&F.Form, T.file("MorvaLMR_XX.lng"), true);
  // Here the file exists and the form is missing, the reverse of the call before. Each of the two
  // yields the same message, hence two equal entries.
  TranslateForm(nullptr, WriteLang(T, "[MESSAGES]\n"), true);
  EXPECT_EQ(Boxes.Texts, std::vector<std::string>(2, "FEHLER: ungültige Parameter bei Suche nach Message"));
}

TEST(LangMessages, GetLangMessageAndReadLangSection) {
  lmrtest::TempDir T;
  // Blanks around key and value, a comment line, a section in mixed case and a repeated Tag2 are
  // there on purpose; the checks below rely on each of them except the comment.
  std::string F = WriteLang(T,
                            "; comment\n[Messages]\n  MsgErrorGeneral  =  An error occurred!  \nMsgSkin=Skin:\n"
                            "[EXIF]\nTag1=Make\nTag2=Model\nTag2=Model again\n");
  TBoxes Boxes;
  EXPECT_EQ(GetLangMessage("MsgErrorGeneral", F, false), "An error occurred!");
  // Neither the key nor the section name depends on case: "msgskin" finds MsgSkin under
  // [Messages].
  EXPECT_EQ(GetLangMessage("msgskin", F, true), "Skin:");
  // A key missing from a readable file is no error: the result is empty and no box appears, even
  // with error display on.
  EXPECT_EQ(GetLangMessage("MsgMissing", F, true), "");
  EXPECT_TRUE(Boxes.Texts.empty());

  // A blank name, a missing file and an empty path are parameter errors. With display off they
  // just give an empty text; the blank name is repeated below with display on and brings up the
  // box.
  EXPECT_EQ(GetLangMessage("   ", F, false), "");
  EXPECT_EQ(GetLangMessage("MsgSkin", T.file("none.lng"), false), "");
  EXPECT_EQ(GetLangMessage("MsgSkin", "", false), "");
  EXPECT_TRUE(Boxes.Texts.empty());
  EXPECT_EQ(GetLangMessage("   ", F, true), "");
  ASSERT_EQ(Boxes.Texts.size(), 1u);
  EXPECT_EQ(Boxes.Texts[0], "FEHLER: ungültige Parameter bei Suche nach Message");

  TStringList L;
  // A leftover entry shows whether the list is replaced or added to.
  L.Add("old");
  EXPECT_TRUE(ReadLangSection("exif", F, L, false));
  // Three lines, because a repeated key is kept as a line of its own; LangFiles needs this to
  // notice duplicates.
  ASSERT_EQ(L.Count(), 3);
  EXPECT_EQ(L[0], "Tag1=Make");
  EXPECT_EQ(L[2], "Tag2=Model again");
  // A section that does not exist in a readable file counts as success and empties the list.
  EXPECT_TRUE(ReadLangSection("NOSUCH", F, L, false));
  EXPECT_EQ(L.Count(), 0);
  L.Add("kept");
  // With no file to read the call returns false and leaves the list as it was.
  EXPECT_FALSE(ReadLangSection("EXIF", T.file("none.lng"), L, false));
  ASSERT_EQ(L.Count(), 1);
  EXPECT_EQ(L[0], "kept");
}

// The installed language files: the same message keys in each, none empty,
// and every key the program asks for.
TEST(LangFiles, EnglishAndGermanAreComplete) {
  // Each key in this list must have a non-empty text in both files, so a key added here has to be
  // added to both of them.
  const char* Required[] = {
      "MsgErrorGeneral", "MsgErrorNotSupportedFileType", "MsgIELIB", "MsgSkin", "MsgSettings", "MsgContDelete",
      "MsgContMail", "MsgContUpload", "MsgImgPage1", "MsgImgPage2", "MsgNoImg", "MsgCopyMoveSelectedZero",
      "MsgSlideNoPath", "MsgSave", "MsgOverwriteItself", "MsgJLL1", "MsgJLL2", "MsgJLL3", "MsgJLLErrorRotate",
      "MsgJLLErrorFlip", "MsgUnableGetDevices", "MsgUnableFolderNav", "MsgErrorFFVCLLoadLib",
      "MsgErrorFFVCLLoadFile", "MsgErrorFFVCLDecode", "MsgErrorFFVCLCopyBitmap", "MsgImportFilter",
      "MsgImportTitle1", "MsgImportTitle2", "MsgSkinDL1", "MsgSkinDL2", "MsgAboutCaption1", "MsgAboutCaption2",
      "MsgAboutCaption3", "MsgAboutCaption4", "MsgAboutThanks", "MsgAboutCompo1", "MsgAboutCompo2",
      "MsgAboutTrans1", "MsgAboutTransLink", "MsgDLEmptyProgname", "MsgErrorUpdate", "MsgUpdError2",
      "MsgUpdError3", "MsgUpdReleaseInstall", "MsgUpdReleaseNew", "MsgUpdReleaseDate", "MsgUpdAktRelease",
      "MsgUpdateDownloadReady1", "MsgUpdateDownloadReady2"};
  std::set<std::string> Keys[2];
  const char* Codes[2] = {"EN", "DE"};
  for (int i = 0; i < 2; ++i) {
    std::string File = lmrtest::SourceDir() + "/data/Lang/MorvaLMR_" + Codes[i] + ".lng";
    SCOPED_TRACE(File);
    TStringList L;
    ASSERT_TRUE(ReadLangSection("MESSAGES", File, L, false));
    for (int k = 0; k < L.Count(); ++k) {
      EXPECT_FALSE(L.ValueFromIndex(k).empty()) << L.Names(k);
      // insert reports false in second when the name is already in the set, which is how a key
      // occurring twice in one file is found.
      EXPECT_TRUE(Keys[i].insert(L.Names(k)).second) << "twice: " << L.Names(k);
    }
    for (const char* K : Required) EXPECT_FALSE(GetLangMessage(K, File, false).empty()) << K;
  }
  // Comparing whole sets catches a key missing on either side; the order of the keys in the files
  // does not matter.
  EXPECT_EQ(Keys[0], Keys[1]);
}

}  // namespace
