// The camera RAW and JPEG 2000 modules of the codec library
// (librudiz64raw.so, librudiz64j2k.so), which it loads from its own folder
// on first use: program folders holding the codec library with each set of
// them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "camerahelpers.h"
#include "codecs/jpeg/jpegfilt.h"
#include "front/deroririo.h"
#include "record/iesettings.h"
#include "record/ioparams.h"
#include "platform/bitmap/iebitmap.h"
#include "tests/support/testsupport.h"

namespace fs = std::filesystem;
using namespace cameratest;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TLibraryEnvironment);

constexpr const char* kRawModule = "librudiz64raw.so";
constexpr const char* kJ2KModule = "librudiz64j2k.so";

// What a program folder holds beside the codec library: the modules
// present, and one that is no library at all (or null).
struct TModules {
  std::vector<const char*> Present;
  const char* Broken = nullptr;
  bool Has(const char* M) const { return std::find(Present.begin(), Present.end(), M) != Present.end(); }
};

// A program folder with the build's codec library and the modules, at
// which the loader points while the object lives (every format through the
// library).
class TProgramCopy {
public:
  explicit TProgramCopy(const TModules& Modules) {
    fs::copy_file(std::string(LMR_TEST_PROGRAM_DIR) + "/" + IELibFileName, fDir.file(IELibFileName));
    for (const char* M : Modules.Present) fs::copy_file(std::string(LMR_TEST_PROGRAM_DIR) + "/" + M, fDir.file(M));
    if (Modules.Broken != nullptr) lmrtest::WriteFileBytes(fDir.file(Modules.Broken), std::string(256, 'x'));
    IELibUnload();
    IESetProgramFolder(fDir.path() + "/");
    IEGetGlobalSettings().SetImagingEngines(ieenDLL);
  }
  ~TProgramCopy() {
    IELibUnload();
    IESetProgramFolder(LMR_TEST_PROGRAM_DIR);
    IEGetGlobalSettings().SetImagingEngines(ieenAuto);
  }
  std::string File(const char* Name) const { return fDir.file(Name); }
  // Whether this folder's file Name is loaded in the process.
  bool Loaded(const char* Name) const {
    void* H = dlopen(File(Name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (H != nullptr) dlclose(H);
    return H != nullptr;
  }

private:
  lmrtest::TempDir fDir;
};

struct TFile {
  const char* Name;
  const char* Module;  // the module it needs, or null
  std::string Path;
};

// The reason of a failed load as the program reports it (a library failure
// passes as an exception; the component keeps its reason), or "" when the
// file loaded.
std::string Load(const TFile& F) {
  TIEBitmap B;
  TDerorIrIO IO(&B);
  std::string Otherwise = "failed without a reason";
  try {
    if (IO.LoadFromFile(F.Path, true) && !IO.Aborting() && !B.IsEmpty()) return "";
  } catch (const std::exception& E) {
    Otherwise = E.what();
  }
  return IO.LastError().empty() ? Otherwise : IO.LastError();
}

// A JPEG written by the library of the build's program folder.
Bytes SomeJpeg() {
  TIEBitmap B(24, 16, ie24RGB);
  for (int y = 0; y < B.Height(); ++y)
    for (int x = 0; x < B.Width() * 3; ++x) B.GetScanLine(y)[x] = uint8_t(x * 3 + y * 15);
  TIOParams P;
  TProgress Pr;
  TMemoryStream Out;
  WriteJpegStream(Out, B, P, Pr.Rec);
  EXPECT_TRUE(Pr.Ok()) << Pr.Rec.Reason;
  return Out.Bytes();
}

// A PNG and a JPEG load with no module loaded; a RAW or JPEG 2000 file loads
// through its module, loaded then, or without it (or with a file that is no
// library) fails with the loader's words about that file.
TEST(CodecModules, LoadedOnFirstUseAndMissedByName) {
  lmrtest::TempDir T;
  lmrtest::RunToolOk(lmrtest::kPython, {lmrtest::SourceDir() + "/tests/camera/mkdng.py", T.file("m.dng")});
  lmrtest::WriteFileBytes(T.file("s.jpg"), SomeJpeg());
  const TFile Files[] = {
      {"PNG", nullptr, lmrtest::SourceDir() + "/data/error.png"},
      {"JPEG", nullptr, T.file("s.jpg")},
      {"RAW", kRawModule, T.file("m.dng")},
      {"JPEG 2000", kJ2KModule, lmrtest::SourceDir() + "/tests/camera/j2k-reduce-many-layers.jp2"},
  };
  const TModules Sets[] = {
      {{}}, {{kRawModule}}, {{kJ2KModule}}, {{kRawModule, kJ2KModule}}, {{kJ2KModule}, kRawModule},
  };
  for (const TModules& Set : Sets) {
    TProgramCopy Prog(Set);
    std::set<std::string> Tried;
    for (const TFile& F : Files) {
      const std::string What = std::string(F.Name) + " with " + std::to_string(Set.Present.size()) + " module(s)" +
                               (Set.Broken != nullptr ? " and a broken one" : "");
      const std::string Reason = Load(F);
      if (F.Module == nullptr || Set.Has(F.Module)) {
        EXPECT_EQ(Reason, "") << What;
      } else {
        const char* Words = F.Module == Set.Broken ? ": invalid ELF header" : ": cannot open shared object file";
        EXPECT_TRUE(Contains(Reason, Prog.File(F.Module) + Words)) << What << ": " << Reason;
      }
      // Only the modules needed so far are loaded.
      if (F.Module != nullptr) Tried.insert(F.Module);
      for (const char* M : {kRawModule, kJ2KModule})
        EXPECT_EQ(Prog.Loaded(M), Tried.count(M) != 0 && Set.Has(M)) << What << ", " << M;
    }
  }
}

}  // namespace
