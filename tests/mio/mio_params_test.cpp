// Lists of files, parameters-only reads and TIOMultiParams.Read.
#include <gtest/gtest.h>

#include "miohelpers.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"
#include "platform/rtl/sysutils.h"
#include "rtlstreams.h"
#include "record/ielimits.h"

#include <stdexcept>

namespace {

using namespace miot;

// With LoadWhenViewed the view is told each name ("name::0") without
// loading it, which shows how the list was cut.
TEST(MioParams, LoadFromFilesSplitsTheList) {
  struct Row {
    const char* List;
    std::vector<std::string> Names;
  } rows[] = {
      {"", {}},
      {"a.tif|b.tif|", {"a.tif", "b.tif"}},
      {"a.tif||b.tif", {"a.tif", "", "b.tif"}},
      {" a.tif |  /x/b c.gif ", {"a.tif", "/x/b c.gif"}},
      {"|", {""}},
  };
  for (const Row& r : rows) {
    TFakeMView view;
    TDerorIrMIO m;
    m.SetAttachedMView(&view);
    int finished = 0;
    m.OnFinishWork = [&](void*) { ++finished; };
    m.LoadFromFiles(r.List, false, true);
    ASSERT_EQ(view.Images.Count(), (int)r.Names.size()) << r.List;
    for (size_t k = 0; k < r.Names.size(); ++k) {
      EXPECT_EQ(view.FileNames[(int)k], r.Names[k] + "::0") << r.List;
      EXPECT_EQ(view.BottomTexts[(int)k], ExtractFileName(r.Names[k])) << r.List;
    }
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(view.Locks, 0);
  }
}

TEST(MioParams, ParamsFromFileFillsEntriesWithoutImages) {
  lmrtest::TempDir dir;
  MakeTiff(dir.file("three.tif"), {"red", "lime", "blue"}, 7, 3);
  // Over five images: entries 0 to 2 are replaced, 3 and 4 stay.
  TDerorIrMIO m;
  for (int i = 0; i < 5; ++i) {
    m.IEMBitmap()->AppendImage();
    m.GetParams(i)->FileName = "old";
  }
  ASSERT_TRUE(m.ParamsFromFile(dir.file("three.tif"), ftTIFF)) << m.LastError();
  EXPECT_EQ(m.IEMBitmap()->Count(), 5);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m.GetParams(i)->Width(), 7);
    EXPECT_EQ(m.GetParams(i)->ImageIndex(), i);
    EXPECT_EQ(m.GetParams(i)->FileName, dir.file("three.tif"));
  }
  EXPECT_EQ(m.GetParams(3)->FileName, "old");
  EXPECT_EQ(m.GetParams(4)->FileName, "old");
  // An empty container: three entries, no images.
  TDerorIrMIO e;
  ASSERT_TRUE(e.ParamsFromFile(dir.file("three.tif"), true));
  EXPECT_EQ(e.ParamsCount(), 3);
  EXPECT_EQ(e.IEMBitmap()->Count(), 0);
  // A stream is read from its start, wherever it stands.
  TMemoryStream s;
  s.LoadFromFile(dir.file("three.tif"));
  s.SetPosition(20);
  TDerorIrMIO st;
  ASSERT_TRUE(st.ParamsFromStream(s, 0));
  EXPECT_EQ(st.ParamsCount(), 3);
  // No buffer.
  TDerorIrMIO b;
  EXPECT_FALSE(b.ParamsFromBuffer(nullptr, 10, 0));
  EXPECT_TRUE(b.Aborting());
  std::vector<uint8_t> bytes = lmrtest::ReadFileBytes(dir.file("three.tif"));
  EXPECT_FALSE(b.ParamsFromBuffer(bytes.data(), 0, 0));
  EXPECT_TRUE(b.ParamsFromBuffer(bytes.data(), (int32_t)bytes.size(), 0));
  EXPECT_EQ(b.ParamsCount(), 3);
  // Through the parameter list itself.
  TIOMultiParams list;
  ASSERT_TRUE(list.Read(dir.file("three.tif"), true));
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetParams(2)->Height(), 3);
  TIOMultiParams none;
  EXPECT_FALSE(none.Read(nullptr, 0, 0));
  EXPECT_EQ(none.Count(), 0);
}

// Temporary names: in the given (or the system's) folder, created empty so no
// one else can take them, with an extension stripped of everything but
// letters and digits.
TEST(MioParams, TempFileNames) {
  lmrtest::TempDir dir;
  struct Row {
    const char* Extension;
    const char* Ends;
  } rows[] = {{".gif", ".gif"}, {"tif", ".tif"}, {"../../x/y", ".xy"}, {"", ""}, {".a b;c", ".abc"}};
  for (const Row& r : rows) {
    const std::string a = IEGetTempFileName(dir.path(), "lmr", r.Extension);
    const std::string b = IEGetTempFileName(dir.path(), "lmr", r.Extension);
    EXPECT_NE(a, b);
    EXPECT_EQ(ExtractFilePath(a), dir.path() + "/") << a;
    EXPECT_EQ(ExtractFileExt(a), r.Ends) << a;
    EXPECT_EQ(ExtractFileName(a).substr(0, 3), "lmr");
    EXPECT_TRUE(FileExists(a));
    EXPECT_EQ(FileSizeOf(a), 0);
  }
  const std::string t = IEGetTempFileName();
  EXPECT_TRUE(FileExists(t));
  DeleteFile(t);
}

// Addresses: multi-frame data is read from memory with the address as every
// frame's name; other data goes through a temporary file (named with a
// cleaned extension) that is removed afterwards, also when the load raises.
struct TDownload {
  static inline std::vector<uint8_t> Data;
  static inline std::string Ext;
  static inline bool Ok = true;
  static bool Run(const std::string&, TStream& S, std::string& E, TProgressRec& P, std::string& Cut) {
    Cut.clear();
    if (!Ok) return IEFail(P, "HTTP status 404");
    S.WriteBuffer(Data.data(), (int64_t)Data.size());
    E = Ext;
    return true;
  }
};

TEST(MioParams, LoadFromURL) {
  lmrtest::TempDir src, tmp;
  MakeTiff(src.file("two.tif"), {"red", "blue"});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "4x3", "xc:red", src.file("one.bmp")});
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string savedTmp = oldTmp ? oldTmp : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  IEMIOHooks().DownloadUrlToStream = &TDownload::Run;
  auto leftovers = [&] {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(tmp.path())) n += e.is_regular_file();
    return n;
  };
  const std::string url = "https://example.org/pics/x";
  {
    TDownload::Data = lmrtest::ReadFileBytes(src.file("two.tif"));
    TDerorIrMIO m;
    EXPECT_TRUE(m.LoadFromFile(url, true)) << m.LastError();
    EXPECT_EQ(m.IEMBitmap()->Count(), 2);
    EXPECT_EQ(m.GetParams(1)->FileName, url);
  }
  {
    TDownload::Data = lmrtest::ReadFileBytes(src.file("one.bmp"));
    TDownload::Ext = "../../b/m;p";
    TDerorIrMIO m;
    EXPECT_TRUE(m.LoadFromURL(url)) << m.LastError();
    EXPECT_EQ(m.IEMBitmap()->Count(), 1);
    EXPECT_EQ(ExtractFileExt(m.GetParams(0)->FileName), ".bmp");
    EXPECT_EQ(leftovers(), 0);
    // A handler that raises at the end of the load: the file goes all the same.
    m.OnProgress = [](void*, int per) {
      if (per == 100) throw std::runtime_error("stop");
    };
    EXPECT_THROW(m.LoadFromURL(url), std::runtime_error);
    EXPECT_EQ(leftovers(), 0);
  }
  {
    TDownload::Ok = false;
    TDerorIrMIO m;
    EXPECT_FALSE(m.LoadFromURL(url));
    EXPECT_TRUE(m.Aborting());
    EXPECT_NE(m.LastError().find("404"), std::string::npos);
    EXPECT_EQ(m.IEMBitmap()->Count(), 0);
    TDownload::Ok = true;
  }
  IEMIOHooks().DownloadUrlToStream = nullptr;
  TDerorIrMIO none;
  EXPECT_FALSE(none.LoadFromURL(url));
  EXPECT_NE(none.LastError().find("not available"), std::string::npos);
  if (oldTmp) setenv("TMPDIR", savedTmp.c_str(), 1); else unsetenv("TMPDIR");
}

TEST(MioParams, MultiFrameTypes) {
  struct Row {
    int Type;
    bool Load, Save;
  } rows[] = {{ftTIFF, true, true}, {ftGIF, true, true},  {ftICO, true, true},    {ftCUR, false, false},
              {ftAVI, true, true},  {ftPS, false, true},  {ftPDF, true, true},    {ftDCX, true, true},
              {ftWMV, true, false}, {ftMPEG, true, false}, {ftDICOM, true, true}, {ftHDP, false, false},
              {ftDDS, true, false}, {ftHEIF, true, false}, {ftWEBP, true, false}, {ftWIC, true, false},
              {ftJPEG, false, false}, {ftPNG, false, false}};
  for (const Row& r : rows) {
    EXPECT_EQ(IsMultiLoadFileType(r.Type), r.Load) << r.Type;
    EXPECT_EQ(IsMultiSaveFileType(r.Type), r.Save) << r.Type;
  }
}

}  // namespace
