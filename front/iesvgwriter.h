// The SVG writer: documents that show the layers of an image view as SVG
// elements, or a bitmap as one embedded raster image. Output only.
//
// The element writers are also what layers use to give their own SVG text,
// so their arguments and output are an interface. Common conventions:
// colours are 0x00BBGGRR with 0x1FFFFFFF (clNone) as "no colour";
// transparency runs from 0 (invisible) to 255 (opaque); angles are degrees,
// counter-clockwise positive, turning about a centre; every writer returns
// an empty text when there is nothing to write. Texts are UTF-8 and the
// document is UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/document/iepdfbuilder.h"
#include "codecs/document/ievectorfile.h"  // TIEAlignment
#include "platform/bitmap/iebitmap.h"

class TIEView;
struct TProgressRec;

enum TIELayout { ielTop, ielBottom, ielCenter };

// A font as the text writers take it.
struct TIESvgFont {
  std::string Name = "Arial";
  int Size = 10;          // points
  int Height = -13;       // pixels (negative: character height)
  int32_t Color = 0;      // 0x00BBGGRR
  bool Bold = false, Italic = false;
};

// Attribute texts.
std::string SvgEscapeText(const std::string& Text);
std::string SvgColorText(int32_t Color);
std::string SvgTitleElement(const std::string& Title);
std::string SvgRotateAttr(double Angle, TPoint Center);
std::string SvgOpacityAttr(int Transparency);

// Element writers.
std::string SvgLineElement(TPoint P1, TPoint P2, int LineWidth, int32_t LineColor, int Transparency,
                           const std::string& Title);
std::string SvgPolyElement(const TPoint* Points, int PointCount, bool Closed, int LineWidth, int32_t LineColor,
                           int32_t FillColor, double Angle, TPoint Center, int Transparency,
                           const std::string& Title);
std::string SvgPolyElementF(const TDPoint* Points, int PointCount, bool Closed, int LineWidth, int32_t LineColor,
                            int32_t FillColor, double Angle, TPoint Center, int Transparency,
                            const std::string& Title);
std::string SvgShapeElement(TIEShape Shape, int X, int Y, int Width, int Height, int LineWidth, int32_t LineColor,
                            int32_t FillColor, double Angle, int Transparency, int ShapeModifier,
                            const std::string& Title);
// The bitmap saved in ImageFormat, base64 in a data URL. Save failures of
// the embedded image raise.
std::string SvgImageElement(const TIEBitmap& Bitmap, int ImageFormat, int X, int Y, int Width, int Height,
                            int BorderWidth, int32_t BorderColor, double Angle, int Transparency,
                            const std::string& Title);
std::string SvgTextElement(const std::string& Text, const TIESvgFont& Font, int X, int Y, int Width, int Height,
                           TIEAlignment Alignment, TIELayout Layout, double Angle, int CenterX, int CenterY,
                           int Margin, int Transparency, const std::string& Title);
// Text word-wrapped into Rect (left, top, right, bottom): one text element
// per line; lines that would pass the bottom less Margin are left out.
std::string SvgTextBox(const std::string& Text, const TIESvgFont& Font, int Left, int Top, int Right, int Bottom,
                       TIEAlignment Alignment, TIELayout Layout, double Angle, int Margin, int Transparency,
                       const std::string& Title);
std::string SvgLinkElement(const std::string& Element, const std::string& URL);

// Adds the SVG text of the view's visible, non-mask layers to Lines and
// sets ViewBox (x, y, width, height) to the rectangle the layers cover.
void SvgAddLayers(std::vector<std::string>& Lines, TIEView& View, int ImageFormat, int ViewBox[4],
                  TProgressRec& Progress);

// The document: the view's layers, or without a view (or a view without
// layers) the bitmap as one image. Written to Stream when given, else to
// FileName (replaced atomically). Nothing to write sets the aborting flag
// and writes nothing.
void WriteSvgStream(const std::string& FileName, TStream* Stream, TIEView* View, TIEBitmap& Bitmap,
                    int32_t ImageFormat, TProgressRec& Progress);
