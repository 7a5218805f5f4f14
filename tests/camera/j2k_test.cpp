// JPEG 2000 reader and writer against the reference tools: files of several
// depths and component counts made by opj_compress and decoded by
// opj_decompress, the corpus files, our files checked by opj_decompress,
// reduction, slicing and tiling, and broken data with their reasons.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <set>

#include "camerahelpers.h"
#include "codecs/jpeg2000/iej2k.h"
#include "record/ieiolib.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "record/ioparams.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/codeclib/ielibcamera.h"
#include "tests/support/testsupport.h"

using namespace cameratest;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TLibraryEnvironment);

// A test picture: Comps planes of W x H samples of Bits bits.
struct TPlanes {
  int W = 0, H = 0, Comps = 0, Bits = 8;
  std::vector<std::vector<uint32_t>> P;  // per component, row-major
  uint32_t At(int c, int x, int y) const { return P[c][size_t(y) * W + x]; }
};

TPlanes Picture(int W, int H, int Comps, int Bits) {
  TPlanes T{W, H, Comps, Bits, {}};
  const uint32_t Max = (uint32_t(1) << Bits) - 1;
  uint32_t s = 12345;
  for (int c = 0; c < Comps; ++c) {
    std::vector<uint32_t> Plane(size_t(W) * H);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        s = s * 1103515245u + 12345u;
        // Smooth gradients with some noise, so lossless coding has work.
        const uint32_t G = uint32_t((uint64_t(x + y * (c + 1)) * Max) / uint64_t(W + H * (c + 1)));
        Plane[size_t(y) * W + x] = std::min<uint32_t>(Max, G + ((s >> 16) % 5));
      }
    T.P.push_back(std::move(Plane));
  }
  return T;
}

// The raw input of opj_compress: planar, big-endian above 8 bits.
void WriteRaw(const TPlanes& T, const std::string& File) {
  Bytes B;
  for (int c = 0; c < T.Comps; ++c)
    for (uint32_t v : T.P[c]) {
      if (T.Bits > 8) B.push_back(uint8_t(v >> 8));
      B.push_back(uint8_t(v));
    }
  lmrtest::WriteFileBytes(File, B);
}

// opj_decompress's raw output (".rawl": planar, little-endian above 8 bits).
TPlanes ReadRawl(const std::string& File, int W, int H, int Comps, int Bits) {
  const Bytes B = lmrtest::ReadFileBytes(File);
  TPlanes T{W, H, Comps, Bits, {}};
  const size_t Bps = Bits > 8 ? 2 : 1;
  EXPECT_EQ(B.size(), size_t(W) * H * Comps * Bps) << File;
  if (B.size() != size_t(W) * H * Comps * Bps) return T;
  size_t i = 0;
  for (int c = 0; c < Comps; ++c) {
    std::vector<uint32_t> Plane(size_t(W) * H);
    for (auto& v : Plane) {
      v = Bps == 2 ? uint32_t(B[i] | (B[i + 1] << 8)) : B[i];
      i += Bps;
    }
    T.P.push_back(std::move(Plane));
  }
  return T;
}

uint32_t Stretch(uint32_t V, int From, int To) {
  if (From == To) return V;
  const uint64_t A = (uint64_t(1) << From) - 1, B = (uint64_t(1) << To) - 1;
  return uint32_t((uint64_t(V) * B * 2 + A) / (A * 2));
}

struct TDecoded {
  TIEBitmap B;
  TIOParams P;
  TProgress Pr;
};

void Decode(const Bytes& Data, TDecoded& D, bool Preview = false) {
  TIEMemStream S(Data.data(), int64_t(Data.size()));
  ReadJ2000Stream(S, D.B, D.P, D.Pr.Rec, Preview);
}

// Our decode equals the reference planes stretched by our rule (colours
// and, for two or four components, alpha).
// Rows >= 0 compares only the first Rows rows.
void ExpectSamePixels(const TDecoded& D, const TPlanes& Ref, const std::string& What, int Rows = -1) {
  ASSERT_EQ(D.B.Width(), Ref.W) << What;
  ASSERT_EQ(D.B.Height(), Ref.H) << What;
  const bool Grey = Ref.Comps <= 2;
  const bool Alpha = Ref.Comps == 2 || Ref.Comps == 4;
  const int Depth = Grey && Ref.Bits == 1 ? 1 : Ref.Bits <= 8 ? 8 : 16;
  ASSERT_EQ(D.B.PixelFormat(), Grey ? (Depth == 1 ? ie1g : Depth == 8 ? ie8g : ie16g) : Depth == 8 ? ie24RGB : ie48RGB)
      << What;
  ASSERT_EQ(D.B.HasAlphaChannel(), Alpha) << What;
  int Bad = 0;
  for (int y = 0; y < (Rows < 0 ? Ref.H : Rows) && Bad < 5; ++y) {
    const uint8_t* Row = D.B.GetScanLine(y);
    const uint16_t* Row16 = reinterpret_cast<const uint16_t*>(Row);
    for (int x = 0; x < Ref.W && Bad < 5; ++x) {
      uint32_t Got[3], Want[3];
      const int Colors = Grey ? 1 : 3;
      for (int c = 0; c < Colors; ++c) Want[c] = Stretch(Ref.At(c, x, y), Ref.Bits, Depth);
      if (Depth == 1) Got[0] = (Row[x >> 3] >> (7 - (x & 7))) & 1;
      else if (Grey) Got[0] = Depth == 8 ? Row[x] : Row16[x];
      else if (Depth == 8) Got[0] = Row[3 * x + 2], Got[1] = Row[3 * x + 1], Got[2] = Row[3 * x];
      else Got[0] = Row16[3 * x], Got[1] = Row16[3 * x + 1], Got[2] = Row16[3 * x + 2];
      for (int c = 0; c < Colors; ++c)
        if (Got[c] != Want[c]) {
          ADD_FAILURE() << What << " at " << x << "," << y << " channel " << c << ": " << Got[c] << " != " << Want[c];
          ++Bad;
        }
      if (Alpha) {
        const uint32_t A = Stretch(Ref.At(Ref.Comps - 1, x, y), std::min(Ref.Bits, 16), 8);
        const uint32_t GotA = const_cast<TIEBitmap&>(D.B).AlphaChannel()->GetScanLine(y)[x];
        if (GotA != A) {
          ADD_FAILURE() << What << " alpha at " << x << "," << y << ": " << GotA << " != " << A;
          ++Bad;
        }
      }
    }
  }
}

struct TCase {
  int W, H, Comps, Bits;
  const char* Ext;
  std::vector<std::string> Options;
};

// Files of opj_compress decode as opj_decompress decodes them, at full size
// and reduced.
TEST(J2kRead, ReferenceFilesOfEveryLayout) {
  lmrtest::TempDir T;
  const TCase Cases[] = {
      {61, 47, 1, 8, "j2k", {}},
      {40, 33, 1, 12, "jp2", {"-t", "16,16", "-n", "4"}},
      {50, 30, 1, 16, "j2k", {"-n", "3", "-p", "RLCP"}},
      {45, 37, 3, 8, "jp2", {"-c", "[32,32],[16,16]", "-b", "16,16"}},
      {45, 37, 3, 8, "j2k", {"-r", "20,10", "-I"}},
      {33, 21, 3, 16, "j2k", {"-t", "20,12", "-n", "3"}},
      {30, 20, 4, 8, "jp2", {"-n", "4"}},
      {30, 20, 2, 10, "j2k", {"-p", "RPCL", "-n", "4"}},
  };
  int n = 0;
  for (const TCase& C : Cases) {
    const std::string Base = T.file("c" + std::to_string(n++));
    const std::string What = std::to_string(C.Comps) + "x" + std::to_string(C.Bits) + "." + C.Ext;
    const TPlanes Src = Picture(C.W, C.H, C.Comps, C.Bits);
    // (opj_compress makes no 1-bit files; ours are checked by the writer's test.)
    WriteRaw(Src, Base + ".raw");
    std::vector<std::string> Args = {"-i", Base + ".raw", "-o", Base + "." + C.Ext, "-F",
                                     std::to_string(C.W) + "," + std::to_string(C.H) + "," + std::to_string(C.Comps) +
                                         "," + std::to_string(C.Bits) + ",u"};
    Args.insert(Args.end(), C.Options.begin(), C.Options.end());
    lmrtest::RunToolOk("opj_compress", Args);
    const Bytes File = lmrtest::ReadFileBytes(Base + "." + C.Ext);
    for (int r = 0; r <= 1; ++r) {
      lmrtest::RunToolOk("opj_decompress",
                         {"-i", Base + "." + C.Ext, "-o", Base + "_r" + std::to_string(r) + ".rawl", "-r", std::to_string(r)});
      const int RW = (C.W + (1 << r) - 1) >> r, RH = (C.H + (1 << r) - 1) >> r;
      const TPlanes Ref = ReadRawl(Base + "_r" + std::to_string(r) + ".rawl", RW, RH, C.Comps, C.Bits);
      TDecoded D;
      D.P.J2000_Reduce = r;
      Decode(File, D);
      ASSERT_TRUE(D.Pr.Ok()) << What << ": " << D.Pr.Rec.Reason;
      EXPECT_EQ(D.P.OriginalWidth, C.W);
      EXPECT_EQ(D.P.Width(), RW) << What;
      EXPECT_EQ(D.P.BitsPerSample, C.Bits) << What;
      EXPECT_EQ(D.P.SamplesPerPixel, C.Comps == 2 || C.Comps == 4 ? C.Comps - 1 : C.Comps) << What;
      ExpectSamePixels(D, Ref, What + " r" + std::to_string(r));
    }
  }
}

// The corpus's files (several tools' output: tiled, lossy, 9 and 16 bits,
// sYCC with a channel definition) against opj_decompress.
TEST(J2kRead, CorpusFiles) {
  lmrtest::TempDir T;
  struct TFile {
    const char* Name;
    int Comps, Bits;
  } Files[] = {{"pillow/test-card-lossless.jp2", 3, 8}, {"pillow/test-card-lossy-tiled.jp2", 3, 8},
               {"pillow/16bit.cropped.jp2", 1, 16},     {"pillow/9bit.j2k", 1, 9},
               {"pillow/comment.jp2", 1, 8},            {"pillow/rgb_trns_ycbc.jp2", 4, 8}};
  for (const TFile& F : Files) {
    const std::string Path = lmrtest::CorpusPath(F.Name);
    TDecoded D;
    Decode(lmrtest::ReadFileBytes(Path), D);
    ASSERT_TRUE(D.Pr.Ok()) << F.Name << ": " << D.Pr.Rec.Reason;
    lmrtest::RunToolOk("opj_decompress", {"-i", Path, "-o", T.file("ref.rawl")});
    const TPlanes Ref = ReadRawl(T.file("ref.rawl"), D.B.Width(), D.B.Height(), F.Comps, F.Bits);
    ExpectSamePixels(D, Ref, F.Name);
  }
}

// Our files: lossless round trips are exact and opj_decompress reads the
// same pixels; a rate keeps the size near its share; the slice and tile
// bounds change nothing.
TEST(J2kWrite, LosslessRoundTripsAndReferenceDecoder) {
  lmrtest::TempDir T;
  struct TW {
    TIEPixelFormat PF;
    TIOJ2000ColorSpace CS;
    int Bits;
    int Format;
  } Cases[] = {{ie24RGB, ioJ2000_RGB, 8, 0}, {ie48RGB, ioJ2000_RGB, 16, 1}, {ie8g, ioJ2000_GRAYLEV, 8, 1},
               {ie16g, ioJ2000_GRAYLEV, 16, 0}, {ie1g, ioJ2000_GRAYLEV, 1, 0}};
  for (const TW& C : Cases) {
    for (int64_t Threshold : {int64_t(300000000), int64_t(4000)}) {
      IEGetGlobalSettings().JPEG2000SliceMemoryThreshold = Threshold;
      TIEBitmap B(37, 29, C.PF);
      for (int y = 0; y < B.Height(); ++y)
        for (int i = 0; i < B.RowLen(); ++i) B.GetScanLine(y)[i] = uint8_t(i * 7 + y * 13);
      TIOParams P;
      P.J2000_ColorSpace = C.CS;
      P.BitsPerSample = C.Bits;
      P.J2000_Rate = 1;
      TMemoryStream Out;
      TProgress Pr;
      WriteJ2000Stream(Out, B, P, Pr.Rec, C.Format);
      ASSERT_TRUE(Pr.Ok()) << Pr.Rec.Reason;
      TDecoded D;
      Decode(Out.Bytes(), D);
      ASSERT_TRUE(D.Pr.Ok()) << D.Pr.Rec.Reason;
      ASSERT_EQ(D.B.PixelFormat(), C.PF);
      for (int y = 0; y < B.Height(); ++y)
        for (int x = 0; x < B.Width(); ++x)
          ASSERT_EQ(B.GetPixelRGB(x, y), D.B.GetPixelRGB(x, y))
              << "format " << C.PF << " at " << x << "," << y << " threshold " << Threshold;
      if (C.PF == ie16g || C.PF == ie48RGB) {
        for (int y = 0; y < B.Height(); ++y) {
          ASSERT_EQ(std::memcmp(D.B.GetScanLine(y), B.GetScanLine(y), size_t(B.Width()) * B.BitCount() / 8), 0);
        }
      }
      const std::string File = T.file(C.Format == 0 ? "ours.jp2" : "ours.j2k");
      lmrtest::WriteFileBytes(File, Out.Bytes());
      lmrtest::RunToolOk("opj_decompress", {"-i", File, "-o", T.file("back.rawl")});
      const int Comps = C.CS == ioJ2000_GRAYLEV ? 1 : 3;
      const TPlanes Ref = ReadRawl(T.file("back.rawl"), B.Width(), B.Height(), Comps, C.Bits);
      ExpectSamePixels(D, Ref, "ours format " + std::to_string(C.PF));
    }
  }
  IEGetGlobalSettings().JPEG2000SliceMemoryThreshold = 300000000;
}

TEST(J2kWrite, RateQualityYCbCrAndAlpha) {
  TIEBitmap B(128, 96, ie24RGB);
  for (int y = 0; y < B.Height(); ++y)
    for (int x = 0; x < B.Width(); ++x) {
      uint8_t* p = B.GetScanLine(y) + 3 * x;
      p[0] = uint8_t(x * 2), p[1] = uint8_t(y * 2 + (x & 3) * 9), p[2] = uint8_t(x + y);
    }
  const double Raw = 128.0 * 96 * 3;
  // A rate keeps about its share of the raw size (a noisy picture, which
  // needs every byte it is given).
  TIEBitmap Noisy(128, 96, ie24RGB);
  uint32_t s = 7;
  for (int y = 0; y < 96; ++y)
    for (int i = 0; i < 128 * 3; ++i) Noisy.GetScanLine(y)[i] = uint8_t((s = s * 1103515245u + 12345u) >> 24);
  for (double Rate : {0.1, 0.25}) {
    TIOParams P;
    P.J2000_Rate = Rate;
    TMemoryStream Out;
    TProgress Pr;
    WriteJ2000Stream(Out, Noisy, P, Pr.Rec, 1);
    ASSERT_TRUE(Pr.Ok()) << Pr.Rec.Reason;
    EXPECT_NEAR(double(Out.Size()), Raw * Rate, Raw * Rate * 0.1) << Rate;
  }
  // YCbCr with 2 x 2 chroma subsampling stays YCbCr in a JP2 file and
  // decodes close to the picture; a codestream stores RGB instead.
  {
    TIOParams P;
    P.J2000_ColorSpace = ioJ2000_YCbCr;
    P.J2000_SubSamplingH = P.J2000_SubSamplingV = 2;
    P.J2000_Rate = 1;
    TMemoryStream Out;
    TProgress Pr;
    WriteJ2000Stream(Out, B, P, Pr.Rec, 0);
    ASSERT_TRUE(Pr.Ok()) << Pr.Rec.Reason;
    EXPECT_EQ(P.J2000_ColorSpace, ioJ2000_YCbCr);
    TDecoded D;
    Decode(Out.Bytes(), D);
    ASSERT_TRUE(D.Pr.Ok()) << D.Pr.Rec.Reason;
    EXPECT_EQ(D.P.J2000_ColorSpace, ioJ2000_YCbCr);
    // Chroma halved both ways: a smooth picture comes back within a few
    // levels on average.
    double Err = 0;
    for (int y = 0; y < B.Height(); ++y)
      for (int i = 0; i < B.Width() * 3; ++i) Err += std::abs(int(D.B.GetScanLine(y)[i]) - int(B.GetScanLine(y)[i]));
    EXPECT_LT(Err / Raw, 4.0);
    TIOParams Q;
    Q.J2000_ColorSpace = ioJ2000_YCbCr;
    TMemoryStream Out2;
    WriteJ2000Stream(Out2, B, Q, Pr.Rec, 1);
    EXPECT_EQ(Q.J2000_ColorSpace, ioJ2000_RGB);
  }
  // An alpha channel is written and read back.
  {
    TIEBitmap A(20, 10, ie24RGB);
    A.Fill(0.5);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 20; ++x) A.AlphaChannel()->GetScanLine(y)[x] = uint8_t(x * 12);
    TIOParams P;
    P.J2000_Rate = 1;
    TMemoryStream Out;
    TProgress Pr;
    WriteJ2000Stream(Out, A, P, Pr.Rec, 0);
    ASSERT_TRUE(Pr.Ok()) << Pr.Rec.Reason;
    TDecoded D;
    Decode(Out.Bytes(), D);
    ASSERT_TRUE(D.B.HasAlphaChannel());
    EXPECT_EQ(D.P.SamplesPerPixel, 3);
    EXPECT_EQ(D.B.AlphaChannel()->GetScanLine(5)[7], 84);
  }
  // 24 bits per grey sample cannot be written: nothing reaches the stream.
  {
    TIOParams P;
    P.J2000_ColorSpace = ioJ2000_GRAYLEV;
    P.BitsPerSample = 24;
    TMemoryStream Out;
    TProgress Pr;
    WriteJ2000Stream(Out, B, P, Pr.Rec, 1);
    EXPECT_FALSE(Pr.Ok());
    EXPECT_TRUE(Contains(Pr.Rec.Reason, "24 bits")) << Pr.Rec.Reason;
    EXPECT_EQ(Out.Size(), 0);
  }
}

// Images whose origin on the reference grid is not at 0, 0 (tiles offset
// too): at every reduction the size and the pixels of opj_decompress, also
// when decoded in slices. A reduced image keeps the grid positions that are
// multiples of 2^r, so an odd origin makes it a sample shorter than half.
TEST(J2kRead, OriginOffsetsAtEveryReduction) {
  lmrtest::TempDir T;
  struct {
    int X0, Y0, W, H, Comps;
    std::vector<std::string> Options;
  } Cases[] = {
      {7, 13, 61, 37, 3, {"-t", "16,16", "-T", "3,5"}},
      {1, 0, 30, 21, 1, {}},
      {0, 5, 17, 40, 1, {"-t", "8,8", "-T", "0,1"}},
      {9, 3, 24, 24, 3, {"-p", "RLCP"}},
  };
  for (const auto& C : Cases) {
    const std::string What = "origin " + std::to_string(C.X0) + "," + std::to_string(C.Y0);
    const TPlanes Src = Picture(C.W, C.H, C.Comps, 8);
    WriteRaw(Src, T.file("o.raw"));
    std::vector<std::string> Args = {"-i", T.file("o.raw"), "-o", T.file("o.j2k"), "-n", "4", "-d",
                                     std::to_string(C.X0) + "," + std::to_string(C.Y0), "-F",
                                     std::to_string(C.W) + "," + std::to_string(C.H) + "," + std::to_string(C.Comps) + ",8,u"};
    Args.insert(Args.end(), C.Options.begin(), C.Options.end());
    lmrtest::RunToolOk("opj_compress", Args);
    const Bytes File = lmrtest::ReadFileBytes(T.file("o.j2k"));
    for (int r = 0; r <= 3; ++r) {
      const int RW = int(IEJ2KReducedSpan(C.X0, C.W, r)), RH = int(IEJ2KReducedSpan(C.Y0, C.H, r));
      lmrtest::RunToolOk("opj_decompress", {"-i", T.file("o.j2k"), "-o", T.file("o.rawl"), "-r", std::to_string(r)});
      const TPlanes Ref = ReadRawl(T.file("o.rawl"), RW, RH, C.Comps, 8);
      for (int64_t Threshold : {int64_t(300000000), int64_t(RW) * 3 * 4 * 3}) {
        IEGetGlobalSettings().JPEG2000SliceMemoryThreshold = Threshold;
        TDecoded D;
        D.P.J2000_Reduce = r;
        Decode(File, D);
        IEGetGlobalSettings().JPEG2000SliceMemoryThreshold = 300000000;
        ASSERT_TRUE(D.Pr.Ok()) << What << ": " << D.Pr.Rec.Reason;
        EXPECT_EQ(D.P.Width(), RW) << What << " r" << r;
        EXPECT_EQ(D.P.Height(), RH) << What << " r" << r;
        ExpectSamePixels(D, Ref, What + " r" + std::to_string(r) + (Threshold != 300000000 ? " sliced" : ""));
      }
    }
  }
  // The finding: origin 7, 13 and 301 x 203 pixels is 150 x 101 at half size.
  EXPECT_EQ(IEJ2KReducedSpan(7, 301, 1), 150);
  EXPECT_EQ(IEJ2KReducedSpan(13, 203, 1), 101);
}

// Reduction by the load-to size, clamping, odd sizes, and slicing with a
// last taller slice.
TEST(J2kRead, ReductionAndSlices) {
  lmrtest::TempDir T;
  const TPlanes Src = Picture(1001, 10, 1, 8);
  WriteRaw(Src, T.file("w.raw"));
  lmrtest::RunToolOk("opj_compress", {"-i", T.file("w.raw"), "-o", T.file("w.j2k"), "-F", "1001,10,1,8,u", "-n", "4"});
  const Bytes File = lmrtest::ReadFileBytes(T.file("w.j2k"));
  struct {
    int Reduce, LoadW, LoadH, Width;
  } Rows[] = {{1, 0, 0, 501}, {5, 0, 0, 126}, {-1, 250, 2, 251}, {-1, 0, 0, 1001}, {-2, 100, 100, 1001}};
  for (const auto& R : Rows) {
    TDecoded D;
    D.P.J2000_Reduce = R.Reduce;
    D.P.LoadToWidth = R.LoadW;
    D.P.LoadToHeight = R.LoadH;
    Decode(File, D);
    ASSERT_TRUE(D.Pr.Ok()) << D.Pr.Rec.Reason;
    EXPECT_EQ(D.P.Width(), R.Width) << R.Reduce;
    EXPECT_EQ(D.B.Width(), R.Width) << R.Reduce;
  }
  // 10 rows in slices: every row filled, as without slices.
  TDecoded Whole;
  Decode(File, Whole);
  IEGetGlobalSettings().JPEG2000SliceMemoryThreshold = 1001 * 3 * 4 + 1;
  TDecoded Sliced;
  Decode(File, Sliced);
  IEGetGlobalSettings().JPEG2000SliceMemoryThreshold = 300000000;
  ASSERT_TRUE(Sliced.Pr.Ok()) << Sliced.Pr.Rec.Reason;
  for (int y = 0; y < 10; ++y) EXPECT_EQ(std::memcmp(Whole.B.GetScanLine(y), Sliced.B.GetScanLine(y), 1001), 0) << y;
  // A preview sets the parameters only.
  TDecoded P;
  Decode(File, P, true);
  EXPECT_TRUE(P.B.IsEmpty());
  EXPECT_EQ(P.P.Width(), 1001);
  EXPECT_EQ(P.P.J2000_ColorSpace, ioJ2000_GRAYLEV);
}

// An abort from the progress event stops the decoding.
TEST(J2kRead, AbortStopsEverySlice) {
  TIEBitmap B(64, 64, ie24RGB);
  B.Fill(0.3);
  TIOParams WP;
  TMemoryStream Out;
  TProgress WPr;
  WriteJ2000Stream(Out, B, WP, WPr.Rec, 1);
  IEGetGlobalSettings().JPEG2000SliceMemoryThreshold = 64 * 8 * 3 * 4;
  TDecoded D;
  int Calls = 0;
  D.Pr.Rec.OnProgress = [&](void*, int) {
    ++Calls;
    D.Pr.Aborting = true;
  };
  Decode(Out.Bytes(), D);
  IEGetGlobalSettings().JPEG2000SliceMemoryThreshold = 300000000;
  EXPECT_EQ(Calls, 1);
}

Bytes Be16(uint16_t V) { return {uint8_t(V >> 8), uint8_t(V)}; }
Bytes Be32(uint32_t V) { return {uint8_t(V >> 24), uint8_t(V >> 16), uint8_t(V >> 8), uint8_t(V)}; }
Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes R;
  for (const Bytes& P : Parts) R.insert(R.end(), P.begin(), P.end());
  return R;
}
// A SOC and SIZ of one 8-bit component.
Bytes Siz(uint32_t W, uint32_t H, uint32_t TW, uint32_t TH, uint16_t Comps = 1) {
  Bytes S = Cat({Be16(0xFF4F), Be16(0xFF51), Be16(uint16_t(38 + 3 * Comps)), Be16(0), Be32(W), Be32(H), Be32(0),
                 Be32(0), Be32(TW), Be32(TH), Be32(0), Be32(0), Be16(Comps)});
  for (int c = 0; c < Comps; ++c) S.insert(S.end(), {7, 1, 1});
  return S;
}

// A whole codestream of one tile whose components have no coded data:
// one resolution, one layer, an empty packet per component.
Bytes EmptyCodestream(uint32_t W, uint32_t H, uint16_t Comps) {
  const Bytes Cod = {0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, 0, 4, 4, 0, 1};
  const Bytes Qcd = {0xFF, 0x5C, 0, 4, 0x40, 0x40};
  const Bytes Packets(Comps, 0);
  return Cat({Siz(W, H, W, H, Comps), Cod, Qcd, Be16(0xFF90), Be16(10), Be16(0), Be32(uint32_t(14 + Comps)), {0, 1},
              Be16(0xFF93), Packets, Be16(0xFFD9)});
}

// Broken data fail with a reason that names the guard, at bounded cost.
TEST(J2kRead, BrokenDataFailWithTheirReason) {
  TIEBitmap B(40, 40, ie8g);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) B.GetScanLine(y)[x] = uint8_t(x * 5 + y);
  TIOParams WP;
  WP.J2000_Rate = 1;
  WP.J2000_ColorSpace = ioJ2000_GRAYLEV;
  TMemoryStream Out;
  TProgress WPr;
  WriteJ2000Stream(Out, B, WP, WPr.Rec, 1);
  const Bytes Good = Out.Bytes();
  Bytes Cut(Good.begin(), Good.begin() + long(Good.size() * 2 / 3));
  const Bytes Jp2Sig = {0, 0, 0, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  struct TRow {
    const char* Name;
    Bytes Data;
    bool Ok;
    const char* Expect;
  } Rows[] = {
      {"neither signature", {0xFF, 0x4F, 0xFF, 0x52, 0, 0}, false, "neither"},
      {"size marker cut", Cat({Be16(0xFF4F), Be16(0xFF51), Be16(41), Be16(0), Be32(100)}), false, "cut short"},
      {"zero height", Siz(100, 0, 100, 100), false, "holds no pixels"},
      {"zero tile", Siz(100, 100, 0, 100), false, "tile grid"},
      {"huge tile grid", Siz(60000, 60000, 1, 1), false, "tiles"},
      {"many components", Siz(100, 100, 100, 100, 16385), false, "components"},
      // 16 KB whose 4096 components of 512 x 512 samples the decoder decoded
      // in 4 GB, and then showed three of.
      {"many empty components", EmptyCodestream(512, 512, 4096), false,
       "JPEG 2000: the header declares 4096 components of 512 x 512 samples (1.0 GB) in a codestream of 16.1 KB"},
      {"oversized image", Cat({Siz(0xFFFFFFF0u, 0xFFFFFFF0u, 0xFFFFFFF0u, 0xFFFFFFF0u), Be16(0xFFD9)}), false, "JPEG 2000"},
      {"box beyond the file", Cat({Jp2Sig, Be32(5000), {'f', 't', 'y', 'p'}}), false, "claims 5000 bytes"},
      {"no codestream box", Cat({Jp2Sig, Be32(8), {'f', 'r', 'e', 'e'}}), false, "no codestream box"},
      // Cut inside its only tile-part's header: no tile data to show.
      {"cut codestream", Cut, false, "before any tile data"},
  };
  for (const TRow& R : Rows) {
    TDecoded D;
    Decode(R.Data, D);
    EXPECT_EQ(D.Pr.Ok(), R.Ok) << R.Name << ": " << D.Pr.Rec.Reason;
    if (!R.Ok) EXPECT_TRUE(Contains(D.Pr.Rec.Reason, R.Expect)) << R.Name << ": " << D.Pr.Rec.Reason;
    else EXPECT_FALSE(D.Pr.Rec.Warnings.empty()) << R.Name;
  }
}

// The same layout with four components decodes as opj_decompress decodes
// it (all zero): the helper above makes valid codestreams.
TEST(J2kRead, EmptyComponentsAgainstReference) {
  lmrtest::TempDir T;
  lmrtest::WriteFileBytes(T.file("e.j2k"), EmptyCodestream(64, 48, 4));
  lmrtest::RunToolOk("opj_decompress", {"-i", T.file("e.j2k"), "-o", T.file("e.rawl")});
  TDecoded D;
  Decode(EmptyCodestream(64, 48, 4), D);
  ASSERT_TRUE(D.Pr.Ok()) << D.Pr.Rec.Reason;
  ExpectSamePixels(D, ReadRawl(T.file("e.rawl"), 64, 48, 4, 8), "four empty components");
}

// The tile-parts of the codestream at Cs: where each SOT marker is, its
// tile and its length.
struct TTilePart {
  size_t At;
  uint32_t Length;
  int Tile;
};
std::vector<TTilePart> TileParts(const Bytes& F, size_t Cs) {
  size_t p = Cs + 2;
  while (p + 4 <= F.size() && !(F[p] == 0xFF && F[p + 1] == 0x90)) p += 2 + size_t(F[p + 2] << 8 | F[p + 3]);
  std::vector<TTilePart> R;
  while (p + 12 <= F.size() && F[p] == 0xFF && F[p + 1] == 0x90) {
    const uint32_t Psot = uint32_t(F[p + 6]) << 24 | F[p + 7] << 16 | F[p + 8] << 8 | F[p + 9];
    R.push_back({p, Psot, F[p + 4] << 8 | F[p + 5]});
    p += Psot;
  }
  return R;
}

// Rows (full size) covered only by tiles all of whose tile-parts come
// before tile-part K.
int WholeRows(const std::vector<TTilePart>& Parts, size_t K, int TilesX, int TileH, int H) {
  std::set<int> Incomplete;
  for (size_t i = K; i < Parts.size(); ++i) Incomplete.insert(Parts[i].Tile);
  int Rows = 0;
  for (int ty = 0; ty * TileH < H; ++ty) {
    for (int tx = 0; tx < TilesX; ++tx)
      if (Incomplete.count(ty * TilesX + tx) != 0) return Rows;
    Rows = std::min(H, (ty + 1) * TileH);
  }
  return Rows;
}

// A codestream cut short. Inside the main header, or before any tile data,
// it fails with a reason that says so; inside a tile-part, or where only
// its end marker is missing, it loads with a warning that says where it is
// cut and which rows are whole, and those rows equal opj_decompress's of the
// whole file, at full size and reduced. At a reduced size the cut
// tile-part is left out (openjpeg 2.5.0 reads outside its buffers when it
// decodes one leniently); so is it at full size when openjpeg gives up on it
// (packet headers that must end in a marker, EPH).
TEST(J2kRead, CutCodestreamsGiveTheirWholeRows) {
  lmrtest::TempDir T;
  const int W = 64, H = 48;
  struct TFile {
    const char* Name;
    int Comps, TileW, TileH;
    std::vector<std::string> Options;
    bool GivesUpOnCutParts;
  } Files[] = {
      {"one.j2k", 3, W, H, {}, false},
      {"tiles.j2k", 1, 16, 16, {"-t", "16,16", "-n", "4"}, false},
      {"layers.jp2", 3, 32, 16, {"-t", "32,16", "-n", "3", "-c", "[16,16],[8,8]", "-b", "8,8", "-r", "20,10,1"}, false},
      {"parts.j2k", 1, 32, 24, {"-t", "32,24", "-n", "4", "-TP", "R"}, false},
      {"eph.j2k", 3, 16, 16, {"-t", "16,16", "-n", "4", "-SOP", "-EPH"}, true},
  };
  for (const TFile& F : Files) {
    const std::string Base = T.file(F.Name);
    const TPlanes Src = Picture(W, H, F.Comps, 8);
    WriteRaw(Src, Base + ".raw");
    std::vector<std::string> Args = {"-i", Base + ".raw", "-o", Base, "-F", "64,48," + std::to_string(F.Comps) + ",8,u"};
    Args.insert(Args.end(), F.Options.begin(), F.Options.end());
    lmrtest::RunToolOk("opj_compress", Args);
    const Bytes File = lmrtest::ReadFileBytes(Base);
    size_t Cs = 0;
    if (Contains(F.Name, ".jp2")) {
      const char Jp2c[] = "jp2c";
      Cs = size_t(std::search(File.begin(), File.end(), Jp2c, Jp2c + 4) - File.begin()) + 4;
    }
    const std::vector<TTilePart> Parts = TileParts(File, Cs);
    ASSERT_GE(Parts.size(), 1u) << F.Name;
    TPlanes Ref[2];
    for (int r = 0; r <= 1; ++r) {
      const std::string Out = Base + "_r" + std::to_string(r) + ".rawl";
      lmrtest::RunToolOk("opj_decompress", {"-i", Base, "-o", Out, "-r", std::to_string(r)});
      Ref[r] = ReadRawl(Out, (W + r) >> r, (H + r) >> r, F.Comps, 8);
    }
    const int TilesX = (W + F.TileW - 1) / F.TileW;
    const size_t Mid = Parts.size() / 2, Last = Parts.size() - 1;
    auto DataCut = [&](size_t k) { return Parts[k].At + 14 + (Parts[k].Length - 14) / 2; };
    struct TCut {
      std::string Where;
      size_t Size;
      size_t K;  // the first tile-part not whole
      const char* Fails;  // reason at full size (null: loads)
    } Cuts[] = {
        {"main header", Parts[0].At - 3, 0, "inside its main header"},
        {"first tile-part header", Parts[0].At + 6, 0, "before any tile data"},
        {"first tile-part's data", DataCut(0), 0, F.GivesUpOnCutParts ? "is cut" : nullptr},
        {"middle tile-part's header", Parts[Mid].At + 6, Mid, Mid == 0 ? "before any tile data" : nullptr},
        {"middle tile-part's data", DataCut(Mid), Mid, F.GivesUpOnCutParts && Mid == 0 ? "is cut" : nullptr},
        {"before the last tile-part", Parts[Last].At, Last, Last == 0 ? "before any tile data" : nullptr},
        {"last tile-part's data", DataCut(Last), Last, F.GivesUpOnCutParts && Last == 0 ? "is cut" : nullptr},
        {"end marker", File.size() - 2, Parts.size(), nullptr},
    };
    for (const TCut& C : Cuts) {
      const Bytes Data(File.begin(), File.begin() + long(C.Size));
      for (int r = 0; r <= 1; ++r) {
        const std::string What = std::string(F.Name) + " cut at " + std::to_string(C.Size) + " (" + C.Where +
                                 "), reduce " + std::to_string(r);
        // Reduced, the cut tile-part is left out: a cut in the first one
        // leaves nothing.
        const bool Fails = C.Fails != nullptr || (r == 1 && C.K == 0);
        TDecoded D;
        D.P.J2000_Reduce = r;
        Decode(Data, D);
        ASSERT_EQ(D.Pr.Ok(), !Fails) << What << ": " << D.Pr.Rec.Reason;
        if (Fails) {
          EXPECT_TRUE(Contains(D.Pr.Rec.Reason, C.Fails != nullptr ? C.Fails : "no tile-part is whole"))
              << What << ": " << D.Pr.Rec.Reason;
          continue;
        }
        ASSERT_EQ(D.Pr.Rec.Warnings.size(), 1u) << What;
        const std::string& Warning = D.Pr.Rec.Warnings[0];
        EXPECT_TRUE(Contains(Warning, "the codestream is cut after")) << What << ": " << Warning;
        const int Full = WholeRows(Parts, C.K, TilesX, F.TileH, H);
        const int Rows = (Full + r) >> r;
        EXPECT_TRUE(Contains(Warning, Rows > 0 ? "rows 0 to " + std::to_string(Rows - 1) + " are whole" : "no row is whole"))
            << What << ": " << Warning;
        if (Contains(C.Where, "data") && (r == 1 || F.GivesUpOnCutParts)) {
          EXPECT_TRUE(Contains(Warning, "the cut tile-part is left out")) << What << ": " << Warning;
        }
        ExpectSamePixels(D, Ref[r], What, Rows);
        // A tile never reached stays zero (its bottom right pixel here).
        bool LastTileReached = false;
        for (size_t i = 0; i <= C.K && i < Parts.size(); ++i)
          LastTileReached |= Parts[i].Tile == Parts.back().Tile;
        if (!LastTileReached) {
          const uint8_t* Row = D.B.GetScanLine(D.B.Height() - 1);
          const int Bytes = F.Comps == 1 ? 1 : 3;
          for (int b = 0; b < Bytes; ++b) EXPECT_EQ(Row[(D.B.Width() - 1) * Bytes + b], 0) << What;
        }
      }
    }
  }
  // Cut anywhere: a result or a reason, never a crash.
  const Bytes File = lmrtest::ReadFileBytes(T.file("tiles.j2k"));
  for (size_t n = 1; n < File.size(); n += 37) {
    TDecoded D;
    Decode(Bytes(File.begin(), File.begin() + long(n)), D);
    EXPECT_TRUE(D.Pr.Ok() ? D.Pr.Rec.Warnings.size() == 1 : !D.Pr.Rec.Reason.empty()) << n;
  }
}

// The strict decoder (the library's default) fails on a cut codestream and
// says where it is cut.
TEST(J2kRead, StrictDecoderFailsOnACutCodestream) {
  TIEBitmap B(40, 40, ie8g);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) B.GetScanLine(y)[x] = uint8_t(x * 5 + y);
  TIOParams WP;
  WP.J2000_ColorSpace = ioJ2000_GRAYLEV;
  TMemoryStream Out;
  TProgress WPr;
  WriteJ2000Stream(Out, B, WP, WPr.Rec, 1);
  const Bytes Cut(Out.Bytes().begin(), Out.Bytes().end() - 30);
  for (int Option : {0, 2}) {
    TIEComPtr<TIELib> Lib = GetIELib();
    ASSERT_TRUE(Lib);
    TIEComPtr<TIELibJP2KDecoder> Dec;
    ASSERT_EQ(Lib->CreateJ2KDecoder(Dec.Put()), IE_S_OK);
    ASSERT_EQ(Dec->SetOption(Option), IE_S_OK);
    TIEMemStream S(Cut.data(), int64_t(Cut.size()));
    TIEComPtr<TIELibStream> LS = IECreateLibStream(*Lib.Get(), S);
    ASSERT_EQ(Dec->SetStream(LS.Get()), IE_S_OK);
    TIEJ2KHeader Header;
    ASSERT_EQ(Dec->ReadHeader(IEJ2K_FORMAT_J2K, &Header), IE_S_OK);
    ASSERT_NE(Header.Ok, 0);
    TIEComPtr<TIELibJP2KImage> Img;
    ASSERT_EQ(Dec->DecodeRegion(0, 0, 40, 40, Img.Put()), IE_S_OK);
    const char* Text = "";
    if (Option == 0) {
      EXPECT_FALSE(Img);
      ASSERT_EQ(Dec->GetErrorText(&Text), IE_S_OK);
    } else {
      EXPECT_TRUE(Img);
      ASSERT_EQ(Dec->GetWarning(&Text), IE_S_OK);
    }
    EXPECT_TRUE(Contains(Text, "the codestream is cut after")) << Option << ": " << Text;
  }
}

// A fuzz find: a JP2 file whose codestream declares far more quality layers
// than it holds made openjpeg read out of bounds in a lenient reduced
// decoding; reduced decoding is strict, so it fails with a reason.
TEST(J2kRead, ReducedDecodingOfMissingLayersFails) {
  const Bytes File = lmrtest::ReadFileBytes(lmrtest::SourceDir() + "/tests/camera/j2k-reduce-many-layers.jp2");
  for (int r : {0, 1}) {
    TDecoded D;
    D.P.J2000_Reduce = r;
    Decode(File, D);
    if (r == 1) {
      EXPECT_FALSE(D.Pr.Ok());
    }
    if (!D.Pr.Ok()) {
      EXPECT_TRUE(Contains(D.Pr.Rec.Reason, "JPEG 2000")) << D.Pr.Rec.Reason;
    }
  }
}

TEST(J2kRead, ContentTests) {
  const Bytes Jp2 = {0, 0, 0, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  const Bytes J2k = {0xFF, 0x4F, 0xFF, 0x51};
  const Bytes Neither = {0xFF, 0x4F, 0xFF, 0x52};
  TIEMemStream A(Jp2.data(), 12), B(J2k.data(), 4), C(Neither.data(), 4);
  EXPECT_TRUE(IsJp2Stream(A));
  EXPECT_FALSE(IsJ2kStream(A));
  EXPECT_TRUE(IsJ2kStream(B));
  EXPECT_FALSE(IsJ2kStream(C));
  EXPECT_EQ(A.Position(), 0);
}

}  // namespace
