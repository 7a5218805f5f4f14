// DICOM reader: the data set walk, frame location and the entry points.
#include "codecs/dicom/iedicomread.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include "record/iebufstreams.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "record/ioparams.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlexcept.h"

// Walks a DICOM data set, gathers its tags and image attributes, and cuts out the bytes of the
// wanted frame for the pixel decoders. ReadHeader must run first, then ReadTags, then GetImage,
// because each relies on context fields and on the stream position the one before it left. ReadTag
// and ReadSequence call each other to follow nested data, and Interpret turns the elements that
// describe the image into fields. Messages collect in the context's Progress, from which the entry
// points copy them to the caller. The settings object is a single static one, shared by all reads.
TIEDicomSettings& IEDicomSettings() {
  static TIEDicomSettings Settings;
  return Settings;
}

namespace {

constexpr uint16_t kItemGroup = 0xFFFE, kItem = 0xE000, kItemDelim = 0xE00D, kSeqDelim = 0xE0DD;
// A length of all ones states no length: the value ends at a delimiter item instead.
constexpr uint32_t kUndefined = 0xFFFFFFFFu;
constexpr int kPreamble = 128;

bool IsTag(uint16_t g, uint16_t e, uint16_t G, uint16_t E) { return g == G && e == E; }

// VRs of later editions of the standard: explicit elements with two reserved
// bytes and a 32-bit length. UC is text, the others binary.
TIEDicomTagType LongFormNewVR(const char* v) {
  static const char* const kNames[] = {"UC", "OL", "OD", "OV", "SV", "UV"};
  // Compares just the two letters, so v needs no terminating zero.
  for (const char* n : kNames)
    if (v[0] == n[0] && v[1] == n[1]) return n[0] == 'U' && n[1] == 'C' ? dvUT : dvUN;
  return dvUnknown;
}


// The first value of a decimal string ("\"-separated), either separator;
// Default when it is not a finite number.
double FirstDecimal(const std::string& Text, double Default) {
  // Only the part before the first backslash counts: "40\80" gives 40.
  std::string t = DicomTrim(Text.substr(0, Text.find('\\')));
  // from_chars rejects a leading plus sign, so it is removed; "+1,5" is read as 1.5.
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  for (char& c : t)
    if (c == ',') c = '.';
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text has to be a number: "40HU" gives Default, not 40.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return Default;
  return v;
}


}  // namespace

TDicomReadContext::TDicomReadContext(TStream& Stream, TProgressRec& AProgress)
    : Progress(AProgress) {
  fStream = std::make_unique<TIEBufferedReadStream>(Stream, 65536, IEGetGlobalSettings().UseRelativeStreams);
  // Later bounds checks measure against this size, taken once at the start.
  StreamSize = fStream->Size();
}

TDicomReadContext::~TDicomReadContext() = default;

bool TDicomReadContext::Fail(const std::string& Reason) { return IEFail(Progress, Reason); }

int64_t TDicomReadContext::Pos() { return fStream->Position(); }
void TDicomReadContext::Seek(int64_t P) { fStream->SetPosition(P); }

bool TDicomReadContext::Read(void* Buffer, int64_t Count) {
  if (Count <= 0) return true;
  const int64_t got = fStream->Read(Buffer, Count);
  // What could not be read is zeroed, so U16 and U32 give zeros past the end instead of stale
  // memory, and only callers that care need test the result.
  if (got < Count) std::memset(static_cast<uint8_t*>(Buffer) + std::max<int64_t>(got, 0), 0, (size_t)(Count - std::max<int64_t>(got, 0)));
  return got == Count;
}

uint16_t TDicomReadContext::U16(bool Swap) {
  uint8_t b[2];
  Read(b, 2);
  return Swap ? IEGetBE16(b) : IEGetLE16(b);
}

uint32_t TDicomReadContext::U32(bool Swap) {
  uint8_t b[4];
  Read(b, 4);
  return Swap ? IEGetBE32(b) : IEGetLE32(b);
}

// Decides between a file with the 128-byte preamble and a bare data set. On a match the position
// stays behind "DICM"; otherwise it returns to the start and the elements are taken as implicit
// VR.
void TDicomReadContext::ReadHeader() {
  const int64_t start = Pos();
  uint8_t magic[4] = {};
  if (start + kPreamble + 4 <= StreamSize) {
    Seek(start + kPreamble);
    Read(magic, 4);
  }
  if (std::memcmp(magic, "DICM", 4) == 0) {
    Implicit = false;
  } else {
    Seek(start);
    Implicit = true;
  }
}

void TDicomReadContext::ReadTags(TIOParams& Params) {
  // The caller's parameters act as defaults and stay in force where the data set has no such
  // element.
  RescaleIntercept = Params.DICOM_RescaleIntercept;
  RescaleSlope = Params.DICOM_RescaleSlope;
  // The parameters' zero window means "not given" (a width below 1 is no window).
  WindowCenter = Params.DICOM_WindowWidth >= 1 ? Params.DICOM_WindowCenter : kNotGiven;
  WindowWidth = Params.DICOM_WindowWidth >= 1 ? Params.DICOM_WindowWidth : kNotGiven;
  IOParams = &Params;
  TIEDicomTags& tags = Params.DICOM_Tags();
  tags.Clear();
  while (Pos() < StreamSize && !Progress.IsAborting()) {
    const TTagResult r = ReadTag(tags, StreamSize, 0, true, true);
    // The walk ends at the main pixel data, so elements behind them are not collected. A JPEG
    // thumbnail met before them does not end it.
    if (r == trPixelData || r == trEnd) break;
  }
}

// Reads one element at the current position, adds it to Tags and leaves the position behind its
// value. Limit is the end of the enclosing item, sequence or file. Interp passes the element on to
// Interpret; TopLevel is false inside sequences, where neither pixel data nor a cut file may be
// recorded.
TDicomReadContext::TTagResult TDicomReadContext::ReadTag(TIEDicomTags& Tags, int64_t Limit, int Depth,
                                                         bool TopLevel, bool Interp) {
  const int64_t tagPos = Pos();
  // Tag and length, or tag, VR and short length, take at least 8 bytes.
  if (tagPos + 8 > Limit) {
    if (TopLevel && tagPos < Limit && Limit == StreamSize) {
      CutPos = tagPos;
      // The group of the element the bytes would begin, as far as they go.
      constexpr uint16_t kPixelDataGroup = 0x7FE0;
      uint8_t head[2] = {};
      const bool group = Limit - tagPos >= 2 && Read(head, 2);
      const uint16_t g = LittleEndian ? uint16_t(head[0] | head[1] << 8) : uint16_t(head[0] << 8 | head[1]);
      // Tags ascend within a data set, so a group above 7FE0 means the pixel data could no longer
      // follow and the file was not cut before them. With fewer than two bytes that cannot be
      // told, and a cut is assumed possible.
      CutMayBeElement = !group || g <= kPixelDataGroup;
    }
    // The larger of the two, so the position is not moved backwards.
    Seek(std::max(tagPos, Limit));
    return trEnd;
  }
  // Read as little-endian first, because group 2 has that order even in a big-endian file. In such
  // a file the bytes 00 28 arrive as 0x2800 and are turned into 0x0028 below.
  uint16_t g = U16(false), e = U16(false);
  if (g != 2 && !LittleEndian) {
    g = (uint16_t)((g >> 8) | (g << 8));
    e = (uint16_t)((e >> 8) | (e << 8));
  }
  const bool swap = g != 2 && !LittleEndian;
  if (g == kItemGroup && (e == kItemDelim || e == kSeqDelim)) {
    // A delimiter has no VR, only a 32-bit length, which is skipped.
    U32(swap);
    return e == kItemDelim ? trItemDelimiter : trSequenceDelimiter;
  }
  const TIEDicomDictEntry* de = DicomDictionaryLookup(g, e);
  TIEDicomTagType type;
  if (de != nullptr) {
    // The dictionary's type takes precedence; the VR in the file only settles types the dictionary
    // leaves open.
    type = de->VR;
  } else {
    // An unknown tag whose undefined length is followed by an item is a
    // sequence.
    uint8_t peek[8] = {};
    const int64_t here = Pos();
    Read(peek, 8);
    Seek(here);
    // In implicit VR the tag is followed at once by the length, and then by the first item's tag,
    // whose bytes FE FF 00 E0 read as 0xE000FFFE.
    type = IEGetLE32(peek) == kUndefined && IEGetLE32(peek + 4) == 0xE000FFFEu ? dvSQ : dvUN;
  }
  char vr[3] = {};
  // Taken as a VR on trial. If the two bytes are none, they are the first half of a 32-bit length,
  // and the branches below step back over them.
  Read(vr, 2);
  TIEDicomTagType v = DicomTagTypeFromName(vr);
  const TIEDicomTagType newer = LongFormNewVR(vr);
  uint32_t rawLen;
  if (newer != dvUnknown && g != kItemGroup) {
    if (type == dvUN || type == dvUSorSS || type == dvUnknown) type = newer;
    // These VRs have two reserved bytes before their 32-bit length.
    U16(false);
    rawLen = U32(swap);
  } else if (v != dvUnknown || g == 2) {
    if (type == dvUN || type == dvUSorSS) type = v;
    if ((Implicit && v == dvUnknown) || type == dvUnknown) {
      Seek(Pos() - 2);
      rawLen = U32(swap);
    } else if (DicomIsLongFormType(v)) {
      U16(false);
      rawLen = U32(swap);
    } else {
      // The remaining explicit VRs have a 16-bit length directly behind the VR.
      rawLen = U16(swap);
    }
  } else {
    Seek(Pos() - 2);
    rawLen = U32(swap);
  }
  const bool undefined = rawLen == kUndefined;
  const int64_t len = undefined ? -1 : (int64_t)rawLen;
  // An unknown-VR element of undefined length holds a sequence (in implicit
  // VR, which the element walk detects by itself).
  if (undefined && type == dvUN) type = dvSQ;
  const int64_t valuePos = Pos();
  // A value that runs past the file's end: a cut file. Its bytes are not
  // read as elements.
  if (TopLevel && Limit == StreamSize && (valuePos > Limit || (len > 0 && valuePos + len > Limit)) &&
      !IsTag(g, e, 0x7FE0, 0x0010)) {
    // Kept for NoImageReason to say where the file broke off. Pixel data are exempt from this
    // test, because frames that lie wholly inside the file can still be read.
    CutPos = tagPos;
    CutGroup = g;
    CutElement = e;
    CutLength = len;
    Seek(Limit);
    return trEnd;
  }

  if (IsTag(g, e, 0x7FE0, 0x0010)) {
    uint8_t p4[4] = {};
    Read(p4, 4);
    Seek(valuePos);
    // The start of a JFIF file, in plain order or with the bytes of each 16-bit word exchanged.
    // With a stated length it is a thumbnail; encapsulated data would begin with an item tag and
    // have no stated length.
    const bool jfif = (p4[0] == 0xFF && p4[1] == 0xD8 && p4[2] == 0xFF && p4[3] == 0xE0) ||
                      (p4[0] == 0xD8 && p4[1] == 0xFF && p4[2] == 0xE0 && p4[3] == 0xFF);
    if (jfif && !undefined) {
      ThumbPos = valuePos;
      ThumbLen = len;
    } else if (TopLevel) {
      ImagePos = valuePos;
      ImageLen = len;
      // Normally the pixel bytes are left unread and the walk ends. If the main image tag is to be
      // kept, its value is loaded into the tag list too, but only when its length is known.
      if (!IEDicomSettings().DICOMKeepMainImageTag || undefined) return trPixelData;
    }
  }

  std::vector<uint8_t> value;
  std::vector<std::unique_ptr<TIEDicomTags>> items;
  bool hasValue = false;
  if (type == dvSQ && (undefined || (len > 0 && valuePos + len <= Limit))) {
    if (IECheckNesting(Progress, "DICOM", "sequence", Depth + 1)) {
      // Items of a top-level sequence are usually not interpreted: the rows and columns of an
      // embedded icon image, for one, would overwrite those of the main image. Sequence
      // (5200,9229) is the exception, and sequences nested in it inherit the permission.
      const bool sub = (Interp && !TopLevel) || IsTag(g, e, 0x5200, 0x9229);
      ReadSequence(items, valuePos, undefined ? Limit : valuePos + len, Depth + 1, sub);
    }
    // The declared length decides where the next element starts, however far the items were read.
    if (!undefined) Seek(valuePos + len);
    // A sequence in which no item was found keeps its raw bytes as a value, so its content is not
    // lost.
    if (items.empty() && !undefined && len > 0) {
      value.resize((size_t)len);
      Seek(valuePos);
      Read(value.data(), len);
      hasValue = true;
    }
  } else if (len > 0 && valuePos + len <= Limit) {
    if (!IsTag(g, e, 0x7FE0, 0x0010) && !IECheckMetadata(Progress, "DICOM", "element value", len, fMetaTotal)) {
      // Moving to the limit makes the enclosing loop stop as well, so no further values are read
      // at this level.
      Seek(Limit);
      return trEnd;
    }
    value.resize((size_t)len);
    Read(value.data(), len);
    // Values are kept little-endian from here on, which is why Interpret reads numbers without
    // regard to the file's byte order.
    if (swap) DicomSwapValue(type, value.data(), len);
    hasValue = true;
  }
  static const uint8_t kEmpty = 0;
  // Three cases stay apart: bytes with their length, an empty value as a valid pointer with length
  // 0, and no value as null with length -1.
  const void* data = hasValue ? value.data() : (len == 0 ? &kEmpty : nullptr);
  Tags.AddTag(g, e, type, data, hasValue ? (int32_t)len : (len == 0 ? 0 : -1), std::move(items));
  if (Interp) {
    // A sorted list has to be searched for the new tag; in an unsorted one it is the last.
    const TIEDicomTag* t = Tags.GetTag(Tags.Sorted() ? Tags.IndexOf(g, e) : Tags.Count() - 1);
    if (t != nullptr && t->Group == g && t->Element == e) {
      uint32_t v1 = 0;
      int size = DicomElementSize(type);
      if (type == dvUSorSS) size = 2;
      // Only a value of exactly one number counts: a 2-byte type with 4 bytes of data leaves v1 at
      // 0.
      if (hasValue && len == size) v1 = size == 2 ? IEGetLE16(value.data()) : size == 4 ? IEGetLE32(value.data()) : value[0];
      Interpret(g, e, *t, v1);
    }
  }
  return IsTag(g, e, 0x7FE0, 0x0010) && TopLevel && ImagePos >= 0 ? trPixelData : trElement;
}

// Reads items from Start until the sequence delimiter, the limit or something that is not an item.
// Each item becomes a tag list of its own.
void TDicomReadContext::ReadSequence(std::vector<std::unique_ptr<TIEDicomTags>>& Items, int64_t Start, int64_t Limit,
                                     int Depth, bool Interp) {
  Seek(Start);
  const bool swap = !LittleEndian;
  while (Pos() + 8 <= Limit && !Progress.IsAborting()) {
    const int64_t itemPos = Pos();
    const uint16_t g = U16(swap), e = U16(swap);
    const uint32_t d = U32(swap);
    if (g == kItemGroup && e == kSeqDelim) break;
    if (g != kItemGroup || e != kItem) {
      // Steps back before the foreign tag, so that the caller can read it as an element when the
      // sequence had no stated length.
      Seek(itemPos);
      break;
    }
    // An empty item stays an (empty) list, so the item count is kept.
    auto item = std::make_unique<TIEDicomTags>();
    item->SetSorted(false);
    if (d == 0) {
      Items.push_back(std::move(item));
      continue;
    }
    // An item that claims more than its sequence has left is cut at the sequence's end.
    const int64_t itemEnd = d == kUndefined ? Limit : std::min<int64_t>(Pos() + d, Limit);
    while (Pos() < itemEnd && !Progress.IsAborting()) {
      const int64_t before = Pos();
      const TTagResult r = ReadTag(*item, itemEnd, Depth, false, Interp);
      // The last test guards against an endless loop should an element leave the position where it
      // was.
      if (r == trEnd || r == trItemDelimiter || Pos() <= before) break;
      // A sequence delimiter inside an item means that the item's own delimiter is absent; it
      // closes both, and the item read so far is kept.
      if (r == trSequenceDelimiter) {
        Items.push_back(std::move(item));
        return;
      }
    }
    // Skips whatever the element walk left unread in an item of stated length.
    if (d != kUndefined) Seek(itemEnd);
    Items.push_back(std::move(item));
  }
}

// Copies the elements that matter for decoding into context fields, where a later element
// overrides an earlier one. V1 holds a single binary number and is 0 when the value had another
// size.
void TDicomReadContext::Interpret(uint16_t g, uint16_t e, const TIEDicomTag& Tag, uint32_t V1) {
  // The value need not end in a zero byte, so the search for one is bounded by DataLen.
  const std::string text = Tag.HasValue() && DicomIsTextType(Tag.DataType)
                               ? std::string(reinterpret_cast<const char*>(Tag.Data.data()),
                                             strnlen(reinterpret_cast<const char*>(Tag.Data.data()), (size_t)Tag.DataLen))
                               : std::string();
  const auto channel = [&](uint16_t base) { return (int)(e - base); };
  if (g == 0x0002 && e == 0x0010) {
    TransferSyntax = DicomTrim(text);
    // Takes effect from the first element after group 2, since ReadTag does not swap group 2
    // itself.
    if (TransferSyntax == "1.2.840.10008.1.2.2") LittleEndian = false;
    return;
  }
  if (g != 0x0028) return;
  switch (e) {
    case 0x0002: SamplesPerPixel = (int32_t)V1; break;
    case 0x0004: {
      PhotometricInterpretation = DicomTrim(text);
      for (char& c : PhotometricInterpretation) c = (char)std::toupper((unsigned char)c);
      break;
    }
    case 0x0006: PlanarConfiguration = (int32_t)V1; break;
    case 0x0008: {
      const std::string t = DicomTrim(text);
      int32_t n = 1;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      // Text that is not entirely a whole number counts as one frame; a readable 0 is kept and
      // refused later by CheckAttributes.
      FrameCount = ec == std::errc() && end == t.data() + t.size() ? n : 1;
      break;
    }
    case 0x0010: Height = (int32_t)V1; break;
    case 0x0011: Width = (int32_t)V1; break;
    case 0x0100:
      BitsAllocated = (int32_t)V1;
      BytesPerChannel = std::max<int32_t>(BytesPerChannel, (int32_t)((V1 + 7) / 8));
      // Whichever of allocated and stored bits comes alone also fills the other; each overrides
      // that guess when its own element arrives.
      if (BitsStored == 0) BitsStored = (int32_t)V1;
      break;
    case 0x0101:
      BitsStored = (int32_t)V1;
      BytesPerChannel = std::max<int32_t>(BytesPerChannel, (int32_t)((V1 + 7) / 8));
      if (BitsAllocated == 0) BitsAllocated = (int32_t)V1;
      break;
    case 0x0102: HighBit = (int32_t)V1; break;
    case 0x0103: PixelRepresentation = (int32_t)V1; break;
    // INT32_MAX tells FindWindow that the data set gave no value, which a plain 0 could not.
    case 0x0106: SmallestImagePixelValue = Tag.HasValue() && Tag.DataLen >= 2 ? (int32_t)V1 : INT32_MAX; break;
    case 0x0107: LargestImagePixelValue = Tag.HasValue() && Tag.DataLen >= 2 ? (int32_t)V1 : INT32_MAX; break;
    case 0x1050: WindowCenter = FirstDecimal(text, kNotGiven); break;
    case 0x1051: WindowWidth = FirstDecimal(text, kNotGiven); break;
    case 0x1052: RescaleIntercept = FirstDecimal(text, 0); break;
    case 0x1053: RescaleSlope = FirstDecimal(text, 1); break;
    case 0x1101: case 0x1102: case 0x1103:
      if (Tag.HasValue() && Tag.DataLen >= 6) {
        const int c = channel(0x1101);
        const uint16_t n = IEGetLE16(Tag.Data.data());
        // 65536 entries do not fit the 16-bit field and are written as 0.
        PaletteEntries[c] = n == 0 ? 65536 : n;
        PaletteFirstMapped[c] = IEGetLE16(Tag.Data.data() + 2);
        PaletteDepth[c] = IEGetLE16(Tag.Data.data() + 4);
      }
      break;
    case 0x1201: case 0x1202: case 0x1203:
      if (Tag.HasValue()) ReadPalette(channel(0x1201), Tag.Data.data(), Tag.DataLen);
      break;
    case 0x1221: case 0x1222: case 0x1223:
      if (Tag.HasValue()) ReadSegmentedPalette(channel(0x1221), Tag.Data.data(), Tag.DataLen);
      break;
    default: break;
  }
}

// A map holds the descriptor's entry count (the data's word count when no
// descriptor came first); 8-bit entries are stretched to 16 bits.
void TDicomReadContext::ReadPalette(int c, const uint8_t* Data, int64_t Length) {
  const int64_t words = Length / 2;
  // When the descriptor promises more entries than the data hold, the rest of the map stays 0.
  const int64_t n = PaletteEntries[c] > 0 ? PaletteEntries[c] : std::min<int64_t>(words, 65536);
  Map[c].assign((size_t)n, 0);
  for (int64_t i = 0; i < std::min(n, words); ++i) {
    const uint16_t w = IEGetLE16(Data + 2 * i);
    // Multiplying by 257 repeats the byte, 0x80 becoming 0x8080, so that 255 reaches the full
    // 65535.
    Map[c][(size_t)i] = PaletteDepth[c] == 8 ? (uint16_t)((w & 0xFF) * 257) : w;
  }
}

// Segmented palette data: discrete (0), linear (1) and indirect (2)
// segments; indirect references are followed one level deep only (a
// reference into other indirect segments would loop).
void TDicomReadContext::ReadSegmentedPalette(int c, const uint8_t* Data, int64_t Length) {
  // Expands the segments into a plain list first and then copies it into a map of the full size,
  // with zeros for entries the segments did not supply.
  const int64_t n = PaletteEntries[c] > 0 ? PaletteEntries[c] : 65536;
  const int64_t words = Length / 2;
  std::vector<uint16_t> lut;
  lut.reserve((size_t)n);
  // Words past the end read as 0, so a cut segment header needs no test of its own.
  const auto word = [&](int64_t i) { return i < words ? IEGetLE16(Data + 2 * i) : (uint16_t)0; };
  std::function<void(int64_t, int64_t, int)> run = [&](int64_t from, int64_t segments, int depth) {
    int64_t i = from;
    // A negative segment count means to go on to the end of the data; the table size stops every
    // run as well, so lut cannot outgrow the map.
    for (int64_t s = 0; (segments < 0 || s < segments) && i < words && (int64_t)lut.size() < n; ++s) {
      const uint16_t op = word(i);
      const int64_t len = word(i + 1);
      if (op == 0) {
        for (int64_t k = 0; k < len && i + 2 + k < words && (int64_t)lut.size() < n; ++k) lut.push_back(word(i + 2 + k));
        i += 2 + len;
      } else if (op == 1) {
        const int64_t y0 = lut.empty() ? 0 : lut.back(), y1 = word(i + 2);
        // Interpolates from the last entry to y1, leaving out the start and including the end:
        // from 100 to 200 in 4 steps gives 125, 150, 175, 200. A length of 0 skips the loop and
        // with it the division.
        for (int64_t k = 1; k <= len && (int64_t)lut.size() < n; ++k) lut.push_back((uint16_t)(y0 + k * (y1 - y0) / len));
        i += 3;
      } else if (op == 2) {
        // The byte offset of the referenced segments, low word first; it is halved to a word
        // index, and odd offsets are passed over. Here len counts segments, not entries.
        const int64_t off = (int64_t)word(i + 2) | ((int64_t)word(i + 3) << 16);
        if (depth == 0 && off % 2 == 0) run(off / 2, len, 1);
        i += 4;
      } else {
        // An unknown opcode is skipped as a single word, which keeps the loop moving.
        i += 1;
      }
    }
  };
  run(0, -1, 0);
  std::vector<uint16_t>& m = Map[c];
  m.assign((size_t)n, 0);
  std::copy(lut.begin(), lut.end(), m.begin());
  // Raises a negative first mapped value to 0, so that ApplyPalette does not shift its indices by
  // it.
  PaletteFirstMapped[c] = std::max(PaletteFirstMapped[c], 0);
}

// Establishes the ranges the decoders compute with: DecodeNative's shifts and masks and
// DecodeRle's segment count depend on them. It must run before the size of a frame is calculated.
bool TDicomReadContext::CheckAttributes() {
  if (Width < 1 || Height < 1)
    return Fail(IEFormat("DICOM: image of %d x %d pixels (rows and columns must be at least 1)", Width, Height));
  if (SamplesPerPixel != 1 && SamplesPerPixel != 3)
    return Fail(IEFormat("DICOM: %d samples per pixel are not supported (1 or 3)", SamplesPerPixel));
  if (BitsAllocated < 1 || BitsAllocated > 32 || BitsStored < 1 || BitsStored > BitsAllocated)
    return Fail(IEFormat("DICOM: bits stored %d and bits allocated %d (need 1 <= stored <= allocated <= 32)",
                         BitsStored, BitsAllocated));
  // An impossible high bit is repaired, not refused: the samples are then taken from bit 0, which
  // makes the shift in DecodeNative 0.
  if (HighBit < BitsStored - 1 || HighBit >= BitsAllocated) HighBit = BitsStored - 1;
  if (FrameCount < 1) return Fail(IEFormat("DICOM: number of frames %d (must be at least 1)", FrameCount));
  return IECheckCount(Progress, "DICOM", "frames", FrameCount);
}

// Gives the extent of the main pixel data's value. For encapsulated data the end is known only
// after the fragments have been walked.
bool TDicomReadContext::PixelDataElement(int64_t& Start, int64_t& Length) {
  if (ImagePos < 0) return false;
  Start = ImagePos;
  if (ImageLen >= 0) {
    if (ImagePos + ImageLen > StreamSize) return false;
    Length = ImageLen;
    return true;
  }
  if (!ListFragments()) return false;
  Length = fPixelEnd - ImagePos;
  return true;
}

// The items of encapsulated pixel data: the basic offset table and the
// fragments up to the sequence delimiter, each inside the stream.
bool TDicomReadContext::ListFragments() {
  // The list is kept, so reading many frames walks the fragments only once.
  if (fFragmentsListed) return true;
  Seek(ImagePos);
  const uint16_t g = U16(false), e = U16(false);
  if (g != kItemGroup || e != kItem) return Fail("DICOM: encapsulated pixel data do not start with the offset table item");
  const uint32_t t = U32(false);
  // Tested before the table is sized, so a false length cannot cause a huge allocation.
  if (t == kUndefined || Pos() + t > StreamSize)
    return Fail(IEFormat("DICOM: offset table of %u bytes runs past the end of the file", t));
  fOffsets.resize(t / 4);
  for (uint32_t& o : fOffsets) o = U32(false);
  // Goes by the stated length, since a table that is not a multiple of 4 bytes was not read to its
  // end above.
  Seek(ImagePos + 8 + t);
  fFirstFragment = Pos();
  // A missing sequence delimiter is accepted: the list then ends with the file.
  while (Pos() + 8 <= StreamSize) {
    const uint16_t fg = U16(false), fe = U16(false);
    const uint32_t len = U32(false);
    if (fg == kItemGroup && fe == kSeqDelim) break;
    if (fg != kItemGroup || fe != kItem) return Fail(IEFormat("DICOM: item (%04X,%04X) found where a pixel data fragment must stand", fg, fe));
    if (len == kUndefined || Pos() + len > StreamSize)
      return Fail(IEFormat("DICOM: pixel data fragment of %u bytes runs past the end of the file", len));
    // The position recorded is that of the data, 8 bytes behind the item's header.
    fFragments.push_back({Pos(), len});
    Seek(Pos() + len);
  }
  fPixelEnd = Pos();
  if (fFragments.empty()) return Fail("DICOM: encapsulated pixel data hold no fragment");
  fFragmentsListed = true;
  return true;
}

// The fragments of frame Index: by the offset table when it has an entry per
// frame; else one frame per fragment when the counts agree; else a new frame
// at every fragment that starts a JPEG or JPEG 2000 code stream.
bool TDicomReadContext::LocateFrame(int Index, std::vector<TDicomFragment>& Parts) {
  if (!ListFragments()) return false;
  Parts.clear();
  const int nf = (int)fFragments.size();
  // A single frame owns all fragments, so its offset table is not consulted.
  if (FrameCount == 1) {
    Parts = fFragments;
    return true;
  }
  std::vector<int> first;  // index of each frame's first fragment
  if ((int64_t)fOffsets.size() >= FrameCount) {
    int k = 0;
    for (int f = 0; f < FrameCount; ++f) {
      // Table offsets count from the header of the first fragment, while Pos lies behind a header,
      // hence the 8: offset 0 must match the first fragment's Pos. Since k only moves forward, the
      // offsets have to ascend.
      const int64_t want = fFirstFragment + fOffsets[(size_t)f] + 8;
      while (k < nf && fFragments[(size_t)k].Pos < want) ++k;
      if (k >= nf || fFragments[(size_t)k].Pos != want)
        return Fail(IEFormat("DICOM: offset table entry %d (%u) does not point at a fragment", f, fOffsets[(size_t)f]));
      first.push_back(k);
    }
  } else if (nf == FrameCount) {
    for (int f = 0; f < nf; ++f) first.push_back(f);
  } else {
    for (int f = 0; f < nf; ++f) {
      uint8_t b[2] = {};
      Seek(fFragments[(size_t)f].Pos);
      Read(b, 2);
      // FF D8 starts a JPEG stream and FF 4F a JPEG 2000 one. The first fragment starts a frame
      // whatever it holds.
      if (f == 0 || (b[0] == 0xFF && (b[1] == 0xD8 || b[1] == 0x4F))) first.push_back(f);
    }
    if ((int)first.size() != FrameCount)
      return Fail(IEFormat("DICOM: %d fragments cannot be split into the %d frames the data set declares", nf, FrameCount));
  }
  const int from = first[(size_t)Index];
  // A frame reaches to the first fragment of the next one, the last frame to the end of the list.
  const int to = Index + 1 < (int)first.size() ? first[(size_t)Index + 1] : nf;
  Parts.assign(fFragments.begin() + from, fFragments.begin() + to);
  return true;
}

// Joins the parts in order into one buffer, because a decoder needs a frame in one piece even when
// it was stored in several fragments.
bool TDicomReadContext::ReadFrameBytes(const std::vector<TDicomFragment>& Parts, std::vector<uint8_t>& Bytes) {
  int64_t total = 0;
  for (const TDicomFragment& p : Parts) total += p.Len;
  Bytes.resize((size_t)total);
  int64_t at = 0;
  for (const TDicomFragment& p : Parts) {
    Seek(p.Pos);
    if (!Read(Bytes.data() + at, p.Len)) return Fail("DICOM: pixel data end before the frame is complete");
    at += p.Len;
  }
  return true;
}

// Fills Params from the gathered attributes, then reads one frame from one of three sources: a
// thumbnail, encapsulated fragments or native data. It can be called again for other frames, as
// DicomReadFrames does; a preview or a null bitmap ends it before pixels are read.
void TDicomReadContext::GetImage(TIEBitmap* DstBitmap, TIOParams& Params, bool Preview, TStream* ImageStream) {
  IOParams = &Params;
  Params.BitsPerSample = BitsStored;
  Params.SamplesPerPixel = SamplesPerPixel;
  Params.SetWidth(Width);
  Params.SetHeight(Height);
  Params.OriginalWidth = Width;
  Params.OriginalHeight = Height;
  Params.SetImageCount(FrameCount);
  Params.DICOM_RescaleIntercept = RescaleIntercept;
  Params.DICOM_RescaleSlope = RescaleSlope;
  // The internal marker for a missing window is not handed out; the parameters show 0, which
  // ReadTags in turn takes as not given.
  Params.DICOM_WindowCenter = WindowCenter == kNotGiven ? 0 : WindowCenter;
  Params.DICOM_WindowWidth = WindowWidth == kNotGiven ? 0 : WindowWidth;
  Params.DICOM_ContainsImage = ImagePos >= 0 || ThumbPos >= 0;
  if (!Params.DICOM_ContainsImage) Params.SetImageCount(0);
  if (Preview) return;
  if (!Params.DICOM_ContainsImage) {
    if (DstBitmap != nullptr) {
      DstBitmap->FreeImage();
      NoImageReason();
    }
    return;
  }
  if (DstBitmap == nullptr) return;
  Bitmap = DstBitmap;
  // The thumbnail serves only when there is no main image. Its JPEG data bring their own size, so
  // the data set's attributes are not checked for it.
  const bool fromThumb = ImagePos < 0;
  if (!fromThumb && !CheckAttributes()) return;
  // An index past the end selects the last frame: 10 in a file of 4 frames becomes 3. The inner
  // max keeps the bounds valid when the frame count was not checked.
  const int index = std::clamp(Params.ImageIndex(), 0, std::max(FrameCount, 1) - 1);
  Params.SetImageIndex(index);
  Params.DICOM_WindowCenterOffset = 0;

  // A window of the Softcopy VOI LUT Sequence replaces the data set's.
  TIEDicomTags& tags = Params.DICOM_Tags();
  if (auto* voi = tags.GetTagChildren(0x0028, 0x3110)) {
    for (auto& item : *voi) {
      int i = -1;
      if (TIEDicomTags* l = tags.FindNestedTag(0x0028, 0x1050, i, item.get())) WindowCenter = FirstDecimal(l->GetTagString(i), kNotGiven);
      if (TIEDicomTags* l = tags.FindNestedTag(0x0028, 0x1051, i, item.get())) WindowWidth = FirstDecimal(l->GetTagString(i), kNotGiven);
      // Only the first item of the sequence is used.
      break;
    }
  }

  std::vector<uint8_t> data;
  if (fromThumb) {
    if (ThumbPos + ThumbLen > StreamSize) {
      Fail("DICOM: JPEG pixel data run past the end of the file");
      return;
    }
    if (!ReadFrameBytes({{ThumbPos, ThumbLen}}, data)) return;
  } else if (ImageLen < 0) {
    std::vector<TDicomFragment> parts;
    if (!LocateFrame(index, parts) || !ReadFrameBytes(parts, data)) return;
  } else {
    // Native data: frames follow each other; 1-bit data are packed across
    // rows and frames, so a frame may start inside a byte.
    const int64_t bitsPerFrame = (int64_t)Width * Height * SamplesPerPixel * BitsAllocated;
    const int64_t firstBit = bitsPerFrame * index;
    // Rounded outwards to whole bytes. For 1-bit frames of 10 x 10 pixels, frame 1 covers bits 100
    // to 199, so from is 12 and to is 25.
    const int64_t from = firstBit / 8, to = (firstBit + bitsPerFrame + 7) / 8;
    if (!IECheckImage(Progress, "DICOM", Width, Height, (int64_t)SamplesPerPixel * BitsAllocated, ImageLen,
                      TIEDataCoding::Uncompressed))
      return;
    // Tests just the requested frame, so the early frames of a cut file still load, with the
    // warning below.
    if (to > ImageLen || ImagePos + to > StreamSize) {
      Fail(IEFormat("DICOM: frame %d needs %lld bytes of pixel data, the file holds %lld", index, (long long)to,
                    (long long)std::min(ImageLen, StreamSize - ImagePos)));
      return;
    }
    if (!ReadFrameBytes({{ImagePos + from, to - from}}, data)) return;
    if (ImagePos + ImageLen > StreamSize)
      IEWarnEndF(Progress, "DICOM: pixel data claim %lld bytes, the file holds %lld", (long long)ImageLen,
                 (long long)(StreamSize - ImagePos));
    if (BitsAllocated == 1 && firstBit % 8 != 0) {
      // Realign the frame to bit 0 (bits are numbered from bit 0 of each byte).
      const int shift = (int)(firstBit % 8);
      // Each byte takes its missing upper bits from the next one; going upwards, that neighbour
      // has not been shifted yet.
      for (size_t i = 0; i < data.size(); ++i)
        data[i] = (uint8_t)((data[i] >> shift) | (i + 1 < data.size() ? data[i + 1] << (8 - shift) : 0));
    }
  }
  // The caller's stream gets the frame as it goes to the decoder, still encoded but joined and
  // aligned.
  if (ImageStream != nullptr) ImageStream->WriteBuffer(data.data(), (int64_t)data.size());
  DecodeFrame(data, fromThumb);
}

// A load that found no pixel data: a file that ends before them fails,
// saying where; a whole data set without them (tags only) loads without an
// image, with a warning that says so.
void TDicomReadContext::NoImageReason() {
  // A stated length here means that ReadTag stopped inside a value, which is certainly a cut file;
  // the next case is a cut element header, and the last two are whole data sets that only earn a
  // warning.
  if (CutPos >= 0 && CutLength >= 0)
    Fail(IEFormat("DICOM: the file ends at byte %lld, inside element (%04X,%04X) at byte %lld whose value of %lld "
                  "bytes runs past it, before the pixel data; probably a truncated file",
                  (long long)StreamSize, CutGroup, CutElement, (long long)CutPos, (long long)CutLength));
  else if (CutPos >= 0 && CutMayBeElement)
    Fail(IEFormat("DICOM: the file ends at byte %lld, inside the element header at byte %lld, before the pixel "
                  "data; probably a truncated file", (long long)StreamSize, (long long)CutPos));
  else if (CutPos >= 0)
    IEWarnF(Progress,
            "DICOM: the data set holds no pixel data element (7FE0,0010): its last element ends at byte %lld, "
            "and the %lld bytes after it are too few for another element",
            (long long)CutPos, (long long)(StreamSize - CutPos));
  else
    IEWarnF(Progress, "DICOM: the data set (%lld bytes) holds no pixel data element (7FE0,0010)",
            (long long)StreamSize);
}

// ---- entry points ---------------------------------------------------------------------

void ReadDicomStream(TStream& Stream, TIOParams& Params, TIEBitmap& Bitmap, TProgressRec& Progress, bool Preview) {
  TDicomReadContext C(Stream, Progress);
  C.ReadHeader();
  C.ReadTags(Params);
  if (!Progress.IsAborting()) C.GetImage(&Bitmap, Params, Preview, nullptr);
  // Copied back even after an abort, so that the caller learns the reason.
  Progress.Reason = C.Progress.Reason;
  Progress.Warnings = C.Progress.Warnings;
  Progress.WarningKinds = C.Progress.WarningKinds;
}

// Looks for the "DICM" mark behind the preamble and puts the stream back where it was. Bare data
// sets, which ReadHeader does accept, are not recognized here.
bool IsDicomStream(TStream& Stream) {
  const int64_t p = Stream.Position();
  uint8_t magic[4] = {};
  bool ok = false;
  if (Stream.Size() - p >= kPreamble + 4) {
    Stream.Seek(p + kPreamble, soBeginning);
    ok = Stream.Read(magic, 4) == 4 && std::memcmp(magic, "DICM", 4) == 0;
  }
  Stream.SetPosition(p);
  return ok;
}

// Runs a preview read, which gathers the tags without decoding pixels, and returns 0 when that
// fails or there is no image. The local abort flag and silent progress keep its messages from the
// caller, and the position is restored after an exception as well.
int32_t DicomImageCount(TStream& Stream) {
  const int64_t p = Stream.Position();
  std::atomic<bool> aborting{false};
  TProgressRec pr = TProgressRec::Silent(&aborting);
  TIOParams params;
  int32_t n = 0;
  try {
    TIEBitmap none;
    ReadDicomStream(Stream, params, none, pr, true);
    n = aborting ? 0 : params.ImageCount();
  } catch (const Exception&) {
    n = 0;
  }
  Stream.SetPosition(p);
  return n;
}

int32_t DicomFileImageCount(const std::string& FileName) {
  try {
    TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
    return DicomImageCount(f);
  } catch (const Exception&) {
    return 0;
  }
}

// Parses the data set once and then loads frame after frame from the same context, which spares a
// new walk over tags and fragments each time.
std::vector<TDicomFrame> DicomReadFrames(TStream& Stream, TProgressRec& Progress) {
  std::vector<TDicomFrame> frames;
  TDicomReadContext C(Stream, Progress);
  C.ReadHeader();
  auto first = std::make_unique<TIOParams>();
  C.ReadTags(*first);
  if (Progress.IsAborting()) return frames;
  // The preview only fills the parameters, so the frame count is known and the later copies start
  // complete.
  C.GetImage(nullptr, *first, true, nullptr);
  const int n = first->DICOM_ContainsImage ? C.FrameCount : 0;
  for (int i = 0; i < n && !C.Progress.IsAborting(); ++i) {
    TDicomFrame f;
    f.Bitmap = std::make_unique<TIEBitmap>();
    if (i == 0) {
      f.Params = std::move(first);
    } else {
      f.Params = std::make_unique<TIOParams>();
      // frames[0] exists by now, because the loop is left if the first frame was not added.
      f.Params->Assign(*frames[0].Params);
    }
    f.Params->SetImageIndex(i);
    C.GetImage(f.Bitmap.get(), *f.Params, false, nullptr);
    // An abort drops the frame being read but returns those already finished.
    if (C.Progress.IsAborting()) break;
    frames.push_back(std::move(f));
  }
  Progress.Reason = C.Progress.Reason;
  Progress.Warnings = C.Progress.Warnings;
  Progress.WarningKinds = C.Progress.WarningKinds;
  return frames;
}
