// The options dialog and the about box, offscreen.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>

#include "atomicfile.h"
#include "derorirview.h"
#include "fAboutLMR.h"
#include "fOptLMR.h"
#include "inifiles.h"
#include "mainwin_fixture.h"
#include "sharedroutines.h"
#include "uicontrols.h"

namespace fs = std::filesystem;

namespace {

using TOptionsTest = TMainWinTest;

// Feeds the dialog a file with both mail options on and checks that an unchanged OK leaves the
// file as it was. The dialogs are never shown here, so FormActivate is called by hand to fill the
// controls.
TEST_F(TOptionsTest, OpeningAndOkWithoutChangeWriteNothing) {
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nRelease=310\nOLM=1\nThunderbird=1\nJPGQuality=77\n");
  TfMainLMR& M = Start();
  // Read after Start, so whatever the main window itself writes on starting does not count as a
  // change made by the dialog.
  const std::string Before = ReadFile("MORVALMR.ini");
  TfOptLMR D(&M);
  D.FormActivate();
  // OLM and Thunderbird are both 1 in the file, yet they exclude each other: Thunderbird wins and
  // OLM shows unchecked. Correcting this while filling the controls must not mark the options as
  // changed.
  EXPECT_FALSE(D.sckbOLM->isChecked());
  EXPECT_TRUE(D.sckbThunderbird->isChecked());
  EXPECT_EQ(D.spnedtJPGQual->value(), 77);
  EXPECT_FALSE(D.actOptOK->isEnabled());
  EXPECT_FALSE(D.bOptChanged);
  EXPECT_EQ(D.scbSprache->currentText().toStdString(), "English");
  EXPECT_EQ(D.windowTitle().toStdString(), "MORVA Lumora - Settings");
  // OK stays disabled until something changes, so it is enabled by hand to run its handler with
  // nothing to store.
  D.actOptOK->setEnabled(true);
  D.actOptOK->trigger();
  EXPECT_EQ(D.result(), QDialog::Accepted);
  EXPECT_EQ(ReadFile("MORVALMR.ini"), Before);
  // The mail options exclude each other; unchecking leaves the other alone.
  TfOptLMR E(&M);
  E.FormActivate();
  // The file still holds both mail options, so E opens with Thunderbird checked like D did;
  // checking OLM has to take that mark away.
  E.sckbOLM->setChecked(true);
  EXPECT_FALSE(E.sckbThunderbird->isChecked());
  E.sckbOLM->setChecked(false);
  EXPECT_FALSE(E.sckbThunderbird->isChecked());
  // Both boxes are now off, which differs from the opening state, so there is something for OK to
  // store and for Cancel to drop.
  EXPECT_TRUE(E.actOptOK->isEnabled());
  // Cancel stores nothing.
  E.actOptCancel->trigger();
  EXPECT_EQ(E.result(), QDialog::Rejected);
  EXPECT_EQ(ReadFile("MORVALMR.ini"), Before);
  EXPECT_TRUE(Boxes.size() <= 1);  // the codec library note at most
}

// Runs OK twice on the same dialog: first with the file write made to fail, then without the
// fault. The first run must leave file and dialog as they were, so that the second can store
// everything.
TEST_F(TOptionsTest, OkWritesEveryKeyAndAFailedWriteCanBeRepeated) {
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nRelease=310\nLanguage=de\n");
  TfMainLMR& M = Start();
  TfOptLMR D(&M);
  D.FormActivate();
  // A stored code in another case selects no entry.
  EXPECT_EQ(D.scbSprache->currentIndex(), -1);
  // Two toggles bring the box back to its opening state; its key must be written all the same, as
  // the loop over the keys checks below.
  D.sckbMaxSize->toggle();
  D.sckbMaxSize->toggle();
  // Takes the place of the file dialog and returns a fixed path. The German title is expected
  // although no entry of the language list is selected.
  D.OpenDialogRunner = [](const std::string& Current, const std::string& Filter, int Index, const std::string& Title) {
    EXPECT_EQ(Current, "");
    EXPECT_EQ(Index, 1);
    EXPECT_EQ(Title, "Bildbearbeitung auswählen");
    EXPECT_NE(Filter.find("E-Books"), std::string::npos);
    return std::string("/bin/sh");
  };
  D.actOptImgEditor->trigger();
  EXPECT_EQ(D.sedtPathImageEditor->text().toStdString(), "/bin/sh");
  D.spnedtJPGQual->setValue(41);
  // Only the rename step reports a fault. The new content therefore never takes the place of the
  // old settings file, which must still equal Before afterwards.
  AtomicWriteFaultHook = [](TAtomicWriteStep S) { return S == awsRename; };
  const std::string Before = ReadFile("MORVALMR.ini");
  Boxes.clear();
  D.actOptOK->trigger();
  // The hook is global. It is cleared before the first ASSERT, because a failing ASSERT leaves the
  // test at once and would pass the fault on to later tests.
  AtomicWriteFaultHook = nullptr;
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text.rfind("Funktion: TfOptLMR.actOptOKExecute\r\nEs ist ein Fehler aufgetreten!\r\n", 0), 0u)
      << Boxes[0].Text;
  // Still 0, so the dialog was not accepted; bOptChanged also stays set, and that keeps the
  // changes pending for the second OK.
  EXPECT_EQ(D.result(), 0);
  EXPECT_TRUE(D.bOptChanged);
  EXPECT_EQ(ReadFile("MORVALMR.ini"), Before);
  D.actOptOK->trigger();
  EXPECT_EQ(D.result(), QDialog::Accepted);
  TMemIniFile Ini(IniName());
  EXPECT_EQ(Ini.ReadString("GENERAL", "JPGQuality", ""), "41");
  EXPECT_EQ(Ini.ReadString("GENERAL", "ImageEditor", ""), "/bin/sh");
  // Only the presence of these keys is asked, not their values: OK writes the options nobody
  // touched as well as the changed ones.
  for (const char* K : {"EBook", "LoadLastFolder", "RemoveCorrupted", "MaxSize", "OLM", "Thunderbird"})
    EXPECT_TRUE(Ini.ValueExists("GENERAL", K)) << K;
  // A successful OK also hands the values to the running main window, which needs no restart to
  // use the new quality or to offer the image editor.
  EXPECT_EQ(M.iJPGQual, 41);
  EXPECT_TRUE(M.actImgEditor->isEnabled());
}

// Switches to a language whose file is there, then to one whose file is missing. The switch acts
// on the main window at once, while the settings file keeps EN because OK is never triggered.
TEST_F(TOptionsTest, LanguageChange) {
  WriteIni("[LANG]\nDE=Deutsch\nEN=English\nFR=Francais\n[RTL]\nCount=0\n[GENERAL]\nRelease=310\nLanguage=EN\n");
  TfMainLMR& M = Start();
  // One file in container 0 gives the mail group a count to show, so the later title "E-Mail - 1"
  // proves that translating the captions keeps the number.
  M.ContainerAdd(0, "/a.jpg");
  TfOptLMR D(&M);
  D.FormActivate();
  D.scbSprache->setCurrentText(QStringLiteral("Deutsch"));
  // The handler is called directly after the entry is set. For the missing file further down, both
  // steps together must give exactly one box.
  D.scbSpracheChange();
  EXPECT_EQ(M.sLang, "DE");
  EXPECT_EQ(M.actOpt->text().toStdString(), "Einstellungen");
  EXPECT_EQ(M.sgbContMail->title().toStdString(), "E-Mail - 1");
  EXPECT_EQ(D.windowTitle().toStdString(), "MORVA Lumora - Einstellungen");
  // Stored only by OK.
  EXPECT_EQ(TMemIniFile(IniName()).ReadString("GENERAL", "Language", ""), "EN");
  Boxes.clear();
  D.scbSprache->setCurrentText(QStringLiteral("Francais"));
  D.scbSpracheChange();
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text, "Funktion: TfOptLMR.scbSpracheChange\r\nDie Sprachdatei wurde nicht gefunden: " + Prog() +
                               "Lang/MorvaLMR_FR.lng");
  // A language without its file is not taken: the one in use stays.
  EXPECT_EQ(M.sLang, "DE");
  EXPECT_EQ(D.scbSprache->currentText().toStdString(), "Deutsch");
  EXPECT_EQ(TMemIniFile(IniName()).ReadString("GENERAL", "Language", ""), "EN");
  EXPECT_EQ(M.actOpt->text().toStdString(), "Einstellungen");
  // The skin page question answered No opens nothing.
  std::vector<std::string> Opened;
  M.ShellOpen = [&](const std::string& T) {
    Opened.push_back(T);
    return true;
  };
  Boxes.clear();
  D.swlblSkinDownloadClick();
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].DlgType, mtConfirmation);
  EXPECT_TRUE(Opened.empty());
}

// Follows the about box through its icon, texts, history document and two-step closing. Only the
// English history exists while the language is German, which forces the fallback name.
TEST_F(TOptionsTest, AboutBox) {
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nRelease=310\nLanguage=DE\n");
  fs::create_directories(Prog() + "Doc");
  WriteFile("Doc/history_morva_lmr_en.pdf", "%PDF");
  TfMainLMR& M = Start();
  std::vector<std::string> Opened;
  // Records each target and returns false, which stands for an opener that fails; the history
  // button must answer that with a box.
  M.ShellOpen = [&](const std::string& T) {
    Opened.push_back(T);
    return false;
  };
  {
    // A missing icon leaves its place empty.
    TfAboutLMR NoIcon(&M);
    EXPECT_TRUE(NoIcon.ievAbout->IsEmpty2());
  }
  // Copied after NoIcon was built and before A is: the constructor loads the icon, so the order
  // decides which of the two dialogs has one.
  fs::copy_file(lmrtest::SourceDir() + "/data/MorvaLMR.ico", Prog() + "MorvaLMR.ico");
  TfAboutLMR A(&M);
  EXPECT_EQ(A.ievAbout->IEBitmap().Width(), 48);
  EXPECT_EQ(A.windowTitle().toStdString(), "MORVA Lumora - Info");
  EXPECT_EQ(A.slblVersion->text().toStdString().rfind("Version " + GetExeVersion() + "\n", 0), 0u);
  EXPECT_EQ(A.slblProgname->text().toStdString(),
            "MORVA Lumora\nBildbetrachter und Bildverwaltung\nBilder durchsuchen, ansehen, ordnen und "
            "weitergeben\nFreeware");
  EXPECT_EQ(A.sgbThanks->title().toStdString(), "Dank an");
  EXPECT_EQ(A.slvCompo->headerItem()->text(0).toStdString(), "Komponente");
  EXPECT_EQ(A.slvCompo->headerItem()->text(2).toStdString(), "FW/OS");
  EXPECT_EQ(A.slvCompo->topLevelItemCount(), 8);
  // qVersion() gives the Qt version in use at run time, so the expected row follows the installed
  // library.
  EXPECT_EQ(A.slvCompo->topLevelItem(1)->text(0).toStdString(), std::string("Qt-Widgets-Baumansicht ") + qVersion());
  EXPECT_TRUE(A.ievAbout2->isHidden());
  EXPECT_TRUE(A.slblHint2->isHidden());
  // No German history: the English one; a failing opener gives the box,
  // a missing file a box that names it; both name the file.
  EXPECT_EQ(A.sHistory, Prog() + "Doc/history_morva_lmr_en.pdf");
  Boxes.clear();
  QTest::mouseClick(A.sbbtnHistory, Qt::LeftButton);
  EXPECT_EQ(Opened, std::vector<std::string>{A.sHistory});
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text, "Es ist ein Fehler aufgetreten!\r\n" + A.sHistory);
  // A keeps the path in sHistory, and the file vanishes only now. The button must look for the
  // file at each click, not only when the dialog is built.
  fs::remove(A.sHistory);
  Boxes.clear();
  QTest::mouseClick(A.sbbtnHistory, Qt::LeftButton);
  // Still the one entry from the first click: with the file gone, the opener is not called at all.
  EXPECT_EQ(Opened.size(), 1u);
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text, "Das Dokument wurde nicht gefunden:\r\n" + A.sHistory);
  // Esc first hides the translation notes, then closes.
  A.swlblTransClick();
  // The dialog itself is never shown, so isVisible() would be false for its children in either
  // state; isVisibleTo tells whether the panel would show together with A.
  EXPECT_TRUE(A.spnTrans->isVisibleTo(&A));
  EXPECT_NE(A.smemTranslations->toPlainText().indexOf(QStringLiteral("Alle anderen Sprachen:")), -1);
  A.actAboutClose->trigger();
  EXPECT_FALSE(A.spnTrans->isVisibleTo(&A));
  // Still 0: the first close was used up by hiding the notes, and only the second one ends the
  // dialog.
  EXPECT_EQ(A.result(), 0);
  A.actAboutClose->trigger();
  EXPECT_EQ(A.result(), QDialog::Accepted);
}

}  // namespace
