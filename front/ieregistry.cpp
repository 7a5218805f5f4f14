// The format registry and content detection.
#include "front/ieregistry.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "codecs/ieformatdesc.h"
#include "front/ieinit.h"
#include "record/iecodecs.h"
#include "record/iesettings.h"
#include "platform/rtl/rtlstreams.h"

// Keeps the list of image formats in the global settings and answers questions about it: lookup by
// type or extension, detection from a stream's or file's bytes, and the filter texts of open and
// save dialogs. The codec descriptors feed both the built-in entries and the signature table.
// Entries registered at run time join the same list, and detection reaches them through a single
// row of that table. DetectFileFormat brings content and extension together, with Verify deciding
// how they are weighed. The list is reached through Registry(), which initialises the library
// first, except in IEInitFormatRegistryOn, which uses the settings object it is given.
TIEMultiFormatTest IEMultiImageSupportsFormat = nullptr;

namespace {

std::string Upper(std::string S) {
  for (char& c : S)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  return S;
}

std::string Lower(std::string S) {
  for (char& c : S)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return S;
}

// Strips every byte up to 32 at both ends, so tabs and line ends go too. The unsigned cast keeps
// bytes from 128 up, as in UTF-8 text, from counting as negative and being trimmed.
std::string TrimBlanks(const std::string& S) {
  size_t b = 0, e = S.size();
  while (b < e && (unsigned char)S[b] <= ' ') ++b;
  while (e > b && (unsigned char)S[e - 1] <= ' ') --e;
  return S.substr(b, e - b);
}

// The extension of a file name with its dot ("" when none).
std::string FileExtension(const std::string& FileName) {
  size_t slash = FileName.find_last_of('/');
  size_t dot = FileName.find_last_of('.');
  // A dot in a folder name is no extension: in "/a.b/file" the last slash is at 4 and the last dot
  // at 2, so the answer is empty.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return FileName.substr(dot);
}

// Splits a ";"-separated list; empty pieces are dropped.
std::vector<std::string> SplitList(const std::string& S) {
  std::vector<std::string> r;
  size_t start = 0;
  // The last piece sets start to S.size() + 1, which ends the loop. "jpg;;png" gives "jpg" and
  // "png": the middle round finds p equal to start and adds nothing.
  while (start <= S.size()) {
    size_t p = S.find(';', start);
    if (p == std::string::npos) p = S.size();
    if (p > start) r.push_back(S.substr(start, p - start));
    start = p + 1;
  }
  return r;
}

// Built-in placeholders: the loaders and savers dispatch on the file type, so
// these are never called; the content test answers false.
void PlaceholderRead(TStream&, TIEBitmap&, TIOParams&, TProgressRec&, bool) {}
void PlaceholderWrite(TStream&, TIEBitmap&, TIOParams&, TProgressRec&) {}
bool PlaceholderTry(TStream&, int32_t) { return false; }

std::vector<std::unique_ptr<TIEFileFormatInfo>>& Registry() {
  IEInitialiseImageLibrary();
  return IEGetGlobalSettings().FileFormats;
}

// Guards the refresh of the type-99 entry's extensions.
std::mutex gWicEntryLock;

std::string ExtensionsOfMasks(const std::string& Masks) { return IEExtensionsOfMasks(Masks); }
std::string GetWICExtensions() { return IEWicExtensions(); }
std::string EntryExtensions(const TIEFileFormatInfo& Info) { return Info.ExtensionList(); }

// The text is fetched before the lock is taken, so the lock covers only the comparison and the
// assignment. An unchanged text leaves the entry's string untouched.
void RefreshWicEntry(TIEFileFormatInfo& Info) {
  std::string ext = GetWICExtensions();
  std::lock_guard<std::mutex> lock(gWicEntryLock);
  if (Info.Extensions != ext) Info.Extensions = ext;
}

const char* const kVideoMasks = "*.AVI;*.MPE;*.MPG;*.MPEG;*.WMV";

// Whether a format can be read or written is told by its function pointer being set or null;
// IsReadableExtension and the filter builders test just that. The placeholders therefore matter as
// marks although they do nothing.
std::unique_ptr<TIEFileFormatInfo> MakeBuiltin(int32_t FileType, const std::string& FullName,
                                               const std::string& Extensions, TPreviewParamsSet DialogPage,
                                               bool Readable, bool Writable) {
  return std::make_unique<TIEFileFormatInfo>(FileType, FullName, Extensions, true, DialogPage,
                                             Readable ? &PlaceholderRead : nullptr,
                                             Writable ? &PlaceholderWrite : nullptr, &PlaceholderTry);
}

// Reads up to Count bytes from the saved position; answers the bytes read.
int64_t ReadHeader(TStream& Stream, int64_t Pos, uint8_t* Buf, int64_t Count) {
  Stream.SetPosition(Pos);
  int64_t got = 0;
  // A stream may deliver fewer bytes than asked for in one call, so reading goes on until Count is
  // reached or a read yields nothing. Callers compare the result with the length they need.
  while (got < Count) {
    int64_t n = Stream.Read(Buf + got, Count - got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

// Bytes 0..MaxLen-1 taken as text that ends at the first zero byte.
std::string HeaderText(const uint8_t* Buf, size_t MaxLen) {
  std::string s;
  for (size_t i = 0; i < MaxLen && Buf[i] != 0; ++i) s += (char)Buf[i];
  return s;
}

}  // namespace

// ---- TIEFileFormatInfo ----

// ---- the registry ----

void IEInitFormatRegistryOn(TIEDerorIrGlobalSettings& Settings) {
  auto& list = Settings.FileFormats;
  // A rebuild starts from nothing: entries added at run time are dropped as well, and pointers
  // handed out earlier by GetFormatInfo become invalid.
  list.clear();
  // An unset hook counts as "not available", and then the formats marked SystemImaging stay out of
  // the list.
  const bool wic = IECodecs.IsWicAvailable != nullptr && IECodecs.IsWicAvailable();
  // The settings object may be under construction here: it is reached only
  // through Settings.
  std::vector<const TIEFormatDescriptor*> formats;
  // A ListOrder of 0 or less keeps a format out of the registry, yet its descriptor still takes
  // part in the signature table, which is built from all descriptors.
  for (const TIEFormatDescriptor* d : IEFormatDescriptors())
    if (d->ListOrder > 0 && (wic || !d->SystemImaging)) formats.push_back(d);
  // The stable sort keeps formats of equal ListOrder in descriptor order, so the list comes out
  // the same on each rebuild.
  std::stable_sort(formats.begin(), formats.end(),
                   [](const auto* a, const auto* b) { return a->ListOrder < b->ListOrder; });
  for (const TIEFormatDescriptor* d : formats) {
    const std::string ext = d->FileType == ftWIC     ? ExtensionsOfMasks(Settings.GetWICFileTypes())
                            : d->ExtensionMasks      ? ExtensionsOfMasks(d->ExtensionMasks)
                            : d->Extensions != nullptr ? std::string(d->Extensions)
                                                     : std::string();
    list.push_back(MakeBuiltin(d->FileType, d->FullName, ext, d->DialogPage, d->Readable, d->Writable));
  }
  // Other names under which the readers above meet their formats, after the
  // entries of the formats themselves (which keep their place and their
  // save names). Read only: saving under these names would promise what the
  // writers do not make (a multi-picture file, an animated PNG).
  for (const TIEFormatDescriptor* d : formats)
    if (d->Alias.FullName != nullptr)
      list.push_back(MakeBuiltin(d->FileType, d->Alias.FullName, d->Alias.Extensions, 0, true, false));
}

void InitFormatRegistry() {
  IEInitialiseImageLibrary();
  IEInitFormatRegistryOn(IEGetGlobalSettings());
}

void FreeFormatRegistry() { Registry().clear(); }

void AddFormatInfo(int32_t FileType, const std::string& FullName, const std::string& Extensions,
                   TPreviewParamsSet DialogPage, bool Readable, bool Writable) {
  Registry().push_back(MakeBuiltin(FileType, FullName, Extensions, DialogPage, Readable, Writable));
}

// Takes ownership of the entry; null is ignored. Duplicate types are not refused, but the new
// entry goes to the end and GetFormatInfo keeps answering the earlier one.
void RegisterFormatInfo(std::unique_ptr<TIEFileFormatInfo> Info) {
  if (Info) Registry().push_back(std::move(Info));
}

// Removes the first entry of the type only. A format with an alias entry has a second one further
// down, which remains and is then what GetFormatInfo finds. Pointers to the removed entry become
// invalid.
void RemoveFormatInfo(int32_t FileType) {
  auto& list = Registry();
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e->FileType == FileType; });
  if (it != list.end()) list.erase(it);
}

// The first entry of the type wins; alias entries are appended after all main ones, so the
// format's own entry is met first. The registry keeps ownership, and the pointer lasts until the
// entry is removed or the list is cleared or rebuilt.
TIEFileFormatInfo* GetFormatInfo(int32_t FileType) {
  if (FileType == ftNone) return nullptr;
  for (auto& e : Registry()) {
    if (e->FileType == FileType) {
      if (FileType == ftWIC) RefreshWicEntry(*e);
      return e.get();
    }
  }
  return nullptr;
}

std::string GetFormatExtension(int32_t FileType, int32_t Index) {
  if (FileType == ftNone || Index < 0) return {};
  for (auto& e : Registry()) {
    if (e->FileType != FileType) continue;
    std::string list = EntryExtensions(*e);
    // Piece Index of the list split at ";" from the left.
    size_t start = 0;
    // Each round steps past one ";". With "jpg;jpeg;jpe" and Index 1, start becomes 4 and the
    // piece up to the next ";" at 8 is "jpeg". Index 3 runs out of separators in the third round
    // and gives an empty text.
    for (int32_t i = 0; i < Index; ++i) {
      size_t p = list.find(';', start);
      if (p == std::string::npos) return {};
      start = p + 1;
    }
    size_t p = list.find(';', start);
    return list.substr(start, p == std::string::npos ? std::string::npos : p - start);
  }
  return {};
}

// Counts by asking for piece after piece until an empty one comes back, so an empty piece inside
// the list would end the count there.
int32_t GetFormatExtensionCount(int32_t FileType) {
  int32_t i = 0;
  while (!GetFormatExtension(FileType, i).empty()) ++i;
  return i;
}

TIEFileFormatInfo* FormatInfoFromExtension(const std::string& Extension) {
  std::string e = Lower(Extension);
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  // The added ";" lets the last mask match like the others. Searching for ".JPG;" with its dot and
  // semicolon compares whole extensions, so "pg" does not match "*.JPG".
  std::string wic = Upper(IEGetGlobalSettings().GetWICFileTypes()) + ";";
  // The WIC file types of the settings are asked before the registry's own entries, so an
  // extension named there leads to the WIC entry even if another format lists it too. The search
  // ends here in that case.
  if (wic.find(Upper("." + e + ";")) != std::string::npos) return GetFormatInfo(ftWIC);
  if (e.empty()) return nullptr;
  for (auto& entry : Registry()) {
    for (const std::string& x : SplitList(EntryExtensions(*entry))) {
      if (Lower(x) == e) {
        if (entry->FileType == ftWIC) RefreshWicEntry(*entry);
        return entry.get();
      }
    }
  }
  return nullptr;
}

// ---- detection ----

bool IsTiffRawSignature(TStream& Stream) {
  const int64_t pos = Stream.Position();
  // More than 16 bytes must remain: a stream with exactly 16 left is refused before anything is
  // read.
  if (Stream.Size() - pos <= 16) return false;
  uint8_t b[17] = {};
  int64_t got = ReadHeader(Stream, pos, b, 16);
  Stream.SetPosition(pos);
  if (got < 16) return false;
  const std::string t = HeaderText(b, 16);
  auto startsWith = [&](const char* p) { return t.compare(0, std::strlen(p), p) == 0; };
  const bool mmii = startsWith("MM") || startsWith("II");
  // The text ends at the first zero byte. A plain TIFF starts "II", 2A, 00 or "MM", 00, 2A, which
  // leaves only three or two characters, so the length must be checked before characters 3 and 4
  // are taken.
  if (mmii && t.size() >= 4) {
    std::string c34 = t.substr(2, 2);
    if (c34 == "RO" || c34 == "OR" || c34 == "RS") return true;
  }
  if (startsWith("FUJIFILM")) return true;
  if (t.size() >= 4 && t.compare(1, 3, "MRM") == 0) return true;
  // These marks are looked up in the raw bytes, not in t, because a zero byte earlier in the
  // header would have cut the text short before them.
  if (mmii && b[8] == 'C' && b[9] == 'R') return true;
  if (mmii && b[6] == 'H' && b[11] == 'C' && b[12] == 'D' && b[13] == 'R') return true;
  return false;
}

bool IsAviStream(TStream& Stream) {
  const int64_t pos = Stream.Position();
  uint8_t b[12] = {};
  int64_t got = ReadHeader(Stream, pos, b, 12);
  Stream.SetPosition(pos);
  // Bytes 4 to 7 hold the RIFF chunk size, which differs from file to file, so they are left out
  // of the comparison.
  return got >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "AVI ", 4) == 0;
}

// ---- the descriptors and the signature table ----

const std::vector<const TIEFormatDescriptor*>& IEFormatDescriptors() {
  // Built once, on first use. Addresses of the descriptors are kept, so what each folder function
  // returns must refer to storage that lasts as long as the program. The folder order settles ties
  // wherever the later stable sorts meet equal order numbers.
  static const std::vector<const TIEFormatDescriptor*> all = [] {
    std::vector<const TIEFormatDescriptor*> r;
    for (auto folder : {IETiffFormats, IEJpegFormats, IERasterFormats, IEDicomFormats, IEMetafileFormats,
                        IEDocumentFormats, IEPsdFormats, IEJpeg2000Formats, IECameraFormats, IEWicFormats,
                        IEPdfFormats})
      for (const TIEFormatDescriptor& d : folder()) r.push_back(&d);
    return r;
  }();
  return all;
}

// Searches all built-in descriptors, including formats that are not in the registry; types
// registered only at run time have no descriptor and give null.
const TIEFormatDescriptor* FormatDescriptor(int32_t FileType) {
  if (FileType == ftNone) return nullptr;
  for (const TIEFormatDescriptor* d : IEFormatDescriptors())
    if (d->FileType == FileType) return d;
  return nullptr;
}

namespace {

int32_t DetectAVI(TIEDetectHead& H) { return H.Test(&IsAviStream) ? ftAVI : 0; }

// The content tests of the entries registered at run time (the built-in
// entries' placeholders answer false).
int32_t DetectRegistered(TIEDetectHead& H) {
  for (auto& e : Registry()) {
    if (e->TryFunction == nullptr) continue;
    // A test may leave the stream anywhere, so the position is set back before and after each one;
    // the next test again starts at the beginning of the data.
    H.Stream.SetPosition(H.Pos);
    bool r = e->TryFunction(H.Stream, e->FileType);
    H.Stream.SetPosition(H.Pos);
    if (r) return e->FileType;
  }
  return 0;
}

}  // namespace

const std::vector<TIESignatureRow>& IESignatureTable() {
  // The table is built once and never changes, but formats registered later are still detected,
  // because their single row walks the live registry on each call.
  static const std::vector<TIESignatureRow> table = [] {
    std::vector<TIESignatureRow> r;
    for (const TIEFormatDescriptor* d : IEFormatDescriptors())
      if (d->Detect != nullptr || d->Signatures[0].Len > 0) r.push_back({d->DetectOrder, d->FileType, d->Detect, d});
    // The front's own rows: videos, and the formats registered at run time.
    r.push_back({340, ftAVI, &DetectAVI, nullptr});
    // The row carries ftNone because the type is known only when one of the registered tests
    // answers. Its order number places it after the rows with a lower one, so those formats are
    // tried first.
    r.push_back({600, ftNone, &DetectRegistered, nullptr});
    std::stable_sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.Order < b.Order; });
    return r;
  }();
  return table;
}

// Works on bytes already in memory and never touches a stream. Only formats whose descriptor sets
// SignatureLoads take part, so ftNone does not mean that DetectStreamFormat would find nothing.
int32_t IESignatureFormat(const uint8_t* Head, int64_t Got) {
  // A signature at the start is asked before one further in.
  for (const bool atStart : {true, false})
    for (const TIESignatureRow& row : IESignatureTable()) {
      if (row.Format == nullptr || !row.Format->SignatureLoads) continue;
      for (const TIESignature& sig : row.Format->Signatures) {
        // A length of 0 marks an unused signature slot. The second condition sorts the signatures
        // into the two passes: offset 0 in the first, all other offsets in the second.
        if (sig.Len == 0 || (sig.At == 0) != atStart) continue;
        // The length test comes first so that memcmp stays inside Head: a 4-byte signature at
        // offset 8 needs Got to be at least 12. A format no longer in the registry is passed over
        // even when its bytes match.
        if (Got >= int64_t(sig.At) + sig.Len && std::memcmp(Head + sig.At, sig.Bytes, sig.Len) == 0 &&
            GetFormatInfo(row.FileType) != nullptr)
          return row.FileType;
      }
    }
  return ftNone;
}

namespace {

// Detection proper; may raise (a stream read error), the caller catches.
// Result receives each type as it is decided.
void DetectStreamFormatAt(TStream& Stream, int64_t pos, int32_t& Result) {
  IEInitialiseImageLibrary();
  TIEDetectHead head(Stream, pos);
  head.RawSignatureTest = &IsTiffRawSignature;
  const auto& table = IESignatureTable();
  // The 12-byte header a stream saver wrote in front of the data.
  for (const TIESignatureRow& row : table)
    if (row.Format != nullptr && row.Format->StreamHeader != nullptr && head.Header(12, 12) &&
        head.Text(5) == row.Format->StreamHeader) {
      Result = row.FileType;
      return;
    }
  // The content tests, in their order.
  for (const TIESignatureRow& row : table) {
    if (row.Detect == nullptr) continue;
    // Zero means "not this format" and lets the next row try. Where two tests would accept the
    // same data, the table order decides.
    if (const int32_t t = row.Detect(head)) {
      Result = t;
      return;
    }
  }
  Result = ftNone;
}

}  // namespace

// Lets no exception out. The position is restored in a block of its own, so this also happens
// after a test has thrown. The type is set only once a row has matched, so a throw before that
// gives ftNone and the remaining rows are not asked.
int32_t DetectStreamFormat(TStream& Stream) {
  int32_t result = ftNone;
  int64_t pos = 0;
  try {
    pos = Stream.Position();
  } catch (...) {
    return ftNone;
  }
  try {
    DetectStreamFormatAt(Stream, pos, result);
  } catch (...) {
    // A failing test ends detection; the type found so far stands.
  }
  try {
    Stream.SetPosition(pos);
  } catch (...) {
  }
  return result;
}

// With Verify 1 content and extension must agree; with 2 the extension fills in when the content
// is unknown; with 0 the content normally decides. PNG data named "a.jpg", with both as built-in
// entries, gives ftNone for 1 and ftPNG for 0 or 2. A missing file gives ftNone in every mode,
// whatever its extension.
int32_t DetectFileFormat(const std::string& FileName, int32_t Verify) {
  int32_t result = ftNone;
  if (FileName.empty()) return ftNone;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(FileName, ec)) return ftNone;
  try {
    TFileStream fs(FileName, fmOpenRead | fmShareDenyWrite);
    result = DetectStreamFormat(fs);
  } catch (...) {
    // The file could not be opened: the extension rules still apply.
  }
  const std::string e = Lower(FileExtension(FileName));
  TIEFileFormatInfo* info = FormatInfoFromExtension(e);
  // Many camera raw files are built as TIFF, so content detection may say TIFF; the raw extension
  // then decides, in every Verify mode.
  if (info != nullptr && info->FileType == ftRAW && result == ftTIFF) return ftRAW;
  if (info != nullptr && info->FileType == ftRAW && result == ftWIC && Verify != 0) return ftRAW;
  // For entries not marked as internal the extension outweighs the content, even under Verify 1,
  // so this must stay ahead of the agreement check.
  if (info != nullptr && !info->InternalFormat) return info->FileType;
  if (Verify == 1 && result != ftNone) {
    if (info != nullptr) {
      // Icon and cursor files share nearly the same layout, so for these two the extension has the
      // last word instead of having to match.
      if (result == ftICO || result == ftCUR) return info->FileType;
      return result == info->FileType ? result : ftNone;
    }
    return (result == ftAVI && e == ".avi") ? result : ftNone;
  }
  if (Verify == 2 && result == ftNone && info != nullptr) return info->FileType;
  return result;
}

// ---- extension lists ----

bool IsExtensionInList(const std::string& Extension, const std::string& List) {
  std::string e = Lower(Extension);
  if (e.empty() || e[0] != '.') e = "." + e;
  // Tested before the length check, so that a name without any extension also passes a catch-all
  // list.
  if (List == "*.*" || List == "*.*;") return true;
  if (e.size() < 2) return false;
  // The dot in front and the ";" behind make it a whole-extension match: ".mpe;" is not found in
  // "*.mpeg;". The list must therefore hold masks or dotted extensions.
  return Lower(List + ";").find(e + ";") != std::string::npos;
}

bool IsReadableExtension(const std::string& FileName, bool IncludeVideos) {
  const std::string e = Lower(FileExtension(FileName));
  // Asked before the registry, so IncludeVideos alone decides for these extensions, even if an
  // entry for one of them was registered.
  if (!e.empty() && IsExtensionInList(e, kVideoMasks)) return IncludeVideos;
  TIEFileFormatInfo* info = FormatInfoFromExtension(e);
  return info != nullptr && info->ReadFunction != nullptr;
}

int32_t FileTypeFromExtension(const std::string& Extension) {
  const std::string e = Lower(Extension);
  if (TIEFileFormatInfo* info = FormatInfoFromExtension(e)) return info->FileType;
  if (IsExtensionInList(e, "*.MPE;*.MPG;*.MPEG")) return ftMPEG;
  if (IsExtensionInList(e, "*.WMV")) return ftWMV;
  return ftNone;
}

int32_t FileTypeFromFileName(const std::string& FileName) {
  return FileTypeFromExtension(FileExtension(FileName));
}

namespace {

std::string MasksOf(const TIEFileFormatInfo& Info) {
  std::string r;
  for (const std::string& x : SplitList(EntryExtensions(Info))) {
    if (!r.empty()) r += ";";
    r += "*." + Lower(x);
  }
  return r;
}

// Text cut after its N-th ";" with "..." when more follows; otherwise the
// text without a trailing ";".
std::string CutAfterNth(const std::string& S, int N) {
  size_t p = std::string::npos;
  size_t from = 0;
  // For "*.a;*.b;*.c;" and N = 2, p ends at 7 and more text follows, giving "*.a;*.b;...". With N
  // = 3 the last ";" is the end of the text, so only that separator is dropped.
  for (int i = 0; i < N; ++i) {
    p = S.find(';', from);
    if (p == std::string::npos) break;
    from = p + 1;
  }
  if (p != std::string::npos && p + 1 < S.size()) return S.substr(0, p + 1) + "...";
  if (!S.empty() && S.back() == ';') return S.substr(0, S.size() - 1);
  return S;
}

std::string DropLastChar(const std::string& S) { return S.empty() ? S : S.substr(0, S.size() - 1); }

}  // namespace

std::string GetFormatExtensionMasks(int32_t FileType) {
  TIEFileFormatInfo* info = GetFormatInfo(FileType);
  return info != nullptr ? MasksOf(*info) : std::string();
}

std::string GetAllExtensionMasks(bool Readable, bool Writable, bool Videos) {
  std::string r;
  for (auto& e : Registry()) {
    const std::string masks = MasksOf(*e);
    if (masks.empty()) continue;
    // An entry that can be both read and written is added once even when both are asked for.
    if ((Writable && e->WriteFunction != nullptr) || (Readable && e->ReadFunction != nullptr)) r += masks + ";";
  }
  if (Videos) r += Readable ? std::string(kVideoMasks) + ";" : std::string("*.AVI;");
  // Only the trailing separator goes; the last mask stays whole.
  if (!r.empty() && r.back() == ';') r.pop_back();
  return r;
}

std::string BuildDialogFilter(bool Saving, TIEShowFormats Kind, int32_t DefaultFileType,
                              const std::string& ExtraFilters, int32_t Limit) {
  // F collects one "|label|masks" pair per format, each with a leading bar. A collects the masks
  // for the all-images entry, P only each format's first mask for that entry's label, and D the
  // pair of the default type.
  std::string F, A, P;
  std::string D;
  bool haveD = false;
  // Keeps a type from appearing twice when the fixed order and the registry walk both offer it,
  // and also skips alias entries, which share their format's type. Types outside 0 to 254 are not
  // remembered.
  bool added[255] = {};
  auto isAdded = [&](int32_t t) { return t >= 0 && t < 255 && added[t]; };
  auto markAdded = [&](int32_t t) {
    if (t >= 0 && t < 255) added[t] = true;
  };
  const bool multi = Kind == iesfMultiImagesAndVideos || Kind == iesfMultiImagesOnly;

  auto addFormat = [&](TIEFileFormatInfo* info) {
    if (info == nullptr) return;
    const std::vector<std::string> exts = SplitList(EntryExtensions(*info));
    if (exts.empty() || isAdded(info->FileType)) return;
    if (Saving ? info->WriteFunction == nullptr : info->ReadFunction == nullptr) return;
    // Without the hook, the multi-image kinds list no image formats at all.
    if (multi && (IEMultiImageSupportsFormat == nullptr || !IEMultiImageSupportsFormat(info->FileType, Saving)))
      return;
    std::string own;
    for (size_t i = 0; i < exts.size(); ++i) {
      const std::string m = "*." + Lower(exts[i]);
      own += m + ";";
      // Limit caps only what a format adds to the combined masks; 0 means no cap. With Limit 2 and
      // "jpg;jpeg;jpe", A gains "*.jpg;*.jpeg;" while the format's own pair keeps all three.
      if (Limit == 0 || (int64_t)i < Limit) A += m + ";";
      if (i == 0) P += m + ";";
    }
    const std::string masks = DropLastChar(own);
    // Only the label is shortened for raw files; the half after the bar, which does the filtering,
    // keeps every mask.
    const std::string shown = info->FileType == ftRAW ? CutAfterNth(own, 7) : masks;
    const std::string pair = info->FullName + " (" + shown + ")|" + masks;
    F += "|" + pair;
    if (info->FileType == DefaultFileType) {
      D = pair;
      haveD = true;
    }
    markAdded(info->FileType);
  };

  // Marking these types as already added, before the first format is offered, is what keeps them
  // out of the save list.
  if (Saving && !IEGetGlobalSettings().UsingVectorComponent) {
    markAdded(ftIEV);
    markAdded(ftALL);
  }
  // This pass runs first so that the layer formats lead the list; for the priority kind the passes
  // below then skip them as already added.
  if (Kind == iesfLayerFormatsOnly || Kind == iesfLayerFormatsPriority)
    for (int32_t t : {ftLayers, ftPSD, ftSVG, ftPDF}) addFormat(GetFormatInfo(t));
  if (Kind == iesfImagesAndVideos || Kind == iesfImagesOnly || Kind == iesfAllOnly || Kind == iesfLayerFormatsPriority)
    for (int32_t t : {ftJPEG, ftPNG, ftBMP, ftTIFF, ftGIF, ftDICOM, ftRAW, ftLayers, ftPSD, ftSVG, ftPDF, ftPS, ftJP2,
                      ftJ2K, ftHEIF, ftWEBP, ftHDP, ftWMF, ftEMF, ftICO, ftCUR})
      addFormat(GetFormatInfo(t));
  if (Kind == iesfImagesAndVideos || Kind == iesfImagesOnly || Kind == iesfAllOnly ||
      Kind == iesfLayerFormatsPriority || multi) {
    // Entries are taken by pointer from a snapshot of the walk; the type-99
    // entry's extensions come from the settings.
    for (auto& e : Registry()) addFormat(e.get());
  }
  if (Kind == iesfImagesAndVideos || Kind == iesfVideosOnly || Kind == iesfAllOnly ||
      Kind == iesfMultiImagesAndVideos) {
    auto video = [&](const char* masks, const char* pair, int32_t type) {
      A += masks;
      P += masks;
      F += std::string("|") + pair;
      if (DefaultFileType == type) {
        D = pair;
        haveD = true;
      }
    };
    video("*.avi;", "AVI Video (*.avi)|*.avi", ftAVI);
    if (!Saving) {
      video("*.mpeg;*.mpg;", "MPEG Video (*.mpeg;*.mpg)|*.mpeg;*.mpg", ftMPEG);
      video("*.wmv;", "Windows Media Video (*.wmv)|*.wmv", ftWMV);
    }
  }

  // Extra filters: copied whole; their mask parts (after each odd "|") join
  // the all-images list.
  std::string E = ExtraFilters, X;
  {
    size_t p = 0;
    int bar = 0;
    while ((p = ExtraFilters.find('|', p)) != std::string::npos) {
      ++bar;
      // Odd bars stand between a label and its masks. In "Foo|*.foo|Bar|*.bar" bars 1 and 3 are
      // followed by "*.foo" and "*.bar", so X becomes "*.foo;*.bar"; bar 2 only separates the
      // pairs.
      if (bar % 2 == 1) {
        size_t q = ExtraFilters.find('|', p + 1);
        std::string m = ExtraFilters.substr(p + 1, q == std::string::npos ? std::string::npos : q - p - 1);
        if (!X.empty()) X += ";";
        X += m;
      }
      ++p;
    }
  }
  E = TrimBlanks(E);
  X = TrimBlanks(X);
  if (!E.empty()) {
    F += "|" + E;
    if (haveD) D += "|" + E;
  }
  if (!X.empty()) A += X + ";";

  // A save filter has no combined or all-files entry. With a default type that was found, only its
  // pair and the extra filters are offered; otherwise all pairs, without the leading bar of F.
  if (Saving) return haveD ? D : (F.empty() ? F : F.substr(1));

  const std::string allMasks = DropLastChar(A);
  // G ends with a bar whenever it is not empty, allFiles has none at either end, and F starts with
  // one, so the pieces join below without doubled or missing separators.
  std::string G;
  if (Kind == iesfAllOnly)
    G = "";
  else if (Kind == iesfVideosOnly)
    G = IEGetWord(IEW_AllVideos) + " (" + allMasks + ")|" + allMasks + "|";
  else
    G = IEGetWord(IEW_AllImages) + " (" + CutAfterNth(P, 5) + ")|" + allMasks + "|";
  const std::string allFiles = IEGetWord(IEW_AllFiles) + " (*.*)|*.*";
  // The default format's pair comes first, followed by the combined entry and all files; the other
  // formats' single pairs are left out here.
  if (haveD) return D + "|" + G + allFiles;
  return G + allFiles + F;
}
