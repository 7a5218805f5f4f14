// The annotation conversions that take a vector view: the marks of a TIFF
// page and the image pack's annotation block to and from a DEvoduZaZevi.
// The mappings themselves work on the view's object list
// (record/iexBitmaps.cpp); these only find and refresh the view.
#include "record/iexBitmaps.h"
#include "devoduzazevi.h"
#include "front/deroririo.h"
#include "record/ioparams.h"
#include "rtlexcept.h"

namespace {

// Target, or with none the view attached to the input/output component
// that owns Params; anything but a vector view is refused.
DEvoduZaZevi& VectorView(TIEView* Target, const TIOParams* Params) {
  auto* View = dynamic_cast<DEvoduZaZevi*>(IEAnnotationTarget(Target, Params));
  if (View == nullptr) throw EIEException("Target not a DEvoduZaZevi");
  return *View;
}

}  // namespace

void TIEImagingAnnot::CopyToDEvoduZaZevi(TIEView* Target) const {
  DEvoduZaZevi& View = VectorView(Target, fParent);
  CopyToVObjects(View.Objects());
  View.update();
}

void TIEImagingAnnot::CopyFromDEvoduZaZevi(TIEView* Target) {
  CopyFromVObjects(VectorView(Target, fParent).Objects());
}

// Layer data is not vector objects: it goes to views through the layer
// conversion, not here.
void TIEDerorIrAnnot::CopyFromDEvoduZaZevi(TIEView* Target) {
  CopyFromVObjects(VectorView(Target, fParent).Objects());
}
