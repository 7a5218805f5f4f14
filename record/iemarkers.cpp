/*
 * Keeps a JPEG file's marker segments and its IPTC items in editable lists, and reads and writes
 * the byte forms of both. The marker list is two parallel vectors, payload streams and codes,
 * which have to change together; the IPTC list is one vector with a flag that tells of changes.
 * Each list has a little-endian record form, whose loader clears the list first and leaves it
 * empty when the record is refused. IPTC items also convert to and from the standard tagged
 * layout, bare or inside a Photoshop resource block. Free functions recognise XMP and EXIF
 * payloads, and a small parser looks for the first fault in an XMP packet.
 */
#include "record/iemarkers.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "record/ioparams.h"
#include "platform/rtl/ielimitsrec.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/codepage.h"

namespace {

// Bytes left between the stream's position and its end.
int64_t Remaining(TStream& Stream) {
  // A position beyond the end counts as nothing left. The loaders compare declared counts and
  // lengths with this before they allocate.
  const int64_t r = Stream.Size() - Stream.Position();
  return r < 0 ? 0 : r;
}

// A 32-bit little-endian field of the marker-list record; a short stream
// raises the stream's read error.
int32_t ReadInt32LE(TStream& Stream) {
  // The value is put together from single bytes, so the record reads the same on a host of either
  // byte order.
  uint8_t b[4];
  Stream.ReadBuffer(b, 4);
  return (int32_t)IEGetLE32(b);
}

void WriteInt32LE(TStream& Stream, int32_t Value) {
  uint8_t b[4];
  IEPutLE32(b, (uint32_t)Value);
  Stream.WriteBuffer(b, 4);
}

// The array's size includes the closing zero, so comparing sizeof bytes also demands the
// terminator in the payload.
constexpr char kIccChunkId[] = "ICC_PROFILE"; // with its zero byte: 12 bytes

// The chunk number of an APP2 ICC chunk, or -1 for any other payload.
int IccChunkNumber(const uint8_t* Data, int32_t Length) {
  // The chunk header takes 14 bytes: 12 of identifier, the chunk number at offset 12 and one more
  // byte. A payload of 13 bytes or less cannot hold it.
  if (Length <= 13 || std::memcmp(Data, kIccChunkId, sizeof(kIccChunkId)) != 0)
    return -1;
  return Data[12];
}

} // namespace

// ---------------------------------------------------------------------------
// TIEMarkerList

void TIEMarkerList::CheckIndex(int idx) const {
  if (idx < 0 || idx >= Count())
    throw EIEListIndexError("List index out of bounds (" + std::to_string(idx) + ")");
}

// Callers run this before they touch the vectors, so a refused length leaves the list as it was.
void TIEMarkerList::CheckLength(int32_t Length) {
  if (Length < 0 || Length > IEMaxMarkerPayload)
    throw EIEException("JPEG marker payload of " + std::to_string(Length) +
                       " bytes does not fit a segment (at most " +
                       std::to_string(IEMaxMarkerPayload) + " bytes)");
}

uint8_t TIEMarkerList::GetMarkerType(int idx) const {
  CheckIndex(idx);
  return fType[idx];
}

// The pointer leads into this marker's own stream. Adding or sorting markers moves only the owning
// pointers and leaves it valid; replacing or deleting this marker ends it.
uint8_t* TIEMarkerList::GetMarkerData(int idx) {
  CheckIndex(idx);
  return fData[idx]->Memory();
}

const uint8_t* TIEMarkerList::GetMarkerData(int idx) const {
  CheckIndex(idx);
  return fData[idx]->Memory();
}

int32_t TIEMarkerList::GetMarkerLength(int idx) const {
  CheckIndex(idx);
  return (int32_t)fData[idx]->Size();
}

// The rewind lets each caller read from the start, wherever the last one stopped. The stream stays
// owned by the list.
TMemoryStream& TIEMarkerList::GetMarkerStream(int idx) {
  CheckIndex(idx);
  fData[idx]->SetPosition(0);
  return *fData[idx];
}

int TIEMarkerList::IndexOf(uint8_t Marker) const {
  for (int i = 0; i < Count(); ++i)
    if (fType[i] == Marker) return i;
  return -1;
}

// Copies the bytes, so the caller keeps its buffer. Data may be null when Length is 0, as it is
// not read then.
static std::unique_ptr<TMemoryStream> MakePayload(const void* Data, int32_t Length) {
  auto s = std::make_unique<TMemoryStream>();
  if (Length > 0) s->WriteBuffer(Data, Length);
  s->SetPosition(0);
  return s;
}

int TIEMarkerList::AddMarker(uint8_t Marker, const void* Data, int32_t Length) {
  CheckLength(Length);
  auto s = MakePayload(Data, Length);
  fData.push_back(std::move(s));
  fType.push_back(Marker);
  return Count() - 1;
}

// An index equal to Count() is allowed and appends: with 3 markers, 0 to 3 are valid.
void TIEMarkerList::InsertMarker(int idx, const void* Data, uint8_t Marker, int32_t Length) {
  if (idx < 0 || idx > Count())
    throw EIEListIndexError("List index out of bounds (" + std::to_string(idx) + ")");
  CheckLength(Length);
  auto s = MakePayload(Data, Length);
  fData.insert(fData.begin() + idx, std::move(s));
  fType.insert(fType.begin() + idx, Marker);
}

void TIEMarkerList::SetMarker(int idx, uint8_t Marker, const void* Data, int32_t Length) {
  CheckIndex(idx);
  CheckLength(Length);
  // The new stream is complete before the old one is freed, so Data may point into the payload
  // being replaced.
  fData[idx] = MakePayload(Data, Length);
  fType[idx] = Marker;
}

void TIEMarkerList::DeleteMarker(int idx) {
  CheckIndex(idx);
  fData.erase(fData.begin() + idx);
  fType.erase(fType.begin() + idx);
}

void TIEMarkerList::DeleteMarkerInstances(uint8_t Marker) {
  // Going backwards keeps the indexes still to be visited unchanged when a marker is erased.
  for (int i = Count() - 1; i >= 0; --i)
    if (fType[i] == Marker) DeleteMarker(i);
}

// Removes only the APP2 markers that carry the ICC identifier; APP2 payloads of other kinds, for
// which IccChunkNumber gives -1, stay.
void TIEMarkerList::DeleteIccChunks() {
  for (int i = Count() - 1; i >= 0; --i)
    if (fType[i] == JPEG_APP2 && IccChunkNumber(fData[i]->Memory(), (int32_t)fData[i]->Size()) >= 0) DeleteMarker(i);
}

void TIEMarkerList::Clear() {
  fData.clear();
  fType.clear();
}

// Keeps the markers whose code is in Markers; an empty list therefore removes them all.
void TIEMarkerList::ClearExcept(const std::vector<uint8_t>& Markers) {
  for (int i = Count() - 1; i >= 0; --i)
    if (std::find(Markers.begin(), Markers.end(), fType[i]) == Markers.end()) DeleteMarker(i);
}

// A null source or the list itself changes nothing. The copies are made aside first, so a failed
// allocation leaves the old content in place.
void TIEMarkerList::Assign(const TIEMarkerList* Source) {
  if (!Source || Source == this) return;
  std::vector<std::unique_ptr<TMemoryStream>> data;
  data.reserve(Source->fData.size());
  for (const auto& s : Source->fData) {
    auto c = std::make_unique<TMemoryStream>();
    c->Bytes() = s->Bytes();
    data.push_back(std::move(c));
  }
  fData = std::move(data);
  fType = Source->fType;
}

// Sorts a list of indexes and then moves payloads and codes by it, which keeps the two vectors in
// step. For APP2 chunk 2, APP1, APP2 chunk 1 the order becomes 1, 2, 0.
void TIEMarkerList::Sort() {
  // Order by (code, ICC chunk number) with a stable sort: markers that compare
  // equal keep their order, ICC chunks come in sequence.
  const int n = Count();
  std::vector<int> order(n);
  std::vector<int> chunk(n);
  for (int i = 0; i < n; ++i) {
    order[i] = i;
    // The -1 of other APP2 payloads puts them before the ICC chunks, whose numbers start at 0 or
    // above.
    chunk[i] = fType[i] == JPEG_APP2
                   ? IccChunkNumber(fData[i]->Memory(), (int32_t)fData[i]->Size())
                   : -1;
  }
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    if (fType[a] != fType[b]) return fType[a] < fType[b];
    return chunk[a] < chunk[b];
  });
  std::vector<std::unique_ptr<TMemoryStream>> data(n);
  std::vector<uint8_t> type(n);
  for (int i = 0; i < n; ++i) {
    data[i] = std::move(fData[order[i]]);
    type[i] = fType[order[i]];
  }
  fData = std::move(data);
  fType = std::move(type);

  // An EXIF segment becomes the first APP1 (with several, the last of them).
  const int first = IndexOf(JPEG_APP1);
  if (first < 0) return;
  for (int i = first + 1; i < n; ++i) {
    if (fType[i] == JPEG_APP1 &&
        IsExifBlock(fData[i]->Memory(), (int32_t)fData[i]->Size())) {
      // Each EXIF segment found trades places with the one in front. XMP, Exif A, Exif B becomes
      // A, XMP, B and then B, XMP, A.
      std::swap(fData[i], fData[first]);
      std::swap(fType[i], fType[first]);
    }
  }
}

// Writes a version byte, the count, and for each marker its code, length and payload. One marker
// of 3 bytes gives 5 + 5 + 3 = 13 bytes.
void TIEMarkerList::SaveToStream(TStream& Stream) const {
  const uint8_t version = 0;
  Stream.WriteBuffer(&version, 1);
  WriteInt32LE(Stream, Count());
  for (int i = 0; i < Count(); ++i) {
    Stream.WriteBuffer(&fType[i], 1);
    const int32_t len = (int32_t)fData[i]->Size();
    WriteInt32LE(Stream, len);
    if (len > 0) Stream.WriteBuffer(fData[i]->Memory(), len);
  }
}

void TIEMarkerList::LoadFromStream(TStream& Stream) {
  Clear();
  try {
    uint8_t version;
    Stream.ReadBuffer(&version, 1);
    // The count is held against the bytes left: with 100 bytes to go, at most 100 / 5 = 20 markers
    // are accepted.
    const int32_t count = ReadInt32LE(Stream);
    // Each marker takes at least 5 bytes.
    if (count < 0 || count > Remaining(Stream) / 5)
      throw EIEException("Invalid marker list: " + std::to_string(count) + " markers");
    for (int32_t i = 0; i < count; ++i) {
      uint8_t code;
      Stream.ReadBuffer(&code, 1);
      const int32_t len = ReadInt32LE(Stream);
      // Tested before SetSize, so a false length allocates nothing.
      if (len < 0 || len > IEMaxMarkerPayload || len > Remaining(Stream))
        throw EIEException("Invalid marker list: marker of " + std::to_string(len) + " bytes");
      auto s = std::make_unique<TMemoryStream>();
      s->SetSize(len);
      if (len > 0) Stream.ReadBuffer(s->Memory(), len);
      s->SetPosition(0);
      fData.push_back(std::move(s));
      fType.push_back(code);
    }
  } catch (const EIEException&) {
    // Markers read before the fault are dropped too, so callers see a whole list or an empty one.
    Clear();
    throw;
  } catch (const EStreamError& e) {
    // A stream that ends early is reported as the same exception type as a bad count or length.
    Clear();
    throw EIEException("Invalid marker list: " + e.Message);
  }
}

// ---------------------------------------------------------------------------
// TIEIPTCInfoList

namespace {
constexpr uint8_t kUtf8Escape[3] = {0x1B, 0x25, 0x47}; // ESC % G
constexpr char kPhotoshopId[] = "Photoshop 3.0";      // 13 characters + zero byte
// A whole record 2:00 with two data bytes. SaveToStandardBuffer overwrites those last two when the
// list has a version of its own.
constexpr uint8_t kRecordVersion[7] = {0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02};
} // namespace

void TIEIPTCInfoList::CheckIndex(int idx) const {
  if (idx < 0 || idx >= Count())
    throw EIEListIndexError("List index out of bounds (" + std::to_string(idx) + ")");
}

const TIEIPTCItem& TIEIPTCInfoList::Item(int idx) const {
  CheckIndex(idx);
  return fItems[idx];
}

// Only the first 1:90 item decides, and it may go on after the three escape bytes. Without such an
// item the texts count as ANSI.
bool TIEIPTCInfoList::IsUTF8() const {
  const int i = IndexOf(1, 90);
  if (i < 0) return false;
  const auto& d = fItems[i].Data;
  return d.size() >= 3 && std::memcmp(d.data(), kUtf8Escape, 3) == 0;
}

// The coding is the one the list declares at this moment. Adding or deleting a 1:90 item does not
// convert items already stored, so it belongs in the list before texts are set.
std::string TIEIPTCInfoList::TextToItemData(const std::string& Text) const {
  return IsUTF8() ? Text : Utf8ToAnsi(Text);
}

// Text declared as UTF-8 that is not valid UTF-8 is read as ANSI, so a wrong declaration still
// gives readable output.
std::string TIEIPTCInfoList::DataToText(const std::string& Data, bool UTF8) {
  if (UTF8 && IsValidUtf8(Data)) return Data;
  return AnsiToUtf8(Data);
}

std::string TIEIPTCInfoList::ItemDataToText(const std::string& Data) const {
  return DataToText(Data, IsUTF8());
}

// An index out of range gives an empty text here, while SetStrings raises for it.
std::string TIEIPTCInfoList::GetStrings(int Index) const {
  if (Index < 0 || Index >= Count()) return std::string();
  const auto& d = fItems[Index].Data;
  return ItemDataToText(std::string(d.begin(), d.end()));
}

void TIEIPTCInfoList::SetStrings(int Index, const std::string& Value) {
  CheckIndex(Index);
  const std::string data = TextToItemData(Value);
  fItems[Index].Data.assign(data.begin(), data.end());
  fUserChanged = true;
}

// Out of range gives null. An item without bytes may give null as well, so go by GetItemLength.
// The pointer lasts until the item or the vector changes.
const uint8_t* TIEIPTCInfoList::GetItemData(int idx) const {
  if (idx < 0 || idx >= Count()) return nullptr;
  return fItems[idx].Data.data();
}

int32_t TIEIPTCInfoList::GetItemLength(int idx) const {
  if (idx < 0 || idx >= Count()) return 0;
  return (int32_t)fItems[idx].Data.size();
}

int32_t TIEIPTCInfoList::GetRecordNumber(int idx) const {
  CheckIndex(idx);
  return fItems[idx].RecordNumber;
}

void TIEIPTCInfoList::SetRecordNumber(int idx, int32_t Value) {
  CheckIndex(idx);
  fItems[idx].RecordNumber = Value;
  fUserChanged = true;
}

int32_t TIEIPTCInfoList::GetDataSet(int idx) const {
  CheckIndex(idx);
  return fItems[idx].DataSet;
}

void TIEIPTCInfoList::SetDataSet(int idx, int32_t Value) {
  CheckIndex(idx);
  fItems[idx].DataSet = Value;
  fUserChanged = true;
}

// The bytes are stored as given, without the conversion SetStrings makes.
int TIEIPTCInfoList::AddStringItem(int32_t ARecordNumber, int32_t ADataSet,
                                   const std::string& Value) {
  return AddBufferItem(ARecordNumber, ADataSet, Value.data(), (int32_t)Value.size());
}

int TIEIPTCInfoList::AddBufferItem(int32_t ARecordNumber, int32_t ADataSet, const void* Buffer,
                                   int32_t BufferLength) {
  TIEIPTCItem item;
  item.RecordNumber = ARecordNumber;
  item.DataSet = ADataSet;
  // A null buffer or a length of 0 or less still adds an item, one without data.
  if (Buffer && BufferLength > 0) {
    const auto* p = static_cast<const uint8_t*>(Buffer);
    item.Data.assign(p, p + BufferLength);
  }
  fItems.push_back(std::move(item));
  fUserChanged = true;
  return Count() - 1;
}

void TIEIPTCInfoList::InsertStringItem(int Index, int32_t ARecordNumber, int32_t ADataSet,
                                       const std::string& Value) {
  if (Index < 0 || Index > Count())
    throw EIEListIndexError("List index out of bounds (" + std::to_string(Index) + ")");
  TIEIPTCItem item;
  item.RecordNumber = ARecordNumber;
  item.DataSet = ADataSet;
  item.Data.assign(Value.begin(), Value.end());
  fItems.insert(fItems.begin() + Index, std::move(item));
  fUserChanged = true;
}

// Finds the first match only; a data set may occur several times, as repeated keywords do.
int TIEIPTCInfoList::IndexOf(int32_t ARecordNumber, int32_t ADataSet) const {
  for (int i = 0; i < Count(); ++i)
    if (fItems[i].RecordNumber == ARecordNumber && fItems[i].DataSet == ADataSet) return i;
  return -1;
}

void TIEIPTCInfoList::DeleteItem(int Index) {
  CheckIndex(Index);
  fItems.erase(fItems.begin() + Index);
  fUserChanged = true;
}

// Sets the changed flag even when the list was empty already. LoadFromStandardBuffer starts with
// this call and resets the flag at its end.
void TIEIPTCInfoList::Clear() {
  fItems.clear();
  fUserChanged = true;
}

void TIEIPTCInfoList::Assign(const TIEIPTCInfoList* Source) {
  if (!Source) return;
  // Assigning the list to itself skips the copy but still marks it as changed.
  if (Source != this) fItems = Source->fItems;
  fUserChanged = true;
}

// The record starts with a version of 0 and the count, then gives each item 12 bytes of numbers
// and its data. Items of 4 and 0 bytes make 8 + 16 + 12 = 36 bytes.
void TIEIPTCInfoList::SaveToStream(TStream& Stream) const {
  WriteInt32LE(Stream, 0);
  WriteInt32LE(Stream, Count());
  for (const auto& it : fItems) {
    WriteInt32LE(Stream, it.RecordNumber);
    WriteInt32LE(Stream, it.DataSet);
    WriteInt32LE(Stream, (int32_t)it.Data.size());
    if (!it.Data.empty()) Stream.WriteBuffer(it.Data.data(), (int64_t)it.Data.size());
  }
}

void TIEIPTCInfoList::LoadFromStream(TStream& Stream) {
  Clear();
  try {
    ReadInt32LE(Stream); // version, ignored
    const int32_t count = ReadInt32LE(Stream);
    // Each item takes at least 12 bytes.
    if (count < 0 || count > Remaining(Stream) / 12)
      throw EIEException("Invalid IPTC list: " + std::to_string(count) + " items");
    // The count has passed the test against the stream's size, so the reservation stays in
    // proportion to the real data.
    fItems.reserve(count);
    for (int32_t i = 0; i < count; ++i) {
      TIEIPTCItem item;
      item.RecordNumber = ReadInt32LE(Stream);
      item.DataSet = ReadInt32LE(Stream);
      const int32_t len = ReadInt32LE(Stream);
      if (len < 0 || len > Remaining(Stream))
        throw EIEException("Invalid IPTC list: item of " + std::to_string(len) + " bytes");
      item.Data.resize(len);
      if (len > 0) Stream.ReadBuffer(item.Data.data(), len);
      fItems.push_back(std::move(item));
    }
  } catch (const EIEException&) {
    Clear();
    throw;
  } catch (const EStreamError& e) {
    Clear();
    throw EIEException("Invalid IPTC list: " + e.Message);
  }
  // Items from this record count as a change, unlike those from LoadFromStandardBuffer.
  fUserChanged = true;
}

// Writes the items in list order as tagged records, with the Photoshop resource header in front on
// request. An empty list gives an empty buffer, even with WriteHeader.
std::vector<uint8_t> TIEIPTCInfoList::SaveToStandardBuffer(bool WriteHeader) const {
  std::vector<uint8_t> buf;
  if (fItems.empty()) return buf;
  if (WriteHeader) {
    buf.assign(kPhotoshopId, kPhotoshopId + sizeof(kPhotoshopId)); // 14 bytes with the zero
    // Signature, resource id 0x0404, an empty name padded to two bytes and four size bytes, which
    // are filled in at the end.
    const uint8_t res[12] = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0, 0, 0, 0, 0};
    buf.insert(buf.end(), res, res + sizeof(res));
  }
  // Without the Photoshop header the application record carries its
  // version: the records' own, where they stand (a writer's 4 stays 4, in
  // its place), else version 2 before the first application record (after
  // the envelope record 1).
  const bool own = std::any_of(fItems.begin(), fItems.end(), [](const TIEIPTCItem& it) {
    return it.RecordNumber == 2 && it.DataSet == 0 && it.Data.size() == 2;
  });
  // With the header this starts as true, so Version does nothing and no 2:00 record is written at
  // all.
  bool versioned = WriteHeader;
  const auto Version = [&](const TIEIPTCItem* it) {
    if (versioned) return;
    buf.insert(buf.end(), kRecordVersion, kRecordVersion + sizeof(kRecordVersion));
    if (it != nullptr) {
      // The two bytes replace those of the template just appended. The own items handed in here
      // have exactly two.
      buf[buf.size() - 2] = uint8_t(it->Data[0]);
      buf[buf.size() - 1] = uint8_t(it->Data[1]);
    }
    versioned = true;
  };
  uint64_t total = 0;
  for (const auto& it : fItems) {
    const bool isVersion = it.RecordNumber == 2 && it.DataSet == 0;
    // With an own version the record goes where that item stands; otherwise it goes before the
    // first item of record 2 or higher. Items 1:90, 2:5 give 1:90, version, 2:5.
    if (own ? (isVersion && it.Data.size() == 2) : it.RecordNumber >= 2) Version(own ? &it : nullptr);
    // Version has dealt with the 2:00 items, so they are not written a second time. Items without
    // data are left out as well.
    if (isVersion || it.Data.empty()) continue;
    const uint64_t len = it.Data.size();
    buf.push_back(0x1C);
    buf.push_back((uint8_t)it.RecordNumber);
    buf.push_back((uint8_t)it.DataSet);
    // The top bit of the length field marks the long form, so the short one holds 15 bits. A
    // length of 300 is written as 01 2C.
    if (len < 32768) {
      buf.push_back((uint8_t)(len >> 8));
      buf.push_back((uint8_t)len);
      total += 5;
    } else {
      // The long form gives the number of length bytes, 4, and then the length: 40000 becomes 80
      // 04 00 00 9C 40.
      const uint8_t ext[6] = {0x80, 0x04, (uint8_t)(len >> 24), (uint8_t)(len >> 16),
                              (uint8_t)(len >> 8), (uint8_t)len};
      buf.insert(buf.end(), ext, ext + 6);
      total += 9;
    }
    buf.insert(buf.end(), it.Data.begin(), it.Data.end());
    total += len;
  }
  // Reached without a version when the list has items of record 1 or lower only; the version then
  // closes the buffer.
  Version(nullptr);
  // The header's size field has four bytes, so a larger total could not be written there.
  if (total > std::numeric_limits<uint32_t>::max())
    throw EIEException("IPTC data too large for a resource block");
  // The padding byte is not part of total: 7 bytes of records are declared as 7 and take 8.
  if (buf.size() % 2 != 0) buf.push_back(0);
  if (WriteHeader) {
    // The size field starts at 14 bytes of identifier + 4 signature + 2 id + 2 name = 22.
    buf[22] = (uint8_t)(total >> 24);
    buf[23] = (uint8_t)(total >> 16);
    buf[24] = (uint8_t)(total >> 8);
    buf[25] = (uint8_t)total;
  }
  return buf;
}

// Reads the header of the image resource at Pos (signature, id, Pascal name
// padded to even, big-endian size). False when the header does not fit.
static bool ReadResourceHeader(const uint8_t* p, int64_t len, int64_t Pos, uint16_t& Id,
                               int64_t& Data, int64_t& Size) {
  // 12 bytes is the shortest header: signature 4, id 2, empty name 2, size 4.
  if (Pos + 12 > len) return false;
  Id = IEGetBE16(p + Pos + 4);
  // The name's length byte counts towards the padding: a name of 4 characters takes 1 + 4 = 5,
  // rounded up to 6 bytes. An empty one takes 2.
  int64_t name = 1 + (int64_t)p[Pos + 6];
  name += name & 1;
  const int64_t sizePos = Pos + 6 + name;
  // A long name can push the size field beyond the buffer although the 12 bytes above did fit.
  if (sizePos + 4 > len) return false;
  Size = IEGetBE32(p + sizePos);
  Data = sizePos + 4;
  return true;
}

// Signatures of image resource blocks ("8BIM", and those of older programs).
static bool IsResourceSignature(const uint8_t* p) {
  for (const char* sig : {"8BIM", "MeSa", "PHUT", "AgHg", "DCSR"})
    if (std::memcmp(p, sig, 4) == 0) return true;
  return false;
}

// Finds the IPTC resource (8BIM 0x0404) in a Photoshop resource block by
// walking the resources by their headers. When a damaged resource ends the
// walk first, the IPTC resource's own header is looked for and read. Start
// and End receive the bounds of its data (End clipped to the buffer); false
// when there is none.
static bool FindIptcResource(const uint8_t* p, int64_t len, int64_t& Start, int64_t& End) {
  uint16_t id;
  int64_t data, size;
  // The identifier has 13 characters. Its zero byte is passed over when present, so a block
  // without it is read too.
  int64_t pos = 13;
  if (pos < len && p[pos] == 0) ++pos;
  while (pos + 12 <= len && IsResourceSignature(p + pos) &&
         ReadResourceHeader(p, len, pos, id, data, size)) {
    if (id == 0x0404 && std::memcmp(p + pos, "8BIM", 4) == 0) {
      Start = data;
      End = std::min(len, data + size);
      return true;
    }
    // Data of odd size is followed by a padding byte: size 5 at offset 26 leads to the next
    // resource at 32.
    pos = data + size + (size & 1);
  }
  static const uint8_t kIptcResource[6] = {'8', 'B', 'I', 'M', 0x04, 0x04};
  for (int64_t q = 13; q + 6 <= len; ++q) {
    // Without a match the search gives len, and the test below ends the loop. A match whose header
    // does not fit is passed by and the search goes on one byte later.
    q = std::search(p + q, p + len, kIptcResource, kIptcResource + 6) - p;
    if (q + 6 > len) break;
    if (ReadResourceHeader(p, len, q, id, data, size)) {
      Start = data;
      End = std::min(len, data + size);
      return true;
    }
  }
  return false;
}

// Reads tagged records from a resource block or from a bare buffer, and answers whether at least
// one item was found. A record that does not fit ends the reading, and the items before it are
// kept.
bool TIEIPTCInfoList::LoadFromStandardBuffer(const void* Buffer, int32_t BufferLength) {
  Clear();
  if (!Buffer || BufferLength <= 0) return false;
  const auto* p = static_cast<const uint8_t*>(Buffer);
  int64_t pos = 0;
  int64_t end = BufferLength;
  bool readable = true;
  if (BufferLength >= 13 && std::memcmp(p, kPhotoshopId, 13) == 0)
    readable = FindIptcResource(p, BufferLength, pos, end);
  // Bytes before the first 0x1C are skipped, and in a run of several 0x1C the last one counts as
  // the tag.
  if (readable) {
    while (pos < end && p[pos] != 0x1C) ++pos;
    while (pos + 1 < end && p[pos + 1] == 0x1C) ++pos;
    // A record is read while its data would start inside the buffer.
    while (pos + 5 <= end && pos + 5 < BufferLength && p[pos] == 0x1C) {
      const int32_t rec = p[pos + 1];
      const int32_t ds = p[pos + 2];
      int64_t len;
      int64_t data;
      if (p[pos + 3] & 0x80) {
        if (pos + 9 > end) break;
        // A length with its top bit set is taken by its absolute value. In 64 bits even 0x80000000
        // can be negated; it becomes 2147483648, which the bounds test below refuses.
        const int64_t v = (int32_t)IEGetBE32(p + pos + 5);
        len = v < 0 ? -v : v;
        data = pos + 9;
      } else {
        len = IEGetBE16(p + pos + 3);
        data = pos + 5;
      }
      if (data + len > end) break;
      AddBufferItem(rec, ds, p + data, (int32_t)len);
      // A short record with 3 data bytes at offset 0 has its data at 5, and the next record is
      // looked for at 8.
      pos = data + len;
    }
  }
  // Clear and AddBufferItem have set the flag; items fresh from a file count as unchanged.
  fUserChanged = false;
  return !fItems.empty();
}

// ---------------------------------------------------------------------------
// XMP and EXIF payloads

const char IEXmpNamespace[] = "http://ns.adobe.com/xap/1.0/";

// Gives the offset of the packet, or -1. The namespace takes 28 characters and a zero byte, so 30
// bytes leave at least one for the packet.
int32_t FindXmpPacket(const void* Data, int32_t Length) {
  if (!Data || Length < 30) return -1;
  const auto* p = static_cast<const uint8_t*>(Data);
  // Only the 24 characters up to "xap/" are compared, so another version number after them is
  // accepted. The packet starts after the first zero byte, at 29 for the usual header.
  if (std::memcmp(p, IEXmpNamespace, 24) != 0) return -1;
  const void* zero = std::memchr(p, 0, (size_t)Length);
  if (!zero) return -1;
  return (int32_t)(static_cast<const uint8_t*>(zero) - p) + 1;
}

bool ReadXmpBlock(const void* Data, int32_t Length, std::string& Xmp) {
  const int32_t pos = FindXmpPacket(Data, Length);
  if (pos < 0) return false;
  const auto* p = static_cast<const char*>(Data);
  // The packet runs to the end of the payload, including padding or zero bytes after the XML.
  Xmp.assign(p + pos, p + Length);
  return true;
}

// IEXmpHeaderLength has to take in the namespace's zero byte, because FindXmpPacket looks for it
// to find the packet's start.
std::vector<uint8_t> BuildXmpBlock(const std::string& Xmp) {
  std::vector<uint8_t> buf(IEXmpNamespace, IEXmpNamespace + IEXmpHeaderLength);
  buf.insert(buf.end(), Xmp.begin(), Xmp.end());
  return buf;
}

bool ReadXmpBlock(const void* Data, int32_t Length, TIOParams& Params) {
  std::string xmp;
  // Params keeps its XMP text when the block is not XMP.
  if (!ReadXmpBlock(Data, Length, xmp)) return false;
  Params.SetXMP_Info(xmp);
  return true;
}

std::vector<uint8_t> BuildXmpBlock(const TIOParams& Params) { return BuildXmpBlock(Params.XMP_Info()); }

bool IsExifBlock(const void* Data, int32_t Length) {
  if (!Data || Length < 4) return false;
  const auto* p = static_cast<const uint8_t*>(Data);
  const void* zero = std::memchr(p, 0, (size_t)Length);
  // The text ends at the first zero byte or with the payload. "Exif" and two zero bytes match, a
  // longer word such as "Exiff" does not.
  const size_t textLen = zero ? (size_t)(static_cast<const uint8_t*>(zero) - p) : (size_t)Length;
  return textLen == 4 && std::memcmp(p, "Exif", 4) == 0;
}

// ---------------------------------------------------------------------------
// Well-formedness of an XMP packet

namespace {

// A walk over the packet's bytes that stops at the first fault.
class TXmlCheck {
public:
  // Holds a reference, so the text must outlive the checker.
  explicit TXmlCheck(const std::string& Text) : s(Text) {}

  // Walks the prolog, one root element and what follows it, and gives an empty text or the first
  // fault with its byte offset, counted from 0.
  std::string Run() {
    if (s.compare(0, 3, "\xEF\xBB\xBF") == 0) p = 3;
    bool Root = false;
    while (Ok()) {
      SkipBlanks();
      if (p >= s.size()) break;
      if (At("<?")) {
        Pi();
      } else if (At("<!--")) {
        Comment();
      } else if (!Root && At("<!DOCTYPE")) {
        Doctype();
      } else if (!Root && s[p] == '<') {
        Element();
        Root = true;
      } else if (Root && s[p] == 0) {
        // Zero bytes after the document (a terminator, padding) are no part of it.
        while (p < s.size() && s[p] == 0) ++p;
        if (p < s.size()) Fail("bytes after the zero bytes that end the packet");
      } else {
        Fail(Root ? "content after the root element" : "text before the root element");
      }
    }
    if (Ok() && !Root) Fail("no element");
    return fFault.empty() ? std::string() : IEFormat("%s at byte %zu of %zu", fFault.c_str(), fFaultAt, s.size());
  }

private:
  bool Ok() const { return fFault.empty(); }
  // Only the first fault and its position are kept. Outer methods may therefore report their own
  // fault after an inner one without hiding the cause.
  void Fail(const char* What) {
    if (!Ok()) return;
    fFault = What;
    fFaultAt = p;
  }
  // p may equal the size, which compares as unequal, but must not exceed it: compare raises then.
  bool At(const char* t) const { return s.compare(p, std::strlen(t), t) == 0; }
  static bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void SkipBlanks() {
    while (p < s.size() && Blank(s[p])) ++p;
  }
  // Bytes from 0x80 up all count as name characters here; Name passes them to Char, which checks
  // the sequence.
  static bool NameStart(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
  }
  static bool NameChar(uint8_t c) { return NameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

  // One character of text at p: a valid UTF-8 sequence of a character XML
  // allows. Advances past it.
  bool Char() {
    const uint8_t c = uint8_t(s[p]);
    if (c < 0x80) {
      if (c < 0x20 && !Blank(char(c))) return Fail("a control character"), false;
      ++p;
      return true;
    }
    // n is the number of bytes that follow the first. C0, C1 and F5 to FF cannot start a valid
    // sequence and give -1.
    const int n = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
    if (n < 0 || p + size_t(n) >= s.size()) return Fail("bytes that are not UTF-8"), false;
    // The mask keeps the payload bits of the first byte. For C3 A9 n is 1, the mask 0x1F, and cp
    // goes from 3 to 0xE9.
    uint32_t cp = c & (0x3F >> n);
    for (int k = 1; k <= n; ++k) {
      const uint8_t t = uint8_t(s[p + size_t(k)]);
      if ((t & 0xC0) != 0x80) return Fail("bytes that are not UTF-8"), false;
      cp = (cp << 6) | (t & 0x3F);
    }
    const uint32_t Min[] = {0, 0x80, 0x800, 0x10000};
    // The minimum for each length refuses overlong forms: E0 80 80 decodes to 0, below 0x800.
    // Surrogates and the two noncharacters are refused as well.
    if (cp < Min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
      return Fail("bytes that are not UTF-8"), false;
    p += size_t(n) + 1;
    return true;
  }
  // Characters up to End (excluded), which must follow; p after End.
  void Until(const char* End, const char* Missing) {
    // The end mark is looked for first, so a missing one is reported at the start of the content
    // and not at the end of the packet.
    const size_t e = s.find(End, p);
    if (e == std::string::npos) return Fail(Missing);
    while (Ok() && p < e) Char();
    if (Ok()) p = e + std::strlen(End);
  }
  void Pi() {
    p += 2;
    if (p >= s.size() || !NameStart(uint8_t(s[p]))) return Fail("a processing instruction without a name");
    Until("?>", "a processing instruction without its end");
  }
  void Comment() {
    // Steps over the opening mark first, so its own dashes cannot serve as the end mark.
    p += 4;
    Until("-->", "a comment without its end");
  }
  void Doctype() {
    // Up to the '>' that closes it, passing over an internal subset.
    int Depth = 0;
    for (; p < s.size(); ++p) {
      // A '>' inside the brackets does not count: in <!DOCTYPE x [<!ELEMENT a ANY>]> the first
      // stands at depth 1, the last at 0.
      if (s[p] == '[') ++Depth;
      if (s[p] == ']') --Depth;
      if (s[p] == '>' && Depth <= 0) {
        ++p;
        return;
      }
    }
    Fail("a document type without its end");
  }
  // Out may be null when only the syntax matters, as for attribute names.
  bool Name(std::string* Out) {
    const size_t b = p;
    if (p >= s.size() || !NameStart(uint8_t(s[p]))) return Fail("a bad name"), false;
    // A byte above 0x7F starts a character that must be whole UTF-8.
    while (Ok() && p < s.size() && NameChar(uint8_t(s[p])))
      if (uint8_t(s[p]) < 0x80)
        ++p;
      else
        Char();
    if (!Ok()) return false;
    if (Out) Out->assign(s, b, p - b);
    return true;
  }
  // A reference at p ('&'): a predefined entity or a character reference.
  void Reference() {
    const size_t e = s.find(';', p);
    // At most 11 characters may stand between '&' and ';', so a distant semicolon is not taken for
    // the end of a reference.
    if (e == std::string::npos || e - p > 12) return Fail("an '&' that starts no reference");
    const std::string r = s.substr(p + 1, e - p - 1);
    if (r == "lt" || r == "gt" || r == "amp" || r == "quot" || r == "apos") {
      p = e + 1;
      return;
    }
    // Needs a digit after "#x". A bare "#x" goes on as decimal and fails at the 'x'.
    const bool Hex = r.size() > 2 && r[0] == '#' && r[1] == 'x';
    const size_t From = Hex ? 2 : 1;
    if (r.size() <= From || r[0] != '#') return Fail("an unknown entity");
    uint32_t v = 0;
    for (size_t k = From; k < r.size(); ++k) {
      const char c = r[k];
      const int d = c >= '0' && c <= '9' ? c - '0'
                    : Hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                                  : -1;
      if (d < 0) return Fail("a bad character reference");
      v = v * (Hex ? 16 : 10) + uint32_t(d);
      // Tested after each digit, so v cannot overflow: the largest value before the test is
      // 0x10FFFF * 16 + 15, which fits in 32 bits.
      if (v > 0x10FFFF) return Fail("a bad character reference");
    }
    if ((v < 0x20 && v != 9 && v != 10 && v != 13) || (v >= 0xD800 && v <= 0xDFFF) || v == 0xFFFE || v == 0xFFFF)
      return Fail("a bad character reference");
    p = e + 1;
  }
  // A start tag at p; false when it closed itself.
  bool StartTag(std::string& N) {
    ++p;
    if (!Name(&N)) return false;
    for (;;) {
      const size_t Before = p;
      SkipBlanks();
      if (p >= s.size()) return Fail("a start tag without its end"), false;
      if (At("/>")) {
        p += 2;
        return false;
      }
      if (s[p] == '>') {
        ++p;
        return true;
      }
      if (uint8_t(s[p]) < 0x20) return Fail("a control character"), false;
      // No blank was skipped since the name or the last value, as in a="1"b="2".
      if (p == Before) return Fail("an attribute not set off by white space"), false;
      if (!Name(nullptr)) return false;
      SkipBlanks();
      if (p >= s.size() || s[p] != '=') return Fail("an attribute without a value"), false;
      ++p;
      SkipBlanks();
      if (p >= s.size() || (s[p] != '"' && s[p] != '\'')) return Fail("an attribute value without quotes"), false;
      // The quote that opened the value has to close it; the other kind may stand inside.
      const char q = s[p++];
      while (Ok() && p < s.size() && s[p] != q) {
        if (s[p] == '<') return Fail("a '<' in an attribute value"), false;
        if (s[p] == '&')
          Reference();
        else
          Char();
      }
      if (!Ok()) return false;
      if (p >= s.size()) return Fail("an attribute value without its end"), false;
      ++p;
    }
  }
  // The root element and everything in it, without recursion.
  void Element() {
    // Open holds the names of the elements not yet closed, with the root at the bottom. A list on
    // the heap lets deep nesting grow without using up the call stack.
    std::vector<std::string> Open(1);
    if (!StartTag(Open.back()) || !Ok()) return;
    while (Ok() && !Open.empty()) {
      if (p >= s.size()) return Fail("an element without its end tag");
      if (At("</")) {
        const size_t Tag = p;
        p += 2;
        std::string N;
        if (!Name(&N)) return;
        // p goes back to the "</" so that the fault names the start of the wrong tag.
        if (N != Open.back()) return p = Tag, Fail("an end tag that does not match its start tag");
        SkipBlanks();
        if (p >= s.size() || s[p] != '>') return Fail("an end tag without its end");
        ++p;
        Open.pop_back();
      } else if (At("<!--")) {
        Comment();
      } else if (At("<![CDATA[")) {
        // References are not looked at in here, so a bare '&' or '<' is allowed up to the end
        // mark.
        p += 9;
        Until("]]>", "a CDATA section without its end");
      } else if (At("<?")) {
        Pi();
      } else if (s[p] == '<') {
        std::string N;
        // An element that closed itself is not put on the list, as no end tag follows. After a
        // fault the loop ends through Ok().
        if (StartTag(N)) Open.push_back(std::move(N));
      } else if (s[p] == '&') {
        Reference();
      } else {
        Char();
      }
    }
  }

  const std::string& s;
  size_t p = 0;
  std::string fFault;
  size_t fFaultAt = 0;
};

}  // namespace

std::string IEXmpPacketFault(const std::string& Packet) {
  // A packet in UTF-16 (a byte order mark, or '<' with a zero byte) is not
  // checked.
  if (Packet.size() >= 2) {
    const uint8_t a = uint8_t(Packet[0]), b = uint8_t(Packet[1]);
    if ((a == 0xFE && b == 0xFF) || (a == 0xFF && b == 0xFE) || (a == '<' && b == 0) || (a == 0 && b == '<'))
      return std::string();
  }
  // An empty packet is a fault too: "no element at byte 0 of 0".
  return TXmlCheck(Packet).Run();
}
