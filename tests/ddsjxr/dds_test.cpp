// DDS: files of other writers and hand-built headers against PIL's decode
// (or the format's own definition where PIL has none), frame order of cube
// maps, volumes and arrays, the BC1/BC3 writer against ImageMagick's, and
// damaged files.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>

#include "ddsjxrtest.h"
#include "platform/imaging/ddscodec.h"
#include "platform/rtl/bytereader.h"

using namespace ddsjxrtest;
using namespace lmr::imaging;

namespace {

struct THdr {
  uint32_t W = 4, H = 4, Flags = 0x1007, Mips = 0, Depth = 0;
  uint32_t PfFlags = 0, BitCount = 0, Masks[4] = {0, 0, 0, 0};
  const char* FourCC = nullptr;
  uint32_t FourCCCode = 0;
  uint32_t Caps2 = 0;
  uint32_t Dxgi = 0, Dimension = 3, Misc = 0, Array = 1;  // DX10 when Dxgi != 0
};

Bytes Header(const THdr& h) {
  Bytes B(128, 0);
  std::memcpy(B.data(), "DDS ", 4);
  IEPutLE32(&B[4], 124);
  IEPutLE32(&B[8], h.Flags | (h.Mips ? 0x20000 : 0) | (h.Depth ? 0x800000 : 0));
  IEPutLE32(&B[12], h.H);
  IEPutLE32(&B[16], h.W);
  IEPutLE32(&B[24], h.Depth);
  IEPutLE32(&B[28], h.Mips);
  IEPutLE32(&B[76], 32);
  uint32_t Pf = h.PfFlags;
  if (h.FourCC || h.FourCCCode || h.Dxgi) Pf |= 4;
  IEPutLE32(&B[80], Pf);
  if (h.Dxgi)
    std::memcpy(&B[84], "DX10", 4);
  else if (h.FourCC)
    std::memcpy(&B[84], h.FourCC, 4);
  else
    IEPutLE32(&B[84], h.FourCCCode);
  IEPutLE32(&B[88], h.BitCount);
  for (int i = 0; i < 4; ++i) IEPutLE32(&B[92 + 4 * i], h.Masks[i]);
  IEPutLE32(&B[108], 0x1000);
  IEPutLE32(&B[112], h.Caps2);
  if (h.Dxgi) {
    Bytes X(20, 0);
    IEPutLE32(&X[0], h.Dxgi);
    IEPutLE32(&X[4], h.Dimension);
    IEPutLE32(&X[8], h.Misc);
    IEPutLE32(&X[12], h.Array);
    B.insert(B.end(), X.begin(), X.end());
  }
  return B;
}

TRawFrame Decode(const Bytes& File, int Index = 0) {
  TRawFrame F;
  std::string Reason;
  EXPECT_TRUE(DdsDecodeFrame(File.data(), File.size(), Index, F, Reason)) << Reason;
  return F;
}

int Count(const Bytes& File) {
  std::string Reason;
  int N = DdsFrameCount(File.data(), File.size(), Reason);
  EXPECT_GT(N, 0) << Reason;
  return N;
}

// Our decode of File against PIL's (written to a temporary file).
int DiffToPil(const lmrtest::TempDir& T, const Bytes& File, TRawFrame* Frame = nullptr) {
  lmrtest::WriteFileBytes(T.file("x.dds"), File);
  TRawFrame F = Decode(File);
  if (Frame) *Frame = F;
  return MaxDiff(Rows(F), PilDecode(T, T.file("x.dds"), LayoutOf(F.Format)));
}

}  // namespace

TEST(DdsRead, CorpusFilesMatchPil) {
  lmrtest::TempDir T;
  int Files = 0;
  for (const auto& E : std::filesystem::directory_iterator(lmrtest::CorpusPath("pillow"))) {
    if (E.path().extension() != ".dds") continue;
    ++Files;
    Bytes File = lmrtest::ReadFileBytes(E.path().string());
    TRawFrame F = Decode(File);
    // PIL has no BC1 through DX10: that one has the pixels of the DXT1 file.
    std::string Ref = E.path().string();
    if (E.path().filename() == "bc1.dds") Ref = E.path().parent_path().string() + "/dxt1-rgb-4bbp-noalpha_MipMaps-1.png";
    // BC6H: half floats to bytes may differ by one step in rounding.
    int Tolerance = E.path().filename() == "bc6h.dds" ? 1 : 0;
    EXPECT_LE(MaxDiff(Rows(F), PilDecode(T, Ref, LayoutOf(F.Format))), Tolerance) << E.path();
  }
  EXPECT_GE(Files, 10);
}

TEST(DdsRead, RandomBlocksMatchReference) {
  // 1024 random blocks per format cover every BC6H/BC7 mode and shape.
  // Signed BC6H with random bits is left out: there the sum of base and
  // delta end points mostly wraps around, which the format defines and PIL
  // 9.4 does not do (see SignedBC6HMatchesPilWhereEndPointsDoNotWrap).
  struct TCase {
    const char* Name;
    THdr H;
    int BlockBytes;
  };
  auto Four = [](const char* C) { THdr h; h.FourCC = C; return h; };
  auto Dx = [](uint32_t F) { THdr h; h.Dxgi = F; return h; };
  const TCase Cases[] = {{"DXT1", Four("DXT1"), 8}, {"DXT3", Four("DXT3"), 16}, {"DXT5", Four("DXT5"), 16},
                         {"ATI1", Four("ATI1"), 8}, {"ATI2", Four("ATI2"), 16}, {"BC5S", Four("BC5S"), 16},
                         {"BC4S", Four("BC4S"), 8}, {"BC6H", Dx(95), 16},
                         {"BC7", Dx(98), 16}};
  lmrtest::TempDir T;
  std::mt19937 Rng(27);
  for (const TCase& C : Cases) {
    THdr h = C.H;
    h.W = 128;
    h.H = 32;
    Bytes File = Header(h);
    size_t Start = File.size();
    File.resize(Start + 32 * 8 * C.BlockBytes);
    for (size_t i = Start; i < File.size(); ++i) File[i] = uint8_t(Rng());
    for (size_t b = Start; b < File.size(); b += C.BlockBytes) {
      if (h.Dxgi == 98 && File[b] == 0) File[b] = 0x80;  // no mode bit: undefined block
      if (h.Dxgi == 95 || h.Dxgi == 96) {
        int Mode = File[b] & 0x1F;  // reserved modes 19, 23, 27, 31
        if ((Mode & 3) > 1 && (Mode == 19 || Mode == 23 || Mode == 27 || Mode == 31)) File[b] ^= 0x04;
      }
    }
    TRawFrame F = Decode(File);
    lmrtest::WriteFileBytes(T.file("x.dds"), File);
    Bytes Ref;
    if (std::strcmp(C.Name, "BC4S") == 0 || std::strcmp(C.Name, "BC5S") == 0) {
      lmrtest::RunToolOk(lmrtest::kPython,
                         {PilRef(), C.Name[2] == '4' ? "bc4s" : "bc5s", T.file("x.dds"), T.file("ref.raw")});
      Ref = lmrtest::ReadFileBytes(T.file("ref.raw"));
    } else {
      Ref = PilDecode(T, T.file("x.dds"), LayoutOf(F.Format));
    }
    EXPECT_EQ(MaxDiff(Rows(F), Ref), 0) << C.Name;
  }
}

TEST(DdsRead, SignedBC6HMatchesPilOnPlainEndPoints) {
  // Mode 0b00011 (two plain 10-bit end points, no deltas). PIL 9.4 gets
  // signed deltas wrong (it neither wraps the sum nor keeps negative bases
  // negative) and interpolates signed values with another rounding, so the
  // comparison stays with plain end points, one step of tolerance, and an
  // all-negative delta-coded block is checked to clamp to black.
  struct TBits {
    uint64_t Lo = 0, Hi = 0;
    int N = 0;
    void Put(uint32_t V, int Bits) {
      for (int i = 0; i < Bits; ++i, ++N) {
        uint64_t B = (V >> i) & 1;
        if (N < 64) Lo |= B << N; else Hi |= B << (N - 64);
      }
    }
  };
  std::mt19937 Rng(96);
  THdr h;
  h.Dxgi = 96;
  h.W = 256;
  h.H = 16;
  Bytes File = Header(h);
  for (int b = 0; b < 256; ++b) {
    TBits B;
    B.Put(3, 5);
    for (int k = 0; k < 6; ++k) B.Put(Rng() & 0x3FF, 10);
    for (int i = 0; i < 16; ++i) B.Put(Rng(), i == 0 ? 3 : 4);
    for (int k = 0; k < 8; ++k) File.push_back(uint8_t(B.Lo >> (8 * k)));
    for (int k = 0; k < 8; ++k) File.push_back(uint8_t(B.Hi >> (8 * k)));
  }
  lmrtest::TempDir T;
  EXPECT_LE(DiffToPil(T, File), 1);
  // Base -413, delta -134: both end points negative, every pixel black.
  TBits B;
  B.Put(7, 5);
  for (int c = 0; c < 3; ++c) B.Put(uint32_t(-413) & 0x3FF, 10);
  for (int c = 0; c < 3; ++c) {
    B.Put(uint32_t(-134) & 0x1FF, 9);
    B.Put(1, 1);
  }
  for (int i = 0; i < 16; ++i) B.Put(uint32_t(i), i == 0 ? 3 : 4);
  h.W = h.H = 4;
  Bytes One = Header(h);
  for (int k = 0; k < 8; ++k) One.push_back(uint8_t(B.Lo >> (8 * k)));
  for (int k = 0; k < 8; ++k) One.push_back(uint8_t(B.Hi >> (8 * k)));
  TRawFrame F = Decode(One);
  EXPECT_EQ(std::count(F.Pixels.begin(), F.Pixels.end(), 0), 48);
}

TEST(DdsRead, ImageMagickFilesMatchPilAndCarryTheirMips) {
  lmrtest::TempDir T;
  lmrtest::RunToolOk("convert", {"-size", "32x16", "-seed", "4", "plasma:fractal", "(", "-size", "32x16",
                                 "gradient:", ")", "-alpha", "off", "-compose", "copy_opacity", "-composite",
                                 T.file("src.png")});
  for (const char* Comp : {"dxt1", "dxt5", "none"}) {
    std::string Out = T.file(std::string(Comp) + ".dds");
    lmrtest::RunToolOk("convert", {T.file("src.png"), "-define", std::string("dds:compression=") + Comp, Out});
    Bytes File = lmrtest::ReadFileBytes(Out);
    TRawFrame F = Decode(File);
    EXPECT_EQ(MaxDiff(Rows(F), PilDecode(T, Out, LayoutOf(F.Format))), 0) << Comp;
    // 32 x 16 has six levels down to 1 x 1.
    int N = Count(File);
    EXPECT_EQ(N, 6) << Comp;
    TRawFrame Last = Decode(File, N - 1);
    EXPECT_EQ(Last.Width, 1u);
    EXPECT_EQ(Last.Height, 1u);
  }
}

TEST(DdsRead, HandBuiltLayouts) {
  lmrtest::TempDir T;
  Bytes Px = {0, 40, 80, 120, 160, 200, 240, 255, 17, 34, 51, 68, 85, 102, 119};  // 5 x 3
  auto Pixels = [&](size_t Bpp) {
    Bytes B;
    for (size_t i = 0; i < 15; ++i)
      for (size_t k = 0; k < Bpp; ++k) B.push_back(uint8_t(Px[i] + 29 * k));
    return B;
  };
  auto With = [](Bytes H, const Bytes& D) {
    H.insert(H.end(), D.begin(), D.end());
    return H;
  };
  THdr h;
  h.W = 5;
  h.H = 3;
  {  // luminance, luminance + alpha, BGR, BGRA, DX10 RGBA: PIL reads these
    THdr L = h;
    L.PfFlags = 0x20000;
    L.BitCount = 8;
    L.Masks[0] = 0xFF;
    EXPECT_EQ(DiffToPil(T, With(Header(L), Pixels(1))), 0) << "L";
    L.PfFlags = 0x20001;
    L.BitCount = 16;
    L.Masks[3] = 0xFF00;
    EXPECT_EQ(DiffToPil(T, With(Header(L), Pixels(2))), 0) << "LA";
    THdr C = h;
    C.PfFlags = 0x40;
    C.BitCount = 24;
    C.Masks[0] = 0xFF0000, C.Masks[1] = 0xFF00, C.Masks[2] = 0xFF;
    EXPECT_EQ(DiffToPil(T, With(Header(C), Pixels(3))), 0) << "BGR";
    C.PfFlags = 0x41;
    C.BitCount = 32;
    C.Masks[3] = 0xFF000000;
    EXPECT_EQ(DiffToPil(T, With(Header(C), Pixels(4))), 0) << "BGRA";
    THdr X = h;
    X.Dxgi = 28;
    EXPECT_EQ(DiffToPil(T, With(Header(X), Pixels(4))), 0) << "DX10 RGBA";
    THdr B1 = h;  // 5 x 3 BC1: two blocks, edge pixels cut
    B1.FourCC = "DXT1";
    EXPECT_EQ(DiffToPil(T, With(Header(B1), {0x00, 0xF8, 0x1F, 0x00, 0x1B, 0xE4, 0x4E, 0xB1, 0xE0, 0x07, 0x00, 0x00,
                                             0xFF, 0x55, 0xAA, 0x00})),
              0)
        << "BC1 5x3";
  }
  {  // 16-bit 5:6:5 masks: each channel widened to eight bits by rounding
    THdr C = h;
    C.PfFlags = 0x40;
    C.BitCount = 16;
    C.Masks[0] = 0xF800, C.Masks[1] = 0x7E0, C.Masks[2] = 0x1F;
    Bytes D;
    for (int i = 0; i < 15; ++i) {
      uint16_t V = uint16_t(i * 4391);
      D.push_back(uint8_t(V));
      D.push_back(uint8_t(V >> 8));
    }
    TRawFrame F = Decode(With(Header(C), D));
    ASSERT_EQ(F.Format, TRawFormat::BGR24);
    for (int i = 0; i < 15; ++i) {
      uint16_t V = uint16_t(i * 4391);
      const uint8_t* P = &F.Pixels[(i / 5) * F.Stride + (i % 5) * 3];
      EXPECT_EQ(P[2], ((V >> 11) * 255 + 15) / 31);
      EXPECT_EQ(P[1], (((V >> 5) & 63) * 255 + 31) / 63);
      EXPECT_EQ(P[0], ((V & 31) * 255 + 15) / 31);
    }
  }
  {  // alpha only: black with the alpha
    THdr A = h;
    A.PfFlags = 0x2;
    A.BitCount = 8;
    A.Masks[3] = 0xFF;
    TRawFrame F = Decode(With(Header(A), Pixels(1)));
    ASSERT_EQ(F.Format, TRawFormat::BGRA32);
    EXPECT_EQ(F.Pixels[4 * 7 + 3], Px[7]);
    EXPECT_EQ(F.Pixels[4 * 7], 0);
  }
  // Palette: 1024 bytes of R, G, B, flags after the header, one byte an
  // index. The palette flag decides the layout; a bit count of 24 beside it
  // (left by some writers) changes nothing.
  for (uint32_t Bits : {8u, 24u}) {
    THdr P = h;
    P.PfFlags = 0x20;
    P.BitCount = Bits;
    Bytes Pal(1024);
    for (int k = 0; k < 256; ++k) Pal[4 * k] = uint8_t(k), Pal[4 * k + 1] = uint8_t(255 - k), Pal[4 * k + 2] = 7;
    TRawFrame F = Decode(With(With(Header(P), Pal), Pixels(1)));
    ASSERT_EQ(F.Format, TRawFormat::Indexed8) << Bits;
    ASSERT_EQ(F.Palette.size(), 256u);
    EXPECT_EQ(F.Palette[200], 0xFFC83707u);
    EXPECT_EQ(Rows(F), Pixels(1)) << Bits;
  }
}

TEST(DdsRead, FramesRunArrayThenMipThenSlice) {
  // Every surface is one grey value telling where it came from.
  auto Fill = [](Bytes& File, uint32_t W, uint32_t H, uint8_t V) { File.insert(File.end(), size_t(W) * H, V); };
  THdr L;
  L.PfFlags = 0x20000;
  L.BitCount = 8;
  L.Masks[0] = 0xFF;
  {  // cube map, 4 x 4 with two levels: face after face, levels within
    THdr C = L;
    C.Mips = 2;
    C.Caps2 = 0x200 | 0xFC00;
    Bytes File = Header(C);
    for (int f = 0; f < 6; ++f) {
      Fill(File, 4, 4, uint8_t(10 * f));
      Fill(File, 2, 2, uint8_t(10 * f + 1));
    }
    ASSERT_EQ(Count(File), 12);
    TRawFrame F = Decode(File, 7);
    EXPECT_EQ(F.Width, 2u);
    EXPECT_EQ(F.Pixels[0], 31);
  }
  {  // volume 4 x 4 x 4 with three levels: 4 + 2 + 1 slices
    THdr V = L;
    V.Mips = 3;
    V.Depth = 4;
    V.Caps2 = 0x200000;
    Bytes File = Header(V);
    for (int s = 0; s < 4; ++s) Fill(File, 4, 4, uint8_t(s));
    for (int s = 0; s < 2; ++s) Fill(File, 2, 2, uint8_t(10 + s));
    Fill(File, 1, 1, 20);
    ASSERT_EQ(Count(File), 7);
    EXPECT_EQ(Decode(File, 3).Pixels[0], 3);
    EXPECT_EQ(Decode(File, 5).Pixels[0], 11);
    EXPECT_EQ(Decode(File, 6).Width, 1u);
  }
  {  // DX10 array of three with two levels; the last element truncated
    THdr A;
    A.Dxgi = 61;  // R8
    A.Array = 3;
    A.Mips = 2;
    Bytes File = Header(A);
    for (int e = 0; e < 3; ++e) {
      Fill(File, 4, 4, uint8_t(50 + e));
      Fill(File, 2, 2, uint8_t(60 + e));
    }
    ASSERT_EQ(Count(File), 6);
    EXPECT_EQ(Decode(File, 3).Pixels[0], 61);
    File.resize(File.size() - 2);
    EXPECT_EQ(Count(File), 5);
  }
}

TEST(DdsWrite, PilAndConvertReadItWithinHalfADbOfImageMagick) {
  lmrtest::TempDir T;
  std::string Src = lmrtest::CorpusPath("pillow/hopper.png");
  // An alpha ramp for the BC3 case.
  lmrtest::RunToolOk("convert", {Src, "(", "-size", "128x128", "gradient:", ")", "-alpha", "off", "-compose",
                                 "copy_opacity", "-composite", T.file("alpha.png")});
  for (bool Alpha : {false, true}) {
    std::string In = Alpha ? T.file("alpha.png") : Src;
    const char* Layout = Alpha ? "bgra" : "bgr";
    TRawFrame F;
    F.Width = F.Height = 128;
    F.Format = Alpha ? TRawFormat::BGRA32 : TRawFormat::BGR24;
    F.Stride = 128 * (Alpha ? 4 : 3);
    F.Pixels = PilDecode(T, In, Layout);
    Bytes Out;
    std::string Reason;
    ASSERT_TRUE(DdsEncode(F, Out, Reason)) << Reason;
    EXPECT_EQ(std::memcmp(&Out[84], Alpha ? "DXT5" : "DXT1", 4), 0);
    lmrtest::WriteFileBytes(T.file("ours.dds"), Out);
    Bytes Ours = PilDecode(T, T.file("ours.dds"), Layout);
    ASSERT_EQ(Ours.size(), F.Pixels.size());
    // ImageMagick reads it too (its own decoder).
    auto Im = lmrtest::RunToolOk("convert", {T.file("ours.dds"), "-alpha", "off", "rgb:-"});
    EXPECT_EQ(Im.out.size(), size_t(128 * 128 * 3));
    lmrtest::RunToolOk("convert", {In, "-define", Alpha ? "dds:compression=dxt5" : "dds:compression=dxt1", "-define",
                                   "dds:mipmaps=0", T.file("im.dds")});
    Bytes Theirs = PilDecode(T, T.file("im.dds"), Layout);
    double PsOurs = Psnr(F.Pixels, Ours), PsIm = Psnr(F.Pixels, Theirs);
    EXPECT_GE(PsOurs, PsIm - 0.5) << (Alpha ? "BC3" : "BC1") << " ours " << PsOurs << " dB, ImageMagick " << PsIm;
    // Our reader agrees with PIL on it.
    EXPECT_EQ(DiffToPil(T, Out), 0);
  }
}

TEST(DdsRead, DamagedFilesFailFastWithTheirReason) {
  THdr Bc1;
  Bc1.FourCC = "DXT1";
  Bytes Good = Header(Bc1);
  Good.resize(Good.size() + 8, 0x11);
  auto Edit = [&](size_t At, uint32_t V) {
    Bytes B = Good;
    IEPutLE32(&B[At], V);
    return B;
  };
  THdr Huge = Bc1;
  Huge.W = Huge.H = 20000;
  THdr Odd = Bc1;
  Odd.FourCC = "QQQQ";
  THdr Dx = Bc1;
  Dx.FourCC = nullptr;
  Dx.Dxgi = 200;
  const Bytes DxFile = Header(Dx);
  THdr Mips = Bc1;
  Mips.Mips = 12;
  THdr NoMask;
  NoMask.PfFlags = 0x40;
  NoMask.BitCount = 32;
  THdr Side = Bc1;
  Side.W = 2000000;
  THdr Pal24;
  Pal24.PfFlags = 0x20;
  Pal24.BitCount = 24;
  Bytes PalCut = Header(Pal24);
  PalCut.resize(PalCut.size() + 500);
  THdr Bc5s;
  Bc5s.FourCC = "BC5S";
  struct TRow {
    const char* Name;
    Bytes File;
    int Index;
    const char* Reason;
  };
  const TRow Rows[] = {
      {"empty", {}, 0, "does not start with"},
      {"garbage", Bytes(300, 0x5A), 0, "does not start with"},
      {"short header", Bytes(Good.begin(), Good.begin() + 60), 0, "ends inside the header"},
      {"header size", Edit(4, 100), 0, "header size 100"},
      {"no pixels", Bytes(Good.begin(), Good.begin() + 128), 0, "truncated"},
      {"zero width", Edit(16, 0), 0, "0 x"},
      {"huge, no data", Header(Huge), 0, "truncated"},
      {"side over the limit", Header(Side), 0, "2000000"},
      {"unknown code", Header(Odd), 0, "'QQQQ' is not supported"},
      {"unknown DXGI", Header(Dx), 0, "DXGI format 200"},
      {"DX10 cut", Bytes(DxFile.begin(), DxFile.begin() + 136), 0, "inside the DX10 header"},
      {"mips", Header(Mips), 0, "12 mip levels"},
      {"no masks", Header(NoMask), 0, "no channel masks"},
      {"frame index", Good, 1, "frame 1 does not exist"},
      {"palette (bit count 24) cut", PalCut, 0, "ends inside the palette"},
      {"BC5 signed, no blocks", Header(Bc5s), 0, "4 x 4 BC5 signed surface"},
  };
  for (const TRow& R : Rows) {
    auto Start = std::chrono::steady_clock::now();
    TRawFrame F;
    std::string Reason;
    EXPECT_FALSE(DdsDecodeFrame(R.File.data(), R.File.size(), R.Index, F, Reason)) << R.Name;
    EXPECT_NE(Reason.find(R.Reason), std::string::npos) << R.Name << ": " << Reason;
    EXPECT_EQ(Reason.rfind("DDS: ", 0), 0u) << Reason;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count(), 0.5) << R.Name;
  }
}
