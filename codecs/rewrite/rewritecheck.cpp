// The check of a rewritten file against its original (see rewritecheck.h).
#include "codecs/rewrite/rewritecheck.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "record/ietagshandler.h"
#include "codecs/jpeg/iejpeglib.h"
#include "codecs/jpeg/jpegfilt.h"
#include "codecs/rewrite/transformcodes.h"
#include "codecs/tiff/tiffvalues.h"
#include "record/tiffifd.h"
#include "record/tifftags.h"
#include "record/ieimageio.h"
#include "record/ielimits.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlexcept.h"
#include "platform/rtl/rtlstreams.h"

#ifdef LMR_TEST_HOOKS
std::function<void(std::vector<uint8_t>& NewContent)> IERewriteDamageHook;
#endif

// ---- the declarations ----

// ---- the rows a rewrite changes without being asked ----

namespace {

using MD = TIEMetaDir;

// Where a picture's coding stands: what a new coding writes anew.
constexpr const char* kCoding = "the layout and coding of the picture written (a Save codes it anew)";
constexpr const char* kNewDensity =
    "a TIFF page holds a resolution: where the file had none (or 0) it is the picture's (the JFIF density, the default)";
constexpr const char* kJfif = "a JPEG written without these EXIF rows gives the same resolution in its JFIF header";
constexpr const char* kTiffDocument = "it places the page in a TIFF document; a JPEG holds one picture";
constexpr const char* kSrgb = "it gave sRGB's colours, which a JPEG without it is read as";
constexpr const char* kJpegData =
    "it describes a JPEG's compressed data, and EXIF allows it in a JPEG only; a TIFF page is coded otherwise";
constexpr const char* kJpegRequired =
    "a JPEG's EXIF directory must hold it: where the file had none, a Save into a JPEG writes the standard value";
constexpr const char* kLayers = "the page's layers as an image editor keeps them; a JPEG holds the picture alone";

constexpr TIERewriteRow kRewriteRows[] = {
    {roGps, {MD::Gps, msAnyTag}, "the GPS directory", "the position asked for"},
    {roGps, {MD::Main, TiffTag::GPSIFD}, "GPSInfo", "the pointer to the GPS directory written"},
    {roTurn, {MD::Main, TiffTag::Orientation}, "Orientation",
     "a turn refreshes it (1 with the pixels turned, the turn itself where they are not)"},
    {roSave, {MD::Main, TiffTag::Orientation, TIERowRule::ToValue, 1}, "Orientation (to 1 only)",
     "a picture turned upright when it was loaded is written upright (1, or no row, which reads as 1)"},
    {roTurn | roSave, {MD::Exif, 40962}, "ExifImageWidth", "it describes the picture written"},
    {roTurn | roSave, {MD::Exif, 40963}, "ExifImageHeight", "it describes the picture written"},
    {roTurn | roSave, {MD::Thumbnail, msAnyTag}, "the EXIF thumbnail (IFD1)",
     "turned with the picture, or coded anew from the picture written"},
    {roSave, {MD::Main, 254}, "NewSubfileType", kCoding},
    {roSave, {MD::Main, 255}, "SubfileType", kCoding},
    {roSave, {MD::Main, TiffTag::ImageWidth}, "ImageWidth", kCoding},
    {roSave, {MD::Main, TiffTag::ImageLength}, "ImageHeight", kCoding},
    {roSave, {MD::Main, TiffTag::BitsPerSample}, "BitsPerSample", kCoding},
    {roSave, {MD::Main, TiffTag::Compression}, "Compression", kCoding},
    {roSave, {MD::Main, TiffTag::PhotometricInterpretation}, "PhotometricInterpretation", kCoding},
    {roSave, {MD::Main, 263}, "Thresholding", kCoding},
    {roSave, {MD::Main, 266}, "FillOrder", kCoding},
    {roSave, {MD::Main, TiffTag::StripOffsets}, "StripOffsets", kCoding},
    {roSave, {MD::Main, TiffTag::SamplesPerPixel}, "SamplesPerPixel", kCoding},
    {roSave, {MD::Main, TiffTag::RowsPerStrip}, "RowsPerStrip", kCoding},
    {roSave, {MD::Main, TiffTag::StripByteCounts}, "StripByteCounts", kCoding},
    {roSave, {MD::Main, 280}, "MinSampleValue", kCoding},
    {roSave, {MD::Main, 281}, "MaxSampleValue", kCoding},
    {roSave, {MD::Main, 284}, "PlanarConfiguration", kCoding},
    {roSave, {MD::Main, 292}, "T4Options", kCoding},
    {roSave, {MD::Main, 293}, "T6Options", kCoding},
    {roSave, {MD::Main, 326}, "BadFaxLines", kCoding},
    {roSave, {MD::Main, 327}, "CleanFaxData", kCoding},
    {roSave, {MD::Main, 328}, "ConsecutiveBadFaxLines", kCoding},
    {roSave, {MD::Main, 317}, "Predictor", kCoding},
    {roSave, {MD::Main, 320}, "ColorMap", kCoding},
    {roSave, {MD::Main, TiffTag::TileWidth}, "TileWidth", kCoding},
    {roSave, {MD::Main, TiffTag::TileLength}, "TileLength", kCoding},
    {roSave, {MD::Main, TiffTag::TileOffsets}, "TileOffsets", kCoding},
    {roSave, {MD::Main, TiffTag::TileByteCounts}, "TileByteCounts", kCoding},
    {roSave, {MD::Main, TiffTag::SubIFDs}, "SubIFDs (under another name)",
     "a Save under another name writes the picture loaded, not the page's sub-images, and says so"},
    {roSave, {MD::Main, 332}, "InkSet", kCoding},
    {roSave, {MD::Main, 338}, "ExtraSamples", kCoding},
    {roSave, {MD::Main, 339}, "SampleFormat", kCoding},
    {roSave, {MD::Main, 340}, "SMinSampleValue", kCoding},
    {roSave, {MD::Main, 341}, "SMaxSampleValue", kCoding},
    {roSave, {MD::Main, 347}, "JPEGTables", kCoding},
    {roSave, {MD::Main, 512}, "JPEGProc", kCoding},
    {roSave, {MD::Main, TiffTag::JPEGInterchangeFormat}, "JPEGInterchangeFormat", kCoding},
    {roSave, {MD::Main, TiffTag::JPEGInterchangeFormatLength}, "JPEGInterchangeFormatLength", kCoding},
    {roSave, {MD::Main, 515}, "JPEGRestartInterval", kCoding},
    {roSave, {MD::Main, 517}, "JPEGLosslessPredictors", kCoding},
    {roSave, {MD::Main, 518}, "JPEGPointTransforms", kCoding},
    {roSave, {MD::Main, 519}, "JPEGQTables", kCoding},
    {roSave, {MD::Main, 520}, "JPEGDCTables", kCoding},
    {roSave, {MD::Main, 521}, "JPEGACTables", kCoding},
    {roSave, {MD::Main, 529}, "YCbCrCoefficients", kCoding},
    {roSave, {MD::Main, 530}, "YCbCrSubSampling", kCoding},
    {roSave, {MD::Main, 531}, "YCbCrPositioning", kCoding},
    {roSave, {MD::Main, 532}, "ReferenceBlackWhite", kCoding},
    {roSave, {MD::Main, TiffTag::XResolution, TIERowRule::OnlyNew}, "XResolution (where there was none or 0)", kNewDensity},
    {roSave, {MD::Main, TiffTag::YResolution, TIERowRule::OnlyNew}, "YResolution (where there was none or 0)", kNewDensity},
    {roSave, {MD::Main, TiffTag::ResolutionUnit, TIERowRule::OnlyNew}, "ResolutionUnit (where there was none)",
     kNewDensity},
    {roSave, {MD::Main, TiffTag::XResolution, TIERowRule::JpegJfif}, "XResolution (into a JPEG)", kJfif},
    {roSave, {MD::Main, TiffTag::YResolution, TIERowRule::JpegJfif}, "YResolution (into a JPEG)", kJfif},
    {roSave, {MD::Main, TiffTag::ResolutionUnit, TIERowRule::JpegJfif}, "ResolutionUnit (into a JPEG)", kJfif},
    {roSave, {MD::Main, 269, TIERowRule::JpegDrops}, "DocumentName (into a JPEG)", kTiffDocument},
    {roSave, {MD::Main, 285, TIERowRule::JpegDrops}, "PageName (into a JPEG)", kTiffDocument},
    {roSave, {MD::Main, 286, TIERowRule::JpegDrops}, "XPosition (into a JPEG)", kTiffDocument},
    {roSave, {MD::Main, 287, TIERowRule::JpegDrops}, "YPosition (into a JPEG)", kTiffDocument},
    {roSave, {MD::Main, 297, TIERowRule::JpegDrops}, "PageNumber (into a JPEG)", kTiffDocument},
    {roSave, {MD::Main, 318, TIERowRule::JpegSrgb}, "WhitePoint (sRGB's, into a JPEG)", kSrgb},
    {roSave, {MD::Main, 319, TIERowRule::JpegSrgb}, "PrimaryChromaticities (sRGB's, into a JPEG)", kSrgb},
    {roSave, {MD::Main, 37724, TIERowRule::JpegDrops}, "ImageSourceData (layers, into a JPEG)", kLayers},
    {roSave, {MD::Exif, 37121, TIERowRule::TiffDrops}, "ComponentsConfiguration (into a TIFF)", kJpegData},
    {roSave, {MD::Exif, 37122, TIERowRule::TiffDrops}, "CompressedBitsPerPixel (into a TIFF)", kJpegData},
    {roSave, {MD::Exif, 36864, TIERowRule::JpegRequired}, "ExifVersion (where there was none, into a JPEG)",
     kJpegRequired},
    {roSave, {MD::Exif, 37121, TIERowRule::JpegRequired}, "ComponentsConfiguration (where there was none, into a JPEG)",
     kJpegRequired},
    {roSave, {MD::Exif, 40960, TIERowRule::JpegRequired}, "FlashpixVersion (where there was none, into a JPEG)",
     kJpegRequired},
    {roSave, {MD::Exif, 40961, TIERowRule::JpegRequired}, "ColorSpace (where there was none, into a JPEG)",
     kJpegRequired},
    {roSave, {MD::Any, msAnyTag, TIERowRule::UnknownType}, "a row of a type TIFF does not define (left out)",
     "the size of its value is unknown, so no writer can carry it; the Save names it in a warning"},
    {roSave, {MD::MakerNote, msAnyTag, TIERowRule::Cleared},
     "a camera preview's start and length in the maker note (cleared to 0)",
     "a Save writes the picture, not the camera's preview stored outside the note (after a JPEG's end); the "
     "pointer would address other bytes, so the pair is cleared and the Save says so in a warning"},
};

std::vector<TIEMetaRow> RowsOf(TIERewriteOp Op) {
  std::vector<TIEMetaRow> L;
  for (const TIERewriteRow& R : kRewriteRows)
    if (R.Ops & Op) L.push_back(R.Row);
  return L;
}

}  // namespace

const std::vector<TIERewriteRow>& IERewriteRows() {
  static const std::vector<TIERewriteRow> Rows(std::begin(kRewriteRows), std::end(kRewriteRows));
  return Rows;
}

TIERewriteCheck TIERewriteCheck::Gps(int32_t Page) {
  TIERewriteCheck C;
  C.Kind = TIERewriteKind::Metadata;
  C.MayChange = RowsOf(roGps);
  C.Page = Page;
  return C;
}

TIERewriteCheck TIERewriteCheck::Save(int32_t Page, bool OverSource) {
  TIERewriteCheck C;
  C.Kind = TIERewriteKind::Save;
  C.MayChange = RowsOf(roSave);
  C.Page = Page;
  C.OverSource = OverSource;
  return C;
}

TIERewriteCheck TIERewriteCheck::Exif(int32_t Page) {
  TIERewriteCheck C;
  C.Kind = TIERewriteKind::Metadata;
  C.MayChange = {{TIEMetaDir::Any, msAnyTag}};
  C.MayChangeXmp = true;
  C.Page = Page;
  return C;
}

TIERewriteCheck TIERewriteCheck::Iptc() {
  TIERewriteCheck C;
  C.Kind = TIERewriteKind::Metadata;
  C.MayChangeIptc = true;
  return C;
}

TIERewriteCheck TIERewriteCheck::LosslessJpeg(int32_t Transform, int32_t CopyOption) {
  TIERewriteCheck C;
  C.Kind = TIERewriteKind::Lossless;
  C.Transform = Transform;
  C.MayDropSegments = CopyOption < 2;
  // The EXIF thumbnail turns with the picture and the EXIF pixel size
  // follows it, with or without the refresh of the EXIF block.
  C.MayChange = RowsOf(roTurn);
  return C;
}

TIERewriteCheck TIERewriteCheck::Dicom(std::vector<uint32_t> Elements) {
  TIERewriteCheck C;
  C.Kind = TIERewriteKind::Dicom;
  C.DicomElements = std::move(Elements);
  C.DicomElements.push_back(0x00020000);  // the meta group's length
  C.DicomElements.push_back(0x00020010);  // the transfer syntax
  C.DicomElements.push_back(0x00020012);  // the writing implementation's class UID
  C.DicomElements.push_back(0x00020013);  // and its version name
  return C;
}

TIERewriteCheck TIERewriteCheck::PageEdit(std::vector<int32_t> Removed, std::vector<int32_t> Added) {
  TIERewriteCheck C;
  C.Kind = TIERewriteKind::Pages;
  C.RemovedPages = std::move(Removed);
  C.AddedPages = std::move(Added);
  return C;
}

namespace {

// ---- a file as bytes ----

struct TBytes {
  const uint8_t* P = nullptr;
  size_t N = 0;
};

// A span of the new file the kernel copied from the old one (see
// TFileStream::KernelCopy): bytes [To, To + Count) of the new file are
// bytes [From, From + Count) of the old. Count 0: nothing proven.
struct TCopied {
  int64_t From = 0, To = 0, Count = 0;
};

// ---- TIFF structure: a bounded reader of the directory tree ----

constexpr int kMaxDepth = 6;
constexpr size_t kMaxDirs = 200000;

enum class TDirKind : uint8_t { Page, Exif, Gps, Interop, Sub, Other };

struct TEntry {
  uint16_t Tag = 0, Type = 0;
  uint32_t Count = 0;
  uint64_t Len = 0;     // value bytes
  size_t ValueAt = 0;   // position of the value in the buffer (inline: in the entry)
  bool InBuffer = true; // the value lies inside the buffer
  uint64_t Field = 0;   // the value field as a number in the file's order
};

struct TDir {
  TDirKind Kind = TDirKind::Page;
  int Chain = 0;        // position in its chain (page number for pages)
  uint16_t ViaTag = 0;  // pointer tag that leads here (0 for the page chain)
  int ViaIndex = 0;     // element of that pointer
  size_t At = 0;
  std::vector<TEntry> Entries;
  std::vector<TDir> Children;
};

// Tags whose values point at directories.
bool IsDirPointer(uint16_t Tag) {
  return Tag == TiffTag::ExifIFD || Tag == TiffTag::GPSIFD || Tag == TiffTag::InteroperabilityIFD ||
         Tag == TiffTag::SubIFDs;
}

TDirKind KindOfPointer(uint16_t Tag) {
  switch (Tag) {
    case TiffTag::ExifIFD: return TDirKind::Exif;
    case TiffTag::GPSIFD: return TDirKind::Gps;
    case TiffTag::InteroperabilityIFD: return TDirKind::Interop;
    case TiffTag::SubIFDs: return TDirKind::Sub;
    default: return TDirKind::Other;
  }
}

// Offsets tags and their byte counts.
struct TBlockTags {
  uint16_t Offsets, Counts;
};
constexpr TBlockTags kBlockTags[] = {{TiffTag::StripOffsets, TiffTag::StripByteCounts},
                                     {TiffTag::TileOffsets, TiffTag::TileByteCounts},
                                     {TiffTag::JPEGInterchangeFormat, TiffTag::JPEGInterchangeFormatLength}};

bool IsBlockTag(uint16_t Tag) {
  for (const TBlockTags& B : kBlockTags)
    if (Tag == B.Offsets || Tag == B.Counts) return true;
  return false;
}

class TTiffTree {
public:
  TTiffTree(const uint8_t* Base, size_t Size) : B(Base), N(Size) {}

  // The header and the page chain; false with Why.
  bool Read() {
    if (N < 8 || B[0] != B[1] || (B[0] != 'I' && B[0] != 'M')) return Fail("no TIFF header");
    BE = B[0] == 'M';
    const uint16_t Version = IEGet16(B + 2, BE);
    if (Version == 43) {
      // BigTIFF: 8-byte offsets and counts, 20-byte entries.
      if (N < 16 || IEGet16(B + 4, BE) != 8 || IEGet16(B + 6, BE) != 0) return Fail("a BigTIFF header that is not 8-byte");
      Big = true;
      return ReadChain(IEGet64(B + 8, BE), TDirKind::Page, 0, 0, 0, Pages);
    }
    if (Version != 42) return Fail("neither a classic TIFF nor a BigTIFF (version " + std::to_string(Version) + ")");
    return ReadChain(IEGet32(B + 4, BE), TDirKind::Page, 0, 0, 0, Pages);
  }

  // The first element of entry E as an unsigned number.
  uint64_t Item(const TEntry& E, uint32_t I) const {
    const int S = TiffFieldTypeSize(E.Type);
    if (!E.InBuffer || I >= E.Count || S == 0) return 0;
    const uint8_t* p = B + E.ValueAt + size_t(I) * size_t(S);
    switch (S) {
      case 1: return *p;
      case 2: return IEGet16(p, BE);
      case 4: return IEGet32(p, BE);
      default: return IEGet64(p, BE);
    }
  }

  // The value bytes of E, each element turned little-endian.
  std::vector<uint8_t> ValueLE(const TEntry& E) const {
    std::vector<uint8_t> V;
    if (!E.InBuffer) return V;
    V.assign(B + E.ValueAt, B + E.ValueAt + E.Len);
    if (!BE) return V;
    int S = TiffFieldTypeSize(E.Type);
    if (E.Type == ttRational || E.Type == ttSRational) S = 4;
    if (S > 1)
      for (size_t i = 0; i + size_t(S) <= V.size(); i += size_t(S)) std::reverse(V.begin() + ptrdiff_t(i), V.begin() + ptrdiff_t(i + S));
    return V;
  }

  // The start of the next structure (directory, value, block) after Pos, or
  // the end of the buffer.
  size_t NextStart(size_t Pos) const {
    auto It = Starts.upper_bound(Pos);
    return It == Starts.end() ? N : *It;
  }

  const uint8_t* B;
  size_t N;
  bool BE = false;
  bool Big = false;  // BigTIFF layout
  std::vector<TDir> Pages;
  std::set<size_t> Starts;
  std::string Why;

private:
  bool Fail(const std::string& Reason) {
    if (Why.empty()) Why = Reason;
    return false;
  }

  bool ReadChain(uint64_t Off, TDirKind Kind, uint16_t Via, int ViaIndex, int Depth, std::vector<TDir>& Out) {
    for (int Pos = 0; Off != 0; ++Pos) {
      if (Off < 8 || Off + 2 > N) return Fail("a directory offset lies outside the file");
      if (!Seen.insert(Off).second) return Fail("the directories loop");
      if (Seen.size() > kMaxDirs) return Fail("too many directories");
      TDir D;
      D.Kind = Kind;
      D.Chain = Pos;
      D.ViaTag = Via;
      D.ViaIndex = ViaIndex;
      uint64_t Next = 0;
      if (!ReadDir(Off, D, Depth, Next)) return false;
      Out.push_back(std::move(D));
      // Only pages and sub-images chain; the EXIF-kind directories end here.
      if (Kind != TDirKind::Page && Kind != TDirKind::Sub) break;
      Off = Next;
    }
    return true;
  }

  bool ReadDir(uint64_t Off, TDir& D, int Depth, uint64_t& Next) {
    if (Depth > kMaxDepth) return Fail("the directories nest too deep");
    // Classic: 2-byte count, 12-byte entries, 4-byte fields; BigTIFF: 8, 20, 8.
    const uint64_t CountLen = Big ? 8 : 2, EntryLen = Big ? 20 : 12, FieldLen = Big ? 8 : 4;
    if (Off + CountLen > N) return Fail("a directory offset lies outside the file");
    const uint64_t Count = Big ? IEGet64(B + Off, BE) : IEGet16(B + Off, BE);
    if (Count > (N - Off) / EntryLen) return Fail("a directory reaches past the end of the file");
    const uint64_t End = Off + CountLen + Count * EntryLen;
    if (End + FieldLen > N) return Fail("a directory reaches past the end of the file");
    D.At = size_t(Off);
    Starts.insert(size_t(Off));
    Next = Big ? IEGet64(B + End, BE) : IEGet32(B + End, BE);
    D.Entries.reserve(size_t(Count));
    for (uint64_t i = 0; i < Count; ++i) {
      const uint8_t* e = B + Off + CountLen + i * EntryLen;
      TEntry E;
      E.Tag = IEGet16(e, BE);
      E.Type = IEGet16(e + 2, BE);
      const uint64_t Elements = Big ? IEGet64(e + 4, BE) : IEGet32(e + 4, BE);
      if (Elements > UINT32_MAX) return Fail("an entry counts more than 4294967295 values");
      E.Count = uint32_t(Elements);
      E.Field = Big ? IEGet64(e + 12, BE) : IEGet32(e + 8, BE);
      E.Len = uint64_t(E.Count) * uint64_t(TiffFieldTypeSize(E.Type));
      if (E.Len <= FieldLen) {
        E.ValueAt = size_t(e + (Big ? 12 : 8) - B);
      } else {
        E.ValueAt = size_t(E.Field);
        E.InBuffer = E.Field <= N && E.Len <= N - E.Field;
        if (E.InBuffer) Starts.insert(E.ValueAt);
      }
      D.Entries.push_back(E);
    }
    for (const TEntry& E : D.Entries) {
      // Offsets the file does not hold mark no start (a count of billions
      // stored nowhere is not walked).
      for (const TBlockTags& T : kBlockTags)
        if (E.Tag == T.Offsets && E.InBuffer && TiffFieldTypeSize(E.Type) != 0)
          for (uint32_t k = 0; k < E.Count && k < 1u << 24; ++k)
            if (const uint64_t O = Item(E, k); O > 0 && O < N) Starts.insert(size_t(O));
      if (!IsDirPointer(E.Tag) || !E.InBuffer) continue;
      // LONG8 (16) and IFD8 (18) are BigTIFF's pointer types.
      if (E.Type != ttLong && E.Type != ttLongOffset && E.Type != ttUndefined && E.Type != 16 && E.Type != 18)
        continue;
      const uint32_t Elements = E.Type == ttUndefined ? 1 : E.Count;
      for (uint32_t k = 0; k < Elements && k < 4096; ++k) {
        const uint64_t Sub = E.Type == ttUndefined ? E.Field : Item(E, k);
        if (Sub == 0) continue;
        if (!ReadChain(Sub, KindOfPointer(E.Tag), E.Tag, int(k), Depth + 1, D.Children)) return false;
      }
    }
    return true;
  }

  std::unordered_set<uint64_t> Seen;
};

// ---- maker notes ----

// How a maker note's directory was found: where (in the note), in which
// byte order and what its offsets count from.
struct TNoteLayout {
  bool Found = false;
  size_t Dir = 0;
  bool BE = false;
  bool OwnBase = false;  // offsets count from the note (BaseAt bytes into it)
  size_t BaseAt = 0;
};

struct TNoteEntry {
  uint16_t Tag, Type;
  uint32_t Count;
  std::vector<uint8_t> Value;
  bool operator==(const TNoteEntry&) const = default;
};

constexpr size_t kNoteDirGuesses[] = {0, 6, 8, 10, 12, 14, 16, 18};

// The entries of the directory at Dir of the note at NoteAt (Len bytes) of
// the TIFF T; values read from the note's base. InsideOnly: every
// out-of-line value must lie inside the note. False when the bytes there do
// not form a directory of ascending tags with known types (out of order
// only with two or more values, all inside the note).
// The sub-directories an Olympus-style note stores as single LONG offsets.
bool IsNoteSubDir(uint16_t Tag, uint16_t Type, uint32_t Count) {
  static constexpr uint16_t kSubDirs[] = {0x2010, 0x2020, 0x2030, 0x2031, 0x2040, 0x2050};
  return Count == 1 && (Type == 13 || (Type == 4 && std::find(std::begin(kSubDirs), std::end(kSubDirs), Tag) !=
                                                        std::end(kSubDirs)));
}

// Skip: tags whose values are not compared as bytes (pointers whose targets
// are compared instead). A sub-directory inside the note reads as its
// entries, wherever it stands.
bool ReadNoteDir(const TTiffTree& T, size_t NoteAt, size_t Len, const TNoteLayout& L, bool InsideOnly,
                 std::vector<TNoteEntry>& Out, const std::set<uint16_t>& Skip = {}, int Depth = 0) {
  Out.clear();
  const uint8_t* Note = T.B + NoteAt;
  if (L.Dir + 2 > Len) return false;
  const uint32_t Count = IEGet16(Note + L.Dir, L.BE);
  if (Count == 0 || Count > 256 || L.Dir + 2 + uint64_t(Count) * 12 > Len) return false;
  const int64_t Base = L.OwnBase ? int64_t(NoteAt + L.BaseAt) : 0;
  bool Unordered = false;
  int Values = 0, ValuesInNote = 0;
  for (uint32_t i = 0; i < Count; ++i) {
    const uint8_t* e = Note + L.Dir + 2 + size_t(i) * 12;
    TNoteEntry E;
    E.Tag = IEGet16(e, L.BE);
    E.Type = IEGet16(e + 2, L.BE);
    E.Count = IEGet32(e + 4, L.BE);
    if (E.Type < 1 || E.Type > 13) return false;
    // Out of order only with every value inside the note, as the writer
    // takes such a note for a directory.
    Unordered = Unordered || (i > 0 && E.Tag <= Out.back().Tag);
    const uint64_t Bytes = uint64_t(E.Count) * uint64_t(TiffFieldTypeSize(E.Type));
    std::vector<TNoteEntry> Sub;
    TNoteLayout SL = L;
    const int64_t SubAt = Base + int64_t(IEGet32(e + 8, L.BE)) - int64_t(NoteAt);
    SL.Dir = size_t(std::max<int64_t>(SubAt, 0));
    if (Skip.count(E.Tag)) {
      // compared by what it addresses
    } else if (Depth < 2 && IsNoteSubDir(E.Tag, E.Type, E.Count) && SubAt > 0 &&
               ReadNoteDir(T, NoteAt, Len, SL, InsideOnly, Sub, Skip, Depth + 1)) {
      for (const TNoteEntry& S : Sub) {
        const uint8_t H[8] = {uint8_t(S.Tag), uint8_t(S.Tag >> 8), uint8_t(S.Type), uint8_t(S.Type >> 8),
                              uint8_t(S.Count), uint8_t(S.Count >> 8), uint8_t(S.Count >> 16), uint8_t(S.Count >> 24)};
        E.Value.insert(E.Value.end(), H, H + 8);
        E.Value.insert(E.Value.end(), S.Value.begin(), S.Value.end());
      }
    } else if (Bytes <= 4) {
      E.Value.assign(e + 8, e + 8 + Bytes);
    } else {
      const int64_t At = Base + int64_t(IEGet32(e + 8, L.BE));
      const bool InNote = At >= int64_t(NoteAt) && uint64_t(At) + Bytes <= NoteAt + Len;
      if (InsideOnly && !InNote) return false;
      ++Values;
      ValuesInNote += InNote ? 1 : 0;
      if (At < 0 || uint64_t(At) + Bytes > T.N) return false;
      E.Value.assign(T.B + At, T.B + At + Bytes);
    }
    Out.push_back(std::move(E));
  }
  return !Unordered || (Values >= 2 && ValuesInNote == Values);
}

// The layouts a note's directory may have, in the order a reader tries
// them: after the maker's header, else at a short text signature.
struct TNoteGuess {
  size_t Dir;
  bool BE;
  size_t BaseAt;
};

std::vector<TNoteGuess> NoteGuesses(const uint8_t* Note, size_t Len, bool ExifBE, bool& OwnBaseKnown) {
  std::vector<TNoteGuess> G;
  OwnBaseKnown = false;
  const int Row = IEFindMakerNoteRow(Note, Len);
  if (Row != 0) {
    const TIEEXIFMakerNoteDeviceInfo& I = IEMakerNoteRow(Row);
    const size_t Head = I.signature.size() + size_t(I.sigbypass);
    size_t p = Head, Base = 0;
    bool BE = ExifBE;
    if (I.headerType == iemnTIFF && p + 8 <= Len) {
      BE = Note[p] == 'M';
      Base = Head;
      p = Head + IEGet32(Note + p + 4, BE);
    } else if (I.headerType == iemnIFDOFFSET && p + 4 <= Len) {
      p = IEGetLE32(Note + p);
    }
    if (I.byteOrder == ieboLittleEndian) BE = false;
    if (I.byteOrder == ieboBigEndian) BE = true;
    OwnBaseKnown = I.base == iemnTIFFHeader;
    G.push_back({p, BE, Base});
    // Only an embedded header settles the order: a maker's usual one may
    // not be the note's (a little-endian "QVC" note).
    if (I.headerType != iemnTIFF) G.push_back({p, !BE, Base});
    return G;
  }
  for (size_t d : kNoteDirGuesses)
    for (bool be : {ExifBE, !ExifBE}) G.push_back({d, be, 0});
  return G;
}

// Finds how the old note reads: values inside the note counted from the
// EXIF header, then from the note itself, then (values outside the note)
// from the EXIF header.
TNoteLayout FindNoteLayout(const TTiffTree& T, size_t NoteAt, size_t Len, std::vector<TNoteEntry>& Entries,
                           const std::set<uint16_t>& Skip) {
  bool OwnKnown = false;
  const auto Guesses = NoteGuesses(T.B + NoteAt, Len, T.BE, OwnKnown);
  struct TTry {
    bool Own, Inside;
  };
  const TTry Tries[] = {{false, true}, {true, true}, {false, false}};
  for (const TTry& Tr : Tries) {
    if (OwnKnown && !Tr.Own) continue;
    for (const TNoteGuess& Gs : Guesses) {
      TNoteLayout L{true, Gs.Dir, Gs.BE, Tr.Own, Gs.BaseAt};
      if (ReadNoteDir(T, NoteAt, Len, L, Tr.Inside, Entries, Skip)) return L;
    }
  }
  return {};
}

// ---- the comparison ----

// The rows of the GPS directory, whose numbers other directories use for
// other rows.
constexpr const char* kGpsNames[] = {
    "GPSVersionID",    "GPSLatitudeRef",    "GPSLatitude",         "GPSLongitudeRef",  "GPSLongitude",
    "GPSAltitudeRef",  "GPSAltitude",       "GPSTimeStamp",        "GPSSatellites",    "GPSStatus",
    "GPSMeasureMode",  "GPSDOP",            "GPSSpeedRef",         "GPSSpeed",         "GPSTrackRef",
    "GPSTrack",        "GPSImgDirectionRef", "GPSImgDirection",    "GPSMapDatum",      "GPSDestLatitudeRef",
    "GPSDestLatitude", "GPSDestLongitudeRef", "GPSDestLongitude",  "GPSDestBearingRef", "GPSDestBearing",
    "GPSDestDistanceRef", "GPSDestDistance", "GPSProcessingMethod", "GPSAreaInformation", "GPSDateStamp",
    "GPSDifferential", "GPSHPositioningError"};

// 1 to 13 are the classic types, 16 to 18 the large file's.
bool KnownType(uint16_t Type) { return (Type >= 1 && Type <= 13) || (Type >= 16 && Type <= 18); }

std::string TagName(uint16_t Tag, TIEMetaDir Dir = TIEMetaDir::Main) {
  if (Dir == TIEMetaDir::Gps)
    return (Tag < std::size(kGpsNames) ? std::string(kGpsNames[Tag]) : std::string("tag")) + " (" +
           std::to_string(Tag) + ")";
  if (Dir == TIEMetaDir::Interop && (Tag == 1 || Tag == 2))
    return std::string(Tag == 1 ? "InteropIndex" : "InteropVersion") + " (" + std::to_string(Tag) + ")";
  const std::string N = ExifRowName(Tag);
  return (N.empty() ? std::string("tag") : N) + " (" + std::to_string(Tag) + ")";
}

class TCompare {
public:
  TCompare(const TIERewriteCheck& C, bool Jpeg) : Check(C), InJpeg(Jpeg) {}

  const TIERewriteCheck& Check;
  bool InJpeg;
  std::string Why;
  // What the rewrite corrected and the user should hear of (a byte count
  // that ran past the end of the file, now the bytes there).
  std::vector<std::string> Notes;
  // The whole files and where the trees' TIFF headers stand in them: the
  // data a maker note points at may lie outside its TIFF structure (a
  // JPEG's preview behind the picture).
  TBytes OldFile, NewFile;
  size_t OldTiffAt = 0, NewTiffAt = 0;

  bool Fail(const std::string& Reason) {
    if (Why.empty()) Why = Reason;
    return false;
  }

  bool Saving() const { return Check.Kind == TIERewriteKind::Save; }
  // What keeps a row this rewrite cannot: a JPEG's EXIF block is carried
  // whole by a Save as JPEG.
  std::string Keeper() const { return Saving() && FromJpeg && !IntoJpeg ? " (a Save as JPEG keeps it)" : ""; }
  bool SkipsSubImages() const { return Saving() && !Check.OverSource; }

  // Rows a Save compares as blocks of either format (a JPEG keeps them in
  // segments of their own): the XMP packet, the IPTC records, the ICC profile.
  static bool IsSavedAsBlock(uint16_t Tag) { return Tag == 700 || Tag == 33723 || Tag == 34675; }
  // A Save between a JPEG and a TIFF: the Photoshop segment's resources and
  // the page's Photoshop row are one block, judged with the blocks.
  bool FromJpeg = false, IntoJpeg = false;
  bool SavedAsBlock(uint16_t Tag) const {
    return Saving() && (IsSavedAsBlock(Tag) || ((FromJpeg || IntoJpeg) && Tag == TiffTag::Photoshop));
  }

  static TIEMetaDir MetaDirOf(const TDir& D, bool Jpeg) {
    switch (D.Kind) {
      case TDirKind::Exif: return TIEMetaDir::Exif;
      case TDirKind::Gps: return TIEMetaDir::Gps;
      case TDirKind::Interop: return TIEMetaDir::Interop;
      case TDirKind::Page: return Jpeg && D.Chain == 1 ? TIEMetaDir::Thumbnail : TIEMetaDir::Main;
      default: return TIEMetaDir::Main;
    }
  }

  // The JPEG a Save writes: its JFIF density (unit 0: none, 1: dots per
  // inch, 2: per centimetre).
  struct TNewJpeg {
    bool Is = false, Jfif = false;
    int Unit = 0, X = 0, Y = 0;
  } NewJpeg;

  bool Matches(const TIEMetaRow& R, TIEMetaDir Dir, int32_t Tag, int Page) const {
    if (Check.Page >= 0 && !InJpeg && Page != Check.Page) return false;
    return (R.Dir == TIEMetaDir::Any || R.Dir == Dir) && (R.Tag == msAnyTag || R.Tag == Tag);
  }

  // Whether a declared row lets row Tag of Dir appear where the old
  // directory had none.
  bool DeclaredNew(TIEMetaDir Dir, int32_t Tag, int Page) const {
    for (const TIEMetaRow& R : Check.MayChange)
      if (Matches(R, Dir, Tag, Page) && (R.Rule == TIERowRule::Any || R.Rule == TIERowRule::OnlyNew ||
                                         (R.Rule == TIERowRule::JpegRequired && NewJpeg.Is)))
        return true;
    return false;
  }

  bool Declared(TIEMetaDir Dir, int32_t Tag, int Page) const {
    for (const TIEMetaRow& R : Check.MayChange)
      if (Matches(R, Dir, Tag, Page) && R.Rule == TIERowRule::Any) return true;
    return false;
  }

  // Whether the old row E may become F (null: gone) as declared.
  bool DeclaredChange(TIEMetaDir Dir, const TTiffTree& O, const TEntry& E, const TTiffTree& N, const TEntry* F,
                      int Page) const {
    for (const TIEMetaRow& R : Check.MayChange) {
      if (!Matches(R, Dir, E.Tag, Page)) continue;
      const bool Gone = F == nullptr;
      switch (R.Rule) {
        case TIERowRule::Any: return true;
        case TIERowRule::OnlyNew:
          if (AllZero(O, E)) return true;
          break;
        case TIERowRule::ToValue:
          if (Gone || (F->Count == 1 && N.Item(*F, 0) == uint64_t(R.To))) return true;
          break;
        case TIERowRule::JpegDrops:
          if (Gone && NewJpeg.Is) return true;
          break;
        case TIERowRule::JpegJfif:
          if (Gone && NewJpeg.Is && InJfif(O, E)) return true;
          break;
        case TIERowRule::JpegSrgb:
          if (Gone && NewJpeg.Is && IsSrgb(O, E)) return true;
          break;
        case TIERowRule::UnknownType:
          if (Gone && !KnownType(E.Type)) return true;
          break;
        case TIERowRule::TiffDrops:
          if (Gone && !NewJpeg.Is) return true;
          break;
        case TIERowRule::JpegRequired:
          break;
        case TIERowRule::Cleared:
          // Allows only a maker-note preview pointer pair set to zero, which
          // the comparison of the pointer pairs checks; no other change.
          break;
      }
    }
    return false;
  }

  // Whether the new JPEG's JFIF header gives the resolution row E: the
  // same aspect ratio, or the same density in dots per inch (the JFIF's
  // whole numbers within their rounding).
  bool InJfif(const TTiffTree& O, const TEntry& E) const {
    if (!NewJpeg.Jfif || E.Count != 1 || OldMain == nullptr) return false;
    const TEntry* U = Find(*OldMain, TiffTag::ResolutionUnit);
    const uint64_t Unit = U != nullptr ? O.Item(*U, 0) : 2;  // inches when not given
    const bool Aspect = Unit == 1;
    if (Aspect != (NewJpeg.Unit == 0)) return false;
    if (E.Tag == TiffTag::ResolutionUnit) return true;
    if (E.Type != ttRational) return false;
    const double V = Fraction(O, E, 0);
    const int J = E.Tag == TiffTag::XResolution ? NewJpeg.X : NewJpeg.Y;
    if (Aspect) return std::lround(V) == J;
    const double PerCm = 2.54, Dpi = Unit == 3 ? V * PerCm : V;
    const double Step = NewJpeg.Unit == 2 ? PerCm : 1.0;
    return std::fabs(Dpi - J * Step) <= Step / 2 + 1e-9;
  }

  // Whether row E holds nothing but zeros (a resolution of 0: none given).
  static bool AllZero(const TTiffTree& O, const TEntry& E) {
    const bool Rational = E.Type == ttRational || E.Type == ttSRational;
    if (!E.InBuffer || (!Rational && !UnsignedInteger(E.Type))) return false;
    for (uint32_t i = 0; i < E.Count; ++i)
      if (Rational ? Fraction(O, E, i) != 0 : O.Item(E, i) != 0) return false;
    return true;
  }

  // Whether E gives sRGB's white point or primaries.
  static bool IsSrgb(const TTiffTree& O, const TEntry& E) {
    static const double kWhite[] = {0.3127, 0.329};
    static const double kPrimaries[] = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
    const double* Want = E.Tag == 318 ? kWhite : kPrimaries;
    const uint32_t Count = E.Tag == 318 ? 2 : 6;
    if (E.Type != ttRational || E.Count != Count) return false;
    for (uint32_t i = 0; i < Count; ++i)
      if (std::fabs(Fraction(O, E, i) - Want[i]) > 1e-3) return false;
    return true;
  }

  bool AnyRowOf(TIEMetaDir Dir, int Page) const {
    if (Check.Page >= 0 && !InJpeg && Page != Check.Page) return false;
    for (const TIEMetaRow& R : Check.MayChange)
      if ((R.Dir == TIEMetaDir::Any || R.Dir == Dir) && R.Tag == msAnyTag && R.Rule == TIERowRule::Any) return true;
    return false;
  }

  // Names a directory for a reason.
  std::string Name(const TDir& D, int Page, const std::string& Parent) const {
    const std::string PageName = InJpeg ? "the EXIF block" : "page " + std::to_string(Page + 1);
    switch (D.Kind) {
      case TDirKind::Page:
        if (InJpeg) return D.Chain == 0 ? "the main EXIF directory (IFD0)"
                                        : D.Chain == 1 ? "the thumbnail directory (IFD1)"
                                                       : "directory " + std::to_string(D.Chain + 1) + " of the EXIF block";
        return PageName;
      case TDirKind::Exif: return "the EXIF directory of " + PageName;
      case TDirKind::Gps: return "the GPS directory of " + PageName;
      case TDirKind::Interop: return "the Interoperability directory of " + PageName;
      case TDirKind::Sub: return Parent;  // named by the caller (sub-image numbers)
      default: return "a directory of " + PageName;
    }
  }

  // Rows a new directory must have, which the writer adds with it.
  static bool FramingRow(TIEMetaDir Dir, uint16_t Tag) {
    switch (Dir) {
      case TIEMetaDir::Main:
        return Tag == TiffTag::XResolution || Tag == TiffTag::YResolution || Tag == TiffTag::ResolutionUnit ||
               Tag == 531;
      case TIEMetaDir::Exif: return Tag == 36864 || Tag == 37121 || Tag == 40960 || Tag == 40961;
      case TIEMetaDir::Gps: return Tag == 0;
      case TIEMetaDir::Interop: return Tag == 1 || Tag == 2;
      default: return false;
    }
  }

  // The effective length of block k of an offsets tag: its byte count when
  // that fits the file, else up to the next structure (what a reader takes
  // for a missing or zero count).
  static uint64_t BlockLength(const TTiffTree& T, uint64_t Off, const TEntry* Counts, uint32_t k, bool& Counted) {
    const uint64_t C = Counts != nullptr ? T.Item(*Counts, k) : 0;
    Counted = C > 0 && Off + C <= T.N;
    if (Off == 0 || Off >= T.N) return 0;
    if (Counted) return C;
    return T.NextStart(size_t(Off)) - Off;
  }

  static const TEntry* Find(const TDir& D, uint16_t Tag) {
    for (const TEntry& E : D.Entries)
      if (E.Tag == Tag) return &E;
    return nullptr;
  }

  // The bytes of image data compared so far, and the blocks already proven
  // (old and new offset and length): a block that several entries or
  // directories share is compared once, and data that overlap beyond what
  // the files could hold stop the check (each block of the file compared
  // once, with room for blocks that writers share).
  uint64_t BlockBytes = 0;
  std::set<std::tuple<const uint8_t*, uint64_t, uint64_t, uint64_t, uint64_t>> Proven;

  bool CompareBlocks(const TTiffTree& O, const TDir& OD, const TTiffTree& N, const TDir& ND, const std::string& DN) {
    for (const TBlockTags& BT : kBlockTags) {
      const TEntry* OO = Find(OD, BT.Offsets);
      if (OO == nullptr) continue;
      const TEntry* OC = Find(OD, BT.Counts);
      const TEntry* NO = Find(ND, BT.Offsets);
      const TEntry* NC = Find(ND, BT.Counts);
      const char* What = BT.Offsets == TiffTag::StripOffsets ? "strip"
                         : BT.Offsets == TiffTag::TileOffsets ? "tile" : "JPEG block";
      if (NO == nullptr || NO->Count < OO->Count)
        return Fail("the rewrite would drop the image data of " + DN + " (" + std::to_string(OO->Count) + " " + What +
                    (OO->Count == 1 ? "" : "s") + ")");
      // Offsets the old file does not hold (a count beyond the file, a type
      // without a size) address nothing there: no block to keep.
      if (!OO->InBuffer || TiffFieldTypeSize(OO->Type) == 0) continue;
      auto Which = [&](uint32_t k) { return std::string(What) + " " + std::to_string(k + 1) + " of " + DN; };
      uint32_t Corrected = 0;
      std::string FirstCorrected;
      for (uint32_t k = 0; k < OO->Count; ++k) {
        bool OCounted = false, NCounted = false;
        const uint64_t OOff = O.Item(*OO, k), NOff = N.Item(*NO, k);
        const uint64_t OL = BlockLength(O, OOff, OC, k, OCounted);
        const uint64_t NL = BlockLength(N, NOff, NC, k, NCounted);
        if (OL == 0) continue;
        if (NL == 0) return Fail("the rewrite would drop " + Which(k) + " (" + std::to_string(OL) + " bytes)");
        // A block carried at the length the reader takes must hold the old
        // bytes; bytes the old count did not cover may only be padding.
        const uint64_t L = std::min(OL, NL);
        if (Proven.insert({O.B, OOff, NOff, OL, NL}).second) {
          BlockBytes += OL;
          if (BlockBytes > 4 * uint64_t(O.N) + (uint64_t(1) << 20))
            return Fail("the check stops at " + Which(k) + ": the image data of the file's directories overlap, " +
                        std::to_string(BlockBytes) + " bytes compared in a file of " + std::to_string(O.N) +
                        " (a damaged file)");
          if (std::memcmp(O.B + OOff, N.B + NOff, L) != 0)
            return Fail("the rewrite would change the coded data of " + Which(k));
          for (uint64_t i = L; i < OL; ++i)
            if (O.B[OOff + i] != 0)
              return Fail("the rewrite would cut " + Which(k) + " from " + std::to_string(OL) + " to " +
                          std::to_string(NL) + " bytes");
        }
        if (!NCounted && OCounted)
          return Fail("the rewrite would leave " + Which(k) + " without its byte count");
        // A count that ran past the end of the file now counts the bytes
        // there: the block was cut, or its count was wrong. Either way the
        // user hears of it.
        const uint64_t OldCount = OC != nullptr && k < OC->Count ? O.Item(*OC, k) : 0;
        if (OldCount > 0 && OOff + OldCount > O.N && NCounted && NL < OldCount && ++Corrected == 1)
          FirstCorrected = IEFormat("TIFF: the byte count of %s (%llu bytes at offset %llu) ran past the end of the "
                                    "%llu-byte file; it now counts the %llu bytes the file holds (the file may be "
                                    "cut)",
                                    Which(k).c_str(), (unsigned long long)OldCount, (unsigned long long)OOff,
                                    (unsigned long long)O.N, (unsigned long long)NL);
      }
      if (Corrected > 1)
        FirstCorrected += IEFormat("; %u %ss of %s in all", unsigned(Corrected), What, DN.c_str());
      if (Corrected > 0) Notes.push_back(FirstCorrected);
    }
    return true;
  }

  bool CompareNote(const TTiffTree& O, const TEntry& OE, const TTiffTree& N, const TEntry* NE, const std::string& DN) {
    if (NE == nullptr) return Fail("the rewrite would drop the maker note of " + DN);
    if (!OE.InBuffer) return true;  // nothing readable to keep
    if (!NE->InBuffer) return Fail("the rewrite would drop the maker note of " + DN);
    const uint8_t* OB = O.B + OE.ValueAt;
    const uint8_t* NB = N.B + NE->ValueAt;
    // Pointers to data outside the note are proven by what they address;
    // their stored values may differ.
    std::set<uint16_t> Pointers;
    if (!ComparePointers(O, OE, N, *NE, DN, Pointers)) return false;
    std::vector<TNoteEntry> OEnt, NEnt;
    const TNoteLayout L = FindNoteLayout(O, OE.ValueAt, size_t(OE.Len), OEnt, Pointers);
    if (!L.Found) {
      // No directory to read: the bytes must stay.
      if (OE.Len == NE->Len && std::memcmp(OB, NB, size_t(OE.Len)) == 0) return true;
      return Fail("the rewrite would change the bytes of the maker note of " + DN);
    }
    if (!ReadNoteDir(N, NE->ValueAt, size_t(NE->Len), L, false, NEnt, Pointers))
      return Fail("the maker note of " + DN + " would no longer read back (its directory is not where it was)");
    if (OEnt.size() != NEnt.size())
      return Fail("the maker note of " + DN + " would read back with " + std::to_string(NEnt.size()) +
                  " entries instead of " + std::to_string(OEnt.size()));
    for (size_t i = 0; i < OEnt.size(); ++i)
      if (!(OEnt[i] == NEnt[i]))
        return Fail("the maker note of " + DN + " would read back with another value of its entry " +
                    std::to_string(OEnt[i].Tag) + " (0x" + IEFormat("%04X", unsigned(OEnt[i].Tag)) + ")");
    return true;
  }

  // The maker note's pointers to data elsewhere in the file (a camera's
  // preview): each must address the same bytes in the new file as in the
  // old, wherever they now stand. Pointers receives the tags of those
  // checked, whose stored values may differ.
  bool ComparePointers(const TTiffTree& O, const TEntry& OE, const TTiffTree& N, const TEntry& NE,
                       const std::string& DN, std::set<uint16_t>& Pointers) {
    const auto OP = IEMakerNotePointers(O.B + OE.ValueAt, size_t(OE.Len), !O.BE, int64_t(OE.ValueAt));
    if (OP.empty()) return true;
    const auto NP = IEMakerNotePointers(N.B + NE.ValueAt, size_t(NE.Len), !N.BE, int64_t(NE.ValueAt));
    const TBytes OF = OldFile.P != nullptr ? OldFile : TBytes{O.B, O.N};
    const TBytes NF = NewFile.P != nullptr ? NewFile : TBytes{N.B, N.N};
    for (const TIEMakerNotePointer& P : OP) {
      auto Q = std::find_if(NP.begin(), NP.end(), [&P](const TIEMakerNotePointer& X) { return X.Tag == P.Tag; });
      // A Save that does not write the data the pair addressed clears it.
      if (Q == NP.end() && PairCleared(N, NE, P) && ClearedPairsAllowed()) {
        Pointers.insert(P.Tag);
        Pointers.insert(P.LengthTag);
        continue;
      }
      const int64_t From = int64_t(OldTiffAt) + P.Target(int64_t(OE.ValueAt));
      if (From < 0 || uint64_t(From) + P.Length > OF.N) continue;  // it addressed nothing the file holds
      const std::string What = IEFormat("the pointer 0x%04X of the maker note of ", unsigned(P.Tag)) + DN;
      if (Q == NP.end() || Q->Length != P.Length) return Fail("the rewrite would drop " + What);
      const int64_t To = int64_t(NewTiffAt) + Q->Target(int64_t(NE.ValueAt));
      if (To < 0 || uint64_t(To) + P.Length > NF.N || std::memcmp(OF.P + From, NF.P + To, P.Length) != 0)
        return Fail(IEFormat(" would address other bytes (the %u bytes it addressed at file offset %lld are not at "
                             "%lld)",
                             unsigned(P.Length), (long long)From, (long long)To)
                        .insert(0, What));
      Pointers.insert(P.Tag);
    }
    return true;
  }

  bool ClearedPairsAllowed() const {
    return std::any_of(Check.MayChange.begin(), Check.MayChange.end(), [](const TIEMetaRow& R) {
      return R.Dir == TIEMetaDir::MakerNote && R.Rule == TIERowRule::Cleared;
    });
  }

  // Whether the new note (its entries where the old one had them) holds the
  // pair P with both values 0.
  static bool PairCleared(const TTiffTree& N, const TEntry& NE, const TIEMakerNotePointer& P) {
    if (!NE.InBuffer || P.Field < 8 || P.LengthField < 8 || P.Field + 4 > NE.Len || P.LengthField + 4 > NE.Len)
      return false;
    const uint8_t* B = N.B + NE.ValueAt;
    const bool BE = !P.LittleEndian;
    const auto Zero = [&](size_t Field, uint16_t Tag) {
      const uint8_t* E = B + Field - 8;
      const uint16_t Type = IEGet16(E + 2, BE);
      const uint32_t V = Type == ttShort ? IEGet16(E + 8, BE) : IEGet32(E + 8, BE);
      return IEGet16(E, BE) == Tag && IEGet32(E + 4, BE) == 1 && V == 0;
    };
    return Zero(P.Field, P.Tag) && Zero(P.LengthField, P.LengthTag);
  }

  static bool UnsignedInteger(uint16_t Type) {
    return Type == ttByte || Type == ttShort || Type == ttLong || Type == ttLongOffset;
  }
  static bool IntegerType(uint16_t Type) {
    return UnsignedInteger(Type) || Type == ttSByte || Type == ttSShort || Type == ttSLong;
  }
  // Item I of integer row E as a number, false where a signed type holds a
  // negative one (no unsigned row holds the same).
  static bool NonNegativeItem(const TTiffTree& T, const TEntry& E, uint32_t I, uint64_t& V) {
    V = T.Item(E, I);
    return UnsignedInteger(E.Type) || (V >> (8 * TiffFieldTypeSize(E.Type) - 1)) == 0;
  }

  // A fraction as a number.
  static double Fraction(const TTiffTree& T, const TEntry& E, uint32_t i) {
    if (!E.InBuffer || i >= E.Count) return 0;
    const uint8_t* p = T.B + E.ValueAt + size_t(i) * 8;
    const uint32_t Num = IEGet32(p, T.BE), Den = IEGet32(p + 4, T.BE);
    if (Den == 0) return 0;
    if (E.Type == ttSRational) return double(int32_t(Num)) / double(int32_t(Den));
    return double(Num) / double(Den);
  }

  // The same value as a Save writes it anew: a text with or without its
  // closing zeros. Fractions are compared as stored, numerator and
  // denominator (the writers carry them so: 6643856/1000000 is not 22330/3361).
  static bool SameSavedValue(const TTiffTree& O, const TEntry& E, const TTiffTree& N, const TEntry& F) {
    if (SameValue(O, E, N, F)) return true;
    if (!E.InBuffer || !F.InBuffer) return false;
    if ((E.Type == ttAscii || (E.Tag == ExifTag::UserComment && E.Type == ttUndefined)) && F.Type == E.Type) {
      std::string A(reinterpret_cast<const char*>(O.B + E.ValueAt), size_t(E.Len));
      std::string B(reinterpret_cast<const char*>(N.B + F.ValueAt), size_t(F.Len));
      while (!A.empty() && A.back() == 0) A.pop_back();
      while (!B.empty() && B.back() == 0) B.pop_back();
      return A == B;
    }
    return false;
  }

  // A user comment that says nothing: zeros or blanks only (its character
  // code included), as cameras reserve room for one.
  static bool BlankComment(const TTiffTree& T, const TEntry& E) {
    if (E.Tag != ExifTag::UserComment || !E.InBuffer) return false;
    const uint8_t* P = T.B + E.ValueAt;
    return std::all_of(P, P + E.Len, [](uint8_t C) { return C == 0 || C == ' '; });
  }

  // The same value: the same type, count and bytes, or the same numbers in
  // integer types of other widths or signs (a SHORT written as LONG, a
  // resolution unit a writer stored as SLONG written as SHORT).
  static bool SameValue(const TTiffTree& O, const TEntry& E, const TTiffTree& N, const TEntry& F) {
    if (F.Count != E.Count) return false;
    if (F.Type == E.Type) return O.ValueLE(E) == N.ValueLE(F);
    if (!IntegerType(E.Type) || !IntegerType(F.Type) || !E.InBuffer || !F.InBuffer) return false;
    for (uint32_t i = 0; i < E.Count; ++i) {
      uint64_t A = 0, B = 0;
      if (!NonNegativeItem(O, E, i, A) || !NonNegativeItem(N, F, i, B) || A != B) return false;
    }
    return true;
  }

  // The old page's own directory while its tree is compared.
  const TDir* OldMain = nullptr;

  bool RepeatsMainRow(const TTiffTree& O, const TTiffTree& N, const TEntry& E) const {
    for (const TEntry& M : OldMain->Entries)
      if (M.Tag == E.Tag && SameValue(O, M, N, E)) return true;
    return false;
  }

  struct TKey {
    uint16_t Tag;
    int Nth;
    bool operator<(const TKey& K) const { return Tag != K.Tag ? Tag < K.Tag : Nth < K.Nth; }
  };

  static std::map<TKey, const TEntry*> Rows(const TDir* D) {
    std::map<TKey, const TEntry*> M;
    if (D == nullptr) return M;
    std::map<uint16_t, int> Seen;
    for (const TEntry& E : D->Entries) M[{E.Tag, Seen[E.Tag]++}] = &E;
    return M;
  }

  // Compares directory OD (null: it did not exist) with ND (null: it is gone).
  bool CompareDir(const TTiffTree& O, const TDir* OD, const TTiffTree& N, const TDir* ND, int Page,
                  const std::string& DN) {
    const TDir& Any = OD != nullptr ? *OD : *ND;
    const TIEMetaDir MD = MetaDirOf(Any, InJpeg);
    const bool WholeDir = AnyRowOf(MD, Page);
    if (ND == nullptr) {
      // Pages and sub-images are never metadata; EXIF-kind directories go
      // only where the change covers them whole.
      const bool Image = Any.Kind == TDirKind::Sub || (Any.Kind == TDirKind::Page && MD != TIEMetaDir::Thumbnail);
      if (WholeDir && !Image) return true;
      return Fail("the rewrite would drop " + DN);
    }
    const bool Fresh = OD == nullptr;
    const auto OR = Rows(OD), NR = Rows(ND);
    for (const auto& [K, E] : OR) {
      if (IsDirPointer(K.Tag) || IsBlockTag(K.Tag) || SavedAsBlock(K.Tag)) continue;
      auto It = NR.find(K);
      if (K.Tag == ExifTag::MakerNote && MD == TIEMetaDir::Exif) {
        if (!CompareNote(O, *E, N, It == NR.end() ? nullptr : It->second, DN)) return false;
        continue;
      }
      if (DeclaredChange(MD, O, *E, N, It == NR.end() ? nullptr : It->second, Page)) continue;
      if (It == NR.end() && Saving() && BlankComment(O, *E)) continue;  // a camera's empty placeholder
      if (It == NR.end())
        return Fail("the rewrite would drop " + TagName(K.Tag, MD) + " of " + DN + Keeper() +
                    (KnownType(E->Type) ? std::string()
                                        : IEFormat(": its type %u is none TIFF defines, so the size of its value is "
                                                   "unknown and no writer can carry it",
                                                   unsigned(E->Type))));
      const TEntry& F = *It->second;
      if (!(Saving() ? SameSavedValue(O, *E, N, F) : SameValue(O, *E, N, F)))
        return Fail("the rewrite would change " + TagName(K.Tag, MD) + " of " + DN + " (a row not asked for" +
                    (Keeper().empty() ? ")" : "; " + Keeper().substr(2)));
    }
    for (const auto& [K, E] : NR) {
      if (IsDirPointer(K.Tag) || OR.count(K) || SavedAsBlock(K.Tag)) continue;
      if (DeclaredNew(MD, K.Tag, Page) || (Fresh && FramingRow(MD, K.Tag))) continue;
      // A new directory that repeats a row of the page's own directory
      // loses nothing (the reader takes either); it is left to the writer.
      if (Fresh && MD != TIEMetaDir::Main && OldMain != nullptr && RepeatsMainRow(O, N, *E)) continue;
      if (IsBlockTag(K.Tag) && OD != nullptr) continue;  // judged with the blocks
      return Fail("the rewrite would add " + TagName(K.Tag, MD) + " (type " + std::to_string(E->Type) + ") to " + DN +
                  " (a row not asked for)");
    }
    // A Save codes the picture anew: its blocks are the new picture's.
    if (OD != nullptr && !(MD == TIEMetaDir::Thumbnail && Declared(MD, msAnyTag, Page)) && !Saving())
      if (!CompareBlocks(O, *OD, N, *ND, DN)) return false;
    return CompareChildren(O, OD, N, ND, Page, DN);
  }

  bool CompareChildren(const TTiffTree& O, const TDir* OD, const TTiffTree& N, const TDir* ND, int Page,
                       const std::string& DN) {
    static const std::vector<TDir> kNone;
    const std::vector<TDir>& OC = OD != nullptr ? OD->Children : kNone;
    const std::vector<TDir>& NC = ND != nullptr ? ND->Children : kNone;
    auto Match = [](const std::vector<TDir>& L, const TDir& D) -> const TDir* {
      for (const TDir& C : L)
        if (C.ViaTag == D.ViaTag && C.ViaIndex == D.ViaIndex && C.Chain == D.Chain) return &C;
      return nullptr;
    };
    int SubNo = 0;
    for (const TDir& C : OC) {
      // A Save under another name writes the picture loaded, not the
      // page's sub-images (said by the caller).
      if (SkipsSubImages() && C.Kind == TDirKind::Sub) continue;
      std::string CN;
      if (C.Kind == TDirKind::Sub) {
        ++SubNo;
        CN = "sub-image " + std::to_string(SubNo) + " of " + DN + (C.Chain > 0 ? " (SubIFD chain)" : " (SubIFDs)");
      } else {
        CN = Name(C, Page, DN);
      }
      if (!CompareDir(O, &C, N, Match(NC, C), Page, CN)) return false;
    }
    for (const TDir& C : NC) {
      if (Match(OC, C) != nullptr || (SkipsSubImages() && C.Kind == TDirKind::Sub)) continue;
      const std::string CN = C.Kind == TDirKind::Sub ? "a new sub-image of " + DN : Name(C, Page, DN);
      if (!CompareDir(O, nullptr, N, &C, Page, CN)) return false;
    }
    return true;
  }

  // The page chains: pages paired in order (Pages: less the removed and
  // added ones).
  bool ComparePages(const TTiffTree& O, const TTiffTree& N) {
    std::vector<int> OldKept, NewKept;
    for (int i = 0; i < int(O.Pages.size()); ++i)
      if (std::find(Check.RemovedPages.begin(), Check.RemovedPages.end(), i) == Check.RemovedPages.end())
        OldKept.push_back(i);
    for (int i = 0; i < int(N.Pages.size()); ++i)
      if (std::find(Check.AddedPages.begin(), Check.AddedPages.end(), i) == Check.AddedPages.end())
        NewKept.push_back(i);
    for (size_t k = 0; k < OldKept.size(); ++k) {
      const TDir& OP = O.Pages[size_t(OldKept[k])];
      const std::string DN = Name(OP, OldKept[k], "");
      if (k >= NewKept.size()) {
        // The EXIF thumbnail directory of a JPEG goes with a declared thumbnail.
        if (!CompareDir(O, &OP, N, nullptr, OldKept[k], DN)) return false;
        continue;
      }
      OldMain = &OP;
      if (!CompareDir(O, &OP, N, &N.Pages[size_t(NewKept[k])], OldKept[k], DN)) return false;
      OldMain = nullptr;
    }
    for (size_t k = OldKept.size(); k < NewKept.size(); ++k) {
      const TDir& NP = N.Pages[size_t(NewKept[k])];
      if (!CompareDir(O, nullptr, N, &NP, NewKept[k], Name(NP, NewKept[k], ""))) return false;
    }
    return true;
  }
};

// ---- JPEG structure ----

struct TSeg {
  uint8_t Marker = 0;
  size_t At = 0;   // the marker's position
  size_t Pay = 0;  // payload position
  size_t Len = 0;  // payload length
};

struct TJpeg {
  size_t Soi = 0;
  std::vector<TSeg> Head;  // segments before the first scan
  size_t ScanAt = 0;       // the first SOS marker
  size_t End = 0;          // after the EOI marker (or the data)
  bool Ok = false;
  std::string Why;
};

bool IsStandalone(uint8_t M) { return M == 0x01 || (M >= 0xD0 && M <= 0xD9); }

// FindEnd: walk the scans to the end marker (else everything after the
// first scan counts as the image).
TJpeg ParseJpeg(const uint8_t* B, size_t N, bool FindEnd) {
  TJpeg J;
  size_t p = 0;
  const size_t Limit = std::min<size_t>(N, 150);
  while (p + 2 < Limit && !(B[p] == 0xFF && B[p + 1] == 0xD8)) ++p;
  if (p + 2 >= N || B[p] != 0xFF || B[p + 1] != 0xD8) {
    J.Why = "no start of image";
    return J;
  }
  J.Soi = p;
  p += 2;
  for (;;) {
    while (p < N && B[p] == 0xFF && p + 1 < N && B[p + 1] == 0xFF) ++p;
    if (p + 4 > N || B[p] != 0xFF) {
      J.Why = "a bad marker before the first scan";
      return J;
    }
    const uint8_t M = B[p + 1];
    if (M == 0xD9 || IsStandalone(M)) {
      J.Why = "no scan";
      return J;
    }
    const size_t Len = IEGetBE16(B + p + 2);
    if (Len < 2 || p + 2 + Len > N) {
      J.Why = "a segment reaches past the end";
      return J;
    }
    if (M == 0xDA) {
      J.ScanAt = p;
      break;
    }
    J.Head.push_back({M, p, p + 4, Len - 2});
    p += 2 + Len;
  }
  if (!FindEnd) {
    J.End = N;
    J.Ok = true;
    return J;
  }
  // The scans: entropy-coded bytes with stuffed zeros and restart markers,
  // and the segments between the scans of a progressive file.
  p = J.ScanAt;
  while (p + 1 < N) {
    if (B[p] != 0xFF) {
      const void* F = std::memchr(B + p, 0xFF, N - p);
      if (F == nullptr) break;
      p = size_t(static_cast<const uint8_t*>(F) - B);
      continue;
    }
    const uint8_t M = B[p + 1];
    if (M == 0x00 || M == 0xFF || (M >= 0xD0 && M <= 0xD7)) {
      p += M == 0xFF ? 1 : 2;
      continue;
    }
    if (M == 0xD9) {
      J.End = p + 2;
      J.Ok = true;
      return J;
    }
    if (p + 4 > N) break;
    p += 2 + IEGetBE16(B + p + 2);
  }
  J.End = N;  // no end marker: everything is the image
  J.Ok = true;
  return J;
}

bool SegIs(const uint8_t* B, const TSeg& S, uint8_t Marker, const char* Sig, size_t SigLen) {
  return S.Marker == Marker && S.Len >= SigLen && std::memcmp(B + S.Pay, Sig, SigLen) == 0;
}
bool IsExif(const uint8_t* B, const TSeg& S) { return SegIs(B, S, 0xE1, "Exif\0\0", 6); }
bool IsXmp(const uint8_t* B, const TSeg& S) { return SegIs(B, S, 0xE1, "http://ns.adobe.com/xap/1.0/", 28); }
bool IsIptc(const uint8_t* B, const TSeg& S) { return SegIs(B, S, 0xED, "Photoshop 3.0", 13); }
bool IsMpf(const uint8_t* B, const TSeg& S) { return SegIs(B, S, 0xE2, "MPF\0", 4); }
bool IsJfif(const uint8_t* B, const TSeg& S) { return SegIs(B, S, 0xE0, "JFIF", 4); }
bool IsAdobe(const uint8_t* B, const TSeg& S) { return SegIs(B, S, 0xEE, "Adobe", 5); }

const TSeg* FindSeg(const uint8_t* B, const TJpeg& J, bool (*Is)(const uint8_t*, const TSeg&)) {
  for (const TSeg& S : J.Head)
    if (Is(B, S)) return &S;
  return nullptr;
}

// The MP index: picture offsets (absolute in the file, the first 0) and sizes.
struct TMpEntry {
  uint64_t At, Size;
  uint32_t Attr;
};

bool ReadMpIndex(const uint8_t* B, size_t N, const TSeg& S, std::vector<TMpEntry>& Out, std::string& Why) {
  const size_t H = S.Pay + 4;  // the TIFF header the offsets count from
  TTiffTree T(B + H, S.Len - 4);
  if (!T.Read() || T.Pages.empty()) {
    Why = "MP index cannot be read";
    return false;
  }
  for (const TEntry& E : T.Pages[0].Entries) {
    if (E.Tag != 0xB002 || !E.InBuffer) continue;
    for (uint64_t k = 0; k + 16 <= E.Len; k += 16) {
      const uint8_t* e = T.B + E.ValueAt + k;
      const uint32_t Off = IEGet32(e + 8, T.BE);
      Out.push_back({Off == 0 ? 0 : uint64_t(H) + Off, IEGet32(e + 4, T.BE), IEGet32(e, T.BE)});
    }
  }
  (void)N;
  return true;
}

class TJpegCompare {
public:
  TJpegCompare(const TBytes& O, const TBytes& N, const TIERewriteCheck& C, const TCopied& K)
      : Old(O), New(N), Check(C), Copied(K) {}

  std::string Run() {
    const bool Lossless = Check.Kind == TIERewriteKind::Lossless;
    TJpeg OJ = ParseJpeg(Old.P, Old.N, Lossless);
    if (!OJ.Ok) return {};  // not a JPEG the check can read: the writer decided
    TJpeg NJ = ParseJpeg(New.P, New.N, Lossless);
    if (!NJ.Ok) return "the rewritten file is no longer a readable JPEG (" + NJ.Why + ")";
    // The coded image, and what follows it: a metadata change copies both
    // as they were, so one comparison proves both; the scans are walked
    // only to say what differs.
    bool BodySame = false;
    if (!Lossless) {
      BodySame = CopiedWhole(OJ.ScanAt, NJ.ScanAt) ||
                 (Old.N - OJ.ScanAt == New.N - NJ.ScanAt &&
                  std::memcmp(Old.P + OJ.ScanAt, New.P + NJ.ScanAt, Old.N - OJ.ScanAt) == 0);
      if (!BodySame) {
        OJ = ParseJpeg(Old.P, Old.N, true);
        NJ = ParseJpeg(New.P, New.N, true);
      }
      const size_t OL = OJ.End - OJ.ScanAt, NL = NJ.End - NJ.ScanAt;
      if (!BodySame && (OL != NL || std::memcmp(Old.P + OJ.ScanAt, New.P + NJ.ScanAt, OL) != 0))
        return "the rewrite would change the coded image data (the scans)";
      std::string W = CompareFrameSegments(OJ, NJ);
      if (!W.empty()) return W;
    }
    std::string W;
    if (!Check.MayDropSegments) {
      W = CompareSegments(OJ, NJ, Lossless);
      if (!W.empty()) return W;
      W = CompareExif(OJ, NJ);
      if (!W.empty()) return W;
    }
    W = CompareTrailing(OJ, NJ, Lossless, BodySame);
    if (!W.empty()) return W;
    if (Lossless && Check.Transform >= 1 && Check.Transform <= 8) {
      W = ComparePictures(OJ, NJ);
      if (W.empty() && !Check.MayDropSegments) W = CompareThumbnails(OJ, NJ);
      if (W.empty() && !Check.MayDropSegments) W = CompareJfifThumbnails(OJ, NJ);
      return W;
    }
    return {};
  }

private:
  const TBytes Old, New;
  const TIERewriteCheck& Check;
  const TCopied Copied;

  // The old file from OldAt to its end is the new file from NewAt to its
  // end, copied by the kernel as one span: only its edges are read back
  // (they show a span placed at the wrong offset), not the megabytes the
  // process never held.
  bool CopiedWhole(size_t OldAt, size_t NewAt) const {
    const int64_t O = int64_t(OldAt), N = int64_t(NewAt);
    if (Copied.Count <= 0 || Copied.From > O || N - Copied.To != O - Copied.From ||
        Copied.From + Copied.Count != int64_t(Old.N) || Copied.To + Copied.Count != int64_t(New.N))
      return false;
    const size_t Len = Old.N - OldAt, Edge = std::min<size_t>(Len, 4096);
    return std::memcmp(Old.P + OldAt, New.P + NewAt, Edge) == 0 &&
           std::memcmp(Old.P + Old.N - Edge, New.P + New.N - Edge, Edge) == 0;
  }

  // Tables and the frame header: the same bytes in the same order.
  std::string CompareFrameSegments(const TJpeg& OJ, const TJpeg& NJ) {
    auto Frame = [](const TJpeg& J) {
      std::vector<TSeg> L;
      for (const TSeg& S : J.Head)
        if (S.Marker < 0xE0 || (S.Marker > 0xEF && S.Marker != 0xFE)) L.push_back(S);
      return L;
    };
    const auto A = Frame(OJ), B = Frame(NJ);
    if (A.size() != B.size()) return "the rewrite would change the JPEG tables or frame header";
    for (size_t i = 0; i < A.size(); ++i)
      if (A[i].Marker != B[i].Marker || A[i].Len != B[i].Len ||
          std::memcmp(Old.P + A[i].Pay, New.P + B[i].Pay, A[i].Len) != 0)
        return IEFormat("the rewrite would change the JPEG segment FF%02X before the scans", unsigned(A[i].Marker));
    return {};
  }

  // APPn and comment segments the change does not touch: the same bytes in
  // the same order.
  std::string CompareSegments(const TJpeg& OJ, const TJpeg& NJ, bool Lossless) {
    auto Kept = [&](const uint8_t* B, const TJpeg& J) {
      std::vector<TSeg> L;
      bool FirstExif = true;
      for (const TSeg& S : J.Head) {
        if (!(S.Marker >= 0xE0 && S.Marker <= 0xEF) && S.Marker != 0xFE) continue;
        if (IsExif(B, S) && FirstExif) {
          FirstExif = false;
          continue;
        }
        if (IsMpf(B, S)) continue;
        if (IsXmp(B, S) && Check.MayChangeXmp) continue;
        if (IsIptc(B, S) && Check.MayChangeIptc) continue;
        // The transform's compressor writes its own JFIF and Adobe headers.
        if (Lossless && (IsJfif(B, S) || IsAdobe(B, S))) continue;
        L.push_back(S);
      }
      return L;
    };
    const auto A = Kept(Old.P, OJ), B = Kept(New.P, NJ);
    for (size_t i = 0; i < A.size(); ++i) {
      const bool Same = i < B.size() && A[i].Marker == B[i].Marker && A[i].Len == B[i].Len &&
                        std::memcmp(Old.P + A[i].Pay, New.P + B[i].Pay, A[i].Len) == 0;
      if (!Same) return "the rewrite would " + std::string(i < B.size() ? "change" : "drop") + " the " +
                        SegName(Old.P, A[i]) + " segment";
    }
    if (B.size() > A.size()) {
      const std::string Name = SegName(New.P, B[A.size()]);
      // "an APP0", "an XMP", "an IPTC", but "a JFIF", "a comment"
      const bool Vowel = std::string_view("AEIOX").find(Name[0]) != std::string_view::npos;
      return std::string("the rewrite would add ") + (Vowel ? "an " : "a ") + Name + " segment";
    }
    return {};
  }

  static std::string SegName(const uint8_t* B, const TSeg& S) {
    if (IsXmp(B, S)) return "XMP (APP1)";
    if (IsIptc(B, S)) return "IPTC (APP13)";
    if (IsJfif(B, S)) return "JFIF (APP0)";
    if (IsExif(B, S)) return "second EXIF (APP1)";
    if (S.Marker == 0xFE) return "comment";
    return IEFormat("APP%d", int(S.Marker) - 0xE0);
  }

  std::string CompareExif(const TJpeg& OJ, const TJpeg& NJ) {
    const TSeg* OS = FindSeg(Old.P, OJ, IsExif);
    const TSeg* NS = FindSeg(New.P, NJ, IsExif);
    if (OS == nullptr && NS == nullptr) return {};
    std::unique_ptr<TTiffTree> OT, NT;
    static const uint8_t kEmpty[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
    OT = std::make_unique<TTiffTree>(OS ? Old.P + OS->Pay + 6 : kEmpty, OS ? OS->Len - 6 : 8);
    NT = std::make_unique<TTiffTree>(NS ? New.P + NS->Pay + 6 : kEmpty, NS ? NS->Len - 6 : 8);
    // A damaged old block is not ours to prove.
    if (!OT->Read()) return {};
    if (!NT->Read()) return "the rewritten EXIF block cannot be read back (" + NT->Why + ")";
    TCompare C(Check, true);
    C.OldFile = Old;
    C.NewFile = New;
    C.OldTiffAt = OS ? OS->Pay + 6 : 0;
    C.NewTiffAt = NS ? NS->Pay + 6 : 0;
    if (!C.ComparePages(*OT, *NT)) return C.Why;
    return {};
  }

  std::string CompareTrailing(const TJpeg& OJ, const TJpeg& NJ, bool Lossless, bool BodySame) {
    const size_t OL = BodySame ? 0 : Old.N - OJ.End, NL = BodySame ? 0 : New.N - NJ.End;
    const TSeg* OM = FindSeg(Old.P, OJ, IsMpf);
    const TSeg* NM = FindSeg(New.P, NJ, IsMpf);
    std::vector<TMpEntry> OE, NE;
    std::string Why;
    if (OM != nullptr) ReadMpIndex(Old.P, Old.N, *OM, OE, Why);
    const std::string What = OE.size() > 1 ? "the second picture of the multi-picture file"
                                           : "the data after the image's end";
    if (OL > 0) {
      const bool Same = OL == NL && std::memcmp(Old.P + OJ.End, New.P + NJ.End, OL) == 0;
      if (NL == 0) return "the rewrite would drop " + What + " (" + std::to_string(OL) + " bytes)";
      if (!Same && (!Lossless || OE.size() < 2))
        return "the rewrite would change " + What + " (" + std::to_string(OL) + " bytes)";
    }
    if (OM != nullptr && NM == nullptr) return "the rewrite would drop the MP index (APP2 MPF)";
    if (NM == nullptr) return {};
    if (!ReadMpIndex(New.P, New.N, *NM, NE, Why)) return "the rewritten file's " + Why;
    if (!OE.empty() && OE.size() != NE.size())
      return "the MP index would list " + std::to_string(NE.size()) + " pictures instead of " +
             std::to_string(OE.size());
    for (size_t i = 1; i < NE.size(); ++i) {
      const uint64_t At = NE[i].At;
      if (At + 2 > New.N || New.P[At] != 0xFF || New.P[At + 1] != 0xD8)
        return "the MP index would point picture " + std::to_string(i + 1) + " at byte " + std::to_string(At) +
               ", which is no start of a picture";
      if (At + NE[i].Size > New.N)
        return "the MP index would give picture " + std::to_string(i + 1) + " a size beyond the file's end";
      if (!Lossless && i < OE.size() && NE[i].Size != OE[i].Size)
        return "the MP index would change the size of picture " + std::to_string(i + 1);
    }
    return {};
  }

  // The transform from the old stored picture to the new one: as shown,
  // Upright(new) . P = Request . Upright(old).
  int32_t StoredTransform(const TJpeg& OJ, const TJpeg& NJ) {
    int32_t OO = 1, NO = 1;
    Orientations(OJ, NJ, OO, NO);
    return JpegComposeTransforms(JpegComposeTransforms(JpegOrientationTransform(OO), Check.Transform),
                                 JpegInverseTransform(JpegOrientationTransform(NO)));
  }

  // A JPEG datastream's quantized coefficients, one whole-image plane per
  // component (held by the decoder until it goes).
  struct TCoefs {
    std::atomic<bool> Aborting{false};
    std::unique_ptr<TIEMemStream> In;
    TIELibJPEG J;
    std::vector<TIEJpegCoefPlane> Planes;
    uint32_t Width = 0, Height = 0;
  };

  // Reads the coefficients of P (N bytes); false when the codec library
  // cannot give them as planes (Why empty) or the data do not read (Why).
  static bool ReadCoefficients(const uint8_t* P, size_t N, TCoefs& C, std::string& Why) {
    TProgressRec Progress = TProgressRec::Silent(&C.Aborting);
    C.In = std::make_unique<TIEMemStream>(P, int64_t(N));
    bool Planes = true;
    const bool Ok = IEJpegGuarded(Progress, [&] {
      C.J.Decomp_AllocDecompStruct();
      C.J.CreateErrorManager(&C.Aborting);
      C.J.Decomp_SetErrorManager();
      C.J.Decomp_CreateDecompress();
      const TIELimits& L = IELimits();
      C.J.Decomp_SetLimits(L.Enabled ? L.MaxPixelBytes : 0, L.Enabled ? L.MaxScans : 0);
      C.J.Decomp_SetupReadStream(*C.In, &C.Aborting);
      C.J.UseWholeImageBlocks();
      C.J.Decomp_ReadHeader(true);
      void* Arrays = C.J.ReadCoefficients();
      C.Width = C.J.Decomp_GetImageWidth();
      C.Height = C.J.Decomp_GetImageHeight();
      for (int32_t c = 0; c < C.J.Decomp_GetNumComponents() && Planes; ++c) {
        TIEJpegCoefPlane Plane;
        Planes = C.J.CoefficientPlane(Arrays, c, Plane);
        C.Planes.push_back(Plane);
      }
    });
    if (!Ok || C.Aborting.load()) {
      Why = Progress.Reason.empty() ? std::string("its coefficients cannot be read") : Progress.Reason;
      return false;
    }
    return Planes && !C.Planes.empty();
  }

  // The new coefficients against the old ones turned by P: a turn moves
  // whole blocks, transposes a block's coefficients where it transposes the
  // picture and negates its odd frequencies along each mirrored axis (the
  // values compared after quantization, as the tables turn too). A
  // mirrored axis may lose the partial block group at its edge.
  static std::string CompareCoefficients(const TCoefs& O, const TCoefs& N, int32_t P, const std::string& What) {
    const bool T = JpegTransformTransposes(P);
    const bool MX = P == 2 || P == 5 || P == 6 || P == 7, MY = P == 3 || P == 5 || P == 7 || P == 8;
    if (O.Planes.size() != N.Planes.size())
      return IEFormat("%s would have %zu colour components instead of %zu", What.c_str(), N.Planes.size(),
                      O.Planes.size());
    const bool Single = N.Planes.size() == 1;
    const uint32_t EW = T ? O.Height : O.Width, EH = T ? O.Width : O.Height;
    // One block group of the new picture (the old one's, turned).
    const uint32_t GW = Single ? 8 : 8 * uint32_t(N.Planes[0].MaxHSamp),
                   GH = Single ? 8 : 8 * uint32_t(N.Planes[0].MaxVSamp);
    const auto Kept = [](uint32_t New, uint32_t Expected, bool Mirrored, uint32_t Group) {
      return New == Expected || (Mirrored && New < Expected && Expected - New < Group && New % Group == 0);
    };
    if (!Kept(N.Width, EW, MX, GW) || !Kept(N.Height, EH, MY, GH))
      return IEFormat("%s would be %u x %u from %u x %u", What.c_str(), unsigned(N.Width), unsigned(N.Height),
                      unsigned(O.Width), unsigned(O.Height));
    for (size_t c = 0; c < N.Planes.size(); ++c) {
      const TIEJpegCoefPlane& A = O.Planes[c];
      const TIEJpegCoefPlane& B = N.Planes[c];
      const int32_t HS = Single ? 1 : B.HSamp, VS = Single ? 1 : B.VSamp;
      if (!Single && (HS != (T ? A.VSamp : A.HSamp) || VS != (T ? A.HSamp : A.VSamp)))
        return What + " would change the sampling of colour component " + std::to_string(c + 1);
      // The blocks of the mirrored region, per axis.
      const uint32_t MW = N.Width / GW * uint32_t(HS), MH = N.Height / GH * uint32_t(VS);
      // Per case of the negated axes: where each coefficient comes from and
      // the factor (sign and the old table's step) it is multiplied by.
      int Source[4][64];
      int32_t Factor[4][64];
      for (int Case = 0; Case < 4; ++Case)
        for (int v = 0; v < 8; ++v)
          for (int u = 0; u < 8; ++u) {
            const int k = v * 8 + u, From = T ? u * 8 + v : k;
            const bool Neg = ((u & 1) && (Case & 1)) != ((v & 1) && (Case & 2));
            Source[Case][k] = From;
            Factor[Case][k] = (Neg ? -1 : 1) * int32_t(A.Quant[From]);
          }
      for (uint32_t by = 0; by < B.HeightBlocks; ++by) {
        const bool NegV = MY && by < MH;
        const uint32_t y = NegV ? MH - 1 - by : by;
        const int16_t* Row = B.Blocks + int64_t(by) * B.RowStride;
        for (uint32_t bx = 0; bx < B.WidthBlocks; ++bx) {
          const bool NegU = MX && bx < MW;
          const uint32_t x = NegU ? MW - 1 - bx : bx;
          const uint32_t SrcRow = T ? x : y, SrcCol = T ? y : x;
          if (SrcRow >= A.HeightBlocks || SrcCol >= A.WidthBlocks)
            return IEFormat("%s would hold block %u, %u of colour component %zu, which the original has not",
                            What.c_str(), unsigned(bx), unsigned(by), c + 1);
          const int16_t* Nb = Row + size_t(bx) * 64;
          const int16_t* Ob = A.Blocks + int64_t(SrcRow) * A.RowStride + int64_t(SrcCol) * 64;
          const int Case = (NegU ? 1 : 0) | (NegV ? 2 : 0);
          const int* S = Source[Case];
          const int32_t* F = Factor[Case];
          int32_t Diff = 0;
          for (int k = 0; k < 64; ++k) Diff |= int32_t(Nb[k]) * int32_t(B.Quant[k]) - int32_t(Ob[S[k]]) * F[k];
          if (Diff != 0)
            return IEFormat("%s would not be the original turned as asked (block %u, %u of colour component %zu "
                            "differs)",
                            What.c_str(), unsigned(bx), unsigned(by), c + 1);
        }
      }
    }
    return {};
  }

  // The new picture against the old one turned: their coefficients where
  // the codec library gives them, else the decoded pictures.
  std::string ComparePictures(const TJpeg& OJ, const TJpeg& NJ) {
    const int32_t P = StoredTransform(OJ, NJ);
    {
      TCoefs OC, NC;
      std::string Why;
      if (ReadCoefficients(Old.P + OJ.Soi, OJ.End - OJ.Soi, OC, Why)) {
        if (!ReadCoefficients(New.P + NJ.Soi, NJ.End - NJ.Soi, NC, Why) && !Why.empty())
          return "the turned picture cannot be read back: " + Why;
        if (!NC.Planes.empty()) return CompareCoefficients(OC, NC, P, "the turned picture");
      }
    }
    TIEBitmap A, B;
    std::string Why;
    if (!Decode(Old.P + OJ.Soi, OJ.End - OJ.Soi, A, Why)) return {};  // an old picture ours cannot read
    if (!Decode(New.P + NJ.Soi, NJ.End - NJ.Soi, B, Why)) return "the turned picture cannot be read back: " + Why;
    return CompareTurned(A, B, P, 16, 2.0, 24, "the turned picture");
  }

  // The EXIF thumbnail (IFD1's JPEG data) of a JPEG: its bytes, or empty.
  std::pair<const uint8_t*, size_t> Thumbnail(const uint8_t* B, const TJpeg& J) {
    const TSeg* S = FindSeg(B, J, IsExif);
    if (S == nullptr) return {nullptr, 0};
    TTiffTree T(B + S->Pay + 6, S->Len - 6);
    if (!T.Read() || T.Pages.size() < 2) return {nullptr, 0};
    const TDir& D = T.Pages[1];
    const TEntry* O = TCompare::Find(D, TiffTag::JPEGInterchangeFormat);
    const TEntry* L = TCompare::Find(D, TiffTag::JPEGInterchangeFormatLength);
    if (O == nullptr || L == nullptr) return {nullptr, 0};
    const uint64_t At = T.Item(*O, 0), Len = T.Item(*L, 0);
    if (At == 0 || Len < 4 || At + Len > T.N || T.B[At] != 0xFF || T.B[At + 1] != 0xD8) return {nullptr, 0};
    return {T.B + At, size_t(Len)};
  }

  // The new EXIF thumbnail against the old one turned in memory as the
  // picture was. A thumbnail turned losslessly decodes as the old one up to
  // rounding; one that could not be turned so is coded anew at its own
  // quality, hence the wider tolerance. A wrong or stale thumbnail differs
  // everywhere.
  std::string CompareThumbnails(const TJpeg& OJ, const TJpeg& NJ) {
    const auto [OP, ON] = Thumbnail(Old.P, OJ);
    if (OP == nullptr) return {};  // none before: a new one is made from the turned picture
    TIEBitmap A, B;
    std::string Why;
    if (!Decode(OP, ON, A, Why)) return {};  // an old thumbnail ours cannot read
    const auto [NP, NN] = Thumbnail(New.P, NJ);
    if (NP == nullptr) return "the rewrite would drop the EXIF thumbnail";
    if (!Decode(NP, NN, B, Why)) return "the turned EXIF thumbnail cannot be read back: " + Why;
    return CompareTurned(A, B, StoredTransform(OJ, NJ), 1, 8.0, 64, "the EXIF thumbnail");
  }

  // The thumbnail of the JFIF header (RGB samples, so a turn moves them
  // exactly) against the old one turned as the picture was.
  std::string CompareJfifThumbnails(const TJpeg& OJ, const TJpeg& NJ) {
    uint32_t OW = 0, OH = 0, NW = 0, NH = 0;
    const uint8_t *OP = nullptr, *NP = nullptr;
    if (!JpegJfifThumbnail(Old.P + OJ.Soi, OJ.End - OJ.Soi, OW, OH, OP)) return {};
    if (!JpegJfifThumbnail(New.P + NJ.Soi, NJ.End - NJ.Soi, NW, NH, NP))
      return IEFormat("the rewrite would drop the JFIF thumbnail (%u x %u)", unsigned(OW), unsigned(OH));
    const int32_t P = StoredTransform(OJ, NJ);
    const bool Swap = JpegTransformTransposes(P);
    if (NW != (Swap ? OH : OW) || NH != (Swap ? OW : OH))
      return IEFormat("the JFIF thumbnail would be %u x %u from %u x %u", unsigned(NW), unsigned(NH), unsigned(OW),
                      unsigned(OH));
    for (uint32_t y = 0; y < NH; ++y)
      for (uint32_t x = 0; x < NW; ++x) {
        int32_t u = 0, v = 0;
        JpegTransformSource(P, int32_t(OW), int32_t(OH), int32_t(x), int32_t(y), u, v);
        if (std::memcmp(NP + 3 * (size_t(y) * NW + x), OP + 3 * (size_t(v) * OW + size_t(u)), 3) != 0)
          return "the JFIF thumbnail would not be the original turned as asked";
      }
    return {};
  }

  // B against A turned by P: the sizes (A may lose up to Trim - 1 edge rows
  // and columns) and the samples, on average within Mean and with at most
  // 2 % of them off by more than Big.
  static std::string CompareTurned(TIEBitmap& A, TIEBitmap& B, int32_t P, int Trim, double Mean, int Big_,
                                   const std::string& What) {
    if (A.PixelFormat() != B.PixelFormat()) return What + " would change its pixel format";
    const bool Swap = P == 4 || P == 5 || P == 6 || P == 8;
    const int Wt = Swap ? B.Height() : B.Width(), Ht = Swap ? B.Width() : B.Height();
    // Partial edge blocks may be trimmed (never more than one block).
    if (Wt > A.Width() || Ht > A.Height() || A.Width() - Wt >= Trim || A.Height() - Ht >= Trim)
      return IEFormat("%s would be %d x %d from %d x %d", What.c_str(), B.Width(), B.Height(), A.Width(),
                      A.Height());
    const int Bpp = A.BitCount() / 8;
    if (Bpp < 1) return {};
    uint64_t Sum = 0, Big = 0;
    const uint64_t Count = uint64_t(B.Width()) * uint64_t(B.Height()) * uint64_t(Bpp);
    for (int y = 0; y < B.Height(); ++y) {
      const uint8_t* Row = B.GetScanLine(y);
      for (int x = 0; x < B.Width(); ++x) {
        int32_t u = x, v = y;
        JpegTransformSource(P, Wt, Ht, x, y, u, v);
        const uint8_t* a = A.GetScanLine(v) + size_t(u) * size_t(Bpp);
        const uint8_t* b = Row + size_t(x) * size_t(Bpp);
        for (int c = 0; c < Bpp; ++c) {
          const int d = std::abs(int(a[c]) - int(b[c]));
          Sum += uint64_t(d);
          if (d > Big_) ++Big;
        }
      }
    }
    // The same coefficients decode alike up to rounding in the inverse
    // transform and the colour upsampling; a wrong turn differs everywhere.
    if (Count > 0 && (double(Sum) / double(Count) > Mean || double(Big) / double(Count) > 0.02))
      return What + " would not be the original turned as asked (mean difference " +
             IEFormat("%.1f", double(Sum) / double(Count)) + ")";
    return {};
  }

  void Orientations(const TJpeg& OJ, const TJpeg& NJ, int32_t& OO, int32_t& NO) {
    auto Read = [](const uint8_t* B, const TJpeg& J) -> int32_t {
      const TSeg* S = FindSeg(B, J, IsExif);
      if (S == nullptr) return 1;
      TTiffTree T(B + S->Pay + 6, S->Len - 6);
      if (!T.Read() || T.Pages.empty()) return 1;
      for (const TEntry& E : T.Pages[0].Entries)
        if (E.Tag == TiffTag::Orientation && E.Count == 1) {
          const int32_t O = int32_t(T.Item(E, 0));
          return O >= 1 && O <= 8 ? O : 1;
        }
      return 1;
    };
    OO = Read(Old.P, OJ);
    NO = Read(New.P, NJ);
  }

  static bool Decode(const uint8_t* P, size_t N, TIEBitmap& Bmp, std::string& Why) {
    try {
      auto IO = IENewImageIO(&Bmp);
      IO->Params().SetEnableAdjustOrientation(false);
      TIEMemStream S(P, int64_t(N));
      if (!IO->LoadFromStream(S, ftJPEG)) {
        Why = IO->LastError();
        return false;
      }
      return true;
    } catch (const Exception& E) {
      Why = E.Message;
    } catch (const std::bad_alloc&) {
      Why = "not enough memory";
    }
    return false;
  }
};

std::string CheckTiff(const TBytes& Old, const TBytes& New, const TIERewriteCheck& Check,
                      std::vector<std::string>* Warnings) {
  TTiffTree O(Old.P, Old.N), N(New.P, New.N);
  if (!O.Read()) return {};  // the writer read it; nothing this reader can prove
  if (!N.Read()) return "the rewritten TIFF cannot be read back (" + N.Why + ")";
  TIERewriteCheck Rows = Check;
  if (Check.Kind == TIERewriteKind::Pages) {
    Rows.MayChange.clear();
    Rows.RemovedPages.clear();
    for (int32_t R : Check.RemovedPages)
      if (R >= 0 && size_t(R) < O.Pages.size()) Rows.RemovedPages.push_back(R);
    for (int32_t& A : Rows.AddedPages)
      if (A < 0 || size_t(A) >= N.Pages.size()) A = int32_t(N.Pages.size()) - 1;
  }
  const size_t Expected = O.Pages.size() - Rows.RemovedPages.size() + Rows.AddedPages.size();
  if (Check.Kind != TIERewriteKind::Pages && O.Pages.size() != N.Pages.size())
    return "the rewrite would leave " + std::to_string(N.Pages.size()) + " of the file's " +
           std::to_string(O.Pages.size()) + " pages";
  if (Check.Kind == TIERewriteKind::Pages && Expected != N.Pages.size())
    return "the rewrite would leave " + std::to_string(N.Pages.size()) + " pages where " + std::to_string(Expected) +
           " were expected";
  TCompare C(Rows, false);
  if (!C.ComparePages(O, N)) return C.Why;
  if (Warnings != nullptr) Warnings->insert(Warnings->end(), C.Notes.begin(), C.Notes.end());
  return {};
}


// ---- a Save: the source's rows against the new file's ----

// A file's metadata as a Save's check reads it: a TIFF's directories, or a
// JPEG's EXIF block (an empty one where it has none) and its segments.
struct TSaveSide {
  const TBytes F;
  bool Jpeg = false;
  TJpeg J;
  std::unique_ptr<TTiffTree> T;
  size_t TiffAt = 0;  // where T's TIFF header stands in F
  explicit TSaveSide(const TBytes& B) : F(B) {}

  // False when the bytes are neither a JPEG nor a TIFF this reader walks.
  bool Read(bool& TreeOk) {
    static const uint8_t kEmpty[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
    TreeOk = false;
    if (F.N < 8) return false;
    if (F.P[0] == F.P[1] && (F.P[0] == 'I' || F.P[0] == 'M')) {
      T = std::make_unique<TTiffTree>(F.P, F.N);
    } else {
      J = ParseJpeg(F.P, F.N, false);
      if (!J.Ok) return false;
      Jpeg = true;
      const TSeg* S = FindSeg(F.P, J, IsExif);
      T = S != nullptr ? std::make_unique<TTiffTree>(F.P + S->Pay + 6, S->Len - 6)
                       : std::make_unique<TTiffTree>(kEmpty, sizeof kEmpty);
      TiffAt = S != nullptr ? S->Pay + 6 : 0;
    }
    TreeOk = T->Read();
    return true;
  }

  // The XMP packet (1), the IPTC records (2), the ICC profile (3) or the
  // Photoshop resources (4) of the directory D (a TIFF's page) or of the
  // JPEG's segments; Has: it has one.
  std::string Block(int Kind, const TDir* D, bool& Has) const {
    Has = false;
    if (!Jpeg) {
      const uint16_t Tag = Kind == 1 ? 700 : Kind == 2 ? 33723 : Kind == 3 ? 34675 : 34377;
      const TEntry* E = D != nullptr ? TCompare::Find(*D, Tag) : nullptr;
      if (E == nullptr || !E->InBuffer) return {};
      Has = true;
      return std::string(reinterpret_cast<const char*>(T->B + E->ValueAt), size_t(E->Len));
    }
    std::string V;
    std::map<int, std::string> Chunks;
    for (const TSeg& S : J.Head) {
      const char* P = reinterpret_cast<const char*>(F.P + S.Pay);
      if (Kind == 1 && IsXmp(F.P, S) && S.Len > 29 && !Has) {
        Has = true;
        V.assign(P + 29, S.Len - 29);
      } else if (Kind == 2 && IsIptc(F.P, S) && !Has) {
        V = IptcOf(F.P + S.Pay, S.Len, Has);
      } else if (Kind == 4 && IsIptc(F.P, S) && S.Len > 14) {
        Has = true;
        V.append(P + 14, S.Len - 14);
      } else if (Kind == 3 && SegIs(F.P, S, 0xE2, "ICC_PROFILE\0", 12) && S.Len > 14) {
        Has = true;
        Chunks[uint8_t(P[12])] += std::string(P + 14, S.Len - 14);
      }
    }
    for (const auto& [Seq, C] : Chunks) V += C;
    return V;
  }

  // The IPTC records (resource 0x0404) of a Photoshop APP13 payload.
  static std::string IptcOf(const uint8_t* P, size_t N, bool& Has) {
    size_t p = 14;  // "Photoshop 3.0\0"
    while (p + 12 <= N && std::memcmp(P + p, "8BIM", 4) == 0) {
      const uint16_t Id = IEGetBE16(P + p + 4);
      size_t q = p + 6;
      const size_t NameLen = P[q];
      q += (NameLen + 2) & ~size_t(1);
      if (q + 4 > N) break;
      const size_t Size = IEGetBE32(P + q);
      q += 4;
      if (Size > N - q) break;
      if (Id == 0x0404) {
        Has = true;
        return std::string(reinterpret_cast<const char*>(P + q), Size);
      }
      p = q + ((Size + 1) & ~size_t(1));
    }
    return {};
  }
};

// The Photoshop resources a Save carries as they are, each as id and data
// in the order of their ids: not the IPTC records (a block of their own)
// and their digest, nor the resolution and thumbnail resources, which
// follow the picture written.
std::string CarriedResources(const std::string& V) {
  static const uint16_t kFollow[] = {0x03ED, 0x0404, 0x0409, 0x040C, 0x0425};
  std::map<uint16_t, std::string> L;
  const auto* P = reinterpret_cast<const uint8_t*>(V.data());
  for (size_t p = 0, N = V.size(); p + 12 <= N && std::memcmp(P + p, "8BIM", 4) == 0;) {
    const uint16_t Id = IEGetBE16(P + p + 4);
    size_t q = p + 6 + ((size_t(P[p + 6]) + 2) & ~size_t(1));
    if (q + 4 > N) break;
    const size_t Size = IEGetBE32(P + q);
    q += 4;
    if (Size > N - q) break;
    if (std::find(std::begin(kFollow), std::end(kFollow), Id) == std::end(kFollow))
      L[Id] = IEFormat("%04X:", unsigned(Id)) + V.substr(q, Size);
    p = q + ((Size + 1) & ~size_t(1));
  }
  std::string Out;
  for (const auto& [Id, R] : L) Out += R + '\n';
  return Out;
}

// A block's value as compared: without the padding its writers add (a
// packet's trailing blanks, the zeros that round a record up to even).
std::string Trimmed(std::string V) {
  while (!V.empty() && (V.back() == 0 || V.back() == ' ' || V.back() == '\n' || V.back() == '\r')) V.pop_back();
  return V;
}

// The blocks of the source against the new file's. A TIFF page's
// Photoshop resources saved as TIFF are a row of the page (compared as rows).
std::string CompareSavedBlocks(const TSaveSide& O, const TDir* OD, const TSaveSide& N, const TDir* ND,
                               const TIERewriteCheck& Check) {
  static const char* const kNames[] = {"", "XMP packet", "IPTC block", "ICC profile", "Photoshop resources"};
  for (int Kind = 1; Kind <= (O.Jpeg || N.Jpeg ? 4 : 3); ++Kind) {
    if ((Kind == 1 && Check.MayChangeXmp) || (Kind == 2 && Check.MayChangeIptc)) continue;  // the user's
    bool OH = false, NH = false;
    std::string A = O.Block(Kind, OD, OH), B = N.Block(Kind, ND, NH);
    if (Kind != 4) {
      A = Trimmed(std::move(A));
      B = Trimmed(std::move(B));
    } else {
      A = CarriedResources(A);
      B = CarriedResources(B);
      OH = OH && !A.empty();
      NH = NH && !B.empty();
    }
    // A profile the load applied to the pixels goes with the old colours.
    if (OH && !NH && Kind == 3) continue;
    if (OH && !NH) return std::string("the save would drop the ") + kNames[Kind];
    if (!OH && NH) return std::string("the save would add ") + (Kind == 4 ? "" : "an ") + kNames[Kind] +
                          " (not asked for)";
    if (A != B) return std::string("the save would change the ") + kNames[Kind];
  }
  return {};
}

// Every pointer of the new file addresses what it names: the EXIF
// thumbnail a JPEG picture, an MP index's pictures their starts.
std::string CheckSavedPointers(const TSaveSide& N) {
  if (!N.Jpeg) return {};
  if (N.T->Pages.size() > 1) {
    const TDir& D = N.T->Pages[1];
    const TEntry* O = TCompare::Find(D, TiffTag::JPEGInterchangeFormat);
    const TEntry* L = TCompare::Find(D, TiffTag::JPEGInterchangeFormatLength);
    if (O != nullptr) {
      const uint64_t At = N.T->Item(*O, 0), Len = L != nullptr ? N.T->Item(*L, 0) : 0;
      if (At + 2 > N.T->N || At + Len > N.T->N || N.T->B[At] != 0xFF || N.T->B[At + 1] != 0xD8)
        return "the saved EXIF thumbnail pointer (IFD1) would address no picture (byte " + std::to_string(At) + ", " +
               std::to_string(Len) + " bytes)";
    }
  }
  const TSeg* M = FindSeg(N.F.P, N.J, IsMpf);
  if (M == nullptr) return {};
  std::vector<TMpEntry> E;
  std::string Why;
  if (!ReadMpIndex(N.F.P, N.F.N, *M, E, Why)) return "the saved " + Why;
  for (size_t i = 1; i < E.size(); ++i)
    if (E[i].At + 2 > N.F.N || E[i].At + E[i].Size > N.F.N || N.F.P[E[i].At] != 0xFF || N.F.P[E[i].At + 1] != 0xD8)
      return "the saved MP index would point picture " + std::to_string(i + 1) + " at byte " +
             std::to_string(E[i].At) + " of a " + std::to_string(N.F.N) + "-byte file, which is no picture";
  return {};
}

// The Save's reasons speak of the save.
std::string AsSave(std::string Why) {
  const std::string From = "the rewrite ", To = "the save ";
  for (size_t p = Why.find(From); p != std::string::npos; p = Why.find(From, p + To.size()))
    Why.replace(p, From.size(), To);
  return Why;
}

// The rows of a TIFF page without EXIF data that a JPEG written from it
// leaves out, as one warning (empty: none). The rows its EXIF block (ND,
// null for none) carries must hold the page's values: else Why says which.
std::string PageRowsLeftOut(TCompare& C, const TTiffTree& O, const TDir& OD, const TTiffTree& N, const TDir* ND,
                            std::string& Why) {
  std::string Rows;
  for (const TEntry& E : OD.Entries) {
    if (IsDirPointer(E.Tag) || IsBlockTag(E.Tag) || TCompare::IsSavedAsBlock(E.Tag) || E.Tag == TiffTag::Photoshop)
      continue;
    const TEntry* F = ND != nullptr ? TCompare::Find(*ND, E.Tag) : nullptr;
    if (F != nullptr) {
      if (!TCompare::SameSavedValue(O, E, N, *F) && !C.DeclaredChange(TIEMetaDir::Main, O, E, N, F, 0) &&
          Why.empty())
        Why = "the save would change " + TagName(E.Tag) + " of the page (a row not asked for)";
      continue;
    }
    if (C.DeclaredChange(TIEMetaDir::Main, O, E, N, nullptr, 0)) continue;
    Rows += (Rows.empty() ? "" : ", ") + TagName(E.Tag);
  }
  if (Rows.empty()) return {};
  return "the TIFF page's rows " + Rows + " were left out: a JPEG's EXIF block holds the page's descriptive rows only";
}

// The JPEG a Save wrote, as the rows' rules see it.
TCompare::TNewJpeg NewJpegOf(const TSaveSide& N) {
  TCompare::TNewJpeg J;
  J.Is = N.Jpeg;
  if (const TSeg* S = N.Jpeg ? FindSeg(N.F.P, N.J, IsJfif) : nullptr; S != nullptr && S->Len >= 12) {
    const uint8_t* P = N.F.P + S->Pay;
    J = {true, true, P[7], IEGetBE16(P + 8), IEGetBE16(P + 10)};
  }
  return J;
}

// A JFIF header's thumbnail is a picture of its own (uncoded samples); a
// Save codes the picture anew and writes no such thumbnail, so one the
// source had is said to be left out (an EXIF thumbnail is coded anew).
void JfifThumbnailLeftOut(const TSaveSide& O, const TSaveSide& N, std::vector<std::string>& Warnings) {
  uint32_t OW = 0, OH = 0, NW = 0, NH = 0;
  const uint8_t *OP = nullptr, *NP = nullptr;
  if (!O.Jpeg || !JpegJfifThumbnail(O.F.P + O.J.Soi, O.J.End - O.J.Soi, OW, OH, OP)) return;
  if (N.Jpeg && JpegJfifThumbnail(N.F.P + N.J.Soi, N.J.End - N.J.Soi, NW, NH, NP)) return;
  Warnings.push_back(IEFormat("the %u x %u thumbnail of the JFIF header was not written: a Save writes no JFIF "
                              "thumbnail",
                              unsigned(OW), unsigned(OH)));
}

std::string CheckSave(const TBytes& Old, const TBytes& New, const TIERewriteCheck& Check,
                      std::vector<std::string>* Warnings) {
  TSaveSide O(Old), N(New);
  bool OTree = false, NTree = false;
  if (!O.Read(OTree) || !N.Read(NTree)) return {};  // a format without these rows
  // A later picture of a multi-picture JPEG has rows of its own.
  if (O.Jpeg && Check.Page > 0) return {};
  if (!NTree) return "the saved file's metadata cannot be read back (" + N.T->Why + ")";
  if (Warnings != nullptr) JfifThumbnailLeftOut(O, N, *Warnings);
  const size_t Page = O.Jpeg ? 0 : size_t(std::max(Check.Page, 0));
  const TDir* OD = OTree && Page < O.T->Pages.size() ? &O.T->Pages[Page] : nullptr;
  const TDir* ND = N.T->Pages.empty() ? nullptr : &N.T->Pages[0];
  std::string W = CheckSavedPointers(N);
  if (!W.empty()) return W;
  // A damaged source block is not the Save's to prove; its blocks still are.
  if (OD != nullptr) {
    TIERewriteCheck Rows = Check;
    Rows.Page = -1;
    TCompare C(Rows, O.Jpeg);
    // The whole files: a maker note's pointer to a preview behind the
    // picture is proven by the bytes it addresses there.
    C.OldFile = Old;
    C.NewFile = New;
    C.OldTiffAt = O.TiffAt;
    C.NewTiffAt = N.TiffAt;
    C.NewJpeg = NewJpegOf(N);
    C.OldMain = OD;
    C.FromJpeg = O.Jpeg;
    C.IntoJpeg = N.Jpeg;
    // A TIFF page without EXIF, GPS or Interoperability data into a JPEG
    // without an EXIF block: its rows are left out, and said so.
    const bool OwnRowsOnly = std::all_of(OD->Children.begin(), OD->Children.end(),
                                         [](const TDir& D) { return D.Kind == TDirKind::Sub; });
    if (!O.Jpeg && N.Jpeg && OwnRowsOnly) {
      std::string Why;
      W = PageRowsLeftOut(C, *O.T, *OD, *N.T, ND, Why);
      if (!Why.empty()) return Why;
      if (!W.empty() && Warnings != nullptr) Warnings->push_back(W);
      return CompareSavedBlocks(O, OD, N, ND, Check);
    }
    static const TDir kNone;
    if (!C.CompareDir(*O.T, OD, *N.T, ND != nullptr ? ND : &kNone, int(Page), C.Name(*OD, int(Page), "")))
      return AsSave(C.Why);
    const size_t Subs = size_t(std::count_if(OD->Children.begin(), OD->Children.end(),
                                             [](const TDir& D) { return D.Kind == TDirKind::Sub; }));
    if (Subs > 0 && C.SkipsSubImages() && Warnings != nullptr)
      Warnings->push_back("the " + std::to_string(Subs) + " sub-image" + (Subs == 1 ? "" : "s") + " of " +
                          C.Name(*OD, int(Page), "") +
                          " (SubIFDs) were not written: a Save writes the picture loaded");
    // The EXIF thumbnails of JPEGs: coded anew, or left out.
    C.InJpeg = true;
    const TDir* OT = O.Jpeg && O.T->Pages.size() > 1 ? &O.T->Pages[1] : nullptr;
    const TDir* NT = N.Jpeg && N.T->Pages.size() > 1 ? &N.T->Pages[1] : nullptr;
    if ((OT != nullptr || NT != nullptr) &&
        !C.CompareDir(*O.T, OT, *N.T, NT, 0, "the thumbnail directory (IFD1)"))
      return AsSave(C.Why);
  }
  return CompareSavedBlocks(O, OD, N, ND, Check);
}

// ---- DICOM: the data set as elements with their values ----

// Reads the top-level elements of a DICOM file into Out (tag -> a canonical
// form of the value: the value bytes; for a sequence and encapsulated pixel
// data the items' contents, so a sequence written with defined lengths
// instead of undefined ones reads the same). Explicit and implicit VR,
// little and big endian; false for what it cannot walk (deflated data).
class TDicomWalk {
public:
  TDicomWalk(const uint8_t* B, size_t N) : B(B), N(N) {}

  bool Read(std::multimap<uint32_t, std::string>& Out) {
    size_t p = 0;
    if (N >= 132 && std::memcmp(B + 128, "DICM", 4) == 0) p = 132;
    // The meta group: explicit VR little endian.
    Explicit = true;
    BE = false;
    while (p + 8 <= N && IEGetLE16(B + p) == 0x0002) {
      uint32_t Tag = 0;
      std::string V;
      if (!Element(p, N, 0, Tag, V)) return false;
      if (Tag == 0x00020010) Syntax = Trimmed(V.substr(1));
      Out.emplace(Tag, std::move(V));
    }
    if (Syntax == "1.2.840.10008.1.2") Explicit = false;
    else if (Syntax == "1.2.840.10008.1.2.2") BE = true;
    else if (Syntax == "1.2.840.10008.1.2.1.99") return false;
    while (p < N) {
      uint32_t Tag = 0;
      std::string V;
      if (!Element(p, N, 0, Tag, V)) return false;
      Out.emplace(Tag, std::move(V));
    }
    return true;
  }

private:
  const uint8_t* B;
  size_t N;
  bool Explicit = true, BE = false;
  std::string Syntax;
  size_t Elements = 0;

  static std::string Trimmed(std::string S) {
    while (!S.empty() && (S.back() == 0 || S.back() == ' ')) S.pop_back();
    return S;
  }
  uint16_t U16(size_t p) const { return BE ? IEGetBE16(B + p) : IEGetLE16(B + p); }
  uint32_t U32(size_t p) const { return BE ? IEGetBE32(B + p) : IEGetLE32(B + p); }
  uint32_t TagAt(size_t p) const { return uint32_t(U16(p)) << 16 | U16(p + 2); }

  static bool LongForm(const char* VR) {
    static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char* L : kLong)
      if (std::memcmp(VR, L, 2) == 0) return true;
    return false;
  }

  // One element at p (before End): its tag and canonical value; p moves past it.
  bool Element(size_t& p, size_t End, int Depth, uint32_t& Tag, std::string& V) {
    if (Depth > 16 || ++Elements > 4000000 || p + 8 > End) return false;
    Tag = TagAt(p);
    uint64_t Len = 0;
    bool Sq = false;
    if ((Tag >> 16) == 0xFFFE) return false;  // an item where an element belongs
    if (Explicit || (Tag >> 16) == 0x0002) {
      const char* VR = reinterpret_cast<const char*>(B + p + 4);
      Sq = std::memcmp(VR, "SQ", 2) == 0;
      if (LongForm(VR)) {
        if (p + 12 > End) return false;
        Len = U32(p + 8);
        p += 12;
      } else {
        Len = U16(p + 6);
        p += 8;
      }
    } else {
      Len = U32(p + 4);
      p += 8;
    }
    const bool Undefined = Len == 0xFFFFFFFFu;
    if (!Undefined && p + Len > End) return false;
    const size_t VEnd = Undefined ? End : size_t(p + Len);
    // Implicit VR: a value made of items is a sequence.
    if (!Sq && !Undefined && Len >= 8 && TagAt(p) == 0xFFFEE000) Sq = Tag != 0x7FE00010;
    if (!Sq && !Undefined) {
      V = "L" + std::string(reinterpret_cast<const char*>(B + p), size_t(Len));
      p = VEnd;
      return true;
    }
    // Items: of a sequence (each a data set) or of encapsulated pixel data
    // (each a fragment), up to the delimiter or the value's end.
    V = Sq ? "S" : "F";
    while (p < VEnd) {
      if (p + 8 > VEnd) return false;
      const uint32_t It = TagAt(p);
      const uint32_t ILen = U32(p + 4);
      p += 8;
      if (It == 0xFFFEE0DD) return Undefined;  // the sequence's end
      if (It != 0xFFFEE000) return false;
      if (!Sq) {
        if (ILen == 0xFFFFFFFFu || p + ILen > VEnd) return false;
        V += "I" + std::string(reinterpret_cast<const char*>(B + p), ILen);
        p += ILen;
        continue;
      }
      const bool IUndef = ILen == 0xFFFFFFFFu;
      if (!IUndef && p + ILen > VEnd) return false;
      const size_t IEnd = IUndef ? VEnd : size_t(p + ILen);
      V += "I";
      while (p < IEnd) {
        if (IUndef && p + 8 <= IEnd && TagAt(p) == 0xFFFEE00D) {
          p += 8;
          break;
        }
        uint32_t T = 0;
        std::string C;
        if (!Element(p, IEnd, Depth + 1, T, C)) return false;
        V += IEFormat("<%08X:%zu>", unsigned(T), C.size()) + C;
      }
    }
    return !Undefined;
  }
};

std::string DicomName(uint32_t Tag) {
  return IEFormat("DICOM element (%04X,%04X)", unsigned(Tag >> 16), unsigned(Tag & 0xFFFF));
}

std::string CheckDicom(const TBytes& Old, const TBytes& New, const TIERewriteCheck& Check) {
  std::multimap<uint32_t, std::string> O, N;
  if (!TDicomWalk(Old.P, Old.N).Read(O)) return {};  // nothing this reader can prove
  if (!TDicomWalk(New.P, New.N).Read(N)) return "the rewritten DICOM data set cannot be read back";
  constexpr uint32_t kPixelData = 0x7FE00010;
  auto Declared = [&](uint32_t Tag) {
    return Tag != kPixelData &&
           std::find(Check.DicomElements.begin(), Check.DicomElements.end(), Tag) != Check.DicomElements.end();
  };
  for (auto It = O.begin(); It != O.end(); It = O.upper_bound(It->first)) {
    const uint32_t Tag = It->first;
    if (Declared(Tag)) continue;
    auto [OA, OB] = O.equal_range(Tag);
    auto [NA, NB] = N.equal_range(Tag);
    if (NA == NB)
      return "the rewrite would drop the " + std::string(Tag == kPixelData ? "pixel data" : DicomName(Tag));
    for (; OA != OB; ++OA, ++NA)
      if (NA == NB || OA->second != NA->second)
        return "the rewrite would change the " + std::string(Tag == kPixelData ? "pixel data" : DicomName(Tag)) +
               " (not asked for)";
  }
  for (const auto& [Tag, V] : N)
    if (!Declared(Tag) && O.count(Tag) == 0) return "the rewrite would add " + DicomName(Tag) + " (not asked for)";
  return {};
}

// A file as bytes: mapped, else read whole.
class TView {
public:
  // Populate: every page mapped at once (the check reads them all); a Save's
  // check reads the directories of the source alone.
  TView(TStream& S, bool Populate) {
    const int64_t Size = S.Size();
    if (Size <= 0) return;
    if (auto* M = dynamic_cast<TMemoryStream*>(&S)) {
      B.P = static_cast<const uint8_t*>(M->Memory());
      B.N = size_t(Size);
      return;
    }
    if (auto* F = dynamic_cast<TFileStream*>(&S)) {
      // Populated at once: one call maps every page instead of a fault per page.
      void* M = ::mmap(nullptr, size_t(Size), PROT_READ, MAP_PRIVATE | (Populate ? MAP_POPULATE : 0), F->Handle(), 0);
      if (M != MAP_FAILED) {
        fMap = M;
        fMapLen = size_t(Size);
        B.P = static_cast<const uint8_t*>(M);
        B.N = size_t(Size);
        return;
      }
    }
    const int64_t Keep = S.Position();
    fCopy.resize(size_t(Size));
    S.SetPosition(0);
    const int64_t Got = S.Read(fCopy.data(), Size);
    S.SetPosition(Keep);
    fCopy.resize(size_t(std::max<int64_t>(Got, 0)));
    B.P = fCopy.data();
    B.N = fCopy.size();
  }
  ~TView() {
    if (fMap != nullptr) ::munmap(fMap, fMapLen);
  }
  TView(const TView&) = delete;
  TView& operator=(const TView&) = delete;
  TBytes B;

private:
  void* fMap = nullptr;
  size_t fMapLen = 0;
  std::vector<uint8_t> fCopy;
};

}  // namespace

namespace {

std::string CheckBytes(const TBytes& O, const TBytes& N, const TIERewriteCheck& Check,
                       std::vector<std::string>* Warnings, const TCopied& Copied = {}) {
  if (!Check.Active() || O.P == nullptr || O.N < 4) return {};
  try {
    if (Check.Kind == TIERewriteKind::Dicom) return CheckDicom(O, N, Check);
    if (Check.Kind == TIERewriteKind::Save) return CheckSave(O, N, Check, Warnings);
    if (O.P[0] == O.P[1] && (O.P[0] == 'I' || O.P[0] == 'M')) return CheckTiff(O, N, Check, Warnings);
    if (Check.Kind == TIERewriteKind::Pages) return {};
    for (size_t i = 0; i + 2 < std::min<size_t>(O.N, 150); ++i)
      if (O.P[i] == 0xFF && O.P[i + 1] == 0xD8) return TJpegCompare(O, N, Check, Copied).Run();
  } catch (const std::bad_alloc&) {
    return "not enough memory to check the rewritten file";
  }
  return {};
}

}  // namespace

std::string IECheckRewrite(const uint8_t* Old, size_t OldSize, const uint8_t* New, size_t NewSize,
                           const TIERewriteCheck& Check, std::vector<std::string>* Warnings) {
  return CheckBytes({Old, OldSize}, {New, NewSize}, Check, Warnings);
}

std::string IECheckRewriteStreams(TStream& Old, TStream& New, const TIERewriteCheck& Check,
                                  std::vector<std::string>* Warnings) {
  if (!Check.Active()) return {};
#ifdef LMR_TEST_HOOKS
  if (IERewriteDamageHook) {
    std::vector<uint8_t> Bytes(size_t(std::max<int64_t>(New.Size(), 0)));
    New.SetPosition(0);
    Bytes.resize(size_t(std::max<int64_t>(New.Read(Bytes.data(), int64_t(Bytes.size())), 0)));
    IERewriteDamageHook(Bytes);
    New.SetPosition(0);
    New.SetSize(0);
    if (!Bytes.empty()) New.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
  }
#endif
  // A body the kernel copied from the source is not read back page by
  // page; the views then map lazily and fault in what the check reads.
  TCopied Copied;
  auto* OF = dynamic_cast<TFileStream*>(&Old);
  auto* NF = dynamic_cast<TFileStream*>(&New);
  struct stat St;
  if (OF != nullptr && NF != nullptr && NF->KernelCopy().Count > 0 && ::fstat(OF->Handle(), &St) == 0 &&
      uint64_t(St.st_dev) == NF->KernelCopy().Dev && uint64_t(St.st_ino) == NF->KernelCopy().Ino)
    Copied = {NF->KernelCopy().From, NF->KernelCopy().To, NF->KernelCopy().Count};
  const bool Whole = Check.Kind != TIERewriteKind::Save && Copied.Count == 0;
  const TView O(Old, Whole), N(New, Whole);
  return CheckBytes(O.B, N.B, Check, Warnings, Copied);
}
