// Shared pieces of the WMF and EMF decoders.
#pragma once

#include <string>
#include <vector>

#include "platform/metafile/mfdc.h"
#include "platform/rtl/bytereader.h"

namespace iemf {

// Reads Count points of 16-bit (Short) or 32-bit signed coordinates; false
// when the record does not hold them (nothing is allocated first).
inline bool ReadPoints(TIEByteReader& R, uint64_t Count, bool Short, std::vector<QPointF>& Pts) {
  const uint64_t Each = Short ? 4 : 8;
  if (Count > R.Remaining() / Each) return false;
  Pts.resize(size_t(Count));
  for (auto& P : Pts) {
    const double x = Short ? R.S16LE() : R.S32LE();
    const double y = Short ? R.S16LE() : R.S32LE();
    P = QPointF(x, y);
  }
  return R.Ok();
}

// A DIB made into an image by the caller's decoder, after its header was
// checked: header size, sides, planes and bit depth, and that header,
// colour table and bits lie inside the record. Bits null: a packed DIB whose
// bits follow its colour table inside the HeaderSize bytes at Header.
bool DecodeDib(const TIEDibDecoder& Dibs, const uint8_t* Header, size_t HeaderSize, const uint8_t* Bits,
               size_t BitsSize, QImage& Out, std::string& Reason);

// EMF region data (RGNDATA) as a path in device units; false when the
// rectangle count does not fit the data.
bool ReadRegionData(TIEByteReader& R, size_t Size, QPainterPath& Region);

bool PlayEmf(TIEByteReader& R, TDeviceContext& DC, const QRectF& Target, const TIEDibDecoder& Dibs,
             std::string& Reason);
// Window: the logical rectangle that fills Target when the file neither is
// placeable nor sets a window extent (null: unit mapping, for measuring).
bool PlayWmf(TIEByteReader& R, TDeviceContext& DC, const QRectF& Target, const QRectF* Window,
             const TIEDibDecoder& Dibs, std::string& Reason);

// Header facts used to place the drawing.
struct TEmfHeader {
  int64_t FrameL = 0, FrameT = 0, FrameR = 0, FrameB = 0;  // 0.01 mm (inclusive)
  uint32_t Bytes = 0, Records = 0, Handles = 0;
  QSize DevicePx, DeviceMm;
  bool EmfPlus = false, EmfPlusDual = false;
};
bool ReadEmfHeader(TIEByteReader& R, TEmfHeader& H, std::string& Reason);

struct TWmfHeader {
  bool Placeable = false;
  QRect Box;             // placeable box, logical units
  int Inch = 0;
  uint32_t Objects = 0;
  size_t RecordsAt = 0;  // offset of the first record
  bool HasWindowExt = false;
  QPointF WindowOrg, WindowExt;  // first SetWindowOrg/Ext
};
bool ReadWmfHeader(TIEByteReader& R, TWmfHeader& H, std::string& Reason);

}  // namespace iemf
