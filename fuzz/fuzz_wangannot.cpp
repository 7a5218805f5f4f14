// Imaging annotation tag bytes: the marks read from the input, converted to
// vector objects and back, and written anew and read again (every mark read
// must come back).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codecs/document/ievectorfile.h"
#include "record/iexBitmaps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > (1u << 20)) return 0;
  TIEImagingAnnot Marks;
  Marks.LoadFromStandardBuffer(Data, (int32_t)Size);
  TIEVObjects Objects;
  Marks.CopyToVObjects(Objects);
  TIEImagingAnnot FromObjects;
  FromObjects.CopyFromVObjects(Objects);
  if (Marks.ObjectsCount() == 0) return 0;
  Marks.GetObject(0);  // counts as a change: the marks are written anew
  const std::vector<uint8_t> Out = Marks.SaveToStandardBuffer();
  TIEImagingAnnot Back;
  Back.LoadFromStandardBuffer(Out.data(), (int32_t)Out.size());
  if (Back.ObjectsCount() != Marks.ObjectsCount()) abort();
  return 0;
}
