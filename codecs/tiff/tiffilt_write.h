// The TIFF writer: one bitmap as one page of a classic little-endian TIFF,
// either a new single-page file or a page inserted into an existing file;
// without a bitmap, a page of tags only (the EXIF blocks of the metadata
// layer and the parameter stream are written this way).
//
// Contract of WriteTiffStream: failure through the aborting flag of the
// progress record with a reason (IEFail), also for what raises inside (an
// IPTC list too large, memory that cannot be had). A refused input changes
// nothing of the stream (the insert walk only reads); a short write or a user
// abort leaves the bytes written so far, and the new page is never linked
// into the chain (callers write into a copy and keep the original until the
// writer succeeded). A new TIFF's header is written at the stream's position
// and every offset in it counts from that header, so a TIFF written after
// other bytes (an embedding container, a stream that does not start at 0)
// reads back on its own; an insertion takes the TIFF at the stream's
// position the same way. The writer adjusts
// BitsPerSample, SamplesPerPixel, TIFF_PhotometInterpret and TIFF_Compression
// of the caller's parameters as its normalisation decides; a colour image
// asked for fax coding is written uncompressed and keeps the compression it
// asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "record/ietagshandler.h"
#include "codecs/tiff/tiffifd_write.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/rtl/rtlstreams.h"

class TIOParams;
class TIEIPTCInfoList;
class TIETagsHandler;
enum class TIEExifRawDir : uint8_t;
struct TProgressRec;

// Returns the number of pages the stream holds afterwards (1 for a new
// file), or 0 when nothing was written (Aborting set, Progress.Reason says
// why). Insert: the page goes before page TIFF_ImageIndex of the TIFF at the
// stream's position (an index beyond the last page, or negative, appends).
int32_t WriteTiffStream(TStream& Stream, bool Insert, TIEBitmap* Bitmap, TIOParams& IOParams,
                        TProgressRec& Progress);

// A multi-page TIFF written page after page: each page is linked after the
// last one written, so writing N pages walks no chain (the file grows at its
// end). Start: where the TIFF begins (the first page writes its header
// there; offsets count from it). Pages and LastLink (counted from Start) are
// kept by the writer.
struct TTiffAppender {
  int64_t Start = 0;
  int32_t Pages = 0;
  int64_t LastLink = 0;  // position of the last page's link to the next page
};
// Writes Bitmap as the next page (the result and failures as WriteTiffStream;
// the stream must hold only what earlier calls wrote after Start).
int32_t WriteTiffStreamAppend(TStream& Stream, TTiffAppender& Appender, TIEBitmap* Bitmap, TIOParams& IOParams,
                              TProgressRec& Progress);

// The IIM records of Iptc without the Photoshop header, as a TIFF's IPTC
// tag and a Photoshop resource hold them: records read from a file and not
// changed since are written as they were, without a record version where
// they had none; new or edited ones get version 2 where they have none.
std::vector<uint8_t> IptcRecords(const TIEIPTCInfoList& Iptc);

// ---- single tags of the page (each aligns the data stream first) ----
void WriteTiffIptc(TIETIFFIFDWriter& Dir, TStream& Data, TIOParams& P, std::atomic<bool>* Aborting);
void WriteTiffXmp(TIETIFFIFDWriter& Dir, TStream& Data, TIOParams& P, std::atomic<bool>* Aborting);
void WriteTiffImagingAnnot(TIETIFFIFDWriter& Dir, TStream& Data, TIOParams& P, std::atomic<bool>* Aborting);
void WriteTiffObjectsAnnot(TIETIFFIFDWriter& Dir, TStream& Data, TIOParams& P, std::atomic<bool>* Aborting);
void WriteTiffIccProfile(TIETIFFIFDWriter& Dir, TStream& Data, TIOParams& P, std::atomic<bool>* Aborting);

// PackBits of one row of Count bytes.
void PackBitsEncodeRow(const uint8_t* Row, int32_t Count, TStream& Stream, std::atomic<bool>* Aborting);

// ---- EXIF, GPS and Interoperability directories (tiffilt_exifw.cpp) ----

// The main-directory EXIF tags and the EXIF sub-directory of P into Main,
// and the GPS directory when P holds any GPS entry. Sub-directories
// go to Data (each directory followed by its values) and their pointer tags
// into Main. A failure sets *Aborting, its reason into Why when given.
// The Orientation row: written for a turn (2..8), or 1 where the page read
// had the row (the orientation list of the parameters); a page without the
// row and upright gets none.
void WriteOrientationTag(TIETIFFIFDWriter& Main, const TIOParams& P);
// WhitePoint and PrimaryChromaticities, each when the page had all of its
// values (the reader keeps them for a page with or without EXIF data).
void WriteChromaticityTags(TIETIFFIFDWriter& Main, TStream& Data, const TIOParams& P, std::atomic<bool>* Aborting);
// YCbCrCoefficients and ReferenceBlackWhite, each where the page had all of
// its values and it applies to what is written:
//   Held: no page is written (the tags of an EXIF block): as held;
//   YCbCrPage: this writer's JPEG coder made the YCbCr samples with the usual
//     conversion (0.299/0.587/0.114, full range), so the tags say that one
//     (a page read with other values was decoded through them);
//   SamePage: the page keeps the interpretation it was read with: as held
//     (ReferenceBlackWhite only; coefficients describe YCbCr alone);
//   OtherPage: the samples were read in another interpretation: neither.
// Hands W the entries of directory Dir the file stored otherwise than the
// writer would (IEAsStored(Dir), record/ieexifrawdirs.h), for the text and
// fraction writers; Dir kIERawDirMain is IFD0.
void UseStoredEntries(TIETIFFIFDWriter& W, const TIOParams& P, TIEExifRawDir Dir);
// The entries of the page's own directory kept as read (TIEExifRawDir::Page)
// that the directory does not hold yet.
void WriteTiffPageRawTags(TIETIFFIFDWriter& Main, TStream& Data, const TIOParams& P, std::atomic<bool>* Aborting);
// Warns (Format names the writer) of each entry kept as read that cannot be
// written, being of a type TIFF does not define: those of the page's own
// directory when Page, those of the EXIF, GPS and Interoperability
// directories when Exif.
void WarnUnwrittenRawTags(TProgressRec& Progress, const char* Format, const TIOParams& P, bool Page, bool Exif);
enum class TYCbCrTagsFor { Held, YCbCrPage, SamePage, OtherPage };
void WriteYCbCrTags(TIETIFFIFDWriter& Main, TStream& Data, const TIOParams& P, TYCbCrTagsFor For,
                    std::atomic<bool>* Aborting);

// ImagePage: the directories of a TIFF page's picture, which leave out the
// EXIF rows that describe a JPEG's compressed data; otherwise those of an
// EXIF block.
void WriteExifDirectories(TIETIFFIFDWriter& Main, TStream& Data, TIOParams& P, std::atomic<bool>* Aborting,
                          std::string* Why = nullptr, bool ImagePage = false);
void WriteGpsDirectory(TIETIFFIFDWriter& Main, TStream& Data, TIOParams& P, std::atomic<bool>* Aborting);
// The Interoperability directory inside the EXIF directory's value stream.
void WriteInteropDirectory(TIETIFFIFDWriter& Exif, TMemoryStream& ExifData, TIOParams& P,
                           std::atomic<bool>* Aborting);
// Tag 37510 from the code (8 bytes; empty: "UNICODE" and a zero byte) and
// the comment (UTF-8).
void WriteExifUserComment(TIETIFFIFDWriter& Exif, TStream& Data, const std::string& Code, const std::string& Comment,
                          std::atomic<bool>* Aborting);
// Tag 37500 from the maker-note block, by the global maker-note setting.
void WriteExifMakerNote(TIETIFFIFDWriter& Exif, TMemoryStream& Data, uint16_t Tag, TIETagsHandler& MakerNote,
                        std::atomic<bool>* Aborting);

// Writes the directory Sub at the next even position of Out, followed by the
// bytes of SubData (its out-of-line values, positions relative to SubData),
// whose positions are moved to where they land; adds the pointer entry
// (PointerTag, LONG, 1, the directory's position) to Parent. False when a
// moved position would pass 4 GiB or a maker note cannot be moved (its
// reason into Why when given).
bool WriteTiffSubDirectory(TIETIFFIFDWriter& Parent, uint16_t PointerTag, TIETIFFIFDWriter& Sub,
                           TMemoryStream& SubData, TStream& Out, std::atomic<bool>* Aborting,
                           std::string* Why = nullptr,
                           TIEMakerNoteOffsets NoteOffsets = TIEMakerNoteOffsets::Unknown);

// Moves by Displacement the positions of Entries that point into Data: every
// out-of-line value, the sub-directories behind the EXIF, GPS and
// Interoperability pointers (inside Data, recursively) and the inner offsets
// of a maker note. False when a position would pass 4 GiB, the nesting is
// deeper than the limits record allows, or a maker note's offsets cannot be
// found (its reason into Why when given). NoteOffsets: what the maker
// note's offsets count from, as found where it was read (see
// WrittenMakerNoteOffsets); a scratch position cannot tell.
bool RelocateTiffDirectory(std::vector<TTIFFTAG>& Entries, int64_t Displacement, TMemoryStream& Data,
                           int32_t Depth = 1, std::string* Why = nullptr,
                           TIEMakerNoteOffsets NoteOffsets = TIEMakerNoteOffsets::Unknown);
// What the offsets of the maker note WriteExifMakerNote writes for P count
// from: found where a raw note was read; Unknown for a note written from its
// decoded block (its maker row, or its directory, says).
TIEMakerNoteOffsets WrittenMakerNoteOffsets(TIOParams& P);

