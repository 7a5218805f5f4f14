// The proof a rewrite of an existing file gives before it replaces the file.
//
// Every change that keeps the rest of a file (GPS tagging, EXIF and IPTC
// injection, lossless JPEG transforms, TIFF page edits, metadata-only saves)
// writes the new content to a temporary file and, before the rename, reads
// it back against the original with IECheckRewrite. The caller describes the
// change it asked for in a TIERewriteCheck; everything else must be found
// again in the new file:
//  - every directory reachable in the old file (the page chain, SubIFDs and
//    their chains, EXIF, GPS and Interoperability directories, the EXIF
//    thumbnail directory) is reachable at the same place of the tree;
//  - the coded image data of every page and sub-image (strips, tiles, JPEG
//    interchange blocks, a JPEG's scans) are the same bytes; after a
//    lossless transform every DCT block of the new picture is the old one's
//    turned as the request says (moved, transposed, odd frequencies
//    negated), or where the codec library cannot give the coefficients,
//    the decoded picture equals the old one turned in memory; a JFIF
//    header's thumbnail is the old one turned;
//  - the data after a JPEG's end (second pictures, gain maps, previews) are
//    still there, and an MP index points at the start of each picture;
//  - a maker note reads back with the same entries and values (its
//    directory read with the base its offsets count from);
//  - every other metadata row keeps its type, count and value (compared as
//    values, so moved offsets and a new layout do not count).
// The check reads structure and compares bytes over the two files as mapped
// into memory; only the lossless mode decodes (coefficients, and the EXIF
// thumbnail's pixels).
//
// A caller declares its change with one of the factory functions below, e.g.
//   TIERewriteOptions O;
//   O.Check = TIERewriteCheck::Gps();
//   IERewriteFile(File, File, Rewriter, O, &Why);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TStream;

// What kind of change a rewrite makes.
enum class TIERewriteKind : uint8_t {
  None,      // no check (formats it does not know: DICOM, ...)
  Metadata,  // metadata rows only: every directory, coded byte and trailing byte kept
  Lossless,  // a lossless JPEG transform (Transform), metadata as for Metadata
  Pages,     // TIFF pages removed or added; every other page kept whole
  Dicom,     // DICOM elements replaced: every other element and the pixel data kept
  Save,      // a new file written from a loaded picture, carrying the source's metadata
};

// The metadata directories rows are declared in. Main is the page's own
// directory of a TIFF, or the first directory of a JPEG's EXIF block;
// Thumbnail the EXIF block's second directory (and its thumbnail bytes);
// MakerNote the entries of the maker note that point at data outside it.
enum class TIEMetaDir : uint8_t { Main, Exif, Gps, Interop, Thumbnail, Any, MakerNote };

// Special "rows" that are segments of a JPEG rather than directory rows.
enum TIEMetaSegment : int32_t {
  msXmp = -2,   // the XMP packet (APP1 "http://ns.adobe.com/xap/1.0/")
  msIptc = -3,  // the Photoshop/IPTC block (APP13)
  msAnyTag = -1,
};

// How far a declared row may change.
enum class TIERowRule : uint8_t {
  Any,        // added, changed or removed
  OnlyNew,    // added where the file had none, never changed or removed
  ToValue,    // changed to To, or removed where the missing row reads as To
  JpegDrops,  // left out of a JPEG written (a JPEG has no such row)
  JpegJfif,   // left out of a JPEG written whose JFIF header gives the same value
  JpegSrgb,   // left out of a JPEG written where it gave sRGB's (as a JPEG is read)
  UnknownType,  // left out where its type is none TIFF defines (its value's size is unknown)
  Cleared,      // a maker note's start and length pair set to 0 (the data it addressed are not written)
  TiffDrops,    // left out of a TIFF written (it describes a JPEG's compressed data)
  JpegRequired,  // added to a JPEG written where the file had none (a row a JPEG's EXIF must hold)
};

struct TIEMetaRow {
  TIEMetaDir Dir = TIEMetaDir::Any;
  // A tag code; msAnyTag: every row of Dir (and Dir itself may come or go).
  int32_t Tag = msAnyTag;
  TIERowRule Rule = TIERowRule::Any;
  int32_t To = 0;  // ToValue: the value
};

struct TIERewriteCheck {
  TIERewriteKind Kind = TIERewriteKind::None;
  // The metadata rows the change may add, change or remove.
  std::vector<TIEMetaRow> MayChange;
  // Whether the XMP packet or the IPTC block of a JPEG may change, and
  // whether its APPn and comment segments (EXIF among them) may go (a
  // transform asked to copy no markers).
  bool MayChangeXmp = false, MayChangeIptc = false, MayDropSegments = false;
  // TIFF: the page (0-based) whose rows may change; -1: any page. Save: the
  // page of the source whose picture and rows the new file carries.
  int32_t Page = -1;
  // Lossless: the transform asked for (codes of jpegxform.h, 1..8), as the
  // picture is shown (its EXIF orientation applied before and after); 0
  // skips the comparison of pictures (a conversion to grey, say).
  int32_t Transform = 0;
  // Pages: the old file's pages that are gone and the new file's pages that
  // are new (0-based; an index past the last page means the last one);
  // every other page pairs up in order and must be kept.
  std::vector<int32_t> RemovedPages, AddedPages;
  // Save: the new file takes the place of the source itself, so the
  // source's other pictures (sub-images) would be lost with it.
  bool OverSource = false;
  // Dicom: the top-level elements (group << 16 | element) the change may
  // add, change or remove. The pixel data are never among them.
  std::vector<uint32_t> DicomElements;

  bool Active() const { return Kind != TIERewriteKind::None; }

  // A GPS position written: the GPS directory and its pointer.
  static TIERewriteCheck Gps(int32_t Page = -1);
  // Any EXIF row (not the maker note's entries) and the XMP packet: the
  // general EXIF injection of edited parameters.
  static TIERewriteCheck Exif(int32_t Page = -1);
  // The IPTC block only.
  static TIERewriteCheck Iptc();
  // A lossless transform: the orientation, the EXIF pixel size and the
  // thumbnail directory (turned with the picture) may change, the picture
  // must be the old one turned by Transform (the rows allowed are the same
  // whether the transform refreshes the EXIF block or not).
  // CopyOption as for the transform: below 2 the metadata segments may go.
  static TIERewriteCheck LosslessJpeg(int32_t Transform, int32_t CopyOption = 2);
  // DICOM elements replaced (see DicomElements); the file meta group's
  // length, transfer syntax (an implicit-VR file is written in explicit VR)
  // and the writing implementation's identity may follow.
  static TIERewriteCheck Dicom(std::vector<uint32_t> Elements);
  // TIFF pages removed and added.
  static TIERewriteCheck PageEdit(std::vector<int32_t> Removed, std::vector<int32_t> Added);
  // A Save of page Page of the source (a JPEG or TIFF) into a new JPEG or
  // TIFF: the source's metadata rows must read back from the new file as
  // they were, less the rows a new coding of the picture changes (the
  // Save rows of IERewriteRows()). Its MayChange may list more rows the
  // caller changed on purpose (a new resolution, say). A Save under another
  // name writes the picture loaded without the page's sub-images and says
  // so (a warning); over the source itself it keeps them or is refused.
  static TIERewriteCheck Save(int32_t Page = 0, bool OverSource = false);
};

// The rows a rewrite changes without being asked for them, with the reason:
// the one list every check of this file builds its declarations from (the
// GPS rows from the gps rows, a turn's from the turn rows, a Save's from the
// save rows).
enum TIERewriteOp : uint8_t { roGps = 1, roTurn = 2, roSave = 4 };

struct TIERewriteRow {
  uint8_t Ops;       // TIERewriteOp bits: the operations that may change it
  TIEMetaRow Row;    // where, and how far it may change
  const char* Name;  // as people know it
  const char* Why;
};
const std::vector<TIERewriteRow>& IERewriteRows();

// Compares the rewritten file New with the original Old; empty when New
// keeps what Check requires, else the reason, naming what would be lost or
// changed ("the rewrite would drop sub-image 2 of page 1 (SubIFD chain)").
// Warnings (when given) receives what a Save left out and says so: the rows
// of a TIFF page without EXIF data, which a JPEG written from it does not
// carry (it gets an EXIF block only from a file that had one).
std::string IECheckRewrite(const uint8_t* Old, size_t OldSize, const uint8_t* New, size_t NewSize,
                           const TIERewriteCheck& Check, std::vector<std::string>* Warnings = nullptr);

// The same over two streams: file streams are mapped, others read whole.
std::string IECheckRewriteStreams(TStream& Old, TStream& New, const TIERewriteCheck& Check,
                                  std::vector<std::string>* Warnings = nullptr);

#ifdef LMR_TEST_HOOKS
// Test seam of the test build (no other build has it): when set, called
// with the new content of every checked rewrite before the check, so a test
// can make the writer lose something on purpose (a directory, a strip, the
// trailing data, a maker-note value).
extern std::function<void(std::vector<uint8_t>& NewContent)> IERewriteDamageHook;
#endif
