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
#include "imageio/iecodecs.h"
#include "imageio/params/ioparamsfields.h"
#include "platform/bitmap/iebitmap.h"

class TIOParams;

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

  // The image with its top-left corner at (X, Y), Width x Height points
  // (0 the bitmap's size, -1 the other side's aspect), turned by Rotation
  // degrees about its centre, with fill alpha Opacity. The coding comes from
  // PDF_Compression; alpha becomes a soft mask. Bitmaps other than ie1g and
  // ie24RGB are written as ie24RGB.
  void AddImage(double X, double Y, int Width, int Height, const TIEBitmap& Bitmap, double Rotation,
                double Opacity, TIOParams& IOParams, TProgressRec& Progress);
  void AddImage(double X, double Y, int Width, int Height, const TIEBitmap& Bitmap, double Rotation,
                double Opacity, TIOPDFCompression Compression);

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
