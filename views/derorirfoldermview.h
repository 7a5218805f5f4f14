// TDerorIrFolderMView: the thumbnail view of one folder. It lists the files
// of its folder that fit its file types, sorted as asked, and decodes their
// thumbnails off the GUI thread in a small pool (visible items first, one
// TDerorIrIO per job, at thumbnail size). Results are posted back to the
// GUI thread; each item then holds its thumbnail and the TIOParams of the
// file (type, size, EXIF). A cache of the last thumbnails, keyed by name,
// size and modification time, makes relisting cheap.
//
// Events: FolderChanged after a change of folder or of the file types;
// AllDisplayed once per listing, after the last thumbnail arrived (also for
// an empty listing, and for RefreshFileList, which raises no FolderChanged);
// DrawProgress while thumbnails arrive. A file that cannot be read leaves
// the list when ieixRemoveCorrupted is set; otherwise it stays, with the
// picture OnWrongImage may give it. A document refused for want of a
// password is not broken: it always stays.
//
// Index accessors are total: an index outside the list gives an empty name
// or null parameters, and selects nothing.
#pragma once

#include <QCollator>
#include <QColor>
#include <QImage>
#include <QListWidget>
#include <QPoint>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "front/ieview.h"
#include "ieprintpreview.h"

class QThreadPool;
class TIEBitmap;
class TIOParams;

enum TIEFolderFileTypes { iefAllImages, iefCustom };
enum TIESortBy { iesbFilename, iesbFileType, iesbFileExtension, iesbFileSize, iesbCreateDate, iesbEditDate };
enum TIEMStyle { iemsFlat, iemsFlatAndWide, iemsColumns };
enum TIEMDefaultText { iedtNone, iedtFilename, iedtFilenameNoExt, iedtFileEditDateTime, iedtImageDimAndSize };
constexpr unsigned ieixRemoveCorrupted = 1;

// The MIME type of the internal index list a drag of thumbnails carries
// (decimal indexes, one a line), for drop targets inside the program.
extern const char* const IEThumbIndexMimeType;

// The order of file and folder names: natural (numbers by value), case
// insensitive, by the user's locale (English rules under the C locale).
QCollator IENameCollator();

class TDerorIrFolderMView : public QListWidget, public TIEView {
  Q_OBJECT
public:
  explicit TDerorIrFolderMView(QWidget* Parent = nullptr);
  ~TDerorIrFolderMView() override;

  // Number of thumbnails the cache keeps.
  static constexpr int CacheCapacity = 4000;

  // ---- folder and file types ----
  std::string Folder() const { return fFolder; }
  // Lists Folder (trailing "/" dropped; "/" stays) and raises FolderChanged.
  void SetFolder(const std::string& Folder);
  // Lists the folder again; raises AllDisplayed (not FolderChanged) when the
  // thumbnails are in.
  void RefreshFileList();
  TIEFolderFileTypes FileTypes() const { return fFileTypes; }
  void SetFileTypes(TIEFolderFileTypes Value);
  // Comma-separated extensions without dots (lower case).
  void SetFileTypesMask(const std::string& Mask);
  void SetExclusionMask(const std::string& Mask);
  std::string FileTypesMask() const { return fMask; }
  std::string ExclusionMask() const { return fExclusion; }
  // Whether FileName belongs in the list under the file types.
  bool Matches(const std::string& FileName) const;

  // Updates are held while locked; changes of folder, types or order made
  // meanwhile are applied once at the last unlock.
  void LockUpdate();
  void UnlockUpdate();

  // ---- order and look ----
  TIESortBy SortOrder() const { return fSort; }
  void SetSortOrder(TIESortBy Value);
  TIEMStyle Style() const { return fStyle; }
  void SetStyle(TIEMStyle Style, TIEMDefaultText Top, TIEMDefaultText Info, TIEMDefaultText Bottom);
  TIEMDefaultText TopText() const { return fTop; }
  TIEMDefaultText InfoText() const { return fInfo; }
  TIEMDefaultText BottomText() const { return fBottom; }
  // Text block width of the wide style (-1: automatic) and the column widths
  // (top, bottom, info) of the columns style.
  int TextBlockWidth() const;
  std::vector<int> ColumnWidths() const { return {250, 150, 150}; }
  bool TopTextBold() const { return fStyle == iemsFlatAndWide; }
  // The three texts of item Index (top, info, bottom) as drawn.
  std::vector<QString> ItemTexts(int Index) const;
  bool EnableSoftShadow() const { return fShadow; }
  void SetEnableSoftShadow(bool Value);
  bool ShowThumbnailHint() const { return fHints; }
  void SetShowThumbnailHint(bool Value);
  unsigned IOOptionsEx = ieixRemoveCorrupted;
  bool AutoRefresh = true;
  // Files added, removed or replaced in the listed folder (a save, a
  // lossless turn, a deletion) are listed again once the folder has been
  // quiet for WatchDelayMs, the selection kept by name (a current file that
  // went hands its place to the nearest selected file still there, else to
  // the nearest file); ContentsChanged, then AllDisplayed follow. A change
  // that leaves the listed files alike (the program's temporary files come
  // and go) lists nothing. A view emptied by ClearImages stays empty.
  // Writing into a file raises nothing in the folder: while a listed file
  // is fresh (modified within the last SettleMs) the folder is looked at
  // again every WatchDelayMs, so a file listed half written (a slow copy)
  // is listed again with its final contents.
  bool WatchFolderFiles = true;
  // Lists the folder again as the watcher does, whatever changed (a new
  // IOOptionsEx): the current item and the selection kept by name.
  void RelistKeepingSelection();
  // The password a locked document of the folder opens with: its thumbnail,
  // the failure picture so far, is made again with it (and later with
  // every listing).
  void SetDocumentPassword(const std::string& FileName, const std::string& Password);
  static constexpr int WatchDelayMs = 300;
  static constexpr int SettleMs = 2000;
  int ThumbWidth = 120;
  int ThumbHeight = 100;
  bool EnableAdjustOrientation = false;
  // Colours of the thumbnails.
  // Colours of the thumbnails: cell background, selected cell background,
  // text, selected text, and the thumbnail border (internal border too).
  void SetThumbnailColors(const QColor& Background, const QColor& SelectedBackground, const QColor& Text,
                          const QColor& SelectedText, const QColor& Border);
  QColor ThumbnailBackground() const { return fThumbBack; }
  QColor SelectedBackground() const { return fSelBack; }

  // ---- items ----
  int ImageCount() const { return (int)fEntries.size(); }
  std::string ImageFileName(int Index) const;
  int64_t ImageFileSize(int Index) const;     // -1 out of range
  int64_t ImageEditDate(int Index) const;     // msecs since the epoch; 0 out of range
  int64_t ImageCreateDate(int Index) const;   // birth time, else modification time
  // The parameters read with the thumbnail (null before it is in, or out of
  // range).
  const TIOParams* ImageParams(int Index) const;
  // The thumbnail as shown (null image before it is in).
  QImage ImageThumbnail(int Index) const;
  int ImageIndexOf(const std::string& FileName) const;
  int SelectedImage() const;
  // Makes Index the current item; an index outside the list selects nothing.
  void SetSelectedImage(int Index);
  int MultiSelectedImagesCount() const;
  // Selected indexes in the order they were selected.
  std::vector<int> MultiSelectedImages() const;
  bool IsSelected(int Index) const;
  void SelectImage(int Index, bool Selected);
  void DeselectNone();
  void ClearImages();
  // Whether every thumbnail of the listing has arrived.
  bool AllLoaded() const { return fDone >= (int)fEntries.size(); }
  // Blocks (processing events) until the listing is in or Ms have passed.
  bool WaitAllLoaded(int Ms);

  // A picture for an unreadable file that stays in the list (the option
  // ieixRemoveCorrupted is clear): fill Bitmap and answer true. Runs on the
  // GUI thread.
  std::function<bool(TIEBitmap& Bitmap, int Index)> OnWrongImage;
  // Optional loader tried before the image library (e.g. a video's first
  // frame); runs on a pool thread and must be safe there.
  std::function<bool(const std::string& FileName, int MaxWidth, int MaxHeight, QImage& Out)> FrameLoader;

  // ---- items without a file (objects of a portable device) ----
  // Appends an item that stands for ImageID (the caller's number, such as a
  // line of its own list) with Caption as its file-name text; its picture is
  // asked for through OnImageIDRequest. Such items have no file name, size
  // or date; a picture that cannot be had leaves the item without one (it
  // is never removed as corrupted). The new index.
  int AppendImageID(int ImageID, const QString& Caption);
  // The image ID of item Index; -1 for a file's item or out of range.
  int ImageID(int Index) const;
  // The picture of an image-ID item, at most MaxWidth x MaxHeight: fill Out
  // and answer true. Runs on a pool thread, one item at a time per job: what
  // it reads must be safe there (the main window hands it copies).
  std::function<bool(int ImageID, int MaxWidth, int MaxHeight, TIEBitmap& Out)> OnImageIDRequest;

  // ---- TIEView ----
  TIEBitmap* GetIEBitmap() override { return nullptr; }
  bool HasParentWindow() override { return parentWidget() != nullptr; }
  void PostViewMessage(uint32_t, intptr_t, intptr_t) override {}
  void SetUpdateReason(TIEUpdateReason) override {}
  void Update() override { viewport()->update(); }
  void ImageChange() override {}
  int32_t GetBackground() override { return 0xFFFFFF; }
  void SetBackground(int32_t) override {}
  bool IsMultiView() override { return true; }
  void* RegisterBitmapChangeEvent(TIEBitmapChangeCallback) override { return nullptr; }
  void RemoveBitmapChangeEvent(void*) override {}

signals:
  void ImageSelect(int Index);
  void DblClick();
  void FolderChanged();
  void AllDisplayed();
  // The folder was listed again after a change of its files; the current
  // item (if it is still there) and the selection are kept.
  void ContentsChanged();
  void DrawProgress(int Percent);
  // The left button moved far enough from a press on a thumbnail.
  void DragRequested();
  void EnterPressed();

protected:
  void mouseDoubleClickEvent(QMouseEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;
  void scrollContentsBy(int Dx, int Dy) override;

private:
  class TDelegate;
  struct TEntry {
    uint64_t Id = 0;
    std::string FileName;
    int ImageID = -1;  // an item without a file: its number and caption
    QString Caption;
    int64_t Size = 0;
    int64_t Created = 0, Modified = 0;  // msecs since the epoch
    int Width = 0, Height = 0;          // of the image, once loaded
    bool Loaded = false;
    QImage Thumb;
    std::shared_ptr<const TIOParams> Params;
  };
  struct TCacheItem {
    QImage Thumb;
    std::shared_ptr<const TIOParams> Params;
    std::list<std::string>::iterator Use;
  };
  struct TResult;
  void Relist();
  void WatchFolder();
  void FolderFilesChanged();
  // Looks at the folder again soon while one of Listed is fresh.
  void WatchFreshFiles(const std::vector<TEntry>& Listed);
  void Sort(std::vector<TEntry>& Entries) const;
  void ApplyStyle();
  void Schedule();
  void JobDone(uint64_t Generation, const std::shared_ptr<TResult>& R);
  void FinishOne();
  int IndexOfId(uint64_t Id) const;
  QString TextOf(TIEMDefaultText Kind, const TEntry& E) const;
  QString HintOf(const TEntry& E) const;
  static std::string CacheKey(const TEntry& E);
  void CachePut(const std::string& Key, const QImage& Thumb, std::shared_ptr<const TIOParams> Params);
  const TCacheItem* CacheGet(const std::string& Key);

  std::string fFolder;
  TIEFolderFileTypes fFileTypes = iefAllImages;
  std::string fMask, fExclusion;
  TIESortBy fSort = iesbFilename;
  TIEMStyle fStyle = iemsFlat;
  TIEMDefaultText fTop = iedtImageDimAndSize, fInfo = iedtFilenameNoExt, fBottom = iedtFilename;
  bool fShadow = false, fHints = true;
  QColor fThumbBack = Qt::white, fSelBack = QColor(0xFF, 0xFB, 0xF0), fText = Qt::black, fSelText = Qt::black,
         fBorder = QColor(0xC0, 0xC0, 0xC0);
  int fLock = 0;
  bool fPending = false, fPendingFolderChanged = false;
  std::vector<TEntry> fEntries;
  uint64_t fNextId = 1;
  uint64_t fGeneration = 0;
  std::vector<uint64_t> fQueue;  // ids waiting for a job
  int fInFlight = 0;
  int fDone = 0;
  bool fAllSignalled = false;
  bool fListed = false;  // the entries are the folder's listing
  // The folder's matching files as last listed (cache keys: name, size,
  // time), before unreadable ones left: a change the watcher reports that
  // leaves them alike (a temporary file came and went) lists nothing again.
  std::vector<std::string> fListedKeys;
  std::unordered_map<std::string, std::string> fPasswords;
  std::vector<TEntry> ListFolder() const;
  std::vector<uint64_t> fSelOrder;
  QPoint fPressPos;
  bool fPressOnItem = false;
  // Runs a handler of the user's mouse or key input; a change of the
  // current item it made is raised as ImageSelect once it is complete.
  void UserInput(const std::function<void()>& Handle);
  void OrderNewSelection(const std::vector<uint64_t>& Before);
  // Set while ImageSelect reports the user's gesture.
  bool fInUserSelect = false;
  std::unordered_map<std::string, TCacheItem> fCache;
  std::list<std::string> fCacheUse;  // most recent first
  QThreadPool* fPool;
  class QFileSystemWatcher* fWatcher;
  class QTimer* fWatchDelay;
  class QTimer* fSettle;

  // ---- multi-image input/output and printing (derorirfoldermview_mio.cpp) ----
public:
  // The view's input/output component, made (attached to the view) on first
  // request; its container is kept in step with the view's images.
  class TDerorIrMIO* MIO();
  // Prints every image of the view, one per page, fitted to the page with
  // its aspect kept; a file's picture is read again from the file, one at a
  // time, at the size the printer's resolution gives its page. A file that
  // cannot be read gets no page. False when no image could be printed.
  bool PrintImages(class QPrinter& Printer);
  // The same print as work for another thread: what each page needs is
  // taken now (on the GUI thread), the pictures are read and drawn by the
  // work, which stops when its step answers false.
  TIEPrintPreviewDialog::TPrintWork PrintWork(class QPrinter& Printer);
  // Page Page of the preview (the view's image Page) drawn into Area, the
  // printable area in Painter's pixels: the picture read at that size, or
  // why there is none.
  void PaintPreviewPage(class QPainter& Painter, int Page, const class QRectF& Area);
  // The print preview of the view's images, a page for each; true when it
  // was printed. Its texts come from PrintPreviewText (English when it is
  // empty).
  bool DoPrintPreviewDialog(const std::string& TaskName, bool PrintAnnotations, const std::string& Caption,
                            bool PrintThumbnails);
  std::function<std::string(const char* Key)> PrintPreviewText;

private:
  class TMViewLink;
  struct TMIOState;
  struct TMIOStateDeleter {
    void operator()(TMIOState* State) const;
  };
  std::unique_ptr<TMIOState, TMIOStateDeleter> fMIOState;
};
