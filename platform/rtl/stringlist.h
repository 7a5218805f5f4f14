// TStringList: an ordered list of UTF-8 lines with name=value access.
#pragma once

#include <string>
#include <vector>

#include "rtlexcept.h"

enum TDuplicates { dupIgnore, dupAccept, dupError };

class TStringList {
public:
  TStringList() = default;

  int Count() const { return (int)fItems.size(); }
  const std::string& operator[](int Index) const;   // raises EListError out of range
  std::string& operator[](int Index);
  const std::string& Strings(int Index) const { return (*this)[Index]; }
  void SetStrings(int Index, const std::string& S);

  int Add(const std::string& S);                     // sorted lists insert in order
  void Insert(int Index, const std::string& S);      // raises EListError on sorted lists
  void Delete(int Index);
  void Clear();
  void Move(int From, int To);
  void Assign(const TStringList& Source);

  int IndexOf(const std::string& S) const;           // case-insensitive unless CaseSensitive
  bool Find(const std::string& S, int& Index) const; // binary search in sorted lists

  // name=value lines
  std::string Names(int Index) const;                // text before the first NameValueSeparator
  std::string ValueFromIndex(int Index) const;
  std::string Values(const std::string& Name) const; // empty when absent
  void SetValues(const std::string& Name, const std::string& Value); // empty value deletes
  int IndexOfName(const std::string& Name) const;

  void Sort();

  // Text: every line followed by LineBreak ("\n" by default); setting splits
  // on CR LF, LF or CR (a final line break adds no empty line).
  std::string Text() const;
  void SetText(const std::string& S);
  // Delimited text: items joined with Delimiter, quoted with QuoteChar when
  // they contain the delimiter, quotes, or (unless StrictDelimiter) blanks.
  std::string DelimitedText() const;
  void SetDelimitedText(const std::string& S);
  std::string CommaText() const;
  void SetCommaText(const std::string& S);

  // Files are read as UTF-8 (with or without a BOM), UTF-16 with a BOM, or
  // Windows-1252 when the bytes are not valid UTF-8; saved as UTF-8.
  void LoadFromFile(const std::string& FileName);
  void SaveToFile(const std::string& FileName) const; // atomic replace

  bool Sorted = false;
  TDuplicates Duplicates = dupIgnore;   // applies to sorted lists
  bool CaseSensitive = false;
  char Delimiter = ',';
  char QuoteChar = '"';
  char NameValueSeparator = '=';
  bool StrictDelimiter = false;
  std::string LineBreak = "\n";

  void SetSorted(bool Value);           // sorts when switched on

  std::vector<std::string>::const_iterator begin() const { return fItems.begin(); }
  std::vector<std::string>::const_iterator end() const { return fItems.end(); }

private:
  int Compare(const std::string& A, const std::string& B) const;
  std::vector<std::string> fItems;
};
