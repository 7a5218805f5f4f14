/*
 * Checks the JSON form of the dictionary in both directions. A sample with escapes, UTF-8, a
 * nested dictionary, a list and an empty text is dumped, parsed back and dumped again, and
 * Python's JSON parser reads the dump as an independent judge. Then hand-written JSON with
 * numbers, literals and surrogate escapes is parsed, and malformed texts must each throw
 * EIEException.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record/iedictionary.h"
#include "platform/rtl/rtlexcept.h"
#include "testsupport.h"

using namespace lmrtest;

namespace {

// A dictionary with every kind of value and texts that need escapes.
TIEDictionary Sample() {
  TIEDictionary d;
  d.Insert("plain", "text");
  d.Insert("quote\"back\\slash", "line\nbreak\ttab\x01 \x7f end");
  // The literal is split before the e because a hex escape takes in every hex digit that follows
  // it.
  d.Insert("utf8", "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
  auto inner = std::make_unique<TIEDictionary>();
  inner->Insert("a", "1");
  inner->Append("li", TIEDictValue(std::string("x")));
  inner->Append("li", TIEDictValue(std::string("y")));
  d.Insert("nested", std::move(inner));
  d.Insert("empty", "");
  return d;
}

TEST(DictionaryJson, DumpParsesBackAndIsValidJson) {
  const TIEDictionary d = Sample();
  const std::string json = d.Dump(ieplJSON);
  TIEDictionary back;
  back.Parse("  \n" + json);  // blanks before "{" still choose JSON
  EXPECT_EQ(back.Dump(), json);
  EXPECT_EQ(back.GetString("quote\"back\\slash"), "line\nbreak\ttab\x01 \x7f end");
  EXPECT_EQ(back.GetString("utf8"), "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
  const TIEDictValue* li = back.GetDictionary("nested")->Get("li");
  ASSERT_NE(li, nullptr);
  ASSERT_EQ(li->Kind, TIEDictValue::dvkList);
  EXPECT_EQ(li->List.size(), 2u);

  TempDir dir;
  WriteFileBytes(dir.file("d.json"), json);
  const ToolResult r = RunToolOk("/usr/bin/python3", {"-m", "json.tool", dir.file("d.json")});
  EXPECT_NE(r.out.find("\"plain\": \"text\""), std::string::npos) << r.out;
}

TEST(DictionaryJson, ForeignJsonAndFaults) {
  TIEDictionary d;
  d.Parse(R"({"n": -1.5e3, "t": true, "z": null, "s": "\u00e9\ud83d\ude00\ud800x\/", "a": [1, {"k": "v"}, []]})");
  EXPECT_EQ(d.GetString("n"), "-1.5e3");
  EXPECT_EQ(d.GetString("t"), "true");
  EXPECT_EQ(d.GetString("z"), "null");
  EXPECT_EQ(d.GetString("s"), "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx/");  // a lone half: U+FFFD
  ASSERT_EQ(d.Get("a")->Kind, TIEDictValue::dvkList);
  EXPECT_EQ(d.Get("a")->List[1].Dict->GetString("k"), "v");

  // A thousand objects opened and never closed. Like the 100000 brackets below, this must end in
  // the exception and not in an exhausted stack.
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "{\"a\":";
  const std::vector<std::string> bad = {"{", "{\"a\"}", "{\"a\":}", "{\"a\":\"x}", "{\"a\":\"\\q\"}",
                                        "{\"a\":\"\\u12\"}", "{\"a\":1,}", "{\"a\":[1,2}", "{} x",
                                        std::string(100000, '[').insert(0, "{\"a\":"), deep};
  for (const std::string& b : bad) {
    TIEDictionary e;
    EXPECT_THROW(e.Parse(b), EIEException) << b.substr(0, 20);
  }
}

}  // namespace
