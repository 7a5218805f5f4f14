// TDerorIrFolderMView as a multi-image view: its input/output component, the
// container kept in step with its rows, and printing of its images.
//
// The container follows the list's rows through the model's notifications,
// whoever changes them (listing a folder, removing an unreadable file, the
// component inserting an image), so each image keeps its delay, background
// and parameters while the list changes. A row that shows a file holds no
// pixels in the container: whoever asks for its image gets the file read
// again at full size.
//
// Printing reads each file again at the size its page needs, one page at a
// time; the preview draws a page only when it is shown (ieprintpreview.h).
#include <QAbstractItemModel>
#include <QObject>
#include <QPainter>
#include <QPrinter>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "derorirfoldermview.h"
#include "ieprintpreview.h"
#include "iebitmap.h"
#include "iebitmapqt.h"
#include "iemultibitmap.h"
#include "front/deroririo.h"
#include "front/derorirmio.h"
#include "front/iemview.h"
#include "front/iethumbload.h"
#include "rtlstreams.h"
#include "uiforms.h"
#include "uiguard.h"
#include "record/ioparams.h"

namespace {

// The picture of FileName for a page whose printable area is Box pixels:
// read at the least size that still covers the box (a JPEG decoded at a
// reduced scale, a RAW file's embedded picture, a PDF page rendered at that
// size), turned upright by its orientation when Orient is set, as the
// thumbnails are. Any thread. False with the reason when it cannot be read.
bool LoadPagePicture(const std::string& FileName, QSize Box, bool Orient, TIEBitmap& Out, std::string& Why) {
  if (FileName.empty()) {
    Why = "no picture";
    return false;
  }
  TDerorIrIO io(&Out);
  io.Params().SetEnableAdjustOrientation(Orient);
  io.Params().OptimizeLoadingParams(std::max(1, Box.width()), std::max(1, Box.height()), false);
  try {
    if (io.LoadFromFile(FileName, true) && !Out.IsEmpty()) return true;
    Why = io.LastError();
  } catch (const std::exception& e) {
    Why = e.what();
  }
  if (Why.empty()) Why = "the file cannot be read";
  return false;
}

}  // namespace

class TDerorIrFolderMView::TMViewLink : public TIEMultiView {
public:
  explicit TMViewLink(TDerorIrFolderMView& View) : fView(View) {
    for (int i = 0; i < View.count(); ++i) fImages.AppendImage();
    QAbstractItemModel* model = View.model();
    QObject::connect(model, &QAbstractItemModel::rowsInserted, &fContext,
                     [this](const QModelIndex&, int First, int Last) {
                       for (int r = First; r <= Last; ++r) fImages.InsertImage(r);
                     });
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, &fContext,
                     [this](const QModelIndex&, int First, int Last) {
                       for (int r = Last; r >= First; --r) fImages.DeleteImage(r);
                     });
    // A reset or a new order of the rows: what the container held for the
    // old rows no longer belongs to them.
    auto renew = [this] {
      fImages.Clear();
      for (int i = 0; i < fView.count(); ++i) fImages.AppendImage();
    };
    QObject::connect(model, &QAbstractItemModel::modelReset, &fContext, renew);
    QObject::connect(model, &QAbstractItemModel::layoutChanged, &fContext, renew);
  }
  ~TMViewLink() override {
    for (auto& h : fDestroyHandlers) h.second();
  }

  TIEMultiBitmap& MViewContainer() override { return fImages; }
  int ImageCount() override { return fView.count(); }
  int SelectedImage() override {
    const int r = fView.currentRow();
    return r >= 0 && fView.item(r)->isSelected() ? r : -1;
  }
  int MultiSelectedImagesCount() override { return fView.MultiSelectedImagesCount(); }
  int GetMultiSelectedImages(int Index) override {
    std::vector<int> sel = fView.MultiSelectedImages();
    return Index >= 0 && Index < (int)sel.size() ? sel[(size_t)Index] : -1;
  }

  void InsertImageEx(int Idx) override {
    Idx = std::clamp(Idx, 0, fView.count());
    // An inserted image has no file for the loader: it counts as loaded.
    TEntry e;
    e.Id = fView.fNextId++;
    e.Loaded = true;
    fView.fEntries.insert(fView.fEntries.begin() + Idx, std::move(e));
    fView.insertItem(Idx, new QListWidgetItem(QString()));
  }
  void DeleteImage(int Idx) override {
    if (Idx < 0 || Idx >= fView.count()) return;
    fView.fEntries.erase(fView.fEntries.begin() + Idx);
    delete fView.takeItem(Idx);
  }
  void SetIEBitmapEx(int Idx, const TIEBitmap& Bitmap) override {
    fImages.SetImage(Idx, Bitmap);
    ShowThumb(Idx, IEBitmapToQImage(Bitmap));
  }
  void CopyToIEBitmap(int Idx, TIEBitmap& Dest) override {
    if (fImages.CopyToIEBitmap(Idx, Dest)) return;
    if (!ReadFile(Idx, Dest)) Dest.FreeImage();
  }
  TIEBitmap* GetTIEBitmap(int Idx, bool FullResolution) override {
    if (fImages.HasImage(Idx)) return fImages.GetTIEBitmap(Idx);
    auto b = std::make_unique<TIEBitmap>();
    if (!ReadFile(Idx, *b)) return nullptr;
    return (fAcquired[Idx] = std::move(b)).get();
  }
  void ReleaseBitmap(int Idx, bool SaveChanges) override {
    if (fAcquired.erase(Idx) == 0) fImages.ReleaseBitmap(Idx, SaveChanges);
  }
  bool SetImageFromFile(int Idx, const std::string& FileName, int Frame, int FileType) override {
    TDerorIrIO io;
    io.Params().SetImageIndex(Frame);
    return Take(Idx, io, io.LoadFromFile(FileName, FileType), FileName);
  }
  bool SetImageFromStream(int Idx, TStream& Stream, int Frame, int FileType) override {
    TDerorIrIO io;
    io.Params().SetImageIndex(Frame);
    return Take(Idx, io, io.LoadFromStream(Stream, FileType), "");
  }
  // The view shows a file's thumbnail: the picture is made here, the
  // container keeps no pixels for it.
  void SetImageFileName(int Idx, const std::string& Name) override {
    if (Idx < 0 || Idx >= fView.count()) return;
    const size_t sep = Name.rfind("::");
    TEntry& e = fView.fEntries[(size_t)Idx];
    e.FileName = sep == std::string::npos ? Name : Name.substr(0, sep);
    TIEBitmap thumb;
    TIOParams params;
    try {
      TFileStream s(e.FileName, fmOpenRead | fmShareDenyNone);
      if (!LoadScaledImageFromStream(thumb, s, 0, fView.ThumbWidth, fView.ThumbHeight, fView.EnableAdjustOrientation,
                                     &params))
        return;
    } catch (const std::exception&) {
      return;
    }
    e.Width = params.OriginalWidth;
    e.Height = params.OriginalHeight;
    ShowThumb(Idx, IEBitmapToQImage(thumb));
  }
  void SetImageBottomText(int Idx, const std::string& Text) override {
    if (QListWidgetItem* it = fView.item(Idx)) it->setText(QStr(Text));
  }

  void LockPaint() override {
    if (fLocks++ == 0) fView.setUpdatesEnabled(false);
  }
  void UnlockPaint() override {
    if (fLocks > 0 && --fLocks == 0) fView.setUpdatesEnabled(true);
  }
  void UpdateFromIO() override { fView.viewport()->update(); }
  void SetProgressTask(TIETask Task) override { fTask = Task; }
  bool HasImageLoadedHandler() override { return false; }
  void DoImageLoaded(int Idx) override {}
  void* AddDestroyHandler(std::function<void()> Handler) override {
    void* handle = reinterpret_cast<void*>(++fNextHandle);
    fDestroyHandlers[handle] = std::move(Handler);
    return handle;
  }
  void RemoveDestroyHandler(void* Handle) override { fDestroyHandlers.erase(Handle); }

  // Row Idx's picture for a page whose printable area is Box pixels: the
  // image the container holds, else the file read at the least size that
  // still covers the box (LoadPagePicture). False with the reason when
  // there is none.
  bool PagePicture(int Idx, QSize Box, TIEBitmap& Out, std::string& Why) {
    if (Idx < 0 || Idx >= fView.count()) return false;
    if (fImages.HasImage(Idx)) return fImages.CopyToIEBitmap(Idx, Out) && !Out.IsEmpty();
    return LoadPagePicture(fView.ImageFileName(Idx), Box, fView.EnableAdjustOrientation, Out, Why);
  }
  // What a print needs of row Idx, taken on the GUI thread: the image the
  // container holds (a copy), else the file's name.
  void PageSource(int Idx, std::string& FileName, std::shared_ptr<TIEBitmap>& Held) {
    FileName.clear();
    Held.reset();
    if (Idx < 0 || Idx >= fView.count()) return;
    if (fImages.HasImage(Idx)) {
      auto B = std::make_shared<TIEBitmap>();
      if (fImages.CopyToIEBitmap(Idx, *B) && !B->IsEmpty()) Held = std::move(B);
      return;
    }
    FileName = fView.ImageFileName(Idx);
  }

private:
  // Row Idx shows Image, at most thumbnail size.
  void ShowThumb(int Idx, QImage Image) {
    if (Idx < 0 || Idx >= (int)fView.fEntries.size()) return;
    if (Image.width() > fView.ThumbWidth || Image.height() > fView.ThumbHeight)
      Image = Image.scaled(fView.ThumbWidth, fView.ThumbHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    TEntry& e = fView.fEntries[(size_t)Idx];
    e.Thumb = std::move(Image);
    e.Loaded = true;
    fView.viewport()->update();
  }
  // The picture of row Idx's file at its own size.
  bool ReadFile(int Idx, TIEBitmap& Dest) {
    const std::string name = fView.ImageFileName(Idx);
    if (name.empty()) return false;
    TDerorIrIO io(&Dest);
    try {
      return io.LoadFromFile(name, true);
    } catch (const std::exception&) {
      return false;
    }
  }
  void TakeLoadWarnings(std::vector<std::string>& Warnings, std::vector<TIEWarnKind>& Kinds) override {
    Warnings = std::move(fWarnings);
    Kinds = std::move(fWarningKinds);
    fWarnings.clear();
    fWarningKinds.clear();
  }
  bool Take(int Idx, TDerorIrIO& IO, bool Ok, const std::string& FileName) {
    fWarnings = IO.LastWarnings();
    fWarningKinds = IO.LastWarningKinds();
    if (!Ok || Idx < 0 || Idx >= fView.count()) return false;
    SetIEBitmapEx(Idx, *IO.GetIEBitmap());
    IEMultiParamsOf(fImages).GetParams(Idx)->Assign(IO.Params());
    TEntry& e = fView.fEntries[(size_t)Idx];
    e.FileName = FileName;
    e.Width = IO.GetIEBitmap()->Width();
    e.Height = IO.GetIEBitmap()->Height();
    return true;
  }

  TDerorIrFolderMView& fView;
  TIEMultiBitmap fImages;
  QObject fContext;  // ends the model connections with the link
  std::map<int, std::unique_ptr<TIEBitmap>> fAcquired;
  // The reader's warnings of the last SetImageFromFile or SetImageFromStream.
  std::vector<std::string> fWarnings;
  std::vector<TIEWarnKind> fWarningKinds;
  std::map<void*, std::function<void()>> fDestroyHandlers;
  intptr_t fNextHandle = 0;
  int fLocks = 0;
  TIETask fTask = ietUnknown;
};

struct TDerorIrFolderMView::TMIOState {
  TMViewLink Link;
  TDerorIrMIO IO;
  explicit TMIOState(TDerorIrFolderMView& View) : Link(View) { IO.SetAttachedMView(&Link); }
};

void TDerorIrFolderMView::TMIOStateDeleter::operator()(TMIOState* State) const { delete State; }

TDerorIrMIO* TDerorIrFolderMView::MIO() {
  if (!fMIOState) fMIOState.reset(new TMIOState(*this));
  return &fMIOState->IO;
}

namespace {

// Picture centred in Area, as large as the area allows with its aspect kept.
void DrawFitted(QPainter& Painter, const QImage& Picture, const QRectF& Area) {
  const QSizeF Fit = QSizeF(Picture.size()).scaled(Area.size(), Qt::KeepAspectRatio);
  Painter.setRenderHint(QPainter::SmoothPixmapTransform);
  Painter.drawImage(QRectF(Area.x() + (Area.width() - Fit.width()) / 2, Area.y() + (Area.height() - Fit.height()) / 2,
                           Fit.width(), Fit.height()),
                    Picture);
}

}  // namespace

bool TDerorIrFolderMView::PrintImages(QPrinter& Printer) {
  const TIEPrintPreviewDialog::TPrintWork Work = PrintWork(Printer);
  const bool Printed = Work && Work(Printer, {});
  MIO()->DoFinishWork();
  return Printed;
}

TIEPrintPreviewDialog::TPrintWork TDerorIrFolderMView::PrintWork(QPrinter& Printer) {
  MIO()->SetProgressTask(ietPrinting);
  struct TSource {
    std::string FileName;
    std::shared_ptr<TIEBitmap> Held;
  };
  auto Sources = std::make_shared<std::vector<TSource>>((size_t)std::max(0, count()));
  for (int i = 0; i < (int)Sources->size(); ++i) fMIOState->Link.PageSource(i, (*Sources)[i].FileName, (*Sources)[i].Held);
  // One picture at a time, read at the size the printer's resolution gives
  // its page (the whole file for a photo on paper at print resolution).
  const QSize Area = Printer.pageLayout().paintRectPixels(Printer.resolution()).size();
  const bool Orient = EnableAdjustOrientation;
  return [Sources, Area, Orient](QPrinter& P, const TIEPrintPreviewDialog::TPrintStep& Step) {
    QPainter painter;
    int printed = 0;
    const int total = (int)Sources->size();
    bool cancelled = false, failed = false;
    for (int i = 0; i < total && !cancelled; ++i) {
      if (Step && !Step(i, total)) {
        cancelled = true;
        break;
      }
      TIEBitmap loaded;
      std::string why;
      const TSource& S = (*Sources)[(size_t)i];
      if (!S.Held && !LoadPagePicture(S.FileName, Area, Orient, loaded, why)) continue;
      const TIEBitmap& b = S.Held ? *S.Held : loaded;
      QImage image = IEBitmapWrap(b);
      if (image.isNull()) image = IEBitmapToQImage(b);
      if (printed == 0 ? !painter.begin(&P) : !P.newPage()) {
        failed = true;  // the rest would be missing: no whole print
        break;
      }
      DrawFitted(painter, image, QRectF(painter.viewport()));
      ++printed;
    }
    if (!cancelled && Step) cancelled = !Step(total, total);
    // A printer that can withdraw the job does so; a file is dropped by the
    // caller.
    if (cancelled && painter.isActive()) P.abort();
    // The end writes what is left (a full disk shows there).
    if (painter.isActive() && !painter.end()) failed = true;
    return printed > 0 && !cancelled && !failed;
  };
}

void TDerorIrFolderMView::PaintPreviewPage(QPainter& Painter, int Page, const QRectF& Area) {
  MIO();
  const QSize Box(std::max(1, (int)std::ceil(Area.width())), std::max(1, (int)std::ceil(Area.height())));
  TIEBitmap b;
  std::string why;
  if (!fMIOState->Link.PagePicture(Page, Box, b, why)) {
    // The page is not printed: the preview says why.
    std::string text = PrintPreviewText ? PrintPreviewText("MsgPrintNoPicture") : std::string();
    if (text.empty()) text = "This file is not printed, it cannot be read:";
    const std::string name = ImageFileName(Page);
    Painter.setPen(Qt::darkGray);
    Painter.drawText(Area.adjusted(Area.width() / 10, 0, -Area.width() / 10, 0), Qt::AlignCenter | Qt::TextWordWrap,
                     QStr(text + "\n" + (name.empty() ? why : name + "\n" + why)));
    return;
  }
  // Shrunk here to the size shown, each pixel the mean of those under it.
  const QSize Fit = QSize(b.Width(), b.Height()).scaled(Box, Qt::KeepAspectRatio);
  QImage shown(Fit, QImage::Format_RGB32);
  if (!IEShrinkToQImage(b, shown, false)) shown = IEBitmapToQImage(b);
  DrawFitted(Painter, shown, Area);
}

bool TDerorIrFolderMView::DoPrintPreviewDialog(const std::string& TaskName, bool PrintAnnotations,
                                                const std::string& Caption, bool PrintThumbnails) {
  QPrinter printer(QPrinter::HighResolution);
  if (!TaskName.empty()) printer.setDocName(QStr(TaskName));
  TIEPrintPreviewDialog dialog(
      printer, count(),
      [this](QPainter& P, int Page, const QRectF& Area) {
        Guarded(this, "TDerorIrFolderMView.PaintPreviewPage", [&] { PaintPreviewPage(P, Page, Area); });
      },
      [this](QPrinter& P) {
        TIEPrintPreviewDialog::TPrintWork Work;
        Guarded(this, "TDerorIrFolderMView.PrintImages", [&] { Work = PrintWork(P); });
        return Work;
      },
      PrintPreviewText, this);
  if (!Caption.empty()) dialog.setWindowTitle(QStr(Caption));
  const bool printed = dialog.exec() == QDialog::Accepted;
  MIO()->DoFinishWork();
  return printed;
}
