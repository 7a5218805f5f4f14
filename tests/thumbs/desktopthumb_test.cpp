// The desktop's thumbnails on Linux (LoadThumbnailFromExplorer): the shared
// thumbnail cache under $XDG_CACHE_HOME/thumbnails. The cache entries are
// written by PIL under the name and address Python's hashlib and
// urllib.parse give, as a file manager writes them, so the address, its
// escaping, the MD5 and the folder choice are checked against another
// implementation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "front/deroririo.h"
#include "front/iedesktopthumb.h"
#include "iebitmap.h"
#include "testsupport.h"
#include "record/ioparams.h"

namespace {

// Writes a cache entry for File into Cache/<Folder>: a W x H picture with
// the given texts; "@uri" and "@mtime" stand for the file's own.
const char* kWriteEntry = R"(
import hashlib, os, sys, urllib.parse
from PIL import Image, PngImagePlugin
cache, folder, path, w, h, uri, mtime = sys.argv[1:8]
own = 'file://' + urllib.parse.quote(path, safe="/!$&'()*+,:=@~")
info = PngImagePlugin.PngInfo()
info.add_text('Thumb::URI', own if uri == '@uri' else uri)
info.add_text('Thumb::MTime', str(int(os.stat(path).st_mtime)) if mtime == '@mtime' else mtime)
os.makedirs(os.path.join(cache, 'thumbnails', folder), exist_ok=True)
name = hashlib.md5(own.encode()).hexdigest() + '.png'
Image.new('RGB', (int(w), int(h)), (200, 30, 10)).save(os.path.join(cache, 'thumbnails', folder, name), pnginfo=info)
print(own)
)";

class DesktopThumbnail : public ::testing::Test {
protected:
  void SetUp() override {
    const char* Old = std::getenv("XDG_CACHE_HOME");
    fHadOld = Old != nullptr;
    if (fHadOld) fOld = Old;
    setenv("XDG_CACHE_HOME", fCache.path().c_str(), 1);
    // A name with a space, '#' and a non-ASCII letter: escaped in the address.
    fFile = fDir.file("a b#1 \xc3\xa9.jpg");
    lmrtest::WriteFileBytes(fFile, std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9});
  }
  void TearDown() override {
    if (fHadOld)
      setenv("XDG_CACHE_HOME", fOld.c_str(), 1);
    else
      unsetenv("XDG_CACHE_HOME");
  }
  std::string Entry(const std::string& Folder, int W, int H, const std::string& Uri = "@uri",
                    const std::string& MTime = "@mtime") {
    auto R = lmrtest::RunToolOk(lmrtest::kPython, {"-c", kWriteEntry, fCache.path(), Folder, fFile,
                                                   std::to_string(W), std::to_string(H), Uri, MTime});
    return R.out.substr(0, R.out.find('\n'));
  }
  bool Load(int Want, TIEBitmap& B, std::string& Why) { return IELoadDesktopThumbnail(B, fFile, Want, Want, Why); }

  lmrtest::TempDir fDir, fCache;
  std::string fFile, fOld;
  bool fHadOld = false;
};

TEST_F(DesktopThumbnail, AddressAndFolderChoice) {
  EXPECT_EQ(IEDesktopThumbnailUri(fFile), Entry("normal", 128, 96));
  Entry("large", 256, 192);
  Entry("xx-large", 1024, 768);
  const struct {
    int Want, Width;  // the request, and the width of the entry it gets
  } kRows[] = {
      {100, 128},   // normal is large enough
      {128, 128},   // exactly normal
      {129, 256},   // the next larger: large
      {300, 1024},  // x-large is missing: xx-large
      {2000, 1024}, // none is large enough: the largest there is
  };
  for (const auto& R : kRows) {
    TIEBitmap B;
    std::string Why;
    ASSERT_TRUE(Load(R.Want, B, Why)) << R.Want << ": " << Why;
    EXPECT_EQ(B.Width(), R.Width) << R.Want;
  }
}

TEST_F(DesktopThumbnail, EntriesThatDoNotCountAreRefused) {
  TIEBitmap B;
  B.Allocate(3, 3, ie24RGB);
  std::string Why;
  EXPECT_FALSE(Load(100, B, Why));
  EXPECT_NE(Why.find("has no thumbnail of " + fFile), std::string::npos) << Why;

  Entry("normal", 128, 96, "@uri", "12345");  // made for another version of the file
  EXPECT_FALSE(Load(100, B, Why));
  EXPECT_NE(Why.find("out of date: made for the modification time 12345"), std::string::npos) << Why;

  Entry("normal", 128, 96, "file:///elsewhere.jpg");
  EXPECT_FALSE(Load(100, B, Why));
  EXPECT_NE(Why.find("belongs to file:///elsewhere.jpg"), std::string::npos) << Why;
  EXPECT_EQ(B.Width(), 3) << "a refused entry leaves the picture as it was";

  // A valid larger one is still found behind the refused one.
  Entry("large", 256, 192);
  ASSERT_TRUE(Load(100, B, Why)) << Why;
  EXPECT_EQ(B.Width(), 256);
}

TEST_F(DesktopThumbnail, ThroughTheComponent) {
  TDerorIrIO IO;
  Entry("normal", 128, 96, "@uri", "1");
  EXPECT_FALSE(IO.LoadThumbnailFromExplorer(fFile, 96, 96));
  EXPECT_NE(IO.LastError().find("out of date"), std::string::npos) << IO.LastError();
  Entry("normal", 128, 96);
  ASSERT_TRUE(IO.LoadThumbnailFromExplorer(fFile, 96, 96)) << IO.LastError();
  EXPECT_EQ(IO.GetIEBitmap()->Width(), 128);
  EXPECT_EQ(IO.GetIEBitmap()->Height(), 96);
  EXPECT_EQ(IO.Params().FileName, fFile);
}

}  // namespace
