// The annotation blocks as vector objects: TIFF annotation marks to and
// from the vector objects of the document codec, the image pack's vector
// block from and to those objects, and the view an annotation block is
// copied to.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>

#include "codecs/document/ievectorfile.h"
#include "front/deroririo.h"
#include "front/ieview.h"
#include "record/iexBitmaps.h"
#include "record/iesettings.h"
#include "record/iexmarks.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/rtlexcept.h"

// ---- Marks and vector objects ------------------------------------------------

namespace {

using namespace iemarks;

using TAttrib = std::array<uint8_t, IEImagingMarkAttribSize>;

// File colours are blue, green, red, reserved; ours are 0x00BBGGRR.
uint32_t AttrColor(const TAttrib& A, size_t Off) {
  // Byte 0 lands in bits 16 to 23 and byte 2 in bits 0 to 7: file bytes 0xFF, 0x80, 0x00 give
  // 0x00FF8000. The fourth byte is ignored.
  const uint8_t* p = A.data() + Off;
  return uint32_t(p[2]) | (uint32_t(p[1]) << 8) | (uint32_t(p[0]) << 16);
}
// Writes the byte order that AttrColor reads. The top byte of C is lost and the reserved byte
// becomes zero.
void SetAttrColor(TAttrib& A, size_t Off, uint32_t C) {
  uint8_t* p = A.data() + Off;
  p[0] = uint8_t(C >> 16);
  p[1] = uint8_t(C >> 8);
  p[2] = uint8_t(C);
  p[3] = 0;
}

// The product is formed in 64 bits and clamped only at the end. The result is negated, so a
// positive pixel size gives a negative stored height, and the integer division cuts towards zero.
int32_t MarkLfHeight(int64_t Pixels) { return ClampToInt32(-(Pixels * kMarkFontScale / kMarkFontScaleDiv)); }

TIEVFont MarkFont(const TAttrib& A, int32_t DpiY) {
  TIEVFont F;
  const int64_t Pixels = MarkFontPixels(AttrInt(A, Attr::FontHeight));
  // Converts pixels to points at 72 per inch: 20 pixels at 96 DPI give 15 points. With a zero
  // height or no valid DPI the font keeps its default size, which also avoids dividing by zero.
  if (Pixels != 0 && DpiY > 0) F.Size = double(Pixels < 0 ? -Pixels : Pixels) * 72.0 / DpiY;
  const char* Face = reinterpret_cast<const char*>(A.data() + Attr::FaceName);
  const std::string Name(Face, strnlen(Face, Attr::FaceNameLen));
  // An empty face field keeps the default font name instead of replacing it with an empty one.
  if (!Name.empty()) F.Name = AnsiToUtf8(Name);
  F.Bold = AttrInt(A, Attr::FontWeight) >= 700;
  F.Italic = A[Attr::FontItalic] != 0;
  F.Underline = A[Attr::FontUnderline] != 0;
  return F;
}

// Pixels comes from the caller because the font's own size is in points and needs the DPI.
// VObjectToMark passes a value from 0 to 1000000.
void SetMarkFont(TAttrib& A, const TIEVFont& F, int64_t Pixels) {
  SetAttrInt(A, Attr::FontHeight, MarkLfHeight(Pixels));
  std::string Face = Utf8ToAnsi(F.Name);
  // Cut to one byte less than the field, so the copy below stays inside it and does not touch its
  // last byte.
  Face.resize(std::min(Face.size(), Attr::FaceNameLen - 1));
  std::memcpy(A.data() + Attr::FaceName, Face.data(), Face.size());
  SetAttrInt(A, Attr::FontWeight, F.Bold ? 700 : 400);
  A[Attr::FontItalic] = F.Italic ? 1 : 0;
  A[Attr::FontUnderline] = F.Underline ? 1 : 0;
}

// Mark texts are UTF-8 or Windows-1252 by the global setting, with CR LF
// line ends; ours are UTF-8 with LF. Bytes that are not valid UTF-8 are read
// as Windows-1252 either way.
std::string DecodeMarkText(const std::string& Bytes) {
  const std::string Text =
      IEGetGlobalSettings().UTF8EncodeImagingAnnot && IsValidUtf8(Bytes) ? Bytes : AnsiToUtf8(Bytes);
  std::string Out;
  // Only a CR directly before an LF is dropped; a lone CR stays. "a\r\nb\rc" becomes "a\nb\rc".
  for (size_t i = 0; i < Text.size(); i++)
    if (!(Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n')) Out += Text[i];
  return Out;
}
std::string EncodeMarkText(const std::string& Text) {
  std::string Out;
  for (size_t i = 0; i < Text.size(); i++) {
    // A CR is added only where the LF has none yet, so mixed input comes out uniform: "a\nb\r\nc"
    // becomes "a\r\nb\r\nc". The conversion to Windows-1252 follows, on the finished text.
    if (Text[i] == '\n' && (i == 0 || Text[i - 1] != '\r')) Out += '\r';
    Out += Text[i];
  }
  return IEGetGlobalSettings().UTF8EncodeImagingAnnot ? Out : Utf8ToAnsi(Out);
}

// Coordinates of marks are int32 offsets from their bounds: sums and
// differences of file values are held to that range.
int32_t AddCoord(int32_t A, int32_t B) { return ClampToInt32((int64_t)A + B); }
// 2000000000 minus -2000000000 is 4000000000, which comes out as 2147483647 instead of wrapping to
// a negative offset.
int32_t SubCoord(int32_t A, int32_t B) { return ClampToInt32((int64_t)A - B); }

// The width is read as unsigned and capped, so a stored -1 becomes 2147483647 and the pen never
// gets a negative width.
TIEVPen MarkPen(const TAttrib& A, uint32_t Color) {
  TIEVPen P;
  P.Color = Color;
  P.Style = iepsSolid;
  P.Width = (int32_t)std::min<uint32_t>(IEGetLE32(A.data() + Attr::LineSize), std::numeric_limits<int32_t>::max());
  return P;
}

// The vector object a mark draws as, false for marks without one (unknown
// types, a picture mark without picture, too few points).
bool MarkToVObject(const TIEImagingObject& M, int32_t DpiY, TIEVObject& O) {
  // O may be partly filled when the result is false, so the caller must discard it. CopyToVObjects
  // hands in a fresh object for each mark.
  const TAttrib& A = M.attrib;
  const int32_t T = M.uType();
  O.Left = AttrInt(A, Attr::Bounds);
  O.Top = AttrInt(A, Attr::Bounds + 4);
  O.Right = AttrInt(A, Attr::Bounds + 8);
  O.Bottom = AttrInt(A, Attr::Bounds + 12);
  const uint32_t C1 = AttrColor(A, Attr::Color1), C2 = AttrColor(A, Attr::Color2);
  const bool Highlight = AttrInt(A, Attr::Highlighting) != 0;
  // The origin is kept apart because the line case overwrites O.Left and O.Top with the first
  // point before it works out the second one.
  const int32_t L = O.Left, Tp = O.Top;
  if (T == kMarkImage) {
    if (!M.image) return false;
    O.Kind = iekBITMAP;
    O.Bitmap = std::make_shared<TIEBitmap>();
    O.Bitmap->Assign(*M.image);
  } else if (T == kMarkLine || T == kMarkFreehand) {
    // A line needs two points, a freehand stroke only one.
    if (M.points.size() < (T == kMarkLine ? 2u : 1u)) return false;
    O.Pen = MarkPen(A, C1);
    O.Transparency = Highlight ? 127 : 255;
    if (T == kMarkLine) {
      O.Kind = iekLINE;
      // The ends stay in drawing order, so Right may be smaller than Left. Sorting them here would
      // mirror some lines.
      O.Left = AddCoord(L, M.points[0].x);
      O.Top = AddCoord(Tp, M.points[0].y);
      O.Right = AddCoord(L, M.points[1].x);
      O.Bottom = AddCoord(Tp, M.points[1].y);
    } else {
      // The points are stored as absolute coordinates, while the object's rectangle remains the
      // mark's bounds.
      O.Kind = iekPOLYLINE;
      for (const TIEImagingPoint& P : M.points) O.Points.push_back({AddCoord(L, P.x), AddCoord(Tp, P.y)});
    }
  } else if (T == kMarkHollowRect || T == kMarkFilledRect) {
    O.Kind = iekBOX;
    // Boxes carry the highlighter state in a flag of their own; lines and polylines carry it as a
    // transparency of 127. VObjectToMark reads each from the same place.
    O.BoxHighlight = Highlight;
    if (T == kMarkHollowRect) {
      O.Pen = MarkPen(A, C1);
      // A clear brush is what VObjectToMark later recognises as a hollow rectangle.
      O.Brush.Style = iebsClear;
      O.MemoCharsBrush.Style = iebsClear;
    } else {
      O.Pen.Style = iepsClear;
      O.Brush = {C1, iebsSolid};
      O.MemoCharsBrush = {C1, iebsSolid};
    }
  } else if (IsTextMark(T)) {
    O.Kind = iekMEMO;
    const bool Note = T == kMarkNote;
    // In a note Color1 is the background and Color2 the text; in other text marks Color1 is the
    // text and the brush is clear. The pen colour holds the text colour, since the border is
    // switched off below.
    O.Pen.Color = Note ? C2 : C1;
    O.Brush = Note ? TIEVBrush{C1, iebsSolid} : TIEVBrush{0xFFFFFF, iebsClear};
    O.MemoCharsBrush = Note ? TIEVBrush{C1, iebsSolid} : TIEVBrush{0xFFFFFF, iebsClear};
    O.MemoBorderStyle = iepsClear;
    O.Font = MarkFont(A, DpiY);
    O.Alignment = iejLeft;
    O.FontLocked = true;
    O.Text = M.text ? DecodeMarkText(*M.text) : std::string();
  } else {
    return false;
  }
  return true;
}

// A new mark of type T over the rectangle (normalised), as marks made here
// carry it.
std::unique_ptr<TIEImagingObject> NewMark(int32_t T, int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) {
  // Sorting loses the direction in which the rectangle was drawn. Lines keep theirs through their
  // points, which VObjectToMark sets separately.
  auto M = std::make_unique<TIEImagingObject>();
  SetAttrInt(M->attrib, Attr::Type, T);
  SetAttrInt(M->attrib, Attr::Bounds, std::min(X1, X2));
  SetAttrInt(M->attrib, Attr::Bounds + 4, std::min(Y1, Y2));
  SetAttrInt(M->attrib, Attr::Bounds + 8, std::max(X1, X2));
  SetAttrInt(M->attrib, Attr::Bounds + 12, std::max(Y1, Y2));
  SetAttrInt(M->attrib, Attr::Visible, kSystemMarkVisible);
  IEPutLE32(M->attrib.data() + Attr::Reserved4, kSystemMarkReserved4);
  return M;
}

void SetPenAttrs(TIEImagingObject& M, const TIEVPen& Pen) {
  SetAttrColor(M.attrib, Attr::Color1, Pen.Color);
  SetAttrInt(M.attrib, Attr::LineSize, Pen.Width);
}

// The mark of a vector object; none for kinds that have no mark.
std::unique_ptr<TIEImagingObject> VObjectToMark(const TIEVObject& O, int32_t DpiY) {
  std::unique_ptr<TIEImagingObject> M;
  // Computed for every kind but used only for lines and polylines. The 127 that MarkToVObject
  // assigns falls below 200, so the flag survives a round trip.
  const int32_t HighlightValue = O.Transparency < 200 ? -1 : 0;
  switch (O.Kind) {
    case iekLINE: {
      M = NewMark(kMarkLine, O.Left, O.Top, O.Right, O.Bottom);
      // The same corner that NewMark stores, so the offsets fit the bounds. A line from (50, 10)
      // to (20, 40) gets the bounds 20, 10, 50, 40 and the points (30, 0) and (0, 30).
      const int32_t L = std::min(O.Left, O.Right), T = std::min(O.Top, O.Bottom);
      M->points = {{SubCoord(O.Left, L), SubCoord(O.Top, T)}, {SubCoord(O.Right, L), SubCoord(O.Bottom, T)}};
      SetPenAttrs(*M, O.Pen);
      SetAttrInt(M->attrib, Attr::Highlighting, HighlightValue);
      break;
    }
    case iekPOLYLINE: {
      // The bounds of a polyline mark are its points' box, which places them.
      if (O.Points.empty()) return nullptr;
      // The box starts from the first point rather than from zero, so the origin is not drawn into
      // it.
      int32_t L = O.Points[0].X, T = O.Points[0].Y, R = L, B = T;
      for (const TIEVPoint& P : O.Points) {
        L = std::min(L, P.X), T = std::min(T, P.Y), R = std::max(R, P.X), B = std::max(B, P.Y);
      }
      M = NewMark(kMarkFreehand, L, T, R, B);
      for (const TIEVPoint& P : O.Points) M->points.push_back({SubCoord(P.X, L), SubCoord(P.Y, T)});
      SetPenAttrs(*M, O.Pen);
      SetAttrInt(M->attrib, Attr::Highlighting, HighlightValue);
      break;
    }
    case iekBOX:
      // The brush decides the type: clear gives a hollow rectangle with pen colour and width, any
      // other style a filled one with only the brush colour.
      M = NewMark(O.Brush.Style == iebsClear ? kMarkHollowRect : kMarkFilledRect, O.Left, O.Top, O.Right, O.Bottom);
      if (O.Brush.Style == iebsClear)
        SetPenAttrs(*M, O.Pen);
      else
        SetAttrColor(M->attrib, Attr::Color1, O.Brush.Color);
      SetAttrInt(M->attrib, Attr::Highlighting, O.BoxHighlight ? -1 : 0);
      break;
    case iekBITMAP:
      M = NewMark(kMarkImage, O.Left, O.Top, O.Right, O.Bottom);
      // Without a bitmap the mark is still made, but MarkToVObject will later give no object for
      // it.
      if (O.Bitmap) {
        M->image = std::make_unique<TIEBitmap>();
        M->image->Assign(*O.Bitmap);
      }
      break;
    case iekTEXT:
    case iekMEMO: {
      // Sizes beyond any font (or not a number) are held to a sane range.
      const double Px = DpiY > 0 ? O.Font.Size * DpiY / 72.0 : 0;
      const int64_t Pixels = Px > 0 ? std::llround(std::min(Px, 1e6)) : 0;
      // Auto-sized text is widened by one font height, so 16 pixels move the right edge by 16. It
      // is added after NewMark has sorted the edges, so it lands on the right one.
      const int32_t Grow = O.Kind == iekTEXT && O.TextAutoSize ? ClampToInt32(Pixels) : 0;
      const bool Note = O.Brush.Style != iebsClear;
      M = NewMark(Note ? kMarkNote : kMarkTypedText, O.Left, O.Top, O.Right, O.Bottom);
      SetAttrInt(M->attrib, Attr::Bounds + 8, AddCoord(AttrInt(M->attrib, Attr::Bounds + 8), Grow));
      SetAttrColor(M->attrib, Attr::Color1, Note ? O.Brush.Color : O.Pen.Color);
      if (Note) SetAttrColor(M->attrib, Attr::Color2, O.Pen.Color);
      SetMarkFont(M->attrib, O.Font, Pixels);
      M->text = EncodeMarkText(O.Text);
      break;
    }
    // M is still null here, and CopyFromVObjects skips such objects.
    default:
      break;
  }
  return M;
}

}  // namespace

void TIEImagingAnnot::CopyToVObjects(TIEVObjects& Target) const {
  // Objects are added behind those already in Target, whose DPI turns font heights into points.
  // Marks without an object are passed over.
  for (const auto& M : fObjects) {
    TIEVObject O;
    if (MarkToVObject(*M, Target.DpiY, O)) Target.Items.push_back(std::move(O));
  }
}

void TIEImagingAnnot::CopyFromVObjects(const TIEVObjects& Source) {
  // The marks are built completely before Clear, so an exception on the way leaves the old ones in
  // place.
  std::vector<std::unique_ptr<TIEImagingObject>> Marks;
  for (const TIEVObject& O : Source.Items)
    if (auto M = VObjectToMark(O, Source.DpiY)) Marks.push_back(std::move(M));
  Clear();
  fObjects = std::move(Marks);
}


// ---- TIEDerorIrAnnot ---------------------------------------------------------

bool TIEDerorIrAnnot::CopyToVObjects(TIEVObjects& Target) const {
  // Only data flagged as vector objects can be read here; a block filled by TakeLayers holds
  // layers and returns false with Target untouched.
  if (!fIEVectObjects || IsEmpty()) return false;
  // Loading moves the stream, so the position is saved and put back; the caller sees the block's
  // data where it stood.
  const int64_t Pos = fData.Position();
  fData.SetPosition(0);
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  const bool Ok = IEVObjectsLoadFromStream(fData, Target, true, Progress);
  fData.SetPosition(Pos);
  return Ok;
}

void TIEDerorIrAnnot::CopyFromVObjects(const TIEVObjects& Source) {
  // The block is cleared and flagged before the size is known, so a refused source does not leave
  // the former data behind.
  Clear();
  fIEVectObjects = true;
  TMemoryStream S;
  IEVObjectsSaveToStream(S, Source, -1);
  if (S.Size() > MaxConvertedData) throw EIEException("Annotation block too large");
  // Swapping hands the bytes over without a second copy; S ends with the call. The position goes
  // back to the start for the next reader.
  fData.Bytes().swap(S.Bytes());
  fData.SetPosition(0);
}

TIEView* IEAnnotationTarget(TIEView* Target, const TIOParams* Params) {
  // An explicit target wins. Otherwise the view attached to the IO object of Params is used, if
  // that object is a TDerorIrIO. The result can still be null, so callers have to check it, as
  // ViewLayers does.
  if (Target == nullptr && Params != nullptr)
    if (auto* IO = dynamic_cast<TDerorIrIO*>(Params->DerorIrIO())) Target = IO->GetAttachedDerorIr();
  return Target;
}
