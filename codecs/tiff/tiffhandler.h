// TIETIFFHandler: a whole classic TIFF held in memory as pages of directory
// entries, for reading, setting, copying and deleting tags and for inserting,
// deleting, moving and exchanging pages without decoding any pixels, and
// writing the result back as a new TIFF. Strips, tiles and JPEG blocks move
// as opaque blocks; sub-directories (EXIF, GPS, Interoperability and the
// SubIFDs of a page) move with their data, so no offset goes stale.
//
// Reading is all or nothing: a file whose data lie outside it, whose
// directories loop or nest too deep, or that is a BigTIFF, is refused with a
// reason (LastReason) and the handler is left empty; nothing is ever written
// from a file read in part, nor is a page whose strips or tiles have no
// byte-count entries. A strip or tile whose byte count is 0 or runs past the
// end of the file (or, uncompressed, falls short of its rows) is carried by
// the length the page reader decodes it from (TiffChunkBytes), and its byte
// count is written as that length; a JPEG interchange block without a
// usable length is carried by its JPEG stream's markers. Values are held in the file's byte order; the handler keeps the order
// of the file it read, and tags or pages coming from a handler of the other
// order are converted element by element (maker notes, whose layout is their
// maker's, are copied as they are).
//
// Page and tag indexes are checked: queries outside the pages or tags answer
// 0, -1 or empty, and edits outside them change nothing.
//
// Not thread-safe: one handler belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "record/ietagshandler.h"
#include "record/tiffifd.h"

class TStream;
class TIEImageIO;
class TIOParams;

// One directory entry. Data holds the value as the file holds it (the
// value field's 4 bytes when it fits there, else Count x element size
// bytes), in the handler's byte order. An offsets tag (strips, tiles, a JPEG
// interchange block) holds its data in Blocks, one per element; a
// sub-directory pointer holds its directories in SubDirs. OldOffset is where
// out-of-line data stood in the file read (for maker notes that point into
// themselves), -1 when the value was set in memory. A maker note whose
// directory reaches values outside it (see IEMakerNoteReach) also holds the
// bytes from the first to the last it reaches in NoteSpan, the note standing
// at NoteInSpan of them: the span is written as one, so every value stays
// where the note's offsets find it.
struct TIETIFFDir;
struct TIETIFFEntry {
  uint16_t Code = 0;
  uint16_t Type = 0;
  uint32_t Count = 0;
  std::vector<uint8_t> Data;
  std::vector<std::vector<uint8_t>> Blocks;
  std::vector<TIETIFFDir> SubDirs;
  int64_t OldOffset = -1;
  std::vector<uint8_t> NoteSpan;
  uint32_t NoteInSpan = 0;
  TIEMakerNoteOffsets NoteSpanOffsets = TIEMakerNoteOffsets::Unknown;
};
struct TIETIFFDir {
  std::vector<TIETIFFEntry> Entries;
  // The directories a sub-image (a directory of SubIFDs) links to through
  // its next-directory field, in chain order: further sub-images (a
  // camera's preview, the levels of a multi-resolution file).
  std::vector<TIETIFFDir> Chain;
  // An old-style JPEG page whose strips all lie inside its interchange
  // block: their offsets from the block's start. StripOffsets was dropped on
  // reading and is made again from these when written. Empty otherwise.
  std::vector<uint32_t> StripsInJpegBlock;
};

// The value of GetValue: empty, an integer, a floating value or a string.
using TIETIFFValue = std::variant<std::monostate, int64_t, double, std::string>;

class TIETIFFHandler {
public:
  TIETIFFHandler() = default;
  explicit TIETIFFHandler(const std::string& FileName) { ReadFile(FileName); }
  explicit TIETIFFHandler(TStream& Stream) { ReadStream(Stream); }
  TIETIFFHandler(const TIETIFFHandler&) = delete;
  TIETIFFHandler& operator=(const TIETIFFHandler&) = delete;

  // ---- files and pages ----

  // False for a missing file or one that cannot be read whole (LastReason).
  bool ReadFile(const std::string& FileName);
  // Replaces the content by the TIFF at the stream's position (offsets count
  // from there). False (handler empty, LastReason set) for anything but a
  // complete, consistent classic TIFF.
  bool ReadStream(TStream& Stream);
  // Inserts the pages of another TIFF at PageIndex (appended when beyond the
  // last page). Pages of the other byte order are converted; an empty handler
  // takes over the file's byte order and version. False, nothing inserted,
  // for a TIFF that ReadStream would refuse.
  bool InsertTIFFStream(TStream& Stream, int32_t PageIndex);
  bool InsertTIFFFile(const std::string& FileName, int32_t PageIndex);
  // Loads any image the front reads, makes it a one-page TIFF (JPEG
  // compression when the source was a JPEG) and inserts that page.
  bool InsertPageAsStream(TStream& Stream, int32_t PageIndex);
  bool InsertPageAsFile(const std::string& FileName, int32_t PageIndex);
  // The current image of an input/output component as a one-page TIFF.
  bool InsertPageAsImage(TIEImageIO& IO, int32_t PageIndex);
  // An empty page at PageIndex (appended when negative or beyond the last);
  // its index.
  int32_t InsertPage(int32_t PageIndex);
  // An empty page as above, filled with copies of every tag of SourcePage.
  int32_t InsertPage(int32_t PageIndex, const TIETIFFHandler& Source, int32_t SourcePage);
  void DeletePage(int32_t PageIndex);
  void ExchangePage(int32_t Index1, int32_t Index2);
  void MovePage(int32_t CurIndex, int32_t NewIndex);
  void FreeData();
  // Writes a TIFF at the stream's position (offsets count from there): every
  // page when Page is negative or not below the page count, else that page.
  // Raises EIEException when the result would not fit a classic TIFF, and
  // the stream's errors.
  void WriteStream(TStream& Stream, int32_t Page = -1);
  // Writes the file through AtomicWriteFile (raises on failure; the file is
  // then unchanged).
  void WriteFile(const std::string& FileName, int32_t Page = -1);
  // The TIFF as bytes (WriteStream into memory).
  std::vector<uint8_t> WriteBytes(int32_t Page = -1);
  int32_t GetPagesCount() const { return int32_t(fPages.size()); }
  bool LittleEndian() const { return !fBigEndian; }
  uint16_t Version() const { return fVersion; }
  const std::string& LastReason() const { return fReason; }

  // ---- tags ----

  int32_t GetTagsCount(int32_t PageIndex) const;
  int32_t GetTagCode(int32_t PageIndex, int32_t TagIndex) const;
  TIETagType GetTagType(int32_t PageIndex, int32_t TagIndex) const;
  int32_t GetTagLength(int32_t PageIndex, int32_t TagIndex) const;
  int64_t GetTagLengthInBytes(int32_t PageIndex, int32_t TagIndex) const;
  int32_t FindTag(int32_t PageIndex, int32_t TagCode) const;
  static std::string GetTagDescription(int32_t TagCode);
  std::string GetTagDescription(int32_t PageIndex, int32_t TagIndex) const;
  // Element ArrayIndex: bytes and shorts zero-extended, SBYTE and SSHORT
  // sign-extended, LONG and SLONG as stored; 0 for other types or outside.
  int64_t GetInteger(int32_t PageIndex, int32_t TagIndex, int32_t ArrayIndex) const;
  // RATIONAL and SRATIONAL (a zero denominator counts as 1), FLOAT, DOUBLE.
  double GetFloat(int32_t PageIndex, int32_t TagIndex, int32_t ArrayIndex) const;
  // The value's bytes without trailing zero bytes.
  std::string GetString(int32_t PageIndex, int32_t TagIndex) const;
  TIETIFFValue GetValue(int32_t PageIndex, int32_t TagIndex, int32_t ArrayIndex) const;
  // Element ArrayIndex's bytes in the file's byte order; null outside.
  const uint8_t* GetValueRAW(int32_t PageIndex, int32_t TagIndex, int32_t ArrayIndex) const;
  // Replaces or appends a tag of one value (strings: Count = length + 1).
  // Types outside 1..13, offsets tags and sub-directory pointers are refused
  // (false, nothing changed), as are values a RATIONAL cannot hold.
  bool SetValue(int32_t PageIndex, int32_t TagCode, TIETagType TagType, const TIETIFFValue& Value);
  // DataNum elements from Buffer (in the file's byte order).
  bool SetValueRAW(int32_t PageIndex, int32_t TagCode, TIETagType TagType, int32_t DataNum, const void* Buffer);
  // Copies a tag with all its data (blocks, sub-directories) from Source,
  // replacing a tag of the same code; converted when the byte orders differ.
  void CopyTag(int32_t SrcPageIndex, int32_t SrcTagIndex, const TIETIFFHandler& Source, int32_t DstPageIndex);
  // As CopyTag, except that a sub-directory pointer present on both sides is
  // merged entry by entry (recursively; Source's entries win), so entries only
  // the destination has survive.
  void MergeTag(int32_t SrcPageIndex, int32_t SrcTagIndex, const TIETIFFHandler& Source, int32_t DstPageIndex);
  // Applies to DstPageIndex the changes that turn page PageIndex of Before
  // into that of After (two handlers of one byte order, e.g. EXIF blocks
  // built from parameters before and after an edit): entries After adds or
  // changes are copied in (converted when needed), entries it drops are
  // deleted, sub-directories are compared entry by entry. Entries the two
  // agree on keep this handler's values, whatever they are.
  void ApplyChanges(const TIETIFFHandler& Before, const TIETIFFHandler& After, int32_t PageIndex,
                    int32_t DstPageIndex);
  void DeleteTag(int32_t PageIndex, int32_t TagIndex);
  // Offsets tags and sub-directory pointers keep their codes.
  void ChangeTagCode(int32_t PageIndex, int32_t TagIndex, int32_t NewCode);
  // The tag's raw data into a new file: an offsets tag's blocks back to back,
  // a sub-directory as a directory (count, entries, data, a 0 link), any
  // other tag's value bytes.
  void SaveTagToFile(int32_t PageIndex, int32_t TagIndex, const std::string& FileName);

  // Direct access for the page operations of the codec (DeleteTiffPages,
  // InjectTiffExif).
  TIETIFFDir* Page(int32_t PageIndex);
  const TIETIFFDir* Page(int32_t PageIndex) const;

  // Whether Code holds offsets to blocks in this handler's files (its
  // byte-count partner in Partner).
  bool IsOffsetsTag(uint16_t Code, uint16_t* Partner = nullptr) const;
  static bool IsSubDirTag(uint16_t Code);

private:
  friend class TTiffHandlerReader;
  friend class TTiffHandlerWriter;
  const TIETIFFEntry* Entry(int32_t PageIndex, int32_t TagIndex) const;
  TIETIFFEntry* Entry(int32_t PageIndex, int32_t TagIndex);
  bool Fail(const std::string& Reason);
  void ConvertEntry(TIETIFFEntry& E) const;
  void MergeDir(TIETIFFDir& Dst, const TIETIFFDir& Src, bool Convert) const;
  void ApplyDirChanges(TIETIFFDir& Dst, const TIETIFFDir& Before, const TIETIFFDir& After, bool Convert) const;

  bool fBigEndian = false;
  uint16_t fVersion = 42;
  std::vector<TIETIFFDir> fPages;
  std::string fReason;
};

// ---- page deletion and EXIF injection on streams ----

// Rewrites the TIFF at Stream's position without the listed pages (indexes in
// ascending order; others are ignored) and answers the number of pages kept;
// 0 for a stream that does not start with "II" or "MM" (left untouched).
// Raises EIEException with the reason, the stream untouched, for a TIFF that
// cannot be rewritten whole (damaged, BigTIFF, too large).
int32_t DeleteTiffPages(TStream& Stream, const std::vector<int32_t>& Pages);
int32_t DeleteTiffPage(TStream& Stream, int32_t PageIndex);

// Copies the EXIF tags of IOParams into page PageIndex of the TIFF read from
// InputStream (at its position) or InputFileName, and writes the result to
// OutputStream (from the input's position again when both are one stream;
// the stream is cut after the new end) or, through AtomicWriteFile, to
// OutputFileName. Only what the parameters change is written: their EXIF
// block is compared with the block of the same parameters holding the
// page's own fields, and the tags that differ are copied in or deleted;
// every other tag (a maker note among them) keeps the file's bytes. True
// when written; raises EIEException
// with the reason for an input that is not a complete TIFF, a missing page or
// a failed write, with nothing written.
bool InjectTiffExif(TStream* InputStream, TStream* OutputStream, const std::string& InputFileName,
                    const std::string& OutputFileName, int32_t PageIndex, TIOParams& IOParams);

// Reduces the second directory of an EXIF block (its thumbnail) to the tags
// EXIF gives a JPEG thumbnail: Compression, the resolution and its unit, and
// JPEGInterchangeFormat with its length. The entries are rewritten in place
// (the values of dropped tags stay as unused bytes), so no offset moves. A
// block without such a directory, or whose thumbnail is not a JPEG
// interchange block, is left as it is.
void ExifThumbnailTags(std::vector<uint8_t>& Tiff);
