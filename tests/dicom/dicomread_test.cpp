// The DICOM reader against fixtures of the dcmtk tools: every layout and
// transfer syntax gives back the stored samples exactly (set-black-and-white
// range: stored values, signed ones moved by half their range).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "codecs/dicom/iedicomread.h"
#include "record/ielimits.h"
#include "dicomhelpers.h"

using namespace dicomtest;

namespace {

// The sample the bitmap must hold for pixel (x, y), component c of frame f.
uint32_t Expected(const TFixture& S, int f, int x, int y, int c) {
  const int64_t plane = (int64_t)S.W * S.H;
  // By plane, a frame holds the whole of component 0, then 1, then 2; by pixel, the components of
  // a pixel are neighbours. For a 6 x 5 RGB image, frame 1, x 2, y 1, component 2 is sample 90 +
  // 60 + 8 = 158 by plane, but (36 + 2) * 3 + 2 = 116 by pixel.
  const int64_t i = S.Planar ? (int64_t)f * plane * S.Spp + c * plane + (int64_t)y * S.W + x
                             : (((int64_t)f * S.H + y) * S.W + x) * S.Spp + c;
  uint32_t v = SourceSample(S, i);
  const uint32_t mask = (1u << S.BS) - 1;
  // Inversion is expected just for grey data stored in more than 8 bits: with 16 bits a stored 0
  // becomes 65535.
  if (S.Photo == "MONOCHROME1" && S.Spp == 1 && S.BA > 8) v = mask - v;
  // Adding half the range and dropping the carry puts signed values in unsigned order. With 12
  // bits, 0x800 (-2048) becomes 0, 0 becomes 2048 and 0x7FF becomes 4095.
  if (S.Signed) v = (v + (1u << (S.BS - 1))) & mask;
  return v;
}

// Checks size and pixel format with ASSERT, which leaves this function but not the calling test,
// so the caller goes on to its next frame. The pixel format is tested before the row is read as
// that type.
void CheckFrame(const TFixture& S, const TLoad& L, int f, const std::string& What) {
  const TIEBitmap& B = L.Bitmap;
  ASSERT_EQ(B.Width(), S.W) << What;
  ASSERT_EQ(B.Height(), S.H) << What;
  // Wrong pixels are counted and reported once per frame, instead of one message for each pixel.
  int bad = 0;
  for (int y = 0; y < S.H; ++y) {
    const uint8_t* r = B.GetScanLine(y);
    for (int x = 0; x < S.W; ++x) {
      if (S.BA == 1) {
        ASSERT_EQ(B.PixelFormat(), ie1g) << What;
        // The bitmap keeps its leftmost pixel in the highest bit and starts each row at a new
        // byte, unlike the file. At width 10, the first pixel of row 1 is bit 2 of byte 1 in the
        // file's frame, but bit 7 of byte 0 in its scan line.
        bad += ((r[x >> 3] >> (7 - (x & 7))) & 1) != Expected(S, f, x, y, 0);
      } else if (S.Spp == 3) {
        ASSERT_EQ(B.PixelFormat(), ie24RGB) << What;
        // TRGB is filled with component 2 first and component 0 last, the reverse of the order in
        // the file.
        TRGB want{(uint8_t)Expected(S, f, x, y, 2), (uint8_t)Expected(S, f, x, y, 1), (uint8_t)Expected(S, f, x, y, 0)};
        // The expected colour comes from IEYCbCrToRGB itself, so this checks which samples reach
        // the conversion, not its arithmetic.
        if (S.Photo == "YBR_FULL") want = IEYCbCrToRGB(Expected(S, f, x, y, 0), Expected(S, f, x, y, 1), Expected(S, f, x, y, 2));
        bad += !(reinterpret_cast<const TRGB*>(r)[x] == want);
      } else if (S.BS <= 8) {
        ASSERT_EQ(B.PixelFormat(), ie8g) << What;
        bad += r[x] != Expected(S, f, x, y, 0);
      } else {
        ASSERT_EQ(B.PixelFormat(), ie16g) << What;
        bad += reinterpret_cast<const uint16_t*>(r)[x] != Expected(S, f, x, y, 0);
      }
    }
  }
  EXPECT_EQ(bad, 0) << What << " frame " << f;
}

// A way to store a fixture: Tool and Args go to MakeDicom unchanged, so Args uses its IN and OUT
// placeholders. Name is for failure messages.
struct TSyntax {
  const char* Name;
  const char* Tool;
  std::vector<std::string> Args;
};

// With an empty Tool, MakeDicom hands back the file of dump2dcm itself.
const TSyntax kExplicit{"explicit LE", "", {}};
const TSyntax kImplicit{"implicit LE", "dcmconv", {"+ti", "IN", "OUT"}};
const TSyntax kBig{"explicit BE", "dcmconv", {"+tb", "IN", "OUT"}};
const TSyntax kRle{"RLE", "dcmcrle", {"IN", "OUT"}};
const TSyntax kSv1{"lossless SV1", "dcmcjpeg", {"+e1", "IN", "OUT"}};
// The +fs option limits the fragment size in kilobytes, so a frame can span several fragments and
// the reader has to join them.
const TSyntax kFragments{"lossless, 1 KB fragments", "dcmcjpeg", {"+e1", "+fs", "1", "IN", "OUT"}};
// JPEG 2000 by another toolkit (dcmtk has no JPEG 2000 coder): signed data
// become signed codestreams of BitsStored bits.
const TSyntax kJ2k{"JPEG 2000 (gdcmconv)", "gdcmconv", {"--j2k", "IN", "OUT"}};

// Lossless JPEG with the predictor chosen by Sv. Name is the same for each predictor; the test
// adds the number from Args[2].
TSyntax Lossless(int Sv) {
  return {"lossless SV", "dcmcjpeg", {"+el", "+sv", std::to_string(Sv), "IN", "OUT"}};
}

// One fixture and the syntaxes it is stored in; each pair becomes a file of its own.
struct TRow {
  const char* Why;
  TFixture Image;
  std::vector<TSyntax> Syntaxes;
};

// Sets the fields that differ between the rows and leaves SopClass and Extra at their defaults.
TFixture Fixture(int W, int H, int Spp, int BA, int BS, int Signed, const char* Photo, int Planar, int Frames) {
  TFixture s;
  s.W = W, s.H = H, s.Spp = Spp, s.BA = BA, s.BS = BS, s.Signed = Signed, s.Photo = Photo, s.Planar = Planar,
  s.Frames = Frames;
  return s;
}

TEST(DicomRead, EveryLayoutAndSyntaxGivesTheStoredSamples) {
  // The sizes are chosen to catch layout mistakes. A 10 x 7 frame of single bits takes 70 bits, so
  // frame 1 begins at bit 6 of byte 8 and cannot be found by whole bytes. The 64 x 40 frames of 16
  // bits hold 5120 raw bytes each, against a fragment limit of 1 KB, and there are three of them
  // so that fragments must also be assigned to the right frame.
  const std::vector<TRow> rows = {
      {"8-bit grey", Fixture(9, 6, 1, 8, 8, 0, "MONOCHROME2", 0, 1), {kExplicit, kImplicit, kBig, kRle, kSv1}},
      {"signed 12-bit, three frames, all predictors",
       Fixture(13, 7, 1, 16, 12, 1, "MONOCHROME2", 0, 3),
       {kExplicit, kImplicit, kBig, kRle, kSv1, Lossless(2), Lossless(3), Lossless(4), Lossless(5), Lossless(6),
        Lossless(7)}},
      {"16-bit MONOCHROME1", Fixture(8, 5, 1, 16, 16, 0, "MONOCHROME1", 0, 1), {kExplicit, kRle, kSv1}},
      // (gdcmconv fails on images below about 15 x 9 pixels.)
      {"8-bit grey", Fixture(17, 16, 1, 8, 8, 0, "MONOCHROME2", 0, 1), {kJ2k}},
      {"signed 8-bit", Fixture(16, 16, 1, 8, 8, 1, "MONOCHROME2", 0, 1), {kJ2k}},
      {"unsigned 12-bit", Fixture(18, 16, 1, 16, 12, 0, "MONOCHROME2", 0, 1), {kJ2k}},
      {"signed 12-bit", Fixture(19, 16, 1, 16, 12, 1, "MONOCHROME2", 0, 1), {kJ2k}},
      {"signed 16-bit", Fixture(23, 17, 1, 16, 16, 1, "MONOCHROME2", 0, 1), {kJ2k}},
      {"16-bit MONOCHROME1", Fixture(16, 16, 1, 16, 16, 0, "MONOCHROME1", 0, 1), {kJ2k}},
      {"RGB by pixel, ten frames", Fixture(7, 4, 3, 8, 8, 0, "RGB", 0, 10), {kExplicit, kRle, kSv1}},
      {"RGB by plane", Fixture(6, 5, 3, 8, 8, 0, "RGB", 1, 2), {kExplicit, kBig}},
      {"YBR_FULL", Fixture(6, 4, 3, 8, 8, 0, "YBR_FULL", 0, 1), {kExplicit, kRle}},
      {"1-bit, rows and frames not byte aligned", Fixture(10, 7, 1, 1, 1, 0, "MONOCHROME2", 0, 3), {kExplicit, kImplicit}},
      {"frames split into fragments", Fixture(64, 40, 1, 16, 16, 0, "MONOCHROME2", 0, 3), {kFragments}},
  };
  lmrtest::TempDir dir;
  int n = 0;
  for (const TRow& row : rows) {
    for (const TSyntax& sx : row.Syntaxes) {
      // The size test protects Args[2], as kExplicit has no arguments; for Lossless(4) the text
      // ends in "lossless SV 4".
      const std::string what = std::string(row.Why) + ", " + sx.Name + (sx.Args.size() > 3 ? " " + sx.Args[2] : "");
      // The running number keeps file names apart, since all files share one directory.
      const std::string path = MakeDicom(dir, row.Image, "f" + std::to_string(n++), sx.Tool, sx.Args);
      for (int f = 0; f < row.Image.Frames; ++f) {
        // A new TLoad for each frame keeps parameters and pixels of the previous load out of the
        // check.
        TLoad L;
        LoadFile(L, path, f);
        ASSERT_TRUE(L.Ok()) << what << ": " << L.Progress.Reason;
        // The count must be that of the whole file, whichever frame was loaded.
        EXPECT_EQ(L.Params.ImageCount(), row.Image.Frames) << what;
        CheckFrame(row.Image, L, f, what);
      }
    }
  }
}

}  // namespace

namespace {

// Lossy JPEG frames (8-bit baseline, 12-bit extended) decode as dcmdjpeg
// decodes them, within the rounding of two IDCT implementations.
TEST(DicomRead, JpegFramesMatchDcmdjpeg) {
  lmrtest::TempDir dir;
  struct TCase {
    const char* Why;
    TFixture Image;
    std::vector<std::string> Args;
  };
  TFixture grey8;
  grey8.W = 40, grey8.H = 24, grey8.Frames = 2;
  // The copies keep the 40 x 24 size and the two frames, so the cases differ in sample layout and
  // coding alone.
  TFixture grey12 = grey8;
  grey12.BA = 16, grey12.BS = 12;
  TFixture rgb = grey8;
  rgb.Spp = 3, rgb.Photo = "RGB";
  const std::vector<TCase> cases = {
      {"baseline grey", grey8, {"+eb", "IN", "OUT"}},
      {"extended 12-bit", grey12, {"+ee", "IN", "OUT"}},
      {"baseline colour, one fragment per kilobyte", rgb, {"+eb", "+fs", "1", "IN", "OUT"}},
  };
  int n = 0;
  for (const TCase& c : cases) {
    const std::string jpeg = MakeDicom(dir, c.Image, "j" + std::to_string(n++), "dcmcjpeg", c.Args);
    // The counter has already moved on, so j0.dcm is paired with plain1.dcm; the names need only
    // be unique.
    const std::string plain = dir.file("plain" + std::to_string(n) + ".dcm");
    lmrtest::RunToolOk("dcmdjpeg", {jpeg, plain});
    for (int f = 0; f < c.Image.Frames; ++f) {
      // Both files go through the same reader, one as JPEG and one as native pixels, so the
      // reference is in the same form as the result.
      TLoad ours, ref;
      LoadFile(ours, jpeg, f);
      LoadFile(ref, plain, f);
      ASSERT_TRUE(ours.Ok()) << c.Why << ": " << ours.Progress.Reason;
      ASSERT_TRUE(ref.Ok()) << c.Why;
      ASSERT_EQ(ours.Bitmap.PixelFormat(), ref.Bitmap.PixelFormat()) << c.Why;
      int worst = 0;
      // One byte per pixel is 8-bit grey, two are one 16-bit sample and three are colour. A row is
      // thus compared as 40 samples for either grey format and as 120 bytes for colour.
      const int bytes = ref.Bitmap.BitCount() / 8;
      for (int y = 0; y < c.Image.H; ++y)
        for (int i = 0; i < c.Image.W * (bytes == 2 ? 1 : bytes); ++i) {
          const uint8_t* a = ours.Bitmap.GetScanLine(y);
          const uint8_t* b = ref.Bitmap.GetScanLine(y);
          const int va = bytes == 2 ? reinterpret_cast<const uint16_t*>(a)[i] : a[i];
          const int vb = bytes == 2 ? reinterpret_cast<const uint16_t*>(b)[i] : b[i];
          worst = std::max(worst, std::abs(va - vb));
        }
      // The tolerance is in steps of the stored values, so it is much tighter for 12-bit data than
      // for 8-bit data.
      EXPECT_LE(worst, 2) << c.Why << " frame " << f;
    }
  }
}

// A progressive 12-bit frame (dcmcjpeg +ep) under the extended-process
// transfer syntax, which takes it to the 12-bit decoder: it decodes as
// dcmdjpeg decodes it while its scans are within the limits record, and is
// refused, naming the count and the limit, beyond them.
TEST(DicomRead, TwelveBitFrameScansAgainstTheLimit) {
  lmrtest::TempDir dir;
  TFixture grey12;
  grey12.W = 40, grey12.H = 32, grey12.BA = 16, grey12.BS = 12;
  const std::string progressive = MakeDicom(dir, grey12, "p", "dcmcjpeg", {"+ep", "IN", "OUT"});
  // The reference is decoded from the untouched file, whose transfer syntax still names the
  // progressive process.
  lmrtest::RunToolOk("dcmdjpeg", {progressive, dir.file("plain.dcm")});
  std::vector<uint8_t> bytes = lmrtest::ReadFileBytes(progressive);
  // Both identifiers have 22 characters, so one can overwrite the other without moving any data or
  // changing a length field.
  const std::string from = "1.2.840.10008.1.2.4.55", to = "1.2.840.10008.1.2.4.51";
  const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  ASSERT_NE(at, bytes.end());
  std::copy(to.begin(), to.end(), at);
  const std::string extended = dir.file("extended.dcm");
  lmrtest::WriteFileBytes(extended, bytes);
  const uint8_t sos[2] = {0xFF, 0xDA};
  int scans = 0;
  // Counts the start-of-scan markers. The step of p after each match is needed, or the search
  // would find the same marker for ever.
  for (auto p = bytes.begin(); (p = std::search(p, bytes.end(), sos, sos + 2)) != bytes.end(); ++p) ++scans;
  // More than two scans shows that the frame really is progressive, and leaves a limit of at least
  // two for the refusal below.
  ASSERT_GT(scans, 2);
  TLoad ours, ref;
  LoadFile(ours, extended);
  LoadFile(ref, dir.file("plain.dcm"));
  ASSERT_TRUE(ours.Ok() && ref.Ok()) << ours.Progress.Reason;
  // Here the rows must match byte for byte, with no tolerance as for the lossy frames above.
  for (int y = 0; y < grey12.H; ++y)
    EXPECT_EQ(std::memcmp(ours.Bitmap.GetScanLine(y), ref.Bitmap.GetScanLine(y), (size_t)ref.Bitmap.RowLen()), 0) << y;
  // The limits are shared by the whole process, so the old value is put back right after the load,
  // before any check.
  const int32_t saved = IELimits().MaxScans;
  // One below the count is the nearest limit that must refuse the file, so a comparison that is
  // off by one shows up.
  IELimits().MaxScans = scans - 1;
  TLoad limited;
  LoadFile(limited, extended);
  IELimits().MaxScans = saved;
  EXPECT_FALSE(limited.Ok());
  EXPECT_EQ(limited.Progress.Reason, "DICOM: the 12-bit JPEG frame has " + std::to_string(scans) +
                                         " scans, more than the limit of " + std::to_string(scans - 1) +
                                         "; probably a corrupt or malicious file");
}

}  // namespace
