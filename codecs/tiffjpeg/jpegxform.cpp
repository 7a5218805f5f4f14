// Lossless JPEG transforms (see jpegxform.h).
#include "codecs/tiffjpeg/jpegxform.h"

#include <cstring>
#include <utility>
#include <vector>

#include "codecs/tiffjpeg/iejpeglib.h"
#include "codecs/tiffjpeg/jpegfilt.h"
#include "codecs/tiffjpeg/jpegmetamerge.h"
#include "imageio/deroririo.h"
#include "imageio/ieinject.h"
#include "imageio/ielimits.h"
#include "imageio/params/iefiletypes.h"
#include "imageio/params/ioparams.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlstreams.h"

namespace {

// ---- the eight transforms as 2 x 2 matrices on centred picture coordinates
// (x to the right, y downwards), indexed by code - 1 ----

struct TMat {
  int a, b, c, d;  // (x, y) -> (a x + b y, c x + d y)
  bool operator==(const TMat&) const = default;
};

constexpr TMat kCodes[8] = {
    {1, 0, 0, 1},    // 1 none
    {-1, 0, 0, 1},   // 2 mirror left to right
    {1, 0, 0, -1},   // 3 upside down
    {0, 1, 1, 0},    // 4 transpose
    {0, -1, -1, 0},  // 5 transverse
    {0, -1, 1, 0},   // 6 90 degrees clockwise
    {-1, 0, 0, -1},  // 7 180 degrees
    {0, 1, -1, 0},   // 8 90 degrees anticlockwise
};

int32_t CodeOf(const TMat& M) {
  for (int i = 0; i < 8; ++i)
    if (kCodes[i] == M) return i + 1;
  return 1;
}

TMat MatOf(int32_t Code) { return Code >= 1 && Code <= 8 ? kCodes[Code - 1] : kCodes[0]; }

TMat Mul(const TMat& L, const TMat& R) {
  return {L.a * R.a + L.b * R.c, L.a * R.b + L.b * R.d, L.c * R.a + L.d * R.c, L.c * R.b + L.d * R.d};
}

// EXIF orientation 1..8 -> the code that makes it upright.
constexpr int32_t kOrientationCode[9] = {1, 1, 2, 7, 3, 4, 6, 5, 8};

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
// turning, orientation 1 (unless the request was code 1), a new thumbnail of
// at most 160 x 160, the EXIF pixel size of the new image; Data is replaced
// by the copy with the new EXIF block.
bool RefreshExifBlock(std::vector<uint8_t>& Data, int32_t Transform, TProgressRec& Progress) {
  TDerorIrIO IO;
  TIOParams& P = IO.Params();
  P.OptimizeLoadingParams(160, 160, false);
  P.SetEnableAdjustOrientation(false);
  TIEMemStream In(Data.data(), int64_t(Data.size()));
  if (!IO.LoadFromStream(In, ftJPEG))
    return IEFail(Progress, "JPEG: the transformed image cannot be loaded to refresh its EXIF: " + IO.LastError());
  if (!P.EXIF_HasEXIFData) return true;  // nothing to refresh
  if (Transform != 1) P.SetEXIF_Orientation(1);
  P.UpdateEXIFThumbnail(160, 160, rfTriangle, true);
  P.SetEXIF_ExifImageWidth(P.OriginalWidth);
  P.SetEXIF_ExifImageHeight(P.OriginalHeight);
  TMemoryStream Out;
  In.SetPosition(0);
  if (!JpegMergeExif(In, Out, P, Progress)) {
    if (Progress.Reason.empty()) IEFail(Progress, "JPEG: the refreshed EXIF block could not be written");
    Progress.SetAborting();
    return false;
  }
  Data = std::move(Out.Bytes());
  return true;
}

}  // namespace

int32_t JpegOrientationTransform(int32_t Orientation) {
  return Orientation >= 1 && Orientation <= 8 ? kOrientationCode[Orientation] : 1;
}

int32_t JpegTransformOrientation(int32_t Transform) {
  for (int32_t o = 1; o <= 8; ++o)
    if (kOrientationCode[o] == Transform) return o;
  return 1;
}

int32_t JpegComposeTransforms(int32_t First, int32_t Second) { return CodeOf(Mul(MatOf(Second), MatOf(First))); }

int32_t JpegInverseTransform(int32_t Transform) {
  for (int32_t c = 1; c <= 8; ++c)
    if (JpegComposeTransforms(Transform, c) == 1) return c;
  return 1;
}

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
  // The picture as shown is what the request applies to. When the EXIF
  // orientation is rebuilt (or does not travel), the pixels take the
  // orientation too; else the tag is conjugated below.
  const int32_t Orientation = ReadOrientation(Src);
  const int32_t Upright = JpegOrientationTransform(Orientation);
  const bool TagTravels = CopyOption >= 2;
  const bool Bake = Transform != 1 && (RefreshExif || !TagTravels);
  const int32_t Code = Bake ? JpegComposeTransforms(Upright, Transform) : Transform;
  TMemoryStream Out;
  if (!TransformCoefficients(Src, Out, Progress, Code, ForceGrayscale, CopyOption)) {
    if (Progress.Reason.empty()) IEFail(Progress, "JPEG: the lossless transform failed");
    Progress.SetAborting();
    return;
  }
  std::vector<uint8_t> Result = std::move(Out.Bytes());
  if (!Bake && Transform != 1 && Orientation != 1 && TagTravels) {
    const int32_t Shown = JpegComposeTransforms(JpegComposeTransforms(JpegInverseTransform(Transform), Upright),
                                                Transform);
    WriteOrientation(Result, JpegTransformOrientation(Shown));
  }
  bool Ok = true;
  if (RefreshExif) {
    try {
      Ok = RefreshExifBlock(Result, Transform, Progress);
    } catch (const Exception& E) {
      Ok = IEFail(Progress, "JPEG: refreshing the EXIF block failed: " + E.Message);
    }
  }
  if (!Ok) return;
  Guarded(Progress, [&] { DestStream.WriteBuffer(Result.data(), int64_t(Result.size())); });
}

bool JpegTransformStream(TStream& SourceStream, TStream& DestStream, int32_t Transform, bool ForceGrayscale,
                         int32_t CopyOption, const TIECropRect& CropRect, bool RefreshExif, std::string* Reason) {
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  JpegTransformStreamEx(SourceStream, DestStream, Progress, Transform, ForceGrayscale, CopyOption, CropRect,
                        RefreshExif);
  if (Reason != nullptr) *Reason = Progress.Reason;
  return !Aborting.load();
}

bool JpegTransformFile(const std::string& SourceFileName, const std::string& DestFileName, int32_t Transform,
                       bool ForceGrayscale, int32_t CopyOption, const TIECropRect& CropRect, bool RefreshExif,
                       std::string* Reason) {
  TIERewriteOptions O;
  O.AllowReadOnly = true;  // a new destination may replace a read-only one, as creating it would
  O.Check = TIERewriteCheck::LosslessJpeg(ForceGrayscale ? 0 : Transform, RefreshExif, CopyOption);
  return IERewriteFile(
      SourceFileName, DestFileName,
      [&](TStream& In, TStream& Out, std::string& Why) {
        return JpegTransformStream(In, Out, Transform, ForceGrayscale, CopyOption, CropRect, RefreshExif, &Why);
      },
      O, Reason);
}

bool JpegTransformFileInPlace(const std::string& FileName, int32_t Transform, bool ForceGrayscale,
                              int32_t CopyOption, const TIECropRect& CropRect, bool RefreshExif, bool AllowReadOnly,
                              std::string* Reason) {
  TIERewriteOptions O;
  O.AllowReadOnly = AllowReadOnly;
  O.Check = TIERewriteCheck::LosslessJpeg(ForceGrayscale ? 0 : Transform, RefreshExif, CopyOption);
  return IERewriteFile(
      FileName, FileName,
      [&](TStream& In, TStream& Out, std::string& Why) {
        return JpegTransformStream(In, Out, Transform, ForceGrayscale, CopyOption, CropRect, RefreshExif, &Why);
      },
      O, Reason);
}

bool JpegRotateFileLossless(const std::string& FileName, int32_t Angle, bool RefreshExif, std::string* Reason) {
  int32_t Code;
  switch (Angle) {
    case 90: case -270: Code = 8; break;
    case -90: case 270: Code = 6; break;
    case 180: case -180: Code = 7; break;
    default:
      if (Reason != nullptr) *Reason = IEFormat("JPEG: a lossless rotation by %d degrees is not possible", int(Angle));
      return false;
  }
  return JpegTransformFileInPlace(FileName, Code, false, 2, TIECropRect(), RefreshExif, false, Reason);
}

bool JpegFlipFileLossless(const std::string& FileName, TFlipDir Direction, bool RefreshExif, std::string* Reason) {
  return JpegTransformFileInPlace(FileName, Direction == fdVertical ? 3 : 2, false, 2, TIECropRect(), RefreshExif,
                                  false, Reason);
}
