// TIEImageList: the images of a folder with their file names, for a flow.
// FillFromDirectory lists the folder at once and loads the images on worker
// threads, each scaled down to the load size the caller set (a JPEG through
// the decoder's own scaling), so a list of large photographs holds pictures
// of about screen size, not the photographs. Until its load ends an image is
// empty; a file that cannot be read leaves the list once its load failed, as
// the thumbnail views drop unreadable files (OnImageRemoved). The list and its images
// belong to the thread that made the list: the loaded pictures are handed
// over there, each announced through OnImageLoaded.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TIEBitmap;

class TIEImageList : public QObject {
  Q_OBJECT
public:
  explicit TIEImageList(QObject* Parent = nullptr);
  ~TIEImageList() override;

  // The files FillFromDirectory takes from Folder: the regular files whose
  // extension names a readable image format (videos excluded), ordered by
  // name as a person orders them (numbers by value: "img2" before
  // "img10"), the first Limit of them (Limit 0 or less: none), full paths.
  static std::vector<std::string> ListDirectory(const std::string& Folder, int Limit);

  // Images are loaded to fit Width x Height (either 0 or less: full size).
  void SetLoadSize(int Width, int Height);
  int LoadWidth() const { return fLoadWidth; }
  int LoadHeight() const { return fLoadHeight; }

  // Empties the list, then lists Folder (ListDirectory) and starts loading.
  void FillFromDirectory(const std::string& Folder, int Limit);
  // Stops the loads under way (waiting for the files being read) and
  // empties the list.
  void Clear();
  int ImageCount() const { return (int)fEntries.size(); }
  // The image at Index (empty while it loads or when it could not be read);
  // null out of range. The list keeps it.
  TIEBitmap* GetImage(int Index);
  std::string GetFilename(int Index) const;
  // Whether every load has ended and its image was handed over.
  bool AllLoaded() const;
  // Waits until every load has ended and hands the images over.
  void WaitForLoads();

  // After the load of image Index ended with a picture.
  std::function<void(int Index)> OnImageLoaded;
  // After the file at Index could not be read and left the list (the
  // images after it moved one place down).
  std::function<void(int Index)> OnImageRemoved;

private:
  struct TJob;
  struct TEntry {
    std::string FileName;
    std::unique_ptr<TIEBitmap> Image;
    bool Done = false;
    int Job = 0;  // its place in the job's list of files
  };
  void Deliver();
  std::vector<TEntry> fEntries;
  std::shared_ptr<TJob> fJob;
  int fLoadWidth = -1, fLoadHeight = -1;
};
