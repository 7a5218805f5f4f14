#include "ievideoio.h"

#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>

#include "front/deroririo.h"
#include "front/derorirmio.h"
#include "front/iecounts.h"
#include "record/iefiletypes.h"
#include "record/ielimits.h"
#include "record/ieparamsettings.h"
#include "platform/media/iemedia.h"
#include "record/ioparams.h"
#include "platform/rtl/rtlexcept.h"
#include "platform/rtl/sysutils.h"

TIEChooseAVIEncoder IEChooseAVIEncoder = nullptr;

namespace {

std::mutex gFolderLock;
std::string gLibFolder;

// Loads the libraries on first use; the reason in Error when they cannot be.
// Frames meet the limits record like every picture the library decodes: it
// is handed down before each open.
bool LibrariesReady(std::string& Error) {
  const TIELimits& L = IELimits();
  IEMediaSetLimits({L.Enabled, L.MaxSide, L.MaxPixelBytes});
  if (IEMediaLibrariesLoaded()) return true;
  std::lock_guard<std::mutex> G(gFolderLock);
  return IEMediaLoadLibraries(gLibFolder, Error);
}

// Bits per sample and samples per pixel of a coded bit count.
void SetBitDepth(TIOParams& P, int CodedBits) {
  const bool Gray = CodedBits == 1 || CodedBits == 4 || CodedBits == 8;
  P.BitsPerSample = Gray ? CodedBits : 8;
  P.SamplesPerPixel = Gray ? 1 : 3;
}

// Frame count and the limits record: the whole video must fit before the
// first frame is inserted. The reason when it does not.
std::string CheckVideoSize(const TIEMediaReader& R) {
  const TIELimits& L = IELimits();
  std::string Why = IELimitCount(L, "video", "frames", R.FrameCount());
  if (!Why.empty() || !L.Enabled) return Why;
  const double Bytes = (double)R.FrameCount() * R.Width() * R.Height() * 3;
  if (Bytes > (double)L.MaxPixelBytes)
    return IEFormat("video: %lld frames of %d x %d pixels need %s, more than the limit of %s",
                    (long long)R.FrameCount(), R.Width(), R.Height(), IEFormatBytes((int64_t)Bytes).c_str(),
                    IEFormatBytes(L.MaxPixelBytes).c_str());
  return {};
}

// The front asks for one frame per call (the image window steps through a
// video so, after asking for its frame count): the reader of the last call
// stays open for the next one on the same, unchanged file, so that the
// stream is indexed once and the decoder goes on from where it stopped.
// Taken out while in use, so one thread at a time reads it; never freed
// (no work at exit).
struct TKeptReader {
  std::string Name;
  std::filesystem::file_time_type Time{};
  uintmax_t Size = 0;
  TIEMediaReader Reader;
};
std::mutex gKeptLock;
TKeptReader* gKept = nullptr;  // made by the first Keep

bool FileStamp(const std::string& Name, std::filesystem::file_time_type& Time, uintmax_t& Size) {
  std::error_code E;
  Time = std::filesystem::last_write_time(Name, E);
  if (E) return false;
  Size = std::filesystem::file_size(Name, E);
  return !E;
}

// Into Reader (closed) the kept reader of FileName, when it is still that file's.
void TakeKept(const std::string& FileName, TIEMediaReader& Reader) {
  std::filesystem::file_time_type Time;
  uintmax_t Size = 0;
  if (!FileStamp(FileName, Time, Size)) return;
  std::lock_guard<std::mutex> G(gKeptLock);
  if (gKept == nullptr || !gKept->Reader.IsOpen() || gKept->Name != FileName || gKept->Time != Time ||
      gKept->Size != Size)
    return;
  Reader.Swap(gKept->Reader);
}

void Keep(TIEMediaReader& Reader) {
  std::filesystem::file_time_type Time;
  uintmax_t Size = 0;
  if (!Reader.IsOpen() || !FileStamp(Reader.FileName(), Time, Size)) return;
  std::lock_guard<std::mutex> G(gKeptLock);
  if (gKept == nullptr) gKept = new TKeptReader;
  gKept->Reader.Swap(Reader);
  gKept->Name = gKept->Reader.FileName();
  gKept->Time = Time;
  gKept->Size = Size;
}

}  // namespace

// ---------------------------------------------------------------------------
// TIEVideoIO

void TIEVideoIO::KeepReaders() {
  Keep(fAVI);
  Keep(fMedia);
  fAVI.Close();
  fMedia.Close();
}

TIEVideoIO::~TIEVideoIO() {
  if (fWriting) fWriter.Abandon();
}

bool TIEVideoIO::Failed(const std::string& Reason) {
  fIO.SetAborting(true);
  fIO.SetLoadReason(Reason);
  return false;
}

int TIEVideoIO::OpenReader(TIEMediaReader& Reader, const std::string& FileName) {
  std::string Error;
  if (!LibrariesReady(Error)) return Failed("the video libraries cannot be loaded: " + Error);
  if (fReuse) TakeKept(FileName, Reader);
  if (!Reader.IsOpen() && !Reader.Open(FileName)) return Failed(Reader.LastError());
  if (Reader.FrameCount() <= 0) {
    Reader.Close();
    return Failed("the video states neither its frame count nor its duration");
  }
  if (Reader.FrameCount() > INT32_MAX) {
    Reader.Close();
    return Failed("the video has too many frames");
  }
  return (int)Reader.FrameCount();
}

int TIEVideoIO::OpenAVIFile(const std::string& FileName) {
  fIO.SetAborting(false);
  CloseAVIFile();
  TIOParams& P = fIO.Params();
  P.SetImageCount(0);
  P.FileName = FileName;
  P.FileType = 0;
  const int Count = OpenReader(fAVI, FileName);
  if (Count <= 0) return 0;
  P.SetImageCount(Count);
  P.AVI_FrameDelayTime = fAVI.FrameDelay();
  return Count;
}

bool TIEVideoIO::LoadFrame(TIEMediaReader& Reader, int FrameIndex) {
  fIO.CheckBitmap();
  fIO.SetAborting(false);
  if (!fIO.PrepareBitmap()) return Failed("there is no image to load into");
  if (!Reader.IsOpen()) return Failed("no video file is open");
  TIEBitmap Frame;
  const bool Read = Reader.ReadFrame(FrameIndex, Frame);
  std::vector<bool> Ended;
  const std::vector<std::string> Warnings = Reader.TakeWarnings(&Ended);
  for (size_t i = 0; i < Warnings.size(); ++i)
    fIO.AddLoadWarning(Warnings[i], Ended[i] ? TIEWarnKind::DataEnded : TIEWarnKind::Other);
  if (!Read) return Failed(Reader.LastError());
  TIEBitmap& Target = *fIO.GetIEBitmap();
  Target.Assign(Frame);
  TIOParams& P = fIO.Params();
  SetBitDepth(P, Reader.CodedBitCount());
  fIO.ApplyDefaultDPI();
  P.SetWidth(Frame.Width());
  P.SetHeight(Frame.Height());
  P.OriginalWidth = Frame.Width();
  P.OriginalHeight = Frame.Height();
  fIO.Update();
  fIO.ResetModified(false);
  return true;
}

bool TIEVideoIO::LoadFromAVI(int FrameIndex) {
  const bool Ok = LoadFrame(fAVI, FrameIndex);
  if (Ok) {
    fIO.Params().AVI_FrameDelayTime = fAVI.FrameDelay();
    fIO.NotifyImageLoaded();
    fIO.DoFinishWork();
  }
  return Ok;
}

int TIEVideoIO::OpenMediaFile(const std::string& FileName) {
  CloseMediaFile();
  fIO.SetAborting(true);
  const int Count = OpenReader(fMedia, FileName);
  if (Count <= 0) return 0;
  if (fMedia.FrameRate() <= 0) {
    fMedia.Close();
    return Failed("the video states no frame time");
  }
  fIO.SetAborting(false);
  TIOParams& P = fIO.Params();
  P.SetImageCount(Count);
  P.FileType = 0;
  P.FileName = FileName;
  P.SetWidth(fMedia.Width());
  P.SetHeight(fMedia.Height());
  P.OriginalWidth = fMedia.Width();
  P.OriginalHeight = fMedia.Height();
  fIO.ResetModified(false);
  return Count;
}

bool TIEVideoIO::LoadFromMediaFile(int FrameIndex) {
  if (!fMedia.IsOpen()) return Failed("no media file is open");
  fIO.Params().SetImageIndex(FrameIndex);
  if (!LoadFrame(fMedia, FrameIndex)) return false;
  fIO.Params().MEDIAFILE_FrameDelayTime = fMedia.FrameDelay();
  return true;
}

TIECreateAVIFileResult TIEVideoIO::CreateAVIFile(const std::string& FileName, double Rate, const std::string& Codec,
                                                 const std::string& WavFilename) {
  fIO.SetAborting(false);
  if (!WavFilename.empty() && !SameText(ExtractFileExt(WavFilename), ".wav"))
    throw EIEException("Only WAV supported for AVI audio");
  CloseAVIFile();
  std::string Error;
  if (!LibrariesReady(Error)) {
    Failed("the video libraries cannot be loaded: " + Error);
    return ieaviUNKNOWNERROR;
  }
  std::string Code = Codec;
  if (Code.empty() && (IEChooseAVIEncoder == nullptr || !IEChooseAVIEncoder(Code))) {
    Failed("no encoder was chosen");
    return ieaviNOCOMPRESSOR;
  }
  TIOParams& P = fIO.Params();
  const TIEAVIFrameKind Kind = P.BitsPerSample == 8 && P.SamplesPerPixel == 1 ? iefkPalette : iefkRGB;
  const TIEAVIWriteResult R = fWriter.Create(FileName, Rate, Code, WavFilename, Kind, P.Width(), P.Height());
  if (R != iewOK) {
    if (!WavFilename.empty() && fWriter.LastError().rfind("the WAV file", 0) == 0) {
      Failed(fWriter.LastError());
      throw EIEException("Unable to open WAV file");
    }
    Failed(fWriter.LastError());
    return static_cast<TIECreateAVIFileResult>(R);
  }
  fWriting = true;
  return ieaviOK;
}

void TIEVideoIO::SaveToAVI() {
  fIO.CheckBitmap();
  if (!fWriting || !fIO.PrepareBitmap()) return;
  const TIEBitmap& Image = *fIO.GetIEBitmap();
  const TIOParams& P = fIO.Params();
  const bool Palette = P.BitsPerSample == 8 && P.SamplesPerPixel == 1;
  const TIEPixelFormat Want = Palette ? ie8p : ie24RGB;
  bool Ok;
  if (Image.PixelFormat() == Want) {
    Ok = fWriter.AddFrame(Image);
  } else {
    TIEBitmap Copy;
    Copy.Assign(Image);
    Copy.SetPixelFormat(Want);
    Ok = fWriter.AddFrame(Copy);
  }
  if (!Ok) Failed(fWriter.LastError());
}

void TIEVideoIO::CloseAVIFile() {
  fAVI.Close();
  if (!fWriting) return;
  fWriting = false;
  if (!fWriter.Close()) Failed(fWriter.LastError());
}

// ---------------------------------------------------------------------------
// Hooks of the front

namespace {

bool LoadAVIFrame(TDerorIrIO& IO, const std::string& FileName, int Index) {
  TIEVideoIO V(IO);
  V.ReuseKeptReaders();
  if (V.OpenAVIFile(FileName) == 0) return false;
  const bool Ok = V.LoadFromAVI(Index);
  V.KeepReaders();
  return Ok;
}

bool LoadMediaFrame(TDerorIrIO& IO, const std::string& FileName, int Index) {
  TIEVideoIO V(IO);
  V.ReuseKeptReaders();
  if (V.OpenMediaFile(FileName) == 0) return false;
  const bool Ok = V.LoadFromMediaFile(Index);
  V.KeepReaders();
  if (!Ok) IO.SetAborting(true);
  return Ok;
}

int32_t MediaFrameCount(const std::string& FileName) {
  std::string Error;
  if (!LibrariesReady(Error)) return 0;
  TIEMediaReader R;
  TakeKept(FileName, R);
  if (!R.IsOpen() && !R.Open(FileName)) return 0;
  const int64_t Count = R.FrameCount();
  Keep(R);
  return Count > INT32_MAX ? 0 : (int32_t)Count;
}

// ---------------------------------------------------------------------------
// Rows of the multi-image component

// Holds the view's paint lock and reports completion at the end of a load.
struct TVideoLoadEnd {
  TDerorIrMIO& M;
  bool Finish = true;
  explicit TVideoLoadEnd(TDerorIrMIO& aM) : M(aM) { M.LockViewPaint(); }
  ~TVideoLoadEnd() {
    M.UnlockViewPaint();
    if (Finish) M.DoFinishWork();
  }
};

bool RefuseLoad(TDerorIrMIO& M, const std::string& Reason) {
  M.SetAborting(true);
  M.SetLastError(Reason);
  return false;
}

// Every frame of an opened video into the component, in order; FileType and
// the delay are the row's.
void LoadAllFrames(TDerorIrMIO& M, TIEMediaReader& R, const std::string& FileName, int FileType) {
  TProgressRec Progress = M.MakeProgressRec();
  const int Count = (int)R.FrameCount();
  const int Delay = (int)R.FrameDelay();
  int idx = M.GetInsertIndex();
  // Each warning once, as the frames of a damaged stream repeat them.
  constexpr size_t kMaxWarnings = 20;
  std::set<std::string> Said;
  // An estimated count is no bound: frames are read until the stream ends.
  for (int i = 0; i < Count || R.CountIsEstimate(); ++i) {
    TIEBitmap Frame;
    const bool Read = R.ReadFrame(i, Frame);
    std::vector<bool> Ended;
    const std::vector<std::string> Warnings = R.TakeWarnings(&Ended);
    for (size_t k = 0; k < Warnings.size(); ++k)
      if (Said.size() < kMaxWarnings && Said.insert(Warnings[k]).second)
        M.AddWarning(Warnings[k], Ended[k] ? TIEWarnKind::DataEnded : TIEWarnKind::Other);
    // Where the pictures end before the count (an estimate, or packets
    // that make no picture, which the reader then says), the load keeps
    // the frames read.
    if (!Read) {
      if (!(R.AtEnd() && i > 0 && (R.CountIsEstimate() || i >= R.FrameCount()))) RefuseLoad(M, R.LastError());
      break;
    }
    M.InsertEmptyImage(idx);
    TIOParams& P = *M.GetParams(idx);
    const int W = Frame.Width(), H = Frame.Height();
    const int Bits = Frame.BitCount();
    M.StoreImage(idx, std::move(Frame));
    TIEMultiBitmap* C = M.IEMBitmap();
    if (i == 0) C->PrepareSpaceFor(W, H, Bits, Count - 1);
    C->SetImageDelayTime(idx, Delay);
    P.GIF_DelayTime = Delay;
    SetBitDepth(P, R.CodedBitCount());
    P.SetImageIndex(idx);
    P.SetDpiKeepingExif(IEParamsGlobalSettings().DefaultDPIX, IEParamsGlobalSettings().DefaultDPIY);
    P.SetWidth(W);
    P.SetHeight(H);
    P.FileName = FileName;
    P.FileType = FileType;
    P.NativePixelFormat = M.NativePixelFormat;
    Progress.DoProgress(std::min(100, (int)(100.0 / Count * i)));
    M.NotifyImageLoaded(idx);
    if (M.Aborting()) {
      if (M.LastError().empty()) M.SetLastError("loading was stopped");
      break;
    }
    ++idx;
  }
  if (!M.Aborting() && R.StatedFrameCount() > R.NamedFrameCount())
    M.AddWarning(IEFormat("the video stream ends after %lld of the %lld frames its file states",
                          (long long)R.FrameCount(), (long long)R.StatedFrameCount()),
                 TIEWarnKind::DataEnded);
  M.Update();
  if (TIEMultiBitmap* C = M.IEMBitmap()) C->Modified = false;
}

// Opens FileName for a load of every frame: false (with the reason) when it
// cannot be opened or is too large for the limits.
bool OpenForAllFrames(TDerorIrMIO& M, TIEMediaReader& R, const std::string& FileName) {
  std::string Error;
  if (!LibrariesReady(Error)) return RefuseLoad(M, "the video libraries cannot be loaded: " + Error);
  if (!R.Open(FileName)) return RefuseLoad(M, R.LastError());
  if (R.FrameCount() <= 0 || R.FrameCount() > INT32_MAX)
    return RefuseLoad(M, "the video states neither its frame count nor its duration");
  const std::string Why = CheckVideoSize(R);
  return Why.empty() || RefuseLoad(M, Why);
}

bool MIOLoadMediaFile(TDerorIrMIO& M, const std::string& FileName) {
  if (!M.HasTarget()) return false;
  M.SetAborting(false);
  M.SetLastError("");
  M.SetProgressTask(ietLoading);
  TVideoLoadEnd End(M);
  TIEMediaReader R;
  if (OpenForAllFrames(M, R, FileName) && R.FrameRate() > 0)
    LoadAllFrames(M, R, FileName, ftNone);
  else if (!M.Aborting())
    RefuseLoad(M, "the video states no frame time");
  M.fLastFilename = FileName;
  return !M.Aborting();
}

bool MIOLoadAVI(TDerorIrMIO& M, const std::string& FileName) {
  M.SetAborting(false);
  M.SetLastError("");
  if (!M.HasTarget()) {
    M.LockViewPaint();
    M.UnlockViewPaint();
    M.DoFinishWork();
    return false;
  }
  TIEMediaReader R;
  std::string Error;
  bool Fallback = false;
  {
    TVideoLoadEnd End(M);
    M.SetProgressTask(ietLoading);
    if (!LibrariesReady(Error)) {
      RefuseLoad(M, "the video libraries cannot be loaded: " + Error);
    } else if (!R.Open(FileName)) {
      // A file without a usable video stream goes to the media reader.
      Fallback = true;
      End.Finish = false;
    } else if (R.FrameCount() <= 0 || R.FrameCount() > INT32_MAX) {
      RefuseLoad(M, "the AVI file states no frame count");
    } else {
      const std::string Why = CheckVideoSize(R);
      if (Why.empty())
        LoadAllFrames(M, R, FileName, ftAVI);
      else
        RefuseLoad(M, Why);
    }
  }
  if (Fallback) return MIOLoadMediaFile(M, FileName);
  return !M.Aborting();
}

void MIOSaveAVI(TDerorIrMIO& M, const std::string& FileName, const std::string& Codec, bool SelectedOnly,
                const std::string& WavFilename) {
  M.SetLastError("");
  if (!M.HasTarget()) return M.DoFinishWork();
  const int Count = M.SaveCount(SelectedOnly);
  if (Count == 0) return M.DoFinishWork();
  M.SetProgressTask(ietSaving);
  TProgressRec Progress = M.MakeProgressRec();
  struct TFinish {
    TDerorIrMIO& M;
    ~TFinish() { M.DoFinishWork(); }
  } Finish{M};
  TDerorIrIO IO;
  // The stream takes the first written image's size and depth.
  const int First = M.SaveIndex(SelectedOnly, 0);
  const TIOParams& P0 = *M.GetParams(First);
  IO.Params().SetWidth(P0.Width());
  IO.Params().SetHeight(P0.Height());
  IO.Params().BitsPerSample = P0.BitsPerSample;
  IO.Params().SamplesPerPixel = P0.SamplesPerPixel;
  const double D = std::max<double>(M.IEMBitmap()->ImageDelayTime(First), 1);
  TIEVideoIO V(IO);
  V.CreateAVIFile(FileName, 1000.0 / D, Codec, WavFilename);
  if (IO.Aborting()) {
    M.SetAborting(true);
    M.SetLastError(IO.LastError());
    return;
  }
  for (int i = 0; i < Count && !M.Aborting(); ++i) {
    const int idx = M.SaveIndex(SelectedOnly, i);
    TIEBitmap* B = M.AcquireImageBitmap(idx, false);
    IO.SetAttachedIEBitmap(B);
    IO.Params().BitsPerSample = M.GetParams(idx)->BitsPerSample;
    IO.Params().SamplesPerPixel = M.GetParams(idx)->SamplesPerPixel;
    V.SaveToAVI();
    IO.SetAttachedIEBitmap(nullptr);
    M.ReleaseImageBitmap(idx, false);
    if (IO.Aborting()) {
      M.SetAborting(true);
      M.SetLastError(IO.LastError());
    }
    Progress.DoProgress((int)(100.0 / Count * i));
  }
  // A stop asked for from OnProgress still finishes the file with the frames
  // written so far; a failed write keeps the old file.
  const bool Stopped = M.Aborting() && M.LastError().empty();
  IO.SetAborting(false);
  V.CloseAVIFile();
  if (IO.Aborting()) {
    M.SetAborting(true);
    M.SetLastError(IO.LastError());
  } else if (Stopped) {
    M.SetLastError("saving was stopped");
  }
}

}  // namespace

void IEInstallVideoHooks(const std::string& LibFolder) {
  {
    std::lock_guard<std::mutex> G(gFolderLock);
    gLibFolder = LibFolder;
  }
  IELoadHooks().LoadAVIFrame = &LoadAVIFrame;
  IELoadHooks().LoadMediaFrame = &LoadMediaFrame;
  IEMediaFileFrameCount = &MediaFrameCount;
  IEMIOHooks().LoadFromFileAVI = &MIOLoadAVI;
  IEMIOHooks().LoadFromMediaFile = &MIOLoadMediaFile;
  IEMIOHooks().SaveToFileAVI = &MIOSaveAVI;
}
