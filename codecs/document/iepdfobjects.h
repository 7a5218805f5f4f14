// The PDF object model of the document writer: the objects of a document
// held in memory as a tree and written out in one pass. Only writes PDF.
//
// Arrays and dictionaries own their items and values, except those marked
// DontFree (shared objects owned elsewhere, e.g. the builder's resources
// dictionary). A stream owns its dictionary and its temporary file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/rtl/rtlstreams.h"

// Writes the bytes of S (8-bit text) at the stream's position.
void IEPDFWriteStr(TStream& Stream, const std::string& S);
// S with the bytes a literal string cannot hold plainly escaped (\n \r \t \b
// \f \( \) \\); every other byte unchanged.
std::string IEPDFEscapeString(const std::string& S);
// A number as page content and objects write it: a whole value as an
// integer, any other with two decimals and "." whatever the locale. Raises
// EIEException for NaN and infinities (the save fails).
std::string IEPDFRealText(double Value);

class TIEPDFObject {
public:
  TIEPDFObject() = default;
  virtual ~TIEPDFObject() = default;
  TIEPDFObject(const TIEPDFObject&) = delete;
  TIEPDFObject& operator=(const TIEPDFObject&) = delete;
  // Writes the object's text at the stream's position (Position first).
  virtual void Write(TStream& Stream) = 0;

  int32_t Index = 0;      // object number of an indirect object, else 0
  int64_t Position = 0;   // where the object (its "obj" line) was written
  bool DontFree = false;  // a container holding it does not free it
};

class TIEPDFRefObject : public TIEPDFObject {
public:
  TIEPDFRefObject(int32_t ObjNumber, int32_t GenNumber) : ObjectNumber(ObjNumber), GenerationNumber(GenNumber) {}
  void Write(TStream& Stream) override;
  int32_t ObjectNumber, GenerationNumber;
};

class TIEPDFBooleanObject : public TIEPDFObject {
public:
  explicit TIEPDFBooleanObject(bool vv) : Value(vv) {}
  void Write(TStream& Stream) override;
  bool Value;
};

class TIEPDFIntegerObject : public TIEPDFObject {
public:
  explicit TIEPDFIntegerObject(int64_t vv) : Value(vv) {}
  void Write(TStream& Stream) override;
  int64_t Value;
};

class TIEPDFRealObject : public TIEPDFObject {
public:
  explicit TIEPDFRealObject(double vv) : Value(vv) {}
  void Write(TStream& Stream) override;
  double Value;
};

class TIEPDFStringObject : public TIEPDFObject {
public:
  explicit TIEPDFStringObject(std::string vv) : Value(std::move(vv)) {}
  void Write(TStream& Stream) override;
  std::string Value;  // the bytes of the string, unescaped
};

class TIEPDFNameObject : public TIEPDFObject {
public:
  explicit TIEPDFNameObject(std::string vv) : Value(std::move(vv)) {}
  void Write(TStream& Stream) override;
  std::string Value;  // without the leading "/", unescaped
};

class TIEPDFArrayObject : public TIEPDFObject {
public:
  TIEPDFArrayObject() = default;
  ~TIEPDFArrayObject() override;
  void Write(TStream& Stream) override;
  // Takes ownership (unless the object is DontFree); returns it.
  TIEPDFObject* Add(TIEPDFObject* Item);
  std::vector<TIEPDFObject*> Items;
};

class TIEPDFDictionaryObject : public TIEPDFObject {
public:
  TIEPDFDictionaryObject() = default;
  ~TIEPDFDictionaryObject() override;
  void Write(TStream& Stream) override;
  // Appends an entry (insertion order kept, duplicates not rejected).
  TIEPDFObject* Add(const std::string& Key, TIEPDFObject* Value);
  // The value of the first entry of Key, or null.
  TIEPDFObject* Find(const std::string& Key) const;
  // Replaces the value of the first entry of Key in its place (the old one
  // freed), or appends the entry.
  void Replace(const std::string& Key, TIEPDFObject* Value);
  // Removes every entry (the values freed unless DontFree).
  void Clear();
  std::vector<std::pair<std::string, TIEPDFObject*>> items;
};

// A stream of data: in memory until FlushToCache, then in an unnamed
// temporary file that disappears with the object. Large data (image
// samples) go to the file as they are encoded: Sink gives the file, so the
// whole stream is never held in memory.
class TIEPDFStreamObject : public TIEPDFObject {
public:
  TIEPDFStreamObject();
  TIEPDFStreamObject(const void* copydata, int64_t copylength);
  ~TIEPDFStreamObject() override;
  void Write(TStream& Stream) override;
  // Appends to the data (to the temporary file once there is one).
  void AddContent(const void* data, int64_t datalen);
  // Moves the data to a temporary file. Raises EInOutError "Unable to
  // create <folder>" when no file can be made (the data stays in memory).
  void FlushToCache();
  // The temporary file (made by FlushToCache when there is none yet),
  // positioned at its end: what is written there is appended to the data.
  TStream& Sink();
  int64_t DataLength() const { return cache ? cache->Size() : (int64_t)databuf.size(); }

  std::vector<uint8_t> databuf;
  TIEPDFDictionaryObject dict;
  std::unique_ptr<TFileStream> cache;
};
