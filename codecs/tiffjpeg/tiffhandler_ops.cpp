// Page deletion and EXIF injection on TIFF streams, over TIETIFFHandler (see
// tiffhandler.h).
#include <algorithm>

#include "codecs/tiffjpeg/tiffhandler.h"
#include "codecs/tiffjpeg/tifftags.h"
#include "imageio/ielimits.h"
#include "imageio/params/ieexif.h"
#include "imageio/params/ioparams.h"
#include "platform/rtl/rtlexcept.h"
#include "platform/rtl/rtlstreams.h"

namespace {

// The tags of an EXIF block that go into the target page, in this order.
constexpr uint16_t kInjectedTags[] = {
    271, 272, 306, 274, 282, 283, 296, 305, 315, 318, 531, 319, 529, 532, 33432, 18246,
    40091, 40092, 40093, 40094, 40095, TiffTag::ExifIFD, TiffTag::GPSIFD,
};

// Peeks at the next two bytes and puts the position back, so the caller's reader still starts at
// the header. Two equal letters, II or MM, are enough; the version number is not looked at, and a
// stream with fewer than two bytes left gives false.
bool StartsAsTiff(TStream& Stream) {
  const int64_t Start = Stream.Position();
  uint8_t H[2] = {0, 0};
  const int64_t Got = Stream.Read(H, 2);
  Stream.SetPosition(Start);
  return Got == 2 && H[0] == H[1] && (H[0] == 'I' || H[0] == 'M');
}

// Replaces what follows Start in Stream by Bytes.
void ReplaceFrom(TStream& Stream, int64_t Start, const std::vector<uint8_t>& Bytes) {
  Stream.SetPosition(Start);
  Stream.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
  // A shorter result would otherwise leave the tail of the old file behind the new one; this cuts
  // it off.
  if (Stream.Size() > Start + int64_t(Bytes.size())) Stream.SetSize(Start + int64_t(Bytes.size()));
  Stream.SetPosition(Start + int64_t(Bytes.size()));
}

}  // namespace

// Returns the number of pages left, or 0 with the stream untouched when it does not start as a
// TIFF. Unreadable content raises, after the position is put back.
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
  // Highest index first, because a deletion moves the later pages down: {3, 1, 3} has become {1,
  // 3}, page 3 goes first, and index 1 still names the same page. A duplicate left in the list
  // would take out a second, unrelated page.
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
  std::vector<uint8_t> Block;
  std::string Why;
  if (!BuildExifBlock(IOParams, Block, false, &Why)) throw EIEException("TIFF: the EXIF block cannot be built: " + Why);
  TIETIFFHandler Source;
  {
    // The block is parsed as a TIFF of its own, so that its tags can be merged from handler to
    // handler.
    TIEMemStream S(Block.data(), int64_t(Block.size()));
    if (!Source.ReadStream(S)) throw EIEException("TIFF: the EXIF block cannot be read back: " + Source.LastReason());
  }
  TIETIFFHandler Target;
  // Taken before ReadStream moves the position; ReplaceFrom needs it when input and output are the
  // same stream.
  const int64_t Start = InputStream != nullptr ? InputStream->Position() : 0;
  const bool Read = InputStream != nullptr ? Target.ReadStream(*InputStream) : Target.ReadFile(InputFileName);
  if (!Read) throw EIEException(Target.LastReason());
  if (PageIndex < 0 || PageIndex >= Target.GetPagesCount())
    throw EIEException(IEFormat("TIFF: page %d does not exist (the file has %d pages)", int(PageIndex),
                                int(Target.GetPagesCount())));
  for (uint16_t Code : kInjectedTags) Target.MergeTag(0, Source.FindTag(0, Code), Source, PageIndex);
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
