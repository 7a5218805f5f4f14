/*
 * Checks the basic routines for paths, numbers, text, files and code pages, mostly through tables
 * of inputs and expected results. Refused input matters as much as accepted input: rows marked
 * false must fail cleanly through the return value or give the caller's default. The file tests
 * work in a temporary folder and look at what is left on disk after a call, not just at its
 * result. The code page tests convert in both directions to show what survives a round trip.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codepage.h"
#include "sysutils.h"
#include "testsupport.h"

TEST(SysUtils, PathRoutines) {
  struct Row {
    const char* name;
    const char* path;
    const char* file;
    const char* ext;
    const char* changed;  // ChangeFileExt(name, ".png")
  };
  // In each row path and file joined give the name again, and the extension carries its dot. The
  // last row has an empty file name, so the new extension becomes the whole name.
  const Row rows[] = {
      {"/a/b/c.txt", "/a/b/", "c.txt", ".txt", "/a/b/c.png"},
      {"/a.b/c", "/a.b/", "c", "", "/a.b/c.png"},  // a dot in a folder is no extension
      {"x.tar.gz", "", "x.tar.gz", ".gz", "x.tar.png"},
      {"/dir/", "/dir/", "", "", "/dir/.png"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ExtractFilePath(r.name), r.path);
    EXPECT_EQ(ExtractFileName(r.name), r.file);
    EXPECT_EQ(ExtractFileExt(r.name), r.ext);
    EXPECT_EQ(ChangeFileExt(r.name, ".png"), r.changed);
  }
  EXPECT_EQ(ExtractFileDir("/a/b.txt"), "/a");
  EXPECT_EQ(ExtractFileDir("/b.txt"), "/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a"), "/a/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a/"), "/a/");
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/a/"), "/a");
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/"), "/");
  EXPECT_EQ(ExpandFileName("/a/./b/../c"), "/a/c");
}

TEST(SysUtils, IntegerParsing) {
  struct Row {
    const char* text;
    bool ok;
    int value;
  };
  // Hexadecimal may use all 32 bits, so $FFFFFFFF is -1, while $100000000 needs a 33rd and fails.
  // Decimal stops at the signed limits: 2147483648 is one too many. The twenty-digit row exceeds
  // even 64 bits, so a parser that wraps around would be caught.
  const Row rows[] = {
      {"12", true, 12},          {" -7 ", true, -7},        {"+3", true, 3},
      {"$1F", true, 31},         {"0x1f", true, 31},        {"0X10", true, 16},
      {"-$10", true, -16},       {"$FFFFFFFF", true, -1},   // hexadecimal fills all 32 bits
      {"2147483647", true, 2147483647},                     {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},  {"$100000000", false, 0},  {"99999999999999999999", false, 0},
      {"", false, 0},            {"true", false, 0},        {"1.5", false, 0},
      {"$", false, 0},           {"0x", false, 0},          {"12a", false, 0},
      {"- 1", false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    int v = 12345;
    EXPECT_EQ(TryStrToInt(r.text, v), r.ok);
    if (r.ok) { EXPECT_EQ(v, r.value); }
    EXPECT_EQ(StrToIntDef(r.text, -99), r.ok ? r.value : -99);
  }
  EXPECT_THROW(StrToInt("x"), EConvertError);
  int64_t v64 = 0;
  // The magnitude here is one more than INT64_MAX, so it cannot be built as a positive int64_t and
  // negated afterwards.
  EXPECT_TRUE(TryStrToInt64("-9223372036854775808", v64));
  EXPECT_EQ(v64, INT64_MIN);
  EXPECT_TRUE(TryStrToInt64("$FFFFFFFFFFFFFFFF", v64));
  EXPECT_EQ(v64, -1);
  EXPECT_TRUE(TryStrToInt64("4294967296", v64));
  EXPECT_EQ(v64, 4294967296LL);
  EXPECT_FALSE(TryStrToInt64("9223372036854775808", v64));
}

TEST(SysUtils, FloatTextBothWays) {
  struct Row {
    const char* text;
    bool ok;
    double value;
  };
  const Row rows[] = {{"1.5", true, 1.5}, {" -2e3 ", true, -2000}, {"+.25", true, 0.25}, {"1,5", false, 0},
                      {"inf", false, 0},  {"nan", false, 0},       {"", false, 0},       {"1.5x", false, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    double v = 0;
    EXPECT_EQ(TryStrToFloat(r.text, v), r.ok);
    if (r.ok) { EXPECT_DOUBLE_EQ(v, r.value); }
  }
  EXPECT_EQ(FloatToStr(1.5), "1.5");
  EXPECT_EQ(FloatToStr(100), "100");
  EXPECT_EQ(FloatToStr(0.1), "0.1");
  // The exponent has a capital E, no plus sign and no padding zero, unlike printf, which gives
  // 1e+20 and -1e-05.
  EXPECT_EQ(FloatToStr(1e20), "1E20");
  EXPECT_EQ(FloatToStr(-1e-5), "-1E-5");
  EXPECT_EQ(IntToHex(255, 4), "00FF");
  EXPECT_EQ(Format("%s-%03d", "a", 7), "a-007");
  EXPECT_TRUE(SameText("AbC", "aBc"));
  // Holds only without regard to case: by byte value 'a' (97) comes after 'B' (66).
  EXPECT_LT(CompareText("apple", "Banana"), 0);
  EXPECT_EQ(Trim("\t x y \r\n"), "x y");
}

TEST(SysUtils, FileRoutines) {
  lmrtest::TempDir t;
  lmrtest::WriteFileBytes(t.file("a.txt"), std::string("12345"));
  lmrtest::WriteFileBytes(t.file("b.txt"), std::string("xy"));
  EXPECT_TRUE(FileExists(t.file("a.txt")));
  EXPECT_FALSE(FileExists(t.path()));  // a folder is no file
  EXPECT_TRUE(DirectoryExists(t.path()));
  EXPECT_EQ(FileSizeOf(t.file("a.txt")), 5);
  EXPECT_EQ(FileSizeOf(t.file("none")), -1);
  std::time_t age = 0;
  EXPECT_TRUE(FileAge(t.file("a.txt"), age));
  EXPECT_GT(age, 0);

  // Deleting takes the name literally: no wildcard, no folder.
  EXPECT_FALSE(DeleteFile(t.file("*.txt")));
  EXPECT_TRUE(FileExists(t.file("a.txt")));
  EXPECT_FALSE(DeleteFile(t.path()));
  // Renaming never replaces an existing file.
  EXPECT_FALSE(RenameFile(t.file("a.txt"), t.file("b.txt")));
  // Size 2 is still the old "xy"; a plain POSIX rename would have replaced it with the 5 bytes of
  // a.txt.
  EXPECT_EQ(FileSizeOf(t.file("b.txt")), 2);
  EXPECT_TRUE(RenameFile(t.file("a.txt"), t.file("c.txt")));
  EXPECT_TRUE(DeleteFile(t.file("c.txt")));
  EXPECT_FALSE(FileExists(t.file("c.txt")));

  EXPECT_TRUE(ForceDirectories(t.file("x/y/z")));
  EXPECT_TRUE(DirectoryExists(t.file("x/y/z")));
  EXPECT_FALSE(ForceDirectories(t.file("b.txt/sub")));  // a file is in the way
  EXPECT_FALSE(ForceDirectories(""));
}

// The bytes from the input's position on, file to file (inside the kernel)
// and from a pipe (through the buffer); an input that ends first gives what
// it had.
TEST(SysUtils, CopyFileBytes) {
  lmrtest::TempDir t;
  std::string Data(3 << 20, '\0');
  // i * 131 alone repeats every 256 bytes. The second term grows by one every 4099 bytes, so a
  // block put in the wrong place shows: offset 0 holds 0, offset 65536 holds 15.
  for (size_t i = 0; i < Data.size(); ++i) Data[i] = char(i * 131 + i / 4099);
  lmrtest::WriteFileBytes(t.file("in"), Data);
  auto Copy = [&](int In, uint64_t Count, const std::string& Name) {
    const int Out = ::open(t.file(Name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int64_t Got = IECopyFileBytes(In, Out, Count);
    ::close(Out);
    return Got;
  };
  const int In = ::open(t.file("in").c_str(), O_RDONLY);
  ASSERT_EQ(::lseek(In, 7, SEEK_SET), 7);
  EXPECT_EQ(Copy(In, Data.size() - 7, "file"), int64_t(Data.size() - 7));
  EXPECT_EQ(lmrtest::ReadFileBytes(t.file("file")), std::vector<uint8_t>(Data.begin() + 7, Data.end()));
  EXPECT_EQ(::lseek(In, 0, SEEK_CUR), off_t(Data.size()));  // the input's position follows
  ASSERT_EQ(::lseek(In, -10, SEEK_END), off_t(Data.size() - 10));
  EXPECT_EQ(Copy(In, 100, "short"), 10);
  ::close(In);

  int Pipe[2];
  ASSERT_EQ(::pipe(Pipe), 0);
  // 5000 bytes fit into the pipe's buffer, so this does not block without a reader. The write end
  // must be closed before the copy, which asks for 8000 and would otherwise wait for more instead
  // of seeing the end.
  ASSERT_EQ(::write(Pipe[1], Data.data(), 5000), 5000);
  ::close(Pipe[1]);
  EXPECT_EQ(Copy(Pipe[0], 8000, "pipe"), 5000);
  EXPECT_EQ(lmrtest::ReadFileBytes(t.file("pipe")), std::vector<uint8_t>(Data.begin(), Data.begin() + 5000));
  ::close(Pipe[0]);
  EXPECT_EQ(IECopyFileBytes(-1, -1, 1), -1);
}

TEST(CodePage, Utf16BothWays) {
  // One character each of 1, 2, 3 and 4 UTF-8 bytes. The last, U+1F600, needs a surrogate pair:
  // less 0x10000 it is 0xF600, whose upper ten bits give D83D and lower ten DE00.
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  std::u16string w = Utf8ToUtf16(s);
  EXPECT_EQ(w, (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(Utf16ToUtf8(w), s);
  EXPECT_EQ(Utf16BytesToUtf8(Utf8ToUtf16Bytes(s, true), true), s);
  // The flag selects big-endian order. Exactly two bytes come back, so no byte order mark is
  // added.
  EXPECT_EQ(Utf8ToUtf16Bytes("A", false), std::string("A\0", 2));
  EXPECT_EQ(Utf8ToUtf16Bytes("A", true), std::string("\0A", 2));
  // A lone surrogate and an invalid UTF-8 byte become U+FFFD.
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
  EXPECT_EQ(Utf8ToUtf16("\xFF"), std::u16string{0xFFFD});
}

TEST(CodePage, Windows1252BothWays) {
  // € (0x80), é (0xE9), ™ (0x99) and the unassigned 0x81, which maps to U+0081.
  const std::string ansi = "\x80\xE9\x99\x81z";
  const std::string utf8 = "\xE2\x82\xAC\xC3\xA9\xE2\x84\xA2\xC2\x81z";
  EXPECT_EQ(AnsiToUtf8(ansi), utf8);
  EXPECT_EQ(Utf8ToAnsi(utf8), ansi);
  EXPECT_TRUE(IsAnsiRepresentable(utf8));
  // Characters outside the code page become '?'.
  EXPECT_EQ(Utf8ToAnsi("a\xE6\xBC\xA2" "b"), "a?b");
  // Lets a caller find out beforehand that Utf8ToAnsi would put a '?' in the text.
  EXPECT_FALSE(IsAnsiRepresentable("\xE6\xBC\xA2"));
  // Plain ASCII, control bytes and a zero byte included, is the same text
  // in both (it takes no converter): nothing is cut or changed.
  const std::string ascii("tab\there\0nul\x7F\x1F", 14);
  EXPECT_EQ(AnsiToUtf8(ascii), ascii);
  EXPECT_EQ(Utf8ToAnsi(ascii), ascii);
  EXPECT_EQ(AnsiToUtf8(""), "");

  struct Row {
    const char* bytes;
    bool valid;
  };
  // The overlong row is a two-byte form of U+0000, the surrogate is U+D800, and F4 90 80 80 is
  // U+110000, one past the end. The last two are a cut-off euro sign and Windows-1252 text.
  const Row rows[] = {{"plain", true},          {"\xC3\xA9", true},         {"\xC0\x80", false},  // overlong
                      {"\xED\xA0\x80", false},  // surrogate
                      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
                      {"\xE2\x82", false},      {"\xE9t\xE9", false}};
  for (const Row& r : rows) EXPECT_EQ(IsValidUtf8(r.bytes), r.valid) << r.bytes;
}
