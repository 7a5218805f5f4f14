/*
 * Exercises the Qt form layer through gtest: the component registry and its class tree, action
 * links, custom controls, file dialogs and message boxes. Tests that open a modal dialog share one
 * pattern: a QTimer started beforehand fires inside the dialog's own event loop, finds the active
 * modal widget, records what the test needs and closes it; only then does the blocked call return
 * and the expectations run. The default locale and the message handler are process-wide, so the
 * tests that change them put them back. All of it needs a QApplication that exists before the
 * first test.
 */
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QAbstractProxyModel>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLocale>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <gtest/gtest.h>

#include "uicontrols.h"
#include "uifiledialog.h"
#include "uiforms.h"
#include "uimsgdlg.h"

namespace {

using CC = TComponentClass;

TEST(ComponentClasses, FitFollowsTheClassTree) {
  struct Row { CC Class, Base; bool Fits; };
  // Both directions are listed because the relation is one-way: TsLabel fits TLabel, TLabel does
  // not fit TsLabel. A similar name proves nothing: TsButton fits TButton, but TsBitBtn does not,
  // nor does TsComboBox fit TComboBox.
  const Row Rows[] = {
      {CC::TsLabel, CC::TsLabel, true},     {CC::TsLabel, CC::TLabel, true},
      {CC::TsWebLabel, CC::TLabel, true},   {CC::TsEditLabel, CC::TsLabel, true},
      {CC::TLabel, CC::TsLabel, false},     {CC::TsButton, CC::TButton, true},
      {CC::TButton, CC::TsButton, false},   {CC::TsBitBtn, CC::TButton, false},
      {CC::TsGroupBox, CC::TGroupBox, true}, {CC::TsRadioGroup, CC::TsGroupBox, false},
      {CC::TsComboBox, CC::TComboBox, false}, {CC::TForm, CC::TFrame, false},
  };
  for (const auto& R : Rows)
    EXPECT_EQ(InheritsFrom(R.Class, R.Base), R.Fits) << ComponentClassName(R.Class) << " / " << ComponentClassName(R.Base);
}

TEST(FormComponents, KeepsDesignOrderAndChecksTheQtType) {
  QWidget Form;
  Form.setObjectName("fTest");
  auto& Reg = TFormComponents::Of(&Form);
  // Of and Find must give the same registry object for one form; the reference Reg is used for the
  // rest of the test on that basis.
  EXPECT_EQ(&Reg, &TFormComponents::Of(&Form));
  EXPECT_EQ(&Reg, TFormComponents::Find(&Form));

  auto* Lbl = new QLabel(&Form);
  Lbl->setObjectName("slblA");
  auto* Act = new QAction(&Form);
  Act->setObjectName("actB");
  auto* Edt = new QLineEdit(&Form);
  Edt->setObjectName("sedtC");
  Reg.Add(Lbl, CC::TsLabel);
  Reg.Add(Act, CC::TAction);
  Reg.Add(Edt, CC::TsEdit);
  // ASSERT, because the next lines index entries 0 to 2 and an index past the end throws.
  ASSERT_EQ(Reg.ComponentCount(), 3);
  EXPECT_EQ(Reg.Components(0).Name(), "slblA");
  // A QAction is not a widget, yet it takes its place in the same numbering as the widgets around
  // it.
  EXPECT_EQ(Reg.Components(1).Object(), Act);
  EXPECT_EQ(Reg.Components(2).ClassType(), CC::TsEdit);
  // The lookup ignores case: "SEDTC" finds "sedtC", and returns the address of the stored entry,
  // not of a copy.
  EXPECT_EQ(Reg.FindComponent("SEDTC"), &Reg.Components(2));
  EXPECT_THROW(Reg.Components(3), EListError);

  // A label cannot stand for a button, and a component needs a name.
  auto* Lbl2 = new QLabel(&Form);
  // Named on purpose, so that only the mismatch of QLabel and TsButton can cause the throw.
  Lbl2->setObjectName("slblD");
  EXPECT_THROW(Reg.Add(Lbl2, CC::TsButton), EInvalidCast);
  // Here the class is right and the name is absent, so the name is the only reason to refuse it.
  auto* Unnamed = new QLabel(&Form);
  EXPECT_THROW(Reg.Add(Unnamed, CC::TsLabel), EInvalidCast);
  // Both refused additions must leave the list as it was.
  EXPECT_EQ(Reg.ComponentCount(), 3);

  // Require accepts an ancestor too: the entry was registered as TsLabel, which fits TLabel.
  EXPECT_NO_THROW(Reg.Components(0).Require(CC::TLabel));
  EXPECT_THROW(Reg.Components(0).Require(CC::TsEdit), EInvalidCast);

  // A component deleted with its parent is no longer reachable.
  delete Edt;
  // The entry keeps its index after the widget is gone and only its object reads as null, so
  // Components(2) does not throw EListError.
  EXPECT_EQ(Reg.Components(2).Object(), nullptr);
  // The class still matches the registration; the missing object alone makes Require throw.
  EXPECT_THROW(Reg.Components(2).Require(CC::TsEdit), EInvalidCast);
}

TEST(FormComponents, BoundLabelInactiveIsHidden) {
  QWidget Form;
  auto* Edt = new QLineEdit(&Form);
  Edt->setObjectName("sedt");
  auto* Lbl = new QLabel("x", &Form);
  // The form has to be shown first: a child of a hidden window is never visible, so the check on
  // the label would pass without SetBoundLabel hiding anything.
  Form.show();
  TComponent& C = TFormComponents::Of(&Form).Add(Edt, CC::TsEdit).SetBoundLabel(Lbl, false);
  EXPECT_EQ(C.BoundLabel(), Lbl);
  EXPECT_FALSE(C.BoundLabelActive());
  EXPECT_FALSE(Lbl->isVisible());
  // The label becomes the edit's buddy even when it is bound as inactive.
  EXPECT_EQ(Lbl->buddy(), Edt);
}

TEST(ActionLink, ButtonShowsAndTriggersItsAction) {
  QWidget Form;
  // Declared after Form, so it is destroyed first, while the buttons linked to it still exist.
  QAction Act("Save", nullptr);
  Act.setToolTip("Save the image");
  // The button starts with a caption of its own, so reading "Save" afterwards shows that the text
  // came from the action.
  auto* Btn = new QPushButton("_btn", &Form);
  LinkAction(Btn, &Act);
  EXPECT_EQ(LinkedAction(Btn), &Act);
  EXPECT_EQ(Btn->text(), "Save");
  EXPECT_EQ(Btn->toolTip(), "Save the image");

  // Changes made after linking must reach the button as well: the link is live, not a one-time
  // copy.
  Act.setText("Speichern");
  Act.setEnabled(false);
  EXPECT_EQ(Btn->text(), "Speichern");
  EXPECT_FALSE(Btn->isEnabled());

  // click() does nothing on a disabled button, so the action, and the button through it, must be
  // enabled again first.
  Act.setEnabled(true);
  int Triggered = 0;
  QObject::connect(&Act, &QAction::triggered, [&] { ++Triggered; });
  Btn->click();
  EXPECT_EQ(Triggered, 1);

  auto* Tool = new QToolButton(&Form);
  // One action may serve several buttons; the second one takes over the current text, not the
  // "Save" the action began with.
  LinkAction(Tool, &Act);
  EXPECT_EQ(LinkedAction(Tool), &Act);
  EXPECT_EQ(Tool->text(), "Speichern");
  EXPECT_EQ(LinkedAction(new QPushButton(&Form)), nullptr);
}

TEST(Controls, RadioGroupItemsAndIndex) {
  TRadioGroup G;
  G.SetItems({"a", "b", "c"});
  EXPECT_EQ(G.Items(), QStringList({"a", "b", "c"}));
  EXPECT_EQ(G.ItemIndex(), -1);
  G.SetItemIndex(2);
  EXPECT_EQ(G.ItemIndex(), 2);
  G.SetItemIndex(-1);
  EXPECT_EQ(G.ItemIndex(), -1);
  // Index 1 would still be valid in the new list of two, but replacing the items drops the
  // selection all the same.
  G.SetItemIndex(1);
  G.SetItems({"x", "y"});
  EXPECT_EQ(G.ItemIndex(), -1);
  EXPECT_EQ(G.ItemCount(), 2);
  // With two items, 5 is out of range: it selects nothing and does not throw.
  G.SetItemIndex(5);
  EXPECT_EQ(G.ItemIndex(), -1);
}

TEST(Controls, TitleBarItemsAndSlider) {
  TTitleBar Bar;
  Bar.AddItem("tiHelp", "?");
  EXPECT_EQ(Bar.ItemCount(), 1);
  EXPECT_EQ(Bar.Item(0)->text(), "?");
  EXPECT_THROW(Bar.Item(1), EListError);

  TSlider S;
  S.setChecked(true);
  S.SetCaptionOn("Ein");
  S.SetCaptionOff("Aus");
  EXPECT_TRUE(S.isChecked());
  EXPECT_EQ(S.CaptionOn(), "Ein");
  EXPECT_GT(S.sizeHint().width(), 0);
  // Painting both states offscreen must work.
  S.resize(S.sizeHint());
  // grab() paints the widget into a pixmap without showing it, which is why the size is set by
  // hand before.
  EXPECT_FALSE(S.grab().isNull());
  S.setChecked(false);
  EXPECT_FALSE(S.grab().isNull());
}

// The directory edit's "..." opens the program's folder picker: folders
// only, icons by name (Qt's default reads a listed file's first bytes, which
// blocks for good on a file such as /proc/kmsg); the chosen folder goes into
// the edit, a cancel leaves it.
TEST(Controls, DirectoryEditPicksAFolderWithIconsByName) {
  QTemporaryDir Tmp;
  ASSERT_TRUE(QDir(Tmp.path()).mkdir(QStringLiteral("Album")));
  // The icon check compares pointers, so it relies on UseNameOnlyIcons giving every dialog the
  // same provider object.
  QFileDialog Reference;
  UseNameOnlyIcons(Reference);
  struct Row { bool Accept; QString Expected; };
  const Row Rows[] = {{true, Tmp.path() + QStringLiteral("/Album")}, {false, Tmp.path()}};
  for (const auto& R : Rows) {
    TDirectoryEdit Edit;
    Edit.SetText(Tmp.path());
    Edit.SetDialogText(QStringLiteral("Choose"));
    const QAbstractFileIconProvider* Provider = nullptr;
    // Starts at a mode the check below rejects, so it passes only if the callback has read the
    // dialog.
    QFileDialog::FileMode Mode = QFileDialog::AnyFile;
    QString Title;
    QTimer Poll;
    // Runs while click() below is blocked in the picker; until the picker is visible it returns
    // and tries again 10 ms later.
    QObject::connect(&Poll, &QTimer::timeout, [&] {
      auto* D = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!D || !D->isVisible()) return;
      Poll.stop();
      Provider = D->iconProvider();
      Mode = D->fileMode();
      Title = D->windowTitle();
      if (!R.Accept) return D->reject();
      D->selectFile(R.Expected);
      // QFileDialog declares accept() protected, so it is called by name through the meta-object.
      QMetaObject::invokeMethod(D, "accept");
    });
    Poll.start(10);
    Edit.Button()->click();
    EXPECT_EQ(Provider, Reference.iconProvider());
    EXPECT_EQ(Mode, QFileDialog::Directory);
    EXPECT_EQ(Title, "Choose");
    // Compared as QDir, so a different spelling of the same folder, such as a trailing slash, does
    // not count.
    EXPECT_EQ(QDir(Edit.Text()), QDir(R.Expected)) << Edit.Text().toStdString();
  }
}

// The program's file dialogs give a file's size and date in the form of the
// interface language (the default locale), not in the system's: a German
// window lists "12 Byte" and a German date.
TEST(Controls, FileDialogListsSizesAndDatesInTheLanguage) {
  QTemporaryDir Tmp;
  QFile F(Tmp.path() + QStringLiteral("/twelve.txt"));
  ASSERT_TRUE(F.open(QIODevice::WriteOnly));
  F.write("twelve bytes");
  F.close();
  const QDateTime Modified = QFileInfo(F).lastModified();
  const QLocale Before;
  for (const QLocale& Language : {QLocale(QLocale::German, QLocale::Germany), QLocale(QLocale::English)}) {
    SCOPED_TRACE(Language.name().toStdString());
    QLocale::setDefault(Language);
    QFileDialog D(nullptr, QString(), Tmp.path());
    // Only Qt's own dialog has the QFileSystemModel child searched for next; a native one would
    // not.
    D.setOption(QFileDialog::DontUseNativeDialog);
    auto* Files = D.findChild<QFileSystemModel*>();
    ASSERT_NE(Files, nullptr);
    SetUpFileDialog(D);
    // The model reads the folder on its own thread; wait until it is read.
    if (Files->rowCount(Files->index(Tmp.path())) == 0) {
      QEventLoop Loop;
      QObject::connect(Files, &QFileSystemModel::directoryLoaded, &Loop, &QEventLoop::quit);
      Loop.exec();
    }
    const QAbstractItemModel* Shown = D.proxyModel();
    ASSERT_NE(Shown, nullptr);
    // The proxy supplies the displayed text and may order rows differently, so the file's source
    // index is mapped before its neighbours are read.
    const QModelIndex Name = D.proxyModel()->mapFromSource(Files->index(F.fileName()));
    ASSERT_TRUE(Name.isValid());
    // In QFileSystemModel's layout column 1 holds the size and column 3 the modification date.
    EXPECT_EQ(Shown->index(Name.row(), 1, Name.parent()).data().toString(), Language.formattedDataSize(12));
    EXPECT_EQ(Shown->index(Name.row(), 3, Name.parent()).data().toString(),
              Language.toString(Modified, QLocale::ShortFormat));
    EXPECT_EQ(D.iconProvider(), [] {
      QFileDialog Reference;
      UseNameOnlyIcons(Reference);
      return Reference.iconProvider();
    }());
  }
  QLocale::setDefault(Before);
}

TEST(Forms, RightToLeftAndApplicationTitle) {
  QWidget Form;
  SetRightToLeft(&Form, true);
  EXPECT_EQ(Form.layoutDirection(), Qt::RightToLeft);
  SetRightToLeft(&Form, false);
  EXPECT_EQ(Form.layoutDirection(), Qt::LeftToRight);

  SetApplicationTitle("MORVA Lumora");
  EXPECT_EQ(ApplicationTitle(), "MORVA Lumora");
  // The title is not Qt's display name, which the window system's title bars
  // would append to every window's own title (that names the program already).
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());
}

TEST(MessageDlg, HandlerAnswersAndIsRestored) {
  TMessageDlgRequest Seen;
  {
    TScopedMessageDlgHandler H([&](const TMessageDlgRequest& R) {
      Seen = R;
      return mrNo;
    });
    TMessageDlgRequest R{"Cap", "Question?", mtConfirmation, mbYes | mbNo, 0};
    EXPECT_EQ(MessageDlg(R), mrNo);
  }
  EXPECT_EQ(Seen.Caption, "Cap");
  EXPECT_EQ(Seen.Text, "Question?");
  EXPECT_EQ(Seen.DlgType, mtConfirmation);
  EXPECT_EQ(Seen.Buttons, unsigned(mbYes | mbNo));
  // The setter hands back the previous handler, and passing an empty one leaves none installed for
  // later tests.
  EXPECT_FALSE(SetMessageDlgHandler({}));  // the scope restored "no handler"
}

// Without a handler a real modal box appears; its buttons give the modal results.
TEST(MessageDlg, RealBoxReturnsTheClickedButton) {
  struct Row { TMsgDlgButtons Buttons; QMessageBox::StandardButton Click; int Result; };
  const Row Rows[] = {
      {mbYes | mbNo | mbCancel, QMessageBox::Cancel, mrCancel},
      {mbYes | mbNo, QMessageBox::Yes, mrYes},
      {mbYes | mbNo, QMessageBox::No, mrNo},
      {mbOK | mbHelp, QMessageBox::Ok, mrOk},
  };
  for (const auto& R : Rows) {
    QString Title;
    QTimer Poll;
    QObject::connect(&Poll, &QTimer::timeout, [&] {
      if (auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        Poll.stop();
        // Read before the click, because the box may be gone once MessageDlg returns.
        Title = Box->windowTitle();
        Box->button(R.Click)->click();
      }
    });
    Poll.start(10);
    TMessageDlgRequest Req{"MORVA Lumora", "Text", mtConfirmation, R.Buttons, 0};
    EXPECT_EQ(MessageDlg(Req), R.Result);
    EXPECT_EQ(Title, "MORVA Lumora");
  }
}

// A short text does not make a box narrower than its title needs.
TEST(MessageDlg, RealBoxIsWideEnoughForItsTitle) {
  int Width = 0;
  QTimer Poll;
  QObject::connect(&Poll, &QTimer::timeout, [&] {
    // Waits for visibility, since the width is final only once the box is shown.
    if (auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); Box && Box->isVisible()) {
      Poll.stop();
      Width = Box->width();
      Box->button(QMessageBox::Ok)->click();
    }
  });
  Poll.start(10);
  const std::string Title = "MORVA Lumora - a title longer than the text of the box";
  // The text is far shorter than the title, so only the title can account for the width.
  EXPECT_EQ(MessageDlg({Title, "Error!", mtError, mbOK, 0}), mrOk);
  EXPECT_GE(Width, MessageDlgTitleRoom(QString::fromStdString(Title)));
}

}  // namespace
