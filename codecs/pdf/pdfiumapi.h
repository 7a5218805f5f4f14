// The C interface of the PDF engine libdudav64.so, as the binding calls it.
//
// The engine is not linked: it is opened at run time and every function is
// reached through a function variable of the import table (pdfiumlib.h).
// This header only declares the handle types, the structures the engine and
// the binding exchange, and the table itself as an X-macro:
//   LMR_PDFIUM_IMPORTS(X) calls X(Name, ReturnType, (Parameters)) once per
//   entry, in table order (the order of resolution).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

using FPDF_BOOL = int;
using FPDF_DWORD = unsigned long;
using FPDF_WCHAR = unsigned short;
using FPDF_BYTESTRING = const char*;
using FPDF_WIDESTRING = const FPDF_WCHAR*;
using FPDF_STRING = const char*;
using FPDF_RESULT = int;

using FPDF_DOCUMENT = struct fpdf_document_t__*;
using FPDF_PAGE = struct fpdf_page_t__*;
using FPDF_BITMAP = struct fpdf_bitmap_t__*;
using FPDF_TEXTPAGE = struct fpdf_textpage_t__*;
using FPDF_SCHHANDLE = struct fpdf_schhandle_t__*;
using FPDF_PAGELINK = struct fpdf_pagelink_t__*;
using FPDF_FORMHANDLE = struct fpdf_form_handle_t__*;
using FPDF_ATTACHMENT = struct fpdf_attachment_t__*;
using FPDF_ANNOTATION = struct fpdf_annotation_t__*;

// The engine reads or fills this through a pointer (FPDF_RenderPageBitmapWithMatrix,
// FPDFText_GetMatrix), so six 4-byte floats in this order, 24 bytes, are a binary contract: a
// reordered or widened field is misread with no compile error.
struct FS_MATRIX {
  float a, b, c, d, e, f;
};
// In page coordinates y grows upward, so a box from the engine has the larger value in top: a
// letter between 700 and 712 points gives top 712, bottom 700, height top - bottom. As the clip of
// FPDF_RenderPageBitmapWithMatrix it is in bitmap pixels, which grow downward.
struct FS_RECTF {
  float left, top, right, bottom;
};
// Filled by FPDF_GetPageSizeByIndexF in points, without loading the page: 612 by 792 is 8.5 by 11
// inches.
struct FS_SIZEF {
  float width, height;
};
// FORM_OnMouseWheel takes its position this way, by pointer; the button and move calls take two
// doubles by value instead.
struct FS_POINTF {
  float x, y;
};

// The engine's limits (DUDA_SetLimits).
struct DUDA_LIMITS {
  // On a 64-bit build four bytes of padding follow this int, before the 8-byte integers; the
  // engine's own declaration has to agree.
  int version;
  // Signed 64-bit, so bounds above 2 GB fit.
  long long memoryCap, maxObjects, freeBytes;
  // The order matters when filling by position: FileKey in iepdf.cpp lists the same six ratios as
  // Deflate, Fax, LZW, Lossy, RLE, Uncompressed, so that array copied across as it stands would
  // give Deflate's ratio to uncompressed data.
  double ratioUncompressed, ratioRLE, ratioLZW, ratioDeflate, ratioFax, ratioLossy;
};

// Argument of FPDF_InitLibraryWithConfig, which comes before other engine work. Zero the whole
// structure first, so that pointers the caller leaves unset are null and not stray.
struct FPDF_LIBRARY_CONFIG {
  // Tells the engine how far into the structure it may read; raising it obliges the caller to set
  // the later fields it brings in.
  int version;
  // An array ended by a null pointer, as there is no count field; null itself leaves the engine
  // its default font folders.
  const char** m_pUserFontPaths;
  // For an engine built with V8: null lets it make an isolate of its own.
  void* m_pIsolate;
  // Index of the isolate's data slot the engine takes; other users of a shared isolate have to
  // keep off it.
  unsigned int m_v8EmbedderSlot;
  // Untyped, so that no V8 header is needed here.
  void* m_pPlatform;
  // Applies to the whole process, and the renderer asked for has to be built into the engine.
  int m_RendererType;
};

// Owns its text: FPDF_BStr_Init empties it, FPDF_BStr_Set copies bytes in, FPDF_BStr_Clear frees
// them. Do not mix in malloc or free, since the engine's allocator has to release what it
// allocated.
struct FPDF_BSTR {
  // Set it through FPDF_BStr_Set; a pointer assigned directly would leak the old text and later be
  // freed by the wrong allocator.
  char* str;
  // Bytes without the closing zero: "abc" gives 3.
  int len;
};

// Read callback of a document loaded on demand: Position bytes from the
// start, Size bytes into Buf; non-zero on success.
struct FPDF_FILEACCESS {
  // The engine looks for the trailer back from this end, so a wrong length can make a good file
  // look broken. unsigned long has 64 bits on 64-bit Linux, so files over 4 GB fit.
  unsigned long m_FileLen;
  // Called for as long as the document is open, not just inside FPDF_LoadCustomDocument, because
  // objects are read when needed. This structure and the data source must therefore outlive
  // FPDF_CloseDocument. A partial read counts as a failure.
  int (*m_GetBlock)(void* param, unsigned long position, unsigned char* pBuf, unsigned long size);
  // Comes back as the callback's first argument, so a plain function can reach its stream without
  // a global.
  void* m_Param;
};

// Write callback of a save: non-zero when every byte was written.
struct FPDF_FILEWRITE {
  // The engine expects 1 for this layout.
  int version;
  // Called repeatedly with consecutive chunks, so the receiver appends. pThis is the pointer given
  // to the save, which lets a structure derived from this one cast back to its own state. pData is
  // the engine's buffer: write or copy it before returning.
  int (*WriteBlock)(FPDF_FILEWRITE* pThis, const void* pData, unsigned long size);
};

// The engine keeps the pointer given to FSDK_SetUnSpObjProcessHandler and does not copy the
// structure, so it needs static or equally long storage. One handler serves the whole process.
struct UNSUPPORT_INFO {
  int version;
  // Runs inside the engine call that met the feature and gets no document, so a handler that wants
  // to name the file has to remember which one is in work.
  void (*FSDK_UnSupport_Handler)(UNSUPPORT_INFO* pThis, int nType);
};

// Returned by value from FFI_GetLocalTime: eight 2-byte fields, 16 bytes, so size and order also
// fix how the result travels back to the engine.
struct FPDF_SYSTEMTIME {
  // Filling from a struct tm needs care: wDayOfWeek stands between month and day, months count
  // from 1 (tm_mon 0 gives wMonth 1) and the year is the full number (tm_year + 1900).
  unsigned short wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};

using TimerCallback = void (*)(int idEvent);

// The form-fill environment's callbacks (version 1 and 2 layout).
struct FPDF_FORMFILLINFO {
  // With 1 the engine uses the fields up to m_pJsPlatform, with 2 also those from xfa_disabled on.
  // The structure has to stay at its address from FPDFDOC_InitFormFillEnvironment to
  // FPDFDOC_ExitFormFillEnvironment, as the engine keeps the pointer.
  int version;
  // Runs while the environment is torn down; may be null. A heap-allocated structure is not to be
  // freed before this point.
  void (*Release)(FPDF_FORMFILLINFO* pThis);
  // The edges are in page coordinates: convert them with FPDF_PageToDevice, using the size and
  // rotation the page was drawn at, and mark the area for a later repaint. Do not draw here, as
  // the engine is still in the middle of its change.
  void (*FFI_Invalidate)(FPDF_FORMFILLINFO* pThis, FPDF_PAGE page, double left, double top, double right,
                         double bottom);
  // Same coordinates as FFI_Invalidate; with null here, selected areas are simply not reported.
  void (*FFI_OutputSelectedRect)(FPDF_FORMFILLINFO* pThis, FPDF_PAGE page, double left, double top, double right,
                                 double bottom);
  // Gets an engine cursor number that has to be mapped to the toolkit's own cursor.
  void (*FFI_SetCursor)(FPDF_FORMFILLINFO* pThis, int nCursorType);
  // uElapse is in milliseconds, and the timer repeats until FFI_KillTimer. lpTimerFunc expects the
  // id returned here, so timers running together need different ids. Fire it on the thread that
  // uses the document, as the engine is not thread-safe.
  int (*FFI_SetTimer)(FPDF_FORMFILLINFO* pThis, int uElapse, TimerCallback lpTimerFunc);
  // nTimerID is an earlier result of FFI_SetTimer; a tick already queued for it has to be dropped.
  void (*FFI_KillTimer)(FPDF_FORMFILLINFO* pThis, int nTimerID);
  FPDF_SYSTEMTIME (*FFI_GetLocalTime)(FPDF_FORMFILLINFO* pThis);
  // Brings neither page nor field, so it suits raising a modified mark, like the form mark that
  // TIEPdfViewerInteraction::Modified joins with its own.
  void (*FFI_OnChange)(FPDF_FORMFILLINFO* pThis);
  // Answer the handle the program already holds for that zero-based index. The engine does not
  // take it over, so the program still closes it; null means the page could not be had.
  FPDF_PAGE (*FFI_GetPage)(FPDF_FORMFILLINFO* pThis, FPDF_DOCUMENT document, int nPageIndex);
  // Null is the answer when no page is on view.
  FPDF_PAGE (*FFI_GetCurrentPage)(FPDF_FORMFILLINFO* pThis, FPDF_DOCUMENT document);
  // Counts clockwise quarter turns, not degrees: 270 degrees is 3. TIEPdfPageRotation has the same
  // numbering, from ieprNormal at 0.
  int (*FFI_GetRotation)(FPDF_FORMFILLINFO* pThis, FPDF_PAGE page);
  // The name comes from the document, such as NextPage or Print; ignore unknown ones, as a file
  // may hold others.
  void (*FFI_ExecuteNamedAction)(FPDF_FORMFILLINFO* pThis, FPDF_BYTESTRING namedAction);
  // valueLen counts UTF-16 units, not bytes: "abc" gives 3 in 6 bytes. is_focus is non-zero when
  // the field gains the focus and zero when it loses it.
  void (*FFI_SetTextFieldFocus)(FPDF_FORMFILLINFO* pThis, FPDF_WIDESTRING value, FPDF_DWORD valueLen,
                                FPDF_BOOL is_focus);
  // The engine opens nothing itself: whether and how bsURI is followed is up to the program.
  void (*FFI_DoURIAction)(FPDF_FORMFILLINFO* pThis, FPDF_BYTESTRING bsURI);
  // zoomMode decides what the floats mean, so check sizeofArray before reading fPosArray: a
  // fit-page destination brings none. The array is the engine's; copy what is needed after the
  // call.
  void (*FFI_DoGoToAction)(FPDF_FORMFILLINFO* pThis, int nPageIndex, int zoomMode, float* fPosArray,
                           int sizeofArray);
  // Null leaves document scripts without a host. Typed void* because the structure behind it is
  // not declared here.
  void* m_pJsPlatform;
  // The version 2 part starts here. On a 64-bit build four bytes of padding follow this int,
  // before the next pointer.
  FPDF_BOOL xfa_disabled;
  // From here to FFI_PutRequestURL the callbacks serve XFA forms. An engine built without XFA does
  // not call them, but their slots must stay, or the fields after them would move to other
  // offsets.
  void (*FFI_DisplayCaret)(FPDF_FORMFILLINFO* pThis, FPDF_PAGE page, FPDF_BOOL bVisible, double left, double top,
                           double right, double bottom);
  // Zero-based, like TIEPdfViewerInteraction::PageIndex.
  int (*FFI_GetCurrentPageIndex)(FPDF_FORMFILLINFO* pThis, FPDF_DOCUMENT document);
  // Pairs with FFI_GetCurrentPageIndex, which should report iCurPage afterwards, or the form reads
  // back the old page.
  void (*FFI_SetCurrentPage)(FPDF_FORMFILLINFO* pThis, FPDF_DOCUMENT document, int iCurPage);
  void (*FFI_GotoURL)(FPDF_FORMFILLINFO* pThis, FPDF_DOCUMENT document, FPDF_WIDESTRING wsURL);
  // The four pointers are outputs: the program writes the visible part of the page in page
  // coordinates, so window pixels have to pass through FPDF_DeviceToPage first.
  void (*FFI_GetPageViewRect)(FPDF_FORMFILLINFO* pThis, FPDF_PAGE page, double* left, double* top, double* right,
                              double* bottom);
  // XFA layout can add or remove pages while the document is open. event_type tells which and
  // page_count how many, so page counts and handles kept by the program have to be renewed.
  void (*FFI_PageEvent)(FPDF_FORMFILLINFO* pThis, int page_count, FPDF_DWORD event_type);
  // x and y are page coordinates, to be converted before a menu is placed on screen.
  FPDF_BOOL (*FFI_PopupMenu)(FPDF_FORMFILLINFO* pThis, FPDF_PAGE page, void* hWidget, int menuFlag, float x,
                             float y);
  // The result is a file handler object supplied by the program, void* because its structure is
  // not declared here; null reports failure.
  void* (*FFI_OpenFile)(FPDF_FORMFILLINFO* pThis, int fileFlag, FPDF_WIDESTRING wsURL, const char* mode);
  // fileHandler is the kind of object FFI_OpenFile returns, here holding what is to be sent.
  void (*FFI_EmailTo)(FPDF_FORMFILLINFO* pThis, void* fileHandler, FPDF_WIDESTRING pTo, FPDF_WIDESTRING pSubject,
                      FPDF_WIDESTRING pCC, FPDF_WIDESTRING pBcc, FPDF_WIDESTRING pMsg);
  void (*FFI_UploadTo)(FPDF_FORMFILLINFO* pThis, void* fileHandler, int fileFlag, FPDF_WIDESTRING uploadTo);
  // Works in two steps: with a null or too short buffer nothing is written and the size needed is
  // returned, in bytes with the closing zero. The text is UTF-16, so "Linux" needs (5 + 1) x 2 =
  // 12.
  int (*FFI_GetPlatform)(FPDF_FORMFILLINFO* pThis, void* platform, int length);
  // Same two steps and byte counts as FFI_GetPlatform: "en" needs 6.
  int (*FFI_GetLanguage)(FPDF_FORMFILLINFO* pThis, void* language, int length);
  // The engine waits inside this call, so a slow download holds up the form.
  void* (*FFI_DownloadFromURL)(FPDF_FORMFILLINFO* pThis, FPDF_WIDESTRING URL);
  // Fill response with FPDF_BStr_Set, because the engine releases it with its own allocator;
  // pointing its str at program memory would break that.
  FPDF_BOOL (*FFI_PostRequestURL)(FPDF_FORMFILLINFO* pThis, FPDF_WIDESTRING wsURL, FPDF_WIDESTRING wsData,
                                  FPDF_WIDESTRING wsContentType, FPDF_WIDESTRING wsEncode, FPDF_WIDESTRING wsHeader,
                                  FPDF_BSTR* response);
  // There is no response parameter, so zero or non-zero is the whole answer the form gets.
  FPDF_BOOL (*FFI_PutRequestURL)(FPDF_FORMFILLINFO* pThis, FPDF_WIDESTRING wsURL, FPDF_WIDESTRING wsData,
                                 FPDF_WIDESTRING wsEncode);
  // annot is the engine's handle and is meant for the duration of the call: read from it here and
  // do not store it.
  void (*FFI_OnFocusChange)(FPDF_FORMFILLINFO* pThis, FPDF_ANNOTATION annot, int page_index);
  // When set, this is called in place of FFI_DoURIAction, which remains the fallback when it is
  // null.
  void (*FFI_DoURIActionWithKeyboardModifier)(FPDF_FORMFILLINFO* pThis, FPDF_BYTESTRING uri, int modifiers);
};

}  // extern "C"

// Render flags.
constexpr int FPDF_ANNOT = 0x01;
// Smooths text by the colour stripes of an LCD, which needs an opaque background; DrawPage fills
// the page colour first. On by default: with FPDF_ANNOT it gives 0x01 | 0x02 = 0x03.
constexpr int FPDF_LCD_TEXT = 0x02;
constexpr int FPDF_NO_NATIVETEXT = 0x04;
// Changes the colours drawn, not the pixel format: DrawPage still works on 3 bytes a pixel.
constexpr int FPDF_GRAYSCALE = 0x08;
// Turns the engine's BGR output into RGB. PdfRenderFlags has no option for it, and DrawPage's rows
// are BGR, so adding it there would exchange red and blue.
constexpr int FPDF_REVERSE_BYTE_ORDER = 0x10;
// Keeps the halftone method for stretched images even where the engine would take a quicker one.
constexpr int FPDF_RENDER_FORCEHALFTONE = 0x400;
// Together with FPDF_ANNOT this selects annotations by their print flag and not by their screen
// visibility, so a page can show different ones than in the viewer.
constexpr int FPDF_PRINTING = 0x800;
// Three bits in one: 0x1000 for text, 0x2000 for images, 0x4000 for paths. Joined with
// FPDF_PRINTING the mask is 0x7800. A test for the full set has to compare (Flags & 0x7000) ==
// 0x7000, since a non-zero result may come from a single bit.
constexpr int FPDF_NO_SMOOTH = 0x7000;
// Bitmap formats.
constexpr int FPDFBitmap_Gray = 1, FPDFBitmap_BGR = 2, FPDFBitmap_BGRx = 3, FPDFBitmap_BGRA = 4;
// Last-error codes.
constexpr unsigned long FPDF_ERR_SUCCESS = 0, FPDF_ERR_UNKNOWN = 1, FPDF_ERR_FILE = 2, FPDF_ERR_FORMAT = 3,
                        FPDF_ERR_PASSWORD = 4, FPDF_ERR_SECURITY = 5, FPDF_ERR_PAGE = 6;
// Save flags.
constexpr FPDF_DWORD FPDF_INCREMENTAL = 1, FPDF_NO_INCREMENTAL = 2, FPDF_REMOVE_SECURITY = 3;

// The import table, in table order. The last two are this engine's
// extensions (the program's limits, the engine's messages): optional, null
// when an engine lacks them.
#define LMR_PDFIUM_IMPORTS(X)                                                                                        \
  X(FPDF_InitLibrary, void, ())                                                                                      \
  X(FPDF_InitLibraryWithConfig, void, (const FPDF_LIBRARY_CONFIG*))                                                  \
  X(FPDF_DestroyLibrary, void, ())                                                                                   \
  X(FPDF_SetSandBoxPolicy, void, (FPDF_DWORD, FPDF_BOOL))                                                            \
  X(FPDF_SetTypefaceAccessibleFunc, void, (void*))                                                                   \
  X(FPDF_SetPrintTextWithGDI, void, (FPDF_BOOL))                                                                     \
  X(FPDF_SetPrintMode, FPDF_BOOL, (int))                                                                             \
  X(FPDF_LoadDocument, FPDF_DOCUMENT, (FPDF_STRING, FPDF_BYTESTRING))                                                \
  X(FPDF_LoadMemDocument, FPDF_DOCUMENT, (const void*, int, FPDF_BYTESTRING))                                        \
  X(FPDF_LoadMemDocument64, FPDF_DOCUMENT, (const void*, size_t, FPDF_BYTESTRING))                                   \
  X(FPDF_LoadCustomDocument, FPDF_DOCUMENT, (FPDF_FILEACCESS*, FPDF_BYTESTRING))                                     \
  X(FPDF_GetFileVersion, FPDF_BOOL, (FPDF_DOCUMENT, int*))                                                           \
  X(FPDF_GetLastError, unsigned long, ())                                                                            \
  X(FPDF_DocumentHasValidCrossReferenceTable, FPDF_BOOL, (FPDF_DOCUMENT))                                            \
  X(FPDF_GetDocPermissions, unsigned long, (FPDF_DOCUMENT))                                                          \
  X(FPDF_GetSecurityHandlerRevision, int, (FPDF_DOCUMENT))                                                           \
  X(FPDF_GetPageCount, int, (FPDF_DOCUMENT))                                                                         \
  X(FPDF_LoadPage, FPDF_PAGE, (FPDF_DOCUMENT, int))                                                                  \
  X(FPDF_GetPageWidthF, float, (FPDF_PAGE))                                                                          \
  X(FPDF_GetPageWidth, double, (FPDF_PAGE))                                                                          \
  X(FPDF_GetPageHeightF, float, (FPDF_PAGE))                                                                         \
  X(FPDF_GetPageHeight, double, (FPDF_PAGE))                                                                         \
  X(FPDF_GetPageBoundingBox, FPDF_BOOL, (FPDF_PAGE, FS_RECTF*))                                                      \
  X(FPDF_GetPageSizeByIndexF, FPDF_BOOL, (FPDF_DOCUMENT, int, FS_SIZEF*))                                            \
  X(FPDF_GetPageSizeByIndex, int, (FPDF_DOCUMENT, int, double*, double*))                                            \
  X(FPDF_RenderPage, void, (void*, FPDF_PAGE, int, int, int, int, int, int))                                         \
  X(FPDF_RenderPageBitmap, void, (FPDF_BITMAP, FPDF_PAGE, int, int, int, int, int, int))                             \
  X(FPDF_RenderPageBitmapWithMatrix, void, (FPDF_BITMAP, FPDF_PAGE, const FS_MATRIX*, const FS_RECTF*, int))         \
  X(FPDF_ClosePage, void, (FPDF_PAGE))                                                                               \
  X(FPDF_CloseDocument, void, (FPDF_DOCUMENT))                                                                       \
  X(FPDF_DeviceToPage, FPDF_BOOL, (FPDF_PAGE, int, int, int, int, int, int, int, double*, double*))                  \
  X(FPDF_PageToDevice, FPDF_BOOL, (FPDF_PAGE, int, int, int, int, int, double, double, int*, int*))                  \
  X(FPDFBitmap_Create, FPDF_BITMAP, (int, int, int))                                                                 \
  X(FPDFBitmap_CreateEx, FPDF_BITMAP, (int, int, int, void*, int))                                                   \
  X(FPDFBitmap_GetFormat, int, (FPDF_BITMAP))                                                                        \
  X(FPDFBitmap_FillRect, FPDF_BOOL, (FPDF_BITMAP, int, int, int, int, FPDF_DWORD))                                   \
  X(FPDFBitmap_GetBuffer, void*, (FPDF_BITMAP))                                                                      \
  X(FPDFBitmap_GetWidth, int, (FPDF_BITMAP))                                                                         \
  X(FPDFBitmap_GetHeight, int, (FPDF_BITMAP))                                                                        \
  X(FPDFBitmap_GetStride, int, (FPDF_BITMAP))                                                                        \
  X(FPDFBitmap_Destroy, void, (FPDF_BITMAP))                                                                         \
  X(FPDF_GetRecommendedV8Flags, const char*, ())                                                                     \
  X(FPDF_GetArrayBufferAllocatorSharedInstance, void*, ())                                                           \
  X(FPDF_BStr_Init, FPDF_RESULT, (FPDF_BSTR*))                                                                       \
  X(FPDF_BStr_Set, FPDF_RESULT, (FPDF_BSTR*, const char*, int))                                                      \
  X(FPDF_BStr_Clear, FPDF_RESULT, (FPDF_BSTR*))                                                                      \
  X(FPDF_CreateNewDocument, FPDF_DOCUMENT, ())                                                                       \
  X(FPDFPage_New, FPDF_PAGE, (FPDF_DOCUMENT, int, double, double))                                                   \
  X(FPDFPage_Delete, void, (FPDF_DOCUMENT, int))                                                                     \
  X(FPDFPage_GetRotation, int, (FPDF_PAGE))                                                                          \
  X(FPDFPage_SetRotation, void, (FPDF_PAGE, int))                                                                    \
  X(FPDFPage_HasTransparency, FPDF_BOOL, (FPDF_PAGE))                                                                \
  X(FPDFPage_GenerateContent, FPDF_BOOL, (FPDF_PAGE))                                                                \
  X(FPDF_ImportPages, FPDF_BOOL, (FPDF_DOCUMENT, FPDF_DOCUMENT, FPDF_BYTESTRING, int))                               \
  X(FPDF_ImportNPagesToOne, FPDF_DOCUMENT, (FPDF_DOCUMENT, float, float, size_t, size_t))                            \
  X(FPDF_CopyViewerPreferences, FPDF_BOOL, (FPDF_DOCUMENT, FPDF_DOCUMENT))                                           \
  X(FPDF_SaveAsCopy, FPDF_BOOL, (FPDF_DOCUMENT, FPDF_FILEWRITE*, FPDF_DWORD))                                        \
  X(FPDF_SaveWithVersion, FPDF_BOOL, (FPDF_DOCUMENT, FPDF_FILEWRITE*, FPDF_DWORD, int))                              \
  X(FPDFText_LoadPage, FPDF_TEXTPAGE, (FPDF_PAGE))                                                                   \
  X(FPDFText_ClosePage, void, (FPDF_TEXTPAGE))                                                                       \
  X(FPDFText_CountChars, int, (FPDF_TEXTPAGE))                                                                       \
  X(FPDFText_GetUnicode, unsigned int, (FPDF_TEXTPAGE, int))                                                         \
  X(FPDFText_GetFontSize, double, (FPDF_TEXTPAGE, int))                                                              \
  X(FPDFText_GetFontInfo, unsigned long, (FPDF_TEXTPAGE, int, void*, unsigned long, int*))                           \
  X(FPDFText_GetFontWeight, int, (FPDF_TEXTPAGE, int))                                                               \
  X(FPDFText_GetTextRenderMode, int, (FPDF_TEXTPAGE, int))                                                           \
  X(FPDFText_GetFillColor, FPDF_BOOL, (FPDF_TEXTPAGE, int, unsigned int*, unsigned int*, unsigned int*,              \
                                       unsigned int*))                                                               \
  X(FPDFText_GetStrokeColor, FPDF_BOOL, (FPDF_TEXTPAGE, int, unsigned int*, unsigned int*, unsigned int*,            \
                                         unsigned int*))                                                             \
  X(FPDFText_GetCharAngle, float, (FPDF_TEXTPAGE, int))                                                              \
  X(FPDFText_GetCharBox, FPDF_BOOL, (FPDF_TEXTPAGE, int, double*, double*, double*, double*))                        \
  X(FPDFText_GetLooseCharBox, FPDF_BOOL, (FPDF_TEXTPAGE, int, FS_RECTF*))                                            \
  X(FPDFText_GetMatrix, FPDF_BOOL, (FPDF_TEXTPAGE, int, FS_MATRIX*))                                                 \
  X(FPDFText_GetCharOrigin, FPDF_BOOL, (FPDF_TEXTPAGE, int, double*, double*))                                       \
  X(FPDFText_GetCharIndexAtPos, int, (FPDF_TEXTPAGE, double, double, double, double))                                \
  X(FPDFText_GetText, int, (FPDF_TEXTPAGE, int, int, unsigned short*))                                               \
  X(FPDFText_CountRects, int, (FPDF_TEXTPAGE, int, int))                                                             \
  X(FPDFText_GetRect, FPDF_BOOL, (FPDF_TEXTPAGE, int, double*, double*, double*, double*))                           \
  X(FPDFText_GetBoundedText, int, (FPDF_TEXTPAGE, double, double, double, double, unsigned short*, int))             \
  X(FPDFText_FindStart, FPDF_SCHHANDLE, (FPDF_TEXTPAGE, FPDF_WIDESTRING, unsigned long, int))                        \
  X(FPDFText_FindNext, FPDF_BOOL, (FPDF_SCHHANDLE))                                                                  \
  X(FPDFText_FindPrev, FPDF_BOOL, (FPDF_SCHHANDLE))                                                                  \
  X(FPDFText_GetSchResultIndex, int, (FPDF_SCHHANDLE))                                                               \
  X(FPDFText_GetSchCount, int, (FPDF_SCHHANDLE))                                                                     \
  X(FPDFText_FindClose, void, (FPDF_SCHHANDLE))                                                                      \
  X(FPDFLink_LoadWebLinks, FPDF_PAGELINK, (FPDF_TEXTPAGE))                                                           \
  X(FPDFLink_CountWebLinks, int, (FPDF_PAGELINK))                                                                    \
  X(FPDFLink_GetURL, int, (FPDF_PAGELINK, int, unsigned short*, int))                                                \
  X(FPDFLink_CountRects, int, (FPDF_PAGELINK, int))                                                                  \
  X(FPDFLink_GetRect, FPDF_BOOL, (FPDF_PAGELINK, int, int, double*, double*, double*, double*))                      \
  X(FPDFLink_GetTextRange, FPDF_BOOL, (FPDF_PAGELINK, int, int*, int*))                                              \
  X(FPDFLink_CloseWebLinks, void, (FPDF_PAGELINK))                                                                   \
  X(FPDFText_GetCharIndexFromTextIndex, int, (FPDF_TEXTPAGE, int))                                                   \
  X(FPDFText_GetTextIndexFromCharIndex, int, (FPDF_TEXTPAGE, int))                                                   \
  X(FPDFPage_Flatten, int, (FPDF_PAGE, int))                                                                         \
  X(FPDF_GetFileIdentifier, unsigned long, (FPDF_DOCUMENT, int, void*, unsigned long))                               \
  X(FPDF_GetMetaText, unsigned long, (FPDF_DOCUMENT, FPDF_BYTESTRING, void*, unsigned long))                         \
  X(FPDF_GetPageLabel, unsigned long, (FPDF_DOCUMENT, int, void*, unsigned long))                                    \
  X(FPDF_GetDefaultTTFMap, const void*, ())                                                                          \
  X(FPDF_AddInstalledFont, void, (void*, const char*, int))                                                          \
  X(FPDF_SetSystemFontInfo, void, (void*))                                                                           \
  X(FPDF_GetDefaultSystemFontInfo, void*, ())                                                                        \
  X(FPDFDoc_GetPageMode, int, (FPDF_DOCUMENT))                                                                       \
  X(FSDK_SetUnSpObjProcessHandler, FPDF_BOOL, (UNSUPPORT_INFO*))                                                     \
  X(FPDFDOC_InitFormFillEnvironment, FPDF_FORMHANDLE, (FPDF_DOCUMENT, FPDF_FORMFILLINFO*))                           \
  X(FPDFDOC_ExitFormFillEnvironment, void, (FPDF_FORMHANDLE))                                                        \
  X(FORM_OnAfterLoadPage, void, (FPDF_PAGE, FPDF_FORMHANDLE))                                                        \
  X(FORM_OnBeforeClosePage, void, (FPDF_PAGE, FPDF_FORMHANDLE))                                                      \
  X(FORM_DoDocumentJSAction, void, (FPDF_FORMHANDLE))                                                                \
  X(FORM_DoDocumentOpenAction, void, (FPDF_FORMHANDLE))                                                              \
  X(FORM_DoDocumentAAction, void, (FPDF_FORMHANDLE, int))                                                            \
  X(FORM_DoPageAAction, void, (FPDF_PAGE, FPDF_FORMHANDLE, int))                                                     \
  X(FORM_OnMouseMove, FPDF_BOOL, (FPDF_FORMHANDLE, FPDF_PAGE, int, double, double))                                  \
  X(FORM_OnMouseWheel, FPDF_BOOL, (FPDF_FORMHANDLE, FPDF_PAGE, int, const FS_POINTF*, int, int))                     \
  X(FORM_OnFocus, FPDF_BOOL, (FPDF_FORMHANDLE, FPDF_PAGE, int, double, double))                                      \
  X(FORM_OnLButtonDown, FPDF_BOOL, (FPDF_FORMHANDLE, FPDF_PAGE, int, double, double))                                \
  X(FORM_OnRButtonDown, FPDF_BOOL, (FPDF_FORMHANDLE, FPDF_PAGE, int, double, double))                                \
  X(FORM_OnLButtonUp, FPDF_BOOL, (FPDF_FORMHANDLE, FPDF_PAGE, int, double, double))                                  \
  X(FORM_OnRButtonUp, FPDF_BOOL, (FPDF_FORMHANDLE, FPDF_PAGE, int, double, double))                                  \
  X(FORM_OnLButtonDoubleClick, FPDF_BOOL, (FPDF_FORMHANDLE, FPDF_PAGE, int, double, double))                         \
  X(FORM_OnKeyDown, FPDF_BOOL, (FPDF_FORMHANDLE, FPDF_PAGE, int, int))                                               \
  X(FORM_OnKeyUp, FPDF_BOOL, (FPDF_FORMHANDLE, FPDF_PAGE, int, int))                                                 \
  X(FORM_OnChar, FPDF_BOOL, (FPDF_FORMHANDLE, FPDF_PAGE, int, int))                                                  \
  X(FORM_GetFocusedText, unsigned long, (FPDF_FORMHANDLE, FPDF_PAGE, void*, unsigned long))                          \
  X(FORM_GetSelectedText, unsigned long, (FPDF_FORMHANDLE, FPDF_PAGE, void*, unsigned long))                         \
  X(FORM_ReplaceSelection, void, (FPDF_FORMHANDLE, FPDF_PAGE, FPDF_WIDESTRING))                                      \
  X(FORM_SelectAllText, FPDF_BOOL, (FPDF_FORMHANDLE, FPDF_PAGE))                                                     \
  X(FORM_CanUndo, FPDF_BOOL, (FPDF_FORMHANDLE, FPDF_PAGE))                                                           \
  X(FORM_CanRedo, FPDF_BOOL, (FPDF_FORMHANDLE, FPDF_PAGE))                                                           \
  X(FORM_Undo, FPDF_BOOL, (FPDF_FORMHANDLE, FPDF_PAGE))                                                              \
  X(FORM_Redo, FPDF_BOOL, (FPDF_FORMHANDLE, FPDF_PAGE))                                                              \
  X(FORM_ForceToKillFocus, FPDF_BOOL, (FPDF_FORMHANDLE))                                                             \
  X(FORM_GetFocusedAnnot, FPDF_BOOL, (FPDF_FORMHANDLE, int*, FPDF_ANNOTATION*))                                      \
  X(FORM_SetFocusedAnnot, FPDF_BOOL, (FPDF_FORMHANDLE, FPDF_ANNOTATION))                                             \
  X(FPDFPage_HasFormFieldAtPoint, int, (FPDF_FORMHANDLE, FPDF_PAGE, double, double))                                 \
  X(FPDFPage_FormFieldZOrderAtPoint, int, (FPDF_FORMHANDLE, FPDF_PAGE, double, double))                              \
  X(FPDF_SetFormFieldHighlightColor, void, (FPDF_FORMHANDLE, int, unsigned long))                                    \
  X(FPDF_SetFormFieldHighlightAlpha, void, (FPDF_FORMHANDLE, unsigned char))                                         \
  X(FPDF_RemoveFormFieldHighlight, void, (FPDF_FORMHANDLE))                                                          \
  X(FPDF_FFLDraw, void, (FPDF_FORMHANDLE, FPDF_BITMAP, FPDF_PAGE, int, int, int, int, int, int))                     \
  X(FPDF_GetFormType, int, (FPDF_DOCUMENT))                                                                          \
  X(FORM_SetIndexSelected, FPDF_BOOL, (FPDF_FORMHANDLE, FPDF_PAGE, int, FPDF_BOOL))                                  \
  X(FORM_IsIndexSelected, FPDF_BOOL, (FPDF_FORMHANDLE, FPDF_PAGE, int))                                              \
  X(FPDF_LoadXFA, FPDF_BOOL, (FPDF_DOCUMENT))                                                                        \
  X(FPDFCatalog_IsTagged, FPDF_BOOL, (FPDF_DOCUMENT))                                                                \
  X(FPDFDoc_GetAttachmentCount, int, (FPDF_DOCUMENT))                                                                \
  X(FPDFDoc_AddAttachment, FPDF_ATTACHMENT, (FPDF_DOCUMENT, FPDF_WIDESTRING))                                        \
  X(FPDFDoc_GetAttachment, FPDF_ATTACHMENT, (FPDF_DOCUMENT, int))                                                    \
  X(FPDFDoc_DeleteAttachment, FPDF_BOOL, (FPDF_DOCUMENT, int))                                                       \
  X(FPDFAttachment_GetName, unsigned long, (FPDF_ATTACHMENT, FPDF_WCHAR*, unsigned long))                            \
  X(FPDFAttachment_HasKey, FPDF_BOOL, (FPDF_ATTACHMENT, FPDF_BYTESTRING))                                            \
  X(FPDFAttachment_GetValueType, int, (FPDF_ATTACHMENT, FPDF_BYTESTRING))                                            \
  X(FPDFAttachment_SetStringValue, FPDF_BOOL, (FPDF_ATTACHMENT, FPDF_BYTESTRING, FPDF_WIDESTRING))                   \
  X(FPDFAttachment_GetStringValue, unsigned long, (FPDF_ATTACHMENT, FPDF_BYTESTRING, FPDF_WCHAR*, unsigned long))    \
  X(FPDFAttachment_SetFile, FPDF_BOOL, (FPDF_ATTACHMENT, FPDF_DOCUMENT, const void*, unsigned long))                 \
  X(FPDFAttachment_GetFile, FPDF_BOOL, (FPDF_ATTACHMENT, void*, unsigned long, unsigned long*))                      \
  X(FPDF_InitEmbeddedLibraries, void, (const char*))                                                                 \
  X(FPDFPage_GetThumbnailAsBitmap, FPDF_BITMAP, (FPDF_PAGE))                                                         \
  X(DUDA_SetLimits, void, (const DUDA_LIMITS*))                                                                    \
  X(DUDA_TakeMessages, unsigned long, (char*, unsigned long))                                                      \
  X(DUDA_TakeRenderRefusal, unsigned long, (char*, unsigned long))
