// The front's loads and saves of the vector files, installed by the view
// layer's start-up wiring (IEInitialiseViews, ieviewsinit.h): they need a
// vector view, attached or made for the load.
#include "ieviewsinit.h"

#include <QGuiApplication>

#include <algorithm>
#include <mutex>

#include "devoduzazevi.h"
#include "front/deroririo.h"
#include "front/deroririo_finish.h"
#include "front/ieinit.h"
#include "platform/drawmod/drawmodule.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"
#include "rtlexcept.h"

namespace {

// The background of an objects file: the objects' extent (the old content
// kept at the top left), white and fully transparent, so the objects alone
// make the picture.
bool ObjectsBackground(TIEBitmap& B, const TIEVObjects& Objects, TProgressRec& Progress) {
  int32_t W = 0, H = 0;
  IEVObjectsExtent(Objects, W, H);
  if (!IECheckImage(Progress, "Vector objects", W, H, 32, -1, TIEDataCoding::Deflate)) return false;
  if (B.IsEmpty()) B.Allocate(1, 1, ie24RGB);
  if (B.PixelFormat() != ie24RGB) B.SetPixelFormat(ie24RGB);
  B.Resize(W, H, 0xFFFFFF, 0, iehLeft, ievTop);
  B.Fill(255);
  B.AlphaChannel()->Fill(0);
  B.AlphaChannel()->Full = false;
  return true;
}

bool LoadInto(DEvoduZaZevi& View, TStream& Stream, int FileType, TProgressRec& Progress) {
  if (FileType == ftALL) return View.LoadFromStreamAll(Stream, Progress);
  if (!View.LoadFromStreamIEV(Stream, Progress) || !ObjectsBackground(View.IEBitmap(), View.Objects(), Progress))
    return false;
  View.ImageChanged();
  return true;
}

// The objects' resolution becomes the image's.
void TakeResolution(TDerorIrIO& IO, const TIEVObjects& Objects) {
  // Each setter tells an attached vector view both values: both are taken
  // before the first one runs.
  const int32_t X = Objects.DpiX, Y = Objects.DpiY;
  IO.Params().SetDpiX(X);
  IO.Params().SetDpiY(Y);
}

bool HasText(const TIEVObjects& Objects) {
  return std::any_of(Objects.Items.begin(), Objects.Items.end(),
                     [](const TIEVObject& O) { return O.Kind == iekTEXT || O.Kind == iekMEMO; });
}

// Without a vector view the file is read and drawn here, as a vector view
// would draw it into its background (layers merged first), with no widget:
// loads also run on worker threads.
bool LoadDrawn(TDerorIrIO& IO, TStream& Stream, int FileType, TProgressRec& Progress) {
  TIEBitmap Image;
  TIEVObjects Objects;
  if (FileType == ftIEV) {
    if (!IEVObjectsLoadFromStream(Stream, Objects, false, Progress) ||
        !ObjectsBackground(Image, Objects, Progress))
      return false;
  } else {
    TIELayerList Layers;
    Layers.AppendImageLayer();
    if (!IEVectorFileLoadFromStream(Stream, Layers, Objects, Progress)) return false;
    LayersDrawTo(Layers, Image);
  }
  if (HasText(Objects) && QGuiApplication::instance() == nullptr)
    return IEFail(Progress, "Vector files: texts are drawn with the desktop's fonts, which are not available here");
  IEVObjectsDrawTo(Image, Objects, true);
  TIEBitmap* Target = IO.GetIEBitmap();
  if (Target != nullptr) Target->Assign(Image);
  TakeResolution(IO, Objects);
  IO.Update();
  IO.ResetModified(false);
  return true;
}

bool LoadVector(TDerorIrIO& IO, TStream& Stream, const std::string& FileName, int FileType) {
  auto* View = dynamic_cast<DEvoduZaZevi*>(IO.GetAttachedDerorIr());
  if (View == nullptr) IO.CheckBitmap();
  TProgressRec Progress = IO.MakeProgressRec();
  // Only the drawn load reports completion; a view that keeps the objects
  // does not.
  TDerorIrIO::TFinishGuard Done(IO, Progress, FileType == ftIEV ? "Vector objects" : "Vector file",
                                TDerorIrIO::TFinishGuard::fkLoad, View == nullptr);
  return Done.Run([&] {
    IO.SetAborting(false);
    bool Ok = false;
    if (View != nullptr) {
      Ok = LoadInto(*View, Stream, FileType, Progress);
      if (Ok) TakeResolution(IO, View->Objects());
    } else {
      Ok = LoadDrawn(IO, Stream, FileType, Progress);
    }
    IO.SetAborting(!Ok);
    IO.Params().FileType = FileType;
    if (!FileName.empty()) IO.Params().FileName = FileName;
    return Ok;
  });
}

bool SaveViewFile(TIEView& View, int FileType, const std::string& FileName, std::string& Reason) {
  auto* V = dynamic_cast<DEvoduZaZevi*>(&View);
  if (V == nullptr) throw EInvalidCast("Invalid class typecast: the attached view is not a DEvoduZaZevi");
  return FileType == ftALL ? V->SaveToFileAll(FileName, -1, &Reason) : V->SaveToFileIEV(FileName, -3, &Reason);
}

void SetUpViews() {
  IEInitialiseImageLibrary();
  IEUseLinkedDrawModule();
  IEUseDesktopTextMeasurer();
  IELoadHooks().LoadVector = &LoadVector;
  TDerorIrIO::SaveHooks().SaveViewFile = &SaveViewFile;
}

}  // namespace

void IEInitialiseViews() {
  static std::once_flag Once;
  std::call_once(Once, SetUpViews);
}
