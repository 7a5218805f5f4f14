// PDF page loading: whether the PDF engine is there, recognising PDF
// content, rendering a page of a document into a bitmap at a requested size
// (the page kept in proportion), the document information as image
// parameters, and the document holder of the image view's PDF viewer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codecs/pdf/pdfiumlib.h"
#include "iebitmap.h"

class TIEView;
class TDerorIrIO;
class TIOParams;

enum TIEPdfPageRotation { ieprNormal, iepr90Clockwise, iepr180, iepr270Clockwise };

// Options of a viewer (a set of bits).
enum : unsigned {
  iepoAutoButtons = 1u << 0,
  iepoAnnotations = 1u << 1,
  iepoOptimizeForLCD = 1u << 2,
  iepoGrayScale = 1u << 3,
  iepoNoNativeText = 1u << 4,
  iepoForceHalfTone = 1u << 5,
  iepoPrinting = 1u << 6,
  iepoNoSmoothing = 1u << 7,
};
using TIEPdfOptions = unsigned;
constexpr TIEPdfOptions kIEPdfDefaultOptions = iepoAutoButtons | iepoAnnotations | iepoOptimizeForLCD;
// The engine's render flags of a set of options (the defaults give 0x03).
int PdfRenderFlags(TIEPdfOptions Options);

struct TIEPDFMetaData {
  std::string Title, Author, Subject, Keywords, Creator, Producer, CreationDate, ModDate;
  int FileVersion = 0;  // 14 for 1.4
};

// Loads the engine when needed; marks it active in the global settings.
// When it cannot be loaded: raises EIEException "A required library file
// (libdudav64.so) was not found in FOLDER; PDF documents cannot be opened"
// (or the reason a present file was refused) with RaiseError, else answers
// false.
bool IsPdfiumAvailable(bool RaiseError, bool CheckFile);
// Content test: the stream begins with "%PDF-" (the position is kept); never
// true without the engine.
bool IsPdfStream(TStream& Stream);

// The document holder of the image view's PDF viewer, or of a view-less
// load. Enable it before use (which makes the engine available or raises).
class TIEPdfViewerInteraction {
public:
  // Parent: the view (null for a view-less holder).
  explicit TIEPdfViewerInteraction(TIEView* Parent = nullptr);
  ~TIEPdfViewerInteraction();
  TIEPdfViewerInteraction(const TIEPdfViewerInteraction&) = delete;
  TIEPdfViewerInteraction& operator=(const TIEPdfViewerInteraction&) = delete;

  bool Enabled() const { return fEnabled; }
  void SetEnabled(bool Value);
  // Enabled and with a document object (the document may be closed).
  bool Active() const { return fEnabled && fDocument != nullptr; }
  TPdfDocument& Document();

  // Loads from the stream's position to its end. Params: where the
  // document information goes (a view's parameters), null for none.
  void LoadFromStream(TStream& Stream, const std::string& Password, TIOParams* Params = nullptr);
  void LoadFromFile(const std::string& FileName, const std::string& Password, TIOParams* Params = nullptr);
  // The document with every page, security removed, the file's version
  // kept; raises when it could not be written.
  void SaveToStream(TStream& Stream);
  // Through an atomic replace.
  void SaveToFile(const std::string& FileName);
  void Close();

  int PageCount();
  int PageIndex() const { return fPageIndex; }
  // Clamped to the pages; OnPageChange follows.
  void SetPageIndex(int Value);
  TIEPDFMetaData MetaData();
  void WriteMetaData(TIOParams& Dest);
  int RenderFlags() const { return PdfRenderFlags(Options); }
  bool DocModified() const { return fDocModified; }
  bool Modified() { return fDocModified || (fDocument != nullptr && fDocument->FormModified()); }
  void SetDocModified(bool Value) { fDocModified = Value; }

  TIEPdfPageRotation ViewRotation = ieprNormal;
  int32_t PageColor = 0xFFFFFF;  // 0x00BBGGRR
  TIEPdfOptions Options = kIEPdfDefaultOptions;
  TPdfDocumentLoadOption LoadOption = dloMMF;

  // The view's side: after every load and close (scroll to the top, show
  // the page), and after a page change.
  std::function<void()> OnReset;
  std::function<void()> OnPageChange;

private:
  void CheckActive() const;
  void Reset();
  TIEView* fParent;
  bool fEnabled = false;
  std::unique_ptr<TPdfDocument> fDocument;
  int fPageIndex = 0;
  bool fDocModified = false;
  bool fWasFormModified = false;
};

// Renders page PageIndex of Document into Bitmap (null: only the outputs)
// at the largest scale that fits Width x Height (scale 1 when either is
// below 1), turned by Rotation, on PageColor. OrigWidth/OrigHeight: the
// page in points; DpiX = DpiY = 72 x scale. False without drawing or
// writing the outputs when the page does not exist. Raises for a page
// without a usable size and for a render the limits record refuses.
bool RenderPdfPage(TIEBitmap* Bitmap, TPdfDocument& Document, int PageIndex, int Width, int Height, int& OrigWidth,
                   int& OrigHeight, int& DpiX, int& DpiY, TIEPdfPageRotation Rotation, int32_t PageColor, int Flags);
// Opens Stream in a view-less holder, renders the page (Flags < 0: the
// default flags), writes the document information into Dest; the page
// count, or -1 on any failure (its text in *Reason when given).
// Tests: how long the last file's document stays open after its last page
// load (Milliseconds < 0 leaves it), and how many documents file page loads
// have opened so far (Opens, when not null).
void PdfKeepDocumentForTests(int Milliseconds, int64_t* Opens);
// Failure texts of a document without pages (empty, or whose pages cannot
// be found) and of a broken cross-reference table nothing was recovered from.
extern const char* const kPdfNoPages;
extern const char* const kPdfBrokenXref;
// The opening reports of a kept document that the last stream page render on
// this thread reused, handed over once.
std::vector<std::string> PdfTakeReusedMessages();
int RenderPdfStreamPage(TIEBitmap* Bitmap, TIOParams* Dest, TStream& Stream, int PageIndex, int Width, int Height,
                        const std::string& Password, int& OrigWidth, int& OrigHeight, int& DpiX, int& DpiY,
                        TIEPdfPageRotation Rotation, int32_t PageColor, int Flags, std::string* Reason = nullptr);
// The viewer's page with its rotation, page colour and flags; the viewer's
// page count. Raises.
int RenderPdfViewerPage(TIEBitmap& Bitmap, TIEPdfViewerInteraction& Viewer, int PageIndex, int Width, int Height,
                        int& OrigWidth, int& OrigHeight, int& DpiX, int& DpiY);

