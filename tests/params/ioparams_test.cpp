/*
 * Checks the record that holds image file parameters: its defaults, linked setters, metadata
 * resets, copies, loading options and IPTC text. The whole-record tests fill the fields with a
 * seed through SetEveryField, run one operation and compare Snapshot maps, whose Def and Cpy marks
 * say how a field should behave. Fields with special rules are then checked by name. FakeIO stands
 * in for the attached component, so bitmap, PDF page and failure can be steered from the test. The
 * global settings are shared by the whole process, so a test that changes them first takes a
 * GlobalsGuard.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>

#include "record/ieDicomTags.h"
#include "fieldhelpers.h"
#include "record/iefiletypes.h"
#include "record/ieicc.h"
#include "record/ioparams.h"

using namespace paramstest;

namespace {

// Restores the global defaults a test changes.
struct GlobalsGuard {
  // The copy is taken when the guard is built, so the guard has to stand before the first change.
  // The destructor writes it back even when a failed ASSERT leaves the test early; otherwise later
  // tests would start from changed defaults.
  TIEParamsGlobalSettings saved = IEParamsGlobalSettings();
  ~GlobalsGuard() { IEParamsGlobalSettings() = saved; }
};

// An input/output component as the record sees it.
class FakeIO : public TIEParamsAttachment {
public:
  // Not owned: the tests point it at a bitmap on their own stack. Null plays a component that has
  // no bitmap.
  TIEBitmap* bitmap = nullptr;
  bool throwOnBitmap = false;
  bool pdfActive = false;
  int pdfPage = 0, pdfPageCount = 0, dpiChanges = 0;
  TIEBitmap* ParamsIEBitmap() override {
    // Lets a test prove that the record absorbs an exception from its component instead of passing
    // it on to the caller.
    if (throwOnBitmap) throw std::runtime_error("no bitmap");
    return bitmap;
  }
  bool ParamsHasActivePDFViewer() override { return pdfActive; }
  int ParamsPDFViewerPageIndex() override { return pdfPage; }
  void ParamsSetPDFViewerPageIndex(int Index) override { pdfPage = Index; }
  int ParamsPDFViewerPageCount() override { return pdfPageCount; }
  // Counts the notifications, so a test can see that the record reported a resolution change.
  void ParamsDpiChanged() override { ++dpiChanges; }
};

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Passes the size explicitly, so payloads with NUL bytes inside arrive whole.
void AddMarker(TIOParams& p, uint8_t code, const std::string& payload) {
  p.JPEG_MarkerList.AddMarker(code, payload.data(), (int32_t)payload.size());
}

// The length is given because a plain C string would end at the first NUL: 4 letters, 2 NULs, 3
// characters and 1 NUL make 10 bytes.
const std::string kExifPayload = std::string("Exif\0\0II*\0", 10);
// The 28 characters of the identifier, its closing NUL and the 4 characters of the packet make 33.
// A reset test later recognises this marker by that length.
const std::string kXmpPayload = std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 33);

}  // namespace

// ---- defaults -------------------------------------------------------------------------

TEST(IOParamsDefaults, RepresentativeFieldsOfEveryGroup) {
  TIOParams p;
  // Every getter widens its field to double, so booleans, enums, integers and rates fit one table.
  // A 32-bit integer is exact in a double, so nothing is lost in the comparison.
  struct Row {
    const char* name;
    std::function<double(TIOParams&)> get;
    double expected;
  };
  const Row rows[] = {
      // resolution: the default dpi, while the EXIF resolution ends at 0
      {"DpiX", [](TIOParams& q) { return q.DpiX(); }, 300},
      {"DpiY", [](TIOParams& q) { return q.DpiY(); }, 300},
      {"EXIF_XResolution", [](TIOParams& q) { return q.EXIF_XResolution(); }, 0},
      // orientation: TIFF 1, EXIF reset to 0 afterwards
      {"TIFF_Orientation", [](TIOParams& q) { return q.TIFF_Orientation(); }, 1},
      {"EXIF_Orientation", [](TIOParams& q) { return q.EXIF_Orientation(); }, 0},
      {"BitsPerSample", [](TIOParams& q) { return q.BitsPerSample; }, 8},
      {"SamplesPerPixel", [](TIOParams& q) { return q.SamplesPerPixel; }, 3},
      {"GetMetaData", [](TIOParams& q) { return q.GetMetaData; }, 1},
      {"TIFF_SubIndex", [](TIOParams& q) { return q.TIFF_SubIndex; }, -1},
      {"TIFF_GetTile", [](TIOParams& q) { return q.TIFF_GetTile; }, -1},
      {"TIFF_PageCount", [](TIOParams& q) { return q.TIFF_PageCount; }, -1},
      {"TIFF_JPEGQuality", [](TIOParams& q) { return q.TIFF_JPEGQuality; }, 80},
      {"TIFF_ByteOrder", [](TIOParams& q) { return q.TIFF_ByteOrder; }, ioLittleEndian},
      {"TIFF_Normalize32fImages", [](TIOParams& q) { return q.TIFF_Normalize32fImages; }, 1},
      {"GIF_Action", [](TIOParams& q) { return q.GIF_Action; }, ioGIF_DrawBackground},
      {"JPEG_Quality", [](TIOParams& q) { return q.JPEG_Quality; }, 80},
      {"JPEG_Scale", [](TIOParams& q) { return q.JPEG_Scale; }, ioJPEG_FULLSIZE},
      {"JPEG_CromaSubsampling", [](TIOParams& q) { return q.JPEG_CromaSubsampling; }, ioJPEG_HIGH},
      {"JPEG_Scale_Used", [](TIOParams& q) { return q.JPEG_Scale_Used; }, 1},
      {"J2000_Rate", [](TIOParams& q) { return q.J2000_Rate; }, 0.95},
      {"J2000_Quality", [](TIOParams& q) { return q.J2000_Quality; }, 100},
      {"PCX_Version", [](TIOParams& q) { return q.PCX_Version; }, 5},
      {"BMP_Version", [](TIOParams& q) { return q.BMP_Version; }, ioBMP_BM3},
      {"ICO_BitCount[0]", [](TIOParams& q) { return q.ICO_BitCount[0]; }, 8},
      {"ICO_BitCount[1]", [](TIOParams& q) { return q.ICO_BitCount[1]; }, 0},
      {"ICO_Background.r", [](TIOParams& q) { return q.ICO_Background.r; }, 255},
      {"PNG_Compression", [](TIOParams& q) { return q.PNG_Compression; }, 5},
      {"DICOM_J2000Rate", [](TIOParams& q) { return q.DICOM_J2000Rate; }, 0.07},
      {"DICOM_RescaleSlope", [](TIOParams& q) { return q.DICOM_RescaleSlope; }, 1.0},
      {"DICOM_JPEGQuality", [](TIOParams& q) { return q.DICOM_JPEGQuality; }, 80},
      {"DICOM_Compression", [](TIOParams& q) { return q.DICOM_Compression(); }, iedcUncompressed},
      {"DICOM_ContainsImage", [](TIOParams& q) { return q.DICOM_ContainsImage; }, 1},
      {"PSD_HasMergedImage", [](TIOParams& q) { return q.PSD_HasMergedImage; }, 1},
      {"HDP_ImageQuality", [](TIOParams& q) { return q.HDP_ImageQuality; }, 0.9},
      {"TGA_Compressed", [](TIOParams& q) { return q.TGA_Compressed; }, 1},
      {"TGA_Gamma", [](TIOParams& q) { return q.TGA_Gamma; }, 2.2},
      {"TGA_Date", [](TIOParams& q) { return q.TGA_Date; }, IEToday()},
      {"EXIF_BrightnessValue", [](TIOParams& q) { return q.EXIF_BrightnessValue; }, -1000},
      {"EXIF_MaxApertureValue", [](TIOParams& q) { return q.EXIF_MaxApertureValue; }, -1000},
      {"EXIF_FNumber", [](TIOParams& q) { return q.EXIF_FNumber; }, -1},
      {"EXIF_CompressedBitsPerPixel", [](TIOParams& q) { return q.EXIF_CompressedBitsPerPixel; }, 0},
      {"EXIF_ExifImageWidth", [](TIOParams& q) { return q.EXIF_ExifImageWidth; }, 0},
      {"EXIF_WhitePoint[1]", [](TIOParams& q) { return q.EXIF_WhitePoint[1]; }, -1},
      {"EXIF_ISOSpeedRatings[0]", [](TIOParams& q) { return q.EXIF_ISOSpeedRatings[0]; }, 0},
      {"EXIF_SubjectArea[3]", [](TIOParams& q) { return q.EXIF_SubjectArea[3]; }, -1},
      {"EXIF_GPSAltitude", [](TIOParams& q) { return q.EXIF_GPSAltitude; }, 0},
      {"EXIF_XPRating", [](TIOParams& q) { return q.EXIF_XPRating; }, -1},
      {"PS_PaperSize", [](TIOParams& q) { return q.PS_PaperSize(); }, iepA4},
      {"PDF_PaperSize", [](TIOParams& q) { return q.PDF_PaperSize(); }, iepA4},
      {"PDF_Compression", [](TIOParams& q) { return q.PDF_Compression; }, ioPDF_G4FAX},
      {"RAW_Gamma", [](TIOParams& q) { return q.RAW_Gamma; }, 2.222},
      {"RAW_QuickInterpolate", [](TIOParams& q) { return q.RAW_QuickInterpolate; }, 1},
      {"RAW_EmbeddedJpegMinWidth", [](TIOParams& q) { return q.RAW_EmbeddedJpegMinWidth; }, 800},
      {"RAW_OutputColorSpace", [](TIOParams& q) { return q.RAW_OutputColorSpace; }, iercsSRGB},
      {"RAW_AutoBright", [](TIOParams& q) { return q.RAW_AutoBright; }, 1},
      {"BMPRAW_RowAlign", [](TIOParams& q) { return q.BMPRAW_RowAlign; }, 8},
      {"IEN_Compression", [](TIOParams& q) { return q.IEN_Compression; }, -1},
      {"IEN_StoreBackground", [](TIOParams& q) { return q.IEN_StoreBackground; }, 1},
      {"SVG_ImageCompression", [](TIOParams& q) { return q.SVG_ImageCompression; }, 8},
  };
  // The comparison allows a few units in the last place, which suits values such as 0.07 and
  // 2.222. The streamed name tells which row failed, and the loop goes on to the remaining rows.
  for (const Row& r : rows) EXPECT_DOUBLE_EQ(r.get(p), r.expected) << r.name;
  EXPECT_EQ(p.PS_Title, "No Title");
  EXPECT_EQ(p.GIF_Version, "GIF89a");
  // The accessors ending in IfExists look without creating. Their plain counterparts, such as
  // DICOM_Tags(), would create the object and so spoil a check for its absence.
  EXPECT_EQ(p.ColorMap(), nullptr);
  EXPECT_EQ(p.ImagingAnnotIfExists(), nullptr);
  EXPECT_EQ(p.DICOM_TagsIfExists(), nullptr);
  EXPECT_EQ(p.OutputICCProfileIfExists(), nullptr);
}

// One global default can feed several fields: the single JPEG quality of 55 must appear in the
// general, TIFF and DICOM qualities.
TEST(IOParamsDefaults, GlobalDefaultsAreReadAndKeptFieldsSurvive) {
  GlobalsGuard guard;
  TIOParamDefaults& g = IEParamsGlobalSettings().IOParamDefaults;
  g.JPEG_Quality = 55;
  g.EnableAdjustOrientation = true;
  g.RAW_EmbeddedJpegMinWidth = 640;
  g.DICOM_Range = iedrSetBlackWhite;
  IEParamsGlobalSettings().DefaultDPIX = 72;

  // Built after the settings were changed, because the constructor is what reads them.
  TIOParams p;
  EXPECT_EQ(p.JPEG_Quality, 55);
  EXPECT_EQ(p.TIFF_JPEGQuality, 55);
  EXPECT_EQ(p.DICOM_JPEGQuality, 55);
  EXPECT_TRUE(p.EnableAdjustOrientation());
  EXPECT_TRUE(p.TIFF_EnableAdjustOrientation);
  EXPECT_TRUE(p.JPEG_EnableAdjustOrientation);
  EXPECT_EQ(p.RAW_EmbeddedJpegMinWidth, 640);
  EXPECT_EQ(p.DICOM_Range, iedrSetBlackWhite);
  EXPECT_EQ(p.DpiX(), 72);
  // Only the X default was changed to 72, so Y still has 300: the two directions come from
  // separate settings.
  EXPECT_EQ(p.DpiY(), 300);

  // Fields the defaults never touch keep their values.
  p.JPEG_WarningTot = 7;
  p.JPEG_WarningCode = 3;
  p.MEDIAFILE_FrameDelayTime = 41.5;
  // The counterpart to the kept fields: 99 must be gone after SetDefaultParams and the global 55
  // be back, which proves that the call did reset something.
  p.JPEG_Quality = 99;
  p.SetDefaultParams();
  EXPECT_EQ(p.JPEG_WarningTot, 7);
  EXPECT_EQ(p.JPEG_WarningCode, 3);
  EXPECT_DOUBLE_EQ(p.MEDIAFILE_FrameDelayTime, 41.5);
  EXPECT_EQ(p.JPEG_Quality, 55);
}

TEST(IOParamsDefaults, EveryTableFieldWithDefaultIsRestored) {
  // Each field marked 'D' returns to the value of a fresh record; 'K' keeps
  // what it had.
  TIOParams fresh, p;
  // The snapshot maps a field name to its value as text and to its marks, so fields of different
  // types are compared in the same way.
  const auto before = Snapshot(fresh);
  SetEveryField(p, 1);
  const auto dirty = Snapshot(p);
  p.SetDefaultParams();
  const auto after = Snapshot(p);
  // A field marked neither 'D' nor 'K' passes through this loop unchecked. A field whose default
  // follows another rule needs a check by name, like those below the loop.
  for (const auto& [name, f] : after) {
    if (f.Def == 'D') {
      EXPECT_EQ(f.Text, before.at(name).Text) << name;
    }
    if (f.Def == 'K') {
      EXPECT_EQ(f.Text, dirty.at(name).Text) << name;
    }
  }
  // The hand-made ones: indices and counts 0, resolution from the settings.
  EXPECT_EQ(p.ImageIndex(), 0);
  EXPECT_EQ(p.CUR_ImageIndex(), 0);
  EXPECT_EQ(p.ImageCount(), 0);
  EXPECT_EQ(p.MEDIAFILE_FrameCount(), 0);
  EXPECT_EQ(p.DpiX(), 300);
}

TEST(IOParamsDefaults, AttachmentDecidesSizeAndResolution) {
  TIEBitmap bmp(40, 30, ie24RGB);
  TIOParams onBitmap(&bmp);
  EXPECT_EQ(onBitmap.Width(), 40);
  EXPECT_EQ(onBitmap.Height(), 30);
  // A record attached directly to a bitmap gets 0 here, while the one attached to a component
  // below gets the default of 300.
  EXPECT_EQ(onBitmap.DpiX(), 0);
  EXPECT_EQ(onBitmap.DpiY(), 0);
  EXPECT_EQ(onBitmap.AttachedBitmap(), &bmp);
  EXPECT_EQ(onBitmap.DerorIrIO(), nullptr);

  FakeIO io;
  io.bitmap = &bmp;
  // Declared after io, so it is destroyed first and does not outlive the component it points to.
  TIOParams onIO(&io);
  EXPECT_EQ(onIO.Width(), 40);
  EXPECT_EQ(onIO.DpiX(), 300);
  EXPECT_EQ(onIO.DerorIrIO(), &io);
  // Asks for at least one notification, not an exact number, so the record may set its resolution
  // in several steps.
  EXPECT_GT(io.dpiChanges, 0);

  // A failing component gives size 0; one without bitmap leaves the size.
  io.throwOnBitmap = true;
  onIO.SetDefaultParams();
  // Reaching this line also shows that the exception thrown by the fake was caught inside
  // SetDefaultParams.
  EXPECT_EQ(onIO.Width(), 0);
  EXPECT_EQ(onIO.Height(), 0);
  io.throwOnBitmap = false;
  io.bitmap = nullptr;
  // SetWidth writes LoadToWidth as well. After the defaults the width is still 12 but LoadToWidth
  // is 0, so the two part ways here: the load size is an option that is reset, the width is not.
  onIO.SetWidth(12);
  onIO.SetDefaultParams();
  EXPECT_EQ(onIO.Width(), 12);
  EXPECT_EQ(onIO.LoadToWidth, 0);
}

// ---- fan-out setters -------------------------------------------------------------------

TEST(IOParamsSetters, PageIndicesAndCountsAreWrittenTogether) {
  TIOParams p;
  // Setting through the general name and, further down, through the GIF name must both reach the
  // whole group. Code that sets one format's page therefore moves the page of the others.
  p.SetImageIndex(3);
  for (int v : {p.ImageIndex(), p.TIFF_ImageIndex(), p.GIF_ImageIndex(), p.DCX_ImageIndex(),
                p.ICO_ImageIndex(), p.CUR_ImageIndex()})
    EXPECT_EQ(v, 3);
  p.SetGIF_ImageIndex(2);
  EXPECT_EQ(p.ImageIndex(), 2);
  EXPECT_EQ(p.TIFF_ImageIndex(), 2);

  p.SetAVI_FrameCount(9);
  for (int v : {p.ImageCount(), p.TIFF_ImageCount(), p.GIF_ImageCount(), p.AVI_FrameCount(),
                p.MEDIAFILE_FrameCount()})
    EXPECT_EQ(v, 9);

  // An active PDF viewer of the component owns page and count.
  FakeIO io;
  TIOParams q(&io);
  // Switched on after the record was built, so the record has to ask the component at each access
  // and not remember the answer.
  io.pdfActive = true;
  io.pdfPageCount = 12;
  q.SetImageIndex(5);
  EXPECT_EQ(io.pdfPage, 5);
  // Moves the page behind the record's back. The general index is read from the viewer and gives
  // 7, while the TIFF index is the record's own field and still holds the 5 written before.
  io.pdfPage = 7;
  EXPECT_EQ(q.ImageIndex(), 7);
  EXPECT_EQ(q.TIFF_ImageIndex(), 5);
  EXPECT_EQ(q.ImageCount(), 12);
}

TEST(IOParamsSetters, ResolutionFollowsExifResolutionClamped) {
  TIOParams p;
  // The integer resolution is cut, not rounded: 299.7 gives 299, while the EXIF value keeps its
  // fraction.
  p.SetEXIF_XResolution(299.7);
  EXPECT_EQ(p.DpiX(), 299);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 299.7);
  p.SetDpiX(96);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 96);
  p.SetDpi(150);
  EXPECT_EQ(p.DpiY(), 150);
  EXPECT_DOUBLE_EQ(p.EXIF_YResolution(), 150);
  // A reader's DPI leaves the file's EXIF resolution and unit; a DPI set by
  // the caller is in inches, and so is the EXIF unit then.
  p.EXIF_ResolutionUnit = 1;
  // This call also pulls the integer resolution down to 1. SetDpiKeepingExif then raises only that
  // to 300, and the EXIF value of 1 and its unit stay.
  p.SetEXIF_XResolution(1);
  p.SetDpiKeepingExif(300, 300);
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 1);
  EXPECT_EQ(p.EXIF_ResolutionUnit, 1);
  p.SetDpiX(200);
  EXPECT_EQ(p.EXIF_ResolutionUnit, 2);

  // File values of any size or kind reach the integer safely.
  struct {
    double exif;
    int32_t dpi;
  } const rows[] = {
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e20, std::numeric_limits<int32_t>::max()},
      {-1e20, std::numeric_limits<int32_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<int32_t>::max()},
      {-72.9, -72},
  };
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so the setter has
  // to handle them first: NaN becomes 0, and 1e20 and infinity stop at the largest int32_t. In
  // range the fraction is cut towards zero, so -72.9 gives -72.
  for (const auto& r : rows) {
    p.SetEXIF_YResolution(r.exif);
    EXPECT_EQ(p.DpiY(), r.dpi) << r.exif;
  }
}

TEST(IOParamsSetters, FlagsOrientationAndSizeFanOut) {
  TIOParams p;
  // The general flag spreads to the JPEG, RAW and IEN flags, but the way back is narrower:
  // clearing the JPEG flag clears the general one and leaves RAW set.
  p.SetGetThumbnail(true);
  EXPECT_TRUE(p.JPEG_GetExifThumbnail());
  EXPECT_TRUE(p.RAW_GetExifThumbnail);
  EXPECT_TRUE(p.IEN_GetThumbnail);
  p.SetJPEG_GetExifThumbnail(false);
  EXPECT_FALSE(p.GetThumbnail());
  EXPECT_TRUE(p.RAW_GetExifThumbnail);

  p.SetEnableAdjustOrientation(true);
  EXPECT_TRUE(p.TIFF_EnableAdjustOrientation);
  EXPECT_TRUE(p.JPEG_EnableAdjustOrientation);

  p.SetTIFF_Orientation(6);
  EXPECT_EQ(p.EXIF_Orientation(), 6);
  p.SetEXIF_Orientation(8);
  EXPECT_EQ(p.TIFF_Orientation(), 8);

  // Written as a plain member and read under the other name without a setter between them, so both
  // names must reach the same value.
  p.JPEG_OriginalWidth = 1024;
  EXPECT_EQ(p.OriginalWidth, 1024);

  // Setting the size also sets the size to load to. Code that only wants to describe an image
  // therefore changes the loading options too.
  p.SetWidth(640);
  p.SetHeight(480);
  EXPECT_EQ(p.LoadToWidth, 640);
  EXPECT_EQ(p.LoadToHeight, 480);

  EXPECT_EQ(p.RAW_UserWhiteBalance(4), 0);
  p.SetRAW_UserWhiteBalance(3, 1.5);
  // A write at a negative index has to be dropped without touching its neighbours: index 3 still
  // reads 1.5 afterwards, and reading index -1 gives 0.
  p.SetRAW_UserWhiteBalance(-1, 9);
  EXPECT_EQ(p.RAW_UserWhiteBalance(3), 1.5);
  EXPECT_EQ(p.RAW_UserWhiteBalance(-1), 0);
}

TEST(IOParamsSetters, ImageDelayTimeByFileType) {
  TIOParams p;
  // The file type decides which field the delay in milliseconds goes to and comes from, so it has
  // to be set before the delay.
  p.FileType = ftGIF;
  p.SetImageDelayTime(125);
  // GIF counts in hundredths of a second: 125 ms become 12 by integer division and read back as
  // 120, so the last digit is lost.
  EXPECT_EQ(p.GIF_DelayTime, 12);
  EXPECT_EQ(p.ImageDelayTime(), 120);
  // Reading multiplies by 10, which would overflow 32 bits here. The result stops at the largest
  // value instead.
  p.GIF_DelayTime = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(p.ImageDelayTime(), std::numeric_limits<int32_t>::max());

  p.FileType = ftAVI;
  p.AVI_FrameDelayTime = 40.5;  // ties to even
  EXPECT_EQ(p.ImageDelayTime(), 40);
  p.FileType = ftWMV;
  // Also a tie, but its even neighbour lies above. Together with 40.5 giving 40 this tells
  // rounding to even from rounding halves up, which would give 41 there.
  p.MEDIAFILE_FrameDelayTime = 41.5;
  EXPECT_EQ(p.ImageDelayTime(), 42);

  p.FileType = ftPNG;
  // PNG has no delay field here: the write is dropped, the read gives 0, and the AVI value set
  // above must not have been hit by mistake.
  p.SetImageDelayTime(300);
  EXPECT_EQ(p.ImageDelayTime(), 0);
  EXPECT_DOUBLE_EQ(p.AVI_FrameDelayTime, 40.5);

  p.FileType = ftDICOM;
  p.SetImageDelayTime(40);
  EXPECT_EQ(p.ImageDelayTime(), 40);
}

// The paper size is worked out from width and height in points when it is read, so changing those
// members directly changes the answer.
TEST(IOParamsSetters, PaperSizes) {
  TIOParams p;
  p.SetPS_PaperSize(iepAuto);
  // Automatic paper means A4 for PostScript, with a width of 595, but 0 for PDF, where 0 stands
  // for automatic and reads back as such.
  EXPECT_EQ(p.PS_PaperWidth, 595);
  p.SetPDF_PaperSize(iepAuto);
  EXPECT_EQ(p.PDF_PaperWidth, 0);
  EXPECT_EQ(p.PDF_PaperSize(), iepAuto);
  // The same 0 by 0 that means automatic for PDF is no known size for PostScript.
  p.PS_PaperWidth = 0;
  p.PS_PaperHeight = 0;
  EXPECT_EQ(p.PS_PaperSize(), iepUnknown);
  p.PS_PaperWidth = 842;  // A4 landscape is not in the table
  p.PS_PaperHeight = 595;
  EXPECT_EQ(p.PS_PaperSize(), iepUnknown);
  p.SetPS_PaperSize(iepLedger);
  // Ledger is 17 by 11 inches, and at 72 points to the inch that is 1224 by 792. Unlike A4 it is
  // listed in its wide form, so the lookup finds it.
  EXPECT_EQ(p.PS_PaperWidth, 1224);
  EXPECT_EQ(p.PS_PaperHeight, 792);
  EXPECT_EQ(p.PS_PaperSize(), iepLedger);
  // The PDF size is still automatic from above, and asking for an unknown size must leave it
  // reading as automatic.
  p.SetPDF_PaperSize(iepUnknown);
  EXPECT_EQ(p.PDF_PaperSize(), iepAuto);
}

TEST(IOParamsSetters, DicomCompressionAndFrameTimeThroughTags) {
  TIOParams p;
  // With no tag list yet, the value is only stored in the record. Setting it must not create the
  // list, since its mere existence would make the record look as if it had DICOM data.
  p.SetDICOM_Compression(iedcRLE);
  EXPECT_EQ(p.DICOM_TagsIfExists(), nullptr);
  EXPECT_EQ(p.DICOM_Compression(), iedcRLE);
  // A new tag list receives the stored compression (UI: padded with a NUL).
  TIEDicomTags& t = p.DICOM_Tags();
  const TIEDicomTag* uid = t.GetTag(0x0002, 0x0010);
  ASSERT_NE(uid, nullptr);
  // The UID has 19 characters, and DICOM values have an even length, so one padding byte makes 20.
  // GetTagString returns the text without it.
  EXPECT_EQ(uid->DataLen, 20);
  EXPECT_EQ(t.GetTagString(0x0002, 0x0010), "1.2.840.10008.1.2.5");

  // The UID with blank or NUL padding is recognised.
  t.DeleteTag(t.IndexOf(0x0002, 0x0010));
  // The length of 23 covers the 22 characters of the UID and the trailing blank. The old tag is
  // deleted first, so the lookup cannot find the earlier UID.
  t.AddTag(0x0002, 0x0010, dvUI, "1.2.840.10008.1.2.4.50 ", 23);
  EXPECT_EQ(p.DICOM_Compression(), iedcJPEG);
  t.DeleteTag(t.IndexOf(0x0002, 0x0010));
  // Padding on both sides: a leading blank, 22 characters and a NUL make 24. A comparison of the
  // raw text would miss it.
  t.AddTag(0x0002, 0x0010, dvUI, " 1.2.840.10008.1.2.4.90\0", 24);
  EXPECT_EQ(p.DICOM_Compression(), iedcLosslessJPEG2000);
  // An unknown UID falls back to the stored value.
  t.SetTagString(0x0002, 0x0010, "1.2.3", true);
  // The tag has priority while its UID is known. The RLE stored at the start of the test was not
  // overwritten by the tags read in between, so it is still there as the fallback.
  EXPECT_EQ(p.DICOM_Compression(), iedcRLE);

  // The two rates are frames per second and turn into milliseconds as 1000 / rate: 25 gives 40,
  // 125 gives 8 and 50 gives 20. The frame time is already in milliseconds and is taken as it is.
  // The 99 in the first rows would show up if the order of precedence were wrong.
  struct {
    const char* cine;
    const char* displayRate;
    const char* frameTime;
    double expected;
  } const rows[] = {
      {"25", nullptr, "99", 40},           // cine rate first
      {"125 ", nullptr, nullptr, 8},       // a padded integer text still counts
      {nullptr, "50", "99", 20},           // then the display frame rate
      {nullptr, nullptr, "33,5", 33.5},    // then the frame time, comma
      {nullptr, nullptr, "33.5", 33.5},    // or point
      {"x", nullptr, "bad", 0},            // nothing parses
  };
  for (const auto& r : rows) {
    // A fresh record for each row, so tags from the row before cannot answer. A null text means
    // that the tag is not added at all.
    TIOParams q;
    TIEDicomTags& t = q.DICOM_Tags();
    if (r.cine) t.AddTag(0x0018, 0x0040, dvIS, r.cine, (int32_t)std::strlen(r.cine));
    if (r.displayRate) t.AddTag(0x0008, 0x2144, dvIS, r.displayRate, (int32_t)std::strlen(r.displayRate));
    if (r.frameTime) t.AddTag(0x0018, 0x1063, dvDS, r.frameTime, (int32_t)std::strlen(r.frameTime));
    EXPECT_DOUBLE_EQ(q.DICOM_FrameTime(), r.expected) << (r.cine ? r.cine : "-");
  }

  TIOParams w;
  // An old cine rate of 10 is put in first. As the rate wins over the frame time on reading, a
  // setter that wrote only the frame time would leave 100 ms in force; it has to write 1000 / 40 =
  // 25 too.
  w.DICOM_Tags().SetTagString(0x0018, 0x0040, "10", true);
  w.SetDICOM_FrameTime(40);
  EXPECT_EQ(w.DICOM_Tags().GetTagString(0x0018, 0x0040), "25");
  EXPECT_EQ(w.DICOM_Tags().GetTagString(0x0018, 0x1063), "40");
  // The display rate was absent and must stay so: the setter does not add the tag.
  EXPECT_EQ(w.DICOM_Tags().IndexOf(0x0008, 0x2144), -1);
  // A zero time cannot give a rate: the rate stays, the frame time is stored.
  w.SetDICOM_FrameTime(0);
  EXPECT_EQ(w.DICOM_Tags().GetTagString(0x0018, 0x0040), "25");
  // The text comes back with its padding blank: "0" has one character and is filled to an even
  // length, while "40" above needs none.
  EXPECT_EQ(w.DICOM_Tags().GetTagString(0x0018, 0x1063), "0 ");
}

TEST(IOParamsSetters, XmpPacketIsMergedIntoDictOnce) {
  TIOParams p;
  const std::string packet =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><rdf:Description rdf:about=\"\">"
      "<dc:creator>Ann</dc:creator></rdf:Description></rdf:RDF></x:xmpmeta>";
  // Setting the packet only stores the text and marks it as pending. The parsing waits until
  // Dict() is called, so a record whose dictionary nobody reads does not pay for it.
  p.SetXMP_Info(packet);
  EXPECT_TRUE(p.PendingXMPMerge());
  TIEDictionary* xmp = p.Dict().GetDictionary("XMP");
  ASSERT_NE(xmp, nullptr);
  EXPECT_FALSE(p.PendingXMPMerge());
  // Element names keep their namespace prefix as dictionary keys, and an attribute such as xmlns:x
  // is stored beside the child elements.
  TIEDictionary* meta = xmp->GetDictionary("x:xmpmeta");
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->GetString("xmlns:x"), "adobe:ns:meta/");

  // The same packet again changes nothing; a second read parses nothing.
  p.SetXMP_Info(packet);
  // The new text equals the one already merged, so no merge is due. Otherwise changes made to the
  // dictionary by the caller would be overwritten.
  EXPECT_FALSE(p.PendingXMPMerge());
  // Removing the entry and reading again shows that Dict() does not merge a second time: if it
  // did, the entry would come back.
  p.Dict().Remove("XMP");
  EXPECT_FALSE(p.Dict().Exists("XMP"));

  // An empty packet empties the merged entry.
  p.SetXMP_Info("<a>1</a>");
  // A different text makes the merge due again, so the entry removed above is rebuilt from the new
  // packet.
  ASSERT_NE(p.Dict().GetDictionary("XMP"), nullptr);
  p.SetXMP_Info("");
  // Looks through DictNoMerge, so the check itself does not trigger a merge. The entry still
  // exists at this point and is found empty through Dict() afterwards.
  EXPECT_TRUE(p.DictNoMerge().Exists("XMP"));
  EXPECT_TRUE(p.Dict().GetDictionary("XMP")->IsEmpty());

  // A damaged packet keeps what was read before the fault.
  TIOParams q;
  // The element b is never closed. The complete element a before it must survive in the
  // dictionary.
  q.SetXMP_Info("<a>1</a><b>");
  ASSERT_NE(q.Dict().GetDictionary("XMP"), nullptr);
  EXPECT_EQ(q.Dict().GetDictionary("XMP")->GetString("a"), "1");
}

// ---- metadata reset and inspection -----------------------------------------------------

TEST(IOParamsReset, ResetInfoClearsTheAskedGroups) {
  TIOParams p;
  AddMarker(p, JPEG_APP2, "ICC_PROFILE");
  AddMarker(p, JPEG_APP1, kExifPayload);
  AddMarker(p, JPEG_COM, "comment");
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "Maker";
  p.IPTC_Info.AddStringItem(2, 120, "caption");
  p.GIF_Comments.Add("gif");
  p.TIFF_PageName = "page";
  p.PS_Title = "title";
  p.SetXMP_Info("<a>1</a>");
  // Calling the accessor is enough to create the object, so its result is not used. The same goes
  // for the output profile, the DICOM tags and the annotations below.
  p.InputICCProfile();
  p.OutputICCProfile();
  p.DICOM_Tags();
  p.DICOM_RescaleSlope = 3;
  p.ImagingAnnot();
  p.JPEG_Quality = 33;
  p.SetImageIndex(4);

  // Markers without ICC: the APP2 chunks stay.
  p.ResetInfo({ierJPEGMarkers});
  // Stops the test if the list is empty, since the next line reads index 0.
  ASSERT_EQ(p.JPEG_MarkerList.Count(), 1);
  EXPECT_EQ(p.JPEG_MarkerList.GetMarkerType(0), JPEG_APP2);
  EXPECT_EQ(p.EXIF_Make, "Maker");

  p.ResetInfo();
  EXPECT_EQ(p.JPEG_MarkerList.Count(), 0);
  EXPECT_FALSE(p.EXIF_HasEXIFData);
  EXPECT_EQ(p.EXIF_Make, "");
  EXPECT_EQ(p.IPTC_Info.Count(), 0);
  EXPECT_EQ(p.GIF_Comments.Count(), 0);
  EXPECT_EQ(p.TIFF_PageName, "");
  EXPECT_EQ(p.PS_Title, "");  // empty, not "No Title"
  EXPECT_EQ(p.XMP_Info(), "");
  EXPECT_EQ(p.InputICCProfileIfExists(), nullptr);
  EXPECT_NE(p.OutputICCProfileIfExists(), nullptr);  // output and default profiles stay
  EXPECT_EQ(p.DICOM_TagsIfExists(), nullptr);
  // The plain DICOM fields go with the tag list: the slope of 3 returns to 1.0, which leaves pixel
  // values unscaled, and not to 0.
  EXPECT_EQ(p.DICOM_RescaleSlope, 1.0);
  EXPECT_EQ(p.ImagingAnnotIfExists(), nullptr);
  // Options survive a reset.
  EXPECT_EQ(p.JPEG_Quality, 33);
  EXPECT_EQ(p.ImageIndex(), 4);
}

TEST(IOParamsReset, ResetExifRemovesEveryExifMarker) {
  // The EXIF markers end up at positions 0, 2 and 3 with the XMP marker between them. Two in a row
  // catch a removal loop that steps on after deleting and so skips the one that moved up.
  TIOParams p;
  AddMarker(p, JPEG_APP1, kExifPayload);
  AddMarker(p, JPEG_APP1, kXmpPayload);
  AddMarker(p, JPEG_APP1, kExifPayload);
  AddMarker(p, JPEG_APP1, std::string("Exif", 4));  // no NUL: still an EXIF block
  p.EXIF_Bitmap = std::make_unique<TIEBitmap>(4, 4, ie24RGB);
  p.EXIF_Tags = {271, 272};
  p.EXIF_MakerNote.SetUnparsedData(Bytes("Nikon"));
  // This setter writes the TIFF orientation as well. ResetEXIF clears only the EXIF side, so the
  // image keeps orientation 6 and, by the same rule, its resolution of 72.
  p.SetEXIF_Orientation(6);
  p.SetEXIF_XResolution(72);
  p.EXIF_GPSLatitudeDegrees = 48;
  p.EXIF_ExposureBiasValue = 1;

  p.ResetEXIF();
  ASSERT_EQ(p.JPEG_MarkerList.Count(), 1);
  // Both kinds share the APP1 code, so the type alone cannot tell which one survived. The length
  // of 33 can.
  EXPECT_EQ(p.JPEG_MarkerList.GetMarkerLength(0), (int32_t)kXmpPayload.size());
  EXPECT_EQ(p.EXIF_Bitmap, nullptr);
  EXPECT_TRUE(p.EXIF_Tags.empty());
  EXPECT_TRUE(p.EXIF_MakerNote.IsEmpty());
  EXPECT_EQ(p.EXIF_Orientation(), 0);
  EXPECT_EQ(p.TIFF_Orientation(), 6);
  EXPECT_EQ(p.EXIF_XResolution(), 0);
  EXPECT_EQ(p.DpiX(), 72);
  EXPECT_EQ(p.EXIF_GPSLatitudeDegrees, 0);
  // Absent is not the same number everywhere: the exposure bias uses -1000 because 0 and small
  // negative values are valid, while the GPS degrees go back to 0.
  EXPECT_EQ(p.EXIF_ExposureBiasValue, -1000);
}

TEST(IOParamsReset, ContainsInfo) {
  TIOParams p;
  EXPECT_TRUE(p.ContainsInfo().IsEmpty());
  AddMarker(p, JPEG_APP2, "ICC");
  // A lone APP2 marker does not count as marker information, but a second one does. A lone comment
  // marker, as in the next record, counts at once.
  EXPECT_FALSE(p.ContainsInfo().Contains(ierJPEGMarkers));
  AddMarker(p, JPEG_APP2, "ICC2");
  EXPECT_TRUE(p.ContainsInfo().Contains(ierJPEGMarkers));

  TIOParams q;
  AddMarker(q, JPEG_COM, "c");
  q.DICOM_Tags();  // one tag (the transfer syntax) is not enough
  q.ImagingAnnot();  // no marks yet
  q.InputICCProfile();  // exists, even empty
  // A text key without a value is already enough for the group of other text metadata.
  q.PNG_TextKeys.Add("k");
  q.IPTC_Info.AddStringItem(2, 5, "t");
  q.SetXMP_Info("<a/>");
  const TIEMetaInfoItems c = q.ContainsInfo();
  EXPECT_EQ(c, (TIEMetaInfoItems{ierJPEGMarkers, ierICC, ierOtherTextMeta, ierIPTC, ierXMP}));
  q.DICOM_Tags().SetTagString(0x0010, 0x0010, "Name", true);
  q.ImagingAnnot().AddObject(std::make_unique<TIEImagingObject>());
  q.EXIF_HasEXIFData = true;
  // The three lines above add DICOM, annotations and EXIF to the five groups found before. With
  // all eight bits set the value is 0xFF.
  EXPECT_EQ(q.ContainsInfo().Bits(), 0xFF);
}

TEST(IOParamsReset, CheckHasExifDataNeedsFiveIndicators) {
  struct Row {
    const char* why;
    std::function<void(TIOParams&)> set;
    bool expected;
  };
  // The common base sits one short of the limit of five, so a row that adds a single field shows
  // whether that field counts.
  auto four = [](TIOParams& p) {
    p.EXIF_Make = "M";
    p.EXIF_Model = "X";
    p.EXIF_DateTime = "2020:01:01 00:00:00";
    p.EXIF_MeteringMode = 5;
  };
  // Setting the metering mode to -1 takes one indicator away and the artist adds one, which leaves
  // four. A latitude of 54 minutes is 0.9 degrees and is cut to 0. For longitude -1 means absent,
  // so one degree west is not counted, whereas a latitude of -48 is. A maximum aperture of 0 is a
  // real value, as its absent ones are -1000 and -1. The rows refer to the lambda above and must
  // not outlive it.
  const Row rows[] = {
      {"four indicators", four, false},
      {"plus focal length 50", [&](TIOParams& p) { four(p); p.EXIF_FocalLength = 50.0; }, true},
      {"focal length 0.4 rounds to 0", [&](TIOParams& p) { four(p); p.EXIF_FocalLength = 0.4; }, false},
      {"metering -1 is absent", [&](TIOParams& p) { four(p); p.EXIF_MeteringMode = -1; p.EXIF_Artist = "A"; }, false},
      {"southern latitude -48", [&](TIOParams& p) { four(p); p.EXIF_GPSLatitudeDegrees = 48; p.EXIF_GPSLatitudeRef = "S"; }, true},
      {"latitude 0.9 truncates to 0", [&](TIOParams& p) { four(p); p.EXIF_GPSLatitudeMinutes = 54; }, false},
      {"longitude -1 is no indicator", [&](TIOParams& p) { four(p); p.EXIF_GPSLongitudeDegrees = 1; p.EXIF_GPSLongitudeRef = "W"; }, false},
      {"aperture value f/4", [&](TIOParams& p) { four(p); p.EXIF_ApertureValue = 4; }, true},
      {"max aperture at its absent value", [&](TIOParams& p) { four(p); p.EXIF_MaxApertureValue = -1000; }, false},
      {"max aperture -1", [&](TIOParams& p) { four(p); p.EXIF_MaxApertureValue = -1; }, false},
      {"max aperture 0 (f/1)", [&](TIOParams& p) { four(p); p.EXIF_MaxApertureValue = 0; }, true},
  };
  for (const Row& r : rows) {
    TIOParams p;
    r.set(p);
    // The flag is worked out only by this call. Setting the fields alone does not raise it.
    p.CheckHasEXIFData();
    EXPECT_EQ(p.EXIF_HasEXIFData, r.expected) << r.why;
  }
}

// ---- copies ----------------------------------------------------------------------------

TEST(IOParamsAssign, CopiesEveryFieldAsTheSettersDecide) {
  TIOParams src, dst;
  SetEveryField(src, 1);
  // A different seed than the source, so a field that was copied can be told from one that was
  // left alone.
  SetEveryField(dst, 2);
  const auto s = Snapshot(src);
  const auto d0 = Snapshot(dst);
  dst.Assign(src);
  const auto d = Snapshot(dst);

  // Collects the fields marked 'H', whose copy follows a rule of its own. Each check below erases
  // the names it covers, and whatever is left at the end has no check. A new 'H' field therefore
  // fails the test until its rule is added here.
  std::set<std::string> byHand;
  for (const auto& [name, f] : d) {
    if (f.Cpy == 'C') {
      EXPECT_EQ(f.Text, s.at(name).Text) << name;
    }
    if (f.Cpy == 'N') {
      EXPECT_EQ(f.Text, d0.at(name).Text) << name;
    }
    if (f.Cpy == 'H') byHand.insert(name);
  }
  // Page indices: all six end as the source's CUR index; counts as its AVI count.
  for (const char* n : {"ImageIndex", "TIFF_ImageIndex", "GIF_ImageIndex", "DCX_ImageIndex",
                        "ICO_ImageIndex", "CUR_ImageIndex"}) {
    // The setters of a group overwrite each other, so the one called last decides. Changing the
    // order of these calls in Assign changes which source index wins.
    EXPECT_EQ(d.at(n).Text, s.at("CUR_ImageIndex").Text) << n;
    byHand.erase(n);
  }
  for (const char* n : {"ImageCount", "TIFF_ImageCount", "GIF_ImageCount", "AVI_FrameCount",
                        "MEDIAFILE_FrameCount"}) {
    EXPECT_EQ(d.at(n).Text, s.at("AVI_FrameCount").Text) << n;
    byHand.erase(n);
  }
  // GetThumbnail follows the source's JPEG thumbnail flag.
  EXPECT_EQ(d.at("GetThumbnail").Text, s.at("JPEG_GetExifThumbnail").Text);
  EXPECT_EQ(d.at("JPEG_GetExifThumbnail").Text, s.at("JPEG_GetExifThumbnail").Text);
  // Both resolutions are the source's: a reader's DPI may differ from the
  // EXIF resolution it keeps.
  EXPECT_DOUBLE_EQ(dst.EXIF_XResolution(), src.EXIF_XResolution());
  EXPECT_EQ(dst.DpiX(), src.DpiX());
  EXPECT_EQ(dst.DpiY(), src.DpiY());
  EXPECT_EQ(dst.DICOM_Compression(), src.DICOM_Compression());
  for (const char* n : {"GetThumbnail", "JPEG_GetExifThumbnail", "EXIF_XResolution",
                        "EXIF_YResolution", "DpiX", "DpiY", "DICOM_Compression"})
    byHand.erase(n);
  // The message is built only on failure, when the set has at least one name, so begin() is not
  // dereferenced on an empty set.
  EXPECT_TRUE(byHand.empty()) << "unchecked field " << *byHand.begin();
}

TEST(IOParamsAssign, FreshSourceAndOwnedObjects) {
  // A fresh source: resolution 300, EXIF resolution 0; the copy has both.
  TIOParams fresh, a;
  a.Assign(fresh);
  EXPECT_EQ(a.DpiX(), 300);
  EXPECT_EQ(a.DpiY(), 300);
  EXPECT_EQ(a.EXIF_XResolution(), 0);

  TIOParams src;
  // Writes the single field past the setters, which would give all indices the same value. Only so
  // can the source hold 2 and 0 at once and show which one the copy takes.
  SetRawInt(src, "TIFF_ImageIndex", 2);
  SetRawInt(src, "CUR_ImageIndex", 0);
  std::vector<TRGB> pal(256);
  // Red rises while blue falls, so an entry tells its own position: number 200 is {200, 0, 55}.
  for (int i = 0; i < 256; ++i) pal[(size_t)i] = TRGB{(uint8_t)i, 0, (uint8_t)(255 - i)};
  src.SetColorMap(pal.data(), 256);
  AddMarker(src, JPEG_COM, "hello");
  src.IPTC_Info.AddStringItem(2, 25, "kw");
  src.GIF_Comments.Add("g");
  src.PNG_TextKeys.Add("k");
  src.PNG_TextValues.Add("v");
  src.PXM_Comments.Add("p");
  src.DICOM_Tags().SetTagString(0x0010, 0x0010, "Doe^John", true);
  src.ImagingAnnot().AddObject(std::make_unique<TIEImagingObject>());
  // The first 12 bytes are the signature and the last 4 the content, which is why the copy's
  // Data() below is just "data".
  src.DerorIrAnnot.LoadFromBuffer("DERORIRANNOTdata", 16);
  src.InputICCProfile().Assign_sRGBProfile();
  src.EXIF_Bitmap = std::make_unique<TIEBitmap>(3, 2, ie8g);
  src.EXIF_Tags = {271};
  src.EXIF_MakerNote.SetUnparsedData(Bytes("maker"));
  src.Dict().Insert("key", "value");
  src.SetXMP_Info("<a>1</a>");  // pending: copied with its flag, not merged

  TIOParams dst;
  // Gives the target a profile that the source lacks. Assign has to remove it, as a copy that only
  // added things would leave it behind.
  dst.DefaultICCProfile();
  dst.Assign(src);
  EXPECT_EQ(dst.ImageIndex(), 0);  // the CUR index wins
  ASSERT_EQ(dst.ColorMapCount(), 256);
  EXPECT_EQ(dst.ColorMap()[200], pal[200]);
  // The copy needs its own memory: with a shared pointer, the first record destroyed would leave
  // the other with a dangling palette.
  EXPECT_NE(dst.ColorMap(), src.ColorMap());
  EXPECT_EQ(dst.JPEG_MarkerList.Count(), 1);
  EXPECT_EQ(dst.IPTC_Info.Count(), 1);
  EXPECT_EQ(dst.GIF_Comments.Count(), 1);
  EXPECT_EQ(dst.PNG_TextValues[0], "v");
  EXPECT_EQ(dst.PXM_Comments.Count(), 1);
  ASSERT_NE(dst.DICOM_TagsIfExists(), nullptr);
  EXPECT_EQ(dst.DICOM_TagsIfExists()->GetTagString(0x0010, 0x0010), "Doe^John");
  ASSERT_NE(dst.ImagingAnnotIfExists(), nullptr);
  EXPECT_EQ(dst.ImagingAnnotIfExists()->ObjectsCount(), 1);
  // The parent has to be set to the new owner. A parent copied from the source would point to a
  // record that may be gone first.
  EXPECT_EQ(dst.ImagingAnnotIfExists()->Parent(), &dst);
  EXPECT_EQ(dst.DerorIrAnnot.Data(), Bytes("data"));
  ASSERT_NE(dst.InputICCProfileIfExists(), nullptr);
  EXPECT_EQ(dst.InputICCProfileIfExists()->RawLength(), src.InputICCProfile().RawLength());
  EXPECT_EQ(dst.DefaultICCProfileIfExists(), nullptr);  // the source has none
  ASSERT_NE(dst.EXIF_Bitmap, nullptr);
  EXPECT_NE(dst.EXIF_Bitmap.get(), src.EXIF_Bitmap.get());
  EXPECT_EQ(dst.EXIF_Bitmap->Width(), 3);
  EXPECT_EQ(dst.EXIF_Tags, std::vector<int32_t>{271});
  EXPECT_EQ(dst.EXIF_MakerNote.UnparsedData(), Bytes("maker"));
  // DictNoMerge leaves the pending packet alone. Reading through Dict() here would merge it and
  // make the next check fail.
  EXPECT_EQ(dst.DictNoMerge().GetString("key"), "value");
  EXPECT_TRUE(dst.PendingXMPMerge());
  EXPECT_EQ(dst.Dict().GetDictionary("XMP")->GetString("a"), "1");
}

TEST(IOParamsAssign, CompressionInfoCopiesOnlyTheWritersOptions) {
  // The full list of what may be copied. A field outside it must keep the target's value, so an
  // option added to AssignCompressionInfo has to be added here as well.
  const std::set<std::string> copied = {
      "BitsPerSample", "SamplesPerPixel", "TIFF_Compression", "TIFF_PhotometInterpret",
      "TIFF_PlanarConf", "TIFF_Orientation", "TIFF_EnableAdjustOrientation", "TIFF_JPEGQuality",
      "TIFF_JPEGColorSpace", "TIFF_FillOrder", "TIFF_ZIPCompression", "TIFF_StripCount",
      "TIFF_Normalize32fImages", "GIF_Interlaced", "JPEG_ColorSpace", "JPEG_Quality",
      "JPEG_DCTMethod", "JPEG_CromaSubsampling", "JPEG_OptimalHuffman", "JPEG_Smooth",
      "JPEG_Progressive", "J2000_ColorSpace", "J2000_Rate", "J2000_ScalableBy",
      "J2000_SubSamplingH", "J2000_SubSamplingV", "J2000_Reduce", "J2000_Quality",
      "PCX_Version", "PCX_Compression", "BMP_Version", "BMP_Compression",
      "BMP_HandleTransparency", "ICO_Format", "PNG_Interlaced", "PNG_Filter", "PNG_Compression",
      "TGA_Compressed", "TGA_GrayLevel", "PS_Compression", "PDF_Compression", "DICOM_Range",
      "DICOM_Compression", "DICOM_JPEGQuality", "DICOM_J2000Rate", "IEN_Compression",
      "SVG_ImageCompression", "PSD_LargeDocumentFormat", "HDP_ImageQuality", "HDP_Lossless"};
  const std::set<std::string> pdf = {"PDF_ImageOptions", "PDF_PaperWidth", "PDF_PageMargin",
                                     "PDF_PaperHeight"};
  for (bool includePdf : {false, true}) {
    TIOParams src, dst;
    SetEveryField(src, 1);
    SetEveryField(dst, 2);
    const auto s = Snapshot(src);
    const auto d0 = Snapshot(dst);
    dst.AssignCompressionInfo(src, includePdf);
    const auto d = Snapshot(dst);
    for (const auto& [name, f] : d) {
      // The PDF fields count as copied only in the second round. In the first they fall into the
      // last branch and must still hold the target's own values.
      const bool expectCopy = copied.count(name) || (includePdf && pdf.count(name));
      if (name == "EXIF_Orientation")  // the TIFF orientation goes through its setter
        EXPECT_EQ(f.Text, s.at("TIFF_Orientation").Text);
      else if (expectCopy)
        EXPECT_EQ(f.Text, s.at(name).Text) << name;
      else
        EXPECT_EQ(f.Text, d0.at(name).Text) << name << " pdf=" << includePdf;
    }
  }
}

// ---- loading options, sample layout, IPTC ---------------------------------------------------

TEST(IOParamsOptions, OptimizeLoadingParams) {
  TIOParams p;
  // A target of 120 by 90 is small enough for the embedded thumbnail, so every shortcut is
  // switched on. The width also becomes the smallest embedded JPEG accepted from a RAW file.
  p.OptimizeLoadingParams(120, 90, true);
  EXPECT_TRUE(p.GetThumbnail());
  EXPECT_TRUE(p.JPEG_GetExifThumbnail());
  EXPECT_TRUE(p.RAW_GetExifThumbnail);
  EXPECT_EQ(p.JPEG_DCTMethod, ioJPEG_IFAST);
  EXPECT_EQ(p.JPEG_Scale, ioJPEG_AUTOCALC);
  EXPECT_TRUE(p.RAW_HalfSize);
  EXPECT_EQ(p.J2000_Reduce, -1);
  EXPECT_TRUE(p.IEN_GetThumbnail);
  EXPECT_TRUE(p.AutoScaleImport);
  EXPECT_TRUE(p.RAW_GetEmbeddedJpeg);
  EXPECT_EQ(p.RAW_EmbeddedJpegMinWidth, 120);
  EXPECT_EQ(p.RAW_EmbeddedJpegLoading, ierlScaled);

  p.OptimizeLoadingParams(200, 90, true);
  // A width of 200 is too large for the thumbnails even though the last argument still allows
  // them. The fast DCT depends on the sum of the sides and stays on.
  EXPECT_FALSE(p.GetThumbnail());
  EXPECT_FALSE(p.RAW_GetExifThumbnail);
  EXPECT_EQ(p.JPEG_DCTMethod, ioJPEG_IFAST);  // 290 < 500

  // The sum of 2400 is over the limit of 500, so the slower and more exact DCT returns. Options
  // from the call before must be switched back, not just left alone.
  p.OptimizeLoadingParams(1500, 900, false);
  EXPECT_FALSE(p.RAW_HalfSize);
  EXPECT_EQ(p.JPEG_DCTMethod, ioJPEG_ISLOW);
  EXPECT_FALSE(p.IEN_GetThumbnail);

  // A size of 0 means loading in full. The same record is used on purpose: each shortcut from the
  // calls above has to be undone, and the RAW width returns to its default of 800.
  p.OptimizeLoadingParams(0, 0, true);
  EXPECT_FALSE(p.AutoScaleImport);
  EXPECT_EQ(p.JPEG_Scale, ioJPEG_FULLSIZE);
  EXPECT_EQ(p.JPEG_DCTMethod, ioJPEG_ISLOW);
  EXPECT_FALSE(p.RAW_HalfSize);
  EXPECT_FALSE(p.RAW_GetEmbeddedJpeg);
  EXPECT_EQ(p.RAW_EmbeddedJpegMinWidth, 800);
  EXPECT_EQ(p.RAW_EmbeddedJpegLoading, ierlDefault);
  EXPECT_EQ(p.J2000_Reduce, 0);
  EXPECT_FALSE(p.GetThumbnail());
  EXPECT_FALSE(p.IEN_GetThumbnail);
  EXPECT_EQ(p.LoadToWidth, 0);
  EXPECT_EQ(p.LoadToHeight, 0);

  // Extreme sizes do not overflow the sum.
  p.OptimizeLoadingParams(INT32_MAX, INT32_MAX, false);
  // In 32 bits the sum would wrap to -2, fall below 500 and select the fast DCT.
  EXPECT_EQ(p.JPEG_DCTMethod, ioJPEG_ISLOW);
}

TEST(IOParamsOptions, UpdateBPSAndSPP) {
  struct {
    TIEPixelFormat pf;
    int bps, spp;
  } const rows[] = {{ie1g, 1, 1},    {ie8p, 8, 1},    {ie8g, 8, 1},     {ie16g, 16, 1},
                    {ie32RGB, 8, 4}, {ie24RGB, 8, 3}, {ie48RGB, 8, 3},  {ieCMYK, 8, 3}};
  for (const auto& r : rows) {
    TIOParams p;
    // The last two formats expect 8 and 3, which a fresh record already has. Only ie8g turns the
    // JPEG colour space to grey; ie1g and ie16g keep YCbCr although they have one sample.
    p.UpdateBPSAndSPP(r.pf);
    EXPECT_EQ(p.BitsPerSample, r.bps) << r.pf;
    EXPECT_EQ(p.SamplesPerPixel, r.spp) << r.pf;
    EXPECT_EQ(p.JPEG_ColorSpace, r.pf == ie8g ? ioJPEG_GRAYLEV : ioJPEG_YCbCr) << r.pf;
  }
}

TEST(IOParamsIptc, KeywordsCaptionAndCleaning) {
  TIOParams p;
  // Keywords are split at the commas and trimmed, and the empty piece between the two commas is
  // dropped, so three items remain. Reading joins them again with a comma and a blank, so the text
  // need not come back exactly as written.
  p.WriteIPTCField(2, 25, "a, b,, c");
  ASSERT_EQ(p.IPTC_Info.Count(), 3);
  EXPECT_EQ(p.ReadIPTCField(2, 25), "a, b, c");
  TStringList list;
  p.ReadIPTCField(2, 25, list);
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list[2], "c");
  // The short form takes just the dataset number and works on record 2. Empty text removes all
  // three keywords.
  p.SetIPTC_Photoshop(25, "");
  EXPECT_EQ(p.IPTC_Info.Count(), 0);

  p.WriteIPTCField(2, 120, "caption");
  // Clears the flag so that the next write is the only thing that could set it. Writing equal text
  // must not mark the data as changed.
  p.IPTC_Info.SetUserChanged(false);
  p.WriteIPTCField(2, 120, "caption");
  EXPECT_FALSE(p.IPTC_Info.UserChanged());  // nothing was rewritten
  EXPECT_EQ(p.IPTC_Info.Count(), 1);
  EXPECT_EQ(p.IPTC_Photoshop(120), "caption");
  p.WriteIPTCField(2, 120, "");
  EXPECT_EQ(p.IPTC_Info.Count(), 0);
  // Deleting what is no longer there is allowed and changes nothing.
  p.WriteIPTCField(2, 120, "");
  EXPECT_EQ(p.IPTC_Info.Count(), 0);

  // Stored text: carriage return to blank, trailing NULs dropped.
  p.IPTC_Info.AddStringItem(2, 105, std::string("two\rwords\0\0", 11));
  EXPECT_EQ(p.ReadIPTCField(2, 105), "two words");
  EXPECT_EQ(p.ReadIPTCField(2, 5), "");

  // Keywords from a list: empty lines skipped, other datasets untouched.
  TStringList kw;
  kw.Add("x");
  kw.Add("");
  kw.Add("y");
  p.WriteIPTCField(2, 25, kw);
  EXPECT_EQ(p.ReadIPTCField(2, 25), "x, y");
  // Two keywords and the item of dataset 105 from above. Clearing the keywords then leaves that
  // one item.
  EXPECT_EQ(p.IPTC_Info.Count(), 3);
  p.ClearIPTCField(2, 25);
  EXPECT_EQ(p.IPTC_Info.Count(), 1);
}

TEST(IOParamsIptc, LongListsAreReadInOnePassInTheirCharacterSet) {
  // Many keywords from a file, the UTF-8 marker (1:90) stored last: every
  // item is converted with the list's character set, looked up once.
  TIOParams p;
  // Large enough that a search for the character set at each item would be felt: with the marker
  // last, that would be 300000 walks over 300000 items.
  const int n = 300000;
  // Five bytes for four characters, as the accented letter takes two in UTF-8. Read in a
  // single-byte character set it would come out as two letters.
  const std::string kw = "caf\xC3\xA9";
  for (int i = 0; i < n; ++i) p.IPTC_Info.AddBufferItem(2, 25, kw.data(), (int32_t)kw.size());
  p.IPTC_Info.AddStringItem(1, 90, "\x1B%G");
  const std::string all = p.ReadIPTCField(2, 25);
  // Each keyword takes 5 bytes and a separator of 2, and the last has no separator: 300000 * 7 - 2
  // = 2099998.
  EXPECT_EQ(all.size(), (size_t)n * (kw.size() + 2) - 2);
  EXPECT_EQ(all.substr(0, kw.size() + 2), kw + ", ");
  TStringList list;
  p.ReadIPTCField(2, 25, list);
  ASSERT_EQ(list.Count(), n);
  // The last item is checked as well, since the character set must hold to the end of the list and
  // not just for the first keyword.
  EXPECT_EQ(list[n - 1], kw);
}
