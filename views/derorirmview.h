// TDerorIrMView: a thumbnail list of files the caller appends one by one (the
// same file may appear several times). Thumbnails are decoded off the GUI
// thread in a small pool and posted back; until one arrives the item shows a
// loading mark, a file that cannot be read shows the unknown-format mark.
// Each item shows the file's modification date and time above and its name
// below the thumbnail; small images are stretched to the box like large ones
// are shrunk.
//
// Index accessors are total: an index outside the list gives an empty name.
#pragma once

#include <QColor>
#include <QImage>
#include <QListWidget>

#include <cstdint>
#include <string>
#include <vector>

class QThreadPool;

class TDerorIrMView : public QListWidget {
  Q_OBJECT
public:
  explicit TDerorIrMView(QWidget* Parent = nullptr);
  ~TDerorIrMView() override;

  int ThumbWidth = 170;
  int ThumbHeight = 120;
  bool ShowThumbnailHint = true;
  // Cell background, selected cell background, text and selected text.
  void SetThumbnailColors(const QColor& Background, const QColor& SelectedBackground, const QColor& Text,
                          const QColor& SelectedText);

  // Appends an entry for FileName and starts its thumbnail; the new index.
  int AppendImage(const std::string& FileName);
  int ImageCount() const { return (int)fEntries.size(); }
  std::string GetImageFileName(int Index) const;
  // Every entry's file name in list order.
  std::vector<std::string> FileNames() const;
  // Removes the selected entries (the others keep their order).
  void DeleteSelectedImages();
  void Clear();

  int SelectedImage() const { return currentRow(); }
  void SetSelectedImage(int Index);
  // Selected indexes, ascending.
  std::vector<int> MultiSelectedImages() const;
  // The two texts of item Index (top: modification date and time; bottom:
  // the file's name) and its thumbnail (null before it is in or when the
  // file could not be read).
  QString TopText(int Index) const;
  QString BottomText(int Index) const;
  QImage ImageThumbnail(int Index) const;
  // Item Index's file was written: its top text gives the new time.
  void FileChanged(int Index);
  bool IsLoaded(int Index) const;
  // Blocks (processing events) until every thumbnail is in or Ms passed.
  bool WaitAllLoaded(int Ms);

signals:
  // The user made Index the current entry.
  void ImageSelect(int Index);

private:
  class TDelegate;
  struct TEntry {
    uint64_t Id = 0;
    std::string FileName;
    QString Top, Bottom;
    bool Loaded = false, Failed = false;
    QImage Thumb;
  };
  int IndexOfId(uint64_t Id) const;
  static QString FileTimeText(const std::string& FileName);
  void Done(uint64_t Id, const QImage& Thumb);

  QThreadPool* fPool;
  std::vector<TEntry> fEntries;
  uint64_t fNextId = 1;
  QColor fBack{Qt::white}, fSelBack{0xCC, 0xE8, 0xFF}, fText{Qt::black}, fSelText{Qt::black};
};
