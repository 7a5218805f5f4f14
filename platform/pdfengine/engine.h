// Internals shared by the engine's translation units. Everything here is
// hidden; only the entries listed in dudav64.map leave the library.
#pragma once

#include "dudav64.h"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include <cstdint>
#include <string>
#include <vector>

#define DUDA_API extern "C" __attribute__((visibility("default")))

namespace duda {

struct Form;
struct Attachment;

struct Doc {
  fz_context* ctx = nullptr;       // this document's clone of the base context
  pdf_document* pdf = nullptr;
  unsigned char* data = nullptr;   // bytes the engine owns (file and callback loads, a salvaged copy)
  size_t size = 0;
  bool closed = false;             // FPDF_CloseDocument ran; freed when the last page goes
  bool xrefBroken = false;         // the cross-reference data did not lead to the document as stored
  bool repairSeen = false;         // the page tree was prepared after MuPDF repaired the file
  int livePages = 0;
  Form* form = nullptr;
  std::vector<Attachment*> attachments;  // handles given out, valid until the document goes
};

struct Page {
  Doc* doc = nullptr;
  pdf_page* page = nullptr;
  fz_rect bounds{};   // page box in display space (rotation applied), points
  fz_matrix ctm{};    // PDF user space -> display space
  fz_matrix inv{};    // display space -> PDF user space
};

struct Bitmap {
  unsigned char* buf = nullptr;
  int w = 0, h = 0, stride = 0, format = 0;
  bool owns = false;
};

// One character of a text page, in PDF user space (y up) like the
// documented interface reports it.
struct TextChar {
  uint32_t uc = 0;
  bool generated = false;  // inserted space or line break, no glyph
  double left = 0, right = 0, bottom = 0, top = 0;
  double ox = 0, oy = 0;   // origin
  float size = 0;
  int color = 0;           // 0xRRGGBB
  FS_MATRIX m{1, 0, 0, 1, 0, 0};
  std::string font;
  int fontFlags = 0;
  int weight = 400;
  float angle = 0;
};

struct WebLink {
  std::u16string url;
  int start = 0, count = 0;
  std::vector<FS_RECTF> rects;  // left, top, right, bottom
};

struct TextPage {
  std::vector<TextChar> chars;
  std::vector<FS_RECTF> rects;  // result of the last CountRects
};

struct Search {
  TextPage* tp = nullptr;
  std::u16string what;
  unsigned long flags = 0;
  int pos = 0;        // where the next forward search starts
  int resIndex = -1, resCount = 0;
};

struct LinkPage {
  std::vector<WebLink> links;
};

// Per-thread last error code.
void SetLastError(unsigned long code);

// The base context (made by FPDF_InitLibrary on first use).
fz_context* BaseContext();
// A clone of the base for a new document (null when out of memory).
fz_context* NewDocContext();
void DropDocContext(fz_context* ctx);
// Messages (engine_log.cpp). Log writes the debug log only (the engine's
// own trace); Note also keeps the text among the thread's messages, which a
// caller takes with DUDA_TakeMessages. LibraryMessage is MuPDF's error and
// warning callback.
void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LibraryMessage(void* user, const char* message);
// The thread's message count, and dropping the messages after the first
// Count (what an internal step reported that says nothing to a caller).
size_t MessageCount();
void ForgetMessagesAfter(size_t count);

// Capped allocation for the engine's own buffers (bitmaps, copies).
void* CapAlloc(size_t n);
void* CapRealloc(void* p, size_t n);
void CapFree(void* p);

// Limits the program hands down (engine_limits.cpp, DUDA_SetLimits). The
// memory budget of the whole engine; the most objects one document may make
// a walk visit (page-tree nodes, objects searched for pages, objects
// salvaged).
void SetMemoryCap(int64_t cap);
int64_t MaxObjects();
// The largest object number a file of Size bytes is taken to hold when its
// objects are found by a scan (MuPDF's repair, the salvage): MuPDF sizes its
// table by the largest number it meets, 40 bytes an entry, so one header
// "5988888 0 obj" in an 8 KB file cost 240 MB.
int MaxScannedObjectNumber(int64_t size);
// Why the content of the render running on this thread was cut (a content
// stream coded as an image, or decoding to more than its data can hold);
// RenderParts clears it before a render and fails the render when set.
void ClearContentRefusal();
const std::string& ContentRefusal();

// The page tree as a document is opened (engine_tree.cpp): walked, and
// replaced in memory by one flat node when damaged. Throws MuPDF errors.
struct TreeReport {
  int pages = 0;         // pages that load
  bool damaged = false;  // rebuilt: a loop, a wrong /Count, a kid that does not load, no tree at all
  bool missing = false;  // pages the tree names or counts are not among them
  bool noTree = false;   // the trailer leads to no page tree at all
  int claimed = 0;       // the pages the root's /Count claims, when the file has as many objects
};
// "; the page tree counts N pages, so M are lost" into Out when the root
// claims more pages than were found, else "".
void LostPages(const TreeReport& report, char* out, size_t outSize);
TreeReport PreparePageTree(fz_context* ctx, pdf_document* pdf, int64_t budget);

// Every object of a damaged file rewritten so that MuPDF's parser takes it,
// for MuPDF's repair to index (engine_salvage.cpp). An engine buffer (free
// with CapFree) and its size, or null when no object was found or memory
// ran out.
// Headers numbered beyond MaxScannedObjectNumber are left out; the largest
// such number is put in *outOfRange (0 when none).
unsigned char* SalvagePdf(const unsigned char* data, size_t size, int64_t maxObjects, size_t* outSize,
                          int64_t* outOfRange);

// Display-space rectangle for a device rectangle and rotation.
fz_matrix FitMatrix(const fz_rect& bounds, int startX, int startY, int sizeX, int sizeY, int rotate);

// Renders parts of a page (1 contents, 2 annotations, 4 form widgets) into a
// bitmap; highlightByType (8 colours 0xAARRGGBB by field type, or null)
// fills widget areas first.
bool RenderParts(Page* pg, Bitmap* bm, fz_matrix fit, int flags, int parts,
                 const unsigned int* highlightByType);
// A device that shows DeviceCMYK colours as other renderers do; it takes
// over Target. Page and Clip: the pixmap and area Target (a draw device
// with no transform) draws into, where an opaque photo may be painted
// straight in (PaintJpegAtDrawnSize); null: none is.
fz_device* NewCmykDevice(fz_context* ctx, fz_device* target, fz_pixmap* page = nullptr, fz_irect clip = {});
// The size MuPDF's image lookup measures for an image drawn by Ctm (its
// sides, at most the image's) and the power-of-two fractions it is decoded
// at: MuPDF's own choice (Theirs) and the one that still covers the area
// pixel for pixel (Ours, engine_image.cpp). False for what MuPDF decides
// alone: small or degenerate draws, images without a stored size.
struct DrawnFraction {
  int w = 0, h = 0, theirs = 0, ours = 0;
};
bool FractionFor(const fz_image* image, const fz_matrix& ctm, DrawnFraction& f);
// The image the device between the interpreter and the draw device is
// filling opaque on this thread (null otherwise), and that image decoded at
// the fraction F.ours and scaled row by row to the size the draw device
// would scale it to (engine_jpegscale.cpp): Ctm, W and H are then set for
// drawing it pixel for pixel. Null when the image is not one it takes (then
// nothing changed).
extern thread_local const fz_image* tOpaqueFill;
fz_pixmap* DecodeJpegAtDrawnSize(fz_context* ctx, fz_image* image, const DrawnFraction& f, const fz_irect* subarea,
                                 fz_matrix* ctm, int* w, int* h);
// The same rows painted straight into Page (RGB without alpha, drawn
// within Clip with nothing else pending), where the draw device would paint
// the scaled pixmap: true when painted; false when the image is not one it
// takes, with nothing painted.
bool PaintJpegAtDrawnSize(fz_context* ctx, fz_image* image, const fz_matrix& ctm, fz_pixmap* page,
                          const fz_irect& clip);
// A widget's field type as the interface numbers it (FPDF_FORMFIELD_*).
int FieldTypeOf(fz_context* ctx, pdf_annot* w);

// UTF-8 <-> UTF-16 helpers.
std::u16string Utf8ToUtf16(const char* s);
std::string Utf16ToUtf8(const unsigned short* s);
// Copies a UTF-16 text with its terminator into a caller's byte buffer when
// it fits; returns the byte count needed (terminator included).
unsigned long PutUtf16Bytes(const std::u16string& s, void* buffer, unsigned long buflen);

// Releases a document once it is closed and has no pages left.
void MaybeFreeDoc(Doc* d);

// Cuts a form environment off its document before the document goes (its
// later calls then do nothing).
void DetachForm(Form* f);
// Frees what a document's handles own (attachments), before it is dropped.
void FreeDocExtras(Doc* d);
// Loads page Index of a document (null and the last error set on failure).
Page* LoadPageObj(Doc* d, int index);
// Reads a page's box and transforms again after a change.
void ReloadGeometry(Page* pg);

// Unsupported-feature report for a document or page that is being loaded.
void ReportUnsupported(int code);

}  // namespace duda
