/*
 * Shows files as thumbnail cells, holding each row twice: as a list item that gives the cell its
 * place and as a record in fEntries that gives it its content. Both are changed together and in
 * the same order, because the delegate finds the record by row number alone. AppendImage hands the
 * decoding to the pool, and the result comes back as a queued call to Done, which finds the record
 * by its id since rows may have moved meanwhile. The records are touched on the GUI thread only;
 * the workers get copies of what they need.
 */
#include "derorirmview.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocale>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QThreadPool>

#include <algorithm>

#include "iebitmap.h"
#include "iebitmapqt.h"
#include "ieviewsinit.h"
#include "front/deroririo.h"
#include "front/iethumbload.h"
#include "rtlstreams.h"
#include "rtlworkers.h"
#include "uiforms.h"
#include "uiguard.h"

namespace {

// Margin left and right of the thumbnail; sizeHint and paint both use it and have to agree.
constexpr int kGap = 4;

// A mark drawn in place of a thumbnail: "…" while loading, "?" for a file
// that cannot be read.
void DrawMark(QPainter& P, const QRect& Box, bool Failed) {
  P.setPen(QColor(0xB0, 0xB0, 0xB0));
  P.drawRect(Box.adjusted(0, 0, -1, -1));
  QFont F = P.font();
  F.setPixelSize(std::max(10, Box.height() / 3));
  F.setBold(true);
  P.setFont(F);
  P.drawText(Box, Qt::AlignCenter, Failed ? QStringLiteral("?") : QString(QChar(0x2026)));
}

}  // namespace

// Paints a cell from the view's record of that row, not from the item's own data, so a changed
// record needs only a viewport update to show.
class TDerorIrMView::TDelegate : public QStyledItemDelegate {
public:
  explicit TDelegate(TDerorIrMView* View) : QStyledItemDelegate(View), fView(View) {}

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    const int Line = fView->fontMetrics().height();
    // The heights follow the layout in paint: text line, thumbnail, text line. With a 16 pixel
    // line and a 170 by 120 thumbnail the cell is 178 by 162.
    return {kGap + fView->ThumbWidth + kGap, 2 + Line + 2 + fView->ThumbHeight + 2 + Line + 4};
  }

  void paint(QPainter* P, const QStyleOptionViewItem& Opt, const QModelIndex& Index) const override {
    const TDerorIrMView& V = *fView;
    const int Row = Index.row();
    // While rows are being removed the record goes before its item, so a row can briefly have no
    // record.
    if (Row < 0 || Row >= (int)V.fEntries.size()) return;
    const TEntry& E = V.fEntries[(size_t)Row];
    const bool Sel = Opt.state & QStyle::State_Selected;
    const QRect R = Opt.rect.adjusted(1, 1, -1, -1);
    const int Line = V.fontMetrics().height();
    P->save();
    P->fillRect(R, Sel ? V.fSelBack : V.fBack);
    P->setPen(Sel ? V.fSelText : V.fText);
    const QRect TopBox(R.left() + kGap, R.top() + 2, R.width() - 2 * kGap, Line);
    P->drawText(TopBox, Qt::AlignHCenter, V.fontMetrics().elidedText(E.Top, Qt::ElideRight, TopBox.width()));
    // bottom() is the last row inside the box, so adding 3 leaves a gap of 2 pixels.
    const QRect Pic(R.left() + kGap, TopBox.bottom() + 3, V.ThumbWidth, V.ThumbHeight);
    if (!E.Thumb.isNull()) {
      QSize S = E.Thumb.size();
      S.scale(Pic.size(), Qt::KeepAspectRatio);  // small images stretched, large ones shrunk
      // Centred in the box: a 60 by 60 thumbnail grows to 120 by 120 in a 170 by 120 box and
      // starts 25 pixels from its left.
      const QRect T(QPoint(Pic.left() + (Pic.width() - S.width()) / 2, Pic.top() + (Pic.height() - S.height()) / 2),
                    S);
      P->setRenderHint(QPainter::SmoothPixmapTransform);
      P->drawImage(T, E.Thumb);
    } else {
      DrawMark(*P, Pic, E.Failed);
    }
    // DrawMark leaves its own grey pen and large bold font behind, so both are set again for the
    // lower text.
    P->setPen(Sel ? V.fSelText : V.fText);
    P->setFont(V.font());
    const QRect BottomBox(R.left() + kGap, Pic.bottom() + 3, R.width() - 2 * kGap, Line);
    P->drawText(BottomBox, Qt::AlignHCenter,
                V.fontMetrics().elidedText(E.Bottom, Qt::ElideMiddle, BottomBox.width()));
    if (Sel) {
      P->setPen(QPen(QColor(0x00, 0xC0, 0x00), 2));
      P->drawRect(R.adjusted(1, 1, -1, -1));
    }
    P->restore();
  }

private:
  TDerorIrMView* fView;
};

TDerorIrMView::TDerorIrMView(QWidget* Parent) : QListWidget(Parent), fPool(new QThreadPool(this)) {
  IEInitialiseViews();
  // Decoding is memory-bound: a few threads keep the GUI thread a core.
  const unsigned N = (unsigned)IEWorkerThreads();
  // One thread fewer than the workers available, kept within 1 to 4: 8 gives 4, 3 gives 2, 1 gives
  // 1.
  fPool->setMaxThreadCount((int)std::clamp(N > 1 ? N - 1 : 1u, 1u, 4u));
  setItemDelegate(new TDelegate(this));
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setViewMode(QListView::IconMode);
  setFlow(QListView::LeftToRight);
  setWrapping(true);
  setResizeMode(QListView::Adjust);
  setMovement(QListView::Static);
  setUniformItemSizes(true);
  connect(this, &QListWidget::currentRowChanged, this, [this](int Row) {
    // Row -1 means that no entry is current, which is not reported.
    if (Row >= 0) emit ImageSelect(Row);
  });
}

TDerorIrMView::~TDerorIrMView() {
  // Drops the decodes not yet started, then waits for the running ones: they post to this view and
  // must not outlive it.
  fPool->clear();
  fPool->waitForDone();
}

void TDerorIrMView::SetThumbnailColors(const QColor& Background, const QColor& SelectedBackground, const QColor& Text,
                                       const QColor& SelectedText) {
  fBack = Background;
  fSelBack = SelectedBackground;
  fText = Text;
  fSelText = SelectedText;
  QPalette Pal = palette();
  // Base fills the area around the cells, which the delegate does not paint.
  Pal.setColor(QPalette::Base, Background);
  setPalette(Pal);
  viewport()->update();
}

QString TDerorIrMView::FileTimeText(const std::string& FileName) {
  const QFileInfo Info(QStr(FileName));
  if (!Info.exists()) return {};
  const QDateTime T = Info.lastModified();
  return QLocale().toString(T.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
         T.time().toString(QStringLiteral("HH:mm:ss"));
}

void TDerorIrMView::FileChanged(int Index) {
  if (Index < 0 || Index >= ImageCount()) return;
  fEntries[(size_t)Index].Top = FileTimeText(fEntries[(size_t)Index].FileName);
  viewport()->update();
}

int TDerorIrMView::AppendImage(const std::string& FileName) {
  TEntry E;
  E.Id = fNextId++;
  E.FileName = FileName;
  const QFileInfo Info(QStr(FileName));
  E.Bottom = Info.fileName();
  E.Top = FileTimeText(FileName);
  const uint64_t Id = E.Id;
  // The record goes in before the item, so the new row has its content as soon as it can be
  // painted.
  fEntries.push_back(std::move(E));
  auto* Item = new QListWidgetItem(this);
  if (ShowThumbnailHint) Item->setToolTip(QStr(FileName));
  // Copied here because the worker must not read fields the GUI thread may change.
  const int W = ThumbWidth, H = ThumbHeight;
  fPool->start([this, Id, FileName, W, H] {
    QImage Thumb;
    try {
      TIEBitmap Bitmap;
      auto IO = TDerorIrIO::CreateFromBitmap(Bitmap);
      TFileStream S(FileName, fmOpenRead | fmShareDenyNone);
      if (LoadStreamForDisplay(*IO, S, 0, W, H, true, 0) && !IO->Aborting() && !Bitmap.IsEmpty()) {
        Thumb = IEBitmapToQImage(Bitmap);
        // The loader may return more than was asked for: 340 by 300 becomes 136 by 120 in a 170 by
        // 120 box.
        if (Thumb.width() > W || Thumb.height() > H)
          Thumb = Thumb.scaled(W, H, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      }
    } catch (...) {
      Thumb = QImage();  // an unreadable file: the unknown-format mark
    }
    // Posted for a failed decode too, with a null image, so that the entry still ends its loading
    // state.
    QMetaObject::invokeMethod(
        this, [this, Id, Thumb] { Guarded(this, "TDerorIrMView.Done", [&] { Done(Id, Thumb); }); },
        Qt::QueuedConnection);
  });
  return (int)fEntries.size() - 1;
}

void TDerorIrMView::Done(uint64_t Id, const QImage& Thumb) {
  const int I = IndexOfId(Id);
  if (I < 0) return;  // removed meanwhile
  TEntry& E = fEntries[(size_t)I];
  E.Loaded = true;
  E.Failed = Thumb.isNull();
  E.Thumb = Thumb;
  viewport()->update();
}

// Ids only count up and are not reused, so a late result cannot reach another entry, even one for
// the same file.
int TDerorIrMView::IndexOfId(uint64_t Id) const {
  for (size_t i = 0; i < fEntries.size(); ++i)
    if (fEntries[i].Id == Id) return (int)i;
  return -1;
}

std::string TDerorIrMView::GetImageFileName(int Index) const {
  return Index >= 0 && Index < ImageCount() ? fEntries[(size_t)Index].FileName : std::string();
}

std::vector<std::string> TDerorIrMView::FileNames() const {
  std::vector<std::string> Names;
  for (const TEntry& E : fEntries) Names.push_back(E.FileName);
  return Names;
}

std::vector<int> TDerorIrMView::MultiSelectedImages() const {
  std::vector<int> Rows;
  for (const QModelIndex& I : selectionModel()->selectedIndexes()) Rows.push_back(I.row());
  // The selection lists its indexes in no useful order; DeleteSelectedImages relies on ascending
  // rows without repeats.
  std::sort(Rows.begin(), Rows.end());
  Rows.erase(std::unique(Rows.begin(), Rows.end()), Rows.end());
  return Rows;
}

void TDerorIrMView::DeleteSelectedImages() {
  const std::vector<int> Rows = MultiSelectedImages();
  // Removing items moves the current row; blocking keeps ImageSelect from being emitted for those
  // moves.
  QSignalBlocker B(this);
  // From the last row up, so the rows still to go keep their numbers: with 1 and 3 selected,
  // removing 1 first would turn 3 into 2.
  for (auto It = Rows.rbegin(); It != Rows.rend(); ++It) {
    if (*It < 0 || *It >= ImageCount()) continue;
    fEntries.erase(fEntries.begin() + *It);
    // takeItem hands the item over to the caller, so it has to be deleted here.
    delete takeItem(*It);
  }
  viewport()->update();
}

void TDerorIrMView::Clear() {
  QSignalBlocker B(this);
  // Decodes still running are left to finish; Done finds no record for their ids and ignores them.
  fEntries.clear();
  clear();
}

void TDerorIrMView::SetSelectedImage(int Index) {
  if (Index < 0 || Index >= ImageCount()) {
    setCurrentRow(-1);
    return;
  }
  setCurrentRow(Index);
}

QString TDerorIrMView::TopText(int Index) const {
  return Index >= 0 && Index < ImageCount() ? fEntries[(size_t)Index].Top : QString();
}
QString TDerorIrMView::BottomText(int Index) const {
  return Index >= 0 && Index < ImageCount() ? fEntries[(size_t)Index].Bottom : QString();
}
QImage TDerorIrMView::ImageThumbnail(int Index) const {
  return Index >= 0 && Index < ImageCount() ? fEntries[(size_t)Index].Thumb : QImage();
}
bool TDerorIrMView::IsLoaded(int Index) const { return Index >= 0 && Index < ImageCount() && fEntries[(size_t)Index].Loaded; }

// Results arrive as queued calls on this thread, so it has to process events rather than sleep. An
// empty list counts as loaded at once. Handlers run during the wait and may change the list.
bool TDerorIrMView::WaitAllLoaded(int Ms) {
  QElapsedTimer T;
  T.start();
  auto All = [this] { return std::all_of(fEntries.begin(), fEntries.end(), [](const TEntry& E) { return E.Loaded; }); };
  while (!All() && T.elapsed() < Ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return All();
}
