// The settings file: defaults, the upgrade step, every key's way through a
// run, containers, encodings, language and right-to-left choice, the
// options dialog's language and skin.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QPushButton>

#include <filesystem>

#include "atomicfile.h"
#include "derorirfoldermview.h"
#include "fOptLMR.h"
#include "inifiles.h"
#include "mainwin_fixture.h"
#include "skins.h"

namespace fs = std::filesystem;

namespace {

// Opens the file anew, so the result is what is on disk and not what a running window holds. The
// names come back in the order ReadSection gives them, and the callers compare that order too.
std::vector<std::string> Keys(const std::string& File, const std::string& Section) {
  TMemIniFile Ini(File);
  TStringList L;
  Ini.ReadSection(Section, L);
  return {L.begin(), L.end()};
}

// Returns whole "name=value" lines, so two lines with the same name both show up; a lookup by key
// would give one value for them.
std::vector<std::string> Lines(const std::string& File, const std::string& Section) {
  TMemIniFile Ini(File);
  TStringList L;
  Ini.ReadSectionValues(Section, L);
  return {L.begin(), L.end()};
}

}  // namespace

// Start-up and exit are checked apart: the file is read once before Close and once after it,
// because the two write different sets of keys.
TEST_F(TMainWinTest, NoSettingsFileGivesDefaultsAndTheExitWritesEveryKey) {
  TfMainLMR& M = Start();
  EXPECT_FALSE(M.isMaximized());
  EXPECT_EQ(M.sLang, "EN");  // no LANG section: nothing is listed
  EXPECT_EQ(M.sLangFile, Prog() + "Lang/MorvaLMR_EN.lng");
  EXPECT_EQ(M.iJPGQual, 95);
  EXPECT_EQ(M.iMode, 1);
  EXPECT_TRUE(M.bShowLastFolder);
  EXPECT_TRUE(M.bRemoveCorrupted);
  EXPECT_TRUE(M.bExif);
  EXPECT_FALSE(M.bMakerNotes);
  EXPECT_EQ(M.sSkinManager1->SkinName, "Canvas dark (internal)");
  // After start-up the file holds only the release of the upgrade step.
  EXPECT_EQ(Keys(IniName(), "GENERAL"), std::vector<std::string>{"Release"});
  TMemIniFile Ini(IniName());
  EXPECT_EQ(Ini.ReadInteger("GENERAL", "Release", 0), 310);
  Close();
  // The comparison is exact, order included, so it also shows which keys the exit leaves alone:
  // JPGQuality, MakerNotes and Language have values in the window but are not in this list.
  // Release comes first, as it was in the file before the exit.
  const std::vector<std::string> Written = {
      "Release", "Orientation", "Mode", "Display", "WindowMax", "WindowTop", "WindowLeft", "WindowHeight",
      "WindowWidth", "ShowButtons", "ImageInfo", "LastFolder", "LoadLastFolder", "Shadow", "Sort", "ShowAs",
      "SkinDir", "SkinName", "FastInfo", "AutoVideoStart", "ShowToolBar", "ShowVideoBar", "AudioDevice",
      "LastUsedFolderMulti", "UseLastFolderAsDefault"};
  EXPECT_EQ(Keys(IniName(), "GENERAL"), Written);
  // No container was changed in this run, so the exit must not create a section for one.
  EXPECT_FALSE(TMemIniFile(IniName()).SectionExists("CONTMAIL"));
}

// The limit is 310: a file with 309 loses the old DLL and is raised to 310, one with 310 or 400
// keeps the DLL and its number. The expected release is therefore the larger of the two, for
// example max(400, 310) = 400.
TEST_F(TMainWinTest, UpgradeStepRemovesOldFilesOnlyBelowRelease310) {
  struct {
    int Release;
    bool Deleted;
  } const Rows[] = {{309, true}, {0, true}, {310, false}, {400, false}};
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Release);
    WriteIni("[GENERAL]\nRelease=" + std::to_string(R.Release) + "\n");
    // Both files are written again for each row, since an earlier row may have had the first one
    // deleted. The second shows that the step removes by name and not every DLL in the folder.
    WriteFile("wpdecodejp64.dll", "x");
    WriteFile("keep.dll", "x");
    Start();
    EXPECT_EQ(fs::exists(Prog() + "wpdecodejp64.dll"), !R.Deleted);
    EXPECT_TRUE(fs::exists(Prog() + "keep.dll"));
    EXPECT_EQ(TMemIniFile(IniName()).ReadInteger("GENERAL", "Release", 0), std::max(R.Release, 310));
    Main.reset();  // not closed: only the upgrade step wrote
  }
}

// Every key that is loaded and written again keeps its value through a run;
// hexadecimal values are read as numbers.
TEST_F(TMainWinTest, KeysSurviveARun) {
  fs::create_directories(Prog() + "last");
  // Where the first test pins a default, the value here mostly goes against it: Mode 4 instead of
  // 1, JPGQuality 80 instead of 95, Orientation, LoadLastFolder and RemoveCorrupted off instead of
  // on, MakerNotes on. A key that is not read would thus leave its default behind and fail.
  WriteIni(std::string(kInstalledIni) +
           "[GENERAL]\nRelease=310\nOrientation=0\nMode=$4\nDisplay=2\nShowButtons=1\nImageInfo=1\n"
           "LastFolder=" + Prog() + "last/\nLoadLastFolder=0\nShadow=1\nSort=3\nShowAs=1\nSkinDir=/nowhere\n"
           "SkinName=Canvas light (internal)\nFastInfo=0\nAutoVideoStart=1\nShowToolBar=1\nShowVideoBar=1\n"
           "AudioDevice=hw:1\nLastUsedFolderMulti=/target\nUseLastFolderAsDefault=1\nJPGQuality=0x50\n"
           "EBook=/books/a.pdf\nOLM=1\nThunderbird=1\nMaxSize=0\nRemoveCorrupted=0\nMakerNotes=1\n"
           "MapBrowser=https://maps.example/\nImageEditor=/nonexistent/editor\n");
  TfMainLMR& M = Start();
  Show();
  EXPECT_FALSE(M.bExif);
  EXPECT_EQ(M.iMode, 4);
  EXPECT_EQ(M.iDisplay, 2);
  // 0x50 is 5 * 16 = 80; Mode above uses the other notation, $4.
  EXPECT_EQ(M.iJPGQual, 80);
  EXPECT_TRUE(M.bShowButtons && M.bAutoVideoStart && M.bShowToolbar && M.bShowVideobar && M.bOLM && M.bTB &&
              M.bUseLastFolderAsDefault && M.bMakerNotes);
  EXPECT_FALSE(M.bShowLastFolder || M.bMaxSize || M.bRemoveCorrupted);
  // The setting must reach the view's option bits as well as the window's own flag.
  EXPECT_EQ(M.iefmvMain->IOOptionsEx & ieixRemoveCorrupted, 0u);
  EXPECT_TRUE(M.sgbImgInfo->isVisible());
  EXPECT_TRUE(M.sckbShadows->isChecked());
  EXPECT_TRUE(M.iefmvMain->EnableSoftShadow());
  EXPECT_FALSE(M.sckbFastInfo->isChecked());
  EXPECT_FALSE(M.iefmvMain->ShowThumbnailHint());
  // The stored number is the index in the box, and the view has to follow it: index 3 means
  // sorting by file size, and index 1 of the thumbnail box the flat and wide style.
  EXPECT_EQ(M.scbSort->currentIndex(), 3);
  EXPECT_EQ(M.iefmvMain->SortOrder(), iesbFileSize);
  EXPECT_EQ(M.scbThumbs->currentIndex(), 1);
  EXPECT_EQ(M.iefmvMain->Style(), iemsFlatAndWide);
  EXPECT_EQ(M.sEBK, "/books/a.pdf");
  EXPECT_TRUE(M.actEBK->isEnabled());
  EXPECT_EQ(M.sMapBrowser, "https://maps.example/");
  EXPECT_FALSE(M.actImgEditor->isEnabled());  // the editor file does not exist
  // SkinDir points to a folder that does not exist, yet the internal skin is found: its file does
  // not depend on that key.
  EXPECT_NE(M.sSkinManager1->SkinFile().find("Canvas light.qss"), std::string::npos);
  Close();
  TMemIniFile Ini(IniName());
  // Mode went in as $4 and comes out as 4, because the exit writes the number it holds. JPGQuality
  // keeps its spelling 0x50, because the exit does not touch it.
  const std::pair<const char*, const char*> Expected[] = {
      {"Orientation", "0"}, {"Mode", "4"}, {"Display", "2"}, {"ShowButtons", "1"}, {"ImageInfo", "1"},
      {"LoadLastFolder", "0"}, {"Shadow", "1"}, {"Sort", "3"}, {"ShowAs", "1"}, {"SkinDir", "/nowhere"},
      {"SkinName", "Canvas light (internal)"}, {"FastInfo", "0"}, {"AutoVideoStart", "1"}, {"ShowToolBar", "1"},
      {"ShowVideoBar", "1"}, {"AudioDevice", "hw:1"}, {"LastUsedFolderMulti", "/target"},
      {"UseLastFolderAsDefault", "1"},
      // Keys of the options dialog and of the installation are kept as they were.
      {"JPGQuality", "0x50"}, {"EBook", "/books/a.pdf"}, {"MakerNotes", "1"}, {"MapBrowser", "https://maps.example/"}};
  // The default "?" is none of the expected values, so a missing key fails instead of passing by
  // chance.
  for (const auto& [Key, Value] : Expected) EXPECT_EQ(Ini.ReadString("GENERAL", Key, "?"), Value) << Key;
  EXPECT_EQ(Ini.ReadString("GENERAL", "LastFolder", ""), Prog() + "last/");
}

TEST_F(TMainWinTest, OddValuesFallBackAsTheFileFormatSays) {
  // One line per row, each with the value the window must end up with. Modes below 1 become 1 and
  // text in place of a number gives the default 95. MakerNotes=2 gives off and LoadLastFolder=7
  // gives on, which is the default of each. Sort=9 lies past the end of the list and leaves
  // nothing selected.
  struct {
    const char* Line;
    std::function<void(TfMainLMR&)> Check;
  } const Rows[] = {
      {"Mode=0", [](TfMainLMR& M) { EXPECT_EQ(M.iMode, 1); }},
      {"Mode=-3", [](TfMainLMR& M) { EXPECT_EQ(M.iMode, 1); }},
      {"MakerNotes=2", [](TfMainLMR& M) { EXPECT_FALSE(M.bMakerNotes); }},
      {"JPGQuality=high", [](TfMainLMR& M) { EXPECT_EQ(M.iJPGQual, 95); }},
      {"LoadLastFolder=7", [](TfMainLMR& M) { EXPECT_TRUE(M.bShowLastFolder); }},
      {"Sort=9", [](TfMainLMR& M) { EXPECT_EQ(M.scbSort->currentIndex(), -1); }},
      {"WindowMax=1", [](TfMainLMR& M) { EXPECT_TRUE(M.windowState() & Qt::WindowMaximized); }},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Line);
    // The installed text ends inside the RTL section, so GENERAL has to be opened before the row's
    // line is added.
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nRelease=310\n" + R.Line + "\n");
    // The window is checked without being shown, so the constructor alone must have applied the
    // setting, the maximized state included.
    R.Check(Start());
    Main.reset();
  }
}

TEST_F(TMainWinTest, SortAndShowAsKeepTheItemsTheLanguageFileAdds) {
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nRelease=310\nLanguage=EN\nSort=5\nShowAs=2\n");
  // The selections 5 and 2 must still stand once the constructor has dealt with the language file,
  // reach the view as edit date and columns, and be saved as the same numbers.
  TfMainLMR& M = Start();
  EXPECT_EQ(M.scbSort->currentIndex(), 5);
  EXPECT_EQ(M.iefmvMain->SortOrder(), iesbEditDate);
  EXPECT_EQ(M.scbThumbs->currentIndex(), 2);
  EXPECT_EQ(M.iefmvMain->Style(), iemsColumns);
  Close();
  TMemIniFile Ini(IniName());
  EXPECT_EQ(Ini.ReadInteger("GENERAL", "Sort", -1), 5);
  EXPECT_EQ(Ini.ReadInteger("GENERAL", "ShowAs", -1), 2);
}

// The exit must save the normal geometry from the settings and not the size of the maximized
// window: top 11 and width 444 come back although the window was maximized when it closed.
TEST_F(TMainWinTest, MaximizedExitKeepsTheLastNormalPosition) {
  WriteIni("[GENERAL]\nRelease=310\nWindowMax=1\nWindowTop=11\nWindowLeft=22\nWindowHeight=333\nWindowWidth=444\n");
  Start();
  Show();
  // Maximized explicitly, so the state at the exit does not hang on what the start made of
  // WindowMax=1.
  Main->showMaximized();
  Close();
  TMemIniFile Ini(IniName());
  EXPECT_EQ(Ini.ReadString("GENERAL", "WindowMax", ""), "1");
  EXPECT_EQ(Ini.ReadInteger("GENERAL", "WindowTop", 0), 11);
  EXPECT_EQ(Ini.ReadInteger("GENERAL", "WindowWidth", 0), 444);
}

// A container that did not change keeps its section as it is on disk at the
// exit, lines added by hand during the run and repeated names included; a
// changed one is written line by line, none lost to a repeated name.
TEST_F(TMainWinTest, ContainersAreWrittenOnlyWhenChangedAndLineByLine) {
  WriteIni("[GENERAL]\nRelease=310\n[CONTMAIL]\n0=/a.jpg\n0=/b.jpg\n7=/c.jpg\n[CONTDELETE]\n0=/d.jpg\n"
           "[CONTUPLOAD]\n0=/u.jpg\n");
  // Both lines named 0 count, which gives three entries for the mail container.
  TfMainLMR& M = Start();
  EXPECT_EQ(M.slContMail->Count(), 3);
  // These flags mark a container as changed. Loading must leave them off, or the exit would
  // rewrite sections nobody touched.
  EXPECT_FALSE(M.bContMail || M.bContDelete || M.bContUpload);
  EXPECT_EQ(M.sgbContMail->title().toStdString(), "E-mail - 3");
  EXPECT_EQ(M.sgbContDelete->title().toStdString(), "Delete - 1");
  // A hand edit while the program runs.
  {
    TMemIniFile Ini(IniName());
    Ini.AppendValue("CONTMAIL", "8", "/by-hand.jpg");
    Ini.UpdateFile();
  }
  // The list is filled directly here, so the test has to set the changed flag itself; without it
  // the exit would leave the old section on disk.
  M.slContDelete->Clear();
  M.slContDelete->Add("0=/x.jpg");
  M.slContDelete->Add("0=/y.jpg");
  // The value contains an equals sign of its own. Only the first one separates name and value, so
  // the line must come back whole.
  M.slContDelete->Add("1=/z=1.jpg");
  M.bContDelete = true;
  Close();
  // The window's own list has three lines and knows nothing of number 8. Had the exit written that
  // list, the line added by hand would be gone.
  EXPECT_EQ(Lines(IniName(), "CONTMAIL"),
            (std::vector<std::string>{"0=/a.jpg", "0=/b.jpg", "7=/c.jpg", "8=/by-hand.jpg"}));
  EXPECT_EQ(Lines(IniName(), "CONTDELETE"), (std::vector<std::string>{"0=/x.jpg", "0=/y.jpg", "1=/z=1.jpg"}));
  EXPECT_EQ(Lines(IniName(), "CONTUPLOAD"), std::vector<std::string>{"0=/u.jpg"});
}

TEST_F(TMainWinTest, TheFileKeepsItsEncoding) {
  // Each row is a file in one encoding and the bytes that prove it was kept. The UTF-16 strings
  // need explicit lengths because they contain zero bytes: 2 for the byte order mark and 10
  // characters of 2 bytes make 22, and the marker's 4 are the mark and the first bracket.
  struct {
    const char* Name;
    std::string Bytes;
    std::string Marker;  // bytes that must be in the file after the exit
  } const Rows[] = {
      {"Windows-1252", "[GENERAL]\nRelease=310\nAudioDevice=Ger\xE4t\n", "Ger\xE4t"},
      {"UTF-8 with BOM", "\xEF\xBB\xBF[GENERAL]\nRelease=310\nAudioDevice=Ger\xC3\xA4t\n", "\xEF\xBB\xBF"},
      {"UTF-16 LE", std::string("\xFF\xFE[\0G\0E\0N\0E\0R\0A\0L\0]\0\n\0", 22), std::string("\xFF\xFE[\0", 4)},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    WriteIni(R.Bytes);
    TfMainLMR& M = Start();
    // In Windows-1252 the single byte E4 is a letter that takes the two bytes C3 A4 in UTF-8, the
    // form the window holds. Finding E4 in the file afterwards shows that the exit converted it
    // back.
    if (R.Marker == "Ger\xE4t") {
      EXPECT_EQ(M.sAudioDevice, "Ger\xC3\xA4t");
    }
    Close();
    Main.reset();
    std::string After = ReadFile("MORVALMR.ini");
    EXPECT_NE(After.find(R.Marker), std::string::npos);
    // None of the rows contains Orientation, so its value shows that the exit did write and that
    // the result can still be read in its encoding.
    EXPECT_EQ(TMemIniFile(IniName()).ReadString("GENERAL", "Orientation", ""), "1");
  }
}

TEST_F(TMainWinTest, ExitWriteFailureIsToldAndTheFileStaysAsItWas) {
  const std::string Before = "[GENERAL]\nRelease=310\nMode=3\n";
  WriteIni(Before);
  Start();
  // Boxes from the start are dropped, so the count below covers the exit alone.
  Boxes.clear();
  // Returning true for the rename step makes the write fail just before the new content would take
  // the place of the old file. The hook is global, so it is cleared right after Close, ahead of
  // the ASSERT that can leave the test early and of the Close in TearDown.
  AtomicWriteFaultHook = [](TAtomicWriteStep S) { return S == awsRename; };
  Close();
  AtomicWriteFaultHook = nullptr;
  EXPECT_EQ(ReadFile("MORVALMR.ini"), Before);
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].DlgType, mtError);
}

// The text Qt gives the Yes button of a question box.
static std::string YesButtonText() {
  // The box is never shown; adding the button is enough for Qt to look up its text with the
  // translators installed at that moment.
  QMessageBox Box;
  return Box.addButton(QMessageBox::Yes)->text().toStdString();
}

// A stored code counts if the LANG section lists it; with none stored, the locale's language is
// tried, and English is the last resort, as for fr_FR and XX. For right-to-left, Count says how
// many entries of the RTL section are valid: with Count=1 the entry "de" matches DE whatever its
// case, with Count=0 the entries below it are ignored.
TEST_F(TMainWinTest, LanguageChoice) {
  struct {
    const char* Ini;
    const char* Locale;
    const char* Lang;
    const char* File;   // in Lang/
    const char* Title;  // of the display group after translation
    bool Rtl;
  } const Rows[] = {
      {"Language=DE\n", "C", "DE", "MorvaLMR_DE.lng", "Anzeige", false},
      // The stored case is kept; the file is found whatever its case.
      {"Language=de\n", "C", "de", "MorvaLMR_DE.lng", "Anzeige", false},
      {"", "de_DE.UTF-8", "DE", "MorvaLMR_DE.lng", "Anzeige", false},
      {"", "fr_FR.UTF-8", "EN", "MorvaLMR_EN.lng", "Display", false},
      {"Language=XX\n", "C", "EN", "MorvaLMR_EN.lng", "Display", false},
      {"Language=DE\n[RTL]\nCount=1\n1=de\n", "C", "DE", "MorvaLMR_DE.lng", "Anzeige", true},
      {"Language=DE\n[RTL]\nCount=0\n1=DE\n2=EN\n", "C", "DE", "MorvaLMR_DE.lng", "Anzeige", false},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(std::string(R.Ini) + "/" + R.Locale);
    // Set before Start, since the constructor chooses the language.
    setenv("LANG", R.Locale, 1);
    // The row's text follows GENERAL so that it can begin with Language and then open an RTL
    // section of its own. The installed text is not used, as it already has one.
    WriteIni(std::string("[LANG]\nDE=Deutsch\nEN=English\n[GENERAL]\nRelease=310\n") + R.Ini);
    TfMainLMR& M = Start();
    EXPECT_EQ(M.sLang, R.Lang);
    EXPECT_EQ(M.sLangFile, Prog() + "Lang/" + R.File);
    EXPECT_EQ(M.sgbDisplay->title().toStdString(), R.Title);
    EXPECT_EQ(M.bRTL, R.Rtl);
    EXPECT_EQ(M.layoutDirection() == Qt::RightToLeft, R.Rtl);
    EXPECT_EQ(M.slLang->Count(), 2);
    // Qt's own texts follow: a question box's buttons are in the language too.
    EXPECT_EQ(YesButtonText(), std::string(R.Title) == "Anzeige" ? "&Ja" : "&Yes");
    Main.reset();
  }
}

// The German file is in the Lang folder, but the list in the settings decides and not the files:
// without a LANG section no code is listed.
TEST_F(TMainWinTest, UnlistedCodeIsEnglishEvenWithoutALangSection) {
  WriteIni("[GENERAL]\nRelease=310\nLanguage=DE\n");
  EXPECT_EQ(Start().sLang, "EN");
}

TEST_F(TMainWinTest, SkinsAreStyleSheetsWithTheirColours) {
  WriteFile("mine.qss", "/* @pcMainColor: #102030 */\nQWidget { color: red; }\n");
  TsSkinManager S(Prog());
  S.SkinDirectory = Prog();
  // The internal skins come first, then the style sheets of the skin directory, named without
  // their extension.
  EXPECT_EQ(S.SkinNames(), (QStringList{"Canvas dark (internal)", "Canvas light (internal)", "mine"}));
  struct {
    const char* Name;
    const char* File;  // "" : the platform's style
    QColor Main;
  } const Rows[] = {
      {"Canvas dark (internal)", "Skins/Canvas dark.qss", QColor(0x2b, 0x2d, 0x31)},
      {"mine", "mine.qss", QColor(0x10, 0x20, 0x30)},
      {"", "", Qt::white},
      {"Gone (internal)", "", Qt::white},
  };
  // The order of the rows matters: the two without a file come after two that set a style sheet,
  // so they also show that the earlier sheet is taken away. Their colour is the white passed to
  // Palette as the default, while "mine" takes 10 20 30 from the comment in its file.
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    S.SkinName = R.Name;
    S.SetActive(true);
    EXPECT_EQ(S.SkinFile(), *R.File ? Prog() + R.File : std::string());
    EXPECT_EQ(S.Palette("pcMainColor", Qt::white), R.Main);
    EXPECT_EQ(qApp->styleSheet().isEmpty(), *R.File == 0);
  }
  S.SetActive(false);
  EXPECT_TRUE(qApp->styleSheet().isEmpty());
}

// The number of lines is the first candidate and is used if no line has it. With 1 and 2 the count
// 2 is taken, so 3 follows; with 1, 5 and 2 the count 3 is free and is used although 5 is higher.
TEST(ContainerNumbering, ANewLineTakesTheCountUnlessTaken) {
  const struct {
    std::vector<const char*> Lines;
    const char* Expected;
  } Cases[] = {
      {{}, "0"},
      {{"0=/a", "1=/b"}, "2"},           // a list that only grew
      {{"1=/a", "2=/b"}, "3"},           // renumbered from 1: the count is taken
      {{"1=/a", "5=/b", "2=/c"}, "3"},   // the count is free
      {{"3=/a", "x=/b", "=/c"}, "4"},    // names that are no numbers are ignored
      {{"0=/a", "0=/b", "2=/c"}, "3"},   // repeated numbers from a hand edit
  };
  for (const auto& C : Cases) {
    TStringList L;
    for (const char* S : C.Lines) L.Add(S);
    EXPECT_EQ(ContainerFreeNumber(L), C.Expected) << L.Count();
  }
}

TEST_F(TMainWinTest, AnAddAfterAListNumberedFromOneKeepsEveryLine) {
  WriteIni("[GENERAL]\nRelease=310\n[CONTUPLOAD]\n1=/a.jpg\n2=/b.jpg\n");
  TfMainLMR& M = Start();
  // The list holds 1 and 2, so the count 2 is already taken and the new line gets 3. The add also
  // sets the changed flag, without which the exit would not write the section.
  M.ContainerAdd(1, "/c d.jpg");
  EXPECT_TRUE(M.bContUpload);
  EXPECT_EQ(M.sgbContUpload->title().toStdString(), "Upload - 3");
  Close();
  EXPECT_EQ(Lines(IniName(), "CONTUPLOAD"), (std::vector<std::string>{"1=/a.jpg", "2=/b.jpg", "3=/c d.jpg"}));
  // A second start reads the section back, so the three lines must survive loading as well as
  // saving.
  TfMainLMR& Again = Start();
  EXPECT_EQ(Again.slContUpload->Count(), 3);
}

// The options dialog shows a language or a skin at once; OK keeps and saves
// what was chosen, Cancel, Esc or closing the dialog bring back what was there
// and save nothing. The skin selection is answered with the keys a user
// presses; its first entry is no skin.
TEST_F(TMainWinTest, OptionsCancelTakesBackLanguageAndSkin) {
  enum TEnd { Ok, CancelButton, EscKey, CloseWindow };
  // Each way of ending begins with the same settings file and a new window, so nothing carries
  // over from the round before.
  for (TEnd End : {CancelButton, EscKey, CloseWindow, Ok}) {
    SCOPED_TRACE(End);
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nRelease=310\nLanguage=EN\nSkinName=Canvas dark (internal)\n");
    const std::string Before = ReadFile("MORVALMR.ini");
    TfMainLMR& M = Start();
    Show();
    {
      // The dialog lives in its own block and is destroyed before the results are checked, so what
      // is checked below is what outlasts it.
      TfOptLMR D(&M);
      D.show();
      QApplication::processEvents();
      // Deutsch comes before English.
      QTest::keyClick(D.scbSprache, Qt::Key_Up);
      // Language, action texts and Qt's own button texts must change while the dialog is still
      // open, before OK is pressed.
      EXPECT_EQ(M.sLang, "DE");
      EXPECT_EQ(M.actOpt->text().toStdString(), "Einstellungen");
      EXPECT_EQ(YesButtonText(), "&Ja");
      // Queued before the click, because the skin selection is modal and the click does not return
      // until it is closed. The timer fires in the selection's event loop, where Down moves from
      // the current dark skin to the light one and Return accepts it.
      QTimer::singleShot(0, [] {
        auto* S = qobject_cast<TSkinSelection*>(QApplication::activeModalWidget());
        ASSERT_NE(S, nullptr);
        EXPECT_EQ(S->List->item(0)->text().toStdString(), "(kein Skin)");
        QTest::keyClick(S->List, Qt::Key_Down);
        QTest::keyClick(S->List, Qt::Key_Return);
      });
      QTest::mouseClick(D.sbbtnSkin, Qt::LeftButton);
      // The stored name stays; the windows show the German one.
      EXPECT_EQ(M.sSkinManager1->SkinName, "Canvas light (internal)");
      EXPECT_EQ(M.StatusPanelText(5).toStdString(), "Skin: Canvas hell (intern)");
      EXPECT_EQ(D.slblSkinname->text().toStdString(), "Canvas hell (intern)");
      switch (End) {
        case Ok: QTest::mouseClick(D.sbbtnOK, Qt::LeftButton); break;
        case CancelButton: QTest::mouseClick(D.sbbtnCancel, Qt::LeftButton); break;
        case EscKey: QTest::keyClick(&D, Qt::Key_Escape); break;
        case CloseWindow: D.close(); break;
      }
      EXPECT_FALSE(D.isVisible());
    }
    const bool Kept = End == Ok;
    EXPECT_EQ(M.sLang, Kept ? "DE" : "EN");
    EXPECT_EQ(M.actOpt->text().toStdString(), Kept ? "Einstellungen" : "Settings");
    EXPECT_EQ(YesButtonText(), Kept ? "&Ja" : "&Yes");
    EXPECT_EQ(M.sSkinManager1->SkinName, Kept ? "Canvas light (internal)" : "Canvas dark (internal)");
    EXPECT_EQ(M.StatusPanelText(5).toStdString(),
              Kept ? "Skin: Canvas hell (intern)" : "Skin: Canvas dark (internal)");
    // Compared before Close, since the exit writes keys of its own and would change the file.
    // After OK the new language must be on disk already; after the other endings the file must be
    // the same byte for byte.
    if (Kept)
      EXPECT_EQ(TMemIniFile(IniName()).ReadString("GENERAL", "Language", ""), "DE");
    else
      EXPECT_EQ(ReadFile("MORVALMR.ini"), Before);
    Close();
    Main.reset();
  }
}

// The status bar names the skin in use after every change, no skin as such.
TEST_F(TMainWinTest, TheStatusBarFollowsTheSkin) {
  // An empty SkinName is a choice of no skin and differs from a missing key, which gives the dark
  // one.
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nRelease=310\nLanguage=DE\nSkinName=\n");
  TfMainLMR& M = Start();
  EXPECT_EQ(M.StatusPanelText(5).toStdString(), "Skin: (kein Skin)");
  // The stored name, and the German name the bar gives.
  const std::pair<const char*, const char*> Skins[] = {
      {"Canvas light (internal)", "Canvas hell (intern)"}, {"", "(kein Skin)"},
      {"Canvas dark (internal)", "Canvas dunkel (intern)"}};
  // The start had no skin, so each step is a real change: light, none, dark. The new name is set
  // while skins are off, and the bar is read after they are on again.
  for (const auto& [Skin, Shown] : Skins) {
    M.sSkinManager1->SetActive(false);
    M.sSkinManager1->SkinName = Skin;
    M.sSkinManager1->SetActive(true);
    EXPECT_EQ(M.StatusPanelText(5).toStdString(), std::string("Skin: ") + Shown);
  }
}
