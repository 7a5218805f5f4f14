// The EXIF entries a rewrite changes (see exifmerge.h).
#include "codecs/tiff/exifmerge.h"

#include <algorithm>
#include <vector>

#include "record/ietagshandler.h"
#include "codecs/tiff/tiffhandler.h"
#include "record/ioparams.h"
#include "record/tifftags.h"
#include "record/ieexif.h"
#include "platform/rtl/rtlstreams.h"

namespace {

// The GPS directory of a page, or null.
template <class TDir>
TDir* GpsDir(TDir* Page) {
  if (Page == nullptr) return nullptr;
  for (auto& E : Page->Entries)
    if (E.Code == TiffTag::GPSIFD) return E.SubDirs.size() == 1 ? &E.SubDirs[0] : nullptr;
  return nullptr;
}

bool SameValue(const TIETIFFEntry& A, const TIETIFFEntry& B) {
  return A.Code == B.Code && A.Type == B.Type && A.Count == B.Count && A.Data == B.Data;
}

bool SameDir(const TIETIFFDir* A, const TIETIFFDir* B) {
  if (A == nullptr || B == nullptr) return A == B;
  if (A->Entries.size() != B->Entries.size()) return false;
  for (size_t i = 0; i < A->Entries.size(); ++i)
    if (!SameValue(A->Entries[i], B->Entries[i])) return false;
  return true;
}

// The positions of After's GPS directory (value and reference letter) into
// page DstPage of Target, converted to Target's byte order. After's GPS
// directory is cut down to them.
void ForceGpsPositions(TIETIFFHandler& Target, int32_t DstPage, TIETIFFHandler& After, TIETIFFDir& NewGps) {
  static constexpr uint16_t kPosition[] = {GpsTag::GPSLatitudeRef,     GpsTag::GPSLatitude,
                                           GpsTag::GPSLongitudeRef,    GpsTag::GPSLongitude,
                                           GpsTag::GPSDestLatitudeRef, GpsTag::GPSDestLatitude,
                                           GpsTag::GPSDestLongitudeRef, GpsTag::GPSDestLongitude};
  std::erase_if(NewGps.Entries, [](const TIETIFFEntry& E) {
    return std::find(std::begin(kPosition), std::end(kPosition), E.Code) == std::end(kPosition);
  });
  if (!NewGps.Entries.empty()) Target.MergeTag(0, After.FindTag(0, TiffTag::GPSIFD), After, DstPage);
}

}  // namespace

bool BuildExifHandler(TIOParams& Params, TIETIFFHandler& H, std::string& Why) {
  std::vector<uint8_t> Built;
  if (!BuildExifBlock(Params, Built, false, &Why)) return false;
  TIEMemStream S(Built.data(), int64_t(Built.size()));
  if (H.ReadStream(S)) return true;
  Why = "the EXIF block built is not readable: " + H.LastReason();
  return false;
}

namespace {

// The same maker note: the same bytes, or the same note read at another
// place of its file (its offsets moved with it).
bool SameMakerNote(TIETagsHandler& A, TIETagsHandler& B) {
  if (A.DataBytes() != B.DataBytes() || !(A.EXIFMakerInfo() == B.EXIFMakerInfo()) ||
      A.LittleEndian() != B.LittleEndian())
    return false;
  if (A.UnparsedData() == B.UnparsedData()) return true;
  if (A.UnparsedData().size() != B.UnparsedData().size() || A.UnparsedOffset() < 0 || B.UnparsedOffset() < 0)
    return false;
  std::vector<uint8_t> Moved = B.UnparsedData();
  std::string Why;
  return IERelocateMakerNote(Moved, B.UnparsedLittleEndian(), B.UnparsedOffset(), A.UnparsedOffset(), Why,
                             B.UnparsedOffsets()) &&
         Moved == A.UnparsedData();
}

// Holds a parameters' maker note aside and puts it back, also when the
// build raises.
class TNoteAside {
public:
  explicit TNoteAside(TIETagsHandler& Note) : fNote(Note) {
    fKept.Assign(Note);
    Note.Clear();
  }
  ~TNoteAside() { fNote.Assign(fKept); }
  TNoteAside(const TNoteAside&) = delete;
  TNoteAside& operator=(const TNoteAside&) = delete;

private:
  TIETagsHandler& fNote;
  TIETagsHandler fKept;
};

}  // namespace

bool BuildExifPair(TIOParams& Params, TIOParams& Unchanged, TIETIFFHandler& Before, TIETIFFHandler& After,
                   std::string& Why) {
  if (!SameMakerNote(Params.EXIF_MakerNote, Unchanged.EXIF_MakerNote))
    return BuildExifHandler(Params, After, Why) && BuildExifHandler(Unchanged, Before, Why);
  Unchanged.EXIF_MakerNote.Clear();
  TNoteAside Aside(Params.EXIF_MakerNote);
  return BuildExifHandler(Params, After, Why) && BuildExifHandler(Unchanged, Before, Why);
}

void ApplyExifChanges(TIETIFFHandler& Target, int32_t DstPage, const TIETIFFHandler& Before, TIETIFFHandler& After) {
  Target.ApplyChanges(Before, After, 0, DstPage);
  TIETIFFDir* NewGps = GpsDir(After.Page(0));
  if (NewGps != nullptr && !SameDir(GpsDir(Before.Page(0)), NewGps)) ForceGpsPositions(Target, DstPage, After, *NewGps);
}
