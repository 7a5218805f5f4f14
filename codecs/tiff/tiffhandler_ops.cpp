// Page deletion and EXIF injection on TIFF streams, over TIETIFFHandler (see
// tiffhandler.h).
#include <algorithm>
#include <memory>

#include "codecs/tiff/exifmerge.h"
#include "codecs/tiff/tiffhandler.h"
#include "codecs/tiff/tiffilt.h"
#include "record/tifftags.h"
#include "record/ielimits.h"
#include "record/ieexif.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlexcept.h"
#include "platform/rtl/rtlstreams.h"

namespace {

bool StartsAsTiff(TStream& Stream) {
  const int64_t Start = Stream.Position();
  uint8_t H[2] = {0, 0};
  const int64_t Got = Stream.Read(H, 2);
  Stream.SetPosition(Start);
  return Got == 2 && H[0] == H[1] && (H[0] == 'I' || H[0] == 'M');
}

// The fields of page PageIndex of H into Params, as a load of the file reads
// them.
void ReadPageFields(TIETIFFHandler& H, int32_t PageIndex, TIOParams& Params) {
  const std::vector<uint8_t> Bytes = H.WriteBytes(PageIndex);
  TIEMemStream S(Bytes.data(), int64_t(Bytes.size()));
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  TIEMaskPtr Mask;
  int32_t Pages = 0;
  Params.SetImageIndex(0);
  ReadTiffStream(nullptr, S, Pages, Params, Progress, true, Mask, true, false, false, false, nullptr);
  if (Aborting) throw EIEException("TIFF: the page's tags cannot be read: " + Progress.Reason);
}

// The fields of page PageIndex as a load of the file itself reads them, so
// a maker note is read where it stands (its offsets as the parameters hold
// them); false when the file cannot be read so.
bool ReadSourcePageFields(TStream* InputStream, int64_t Start, const std::string& InputFileName, int32_t PageIndex,
                          TIOParams& Params) {
  try {
    std::unique_ptr<TFileStream> File;
    TStream* S = InputStream;
    if (S == nullptr) {
      File = std::make_unique<TFileStream>(InputFileName, fmOpenRead | fmShareDenyWrite);
      S = File.get();
    }
    const int64_t Keep = S->Position();
    S->SetPosition(Start);
    std::atomic<bool> Aborting{false};
    TProgressRec Progress = TProgressRec::Silent(&Aborting);
    TIEMaskPtr Mask;
    int32_t Pages = 0;
    Params.SetImageIndex(PageIndex);
    ReadTiffStream(nullptr, *S, Pages, Params, Progress, true, Mask, true, false, false, false, nullptr);
    S->SetPosition(Keep);
    return !Aborting;
  } catch (const std::exception&) {
    return false;
  }
}

// Replaces what follows Start in Stream by Bytes.
void ReplaceFrom(TStream& Stream, int64_t Start, const std::vector<uint8_t>& Bytes) {
  Stream.SetPosition(Start);
  Stream.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
  if (Stream.Size() > Start + int64_t(Bytes.size())) Stream.SetSize(Start + int64_t(Bytes.size()));
  Stream.SetPosition(Start + int64_t(Bytes.size()));
}

}  // namespace

int32_t DeleteTiffPages(TStream& Stream, const std::vector<int32_t>& Pages) {
  if (!StartsAsTiff(Stream)) return 0;
  const int64_t Start = Stream.Position();
  TIETIFFHandler H;
  if (!H.ReadStream(Stream)) {
    Stream.SetPosition(Start);
    throw EIEException(H.LastReason());
  }
  std::vector<int32_t> Doomed(Pages);
  std::sort(Doomed.begin(), Doomed.end());
  Doomed.erase(std::unique(Doomed.begin(), Doomed.end()), Doomed.end());
  for (auto It = Doomed.rbegin(); It != Doomed.rend(); ++It) H.DeletePage(*It);
  // Built whole before the stream is touched: a result too large for a
  // classic TIFF raises here, with the stream as it was.
  const std::vector<uint8_t> Bytes = H.WriteBytes();
  ReplaceFrom(Stream, Start, Bytes);
  return H.GetPagesCount();
}

int32_t DeleteTiffPage(TStream& Stream, int32_t PageIndex) {
  return DeleteTiffPages(Stream, std::vector<int32_t>{PageIndex});
}

bool InjectTiffExif(TStream* InputStream, TStream* OutputStream, const std::string& InputFileName,
                    const std::string& OutputFileName, int32_t PageIndex, TIOParams& IOParams) {
  TIETIFFHandler Target;
  const int64_t Start = InputStream != nullptr ? InputStream->Position() : 0;
  const bool Read = InputStream != nullptr ? Target.ReadStream(*InputStream) : Target.ReadFile(InputFileName);
  if (!Read) throw EIEException(Target.LastReason());
  if (PageIndex < 0 || PageIndex >= Target.GetPagesCount())
    throw EIEException(IEFormat("TIFF: page %d does not exist (the file has %d pages)", int(PageIndex),
                                int(Target.GetPagesCount())));
  // What the parameters change: their block against the block of the same
  // parameters with the EXIF fields as the page holds them, read the way a
  // load reads them. Only those tags are written; every other tag keeps the
  // file's bytes (a maker note among them).
  TIOParams Unchanged;
  Unchanged.Assign(IOParams);
  Unchanged.ResetEXIF();
  if (!ReadSourcePageFields(InputStream, Start, InputFileName, PageIndex, Unchanged)) {
    Unchanged.ResetEXIF();
    ReadPageFields(Target, PageIndex, Unchanged);
  }
  // Both blocks of the same kind (with EXIF directories or without).
  Unchanged.EXIF_HasEXIFData = IOParams.EXIF_HasEXIFData;
  TIETIFFHandler Before, After;
  std::string Why;
  if (!BuildExifPair(IOParams, Unchanged, Before, After, Why))
    throw EIEException("TIFF: the EXIF block cannot be built: " + Why);
  ApplyExifChanges(Target, PageIndex, Before, After);
  if (OutputStream != nullptr) {
    const std::vector<uint8_t> Bytes = Target.WriteBytes();
    if (OutputStream == InputStream)
      ReplaceFrom(*OutputStream, Start, Bytes);
    else
      OutputStream->WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
  } else {
    Target.WriteFile(OutputFileName);
  }
  return true;
}

void ExifThumbnailTags(std::vector<uint8_t>& Tiff) {
  static constexpr uint16_t kKept[] = {TiffTag::Compression,    TiffTag::XResolution,
                                       TiffTag::YResolution,    TiffTag::ResolutionUnit,
                                       TiffTag::JPEGInterchangeFormat, TiffTag::JPEGInterchangeFormatLength};
  constexpr size_t kEntry = 12;
  if (Tiff.size() < 8 || Tiff[0] != Tiff[1] || (Tiff[0] != 'I' && Tiff[0] != 'M')) return;
  const bool BE = Tiff[0] == 'M';
  auto DirEnd = [&](uint64_t At) -> uint64_t {
    if (At < 8 || At + 2 > Tiff.size()) return 0;
    const uint64_t End = At + 2 + kEntry * IEGet16(&Tiff[At], BE);
    return End + 4 <= Tiff.size() ? End : 0;
  };
  const uint64_t End0 = DirEnd(IEGet32(&Tiff[4], BE));
  if (End0 == 0) return;
  const uint64_t At = IEGet32(&Tiff[End0], BE), End1 = DirEnd(At);
  if (End1 == 0) return;
  std::vector<uint8_t> Kept;
  bool Interchange = false;
  for (uint64_t E = At + 2; E < End1; E += kEntry) {
    const uint16_t Code = IEGet16(&Tiff[E], BE);
    Interchange = Interchange || Code == TiffTag::JPEGInterchangeFormat;
    if (std::find(std::begin(kKept), std::end(kKept), Code) != std::end(kKept))
      Kept.insert(Kept.end(), Tiff.begin() + ptrdiff_t(E), Tiff.begin() + ptrdiff_t(E + kEntry));
  }
  if (!Interchange) return;
  const uint8_t Link[4] = {Tiff[End1], Tiff[End1 + 1], Tiff[End1 + 2], Tiff[End1 + 3]};
  std::fill(Tiff.begin() + ptrdiff_t(At), Tiff.begin() + ptrdiff_t(End1 + 4), 0);
  const uint16_t N = uint16_t(Kept.size() / kEntry);
  BE ? IEPutBE16(&Tiff[At], N) : IEPutLE16(&Tiff[At], N);
  std::copy(Kept.begin(), Kept.end(), Tiff.begin() + ptrdiff_t(At + 2));
  std::copy(Link, Link + 4, Tiff.begin() + ptrdiff_t(At + 2 + Kept.size()));
}
