/*
 * Parses an ini file into sections of lines in memory, answers reads from there and writes the
 * text back whole. Load fills Impl and notes the encoding and line break; lookups go through
 * FindSection and FindKey, which give the first match; UpdateFile has Serialize rebuild the text,
 * encodes it and replaces the file. Comments, lines without '=' and text before the first section
 * survive the round trip, while blank lines do not. In TIniFile, WriteString, EraseSection and
 * DeleteKey run Load, the base class's change and UpdateFile in that order, so the change is
 * applied to the file's current contents.
 */
#include "inifiles.h"

#include "atomicfile.h"
#include "codepage.h"
#include "rtlstreams.h"
#include "sysutils.h"

namespace {

// FindKey looks at ilValue lines alone; the other two kinds are carried along so that Serialize
// can write them back in their places.
enum TIniLineKind { ilValue, ilOther, ilComment };

struct TIniLine {
  TIniLineKind Kind;
  std::string Name;   // ilValue: the key
  std::string Text;   // ilValue: the value; otherwise the line as read
};

struct TIniSection {
  std::string Name;
  std::vector<TIniLine> Lines;
};

// A line break inside a name or value would start a new line (and could
// forge keys) when the file is written; it becomes a blank.
std::string OneLine(const std::string& S) {
  std::string r(S);
  for (char& c : r)
    if (c == '\r' || c == '\n') c = ' ';
  return r;
}

}  // namespace

struct TMemIniFile::Impl {
  std::string FileName;
  TTextEncoding Encoding = teUtf8;
  std::string LineBreak = "\n";
  std::vector<std::string> Preamble;  // lines before the first section
  // Names are unique without regard to case, because sections are added through AddSection alone.
  // EraseSection relies on this when it stops at the first match.
  std::vector<TIniSection> Sections;

  void Load();
  std::string Serialize() const;

  TIniSection* FindSection(const std::string& Name) {
    for (auto& s : Sections)
      if (SameText(s.Name, Name)) return &s;
    return nullptr;
  }
  const TIniSection* FindSection(const std::string& Name) const {
    return const_cast<Impl*>(this)->FindSection(Name);
  }
  // Gives the first match, so of several lines with one key the later ones are hidden from
  // ReadString and untouched by WriteString.
  static int FindKey(const TIniSection& S, const std::string& Ident) {
    for (size_t i = 0; i < S.Lines.size(); ++i)
      if (S.Lines[i].Kind == ilValue && SameText(S.Lines[i].Name, Ident)) return (int)i;
    return -1;
  }
  // The reference points into the Sections vector: adding another section may move the elements,
  // and erasing one shifts them, so it must not be kept across either.
  TIniSection& AddSection(const std::string& Name) {
    if (TIniSection* s = FindSection(Name)) return *s;
    Sections.push_back(TIniSection{Name, {}});
    return Sections.back();
  }
};

void TMemIniFile::Impl::Load() {
  Preamble.clear();
  Sections.clear();
  // Encoding and line break are reset as well, since TIniFile loads repeatedly and a file that has
  // vanished must not leave the old settings behind.
  Encoding = teUtf8;
  LineBreak = "\n";
  if (!FileExists(FileName)) return;  // a missing file reads as empty

  TMemoryStream m;
  m.LoadFromFile(FileName);
  std::string text = DecodeTextBytes(std::string(reinterpret_cast<const char*>(m.Memory()), (size_t)m.Size()),
                                     &Encoding);
  // The first line break decides for the whole file; one with mixed breaks is written back with
  // that kind throughout.
  size_t lf = text.find_first_of("\r\n");
  if (lf != std::string::npos && text[lf] == '\r' && lf + 1 < text.size() && text[lf + 1] == '\n')
    LineBreak = "\r\n";

  TStringList lines;
  lines.SetText(text);
  TIniSection* current = nullptr;
  for (const std::string& raw : lines) {
    std::string s = Trim(raw);
    if (s.empty()) continue;
    if (s[0] == ';') {
      // Stored untrimmed, so a comment keeps its indentation when the file is written.
      if (current) current->Lines.push_back(TIniLine{ilComment, {}, raw});
      else Preamble.push_back(raw);
      continue;
    }
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
      // A section given twice is merged into the first.
      current = &AddSection(Trim(s.substr(1, s.size() - 2)));
      continue;
    }
    if (!current) {
      Preamble.push_back(raw);  // unreachable by names, but kept in the file
      continue;
    }
    // The first '=' splits the line, so "a = b=c" gives the key "a" and the value "b=c".
    size_t eq = s.find('=');
    if (eq == std::string::npos)
      current->Lines.push_back(TIniLine{ilOther, {}, s});
    else
      current->Lines.push_back(TIniLine{ilValue, Trim(s.substr(0, eq)), Trim(s.substr(eq + 1))});
  }
}

std::string TMemIniFile::Impl::Serialize() const {
  std::string r;
  for (const auto& p : Preamble) r += p + LineBreak;
  for (const auto& s : Sections) {
    r += "[" + s.Name + "]" + LineBreak;
    for (const auto& l : s.Lines) r += (l.Kind == ilValue ? l.Name + "=" + l.Text : l.Text) + LineBreak;
    // Load skips blank lines, so these separators do not pile up over repeated loads and saves.
    r += LineBreak;
  }
  return r;
}

TMemIniFile::TMemIniFile(const std::string& FileName) : d(std::make_unique<Impl>()) {
  d->FileName = FileName;
  d->Load();
}

TMemIniFile::~TMemIniFile() = default;

const std::string& TMemIniFile::FileName() const { return d->FileName; }

std::string TMemIniFile::ReadString(const std::string& Section, const std::string& Ident,
                                    const std::string& Default) const {
  const TIniSection* s = d->FindSection(Section);
  if (!s) return Default;
  int i = Impl::FindKey(*s, Ident);
  return i < 0 ? Default : s->Lines[(size_t)i].Text;
}

int TMemIniFile::ReadInteger(const std::string& Section, const std::string& Ident, int Default) const {
  int v;
  // A missing key arrives as an empty string, which does not parse, so it ends at Default just as
  // malformed text does.
  return TryStrToInt(ReadString(Section, Ident, std::string()), v) ? v : Default;
}

bool TMemIniFile::ReadBool(const std::string& Section, const std::string& Ident, bool Default) const {
  // Default travels through as 1 or 0, so a word such as "true", not being an integer, yields
  // Default.
  return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

double TMemIniFile::ReadFloat(const std::string& Section, const std::string& Ident, double Default) const {
  double v;
  return TryStrToFloat(ReadString(Section, Ident, std::string()), v) ? v : Default;
}

void TMemIniFile::WriteString(const std::string& Section, const std::string& Ident, const std::string& Value) {
  TIniSection& s = d->AddSection(OneLine(Section));
  std::string name = OneLine(Ident), value = OneLine(Value);
  int i = Impl::FindKey(s, name);
  if (i >= 0) {
    // The name is replaced too, so the key takes on the letter case of the latest write.
    s.Lines[(size_t)i].Name = name;
    s.Lines[(size_t)i].Text = value;
    return;
  }
  AppendValue(Section, Ident, Value);
}

void TMemIniFile::AppendValue(const std::string& Section, const std::string& Ident, const std::string& Value) {
  TIniSection& s = d->AddSection(OneLine(Section));
  // After the section's last entry, so that trailing comments (which usually
  // introduce the next section) stay where they are.
  size_t at = s.Lines.size();
  while (at > 0 && s.Lines[at - 1].Kind == ilComment) --at;
  s.Lines.insert(s.Lines.begin() + (ptrdiff_t)at, TIniLine{ilValue, OneLine(Ident), OneLine(Value)});
}

void TMemIniFile::WriteInteger(const std::string& Section, const std::string& Ident, int Value) {
  // WriteString is virtual: on a TIniFile this call, like WriteBool's, also reloads and saves the
  // file.
  WriteString(Section, Ident, IntToStr(Value));
}

void TMemIniFile::WriteBool(const std::string& Section, const std::string& Ident, bool Value) {
  WriteString(Section, Ident, Value ? "1" : "0");
}

bool TMemIniFile::SectionExists(const std::string& Section) const { return d->FindSection(Section) != nullptr; }

bool TMemIniFile::ValueExists(const std::string& Section, const std::string& Ident) const {
  const TIniSection* s = d->FindSection(Section);
  return s && Impl::FindKey(*s, Ident) >= 0;
}

void TMemIniFile::ReadSections(TStringList& Strings) const {
  Strings.Clear();
  for (const auto& s : d->Sections) Strings.Add(s.Name);
}

void TMemIniFile::ReadSection(const std::string& Section, TStringList& Strings) const {
  Strings.Clear();
  if (const TIniSection* s = d->FindSection(Section))
    for (const auto& l : s->Lines)
      if (l.Kind == ilValue) Strings.Add(l.Name);
}

void TMemIniFile::ReadSectionValues(const std::string& Section, TStringList& Strings) const {
  Strings.Clear();
  if (const TIniSection* s = d->FindSection(Section))
    for (const auto& l : s->Lines) {
      if (l.Kind == ilValue) Strings.Add(l.Name + "=" + l.Text);
      else if (l.Kind == ilOther) Strings.Add(l.Text);
    }
}

void TMemIniFile::EraseSection(const std::string& Section) {
  for (size_t i = 0; i < d->Sections.size(); ++i)
    if (SameText(d->Sections[i].Name, Section)) {
      d->Sections.erase(d->Sections.begin() + (ptrdiff_t)i);
      return;
    }
}

void TMemIniFile::DeleteKey(const std::string& Section, const std::string& Ident) {
  TIniSection* s = d->FindSection(Section);
  if (!s) return;
  int i = Impl::FindKey(*s, Ident);
  // Removes the first match; if the key is there twice, the next line becomes the one ReadString
  // finds.
  if (i >= 0) s->Lines.erase(s->Lines.begin() + i);
}

void TMemIniFile::UpdateFile() {
  // Serialized before the encoding is settled, because whether the text fits Windows-1252 depends
  // on the whole of it, comments and preamble included.
  std::string text = d->Serialize();
  // A file read as Windows-1252 stays so while every character fits; a text
  // that does not fit is written as UTF-8 with a BOM instead of losing it.
  if (d->Encoding == teAnsi && !IsAnsiRepresentable(text)) d->Encoding = teUtf8Bom;
  std::string bytes = EncodeTextBytes(text, d->Encoding);
  AtomicWriteFile(d->FileName, bytes.data(), (int64_t)bytes.size());
}

// ---- TIniFile ----

TIniFile::TIniFile(const std::string& FileName) : TMemIniFile(FileName) {}

void TIniFile::WriteString(const std::string& Section, const std::string& Ident, const std::string& Value) {
  // Must come before the change: loading afterwards would throw the new value away.
  d->Load();
  TMemIniFile::WriteString(Section, Ident, Value);
  UpdateFile();
}

void TIniFile::EraseSection(const std::string& Section) {
  d->Load();
  TMemIniFile::EraseSection(Section);
  UpdateFile();
}

void TIniFile::DeleteKey(const std::string& Section, const std::string& Ident) {
  d->Load();
  TMemIniFile::DeleteKey(Section, Ident);
  UpdateFile();
}
