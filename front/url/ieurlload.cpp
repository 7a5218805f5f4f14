#include "ieurlload.h"

#include <algorithm>

#include "front/deroririo.h"
#include "front/deroririo_finish.h"
#include "front/derorirmio.h"
#include "record/iefiletypes.h"
#include "record/ielimits.h"
#include "front/ieregistry.h"
#include "record/iesettings.h"
#include "record/ioparams.h"
#include "platform/net/netcommon.h"
#include "platform/net/urldownload.h"
#include "platform/rtl/sysutils.h"

namespace {

// The downloaded data as the reader sees them, noting whether the reader
// came to their end: read their last byte or asked for more than was left.
// A reader that finds its data short reads up to their end before it says
// so; one whose data end where they should reads up to them too, so only
// its warning tells which it was.
class TEndWatchStream : public TStream {
public:
  explicit TEndWatchStream(TStream& Data) : fData(Data) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t Got = fData.Read(Buffer, Count);
    if (Count > 0 && (Got < Count || fData.Position() >= fData.Size())) fReachedEnd = true;
    return Got;
  }
  int64_t Write(const void* Buffer, int64_t Count) override { return fData.Write(Buffer, Count); }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return fData.Seek(Offset, Origin); }
  int64_t Size() override { return fData.Size(); }
  void SetSize(int64_t NewSize) override { fData.SetSize(NewSize); }
  bool ReachedEnd() const { return fReachedEnd; }

private:
  TStream& fData;
  bool fReachedEnd = false;
};

// The download both hooks use, and whether the protocol marked where the
// body ends (the transfer then failed a body that ended short).
bool Download(const std::string& Address, TStream& Stream, std::string& Extension, TProgressRec& Progress,
              bool& Delimited) {
  const TIEDerorIrGlobalSettings& G = IEGetGlobalSettings();
  TUrlDownloadOptions O;
  O.Proxy = {G.ProxyAddress(), G.ProxyUser(), G.ProxyPassword()};
  O.MaxBytes = IELimits().Enabled ? IELimits().MaxDownloadBytes : 0;
  O.Aborting = Progress.Aborting;
  O.Progress = [&Progress](int Percent) { Progress.DoProgress(Percent); };
  const TUrlDownloadResult R = DownloadUrlToStream(Address, Stream, O);
  Extension = R.Extension;
  Delimited = R.Delimited;
  if (!R.Ok) IEFail(Progress, R.Reason);
  return R.Ok;
}

// What a body of Bytes bytes from URL whose end only the closing of the
// connection marked says when its reader finds it short: a connection lost
// half-way looks the same to the transfer as the end.
std::string CutNote(const std::string& URL, int64_t Bytes) {
  TUrlAddress A;
  std::string Why;
  ParseUrlAddress(URL, A, Why);
  return IEFormat("the download ended early: the data from %s stopped after %lld bytes with the image incomplete "
                  "(the server gave no length, so a connection lost half-way looks like the end)",
                  A.Host.c_str(), (long long)Bytes);
}

// The load of a body whose end only the closing of the connection marked
// (Ok its outcome so far): the load is strict about it. When the reader
// came to the end of the data (ReachedEnd) and said that they end early (a
// DataEnded warning: rows left blank, a strip or a frame cut short), the
// image is not whole and the load fails with the reader's words, where the
// load of a file cut short would only warn. Other warnings (stray bytes, a
// block left out) a whole file carries too: it loads. A reader that failed
// failed on a body that may be cut (a directory or a table past its end
// fails the load): the reason says so first, then the reader's.
bool StrictAboutTheEnd(TDerorIrIO& IO, bool Ok, bool ReachedEnd, int64_t Bytes, const std::string& URL) {
  const std::string Short = IEFirstDataEndWarning(IO.LastWarnings(), IO.LastWarningKinds());
  if (Ok && (!ReachedEnd || Short.empty())) return true;
  std::string Reason = Ok ? Short : IO.LastError();
  if (!Ok && !Short.empty() && Reason.find(Short) == std::string::npos) Reason += " (" + Short + ")";
  IO.SetAborting(true);
  IO.SetLoadReason(CutNote(URL, Bytes) + ": " + Reason);
  return false;
}

// Frame Index of the video file Temp into IO, as a local file loads (AVI
// content or a type of its own), else through the media reader.
bool LoadVideoFrame(TDerorIrIO& IO, const std::string& Temp, int Type, int Index) {
  IO.Params().SetImageIndex(Index);
  if (Type == ftAVI || FileTypeFromFileName(Temp) != 0) return IO.LoadFromFile(Temp, true);
  if (auto H = IELoadHooks().LoadMediaFrame) {
    IO.SetLoadReason("");
    IO.SetAborting(false);
    const bool Ok = H(IO, Temp, Index) && !IO.Aborting();
    if (!Ok && IO.LastError().empty()) IO.SetLoadReason("the video could not be read");
    return Ok;
  }
  IO.SetAborting(true);
  IO.SetLoadReason("the video cannot be read: no video reader is installed");
  return false;
}

// A video: the media reader reads files, so the data go to a temporary
// file (named with the address's extension, or .avi for AVI content) and
// the frame the parameters' image index names is loaded from it as from a
// local file. The parameters then name the address. Without a marked end
// (Delimited false), the last frames are read too: a stream cut where the
// connection ended (MPEG program and transport streams state no frame
// count) shows in its last picture in decoding order (one of the last
// three shown), whose warning that the data end early joins the load's.
bool LoadVideo(TDerorIrIO& IO, TMemoryStream& Data, int Type, const std::string& URL, bool Delimited) {
  const TIETempCopy Copy(Data, Type == ftAVI ? ".avi" : ExtractFileExt(UrlPathName(URL)));
  const std::string& Temp = Copy.Name();
  Data.Clear();
  const int Asked = std::max(IO.Params().ImageIndex(), 0);
  const bool Ok = LoadVideoFrame(IO, Temp, Type, Asked) && !IO.Aborting();
  const int Last = IO.Params().ImageCount() - 1;
  for (int Frame = Last; Ok && !Delimited && Frame > Asked && Frame >= Last - 2; --Frame) {
    TDerorIrIO Probe;
    LoadVideoFrame(Probe, Temp, Type, Frame);
    const std::string Short = IEFirstDataEndWarning(Probe.LastWarnings(), Probe.LastWarningKinds());
    if (Short.empty()) continue;
    IO.AddLoadWarning(Short, TIEWarnKind::DataEnded);
    break;
  }
  IO.Params().SetImageIndex(Asked);
  IO.Params().FileName = URL;
  return Ok && !IO.Aborting();
}

// The whole TDerorIrIO.LoadFromURL: in asynchronous mode the same call again
// on a worker; else the download into memory, then the load of the data by
// their content, or by the address's extension (its query ignored) when the
// content is not recognised; a video (AVI content, or a video's extension
// on content of no image type) through a file.
bool LoadFromURL(TDerorIrIO& IO, const std::string& URL) {
  if (IO.NeedsHandOff()) {
    IO.StartIOThread(ieLoadFromURLRetBool, [&IO, URL] { IO.LoadFromURL(URL); });
    return true;
  }
  IO.SetAborting(false);
  IO.SetProgressTask(ietLoading);
  TMemoryStream Data;
  std::string Extension;
  bool Delimited = false;
  {
    TProgressRec Progress = IO.MakeProgressRec();
    TDerorIrIO::TFinishGuard Done(IO, Progress, "", TDerorIrIO::TFinishGuard::fkLoad);
    if (!Download(URL, Data, Extension, Progress, Delimited)) return false;
    Done.SetReport(false);  // the load below reports
  }
  Data.SetPosition(0);
  int Type = DetectStreamFormat(Data);
  const std::string Path = UrlPathName(URL);
  const int64_t Bytes = Data.Size();
  // The video reader reads the whole file to count its frames.
  if (Type == ftAVI || (Type == 0 && IsMediaFileName(Path)))
    return StrictAboutTheEnd(IO, LoadVideo(IO, Data, Type, URL, Delimited), !Delimited, Bytes, URL);
  if (Type == 0) Type = FileTypeFromFileName(Path);
  Data.SetPosition(0);
  if (Delimited) return IO.LoadFromStream(Data, Type);
  TEndWatchStream Watched(Data);
  const bool Ok = IO.LoadFromStream(Watched, Type);
  return StrictAboutTheEnd(IO, Ok, Watched.ReachedEnd(), Bytes, URL);
}

}  // namespace

bool IEDownloadUrlToStream(const std::string& Address, TStream& Stream, std::string& Extension,
                           TProgressRec& Progress, std::string& CutReason) {
  bool Delimited = false;
  const bool Ok = Download(Address, Stream, Extension, Progress, Delimited);
  CutReason = Ok && !Delimited ? CutNote(Address, Stream.Size()) : std::string();
  return Ok;
}

void LoadWinInet(bool StartTransfer) {
  if (StartTransfer) NetGlobalInit();
  IELoadHooks().LoadFromURL = &LoadFromURL;
  IEMIOHooks().DownloadUrlToStream = &IEDownloadUrlToStream;
}

void UnloadWinInet() {
  IELoadHooks().LoadFromURL = nullptr;
  IEMIOHooks().DownloadUrlToStream = nullptr;
  NetGlobalCleanup();
}
