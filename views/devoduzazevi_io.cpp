// The front's loads and saves of the vector files, installed with the view
// layer: they need a vector view, attached or made for the load.
#include <QApplication>

#include "devoduzazevi.h"
#include "imageio/deroririo.h"
#include "imageio/deroririo_finish.h"
#include "imageio/params/ioparams.h"
#include "rtlexcept.h"

extern "C" {
// Referenced by the link options of lmr_views (views/CMakeLists.txt), so the
// hooks below are installed in every program with the views.
extern const int lmr_vector_view_anchor;
const int lmr_vector_view_anchor = 1;
}

namespace {

// The objects file's load into View: the background takes the objects'
// extent (the old content kept at the top left), white and fully
// transparent, so the objects alone make the picture.
bool LoadObjectsInto(DEvoduZaZevi& View, TStream& Stream, TProgressRec& Progress) {
  if (!View.LoadFromStreamIEV(Stream, Progress)) return false;
  int32_t W = 0, H = 0;
  IEVObjectsExtent(View.Objects(), W, H);
  if (!IECheckImage(Progress, "Vector objects", W, H, 32, -1, TIEDataCoding::Deflate)) return false;
  TIEBitmap& B = View.IEBitmap();
  if (B.IsEmpty()) B.Allocate(1, 1, ie24RGB);
  if (B.PixelFormat() != ie24RGB) B.SetPixelFormat(ie24RGB);
  B.Resize(W, H, 0xFFFFFF, 0, iehLeft, ievTop);
  B.Fill(255);
  B.AlphaChannel()->Fill(0);
  B.AlphaChannel()->Full = false;
  View.ImageChanged();
  return true;
}

bool LoadInto(DEvoduZaZevi& View, TStream& Stream, int FileType, TProgressRec& Progress) {
  return FileType == ftIEV ? LoadObjectsInto(View, Stream, Progress) : View.LoadFromStreamAll(Stream, Progress);
}

// The objects' resolution becomes the image's.
void TakeResolution(TDerorIrIO& IO, const TIEVObjects& Objects) {
  // Each setter tells an attached vector view both values: both are taken
  // before the first one runs.
  const int32_t X = Objects.DpiX, Y = Objects.DpiY;
  IO.Params().SetDpiX(X);
  IO.Params().SetDpiY(Y);
}

// Without a vector view: a view of our own loads the file and draws it; its
// image becomes the target.
bool LoadDrawn(TDerorIrIO& IO, TStream& Stream, int FileType, TProgressRec& Progress) {
  if (QApplication::instance() == nullptr)
    return IEFail(Progress, "Vector files are drawn with the desktop's fonts, which are not available here");
  DEvoduZaZevi Temp;
  if (!LoadInto(Temp, Stream, FileType, Progress)) return false;
  if (FileType == ftALL) Temp.LayersMergeAll();
  Temp.CopyObjectsToBack();
  TIEBitmap* Target = IO.GetIEBitmap();
  if (Target != nullptr) Target->Assign(Temp.IEBitmap());
  TakeResolution(IO, Temp.Objects());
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

struct TVectorViewRegistration {
  TVectorViewRegistration() {
    IELoadHooks().LoadVector = &LoadVector;
    TDerorIrIO::SaveHooks().SaveViewFile = &SaveViewFile;
  }
};
const TVectorViewRegistration Registration;

}  // namespace
