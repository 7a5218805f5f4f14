/*
 * Builds an SVG document as a list of text lines and writes it out once the list is complete.
 * WriteSvgStream lets SvgAddLayers append one text per drawable layer and work out the view box,
 * or embeds the bitmap when there are no layers. The root tag is inserted afterwards at the front,
 * because its size comes from that box. The element writers keep no state: they combine the small
 * attribute helpers through Fmt and return strings. An exception while an image is being embedded
 * therefore leaves before a byte of output is written.
 */
#include "front/iesvgwriter.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <optional>

#include "codecs/document/ietextmeasure.h"
#include "front/deroririo.h"
#include "front/ieregistry.h"
#include "front/ieview.h"
#include "record/ielimits.h"
#include "platform/bitmap/ielayers.h"
#include "platform/rtl/atomicfile.h"
#include "platform/rtl/rtlexcept.h"

namespace {

// Both texts end up inside an XML comment, so neither may contain a double hyphen.
constexpr const char* kPackVersion = "10.1.0";
constexpr const char* kSite = "https://www.morva-lumora.example";

// Prints twice: the first pass measures, the second fills a string of exactly that length. The
// first pass uses up its va_list, hence the copy. A format error gives an empty string. Arguments
// pass through C varargs, so a std::string has to be given as c_str().
std::string Fmt(const char* F, ...) {
  va_list A;
  va_start(A, F);
  va_list B;
  va_copy(B, A);
  const int n = std::vsnprintf(nullptr, 0, F, A);
  va_end(A);
  std::string S(size_t(std::max(n, 0)), '\0');
  if (n > 0) std::vsnprintf(S.data(), S.size() + 1, F, B);
  va_end(B);
  return S;
}

// Rounds halves to even, as every coordinate and angle here is rounded;
// values beyond the integer range are clamped.
int RoundEven(double V) {
  // NaN would pass through the clamp below unchanged, and converting it to int is undefined.
  if (!std::isfinite(V)) return 0;
  // Relies on the default floating-point rounding mode: 2.5 gives 2 and 3.5 gives 4.
  const double R = std::nearbyint(V);
  return int(std::clamp(R, -2147483648.0, 2147483647.0));
}

// Whether code point C may appear in an XML 1.0 document.
bool XmlChar(uint32_t C) {
  // The gaps leave out most control characters, the surrogates D800 to DFFF, and FFFE and FFFF.
  return C == 0x9 || C == 0xA || C == 0xD || (C >= 0x20 && C <= 0xD7FF) || (C >= 0xE000 && C <= 0xFFFD) ||
         (C >= 0x10000 && C <= 0x10FFFF);
}

// Decodes one UTF-8 sequence at S[i]; an invalid one gives U+FFFF (not an
// XML character) and a length of 1.
uint32_t NextCodePoint(const std::string& S, size_t& i) {
  const unsigned char c = (unsigned char)S[i];
  // The lead byte gives the sequence length; 0 marks a stray continuation byte or a byte from F8
  // up.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of the text also counts as invalid. Moving on by one byte keeps
  // the caller's loop advancing.
  if (n == 0 || i + n > S.size()) {
    ++i;
    return 0xFFFF;
  }
  uint32_t C = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    const unsigned char d = (unsigned char)S[i + k];
    // Skips the lead byte alone, so the byte that broke the sequence gets its own turn: in E2 41
    // 42 the E2 is lost but "A" and "B" survive.
    if ((d & 0xC0) != 0x80) {
      ++i;
      return 0xFFFF;
    }
    C = (C << 6) | (d & 0x3F);
  }
  // Smallest code point that needs each length, indexed by length. C0 AF decodes to 2F, which is
  // below 0x80, so it is refused; here the whole sequence is consumed.
  static const uint32_t Min[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (C < Min[n]) C = 0xFFFF;  // overlong
  i += n;
  return C;
}

// Takes the first entry of the semicolon-separated list in lower case, so "JPG;JPEG" would give
// "jpg"; a list without a semicolon is taken whole. SvgImageElement puts the result into its data
// URL. An unregistered format raises.
std::string ExtensionOf(int ImageFormat) {
  TIEFileFormatInfo* Info = GetFormatInfo(ImageFormat);
  if (Info == nullptr) throw EIEException("SVG: file type " + std::to_string(ImageFormat) + " has no registry entry");
  std::string E = Info->Extensions.substr(0, Info->Extensions.find(';'));
  std::transform(E.begin(), E.end(), E.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return E;
}

}  // namespace

// Escapes both kinds of quote as well, so the result fits attribute values and element content
// alike. Apply it once per text: a second pass would turn "&amp;" into "&amp;amp;".
std::string SvgEscapeText(const std::string& Text) {
  std::string R;
  R.reserve(Text.size());
  for (size_t i = 0; i < Text.size();) {
    // NextCodePoint moves i, so the start is kept to copy the original bytes of an ordinary
    // character unchanged.
    const size_t Start = i;
    const uint32_t C = NextCodePoint(Text, i);
    if (!XmlChar(C)) continue;  // characters XML cannot hold are dropped
    switch (C) {
      case '"': R += "&quot;"; break;
      case '&': R += "&amp;"; break;
      case '\'': R += "&apos;"; break;
      case '<': R += "&lt;"; break;
      case '>': R += "&gt;"; break;
      case 176: R += "&#176;"; break;
      default: R.append(Text, Start, i - Start);
    }
  }
  return R;
}

// Red sits in the low byte, so the bytes come out in reverse order: 0x000000FF gives "#FF0000".
// The top byte is ignored, which is why clNone has to be tested first; it would otherwise print as
// white.
std::string SvgColorText(int32_t Color) {
  if (Color == clNone) return "none";
  const uint32_t C = uint32_t(Color);
  return Fmt("#%02X%02X%02X", C & 0xFF, (C >> 8) & 0xFF, (C >> 16) & 0xFF);
}

std::string SvgTitleElement(const std::string& Title) {
  return Title.empty() ? std::string() : Fmt("<title>%s</title>", SvgEscapeText(Title).c_str());
}

// SVG's y axis points down and its positive angles turn clockwise, hence the minus sign. The angle
// is rounded to whole degrees. The leading space lets callers append the result straight after
// another attribute.
std::string SvgRotateAttr(double Angle, TPoint Center) {
  if (Angle == 0) return {};
  return Fmt(" transform=\"rotate(%d %d %d)\"", RoundEven(-Angle), Center.x, Center.y);
}

std::string SvgOpacityAttr(int Transparency) {
  if (Transparency >= 255) return {};
  if (Transparency <= 0) return "  opacity=\"0\"";
  // Two digits after the fraction's leading zeros, cut, not rounded:
  // exact in integers (t / 255 scaled by a power of ten).
  int Zeros = 0;
  int64_t Scale = 10;
  // Counts the zeros after the decimal point. For 1, both 10 and 100 are below 255 and 1000 is
  // not, so there are two zeros and four digits: 10000 / 255 = 39, written as 0.0039. For 128
  // there are none: 12800 / 255 = 50, written as 0.5.
  while (int64_t(Transparency) * Scale < 255) {
    ++Zeros;
    Scale *= 10;
  }
  const int Digits = Zeros + 2;
  int64_t Pow = 1;
  for (int k = 0; k < Digits; ++k) Pow *= 10;
  const int64_t N = int64_t(Transparency) * Pow / 255;
  std::string Frac = std::to_string(N);
  // The number's text has lost its leading zeros, so "39" is padded back to "0039". The min keeps
  // the unsigned subtraction from wrapping.
  Frac.insert(0, size_t(Digits) - std::min(Frac.size(), size_t(Digits)), '0');
  while (!Frac.empty() && Frac.back() == '0') Frac.pop_back();
  const std::string V = Frac.empty() ? "0" : "0." + Frac;
  return "  opacity=\"" + V + "\"";
}

std::string SvgLineElement(TPoint P1, TPoint P2, int LineWidth, int32_t LineColor, int Transparency,
                           const std::string& Title) {
  return Fmt(" <line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"%dpx\"%s>%s</line>", P1.x,
             P1.y, P2.x, P2.y, SvgColorText(LineColor).c_str(), LineWidth, SvgOpacityAttr(Transparency).c_str(),
             SvgTitleElement(Title).c_str());
}

std::string SvgPolyElement(const TPoint* Points, int PointCount, bool Closed, int LineWidth, int32_t LineColor,
                           int32_t FillColor, double Angle, TPoint Center, int Transparency,
                           const std::string& Title) {
  if (PointCount <= 0 || Points == nullptr) return {};
  std::string P;
  for (int i = 0; i < PointCount; ++i) P += Fmt("%d,%d  ", Points[i].x, Points[i].y);
  // Drops the two spaces after the last point; the check above guarantees at least one point.
  P.resize(P.size() - 2);
  const std::string Extra = SvgRotateAttr(Angle, Center) + SvgOpacityAttr(Transparency);
  if (Closed)
    return Fmt("<polygon points=\"%s\" stroke=\"%s\" stroke-width=\"%dpx\" fill=\"%s\"%s>%s</polygon>", P.c_str(),
               SvgColorText(LineColor).c_str(), LineWidth, SvgColorText(FillColor).c_str(), Extra.c_str(),
               SvgTitleElement(Title).c_str());
  // An open path ignores FillColor. The fill has to be spelled out, since SVG fills a polyline
  // with black by default.
  return Fmt("<polyline points=\"%s\" stroke=\"%s\" stroke-width=\"%dpx\" fill=\"none\"%s>%s</polyline>", P.c_str(),
             SvgColorText(LineColor).c_str(), LineWidth, Extra.c_str(), SvgTitleElement(Title).c_str());
}

std::string SvgPolyElementF(const TDPoint* Points, int PointCount, bool Closed, int LineWidth, int32_t LineColor,
                            int32_t FillColor, double Angle, TPoint Center, int Transparency,
                            const std::string& Title) {
  if (PointCount <= 0 || Points == nullptr) return {};
  std::vector<TPoint> P(static_cast<size_t>(PointCount));
  // Rounds each coordinate to a whole pixel so that the integer writer can do the rest.
  for (int i = 0; i < PointCount; ++i) P[size_t(i)] = {RoundEven(Points[i].X), RoundEven(Points[i].Y)};
  return SvgPolyElement(P.data(), PointCount, Closed, LineWidth, LineColor, FillColor, Angle, Center, Transparency,
                        Title);
}

std::string SvgShapeElement(TIEShape Shape, int X, int Y, int Width, int Height, int LineWidth, int32_t LineColor,
                            int32_t FillColor, double Angle, int Transparency, int ShapeModifier,
                            const std::string& Title) {
  (void)ShapeModifier;  // the outlines drawn here take no modifier
  // With neither a visible stroke nor a fill there is nothing to draw.
  if ((LineWidth == 0 || LineColor == clNone) && FillColor == clNone) return {};
  // Added in 64 bits so that a large position plus half the size cannot overflow int.
  const TPoint C{int32_t(int64_t(X) + Width / 2), int32_t(int64_t(Y) + Height / 2)};
  const std::string Line = SvgColorText(LineColor), Fill = SvgColorText(FillColor);
  const std::string Extra = SvgRotateAttr(Angle, C) + SvgOpacityAttr(Transparency);
  switch (Shape) {
    case iesEllipse:
      return Fmt("<ellipse cx=\"%dpx\" cy=\"%dpx\" rx=\"%dpx\" ry=\"%dpx\" stroke=\"%s\" stroke-width=\"%dpx\" "
                 "fill=\"%s\"%s>%s</ellipse>",
                 C.x, C.y, Width / 2, Height / 2, Line.c_str(), LineWidth, Fill.c_str(),
                 SvgOpacityAttr(Transparency).c_str(), SvgTitleElement(Title).c_str());
    case iesRectangle:
      return Fmt("<rect x=\"%dpx\" y=\"%dpx\" width=\"%dpx\" height=\"%dpx\" stroke=\"%s\" stroke-width=\"%dpx\" "
                 "fill=\"%s\"%s>%s</rect>",
                 X, Y, Width, Height, Line.c_str(), LineWidth, Fill.c_str(), Extra.c_str(),
                 SvgTitleElement(Title).c_str());
    case iesRoundRect:
      // The corner radius is fixed at 20 pixels, whatever the size of the rectangle.
      return Fmt("<rect x=\"%dpx\" y=\"%dpx\" width=\"%dpx\" height=\"%dpx\" rx=\"%dpx\" ry=\"%dpx\" stroke=\"%s\" "
                 "stroke-width=\"%dpx\" fill=\"%s\"%s>%s</rect>",
                 X, Y, Width, Height, 20, 20, Line.c_str(), LineWidth, Fill.c_str(), Extra.c_str(),
                 SvgTitleElement(Title).c_str());
    default: break;
  }
  try {
    // Other shapes become a polygon of at most 1001 points. The returned count is clamped to the
    // buffer, and a count of zero or less makes SvgPolyElement return an empty text.
    std::vector<TPoint> P(1001);
    const int n = IEGetShapePoints(Shape, X, Y, Width, Height, 0, P.data(), int(P.size()));
    return SvgPolyElement(P.data(), std::clamp(n, 0, int(P.size())), true, LineWidth, LineColor, FillColor, Angle,
                          C, Transparency, Title);
  } catch (const std::exception&) {
    return {};  // a shape without an outline is left out
  }
}

std::string SvgImageElement(const TIEBitmap& Bitmap, int ImageFormat, int X, int Y, int Width, int Height,
                            int BorderWidth, int32_t BorderColor, double Angle, int Transparency,
                            const std::string& Title) {
  if (Bitmap.Width() < 2 || Bitmap.Height() < 2) return {};
  const std::string Ext = ExtensionOf(ImageFormat);
  // The I/O component takes a non-const bitmap, so it works on a copy and the caller's image stays
  // as it was.
  TIEBitmap Copy;
  Copy.Assign(Bitmap);
  TMemoryStream Text;
  {
    TDerorIrIO IO(&Copy);
    IO.SaveToText(Text, ImageFormat, ietfBase64);
    // A failed save shows up as a flag, not an exception. It is raised here so that a broken image
    // cannot end up in the document.
    if (IO.Aborting()) {
      const std::string Why = IO.LastError();
      throw EIEException("SVG: the embedded image could not be saved" + (Why.empty() ? "" : ": " + Why));
    }
  }
  std::string B64((const char*)Text.Memory(), size_t(Text.Size()));
  // Cuts the final line break, which would otherwise end up inside the href value.
  if (B64.size() > 2 && B64.compare(B64.size() - 2, 2, "\r\n") == 0) B64.resize(B64.size() - 2);
  const TPoint C{int32_t(int64_t(X) + Width / 2), int32_t(int64_t(Y) + Height / 2)};
  std::string R = Fmt(
      "<image x=\"%dpx\" y=\"%dpx\" width=\"%dpx\" height=\"%dpx\" xlink:href=\"data:image/%s;base64,%s\"%s "
      "alt=\"%s\">%s</image>",
      X, Y, Width, Height, Ext.c_str(), B64.c_str(), (SvgRotateAttr(Angle, C) + SvgOpacityAttr(Transparency)).c_str(),
      SvgEscapeText(Title).c_str(), SvgTitleElement(Title).c_str());
  // SVG paints in document order, so the border comes after the image to lie on top of it. With a
  // border colour of clNone this adds nothing.
  R += SvgShapeElement(iesRectangle, X, Y, Width, Height, BorderWidth, BorderColor, clNone, Angle, Transparency, 0, "");
  return R;
}

std::string SvgTextElement(const std::string& Text, const TIESvgFont& Font, int X, int Y, int Width, int Height,
                           TIEAlignment Alignment, TIELayout Layout, double Angle, int CenterX, int CenterY,
                           int Margin, int Transparency, const std::string& Title) {
  // The anchor tells the viewer which end of the text sits at x, so the text's width is not needed
  // here.
  int x;
  const char* Anchor;
  switch (Alignment) {
    case iejLeft: x = X + Margin; Anchor = "start"; break;
    case iejRight: x = X + Width - Margin; Anchor = "end"; break;
    default: x = X + Width / 2; Anchor = "middle"; break;
  }
  // y is a baseline: a character height below the top, the bottom less the
  // margin, or centred; the element says so ("alphabetic"), so viewers put
  // the text where it was measured.
  const int h = std::abs(Font.Height);
  int y;
  switch (Layout) {
    case ielTop: y = Y + Margin + h; break;
    case ielBottom: y = Y + Height - Margin; break;
    // Leaves equal space above and below the character height: with Y 0, Height 100 and h 20 the
    // baseline is 100 - 40 = 60.
    default: y = Y + Height - (Height - h) / 2; break;
  }
  // A name with spaces needs quotes in a font list. They are added before escaping, which turns
  // them into entities that an XML parser restores.
  std::string Family = Font.Name.find(' ') != std::string::npos ? "'" + Font.Name + "'" : Font.Name;
  Family = SvgEscapeText(Family) + ", Arial, Helvetica";
  std::string Extra;
  if (Font.Italic) Extra += " font-style=\"italic\"";
  if (Font.Bold) Extra += " font-weight=\"bold\"";
  // The centre comes from the caller, so several lines of one text box can turn together as a
  // block.
  Extra += SvgRotateAttr(Angle, {CenterX, CenterY}) + SvgOpacityAttr(Transparency);
  return Fmt("<text x=\"%dpx\" y=\"%dpx\" text-anchor=\"%s\" dominant-baseline=\"%s\" font-family=\"%s\" "
             "font-size=\"%dpt\" fill=\"%s\"%s>%s%s</text>",
             x, y, Anchor, "alphabetic", Family.c_str(), Font.Size, SvgColorText(Font.Color).c_str(), Extra.c_str(),
             SvgEscapeText(Text).c_str(), SvgTitleElement(Title).c_str());
}

// TIEWordWrapper splits the text through three callbacks: Measure gives a width, Fits judges it
// and Emit writes a line. They share y, the top of the next line, and append to R.
std::string SvgTextBox(const std::string& Text, const TIESvgFont& Font, int Left, int Top, int Right, int Bottom,
                       TIEAlignment Alignment, TIELayout Layout, double Angle, int Margin, int Transparency,
                       const std::string& Title) {
  std::string R;
  const int CX = Left + (Right - Left) / 2, CY = Top + (Bottom - Top) / 2;
  int y = Top + Margin;
  auto Trim = [](const std::string& S) {
    const size_t a = S.find_first_not_of(" \t\r\n"), b = S.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : S.substr(a, b - a + 1);
  };
  const std::string Whole = Trim(Text);
  TIEWordWrapper W;
  W.Measure = [&](const std::string& S) {
    return IEMeasureText(Font.Name, Font.Bold, Font.Italic, std::abs(Font.Height), S);
  };
  W.Fits = [&](double Width) { return Width + Left < Right - Margin; };
  W.Emit = [&](const std::string& Line, double LineHeight) {
    // Rounded up and at least 1, so that y moves down with each accepted line.
    const int lh = std::max(1, int(std::ceil(LineHeight)));
    // With Top 0, Bottom 50, Margin 5 and a line height of 16, lines start at 5 and 21; a third at
    // 37 would reach 53, past 45, and is refused.
    if (y + lh > Bottom - Margin) return false;
    if (!Whole.empty()) {
      // Text that fits on one line is placed in the full box, so Layout and Margin apply to it.
      // Wrapped lines are instead stacked from the top at y, in a box already reduced by the
      // margin, hence their margin of 0.
      if (Line == Whole)
        R += SvgTextElement(Line, Font, Left, Top, Right - Left, Bottom - Top, Alignment, Layout, Angle, CX, CY, Margin,
                            Transparency, Title);
      else if (!Trim(Line).empty())
        R += SvgTextElement(Line, Font, Left + Margin, y, Right - Left - 2 * Margin, Bottom - y, Alignment, ielTop,
                            Angle, CX, CY, 0, Transparency, Title);
    }
    // Blank lines write no element but still take up their height, which keeps the gaps between
    // paragraphs.
    y += lh;
    return true;
  };
  W.Run(Text);
  return R;
}

// Element is finished markup and goes in as it is; the URL is plain text and gets escaped.
std::string SvgLinkElement(const std::string& Element, const std::string& URL) {
  if (URL.empty()) return Element;
  return Fmt("<a href=\"%s\">", SvgEscapeText(URL).c_str()) + Element + "</a>";
}

namespace {

// The SVG text of a layer of a vector kind (borders inside the rectangle as
// on screen), or nothing for any other layer.
std::optional<std::string> SvgVectorLayer(const TIELayer& L) {
  // Multiplies the layer's opacity by the item's own transparency: 0.5 with 200 gives 100.
  const auto Transp = [&](int32_t T = 255) {
    return int(std::lround(std::clamp(L.Opacity, 0.0, 1.0) * std::clamp(T, 0, 255)));
  };
  const auto Box = [&](TIEShape Shape, int32_t BorderColor, int32_t BorderWidth, int32_t FillColor) {
    // A border wider than half the shorter side is cut back, so the reduced box cannot get a
    // negative size.
    const int b = BorderColor != clNone ? std::clamp(BorderWidth, 0, std::min(L.Width(), L.Height()) / 2) : 0;
    // SVG centres a stroke on the outline, so the box shrinks by the border width. A layer 100
    // wide at 0 with a border of 4 gives x 2 and width 96, and the stroke then covers exactly 0 to
    // 100.
    return SvgShapeElement(Shape, L.PosX + b / 2, L.PosY + b / 2, L.Width() - b, L.Height() - b, b,
                           b > 0 ? BorderColor : clNone, FillColor, 0, Transp(), 0, L.Name);
  };
  // Floor, unlike a cast, also moves negative positions down: -0.5 becomes -1.
  const auto Pt = [](TIELayerPoint p) { return TPoint{int32_t(std::floor(p.X)), int32_t(std::floor(p.Y))}; };
  if (auto* S = dynamic_cast<const TIEShapeLayer*>(&L)) return Box(S->Shape, S->BorderColor, S->BorderWidth, S->FillColor);
  // A line width below 1 is still drawn 1 pixel wide.
  if (auto* Li = dynamic_cast<const TIELineLayer*>(&L))
    return SvgLineElement(Pt(Li->StartPoint()), Pt(Li->EndPoint()), std::max(1, Li->LineWidth), Li->LineColor,
                          Transp(Li->LineTransparency), L.Name);
  if (auto* P = dynamic_cast<const TIEPolylineLayer*>(&L)) {
    std::vector<TDPoint> D;
    for (const TIELayerPoint& p : P->Points()) D.push_back({p.X, p.Y});
    return SvgPolyElementF(D.data(), int(D.size()), P->Closed, std::max(0, P->BorderWidth), P->BorderColor,
                           P->Closed ? P->FillColor : clNone, 0, {}, Transp(P->LineTransparency), L.Name);
  }
  if (auto* T = dynamic_cast<const TIETextLayer*>(&L)) {
    TIESvgFont F;
    F.Name = T->FontName;
    // Size, in points, is what the element states, while Height, in pixels, drives measuring and
    // placing. Both must describe the same font or the text will not sit where it was measured.
    F.Size = int(std::lround(T->FontSize));
    F.Height = -int(std::lround(T->FontPixels()));
    F.Color = T->FontColor;
    F.Bold = T->Bold;
    F.Italic = T->Italic;
    const int b = T->BorderColor != clNone ? std::max(0, T->BorderWidth) : 0;
    // The box comes first so that the text is painted over its fill. The border width serves as
    // the text's margin.
    return Box(iesRectangle, T->BorderColor, T->BorderWidth, T->FillColor) +
           SvgTextBox(T->Text, F, L.PosX, L.PosY, L.PosX + L.Width(), L.PosY + L.Height(), iejLeft, ielTop, 0, b,
                      Transp(), L.Name);
  }
  // No value is different from an empty text: an empty text means a vector layer with nothing to
  // draw, and SvgAddLayers then does not fall back to an image.
  return std::nullopt;
}

}  // namespace

void SvgAddLayers(std::vector<std::string>& Lines, TIEView& View, int ImageFormat, int ViewBox[4],
                  TProgressRec& Progress) {
  TIELayerList* L = View.GetLayerList();
  ViewBox[0] = ViewBox[1] = ViewBox[2] = ViewBox[3] = 0;
  if (L == nullptr) return;
  int64_t X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  bool Any = false;
  const int Count = L->Count();
  for (int i = 0; i < Count; ++i) {
    Progress.DoProgress(int(std::lround(double(i) / Count * 100)));
    TIELayer& Layer = (*L)[i];
    // Layer 0 counts even when hidden, so the document keeps the extent of the background. Visible
    // masks count too, although they are skipped below.
    if (i == 0 || Layer.Visible) {
      // The rectangle of the layers: what a viewer of the view shows.
      const int64_t lx = Layer.PosX, ly = Layer.PosY;
      const int64_t rx = lx + Layer.Width(), ry = ly + Layer.Height();
      // The first rectangle replaces the zeros; merging with them would always pull the origin
      // into the box.
      if (!Any) {
        X1 = lx, Y1 = ly, X2 = rx, Y2 = ry;
        Any = true;
      } else {
        X1 = std::min(X1, lx), Y1 = std::min(Y1, ly), X2 = std::max(X2, rx), Y2 = std::max(Y2, ry);
      }
    }
    if (!Layer.Visible || Layer.IsMask) continue;
    std::string Text;
    // Declared outside the branch so that whatever IEDrawableLayer stores in it outlives the use
    // of IL.
    std::unique_ptr<TIEImageLayer> Drawn;
    // A layer with another blend operation is not written as vector elements and takes the image
    // route instead.
    std::optional<std::string> Vector = Layer.Operation == ielNormal ? SvgVectorLayer(Layer) : std::nullopt;
    if (Vector)
      Text = *Vector;
    else if (TIEImageLayer* IL = IEDrawableLayer(Layer, Drawn))
      Text = SvgImageElement(IL->Bitmap(), ImageFormat, Layer.PosX, Layer.PosY, Layer.Width(), Layer.Height(), 0,
                             clNone, 0, int(std::lround(std::clamp(Layer.Opacity, 0.0, 1.0) * 255)), Layer.Name);
    if (!Text.empty()) Lines.push_back(Text);
  }
  auto Clamp = [](int64_t V) { return int(std::clamp<int64_t>(V, INT32_MIN, INT32_MAX)); };
  // The sums above are 64-bit, so extreme positions are clamped here and do not wrap.
  ViewBox[0] = Clamp(X1);
  ViewBox[1] = Clamp(Y1);
  ViewBox[2] = Clamp(X2 - X1);
  ViewBox[3] = Clamp(Y2 - Y1);
}

void WriteSvgStream(const std::string& FileName, TStream* Stream, TIEView* View, TIEBitmap& Bitmap,
                    int32_t ImageFormat, TProgressRec& Progress) {
  std::vector<std::string> Lines;
  int Box[4] = {0, 0, Bitmap.Width(), Bitmap.Height()};
  // The layer list is consulted only for a view that reports itself as the single-image kind.
  TIELayerList* L = View != nullptr && View->IsDerorIrView() ? View->GetLayerList() : nullptr;
  if (L != nullptr && !L->IsEmpty()) {
    SvgAddLayers(Lines, *View, ImageFormat, Box, Progress);
  } else {
    const std::string E =
        SvgImageElement(Bitmap, ImageFormat, 0, 0, Bitmap.Width(), Bitmap.Height(), 1, clNone, 0, 255, "");
    if (!E.empty()) Lines.push_back(E);
  }
  // Has to be tested before the root tag goes in, since from then on the list is not empty.
  if (Lines.empty()) {
    IEFail(Progress, "SVG: there is nothing to write (no visible layer, or an image smaller than 2 x 2 pixels)");
    return;
  }
  // The view box starts at the layers' top left corner, which may be negative, so layers left of
  // or above zero still show.
  Lines.insert(Lines.begin(),
               Fmt("<svg width=\"%dpx\" height=\"%dpx\" viewBox=\"%d %d %d %d\" version=\"1.1\"", Box[2], Box[3],
                   Box[0], Box[1], Box[2], Box[3]) +
                   " xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">");
  // Position 1 puts the comment just inside the root element.
  Lines.insert(Lines.begin() + 1, Fmt("<!-- %s -->", ("Created with DerorIr " + std::string(kPackVersion) + " - " + kSite).c_str()));
  Lines.push_back("</svg>");
  // One routine serves both targets, so a stream and a file receive the same bytes, each line
  // ending in CR LF.
  auto Write = [&](TStream& S) {
    for (const std::string& Line : Lines) {
      S.WriteBuffer(Line.data(), int64_t(Line.size()));
      S.WriteBuffer("\r\n", 2);
    }
  };
  if (Stream != nullptr)
    Write(*Stream);
  else
    AtomicWriteFile(FileName, Write);
}
