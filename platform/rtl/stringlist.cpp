/*
 * Keeps a list of strings and converts it to and from lines of text, delimited text, name/value
 * items and files. The parsers empty the list and then pass each piece to Add, which appends to a
 * plain list but asks Find for the place in a sorted one. Find is a binary search over Compare, so
 * a sorted list has to stay in Compare's order; SetStrings, Insert and Move therefore raise
 * EListError while Sorted is set.
 */
#include "stringlist.h"

#include <algorithm>

#include "atomicfile.h"
#include "codepage.h"
#include "rtlstreams.h"
#include "sysutils.h"

static void RaiseIndexError(int Index) {
  throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
}

static const char* kSortedError = "Operation not allowed on sorted list";

const std::string& TStringList::operator[](int Index) const {
  if (Index < 0 || Index >= Count()) RaiseIndexError(Index);
  return fItems[(size_t)Index];
}

std::string& TStringList::operator[](int Index) {
  if (Index < 0 || Index >= Count()) RaiseIndexError(Index);
  return fItems[(size_t)Index];
}

void TStringList::SetStrings(int Index, const std::string& S) {
  if (Sorted) throw EListError(kSortedError);
  (*this)[Index] = S;
}

// Sorting, searching and name lookup all compare here, so CaseSensitive decides for each of them
// what counts as equal.
int TStringList::Compare(const std::string& A, const std::string& B) const {
  if (CaseSensitive) return A.compare(B) < 0 ? -1 : (A == B ? 0 : 1);
  return CompareText(A, B);
}

int TStringList::Add(const std::string& S) {
  if (!Sorted) {
    fItems.push_back(S);
    return Count() - 1;
  }
  int index;
  // When S is absent, index is where it belongs: adding b to [a, c] gives 1. When it is present,
  // dupAccept goes on to insert before the first equal item.
  if (Find(S, index)) {
    switch (Duplicates) {
      case dupIgnore: return index;
      case dupError: throw EListError("String list does not allow duplicates");
      case dupAccept: break;
    }
  }
  fItems.insert(fItems.begin() + index, S);
  return index;
}

void TStringList::Insert(int Index, const std::string& S) {
  if (Sorted) throw EListError(kSortedError);
  // Index may equal Count(), which appends.
  if (Index < 0 || Index > Count()) RaiseIndexError(Index);
  fItems.insert(fItems.begin() + Index, S);
}

void TStringList::Delete(int Index) {
  if (Index < 0 || Index >= Count()) RaiseIndexError(Index);
  fItems.erase(fItems.begin() + Index);
}

void TStringList::Clear() { fItems.clear(); }

void TStringList::Move(int From, int To) {
  // Equal positions return ahead of the checks, so they raise nothing, even on a sorted list.
  if (From == To) return;
  if (Sorted) throw EListError(kSortedError);
  if (From < 0 || From >= Count()) RaiseIndexError(From);
  if (To < 0 || To >= Count()) RaiseIndexError(To);
  std::string s = std::move(fItems[(size_t)From]);
  fItems.erase(fItems.begin() + From);
  // To is the final position, counted after the removal: Move(0, 2) turns [a, b, c, d] into [b, c,
  // a, d].
  fItems.insert(fItems.begin() + To, std::move(s));
}

void TStringList::Assign(const TStringList& Source) {
  if (&Source == this) return;
  // Copied directly and not through Add, so order and duplicates arrive unchanged, together with
  // the flags that describe them.
  fItems = Source.fItems;
  Sorted = Source.Sorted;
  Duplicates = Source.Duplicates;
  CaseSensitive = Source.CaseSensitive;
  Delimiter = Source.Delimiter;
  QuoteChar = Source.QuoteChar;
  NameValueSeparator = Source.NameValueSeparator;
  StrictDelimiter = Source.StrictDelimiter;
  LineBreak = Source.LineBreak;
}

int TStringList::IndexOf(const std::string& S) const {
  if (Sorted) {
    int index;
    return Find(S, index) ? index : -1;
  }
  for (int i = 0; i < Count(); ++i)
    if (Compare(fItems[(size_t)i], S) == 0) return i;
  return -1;
}

bool TStringList::Find(const std::string& S, int& Index) const {
  // Binary search; with duplicates accepted it finds the first equal item.
  bool found = false;
  int l = 0, h = Count() - 1;
  while (l <= h) {
    int i = l + (h - l) / 2;
    int c = Compare(fItems[(size_t)i], S);
    if (c < 0) {
      l = i + 1;
    } else {
      // A match also lowers h, so the search continues to the left: for b in [a, b, b, c] it hits
      // 1, then sees a is smaller and ends with l = 1.
      h = i - 1;
      if (c == 0) {
        found = true;
        // One match is enough here: l = i now exceeds h = i - 1, which ends the loop with Index on
        // the match.
        if (Duplicates != dupAccept) l = i;
      }
    }
  }
  Index = l;
  return found;
}

std::string TStringList::Names(int Index) const {
  const std::string& s = (*this)[Index];
  // Only the first separator splits: with '=', a=b=c has the name a and the value b=c.
  size_t p = s.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStringList::ValueFromIndex(int Index) const {
  const std::string& s = (*this)[Index];
  size_t p = s.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

int TStringList::IndexOfName(const std::string& Name) const {
  // Scans even a sorted list, because its order is that of whole items, not of names.
  for (int i = 0; i < Count(); ++i) {
    const std::string& s = fItems[(size_t)i];
    size_t p = s.find(NameValueSeparator);
    if (p != std::string::npos && Compare(s.substr(0, p), Name) == 0) return i;
  }
  return -1;
}

std::string TStringList::Values(const std::string& Name) const {
  int i = IndexOfName(Name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValues(const std::string& Name, const std::string& Value) {
  int i = IndexOfName(Name);
  std::string line = Name + NameValueSeparator + Value;
  // An empty value removes the first item of that name, or does nothing if there is none.
  if (Value.empty()) {
    if (i >= 0) Delete(i);
  } else if (i < 0) {
    Add(line);
  } else {
    fItems[(size_t)i] = line;  // replaced in place
  }
}

void TStringList::Sort() {
  std::stable_sort(fItems.begin(), fItems.end(),
                   [this](const std::string& a, const std::string& b) { return Compare(a, b) < 0; });
}

void TStringList::SetSorted(bool Value) {
  // Turning sorting off later leaves the items in their sorted order.
  if (Value && !Sorted) Sort();
  Sorted = Value;
}

std::string TStringList::Text() const {
  std::string r;
  for (const auto& s : fItems) {
    r += s;
    r += LineBreak;
  }
  return r;
}

void TStringList::SetText(const std::string& S) {
  Clear();
  size_t i = 0, n = S.size();
  while (i < n) {
    size_t start = i;
    while (i < n && S[i] != '\n' && S[i] != '\r') ++i;
    Add(S.substr(start, i - start));
    // CR LF is one break, while two LFs in a row give an empty item. A break at the very end adds
    // none, which matches Text ending its last item with one.
    if (i < n && S[i] == '\r') {
      ++i;
      if (i < n && S[i] == '\n') ++i;
    } else if (i < n) {
      ++i;
    }
  }
}

std::string TStringList::DelimitedText() const {
  // Without the quotes a single empty item would give an empty string, which reads back as no
  // items.
  if (Count() == 1 && fItems[0].empty()) return std::string(2, QuoteChar);
  std::string r;
  for (size_t k = 0; k < fItems.size(); ++k) {
    const std::string& s = fItems[k];
    bool quote = false;
    for (char c : s) {
      if (c == '\0' || c == QuoteChar || c == Delimiter || (!StrictDelimiter && (unsigned char)c <= ' ')) {
        quote = true;
        break;
      }
    }
    if (k > 0) r += Delimiter;
    if (quote) {
      r += QuoteChar;
      for (char c : s) {
        // Inner quotes are doubled: with '"' as QuoteChar, a"b becomes "a""b".
        if (c == QuoteChar) r += QuoteChar;
        r += c;
      }
      r += QuoteChar;
    } else {
      r += s;
    }
  }
  return r;
}

void TStringList::SetDelimitedText(const std::string& S) {
  Clear();
  const size_t n = S.size();
  // The unsigned cast keeps UTF-8 bytes above 127 from counting as blanks where char is signed.
  auto blank = [&](size_t k) { return k < n && S[k] != '\0' && (unsigned char)S[k] <= ' '; };
  size_t p = 0;
  if (!StrictDelimiter)
    while (blank(p)) ++p;
  while (p < n) {
    std::string item;
    if (S[p] == QuoteChar) {
      // Quoted item: a doubled quote stands for one quote.
      ++p;
      while (p < n) {
        if (S[p] == QuoteChar) {
          if (p + 1 < n && S[p + 1] == QuoteChar) {
            item += QuoteChar;
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += S[p++];
      }
    } else {
      size_t start = p;
      // A NUL byte is an ordinary character of the item (it is not a blank),
      // so every pass of the outer loop moves on.
      while (p < n && S[p] != Delimiter && (StrictDelimiter || !blank(p))) ++p;
      item = S.substr(start, p - start);
    }
    Add(item);
    // Unless StrictDelimiter is set, blanks alone separate items too: with ',' the text a b,c
    // gives a, b and c.
    if (!StrictDelimiter)
      while (blank(p)) ++p;
    if (p < n && S[p] == Delimiter) {
      if (p + 1 == n) Add(std::string());  // a trailing delimiter ends with an empty item
      do {
        ++p;
      } while (!StrictDelimiter && blank(p));
    }
  }
}

std::string TStringList::CommaText() const {
  TStringList t;
  // A temporary list takes the comma settings, so this one keeps its own.
  t.fItems = fItems;
  t.Delimiter = ',';
  t.QuoteChar = '"';
  return t.DelimitedText();
}

void TStringList::SetCommaText(const std::string& S) {
  char d = Delimiter, q = QuoteChar;
  bool strict = StrictDelimiter;
  Delimiter = ',';
  QuoteChar = '"';
  StrictDelimiter = false;
  // Add can raise on a duplicate, so the caller's settings are restored on that path as well.
  try {
    SetDelimitedText(S);
  } catch (...) {
    Delimiter = d;
    QuoteChar = q;
    StrictDelimiter = strict;
    throw;
  }
  Delimiter = d;
  QuoteChar = q;
  StrictDelimiter = strict;
}

void TStringList::LoadFromFile(const std::string& FileName) {
  TMemoryStream m;
  // Reading and decoding come before SetText clears the list, so an exception from either leaves
  // the old items in place.
  m.LoadFromFile(FileName);
  std::string bytes(reinterpret_cast<const char*>(m.Memory()), (size_t)m.Size());
  SetText(DecodeTextBytes(bytes, nullptr));
}

void TStringList::SaveToFile(const std::string& FileName) const {
  std::string text = Text();
  AtomicWriteFile(FileName, text.data(), (int64_t)text.size());
}
