// The thumbnail (multi-image) view as the multi-image input/output component
// sees it.
//
// Views are Qt widgets; the image library does not use Qt Widgets, so a
// TDerorIrMIO reaches its attached view only through this interface. A view
// keeps its container (TIEMultiBitmap, with the per-image parameters) in step
// with its images: every operation below that inserts, deletes or stores an
// image does the same to the container. All calls come from the thread that
// owns the view.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "front/ieview.h"
#include "record/ieprogress.h"

class TIEBitmap;
class TIEMultiBitmap;
class TStream;

class TIEMultiView {
public:
  virtual ~TIEMultiView() = default;

  // The view's container (its images' delays, backgrounds, parameters).
  virtual TIEMultiBitmap& MViewContainer() = 0;
  virtual int ImageCount() = 0;
  // The selected image, -1 when none is selected.
  virtual int SelectedImage() = 0;
  // The selected images in the order they were selected.
  virtual int MultiSelectedImagesCount() = 0;
  virtual int GetMultiSelectedImages(int Index) = 0;

  // An empty image before Idx (at the end when Idx >= ImageCount); it is
  // never filled from a file by the view itself.
  virtual void InsertImageEx(int Idx) = 0;
  virtual void DeleteImage(int Idx) = 0;
  // Stores a copy of Bitmap as image Idx.
  virtual void SetIEBitmapEx(int Idx, const TIEBitmap& Bitmap) = 0;
  // Copies image Idx into Dest; empties Dest when the view has no pixels for
  // it.
  virtual void CopyToIEBitmap(int Idx, TIEBitmap& Dest) = 0;
  // The image to work on, until ReleaseBitmap. FullResolution: an image the
  // view shows from a file (a thumbnail) is read again from the file at its
  // own size. Null when the view has no image Idx.
  virtual TIEBitmap* GetTIEBitmap(int Idx, bool FullResolution) = 0;
  virtual void ReleaseBitmap(int Idx, bool SaveChanges) = 0;
  // Reads frame Frame of the file (or of the stream from its position) of
  // type FileType into image Idx and its parameters; true on success.
  virtual bool SetImageFromFile(int Idx, const std::string& FileName, int Frame, int FileType) = 0;
  virtual bool SetImageFromStream(int Idx, TStream& Stream, int Frame, int FileType) = 0;
  // The reader's warnings of the last SetImageFromFile or SetImageFromStream
  // and their kinds (record/ieprogress.h), moved out; none by default.
  virtual void TakeLoadWarnings(std::vector<std::string>& Warnings, std::vector<TIEWarnKind>& Kinds) {}
  // "name::frame": the view reads the image when it is first shown.
  virtual void SetImageFileName(int Idx, const std::string& Name) = 0;
  virtual void SetImageBottomText(int Idx, const std::string& Text) = 0;

  // Repaints are held between LockPaint and the matching UnlockPaint.
  virtual void LockPaint() = 0;
  virtual void UnlockPaint() = 0;
  // Publishes changed images (update reason ieurIO, Update, ImageChange).
  virtual void UpdateFromIO() = 0;
  virtual void SetProgressTask(TIETask Task) = 0;
  // The view's OnImageLoaded: whether one is assigned, and raising it.
  virtual bool HasImageLoadedHandler() = 0;
  virtual void DoImageLoaded(int Idx) = 0;

  // Called with the view about to be destroyed (the handle is given back to
  // RemoveDestroyHandler).
  virtual void* AddDestroyHandler(std::function<void()> Handler) = 0;
  virtual void RemoveDestroyHandler(void* Handle) = 0;
};
