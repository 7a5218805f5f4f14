// The binding of the PDF engine libdudav64.so and its document core.
//
// The engine is opened with dlopen from the program folder the first time a
// document needs it and every export is looked up by name (dlsym) into the
// function variables of the import table. Until then, and after a failed
// load, every variable points at a stub that raises "PDFium is not loaded";
// an optional export the engine lacks points at a stub that raises "PDFium
// function is not supported" (or is null). A failed load leaves nothing
// behind, so a later call tries again.
//
// TPdfDocument is one open document (its bytes owned in memory), TPdfPage
// one of its pages (loaded when first asked for), TPdfBitmap a pixel buffer
// of the engine. Documents and their pages belong to one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codecs/pdf/pdfiumapi.h"
#include "rtlexcept.h"
#include "rtlstreams.h"

constexpr const char* PdfiumLibraryFileName = "libdudav64.so";

// ---- import table ----

namespace pdfium {
#define LMR_PDFIUM_DECLARE(Name, Ret, Args) extern Ret(*Name) Args;
LMR_PDFIUM_IMPORTS(LMR_PDFIUM_DECLARE)
#undef LMR_PDFIUM_DECLARE
}  // namespace pdfium

struct TPdfImport {
  void** Variable;
  const char* Name;
  bool Optional;
  bool Stub;  // a missing optional entry gets the not-supported stub (else null)
  void* NotLoaded;
  void* NotSupported;
};
// The 159 entries in table order.
const std::vector<TPdfImport>& PdfiumImports();

// Optional settings (empty unless set): the library file, the folder it is
// taken from and the folder handed to the engine for its resources.
extern std::string PdfiumDllFileName, PdfiumDllFolder, PdfiumResourceFolder;

// Makes sure the library is loaded; true when it is. CheckFile: look only
// in the program folder, and answer false without raising when the file is
// not there. A file that is there but cannot be used raises Exception with
// the reason ("Symbol ... was not found in libdudav64.so", the loader's
// message).
bool LoadPdfiumLibrary(bool CheckFile);
// Loads and initialises the library from DllFileName (empty: the system's
// search); raises on failure, leaving every variable at the not-loaded stub.
void InitPdfiumLibrary(const std::string& DllFileName, const std::string& ResourceFolder);
// Every function variable back to the not-loaded stub.
void ResetPdfiumImports();
// Whether the library is loaded.
bool PdfiumLoaded();
// Raises EPdfException for the engine's last error.
[[noreturn]] void RaisePdfiumLastError();
std::string PdfiumErrorText(unsigned long Code);
std::string PdfiumUnsupportedFeatureName(int Code);
// Unloads the library (process end, and tests that load another build).
void UnloadPdfiumLibrary();
// What the engine reported on this thread since the last call (repairs of a
// damaged file, decoder warnings), one text each, and forgets them; empty
// when the engine keeps no messages.
std::vector<std::string> PdfTakeEngineMessages();
// Sets what the engine reported so far on this thread aside for the next
// PdfTakeEngineMessages, so that PdfTakeNewEngineMessages gives what a
// piece of work (a page drawn) reported alone.
void PdfHoldEngineMessages();
// What the engine reported on this thread since the last take or hold, one
// text each, and forgets them; the held ones stay.
std::vector<std::string> PdfTakeNewEngineMessages();
// Why the engine refused the page render just made on this thread (its
// content cut: see DUDA_TakeRenderRefusal), or "" when it did not.
std::string PdfTakeRenderRefusal();

// ---- geometry ----

struct TPdfPoint {
  double X = 0, Y = 0;
  void Offset(double XOffset, double YOffset) {
    X += XOffset;
    Y += YOffset;
  }
};

struct TPdfRect {
  double Left = 0, Top = 0, Right = 0, Bottom = 0;
  TPdfPoint TopLeft() const { return {Left, Top}; }
  TPdfPoint BottomRight() const { return {Right, Bottom}; }
  void Offset(double XOffset, double YOffset) {
    Left += XOffset;
    Right += XOffset;
    Top += YOffset;
    Bottom += YOffset;
  }
  static TPdfRect Empty() { return {}; }
};
using TPdfRectArray = std::vector<TPdfRect>;

struct TPdfIntRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
};

enum TPdfDocumentLoadOption { dloMemory, dloMMF, dloOnDemand };
enum TPdfPageRotation { prNormal, pr90Clockwise, pr180, pr90CounterClockwise };
enum TPdfFileIdType { pfiPermanent, pfiChanging };
enum TPdfFormFieldType {
  fftUnknown,
  fftPushButton,
  fftCheckBox,
  fftRadioButton,
  fftComboBox,
  fftListBox,
  fftTextField,
  fftSignature
};
enum TPdfObjectType {
  otUnknown,
  otBoolean,
  otNumber,
  otString,
  otName,
  otArray,
  otDictinary,
  otStream,
  otNullObj,
  otReference
};

// Modifier keys and buttons of the form events.
enum : unsigned { pssShift = 1, pssCtrl = 2, pssAlt = 4, pssLeft = 8, pssMiddle = 16, pssRight = 32 };
using TPdfShiftState = unsigned;
int PdfMouseModifiers(TPdfShiftState Shift);

class TPdfDocument;
class TPdfPage;

// ---- bitmap ----

class TPdfBitmap {
public:
  // Wraps a handle of the engine and reads its width, height and stride.
  TPdfBitmap(FPDF_BITMAP Bitmap, bool OwnsBitmap);
  TPdfBitmap(int Width, int Height, bool Alpha);
  TPdfBitmap(int Width, int Height, int Format);
  TPdfBitmap(int Width, int Height, int Format, void* Buffer, int Stride);
  ~TPdfBitmap();
  TPdfBitmap(const TPdfBitmap&) = delete;
  TPdfBitmap& operator=(const TPdfBitmap&) = delete;

  FPDF_BITMAP Bitmap() const { return fBitmap; }
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  int BytesPerScanLine() const { return fBytesPerScanLine; }
  void* GetBuffer();
  void FillRect(int Left, int Top, int Width, int Height, uint32_t ARGB);

private:
  void ReadGeometry();
  FPDF_BITMAP fBitmap = nullptr;
  bool fOwnsBitmap = false;
  int fWidth = 0, fHeight = 0, fBytesPerScanLine = 0;
};

// ---- attachments ----

class TPdfAttachment {
public:
  TPdfAttachment() = default;
  TPdfAttachment(TPdfDocument* Document, FPDF_ATTACHMENT Handle) : FDocument(Document), FHandle(Handle) {}
  FPDF_ATTACHMENT Handle() const { return FHandle; }
  // The stored name, reduced to its last path part (a name is never a
  // path: "../x" and "/etc/x" give "x").
  std::string Name() const;
  // The name exactly as stored.
  std::string StoredName() const;
  uint64_t ContentSize() const;
  bool HasContent() const;
  bool HasKey(const std::string& Key) const;
  TPdfObjectType GetValueType(const std::string& Key) const;
  void SetContent(const void* Bytes, uint64_t Count);
  void SetContent(const std::vector<uint8_t>& Bytes, int64_t Index, int64_t Count);
  void SetContent(const std::vector<uint8_t>& Bytes);
  void SetContent(const std::string& Value);
  void LoadFromStream(TStream& Stream);
  void LoadFromFile(const std::string& FileName);
  void GetContent(void* Buffer) const;
  std::vector<uint8_t> GetContentAsBytes() const;
  std::string GetContentAsRawByteString() const;
  // UTF-8 text of content stored as UTF-8 (Utf16 false) or UTF-16LE.
  std::string GetContentAsString(bool Utf16 = false) const;
  void SaveToStream(TStream& Stream) const;
  // Written through an atomic replace: a failed write leaves the target.
  void SaveToFile(const std::string& FileName) const;

private:
  void CheckActive() const;
  TPdfDocument* FDocument = nullptr;
  FPDF_ATTACHMENT FHandle = nullptr;
};

class TPdfAttachmentList {
public:
  explicit TPdfAttachmentList(TPdfDocument* Document) : FDocument(Document) {}
  int Count() const;
  TPdfAttachment GetItem(int Index) const;
  void Delete(int Index);
  TPdfAttachment Add(const std::string& Name);

private:
  TPdfDocument* FDocument;
};

// ---- page ----

class TPdfPage {
public:
  TPdfPage(TPdfDocument* Document, FPDF_PAGE Page);
  ~TPdfPage();
  TPdfPage(const TPdfPage&) = delete;
  TPdfPage& operator=(const TPdfPage&) = delete;

  void Open();
  void Close();
  bool IsLoaded() const { return fPdfiumPage != nullptr; }
  FPDF_PAGE Handle();
  TPdfDocument* Document() const { return FDocument; }
  float Width() const { return FWidth; }
  float Height() const { return FHeight; }
  bool Transparency() const { return FTransparency; }
  TPdfPageRotation Rotation() const { return FRotation; }
  void SetRotation(TPdfPageRotation Value);
  void ApplyChanges();

  // Renders into Bitmap at (X, Y) with Width x Height (the page fitted to
  // that box), then the form fields over it.
  void DrawToPdfBitmap(TPdfBitmap& Bitmap, int X, int Y, int Width, int Height, TPdfPageRotation Rotate, int Flags);
  void DrawFormToPdfBitmap(TPdfBitmap& Bitmap, int X, int Y, int Width, int Height, TPdfPageRotation Rotate,
                           int Flags);
  // Draw: the page on white (transparent white when the page has
  // transparency) into a BGRA buffer of Width x Height whose rows are Stride
  // bytes apart; the page box is at (X, Y) inside it and may reach beyond.
  void Draw(uint8_t* Buffer, int BufferWidth, int BufferHeight, int Stride, int X, int Y, int Width, int Height,
            TPdfPageRotation Rotate, int Flags);

  // Coordinates.
  TPdfPoint DeviceToPage(int X, int Y, int Width, int Height, int DeviceX, int DeviceY, TPdfPageRotation Rotate);
  TPdfRect DeviceToPage(int X, int Y, int Width, int Height, const TPdfIntRect& R, TPdfPageRotation Rotate);
  void PageToDevice(int X, int Y, int Width, int Height, double PageX, double PageY, TPdfPageRotation Rotate,
                    int& DeviceX, int& DeviceY);
  TPdfIntRect PageToDevice(int X, int Y, int Width, int Height, const TPdfRect& R, TPdfPageRotation Rotate);

  // Text and search.
  bool BeginFind(const std::string& SearchString, bool MatchCase, bool MatchWholeWord, bool FromEnd);
  void EndFind();
  bool FindNext(int& CharIndex, int& Count);
  bool FindPrev(int& CharIndex, int& Count);
  bool CanFindNext() const { return FSearchHandle != nullptr; }
  int GetCharCount();
  uint32_t ReadChar(int CharIndex);
  double GetCharFontSize(int CharIndex);
  TPdfRect GetCharBox(int CharIndex);
  int GetCharIndexAt(double PageX, double PageY, double ToleranceX, double ToleranceY);
  std::string ReadText(int CharIndex, int Count);
  std::string GetTextAt(double Left, double Top, double Right, double Bottom);
  std::string GetTextAt(const TPdfRect& R) { return GetTextAt(R.Left, R.Top, R.Right, R.Bottom); }
  int GetTextRectCount(int CharIndex, int Count);
  TPdfRect GetTextRect(int RectIndex);

  // Web links found in the page's text.
  int GetWebLinkCount();
  std::string GetWebLinkURL(int LinkIndex);
  int GetWebLinkRectCount(int LinkIndex);
  TPdfRect GetWebLinkRect(int LinkIndex, int RectIndex);

  // Form fields.
  bool FormEventFocus(TPdfShiftState Shift, double PageX, double PageY);
  bool FormEventMouseMove(TPdfShiftState Shift, double PageX, double PageY);
  bool FormEventMouseWheel(TPdfShiftState Shift, int WheelDelta, double PageX, double PageY);
  bool FormEventLButtonDown(TPdfShiftState Shift, double PageX, double PageY);
  bool FormEventLButtonUp(TPdfShiftState Shift, double PageX, double PageY);
  bool FormEventRButtonDown(TPdfShiftState Shift, double PageX, double PageY);
  bool FormEventRButtonUp(TPdfShiftState Shift, double PageX, double PageY);
  // KeyData's bit 29 is the alt key; shift and control come from Shift.
  bool FormEventKeyDown(int KeyCode, TPdfShiftState Shift, uint32_t KeyData);
  bool FormEventKeyUp(int KeyCode, TPdfShiftState Shift, uint32_t KeyData);
  bool FormEventKeyPress(char16_t Key, TPdfShiftState Shift, uint32_t KeyData);
  bool FormEventKillFocus();
  std::string FormGetFocusedText();
  std::string FormGetSelectedText();
  bool FormReplaceSelection(const std::string& NewText);
  bool FormSelectAllText();
  bool FormCanUndo();
  bool FormCanRedo();
  bool FormUndo();
  bool FormRedo();
  TPdfFormFieldType HasFormFieldAtPoint(double X, double Y);

private:
  friend class TPdfDocument;
  void AfterOpen();
  bool TextHandleReady();
  bool LinkHandleReady();
  bool FormReady();
  int KeyModifiers(TPdfShiftState Shift, uint32_t KeyData) const;

  TPdfDocument* FDocument;
  FPDF_PAGE fPdfiumPage;
  float FWidth = 0, FHeight = 0;
  bool FTransparency = false;
  TPdfPageRotation FRotation = prNormal;
  FPDF_TEXTPAGE FTextHandle = nullptr;
  FPDF_SCHHANDLE FSearchHandle = nullptr;
  FPDF_PAGELINK FLinkHandle = nullptr;
  bool fLoadError = false;
};

// ---- document ----

using TPdfDocumentCustomReadProc = bool (*)(void* Param, uint64_t Position, unsigned char* Buffer, uint64_t Size);

class TPdfDocument {
public:
  TPdfDocument();
  ~TPdfDocument();
  TPdfDocument(const TPdfDocument&) = delete;
  TPdfDocument& operator=(const TPdfDocument&) = delete;

  // Passwords are UTF-8; a document that refuses one is tried again with
  // its Windows-1252 bytes. Copies made here are wiped after use.
  // Reads from the stream's position to its end.
  void LoadFromStream(TStream& Stream, const std::string& Password);
  // dloMemory and dloMMF read the file into memory (a mapping of a file
  // that someone else truncates would fault); dloOnDemand reads blocks when
  // the engine asks for them.
  void LoadFromFile(const std::string& FileName, const std::string& Password,
                    TPdfDocumentLoadOption LoadOption = dloMMF);
  // Over the caller's buffer, not copied: it must live while the document
  // is open.
  void LoadFromActiveBuffer(const void* Buffer, int64_t Size, const std::string& Password);
  void LoadFromBytes(const std::vector<uint8_t>& Bytes, const std::string& Password);
  void LoadFromBytes(const std::vector<uint8_t>& Bytes, int64_t Index, int64_t Count, const std::string& Password);
  // Through reads of the stream, which must live while the document is open.
  void LoadFromActiveStream(TStream* Stream, const std::string& Password);
  void LoadFromCustom(TPdfDocumentCustomReadProc ReadFunc, uint64_t Size, void* Param, const std::string& Password);

  // Writes the document; raises EPdfException when the engine or a write
  // fails (the stream then holds a partial document).
  void SaveToStream(TStream& Stream, uint8_t Option = 3, int FileVersion = -1);
  // Through an atomic replace: a failed save leaves the target untouched.
  void SaveToFile(const std::string& FileName, uint8_t Option = 3, int FileVersion = -1);
  std::vector<uint8_t> SaveToBytes(uint8_t Option = 3, int FileVersion = -1);
  bool NewDocument();
  TPdfPage* NewPage(double Width, double Height, int Index = -1);
  void DeletePage(int Index);
  bool ImportPages(TPdfDocument& Source, const std::string& Range, int Index = -1);
  bool ApplyViewerPreferences(TPdfDocument& Source);

  void Close();
  bool Active() const { return FDocument != nullptr; }
  FPDF_DOCUMENT Handle() const { return FDocument; }
  FPDF_FORMHANDLE FormHandle() const { return FForm; }
  int PageCount() const { return (int)FPages.size(); }
  TPdfPage* GetPage(int Index);
  bool IsPageLoaded(int Index) const;
  std::string GetMetaText(const std::string& TagName);
  int FileVersion();
  std::string GetFileIdentifier(TPdfFileIdType IdType);
  int SecurityHandlerRevision();
  unsigned long DocPermissions();
  // False when the file's cross-reference data did not lead to the
  // document: it was rebuilt from the objects found in the file.
  bool ValidCrossReference();
  // Leaves Size as given when the engine reports failure.
  bool GetPageSize(int Index, TPdfPoint& Size);
  TPdfAttachmentList& Attachments() { return FAttachments; }
  const std::string& FileName() const { return FFileName; }
  bool UnsupportedFeatures() const { return FUnsupportedFeatures; }
  bool FormModified() const { return FFormModified; }
  void SetFormModified(bool Value) { FFormModified = Value; }

  uint32_t FormFieldHighlightColor() const { return FFormFieldHighlightColor; }
  void SetFormFieldHighlightColor(uint32_t Value);
  int FormFieldHighlightAlpha() const { return FFormFieldHighlightAlpha; }
  void SetFormFieldHighlightAlpha(int Value);
  bool PrintHidesFormFieldHighlight = true;

  // Form events (set by the viewer that shows the document).
  std::function<void(TPdfDocument&, TPdfPage&, const TPdfRect&)> OnFormInvalidate;
  std::function<void(TPdfDocument&, TPdfPage&, const TPdfRect&)> OnFormOutputSelectedRect;
  std::function<void(TPdfDocument&, int& CurrentPage)> OnFormGetCurrentPage;
  std::function<void(TPdfDocument&, const std::u16string& Value, bool FieldFocused)> OnFormFieldFocus;

  void CheckActive() const;
  void SetUnsupportedFeatures() { FUnsupportedFeatures = true; }

private:
  friend class TPdfPage;
  struct TFormFillHandler {
    FPDF_FORMFILLINFO Info;
    TPdfDocument* Document;
  };
  void LoadFromMemory(const void* Buffer, int64_t Size, const std::string& Password);
  void LoadThroughCallback(uint64_t Size, const std::string& Password);
  // Reads the document on demand from the bytes of Fd starting at Base
  // (the document owns Fd from here on).
  void LoadFromDescriptor(int Fd, int64_t Base, int64_t Size, const std::string& Password);
  // Calls Load with the password's forms until one opens the document.
  void LoadWithPassword(const std::string& Password, const std::function<FPDF_DOCUMENT(const char*)>& Load);
  void AfterLoad();
  static int GetBlockAdapter(void* Param, unsigned long Position, unsigned char* Buf, unsigned long Size);
  void RestoreFormHighlight();
  TPdfPage* PageOfHandle(FPDF_PAGE Page) const;
  static TPdfDocument* Of(FPDF_FORMFILLINFO* Info) { return reinterpret_cast<TFormFillHandler*>(Info)->Document; }

  FPDF_DOCUMENT FDocument = nullptr;
  std::vector<std::unique_ptr<TPdfPage>> FPages;
  TPdfAttachmentList FAttachments{this};
  std::string FFileName;
  int FFileHandle = -1;
  std::unique_ptr<uint8_t[]> FBuffer;  // the document's own bytes (not zero-filled first: they are read over)
  std::vector<uint8_t> FBytes;      // a caller's array held while in use
  const void* FActive = nullptr;    // a caller's buffer (not owned)
  bool FClosing = false;
  bool FUnsupportedFeatures = false;
  struct TCustomLoadData {
    void* Param = nullptr;
    TPdfDocumentCustomReadProc GetBlock = nullptr;
    FPDF_FILEACCESS FileAccess{};
    int Fd = -1;       // a file read on demand: its descriptor and where the document starts
    int64_t Base = 0;
  };
  std::unique_ptr<TCustomLoadData> FCustomLoadData;
  FPDF_FORMHANDLE FForm = nullptr;
  TFormFillHandler FFormFillHandler{};
  uint32_t FFormFieldHighlightColor = 0xFFE4DD;
  int FFormFieldHighlightAlpha = 100;
  bool FFormModified = false;
};
