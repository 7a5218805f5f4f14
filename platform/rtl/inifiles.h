// Ini files: TMemIniFile reads the whole file into memory and writes it back
// whole (through an atomic replace) on UpdateFile; TIniFile writes every change
// at once. Section and key names match without regard to case; blanks around
// names and values are dropped; lines beginning with ';' are comments.
// Encoding: a BOM selects UTF-8 or UTF-16 (LE/BE); without one, UTF-8 when the
// bytes are valid UTF-8, else Windows-1252. The file is written back in the
// encoding it was read in (UTF-8 without BOM for a new file).
#pragma once

#include <memory>
#include <string>

#include "stringlist.h"

class TMemIniFile {
public:
  explicit TMemIniFile(const std::string& FileName);
  virtual ~TMemIniFile();
  TMemIniFile(const TMemIniFile&) = delete;
  TMemIniFile& operator=(const TMemIniFile&) = delete;

  const std::string& FileName() const;

  std::string ReadString(const std::string& Section, const std::string& Ident, const std::string& Default) const;
  // Decimal, or hexadecimal with "$" or "0x"; anything else gives Default.
  int ReadInteger(const std::string& Section, const std::string& Ident, int Default) const;
  // Any non-zero integer is true, "0" false; anything else gives Default.
  bool ReadBool(const std::string& Section, const std::string& Ident, bool Default) const;
  double ReadFloat(const std::string& Section, const std::string& Ident, double Default) const;

  virtual void WriteString(const std::string& Section, const std::string& Ident, const std::string& Value);
  void WriteInteger(const std::string& Section, const std::string& Ident, int Value);
  void WriteBool(const std::string& Section, const std::string& Ident, bool Value); // "1" / "0"
  // Appends the line Ident=Value to Section even when Ident is there already
  // (lists stored as lines, whose names need not be unique).
  void AppendValue(const std::string& Section, const std::string& Ident, const std::string& Value);

  bool SectionExists(const std::string& Section) const;
  bool ValueExists(const std::string& Section, const std::string& Ident) const;
  void ReadSections(TStringList& Strings) const;
  void ReadSection(const std::string& Section, TStringList& Strings) const;       // key names
  void ReadSectionValues(const std::string& Section, TStringList& Strings) const; // every line, duplicates too
  virtual void EraseSection(const std::string& Section);
  virtual void DeleteKey(const std::string& Section, const std::string& Ident);

  // Writes the whole file through an atomic replace; raises EFCreateError /
  // EWriteError when it cannot be written (the old file stays as it was).
  void UpdateFile();

protected:
  struct Impl;
  std::unique_ptr<Impl> d;
};

// Writes every change to the disk at once (re-reading the file first, so that
// writers one after the other keep each other's keys).
class TIniFile : public TMemIniFile {
public:
  explicit TIniFile(const std::string& FileName);
  void WriteString(const std::string& Section, const std::string& Ident, const std::string& Value) override;
  void EraseSection(const std::string& Section) override;
  void DeleteKey(const std::string& Section, const std::string& Ident) override;
};
