// On-disk structures of icon and cursor files, shared by their readers, their
// writers and the icon-handle conversion of the shell layer. All values are
// little-endian.
#pragma once

#include <cstdint>

#include "platform/rtl/bytereader.h"

namespace ieico {

constexpr int64_t kIcoHeaderSize = 6;
constexpr int64_t kIcoEntrySize = 16;
constexpr int64_t kDibHeaderSize = 40;
constexpr uint16_t kIcoTypeIcon = 1;
constexpr uint16_t kIcoTypeCursor = 2;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// The 6-byte file header.
struct TIcoHeader {
  uint16_t Reserved = 0;
  uint16_t Type = 0;   // kIcoTypeIcon or kIcoTypeCursor
  uint16_t Count = 0;  // directory entries
};

// One 16-byte directory entry. Icons keep planes and bits per pixel at
// offsets 4 and 6, cursors their hot spot.
struct TIcoEntry {
  uint8_t Width = 0;       // 0 means 256
  uint8_t Height = 0;      // 0 means 256
  uint8_t ColorCount = 0;  // palette size; 0 for 256 colours or more (also 255 for 256)
  uint8_t Reserved = 0;
  uint16_t PlanesOrHotX = 0;
  uint16_t BitsOrHotY = 0;
  uint32_t DataSize = 0;    // bytes of the image
  uint32_t DataOffset = 0;  // from the start of the file
};

// The 40-byte bitmap info header of an image (height = 2 x the image's).
// Later versions of the header (up to 124 bytes) begin with the same
// fields; Size says how long the header is.
struct TDibHeader {
  uint32_t Size = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  uint16_t Planes = 0;
  uint16_t BitCount = 0;
  uint32_t Compression = 0;
  uint32_t ImageSize = 0;
  int32_t XPelsPerMeter = 0;
  int32_t YPelsPerMeter = 0;
  uint32_t ClrUsed = 0;
  uint32_t ClrImportant = 0;
};

inline TIcoHeader ParseIcoHeader(TIEByteReader& R) {
  TIcoHeader H;
  H.Reserved = R.U16LE();
  H.Type = R.U16LE();
  H.Count = R.U16LE();
  return H;
}

inline TIcoEntry ParseIcoEntry(TIEByteReader& R) {
  TIcoEntry E;
  E.Width = R.U8();
  E.Height = R.U8();
  E.ColorCount = R.U8();
  E.Reserved = R.U8();
  E.PlanesOrHotX = R.U16LE();
  E.BitsOrHotY = R.U16LE();
  E.DataSize = R.U32LE();
  E.DataOffset = R.U32LE();
  return E;
}

inline TDibHeader ParseDibHeader(TIEByteReader& R) {
  TDibHeader D;
  D.Size = R.U32LE();
  D.Width = R.S32LE();
  D.Height = R.S32LE();
  D.Planes = R.U16LE();
  D.BitCount = R.U16LE();
  D.Compression = R.U32LE();
  D.ImageSize = R.U32LE();
  D.XPelsPerMeter = R.S32LE();
  D.YPelsPerMeter = R.S32LE();
  D.ClrUsed = R.U32LE();
  D.ClrImportant = R.U32LE();
  return D;
}

inline void PutIcoHeader(uint8_t* p, const TIcoHeader& H) {
  IEPutLE16(p, H.Reserved);
  IEPutLE16(p + 2, H.Type);
  IEPutLE16(p + 4, H.Count);
}

inline void PutIcoEntry(uint8_t* p, const TIcoEntry& E) {
  p[0] = E.Width;
  p[1] = E.Height;
  p[2] = E.ColorCount;
  p[3] = E.Reserved;
  IEPutLE16(p + 4, E.PlanesOrHotX);
  IEPutLE16(p + 6, E.BitsOrHotY);
  IEPutLE32(p + 8, E.DataSize);
  IEPutLE32(p + 12, E.DataOffset);
}

inline void PutDibHeader(uint8_t* p, const TDibHeader& D) {
  IEPutLE32(p, D.Size);
  IEPutLE32(p + 4, uint32_t(D.Width));
  IEPutLE32(p + 8, uint32_t(D.Height));
  IEPutLE16(p + 12, D.Planes);
  IEPutLE16(p + 14, D.BitCount);
  IEPutLE32(p + 16, D.Compression);
  IEPutLE32(p + 20, D.ImageSize);
  IEPutLE32(p + 24, uint32_t(D.XPelsPerMeter));
  IEPutLE32(p + 28, uint32_t(D.YPelsPerMeter));
  IEPutLE32(p + 32, D.ClrUsed);
  IEPutLE32(p + 36, D.ClrImportant);
}

}  // namespace ieico
