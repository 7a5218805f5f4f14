/*
 * Turns a list of vector objects into a length-prefixed binary stream and back, and puts a layer
 * stream in front of it for the combined file. Saving assembles each object's body in memory and
 * then writes kind, length and body; loading runs the same fields through a byte reader in exactly
 * the same order, so PutBody and the Read functions must change together. Loaded values are
 * checked against ranges and the limits record before they are kept, and objects reach the
 * caller's list only after the whole object stream has been read. The extent calculation works on
 * the list alone and touches no stream.
 */
#include "codecs/document/ievectorfile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "codecs/document/ielayerfile.h"
#include "codecs/document/ietextmeasure.h"
#include "record/ielimits.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlexcept.h"
#include "record/ieprogress.h"

namespace {

// Exactly eight characters with no closing zero, so these arrays are compared by memcmp over 8
// bytes and must not be passed to string functions.
constexpr char kObjectsSignature[8] = {'L', 'M', 'R', 'V', 'O', 'B', 'J', 'S'};
constexpr char kVectorSignature[8] = {'L', 'M', 'R', 'V', 'E', 'C', 'A', 'L'};
// ReadHeader accepts this number only, not lower ones. Raising it makes files already written
// unreadable unless that test changes too; fields added at the end of a body do not need it,
// because the body length lets the reader step over them.
constexpr uint32_t kObjectsVersion = 1;
constexpr uint32_t kVectorVersion = 1;
constexpr const char* kFormat = "Vector objects";
// Coordinates, pen widths and font sizes stay within this when the limits
// are lifted, so that sums and the extent never overflow.
constexpr int64_t kHardCoordinate = int64_t(1) << 30;

// Puts the position back before comparing, so the answer does not disturb the caller's stream. A
// stream with fewer than 8 bytes left answers false.
bool StartsWith(TStream& Stream, const char (&Signature)[8]) {
  const int64_t Pos = Stream.Position();
  char Sig[8] = {};
  const int64_t Got = Stream.Read(Sig, 8);
  Stream.SetPosition(Pos);
  return Got == 8 && std::memcmp(Sig, Signature, 8) == 0;
}

// ---- writing: a body is assembled in memory, so its length leads it ----

struct TBody {
  std::vector<uint8_t> Bytes;
  void U8(uint8_t V) { Bytes.push_back(V); }
  void U32(uint32_t V) {
    uint8_t B[4];
    IEPutLE32(B, V);
    Bytes.insert(Bytes.end(), B, B + 4);
  }
  // The cast keeps the bit pattern, so -1 is stored as FF FF FF FF and S32LE gives -1 back.
  void I32(int32_t V) { U32(uint32_t(V)); }
  // Stores the bits of the double through a 64-bit integer, which fixes the byte order in the
  // file; ReadFontAndText reverses it with the same memcpy.
  void F64(double V) {
    uint64_t U;
    std::memcpy(&U, &V, 8);
    uint8_t B[8];
    IEPutLE64(B, U);
    Bytes.insert(Bytes.end(), B, B + 8);
  }
  void Raw(const void* Data, size_t Size) {
    // The length field has 32 bits. Without this test a larger block would be stored with a
    // wrapped length, and every field after it would be read from the wrong place.
    if (Size > std::numeric_limits<uint32_t>::max())
      throw EIEException("Vector objects: a block of " + std::to_string(Size) + " bytes does not fit the file");
    U32(uint32_t(Size));
    Bytes.insert(Bytes.end(), (const uint8_t*)Data, (const uint8_t*)Data + Size);
  }
  void Text(const std::string& T) { Raw(T.data(), T.size()); }
};

// The order and width of these writes are the file format. ReadObject takes them back in the same
// sequence with no tags between fields, so a new field can only go after the bitmap.
void PutBody(TBody& B, const TIEVObject& O, int ImageCompression) {
  for (int32_t V : {O.Left, O.Top, O.Right, O.Bottom}) B.I32(V);
  B.U32(O.Pen.Color);
  B.I32(O.Pen.Style);
  B.I32(O.Pen.Width);
  B.U32(O.Brush.Color);
  B.I32(O.Brush.Style);
  B.U8(O.Transparency);
  B.Text(O.Font.Name);
  B.F64(O.Font.Size);
  for (bool F : {O.Font.Bold, O.Font.Italic, O.Font.Underline}) B.U8(F);
  B.Text(O.Text);
  B.I32(O.Alignment);
  B.U8(O.TextAutoSize);
  B.U8(O.FontLocked);
  B.I32(O.StartShape);
  B.I32(O.EndShape);
  B.U32(O.MemoCharsBrush.Color);
  B.I32(O.MemoCharsBrush.Style);
  B.I32(O.MemoBorderStyle);
  B.U8(O.BoxHighlight);
  B.Text(O.Name);
  B.U32(uint32_t(O.Points.size()));
  for (const TIEVPoint& P : O.Points) {
    B.I32(P.X);
    B.I32(P.Y);
  }
  B.U8(O.PolylineClosed);
  // An empty bitmap is stored like a missing one, so it comes back as a null pointer.
  const bool HasBitmap = O.Bitmap != nullptr && !O.Bitmap->IsEmpty();
  B.U8(HasBitmap);
  if (HasBitmap) {
    TMemoryStream M;
    IEWriteLayerImage(M, *O.Bitmap, ImageCompression);
    // Appended without a length of its own: the layer image reader has to find the end of the
    // image from the image data.
    B.Bytes.insert(B.Bytes.end(), (const uint8_t*)M.Memory(), (const uint8_t*)M.Memory() + M.Size());
  }
}

void PutStreamU32(TStream& S, uint32_t V) {
  uint8_t B[4];
  IEPutLE32(B, V);
  S.WriteBuffer(B, 4);
}

// ---- reading ----

// A stored enumeration inside [Low, High], or a failure naming the field.
template <typename E>
bool ReadEnum(TIEByteReader& R, E& Out, int32_t Low, int32_t High, const char* What, TProgressRec& Progress) {
  // The range is tested on the plain integer before the cast, since converting an outside value to
  // an enumeration without a fixed type, such as TIEAlignment, is undefined.
  const int32_t V = R.S32LE();
  if (R.Failed()) return false;
  if (V < Low || V > High) return IEFailF(Progress, "Vector objects: %s %d is out of range (damaged file)", What, int(V));
  Out = E(V);
  return true;
}

bool ReadText(TIEByteReader& R, std::string& Out) {
  const uint32_t N = R.U32LE();
  // Span hands out the bytes only when N of them are left, so a damaged length fails here before
  // any memory is allocated for the text.
  const uint8_t* D = R.Span(N);
  if (D == nullptr) return false;
  Out.assign((const char*)D, N);
  return true;
}

// The bound of coordinates and sizes: the limits record's largest side.
int64_t CoordinateBound() {
  const TIELimits& L = IELimits();
  return L.Enabled ? std::min(L.MaxSide, kHardCoordinate) : kHardCoordinate;
}

// Takes 64 bits so that negating the bound and comparing cannot overflow. Both ends are allowed:
// with a bound of 1000, -1000 and 1000 pass and 1001 fails.
bool CheckCoordinate(int64_t V, const char* What, TProgressRec& Progress) {
  const int64_t Bound = CoordinateBound();
  if (V >= -Bound && V <= Bound) return true;
  return IEFailF(Progress, "Vector objects: %s %lld is beyond the largest side allowed (%lld)", What, (long long)V,
                 (long long)Bound);
}

bool ReadGeometry(TIEByteReader& R, TIEVObject& O, TProgressRec& Progress) {
  int32_t* Edges[4] = {&O.Left, &O.Top, &O.Right, &O.Bottom};
  for (int32_t* E : Edges) {
    *E = R.S32LE();
    // The value is judged only while the reader is fine, so a cut body is not reported as a bad
    // coordinate. The function then still returns true; the first ReadEnum in ReadStyles notices
    // the failed reader.
    if (R.Ok() && !CheckCoordinate(*E, "a coordinate", Progress)) return false;
  }
  return true;
}

bool ReadStyles(TIEByteReader& R, TIEVObject& O, TProgressRec& Progress) {
  // Keeps the three colour bytes and drops the top one: 0xFF0000FF becomes 0x0000FF.
  O.Pen.Color = R.U32LE() & 0xFFFFFF;
  if (!ReadEnum(R, O.Pen.Style, iepsSolid, iepsClear, "pen style", Progress)) return false;
  O.Pen.Width = R.S32LE();
  // Width 0 is accepted; a negative width is refused even though CheckCoordinate alone would let
  // it through.
  if (R.Ok() && (O.Pen.Width < 0 || !CheckCoordinate(O.Pen.Width, "pen width", Progress)))
    return IEFailF(Progress, "Vector objects: pen width %d is out of range", int(O.Pen.Width));
  O.Brush.Color = R.U32LE() & 0xFFFFFF;
  if (!ReadEnum(R, O.Brush.Style, iebsSolid, iebsClear, "brush style", Progress)) return false;
  O.Transparency = R.U8();
  return R.Ok();
}

bool ReadFontAndText(TIEByteReader& R, TIEVObject& O, TProgressRec& Progress) {
  if (!ReadText(R, O.Font.Name)) return false;
  const uint64_t U = R.U64LE();
  std::memcpy(&O.Font.Size, &U, 8);
  // Any bit pattern can arrive here, so NaN, infinities, zero and negative sizes are refused
  // before the size reaches text measuring.
  if (R.Ok() && !(std::isfinite(O.Font.Size) && O.Font.Size > 0 && O.Font.Size <= double(CoordinateBound())))
    return IEFail(Progress, "Vector objects: a font size is out of range (damaged file)");
  O.Font.Bold = R.U8() != 0;
  O.Font.Italic = R.U8() != 0;
  O.Font.Underline = R.U8() != 0;
  if (!ReadText(R, O.Text)) return false;
  if (!ReadEnum(R, O.Alignment, iejLeft, iejJustify, "alignment", Progress)) return false;
  O.TextAutoSize = R.U8() != 0;
  O.FontLocked = R.U8() != 0;
  return R.Ok();
}

bool ReadShapes(TIEByteReader& R, TIEVObject& O, TProgressRec& Progress) {
  if (!ReadEnum(R, O.StartShape, ieleNone, ieleArrow, "line end", Progress)) return false;
  if (!ReadEnum(R, O.EndShape, ieleNone, ieleArrow, "line end", Progress)) return false;
  O.MemoCharsBrush.Color = R.U32LE() & 0xFFFFFF;
  if (!ReadEnum(R, O.MemoCharsBrush.Style, iebsSolid, iebsClear, "brush style", Progress)) return false;
  if (!ReadEnum(R, O.MemoBorderStyle, iepsSolid, iepsClear, "border style", Progress)) return false;
  O.BoxHighlight = R.U8() != 0;
  return ReadText(R, O.Name);
}

bool ReadPoints(TIEByteReader& R, TIEVObject& O, TProgressRec& Progress) {
  const uint32_t N = R.U32LE();
  if (R.Failed()) return false;
  if (!IECheckCount(Progress, kFormat, "polyline points", N)) return false;
  // Each point takes 8 bytes, so a count the body cannot hold is refused before resize allocates
  // for it. The product needs 64 bits: 0x20000000 points times 8 would wrap to 0 in 32 bits and
  // pass. It also means the loop below cannot run out of data.
  if (uint64_t(N) * 8 > R.Remaining())
    return IEFailF(Progress, "Vector objects: %u points claimed, %zu bytes left", unsigned(N), R.Remaining());
  O.Points.resize(N);
  for (TIEVPoint& P : O.Points) {
    P.X = R.S32LE();
    P.Y = R.S32LE();
    if (!CheckCoordinate(P.X, "a point", Progress) || !CheckCoordinate(P.Y, "a point", Progress)) return false;
  }
  O.PolylineClosed = R.U8() != 0;
  return R.Ok();
}

bool ReadBitmap(TIEByteReader& R, TIEVObject& O, int Compression, TProgressRec& Progress) {
  const bool Has = R.U8() != 0;
  if (R.Failed()) return false;
  if (!Has) return true;
  O.Bitmap = std::make_shared<TIEBitmap>();
  return IEReadLayerImage(R, *O.Bitmap, Compression, Progress);
}

// One object's body (of exactly the reader's bytes; trailing fields of a
// later revision are left unread).
bool ReadObject(TIEByteReader& R, TIEVObject& O, int Compression, TProgressRec& Progress) {
  // The chain stops at the first part that fails, and each part starts where the one before left
  // the reader, so the order here is as fixed as in PutBody.
  return ReadGeometry(R, O, Progress) && ReadStyles(R, O, Progress) && ReadFontAndText(R, O, Progress) &&
         ReadShapes(R, O, Progress) && ReadPoints(R, O, Progress) && ReadBitmap(R, O, Compression, Progress);
}

struct TObjectsHeader {
  int32_t DpiX = 0, DpiY = 0, Compression = -1;
  uint32_t Count = 0;
};

bool ReadHeader(TIEByteReader& R, TObjectsHeader& H, TProgressRec& Progress) {
  char Sig[8] = {};
  if (!R.Bytes(Sig, 8) || std::memcmp(Sig, kObjectsSignature, 8) != 0)
    return IEFail(Progress, "Vector objects: the stream does not start with the objects' signature");
  const uint32_t Version = R.U32LE();
  H.DpiX = R.S32LE();
  H.DpiY = R.S32LE();
  H.Compression = R.S32LE();
  H.Count = R.U32LE();
  // One test covers all five reads above. It comes before the version test, so a cut header is
  // reported as cut and not as a wrong version.
  if (R.Failed()) return IEFail(Progress, "Vector objects: the header is cut short");
  if (Version != kObjectsVersion)
    return IEFailF(Progress, "Vector objects: version %u is not one this program reads (%u)", unsigned(Version),
                   unsigned(kObjectsVersion));
  if (H.DpiX < 1 || H.DpiY < 1 || H.DpiX > 100000 || H.DpiY > 100000)
    return IEFailF(Progress, "Vector objects: a resolution of %d x %d dpi (damaged file)", int(H.DpiX), int(H.DpiY));
  return IECheckCount(Progress, kFormat, "objects", H.Count);
}

// The range test in ReadObjects relies on the kinds being numbered without gaps. A new kind goes
// after the last one, and kLastKind must move with it.
constexpr int32_t kFirstKind = iekBITMAP, kLastKind = iekMEMO;

bool ReadObjects(TIEByteReader& R, const TObjectsHeader& H, std::vector<TIEVObject>& Out, TProgressRec& Progress) {
  for (uint32_t i = 0; i < H.Count; ++i) {
    // H.Count is at least 1 inside the loop, so the division is sound; object index 1 of 4 reports
    // 25.
    Progress.DoProgress(int(std::lround(100.0 * i / H.Count)));
    const int32_t Kind = R.S32LE();
    const uint32_t Size = R.U32LE();
    // Takes the whole body from the outer reader at once, so the next object starts at the right
    // byte however much of this body is used.
    const uint8_t* Body = R.Span(Size);
    if (Body == nullptr)
      return IEFailF(Progress, "Vector objects: the stream ends inside object %u of %u", unsigned(i + 1),
                     unsigned(H.Count));
    if (Kind < kFirstKind || Kind > kLastKind)
      return IEFailF(Progress, "Vector objects: object %u has the unknown kind %d", unsigned(i + 1), int(Kind));
    TIEVObject O;
    O.Kind = TIEVObjectKind(Kind);
    // A reader of its own confines the fields to this body: a bad length inside it cannot run into
    // the next object.
    TIEByteReader BR(Body, Size);
    if (!ReadObject(BR, O, H.Compression, Progress))
      return IEFailF(Progress, "Vector objects: object %u is cut short", unsigned(i + 1));
    Out.push_back(std::move(O));
  }
  Progress.DoProgress(100);
  return true;
}

}  // namespace

bool IsVectorObjectsStream(TStream& Stream) { return StartsWith(Stream, kObjectsSignature); }
bool IsVectorAdvancedStream(TStream& Stream) { return StartsWith(Stream, kVectorSignature); }

void IEVObjectsExtent(const TIEVObjects& Objects, int32_t& Width, int32_t& Height) {
  int64_t W = 1, H = 1;
  for (const TIEVObject& O : Objects.Items) {
    // Point kinds cover the pixel of each point; the others end before
    // their right and bottom edges.
    const int64_t Extra = (O.Kind == iekLINE || O.Kind == iekPOLYLINE) ? 1 : 0;
    // Both edges count, so a line drawn from right to left is covered too. A line from (0, 0) to
    // (9, 4) gives 10 x 5, a box with the same edges 9 x 4. Negative coordinates never enlarge the
    // result, as it starts at 1 x 1.
    W = std::max({W, int64_t(O.Left) + Extra, int64_t(O.Right) + Extra});
    H = std::max({H, int64_t(O.Top) + Extra, int64_t(O.Bottom) + Extra});
    if (O.Kind == iekTEXT && O.TextAutoSize) {
      // Points become pixels through the vertical resolution: 12 points at 96 dpi are 16 pixels.
      // With the estimated line height of 1.15 this gives 18.4, rounded up to 19.
      const TIETextExtent E = IEMeasureText(O.Font.Name, O.Font.Bold, O.Font.Italic,
                                            O.Font.Size * Objects.DpiY / 72.0, O.Text);
      // The measured width is capped while still a double, because converting one too large for
      // int64_t is undefined.
      W = std::max(W, int64_t(O.Left) + int64_t(std::ceil(std::min(E.Width, double(kHardCoordinate)))));
      H = std::max(H, int64_t(O.Top) + int64_t(std::ceil(std::min(E.Height, double(kHardCoordinate)))));
    }
    for (const TIEVPoint& P : O.Points) {
      W = std::max(W, int64_t(P.X) + 1);
      H = std::max(H, int64_t(P.Y) + 1);
    }
  }
  // Objects built in memory have not passed CheckCoordinate, so an edge at the largest int32_t
  // plus one pixel has to be cut back here.
  Width = int32_t(std::min<int64_t>(W, std::numeric_limits<int32_t>::max()));
  Height = int32_t(std::min<int64_t>(H, std::numeric_limits<int32_t>::max()));
}

void IEVObjectsSaveToStream(TStream& Stream, const TIEVObjects& Objects, int ImageCompression, int Index) {
  const int Count = int(Objects.Items.size());
  const bool One = Index >= 0;
  // Tested before the first write, so a wrong index raises with the stream untouched.
  if (One && Index >= Count)
    throw EIEException("Vector objects: there is no object " + std::to_string(Index) + " (" +
                       std::to_string(Count) + " objects)");
  Stream.WriteBuffer(kObjectsSignature, 8);
  PutStreamU32(Stream, kObjectsVersion);
  PutStreamU32(Stream, uint32_t(Objects.DpiX));
  PutStreamU32(Stream, uint32_t(Objects.DpiY));
  PutStreamU32(Stream, uint32_t(int32_t(ImageCompression)));
  PutStreamU32(Stream, One ? 1u : uint32_t(Count));
  // With Index 2 the loop runs for i = 2 alone; otherwise it covers the whole list. The count
  // written above must match the number of rounds.
  for (int i = One ? Index : 0; i < (One ? Index + 1 : Count); ++i) {
    const TIEVObject& O = Objects.Items[size_t(i)];
    TBody B;
    PutBody(B, O, ImageCompression);
    PutStreamU32(Stream, uint32_t(O.Kind));
    PutStreamU32(Stream, uint32_t(B.Bytes.size()));
    Stream.WriteBuffer(B.Bytes.data(), int64_t(B.Bytes.size()));
  }
}

bool IEVObjectsLoadFromStream(TStream& Stream, TIEVObjects& Objects, bool Append, TProgressRec& Progress) {
  const int64_t Start = Stream.Position();
  TIEByteReader R = TIEByteReader::FromStream(Stream, -1);
  TObjectsHeader H;
  // Objects are gathered here first, which keeps the caller's list as it was when a later object
  // turns out damaged.
  std::vector<TIEVObject> Read;
  const bool Ok = ReadHeader(R, H, Progress) && ReadObjects(R, H, Read, Progress);
  // The reader's position counts from Start. The stream is set to the end of what was consumed, on
  // failure as well as on success.
  Stream.SetPosition(Start + int64_t(R.Position()));
  if (!Ok) return false;
  // When appending, the list keeps its own resolution and the one in the stream is dropped; the
  // font sizes are taken over without conversion.
  if (!Append) {
    Objects.Items.clear();
    Objects.DpiX = H.DpiX;
    Objects.DpiY = H.DpiY;
  }
  for (TIEVObject& O : Read) Objects.Items.push_back(std::move(O));
  return true;
}

void IEVectorFileSaveToStream(TStream& Stream, TIELayerList& Layers, const TIEVObjects& Objects,
                              int ImageCompression, TProgressRec& Progress) {
  Stream.WriteBuffer(kVectorSignature, 8);
  PutStreamU32(Stream, kVectorVersion);
  IELayersSaveToStream(Stream, Layers, ImageCompression, false, true, "", Progress);
  // Leaves Index at its default of -1, so all objects are written, with a complete header of their
  // own.
  IEVObjectsSaveToStream(Stream, Objects, ImageCompression);
}

bool IEVectorFileLoadFromStream(TStream& Stream, TIELayerList& Layers, TIEVObjects& Objects, TProgressRec& Progress) {
  const int64_t Start = Stream.Position();
  // Only the 8 signature bytes and the 4 version bytes are wanted here; the layer and object
  // loaders read the rest from the stream themselves.
  TIEByteReader R = TIEByteReader::FromStream(Stream, 12);
  char Sig[8] = {};
  if (!R.Bytes(Sig, 8) || std::memcmp(Sig, kVectorSignature, 8) != 0)
    return IEFail(Progress, "Vector file: the stream does not start with the vector file's signature");
  const uint32_t Version = R.U32LE();
  if (R.Failed()) return IEFail(Progress, "Vector file: the header is cut short");
  if (Version != kVectorVersion)
    return IEFailF(Progress, "Vector file: version %u is not one this program reads (%u)", unsigned(Version),
                   unsigned(kVectorVersion));
  // The layer loader starts at the stream's position, so it must stand right behind the 12-byte
  // header.
  Stream.SetPosition(Start + int64_t(R.Position()));
  // The object stream has no stored offset: it is looked for where the layer loader stops. Objects
  // stays unchanged if either step fails, but by the second step the layers have already been
  // loaded.
  return IELayersLoadFromStream(Stream, Layers, false, Progress) &&
         IEVObjectsLoadFromStream(Stream, Objects, false, Progress);
}
