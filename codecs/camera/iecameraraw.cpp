// Camera RAW reader (iecameraraw.h).
#include "codecs/camera/iecameraraw.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>


#include "codecs/camera/iecrw.h"
#include "record/ieimageio.h"
#include "record/iecodecs.h"
#include "record/ieiolib.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "record/iethumbbox.h"
#include "record/ieexif.h"
#include "record/ioparams.h"
#include "record/iefiletypes.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/bitmap/iecolormatch.h"
#include "platform/codeclib/ielibcamera.h"
#include "platform/rtl/rtlexcept.h"
#include "platform/rtl/rtlstreams.h"

namespace {

// Names the format in the IECheckImage calls, both before an output bitmap is allocated and before
// RAW data is unpacked.
constexpr const char* kFmt = "camera RAW";

// Raises EIERAWException both when the library is unavailable and when GetIELib gives null, so
// callers use the result without a null check.
TIEComPtr<TIELib> Library() {
  if (!CheckIELibAvailable(false)) IERaiseLibMissing<EIERAWException>();
  TIEComPtr<TIELib> Lib = GetIELib();
  if (!Lib) IERaiseLibMissing<EIERAWException>();
  return Lib;
}

// Gives an empty string instead of null when there is no object, the call fails or no text is set,
// so the result can go straight into a %s.
const char* ErrorText(TIELibObject* Obj) {
  const char* T = "";
  if (Obj == nullptr || !IESucceeded(Obj->GetErrorText(&T)) || T == nullptr) return "";
  return T;
}

// What the RAW processor reads, from the stream's start: a memory stream's
// own bytes in place, any other stream through a library stream, which the
// processor reads as it parses and unpacks (the headers and the blocks it
// needs: a thumbnail or the parameters of a large file cost a few reads,
// not the file). The stream's position is put back when this goes; the
// stream must outlive every processor opened on it.
class TRawSource {
public:
  // Notes position and size before anything is read. The position is needed again by the
  // destructor, and fData stays null for a stream that is neither of the two memory classes.
  explicit TRawSource(TStream& Stream) : fStream(Stream), fStart(Stream.Position()), fSize(Stream.Size()) {
    if (const auto* M = dynamic_cast<const TIEMemStream*>(&Stream))
      fData = M->Memory();
    else if (auto* M = dynamic_cast<TMemoryStream*>(&Stream))
      fData = M->Memory();
  }
  ~TRawSource() {
    // A destructor must not let an exception out: it may run while another one is unwinding, and
    // the program would end.
    try {
      fStream.SetPosition(fStart);
    } catch (...) {
      // A stream that cannot seek back leaves its position as the read left it.
    }
  }
  TRawSource(const TRawSource&) = delete;
  TRawSource& operator=(const TRawSource&) = delete;

  // The stream's size; false (reason in Progress when given) when it has none.
  bool Readable(TProgressRec* Progress) const {
    // A size of 0 passes here; only a negative one counts as unknown.
    if (fSize >= 0) return true;
    if (Progress != nullptr) IEFail(*Progress, "camera RAW: the file's size cannot be read");
    return false;
  }
  int64_t Size() const { return fSize; }
  // The stream for the metadata steps (which place it themselves).
  TStream& Stream() { return fStream; }
  // Opens the processor; Err as its open gives it.
  void Open(TIELib& Lib, TIELibRawProcessor& P, int32_t& Err) {
    // Two results are in play: IECheck raises when the call itself fails, while Err carries the
    // processor's verdict on the file and has to be tested by the caller.
    if (fData != nullptr) {
      IECheck(P.OpenBuffer(fData, fSize, &Err), &P);
      return;
    }
    IECheck(P.OpenStream(LibStream(Lib), &Err), &P);
  }
  // A library stream over the stream, from the start.
  TIELibStream* LibStream(TIELib& Lib) {
    // The rewind happens on each call, the wrapping only on the first, so a later call hands out
    // the same library stream set back to the start.
    fStream.SetPosition(0);
    if (!fLibStream) fLibStream = IECreateLibStream(Lib, fStream);
    return fLibStream.Get();
  }

private:
  TStream& fStream;
  const int64_t fStart;
  const int64_t fSize;
  // Borrowed from the memory stream, not owned. Null makes Open go through the library stream.
  const uint8_t* fData = nullptr;
  TIEComPtr<TIELibStream> fLibStream;
};

// A record text (at most N characters, zero-terminated within them).
template <size_t N>
std::string RecordText(const char (&T)[N]) {
  // strnlen stops at N, so a field filled to its last character without a zero is still read
  // within its bounds: a char[4] holding ABCD gives four characters.
  return std::string(T, strnlen(T, N));
}

// The moment of a libraw time stamp (made from the camera's local clock
// with the local time zone) as the local date and time it was made from.
bool LocalDateTime(int64_t Stamp, TDateTime& Out) {
  // Returning false leaves Out as it was; ReadRecords then keeps the dates the EXIF step found.
  if (Stamp == 0 || Stamp == -1) return false;
  const std::time_t T = std::time_t(Stamp);
  std::tm Tm{};
  if (localtime_r(&T, &Tm) == nullptr) return false;
  using namespace std::chrono;
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions before the calendar types
  // can take them.
  const sys_days Day = year_month_day{year{Tm.tm_year + 1900}, month{unsigned(Tm.tm_mon + 1)}, day{unsigned(Tm.tm_mday)}};
  // A TDateTime counts days from 30 December 1899 with the time of day as a fraction: noon on 1
  // January 2000 gives 36526 + 43200 / 86400 = 36526.5.
  const sys_days Epoch = year_month_day{year{1899}, month{12}, day{30}};
  Out = double((Day - Epoch).count()) + (Tm.tm_hour * 3600.0 + Tm.tm_min * 60.0 + Tm.tm_sec) / 86400.0;
  return true;
}

// A value of the records that carries something (0 and -1 mean none).
bool Given(double V) { return V != 0 && V != -1 && std::isfinite(V); }

// An empty record text must not wipe a value that the metadata step has already put in the field.
void SetTextIfGiven(std::string& Field, const std::string& Value) {
  if (!Value.empty()) Field = Value;
}

// Fills the parameters from the processor's records.
void ReadRecords(TIELibRawProcessor& P, TIOParams& IO) {
  // A record may come back null even when its call succeeds, so each pointer is tested before use.
  const TIERawImageParams* IP = nullptr;
  const TIERawLensInfo* Lens = nullptr;
  const TIERawShootingInfo* Shot = nullptr;
  const TIERawOtherInfo* Other = nullptr;
  IECheck(P.GetImageParams(&IP), &P);
  IECheck(P.GetLensInfo(&Lens), &P);
  IECheck(P.GetShootingInfo(&Shot), &P);
  IECheck(P.GetOtherInfo(&Other), &P);
  if (IP != nullptr) {
    // Make, model and software only fill gaps, whereas the lens texts below replace what is there
    // when they are not empty. Both rules rely on ReadMetadata having run first.
    if (IO.EXIF_Make.empty()) IO.EXIF_Make = RecordText(IP->Make);
    if (IO.EXIF_Model.empty()) IO.EXIF_Model = RecordText(IP->Model);
    if (IO.EXIF_Software.empty()) IO.EXIF_Software = RecordText(IP->Software);
  }
  if (Lens != nullptr) {
    if (Lens->MaxAperture != 0 && std::isfinite(Lens->MaxAperture)) IO.SetEXIF_MaxApertureValue(Lens->MaxAperture);
    SetTextIfGiven(IO.EXIF_LensMake, RecordText(Lens->LensMake));
    SetTextIfGiven(IO.EXIF_LensModel, RecordText(Lens->Lens));
    SetTextIfGiven(IO.EXIF_LensSerialNumber, RecordText(Lens->LensSerial));
    if (Given(Lens->FocalLengthIn35mm)) IO.EXIF_FocalLengthIn35mmFilm = Lens->FocalLengthIn35mm;
  }
  if (Shot != nullptr) {
    if (Given(Shot->MeteringMode)) IO.SetEXIF_MeteringMode(Shot->MeteringMode);
    if (Given(Shot->ExposureMode)) IO.EXIF_ExposureMode = Shot->ExposureMode;
    // The cast turns a stored -1 into 0xFFFF, which marks a missing value. Zero is passed on here,
    // unlike with Given.
    if (uint16_t(Shot->ExposureProgram) != 0xFFFF) IO.SetEXIF_ExposureProgram(Shot->ExposureProgram);
  }
  if (Other == nullptr) return;
  // The upper bound keeps a huge value from overflowing int32_t after rounding.
  if (Given(Other->IsoSpeed) && Other->IsoSpeed < 1e9f) IO.SetEXIF_ISOSpeedRatings(0, int32_t(std::lround(Other->IsoSpeed)));
  // EXIF keeps the shutter speed as a base 2 logarithm: 1/128 s becomes log2(128) = 7. The test
  // for a positive time also rules out a division by zero.
  if (Other->Shutter > 0 && std::isfinite(Other->Shutter)) IO.SetEXIF_ShutterSpeedValue(std::log2(1.0 / Other->Shutter));
  if (Given(Other->Aperture)) IO.SetEXIF_ApertureValue(Other->Aperture);
  if (Given(Other->FocalLength)) IO.SetEXIF_FocalLength(Other->FocalLength);
  TDateTime When = 0;
  if (LocalDateTime(Other->Timestamp, When)) {
    // The setter comes first because the next two lines copy EXIF_DateTime. A valid time stamp
    // thus replaces all three dates, including those read from the file's EXIF.
    IO.SetEXIF_DateTime2(When);
    IO.EXIF_DateTimeOriginal = IO.EXIF_DateTime;
    IO.EXIF_DateTimeDigitized = IO.EXIF_DateTime;
  }
  // A latitude other than 0 means that the EXIF step found a position. The whole GPS block is then
  // left alone, so values from the two sources are not mixed.
  if (IO.EXIF_GPSLatitude() == 0) {
    auto Finite = [](float V) { return std::isfinite(V) ? double(V) : 0.0; };
    IO.EXIF_GPSLatitudeDegrees = Finite(Other->Latitude[0]);
    IO.EXIF_GPSLatitudeMinutes = Finite(Other->Latitude[1]);
    IO.EXIF_GPSLatitudeSeconds = Finite(Other->Latitude[2]);
    IO.EXIF_GPSLongitudeDegrees = Finite(Other->Longitude[0]);
    IO.EXIF_GPSLongitudeMinutes = Finite(Other->Longitude[1]);
    IO.EXIF_GPSLongitudeSeconds = Finite(Other->Longitude[2]);
    IO.EXIF_GPSTimeStampHour = Finite(Other->GpsTime[0]);
    IO.EXIF_GPSTimeStampMinute = Finite(Other->GpsTime[1]);
    IO.EXIF_GPSTimeStampSecond = Finite(Other->GpsTime[2]);
    IO.EXIF_GPSAltitude = Finite(Other->Altitude);
    // The altitude reference is the EXIF byte 0 (above sea level) or 1
    // (below), written as "0" / "1"; a file without GPS data gives none.
    const char Alt = Other->AltitudeRef;
    IO.EXIF_GPSAltitudeRef = Other->GpsParsed == 0 ? "" : (Alt == 1 || Alt == '1') ? "1" : (Alt == 0 || Alt == '0') ? "0" : "";
    // Keeps printable ASCII only; a zero byte from a file without GPS data becomes an empty text.
    auto Ref = [](char C) { return C >= 32 && C < 127 ? std::string(1, C) : std::string(); };
    IO.EXIF_GPSLatitudeRef = Ref(Other->LatitudeRef);
    IO.EXIF_GPSLongitudeRef = Ref(Other->LongitudeRef);
    // The latitude is asked for again because the fields it depends on have just been filled. The
    // version is written only when a position came out of them.
    if (IO.EXIF_GPSLatitude() != 0) IO.EXIF_GPSVersionID = "2.2.0.0";
  }
  SetTextIfGiven(IO.EXIF_Artist, RecordText(Other->Artist));
}

// Development options of the parameters (the order of the settings is the
// library's contract, not ours to change).
void SetDevelopOptions(TIELibRawProcessor& P, TIOParams& IO) {
  // This choice comes back as the image's bit count in ReadWithLibrary, where 8 selects ie24RGB
  // and 16 selects ie48RGB.
  IECheck(P.SetOutputBps(IO.NativePixelFormat ? 16 : 8), &P);
  // The library's switches take -1 for on and 0 for off.
  IECheck(P.SetHalfSize(IO.RAW_HalfSize ? -1 : 0), &P);
  // Three cases: linear with the quick option sets quality 0; another method is set by its own
  // number and the quick option is ignored; plain linear makes no call, so the library's default
  // stays.
  if (IO.RAW_QuickInterpolate && IO.RAW_Interpolation == ieRAWInterpolationLinear)
    IECheck(P.SetQuality(0), &P);
  else if (IO.RAW_Interpolation != ieRAWInterpolationLinear)
    IECheck(P.SetQuality(int32_t(IO.RAW_Interpolation)), &P);
  IECheck(P.SetAutoWB(IO.RAW_UseAutoWB ? -1 : 0), &P);
  IECheck(P.SetCameraWB(IO.RAW_UseCameraWB ? -1 : 0), &P);
  IECheck(P.SetBright(IO.RAW_Bright), &P);
  if (!IO.RAW_AutoBright) IECheck(P.SetNoAutoBright(-1), &P);
  IECheck(P.SetGamma(IO.RAW_Gamma, IO.RAW_GammaToeSlope), &P);
  IECheck(P.SetRedScale(IO.RAW_RedScale), &P);
  IECheck(P.SetBlueScale(IO.RAW_BlueScale), &P);
  IECheck(P.SetFourColorRGB(IO.RAW_FourColorRGB ? -1 : 0), &P);
  IECheck(P.SetOutputColor(int32_t(IO.RAW_OutputColorSpace)), &P);
  // Flip 0 keeps the library from turning the image when the caller wants the orientation left as
  // stored.
  if (!IO.EnableAdjustOrientation()) IECheck(P.SetUserFlip(0), &P);
  IECheck(P.SetHighlight(int32_t(IO.RAW_Highlight)), &P);
  double M[4];
  bool Any = false;
  // The |= evaluates its right side on each round, so M is filled completely even after a non-zero
  // factor was found; a short-circuit || would leave entries unset.
  for (int i = 0; i < 4; ++i) Any |= (M[i] = IO.RAW_UserWhiteBalance(i)) != 0;
  // Four zeros mean that no white balance was given, so the call is left out.
  if (Any) IECheck(P.SetUserMul(M[0], M[1], M[2], M[3]), &P);
}

// The metadata steps every engine shares: the TIFF structure's EXIF (or the
// CRW heaps), then the parameters of the file read as TIFF.
void ReadMetadata(TStream& Stream, TIOParams& IO) {
  // Stays -1 when metadata is not wanted as well as when no TIFF header is found; the CRW branch
  // below runs in both cases.
  int64_t Tiff = -1;
  if (IO.GetMetaData) {
    Stream.SetPosition(0);
    Tiff = FindTiffHeaderInStream(Stream);
  }
  if (Tiff >= 0) {
    Stream.SetPosition(Tiff);
    if (ReadExifFromTiffStream(Stream, IO, true)) {
      // Resolution unit 3 means dots per centimetre, so the factor 2.54 gives dots per inch: 120
      // per cm becomes 304.8, stored as 304.
      const double f = IO.EXIF_ResolutionUnit == 3 ? 2.54 : 1;
      const double X = IO.EXIF_XResolution() * f, Y = IO.EXIF_YResolution() * f;
      // Converting a double outside the range of int32_t is undefined, so non-finite and huge
      // values become 0.
      IO.SetDpiX(std::isfinite(X) && std::fabs(X) < 1e9 ? int32_t(X) : 0);
      IO.SetDpiY(std::isfinite(Y) && std::fabs(Y) < 1e9 ? int32_t(Y) : 0);
    }
  } else {
    Stream.SetPosition(0);
    ReadCrwMetadata(Stream, IO);
  }
  Stream.SetPosition(0);
  // The second reading goes into its own object, so that the parameters of the file seen as a TIFF
  // do not overwrite those in IO. Just the IPTC block and, if still missing, the EXIF data are
  // carried over.
  auto Temp = IENewImageIO(nullptr);
  try {
    Temp->ParamsFromStream(Stream, ftTIFF);
  } catch (const Exception&) {
    // A file that is no TIFF simply gives no TIFF parameters.
  }
  IO.IPTC_Info.Assign(Temp->Params().IPTC_Info);
  if (!IO.EXIF_HasEXIFData && Temp->Params().EXIF_HasEXIFData) CopyExifParams(Temp->Params(), IO, true);
  Stream.SetPosition(0);
}

// The limits are checked before memory is asked for, since the sizes come from the file. Both
// failures leave their reason in Pr, so callers simply return.
bool AllocateChecked(TIEBitmap& B, int32_t W, int32_t H, TIEPixelFormat PF, int64_t FileBytes, TProgressRec& Pr) {
  if (!IECheckImage(Pr, kFmt, W, H, IEBitsPerPixel(PF), FileBytes, TIEDataCoding::Any)) return false;
  if (!B.Allocate(W, H, PF)) return IEFailF(Pr, "camera RAW: no memory for %d x %d pixels", W, H);
  return true;
}

// Loads the JPEG preview bytes into Bitmap as the parameters ask.
bool LoadPreviewJpeg(const uint8_t* Data, uint32_t Size, TIEBitmap& Bitmap, TIOParams& IO, TProgressRec& Pr) {
  // Data belongs to the caller's image or result object, which has to stay alive until this
  // returns.
  if (Data == nullptr || Size == 0) return IEFail(Pr, "camera RAW: the embedded preview is empty");
  TIEMemStream M(Data, int64_t(Size));
  auto Temp = IENewImageIO(&Bitmap);
  bool Ok;
  switch (IO.RAW_EmbeddedJpegLoading) {
    case ierlWIC:
      // This case reports its own reason and returns, so it does not reach the common check after
      // the switch.
      Ok = Temp->LoadFromStreamWIC(M, ftJPEG);
      if (!Ok) return IEFail(Pr, "camera RAW: the system imaging component cannot load the embedded preview");
      return true;
    case ierlScaled:
      // Decoded at the smallest scale that covers the size asked for; a
      // thumbnail request without a size takes a 200 x 150 box.
      if (IO.RAW_GetExifThumbnail && (IO.RAW_EmbeddedJpegMinWidth <= 0 || IO.RAW_EmbeddedJpegMinHeight <= 0))
        Temp->Params().OptimizeLoadingParams(200, 150, false);
      else
        Temp->Params().OptimizeLoadingParams(IO.RAW_EmbeddedJpegMinWidth, IO.RAW_EmbeddedJpegMinHeight, false);
      Ok = Temp->LoadFromStreamJpeg(M);
      // Temp has parameters of its own, so the scale it used must be copied back for the caller to
      // see.
      IO.JPEG_Scale_Used = Temp->Params().JPEG_Scale_Used;
      break;
    default: Ok = Temp->LoadFromStreamJpeg(M);
  }
  if (!Ok) return IEFail(Pr, "camera RAW: the embedded preview JPEG cannot be read");
  return true;
}

// Reads metadata, opens the file, fills IO from the processor and, unless Preview is set, produces
// pixels from the embedded preview or by developing. With Preview, Bitmap is left untouched.
// Refusals are reported through Progress, failed library calls raise through IECheck.
void ReadWithLibrary(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IO, TProgressRec& Progress, bool Preview) {
  TRawSource File(Stream);
  if (!File.Readable(&Progress)) return;
  // A fresh start: what an earlier pass of the same read left is cleared.
  if (Progress.Aborting != nullptr) Progress.Aborting->store(false);
  Progress.Reason.clear();
  // The processor is handed the address of Ctx. It is declared before P and so is destroyed after
  // it.
  TIERawProgressContext Ctx{&Progress, &Stream, &IO, 0};
  ReadMetadata(File.Stream(), IO);
  TIEComPtr<TIELib> Lib = Library();
  TIEComPtr<TIELibRawProcessor> P;
  IECheck(Lib->CreateRawProcessor(P.Put()), Lib);
  const TIELimits& L = IELimits();
  // Has to precede File.Open, whose IERAW_ERROR_TOO_BIG result is handled below.
  if (L.Enabled) IECheck(P->SetLimits(L.MaxSide, L.MaxPixelBytes), P);
  if (!Preview) SetDevelopOptions(*P.Get(), IO);
  IECheck(P->SetShotSelect(std::max(0, IO.ImageIndex())), P);
  IECheck(P->SetProgressHandler(&RawProgressCallback, &Ctx), P);
  int32_t Err = 0;
  File.Open(*Lib.Get(), *P.Get(), Err);
  // RAW data beyond the bounds: the file is read for its parameters and
  // its preview, and refused when it would have to be developed.
  const bool TooBig = Err == IERAW_ERROR_TOO_BIG;
  // Copied now because it is reported much later, after many more calls on P.
  const std::string TooBigText = TooBig ? ErrorText(P.Get()) : "";
  if (Err != 0 && !TooBig) {
    IEFailF(Progress, "camera RAW: the file cannot be opened: %s", ErrorText(P.Get()));
    return;
  }
  int32_t W = 0, H = 0, RW = 0, RH = 0, Count = 0;
  IECheck(P->GetOutputWidth(&W), P);
  IECheck(P->GetOutputHeight(&H), P);
  IECheck(P->GetRawWidth(&RW), P);
  IECheck(P->GetRawHeight(&RH), P);
  IECheck(P->GetImageCount(&Count), P);
  IO.SetWidth(W);
  IO.SetHeight(H);
  IO.OriginalWidth = RW;
  IO.OriginalHeight = RH;
  IO.SetImageCount(Count);
  IO.BitsPerSample = !Preview && IO.NativePixelFormat ? 16 : 8;
  IO.SamplesPerPixel = 3;
  const char *Make = "", *Model = "", *Third = "";
  IECheck(P->GetMake(&Make), P);
  IECheck(P->GetModel(&Model), P);
  IECheck(P->GetThirdText(&Third), P);
  // Empty parts still leave their blanks, for example a trailing one when the third text is empty;
  // DetailRAW trims the ends for display.
  IO.RAW_Camera = std::string(Make) + " " + Model + " " + Third;
  IO.FreeColorMap();
  // Runs after ReadMetadata because several fields are filled only where EXIF left them empty.
  ReadRecords(*P.Get(), IO);
  IO.CheckHasEXIFData();
  if (Preview) return;

  // The embedded preview in place of a development when asked for.
  bool UseThumb = IO.GetThumbnail();
  // The preview must reach the minimum in both directions: with 1024 x 768 asked for, 1616 x 1080
  // serves and 160 x 120 does not. With minimums of 0, a preview that has a size at all will do.
  if (!UseThumb && IO.RAW_GetEmbeddedJpeg) {
    int32_t TW = 0, TH = 0;
    IECheck(P->GetThumbWidth(&TW), P);
    IECheck(P->GetThumbHeight(&TH), P);
    UseThumb = TW >= IO.RAW_EmbeddedJpegMinWidth && TH >= IO.RAW_EmbeddedJpegMinHeight && TW > 0 && TH > 0;
  }
  TIEComPtr<TIELibRawImage> Img;
  if (UseThumb) {
    // Index -1 unpacks the embedded preview, 0 further down the RAW data. A failure here is not
    // reported: UseThumb is cleared and the file is developed instead.
    IECheck(P->Unpack(-1, &Err), P);
    UseThumb = Err == 0;
    // Deliberately not wrapped in IECheck, which would raise and cut off the fallback to
    // developing.
    if (UseThumb && !IESucceeded(P->MakeThumb(Img.Put()))) UseThumb = false;
  }
  if (!UseThumb) {
    // An oversized file gets this far because its parameters, and a preview if one was wanted,
    // could still be served; developing it is what the limits forbid.
    if (TooBig) {
      IEFailF(Progress, "camera RAW: the RAW data cannot be developed: %s", TooBigText.c_str());
      return;
    }
    // What the RAW data the file declares cost libraw (16 bits a sample,
    // and four 16-bit samples a pixel while developing) against the file's
    // bytes, before libraw allocates for them.
    if (!IECheckImage(Progress, kFmt, RW, RH, 16 + 64, File.Size(), TIEDataCoding::Any)) return;
    IECheck(P->Unpack(0, &Err), P);
    if (Err != 0) {
      IEFailF(Progress, "camera RAW: the RAW data cannot be unpacked: %s", ErrorText(P.Get()));
      return;
    }
    IECheck(P->Process(&Err), P);
    // Cancelling is tested beside Err, so that a stop requested through the progress handler is
    // reported as cancelled and no image is made.
    if (Err != 0 || Progress.IsAborting()) {
      IEFailF(Progress, "camera RAW: developing failed: %s",
              Progress.IsAborting() ? "cancelled" : ErrorText(P.Get()));
      return;
    }
    IECheck(P->MakeImage(Img.Put()), P);
  }
  int32_t Kind = 0, Bits = 0, IW = 0, IH = 0;
  IECheck(Img->GetKind(&Kind), Img);
  // Img comes from MakeThumb or from MakeImage. Its kind decides the path: a JPEG is decoded here,
  // a bitmap is copied row by row below.
  if (Kind == IERAW_IMAGE_JPEG) {
    const uint8_t* Data = nullptr;
    uint32_t Size = 0;
    IECheck(Img->GetData(&Data), Img);
    IECheck(Img->GetDataSize(&Size), Img);
    if (!LoadPreviewJpeg(Data, Size, Bitmap, IO, Progress)) return;
    if (IO.EnableAdjustOrientation()) RotateEmbeddedPreview(Bitmap, *P.Get());
    return;
  }
  IECheck(Img->GetBits(&Bits), Img);
  IECheck(Img->GetWidth(&IW), Img);
  IECheck(Img->GetHeight(&IH), Img);
  // Checked before the pixel format is chosen, since that choice treats whatever is not 8 bits as
  // 48-bit RGB.
  if (Kind != IERAW_IMAGE_BITMAP || (Bits != 8 && Bits != 16)) {
    IEFailF(Progress, "camera RAW: the library gave an image of kind %d with %d bits, which cannot be shown", Kind,
            Bits);
    return;
  }
  const TIEPixelFormat PF = Bits == 8 ? ie24RGB : ie48RGB;
  if (!AllocateChecked(Bitmap, IW, IH, PF, File.Size(), Progress)) return;
  for (int32_t y = 0; y < IH; ++y) IECheck(Img->CopyRow(y, Bitmap.GetScanLine(y)), Img);
  if (Bits == 8) {
    if (IO.RAW_AutoAdjustColors && IO.EXIF_Bitmap && !IO.EXIF_Bitmap->IsEmpty())
      IEAdjustColorsByExample(Bitmap, *IO.EXIF_Bitmap);
    // The orientation of a developed image was settled through SetUserFlip, so only an embedded
    // preview is turned here.
    if (UseThumb && IO.EnableAdjustOrientation()) RotateEmbeddedPreview(Bitmap, *P.Get());
  }
}

// ---- legacy engine ----

struct TLegacyContext {
  TProgressRec* Progress;
};

// A true result from DoProgress asks for a stop, which the library is told with -1.
int32_t LegacyProgress(void* Context, int32_t Percent) {
  TProgressRec& Pr = *static_cast<TLegacyContext*>(Context)->Progress;
  return Pr.DoProgress(std::clamp(Percent, 0, 100)) ? -1 : 0;
}

// V as the argument parser reads it: six significant digits and a point
// whatever the user's locale.
std::string Decimal(double V) {
  char Buf[32];
  // to_chars ignores the locale, so a German setting does not turn the point into a comma;
  // 2.2222222 becomes 2.22222.
  const auto R = std::to_chars(Buf, Buf + sizeof Buf, V, std::chars_format::general, 6);
  return std::string(Buf, R.ptr);
}

void ReadLegacy(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IO, TProgressRec& Progress, bool Preview);

// Builds a command-line style list between the markers par.000 and par.111. The order matters
// where an option takes values: they must directly follow it. A parameters-only pass sends -i and
// leaves out the development options, the extra parameters included.
void LegacyArgs(TIELibRawArgs& A, TIOParams& IO, bool Preview) {
  auto Add = [&A](const std::string& T) { IECheck(A.Add(T.c_str()), &A); };
  Add("par.000");
  const TIELimits& L = IELimits();
  if (L.Enabled) {
    Add("-M");
    Add(std::to_string(L.MaxSide));
    Add(std::to_string(L.MaxPixelBytes));
  }
  if (Preview) {
    Add("-i");
  } else {
    if (IO.NativePixelFormat) Add("-6");
    if (IO.RAW_HalfSize) Add("-h");
    // The comma operator puts the option and its value under the same if; splitting them into two
    // statements would need braces.
    if (IO.RAW_QuickInterpolate) Add("-q"), Add("0");
    if (IO.RAW_UseAutoWB) Add("-a");
    if (IO.RAW_UseCameraWB) Add("-w");
    // A value equal to the one compared with here is not sent, so the engine's own setting
    // applies.
    if (IO.RAW_Bright != 1) Add("-b"), Add(Decimal(IO.RAW_Bright));
    if (IO.RAW_Gamma != 2.222) Add("-g"), Add(Decimal(IO.RAW_Gamma)), Add("4.5");
    if (IO.RAW_RedScale != 1 || IO.RAW_BlueScale != 1)
      Add("-C"), Add(Decimal(IO.RAW_RedScale)), Add(Decimal(IO.RAW_BlueScale));
    if (IO.RAW_FourColorRGB) Add("-f");
    if (IO.RAW_OutputColorSpace != iercsSRGB) Add("-o"), Add(std::to_string(int(IO.RAW_OutputColorSpace)));
    bool Any = false;
    for (int i = 0; i < 4; ++i) Any |= IO.RAW_UserWhiteBalance(i) != 0;
    if (Any) {
      Add("-r");
      for (int i = 0; i < 4; ++i) Add(Decimal(IO.RAW_UserWhiteBalance(i)));
    }
    if (!IO.EnableAdjustOrientation()) Add("-t"), Add("0");
    const std::string& Extra = IO.RAW_ExtraParams;
    // Splits at blanks and skips empty pieces. For "-e  -j" End is 2, 3 and 6: the first and last
    // rounds add -e and -j, the middle one adds nothing. There is no quoting, so an argument
    // cannot contain a blank.
    for (size_t At = 0, End; At < Extra.size(); At = End + 1) {
      End = std::min(Extra.find(' ', At), Extra.size());
      if (End > At) Add(Extra.substr(At, End - At));
    }
  }
  Add("par.111");
}

// A single run of the engine yields a result object holding sizes, camera texts, a failure text
// and either pixels or a preview JPEG; the rest of the method takes these apart.
void ReadLegacy(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IO, TProgressRec& Progress, bool Preview) {
  TRawSource File(Stream);
  if (!File.Readable(&Progress)) return;
  ReadMetadata(File.Stream(), IO);
  TIEComPtr<TIELib> Lib = Library();
  TIEComPtr<TIELibRawArgs> Args;
  IECheck(Lib->CreateRawArgs(Args.Put()), Lib);
  LegacyArgs(*Args.Get(), IO, Preview);
  TLegacyContext Ctx{&Progress};
  TIEComPtr<TIELibRawResult> R;
  IECheck(Lib->RunLegacyRaw(File.LibStream(*Lib.Get()), Args.Get(), &LegacyProgress, &Ctx, R.Put()), Lib);
  // Values 0 and 1 are the output size, 2 and 3 the original size; value 4 is 1 when the samples
  // have 16 bits.
  int32_t V[5] = {};
  for (int i = 0; i < 5; ++i) IECheck(R->GetValue(i, &V[i]), R);
  IO.SetWidth(V[0]);
  IO.SetHeight(V[1]);
  IO.OriginalWidth = V[2];
  IO.OriginalHeight = V[3];
  IO.SetImageCount(1);
  IO.BitsPerSample = V[4] == 1 ? 16 : 8;
  IO.SamplesPerPixel = 3;
  std::string Texts[3];
  for (int i = 0; i < 3; ++i) {
    TIEComPtr<TIELibRawText> T;
    // The camera texts start at index 2 of the result.
    IECheck(R->GetText(i + 2, T.Put()), R);
    const char* C = "";
    IECheck(T->GetChars(&C), T);
    // Copied into a string before T is released at the end of the round.
    Texts[i] = C;
  }
  IO.RAW_Camera = Texts[0] + " " + Texts[1] + " " + Texts[2];
  IO.FreeColorMap();
  const char* Failure = "";
  IECheck(R->GetFailure(&Failure), R);
  // Size and camera are already in IO at this point, so they are set even when a failure is
  // reported.
  if (Preview) {
    if (*Failure != 0) IEFailF(Progress, "camera RAW: %s", Failure);
    return;
  }
  int32_t Ready = 0;
  IECheck(R->GetPixelsReady(&Ready), R);
  // No pixels is not yet an error: a run with -e, as ServeExifThumbnail makes it, may return a
  // preview JPEG instead. The failure text is used only if that is missing too.
  if (Ready == 0) {
    const uint8_t* Jpeg = nullptr;
    uint32_t JpegSize = 0;
    IECheck(R->GetPreviewJpeg(&Jpeg, &JpegSize), R);
    if (Jpeg != nullptr && JpegSize > 0) {
      LoadPreviewJpeg(Jpeg, JpegSize, Bitmap, IO, Progress);
      return;
    }
    IEFailF(Progress, "camera RAW: no pixels were developed: %s", *Failure != 0 ? Failure : "unknown cause");
    return;
  }
  const TIEPixelFormat PF = V[4] == 1 ? ie48RGB : ie24RGB;
  // Takes its size from the same values that bound the row loop, so each copied row has a scan
  // line to go to.
  if (!AllocateChecked(Bitmap, V[0], V[1], PF, File.Size(), Progress)) return;
  for (int32_t y = 0; y < V[1]; ++y) IECheck(R->CopyRow(y, Bitmap.GetScanLine(y)), R);
  if (PF == ie24RGB && IO.RAW_AutoAdjustColors && IO.EXIF_Bitmap && !IO.EXIF_Bitmap->IsEmpty())
    IEAdjustColorsByExample(Bitmap, *IO.EXIF_Bitmap);
}

// Recognises a file by having the engine parse it: a width and height other than 0 mean camera
// RAW. No pixels are developed, and File puts the stream's position back.
bool IsRawWithLibrary(TStream& Stream, bool Legacy) {
  TRawSource File(Stream);
  if (!File.Readable(nullptr)) return false;
  TIEComPtr<TIELib> Lib = Library();
  const TIELimits& L = IELimits();
  if (Legacy) {
    TIEComPtr<TIELibRawArgs> Args;
    IECheck(Lib->CreateRawArgs(Args.Put()), Lib);
    IECheck(Args->Add("par.000"), Args);
    // Asks for the parameters alone, which is enough to learn the size.
    IECheck(Args->Add("-i"), Args);
    IECheck(Args->Add("par.111"), Args);
    TIEComPtr<TIELibRawResult> R;
    IECheck(Lib->RunLegacyRaw(File.LibStream(*Lib.Get()), Args.Get(), nullptr, nullptr, R.Put()), Lib);
    int32_t W = 0, H = 0;
    IECheck(R->GetValue(0, &W), R);
    IECheck(R->GetValue(1, &H), R);
    return W != 0 && H != 0;
  }
  TIEComPtr<TIELibRawProcessor> P;
  IECheck(Lib->CreateRawProcessor(P.Put()), Lib);
  if (L.Enabled) IECheck(P->SetLimits(L.MaxSide, L.MaxPixelBytes), P);
  int32_t Err = 0, W = 0, H = 0;
  File.Open(*Lib.Get(), *P.Get(), Err);
  // A file beyond the limits is still camera RAW; accepting it lets ReadWithLibrary deliver its
  // parameters and preview.
  if (Err != 0 && Err != IERAW_ERROR_TOO_BIG) return false;
  IECheck(P->GetOutputWidth(&W), P);
  IECheck(P->GetOutputHeight(&H), P);
  return W != 0 && H != 0;
}

// The EXIF thumbnail request: a parameters-only pass, then the thumbnail
// when the file has one. True when the request was served.
bool ServeExifThumbnail(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IO, TProgressRec& Progress, bool Legacy) {
  // Drops a thumbnail left by an earlier read, which would otherwise be taken for this file's.
  if (IO.EXIF_Bitmap) IO.EXIF_Bitmap->FreeImage();
  // Cleared because ReadCameraRawStream would come back here while the flag is set, without end.
  // It is put back on the normal path and when the pass throws.
  IO.RAW_GetExifThumbnail = false;
  // The parameters-only pass sets the size, and with it the load-to box.
  const int32_t BoxW = IO.LoadToWidth, BoxH = IO.LoadToHeight;
  try {
    ReadCameraRawStream(Stream, Bitmap, IO, Progress, true);
  } catch (...) {
    IO.RAW_GetExifThumbnail = true;
    throw;
  }
  IO.RAW_GetExifThumbnail = true;
  // A thumbnail smaller than the load-to box asks for is not blown up: the
  // embedded preview or the development serves instead.
  if (IO.EXIF_Bitmap && !IO.EXIF_Bitmap->IsEmpty() &&
      ThumbnailCoversBox(IO.EXIF_Bitmap->Width(), IO.EXIF_Bitmap->Height(), IO.Width(), IO.Height(), BoxW, BoxH)) {
    Bitmap.Assign(*IO.EXIF_Bitmap);
    // With the legacy engine the thumbnail is handed over as it was stored.
    if (!Legacy && IO.EnableAdjustOrientation()) ApplyExifOrientation(Bitmap, IO.EXIF_Orientation());
    return true;
  }
  if (!Legacy) return false;
  // The legacy engine asks for the embedded preview instead.
  const std::string Extra = IO.RAW_ExtraParams;
  // Replaces the caller's extra parameters for this one run, so -e is the sole extra argument.
  IO.RAW_ExtraParams = "-e";
  // With the flag off, the scaled case of LoadPreviewJpeg uses the minimum preview size from IO
  // and not the 200 x 150 box.
  IO.RAW_GetExifThumbnail = false;
  const int64_t Pos = Stream.Position();
  ReadLegacy(Stream, Bitmap, IO, Progress, false);
  IO.RAW_ExtraParams = Extra;
  IO.RAW_GetExifThumbnail = true;
  if (!Progress.IsAborting()) return true;
  // The attempt is undone: position, abort flag and reason are reset, so that the ordinary read
  // which follows a false result does not start out as cancelled.
  Stream.SetPosition(Pos);
  if (Progress.Aborting != nullptr) Progress.Aborting->store(false);
  Progress.Reason.clear();
  return false;
}

}  // namespace

// Ignores the stage numbers the library passes and counts its own calls, taking 15 as the full
// run: the fourth call has Counter 3 and reports 20 percent. Later calls are held at 100. A result
// of -1 asks the library to stop.
int32_t RawProgressCallback(void* Context, int32_t, int32_t, int32_t) {
  TIERawProgressContext* C = static_cast<TIERawProgressContext*>(Context);
  if (C == nullptr || C->Progress == nullptr) return 0;
  if (C->Progress->OnProgress) {
    C->Progress->DoProgress(std::clamp(int(C->Counter * 100 / 15), 0, 100));
    ++C->Counter;
  }
  return C->Progress->IsAborting() ? -1 : 0;
}

// Flips 5 and 6 are quarter turns and apply only to a preview wider than high: 1616 x 1080 is
// turned, while 1080 x 1616 is taken as upright already. A half turn does not show in the
// dimensions, so flip 3 is always applied.
void RotateEmbeddedPreview(TIEBitmap& Bitmap, TIELibRawProcessor& Processor) {
  int32_t Flip = 0;
  IECheck(Processor.GetFlip(&Flip), &Processor);
  const bool Wide = Bitmap.Width() > Bitmap.Height();
  if (Flip == 3) IERotateBitmap(Bitmap, 180);
  else if (Flip == 5 && Wide) IERotateBitmap(Bitmap, 90);
  else if (Flip == 6 && Wide) IERotateBitmap(Bitmap, -90);
}

// Chooses the engine from the global settings. For the two library engines a thumbnail request is
// tried first, and the ordinary read follows if it was not served. ServeExifThumbnail calls back
// into this function with its flag cleared and Preview set.
void ReadCameraRawStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                         bool Preview) {
  switch (IEGetGlobalSettings().ActiveCameraRawEngine()) {
    case ieenDLL:
      if (IOParams.RAW_GetExifThumbnail && ServeExifThumbnail(Stream, Bitmap, IOParams, Progress, false)) return;
      ReadWithLibrary(Stream, Bitmap, IOParams, Progress, Preview);
      return;
    case ieenLegacy:
      if (IOParams.RAW_GetExifThumbnail && ServeExifThumbnail(Stream, Bitmap, IOParams, Progress, true)) return;
      ReadLegacy(Stream, Bitmap, IOParams, Progress, Preview);
      return;
    case ieenWIC:
      // The reader is reached through a table of function pointers, and the entry may be null.
      if (IECodecs.ReadWicStream == nullptr) {
        IEFail(Progress, "camera RAW: the system imaging component is not available in this build");
        return;
      }
      IECodecs.ReadWicStream(Stream, 20, &Bitmap, IOParams, Progress, Preview);
      return;
    default: IEFail(Progress, "camera RAW: no engine is chosen for camera RAW files");
  }
}

// Probes with the engine that would also read the file, so the answer can change with the
// settings.
bool IsCameraRawStream(TStream& Stream) {
  const int64_t Pos = Stream.Position();
  bool Result = false;
  try {
    switch (IEGetGlobalSettings().ActiveCameraRawEngine()) {
      // Availability is asked first, so a missing library answers no instead of raising in
      // Library().
      case ieenDLL: Result = CheckIELibAvailable(false) && IsRawWithLibrary(Stream, false); break;
      case ieenLegacy: Result = CheckIELibAvailable(false) && IsRawWithLibrary(Stream, true); break;
      case ieenWIC: Result = IECodecs.IsWicFormatStream != nullptr && IECodecs.IsWicFormatStream(Stream, 20); break;
      default: Result = false;
    }
  } catch (const EOleException&) {
    // An EOleException while probing counts as not recognised; other exception types pass on to
    // the caller.
    Result = false;
  }
  // Callers can go on probing from the same place, whatever the engine read.
  Stream.SetPosition(Pos);
  return Result;
}
