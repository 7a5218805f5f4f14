// Lossless JPEG transforms (see jpegxform.h).
#include "codecs/rewrite/jpegxform.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "codecs/jpeg/iejpeglib.h"
#include "codecs/jpeg/jpegfilt.h"
#include "codecs/rewrite/transformcodes.h"
#include "codecs/rewrite/jpegmetamerge.h"
#include "codecs/rewrite/jpegxform_parts.h"
#include "record/ieimageio.h"
#include "record/ielimits.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlstreams.h"

namespace {

// ---- the EXIF orientation tag inside a JPEG held in memory ----

// Where the value of the orientation tag (274, one SHORT) of the first EXIF
// APP1 segment stands, and in which byte order; false when there is none.
bool FindOrientationValue(const std::vector<uint8_t>& J, size_t& ValuePos, bool& BigEndian) {
  size_t p = 2;
  while (p + 4 <= J.size()) {
    if (J[p] != 0xFF) return false;
    const uint8_t M = J[p + 1];
    if (M == 0xFF) {
      ++p;
      continue;
    }
    if (M == 0xDA || M == 0xD9) return false;
    const size_t Len = IEGetBE16(&J[p + 2]);
    if (Len < 2 || p + 2 + Len > J.size()) return false;
    const uint8_t* Pay = &J[p + 4];
    const size_t PayLen = Len - 2;
    if (M == 0xE1 && PayLen >= 14 && std::memcmp(Pay, "Exif\0\0", 6) == 0) {
      const uint8_t* T = Pay + 6;
      const size_t TLen = PayLen - 6;
      if (!(T[0] == T[1] && (T[0] == 'I' || T[0] == 'M'))) return false;
      BigEndian = T[0] == 'M';
      const uint32_t Ifd = IEGet32(T + 4, BigEndian);
      if (Ifd < 8 || uint64_t(Ifd) + 2 > TLen) return false;
      const uint16_t N = IEGet16(T + Ifd, BigEndian);
      for (uint32_t i = 0; i < N; ++i) {
        const uint64_t E = uint64_t(Ifd) + 2 + uint64_t(i) * 12;
        if (E + 12 > TLen) return false;
        if (IEGet16(T + E, BigEndian) != 274) continue;
        if (IEGet16(T + E + 2, BigEndian) != 3 || IEGet32(T + E + 4, BigEndian) != 1) return false;
        ValuePos = size_t(T + E + 8 - J.data());
        return true;
      }
      return false;
    }
    p += 2 + Len;
  }
  return false;
}

int32_t ReadOrientation(const std::vector<uint8_t>& J) {
  size_t Pos = 0;
  bool BE = false;
  if (!FindOrientationValue(J, Pos, BE)) return 1;
  const int32_t O = IEGet16(&J[Pos], BE);
  return O >= 1 && O <= 8 ? O : 1;
}

void WriteOrientation(std::vector<uint8_t>& J, int32_t Orientation) {
  size_t Pos = 0;
  bool BE = false;
  if (!FindOrientationValue(J, Pos, BE)) return;
  if (BE)
    IEPutBE16(&J[Pos], uint16_t(Orientation));
  else
    IEPutLE16(&J[Pos], uint16_t(Orientation));
}

// The guarded steps of a transform name it when memory runs out.
template <class F>
bool Guarded(TProgressRec& Progress, F&& Step) {
  return IEJpegGuarded(Progress, std::forward<F>(Step), "not enough memory for the lossless transform");
}

// The coefficient transform of Src (a whole JPEG from its SOI) into Out, in
// the order the codec library wants its steps.
bool TransformCoefficients(const std::vector<uint8_t>& Src, TMemoryStream& Out, TProgressRec& Progress,
                           int32_t Code, bool ForceGrayscale, int32_t CopyOption) {
  TIEMemStream In(Src.data(), int64_t(Src.size()));
  TIELibJPEG J;
  return Guarded(Progress, [&] {
    J.Decomp_AllocDecompStruct();
    J.Comp_AllocCompStruct();
    J.CreateErrorManager(Progress.Aborting);
    J.Decomp_SetErrorManager();
    J.Comp_SetErrorManager();
    J.Decomp_CreateDecompress();
    const TIELimits& L = IELimits();
    J.Decomp_SetLimits(L.Enabled ? L.MaxPixelBytes : 0, L.Enabled ? L.MaxScans : 0);
    J.Decomp_SetupReadStream(In, Progress.Aborting);
    J.Comp_CreateCompress();
    // The source's and the turned coefficients in one block each.
    J.UseWholeImageBlocks();
    J.CreateTransformOption(Code, true, ForceGrayscale, 0, 0, 0, 0);
    J.Comp_SetupWriteStream(Out, Progress.Aborting);
    J.JCopyMarkersSetup(CopyOption);
    J.Decomp_ReadHeader(true);
    // The coefficients of the whole image are held at once: the same bound
    // as a decode of its pixels, against the scan data (not the metadata).
    TIEMemStream Coded(Src.data(), int64_t(Src.size()));
    if (!IECheckImage(Progress, "JPEG", J.Decomp_GetImageWidth(), J.Decomp_GetImageHeight(),
                      8 * J.Decomp_GetNumComponents(), JpegScanDataLength(Coded), TIEDataCoding::Lossy))
      return;
    J.JTransformRequestWorkspace();
    void* SrcCoef = J.ReadCoefficients();
    // A decoder that warned filled in what it could not read (grey where a
    // cut file ends, zeros after a damaged stretch): turned and written
    // whole, that guess would become the picture for good and no later
    // load would warn. The file is left as it is.
    if (const int32_t W = J.GetNumWarnings(); W != 0) {
      IEFail(Progress, "JPEG: the file is damaged (" + J.GetFirstWarning() +
                           IEFormat(", %d warning%s", int(W), W == 1 ? "" : "s") +
                           "); a lossless turn would write the part the decoder could not read as part of the "
                           "picture, so the file was not turned");
      return;
    }
    J.CopyCritialParameters();
    void* DstCoef = J.JTransformAdjustParameters(SrcCoef);
    J.WriteCoefficients(DstCoef);
    J.JCopyMarkersExecute(CopyOption);
    J.JTransformExecuteTransformation(SrcCoef);
    J.Comp_FinishCompress();
    J.Comp_DestroyCompress();
    J.Decomp_FinishDecompress();
    J.Decomp_DestroyDecompress();
  }) && !Progress.IsAborting();
}

// Rebuilds the EXIF of the transformed JPEG in Data: loaded small without
// turning, orientation 1 (unless the request was code 1), the EXIF pixel
// size of the new image; Data is replaced by the copy with the new EXIF
// block.
bool RefreshExifBlock(std::vector<uint8_t>& Data, int32_t Transform, TProgressRec& Progress) {
  auto IO = IENewImageIO(nullptr);
  TIOParams& P = IO->Params();
  P.OptimizeLoadingParams(160, 160, false);
  P.SetEnableAdjustOrientation(false);
  TIEMemStream In(Data.data(), int64_t(Data.size()));
  if (!IO->LoadFromStream(In, ftJPEG))
    return IEFail(Progress, "JPEG: the transformed image cannot be loaded to refresh its EXIF: " + IO->LastError());
  if (!P.EXIF_HasEXIFData) return true;  // nothing to refresh
  if (Transform != 1) P.SetEXIF_Orientation(1);
  // A thumbnail the file had was turned with the pixels and keeps its bytes
  // and rows (its size, its resolution); a file without one gains none (an
  // IFD1 and some kilobytes the turn was not asked for, which in a
  // multi-picture file would also move the later pictures).
  // The pixel size goes where the file keeps its EXIF rows; a file with the
  // main directory only gets no EXIF directory for it.
  if (JpegHasExifDirectory(Data)) {
    P.SetEXIF_ExifImageWidth(P.OriginalWidth);
    P.SetEXIF_ExifImageHeight(P.OriginalHeight);
  }
  TMemoryStream Out;
  In.SetPosition(0);
  // The pointers into the data behind the picture are moved with the tail.
  if (!JpegMergeExif(In, Out, P, Progress, false)) {
    if (Progress.Reason.empty()) IEFail(Progress, "JPEG: the refreshed EXIF block could not be written");
    Progress.SetAborting();
    return false;
  }
  Data = std::move(Out.Bytes());
  return true;
}

// ---- one image of the file ----

// Bytes of the JPEG datastream at Pos (SOI to the end of its EOI, at most Max).
size_t StreamLength(const std::vector<uint8_t>& J, size_t Pos, size_t Max) {
  TIEMemStream S(J.data() + Pos, int64_t(std::min(Max, J.size() - Pos)));
  return std::min(size_t(std::max<int32_t>(JpegStreamLength(S), 0)), std::min(Max, J.size() - Pos));
}

// The edge rows and columns a transform dropped, as a warning: a turn moves
// whole blocks only, so a partial block group at an edge the transform
// mirrors goes (the picture shrinks by less than one block group).
void WarnTrimmed(TProgressRec& Progress, const std::string& Label, uint32_t SrcW, uint32_t SrcH, uint32_t OutW,
                 uint32_t OutH, int32_t Code) {
  const bool T = JpegTransformTransposes(Code);
  const uint32_t KeptW = T ? OutH : OutW, KeptH = T ? OutW : OutH;
  const uint32_t Cols = SrcW > KeptW ? SrcW - KeptW : 0, Rows = SrcH > KeptH ? SrcH - KeptH : 0;
  if (Cols == 0 && Rows == 0) return;
  std::string What;
  if (Cols > 0) What = IEFormat("%u pixel column%s at the right edge", unsigned(Cols), Cols == 1 ? "" : "s");
  if (Cols > 0 && Rows > 0) What += " and ";
  if (Rows > 0) What += IEFormat("%u pixel row%s at the bottom edge", unsigned(Rows), Rows == 1 ? "" : "s");
  const bool One = Cols + Rows == 1;
  IEWarn(Progress, "JPEG: " + Label + What +
                       IEFormat(" of the %u x %u picture %s dropped: a lossless turn moves whole blocks only",
                                unsigned(SrcW), unsigned(SrcH), One ? "was" : "were"));
}

// Turns one JPEG datastream Src by the coefficient transform Code into Out,
// and, where its markers travel, the EXIF rows that describe the pixels: the
// orientation (so the picture shows as Transform applied to it as shown),
// the thumbnail (turned with the pixels) and the EXIF pixel size. Label
// names the image in messages ("" for the first).
bool TurnImage(const std::vector<uint8_t>& Src, int32_t Code, int32_t Transform, bool ForceGrayscale,
               int32_t CopyOption, const std::string& Label, TProgressRec& Progress, std::vector<uint8_t>& Out) {
  std::atomic<bool> Aborting{false};
  TProgressRec Local = TProgressRec::Silent(&Aborting);
  TMemoryStream M;
  if (!TransformCoefficients(Src, M, Local, Code, ForceGrayscale, CopyOption)) {
    std::string Why = Local.Reason.empty() ? std::string("JPEG: the lossless transform failed") : Local.Reason;
    if (!Label.empty())
      Why = "JPEG: " + Label + "cannot be turned: " + (Why.rfind("JPEG: ", 0) == 0 ? Why.substr(6) : Why);
    return IEFail(Progress, Why);
  }
  Out = std::move(M.Bytes());
  uint32_t SrcW = 0, SrcH = 0, OutW = 0, OutH = 0;
  if (JpegFrameSize(Src, SrcW, SrcH) && JpegFrameSize(Out, OutW, OutH)) {
    WarnTrimmed(Progress, Label, SrcW, SrcH, OutW, OutH, Code);
    if (CopyOption >= 2 && Code != 1) JpegSetExifPixelSize(Out, OutW, OutH);
  }
  if (CopyOption < 2) return true;
  // Shown before: Upright(stored). Shown after: NewUpright(Code(stored)),
  // which must be Transform(Upright(stored)).
  const int32_t Old = ReadOrientation(Src);
  const int32_t New = JpegTransformOrientation(JpegComposeTransforms(
      JpegComposeTransforms(JpegInverseTransform(Code), JpegOrientationTransform(Old)), Transform));
  if (New != Old) WriteOrientation(Out, New);
  std::string Why, Warning;
  if (!JpegTurnExifThumbnail(Out, Code, Why, Warning)) return IEFail(Progress, "JPEG: " + Label + Why);
  if (!Warning.empty()) IEWarn(Progress, "JPEG: " + Label + Warning);
  Warning.clear();
  JpegCarryJfifThumbnail(Src, Out, Code, Warning);
  if (!Warning.empty()) IEWarn(Progress, "JPEG: " + Label + Warning);
  return true;
}

// ---- the data after the first image ----

// An image the multi-picture index lists after the first one.
struct TTailImage {
  size_t Entry = 0;          // its entry in the index
  size_t Pos = 0, Len = 0;   // its datastream in the source (SOI to EOI)
  size_t Span = 0;           // the bytes its entry counts from Pos
  size_t NewPos = 0, NewSpan = 0;  // the same in the new tail
};

struct TTailPlan {
  TMpfIndex Mpf;
  std::vector<TTailImage> Images;  // in file order
};

// Reads the multi-picture index of the first image and finds each image it
// lists after the first one's end. An index that points elsewhere fails the
// transform: its images could not be kept. Without an index the data after
// the first image are carried unchanged.
bool PlanTail(const std::vector<uint8_t>& Src, const std::vector<uint8_t>& First, TTailPlan& Plan,
              TProgressRec& Progress) {
  std::string Why;
  if (!JpegReadMpfIndex(First, Plan.Mpf, Why)) {
    if (!Why.empty() && First.size() < Src.size())
      IEWarn(Progress, "JPEG: " + Why + "; the data after the first image are kept as they are, unturned");
    return true;
  }
  for (size_t i = 0; i < Plan.Mpf.Entries.size(); ++i) {
    const TMpfEntry& E = Plan.Mpf.Entries[i];
    if (E.Offset == 0) continue;  // the first image, or one this file does not hold
    const uint64_t Pos = uint64_t(Plan.Mpf.Base) + E.Offset;
    if (Pos < First.size() || Pos + E.Size > Src.size() || E.Size < 4 || Src[size_t(Pos)] != 0xFF ||
        Src[size_t(Pos) + 1] != 0xD8)
      return IEFailF(Progress,
                     "JPEG: the multi-picture index puts image %zu at offset %u (%u bytes), where the file holds no "
                     "JPEG image after the first one; the file cannot be turned with all its images",
                     i + 1, unsigned(E.Offset), unsigned(E.Size));
    TTailImage T;
    T.Entry = i;
    T.Pos = size_t(Pos);
    T.Span = E.Size;
    T.Len = StreamLength(Src, T.Pos, T.Span);
    Plan.Images.push_back(T);
  }
  std::sort(Plan.Images.begin(), Plan.Images.end(),
            [](const TTailImage& A, const TTailImage& B) { return A.Pos < B.Pos; });
  for (size_t k = 1; k < Plan.Images.size(); ++k)
    if (Plan.Images[k].Pos < Plan.Images[k - 1].Pos + Plan.Images[k - 1].Span)
      return IEFailF(Progress, "JPEG: the multi-picture index lists images %zu and %zu over the same bytes",
                     Plan.Images[k - 1].Entry + 1, Plan.Images[k].Entry + 1);
  return true;
}

// The new tail: each listed image turned as the first one was, every other
// byte as it was.
bool TurnTail(const std::vector<uint8_t>& Src, TTailPlan& Plan, int32_t Code, int32_t Transform, bool ForceGrayscale,
              int32_t CopyOption, size_t FirstLen, TProgressRec& Progress, std::vector<uint8_t>& Tail) {
  size_t At = FirstLen;
  for (TTailImage& I : Plan.Images) {
    Tail.insert(Tail.end(), Src.begin() + ptrdiff_t(At), Src.begin() + ptrdiff_t(I.Pos));
    const std::vector<uint8_t> Image(Src.begin() + ptrdiff_t(I.Pos), Src.begin() + ptrdiff_t(I.Pos + I.Len));
    std::vector<uint8_t> Turned;
    const std::string Label = IEFormat("image %zu of the multi-picture file ", I.Entry + 1);
    if (!TurnImage(Image, Code, Transform, ForceGrayscale, CopyOption, Label, Progress, Turned)) return false;
    I.NewPos = Tail.size();
    I.NewSpan = Turned.size() + (I.Span - I.Len);
    Tail.insert(Tail.end(), Turned.begin(), Turned.end());
    Tail.insert(Tail.end(), Src.begin() + ptrdiff_t(I.Pos + I.Len), Src.begin() + ptrdiff_t(I.Pos + I.Span));
    At = I.Pos + I.Span;
  }
  Tail.insert(Tail.end(), Src.begin() + ptrdiff_t(At), Src.end());
  return true;
}

// Points the index of the turned first image (First) at the new places and
// sizes; the tail follows First.
bool RewriteMpfIndex(std::vector<uint8_t>& First, const TTailPlan& Plan, size_t OldFirstLen,
                     TProgressRec& Progress) {
  TMpfIndex New;
  std::string Why;
  if (!JpegReadMpfIndex(First, New, Why)) return true;  // the markers did not travel: no index to keep right
  if (New.Entries.size() != Plan.Mpf.Entries.size())
    return IEFail(Progress, "JPEG: the multi-picture index of the turned file cannot be rewritten");
  const TMpfEntry& Old0 = Plan.Mpf.Entries[0];
  if (Old0.Offset == 0 && Old0.Size > 0) {
    // The first image's size: its datastream, with what the old size
    // counted beyond it.
    const int64_t Size = Old0.Size >= OldFirstLen ? int64_t(Old0.Size) - int64_t(OldFirstLen) + int64_t(First.size())
                                                  : int64_t(First.size());
    New.Entries[0].Size = uint32_t(std::min<int64_t>(Size, UINT32_MAX));
    JpegWriteMpfEntry(First, New, New.Entries[0]);
  }
  for (const TTailImage& I : Plan.Images) {
    const uint64_t Offset = uint64_t(First.size()) + I.NewPos - New.Base;
    if (Offset > UINT32_MAX || I.NewSpan > UINT32_MAX)
      return IEFail(Progress, "JPEG: the turned multi-picture file is larger than its index can address (4 GB)");
    TMpfEntry& E = New.Entries[I.Entry];
    E.Offset = uint32_t(Offset);
    E.Size = uint32_t(I.NewSpan);
    JpegWriteMpfEntry(First, New, E);
  }
  return true;
}

// Where bytes of the old data after the first image stand in the new file
// (the turned first image NewFirstLen bytes long, the tail behind it): the
// bytes between the listed images kept their order; the images themselves
// were turned.
TJpegPlaceMap TailPlaces(const TTailPlan& Plan, size_t OldFirstLen, size_t NewFirstLen) {
  return [&Plan, OldFirstLen, NewFirstLen](uint64_t Pos, uint64_t Len) -> int64_t {
    uint64_t Old = OldFirstLen, New = NewFirstLen;
    for (const TTailImage& I : Plan.Images) {
      if (Pos >= Old && Pos + Len <= I.Pos) return int64_t(New + (Pos - Old));
      Old = I.Pos + I.Len;
      New = NewFirstLen + I.NewPos + (I.NewSpan - (I.Span - I.Len));
    }
    return Pos >= Old ? int64_t(New + (Pos - Old)) : -1;
  };
}

}  // namespace

void JpegTransformStreamEx(TStream& SourceStream, TStream& DestStream, TProgressRec& Progress, int32_t Transform,
                           bool ForceGrayscale, int32_t CopyOption, const TIECropRect& CropRect, bool RefreshExif) {
  if (Transform < 1 || Transform > 8) {
    IEFailF(Progress, "JPEG: lossless transform code %d is not one of 1 to 8", int(Transform));
    return;
  }
  if (!CropRect.IsEmpty()) {
    IEFail(Progress, "JPEG: the lossless transform cannot crop (a crop rectangle was given)");
    return;
  }
  const int64_t Soi = FindJpegSoi(SourceStream, true);
  if (Soi < 0) {
    IEFail(Progress, "JPEG: no start of image within the first 150 bytes; the file is not a JPEG");
    return;
  }
  std::vector<uint8_t> Src;
  if (!Guarded(Progress, [&] {
        SourceStream.SetPosition(Soi);
        Src.resize(size_t(SourceStream.Size() - Soi));
        SourceStream.ReadBuffer(Src.data(), int64_t(Src.size()));
      }))
    return;
  // The first image ends at its EOI; what follows (the other images of a
  // multi-picture file, a gain map, a camera's preview) is carried.
  const std::vector<uint8_t> First(Src.begin(), Src.begin() + ptrdiff_t(StreamLength(Src, 0, Src.size())));
  TTailPlan Plan;
  if (!PlanTail(Src, First, Plan, Progress)) return;
  // The picture as shown is what the request applies to. When the EXIF
  // orientation is rebuilt (or does not travel), the pixels take the
  // orientation too; else the tag is conjugated. Every image of the file
  // takes the same coefficient transform, so they stay aligned.
  const int32_t Orientation = ReadOrientation(First);
  const int32_t Upright = JpegOrientationTransform(Orientation);
  const bool TagTravels = CopyOption >= 2;
  const bool Bake = Transform != 1 && (RefreshExif || !TagTravels);
  const int32_t Code = Bake ? JpegComposeTransforms(Upright, Transform) : Transform;
  std::vector<uint8_t> Result;
  if (!TurnImage(First, Code, Transform, ForceGrayscale, CopyOption, "", Progress, Result)) return;
  bool Ok = true;
  if (RefreshExif) {
    try {
      Ok = RefreshExifBlock(Result, Transform, Progress);
    } catch (const Exception& E) {
      Ok = IEFail(Progress, "JPEG: refreshing the EXIF block failed: " + E.Message);
    }
  }
  if (!Ok) return;
  std::vector<uint8_t> Tail;
  if (!TurnTail(Src, Plan, Code, Transform, ForceGrayscale, CopyOption, First.size(), Progress, Tail)) return;
  if (!Plan.Images.empty() && !RewriteMpfIndex(Result, Plan, First.size(), Progress)) return;
  std::string Why;
  if (!JpegMoveNotePointers(Src, Src.size(), Result, TailPlaces(Plan, First.size(), Result.size()), Why)) {
    IEFail(Progress, "JPEG: " + Why);
    return;
  }
  Guarded(Progress, [&] {
    DestStream.WriteBuffer(Result.data(), int64_t(Result.size()));
    if (!Tail.empty()) DestStream.WriteBuffer(Tail.data(), int64_t(Tail.size()));
  });
}

bool JpegTransformBytes(const std::vector<uint8_t>& Src, std::vector<uint8_t>& Out, int32_t Code,
                        bool ForceGrayscale, int32_t CopyOption, std::string& Why) {
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  TMemoryStream M;
  if (!TransformCoefficients(Src, M, Progress, Code, ForceGrayscale, CopyOption)) {
    Why = Progress.Reason.empty() ? std::string("JPEG: the lossless transform failed") : Progress.Reason;
    return false;
  }
  Out = std::move(M.Bytes());
  return true;
}

bool JpegTransformStream(TStream& SourceStream, TStream& DestStream, int32_t Transform, bool ForceGrayscale,
                         int32_t CopyOption, const TIECropRect& CropRect, bool RefreshExif, std::string* Reason,
                         std::vector<std::string>* Warnings) {
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  JpegTransformStreamEx(SourceStream, DestStream, Progress, Transform, ForceGrayscale, CopyOption, CropRect,
                        RefreshExif);
  if (Reason != nullptr) *Reason = Progress.Reason;
  const bool Ok = !Aborting.load();
  if (Warnings != nullptr && Ok) *Warnings = Progress.Warnings;
  return Ok;
}
