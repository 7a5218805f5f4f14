#include "record/iexBitmaps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "record/iexmarks.h"
#include "record/iecodecs.h"
#include "record/tiffifd.h"
#include "record/iesettings.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/rtlexcept.h"

const char IEDerorIrAnnotVectMarker[13] = "DERORIRANNOT";
const char IEDerorIrAnnotLayersMarker[13] = "IENVIEWANNOT";

// ---- TIEImagingObject --------------------------------------------------------

int32_t TIEImagingObject::uType() const { return (int32_t)IEGetLE32(attrib.data()); }

void TIEImagingObject::Assign(const TIEImagingObject& Source) {
  if (&Source == this) return;
  attrib = Source.attrib;
  points = Source.points;
  text = Source.text;
  image.reset();
  if (Source.image) {
    image = std::make_unique<TIEBitmap>();
    image->Assign(*Source.image);
  }
}

// ---- TIEImagingAnnot ---------------------------------------------------------

void TIEImagingAnnot::Assign(const TIEImagingAnnot& Source) {
  if (&Source == this) return;
  Clear();
  fObjects.reserve(Source.fObjects.size());
  for (const auto& o : Source.fObjects) {
    auto copy = std::make_unique<TIEImagingObject>();
    copy->Assign(*o);
    fObjects.push_back(std::move(copy));
  }
  fRawData = Source.fRawData;
  fUserChanged = Source.fUserChanged;
}

// ---- Wang tag bytes ----------------------------------------------------------
//
// The tag is a little-endian block sequence after an 8-byte header (4 bytes
// reserved, a format word). A block is int32 type, int32 size and its
// content; named blocks (types 2 and 6) carry an 8-byte name and a data
// length, and their data follows beyond the size they declare.

namespace {

using namespace iemarks;

// Block types.
constexpr int32_t kBlockFileNamed = 2;
constexpr int32_t kBlockAttributes = 5;
constexpr int32_t kBlockMarkNamed = 6;
constexpr int32_t kNamedBlockSize = 12;
constexpr size_t kBlockNameLen = 8;

// Block names.
constexpr const char* kNameAnoDat = "OiAnoDat";
constexpr const char* kNameDib = "OiDIB";
constexpr const char* kNameText = "OiAnText";
constexpr const char* kNameGroup = "OiGroup";
constexpr const char* kNameIndex = "OiIndex";

// The text block: orientation, a constant 1000, the creation scale and the
// length before the text; font heights are stored at that scale.
constexpr size_t kTextHeaderSize = 16;
constexpr size_t kTextScaleOffset = 8;
// Resolution of embedded pictures: 200 dots per inch.
constexpr int32_t kDibDpi = 200;

// The picture of an "OiDIB" block, or none when it does not decode.
std::unique_ptr<TIEBitmap> DecodeDib(const std::vector<uint8_t>& Dib) {
  TMemoryStream S;
  S.Bytes() = Dib;
  S.SetPosition(0);
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  TIOParams Params;
  Params.NativePixelFormat = true;  // an 8-bit picture stays 8-bit
  TIEMaskPtr Alpha;
  auto Bitmap = std::make_unique<TIEBitmap>();
  if (IECodecs.ReadBmpStream == nullptr) return nullptr;
  IECodecs.ReadBmpStream(S, *Bitmap, (int64_t)Dib.size(), Params, Progress, false, true, Alpha, true);
  if (Progress.IsAborting() || Bitmap->IsEmpty()) return nullptr;
  return Bitmap;
}

// A packed device-independent bitmap of Image: 1-bit, 8-bit palette, 8-bit
// grey and 24-bit colour as they are, anything else as 24-bit colour.
std::vector<uint8_t> EncodeDib(const TIEBitmap& Image) {
  TIEBitmap Copy;
  Copy.Assign(Image);
  const TIEPixelFormat F = Copy.PixelFormat();
  if (F != ie1g && F != ie8p && F != ie8g && F != ie24RGB) Copy.SetPixelFormat(ie24RGB);
  TIOParams Params;
  Params.BMP_Version = ioBMP_BM3;
  Params.BMP_Compression = ioBMP_UNCOMPRESSED;
  Params.BitsPerSample = Copy.PixelFormat() == ie1g ? 1 : 8;
  Params.SamplesPerPixel = Copy.PixelFormat() == ie24RGB ? 3 : 1;
  Params.SetDpiX(kDibDpi);
  Params.SetDpiY(kDibDpi);
  TMemoryStream S;
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  if (IECodecs.WriteBmpStream == nullptr) return {};
  IECodecs.WriteBmpStream(S, Copy, Params, Progress, false);
  constexpr size_t kFileHeaderSize = 14;
  const std::vector<uint8_t>& B = S.Bytes();
  if (Progress.IsAborting() || B.size() <= kFileHeaderSize) return {};
  return std::vector<uint8_t>(B.begin() + kFileHeaderSize, B.end());
}

// Rescales a font height stored at a text's creation scale to the default
// scale: a = trunc(h x 1000 / s), h' = -trunc(-a x 7.5), in 64 bits.
int32_t RescaleFontHeight(int32_t Height, int32_t Scale) {
  const int64_t S = Scale == 0 ? kMarkFontScale : int64_t(Scale);
  const int64_t A = (int64_t)Height * kMarkFontScaleDiv / S;
  return ClampToInt32(-((-A * 15) / 2));
}

// Reads the tag bytes into marks. Reading stops at the first block that
// does not fit the buffer; the pending mark is finished with what was read.
class TWangTagReader {
public:
  TWangTagReader(const uint8_t* Data, size_t Size) : R(Data, Size) { fAttrib.fill(0); }

  void Read(std::vector<std::unique_ptr<TIEImagingObject>>& Out) {
    if (!R.Seek(4)) return;
    fPaddedNames = R.S32LE() == 0;
    while (R.Ok() && R.Remaining() > 0 && ReadBlock(Out)) {
    }
    FinishMark(Out);
  }

private:
  bool ReadBlock(std::vector<std::unique_ptr<TIEImagingObject>>& Out) {
    const int32_t Type = R.S32LE();
    const int32_t Size = R.S32LE();
    if (R.Failed() || Size < 0) return false;
    if (Type == kBlockFileNamed) return ReadNamedBlock(false);
    if (Type == kBlockMarkNamed) return ReadNamedBlock(true);
    if (Type == kBlockAttributes) {
      if (Size < IEImagingMarkAttribSize || (size_t)Size > R.Remaining()) return false;
      FinishMark(Out);
      fMarkBlocks.clear();
      R.Bytes(fAttrib.data(), fAttrib.size());
      return R.Skip((size_t)Size - IEImagingMarkAttribSize);
    }
    return R.Skip((size_t)Size);
  }

  // Name, data length (and 4 more bytes with format word 0), data. Only the
  // blocks a mark uses are kept (rotation records and file names are read
  // past); a later block of a name replaces an earlier.
  bool ReadNamedBlock(bool OfMark) {
    const uint8_t* NameBytes = R.Span(kBlockNameLen);
    const int32_t N = R.S32LE();
    if (fPaddedNames) R.Skip(4);
    if (R.Failed() || N < 0) return false;
    const uint8_t* Data = R.Span((size_t)N);
    if (Data == nullptr) return false;
    const char* C = reinterpret_cast<const char*>(NameBytes);
    const std::string Name(C, strnlen(C, kBlockNameLen));
    const int32_t T = AttrInt(fAttrib, Attr::Type);
    const bool Kept = Name == kNameDib || Name == kNameText || (Name == kNameAnoDat && IsPointsMark(T));
    if (OfMark && Kept) fMarkBlocks[Name].assign(Data, Data + N);
    return true;
  }

  const std::vector<uint8_t>* Block(const char* Name) const {
    auto It = fMarkBlocks.find(Name);
    return It == fMarkBlocks.end() ? nullptr : &It->second;
  }

  void FinishMark(std::vector<std::unique_ptr<TIEImagingObject>>& Out) {
    const int32_t T = AttrInt(fAttrib, Attr::Type);
    if (T <= 0) return;
    auto O = std::make_unique<TIEImagingObject>();
    O->attrib = fAttrib;
    if (const std::vector<uint8_t>* Dib = Block(kNameDib); Dib != nullptr && T == kMarkImage) O->image = DecodeDib(*Dib);
    if (const std::vector<uint8_t>* Pts = Block(kNameAnoDat); Pts != nullptr && IsPointsMark(T))
      O->points = ReadPoints(*Pts, T);
    if (const std::vector<uint8_t>* Txt = Block(kNameText); Txt != nullptr && IsTextMark(T)) TakeText(*O, *Txt);
    Out.push_back(std::move(O));
    fAttrib.fill(0);
  }

  // Two counts (the second is the one used), then the points. A count that
  // the data does not hold, a line with fewer than two points and a
  // polyline with none keep no points: nothing later indexes past them.
  static std::vector<TIEImagingPoint> ReadPoints(const std::vector<uint8_t>& D, int32_t T) {
    TIEByteReader P(D);
    P.Skip(4);
    const int32_t N = P.S32LE();
    const size_t Need = T == kMarkLine ? 2 : 1;
    if (P.Failed() || N < 0 || (size_t)N < Need || (size_t)N > P.Remaining() / 8) return {};
    std::vector<TIEImagingPoint> Points((size_t)N);
    for (TIEImagingPoint& Pt : Points) {
      Pt.x = P.S32LE();
      Pt.y = P.S32LE();
    }
    return Points;
  }

  // The text from offset 16 up to its zero byte (or the block's end); the
  // font height goes from the creation scale to the default scale.
  static void TakeText(TIEImagingObject& O, const std::vector<uint8_t>& D) {
    if (D.size() < kTextHeaderSize) return;
    const int32_t Scale = (int32_t)IEGetLE32(D.data() + kTextScaleOffset);
    auto Begin = D.begin() + kTextHeaderSize;
    O.text = std::string(Begin, std::find(Begin, D.end(), uint8_t(0)));
    SetAttrInt(O.attrib, Attr::FontHeight, RescaleFontHeight(AttrInt(O.attrib, Attr::FontHeight), Scale));
  }

  TIEByteReader R;
  bool fPaddedNames = false;
  std::array<uint8_t, IEImagingMarkAttribSize> fAttrib;
  std::map<std::string, std::vector<uint8_t>> fMarkBlocks;
};

// Appends the tag's blocks; each named block's length is patched in after
// its data.
class TWangTagWriter {
public:
  std::vector<uint8_t> Bytes;

  void Int(int32_t V) {
    const size_t At = Bytes.size();
    Bytes.resize(At + 4);
    IEPutLE32(Bytes.data() + At, (uint32_t)V);
  }
  void Data(const void* P, size_t N) {
    const uint8_t* B = static_cast<const uint8_t*>(P);
    Bytes.insert(Bytes.end(), B, B + N);
  }
  // Opens a named block; returns where its data length goes.
  size_t BeginNamed(int32_t Type, const char* Name) {
    Int(Type);
    Int(kNamedBlockSize);
    char N[kBlockNameLen] = {};
    std::memcpy(N, Name, std::min(std::strlen(Name), kBlockNameLen));
    Data(N, kBlockNameLen);
    Int(0);
    return Bytes.size() - 4;
  }
  void EndNamed(size_t LengthAt) {
    IEPutLE32(Bytes.data() + LengthAt, (uint32_t)(Bytes.size() - LengthAt - 4));
  }
  void TextBlock(int32_t Type, const char* Name, const std::string& Text) {
    const size_t At = BeginNamed(Type, Name);
    Data(Text.c_str(), Text.size() + 1);
    EndNamed(At);
  }
  void Mark(const TIEImagingObject& O, int Index);
};

void TWangTagWriter::Mark(const TIEImagingObject& O, int Index) {
  Int(kBlockAttributes);
  Int(IEImagingMarkAttribSize);
  Data(O.attrib.data(), O.attrib.size());
  const int32_t T = O.uType();
  if (T == kMarkImage) {
    const TIEDerorIrGlobalSettings& G = IEGetGlobalSettings();
    const int32_t Rotation[14] = {1, 1000, G.SystemDPIX, G.SystemDPIY, G.SystemDPIX, G.SystemDPIY};
    size_t At = BeginNamed(kBlockMarkNamed, kNameAnoDat);
    for (int32_t V : Rotation) Int(V);
    EndNamed(At);
    std::vector<uint8_t> Dib = O.image ? EncodeDib(*O.image) : std::vector<uint8_t>();
    if (!Dib.empty()) {
      At = BeginNamed(kBlockMarkNamed, kNameDib);
      Data(Dib.data(), Dib.size());
      EndNamed(At);
    }
  } else if (IsPointsMark(T)) {
    const size_t At = BeginNamed(kBlockMarkNamed, kNameAnoDat);
    Int(O.pointsLen());
    Int(O.pointsLen());
    for (const TIEImagingPoint& P : O.points) {
      Int(P.x);
      Int(P.y);
    }
    EndNamed(At);
  } else if (IsTextMark(T) && O.text) {
    const size_t At = BeginNamed(kBlockMarkNamed, kNameText);
    Int(0);
    Int((int32_t)kMarkFontScaleDiv);
    Int(int32_t(kMarkFontScale));
    Int((int32_t)O.text->size());
    Data(O.text->c_str(), O.text->size() + 1);
    EndNamed(At);
  }
  TextBlock(kBlockMarkNamed, kNameGroup, "0");
  TextBlock(kBlockMarkNamed, kNameIndex, std::to_string(Index));
}

}  // namespace

void TIEImagingAnnot::LoadFromStandardBuffer(const void* Buffer, int32_t BufLen) {
  if (Buffer == nullptr || BufLen <= 0) return;
  const uint8_t* B = static_cast<const uint8_t*>(Buffer);
  const bool KeepBytes = fObjects.empty() && fRawData.empty();
  TWangTagReader(B, (size_t)BufLen).Read(fObjects);
  if (KeepBytes)
    fRawData.assign(B, B + BufLen);
  else
    fRawData.clear();
  fUserChanged = false;
}

std::vector<uint8_t> TIEImagingAnnot::SaveToStandardBuffer() const {
  if (!fRawData.empty()) return fRawData;
  if (fObjects.empty()) return {};
  TWangTagWriter W;
  W.Int(0);
  W.Int(1);
  W.TextBlock(kBlockFileNamed, kNameGroup, "0");
  W.TextBlock(kBlockFileNamed, kNameIndex, "1");
  for (size_t k = 0; k < fObjects.size(); k++) W.Mark(*fObjects[k], (int)k);
  return W.Bytes;
}

// ---- TIEDerorIrAnnot ---------------------------------------------------------

void TIEDerorIrAnnot::Assign(const TIEDerorIrAnnot& Source) {
  if (&Source == this) return;
  Clear();
  fData.Bytes() = Source.fData.Bytes();
  fData.SetPosition(0);
  fIEVectObjects = Source.fIEVectObjects;
}

bool TIEDerorIrAnnot::BufferContainsDerorIrAnnot(const void* Buffer, int32_t BufLen,
                                                 bool& IsIEVectObjects) {
  if (Buffer == nullptr || BufLen < IEDerorIrAnnotMarkerLen) return false;
  if (std::memcmp(Buffer, IEDerorIrAnnotVectMarker, IEDerorIrAnnotMarkerLen) == 0) {
    IsIEVectObjects = true;
    return true;
  }
  if (std::memcmp(Buffer, IEDerorIrAnnotLayersMarker, IEDerorIrAnnotMarkerLen) == 0) {
    IsIEVectObjects = false;
    return true;
  }
  return false;
}

void TIEDerorIrAnnot::LoadFromBuffer(const void* Buffer, int32_t BufLen) {
  Clear();
  bool vect = fIEVectObjects;
  if (!BufferContainsDerorIrAnnot(Buffer, BufLen, vect)) return;
  fIEVectObjects = vect;
  const uint8_t* p = static_cast<const uint8_t*>(Buffer) + IEDerorIrAnnotMarkerLen;
  fData.Bytes().assign(p, p + (BufLen - IEDerorIrAnnotMarkerLen));
  fData.SetPosition(0);
}

std::vector<uint8_t> TIEDerorIrAnnot::SaveToBuffer() const {
  std::vector<uint8_t> out;
  const std::vector<uint8_t>& d = fData.Bytes();
  if (d.empty()) return out;
  const char* marker = fIEVectObjects ? IEDerorIrAnnotVectMarker : IEDerorIrAnnotLayersMarker;
  out.reserve(d.size() + IEDerorIrAnnotMarkerLen);
  out.insert(out.end(), marker, marker + IEDerorIrAnnotMarkerLen);
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

void TIEDerorIrAnnot::SaveToStream(TStream& Stream) const {
  const std::vector<uint8_t>& d = fData.Bytes();
  if (d.size() > (size_t)INT32_MAX) throw EIEException("Annotation block too large");
  uint32_t n = (uint32_t)d.size();
  uint8_t len[4];
  IEPutLE32(len, n);
  Stream.WriteBuffer(len, 4);
  if (n > 0) Stream.WriteBuffer(d.data(), n);
}

void TIEDerorIrAnnot::LoadFromStream(TStream& Stream) {
  Clear();
  fIEVectObjects = true;
  uint8_t len[4];
  Stream.ReadBuffer(len, 4);
  int32_t n = (int32_t)IEGetLE32(len);
  if (n == 0) return;
  int64_t remaining = Stream.Size() - Stream.Position();
  if (n < 0 || n > remaining)
    throw EIEException("Invalid annotation block length in parameter stream");
  std::vector<uint8_t> d((size_t)n);
  Stream.ReadBuffer(d.data(), n);
  fData.Bytes().swap(d);
  fData.SetPosition(0);
  // The record has no marker: the data tells the kind.
  fIEVectObjects = LayersObjectsCount() < 1;
}

// The counts come from the layer and vector object readers of the document
// codec (IECodecs.LayersStreamCount, VObjectsStreamCount); without it a
// block counts no objects.
int TIEDerorIrAnnot::LayersObjectsCount() const {
  if (IECodecs.LayersStreamCount == nullptr) return 0;
  const int64_t Pos = fData.Position();
  fData.SetPosition(0);
  const int32_t N = IECodecs.LayersStreamCount(fData);
  fData.SetPosition(Pos);
  return std::max<int32_t>(N, 0);
}

int TIEDerorIrAnnot::ObjectsCount() const {
  if (!fIEVectObjects) return LayersObjectsCount();
  if (IsEmpty() || IECodecs.VObjectsStreamCount == nullptr) return 0;
  const int64_t Pos = fData.Position();
  fData.SetPosition(0);
  const int32_t N = IECodecs.VObjectsStreamCount(fData);
  fData.SetPosition(Pos);
  return std::max<int32_t>(N, 0);
}

bool TIEDerorIrAnnot::TIFFContainsDerorIrAnnot(TStream& Stream, int32_t ImageIndex) {
  const int64_t Pos = Stream.Position();
  const int32_t Tag = IEGetGlobalSettings().ObjectsTIFFTag;
  bool Found = false;
  try {
    std::unique_ptr<TIETIFTagsReader> Reader = TIETIFTagsReader::CreateFromStream(Stream, ImageIndex);
    if (Tag > 0 && Tag <= 65535 && Reader->TagExists(Tag)) {
      const std::vector<uint8_t> B = Reader->GetRawData(Tag);
      bool Vect = false;
      Found = B.size() <= (size_t)std::numeric_limits<int32_t>::max() &&
              BufferContainsDerorIrAnnot(B.data(), (int32_t)B.size(), Vect);
    }
  } catch (const Exception&) {
    Found = false;
  }
  Stream.SetPosition(Pos);
  return Found;
}

bool TIEDerorIrAnnot::TIFFContainsDerorIrAnnot(const std::string& FileName, int32_t ImageIndex) {
  try {
    TFileStream S(FileName, fmOpenRead | fmShareDenyWrite);
    return TIFFContainsDerorIrAnnot(S, ImageIndex);
  } catch (const Exception&) {
    return false;
  }
}

