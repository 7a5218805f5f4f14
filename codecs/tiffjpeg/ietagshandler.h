// TIETagsHandler: a self-contained tag block (a TIFF-style directory followed
// by the out-of-line values of its entries, all in one memory stream). Its
// main use is the camera maker note of EXIF metadata; each TIOParams owns one
// as EXIF_MakerNote.
//
// Block layout in Data(): N (unsigned 16-bit, little-endian), then N 12-byte
// entries (IdTag 16, DataType 16, DataNum 32, DataPos 32, little-endian),
// then the out-of-line values back to back. Code that builds a block writes
// this layout into Data() and calls Update().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/rtlstreams.h"

// What out-of-line offsets of a maker note count from.
enum TIEEXIFMakerNoteBase : uint8_t { iemnAbsolute, iemnTIFFHeader, iemnEXIFSegment };
// What follows the maker's signature.
enum TIEEXIFMakerNoteHeader : uint8_t { iemnNONE, iemnTIFF, iemnIFDOFFSET };
// Where the maker note's byte order comes from.
enum TIEEXIFMakerNoteByteOrder : uint8_t {
  ieboFromEXIF, ieboFromTIFFHeader, ieboLittleEndian, ieboBigEndian
};

// The 8-byte TIFF header embedded in some maker notes, as read.
struct TIEMakerNoteTIFFHeader {
  uint8_t Id[2] = {0, 0};  // "II" or "MM"
  uint16_t Ver = 0;
  uint32_t PosIFD = 0;
  bool operator==(const TIEMakerNoteTIFFHeader&) const = default;
};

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

// One directory entry of the block, in host order.
struct TIETagsHandlerEntry {
  uint16_t IdTag = 0;
  uint16_t DataType = 0;
  uint32_t DataNum = 0;
  uint32_t DataPos = 0;
  bool operator==(const TIETagsHandlerEntry&) const = default;
};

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
  void Update();

  // True when the block holds neither a directory nor unparsed data.
  bool IsEmpty() const;

  // The block bytes.
  TMemoryStream& Data() { return fData; }
  const std::vector<uint8_t>& DataBytes() { return fData.Bytes(); }

  // The raw maker-note bytes as read; empty when none.
  const std::vector<uint8_t>& UnparsedData() const { return fUnparsedData; }
  int32_t UnparsedDataLength() const { return (int32_t)fUnparsedData.size(); }
  void SetUnparsedData(std::vector<uint8_t> Value) { fUnparsedData = std::move(Value); }

  const TIEEXIFMakerNoteDeviceInfo& EXIFMakerInfo() const { return fEXIFMakerInfo; }
  void SetEXIFMakerInfo(const TIEEXIFMakerNoteDeviceInfo& Value) { fEXIFMakerInfo = Value; }

  // Byte order of the maker note the block came from.
  bool LittleEndian() const { return fLittleEndian; }
  void SetLittleEndian(bool Value) { fLittleEndian = Value; }

  // The directory as of the last Update.
  int NumTags() const { return (int)fTags.size(); }
  const TIETagsHandlerEntry& Tag(int Index) const { return fTags.at((size_t)Index); }
  bool TagExists(uint16_t Tag) const;

private:
  std::vector<uint8_t> fUnparsedData;
  TIEEXIFMakerNoteDeviceInfo fEXIFMakerInfo;
  mutable TMemoryStream fData;  // mutable: the stream API has no const size access
  bool fLittleEndian = true;
  std::vector<TIETagsHandlerEntry> fTags;
};
