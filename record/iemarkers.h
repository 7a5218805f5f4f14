// JPEG marker list, IPTC dataset list and the XMP payload routines.
//
// TIEMarkerList keeps the APPn and COM segments of a JPEG file (code and
// payload, the payload being the bytes after the 2-byte length field).
// TIEIPTCInfoList keeps IPTC IIM datasets and reads and writes the standard
// IIM buffer (with or without the Photoshop resource header).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/rtlexcept.h"
#include "platform/rtl/rtlstreams.h"

class TIOParams;

// A JPEG segment's length field counts itself: a payload holds at most
// 65535 - 2 bytes.
constexpr int32_t IEMaxMarkerPayload = 65533;

// Marker codes used throughout the image library.
constexpr uint8_t JPEG_APP0 = 0xE0;
constexpr uint8_t JPEG_APP1 = 0xE1;
constexpr uint8_t JPEG_APP2 = 0xE2;
constexpr uint8_t JPEG_APP13 = 0xED;
constexpr uint8_t JPEG_COM = 0xFE;

// Raised by the lists for an index outside 0..Count-1.
RTL_DECLARE_EXCEPTION(EIEListIndexError, EListError)

class TIEMarkerList {
public:
  TIEMarkerList() = default;
  ~TIEMarkerList() = default;
  TIEMarkerList(const TIEMarkerList& Source) { Assign(Source); }
  TIEMarkerList& operator=(const TIEMarkerList& Source) { Assign(Source); return *this; }

  int Count() const { return (int)fType.size(); }
  bool IsEmpty() const { return fType.empty(); }

  uint8_t GetMarkerType(int idx) const;
  uint8_t* GetMarkerData(int idx);
  const uint8_t* GetMarkerData(int idx) const;
  int32_t GetMarkerLength(int idx) const;
  // The payload stream, positioned at 0.
  TMemoryStream& GetMarkerStream(int idx);
  int IndexOf(uint8_t Marker) const;

  // The adding operations copy the payload. A length below 0 or above
  // IEMaxMarkerPayload is refused with EIEException: a JPEG segment cannot
  // carry it, and cutting it to 16 bits would corrupt the file.
  int AddMarker(uint8_t Marker, const void* Data, int32_t Length);
  void InsertMarker(int idx, const void* Data, uint8_t Marker, int32_t Length);
  void SetMarker(int idx, uint8_t Marker, const void* Data, int32_t Length);
  void DeleteMarker(int idx);
  void DeleteMarkerInstances(uint8_t Marker);
  // Removes the APP2 chunks of an ICC profile, and no other APP2 segment (an
  // MP index, a FlashPix block).
  void DeleteIccChunks();
  void Clear();
  // Removes every marker whose code is not among Markers.
  void ClearExcept(const std::vector<uint8_t>& Markers);
  void ClearExcept(std::initializer_list<uint8_t> Markers) {
    ClearExcept(std::vector<uint8_t>(Markers));
  }

  // Deep copy; a null Source leaves the list as it is.
  void Assign(const TIEMarkerList* Source);
  void Assign(const TIEMarkerList& Source) { Assign(&Source); }

  // Orders the markers by code (ICC chunks by their sequence number; equal
  // markers keep their order), then moves an EXIF APP1 to the first APP1 place.
  void Sort();

  // The parameter-stream record: byte 0, int32 count, per marker its code,
  // int32 length and payload. Loading clears first; a truncated stream or a
  // length that does not fit what remains raises EIEException and leaves the
  // list empty.
  void SaveToStream(TStream& Stream) const;
  void LoadFromStream(TStream& Stream);

private:
  void CheckIndex(int idx) const;
  static void CheckLength(int32_t Length);
  std::vector<std::unique_ptr<TMemoryStream>> fData;
  std::vector<uint8_t> fType;
};

// One IPTC dataset.
struct TIEIPTCItem {
  int32_t RecordNumber = 0;
  int32_t DataSet = 0;
  std::vector<uint8_t> Data;
};

class TIEIPTCInfoList {
public:
  TIEIPTCInfoList() = default;
  ~TIEIPTCInfoList() = default;
  TIEIPTCInfoList(const TIEIPTCInfoList& Source)
      : fItems(Source.fItems), fUserChanged(Source.fUserChanged) {}
  TIEIPTCInfoList& operator=(const TIEIPTCInfoList& Source) { Assign(Source); return *this; }

  int Count() const { return (int)fItems.size(); }
  bool IsEmpty() const { return fItems.empty(); }

  bool UserChanged() const { return fUserChanged; }
  void SetUserChanged(bool Value) { fUserChanged = Value; }

  // True when the list holds the coded-character-set dataset 1:90 that marks
  // its texts as UTF-8 (ESC % G); texts are Windows-1252 otherwise.
  bool IsUTF8() const;
  // Converts a program text (UTF-8) to the 8-bit item data of this list, and
  // back; the character set follows IsUTF8.
  std::string TextToItemData(const std::string& Text) const;
  std::string ItemDataToText(const std::string& Data) const;
  // The same conversion with the character set given (IsUTF8 looked up once
  // by callers that convert many items).
  static std::string DataToText(const std::string& Data, bool UTF8);

  // The item's data as a program text (UTF-8); empty out of range.
  std::string GetStrings(int Index) const;
  // Replaces the item's data by Value (UTF-8) in the list's character set.
  void SetStrings(int Index, const std::string& Value);

  // Data address and length; nullptr and 0 out of range.
  const uint8_t* GetItemData(int idx) const;
  int32_t GetItemLength(int idx) const;

  int32_t GetRecordNumber(int idx) const;
  void SetRecordNumber(int idx, int32_t Value);
  int32_t GetDataSet(int idx) const;
  void SetDataSet(int idx, int32_t Value);

  // Value is taken as 8-bit item data (its bytes are copied unchanged).
  int AddStringItem(int32_t ARecordNumber, int32_t ADataSet, const std::string& Value);
  int AddBufferItem(int32_t ARecordNumber, int32_t ADataSet, const void* Buffer,
                    int32_t BufferLength);
  void InsertStringItem(int Index, int32_t ARecordNumber, int32_t ADataSet,
                        const std::string& Value);
  int IndexOf(int32_t ARecordNumber, int32_t ADataSet) const;
  void DeleteItem(int Index);
  void Clear();
  // Deep copy; a null Source leaves the list as it is.
  void Assign(const TIEIPTCInfoList* Source);
  void Assign(const TIEIPTCInfoList& Source) { Assign(&Source); }

  // The parameter-stream record: int32 0, int32 count, per item three int32
  // (record, dataset, length) and the data. Loading clears first and sets
  // UserChanged; a truncated or lying stream raises EIEException and leaves
  // the list empty.
  void SaveToStream(TStream& Stream) const;
  void LoadFromStream(TStream& Stream);

  // The IIM standard buffer; empty for an empty list.
  std::vector<uint8_t> SaveToStandardBuffer(bool WriteHeader) const;
  // Fills the list from an IIM buffer (raw records, or a Photoshop resource
  // block holding an IPTC resource); true when at least one item was read.
  bool LoadFromStandardBuffer(const void* Buffer, int32_t BufferLength);

  const TIEIPTCItem& Item(int idx) const;

private:
  void CheckIndex(int idx) const;
  std::vector<TIEIPTCItem> fItems;
  bool fUserChanged = false;
};

// The identifier that starts an XMP APP1 payload (28 characters; the payload
// holds it with its zero byte, 29 bytes).
extern const char IEXmpNamespace[];
constexpr int32_t IEXmpHeaderLength = 29;

// Offset of the packet text inside an APP1 payload, or -1 when the payload
// is not an XMP payload.
int32_t FindXmpPacket(const void* Data, int32_t Length);
// True when Data is an XMP payload; its packet text is then stored in Xmp.
bool ReadXmpBlock(const void* Data, int32_t Length, std::string& Xmp);
// A new XMP APP1 payload: identifier, zero byte, packet text.
std::vector<uint8_t> BuildXmpBlock(const std::string& Xmp);
// The first fault that keeps an XMP packet from being well-formed XML, with
// its byte offset ("an end tag that does not match its start tag at byte 120
// of 3000"); "" for a well-formed packet (and for one in UTF-16, which is
// not checked). Zero bytes after the root element are allowed.
std::string IEXmpPacketFault(const std::string& Packet);
// The same with the parameters' XMP_Info (stored through SetXMP_Info).
bool ReadXmpBlock(const void* Data, int32_t Length, TIOParams& Params);
std::vector<uint8_t> BuildXmpBlock(const TIOParams& Params);

// True when an APP1 payload is an EXIF block: at least 4 bytes whose text
// before the first zero byte (all of them when none) is exactly "Exif".
bool IsExifBlock(const void* Data, int32_t Length);
