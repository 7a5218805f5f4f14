// The bounded byte reader: byte order, the sticky failed state, stream windows.
#include "platform/rtl/bytereader.h"

#include <gtest/gtest.h>

TEST(ByteReader, ReadsBothByteOrdersAndFailsStickyAtTheEnd) {
  const uint8_t Data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  TIEByteReader R(Data, sizeof Data);
  EXPECT_EQ(R.U16LE(), 0x0201);
  EXPECT_EQ(R.U16BE(), 0x0304);
  EXPECT_EQ(R.Remaining(), 3u);
  EXPECT_EQ(R.U32LE(), 0u);  // only 3 bytes left: zero and failed
  EXPECT_TRUE(R.Failed());
  EXPECT_EQ(R.U8(), 0);      // stays failed, even for a read that would fit
  EXPECT_EQ(R.Remaining(), 3u);
}

TEST(ByteReader, SkipSeekAndBytesRefuseWhatIsNotThere) {
  const uint8_t Data[] = {0xAA, 0xBB, 0xCC, 0xDD};
  TIEByteReader R(Data, sizeof Data);
  EXPECT_TRUE(R.Skip(1));
  uint8_t Two[2];
  EXPECT_TRUE(R.Bytes(Two, 2));
  EXPECT_EQ(Two[0], 0xBB);
  EXPECT_TRUE(R.Seek(4));
  EXPECT_EQ(R.Remaining(), 0u);
  EXPECT_FALSE(R.Skip(size_t(-1)));  // a lying length never wraps around
  EXPECT_TRUE(R.Failed());
  TIEByteReader R2(Data, sizeof Data);
  EXPECT_FALSE(R2.Seek(5));
  EXPECT_EQ(R2.Span(1), nullptr);
}

TEST(ByteReader, StreamWindowCopiesAtMostWhatTheStreamHolds) {
  TMemoryStream S;
  const uint8_t Data[] = {1, 2, 3, 4, 5, 6};
  S.Write(Data, sizeof Data);
  S.SetPosition(2);
  TIEByteReader R = TIEByteReader::FromStream(S, 1000);
  EXPECT_EQ(R.Size(), 4u);
  EXPECT_EQ(R.U32BE(), 0x03040506u);
  EXPECT_EQ(S.Position(), 6);
  TIEByteReader Moved = std::move(R);
  EXPECT_TRUE(Moved.Seek(0));
  EXPECT_EQ(Moved.U8(), 3);
}

TEST(ByteOrder, PutAndGetAgree) {
  uint8_t B[8];
  IEPutBE64(B, 0x0102030405060708ull);
  EXPECT_EQ(B[0], 1);
  EXPECT_EQ(IEGetBE64(B), 0x0102030405060708ull);
  IEPutLE32(B, 0xA1B2C3D4u);
  EXPECT_EQ(B[0], 0xD4);
  EXPECT_EQ(IEGet32(B, false), 0xA1B2C3D4u);
  EXPECT_EQ(IEGet16(B, true), 0xD4C3);
}
