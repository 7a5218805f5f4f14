/*
 * Shows the pictures of a folder, and items without a file, as a list of thumbnails decoded in a
 * thread pool. A listing fills fEntries, and row i of the widget stands for fEntries[i]. Cached
 * thumbnails are used at once; the rest wait in a queue by Id. Schedule hands queued Ids to the
 * pool, and a finished job comes back as a queued call to JobDone on the GUI thread, which stores
 * the result and schedules more. A generation number keeps results of an earlier listing out.
 * While the view is locked a relisting is only noted, and it runs at the last unlock.
 */
#include "derorirfoldermview.h"

#include <QApplication>
#include <QCollator>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QThreadPool>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "iebitmap.h"
#include "iebitmapqt.h"
#include "ieviewsinit.h"
#include "front/deroririo.h"
#include "front/iethumbload.h"
#include "front/ieregistry.h"
#include "record/ioparams.h"
#include "atomicfile.h"
#include "rtlstreams.h"
#include "rtlworkers.h"
#include "uiforms.h"
#include "uiguard.h"

const char* const IEThumbIndexMimeType = "application/x-morvalmr-thumbindexes";

namespace {

// Takes what follows the last dot, so "a.tar.GZ" gives "gz". The lists it is compared with have to
// be in lower case too.
std::string LowerExt(const std::string& FileName) { return StdStr(QFileInfo(QStr(FileName)).suffix().toLower()); }

bool InList(const std::string& Ext, const std::string& List) {
  // The commas around both sides make only whole entries match: "jp" is looked for as ",jp," and
  // is not found in ",png,jpg,". A list entry with a space or a dot in it matches no extension. A
  // file without an extension is in no list.
  return !Ext.empty() && ("," + List + ",").find("," + Ext + ",") != std::string::npos;
}

// The PDF reader's word for a document that wants a password: such a file
// is not broken and stays listed, so that the password can be given.
constexpr const char* kPasswordRefused = "Invalid password";

constexpr int kShadow = 4;
constexpr int kGap = 4;  // left/right gaps; upper/bottom gaps are 2

// Whole milliseconds, the rest cut off: 5 s and 250999999 ns give 5250.
int64_t Msecs(const struct statx_timestamp& T) { return (int64_t)T.tv_sec * 1000 + T.tv_nsec / 1000000; }

// Size, modification time and birth time (the modification time where the
// file system keeps no birth time).
bool StatFile(const std::string& Name, int64_t& Size, int64_t& Created, int64_t& Modified) {
  struct statx St {};
  // With no flags set, a symbolic link is followed, so the values are those of the file it points
  // to. On failure the output arguments stay as they were.
  if (statx(AT_FDCWD, Name.c_str(), 0, STATX_SIZE | STATX_MTIME | STATX_BTIME, &St) != 0) return false;
  Size = (int64_t)St.stx_size;
  Modified = Msecs(St.stx_mtime);
  // The call can succeed without a birth time; stx_mask tells which fields were really filled in.
  Created = (St.stx_mask & STATX_BTIME) ? Msecs(St.stx_btime) : Modified;
  return true;
}

}  // namespace

// What a pool job hands back to the GUI thread.
struct TDerorIrFolderMView::TResult {
  uint64_t Id = 0;
  bool Ok = false;
  bool Locked = false;  // refused for want of a password, not broken
  bool ImageID = false;  // an item without a file
  // A QImage, not a QPixmap, because it is made on a pool thread.
  QImage Thumb;
  std::shared_ptr<const TIOParams> Params;
};

// Draws a thumbnail with its texts in the three styles.
class TDerorIrFolderMView::TDelegate : public QStyledItemDelegate {
public:
  // The view is also the QObject parent, so the delegate goes with it and the plain pointer does
  // not outlive the view.
  explicit TDelegate(TDerorIrFolderMView* View) : QStyledItemDelegate(View), fView(View) {}

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    const TDerorIrFolderMView& V = *fView;
    int Line = V.fontMetrics().height();
    switch (V.fStyle) {
      // The text block is 300 - ThumbWidth wide, so ThumbWidth cancels out and the cell is 4 + 8 +
      // 300 + 4 = 316 pixels wide for any thumbnail size.
      case iemsFlatAndWide: return {kGap + V.ThumbWidth + 2 * kShadow + V.TextBlockWidth() + kGap, V.ThumbHeight + 2 * kShadow + 4};
      case iemsColumns: {
        int W = 0;
        for (int C : V.ColumnWidths()) W += C;
        // Columns use a fixed 48 pixel picture box whatever ThumbWidth is; paint uses the same
        // box, and the two have to stay in step.
        return {kGap + 48 + kGap + W, std::max(48, 3 * Line) + 4};
      }
      // Room for the picture, its shadow and one line of text below it.
      default: return {kGap + V.ThumbWidth + 2 * kShadow + kGap, 2 + V.ThumbHeight + 2 * kShadow + Line + 4 + 2};
    }
  }

  void paint(QPainter* P, const QStyleOptionViewItem& Opt, const QModelIndex& Index) const override {
    const TDerorIrFolderMView& V = *fView;
    int Row = Index.row();
    // Rows and entries are changed one after the other, so a row may for a moment have no entry
    // behind it.
    if (Row < 0 || Row >= (int)V.fEntries.size()) return;
    const TEntry& E = V.fEntries[(size_t)Row];
    bool Sel = Opt.state & QStyle::State_Selected;
    QRect R = Opt.rect.adjusted(1, 1, -1, -1);
    P->save();
    P->fillRect(R, Sel ? V.fSelBack : V.fThumbBack);
    if (Sel) {
      P->setPen(QPen(QColor(0x00, 0xC0, 0x00), 2));  // the lime selection frame
      P->drawRect(R.adjusted(1, 1, -1, -1));
    }
    QSize Box = V.fStyle == iemsColumns ? QSize(48, 48) : QSize(V.ThumbWidth, V.ThumbHeight);
    QRect Pic(R.left() + kGap + kShadow, R.top() + 2 + kShadow, Box.width(), Box.height());
    if (!E.Thumb.isNull()) {
      // Only the drawn size is worked out here; the stored thumbnail is untouched. A 200 x 100
      // thumbnail in a 120 x 120 box is drawn as 120 x 60, 30 pixels below the top of the box.
      QSize S = E.Thumb.size();
      // Small images are stretched to the box, as large ones are shrunk.
      S.scale(Box, Qt::KeepAspectRatio);
      QRect T(QPoint(Pic.left() + (Box.width() - S.width()) / 2, Pic.top() + (Box.height() - S.height()) / 2), S);
      // The translucent copies overlap: next to the picture all of them lie on each other, at the
      // outer edge only the one moved furthest, which makes the shadow fade out. It has to be
      // painted before the picture that covers its middle.
      if (V.fShadow)
        for (int i = kShadow; i > 0; --i) P->fillRect(T.translated(i, i), QColor(0, 0, 0, 30));
      P->setRenderHint(QPainter::SmoothPixmapTransform);
      P->drawImage(T, E.Thumb);
      P->setPen(V.fBorder);
      // A one pixel pen draws the right and bottom lines one pixel outside the rectangle given,
      // hence the -1 to stay on the picture.
      P->drawRect(T.adjusted(0, 0, -1, -1));
    } else {
      P->setPen(QColor(0xD0, 0xD0, 0xD0));
      P->drawRect(Pic.adjusted(0, 0, -1, -1));
    }
    // The order is top, info, bottom, as ItemTexts returns them; the indexes below rely on it.
    std::vector<QString> Texts = V.ItemTexts(Row);
    P->setPen(Sel ? V.fSelText : V.fText);
    QFont Plain = V.font(), Bold = V.font();
    Bold.setBold(true);
    QFontMetrics FM(Plain);
    int Line = FM.height();
    // Sets the font before measuring, so that the text is shortened by the metrics of the font it
    // is drawn in, bold or plain.
    auto Draw = [&](const QRect& Box2, const QString& S, bool IsBold, int Align) {
      if (S.isEmpty()) return;
      P->setFont(IsBold ? Bold : Plain);
      P->drawText(Box2, Align, QFontMetrics(P->font()).elidedText(S, Qt::ElideRight, Box2.width()));
    };
    switch (V.fStyle) {
      case iemsFlatAndWide: {
        int X = Pic.right() + kShadow + kGap;
        QRect Block(X, R.top() + 2, V.TextBlockWidth(), R.height() - 4);
        Draw(QRect(Block.left(), Block.top() + 4, Block.width(), Line), Texts[0], true, Qt::AlignLeft);
        Draw(QRect(Block.left(), Block.top() + 4 + Line + 2, Block.width(), Line), Texts[1], false, Qt::AlignLeft);
        Draw(QRect(Block.left(), Block.top() + 4 + 2 * (Line + 2), Block.width(), Line), Texts[2], false,
             Qt::AlignLeft);
        break;
      }
      case iemsColumns: {
        // The widths come as top, bottom, info but the texts as top, info, bottom. That is why the
        // second column takes Texts[2] and the third Texts[1].
        std::vector<int> W = V.ColumnWidths();  // top, bottom, info
        int X = Pic.right() + kGap + kShadow;
        int Y = R.top() + (R.height() - Line) / 2;
        Draw(QRect(X, Y, W[0] - kGap, Line), Texts[0], false, Qt::AlignLeft);
        X += W[0];
        Draw(QRect(X, Y, W[1] - kGap, Line), Texts[2], false, Qt::AlignLeft);
        X += W[1];
        Draw(QRect(X, Y, W[2] - kGap, Line), Texts[1], false, Qt::AlignLeft);
        break;
      }
      default: {
        int Y = Pic.bottom() + kShadow + 2;
        // The top text has no line of its own in the cell: it is drawn last, over the upper edge
        // of the picture.
        if (!Texts[0].isEmpty()) {
          Draw(QRect(R.left() + kGap, R.top() + 2, R.width() - 2 * kGap, Line), Texts[0], false, Qt::AlignHCenter);
        }
        Draw(QRect(R.left() + kGap, Y, R.width() - 2 * kGap, Line), Texts[2], false, Qt::AlignHCenter);
        break;
      }
    }
    P->restore();
  }

private:
  TDerorIrFolderMView* fView;
};

TDerorIrFolderMView::TDerorIrFolderMView(QWidget* Parent)
    : QListWidget(Parent),
      fPool(new QThreadPool(this)),
      fWatcher(new QFileSystemWatcher(this)),
      fWatchDelay(new QTimer(this)),
      fSettle(new QTimer(this)) {
  IEInitialiseViews();
  // Both timers fire once per start, and starting a running one begins its wait anew. A burst of
  // changes in the folder thus ends in a single look at it, WatchDelayMs after the last change.
  fWatchDelay->setSingleShot(true);
  fWatchDelay->setInterval(WatchDelayMs);
  fSettle->setSingleShot(true);
  fSettle->setInterval(WatchDelayMs);
  connect(fSettle, &QTimer::timeout, this, [this] {
    // Nothing is known to have changed: a locked view is looked at later.
    if (fLock > 0) return fSettle->start();
    Guarded(this, "TDerorIrFolderMView.FolderFilesChanged", [this] { FolderFilesChanged(); });
  });
  connect(fWatcher, &QFileSystemWatcher::directoryChanged, fWatchDelay, qOverload<>(&QTimer::start));
  connect(fWatchDelay, &QTimer::timeout, this,
          [this] { Guarded(this, "TDerorIrFolderMView.FolderFilesChanged", [this] { FolderFilesChanged(); }); });
  // A small pool: decoding is memory-bound, and the GUI thread keeps a core.
  const unsigned N = (unsigned)IEWorkerThreads();
  // One thread fewer than there are workers, but between 1 and 4: 1 or 2 workers give 1 thread, 4
  // give 3, and 8 give 4.
  fPool->setMaxThreadCount((int)std::clamp(N > 1 ? N - 1 : 1u, 1u, 4u));
  setItemDelegate(new TDelegate(this));
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setResizeMode(QListView::Adjust);
  setMovement(QListView::Static);
  // Lets the view take one size for all items, which holds because sizeHint ignores the index it
  // is given.
  setUniformItemSizes(true);
  setDragEnabled(false);
  // Keeps fSelOrder, the selected Ids in the order they were selected. The signal is the selection
  // model's own, so a QSignalBlocker on the view does not stop it and the order also follows
  // selections made by the program. Ids are kept rather than rows, because rows shift when an item
  // is taken out.
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](const QItemSelection& Sel, const QItemSelection& Desel) {
            for (const QModelIndex& I : Desel.indexes()) {
              if (I.row() >= (int)fEntries.size()) continue;
              uint64_t Id = fEntries[(size_t)I.row()].Id;
              fSelOrder.erase(std::remove(fSelOrder.begin(), fSelOrder.end(), Id), fSelOrder.end());
            }
            for (const QModelIndex& I : Sel.indexes())
              if (I.row() < (int)fEntries.size()) fSelOrder.push_back(fEntries[(size_t)I.row()].Id);
          });
  ApplyStyle();
}

TDerorIrFolderMView::~TDerorIrFolderMView() {
  // Jobs not yet started are dropped and running ones waited for: a job posts its result through
  // this, which has to exist until the last one is done.
  fPool->clear();
  fPool->waitForDone();
}

// ---- folder and types ----

void TDerorIrFolderMView::SetFolder(const std::string& Folder) {
  // The copy is needed because callers here pass fFolder itself. The loop cuts trailing slashes
  // but leaves the root: "/a/b//" becomes "/a/b" and "/" stays.
  std::string F = Folder;
  while (F.size() > 1 && F.back() == '/') F.pop_back();
  fFolder = F;
  if (fLock > 0) {
    // The new folder is already in fFolder; only the listing and the FolderChanged signal wait for
    // UnlockUpdate.
    fPending = fPendingFolderChanged = true;
    return;
  }
  Relist();
  emit FolderChanged();
}

void TDerorIrFolderMView::RefreshFileList() {
  if (fLock > 0) {
    fPending = true;
    return;
  }
  Relist();
}

void TDerorIrFolderMView::SetFileTypes(TIEFolderFileTypes Value) {
  fFileTypes = Value;
  // Goes through SetFolder although the folder is the same, so a change of filter respects the
  // lock and is reported by FolderChanged like a change of folder.
  SetFolder(fFolder);
}

void TDerorIrFolderMView::SetFileTypesMask(const std::string& Mask) {
  fMask = Mask;
  SetFolder(fFolder);
}

void TDerorIrFolderMView::SetExclusionMask(const std::string& Mask) {
  fExclusion = Mask;
  SetFolder(fFolder);
}

bool TDerorIrFolderMView::Matches(const std::string& FileName) const {
  std::string Ext = LowerExt(FileName);
  // The exclusion list is asked first and wins over both the custom mask and the readable types.
  if (InList(Ext, fExclusion)) return false;
  if (fFileTypes == iefCustom) return InList(Ext, fMask);
  return IsReadableExtension(FileName, false);
}

void TDerorIrFolderMView::LockUpdate() {
  // Locks nest: each call needs its own UnlockUpdate, and only the last one lists and repaints.
  ++fLock;
  setUpdatesEnabled(false);
}

void TDerorIrFolderMView::UnlockUpdate() {
  // An unlock without a lock stops at the first test, so the count does not go below zero.
  if (fLock == 0 || --fLock > 0) return;
  setUpdatesEnabled(true);
  if (!fPending) return;
  // The flags are copied and cleared before the listing, so that a handler of FolderChanged can
  // lock and ask for a new listing without its request being wiped. However many changes were made
  // under the lock, they cost one listing.
  bool Changed = fPendingFolderChanged;
  fPending = fPendingFolderChanged = false;
  Relist();
  if (Changed) emit FolderChanged();
}

// ---- order and look ----

void TDerorIrFolderMView::SetSortOrder(TIESortBy Value) {
  fSort = Value;
  RefreshFileList();
}

void TDerorIrFolderMView::SetStyle(TIEMStyle Style, TIEMDefaultText Top, TIEMDefaultText Info,
                                   TIEMDefaultText Bottom) {
  fStyle = Style;
  fTop = Top;
  fInfo = Info;
  fBottom = Bottom;
  ApplyStyle();
}

int TDerorIrFolderMView::TextBlockWidth() const {
  switch (fStyle) {
    case iemsFlatAndWide: return 300 - ThumbWidth;
    // No single width applies here; the columns take theirs from ColumnWidths.
    case iemsColumns: return -1;
    default: return ThumbWidth;
  }
}

void TDerorIrFolderMView::SetEnableSoftShadow(bool Value) {
  fShadow = Value;
  viewport()->update();
}

void TDerorIrFolderMView::SetShowThumbnailHint(bool Value) {
  fHints = Value;
  for (int i = 0; i < count() && i < (int)fEntries.size(); ++i)
    item(i)->setToolTip(fHints ? HintOf(fEntries[(size_t)i]) : QString());
}

void TDerorIrFolderMView::SetThumbnailColors(const QColor& Background, const QColor& SelectedBackground,
                                             const QColor& Text, const QColor& SelectedText, const QColor& Border) {
  fThumbBack = Background;
  fSelBack = SelectedBackground;
  fText = Text;
  fSelText = SelectedText;
  fBorder = Border;
  viewport()->update();
}

void TDerorIrFolderMView::ApplyStyle() {
  // The flat and wide styles fill rows from left to right and wrap; columns put one item on each
  // line, from top to bottom.
  setViewMode(fStyle == iemsFlat ? QListView::IconMode : QListView::ListMode);
  setFlow(fStyle == iemsColumns ? QListView::TopToBottom : QListView::LeftToRight);
  setWrapping(fStyle != iemsColumns);
  setMovement(QListView::Static);
  setSpacing(fStyle == iemsColumns ? 0 : 2);
  // Cell sizes depend on the style, so the items have to be laid out again as well as repainted.
  scheduleDelayedItemsLayout();
  viewport()->update();
}

QString TDerorIrFolderMView::TextOf(TIEMDefaultText Kind, const TEntry& E) const {
  // A value of 0 or more marks an item without a file; AppendImageID sees to it that such an item
  // is never negative.
  if (E.ImageID >= 0) {
    // An item without a file has its caption and, once in, its picture's size.
    switch (Kind) {
      case iedtFilename: return E.Caption;
      case iedtFilenameNoExt: return QFileInfo(E.Caption).completeBaseName();
      case iedtImageDimAndSize: return E.Width > 0 ? QStringLiteral("%1 x %2").arg(E.Width).arg(E.Height) : QString();
      default: return {};
    }
  }
  switch (Kind) {
    case iedtFilename: return QFileInfo(QStr(E.FileName)).fileName();
    case iedtFilenameNoExt: return QFileInfo(QStr(E.FileName)).completeBaseName();
    case iedtFileEditDateTime:
      return QLocale().toString(QDateTime::fromMSecsSinceEpoch(E.Modified), QLocale::ShortFormat);
    case iedtImageDimAndSize: {
      QString Size = QLocale().formattedDataSize(E.Size, 1, QLocale::DataSizeTraditionalFormat);
      // Width is known only after the picture's parameters are in; until then the file size stands
      // alone.
      return E.Width > 0 ? QStringLiteral("%1 x %2  %3").arg(E.Width).arg(E.Height).arg(Size) : Size;
    }
    default: return {};
  }
}

std::vector<QString> TDerorIrFolderMView::ItemTexts(int Index) const {
  // Three empty texts rather than an empty vector, so that a caller may index 0 to 2 without a
  // check.
  if (Index < 0 || Index >= (int)fEntries.size()) return {QString(), QString(), QString()};
  const TEntry& E = fEntries[(size_t)Index];
  return {TextOf(fTop, E), TextOf(fInfo, E), TextOf(fBottom, E)};
}

QString TDerorIrFolderMView::HintOf(const TEntry& E) const {
  if (E.ImageID >= 0) return E.Caption;
  QStringList L{QFileInfo(QStr(E.FileName)).fileName(), TextOf(iedtImageDimAndSize, E),
                TextOf(iedtFileEditDateTime, E)};
  if (E.Params) {
    QString T = QStr(E.Params->FileTypeStr());
    if (!T.isEmpty()) L << T;
  }
  return L.join(QLatin1Char('\n'));
}

// ---- items ----

std::string TDerorIrFolderMView::ImageFileName(int Index) const {
  return Index >= 0 && Index < (int)fEntries.size() ? fEntries[(size_t)Index].FileName : std::string();
}

int64_t TDerorIrFolderMView::ImageFileSize(int Index) const {
  // An unknown index gives -1, since 0 is the size of a real empty file.
  return Index >= 0 && Index < (int)fEntries.size() ? fEntries[(size_t)Index].Size : -1;
}

int64_t TDerorIrFolderMView::ImageEditDate(int Index) const {
  return Index >= 0 && Index < (int)fEntries.size() ? fEntries[(size_t)Index].Modified : 0;
}

int64_t TDerorIrFolderMView::ImageCreateDate(int Index) const {
  return Index >= 0 && Index < (int)fEntries.size() ? fEntries[(size_t)Index].Created : 0;
}

const TIOParams* TDerorIrFolderMView::ImageParams(int Index) const {
  // The pointer is borrowed from the entry. A relisting or the removal of the item can free it, so
  // it should not be kept across either.
  return Index >= 0 && Index < (int)fEntries.size() ? fEntries[(size_t)Index].Params.get() : nullptr;
}

QImage TDerorIrFolderMView::ImageThumbnail(int Index) const {
  return Index >= 0 && Index < (int)fEntries.size() ? fEntries[(size_t)Index].Thumb : QImage();
}

int TDerorIrFolderMView::AppendImageID(int ImageID, const QString& Caption) {
  TEntry E;
  E.Id = fNextId++;
  // A negative ID is raised to 0, since the sign is what tells these items from files.
  E.ImageID = std::max(0, ImageID);
  E.Caption = Caption;
  fEntries.push_back(std::move(E));
  {
    QSignalBlocker B(this);
    // The widget item is added right after the entry, at the end of both lists, which keeps row
    // and entry numbers equal.
    auto* It = new QListWidgetItem(this);
    if (fHints) It->setToolTip(Caption);
  }
  fQueue.push_back(fEntries.back().Id);
  // There is a thumbnail to wait for again, so AllDisplayed will be sent once more when it is in.
  fAllSignalled = false;
  Schedule();
  return (int)fEntries.size() - 1;
}

int TDerorIrFolderMView::ImageID(int Index) const {
  return Index >= 0 && Index < (int)fEntries.size() ? fEntries[(size_t)Index].ImageID : -1;
}

int TDerorIrFolderMView::ImageIndexOf(const std::string& FileName) const {
  // An exact comparison, case included; listed files have absolute names, so a relative one is not
  // found.
  for (size_t i = 0; i < fEntries.size(); ++i)
    if (fEntries[i].FileName == FileName) return (int)i;
  return -1;
}

int TDerorIrFolderMView::SelectedImage() const {
  // This is the current row, which need not be selected: a Ctrl+click can make an item current
  // while taking it out of the selection.
  int R = currentRow();
  return R >= 0 && R < (int)fEntries.size() ? R : -1;
}

void TDerorIrFolderMView::SetSelectedImage(int Index) {
  QSignalBlocker B(this);
  if (Index < 0 || Index >= count()) {
    setCurrentRow(-1);
    clearSelection();
    return;
  }
  // A thumbnail the user made current among others keeps the others, and
  // while the user's own gesture is reported its selection stands (a
  // Ctrl+click may have taken the current item out of it).
  if (currentRow() == Index && (fInUserSelect || item(Index)->isSelected())) return;
  setCurrentRow(Index, QItemSelectionModel::ClearAndSelect);
  scrollToItem(item(Index));
}

int TDerorIrFolderMView::MultiSelectedImagesCount() const { return (int)fSelOrder.size(); }

std::vector<int> TDerorIrFolderMView::MultiSelectedImages() const {
  std::vector<int> R;
  for (uint64_t Id : fSelOrder) {
    // Turns the Ids back into rows, in the order of selection, and passes over those that have no
    // entry.
    int I = IndexOfId(Id);
    if (I >= 0) R.push_back(I);
  }
  return R;
}

bool TDerorIrFolderMView::IsSelected(int Index) const {
  return Index >= 0 && Index < count() && item(Index)->isSelected();
}

void TDerorIrFolderMView::SelectImage(int Index, bool Selected) {
  if (Index >= 0 && Index < count()) item(Index)->setSelected(Selected);
}

void TDerorIrFolderMView::DeselectNone() { clearSelection(); }

void TDerorIrFolderMView::ClearImages() {
  ++fGeneration;  // results of running jobs are dropped when they arrive
  fPool->clear();
  fQueue.clear();
  // Jobs of the old generation return from JobDone before it counts them down, so the count starts
  // again from zero here.
  fInFlight = 0;
  fDone = 0;
  fAllSignalled = true;
  // Stops the folder timers from listing the folder over items that are appended after the view
  // was cleared.
  fListed = false;
  fSelOrder.clear();
  QSignalBlocker B(this);
  clear();
  fEntries.clear();
}

int TDerorIrFolderMView::IndexOfId(uint64_t Id) const {
  for (size_t i = 0; i < fEntries.size(); ++i)
    if (fEntries[i].Id == Id) return (int)i;
  return -1;
}

bool TDerorIrFolderMView::WaitAllLoaded(int Ms) {
  QElapsedTimer T;
  T.start();
  while (!(AllLoaded() && fAllSignalled) && T.elapsed() < Ms) {
    // Results arrive as queued calls, so the event loop has to run for any progress. That also
    // runs other handlers, which may change the view while this waits. When the time is up the
    // answer is false and loading goes on.
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!(AllLoaded() && fAllSignalled)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return AllLoaded() && fAllSignalled;
}

// ---- listing ----

void TDerorIrFolderMView::Relist() {
  fPending = false;
  // The watch is set before the folder is read, so a file added in between is still reported.
  WatchFolder();
  ClearImages();
  fAllSignalled = false;
  // Taken after ClearImages has raised the number, so it names this listing.
  uint64_t Gen = fGeneration;
  fEntries = ListFolder();
  fListedKeys.clear();
  for (TEntry& E : fEntries) {
    E.Id = fNextId++;
    // The keys are collected before sorting, in the order ListFolder gives. FolderFilesChanged
    // compares them with a fresh, equally unsorted ListFolder, so changing the sort order does not
    // look like a change of files.
    fListedKeys.push_back(CacheKey(E));
  }
  Sort(fEntries);
  fListed = true;
  WatchFreshFiles(fEntries);
  {
    QSignalBlocker B(this);
    for (TEntry& E : fEntries) {
      auto* It = new QListWidgetItem(this);
      // A cached thumbnail counts as loaded at once and needs no job; only the others are queued.
      if (const TCacheItem* C = CacheGet(CacheKey(E))) {
        E.Thumb = C->Thumb;
        E.Params = C->Params;
        if (E.Params) {
          E.Width = E.Params->OriginalWidth;
          E.Height = E.Params->OriginalHeight;
        }
        E.Loaded = true;
        ++fDone;
      } else {
        fQueue.push_back(E.Id);
      }
      if (fHints) It->setToolTip(HintOf(E));
    }
  }
  Schedule();
  // All-displayed always comes after the caller's own reaction to the
  // listing (folder changed), never from inside it.
  QMetaObject::invokeMethod(
      this,
      [this, Gen] {
        // When the folder is empty or everything came from the cache, no job will finish to report
        // the end, so it is done here. The generation test drops the call if another listing has
        // begun, and fAllSignalled prevents a second signal.
        if (Gen == fGeneration && fDone >= (int)fEntries.size() && !fAllSignalled)
          Guarded(this, "TDerorIrFolderMView.AllDisplayed", [this] { FinishOne(); });
      },
      Qt::QueuedConnection);
}

std::vector<TDerorIrFolderMView::TEntry> TDerorIrFolderMView::ListFolder() const {
  std::vector<TEntry> R;
  if (fFolder.empty()) return R;
  QDir Dir(QStr(fFolder));
  for (const QFileInfo& F : Dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
    std::string Name = StdStr(F.absoluteFilePath());
    // The program's own files in the making (a lossless turn, a save) are
    // never listed.
    if (IsAtomicTempName(Name) || !Matches(Name)) continue;
    TEntry E;
    // A file that went away between the reading of the folder and this call is left out.
    if (!StatFile(Name, E.Size, E.Created, E.Modified)) continue;
    E.FileName = std::move(Name);
    R.push_back(std::move(E));
  }
  return R;
}

void TDerorIrFolderMView::WatchFolder() {
  const QStringList Want = WatchFolderFiles && !fFolder.empty() ? QStringList{QStr(fFolder)} : QStringList();
  // Compares with what the watcher really holds, so a folder it has let go of meanwhile is added
  // again. For an unchanged folder the watch is not interrupted.
  if (fWatcher->directories() == Want) return;
  if (!fWatcher->directories().isEmpty()) fWatcher->removePaths(fWatcher->directories());
  if (!Want.isEmpty()) fWatcher->addPaths(Want);
}

// Lists the folder again after its files changed, keeping the current item
// and the selection (in its order) by file name. Thumbnails of unchanged
// files come from the cache; changed ones (new size or time) are decoded
// again.
void TDerorIrFolderMView::FolderFilesChanged() {
  if (!WatchFolderFiles || !fListed) return;
  if (fLock > 0) {
    fPending = true;
    return;
  }
  {
    const std::vector<TEntry> Now = ListFolder();
    std::vector<std::string> Keys;
    for (const TEntry& E : Now) Keys.push_back(CacheKey(E));
    // Equal keys mean the same names, sizes and times, so the view and its running jobs are left
    // alone. Fresh files are still looked at, because one of them may be growing.
    if (Keys == fListedKeys) return WatchFreshFiles(Now);
  }
  RelistKeepingSelection();
}

void TDerorIrFolderMView::WatchFreshFiles(const std::vector<TEntry>& Listed) {
  if (!WatchFolderFiles) return;
  // A time ahead of the clock (a copy that kept a camera's date) is no sign
  // of a file being written.
  const int64_t Now = QDateTime::currentMSecsSinceEpoch();
  // Watching a folder tells of files added or removed, not of one being written in place. While a
  // file was changed less than SettleMs ago, the settle timer brings another look; each look asks
  // again, so the checks end once the files have come to rest.
  const bool Fresh = std::any_of(Listed.begin(), Listed.end(), [&](const TEntry& E) {
    return E.ImageID < 0 && E.Modified > Now - SettleMs && E.Modified <= Now + WatchDelayMs;
  });
  if (Fresh) fSettle->start();
}

void TDerorIrFolderMView::SetDocumentPassword(const std::string& FileName, const std::string& Password) {
  if (FileName.empty() || Password.empty()) return;
  // Kept even when the file is not listed: Schedule looks the password up by full file name
  // whenever it starts a job.
  fPasswords[FileName] = Password;
  const int I = ImageIndexOf(FileName);
  if (I < 0) return;
  TEntry& E = fEntries[(size_t)I];
  // Only a thumbnail that was refused is made again.
  if (!E.Loaded || E.Params || E.ImageID >= 0) return;
  E.Loaded = false;
  // The refused attempt was counted as done, and the new job will be counted again. If
  // AllDisplayed has already been sent, this retry does not send it a second time.
  --fDone;
  fQueue.push_back(E.Id);
  Schedule();
}

void TDerorIrFolderMView::RelistKeepingSelection() {
  if (!fListed) return;
  if (fLock > 0) {
    fPending = true;
    return;
  }
  // Everything is remembered by file name, because Relist gives the files new Ids and possibly
  // other rows.
  const int CurrentAt = SelectedImage();
  const std::string Current = ImageFileName(CurrentAt);
  std::vector<std::string> Selected, Before;
  for (int I : MultiSelectedImages()) Selected.push_back(ImageFileName(I));
  for (const TEntry& E : fEntries) Before.push_back(E.FileName);
  Relist();
  std::unordered_map<std::string, int> Row;
  for (size_t i = 0; i < fEntries.size(); ++i) Row[fEntries[i].FileName] = (int)i;
  int NewCurrent = -1;
  if (auto It = Row.find(Current); It != Row.end()) {
    NewCurrent = It->second;
  } else if (CurrentAt >= 0 && CurrentAt < (int)Before.size()) {
    // The current file went: the nearest selected file still there takes
    // its place, so the selection stays; without one, the nearest file.
    const std::unordered_set<std::string> WasSelected(Selected.begin(), Selected.end());
    auto Nearest = [&](bool SelectedOnly) {
      // Looks outward in the old order, the later neighbour first. If c goes from a, b, c, d, e,
      // the files are tried as d, b, e, a.
      for (int D = 1; D < (int)Before.size(); ++D)
        for (int At : {CurrentAt + D, CurrentAt - D}) {
          if (At < 0 || At >= (int)Before.size()) continue;
          auto It = Row.find(Before[(size_t)At]);
          if (It != Row.end() && (!SelectedOnly || WasSelected.count(It->first))) return It->second;
        }
      return -1;
    };
    NewCurrent = Nearest(true);
    if (NewCurrent < 0) NewCurrent = Nearest(false);
  }
  {
    QSignalBlocker B(this);
    // NoUpdate moves only the current item. The selection is then put back file by file in its old
    // order, and the selection model's signal rebuilds fSelOrder in that same order.
    if (NewCurrent >= 0) setCurrentRow(NewCurrent, QItemSelectionModel::NoUpdate);
    for (const std::string& Name : Selected)
      if (auto It = Row.find(Name); It != Row.end()) SelectImage(It->second, true);
  }
  emit ContentsChanged();
}

QCollator IENameCollator() {
  // The C locale's collator ignores the numeric mode; English rules stand in
  // for it.
  QLocale L;
  if (L.language() == QLocale::C) L = QLocale(QLocale::English, QLocale::UnitedStates);
  QCollator Col(L);
  // Runs of digits compare as numbers, so "img2" comes before "img10".
  Col.setNumericMode(true);
  Col.setCaseSensitivity(Qt::CaseInsensitive);
  return Col;
}

void TDerorIrFolderMView::Sort(std::vector<TEntry>& Entries) const {
  QCollator Col = IENameCollator();
  auto Name = [](const TEntry& E) { return QFileInfo(QStr(E.FileName)).fileName(); };
  auto TypeName = [](const TEntry& E) {
    TIEFileFormatInfo* F = GetFormatInfo(FileTypeFromFileName(E.FileName));
    return F ? QStr(F->FullName) : QString();
  };
  // Equal values fall back to the file name, so files of the same size appear by name. Names that
  // differ only in case compare as equal and keep the order of ListFolder.
  std::stable_sort(Entries.begin(), Entries.end(), [&](const TEntry& A, const TEntry& B) {
    int C = 0;
    switch (fSort) {
      case iesbFileType: C = Col.compare(TypeName(A), TypeName(B)); break;
      case iesbFileExtension: C = Col.compare(QStr(LowerExt(A.FileName)), QStr(LowerExt(B.FileName))); break;
      case iesbFileSize: C = A.Size < B.Size ? -1 : A.Size > B.Size; break;
      case iesbCreateDate: C = A.Created < B.Created ? -1 : A.Created > B.Created; break;
      case iesbEditDate: C = A.Modified < B.Modified ? -1 : A.Modified > B.Modified; break;
      default: break;
    }
    return C != 0 ? C < 0 : Col.compare(Name(A), Name(B)) < 0;
  });
}

// ---- thumbnail loading ----

std::string TDerorIrFolderMView::CacheKey(const TEntry& E) {
  // A file saved with another size or time gets another key, so its old thumbnail is no longer
  // found. The same key tells FolderFilesChanged whether a listing has changed.
  return E.FileName + '\n' + std::to_string(E.Size) + '\n' + std::to_string(E.Modified);
}

const TDerorIrFolderMView::TCacheItem* TDerorIrFolderMView::CacheGet(const std::string& Key) {
  auto It = fCache.find(Key);
  if (It == fCache.end()) return nullptr;
  // Moves the key to the front as the most recently used. splice relinks the node without copying
  // it, so the iterator stored in the item stays valid. The pointer returned should be used before
  // the next CachePut, which may drop the item.
  fCacheUse.splice(fCacheUse.begin(), fCacheUse, It->second.Use);
  return &It->second;
}

void TDerorIrFolderMView::CachePut(const std::string& Key, const QImage& Thumb,
                                   std::shared_ptr<const TIOParams> Params) {
  // An old item under the same key goes first, together with its place in fCacheUse, so the list
  // holds a key only once. Items beyond CacheCapacity are then dropped from the back, the least
  // recently used first.
  auto It = fCache.find(Key);
  if (It != fCache.end()) {
    fCacheUse.erase(It->second.Use);
    fCache.erase(It);
  }
  fCacheUse.push_front(Key);
  fCache[Key] = TCacheItem{Thumb, std::move(Params), fCacheUse.begin()};
  while ((int)fCache.size() > CacheCapacity) {
    fCache.erase(fCacheUse.back());
    fCacheUse.pop_back();
  }
}

// Starts jobs for waiting items, those in sight first, keeping the pool fed
// but not flooded (so a scroll can still reorder what comes next).
void TDerorIrFolderMView::Schedule() {
  if (fQueue.empty()) return;
  // Twice the thread count, so 4 threads have at most 8 jobs: enough that no thread waits for the
  // GUI, few enough that the rest can still change places.
  const int Limit = fPool->maxThreadCount() * 2;
  if (fInFlight >= Limit) return;
  QRect Sight = viewport()->rect();
  // Visible items move to the front, and each group keeps its own order. Ids without an entry go
  // to the back and are passed over below.
  std::stable_partition(fQueue.begin(), fQueue.end(), [&](uint64_t Id) {
    int I = IndexOfId(Id);
    return I >= 0 && visualRect(model()->index(I, 0)).intersects(Sight);
  });
  // The job works on copies of these values and of the callbacks, so it does not read members that
  // the GUI thread may change. The callbacks themselves run on pool threads and have to be fit for
  // that.
  const uint64_t Gen = fGeneration;
  const int W = ThumbWidth, H = ThumbHeight;
  const bool Orient = EnableAdjustOrientation;
  while (fInFlight < Limit && !fQueue.empty()) {
    uint64_t Id = fQueue.front();
    fQueue.erase(fQueue.begin());
    int I = IndexOfId(Id);
    if (I < 0) continue;
    // Counted on the GUI thread before the job starts, and counted down there in JobDone, so no
    // lock is needed.
    ++fInFlight;
    std::string Name = fEntries[(size_t)I].FileName;
    const int ImageID = fEntries[(size_t)I].ImageID;
    const auto Known = fPasswords.find(Name);
    const std::string Password = Known == fPasswords.end() ? std::string() : Known->second;
    auto Frames = FrameLoader;
    auto Request = OnImageIDRequest;
    fPool->start([this, Gen, Id, Name, ImageID, Password, W, H, Orient, Frames, Request] {
      auto R = std::make_shared<TResult>();
      R->Id = Id;
      R->ImageID = ImageID >= 0;
      try {
        if (ImageID >= 0) {
          TIEBitmap Bitmap;
          // Without a handler, or with an empty bitmap from it, the item counts as failed.
          R->Ok = Request && Request(ImageID, W, H, Bitmap) && !Bitmap.IsEmpty();
          if (R->Ok) {
            QImage Img = IEBitmapToQImage(Bitmap);
            if (Img.width() > W || Img.height() > H)
              Img = Img.scaled(W, H, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            R->Thumb = std::move(Img);
          }
        } else if (Frames && Frames(Name, W, H, R->Thumb)) {
          // A thumbnail from FrameLoader comes without parameters, so the texts of such an item
          // show its file size but no dimensions.
          R->Ok = !R->Thumb.isNull();
        } else {
          TIEBitmap Bitmap;
          auto IO = TDerorIrIO::CreateFromBitmap(Bitmap);
          IO->WicFastLoading = false;
          if (!Password.empty()) {
            // A locked document: its first page with the password it opens with.
            R->Ok = IO->LoadFromFilePDF(Name, -1, -1, Password) && !IO->Aborting() && !Bitmap.IsEmpty();
          } else {
            TFileStream S(Name, fmOpenRead | fmShareDenyNone);
            R->Ok = LoadStreamForDisplay(*IO, S, 0, W, H, Orient, -1) && !IO->Aborting() && !Bitmap.IsEmpty();
          }
          R->Locked = !R->Ok && IO->LastError().find(kPasswordRefused) != std::string::npos;
          if (R->Ok) {
            QImage Img = IEBitmapToQImage(Bitmap);
            // Keep the thumbnail at thumbnail size whatever the reader gave.
            if (Img.width() > W || Img.height() > H)
              Img = Img.scaled(W, H, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            R->Thumb = std::move(Img);
            // The parameters are copied because the reader they belong to ends with the job.
            auto P = std::make_shared<TIOParams>();
            P->Assign(IO->Params());
            R->Params = std::move(P);
          }
        }
      } catch (...) {
        // A reader's exception: the file is unreadable.
        R->Ok = false;
      }
      // Posted after failures too, because the count of running jobs and the final signal depend
      // on every job reporting back. It is queued, since the view may only be touched on the GUI
      // thread.
      QMetaObject::invokeMethod(
          this, [this, Gen, R] { Guarded(this, "TDerorIrFolderMView.JobDone", [&] { JobDone(Gen, R); }); },
          Qt::QueuedConnection);
    });
  }
}

void TDerorIrFolderMView::JobDone(uint64_t Generation, const std::shared_ptr<TResult>& R) {
  // ClearImages has already set the count of running jobs to zero, so a late result must not lower
  // it.
  if (Generation != fGeneration) return;
  --fInFlight;
  // Looked up by Id, because rows may have moved since the job was started.
  int Index = IndexOfId(R->Id);
  if (Index >= 0) {
    TEntry& E = fEntries[(size_t)Index];
    E.Loaded = true;
    if (R->Ok) {
      E.Thumb = R->Thumb;
      E.Params = R->Params;
      if (E.Params) {
        E.Width = E.Params->OriginalWidth;
        E.Height = E.Params->OriginalHeight;
      }
      // Only files are cached; an item without a file has no name, size or time to make a key
      // from.
      if (!R->ImageID) CachePut(CacheKey(E), E.Thumb, E.Params);
      ++fDone;
    } else if ((IOOptionsEx & ieixRemoveCorrupted) && !R->Locked && !R->ImageID) {
      uint64_t Id = E.Id;
      fSelOrder.erase(std::remove(fSelOrder.begin(), fSelOrder.end(), Id), fSelOrder.end());
      QSignalBlocker B(this);
      // The list gets shorter instead of fDone growing: with 9 of 10 done, removing the last
      // leaves 9 of 9. takeItem hands the widget item over, so it has to be deleted here.
      fEntries.erase(fEntries.begin() + Index);
      delete takeItem(Index);
    } else {
      TIEBitmap Bitmap;
      // A handler may supply a picture to show for an unreadable file. It is not cached, so the
      // file is tried again at the next listing.
      if (!R->ImageID && OnWrongImage && OnWrongImage(Bitmap, Index) && !Bitmap.IsEmpty()) E.Thumb = IEBitmapToQImage(Bitmap);
      ++fDone;
    }
    // After a removal Index is the row of the following item, or equals count() if the last one
    // went, hence the test.
    if (Index < count() && fHints) item(Index)->setToolTip(HintOf(fEntries[(size_t)Index]));
    viewport()->update();
  }
  // Multiplied in 64 bits, so that a long list cannot overflow, and rounded down: 3 of 8 gives 37.
  // An empty list reports nothing and avoids a division by zero.
  if (!fEntries.empty()) emit DrawProgress((int)((int64_t)fDone * 100 / (int64_t)fEntries.size()));
  if (Generation != fGeneration) return;  // a handler relisted
  Schedule();
  // The end is reached when nothing runs and nothing waits, whether the files could be read or
  // not.
  if (fInFlight == 0 && fQueue.empty() && !fAllSignalled) FinishOne();
}

void TDerorIrFolderMView::FinishOne() {
  // Set before the signal, so a handler that runs the event loop or starts a job finds it already
  // marked as sent.
  fAllSignalled = true;
  emit AllDisplayed();
}

// ---- input ----

void TDerorIrFolderMView::scrollContentsBy(int Dx, int Dy) {
  QListWidget::scrollContentsBy(Dx, Dy);
  // Brings the items now in sight forward. If the pool is full this does nothing, and the next
  // JobDone sorts the queue by what is visible then.
  Schedule();
}

void TDerorIrFolderMView::mouseDoubleClickEvent(QMouseEvent* Event) {
  QListWidget::mouseDoubleClickEvent(Event);
  emit DblClick();
}

void TDerorIrFolderMView::mousePressEvent(QMouseEvent* Event) {
  fPressPos = Event->position().toPoint();
  // Read before Qt handles the press, which may change the selection.
  fPressOnItem = itemAt(fPressPos) != nullptr && itemAt(fPressPos)->isSelected();
  UserInput([&] { QListWidget::mousePressEvent(Event); });
  // A left press on any item can begin a drag, selected before or not; one on empty space is left
  // to Qt.
  if (!fPressOnItem) fPressOnItem = Event->button() == Qt::LeftButton && itemAt(fPressPos) != nullptr;
}

// Qt makes the clicked item current before it applies the modifiers to the
// selection (Ctrl toggles, Shift extends). ImageSelect waits until the
// gesture is complete, so its handlers see the selection the user made, and
// SetSelectedImage from inside them keeps it.
void TDerorIrFolderMView::UserInput(const std::function<void()>& Handle) {
  const int Before = currentRow();
  // A copy, since Handle changes fSelOrder through the selection model's signal.
  const std::vector<uint64_t> Selected = fSelOrder;
  Handle();
  OrderNewSelection(Selected);
  const int Row = currentRow();
  // Nothing is reported when the current item stayed the same, or when this runs inside an
  // ImageSelect handler.
  if (Row < 0 || Row == Before || fInUserSelect) return;
  fInUserSelect = true;
  // Clears the flag on every way out, also when a handler throws; otherwise ImageSelect would not
  // be sent again.
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } Reset{fInUserSelect};
  emit ImageSelect(Row);
}

// Qt reports a range that one gesture selected in pieces (the current item
// first): the thumbnails a gesture added follow the earlier ones in the
// order of the view. Before is the order as it was before the gesture.
void TDerorIrFolderMView::OrderNewSelection(const std::vector<uint64_t>& Before) {
  const std::unordered_set<uint64_t> Old(Before.begin(), Before.end());
  // Say row 5 was selected and a gesture adds 8, 6 and 7, reported in that order. Row 5 stays in
  // front and the new ones are sorted, giving 5, 6, 7, 8.
  auto FirstNew = std::stable_partition(fSelOrder.begin(), fSelOrder.end(),
                                        [&](uint64_t Id) { return Old.count(Id) > 0; });
  if (fSelOrder.end() - FirstNew < 2) return;
  std::unordered_map<uint64_t, size_t> Row;
  // Built once, so that the sort does not search all entries at each comparison.
  for (size_t i = 0; i < fEntries.size(); ++i) Row[fEntries[i].Id] = i;
  std::sort(FirstNew, fSelOrder.end(), [&](uint64_t A, uint64_t B) { return Row[A] < Row[B]; });
}

void TDerorIrFolderMView::mouseMoveEvent(QMouseEvent* Event) {
  // The distance is the sum of both directions: 6 pixels right and 5 down make 11, enough where
  // the system asks for 10.
  if ((Event->buttons() & Qt::LeftButton) && fPressOnItem &&
      (Event->position().toPoint() - fPressPos).manhattanLength() >= QApplication::startDragDistance()) {
    // Cleared first, so one press asks for one drag at most. The move is not passed on, as Qt
    // would extend the selection with it.
    fPressOnItem = false;
    emit DragRequested();
    return;
  }
  QListWidget::mouseMoveEvent(Event);
}

void TDerorIrFolderMView::mouseReleaseEvent(QMouseEvent* Event) {
  // A plain click on one of several selected items drops the others only at release, so a release
  // can change the selection like a press.
  UserInput([&] { QListWidget::mouseReleaseEvent(Event); });
}

void TDerorIrFolderMView::keyPressEvent(QKeyEvent* Event) {
  if (Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter) {
    emit EnterPressed();
    // Return and Enter stop here and do not reach the list's own key handling.
    return;
  }
  UserInput([&] { QListWidget::keyPressEvent(Event); });
}
