// Canon CRW heaps (iecrw.h).
#include "codecs/camera/iecrw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "record/ieimageio.h"
#include "record/ieprogress.h"
#include "record/ielimits.h"
#include "record/ieexif.h"
#include "record/ioparams.h"
#include "record/iefiletypes.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlstreams.h"

namespace {

constexpr int kMaxHeapDepth = 8;
constexpr int kMaxEntries = 256;
constexpr int kEntryBytes = 10;
// A JPEG's size is measured from its first bytes: the markers before the
// frame header (EXIF and the like) fit well within this.
constexpr int64_t kJpegProbeBytes = 256 * 1024;

// Entry identifiers (tag word AND 0x3FFF).
enum : uint16_t {
  kDescription = 0x0805,
  kMakeModel = 0x080A,
  kSoftware = 0x080B,
  kBaseIso = 0x101C,
  kFocalLength = 0x1029,
  kShotInfo = 0x102A,
  kCameraSettings = 0x102D,
  kTimeStamp = 0x180E,
  kImageSize = 0x1810,
  kExposure = 0x1818,
  kJpegFull = 0x2007,
  kJpegThumb = 0x2008,
};

bool IsSubHeap(uint16_t Id) {
  switch (Id) {
    case 0x2800:
    case 0x2807:
    case 0x3000:
    case 0x3002:
    case 0x3003:
    case 0x3004:
    case 0x300A:
    case 0x300B: return true;
    default: return false;
  }
}

// Restores a stream's position on the way out.
struct TPositionKeeper {
  TStream& S;
  int64_t Pos;
  explicit TPositionKeeper(TStream& Stream) : S(Stream), Pos(Stream.Position()) {}
  ~TPositionKeeper() { S.SetPosition(Pos); }
};

class TCrwWalker {
public:
  TCrwWalker(TStream& Stream, TCrwVisit Visit) : fS(Stream), fVisit(std::move(Visit)) {}

  // Reads the header at the stream's position; false when it is no CRW file.
  bool Run() {
    fBase = fS.Position();
    fEnd = fS.Size();
    if (fEnd - fBase < 14) return false;
    uint8_t H[14];
    if (fS.Read(H, 14) != 14) return false;
    if (!((H[0] == 'I' && H[1] == 'I') || (H[0] == 'M' && H[1] == 'M')) || std::memcmp(H + 6, "HEAPCCDR", 8) != 0)
      return false;
    fBigEndian = H[0] == 'M';
    const uint32_t HeaderLength = IEGet32(H + 2, fBigEndian);
    // Every entry of a real file takes 10 bytes; heaps nested in one another
    // may list an entry once per level.
    fBudget = (fEnd - fBase) / kEntryBytes * kMaxHeapDepth + kMaxEntries;
    if (HeaderLength >= 14 && int64_t(HeaderLength) < fEnd - fBase)
      Walk(fBase + HeaderLength, fEnd - fBase - HeaderLength, 1);
    return true;
  }
  bool BigEndian() const { return fBigEndian; }

private:
  bool ReadAt(int64_t Pos, void* Buffer, int64_t Count) {
    if (Pos < fBase || Count < 0 || Pos > fEnd - Count) return false;
    fS.SetPosition(Pos);
    return fS.Read(Buffer, Count) == Count;
  }
  void Walk(int64_t S, int64_t L, int Depth) {
    if (Depth > kMaxHeapDepth || L < 6 || !fVisited.insert({S, L}).second) return;
    uint8_t B[4];
    if (!ReadAt(S + L - 4, B, 4)) return;
    const uint32_t T = IEGet32(B, fBigEndian);
    // The table and its count lie inside the heap, before the offset field.
    if (int64_t(T) > L - 6) return;
    uint8_t C[2];
    if (!ReadAt(S + T, C, 2)) return;
    int64_t Count = std::min<int64_t>(IEGet16(C, fBigEndian), kMaxEntries);
    Count = std::min<int64_t>(Count, (L - 4 - T - 2) / kEntryBytes);
    if (Count <= 0) return;
    std::vector<uint8_t> Table(size_t(Count) * kEntryBytes);
    if (!ReadAt(S + T + 2, Table.data(), int64_t(Table.size()))) return;
    for (int64_t i = 0; i < Count && fBudget > 0; ++i, --fBudget) {
      const uint8_t* E = Table.data() + i * kEntryBytes;
      const uint16_t Word = IEGet16(E, fBigEndian);
      const uint16_t Id = Word & 0x3FFF;
      int64_t Pos;
      uint32_t Size;
      if ((Word & 0xC000) == 0x4000) {
        // Stored in the table: the eight bytes after the tag word.
        Pos = S + T + 2 + i * kEntryBytes + 2;
        Size = 8;
      } else {
        Size = IEGet32(E + 2, fBigEndian);
        const uint32_t Offset = IEGet32(E + 6, fBigEndian);
        Pos = S + Offset;
        if (int64_t(Offset) > L || int64_t(Size) > L - int64_t(Offset)) continue;
      }
      if (IsSubHeap(Id)) {
        // A sub-heap is strictly smaller than its parent (a heap pointing at
        // itself or its parent ends here).
        if (int64_t(Size) < L) Walk(Pos, Size, Depth + 1);
        continue;
      }
      fVisit(Id, Pos, Size, Depth);
    }
  }

  TStream& fS;
  TCrwVisit fVisit;
  int64_t fBase = 0, fEnd = 0, fBudget = 0;
  bool fBigEndian = false;
  std::set<std::pair<int64_t, int64_t>> fVisited;
};

// The bytes of an entry (at most Limit), empty when they cannot be read.
std::vector<uint8_t> EntryBytes(TStream& S, int64_t Pos, uint32_t Size, int64_t Limit) {
  std::vector<uint8_t> B(size_t(std::min<int64_t>(Size, Limit)));
  S.SetPosition(Pos);
  if (!B.empty() && S.Read(B.data(), int64_t(B.size())) != int64_t(B.size())) B.clear();
  return B;
}

// A zero-terminated text within Data from From; From moves past the zero.
std::string TextAt(const std::vector<uint8_t>& Data, size_t& From) {
  std::string T;
  while (From < Data.size() && Data[From] != 0) T += char(Data[From++]);
  if (From < Data.size()) ++From;
  return T;
}

// Width and height of the JPEG in Data; 0 x 0 when it cannot be read.
std::pair<int32_t, int32_t> JpegSize(const std::vector<uint8_t>& Data) {
  if (Data.size() < 4 || Data[0] != 0xFF || Data[1] != 0xD8) return {0, 0};
  TIEMemStream M(Data.data(), int64_t(Data.size()));
  try {
    auto IO = IENewImageIO(nullptr);
    if (!IO->ParamsFromStream(M, ftJPEG)) return {0, 0};
    return {IO->Params().Width(), IO->Params().Height()};
  } catch (...) {
    return {0, 0};
  }
}

struct TJpegChoice {
  int64_t Pos = -1;
  uint32_t Size = 0;
  int32_t W = 0, H = 0;
};

// Decodes the JPEG of a choice into Bitmap; false when it cannot be read.
bool DecodeJpeg(TStream& S, const TJpegChoice& C, TIEBitmap& Bitmap) {
  if (C.Pos <= 0) return false;
  const std::vector<uint8_t> Data = EntryBytes(S, C.Pos, C.Size, C.Size);
  if (Data.empty()) return false;
  TIEMemStream M(Data.data(), int64_t(Data.size()));
  TIEBitmap Decoded;
  auto IO = IENewImageIO(&Decoded);
  if (!IO->LoadFromStreamJpeg(M) || Decoded.IsEmpty()) return false;
  Bitmap.Assign(Decoded);
  return true;
}

}  // namespace

bool WalkCrwHeaps(TStream& Stream, const TCrwVisit& Visit) {
  TPositionKeeper Keep(Stream);
  TCrwWalker W(Stream, Visit);
  return W.Run();
}

void ReadCrwMetadata(TStream& Stream, TIOParams& Params) {
  TPositionKeeper Keep(Stream);
  const int64_t FileSize = Stream.Size() - Stream.Position();
  struct TNote {
    uint16_t Tag;
    std::vector<uint8_t> Values;
  };
  std::vector<TNote> Notes;
  TJpegChoice Thumb;
  Thumb.W = Thumb.H = 0x7FFFFFFE;
  bool BigEndian = false;
  int64_t MetaTotal = 0;
  // The bytes spent measuring JPEGs stay within a few times the file.
  int64_t JpegBudget = 2 * FileSize + kJpegProbeBytes;
  TProgressRec Silent;
  TCrwWalker* Walker = nullptr;
  auto Visit = [&](uint16_t Id, int64_t Pos, uint32_t Size, int) {
    const bool BE = Walker->BigEndian();
    BigEndian = BE;
    switch (Id) {
      case kDescription:
      case kSoftware:
      case kMakeModel: {
        const std::vector<uint8_t> D = EntryBytes(Stream, Pos, Size, Size);
        size_t From = 0;
        if (Id == kDescription) {
          Params.EXIF_ImageDescription = TextAt(D, From);
        } else if (Id == kSoftware) {
          Params.EXIF_Software = TextAt(D, From);
        } else {
          Params.EXIF_Make = TextAt(D, From);
          Params.EXIF_Model = TextAt(D, From);
        }
        break;
      }
      case kBaseIso: {
        const std::vector<uint8_t> D = EntryBytes(Stream, Pos, Size, 2);
        if (D.size() == 2) Params.SetEXIF_ISOSpeedRatings(0, IEGet16(D.data(), BE));
        break;
      }
      case kFocalLength: {
        const std::vector<uint8_t> D = EntryBytes(Stream, Pos, Size, 4);
        if (D.size() == 4) Params.SetEXIF_FocalLength(IEGet16(D.data() + 2, BE) / 32.0);
        break;
      }
      case kShotInfo:
      case kCameraSettings: {
        const uint32_t Bytes = Size / 2 * 2;
        int64_t Total = MetaTotal;
        if (!IECheckMetadata(Silent, "CRW", "maker note", Bytes, Total)) break;
        std::vector<uint8_t> D = EntryBytes(Stream, Pos, Bytes, Bytes);
        if (D.size() != Bytes) break;
        MetaTotal = Total;
        // The block is little-endian throughout: values of an "MM" file are
        // turned to that order.
        if (BE)
          for (size_t i = 0; i + 1 < D.size(); i += 2) std::swap(D[i], D[i + 1]);
        Notes.push_back({uint16_t(Id == kCameraSettings ? 1 : 4), std::move(D)});
        break;
      }
      case kTimeStamp: {
        const std::vector<uint8_t> D = EntryBytes(Stream, Pos, Size, 4);
        // Seconds of the camera's clock since 1970: the local time the
        // picture was taken, written as it stands.
        if (D.size() == 4) Params.SetEXIF_DateTime2(25569.0 + IEGet32(D.data(), BE) / 86400.0);
        break;
      }
      case kImageSize: {
        const std::vector<uint8_t> D = EntryBytes(Stream, Pos, Size, 8);
        if (D.size() == 8) {
          Params.SetEXIF_ExifImageWidth(int32_t(std::min<uint32_t>(IEGet32(D.data(), BE), INT32_MAX)));
          Params.SetEXIF_ExifImageHeight(int32_t(std::min<uint32_t>(IEGet32(D.data() + 4, BE), INT32_MAX)));
        }
        break;
      }
      case kExposure: {
        const std::vector<uint8_t> D = EntryBytes(Stream, Pos, Size, 12);
        if (D.size() == 12) {
          // Floats are little-endian whatever the mark says.
          float Shutter, Aperture;
          const uint32_t s = IEGetLE32(D.data() + 4), a = IEGetLE32(D.data() + 8);
          std::memcpy(&Shutter, &s, 4);
          std::memcpy(&Aperture, &a, 4);
          if (std::isfinite(Shutter)) Params.SetEXIF_ShutterSpeedValue(Shutter);
          if (std::isfinite(Aperture)) Params.SetEXIF_ApertureValue(Aperture);
        }
        break;
      }
      case kJpegFull:
      case kJpegThumb: {
        if (JpegBudget <= 0) break;
        const std::vector<uint8_t> D = EntryBytes(Stream, Pos, Size, kJpegProbeBytes);
        JpegBudget -= int64_t(D.size());
        const auto [W, H] = JpegSize(D);
        // An unreadable JPEG is no candidate; the smallest readable one wins.
        if (W > 0 && H > 0 && W < Thumb.W && H < Thumb.H) Thumb = {Pos, Size, W, H};
        break;
      }
      default: break;
    }
  };
  TCrwWalker W(Stream, Visit);
  Walker = &W;
  if (!W.Run()) return;
  (void)BigEndian;

  if (!Params.EXIF_Bitmap) Params.EXIF_Bitmap = std::make_unique<TIEBitmap>();
  Params.EXIF_Bitmap->FreeImage();
  if (Thumb.Pos > 0) DecodeJpeg(Stream, Thumb, *Params.EXIF_Bitmap);

  TIETagsHandler& Note = Params.EXIF_MakerNote;
  Note.Clear();
  std::vector<uint8_t> Block(2 + 12 * Notes.size());
  IEPutLE16(Block.data(), uint16_t(Notes.size()));
  uint32_t Offset = uint32_t(Block.size());
  for (size_t i = 0; i < Notes.size(); ++i) {
    uint8_t* E = Block.data() + 2 + 12 * i;
    IEPutLE16(E, Notes[i].Tag);
    IEPutLE16(E + 2, 3);
    IEPutLE32(E + 4, uint32_t(Notes[i].Values.size() / 2));
    IEPutLE32(E + 8, Offset);
    Offset += uint32_t(Notes[i].Values.size());
  }
  for (const TNote& N : Notes) Block.insert(Block.end(), N.Values.begin(), N.Values.end());
  Note.Data().WriteBuffer(Block.data(), int64_t(Block.size()));
  Note.Update();
}

bool LoadJpegFromCrw(TIEBitmap& Bitmap, TStream& Stream) {
  TPositionKeeper Keep(Stream);
  const int64_t FileSize = Stream.Size() - Stream.Position();
  int64_t JpegBudget = 2 * FileSize + kJpegProbeBytes;
  TJpegChoice Largest;
  auto Visit = [&](uint16_t Id, int64_t Pos, uint32_t Size, int) {
    if ((Id != kJpegFull && Id != kJpegThumb) || JpegBudget <= 0) return;
    const std::vector<uint8_t> D = EntryBytes(Stream, Pos, Size, kJpegProbeBytes);
    JpegBudget -= int64_t(D.size());
    const auto [W, H] = JpegSize(D);
    if (W > Largest.W && H > Largest.H) Largest = {Pos, Size, W, H};
  };
  TCrwWalker W(Stream, Visit);
  if (!W.Run()) return false;
  return DecodeJpeg(Stream, Largest, Bitmap);
}
