/*
 * Writes and reads a list of layers as one little-endian stream. Writing goes once from front to
 * back: the version and the layer count are worked out first, then the header goes out, then one
 * record per stored layer, with vector layers as blocks of fields and other layers as pixels. Both
 * read functions parse the header through the same helper, and the full load then rebuilds the
 * layers in stored order. The version number decides on both sides which fields a record holds, so
 * writer and reader must change together. Failed reads return false with a reason.
 */
#include "codecs/document/ielayerfile.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "record/ieimageio.h"
#include "record/iefiletypes.h"
#include "record/ielimits.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlexcept.h"
#include "record/ieprogress.h"

namespace {

constexpr char kSignature[8] = {'L', 'M', 'R', 'L', 'A', 'Y', 'R', 'S'};
constexpr int kThumbSide = 200;
constexpr uint32_t kImageLayer = 0;

// ---- writing ----

void PutU32(TStream& S, uint32_t V) {
  uint8_t B[4];
  IEPutLE32(B, V);
  S.WriteBuffer(B, 4);
}
void PutI32(TStream& S, int32_t V) { PutU32(S, uint32_t(V)); }
void PutU8(TStream& S, bool V) {
  const uint8_t B = V ? 1 : 0;
  S.WriteBuffer(&B, 1);
}
// Stores the bit pattern of the double, copied into an integer first, so that the byte order is
// fixed by IEPutLE64 and not by the machine. The loader reverses this with U64LE and a memcpy.
void PutF64(TStream& S, double V) {
  uint64_t U;
  std::memcpy(&U, &V, 8);
  uint8_t B[8];
  IEPutLE64(B, U);
  S.WriteBuffer(B, 8);
}
// Writes a length and then the bytes, the form that the reading side takes back with U32LE and
// Span. An empty block is just the length 0.
void PutBlock(TStream& S, const void* Data, size_t Size) {
  // The length field has 32 bits. Without this check a larger block would be written with a
  // wrapped length, and everything after it would be read from the wrong place.
  if (Size > std::numeric_limits<uint32_t>::max())
    throw EIEException("Layers: a block of " + std::to_string(Size) + " bytes does not fit the layer file");
  PutU32(S, uint32_t(Size));
  if (Size > 0) S.WriteBuffer(Data, int64_t(Size));
}
void PutText(TStream& S, const std::string& T) { PutBlock(S, T.data(), T.size()); }

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& Raw) {
  // compressBound gives the largest size the compressed data can take, so compress2 cannot run out
  // of room. It then sets Len to the size really used, and the buffer is cut to that.
  uLongf Len = compressBound(uLong(Raw.size()));
  std::vector<uint8_t> Out(Len);
  if (compress2(Out.data(), &Len, Raw.data(), uLong(Raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    throw EIEException("Layers: the pixels could not be compressed");
  Out.resize(Len);
  return Out;
}

// The rows of B without padding, then the palette for ie8p.
std::vector<uint8_t> RawRows(const TIEBitmap& B) {
  // Bits are rounded up to whole bytes: a row of 10 pixels at 1 bit takes (10 + 7) / 8 = 2 bytes.
  // IEReadLayerImage computes the same row length, and the two must agree.
  const size_t Row = size_t((int64_t(B.Width()) * B.BitCount() + 7) / 8);
  std::vector<uint8_t> Raw(Row * size_t(B.Height()));
  for (int y = 0; y < B.Height(); ++y) std::memcpy(Raw.data() + Row * size_t(y), B.GetScanLine(y), Row);
  if (B.PixelFormat() == ie8p) {
    const TRGB* P = B.GetPalette();
    for (int i = 0; i < 256; ++i) Raw.insert(Raw.end(), {P[i].b, P[i].g, P[i].r});
  }
  return Raw;
}

}  // namespace

// Stores the size and format first, then the colours, then the alpha rows as a block of their own.
// A negative Compression deflates the raw rows; other values are file types handed to the image
// writer.
void IEWriteLayerImage(TStream& S, const TIEBitmap& B, int Compression) {
  PutI32(S, B.PixelFormat());
  PutI32(S, B.Width());
  PutI32(S, B.Height());
  PutU8(S, B.HasAlphaChannel());
  if (Compression < 0) {
    const std::vector<uint8_t> Z = Deflate(RawRows(B));
    PutBlock(S, Z.data(), Z.size());
  } else {
    // The file type gets the colours only, since alpha is stored separately below. The work is
    // done on a copy because B belongs to the caller and must keep its alpha channel.
    TIEBitmap Copy;
    Copy.Assign(B);
    Copy.RemoveAlphaChannel();
    TMemoryStream M;
    auto IO = IENewImageIO(&Copy);
    IO->SaveToStream(M, Compression);
    if (IO->Aborting())
      throw EIEException("Layers: a layer could not be stored as file type " + std::to_string(Compression) +
                         (IO->LastError().empty() ? "" : ": " + IO->LastError()));
    PutBlock(S, M.Memory(), size_t(M.Size()));
  }
  if (B.HasAlphaChannel()) {
    const std::vector<uint8_t> Z = Deflate(RawRows(*B.GetAlphaChannel()));
    PutBlock(S, Z.data(), Z.size());
  }
}

namespace {

std::vector<uint8_t> Thumbnail(TIELayerList& Layers) {
  TIEBitmap Merged;
  LayersDrawTo(Layers, Merged);
  if (Merged.Width() < 1 || Merged.Height() < 1) return {};
  // The longer side is brought down to 200 and smaller images are never enlarged. 800 x 600 gives
  // k = 0.25 and 200 x 150; 1000 x 3 gives k = 0.2 and a height of 0.6, which the max below lifts
  // to 1.
  const double k = std::min(1.0, double(kThumbSide) / std::max(Merged.Width(), Merged.Height()));
  Merged.RemoveAlphaChannel(true, 0xFFFFFF);
  Merged.Resample(std::max(1, int(Merged.Width() * k)), std::max(1, int(Merged.Height() * k)), rfFastLinear);
  TIEBitmap& Small = Merged;
  TMemoryStream M;
  auto IO = IENewImageIO(&Small);
  IO->SaveToStream(M, ftPNG);
  // A thumbnail that cannot be encoded does not stop the save: the empty result is stored as a
  // block of length 0, which means no thumbnail.
  if (IO->Aborting()) return {};
  return std::vector<uint8_t>((const uint8_t*)M.Memory(), (const uint8_t*)M.Memory() + M.Size());
}

// ---- reading ----

bool Inflate(const uint8_t* Data, size_t Size, std::vector<uint8_t>& Out) {
  // Out must already have the exact size expected. Data that unpacks to more fails in uncompress,
  // and data that unpacks to less fails the length comparison, so the file cannot make the buffer
  // grow.
  uLongf Len = uLongf(Out.size());
  return uncompress(Out.data(), &Len, Data, uLong(Size)) == Z_OK && Len == Out.size();
}

}  // namespace

// Reads back what IEWriteLayerImage wrote. Compression has to be the value the image was written
// with, since the image record itself does not hold it.
bool IEReadLayerImage(TIEByteReader& R, TIEBitmap& B, int Compression, TProgressRec& Progress) {
  // Initialisers in one declaration run from left to right, so the three reads happen in the
  // stored order. As arguments of a single call their order would not be fixed.
  const int32_t PF = R.S32LE(), W = R.S32LE(), H = R.S32LE();
  const bool Alpha = R.U8() != 0;
  if (R.Failed()) return IEFail(Progress, "Layers: the file ends inside a layer");
  if (PF < ie1g || PF > ie32RGB)
    return IEFailF(Progress, "Layers: pixel format %d is not one of 1..10 (damaged file)", int(PF));
  const int Bits = IEBitsPerPixel(TIEPixelFormat(PF));
  // The claimed size is checked before buffers are sized from it, so a damaged width or height is
  // refused before the allocations below.
  if (!IECheckImage(Progress, "Layers", W, H, Bits, int64_t(R.Remaining()), TIEDataCoding::Deflate)) return false;
  const uint32_t N = R.U32LE();
  const uint8_t* Data = R.Span(N);
  if (Data == nullptr) return IEFail(Progress, "Layers: the file ends inside a layer's pixels");
  if (Compression < 0) {
    const size_t Row = size_t((int64_t(W) * Bits + 7) / 8);
    // An ie8p image carries 768 more bytes after its rows, 256 palette entries of 3 bytes. They
    // are part of the same deflated block and so count towards the exact size Inflate demands.
    std::vector<uint8_t> Raw(Row * size_t(H) + (PF == ie8p ? 768 : 0));
    if (!Inflate(Data, N, Raw)) return IEFail(Progress, "Layers: a layer's pixels are damaged");
    if (!B.Allocate(W, H, TIEPixelFormat(PF))) return IEFail(Progress, "Layers: a layer does not fit in memory");
    for (int y = 0; y < H; ++y) std::memcpy(B.GetScanLine(y), Raw.data() + Row * size_t(y), Row);
    if (PF == ie8p) {
      TRGB P[256];
      for (int i = 0; i < 256; ++i) P[i] = TRGB{Raw[Row * H + 3 * i], Raw[Row * H + 3 * i + 1], Raw[Row * H + 3 * i + 2]};
      B.SetPalette(P, 256);
    }
  } else {
    TMemoryStream M;
    M.WriteBuffer(Data, N);
    M.SetPosition(0);
    auto IO = IENewImageIO(&B);
    if (!IO->LoadFromStream(M, Compression) || B.Width() != W || B.Height() != H)
      return IEFail(Progress, "Layers: a layer's image could not be read" +
                                  (IO->LastError().empty() ? std::string() : ": " + IO->LastError()));
  }
  // An image file may have brought an alpha channel of its own. Only the record's flag and alpha
  // rows count, so that channel is dropped before the stored one is read.
  B.RemoveAlphaChannel();
  if (Alpha) {
    const uint32_t AN = R.U32LE();
    const uint8_t* AD = R.Span(AN);
    std::vector<uint8_t> Raw(size_t(W) * size_t(H));
    if (AD == nullptr || !Inflate(AD, AN, Raw)) return IEFail(Progress, "Layers: a layer's alpha channel is damaged");
    TIEBitmap* A = B.AlphaChannel();
    for (int y = 0; y < H; ++y) std::memcpy(A->GetScanLine(y), Raw.data() + size_t(W) * size_t(y), size_t(W));
  }
  return true;
}

namespace {

// Reads the header from R; the thumbnail's bytes are left in ThumbData.
bool ParseHeader(TIEByteReader& R, TIELayersHeader& H, const uint8_t*& ThumbData, uint32_t& ThumbSize,
                 TProgressRec& Progress) {
  char Sig[8] = {};
  if (!R.Bytes(Sig, 8) || std::memcmp(Sig, kSignature, 8) != 0)
    return IEFail(Progress, "Layers: the stream does not start with the layer file's signature");
  H.Version = R.U32LE();
  H.Width = R.S32LE();
  H.Height = R.S32LE();
  const uint32_t DN = R.U32LE();
  const uint8_t* D = R.Span(DN);
  H.Description.assign(D != nullptr ? (const char*)D : "", D != nullptr ? DN : 0);
  H.Compression = R.S32LE();
  const uint32_t Count = R.U32LE();
  ThumbSize = R.U32LE();
  // The pointer leads into the reader's bytes and is not a copy, so callers use the thumbnail
  // while R is still in scope.
  ThumbData = R.Span(ThumbSize);
  // One check covers all the header reads above. It comes before the version and the counts are
  // judged, so a truncated header is reported as cut short and not as a bad value.
  if (R.Failed() || D == nullptr || ThumbData == nullptr) return IEFail(Progress, "Layers: the header is cut short");
  if (H.Version > kLayersFileVersionVectorKinds)
    return IEFailF(Progress, "Layers: version %u is newer than this program reads (up to %u)", unsigned(H.Version),
                   unsigned(kLayersFileVersionVectorKinds));
  if (!IECheckCount(Progress, "Layers", "layers", Count)) return false;
  if (H.Width < 0 || H.Height < 0)
    return IEFailF(Progress, "Layers: the header claims a size of %d x %d", int(H.Width), int(H.Height));
  // Set only after the count has passed its check, so the conversion to a signed number keeps its
  // value.
  H.LayerCount = int32_t(Count);
  return true;
}

// The oldest version that records every stored layer: 7002 for a layer of
// a vector kind, 7001 for a mask with a value outside its rectangle.
uint32_t VersionFor(TIELayerList& Layers, int First) {
  uint32_t V = kLayersFileVersion;
  for (int i = First; i < Layers.Count(); ++i) {
    // 7002 is the highest version, so the search can stop here. A mask only raises V and the loop
    // goes on, because a vector layer further down still needs 7002.
    if (dynamic_cast<TIEVectorLayer*>(&Layers[i]) != nullptr) return kLayersFileVersionVectorKinds;
    if (Layers[i].IsMask && Layers[i].MaskDefault != 0) V = kLayersFileVersionMaskDefault;
  }
  return V;
}

// A layer's kind as stored: the vector kinds from 7002 on, image layers
// (and other layers, drawn) always 0.
uint32_t StoredKind(TIELayer& L, uint32_t Version) {
  if (Version >= kLayersFileVersionVectorKinds && dynamic_cast<TIEVectorLayer*>(&L) != nullptr)
    return uint32_t(L.Kind());
  return kImageLayer;
}

// The layer a record of Kind reads into, or null with a reason.
std::unique_ptr<TIELayer> NewStoredLayer(uint32_t Kind, uint32_t Version, int Index, TProgressRec& Progress) {
  // Kind 0 is valid in each version. A vector kind in a file marked 7000 or 7001 is refused: kind
  // 3 in a 7001 file ends in the message below.
  if (Kind == kImageLayer) return std::make_unique<TIEImageLayer>();
  if (Version >= kLayersFileVersionVectorKinds && Kind <= uint32_t(ielkText))
    if (auto V = IENewVectorLayer(TIELayerKind(Kind))) return V;
  IEFailF(Progress, "Layers: layer %d has kind %u, which version %u files do not hold", Index, unsigned(Kind),
          unsigned(Version));
  return nullptr;
}

// The fields of a vector layer: a sized block read on its own, so a
// damaged block cannot take bytes of the next layer.
bool ReadVectorFields(TIEByteReader& R, TIEVectorLayer& L, int Index, TProgressRec& Progress) {
  const uint32_t N = R.U32LE();
  // R moves past all N bytes here, before the fields are looked at. Bytes that LoadFields leaves
  // unread are therefore skipped, and the next layer still starts in the right place.
  const uint8_t* D = R.Span(N);
  if (D == nullptr) return IEFailF(Progress, "Layers: the file ends inside layer %d's fields", Index);
  TIEByteReader F(D, N);
  std::string Reason;
  if (!L.LoadFields(F, Reason)) return IEFailF(Progress, "Layers: layer %d: %s", Index, Reason.c_str());
  return true;
}

}  // namespace

bool IsLayersStream(TStream& Stream) {
  const int64_t Pos = Stream.Position();
  char Sig[8] = {};
  const int64_t Got = Stream.Read(Sig, 8);
  // Restored before the result is judged, so the position is also kept for a stream shorter than
  // eight bytes.
  Stream.SetPosition(Pos);
  return Got == 8 && std::memcmp(Sig, kSignature, 8) == 0;
}

void IELayersSaveToStream(TStream& Stream, TIELayerList& Layers, int Compression, bool ExcludeLayer0,
                          bool SaveThumbnail, const std::string& Description, TProgressRec& Progress,
                          bool ExcludeImageLayers) {
  const int First = ExcludeLayer0 ? 1 : 0;
  auto Stored = [&](int i) { return !ExcludeImageLayers || dynamic_cast<TIEVectorLayer*>(&Layers[i]) != nullptr; };
  int Count = 0;
  // The count goes into the header ahead of the records, so it must use the same test as the
  // writing loop below. With a different number the reader would stop early or run past the last
  // record.
  for (int i = First; i < Layers.Count(); ++i) Count += Stored(i) ? 1 : 0;
  int32_t W = 0, H = 0;
  if (!Layers.IsEmpty()) {
    W = Layers[0].Width();
    H = Layers[0].Height();
  }
  const uint32_t Version = VersionFor(Layers, First);
  Stream.WriteBuffer(kSignature, 8);
  PutU32(Stream, Version);
  PutI32(Stream, W);
  PutI32(Stream, H);
  PutText(Stream, Description);
  PutI32(Stream, Compression);
  PutU32(Stream, uint32_t(Count));
  // The thumbnail is made from the whole list, whatever layers the exclusions leave out of the
  // records.
  const std::vector<uint8_t> Thumb = SaveThumbnail ? Thumbnail(Layers) : std::vector<uint8_t>();
  PutBlock(Stream, Thumb.data(), Thumb.size());
  for (int i = First; i < Layers.Count(); ++i) {
    if (!Stored(i)) continue;
    Progress.DoProgress(int(std::lround(100.0 * (i - First) / std::max(1, Layers.Count() - First))));
    TIELayer& L = Layers[i];
    const uint32_t Kind = StoredKind(L, Version);
    PutU32(Stream, Kind);
    PutI32(Stream, L.PosX);
    PutI32(Stream, L.PosY);
    // This is the layer's displayed size. The image record further down holds the bitmap's own
    // size, and the loader compares the two.
    PutI32(Stream, L.Width());
    PutI32(Stream, L.Height());
    PutF64(Stream, L.Opacity);
    PutU8(Stream, L.Visible);
    PutU8(Stream, L.IsMask);
    PutU8(Stream, L.Cropped);
    PutU8(Stream, L.Locked);
    PutU8(Stream, L.UseResampleFilter);
    PutI32(Stream, L.Operation);
    PutI32(Stream, L.ResampleFilter);
    // Depends on the version of the file and not on this layer: once one layer calls for 7001 or
    // later, every record carries the byte, as the loader expects.
    if (Version >= kLayersFileVersionMaskDefault) {
      const uint8_t MaskDefault = L.MaskDefault;
      Stream.WriteBuffer(&MaskDefault, 1);
    }
    PutText(Stream, L.Name);
    if (Kind != kImageLayer) {
      std::vector<uint8_t> Fields;
      static_cast<TIEVectorLayer&>(L).SaveFields(Fields);
      PutBlock(Stream, Fields.data(), Fields.size());
      continue;
    }
    // Drawn holds the temporary image, if one is made, and must live until the pixels are written
    // because IL may point into it.
    std::unique_ptr<TIEImageLayer> Drawn;
    TIEImageLayer* IL = IEDrawableLayer(L, Drawn);
    TIEBitmap Empty;
    IEWriteLayerImage(Stream, IL != nullptr ? IL->Bitmap() : Empty, Compression);
  }
  Progress.DoProgress(100);
}

// On success the stream is left at the first layer record, on failure at the position where it
// started.
bool IEReadLayersHeader(TStream& Stream, TIELayersHeader& Header, TIEBitmap* Thumbnail, TProgressRec& Progress) {
  const int64_t Start = Stream.Position();
  TIEByteReader R = TIEByteReader::FromStream(Stream, -1);
  Stream.SetPosition(Start);
  const uint8_t* ThumbData = nullptr;
  uint32_t ThumbSize = 0;
  if (!ParseHeader(R, Header, ThumbData, ThumbSize, Progress)) return false;
  Stream.SetPosition(Start + int64_t(R.Position()));
  if (Thumbnail != nullptr) {
    Thumbnail->Allocate(0, 0, ie24RGB);
    if (ThumbSize > 0) {
      TMemoryStream M;
      M.WriteBuffer(ThumbData, ThumbSize);
      M.SetPosition(0);
      auto IO = IENewImageIO(Thumbnail);
      // A thumbnail that cannot be decoded is handed back as an empty bitmap and the header still
      // counts as read.
      if (!IO->LoadFromStream(M, ftPNG)) Thumbnail->Allocate(0, 0, ie24RGB);
    }
  }
  return true;
}

bool IELayersLoadFromStream(TStream& Stream, TIELayerList& Layers, bool Append, TProgressRec& Progress) {
  const int64_t Start = Stream.Position();
  TIEByteReader R = TIEByteReader::FromStream(Stream, -1);
  TIELayersHeader H;
  const uint8_t* ThumbData = nullptr;
  uint32_t ThumbSize = 0;
  bool Ok = ParseHeader(R, H, ThumbData, ThumbSize, Progress);
  // The list is emptied only once the header has proved readable, so a stream of another kind
  // leaves the caller's layers as they were. An empty list first gets an image layer, for the
  // first stored layer to be assigned to.
  if (Ok && !Append) {
    if (Layers.IsEmpty()) Layers.AppendImageLayer();
    Layers.LayersClear();
  }
  for (int i = 0; Ok && i < H.LayerCount; ++i) {
    Progress.DoProgress(int(std::lround(100.0 * i / H.LayerCount)));
    const uint32_t Kind = R.U32LE();
    if (R.Failed()) {
      Ok = IEFail(Progress, "Layers: the file ends before layer " + std::to_string(i + 1));
      break;
    }
    std::unique_ptr<TIELayer> L = NewStoredLayer(Kind, H.Version, i + 1, Progress);
    if (L == nullptr) {
      Ok = false;
      break;
    }
    L->PosX = R.S32LE();
    L->PosY = R.S32LE();
    const int32_t W = R.S32LE(), Ht = R.S32LE();
    const double Op = [&] {
      uint64_t U = R.U64LE();
      double D;
      std::memcpy(&D, &U, 8);
      return D;
    }();
    // Values outside the range are clamped, so 1.7 becomes 1.0; infinity and NaN become fully
    // opaque. The operation and filter below also fall back to a default and do not fail the load.
    L->Opacity = std::isfinite(Op) ? std::clamp(Op, 0.0, 1.0) : 1.0;
    L->Visible = R.U8() != 0;
    L->IsMask = R.U8() != 0;
    L->Cropped = R.U8() != 0;
    L->Locked = R.U8() != 0;
    L->UseResampleFilter = R.U8() != 0;
    const int32_t Op2 = R.S32LE(), RF = R.S32LE();
    L->Operation = Op2 >= ielNormal && Op2 <= ielLuminosity ? TIERenderOperation(Op2) : ielNormal;
    L->ResampleFilter = RF >= rfNone && RF <= rfFastLinear ? TResampleFilter(RF) : rfNone;
    if (H.Version >= kLayersFileVersionMaskDefault) L->MaskDefault = R.U8();
    const uint32_t NN = R.U32LE();
    const uint8_t* Name = R.Span(NN);
    if (R.Failed() || Name == nullptr) {
      Ok = IEFail(Progress, "Layers: the file ends inside layer " + std::to_string(i + 1));
      break;
    }
    L->Name.assign((const char*)Name, NN);
    // Vector layers are appended even when they come first. Only an image layer can take over
    // entry 0 further down.
    if (auto* V = dynamic_cast<TIEVectorLayer*>(L.get())) {
      // A vector layer is drawn at its rectangle: bounded like an image.
      if (!IECheckImage(Progress, "Layers", std::max(W, 1), std::max(Ht, 1), 32, -1, TIEDataCoding::Deflate) ||
          !ReadVectorFields(R, *V, i + 1, Progress)) {
        Ok = false;
        break;
      }
      V->SetWidth(std::max(W, 0));
      V->SetHeight(std::max(Ht, 0));
      Layers.Append(std::move(L));
      continue;
    }
    TIEImageLayer* IL = L->AsImageLayer();
    if (!IEReadLayerImage(R, IL->Bitmap(), H.Compression, Progress)) {
      Ok = false;
      break;
    }
    // A displayed size of its own is drawn by resampling: bounded like an
    // image before anything is drawn at it.
    if ((W > 0 && W != IL->Bitmap().Width()) || (Ht > 0 && Ht != IL->Bitmap().Height())) {
      if (!IECheckImage(Progress, "Layers", std::max(W, 1), std::max(Ht, 1), 32, -1, TIEDataCoding::Deflate)) {
        Ok = false;
        break;
      }
    }
    // A stored size of 0 or less, or one equal to the bitmap's, sets nothing and the layer shows
    // at its bitmap's size. A 100 x 100 bitmap stored with 200 x 100 gets only its width set.
    if (W > 0 && W != IL->Bitmap().Width()) IL->SetWidth(W);
    if (Ht > 0 && Ht != IL->Bitmap().Height()) IL->SetHeight(Ht);
    if (!Append && i == 0) {
      // The first stored layer becomes the background entry (which may be
      // the view's own image).
      TIEImageLayer* Bg = Layers.ImageLayer(0);
      if (Bg != nullptr) {
        Bg->Assign(*IL);
        continue;
      }
    }
    Layers.Append(std::move(L));
  }
  // Runs after failures too, so the stream then stands where the reader stopped and not back at
  // the start.
  Stream.SetPosition(Start + int64_t(R.Position()));
  Progress.DoProgress(100);
  return Ok;
}
