// The EXIF side of the parameters: a maker note read in both byte orders,
// its typed values, written back and relocated; the TIFF header search of
// camera files; an EXIF block parsed into a parameter record.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "record/ietagshandler.h"
#include "record/ieexif.h"
#include "record/ioparams.h"
#include "rtlexcept.h"
#include "rtlstreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > 0x7FFFFFFF) return 0;
  const int32_t Len = (int32_t)Size;
  for (bool le : {true, false}) {
    TIEMemStream In(Data, Len);
    TIETagsHandler H;
    H.ReadFromStream(In, Len, le, 0, false);
    for (int i = 0; i < H.NumTags(); i++) {
      const uint16_t t = H.Tag(i).IdTag;
      H.GetString(t);
      H.GetIntegerIndexed(t, 3);
      H.GetRationalIndexed(t, 1, 0);
      H.GetRawData(t);
    }
    TMemoryStream Out;
    H.WriteToStream(Out, 0);
    TMemoryStream Copy;
    Copy.WriteBuffer(Data, Len);
    TIETagsHandlerRelocator(Copy, 0, 1000, le).Relocate();
  }
  TIEMemStream Search(Data, Len);
  FindTiffHeaderInStream(Search);
  try {
    TIOParams P;
    ReadExifBlock(Data, Len, P, false);
  } catch (const Exception&) {
  }
  return 0;
}
