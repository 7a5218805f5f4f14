// libdudav64.so: the PDF engine's C interface. Every entry is extern "C",
// never throws and never lets a MuPDF error escape; failures come back as the
// documented failure value plus a per-thread code from FPDF_GetLastError.
// This header is the engine's own; callers reach the entries through dlsym.
#pragma once

#include <cstddef>

extern "C" {

typedef int FPDF_BOOL;
typedef int FPDF_RESULT;
// An unsigned long has 8 bytes on 64-bit Linux but 4 on 64-bit Windows, so a binding in another
// language must pick its integer type by platform, here and for the plain unsigned long
// parameters.
typedef unsigned long FPDF_DWORD;
typedef const char* FPDF_STRING;
typedef const char* FPDF_BYTESTRING;
// Text units are 16 bits wide, unlike wchar_t, which takes 4 bytes on Linux, so a wchar_t string
// cannot be cast to this. A UTF-16 character above U+FFFF takes two units.
typedef unsigned short FPDF_WCHAR;
typedef const unsigned short* FPDF_WIDESTRING;
typedef int FPDF_OBJECT_TYPE;
typedef int FPDF_FILEIDTYPE;
typedef float FS_FLOAT;

// The handle structs are declared without a body, so a caller can only hold a handle and pass it
// back. Separate struct names let the compiler refuse a page where a document is wanted; FPDF_HDC,
// a void pointer, gets no such check.
typedef struct fpdf_document_t__* FPDF_DOCUMENT;
typedef struct fpdf_page_t__* FPDF_PAGE;
typedef struct fpdf_bitmap_t__* FPDF_BITMAP;
typedef struct fpdf_textpage_t__* FPDF_TEXTPAGE;
typedef struct fpdf_schhandle_t__* FPDF_SCHHANDLE;
typedef struct fpdf_pagelink_t__* FPDF_PAGELINK;
typedef struct fpdf_form_handle_t__* FPDF_FORMHANDLE;
typedef struct fpdf_attachment_t__* FPDF_ATTACHMENT;
typedef struct fpdf_annotation_t__* FPDF_ANNOTATION;
typedef void* FPDF_HDC;

enum {
  // Since the code is kept per thread, a caller that opens a document on a worker thread must ask
  // for the error there; the same question on another thread tells nothing about that call.
  FPDF_ERR_SUCCESS = 0, FPDF_ERR_UNKNOWN = 1, FPDF_ERR_FILE = 2, FPDF_ERR_FORMAT = 3,
  FPDF_ERR_PASSWORD = 4, FPDF_ERR_SECURITY = 5, FPDF_ERR_PAGE = 6
};

// Render flags.
enum {
  // Single bits, joined with |: FPDF_ANNOT | FPDF_REVERSE_BYTE_ORDER is 0x11. The numbers are part
  // of the binary interface, because callers that bind through dlsym may carry their own copies of
  // them.
  FPDF_ANNOT = 0x01, FPDF_LCD_TEXT = 0x02, FPDF_NO_NATIVETEXT = 0x04, FPDF_GRAYSCALE = 0x08,
  FPDF_REVERSE_BYTE_ORDER = 0x10, FPDF_CONVERT_FILL_TO_STROKE = 0x20, FPDF_DEBUG_INFO = 0x80,
  FPDF_NO_CATCH = 0x100, FPDF_RENDER_LIMITEDIMAGECACHE = 0x200, FPDF_RENDER_FORCEHALFTONE = 0x400,
  FPDF_PRINTING = 0x800, FPDF_RENDER_NO_SMOOTHTEXT = 0x1000, FPDF_RENDER_NO_SMOOTHIMAGE = 0x2000,
  FPDF_RENDER_NO_SMOOTHPATH = 0x4000
};

// Bitmap formats.
enum { FPDFBitmap_Unknown = 0, FPDFBitmap_Gray = 1, FPDFBitmap_BGR = 2, FPDFBitmap_BGRx = 3, FPDFBitmap_BGRA = 4 };

// Save flags.
enum { FPDF_INCREMENTAL = 1, FPDF_NO_INCREMENTAL = 2, FPDF_REMOVE_SECURITY = 3 };

// Search flags.
enum { FPDF_MATCHCASE = 0x01, FPDF_MATCHWHOLEWORD = 0x02, FPDF_CONSECUTIVE = 0x04 };

// Object types (attachment values).
enum {
  FPDF_OBJECT_UNKNOWN = 0, FPDF_OBJECT_BOOLEAN = 1, FPDF_OBJECT_NUMBER = 2, FPDF_OBJECT_STRING = 3,
  FPDF_OBJECT_NAME = 4, FPDF_OBJECT_ARRAY = 5, FPDF_OBJECT_DICTIONARY = 6, FPDF_OBJECT_STREAM = 7,
  FPDF_OBJECT_NULLOBJ = 8, FPDF_OBJECT_REFERENCE = 9
};

// Form field types and form types.
enum {
  FPDF_FORMFIELD_UNKNOWN = 0, FPDF_FORMFIELD_PUSHBUTTON = 1, FPDF_FORMFIELD_CHECKBOX = 2,
  FPDF_FORMFIELD_RADIOBUTTON = 3, FPDF_FORMFIELD_COMBOBOX = 4, FPDF_FORMFIELD_LISTBOX = 5,
  FPDF_FORMFIELD_TEXTFIELD = 6, FPDF_FORMFIELD_SIGNATURE = 7
};
enum { FORMTYPE_NONE = 0, FORMTYPE_ACRO_FORM = 1, FORMTYPE_XFA_FULL = 2, FORMTYPE_XFA_FOREGROUND = 3 };

// Page-object flatten results.
enum { FLATTEN_FAIL = 0, FLATTEN_SUCCESS = 1, FLATTEN_NOTHINGTODO = 2 };

// Page modes.
enum {
  // Unknown is -1 and 0 is a real mode, so a plain test for non-zero would mix up the two.
  PAGEMODE_UNKNOWN = -1, PAGEMODE_USENONE = 0, PAGEMODE_USEOUTLINES = 1, PAGEMODE_USETHUMBS = 2,
  PAGEMODE_FULLSCREEN = 3, PAGEMODE_USEOC = 4, PAGEMODE_USEATTACHMENTS = 5
};

// Unsupported features reported to the handler.
enum {
  // These arrive as nType in FSDK_UnSupport_Handler. The numbering jumps from 8 to 11, where the
  // annotation kinds begin, so it cannot serve as a dense table index.
  FPDF_UNSP_DOC_XFAFORM = 1, FPDF_UNSP_DOC_PORTABLECOLLECTION = 2, FPDF_UNSP_DOC_ATTACHMENT = 3,
  FPDF_UNSP_DOC_SECURITY = 4, FPDF_UNSP_DOC_SHAREDREVIEW = 5, FPDF_UNSP_DOC_SHAREDFORM_ACROBAT = 6,
  FPDF_UNSP_DOC_SHAREDFORM_FILESYSTEM = 7, FPDF_UNSP_DOC_SHAREDFORM_EMAIL = 8,
  FPDF_UNSP_ANNOT_3DANNOT = 11, FPDF_UNSP_ANNOT_MOVIE = 12, FPDF_UNSP_ANNOT_SOUND = 13,
  FPDF_UNSP_ANNOT_SCREEN_MEDIA = 14, FPDF_UNSP_ANNOT_SCREEN_RICHMEDIA = 15,
  FPDF_UNSP_ANNOT_ATTACHMENT = 16, FPDF_UNSP_ANNOT_SIG = 17
};

// In PDF's order, x' = a*x + c*y + e and y' = b*x + d*y + f. With {2, 0, 0, 2, 10, 20} the point
// (1, 1) lands on (12, 22).
typedef struct FS_MATRIX_ { float a, b, c, d, e, f; } FS_MATRIX;
// The order is left, top, right, bottom. In page space y grows upwards, so top is normally the
// larger of the two vertical values.
typedef struct _FS_RECTF_ { float left, top, right, bottom; } FS_RECTF;
typedef struct FS_SIZEF_ { float width, height; } FS_SIZEF;
typedef struct FS_POINTF_ { float x, y; } FS_POINTF;

typedef struct FPDF_BSTR_ { char* str; int len; } FPDF_BSTR;

typedef struct FPDF_LIBRARY_CONFIG_ {
  // The version tells how much of the block the caller filled in. New members can therefore only
  // go at the end: moving or inserting one would shift the offsets that callers built earlier rely
  // on.
  int version;
  // No count travels with the array, so a null pointer has to end the list of paths.
  const char** m_pUserFontPaths;
  void* m_pIsolate;
  unsigned int m_v8EmbedderSlot;
  void* m_pPlatform;
  int m_RendererType;
} FPDF_LIBRARY_CONFIG;

typedef struct {
  // The length is fixed before loading starts, since there is no callback to ask for it later.
  unsigned long m_FileLen;
  // Random access: position counts from the start of the file and successive calls need not be in
  // order. The callback fills pBuf with size bytes and returns non-zero, or returns 0 on failure;
  // m_Param comes back as param so that it can find its file.
  int (*m_GetBlock)(void* param, unsigned long position, unsigned char* pBuf, unsigned long size);
  void* m_Param;
} FPDF_FILEACCESS;

typedef struct FPDF_FILEWRITE_ {
  int version;
  // There is no user-data member. A caller puts this block first in a larger struct of its own and
  // casts pThis back to reach its output. Blocks are to be appended in the order they arrive;
  // returning 0 reports a failed write.
  int (*WriteBlock)(struct FPDF_FILEWRITE_* pThis, const void* pData, unsigned long size);
} FPDF_FILEWRITE;

typedef struct _UNSUPPORT_INFO {
  int version;
  void (*FSDK_UnSupport_Handler)(struct _UNSUPPORT_INFO* pThis, int nType);
} UNSUPPORT_INFO;

typedef struct FPDF_CharsetFontMap_ { int charset; const char* fontname; } FPDF_CharsetFontMap;

typedef struct _FPDF_SYSFONTINFO {
  // As with the other callback blocks, pThis is the only way back to the caller's state. The block
  // must stay alive while it is installed, because the engine calls through these pointers later,
  // not just during FPDF_SetSystemFontInfo.
  int version;
  void (*Release)(struct _FPDF_SYSFONTINFO* pThis);
  void (*EnumFonts)(struct _FPDF_SYSFONTINFO* pThis, void* pMapper);
  // The returned pointer is the caller's own font handle, which comes back as hFont in the calls
  // below until DeleteFont ends its use. Null means that no font was found.
  void* (*MapFont)(struct _FPDF_SYSFONTINFO* pThis, int weight, FPDF_BOOL bItalic, int charset,
                   int pitch_family, const char* face, FPDF_BOOL* bExact);
  void* (*GetFont)(struct _FPDF_SYSFONTINFO* pThis, const char* face);
  // A size query and a copy in one: the result is the number of bytes needed, so a first call with
  // too small a buffer tells how much to allocate. Table 0 asks for the whole font file, other
  // values for one table by its tag.
  unsigned long (*GetFontData)(struct _FPDF_SYSFONTINFO* pThis, void* hFont, unsigned int table,
                               unsigned char* buffer, unsigned long buf_size);
  unsigned long (*GetFaceName)(struct _FPDF_SYSFONTINFO* pThis, void* hFont, char* buffer,
                               unsigned long buf_size);
  int (*GetFontCharset)(struct _FPDF_SYSFONTINFO* pThis, void* hFont);
  void (*DeleteFont)(struct _FPDF_SYSFONTINFO* pThis, void* hFont);
} FPDF_SYSFONTINFO;

typedef struct _FPDF_SYSTEMTIME {
  unsigned short wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
} FPDF_SYSTEMTIME;

// The engine supplies this function through FFI_SetTimer and the host calls it at each interval,
// passing the id that FFI_SetTimer returned. FFI_KillTimer names the timer by the same id.
typedef void (*TimerCallback)(int idEvent);

// The form-fill block; the engine reads the members of version 1 only (a
// version 2 block is accepted, its extra members are ignored).
typedef struct _FPDF_FORMFILLINFO {
  // Members up to m_pJsPlatform keep their offsets in a version 2 block, which is why the longer
  // block can be accepted and its tail left unread.
  int version;
  void (*Release)(struct _FPDF_FORMFILLINFO* pThis);
  void (*FFI_Invalidate)(struct _FPDF_FORMFILLINFO* pThis, FPDF_PAGE page, double left, double top,
                         double right, double bottom);
  void (*FFI_OutputSelectedRect)(struct _FPDF_FORMFILLINFO* pThis, FPDF_PAGE page, double left,
                                 double top, double right, double bottom);
  void (*FFI_SetCursor)(struct _FPDF_FORMFILLINFO* pThis, int nCursorType);
  int (*FFI_SetTimer)(struct _FPDF_FORMFILLINFO* pThis, int uElapse, TimerCallback lpTimerFunc);
  void (*FFI_KillTimer)(struct _FPDF_FORMFILLINFO* pThis, int nTimerID);
  FPDF_SYSTEMTIME (*FFI_GetLocalTime)(struct _FPDF_FORMFILLINFO* pThis);
  void (*FFI_OnChange)(struct _FPDF_FORMFILLINFO* pThis);
  FPDF_PAGE (*FFI_GetPage)(struct _FPDF_FORMFILLINFO* pThis, FPDF_DOCUMENT document, int nPageIndex);
  FPDF_PAGE (*FFI_GetCurrentPage)(struct _FPDF_FORMFILLINFO* pThis, FPDF_DOCUMENT document);
  int (*FFI_GetRotation)(struct _FPDF_FORMFILLINFO* pThis, FPDF_PAGE page);
  void (*FFI_ExecuteNamedAction)(struct _FPDF_FORMFILLINFO* pThis, FPDF_BYTESTRING namedAction);
  // The length is passed along with the text, so a host should rely on valueLen and copy what it
  // wants to keep before returning.
  void (*FFI_SetTextFieldFocus)(struct _FPDF_FORMFILLINFO* pThis, FPDF_WIDESTRING value,
                                FPDF_DWORD valueLen, FPDF_BOOL is_focus);
  void (*FFI_DoURIAction)(struct _FPDF_FORMFILLINFO* pThis, FPDF_BYTESTRING bsURI);
  // fPosArray holds sizeofArray floats whose meaning depends on zoomMode, so the count has to be
  // checked before an element is read.
  void (*FFI_DoGoToAction)(struct _FPDF_FORMFILLINFO* pThis, int nPageIndex, int zoomMode,
                           float* fPosArray, int sizeofArray);
  void* m_pJsPlatform;
} FPDF_FORMFILLINFO;

// The entries, in groups.
// Library
void FPDF_InitLibrary();
void FPDF_InitLibraryWithConfig(const FPDF_LIBRARY_CONFIG* config);
void FPDF_DestroyLibrary();
void FPDF_SetSandBoxPolicy(FPDF_DWORD policy, FPDF_BOOL enable);
void FPDF_SetTypefaceAccessibleFunc(void* func);
void FPDF_SetPrintTextWithGDI(FPDF_BOOL use_gdi);
FPDF_BOOL FPDF_SetPrintMode(int mode);
void FPDF_InitEmbeddedLibraries(const char* resourcePath);
FPDF_BOOL FSDK_SetUnSpObjProcessHandler(UNSUPPORT_INFO* unsp_info);
unsigned long FPDF_GetLastError();
const char* FPDF_GetRecommendedV8Flags();
void* FPDF_GetArrayBufferAllocatorSharedInstance();
// FPDF_BStr_Init comes before the first Set, and Clear after the last use. FPDF_RESULT is 0 on
// success, the opposite of FPDF_BOOL. A length of -1 lets Set measure cstr itself.
FPDF_RESULT FPDF_BStr_Init(FPDF_BSTR* bstr);
FPDF_RESULT FPDF_BStr_Set(FPDF_BSTR* bstr, const char* cstr, int length);
FPDF_RESULT FPDF_BStr_Clear(FPDF_BSTR* bstr);

// Documents
FPDF_DOCUMENT FPDF_LoadDocument(FPDF_STRING file_path, FPDF_BYTESTRING password);
// An int size ends at 2147483647 bytes; larger buffers need FPDF_LoadMemDocument64. By PDFium's
// contract the data is not copied, so it must stay in place and unchanged until
// FPDF_CloseDocument.
FPDF_DOCUMENT FPDF_LoadMemDocument(const void* data_buf, int size, FPDF_BYTESTRING password);
FPDF_DOCUMENT FPDF_LoadMemDocument64(const void* data_buf, size_t size, FPDF_BYTESTRING password);
FPDF_DOCUMENT FPDF_LoadCustomDocument(FPDF_FILEACCESS* pFileAccess, FPDF_BYTESTRING password);
FPDF_DOCUMENT FPDF_CreateNewDocument();
void FPDF_CloseDocument(FPDF_DOCUMENT document);
// The version is ten times the PDF number: 14 stands for 1.4 and 17 for 1.7. FPDF_SaveWithVersion
// takes the same form.
FPDF_BOOL FPDF_GetFileVersion(FPDF_DOCUMENT doc, int* fileVersion);
FPDF_BOOL FPDF_DocumentHasValidCrossReferenceTable(FPDF_DOCUMENT document);
unsigned long FPDF_GetDocPermissions(FPDF_DOCUMENT document);
int FPDF_GetSecurityHandlerRevision(FPDF_DOCUMENT document);
int FPDF_GetPageCount(FPDF_DOCUMENT document);
unsigned long FPDF_GetFileIdentifier(FPDF_DOCUMENT document, FPDF_FILEIDTYPE id_type, void* buffer, unsigned long buflen);
// Sizes here are bytes, terminator included, though the text is UTF-16: "Title" needs (5 + 1) * 2
// = 12. Call once with no buffer to learn the size, then again with one that large.
unsigned long FPDF_GetMetaText(FPDF_DOCUMENT document, FPDF_BYTESTRING tag, void* buffer, unsigned long buflen);
unsigned long FPDF_GetPageLabel(FPDF_DOCUMENT document, int page_index, void* buffer, unsigned long buflen);
int FPDFDoc_GetPageMode(FPDF_DOCUMENT document);
FPDF_BOOL FPDFCatalog_IsTagged(FPDF_DOCUMENT document);
int FPDF_GetFormType(FPDF_DOCUMENT document);
FPDF_BOOL FPDF_LoadXFA(FPDF_DOCUMENT document);
// Flags takes one save value, not a combination: FPDF_INCREMENTAL | FPDF_NO_INCREMENTAL is 3, the
// same number as FPDF_REMOVE_SECURITY.
FPDF_BOOL FPDF_SaveAsCopy(FPDF_DOCUMENT document, FPDF_FILEWRITE* pFileWrite, FPDF_DWORD flags);
FPDF_BOOL FPDF_SaveWithVersion(FPDF_DOCUMENT document, FPDF_FILEWRITE* pFileWrite, FPDF_DWORD flags, int fileVersion);
// The range counts pages from 1 while index counts from 0. "1,3,5-7" with index 2 brings in five
// pages, which become indices 2 to 6 of dest_doc; pages that stood there move back by five. A null
// range takes all pages.
FPDF_BOOL FPDF_ImportPages(FPDF_DOCUMENT dest_doc, FPDF_DOCUMENT src_doc, FPDF_BYTESTRING pagerange, int index);
// Each output page holds x times y source pages: ten pages on a 2 by 2 grid give three sheets, the
// last half full. The result is a new document that the caller closes separately.
FPDF_DOCUMENT FPDF_ImportNPagesToOne(FPDF_DOCUMENT src_doc, float output_width, float output_height, size_t num_pages_on_x_axis, size_t num_pages_on_y_axis);
FPDF_BOOL FPDF_CopyViewerPreferences(FPDF_DOCUMENT dest_doc, FPDF_DOCUMENT src_doc);

// Pages
FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int page_index);
void FPDF_ClosePage(FPDF_PAGE page);
float FPDF_GetPageWidthF(FPDF_PAGE page);
double FPDF_GetPageWidth(FPDF_PAGE page);
float FPDF_GetPageHeightF(FPDF_PAGE page);
double FPDF_GetPageHeight(FPDF_PAGE page);
FPDF_BOOL FPDF_GetPageBoundingBox(FPDF_PAGE page, FS_RECTF* rect);
FPDF_BOOL FPDF_GetPageSizeByIndexF(FPDF_DOCUMENT document, int page_index, FS_SIZEF* size);
int FPDF_GetPageSizeByIndex(FPDF_DOCUMENT document, int page_index, double* width, double* height);
void FPDF_RenderPage(FPDF_HDC dc, FPDF_PAGE page, int start_x, int start_y, int size_x, int size_y, int rotate, int flags);
// The size is that of the whole scaled page, not of the bitmap: a 612 by 792 page at double scale
// takes 1224 by 1584. A tile is drawn by a negative start. Rotate counts quarter turns clockwise,
// 0 to 3. Nothing is returned, so a refused render shows only through DUDA_TakeRenderRefusal on
// this thread.
void FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x, int size_y, int rotate, int flags);
void FPDF_RenderPageBitmapWithMatrix(FPDF_BITMAP bitmap, FPDF_PAGE page, const FS_MATRIX* matrix, const FS_RECTF* clipping, int flags);
// Pass the same start, size and rotate as the render, or the points will not match the picture.
// Device y grows downwards and page y upwards: at 612 by 792 unrotated, device (0, 0) is page (0,
// 792) when the page's origin is its lower left corner.
FPDF_BOOL FPDF_DeviceToPage(FPDF_PAGE page, int start_x, int start_y, int size_x, int size_y, int rotate, int device_x, int device_y, double* page_x, double* page_y);
FPDF_BOOL FPDF_PageToDevice(FPDF_PAGE page, int start_x, int start_y, int size_x, int size_y, int rotate, double page_x, double page_y, int* device_x, int* device_y);
FPDF_PAGE FPDFPage_New(FPDF_DOCUMENT document, int page_index, double width, double height);
// Later pages move down by one index, so several pages are deleted from the highest index to the
// lowest.
void FPDFPage_Delete(FPDF_DOCUMENT document, int page_index);
int FPDFPage_GetRotation(FPDF_PAGE page);
void FPDFPage_SetRotation(FPDF_PAGE page, int rotate);
FPDF_BOOL FPDFPage_HasTransparency(FPDF_PAGE page);
FPDF_BOOL FPDFPage_GenerateContent(FPDF_PAGE page);
// The result is a FLATTEN_ value, not an FPDF_BOOL: FLATTEN_NOTHINGTODO is non-zero although the
// page did not change.
int FPDFPage_Flatten(FPDF_PAGE page, int nFlag);
FPDF_BITMAP FPDFPage_GetThumbnailAsBitmap(FPDF_PAGE page);

// Bitmaps
FPDF_BITMAP FPDFBitmap_Create(int width, int height, int alpha);
// Stride is in bytes and may exceed the pixels of a row: 101 BGR pixels take 303 bytes, or 304
// when rows are padded to 4. A caller that passes first_scan keeps ownership and must hold the
// memory until FPDFBitmap_Destroy.
FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride);
int FPDFBitmap_GetFormat(FPDF_BITMAP bitmap);
// The colour is 0xAARRGGBB whatever the byte order of the pixels, so opaque red is 0xFFFF0000.
FPDF_BOOL FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width, int height, FPDF_DWORD color);
void* FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap);
int FPDFBitmap_GetWidth(FPDF_BITMAP bitmap);
int FPDFBitmap_GetHeight(FPDF_BITMAP bitmap);
int FPDFBitmap_GetStride(FPDF_BITMAP bitmap);
void FPDFBitmap_Destroy(FPDF_BITMAP bitmap);

// Text
FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page);
void FPDFText_ClosePage(FPDF_TEXTPAGE text_page);
int FPDFText_CountChars(FPDF_TEXTPAGE text_page);
unsigned int FPDFText_GetUnicode(FPDF_TEXTPAGE text_page, int index);
double FPDFText_GetFontSize(FPDF_TEXTPAGE text_page, int index);
unsigned long FPDFText_GetFontInfo(FPDF_TEXTPAGE text_page, int index, void* buffer, unsigned long buflen, int* flags);
int FPDFText_GetFontWeight(FPDF_TEXTPAGE text_page, int index);
int FPDFText_GetTextRenderMode(FPDF_TEXTPAGE text_page, int index);
FPDF_BOOL FPDFText_GetFillColor(FPDF_TEXTPAGE text_page, int index, unsigned int* R, unsigned int* G, unsigned int* B, unsigned int* A);
FPDF_BOOL FPDFText_GetStrokeColor(FPDF_TEXTPAGE text_page, int index, unsigned int* R, unsigned int* G, unsigned int* B, unsigned int* A);
float FPDFText_GetCharAngle(FPDF_TEXTPAGE text_page, int index);
// The outputs run left, right, bottom, top, while FPDFText_GetRect and FS_RECTF run left, top,
// right, bottom. All are double pointers, so the compiler cannot notice a mix-up.
FPDF_BOOL FPDFText_GetCharBox(FPDF_TEXTPAGE text_page, int index, double* left, double* right, double* bottom, double* top);
FPDF_BOOL FPDFText_GetLooseCharBox(FPDF_TEXTPAGE text_page, int index, FS_RECTF* rect);
FPDF_BOOL FPDFText_GetMatrix(FPDF_TEXTPAGE text_page, int index, FS_MATRIX* matrix);
FPDF_BOOL FPDFText_GetCharOrigin(FPDF_TEXTPAGE text_page, int index, double* x, double* y);
int FPDFText_GetCharIndexAtPos(FPDF_TEXTPAGE text_page, double x, double y, double xTolerance, double yTolerance);
// Count is in characters, not bytes, and result needs room for one more unit, the terminator: 10
// characters take 11 units, or 22 bytes.
int FPDFText_GetText(FPDF_TEXTPAGE text_page, int start_index, int count, unsigned short* result);
// Call this before FPDFText_GetRect, which takes no character range and so refers to the
// rectangles of the last range counted here.
int FPDFText_CountRects(FPDF_TEXTPAGE text_page, int start_index, int count);
FPDF_BOOL FPDFText_GetRect(FPDF_TEXTPAGE text_page, int rect_index, double* left, double* top, double* right, double* bottom);
int FPDFText_GetBoundedText(FPDF_TEXTPAGE text_page, double left, double top, double right, double bottom, unsigned short* buffer, int buflen);
// The search starts without a current match. FPDFText_FindNext or FindPrev must return true before
// the result index and count mean anything, and FPDFText_FindClose ends the handle.
FPDF_SCHHANDLE FPDFText_FindStart(FPDF_TEXTPAGE text_page, FPDF_WIDESTRING findwhat, unsigned long flags, int start_index);
FPDF_BOOL FPDFText_FindNext(FPDF_SCHHANDLE handle);
FPDF_BOOL FPDFText_FindPrev(FPDF_SCHHANDLE handle);
int FPDFText_GetSchResultIndex(FPDF_SCHHANDLE handle);
int FPDFText_GetSchCount(FPDF_SCHHANDLE handle);
void FPDFText_FindClose(FPDF_SCHHANDLE handle);
int FPDFText_GetCharIndexFromTextIndex(FPDF_TEXTPAGE text_page, int nTextIndex);
int FPDFText_GetTextIndexFromCharIndex(FPDF_TEXTPAGE text_page, int nCharIndex);

// Web links
FPDF_PAGELINK FPDFLink_LoadWebLinks(FPDF_TEXTPAGE text_page);
int FPDFLink_CountWebLinks(FPDF_PAGELINK link_page);
// Here buflen counts 16-bit units, unlike the byte counts of the void buffer entries; passing a
// byte size would claim twice the room there is.
int FPDFLink_GetURL(FPDF_PAGELINK link_page, int link_index, unsigned short* buffer, int buflen);
int FPDFLink_CountRects(FPDF_PAGELINK link_page, int link_index);
FPDF_BOOL FPDFLink_GetRect(FPDF_PAGELINK link_page, int link_index, int rect_index, double* left, double* top, double* right, double* bottom);
FPDF_BOOL FPDFLink_GetTextRange(FPDF_PAGELINK link_page, int link_index, int* start_char_index, int* char_count);
void FPDFLink_CloseWebLinks(FPDF_PAGELINK link_page);

// Fonts
const FPDF_CharsetFontMap* FPDF_GetDefaultTTFMap();
// The mapper is the pMapper handed to EnumFonts, so this call belongs inside that callback.
void FPDF_AddInstalledFont(void* mapper, const char* face, int charset);
void FPDF_SetSystemFontInfo(FPDF_SYSFONTINFO* pFontInfo);
FPDF_SYSFONTINFO* FPDF_GetDefaultSystemFontInfo();

// Forms
FPDF_FORMHANDLE FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT document, FPDF_FORMFILLINFO* formInfo);
void FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE hHandle);
// The page comes first and the form handle second, in the page entries around here; the input
// entries below take the handle first. A pointer cast from dlsym with the wrong order would not be
// caught.
void FORM_OnAfterLoadPage(FPDF_PAGE page, FPDF_FORMHANDLE hHandle);
void FORM_OnBeforeClosePage(FPDF_PAGE page, FPDF_FORMHANDLE hHandle);
void FORM_DoDocumentJSAction(FPDF_FORMHANDLE hHandle);
void FORM_DoDocumentOpenAction(FPDF_FORMHANDLE hHandle);
void FORM_DoDocumentAAction(FPDF_FORMHANDLE hHandle, int aaType);
void FORM_DoPageAAction(FPDF_PAGE page, FPDF_FORMHANDLE hHandle, int aaType);
FPDF_BOOL FORM_OnMouseMove(FPDF_FORMHANDLE hHandle, FPDF_PAGE page, int modifier, double page_x, double page_y);
FPDF_BOOL FORM_OnMouseWheel(FPDF_FORMHANDLE hHandle, FPDF_PAGE page, int modifier, const FS_POINTF* page_coord, int delta_x, int delta_y);
FPDF_BOOL FORM_OnFocus(FPDF_FORMHANDLE hHandle, FPDF_PAGE page, int modifier, double page_x, double page_y);
FPDF_BOOL FORM_OnLButtonDown(FPDF_FORMHANDLE hHandle, FPDF_PAGE page, int modifier, double page_x, double page_y);
FPDF_BOOL FORM_OnRButtonDown(FPDF_FORMHANDLE hHandle, FPDF_PAGE page, int modifier, double page_x, double page_y);
FPDF_BOOL FORM_OnLButtonUp(FPDF_FORMHANDLE hHandle, FPDF_PAGE page, int modifier, double page_x, double page_y);
FPDF_BOOL FORM_OnRButtonUp(FPDF_FORMHANDLE hHandle, FPDF_PAGE page, int modifier, double page_x, double page_y);
FPDF_BOOL FORM_OnLButtonDoubleClick(FPDF_FORMHANDLE hHandle, FPDF_PAGE page, int modifier, double page_x, double page_y);
// The key comes before the modifier, but in the mouse entries the modifier comes first. Both are
// int, so a swap compiles silently.
FPDF_BOOL FORM_OnKeyDown(FPDF_FORMHANDLE hHandle, FPDF_PAGE page, int nKeyCode, int modifier);
FPDF_BOOL FORM_OnKeyUp(FPDF_FORMHANDLE hHandle, FPDF_PAGE page, int nKeyCode, int modifier);
FPDF_BOOL FORM_OnChar(FPDF_FORMHANDLE hHandle, FPDF_PAGE page, int nChar, int modifier);
unsigned long FORM_GetFocusedText(FPDF_FORMHANDLE hHandle, FPDF_PAGE page, void* buffer, unsigned long buflen);
unsigned long FORM_GetSelectedText(FPDF_FORMHANDLE hHandle, FPDF_PAGE page, void* buffer, unsigned long buflen);
void FORM_ReplaceSelection(FPDF_FORMHANDLE hHandle, FPDF_PAGE page, FPDF_WIDESTRING wsText);
FPDF_BOOL FORM_SelectAllText(FPDF_FORMHANDLE hHandle, FPDF_PAGE page);
FPDF_BOOL FORM_CanUndo(FPDF_FORMHANDLE hHandle, FPDF_PAGE page);
FPDF_BOOL FORM_CanRedo(FPDF_FORMHANDLE hHandle, FPDF_PAGE page);
FPDF_BOOL FORM_Undo(FPDF_FORMHANDLE hHandle, FPDF_PAGE page);
FPDF_BOOL FORM_Redo(FPDF_FORMHANDLE hHandle, FPDF_PAGE page);
FPDF_BOOL FORM_ForceToKillFocus(FPDF_FORMHANDLE hHandle);
FPDF_BOOL FORM_GetFocusedAnnot(FPDF_FORMHANDLE handle, int* page_index, FPDF_ANNOTATION* annot);
FPDF_BOOL FORM_SetFocusedAnnot(FPDF_FORMHANDLE handle, FPDF_ANNOTATION annot);
// A field type comes back, or -1 where there is no field; 0 is a field of unknown type, not a
// miss.
int FPDFPage_HasFormFieldAtPoint(FPDF_FORMHANDLE hHandle, FPDF_PAGE page, double page_x, double page_y);
int FPDFPage_FormFieldZOrderAtPoint(FPDF_FORMHANDLE hHandle, FPDF_PAGE page, double page_x, double page_y);
void FPDF_SetFormFieldHighlightColor(FPDF_FORMHANDLE hHandle, int fieldType, unsigned long color);
void FPDF_SetFormFieldHighlightAlpha(FPDF_FORMHANDLE hHandle, unsigned char alpha);
void FPDF_RemoveFormFieldHighlight(FPDF_FORMHANDLE hHandle);
// Draws form fields over a page already rendered, so it follows FPDF_RenderPageBitmap and takes
// the same start, size and rotate to line up with it.
void FPDF_FFLDraw(FPDF_FORMHANDLE hHandle, FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x, int size_y, int rotate, int flags);
FPDF_BOOL FORM_SetIndexSelected(FPDF_FORMHANDLE hHandle, FPDF_PAGE page, int index, FPDF_BOOL selected);
FPDF_BOOL FORM_IsIndexSelected(FPDF_FORMHANDLE hHandle, FPDF_PAGE page, int index);

// Attachments
int FPDFDoc_GetAttachmentCount(FPDF_DOCUMENT document);
// This creates only the named entry; FPDFAttachment_SetFile then supplies its contents.
FPDF_ATTACHMENT FPDFDoc_AddAttachment(FPDF_DOCUMENT document, FPDF_WIDESTRING name);
FPDF_ATTACHMENT FPDFDoc_GetAttachment(FPDF_DOCUMENT document, int index);
FPDF_BOOL FPDFDoc_DeleteAttachment(FPDF_DOCUMENT document, int index);
// Despite the FPDF_WCHAR pointer, buflen is in bytes: a buffer of 64 units is passed as 128.
unsigned long FPDFAttachment_GetName(FPDF_ATTACHMENT attachment, FPDF_WCHAR* buffer, unsigned long buflen);
FPDF_BOOL FPDFAttachment_HasKey(FPDF_ATTACHMENT attachment, FPDF_BYTESTRING key);
FPDF_OBJECT_TYPE FPDFAttachment_GetValueType(FPDF_ATTACHMENT attachment, FPDF_BYTESTRING key);
FPDF_BOOL FPDFAttachment_SetStringValue(FPDF_ATTACHMENT attachment, FPDF_BYTESTRING key, FPDF_WIDESTRING value);
unsigned long FPDFAttachment_GetStringValue(FPDF_ATTACHMENT attachment, FPDF_BYTESTRING key, FPDF_WCHAR* buffer, unsigned long buflen);
FPDF_BOOL FPDFAttachment_SetFile(FPDF_ATTACHMENT attachment, FPDF_DOCUMENT document, const void* contents, unsigned long len);
FPDF_BOOL FPDFAttachment_GetFile(FPDF_ATTACHMENT attachment, void* buffer, unsigned long buflen, unsigned long* out_buflen);

// Extensions of this engine (a binding treats them as optional).
// The program's limits. Until a caller sets them they are the defaults of
// the program's limits record.
typedef struct {
  // The int is followed by 4 bytes of padding on 64-bit platforms, so memoryCap sits at offset 8
  // and the block takes 80 bytes. A binding must reproduce that gap.
  int version;              // 1
  long long memoryCap;      // bytes the whole engine may hold; 0 or less keeps the current value
  long long maxObjects;     // objects one document may make the engine visit (page-tree nodes,
                            // objects searched for pages, objects salvaged); 0 or less keeps
  long long freeBytes;      // decoded images up to this size pass whatever their data
  // Decoded bytes an image may claim per byte of its data, by coding; 0: no
  // check. An image past its ratio is not drawn (the page still is).
  double ratioUncompressed, ratioRLE, ratioLZW, ratioDeflate, ratioFax, ratioLossy;
} DUDA_LIMITS;
// Zero has two meanings in the block: it keeps the current memoryCap and maxObjects but switches a
// ratio check off, so a zero-filled block is not neutral. With freeBytes 1000000 and ratioDeflate
// 100, a Deflate image of 20000 data bytes may claim 2000000 decoded bytes, while one claiming
// 900000 passes whatever its data.
void DUDA_SetLimits(const DUDA_LIMITS* limits);
// The messages of MuPDF, of the decoders it calls and of the engine on this
// thread since the last take, one per line, NUL-terminated: the bytes needed
// (terminator included), 0 when there are none. A buffer too small is left
// alone and the messages kept; else they are copied and forgotten.
unsigned long DUDA_TakeMessages(char* buffer, unsigned long buflen);
// Why the last page render on this thread was refused: a content stream
// coded as an image, or one decoding to more than its stored bytes could
// describe (the page is then drawn only in part and must not be shown as
// the page). Same calling pattern as DUDA_TakeMessages; 0 when the render
// was not refused.
unsigned long DUDA_TakeRenderRefusal(char* buffer, unsigned long buflen);

}  // extern "C"
