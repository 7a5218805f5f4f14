/*
 * Fills a list widget with one row per matching file of a folder and replaces the blank icons with
 * thumbnails afterwards. Relist scans, filters and sorts the files, makes the rows and starts a
 * timer; each tick of it has LoadNext decode one file. fEntries and the rows run in parallel, so
 * row i must describe entry i, and fNext is the index of the next file to load. Setters that
 * change what is listed or how it is drawn go through Relist, which puts the work off while
 * updates are locked.
 */
#include "derorirfoldermview.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QPainter>

#include <algorithm>

#include "iebitmap.h"
#include "iebitmapqt.h"
#include "imageio/iethumbload.h"
#include "imageio/ieregistry.h"
#include "imageio/params/ioparams.h"
#include "rtlstreams.h"
#include "uiforms.h"

namespace {

std::string LowerExt(const std::string& FileName) {
  std::string Ext = StdStr(QFileInfo(QStr(FileName)).suffix().toLower());
  return Ext;
}

// Commas around both strings make only whole entries match: "jp" is not found in "jpg,png". An
// empty extension is refused first, because ",," would be found in an empty list. The list is not
// lowered here, so its entries must be lower case to match LowerExt.
bool InList(const std::string& Ext, const std::string& List) {
  return !Ext.empty() && ("," + List + ",").find("," + Ext + ",") != std::string::npos;
}

QString BaseName(const std::string& FileName) { return QFileInfo(QStr(FileName)).completeBaseName(); }

// Margin in pixels on each side of a thumbnail. The icon size and the canvas of Decorate both
// count it twice, so they must change together.
constexpr int kShadow = 4;

}  // namespace

TDerorIrFolderMView::TDerorIrFolderMView(QWidget* Parent) : QListWidget(Parent) {
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setResizeMode(QListView::Adjust);
  setMovement(QListView::Static);
  setWordWrap(true);
  // With an interval of 0 the timer fires whenever the event loop has no other events waiting.
  fLoader.setInterval(0);
  connect(&fLoader, &QTimer::timeout, this, &TDerorIrFolderMView::LoadNext);
  connect(this, &QListWidget::currentRowChanged, this, [this](int Row) {
    if (Row >= 0) emit ImageSelect(Row);
  });
  ApplyStyle();
}

TDerorIrFolderMView::~TDerorIrFolderMView() = default;

void TDerorIrFolderMView::SetFolder(const std::string& Folder) {
  // The size test keeps the root "/" from becoming empty, which would mean no folder; "/home/a//"
  // becomes "/home/a".
  std::string F = Folder;
  while (F.size() > 1 && F.back() == '/') F.pop_back();
  fFolder = F;
  Relist();
  emit FolderChanged();
}

void TDerorIrFolderMView::RefreshFileList() { Relist(); }

void TDerorIrFolderMView::SetFileTypes(TIEFolderFileTypes Value) {
  fFileTypes = Value;
  Relist();
}

void TDerorIrFolderMView::SetFileTypesMask(const std::string& Mask) {
  fMask = Mask;
  Relist();
}

void TDerorIrFolderMView::SetExclusionMask(const std::string& Mask) {
  fExclusion = Mask;
  Relist();
}

bool TDerorIrFolderMView::Matches(const std::string& FileName) const {
  std::string Ext = LowerExt(FileName);
  // The exclusion list wins over both kinds of file types; the mask counts only for iefCustom.
  if (InList(Ext, fExclusion)) return false;
  if (fFileTypes == iefCustom) return InList(Ext, fMask);
  return IsReadableExtension(FileName, false);
}

void TDerorIrFolderMView::LockUpdate() { ++fLock; }

void TDerorIrFolderMView::UnlockUpdate() {
  // Locks nest, so only the outermost unlock lists again, and only if Relist was called meanwhile.
  // A surplus unlock is ignored.
  if (fLock > 0 && --fLock == 0 && fPending) Relist();
}

void TDerorIrFolderMView::SetSortOrder(TIESortBy Value) {
  fSort = Value;
  Relist();
}

void TDerorIrFolderMView::SetStyle(TIEMStyle Style, TIEMDefaultText Top, TIEMDefaultText Info,
                                   TIEMDefaultText Bottom) {
  fStyle = Style;
  fTop = Top;
  fInfo = Info;
  fBottom = Bottom;
  // The style has to be applied before the rows are made, since Relist takes their size hints from
  // gridSize().
  ApplyStyle();
  Relist();
}

void TDerorIrFolderMView::SetEnableSoftShadow(bool Value) {
  fShadow = Value;
  // The shadow is painted into the icons, so changing it means loading the thumbnails again.
  Relist();
}

void TDerorIrFolderMView::SetShowThumbnailHint(bool Value) {
  fHints = Value;
  for (int i = 0; i < count() && i < (int)fEntries.size(); ++i)
    item(i)->setToolTip(fHints ? ItemText(fEntries[(size_t)i]) : QString());
}

void TDerorIrFolderMView::SetThumbnailColors(const QColor& Background, const QColor& SelectedBackground,
                                             const QColor& Text) {
  QPalette P = palette();
  P.setColor(QPalette::Base, Background);
  P.setColor(QPalette::Highlight, SelectedBackground);
  P.setColor(QPalette::Text, Text);
  setPalette(P);
}

std::string TDerorIrFolderMView::ImageFileName(int Index) const {
  return Index >= 0 && Index < (int)fEntries.size() ? fEntries[(size_t)Index].FileName : std::string();
}

int TDerorIrFolderMView::ImageIndexOf(const std::string& FileName) const {
  // The comparison is exact, so FileName must be the absolute path in the form Relist stored.
  for (size_t i = 0; i < fEntries.size(); ++i)
    if (fEntries[i].FileName == FileName) return (int)i;
  return -1;
}

int TDerorIrFolderMView::SelectedImage() const { return currentRow(); }

void TDerorIrFolderMView::SetSelectedImage(int Index) {
  // ImageSelect is raised from this widget's own currentRowChanged; blocking it keeps a selection
  // made by code from being reported like a user's.
  QSignalBlocker B(this);
  setCurrentRow(Index);
}

int TDerorIrFolderMView::MultiSelectedImagesCount() const { return (int)selectedItems().size(); }

std::vector<int> TDerorIrFolderMView::MultiSelectedImages() const {
  std::vector<int> R;
  for (QListWidgetItem* I : selectedItems()) R.push_back(row(I));
  return R;
}

// Only the selection goes; the current row, and with it SelectedImage, stays.
void TDerorIrFolderMView::DeselectNone() { clearSelection(); }

void TDerorIrFolderMView::ClearImages() {
  // The loader stops before the entries go, and fNext returns to 0 for the next listing. fFolder
  // is kept, so RefreshFileList can fill the view again.
  fLoader.stop();
  fEntries.clear();
  fNext = 0;
  QSignalBlocker B(this);
  clear();
}

void TDerorIrFolderMView::Relist() {
  if (fLock > 0) {
    fPending = true;
    return;
  }
  fPending = false;
  ClearImages();
  if (fFolder.empty()) return;
  QDir Dir(QStr(fFolder));
  for (const QFileInfo& F : Dir.entryInfoList(QDir::Files | QDir::Hidden)) {
    std::string Name = StdStr(F.absoluteFilePath());
    if (!Matches(Name)) continue;
    // Some file systems record no birth time; the time of the last metadata change then stands in
    // for it.
    QDateTime Born = F.birthTime().isValid() ? F.birthTime() : F.metadataChangeTime();
    fEntries.push_back({Name, F.size(), Born.toSecsSinceEpoch(), F.lastModified().toSecsSinceEpoch()});
  }
  // Sorting comes before the rows are made, so that both share one order.
  Sort(fEntries);
  QSignalBlocker B(this);
  QPixmap Empty(ThumbWidth, ThumbHeight);
  Empty.fill(Qt::transparent);
  for (const TEntry& E : fEntries) {
    auto* It = new QListWidgetItem(QIcon(Empty), ItemText(E), this);
    // The grid cell, so that the text below the picture is not cut.
    if (fStyle == iemsFlat) It->setSizeHint(gridSize() - QSize(4, 4));
    if (fHints) It->setToolTip(ItemText(E));
  }
  // An empty list starts no timer, so neither DrawProgress nor AllDisplayed follows.
  if (!fEntries.empty()) fLoader.start();
}

void TDerorIrFolderMView::Sort(std::vector<TEntry>& Entries) const {
  auto ByName = [](const TEntry& A, const TEntry& B) {
    return QString::compare(QStr(A.FileName), QStr(B.FileName), Qt::CaseInsensitive) < 0;
  };
  // Equal keys fall back to the name, ignoring case: two files of the same size, b.jpg and a.jpg,
  // are listed as a.jpg, b.jpg.
  std::stable_sort(Entries.begin(), Entries.end(), [&](const TEntry& A, const TEntry& B) {
    switch (fSort) {
      case iesbFileType:
      case iesbFileExtension: {
        std::string EA = LowerExt(A.FileName), EB = LowerExt(B.FileName);
        return EA != EB ? EA < EB : ByName(A, B);
      }
      case iesbFileSize: return A.Size != B.Size ? A.Size < B.Size : ByName(A, B);
      case iesbCreateDate: return A.Created != B.Created ? A.Created < B.Created : ByName(A, B);
      case iesbEditDate: return A.Modified != B.Modified ? A.Modified < B.Modified : ByName(A, B);
      default: return ByName(A, B);
    }
  });
}

void TDerorIrFolderMView::ApplyStyle() {
  if (fStyle == iemsFlat) {
    setViewMode(QListView::IconMode);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setIconSize(QSize(ThumbWidth + 2 * kShadow, ThumbHeight + 2 * kShadow));
    // Leaves room for three lines of text, one for each of fTop, fInfo and fBottom. With the
    // default 120 x 100 thumbnails the icon is 128 x 108 and the cell 144 wide.
    setGridSize(QSize(ThumbWidth + 24, ThumbHeight + 2 * kShadow + 3 * fontMetrics().height()));
  } else {
    setViewMode(QListView::ListMode);
    setFlow(QListView::TopToBottom);
    setWrapping(fStyle == iemsFlatAndWide);
    int Side = fStyle == iemsColumns ? 48 : ThumbHeight;
    setIconSize(QSize(Side, Side));
    // An empty QSize turns the grid off, so in the column style each row takes its own size.
    setGridSize(fStyle == iemsFlatAndWide ? QSize(300 + ThumbWidth, ThumbHeight + 12) : QSize());
  }
  QFont F = font();
  F.setBold(fStyle == iemsFlatAndWide);
  setFont(F);
}

QString TDerorIrFolderMView::TextOf(TIEMDefaultText Kind, const TEntry& E) const {
  switch (Kind) {
    case iedtFilename: return QFileInfo(QStr(E.FileName)).fileName();
    case iedtFilenameNoExt: return BaseName(E.FileName);
    case iedtFileEditDateTime:
      return QLocale().toString(QDateTime::fromSecsSinceEpoch(E.Modified), QLocale::ShortFormat);
    case iedtImageDimAndSize:
      // The width stays 0 until LoadNext has read the file; up to then only the file size is
      // shown.
      return E.Width > 0 ? QStringLiteral("%1 x %2  %3").arg(E.Width).arg(E.Height).arg(QLocale().formattedDataSize(E.Size))
                         : QLocale().formattedDataSize(E.Size);
    default: return {};
  }
}

QString TDerorIrFolderMView::ItemText(const TEntry& E) const {
  QStringList Lines;
  for (TIEMDefaultText K : {fTop, fInfo, fBottom}) {
    QString T = TextOf(K, E);
    if (!T.isEmpty()) Lines << T;
  }
  return Lines.join(fStyle == iemsColumns ? QStringLiteral("    ") : QStringLiteral("\n"));
}

QIcon TDerorIrFolderMView::Decorate(const QImage& Thumb) const {
  QPixmap Canvas(ThumbWidth + 2 * kShadow, ThumbHeight + 2 * kShadow);
  Canvas.fill(Qt::transparent);
  QPainter P(&Canvas);
  // Fits the picture into the thumbnail area with its aspect kept: 300 x 200 in 120 x 100 becomes
  // 120 x 80, placed at x 4 and y 14.
  QSize S = Thumb.size().scaled(QSize(ThumbWidth, ThumbHeight), Qt::KeepAspectRatio);
  QRect R(QPoint(kShadow + (ThumbWidth - S.width()) / 2, kShadow + (ThumbHeight - S.height()) / 2), S);
  // Four translucent rectangles, shifted by 4 down to 1 pixels, overlap to a shadow that is
  // darkest next to the picture. They are drawn first so that the picture covers them.
  if (fShadow)
    for (int i = kShadow; i > 0; --i)
      P.fillRect(R.translated(i, i), QColor(0, 0, 0, 30));
  P.setRenderHint(QPainter::SmoothPixmapTransform);
  P.drawImage(R, Thumb);
  return QIcon(Canvas);
}

// One thumbnail per tick, so the window stays responsive while a folder fills.
void TDerorIrFolderMView::LoadNext() {
  if (fNext >= (int)fEntries.size()) {
    fLoader.stop();
    return;
  }
  int Index = fNext++;
  TEntry& E = fEntries[(size_t)Index];
  TIEBitmap Bitmap;
  TIOParams Params;
  bool Ok = false;
  try {
    TFileStream S(E.FileName, fmOpenRead | fmShareDenyNone);
    Ok = LoadScaledImageFromStream(Bitmap, S, 0, ThumbWidth, ThumbHeight, EnableAdjustOrientation, &Params);
  } catch (const std::exception&) {
    // A file that throws while being opened or decoded counts as unreadable, and loading goes on
    // with the next one.
    Ok = false;
  }
  if (Ok) {
    // These are the dimensions of the stored image, not of the scaled bitmap; the text is rebuilt
    // to show them.
    E.Width = Params.OriginalWidth;
    E.Height = Params.OriginalHeight;
    item(Index)->setText(ItemText(E));
    item(Index)->setIcon(Decorate(IEBitmapToQImage(Bitmap)));
  } else if (OnWrongImage && OnWrongImage(Bitmap, Index)) {
    item(Index)->setIcon(Decorate(IEBitmapToQImage(Bitmap)));
  } else if (IOOptionsEx & ieixRemoveCorrupted) {
    // Entry and row go together to stay in step, and E must not be used after the erase. takeItem
    // hands over ownership, hence the delete. The next file moves into this place, so fNext steps
    // back: if index 2 fails, fNext goes from 3 to 2.
    fEntries.erase(fEntries.begin() + Index);
    delete takeItem(Index);
    --fNext;
  }
  // Removing the last remaining entry would otherwise divide by zero. The share is of the entries
  // still listed: 3 of 8 gives 37.
  if (!fEntries.empty()) emit DrawProgress((int)((int64_t)fNext * 100 / (int64_t)fEntries.size()));
  if (fNext >= (int)fEntries.size()) {
    fLoader.stop();
    emit AllDisplayed();
  }
}

void TDerorIrFolderMView::mouseDoubleClickEvent(QMouseEvent* Event) {
  // The base class handles the event first; DblClick then follows even for a double click beside
  // the items.
  QListWidget::mouseDoubleClickEvent(Event);
  emit DblClick();
}
