/*
 * Keeps an ordered list of image slots and mirrors changes of its length to an attached parameter
 * list. Inserting, deleting and clearing alter the slots first, then send a code through Notify,
 * so indexes stay in step. Storing pixels, delays or backgrounds sends nothing.
 */
#include "iemultibitmap.h"

#include <algorithm>

void TIEMultiBitmap::Notify(int Operation, int Idx, int ExtraParam) {
  if (fParams) fParams->UpdateEx(Operation, Idx, ExtraParam, {});
}

int TIEMultiBitmap::InsertImage(int Idx) {
  // With 3 images, Idx 9 becomes 3 and -1 becomes 0; the parameter list gets the clamped index.
  Idx = std::clamp(Idx, 0, Count());
  fImages.insert(fImages.begin() + Idx, TSlot{});
  Notify(iemuInsert, Idx, 0);
  Modified = true;
  return Idx;
}

void TIEMultiBitmap::DeleteImage(int Idx) {
  if (!Valid(Idx)) return;
  fImages.erase(fImages.begin() + Idx);
  Notify(iemuDelete, Idx, 0);
  Modified = true;
}

void TIEMultiBitmap::Clear() {
  fImages.clear();
  Notify(iemuClear, 0, 0);
  Modified = true;
}

void TIEMultiBitmap::SetImage(int Idx, const TIEBitmap& Bitmap) {
  if (!Valid(Idx)) return;
  // The copy is complete before the slot's old image is freed, so Bitmap may be that very image.
  auto copy = std::make_unique<TIEBitmap>();
  copy->Assign(Bitmap);
  fImages[(size_t)Idx].Image = std::move(copy);
  Modified = true;
}

void TIEMultiBitmap::SetImage(int Idx, TIEBitmap&& Bitmap) {
  if (!Valid(Idx)) return;
  auto own = std::make_unique<TIEBitmap>();
  own->MoveFrom(Bitmap);
  fImages[(size_t)Idx].Image = std::move(own);
  Modified = true;
}

bool TIEMultiBitmap::CopyToIEBitmap(int Idx, TIEBitmap& Dest) const {
  if (!HasImage(Idx)) {
    Dest.FreeImage();
    return false;
  }
  Dest.Assign(*fImages[(size_t)Idx].Image);
  return true;
}

// The pointer survives inserting or deleting other slots, which moves only the owning pointers;
// replacing or deleting this image frees it.
TIEBitmap* TIEMultiBitmap::GetTIEBitmap(int Idx) {
  if (!Valid(Idx)) return nullptr;
  std::unique_ptr<TIEBitmap>& img = fImages[(size_t)Idx].Image;
  if (!img) img = std::make_unique<TIEBitmap>();
  return img.get();
}

void TIEMultiBitmap::ReleaseBitmap(int Idx, bool SaveChanges) {
  // Edits are already in the slot, so passing false does not undo them.
  if (SaveChanges && Valid(Idx)) Modified = true;
}

bool TIEMultiBitmap::HasImage(int Idx) const {
  return Valid(Idx) && fImages[(size_t)Idx].Image && !fImages[(size_t)Idx].Image->IsEmpty();
}

int32_t TIEMultiBitmap::ImageDelayTime(int Idx) const { return Valid(Idx) ? fImages[(size_t)Idx].Delay : 0; }

void TIEMultiBitmap::SetImageDelayTime(int Idx, int32_t Milliseconds) {
  if (Valid(Idx)) fImages[(size_t)Idx].Delay = Milliseconds;
}

void TIEMultiBitmap::SetImageBackground(int Idx, int32_t Color) {
  if (Valid(Idx)) fImages[(size_t)Idx].Background = Color;
}

void TIEMultiBitmap::PrepareSpaceFor(int Width, int Height, int BitCount, int ACount) {
  // Each image is allocated when it is stored, so nothing is held back here:
  // a count taken from a file must not size memory before the frames exist.
}

void TIEMultiBitmap::SetParamsList(std::unique_ptr<TIEMultiBitmapParams> List) {
  fParams = std::move(List);
  // A list attached late missed the earlier inserts: with 5 images it is asked for 5 slots.
  if (fParams && Count() > 0) fParams->UpdateEx(iemuAllocate, 0, Count(), {});
}
