// TIEMultiBitmap: the multi-image container of thumbnail views and of the
// multi-image input/output component. It holds a list of images (each a
// TIEBitmap, or empty until something is stored), a delay in milliseconds and
// a background colour per image, the Modified flag, and a list of per-image
// parameters that it keeps in step with the images.
//
// The parameter list is of a higher layer (the image library's TIOMultiParams),
// so the container sees it through TIEMultiBitmapParams and forwards every
// change of the image list to it as the change notification codes below.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "iebitmap.h"

// Change notification codes sent to the parameter list.
enum : int {
  iemuInsert = 1,    // Idx: an empty slot before Idx (at the end when Idx >= count)
  iemuDelete = 2,    // Idx: the slot is removed
  iemuMove = 3,      // Idx to ExtraParam
  iemuSwap = 4,      // Idx and ExtraParam
  iemuMoveGroup = 5, // IndexGroup to start at ExtraParam
  iemuClear = 6,
  iemuAllocate = 7,  // ExtraParam slots at least
};

// The per-image parameter list as the container sees it.
class TIEMultiBitmapParams {
public:
  virtual ~TIEMultiBitmapParams() = default;
  virtual void UpdateEx(int Operation, int Idx, int ExtraParam, const std::vector<int>& IndexGroup) = 0;
};

class TIEMultiBitmap {
public:
  TIEMultiBitmap() = default;
  TIEMultiBitmap(const TIEMultiBitmap&) = delete;
  TIEMultiBitmap& operator=(const TIEMultiBitmap&) = delete;

  int Count() const { return (int)fImages.size(); }

  // Inserts an empty image before Idx (clamped to 0..Count); returns where.
  int InsertImage(int Idx);
  int AppendImage() { return InsertImage(Count()); }
  // Removes image Idx; nothing outside 0..Count-1.
  void DeleteImage(int Idx);
  void Clear();

  // Stores a copy of Bitmap as image Idx (nothing outside the list).
  void SetImage(int Idx, const TIEBitmap& Bitmap);
  // Stores Bitmap itself as image Idx: its pixels move into the container
  // and Bitmap is left empty (outside the list nothing happens).
  void SetImage(int Idx, TIEBitmap&& Bitmap);
  // Copies image Idx into Dest (an empty image or an index outside the list
  // empties Dest); false when there was nothing to copy.
  bool CopyToIEBitmap(int Idx, TIEBitmap& Dest) const;
  // The image itself, made empty first when missing; null outside the list.
  // Pair with ReleaseBitmap.
  TIEBitmap* GetTIEBitmap(int Idx);
  // SaveChanges marks the container modified.
  void ReleaseBitmap(int Idx, bool SaveChanges);
  // Whether image Idx holds pixels.
  bool HasImage(int Idx) const;

  int32_t ImageDelayTime(int Idx) const;  // milliseconds; 0 outside the list
  void SetImageDelayTime(int Idx, int32_t Milliseconds);
  void SetImageBackground(int Idx, int32_t Color);

  // The loaders' hint that Count more images of Width x Height at BitCount
  // bits follow. Images are allocated one by one as they are stored, so the
  // hint reserves nothing.
  void PrepareSpaceFor(int Width, int Height, int BitCount, int Count);

  // Set by every change of the images; a load clears it when it ends.
  bool Modified = false;
  // Raised by loaders after an image was stored (Sender, Index).
  std::function<void(TIEMultiBitmap* Sender, int Index)> OnImageLoaded;

  // The per-image parameters, null until a list is attached. An attached
  // list is brought to the current number of images.
  TIEMultiBitmapParams* ParamsList() const { return fParams.get(); }
  void SetParamsList(std::unique_ptr<TIEMultiBitmapParams> List);

private:
  struct TSlot {
    std::unique_ptr<TIEBitmap> Image;
    int32_t Delay = 0;
    int32_t Background = 0;
  };
  bool Valid(int Idx) const { return Idx >= 0 && Idx < Count(); }
  void Notify(int Operation, int Idx, int ExtraParam);

  std::vector<TSlot> fImages;
  std::unique_ptr<TIEMultiBitmapParams> fParams;
};
