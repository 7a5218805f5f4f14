// One QApplication for the whole test program (offscreen), made before the
// first test and removed after the last.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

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
    fApp = std::make_unique<QApplication>(fArgc, fArgv);
  }
  void TearDown() override {
    fApp.reset();
    if (!fRuntimeDir.empty()) rmdir(fRuntimeDir.c_str());
  }

private:
  int fArgc = 1;
  char fName[8] = "lmrtest";
  char* fArgv[2] = {fName, nullptr};
  std::unique_ptr<QApplication> fApp;
  std::string fRuntimeDir;
};

[[maybe_unused]] ::testing::Environment* const gQtEnv = ::testing::AddGlobalTestEnvironment(new TQtEnvironment);

}  // namespace
