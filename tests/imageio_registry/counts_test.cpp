// Frame and page counts, the PDF page scan, the JPEG quality estimate,
// square pixels and page deletion.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "codecs/jpeg/jpegfilt.h"
#include "iebitmap.h"
#include "front/iecounts.h"
#include "record/iefiletypes.h"
#include "front/ieframecodecs.h"
#include "platform/rtl/rtlexcept.h"
#include "record/ioparams.h"
#include "registry_fixture.h"
#include "testsupport.h"

namespace {

class CountsTest : public RegistryTest {
  TIEFrameCodecsScope fFrameCodecs;
};

std::string FileText(const std::string& path) {
  auto b = lmrtest::ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

}  // namespace

TEST_F(CountsTest, PdfPageScan) {
  // The scan serves when the PDF engine is not there.
  IECodecs.IsPdfiumAvailable = nullptr;
  struct Row {
    const char* why;
    std::string text;
    int32_t pages;
  };
  const Row rows[] = {
      {"root page tree", "%PDF-1.4\n1 0 obj << /Type /Pages /Kids [3 0 R] /Count 12 >> endobj", 12},
      {"number right before >>", "1 0 obj << /Type /Pages /Kids [3 0 R] /Count 12>> endobj", 0},
      {"page-tree node below the root is skipped",
       "<< /Type /Pages /Parent 1 0 R /Count 4 >> << /Count 7 /Type /Pages >>", 7},
      {"only nodes with a parent", "<< /Type /Pages /Parent 1 0 R /Count 4 >>", 0},
      {"dictionary without /Count", "<< /Type /Pages >> << /Type /Catalog >>", 0},
      {"count that is not a number", "<< /Type /Pages /Count x1 >>", 0},
      {"count beyond 32 bits", "<< /Type /Pages /Count 99999999999 >>", 0},
      {"dictionary never closed", "<< /Type /Pages /Count 5 ", 0},
      {"no dictionary", "%PDF-1.4 nothing here", 0},
      // The search restarts after the byte that broke a partial match.
      {"pattern inside a failed partial match", "<< /Type /Pages //Count 3 >>", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    auto s = StreamOf("xx" + r.text, 2);
    EXPECT_EQ(CountPdfPages(*s, ""), r.pages);
    EXPECT_EQ(s->Position(), 2);
  }
}

TEST_F(CountsTest, PdfPagesThroughTheEngineWhenAvailable) {
  // Three pages behind a password, their page tree in an encrypted object
  // stream: the engine counts them, the text scan finds no page tree.
  lmrtest::TempDir dir;
  lmrtest::RunToolOk(lmrtest::kPython, {"-c",
                                        "import sys\n"
                                        "from PIL import Image\n"
                                        "ims = [Image.new('RGB', (8, 6), (60 * i, 0, 0)) for i in range(3)]\n"
                                        "ims[0].save(sys.argv[1], save_all=True, append_images=ims[1:])\n",
                                        dir.file("plain.pdf")});
  lmrtest::RunToolOk("qpdf", {"--object-streams=generate", "--encrypt", "pw", "owner", "256", "--",
                              dir.file("plain.pdf"), dir.file("locked.pdf")});
  ASSERT_TRUE(IECodecs.IsPdfiumAvailable != nullptr && IECodecs.IsPdfiumAvailable(false, true));
  const std::vector<uint8_t> bytes = lmrtest::ReadFileBytes(dir.file("locked.pdf"));
  auto s = StreamOf(std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(CountPdfPages(*s, "pw"), 3);
  EXPECT_EQ(s->Position(), 0);
  EXPECT_THROW(CountPdfPages(*s, "wrong"), EPdfException);  // the engine says "Invalid password"
  EXPECT_EQ(s->Position(), 0);
  // Without the registry's PDF entry the text scan is used.
  RemoveFormatInfo(ftPDF);
  EXPECT_EQ(CountPdfPages(*s, "pw"), 0);
}

TEST_F(CountsTest, FileFrameCounts) {
  lmrtest::TempDir dir;
  lmrtest::RunToolOk(lmrtest::kPython, {"-c",
                                        "import sys\n"
                                        "from PIL import Image\n"
                                        "Image.new('RGB', (5, 4)).save(sys.argv[1] + '/a.png')\n",
                                        dir.path()});
  EXPECT_EQ(GetFileFrameCount(dir.file("a.png")), 1);  // by its extension, no codec needed

  lmrtest::WriteFileBytes(dir.file("clip.dat"), "unknown content");
  EXPECT_EQ(GetFileFrameCount(dir.file("clip.dat")), 0);
  IEMediaFileFrameCount = [](const std::string&) -> int32_t { return 7; };
  EXPECT_EQ(GetFileFrameCount(dir.file("clip.dat")), 7);
  IEMediaFileFrameCount = nullptr;

  lmrtest::WriteFileBytes(dir.file("anim.gif"), "GIF89a and some more bytes");
  IEFrameCodecs().GifDeleteFrame = [](const std::string&, int32_t index, bool write) -> int32_t {
    if (index != -1 || write) return -100;
    return 3;
  };
  EXPECT_EQ(GetFileFrameCount(dir.file("anim.gif")), 3);
  IEFrameCodecs().GifDeleteFrame = [](const std::string&, int32_t, bool) -> int32_t { throw EReadError("bad"); };
  EXPECT_EQ(GifFileFrameCount(dir.file("anim.gif")), 0);

  IECodecs.IsPdfiumAvailable = nullptr;  // the scan of a PDF without the engine
  lmrtest::WriteFileBytes(dir.file("doc.pdf"), "%PDF-1.4 << /Type /Pages /Count 9 >>");
  EXPECT_EQ(GetFileFrameCount(dir.file("doc.pdf")), 9);

  // A cursor holds the images its directory lists; a file that is no cursor
  // counts -1.
  lmrtest::WriteFileBytes(dir.file("c.cur"), IconFile({{4, 3}, {2, 2}}, true));
  EXPECT_EQ(CurFileImageCount(dir.file("c.cur")), 2);
  lmrtest::WriteFileBytes(dir.file("n.cur"), "12345");
  EXPECT_EQ(CurFileImageCount(dir.file("n.cur")), -1);
  EXPECT_THROW(TiffFileImageCount(dir.file("missing.tif")), EFOpenError);
  EXPECT_THROW(EstimateJpegFileQuality(dir.file("missing.jpg")), EFOpenError);
}

TEST_F(CountsTest, JpegQualityIsTheMeanOfTheTableEstimates) {
  EXPECT_EQ(EstimateJpegStreamQuality(*StreamOf("jpeg")), 0) << "no quantisation table";
  EXPECT_EQ(EstimateJpegStreamQuality(*StreamOf("\xFF\xD8\xFF\xD9")), 0);
  for (int32_t Quality : {40, 75, 95}) {
    SCOPED_TRACE(Quality);
    auto s = StreamOf(Written([&](TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Pr) {
      P.JPEG_Quality = Quality;
      WriteJpegStream(S, B, P, Pr);
    }));
    EXPECT_NEAR(EstimateJpegStreamQuality(*s), Quality, 1);
  }
  // Luminance and chrominance tables of two qualities (cjpeg's per-table
  // setting) in one DQT segment: the estimate is their mean. cjpeg writes a
  // segment per table; the second table joins the first one's segment.
  lmrtest::TempDir D;
  std::string Ppm = "P6\n16 16\n255\n";
  for (int i = 0; i < 16 * 16; ++i) Ppm += std::string{char(i), char(255 - i), char(i * 7)};
  std::ofstream(D.file("in.ppm"), std::ios::binary) << Ppm;
  lmrtest::RunToolOk("cjpeg", {"-quality", "40,90", "-outfile", D.file("two.jpg"), D.file("in.ppm")});
  const std::vector<uint8_t> J = lmrtest::ReadFileBytes(D.file("two.jpg"));
  std::string Two(J.begin(), J.end());
  const size_t First = Two.find(std::string("\xFF\xDB\x00\x43\x00", 5)),
               Second = Two.find(std::string("\xFF\xDB\x00\x43\x01", 5));
  ASSERT_TRUE(First != std::string::npos && Second == First + 69) << "cjpeg's two 8-bit tables";
  Two.erase(Second, 4);     // the second segment's marker and length
  Two[First + 3] = char(0x84);  // one segment: 2 + 2 x 65 bytes
  EXPECT_NEAR(EstimateJpegStreamQuality(*StreamOf(Two)), 65, 1);
}

TEST_F(CountsTest, SquarePixels) {
  struct Row {
    int w, h, dpiX, dpiY;
    bool filtered;
    TIEPixelFormat format;
    int newW, newH;
    TIEPixelFormat newFormat;
  };
  const Row rows[] = {
      {600, 400, 300, 150, true, ie8g, 600, 800, ie24RGB},  // wider than tall: height grows
      {400, 600, 150, 300, false, ie8g, 800, 600, ie8g},    // taller: width grows, format kept
      {40, 30, 300, 300, true, ie8g, 40, 30, ie8g},         // square already
      {40, 30, 0, 300, true, ie8g, 40, 30, ie8g},           // no resolution
      {40, 30, 2147483647, 1, true, ie8g, 40, 30, ie8g},    // side beyond an Integer: left alone
      {40, 30, 1, 2147483647, true, ie8g, 40, 30, ie8g},    // side below one pixel: left alone
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " at " + std::to_string(r.dpiX) + "x" +
                 std::to_string(r.dpiY));
    TIEBitmap bmp(r.w, r.h, r.format);
    bmp.Fill(100);
    bmp.AlphaChannel()->FillRect(0, 0, r.w / 2 - 1, r.h - 1, 0);  // left half transparent
    bmp.AlphaChannel()->Full = false;
    TIOParams params(&bmp);
    params.SetWidth(r.w);
    params.SetHeight(r.h);
    params.SetDpiX(r.dpiX);
    params.SetDpiY(r.dpiY);
    MakeSquarePixels(bmp, params, r.filtered);
    EXPECT_EQ(bmp.Width(), r.newW);
    EXPECT_EQ(bmp.Height(), r.newH);
    EXPECT_EQ(bmp.PixelFormat(), r.newFormat);
    EXPECT_EQ(params.Width(), r.newW);
    EXPECT_EQ(params.Height(), r.newH);
    ASSERT_TRUE(bmp.HasAlphaChannel());
    EXPECT_EQ(bmp.GetAlphaChannel()->Width(), r.newW);
    EXPECT_EQ(bmp.GetAlphaChannel()->GetScanLine(r.newH - 1)[0], 0);
    EXPECT_EQ(bmp.GetAlphaChannel()->GetScanLine(0)[r.newW - 1], 255);
    if (r.newW != r.w || r.newH != r.h) {
      EXPECT_EQ(params.DpiX(), 300);
      EXPECT_EQ(params.DpiY(), 300);
      EXPECT_EQ(bmp.GetPixelRGB(r.newW - 1, r.newH - 1), (TRGB{100, 100, 100}));
    }
  }
}

TEST_F(CountsTest, PageDeletionReplacesTheFileOnlyOnSuccess) {
  lmrtest::TempDir dir;
  const std::string tif = dir.file("pages.tif"), gif = dir.file("anim.gif");
  const std::string original = "0123456789ABCDEF";

  // TIFF: the codec edits a copy in place; the result replaces the file.
  lmrtest::WriteFileBytes(tif, original);
  IEFrameCodecs().DeleteTiffPage = [](TStream& s, int32_t index) -> int32_t {
    if (index == 9) {
      s.SetPosition(0);
      s.WriteBuffer("XXXX", 4);  // half-done edit
      throw EIEException("Bad directory");
    }
    s.SetSize(8);
    return 1;
  };
  EXPECT_EQ(DeleteTiffPageFromFile(tif, 1), 1);
  EXPECT_EQ(FileText(tif), "01234567");
  EXPECT_ANY_THROW(DeleteTiffPageFromFile(tif, 9));
  EXPECT_EQ(FileText(tif), "01234567");
  EXPECT_THROW(DeleteTiffPageFromFile(dir.file("missing.tif"), 0), EFOpenError);

  // GIF: the codec rewrites the file it is given; a failure midway leaves
  // the user's file as it was.
  lmrtest::WriteFileBytes(gif, original);
  IEFrameCodecs().GifDeleteFrame = [](const std::string& name, int32_t index, bool write) -> int32_t {
    EXPECT_TRUE(write);
    std::ofstream(name, std::ios::binary | std::ios::trunc) << "GIF";
    if (index == 9) throw EIEException("Truncated");
    return 2;
  };
  EXPECT_ANY_THROW(DeleteGifFrameFromFile(gif, 9));
  EXPECT_EQ(FileText(gif), original);
  EXPECT_EQ(DeleteGifFrameFromFile(gif, 0), 2);
  EXPECT_EQ(FileText(gif), "GIF");
  EXPECT_THROW(DeleteGifFrameFromFile(dir.file("missing.gif"), 0), EFOpenError);
}
