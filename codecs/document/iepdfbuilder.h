// TIEPDFBuilder: writes PDF 1.4 documents. It collects pages with their
// content, one resources dictionary shared by every page (images, fonts,
// transparency states) and the document information, and writes the whole
// file in one pass with a classic cross-reference table.
//
// Coordinates of the drawing operations are points from the top-left corner
// of the current page; each operation appends one save-restore block to the
// page's content. Image data move to unnamed temporary files as soon as each
// image is complete, so a long document keeps only page content in memory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/document/iepdfobjects.h"
#include "record/ioparamtypes.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/bitmap/ielayers.h"

class TIOParams;
struct TProgressRec;

// Points of the drawing operations.
struct TPoint {
  int32_t x = 0, y = 0;
};
struct TDPoint {
  double X = 0, Y = 0;
};
// An integer rectangle (left, top, right, bottom).
struct TRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
};

enum TIEPDFRenderingMode { iepdfFillText, iepdfStrokeText, iepdfFillStroke };
enum TIEPDFEndingCap { iepdfButtCaps, iepdfRoundCaps, iepdfProjectingSqCaps };

// The shape kinds of the shape drawing (TIEShape, ielayers.h): an ellipse
// is drawn as curves, every other kind as the outline IEGetShapePoints gives.
// The outline of Shape in the rectangle at (X, Y) of Width x Height, turned
// by Angle degrees about its centre, into at most MaxPoints points; returns
// the number of points (0 for a kind without an outline).
int IEGetShapePoints(TIEShape Shape, int X, int Y, int Width, int Height, int Angle, TPoint* Points,
                     int MaxPoints);

// A font as the text operations take it: name, styles and colour
// (0x00BBGGRR).
struct TIEPDFFont {
  std::string Name = "Arial";
  bool Bold = false, Italic = false;
  int32_t Color = 0;
};

class TIEPDFBuilder {
public:
  TIEPDFBuilder();
  ~TIEPDFBuilder();
  TIEPDFBuilder(const TIEPDFBuilder&) = delete;
  TIEPDFBuilder& operator=(const TIEPDFBuilder&) = delete;

  // Adds a page of that size in points and makes it the current page;
  // returns its index. A side below 1 point is taken as 1.
  int AddPage(int PaperWidth, int PaperHeight);
  int AddPage(TIOPDFPaperSize Size);
  int PageCount() const { return (int)pages.size(); }
  int CurrentPageIndex() const { return fPageIndex; }
  void SetCurrentPageIndex(int Value);

  // A page that shows the bitmap fitted into PDF_PaperWidth x
  // PDF_PaperHeight less PDF_PageMargin (PDF_ImageOptions: shrink only,
  // centred); without a paper size the page takes the bitmap's size plus
  // the margins. Raises EIEException for an empty bitmap.
  int AddPageWithImage(const TIEBitmap& Bitmap, TIOParams& IOParams);
  int AddPageWithImage(const TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress);
  // A page of PDF_PaperWidth x PDF_PaperHeight on which the visible layers
  // that are not masks are drawn, bottom first, at their positions (pixels
  // taken as points). Without a paper size the page takes the layers'
  // extent plus PDF_PageMargin on each side.
  int AddPageWithLayers(TIELayerList& Layers, TIOParams& IOParams);
  int AddPageWithLayers(TIELayerList& Layers, TIOParams& IOParams, TProgressRec& Progress);

  // The image with its top-left corner at (X, Y), Width x Height points
  // (0 the bitmap's size, -1 the other side's aspect), turned by Rotation
  // degrees about its centre, with fill alpha Opacity. The coding comes from
  // PDF_Compression; alpha becomes a soft mask. Bitmaps other than ie1g and
  // ie24RGB are written as ie24RGB.
  void AddImage(double X, double Y, int Width, int Height, const TIEBitmap& Bitmap, double Rotation,
                double Opacity, TIOParams& IOParams, TProgressRec& Progress);
  void AddImage(double X, double Y, int Width, int Height, const TIEBitmap& Bitmap, double Rotation,
                double Opacity, TIOPDFCompression Compression);

  // One line of text with its top-left corner at (X, Y) in the base font
  // FontName (one of the 14 standard fonts; any other name shows with the
  // first registered font). Text is UTF-8, shown in WinAnsi encoding.
  void AddText(double X, double Y, const std::string& Text, double FontSize, const std::string& FontName,
               double Rotation, int32_t FillColor, double FillOpacity, int32_t BorderColor, double BorderOpacity,
               TIEPDFRenderingMode RenderingMode, double LineWidth);
  // The same with the base font chosen from a font's name and styles.
  void AddText(double X, double Y, const std::string& Text, double FontSize, const TIEPDFFont& Font,
               double Rotation, double Opacity);
  static std::string BaseFontOf(const TIEPDFFont& Font);
  // Text word-wrapped into Rect, one line after the other from its top,
  // each line at the rectangle's left. A line feed ends a line, a word
  // wider than the rectangle is broken between characters; lines that
  // would pass the bottom are left out (with a rotation every line is
  // drawn, each turning about its own top-left corner).
  void AddText(const TRect& Rect, const std::string& Text, double FontSize, const TIEPDFFont& Font, double Rotation,
               double Opacity);
  // An open polyline, or a closed polygon (Closed, or Filled: the outline
  // runs back to the first point and joins there).
  void AddLinePath(const std::vector<TDPoint>& Points, int32_t LineColor, double LineWidth, double LineOpacity,
                   TIEPDFEndingCap EndingCap, bool Filled, int32_t FillColor, double FillOpacity,
                   bool Closed = false);
  void AddLinePath(const TPoint* Points, int PointCount, int32_t LineColor, double LineWidth, double LineOpacity,
                   TIEPDFEndingCap EndingCap, bool Filled, int32_t FillColor, double FillOpacity,
                   bool Closed = false);
  // The ellipse inscribed in the rectangle of the two corners.
  void AddEllipse(double X1, double Y1, double X2, double Y2, int32_t LineColor, double LineWidth,
                  double LineOpacity, bool Filled, int32_t FillColor, double FillOpacity);
  // A shape in the rectangle of the two corners; false when it could not be
  // drawn.
  bool AddShape(double X1, double Y1, double X2, double Y2, TIEShape Shape, int Angle, int32_t LineColor,
                double LineWidth, double LineOpacity, bool Filled, int32_t FillColor, double FillOpacity);

  // Writes the document at the stream's position; offsets count from its
  // "%PDF-". Texts are UTF-8; CreationDateTime 0 is now (local time).
  void SaveToStream(TStream& fs, const std::string& PDF_Title, const std::string& PDF_Author,
                    const std::string& PDF_Subject, const std::string& PDF_Keywords, const std::string& PDF_Creator,
                    const std::string& PDF_Producer, double CreationDateTime);
  // The same into a file, replaced atomically.
  void SaveToFile(const std::string& FileName, const std::string& PDF_Title, const std::string& PDF_Author,
                  const std::string& PDF_Subject, const std::string& PDF_Keywords, const std::string& PDF_Creator,
                  const std::string& PDF_Producer, double CreationDateTime);

  // ---- what the drawing operations share ----
  void AddIndirectObject(TIEPDFObject* Obj);
  void AppendPageContent(int PageIndex, const std::string& Text);
  void FlipY(int PageIndex, double& Y) const;
  // The names of the graphics states of an alpha (defined at first use).
  std::string FillAlphaState(double Alpha);
  std::string StrokeAlphaState(double Alpha);
  TIEPDFDictionaryObject& Resources() { return *resources; }

  // Content operators (each starts with a line feed).
  static std::string OpSave() { return "\nq"; }
  static std::string OpRestore() { return "\nQ"; }
  static std::string OpTranslate(double tx, double ty);
  static std::string OpScale(double sx, double sy);
  static std::string OpRotate(double Degrees);
  static std::string OpFillColor(int32_t Color);
  static std::string OpStrokeColor(int32_t Color);

private:
  std::string AlphaState(double Alpha, bool Stroke);

  std::vector<TIEPDFObject*> indirectObjects;  // object n is entry n - 1 (not owning)
  std::vector<std::unique_ptr<TIEPDFDictionaryObject>> pages;
  std::vector<std::unique_ptr<TIEPDFStreamObject>> images;
  std::vector<std::unique_ptr<TIEPDFStreamObject>> contentStreams;
  std::unique_ptr<TIEPDFDictionaryObject> resources, catalog, info;
  std::vector<std::string> fonts;
  std::array<bool, 256> usedStrokeTransps{}, usedFillTransps{};
  std::vector<std::pair<double, double>> pagesSizes;
  int fPageIndex = 0;
};
