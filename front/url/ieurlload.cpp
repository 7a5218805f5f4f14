#include "ieurlload.h"

#include "front/deroririo.h"
#include "front/deroririo_finish.h"
#include "front/derorirmio.h"
#include "record/ielimits.h"
#include "front/ieregistry.h"
#include "record/iesettings.h"
#include "platform/net/netcommon.h"
#include "platform/net/urldownload.h"

namespace {

// The downloaded data as the reader sees them, noting whether a read asked
// for more bytes than were left: a reader that ran out of data.
class TEndWatchStream : public TStream {
public:
  explicit TEndWatchStream(TStream& Data) : fData(Data) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t Got = fData.Read(Buffer, Count);
    if (Count > 0 && Got < Count) fRanOut = true;
    return Got;
  }
  int64_t Write(const void* Buffer, int64_t Count) override { return fData.Write(Buffer, Count); }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return fData.Seek(Offset, Origin); }
  int64_t Size() override { return fData.Size(); }
  void SetSize(int64_t NewSize) override { fData.SetSize(NewSize); }
  bool RanOut() const { return fRanOut; }

private:
  TStream& fData;
  bool fRanOut = false;
};

// The download both hooks use, and whether the server announced the body's
// length (the transfer then failed a body that ended short).
bool Download(const std::string& Address, TStream& Stream, std::string& Extension, TProgressRec& Progress,
              bool& LengthAnnounced) {
  const TIEDerorIrGlobalSettings& G = IEGetGlobalSettings();
  TUrlDownloadOptions O;
  O.Proxy = {G.ProxyAddress(), G.ProxyUser(), G.ProxyPassword()};
  O.MaxBytes = IELimits().Enabled ? IELimits().MaxDownloadBytes : 0;
  O.Aborting = Progress.Aborting;
  O.Progress = [&Progress](int Percent) { Progress.DoProgress(Percent); };
  const TUrlDownloadResult R = DownloadUrlToStream(Address, Stream, O);
  Extension = R.Extension;
  LengthAnnounced = R.LengthAnnounced;
  if (!R.Ok) IEFail(Progress, R.Reason);
  return R.Ok;
}

// The load of a body whose end only the closing of the connection marked:
// a connection lost half-way looks the same to the transfer, so the load is
// strict about it. When the reader ran out of data and went on leniently
// (its warning: rows left blank, data that end early), the image is not
// complete and the load fails with the reader's words, as the load of a
// file cut short would warn.
bool LoadUndelimited(TDerorIrIO& IO, TMemoryStream& Data, int Type, const std::string& URL) {
  TEndWatchStream Watched(Data);
  const bool Ok = IO.LoadFromStream(Watched, Type);
  if (!Ok || !Watched.RanOut()) return Ok;
  const std::vector<std::string> Warnings = IO.LastWarnings();
  if (Warnings.empty()) return true;
  TUrlAddress A;
  std::string Why;
  ParseUrlAddress(URL, A, Why);
  IO.SetAborting(true);
  IO.SetLoadReason(IEFormat("the download from %s ended after %lld bytes with the image incomplete (the server "
                            "gave no length, so a connection lost half-way looks like the end): %s",
                            A.Host.c_str(), (long long)Data.Size(), Warnings.front().c_str()));
  return false;
}

// The whole TDerorIrIO.LoadFromURL: in asynchronous mode the same call again
// on a worker; else the download into memory, then the load of the data by
// their content, or by the address's extension (its query ignored) when the
// content is not recognised.
bool LoadFromURL(TDerorIrIO& IO, const std::string& URL) {
  if (IO.NeedsHandOff()) {
    IO.StartIOThread(ieLoadFromURLRetBool, [&IO, URL] { IO.LoadFromURL(URL); });
    return true;
  }
  IO.SetAborting(false);
  IO.SetProgressTask(ietLoading);
  TMemoryStream Data;
  std::string Extension;
  bool LengthAnnounced = false;
  {
    TProgressRec Progress = IO.MakeProgressRec();
    TDerorIrIO::TFinishGuard Done(IO, Progress, "", TDerorIrIO::TFinishGuard::fkLoad);
    if (!Download(URL, Data, Extension, Progress, LengthAnnounced)) return false;
    Done.SetReport(false);  // the load below reports
  }
  Data.SetPosition(0);
  int Type = DetectStreamFormat(Data);
  if (Type == 0) Type = FileTypeFromFileName(UrlPathName(URL));
  Data.SetPosition(0);
  return LengthAnnounced ? IO.LoadFromStream(Data, Type) : LoadUndelimited(IO, Data, Type, URL);
}

}  // namespace

bool IEDownloadUrlToStream(const std::string& Address, TStream& Stream, std::string& Extension,
                           TProgressRec& Progress) {
  bool LengthAnnounced = false;
  return Download(Address, Stream, Extension, Progress, LengthAnnounced);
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
