#include "codepage.h"

#include <cerrno>
#include <iconv.h>

namespace {

// Decodes one UTF-8 sequence at S[i]; returns the code point and advances i,
// or returns -1 (and advances by one byte) for an invalid sequence. Overlong
// forms, surrogates and values above U+10FFFF are invalid.
long DecodeUtf8(const std::string& S, size_t& i) {
  auto b = [&](size_t k) { return (unsigned char)S[k]; };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len;
  long cp;
  long min;
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
  else { ++i; return -1; }
  if (i + len > S.size()) { ++i; return -1; }
  for (int k = 1; k < len; ++k) {
    unsigned char t = b(i + k);
    if ((t & 0xC0) != 0x80) { ++i; return -1; }
    cp = (cp << 6) | (t & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return -1; }
  i += len;
  return cp;
}

void AppendUtf8(std::string& R, unsigned long cp) {
  if (cp < 0x80) {
    R += (char)cp;
  } else if (cp < 0x800) {
    R += (char)(0xC0 | (cp >> 6));
    R += (char)(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    R += (char)(0xE0 | (cp >> 12));
    R += (char)(0x80 | ((cp >> 6) & 0x3F));
    R += (char)(0x80 | (cp & 0x3F));
  } else {
    R += (char)(0xF0 | (cp >> 18));
    R += (char)(0x80 | ((cp >> 12) & 0x3F));
    R += (char)(0x80 | ((cp >> 6) & 0x3F));
    R += (char)(0x80 | (cp & 0x3F));
  }
}

constexpr unsigned long kReplacement = 0xFFFD;

// One conversion descriptor per call; iconv keeps state in it.
class TIconv {
public:
  TIconv(const char* To, const char* From) : fCd(iconv_open(To, From)) {}
  ~TIconv() {
    if (fCd != (iconv_t)-1) iconv_close(fCd);
  }
  TIconv(const TIconv&) = delete;
  TIconv& operator=(const TIconv&) = delete;
  bool Ok() const { return fCd != (iconv_t)-1; }
  // Converts as much of [In, In+InLen) as it can, appending to Out. Returns
  // the number of input bytes consumed; stops at an unconvertible sequence.
  size_t Convert(const char* In, size_t InLen, std::string& Out) {
    char* in = const_cast<char*>(In);
    size_t left = InLen;
    char buf[1024];
    while (left > 0) {
      char* out = buf;
      size_t room = sizeof buf;
      size_t r = iconv(fCd, &in, &left, &out, &room);
      Out.append(buf, (size_t)(out - buf));
      if (r == (size_t)-1 && errno != E2BIG) break;
    }
    return InLen - left;
  }

private:
  iconv_t fCd;
};

// Windows-1252's 0x80..0x9F; 0 marks the five unassigned bytes, which the
// system code page maps to the C1 control of the same value.
const unsigned short kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

bool IsValidUtf8(const std::string& S) {
  size_t i = 0;
  while (i < S.size())
    if (DecodeUtf8(S, i) < 0) return false;
  return true;
}

std::u16string Utf8ToUtf16(const std::string& S) {
  std::u16string r;
  r.reserve(S.size());
  size_t i = 0;
  while (i < S.size()) {
    long cp = DecodeUtf8(S, i);
    unsigned long u = cp < 0 ? kReplacement : (unsigned long)cp;
    if (u >= 0x10000) {
      u -= 0x10000;
      r += (char16_t)(0xD800 + (u >> 10));
      r += (char16_t)(0xDC00 + (u & 0x3FF));
    } else {
      r += (char16_t)u;
    }
  }
  return r;
}

std::string Utf16ToUtf8(const std::u16string& S) {
  std::string r;
  r.reserve(S.size());
  for (size_t i = 0; i < S.size(); ++i) {
    unsigned long u = S[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < S.size() && S[i + 1] >= 0xDC00 && S[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (S[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = kReplacement;  // a lone surrogate
    }
    AppendUtf8(r, u);
  }
  return r;
}

std::string Utf16BytesToUtf8(const std::string& Bytes, bool BigEndian) {
  std::u16string w;
  w.reserve(Bytes.size() / 2);
  for (size_t i = 0; i + 1 < Bytes.size(); i += 2) {
    unsigned char a = (unsigned char)Bytes[i], b = (unsigned char)Bytes[i + 1];
    w += BigEndian ? (char16_t)((a << 8) | b) : (char16_t)((b << 8) | a);
  }
  return Utf16ToUtf8(w);
}

std::string Utf8ToUtf16Bytes(const std::string& S, bool BigEndian) {
  std::u16string w = Utf8ToUtf16(S);
  std::string r;
  r.reserve(w.size() * 2);
  for (char16_t c : w) {
    char hi = (char)(c >> 8), lo = (char)(c & 0xFF);
    if (BigEndian) { r += hi; r += lo; }
    else { r += lo; r += hi; }
  }
  return r;
}

namespace {
// Text of the bytes below 0x80 alone reads the same in Windows-1252 and in
// UTF-8: it needs no converter (opening one loads the C library's
// conversion module, a cost a PDF's plain-text metadata and empty password
// would pay on every first load).
bool IsAscii(const std::string& S) {
  for (unsigned char c : S)
    if (c >= 0x80) return false;
  return true;
}
}  // namespace

std::string AnsiToUtf8(const std::string& S) {
  if (IsAscii(S)) return S;
  std::string r;
  r.reserve(S.size() + S.size() / 4);
  TIconv cv("UTF-8", "WINDOWS-1252");
  size_t i = 0;
  while (i < S.size()) {
    if (cv.Ok()) i += cv.Convert(S.data() + i, S.size() - i, r);
    if (i >= S.size()) break;
    // A byte the converter refuses (or no converter at all): map it by hand.
    unsigned char c = (unsigned char)S[i++];
    unsigned long u = c;
    if (c >= 0x80 && c <= 0x9F && kCp1252High[c - 0x80]) u = kCp1252High[c - 0x80];
    AppendUtf8(r, u);
  }
  return r;
}

std::string Utf8ToAnsi(const std::string& S) {
  if (IsAscii(S)) return S;
  std::string r;
  r.reserve(S.size());
  TIconv cv("WINDOWS-1252", "UTF-8");
  size_t i = 0;
  while (i < S.size()) {
    if (cv.Ok()) i += cv.Convert(S.data() + i, S.size() - i, r);
    if (i >= S.size()) break;
    // Not representable (or not valid UTF-8): one '?' for the character,
    // except the C1 controls that stand for the unassigned bytes.
    long cp = DecodeUtf8(S, i);
    if (cp >= 0x80 && cp <= 0x9F && kCp1252High[cp - 0x80] == 0) {
      r += (char)cp;
    } else if (cv.Ok() || cp < 0) {
      r += '?';
    } else {
      // No converter: the table by hand.
      char out = '?';
      if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) out = (char)cp;
      for (int k = 0; k < 32; ++k)
        if (kCp1252High[k] && kCp1252High[k] == cp) out = (char)(0x80 + k);
      r += out;
    }
  }
  return r;
}

bool IsAnsiRepresentable(const std::string& S) {
  size_t i = 0;
  while (i < S.size()) {
    long cp = DecodeUtf8(S, i);
    if (cp < 0) return false;
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) continue;
    if (cp >= 0x80 && cp <= 0x9F) {
      if (kCp1252High[cp - 0x80] == 0) continue;  // stands for an unassigned byte
      return false;
    }
    bool found = false;
    for (int k = 0; k < 32 && !found; ++k) found = kCp1252High[k] == cp;
    if (!found) return false;
  }
  return true;
}

std::string DecodeTextBytes(const std::string& Bytes, TTextEncoding* Encoding) {
  auto starts = [&](const char* bom, size_t n) { return Bytes.size() >= n && Bytes.compare(0, n, bom, n) == 0; };
  TTextEncoding e;
  std::string r;
  if (starts("\xEF\xBB\xBF", 3)) {
    e = teUtf8Bom;
    r = Bytes.substr(3);
  } else if (starts("\xFF\xFE", 2)) {
    e = teUtf16LE;
    r = Utf16BytesToUtf8(Bytes.substr(2), false);
  } else if (starts("\xFE\xFF", 2)) {
    e = teUtf16BE;
    r = Utf16BytesToUtf8(Bytes.substr(2), true);
  } else if (IsValidUtf8(Bytes)) {
    e = teUtf8;
    r = Bytes;
  } else {
    e = teAnsi;
    r = AnsiToUtf8(Bytes);
  }
  if (Encoding) *Encoding = e;
  return r;
}

std::string EncodeTextBytes(const std::string& Text, TTextEncoding Encoding) {
  switch (Encoding) {
    case teUtf8Bom: return "\xEF\xBB\xBF" + Text;
    case teUtf16LE: return "\xFF\xFE" + Utf8ToUtf16Bytes(Text, false);
    case teUtf16BE: return "\xFE\xFF" + Utf8ToUtf16Bytes(Text, true);
    case teAnsi: return Utf8ToAnsi(Text);
    case teUtf8: break;
  }
  return Text;
}
