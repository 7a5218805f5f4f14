// PSD and PSB writer: header, palette, image resources, one layer record
// and PackBits channel data per image layer, and the merged image.
//
// Every section is assembled in memory before it is written, so each length
// is the size of what follows it, never taken from the stream; a PSD whose
// packed rows or sections do not fit their 16- and 32-bit fields fails with
// a reason instead of storing wrapped lengths (a PSB has room for them).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "codecs/psd/iepsd.h"
#include "codecs/psd/psdint.h"
#include "codecs/coders/ierasterio.h"
#include "record/iecodecs.h"
#include "record/ielimits.h"
#include "record/ieexif.h"
#include "record/ieicc.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/rtlstreams.h"

namespace {

constexpr const char* kWriterName = "DerorIr 10.1.0";
constexpr const char* kReaderName = "DerorIr 10.1.0 2021";

// Growing big-endian byte buffer.
struct TPsdOut {
  std::vector<uint8_t> B;
  void U8(uint8_t v) { B.push_back(v); }
  void U16(uint16_t v) {
    uint8_t t[2];
    IEPutBE16(t, v);
    Put(t, 2);
  }
  void U32(uint32_t v) {
    uint8_t t[4];
    IEPutBE32(t, v);
    Put(t, 4);
  }
  void U64(uint64_t v) {
    uint8_t t[8];
    IEPutBE64(t, v);
    Put(t, 8);
  }
  void Put(const void* p, size_t n) {
    const uint8_t* s = static_cast<const uint8_t*>(p);
    B.insert(B.end(), s, s + n);
  }
  void Text(const char* s) { Put(s, std::strlen(s)); }
  void Append(const TPsdOut& o) { B.insert(B.end(), o.B.begin(), o.B.end()); }
};

struct TPsdWriter {
  TIOParams& P;
  TProgressRec& Progress;
  TIEBitmap& Bitmap;
  TIELayerList* Layers;
  int Mode = 0;
  int Bits = 8;
  bool Large = false;

  // A 4/8 length; false (with a reason) when a PSD field cannot hold it.
  bool Length(TPsdOut& O, uint64_t v, const char* What) {
    if (Large) {
      O.U64(v);
      return true;
    }
    if (v > 0xFFFFFFFFu)
      return IEFailF(Progress, "PSD: the %s take %llu bytes, more than a PSD can record; save as PSB", What,
                     (unsigned long long)v);
    O.U32(uint32_t(v));
    return true;
  }
};

// ---- pixel format and colour mode ----

bool ModeOf(TIEPixelFormat F, int& Mode, int& Bits) {
  switch (F) {
    case ie1g: Mode = 0, Bits = 1; return true;
    case ie8p: Mode = 2, Bits = 8; return true;
    case ie8g: Mode = 1, Bits = 8; return true;
    case ie16g: Mode = 1, Bits = 16; return true;
    case ie24RGB:
    case ie32RGB: Mode = 3, Bits = 8; return true;
    case ieCMYK: Mode = 4, Bits = 8; return true;
    case ie48RGB: Mode = 3, Bits = 16; return true;
    case ieCIELab: Mode = 9, Bits = 8; return true;
    default: return false;
  }
}

TIEPixelFormat LayerFormat(int Mode, int Bits) {
  switch (Mode) {
    case 0: return ie1g;
    case 1: return Bits == 16 ? ie16g : ie8g;
    case 2: return ie8p;
    case 3: return Bits == 16 ? ie48RGB : ie24RGB;
    case 4: return ieCMYK;
    case 9: return ieCIELab;
    default: return ieNull;
  }
}

void PreparePsdLayer(TIEImageLayer& L, int Mode, int Bits) {
  const TIEPixelFormat F = LayerFormat(Mode, Bits);
  if (F == ieNull) return;
  TIEBitmap& B = L.Bitmap();
  if (!L.IsMask && B.PixelFormat() != F && !B.IsEmpty()) B.SetPixelFormat(F);
  if (!B.IsEmpty() && (L.Width() != B.Width() || L.Height() != B.Height()) && L.Width() > 0 && L.Height() > 0) {
    B.Resample(L.Width(), L.Height(), L.UseResampleFilter ? L.ResampleFilter : rfNone);
    if (!L.IsMask && B.PixelFormat() != F) B.SetPixelFormat(F);
    L.ResetDisplaySize();
  }
  if (L.IsMask && B.PixelFormat() != ie8g && !B.IsEmpty()) B.SetPixelFormat(ie8g);
  if (Mode != 0 && !B.IsEmpty()) B.AlphaChannel();
}

// ---- channel rows ----

int64_t RowBytes(int Width, int Bits) { return (int64_t(Width) * Bits + 7) / 8; }

// Row r of colour channel c in the file's form (samples big-endian).
void ColourRow(const TIEBitmap& B, int c, int r, uint8_t* o) {
  const uint8_t* s = B.GetScanLine(r);
  const int W = B.Width();
  switch (B.PixelFormat()) {
    case ie1g:
      for (int64_t i = 0, n = RowBytes(W, 1); i < n; ++i) o[i] = uint8_t(~s[i]);
      return;
    case ie8g:
    case ie8p: std::memcpy(o, s, size_t(W)); return;
    case ie24RGB:
      for (int x = 0; x < W; ++x) o[x] = s[x * 3 + 2 - c];
      return;
    case ie32RGB:
      for (int x = 0; x < W; ++x) o[x] = s[x * 4 + (c < 3 ? 2 - c : 3)];
      return;
    case ieCMYK:
      for (int x = 0; x < W; ++x) o[x] = s[x * 4 + c];
      return;
    case ieCIELab:
      for (int x = 0; x < W; ++x) o[x] = c == 0 ? s[x * 3] : uint8_t(s[x * 3 + c] + 128);
      return;
    case ie16g:
    case ie48RGB: {
      const int n = B.PixelFormat() == ie16g ? 1 : 3;
      for (int x = 0; x < W; ++x) {
        uint16_t v;
        std::memcpy(&v, s + (x * n + c) * 2, 2);
        IEPutBE16(o + 2 * x, v);
      }
      return;
    }
    default: return;
  }
}

// An 8-bit plane (alpha channel or mask) at the document's depth.
void PlaneRow(const TIEBitmap& Plane, int r, int Bits, uint8_t* o) {
  const uint8_t* s = Plane.GetScanLine(r);
  for (int x = 0; x < Plane.Width(); ++x) {
    if (Bits == 16)
      IEPutBE16(o + 2 * x, uint16_t(s[x] * 257));
    else
      o[x] = s[x];
  }
}

// PackBits rows of one plane: the row-length entries into Counts, the
// packed rows into Data. False (with a reason) when a PSD row cannot record
// its packed length.
template <typename RowFn>
bool PackPlane(TPsdWriter& W, int Width, int Height, int Bits, RowFn Row, TPsdOut& Counts, TPsdOut& Data) {
  std::vector<uint8_t> Raw(size_t(RowBytes(Width, Bits)) + 8);
  for (int r = 0; r < Height; ++r) {
    Row(r, Raw.data());
    const size_t Before = Data.B.size();
    PackBitsEncodeRow(Raw.data(), size_t(RowBytes(Width, Bits)), Data.B);
    const size_t n = Data.B.size() - Before;
    if (W.Large) {
      Counts.U32(uint32_t(n));
    } else {
      if (n > 0xFFFF)
        return IEFailF(W.Progress, "PSD: a packed row of %zu bytes does not fit the 16-bit row table of a PSD; "
                                   "save as PSB",
                       n);
      Counts.U16(uint16_t(n));
    }
  }
  return true;
}

// One layer channel: compression word, row table, rows.
template <typename RowFn>
bool LayerChannel(TPsdWriter& W, int Width, int Height, int Bits, RowFn Row, TPsdOut& Out) {
  TPsdOut Counts, Data;
  if (!PackPlane(W, Width, Height, Bits, Row, Counts, Data)) return false;
  Out.U16(psdRLE);
  Out.Append(Counts);
  Out.Append(Data);
  return true;
}

// ---- resources ----

void ResourceBlock(TPsdOut& O, uint16_t ID, const uint8_t* Data, size_t Size) {
  O.Text("8BIM");
  O.U16(ID);
  O.U16(0);  // empty name: a zero length byte and its pad byte
  O.U32(uint32_t(Size));
  O.Put(Data, Size);
  if (Size & 1) O.U8(0);
}
void ResourceBlock(TPsdOut& O, uint16_t ID, const TPsdOut& Data) { ResourceBlock(O, ID, Data.B.data(), Data.B.size()); }

void UnicodeString(TPsdOut& O, const char* Text) {
  const std::u16string U = Utf8ToUtf16(Text);
  O.U32(uint32_t(U.size()));
  for (char16_t c : U) O.U16(uint16_t(c));
}

// Index 255 marks the transparent pixels exactly: then resource 1047 says so.
bool Index255IsTransparency(const TIEBitmap& B) {
  const TIEBitmap* A = B.GetAlphaChannel();
  if (B.PixelFormat() != ie8p || A == nullptr) return false;
  bool Any = false;
  for (int y = 0; y < B.Height(); ++y) {
    const uint8_t* s = B.GetScanLine(y);
    const uint8_t* a = A->GetScanLine(y);
    for (int x = 0; x < B.Width(); ++x) {
      if ((s[x] == 255) != (a[x] == 0)) return false;
      Any |= a[x] == 0;
    }
  }
  return Any;
}

bool ThumbnailResource(TIOParams& P, TProgressRec& Progress, TPsdOut& O) {
  if (!P.EXIF_Bitmap || P.EXIF_Bitmap->IsEmpty() || IECodecs.WriteJpegStream == nullptr) return false;
  TIEBitmap Thumb;
  Thumb.Assign(*P.EXIF_Bitmap);
  if (Thumb.PixelFormat() != ie24RGB) Thumb.SetPixelFormat(ie24RGB);
  TMemoryStream Js;
  TIOParams Tp;
  std::atomic<bool> Abort{false};
  TProgressRec Silent = TProgressRec::Silent(&Abort);
  try {
    IECodecs.WriteJpegStream(Js, Thumb, Tp, Silent);
  } catch (const Exception& E) {
    // The thumbnail is metadata: the document is written without it.
    IEWarnF(Progress, "PSD: the JPEG thumbnail could not be written: %s", E.Message.c_str());
    return false;
  }
  if (Abort || Js.Size() == 0) return false;
  const uint32_t W = uint32_t(Thumb.Width()), H = uint32_t(Thumb.Height());
  O.U32(1);
  O.U32(W);
  O.U32(H);
  O.U32(W * 3);
  O.U32(W * H * 3);
  O.U32(uint32_t(Js.Size()));
  O.U16(24);
  O.U16(1);
  O.Put(Js.Memory(), size_t(Js.Size()));
  return true;
}

void ImageResources(TPsdWriter& W, TPsdOut& Out) {
  TIOParams& P = W.P;
  TPsdOut R;
  {
    TPsdOut D;
    const auto Fixed = [](int32_t v) { return uint32_t(std::clamp(v, 0, 32767)) << 16; };
    D.U32(Fixed(P.DpiX()));
    D.U16(1);
    D.U16(1);
    D.U32(Fixed(P.DpiY()));
    D.U16(1);
    D.U16(1);
    ResourceBlock(R, psdResResolution, D);
  }
  if (Index255IsTransparency(W.Bitmap)) {
    TPsdOut D;
    D.U16(255);
    ResourceBlock(R, psdResTransparentIndex, D);
  }
  const std::vector<uint8_t> Iptc = P.IPTC_Info.SaveToStandardBuffer(false);
  if (!Iptc.empty()) ResourceBlock(R, psdResIPTC, Iptc.data(), Iptc.size());
  if (const TIEICC* Icc = P.InputICCProfileIfExists(); Icc != nullptr && Icc->RawLength() > 0)
    ResourceBlock(R, psdResICC, Icc->Raw(), size_t(Icc->RawLength()));
  {
    TPsdOut D;
    if (ThumbnailResource(P, W.Progress, D)) ResourceBlock(R, psdResThumbnail, D);
  }
  {
    TPsdOut D;
    D.U32(1);
    D.U8(P.PSD_HasMergedImage ? 1 : 0);
    UnicodeString(D, kWriterName);
    UnicodeString(D, kReaderName);
    D.U32(1);
    ResourceBlock(R, psdResVersionInfo, D);
  }
  if (!P.XMP_Info().empty())
    ResourceBlock(R, psdResXMP, reinterpret_cast<const uint8_t*>(P.XMP_Info().data()), P.XMP_Info().size());
  if (P.EXIF_HasEXIFData) {
    std::vector<uint8_t> Exif;
    if (BuildExifBlock(P, Exif, false) && !Exif.empty()) ResourceBlock(R, psdResEXIF, Exif.data(), Exif.size());
  }
  Out.U32(uint32_t(R.B.size()));
  Out.Append(R);
}

// ---- layers ----

// The entries that become layer records: image layers (or the image form of
// other layers), each with the mask layer that follows it.
struct TPsdLayerEntry {
  TIEImageLayer* Layer = nullptr;
  TIEImageLayer* Mask = nullptr;
  std::unique_ptr<TIEImageLayer> Holder;  // image form of a non-image layer
};

std::vector<TPsdLayerEntry> CollectLayers(TPsdWriter& W) {
  std::vector<TPsdLayerEntry> E;
  TIELayerList& L = *W.Layers;
  for (int i = 0; i < L.Count(); ++i) {
    if (L[i].IsMask) continue;
    TPsdLayerEntry En;
    En.Layer = L.ImageLayer(i);
    if (En.Layer == nullptr) {
      En.Holder = L[i].ToImageLayer();
      if (!En.Holder) continue;
      PreparePsdLayer(*En.Holder, W.Mode, W.Bits);
      En.Layer = En.Holder.get();
    }
    if (En.Layer->Bitmap().IsEmpty()) continue;
    if (i + 1 < L.Count() && L[i + 1].IsMask) {
      En.Mask = L.ImageLayer(i + 1);
      if (En.Mask != nullptr && En.Mask->Bitmap().IsEmpty()) En.Mask = nullptr;
    }
    E.push_back(std::move(En));
  }
  return E;
}

void LayerName(TPsdOut& O, const std::string& Name, size_t Before) {
  std::string A = Utf8ToAnsi(Name);
  if (A.size() > 255) A.resize(255);
  O.U8(uint8_t(A.size()));
  O.Put(A.data(), A.size());
  while ((O.B.size() - Before) % 4 != 0) O.U8(1);
}

bool LayerRecord(TPsdWriter& W, const TPsdLayerEntry& E, const std::vector<std::pair<int16_t, uint64_t>>& Channels,
                 TPsdOut& O) {
  const TIEImageLayer& L = *E.Layer;
  const TIEBitmap& B = L.Bitmap();
  O.U32(uint32_t(L.PosY));
  O.U32(uint32_t(L.PosX));
  O.U32(uint32_t(int64_t(L.PosY) + B.Height()));
  O.U32(uint32_t(int64_t(L.PosX) + B.Width()));
  O.U16(uint16_t(Channels.size()));
  for (const auto& [ID, Len] : Channels) {
    O.U16(uint16_t(ID));
    if (!W.Length(O, Len, "channel data of a layer")) return false;
  }
  O.Text("8BIM");
  O.Put(PsdOperationToBlendKey(L.Operation), 4);
  O.U8(uint8_t(std::clamp(std::trunc(L.Opacity * 255.0), 0.0, 255.0)));
  O.U8(0);
  O.U8(L.Visible ? 0 : 2);
  O.U8(0);
  TPsdOut X;
  if (E.Mask != nullptr) {
    const TIEImageLayer& M = *E.Mask;
    X.U32(20);
    X.U32(uint32_t(M.PosY));
    X.U32(uint32_t(M.PosX));
    X.U32(uint32_t(int64_t(M.PosY) + M.Bitmap().Height()));
    X.U32(uint32_t(int64_t(M.PosX) + M.Bitmap().Width()));
    X.U8(M.MaskDefault);
    X.U8(0);
    X.U16(0);
  } else {
    X.U32(0);
  }
  X.U32(0);  // blending ranges
  LayerName(X, L.Name, 0);
  O.U32(uint32_t(X.B.size()));
  O.Append(X);
  return true;
}

// The channels of one layer: alpha, colours, mask, each packed.
bool LayerChannels(TPsdWriter& W, const TPsdLayerEntry& E, std::vector<std::pair<int16_t, uint64_t>>& Ids,
                   TPsdOut& Data) {
  const TIEBitmap& B = E.Layer->Bitmap();
  const int Bits = W.Bits;
  auto Add = [&](int16_t ID, auto Row, int Width, int Height) {
    const size_t Before = Data.B.size();
    if (!LayerChannel(W, Width, Height, Bits, Row, Data)) return false;
    Ids.emplace_back(ID, uint64_t(Data.B.size() - Before));
    return true;
  };
  if (const TIEBitmap* A = B.GetAlphaChannel())
    if (!Add(-1, [&](int r, uint8_t* o) { PlaneRow(*A, r, Bits, o); }, B.Width(), B.Height())) return false;
  for (int c = 0; c < B.ChannelCount(); ++c)
    if (!Add(int16_t(c), [&](int r, uint8_t* o) { ColourRow(B, c, r, o); }, B.Width(), B.Height())) return false;
  if (E.Mask != nullptr) {
    const TIEBitmap& M = E.Mask->Bitmap();
    // Masks at the document's depth, as readers expect them.
    if (!Add(-2, [&](int r, uint8_t* o) { PlaneRow(M, r, Bits, o); }, M.Width(), M.Height())) return false;
  }
  return true;
}

// The layer section. Readers take the merged image's first extra channel as
// its transparency only when the layer count is negative (otherwise it is a
// saved selection): a merged image with transparency (MergedAlpha) gives a
// negative count, and without layers of its own the picture is its one layer.
bool LayerSection(TPsdWriter& W, TPsdOut& Out, bool MergedAlpha) {
  struct TRestore {
    TPsdWriter& W;
    TIELayerList* Layers;
    ~TRestore() { W.Layers = Layers; }
  } Restore{W, W.Layers};
  TIELayerList Own;
  if ((W.Layers == nullptr || W.Layers->IsEmpty()) && MergedAlpha) {
    Own.Append(std::make_unique<TIEImageLayer>(W.Bitmap));
    W.Layers = &Own;
  }
  if (W.Layers == nullptr || W.Layers->IsEmpty()) {
    W.Length(Out, 0, "layer section");
    return true;
  }
  TPsdOut Info;
  const TIEImageLayer* First = W.Layers->ImageLayer(0);
  if (W.Mode != 0 && !(First != nullptr && First->Bitmap().PixelFormat() == ie1g)) {
    std::vector<TPsdLayerEntry> E = CollectLayers(W);
    if (!IECheckCount(W.Progress, "PSD", "layers", int64_t(E.size()))) return false;
    if (E.size() > 0x7FFF)
      return IEFailF(W.Progress, "PSD: %zu layers are more than a PSD can list (32767)", E.size());
    TPsdOut Records, Data;
    Records.U16(uint16_t(MergedAlpha ? -int(E.size()) : int(E.size())));
    for (size_t i = 0; i < E.size(); ++i) {
      std::vector<std::pair<int16_t, uint64_t>> Ids;
      if (!LayerChannels(W, E[i], Ids, Data) || !LayerRecord(W, E[i], Ids, Records)) return false;
      W.Progress.DoProgress(int((i + 1) * 100 / E.size()));
    }
    Info.Append(Records);
    Info.Append(Data);
  }
  TPsdOut Sec;
  if (!W.Length(Sec, Info.B.size(), "layer records")) return false;
  Sec.Append(Info);
  Sec.U32(0);  // global layer mask information
  if (!W.Length(Out, Sec.B.size(), "layer section")) return false;
  Out.Append(Sec);
  return true;
}

// ---- merged image ----

bool MergedImage(TPsdWriter& W, const TIEBitmap& B, int Channels, TIECheckedWriter& Out) {
  TPsdOut Counts, Data;
  // Packed rows are rarely longer than raw ones: one allocation in the
  // common case instead of a copy per doubling.
  const size_t Planes = size_t(Channels) * size_t(B.Height());
  Data.B.reserve(Planes * size_t(RowBytes(B.Width(), W.Bits) + 2));
  Counts.B.reserve(Planes * 4);
  const int Colour = B.ChannelCount();
  for (int c = 0; c < Channels; ++c) {
    bool Ok;
    if (c < Colour)
      Ok = PackPlane(W, B.Width(), B.Height(), W.Bits, [&](int r, uint8_t* o) { ColourRow(B, c, r, o); }, Counts,
                     Data);
    else
      Ok = PackPlane(W, B.Width(), B.Height(), W.Bits,
                     [&](int r, uint8_t* o) { PlaneRow(*B.GetAlphaChannel(), r, W.Bits, o); }, Counts, Data);
    if (!Ok) return false;
    W.Progress.DoProgress(int((c + 1) * 100 / Channels));
  }
  uint8_t Comp[2];
  IEPutBE16(Comp, psdRLE);
  return Out.Put(Comp, 2) && Out.Put(Counts.B.data(), int64_t(Counts.B.size())) &&
         Out.Put(Data.B.data(), int64_t(Data.B.size()));
}

}  // namespace

void WritePsdStream(TStream& Stream, TIOParams& IOParams, TProgressRec& Progress, TIEBitmap& Bitmap,
                    TIELayerList* Layers) {
  TPsdWriter W{IOParams, Progress, Bitmap, Layers};
  TIOParams& P = IOParams;
  if (Layers == nullptr || Layers->IsEmpty()) P.PSD_HasMergedImage = true;
  const TIEBitmap* ModeSource = &Bitmap;
  if (Bitmap.IsEmpty() && Layers != nullptr && !Layers->IsEmpty() && Layers->ImageLayer(0) != nullptr)
    ModeSource = &Layers->ImageLayer(0)->Bitmap();
  if (ModeSource->IsEmpty() || !ModeOf(ModeSource->PixelFormat(), W.Mode, W.Bits)) {
    IEFailF(Progress, "PSD: pixel format %d cannot be written (no image, or 32-bit float grey)",
            int(ModeSource->PixelFormat()));
    return;
  }
  if (Bitmap.IsEmpty()) {
    IEFail(Progress, "PSD: there is no merged image to write");
    return;
  }
  if (Layers != nullptr)
    for (int i = 0; i < Layers->Count(); ++i)
      if (TIEImageLayer* L = Layers->ImageLayer(i)) PreparePsdLayer(*L, W.Mode, W.Bits);
  W.Large = P.PSD_LargeDocumentFormat;
  const int MaxSide = W.Large ? 300000 : 30000;
  if (Bitmap.Width() > MaxSide || Bitmap.Height() > MaxSide)
    IEWarnF(Progress, "PSD: %d x %d pixels are more than the format's %d per side; other programs may refuse it",
            Bitmap.Width(), Bitmap.Height(), MaxSide);

  // The merged image keeps its transparency as an extra channel (except in
  // bitmap and indexed documents, whose formats carry none).
  const bool ExtraAlpha = W.Mode != 0 && W.Mode != 2 && Bitmap.PixelFormat() != ie32RGB &&
                          Bitmap.HasAlphaChannel() && P.PSD_HasMergedImage;
  const int Channels = Bitmap.ChannelCount() + (ExtraAlpha ? 1 : 0);

  TPsdOut Head;
  Head.Text("8BPS");
  Head.U16(W.Large ? 2 : 1);
  Head.Put("\0\0\0\0\0\0", 6);
  Head.U16(uint16_t(Channels));
  Head.U32(uint32_t(Bitmap.Height()));
  Head.U32(uint32_t(Bitmap.Width()));
  Head.U16(uint16_t(W.Bits));
  Head.U16(uint16_t(W.Mode));
  if (Bitmap.PixelFormat() == ie8p) {
    Head.U32(768);
    const TRGB* Pal = Bitmap.GetPalette();
    for (int i = 0; i < 256; ++i) Head.U8(Pal[i].r);
    for (int i = 0; i < 256; ++i) Head.U8(Pal[i].g);
    for (int i = 0; i < 256; ++i) Head.U8(Pal[i].b);
  } else {
    Head.U32(0);
  }
  ImageResources(W, Head);
  if (!LayerSection(W, Head, ExtraAlpha)) return;

  TIECheckedWriter Out(Stream, Progress, "PSD");
  if (!Out.Put(Head.B.data(), int64_t(Head.B.size()))) return;
  if (P.PSD_HasMergedImage) {
    MergedImage(W, Bitmap, Channels, Out);
  } else {
    // The layers carry the picture; the merged image is plain white.
    TIEBitmap White;
    if (!White.Allocate(Bitmap.Width(), Bitmap.Height(), Bitmap.PixelFormat())) {
      IEFail(Progress, "PSD: no memory for the merged image");
      return;
    }
    White.SetPalette(Bitmap.GetPalette(), 256);
    White.FillRect(0, 0, White.Width() - 1, White.Height() - 1, 0xFFFFFF);
    MergedImage(W, White, Bitmap.ChannelCount(), Out);
  }
  Out.Flush();
}
