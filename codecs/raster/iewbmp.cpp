// WBMP reader and writer.
#include "codecs/raster/iewbmp.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/coders/ierasterio.h"
#include "record/ielimits.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"

namespace {

// A multi-byte integer holds at most 4 groups of 7 bits here.
constexpr int kMaxIntBytes = 4;
constexpr int kMaxWrittenSide = 255;

// Groups of 7 bits, most significant first; a byte with the top bit set is
// followed by another (at most 4 bytes are taken).
uint32_t ReadMultiByte(TIEByteReader& R) {
  // Each byte adds 7 low bits, so 0x81 0x7F gives 1 * 128 + 127 = 255. The loop ends after the
  // fourth byte even when its top bit is set, which keeps the result below 2^28.
  uint32_t v = 0;
  for (int i = 0; i < kMaxIntBytes; ++i) {
    const uint8_t b = R.U8();
    v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) break;
  }
  return v;
}

void PutMultiByte(std::vector<uint8_t>& Out, uint32_t v) {
  // Two groups hold values up to 16383. The sides passed in are at most kMaxWrittenSide, and 255
  // is written as 0x81 0x7F, which ReadMultiByte turns back into 255.
  if (v > 127) Out.push_back(uint8_t(0x80 | (v >> 7)));
  Out.push_back(uint8_t(v & 0x7F));
}

// The size a side-limited copy gets: the longer side 255, the other scaled
// in proportion (at least 1).
void FitSize(int W, int H, int& NewW, int& NewH) {
  // A square image takes the second branch and gets 255 x 255. The product is formed in 64 bits,
  // and the division rounds down: 1000 x 10 becomes 255 x 2.
  if (W > H) {
    NewW = kMaxWrittenSide;
    NewH = int(int64_t(H) * kMaxWrittenSide / W);
  } else {
    NewW = int(int64_t(W) * kMaxWrittenSide / H);
    NewH = kMaxWrittenSide;
  }
  // A very thin image would otherwise lose a side: 1000 x 2 gives 2 * 255 / 1000 = 0, which is
  // raised to 1.
  NewW = std::max(NewW, 1);
  NewH = std::max(NewH, 1);
}

}  // namespace

void ReadWbmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool Preview) {
  const int64_t Start = Stream.Position();
  // Sixteen bytes cover the longest header that can be read, four integers of four bytes each.
  TIEByteReader HR = TIEByteReader::FromStream(Stream, 4 * kMaxIntBytes);
  const uint32_t Type = ReadMultiByte(HR), Fixed = ReadMultiByte(HR);
  const uint32_t W = ReadMultiByte(HR), H = ReadMultiByte(HR);
  if (HR.Failed()) {
    IEFail(Progress, "WBMP: the file ends inside its header");
    return;
  }
  if (Type != 0 || Fixed != 0) {
    IEFailF(Progress, "WBMP: type %u with fixed header %u is not supported (type 0, fixed header 0 expected)", Type,
            Fixed);
    return;
  }
  if (W == 0 || H == 0) {
    IEFailF(Progress, "WBMP: image size %u x %u is not valid (both sides must be at least 1)", W, H);
    return;
  }
  // The header length varies with the image size: sides of 200 and 100 take 2 and 1 bytes, so the
  // rows start 5 bytes in.
  const int64_t DataStart = Start + int64_t(HR.Position());
  const int64_t DataBytes = std::max<int64_t>(0, Stream.Size() - DataStart);
  // This has to pass before W and H are narrowed to int and before memory is requested for the
  // bitmap.
  if (!IECheckImage(Progress, "WBMP", W, H, 1, DataBytes, TIEDataCoding::Uncompressed)) return;
  IOParams.FreeColorMap();
  IOParams.BitsPerSample = 1;
  IOParams.SamplesPerPixel = 1;
  IESetImageParams(IOParams, int32_t(W), int32_t(H));
  if (Preview) return;

  if (!Bitmap.Allocate(int(W), int(H), ie1g)) {
    IEFailF(Progress, "WBMP: no memory for an image of %u x %u pixels", W, H);
    return;
  }
  Stream.SetPosition(DataStart);
  const size_t RowBytes = (size_t(W) + 7) / 8;
  TIEBlockReader R(Stream, int64_t(RowBytes) * H);
  int Last = -1;
  for (uint32_t y = 0; y < H; ++y) {
    // File rows are packed like ie1g scan lines and padded to whole bytes, so they are read in
    // place; 9 pixels take 2 bytes.
    if (R.Read(Bitmap.GetScanLine(int(y)), RowBytes) < RowBytes) {
      IEWarnEndF(Progress, "WBMP: rows end in row %u of %u; the rest of the image stays black", y + 1, H);
      break;
    }
    IEProgressIfChanged(Progress, IEPercent(y + 1, H), Last);
  }
}

void WriteWbmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  if (Bitmap.IsEmpty()) {
    IEFail(Progress, "WBMP: there is no image to write");
    return;
  }
  // Larger images are scaled down before the reduction to 1 bit, so that
  // thin lines and edges survive as well as they can.
  std::unique_ptr<TIEBitmap> Scaled, Holder;
  const TIEBitmap* Src = &Bitmap;
  if (Bitmap.Width() > kMaxWrittenSide || Bitmap.Height() > kMaxWrittenSide) {
    int NW = 0, NH = 0;
    FitSize(Bitmap.Width(), Bitmap.Height(), NW, NH);
    Scaled = std::make_unique<TIEBitmap>();
    // Scaling works on a copy, so the caller's bitmap keeps its size and format.
    Scaled->Assign(Bitmap);
    Scaled->RemoveAlphaChannel();
    Scaled->Resample(NW, NH, rfTriangle);
    Src = Scaled.get();
  }
  // B may refer to a bitmap owned by Holder or Scaled, so both must live until the last row is
  // written.
  const TIEBitmap& B = IEBitmapAs(*Src, ie1g, Holder);
  // The two zeros are the type and the fixed header, the only values ReadWbmpStream accepts.
  std::vector<uint8_t> Header = {0, 0};
  PutMultiByte(Header, uint32_t(B.Width()));
  PutMultiByte(Header, uint32_t(B.Height()));
  TIECheckedWriter Out(Stream, Progress, "WBMP");
  Out.Put(Header.data(), int64_t(Header.size()));
  const int64_t RowBytes = (B.Width() + 7) / 8;
  int Last = -1;
  for (int y = 0; y < B.Height() && !Out.Failed(); ++y) {
    Out.Put(B.GetScanLine(y), RowBytes);
    IEProgressIfChanged(Progress, IEPercent(y + 1, B.Height()), Last);
  }
}
