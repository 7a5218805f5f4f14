// Merging EXIF and IPTC into an existing JPEG (see jpegmetamerge.h).
#include "codecs/tiffjpeg/jpegmetamerge.h"

#include <cstring>

#include "codecs/tiffjpeg/jpegfilt.h"
#include "codecs/tiffjpeg/tiffhandler.h"
#include "imageio/ielimits.h"
#include "imageio/params/ieexif.h"
#include "imageio/params/iemarkers.h"
#include "imageio/params/ioparams.h"
#include "platform/rtl/bytereader.h"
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

// The thumbnail page of the merged block: the parameters' new one, unless
// the file's picture is turned by its orientation and it has a thumbnail
// stored the same way.
void MergeThumbnail(TIETIFFHandler& Old, TIETIFFHandler& New, int32_t Orientation) {
  const bool Turned = Orientation > 1 && Orientation <= 8;
  if (New.GetPagesCount() < 2 || (Turned && Old.GetPagesCount() >= 2)) return;
  while (Old.GetPagesCount() > 1) Old.DeletePage(1);
  Old.InsertPage(1, New, 1);
}

bool FailWith(TProgressRec& Progress, const std::string& Why) { return IEFail(Progress, Why); }

}  // namespace

bool JpegMergeExif(TStream& SourceStream, TStream& DestStream, TIOParams& IOParams, TProgressRec& Progress) {
  if (!IOParams.EXIF_HasEXIFData) return JpegReplaceExifBlock(SourceStream, DestStream, {}, Progress);
  std::vector<uint8_t> Built;
  std::string Why;
  if (!BuildExifBlock(IOParams, Built, false, &Why)) return FailWith(Progress, "JPEG: the EXIF block cannot be built: " + Why);
  TIETIFFHandler New;
  TIEMemStream NewStream(Built.data(), int64_t(Built.size()));
  if (!New.ReadStream(NewStream)) return FailWith(Progress, "JPEG: the EXIF block built is not readable: " + New.LastReason());
  // The file's own block, when it is whole; a damaged one is replaced.
  TIETIFFHandler Old;
  const auto Payloads = AppPayloads(SourceStream, kApp1, kIEExifHeader, sizeof(kIEExifHeader));
  bool HaveOld = false;
  if (!Payloads.empty()) {
    const std::vector<uint8_t>& P = Payloads.front();
    TIEMemStream OldStream(P.data() + sizeof(kIEExifHeader), int64_t(P.size() - sizeof(kIEExifHeader)));
    HaveOld = Old.ReadStream(OldStream) && Old.GetPagesCount() >= 1;
    if (!HaveOld) IEWarn(Progress, "JPEG: the file's EXIF block is damaged (" + Old.LastReason() + "); it is replaced");
  }
  TIETIFFHandler& Target = HaveOld ? Old : New;
  if (HaveOld) {
    for (int32_t i = 0; i < New.GetTagsCount(0); ++i) Old.MergeTag(0, i, New, 0);
    MergeThumbnail(Old, New, IOParams.EXIF_Orientation());
  }
  std::vector<uint8_t> Block(kIEExifHeader, kIEExifHeader + sizeof(kIEExifHeader));
  const std::vector<uint8_t> Tiff = Target.WriteBytes();
  Block.insert(Block.end(), Tiff.begin(), Tiff.end());
  return JpegReplaceExifBlock(SourceStream, DestStream, std::move(Block), Progress);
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

}  // namespace

bool JpegMergeIptc(TStream& SourceStream, TStream& DestStream, const TIEIPTCInfoList& Iptc, TProgressRec& Progress) {
  std::vector<uint8_t> Old;
  for (const auto& P : AppPayloads(SourceStream, kApp13, kPhotoshopId, kPhotoshopIdLen))
    Old.insert(Old.end(), P.begin() + ptrdiff_t(kPhotoshopIdLen), P.end());
  std::vector<uint8_t> Resources;
  for (const TResource& R : ParseResources(Old))
    if (R.Id != kIptcResource && R.Id != kIptcDigest) Resources.insert(Resources.end(), R.Bytes.begin(), R.Bytes.end());
  const std::vector<uint8_t> Records = Iptc.SaveToStandardBuffer(false);
  if (!Records.empty()) AppendResource(Resources, kIptcResource, Records);
  std::vector<uint8_t> Block;
  if (!Resources.empty()) {
    Block.assign(kPhotoshopId, kPhotoshopId + kPhotoshopIdLen);
    Block.insert(Block.end(), Resources.begin(), Resources.end());
  }
  return JpegReplaceIptcBlock(SourceStream, DestStream, std::move(Block), Progress);
}
