// Camera RAW reader: DNGs written by tests/camera/mkdng.py, developed against
// dcraw_emu with the same options, metadata against the values written
// (dates under two time zones), the preview rules, abort, the content test
// and the missing library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <ctime>

#include "camerahelpers.h"
#include "codecs/camera/iecameraraw.h"
#include "record/iecodecs.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "record/ioparams.h"
#include "platform/bitmap/iebitmap.h"
#include "tests/support/testsupport.h"

using namespace cameratest;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TLibraryEnvironment);

std::string MakeDng(const lmrtest::TempDir& T, const std::string& Name, std::vector<std::string> Args = {}) {
  const std::string Out = T.file(Name);
  std::vector<std::string> A = {lmrtest::SourceDir() + "/tests/camera/mkdng.py", Out};
  A.insert(A.end(), Args.begin(), Args.end());
  lmrtest::RunToolOk(lmrtest::kPython, A);
  return Out;
}

struct TRaw {
  TIEBitmap B;
  TIOParams P;
  TProgress Pr;
  TRaw() {
    // Options set explicitly, so the comparison does not hang on defaults.
    P.RAW_QuickInterpolate = true;
    P.RAW_Interpolation = ieRAWInterpolationLinear;
    P.RAW_UseCameraWB = false;
    P.RAW_UseAutoWB = false;
    P.RAW_HalfSize = false;
    P.RAW_GetEmbeddedJpeg = false;
    P.RAW_AutoAdjustColors = false;
    P.SetEnableAdjustOrientation(true);
  }
};

// Read from the file's bytes in memory, or (FromFile) from a file stream.
void Read(const std::string& File, TRaw& R, bool Preview = false, bool FromFile = false) {
  IEGetGlobalSettings().SetCameraRawEngine(ieenDLL);
  if (FromFile) {
    TFileStream S(File, fmOpenRead);
    ReadCameraRawStream(S, R.B, R.P, R.Pr.Rec, Preview);
    return;
  }
  const Bytes Data = lmrtest::ReadFileBytes(File);
  TIEMemStream S(Data.data(), int64_t(Data.size()));
  ReadCameraRawStream(S, R.B, R.P, R.Pr.Rec, Preview);
}

// A stream over bytes in memory that is no memory stream (as a file or a
// buffered reader is not), counting the bytes read from it.
class TCountingStream final : public TStream {
public:
  explicit TCountingStream(const Bytes& Data) : fMem(Data.data(), int64_t(Data.size())) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t N = fMem.Read(Buffer, Count);
    fRead += std::max<int64_t>(N, 0);
    return N;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return fMem.Seek(Offset, Origin); }
  int64_t Size() override { return fMem.Size(); }
  int64_t BytesRead() const { return fRead; }

private:
  TIEMemStream fMem;
  int64_t fRead = 0;
};

bool SamePixels(TIEBitmap& A, TIEBitmap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height() || A.PixelFormat() != B.PixelFormat()) return false;
  for (int y = 0; y < A.Height(); ++y)
    if (std::memcmp(A.GetScanLine(y), B.GetScanLine(y), size_t(A.RowLen())) != 0) return false;
  return true;
}

// A PPM of dcraw_emu (8 or 16 bits, big-endian).
struct TPpm {
  int W = 0, H = 0, Max = 0;
  Bytes Data;
};
TPpm ReadPpm(const std::string& File) {
  const Bytes B = lmrtest::ReadFileBytes(File);
  TPpm P;
  size_t i = 2;
  auto Num = [&] {
    while (i < B.size() && (B[i] == ' ' || B[i] == '\n' || B[i] == '\r' || B[i] == '\t')) ++i;
    int V = 0;
    while (i < B.size() && B[i] >= '0' && B[i] <= '9') V = V * 10 + (B[i++] - '0');
    return V;
  };
  P.W = Num(), P.H = Num(), P.Max = Num();
  ++i;
  P.Data.assign(B.begin() + long(i), B.end());
  return P;
}

// Development equals dcraw_emu's with the same options, pixel for pixel:
// a small file turned by flip code 6, and one large enough for the
// processor's huge-page pixel block, turned by flip code 5 and read from a
// file stream.
TEST(CameraRaw, DevelopedAsTheReferenceTool) {
  lmrtest::TempDir T;
  const std::string Small = MakeDng(T, "a.dng", {"64", "48", "6"});
  const std::string Large = MakeDng(T, "b.dng", {"1024", "520", "8"});
  struct TRow {
    const char* Name;
    std::function<void(TIOParams&)> Set;
    std::vector<std::string> Args;
  } Rows[] = {
      {"camera white balance, bilinear", [](TIOParams& P) { P.RAW_UseCameraWB = true; }, {"-w", "-q", "0"}},
      {"16 bits, AHD, blend, Adobe",
       [](TIOParams& P) {
         P.NativePixelFormat = true;
         P.RAW_QuickInterpolate = false;
         P.RAW_Interpolation = ieRAWInterpolationAHD;
         P.RAW_Highlight = ieRAWHighlightBlend;
         P.RAW_OutputColorSpace = iercsADOBE;
         P.RAW_UseAutoWB = true;
       },
       {"-6", "-q", "3", "-H", "2", "-o", "2", "-a"}},
      {"half size, brighter, no auto brightening, not turned",
       [](TIOParams& P) {
         P.RAW_HalfSize = true;
         P.RAW_Bright = 1.5;
         P.RAW_AutoBright = false;
         P.SetEnableAdjustOrientation(false);
         P.SetRAW_UserWhiteBalance(0, 2.0);
         P.SetRAW_UserWhiteBalance(1, 1.0);
         P.SetRAW_UserWhiteBalance(2, 1.5);
         P.SetRAW_UserWhiteBalance(3, 1.0);
       },
       {"-h", "-q", "0", "-b", "1.5", "-W", "-t", "0", "-r", "2", "1", "1.5", "1"}},
      {"colour scales", [](TIOParams& P) {
         P.RAW_RedScale = 1.01;
         P.RAW_BlueScale = 0.99;
       }, {"-q", "0", "-C", "1.01", "0.99"}},
  };
  // Every option set on the small file, the first three (half size: a
  // smaller block than the one given) on the large one.
  std::vector<std::pair<const TRow*, const std::string*>> Runs;
  for (const TRow& R : Rows) Runs.emplace_back(&R, &Small);
  for (int i = 0; i < 3; ++i) Runs.emplace_back(&Rows[i], &Large);
  for (const auto& [Row, File] : Runs) {
    const std::string& Dng = *File;
    const std::string Name = std::string(Row->Name) + (File == &Large ? " (large)" : "");
    TRaw Ours;
    Row->Set(Ours.P);
    Read(Dng, Ours, false, File == &Large);
    ASSERT_TRUE(Ours.Pr.Ok()) << Name << ": " << Ours.Pr.Rec.Reason;
    std::vector<std::string> Args = Row->Args;
    Args.insert(Args.end(), {"-g", "2.222", "4.5", "-Z", T.file("ref.ppm"), Dng});
    lmrtest::RunToolOk("dcraw_emu", Args);
    const TPpm Ref = ReadPpm(T.file("ref.ppm"));
    ASSERT_EQ(Ours.B.Width(), Ref.W) << Name;
    ASSERT_EQ(Ours.B.Height(), Ref.H) << Name;
    const bool Sixteen = Ref.Max > 255;
    ASSERT_EQ(Ours.B.PixelFormat(), Sixteen ? ie48RGB : ie24RGB) << Name;
    EXPECT_EQ(Ours.P.BitsPerSample, Sixteen ? 16 : 8);
    EXPECT_EQ(Ours.P.Width(), Ref.W) << Name;
    int Bad = 0;
    for (int y = 0; y < Ref.H && Bad < 3; ++y)
      for (int x = 0; x < Ref.W && Bad < 3; ++x)
        for (int c = 0; c < 3; ++c) {
          uint32_t Want, Got;
          if (Sixteen) {
            const size_t i = (size_t(y) * Ref.W + x) * 6 + c * 2;
            Want = uint32_t(Ref.Data[i] << 8 | Ref.Data[i + 1]);
            Got = reinterpret_cast<const uint16_t*>(Ours.B.GetScanLine(y))[3 * x + c];
          } else {
            Want = Ref.Data[(size_t(y) * Ref.W + x) * 3 + c];
            Got = Ours.B.GetScanLine(y)[3 * x + 2 - c];
          }
          if (Want != Got) {
            ADD_FAILURE() << Name << " at " << x << "," << y << " channel " << c << ": " << Got << " != " << Want;
            ++Bad;
          }
        }
  }
}

// A stream that is no memory stream is read as the processor goes: the
// parameters, the content test and the embedded preview of a large file
// read a small part of it, and every result is the one read from memory,
// a file cut short included, in both engines. The stream's position is
// kept.
TEST(CameraRaw, StreamsAreReadAsNeeded) {
  lmrtest::TempDir T;
  const Bytes Whole = lmrtest::ReadFileBytes(MakeDng(T, "s.dng", {"1024", "768", "1", "320", "240"}));
  const Bytes Cut(Whole.begin(), Whole.begin() + long(Whole.size() / 2));
  const int64_t Small = int64_t(Whole.size()) / 8;
  struct TRow {
    const char* Name;
    TIEImagingEngine Engine;
    const Bytes* Data;
    bool Preview, Embedded;
    bool ReadsLittle;
  } Rows[] = {
      {"parameters", ieenDLL, &Whole, true, false, true},
      {"embedded preview", ieenDLL, &Whole, false, true, true},
      {"development", ieenDLL, &Whole, false, false, false},
      {"development of a cut file", ieenDLL, &Cut, false, false, false},
      {"legacy parameters", ieenLegacy, &Whole, true, false, true},
      {"legacy development", ieenLegacy, &Whole, false, false, false},
  };
  for (const TRow& R : Rows) {
    IEGetGlobalSettings().SetCameraRawEngine(R.Engine);
    TRaw FromMemory, FromStream;
    for (TRaw* Raw : {&FromMemory, &FromStream}) {
      Raw->P.RAW_GetEmbeddedJpeg = R.Embedded;
      Raw->P.RAW_EmbeddedJpegMinWidth = Raw->P.RAW_EmbeddedJpegMinHeight = 100;
    }
    TIEMemStream M(R.Data->data(), int64_t(R.Data->size()));
    ReadCameraRawStream(M, FromMemory.B, FromMemory.P, FromMemory.Pr.Rec, R.Preview);
    TCountingStream S(*R.Data);
    S.SetPosition(10);
    ReadCameraRawStream(S, FromStream.B, FromStream.P, FromStream.Pr.Rec, R.Preview);
    EXPECT_EQ(S.Position(), 10) << R.Name;
    ASSERT_EQ(FromStream.Pr.Ok(), FromMemory.Pr.Ok()) << R.Name << ": " << FromStream.Pr.Rec.Reason;
    EXPECT_EQ(FromStream.Pr.Rec.Reason, FromMemory.Pr.Rec.Reason) << R.Name;
    EXPECT_EQ(FromStream.P.Width(), FromMemory.P.Width()) << R.Name;
    EXPECT_EQ(FromStream.P.OriginalHeight, FromMemory.P.OriginalHeight) << R.Name;
    EXPECT_EQ(FromStream.P.RAW_Camera, FromMemory.P.RAW_Camera) << R.Name;
    EXPECT_EQ(FromStream.P.EXIF_DateTime, FromMemory.P.EXIF_DateTime) << R.Name;
    EXPECT_TRUE(SamePixels(FromStream.B, FromMemory.B)) << R.Name;
    if (R.Embedded) { EXPECT_EQ(FromStream.B.Width(), 320) << R.Name; }
    if (R.ReadsLittle) { EXPECT_LT(S.BytesRead(), Small) << R.Name; }
    if (R.Preview) {
      TCountingStream Test(*R.Data);
      EXPECT_TRUE(IsCameraRawStream(Test)) << R.Name;
      EXPECT_EQ(Test.Position(), 0) << R.Name;
      EXPECT_LT(Test.BytesRead(), Small) << R.Name;
    }
  }
  IEGetGlobalSettings().SetCameraRawEngine(ieenDLL);
}

// Metadata: the EXIF of the TIFF structure, the processor's records, the
// date as the file states it in any time zone, GPS.
TEST(CameraRaw, MetadataInTwoTimeZones) {
  lmrtest::TempDir T;
  const std::string Dng = MakeDng(T, "m.dng");
  const char* Old = std::getenv("TZ");
  const std::string Saved = Old != nullptr ? Old : "";
  for (const char* Zone : {"UTC", "America/New_York"}) {
    setenv("TZ", Zone, 1);
    tzset();
    TRaw R;
    Read(Dng, R, true);
    ASSERT_TRUE(R.Pr.Ok()) << R.Pr.Rec.Reason;
    EXPECT_TRUE(R.B.IsEmpty());
    EXPECT_EQ(R.P.EXIF_Make, "Morva");
    EXPECT_EQ(R.P.EXIF_Model, "Cam 1");
    EXPECT_EQ(R.P.GetEXIF_ISOSpeedRatings(0), 400);
    EXPECT_NEAR(R.P.EXIF_ShutterSpeedValue, std::log2(250.0), 1e-3);
    EXPECT_NEAR(R.P.EXIF_FocalLength, 50.0, 1e-6);
    EXPECT_EQ(R.P.EXIF_DateTime, "2023:05:06 14:30:45") << Zone;
    EXPECT_EQ(R.P.EXIF_DateTimeOriginal, "2023:05:06 14:30:45") << Zone;
    EXPECT_NEAR(R.P.EXIF_GPSLatitude(), 48 + 51 / 60.0 + 30 / 3600.0, 1e-6);
    EXPECT_EQ(R.P.EXIF_GPSLatitudeRef, "N");
    EXPECT_EQ(R.P.Width(), 64);
    EXPECT_EQ(R.P.OriginalWidth, 64);
    EXPECT_EQ(R.P.SamplesPerPixel, 3);
    EXPECT_TRUE(Contains(R.P.RAW_Camera, "Morva Cam 1")) << R.P.RAW_Camera;
  }
  if (Old != nullptr) setenv("TZ", Saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// The preview is used when asked for and large enough, turned upright by
// the flip code; otherwise the RAW data are developed.
TEST(CameraRaw, PreviewRules) {
  lmrtest::TempDir T;
  const std::string Flat = MakeDng(T, "p1.dng", {"64", "48", "1", "160", "120"});
  const std::string Turned = MakeDng(T, "p6.dng", {"64", "48", "6", "160", "120"});
  struct TRow {
    const std::string* File;
    bool Embedded, Thumbnail;
    int MinW;
    int W, H;
  } Rows[] = {
      {&Flat, true, false, 100, 160, 120},   // large enough: the preview
      {&Flat, true, false, 800, 64, 48},     // too small: developed
      {&Flat, false, true, 800, 160, 120},   // GetThumbnail: whatever its size
      {&Turned, true, false, 100, 120, 160}, // flip 6: a quarter turn
  };
  for (const TRow& R : Rows) {
    TRaw Raw;
    Raw.P.RAW_GetEmbeddedJpeg = R.Embedded;
    Raw.P.SetGetThumbnail(R.Thumbnail);
    Raw.P.RAW_EmbeddedJpegMinWidth = Raw.P.RAW_EmbeddedJpegMinHeight = R.MinW;
    Read(*R.File, Raw);
    ASSERT_TRUE(Raw.Pr.Ok()) << Raw.Pr.Rec.Reason;
    EXPECT_EQ(Raw.B.Width(), R.W) << *R.File << " min " << R.MinW;
    EXPECT_EQ(Raw.B.Height(), R.H) << *R.File << " min " << R.MinW;
  }
  // The preview at a scale for a display size.
  TRaw Scaled;
  Scaled.P.RAW_GetEmbeddedJpeg = true;
  Scaled.P.RAW_EmbeddedJpegLoading = ierlScaled;
  Scaled.P.RAW_EmbeddedJpegMinWidth = 40;
  Scaled.P.RAW_EmbeddedJpegMinHeight = 30;
  Read(Flat, Scaled);
  ASSERT_TRUE(Scaled.Pr.Ok()) << Scaled.Pr.Rec.Reason;
  EXPECT_EQ(Scaled.P.JPEG_Scale_Used, 4);
  EXPECT_EQ(Scaled.B.Width(), 40);
  // Through the system imaging component; without it (the codec table's
  // entry missing) the preview fails cleanly.
  for (bool present : {true, false}) {
    const TReadWicStream saved = IECodecs.ReadWicStream;
    if (!present) IECodecs.ReadWicStream = nullptr;
    TRaw Wic;
    Wic.P.RAW_GetEmbeddedJpeg = true;
    Wic.P.RAW_EmbeddedJpegLoading = ierlWIC;
    Wic.P.RAW_EmbeddedJpegMinWidth = Wic.P.RAW_EmbeddedJpegMinHeight = 10;
    Read(Flat, Wic);
    IECodecs.ReadWicStream = saved;
    EXPECT_EQ(Wic.Pr.Ok(), present) << Wic.Pr.Rec.Reason;
    if (!present) { EXPECT_TRUE(Contains(Wic.Pr.Rec.Reason, "system imaging")) << Wic.Pr.Rec.Reason; }
  }
}

// An abort from the progress event ends the development with a reason.
TEST(CameraRaw, AbortCancelsTheDevelopment) {
  lmrtest::TempDir T;
  const std::string Dng = MakeDng(T, "x.dng");
  TRaw R;
  R.Pr.Rec.OnProgress = [&R](void*, int) { R.Pr.Aborting = true; };
  Read(Dng, R);
  EXPECT_FALSE(R.Pr.Ok());
  EXPECT_TRUE(Contains(R.Pr.Rec.Reason, "ancel")) << R.Pr.Rec.Reason;
}

TEST(CameraRaw, ContentTestAndBrokenFiles) {
  lmrtest::TempDir T;
  const Bytes Dng = lmrtest::ReadFileBytes(MakeDng(T, "c.dng"));
  IEGetGlobalSettings().SetCameraRawEngine(ieenDLL);
  TIEMemStream S(Dng.data(), int64_t(Dng.size()));
  EXPECT_TRUE(IsCameraRawStream(S));
  EXPECT_EQ(S.Position(), 0);
  const Bytes Junk(4000, 0x5A);
  TIEMemStream J(Junk.data(), int64_t(Junk.size()));
  EXPECT_FALSE(IsCameraRawStream(J));
  struct TRow {
    const char* Name;
    Bytes Data;
    const char* Expect;
  } Rows[] = {
      {"junk", Junk, "cannot be opened"},
      {"cut DNG", Bytes(Dng.begin(), Dng.begin() + 300), "camera RAW"},
  };
  for (const TRow& R : Rows) {
    TRaw Raw;
    TIEMemStream M(R.Data.data(), int64_t(R.Data.size()));
    ReadCameraRawStream(M, Raw.B, Raw.P, Raw.Pr.Rec, false);
    EXPECT_FALSE(Raw.Pr.Ok()) << R.Name;
    EXPECT_TRUE(Contains(Raw.Pr.Rec.Reason, R.Expect)) << R.Name << ": " << Raw.Pr.Rec.Reason;
  }
  // The legacy engine reads the same file through dcraw-style arguments.
  IEGetGlobalSettings().SetCameraRawEngine(ieenLegacy);
  TRaw L;
  TIEMemStream LS(Dng.data(), int64_t(Dng.size()));
  ReadCameraRawStream(LS, L.B, L.P, L.Pr.Rec, false);
  EXPECT_TRUE(L.Pr.Ok()) << L.Pr.Rec.Reason;
  EXPECT_EQ(L.B.Width(), 64);
  EXPECT_TRUE(IsCameraRawStream(LS));
  // The system imaging component is not in this build: a clean failure.
  IEGetGlobalSettings().SetCameraRawEngine(ieenWIC);
  TRaw W;
  ReadCameraRawStream(LS, W.B, W.P, W.Pr.Rec, false);
  EXPECT_FALSE(W.Pr.Ok());
  EXPECT_FALSE(W.Pr.Rec.Reason.empty());
  IEGetGlobalSettings().SetCameraRawEngine(ieenDLL);
}

// A RAW directory that declares more than the limits record allows: the
// file is still a camera RAW file (parameters and preview), and developing
// it fails naming the limit, in both engines. One that declares far more
// than its file's bytes could hold fails before libraw allocates.
TEST(CameraRaw, OversizedRawDirectory) {
  lmrtest::TempDir T;
  const std::string Huge = MakeDng(T, "huge.dng", {"64", "48", "1", "160", "120", "60000", "40000"});
  const std::string Lying = MakeDng(T, "lying.dng", {"64", "48", "1", "160", "120", "20000", "20000"});
  const Bytes Data = lmrtest::ReadFileBytes(Huge);
  for (TIEImagingEngine Engine : {ieenDLL, ieenLegacy}) {
    IEGetGlobalSettings().SetCameraRawEngine(Engine);
    TIEMemStream S(Data.data(), int64_t(Data.size()));
    EXPECT_TRUE(IsCameraRawStream(S)) << Engine;
    TRaw R;
    ReadCameraRawStream(S, R.B, R.P, R.Pr.Rec, false);
    EXPECT_FALSE(R.Pr.Ok()) << Engine;
    EXPECT_TRUE(Contains(R.Pr.Rec.Reason, "60000 x 40000 pixels needs 22.4 GB, more than the limit of 4.0 GB"))
        << Engine << ": " << R.Pr.Rec.Reason;
  }
  IEGetGlobalSettings().SetCameraRawEngine(ieenDLL);
  // Parameters only.
  TRaw P;
  Read(Huge, P, true);
  ASSERT_TRUE(P.Pr.Ok()) << P.Pr.Rec.Reason;
  EXPECT_EQ(P.P.OriginalWidth, 60000);
  // The preview, asked for, is the embedded JPEG as djpeg decodes it.
  TRaw V;
  V.P.RAW_GetEmbeddedJpeg = true;
  V.P.RAW_EmbeddedJpegMinWidth = V.P.RAW_EmbeddedJpegMinHeight = 100;
  Read(Huge, V);
  ASSERT_TRUE(V.Pr.Ok()) << V.Pr.Rec.Reason;
  lmrtest::WriteFileBytes(T.file("preview.jpg"),
                          lmrtest::RunToolOk("exiftool", {"-b", "-PreviewImage", Huge}).out);
  lmrtest::RunToolOk("djpeg", {"-outfile", T.file("preview.ppm"), T.file("preview.jpg")});
  const TPpm Ref = ReadPpm(T.file("preview.ppm"));
  ASSERT_EQ(V.B.Width(), Ref.W);
  ASSERT_EQ(V.B.Height(), Ref.H);
  for (int y = 0; y < Ref.H; ++y)
    for (int x = 0; x < Ref.W; ++x) {
      const uint8_t* p = &Ref.Data[(size_t(y) * Ref.W + x) * 3];
      ASSERT_EQ(V.B.GetPixelRGB(x, y), IECreateRGB(p[0], p[1], p[2])) << x << "," << y;
    }
  // 20000 x 20000 pixels fit the limit, not a file of a few kilobytes.
  TRaw L;
  Read(Lying, L);
  EXPECT_FALSE(L.Pr.Ok());
  EXPECT_TRUE(Contains(L.Pr.Rec.Reason, "camera RAW: header claims 20000 x 20000 pixels")) << L.Pr.Rec.Reason;
}

TEST(CameraRaw, MissingLibrary) {
  lmrtest::TempDir T;
  const Bytes Dng = lmrtest::ReadFileBytes(MakeDng(T, "l.dng"));
  IELibUnload();
  IESetProgramFolder(T.path() + "/");
  IEGetGlobalSettings().SetCameraRawEngine(ieenDLL);
  TIEMemStream S(Dng.data(), int64_t(Dng.size()));
  EXPECT_FALSE(IsCameraRawStream(S));
  TRaw R;
  try {
    ReadCameraRawStream(S, R.B, R.P, R.Pr.Rec, false);
    ADD_FAILURE() << "no exception";
  } catch (const EIERAWException& E) {
    EXPECT_TRUE(Contains(E.Message, "6.0.0.0")) << E.Message;
  }
  // The metadata steps ran before the library was needed.
  EXPECT_EQ(R.P.EXIF_Make, "Morva");
  IELibUnload();
  IESetProgramFolder(LMR_TEST_PROGRAM_DIR);
}

}  // namespace
