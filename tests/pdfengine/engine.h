// The engine as the program reaches it: dlopen from the program folder and
// one dlsym per name, into a table of typed pointers.
#pragma once

#include <dlfcn.h>

#include <string>
#include <vector>

#include "dudav64.h"

namespace pdfengine_test {

// One list of entry names drives both the member declarations and the dlsym calls, so a name added
// here gains its pointer and its lookup together. Each name must be declared at global scope by
// dudav64.h, since both uses take decltype(&::n). The list is one macro, so a line that is not the
// last needs its closing backslash.
#define PDFENGINE_TEST_NAMES(X)                                                                        \
  X(FPDF_InitLibrary) X(FPDF_DestroyLibrary) X(FPDF_GetLastError) X(FPDF_LoadDocument)                \
  X(FPDF_LoadMemDocument) X(FPDF_LoadMemDocument64) X(FPDF_LoadCustomDocument) X(FPDF_CloseDocument)  \
  X(FPDF_GetPageCount) X(FPDF_LoadPage) X(FPDF_ClosePage) X(FPDF_GetPageWidthF) X(FPDF_GetPageHeightF) \
  X(FPDF_RenderPageBitmap) X(FPDFBitmap_Create) X(FPDFBitmap_CreateEx) X(FPDFBitmap_FillRect)         \
  X(FPDFBitmap_GetBuffer) X(FPDFBitmap_GetStride) X(FPDFBitmap_GetWidth) X(FPDFBitmap_GetHeight)      \
  X(FPDFBitmap_Destroy) X(FPDFBitmap_GetFormat) X(FPDF_GetMetaText) X(FPDF_GetFileVersion)            \
  X(FPDF_GetDocPermissions) X(FPDF_GetSecurityHandlerRevision) X(FPDF_GetPageLabel)                   \
  X(FPDF_SaveAsCopy) X(FPDF_SaveWithVersion) X(FPDFPage_New) X(FPDFPage_Delete)                       \
  X(FPDFPage_GetRotation) X(FPDFPage_SetRotation) X(FPDF_ImportPages) X(FPDF_CreateNewDocument)       \
  X(FPDFText_LoadPage) X(FPDFText_ClosePage) X(FPDFText_CountChars) X(FPDFText_GetText)               \
  X(FPDFText_GetUnicode) X(FPDFText_GetCharBox) X(FPDFText_GetCharIndexAtPos)                         \
  X(FPDFText_FindStart) X(FPDFText_FindNext) X(FPDFText_FindPrev) X(FPDFText_GetSchResultIndex)       \
  X(FPDFText_GetSchCount) X(FPDFText_FindClose) X(FPDFText_GetBoundedText) X(FPDFText_CountRects)     \
  X(FPDFLink_LoadWebLinks) X(FPDFLink_CountWebLinks) X(FPDFLink_GetURL) X(FPDFLink_CountRects)        \
  X(FPDFLink_GetRect) X(FPDFLink_CloseWebLinks) X(FPDF_DeviceToPage) X(FPDF_PageToDevice)             \
  X(FPDFDoc_GetAttachmentCount) X(FPDFDoc_AddAttachment) X(FPDFDoc_GetAttachment)                     \
  X(FPDFDoc_DeleteAttachment) X(FPDFAttachment_GetName) X(FPDFAttachment_SetFile)                     \
  X(FPDFAttachment_GetFile) X(FPDFAttachment_GetStringValue) X(FPDFAttachment_HasKey)                 \
  X(FPDFDOC_InitFormFillEnvironment) X(FPDFDOC_ExitFormFillEnvironment) X(FORM_OnAfterLoadPage)       \
  X(FORM_OnBeforeClosePage) X(FORM_OnLButtonDown) X(FORM_OnLButtonUp) X(FORM_OnChar) X(FORM_OnKeyDown) \
  X(FORM_GetFocusedText) X(FORM_ForceToKillFocus) X(FORM_Undo) X(FORM_CanUndo) X(FORM_SelectAllText)  \
  X(FORM_ReplaceSelection) X(FPDFPage_HasFormFieldAtPoint) X(FPDF_FFLDraw)                            \
  X(FPDF_SetFormFieldHighlightColor) X(FPDF_SetFormFieldHighlightAlpha) X(FPDFPage_Flatten)           \
  X(FPDF_ImportNPagesToOne) X(FPDF_LoadXFA) X(FPDF_SetPrintMode) X(FPDF_GetDefaultSystemFontInfo)     \
  X(FPDF_GetFormType) X(FSDK_SetUnSpObjProcessHandler) X(FPDF_DocumentHasValidCrossReferenceTable)         \
  X(DUDA_SetLimits) X(DUDA_TakeMessages) X(DUDA_TakeRenderRefusal)

// Holds one pointer per listed name, all null until TheEngine fills them. A name that dlsym cannot
// find is left null even though the load as a whole succeeds.
struct Engine {
  // What dlopen returned. TheEngine judges the load by this alone and returns null while it is
  // null.
  void* handle = nullptr;
// For FPDF_ClosePage this gives "decltype(&::FPDF_ClosePage) FPDF_ClosePage = nullptr;". The
// leading :: selects the header's function, not the member of the same name being declared.
// decltype does not evaluate its operand, so the tests get checked signatures without linking
// against the library.
#define PDFENGINE_TEST_MEMBER(n) decltype(&::n) n = nullptr;
  PDFENGINE_TEST_NAMES(PDFENGINE_TEST_MEMBER)
#undef PDFENGINE_TEST_MEMBER
};

// The process's engine, loaded and initialised once (null when missing).
const Engine* TheEngine();
// The engine, or null after a test failure naming the library and why the
// loader refused it.
const Engine* E();
// Built from the environment at each call; the loader and the failure message both use it.
std::string EnginePath();

}  // namespace pdfengine_test
