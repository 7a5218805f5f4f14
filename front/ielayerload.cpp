// Layer files into the component: the layers into the attached view, or
// merged into the component's image, and the header's facts as parameters.
#include <string>

#include "codecs/document/ielayerfile.h"
#include "front/deroririo.h"
#include "front/deroririo_finish.h"
#include "front/iecodecloads.h"
#include "front/ieview.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"

namespace {

// The header's facts into the parameters; false for another signature.
bool HeaderIntoParams(TDerorIrIO& IO, TStream& Stream, TIEBitmap* Thumbnail, TProgressRec& Progress) {
  // The flag is raised first and lowered only at the end, so an unreadable header leaves the
  // component marked as aborting.
  IO.SetAborting(true);
  TIELayersHeader H;
  if (!IEReadLayersHeader(Stream, H, Thumbnail, Progress)) return false;
  TIOParams& P = IO.Params();
  P.IEN_Compression = H.Compression;
  P.IEN_LayerCount = H.LayerCount;
  P.IEN_Version = int32_t(H.Version);
  P.IEN_Description.clear();
  P.SetImageCount(1);
  // For version 6999 and below, the description stays empty and the width, height and original
  // size are not touched here.
  if (H.Version > 6999) {
    P.IEN_Description = H.Description;
    P.SetWidth(H.Width);
    P.SetHeight(H.Height);
    P.OriginalWidth = H.Width;
    P.OriginalHeight = H.Height;
  }
  P.FileType = ftLayers;
  IO.SetAborting(false);
  return true;
}

}  // namespace

// The result is dropped: a caller sees a failed read by the aborting flag that HeaderIntoParams
// leaves set.
void IELayersReadParams(TDerorIrIO& IO, TStream& Stream, TProgressRec& Progress) {
  HeaderIntoParams(IO, Stream, nullptr, Progress);
}

bool IELayersLoad(TDerorIrIO& IO, TStream& Stream, const std::string& FileName, bool Append) {
  TProgressRec Progress = IO.MakeProgressRec();
  TDerorIrIO::TFinishGuard Done(IO, Progress, "Layers", TDerorIrIO::TFinishGuard::fkLoad);
  const bool Ok = Done.Run([&] {
    IO.SetAborting(false);
    IO.SetProgressTask(ietLoading);
    const int64_t Start = Stream.Position();
    TIOParams& P = IO.Params();
    // Appending adds to what the view shows: a name set before stays.
    const std::string Name = Append && !P.FileName.empty() ? P.FileName : FileName;
    // Runs after Name is copied, so the name kept when appending does not depend on what the reset
    // leaves in P.FileName.
    P.ResetInfo();
    TIEBitmap* Target = IO.GetIEBitmap();
    if (P.IEN_GetThumbnail && Target != nullptr) {
      if (HeaderIntoParams(IO, Stream, Target, Progress) && Target->Width() > 1) {
        P.FileName = Name;
        P.FileType = ftLayers;
        IO.Update();
        IO.ResetModified(true);
        return true;
      }
      // A file without a usable thumbnail is no failure: the reason and the flag are cleared and
      // the stream goes back to Start, so the full load below begins afresh.
      Progress.Reason.clear();
      IO.SetAborting(false);
      Stream.SetPosition(Start);
    }
    TIEView* View = IO.GetAttachedDerorIr();
    TIELayerList* ViewLayers = View != nullptr && View->IsDerorIrView() ? View->GetLayerList() : nullptr;
    if (ViewLayers != nullptr) {
      IO.SetAborting(!IELayersLoadFromStream(Stream, *ViewLayers, Append, Progress));
    } else {
      if (!HeaderIntoParams(IO, Stream, nullptr, Progress)) return false;
      // The header read moved the stream, and the layer reader needs it from the start of the
      // file's data again.
      Stream.SetPosition(Start);
      TIELayerList Temp;
      const bool Read = IELayersLoadFromStream(Stream, Temp, false, Progress);
      IO.SetAborting(!Read);
      // The layers are merged in the temporary list and the result, layer 0, is assigned to the
      // image. An empty list leaves the image as it was and still counts as success.
      if (Read && Target != nullptr && !Temp.IsEmpty()) {
        LayersMergeAll(Temp);
        Target->Assign(Temp.ImageLayer(0)->Bitmap());
      }
    }
    P.FileName = Name;
    P.FileType = ftLayers;
    IO.Update();
    // Name, type and update are set even after a failed layer read; only the modified state
    // depends on success.
    const bool Result = !IO.Aborting();
    if (Result) IO.ResetModified(true);
    return Result;
  });
  return Ok;
}
