/*
 * Turns the directory of a JPEG XR file into a TJxrInfo without decoding a pixel. ParseContainer
 * has TIfdReader load the directory, with its EXIF, GPS and interoperability sub-directories, into
 * a tree of TEntry values, then splits it into container fields and metadata. The fields are
 * checked against the file's bounds and the code stream's own header, and the image size against
 * the program's limits. Only after these checks does WriteIfd lay the metadata out again as a
 * self-contained TIFF block with new offsets. On failure Reason is set and Info may be partly
 * filled.
 */
#include "platform/imaging/jxrcontainer.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/rtl/ielimitsrec.h"
#include "platform/rtl/bytereader.h"

namespace lmr::imaging::jxr {

namespace {

// These GUIDs share their first 15 bytes and differ in the last. The bytes stand in file order, so
// a tag's value can be compared with memcmp as it is.
#define JXR_FAMILY(x) {0x24, 0xC3, 0xDD, 0x6F, 0x03, 0x4E, 0xFE, 0x4B, 0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D, 0xC9, x}
using S = TJxrSample;
using O = TRawFormat;
// The bit count is that of the stored pixel, padding included: 32bppBGR has three channels but
// takes 32 bits. The last column is the raw layout handed out, which can be narrower (24 bits
// there) or wider (32bppGrayFloat becomes RGBAFloat).
const TJxrPixelFormat kFormats[] = {
    {JXR_FAMILY(0x05), "BlackWhite", 1, S::U8, 1, false, false, false, true, O::BlackWhite},
    {JXR_FAMILY(0x08), "8bppGray", 8, S::U8, 1, false, false, false, true, O::Gray8},
    {JXR_FAMILY(0x0B), "16bppGray", 16, S::U16, 1, false, false, false, true, O::Gray16},
    {JXR_FAMILY(0x0C), "24bppBGR", 24, S::U8, 3, false, true, false, true, O::BGR24},
    {JXR_FAMILY(0x0D), "24bppRGB", 24, S::U8, 3, false, false, false, false, O::BGR24},
    {JXR_FAMILY(0x0E), "32bppBGR", 32, S::U8, 3, false, true, false, false, O::BGR24},
    {JXR_FAMILY(0x0F), "32bppBGRA", 32, S::U8, 4, true, true, false, true, O::BGRA32},
    {JXR_FAMILY(0x10), "32bppPBGRA", 32, S::U8, 4, true, true, true, true, O::BGRA32},
    {{0x95, 0x6B, 0x8C, 0xD9, 0xFE, 0x3E, 0xD6, 0x47, 0xBB, 0x25, 0xEB, 0x17, 0x48, 0xAB, 0x0C, 0xF1},
     "32bppRGB", 32, S::U8, 3, false, false, false, false, O::BGR24},
    {{0x2D, 0xAD, 0xC7, 0xF5, 0x8D, 0x6A, 0xDD, 0x43, 0xA7, 0xA8, 0xA2, 0x99, 0x35, 0x26, 0x1A, 0xE9},
     "32bppRGBA", 32, S::U8, 4, true, false, false, false, O::BGRA32},
    {{0x50, 0xA6, 0xC4, 0x3C, 0x27, 0xA5, 0x37, 0x4D, 0xA9, 0x16, 0x31, 0x42, 0xC7, 0xEB, 0xED, 0xBA},
     "32bppPRGBA", 32, S::U8, 4, true, false, true, false, O::BGRA32},
    {JXR_FAMILY(0x09), "16bppRGB555", 16, S::Packed555, 3, false, false, false, false, O::BGR24},
    {JXR_FAMILY(0x0A), "16bppRGB565", 16, S::Packed565, 3, false, false, false, false, O::BGR24},
    {JXR_FAMILY(0x14), "32bppRGB101010", 32, S::Packed101010, 3, false, false, false, false, O::RGB48},
    {JXR_FAMILY(0x15), "48bppRGB", 48, S::U16, 3, false, false, false, true, O::RGB48},
    {JXR_FAMILY(0x16), "64bppRGBA", 64, S::U16, 4, true, false, false, true, O::RGBA64},
    {JXR_FAMILY(0x17), "64bppPRGBA", 64, S::U16, 4, true, false, true, true, O::RGBA64},
    {JXR_FAMILY(0x1C), "32bppCMYK", 32, S::Cmyk8, 4, false, false, false, false, O::BGR24},
    {JXR_FAMILY(0x11), "32bppGrayFloat", 32, S::Float, 1, false, false, false, false, O::RGBAFloat},
    {JXR_FAMILY(0x13), "16bppGrayFixedPoint", 16, S::Fixed16, 1, false, false, false, false, O::RGBAFloat},
    {JXR_FAMILY(0x3F), "32bppGrayFixedPoint", 32, S::Fixed32, 1, false, false, false, false, O::RGBAFloat},
    {JXR_FAMILY(0x3E), "16bppGrayHalf", 16, S::Half, 1, false, false, false, false, O::RGBAFloat},
    {JXR_FAMILY(0x12), "48bppRGBFixedPoint", 48, S::Fixed16, 3, false, false, false, false, O::RGBAFloat},
    {JXR_FAMILY(0x40), "64bppRGBFixedPoint", 64, S::Fixed16, 3, false, false, false, false, O::RGBAFloat},
    {JXR_FAMILY(0x1D), "64bppRGBAFixedPoint", 64, S::Fixed16, 4, true, false, false, false, O::RGBAFloat},
    {JXR_FAMILY(0x18), "96bppRGBFixedPoint", 96, S::Fixed32, 3, false, false, false, false, O::RGBAFloat},
    {JXR_FAMILY(0x41), "128bppRGBFixedPoint", 128, S::Fixed32, 3, false, false, false, false, O::RGBAFloat},
    {JXR_FAMILY(0x1E), "128bppRGBAFixedPoint", 128, S::Fixed32, 4, true, false, false, false, O::RGBAFloat},
    {JXR_FAMILY(0x3B), "48bppRGBHalf", 48, S::Half, 3, false, false, false, false, O::RGBAFloat},
    {JXR_FAMILY(0x42), "64bppRGBHalf", 64, S::Half, 3, false, false, false, false, O::RGBAFloat},
    {JXR_FAMILY(0x3A), "64bppRGBAHalf", 64, S::Half, 4, true, false, false, false, O::RGBAFloat},
    {{0x8F, 0xD7, 0xFE, 0xE3, 0xDB, 0xE8, 0xCF, 0x4A, 0x84, 0xC1, 0xE9, 0x7F, 0x61, 0x36, 0xB3, 0x27},
     "96bppRGBFloat", 96, S::Float, 3, false, false, false, false, O::RGBAFloat},
    {JXR_FAMILY(0x1B), "128bppRGBFloat", 128, S::Float, 3, false, false, false, false, O::RGBAFloat},
    {JXR_FAMILY(0x19), "128bppRGBAFloat", 128, S::Float, 4, true, false, false, true, O::RGBAFloat},
    {JXR_FAMILY(0x1A), "128bppPRGBAFloat", 128, S::Float, 4, true, false, true, true, O::RGBAFloat},
    {JXR_FAMILY(0x3D), "32bppRGBE", 32, S::Rgbe, 3, false, false, false, false, O::RGBAFloat},
};
#undef JXR_FAMILY

// Container tags.
constexpr uint16_t kPixelFormat = 0xBC01, kWidth = 0xBC80, kHeight = 0xBC81, kResX = 0xBC82, kResY = 0xBC83,
                   kImageOffset = 0xBCC0, kImageBytes = 0xBCC1, kAlphaOffset = 0xBCC2, kAlphaBytes = 0xBCC3;
// The value of these tags is the offset of another directory. It means nothing once the entries
// are moved, so the reader follows it and the writer puts in a new one.
constexpr uint16_t kExifIfd = 0x8769, kGpsIfd = 0x8825, kInteropIfd = 0xA005;

// Bytes per value of a TIFF field type; a rational (5) is two 32-bit numbers, hence 8. The 0 for
// other types makes Read drop the entry, as its length can't be known.
int TypeSize(uint16_t Type) {
  switch (Type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

// One directory entry with its own copy of the value. When Sub is set, WriteIfd writes that
// directory and ignores Type, Count and Value.
struct TEntry {
  uint16_t Tag = 0, Type = 0;
  uint32_t Count = 0;
  std::vector<uint8_t> Value;  // Count * size bytes
  uint32_t Inline = 0;         // the raw value field
  // Makes the entry move-only, so lists of entries are filled with std::move.
  std::unique_ptr<std::vector<TEntry>> Sub;
};

// The entry's first value; 0 when it holds none (a count of 0 leaves the
// value empty, and the callers refuse a 0 where they need a number).
uint32_t NumberOf(const TEntry& E) {
  if (E.Type == 3 && E.Value.size() >= 2) return IEGetLE16(E.Value.data());
  if ((E.Type == 4 || E.Type == 9) && E.Value.size() >= 4) return IEGetLE32(E.Value.data());
  if ((E.Type == 1 || E.Type == 7) && !E.Value.empty()) return E.Value[0];
  // Types not handled above, such as a float or a rational, also give 0.
  return 0;
}

// One reader serves the whole tree: MetaTotal runs on through the sub-directories, so nesting
// doesn't start a new allowance. Data is borrowed and Reason is the caller's string.
struct TIfdReader {
  const uint8_t* Data;
  size_t Size;
  int64_t MetaTotal = 0;
  std::string& Reason;

  // Reads the directory at Offset; sub-directories of EXIF, GPS and
  // interoperability pointers are read into the entries (Depth bounds it).
  bool Read(uint32_t Offset, int Depth, std::vector<TEntry>& Out) {
    TIEByteReader R(Data, Size);
    R.Seek(Offset);
    uint16_t Count = R.U16LE();
    // This one test covers a bad offset, a cut-off count and a short table. Ten entries need 120
    // bytes here, so the reads in the loop, and the pointer from Span(4), can't run out.
    if (R.Failed() || R.Remaining() < size_t(Count) * 12) {
      Reason = IEFormat("HD Photo: directory at offset %u with %u entries runs past the end of the file (%zu bytes)",
                        Offset, Count, Size);
      return false;
    }
    for (uint16_t i = 0; i < Count; ++i) {
      TEntry E;
      E.Tag = R.U16LE();
      E.Type = R.U16LE();
      E.Count = R.U32LE();
      const uint8_t* Field = R.Span(4);
      E.Inline = IEGetLE32(Field);
      int Sz = TypeSize(E.Type);
      // All 12 bytes of the entry have been read by now, so skipping it leaves the reader at the
      // next one.
      if (Sz == 0) continue;  // unknown type: the entry is dropped
      // In 64 bits, because 0x20000000 values of 8 bytes would wrap to 0 in 32 bits and pass for
      // an inline value.
      uint64_t Bytes = uint64_t(E.Count) * Sz;
      const uint8_t* Src = Field;
      // Up to 4 bytes sit in the value field itself; for more, the field is an offset into the
      // file. The first comparison keeps Size - E.Inline from wrapping.
      if (Bytes > 4) {
        if (E.Inline > Size || Bytes > Size - E.Inline) {
          Reason = IEFormat("HD Photo: tag 0x%04X claims %llu bytes at offset %u, beyond the end of the file (%zu "
                            "bytes)", E.Tag, static_cast<unsigned long long>(Bytes), E.Inline, Size);
          return false;
        }
        Src = Data + E.Inline;
      }
      // Container tags describe the image and are not passed on as metadata, so the metadata
      // limits leave them out; the file's size still bounds them.
      bool Container = E.Tag >= 0xBC00 && E.Tag <= 0xBCFF;
      if (!Container) {
        if (int64_t(Bytes) > Limits().MaxMetadataBlock && Limits().Enabled) {
          Reason = IEFormat("HD Photo: tag 0x%04X holds %s (metadata blocks up to %s)", E.Tag,
                            IEFormatBytes(double(Bytes)).c_str(), IEFormatBytes(double(Limits().MaxMetadataBlock)).c_str());
          return false;
        }
        // Several entries may point at the same bytes, so the sum can exceed the file's size and
        // needs a limit of its own. It is checked before the value is copied.
        MetaTotal += int64_t(Bytes);
        if (Limits().Enabled && MetaTotal > Limits().MaxMetadataTotal) {
          Reason = IEFormat("HD Photo: metadata add up to more than %s", IEFormatBytes(double(Limits().MaxMetadataTotal)).c_str());
          return false;
        }
      }
      E.Value.assign(Src, Src + Bytes);
      bool Pointer = E.Tag == kExifIfd || E.Tag == kGpsIfd || E.Tag == kInteropIfd;
      if (Pointer && (E.Type == 4 || E.Type == 13) && E.Count == 1) {
        // The main directory is depth 1, so a pointer found at depth 3 is dropped without failing
        // the file. This also ends the recursion when a directory points back to itself.
        if (Depth >= 3 || Depth + 1 > Limits().MaxNesting) continue;
        E.Sub = std::make_unique<std::vector<TEntry>>();
        if (!Read(E.Inline, Depth + 1, *E.Sub)) return false;
      } else if (Pointer) {
        // A pointer of another type or count is dropped: copied as a plain value, it would carry
        // an offset of the old file into the new block.
        continue;
      }
      Out.push_back(std::move(E));
    }
    return true;
  }
};

// Appends a directory and its values (and sub-directories) to Out.
void WriteIfd(const std::vector<TEntry>& Entries, std::vector<uint8_t>& Out) {
  // TIFF wants tags in ascending order. Sorting pointers leaves the caller's list alone, and the
  // stable sort keeps duplicate tags in their order.
  std::vector<const TEntry*> Sorted;
  for (const TEntry& E : Entries) Sorted.push_back(&E);
  std::stable_sort(Sorted.begin(), Sorted.end(), [](const TEntry* A, const TEntry* B) { return A->Tag < B->Tag; });
  size_t Start = Out.size();
  // The whole table is reserved first and values follow it: two entries at Start 8 take 2 + 24 + 4
  // bytes, so the first value lands at 38. The zeros left in the last four bytes mean that no
  // further directory follows.
  Out.resize(Start + 2 + 12 * Sorted.size() + 4, 0);
  IEPutLE16(Out.data() + Start, uint16_t(Sorted.size()));
  for (size_t i = 0; i < Sorted.size(); ++i) {
    const TEntry& E = *Sorted[i];
    size_t At = Start + 2 + 12 * i;
    IEPutLE16(Out.data() + At, E.Tag);
    if (E.Sub) {
      IEPutLE16(Out.data() + At + 2, 4);
      IEPutLE32(Out.data() + At + 4, 1);
      // TIFF offsets are kept even, hence the padding byte.
      if (Out.size() & 1) Out.push_back(0);
      // Taken before the recursion, which makes Out grow. Growth may also move the buffer, so
      // positions are held as indexes and Out.data() is asked for anew each time.
      uint32_t SubAt = uint32_t(Out.size());
      WriteIfd(*E.Sub, Out);
      IEPutLE32(Out.data() + At + 8, SubAt);
      continue;
    }
    IEPutLE16(Out.data() + At + 2, E.Type);
    IEPutLE32(Out.data() + At + 4, E.Count);
    // Short values go into the field from its first byte on; the rest stays zero from the resize.
    if (E.Value.size() <= 4) {
      // An empty value (a count of 0) has no bytes to copy, and no pointer.
      if (!E.Value.empty()) std::memcpy(Out.data() + At + 8, E.Value.data(), E.Value.size());
    } else {
      if (Out.size() & 1) Out.push_back(0);
      // Offsets count from the start of Out, so Out must already begin with the TIFF header.
      IEPutLE32(Out.data() + At + 8, uint32_t(Out.size()));
      Out.insert(Out.end(), E.Value.begin(), E.Value.end());
    }
  }
}

// The bytes of a code stream at Offset that the directory says is Bytes
// long, as far as the file holds them; a count of 0 (not stated) takes the
// rest of the file, an offset of 0 (no such stream) nothing.
int64_t CodedBytes(uint32_t Offset, uint32_t Bytes, size_t Size) {
  // With Size 1000 and Offset 100, a count of 200 gives 200, while 0 and 5000 both give 900.
  if (Offset == 0 || Offset >= Size) return 0;
  const uint64_t Left = Size - Offset;
  return int64_t(Bytes == 0 ? Left : std::min<uint64_t>(Bytes, Left));
}

}  // namespace

// Guid must point to 16 readable bytes. The result points into the static table, so it stays valid
// and is not freed; an unknown GUID gives nullptr.
const TJxrPixelFormat* FindPixelFormat(const uint8_t* Guid) {
  for (const TJxrPixelFormat& F : kFormats)
    if (std::memcmp(F.Guid, Guid, 16) == 0) return &F;
  return nullptr;
}

// Exact, case-sensitive match with a name in the table; nullptr when there is none.
const TJxrPixelFormat* PixelFormatByName(const char* Name) {
  for (const TJxrPixelFormat& F : kFormats)
    if (std::strcmp(F.Name, Name) == 0) return &F;
  return nullptr;
}

bool ParseContainer(const uint8_t* Data, size_t Size, TJxrInfo& Info, std::string& Reason) {
  // Eight bytes cover the signature, the version and the directory offset read next, so the size
  // is tested before any byte is touched.
  if (Data == nullptr || Size < 8 || Data[0] != 'I' || Data[1] != 'I' || Data[2] != 0xBC || Data[3] > 1) {
    Reason = "HD Photo: the file does not start with the signature II BC 01 (not an HD Photo file)";
    return false;
  }
  uint32_t Ifd0 = IEGetLE32(Data + 4);
  std::vector<TEntry> Entries;
  TIfdReader Reader{Data, Size, 0, Reason};
  if (!Reader.Read(Ifd0, 1, Entries)) return false;
  // Points into Entries, which therefore must not grow or shrink while Pf is in use. Only entries
  // outside the container range are moved from.
  const TEntry* Pf = nullptr;
  uint32_t ImageOffset = 0, ImageBytes = 0, AlphaOffset = 0, AlphaBytes = 0;
  bool HaveImage = false, HaveW = false, HaveH = false;
  std::vector<TEntry> Meta;
  for (TEntry& E : Entries) {
    switch (E.Tag) {
      case kPixelFormat:
        // A value of another length is passed over and ends in the missing-format error below, so
        // the lookup can rely on 16 bytes.
        if (E.Value.size() == 16) Pf = &E;
        break;
      case kWidth: Info.Width = NumberOf(E); HaveW = true; break;
      case kHeight: Info.Height = NumberOf(E); HaveH = true; break;
      case kResX:
      case kResY:
        if (E.Type == 11 && E.Count == 1) {
          float F;
          uint32_t B = IEGetLE32(E.Value.data());
          std::memcpy(&F, &B, 4);
          // NaN fails both comparisons and infinity the second, so they become 0, not stated, like
          // negative or huge values.
          double D = (F > 0.0f && F < 1e6f) ? double(F) : 0.0;
          (E.Tag == kResX ? Info.DpiX : Info.DpiY) = D;
        }
        break;
      case kImageOffset: ImageOffset = NumberOf(E); HaveImage = true; break;
      case kImageBytes: ImageBytes = NumberOf(E); break;
      case kAlphaOffset: AlphaOffset = NumberOf(E); break;
      case kAlphaBytes: AlphaBytes = NumberOf(E); break;
      default:
        // Container tags without a case above are dropped, as they concern this file's layout.
        if (E.Tag < 0xBC00 || E.Tag > 0xBCFF) Meta.push_back(std::move(E));
        break;
    }
  }
  if (Pf == nullptr) {
    Reason = "HD Photo: the directory names no pixel format (tag 0xBC01 missing; damaged file)";
    return false;
  }
  Info.Format = FindPixelFormat(Pf->Value.data());
  if (Info.Format == nullptr) {
    Reason = IEFormat("HD Photo: pixel format {..%02X} is not supported (gray, RGB, RGBA, CMYK, half, float and "
                      "fixed-point layouts are)", Pf->Value[15]);
    return false;
  }
  Info.Output = Info.Format->Output;
  // Presence has its own flags because NumberOf also returns 0 for an entry it can't read.
  if (!HaveW || !HaveH || !HaveImage) {
    Reason = "HD Photo: the directory lacks the image width, height or offset (damaged file)";
    return false;
  }
  // A byte count of 0 means not stated and passes. The offset is tested first, so the subtraction
  // can't wrap.
  if (ImageOffset >= Size || (ImageBytes != 0 && ImageBytes > Size - ImageOffset)) {
    Reason = IEFormat("HD Photo: image data at offset %u (%u bytes) lie beyond the end of the file (%zu bytes; "
                      "truncated file)", ImageOffset, ImageBytes, Size);
    return false;
  }
  // The library's own encoder writes the alpha plane's end offset where its
  // byte count belongs, so a count past the offset is taken as that end, a
  // smaller one as a count. A file shorter than that lost the end of its
  // alpha plane, which the library would decode from what is left without a
  // word.
  const uint64_t AlphaEnd = AlphaBytes > AlphaOffset ? uint64_t(AlphaBytes) : uint64_t(AlphaOffset) + AlphaBytes;
  // At offset 1000 a count of 1500 is read as the end, byte 1500, while a count of 400 puts the
  // end at 1400.
  if (AlphaOffset != 0 && (AlphaOffset >= Size || AlphaEnd > Size)) {
    Reason = IEFormat("HD Photo: the alpha data at offset %u end at byte %llu, beyond the end of the file (%zu "
                      "bytes; truncated file)", AlphaOffset, (unsigned long long)std::max<uint64_t>(AlphaEnd, AlphaOffset), Size);
    return false;
  }
  // The code stream's own header: the library sizes its buffers by it.
  TIEByteReader R(Data, Size);
  R.Seek(ImageOffset);
  const uint8_t* H = R.Span(16);
  // Eight bytes are compared, so the zero that ends the string is part of the signature.
  if (H == nullptr || std::memcmp(H, "WMPHOTO", 8) != 0) {
    Reason = IEFormat("HD Photo: no code stream at offset %u (damaged file)", ImageOffset);
    return false;
  }
  // The flag selects 16-bit sizes at bytes 12 and 14; otherwise they are 32-bit at 12 and 16. Both
  // forms are big-endian, unlike the directory, and store the size less one: 639 means 640 pixels.
  bool Short = (H[10] & 0x80) != 0;
  uint32_t CsW, CsH;
  if (Short) {
    CsW = uint32_t(IEGetBE16(H + 12)) + 1;
    CsH = uint32_t(IEGetBE16(H + 14)) + 1;
  } else {
    // The long header needs bytes 16 to 19 too. This call only proves that they exist; they are
    // read through H.
    const uint8_t* L = R.Span(4);
    if (L == nullptr) {
      Reason = "HD Photo: the file ends inside the code-stream header (truncated file)";
      return false;
    }
    CsW = IEGetBE32(H + 12) + 1;
    CsH = IEGetBE32(H + 16) + 1;
  }
  // A windowed code stream may carry extra margins around the picture, so its size may rightly
  // differ from the directory's.
  bool Windowing = (H[10] & 0x20) != 0;
  if (!Windowing && (CsW != Info.Width || CsH != Info.Height)) {
    Reason = IEFormat("HD Photo: the directory says %u x %u pixels, the code stream %u x %u (damaged file)",
                      Info.Width, Info.Height, CsW, CsH);
    return false;
  }
  // The ratio rule weighs the code streams the directory declares (image
  // and planar alpha), not all that follows the image offset: metadata or
  // padding placed behind the image decode to nothing.
  int64_t DataBytes = CodedBytes(ImageOffset, ImageBytes, Size) + CodedBytes(AlphaOffset, AlphaBytes, Size);
  int64_t Bpp = int64_t(RawBytesPerPixel(Info.Output)) * 8;
  if (Info.Output == TRawFormat::BlackWhite) Bpp = 1;
  // The larger of both sizes and of both pixel widths counts, since either may set a buffer's
  // size: 32bppBGR is weighed at its stored 32 bits, not the 24 of its output.
  if (!RawCheckImage("HD Photo", std::max(CsW, Info.Width), std::max(CsH, Info.Height), std::max<int64_t>(Bpp, Info.Format->Bits),
                     DataBytes, TIEDataCoding::Lossy, Reason))
    return false;
  if (!Meta.empty()) {
    // The header is 8 bytes long and names offset 8 as the first directory, which is just where
    // WriteIfd appends it.
    Info.Metadata = {'I', 'I', 42, 0, 8, 0, 0, 0};
    WriteIfd(Meta, Info.Metadata);
  }
  return true;
}

}  // namespace lmr::imaging::jxr
