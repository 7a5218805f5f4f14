// TDerorIrMIO: input/output of a multi-image container. It loads every frame
// or page of a multi-frame file as consecutive images of a thumbnail view or
// of a bare container (one TIOParams per image), writes all images (or the
// selected ones) as one multi-frame file, and reads the parameters of all
// frames of a file without decoding them.
//
// Attachment: the component works on an attached thumbnail view (through
// TIEMultiView, front/iemview.h), on a container (TIEMultiBitmap, own or
// external), or on nothing (then every load answers false at once and every
// save only reports completion). Every load and save goes through the image
// operations below, which act on the view (keeping its container in step) or
// on the container.
//
// Multi-frame types are handled by one record each (the frame loops of
// derorirmio_load.cpp and derorirmio_save.cpp); types the program cannot yet
// read or write as multi-frame files are refused: Aborting set, nothing
// inserted or written, the reason in LastError().
//
// The component runs on the calling thread only and holds no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "iemultibitmap.h"
#include "record/ieprogress.h"
#include "front/iemview.h"

class TStream;
class TMemoryStream;
class TDerorIrIO;
class TDerorIrMIO;
class TIOParams;
class TIOMultiParams;

// The parameter list of Container, attached first when it has none.
TIOMultiParams& IEMultiParamsOf(TIEMultiBitmap& Container);

// Whether the component reads (writes) files of the type as multi-frame
// files; the file-dialog filters list only these.
bool IsMultiLoadFileType(int FileType);
bool IsMultiSaveFileType(int FileType);

// A fresh name in the system's temporary folder: Prefix, six random
// characters and Extension (with or without its dot); the file is created
// empty (mkstemps), so the name cannot be taken by another process.
// Folder empty: the system's temporary folder.
std::string IEGetTempFileName(const std::string& Folder = "", const std::string& Prefix = "lmr",
                              const std::string& Extension = ".tmp");
// A fresh temporary file (IEGetTempFileName, the system's folder) holding
// Data, removed with the object, also when a load from it raises.
class TIETempCopy {
public:
  TIETempCopy(TMemoryStream& Data, const std::string& Extension);
  ~TIETempCopy();
  TIETempCopy(const TIETempCopy&) = delete;
  TIETempCopy& operator=(const TIETempCopy&) = delete;
  const std::string& Name() const { return fName; }

private:
  std::string fName;
};

// Whether the name's extension is one of the video containers the media
// reader opens (MP4, Matroska, MPEG, WMV, ...; AVI files are known by their
// content).
bool IsMediaFileName(const std::string& FileName);

// The download of an address for LoadFromURL, installed by the network
// component; null until then (an address then fails to load, with a
// reason). Fills Stream with the data and Extension with the file extension
// the address or the server gives (it may be empty or hostile: the loader
// cleans it). False when the download failed (the reason in
// Progress.Reason). CutReason: "" when the protocol marked the body's end;
// else what the load says first when a reader finds the data short (a
// DataEnded warning), which fails it.
struct TIEMIOHooks {
  bool (*DownloadUrlToStream)(const std::string& URL, TStream& Stream, std::string& Extension,
                              TProgressRec& Progress, std::string& CutReason) = nullptr;
  // Video files, installed by the video component: every frame of an AVI
  // file (a file without a usable video stream goes to the media reader),
  // every frame of another media file, and the images as an AVI file.
  bool (*LoadFromFileAVI)(TDerorIrMIO& M, const std::string& FileName) = nullptr;
  bool (*LoadFromMediaFile)(TDerorIrMIO& M, const std::string& FileName) = nullptr;
  void (*SaveToFileAVI)(TDerorIrMIO& M, const std::string& FileName, const std::string& Codec, bool SelectedOnly,
                        const std::string& WavFilename) = nullptr;
};
TIEMIOHooks& IEMIOHooks();

class TDerorIrMIO {
public:
  // An own, empty container; no view.
  TDerorIrMIO();
  // Attached to Container (not owned).
  static std::unique_ptr<TDerorIrMIO> CreateFromIEMBitmap(TIEMultiBitmap* Container);
  virtual ~TDerorIrMIO();
  TDerorIrMIO(const TDerorIrMIO&) = delete;
  TDerorIrMIO& operator=(const TDerorIrMIO&) = delete;

  // ---- attachment ----
  TIEMultiView* AttachedMView() const { return fMView; }
  // Null: the component gets a fresh own container.
  void SetAttachedMView(TIEMultiView* View);
  // The attached view's container, else the component's.
  TIEMultiBitmap* IEMBitmap() const;
  void SetIEMBitmap(TIEMultiBitmap* Container);
  // Null while a view is attached keeps the view.
  void SetAttachedIEMBitmap(TIEMultiBitmap* Container);

  // ---- parameters ----
  TIOParams* GetParams(int idx);
  TIOParams* Params(int idx) { return GetParams(idx); }
  int ParamsCount();
  TIOMultiParams* ParamsList();
  void DuplicateCompressionInfo(bool IncludePDFInfo);

  // ---- properties ----
  bool Aborting() const { return fAborting.load(); }
  void SetAborting(bool Value) { fAborting = Value; }
  TIETask ProgressTask() const { return fProgressTask; }
  const std::string& LastFilename() const { return fLastFilename; }
  // The reason of the last failed load or save (empty after a success).
  const std::string& LastError() const { return fLastError; }
  // What the last load left out of a success (a video that ends before the
  // frame count its file states, a picture's reader warnings after
  // "picture N: "); empty after a full one. LastWarningKinds: the kind of
  // each (record/ieprogress.h).
  const std::vector<std::string>& LastWarnings() const { return fLastWarnings; }
  const std::vector<TIEWarnKind>& LastWarningKinds() const { return fLastWarningKinds; }
  bool AutoAdjustDPI = false;
  bool FilteredAdjustDPI = false;
  bool NativePixelFormat = false;
  bool AllowMalformedPages = false;
  int DefaultDitherMethod = 1;  // TIEDitherMethod of deroririo.h (ieThreshold)
  TIEProgressEvent OnProgress;
  std::function<void(void* Sender)> OnFinishWork;
  std::string DerorIrVersion() const { return "10.1.0"; }

  // Publishes loaded images to the attached view.
  void Update();

  // ---- loading ----
  virtual bool LoadFromFile(const std::string& FileName, bool bCheckUnknown);
  virtual bool LoadFromFile(const std::string& FileName, int FileFormat = 0);
  // String literals pick the right overload.
  bool LoadFromFile(const char* FileName, bool bCheckUnknown) {
    return LoadFromFile(std::string(FileName), bCheckUnknown);
  }
  bool LoadFromFile(const char* FileName, int FileFormat = 0) {
    return LoadFromFile(std::string(FileName), FileFormat);
  }
  bool LoadFromFileFormat(const std::string& FileName, int FileFormat) { return LoadFromFile(FileName, FileFormat); }
  virtual bool LoadFromFileAuto(const std::string& FileName);
  virtual bool LoadFromStream(TStream& Stream, int FileFormat = 0);
  bool LoadFromStreamFormat(TStream& Stream, int FileFormat) { return LoadFromStream(Stream, FileFormat); }
  void LoadFromBuffer(const void* Buffer, int32_t BufferSize, int Format);
  bool LoadFromURL(const std::string& URL);
  void LoadFromFiles(const std::string& FileName, bool AutoDetect, bool LoadWhenViewed);

  // Every frame or page of a type the container reads frame by frame
  // (IEReadsFrames; a PDF's pages at their own size, without a password).
  bool LoadFramesFromStream(TStream& Stream, int FileType);
  bool LoadFramesFromFile(const std::string& FileName, int FileType);
  // Per-format readers (derorirmio_load.cpp).
  bool LoadFromStreamTIFF(TStream& Stream);
  bool LoadFromFileTIFF(const std::string& FileName);
  bool LoadFromStreamGIF(TStream& Stream);
  bool LoadFromFileGIF(const std::string& FileName);
  // Every image of an icon or cursor file, every page of a DCX file.
  bool LoadFromStreamICO(TStream& Stream);
  bool LoadFromFileICO(const std::string& FileName);
  bool LoadFromStreamCUR(TStream& Stream);
  bool LoadFromFileCUR(const std::string& FileName);
  bool LoadFromStreamDCX(TStream& Stream);
  bool LoadFromFileDCX(const std::string& FileName);
  bool LoadFromStreamDICOM(TStream& Stream);
  bool LoadFromFileDICOM(const std::string& FileName);
  // The system imaging component's types (HD Photo, DDS, HEIF, WebP, 99).
  bool LoadFromStreamWIC(TStream& Stream, int FileType);
  bool LoadFromFileWIC(const std::string& FileName, int FileType);
  // Every page of a PDF document, rendered to fit Width x Height (-1: the
  // page's own size in points, 72 dots per inch).
  bool LoadFromStreamPDF(TStream& Stream, int Width, int Height, const std::string& Password);
  bool LoadFromFilePDF(const std::string& FileName, int Width, int Height, const std::string& Password);
  // Every frame of a video file (through the video component's hooks).
  bool LoadFromFileAVI(const std::string& FileName);
  bool LoadFromMediaFile(const std::string& FileName);

  // ---- saving ----
  virtual void SaveToFile(const std::string& FileName, int FileFormat, bool SelectedOnly);
  void SaveToFile(const std::string& FileName, bool SelectedOnly) { SaveToFile(FileName, 0, SelectedOnly); }
  virtual void SaveToStream(TStream& Stream, int FileFormat, bool SelectedOnly);

  // The images as the pages of a type the container writes page by page
  // (IEWritesFrames).
  void SaveFramesToStream(TStream& Stream, int FileType, bool SelectedOnly);
  void SaveFramesToFile(const std::string& FileName, int FileType, bool SelectedOnly);
  // Per-format writers (derorirmio_save.cpp).
  void SaveToStreamTIFF(TStream& Stream, bool SelectedOnly);
  void SaveToFileTIFF(const std::string& FileName, bool SelectedOnly);
  void SaveToStreamGIF(TStream& Stream, bool SelectedOnly);
  void SaveToFileGIF(const std::string& FileName, bool SelectedOnly);
  // One icon directory with every image at its own size and depth.
  void SaveToStreamICO(TStream& Stream, bool SelectedOnly);
  void SaveToFileICO(const std::string& FileName, bool SelectedOnly);
  // One DCX page per image.
  void SaveToStreamDCX(TStream& Stream, bool SelectedOnly);
  void SaveToFileDCX(const std::string& FileName, bool SelectedOnly);
  // DICOM: the frames of one data set. A pixel format other than ie1g, ie8g,
  // ie16g and ie24RGB, or a later frame of another size or layout, raises
  // EIEException (the data written so far are ended; a file stays as it was).
  void SaveToStreamPS(TStream& Stream, bool SelectedOnly);
  void SaveToFilePS(const std::string& FileName, bool SelectedOnly);
  void SaveToStreamPDF(TStream& Stream, bool SelectedOnly);
  void SaveToFilePDF(const std::string& FileName, bool SelectedOnly);
  void SaveToStreamDICOM(TStream& Stream, bool SelectedOnly);
  void SaveToFileDICOM(const std::string& FileName, bool SelectedOnly);
  // The images as the frames of an AVI file: Codec a four-character code
  // (empty: the user chooses), WavFilename a WAV file to add as sound.
  void SaveToFileAVI(const std::string& FileName, const std::string& Codec, bool SelectedOnly,
                     const std::string& WavFilename);

  // ---- parameters only ----
  virtual bool ParamsFromFile(const std::string& FileName, int Format);
  virtual bool ParamsFromFile(const std::string& FileName, bool bUseExtension);
  virtual bool ParamsFromStream(TStream& Stream, int Format);
  virtual bool ParamsFromBuffer(const void* Buffer, int32_t BufferSize, int Format);

  // ---- image operations (every load and save goes through these) ----
  bool HasTarget() const;
  int GetInsertIndex();
  void InsertEmptyImage(int idx);
  void RemoveImage(int idx);
  void StoreImage(int idx, const TIEBitmap& Bitmap);
  // As StoreImage; the container takes Bitmap's pixels without a copy (a
  // view still copies), and Bitmap is left empty either way.
  void StoreImage(int idx, TIEBitmap&& Bitmap);
  void CopyImageTo(int idx, TIEBitmap& Bitmap);
  TIEBitmap* AcquireImageBitmap(int idx, bool FullResolution);
  void ReleaseImageBitmap(int idx, bool SaveChanges);
  void NotifyImageLoaded(int idx);
  void LockViewPaint();
  void UnlockViewPaint();
  void SetProgressTask(TIETask Task);
  // The number of images a save writes, and the image at output position i.
  int SaveCount(bool SelectedOnly);
  int SaveIndex(bool SelectedOnly, int i);

  virtual void DoFinishWork();
  static void ApplyDefaultDPI(TIOParams& Params);

  // The progress record of a load or save (OnProgress, this component, the
  // abort flag) and the codec's (no event, same flag, cleared).
  TProgressRec MakeProgressRec();
  TProgressRec MakeCodecProgressRec();
  void SetLastError(const std::string& Reason) { fLastError = Reason; }
  void AddWarning(const std::string& Text, TIEWarnKind Kind = TIEWarnKind::Other) {
    fLastWarnings.push_back(Text);
    fLastWarningKinds.push_back(Kind);
  }
  // Keeps the reader warnings of Picture (counted from 0) in the last
  // result, after "picture N: ", and takes them out of Codec.
  void TakePictureWarnings(int Picture, TProgressRec& Codec);

  // The name of the file being loaded (set by the file readers for the load).
  std::string fLoadingFileName;
  std::string fLastFilename;

protected:
  // Reads one image of a single-image type (or one frame of the system
  // imaging component's types) into image idx of the bare container; the
  // reader's warnings into Warnings.
  bool ContainerSetImage(int idx, TStream* Stream, const std::string& FileName, int Frame, int FileType,
                         TProgressRec& Warnings);
  // Step 4 of the file dispatch and step 3 of the stream dispatch.
  bool LoadImageByImage(TStream* Stream, const std::string& FileName, int FileType);
  // Parameters of every frame (ParamsFromFile, ParamsFromStream).
  bool ReadAllParams(TStream* Stream, const std::string& FileName, int Format);
  // Refuses a load or save of a type without a multi-frame record.
  bool Refuse(const std::string& Reason, bool Finish);
  // LoadFromURL: the downloaded Data by their content (or the address's
  // extension, Ext for a file of their own); and the rule for a body whose
  // end the server did not mark (CutReason not ""): a picture whose reader
  // found the data short (a DataEnded warning) fails the load with
  // CutReason first, and the pictures this load added from At on (the
  // container held Before) are taken out again; a failed load says
  // CutReason first too.
  bool LoadDownloaded(const std::string& URL, TMemoryStream& Data, const std::string& Ext);
  bool StrictAboutTheEnd(bool Ok, const std::string& CutReason, int Before, int At);
  void ClearWarnings() {
    fLastWarnings.clear();
    fLastWarningKinds.clear();
  }
  void ForgetView();

private:
  TIEMultiView* fMView = nullptr;
  void* fMViewDestroyHandle = nullptr;
  TIEMultiBitmap* fIEMBitmap = nullptr;
  std::unique_ptr<TIEMultiBitmap> fOwnIEMBitmap;
  std::atomic<bool> fAborting{false};
  TIETask fProgressTask = ietUnknown;
  std::string fLastError;
  std::vector<std::string> fLastWarnings;
  std::vector<TIEWarnKind> fLastWarningKinds;
};

// The types the container reads frame by frame (derorirmio_load.cpp) and
// writes page by page (derorirmio_save.cpp): a type the program reads whose
// descriptor says MultiPage is read so, and only such a type is written so.
bool IEReadsFrames(int FileType);
bool IEWritesFrames(int FileType);
