// libdudav64.so: the PDF engine's C interface. Every entry is extern "C",
// never throws and never lets a MuPDF error escape; failures come back as the
// documented failure value plus a per-thread code from FPDF_GetLastError.
// This header is the engine's own; callers reach the entries through dlsym.
#pragma once

#include <cstddef>

extern "C" {

typedef int FPDF_BOOL;
typedef int FPDF_RESULT;
typedef unsigned long FPDF_DWORD;
typedef const char* FPDF_STRING;
typedef const char* FPDF_BYTESTRING;
typedef unsigned short FPDF_WCHAR;
typedef const unsigned short* FPDF_WIDESTRING;
typedef int FPDF_OBJECT_TYPE;
typedef int FPDF_FILEIDTYPE;
typedef float FS_FLOAT;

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
  FPDF_ERR_SUCCESS = 0, FPDF_ERR_UNKNOWN = 1, FPDF_ERR_FILE = 2, FPDF_ERR_FORMAT = 3,
  FPDF_ERR_PASSWORD = 4, FPDF_ERR_SECURITY = 5, FPDF_ERR_PAGE = 6
};

// Render flags.
enum {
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
  PAGEMODE_UNKNOWN = -1, PAGEMODE_USENONE = 0, PAGEMODE_USEOUTLINES = 1, PAGEMODE_USETHUMBS = 2,
  PAGEMODE_FULLSCREEN = 3, PAGEMODE_USEOC = 4, PAGEMODE_USEATTACHMENTS = 5
};

// Unsupported features reported to the handler.
enum {
  FPDF_UNSP_DOC_XFAFORM = 1, FPDF_UNSP_DOC_PORTABLECOLLECTION = 2, FPDF_UNSP_DOC_ATTACHMENT = 3,
  FPDF_UNSP_DOC_SECURITY = 4, FPDF_UNSP_DOC_SHAREDREVIEW = 5, FPDF_UNSP_DOC_SHAREDFORM_ACROBAT = 6,
  FPDF_UNSP_DOC_SHAREDFORM_FILESYSTEM = 7, FPDF_UNSP_DOC_SHAREDFORM_EMAIL = 8,
  FPDF_UNSP_ANNOT_3DANNOT = 11, FPDF_UNSP_ANNOT_MOVIE = 12, FPDF_UNSP_ANNOT_SOUND = 13,
  FPDF_UNSP_ANNOT_SCREEN_MEDIA = 14, FPDF_UNSP_ANNOT_SCREEN_RICHMEDIA = 15,
  FPDF_UNSP_ANNOT_ATTACHMENT = 16, FPDF_UNSP_ANNOT_SIG = 17
};

typedef struct FS_MATRIX_ { float a, b, c, d, e, f; } FS_MATRIX;
typedef struct _FS_RECTF_ { float left, top, right, bottom; } FS_RECTF;
typedef struct FS_SIZEF_ { float width, height; } FS_SIZEF;
typedef struct FS_POINTF_ { float x, y; } FS_POINTF;

typedef struct FPDF_BSTR_ { char* str; int len; } FPDF_BSTR;

typedef struct FPDF_LIBRARY_CONFIG_ {
  int version;
  const char** m_pUserFontPaths;
  void* m_pIsolate;
  unsigned int m_v8EmbedderSlot;
  void* m_pPlatform;
  int m_RendererType;
} FPDF_LIBRARY_CONFIG;

typedef struct {
  unsigned long m_FileLen;
  int (*m_GetBlock)(void* param, unsigned long position, unsigned char* pBuf, unsigned long size);
  void* m_Param;
} FPDF_FILEACCESS;

typedef struct FPDF_FILEWRITE_ {
  int version;
  int (*WriteBlock)(struct FPDF_FILEWRITE_* pThis, const void* pData, unsigned long size);
} FPDF_FILEWRITE;

typedef struct _UNSUPPORT_INFO {
  int version;
  void (*FSDK_UnSupport_Handler)(struct _UNSUPPORT_INFO* pThis, int nType);
} UNSUPPORT_INFO;

typedef struct FPDF_CharsetFontMap_ { int charset; const char* fontname; } FPDF_CharsetFontMap;

typedef struct _FPDF_SYSFONTINFO {
  int version;
  void (*Release)(struct _FPDF_SYSFONTINFO* pThis);
  void (*EnumFonts)(struct _FPDF_SYSFONTINFO* pThis, void* pMapper);
  void* (*MapFont)(struct _FPDF_SYSFONTINFO* pThis, int weight, FPDF_BOOL bItalic, int charset,
                   int pitch_family, const char* face, FPDF_BOOL* bExact);
  void* (*GetFont)(struct _FPDF_SYSFONTINFO* pThis, const char* face);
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

typedef void (*TimerCallback)(int idEvent);

// The form-fill block; the engine reads the members of version 1 only (a
// version 2 block is accepted, its extra members are ignored).
typedef struct _FPDF_FORMFILLINFO {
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
  void (*FFI_SetTextFieldFocus)(struct _FPDF_FORMFILLINFO* pThis, FPDF_WIDESTRING value,
                                FPDF_DWORD valueLen, FPDF_BOOL is_focus);
  void (*FFI_DoURIAction)(struct _FPDF_FORMFILLINFO* pThis, FPDF_BYTESTRING bsURI);
  void (*FFI_DoGoToAction)(struct _FPDF_FORMFILLINFO* pThis, int nPageIndex, int zoomMode,
                           float* fPosArray, int sizeofArray);
  void* m_pJsPlatform;
} FPDF_FORMFILLINFO;

}  // extern "C"
