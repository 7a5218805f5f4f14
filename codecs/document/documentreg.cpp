// The document codecs' entries of the codec table (codecs/iecodecreg.h): the
// counts of layer and vector object files the annotation blocks ask for.
#include "codecs/iecodecreg.h"

#include <algorithm>
#include <atomic>

#include "codecs/document/ielayerfile.h"
#include "codecs/document/ievectorfile.h"
#include "record/iecodecs.h"

namespace {

int32_t LayersStreamCount(TStream& Stream) {
  TIELayersHeader Header;
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  return IEReadLayersHeader(Stream, Header, nullptr, Progress) ? std::max<int32_t>(Header.LayerCount, 0) : -1;
}

int32_t VObjectsStreamCount(TStream& Stream) {
  TIEVObjects Objects;
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  return IEVObjectsLoadFromStream(Stream, Objects, true, Progress) ? (int32_t)Objects.Items.size() : -1;
}

}  // namespace

void IERegisterDocumentCodecs(TIECodecTable& Table) {
  Table.LayersStreamCount = &LayersStreamCount;
  Table.VObjectsStreamCount = &VObjectsStreamCount;
}
