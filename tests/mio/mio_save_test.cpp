// Saves of the multi-image component: multi-page TIFF and animated GIF files
// checked with libtiff, PIL and gifsicle; the selection's order; the type
// resolution; and files that stay untouched when a save fails.
#include <gtest/gtest.h>

#include "miohelpers.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"
#include "platform/rtl/sysutils.h"
#include "rtlstreams.h"

namespace {

using namespace miot;

// Five solid images of distinct colours, 10 x 8 (image 2 is 6 x 5).
const uint8_t kColours[5][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {0, 255, 255}};

void FillFive(TIEMultiBitmap& C) {
  for (int i = 0; i < 5; ++i) {
    C.AppendImage();
    TIEBitmap b;
    C.SetImage(i, *Solid(b, i == 2 ? 6 : 10, i == 2 ? 5 : 8, kColours[i][0], kColours[i][1], kColours[i][2]));
    C.SetImageDelayTime(i, 100);
  }
}

std::string ColourHex(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "%02x%02x%02x", kColours[i][0], kColours[i][1], kColours[i][2]);
  return b;
}

// "WxH rrggbb" of every frame as PIL reads the file.
std::vector<std::string> PilFrames(const std::string& Path) {
  lmrtest::ToolResult r = lmrtest::RunToolOk(
      lmrtest::kPython, {"-c",
                         "import sys\nfrom PIL import Image, ImageSequence\n"
                         "for p in ImageSequence.Iterator(Image.open(sys.argv[1])):\n"
                         "  q = p.convert('RGB')\n"
                         "  print('%dx%d %02x%02x%02x' % ((q.width, q.height) + q.getpixel((0, 0))))\n",
                         Path});
  std::vector<std::string> out;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(r.out.substr(at, nl - at));
  return out;
}

std::string Frame(int i) { return (i == 2 ? std::string("6x5 ") : std::string("10x8 ")) + ColourHex(i); }

TEST(MioSave, MultiPageTiffReadByLibtiff) {
  lmrtest::TempDir dir;
  TDerorIrMIO m;
  FillFive(*m.IEMBitmap());
  m.SaveToFile(dir.file("out.tif"), 0, false);
  ASSERT_FALSE(m.Aborting()) << m.LastError();
  lmrtest::ToolResult info = lmrtest::RunToolOk("tiffinfo", {"-D", dir.file("out.tif")});
  EXPECT_EQ(info.err, "");
  int dirs = 0;
  for (size_t at = 0; (at = info.out.find("TIFF Directory", at)) != std::string::npos; ++at) ++dirs;
  EXPECT_EQ(dirs, 5);
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) want.push_back(Frame(i));
  EXPECT_EQ(PilFrames(dir.file("out.tif")), want);
  // And through the component again, to the same pixels.
  TDerorIrMIO back;
  ASSERT_TRUE(back.LoadFromFile(dir.file("out.tif"), 0));
  ASSERT_EQ(back.IEMBitmap()->Count(), 5);
  TIEBitmap b;
  back.IEMBitmap()->CopyToIEBitmap(4, b);
  EXPECT_EQ(Hex(b.GetPixelRGB(9, 7)), ColourHex(4));
}

TEST(MioSave, AnimatedGifWithLoopExtension) {
  lmrtest::TempDir dir;
  TDerorIrMIO m;
  FillFive(*m.IEMBitmap());
  for (int i = 0; i < 5; ++i) m.GetParams(i)->GIF_DelayTime = 10 + i;
  m.SaveToFile(dir.file("out.gif"), 0, false);
  ASSERT_FALSE(m.Aborting()) << m.LastError();
  lmrtest::ToolResult info = lmrtest::RunToolOk("gifsicle", {"--info", dir.file("out.gif")});
  EXPECT_NE(info.out.find("5 images"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("loop forever"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("delay 0.14s"), std::string::npos) << info.out;
  lmrtest::TempDir out;
  std::vector<TPam> frames = Coalesced(dir.file("out.gif"), out);
  ASSERT_EQ(frames.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    char got[8];
    std::snprintf(got, sizeof got, "%02x%02x%02x", frames[(size_t)i].At(0, 0, 0), frames[(size_t)i].At(0, 0, 1),
                  frames[(size_t)i].At(0, 0, 2));
    EXPECT_EQ(got, ColourHex(i)) << i;
  }
}

// Images 4 then 1 selected: image 4 is frame 0, image 1 frame 1. Without a
// view the selection has no effect.
TEST(MioSave, SelectedOnlyKeepsTheSelectionOrder) {
  lmrtest::TempDir dir;
  TFakeMView view;
  FillFive(view.Images);
  view.Selection = {4, 1};
  TDerorIrMIO m;
  m.SetAttachedMView(&view);
  m.SaveToFile(dir.file("sel.tif"), ftTIFF, true);
  ASSERT_FALSE(m.Aborting()) << m.LastError();
  EXPECT_EQ(PilFrames(dir.file("sel.tif")), (std::vector<std::string>{Frame(4), Frame(1)}));
  TDerorIrMIO bare;
  FillFive(*bare.IEMBitmap());
  bare.SaveToFile(dir.file("all.tif"), ftTIFF, true);
  EXPECT_EQ(PilFrames(dir.file("all.tif")).size(), 5u);
}

// PostScript and PDF: one page per image in the selection's order; the PDF
// takes its texts from the container's first image.
TEST(MioSave, PostScriptAndPdfPages) {
  lmrtest::TempDir dir;
  TFakeMView view;
  FillFive(view.Images);
  view.Selection = {4, 1};
  TDerorIrMIO m;
  m.SetAttachedMView(&view);
  m.GetParams(0)->PDF_Title = "First image";
  m.GetParams(4)->PDF_Title = "Fifth image";
  m.SaveToFile(dir.file("sel.pdf"), 0, true);
  ASSERT_FALSE(m.Aborting()) << m.LastError();
  lmrtest::RunToolOk("qpdf", {"--check", dir.file("sel.pdf")});
  EXPECT_NE(lmrtest::RunToolOk("pdfinfo", {dir.file("sel.pdf")}).out.find("Title:           First image"),
            std::string::npos);
  lmrtest::RunToolOk("pdftoppm", {"-r", "72", "-png", dir.file("sel.pdf"), dir.file("p")});
  EXPECT_EQ(PilFrames(dir.file("p-1.png")).at(0).substr(PilFrames(dir.file("p-1.png")).at(0).find(' ')),
            " " + ColourHex(4));
  EXPECT_EQ(PilFrames(dir.file("p-2.png")).at(0).substr(PilFrames(dir.file("p-2.png")).at(0).find(' ')),
            " " + ColourHex(1));
  m.SaveToFile(dir.file("all.ps"), 0, false);
  ASSERT_FALSE(m.Aborting()) << m.LastError();
  lmrtest::RunToolOk("ps2pdf", {dir.file("all.ps"), dir.file("ps.pdf")});
  EXPECT_EQ(std::atoi(lmrtest::RunToolOk("qpdf", {"--show-npages", dir.file("ps.pdf")}).out.c_str()), 5);
}

// Type 0: the name's extension, then the last loaded file's, then the first
// image's type, then TIFF; types that cannot hold several images write
// nothing.
TEST(MioSave, TypeResolution) {
  lmrtest::TempDir dir;
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "4x4", "xc:red", "xc:blue", dir.file("anim.gif")});
  struct Row {
    const char* Name;
    bool LoadGifFirst;
    int FirstFileType;
    const char* Magic;  // first bytes of the file written, null: nothing written
  } rows[] = {
      {"a.jpg", false, 0, nullptr},
      {"b.gif", false, 0, "GIF89a"},
      {"c.tif", false, 0, "II*"},
      {"d", true, 0, "GIF89a"},
      {"e", false, ftJPEG, "II*"},
      {"f", false, ftGIF, "GIF89a"},
      {"g.cur", false, 0, nullptr},
      {"g.dcx", false, 0, "\xB1\x68\xDE\x3A"},
      {"h.pdf", false, 0, "%PDF-"},
      {"i.ps", false, 0, "%!PS"},
  };
  for (const Row& r : rows) {
    TDerorIrMIO m;
    if (r.LoadGifFirst) {
      ASSERT_TRUE(m.LoadFromFile(dir.file("anim.gif"), 0));
    } else {
      FillFive(*m.IEMBitmap());
    }
    if (r.FirstFileType != 0) m.GetParams(0)->FileType = r.FirstFileType;
    m.SaveToFile(dir.file(r.Name), 0, false);
    EXPECT_EQ(m.Aborting(), r.Magic == nullptr) << r.Name << ": " << m.LastError();
    if (r.Magic == nullptr) {
      EXPECT_FALSE(FileExists(dir.file(r.Name))) << r.Name;
      continue;
    }
    std::vector<uint8_t> b = lmrtest::ReadFileBytes(dir.file(r.Name));
    EXPECT_EQ(std::string(b.begin(), b.begin() + (int64_t)std::strlen(r.Magic)), r.Magic) << r.Name;
  }
  TDerorIrMIO m;
  FillFive(*m.IEMBitmap());
  TMemoryStream s;
  m.SaveToStream(s, ftAVI, false);
  EXPECT_TRUE(m.Aborting());
  EXPECT_EQ(s.Size(), 0);
}

// A save that fails part-way (image 2 holds no pixels), or that has nothing
// to write, leaves the file that was there byte for byte.
TEST(MioSave, FailedSaveLeavesTheOldFile) {
  lmrtest::TempDir dir;
  const std::string old = "the old content";
  for (const char* name : {"keep.tif", "keep.gif"}) {
    lmrtest::WriteFileBytes(dir.file(name), old);
    TDerorIrMIO m;
    FillFive(*m.IEMBitmap());
    m.IEMBitmap()->InsertImage(2);
    m.SaveToFile(dir.file(name), 0, false);
    EXPECT_TRUE(m.Aborting()) << name;
    EXPECT_NE(m.LastError(), "") << name;
    std::vector<uint8_t> now = lmrtest::ReadFileBytes(dir.file(name));
    EXPECT_EQ(std::string(now.begin(), now.end()), old) << name;

    TFakeMView view;
    FillFive(view.Images);
    TDerorIrMIO sel;
    sel.SetAttachedMView(&view);
    sel.SaveToFile(dir.file(name), 0, true);  // nothing selected
    now = lmrtest::ReadFileBytes(dir.file(name));
    EXPECT_EQ(std::string(now.begin(), now.end()), old) << name;
  }
  // No leftovers of the temporary files.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2);
}

// DICOM: the frames of one data set, read by dcmtk and by our own loop;
// frames that do not fit the first raise and leave an existing file alone.
TEST(MioSave, DicomFramesRoundTripAndMismatchesRaise) {
  lmrtest::TempDir dir;
  const std::string f = dir.file("frames.dcm");
  TDerorIrMIO m;
  for (int i = 0; i < 3; ++i) {
    m.IEMBitmap()->AppendImage();
    TIEBitmap b;
    b.Allocate(12, 7, ie8g);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 12; ++x) b.GetScanLine(y)[x] = (uint8_t)(i * 60 + x * 3 + y);
    m.IEMBitmap()->SetImage(i, b);
    m.GetParams(i)->SetDICOM_Compression(iedcRLE);
  }
  m.SaveToFile(f, 0, false);
  ASSERT_FALSE(m.Aborting()) << m.LastError();
  const lmrtest::ToolResult dump = lmrtest::RunToolOk("dcmdump", {"-q", "+P", "NumberOfFrames", f});
  EXPECT_NE(dump.out.find("[3]"), std::string::npos) << dump.out;

  // Stored values as they are, not windowed.
  const TIEParamsGlobalSettings saved = IEParamsGlobalSettings();
  IEParamsGlobalSettings().IOParamDefaults.DICOM_Range = iedrSetBlackWhite;
  TDerorIrMIO back;
  const bool loaded = back.LoadFromFile(f, 0);
  IEParamsGlobalSettings() = saved;
  ASSERT_TRUE(loaded) << back.LastError();
  ASSERT_EQ(back.IEMBitmap()->Count(), 3);
  for (int i = 0; i < 3; ++i) {
    TIEBitmap got;
    back.IEMBitmap()->CopyToIEBitmap(i, got);
    ASSERT_EQ(got.Width(), 12);
    EXPECT_EQ(got.GetScanLine(4)[5], (uint8_t)(i * 60 + 15 + 4)) << i;
    EXPECT_EQ(back.GetParams(i)->FileType, ftDICOM);
  }

  const std::vector<uint8_t> before = lmrtest::ReadFileBytes(f);
  struct Row {
    int W;
    TIEPixelFormat Pf;
    const char* Message;
  } const rows[] = {{10, ie8g, "DICOM saving: Frame sizes do not match"},
                    {12, ie24RGB, "DICOM saving: Frame pixel formats do not match"},
                    {12, ie8p, "DICOM saving: unsupported pixel format"}};
  for (const Row& r : rows) {
    TIEBitmap odd;
    odd.Allocate(r.W, 7, r.Pf);
    m.IEMBitmap()->SetImage(r.Pf == ie8p ? 0 : 2, odd);
    try {
      m.SaveToFile(f, 0, false);
      ADD_FAILURE() << "no exception: " << r.Message;
    } catch (const EIEException& e) {
      EXPECT_EQ(e.Message, r.Message);
    }
    EXPECT_EQ(lmrtest::ReadFileBytes(f), before) << r.Message;
    TIEBitmap good;
    good.Allocate(12, 7, ie8g);
    m.IEMBitmap()->SetImage(r.Pf == ie8p ? 0 : 2, good);
  }
}

}  // namespace
