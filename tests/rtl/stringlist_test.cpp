#include <gtest/gtest.h>

#include "stringlist.h"
#include "testsupport.h"

static std::vector<std::string> Items(const TStringList& l) { return {l.begin(), l.end()}; }

TEST(StringList, SortedListsAndDuplicates) {
  struct Row {
    TDuplicates dup;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {dupIgnore, {"apple", "b", "C"}},
      {dupAccept, {"apple", "B", "b", "C"}},  // inserted in front of its equal
  };
  for (const Row& r : rows) {
    TStringList l;
    l.Sorted = true;
    l.Duplicates = r.dup;
    l.Add("C");
    l.Add("b");
    l.Add("apple");
    int at = l.Add("B");  // equal to "b" without regard to case
    EXPECT_EQ(Items(l), r.expected);
    EXPECT_EQ(at, 1);  // the first equal item, or in front of it
    EXPECT_EQ(l.IndexOf("c"), (int)r.expected.size() - 1);
    EXPECT_EQ(l.IndexOf("zz"), -1);
  }
  TStringList e;
  e.Sorted = true;
  e.Duplicates = dupError;
  e.Add("x");
  EXPECT_THROW(e.Add("X"), EListError);
  EXPECT_THROW(e.Insert(0, "a"), EListError);

  TStringList cs;
  cs.CaseSensitive = true;
  cs.Add("b");
  cs.Add("B");
  cs.Add("a");
  cs.SetSorted(true);
  EXPECT_EQ(Items(cs), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(cs.IndexOf("A"), -1);
  EXPECT_THROW(cs[3], EListError);
}

TEST(StringList, NameValueAccess) {
  TStringList l;
  l.SetText("Key=1\nplain line\nurl=a=b\nKEY=2\n");
  EXPECT_EQ(l.Values("key"), "1");  // first match, without regard to case
  EXPECT_EQ(l.IndexOfName("KEY"), 0);
  EXPECT_EQ(l.Values("url"), "a=b");  // the value is everything after the first '='
  EXPECT_EQ(l.Names(1), "");          // a line without '=' has no name
  EXPECT_EQ(l.ValueFromIndex(1), "");
  EXPECT_EQ(l.Values("missing"), "");
  l.SetValues("url", "c");
  EXPECT_EQ(l[2], "url=c");
  l.SetValues("new", "n");
  EXPECT_EQ(l[4], "new=n");
  l.SetValues("Key", "");  // an empty value deletes the line
  EXPECT_EQ(l.Values("key"), "2");
  EXPECT_EQ(l.Count(), 4);
}

TEST(StringList, TextLines) {
  TStringList l;
  l.SetText("a\r\nb\rc\n\nd\n");
  EXPECT_EQ(Items(l), (std::vector<std::string>{"a", "b", "c", "", "d"}));
  EXPECT_EQ(l.Text(), "a\nb\nc\n\nd\n");
  l.SetText("");
  EXPECT_EQ(l.Count(), 0);
}

TEST(StringList, DelimitedText) {
  // Lists to text and back.
  struct Row {
    std::vector<std::string> items;
    char delimiter;
    bool strict;
    const char* text;
  };
  const Row rows[] = {
      {{"a", "b c", "d\"e", "x,y"}, ',', false, "a,\"b c\",\"d\"\"e\",\"x,y\""},
      {{"a b", "c"}, ';', true, "a b;c"},  // strict: blanks need no quotes
      {{""}, ',', false, "\"\""},
      {{"a", ""}, ',', false, "a,"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    TStringList l;
    l.Delimiter = r.delimiter;
    l.StrictDelimiter = r.strict;
    for (const auto& s : r.items) l.Add(s);
    EXPECT_EQ(l.DelimitedText(), r.text);
    TStringList back;
    back.Delimiter = r.delimiter;
    back.StrictDelimiter = r.strict;
    back.SetDelimitedText(r.text);
    EXPECT_EQ(Items(back), r.items);
  }
  // Text to lists: blanks split unless strict, and are skipped around items.
  struct Parse {
    const char* text;
    bool strict;
    std::vector<std::string> items;
  };
  const Parse parses[] = {
      {"a b,c", false, {"a", "b", "c"}},
      {"a b,c", true, {"a b", "c"}},
      {"  \"x , y\" ,  z  ", false, {"x , y", "z"}},
      {"\"unterminated", false, {"unterminated"}},
      {"", false, {}},
  };
  for (const Parse& p : parses) {
    SCOPED_TRACE(p.text);
    TStringList l;
    l.StrictDelimiter = p.strict;
    l.SetDelimitedText(p.text);
    EXPECT_EQ(Items(l), p.items);
  }
  // A NUL byte inside an item is part of it (this used to loop forever,
  // adding empty items); the list's own text of such an item reads back.
  {
    const std::string withNul("a\0b,c", 5);
    TStringList l;
    l.SetDelimitedText(withNul);
    EXPECT_EQ(Items(l), (std::vector<std::string>{std::string("a\0b", 3), "c"}));
    TStringList back;
    back.SetDelimitedText(l.DelimitedText());
    EXPECT_EQ(Items(back), Items(l));
  }
  TStringList c;
  c.Delimiter = ';';
  c.SetCommaText("one, two");
  EXPECT_EQ(Items(c), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(c.Delimiter, ';');
  EXPECT_EQ(c.CommaText(), "one,two");
}

TEST(StringList, FilesInTheirEncodings) {
  lmrtest::TempDir t;
  // UTF-16LE with a BOM, CR LF lines: "Grüße" and "€".
  const std::string utf16("\xFF\xFEG\0r\0\xFC\0\xDF\0""e\0\r\0\n\0\xAC\x20", 18);
  lmrtest::WriteFileBytes(t.file("w.txt"), utf16);
  TStringList l;
  l.LoadFromFile(t.file("w.txt"));
  EXPECT_EQ(Items(l), (std::vector<std::string>{"Gr\xC3\xBC\xC3\x9F" "e", "\xE2\x82\xAC"}));
  // Windows-1252 without a BOM.
  lmrtest::WriteFileBytes(t.file("a.txt"), std::string("caf\xE9"));
  l.LoadFromFile(t.file("a.txt"));
  EXPECT_EQ(l[0], "caf\xC3\xA9");
  l.SaveToFile(t.file("out.txt"));
  auto bytes = lmrtest::ReadFileBytes(t.file("out.txt"));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "caf\xC3\xA9\n");
  EXPECT_THROW(l.LoadFromFile(t.file("missing")), EFOpenError);
}
