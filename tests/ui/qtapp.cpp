// One QApplication for the whole test program (offscreen), made before the
// first test and removed after the last.
//
// Each program also gets a temporary folder of its own, named to the tests
// and the tools they start as TMPDIR, and its own Qt settings (XDG_CONFIG_HOME
// inside it). The main window's folder tree lists the siblings of the folder
// it shows; were the tests' folders in the shared temporary folder, a window
// that stepped to a neighbouring folder would list, move or overwrite the
// files of another test program running at the same time, and the Qt file
// dialogs of all programs would share one history in the home folder.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <unistd.h>

namespace {

class TQtEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (!std::getenv("XDG_RUNTIME_DIR")) {
      char Tmpl[] = "/tmp/lmr-xdg-XXXXXX";
      if (mkdtemp(Tmpl)) {
        fRuntimeDir = Tmpl;
        setenv("XDG_RUNTIME_DIR", Tmpl, 1);
      }
    }
    std::error_code EC;
    std::string Tmpl = (std::filesystem::temp_directory_path(EC) / "lmr-program-XXXXXX").string();
    if (!EC && mkdtemp(Tmpl.data())) {
      fOwnTemp = Tmpl;
      // Open to other users as the shared temporary folder is: servers some
      // tests start run as a user of their own and reach folders below it.
      std::filesystem::permissions(fOwnTemp, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec, EC);
      std::filesystem::create_directory(fOwnTemp + "/config", EC);
      setenv("TMPDIR", fOwnTemp.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (fOwnTemp + "/config").c_str(), 1);
    } else {
      ADD_FAILURE() << "cannot create the program's temporary folder in " << Tmpl;
    }
    fApp = std::make_unique<QApplication>(fArgc, fArgv);
  }
  void TearDown() override {
    fApp.reset();
    if (!fRuntimeDir.empty()) rmdir(fRuntimeDir.c_str());
    if (!fOwnTemp.empty()) {
      std::error_code EC;
      std::filesystem::remove_all(fOwnTemp, EC);
    }
  }

private:
  int fArgc = 1;
  char fName[8] = "lmrtest";
  char* fArgv[2] = {fName, nullptr};
  std::unique_ptr<QApplication> fApp;
  std::string fRuntimeDir;
  std::string fOwnTemp;
};

[[maybe_unused]] ::testing::Environment* const gQtEnv = ::testing::AddGlobalTestEnvironment(new TQtEnvironment);

}  // namespace
