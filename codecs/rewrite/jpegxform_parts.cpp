// The parts of a JPEG file a lossless transform carries (see jpegxform_parts.h).
#include "codecs/rewrite/jpegxform_parts.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "codecs/jpeg/jpegfilt.h"
#include "codecs/rewrite/transformcodes.h"
#include "codecs/rewrite/jpegxform.h"
#include "record/ieprogress.h"
#include "record/ieexif.h"
#include "record/ioparams.h"
#include "record/ietagshandler.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlstreams.h"

namespace {

// Finds and edits the metadata in a JPEG held as a byte vector that has to follow a turned or
// rewritten picture. JpegHeadSegments lists the segments before the first scan, OpenTiff lays a
// TTiffView over an EXIF or MPF payload, and the small accessors below resolve that view's offsets
// for the exported routines. Segments, views and entries are plain positions into the vector, so
// they go stale as soon as bytes in front of them are inserted or erased. No state is kept between
// calls; on failure a routine explains itself through Why or Warning.
constexpr uint8_t kSOS = 0xDA, kEOI = 0xD9, kAPP1 = 0xE1, kAPP2 = 0xE2;
constexpr uint16_t kTypeShort = 3, kTypeLong = 4, kTypeUndefined = 7;

// A TIFF structure (an EXIF block or an MP header) inside the JPEG: the
// position of its header and its length; offsets count from the header.
struct TTiffView {
  size_t Pos = 0, Len = 0;
  bool BE = false;
};

bool OpenTiff(const std::vector<uint8_t>& J, size_t Pos, size_t Len, TTiffView& T) {
  // Eight bytes are the whole TIFF header: byte order, the number 42 and the first directory's
  // offset. Callers can therefore read the offset at 4 from an opened view without a range check
  // of their own.
  if (Len < 8 || Pos + Len > J.size()) return false;
  const uint8_t* H = &J[Pos];
  if (!(H[0] == H[1] && (H[0] == 'I' || H[0] == 'M'))) return false;
  T.Pos = Pos;
  T.Len = Len;
  T.BE = H[0] == 'M';
  return IEGet16(H + 2, T.BE) == 42;
}

// These four accessors check no bounds. The caller must have shown that Off lies in the view,
// usually through IfdFits or FindEntry.
uint16_t Get16(const std::vector<uint8_t>& J, const TTiffView& T, size_t Off) { return IEGet16(&J[T.Pos + Off], T.BE); }
uint32_t Get32(const std::vector<uint8_t>& J, const TTiffView& T, size_t Off) { return IEGet32(&J[T.Pos + Off], T.BE); }
void Put16(std::vector<uint8_t>& J, const TTiffView& T, size_t Off, uint16_t V) {
  T.BE ? IEPutBE16(&J[T.Pos + Off], V) : IEPutLE16(&J[T.Pos + Off], V);
}
void Put32(std::vector<uint8_t>& J, const TTiffView& T, size_t Off, uint32_t V) {
  T.BE ? IEPutBE32(&J[T.Pos + Off], V) : IEPutLE32(&J[T.Pos + Off], V);
}

// Whether a whole directory (count, entries, next pointer) lies at Ifd.
bool IfdFits(const std::vector<uint8_t>& J, const TTiffView& T, uint32_t Ifd) {
  // Offsets below 8 would fall in the header, which also rejects 0, the mark for no directory. The
  // sum is taken in 64 bits so that an offset near 4294967295 cannot wrap, and it proves the count
  // readable before the next line reads it.
  if (Ifd < 8 || uint64_t(Ifd) + 2 > T.Len) return false;
  // A directory at 8 with 3 entries needs 8 + 2 + 36 + 4 = 50 bytes.
  return uint64_t(Ifd) + 2 + uint64_t(Get16(J, T, Ifd)) * 12 + 4 <= T.Len;
}

// The offset (from the header) of the entry of Tag in the directory at Ifd,
// 0 when there is none.
size_t FindEntry(const std::vector<uint8_t>& J, const TTiffView& T, uint32_t Ifd, uint16_t Tag) {
  if (!IfdFits(J, T, Ifd)) return 0;
  const uint16_t N = Get16(J, T, Ifd);
  for (uint32_t i = 0; i < N; ++i) {
    const size_t E = size_t(Ifd) + 2 + size_t(i) * 12;
    // The search does not rely on sorted tags, and the first of duplicate entries wins. An entry
    // starts at 10 or later, which leaves 0 free to mean none.
    if (Get16(J, T, E) == Tag) return E;
  }
  return 0;
}

uint32_t NextIfd(const std::vector<uint8_t>& J, const TTiffView& T, uint32_t Ifd) {
  return IfdFits(J, T, Ifd) ? Get32(J, T, size_t(Ifd) + 2 + size_t(Get16(J, T, Ifd)) * 12) : 0;
}

// The single SHORT or LONG value of the entry at E; false for another type
// or count.
bool EntryNumber(const std::vector<uint8_t>& J, const TTiffView& T, size_t E, uint32_t& V) {
  // Accepting E == 0 lets callers pass FindEntry's result straight in. Within the 12-byte entry
  // the type stands at 2, the count at 4 and the value at 8.
  if (E == 0 || Get32(J, T, E + 4) != 1) return false;
  const uint16_t Type = Get16(J, T, E + 2);
  if (Type == kTypeShort) V = Get16(J, T, E + 8);
  else if (Type == kTypeLong) V = Get32(J, T, E + 8);
  else return false;
  return true;
}

// Sets the single SHORT or LONG value of the entry at E; a SHORT that
// cannot hold V becomes a LONG (the value stays in the entry).
void SetEntryNumber(std::vector<uint8_t>& J, const TTiffView& T, size_t E, uint32_t V) {
  uint32_t Old = 0;
  // The read serves as the guard: an absent entry, or one that is not a single SHORT or LONG, is
  // left untouched.
  if (!EntryNumber(J, T, E, Old)) return;
  if (Get16(J, T, E + 2) == kTypeShort && V <= 0xFFFF) {
    // A SHORT fills only the first two bytes of the field, so all four are cleared first to leave
    // zeros behind it.
    Put32(J, T, E + 8, 0);
    Put16(J, T, E + 8, uint16_t(V));
    return;
  }
  // 70000, for example, exceeds 65535 and turns the row into a LONG. Four bytes still fit in the
  // entry, so nothing else in the block moves.
  Put16(J, T, E + 2, kTypeLong);
  Put32(J, T, E + 8, V);
}

// The first EXIF block of J: the segment and the TIFF structure in it.
bool FindExif(const std::vector<uint8_t>& J, TJpegSegment& Seg, TTiffView& T) {
  for (const TJpegSegment& S : JpegHeadSegments(J)) {
    // 2 length bytes, 6 of signature and 8 of TIFF header make the minimum of 16. The length test
    // has to come before the comparison, which reads the payload.
    if (S.Code != kAPP1 || S.Length < 2 + 6 + 8 || std::memcmp(&J[S.Pos + 4], "Exif\0\0", 6) != 0) continue;
    Seg = S;
    // The payload starts at Pos + 4 and the TIFF header 6 bytes later; Length loses its own 2
    // bytes and those 6. The first EXIF segment decides alone: if its header is damaged, no later
    // one is tried.
    return OpenTiff(J, S.Pos + 10, S.Length - 8, T);
  }
  return false;
}

// The thumbnail turned: losslessly when nothing is dropped, else through its
// pixels at the quality of its own tables.
bool TurnThumbnail(const std::vector<uint8_t>& Thumb, int32_t Code, std::vector<uint8_t>& Out, std::string& Why) {
  uint32_t W = 0, H = 0;
  if (!JpegFrameSize(Thumb, W, H)) {
    Why = "the EXIF thumbnail has no JPEG frame header";
    return false;
  }
  std::string LosslessWhy;
  uint32_t OW = 0, OH = 0;
  // The transform may succeed and still drop edge blocks, which only the frame size reveals. A 160
  // x 120 thumbnail under a transposing code must come out as exactly 120 x 160, else the pixel
  // route below replaces Out. LosslessWhy is not reported, since failing here only selects that
  // route.
  if (JpegTransformBytes(Thumb, Out, Code, false, 2, LosslessWhy) && JpegFrameSize(Out, OW, OH) &&
      (JpegTransformTransposes(Code) ? OW == H && OH == W : OW == W && OH == H))
    return true;
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  TIEBitmap B;
  TIOParams P;
  TIEMemStream In(Thumb.data(), int64_t(Thumb.size()));
  ReadJpegStream(In, B, P, Progress, {.ReadMetadata = false, .ApplyIcc = false, .LoadIcc = false});
  if (Aborting.load() || B.IsEmpty()) {
    Why = "the EXIF thumbnail cannot be decoded: " + Progress.Reason;
    return false;
  }
  // The orientation whose upright-making turn is Code turns it by Code.
  ApplyExifOrientation(B, JpegTransformOrientation(Code));
  // Decoding has moved the stream, and the quality is read from the tables of the same bytes.
  In.SetPosition(0);
  std::vector<int32_t> Q;
  TIOParams WP;
  // The first table's quality is used, held to 1..100, or 90 when no table is read.
  WP.JPEG_Quality = JpegReadDqtQualities(In, Q) > 0 ? std::clamp(Q.front(), 1, 100) : 90;
  TMemoryStream Enc;
  WriteJpegStream(Enc, B, WP, Progress);
  if (Aborting.load()) {
    Why = "the turned EXIF thumbnail cannot be encoded: " + Progress.Reason;
    return false;
  }
  Out = std::move(Enc.Bytes());
  return true;
}

}  // namespace

bool JpegFrameSize(const std::vector<uint8_t>& J, uint32_t& Width, uint32_t& Height) {
  TIEMemStream S(J.data(), int64_t(J.size()));
  TJpegFrameHeader F;
  // Width and Height stay untouched on failure; JpegTurnExifThumbnail relies on that to see zeros.
  if (!JpegReadFrameHeader(S, F)) return false;
  Width = uint32_t(F.Width);
  Height = uint32_t(F.Height);
  return true;
}

std::vector<TJpegSegment> JpegHeadSegments(const std::vector<uint8_t>& J) {
  std::vector<TJpegSegment> L;
  if (J.size() < 4 || J[0] != 0xFF || J[1] != 0xD8) return L;
  size_t p = 2;
  while (p + 2 <= J.size() && J[p] == 0xFF) {
    // q ends on the marker code. After fill bytes, as in FF FF E1, the segment is recorded at the
    // last FF, so the payload is at Pos + 4 in every case.
    size_t q = p + 1;
    while (q < J.size() && J[q] == 0xFF) ++q;  // fill bytes
    if (q >= J.size()) break;
    const uint8_t Code = J[q];
    if (Code == kSOS || Code == kEOI || Code == 0x00) break;
    // These markers carry no length field, so only the code itself is stepped over.
    if (Code == 0x01 || (Code >= 0xD0 && Code <= 0xD8)) {
      p = q + 1;
      continue;
    }
    if (q + 3 > J.size()) break;
    const size_t Len = IEGetBE16(&J[q + 1]);
    // The length counts its own two bytes, so less than 2 is damage. Listing only segments that
    // lie wholly in J is what lets the other routines index a payload after checking Length alone.
    if (Len < 2 || q + 1 + Len > J.size()) break;
    L.push_back({q - 1, Code, Len});
    p = q + 1 + Len;
  }
  return L;
}

bool JpegReadMpfIndex(const std::vector<uint8_t>& J, TMpfIndex& Index, std::string& Why) {
  Why.clear();
  Index = TMpfIndex();
  for (const TJpegSegment& S : JpegHeadSegments(J)) {
    if (S.Code != kAPP2 || S.Length < 2 + 4 || std::memcmp(&J[S.Pos + 4], "MPF\0", 4) != 0) continue;
    TTiffView T;
    // The MP header follows the 4-byte signature, hence Pos + 8 and Length - 6.
    if (!OpenTiff(J, S.Pos + 8, S.Length - 6, T)) {
      Why = "its multi-picture header is damaged";
      return false;
    }
    const uint32_t Ifd = Get32(J, T, 4);
    if (!IfdFits(J, T, Ifd)) {
      Why = IEFormat("its multi-picture index directory at offset %u lies outside its segment", unsigned(Ifd));
      return false;
    }
    const size_t Count = FindEntry(J, T, Ifd, 0xB001), Entry = FindEntry(J, T, Ifd, 0xB002);
    if (Entry == 0) return false;  // an attribute directory of a later image, no index
    const uint32_t Bytes = Get32(J, T, Entry + 4);
    uint32_t N = Bytes / 16;
    uint32_t Listed = 0;
    // A missing or unreadable count row is accepted, and the number of pictures then comes from
    // the entry bytes alone.
    if (EntryNumber(J, T, Count, Listed) && Listed != N) {
      Why = IEFormat("its multi-picture index lists %u images in %u bytes of entries", unsigned(Listed),
                     unsigned(Bytes));
      return false;
    }
    // A value of up to 4 bytes sits in the entry itself, which with 16-byte records happens only
    // for N = 0. Otherwise the field holds an offset from the MP header.
    const uint32_t At = N * 16 <= 4 ? uint32_t(Entry + 8) : Get32(J, T, Entry + 8);
    // Three pictures take 48 bytes; with At = 50 the view must be at least 98 bytes long. This
    // check covers the reads in the loop below.
    if (Get16(J, T, Entry + 2) != kTypeUndefined || Bytes % 16 != 0 || uint64_t(At) + Bytes > T.Len) {
      Why = "its multi-picture index entries are damaged";
      return false;
    }
    Index.Base = T.Pos;
    Index.BigEndian = T.BE;
    for (uint32_t i = 0; i < N; ++i) {
      TMpfEntry E;
      // Stored as a position in J, so JpegWriteMpfEntry needs no view. It holds only while nothing
      // before it in J changes length.
      E.At = T.Pos + At + size_t(i) * 16;
      E.Attribute = IEGet32(&J[E.At], T.BE);
      E.Size = IEGet32(&J[E.At + 4], T.BE);
      E.Offset = IEGet32(&J[E.At + 8], T.BE);
      Index.Entries.push_back(E);
    }
    return true;
  }
  return false;
}

size_t JpegMpfPictureCount(const uint8_t* Payload, size_t Length) {
  // The segment's length field is 16 bits and counts itself, so a payload may have at most 65533
  // bytes. One of 88 bytes gets the length 90, written as 00 5A.
  if (!JpegIsMpfPayload(Payload, Length) || Length + 2 > 0xFFFF) return 0;
  // The segment alone, after a start marker: the index reader's own input.
  std::vector<uint8_t> J = {0xFF, 0xD8, 0xFF, kAPP2, uint8_t((Length + 2) >> 8), uint8_t(Length + 2)};
  J.insert(J.end(), Payload, Payload + Length);
  TMpfIndex Index;
  std::string Why;
  return JpegReadMpfIndex(J, Index, Why) ? Index.Entries.size() : 0;
}

void JpegWriteMpfEntry(std::vector<uint8_t>& J, const TMpfIndex& Index, const TMpfEntry& Entry) {
  // The attribute and the last four bytes of the 16-byte entry are not rewritten.
  if (Entry.At + 16 > J.size()) return;
  if (Index.BigEndian) {
    IEPutBE32(&J[Entry.At + 4], Entry.Size);
    IEPutBE32(&J[Entry.At + 8], Entry.Offset);
  } else {
    IEPutLE32(&J[Entry.At + 4], Entry.Size);
    IEPutLE32(&J[Entry.At + 8], Entry.Offset);
  }
}

bool JpegTurnExifThumbnail(std::vector<uint8_t>& J, int32_t Code, std::string& Why, std::string& Warning) {
  if (Code == 1) return true;
  TJpegSegment Seg;
  TTiffView T;
  if (!FindExif(J, Seg, T)) return true;
  const uint32_t Ifd0 = Get32(J, T, 4);
  const uint32_t Ifd1 = NextIfd(J, T, Ifd0);
  if (Ifd1 == 0 || !IfdFits(J, T, Ifd1)) return true;
  uint32_t Off = 0, Len = 0;
  const size_t OffE = FindEntry(J, T, Ifd1, 0x0201), LenE = FindEntry(J, T, Ifd1, 0x0202);
  if (!EntryNumber(J, T, OffE, Off) || !EntryNumber(J, T, LenE, Len)) {
    // Without a usable offset and length pair, a strip offsets row shows that a thumbnail exists
    // in another form, which earns a warning; without that row there is nothing to report.
    if (FindEntry(J, T, Ifd1, 0x0111) != 0)
      Warning = "the EXIF thumbnail is not JPEG data and was left unturned";
    return true;
  }
  // The range test must precede the two byte reads, and it adds in 64 bits so that large offsets
  // cannot wrap.
  if (Len < 4 || uint64_t(Off) + Len > T.Len || J[T.Pos + Off] != 0xFF || J[T.Pos + Off + 1] != 0xD8) {
    Warning = "the EXIF thumbnail lies outside its block or is not JPEG data; it was left unturned";
    return true;
  }
  const std::vector<uint8_t> Thumb(J.begin() + ptrdiff_t(T.Pos + Off), J.begin() + ptrdiff_t(T.Pos + Off + Len));
  std::vector<uint8_t> New;
  // Every edit of J comes after this point and the size check below, so a false return leaves J as
  // it was.
  if (!TurnThumbnail(Thumb, Code, New, Why)) return false;
  uint32_t NW = 0, NH = 0;
  JpegFrameSize(New, NW, NH);
  // Where the new thumbnail goes: its old place when it fits there or ends
  // the block, else after the block's last byte (the old bytes cleared).
  const bool AtEnd = uint64_t(Off) + Len == T.Len;
  size_t NewOff = Off;
  int64_t Grow = 0;
  // Take Off = 100, Len = 5000 and a new size of 5300. In a block of 5100 the thumbnail ends the
  // block, which grows by 300 in place. In a block of 6000 it moves to 6000 and the block grows by
  // 5300, because widening it in the middle would shift data that other offsets address.
  if (New.size() > Len) {
    if (AtEnd) {
      Grow = int64_t(New.size()) - int64_t(Len);
    } else {
      NewOff = T.Len;
      Grow = int64_t(New.size());
    }
  } else if (AtEnd) {
    Grow = int64_t(New.size()) - int64_t(Len);  // the block shrinks
  }
  const int64_t SegLen = int64_t(Seg.Length) + Grow;
  // The segment's length field is 16 bits: a Length of 60000 with a growth of 5536 gives 65536 and
  // is refused.
  if (SegLen > 0xFFFF || NewOff > 0xFFFFFFFFu) {
    Why = IEFormat("the turned EXIF thumbnail (%zu bytes) does not fit in the EXIF segment", New.size());
    return false;
  }
  if (NewOff == Off) {
    const size_t Keep = std::min<size_t>(Len, New.size());
    std::copy_n(New.begin(), Keep, J.begin() + ptrdiff_t(T.Pos + Off));
    if (New.size() > Len) {
      J.insert(J.begin() + ptrdiff_t(T.Pos + Off + Len), New.begin() + ptrdiff_t(Len), New.end());
    } else if (AtEnd) {
      J.erase(J.begin() + ptrdiff_t(T.Pos + Off + New.size()), J.begin() + ptrdiff_t(T.Pos + Off + Len));
    } else {
      std::fill_n(J.begin() + ptrdiff_t(T.Pos + Off + New.size()), Len - New.size(), uint8_t(0));
    }
  } else {
    // The old bytes are cleared before the insertion, and the insertion is at the block's end, so
    // no offset inside the block shifts.
    std::fill_n(J.begin() + ptrdiff_t(T.Pos + Off), Len, uint8_t(0));
    J.insert(J.begin() + ptrdiff_t(T.Pos + T.Len), New.begin(), New.end());
  }
  // The view needs its new length before the FindEntry calls below check directories against it.
  // OffE and LenE remain valid because the block changed length only at its end, but segments
  // after it have moved by Grow.
  T.Len = size_t(int64_t(T.Len) + Grow);
  // JPEG lengths are big-endian whatever the byte order of the TIFF block.
  IEPutBE16(&J[Seg.Pos + 2], uint16_t(SegLen));
  SetEntryNumber(J, T, OffE, uint32_t(NewOff));
  SetEntryNumber(J, T, LenE, uint32_t(New.size()));
  if (NW > 0 && NH > 0) {
    SetEntryNumber(J, T, FindEntry(J, T, Ifd1, 0x0100), NW);
    SetEntryNumber(J, T, FindEntry(J, T, Ifd1, 0x0101), NH);
  }
  return true;
}

namespace {

constexpr uint8_t kAPP0 = 0xE0;
// "JFIF\0", version, units, densities, then the thumbnail's width and height.
constexpr size_t kJfifHead = 14;

bool IsJfif(const std::vector<uint8_t>& J, const TJpegSegment& S) {
  return S.Code == kAPP0 && S.Length >= 2 + kJfifHead && std::memcmp(&J[S.Pos + 4], "JFIF\0", 5) == 0;
}

}  // namespace

void JpegCarryJfifThumbnail(const std::vector<uint8_t>& Src, std::vector<uint8_t>& J, int32_t Code,
                            std::string& Warning) {
  uint32_t W = 0, H = 0;
  const uint8_t* Px = nullptr;
  if (!JpegJfifThumbnail(Src.data(), Src.size(), W, H, Px)) {
    // Failure can mean no thumbnail or one that overruns its segment. Nonzero width or height
    // bytes, at 12 and 13 of the header, tell the second case, and only that one warns.
    for (const TJpegSegment& S : JpegHeadSegments(Src))
      if (IsJfif(Src, S) && (Src[S.Pos + 4 + 12] != 0 || Src[S.Pos + 4 + 13] != 0)) {
        Warning = IEFormat("the JFIF thumbnail (%u x %u) does not fit its segment and was left out",
                           unsigned(Src[S.Pos + 4 + 12]), unsigned(Src[S.Pos + 4 + 13]));
        return;
      }
    return;
  }
  const bool T = JpegTransformTransposes(Code);
  const uint32_t OW = T ? H : W, OH = T ? W : H;
  // The two zeros hold the place of the length, which is filled in once the size is known.
  std::vector<uint8_t> Seg = {0xFF, kAPP0, 0, 0};
  // The new file's own header fields where it has a JFIF header, else the
  // source's.
  const std::vector<TJpegSegment> Head = JpegHeadSegments(J);
  auto Own = std::find_if(Head.begin(), Head.end(), [&J](const TJpegSegment& S) { return IsJfif(J, S); });
  // The source's samples directly follow its 14-byte head, so stepping back from Px reaches
  // "JFIF". The 12 bytes copied end before the width and height, which are written turned. Fields
  // may point into J, so the copy has to happen before J is edited.
  const uint8_t* Fields = Own != Head.end() ? &J[Own->Pos + 4] : Px - kJfifHead;
  Seg.insert(Seg.end(), Fields, Fields + 12);
  Seg.push_back(uint8_t(OW));
  Seg.push_back(uint8_t(OH));
  const size_t At = Seg.size();
  Seg.resize(At + 3 * size_t(W) * H);
  for (uint32_t y = 0; y < OH; ++y)
    for (uint32_t x = 0; x < OW; ++x) {
      int32_t u = 0, v = 0;
      // Runs over the new picture and asks for the source pixel (u, v) of each place, so every
      // destination sample is written exactly once.
      JpegTransformSource(Code, int32_t(W), int32_t(H), int32_t(x), int32_t(y), u, v);
      std::memcpy(&Seg[At + 3 * (size_t(y) * OW + x)], Px + 3 * (size_t(v) * W + size_t(u)), 3);
    }
  // The length leaves out the two marker bytes: a 160 x 120 thumbnail makes a segment of 4 + 14 +
  // 57600 = 57618 bytes with the length 57616.
  IEPutBE16(&Seg[2], uint16_t(Seg.size() - 2));
  if (Own != Head.end()) {
    // Own refers to the list Head, not to J, so its position still serves for the insertion after
    // the erase.
    J.erase(J.begin() + ptrdiff_t(Own->Pos), J.begin() + ptrdiff_t(Own->Pos + 2 + Own->Length));
    J.insert(J.begin() + ptrdiff_t(Own->Pos), Seg.begin(), Seg.end());
  } else {
    J.insert(J.begin() + 2, Seg.begin(), Seg.end());
  }
}

void JpegSetExifPixelSize(std::vector<uint8_t>& J, uint32_t Width, uint32_t Height) {
  TJpegSegment Seg;
  TTiffView T;
  if (!FindExif(J, Seg, T)) return;
  uint32_t ExifIfd = 0;
  // 0x8769 is the row of IFD0 that points to the EXIF directory. SetEntryNumber never moves bytes,
  // so the view stays valid across both calls below.
  if (!EntryNumber(J, T, FindEntry(J, T, Get32(J, T, 4), 0x8769), ExifIfd)) return;
  SetEntryNumber(J, T, FindEntry(J, T, ExifIfd, 0xA002), Width);
  SetEntryNumber(J, T, FindEntry(J, T, ExifIfd, 0xA003), Height);
}

bool JpegHasExifDirectory(const std::vector<uint8_t>& J) {
  TJpegSegment Seg;
  TTiffView T;
  if (!FindExif(J, Seg, T)) return false;
  uint32_t ExifIfd = 0;
  return EntryNumber(J, T, FindEntry(J, T, Get32(J, T, 4), 0x8769), ExifIfd) && ExifIfd != 0;
}

namespace {

// The maker note of the first EXIF block of J: its place from the TIFF
// header and its length. False when there is none.
bool FindMakerNote(const std::vector<uint8_t>& J, TTiffView& T, size_t& At, size_t& Len) {
  TJpegSegment Seg;
  uint32_t ExifIfd = 0;
  if (!FindExif(J, Seg, T) || !EntryNumber(J, T, FindEntry(J, T, Get32(J, T, 4), 0x8769), ExifIfd)) return false;
  const size_t E = FindEntry(J, T, ExifIfd, 0x927C);
  if (E == 0) return false;
  Len = Get32(J, T, E + 4);
  At = Get32(J, T, E + 8);
  // A value of 4 bytes or fewer would stand in the entry, and At would then be data, not an
  // offset. Testing At first keeps the subtraction from wrapping. At and Len are already set when
  // this returns false.
  return Get16(J, T, E + 2) == kTypeUndefined && Len > 4 && At <= T.Len && Len <= T.Len - At;
}

std::vector<TIEMakerNotePointer> NotePointers(const std::vector<uint8_t>& J, const TTiffView& T, size_t At,
                                              size_t Len) {
  return IEMakerNotePointers(&J[T.Pos + At], Len, !T.BE, int64_t(At));
}

}  // namespace

bool JpegMoveNotePointers(const std::vector<uint8_t>& Old, uint64_t OldSize, std::vector<uint8_t>& J,
                          const TJpegPlaceMap& Map, std::string& Why) {
  TTiffView OT, NT;
  size_t OAt = 0, OLen = 0, NAt = 0, NLen = 0;
  if (!FindMakerNote(Old, OT, OAt, OLen)) return true;
  const std::vector<TIEMakerNotePointer> OP = NotePointers(Old, OT, OAt, OLen);
  if (OP.empty()) return true;
  if (!FindMakerNote(J, NT, NAt, NLen)) return true;  // no note travelled: nothing points anywhere
  const std::vector<TIEMakerNotePointer> NP = NotePointers(J, NT, NAt, NLen);
  for (const TIEMakerNotePointer& P : OP) {
    auto Same = std::find_if(NP.begin(), NP.end(), [&P](const TIEMakerNotePointer& N) { return N.Tag == P.Tag; });
    if (Same == NP.end() || Same->Length != P.Length) {
      Why = IEFormat("the maker note's pointer 0x%04X to a preview would be lost", unsigned(P.Tag));
      return false;
    }
    // The data's place in the old file; data the file does not hold are no
    // one's to keep.
    const int64_t From = int64_t(OT.Pos) + P.Target(int64_t(OAt));
    // Measured against OldSize, not Old.size(), since Old may hold only the head of the file.
    if (From < 0 || uint64_t(From) + P.Length > OldSize) continue;
    int64_t To;
    const int64_t NoteStart = int64_t(OT.Pos + OAt);
    // Only data wholly inside the note move with it; a range that straddles its edge goes through
    // Map.
    if (From >= NoteStart && From + int64_t(P.Length) <= NoteStart + int64_t(OLen))
      To = int64_t(NT.Pos + NAt) + (From - NoteStart);  // inside the note: it moved with it
    else
      To = Map(uint64_t(From), P.Length);
    // The field counts from the TIFF header, or from the note when OwnBase is set. With the header
    // at 12, the note at 800 and data at 5812, the value is 5800, or 5000 with an own base.
    const int64_t Value = To - int64_t(NT.Pos) - (Same->OwnBase ? int64_t(NAt) : 0);
    // To < 0 catches Map's -1. Pointers handled earlier in the loop are already rewritten at this
    // point, so J may be partly updated when false is returned.
    if (To < 0 || Value < 0 || Value > int64_t(UINT32_MAX)) {
      Why = IEFormat("the maker note's pointer 0x%04X addresses %u bytes at file offset %lld that the rewrite "
                     "does not keep in one place, so it cannot be moved",
                     unsigned(P.Tag), unsigned(P.Length), (long long)From);
      return false;
    }
    uint8_t* F = &J[NT.Pos + NAt + Same->Field];
    // The pointer has its own byte order, which need not be that of the EXIF block.
    Same->LittleEndian ? IEPutLE32(F, uint32_t(Value)) : IEPutBE32(F, uint32_t(Value));
  }
  return true;
}
