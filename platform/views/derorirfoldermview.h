// TDerorIrFolderMView: the thumbnail view of one folder. It lists the files
// of its folder that fit its file types, sorted as asked, and loads their
// thumbnails through the image library one after the other on the view's
// own thread (no thread pool), reporting progress and the end of loading.
// A file that cannot be read is offered to OnWrongImage (which may put a
// picture in its place) and is otherwise left out when ieixRemoveCorrupted
// is set.
#pragma once

#include <QColor>
#include <QListWidget>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imageio/ieview.h"

class TIEBitmap;

enum TIEFolderFileTypes { iefAllImages, iefCustom };
enum TIESortBy { iesbFilename, iesbFileType, iesbFileExtension, iesbFileSize, iesbCreateDate, iesbEditDate };
enum TIEMStyle { iemsFlat, iemsFlatAndWide, iemsColumns };
enum TIEMDefaultText { iedtNone, iedtFilename, iedtFilenameNoExt, iedtFileEditDateTime, iedtImageDimAndSize };
constexpr unsigned ieixRemoveCorrupted = 1;

class TDerorIrFolderMView : public QListWidget, public TIEView {
  Q_OBJECT
public:
  explicit TDerorIrFolderMView(QWidget* Parent = nullptr);
  ~TDerorIrFolderMView() override;

  // ---- folder and file types ----
  std::string Folder() const { return fFolder; }
  // Lists Folder (a trailing "/" is dropped) and raises FolderChanged.
  void SetFolder(const std::string& Folder);
  // Lists the folder again.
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
  bool EnableSoftShadow() const { return fShadow; }
  void SetEnableSoftShadow(bool Value);
  bool ShowThumbnailHint() const { return fHints; }
  void SetShowThumbnailHint(bool Value);
  unsigned IOOptionsEx = ieixRemoveCorrupted;
  bool AutoRefresh = true;
  int ThumbWidth = 120;
  int ThumbHeight = 100;
  bool EnableAdjustOrientation = false;
  // Colours of the thumbnails.
  void SetThumbnailColors(const QColor& Background, const QColor& SelectedBackground, const QColor& Text);

  // ---- items ----
  int ImageCount() const { return count(); }
  std::string ImageFileName(int Index) const;   // "" out of range
  int ImageIndexOf(const std::string& FileName) const;
  int SelectedImage() const;
  void SetSelectedImage(int Index);
  int MultiSelectedImagesCount() const;
  std::vector<int> MultiSelectedImages() const;
  void DeselectNone();
  void ClearImages();
  // Whether every thumbnail of the list has been loaded.
  bool AllLoaded() const { return fNext >= count(); }

  // A picture for an unreadable file: fill Bitmap and answer true.
  std::function<bool(TIEBitmap& Bitmap, int Index)> OnWrongImage;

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
  void DrawProgress(int Percent);

protected:
  void mouseDoubleClickEvent(QMouseEvent* Event) override;

private:
  struct TEntry {
    std::string FileName;
    int64_t Size = 0;
    int64_t Created = 0, Modified = 0;  // seconds since the epoch
    int Width = 0, Height = 0;          // of the image, once loaded
  };
  void Relist();
  void Sort(std::vector<TEntry>& Entries) const;
  void ApplyStyle();
  void LoadNext();
  QString ItemText(const TEntry& E) const;
  QString TextOf(TIEMDefaultText Kind, const TEntry& E) const;
  QIcon Decorate(const QImage& Thumb) const;

  std::string fFolder;
  TIEFolderFileTypes fFileTypes = iefAllImages;
  std::string fMask, fExclusion;
  TIESortBy fSort = iesbFilename;
  TIEMStyle fStyle = iemsFlat;
  TIEMDefaultText fTop = iedtImageDimAndSize, fInfo = iedtFilenameNoExt, fBottom = iedtFilename;
  bool fShadow = false, fHints = true;
  int fLock = 0;
  bool fPending = false;
  std::vector<TEntry> fEntries;
  int fNext = 0;
  QTimer fLoader;

  // ---- multi-image input/output and printing (derorirfoldermview_mio.cpp) ----
public:
  // The view's input/output component, made (attached to the view) on first
  // request; its container is kept in step with the view's images.
  class TDerorIrMIO* MIO();
  // Prints every image of the view at full size, one per page (a file's
  // picture is read again from the file), fitted to the page with its
  // aspect kept. False when no image could be printed.
  bool PrintImages(class QPrinter& Printer);
  // The print preview of the view's images; true when it was printed.
  bool DoPrintPreviewDialog(const std::string& TaskName, bool PrintAnnotations, const std::string& Caption,
                            bool PrintThumbnails);

private:
  class TMViewLink;
  struct TMIOState;
  struct TMIOStateDeleter {
    void operator()(TMIOState* State) const;
  };
  std::unique_ptr<TMIOState, TMIOStateDeleter> fMIOState;
};
