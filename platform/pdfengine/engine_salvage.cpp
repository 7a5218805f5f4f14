// Salvage of damaged files: every object of the file rewritten in a form
// MuPDF's parser takes, for MuPDF's own repair to index.
//
// MuPDF rebuilds a broken cross-reference table by scanning the file for
// objects, but its parser is strict: one dictionary with a damaged key ("/Ty
// pe", a stray byte where a name belongs) or an array with a damaged
// reference throws, and an object that throws during the scan ends the whole
// repair (the file does not open), or, later, drops the page it belongs to.
// Other readers skip what they cannot parse and keep the rest. This pass does
// the same before MuPDF sees the file: it finds every "N G obj" header,
// re-emits the object's value token by token (a dictionary key that is not a
// name is dropped with its value, one whose '/' became another byte is taken
// as the name, a token that is no value is dropped, an unclosed string,
// array or dictionary is closed), copies stream data as it is (its length
// from /Length when that holds, else up to "endstream"), and copies the
// trailer dictionaries. Object numbers beyond what the file's size could
// hold are left out (MuPDF would size its table by them). The result has no cross-reference table on
// purpose: MuPDF's repair indexes it, object streams included. Object
// numbers and generations stay, so encrypted files decrypt as before.
//
// Plain C++ over bytes, no MuPDF call; every read is checked against the end
// of the input, nesting is bounded, and the output is one engine buffer.
#include "engine.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace duda {

namespace {

constexpr int kMaxNesting = 64;             // arrays and dictionaries within one object
constexpr int64_t kMaxObjectNumber = 8388607;  // the largest number MuPDF keeps

bool IsWhite(uint8_t c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool IsDelim(uint8_t c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '/' || c == '%';
}
bool IsRegular(uint8_t c) { return !IsWhite(c) && !IsDelim(c); }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The output: one growing engine buffer; a refused allocation makes it fail
// (and every later write a no-op).
struct Out {
  unsigned char* buf = nullptr;
  size_t size = 0, cap = 0;
  bool failed = false;

  Out() = default;
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { CapFree(buf); }

  void Put(const void* p, size_t n) {
    if (failed || n == 0) return;
    if (n > cap - size) {
      size_t want = cap ? cap : 4096;
      while (want - size < n) {
        if (want > SIZE_MAX / 2) { failed = true; return; }
        want *= 2;
      }
      auto* nb = static_cast<unsigned char*>(CapRealloc(buf, want));
      if (!nb) { failed = true; return; }
      buf = nb;
      cap = want;
    }
    memcpy(buf + size, p, n);
    size += n;
  }
  void Put(const char* s) { Put(s, strlen(s)); }
  void Put(uint8_t c) { Put(&c, 1); }
  void PutInt(int64_t v) {
    char t[24];
    int n = snprintf(t, sizeof t, "%lld", static_cast<long long>(v));
    Put(t, size_t(n));
  }
  unsigned char* Release() {
    unsigned char* b = buf;
    buf = nullptr;
    size = cap = 0;
    return b;
  }
};

enum class Tok {
  End, Int, Real, Name, String, HexString, ArrayOpen, ArrayClose, DictOpen, DictClose,
  True, False, Null, R, Stop, Junk
};

// A token of the input between p and end: Stop for the keywords that end an
// object (endobj, stream, endstream, obj, trailer, xref, startxref).
struct Lexer {
  const uint8_t* p;
  const uint8_t* end;
  const uint8_t* tokStart = nullptr;
  const uint8_t* tokEnd = nullptr;
  int64_t intValue = 0;

  void SkipWhite() {
    while (p < end) {
      if (IsWhite(*p)) {
        ++p;
      } else if (*p == '%') {
        while (p < end && *p != '\n' && *p != '\r') ++p;
      } else {
        break;
      }
    }
  }

  Tok Next() {
    SkipWhite();
    tokStart = p;
    if (p >= end) return tokEnd = p, Tok::End;
    uint8_t c = *p;
    Tok t = Tok::Junk;
    if (c == '/') {
      ++p;
      while (p < end && IsRegular(*p)) ++p;
      t = Tok::Name;
    } else if (c == '(') {
      SkipLiteralString();
      t = Tok::String;
    } else if (c == '<' && p + 1 < end && p[1] == '<') {
      p += 2;
      t = Tok::DictOpen;
    } else if (c == '<') {
      ++p;
      while (p < end && *p != '>') ++p;
      if (p < end) ++p;
      t = Tok::HexString;
    } else if (c == '>' && p + 1 < end && p[1] == '>') {
      p += 2;
      t = Tok::DictClose;
    } else if (c == '[') {
      ++p;
      t = Tok::ArrayOpen;
    } else if (c == ']') {
      ++p;
      t = Tok::ArrayClose;
    } else if (IsDelim(c)) {
      ++p;  // a stray ')', '>', '{' or '}'
    } else {
      while (p < end && IsRegular(*p)) ++p;
      t = Classify(tokStart, size_t(p - tokStart));
    }
    tokEnd = p;
    return t;
  }

  // Literal strings nest by parentheses; a backslash escapes one byte.
  void SkipLiteralString() {
    int depth = 0;
    while (p < end) {
      uint8_t c = *p++;
      if (c == '\\') {
        if (p < end) ++p;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return;
      }
    }
  }

  Tok Classify(const uint8_t* s, size_t n) {
    auto is = [&](const char* k) { return n == strlen(k) && memcmp(s, k, n) == 0; };
    if (is("true")) return Tok::True;
    if (is("false")) return Tok::False;
    if (is("null")) return Tok::Null;
    if (is("R")) return Tok::R;
    if (is("endobj") || is("stream") || is("endstream") || is("obj") || is("trailer") || is("xref") ||
        is("startxref"))
      return Tok::Stop;
    return ClassifyNumber(s, n);
  }

  Tok ClassifyNumber(const uint8_t* s, size_t n) {
    size_t i = 0;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    size_t digits = 0, dots = 0;
    int64_t v = 0;
    for (; i < n; ++i) {
      if (IsDigit(s[i])) {
        ++digits;
        if (dots == 0 && v < (int64_t(1) << 40)) v = v * 10 + (s[i] - '0');
      } else if (s[i] == '.') {
        ++dots;
      } else {
        return Tok::Junk;
      }
    }
    if (digits == 0 || dots > 1) return Tok::Junk;
    intValue = neg ? -v : v;
    return dots ? Tok::Real : Tok::Int;
  }
};

// Re-emits values leniently (see the file comment).
struct Writer {
  Lexer& lx;
  Out& out;
  // Filled while the top-level dictionary is written: its /Length (a direct
  // integer, or the number of the object that holds it), the object its
  // /Root names, and whether it says /Type /Catalog.
  int64_t lengthDirect = -1, lengthRef = -1, rootRef = -1;
  bool catalog = false;

  enum Result { Ok, Skipped, Ended };

  void Space() { out.Put(' '); }

  void PutName(const uint8_t* s, const uint8_t* e) {
    out.Put('/');
    for (const uint8_t* q = s + 1; q < e; ++q) {
      bool escaped = *q == '#' && q + 2 < e && HexValue(q[1]) >= 0 && HexValue(q[2]) >= 0;
      if (*q > 0x20 && *q < 0x7F && (*q != '#' || escaped)) {
        out.Put(*q);
      } else {
        char t[4];
        snprintf(t, sizeof t, "#%02X", *q);
        out.Put(t, 3);
      }
    }
  }

  void PutLiteralString(const uint8_t* s, const uint8_t* e) {
    int depth = 0;
    bool escape = false;
    for (const uint8_t* q = s; q < e; ++q) {
      if (escape) escape = false;
      else if (*q == '\\') escape = true;
      else if (*q == '(') ++depth;
      else if (*q == ')') --depth;
    }
    out.Put(s, size_t(e - s));
    if (escape) out.Put('\\');
    for (; depth > 0; --depth) out.Put(')');
  }

  void PutHexString(const uint8_t* s, const uint8_t* e) {
    out.Put('<');
    for (const uint8_t* q = s + 1; q < e; ++q)
      if (HexValue(*q) >= 0) out.Put(*q);
    out.Put('>');
  }

  // One value; Skipped when the tokens there make none (nothing written),
  // Ended at the end of the object (nothing written). Top: the object's own
  // value, whose dictionary is left open for the stream length.
  Result Value(int depth, bool top = false) {
    const uint8_t* at = lx.p;
    Tok t = lx.Next();
    switch (t) {
      case Tok::End:
      case Tok::Stop: lx.p = at; return Ended;
      case Tok::Int: return Number();
      case Tok::Real:
      case Tok::True:
      case Tok::False:
      case Tok::Null: out.Put(lx.tokStart, size_t(lx.tokEnd - lx.tokStart)); return Ok;
      case Tok::Name: PutName(lx.tokStart, lx.tokEnd); return Ok;
      case Tok::String: PutLiteralString(lx.tokStart, lx.tokEnd); return Ok;
      case Tok::HexString: PutHexString(lx.tokStart, lx.tokEnd); return Ok;
      case Tok::ArrayOpen: return depth < kMaxNesting ? Array(depth + 1) : Ended;
      case Tok::DictOpen: return depth < kMaxNesting ? Dict(depth + 1, top) : Ended;
      case Tok::ArrayClose:
      case Tok::DictClose: lx.p = at; return Skipped;  // the enclosing container's
      default: return Skipped;
    }
  }

  // An integer, or a reference when two more tokens make "N G R".
  Result Number() {
    int64_t num = lx.intValue;
    const uint8_t* s = lx.tokStart;
    const uint8_t* e = lx.tokEnd;
    const uint8_t* back = lx.p;
    if (lx.Next() == Tok::Int) {
      int64_t gen = lx.intValue;
      if (lx.Next() == Tok::R && num > 0 && num <= kMaxObjectNumber && gen >= 0 && gen <= 65535) {
        out.PutInt(num);
        Space();
        out.PutInt(gen);
        out.Put(" R");
        return Ok;
      }
    }
    lx.p = back;
    out.Put(s, size_t(e - s));
    return Ok;
  }

  Result Array(int depth) {
    out.Put('[');
    for (;;) {
      const uint8_t* at = lx.p;
      Tok t = lx.Next();
      if (t == Tok::ArrayClose) break;
      if (t == Tok::End || t == Tok::Stop || t == Tok::DictClose) {
        lx.p = at;  // closes the array; the enclosing level sees the token
        break;
      }
      lx.p = at;
      Space();
      Value(depth);  // a token that is no value is gone
    }
    out.Put(']');
    return Ok;
  }

  // A value written to a scratch output and dropped.
  void Discard(int depth) {
    Out scratch;
    Writer w{lx, scratch};
    w.Value(depth);
  }

  Result Dict(int depth, bool top) {
    out.Put("<<");
    for (;;) {
      const uint8_t* at = lx.p;
      Tok t = lx.Next();
      if (t == Tok::DictClose) break;
      if (t == Tok::End || t == Tok::Stop) {
        lx.p = at;
        break;
      }
      if (t != Tok::Name && !(t == Tok::Junk && DamagedName(lx.tokStart, lx.tokEnd))) {
        // Not a key: a container is read over and dropped, any other token
        // skipped.
        if (t == Tok::ArrayOpen || t == Tok::DictOpen) {
          lx.p = at;
          Discard(depth);
        }
        continue;
      }
      const uint8_t* ks = lx.tokStart;
      const uint8_t* ke = lx.tokEnd;
      if (top && KeyIs(ks, ke, "/Length")) {
        ReadLength();
        continue;
      }
      if (top) Look(ks, ke);
      size_t mark = out.size;
      Space();
      PutName(ks, ke);
      Space();
      Result r = Value(depth);
      if (r != Ok) out.size = mark;  // a key without a value is dropped
      if (r == Ended) break;
    }
    if (!top) out.Put(">>");
    return Ok;
  }

  // A key whose '/' a damaged byte replaced ("1Type"): a byte that is no
  // letter, then letters only. Written as a name, it keeps its value (and
  // the pairs after it) in place.
  static bool DamagedName(const uint8_t* s, const uint8_t* e) {
    auto letter = [](uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (e - s < 3 || letter(*s)) return false;
    return std::all_of(s + 1, e, letter);
  }

  static bool KeyIs(const uint8_t* s, const uint8_t* e, const char* key) {
    return size_t(e - s) == strlen(key) && memcmp(s, key, size_t(e - s)) == 0;
  }

  // Notes a top-level /Type /Catalog and /Root N G R (the lexer stays).
  void Look(const uint8_t* ks, const uint8_t* ke) {
    const uint8_t* back = lx.p;
    if (KeyIs(ks, ke, "/Type")) {
      catalog = lx.Next() == Tok::Name && KeyIs(lx.tokStart, lx.tokEnd, "/Catalog");
    } else if (KeyIs(ks, ke, "/Root") && lx.Next() == Tok::Int) {
      int64_t num = lx.intValue;
      if (lx.Next() == Tok::Int && lx.Next() == Tok::R) rootRef = num;
    }
    lx.p = back;
  }

  // The top-level /Length is not copied: the stream's true length is
  // written in its place.
  void ReadLength() {
    const uint8_t* back = lx.p;
    if (lx.Next() != Tok::Int) {
      lx.p = back;
      return;
    }
    int64_t a = lx.intValue;
    const uint8_t* afterA = lx.p;
    if (lx.Next() == Tok::Int && lx.Next() == Tok::R) {
      lengthRef = a;
      return;
    }
    lx.p = afterA;
    lengthDirect = a;
  }
};

struct Header {
  size_t pos;       // first digit of the object number
  size_t bodyPos;   // just after "obj"
  int64_t num, gen;
};

// Reads digits backwards ending at q (exclusive); the count of digits.
size_t DigitsBefore(const uint8_t* d, size_t q, size_t maxDigits, int64_t* value) {
  size_t n = 0;
  while (n < maxDigits && q > n && IsDigit(d[q - n - 1])) ++n;
  int64_t v = 0;
  for (size_t i = q - n; i < q; ++i) v = v * 10 + (d[i] - '0');
  *value = v;
  return n;
}

// What the header search keeps: at most maxHeaders, numbered up to maxNum;
// the largest number beyond it met.
struct HeaderBounds {
  int64_t maxHeaders, maxNum;
  int64_t outOfRange = 0;

  bool Keeps(int64_t num) {
    if (num <= maxNum) return true;
    if (num > outOfRange) outOfRange = num;
    return false;
  }
};

// Every "N G obj" of the file.
void ScanHeaders(const uint8_t* d, size_t size, HeaderBounds& bounds, std::vector<Header>& found) {
  for (size_t i = 0; i + 3 <= size;) {
    const void* hit = memmem(d + i, size - i, "obj", 3);
    if (!hit) break;
    size_t k = size_t(static_cast<const uint8_t*>(hit) - d);
    i = k + 3;
    if (k == 0 || !IsWhite(d[k - 1]) || (k + 3 < size && !IsWhite(d[k + 3]) && !IsDelim(d[k + 3]))) continue;
    size_t q = k;
    while (q > 0 && IsWhite(d[q - 1])) --q;
    int64_t gen = 0, num = 0;
    size_t g = DigitsBefore(d, q, 5, &gen);
    if (g == 0) continue;
    q -= g;
    if (q == 0 || !IsWhite(d[q - 1])) continue;
    while (q > 0 && IsWhite(d[q - 1])) --q;
    size_t n = DigitsBefore(d, q, 7, &num);
    if (n == 0) continue;
    q -= n;
    if (q > 0 && !IsWhite(d[q - 1]) && !IsDelim(d[q - 1])) continue;
    if (num <= 0 || num > kMaxObjectNumber || gen > 65535 || !bounds.Keeps(num)) continue;
    if (int64_t(found.size()) >= bounds.maxHeaders) break;
    found.push_back({q, k + 3, num, gen});
  }
}

// The header an in-use table record at At points to, when the bytes there
// differ from "N G obj" and a delimiter after it in one or two places.
void TableEntry(const uint8_t* d, size_t size, size_t at, int64_t num, HeaderBounds& bounds,
                std::vector<Header>& found) {
  int64_t ofs = 0, gen = 0;
  for (size_t j = 0; j < 10; ++j) {
    if (!IsDigit(d[at + j])) return;
    ofs = ofs * 10 + (d[at + j] - '0');
  }
  for (size_t j = 11; j < 16; ++j) {
    if (!IsDigit(d[at + j])) return;
    gen = gen * 10 + (d[at + j] - '0');
  }
  if (d[at + 17] != 'n' || num <= 0 || num > kMaxObjectNumber || gen > 65535) return;
  char expect[40];
  int n = snprintf(expect, sizeof expect, "%lld %lld obj", (long long)num, (long long)gen);
  if (uint64_t(ofs) + uint64_t(n) > size) return;
  int damaged = 0;
  for (int j = 0; j < n; ++j) damaged += d[ofs + j] != uint8_t(expect[j]);
  // The scan finds intact headers: those followed by white space or a
  // delimiter ("obj\x97<<" is damaged too).
  bool ends = uint64_t(ofs) + uint64_t(n) == size || IsWhite(d[ofs + n]) || IsDelim(d[ofs + n]);
  damaged += ends ? 0 : 1;
  if (damaged == 0 || damaged > 2 || !bounds.Keeps(num)) return;
  found.push_back({size_t(ofs), size_t(ofs) + size_t(n), num, gen});
}

// A classic cross-reference table's in-use entries (20-byte records) after
// each "xref" keyword; an entry whose offset holds its header with at most
// two bytes damaged ("4 0 xbj", "21\xFE0 obj", "14 0 obj\x97<<") adds that
// header. Damaged
// records are passed over.
void HeadersFromTables(const uint8_t* d, size_t size, HeaderBounds& bounds, std::vector<Header>& found) {
  // Tables may overlap (a keyword per byte): records read stay within twice
  // what the file could hold.
  size_t budget = size / 10;
  for (size_t i = 0; i + 4 <= size;) {
    const void* hit = memmem(d + i, size - i, "xref", 4);
    if (!hit) return;
    size_t k = size_t(static_cast<const uint8_t*>(hit) - d);
    i = k + 4;
    if (k > 0 && !IsWhite(d[k - 1])) continue;  // "startxref"
    Lexer lx{d + i, d + size};
    while (lx.Next() == Tok::Int) {
      int64_t start = lx.intValue;
      if (lx.Next() != Tok::Int) break;
      int64_t count = lx.intValue;
      while (lx.p < lx.end && IsWhite(*lx.p)) ++lx.p;
      size_t at = size_t(lx.p - d);
      if (start < 0 || count < 0 || count > int64_t((size - at) / 20)) break;
      for (int64_t e = 0; e < count; ++e, at += 20) {
        if (int64_t(found.size()) >= bounds.maxHeaders || budget-- == 0) return;
        TableEntry(d, size, at, start + e, bounds, found);
      }
      lx.p = d + at;
    }
  }
}


// Every object header: those the scan finds, and damaged ones the file's
// cross-reference tables point to; in file order, within the bounds.
std::vector<Header> FindHeaders(const uint8_t* d, size_t size, HeaderBounds& bounds) {
  std::vector<Header> found;
  ScanHeaders(d, size, bounds, found);
  HeadersFromTables(d, size, bounds, found);
  std::sort(found.begin(), found.end(), [](const Header& a, const Header& b) { return a.pos < b.pos; });
  return found;
}

struct Objects {
  const uint8_t* d;
  size_t size;
  std::vector<Header> headers;
  std::unordered_map<int64_t, size_t> last;  // object number -> its last header, made on first use
  const Header* catalog = nullptr;           // the last object that says /Type /Catalog
  bool rooted = false;                       // a trailer's /Root names an object of the file

  const Header* Find(int64_t num) {
    if (last.empty())
      for (size_t i = 0; i < headers.size(); ++i) last[headers[i].num] = i;
    auto it = last.find(num);
    return it == last.end() ? nullptr : &headers[it->second];
  }

  // The integer object Num holds ("Num G obj <int> endobj"), -1 when none.
  int64_t IntObject(int64_t num) {
    const Header* h = Find(num);
    if (!h) return -1;
    Lexer lx{d + h->bodyPos, d + size};
    return lx.Next() == Tok::Int && lx.intValue >= 0 ? lx.intValue : -1;
  }

  void Noted(const Writer& w, const Header* self) {
    if (w.rootRef > 0 && Find(w.rootRef)) rooted = true;
    if (w.catalog && self) catalog = self;
  }
};

bool StartsWith(const uint8_t* p, const uint8_t* end, const char* word) {
  size_t n = strlen(word);
  return size_t(end - p) >= n && memcmp(p, word, n) == 0;
}

// The end of a stream's data that starts at Data, within its object's
// region (up to the next object header): Length when "endstream" follows
// it; else the first "endstream" in the region (one end-of-line before it
// is not data); else Length when it stays in the region (the keyword is
// damaged); else the region up to its last "endobj". A damaged length or
// keyword never makes one stream swallow the objects after it.
size_t StreamEnd(const uint8_t* d, size_t size, size_t data, int64_t length, size_t regionEnd) {
  if (length >= 0 && uint64_t(length) <= size - data) {
    const uint8_t* q = d + data + length;
    while (q < d + size && IsWhite(*q)) ++q;
    if (StartsWith(q, d + size, "endstream")) return data + size_t(length);
  }
  if (regionEnd < data) regionEnd = data;
  const void* hit = memmem(d + data, regionEnd - data, "endstream", 9);
  if (hit) {
    size_t e = size_t(static_cast<const uint8_t*>(hit) - d);
    if (e > data && d[e - 1] == '\n') --e;
    if (e > data && d[e - 1] == '\r') --e;
    return e;
  }
  if (length >= 0 && uint64_t(length) <= regionEnd - data) return data + size_t(length);
  size_t e = regionEnd;
  for (size_t k = regionEnd; k >= data + 6; --k)
    if (memcmp(d + k - 6, "endobj", 6) == 0) {
      e = k - 6;
      break;
    }
  return e;
}

// A dictionary whose "<<" lost a byte ("<\xA1/Type", "v</Type"): one of the
// first two bytes is '<' and a name starts at the third. The lexer is left
// at the name.
bool DamagedDictStart(Lexer& lx) {
  lx.SkipWhite();
  const uint8_t* p = lx.p;
  if (lx.end - p < 3 || (p[0] == '<' && p[1] == '<') || p[2] != '/' || (p[0] != '<' && p[1] != '<')) return false;
  lx.p = p + 2;
  return true;
}

// One object: its value and stream data. Returns where the object ends.
size_t CopyObject(Objects& objs, size_t index, size_t regionEnd, Out& out) {
  const uint8_t* d = objs.d;
  const size_t size = objs.size;
  const Header& h = objs.headers[index];
  out.PutInt(h.num);
  out.Put(' ');
  out.PutInt(h.gen);
  out.Put(" obj\n");
  Lexer lx{d + h.bodyPos, d + regionEnd};
  Writer w{lx, out};
  Writer::Result r = Writer::Skipped;
  bool dict = DamagedDictStart(lx);
  if (dict) r = w.Dict(1, true);
  // The first token that makes a value is the object's value.
  while (r == Writer::Skipped) {
    const uint8_t* at = lx.p;
    Tok t = lx.Next();
    if (t == Tok::End || t == Tok::Stop) {
      lx.p = at;
      break;
    }
    if (t == Tok::ArrayClose || t == Tok::DictClose) continue;
    lx.p = at;
    dict = t == Tok::DictOpen;
    r = w.Value(0, true);
  }
  if (r != Writer::Ok) out.Put("null");
  objs.Noted(w, &h);
  // What follows the value: "stream", or anything up to "endobj".
  size_t end = size_t(lx.p - d);
  bool stream = false;
  for (;;) {
    Tok t = lx.Next();
    if (t == Tok::End) break;
    if (t == Tok::Stop) {
      size_t n = size_t(lx.tokEnd - lx.tokStart);
      stream = n == 6 && memcmp(lx.tokStart, "stream", 6) == 0;
      if (stream || (n == 6 && memcmp(lx.tokStart, "endobj", 6) == 0)) end = size_t(lx.tokEnd - d);
      break;
    }
  }
  if (stream && dict && r == Writer::Ok) {
    size_t data = end;
    if (data < size && d[data] == '\r') ++data;
    if (data < size && d[data] == '\n') ++data;
    int64_t length = w.lengthDirect;
    if (length < 0 && w.lengthRef > 0) length = objs.IntObject(w.lengthRef);
    size_t stop = StreamEnd(d, size, data, length, regionEnd);
    out.Put(" /Length ");
    out.PutInt(int64_t(stop - data));
    out.Put(">>\nstream\n");
    out.Put(d + data, stop - data);
    out.Put("\nendstream");
    end = stop;
  } else if (dict && r == Writer::Ok) {
    out.Put(">>");
  }
  out.Put("\nendobj\n");
  return end;
}

// Trailer dictionaries between From and To.
void CopyTrailers(Objects& objs, size_t from, size_t to, Out& out) {
  const uint8_t* d = objs.d;
  while (from + 7 <= to) {
    const void* hit = memmem(d + from, to - from, "trailer", 7);
    if (!hit) return;
    size_t k = size_t(static_cast<const uint8_t*>(hit) - d) + 7;
    Lexer lx{d + k, d + to};
    if (lx.Next() == Tok::DictOpen) {
      out.Put("trailer\n");
      Writer w{lx, out};
      w.Dict(1, true);
      out.Put(">>\n");
      objs.Noted(w, nullptr);
    }
    from = size_t(lx.p - d) > k ? size_t(lx.p - d) : k;
  }
}

// When no trailer names an object of the file as /Root (a damaged trailer,
// a /Root past the objects), the last catalog found is the root.
void RootTrailer(const Objects& objs, Out& out) {
  if (objs.rooted || !objs.catalog) return;
  out.Put("trailer\n<< /Root ");
  out.PutInt(objs.catalog->num);
  out.Put(" ");
  out.PutInt(objs.catalog->gen);
  out.Put(" R >>\n");
}

// "%PDF-1.x" of the input when it has one in its first kilobyte.
void CopyVersion(const uint8_t* d, size_t size, Out& out) {
  const void* hit = memmem(d, size < 1024 ? size : 1024, "%PDF-", 5);
  const uint8_t* v = hit ? static_cast<const uint8_t*>(hit) + 5 : nullptr;
  if (v && v + 3 <= d + size && IsDigit(v[0]) && v[1] == '.' && IsDigit(v[2])) {
    out.Put("%PDF-");
    out.Put(v, 3);
    out.Put("\n");
  } else {
    out.Put("%PDF-1.7\n");
  }
  out.Put("%\xE2\xE3\xCF\xD3\n");
}

}  // namespace

unsigned char* SalvagePdf(const unsigned char* data, size_t size, int64_t maxObjects, size_t* outSize,
                          int64_t* outOfRange) {
  *outSize = 0;
  *outOfRange = 0;
  if (!data || size == 0) return nullptr;
  HeaderBounds bounds{maxObjects, MaxScannedObjectNumber(int64_t(size))};
  Objects objs{data, size, FindHeaders(data, size, bounds), {}};
  *outOfRange = bounds.outOfRange;
  const std::vector<Header>& headers = objs.headers;
  if (headers.empty()) return nullptr;
  Out out;
  CopyVersion(data, size, out);
  size_t pos = 0;
  size_t copied = 0;
  for (size_t i = 0; i < headers.size(); ++i) {
    if (headers[i].pos < pos) continue;  // inside the previous object's stream
    CopyTrailers(objs, pos, headers[i].pos, out);
    size_t regionEnd = size;
    for (size_t j = i + 1; j < headers.size(); ++j)
      if (headers[j].pos > headers[i].bodyPos) {
        regionEnd = headers[j].pos;
        break;
      }
    pos = CopyObject(objs, i, regionEnd, out);
    if (pos < headers[i].bodyPos) pos = headers[i].bodyPos;
    ++copied;
  }
  CopyTrailers(objs, pos, size, out);
  RootTrailer(objs, out);
  if (out.failed || copied == 0) return nullptr;
  *outSize = out.size;
  return out.Release();
}

}  // namespace duda
