/*
 * Checks the PDF object classes by the exact bytes they write, then the ownership of shared items
 * and the moving of stream data out of memory. A table pairs a factory for each object with its
 * expected text, and a helper writes the object behind two foreign bytes to see that it records
 * its true position. The table runs under a locale with a decimal comma, which must leave the
 * numbers unchanged.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "codecs/document/iepdfobjects.h"
#include "platform/rtl/rtlexcept.h"

namespace {

// Returns only what the object wrote, without the two leading bytes. Each call uses a fresh
// stream, so an object can be written again and must record the same position.
std::string Text(TIEPDFObject& o) {
  TMemoryStream s;
  s.WriteBuffer("xx", 2);  // positions are the stream's, not 0
  o.Write(s);
  EXPECT_EQ(o.Position, 2);
  return std::string(s.Memory() + 2, s.Memory() + s.Size());
}

}  // namespace

TEST(PdfObjects, EveryClassWritesItsText) {
  struct Row {
    const char* Name;
    // Builds the object on the heap when its row is reached; the loop takes ownership.
    std::function<TIEPDFObject*()> Make;
    std::string Want;
  };
  // Reals lose their decimals when whole and otherwise keep two, so 1.23456 gives 1.23; 5e9 shows
  // that whole values may exceed 32 bits. Names write special bytes as # and two hex digits (a
  // space is #20), while strings use backslashes and pass byte 0x80 through.
  const Row rows[] = {
      {"reference", [] { return new TIEPDFRefObject(12, 0); }, "12 0 R"},
      {"true", [] { return new TIEPDFBooleanObject(true); }, "true"},
      {"integer", [] { return new TIEPDFIntegerObject(-42); }, "-42"},
      {"whole real", [] { return new TIEPDFRealObject(2.0); }, "2"},
      {"negative real", [] { return new TIEPDFRealObject(-1.5); }, "-1.50"},
      {"cut real", [] { return new TIEPDFRealObject(1.23456); }, "1.23"},
      {"large whole real", [] { return new TIEPDFRealObject(5e9); }, "5000000000"},
      {"string", [] { return new TIEPDFStringObject("a(b)\\c"); }, "(a\\(b\\)\\\\c)"},
      {"string controls", [] { return new TIEPDFStringObject("l\nr\rt\tb\bf\f\x80"); },
       "(l\\nr\\rt\\tb\\bf\\f\x80)"},
      {"empty string", [] { return new TIEPDFStringObject(""); }, "()"},
      {"name", [] { return new TIEPDFNameObject("Times Roman"); }, "/Times#20Roman"},
      {"name bytes", [] { return new TIEPDFNameObject("A\xE9#"); }, "/A#E9#23"},
      {"array", [] {
         // Items added to a container are freed with it unless they are marked DontFree, so the
         // factories keep no pointer to them.
         auto* a = new TIEPDFArrayObject;
         a->Add(new TIEPDFIntegerObject(1));
         a->Add(new TIEPDFIntegerObject(2));
         return a;
       }, "[1 2 ]"},
      {"empty array", [] { return new TIEPDFArrayObject; }, "[]"},
      {"nested dictionary", [] {
         auto* d = new TIEPDFDictionaryObject;
         d->Add("Type", new TIEPDFNameObject("Page"));
         auto* inner = new TIEPDFDictionaryObject;
         inner->Add("A", new TIEPDFIntegerObject(1));
         d->Add("Res", inner);
         return d;
       }, "<< /Type /Page\n/Res << /A 1\n>>\n>>"},
      {"empty dictionary", [] { return new TIEPDFDictionaryObject; }, "<< >>"},
      {"stream", [] { return new TIEPDFStreamObject("abcde", 5); }, "<< /Length 5\n>>\nstream\nabcde\nendstream"},
      {"empty stream", [] { return new TIEPDFStreamObject; }, "<< /Length 0\n>>\nstream\n\nendstream"},
  };
  // The user's decimal separator plays no part.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the text behind the returned pointer.
  const std::string saved = old ? old : "C";
  // If this locale is not installed the call changes nothing, and the rows are then checked under
  // the current one.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  for (const Row& r : rows) {
    std::unique_ptr<TIEPDFObject> o(r.Make());
    EXPECT_EQ(Text(*o), r.Want) << r.Name;
    // Writing must leave the object as it was; a stream, for instance, must not gain a second
    // Length entry.
    EXPECT_EQ(Text(*o), r.Want) << r.Name << " written twice";
  }
  std::setlocale(LC_NUMERIC, saved.c_str());
  // PDF has no notation for these values, so writing them has to throw.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    TIEPDFRealObject o(bad);
    TMemoryStream s;
    EXPECT_THROW(o.Write(s), EIEException);
  }
}

TEST(PdfObjects, SharedItemsStayWithTheirOwnerAndStreamsFlushUnchanged) {
  TIEPDFDictionaryObject shared;
  // The dictionary lives on the stack and goes into two containers; without this mark both would
  // delete it.
  shared.DontFree = true;
  {
    TIEPDFArrayObject a;
    a.Add(&shared);
    TIEPDFDictionaryObject d;
    d.Add("R", &shared);
  }  // neither frees the shared dictionary (ASan would see it)
  shared.Add("K", new TIEPDFIntegerObject(1));

  std::vector<uint8_t> data(300000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 31);
  TIEPDFStreamObject s(data.data(), (int64_t)data.size());
  // Only a label here: the bytes are not compressed, and the stream writes them as they are.
  // Length still comes first in the output, although it was not added by hand.
  s.dict.Add("Filter", new TIEPDFNameObject("FlateDecode"));
  const std::string before = Text(s);
  // Afterwards the memory buffer is empty, yet the length and the written bytes must be the same
  // as before.
  s.FlushToCache();
  EXPECT_TRUE(s.databuf.empty());
  EXPECT_EQ(s.DataLength(), (int64_t)data.size());
  EXPECT_EQ(Text(s), before);
  EXPECT_EQ(before.rfind("<< /Length 300000\n/Filter /FlateDecode\n>>\nstream\n", 0), 0u);
}
