// Loads of the multi-image component: where frames go, what each image
// keeps, damaged pages, the dispatch by name and type, and the GIF
// composition against ImageMagick's.
#include <gtest/gtest.h>

#include <cstring>

#include "record/ioparams.h"
#include "record/tiffifd.h"
#include "miohelpers.h"
#include "record/iefiletypes.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/sysutils.h"
#include "rtlstreams.h"

namespace {

using namespace miot;

const std::vector<std::string> kFive = {"#ff0000", "#00ff00", "#0000ff", "#ffff00", "#00ffff"};

std::string FirstPixel(TIEMultiBitmap& C, int Idx) {
  TIEBitmap b;
  if (!C.CopyToIEBitmap(Idx, b)) return "empty";
  return Hex(b.GetPixelRGB(0, 0));
}

// A 5-page TIFF lands before the selected image, or at the end without a
// selection; every image's parameters name its place in the view.
TEST(MioLoad, InsertPositionsFollowTheSelection) {
  lmrtest::TempDir dir;
  MakeTiff(dir.file("five.tif"), kFive);
  struct Row {
    std::vector<int> Selection;
    int First;  // where page 0 lands among 5 existing images
  } rows[] = {{{3}, 3}, {{}, 5}, {{0}, 0}};
  for (const Row& r : rows) {
    TFakeMView view;
    for (int i = 0; i < 5; ++i) {
      view.Images.AppendImage();
      TIEBitmap b;
      view.Images.SetImage(i, *Solid(b, 2, 2, 0x10, 0x10, uint8_t(i)));
    }
    view.Selection = r.Selection;
    TDerorIrMIO m;
    m.SetAttachedMView(&view);
    ASSERT_TRUE(m.LoadFromFile(dir.file("five.tif"), true)) << m.LastError();
    ASSERT_EQ(view.Images.Count(), 10);
    for (int k = 0; k < 5; ++k) {
      const int idx = r.First + k;
      EXPECT_EQ(FirstPixel(view.Images, idx), kFive[(size_t)k].substr(1)) << idx;
      EXPECT_EQ(m.GetParams(idx)->ImageIndex(), idx);
      EXPECT_EQ(m.GetParams(idx)->FileType, ftTIFF);
      EXPECT_EQ(m.GetParams(idx)->FileName, dir.file("five.tif"));
      EXPECT_EQ(view.Images.ImageDelayTime(idx), 100);
    }
    // The images that were there keep their order around the new ones.
    EXPECT_EQ(FirstPixel(view.Images, r.First == 0 ? 5 : 0), "101000");
    EXPECT_EQ(view.Locks, 0);
    EXPECT_FALSE(view.Images.Modified);
    EXPECT_EQ(m.LastFilename(), dir.file("five.tif"));
    EXPECT_EQ(m.ProgressTask(), ietUnknown);
  }
}

// Sets the compression of page Page of a little-endian TIFF to Value.
void SetPageCompression(std::vector<uint8_t>& B, int Page, uint16_t Value) {
  uint32_t ifd = IEGetLE32(B.data() + 4);
  for (int p = 0; p < Page; ++p) ifd = IEGetLE32(B.data() + ifd + 2 + 12 * IEGetLE16(B.data() + ifd));
  const int n = IEGetLE16(B.data() + ifd);
  for (int e = 0; e < n; ++e) {
    uint8_t* entry = B.data() + ifd + 2 + 12 * e;
    if (IEGetLE16(entry) == 259) IEPutLE16(entry + 8, Value);
  }
}

TEST(MioLoad, DamagedSecondPageWithAndWithoutAllowMalformedPages) {
  lmrtest::TempDir dir;
  MakeTiff(dir.file("three.tif"), {"red", "lime", "blue"});
  std::vector<uint8_t> b = lmrtest::ReadFileBytes(dir.file("three.tif"));
  ASSERT_EQ(b[0], 'I');
  SetPageCompression(b, 1, 34925);
  lmrtest::WriteFileBytes(dir.file("bad.tif"), b);
  struct Row {
    bool Allow;
    bool Result;
    int Images;
  } rows[] = {{false, false, 1}, {true, true, 3}};
  for (const Row& r : rows) {
    TDerorIrMIO m;
    m.AllowMalformedPages = r.Allow;
    EXPECT_EQ(m.LoadFromFile(dir.file("bad.tif"), ftTIFF), r.Result);
    EXPECT_EQ(m.IEMBitmap()->Count(), r.Images);
    EXPECT_NE(m.LastError().find("34925"), std::string::npos) << m.LastError();
    EXPECT_EQ(FirstPixel(*m.IEMBitmap(), 0), "ff0000");
    if (r.Allow) {
      EXPECT_EQ(FirstPixel(*m.IEMBitmap(), 2), "0000ff");
    }
  }
}

// The corpus's multi-page TIFF: as many images as tiffinfo lists
// directories, of the sizes it lists, with PIL's pixels.
TEST(MioLoad, CorpusMultipageTiffAgainstTiffinfoAndPil) {
  const std::string path = lmrtest::CorpusPath("pillow/multipage.tiff");
  lmrtest::ToolResult info = lmrtest::RunToolOk("tiffinfo", {path});
  std::vector<std::pair<int, int>> sizes;
  for (size_t at = 0; (at = info.out.find("Image Width: ", at)) != std::string::npos; ++at) {
    int w = 0, h = 0;
    std::sscanf(info.out.c_str() + at, "Image Width: %d Image Length: %d", &w, &h);
    sizes.emplace_back(w, h);
  }
  ASSERT_GE(sizes.size(), 2u);
  TDerorIrMIO m;
  ASSERT_TRUE(m.LoadFromFile(path, 0)) << m.LastError();
  ASSERT_EQ(m.IEMBitmap()->Count(), (int)sizes.size());
  lmrtest::TempDir dir;
  lmrtest::ToolResult pil = lmrtest::RunToolOk(
      lmrtest::kPython, {"-c",
                         "import sys\nfrom PIL import Image, ImageSequence\n"
                         "for p in ImageSequence.Iterator(Image.open(sys.argv[1])):\n"
                         "  q = p.convert('RGB')\n"
                         "  print(' '.join('%02x%02x%02x' % q.getpixel((x, y)) for y in range(q.height) for x in "
                         "range(q.width)))\n",
                         path});
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = pil.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(pil.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), sizes.size());
  for (size_t k = 0; k < sizes.size(); ++k) {
    TIEBitmap b;
    ASSERT_TRUE(m.IEMBitmap()->CopyToIEBitmap((int)k, b));
    EXPECT_EQ(b.Width(), sizes[k].first);
    EXPECT_EQ(b.Height(), sizes[k].second);
    std::string ours;
    for (int y = 0; y < b.Height(); ++y)
      for (int x = 0; x < b.Width(); ++x) ours += (ours.empty() ? "" : " ") + Hex(b.GetPixelRGB(x, y));
    EXPECT_EQ(ours, lines[k]) << "page " << k;
    EXPECT_EQ(m.GetParams((int)k)->ImageCount(), (int)sizes.size());
  }
}

// Animations of three makers, each image composed as ImageMagick composes
// it, with the delays in milliseconds.
TEST(MioLoad, GifCompositionMatchesConvertCoalesce) {
  lmrtest::TempDir dir;
  // gifsicle: frames at offsets over a larger screen, with "restore
  // previous" and "background" disposal and a delay of 0 after 7.
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "40x30", "xc:#2040c0", dir.file("screen.gif")});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "12x9", "xc:#e01010", dir.file("a.gif")});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "10x14", "xc:#10e010", dir.file("b.gif")});
  lmrtest::RunToolOk("/usr/bin/convert",
                     {"-size", "9x7", "xc:#f0f000", "-fill", "#000000", "-draw", "point 3,3", "-transparent",
                      "#000000", dir.file("c.gif")});
  lmrtest::RunToolOk("gifsicle", {"--logical-screen", "40x30", "--disposal", "none", "-d", "7", dir.file("screen.gif"),
                                  "--disposal", "previous", "-d", "0", "-p", "5,4", dir.file("a.gif"), "--disposal",
                                  "background", "-d", "12", "-p", "20,10", dir.file("b.gif"), "--disposal", "none",
                                  "-p", "8,6", dir.file("c.gif"), "-p", "22,12", dir.file("a.gif"), "-o",
                                  dir.file("gifsicle.gif")});
  // PIL: its encoder crops frames to the changed area (offsets) and takes
  // per-frame durations and disposals.
  lmrtest::RunToolOk(lmrtest::kPython,
                     {"-c",
                      "import sys\nfrom PIL import Image, ImageDraw\n"
                      "fr = []\n"
                      "for i in range(5):\n"
                      "  im = Image.new('P', (32, 24), 0)\n"
                      "  im.putpalette([0,0,0, 255,0,0, 0,255,0, 0,0,255, 255,255,255] + [0]*(251*3))\n"
                      "  ImageDraw.Draw(im).rectangle([i*4, i*3, i*4+9, i*3+7], fill=1 + i % 4)\n"
                      "  fr.append(im)\n"
                      "fr[0].save(sys.argv[1], save_all=True, append_images=fr[1:], duration=[50, 0, 120, 30, 70],"
                      " disposal=[1, 2, 3, 1, 2], loop=0)\n",
                      dir.file("pil.gif")});
  std::vector<std::string> files = {dir.file("gifsicle.gif"), dir.file("pil.gif")};
  for (const char* name : {"dispose_bgnd.gif", "dispose_none.gif", "dispose_prev.gif", "chi.gif"})
    files.push_back(lmrtest::CorpusPath(std::string("pillow/") + name));
  for (const std::string& gif : files) {
    SCOPED_TRACE(gif);
    lmrtest::TempDir out;
    std::vector<TPam> want = Coalesced(gif, out);
    lmrtest::ToolResult delays = lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%T\n", gif});
    TDerorIrMIO m;
    ASSERT_TRUE(m.LoadFromFile(gif, 0)) << m.LastError();
    TIEMultiBitmap& c = *m.IEMBitmap();
    ASSERT_EQ(c.Count(), (int)want.size());
    int lastDelay = 100;
    const char* d = delays.out.c_str();
    for (int k = 0; k < c.Count(); ++k) {
      const int ticks = std::atoi(d);
      d = std::strchr(d, '\n') + 1;
      if (ticks > 0) lastDelay = ticks * 10;
      EXPECT_EQ(c.ImageDelayTime(k), lastDelay) << "frame " << k;
      const TIOParams& p = *m.GetParams(k);
      if (c.Count() > 1) {
        EXPECT_EQ(p.GIF_Action, ioGIF_DrawBackground);
        EXPECT_EQ(p.GIF_XPos, 0);
        EXPECT_EQ(p.GIF_YPos, 0);
      }
      TIEBitmap b;
      ASSERT_TRUE(c.CopyToIEBitmap(k, b));
      const TPam& w = want[(size_t)k];
      ASSERT_EQ(b.Width(), w.Width);
      ASSERT_EQ(b.Height(), w.Height);
      const TIEBitmap* alpha = b.GetAlphaChannel();
      int wrong = 0;
      for (int y = 0; y < w.Height; ++y)
        for (int x = 0; x < w.Width; ++x) {
          const int wa = w.Depth == 4 ? w.At(x, y, 3) : 255;
          const int oa = alpha ? alpha->GetScanLine(y)[x] : 255;
          const TRGB o = b.GetPixelRGB(x, y);
          const bool same = wa == oa && (wa == 0 || (o.r == w.At(x, y, 0) && o.g == w.At(x, y, 1) &&
                                                     o.b == w.At(x, y, 2)));
          if (!same && wrong++ < 3)
            ADD_FAILURE() << "frame " << k << " (" << x << "," << y << "): ours " << Hex(o) << "/" << oa
                          << ", convert " << int(w.At(x, y, 0)) << "," << int(w.At(x, y, 1)) << ","
                          << int(w.At(x, y, 2)) << "/" << wa;
        }
    }
  }
}

TEST(MioLoad, DispatchByNameAndType) {
  lmrtest::TempDir dir;
  MakeTiff(dir.file("two.tif"), {"red", "blue"});
  // A TIFF under a name whose extension names no type.
  lmrtest::WriteFileBytes(dir.file("two.noext"), lmrtest::ReadFileBytes(dir.file("two.tif")));
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "4x4", "xc:red", dir.file("one.png")});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "16x16", "xc:red", dir.file("icon.ico")});
  struct Row {
    std::string Name;
    bool CheckUnknown;
    bool Result;
    int Images;
    const char* Reason;  // substring of LastError when the load fails
  } rows[] = {
      {"", true, false, 0, ""},
      {dir.file("two.noext"), false, false, 0, "extension"},
      {dir.file("two.noext"), true, true, 2, ""},
      {dir.file("one.png"), false, true, 1, ""},
      {dir.file("icon.ico"), true, true, 1, ""},
  };
  for (const Row& r : rows) {
    TDerorIrMIO m;
    EXPECT_EQ(m.LoadFromFile(r.Name, r.CheckUnknown), r.Result) << r.Name;
    EXPECT_EQ(m.IEMBitmap()->Count(), r.Images) << r.Name;
    EXPECT_EQ(m.Aborting(), !r.Result);
    EXPECT_NE(m.LastError().find(r.Reason), std::string::npos) << r.Name << ": " << m.LastError();
  }
  // Content first; media names whose content is not recognised keep their
  // type by extension and go to the media reader (none is installed here).
  for (auto [name, type] : {std::pair{"clip.mpg", "MPEG"}, std::pair{"clip.wmv", "WMV"}}) {
    lmrtest::WriteFileBytes(dir.file(name), std::string("not a known content"));
    TDerorIrMIO m;
    EXPECT_FALSE(m.LoadFromFileAuto(dir.file(name)));
    EXPECT_NE(m.LastError().find(type), std::string::npos) << m.LastError();
    EXPECT_EQ(m.IEMBitmap()->Count(), 0);
  }
  {
    TDerorIrMIO m;
    EXPECT_TRUE(m.LoadFromFileAuto(dir.file("two.noext")));
    EXPECT_EQ(m.IEMBitmap()->Count(), 2);
  }
  // A single image of another type goes through the container's loader.
  TDerorIrMIO m;
  ASSERT_TRUE(m.LoadFromFile(dir.file("one.png"), 0));
  EXPECT_EQ(m.GetParams(0)->FileType, ftPNG);
  // Streams by content.
  TMemoryStream s;
  s.LoadFromFile(dir.file("two.tif"));
  TDerorIrMIO ms;
  EXPECT_TRUE(ms.LoadFromStream(s, 0));
  EXPECT_EQ(ms.IEMBitmap()->Count(), 2);
  EXPECT_EQ(ms.GetParams(1)->FileName, "");
  // Without a target nothing is loaded.
  TDerorIrMIO none;
  none.SetAttachedIEMBitmap(nullptr);
  EXPECT_FALSE(none.LoadFromFile(dir.file("two.tif"), 0));
}

// An abort asked for from OnProgress ends a load after the frame being
// reported, also where damaged pages are allowed.
TEST(MioLoad, AbortFromOnProgressStopsTheLoad) {
  lmrtest::TempDir dir;
  MakeTiff(dir.file("five.tif"), kFive);
  for (bool allow : {false, true}) {
    TDerorIrMIO m;
    m.AllowMalformedPages = allow;
    m.OnProgress = [&](void*, int per) {
      if (m.IEMBitmap()->Count() == 2 && per < 100) m.SetAborting(true);
    };
    int finished = 0;
    m.OnFinishWork = [&](void*) { ++finished; };
    EXPECT_FALSE(m.LoadFromFile(dir.file("five.tif"), 0));
    EXPECT_EQ(m.IEMBitmap()->Count(), 2) << allow;
    EXPECT_EQ(finished, 1);
  }
}

// A view going away leaves the component without a target.
TEST(MioLoad, AttachmentStates) {
  TFakeMView view;
  TDerorIrMIO m;
  TIEMultiBitmap* own = m.IEMBitmap();
  ASSERT_NE(own, nullptr);
  m.SetAttachedMView(&view);
  EXPECT_EQ(m.IEMBitmap(), &view.Images);
  m.SetAttachedIEMBitmap(nullptr);  // keeps the view
  EXPECT_EQ(m.AttachedMView(), &view);
  m.SetAttachedMView(nullptr);  // a fresh container of its own
  EXPECT_NE(m.IEMBitmap(), nullptr);
  EXPECT_EQ(m.IEMBitmap()->Count(), 0);
  TIEMultiBitmap external;
  auto m2 = TDerorIrMIO::CreateFromIEMBitmap(&external);
  EXPECT_EQ(m2->IEMBitmap(), &external);
}

}  // namespace

namespace {

// The component keeps each picture's reader warnings, after "picture N: ",
// with their kind: a cut JPEG (read image by image), the cut last page of a
// TIFF (read by the component's frame loop) and a whole JPEG with stray
// bytes (a warning that is no cut).
TEST(MioLoad, KeepsEachPicturesReaderWarnings) {
  lmrtest::TempDir dir;
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "64x48", "plasma:fractal", "-seed", "2", dir.file("a.jpg")});
  // PIL writes each page's directory before its pixels.
  lmrtest::RunToolOk("/usr/bin/python3",
                     {"-c", "import sys; from PIL import Image; a = Image.new('RGB', (64, 48), 'red'); "
                            "a.save(sys.argv[1], save_all=True, append_images=[Image.new('RGB', (64, 48), 'blue')])",
                      dir.file("two.tif")});
  const std::vector<uint8_t> Jpeg = lmrtest::ReadFileBytes(dir.file("a.jpg"));
  lmrtest::WriteFileBytes(dir.file("cut.jpg"), Jpeg.data(), Jpeg.size() / 2);
  const std::vector<uint8_t> Tiff = lmrtest::ReadFileBytes(dir.file("two.tif"));
  lmrtest::WriteFileBytes(dir.file("cut.tif"), Tiff.data(), Tiff.size() - 200);
  std::vector<uint8_t> Junk = Jpeg;
  for (size_t i = 2; i + 1 < Junk.size(); ++i)
    if (Junk[i] == 0xFF && Junk[i + 1] == 0xDB) {
      Junk.insert(Junk.begin() + long(i), {1, 2, 3, 4});
      break;
    }
  lmrtest::WriteFileBytes(dir.file("junk.jpg"), Junk);
  const struct {
    const char* Name;
    const char* Warning;  // the start of the first warning
    TIEWarnKind Kind;
  } Rows[] = {
      {"cut.jpg", "JPEG: Premature end of JPEG file", TIEWarnKind::DataEnded},
      {"cut.tif", "picture 2: TIFF: the file holds", TIEWarnKind::DataEnded},
      {"junk.jpg", "JPEG: Corrupt JPEG data: 4 extraneous bytes before marker 0xdb", TIEWarnKind::Other},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    TDerorIrMIO M;
    ASSERT_TRUE(M.LoadFromFile(dir.file(R.Name))) << M.LastError();
    ASSERT_FALSE(M.LastWarnings().empty());
    EXPECT_EQ(M.LastWarnings().front().rfind(R.Warning, 0), 0u) << M.LastWarnings().front();
    ASSERT_EQ(M.LastWarningKinds().size(), M.LastWarnings().size());
    EXPECT_EQ(M.LastWarningKinds().front(), R.Kind);
  }
}

}  // namespace
