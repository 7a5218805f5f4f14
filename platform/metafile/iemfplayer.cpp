// Metafile entry points: content tests, header facts, DIB checks and play.
#include "platform/metafile/iemfplayer.h"

#include <algorithm>
#include <cmath>

#include "platform/metafile/mfint.h"

namespace iemf {

namespace {

constexpr uint32_t BI_RGB = 0, BI_BITFIELDS = 3;
// 2^28 pixels, so 16384 x 16384 is the largest square that passes. The limit also keeps the row
// arithmetic in DecodeDib far from overflow.
constexpr int64_t kMaxDibPixels = int64_t(1) << 28;

struct TDibHeader {
  uint32_t Size = 0;
  int64_t Width = 0, Height = 0;
  uint16_t Planes = 0, Bits = 0;
  uint32_t Compression = 0, ColorsUsed = 0;
};

// Accepts the 12-byte header with unsigned 16-bit sizes, or one of 40 bytes and more with signed
// 32-bit sizes; 13 to 39 is refused. A negative height passes, since it marks rows stored
// top-down, so callers must take its absolute value.
bool ReadDibHeader(const uint8_t* p, size_t n, TDibHeader& H, std::string& Reason) {
  TIEByteReader R(p, n);
  H.Size = R.U32LE();
  if (H.Size == 12) {
    H.Width = R.U16LE();
    H.Height = R.U16LE();
    H.Planes = R.U16LE();
    H.Bits = R.U16LE();
  } else if (H.Size >= 40) {
    H.Width = R.S32LE();
    H.Height = R.S32LE();
    H.Planes = R.U16LE();
    H.Bits = R.U16LE();
    H.Compression = R.U32LE();
    // Passes over the image size and the two resolution fields to reach the colour count.
    R.Skip(12);
    H.ColorsUsed = R.U32LE();
  }
  if (R.Failed() || (H.Size != 12 && H.Size < 40) || H.Size > n) {
    Reason = "bitmap header of " + std::to_string(H.Size) + " bytes in " + std::to_string(n);
    return false;
  }
  // Cannot overflow even before the range test below: two 32-bit magnitudes of at most 2^31 give
  // at most 2^62.
  const int64_t Pixels = H.Width * std::llabs(H.Height);
  const bool DepthOk = H.Bits == 1 || H.Bits == 4 || H.Bits == 8 || H.Bits == 16 || H.Bits == 24 || H.Bits == 32;
  if (H.Planes != 1 || !DepthOk || H.Width <= 0 || H.Height == 0 || Pixels > kMaxDibPixels) {
    Reason = "bitmap header with " + std::to_string(H.Width) + " x " + std::to_string(H.Height) + " pixels, " +
             std::to_string(H.Bits) + " bits and " + std::to_string(H.Planes) + " planes";
    return false;
  }
  return true;
}

// Bytes of colour table (and bit masks) after the header.
uint64_t TableBytes(const TDibHeader& H) {
  // A 40-byte header has its three 4-byte masks behind it; longer headers hold them inside Size,
  // so nothing is added for those.
  uint64_t Masks = (H.Size == 40 && H.Compression == BI_BITFIELDS) ? 12 : 0;
  if (H.Bits > 8) return Masks + uint64_t(H.ColorsUsed > 256 ? 256 : H.ColorsUsed) * 4;
  // A count of 0, or one too large for the depth, means the full table. With 8 bits and count 0
  // that is 256 entries: 1024 bytes, or 768 after a 12-byte header, whose entries have no fourth
  // byte. With 4 bits and count 10 it is 40 bytes.
  const uint64_t Entries = H.ColorsUsed != 0 && H.ColorsUsed < (1u << H.Bits) ? H.ColorsUsed : (1u << H.Bits);
  return Entries * (H.Size == 12 ? 3 : 4);
}

}  // namespace

// Builds a BMP file in memory from the header and the pixel bits, then hands it to Dibs. Bits may
// be null for a packed bitmap, whose pixels follow the colour table within Header; BitsSize is
// then ignored on entry.
bool DecodeDib(const TIEDibDecoder& Dibs, const uint8_t* Header, size_t HeaderSize, const uint8_t* Bits,
               size_t BitsSize, QImage& Out, std::string& Reason) {
  if (!Dibs) {
    Reason = "no bitmap decoder";
    return false;
  }
  TDibHeader H;
  if (!ReadDibHeader(Header, HeaderSize, H, Reason)) return false;
  const uint64_t InfoSize = H.Size + TableBytes(H);
  // Must come before the split below, where HeaderSize - InfoSize would wrap around if the table
  // ran past the record.
  if (InfoSize > HeaderSize) {
    Reason = "bitmap colour table outside its record";
    return false;
  }
  if (Bits == nullptr) {
    Bits = Header + InfoSize;
    // Uses the old HeaderSize, so it has to precede the next line. A 40-byte header with 256
    // colours gives InfoSize 1064, and the pixels start there.
    BitsSize = HeaderSize - size_t(InfoSize);
    HeaderSize = size_t(InfoSize);
  }
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, which take 16 bytes. Compressed
  // bitmaps skip the length test, as their size does not follow from width and height.
  const uint64_t Stride = ((uint64_t(H.Width) * H.Bits + 31) / 32) * 4;
  if ((H.Compression == BI_RGB || H.Compression == BI_BITFIELDS) && Stride * uint64_t(std::llabs(H.Height)) > BitsSize) {
    Reason = "bitmap bits shorter than its header says";
    return false;
  }
  // The 14-byte file header needs its signature, total size and offset to the pixels; its other
  // bytes stay zero from the vector.
  std::vector<uint8_t> File(14 + HeaderSize + BitsSize);
  File[0] = 'B';
  File[1] = 'M';
  IEPutLE32(&File[2], uint32_t(File.size()));
  IEPutLE32(&File[10], uint32_t(14 + HeaderSize));
  std::memcpy(&File[14], Header, HeaderSize);
  if (BitsSize > 0) std::memcpy(&File[14 + HeaderSize], Bits, BitsSize);
  if (!Dibs(File.data(), File.size(), Out) || Out.isNull()) {
    Reason = "bitmap could not be decoded";
    return false;
  }
  return true;
}

}  // namespace iemf

using namespace iemf;

namespace {

constexpr int64_t kHiMetricPerInch = 2540;

// Pixels at 96 DPI of Units at UnitsPerInch, rounded; at least 1 when Units
// is positive.
int32_t Px96(int64_t Units, int64_t UnitsPerInch) {
  // Doubling both sides adds half a unit before the division: 1000 units at 2540 per inch give
  // 194540 / 5080 = 38. One unit gives 0 and is raised to 1, so a tiny picture keeps a size.
  // UnitsPerInch must not be 0.
  const int64_t Px = (Units * 96 * 2 + UnitsPerInch) / (2 * UnitsPerInch);
  return int32_t(std::clamp<int64_t>(Px, Units > 0 ? 1 : INT32_MIN, INT32_MAX));
}

bool EmfInfo(const uint8_t* Data, size_t Size, TIEMetafileInfo& Info, std::string& Reason) {
  TIEByteReader R(Data, Size);
  TEmfHeader H;
  if (!ReadEmfHeader(R, H, Reason)) return false;
  // Position and size come from the header's frame, in hundredths of a millimetre, without playing
  // any record.
  const int64_t W = H.FrameR - H.FrameL, Ht = H.FrameB - H.FrameT;
  if (W <= 0 || Ht <= 0) {
    Reason = "EMF frame is empty";
    return false;
  }
  Info.Type = H.EmfPlus ? (H.EmfPlusDual ? iemtEmfPlusDual : iemtEmfPlusOnly) : iemtEmf;
  Info.X = Px96(H.FrameL, kHiMetricPerInch);
  Info.Y = Px96(H.FrameT, kHiMetricPerInch);
  Info.Width = Px96(W, kHiMetricPerInch);
  Info.Height = Px96(Ht, kHiMetricPerInch);
  return true;
}

// The extent a WMF without window draws, in logical units.
QRectF MeasureWmf(const uint8_t* Data, size_t Size) {
  // Plays the records with no painter and no bitmap decoder, just to let the device context gather
  // bounds. The result of the play is ignored, so a file that fails midway is measured by what was
  // gathered until then.
  TIEByteReader R(Data, Size);
  TDeviceContext DC(nullptr);
  std::string Ignored;
  PlayWmf(R, DC, QRectF(0, 0, 1, 1), nullptr, TIEDibDecoder(), Ignored);
  return DC.Bounds();
}

bool WmfInfo(const uint8_t* Data, size_t Size, TIEMetafileInfo& Info, std::string& Reason) {
  TIEByteReader R(Data, Size);
  TWmfHeader H;
  if (!ReadWmfHeader(R, H, Reason)) return false;
  QRectF Frame;
  if (H.Placeable) {
    Info.Type = iemtWmfPlaceable;
    // right() and bottom() name the last unit inside the box, hence the 1; widening first keeps
    // the sum from overflowing. A box from 0 to 1439 at 1440 units per inch is 1440 wide, thus 96
    // pixels.
    const int64_t W = int64_t(H.Box.right()) + 1 - H.Box.left(), Ht = int64_t(H.Box.bottom()) + 1 - H.Box.top();
    Info.X = Px96(H.Box.left(), H.Inch);
    Info.Y = Px96(H.Box.top(), H.Inch);
    Info.Width = Px96(W, H.Inch);
    Info.Height = Px96(Ht, H.Inch);
  } else {
    Info.Type = iemtWmf;
    // Extents may be negative when an axis is mirrored. Without a stated resolution, one logical
    // unit counts as one pixel.
    Frame = H.HasWindowExt ? QRectF(H.WindowOrg, QSizeF(std::fabs(H.WindowExt.x()), std::fabs(H.WindowExt.y())))
                           : MeasureWmf(Data, Size);
    Info.X = int32_t(std::floor(Frame.left()));
    Info.Y = int32_t(std::floor(Frame.top()));
    // Capped while still a double, because converting a value beyond the int32_t range is
    // undefined.
    Info.Width = int32_t(std::min(std::ceil(Frame.width()), double(INT32_MAX)));
    Info.Height = int32_t(std::min(std::ceil(Frame.height()), double(INT32_MAX)));
  }
  if (Info.Width <= 0 || Info.Height <= 0) {
    Reason = "WMF has no size: its box, window and drawing are empty";
    return false;
  }
  return true;
}

}  // namespace

// Info is cleared at the start and again on failure, so a caller never sees half-filled facts.
// Data not recognised as EMF is tried as WMF once it can hold that format's 18-byte header.
bool IEMetafileReadInfo(const uint8_t* Data, size_t Size, TIEMetafileInfo& Info, std::string& Reason) {
  Info = TIEMetafileInfo();
  bool Ok = false;
  if (IEIsEmfData(Data, Size)) Ok = EmfInfo(Data, Size, Info, Reason);
  else if (Size >= 18) Ok = WmfInfo(Data, Size, Info, Reason);
  else Reason = "too short for a metafile";
  if (!Ok) Info = TIEMetafileInfo();
  return Ok;
}

bool IEMetafilePlay(const uint8_t* Data, size_t Size, QPainter& Painter, const QRectF& Target,
                    const TIEDibDecoder& Dibs, std::string& Reason, std::string* Skipped) {
  Painter.save();
  Painter.setRenderHint(QPainter::Antialiasing, true);
  Painter.setRenderHint(QPainter::TextAntialiasing, true);
  TDeviceContext DC(&Painter);
  TIEByteReader R(Data, Size);
  bool Ok;
  if (IEIsEmfData(Data, Size)) {
    Ok = PlayEmf(R, DC, Target, Dibs, Reason);
  } else {
    TIEMetafileInfo Info;
    // Reads through its own readers, leaving R at the start for PlayWmf. A WMF with neither box
    // nor window is thus played twice, first to measure it; if this step fails, nothing is drawn.
    Ok = IEMetafileReadInfo(Data, Size, Info, Reason);
    const QRectF Window(Info.X, Info.Y, Info.Width, Info.Height);
    Ok = Ok && PlayWmf(R, DC, Target, &Window, Dibs, Reason);
  }
  Painter.restore();
  // Filled after a failed play too, replacing what the string held.
  if (Skipped != nullptr) {
    Skipped->clear();
    const auto Add = [&](const std::string& Item, int Count) {
      *Skipped += (Skipped->empty() ? "records not drawn: " : ", ") + Item;
      if (Count > 1) *Skipped += " (" + std::to_string(Count) + " times)";
    };
    const bool Emf = IEIsEmfData(Data, Size);
    for (const auto& [Type, Count] : DC.Skipped()) {
      // The kind is named before the first item alone, giving for example "records not drawn: EMF
      // type 27, 30 (3 times)".
      const std::string Kind = !Skipped->empty() ? "" : Emf ? "EMF type " : "WMF function ";
      Add(Kind + (Emf ? std::to_string(Type) : "0x" + QString::number(Type, 16).toStdString()), Count);
    }
    for (const auto& [Name, Count] : DC.SkippedNames()) Add(Name, Count);
    if (const int N = DC.TextNotDrawn(); N > 0) {
      std::string Text = std::to_string(N) + (Emf ? " EMF" : " WMF") +
                         (N == 1 ? " text record was" : " text records were") +
                         " not drawn (fonts need a GUI application):";
      for (size_t i = 0; i < DC.TextNotDrawnSamples().size(); ++i) {
        const std::u16string& S = DC.TextNotDrawnSamples()[i];
        // Each sample is cut to 40 UTF-16 units and marked with dots when longer.
        QString Q = QString::fromUtf16(S.data(), qsizetype(std::min<size_t>(S.size(), 40)));
        if (S.size() > 40) Q += QStringLiteral("...");
        Text += std::string(i == 0 ? " \"" : ", \"") + Q.toStdString() + "\"";
      }
      // Fewer samples than undrawn records may be kept, and the trailing dots show that the list
      // is partial.
      if (N > int(DC.TextNotDrawnSamples().size())) Text += ", ...";
      *Skipped += (Skipped->empty() ? "" : "; ") + Text;
    }
  }
  return Ok;
}
