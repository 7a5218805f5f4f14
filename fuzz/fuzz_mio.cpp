// Loads every frame of the input (a GIF or a TIFF by content) into a
// multi-image container: the GIF frames composed onto one screen, the TIFF
// pages with damaged pages kept, then writes them all back as the same type.
#include <cstddef>
#include <cstdint>

#include "front/derorirmio.h"
#include "record/iefiletypes.h"
#include "rtlexcept.h"
#include "rtlstreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > (1u << 24)) return 0;
  TIEMemStream s(Data, (int64_t)Size);
  TDerorIrMIO m;
  m.AllowMalformedPages = Size > 0 && (Data[Size - 1] & 1) != 0;
  try {
    const int type = Size > 0 && Data[0] == 'G' ? ftGIF : ftTIFF;
    m.LoadFromStream(s, type);
    if (m.IEMBitmap()->Count() > 0 && m.IEMBitmap()->Count() <= 8) {
      TMemoryStream out;
      m.SaveToStream(out, type, false);
    }
  } catch (const Exception&) {
    // A corrupt Deflate strip raises, as the reader's contract says.
  }
  return 0;
}
