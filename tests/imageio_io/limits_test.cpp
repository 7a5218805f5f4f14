// The limits record: each bound fails with a reason naming the value and the
// bound; the switch lifts them; small images never meet the ratio.
#include "record/ielimits.h"

#include <gtest/gtest.h>

#include "record/ieprogress.h"

namespace {

// Copies the process-wide limits record when constructed and writes it back when destroyed, so a
// test that changes IELimits() leaves the next test's bounds as they were, even if it returns
// early on a failed ASSERT.
struct LimitsGuard {
  TIELimits Saved = IELimits();
  ~LimitsGuard() { IELimits() = Saved; }
};

// Reason is a fragment that has to occur somewhere in the failure text, not the whole text, so a
// row can leave out the codec prefix.
struct ImageRow {
  const char* Why;
  int64_t W, H, Bits, DataBytes;
  TIEDataCoding Coding;
  const char* Reason;  // null: passes
};

// Sizes in the reasons use binary units: 60000 x 60000 at 24 bits is 10.8e9 bytes, and divided by
// 2^30 that gives 10.1 GB. The rows for the side and for the buffer are kept apart: 2000000 x 1 at
// 1 bit is a tiny buffer with too long a side, while 1000000 is still below 1048576, so there the
// buffer bound has to answer.
const ImageRow kImageRows[] = {
    {"a BMP header claiming 60000 x 60000 from a 54-byte file", 60000, 60000, 24, 0, TIEDataCoding::Uncompressed,
     "BMP: header claims 60000 x 60000 pixels (10.1 GB) from 0 bytes of uncompressed data"},
    {"uncompressed data the file cannot hold", 4000, 4000, 24, 600, TIEDataCoding::Uncompressed,
     "header claims 4000 x 4000 pixels (45.8 MB) from 600 bytes"},
    {"a small blank image is free whatever its data", 2000, 2000, 32, 10, TIEDataCoding::Deflate, nullptr},
    {"Deflate within its worst case", 10000, 10000, 24, 300000, TIEDataCoding::Deflate, nullptr},
    {"a side beyond the record", 2000000, 1, 1, -1, TIEDataCoding::Any, "exceeds the largest side of 1048576"},
    {"a buffer beyond the record", 1000000, 1000000, 32, -1, TIEDataCoding::Any, "more than the limit of 4.0 GB"},
    {"zero width", 0, 5, 8, -1, TIEDataCoding::Any, "image size 0 x 5 is not valid"},
};

}  // namespace

TEST(Limits, ImageChecksFailWithTheirReason) {
  for (const ImageRow& Row : kImageRows) {
    // Flag and record are new for each row, because a record keeps its first reason and a raised
    // flag would carry over into the next row.
    std::atomic<bool> Aborting{false};
    TProgressRec P = TProgressRec::Silent(&Aborting);
    bool Ok = IECheckImage(P, "BMP", Row.W, Row.H, Row.Bits, Row.DataBytes, Row.Coding);
    if (Row.Reason == nullptr) {
      EXPECT_TRUE(Ok) << Row.Why << ": " << P.Reason;
      EXPECT_FALSE(Aborting.load()) << Row.Why;
    } else {
      EXPECT_FALSE(Ok) << Row.Why;
      EXPECT_TRUE(Aborting.load()) << Row.Why;
      EXPECT_NE(P.Reason.find(Row.Reason), std::string::npos) << Row.Why << ": " << P.Reason;
    }
  }
}

// A reader that counts its data only up to IELimitDataEnough gets the
// answer of the whole count: every count from there on passes, and two
// bytes fewer fail, so the walk stops no later than it must.
TEST(Limits, DataCountedUpToEnoughGivesTheSameAnswer) {
  struct Row {
    int64_t W, H, Bits;
    TIEDataCoding Coding;
  };
  const Row Rows[] = {{6000, 4000, 24, TIEDataCoding::Lossy},     {6000, 4000, 8, TIEDataCoding::Lossy},
                      {4000, 4000, 24, TIEDataCoding::Uncompressed}, {10000, 10000, 24, TIEDataCoding::Deflate},
                      {3001, 1999, 24, TIEDataCoding::RLE},        {30000, 30000, 32, TIEDataCoding::Any}};
  // A default-constructed record, independent of whatever the global one holds at the moment.
  const TIELimits L;
  for (const Row& R : Rows) {
    const int64_t Enough = IELimitDataEnough(L, R.W, R.H, R.Bits, R.Coding);
    SCOPED_TRACE(std::to_string(R.W) + " x " + std::to_string(R.H) + ", enough " + std::to_string(Enough));
    // An answer of 0 means that no ratio bound applies, so this also proves that each row has one,
    // and it keeps Enough - 2 below from going negative.
    ASSERT_GE(Enough, 2);
    for (int64_t Count : {Enough, Enough + 1, Enough * 10})
      EXPECT_EQ(IELimitImage(L, "JPEG", R.W, R.H, R.Bits, Count, R.Coding), "");
    EXPECT_NE(IELimitImage(L, "JPEG", R.W, R.H, R.Bits, Enough - 2, R.Coding), "");
  }
  // No ratio bound: a small image, or the bounds lifted.
  EXPECT_EQ(IELimitDataEnough(L, 2000, 2000, 32, TIEDataCoding::Lossy), 0);
  TIELimits Off;
  Off.Enabled = false;
  EXPECT_EQ(IELimitDataEnough(Off, 6000, 4000, 24, TIEDataCoding::Lossy), 0);
}

TEST(Limits, SwitchLiftsTheBoundsButNotNonsense) {
  // Has to stand before the switch is changed, since it saves the state it finds.
  LimitsGuard G;
  IELimits().Enabled = false;
  std::atomic<bool> Aborting{false};
  TProgressRec P = TProgressRec::Silent(&Aborting);
  // With the bounds in force this claim fails, like the first row of the table; a negative width
  // is refused either way.
  EXPECT_TRUE(IECheckImage(P, "TIFF", 60000, 60000, 24, 54, TIEDataCoding::Uncompressed));
  EXPECT_FALSE(IECheckImage(P, "TIFF", -1, 5, 24, 54, TIEDataCoding::Uncompressed));
}

TEST(Limits, MetadataNestingAndCountsAreBounded) {
  std::atomic<bool> Aborting{false};
  TProgressRec P = TProgressRec::Silent(&Aborting);
  int64_t Total = 0;
  EXPECT_TRUE(IECheckMetadata(P, "PNG", "XMP", 1000, Total));
  // 2^40 bytes, which the reason prints as 1.0 TB.
  EXPECT_FALSE(IECheckMetadata(P, "PNG", "ICC profile", int64_t(1) << 40, Total));
  EXPECT_NE(P.Reason.find("PNG: ICC profile block of 1.0 TB"), std::string::npos) << P.Reason;
  TProgressRec Q = TProgressRec::Silent(&Aborting);
  EXPECT_TRUE(IECheckNesting(Q, "TIFF", "sub-directories", 3));
  EXPECT_FALSE(IECheckNesting(Q, "TIFF", "sub-directories", 1000));
  EXPECT_FALSE(IECheckCount(Q, "GIF", "frames", -3));
}

TEST(Limits, FirstReasonIsKeptAndWarningsAreBounded) {
  std::atomic<bool> Aborting{false};
  TProgressRec P = TProgressRec::Silent(&Aborting);
  IEFail(P, "first");
  IEFail(P, "second");
  EXPECT_EQ(P.Reason, "first");
  // A hundred different texts leave 16 entries; the repeated text after the loop does not add
  // another.
  for (int i = 0; i < 100; ++i) IEWarnF(P, "row %d is short", i);
  IEWarn(P, "row 0 is short");
  EXPECT_EQ(P.Warnings.size(), 16u);
  EXPECT_EQ(IEFormatBytes(54), "54 bytes");
  // 10.8e9 / 1073741824 is 10.06, shown with one decimal.
  EXPECT_EQ(IEFormatBytes(10.8e9), "10.1 GB");
}
