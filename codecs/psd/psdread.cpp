// PSD and PSB reader: header, colour mode data, image resources, layer
// records with their channels, and the merged image.
//
// Every count, length and rectangle of the file is checked against the
// section it lives in, the stream's size and the limits record before it
// sizes an allocation. Each layer channel is read from the offset its entry
// records, so a channel this reader cannot use (an unknown ID, a deep mask)
// never shifts the ones after it.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "codecs/psd/iepsd.h"
#include "codecs/psd/psdint.h"
#include "record/iebufstreams.h"
#include "record/iecodecs.h"
#include "record/ielimits.h"
#include "record/iethumbbox.h"
#include "record/ieexif.h"
#include "record/ieicc.h"
#include "record/iemarkers.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/codepage.h"

bool TPSDHeader::Parse(const uint8_t* b) {
  std::memcpy(Signature, b, 4);
  Version = IEGetBE16(b + 4);
  Channels = IEGetBE16(b + 12);
  Rows = IEGetBE32(b + 14);
  Columns = IEGetBE32(b + 18);
  Depth = IEGetBE16(b + 22);
  Mode = IEGetBE16(b + 24);
  return std::memcmp(Signature, "8BPS", 4) == 0 && (Version == 1 || Version == 2) && Channels >= 1 &&
         Channels <= 24 && ((Depth >= 1 && Depth <= 16) || Depth == 32) && Mode <= 9;
}

bool IsPsdStream(TStream& Stream) {
  const int64_t Pos = Stream.Position();
  uint8_t b[TPSDHeader::kSize];
  const bool Ok = Stream.Read(b, sizeof b) == int64_t(sizeof b);
  Stream.SetPosition(Pos);
  TPSDHeader H;
  return Ok && H.Parse(b);
}

namespace {

constexpr const char* kFmt = "PSD";

// Big-endian input over a buffered stream with a sticky failure: a read past
// the end of the data fails, yields zeros and stays failed.
class TPsdIn {
public:
  explicit TPsdIn(TStream& Stream) : fBuf(Stream, 65536, false), fSize(fBuf.Size()) {}
  int64_t Pos() { return fBuf.Position(); }
  int64_t Size() const { return fSize; }
  int64_t Left() {
    const int64_t l = fSize - Pos();
    return l > 0 ? l : 0;
  }
  bool Failed() const { return fFailed; }
  bool Read(void* Dest, int64_t Count) {
    if (fFailed || Count < 0 || Count > Left()) {
      fFailed = true;
      if (Count > 0) std::memset(Dest, 0, size_t(Count));
      return false;
    }
    return Count == 0 || fBuf.Read(Dest, Count) == Count || (fFailed = true, false);
  }
  uint8_t U8() {
    uint8_t b = 0;
    Read(&b, 1);
    return b;
  }
  uint16_t U16() {
    uint8_t b[2];
    Read(b, 2);
    return IEGetBE16(b);
  }
  uint32_t U32() {
    uint8_t b[4];
    Read(b, 4);
    return IEGetBE32(b);
  }
  uint64_t U64() {
    uint8_t b[8];
    Read(b, 8);
    return IEGetBE64(b);
  }
  // A 4/8 length, as an unsigned count (a PSB length above 2^62 is taken as
  // "more than any file").
  int64_t Length(bool Large) {
    if (!Large) return int64_t(U32());
    const uint64_t v = U64();
    return v > (uint64_t(1) << 62) ? (int64_t(1) << 62) : int64_t(v);
  }
  // To absolute position P (clamped to the data; beyond it fails).
  void Seek(int64_t P) {
    if (P < 0 || P > fSize) {
      fFailed = true;
      P = std::clamp<int64_t>(P, 0, fSize);
    }
    fBuf.SetPosition(P);
  }
  void Skip(int64_t N) { Seek(Pos() + N); }

private:
  TIEBufferedReadStream fBuf;
  int64_t fSize;
  bool fFailed = false;
};

struct TPsdContext {
  TPsdContext(TPsdIn& AIn, TIOParams& AP, TProgressRec& AProgress, const TPSDHeader& AH)
      : In(AIn), P(AP), Progress(AProgress), H(AH) {}
  TPsdIn& In;
  TIOParams& P;
  TProgressRec& Progress;
  TPSDHeader H;
  std::vector<uint8_t> ColorMap;  // 768 bytes: red, green, blue planes; empty without
  int TranspIndex = -1;
  TIELayerList* Layers = nullptr;
  bool LoadLayers = false;
  TIEBitmap* Merged = nullptr;
  // The merged image was read into Merged: a target may come with the
  // pixels of an earlier picture, so its being filled proves nothing.
  bool MergedRead = false;
  bool ThumbnailLoaded = false;
  // The load-to box of the caller (setting the size below overwrites it):
  // a thumbnail that does not cover it does not stand in for the image.
  int32_t BoxW = 0, BoxH = 0;
  bool HasICC = false;
  int64_t MetaTotal = 0;
  bool LayerPixels = false;  // a layer got pixels
  // The layer count is negative: the merged image's first extra channel is
  // its transparency. Otherwise extra channels are saved selections.
  bool MergedTransparency = false;
};

// ---- pixel layouts ----

// Where each channel of a (depth, mode) goes: the pixel format and the number
// of colour channels; the channel after them is the alpha.
struct TPsdLayout {
  TIEPixelFormat Format = ieNull;
  int Colour = 0;
};

TPsdLayout LayoutOf(int Depth, int Mode) {
  switch (Depth) {
    case 1: return Mode == psdBitmap ? TPsdLayout{ie1g, 1} : TPsdLayout{};
    case 8:
      switch (Mode) {
        case psdGrayscale:
        case psdMultichannel:
        case psdDuotone: return {ie8g, 1};
        case psdIndexed: return {ie8p, 1};
        case psdRGB: return {ie24RGB, 3};
        case psdCMYK: return {ieCMYK, 4};
        case psdLab: return {ieCIELab, 3};
        default: return {};
      }
    case 16:
      switch (Mode) {
        case psdGrayscale:
        case psdDuotone: return {ie16g, 1};
        case psdRGB: return {ie48RGB, 3};
        case psdCMYK: return {ieCMYK, 4};
        case psdLab: return {ieCIELab, 3};
        default: return {};
      }
    case 32: return Mode == psdRGB ? TPsdLayout{ie48RGB, 3} : TPsdLayout{};
    default: return {};
  }
}

// A 32-bit float sample (big-endian bytes) to 0..1 through the display gamma;
// NaN and values outside 0..1 clamp.
double FloatSample(const uint8_t* p) {
  const uint32_t u = IEGetBE32(p);
  float f;
  std::memcpy(&f, &u, 4);
  if (!(f > 0)) return 0;
  if (f >= 1) return 1;
  return std::pow(double(f), 256.0 / 563.0);
}

int64_t RawRowBytes(int64_t Width, int Depth) { return (Width * Depth + 7) / 8; }

// Stores colour channel C of one decoded row into scanline Row of B.
void StoreColourRow(TIEBitmap& B, int Row, int C, const uint8_t* s, int W, int Depth) {
  uint8_t* d = B.GetScanLine(Row);
  const TIEPixelFormat F = B.PixelFormat();
  switch (F) {
    case ie1g:
      for (int64_t i = 0, n = RawRowBytes(W, 1); i < n; ++i) d[i] = uint8_t(~s[i]);
      return;
    case ie8g:
    case ie8p: std::memcpy(d, s, size_t(W)); return;
    case ie16g:
      for (int x = 0; x < W; ++x) {
        const uint16_t v = IEGetBE16(s + 2 * x);
        std::memcpy(d + 2 * x, &v, 2);
      }
      return;
    case ie24RGB:
      for (int x = 0; x < W; ++x) d[x * 3 + 2 - C] = s[x];
      return;
    case ieCMYK:
      for (int x = 0; x < W; ++x) d[x * 4 + C] = Depth == 16 ? s[2 * x] : s[x];
      return;
    case ieCIELab:
      for (int x = 0; x < W; ++x) {
        const uint8_t v = Depth == 16 ? s[2 * x] : s[x];
        d[x * 3 + C] = C == 0 ? v : uint8_t(v - 128);
      }
      return;
    case ie48RGB:
      for (int x = 0; x < W; ++x) {
        const uint16_t v = Depth == 32 ? uint16_t(65535.0 * FloatSample(s + 4 * x)) : IEGetBE16(s + 2 * x);
        std::memcpy(d + (x * 3 + C) * 2, &v, 2);
      }
      return;
    default: return;
  }
}

void StoreAlphaRow(TIEBitmap& B, int Row, const uint8_t* s, int W, int Depth) {
  if (Depth == 1) return;
  uint8_t* d = B.AlphaChannel()->GetScanLine(Row);
  for (int x = 0; x < W; ++x) {
    if (Depth == 8)
      d[x] = s[x];
    else if (Depth == 16)
      d[x] = s[2 * x];
    else
      d[x] = uint8_t(255.0 * FloatSample(s + 4 * x));
  }
}

// ---- channel rows ----

// Receives row r of a plane: the decoded bytes and how many the row holds.
using TRowSink = std::function<void(int, const uint8_t*, size_t)>;

// One plane of Height rows of RowBytes each, decoded from its stored form.
struct TPlane {
  int Width = 0, Height = 0, Depth = 8;
  int64_t RowBytes = 0;
};

// Rows of a PackBits plane: Counts[r] packed bytes each, read at once.
bool DecodeRLEPlane(TPsdIn& In, const TPlane& Pl, const std::vector<uint32_t>& Counts, size_t First,
                    std::vector<uint8_t>& Row, const TRowSink& Store,
                    TProgressRec& Progress) {
  int64_t Total = 0;
  for (int r = 0; r < Pl.Height; ++r) Total += Counts[First + size_t(r)];
  bool Short = false;
  if (Total > In.Left()) {
    Total = In.Left();
    Short = true;
  }
  std::vector<uint8_t> Packed(static_cast<size_t>(Total));
  In.Read(Packed.data(), Total);
  size_t Off = 0;
  int Damaged = -1;
  for (int r = 0; r < Pl.Height; ++r) {
    const size_t Stored = Counts[First + size_t(r)];
    const size_t n = std::min(Stored, Packed.size() - Off);
    std::fill(Row.begin(), Row.end(), 0);
    bool Whole = true;
    const size_t Got = PackBitsDecodeRow(Packed.data() + Off, n, Row.data(), size_t(Pl.RowBytes), &Whole);
    // A row the end of the data cut is said below.
    if (!Whole && n == Stored && Damaged < 0) Damaged = r;
    Off += n;
    Store(r, Row.data(), Got);
  }
  if (Damaged >= 0)
    IEWarnF(Progress, "PSD: packed row %d of %d of a channel does not decode to its %lld bytes (its packets end "
            "early, reach past the row or leave bytes over); the channel is likely damaged", Damaged + 1, Pl.Height,
            (long long)Pl.RowBytes);
  if (Short) IEWarnEnd(Progress, "PSD: a channel's packed rows end early; the rest of the channel stays black");
  return true;
}

bool DecodeRawPlane(TPsdIn& In, const TPlane& Pl, std::vector<uint8_t>& Row,
                    const TRowSink& Store, TProgressRec& Progress) {
  bool Short = false;
  for (int r = 0; r < Pl.Height; ++r) {
    if (!Short && In.Left() < Pl.RowBytes) Short = true;
    if (Short)
      std::fill(Row.begin(), Row.end(), 0);
    else
      In.Read(Row.data(), Pl.RowBytes);
    Store(r, Row.data(), size_t(Pl.RowBytes));
  }
  if (Short) IEWarnEnd(Progress, "PSD: a channel's raw rows end early; the rest of the channel stays black");
  return true;
}

// ZIP channels (with or without the per-row delta prediction).
bool DecodeZipPlane(TPsdIn& In, int64_t Stored, const TPlane& Pl, bool Predict,
                    const TRowSink& Store, TProgressRec& Progress) {
  Stored = std::min(Stored, In.Left());
  std::vector<uint8_t> Src(size_t(std::max<int64_t>(Stored, 0)));
  In.Read(Src.data(), int64_t(Src.size()));
  std::vector<uint8_t> Out(size_t(Pl.RowBytes * Pl.Height));
  uLongf OutLen = uLongf(Out.size());
  const int Rc = uncompress(Out.data(), &OutLen, Src.data(), uLong(Src.size()));
  if (Rc != Z_OK && Rc != Z_BUF_ERROR && Rc != Z_DATA_ERROR)
    IEWarn(Progress, "PSD: a ZIP channel could not be inflated; it stays black");
  if (Rc != Z_OK) IEWarn(Progress, "PSD: a ZIP channel is damaged or short; what inflated is shown");
  std::vector<uint8_t> Tmp;
  for (int r = 0; r < Pl.Height; ++r) {
    uint8_t* Row = Out.data() + size_t(r) * size_t(Pl.RowBytes);
    if (Predict && Pl.Depth == 8) {
      for (int x = 1; x < Pl.Width; ++x) Row[x] = uint8_t(Row[x] + Row[x - 1]);
    } else if (Predict && Pl.Depth == 16) {
      for (int x = 1; x < Pl.Width; ++x) IEPutBE16(Row + 2 * x, uint16_t(IEGetBE16(Row + 2 * x) + IEGetBE16(Row + 2 * x - 2)));
    } else if (Predict && Pl.Depth == 32) {
      // Bytes delta-coded over the row, then stored as four byte planes.
      for (int64_t i = 1; i < Pl.RowBytes; ++i) Row[i] = uint8_t(Row[i] + Row[i - 1]);
      Tmp.assign(Row, Row + Pl.RowBytes);
      for (int x = 0; x < Pl.Width; ++x)
        for (int k = 0; k < 4; ++k) Row[x * 4 + k] = Tmp[size_t(k) * size_t(Pl.Width) + size_t(x)];
    }
    Store(r, Row, size_t(Pl.RowBytes));
  }
  return true;
}

// One layer channel whose data (compression word included) are Length bytes
// from the current position.
void ReadLayerChannel(TPsdContext& Cx, const TPlane& Pl, int64_t Length,
                      const TRowSink& Store) {
  TPsdIn& In = Cx.In;
  if (Length < 2) return;
  const uint16_t Comp = In.U16();
  std::vector<uint8_t> Row(size_t(Pl.RowBytes) + 16);
  switch (Comp) {
    case psdRaw: DecodeRawPlane(In, Pl, Row, Store, Cx.Progress); break;
    case psdRLE: {
      const int Rs = Cx.H.RowCountSize();
      if (int64_t(Pl.Height) * Rs > Length - 2) {
        IEWarnEnd(Cx.Progress, "PSD: a layer channel is shorter than its row-length table; it is skipped");
        break;
      }
      std::vector<uint32_t> Counts(size_t(Pl.Height));
      for (auto& c : Counts) c = Rs == 4 ? In.U32() : In.U16();
      DecodeRLEPlane(In, Pl, Counts, 0, Row, Store, Cx.Progress);
      break;
    }
    case psdZip:
    case psdZipPredict: DecodeZipPlane(In, Length - 2, Pl, Comp == psdZipPredict, Store, Cx.Progress); break;
    default: IEWarnF(Cx.Progress, "PSD: channel compression %u is not known; the channel is skipped", Comp);
  }
}

// ---- colour mode data and resources ----

void ReadColorModeData(TPsdContext& Cx) {
  const int64_t Len = Cx.In.U32();
  if (Len == 768) {
    Cx.ColorMap.resize(768);
    Cx.In.Read(Cx.ColorMap.data(), 768);
  } else {
    Cx.In.Skip(Len);
  }
}

void ApplyResource(TPsdContext& Cx, uint16_t ID, const uint8_t* d, int64_t n) {
  TIOParams& P = Cx.P;
  switch (ID) {
    case psdResResolution:
      if (n >= 16) {
        P.SetDpiX(int32_t(IEGetBE32(d) >> 16));
        P.SetDpiY(int32_t(IEGetBE32(d + 8) >> 16));
      }
      break;
    case psdResIPTC: P.IPTC_Info.LoadFromStandardBuffer(d, int32_t(n)); break;
    case psdResThumbnail:
      if (n >= 28 && IECodecs.ReadJpegStream != nullptr) {
        TIEMemStream Js(d + 28, n - 28);
        if (!P.EXIF_Bitmap) P.EXIF_Bitmap = std::make_unique<TIEBitmap>();
        TIOParams Tp;
        std::atomic<bool> Abort{false};
        TProgressRec Silent = TProgressRec::Silent(&Abort);
        try {
          IECodecs.ReadJpegStream(Js, *P.EXIF_Bitmap, Tp, Silent,
                                  {.ReadMetadata = false, .NativeFormat = P.NativePixelFormat});
        } catch (const Exception& E) {
          // The thumbnail is metadata: without it the document still loads.
          IEWarnF(Cx.Progress, "PSD: the JPEG thumbnail could not be read: %s", E.Message.c_str());
          Abort = true;
        }
        if (P.GetThumbnail() && Cx.Merged != nullptr && !Abort && !P.EXIF_Bitmap->IsEmpty() &&
            ThumbnailCoversBox(P.EXIF_Bitmap->Width(), P.EXIF_Bitmap->Height(), P.OriginalWidth, P.OriginalHeight,
                               Cx.BoxW, Cx.BoxH)) {
          Cx.LoadLayers = false;
          Cx.Merged->Assign(*P.EXIF_Bitmap);
          Cx.ThumbnailLoaded = true;
        }
      }
      break;
    case psdResICC:
      P.InputICCProfile().LoadFromBuffer(d, int32_t(n));
      Cx.HasICC = true;
      break;
    case psdResTransparentIndex:
      if (n >= 2) Cx.TranspIndex = IEGetBE16(d);
      break;
    case psdResVersionInfo:
      if (n >= 5) P.PSD_HasMergedImage = d[4] != 0;
      break;
    case psdResEXIF:
      if (P.GetMetaData) {
        const int32_t Dx = P.DpiX(), Dy = P.DpiY();
        if (ReadExifBlock(d, int32_t(n), P, false)) {
          P.SetDpiX(Dx);
          P.SetDpiY(Dy);
        }
      }
      break;
    case psdResXMP: {
      const std::string Xmp(reinterpret_cast<const char*>(d), size_t(n));
      P.SetXMP_Info(Xmp);
      if (const std::string Fault = IEXmpPacketFault(Xmp); !Fault.empty())
        IEWarnF(Cx.Progress, "PSD: the XMP packet is not well-formed XML (%s); its metadata may be incomplete",
                Fault.c_str());
      break;
    }
    default: break;
  }
}

// The resource blocks of the section, read from a copy of the section.
// Names are Pascal strings padded to an even length; data are padded to even.
void ReadImageResources(TPsdContext& Cx) {
  TPsdIn& In = Cx.In;
  const int64_t Len = In.U32();
  const int64_t Start = In.Pos();
  if (Len > In.Left()) IEWarnEnd(Cx.Progress, "PSD: the image resource section runs past the end of the file");
  if (!IECheckMetadata(Cx.Progress, kFmt, "image resources", std::min(Len, In.Left()), Cx.MetaTotal)) return;
  std::vector<uint8_t> Sec(size_t(std::min(Len, In.Left())));
  In.Read(Sec.data(), int64_t(Sec.size()));
  TIEByteReader R(Sec);
  while (R.Remaining() >= 12) {
    uint8_t Sig[4];
    R.Bytes(Sig, 4);
    if (std::memcmp(Sig, "8BIM", 4) != 0) break;
    const uint16_t ID = R.U16BE();
    const uint8_t NameLen = R.U8();
    // The length byte and the name together take an even number of bytes.
    R.Skip(((size_t(NameLen) + 2) & ~size_t(1)) - 1);
    const uint32_t Size = R.U32BE();
    if (R.Failed() || Size > R.Remaining()) break;
    const uint8_t* Data = R.Span(Size);
    ApplyResource(Cx, ID, Data, Size);
    if (Size & 1) R.Skip(1);
    if (Cx.Progress.IsAborting()) return;
  }
  In.Seek(Start + Len);
}

// ---- layers ----

struct TPsdChannel {
  int16_t ID = 0;
  int64_t Length = 0;
};

struct TPsdLayerRecord {
  int32_t Top = 0, Left = 0, Bottom = 0, Right = 0;
  std::vector<TPsdChannel> Channels;
  char BlendKey[4] = {'n', 'o', 'r', 'm'};
  uint8_t Opacity = 255, Clipping = 0, Flags = 0;
  int32_t MTop = 0, MLeft = 0, MBottom = 0, MRight = 0;
  uint8_t MDefault = 0, MFlags = 0;
  std::string Name;  // as stored (ANSI)

  int64_t Width() const { return std::max<int64_t>(0, int64_t(Right) - Left); }
  int64_t Height() const { return std::max<int64_t>(0, int64_t(Bottom) - Top); }
  int64_t MaskWidth() const { return std::max<int64_t>(0, int64_t(MRight) - MLeft); }
  int64_t MaskHeight() const { return std::max<int64_t>(0, int64_t(MBottom) - MTop); }
};

bool ReadLayerRecord(TPsdContext& Cx, TPsdLayerRecord& L, int64_t End) {
  TPsdIn& In = Cx.In;
  const bool Large = Cx.H.IsLarge();
  L.Top = int32_t(In.U32());
  L.Left = int32_t(In.U32());
  L.Bottom = int32_t(In.U32());
  L.Right = int32_t(In.U32());
  const int Count = In.U16();
  const int64_t EntrySize = Large ? 10 : 6;
  if (In.Failed() || In.Pos() + Count * EntrySize > End)
    return IEFailF(Cx.Progress, "PSD: a layer record lists %d channels, more than its section holds", Count);
  L.Channels.resize(size_t(Count));
  for (TPsdChannel& C : L.Channels) {
    C.ID = int16_t(In.U16());
    C.Length = In.Length(Large);
  }
  In.Skip(4);  // "8BIM"
  In.Read(L.BlendKey, 4);
  L.Opacity = In.U8();
  L.Clipping = In.U8();
  L.Flags = In.U8();
  In.U8();
  const int64_t Extra = In.U32();
  const int64_t ExtraStart = In.Pos();
  if (In.Failed() || ExtraStart + Extra > End)
    return IEFailF(Cx.Progress, "PSD: a layer record's extra data (%lld bytes) run past the layer section",
                   (long long)Extra);
  const int64_t MaskLen = In.U32();
  const int64_t MaskStart = In.Pos();
  if (MaskLen >= 18) {
    L.MTop = int32_t(In.U32());
    L.MLeft = int32_t(In.U32());
    L.MBottom = int32_t(In.U32());
    L.MRight = int32_t(In.U32());
    L.MDefault = In.U8();
    L.MFlags = In.U8();
  }
  In.Seek(MaskStart + MaskLen);
  const int64_t Blend = In.U32();
  In.Skip(Blend);
  const uint8_t NameLen = In.U8();
  if (In.Pos() + NameLen <= ExtraStart + Extra) {
    L.Name.resize(NameLen);
    In.Read(L.Name.data(), NameLen);
  }
  In.Seek(ExtraStart + Extra);  // additional layer information is skipped
  if (In.Failed()) return IEFail(Cx.Progress, "PSD: a layer record runs past the end of the file");
  return true;
}

// Decodes the channels of one layer into Img (and a user mask into Mask).
void ReadLayerChannels(TPsdContext& Cx, const TPsdLayerRecord& L, TIEImageLayer& Img,
                       std::unique_ptr<TIEImageLayer>& Mask) {
  TPsdIn& In = Cx.In;
  const TPSDHeader& H = Cx.H;
  const TPsdLayout Lay = LayoutOf(H.Depth, H.Mode);
  for (const TPsdChannel& C : L.Channels) {
    const int64_t Start = In.Pos();
    const int64_t Next = Start + C.Length;
    if (C.ID == -2 && L.MaskWidth() > 0 && L.MaskHeight() > 0) {
      // The data a mask can come from: what the record claims, as far as
      // the file holds it.
      const int64_t Avail = std::clamp<int64_t>(In.Size() - Start, 0, std::max<int64_t>(C.Length, 0));
      if (!IECheckImage(Cx.Progress, kFmt, L.MaskWidth(), L.MaskHeight(), 8, Avail, TIEDataCoding::Any)) return;
      // The row depth follows from what is stored: 8-bit masks and masks at
      // the document's depth both occur.
      const int64_t Deep = RawRowBytes(L.MaskWidth(), std::max<int>(8, H.Depth));
      TPlane Pl{int(L.MaskWidth()), int(L.MaskHeight()), 8, Deep};
      const uint16_t Comp = In.U16();
      In.Seek(Start);
      if (Comp == psdRaw && !(H.Depth > 8 && C.Length - 2 >= Deep * Pl.Height)) Pl.RowBytes = Pl.Width;
      Mask = std::make_unique<TIEImageLayer>();
      Mask->PosX = L.MLeft;
      Mask->PosY = L.MTop;
      Mask->IsMask = true;
      Mask->MaskDefault = L.MDefault;
      Mask->Visible = false;
      Mask->Name = Img.Name;
      TIEBitmap& B = Mask->Bitmap();
      if (!B.Allocate(Pl.Width, Pl.Height, ie8g)) {
        IEFail(Cx.Progress, "PSD: no memory for a layer mask");
        return;
      }
      const size_t Sample = size_t(std::max<int>(8, H.Depth) / 8);
      ReadLayerChannel(Cx, Pl, C.Length, [&](int r, const uint8_t* s, size_t n) {
        uint8_t* d = B.GetScanLine(r);
        // Deep samples: their high byte.
        const size_t St = (Sample > 1 && n >= size_t(Deep)) ? Sample : 1;
        for (int x = 0; x < Pl.Width; ++x) d[x] = s[size_t(x) * St];
      });
    } else if (C.ID >= -1 && Lay.Format != ieNull && L.Width() > 0 && L.Height() > 0 &&
               (C.ID == -1 || C.ID < Lay.Colour + (H.Mode == psdIndexed ? 0 : 1))) {
      TPlane Pl{int(L.Width()), int(L.Height()), H.Depth, RawRowBytes(L.Width(), H.Depth)};
      TIEBitmap& B = Img.Bitmap();
      if (B.Width() != Pl.Width || B.Height() != Pl.Height || B.PixelFormat() != Lay.Format) {
        if (!B.Allocate(Pl.Width, Pl.Height, Lay.Format)) {
          IEFail(Cx.Progress, "PSD: no memory for a layer");
          return;
        }
        if (Lay.Format == ie8p) SetPsdPalette(B, Cx.ColorMap);
      }
      const bool Alpha = C.ID == -1 || C.ID == Lay.Colour;
      ReadLayerChannel(Cx, Pl, C.Length, [&](int r, const uint8_t* s, size_t) {
        if (Alpha)
          StoreAlphaRow(B, r, s, Pl.Width, H.Depth);
        else
          StoreColourRow(B, r, C.ID, s, Pl.Width, H.Depth);
      });
      if (Alpha && B.HasAlphaChannel()) B.AlphaChannel()->Full = false;
      Cx.LayerPixels = true;
    }
    In.Seek(Next);
    if (In.Failed() || Cx.Progress.IsAborting()) return;
  }
}

// The layer records of a section whose layers are not read: a record that a
// read of the layers refuses (its structure, or a size its channel data
// cannot give), or a channel too short for its layer's rows (raw rows, or
// the row table and the fewest packets PackBits rows can take), shows
// damaged layers, which is said while the merged image is shown. Of the
// channel data only the compression words are read.
void CheckSkippedLayers(TPsdContext& Cx, int Count, int64_t End) {
  std::atomic<bool> Refused{false};
  TProgressRec Scratch = TProgressRec::Silent(&Refused);
  TPsdContext S(Cx.In, Cx.P, Scratch, Cx.H);
  auto Say = [&](int i, std::string Why) {
    if (Why.compare(0, 5, "PSD: ") == 0) Why.erase(0, 5);
    IEWarnF(Cx.Progress, "PSD: layer %d of %d cannot be read (%s); the layers are damaged, the merged image is shown",
            i + 1, Count, Why.c_str());
  };
  std::vector<TPsdLayerRecord> Recs(static_cast<size_t>(Count));
  for (int i = 0; i < Count; ++i)
    if (!ReadLayerRecord(S, Recs[size_t(i)], End) || Refused) return Say(i, Scratch.Reason);
  TPsdIn& In = Cx.In;
  int64_t At = In.Pos();
  for (int i = 0; i < Count; ++i) {
    const TPsdLayerRecord& L = Recs[size_t(i)];
    int64_t Total = 0;
    for (const TPsdChannel& C : L.Channels) Total = std::min(Total + std::min(C.Length, In.Size()), In.Size() * 2);
    if (L.Width() > 0 && L.Height() > 0) {
      const std::string Why =
          IELimitImage(IELimits(), kFmt, L.Width(), L.Height(),
                       std::max<int64_t>(1, int64_t(L.Channels.size())) * Cx.H.Depth,
                       std::min(Total, std::max<int64_t>(0, In.Size() - At)), TIEDataCoding::Any);
      if (!Why.empty()) return Say(i, Why);
    }
    const int64_t RowBytes = RawRowBytes(L.Width(), Cx.H.Depth);
    for (size_t c = 0; c < L.Channels.size() && L.Width() > 0 && L.Height() > 0; ++c) {
      const TPsdChannel& C = L.Channels[c];
      const int64_t Here = At;
      At += std::min(C.Length, In.Size());
      if (C.ID < -1 || C.Length < 2 || Here + C.Length > In.Size()) continue;
      In.Seek(Here);
      const uint16_t Comp = In.U16();
      const int64_t Need = Comp == psdRaw ? 2 + RowBytes * L.Height()
                           : Comp == psdRLE
                               ? 2 + L.Height() * (Cx.H.RowCountSize() + 2 * ((RowBytes + 127) / 128))
                               : 0;
      if (C.Length < Need)
        return Say(i, IEFormat("its channel %zu holds %lld bytes, fewer than the %lld its %lld x %lld pixels take",
                               c + 1, (long long)C.Length, (long long)Need, (long long)L.Width(),
                               (long long)L.Height()));
    }
    if (L.Width() <= 0 || L.Height() <= 0) At += Total;
  }
}

void ReadLayers(TPsdContext& Cx) {
  TPsdIn& In = Cx.In;
  const bool Large = Cx.H.IsLarge();
  const int64_t SecLen = In.Length(Large);
  const int64_t SecStart = In.Pos();
  if (SecLen <= 0) return;
  const int64_t SecEnd = SecStart + SecLen;
  if (SecEnd > In.Size()) IEWarnEnd(Cx.Progress, "PSD: the layer section runs past the end of the file");
  const int64_t End = std::min(SecEnd, In.Size());
  const int64_t InfoLen = In.Length(Large);
  if (InfoLen > 0) {
    const int16_t RawCount = int16_t(In.U16());
    Cx.P.PSD_HasPremultipliedAlpha = RawCount < 0;
    Cx.MergedTransparency = RawCount < 0;
    const int Count = std::abs(int(RawCount));
    if (!IECheckCount(Cx.Progress, kFmt, "layers", Count)) return;
    if ((Count > 1 && !Cx.LoadLayers) || Cx.Layers == nullptr) {
      CheckSkippedLayers(Cx, Count, End);
      In.Seek(End);
      return;
    }
    std::vector<TPsdLayerRecord> Recs(static_cast<size_t>(Count));
    for (TPsdLayerRecord& L : Recs)
      if (!ReadLayerRecord(Cx, L, End)) return;
    const std::string& Select = Cx.P.PSD_SelectLayer;
    for (TPsdLayerRecord& L : Recs) {
      auto Img = std::make_unique<TIEImageLayer>();
      Img->PosX = L.Left;
      Img->PosY = L.Top;
      Img->Operation = PsdBlendKeyToOperation(L.BlendKey);
      Img->Opacity = L.Opacity / 255.0;
      Img->Name = AnsiToUtf8(L.Name);
      Img->Visible = (L.Flags & 2) == 0;
      Img->Cropped = L.Clipping == 0;
      std::unique_ptr<TIEImageLayer> Mask;
      // Each length is at most the file's size (a longer one lies), so the
      // sum cannot overflow.
      int64_t Total = 0;
      for (const TPsdChannel& C : L.Channels) Total = std::min(Total + std::min(C.Length, In.Size()), In.Size() * 2);
      if (!Select.empty() && Select != Img->Name && Select != L.Name) {
        In.Seek(In.Pos() + Total);
      } else {
        if (L.Width() > 0 && L.Height() > 0 &&
            !IECheckImage(Cx.Progress, kFmt, L.Width(), L.Height(),
                          std::max<int64_t>(1, int64_t(L.Channels.size())) * Cx.H.Depth,
                          std::min(Total, std::max<int64_t>(0, In.Size() - In.Pos())), TIEDataCoding::Any))
          return;
        ReadLayerChannels(Cx, L, *Img, Mask);
        if (Cx.Progress.IsAborting()) return;
      }
      if (!Img->Bitmap().IsEmpty()) {
        Cx.Layers->Append(std::move(Img));
        if (Mask && !Mask->Bitmap().IsEmpty()) Cx.Layers->Append(std::move(Mask));
      }
      Cx.Progress.DoProgress(int(int64_t(&L - Recs.data() + 1) * 100 / Count));
    }
  }
  In.Seek(SecEnd);
}

// ---- merged image ----

void ReadMerged(TPsdContext& Cx) {
  TPsdIn& In = Cx.In;
  const TPSDHeader& H = Cx.H;
  const TPsdLayout Lay = LayoutOf(H.Depth, H.Mode);
  const uint16_t Comp = In.U16();
  if (In.Failed()) {
    IEWarnEnd(Cx.Progress, "PSD: the file ends before the merged image");
    return;
  }
  if (Lay.Format == ieNull) {
    IEWarnF(Cx.Progress, "PSD: %u bits per sample in colour mode %u are not supported", H.Depth, H.Mode);
    return;
  }
  if (Comp != psdRaw && Comp != psdRLE) {
    IEWarnF(Cx.Progress, "PSD: merged image compression %u is not supported", Comp);
    return;
  }
  const TIEDataCoding Coding = Comp == psdRLE ? TIEDataCoding::RLE : TIEDataCoding::Uncompressed;
  if (!IECheckImage(Cx.Progress, kFmt, H.Columns, H.Rows, int64_t(H.Channels) * H.Depth, In.Left(), Coding) ||
      !IECheckImage(Cx.Progress, kFmt, H.Columns, H.Rows, 48, -1, Coding))
    return;
  TPlane Pl{int(H.Columns), int(H.Rows), H.Depth, RawRowBytes(H.Columns, H.Depth)};
  std::vector<uint32_t> Counts;
  if (Comp == psdRLE) {
    const int64_t N = int64_t(H.Channels) * H.Rows;
    if (N * H.RowCountSize() > In.Left()) {
      IEFailF(Cx.Progress, "PSD: the row-length table of %lld entries is longer than the rest of the file",
              (long long)N);
      return;
    }
    Counts.resize(size_t(N));
    for (auto& c : Counts) c = H.IsLarge() ? In.U32() : In.U16();
  }
  TIEBitmap& B = *Cx.Merged;
  if (!B.Allocate(Pl.Width, Pl.Height, Lay.Format)) {
    IEFailF(Cx.Progress, "PSD: no memory for an image of %d x %d pixels", Pl.Width, Pl.Height);
    return;
  }
  if (Lay.Format == ie8p) SetPsdPalette(B, Cx.ColorMap);
  Cx.MergedRead = true;
  std::vector<uint8_t> Row(size_t(Pl.RowBytes) + 16);
  const int Used = std::min<int>(H.Channels, H.Mode == psdIndexed ? 1 : Lay.Colour + (Cx.MergedTransparency ? 1 : 0));
  for (int c = 0; c < Used; ++c) {
    const bool Alpha = c == Lay.Colour;
    auto Store = [&](int r, const uint8_t* s, size_t) {
      if (Alpha)
        StoreAlphaRow(B, r, s, Pl.Width, H.Depth);
      else
        StoreColourRow(B, r, c, s, Pl.Width, H.Depth);
    };
    if (Comp == psdRLE)
      DecodeRLEPlane(In, Pl, Counts, size_t(c) * Pl.Height, Row, Store, Cx.Progress);
    else
      DecodeRawPlane(In, Pl, Row, Store, Cx.Progress);
    if (Alpha && B.HasAlphaChannel()) B.AlphaChannel()->Full = false;
    if (!Cx.Progress.DoProgress(int((c + 1) * 100 / Used))) return;
  }
}

// Transparency of an indexed image from resource 1047.
void ApplyTransparentIndex(TIEBitmap& B, int Index) {
  if (Index < 0 || B.PixelFormat() != ie8p || B.IsEmpty()) return;
  TIEBitmap& A = *B.AlphaChannel();
  for (int y = 0; y < B.Height(); ++y) {
    const uint8_t* s = B.GetScanLine(y);
    uint8_t* d = A.GetScanLine(y);
    for (int x = 0; x < B.Width(); ++x) d[x] = s[x] == Index ? 0 : 255;
  }
  A.SyncFull();
}

void FinalFormat(TPsdContext& Cx, TIEBitmap& B) {
  if (B.IsEmpty() || B.PixelFormat() == ie1g) return;
  TIOParams& P = Cx.P;
  if (!P.NativePixelFormat) {
    if (Cx.HasICC && IEColorSettings().EnableCMS && P.InputICCProfile().IsValid() &&
        !P.InputICCProfile().IsApplied() && P.OutputICCProfile().IsValid() &&
        P.InputICCProfile().ConvertBitmap(B, ie24RGB, P.OutputICCProfile()))
      return;
    if (B.PixelFormat() != ie24RGB) B.SetPixelFormat(ie24RGB);
  } else if (Cx.HasICC) {
    auto Icc = std::make_shared<TIEICC>();
    Icc->Assign(P.InputICCProfile());
    B.ColorProfile = Icc;
  }
}

}  // namespace

void SetPsdPalette(TIEBitmap& B, const std::vector<uint8_t>& ColorMap) {
  TRGB Pal[256];
  for (int i = 0; i < 256; ++i)
    Pal[i] = ColorMap.size() == 768 ? IECreateRGB(ColorMap[i], ColorMap[256 + i], ColorMap[512 + i])
                                    : IECreateRGB(uint8_t(i), uint8_t(i), uint8_t(i));
  B.SetPalette(Pal, 256);
}

void ReadPsdStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool LoadLayers,
                   TIELayerList* Layers) {
  Progress.DoProgress(0);
  TPsdIn In(Stream);
  uint8_t Hb[TPSDHeader::kSize];
  TPSDHeader H;
  if (!In.Read(Hb, sizeof Hb) || !H.Parse(Hb)) {
    IEFail(Progress, "PSD: the header is not that of a PSD or PSB file (signature \"8BPS\", version 1 or 2, 1 to "
                     "24 channels, depth 1 to 16 or 32, mode 0 to 9)");
    return;
  }
  if (H.Rows < 1 || H.Columns < 1) {
    IEFailF(Progress, "PSD: the header claims %u x %u pixels; an image needs at least one row and column",
            H.Columns, H.Rows);
    return;
  }
  // The document's size against the whole file, before anything is read:
  // every PSD holds its merged image (raw or PackBits), and without one the
  // layers are composed on a canvas of this size, however small they are.
  if (!IECheckImage(Progress, kFmt, H.Columns, H.Rows, int64_t(H.Channels) * H.Depth, In.Size(),
                    TIEDataCoding::RLE))
    return;
  TPsdContext Cx(In, IOParams, Progress, H);
  Cx.Layers = Layers;
  Cx.LoadLayers = LoadLayers;
  Cx.Merged = Bitmap;
  TIOParams& P = IOParams;
  Cx.BoxW = P.LoadToWidth;
  Cx.BoxH = P.LoadToHeight;
  P.SetImageCount(1);
  P.SetWidth(int32_t(std::min<uint32_t>(H.Columns, INT32_MAX)));
  P.SetHeight(int32_t(std::min<uint32_t>(H.Rows, INT32_MAX)));
  P.OriginalWidth = P.Width();
  P.OriginalHeight = P.Height();
  P.BitsPerSample = H.Depth;
  P.SamplesPerPixel = H.Channels;
  P.SetDpiX(96);
  P.SetDpiY(96);
  ReadColorModeData(Cx);
  ReadImageResources(Cx);
  if (Progress.IsAborting()) return;
  if (!P.PSD_HasMergedImage && !(P.GetThumbnail() && Cx.ThumbnailLoaded)) Cx.LoadLayers = true;
  if (Bitmap != nullptr || Layers != nullptr) ReadLayers(Cx);
  if (Progress.IsAborting()) return;
  const bool LayersRead = Layers != nullptr && !Layers->IsEmpty();
  if ((!Cx.LoadLayers || !LayersRead) && Bitmap != nullptr && !Cx.ThumbnailLoaded && P.PSD_SelectLayer.empty()) {
    ReadMerged(Cx);
    if (Progress.IsAborting()) return;
    if (!P.PSD_HasMergedImage && !LayersRead) {
      // Nothing else gives pixels: the stored image is what there is.
      IEWarn(Progress, "PSD: the file says its merged image is not real and holds no layers");
    }
  }
  if (Bitmap != nullptr && !Cx.MergedRead && !Cx.ThumbnailLoaded && !LayersRead) {
    IEFail(Progress, "PSD: neither a merged image nor a layer gave pixels (unsupported depth or mode, or no data)");
    return;
  }
  if (Layers != nullptr)
    for (int i = 0; i < Layers->Count(); ++i) {
      TIEImageLayer* L = Layers->ImageLayer(i);
      if (L == nullptr || L->IsMask) continue;
      ApplyTransparentIndex(L->Bitmap(), Cx.TranspIndex);
      FinalFormat(Cx, L->Bitmap());
    }
  if (Bitmap != nullptr) {
    ApplyTransparentIndex(*Bitmap, Cx.TranspIndex);
    FinalFormat(Cx, *Bitmap);
  }
}
