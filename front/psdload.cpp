// The input/output component's PSD work: loading a document with its
// layers (into an attached image view, composed when the file carries no
// merged image, or as the transparency of a single layer) and handing the
// layers of a view to the writer.
#include <algorithm>

#include "codecs/psd/iepsd.h"
#include "front/iecodecloads.h"
#include "front/deroririo.h"
#include "front/deroririo_finish.h"
#include "front/ieframecodecs.h"
#include "front/ieview.h"
#include "record/iecodecs.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"

namespace {

// A locked, fully transparent 24-bit canvas of Width x Height in L.
void MakeCanvas(TIEImageLayer& L, int Width, int Height) {
  L.SetDefaults();
  L.Locked = true;
  if (!L.Bitmap().Allocate(std::max(Width, 1), std::max(Height, 1), ie24RGB))
    throw EOutOfMemory("Cannot allocate the layer canvas");
  L.Bitmap().AlphaChannel()->Fill(0);
  L.Bitmap().AlphaChannel()->Full = false;
}

// Moves the layers of Source into Dest: the first destination is entry 0
// (Replace) or a new layer; a first layer that is offset gets a transparent
// canvas of the image's size below it. The source keeps empty layers.
void PutLayers(TIELayerList& Dest, TIELayerList& Source, bool Replace, int Width, int Height) {
  TIEImageLayer* D = Replace && !Dest.IsEmpty() ? Dest.ImageLayer(0) : nullptr;
  if (D == nullptr) D = &Dest.AppendImageLayer();
  for (int i = 0; i < Source.Count(); ++i) {
    TIEImageLayer* S = Source.ImageLayer(i);
    if (S == nullptr) continue;
    if (i == 0 && (S->PosX != 0 || S->PosY != 0)) {
      MakeCanvas(*D, Width, Height);
      D = &Dest.AppendImageLayer();
    } else if (i > 0) {
      D = &Dest.AppendImageLayer();
    }
    D->Swap(*S);
  }
}

// The target's alpha := the single layer's transparency at its place;
// transparent outside the layer.
void SingleLayerAlpha(TIEBitmap& Target, TIEImageLayer& L) {
  TIEBitmap& A = *Target.AlphaChannel();
  TIEBitmap& LA = *L.Bitmap().AlphaChannel();
  A.Fill(0);
  LA.CopyRectTo(A, 0, 0, L.PosX, L.PosY, LA.Width(), LA.Height());
  A.SyncFull();
}

}  // namespace

bool LoadPsdIntoComponent(TDerorIrIO& IO, TStream& Stream, const std::string& FileName) {
  TProgressRec Progress = IO.MakeProgressRec();
  TDerorIrIO::TFinishGuard Done(IO, Progress, "PSD", TDerorIrIO::TFinishGuard::fkLoad);
  return Done.Run([&] {
    IO.SetAborting(false);
    if (!IO.PrepareBitmap()) {
      Done.Fail("the target holds no image to load into");
      return false;
    }
    IO.SetProgressTask(ietLoading);
    TIOParams& P = IO.Params();
    P.ResetInfo();
    // A PSD or PSB file holds one picture (its layers make it up).
    if (P.ImageIndex() > 0) {
      Done.Fail(IEFormat("page %d (index %d) was asked, but the file holds 1 page", P.ImageIndex() + 1,
                         P.ImageIndex()));
      return false;
    }
    TIEView* View = IO.GetAttachedDerorIr();
    TIELayerList* ViewLayers = View != nullptr && View->IsDerorIrView() ? View->GetLayerList() : nullptr;
    const bool ToView = P.PSD_LoadLayers && ViewLayers != nullptr;
    if (ToView && P.PSD_ReplaceLayers) ViewLayers->LayersClear();
    TIEBitmap& Target = *IO.GetIEBitmap();
    // The target may still hold the last picture's pixels (a view keeps its
    // pixel block between loads); below, an empty target means that the
    // reader gave no merged image.
    Target.FreeImage();
    TIELayerList List;
    const TReadPsdStream Read = IEFrameCodecs().ReadPsdStream;
    if (Read == nullptr)
      IEFail(Progress, "PSD: no reader is available");
    else
      Read(Stream, &Target, P, Progress, P.PSD_LoadLayers, &List);
    if (!IO.Aborting() && !List.IsEmpty()) {
      if (ToView) {
        PutLayers(*ViewLayers, List, P.PSD_ReplaceLayers, P.Width(), P.Height());
      } else if ((!P.PSD_HasMergedImage || Target.IsEmpty()) && !P.GetThumbnail()) {
        // No merged image (none in the file, or skipped because the layers
        // were asked for and there is no view to take them): the layers,
        // composed on a canvas of the document's size, so layers that do
        // not start at the corner or do not cover the document keep their
        // place.
        TIELayerList Temp;
        MakeCanvas(Temp.AppendImageLayer(), P.Width(), P.Height());
        PutLayers(Temp, List, false, P.Width(), P.Height());
        LayersMergeAll(Temp);
        Target.Assign(Temp.ImageLayer(0)->Bitmap());
      } else if (List.Count() == 1 && !P.GetThumbnail() && List.ImageLayer(0) != nullptr) {
        SingleLayerAlpha(Target, *List.ImageLayer(0));
      }
    }
    IO.ApplyDefaultDPI();
    if (IO.AutoAdjustDPI) IO.AdjustDPI();
    P.FileName = FileName;
    P.FileType = ftPSD;
    IO.Update();
    IO.ResetModified(P.PSD_LoadLayers);
    return !IO.Aborting();
  });
}

bool PsdFromView(TIEView& View, TIEBitmap& Merged, TIELayerList*& Layers) {
  TIELayerList* L = View.GetLayerList();
  TIEBitmap* Own = View.GetIEBitmap();
  if (L == nullptr || L->IsEmpty() || L->ImageLayer(0) == nullptr) {
    // A view without layers: its image alone.
    if (Own == nullptr || Own->IsEmpty()) return false;
    Merged.Assign(*Own);
    Layers = nullptr;
    return true;
  }
  LayersDrawTo(*L, Merged);
  const TIEPixelFormat F = L->ImageLayer(0)->Bitmap().PixelFormat();
  if (F != ieNull && F != Merged.PixelFormat()) Merged.SetPixelFormat(F);
  Layers = L;
  return true;
}
