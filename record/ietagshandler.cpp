#include "record/ietagshandler.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "record/iebufstreams.h"
#include "record/tiffifd.h"
#include "record/ielimits.h"
#include "platform/rtl/bytereader.h"

namespace {

using std::string_literals::operator""s;

// The maker table (see the header). Signatures hold zero bytes, hence the
// explicit lengths.
const TIEEXIFMakerNoteDeviceInfo kMakerRows[kIEMakerNoteRows] = {
    {""s, 0, iemnAbsolute, iemnNONE, {}, ieboFromEXIF},
    {"SONY CAM \0\0\0"s, 0, iemnAbsolute, iemnNONE, {}, ieboFromEXIF},
    {"SONY DSC \0\0\0"s, 0, iemnAbsolute, iemnNONE, {}, ieboFromEXIF},
    {"Nikon\0\x02\x10\0\0"s, 0, iemnTIFFHeader, iemnTIFF, {}, ieboFromTIFFHeader},
    {"QVC\0\0\0"s, 0, iemnAbsolute, iemnNONE, {}, ieboBigEndian},
    {"EPSON\0\x01\0"s, 0, iemnAbsolute, iemnNONE, {}, ieboFromEXIF},
    {"Nikon\0\x01\0"s, 0, iemnAbsolute, iemnNONE, {}, ieboFromEXIF},
    {"Panasonic\0\0\0"s, 0, iemnAbsolute, iemnNONE, {}, ieboFromEXIF},
    {"FUJIFILM"s, 0, iemnTIFFHeader, iemnIFDOFFSET, {}, ieboLittleEndian},
    {"LEICA\0\0\0"s, 0, iemnTIFFHeader, iemnNONE, {}, ieboFromEXIF},
    {"OLYMP\0\x02\0"s, 0, iemnEXIFSegment, iemnNONE, {}, ieboFromEXIF},
    {"Nikon\0\x02\x11\0\0"s, 0, iemnTIFFHeader, iemnTIFF, {}, ieboFromTIFFHeader},
    {"Nikon\0\x02\0\0\0"s, 0, iemnTIFFHeader, iemnTIFF, {}, ieboFromTIFFHeader},
};

constexpr size_t kEntryBytes = 12;
// A directory of more entries is not a maker note.
constexpr uint32_t kMaxMakerNoteEntries = 256;
// The largest maker note written back (a JPEG segment carries the whole EXIF
// block in 64 KB).
constexpr size_t kMaxMakerNoteWrite = 65000;
// The most bytes a maker note and the values it keeps outside itself may
// span to be moved together.
constexpr size_t kMaxMakerNoteSpan = 256 * 1024;

// Bytes of an entry's value; 0 for unknown types.
uint64_t ValueBytes(uint16_t DataType, uint32_t DataNum) {
  return uint64_t(DataNum) * uint64_t(TiffFieldTypeSize(DataType));
}

void PutEntry(uint8_t* p, uint16_t Id, uint16_t Type, uint32_t Num, uint32_t Pos) {
  IEPutLE16(p, Id);
  IEPutLE16(p + 2, Type);
  IEPutLE32(p + 4, Num);
  IEPutLE32(p + 8, Pos);
}

void Put16(std::vector<uint8_t>& b, uint16_t v, bool LE) {
  uint8_t t[2];
  LE ? IEPutLE16(t, v) : IEPutBE16(t, v);
  b.insert(b.end(), t, t + 2);
}

void Put32(std::vector<uint8_t>& b, uint32_t v, bool LE) {
  uint8_t t[4];
  LE ? IEPutLE32(t, v) : IEPutBE32(t, v);
  b.insert(b.end(), t, t + 4);
}

// Where a maker note's directory starts and what its offsets count from,
// after the signature and the header of its row. False when the note is too
// short for its header.
struct TNoteFrame {
  size_t Dir = 0;         // directory position in the note
  int64_t HeaderPos = 0;  // base of iemnTIFFHeader offsets, in the note
  bool LittleEndian = true;
};

bool FindFrame(const std::vector<uint8_t>& B, TIEEXIFMakerNoteDeviceInfo& Info, bool ExifLE, TNoteFrame& F) {
  const size_t sig = Info.signature.size();
  size_t p = sig + size_t(Info.sigbypass);
  switch (Info.headerType) {
    case iemnTIFF:
      if (p + 8 > B.size()) return false;
      F.HeaderPos = int64_t(p);
      Info.TIFFHeader.Id[0] = B[p];
      Info.TIFFHeader.Id[1] = B[p + 1];
      F.LittleEndian = B[p] == 'I' && B[p + 1] == 'I';
      Info.TIFFHeader.Ver = IEGet16(&B[p + 2], !F.LittleEndian);
      Info.TIFFHeader.PosIFD = IEGet32(&B[p + 4], !F.LittleEndian);
      p += 8;
      break;
    case iemnIFDOFFSET: {
      if (p + 4 > B.size()) return false;
      // The directory lies k bytes after the start of the note.
      F.HeaderPos = int64_t(p - sig);
      const uint64_t k = IEGetLE32(&B[p]);
      const uint64_t dir = uint64_t(p - sig) + k;
      if (dir >= B.size()) return false;
      p = size_t(dir);
      break;
    }
    case iemnNONE:
      break;
  }
  switch (Info.byteOrder) {
    case ieboFromEXIF: F.LittleEndian = ExifLE; break;
    case ieboFromTIFFHeader: break;  // set with the header
    case ieboLittleEndian: F.LittleEndian = true; break;
    case ieboBigEndian: F.LittleEndian = false; break;
  }
  if (Info.headerType != iemnTIFF && Info.byteOrder == ieboFromTIFFHeader) F.LittleEndian = ExifLE;
  F.Dir = p;
  if (p >= B.size()) return false;
  // A maker that fixes its byte order (or follows the EXIF data's) may still
  // write a note in the other (a little-endian "QVC" note): the order in
  // which the entry count fits the note wins. An embedded header says.
  auto Fits = [&B, p](bool LE) {
    if (p + 2 > B.size()) return false;
    const uint32_t n = IEGet16(&B[p], !LE);
    return n > 0 && n <= kMaxMakerNoteEntries && p + 2 + kEntryBytes * uint64_t(n) <= B.size();
  };
  if (Info.headerType != iemnTIFF && !Fits(F.LittleEndian) && Fits(!F.LittleEndian)) F.LittleEndian = !F.LittleEndian;
  return true;
}

}  // namespace

const TIEEXIFMakerNoteDeviceInfo& IEMakerNoteRow(int Index) {
  return kMakerRows[Index >= 0 && Index < kIEMakerNoteRows ? Index : 0];
}

int IEFindMakerNoteRow(const uint8_t* Data, size_t Size) {
  for (int r = 1; r < kIEMakerNoteRows; ++r) {
    const std::string& s = kMakerRows[r].signature;
    // A note shorter than the signature matches on the bytes it has.
    const size_t n = std::min(Size, s.size());
    if (n > 0 && std::memcmp(Data, s.data(), n) == 0) return r;
  }
  return 0;
}

// ---- TIETagsHandler ----

void TIETagsHandler::Clear() {
  fTags.clear();
  fUnparsedData.clear();
  fUnparsedSpan.clear();
  fNoteInSpan = 0;
  fSpanOffsets = TIEMakerNoteOffsets::Unknown;
  fUnparsedOffset = -1;
  fUnparsedLittleEndian = true;
  fEXIFMakerInfo = TIEEXIFMakerNoteDeviceInfo();
  fLittleEndian = true;
  fData.Clear();
}

void TIETagsHandler::Assign(const TIETagsHandler& Source) {
  if (&Source == this) return;
  Clear();
  fData.Bytes() = Source.fData.Bytes();
  fData.SetPosition(0);
  fLittleEndian = Source.fLittleEndian;
  Update();
  fUnparsedData = Source.fUnparsedData;
  fUnparsedSpan = Source.fUnparsedSpan;
  fNoteInSpan = Source.fNoteInSpan;
  fSpanOffsets = Source.fSpanOffsets;
  fUnparsedOffset = Source.fUnparsedOffset;
  fUnparsedLittleEndian = Source.fUnparsedLittleEndian;
  fEXIFMakerInfo = Source.fEXIFMakerInfo;
}

void TIETagsHandler::Update() {
  const std::vector<uint8_t>& b = fData.Bytes();
  if (b.empty()) return;
  fTags.clear();
  if (b.size() < 2) return;
  size_t n = IEGetLE16(b.data());
  // Only entries that lie within the block are taken.
  n = std::min(n, (b.size() - 2) / kEntryBytes);
  fTags.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = b.data() + 2 + kEntryBytes * i;
    fTags.push_back({IEGetLE16(p), IEGetLE16(p + 2), IEGetLE32(p + 4), IEGetLE32(p + 8)});
  }
}

bool TIETagsHandler::IsEmpty() const { return fData.Bytes().empty() && fUnparsedData.empty(); }

void TIETagsHandler::ReadFromStreamUnparse(TStream& Stream, int32_t Size, bool LittleEndian, int64_t ExifSegmentPos) {
  Clear();
  fUnparsedOffset = ExifSegmentPos >= 0 ? Stream.Position() - ExifSegmentPos : -1;
  fUnparsedLittleEndian = LittleEndian;
  const int64_t left = std::max<int64_t>(Stream.Size() - Stream.Position(), 0);
  const int64_t n = std::min<int64_t>(std::max(Size, 0), left);
  fUnparsedData.resize(size_t(n));
  const int64_t got = n > 0 ? Stream.Read(fUnparsedData.data(), n) : 0;
  fUnparsedData.resize(size_t(std::max<int64_t>(got, 0)));
}

bool TIETagsHandler::ReadFromStream(TStream& Stream, int32_t Size, bool LittleEndian, int64_t ExifSegmentPos,
                                    bool ClearOnFail, const TIETagsHandlerAddTagFunc& AddTagFunc) {
  Clear();
  if (Size < 2) return false;
  const TIELimits& lim = IELimits();
  if (lim.Enabled && Size > lim.MaxMetadataBlock) return false;
  const int64_t S = Stream.Position();
  ReadFromStreamUnparse(Stream, Size, LittleEndian, ExifSegmentPos);
  // B: the note as read; the unparsed data keep it unchanged.
  const std::vector<uint8_t> B = fUnparsedData;
  fEXIFMakerInfo = kMakerRows[IEFindMakerNoteRow(B.data(), B.size())];
  TNoteFrame f;
  bool ok = FindFrame(B, fEXIFMakerInfo, LittleEndian, f) && f.Dir + 2 <= B.size();
  uint32_t n = 0;
  if (ok) {
    n = IEGet16(&B[f.Dir], !f.LittleEndian);
    ok = n <= kMaxMakerNoteEntries && B.size() >= kEntryBytes * n;
  }
  if (!ok) {
    if (ClearOnFail) Clear();
    return false;
  }
  // The block: count, entries, then the values, never more value bytes than
  // the note holds (entries pointing at the same bytes cannot multiply it).
  std::vector<uint8_t> block(2 + kEntryBytes * n);
  size_t p = f.Dir + 2, taken = 0;
  uint64_t valueBudget = B.size();
  for (uint32_t i = 0; i < n && p + kEntryBytes <= B.size(); ++i, p += kEntryBytes) {
    if (AddTagFunc) {
      TTIFFTAG raw;
      std::memcpy(&raw, &B[p], kEntryBytes);
      AddTagFunc(S + int64_t(p), f.LittleEndian, raw);
    }
    const bool be = !f.LittleEndian;
    const uint16_t id = IEGet16(&B[p], be), type = IEGet16(&B[p + 2], be);
    uint32_t num = IEGet32(&B[p + 4], be);
    uint32_t pos = IEGetLE32(&B[p + 8]);  // inline bytes kept as they stand
    const uint64_t L = ValueBytes(type, num);
    if (L > 4) {
      const int64_t off = IEGet32(&B[p + 8], be);
      const int64_t o = fEXIFMakerInfo.base == iemnTIFFHeader ? off + f.HeaderPos : ExifSegmentPos + off - S;
      if (o < 0 || uint64_t(o) + L > B.size() || L > valueBudget) {
        num = 0;
        pos = 0;
      } else {
        pos = uint32_t(block.size());
        block.insert(block.end(), B.begin() + o, B.begin() + o + int64_t(L));
        valueBudget -= L;
      }
    }
    PutEntry(&block[2 + kEntryBytes * taken], id, type, num, pos);
    ++taken;
  }
  // Entries the note did not hold are not announced.
  if (taken < n) block.erase(block.begin() + int64_t(2 + kEntryBytes * taken), block.begin() + int64_t(2 + kEntryBytes * n));
  IEPutLE16(block.data(), uint16_t(taken));
  fData.Bytes() = std::move(block);
  fData.SetPosition(0);
  fLittleEndian = f.LittleEndian;
  Update();
  return true;
}

int32_t TIETagsHandler::WriteToStream(TStream& Stream, int64_t ExifSegmentPos, std::atomic<bool>* Aborting) {
  if (fTags.empty()) return 0;
  const TIEEXIFMakerNoteDeviceInfo& info = fEXIFMakerInfo;
  const int64_t S = Stream.Position();
  const bool le = fLittleEndian;
  std::vector<uint8_t> b(info.signature.begin(), info.signature.end());
  b.resize(b.size() + size_t(std::max(info.sigbypass, 0)), 0);
  int64_t headerPos = 0;  // base of iemnTIFFHeader offsets, in the note
  if (info.headerType == iemnTIFF) {
    headerPos = int64_t(b.size());
    const int64_t dir = headerPos + 8;
    const int64_t ifd = info.base == iemnTIFFHeader ? 8 : S + dir - ExifSegmentPos;
    b.push_back(le ? 'I' : 'M');
    b.push_back(le ? 'I' : 'M');
    Put16(b, info.TIFFHeader.Ver != 0 ? info.TIFFHeader.Ver : 42, le);
    Put32(b, uint32_t(ifd), le);
  } else if (info.headerType == iemnIFDOFFSET) {
    // The directory follows at once; its offset counts from the note's start.
    Put32(b, uint32_t(b.size() + 4), true);
  }
  const std::vector<uint8_t>& data = fData.Bytes();
  const size_t n = fTags.size();
  const size_t entries = b.size() + 2;
  Put16(b, uint16_t(n), le);
  b.resize(entries + kEntryBytes * n + 4, 0);  // entries and a next offset of 0
  for (size_t i = 0; i < n; ++i) {
    const TIETagsHandlerEntry& e = fTags[i];
    uint32_t num = e.DataNum, pos = e.DataPos;
    const uint64_t L = ValueBytes(e.DataType, e.DataNum);
    uint8_t field[4];
    if (L > 4) {
      if (uint64_t(e.DataPos) + L > data.size()) {
        num = 0;
        IEPutLE32(field, 0);
      } else {
        if (b.size() % 2 != 0) b.push_back(0);
        const int64_t v = int64_t(b.size());
        const int64_t off = info.base == iemnTIFFHeader ? v - headerPos : S + v - ExifSegmentPos;
        if (off < 0 || off > int64_t(std::numeric_limits<uint32_t>::max())) return 0;
        b.insert(b.end(), data.begin() + e.DataPos, data.begin() + int64_t(e.DataPos + L));
        le ? IEPutLE32(field, uint32_t(off)) : IEPutBE32(field, uint32_t(off));
      }
    } else {
      IEPutLE32(field, pos);  // the inline bytes as read
    }
    uint8_t* q = &b[entries + kEntryBytes * i];
    le ? IEPutLE16(q, e.IdTag) : IEPutBE16(q, e.IdTag);
    le ? IEPutLE16(q + 2, e.DataType) : IEPutBE16(q + 2, e.DataType);
    le ? IEPutLE32(q + 4, num) : IEPutBE32(q + 4, num);
    std::memcpy(q + 8, field, 4);
    if (b.size() > kMaxMakerNoteWrite) return 0;
  }
  if (b.size() % 2 != 0) b.push_back(0);
  if (b.size() > kMaxMakerNoteWrite) return 0;
  if (IEStreamWriteChecked(Stream, b.data(), int64_t(b.size()), Aborting) != int64_t(b.size())) {
    if (Aborting != nullptr) Aborting->store(true);
    return 0;
  }
  return int32_t(b.size());
}

int32_t TIETagsHandler::WriteUnparsedToStream(TStream& Stream, int64_t ExifSegmentPos, std::atomic<bool>* Aborting,
                                              int64_t* NoteAt) {
  const int64_t n = int64_t(fUnparsedData.size());
  if (n == 0) return 0;
  const int64_t P = Stream.Position();
  if (NoteAt != nullptr) *NoteAt = P;
  std::vector<uint8_t> note = fUnparsedData;
  std::string why;
  if (!fUnparsedSpan.empty() && fUnparsedOffset >= int64_t(fNoteInSpan)) {
    // The note with the values it keeps outside itself, moved as one.
    std::vector<uint8_t> span = fUnparsedSpan;
    if (IERelocateMakerNoteSpan(span, fNoteInSpan, size_t(n), fUnparsedLittleEndian, fSpanOffsets,
                                fUnparsedOffset - int64_t(fNoteInSpan), P - ExifSegmentPos, why)) {
      const int64_t s = int64_t(span.size());
      if (IEStreamWriteChecked(Stream, span.data(), s, Aborting) != s) {
        if (Aborting != nullptr) Aborting->store(true);
        return 0;
      }
      if (NoteAt != nullptr) *NoteAt = P + int64_t(fNoteInSpan);
      return int32_t(n);
    }
  }
  // A note whose offsets cannot be found is written as it was; the caller's
  // own relocation refuses it.
  if (fUnparsedOffset >= 0 && !IERelocateMakerNote(note, fUnparsedLittleEndian, fUnparsedOffset, P - ExifSegmentPos, why))
    note = fUnparsedData;
  if (IEStreamWriteChecked(Stream, note.data(), n, Aborting) != n) {
    if (Aborting != nullptr) Aborting->store(true);
    return 0;
  }
  return int32_t(n);
}

void TIETagsHandler::SetUnparsedSpan(std::vector<uint8_t> Span, size_t NoteInSpan, TIEMakerNoteOffsets Offsets) {
  const bool fits = NoteInSpan <= Span.size() && fUnparsedData.size() <= Span.size() - NoteInSpan &&
                    Offsets != TIEMakerNoteOffsets::Unknown;
  fUnparsedSpan = fits ? std::move(Span) : std::vector<uint8_t>();
  fNoteInSpan = fits ? NoteInSpan : 0;
  fSpanOffsets = fits ? Offsets : TIEMakerNoteOffsets::Unknown;
}

void TIETagsHandler::ReadUnparsedSpan(TStream& Stream, int64_t ExifSegmentPos) {
  if (fUnparsedData.empty() || fUnparsedOffset < 0 || UnparsedOffsets() != TIEMakerNoteOffsets::Unknown) return;
  const int64_t n = int64_t(fUnparsedData.size());
  const int64_t at = ExifSegmentPos + fUnparsedOffset;
  const int64_t from = std::max(ExifSegmentPos, at - int64_t(kMaxMakerNoteSpan));
  const int64_t to = std::min(Stream.Size(), at + n + int64_t(kMaxMakerNoteSpan));
  if (from > at || to < at + n) return;
  std::vector<uint8_t> w(size_t(to - from));
  const int64_t keep = Stream.Position();
  Stream.SetPosition(from);
  const bool got = Stream.Read(w.data(), int64_t(w.size())) == int64_t(w.size());
  Stream.SetPosition(keep);
  if (!got) return;
  size_t first = 0, end = 0;
  const TIEMakerNoteOffsets o =
      IEMakerNoteReach(w.data(), w.size(), size_t(at - from), size_t(n), fUnparsedLittleEndian, first, end,
                       from - ExifSegmentPos);
  if (o != TIEMakerNoteOffsets::Unknown) {
    SetUnparsedSpan(std::vector<uint8_t>(w.begin() + int64_t(first), w.begin() + int64_t(end)),
                    size_t(at - from) - first, o);
    return;
  }
  // Values too far apart for one span travel as copies behind the note;
  // the copies' offsets count as if the note stood where it was read.
  // They are looked for from the TIFF header on, in at most 4 MB of it: a
  // load reads that much more only for a note that needs it.
  constexpr int64_t kMaxCarrySearch = 4 << 20;
  if (from != ExifSegmentPos) {
    if (to - ExifSegmentPos > kMaxCarrySearch) return;
    w.resize(size_t(to - ExifSegmentPos));
    Stream.SetPosition(ExifSegmentPos);
    const bool whole = Stream.Read(w.data(), int64_t(w.size())) == int64_t(w.size());
    Stream.SetPosition(keep);
    if (!whole) return;
  }
  std::vector<uint8_t> carried;
  if (IEMakerNoteCarry(w.data(), w.size(), size_t(at - ExifSegmentPos), size_t(n), fUnparsedLittleEndian, carried) ==
      TIEMakerNoteOffsets::Absolute)
    SetUnparsedSpan(std::move(carried), 0, TIEMakerNoteOffsets::Absolute);
}

bool TIETagsHandler::UnparsedCarried() const {
  if (fUnparsedData.empty() || fUnparsedOffset < 0) return false;
  return !fUnparsedSpan.empty() || UnparsedOffsets() != TIEMakerNoteOffsets::Unknown;
}

// ---- typed access ----

const TIETagsHandlerEntry* TIETagsHandler::Find(uint16_t Tag) const {
  for (const TIETagsHandlerEntry& e : fTags)
    if (e.IdTag == Tag) return &e;
  return nullptr;
}

bool TIETagsHandler::TagExists(uint16_t Tag) const { return Find(Tag) != nullptr; }

uint16_t TIETagsHandler::GetDataType(uint16_t Tag) const {
  const TIETagsHandlerEntry* e = Find(Tag);
  return e != nullptr ? e->DataType : 0;
}

int32_t TIETagsHandler::TagLength(uint16_t Tag) const {
  const TIETagsHandlerEntry* e = Find(Tag);
  if (e == nullptr) return 0;
  return int32_t(std::min<uint64_t>(ValueBytes(e->DataType, e->DataNum), INT32_MAX));
}

uint64_t TIETagsHandler::Element(const TIETagsHandlerEntry& E, uint32_t Index) const {
  const int sz = TiffFieldTypeSize(E.DataType);
  if (sz == 0 || Index >= E.DataNum) return 0;
  const uint64_t L = ValueBytes(E.DataType, E.DataNum);
  uint8_t inl[8] = {};
  const uint8_t* p;
  if (L <= 4) {
    IEPutLE32(inl, E.DataPos);
    p = inl + size_t(Index) * size_t(sz);
  } else {
    const std::vector<uint8_t>& d = fData.Bytes();
    const uint64_t off = uint64_t(E.DataPos) + uint64_t(Index) * uint64_t(sz);
    if (off + uint64_t(sz) > d.size()) return 0;
    p = d.data() + off;
  }
  const bool be = !fLittleEndian;
  switch (sz) {
    case 1: return p[0];
    case 2: return IEGet16(p, be);
    case 4: return IEGet32(p, be);
    default:
      // RATIONAL and SRATIONAL: numerator in the low half, each half in the
      // note's order; the other 8-byte types whole.
      if (E.DataType == ttRational || E.DataType == ttSRational)
        return uint64_t(IEGet32(p, be)) | (uint64_t(IEGet32(p + 4, be)) << 32);
      return IEGet64(p, be);
  }
}

int32_t TIETagsHandler::GetIntegerIndexed(uint16_t Tag, int Index) const {
  const TIETagsHandlerEntry* e = Find(Tag);
  if (e == nullptr || Index < 0) return 0;
  if (e->DataType == ttRational) {
    const double v = GetRationalIndexed(Tag, Index, 0);
    return v >= 2147483647.0 ? INT32_MAX : v <= -2147483648.0 ? INT32_MIN : int32_t(v);
  }
  return int32_t(uint32_t(Element(*e, uint32_t(Index))));
}

double TIETagsHandler::GetRationalIndexed(uint16_t Tag, int Index, double DefVal) const {
  const TIETagsHandlerEntry* e = Find(Tag);
  if (e == nullptr) return DefVal;
  if (Index < 0) return 0;
  const uint64_t v = Element(*e, uint32_t(Index));
  const int32_t num = int32_t(uint32_t(v)), den = int32_t(uint32_t(v >> 32));
  return double(num) / (den == 0 ? 1.0 : double(den));
}

int TIETagsHandler::GetIntegerArray(uint16_t Tag, std::vector<int64_t>& Ar) const {
  Ar.clear();
  const TIETagsHandlerEntry* e = Find(Tag);
  if (e == nullptr || TiffFieldTypeSize(e->DataType) == 0) return 0;
  // Out-of-line values are in the block (the parse dropped the others), so
  // the count is bounded by the block's size.
  const uint64_t L = ValueBytes(e->DataType, e->DataNum);
  if (L > 4 && uint64_t(e->DataPos) + L > fData.Bytes().size()) return 0;
  Ar.resize(e->DataNum);
  for (uint32_t i = 0; i < e->DataNum; ++i) Ar[i] = int64_t(Element(*e, i));
  return int(e->DataNum);
}

std::vector<uint8_t> TIETagsHandler::GetRawData(uint16_t Tag) const {
  const TIETagsHandlerEntry* e = Find(Tag);
  if (e == nullptr) return {};
  const uint64_t L = ValueBytes(e->DataType, e->DataNum);
  if (L <= 4) {
    uint8_t inl[4];
    IEPutLE32(inl, e->DataPos);
    return std::vector<uint8_t>(inl, inl + L);
  }
  const std::vector<uint8_t>& d = fData.Bytes();
  if (uint64_t(e->DataPos) + L > d.size()) return {};
  return std::vector<uint8_t>(d.begin() + e->DataPos, d.begin() + int64_t(e->DataPos + L));
}

std::string TIETagsHandler::GetString(uint16_t Tag) const {
  std::vector<int64_t> a;
  GetIntegerArray(Tag, a);
  std::string s(a.size(), '\0');
  for (size_t i = 0; i < a.size(); ++i) s[i] = char(uint8_t(a[i]));
  return s;
}

// ---- TIETagsHandlerRelocator ----

int TIETagsHandlerRelocator::Relocate() {
  const int64_t left = Stream.Size() - Position;
  if (left <= 0) return 0;
  const TIELimits& lim = IELimits();
  int64_t n = std::min<int64_t>(left, INT32_MAX);
  if (lim.Enabled) n = std::min(n, lim.MaxMetadataBlock);
  int changed = 0;
  auto patch = [this, &changed](int64_t TagPosition, bool LE, TTIFFTAG& Tag) {
    // Offsets counted from the note's own header move with it.
    if (TagsHandler.EXIFMakerInfo().base == iemnTIFFHeader) return;
    uint8_t raw[kEntryBytes];
    std::memcpy(raw, &Tag, kEntryBytes);
    const bool be = !LE;
    if (ValueBytes(IEGet16(raw + 2, be), IEGet32(raw + 4, be)) <= 4) return;
    const int64_t moved = int64_t(IEGet32(raw + 8, be)) + Offset;
    if (moved < 0 || moved > int64_t(std::numeric_limits<uint32_t>::max())) return;
    uint8_t field[4];
    LE ? IEPutLE32(field, uint32_t(moved)) : IEPutBE32(field, uint32_t(moved));
    const int64_t keep = Stream.Position();
    Stream.SetPosition(TagPosition + 8);
    if (Stream.Write(field, 4) == 4) ++changed;
    Stream.SetPosition(keep);
  };
  Stream.SetPosition(Position);
  TagsHandler.ReadFromStream(Stream, int32_t(n), LittleEndian, 0, true, patch);
  return changed;
}

// ---- moving a maker note inside its TIFF structure ----

namespace {

// The Olympus sub-directories stored as LONG offsets (not as IFD type).
constexpr uint16_t kOlympusSubDirs[] = {0x2010, 0x2020, 0x2030, 0x2031, 0x2040, 0x2050};
// Where a note without a known signature may hold its directory: at once, or
// after a text signature of up to 18 bytes ("OLYMP\0\1\0", "AOC\0II" ...).
constexpr size_t kDirGuesses[] = {0, 6, 8, 10, 12, 14, 16, 18};
constexpr int kMaxNoteNesting = 4;

// One walk of a note's directory tree over a view of bytes (the note alone,
// or a span of its TIFF structure around it): the positions (in the view) of
// every offset field to move and the range of bytes the tree reaches, or the
// first reason it is not a consistent tree.
struct TNoteWalk {
  const uint8_t* D;
  size_t N;
  bool LE;
  int64_t Base;  // subtracted from an offset to give its place in the view
  bool Olympus;
  std::vector<size_t> Fields;
  // Every offset field with what it reaches: where, how many bytes, and
  // whether a sub-directory.
  struct TRef {
    size_t Field, At;
    uint64_t Len;
    bool SubDir;
  };
  std::vector<TRef> Refs;
  bool Shaped = true;  // counts, types and order look like a directory of two or more entries
  std::string Why;
  bool Unordered = false;  // an entry's tag not above the one before it
  size_t Lo = SIZE_MAX, Hi = 0;  // the bytes reached: directories and values
  size_t NoteLo = 0, NoteHi = SIZE_MAX;  // the note's own bytes in the view
  int Targets = 0, TargetsInNote = 0;   // values and sub-directories, and those inside the note

  bool Inside(uint64_t Off, uint64_t Len) const {
    const int64_t at = int64_t(Off) - Base;
    return at >= 0 && uint64_t(at) <= N && Len <= N - uint64_t(at);
  }

  void Reach(size_t At, uint64_t Len) {
    Lo = std::min(Lo, At);
    Hi = std::max<size_t>(Hi, At + size_t(Len));
  }

  void Target(size_t At, uint64_t Len) {
    Reach(At, Len);
    ++Targets;
    if (At >= NoteLo && At + Len <= NoteHi) ++TargetsInNote;
  }

  bool SubDirEntry(uint16_t Id, uint16_t Type, uint32_t Num) const {
    if (Num != 1) return false;
    if (Type == ttLongOffset) return true;
    return Olympus && Type == ttLong && std::find(std::begin(kOlympusSubDirs), std::end(kOlympusSubDirs), Id) !=
                                            std::end(kOlympusSubDirs);
  }

  bool Dir(size_t At, int Depth) {
    if (Depth > kMaxNoteNesting) return Fail(false, "its directories nest too deep");
    if (At + 2 > N) return Fail(false, "its directory lies beyond its end");
    const uint32_t n = IEGet16(D + At, !LE);
    if (n == 0 || n > kMaxMakerNoteEntries || At + 2 + kEntryBytes * uint64_t(n) > N)
      return Fail(false, "its directory count does not fit it");
    Reach(At, 2 + kEntryBytes * uint64_t(n));
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* e = D + At + 2 + kEntryBytes * i;
      const uint16_t id = IEGet16(e, !LE), type = IEGet16(e + 2, !LE);
      const uint32_t num = IEGet32(e + 4, !LE), off = IEGet32(e + 8, !LE);
      if (type < 1 || type > ttLongOffset) return Fail(false, "an entry has an unknown type");
      // Entries in ascending order tell a directory from other bytes; some
      // cameras' notes are out of order (placeholder tags 0), which only
      // values all inside the note may excuse (SearchNote decides).
      if (i > 0 && id <= IEGet16(e - kEntryBytes, !LE)) Unordered = true;
      const uint64_t len = ValueBytes(type, num);
      const size_t field = At + 2 + kEntryBytes * i + 8;
      if (SubDirEntry(id, type, num)) {
        if (!Inside(off, 2)) return Fail(n > 1, "a sub-directory lies outside the note");
        Fields.push_back(field);
        Refs.push_back({field, size_t(int64_t(off) - Base), 2, true});
        Target(size_t(int64_t(off) - Base), 2);
        if (!Dir(size_t(int64_t(off) - Base), Depth + 1)) return false;
      } else if (len > 4) {
        if (!Inside(off, len)) return Fail(n > 1, "a value lies outside the note");
        Fields.push_back(field);
        Refs.push_back({field, size_t(int64_t(off) - Base), len, false});
        Target(size_t(int64_t(off) - Base), len);
      }
    }
    return true;
  }

  bool Fail(bool StillShaped, const char* Reason) {
    Shaped = Shaped && StillShaped;
    if (Why.empty()) Why = Reason;
    return false;
  }
};

// The result of searching a note for its directory tree, offsets counted from
// the enclosing TIFF header or from the note itself.
struct TNoteSearch {
  TIEMakerNoteOffsets Offsets = TIEMakerNoteOffsets::Unknown;
  std::vector<size_t> Fields;  // offset fields to move (Absolute), positions in the view
  bool LittleEndian = true;    // of the directory found
  bool Movable = true;         // false: a directory whose offsets cannot be found
  size_t Lo = SIZE_MAX, Hi = 0;  // the bytes of the view the tree reaches
  int Targets = 0, TargetsInNote = 0;
  size_t Dir = 0;  // where the directory found starts in the view
  std::vector<TNoteWalk::TRef> Refs;  // the offset fields found (Absolute)
  std::string Why;
};

// Searches the note at NoteAt (NoteLen bytes) of the view D (N bytes, whose
// first byte stands at ViewOffset of the TIFF structure) for its directory
// tree; its values must lie inside the view.
TNoteSearch SearchNote(const uint8_t* D, size_t N, size_t NoteAt, size_t NoteLen, bool ExifLittleEndian,
                       int64_t ViewOffset, TIEMakerNoteOffsets Only) {
  TNoteSearch R;
  if (NoteLen < 2 || NoteAt > N || NoteLen > N - NoteAt) return R;
  const std::vector<uint8_t> Note(D + NoteAt, D + NoteAt + NoteLen);
  const int row = IEFindMakerNoteRow(Note.data(), Note.size());
  TIEEXIFMakerNoteDeviceInfo info = kMakerRows[row];
  std::vector<std::pair<size_t, bool>> guesses;  // directory start in the note, little-endian
  if (row != 0) {
    TNoteFrame f;
    if (!FindFrame(Note, info, ExifLittleEndian, f)) {
      R.Movable = false;
      R.Why = "the maker note is shorter than its maker's header";
      return R;
    }
    if (info.base == iemnTIFFHeader) {  // its offsets count from itself
      R.Offsets = TIEMakerNoteOffsets::Own;
      return R;
    }
    guesses.push_back({f.Dir, f.LittleEndian});
    if (info.headerType != iemnTIFF) guesses.push_back({f.Dir, !f.LittleEndian});
  } else {
    for (size_t d : kDirGuesses)
      for (bool le : {ExifLittleEndian, !ExifLittleEndian}) guesses.push_back({d, le});
  }
  const bool olympus = Note.size() >= 5 && std::memcmp(Note.data(), "OLYMP", 5) == 0;
  bool shaped = false;
  std::string why;
  for (bool own : {false, true}) {
    if (Only != TIEMakerNoteOffsets::Unknown && own != (Only == TIEMakerNoteOffsets::Own)) continue;
    for (const auto& [dir, le] : guesses) {
      TNoteWalk w{D, N, le, own ? -int64_t(NoteAt) : ViewOffset, olympus, {}, {}, true, {}};
      w.NoteLo = NoteAt;
      w.NoteHi = NoteAt + NoteLen;
      bool walked = w.Dir(NoteAt + dir, 0);
      if (walked && w.Unordered && !(w.Targets >= 2 && w.TargetsInNote == w.Targets)) {
        walked = false;
        w.Fail(false, "its entries are not in order");
      }
      if (walked) {
        R.Offsets = own ? TIEMakerNoteOffsets::Own : TIEMakerNoteOffsets::Absolute;
        R.LittleEndian = le;
        R.Lo = w.Lo;
        R.Hi = w.Hi;
        R.Targets = w.Targets;
        R.TargetsInNote = w.TargetsInNote;
        R.Dir = NoteAt + dir;
        if (!own) {
          R.Fields = std::move(w.Fields);
          R.Refs = std::move(w.Refs);
        }
        return R;
      }
      if (w.Shaped && why.empty()) why = w.Why;
      shaped = shaped || w.Shaped;
    }
  }
  // Bytes that are no directory hold no offsets this code can know of.
  if (!shaped && row == 0) return R;
  R.Movable = false;
  R.Why = "the maker note cannot be moved: " + (why.empty() ? std::string("its directory cannot be read") : why);
  return R;
}

TNoteSearch SearchNote(const std::vector<uint8_t>& Note, bool ExifLittleEndian, int64_t OldOffset,
                       TIEMakerNoteOffsets Only) {
  return SearchNote(Note.data(), Note.size(), 0, Note.size(), ExifLittleEndian, OldOffset, Only);
}

// Adds Moved to the offset fields S found in View; false with the reason
// when one would leave the 32-bit range (View unchanged).
bool MoveFields(std::vector<uint8_t>& View, TNoteSearch& S, int64_t Moved, std::string& Reason) {
  const bool le = S.LittleEndian;
  for (size_t f : S.Fields) {
    const int64_t v = int64_t(IEGet32(&View[f], !le)) + Moved;
    if (v < 0 || v > int64_t(std::numeric_limits<uint32_t>::max())) {
      Reason = "the maker note would move beyond 4 GB";
      return false;
    }
  }
  std::sort(S.Fields.begin(), S.Fields.end());
  S.Fields.erase(std::unique(S.Fields.begin(), S.Fields.end()), S.Fields.end());
  for (size_t f : S.Fields) {
    const uint32_t v = uint32_t(int64_t(IEGet32(&View[f], !le)) + Moved);
    le ? IEPutLE32(&View[f], v) : IEPutBE32(&View[f], v);
  }
  return true;
}

}  // namespace

TIEMakerNoteOffsets IEMakerNoteOffsets(const std::vector<uint8_t>& Note, bool ExifLittleEndian, int64_t Offset) {
  return SearchNote(Note, ExifLittleEndian, Offset, TIEMakerNoteOffsets::Unknown).Offsets;
}

TIEMakerNoteOffsets TIETagsHandler::UnparsedOffsets() const {
  if (fUnparsedOffset < 0) return TIEMakerNoteOffsets::Unknown;
  return IEMakerNoteOffsets(fUnparsedData, fUnparsedLittleEndian, fUnparsedOffset);
}

TIEMakerNoteOffsets IEMakerNoteReach(const uint8_t* Tiff, size_t Size, size_t NoteAt, size_t NoteLen,
                                     bool ExifLittleEndian, size_t& First, size_t& End, int64_t ViewOffset) {
  constexpr auto kNone = TIEMakerNoteOffsets::Unknown;
  if (NoteAt > Size || NoteLen > Size - NoteAt) return kNone;
  const std::vector<uint8_t> Note(Tiff + NoteAt, Tiff + NoteAt + NoteLen);
  if (SearchNote(Note, ExifLittleEndian, int64_t(NoteAt) + ViewOffset, kNone).Movable) return kNone;
  // Over the whole structure small offsets read as a tree from either base;
  // the base under which more of the note's values lie inside it wins, and
  // most of them must.
  TNoteSearch Best;
  for (TIEMakerNoteOffsets Base : {TIEMakerNoteOffsets::Absolute, TIEMakerNoteOffsets::Own}) {
    TNoteSearch S = SearchNote(Tiff, Size, NoteAt, NoteLen, ExifLittleEndian, ViewOffset, Base);
    if (S.Offsets != kNone && S.Targets > 0 && (Best.Offsets == kNone || S.TargetsInNote > Best.TargetsInNote))
      Best = std::move(S);
  }
  if (Best.Offsets == kNone || 2 * Best.TargetsInNote < Best.Targets) return kNone;
  First = std::min(NoteAt, Best.Lo);
  End = std::max(NoteAt + NoteLen, Best.Hi);
  if (End - First > kMaxMakerNoteSpan) return kNone;
  return Best.Offsets;
}

TIEMakerNoteOffsets IEMakerNoteCarry(const uint8_t* Tiff, size_t Size, size_t NoteAt, size_t NoteLen,
                                     bool ExifLittleEndian, std::vector<uint8_t>& Span) {
  constexpr auto kNone = TIEMakerNoteOffsets::Unknown;
  Span.clear();
  if (NoteAt > Size || NoteLen > Size - NoteAt) return kNone;
  const TNoteSearch S =
      SearchNote(Tiff, Size, NoteAt, NoteLen, ExifLittleEndian, 0, TIEMakerNoteOffsets::Absolute);
  if (S.Offsets != TIEMakerNoteOffsets::Absolute || 2 * S.TargetsInNote < S.Targets) return kNone;
  std::vector<uint8_t> Out(Tiff + NoteAt, Tiff + NoteAt + NoteLen);
  size_t Carried = 0;
  for (const TNoteWalk::TRef& R : S.Refs) {
    if (R.At >= NoteAt && R.At + R.Len <= NoteAt + NoteLen) continue;
    // Only plain values elsewhere, named from the note's own directories.
    if (R.SubDir || R.Field < NoteAt || R.Field + 4 > NoteAt + NoteLen) return kNone;
    if (Out.size() % 2 != 0) Out.push_back(0);
    const uint64_t At = uint64_t(NoteAt) + Out.size();
    if (At > std::numeric_limits<uint32_t>::max() || Out.size() + R.Len > kMaxMakerNoteSpan) return kNone;
    Out.insert(Out.end(), Tiff + R.At, Tiff + R.At + R.Len);
    uint8_t* F = &Out[R.Field - NoteAt];
    S.LittleEndian ? IEPutLE32(F, uint32_t(At)) : IEPutBE32(F, uint32_t(At));
    ++Carried;
  }
  if (Carried == 0) return kNone;
  Span = std::move(Out);
  return TIEMakerNoteOffsets::Absolute;
}

bool IERelocateMakerNoteSpan(std::vector<uint8_t>& Span, size_t NoteAt, size_t NoteLen, bool ExifLittleEndian,
                             TIEMakerNoteOffsets Offsets, int64_t OldOffset, int64_t NewOffset, std::string& Reason) {
  if (OldOffset == NewOffset || Offsets == TIEMakerNoteOffsets::Own) return true;
  TNoteSearch S = SearchNote(Span.data(), Span.size(), NoteAt, NoteLen, ExifLittleEndian, OldOffset, Offsets);
  if (S.Offsets == TIEMakerNoteOffsets::Unknown) {
    Reason = S.Why.empty() ? "the maker note cannot be moved: its directory cannot be read" : S.Why;
    return false;
  }
  return S.Offsets == TIEMakerNoteOffsets::Own || MoveFields(Span, S, NewOffset - OldOffset, Reason);
}

bool IERelocateMakerNote(std::vector<uint8_t>& Note, bool ExifLittleEndian, int64_t OldOffset, int64_t NewOffset,
                         std::string& Reason, TIEMakerNoteOffsets Offsets) {
  if (OldOffset == NewOffset || Note.size() < 2 || Offsets == TIEMakerNoteOffsets::Own) return true;
  TNoteSearch S = SearchNote(Note, ExifLittleEndian, OldOffset, Offsets);
  if (!S.Movable) {
    Reason = S.Why;
    return false;
  }
  if (S.Offsets != TIEMakerNoteOffsets::Absolute) return true;
  // A pointer to data inside the note (a preview kept among its values)
  // moves with them.
  const int64_t end = OldOffset + int64_t(Note.size());
  for (const TIEMakerNotePointer& P : IEMakerNotePointers(Note.data(), Note.size(), ExifLittleEndian, OldOffset))
    if (!P.OwnBase && P.LittleEndian == S.LittleEndian && P.Target(OldOffset) >= OldOffset &&
        P.Target(OldOffset) + int64_t(P.Length) <= end)
      S.Fields.push_back(P.Field);
  return MoveFields(Note, S, NewOffset - OldOffset, Reason);
}

// ---- pointers from a maker note to data elsewhere in its file ----

namespace {

// A maker's start/length pair: in the note's directory (SubDir 0) or in the
// sub-directory SubDir points at.
struct TNotePointerTags {
  std::string_view Signature;
  uint16_t SubDir, Start, Length;
};

constexpr TNotePointerTags kNotePointerTags[] = {
    {{"OLYMP", 5}, 0, 0x0088, 0x0089},
    {{"OLYMP", 5}, 0x2020, 0x0101, 0x0102},
    {{"EPSON", 5}, 0, 0x0088, 0x0089},
    {{"QVC\0", 4}, 0, 0x0004, 0x0003},
    {{"AOC\0", 4}, 0, 0x0004, 0x0003},
};

// The entry of Tag in the directory at Dir of Note (its 12 bytes), or null.
const uint8_t* FindNoteEntry(const uint8_t* Note, size_t Len, size_t Dir, bool LE, uint16_t Tag) {
  if (Dir + 2 > Len) return nullptr;
  const size_t n = IEGet16(Note + Dir, !LE);
  for (size_t i = 0; i < n && Dir + 2 + kEntryBytes * (i + 1) <= Len; ++i) {
    const uint8_t* e = Note + Dir + 2 + kEntryBytes * i;
    if (IEGet16(e, !LE) == Tag) return e;
  }
  return nullptr;
}

// The single LONG (or SHORT) value of an entry.
bool SingleNumber(const uint8_t* E, bool LE, uint32_t& V) {
  if (E == nullptr || IEGet32(E + 4, !LE) != 1) return false;
  const uint16_t type = IEGet16(E + 2, !LE);
  if (type == ttLong || type == ttLongOffset) V = IEGet32(E + 8, !LE);
  else if (type == ttShort) V = IEGet16(E + 8, !LE);
  else return false;
  return true;
}

}  // namespace

std::vector<TIEMakerNotePointer> IEMakerNotePointers(const uint8_t* Note, size_t Len, bool ExifLittleEndian,
                                                     int64_t Offset) {
  std::vector<TIEMakerNotePointer> R;
  bool known = false;
  for (const TNotePointerTags& P : kNotePointerTags)
    known = known || (Len >= P.Signature.size() && std::memcmp(Note, P.Signature.data(), P.Signature.size()) == 0);
  if (!known) return R;
  const TNoteSearch S = SearchNote(Note, Len, 0, Len, ExifLittleEndian, Offset, TIEMakerNoteOffsets::Unknown);
  if (S.Offsets == TIEMakerNoteOffsets::Unknown) return R;
  const bool own = S.Offsets == TIEMakerNoteOffsets::Own, le = S.LittleEndian;
  for (const TNotePointerTags& P : kNotePointerTags) {
    if (Len < P.Signature.size() || std::memcmp(Note, P.Signature.data(), P.Signature.size()) != 0) continue;
    size_t dir = S.Dir;
    if (P.SubDir != 0) {
      uint32_t at = 0;
      if (!SingleNumber(FindNoteEntry(Note, Len, S.Dir, le, P.SubDir), le, at)) continue;
      const int64_t d = own ? int64_t(at) : int64_t(at) - Offset;
      if (d < 0 || uint64_t(d) + 2 > Len) continue;
      dir = size_t(d);
    }
    const uint8_t* start = FindNoteEntry(Note, Len, dir, le, P.Start);
    const uint8_t* length = FindNoteEntry(Note, Len, dir, le, P.Length);
    TIEMakerNotePointer Ptr;
    if (!SingleNumber(start, le, Ptr.Start) || !SingleNumber(length, le, Ptr.Length)) continue;
    if (Ptr.Start == 0 || Ptr.Length == 0 || IEGet16(start + 2, !le) == ttShort) continue;
    Ptr.Field = size_t(start - Note) + 8;
    Ptr.LengthField = size_t(length - Note) + 8;
    Ptr.LengthTag = P.Length;
    Ptr.OwnBase = own;
    Ptr.LittleEndian = le;
    Ptr.Tag = P.Start;
    R.push_back(Ptr);
  }
  return R;
}
