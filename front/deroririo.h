// TDerorIrIO: loads one image at a time into memory and saves it from there.
//
// The component holds one parameter record (TIOParams), one target image
// (its own TIEBitmap, an attached TIEBitmap or the image of an attached view),
// the abort flag every codec call reports through, and the progress and
// completion reporting of every load and save. In asynchronous mode each load
// or save entry point hands itself to a worker thread (TIEIOThread) and
// returns at once; the worker calls the same entry point again, which then
// runs to the end.
//
// The codecs are reached through the codec entry table (iecodecs.h); the
// components of other subsystems that some load paths need (URL loading,
// media files, PDF pages, layers, metafiles, GIF frame composition, module
// resources, the shell thumbnailer) through TIELoadHooks below.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iebitmap.h"
#include "record/ieprogress.h"
#include "front/ieview.h"
#include "record/ieparamsattachment.h"
#include "rtlstreams.h"

class TDerorIrIO;
class TIEIOThread;
class TIOParams;
class TIEFileFormatInfo;
class TIEMetafile;
struct TIERewriteCheck;

// Text formats of LoadFromText / SaveToText.
enum TIETextFormat { ietfPascal = 0, ietfHex = 1, ietfBase64 = 2, ietfASCIIArt = 3 };

enum TIEDialogsMeasureUnit { ieduInches, ieduCm, ieduSelectableDefInches, ieduSelectableDefCm };

// Parameter-dialog options (a set: combine with |).
enum : uint8_t { ioppDefaultLockPreview = 1, ioppApplyButton = 2 };
using TIOPreviewsParams = uint8_t;

using TNotifyEvent = std::function<void(void* Sender)>;

// Default dithering of the target image.
enum TIEDitherMethod { ieOrdered, ieThreshold, ieDithering };

// The kinds of work a TIEIOThread does (the shape of the entry point it
// calls again on the worker thread).
enum TIEIOMethodTypes {
  ieLoadSaveFile = 0,
  ieLoadSaveFileFT,
  ieLoadSaveStream,
  ieLoadSaveFileRetInt,
  ieLoadSaveFileRetBool,
  ieLoadSaveFileFTRetBool,
  ieLoadSaveStreamRetInt,
  ieLoadSaveStreamRetBool,
  ieLoadSaveStreamFT,
  ieLoadSaveStreamFTRetBool,
  ieCaptureFromScreen,
  ieLoadSaveIndexRetBool,
  ieImportMetaFileRetBool,
  ieLoadFromURLRetBool,
  ieAcquire
};

// "No colour" (a transparent background).
constexpr int32_t kIEColorNone = 0x1FFFFFFF;

// Entry points of the components that stand above the front or beside it
// and are linked only into the programs that use them: the address loads
// (front/url), the videos (front/video) and the vector view (views/). Each
// is null until its component installs it (LoadWinInet,
// IEInstallVideoHooks, IEInitialiseViews); a load path whose entry is null
// fails cleanly (Aborting true, completion reported where the path reports
// it), as a component that cannot read the data would. What the front does
// itself it calls directly.
struct TIELoadHooks {
  // URL loading ("http://", "https://", "ftp://"): the whole LoadFromURL.
  bool (*LoadFromURL)(TDerorIrIO& IO, const std::string& URL) = nullptr;
  // AVI and other media files: open, read frame Index, close. Returns false
  // (with Aborting set) when the file could not be opened.
  bool (*LoadAVIFrame)(TDerorIrIO& IO, const std::string& FileName, int Index) = nullptr;
  bool (*LoadMediaFrame)(TDerorIrIO& IO, const std::string& FileName, int Index) = nullptr;
  // Vector files (types 25 and 27).
  bool (*LoadVector)(TDerorIrIO& IO, TStream& Stream, const std::string& FileName, int FileType) = nullptr;
  // Default background of imported metafiles (kIEColorNone: transparent).
  int32_t DefEMFBackgroundColor = kIEColorNone;
};
TIELoadHooks& IELoadHooks();

class TDerorIrIO : public TIEParamsAttachment {
public:
  TDerorIrIO();
  // CreateFromBitmap: a component attached to Bitmap (not owned).
  explicit TDerorIrIO(TIEBitmap* Bitmap);
  static std::unique_ptr<TDerorIrIO> CreateFromBitmap(TIEBitmap& Bitmap);
  virtual ~TDerorIrIO();
  TDerorIrIO(const TDerorIrIO&) = delete;
  TDerorIrIO& operator=(const TDerorIrIO&) = delete;

  // ---- attachment ----
  TIEView* GetAttachedDerorIr() const { return fDerorIrView; }
  void SetAttachedDerorIr(TIEView* View);
  TIEBitmap* GetAttachedIEBitmap() const { return fIEBitmap; }
  void SetAttachedIEBitmap(TIEBitmap* Bitmap);
  TIEBitmap* GetIEBitmap() const { return fIEBitmap; }
  void SetIEBitmap(TIEBitmap* Bitmap);
  // Whether the target image is the component's own.
  bool IEBitmapCreated() const { return fIEBitmapCreated; }

  // ---- parameters ----
  // The parameters in use: the target's own when it carries parameters,
  // else the component's.
  TIOParams& Params();
  TIOParams& GetParams() { return Params(); }
  void GetParamsEx(TIOParams*& aParams) { aParams = &Params(); }
  void AssignParams(TDerorIrIO& Source);
  void AssignParams(const TIOParams& Source);
  // The file the picture was last loaded from while it is the one a Save
  // proves its rows against ("" none).
  const std::string& LoadedSourceFile() const { return fLoadedSource.FileName; }
  bool GetNativePixelFormat();
  void SetNativePixelFormat(bool Value);

  // ---- properties ----
  bool Aborting() const { return fAborting.load(); }
  void SetAborting(bool Value);
  int32_t GetBackground();
  void SetBackground(int32_t Value);
  bool ChangeBackground = false;  // writing Background also changes the view's
  TIEDitherMethod GetDefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TIEDitherMethod Value);
  std::string DerorIrVersion() const { return "10.1.0"; }
  void SetDerorIrVersion(const std::string&) {}
  // Whether the attached view shows a PDF document through its viewer.
  bool HasActivePDFViewer();
  TIETask ProgressTask() const { return fProgressTask.load(); }
  void SetProgressTask(TIETask Task);

  bool StreamHeaders = false;        // TIFF/PCX stream loads and saves carry a 12-byte header
  bool AutoAdjustDPI = false;        // every load ends with AdjustDPI
  bool FilteredAdjustDPI = false;    // AdjustDPI resamples with filtering
  bool WicFastLoading = false;       // full-size JPEG and PNG through the system imaging component
  bool SimplifiedParamsDialogs = true;
  TIOPreviewsParams PreviewsParams = 0;
  TIEDialogsMeasureUnit DialogsMeasureUnit = ieduInches;

  // Events. Without a view with a parent window they run on the thread that
  // does the work (a worker thread in asynchronous mode).
  TIEProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;

  // ---- asynchronous work ----
  bool AsyncMode() const { return fAsyncMode.load(); }
  void SetAsyncMode(bool Value) { fAsyncMode = Value; }
  int AsyncRunning();
  int ThreadsCount() { return AsyncRunning(); }
  bool IsInsideIOThread();
  void WaitThreads(bool AbortAll);
  void SuspendThreads();
  void ResumeThreads();
  // The hand-off test of every entry point: target not owned, AsyncMode on,
  // caller not one of the workers.
  bool NeedsHandOff();
  // Starts a worker that calls Method (normally the same entry point again).
  void StartIOThread(TIEIOMethodTypes Kind, std::function<void()> Method);

  // ---- loading (overridable entry points) ----
  virtual bool LoadFromFile(const std::string& FileName, int FileFormat = 0);
  virtual bool LoadFromFile(const std::string& FileName, bool bCheckUnknown);
  // String literals pick the right overload.
  bool LoadFromFile(const char* FileName, int FileFormat = 0) { return LoadFromFile(std::string(FileName), FileFormat); }
  bool LoadFromFile(const char* FileName, bool bCheckUnknown) { return LoadFromFile(std::string(FileName), bCheckUnknown); }
  virtual bool LoadFromFileAuto(const std::string& FileName);
  virtual void LoadFromBuffer(const void* Buffer, int32_t BufferSize, int Format);
  virtual bool LoadFromFileFormat(const std::string& FileName, int FileFormat);
  virtual bool LoadFromStreamFormat(TStream& Stream, int FileFormat);
  virtual bool ParamsFromFile(const std::string& FileName, int Format);
  virtual bool ParamsFromFile(const std::string& FileName, bool bUseExtension);
  virtual bool ParamsFromStream(TStream& Stream, int Format);
  virtual bool ParamsFromBuffer(const void* Buffer, int32_t BufferSize, int Format);
  virtual bool ParamsFromFileFormat(const std::string& FileName, int Format);
  virtual bool ParamsFromStreamFormat(TStream& Stream, int Format);
  virtual bool LoadFromStream(TStream& Stream, int FileFormat = 0);

  void LoadFromResource(const std::string& ModulePath, const std::string& ResourceType,
                        const std::string& ResourceName, int Format);
  void LoadFromText(const std::string& FileName, TIETextFormat TextFormat);
  void LoadFromText(TStream& Stream, TIETextFormat TextFormat);
  bool LoadThumbnailFromExplorer(const std::string& FileName, int DesiredWidth, int DesiredHeight);
  bool LoadFromURL(const std::string& URL);
  // The proxy of every URL load, shared by all components (the global
  // settings' values).
  std::string ProxyAddress() const;
  void SetProxyAddress(const std::string& Value);
  std::string ProxyUser() const;
  void SetProxyUser(const std::string& Value);
  std::string ProxyPassword() const;
  void SetProxyPassword(const std::string& Value);
  int Seek(TIEIOSeekDestination Destination, const std::string& FileName = "");
  int Seek(TIEIOSeekDestination Destination, TStream& Stream, int FileFormat);
  bool Seeking() const { return fSeeking; }

  // Per-format loaders. TIFF and GIF return the page/frame count, -1 on
  // failure or hand-off; the others success (true also on hand-off).
  int LoadFromStreamTIFF(TStream& Stream);
  int LoadFromFileTIFF(const std::string& FileName);
  int LoadFromStreamGIF(TStream& Stream);
  int LoadFromFileGIF(const std::string& FileName);
  bool LoadFromStreamJpeg(TStream& Stream);
  bool LoadFromFileJpeg(const std::string& FileName);
  bool LoadFromStreamPCX(TStream& Stream);
  bool LoadFromFilePCX(const std::string& FileName);
  bool LoadFromStreamBMP(TStream& Stream);
  bool LoadFromFileBMP(const std::string& FileName);
  bool LoadFromStreamICO(TStream& Stream);
  bool LoadFromFileICO(const std::string& FileName);
  bool LoadFromStreamCUR(TStream& Stream);
  bool LoadFromFileCUR(const std::string& FileName);
  bool LoadFromStreamPNG(TStream& Stream);
  bool LoadFromFilePNG(const std::string& FileName);
  bool LoadFromStreamTGA(TStream& Stream);
  bool LoadFromFileTGA(const std::string& FileName);
  bool LoadFromStreamPXM(TStream& Stream);
  bool LoadFromFilePXM(const std::string& FileName);
  bool LoadFromStreamJP2(TStream& Stream);
  bool LoadFromFileJP2(const std::string& FileName);
  bool LoadFromStreamJ2K(TStream& Stream);
  bool LoadFromFileJ2K(const std::string& FileName);
  bool LoadFromStreamWBMP(TStream& Stream);
  bool LoadFromFileWBMP(const std::string& FileName);
  bool LoadFromStreamPDF(TStream& Stream, int Width, int Height, const std::string& Password);
  bool LoadFromFilePDF(const std::string& FileName, int Width, int Height, const std::string& Password);
  bool LoadFromStreamDCX(TStream& Stream);
  bool LoadFromFileDCX(const std::string& FileName);
  bool LoadFromStreamRAW(TStream& Stream);
  bool LoadFromFileRAW(const std::string& FileName);
  bool LoadJpegFromFileCRW(const std::string& FileName);
  bool LoadFromStreamBMPRAW(TStream& Stream);
  bool LoadFromFileBMPRAW(const std::string& FileName);
  bool LoadFromStreamPSD(TStream& Stream);
  bool LoadFromFilePSD(const std::string& FileName);
  bool LoadFromStreamIEN(TStream& Stream, bool Append);
  bool LoadFromFileIEN(const std::string& FileName, bool Append);
  bool LoadFromStreamDICOM(TStream& Stream);
  bool LoadFromFileDICOM(const std::string& FileName);
  bool LoadFromStreamHDP(TStream& Stream);
  bool LoadFromFileHDP(const std::string& FileName);
  bool LoadFromStreamWIC(TStream& Stream, int FileFormat);
  bool LoadFromFileWIC(const std::string& FileName, int FileFormat);
  bool ImportMetafile(const std::string& FileName, int Width, int Height, bool WithAlpha, int32_t BackgroundFill,
                      bool MaintainAR);
  bool ImportMetafile(TStream& Stream, int Width, int Height, bool WithAlpha, int32_t BackgroundFill,
                      bool MaintainAR);
  // The drawing form (codecs/metafile/iemetafile.cpp): Width and Height both
  // 0 imports nothing; completion is left to the caller.
  bool ImportMetafile(const TIEMetafile& Metafile, int Width, int Height, bool WithAlpha, int32_t BackgroundFill,
                      bool MaintainAR);
  // Draws the metafile FileName over the image at (x, y), clipped to it
  // (codecs/metafile/iemetafile.cpp); the reason of a failure in LastError.
  void MergeMetafile(const std::string& FileName, int x, int y, int Width, int Height);

  // ---- saving ----
  // The save of the vector view above the front (views/), installed by
  // IEInitialiseViews; null until then, and a save that needs it fails
  // cleanly (Aborting true), as a writer that cannot write the image would.
  struct TSaveHooks {
    // An attached vector view saves itself: ftALL (image compression -1) and
    // ftIEV (object -3). A view of another kind raises. False, with the
    // reason in Reason, when the file could not be written (the original
    // is then untouched).
    bool (*SaveViewFile)(TIEView& View, int FileType, const std::string& FileName, std::string& Reason) = nullptr;
  };
  static TSaveHooks& SaveHooks();

  // ImageFormat <= 0: the extension decides, then the parameters' FileType,
  // then JPEG. Files are written to a temporary file and put in place only
  // when the write succeeded.
  virtual void SaveToFile(const std::string& FileName, int ImageFormat = 0);
  // FileType 0: the parameters' FileType, else JPEG.
  virtual void SaveToStream(TStream& Stream, int FileType = 0);
  virtual void SaveToText(const std::string& FileName, int ImageFormat, TIETextFormat TextFormat);
  virtual void SaveToText(TStream& Stream, int ImageFormat, TIETextFormat TextFormat);

  // Multi-page editing. Results: frames/pages after the operation, 0 when
  // nothing was written, -1 when handed to a worker thread.
  int InsertToFileGIF(const std::string& FileName);
  int ReplaceFileGIF(const std::string& FileName);
  int InsertToFileTIFF(const std::string& FileName);
  int InsertToStreamTIFF(TStream& Stream);
  int ReplaceFileTIFF(const std::string& FileName);
  int ReplaceStreamTIFF(TStream& Stream);
  void InsertToFileDCX(const std::string& FileName);

  // Whether SaveToFile(FileName, 0) finds a writer for the type FileName's
  // extension gives; Reason (when given) gets "<format>: no writer is
  // available" when it does not. Nothing is written.
  bool WriterAvailable(const std::string& FileName, std::string* Reason = nullptr);
  int FormatFromExtension(const std::string& FileName, bool AllowVideo, bool AllowRegistry);
  void SetIOParamsFromPixelFormat(int FileType);

  // Per-format savers: stream savers write at the stream's position and
  // leave it after the data; file savers replace the file.
  void SaveToStreamTIFF(TStream& Stream);
  void SaveToFileTIFF(const std::string& FileName);
  void SaveToStreamGIF(TStream& Stream);
  void SaveToFileGIF(const std::string& FileName);
  void SaveToStreamJpeg(TStream& Stream);
  void SaveToFileJpeg(const std::string& FileName);
  void SaveToStreamPCX(TStream& Stream);
  void SaveToFilePCX(const std::string& FileName);
  void SaveToStreamDCX(TStream& Stream);
  void SaveToFileDCX(const std::string& FileName);
  void SaveToStreamBMP(TStream& Stream);
  void SaveToFileBMP(const std::string& FileName);
  void SaveToStreamPNG(TStream& Stream);
  void SaveToFilePNG(const std::string& FileName);
  void SaveToStreamTGA(TStream& Stream);
  void SaveToFileTGA(const std::string& FileName);
  void SaveToStreamPXM(TStream& Stream);
  void SaveToFilePXM(const std::string& FileName);
  void SaveToStreamWBMP(TStream& Stream);
  void SaveToFileWBMP(const std::string& FileName);
  void SaveToStreamICO(TStream& Stream);
  void SaveToFileICO(const std::string& FileName);
  void SaveToStreamJP2(TStream& Stream);
  void SaveToFileJP2(const std::string& FileName);
  void SaveToStreamJ2K(TStream& Stream);
  void SaveToFileJ2K(const std::string& FileName);
  void SaveToStreamDICOM(TStream& Stream);
  void SaveToFileDICOM(const std::string& FileName);
  void SaveToStreamPSD(TStream& Stream);
  void SaveToFilePSD(const std::string& FileName);
  void SaveToStreamBMPRAW(TStream& Stream);
  void SaveToFileBMPRAW(const std::string& FileName);
  void SaveToStreamHDP(TStream& Stream);
  void SaveToFileHDP(const std::string& FileName);
  void SaveToStreamWIC(TStream& Stream, int FileFormat);
  void SaveToFileWIC(const std::string& FileName, int FileFormat);

  // ---- documents: PostScript, PDF, layer files and SVG (deroririo_docsave.cpp) ----
  // One-page documents. PostScript: the image fitted into the paper. PDF:
  // the document of the attached view's PDF viewer when one is active, else
  // a page with the view's layers (more than one) or with the image.
  void SaveToStreamPS(TStream& Stream);
  void SaveToFilePS(const std::string& FileName);
  void SaveToStreamPDF(TStream& Stream);
  void SaveToFilePDF(const std::string& FileName);
  // The layers of the attached view (raises EIEException without one).
  void SaveToStreamIEN(TStream& Stream);
  void SaveToFileIEN(const std::string& FileName);
  // The view's layers, or without a view the image, as SVG.
  void SaveToStreamSVG(TStream& Stream);
  void SaveToFileSVG(const std::string& FileName);
  // Multi-page documents: open from Create to Close, one page per SaveTo
  // call. The file appears at Close (an existing one stays as it was until
  // then); Create closes a document that is still open first. SaveTo
  // without an open document fails (Aborting, with a reason). A page or a
  // Close that cannot be written (a full disk) fails the same way and raises
  // nothing; a document that lost a page is not written at Close.
  void CreatePSFile(const std::string& FileName);
  void SaveToPS();
  void ClosePSFile();
  void CreatePDFFile(const std::string& FileName);
  void SaveToPDF();
  void ClosePDFFile();

  // What differs between the formats in the save frame (deroririo_save.cpp)
  // and in the load frame (deroririo_load.cpp), the arguments of one frame
  // run, and the arguments the dispatch hands to the loads of other
  // components.
  struct TSaveFormat;
  struct TLoadFormat;
  struct TLoadCall;
  struct TLoadRequest;
  // Ends one load or save: keeps its reason and warnings and reports its
  // completion exactly once (deroririo.cpp).
  class TFinishGuard;

  // ---- failure reasons ----
  // The reason of the last load or save ("" when it succeeded) and the
  // warnings it left (lenient reads that loaded what was there). Every load
  // and save replaces both once, as it ends and before its completion is
  // reported; any thread may read them (a window reads them on message 8047
  // while the worker may already run the next load).
  // ---- metadata injection into existing files (ieinject.cpp) ----
  // The file forms replace the file atomically (IERewriteFile) and leave it
  // byte-identical on failure; every form answers false with the reason in
  // LastError() when it fails. Before the file is replaced, the new content
  // is checked against it (codecs/rewrite/rewritecheck.h): the forms with
  // a Check declare what the caller changes (a GPS position, say); the
  // others allow any EXIF row (IPTC: the IPTC block).
  bool InjectJpegIPTC(const std::string& FileName);
  bool InjectJpegIPTCStream(TStream& InputStream, TStream& OutputStream);
  bool InjectJpegEXIF(const std::string& FileName);
  bool InjectJpegEXIFStream(TStream& InputStream, TStream& OutputStream);
  bool InjectTIFFEXIF(const std::string& FileName, int PageIndex);
  bool InjectTIFFEXIF(const std::string& InputFileName, const std::string& OutputFileName, int PageIndex);
  bool InjectTIFFEXIF(TStream& InputStream, TStream& OutputStream, int PageIndex);
  bool InjectJpegEXIF(const std::string& FileName, const TIERewriteCheck& Check);
  bool InjectTIFFEXIF(const std::string& InputFileName, const std::string& OutputFileName, int PageIndex,
                      const TIERewriteCheck& Check);
  // The DICOM data rewritten with the parameters' tag list around the
  // unchanged pixel data (the one-name form replaces the file atomically).
  bool InjectDICOMTags(const std::string& InputFileName, const std::string& OutputFileName);
  bool InjectDICOMTags(const std::string& FileName);
  bool InjectDICOMTags(TStream& InputStream, TStream& OutputStream);
protected:
  // Runs Body with a progress record (the component's events when Notify,
  // silent otherwise), keeps its reason as LastError and, when Notify,
  // finishes the work as a file operation does.
  bool InjectRun(bool Notify, const std::function<bool(TProgressRec& Progress, std::string& Reason)>& Body);
public:

  std::string LastError() const;
  // Sets the reason a load or save of another component failed.
  void SetLoadReason(const std::string& Reason) { SetLastResult(Reason, {}); }
  // Sets the warnings of a load of another component that succeeded.
  void SetLoadWarnings(const std::vector<std::string>& Warnings, const std::vector<TIEWarnKind>& Kinds = {}) {
    SetLastResult({}, Warnings, Kinds);
  }
  // Adds a warning of a lenient load of another component to the last result.
  void AddLoadWarning(const std::string& Warning, TIEWarnKind Kind = TIEWarnKind::Other);
  std::vector<std::string> LastWarnings() const;
  // The kind of each of LastWarnings (record/ieprogress.h).
  std::vector<TIEWarnKind> LastWarningKinds() const;

protected:
  // Answers whether the writer was called. The stream form (not FileForm)
  // keeps the result and reports completion; the file form leaves both to
  // SaveFileFrame, which does them once the file is in place. Progress null:
  // the frame's own record.
  bool SaveStreamFrame(TStream& Stream, const TSaveFormat& Format, bool FileForm, TProgressRec* Progress = nullptr);
  void WriteStreamHeader(TStream& Stream, const TSaveFormat& Format, int64_t HeaderPos, TProgressRec& Progress);
  void SaveFileFrame(const std::string& FileName, const TSaveFormat& Format);
  int FormatFromExtensionEx(const std::string& FileName, bool AllowVideo, bool AllowRegistry, bool UseWICList);
  void SaveRegistryFrame(TStream* Stream, const std::string& FileName, int FileType);
  void SaveOutput(int FileType, TStream* Stream, const std::string& FileName);
  int InsertGIFWork(const std::string& FileName, bool Replace);
  int TIFFEditWork(TStream* Stream, const std::string& FileName, bool Replace);
  void WriteText(TStream& Stream, int ImageFormat, TIETextFormat TextFormat);

public:
  // ---- end of saving ----

  // ---- routines shared by the load and save frames ----
  // Raises EIEException "Active layer does not contain bitmap" without a target.
  void CheckBitmap();
  // CheckBitmap, then converts the target to one of AllowedFormats (empty:
  // any); false without a target or when the conversion fails.
  bool PrepareBitmap(TIEPixelFormatSet AllowedFormats = TIEPixelFormatSet());
  // Publishes a changed image to the attached view.
  void Update();
  virtual void DoIntProgress(void* Sender, int per);
  virtual void DoFinishWork();
  void NotifyImageLoaded();
  void ResetModified(bool Force);
  void ApplyDefaultDPI();
  void AdjustDPI();
  void UpdatePhotoshopResolution();
  // The component's progress record (internal handler, own abort flag) and
  // the silent one (no event).
  TProgressRec MakeProgressRec();
  TProgressRec MakeSilentProgressRec();
  // Parameters-only read shared by the Params... entry points.
  bool ReadParamsOnly(const std::string& FileName, TStream* Stream, int Format, bool Finish);

  // State of the GIF frame composition, kept between page steps of a file.
  std::unique_ptr<TIEBitmap> fMergedGifBmp;
  std::string fMergedGifName;
  int fMergedGifIndex = 0;
  int fMergedGifAction = 0;
  int fMergedGifBG[4] = {0, 0, 0, 0};  // x, y, width, height of the last drawn frame
  TIEPixelFormat fMergedGifPF = ieNull;

protected:
  // The load frame (deroririo_load.cpp). Each readable type has one record
  // (TLoadFormat): its codec call inside the frame, its parameters-only read,
  // or the hook of the component that loads it; the per-format entry points
  // and the dispatch of LoadFromFile and LoadFromStream go through them.
  // Results of the entries below: kLoadHandedOff when the load went to a
  // worker thread, -1 when it failed, else the page or frame count (0 for
  // formats without pages).
  static constexpr int kLoadHandedOff = -2;
  int LoadStreamEntry(TStream& Stream, const TLoadFormat& Format, int FileFormat);
  int LoadFileEntry(const std::string& FileName, const TLoadFormat& Format, int FileFormat);
  // LoadFromFile(FileName, true) of a file whose extension names Type: when
  // that load goes to a worker and answers "started" (formats without
  // pages), the worker itself tries the type the content names after a
  // failure, as the caller does for a load that ends on its own thread.
  int fRetryByContentType = 0;
  void RetryByContent(const std::string& FileName, int Type);
  // Stream null: the file form (FileName is opened here).
  int RunLoadFrame(TStream* Stream, const std::string& FileName, const TLoadFormat& Format, int FileFormat);
  int LoadFrameBody(TLoadCall& Call);
  // Loads of other components (PDF pages, PSD, layers, vectors, metafiles):
  // the file is opened here, the hook does the rest.
  bool LoadHooked(const TLoadFormat& Format, TStream* Stream, const std::string& FileName, const TLoadRequest& Request);
  // A built-in type of the registry through its record.
  bool LoadRegistered(const TLoadFormat& Format, TStream* Stream, const std::string& FileName,
                      const TLoadRequest& Request);
  // The load frame around the read procedure of an external format's entry.
  bool LoadExternal(const TIEFileFormatInfo& Info, TStream* Stream, const std::string& FileName);
  // The load of another component (URL, media, PDF pages, layers...): it
  // starts without a reason and keeps its own; a failure that leaves none,
  // or an exception, gets one naming Name.
  bool RunOtherComponent(const std::string& Name, const std::function<bool()>& Load);
  // A load or save that fails before any frame ran: Aborting, the reason
  // kept, and completion reported when Finish says so. Answers false.
  bool FailEarly(const std::string& Reason, bool Finish);
  // The open multi-page documents (deroririo_docsave.cpp), null when none;
  // CloseDocuments closes both (the destructor's step).
  struct TOpenDocuments;
  TOpenDocuments* fDocuments = nullptr;
  void CloseDocuments() noexcept;
  bool SavePdfCore(TStream& Stream, TProgressRec& Progress);
  void SaveSvg(TStream* Stream, const std::string& FileName);
  // The file form of a document saver: Body writes the document into a
  // temporary file that takes FileName's place when Body answers true; then
  // FileName and FileType go into the parameters. A file that cannot be
  // created raises its creation error with Aborting set and the reason kept.
  void WriteDocumentFile(const std::string& FileName, int FileType, TFinishGuard& Done,
                         const std::function<bool(TStream&)>& Body);
  // The Close of a multi-page document: Write puts it in place; an exception
  // becomes Aborting with its text as the reason (Format in front).
  void CloseReporting(const char* Format, const std::function<void()>& Write);
  // Loads a stream the component holds itself (decoded text, a copied
  // buffer, resource data); in asynchronous mode the worker keeps it alive.
  bool LoadFromOwnedStream(std::shared_ptr<TStream> Stream, int Format, bool Resource);
  int SeekIndex(TIEIOSeekDestination Destination);
  void BitmapChanged(int Kind);
  void Unregister();

  // TIEParamsAttachment
  TIEBitmap* ParamsIEBitmap() override { return fIEBitmap; }
  bool ParamsHasActivePDFViewer() override { return HasActivePDFViewer(); }
  int ParamsPDFViewerPageIndex() override;
  void ParamsSetPDFViewerPageIndex(int Index) override;
  int ParamsPDFViewerPageCount() override;
  void ParamsDpiChanged() override;
  bool ParamsHasAborting() override { return true; }
  bool ParamsAborting() override { return Aborting(); }
  void ParamsSetAborting(bool Value) override { SetAborting(Value); }

private:
  friend class TIEIOThread;
  std::unique_ptr<TIOParams> fParams;
  TIEBitmap* fIEBitmap = nullptr;
  std::unique_ptr<TIEBitmap> fOwnBitmap;
  bool fIEBitmapCreated = true;
  TIEView* fDerorIrView = nullptr;
  void* fDerorIrViewBitmapChangeHandle = nullptr;
  int32_t fBackground = 0;
  TIEDitherMethod fDefaultDitherMethod = ieThreshold;
  std::atomic<TIETask> fProgressTask{ietUnknown};
  std::atomic<bool> fAborting{false};
  std::atomic<bool> fAsyncMode{false};
  bool fSeeking = false;
  // The result of the last load or save (LastError, LastWarnings).
  mutable std::mutex fLastResultLock;
  std::string fLastError;
  std::vector<std::string> fLastWarnings;
  std::vector<TIEWarnKind> fLastWarningKinds;  // one per warning (missing: Other)
  void SetLastResult(const std::string& Reason, const std::vector<std::string>& Warnings,
                     const std::vector<TIEWarnKind>& Kinds = {});

  // The file the picture was last loaded from, as it was then (its size and
  // change time) and the page and resolution loaded: a Save proves the rows
  // it carries against that file while it is unchanged (deroririo_save.cpp).
  struct TLoadedSource {
    std::string FileName;
    int64_t Size = -1, Changed = 0;
    uint64_t Inode = 0;
    int32_t Page = 0, DpiX = 0, DpiY = 0;
  };
  TLoadedSource fLoadedSource;
  void NoteLoadedSource(const std::string& FileName);
  std::string CheckSaveAgainstSource(const std::string& FileName, TStream& Written, int FileType,
                                     std::vector<std::string>& Warnings);

  // Worker threads: fAsyncThreads lists the running ones (guarded by
  // fAsyncThreadsCS, fAsyncThreadsFinished signalled when it becomes empty);
  // fThreadStore owns every started worker until it is joined.
  std::vector<TIEIOThread*> fAsyncThreads;
  std::list<std::unique_ptr<TIEIOThread>> fThreadStore;
  // Workers started so far (entry points start them on the caller's thread).
  std::atomic<uint64_t> fThreadsStarted{0};
  std::mutex fAsyncThreadsCS;
  std::condition_variable fAsyncThreadsFinished;
  void ReapThreads();
};

// Whether this program can read, respectively write, files of FileType: the
// codec (or the component) behind the type's load or save is installed, or
// the registry entry of an external format has the procedure. A load or save
// of a type without one fails with "<format>: no reader is available" (or
// writer).
bool IEReaderInstalled(int FileType);
bool IEWriterInstalled(int FileType);

// Sets P's sample layout (BitsPerSample, SamplesPerPixel, the colour spaces
// and TIFF photometric) to what a bitmap of PixelFormat holds, as a file save
// does before writing FileType: loaded values describe the source file, not
// the pixels being written.
void IEAlignParamsToPixelFormat(TIOParams& P, TIEPixelFormat PixelFormat, int FileType);

// A worker thread of a TDerorIrIO. Registered in the owner's list before its
// body starts; its body calls the stored method, turns any exception into the
// owner's Aborting, removes itself from the list and signals the owner when
// the list becomes empty.
class TIEIOThread {
public:
  TIEIOThread(TDerorIrIO* Owner, TIEIOMethodTypes Kind, std::function<void()> Method);
  ~TIEIOThread();
  TIEIOMethodTypes MethodType() const { return fMethodType; }
  std::thread::id ThreadID() const { return fThreadID.load(); }
  bool Finished() const { return fFinished.load(); }

  // Cooperative suspension: a suspended worker parks at its next progress
  // report.
  void Suspend();
  void Resume();
  bool Suspended() const { return fSuspended.load(); }
  // Called by the worker at its progress reports.
  void CheckPoint();
  // The worker running on the calling thread, or null.
  static TIEIOThread* Current();

private:
  friend class TDerorIrIO;
  void Start();
  void Execute();
  TDerorIrIO* fOwner;
  TIEIOMethodTypes fMethodType;
  std::function<void()> fMethod;
  std::atomic<std::thread::id> fThreadID{};
  std::atomic<bool> fFinished{false};
  std::atomic<bool> fSuspendRequested{false};
  std::atomic<bool> fSuspended{false};
  std::mutex fSuspendLock;
  std::condition_variable fSuspendCV;
  std::thread fThread;
};
