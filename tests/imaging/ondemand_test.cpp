// Libraries that only some formats need are opened by the first file that
// needs them, not at the start of every program of the image library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "front/deroririo.h"
#include "imagingtest.h"
#include "tests/support/testsupport.h"

namespace {

// The test runs a list of loads in one process and checks around each step which shared libraries
// are mapped. Before a step, its own libraries and those of later steps must be absent; after it,
// its own must be present. Loaded libraries are state of the whole process, so the order of the
// steps matters, and so does anything that ran earlier in it.
bool Loaded(const char* Library) {
  // RTLD_NOLOAD yields a handle only if the library is already there, so asking does not load it.
  // The handle counts as a reference, which dlclose returns.
  void* H = dlopen(Library, RTLD_LAZY | RTLD_NOLOAD);
  if (H != nullptr) dlclose(H);
  return H != nullptr;
}

// Returns an empty text on success; a failure without a message becomes "failed", so it cannot
// pass for success.
std::string Load(const std::string& File) {
  TIEBitmap B;
  TDerorIrIO IO(&B);
  if (!IO.LoadFromFile(File, true) || B.IsEmpty()) return IO.LastError().empty() ? "failed" : IO.LastError();
  return "";
}

TEST(SystemLibraries, OpenedByTheFirstFileThatNeedsThem) {
  const std::string Corpus = lmrtest::SourceDir() + "/fuzz/corpus/load/";
  lmrtest::TempDir T;
  // Each step's file, and the libraries it opens; a step's libraries are not
  // loaded before it.
  struct TStep {
    const char* What;
    std::function<std::string()> Run;
    std::vector<const char*> Opens;
  };
  const std::vector<TStep> Steps = {
      {"a PNG", [&] { return Load(lmrtest::SourceDir() + "/data/error.png"); }, {}},
      {"a TIFF with Deflate strips, written and read",
       [&] {
         TIEBitmap B(40, 30, ie24RGB);
         TDerorIrIO W(&B);
         W.Params().TIFF_Compression = ioTIFF_ZIP;
         W.SaveToFile(T.file("z.tif"));
         return W.Aborting() ? W.LastError() : Load(T.file("z.tif"));
       },
       {"libdeflate.so.0"}},
      {"a WebP", [&] { return Load(Corpus + "webp-exif.webp"); }, {"libwebp.so.7", "libwebpdemux.so.2"}},
      {"an HD Photo", [&] { return Load(Corpus + "jxr-gray.jxr"); }, {"libjpegxr.so.0", "libjxrglue.so.0"}},
      {"a JPEG through the imaging component",
       [&] {
         // The next step reads the same file through TDerorIrIO, so liblcms2 must still be absent
         // after this one.
         auto R = imagingtest::ReadWic(Corpus + "jpeg-icc.jpg");
         return R->Ok ? std::string() : R->Reason;
       },
       {"libturbojpeg.so.0"}},
      {"a JPEG with a colour profile", [&] { return Load(Corpus + "jpeg-icc.jpg"); }, {"liblcms2.so.2"}},
  };
  for (size_t I = 0; I < Steps.size(); ++I) {
    for (size_t Later = I; Later < Steps.size(); ++Later)
      for (const char* L : Steps[Later].Opens) EXPECT_FALSE(Loaded(L)) << L << " is loaded before " << Steps[I].What;
    EXPECT_EQ(Steps[I].Run(), "") << Steps[I].What;
    for (const char* L : Steps[I].Opens) EXPECT_TRUE(Loaded(L)) << L << " was not opened by " << Steps[I].What;
  }
}

}  // namespace
