// TDerorIrMIO: attachment, image operations, the dispatch of loads and saves
// by file type, lists of files, URLs and parameters-only reads.
#include "front/derorirmio.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "codecs/wic/iewic.h"
#include "front/deroririo.h"
#include "record/iecodecs.h"
#include "record/ielimits.h"
#include "front/ieinit.h"
#include "front/ieregistry.h"
#include "record/iefiletypes.h"
#include "record/ieparamsettings.h"
#include "record/ioparams.h"
#include "platform/rtl/rtlexcept.h"
#include "platform/rtl/sysutils.h"
#include "rtlstreams.h"

// ---------------------------------------------------------------------------
// The container's parameter list

// A TIOMultiParams kept in step with the container's images.
class TIOMultiParamsLink : public TIEMultiBitmapParams {
public:
  // Holds the per-image parameters. The enclosing object is what the container owns, so a
  // reference to this list is valid only while the container keeps that object.
  TIOMultiParams List;
  void UpdateEx(int Operation, int Idx, int ExtraParam, const std::vector<int>& IndexGroup) override;
};

// Passes each change the container reports on to the parameter list, so that entry i goes on
// describing image i. The index group is handed over for a group move alone; other operations are
// described fully by the index and the extra value.
void TIOMultiParamsLink::UpdateEx(int Operation, int Idx, int ExtraParam, const std::vector<int>& IndexGroup) {
  if (Operation == iemuMoveGroup)
    List.UpdateEx(Operation, Idx, ExtraParam, IndexGroup);
  else
    List.UpdateEx(Operation, Idx, ExtraParam);
}

// Returns the container's parameter list and installs one on first use. A list object of another
// kind, or none, fails the cast and is replaced, after which later calls find the same link again.
// The raw pointer is taken before the move because the unique_ptr is empty afterwards.
TIOMultiParams& IEMultiParamsOf(TIEMultiBitmap& Container) {
  auto* link = dynamic_cast<TIOMultiParamsLink*>(Container.ParamsList());
  if (link == nullptr) {
    auto fresh = std::make_unique<TIOMultiParamsLink>();
    link = fresh.get();
    Container.SetParamsList(std::move(fresh));
  }
  return link->List;
}

// ---------------------------------------------------------------------------
// Free functions

bool IsMultiLoadFileType(int FileType) {
  switch (FileType) {
    case ftTIFF: case ftGIF: case ftICO: case ftAVI: case ftPDF: case ftDCX: case ftWMV: case ftMPEG:
    case ftDICOM: case ftDDS: case ftHEIF: case ftWEBP: case ftWIC:
      return true;
    default:
      return false;
  }
}

// The load and save sets differ: PS is here but not among the loadable types, while WMV, MPEG,
// DDS, HEIF, WEBP and WIC can be loaded but not saved. ResolveSaveType relies on this list to
// decide when to fall back to TIFF.
bool IsMultiSaveFileType(int FileType) {
  switch (FileType) {
    case ftTIFF: case ftGIF: case ftICO: case ftAVI: case ftPS: case ftPDF: case ftDCX: case ftDICOM:
      return true;
    default:
      return false;
  }
}

namespace {

// The file dialogs list the types the component handles.
bool MultiSupportsFormat(int32_t FileType, bool Saving) {
  return Saving ? IsMultiSaveFileType(FileType) : IsMultiLoadFileType(FileType);
}
// The initialiser runs for its side effect: it sets the format test during static initialisation,
// before any component is constructed in main.
const bool kFilterTestInstalled = [] {
  IEMultiImageSupportsFormat = &MultiSupportsFormat;
  return true;
}();

// Extensions of the video containers the media reader opens.
const char* const kMediaExtensions =
    "*.3gp2;*.3gpp;*.3gp;*.3g2;*.asf;*.amv;*.avs;*.div;*.divx;*.flv;*.f4v;*.mkv;*.mov;*.mp4;*.mpe;*.mpeg;*.mpg;*.nsv;"
    "*.ogv;*.rm;*.rmvb;*.swf;*.ts;*.vob;*.vro;*.webm;*.wmv";

// The scheme is compared without regard to case, and something must follow it: a bare scheme with
// nothing after it counts as a file name.
bool IsURLName(const std::string& Name) {
  for (const char* Scheme : {"http://", "https://", "ftp://"})
    if (Name.size() > std::strlen(Scheme) && strncasecmp(Name.c_str(), Scheme, std::strlen(Scheme)) == 0) return true;
  return false;
}

// The type registered for the name's extension (the component never asks
// the registry of external formats).
int TypeFromExtension(const std::string& FileName, bool AllowVideo) {
  TDerorIrIO io;
  return io.FormatFromExtension(FileName, AllowVideo, false);
}

// Types whose frames the system imaging component counts.
bool IsWicFrameType(int FileType) {
  return FileType == ftHDP || FileType == ftDDS || FileType == ftHEIF || FileType == ftWEBP || FileType == ftWIC;
}

// Multi-frame types of later rows: recognised, not yet readable or writable
// as multi-frame files by this component.
bool IsPendingMultiType(int FileType) {
  switch (FileType) {
    case ftPS:
      return true;
    default:
      return false;
  }
}

// The format's name for messages ("ICO", "DCX"); the number only for a type
// the registry does not know.
std::string TypeName(int FileType) {
  const TIEFileFormatInfo* Info = GetFormatInfo(FileType);
  if (Info != nullptr && !Info->FullName.empty()) return Info->FullName;
  return "file type " + std::to_string(FileType);
}

// The extension of a temporary file: only letters and digits survive, so a
// name taken from a download cannot leave the temporary folder or carry
// shell or path characters.
std::string CleanExtension(const std::string& Extension) {
  // Dots are dropped along with every other non-alphanumeric character, and at most 16 characters
  // are kept. For example ".tar.gz" becomes ".targz", and "../x" becomes ".x". If nothing
  // survives, the result is empty, without a lone dot.
  std::string e;
  for (char c : Extension)
    if (std::isalnum((unsigned char)c) && e.size() < 16) e += c;
  return e.empty() ? std::string() : "." + e;
}

}  // namespace

TIETempCopy::TIETempCopy(TMemoryStream& Data, const std::string& Extension)
    : fName(IEGetTempFileName("", "lmr", Extension)) {
  // A constructor that throws never gets its destructor run, so the file already created by the
  // initialiser has to be deleted here. The stream is local to the try block and is therefore
  // closed before the handler deletes the file.
  try {
    TFileStream F(fName, fmCreate);
    if (Data.Size() > 0) F.WriteBuffer(Data.Memory(), Data.Size());
  } catch (...) {
    DeleteFile(fName);
    throw;
  }
}

// The file lives exactly as long as this object, so whoever reads it by name must finish before
// the object goes out of scope.
TIETempCopy::~TIETempCopy() { DeleteFile(fName); }

bool IsMediaFileName(const std::string& FileName) {
  return IsExtensionInList(ExtractFileExt(FileName), kMediaExtensions);
}

// Creates the file as well as choosing its name, so the name returned already belongs to an
// existing empty file and the caller has to delete it. An empty folder means the system's
// temporary folder, with /tmp used when that cannot be determined.
std::string IEGetTempFileName(const std::string& Folder, const std::string& Prefix, const std::string& Extension) {
  std::string dir = Folder;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty()) dir = "/tmp";
  }
  if (dir.back() != '/') dir += '/';
  const std::string ext = CleanExtension(Extension);
  std::string pattern = dir + Prefix + "XXXXXX" + ext;
  // mkstemps replaces the six X characters in place, so it needs a writable, null-terminated
  // buffer and not the string's constant data.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // The second argument is the length of the suffix after the X characters. With the extension
  // ".tif" it is 4; a wrong length would make the call look for the pattern in the wrong place and
  // fail.
  const int fd = ::mkstemps(buf.data(), (int)ext.size());
  if (fd < 0) throw EFCreateError("Cannot create a temporary file in \"" + dir + "\". " + std::strerror(errno));
  ::close(fd);
  return std::string(buf.data());
}

// ---------------------------------------------------------------------------
// Object and attachment

TDerorIrMIO::TDerorIrMIO() : fOwnIEMBitmap(std::make_unique<TIEMultiBitmap>()) {
  IEInitialiseImageLibrary();
  fIEMBitmap = fOwnIEMBitmap.get();
}

// The component starts with a container of its own, as every new one does. Attaching the given
// container releases that one, and the caller keeps ownership of what it passed in.
std::unique_ptr<TDerorIrMIO> TDerorIrMIO::CreateFromIEMBitmap(TIEMultiBitmap* Container) {
  auto mio = std::make_unique<TDerorIrMIO>();
  mio->SetAttachedIEMBitmap(Container);
  return mio;
}

// The view's destroy handler captures this object, so it must be removed before the object dies;
// otherwise a view that outlives it would call into freed memory.
TDerorIrMIO::~TDerorIrMIO() { ForgetView(); }

void TDerorIrMIO::ForgetView() {
  if (fMView != nullptr && fMViewDestroyHandle != nullptr) fMView->RemoveDestroyHandler(fMViewDestroyHandle);
  fMViewDestroyHandle = nullptr;
  fMView = nullptr;
}

// Exactly one kind of target is in force after this call. Attaching a view drops the component's
// own container and any reference to an outside one; passing null gives the component a fresh,
// empty container of its own, so images held before are not carried over.
void TDerorIrMIO::SetAttachedMView(TIEMultiView* View) {
  ForgetView();
  fMView = View;
  if (View != nullptr) {
    fOwnIEMBitmap.reset();
    fIEMBitmap = nullptr;
    // A view going away leaves the component without a target until it is
    // attached again.
    fMViewDestroyHandle = View->AddDestroyHandler([this] {
      // The view is already being destroyed, so the handle is simply forgotten and not handed back
      // through RemoveDestroyHandler. From then on HasTarget is false and IEMBitmap returns null.
      fMViewDestroyHandle = nullptr;
      fMView = nullptr;
    });
  } else {
    fOwnIEMBitmap = std::make_unique<TIEMultiBitmap>();
    fIEMBitmap = fOwnIEMBitmap.get();
  }
}

// A view takes precedence, and its container is asked for on each call instead of being cached in
// fIEMBitmap, which is null while a view is attached. Callers must be ready for null when nothing
// is attached.
TIEMultiBitmap* TDerorIrMIO::IEMBitmap() const { return fMView != nullptr ? &fMView->MViewContainer() : fIEMBitmap; }

void TDerorIrMIO::SetIEMBitmap(TIEMultiBitmap* Container) {
  fOwnIEMBitmap.reset();
  fIEMBitmap = Container;
}

void TDerorIrMIO::SetAttachedIEMBitmap(TIEMultiBitmap* Container) {
  // Clearing the container while a view is attached changes nothing, because the view is the
  // target. Without a view, null goes through and leaves the component with no target at all.
  if (Container == nullptr && fMView != nullptr) return;
  SetIEMBitmap(Container);
  if (Container != nullptr) ForgetView();
}

// ---------------------------------------------------------------------------
// Parameters

TIOMultiParams* TDerorIrMIO::ParamsList() {
  TIEMultiBitmap* c = IEMBitmap();
  return c != nullptr ? &IEMultiParamsOf(*c) : nullptr;
}

TIOParams* TDerorIrMIO::GetParams(int idx) {
  TIOMultiParams* l = ParamsList();
  return l != nullptr ? l->GetParams(idx) : nullptr;
}

int TDerorIrMIO::ParamsCount() {
  TIOMultiParams* l = ParamsList();
  return l != nullptr ? l->Count() : 0;
}

void TDerorIrMIO::DuplicateCompressionInfo(bool IncludePDFInfo) {
  TIOMultiParams* l = ParamsList();
  if (l != nullptr && l->Count() > 0) l->DuplicateCompressionInfo(IncludePDFInfo);
}

// ---------------------------------------------------------------------------
// Image operations

bool TDerorIrMIO::HasTarget() const { return fMView != nullptr || fIEMBitmap != nullptr; }

// With a view, new images go in front of the selected one, or at the end when the selection is
// negative. A plain container has no selection, so images are appended. With 5 images and image 2
// selected in a view the result is 2; in a container it is 5.
int TDerorIrMIO::GetInsertIndex() {
  if (fMView != nullptr) {
    const int sel = fMView->SelectedImage();
    return sel >= 0 ? sel : fMView->ImageCount();
  }
  return fIEMBitmap != nullptr ? fIEMBitmap->Count() : 0;
}

void TDerorIrMIO::InsertEmptyImage(int idx) {
  if (fMView != nullptr)
    fMView->InsertImageEx(idx);
  else if (fIEMBitmap != nullptr)
    fIEMBitmap->InsertImage(idx);
}

void TDerorIrMIO::RemoveImage(int idx) {
  if (fMView != nullptr)
    fMView->DeleteImage(idx);
  else if (fIEMBitmap != nullptr)
    fIEMBitmap->DeleteImage(idx);
}

void TDerorIrMIO::StoreImage(int idx, const TIEBitmap& Bitmap) {
  if (fMView != nullptr)
    fMView->SetIEBitmapEx(idx, Bitmap);
  else if (fIEMBitmap != nullptr)
    fIEMBitmap->SetImage(idx, Bitmap);
}

void TDerorIrMIO::StoreImage(int idx, TIEBitmap&& Bitmap) {
  if (fMView != nullptr)
    fMView->SetIEBitmapEx(idx, Bitmap);
  else if (fIEMBitmap != nullptr)
    fIEMBitmap->SetImage(idx, std::move(Bitmap));
  // The caller's bitmap ends up empty on every path: the view branch passes it as an ordinary
  // reference and so does not consume it, and with no target nothing takes it.
  Bitmap.FreeImage();
}

void TDerorIrMIO::CopyImageTo(int idx, TIEBitmap& Bitmap) {
  if (fMView != nullptr)
    fMView->CopyToIEBitmap(idx, Bitmap);
  else if (fIEMBitmap != nullptr)
    fIEMBitmap->CopyToIEBitmap(idx, Bitmap);
}

TIEBitmap* TDerorIrMIO::AcquireImageBitmap(int idx, bool FullResolution) {
  if (fMView != nullptr) return fMView->GetTIEBitmap(idx, FullResolution);
  return fIEMBitmap != nullptr ? fIEMBitmap->GetTIEBitmap(idx) : nullptr;
}

void TDerorIrMIO::ReleaseImageBitmap(int idx, bool SaveChanges) {
  if (fMView != nullptr)
    fMView->ReleaseBitmap(idx, SaveChanges);
  else if (fIEMBitmap != nullptr)
    fIEMBitmap->ReleaseBitmap(idx, false);
}

// At most one event is raised per image. The view's handler wins if it has one, and the early
// return keeps the container's handler from reporting the same image again.
void TDerorIrMIO::NotifyImageLoaded(int idx) {
  if (fMView != nullptr && fMView->HasImageLoadedHandler()) {
    fMView->DoImageLoaded(idx);
    return;
  }
  TIEMultiBitmap* c = IEMBitmap();
  if (c != nullptr && c->OnImageLoaded) c->OnImageLoaded(c, idx);
}

void TDerorIrMIO::LockViewPaint() {
  if (fMView != nullptr) fMView->LockPaint();
}

void TDerorIrMIO::UnlockViewPaint() {
  if (fMView != nullptr) fMView->UnlockPaint();
}

void TDerorIrMIO::Update() {
  if (fMView != nullptr) fMView->UpdateFromIO();
}

void TDerorIrMIO::SetProgressTask(TIETask Task) {
  fProgressTask = Task;
  if (fMView != nullptr) fMView->SetProgressTask(Task);
}

// SaveCount and SaveIndex belong together: a save loops i from 0 to SaveCount - 1 and maps each i
// through SaveIndex. If images 1 and 4 are selected in a view, the count is 2 and the selection
// supplies the indices. Without a view there is no selection, so both ignore SelectedOnly and
// cover all images.
int TDerorIrMIO::SaveCount(bool SelectedOnly) {
  if (fMView != nullptr) return SelectedOnly ? fMView->MultiSelectedImagesCount() : fMView->ImageCount();
  return fIEMBitmap != nullptr ? fIEMBitmap->Count() : 0;
}

int TDerorIrMIO::SaveIndex(bool SelectedOnly, int i) {
  return SelectedOnly && fMView != nullptr ? fMView->GetMultiSelectedImages(i) : i;
}

// The order matters to listeners: they see 100 percent first, then the finish event, and both
// arrive while the progress task still names the work that is ending.
void TDerorIrMIO::DoFinishWork() {
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
  SetProgressTask(ietUnknown);
}

void TDerorIrMIO::ApplyDefaultDPI(TIOParams& Params) {
  // As TDerorIrIO::ApplyDefaultDPI: the EXIF resolution stays the file's.
  const TIEParamsGlobalSettings& g = IEParamsGlobalSettings();
  // Each axis is judged separately, and a value under 2 counts as no real resolution. With 1
  // across and 300 down, only the horizontal value is replaced by the default.
  Params.SetDpiKeepingExif(Params.DpiX() < 2 ? g.DefaultDPIX : Params.DpiX(),
                           Params.DpiY() < 2 ? g.DefaultDPIY : Params.DpiY());
}

// The record points at fAborting, so setting that flag during the work reaches whoever holds the
// record. It also captures this component, and so must not outlive it. The flag is not reset here,
// unlike in MakeCodecProgressRec.
TProgressRec TDerorIrMIO::MakeProgressRec() {
  return TProgressRec(
      [this](void*, int per) {
        if (OnProgress) OnProgress(this, per);
      },
      this, &fAborting);
}

TProgressRec TDerorIrMIO::MakeCodecProgressRec() {
  fAborting = false;
  return TProgressRec::Silent(&fAborting);
}

void TDerorIrMIO::TakePictureWarnings(int Picture, TProgressRec& Codec) {
  // Indices count from zero but messages from one, so index 2 gives "picture 3: ". A negative
  // index means the file has a single picture and the message needs no prefix.
  const std::string Prefix = Picture < 0 ? std::string() : "picture " + std::to_string(Picture + 1) + ": ";
  // The kinds run parallel to the texts but may be fewer; a text without a kind is recorded as
  // Other. Both lists are emptied afterwards so that reusing the record for the next picture does
  // not report these warnings twice.
  for (size_t i = 0; i < Codec.Warnings.size(); ++i)
    AddWarning(Prefix + Codec.Warnings[i], i < Codec.WarningKinds.size() ? Codec.WarningKinds[i] : TIEWarnKind::Other);
  Codec.Warnings.clear();
  Codec.WarningKinds.clear();
}

// The common failure exit: it sets the abort flag and the reason, and returns false so that a
// caller can return its result directly. Finish also raises the closing events; it is false where
// no closing events are wanted from here.
bool TDerorIrMIO::Refuse(const std::string& Reason, bool Finish) {
  fAborting = true;
  fLastError = Reason;
  if (Finish) DoFinishWork();
  return false;
}

// ---------------------------------------------------------------------------
// Loading: dispatch

bool TDerorIrMIO::LoadFromFile(const std::string& FileName, bool bCheckUnknown) {
  // Failure is assumed from the start, so the early return for an empty name already leaves the
  // abort flag set.
  fAborting = true;
  fLastError.clear();
  ClearWarnings();
  if (FileName.empty()) return false;
  if (IsURLName(FileName)) return LoadFromURL(FileName);
  bool result = false;
  const int t = TypeFromExtension(FileName, true);
  // Video containers without a type of their own (Matroska, WebM, MP4,
  // MPEG, ...) go to the media reader, which tells them by their content.
  if (t == 0 && IsMediaFileName(FileName)) return LoadFromMediaFile(FileName);
  // The extension is tried first. If that fails and checking is allowed, the content decides, and
  // a second load is made only when it names a different type. A TIFF file named as a JPEG thus
  // fails once and is then loaded as TIFF, while a damaged TIFF with the right extension is not
  // read twice.
  if (t != 0) result = LoadFromFile(FileName, t);
  if (bCheckUnknown && !result) {
    const int t2 = DetectFileFormat(FileName, 2);
    if (t2 != 0 && t2 != t) result = LoadFromFile(FileName, t2);
    else if (t == 0 && fLastError.empty()) Refuse("\"" + FileName + "\": the content is of no known type", false);
  }
  if (t == 0 && !bCheckUnknown) fLastError = "\"" + FileName + "\": the extension names no readable type";
  return result;
}

// Dispatches by type: video types to the media reader, types with a frame reader of their own to
// that reader, AVI to its hook, and everything else to LoadImageByImage. Type 0 means that the
// content decides; the extension is not consulted here.
bool TDerorIrMIO::LoadFromFile(const std::string& FileName, int FileFormat) {
  fLastError.clear();
  ClearWarnings();
  if (FileName.empty()) return Refuse("no file name was given", true);
  if (IsURLName(FileName)) return LoadFromURL(FileName);
  int t = FileFormat;
  if (t == 0) {
    t = DetectFileFormat(FileName, 0);
    if (t == 0) return Refuse("\"" + FileName + "\": the content is of no known type", true);
  }
  if (t == ftMPEG || t == ftWMV) {
    // The hook is checked here as well as in LoadFromMediaFile so that the refusal can name MPEG
    // or WMV instead of a general media file.
    if (IEMIOHooks().LoadFromMediaFile == nullptr)
      return Refuse(std::string(t == ftMPEG ? "MPEG" : "WMV") + ": no video reader is available", true);
    return LoadFromMediaFile(FileName);
  }
  if (IEReadsFrames(t)) return LoadFramesFromFile(FileName, t);
  if (t == ftAVI) return LoadFromFileAVI(FileName);
  if (IsPendingMultiType(t))
    return Refuse(TypeName(t) + ": multi-frame loading of this type is not available", true);
  return LoadImageByImage(nullptr, FileName, t);
}

// The content is examined first, and the extension serves only when it gives no answer. MPEG and
// WMV names get their own types, other video names go straight to the media reader, and a type
// still at 0 is left for the typed LoadFromFile to detect or refuse.
bool TDerorIrMIO::LoadFromFileAuto(const std::string& FileName) {
  int t = DetectFileFormat(FileName, 2);
  const std::string ext = ExtractFileExt(FileName);
  if (t == 0 && IsExtensionInList(ext, "*.MPE;*.MPG;*.MPEG")) t = ftMPEG;
  if (t == 0 && IsExtensionInList(ext, "*.WMV")) t = ftWMV;
  if (t == 0 && IsMediaFileName(FileName)) {
    fLastError.clear();
    return LoadFromMediaFile(FileName);
  }
  return LoadFromFile(FileName, t);
}

bool TDerorIrMIO::LoadFromStream(TStream& Stream, int FileFormat) {
  fLastError.clear();
  int t = FileFormat;
  if (t == 0) {
    t = DetectStreamFormat(Stream);
    if (t == 0) {
      fAborting = true;
      fLastError = "the stream's content is of no known type";
      return false;
    }
  }
  if (IEReadsFrames(t)) return LoadFramesFromStream(Stream, t);
  // Media files have no stream reader.
  if (IsPendingMultiType(t) || t == ftAVI || t == ftWMV || t == ftMPEG)
    return Refuse(TypeName(t) + ": multi-frame loading of this type from a stream is not available", true);
  return LoadImageByImage(&Stream, "", t);
}

void TDerorIrMIO::LoadFromBuffer(const void* Buffer, int32_t BufferSize, int Format) {
  if (Buffer == nullptr || BufferSize <= 0) {
    Refuse("no buffer was given", false);
    return;
  }
  TIEMemStream s(Buffer, BufferSize);
  LoadFromStream(s, Format);
}

TIEMIOHooks& IEMIOHooks() {
  // A function-local static is built on first use, so code that installs hooks during static
  // initialisation works whatever order the source files are initialised in.
  static TIEMIOHooks Hooks;
  return Hooks;
}

bool TDerorIrMIO::LoadFromURL(const std::string& URL) {
  fAborting = false;
  fLastError.clear();
  SetProgressTask(ietLoading);
  auto download = IEMIOHooks().DownloadUrlToStream;
  TMemoryStream data;
  std::string ext, cut;
  TProgressRec progress = MakeProgressRec();
  if (download == nullptr) return Refuse("\"" + URL + "\": loading from an address is not available", true);
  if (!download(URL, data, ext, progress, cut))
    return Refuse(progress.Reason.empty() ? "\"" + URL + "\": the download failed" : progress.Reason, true);
  // Clears the remembered address on every way out, including an exception. It has to stay set
  // while the downloaded data is being loaded.
  struct TEnd {
    TDerorIrMIO& M;
    ~TEnd() { M.fLoadingFileName.clear(); }
  } end{*this};
  fLoadingFileName = URL;
  data.SetPosition(0);
  fAborting = false;
  // The image count and insertion point are recorded before loading because both can change as
  // images arrive. StrictAboutTheEnd needs the old values to find the images this load added.
  const int before = IEMBitmap() != nullptr ? IEMBitmap()->Count() : 0, at = GetInsertIndex();
  const bool ok = LoadDownloaded(URL, data, ext);
  // An empty cut reason means the body arrived in full and the loader's result stands. Otherwise
  // the result is accepted only if no warning says that the data ended early.
  return cut.empty() ? ok : StrictAboutTheEnd(ok, cut, before, at);
}

bool TDerorIrMIO::LoadDownloaded(const std::string& URL, TMemoryStream& Data, const std::string& Ext) {
  // The content decides first. The address serves only as a fallback, cut at the first "?" or "#",
  // so "scan.tif?size=2" is judged as "scan.tif".
  int t = DetectStreamFormat(Data);
  // The type fallback reads the address's extension, not its query.
  if (t == 0) t = FileTypeFromFileName(URL.substr(0, URL.find_first_of("?#")));
  if (t == ftTIFF) return LoadFromStreamTIFF(Data);
  if (t == ftGIF) return LoadFromStreamGIF(Data);
  if (t == ftDICOM) return LoadFromStreamDICOM(Data);
  if (t == ftICO) return LoadFromStreamICO(Data);
  if (t == ftCUR) return LoadFromStreamCUR(Data);
  if (t == ftDCX) return LoadFromStreamDCX(Data);
  // Any other type goes through a file of its own.
  const TIETempCopy temp(Data, Ext);
  // The bytes are now in the temporary file, so the copy in memory is released before the load
  // allocates its images. The file itself is deleted when temp goes out of scope, after the load
  // has returned.
  Data.Clear();
  return LoadFromFile(temp.Name(), true);
}

// Decides what to do with a body that was cut short. A load that succeeded without a warning about
// missing data is kept, since the loss did not touch the pictures. In any other case the added
// pictures are removed and the reason combines the cut with the loader's own message.
bool TDerorIrMIO::StrictAboutTheEnd(bool Ok, const std::string& CutReason, int Before, int At) {
  const std::string Short = IEFirstDataEndWarning(fLastWarnings, fLastWarningKinds);
  if (Ok && Short.empty()) return true;
  std::string Reason = CutReason + ": " + (Ok ? Short : fLastError);
  if (!Ok && !Short.empty() && fLastError.find(Short) == std::string::npos) Reason += " (" + Short + ")";
  // The pictures of the cut body are not shown as if they were whole.
  const int Added = (IEMBitmap() != nullptr ? IEMBitmap()->Count() : 0) - Before;
  // The index stays at At because each removal moves the following images down by one. With 3
  // images added at position 2, deleting position 2 three times removes exactly those.
  for (int i = 0; i < Added; ++i) RemoveImage(At);
  Update();
  return Refuse(Reason, false);
}

// Frames of a single-image type (or of the system imaging component's
// multi-frame types), one image each, through the view's or the container's
// own loader.
bool TDerorIrMIO::LoadImageByImage(TStream* Stream, const std::string& FileName, int FileType) {
  if (!HasTarget()) return Refuse("there is no view or container to load into", false);
  // One pass is enough for a single-image type. Only the types listed in IsWicFrameType are asked
  // for a frame count, and a count of zero or less is refused before any empty image is inserted.
  int count = 1;
  if (IsWicFrameType(FileType)) {
    if (Stream != nullptr)
      count = WicStreamFrameCount(*Stream, 0);
    else
      count = WicFileFrameCount(FileName, 0);
    if (count <= 0) return Refuse(TypeName(FileType) + ": the file holds no frame that can be read", true);
  }
  SetProgressTask(ietLoading);
  const int64_t start = Stream != nullptr ? Stream->Position() : 0;
  bool ok = false;
  for (int i = 0; i < count; ++i) {
    // An empty image is inserted first, to be filled by the loader, and is removed again if that
    // fails. Frames loaded before a failure stay in place, and the result reports the last frame
    // tried.
    const int idx = GetInsertIndex();
    InsertEmptyImage(idx);
    // Every frame is read from the same starting point, because the previous pass has moved the
    // stream. The position on entry is used, not 0, so an image embedded further along in a stream
    // can be loaded.
    if (Stream != nullptr) Stream->SetPosition(start);
    TProgressRec warnings;
    if (fMView != nullptr) {
      ok = Stream != nullptr ? fMView->SetImageFromStream(idx, *Stream, i, FileType)
                             : fMView->SetImageFromFile(idx, FileName, i, FileType);
      fMView->TakeLoadWarnings(warnings.Warnings, warnings.WarningKinds);
    } else {
      ok = ContainerSetImage(idx, Stream, FileName, i, FileType, warnings);
    }
    TakePictureWarnings(count > 1 ? i : -1, warnings);
    if (TIEMultiBitmap* c = IEMBitmap()) c->Modified = false;
    fAborting = !ok;
    if (!ok) RemoveImage(idx);
    DoFinishWork();
    if (!ok) break;
  }
  return ok;
}

// Loads one frame through a temporary single-image component, then hands over its bitmap and
// parameters. Warnings are copied before the result is checked, so a failed frame still reports
// them. It writes to fIEMBitmap directly and must therefore be called only with a container
// attached and no view.
bool TDerorIrMIO::ContainerSetImage(int idx, TStream* Stream, const std::string& FileName, int Frame,
                                    int FileType, TProgressRec& Warnings) {
  TDerorIrIO io;
  io.SetNativePixelFormat(NativePixelFormat);
  io.Params().SetImageIndex(Frame);
  const bool ok = Stream != nullptr ? io.LoadFromStream(*Stream, FileType) : io.LoadFromFile(FileName, FileType);
  Warnings.Warnings = io.LastWarnings();
  Warnings.WarningKinds = io.LastWarningKinds();
  if (!ok) {
    fLastError = io.LastError();
    return false;
  }
  fIEMBitmap->SetImage(idx, *io.GetIEBitmap());
  if (TIOParams* p = GetParams(idx)) p->Assign(io.Params());
  return true;
}

// ---------------------------------------------------------------------------
// Lists of files

void TDerorIrMIO::LoadFromFiles(const std::string& FileName, bool AutoDetect, bool LoadWhenViewed) {
  // Loads each name in turn, and one file that fails to load does not stop the rest. Painting is
  // locked for the whole list, so the handler below must unlock it before passing an exception on;
  // otherwise the view would stay locked.
  SetProgressTask(ietLoading);
  LockViewPaint();
  // Pieces between "|": a final "|" ends the list, two adjacent ones make an
  // empty name.
  std::vector<std::string> pieces;
  size_t from = 0;
  // For "a.tif||b.tif|" the pieces are "a.tif", an empty name and "b.tif". Each piece is trimmed,
  // so blanks around the bars do not matter.
  while (from < FileName.size()) {
    const size_t bar = FileName.find('|', from);
    const size_t to = bar == std::string::npos ? FileName.size() : bar;
    pieces.push_back(Trim(FileName.substr(from, to - from)));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  try {
    const int n = (int)pieces.size();
    for (int i = 0; i < n; ++i) {
      const std::string& piece = pieces[(size_t)i];
      int idx = GetInsertIndex();
      if (AutoDetect) {
        LoadFromFileAuto(piece);
      } else if (LoadWhenViewed && fMView != nullptr) {
        idx = fMView->ImageCount();
        InsertEmptyImage(idx);
        // Only the name is attached to an empty image at the end of the view; no file is read in
        // this branch.
        fMView->SetImageFileName(idx, piece + "::0");
      } else {
        // The literal false selects the overload that goes by the extension, with no fallback to
        // the content. An int here would select the one that takes a file type.
        LoadFromFile(piece, false);
      }
      if (fMView != nullptr) fMView->SetImageBottomText(idx, ExtractFileName(piece));
      // Progress stands at the start of each file's share: with 4 files it reports 0, 25, 50 and
      // 75, and DoFinishWork supplies the 100. The 64-bit product keeps a long list from
      // overflowing.
      if (OnProgress) OnProgress(this, (int)((int64_t)i * 100 / n));
    }
  } catch (...) {
    UnlockViewPaint();
    DoFinishWork();
    throw;
  }
  UnlockViewPaint();
  DoFinishWork();
}

// ---------------------------------------------------------------------------
// Saving: type resolution and dispatch

namespace {

// Type 0 of a save: the last file's extension, the first image's type, then
// TIFF for anything the component cannot write as a multi-frame file.
int ResolveSaveType(TDerorIrMIO& M, int FileFormat) {
  // A type that is given is returned unchanged, even one that cannot hold several images; the
  // caller then refuses it by name. The fallback to TIFF applies only when no type was given.
  if (FileFormat != 0) return FileFormat;
  int t = TypeFromExtension(M.LastFilename(), false);
  if (t == 0 && M.ParamsCount() > 0) t = M.GetParams(0)->FileType;
  return IsMultiSaveFileType(t) ? t : ftTIFF;
}

// Why a save of type t is refused (a type without a multi-frame writer).
std::string SaveRefusal(int t) {
  if (IsPendingMultiType(t) && IsMultiSaveFileType(t))
    return TypeName(t) + ": multi-frame saving of this type is not available";
  // Cursor files are read, image by image, but never written.
  if (t == ftCUR) return TypeName(t) + ": cursor files cannot be written; nothing was written";
  return TypeName(t) + " cannot hold several images; nothing was written";
}

}  // namespace

void TDerorIrMIO::SaveToFile(const std::string& FileName, int FileFormat, bool SelectedOnly) {
  fLastError.clear();
  if (Trim(FileName).empty()) {
    Refuse("no file name was given", false);
    return;
  }
  // The extension of the target name counts as a given type. Saving to a ".jpg" name is therefore
  // refused instead of being written as TIFF, while an unknown extension yields 0 and goes through
  // the fallbacks in ResolveSaveType.
  int t = FileFormat != 0 ? FileFormat : TypeFromExtension(FileName, true);
  t = ResolveSaveType(*this, t);
  fAborting = false;
  if (IEWritesFrames(t)) return SaveFramesToFile(FileName, t, SelectedOnly);
  if (t == ftAVI) return SaveToFileAVI(FileName, "", SelectedOnly, "");
  Refuse(SaveRefusal(t), false);
}

bool TDerorIrMIO::LoadFromFileAVI(const std::string& FileName) {
  ClearWarnings();
  if (auto H = IEMIOHooks().LoadFromFileAVI) return H(*this, FileName);
  return Refuse("AVI: no video reader is available", true);
}

bool TDerorIrMIO::LoadFromMediaFile(const std::string& FileName) {
  ClearWarnings();
  if (auto H = IEMIOHooks().LoadFromMediaFile) return H(*this, FileName);
  return Refuse("media file: no video reader is available", true);
}

void TDerorIrMIO::SaveToFileAVI(const std::string& FileName, const std::string& Codec, bool SelectedOnly,
                                const std::string& WavFilename) {
  if (auto H = IEMIOHooks().SaveToFileAVI) return H(*this, FileName, Codec, SelectedOnly, WavFilename);
  Refuse("AVI: no video writer is available", true);
}

void TDerorIrMIO::SaveToStream(TStream& Stream, int FileFormat, bool SelectedOnly) {
  fLastError.clear();
  const int t = ResolveSaveType(*this, FileFormat);
  fAborting = false;
  if (IEWritesFrames(t)) return SaveFramesToStream(Stream, t, SelectedOnly);
  if (t == ftAVI) {
    Refuse("AVI files are written to files only", false);
    return;
  }
  Refuse(SaveRefusal(t), false);
}

// ---------------------------------------------------------------------------
// Parameters only

bool TDerorIrMIO::ParamsFromFile(const std::string& FileName, int Format) {
  return ReadAllParams(nullptr, FileName, Format);
}

bool TDerorIrMIO::ParamsFromFile(const std::string& FileName, bool bUseExtension) {
  return ParamsFromFile(FileName, bUseExtension ? TypeFromExtension(FileName, true) : 0);
}

bool TDerorIrMIO::ParamsFromStream(TStream& Stream, int Format) { return ReadAllParams(&Stream, "", Format); }

bool TDerorIrMIO::ParamsFromBuffer(const void* Buffer, int32_t BufferSize, int Format) {
  if (Buffer == nullptr || BufferSize <= 0) return Refuse("no buffer was given", false);
  TIEMemStream s(Buffer, BufferSize);
  return ParamsFromStream(s, Format);
}

// Reads the parameters of every image without touching the pictures. The first pass finds the
// number of images and sizes the list, and later passes fill one entry each. If a later pass
// fails, the entries already filled stay in the list.
bool TDerorIrMIO::ReadAllParams(TStream* Stream, const std::string& FileName, int Format) {
  fAborting = false;
  fLastError.clear();
  TIOMultiParams* list = ParamsList();
  if (list == nullptr) return Refuse("there is no container for the parameters", false);
  TDerorIrIO io;
  int count = 1;
  for (int i = 0; i < count; ++i) {
    io.Params().SetImageIndex(i);
    bool ok;
    if (Stream != nullptr) {
      // The stream is rewound to its very beginning for each image, so data placed before the
      // image in the same stream is not skipped.
      Stream->SetPosition(0);
      ok = io.ParamsFromStream(*Stream, Format);
    } else {
      ok = io.ParamsFromFile(FileName, Format);
    }
    if (!ok) return Refuse(io.LastError().empty() ? "the parameters could not be read" : io.LastError(), false);
    if (i == 0) {
      // The count a file claims is bounded by what it can hold: a frame
      // takes some bytes at least, so a header cannot make the list grow
      // beyond the file's length (nor past the limits record's frames).
      const int64_t size = Stream != nullptr ? Stream->Size() : FileSizeOf(FileName);
      int64_t claimed = std::max<int64_t>(1, io.Params().ImageCount());
      // With 5000 images claimed in a file of 300 bytes, the count becomes 300, and an enabled
      // limit may lower it further. The inner maximum keeps the bound at 1 or more even when the
      // size is zero or negative.
      claimed = std::min<int64_t>(claimed, std::max<int64_t>(1, size));
      if (IELimits().Enabled) claimed = std::min<int64_t>(claimed, IELimits().MaxFrames);
      count = (int)claimed;
      list->Allocate(count);
    }
    list->GetParams(i)->Assign(io.Params());
  }
  fAborting = false;
  DoFinishWork();
  return true;
}

// ---------------------------------------------------------------------------
// TIOMultiParams.Read: through a temporary component with its own container.

namespace {
template <typename F>
bool ReadThroughComponent(TIOMultiParams& Target, F Read) {
  TDerorIrMIO m;
  const bool ok = Read(m);
  // The temporary component owns a container, so its list exists. The target is overwritten
  // whether or not the read succeeded, so after a failure it holds whatever had been read and not
  // its former contents.
  Target.Assign(*m.ParamsList());
  return ok;
}
}  // namespace

// The reader handed down to the record (IEMultiParamsReader).
bool IEMultiParamsRead(TIOMultiParams& Target, const std::string* FileName, const bool* bUseExtension, TStream* Stream,
                       const void* Buffer, int32_t BufferSize, int Format) {
  // The source is chosen by which pointer is set: the file name first, then the stream, then the
  // buffer. A non-null bUseExtension selects the overload that may go by the extension, and Format
  // is then ignored.
  return ReadThroughComponent(Target, [&](TDerorIrMIO& m) {
    if (FileName != nullptr)
      return bUseExtension != nullptr ? m.ParamsFromFile(*FileName, *bUseExtension) : m.ParamsFromFile(*FileName, Format);
    if (Stream != nullptr) return m.ParamsFromStream(*Stream, Format);
    return m.ParamsFromBuffer(Buffer, BufferSize, Format);
  });
}
