/*
 * Keeps a directory block as raw bytes in fData and a list of its 12-byte entries, decoded as
 * little-endian, in fTags. Update rebuilds the list from the bytes, and Assign copies the bytes
 * and goes through it. TagExists searches only the list, so changed bytes show there after the
 * next Update.
 */
#include "codecs/tiffjpeg/ietagshandler.h"

namespace {

uint16_t GetLE16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t GetLE32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

}  // namespace

void TIETagsHandler::Clear() {
  fTags.clear();
  fUnparsedData.clear();
  fEXIFMakerInfo = TIEEXIFMakerNoteDeviceInfo();
  fLittleEndian = true;
  fData.Clear();
}

void TIETagsHandler::Assign(const TIETagsHandler& Source) {
  // Without this check, Clear would empty the source before its bytes are copied.
  if (&Source == this) return;
  Clear();
  fData.Bytes() = Source.fData.Bytes();
  fData.SetPosition(0);
  fLittleEndian = Source.fLittleEndian;
  Update();
  fUnparsedData = Source.fUnparsedData;
  fEXIFMakerInfo = Source.fEXIFMakerInfo;
}

void TIETagsHandler::Update() {
  const std::vector<uint8_t>& b = fData.Bytes();
  if (b.empty()) return;
  fTags.clear();
  if (b.size() < 2) return;
  size_t n = GetLE16(b.data());
  // Only entries that lie within the block are taken.
  size_t avail = (b.size() - 2) / 12;
  // A 30-byte block claiming 5 entries has room for (30 - 2) / 12 = 2, so 2 are read.
  if (n > avail) n = avail;
  fTags.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = b.data() + 2 + 12 * i;
    fTags.push_back({GetLE16(p), GetLE16(p + 2), GetLE32(p + 4), GetLE32(p + 8)});
  }
}

bool TIETagsHandler::IsEmpty() const {
  return fData.Bytes().empty() && fUnparsedData.empty();
}

bool TIETagsHandler::TagExists(uint16_t Tag) const {
  for (const TIETagsHandlerEntry& e : fTags)
    if (e.IdTag == Tag) return true;
  return false;
}
