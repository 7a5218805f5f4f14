// The metadata lists: the marker-list record, IPTC in its standard and
// Photoshop-resource forms and the XMP payload routines, each over the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "record/iemarkers.h"
#include "record/ioparams.h"
#include "rtlexcept.h"
#include "rtlstreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // Keeps the cast to int32_t below from turning negative.
  if (Size > 0x7FFFFFFF) return 0;
  const int32_t Len = (int32_t)Size;

  TIEMarkerList Markers;
  try {
    TIEMemStream Stream(Data, Len);
    Markers.LoadFromStream(Stream);
    for (int i = 0; i < Markers.Count(); i++) {
      const uint8_t* p = Markers.GetMarkerData(i);
      int32_t n = Markers.GetMarkerLength(i);
      // Touches both ends of the reported range; an empty marker is skipped because n - 1 would
      // index -1.
      if (n > 0) (void)(p[0] + p[n - 1]);
      Markers.GetMarkerStream(i);
    }
    Markers.Sort();
  } catch (const Exception&) {
  }

  TIEIPTCInfoList Iptc;
  if (Iptc.LoadFromStandardBuffer(Data, Len)) {
    for (int i = 0; i < Iptc.Count(); i++) Iptc.GetStrings(i);
    Iptc.SaveToStandardBuffer(true);
  }
  // A fresh list and stream, so the record form starts without items or a position left by the
  // standard form.
  try {
    TIEIPTCInfoList Record;
    TIEMemStream Stream(Data, Len);
    Record.LoadFromStream(Stream);
  } catch (const Exception&) {
  }

  // These calls stand outside any try block, so an exception from them ends the run.
  FindXmpPacket(Data, Len);
  std::string Xmp;
  ReadXmpBlock(Data, Len, Xmp);
  TIOParams Params;
  ReadXmpBlock(Data, Len, Params);
  return 0;
}
