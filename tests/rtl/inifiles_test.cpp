/*
 * Checks how ini files are read, edited and written back, using real files in a temporary folder
 * for each test. Fixtures are opened through TMemIniFile, which holds its changes until
 * UpdateFile, or through TIniFile, whose single writes reach the disk at once. Results are mostly
 * checked with a fresh object on the same path or from the raw bytes, so that the check sees the
 * disk and not the writer's memory. Python serves as outside encoder and decoder.
 */
#include <gtest/gtest.h>

#include "atomicfile.h"
#include "inifiles.h"
#include "testsupport.h"

static std::string FileText(const std::string& path) {
  auto b = lmrtest::ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

static std::vector<std::string> Items(const TStringList& l) { return {l.begin(), l.end()}; }

TEST(IniFiles, ReadingRules) {
  lmrtest::TempDir t;
  lmrtest::WriteFileBytes(t.file("s.ini"),
                          std::string("orphan=before any section\n"
                                      "[General]\r\n"
                                      "  Name  =  two words  \n"
                                      ";Hidden=1\n"
                                      "Dec=12\nHex1=$1F\nHex2=0x10\nNeg=-3\nWord=abc\nEmpty=\n"
                                      "B1=1\nB0=0\nB5=5\nBTrue=true\n"
                                      "F=1.5\nFComma=1,5\n"
                                      "Url=a=b\n"
                                      "Dup=first\nDup=second\n"
                                      "just a line\n"
                                      "[ Other ]\nk=v\n"
                                      "[GENERAL]\nLate=merged\n"));
  TMemIniFile ini(t.file("s.ini"));
  struct Row {
    const char* section;
    const char* ident;
    const char* expected;
  };
  const Row strings[] = {
      {"general", "NAME", "two words"},  // case and blanks do not matter
      {"General", ";Hidden", "<def>"},   // a comment is no key
      {"General", "Url", "a=b"},
      {"General", "Dup", "first"},
      {"General", "Late", "merged"},     // a section given twice is one section
      {"other", "K", "v"},
      {"General", "orphan", "<def>"},
      {"Missing", "Name", "<def>"},
      {"General", "Empty", ""},
  };
  for (const Row& r : strings)
    EXPECT_EQ(ini.ReadString(r.section, r.ident, "<def>"), r.expected) << r.section << "/" << r.ident;

  struct IntRow {
    const char* ident;
    int expected;
  };
  // $1F and 0x10 are hexadecimal: 1*16+15 = 31, and 16. The fallback 77 occurs nowhere in the
  // fixture, so getting it proves that nothing was parsed.
  const IntRow ints[] = {{"Dec", 12}, {"Hex1", 31}, {"Hex2", 16}, {"Neg", -3},
                         {"Word", 77}, {"Empty", 77}, {"Missing", 77}};
  for (const IntRow& r : ints) EXPECT_EQ(ini.ReadInteger("General", r.ident, 77), r.expected) << r.ident;

  struct BoolRow {
    const char* ident;
    bool def;
    bool expected;
  };
  // The text is judged as a number: 5 and -3 are true, and a stored 0 wins over a default of true.
  // BTrue is asked with both defaults, since one row alone could not tell a parsed word from a
  // returned default.
  const BoolRow bools[] = {{"B1", false, true},    {"B0", true, false},    {"B5", false, true},
                           {"Neg", false, true},   {"BTrue", false, false},  // "true" gives the default
                           {"BTrue", true, true},  {"Missing", true, true}};
  for (const BoolRow& r : bools) EXPECT_EQ(ini.ReadBool("General", r.ident, r.def), r.expected) << r.ident;

  EXPECT_DOUBLE_EQ(ini.ReadFloat("General", "F", 0), 1.5);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("General", "FComma", 9), 9);

  TStringList l;
  ini.ReadSections(l);
  EXPECT_EQ(Items(l), (std::vector<std::string>{"General", "Other"}));
  ini.ReadSectionValues("GENERAL", l);  // every line, duplicates too
  // The list still holds two section names, so the exact count also proves that it is emptied
  // first. The first [General] block gives 17 lines and [GENERAL] adds Late at index 17; the
  // comment line is left out, so Dec is at index 1.
  EXPECT_EQ(l.Count(), 18);
  EXPECT_EQ(l[1], "Dec=12");
  EXPECT_EQ(l[15], "Dup=second");
  EXPECT_EQ(l[16], "just a line");
  EXPECT_EQ(l[17], "Late=merged");
  ini.ReadSection("other", l);
  EXPECT_EQ(Items(l), std::vector<std::string>{"k"});
  EXPECT_TRUE(ini.SectionExists("OTHER"));
  EXPECT_TRUE(ini.ValueExists("general", "dup"));
  EXPECT_FALSE(ini.ValueExists("general", "Hidden"));
}

TEST(IniFiles, RewriteKeepsOrderAndComments) {
  lmrtest::TempDir t;
  const std::string original =
      "; settings\r\n[B]\r\nz=1\r\n; about y\r\ny=2\r\n\r\n[A]\r\nx=3\r\n; next comes C\r\n\r\n[C]\r\nc=4\r\n";
  lmrtest::WriteFileBytes(t.file("o.ini"), original);
  {
    TMemIniFile ini(t.file("o.ini"));
    // The key is found without regard to case and replaced where it stands, in the caller's
    // spelling: y=2 becomes Y=20 under the unchanged header [B].
    ini.WriteString("b", "Y", "20");
    ini.WriteInteger("A", "w", 5);
    ini.WriteBool("New", "On", true);
    ini.DeleteKey("C", "c");
    ini.UpdateFile();
  }
  // w=5 goes right behind the last key of A, ahead of the comment that leads to C. Deleting the
  // only key of C leaves its header standing, and New is appended at the end. New lines take the
  // CR LF of the old ones.
  EXPECT_EQ(FileText(t.file("o.ini")),
            "; settings\r\n[B]\r\nz=1\r\n; about y\r\nY=20\r\n\r\n"
            "[A]\r\nx=3\r\nw=5\r\n; next comes C\r\n\r\n[C]\r\n\r\n[New]\r\nOn=1\r\n\r\n");
  TMemIniFile again(t.file("o.ini"));
  again.EraseSection("a");
  EXPECT_FALSE(again.SectionExists("A"));
  // A value cannot smuggle in a line of its own.
  again.WriteString("B", "k", "v\n[Evil]\r\nx=1");
  again.UpdateFile();
  TMemIniFile check(t.file("o.ini"));
  EXPECT_FALSE(check.SectionExists("Evil"));
  // CR and LF are each replaced by one blank: the LF before [Evil] gives one, the CR LF after it
  // gives two.
  EXPECT_EQ(check.ReadString("B", "k", ""), "v [Evil]  x=1");
}

TEST(IniFiles, SequentialWritersKeepEachOthersKeys) {
  lmrtest::TempDir t;
  const std::string f = t.file("MORVALMR.ini");
  TIniFile first(f);   // missing file: empty, created by the first write
  TIniFile second(f);  // opened before the first one writes
  first.WriteString("GENERAL", "Language", "DE");
  // second was opened before Language existed, so this write must start from what is on disk now;
  // writing its own empty state would lose the key checked below.
  second.WriteInteger("GENERAL", "JPGQuality", 90);
  TMemIniFile late(f);
  // Reaches the disk after late has loaded, so the UpdateFile below, which writes late's whole
  // state, removes it again.
  first.WriteBool("GENERAL", "OLM", true);
  late.WriteString("GENERAL", "LastFolder", "/pics");
  late.UpdateFile();  // a reader opened before keeps what was on disk then
  TMemIniFile check(f);
  EXPECT_EQ(check.ReadString("general", "language", ""), "DE");
  EXPECT_EQ(check.ReadInteger("GENERAL", "JPGQuality", 0), 90);
  EXPECT_EQ(check.ReadString("GENERAL", "LastFolder", ""), "/pics");
  EXPECT_FALSE(check.ValueExists("GENERAL", "OLM"));  // 'late' did not know it
  second.EraseSection("GENERAL");
  TMemIniFile empty(f);
  EXPECT_FALSE(empty.SectionExists("GENERAL"));
}

// Files written by an independent encoder in each encoding read the same,
// and an update keeps the encoding (checked by decoding with the same tool).
TEST(IniFiles, EncodingsRoundTrip) {
  lmrtest::TempDir t;
  // The literal is split after \x9F because a hex escape swallows every hex digit that follows,
  // the e included. Windows-1252 has the euro sign too, so each row's encoding can hold the text.
  const std::string value = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC";  // Grüße €
  struct Row {
    const char* codec;  // Python codec
    const char* bom;    // expected first bytes of the rewritten file
    size_t bomLen;
  };
  // utf-16-be-bom is no Python codec: utf-16-be writes no mark, so both scripts handle those two
  // bytes by hand.
  const Row rows[] = {{"utf-8", "", 0},
                      {"utf-8-sig", "\xEF\xBB\xBF", 3},
                      {"utf-16", "\xFF\xFE", 2},  // Python writes the BOM in host order (LE)
                      {"utf-16-be-bom", "\xFE\xFF", 2},
                      {"cp1252", "", 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.codec);
    const std::string f = t.file(std::string(r.codec) + ".ini");
    const std::string script =
        "import sys\n"
        "codec, path = sys.argv[1], sys.argv[2]\n"
        "text = '[Sect]\\r\\nName=Gr\\u00fc\\u00dfe \\u20ac\\r\\n'\n"
        "data = (b'\\xfe\\xff' + text.encode('utf-16-be')) if codec == 'utf-16-be-bom' else text.encode(codec)\n"
        "open(path, 'wb').write(data)\n";
    lmrtest::RunToolOk(lmrtest::kPython, {"-c", script, r.codec, f});
    {
      TMemIniFile ini(f);
      EXPECT_EQ(ini.ReadString("Sect", "Name", ""), value);
      ini.WriteString("Sect", "Neu", "\xC3\xA4");  // ä
      ini.UpdateFile();
    }
    auto bytes = lmrtest::ReadFileBytes(f);
    ASSERT_GE(bytes.size(), r.bomLen);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + (ptrdiff_t)r.bomLen), std::string(r.bom, r.bomLen));
    const std::string check =
        "import sys\n"
        "codec, path = sys.argv[1], sys.argv[2]\n"
        "data = open(path, 'rb').read()\n"
        "if codec == 'utf-16-be-bom': text = data[2:].decode('utf-16-be')\n"
        "else: text = data.decode(codec)\n"
        "assert text.lstrip('\\ufeff') == '[Sect]\\r\\nName=Gr\\u00fc\\u00dfe \\u20ac\\r\\nNeu=\\u00e4\\r\\n\\r\\n', repr(text)\n";
    lmrtest::RunToolOk(lmrtest::kPython, {"-c", check, r.codec, f});
    TMemIniFile back(f);
    EXPECT_EQ(back.ReadString("SECT", "neu", ""), "\xC3\xA4");
  }

  // A Windows-1252 file that is given a character outside the code page is
  // written as UTF-8 with a BOM rather than losing the character.
  const std::string f = t.file("ansi.ini");
  lmrtest::WriteFileBytes(f, std::string("[S]\nk=caf\xE9\n"));
  {
    TMemIniFile ini(f);
    EXPECT_EQ(ini.ReadString("S", "k", ""), "caf\xC3\xA9");
    ini.WriteString("S", "kanji", "\xE6\xBC\xA2");
    ini.UpdateFile();
  }
  // The old text is recoded along with the new: é goes from the byte E9 to C3 A9, while the LF
  // line ends stay.
  EXPECT_EQ(FileText(f), "\xEF\xBB\xBF[S]\nk=caf\xC3\xA9\nkanji=\xE6\xBC\xA2\n\n");
}

TEST(IniFiles, FailedUpdateLeavesTheFile) {
  lmrtest::TempDir t;
  const std::string f = t.file("s.ini");
  lmrtest::WriteFileBytes(f, std::string("[S]\nk=1\n"));
  TMemIniFile ini(f);
  ini.WriteString("S", "k", "2");
  // Makes the rename step fail, the one that would put the new content in place. The hook is
  // global, so it must be reset before the next update, which has to fail for its own reason.
  AtomicWriteFaultHook = [](TAtomicWriteStep s) { return s == awsRename; };
  EXPECT_THROW(ini.UpdateFile(), EWriteError);
  AtomicWriteFaultHook = nullptr;
  EXPECT_EQ(FileText(f), "[S]\nk=1\n");
  TMemIniFile nowhere(t.file("no/such/folder/x.ini"));
  nowhere.WriteString("S", "k", "1");
  EXPECT_THROW(nowhere.UpdateFile(), EFCreateError);
}
