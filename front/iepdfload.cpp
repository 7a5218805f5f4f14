// PDF into the component: a page into its image, the document into the
// attached view's PDF viewer, the page's parameters, and the viewer's
// document saved as a PDF.
#include <algorithm>
#include <string>

#include "codecs/pdf/iepdf.h"
#include "codecs/pdf/pdfiumlib.h"
#include "front/deroririo.h"
#include "front/deroririo_finish.h"
#include "front/iecodecloads.h"
#include "front/ieview.h"
#include "record/ieengines.h"
#include "record/ieiolib.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"

// ---------------------------------------------------------------------------
// The front's loads

namespace {
std::string PdfReason(const std::string& Why) { return Why.compare(0, 5, "PDF: ") == 0 ? Why : "PDF: " + Why; }

// The engine's reports on the load just made (a repaired file, a decoder's
// complaint) as the load's warnings.
void WarnEngineMessages(TProgressRec& Progress) {
  for (const std::string& M : PdfTakeReusedMessages()) IEWarn(Progress, "PDF: " + M);
  for (const std::string& M : PdfTakeEngineMessages()) IEWarn(Progress, "PDF: " + M);
}
}  // namespace

void LoadPdfPage(TDerorIrIO& IO, TStream& Stream, int Width, int Height, const std::string& Password,
                 bool ParamsOnly, TProgressRec& Progress) {
  IO.SetAborting(false);
  if (!ParamsOnly && !IO.PrepareBitmap()) {
    IEFail(Progress, "PDF: the target holds no image to load into");
    return;
  }
  IO.SetProgressTask(ietLoading);
  Progress.DoProgress(0);
  TIOParams& P = IO.Params();
  P.ResetInfo();
  const int PageIndex = P.ImageIndex();
  int W = 0, H = 0, DpiX = 0, DpiY = 0;
  std::string Why;
  int Count;
  if (ParamsOnly) {
    Count = RenderPdfStreamPage(nullptr, &P, Stream, PageIndex, -1, -1, "", W, H, DpiX, DpiY, ieprNormal, 0xFFFFFF, -1,
                                &Why);
    WarnEngineMessages(Progress);
  } else {
    TIEBitmap& Target = *IO.GetIEBitmap();
    Target.RemoveAlphaChannel();
    TIEBitmap Page;
    Count = RenderPdfStreamPage(&Page, &P, Stream, PageIndex, Width, Height, Password, W, H, DpiX, DpiY, ieprNormal,
                                0xFFFFFF, -1, &Why);
    WarnEngineMessages(Progress);
    // A page past the end is a failure, not an empty image.
    if (Count >= 1 && PageIndex < Count) {
      // The page drawn for this load alone: its pixels are handed over.
      Target.MoveFrom(Page);
      IO.ApplyDefaultDPI();
      if (IO.AutoAdjustDPI) IO.AdjustDPI();
      IO.Update();
      IO.ResetModified(false);
    }
  }
  if (Count < 0)
    IEFail(Progress, PdfReason(Why.empty() ? "the document could not be opened" : Why));
  else if (Count == 0)
    IEFail(Progress, Why.empty() ? std::string(kPdfNoPages) : Why);
  else if (PageIndex >= Count)
    IEFailF(Progress, "PDF: page %d does not exist (the document has %d pages)", PageIndex + 1, Count);
  P.SetImageCount(Count);
  if (Count >= 1 && PageIndex < Count) {
    P.SetWidth(W);
    P.SetHeight(H);
    P.SetDpiX(DpiX);
    P.SetDpiY(DpiY);
  }
  P.FileName.clear();
  P.FileType = ftPDF;
}

bool LoadPdfIntoComponent(TDerorIrIO& IO, TStream& Stream, const std::string& FileName, int Width, int Height,
                          const std::string& Password) {
  TProgressRec Progress = IO.MakeProgressRec();
  TDerorIrIO::TFinishGuard Done(IO, Progress, "PDF", TDerorIrIO::TFinishGuard::fkLoad);
  TIOParams& P = IO.Params();
  struct TName {
    TIOParams& P;
    const std::string& FileName;
    // The file's name stays, also after a failure.
    ~TName() {
      if (!FileName.empty()) P.FileName = FileName;
    }
  } Name{P, FileName};
  return Done.Run([&] {
    IO.SetAborting(false);
    IO.SetProgressTask(ietLoading);
    TIEView* V = IO.GetAttachedDerorIr();
    TIEPdfViewerInteraction* Viewer = IO.HasActivePDFViewer() && V != nullptr ? V->PdfViewer() : nullptr;
    if (Viewer != nullptr) {
      Progress.DoProgress(0);
      const int Remember = P.ImageIndex();
      P.ResetInfo();
      try {
        if (!Viewer->Enabled()) Viewer->SetEnabled(true);
        Viewer->LoadFromStream(Stream, Password, &P);
        WarnEngineMessages(Progress);
      } catch (const std::exception& E) {
        // A wrong password or a damaged file: the viewer stays empty and
        // the reason is kept (the window asks for the password).
        IEFail(Progress, PdfReason(E.what()));
        P.FileType = ftPDF;
        return false;
      }
      const int Count = Viewer->PageCount();
      if (Count == 0 && Viewer->Document().Active() && !Viewer->Document().ValidCrossReference())
        IEFail(Progress, kPdfBrokenXref);
      else if (Count == 0)
        IEFail(Progress, kPdfNoPages);
      P.FileType = ftPDF;
      if (Remember < Count) Viewer->SetPageIndex(Remember);
      // The shown page's size in points, as a load at scale 1 reports it.
      int W = 0, H = 0, DpiX = 0, DpiY = 0;
      try {
        if (Count > 0 && RenderPdfPage(nullptr, Viewer->Document(), Viewer->PageIndex(), -1, -1, W, H, DpiX, DpiY,
                                       ieprNormal, 0xFFFFFF, 0)) {
          P.SetWidth(W);
          P.SetHeight(H);
          P.SetDpiX(DpiX);
          P.SetDpiY(DpiY);
        }
      } catch (const std::exception&) {
        // A page without a usable size shows as the viewer draws it.
      }
      IO.Update();
      IO.ResetModified(false);
    } else {
      IO.SetAborting(true);
      // A missing engine fails the load with its reason, in every mode: the
      // windows that load pages take a failed load, not an exception.
      std::string Why;
      try {
        IsPdfiumAvailable(true, true);
      } catch (const std::exception& E) {
        Why = E.what();
      }
      if (Why.empty())
        LoadPdfPage(IO, Stream, Width, Height, Password, false, Progress);
      else
        IEFail(Progress, PdfReason(Why));
    }
    return !IO.Aborting();
  });
}

void IEPdfReadParams(TDerorIrIO& IO, TStream& Stream, TProgressRec& Progress) {
  LoadPdfPage(IO, Stream, -1, -1, "", true, Progress);
}

// The attached view's active PDF viewer writes its document (every page).
bool IEPdfSaveViewer(TDerorIrIO& IO, TStream& Stream) {
  TIEView* V = IO.GetAttachedDerorIr();
  if (V == nullptr || !IO.HasActivePDFViewer()) return false;
  TIEPdfViewerInteraction* Viewer = V->PdfViewer();
  if (Viewer == nullptr || !Viewer->Active() || !Viewer->Document().Active()) return false;
  Viewer->SaveToStream(Stream);
  return true;
}
