// The annotation blocks as view layers: TIFF annotation marks to and from
// layers of the vector kinds, their drawing, and the image pack's block of
// layer data written from a view's layers.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "codecs/document/ielayerfile.h"
#include "record/ieprogress.h"
#include "record/iexBitmaps.h"
#include "record/iexmarks.h"
#include "record/iesettings.h"
#include "front/ieview.h"
#include "platform/bitmap/ielayers.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/rtlexcept.h"

namespace {

using namespace iemarks;

// Marks drawn half transparent (highlighter): line transparency and the
// opacity of rectangles.
constexpr int32_t kHighlightTransparency = 127;
// RectangleLayer writes exactly this value and MarkOfLayer tests with less than or equal, so a
// highlighted rectangle keeps its flag on the way to a layer and back.
constexpr double kHighlightOpacity = 0.5;
// A line or polyline layer whose transparency is below this is a
// highlighter mark.
constexpr int32_t kHighlightBelow = 200;
// Conversions that fill the block refuse data of this size or more.
constexpr size_t kMaxBlockData = 65536;

// Reads byte by byte as little-endian, so the result does not depend on the host's byte order. The
// caller must pass an offset with four bytes left in the attribute block.
int32_t I32(const TIEImagingObject& O, size_t Offset) { return int32_t(IEGetLE32(O.attrib.data() + Offset)); }
void SetI32(TIEImagingObject& O, size_t Offset, int32_t V) { IEPutLE32(O.attrib.data() + Offset, uint32_t(V)); }

// File colours are blue, green, red bytes; layers take 0x00BBGGRR.
int32_t GetColor(const TIEImagingObject& O, size_t Offset) {
  // The fourth file byte is ignored. File bytes 0x10, 0x20, 0x30 give 0x00102030, with blue in
  // bits 16 to 23.
  const uint8_t* p = O.attrib.data() + Offset;
  return int32_t(p[2]) | (int32_t(p[1]) << 8) | (int32_t(p[0]) << 16);
}
// The reverse of GetColor. Bits 24 to 31 of Color are dropped, so only a plain RGB value survives
// the round trip; callers that may hold clNone as a fill test for it first.
void SetColor(TIEImagingObject& O, size_t Offset, int32_t Color) {
  uint8_t* p = O.attrib.data() + Offset;
  p[0] = uint8_t(Color >> 16);
  p[1] = uint8_t(Color >> 8);
  p[2] = uint8_t(Color);
  p[3] = 0;
}

// Right minus Left is taken as the width and Bottom minus Top as the height, with no one added.
struct TBounds {
  int32_t Left, Top, Right, Bottom;
};
// The mark's bounds with left <= right and top <= bottom.
TBounds BoundsOf(const TIEImagingObject& O) {
  const int32_t l = I32(O, Attr::Bounds), t = I32(O, Attr::Bounds + 4);
  const int32_t r = I32(O, Attr::Bounds + 8), b = I32(O, Attr::Bounds + 12);
  return {std::min(l, r), std::min(t, b), std::max(l, r), std::max(t, b)};
}
// Expects sorted bounds, as BoundsOf gives them, or the size would be negative. The subtraction is
// done in 64 bits: from -2000000000 to 2000000000 is 4000000000, which is held to INT32_MAX
// instead of wrapping.
void PlaceLayer(TIELayer& L, const TBounds& B) {
  L.PosX = B.Left;
  L.PosY = B.Top;
  L.SetWidth(int(std::min<int64_t>(int64_t(B.Right) - B.Left, INT32_MAX)));
  L.SetHeight(int(std::min<int64_t>(int64_t(B.Bottom) - B.Top, INT32_MAX)));
}

bool Highlighted(const TIEImagingObject& O) { return I32(O, Attr::Highlighting) != 0; }
// The width is compared as unsigned, so a stored -1 reads as 4294967295 and ends up as 10000, like
// other oversized widths.
int32_t LineSize(const TIEImagingObject& O) {
  return int32_t(std::min<uint32_t>(IEGetLE32(O.attrib.data() + Attr::LineSize), 10000));
}

// ---- texts ----

std::string ReplaceAll(std::string S, const std::string& From, const std::string& To) {
  // The search goes on behind the inserted text. Without that, replacing a line feed by CR LF
  // would find its own line feed again and never end. From must not be empty.
  for (size_t p = S.find(From); p != std::string::npos; p = S.find(From, p + To.size())) S.replace(p, From.size(), To);
  return S;
}

// A mark's text bytes as a layer's UTF-8 text: UTF-8 when the setting says
// so and the bytes are UTF-8, else Windows-1252; line breaks as line feeds.
std::string MarkTextToLayer(const std::optional<std::string>& Text) {
  // Missing text counts as empty. The text is cut at its first zero byte before the UTF-8 test, so
  // bytes behind the terminator cannot change which encoding is chosen.
  std::string T = Text.value_or("");
  const size_t Zero = T.find('\0');
  if (Zero != std::string::npos) T.resize(Zero);
  if (!IEGetGlobalSettings().UTF8EncodeImagingAnnot || !IsValidUtf8(T)) T = AnsiToUtf8(T);
  T = ReplaceAll(T, "\r\n", "\n");
  // An empty text becomes a single space, so the layer's text is never empty; a mark made from
  // that layer later holds the space.
  return T.empty() ? " " : T;
}

// Line breaks are first brought down to plain line feeds and then widened, so a CR LF already in
// the text does not turn into CR CR LF. The encoding follows the same setting that MarkTextToLayer
// reads.
std::string LayerTextToMark(const std::string& Text) {
  const std::string T = ReplaceAll(ReplaceAll(Text, "\r\n", "\n"), "\n", "\r\n");
  return IEGetGlobalSettings().UTF8EncodeImagingAnnot ? T : Utf8ToAnsi(T);
}

// The name may fill its field without a terminating zero, so the length search is limited to the
// field.
std::string FaceName(const TIEImagingObject& O) {
  const char* p = reinterpret_cast<const char*>(O.attrib.data() + Attr::FaceName);
  return AnsiToUtf8(std::string(p, strnlen(p, Attr::FaceNameLen)));
}

// ---- marks to layers, one function per mark kind ----

using TLayerPtr = std::unique_ptr<TIELayer>;

// Returns null for a picture mark without a picture, which AddLayersTo skips. The layer's size
// comes from the mark's bounds, not from the picture's own dimensions.
TLayerPtr ImageLayer(const TIEImagingObject& O) {
  if (!O.image || O.image->IsEmpty()) return nullptr;
  auto L = std::make_unique<TIEImageLayer>();
  L->Bitmap().Assign(*O.image);
  PlaceLayer(*L, BoundsOf(O));
  return L;
}

TLayerPtr LineLayer(const TIEImagingObject& O) {
  // A line needs two points; further ones are ignored. Points are offsets from the sorted left and
  // top of the bounds: with Left 100 and a point x of 5 the line starts at 105. Adding as doubles
  // avoids integer overflow.
  if (O.points.size() < 2) return nullptr;
  const TBounds B = BoundsOf(O);
  auto L = std::make_unique<TIELineLayer>();
  const TIEImagingPoint& a = O.points[0];
  const TIEImagingPoint& b = O.points[1];
  L->SetLine(double(B.Left) + a.x, double(B.Top) + a.y, double(B.Left) + b.x, double(B.Top) + b.y);
  L->LineColor = GetColor(O, Attr::Color1);
  L->LineWidth = LineSize(O);
  L->LineTransparency = Highlighted(O) ? kHighlightTransparency : 255;
  return L;
}

TLayerPtr PolylineLayer(const TIEImagingObject& O) {
  // One point is enough here, unlike in LineLayer. The points are made absolute in the same way,
  // by adding the left and top of the bounds.
  if (O.points.empty()) return nullptr;
  const TBounds B = BoundsOf(O);
  std::vector<TIELayerPoint> P;
  for (const TIEImagingPoint& p : O.points) P.push_back({double(B.Left) + p.x, double(B.Top) + p.y});
  auto L = std::make_unique<TIEPolylineLayer>();
  L->SetPoints(P);
  L->BorderColor = GetColor(O, Attr::Color1);
  L->BorderWidth = LineSize(O);
  L->LineTransparency = Highlighted(O) ? kHighlightTransparency : 255;
  return L;
}

TLayerPtr RectangleLayer(const TIEImagingObject& O) {
  auto L = std::make_unique<TIEShapeLayer>();
  PlaceLayer(*L, BoundsOf(O));
  L->Shape = iesRectangle;
  // Color1 is the outline colour of a hollow rectangle but the fill colour of a filled one. In the
  // hollow case FillColor stays at the layer's default; MarkOfLayer later tells the two kinds
  // apart by whether FillColor is clNone.
  if (O.uType() == kMarkHollowRect) {
    L->BorderColor = GetColor(O, Attr::Color1);
    L->BorderWidth = LineSize(O);
  } else {
    L->BorderColor = clNone;
    L->BorderWidth = 0;
    L->FillColor = GetColor(O, Attr::Color1);
  }
  if (Highlighted(O)) L->Opacity = kHighlightOpacity;
  return L;
}

TLayerPtr TextLayer(const TIEImagingObject& O) {
  auto L = std::make_unique<TIETextLayer>();
  PlaceLayer(*L, BoundsOf(O));
  // The colour fields change roles: a note keeps its background in Color1 and its text colour in
  // Color2, while other text marks keep the text colour in Color1 and have no fill.
  const bool Note = O.uType() == kMarkNote;
  L->FontColor = GetColor(O, Note ? Attr::Color2 : Attr::Color1);
  L->FillColor = Note ? GetColor(O, Attr::Color1) : clNone;
  L->BorderColor = clNone;
  L->FontSize = double(MarkFontPixels(I32(O, Attr::FontHeight)));
  L->FontName = FaceName(O);
  // Weights are reduced to bold or not at 700. A mark of weight 600 becomes a regular layer and
  // would be written back as 400.
  L->Bold = I32(O, Attr::FontWeight) >= 700;
  L->Italic = O.attrib[Attr::FontItalic] != 0;
  L->Underline = O.attrib[Attr::FontUnderline] != 0;
  L->StrikeOut = O.attrib[Attr::FontStrikeOut] != 0;
  L->Text = MarkTextToLayer(O.text);
  return L;
}

// The mark's type alone picks the converter. Null means that there is no layer for the mark,
// either because the type is not handled or because the converter lacked a picture or points;
// AddLayersTo passes over it.
TLayerPtr LayerOfMark(const TIEImagingObject& O) {
  const int32_t T = O.uType();
  if (T == kMarkImage) return ImageLayer(O);
  if (T == kMarkLine) return LineLayer(O);
  if (T == kMarkFreehand) return PolylineLayer(O);
  if (T == kMarkHollowRect || T == kMarkFilledRect) return RectangleLayer(O);
  if (IsTextMark(T)) return TextLayer(O);
  return nullptr;
}

// ---- layers to marks ----

std::unique_ptr<TIEImagingObject> NewMark(int32_t Type, const TBounds& B) {
  // B is written as it is, so it must already be sorted. Both sources, MarkPoints and LayerBounds,
  // deliver it that way.
  auto O = std::make_unique<TIEImagingObject>();
  SetI32(*O, Attr::Type, Type);
  SetI32(*O, Attr::Bounds, B.Left);
  SetI32(*O, Attr::Bounds + 4, B.Top);
  SetI32(*O, Attr::Bounds + 8, B.Right);
  SetI32(*O, Attr::Bounds + 12, B.Bottom);
  SetI32(*O, Attr::Visible, kSystemMarkVisible);
  IEPutLE32(O->attrib.data() + Attr::Reserved4, kSystemMarkReserved4);
  return O;
}

// Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3. The clamp holds results of a 64-bit
// long to the int32 range of mark coordinates.
int32_t Round32(double V) { return int32_t(std::clamp<double>(std::lround(V), INT32_MIN, INT32_MAX)); }

TBounds LayerBounds(const TIELayer& L) {
  // A negative width or height is allowed and the edges are sorted: PosX 10 with width -4 gives
  // Left 6 and Right 10. The sums use 64 bits so that a position near the int32 limit does not
  // overflow.
  const int64_t r = int64_t(L.PosX) + L.Width(), b = int64_t(L.PosY) + L.Height();
  return {std::min<int32_t>(L.PosX, int32_t(std::min<int64_t>(r, INT32_MAX))),
          std::min<int32_t>(L.PosY, int32_t(std::min<int64_t>(b, INT32_MAX))),
          int32_t(std::clamp<int64_t>(std::max<int64_t>(L.PosX, r), INT32_MIN, INT32_MAX)),
          int32_t(std::clamp<int64_t>(std::max<int64_t>(L.PosY, b), INT32_MIN, INT32_MAX))};
}

// Points relative to the left and top of their box, which becomes B.
std::vector<TIEImagingPoint> MarkPoints(const std::vector<TIELayerPoint>& P, TBounds& B) {
  // Points are rounded before the box is taken, so that box corner plus offset gives back the
  // rounded point. For x values 10.4 and 20.6 the rounded values are 10 and 21, the box runs from
  // 10 to 21 and the offsets are 0 and 11. An empty P leaves B untouched.
  std::vector<TIEImagingPoint> R;
  for (const TIELayerPoint& p : P) R.push_back({Round32(p.X), Round32(p.Y)});
  for (size_t i = 0; i < R.size(); ++i) {
    // The first point sets all four edges. Starting from the caller's zeroed B would pull the
    // origin into the box.
    B.Left = i == 0 ? R[i].x : std::min(B.Left, R[i].x);
    B.Top = i == 0 ? R[i].y : std::min(B.Top, R[i].y);
    B.Right = i == 0 ? R[i].x : std::max(B.Right, R[i].x);
    B.Bottom = i == 0 ? R[i].y : std::max(B.Bottom, R[i].y);
  }
  for (TIEImagingPoint& p : R) p = {int32_t(int64_t(p.x) - B.Left), int32_t(int64_t(p.y) - B.Top)};
  return R;
}

std::unique_ptr<TIEImagingObject> StrokeMark(int32_t Type, const std::vector<TIELayerPoint>& P, int32_t Color,
                                             int32_t Width, int32_t Transparency) {
  // MarkPoints fills B, so it has to run before NewMark writes the bounds.
  TBounds B{};
  std::vector<TIEImagingPoint> Points = MarkPoints(P, B);
  auto O = NewMark(Type, B);
  O->points = std::move(Points);
  SetColor(*O, Attr::Color1, Color);
  SetI32(*O, Attr::LineSize, std::max(0, Width));
  // Readers test the field for non-zero only. A transparency of 127, as LineLayer and
  // PolylineLayer set it for highlighters, falls below 200 and sets the flag; 255 does not.
  if (Transparency < kHighlightBelow) SetI32(*O, Attr::Highlighting, -1);
  return O;
}

// The first matching layer class decides the mark's type. A layer that matches none yields null,
// which TIEImagingAnnot::TakeLayers leaves out.
std::unique_ptr<TIEImagingObject> MarkOfLayer(TIELayer& L) {
  if (auto* Li = dynamic_cast<TIELineLayer*>(&L))
    return StrokeMark(kMarkLine, {Li->StartPoint(), Li->EndPoint()}, Li->LineColor, Li->LineWidth,
                      Li->LineTransparency);
  if (auto* P = dynamic_cast<TIEPolylineLayer*>(&L))
    return StrokeMark(kMarkFreehand, P->Points(), P->BorderColor, P->BorderWidth, P->LineTransparency);
  if (auto* S = dynamic_cast<TIEShapeLayer*>(&L)) {
    // The fill colour decides between the two rectangle marks; S->Shape is not consulted. A line
    // width is stored only for the hollow kind.
    const bool Hollow = S->FillColor == clNone;
    auto O = NewMark(Hollow ? kMarkHollowRect : kMarkFilledRect, LayerBounds(L));
    SetColor(*O, Attr::Color1, Hollow ? S->BorderColor : S->FillColor);
    if (Hollow) SetI32(*O, Attr::LineSize, std::max(0, S->BorderWidth));
    if (L.Opacity <= kHighlightOpacity) SetI32(*O, Attr::Highlighting, -1);
    return O;
  }
  if (auto* T = dynamic_cast<TIETextLayer*>(&L)) {
    // The counterpart of the colour roles in TextLayer: a layer without fill becomes typed text
    // with its font colour in Color1, a filled one becomes a note with the fill in Color1 and the
    // font colour in Color2.
    const bool Plain = T->FillColor == clNone;
    auto O = NewMark(Plain ? kMarkTypedText : kMarkNote, LayerBounds(L));
    SetColor(*O, Attr::Color1, Plain ? T->FontColor : T->FillColor);
    if (!Plain) SetColor(*O, Attr::Color2, T->FontColor);
    // The size is made finite and bounded before the integer conversion below, because converting
    // a NaN or an out-of-range double to an integer is undefined. The height is then stored
    // negated, with fractions cut off.
    const double Size = std::isfinite(T->FontSize) ? std::clamp(T->FontSize, -1e6, 1e6) : 0;
    SetI32(*O, Attr::FontHeight, int32_t(-int64_t(Size * kMarkFontScale / kMarkFontScaleDiv)));
    SetI32(*O, Attr::FontWeight, T->Bold ? 700 : 400);
    O->attrib[Attr::FontItalic] = T->Italic ? 1 : 0;
    O->attrib[Attr::FontUnderline] = T->Underline ? 1 : 0;
    O->attrib[Attr::FontStrikeOut] = T->StrikeOut ? 1 : 0;
    // The length is limited after the conversion to Windows-1252, where bytes and characters
    // match, and the last byte of the field is left out of the copy.
    const std::string Face = Utf8ToAnsi(T->FontName).substr(0, Attr::FaceNameLen - 1);
    std::memcpy(O->attrib.data() + Attr::FaceName, Face.data(), Face.size());
    O->text = LayerTextToMark(T->Text);
    return O;
  }
  if (auto* I = L.AsImageLayer()) {
    auto O = NewMark(kMarkImage, LayerBounds(L));
    O->image = std::make_unique<TIEBitmap>();
    O->image->Assign(I->Bitmap());
    return O;
  }
  return nullptr;
}

// Turns a missing view, a view of another kind and a view without a layer list into one exception,
// so callers can use the reference and the view without further tests.
TIELayerList& ViewLayers(TIEView* Target) {
  TIELayerList* L = Target != nullptr && Target->IsDerorIrView() ? Target->GetLayerList() : nullptr;
  if (L == nullptr) throw EIEException("Target not a TDerorIrView");
  return *L;
}

}  // namespace

// ---- TIEImagingAnnot ---------------------------------------------------------

void TIEImagingAnnot::AddLayersTo(TIELayerList& Layers) const {
  // Layers are appended in mark order behind those already in the list, so later marks keep their
  // place above earlier ones.
  for (const auto& O : fObjects)
    if (TLayerPtr L = LayerOfMark(*O)) Layers.Append(std::move(L));
}

void TIEImagingAnnot::CopyToTDerorIrView(TIEView* Target) const {
  // A null Target is replaced by the view attached to the parent's IO object, if there is one.
  // Update comes last, when the new layers are in the list.
  Target = IEAnnotationTarget(Target, fParent);
  AddLayersTo(ViewLayers(Target));
  Target->Update();
}

void TIEImagingAnnot::TakeLayers(const TIELayerList& Layers) {
  std::vector<std::unique_ptr<TIEImagingObject>> Marks;
  // Layer 0 is left out, so a list with one layer or none gives an empty block. The const_cast is
  // needed because MarkOfLayer takes a non-const layer, though it only reads from it.
  for (int i = 1; i < Layers.Count(); ++i)
    if (auto O = MarkOfLayer(const_cast<TIELayerList&>(Layers)[i])) Marks.push_back(std::move(O));
  // The old marks are dropped only after all layers are converted, so an exception during the
  // conversion leaves the block as it was.
  Clear();
  fObjects = std::move(Marks);
}

void TIEImagingAnnot::CopyFromTDerorIrView(TIEView* Target) {
  TakeLayers(ViewLayers(IEAnnotationTarget(Target, fParent)));
}

void TIEImagingAnnot::DrawToBitmap(TIEBitmap& Bitmap, bool Antialias) const {
  (void)Antialias;
  // Drawing goes through the same layers that AddLayersTo gives a view, built in a local list that
  // ends with this call.
  TIELayerList Layers;
  AddLayersTo(Layers);
  LayersDrawOver(Bitmap, Layers);
}

// ---- TIEDerorIrAnnot ---------------------------------------------------------

void TIEDerorIrAnnot::TakeLayers(TIELayerList& Layers) {
  // The old content is given up before the save is tried, unlike in TIEImagingAnnot::TakeLayers.
  // The flag set to false marks the data as layers, which makes CopyToVObjects decline it.
  Clear();
  fIEVectObjects = false;
  TMemoryStream S;
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  IELayersSaveToStream(S, Layers, -1, false, false, "", Progress, true);
  // The save reports a failure through the progress record, so it has to be checked before the
  // stream's bytes are used.
  if (Progress.IsAborting()) throw EIEException("Annotation block: " + Progress.Reason);
  // 65535 bytes still pass; 65536 are refused.
  if (size_t(S.Size()) >= kMaxBlockData) throw EIEException("Annotation block too large");
  fData.Bytes() = S.Bytes();
  fData.SetPosition(0);
}

void TIEDerorIrAnnot::CopyFromTDerorIrView(TIEView* Target) {
  TIELayerList& Layers = ViewLayers(IEAnnotationTarget(Target, fParent));
  TakeLayers(Layers);
}
