// The DICOM tag-list stream: load, then a saved copy must load back whole.
#include <cstddef>
#include <cstdint>

#include "record/ieDicomTags.h"
#include "rtlexcept.h"
#include "rtlstreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIEDicomTags Tags;
  try {
    TIEMemStream Stream(Data, (int64_t)Size);
    Tags.LoadFromStream(Stream);
  } catch (const Exception&) {
    return 0;
  }
  for (int i = 0; i < Tags.Count(); i++) Tags.GetTagString(i);

  TMemoryStream Saved;
  Tags.SaveToStream(Saved);
  Saved.SetPosition(0);
  TIEDicomTags Copy;
  Copy.LoadFromStream(Saved);
  if (Copy.Count() != Tags.Count()) __builtin_trap();
  return 0;
}
