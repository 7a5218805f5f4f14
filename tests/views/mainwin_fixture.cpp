/*
 * Gives each test its own program folder, a main window started in it and message boxes that
 * answer themselves. SetUp lays out the folder and fixes the locale first, then a test writes its
 * settings, because Start constructs the window and that reads them. Show and Close also process
 * the pending events, so their effects are in place on return. TearDown undoes the process-wide
 * state: library, program folder and style sheet.
 */
#include "mainwin_fixture.h"

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dmImg24.h"
#include "record/ieiolib.h"

namespace fs = std::filesystem;

const char* const kInstalledIni = "[LANG]\nDE=Deutsch\nEN=English\n[RTL]\nCount=0\n";

void TMainWinTest::SetUp() {
  // Static, because the global pointer set here outlives the single test.
  static TdmImg24Icons Icons;
  dmImg24Icons = &Icons;
  fs::create_directories(Prog() + "Lang");
  for (const char* L : {"MorvaLMR_EN.lng", "MorvaLMR_DE.lng"})
    fs::copy_file(lmrtest::SourceDir() + "/data/Lang/" + L, Prog() + "Lang/" + L);
  fs::copy(lmrtest::SourceDir() + "/data/Skins", Prog() + "Skins");
  fs::create_directories(Prog() + "Temp");
  fs::create_directories(Prog() + "TempDevices");
  IESetProgramFolder(Prog());
  // Each window decides anew whether the library is there.
  IELibUnload();
  setenv("LANG", "C", 1);
  // LC_ALL and LC_MESSAGES take precedence over LANG, so with them gone a test chooses the locale
  // through LANG alone.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  fHandler = std::make_unique<TScopedMessageDlgHandler>([this](const TMessageDlgRequest& R) {
    Boxes.push_back(R);
    return mrOk;
  });
}

void TMainWinTest::TearDown() {
  // The window goes before the handler, so a box raised while closing is still answered.
  if (Main) Close();
  Main.reset();
  fHandler.reset();
  IELibUnload();
  IESetProgramFolder("");
  qApp->setStyleSheet(QString());
}

void TMainWinTest::WriteIni(const std::string& Text) const { WriteFile("MORVALMR.ini", Text); }

void TMainWinTest::WriteFile(const std::string& Name, const std::string& Bytes) const {
  std::ofstream(Prog() + Name, std::ios::binary) << Bytes;
}

std::string TMainWinTest::ReadFile(const std::string& Name) const {
  std::ifstream In(Prog() + Name, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

void TMainWinTest::InstallCodecLibrary() const {
  fs::copy_file(std::string(LMR_BUILT_PROGRAM_DIR) + "/" + IELibFileName, Prog() + IELibFileName);
  // A test may take the library away and install it again; the modules it
  // loaded stay loaded, and are not to be written over.
  for (const char* Module : IELibModuleFileNames)
    fs::copy_file(std::string(LMR_BUILT_PROGRAM_DIR) + "/" + Module, Prog() + Module, fs::copy_options::skip_existing);
}

TfMainLMR& TMainWinTest::Start(const QStringList& Args) {
  Main = std::make_unique<TfMainLMR>(QStringList{QStringLiteral("MorvaLMR")} + Args);
  return *Main;
}

void TMainWinTest::Show() {
  Main->show();
  QApplication::processEvents();
}

void TMainWinTest::Close() {
  Main->close();
  QApplication::processEvents();
}
