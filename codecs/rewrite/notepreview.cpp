// The maker-note pointers a Save cannot keep (see notepreview.h).
#include "codecs/rewrite/notepreview.h"

#include <cstring>

#include "record/ielimits.h"
#include "record/ietagshandler.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlstreams.h"

namespace {

constexpr uint16_t kExifIfdTag = 0x8769, kMakerNoteTag = 0x927C, kTypeUndefined = 7;
// Larger notes are no camera's; their bytes are not read.
constexpr uint32_t kMaxNote = 16u << 20;

// The TIFF structure of the written file: its header's place in the stream.
struct TTiffAt {
  TStream& S;
  int64_t Base = 0;
  bool BE = false;

  bool Read(uint64_t Off, void* To, size_t Len) {
    if (Off > uint64_t(INT64_MAX) - uint64_t(Base) - Len) return false;
    S.SetPosition(Base + int64_t(Off));
    return S.Read(To, int64_t(Len)) == int64_t(Len);
  }

  // The value (or offset) field of Tag's entry in the directory at Ifd, and
  // the entry's type and count; false when there is none.
  bool Entry(uint32_t Ifd, uint16_t Tag, uint16_t& Type, uint32_t& Count, uint32_t& Value) {
    uint8_t N[2];
    if (Ifd < 8 || !Read(Ifd, N, 2)) return false;
    const uint32_t n = IEGet16(N, BE);
    std::vector<uint8_t> E(size_t(n) * 12);
    if (n == 0 || !Read(uint64_t(Ifd) + 2, E.data(), E.size())) return false;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* e = &E[size_t(i) * 12];
      if (IEGet16(e, BE) != Tag) continue;
      Type = IEGet16(e + 2, BE);
      Count = IEGet32(e + 4, BE);
      Value = IEGet32(e + 8, BE);
      return true;
    }
    return false;
  }
};

// Where the EXIF block's TIFF header stands in a JPEG: -1 without one.
int64_t JpegExifHeader(TStream& S) {
  int64_t p = 2;
  const int64_t Size = S.Size();
  uint8_t M[10];
  while (p + 4 <= Size) {
    S.SetPosition(p);
    if (S.Read(M, 4) != 4 || M[0] != 0xFF) return -1;
    if (M[1] == 0xFF) {
      ++p;
      continue;
    }
    if (M[1] == 0xDA || M[1] == 0xD9) return -1;
    const int64_t Len = IEGetBE16(M + 2);
    if (Len < 2) return -1;
    if (M[1] == 0xE1 && Len >= 2 + 6 + 8 && S.Read(M + 4, 6) == 6 && std::memcmp(M + 4, "Exif\0\0", 6) == 0)
      return p + 10;
    p += 2 + Len;
  }
  return -1;
}

}  // namespace

std::vector<std::string> IEClearNotePreviewPointers(TStream& Written) {
  std::vector<std::string> Cleared;
  const int64_t Keep = Written.Position();
  uint8_t H[8];
  Written.SetPosition(0);
  if (Written.Read(H, 8) != 8) {
    Written.SetPosition(Keep);
    return Cleared;
  }
  TTiffAt T{Written};
  if (H[0] == 0xFF && H[1] == 0xD8) T.Base = JpegExifHeader(Written);
  if (T.Base < 0 || !T.Read(0, H, 8) || !(H[0] == H[1] && (H[0] == 'I' || H[0] == 'M'))) {
    Written.SetPosition(Keep);
    return Cleared;
  }
  T.BE = H[0] == 'M';
  uint16_t Type = 0;
  uint32_t Count = 0, ExifIfd = 0, NoteAt = 0;
  if (T.Entry(IEGet32(H + 4, T.BE), kExifIfdTag, Type, Count, ExifIfd) &&
      T.Entry(ExifIfd, kMakerNoteTag, Type, Count, NoteAt) && Type == kTypeUndefined && Count > 4 &&
      Count <= kMaxNote) {
    std::vector<uint8_t> Note(Count);
    if (T.Read(NoteAt, Note.data(), Note.size())) {
      bool Changed = false;
      for (const TIEMakerNotePointer& P : IEMakerNotePointers(Note.data(), Note.size(), !T.BE, NoteAt)) {
        const int64_t At = P.Target(NoteAt);
        if (At >= int64_t(NoteAt) && At + int64_t(P.Length) <= int64_t(NoteAt) + int64_t(Count)) continue;
        // A SHORT length is padded to the field's 4 bytes with zeros.
        std::memset(&Note[P.Field], 0, 4);
        std::memset(&Note[P.LengthField], 0, 4);
        Changed = true;
        Cleared.push_back(IEFormat("the camera's preview (%u bytes, maker-note entries 0x%04X and 0x%04X) lies "
                                   "outside the maker note and is not saved with the picture; its pointer was cleared",
                                   unsigned(P.Length), unsigned(P.Tag), unsigned(P.LengthTag)));
      }
      if (Changed) {
        Written.SetPosition(T.Base + int64_t(NoteAt));
        Written.WriteBuffer(Note.data(), int64_t(Note.size()));
      }
    }
  }
  Written.SetPosition(Keep);
  return Cleared;
}
