// The directory writer of the TIFF writer: TIETIFFIFDWriter collects the
// entries of one classic little-endian image file directory while the page is
// streamed. Values that fit the 4-byte value field stay in the entry; longer
// values are written to the data stream at once, at the next even position,
// and the entry records that position. The owner sorts the entries and writes
// the directory itself (WriteIFD), after all of its out-of-line data.
//
// Positions written into entries are positions of the stream the data went
// to; whoever moves that data later adds the displacement (see the relocation
// of the TIFF writer). Every data byte goes through IEStreamWriteChecked, so
// a short write sets the caller's Aborting flag; the entry is added all the
// same and the owner abandons the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "record/tiffifd.h"
#include "platform/rtl/rtlstreams.h"

// A double as numerator / denominator for the RATIONAL and SRATIONAL types:
// an integral value in the 32-bit signed range gives value/1, a magnitude
// below 1e-19 gives +-1/999999999, one above the signed range gives
// +-2147483647/1, NaN gives 0/1; otherwise the continued-fraction expansion
// stops at the first convergent within Tolerance, or at the last one whose
// terms stay in the signed range. The sign goes to the numerator.
void IEFloatToFraction(double Value, int32_t& Numerator, int32_t& Denominator, double Tolerance = 5e-9);

// Tag codes a caller has values for (the EXIF tags present in the
// parameters); a null list means "write always".
using TIETagList = std::vector<int32_t>;

struct TIEExifRawTag;

class TIETIFFIFDWriter {
public:
  TIETIFFIFDWriter() = default;
  TIETIFFIFDWriter(const TIETIFFIFDWriter&) = delete;
  TIETIFFIFDWriter& operator=(const TIETIFFIFDWriter&) = delete;

  // The directory's entries as the file stored them (record/ieexifrawdirs.h,
  // IEAsStored): WriteString and WriteMultiRational write a text or fractions
  // that still read as the stored ones with the stored bytes, type and count
  // (a blank text stays blank, 5617/100 stays 5617/100).
  std::vector<const TIEExifRawTag*> Stored;
  // Writes the stored fractions of Tag when Same accepts the values they read
  // as (RATIONAL unsigned, SRATIONAL signed; none with a zero denominator);
  // true when written.
  bool WriteStoredRationals(TStream& Stream, uint16_t Tag, const std::function<bool(const std::vector<double>&)>& Same,
                            std::atomic<bool>* Aborting);

  // The entries in the order of the writing calls (sorted by ReorderTags).
  // DataPos holds the value (inline, lowest address first, unused bytes 0)
  // or the stream position of the data.
  std::vector<TTIFFTAG> Items;

  void AddTag(uint16_t IdTag, uint16_t DataType, int32_t DataNum, uint32_t DataPos);
  // Sorts by tag code, ascending; entries with the same code keep their order.
  void ReorderTags();
  int Count() const { return (int)Items.size(); }
  TTIFFTAG* GetTag(int Index) { return &Items.at((size_t)Index); }
  // The entry with that code, or null.
  TTIFFTAG* FindTag(uint16_t IdTag);

  void WriteSingleLong(uint16_t Tag, uint32_t Val);
  void WriteSingleShort(uint16_t Tag, uint16_t Val, const TIETagList* WriteIfInList = nullptr);
  void WriteSingleByte(uint16_t Tag, uint8_t Val);
  void WriteSingleUndefined(uint16_t Tag, uint32_t Val, const TIETagList* WriteIfInList = nullptr);
  // An inline text of at most 4 bytes: up to 3 characters with their zero
  // byte (counted), 4 characters without. A longer text is cut to its first
  // 4 bytes: an inline entry never claims data it does not hold.
  void WriteMiniString(uint16_t Tag, const std::string& S);
  // The same with field type BYTE, or UNDEFINED with WriteMiniUndefined.
  void WriteMiniByteString(uint16_t Tag, const std::string& S);
  void WriteMiniUndefined(uint16_t Tag, const std::string& S);

  // Nothing for an empty text; 1 to 3 characters inline (WriteMiniString);
  // longer texts out of line with a 0 byte (count = length + 1).
  void WriteString(TStream& Stream, uint16_t Tag, const std::string& S, std::atomic<bool>* Aborting);
  // Little-endian UTF-16 with a 16-bit terminator, field type BYTE; nothing
  // for an empty text; one character fits inline (count 4).
  void WriteWideString(TStream& Stream, uint16_t Tag, const std::u16string& S, std::atomic<bool>* Aborting);
  // One RATIONAL (or SRATIONAL with Signed) out of line.
  void WriteSingleRational(TStream& Stream, uint16_t Tag, double Value, std::atomic<bool>* Aborting,
                           const TIETagList* WriteIfInList = nullptr, bool Signed = false);
  // Each value as the first fraction within Tolerance of it (a measured
  // value, such as a chromaticity, keeps more digits with a smaller one).
  void WriteMultiRational(TStream& Stream, uint16_t Tag, const std::vector<double>& Values,
                          std::atomic<bool>* Aborting, bool Signed = false, double Tolerance = 5e-9);
  // One or two SHORTs inline, more out of line.
  void WriteMultiShort(TStream& Stream, uint16_t Tag, const std::vector<uint16_t>& Vals,
                       std::atomic<bool>* Aborting);
  // One LONG inline, more out of line.
  void WriteMultiLongEx(TStream& Stream, uint16_t Tag, const uint32_t* Arr, int32_t ArrayLen,
                        std::atomic<bool>* Aborting);
  // A block of a 1-byte field type (BYTE, UNDEFINED), always out of line;
  // nothing when empty.
  void WriteArrayOfByte(TStream& Stream, uint16_t Tag, uint16_t DataType, const std::vector<uint8_t>& Buffer,
                        std::atomic<bool>* Aborting);
  // The same for a block of any field type whose bytes are given (Count
  // elements); blocks of up to 4 bytes stay inline.
  void WriteBlock(TStream& Stream, uint16_t Tag, uint16_t DataType, int32_t Count, const uint8_t* Bytes,
                  size_t Size, std::atomic<bool>* Aborting);

  // The owner's last step: pads the stream to an even position D, sorts the
  // entries and writes the count, the 12-byte entries and NextIFD at D.
  // Returns D.
  int64_t WriteIFD(TStream& Stream, uint32_t NextIFD, std::atomic<bool>* Aborting);
  // Bytes WriteIFD writes for this directory (count, entries, next link).
  int64_t IFDSize() const { return 2 + 12 * (int64_t)Items.size() + 4; }

private:
  // Aligns, then writes Size bytes and answers their position.
  uint32_t PutData(TStream& Stream, const void* Bytes, size_t Size, std::atomic<bool>* Aborting);
};

// The 12 bytes of an entry, little-endian.
void IEPutTiffTag(uint8_t* Dest, const TTIFFTAG& Tag);
TTIFFTAG IEGetTiffTag(const uint8_t* Src);
// Whether the entry's data stand in its value field (at most 4 bytes).
bool IETiffTagInline(const TTIFFTAG& Tag);
