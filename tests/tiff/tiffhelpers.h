// Helpers of the TIFF tests: loading through the reader, hand-built TIFF
// bytes, and raw decodes by independent tools.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/tiff/tiffilt.h"
#include "record/ioparams.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/rtl/rtlstreams.h"

namespace tifftest {

struct TLoaded {
  bool Ok = false;
  int32_t PageCount = 0;
  TIEBitmap Bitmap;
  TIEMaskPtr Mask;
  // The reason of a failed load and the warnings of a lenient one.
  std::string Reason;
  std::vector<std::string> Warnings;
  std::vector<TIEWarnKind> WarningKinds;
  // The first warning that the data end early ("" none).
  std::string EndWarning() const {
    for (size_t i = 0; i < Warnings.size() && i < WarningKinds.size(); ++i)
      if (WarningKinds[i] == TIEWarnKind::DataEnded) return Warnings[i];
    return "";
  }
  bool Warned(const std::string& Text) const {
    for (const std::string& w : Warnings)
      if (w.find(Text) != std::string::npos) return true;
    return false;
  }
};

// Loads page Page of the bytes as the front does (the reader on a stream
// positioned at the header).
inline void LoadBytes(const std::vector<uint8_t>& Bytes, TLoaded& Out, int32_t Page = 0, bool Native = false,
                      bool Normalize = true, int32_t GetTile = -1, TIOParams* ParamsOut = nullptr) {
  TIOParams own;
  TIOParams& P = ParamsOut != nullptr ? *ParamsOut : own;
  P.SetTIFF_ImageIndex(Page);
  P.NativePixelFormat = Native;
  P.TIFF_Normalize32fImages = Normalize;
  P.TIFF_GetTile = GetTile;
  TIEMemStream s(Bytes.data(), (int64_t)Bytes.size());
  std::atomic<bool> aborting{false};
  TProgressRec progress = TProgressRec::Silent(&aborting);
  ReadTiffStream(&Out.Bitmap, s, Out.PageCount, P, progress, false, Out.Mask, true, false, false, false);
  Out.Ok = !aborting.load();
  Out.Reason = progress.Reason;
  Out.Warnings = progress.Warnings;
  Out.WarningKinds = progress.WarningKinds;
}

// Little builder of classic TIFF bytes.
class TTiffBuilder {
public:
  explicit TTiffBuilder(bool LittleEndian = true) : fLE(LittleEndian) {
    Bytes = {fLE ? uint8_t('I') : uint8_t('M'), fLE ? uint8_t('I') : uint8_t('M')};
    U16(42);
    U32(8);
  }
  std::vector<uint8_t> Bytes;
  void U8(uint8_t v) { Bytes.push_back(v); }
  void U16(uint16_t v) {
    if (fLE) {
      U8((uint8_t)v), U8((uint8_t)(v >> 8));
    } else {
      U8((uint8_t)(v >> 8)), U8((uint8_t)v);
    }
  }
  void U32(uint32_t v) {
    if (fLE) {
      U16((uint16_t)v), U16((uint16_t)(v >> 16));
    } else {
      U16((uint16_t)(v >> 16)), U16((uint16_t)v);
    }
  }
  void PutU32At(size_t pos, uint32_t v) {
    std::vector<uint8_t> save;
    save.swap(Bytes);
    U32(v);
    std::memcpy(save.data() + pos, Bytes.data(), 4);
    Bytes.swap(save);
  }
  // An entry with an inline value (the value placed as the type's width).
  void Entry(uint16_t Tag, uint16_t Type, uint32_t Count, uint32_t Value) {
    U16(Tag);
    U16(Type);
    U32(Count);
    if (Type == 3 && Count <= 2) {
      U16((uint16_t)Value);
      U16(0);
    } else if ((Type == 1 || Type == 2 || Type == 7) && Count <= 4) {
      for (int i = 0; i < 4; ++i) U8(i == 0 ? (uint8_t)Value : 0);
    } else {
      U32(Value);
    }
  }
  // Starts a directory of N entries at the current end; returns its offset.
  uint32_t BeginIFD(uint16_t N) {
    uint32_t at = (uint32_t)Bytes.size();
    U16(N);
    return at;
  }

private:
  bool fLE;
};

// A minimal one-page 8-bit grey image of W x H with its pixels in one strip.
inline std::vector<uint8_t> MakeGreyTiff(int W, int H, uint8_t Fill = 0x80, bool LittleEndian = true) {
  TTiffBuilder b(LittleEndian);
  b.BeginIFD(8);
  uint32_t dataPos = 8 + 2 + 8 * 12 + 4;
  b.Entry(256, 3, 1, (uint32_t)W);
  b.Entry(257, 3, 1, (uint32_t)H);
  b.Entry(258, 3, 1, 8);
  b.Entry(259, 3, 1, 1);
  b.Entry(262, 3, 1, 1);
  b.Entry(273, 4, 1, dataPos);
  b.Entry(278, 3, 1, (uint32_t)H);
  b.Entry(279, 4, 1, (uint32_t)(W * H));
  b.U32(0);
  for (int i = 0; i < W * H; ++i) b.U8(Fill);
  return b.Bytes;
}

}  // namespace tifftest
