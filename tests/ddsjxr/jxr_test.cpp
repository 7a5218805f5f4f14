// HD Photo: files of the library's own tools decoded like their decoder
// does, our encoder read back by that decoder, resolution and metadata of
// the container, and damaged files (the decoder runs isolated, so even a
// file that crashes the library fails with a reason).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "ddsjxrtest.h"
#include "platform/imaging/jxrcodec.h"
#include "platform/rtl/bytereader.h"

using namespace ddsjxrtest;
using namespace lmr::imaging;

namespace {

TRawFrame DecodeJxr(const Bytes& File) {
  TRawFrame F;
  std::string Reason;
  EXPECT_TRUE(JxrDecodeFrame(File.data(), File.size(), 0, F, Reason)) << Reason;
  return F;
}

// A test picture in a layout, from the corpus via PIL.
TRawFrame Picture(const lmrtest::TempDir& T, const char* Layout) {
  TRawFrame F;
  F.Width = F.Height = 128;
  std::string Src = lmrtest::CorpusPath("pillow/hopper.png");
  if (std::strcmp(Layout, "bgra") == 0) {
    lmrtest::RunToolOk("convert", {Src, "(", "-size", "128x128", "gradient:", ")", "-alpha", "off", "-compose",
                                   "copy_opacity", "-composite", T.file("alpha.png")});
    Src = T.file("alpha.png");
  }
  F.Pixels = PilDecode(T, Src, Layout);
  F.Format = std::strcmp(Layout, "gray") == 0 ? TRawFormat::Gray8
             : std::strcmp(Layout, "bgr") == 0 ? TRawFormat::BGR24
                                                : TRawFormat::BGRA32;
  F.Stride = 128 * RawBytesPerPixel(F.Format);
  return F;
}

// An uncompressed RGBA TIFF (the encoder tool reads no other) whose alpha
// runs from 0 to 255 down the picture.
void RgbaTiff(const lmrtest::TempDir& T, const std::string& Out) {
  lmrtest::RunToolOk("/usr/bin/convert", {lmrtest::CorpusPath("pillow/hopper.png"), "(", "-size", "128x128", "gradient:", ")",
                                 "-alpha", "off", "-compose", "copy_opacity", "-composite", "-compress", "none",
                                 "-define", "tiff:alpha=unassociated", Out});
}

// The library's decoder on File, as rows of Layout.
Bytes ToolDecode(const lmrtest::TempDir& T, const Bytes& File, const char* Layout) {
  lmrtest::WriteFileBytes(T.file("t.jxr"), File);
  std::string Out = T.file(std::strcmp(Layout, "bgra") == 0 ? "t.tif" : "t.bmp");
  lmrtest::RunToolOk("JxrDecApp", {"-i", T.file("t.jxr"), "-o", Out});
  return PilDecode(T, Out, Layout);
}

}  // namespace

TEST(JxrRead, ToolFilesDecodeAsTheToolDoes) {
  lmrtest::TempDir T;
  lmrtest::RunToolOk("convert", {lmrtest::CorpusPath("pillow/hopper.png"), "-type", "truecolor", T.file("in.bmp")});
  lmrtest::RunToolOk("convert", {lmrtest::CorpusPath("pillow/hopper.png"), "-colorspace", "gray", T.file("in.pgm")});
  lmrtest::RunToolOk("convert", {lmrtest::CorpusPath("pillow/hopper.png"), "-depth", "16", T.file("in16.ppm")});
  RgbaTiff(T, T.file("in.tif"));
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    TRawFormat Format;
  };
  const TCase Cases[] = {
      {"lossless BGR", {"-i", T.file("in.bmp")}, TRawFormat::BGR24},
      {"lossy BGR 4:2:0", {"-i", T.file("in.bmp"), "-q", "0.6", "-d", "1"}, TRawFormat::BGR24},
      {"lossy, spatial, two-level overlap", {"-i", T.file("in.bmp"), "-q", "0.4", "-f", "-l", "2"}, TRawFormat::BGR24},
      {"gray", {"-i", T.file("in.pgm"), "-c", "2"}, TRawFormat::Gray8},
      {"48-bit", {"-i", T.file("in16.ppm"), "-c", "10"}, TRawFormat::RGB48},
      // Alpha as a second code stream and as a plane of the image's own.
      {"BGRA, planar alpha", {"-i", T.file("in.tif"), "-c", "22", "-a", "2"}, TRawFormat::BGRA32},
      {"BGRA, interleaved alpha", {"-i", T.file("in.tif"), "-c", "22", "-a", "3"}, TRawFormat::BGRA32},
      {"BGRA lossy, interleaved alpha",
       {"-i", T.file("in.tif"), "-c", "22", "-a", "3", "-q", "0.7", "-Q", "30"},
       TRawFormat::BGRA32},
  };
  for (const TCase& C : Cases) {
    std::vector<std::string> Args = C.Args;
    Args.insert(Args.end(), {"-o", T.file("x.jxr")});
    lmrtest::RunToolOk("JxrEncApp", Args);
    Bytes File = lmrtest::ReadFileBytes(T.file("x.jxr"));
    ASSERT_TRUE(JxrIsFormat(File.data(), File.size())) << C.Name;
    TRawFrame F = DecodeJxr(File);
    EXPECT_EQ(F.Format, C.Format) << C.Name;
    EXPECT_NEAR(F.DpiX, 96.0, 0.1) << C.Name;
    if (C.Format == TRawFormat::RGB48) {
      // The tool writes 16-bit PNM; compare the samples.
      lmrtest::RunToolOk("JxrDecApp", {"-i", T.file("x.jxr"), "-o", T.file("d.pnm")});
      Bytes Pnm = lmrtest::ReadFileBytes(T.file("d.pnm"));
      Bytes Ours = Rows(F);
      ASSERT_GE(Pnm.size(), Ours.size());
      size_t Off = Pnm.size() - Ours.size();
      int Diff = 0;
      for (size_t i = 0; i + 1 < Ours.size(); i += 2) {
        uint16_t A;
        std::memcpy(&A, &Ours[i], 2);
        Diff = std::max(Diff, std::abs(int(A) - int(IEGetBE16(&Pnm[Off + i]))));
      }
      EXPECT_EQ(Diff, 0) << C.Name;
    } else {
      EXPECT_EQ(MaxDiff(Rows(F), ToolDecode(T, File, LayoutOf(F.Format))), 0) << C.Name;
    }
  }
}

TEST(JxrWrite, LosslessRoundTripThroughTheToolAndLossyIsClose) {
  lmrtest::TempDir T;
  for (const char* Layout : {"bgr", "bgra", "gray"}) {
    TRawFrame In = Picture(T, Layout);
    TJxrEncodeOptions O;
    O.UseAlpha = true;
    O.DpiX = 300;
    O.DpiY = 150;
    Bytes Out;
    std::string Reason;
    ASSERT_TRUE(JxrEncode(In, O, Out, Reason)) << Reason;
    EXPECT_EQ(MaxDiff(ToolDecode(T, Out, Layout), In.Pixels), 0) << Layout;
    TRawFrame Back = DecodeJxr(Out);
    EXPECT_EQ(Back.Format, In.Format) << Layout;
    EXPECT_EQ(Rows(Back), In.Pixels) << Layout;
    EXPECT_NEAR(Back.DpiX, 300.0, 0.01);
    EXPECT_NEAR(Back.DpiY, 150.0, 0.01);

    TJxrEncodeOptions Lossy;
    Lossy.Quality = 0.7f;
    Lossy.UseAlpha = true;
    Bytes Small;
    ASSERT_TRUE(JxrEncode(In, Lossy, Small, Reason)) << Reason;
    EXPECT_LT(Small.size(), Out.size()) << Layout;
    EXPECT_GT(Psnr(ToolDecode(T, Small, Layout), In.Pixels), 30.0) << Layout;
  }
  // Without UseAlpha a BGRA picture is written as its colours.
  TRawFrame In = Picture(T, "bgra");
  Bytes Out;
  std::string Reason;
  ASSERT_TRUE(JxrEncode(In, TJxrEncodeOptions(), Out, Reason)) << Reason;
  EXPECT_EQ(DecodeJxr(Out).Format, TRawFormat::BGR24);
}

TEST(JxrWrite, WideLayoutsRoundTrip) {
  // 16-bit and float frames: written, read by the tool, read back by us.
  lmrtest::TempDir T;
  struct TCase {
    TRawFormat Format;
    bool Alpha;
  };
  for (TCase C : {TCase{TRawFormat::Gray16, false}, TCase{TRawFormat::RGB48, false}, TCase{TRawFormat::RGBA64, true},
                  TCase{TRawFormat::RGBAFloat, true}, TCase{TRawFormat::RGBAFloat, false}}) {
    TRawFrame In;
    In.Width = 37;
    In.Height = 21;
    In.Format = C.Format;
    In.Stride = 37 * RawBytesPerPixel(C.Format);
    In.Pixels.resize(In.Stride * 21);
    std::mt19937 Rng(7);
    for (size_t i = 0; i < In.Pixels.size(); i += (C.Format == TRawFormat::RGBAFloat ? 4 : 2)) {
      if (C.Format == TRawFormat::RGBAFloat) {
        float V = float(Rng() % 1500) / 1000.0f;
        if ((i / 4) % 4 == 3) V = std::min(V, 1.0f);
        std::memcpy(&In.Pixels[i], &V, 4);
      } else {
        uint16_t V = uint16_t(Rng());
        std::memcpy(&In.Pixels[i], &V, 2);
      }
    }
    TJxrEncodeOptions O;
    O.UseAlpha = C.Alpha;
    Bytes Out;
    std::string Reason;
    ASSERT_TRUE(JxrEncode(In, O, Out, Reason)) << Reason;
    lmrtest::WriteFileBytes(T.file("w.jxr"), Out);
    lmrtest::RunToolOk("JxrDecApp", {"-i", T.file("w.jxr"), "-o", T.file("w.tif")});
    TRawFrame Back = DecodeJxr(Out);
    ASSERT_EQ(Back.Format, C.Format) << int(C.Format);
    Bytes A = Rows(Back), B = In.Pixels;
    if (C.Format != TRawFormat::RGBAFloat) {
      EXPECT_EQ(A, B) << int(C.Format);
      continue;
    }
    // Float samples pass through the format's fixed-point coding: close,
    // not bit-exact; without alpha the fourth sample reads back as 1.
    double Worst = 0;
    for (size_t i = 0; i < A.size(); i += 4) {
      float X, Y;
      std::memcpy(&X, &A[i], 4);
      std::memcpy(&Y, &B[i], 4);
      if (!C.Alpha && (i / 4) % 4 == 3) Y = 1.0f;
      Worst = std::max(Worst, double(std::fabs(X - Y)));
    }
    EXPECT_LT(Worst, 2e-3) << "alpha " << C.Alpha;
  }
}

TEST(JxrRead, ContainerMetadataBecomesATiffBlock) {
  lmrtest::TempDir T;
  TRawFrame In = Picture(T, "bgr");
  Bytes Out;
  std::string Reason;
  ASSERT_TRUE(JxrEncode(In, TJxrEncodeOptions(), Out, Reason)) << Reason;
  EXPECT_TRUE(DecodeJxr(Out).Metadata.empty());
  lmrtest::WriteFileBytes(T.file("a.jxr"), Out);
  lmrtest::RunToolOk("exiftool", {"-Artist=Somebody", "-ExposureTime=1/250", "-GPSLatitude=12.5", "-GPSLatitudeRef=N",
                                  "-o", T.file("b.jxr"), T.file("a.jxr")});
  TRawFrame F = DecodeJxr(lmrtest::ReadFileBytes(T.file("b.jxr")));
  ASSERT_GE(F.Metadata.size(), 8u);
  EXPECT_EQ(std::memcmp(F.Metadata.data(), "II*\0", 4), 0);
  lmrtest::WriteFileBytes(T.file("meta.tif"), F.Metadata);
  auto R = lmrtest::RunToolOk("exiftool", {"-n", "-s", "-Artist", "-ExposureTime", "-GPSLatitude", T.file("meta.tif")});
  EXPECT_NE(R.out.find("Somebody"), std::string::npos) << R.out;
  EXPECT_NE(R.out.find("0.004"), std::string::npos) << R.out;
  EXPECT_NE(R.out.find("12.5"), std::string::npos) << R.out;
}

TEST(JxrRead, DamagedFilesFailWithTheirReason) {
  lmrtest::TempDir T;
  TRawFrame In = Picture(T, "bgr");
  Bytes Good;
  std::string Reason;
  ASSERT_TRUE(JxrEncode(In, TJxrEncodeOptions(), Good, Reason)) << Reason;
  // Finds a directory entry of Tag and answers its offset.
  auto EntryOf = [&](uint16_t Tag) {
    uint32_t Ifd = IEGetLE32(&Good[4]);
    uint16_t N = IEGetLE16(&Good[Ifd]);
    for (uint16_t i = 0; i < N; ++i)
      if (IEGetLE16(&Good[Ifd + 2 + 12 * i]) == Tag) return size_t(Ifd + 2 + 12 * i);
    ADD_FAILURE() << "no tag " << Tag;
    return size_t(0);
  };
  auto Edit = [&](size_t At, std::initializer_list<uint8_t> V) {
    Bytes B = Good;
    std::copy(V.begin(), V.end(), B.begin() + At);
    return B;
  };
  size_t W = EntryOf(0xBC80), H = EntryOf(0xBC81), Pf = EntryOf(0xBC01), Off = EntryOf(0xBCC0);
  uint32_t Ifd = IEGetLE32(&Good[4]);
  // 8000 x 8000 in the directory and in the code stream's short header,
  // with 300 KB of padding behind the small code stream: the declared
  // stream is what the size is weighed against, not the padding.
  Bytes Padded = Good;
  const uint32_t Cs = IEGetLE32(&Good[Off + 8]);
  ASSERT_NE(Good[Cs + 10] & 0x80, 0) << "short header";
  IEPutLE32(&Padded[W + 8], 8000);
  IEPutLE32(&Padded[H + 8], 8000);
  IEPutBE16(&Padded[Cs + 12], 7999);
  IEPutBE16(&Padded[Cs + 14], 7999);
  Padded.resize(Padded.size() + 300000, 0);
  // The tool's file with interleaved alpha, cut inside its code stream.
  RgbaTiff(T, T.file("in.tif"));
  lmrtest::RunToolOk("JxrEncApp", {"-i", T.file("in.tif"), "-c", "22", "-a", "3", "-o", T.file("ia.jxr")});
  Bytes Interleaved = lmrtest::ReadFileBytes(T.file("ia.jxr"));
  Interleaved.resize(Interleaved.size() / 2);
  // The tool's file with planar alpha (a second code stream at the end),
  // cut inside the alpha plane: the colour stream is whole, and the library
  // would decode the rest of the alpha from nothing.
  lmrtest::RunToolOk("JxrEncApp", {"-i", T.file("in.tif"), "-a", "2", "-o", T.file("pa.jxr")});
  Bytes Planar = lmrtest::ReadFileBytes(T.file("pa.jxr"));
  TRawFrame Whole;
  ASSERT_TRUE(JxrDecodeFrame(Planar.data(), Planar.size(), 0, Whole, Reason)) << Reason;
  Planar.resize(Planar.size() - 40);
  struct TRow {
    const char* Name;
    Bytes File;
    const char* Reason;
  };
  std::vector<TRow> Rows = {
      {"garbage", Bytes(200, 0x33), "signature"},
      {"cut in the directory", Bytes(Good.begin(), Good.begin() + Ifd + 20), "runs past the end"},
      {"entry count", Edit(Ifd, {0xFF, 0xFF}), "runs past the end"},
      {"no pixel format", Edit(Pf, {0x0F, 0xBC}), "names no pixel format"},
      {"width against code stream", Edit(W + 8, {0x40, 0x01, 0, 0}), "the code stream 128 x 128"},
      {"image offset", Edit(Off + 8, {0xF0, 0xFF, 0xFF, 0x0F}), "beyond the end"},
      {"cut in the image data", Bytes(Good.begin(), Good.begin() + Good.size() / 2), "beyond the end"},
      {"padding behind a small code stream", Padded, "claims 8000 x 8000 pixels"},
      {"interleaved alpha, cut", Interleaved, "beyond the end"},
      {"planar alpha, cut", Planar, "truncated file"},
      // A small planar picture cut at 3833 of its 4150 bytes: decoded
      // before with alpha off by up to 11 and no word.
      {"planar alpha, cut (found)", lmrtest::ReadFileBytes(lmrtest::FixturePath("ddsjxr/jxr-planar-alpha-cut.jxr")),
       "the alpha data at offset 3696 end at byte 4150, beyond the end of the file (3833 bytes; truncated file)"},
      // Passes the container checks and crashes the library (found by
      // fuzz_jxr): the isolated decoder reports it.
      {"library crash", lmrtest::ReadFileBytes(lmrtest::FixturePath("ddsjxr/jxrlib-crash.jxr")), "crashed"},
  };
  // Damaged code streams: whatever the library does with them (including
  // crashing), the call returns, and a failure carries a reason.
  std::mt19937 Rng(29);
  for (int k = 0; k < 12; ++k) {
    Bytes B = Good;
    for (int j = 0; j < 12; ++j) B[200 + Rng() % (B.size() - 200)] = uint8_t(Rng());
    Rows.push_back({"mutated", B, nullptr});
  }
  for (const TRow& R : Rows) {
    auto Start = std::chrono::steady_clock::now();
    TRawFrame F;
    std::string Why;
    bool Ok = JxrDecodeFrame(R.File.data(), R.File.size(), 0, F, Why);
    if (R.Reason) {
      EXPECT_FALSE(Ok) << R.Name;
      EXPECT_NE(Why.find(R.Reason), std::string::npos) << R.Name << ": " << Why;
    } else if (!Ok) {
      EXPECT_EQ(Why.rfind("HD Photo: ", 0), 0u) << Why;
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count(), 12.0) << R.Name;
  }
}

namespace {

// Runs Body with this process's standard output and error going to a file;
// answers what was written to them.
template <typename F>
std::string TerminalOutput(const lmrtest::TempDir& T, F&& Body) {
  std::fflush(nullptr);
  const int Saved[2] = {dup(1), dup(2)};
  const int To = open(T.file("terminal").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(To, 1);
  dup2(To, 2);
  Body();
  std::fflush(nullptr);
  dup2(Saved[0], 1);
  dup2(Saved[1], 2);
  for (int Fd : {Saved[0], Saved[1], To}) close(Fd);
  const Bytes Out = lmrtest::ReadFileBytes(T.file("terminal"));
  return std::string(Out.begin(), Out.end());
}

}  // namespace

// A directory entry the library does not know: it prints a line about it
// in the decoding child, which must not reach the program's terminal; the
// picture loads. A file it fails on keeps the reason and adds its words.
TEST(JxrRead, LibraryLinesStayOffTheTerminal) {
  lmrtest::TempDir T;
  TRawFrame In = Picture(T, "bgr");
  Bytes Good;
  std::string Reason;
  ASSERT_TRUE(JxrEncode(In, TJxrEncodeOptions(), Good, Reason)) << Reason;
  Bytes Unknown = Good;
  const uint32_t Ifd = IEGetLE32(&Unknown[4]);
  const uint16_t N = IEGetLE16(&Unknown[Ifd]);
  bool Retagged = false;
  for (uint16_t i = 0; i < N && !Retagged; ++i)
    if (IEGetLE16(&Unknown[Ifd + 2 + 12 * i]) == 0xBC82) {  // the horizontal resolution
      IEPutLE16(&Unknown[Ifd + 2 + 12 * i], 0xBC8E);
      Retagged = true;
    }
  ASSERT_TRUE(Retagged);
  TRawFrame F;
  std::string Why;
  bool Ok = false;
  const std::string Said = TerminalOutput(T, [&] { Ok = JxrDecodeFrame(Unknown.data(), Unknown.size(), 0, F, Why); });
  EXPECT_TRUE(Ok) << Why;
  EXPECT_EQ(F.Width, 128u);
  EXPECT_EQ(Said, "");
  // What the library would have said, by its decoder tool on the same file.
  lmrtest::WriteFileBytes(T.file("u.jxr"), Unknown);
  const auto Tool = lmrtest::RunTool("JxrDecApp", {"-i", T.file("u.jxr"), "-o", T.file("u.bmp")});
  EXPECT_NE((Tool.out + Tool.err).find("WMPTag"), std::string::npos) << Tool.out << Tool.err;
}
