/*
 * Writes a tree of PDF objects as text to a stream. Each Write first notes the stream position in
 * Position, then emits the object's own syntax; arrays and dictionaries call the virtual Write of
 * what they hold, so one call on a container writes everything below it. Containers also delete
 * their contents, except objects marked DontFree. A stream object keeps its data in databuf until
 * cache exists and from then on in that file, and its Length entry is settled only when it is
 * written.
 */
#include "codecs/document/iepdfobjects.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/rtl/rtlexcept.h"

void IEPDFWriteStr(TStream& Stream, const std::string& S) {
  if (!S.empty()) Stream.WriteBuffer(S.data(), (int64_t)S.size());
}

std::string IEPDFEscapeString(const std::string& S) {
  std::string out;
  out.reserve(S.size() + 8);
  for (char c : S) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '(': out += "\\("; break;
      case ')': out += "\\)"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

// The whole-value test comes first, so 612.0 gives "612" while 2.5 gives "2.50". The 9.0e15 bound
// keeps the cast to long long in range.
std::string IEPDFRealText(double Value) {
  if (!std::isfinite(Value)) throw EIEException("PDF: a number of the document is not finite");
  char buf[64];
  std::to_chars_result r;
  // Whole values as integers (64-bit: large page sizes never wrap).
  if (Value == std::trunc(Value) && std::fabs(Value) < 9.0e15)
    r = std::to_chars(buf, buf + sizeof buf, (long long)Value);
  else
    r = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::fixed, 2);
  // to_chars adds no terminating zero, so the text ends at r.ptr.
  return std::string(buf, r.ptr);
}

void TIEPDFRefObject::Write(TStream& Stream) {
  Position = Stream.Position();
  IEPDFWriteStr(Stream, std::to_string(ObjectNumber) + " " + std::to_string(GenerationNumber) + " R");
}

void TIEPDFBooleanObject::Write(TStream& Stream) {
  Position = Stream.Position();
  IEPDFWriteStr(Stream, Value ? "true" : "false");
}

void TIEPDFIntegerObject::Write(TStream& Stream) {
  Position = Stream.Position();
  IEPDFWriteStr(Stream, std::to_string(Value));
}

void TIEPDFRealObject::Write(TStream& Stream) {
  Position = Stream.Position();
  IEPDFWriteStr(Stream, IEPDFRealText(Value));
}

void TIEPDFStringObject::Write(TStream& Stream) {
  Position = Stream.Position();
  IEPDFWriteStr(Stream, "(" + IEPDFEscapeString(Value) + ")");
}

void TIEPDFNameObject::Write(TStream& Stream) {
  Position = Stream.Position();
  // Bytes outside 33..126, and "#" itself (the escape character of names),
  // as "#" and two hexadecimal digits.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  // Read as unsigned, so a byte above 127 gives table indexes of 0 to 15 below instead of negative
  // ones.
  for (unsigned char c : Value) {
    if (c >= 33 && c <= 126 && c != '#') {
      out += (char)c;
    } else {
      // High digit first: a space (32) becomes "#20".
      out += '#';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  IEPDFWriteStr(Stream, out);
}

TIEPDFArrayObject::~TIEPDFArrayObject() {
  // An object held by two containers, or twice by one, must be DontFree, or it would be deleted
  // twice.
  for (TIEPDFObject* o : Items)
    if (o != nullptr && !o->DontFree) delete o;
}

TIEPDFObject* TIEPDFArrayObject::Add(TIEPDFObject* Item) {
  Items.push_back(Item);
  return Item;
}

void TIEPDFArrayObject::Write(TStream& Stream) {
  Position = Stream.Position();
  IEPDFWriteStr(Stream, "[");
  for (TIEPDFObject* o : Items) {
    o->Write(Stream);
    // The space keeps neighbours apart, since "1" and "2" would otherwise read as 12; the last
    // item leaves one before the bracket.
    IEPDFWriteStr(Stream, " ");
  }
  IEPDFWriteStr(Stream, "]");
}

TIEPDFDictionaryObject::~TIEPDFDictionaryObject() { Clear(); }

void TIEPDFDictionaryObject::Clear() {
  for (auto& [key, o] : items)
    if (o != nullptr && !o->DontFree) delete o;
  items.clear();
}

TIEPDFObject* TIEPDFDictionaryObject::Add(const std::string& Key, TIEPDFObject* Value) {
  items.emplace_back(Key, Value);
  return Value;
}

TIEPDFObject* TIEPDFDictionaryObject::Find(const std::string& Key) const {
  for (const auto& [key, o] : items)
    if (key == Key) return o;
  return nullptr;
}

void TIEPDFDictionaryObject::Replace(const std::string& Key, TIEPDFObject* Value) {
  for (auto& [key, o] : items)
    if (key == Key) {
      // Putting back the object already stored must not free it, hence the comparison with Value.
      if (o != nullptr && o != Value && !o->DontFree) delete o;
      o = Value;
      return;
    }
  Add(Key, Value);
}

void TIEPDFDictionaryObject::Write(TStream& Stream) {
  Position = Stream.Position();
  IEPDFWriteStr(Stream, "<< ");
  for (auto& [key, o] : items) {
    // The key goes out as it is, without the escaping of TIEPDFNameObject, so it must consist of
    // plain name characters.
    IEPDFWriteStr(Stream, "/" + key + " ");
    o->Write(Stream);
    IEPDFWriteStr(Stream, "\n");
  }
  IEPDFWriteStr(Stream, ">>");
}

// The zero is a placeholder that keeps Length the first entry; Write replaces it in place.
TIEPDFStreamObject::TIEPDFStreamObject() { dict.Add("Length", new TIEPDFIntegerObject(0)); }

TIEPDFStreamObject::TIEPDFStreamObject(const void* copydata, int64_t copylength) : TIEPDFStreamObject() {
  AddContent(copydata, copylength);
}

TIEPDFStreamObject::~TIEPDFStreamObject() = default;

void TIEPDFStreamObject::AddContent(const void* data, int64_t datalen) {
  if (datalen <= 0) return;
  if (cache) {
    Sink().WriteBuffer(data, datalen);
    return;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  databuf.insert(databuf.end(), p, p + datalen);
}

void TIEPDFStreamObject::FlushToCache() {
  // A second call changes nothing, which lets Sink call this every time.
  if (cache) return;
  const char* env = std::getenv("TMPDIR");
  const std::string folder = env != nullptr && *env != '\0' ? env : "/tmp";
  // An unnamed file: the system removes it when it is closed, whatever
  // happens to the process.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Fallback where the folder cannot give an unnamed file: mkostemp fills in the X characters of
  // name, and unlinking at once leaves the file reachable only through fd.
  if (fd < 0) {
    std::string name = folder + "/lmrpdfXXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) throw EInOutError("Unable to create " + folder);
  auto f = std::make_unique<TFileStream>(fd, folder);
  f->WriteBuffer(databuf.data(), (int64_t)databuf.size());
  // Set only after the write has succeeded; if that raises, databuf still holds the data and stays
  // in use.
  cache = std::move(f);
  databuf.clear();
  // clear alone keeps the capacity; this asks for the memory back.
  databuf.shrink_to_fit();
}

TStream& TIEPDFStreamObject::Sink() {
  FlushToCache();
  // Write leaves the file position wherever its reading ended, so every append has to seek first.
  cache->Seek(0, soEnd);
  return *cache;
}

void TIEPDFStreamObject::Write(TStream& Stream) {
  const int64_t n = DataLength();
  Position = Stream.Position();
  // Replace frees the previous Length object, so writing the stream again neither leaks nor adds a
  // second entry.
  dict.Replace("Length", new TIEPDFIntegerObject(n));
  dict.Write(Stream);
  IEPDFWriteStr(Stream, "\nstream\n");
  if (cache) {
    cache->SetPosition(0);
    std::vector<uint8_t> block(1 << 16);
    // Copies in blocks of 64 KiB: 150000 bytes go as 65536, 65536 and 18928.
    for (int64_t left = n; left > 0;) {
      const int64_t k = std::min<int64_t>(left, (int64_t)block.size());
      cache->ReadBuffer(block.data(), k);
      Stream.WriteBuffer(block.data(), k);
      left -= k;
    }
  } else if (n > 0) {
    Stream.WriteBuffer(databuf.data(), n);
  }
  // The line break before endstream is not part of the data and is not counted in Length.
  IEPDFWriteStr(Stream, "\nendstream");
}
