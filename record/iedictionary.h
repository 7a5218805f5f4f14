// TIEDictionary: the metadata dictionary of a parameter record. Keys are
// texts (not case-sensitive unless asked), kept in insertion order; values
// are texts, nested dictionaries or lists of values. Parse reads a JSON
// object or an XML document (an XMP packet) into the dictionary; Dump
// writes it as JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class TIEDictionary;

// Languages of TIEDictionary::Dump.
enum TIEDumpLanguage : uint8_t { ieplJSON };

struct TIEDictValue {
  enum TKind : uint8_t { dvkString, dvkDictionary, dvkList };
  TKind Kind = dvkString;
  std::string Str;
  std::unique_ptr<TIEDictionary> Dict;
  std::vector<TIEDictValue> List;

  TIEDictValue() = default;
  explicit TIEDictValue(std::string S) : Str(std::move(S)) {}
  explicit TIEDictValue(std::unique_ptr<TIEDictionary> D);
  TIEDictValue(const TIEDictValue& Source);
  TIEDictValue& operator=(const TIEDictValue& Source);
  TIEDictValue(TIEDictValue&&) noexcept = default;
  TIEDictValue& operator=(TIEDictValue&&) noexcept = default;
  ~TIEDictValue();
};

class TIEDictionary {
public:
  explicit TIEDictionary(int Buckets = 103, bool CaseSensitive = false);
  ~TIEDictionary();
  TIEDictionary(const TIEDictionary& Source);
  TIEDictionary& operator=(const TIEDictionary& Source);

  void Clear();
  int Count() const { return (int)fItems.size(); }
  bool IsEmpty() const { return fItems.empty(); }
  bool CaseSensitive() const { return fCaseSensitive; }
  void Assign(const TIEDictionary& Source);

  bool Exists(const std::string& Key) const;
  // Insert replaces the value of an existing key.
  void Insert(const std::string& Key, const std::string& Value);
  void Insert(const std::string& Key, std::unique_ptr<TIEDictionary> Value);
  void Insert(const std::string& Key, TIEDictValue Value);
  void Remove(const std::string& Key);
  // Null when the key is absent.
  const TIEDictValue* Get(const std::string& Key) const;
  TIEDictValue* Get(const std::string& Key);
  // The text of a text value; Default otherwise.
  std::string GetString(const std::string& Key, const std::string& Default = "") const;
  // The nested dictionary of a dictionary value; null otherwise.
  TIEDictionary* GetDictionary(const std::string& Key);
  // Adds Value under Key; a key met again turns its value into a list.
  void Append(const std::string& Key, TIEDictValue Value);
  // Keys in insertion order.
  std::vector<std::string> Keys() const;

  // The dictionary as a JSON object (UTF-8): texts become strings, nested
  // dictionaries objects and lists arrays, keys in insertion order.
  std::string Dump(TIEDumpLanguage Language = ieplJSON) const;

  // Reads a JSON object when the first non-blank character is "{", else an
  // XML document. JSON: members become entries (strings as texts, objects as
  // dictionaries, arrays as lists; numbers, true, false and null as their
  // literal text). Malformed JSON raises EIEException like malformed XML.
  //
  // Reads an XML document (UTF-8) into the dictionary. Each element becomes
  // an entry named by its qualified name: a text when it has neither
  // attributes nor child elements, else a dictionary of its attributes and
  // children (its text under "#text"). A name met twice in one element makes
  // a list. Malformed XML raises EIEException; what was read before the
  // fault stays.
  void Parse(const std::string& Text);

private:
  std::string KeyOf(const std::string& Key) const;
  bool fCaseSensitive;
  std::vector<std::pair<std::string, TIEDictValue>> fItems;
  std::unordered_map<std::string, size_t> fIndex;
};
