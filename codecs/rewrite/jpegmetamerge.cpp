// Merging EXIF and IPTC into an existing JPEG (see jpegmetamerge.h).
#include "codecs/rewrite/jpegmetamerge.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "codecs/tiff/exifmerge.h"
#include "codecs/jpeg/jpegfilt.h"
#include "codecs/rewrite/jpegxform_parts.h"
#include "codecs/tiff/tiffhandler.h"
#include "codecs/tiff/tiffilt_write.h"
#include "record/tifftags.h"
#include "record/ielimits.h"
#include "record/ieexif.h"
#include "record/ieicc.h"
#include "record/iemarkers.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlexcept.h"
#include "platform/rtl/rtlstreams.h"

namespace {

constexpr uint8_t kApp1 = 0xE1, kApp13 = 0xED, kSos = 0xDA, kEoi = 0xD9;
constexpr char kPhotoshopId[] = "Photoshop 3.0";  // with its terminating zero: 14 bytes
constexpr size_t kPhotoshopIdLen = sizeof(kPhotoshopId);
constexpr uint16_t kIptcResource = 1028, kIptcDigest = 1061;

// The payloads of the APPn segments of type Marker that start with Sig
// (SigLen bytes), in file order, read from the segments before the first
// scan. The stream position is restored; a damaged head ends the search.
std::vector<std::vector<uint8_t>> AppPayloads(TStream& S, uint8_t Marker, const void* Sig, size_t SigLen) {
  std::vector<std::vector<uint8_t>> Found;
  const int64_t Start = S.Position();
  uint8_t H[4];
  if (S.Read(H, 2) != 2 || H[0] != 0xFF || H[1] != 0xD8) {
    S.SetPosition(Start);
    return Found;
  }
  while (S.Read(H, 2) == 2 && H[0] == 0xFF) {
    if (H[1] == 0xFF) {
      S.Seek(-1, soCurrent);
      continue;
    }
    if (H[1] == kSos || H[1] == kEoi || (H[1] >= 0xD0 && H[1] <= 0xD7) || H[1] == 0x01) break;
    if (S.Read(H + 2, 2) != 2) break;
    const int64_t Len = IEGetBE16(H + 2);
    if (Len < 2) break;
    const int64_t Pos = S.Position();
    if (H[1] == Marker && Len - 2 >= int64_t(SigLen)) {
      std::vector<uint8_t> P(size_t(Len - 2));
      if (S.Read(P.data(), int64_t(P.size())) != int64_t(P.size())) break;
      if (std::memcmp(P.data(), Sig, SigLen) == 0) Found.push_back(std::move(P));
    }
    S.SetPosition(Pos + Len - 2);
  }
  S.SetPosition(Start);
  return Found;
}

// Copies Source from its position to its end onto Dest: inside the kernel
// when both are files (copy_file_range shares extents where the file system
// can), else through a buffer.
void CopyTail(TStream& Source, TStream& Dest) {
  int64_t Rest = Source.Size() - Source.Position();
  auto* In = dynamic_cast<TFileStream*>(&Source);
  auto* Out = dynamic_cast<TFileStream*>(&Dest);
  if (In != nullptr && Out != nullptr) Rest -= Out->CopyInKernel(*In, Rest);
  if (Rest > 0 && Dest.CopyFrom(Source, Rest) != Rest) throw EWriteError("the data after the metadata could not be copied");
}

// Runs Rewrite on the segments before the first scan only and copies the
// scans and whatever follows them in large blocks: the metadata live in the
// head, so the bulk of the file needs no parsing.
// The maker note's pointers to data after the head (a camera's preview
// behind the picture) follow the head's new length; one that cannot is
// refused through Progress.
bool RewriteHead(TStream& Source, TStream& Dest, const std::function<bool(TStream& In, TStream& Out)>& Rewrite,
                 TProgressRec& Progress, bool MovePointers = true) {
  const int64_t Start = Source.Position();
  const int64_t Scan = JpegFirstScanOffset(Source);
  if (Scan <= 0) return Rewrite(Source, Dest);
  std::vector<uint8_t> Head(static_cast<size_t>(Scan));
  Source.ReadBuffer(Head.data(), Scan);
  TIEMemStream H(Head.data(), Scan);
  TMemoryStream NewHead;
  if (!Rewrite(H, NewHead)) return false;
  std::vector<uint8_t>& N = NewHead.Bytes();
  const int64_t Shift = int64_t(N.size()) - Scan;
  std::string Why;
  const auto AfterHead = [Scan, Shift](uint64_t Pos, uint64_t) {
    return int64_t(Pos) >= Scan ? int64_t(Pos) + Shift : int64_t(-1);
  };
  if (MovePointers && !JpegMoveNotePointers(Head, uint64_t(Source.Size() - Start), N, AfterHead, Why))
    return IEFail(Progress, "JPEG: " + Why);
  Dest.WriteBuffer(N.data(), int64_t(N.size()));
  Source.SetPosition(Start + Scan);
  CopyTail(Source, Dest);
  return true;
}

// The thumbnail page follows the parameters only when they changed it: an
// unchanged one keeps its stored bytes and orientation.
// A thumbnail the parameters replaced keeps the resolution rows the file's
// thumbnail directory had.
void ApplyThumbnail(TIETIFFHandler& Target, TIETIFFHandler& Before, TIETIFFHandler& After) {
  const bool Had = Before.GetPagesCount() > 1, Has = After.GetPagesCount() > 1;
  if (Had && Has && Before.WriteBytes(1) == After.WriteBytes(1)) return;
  if (!Has && !Had) return;
  std::vector<TIETIFFEntry> Resolution;
  if (const TIETIFFDir* Old = Target.Page(1))
    for (const TIETIFFEntry& E : Old->Entries)
      if (E.Code == TiffTag::XResolution || E.Code == TiffTag::YResolution || E.Code == TiffTag::ResolutionUnit)
        Resolution.push_back(E);
  while (Target.GetPagesCount() > 1) Target.DeletePage(1);
  if (!Has) return;
  Target.InsertPage(1, After, 1);
  if (TIETIFFDir* New = Target.Page(1))
    for (const TIETIFFEntry& R : Resolution)
      for (TIETIFFEntry& E : New->Entries)
        if (E.Code == R.Code) E = R;
}

}  // namespace

namespace {

// Adds an entry of Count elements (Bytes in little-endian order, at least 4)
// unless the directory has that code.
void AddIfMissing(TIETIFFDir& D, uint16_t Code, uint16_t Type, uint32_t Count, std::vector<uint8_t> Bytes) {
  for (const TIETIFFEntry& E : D.Entries)
    if (E.Code == Code) return;
  TIETIFFEntry E;
  E.Code = Code;
  E.Type = Type;
  E.Count = Count;
  if (Bytes.size() < 4) Bytes.resize(4, 0);
  E.Data = std::move(Bytes);
  D.Entries.push_back(std::move(E));
}

std::vector<uint8_t> Le32(uint32_t V) { return {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)}; }
std::vector<uint8_t> Rational(uint32_t N) {
  std::vector<uint8_t> R = Le32(N), One = Le32(1);
  R.insert(R.end(), One.begin(), One.end());
  return R;
}

// A file that had no EXIF gets the main-directory rows every EXIF block must
// hold, and no more: the resolution as the parameters took it from the JFIF
// header (72 dpi without one) and the chroma positioning. The EXIF
// directory, orientation and the rest appear only when the parameters changed
// them. Target and Built are little-endian (a new block).
void FillRequired(TIETIFFHandler& Target, const TIETIFFHandler& Built) {
  TIETIFFDir* Main = Target.Page(0);
  const TIETIFFDir* From = Built.Page(0);
  if (Main == nullptr || !Target.LittleEndian() || !Built.LittleEndian()) return;
  static constexpr uint16_t kCopied[] = {TiffTag::XResolution, TiffTag::YResolution, TiffTag::ResolutionUnit};
  if (From != nullptr)
    for (const TIETIFFEntry& E : From->Entries)
      if (std::find(std::begin(kCopied), std::end(kCopied), E.Code) != std::end(kCopied))
        AddIfMissing(*Main, E.Code, E.Type, E.Count, E.Data);
  AddIfMissing(*Main, TiffTag::XResolution, ttRational, 1, Rational(72));
  AddIfMissing(*Main, TiffTag::YResolution, ttRational, 1, Rational(72));
  AddIfMissing(*Main, TiffTag::ResolutionUnit, ttShort, 1, {2, 0});
  AddIfMissing(*Main, TiffTag::YCbCrPositioning, ttShort, 1, {1, 0});
}

// Whether page 0 of H links an EXIF directory.
bool HasExifDir(TIETIFFHandler& H) {
  const TIETIFFDir* Main = H.Page(0);
  if (Main == nullptr) return false;
  for (const TIETIFFEntry& E : Main->Entries)
    if (E.Code == TiffTag::ExifIFD && E.SubDirs.size() == 1) return true;
  return false;
}

// Whether a colour profile that describes (Description) gives colours other
// than sRGB's.
bool OtherThanSrgb(const std::string& Description) { return Description.rfind("sRGB", 0) != 0; }

// Whether the JPEG at S's position holds a colour profile (APP2
// "ICC_PROFILE" chunks) of other colours than sRGB's; the position is kept.
bool FileProfileOtherThanSrgb(TStream& S) {
  static constexpr char kIcc[] = "ICC_PROFILE";  // with its zero: 12 bytes
  constexpr uint8_t kApp2 = 0xE2;
  std::vector<std::vector<uint8_t>> Chunks = AppPayloads(S, kApp2, kIcc, sizeof(kIcc));
  std::erase_if(Chunks, [](const std::vector<uint8_t>& C) { return C.size() < sizeof(kIcc) + 2; });
  if (Chunks.empty()) return false;
  std::stable_sort(Chunks.begin(), Chunks.end(), [](const std::vector<uint8_t>& A, const std::vector<uint8_t>& B) {
    return A[sizeof(kIcc)] < B[sizeof(kIcc)];
  });
  std::vector<uint8_t> Profile;
  for (const std::vector<uint8_t>& C : Chunks) Profile.insert(Profile.end(), C.begin() + sizeof(kIcc) + 2, C.end());
  TIEICC Icc;
  Icc.LoadFromBuffer(Profile.data(), int32_t(Profile.size()));
  return OtherThanSrgb(Icc.Description());
}

// An EXIF directory the merge had to create (the file had none) gets the
// rows every EXIF directory must hold, as a writer that makes one gives them:
// the EXIF and Flashpix versions, the component order and the colour space
// (sRGB, or uncalibrated where a profile of other colours goes with the
// picture). A file that had the directory keeps its rows as they were.
void FillRequiredExifDir(TIETIFFHandler& Target, bool OtherColours) {
  constexpr uint16_t kComponentsConfiguration = 37121;
  TIETIFFDir* Main = Target.Page(0);
  if (Main == nullptr) return;
  const bool LE = Target.LittleEndian();
  for (TIETIFFEntry& E : Main->Entries) {
    if (E.Code != TiffTag::ExifIFD || E.SubDirs.size() != 1) continue;
    TIETIFFDir& D = E.SubDirs[0];
    AddIfMissing(D, ExifTag::ExifVersion, ttUndefined, 4, {'0', '2', '3', '2'});
    AddIfMissing(D, kComponentsConfiguration, ttUndefined, 4, {1, 2, 3, 0});
    AddIfMissing(D, ExifTag::FlashPixVersion, ttUndefined, 4, {'0', '1', '0', '0'});
    const uint8_t Space = OtherColours ? 0xFF : 1, High = OtherColours ? 0xFF : 0;
    AddIfMissing(D, ExifTag::ColorSpace, ttShort, 1,
                 LE ? std::vector<uint8_t>{Space, High} : std::vector<uint8_t>{High, Space});
    std::sort(D.Entries.begin(), D.Entries.end(),
              [](const TIETIFFEntry& A, const TIETIFFEntry& B) { return A.Code < B.Code; });
  }
}

}  // namespace

namespace {

// A directory pointer of the file's IFD0 stored as no pointer (a text, a
// fraction) points at nothing a reader takes rows from: where the new block
// has that directory, it replaces the damaged row, and a warning says so.
void SayDamagedPointers(TIETIFFHandler& Target, TIETIFFHandler& After, TProgressRec& Progress) {
  const TIETIFFDir* Main = Target.Page(0);
  const TIETIFFDir* New = After.Page(0);
  if (Main == nullptr || New == nullptr) return;
  for (const TIETIFFEntry& E : Main->Entries) {
    if (!TIETIFFHandler::IsSubDirTag(E.Code) || E.Code == TiffTag::SubIFDs || !E.SubDirs.empty()) continue;
    const bool Replaced = std::any_of(New->Entries.begin(), New->Entries.end(), [&E](const TIETIFFEntry& N) {
      return N.Code == E.Code && N.SubDirs.size() == 1;
    });
    if (!Replaced) continue;
    const char* Name = E.Code == TiffTag::GPSIFD ? "GPS" : E.Code == TiffTag::ExifIFD ? "EXIF" : "Interoperability";
    IEWarn(Progress, IEFormat("JPEG: the file's %s directory pointer is damaged (type %u, count %u, not a LONG "
                              "offset): no rows could be read from it, and a new %s directory replaces it",
                              Name, unsigned(E.Type), unsigned(E.Count), Name));
  }
}

// Adds to page 0 of Target an EXIF directory where it has none, holding the
// pixel size of a picture of Width x Height.
void AddExifDir(TIETIFFHandler& Target, int32_t Width, int32_t Height) {
  TIETIFFDir* Main = Target.Page(0);
  if (Main == nullptr || HasExifDir(Target)) return;
  std::erase_if(Main->Entries, [](const TIETIFFEntry& E) { return E.Code == TiffTag::ExifIFD; });
  TIETIFFEntry E;
  E.Code = TiffTag::ExifIFD;
  E.Type = ttLong;
  E.Count = 1;
  E.Data.assign(4, 0);
  E.SubDirs.emplace_back();
  AddIfMissing(E.SubDirs[0], ExifTag::PixelXDimension, ttLong, 1, Le32(uint32_t(std::max(Width, 0))));
  AddIfMissing(E.SubDirs[0], ExifTag::PixelYDimension, ttLong, 1, Le32(uint32_t(std::max(Height, 0))));
  Main->Entries.push_back(std::move(E));
  std::sort(Main->Entries.begin(), Main->Entries.end(),
            [](const TIETIFFEntry& A, const TIETIFFEntry& B) { return A.Code < B.Code; });
}

// OtherColours: whether a profile of other colours than sRGB's goes with
// the picture (the colour space of a new EXIF directory), asked only when
// the merge makes that directory.
bool MergeExif(const std::vector<uint8_t>* Old, TIOParams& IOParams, std::vector<uint8_t>& Block,
               TProgressRec& Progress, bool NewExifDir = false, int32_t Width = 0, int32_t Height = 0,
               const std::function<bool()>& OtherColours = {}) {
  // The file's own block, when it is whole; a damaged one is replaced.
  TIETIFFHandler Target;
  if (Old != nullptr) {
    TIEMemStream S(Old->data() + sizeof(kIEExifHeader), int64_t(Old->size() - sizeof(kIEExifHeader)));
    if (!Target.ReadStream(S) || Target.GetPagesCount() < 1) {
      IEWarn(Progress, "JPEG: the file's EXIF block is damaged (" + Target.LastReason() + "); it is replaced");
      Target.FreeData();
      Old = nullptr;
    }
  }
  // What the parameters changed: their block against the block of the same
  // parameters with the EXIF fields as the file holds them. Only those tags
  // are written; everything else keeps the file's bytes.
  TIOParams Unchanged;
  Unchanged.Assign(IOParams);
  Unchanged.ResetEXIF();
  if (Old != nullptr) ReadExifBlock(Old->data(), int32_t(Old->size()), Unchanged, true);
  // Without a block the baseline is the writer's empty one: the rows it
  // always writes (orientation) are then no change.
  Unchanged.EXIF_HasEXIFData = true;
  // A file without a block starts from an empty one, so only what the
  // parameters changed goes in (a position: the GPS directory alone).
  TIETIFFHandler Before, After;
  std::string Why;
  if (!BuildExifPair(IOParams, Unchanged, Before, After, Why))
    return IEFail(Progress, "JPEG: the EXIF block cannot be built: " + Why);
  if (Old == nullptr) Target.InsertPage(0);
  SayDamagedPointers(Target, After, Progress);
  const bool HadExifDir = HasExifDir(Target);
  ApplyExifChanges(Target, 0, Before, After);
  if (NewExifDir) AddExifDir(Target, Width, Height);
  if (!HadExifDir && HasExifDir(Target)) FillRequiredExifDir(Target, OtherColours && OtherColours());
  ApplyThumbnail(Target, Before, After);
  if (Old == nullptr) FillRequired(Target, After);
  Block.assign(kIEExifHeader, kIEExifHeader + sizeof(kIEExifHeader));
  try {
    const std::vector<uint8_t> Tiff = Target.WriteBytes();
    Block.insert(Block.end(), Tiff.begin(), Tiff.end());
  } catch (const Exception& E) {
    Block.clear();
    return IEFail(Progress, E.Message);
  }
  return true;
}

}  // namespace

bool MergeExifPayload(const std::vector<uint8_t>* Old, TIOParams& IOParams, std::vector<uint8_t>& Block,
                      TProgressRec& Progress) {
  return MergeExif(Old, IOParams, Block, Progress);
}

bool ProfileOtherThanSrgb(const TIOParams& P) {
  const TIEICC* Icc = P.InputICCProfileIfExists();
  return Icc != nullptr && Icc->IsValid() && !Icc->IsApplied() && OtherThanSrgb(Icc->Description());
}

bool HasExifPageRows(const TIOParams& P) {
  return !P.EXIF_ImageDescription.empty() || !P.EXIF_Make.empty() || !P.EXIF_Model.empty() ||
         !P.EXIF_DateTime.empty() || !P.EXIF_Software.empty() || !P.EXIF_Artist.empty() || !P.EXIF_Copyright.empty();
}

bool ExifPayloadFromPageRows(TIOParams& IOParams, int32_t Width, int32_t Height, std::vector<uint8_t>& Block,
                             TProgressRec& Progress) {
  const bool Had = IOParams.EXIF_HasEXIFData;
  IOParams.EXIF_HasEXIFData = true;
  const bool Ok = MergeExif(nullptr, IOParams, Block, Progress, true, Width, Height,
                            [&IOParams] { return ProfileOtherThanSrgb(IOParams); });
  IOParams.EXIF_HasEXIFData = Had;
  return Ok;
}

bool JpegMergeExif(TStream& SourceStream, TStream& DestStream, TIOParams& IOParams, TProgressRec& Progress,
                   bool OwnFile) {
  if (!IOParams.EXIF_HasEXIFData)
    return RewriteHead(
        SourceStream, DestStream, [&](TStream& In, TStream& Out) { return JpegReplaceExifBlock(In, Out, {}, Progress); },
        Progress, OwnFile);
  const auto Payloads = AppPayloads(SourceStream, kApp1, kIEExifHeader, sizeof(kIEExifHeader));
  std::vector<uint8_t> Block;
  if (!MergeExif(Payloads.empty() ? nullptr : &Payloads.front(), IOParams, Block, Progress, false, 0, 0,
                 [&SourceStream] { return FileProfileOtherThanSrgb(SourceStream); }))
    return false;
  return RewriteHead(
      SourceStream, DestStream,
      [&](TStream& In, TStream& Out) { return JpegReplaceExifBlock(In, Out, std::move(Block), Progress); }, Progress,
      OwnFile);
}

namespace {

// One Photoshop image resource as it stands in the segment.
struct TResource {
  uint16_t Id;
  std::vector<uint8_t> Bytes;  // the whole resource, padding included
};

// The resources of the concatenated Photoshop payloads (their headers cut);
// a damaged tail ends the list.
std::vector<TResource> ParseResources(const std::vector<uint8_t>& D) {
  std::vector<TResource> L;
  TIEByteReader R(D);
  while (R.Remaining() >= 12) {
    const size_t Start = D.size() - R.Remaining();
    uint8_t Sig[4];
    R.Bytes(Sig, 4);
    if (std::memcmp(Sig, "8BIM", 4) != 0) break;
    const uint16_t Id = R.U16BE();
    const uint8_t NameLen = R.U8();
    R.Skip(size_t(NameLen) + ((NameLen + 1) & 1));  // the name, padded to even with its length byte
    const uint32_t Size = R.U32BE();
    if (R.Failed() || Size > R.Remaining()) break;
    R.Skip(Size);
    if ((Size & 1) != 0 && R.Remaining() > 0) R.Skip(1);  // padded to even
    const size_t End = D.size() - R.Remaining();
    L.push_back({Id, std::vector<uint8_t>(D.begin() + ptrdiff_t(Start), D.begin() + ptrdiff_t(End))});
  }
  return L;
}

void AppendResource(std::vector<uint8_t>& Out, uint16_t Id, const std::vector<uint8_t>& Data) {
  const uint8_t Head[12] = {'8', 'B', 'I', 'M', uint8_t(Id >> 8), uint8_t(Id), 0, 0,
                            uint8_t(Data.size() >> 24), uint8_t(Data.size() >> 16), uint8_t(Data.size() >> 8),
                            uint8_t(Data.size())};
  Out.insert(Out.end(), Head, Head + 12);
  Out.insert(Out.end(), Data.begin(), Data.end());
  if (Data.size() & 1) Out.push_back(0);
}

// The resources but the IPTC records and their digest, as they stand.
std::vector<uint8_t> WithoutIptc(const std::vector<uint8_t>& Resources) {
  std::vector<uint8_t> Kept;
  for (const TResource& R : ParseResources(Resources))
    if (R.Id != kIptcResource && R.Id != kIptcDigest) Kept.insert(Kept.end(), R.Bytes.begin(), R.Bytes.end());
  return Kept;
}

}  // namespace

std::vector<uint8_t> JpegPhotoshopResourcesForTiff(const TIEMarkerList& M) {
  return WithoutIptc(JpegPhotoshopResources(M));
}

std::vector<uint8_t> PhotoshopBlockWithIptc(const std::vector<uint8_t>& Resources, const TIEIPTCInfoList& Iptc) {
  std::vector<uint8_t> Kept = WithoutIptc(Resources);
  const std::vector<uint8_t> Records = IptcRecords(Iptc);
  if (!Records.empty()) AppendResource(Kept, kIptcResource, Records);
  std::vector<uint8_t> Block;
  if (!Kept.empty()) {
    Block.assign(kPhotoshopId, kPhotoshopId + kPhotoshopIdLen);
    Block.insert(Block.end(), Kept.begin(), Kept.end());
  }
  return Block;
}

std::vector<uint8_t> JpegPhotoshopResources(const TIEMarkerList& M) {
  std::vector<uint8_t> Payloads;
  for (int i = 0; i < M.Count(); ++i) {
    const uint8_t* D = M.GetMarkerData(i);
    const int64_t N = M.GetMarkerLength(i);
    if (M.GetMarkerType(i) == kApp13 && D != nullptr && N > int64_t(kPhotoshopIdLen) &&
        std::memcmp(D, kPhotoshopId, kPhotoshopIdLen) == 0)
      Payloads.insert(Payloads.end(), D + kPhotoshopIdLen, D + N);
  }
  return Payloads;
}

bool JpegMergeIptc(TStream& SourceStream, TStream& DestStream, const TIEIPTCInfoList& Iptc, TProgressRec& Progress) {
  std::vector<uint8_t> Old;
  for (const auto& P : AppPayloads(SourceStream, kApp13, kPhotoshopId, kPhotoshopIdLen))
    Old.insert(Old.end(), P.begin() + ptrdiff_t(kPhotoshopIdLen), P.end());
  std::vector<uint8_t> Block = PhotoshopBlockWithIptc(Old, Iptc);
  return RewriteHead(
      SourceStream, DestStream,
      [&](TStream& In, TStream& Out) { return JpegReplaceIptcBlock(In, Out, std::move(Block), Progress); }, Progress);
}
