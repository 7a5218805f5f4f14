// The library's exports and page rendering against poppler.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <zlib.h>

#include "fixtures.h"
#include "testsupport.h"

using namespace pdfengine_test;

namespace {

std::set<std::string> TableNames() {
  std::ifstream in(LMR_DUDAV64_MAP);
  std::set<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    line.erase(std::remove_if(line.begin(), line.end(), ::isspace), line.end());
    if (line.size() > 1 && line.back() == ';' && line != "*;" && line[0] != '}' &&
        line.find(':') == std::string::npos)
      names.insert(line.substr(0, line.size() - 1));
  }
  return names;
}

TEST(PdfEngineExports, DynamicSymbolsAreExactlyTheTable) {
  std::set<std::string> table = TableNames();
  ASSERT_EQ(table.size(), 160u);
  auto r = lmrtest::RunToolOk("nm", {"-D", "--defined-only", EnginePath()});
  std::set<std::string> exported;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string addr, type, name;
    if (f >> addr >> type >> name) exported.insert(name);
  }
  EXPECT_EQ(exported, table);
  const Engine* e = E();
  ASSERT_TRUE(e);
  for (const auto& n : table) EXPECT_TRUE(dlsym(e->handle, n.c_str())) << n;
}

// Content streams are drawing operators, read under a bound of what they
// decode to: wherever one stands (the page's /Contents, a form drawn by
// it), a stream coded as an image is not read, one decoding beyond its
// stored bytes is cut, and the render says why (the caller refuses the
// page); a page drawn whole has no refusal, and the next render starts
// without the last one's.
TEST(PdfEngineContent, ContentStreamsAreBoundedAndTheRenderSaysWhy) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  const std::string Square = "0 0 1 rg 10 10 100 100 re f";
  // 64 MB of spaces behind two Deflate layers stores in a few hundred bytes.
  auto Deflate = [](const std::string& in) {
    std::string out(compressBound(uLong(in.size())), '\0');
    uLongf n = uLongf(out.size());
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), uLong(in.size()), 9);
    out.resize(n);
    return out;
  };
  const std::string Spaces = Deflate(Deflate(std::string(64 << 20, ' ') + Square));
  auto Page = [](const std::string& dict, const std::string& data) {
    return BuildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R >>",
                     StreamObj(dict, data)});
  };
  auto Form = [&](const std::string& dict, const std::string& data) {
    return BuildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /XObject << /Fm0 5 0 R >> "
                     ">> /Contents 4 0 R >>",
                     StreamObj("", "/Fm0 Do"),
                     StreamObj("/Type /XObject /Subtype /Form /BBox [0 0 300 200] " + dict, data)});
  };
  const struct {
    const char* name;
    std::string pdf;
    const char* why;  // "": drawn whole
  } rows[] = {
      {"plain", OnePage(Square), ""},
      {"under Deflate", Page("/Filter /FlateDecode", Deflate(Square)), ""},
      {"page content coded as JPEG", Page("/Filter /DCTDecode", "\xFF\xD8\xFF\xD9"),
       "a content stream is coded as an image (DCTDecode)"},
      {"form coded as JBIG2", Form("/Filter /JBIG2Decode", "xx"), "a content stream is coded as an image (JBIG2Decode)"},
      {"page content of 64 MB from two Deflate layers", Page("/Filter [/FlateDecode /FlateDecode]", Spaces),
       "a content stream decodes to more than 16777216 bytes from"},
      {"form of 64 MB from two Deflate layers", Form("/Filter [/FlateDecode /FlateDecode]", Spaces),
       "a content stream decodes to more than 16777216 bytes"},
      {"plain again", OnePage(Square), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FPDF_DOCUMENT doc = e->FPDF_LoadMemDocument64(r.pdf.data(), r.pdf.size(), nullptr);
    ASSERT_TRUE(doc);
    FPDF_PAGE page = e->FPDF_LoadPage(doc, 0);
    ASSERT_TRUE(page);
    const Rgb px = Render(e, page, 300, 200, 0, 0);
    const unsigned long need = e->DUDA_TakeRenderRefusal(nullptr, 0);
    std::string why(need, '\0');
    if (need > 0) {
      EXPECT_EQ(e->DUDA_TakeRenderRefusal(why.data(), need), need);
      why.resize(need - 1);
    }
    EXPECT_EQ(e->DUDA_TakeRenderRefusal(nullptr, 0), 0u);  // taken
    if (*r.why == 0) {
      EXPECT_EQ(why, "");
      const uint8_t* p = &px.px[(size_t(200 - 60) * 300 + 60) * 3];  // inside the square
      EXPECT_EQ(p[2], 255);
      EXPECT_EQ(p[0], 0);
    } else {
      EXPECT_NE(why.find(r.why), std::string::npos) << why;
    }
    e->FPDF_ClosePage(page);
    e->FPDF_CloseDocument(doc);
  }
}

TEST(PdfEngineExports, FeaturesOutsideTheEngineReturnTheFailureValue) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->FPDF_SetPrintMode(1), 0);
  EXPECT_EQ(e->FPDF_GetDefaultSystemFontInfo(), nullptr);
  FPDF_DOCUMENT doc = e->FPDF_CreateNewDocument();
  ASSERT_TRUE(doc);
  EXPECT_EQ(e->FPDF_LoadXFA(doc), 0);
  EXPECT_EQ(e->FPDF_ImportNPagesToOne(doc, 612, 792, 2, 2), nullptr);
  e->FPDF_CloseDocument(doc);
}

struct RenderCase {
  const char* name;
  std::string pdf;          // file contents (empty: made from PostScript)
  const char* ps;
  int rotate;               // quarter turns asked of the engine
  int flags;
  bool grey;                // compare against poppler's grey output
};

const char* kShapesPs = R"(%!PS
<< /PageSize [300 200] >> setpagedevice
1 0 0 setrgbcolor 20 20 100 80 rectfill
0 0.6 0 setrgbcolor newpath 200 100 50 0 360 arc fill
0 0 1 setrgbcolor 4 setlinewidth 10 190 moveto 290 110 lineto stroke
/Helvetica findfont 24 scalefont setfont 0 setgray 30 150 moveto (Hello World) show
showpage
)";

const char* kCmykPs = R"(%!PS
<< /PageSize [300 200] >> setpagedevice
0 1 1 0 setcmykcolor 20 20 100 80 rectfill
1 0 0 0 setcmykcolor 150 20 100 80 rectfill
0 0 0 1 setcmykcolor 20 120 230 40 rectfill
showpage
)";

std::vector<RenderCase> Cases() {
  std::string transparency = OnePage(
      "1 0 0 rg 40 40 160 100 re f /G1 gs 0 0 1 rg 100 70 160 100 re f",
      "<< /ExtGState << /G1 << /Type /ExtGState /ca 0.5 /CA 0.5 >> >> >>");
  std::string rotated = OnePage("1 0 0 rg 20 20 100 60 re f 0 0 1 rg 200 120 80 60 re f", "<< >>", "/Rotate 90");
  std::string annotated = BuildPdf(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Annots [5 0 R] >>",
       StreamObj("", "0 0 1 rg 10 10 50 50 re f"),
       "<< /Type /Annot /Subtype /Square /Rect [100 50 250 150] /C [1 0 0] /IC [0 1 0] /BS << /W 4 >> >>"});
  return {
      {"shapes", "", kShapesPs, 0, FPDF_ANNOT, false},
      {"shapes_rot90", "", kShapesPs, 1, FPDF_ANNOT, false},
      {"shapes_rot180", "", kShapesPs, 2, FPDF_ANNOT, false},
      {"shapes_rot270", "", kShapesPs, 3, FPDF_ANNOT, false},
      {"shapes_grey", "", kShapesPs, 0, FPDF_ANNOT | FPDF_GRAYSCALE, true},
      {"shapes_lcd_nosmooth", "", kShapesPs, 0, FPDF_LCD_TEXT | FPDF_RENDER_NO_SMOOTHPATH, false},
      {"cmyk", "", kCmykPs, 0, 0, false},
      {"transparency", transparency, nullptr, 0, 0, false},
      {"page_rotate", rotated, nullptr, 0, 0, false},
      {"page_rotate_plus_rot90", rotated, nullptr, 1, 0, false},
      {"annotation", annotated, nullptr, 0, FPDF_ANNOT, false},
  };
}

TEST(PdfEngineRender, MatchesPoppler) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  for (const RenderCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.file(std::string(c.name) + ".pdf");
    if (c.ps) PsToPdf(c.ps, path);
    else lmrtest::WriteFileBytes(path, c.pdf);
    FPDF_DOCUMENT doc = e->FPDF_LoadDocument(path.c_str(), nullptr);
    ASSERT_TRUE(doc) << e->FPDF_GetLastError();
    FPDF_PAGE page = e->FPDF_LoadPage(doc, 0);
    ASSERT_TRUE(page);
    // 2 pixels per point, the page's own orientation; the engine's extra
    // turn swaps the sides and poppler's picture is turned to match.
    int w = int(e->FPDF_GetPageWidthF(page) * 2 + 0.5), h = int(e->FPDF_GetPageHeightF(page) * 2 + 0.5);
    Rgb ref = Poppler(path, 1, w, h, c.grey ? std::vector<std::string>{"-gray"} : std::vector<std::string>{});
    ref = Rotate(ref, c.rotate);
    Rgb got = Render(e, page, ref.w, ref.h, c.rotate, c.flags);
    if (c.grey) {
      for (size_t i = 0; i < got.px.size(); i += 3) EXPECT_TRUE(got.px[i] == got.px[i + 1] && got.px[i] == got.px[i + 2]);
    }
    Diff d = Compare(got, ref);
    EXPECT_LE(d.mean, 2.0);
    EXPECT_LT(d.farShare, 0.01);
    e->FPDF_ClosePage(page);
    e->FPDF_CloseDocument(doc);
  }
}

// A photo drawn at exactly a half or a quarter of its size is decoded at
// that fraction (the JPEG decoder's own scaling, as djpeg -scale gives it)
// and drawn pixel for pixel; turned pages and a band of the page (the image
// clipped to part of it) give the same pixels in their places.
TEST(PdfEngineRender, PhotosDrawnAtAFractionOfTheirSize) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  const std::string jpg = tmp.file("photo.jpg");
  lmrtest::RunToolOk("/usr/bin/python3",
                     {"-c",
                      "import random,sys\n"
                      "from PIL import Image\n"
                      "random.seed(5)\n"
                      "w,h=640,480\n"
                      "im=Image.linear_gradient('L').resize((w,h)).convert('RGB')\n"
                      "im=Image.blend(im,Image.frombytes('RGB',(w,h),random.randbytes(w*h*3)),0.3)\n"
                      "im.save(sys.argv[1],quality=90)\n",
                      jpg});
  const std::vector<uint8_t> bytes = lmrtest::ReadFileBytes(jpg);
  ASSERT_GT(bytes.size(), 1000u);
  const std::string pdf = BuildPdf(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 320 240] /Resources << /XObject << /Im0 5 0 R >> >> "
       "/Contents 4 0 R >>",
       StreamObj("", "q 320 0 0 240 0 0 cm /Im0 Do Q"),
       StreamObj("/Type /XObject /Subtype /Image /Width 640 /Height 480 /ColorSpace /DeviceRGB "
                 "/BitsPerComponent 8 /Filter /DCTDecode",
                 std::string(bytes.begin(), bytes.end()))});
  FPDF_DOCUMENT doc = e->FPDF_LoadMemDocument64(pdf.data(), pdf.size(), nullptr);
  ASSERT_TRUE(doc);
  FPDF_PAGE page = e->FPDF_LoadPage(doc, 0);
  ASSERT_TRUE(page);
  auto djpeg = [&](int denom) {
    const std::string out = tmp.file("d" + std::to_string(denom) + ".ppm");
    lmrtest::RunToolOk("djpeg", {"-scale", "1/" + std::to_string(denom), "-outfile", out, jpg});
    return ReadPpm(out);
  };
  auto largest = [](const Rgb& a, const Rgb& b) {
    int most = 0;
    for (size_t i = 0; i < a.px.size() && i < b.px.size(); ++i) most = std::max(most, std::abs(a.px[i] - b.px[i]));
    return most;
  };
  const Rgb half = djpeg(2), quarter = djpeg(4);
  ASSERT_EQ(half.w, 320);
  struct Row {
    const char* name;
    const Rgb& ref;
    int rotate;
  } rows[] = {{"half", half, 0}, {"quarter", quarter, 0}, {"half turned", half, 1}, {"quarter turned twice", quarter, 2}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A document of its own: a decode kept from the row before would be
    // scaled instead.
    FPDF_DOCUMENT d = e->FPDF_LoadMemDocument64(pdf.data(), pdf.size(), nullptr);
    FPDF_PAGE p = d ? e->FPDF_LoadPage(d, 0) : nullptr;
    ASSERT_TRUE(p);
    const Rgb want = Rotate(r.ref, r.rotate);
    const Rgb got = Render(e, p, want.w, want.h, r.rotate, 0);
    e->FPDF_ClosePage(p);
    e->FPDF_CloseDocument(d);
    ASSERT_EQ(got.px.size(), want.px.size());
    EXPECT_LE(Compare(got, want).mean, 0.1);
    EXPECT_LE(largest(got, want), 2);
  }
  {
    // A band of the page at half size: the bitmap holds rows 100-139 and
    // columns 50-149 of the page.
    const int W = 100, H = 40;
    FPDF_BITMAP bm = e->FPDFBitmap_Create(W, H, 1);
    ASSERT_TRUE(bm);
    e->FPDFBitmap_FillRect(bm, 0, 0, W, H, 0xFFFFFFFF);
    e->FPDF_RenderPageBitmap(bm, page, -50, -100, 320, 240, 0, 0);
    const uint8_t* buf = static_cast<const uint8_t*>(e->FPDFBitmap_GetBuffer(bm));
    const int stride = e->FPDFBitmap_GetStride(bm);
    int most = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        for (int c = 0; c < 3; ++c)
          most = std::max(most, std::abs(int(buf[size_t(y) * stride + size_t(x) * 4 + size_t(2 - c)]) -
                                         int(half.px[(size_t(y + 100) * 320 + size_t(x + 50)) * 3 + size_t(c)])));
    EXPECT_LE(most, 2);
    e->FPDFBitmap_Destroy(bm);
  }
  {
    // A 3-byte blue-first bitmap (the program's own layout), filled with a
    // colour and drawn with a margin: the photo's colours in that order,
    // the margin keeps the fill's bytes.
    const int W = 330, H = 250, stride = W * 3 + 2;
    std::vector<uint8_t> buf(size_t(stride) * H, 0);
    FPDF_BITMAP bm = e->FPDFBitmap_CreateEx(W, H, FPDFBitmap_BGR, buf.data(), stride);
    ASSERT_TRUE(bm);
    e->FPDFBitmap_FillRect(bm, 0, 0, W, H, 0xFF204080);  // red 0x20, green 0x40, blue 0x80
    e->FPDF_RenderPageBitmap(bm, page, 5, 5, 320, 240, 0, 0);
    int most = 0;
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x)
        for (int c = 0; c < 3; ++c)
          most = std::max(most, std::abs(int(buf[size_t(y + 5) * stride + size_t(x + 5) * 3 + size_t(2 - c)]) -
                                         int(half.px[(size_t(y) * 320 + size_t(x)) * 3 + size_t(c)])));
    EXPECT_LE(most, 2);
    EXPECT_EQ(buf[0], 0x80);
    EXPECT_EQ(buf[1], 0x40);
    EXPECT_EQ(buf[2], 0x20);
    EXPECT_EQ(buf[size_t(H - 1) * stride + size_t(W - 1) * 3], 0x80);
    e->FPDFBitmap_Destroy(bm);
  }
  e->FPDF_ClosePage(page);
  e->FPDF_CloseDocument(doc);
}

// A photo drawn smaller than it is, between the fractions the decoder
// gives (decoded row by row and scaled as drawn): the picture in its place,
// its rows and colours in order, against PIL's scaling of the whole photo;
// grey too, on a turned page, and from a file cut short (its top rows).
// Drawn into 3-byte rows (painted straight into the page) it is the same
// picture as drawn into 4-byte rows.
TEST(PdfEngineRender, PhotosDrawnBetweenFractionsOfTheirSize) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  // Reference: Image.resize of the whole decoded photo, as RGB.
  auto make = [&](const char* mode, const std::string& name) {
    const std::string jpg = tmp.file(name + ".jpg");
    lmrtest::RunToolOk("/usr/bin/python3",
                       {"-c",
                        "import random,sys\n"
                        "from PIL import Image\n"
                        "random.seed(7)\n"
                        "w,h=640,480\n"
                        "g=Image.linear_gradient('L').resize((w,h))\n"
                        "im=Image.merge('RGB',(g,g.rotate(90).resize((w,h)),g.transpose(Image.Transpose.FLIP_LEFT_RIGHT)))\n"
                        "im=Image.blend(im,Image.frombytes('RGB',(w,h),random.randbytes(w*h*3)),0.05).convert(sys.argv[2])\n"
                        "im.save(sys.argv[1],quality=92)\n",
                        jpg, mode});
    return jpg;
  };
  auto reference = [&](const std::string& jpg, int w, int h) {
    const std::string out = tmp.file("ref.ppm");
    lmrtest::RunToolOk("/usr/bin/python3",
                       {"-c",
                        "import sys\nfrom PIL import Image\n"
                        "Image.open(sys.argv[1]).convert('RGB').resize((int(sys.argv[3]),int(sys.argv[4])),"
                        "Image.Resampling.BILINEAR).save(sys.argv[2])\n",
                        jpg, out, std::to_string(w), std::to_string(h)});
    return ReadPpm(out);
  };
  const std::string rgb = make("RGB", "rgb"), grey = make("L", "grey");
  struct Row {
    const char* name;
    const std::string& jpg;
    int w, h, rotate;
    double cut;  // share of the JPEG's bytes kept
    bool jfif;   // false: its JFIF segment taken out, as a camera's file has none
  } rows[] = {
      {"at 0.7 of its size", rgb, 448, 336, 0, 1, true},    // the whole photo decoded and scaled
      {"at a third", rgb, 213, 160, 0, 1, true},            // decoded at half and scaled
      {"at a fifth", rgb, 128, 96, 0, 1, true},             // decoded at a quarter
      {"without JFIF, at a third", rgb, 213, 160, 0, 1, false},
      {"grey at a third", grey, 213, 160, 0, 1, true},
      {"turned, at a third", rgb, 213, 160, 1, 1, true},
      {"cut short, at a third", rgb, 213, 160, 0, 0.6, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> bytes = lmrtest::ReadFileBytes(r.jpg);
    ASSERT_TRUE(bytes.size() > 6 && bytes[2] == 0xFF && bytes[3] == 0xE0);
    if (!r.jfif) bytes.erase(bytes.begin() + 2, bytes.begin() + 4 + (bytes[4] << 8 | bytes[5]));
    bytes.resize(size_t(double(bytes.size()) * r.cut));
    const std::string cs = &r.jpg == &grey ? "/DeviceGray" : "/DeviceRGB";
    const std::string pdf = BuildPdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 320 240] /Resources << /XObject << /Im0 5 0 R >> >> "
         "/Contents 4 0 R >>",
         StreamObj("", "q 320 0 0 240 0 0 cm /Im0 Do Q"),
         StreamObj("/Type /XObject /Subtype /Image /Width 640 /Height 480 /ColorSpace " + cs +
                       " /BitsPerComponent 8 /Filter /DCTDecode",
                   std::string(bytes.begin(), bytes.end()))});
    FPDF_DOCUMENT doc = e->FPDF_LoadMemDocument64(pdf.data(), pdf.size(), nullptr);
    FPDF_PAGE page = doc ? e->FPDF_LoadPage(doc, 0) : nullptr;
    ASSERT_TRUE(page);
    Rgb want = Rotate(reference(r.jpg, r.w, r.h), r.rotate);
    Rgb got = Render(e, page, want.w, want.h, r.rotate, 0);
    // Into 3-byte rows the photo is painted straight in: the same pixels.
    const int stride = want.w * 3;
    std::vector<uint8_t> bgr(size_t(stride) * size_t(want.h), 0);
    FPDF_BITMAP bm = e->FPDFBitmap_CreateEx(want.w, want.h, FPDFBitmap_BGR, bgr.data(), stride);
    ASSERT_TRUE(bm);
    e->FPDFBitmap_FillRect(bm, 0, 0, want.w, want.h, 0xFFFFFFFF);
    e->FPDF_RenderPageBitmap(bm, page, 0, 0, want.w, want.h, r.rotate, 0);
    e->FPDFBitmap_Destroy(bm);
    for (size_t i = 0; i < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
    EXPECT_TRUE(bgr == got.px);
    e->FPDF_ClosePage(page);
    e->FPDF_CloseDocument(doc);
    ASSERT_EQ(got.px.size(), want.px.size());
    if (r.cut < 1) {
      const size_t top = size_t(want.w) * 3 * size_t(want.h * 2 / 5);
      got.px.resize(top);
      want.px.resize(top);
      got.h = want.h = want.h * 2 / 5;
    }
    const Diff d = Compare(got, want);
    EXPECT_LE(d.mean, 1.5);
    EXPECT_EQ(d.farShare, 0);
  }
}

// A photo drawn smaller than it is and smaller than the page, with white
// page on all sides: painted straight into 3-byte rows, each row of the
// photo fills only its own width, and the page beside it stays white as
// it is in 4-byte rows.
TEST(PdfEngineRender, PhotoDrawnSmallerOnAWiderPageKeepsToItsWidth) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  const std::string jpg = tmp.file("photo.jpg");
  lmrtest::RunToolOk("/usr/bin/python3",
                     {"-c",
                      "import random,sys\n"
                      "from PIL import Image\n"
                      "random.seed(3)\n"
                      "w,h=640,480\n"
                      "im=Image.frombytes('RGB',(w,h),random.randbytes(w*h*3)).resize((w,h))\n"
                      "im.save(sys.argv[1],quality=90)\n",
                      jpg});
  const std::vector<uint8_t> bytes = lmrtest::ReadFileBytes(jpg);
  // 100 x 75 at 60 from the left and 85 from the top of a 320 x 240 page.
  const std::string pdf = BuildPdf(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 320 240] /Resources << /XObject << /Im0 5 0 R >> >> "
       "/Contents 4 0 R >>",
       StreamObj("", "q 100 0 0 75 60 80 cm /Im0 Do Q"),
       StreamObj("/Type /XObject /Subtype /Image /Width 640 /Height 480 /ColorSpace /DeviceRGB "
                 "/BitsPerComponent 8 /Filter /DCTDecode",
                 std::string(bytes.begin(), bytes.end()))});
  FPDF_DOCUMENT doc = e->FPDF_LoadMemDocument64(pdf.data(), pdf.size(), nullptr);
  FPDF_PAGE page = doc ? e->FPDF_LoadPage(doc, 0) : nullptr;
  ASSERT_TRUE(page);
  const int W = 320, H = 240;
  const Rgb got = Render(e, page, W, H, 0, 0);
  std::vector<uint8_t> bgr(size_t(W) * 3 * H, 0);
  FPDF_BITMAP bm = e->FPDFBitmap_CreateEx(W, H, FPDFBitmap_BGR, bgr.data(), W * 3);
  ASSERT_TRUE(bm);
  e->FPDFBitmap_FillRect(bm, 0, 0, W, H, 0xFFFFFFFF);
  e->FPDF_RenderPageBitmap(bm, page, 0, 0, W, H, 0, 0);
  e->FPDFBitmap_Destroy(bm);
  e->FPDF_ClosePage(page);
  e->FPDF_CloseDocument(doc);
  for (size_t i = 0; i < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
  ASSERT_EQ(got.px.size(), bgr.size());
  EXPECT_TRUE(bgr == got.px);
  // Around the photo (one pixel of slack for the edges' rounding) the page
  // is white in both.
  int notWhite = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      if (x >= 59 && x <= 160 && y >= 84 && y <= 160) continue;
      for (int c = 0; c < 3; ++c) {
        const size_t i = (size_t(y) * W + size_t(x)) * 3 + size_t(c);
        notWhite += (bgr[i] != 255) + (got.px[i] != 255);
      }
    }
  EXPECT_EQ(notWhite, 0);
}

// Rendering into a caller's buffer of each format, with an offset target
// rectangle: pixels outside it stay as they were.
TEST(PdfEngineRender, CallerBuffersAndTargetRectangle) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  std::string pdf = OnePage("0 0 0 rg 0 0 300 200 re f");
  FPDF_DOCUMENT doc = e->FPDF_LoadMemDocument64(pdf.data(), pdf.size(), nullptr);
  ASSERT_TRUE(doc);
  FPDF_PAGE page = e->FPDF_LoadPage(doc, 0);
  ASSERT_TRUE(page);
  struct Fmt { int format, bpp; };
  for (Fmt f : {Fmt{FPDFBitmap_Gray, 1}, Fmt{FPDFBitmap_BGR, 3}, Fmt{FPDFBitmap_BGRx, 4}, Fmt{FPDFBitmap_BGRA, 4}}) {
    SCOPED_TRACE(f.format);
    const int W = 40, H = 30, stride = W * f.bpp + 8;
    std::vector<uint8_t> buf(size_t(stride) * H, 0xFF);
    FPDF_BITMAP bm = e->FPDFBitmap_CreateEx(W, H, f.format, buf.data(), stride);
    ASSERT_TRUE(bm);
    EXPECT_EQ(e->FPDFBitmap_GetStride(bm), stride);
    EXPECT_EQ(e->FPDFBitmap_GetFormat(bm), f.format);
    e->FPDF_RenderPageBitmap(bm, page, 10, 5, 20, 10, 0, 0);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        bool inside = x >= 10 && x < 30 && y >= 5 && y < 15;
        uint8_t v = buf[size_t(y) * stride + size_t(x) * f.bpp];
        if (inside) EXPECT_LT(v, 30) << x << "," << y;
        else EXPECT_EQ(v, 0xFF) << x << "," << y;
      }
    // The row padding is never written.
    for (int y = 0; y < H; ++y) EXPECT_EQ(buf[size_t(y) * stride + size_t(W * f.bpp)], 0xFF);
    e->FPDFBitmap_Destroy(bm);
  }
  // FillRect writes the rectangle clipped to the bitmap in each format's
  // own bytes (grey as luminance, BGRx opaque, BGRA with the colour's
  // alpha), nothing else: not the rows around it, not the row padding.
  struct FillRow { int format, bpp; std::vector<uint8_t> px; };
  for (const FillRow& f : {FillRow{FPDFBitmap_Gray, 1, {0x8A}}, FillRow{FPDFBitmap_BGR, 3, {0x30, 0x80, 0xC0}},
                           FillRow{FPDFBitmap_BGRx, 4, {0x30, 0x80, 0xC0, 0xFF}},
                           FillRow{FPDFBitmap_BGRA, 4, {0x30, 0x80, 0xC0, 0x40}}}) {
    SCOPED_TRACE(f.format);
    const int W = 13, H = 9, stride = W * f.bpp + 5;
    std::vector<uint8_t> buf(size_t(stride) * H, 0x11);
    FPDF_BITMAP bm = e->FPDFBitmap_CreateEx(W, H, f.format, buf.data(), stride);
    ASSERT_TRUE(bm);
    e->FPDFBitmap_FillRect(bm, 4, -3, 40, 8, 0x40C08030);  // x 4..12, y 0..4 after clipping
    for (int y = 0; y < H; ++y)
      for (int i = 0; i < stride; ++i) {
        const int x = i / f.bpp;
        const bool inside = i < W * f.bpp && x >= 4 && y < 5;
        EXPECT_EQ(buf[size_t(y) * stride + size_t(i)], inside ? f.px[size_t(i % f.bpp)] : 0x11) << x << "," << y;
      }
    e->FPDFBitmap_Destroy(bm);
  }
  // A transparent background keeps its alpha where the page has nothing.
  std::string empty = OnePage("0 0 1 rg 0 0 150 200 re f");
  FPDF_DOCUMENT d2 = e->FPDF_LoadMemDocument64(empty.data(), empty.size(), nullptr);
  FPDF_PAGE p2 = e->FPDF_LoadPage(d2, 0);
  FPDF_BITMAP bm = e->FPDFBitmap_Create(30, 20, 1);
  e->FPDFBitmap_FillRect(bm, 0, 0, 30, 20, 0x00FFFFFF);
  e->FPDF_RenderPageBitmap(bm, p2, 0, 0, 30, 20, 0, 0);
  const uint8_t* px = static_cast<const uint8_t*>(e->FPDFBitmap_GetBuffer(bm));
  EXPECT_EQ(px[3], 0xFF);                 // left half painted blue, opaque
  EXPECT_EQ(px[0], 0xFF);
  EXPECT_EQ(px[(10 * 30 + 25) * 4 + 3], 0);  // right half untouched
  e->FPDFBitmap_Destroy(bm);
  e->FPDF_ClosePage(p2);
  e->FPDF_CloseDocument(d2);
  e->FPDF_ClosePage(page);
  e->FPDF_CloseDocument(doc);
}

TEST(PdfEngineRender, DeviceAndPageCoordinatesRoundTrip) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  std::string pdf = OnePage("", "<< >>", "/Rotate 90");
  FPDF_DOCUMENT doc = e->FPDF_LoadMemDocument64(pdf.data(), pdf.size(), nullptr);
  FPDF_PAGE page = e->FPDF_LoadPage(doc, 0);
  ASSERT_TRUE(page);
  EXPECT_FLOAT_EQ(e->FPDF_GetPageWidthF(page), 200);
  EXPECT_FLOAT_EQ(e->FPDF_GetPageHeightF(page), 300);
  EXPECT_EQ(e->FPDFPage_GetRotation(page), 1);
  for (int rotate = 0; rotate < 4; ++rotate) {
    double px = 0, py = 0;
    ASSERT_TRUE(e->FPDF_DeviceToPage(page, 0, 0, 400, 600, rotate, 0, 0, &px, &py));
    int dx = -1, dy = -1;
    ASSERT_TRUE(e->FPDF_PageToDevice(page, 0, 0, 400, 600, rotate, px, py, &dx, &dy));
    EXPECT_EQ(dx, 0);
    EXPECT_EQ(dy, 0);
  }
  // Unturned: the top left corner of the display is the page's (0, 0) user
  // point after /Rotate 90 (the bottom left of the unrotated page goes to
  // the top left).
  double px = 0, py = 0;
  e->FPDF_DeviceToPage(page, 0, 0, 200, 300, 0, 0, 0, &px, &py);
  EXPECT_NEAR(px, 0, 0.01);
  EXPECT_NEAR(py, 0, 0.01);
  e->FPDF_ClosePage(page);
  e->FPDF_CloseDocument(doc);
}

// Documents on several threads at once (each has its own context).
TEST(PdfEngineRender, ParallelDocuments) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  std::string path = tmp.file("shapes.pdf");
  PsToPdf(kShapesPs, path);
  auto once = [&]() {
    FPDF_DOCUMENT doc = e->FPDF_LoadDocument(path.c_str(), nullptr);
    if (!doc) return Rgb{};
    FPDF_PAGE page = e->FPDF_LoadPage(doc, 0);
    Rgb r = Render(e, page, 150, 100, 0, FPDF_ANNOT);
    e->FPDF_ClosePage(page);
    e->FPDF_CloseDocument(doc);
    return r;
  };
  Rgb expect = once();
  ASSERT_FALSE(expect.px.empty());
  std::vector<std::thread> threads;
  std::vector<int> same(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) same[size_t(t)] += once().px == expect.px ? 1 : 0;
    });
  for (auto& th : threads) th.join();
  for (int s : same) EXPECT_EQ(s, 5);
}

}  // namespace
