/*
 * Holds the state and rules of an image parameter record and of a list of such records, one per
 * image. Defaults and copies run through the same field tables, expanded with different step
 * macros, and hand-written code around them handles what the tables leave alone. Many setters
 * write several linked fields at once (resolution, orientation, page index, thumbnail flags), so
 * the order of steps in SetDefaultParams and Assign decides which value remains. DICOM tags, ICC
 * profiles and imaging annotations are made on first use, and a null pointer means the record has
 * none. List slots are filled in the same lazy way, a new entry taking its compression settings
 * from the slot before it.
 */
#include "record/ioparams.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "record/ieDicomTags.h"
#include "record/ieexif.h"
#include "record/ieicc.h"
#include "record/iefiletypes.h"
#include "platform/rtl/rtlexcept.h"

// ---- generated steps of the field table --------------------------------------------

#define LMR_IOP_DEF_D(x, d) x = (d);
// K and H expand to nothing, so a table step leaves such a field as it is; where it needs a reset,
// the code around the table must do it.
#define LMR_IOP_DEF_K(x, d)
#define LMR_IOP_DEF_H(x, d)
// DF is pasted into the name of the macro above that does the work, and V in the same way picks
// how the field is reached. D is expanded inside the calling function, so every name it uses must
// be in scope there.
#define LMR_IOP_DEF(T, N, D, V, DF, C) LMR_IOP_DEF_##DF(LMR_IOP_REF_##V(N), D)

// The copy step works like the default step, with C as the selector. It reads from a variable that
// must be called Source; H and N copy nothing, so those fields need explicit lines in the copying
// method.
#define LMR_IOP_COPY_C(x) x = Source.x;
#define LMR_IOP_COPY_H(x)
#define LMR_IOP_COPY_N(x)
#define LMR_IOP_COPY(T, N, D, V, DF, C) LMR_IOP_COPY_##C(LMR_IOP_REF_##V(N))

// ---- global settings and helpers ---------------------------------------------------

TIEParamsGlobalSettings& IEParamsGlobalSettings() {
  // Constructed on the first call, so the settings are ready even for a record built during static
  // initialisation.
  static TIEParamsGlobalSettings settings;
  return settings;
}

// Gives today's local date as a count of whole days since 30 December 1899, with no time part. 1
// January 1900 gives 2 and 1 January 2000 gives 36526.
TDateTime IEToday() {
  using namespace std::chrono;
  const std::time_t now = std::time(nullptr);
  std::tm lt{};
  localtime_r(&now, &lt);
  // tm_year counts from 1900 and tm_mon from 0. Only the calendar date goes into sys_days, so the
  // difference below is a whole number of days whatever the time zone or daylight saving.
  const sys_days today{year{lt.tm_year + 1900} / month{(unsigned)lt.tm_mon + 1} /
                       day{(unsigned)lt.tm_mday}};
  const sys_days epoch{year{1899} / December / day{30}};
  return (double)(today - epoch).count();
}

// Cuts towards zero and holds the result within the int32 range: -2.7 gives -2 and 3e9 gives
// 2147483647. The checks must come before the cast, because converting NaN or an out-of-range
// double to an integer is undefined.
int32_t IETruncToInt(double Value) {
  if (std::isnan(Value)) return 0;
  if (Value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (Value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return (int32_t)Value;
}

int32_t IERoundToInt(double Value) {
  if (std::isnan(Value)) return 0;
  // nearbyint rounds halves to the even neighbour in the default rounding mode.
  return IETruncToInt(std::nearbyint(Value));
}

// Width and height are in points of 1/72 inch: US Letter is 612/72 = 8.5 by 792/72 = 11 inches.
// Ledger and Tabloid are the same sheet turned, so they differ only in the order of the two
// numbers. Each pair must stay unique, since PointsToPaperSize returns the first match.
const TIEPaperSizeEntry IEPaperSizes[13] = {
    {iepA0, "A0", 2380, 3368},          {iepA1, "A1", 1684, 2380},
    {iepA2, "A2", 1190, 1684},          {iepA3, "A3", 842, 1190},
    {iepA4, "A4", 595, 842},            {iepA5, "A5", 421, 595},
    {iepA6, "A6", 297, 421},            {iepB5, "B5", 501, 709},
    {iepLetter, "US Letter", 612, 792}, {iepLegal, "US Legal", 612, 1008},
    {iepLedger, "US Ledger", 1224, 792}, {iepTabloid, "US Tabloid", 792, 1224},
    {iepAuto, "Auto", 0, 0},
};

// A size missing from the table gives 0 by 0, the same pair as iepAuto.
void PaperSizeToPoints(TIOPDFPaperSize Size, int32_t& Width, int32_t& Height) {
  for (const TIEPaperSizeEntry& e : IEPaperSizes)
    if (e.Size == Size) {
      Width = e.Width;
      Height = e.Height;
      return;
    }
  Width = 0;
  Height = 0;
}

// Only an exact match in the listed orientation counts: 595 by 842 is A4, while 842 by 595 gives
// iepUnknown. 0 by 0 gives iepAuto.
TIOPDFPaperSize PointsToPaperSize(int32_t Width, int32_t Height) {
  for (const TIEPaperSizeEntry& e : IEPaperSizes)
    if (e.Width == Width && e.Height == Height) return e.Size;
  return iepUnknown;
}

namespace {

// The position of a UID is the numeric value of its TIEDicomCompression, and the code casts in
// both directions. Entries must therefore keep the order of the enum, and a new one needs its
// place in both.
const char* const kDicomUIDs[] = {
    "1.2.840.10008.1.2",      "1.2.840.10008.1.2.1",    "1.2.840.10008.1.2.2",
    "1.2.840.10008.1.2.5",    "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70",
    "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.4.91",
    "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.100",
};
constexpr int kDicomUIDCount = (int)(sizeof(kDicomUIDs) / sizeof(kDicomUIDs[0]));

// Tags of the DICOM tag list the record reads and writes.
constexpr uint16_t kTransferSyntaxGroup = 0x0002, kTransferSyntaxElement = 0x0010;
constexpr uint16_t kCineRateGroup = 0x0018, kCineRateElement = 0x0040;
constexpr uint16_t kDisplayRateGroup = 0x0008, kDisplayRateElement = 0x2144;
constexpr uint16_t kFrameTimeGroup = 0x0018, kFrameTimeElement = 0x1063;

// Removes leading and trailing characters with codes 0 to 32.
std::string TrimControls(const std::string& s) {
  // The casts to unsigned char matter where char is signed: a UTF-8 byte such as 0xC3 would be
  // negative, pass the test for 32 or less and be cut off. A text of blanks alone ends with a
  // equal to b and gives an empty string.
  size_t a = 0, b = s.size();
  while (a < b && (unsigned char)s[a] <= 32) ++a;
  while (b > a && (unsigned char)s[b - 1] <= 32) --b;
  return s.substr(a, b - a);
}

// An integer text (padding blanks and NULs allowed around it); 0 when it does
// not parse or does not fit an Integer.
int32_t IntTextOrZero(const std::string& Text) {
  const std::string t = TrimControls(Text);
  if (t.empty()) return 0;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  // end must reach the end of the text, so "30" gives 30 while "30 fps" gives 0. The limits are
  // tested separately because long long is wider than the result.
  if (errno != 0 || end != t.c_str() + t.size() || v > INT32_MAX || v < INT32_MIN) return 0;
  return (int32_t)v;
}

// A decimal text with "." or "," as separator; 0 when it does not parse.
// Parsed without the C locale, so the process's number settings do not
// change what a file value means.
double DecimalTextOrZero(const std::string& Text) {
  std::string t = TrimControls(Text);
  // from_chars accepts a minus sign but no plus sign, so a leading plus is removed first.
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  if (t.empty()) return 0;
  // Every comma becomes a point, so "33,3" reads as 33.3. A text with thousands separators such as
  // "1,234.5" turns into "1.234.5", is not consumed to its end and gives 0.
  for (char& c : t)
    if (c == ',') c = '.';
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars also accepts the words for infinity and NaN, hence the isfinite test after a
  // successful parse.
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return 0;
  return v;
}

// Cleans a stored IPTC text: trailing NULs removed, carriage returns to blanks.
std::string CleanIptcText(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  for (char& c : s)
    if (c == '\r') c = ' ';
  return s;
}

std::string TrimBlanks(const std::string& s) { return TrimControls(s); }

// Record 2, data set 25 is the IPTC keywords field, which may occur many times. ReadIPTCField
// joins its items into one text and WriteIPTCField splits them again; other fields are handled as
// a single value.
bool IsKeywords(int iRecNo, int iFieldIndex) { return iRecNo == 2 && iFieldIndex == 25; }

}  // namespace

// A value outside the table gives an empty text instead of reading past the array.
const char* IEDicomCompressionUID(TIEDicomCompression Value) {
  const int i = (int)Value;
  return i >= 0 && i < kDicomUIDCount ? kDicomUIDs[i] : "";
}

// ---- construction ---------------------------------------------------------------------

TIOParams::TIOParams() { Init(); }

// The attachment is set before Init runs, because SetDefaultParams takes width and height from it.
TIOParams::TIOParams(TIEBitmap* AttachTo) : fAttachedBitmap(AttachTo) { Init(); }

TIOParams::TIOParams(TIEParamsAttachment* AttachTo) : fAttachedIO(AttachTo) { Init(); }

// Defaulted in this file, where the classes held by the unique_ptr members are complete types;
// deleting them needs that.
TIOParams::~TIOParams() = default;

void TIOParams::Init() {
  EXIF_MakerNote.Clear();
  SetDefaultParams();
}

// ---- SetDefaultParams -----------------------------------------------------------------

void TIOParams::SetDefaultParams() {
  const TIEParamsGlobalSettings& GS = IEParamsGlobalSettings();
  const TIOParamDefaults& G = GS.IOParamDefaults;
  const bool adjustOrientation = G.EnableAdjustOrientation;

  // The common fields, then the dictionary and the palette.
  LMR_IOP_COMMON(LMR_IOP_DEF)
  fDict.Clear();
  FreeColorMap();

  // Size and resolution by attachment.
  if (fAttachedIO != nullptr) {
    // Reaching the attached bitmap may throw. Both sizes then go to 0, so a failure between the
    // two reads cannot leave a new width beside an old height. A null bitmap leaves the sizes as
    // the common table left them.
    try {
      if (TIEBitmap* b = fAttachedIO->ParamsIEBitmap()) {
        fWidth = b->Width();
        fHeight = b->Height();
      }
    } catch (...) {
      fWidth = 0;
      fHeight = 0;
    }
  } else if (fAttachedBitmap != nullptr) {
    fWidth = fAttachedBitmap->Width();
    fHeight = fAttachedBitmap->Height();
  }
  // A record attached to a bitmap skips the default resolution. For the others the two setters
  // also write the EXIF resolution, which ResetEXIF clears again further down.
  if (fAttachedBitmap == nullptr) {
    SetDpiX(GS.DefaultDPIX);
    SetDpiY(GS.DefaultDPIY);
  }

  // With an active PDF viewer on the attached component this also sends page 0 to the viewer, so a
  // reset changes the page shown there.
  SetImageIndex(0);
  SetImageCount(0);
  SetEnableAdjustOrientation(adjustOrientation);

  LMR_IOP_GIF(LMR_IOP_DEF)
  GIF_Comments.Clear();
  LMR_IOP_TIFF(LMR_IOP_DEF)
  LMR_IOP_JPEG(LMR_IOP_DEF)
  JPEG_MarkerList.Clear();
  LMR_IOP_J2000(LMR_IOP_DEF)
  LMR_IOP_BMP(LMR_IOP_DEF)
  LMR_IOP_PCX(LMR_IOP_DEF)
  LMR_IOP_ICO(LMR_IOP_DEF)
  LMR_IOP_CUR(LMR_IOP_DEF)
  LMR_IOP_PNG(LMR_IOP_DEF)
  PNG_TextKeys.Clear();
  PNG_TextValues.Clear();
  // Once the tag list is dropped after this step, fDICOM_Compression is the only source of the
  // compression. The next DICOM_Tags() call makes a new list and writes that value into it.
  LMR_IOP_DICOM(LMR_IOP_DEF)
  fDICOM_Tags.reset();
  LMR_IOP_PSD(LMR_IOP_DEF)
  LMR_IOP_HDP(LMR_IOP_DEF)
  LMR_IOP_TGA(LMR_IOP_DEF)
  LMR_IOP_MEDIA(LMR_IOP_DEF)
  IPTC_Info.Clear();
  PXM_Comments.Clear();

  // After the resolution and the TIFF group: the EXIF resolution ends at 0
  // while DpiX/DpiY hold the default, EXIF_Orientation at 0 while
  // TIFF_Orientation is 1.
  ResetEXIF();

  LMR_IOP_PS(LMR_IOP_DEF)
  LMR_IOP_PDF(LMR_IOP_DEF)
  fImagingAnnot.reset();
  DerorIrAnnot.Clear();
  fInputICC.reset();
  fOutputICC.reset();
  fDefaultICC.reset();

  LMR_IOP_RAW(LMR_IOP_DEF)
  LMR_IOP_BMPRAW(LMR_IOP_DEF)
  LMR_IOP_XMP(LMR_IOP_DEF)  // XMP_Info alone; the pending flag is kept
  LMR_IOP_IEN(LMR_IOP_DEF)
  LMR_IOP_SVG(LMR_IOP_DEF)
  LMR_IOP_WIC(LMR_IOP_DEF)
  (void)G;
}

// ---- properties ----------------------------------------------------------------------

void TIOParams::SetWidth(int32_t Value) {
  // A new width also becomes the width to load at. SetDefaultParams and Assign write fWidth
  // directly where LoadToWidth must not follow.
  fWidth = Value;
  LoadToWidth = Value;
}

void TIOParams::SetHeight(int32_t Value) {
  fHeight = Value;
  LoadToHeight = Value;
}

// The EXIF resolution unit of values in dots per inch.
constexpr int32_t kExifUnitInch = 2;

// Sets the resolution on behalf of a caller: the EXIF value follows and its unit becomes inches.
// Code that has to keep a different EXIF resolution calls SetDpiKeepingExif instead.
void TIOParams::SetDpiX(int32_t Value) {
  fEXIF_XResolution = Value;
  EXIF_ResolutionUnit = kExifUnitInch;
  SetDpiKeepingExif(Value, fDpiY);
}

void TIOParams::SetDpiY(int32_t Value) {
  fEXIF_YResolution = Value;
  EXIF_ResolutionUnit = kExifUnitInch;
  SetDpiKeepingExif(fDpiX, Value);
}

// Both values are stored before the attached component is told, so it finds the new pair when it
// reads the record back.
void TIOParams::SetDpiKeepingExif(int32_t X, int32_t Y) {
  fDpiX = X;
  fDpiY = Y;
  if (fAttachedIO != nullptr) fAttachedIO->ParamsDpiChanged();
}

// The attached component is notified twice, the first time with only X changed: going from 96 by
// 96 to 300 it sees 300 by 96 and then 300 by 300.
void TIOParams::SetDpi(int32_t Value) {
  SetDpiX(Value);
  SetDpiY(Value);
}

// While a PDF viewer is active its current page takes precedence over the stored index, so the
// result can differ from what SetImageIndex last stored.
int32_t TIOParams::ImageIndex() const {
  if (fAttachedIO != nullptr && fAttachedIO->ParamsHasActivePDFViewer())
    return fAttachedIO->ParamsPDFViewerPageIndex();
  return fImageIndex;
}

// The common index and the five format indices move together, so a later call overrides an index
// set for one format. Assign relies on this and its last call decides.
void TIOParams::SetImageIndex(int32_t Value) {
  fImageIndex = Value;
  fTIFF_ImageIndex = Value;
  fDCX_ImageIndex = Value;
  fGIF_ImageIndex = Value;
  fICO_ImageIndex = Value;
  fCUR_ImageIndex = Value;
  if (fAttachedIO != nullptr && fAttachedIO->ParamsHasActivePDFViewer())
    fAttachedIO->ParamsSetPDFViewerPageIndex(Value);
}

int32_t TIOParams::ImageCount() const {
  if (fAttachedIO != nullptr && fAttachedIO->ParamsHasActivePDFViewer())
    return fAttachedIO->ParamsPDFViewerPageCount();
  return fImageCount;
}

// Sets the common count and the four format counts. Nothing goes to the PDF viewer, so while one
// is active ImageCount() still answers with the viewer's page count.
void TIOParams::SetImageCount(int32_t Value) {
  fImageCount = Value;
  fTIFF_ImageCount = Value;
  fAVI_FrameCount = Value;
  fGIF_ImageCount = Value;
  fMEDIAFILE_FrameCount = Value;
}

void TIOParams::SetEnableAdjustOrientation(bool Value) {
  fEnableAdjustOrientation = Value;
  TIFF_EnableAdjustOrientation = Value;
  JPEG_EnableAdjustOrientation = Value;
}

// Switches the thumbnail option for all the formats that have one. SetJPEG_GetExifThumbnail
// changes only the JPEG flag and the common flag, leaving the RAW and IEN flags as they are.
void TIOParams::SetGetThumbnail(bool Value) {
  fGetThumbnail = Value;
  fJPEG_GetExifThumbnail = Value;
  RAW_GetExifThumbnail = Value;
  IEN_GetThumbnail = Value;
}

void TIOParams::SetJPEG_GetExifThumbnail(bool Value) {
  fJPEG_GetExifThumbnail = Value;
  fGetThumbnail = Value;
}

// This setter and SetEXIF_Orientation do the same, so both fields agree after either. ResetEXIF
// and the end of Assign write one field directly because there the two may differ.
void TIOParams::SetTIFF_Orientation(int32_t Value) {
  fTIFF_Orientation = Value;
  fEXIF_Orientation = Value;
}

void TIOParams::SetEXIF_Orientation(int32_t Value) {
  fTIFF_Orientation = Value;
  fEXIF_Orientation = Value;
}

// The DPI is the EXIF value with its fraction cut off, so 299.9 gives 299, while the exact value
// stays in fEXIF_XResolution.
void TIOParams::SetEXIF_XResolution(double Value) {
  fEXIF_XResolution = Value;
  SetDpiKeepingExif(IETruncToInt(Value), fDpiY);
}

void TIOParams::SetEXIF_YResolution(double Value) {
  fEXIF_YResolution = Value;
  SetDpiKeepingExif(fDpiX, IETruncToInt(Value));
}

// Returns the delay in milliseconds whatever unit the file type stores. It is not const because
// the DICOM case may create the tag list.
int32_t TIOParams::ImageDelayTime() {
  switch (FileType) {
    case ftGIF: {
      // GIF delays count hundredths of a second, so 7 gives 70 ms. The product is formed in 64
      // bits because a large stored value times 10 would overflow int32; the result is then held
      // to its limits.
      const int64_t ms = (int64_t)GIF_DelayTime * 10;
      return ms > INT32_MAX ? INT32_MAX : ms < INT32_MIN ? INT32_MIN : (int32_t)ms;
    }
    case ftAVI:
      return IERoundToInt(AVI_FrameDelayTime);
    case ftMPEG:
    case ftWMV:
      return IERoundToInt(MEDIAFILE_FrameDelayTime);
    case ftDICOM:
      return IERoundToInt(DICOM_FrameTime());
    default:
      return 0;
  }
}

void TIOParams::SetImageDelayTime(int32_t Value) {
  switch (FileType) {
    case ftGIF:
      // Integer division drops what a GIF cannot hold: 75 ms is stored as 7 and reads back as 70.
      GIF_DelayTime = Value / 10;
      break;
    case ftAVI:
      AVI_FrameDelayTime = Value;
      break;
    case ftMPEG:
    case ftWMV:
      MEDIAFILE_FrameDelayTime = Value;
      break;
    case ftDICOM:
      SetDICOM_FrameTime(Value);
      break;
    default:
      break;
  }
}

// The profile is created on first use. ContainsInfo reports ICC data as soon as fInputICC exists,
// so code that only wants to know whether there is a profile must not call this.
TIEICC& TIOParams::InputICCProfile() {
  if (!fInputICC) fInputICC = std::make_unique<TIEICC>(true);
  return *fInputICC;
}

TIEICC& TIOParams::OutputICCProfile() {
  if (!fOutputICC) {
    // The sRGB profile is assigned to a local object first. If that throws, fOutputICC stays null
    // and the next call starts again instead of returning an unfilled profile.
    auto icc = std::make_unique<TIEICC>(true);
    icc->Assign_sRGBProfile();
    fOutputICC = std::move(icc);
  }
  return *fOutputICC;
}

TIEICC& TIOParams::DefaultICCProfile() {
  if (!fDefaultICC) fDefaultICC = std::make_unique<TIEICC>(true);
  return *fDefaultICC;
}

// Made on first use with this record as its parent. ContainsInfo and Assign test the pointer
// itself, so that looking for annotations does not create the object.
TIEImagingAnnot& TIOParams::ImagingAnnot() {
  if (!fImagingAnnot) {
    fImagingAnnot = std::make_unique<TIEImagingAnnot>();
    fImagingAnnot->SetParent(this);
  }
  return *fImagingAnnot;
}

TIEDicomTags& TIOParams::DICOM_Tags() {
  if (!fDICOM_Tags) {
    fDICOM_Tags = std::make_unique<TIEDicomTags>();
    // fDICOM_Tags must already be set here, since SetDICOM_Compression writes the transfer syntax
    // tag only when a list exists. The new list thus starts in agreement with the field.
    SetDICOM_Compression(fDICOM_Compression);
  }
  return *fDICOM_Tags;
}

// The transfer syntax in the tag list wins over the field. The text is trimmed first because DICOM
// pads values to an even length. "1.2.840.10008.1.2.4.50" is found at index 6 and returned as that
// enum value; an unlisted UID falls back to the field.
TIEDicomCompression TIOParams::DICOM_Compression() const {
  if (fDICOM_Tags) {
    const std::string uid =
        TrimControls(fDICOM_Tags->GetTagString(kTransferSyntaxGroup, kTransferSyntaxElement));
    for (int i = 0; i < kDicomUIDCount; ++i)
      if (uid == kDicomUIDs[i]) return (TIEDicomCompression)i;
  }
  return fDICOM_Compression;
}

void TIOParams::SetDICOM_Compression(TIEDicomCompression Value) {
  fDICOM_Compression = Value;
  if (fDICOM_Tags) IESetDicomCompressionTag(*fDICOM_Tags, Value);
}

void IESetDicomCompressionTag(TIEDicomTags& Tags, TIEDicomCompression Value) {
  Tags.SetTagString(kTransferSyntaxGroup, kTransferSyntaxElement, IEDicomCompressionUID(Value), true);
}

// Returns milliseconds per frame, from the first usable source: cine rate, display rate, then the
// frame time tag. A rate of 25 gives 1000 / 25 = 40. Rates that are missing, unreadable, zero or
// negative are passed over, and 0 means no source gave a time.
double TIOParams::DICOM_FrameTime() {
  TIEDicomTags& tags = DICOM_Tags();
  double t = 0;
  const int32_t cine = IntTextOrZero(tags.GetTagString(kCineRateGroup, kCineRateElement));
  if (cine > 0) t = 1000.0 / cine;
  if (t == 0) {
    const int32_t rate = IntTextOrZero(tags.GetTagString(kDisplayRateGroup, kDisplayRateElement));
    if (rate > 0) t = 1000.0 / rate;
  }
  if (t == 0) t = DecimalTextOrZero(tags.GetTagString(kFrameTimeGroup, kFrameTimeElement));
  return t;
}

void TIOParams::SetDICOM_FrameTime(double Value) {
  TIEDicomTags& tags = DICOM_Tags();
  // A time that is not a finite number is not stored anywhere.
  if (!std::isfinite(Value)) return;
  // A rate is derived only from a positive time; 0 or less leaves the rates alone.
  if (Value > 0) {
    // Rates are whole numbers: 40 ms gives 25, and 33 ms gives 30, which reads back as 33.33. A
    // time of 2500 ms gives 0.4, rounded to 0; DICOM_FrameTime skips a zero rate and so finds the
    // exact time in the frame time tag.
    const std::string rate = std::to_string(IERoundToInt(1000.0 / Value));
    // Only rates that already hold a positive number are rewritten, and none is added. They must
    // be updated because DICOM_FrameTime reads them first, and an old rate would hide the new
    // time.
    if (IntTextOrZero(tags.GetTagString(kCineRateGroup, kCineRateElement)) > 0)
      tags.SetTagString(kCineRateGroup, kCineRateElement, rate, true);
    if (IntTextOrZero(tags.GetTagString(kDisplayRateGroup, kDisplayRateElement)) > 0)
      tags.SetTagString(kDisplayRateGroup, kDisplayRateElement, rate, true);
  }
  // Up to 15 significant digits, shortest form, always with a point: a
  // decimal string of a DICOM file has no other separator.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::general, 15);
  tags.SetTagString(kFrameTimeGroup, kFrameTimeElement, std::string(buf, res.ptr), true);
}

void TIOParams::SetXMP_Info(const std::string& Value) {
  // Setting the same text again does nothing, so it does not raise the pending flag and have the
  // packet parsed once more.
  if (Value == fXMP_Info) return;
  fXMP_Info = Value;
  if (!Value.empty()) {
    // Parsing waits until Dict() is called, so a record whose dictionary is not used does not pay
    // for it.
    fPendingXMPMerge = true;
  } else {
    fPendingXMPMerge = false;
    // Cleared at once, because Dict() does nothing for an empty text and the old XMP entries would
    // remain.
    if (TIEDictionary* xmp = fDict.GetDictionary("XMP")) xmp->Clear();
  }
}

// Merges a waiting XMP packet before handing out the dictionary. Code in this class that uses
// fDict directly bypasses the merge.
TIEDictionary& TIOParams::Dict() {
  if (fPendingXMPMerge && !fXMP_Info.empty()) {
    // The flag is lowered before parsing, so a damaged packet is tried once and not on each call.
    fPendingXMPMerge = false;
    // Parsed into a separate dictionary, so a packet that yields nothing leaves the existing XMP
    // entry untouched.
    auto packet = std::make_unique<TIEDictionary>(103, false);
    try {
      packet->Parse(fXMP_Info);
    } catch (const Exception&) {
      // A damaged packet keeps what was read before the fault.
    }
    if (!packet->IsEmpty()) fDict.Insert("XMP", std::move(packet));
  }
  return fDict;
}

TIOPDFPaperSize TIOParams::PS_PaperSize() const {
  const TIOPDFPaperSize s = PointsToPaperSize(PS_PaperWidth, PS_PaperHeight);
  // PostScript output has no automatic size here: 0 by 0 matches iepAuto in the table and is
  // reported as iepUnknown, whereas PDF_PaperSize returns iepAuto.
  return s == iepAuto ? iepUnknown : s;
}

void TIOParams::SetPS_PaperSize(TIOPDFPaperSize Value) {
  if (Value == iepAuto || Value == iepUnknown) return;
  PaperSizeToPoints(Value, PS_PaperWidth, PS_PaperHeight);
}

TIOPDFPaperSize TIOParams::PDF_PaperSize() const {
  return PointsToPaperSize(PDF_PaperWidth, PDF_PaperHeight);
}

void TIOParams::SetPDF_PaperSize(TIOPDFPaperSize Value) {
  // iepAuto is accepted and stored as 0 by 0, which PDF_PaperSize turns back into iepAuto.
  // iepUnknown has no dimensions, so the current size stays.
  if (Value == iepUnknown) return;
  PaperSizeToPoints(Value, PDF_PaperWidth, PDF_PaperHeight);
}

// Valid indices are 0 to 3. Reading outside them gives 0 and the setter ignores them.
double TIOParams::RAW_UserWhiteBalance(int Index) const {
  return Index >= 0 && Index <= 3 ? fRAW_UserWhiteBalance[(size_t)Index] : 0.0;
}

void TIOParams::SetRAW_UserWhiteBalance(int Index, double Value) {
  if (Index >= 0 && Index <= 3) fRAW_UserWhiteBalance[(size_t)Index] = Value;
}

// Copies the entries. Null or a count of 0 or less removes the palette. Entries must not point
// into fColorMap itself, since assign does not allow a source range inside its own target.
void TIOParams::SetColorMap(const TRGB* Entries, int32_t Count) {
  if (Entries == nullptr || Count <= 0) {
    FreeColorMap();
    return;
  }
  fColorMap.assign(Entries, Entries + Count);
}

// ---- metadata reset and inspection ----------------------------------------------------

void TIOParams::ResetEXIF() {
  // Clears the EXIF fields, tag list, thumbnail and maker note together with their JPEG markers.
  // The marker loop at the end runs backwards so that a deletion does not shift the markers still
  // to be checked.
  const TIOParamDefaults& G = IEParamsGlobalSettings().IOParamDefaults;
  (void)G;
  EXIF_Tags.clear();
  EXIF_Bitmap.reset();
  LMR_IOP_EXIF(LMR_IOP_DEF)  // EXIF_Orientation to its field alone
  EXIF_MakerNote.Clear();
  // Every EXIF APP1 marker goes: a second one left behind would be written
  // back next to the new EXIF block.
  for (int i = JPEG_MarkerList.Count() - 1; i >= 0; --i)
    if (JPEG_MarkerList.GetMarkerType(i) == JPEG_APP1 &&
        IsExifBlock(JPEG_MarkerList.GetMarkerData(i), JPEG_MarkerList.GetMarkerLength(i)))
      JPEG_MarkerList.DeleteMarker(i);
}

void TIOParams::ResetInfo(TIEMetaInfoItems ResetItems) {
  // An empty set means everything: 0xFF has eight bits set, for the eight items tested below.
  if (ResetItems.IsEmpty()) ResetItems = TIEMetaInfoItems::FromBits(0xFF);
  if (ResetItems.Contains(ierIPTC)) IPTC_Info.Clear();
  if (ResetItems.Contains(ierAnnotations)) {
    fImagingAnnot.reset();
    DerorIrAnnot.Clear();
  }
  // ICC profiles in JPEG files travel in APP2 markers, so these survive unless the ICC item is to
  // be reset too.
  if (ResetItems.Contains(ierJPEGMarkers)) {
    if (ResetItems.Contains(ierICC))
      JPEG_MarkerList.Clear();
    else
      JPEG_MarkerList.ClearExcept({JPEG_APP2});
  }
  if (ResetItems.Contains(ierEXIF)) ResetEXIF();
  if (ResetItems.Contains(ierDicomTags)) {
    fDICOM_Tags.reset();
    // Intercept 0 and slope 1 leave pixel values unchanged, so nothing of the dropped tags affects
    // them any more.
    DICOM_RescaleIntercept = 0;
    DICOM_RescaleSlope = 1.0;
    DICOM_WindowCenter = 0;
    DICOM_WindowWidth = 0;
  }
  if (ResetItems.Contains(ierOtherTextMeta)) {
    GIF_Comments.Clear();
    PNG_TextKeys.Clear();
    PNG_TextValues.Clear();
    TIFF_DocumentName.clear();
    TIFF_ImageDescription.clear();
    TIFF_PageName.clear();
    TGA_Descriptor.clear();
    TGA_Author.clear();
    TGA_ImageName.clear();
    PXM_Comments.Clear();
    IEN_Description.clear();
    PS_Title.clear();
    PDF_Title.clear();
    PDF_Author.clear();
    PDF_Subject.clear();
    PDF_Keywords.clear();
    PDF_Creator.clear();
    PDF_Producer.clear();
    PDF_CreateDate.clear();
    PDF_ModifyDate.clear();
    PDF_FileVersion.clear();
    RAW_Camera.clear();
    WIC_CodecInfo = TIEWicCodecInfo();
  }
  // Going through the setter also lowers the pending merge and clears the XMP part of the
  // dictionary.
  if (ResetItems.Contains(ierXMP)) SetXMP_Info("");
  if (ResetItems.Contains(ierICC)) fInputICC.reset();
}

TIEMetaInfoItems TIOParams::ContainsInfo() const {
  TIEMetaInfoItems r;
  if (!DerorIrAnnot.IsEmpty() || (fImagingAnnot && !fImagingAnnot->IsEmpty()))
    r.Include(ierAnnotations);
  // A list created by DICOM_Tags() already holds the transfer syntax tag, so a single tag does not
  // show that the image brought DICOM data.
  if (fDICOM_Tags && fDICOM_Tags->Count() >= 2) r.Include(ierDicomTags);
  if (EXIF_HasEXIFData) r.Include(ierEXIF);
  if (fInputICC) r.Include(ierICC);
  if (IPTC_Info.Count() >= 1) r.Include(ierIPTC);
  // A single APP2 marker is not reported, as it is the usual place of an ICC profile. Two or more
  // markers count whatever their type.
  const int markers = JPEG_MarkerList.Count();
  if (markers >= 2 || (markers == 1 && JPEG_MarkerList.GetMarkerType(0) != JPEG_APP2))
    r.Include(ierJPEGMarkers);
  if (!fXMP_Info.empty()) r.Include(ierXMP);
  // This covers fewer fields than ResetInfo clears for the same item: the PDF, PS, IEN, RAW and
  // WIC texts are reset there but not reported here.
  if (GIF_Comments.Count() > 0 || PNG_TextKeys.Count() > 0 || PNG_TextValues.Count() > 0 ||
      !TIFF_DocumentName.empty() || !TIFF_ImageDescription.empty() || !TIFF_PageName.empty() ||
      !TGA_Descriptor.empty() || !TGA_Author.empty() || !TGA_ImageName.empty() ||
      PXM_Comments.Count() > 0)
    r.Include(ierOtherTextMeta);
  return r;
}

// Decides from the fields whether there is real EXIF data: at least 5 of the 15 indicators below
// must be filled, so a few stray values are not enough. It can raise the flag but does not lower
// it.
void TIOParams::CheckHasEXIFData() {
  if (EXIF_HasEXIFData) return;
  // 0 and -1 both count as not set.
  auto indicator = [](int32_t v) { return v != 0 && v != -1; };
  int n = 0;
  for (const std::string* s : {&EXIF_Make, &EXIF_Model, &EXIF_Software, &EXIF_LensMake,
                               &EXIF_LensModel, &EXIF_LensSerialNumber, &EXIF_DateTime,
                               &EXIF_Artist})
    if (!s->empty()) ++n;
  if (indicator(EXIF_FocalLengthIn35mmFilm)) ++n;
  if (indicator(EXIF_MeteringMode)) ++n;
  if (indicator(IERoundToInt(EXIF_FocalLength))) ++n;
  // Coordinates are cut to whole degrees before the test, so 0.5 becomes 0 and -1.4 becomes -1,
  // and neither counts, while 48.2 does.
  if (indicator(IETruncToInt(EXIF_GPSLatitude()))) ++n;
  if (indicator(IETruncToInt(EXIF_GPSLongitude()))) ++n;
  if (!EXIF_MaxApertureValue2().empty()) ++n;
  if (!EXIF_ApertureValue2().empty()) ++n;
  if (n > 4) EXIF_HasEXIFData = true;
}

// ---- copies ---------------------------------------------------------------------------

void TIOParams::CopyExifFields(const TIOParams& Source, bool WithThumbnail) {
  EXIF_Tags = Source.EXIF_Tags;
  // Without the thumbnail this record keeps its own bitmap. With it, the old one goes first and
  // the source's is copied into a new object; Source must therefore be another record, or its
  // bitmap would be gone before the copy.
  if (WithThumbnail) {
    EXIF_Bitmap.reset();
    if (Source.EXIF_Bitmap) {
      auto b = std::make_unique<TIEBitmap>();
      b->Assign(*Source.EXIF_Bitmap);
      EXIF_Bitmap = std::move(b);
    }
  }
  // Orientation and resolution through their setters (TIFF_Orientation,
  // DpiX and DpiY follow), then every field of the group; the tagged numbers
  // once more through their setters, so the tag list follows the values.
  SetEXIF_Orientation(Source.fEXIF_Orientation);
  SetEXIF_XResolution(Source.fEXIF_XResolution);
  SetEXIF_YResolution(Source.fEXIF_YResolution);
  LMR_IOP_EXIF(LMR_IOP_COPY)
  RemarkExifTags();
  EXIF_MakerNote.Assign(Source.EXIF_MakerNote);
}

void TIOParams::Assign(const TIOParams& Source) {
  // Copying a record onto itself must stop here, because later steps reset members before reading
  // the source's.
  if (&Source == this) return;
  // 1-2: dictionary, sample layout, size, resolution.
  fDict.Assign(Source.fDict);
  FileName = Source.FileName;
  FileType = Source.FileType;
  BitsPerSample = Source.BitsPerSample;
  SamplesPerPixel = Source.SamplesPerPixel;
  // Written to the fields, not through SetWidth and SetHeight, which would overwrite the load
  // size; that is copied on its own below.
  fWidth = Source.fWidth;
  fHeight = Source.fHeight;
  LoadToWidth = Source.LoadToWidth;
  LoadToHeight = Source.LoadToHeight;
  AutoScaleImport = Source.AutoScaleImport;
  // These setters also put the DPI into the EXIF resolution. That is temporary: the EXIF step
  // further down brings in the source's own values.
  SetDpiX(Source.fDpiX);
  SetDpiY(Source.fDpiY);
  NativePixelFormat = Source.NativePixelFormat;
  // 3: palette.
  fColorMap = Source.fColorMap;
  // 4: common flags (fields).
  fImageIndex = Source.fImageIndex;
  fImageCount = Source.fImageCount;
  fGetThumbnail = Source.fGetThumbnail;
  GetMetaData = Source.GetMetaData;
  IsResource = Source.IsResource;
  fEnableAdjustOrientation = Source.fEnableAdjustOrientation;
  OriginalWidth = Source.OriginalWidth;
  OriginalHeight = Source.OriginalHeight;
  // 5: TIFF (the page index through the common setter).
  LMR_IOP_TIFF(LMR_IOP_COPY)
  SetImageIndex(Source.fTIFF_ImageIndex);
  fTIFF_ImageCount = Source.fTIFF_ImageCount;
  // 6: GIF, then the DCX page.
  LMR_IOP_GIF(LMR_IOP_COPY)
  SetImageIndex(Source.fGIF_ImageIndex);
  fGIF_ImageCount = Source.fGIF_ImageCount;
  GIF_Comments.Assign(Source.GIF_Comments);
  SetImageIndex(Source.fDCX_ImageIndex);
  // 7: JPEG; the thumbnail flag through its setter, so GetThumbnail follows.
  LMR_IOP_JPEG(LMR_IOP_COPY)
  JPEG_MarkerList.Assign(Source.JPEG_MarkerList);
  SetJPEG_GetExifThumbnail(Source.fJPEG_GetExifThumbnail);
  // 8: JPEG 2000, PCX, BMP.
  LMR_IOP_J2000(LMR_IOP_COPY)
  LMR_IOP_PCX(LMR_IOP_COPY)
  LMR_IOP_BMP(LMR_IOP_COPY)
  // 9: ICO and CUR; all six page indices end as the source's CUR index.
  SetImageIndex(Source.fICO_ImageIndex);
  LMR_IOP_ICO(LMR_IOP_COPY)
  SetImageIndex(Source.fCUR_ImageIndex);
  LMR_IOP_CUR(LMR_IOP_COPY)
  // 10: PNG.
  LMR_IOP_PNG(LMR_IOP_COPY)
  PNG_TextKeys.Assign(Source.PNG_TextKeys);
  PNG_TextValues.Assign(Source.PNG_TextValues);
  // 11: DICOM; the compression through its getter and setter.
  if (Source.fDICOM_Tags)
    DICOM_Tags().Assign(*Source.fDICOM_Tags);
  else
    fDICOM_Tags.reset();
  // The tag list has to be in place before the compression is set, because the setter writes into
  // the list if there is one. The source's getter prefers its own tag, so the effective
  // compression is copied and not just the field.
  LMR_IOP_DICOM(LMR_IOP_COPY)
  SetDICOM_Compression(Source.DICOM_Compression());
  // 12: PSD, HDP, TGA.
  LMR_IOP_PSD(LMR_IOP_COPY)
  LMR_IOP_HDP(LMR_IOP_COPY)
  LMR_IOP_TGA(LMR_IOP_COPY)
  // 13: all five counts end as the source's AVI frame count.
  SetImageCount(Source.fAVI_FrameCount);
  LMR_IOP_MEDIA(LMR_IOP_COPY)
  // 14: IPTC and annotations.
  IPTC_Info.Assign(Source.IPTC_Info);
  // The pointer is tested because the source is const and an absent object should stay absent:
  // this record drops its own instead of holding an empty one.
  if (Source.fImagingAnnot)
    ImagingAnnot().Assign(*Source.fImagingAnnot);
  else
    fImagingAnnot.reset();
  DerorIrAnnot.Assign(Source.DerorIrAnnot);
  // 15: profiles.
  if (Source.fInputICC) InputICCProfile().Assign(*Source.fInputICC); else fInputICC.reset();
  // With no output profile in the source this one becomes null, and the next OutputICCProfile()
  // call starts from sRGB.
  if (Source.fOutputICC) OutputICCProfile().Assign(*Source.fOutputICC); else fOutputICC.reset();
  if (Source.fDefaultICC) DefaultICCProfile().Assign(*Source.fDefaultICC); else fDefaultICC.reset();
  // 16: PNM comments.
  PXM_Comments.Assign(Source.PXM_Comments);
  // 17-18: EXIF, then the TIFF orientation and the resolution once more:
  // a reader's resolution may differ from the EXIF one it keeps (rounded, in
  // inches, or the default where the file's gives none).
  CopyExifParams(Source, *this, true);
  // Written directly, since SetTIFF_Orientation would also overwrite the EXIF orientation just
  // copied.
  fTIFF_Orientation = Source.fTIFF_Orientation;
  SetDpiKeepingExif(Source.fDpiX, Source.fDpiY);
  // 19: the output and remaining groups.
  LMR_IOP_PS(LMR_IOP_COPY)
  LMR_IOP_PDF(LMR_IOP_COPY)
  LMR_IOP_RAW(LMR_IOP_COPY)
  LMR_IOP_BMPRAW(LMR_IOP_COPY)
  LMR_IOP_XMP(LMR_IOP_COPY)
  LMR_IOP_IEN(LMR_IOP_COPY)
  LMR_IOP_SVG(LMR_IOP_COPY)
  LMR_IOP_WIC(LMR_IOP_COPY)
}

void TIOParams::AssignCompressionInfo(const TIOParams& Source, bool IncludePDFInfo) {
  // Copies how pixels are encoded, not what the image says about itself: texts, EXIF tags, markers
  // and profiles stay. EnsureParams uses it to start a new entry and DuplicateCompressionInfo to
  // level a whole list.
  if (&Source == this) return;
  BitsPerSample = Source.BitsPerSample;
  SamplesPerPixel = Source.SamplesPerPixel;
  TIFF_Compression = Source.TIFF_Compression;
  TIFF_PhotometInterpret = Source.TIFF_PhotometInterpret;
  TIFF_PlanarConf = Source.TIFF_PlanarConf;
  // The setter makes EXIF_Orientation follow, so this record's EXIF orientation changes as well.
  SetTIFF_Orientation(Source.fTIFF_Orientation);
  TIFF_EnableAdjustOrientation = Source.TIFF_EnableAdjustOrientation;
  TIFF_JPEGQuality = Source.TIFF_JPEGQuality;
  TIFF_JPEGColorSpace = Source.TIFF_JPEGColorSpace;
  TIFF_FillOrder = Source.TIFF_FillOrder;
  TIFF_ZIPCompression = Source.TIFF_ZIPCompression;
  TIFF_StripCount = Source.TIFF_StripCount;
  TIFF_Normalize32fImages = Source.TIFF_Normalize32fImages;
  GIF_Interlaced = Source.GIF_Interlaced;
  JPEG_ColorSpace = Source.JPEG_ColorSpace;
  JPEG_Quality = Source.JPEG_Quality;
  JPEG_DCTMethod = Source.JPEG_DCTMethod;
  JPEG_CromaSubsampling = Source.JPEG_CromaSubsampling;
  JPEG_OptimalHuffman = Source.JPEG_OptimalHuffman;
  JPEG_Smooth = Source.JPEG_Smooth;
  JPEG_Progressive = Source.JPEG_Progressive;
  LMR_IOP_J2000(LMR_IOP_COPY)
  PCX_Version = Source.PCX_Version;
  PCX_Compression = Source.PCX_Compression;
  BMP_Version = Source.BMP_Version;
  BMP_Compression = Source.BMP_Compression;
  BMP_HandleTransparency = Source.BMP_HandleTransparency;
  ICO_Format = Source.ICO_Format;
  PNG_Interlaced = Source.PNG_Interlaced;
  PNG_Filter = Source.PNG_Filter;
  PNG_Compression = Source.PNG_Compression;
  TGA_Compressed = Source.TGA_Compressed;
  TGA_GrayLevel = Source.TGA_GrayLevel;
  PS_Compression = Source.PS_Compression;
  PDF_Compression = Source.PDF_Compression;
  // Paper size and margin describe the page and not the compression, so the caller decides whether
  // they come along.
  if (IncludePDFInfo) {
    PDF_ImageOptions = Source.PDF_ImageOptions;
    PDF_PaperWidth = Source.PDF_PaperWidth;
    PDF_PageMargin = Source.PDF_PageMargin;
    PDF_PaperHeight = Source.PDF_PaperHeight;
  }
  DICOM_Range = Source.DICOM_Range;
  // The source's tag list, if it has one, decides the value, and this record's list is updated
  // along with the field.
  SetDICOM_Compression(Source.DICOM_Compression());
  DICOM_JPEGQuality = Source.DICOM_JPEGQuality;
  DICOM_J2000Rate = Source.DICOM_J2000Rate;
  IEN_Compression = Source.IEN_Compression;
  SVG_ImageCompression = Source.SVG_ImageCompression;
  PSD_LargeDocumentFormat = Source.PSD_LargeDocumentFormat;
  HDP_ImageQuality = Source.HDP_ImageQuality;
  HDP_Lossless = Source.HDP_Lossless;
}

// ---- loading options ------------------------------------------------------------------

void TIOParams::OptimizeLoadingParams(int32_t DisplayWidth, int32_t DisplayHeight,
                                      bool AllowThumbnails) {
  const TIEParamsGlobalSettings& GS = IEParamsGlobalSettings();
  const TIOParamDefaults& G = GS.IOParamDefaults;
  const int32_t W = DisplayWidth, H = DisplayHeight;
  // Both sides must be at least 1. Otherwise most options return to the global defaults, so a call
  // with 0 by 0 undoes an earlier optimisation.
  const bool sized = W >= 1 && H >= 1;
  const bool thumbs = sized && AllowThumbnails;
  AutoScaleImport = sized;
  JPEG_Scale = sized ? ioJPEG_AUTOCALC : G.JPEG_Scale;
  // This also sets the common thumbnail flag; the RAW and IEN flags get their own limits below. At
  // 120 by 120 with thumbnails allowed, the JPEG thumbnail is used but the RAW one is not, since
  // 120 is above its height limit of 100.
  SetJPEG_GetExifThumbnail(thumbs && W <= 120 && H <= 120);
  // W + H in 64 bits: display sizes come from callers, not files, but the
  // sum must not overflow for any pair of Integers.
  JPEG_DCTMethod = sized && (int64_t)W + H < 500 ? ioJPEG_IFAST : G.JPEG_DCTMethod;
  // Stored as given, even when 0 or negative.
  LoadToWidth = W;
  LoadToHeight = H;
  // Half size is enough up to 1400 on both sides: 1400 by 1000 uses it, 1500 by 1000 decodes in
  // full.
  RAW_HalfSize = sized ? (W <= 1400 && H <= 1400) : G.RAW_HalfSize;
  if (sized) {
    RAW_GetEmbeddedJpeg = true;
    RAW_EmbeddedJpegMinWidth = W;
    RAW_EmbeddedJpegMinHeight = H;
    RAW_EmbeddedJpegLoading = ierlScaled;
  } else {
    RAW_GetEmbeddedJpeg = G.RAW_GetEmbeddedJpeg;
    RAW_EmbeddedJpegMinWidth = G.RAW_EmbeddedJpegMinWidth;
    RAW_EmbeddedJpegMinHeight = G.RAW_EmbeddedJpegMinHeight;
    RAW_EmbeddedJpegLoading = G.RAW_EmbeddedJpegLoading;
  }
  RAW_GetExifThumbnail = thumbs && W <= 150 && H <= 100;
  J2000_Reduce = sized ? -1 : 0;
  // Depends on the size alone; AllowThumbnails is not consulted here.
  IEN_GetThumbnail = sized && W <= GS.ThumbnailSize && H <= GS.ThumbnailSize;
}

// ---- IPTC fields ----------------------------------------------------------------------

// The cleaned text of item i, in the list's character set (UTF8: IsUTF8 of
// the list, looked up once per read so a long list is read in one pass).
static std::string IptcItemText(const TIEIPTCInfoList& List, int i, bool UTF8) {
  // An empty item may come without a data pointer, so a string is built from the pointer only for
  // a positive length.
  const int32_t n = List.GetItemLength(i);
  const std::string data = n > 0 ? std::string((const char*)List.GetItemData(i), (size_t)n)
                                 : std::string();
  return CleanIptcText(TIEIPTCInfoList::DataToText(data, UTF8));
}

// Returns the first matching item, or for keywords all of them joined: "sea" and "sky" give "sea,
// sky". A missing field gives an empty text.
std::string TIOParams::ReadIPTCField(int iRecNo, int iFieldIndex) {
  std::string result;
  bool first = true;
  const bool utf8 = IPTC_Info.IsUTF8();
  for (int i = 0; i < IPTC_Info.Count(); ++i) {
    if (IPTC_Info.GetRecordNumber(i) != iRecNo || IPTC_Info.GetDataSet(i) != iFieldIndex) continue;
    const std::string text = IptcItemText(IPTC_Info, i, utf8);
    if (!IsKeywords(iRecNo, iFieldIndex)) return text;
    // The flag is used instead of testing for an empty result, because the first keyword may
    // itself be empty and the separator must still follow it.
    if (!first) result += ", ";
    result += text;
    first = false;
  }
  return result;
}

// Gives each matching item its own entry, whatever the field, so a keyword that contains a comma
// stays whole here.
void TIOParams::ReadIPTCField(int iRecNo, int iFieldIndex, TStringList& Dest) {
  Dest.Clear();
  const bool utf8 = IPTC_Info.IsUTF8();
  for (int i = 0; i < IPTC_Info.Count(); ++i)
    if (IPTC_Info.GetRecordNumber(i) == iRecNo && IPTC_Info.GetDataSet(i) == iFieldIndex)
      Dest.Add(IptcItemText(IPTC_Info, i, utf8));
}

// Keywords are split at commas and replace the whole set: "sea, sky,,sun" becomes sea, sky, an
// empty piece and sun, and the list overload drops the empty one. Any other field is changed,
// deleted or added as one value.
void TIOParams::WriteIPTCField(int iRecNo, int iFieldIndex, const std::string& Value) {
  if (IsKeywords(iRecNo, iFieldIndex)) {
    TStringList lines;
    size_t start = 0;
    for (;;) {
      const size_t comma = Value.find(',', start);
      lines.Add(TrimBlanks(Value.substr(start, comma == std::string::npos ? std::string::npos
                                                                           : comma - start)));
      // The piece after the last comma is added before leaving, so a text without commas gives one
      // entry. An empty text gives one empty entry, which clears the keywords and adds none.
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    WriteIPTCField(iRecNo, iFieldIndex, lines);
    return;
  }
  // Only the item IndexOf returns is touched; further items with the same numbers remain. Use the
  // list overload or ClearIPTCField to replace them all.
  const int idx = IPTC_Info.IndexOf(iRecNo, iFieldIndex);
  if (idx >= 0) {
    if (Value.empty())
      IPTC_Info.DeleteItem(idx);
    else if (IPTC_Info.GetStrings(idx) != Value)
      IPTC_Info.SetStrings(idx, Value);
  } else if (!Value.empty()) {
    IPTC_Info.AddStringItem(iRecNo, iFieldIndex, IPTC_Info.TextToItemData(Value));
  }
}

void TIOParams::WriteIPTCField(int iRecNo, int iFieldIndex, const TStringList& ssValues) {
  // The old items go first, so the field afterwards holds the non-empty values in list order and
  // nothing else.
  ClearIPTCField(iRecNo, iFieldIndex);
  for (int i = 0; i < ssValues.Count(); ++i)
    if (!ssValues[i].empty())
      IPTC_Info.AddStringItem(iRecNo, iFieldIndex, IPTC_Info.TextToItemData(ssValues[i]));
}

void TIOParams::ClearIPTCField(int iRecNo, int iFieldIndex) {
  // Backwards, so that deleting an item does not shift those still to be checked.
  for (int i = IPTC_Info.Count() - 1; i >= 0; --i)
    if (IPTC_Info.GetRecordNumber(i) == iRecNo && IPTC_Info.GetDataSet(i) == iFieldIndex)
      IPTC_Info.DeleteItem(i);
}

// Sets bits per sample and samples per pixel, whose product is the pixel size: 8 times 4 is 32 for
// ie32RGB, and any format not listed is taken as 8 times 3. Only ie8g also switches the JPEG
// colour space to gray.
void TIOParams::UpdateBPSAndSPP(TIEPixelFormat PixelFormat) {
  switch (PixelFormat) {
    case ie1g:
      BitsPerSample = 1;
      SamplesPerPixel = 1;
      break;
    case ie8p:
      BitsPerSample = 8;
      SamplesPerPixel = 1;
      break;
    case ie8g:
      BitsPerSample = 8;
      SamplesPerPixel = 1;
      JPEG_ColorSpace = ioJPEG_GRAYLEV;
      break;
    case ie16g:
      BitsPerSample = 16;
      SamplesPerPixel = 1;
      break;
    case ie32RGB:
      BitsPerSample = 8;
      SamplesPerPixel = 4;
      break;
    default:
      BitsPerSample = 8;
      SamplesPerPixel = 3;
      break;
  }
}

// ---- parameters-only reads --------------------------------------------------------------
//
// A read copies this record into the Params of a temporary TDerorIrIO made
// without owner and attached to no view (so no view is repainted or resized
// by a parameters-only read), runs the component's parameters-only load
// (ParamsFromFile, ParamsFromStream, ParamsFromBuffer) and copies the
// result back.

// The temporary component lives in the front (IEParamsReader).
bool TIOParams::Read(const std::string& FileName, int Format) {
  // The work is done through a function pointer set elsewhere; while it is null, each overload
  // returns false. The non-null argument tells the reader whether to use a file, a stream or a
  // buffer.
  return IEParamsReader != nullptr && IEParamsReader(*this, &FileName, nullptr, nullptr, nullptr, 0, Format);
}
bool TIOParams::Read(const std::string& FileName, bool bUseExtension) {
  // A bool as second argument selects this overload and an int the one with a format, so
  // Read(name, true) does not mean format 1.
  return IEParamsReader != nullptr && IEParamsReader(*this, &FileName, &bUseExtension, nullptr, nullptr, 0, 0);
}
bool TIOParams::Read(TStream& Stream, int Format) {
  return IEParamsReader != nullptr && IEParamsReader(*this, nullptr, nullptr, &Stream, nullptr, 0, Format);
}
bool TIOParams::Read(const void* Buffer, int32_t BufferSize, int Format) {
  return IEParamsReader != nullptr && IEParamsReader(*this, nullptr, nullptr, nullptr, Buffer, BufferSize, Format);
}

// ---- TIOMultiParams -------------------------------------------------------------------

namespace {
[[noreturn]] void ListIndexError(int Index) {
  throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
}
}  // namespace

// Returns the entry, creating it if the slot is empty; idx must be within the list. A new entry
// copies the compression settings of the slot before it only if that one is filled. With slot 0
// filled and slot 1 empty, asking for 2 gives plain defaults.
TIOParams* TIOMultiParams::EnsureParams(int idx) {
  std::unique_ptr<TIOParams>& slot = fParamsList[(size_t)idx];
  if (!slot) {
    auto p = std::make_unique<TIOParams>();
    if (idx > 0 && fParamsList[(size_t)idx - 1])
      p->AssignCompressionInfo(*fParamsList[(size_t)idx - 1], true);
    // Stored only when complete, so an exception during the copy leaves the slot empty.
    slot = std::move(p);
  }
  return slot.get();
}

// Reading an empty slot through this call fills it; use HasParams to look without creating. An
// index outside the list gives null.
TIOParams* TIOMultiParams::GetParams(int idx) {
  if (idx < 0 || idx >= Count()) return nullptr;
  return EnsureParams(idx);
}

bool TIOMultiParams::HasParams(int idx) const {
  return idx >= 0 && idx < Count() && fParamsList[(size_t)idx] != nullptr;
}

void TIOMultiParams::Clear() {
  for (size_t i = fParamsList.size(); i > 0; --i) fParamsList[i - 1].reset();
  fParamsList.clear();
}

// Only grows the list, and a smaller or negative count does nothing. New slots are null until
// EnsureParams fills them.
void TIOMultiParams::Allocate(int ACount) {
  if (ACount <= Count()) return;
  fParamsList.reserve((size_t)ACount + fParamsList.size());
  fParamsList.resize((size_t)ACount);
}

// Source is not const because GetParams fills its empty slots on the way. The list is not
// shortened: with 5 entries here and 3 in the source, entries 3 and 4 stay as they were.
void TIOMultiParams::Assign(TIOMultiParams& Source) {
  if (&Source == this) return;
  Allocate(Source.Count());
  for (int k = 0; k < Source.Count(); ++k) EnsureParams(k)->Assign(*Source.GetParams(k));
}

void TIOMultiParams::DuplicateCompressionInfo(bool IncludePDFInfo) {
  // Without an entry 0 there is nothing to copy from.
  if (Count() == 0) return;
  // The settings of entry 0 are taken once and handed to the others. An empty slot is created by
  // GetParams in the loop and then already has the PDF page settings of its predecessor, even when
  // IncludePDFInfo is false.
  TIOParams temp;
  temp.AssignCompressionInfo(*GetParams(0), IncludePDFInfo);
  for (int k = 1; k < Count(); ++k) GetParams(k)->AssignCompressionInfo(temp, IncludePDFInfo);
}

void TIOMultiParams::UpdateEx(int Operation, int Idx, int ExtraParam) {
  UpdateEx(Operation, Idx, ExtraParam, {});
}

void TIOMultiParams::UpdateEx(int Operation, int Idx, int ExtraParam,
                              const std::vector<int>& IndexGroup) {
  // Bad indices are treated differently by each operation: insert and delete refuse a negative
  // one, while past the end insert appends and delete does nothing; a single move ignores bad
  // input; swap and group move throw.
  const int n = Count();
  switch (Operation) {
    case 1:  // insert an empty slot
      if (Idx < 0) ListIndexError(Idx);
      if (Idx >= n)
        fParamsList.emplace_back();
      else
        fParamsList.insert(fParamsList.begin() + Idx, nullptr);
      break;
    case 2:  // delete a slot
      if (Idx < 0) ListIndexError(Idx);
      if (Idx < n) fParamsList.erase(fParamsList.begin() + Idx);
      break;
    case 3: {  // move a slot
      if (Idx < 0 || Idx >= n || ExtraParam < 0 || ExtraParam == Idx) break;
      // The target is the final position after removal. Moving 0 to 2 in A B C D first leaves B C
      // D and then gives B C A D. A target past the end means the last place.
      const int to = ExtraParam >= n ? n - 1 : ExtraParam;
      std::unique_ptr<TIOParams> p = std::move(fParamsList[(size_t)Idx]);
      fParamsList.erase(fParamsList.begin() + Idx);
      fParamsList.insert(fParamsList.begin() + to, std::move(p));
      break;
    }
    case 4:  // swap two slots
      if (Idx < 0 || Idx >= n) ListIndexError(Idx);
      if (ExtraParam < 0 || ExtraParam >= n) ListIndexError(ExtraParam);
      std::swap(fParamsList[(size_t)Idx], fParamsList[(size_t)ExtraParam]);
      break;
    case 5: {  // move a group to start at ExtraParam
      // Every index is checked before anything moves: each step empties one
      // slot and inserts one, so a destination within 0..n stays valid, and
      // a refused move leaves every record in its slot.
      for (int g : IndexGroup)
        if (g < 0 || g >= n) ListIndexError(g);
      if (ExtraParam < 0 || ExtraParam > n) ListIndexError(ExtraParam);
      std::vector<TIOParams*> snapshot((size_t)n);
      // Empty slots are filled first, so that from here on a null slot can only be one a move has
      // vacated. The raw pointers stay valid because moving a unique_ptr does not move the record.
      for (int k = 0; k < n; ++k) snapshot[(size_t)k] = EnsureParams(k);
      // The destination counts in positions before the move. Moving 0 and 1 to 3 in A B C D
      // inserts A and then B in front of D, leaving two empty slots at the start; removing these
      // gives C A B D.
      int dest = ExtraParam;
      for (int g : IndexGroup) {
        TIOParams* e = snapshot[(size_t)g];
        std::unique_ptr<TIOParams> taken;
        // Searched by pointer, as each insertion shifts positions and the original index may no
        // longer fit.
        for (auto& slot : fParamsList)
          if (slot.get() == e) {
            taken = std::move(slot);
            break;
          }
        if (!taken) continue;  // the group named this entry twice
        fParamsList.insert(fParamsList.begin() + dest, std::move(taken));
        ++dest;
      }
      // Vacated slots are removed only now, so that they do not disturb the destination during the
      // moves. Backwards, so an erase does not shift the slots still to be tested.
      for (size_t i = fParamsList.size(); i > 0; --i)
        if (!fParamsList[i - 1]) fParamsList.erase(fParamsList.begin() + (ptrdiff_t)(i - 1));
      break;
    }
    case 6:
      Clear();
      break;
    case 7:
      // ExtraParam is the wanted count here, and Idx is not used.
      Allocate(ExtraParam);
      break;
    default:
      break;
  }
}

// A read fills a temporary TDerorIrMIO of the front made without owner
// (with its own container, attached to no view), copies its parameter list
// with Assign and frees it (IEMultiParamsReader).
bool TIOMultiParams::Read(const std::string& FileName, int Format) {
  // As with a single record, the result is false while no reader function is set, and the list is
  // then left unchanged.
  return IEMultiParamsReader != nullptr && IEMultiParamsReader(*this, &FileName, nullptr, nullptr, nullptr, 0, Format);
}
bool TIOMultiParams::Read(const std::string& FileName, bool bUseExtension) {
  return IEMultiParamsReader != nullptr &&
         IEMultiParamsReader(*this, &FileName, &bUseExtension, nullptr, nullptr, 0, 0);
}
bool TIOMultiParams::Read(TStream& Stream, int Format) {
  return IEMultiParamsReader != nullptr && IEMultiParamsReader(*this, nullptr, nullptr, &Stream, nullptr, 0, Format);
}
bool TIOMultiParams::Read(const void* Buffer, int32_t BufferSize, int Format) {
  return IEMultiParamsReader != nullptr &&
         IEMultiParamsReader(*this, nullptr, nullptr, nullptr, Buffer, BufferSize, Format);
}
