/*
 * Tests the shared helper routines with tables of inputs and expected results: separated lists,
 * file extensions, durations, text scrambling, locale names and the floating-point setup of the
 * process. Most tests need nothing but their table. Two touch state outside themselves: one
 * catches a message box through a handler, and the locale test changes environment variables and
 * puts them back.
 */
#include <gtest/gtest.h>

#include <fenv.h>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "msgboxes.h"
#include "sharedroutines.h"

namespace {

TEST(SeparatedLists, CountAndGetElement) {
  struct Row { const char* Text; const char* Sep; int Count; std::vector<std::string> Parts; };
  const Row Rows[] = {
      {"a;b;c", ";", 3, {"a", "b", "c"}},
      {"a;b;", ";", 3, {"a", "b", ""}},          // separator at the end: empty last part
      {"abc", ";", 1, {"abc"}},
      {"a##b##c", "##", 3, {"a", "b", "c"}},     // multi-character separator
      {"h##21##u", "##", 3, {"h", "21", "u"}},
      {"x@@@y", "@@@", 2, {"x", "y"}},
      {"   ", ";", 0, {}},                         // blanks count as nothing
      {"", ";", 0, {}},
      {";;", ";", 3, {"", "", ""}},
      {"a;b", "", 1, {"a;b"}},                    // empty separator: one part, no endless loop
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(std::string(R.Text) + " / " + R.Sep);
    EXPECT_EQ(CountElements(R.Text, R.Sep), R.Count);
    // Elements are numbered from 1, so part i of the vector is element i + 1.
    for (size_t i = 0; i < R.Parts.size(); ++i) EXPECT_EQ(GetElement(R.Text, R.Sep, uint16_t(i + 1)), R.Parts[i]);
    EXPECT_EQ(GetElement(R.Text, R.Sep, uint16_t(R.Parts.size() + 1)), "");  // beyond the last part
    // 65535 is the largest number the uint16_t parameter can hold.
    EXPECT_EQ(GetElement(R.Text, R.Sep, 65535), "");
  }
}

TEST(SeparatedLists, ElementZeroShowsItsBoxAndGivesError) {
  std::vector<TMessageDlgRequest> Boxes;
  TScopedMessageDlgHandler H([&](const TMessageDlgRequest& R) {
    Boxes.push_back(R);
    return mrOk;
  });
  EXPECT_EQ(GetElement("a;b;c", ";", 0), "error");
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text, "Elemente zählen bei 1 beginnen!");
  EXPECT_EQ(Boxes[0].DlgType, mtInformation);
}

TEST(SeparatedLists, SplitToList) {
  struct Row { const char* Text; const char* Sep; std::vector<std::string> Lines; };
  const Row Rows[] = {
      {"h##21##u", "##", {"h", "21", "u"}},
      {"a;b;", ";", {"a", "b"}},   // a break at the very end adds no empty line
      {"a;;b", ";", {"a", "", "b"}},
      {"abc", "", {"abc"}},
      {"", ";", {}},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Text);
    TStringList L;
    // Must be gone after the call, since SplitToList replaces the contents of the list.
    L.Add("old");
    EXPECT_EQ(SplitToList(R.Text, R.Sep, L), "");
    ASSERT_EQ(L.Count(), (int)R.Lines.size());
    for (int i = 0; i < L.Count(); ++i) EXPECT_EQ(L[i], R.Lines[i]);
  }
}

TEST(FileNames, ExtensionsAndVideoNames) {
  struct Ext { const char* Name; const char* Ext; };
  // A slash, a backslash or a colon ends the search for the dot, so a dot in a folder name gives
  // no extension.
  const Ext Exts[] = {
      {"clip.MP4", ".MP4"},   {"/a/b/c.tar.gz", ".gz"}, {"/a/dir.avi/file", ""}, {"C:\\dir.avi\\file", ""},
      {"C:name", ""},         {"name.", "."},           {"noext", ""},            {".hidden", ".hidden"},
      {"", ""},
  };
  for (const auto& E : Exts) EXPECT_EQ(ExtractFileExtW(E.Name), E.Ext) << E.Name;

  struct Video { const char* Name; bool Is; };
  // The extension must match as a whole: "mp" and "p4" are parts of "mp4" and still do not count.
  // Quotes around the name and upper case do no harm.
  const Video Videos[] = {
      {"clip.MP4", true},          {"\"C:/my films/clip.webm\"", true}, {"clip.mp4.bak", false},
      {"clip.", false},            {"/media/dir.avi/file", false},      {"x.3gp2", true},
      {"x.ts", true},              {"x.mp", false},                     {"x.p4", false},
      {"noext", false},            {"x.WMV", true},                     {"x.jpg", false},
  };
  for (const auto& V : Videos) EXPECT_EQ(IsVideoFile(V.Name), V.Is) << V.Name;

  EXPECT_TRUE(IsExtInList("a.JPG", "png,jpg"));
  EXPECT_FALSE(IsExtInList("a.jpg", "PNG,JPG"));  // the list must be lower case
  EXPECT_FALSE(IsExtInList("a", "png,jpg"));
}

TEST(FormatDuration, HoursMinutesSeconds) {
  struct Row { int64_t Us; const char* Text; };
  // The input is in microseconds: 3723000000 is 3723 seconds, 1 * 3600 + 2 * 60 + 3, so 01:02:03.
  // Fractions of a second are dropped, and hours may run past two digits.
  const Row Rows[] = {
      {0, "00:00:00"},
      {999999, "00:00:00"},
      {3723000000LL, "01:02:03"},
      {3723999999LL, "01:02:03"},
      {360000000000LL, "100:00:00"},
      {59LL * 60 * 1000000 + 59 * 1000000, "00:59:59"},
  };
  for (const auto& R : Rows) EXPECT_EQ(FormatDuration(R.Us), R.Text) << R.Us;
}

TEST(Scrambler, KnownAnswersAndRoundTrips) {
  // Reference values computed independently from the key formula.
  struct Row { const char* Text; uint16_t Key; const char* Hex; };
  // Each byte of the UTF-8 text becomes two hexadecimal digits: "abc" gives 6, and the 15 bytes of
  // the accented text give 30.
  const Row Rows[] = {
      {"abc", 123, "611D63"},
      {"Passwort!", 472, "5188E95A4BE3CE2CD6"},
      {"a", 65535, "9E"},
      {"Ünïcødé €", 999, "C02EFE0A37ACD73BFFB74AB816A251"},
      {"", 472, ""},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Text);
    EXPECT_EQ(ScrambleText(R.Text, R.Key), R.Hex);
    EXPECT_EQ(UnscrambleText(R.Hex, R.Key), R.Text);
    EXPECT_EQ(UnscrambleText(std::string(R.Hex) + "7", R.Key), R.Text);  // odd last character ignored
  }
  EXPECT_EQ(UnscrambleText("611d63", 123), "abc");  // lower-case hexadecimal
  EXPECT_EQ(UnscrambleText("ZZ", 123), "");
  // One unreadable pair empties the whole result, even though the pairs around it are valid.
  EXPECT_EQ(UnscrambleText("61ZZ63", 123), "");
  EXPECT_NE(UnscrambleText("5188E95A4BE3CE2CD6", 473), "Passwort!");
  // Another key gives other bytes; whatever they are, the result stays valid UTF-8.
  std::string Other = UnscrambleText("C02EFE0A37ACD73BFFB74AB816A251", 1000);
  EXPECT_NE(Other, "Ünïcødé €");
  EXPECT_FALSE(Other.empty());
}

TEST(Locale, LanguagePartOfTheLocaleName) {
  struct Row { const char* Name; const char* Code; };
  const Row Rows[] = {
      {"de-DE", "DE"}, {"de_DE.UTF-8", "DE"}, {"pt_BR", "PT"},   {"en_US.UTF-8@euro", "EN"},
      {"fr", "FR"},    {"C", ""},             {"POSIX", ""},     {"C.UTF-8", ""},
      {"", ""},        {"ast_ES", "AST"},      {"1x_YY", ""},
  };
  for (const auto& R : Rows) EXPECT_EQ(LanguageCodeOfLocaleName(R.Name), R.Code) << R.Name;

  const char* Saved[3] = {std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG")};
  // The texts are copied because changing the environment can invalidate the pointers from getenv.
  // Afterwards Saved is only tested for null, to tell a variable that was unset from an empty one.
  std::string Keep[3];
  for (int i = 0; i < 3; ++i) Keep[i] = Saved[i] ? Saved[i] : "";
  // The steps below show the precedence: LC_MESSAGES wins over LANG, and LC_ALL wins over LANG.
  unsetenv("LC_ALL");
  setenv("LC_MESSAGES", "nl_NL.UTF-8", 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(GetLocaleLanguageCode(), "NL");
  unsetenv("LC_MESSAGES");
  EXPECT_EQ(GetLocaleLanguageCode(), "DE");
  setenv("LC_ALL", "es_ES", 1);
  EXPECT_EQ(GetLocaleLanguageCode(), "ES");
  const char* Names[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (int i = 0; i < 3; ++i) {
    if (Saved[i]) setenv(Names[i], Keep[i].c_str(), 1);
    else unsetenv(Names[i]);
  }
}

TEST(Process, FloatingPointExceptionsMaskedAndVersion) {
  // Returns the set of exceptions that would trap; 0 means that none does.
  EXPECT_EQ(fegetexcept(), 0);
#if defined(__x86_64__)
  // Bits 7 to 12 of this register mask the six SSE exceptions, and all of them must be set.
  EXPECT_EQ(_mm_getcsr() & 0x1F80u, 0x1F80u);
#endif
  // volatile keeps the compiler from working out the divisions in advance, so they really run
  // under the settings checked above.
  volatile double Zero = 0.0;
  EXPECT_TRUE(std::isinf(1.0 / Zero));
  EXPECT_TRUE(std::isnan(Zero / Zero));

  EXPECT_TRUE(std::regex_match(GetExeVersion(), std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << GetExeVersion();
  EXPECT_FALSE(IsMouseButtonDown());
}

}  // namespace
