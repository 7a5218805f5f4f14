// A minimal image view for tests of the input/output component: one bitmap,
// no window. Tests that record more derive from it.
#pragma once

#include "front/ieview.h"
#include "platform/bitmap/iebitmap.h"

namespace lmrtest {

class TFakeView : public TIEView {
public:
  TIEBitmap Bitmap;
  TIEBitmap* GetIEBitmap() override { return &Bitmap; }
  bool HasParentWindow() override { return false; }
  void PostViewMessage(uint32_t, intptr_t, intptr_t) override {}
  void SetUpdateReason(TIEUpdateReason) override {}
  void Update() override {}
  void ImageChange() override {}
  int32_t GetBackground() override { return 0; }
  void SetBackground(int32_t) override {}
  void* RegisterBitmapChangeEvent(TIEBitmapChangeCallback) override { return this; }
  void RemoveBitmapChangeEvent(void*) override {}
  bool IsDerorIrView() override { return true; }
};

}  // namespace lmrtest
