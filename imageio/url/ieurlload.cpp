#include "ieurlload.h"

#include "imageio/deroririo.h"
#include "imageio/deroririo_finish.h"
#include "imageio/derorirmio.h"
#include "imageio/ielimits.h"
#include "imageio/ieregistry.h"
#include "imageio/iesettings.h"
#include "platform/net/netcommon.h"
#include "platform/net/urldownload.h"

namespace {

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
  {
    TProgressRec Progress = IO.MakeProgressRec();
    TDerorIrIO::TFinishGuard Done(IO, Progress, "", TDerorIrIO::TFinishGuard::fkLoad);
    if (!IEDownloadUrlToStream(URL, Data, Extension, Progress)) return false;
    Done.SetReport(false);  // the load below reports
  }
  Data.SetPosition(0);
  int Type = DetectStreamFormat(Data);
  if (Type == 0) Type = FileTypeFromFileName(UrlPathName(URL));
  Data.SetPosition(0);
  return IO.LoadFromStream(Data, Type);
}

}  // namespace

bool IEDownloadUrlToStream(const std::string& Address, TStream& Stream, std::string& Extension,
                           TProgressRec& Progress) {
  const TIEDerorIrGlobalSettings& G = IEGetGlobalSettings();
  TUrlDownloadOptions O;
  O.Proxy = {G.ProxyAddress(), G.ProxyUser(), G.ProxyPassword()};
  O.MaxBytes = IELimits().Enabled ? IELimits().MaxDownloadBytes : 0;
  O.Aborting = Progress.Aborting;
  O.Progress = [&Progress](int Percent) { Progress.DoProgress(Percent); };
  const TUrlDownloadResult R = DownloadUrlToStream(Address, Stream, O);
  Extension = R.Extension;
  if (!R.Ok) IEFail(Progress, R.Reason);
  return R.Ok;
}

void LoadWinInet() {
  NetGlobalInit();
  IELoadHooks().LoadFromURL = &LoadFromURL;
  IEMIOHooks().DownloadUrlToStream = &IEDownloadUrlToStream;
}

void UnloadWinInet() {
  IELoadHooks().LoadFromURL = nullptr;
  IEMIOHooks().DownloadUrlToStream = nullptr;
  NetGlobalCleanup();
}
