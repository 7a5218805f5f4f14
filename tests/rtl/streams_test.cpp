#include <gtest/gtest.h>

#include "rtlstreams.h"
#include "testsupport.h"

TEST(Streams, MemoryStreamReadWriteSeek) {
  TMemoryStream m;
  EXPECT_EQ(m.Write("abcdef", 6), 6);
  EXPECT_EQ(m.Position(), 6);
  EXPECT_EQ(m.Seek(-2, soEnd), 4);
  char b[8] = {};
  EXPECT_EQ(m.Read(b, 8), 2);
  EXPECT_STREQ(b, "ef");
  EXPECT_EQ(m.Seek(-100, soCurrent), 0);  // clamped at the start
  m.SetPosition(10);                        // past the end: a write fills the gap
  m.Write("x", 1);
  EXPECT_EQ(m.Size(), 11);
  EXPECT_EQ(m.Memory()[7], 0);
}

TEST(Streams, FileStreamOpenErrorsAndCopy) {
  lmrtest::TempDir t;
  try {
    TFileStream f(t.file("missing"), fmOpenRead);
    FAIL() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_NE(e.Message.find("Cannot open file \"" + t.file("missing") + "\""), std::string::npos);
  }
  EXPECT_THROW(TFileStream(t.path(), fmOpenRead), EFOpenError);  // a folder is no file
  {
    TFileStream f(t.file("a"), fmCreate);
    TMemoryStream src;
    std::string data(3 << 20, 'q');
    src.Write(data.data(), (int64_t)data.size());
    src.SetPosition(100);
    EXPECT_EQ(f.CopyFrom(src, 0), (int64_t)data.size());  // 0 copies all from the start
    EXPECT_EQ(f.Size(), (int64_t)data.size());
  }
  TFileStream r(t.file("a"), fmOpenRead | fmShareDenyWrite);
  EXPECT_EQ(r.Size(), 3 << 20);
  EXPECT_EQ(r.Write("x", 1), 0);  // read-only handle accepts nothing
}

// A refused write says which file and why ("Stream write error" said
// neither); the reason belongs to the last write only.
TEST(Streams, RefusedWriteNamesFileAndCause) {
  lmrtest::TempDir t;
  struct TRow {
    std::string File;
    uint32_t Mode;
    std::string Why;
  } Rows[] = {
      {"/dev/full", fmOpenWrite, "Cannot write file \"/dev/full\". No space left on device"},
      {t.file("r"), fmOpenRead, "Cannot write file \"" + t.file("r") + "\". Bad file descriptor"},
  };
  { TFileStream c(t.file("r"), fmCreate); }
  for (const TRow& Row : Rows) {
    TFileStream f(Row.File, Row.Mode);
    EXPECT_EQ(f.WriteFailure(), "");
    try {
      f.WriteBuffer("abc", 3);
      FAIL() << Row.File << ": no exception";
    } catch (const EWriteError& e) {
      EXPECT_EQ(e.Message, Row.Why);
    }
    EXPECT_EQ(f.WriteFailure(), Row.Why);
  }
  TFileStream w(t.file("w"), fmCreate);
  w.WriteBuffer("abc", 3);
  EXPECT_EQ(w.WriteFailure(), "");
  TMemoryStream m;
  EXPECT_EQ(m.WriteFailure(), "");  // a stream without a cause of its own
}

TEST(Streams, ReadOnlyBufferStream) {
  const char data[] = "0123456789";
  TIEMemStream s(data, 10);
  char b[4] = {};
  s.Seek(-3, soEnd);
  EXPECT_EQ(s.Read(b, 4), 3);
  EXPECT_EQ(std::string(b, 3), "789");
  EXPECT_THROW(s.Write("x", 1), EWriteError);
  uint8_t x;
  EXPECT_THROW(s.ReadBuffer(&x, 1), EReadError);
}

// A span copied inside the kernel is remembered as proven only while no
// later write or truncation reaches into it.
TEST(Streams, KernelCopyIsRememberedUntilTouched) {
  lmrtest::TempDir t;
  const std::string Body(100000, 'b');
  lmrtest::WriteFileBytes(t.file("src"), "head" + Body);
  TFileStream In(t.file("src"), fmOpenRead);
  TFileStream Out(t.file("dst"), fmCreate);
  Out.Write("new head!", 9);
  In.SetPosition(4);
  ASSERT_EQ(Out.CopyInKernel(In, int64_t(Body.size())), int64_t(Body.size()));
  EXPECT_EQ(In.Position(), int64_t(4 + Body.size()));
  EXPECT_EQ(Out.Position(), int64_t(9 + Body.size()));
  const TFileStream::TKernelCopy K = Out.KernelCopy();
  EXPECT_EQ(K.From, 4);
  EXPECT_EQ(K.To, 9);
  EXPECT_EQ(K.Count, int64_t(Body.size()));
  Out.SetPosition(0);
  Out.Write("N", 1);  // before the span: still proven
  EXPECT_EQ(Out.KernelCopy().Count, int64_t(Body.size()));
  Out.SetPosition(9 + 500);
  Out.Write("x", 1);  // inside it: no longer
  EXPECT_EQ(Out.KernelCopy().Count, 0);
  In.SetPosition(4);
  Out.SetPosition(9);
  ASSERT_EQ(Out.CopyInKernel(In, int64_t(Body.size())), int64_t(Body.size()));
  Out.SetSize(50);  // cut into it
  EXPECT_EQ(Out.KernelCopy().Count, 0);
}
