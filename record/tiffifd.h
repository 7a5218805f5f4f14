// The TIFF container as the image library reads it: entry records, field-type
// sizes, the directory reader TIETIFFIFDReader (one image file directory of a
// classic or BigTIFF stream held in memory, with typed accessors and the walk
// of the directory chain that also counts the pages) and the tag reader
// TIETIFTagsReader (read-only access to the tags of one page or sub-directory).
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/rtlstreams.h"

#pragma pack(push, 1)
// Classic directory entry (12 bytes). In a loaded table the fields are in host
// order, except an inline value (data that fit the value field), which keeps
// the file's bytes: DataPos is then those bytes read as a little-endian
// number, so each element can be taken out in the file's byte order.
struct TTIFFTAG {
  uint16_t IdTag;
  uint16_t DataType;
  int32_t DataNum;
  uint32_t DataPos;
};
// BigTIFF directory entry (20 bytes).
struct TBigTIFFTAG {
  uint16_t IdTag;
  uint16_t DataType;
  int64_t DataNum;
  int64_t DataPos;
};
#pragma pack(pop)
static_assert(sizeof(TTIFFTAG) == 12 && sizeof(TBigTIFFTAG) == 20);

// Field type codes 0..13.
enum TIETagType : uint16_t {
  ttUnknown = 0, ttByte, ttAscii, ttShort, ttLong, ttRational, ttSByte, ttUndefined,
  ttSShort, ttSLong, ttSRational, ttFloat, ttDouble, ttLongOffset
};

// Bytes of one element of field type 1..18; 0 for 0 and above 18.
int TiffFieldTypeSize(int DataType);

// The bytes the page reader takes for one strip or tile: Count is its byte
// count (0 or less when the file gives none), Rows its rows, Expected the
// bytes they decode to, Rest the bytes from its offset to the end of the
// stream. Uncompressed data take exactly their rows' bytes (the reader pads
// what the stream lacks); compressed data take their count when it is
// positive and inside the stream, otherwise the rest of the stream, bounded
// by what a coder spends on those rows (16 bytes a decoded byte, and a few a
// row and a chunk for end-of-line and padding codes), so that many chunks
// without counts do not each take the rest of the file. The page reader and
// the TIFF rewriter (which carries each chunk by this length) both use it.
int64_t TiffChunkBytes(int Compression, int64_t Count, int64_t Expected, int64_t Rows, int64_t Rest);

// Rows and decoded bytes of strip or tile Index of a page (Planar: one
// sample a chunk), as the page reader asks them of it: the last strip of a
// plane and the tiles of the bottom row hold the rows left of the page.
// RowsPerStrip as the reader takes it (0, negative or beyond the page: the
// whole page). Zero for an index outside the page's grid. SubsamplingH and
// SubsamplingV: the YCbCrSubSampling of chunky 8-bit YCbCr data of three
// samples not coded as JPEG (1, 2 or 4 each, as the page reader decodes
// them; 1 x 1 for any other page): a unit of H x V pixels holds H * V luma
// and two chroma samples, the last unit of a row and of the rows whole.
struct TTiffChunkGrid {
  int64_t Width = 0, Height = 0, BitsPerSample = 1, SamplesPerPixel = 1;
  int64_t RowsPerStrip = 0, TileWidth = 0, TileLength = 0;
  int64_t SubsamplingH = 1, SubsamplingV = 1;
  bool Planar = false, Tiled = false;
};
void TiffChunkRows(const TTiffChunkGrid& Grid, int64_t Index, int64_t& Rows, int64_t& Expected);

// How the last directory walk ended (TIETIFFIFDReader::ChainEnd), so that the
// reader can say why a page is missing or the chain was cut.
enum class TTiffChainEnd : uint8_t {
  Complete,    // a next offset of 0
  Loop,        // a next offset seen before (the walk would go round forever)
  OutOfFile,   // an offset below the header or not inside the stream
  CutShort,    // the last directory reaches past the end of the stream
  TooLong,     // more directories than the limits record allows pages
};

class TIETIFFIFDReader {
public:
  TIETIFFIFDReader() = default;
  TIETIFFIFDReader(const TIETIFFIFDReader&) = delete;
  TIETIFFIFDReader& operator=(const TIETIFFIFDReader&) = delete;

  bool LittleEndian = true;
  TStream* Stream = nullptr;       // not owned
  int32_t NumTags = 0;
  int64_t StreamBase = 0;          // absolute position of the TIFF header
  bool IsBigTIFF = false;
  int32_t DataPosSize = 4;         // 8 for BigTIFF

  // Frees the loaded table (the other fields stay).
  void Clear();
  // Clear, then copies the settings and a copy of Source's table.
  void Assign(const TIETIFFIFDReader& Source);
  // How the last ReadIFD walk ended, and the offset (relative to
  // StreamBase) where it did: the looping or outlying offset, or the
  // directory cut short.
  TTiffChainEnd ChainEnd = TTiffChainEnd::Complete;
  int64_t ChainEndOffset = 0;

  // Walks the directory chain from Offset (relative to StreamBase), loads
  // directory number ImageIndex and counts the non-empty directories into
  // ImageCount. False when the chain has no such directory. Loops, offsets
  // outside the stream and more directories than the limits record allows
  // pages (IELimits().MaxFrames) end the walk. A directory whose entries reach
  // past the end of the stream ends it too, as the last page: its table holds
  // the entries the stream has (a cut entry is completed with zeros).
  bool ReadIFD(int32_t ImageIndex, int64_t Offset, int32_t& ImageCount);
  bool HasTable() const { return !fIFD.empty() || !fBigIFD.empty(); }

  int64_t GetDataNum(int tagIndex) const;
  uint16_t GetDataType(int tagIndex) const;
  uint16_t GetTagId(int tagIndex) const;
  // The DataNum elements of entry tagIndex, each turned little-endian by its
  // type's layout; empty when the type is unknown or the value lies outside
  // the stream.
  std::vector<uint8_t> ReadValueLE(int tagIndex) const;
  // The value field as held: an offset, or inline bytes read as a
  // little-endian number.
  int64_t GetDataPos(int tagIndex) const;
  // DataNum x element size (0 for negative counts).
  int64_t GetDataLengthInBytes(int tagIndex) const;
  // The elements of entry tagIndex the stream holds: DataNum, cut where the
  // value runs past the end of the stream (0 for an unknown type).
  int64_t GetDataNumInStream(int tagIndex) const;
  // Element dataIndex, zero-extended to 64 bits; 0 beyond the count or the
  // stream.
  int64_t GetItem(int tagIndex, int64_t dataIndex) const;
  // Index of the first entry with that tag code, -1 when absent.
  int FindTAG(uint16_t tagID) const;

  int64_t ReadInteger(uint16_t tagID, int64_t idx, int64_t def) const;
  double ReadRational(uint16_t tagID, int idx, double defaultValue) const;
  double ReadURational(uint16_t tagID, int idx, double defaultValue) const;
  // Every element (none when absent or when the count exceeds the stream).
  int ReadArrayIntegers(std::vector<int64_t>& ar, uint16_t tagID) const;
  // DataNum bytes at StreamBase + DataPos; empty when absent or when the count
  // is not smaller than the stream's size.
  std::vector<uint8_t> ReadRawData(uint16_t tagID) const;
  std::vector<uint8_t> ReadRawDataAsArrayOfByte(uint16_t tagID) const;
  std::string ReadString(uint16_t tagID, bool truncToEZ) const;
  // Little-endian UTF-16 without its terminator, returned as UTF-16 code units.
  std::u16string ReadWideString(uint16_t tagID) const;

private:
  bool ValidIndex(int tagIndex) const { return tagIndex >= 0 && tagIndex < NumTags; }
  int64_t StreamSize() const;
  // Reads Count bytes at absolute position Pos; the bytes the stream cannot
  // deliver stay 0.
  void ReadAt(int64_t Pos, void* Buffer, int64_t Count) const;
  // Loads Count entries from absolute position Pos into the table, each
  // field assembled from the file's bytes in its byte order.
  void LoadTable(int64_t Pos, int64_t Count);
  // The value field of entry t as the file holds it (4 or 8 bytes).
  void InlineBytes(int t, uint8_t* Out) const;
  std::string LowBytes(int t, int64_t Count) const;

  std::vector<TTIFFTAG> fIFD;
  std::vector<TBigTIFFTAG> fBigIFD;
  // Bit (tag & 255) set for every tag of the table: most tags asked for
  // are absent, and are known so without a pass over the entries.
  std::bitset<256> fTagBits;
};

// Prepares Reader on Stream (base 0) and loads the directory of page
// PageIndex of the classic TIFF there; PageCount receives the page count.
// False for a stream that does not start with "II" or "MM", a first offset of
// 0, or a page that cannot be read.
bool OpenTiffPageReader(TStream& Stream, int32_t& PageCount, int32_t PageIndex, TIETIFFIFDReader& Reader);

// Read-only tags of one page (or of a sub-directory of a page) of a classic
// TIFF file or stream.
class TIETIFTagsReader {
public:
  static std::unique_ptr<TIETIFTagsReader> CreateFromFile(const std::string& FileName, int32_t ImageIndex);
  static std::unique_ptr<TIETIFTagsReader> CreateFromStream(TStream& Stream, int32_t ImageIndex);
  static std::unique_ptr<TIETIFTagsReader> CreateFromIFD(TIETIFTagsReader& tagReader, int32_t IFDTag);
  ~TIETIFTagsReader();
  TIETIFTagsReader(const TIETIFTagsReader&) = delete;
  TIETIFTagsReader& operator=(const TIETIFTagsReader&) = delete;

  bool TagExists(int Tag) const;
  int32_t TagLength(int Tag) const;
  int64_t GetInteger(int Tag) const;
  int32_t GetIntegerIndexed(int Tag, int index) const;
  double GetRational(int Tag, double defaultValue) const;
  double GetRationalIndexed(int Tag, int index, double defVal) const;
  int GetIntegerArray(int Tag, std::vector<int64_t>& ar) const;
  std::vector<uint8_t> GetRawData(int Tag) const;
  std::string GetString(int Tag) const;
  std::string GetMiniString(int Tag) const;
  // Pages counted while the directory was loaded.
  int32_t PageCount() const { return fNumi; }
  const TIETIFFIFDReader& IFD() const { return fIFD; }

private:
  TIETIFTagsReader() = default;
  void LoadFromStream(int32_t ImageIndex);

  std::unique_ptr<TStream> fFileStream;
  TStream* fStream = nullptr;
  TIETIFFIFDReader fIFD;
  int32_t fNumi = 0;
};
