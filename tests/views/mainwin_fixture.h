// A temporary program folder (language files, optionally the codec library
// and a settings file) and a main window started in it, with every message
// box answered and recorded.
#pragma once

#include <gtest/gtest.h>

#include <QStringList>

#include <memory>
#include <string>
#include <vector>

#include "frmMainLMR.h"
#include "testsupport.h"
#include "uimsgdlg.h"

class TMainWinTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  std::string Prog() const { return fProg.path() + "/"; }
  std::string IniName() const { return Prog() + "MORVALMR.ini"; }
  void WriteIni(const std::string& Text) const;
  void WriteFile(const std::string& Name, const std::string& Bytes) const;
  std::string ReadFile(const std::string& Name) const;
  // Puts the codec library of the build into the program folder.
  void InstallCodecLibrary() const;
  // Creates the main window (the create handler runs) with the command line
  // "MorvaLMR" + Args.
  TfMainLMR& Start(const QStringList& Args = {});
  // Shows it (the first activation runs).
  void Show();
  // Closes it (the close handler runs).
  void Close();

  std::vector<TMessageDlgRequest> Boxes;
  std::unique_ptr<TfMainLMR> Main;

private:
  lmrtest::TempDir fProg;
  std::unique_ptr<TScopedMessageDlgHandler> fHandler;
};

// "LANG" lists DE and EN, "RTL" none: the settings file as installed.
extern const char* const kInstalledIni;
