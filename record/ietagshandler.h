// TIETagsHandler: a self-contained tag block (a TIFF-style directory followed
// by the out-of-line values of its entries, all in one memory stream). Its
// main use is the camera maker note of EXIF metadata (tag 37500); each
// TIOParams owns one as EXIF_MakerNote. TIETagsHandlerRelocator moves the
// out-of-line value positions of a maker note that sits inside a stream.
//
// Block layout in Data(): N (unsigned 16-bit, little-endian), then N 12-byte
// entries (IdTag 16, DataType 16, DataNum 32, DataPos 32, little-endian),
// then the out-of-line values back to back. An entry whose value is longer
// than 4 bytes has DataPos = the position of the value inside the block;
// a shorter value stands in the 4 bytes of DataPos exactly as the file had
// them (left-aligned, in the maker note's byte order), and out-of-line values
// are kept in that order too. So the block reads back and writes back the
// bytes it was given; only the entry headers are little-endian. Code that
// builds a block itself (camera RAW) writes this layout into Data() and calls
// Update(); with the default little-endian order its values are plain
// little-endian numbers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/rtl/rtlstreams.h"

struct TTIFFTAG;

// What out-of-line offsets of a maker note count from: the TIFF header of the
// enclosing EXIF structure (iemnAbsolute, iemnEXIFSegment) or the maker
// note's own header (iemnTIFFHeader: its embedded TIFF header, or its first
// byte when it has none).
enum TIEEXIFMakerNoteBase : uint8_t { iemnAbsolute, iemnTIFFHeader, iemnEXIFSegment };
// What follows the maker's signature: the directory itself, an 8-byte TIFF
// header, or a 32-bit little-endian offset of the directory from the start of
// the maker note.
enum TIEEXIFMakerNoteHeader : uint8_t { iemnNONE, iemnTIFF, iemnIFDOFFSET };
// Where the maker note's byte order comes from.
enum TIEEXIFMakerNoteByteOrder : uint8_t {
  ieboFromEXIF, ieboFromTIFFHeader, ieboLittleEndian, ieboBigEndian
};

// How EXIF maker notes are read and written (a process-wide setting of the
// image library, IEGetGlobalSettings().EXIFMakerNotesHandling):
//  iemhDiscard             not read, not written;
//  iemhDecodeOrDiscardRaw  decoded; a note that cannot be decoded is dropped;
//  iemhDecodeOrMaintainRaw decoded; one that cannot be decoded is kept raw;
//  iemhDecodeAndSaveRaw    decoded, and the raw bytes are what is written;
//  iemhMaintainRawOnly     kept raw, never decoded.
enum TIEEXIFMakerNotesHandling : uint8_t {
  iemhDiscard, iemhDecodeOrDiscardRaw, iemhDecodeOrMaintainRaw, iemhDecodeAndSaveRaw, iemhMaintainRawOnly
};

// The 8-byte TIFF header embedded in some maker notes, as read.
struct TIEMakerNoteTIFFHeader {
  uint8_t Id[2] = {0, 0};  // "II" or "MM"
  uint16_t Ver = 0;
  uint32_t PosIFD = 0;
  bool operator==(const TIEMakerNoteTIFFHeader&) const = default;
};

// What the out-of-line offsets of a maker note count from, as found where the
// note stands in its file: its own start or header (Own: they stay right
// wherever it moves), the enclosing TIFF header (Absolute: they move with
// it), or not known (no readable directory, or no position to test against).
enum class TIEMakerNoteOffsets : uint8_t { Unknown, Own, Absolute };

// One row of the maker table: how a maker note is framed.
struct TIEEXIFMakerNoteDeviceInfo {
  std::string signature;  // may hold zero bytes; empty for the default row
  int32_t sigbypass = 0;
  TIEEXIFMakerNoteBase base = iemnAbsolute;
  TIEEXIFMakerNoteHeader headerType = iemnNONE;
  TIEMakerNoteTIFFHeader TIFFHeader;
  TIEEXIFMakerNoteByteOrder byteOrder = ieboFromEXIF;
  bool operator==(const TIEEXIFMakerNoteDeviceInfo&) const = default;
};

// The maker table: row 0 is the default (a plain directory, offsets from the
// EXIF TIFF header, byte order of the EXIF data); rows 1..12 are tried in
// order and the first whose signature starts the maker note wins.
constexpr int kIEMakerNoteRows = 13;
const TIEEXIFMakerNoteDeviceInfo& IEMakerNoteRow(int Index);
// The row for the first Size bytes of a maker note (row 0 when none matches).
int IEFindMakerNoteRow(const uint8_t* Data, size_t Size);

// One directory entry of the block, in host order (DataPos as stored: a
// position in the block, or the inline value bytes read as little-endian).
struct TIETagsHandlerEntry {
  uint16_t IdTag = 0;
  uint16_t DataType = 0;
  uint32_t DataNum = 0;
  uint32_t DataPos = 0;
  bool operator==(const TIETagsHandlerEntry&) const = default;
};

// Called for every directory entry ReadFromStream takes, before anything is
// converted: TagPosition is the entry's absolute stream position,
// LittleEndian the maker note's byte order, Tag the 12 bytes as they stand
// in the file (the callee may change its copy; the block is not affected).
using TIETagsHandlerAddTagFunc = std::function<void(int64_t TagPosition, bool LittleEndian, TTIFFTAG& Tag)>;

class TIETagsHandler {
public:
  TIETagsHandler() = default;
  ~TIETagsHandler() = default;
  TIETagsHandler(const TIETagsHandler&) = delete;
  TIETagsHandler& operator=(const TIETagsHandler&) = delete;

  // Frees the directory table and the unparsed data, empties the maker info
  // and the block, and resets the byte order to little-endian.
  void Clear();
  // Clear, then a copy of Source's block, byte order, unparsed data and
  // maker info; the directory table is rebuilt from the copied block.
  void Assign(const TIETagsHandler& Source);
  // Rebuilds the directory table from the block (nothing when it is empty).
  // A count larger than the block takes only the entries that are there.
  void Update();

  // Reads Size bytes at the stream's position as a maker note: keeps them as
  // the unparsed data, recognises the maker, and copies the directory and
  // every out-of-line value it can find into the block. LittleEndian is the
  // byte order of the enclosing EXIF data; ExifSegmentPos the absolute stream
  // position of the TIFF header its offsets count from (the EXIF directory
  // reader's StreamBase; 0 for a stream that starts with the TIFF header).
  // True when a directory was parsed. A note that cannot be parsed (shorter
  // than 2 bytes, larger than the limits record's metadata block, directory
  // start beyond its end, more than 256 entries, fewer than 12 bytes per
  // entry) leaves the unparsed bytes only, or an empty block with
  // ClearOnFail. An entry whose out-of-line value lies outside the note is
  // kept with count 0. The stream is left after the Size bytes (or where its
  // data ended).
  bool ReadFromStream(TStream& Stream, int32_t Size, bool LittleEndian, int64_t ExifSegmentPos, bool ClearOnFail,
                      const TIETagsHandlerAddTagFunc& AddTagFunc = nullptr);
  // Clear, then keeps Size bytes of the stream as unparsed data only.
  // LittleEndian and ExifSegmentPos as for ReadFromStream; they let
  // WriteUnparsedToStream move the note's offsets (ExifSegmentPos < 0: the
  // raw bytes are written back unchanged).
  void ReadFromStreamUnparse(TStream& Stream, int32_t Size, bool LittleEndian = true, int64_t ExifSegmentPos = -1);
  // Writes the block as a maker note at the stream's position, framed as the
  // maker row chosen on reading (signature, embedded header or directory
  // offset), in the byte order the note was read in; ExifSegmentPos as for
  // ReadFromStream (the position the enclosing TIFF's offsets count from).
  // Values start at even offsets (a 0 byte pads). Returns the bytes written
  // (even). Returns 0 and writes nothing when the note would exceed 65000
  // bytes or the block is empty; returns 0 and sets *Aborting when the stream
  // took fewer bytes than written.
  int32_t WriteToStream(TStream& Stream, int64_t ExifSegmentPos, std::atomic<bool>* Aborting = nullptr);

  // Writes the unparsed bytes at the stream's position. A note whose offsets
  // count from the enclosing TIFF header gets them moved by the distance
  // between where it was read and where it is written (ExifSegmentPos as for
  // WriteToStream), so raw notes stay valid in their new place. Returns the
  // bytes written; 0 and *Aborting set on a short write.
  // A note kept with the values it reaches outside itself (SetUnparsedSpan)
  // is written with them, the whole span as one: NoteAt, when given,
  // receives the stream position of the note inside it.
  int32_t WriteUnparsedToStream(TStream& Stream, int64_t ExifSegmentPos, std::atomic<bool>* Aborting = nullptr,
                                int64_t* NoteAt = nullptr);

  // Whether the unparsed note is carried whole when written raw: its
  // directory tree reads with every value inside it (or inside its span),
  // so its offsets can be moved wherever it lands.
  bool UnparsedCarried() const;

  // The bytes of the TIFF structure around the unparsed note that its
  // directory reaches (see IEMakerNoteReach), the note at NoteInSpan of
  // them, and what its offsets count from; kept by a reader for a note with
  // values outside itself, so that a writer can carry them along.
  void SetUnparsedSpan(std::vector<uint8_t> Span, size_t NoteInSpan, TIEMakerNoteOffsets Offsets);
  // Finds and keeps that span in Stream (the one the note was read from,
  // ExifSegmentPos as for ReadFromStream) when the note is not carried
  // alone; the stream's position is kept.
  void ReadUnparsedSpan(TStream& Stream, int64_t ExifSegmentPos);
  const std::vector<uint8_t>& UnparsedSpan() const { return fUnparsedSpan; }

  // What the offsets of the unparsed note count from, tested where it was
  // read (Unknown when that place is not known).
  TIEMakerNoteOffsets UnparsedOffsets() const;

  // True when the block holds neither a directory nor unparsed data.
  bool IsEmpty() const;

  // The block bytes.
  TMemoryStream& Data() { return fData; }
  const std::vector<uint8_t>& DataBytes() { return fData.Bytes(); }
  int64_t DataSize() const { return (int64_t)fData.Bytes().size(); }

  // The raw maker-note bytes as read; empty when none.
  const std::vector<uint8_t>& UnparsedData() const { return fUnparsedData; }
  int32_t UnparsedDataLength() const { return (int32_t)fUnparsedData.size(); }
  void SetUnparsedData(std::vector<uint8_t> Value) { fUnparsedData = std::move(Value); }
  // Where the unparsed note was read (from the TIFF header its offsets count
  // from; -1 unknown) and the byte order of the EXIF data around it.
  int64_t UnparsedOffset() const { return fUnparsedOffset; }
  bool UnparsedLittleEndian() const { return fUnparsedLittleEndian; }

  const TIEEXIFMakerNoteDeviceInfo& EXIFMakerInfo() const { return fEXIFMakerInfo; }
  void SetEXIFMakerInfo(const TIEEXIFMakerNoteDeviceInfo& Value) { fEXIFMakerInfo = Value; }

  // Byte order of the maker note the block came from (of its values).
  bool LittleEndian() const { return fLittleEndian; }
  void SetLittleEndian(bool Value) { fLittleEndian = Value; }

  // The directory as of the last Update.
  int NumTags() const { return (int)fTags.size(); }
  const TIETagsHandlerEntry& Tag(int Index) const { return fTags.at((size_t)Index); }

  // ---- typed access (values decoded in the maker note's byte order) ----
  bool TagExists(uint16_t Tag) const;
  // Bytes of the tag's value, 0 when absent.
  int32_t TagLength(uint16_t Tag) const;
  // The field type of the tag, 0 when absent.
  uint16_t GetDataType(uint16_t Tag) const;
  // Every element's low byte as a character (no cut at zero bytes).
  std::string GetString(uint16_t Tag) const;
  std::string GetMiniString(uint16_t Tag) const { return GetString(Tag); }
  // Element Index (0 when absent or beyond the count), cut to 32 bits;
  // a RATIONAL element gives its value truncated toward zero.
  int32_t GetInteger(uint16_t Tag) const { return GetIntegerIndexed(Tag, 0); }
  int32_t GetIntegerIndexed(uint16_t Tag, int Index) const;
  // Element Index as a signed fraction (a denominator of 0 counts as 1);
  // DefVal when absent.
  double GetRational(uint16_t Tag, double DefVal) const { return GetRationalIndexed(Tag, 0, DefVal); }
  double GetRationalIndexed(uint16_t Tag, int Index, double DefVal) const;
  // Every element; the count (0 when absent).
  int GetIntegerArray(uint16_t Tag, std::vector<int64_t>& Ar) const;
  // The value bytes (empty when absent).
  std::vector<uint8_t> GetRawData(uint16_t Tag) const;

private:
  const TIETagsHandlerEntry* Find(uint16_t Tag) const;
  // Element Index of an entry, zero-extended to 64 bits (0 beyond the count
  // or the block).
  uint64_t Element(const TIETagsHandlerEntry& E, uint32_t Index) const;

  std::vector<uint8_t> fUnparsedData;
  std::vector<uint8_t> fUnparsedSpan;
  size_t fNoteInSpan = 0;
  TIEMakerNoteOffsets fSpanOffsets = TIEMakerNoteOffsets::Unknown;
  // Where the unparsed note was read, counted from the TIFF header its
  // offsets count from (-1: unknown), and the EXIF byte order around it.
  int64_t fUnparsedOffset = -1;
  bool fUnparsedLittleEndian = true;
  TIEEXIFMakerNoteDeviceInfo fEXIFMakerInfo;
  mutable TMemoryStream fData;  // mutable: the stream API has no const access to its bytes
  bool fLittleEndian = true;
  std::vector<TIETagsHandlerEntry> fTags;
};

// Moves the offsets inside a maker note whose bytes moved from OldOffset to
// NewOffset of its TIFF structure (positions counted from the TIFF header).
// The note's framing comes from the maker table; a note without a known
// signature is searched for a directory just after a short text signature.
// Byte order: the note's own (a header-less note may differ from the
// enclosing ExifLittleEndian; the order in which its directory is consistent
// wins). Offsets counted from the note itself need no change. Out-of-line
// values and nested directories must lie inside the note. True when the note
// is ready at NewOffset (changed in place, or needing no change: offsets of
// its own base, or no directory at all); false with the reason, Note
// unchanged, for a directory whose values lie outside the note or a known
// maker's note that cannot be parsed.
//
// A note of unknown framing may read as a consistent directory both ways when
// OldOffset is small (a position in a writer's scratch buffer rather than in
// a file); Offsets, when known from where the note stood in its file (see
// IEMakerNoteOffsets), settles it: Own leaves the note as it is, Absolute
// moves its offsets whatever its own start would allow.
bool IERelocateMakerNote(std::vector<uint8_t>& Note, bool ExifLittleEndian, int64_t OldOffset, int64_t NewOffset,
                         std::string& Reason, TIEMakerNoteOffsets Offsets = TIEMakerNoteOffsets::Unknown);

// A maker note at NoteAt (NoteLen bytes) of a TIFF structure (Tiff, Size
// bytes, offsets counting from its first byte) whose directory tree reads
// consistently only with values outside the note (a camera that stores one
// value elsewhere in the structure, a note a few bytes shorter than its last
// value): the range [First, End) of Tiff that holds the note and everything
// its tree reaches, and what the tree's offsets count from. Unknown when the
// note needs no such range (its tree lies inside it, or it holds none), when
// no reading puts most of its values inside it, or when the range would
// exceed 256 KB. Moving that range as a whole (IERelocateMakerNoteSpan)
// keeps every value where the note finds it.
// Tiff may also be a window of the structure whose first byte stands at
// ViewOffset of it (NoteAt, First and End are then places in the window).
TIEMakerNoteOffsets IEMakerNoteReach(const uint8_t* Tiff, size_t Size, size_t NoteAt, size_t NoteLen,
                                     bool ExifLittleEndian, size_t& First, size_t& End, int64_t ViewOffset = 0);
// A maker note whose values lie outside it too far away for a span (past a
// page's strips, say), counted from the TIFF header: the note followed by a
// copy of each such value, its offsets pointing at the copies as if the
// result stood at NoteAt (so IERelocateMakerNoteSpan moves it, the note at
// 0 of it). Unknown, Span empty, when the note's tree does not read so, a
// sub-directory lies outside it, or the copies would exceed 256 KB.
TIEMakerNoteOffsets IEMakerNoteCarry(const uint8_t* Tiff, size_t Size, size_t NoteAt, size_t NoteLen,
                                     bool ExifLittleEndian, std::vector<uint8_t>& Span);
// Moves the offsets inside a range found by IEMakerNoteReach (Span, the note
// at NoteAt of it, Offsets as found) from OldOffset to NewOffset (the
// range's first byte in the old and the new structure). False with the
// reason, Span unchanged, when the tree no longer reads or would pass 4 GB.
bool IERelocateMakerNoteSpan(std::vector<uint8_t>& Span, size_t NoteAt, size_t NoteLen, bool ExifLittleEndian,
                             TIEMakerNoteOffsets Offsets, int64_t OldOffset, int64_t NewOffset, std::string& Reason);

// What the offsets of a maker note standing at Offset of its TIFF structure
// count from, by the same tests IERelocateMakerNote makes (the enclosing
// header wins where both read as a consistent directory).
TIEMakerNoteOffsets IEMakerNoteOffsets(const std::vector<uint8_t>& Note, bool ExifLittleEndian, int64_t Offset);

// A pointer a maker note holds to data elsewhere in its file (a camera's
// preview picture: a start and a length entry, each one LONG), for the
// makers whose notes store such pairs (one table in ietagshandler.cpp:
// Olympus and Epson: 0x0088/0x0089 in the note and 0x0101/0x0102 in its
// camera-settings directory 0x2020; Casio and Pentax: 0x0004/0x0003). The
// start counts from the enclosing TIFF header, or from the note's first byte
// when the note's offsets do.
struct TIEMakerNotePointer {
  size_t Field = 0;        // the start entry's 4 value bytes, as a place in the note
  size_t LengthField = 0;  // the length entry's value bytes (4 for a LONG, 2 for a SHORT)
  uint32_t Start = 0, Length = 0;
  bool OwnBase = false;
  bool LittleEndian = true;  // the byte order of the field
  uint16_t Tag = 0;          // the start entry's tag
  uint16_t LengthTag = 0;    // and the length entry's
  // The target's place counted from the TIFF header, for a note standing at
  // NoteOffset of it.
  int64_t Target(int64_t NoteOffset) const { return (OwnBase ? NoteOffset : 0) + int64_t(Start); }
};

// The pointers of the note (Len bytes) standing at Offset of its TIFF
// structure (ExifLittleEndian the order of the EXIF data around it); none
// for a note whose directory does not read, or whose pair is incomplete (a
// start without its length, an empty one).
std::vector<TIEMakerNotePointer> IEMakerNotePointers(const uint8_t* Note, size_t Len, bool ExifLittleEndian,
                                                     int64_t Offset);

// Moves a maker note that sits in Stream at Position: adds Offset to the
// position field of every directory entry whose value lies out of line, in
// place, in the note's byte order (LittleEndian: that of the enclosing
// file). Only notes whose offsets count from the enclosing TIFF header are
// changed; a note whose offsets count from its own header (the maker table
// says so) moves with them and is left as it is. Parses at most what the
// limits record allows for one metadata block.
class TIETagsHandlerRelocator {
public:
  TIETagsHandlerRelocator(TStream& Stream_, int64_t Position_, int64_t Offset_, bool LittleEndian_)
      : Stream(Stream_), Position(Position_), Offset(Offset_), LittleEndian(LittleEndian_) {}
  // The number of entries changed (also when the note could not be parsed:
  // 0). A result that would not fit 32 bits leaves that entry unchanged.
  int Relocate();

  TStream& Stream;
  int64_t Position;
  int64_t Offset;
  bool LittleEndian;
  TIETagsHandler TagsHandler;
};
