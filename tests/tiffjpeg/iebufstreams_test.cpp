#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <zlib.h>

#include "record/iebufstreams.h"
#include "testsupport.h"

namespace {

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 12345;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = (uint8_t)(x >> 16);
  }
  return v;
}

// A stream whose size promises more than its reads deliver.
class TLyingStream : public TMemoryStream {
public:
  int64_t fClaimedSize = 0;
  int64_t Size() override { return fClaimedSize; }
};

// A target that accepts only Limit bytes in total.
class TLimitedStream : public TMemoryStream {
public:
  explicit TLimitedStream(int64_t Limit) : fLeft(Limit) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    int64_t n = std::min(Count, fLeft);
    fLeft -= n;
    return n > 0 ? TMemoryStream::Write(Buffer, n) : 0;
  }

private:
  int64_t fLeft;
};

}  // namespace

TEST(BufferedReadStream, MatchesTheInputAcrossBufferEdges) {
  // Random reads and seeks through a small buffer deliver exactly what the
  // input holds, for several buffer sizes, in plain and relative mode.
  const auto data = Pattern(5000);
  for (int bufSize : {1, 7, 64, 8192}) {
    for (int64_t start : {0, 100}) {
      SCOPED_TRACE(testing::Message() << "buffer " << bufSize << " start " << start);
      TIEMemStream input(data.data(), (int64_t)data.size());
      input.SetPosition(start);
      TIEBufferedReadStream s(input, bufSize, start != 0);
      const int64_t base = start;  // absolute position of relative 0
      EXPECT_EQ(s.Position(), 0);
      EXPECT_EQ(s.Size(), (int64_t)data.size() - base);
      // Readers that decode in place see the input's bytes from relative 0.
      EXPECT_EQ(s.InputMemory(), data.data() + base);
      int64_t pos = 0;  // expected relative position
      uint32_t x = 99;
      for (int step = 0; step < 400; ++step) {
        x = x * 1103515245u + 12345u;
        int op = (x >> 8) % 4;
        int64_t arg = (x >> 12) % 300;
        if (op == 0) {
          int64_t target = s.Seek(arg * 17 % 5200, soBeginning);
          pos = std::min<int64_t>(arg * 17 % 5200, (int64_t)data.size() - base);
          ASSERT_EQ(target, pos);
        } else if (op == 1) {
          int64_t delta = arg - 150;
          pos = std::clamp<int64_t>(pos + delta, -base, (int64_t)data.size() - base);
          ASSERT_EQ(s.Seek(delta, soCurrent), pos);
        } else {
          int64_t want = op == 2 ? 1 : arg;
          std::vector<uint8_t> got((size_t)want + 1);
          int64_t n = s.Read(got.data(), want);
          int64_t avail = (int64_t)data.size() - (base + pos);
          ASSERT_EQ(n, std::min(want, avail));
          ASSERT_EQ(0, std::memcmp(got.data(), data.data() + base + pos, (size_t)n));
          EXPECT_EQ(s.OverPosition(), want > avail);
          pos += n;
        }
        ASSERT_EQ(s.Position(), pos);
      }
    }
  }
}

TEST(BufferedReadStream, EndsPositionsAndPassThrough) {
  const auto data = Pattern(1000);
  TIEMemStream input(data.data(), 1000);
  input.SetPosition(100);
  {
    TIEBufferedReadStream s(input, 64, true);
    uint8_t b[16];
    EXPECT_EQ(s.Seek(0, soBeginning), 0);
    EXPECT_EQ(s.Read(b, 1), 1);
    EXPECT_EQ(b[0], data[100]);
    // Both signs of an offset from the end count back from it.
    EXPECT_EQ(s.Seek(5, soEnd), 895);
    EXPECT_EQ(s.Seek(-5, soEnd), 895);
    EXPECT_EQ(s.Read(b, 10), 5);
    EXPECT_TRUE(s.OverPosition());
    s.Seek(-3, soEnd);
    EXPECT_EQ(s.Read(b, 3), 3);
    EXPECT_FALSE(s.OverPosition());
    EXPECT_EQ(s.Seek(0, soEnd), 900);  // exactly the end sets the flag
    EXPECT_TRUE(s.OverPosition());
    // Before the start lands on absolute 0, not on the relative 0.
    EXPECT_EQ(s.Seek(-500, soBeginning), -100);
    EXPECT_EQ(s.Read(b, 1), 1);
    EXPECT_EQ(b[0], data[0]);
    s.Seek(10, soBeginning);
    EXPECT_EQ(s.Read(b, 4), 4);
    EXPECT_THROW(s.Write(b, 1), EIEException);
  }
  EXPECT_EQ(input.Position(), 114);  // the next unread byte

  // Buffer size 0: a plain pass-through without relative positions; the
  // input goes back to where it was when the wrapper was made.
  input.SetPosition(100);
  {
    TIEBufferedReadStream s(input, 0, true);
    EXPECT_EQ(s.Position(), 100);
    EXPECT_EQ(s.Seek(0, soBeginning), 0);
    uint8_t b[3];
    EXPECT_EQ(s.Read(b, 3), 3);
    EXPECT_EQ(b[0], data[0]);
    try {
      s.Write(b, 1);
      ADD_FAILURE() << "no exception";
    } catch (const EIEException& e) {
      EXPECT_EQ(e.Message, "TIEBufferedReadStream cannot write!");
    }
  }
  EXPECT_EQ(input.Position(), 100);
}

TEST(BufferedReadStream, NeverDeliversBytesTheInputDidNotGive) {
  // The input claims 100 bytes and holds 60: reads stop at 60 and never
  // hand out stale buffer contents.
  TLyingStream input;
  const auto data = Pattern(60);
  input.Write(data.data(), 60);
  input.SetPosition(0);
  input.fClaimedSize = 100;
  for (int bufSize : {16, 4096}) {
    SCOPED_TRACE(bufSize);
    input.SetPosition(0);
    TIEBufferedReadStream s(input, bufSize, false);
    EXPECT_EQ(s.InputMemory(), input.Memory());
    std::vector<uint8_t> got(100, 0xEE);
    EXPECT_EQ(s.Read(got.data(), 100), 60);
    EXPECT_TRUE(s.OverPosition());
    EXPECT_EQ(0, std::memcmp(got.data(), data.data(), 60));
    EXPECT_EQ(got[60], 0xEE);
    uint8_t one = 0xEE;
    EXPECT_EQ(s.Read(&one, 1), 0);
    EXPECT_EQ(one, 0xEE);
  }
}

TEST(BufferedWriteStream, BuffersUntilFlushSeekOrDestroy) {
  TMemoryStream target;
  {
    TIEBufferedWriteStream w(target, 8192);
    EXPECT_EQ(w.Write("abc", 3), 3);
    EXPECT_EQ(target.Size(), 0);
    EXPECT_EQ(w.Position(), 3);  // a position query flushes
    EXPECT_EQ(target.Size(), 3);
    w.Write("de", 2);
    EXPECT_EQ(target.Size(), 3);
    uint8_t b;
    try {
      w.Read(&b, 1);
      ADD_FAILURE() << "no exception";
    } catch (const EIEException& e) {
      EXPECT_EQ(e.Message, "TIEBufferedWriteStream cannot read!");
    }
  }
  EXPECT_EQ(std::string((const char*)target.Memory(), 5), "abcde");

  // Writes larger than the buffer, across its edges, with a seek back to patch.
  const auto data = Pattern(1000);
  TMemoryStream t2;
  {
    TIEBufferedWriteStream w(t2, 7);
    for (size_t at = 0; at < data.size();) {
      size_t n = std::min<size_t>(1 + at % 23, data.size() - at);
      ASSERT_EQ(w.Write(data.data() + at, (int64_t)n), (int64_t)n);
      at += n;
    }
    w.Seek(10, soBeginning);
    w.Write("X", 1);
    EXPECT_TRUE(w.Flush());
  }
  ASSERT_EQ(t2.Size(), 1000);
  auto expected = data;
  expected[10] = 'X';
  EXPECT_EQ(0, std::memcmp(t2.Memory(), expected.data(), 1000));
}

TEST(BufferedWriteStream, ShortWritesReachTheCaller) {
  struct Row {
    int bufSize;
    int64_t limit;
    int64_t count;
    int64_t writeResult;  // what Write reports
    bool flushResult;
  };
  const Row rows[] = {
      {4, 6, 10, 6, false},    // the second buffer-full is cut
      {4, 3, 10, 3, false},    // the first one is cut
      {8192, 2, 3, 3, false},  // all buffered; the loss shows at Flush
      {4, 100, 10, 10, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.bufSize << " " << r.limit << " " << r.count);
    TLimitedStream target(r.limit);
    TIEBufferedWriteStream w(target, r.bufSize);
    const auto data = Pattern((size_t)r.count);
    EXPECT_EQ(w.Write(data.data(), r.count), r.writeResult);
    EXPECT_EQ(w.Flush(), r.flushResult);
    if (!r.flushResult) { EXPECT_EQ(w.Write(data.data(), 1), 0); }  // stays failed
  }
  // Earlier buffered bytes lost in a later call count against that call.
  TLimitedStream target(2);
  TIEBufferedWriteStream w(target, 4);
  EXPECT_EQ(w.Write("ab", 2), 2);
  EXPECT_EQ(w.Write("cdef", 4), 0);
  std::atomic<bool> aborting{false};
  EXPECT_EQ(IEStreamWriteChecked(w, "x", 1, &aborting), 0);
  EXPECT_TRUE(aborting);
}

TEST(StreamRoutines, ByteOrderAndSmallWrites) {
  EXPECT_EQ(EndianSwap16(0x1234, true), 0x3412);
  EXPECT_EQ(EndianSwap16(0x1234, false), 0x1234);
  EXPECT_EQ(EndianSwap32(0x11223344u, true), 0x44332211u);
  EXPECT_EQ(EndianSwap64(0x0102030405060708ull, true), 0x0807060504030201ull);
  EXPECT_EQ(EndianSwap64(0x0102030405060708ull, false), 0x0102030405060708ull);

  const uint8_t bytes[] = {0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFE, 0xAB};
  TIEMemStream s(bytes, sizeof bytes);
  EXPECT_EQ(StreamReadUInt16(s, false), 0x3412);  // "II"
  s.SetPosition(0);
  EXPECT_EQ(StreamReadUInt16(s, true), 0x1234);  // "MM"
  EXPECT_EQ(StreamReadUInt32(s, true), 0x01020304u);
  EXPECT_EQ(StreamReadInt64(s, true), -2);
  EXPECT_EQ(StreamReadUInt16(s, false), 0x00AB);  // the missing byte reads as 0

  TMemoryStream m;
  std::atomic<bool> aborting{false};
  m.Write("1234567", 7);
  EXPECT_EQ(StreamAlignWord(m, &aborting), 8);
  EXPECT_EQ(m.Size(), 8);
  EXPECT_EQ(m.Memory()[7], 0);
  EXPECT_EQ(StreamAlignWord(m, &aborting), 8);
  EXPECT_EQ(m.Size(), 8);
  EXPECT_FALSE(aborting);
  StreamWriteLine(m, "ab");
  StreamWriteByte(m, 0x7F);
  EXPECT_EQ(std::string((const char*)m.Memory() + 8, 5), "ab\r\n\x7F");

  TLimitedStream full(7);
  full.Write("1234567", 7);
  StreamAlignWord(full, &aborting);  // the pad byte is refused
  EXPECT_TRUE(aborting);
}

namespace {
std::vector<uint8_t> Deflate(const std::vector<uint8_t>& in) {
  uLongf n = compressBound((uLong)in.size());
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress2(out.data(), &n, in.data(), (uLong)in.size(), 6), Z_OK);
  out.resize(n);
  return out;
}

// Compressible sample: runs of pattern bytes.
std::vector<uint8_t> Sample(size_t n) {
  auto p = Pattern(n / 8 + 1);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = p[i / 8];
  return v;
}
}  // namespace

TEST(Inflate, WholeStreamsWithAnyEstimate) {
  const auto data = Sample(300000);
  const auto z = Deflate(data);
  for (int estimate : {0, 1, 1000, 300000, 400000, INT_MAX}) {
    SCOPED_TRACE(estimate);
    std::vector<uint8_t> out;
    int outBytes = -1;
    InflateBuffer(z.data(), (int)z.size(), out, outBytes, estimate);
    EXPECT_EQ(outBytes, (int)data.size());
    EXPECT_EQ(out, data);
  }
  // Highly compressible: far more output than the fixed step would cover.
  std::vector<uint8_t> zeros(8 << 20, 0);
  const auto zz = Deflate(zeros);
  std::vector<uint8_t> out;
  int outBytes = 0;
  InflateBuffer(zz.data(), (int)zz.size(), out, outBytes, 0);
  EXPECT_EQ(out, zeros);
}

TEST(Inflate, CorruptAndTruncatedStreams) {
  // Two halves with a full flush between them; the second half's block
  // header is then made invalid.
  const auto data = Sample(100000);
  z_stream zs{};
  ASSERT_EQ(deflateInit(&zs, 6), Z_OK);
  std::vector<uint8_t> z(200000);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = 50000;
  zs.next_out = z.data();
  zs.avail_out = (uInt)z.size();
  ASSERT_EQ(deflate(&zs, Z_FULL_FLUSH), Z_OK);
  const size_t cut = zs.total_out;
  zs.avail_in = 50000;
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  z.resize(zs.total_out);
  deflateEnd(&zs);

  auto corrupt = z;
  corrupt[cut] = 0xFF;  // final block of the reserved type 3
  std::vector<uint8_t> out;
  int outBytes = -1;
  InflateBuffer(corrupt.data(), (int)corrupt.size(), out, outBytes, 0);
  EXPECT_EQ(outBytes, 50000);  // what came before the fault, no exception
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));

  const uint8_t notZlib[] = {1, 2, 3, 4, 5, 6, 7, 8};
  InflateBuffer(notZlib, sizeof notZlib, out, outBytes, 0);
  EXPECT_EQ(outBytes, 0);

  for (size_t keep : {z.size() / 2, z.size() - 1, (size_t)2, (size_t)0}) {
    SCOPED_TRACE(keep);
    try {
      InflateBuffer(z.data(), (int)keep, out, outBytes, 100000);
      ADD_FAILURE() << "no exception";
    } catch (const EZDecompressionError& e) {
      EXPECT_EQ(e.Message, "Error");
    }
  }
  EXPECT_EQ(CheckInflateResult(0), 0);
  EXPECT_EQ(CheckInflateResult(2), 2);
  EXPECT_THROW(CheckInflateResult(-5), EZDecompressionError);
}
