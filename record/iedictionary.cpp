/*
 * Holds nested metadata in insertion order, reads it from JSON or XML text and writes it back as
 * JSON. The entries sit in a vector, and a hash map from folded key to vector position finds them,
 * so each change to one must be matched in the other. Parse picks a reader by the first non-blank
 * character. Both readers walk the text by recursive descent with a single position and put
 * finished values straight into the target dictionary. The XML reader appends, so repeated names
 * become lists, while the JSON reader inserts, so a repeated member replaces the earlier one.
 */
#include "record/iedictionary.h"

#include <cctype>
#include <cstdio>

#include "platform/rtl/codepage.h"
#include "platform/rtl/rtlexcept.h"

// ---- TIEDictValue ---------------------------------------------------------------------

TIEDictValue::TIEDictValue(std::unique_ptr<TIEDictionary> D) : Kind(dvkDictionary), Dict(std::move(D)) {}

// A nested dictionary is copied in depth, so the two values never share one; a null Dict stays
// null.
TIEDictValue::TIEDictValue(const TIEDictValue& Source)
    : Kind(Source.Kind), Str(Source.Str), List(Source.List) {
  if (Source.Dict) Dict = std::make_unique<TIEDictionary>(*Source.Dict);
}

TIEDictValue& TIEDictValue::operator=(const TIEDictValue& Source) {
  if (&Source != this) {
    // The copy is complete before anything in this value is released, because Source may be nested
    // inside it, and a copy that throws leaves this value as it was.
    TIEDictValue copy(Source);
    *this = std::move(copy);
  }
  return *this;
}

// Defined here, where TIEDictionary is a complete type: the unique_ptr needs that to delete Dict.
TIEDictValue::~TIEDictValue() = default;

// ---- TIEDictionary --------------------------------------------------------------------

TIEDictionary::TIEDictionary(int Buckets, bool CaseSensitive) : fCaseSensitive(CaseSensitive) {
  // Buckets is only a size hint for the index; zero or less reserves nothing, and the key order
  // doesn't depend on it.
  if (Buckets > 0) fIndex.reserve((size_t)Buckets);
}

TIEDictionary::~TIEDictionary() = default;

TIEDictionary::TIEDictionary(const TIEDictionary& Source)
    : fCaseSensitive(Source.fCaseSensitive), fItems(Source.fItems), fIndex(Source.fIndex) {}

TIEDictionary& TIEDictionary::operator=(const TIEDictionary& Source) {
  Assign(Source);
  return *this;
}

void TIEDictionary::Clear() {
  fItems.clear();
  fIndex.clear();
}

void TIEDictionary::Assign(const TIEDictionary& Source) {
  if (&Source == this) return;
  // Copy first: Source may live inside this dictionary.
  auto items = Source.fItems;
  auto index = Source.fIndex;
  // Read before fItems is replaced, since that may destroy a nested Source. It must go along with
  // the index, whose keys were folded under this setting.
  fCaseSensitive = Source.fCaseSensitive;
  fItems = std::move(items);
  fIndex = std::move(index);
}

// The form of a key used in the index: unchanged when case counts, else lowered byte by byte, so
// "Make" and "MAKE" both give "make". Every lookup has to go through it.
std::string TIEDictionary::KeyOf(const std::string& Key) const {
  if (fCaseSensitive) return Key;
  std::string k = Key;
  for (char& c : k) c = (char)std::tolower((unsigned char)c);
  return k;
}

bool TIEDictionary::Exists(const std::string& Key) const { return fIndex.count(KeyOf(Key)) != 0; }

// A replaced entry keeps its position and the spelling it was first inserted with: after "Make"
// and then "MAKE", Keys still gives "Make", with the second value.
void TIEDictionary::Insert(const std::string& Key, TIEDictValue Value) {
  const std::string k = KeyOf(Key);
  auto it = fIndex.find(k);
  if (it != fIndex.end()) {
    fItems[it->second].second = std::move(Value);
    return;
  }
  // The current size is the position the new item is about to take, so the index entry comes
  // before the item is added.
  fIndex.emplace(k, fItems.size());
  fItems.emplace_back(Key, std::move(Value));
}

void TIEDictionary::Insert(const std::string& Key, const std::string& Value) {
  Insert(Key, TIEDictValue(Value));
}

void TIEDictionary::Insert(const std::string& Key, std::unique_ptr<TIEDictionary> Value) {
  Insert(Key, TIEDictValue(std::move(Value)));
}

// An absent key changes nothing.
void TIEDictionary::Remove(const std::string& Key) {
  auto it = fIndex.find(KeyOf(Key));
  if (it == fIndex.end()) return;
  const size_t pos = it->second;
  fItems.erase(fItems.begin() + (ptrdiff_t)pos);
  fIndex.erase(it);
  // The items after the erased one moved down by one, so their positions follow: with A, B, C at
  // 0, 1, 2, removing B turns C's 2 into 1. This visits the whole index.
  for (auto& [k, i] : fIndex)
    if (i > pos) --i;
}

// The pointer goes into the item vector: adding a new key, removing one, Clear or Assign may leave
// it dangling.
const TIEDictValue* TIEDictionary::Get(const std::string& Key) const {
  auto it = fIndex.find(KeyOf(Key));
  return it == fIndex.end() ? nullptr : &fItems[it->second].second;
}

TIEDictValue* TIEDictionary::Get(const std::string& Key) {
  auto it = fIndex.find(KeyOf(Key));
  return it == fIndex.end() ? nullptr : &fItems[it->second].second;
}

std::string TIEDictionary::GetString(const std::string& Key, const std::string& Default) const {
  const TIEDictValue* v = Get(Key);
  return v && v->Kind == TIEDictValue::dvkString ? v->Str : Default;
}

TIEDictionary* TIEDictionary::GetDictionary(const std::string& Key) {
  TIEDictValue* v = Get(Key);
  return v && v->Kind == TIEDictValue::dvkDictionary ? v->Dict.get() : nullptr;
}

std::vector<std::string> TIEDictionary::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(fItems.size());
  for (const auto& [k, v] : fItems) keys.push_back(k);
  return keys;
}

// With the values a, b, c appended under one key, the entry is first the text a, then the list [a,
// b], then [a, b, c]. A Value that is itself a list is added as one element.
void TIEDictionary::Append(const std::string& Key, TIEDictValue Value) {
  TIEDictValue* existing = Get(Key);
  if (existing == nullptr) {
    Insert(Key, std::move(Value));
    return;
  }
  if (existing->Kind != TIEDictValue::dvkList) {
    TIEDictValue list;
    list.Kind = TIEDictValue::dvkList;
    // The old value is moved into the new list before the list takes its place, so its position in
    // the dictionary stays the same.
    list.List.push_back(std::move(*existing));
    *existing = std::move(list);
  }
  existing->List.push_back(std::move(Value));
}

// ---- XML reading ----------------------------------------------------------------------

namespace {

// Bounds the recursion of both readers, so that deeply nested input raises an exception instead of
// exhausting the stack. The outermost level counts as 0, so 65 levels are accepted and the next
// one fails.
constexpr int kMaxXmlDepth = 64;

[[noreturn]] void XmlError(const char* What) {
  throw EIEException(std::string("Invalid XML in metadata: ") + What);
}

class TXmlReader {
public:
  explicit TXmlReader(const std::string& s) : fS(s) {}

  // Several top-level elements are accepted, and blank text adds nothing. An element reaches
  // Target only once its end is read, so a fault loses the top-level element being read and keeps
  // those before it.
  void ParseInto(TIEDictionary& Target) {
    while (SkipMisc()) {
      if (Peek("</")) XmlError("unexpected end tag");
      ParseElement(Target, 0);
    }
  }

private:
  bool AtEnd() const { return fPos >= fS.size(); }
  // fPos may equal the text's size but not exceed it, or compare would throw. Near the end it
  // compares only what is left, which is then simply no match.
  bool Peek(const char* t) const { return fS.compare(fPos, std::char_traits<char>::length(t), t) == 0; }
  void SkipBlanks() {
    while (!AtEnd() && std::isspace((unsigned char)fS[fPos])) ++fPos;
  }
  void SkipPast(const char* t) {
    size_t p = fS.find(t, fPos);
    if (p == std::string::npos) XmlError("unterminated markup");
    fPos = p + std::char_traits<char>::length(t);
  }
  // Skips blanks, declarations, comments and processing instructions
  // between elements; true when an element follows.
  bool SkipMisc() {
    for (;;) {
      SkipBlanks();
      if (AtEnd()) return false;
      // The order of the tests matters: comments and CDATA sections also begin with "<!", so that
      // general case must come after them.
      if (Peek("<?")) SkipPast("?>");
      else if (Peek("<!--")) SkipPast("-->");
      else if (Peek("<![CDATA[")) return true;
      else if (Peek("<!")) SkipPast(">");
      else if (fS[fPos] == '<') return true;
      else {
        // Text outside an element (the packet's padding) is ignored.
        size_t p = fS.find('<', fPos);
        fPos = p == std::string::npos ? fS.size() : p;
      }
    }
  }
  // Takes any characters up to a blank or one of the four delimiters, with a namespace prefix left
  // in the name. An empty name raises, so a caller's loop can't stand still.
  std::string Name() {
    size_t start = fPos;
    while (!AtEnd()) {
      char c = fS[fPos];
      if (std::isspace((unsigned char)c) || c == '>' || c == '/' || c == '=' || c == '<') break;
      ++fPos;
    }
    if (fPos == start) XmlError("missing name");
    return fS.substr(start, fPos - start);
  }
  // Zero, surrogate halves and values above 0x10FFFF become U+FFFD. For example 0xE9 gives the two
  // bytes C3 A9: 0xC0 | 3 and 0x80 | 0x29.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) out += (char)cp;
    else if (cp < 0x800) { out += (char)(0xC0 | (cp >> 6)); out += (char)(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) {
      out += (char)(0xE0 | (cp >> 12)); out += (char)(0x80 | ((cp >> 6) & 0x3F));
      out += (char)(0x80 | (cp & 0x3F));
    } else {
      out += (char)(0xF0 | (cp >> 18)); out += (char)(0x80 | ((cp >> 12) & 0x3F));
      out += (char)(0x80 | ((cp >> 6) & 0x3F)); out += (char)(0x80 | (cp & 0x3F));
    }
  }
  // Replaces the five named entities and numeric references; whatever isn't recognised stays in
  // the text as written.
  static std::string Decode(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '&') { out += s[i]; continue; }
      // An entity ends within 12 characters; only that far is searched, so
      // a long run of bare ampersands is read in one pass.
      size_t semi = std::string::npos;
      for (size_t k = i + 1; k < s.size() && k - i <= 12; ++k)
        if (s[k] == ';') { semi = k; break; }
      if (semi == std::string::npos) { out += '&'; continue; }
      std::string ent = s.substr(i + 1, semi - i - 1);
      if (ent == "lt") out += '<';
      else if (ent == "gt") out += '>';
      else if (ent == "amp") out += '&';
      else if (ent == "quot") out += '"';
      else if (ent == "apos") out += '\'';
      else if (ent.size() > 1 && ent[0] == '#') {
        // Stays 0 when no digit follows, so "&#x;" ends as U+FFFD.
        uint32_t cp = 0;
        bool hex = ent[1] == 'x' || ent[1] == 'X';
        for (size_t k = hex ? 2 : 1; k < ent.size(); ++k) {
          int d = std::isdigit((unsigned char)ent[k]) ? ent[k] - '0'
                  : hex && std::isxdigit((unsigned char)ent[k]) ? std::tolower(ent[k]) - 'a' + 10
                  : -1;
          if (d < 0) { cp = 0xFFFD; break; }
          cp = cp * (hex ? 16 : 10) + (uint32_t)d;
          // Tested after each digit: the value before a step is at most 0x10FFFF, so times 16 it
          // can't overflow 32 bits.
          if (cp > 0x10FFFF) { cp = 0xFFFD; break; }
        }
        AppendUtf8(out, cp);
      } else {
        // Only the ampersand is written and i stays on it, so the loop copies the rest of an
        // unknown entity such as "&foo;" unchanged.
        out += '&';
        continue;
      }
      i = semi;
    }
    return out;
  }
  static std::string TrimmedText(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace((unsigned char)s[a])) ++a;
    while (b > a && std::isspace((unsigned char)s[b - 1])) --b;
    return s.substr(a, b - a);
  }

  // Expects fPos on the "<" and leaves it just past the element. Attributes and children collect
  // in a node of its own, which Finish hands to Parent: <a x="1">t</a> adds a dictionary "a" with
  // x = "1" and #text = "t".
  void ParseElement(TIEDictionary& Parent, int Depth) {
    if (Depth > kMaxXmlDepth) XmlError("elements nested too deeply");
    ++fPos;  // '<'
    const std::string name = Name();
    // No buckets reserved: a packet of many small elements must not cost a
    // hash table of 103 buckets per element.
    auto node = std::make_unique<TIEDictionary>(0, Parent.CaseSensitive());
    // Set by an attribute or a child element; Finish then stores the node, otherwise the plain
    // text.
    bool hasStructure = false;
    // attributes
    for (;;) {
      SkipBlanks();
      if (AtEnd()) XmlError("unterminated start tag");
      // Tested before Name, which stops at "/" and would report a missing name.
      if (Peek("/>")) {
        fPos += 2;
        Finish(Parent, name, std::move(node), hasStructure, "");
        return;
      }
      if (fS[fPos] == '>') { ++fPos; break; }
      const std::string an = Name();
      SkipBlanks();
      if (AtEnd() || fS[fPos] != '=') XmlError("attribute without value");
      ++fPos;
      SkipBlanks();
      if (AtEnd() || (fS[fPos] != '"' && fS[fPos] != '\'')) XmlError("unquoted attribute");
      const char q = fS[fPos++];
      size_t end = fS.find(q, fPos);
      if (end == std::string::npos) XmlError("unterminated attribute");
      // A repeated attribute replaces the earlier one, while a child element with an attribute's
      // name is appended and makes a list with it.
      node->Insert(an, Decode(fS.substr(fPos, end - fPos)));
      fPos = end + 1;
      hasStructure = true;
    }
    // content
    std::string text;
    for (;;) {
      if (AtEnd()) XmlError("missing end tag");
      if (Peek("</")) {
        fPos += 2;
        const std::string endName = Name();
        // The names must match exactly, even when the dictionary ignores case.
        if (endName != name) XmlError("mismatched end tag");
        SkipBlanks();
        if (AtEnd() || fS[fPos] != '>') XmlError("unterminated end tag");
        ++fPos;
        break;
      }
      // The text on both sides of a comment is joined: "a<!--x-->b" reads as "ab".
      if (Peek("<!--")) { SkipPast("-->"); continue; }
      if (Peek("<?")) { SkipPast("?>"); continue; }
      if (Peek("<![CDATA[")) {
        fPos += 9;
        size_t end = fS.find("]]>", fPos);
        if (end == std::string::npos) XmlError("unterminated CDATA");
        // Taken without Decode, so "&amp;" inside a CDATA section stays as it is.
        text += fS.substr(fPos, end - fPos);
        fPos = end + 3;
        continue;
      }
      if (fS[fPos] == '<') {
        ParseElement(*node, Depth + 1);
        hasStructure = true;
        continue;
      }
      size_t next = fS.find('<', fPos);
      if (next == std::string::npos) next = fS.size();
      text += Decode(fS.substr(fPos, next - fPos));
      fPos = next;
    }
    Finish(Parent, name, std::move(node), hasStructure, text);
  }

  static void Finish(TIEDictionary& Parent, const std::string& Name,
                     std::unique_ptr<TIEDictionary> Node, bool HasStructure,
                     const std::string& Text);

  // Only a reference: the text must outlive the reader.
  const std::string& fS;
  size_t fPos = 0;
};

}  // namespace

namespace {

// Bytes from 0x80 up are copied as they are, so UTF-8 text stays UTF-8. The unsigned loop variable
// keeps them from passing for control characters.
void JsonString(std::string& Out, const std::string& S) {
  Out += '"';
  for (unsigned char c : S) {
    switch (c) {
      case '"': Out += "\\\""; break;
      case '\\': Out += "\\\\"; break;
      case '\n': Out += "\\n"; break;
      case '\r': Out += "\\r"; break;
      case '\t': Out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          Out += buf;
        } else {
          Out += (char)c;
        }
    }
  }
  Out += '"';
}

void JsonValue(std::string& Out, const TIEDictValue& V);

void JsonObject(std::string& Out, const TIEDictionary& D) {
  Out += '{';
  bool first = true;
  for (const std::string& k : D.Keys()) {
    if (!first) Out += ',';
    first = false;
    JsonString(Out, k);
    Out += ':';
    // Get can't return null here, as k was just taken from D itself.
    JsonValue(Out, *D.Get(k));
  }
  Out += '}';
}

void JsonValue(std::string& Out, const TIEDictValue& V) {
  switch (V.Kind) {
    case TIEDictValue::dvkString: JsonString(Out, V.Str); break;
    case TIEDictValue::dvkDictionary:
      if (V.Dict) JsonObject(Out, *V.Dict);
      else Out += "{}";
      break;
    case TIEDictValue::dvkList: {
      Out += '[';
      for (size_t i = 0; i < V.List.size(); ++i) {
        if (i > 0) Out += ',';
        JsonValue(Out, V.List[i]);
      }
      Out += ']';
      break;
    }
  }
}

// A JSON reader over the whole text; depth bounded as the XML reader's.
class TJsonReader {
public:
  TJsonReader(const std::string& Text, size_t Pos) : fText(Text), fPos(Pos) {}

  // Members go into Into as they are read, so those completed before a fault stay.
  void ParseDocument(TIEDictionary& Into) {
    ParseObject(Into, 0);
    SkipBlanks();
    if (fPos != fText.size()) Error("text after the object");
  }

private:
  [[noreturn]] void Error(const char* What) {
    throw EIEException(std::string("Invalid JSON in metadata: ") + What + " at offset " + std::to_string(fPos));
  }
  void SkipBlanks() {
    while (fPos < fText.size() && (fText[fPos] == ' ' || fText[fPos] == '\t' || fText[fPos] == '\n' ||
                                   fText[fPos] == '\r'))
      ++fPos;
  }
  void Expect(char c) {
    SkipBlanks();
    if (fPos >= fText.size() || fText[fPos] != c) Error(c == ':' ? "':' expected" : "unexpected character");
    ++fPos;
  }
  // Consumes c only if it comes next after blanks; otherwise just the blanks are passed.
  bool Next(char c) {
    SkipBlanks();
    if (fPos < fText.size() && fText[fPos] == c) {
      ++fPos;
      return true;
    }
    return false;
  }

  // Relies on fPos being within the text, or the subtraction would wrap around.
  unsigned Hex4() {
    if (fText.size() - fPos < 4) Error("short \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = fText[fPos++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= (unsigned)(c - '0');
      else if (c >= 'a' && c <= 'f') v |= (unsigned)(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= (unsigned)(c - 'A' + 10);
      else Error("bad \\u escape");
    }
    return v;
  }

  std::string ParseString() {
    Expect('"');
    std::string r;
    while (true) {
      if (fPos >= fText.size()) Error("unterminated string");
      const char c = fText[fPos++];
      if (c == '"') return r;
      if (c != '\\') {
        r += c;
        continue;
      }
      if (fPos >= fText.size()) Error("unterminated string");
      const char e = fText[fPos++];
      switch (e) {
        case '"': r += '"'; break;
        case '\\': r += '\\'; break;
        case '/': r += '/'; break;
        case 'b': r += '\b'; break;
        case 'f': r += '\f'; break;
        case 'n': r += '\n'; break;
        case 'r': r += '\r'; break;
        case 't': r += '\t'; break;
        case 'u': {
          const unsigned cp = Hex4();
          std::u16string units(1, (char16_t)cp);
          // A high surrogate with its low half is one code point; a lone
          // half becomes U+FFFD.
          if (cp >= 0xD800 && cp < 0xDC00 && fText.compare(fPos, 2, "\\u") == 0) {
            const size_t save = fPos;
            fPos += 2;
            const unsigned lo = Hex4();
            if (lo >= 0xDC00 && lo < 0xE000) units += (char16_t)lo;
            else fPos = save;
          }
          if (units.size() == 1 && cp >= 0xD800 && cp < 0xE000) units[0] = 0xFFFD;
          r += Utf16ToUtf8(units);
          break;
        }
        default: Error("bad escape");
      }
    }
  }

  // Numbers, true, false and null, kept as their text.
  std::string ParseLiteral() {
    // The run of characters isn't checked to be a valid number or word: 1.50 is kept as "1.50",
    // and Dump later writes it as a string in quotes.
    const size_t start = fPos;
    while (fPos < fText.size() && (std::isalnum((unsigned char)fText[fPos]) || fText[fPos] == '-' ||
                                   fText[fPos] == '+' || fText[fPos] == '.'))
      ++fPos;
    if (fPos == start) Error("value expected");
    return fText.substr(start, fPos - start);
  }

  TIEDictValue ParseValue(bool CaseSensitive, int Depth) {
    SkipBlanks();
    if (fPos >= fText.size()) Error("value expected");
    const char c = fText[fPos];
    if (c == '"') return TIEDictValue(ParseString());
    if (c == '{') {
      auto d = std::make_unique<TIEDictionary>(103, CaseSensitive);
      ParseObject(*d, Depth + 1);
      return TIEDictValue(std::move(d));
    }
    if (c == '[') {
      // Lists need their own test, since ParseObject checks the depth of objects only.
      if (Depth + 1 > kMaxXmlDepth) Error("values nested too deeply");
      ++fPos;
      TIEDictValue list;
      list.Kind = TIEDictValue::dvkList;
      // Only an empty list may close here; after a comma a value must follow, so [1,] raises.
      if (Next(']')) return list;
      do list.List.push_back(ParseValue(CaseSensitive, Depth + 1));
      while (Next(','));
      Expect(']');
      return list;
    }
    return TIEDictValue(ParseLiteral());
  }

  void ParseObject(TIEDictionary& Into, int Depth) {
    if (Depth > kMaxXmlDepth) Error("values nested too deeply");
    Expect('{');
    if (Next('}')) return;
    do {
      SkipBlanks();
      std::string key = ParseString();
      Expect(':');
      // A member name met again replaces the earlier value and keeps its place; nested
      // dictionaries take over the case setting of Into.
      Into.Insert(key, ParseValue(Into.CaseSensitive(), Depth));
    } while (Next(','));
    Expect('}');
  }

  const std::string& fText;
  size_t fPos;
};

}  // namespace

std::string TIEDictionary::Dump(TIEDumpLanguage) const {
  std::string out;
  JsonObject(out, *this);
  return out;
}

// Doesn't clear first, so the text is merged into the present entries: a JSON member replaces one
// of the same name, an XML element joins it in a list.
void TIEDictionary::Parse(const std::string& Text) {
  size_t first = 0;
  while (first < Text.size() && std::isspace((unsigned char)Text[first])) ++first;
  if (first < Text.size() && Text[first] == '{') {
    TJsonReader j(Text, first);
    j.ParseDocument(*this);
    return;
  }
  TXmlReader r(Text);
  r.ParseInto(*this);
}

namespace {
void TXmlReader::Finish(TIEDictionary& Parent, const std::string& Name,
                        std::unique_ptr<TIEDictionary> Node, bool HasStructure,
                        const std::string& Text) {
  // Without attributes or children the text is stored with its blanks, so <a> x </a> gives " x "
  // and <a/> an empty text.
  if (!HasStructure) {
    Parent.Append(Name, TIEDictValue(Text));
    return;
  }
  // Between child elements the text is often just indentation; trimmed to nothing, it adds no
  // "#text" entry.
  const std::string t = TrimmedText(Text);
  if (!t.empty()) Node->Insert("#text", t);
  Parent.Append(Name, TIEDictValue(std::move(Node)));
}
}  // namespace
