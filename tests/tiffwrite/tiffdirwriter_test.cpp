// The directory writer: inline and out-of-line values, their even offsets,
// the order of entries, and doubles as fractions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "codecs/tiff/tiffifd_write.h"
#include "platform/rtl/bytereader.h"

namespace {

// Copies N bytes from absolute stream position Pos, which is what DataPos holds for a value stored
// outside its entry. Nothing checks the range, so Pos + N must not pass the end of the stream.
std::vector<uint8_t> At(TMemoryStream& S, uint32_t Pos, size_t N) {
  return std::vector<uint8_t>(S.Bytes().begin() + Pos, S.Bytes().begin() + Pos + N);
}

TEST(TiffDirWriter, TextsInlineUpToThreeCharactersElseTerminatedAtEvenOffsets) {
  TMemoryStream s;
  const uint8_t odd = 0x55;
  s.Write(&odd, 1);  // the stream starts at an odd position
  TIETIFFIFDWriter w;
  w.WriteString(s, 270, "Abc", nullptr);
  w.WriteString(s, 271, "", nullptr);
  w.WriteMiniString(1, "N");
  w.WriteString(s, 272, "Abcd", nullptr);
  w.WriteString(s, 273, "Abcde", nullptr);
  // Five calls leave four entries, because the empty text for 271 adds none. Index 1 is therefore
  // the mini string.
  ASSERT_EQ(w.Count(), 4);
  // Shorter texts count their zero byte.
  EXPECT_EQ(w.GetTag(1)->DataNum, 2);
  EXPECT_EQ(w.GetTag(1)->DataPos, (uint32_t)'N');
  // With the mini string gone, indices 1 and 2 are the two texts stored in the stream.
  w.Items.erase(w.Items.begin() + 1);
  EXPECT_EQ(w.GetTag(0)->DataType, ttAscii);
  EXPECT_EQ(w.GetTag(0)->DataNum, 4);
  // The literal's own zero byte completes the four bytes read here, giving 0x00636241.
  EXPECT_EQ(w.GetTag(0)->DataPos, IEGetLE32(reinterpret_cast<const uint8_t*>("Abc")));
  // Four characters and their zero byte do not fit the value field.
  EXPECT_EQ(w.GetTag(1)->DataNum, 5);
  // The odd byte fills position 0 and a pad byte position 1, so this text takes 2 to 6. Another
  // pad at 7 puts the next text at 8.
  EXPECT_EQ(w.GetTag(1)->DataPos, 2u);
  EXPECT_EQ(w.GetTag(2)->DataNum, 6);
  EXPECT_EQ(w.GetTag(2)->DataPos, 8u);
  EXPECT_EQ(s.Bytes()[1], 0);  // the pad byte
  EXPECT_EQ(At(s, 2, 5), (std::vector<uint8_t>{'A', 'b', 'c', 'd', 0}));
  EXPECT_EQ(At(s, 8, 6), (std::vector<uint8_t>{'A', 'b', 'c', 'd', 'e', 0}));
}

TEST(TiffDirWriter, WideStringsAndShortArrays) {
  TMemoryStream s;
  TIETIFFIFDWriter w;
  w.WriteWideString(s, 40091, u"A", nullptr);
  w.WriteWideString(s, 40092, u"AB", nullptr);
  // Three SHORTs need 6 bytes and go to the stream. Two fit the value field, the first in the low
  // half: 8 and 9 give 0x00090008.
  w.WriteMultiShort(s, 258, {8, 8, 8}, nullptr);
  w.WriteMultiShort(s, 297, {8, 9}, nullptr);
  w.WriteMultiShort(s, 530, {8}, nullptr);
  ASSERT_EQ(w.Count(), 5);
  EXPECT_EQ(w.GetTag(0)->DataType, ttByte);
  EXPECT_EQ(w.GetTag(0)->DataNum, 4);
  // One UTF-16 unit and its two-byte terminator fill the four bytes exactly, so the value stays
  // inline; "AB" needs 6 and does not.
  EXPECT_EQ(w.GetTag(0)->DataPos, 0x41u);
  EXPECT_EQ(w.GetTag(1)->DataNum, 6);
  EXPECT_EQ(At(s, w.GetTag(1)->DataPos, 6), (std::vector<uint8_t>{0x41, 0, 0x42, 0, 0, 0}));
  EXPECT_EQ(w.GetTag(2)->DataNum, 3);
  EXPECT_EQ(w.GetTag(2)->DataPos % 2, 0u);
  EXPECT_EQ(At(s, w.GetTag(2)->DataPos, 6), (std::vector<uint8_t>{8, 0, 8, 0, 8, 0}));
  EXPECT_EQ(w.GetTag(3)->DataPos, 0x00090008u);
  EXPECT_EQ(w.GetTag(4)->DataPos, 8u);
}

TEST(TiffDirWriter, RationalsAsFractions) {
  // Values beyond the int32_t range stop at plus or minus 2147483647 over 1, a tiny one keeps
  // numerator 1 over the largest denominator, and NaN becomes 0/1, so no denominator is zero.
  struct Row {
    double v;
    int32_t num, den;
  } rows[] = {
      {0.5, 1, 2},          {72, 72, 1},        {1.0 / 3, 1, 3},      {-0.7, -7, 10},
      {1e-20, 1, 999999999}, {3e9, 2147483647, 1}, {-3e9, -2147483647, 1},
      {std::numeric_limits<double>::quiet_NaN(), 0, 1}, {0, 0, 1},
  };
  for (const Row& r : rows) {
    int32_t n = 0, d = 0;
    IEFloatToFraction(r.v, n, d);
    EXPECT_EQ(n, r.num) << r.v;
    EXPECT_EQ(d, r.den) << r.v;
  }
  // A value with no short fraction ends within the tolerance or at the
  // last convergent in range.
  int32_t n = 0, d = 0;
  IEFloatToFraction(M_PI, n, d);
  EXPECT_GT(d, 0);
  EXPECT_NEAR((double)n / d, M_PI, 1e-9);

  TMemoryStream s;
  TIETIFFIFDWriter w;
  w.WriteSingleRational(s, 282, 0.5, nullptr);
  // The last argument selects the signed type, so the numerator -1 is stored as four 0xFF bytes.
  w.WriteSingleRational(s, 37380, -0.5, nullptr, nullptr, true);
  EXPECT_EQ(w.GetTag(0)->DataType, ttRational);
  EXPECT_EQ(At(s, w.GetTag(0)->DataPos, 8), (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(w.GetTag(1)->DataType, ttSRational);
  EXPECT_EQ(At(s, w.GetTag(1)->DataPos, 8), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0}));
}

TEST(TiffDirWriter, ListedTagsOnlyAndSortedDirectory) {
  TMemoryStream s;
  TIETIFFIFDWriter w;
  const TIETagList listed = {34850};
  w.WriteSingleShort(34850, 2, &listed);
  w.WriteSingleShort(37383, 5, &listed);
  w.WriteSingleRational(s, 33434, 0.01, nullptr, &listed);
  // Only 34850 is in the list; the other two calls add no entry.
  EXPECT_EQ(w.Count(), 1);
  w.AddTag(305, ttAscii, 3, 0x00626100);
  w.AddTag(256, ttLong, 1, 10);
  w.AddTag(34665, ttLong, 1, 0);
  w.AddTag(273, ttLong, 1, 8);
  const int64_t d = w.WriteIFD(s, 0, nullptr);
  EXPECT_EQ(d % 2, 0);
  const uint8_t* p = s.Memory() + d;
  ASSERT_EQ(IEGetLE16(p), 5);
  std::vector<uint16_t> order;
  for (int i = 0; i < 5; ++i) order.push_back(IEGetLE16(p + 2 + 12 * i));
  EXPECT_EQ(order, (std::vector<uint16_t>{256, 273, 305, 34665, 34850}));
  // The link to the next directory follows the 2-byte count and five 12-byte entries; zero ends
  // the chain.
  EXPECT_EQ(IEGetLE32(p + 2 + 60), 0u);
}

TEST(TiffDirWriter, ShortWriteReachesTheAbortingFlag) {
  // A stream that takes nothing.
  class TFull : public TMemoryStream {
  public:
    int64_t Write(const void*, int64_t) override { return 0; }
  } s;
  std::atomic<bool> aborting{false};
  TIETIFFIFDWriter w;
  // The text needs 12 bytes with its zero, so it must go through the stream; one of three
  // characters would stay inline and never meet the failing Write.
  w.WriteString(s, 270, "a long text", &aborting);
  EXPECT_TRUE(aborting.load());
  // The entry is added even though its bytes were lost, so only the flag tells of the failure.
  EXPECT_EQ(w.Count(), 1);
}

}  // namespace
