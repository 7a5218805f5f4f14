// Damaged JPEG files that djpeg decodes with a warning (junk between
// segments, junk right after the start of image) load through the front,
// found by content, with djpeg's picture and libjpeg's warning; junk that
// djpeg refuses fails with a reason.
#include <gtest/gtest.h>

#include "jpeghelpers.h"
#include "record/iefiletypes.h"
#include "record/iemarkers.h"

using namespace jpegtest;

namespace {

constexpr uint8_t kSOI = 0xD8;

// The datastream with Junk inserted before the N-th marker Code (counted
// from 1) after the start of image; Code kSOI: right after the start.
std::vector<uint8_t> WithJunk(std::vector<uint8_t> J, uint8_t Code, int N, const std::vector<uint8_t>& Junk) {
  size_t At = 2;
  for (size_t i = 2; Code != kSOI && i + 1 < J.size(); ++i)
    if (J[i] == 0xFF && J[i + 1] == Code && --N == 0) {
      At = i;
      break;
    }
  EXPECT_TRUE(Code == kSOI || N == 0) << "marker " << int(Code) << " not found";
  J.insert(J.begin() + long(At), Junk.begin(), Junk.end());
  return J;
}

// N bytes of noise without 0xFF (which would start a marker).
std::vector<uint8_t> Noise(size_t N) {
  std::vector<uint8_t> B(N);
  for (size_t i = 0; i < N; ++i) B[i] = uint8_t((i * 37 + 11) % 255);
  return B;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> A, const std::vector<uint8_t>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// Bytes of a big-endian number of N bytes.
std::vector<uint8_t> BE(uint32_t V, int N) {
  std::vector<uint8_t> B;
  for (int k = N - 1; k >= 0; --k) B.push_back(uint8_t(V >> (8 * k)));
  return B;
}

// The JPEG with an EXIF block right after its start of image, holding
// Thumb as its thumbnail close to the file's start (an IFD0 of one entry,
// an IFD1 of three), as small EXIF blocks of cameras and phones do.
std::vector<uint8_t> WithExifThumbnail(const std::vector<uint8_t>& J, const std::vector<uint8_t>& Thumb) {
  std::vector<uint8_t> Tiff = {'M', 'M', 0, 42, 0, 0, 0, 8};
  auto Entry = [&](uint16_t Tag, uint16_t Type, uint32_t Value) {
    for (auto& Part : {BE(Tag, 2), BE(Type, 2), BE(1, 4), Type == 3 ? Cat(BE(Value, 2), {0, 0}) : BE(Value, 4)})
      Tiff.insert(Tiff.end(), Part.begin(), Part.end());
  };
  const uint32_t Ifd1 = 8 + 2 + 12 + 4, ThumbAt = Ifd1 + 2 + 3 * 12 + 4;
  Tiff = Cat(Tiff, BE(1, 2));
  Entry(0x0112, 3, 1);  // Orientation
  Tiff = Cat(Cat(Tiff, BE(Ifd1, 4)), BE(3, 2));
  Entry(0x0103, 3, 6);  // Compression: JPEG
  Entry(0x0201, 4, ThumbAt);
  Entry(0x0202, 4, uint32_t(Thumb.size()));
  Tiff = Cat(Cat(Tiff, BE(0, 4)), Thumb);
  const std::vector<uint8_t> Exif = Cat({'E', 'x', 'i', 'f', 0, 0}, Tiff);
  std::vector<uint8_t> Out = {0xFF, kSOI, 0xFF, 0xE1};
  Out = Cat(Cat(Out, BE(uint32_t(Exif.size() + 2), 2)), Exif);
  return Cat(Out, std::vector<uint8_t>(J.begin() + 2, J.end()));
}

enum class TBase { Plain, Progressive, Thumbnail };

TEST(JpegDamaged, JunkThatDjpegSkipsLoadsWithItsWarning) {
  using B = TBase;
  struct {
    const char* Why;
    TBase Base;
    uint8_t Before;
    int Nth;
    std::vector<uint8_t> Junk;
    const char* Warning;
  } Rows[] = {
      {"256 zero bytes before the quantisation tables", B::Plain, 0xDB, 1, std::vector<uint8_t>(256, 0),
       "Corrupt JPEG data: 256 extraneous bytes before marker 0xdb"},
      {"noise before the frame header", B::Plain, 0xC0, 1, Noise(100), "100 extraneous bytes before marker 0xc0"},
      {"noise and fill bytes before the Huffman tables", B::Plain, 0xC4, 1, Cat(Noise(20), {0xFF, 0xFF, 0xFF}),
       "20 extraneous bytes before marker 0xc4"},
      {"noise before the third scan of a progressive file", B::Progressive, 0xDA, 3, Noise(64),
       "64 extraneous bytes before marker 0xda"},
      // These were "format not recognised": no FF D8 FF to find.
      {"3 bytes right after the start of image", B::Plain, kSOI, 0, {0x00, 0x12, 0x34},
       "3 extraneous bytes before marker 0xe0"},
      {"300 bytes after the start of image, past the start search", B::Plain, kSOI, 0, Noise(300),
       "300 extraneous bytes before marker 0xe0"},
      {"noise after the start of a progressive file", B::Progressive, kSOI, 0, Noise(17),
       "17 extraneous bytes before marker 0xe0"},
      // The search for the start of image found the EXIF thumbnail's
      // ("JPEG: Bogus DQT index 4" when its tables were read as the file's).
      {"3 bytes after the start of a file with an EXIF thumbnail", B::Thumbnail, kSOI, 0, {0x00, 0x12, 0x34},
       "3 extraneous bytes before marker 0xe1"},
      {"noise after the start of a file with an EXIF thumbnail", B::Thumbnail, kSOI, 0, Noise(40),
       "40 extraneous bytes before marker 0xe1"},
  };
  lmrtest::TempDir D;
  const std::vector<uint8_t> Plain = lmrtest::ReadFileBytes(MakeJpeg(D, "p", 90, 70, {}));
  const std::vector<uint8_t> Prog = lmrtest::ReadFileBytes(MakeJpeg(D, "g", 90, 70, {"-progressive"}));
  const std::vector<uint8_t> Thumb =
      WithExifThumbnail(Plain, lmrtest::ReadFileBytes(MakeJpeg(D, "t", 24, 16, {"-quality", "50"})));
  for (auto& R : Rows) {
    const std::string F = D.file("damaged.jpg");
    const std::vector<uint8_t>& Base = R.Base == B::Plain ? Plain : R.Base == B::Progressive ? Prog : Thumb;
    lmrtest::WriteFileBytes(F, WithJunk(Base, R.Before, R.Nth, R.Junk));
    const lmrtest::ToolResult Ref = lmrtest::RunTool("djpeg", {"-pnm", F});
    ASSERT_EQ(Ref.exitCode, 2) << R.Why << ": djpeg should decode it with a warning";
    ASSERT_NE(Ref.err.find(R.Warning), std::string::npos) << R.Why << ": " << Ref.err;
    TFrontLoad L;
    LoadThroughFront(F, L);
    ASSERT_TRUE(L.Ok) << R.Why << ": " << L.Error;
    EXPECT_EQ(L.FileType, ftJPEG) << R.Why;
    EXPECT_NE(L.Warnings.find(R.Warning), std::string::npos) << R.Why << ": " << L.Warnings;
    EXPECT_TRUE(SamePicture(FromBitmap(L.Bitmap), PnmToRgba(Ref.out))) << R.Why;
  }
}

TEST(JpegDamaged, JunkThatDjpegRefusesFailsWithAReason) {
  lmrtest::TempDir D;
  const std::vector<uint8_t> Plain = lmrtest::ReadFileBytes(MakeJpeg(D, "p", 40, 30, {}));
  struct {
    const char* Why;
    std::vector<uint8_t> Bytes;
    const char* Reason;
  } Rows[] = {
      {"start of image and noise, no frame header", Cat({0xFF, 0xD8}, Noise(400)),
       "JPEG: no start of image (FF D8 FF) within the first 150 bytes"},
      {"a reserved marker in the junk after the start", WithJunk(Plain, kSOI, 0, Cat(Noise(5), {0xFF, 0x12})),
       "JPEG: Unsupported marker type 0x12"},
  };
  for (auto& R : Rows) {
    const std::string F = D.file("refused.jpg");
    lmrtest::WriteFileBytes(F, R.Bytes);
    EXPECT_EQ(lmrtest::RunTool("djpeg", {"-pnm", F}).exitCode, 1) << R.Why;
    TFrontLoad L;
    LoadThroughFront(F, L);
    EXPECT_FALSE(L.Ok) << R.Why;
    EXPECT_NE(L.Error.find(R.Reason), std::string::npos) << R.Why << ": " << L.Error;
  }
}

}  // namespace

// An XMP packet that is not well-formed XML (a flipped bit, zeroed bytes)
// is said; the picture is the file's all the same.
TEST(JpegDamaged, AnXmpPacketThatIsNotWellFormedIsSaid) {
  lmrtest::TempDir D;
  const std::vector<uint8_t> Plain = lmrtest::ReadFileBytes(MakeJpeg(D, "p", 40, 30, {}));
  auto WithXmp = [&](const std::string& Packet) {
    const std::vector<uint8_t> Block = BuildXmpBlock(Packet);
    std::vector<uint8_t> Out = Cat({0xFF, kSOI, 0xFF, 0xE1}, BE(uint32_t(Block.size() + 2), 2));
    return Cat(Cat(Out, Block), std::vector<uint8_t>(Plain.begin() + 2, Plain.end()));
  };
  const std::string Good = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><t>Harbour</t></x:xmpmeta>";
  std::string Flipped = Good;
  Flipped[36] ^= 0x40;  // "<t>" becomes "|t>"
  TFrontLoad Ref;
  lmrtest::WriteFileBytes(D.file("plain.jpg"), Plain);
  LoadThroughFront(D.file("plain.jpg"), Ref);
  ASSERT_TRUE(Ref.Ok) << Ref.Error;
  for (const auto& [Packet, Warning] : {std::pair<std::string, std::string>{Good, ""},
                                        {Flipped, "JPEG: the XMP packet is not well-formed XML (an end tag that does "
                                                  "not match its start tag at byte 46 of 62); its metadata may be "
                                                  "incomplete"}}) {
    SCOPED_TRACE(Packet);
    const std::string F = D.file("xmp.jpg");
    lmrtest::WriteFileBytes(F, WithXmp(Packet));
    TFrontLoad L;
    LoadThroughFront(F, L);
    ASSERT_TRUE(L.Ok) << L.Error;
    if (Warning.empty())
      EXPECT_TRUE(L.Warnings.empty()) << L.Warnings;
    else
      EXPECT_NE(L.Warnings.find(Warning), std::string::npos) << L.Warnings;
    EXPECT_TRUE(SamePicture(FromBitmap(L.Bitmap), FromBitmap(Ref.Bitmap)));
  }
}
