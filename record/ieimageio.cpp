// A whole load or save through the front's component.
#include "record/ieimageio.h"

#include "platform/rtl/rtlexcept.h"

std::unique_ptr<TIEImageIO> IENewImageIO(TIEBitmap* Bitmap) {
  if (IEImageIOMaker == nullptr)
    throw EIEException("Image input/output: the component that loads and saves whole images is not part of the program");
  return IEImageIOMaker(Bitmap);
}
