// EXIF values of TIOParams: the present-tag list, the date, text and GPS
// views, the orientation transform, the TIFF header search, the copy, and
// the hooks that the load and save frames call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "front/deroririo.h"
#include "record/iecodecs.h"
#include "record/ielimits.h"
#include "record/ieexif.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlexcept.h"
#include "platform/rtl/rtlstreams.h"
#include "testsupport.h"

namespace {

bool Listed(const TIOParams& P, int Tag) { return P.ExifTagListed(Tag); }

// The setters are checked through EXIF_Tags: a write of a real value lists the field's TIFF tag
// number, and a write of that field's absent value takes it off again. Which number means absent
// differs from field to field, so each kind gets its own case.
TEST(ExifValues, SettersKeepThePresentTagList) {
  TIOParams P;
  EXPECT_TRUE(P.EXIF_Tags.empty());
  P.SetEXIF_ExposureTime(0.01);
  P.SetEXIF_FNumber(2.8);
  // Flash 0 is a real value, so 37385 must be listed, unlike the zero image width further down.
  P.SetEXIF_Flash(0);
  EXPECT_TRUE(Listed(P, 33434) && Listed(P, 33437) && Listed(P, 37385));
  P.SetEXIF_ExposureTime(-1);
  EXPECT_FALSE(Listed(P, 33434)) << "the absent value unlists";
  P.SetEXIF_FNumber(2.8);
  EXPECT_EQ(std::count(P.EXIF_Tags.begin(), P.EXIF_Tags.end(), 33437), 1) << "no duplicates";

  // Signed APEX values: -1 is a value (one stop under, 2 seconds), -1000 is
  // the absent value.
  P.SetEXIF_BrightnessValue(-1);
  P.SetEXIF_ShutterSpeedValue(-1);
  EXPECT_TRUE(Listed(P, 37379) && Listed(P, 37377));
  P.SetEXIF_BrightnessValue(-1000);
  P.SetEXIF_ShutterSpeedValue(-1000);
  EXPECT_FALSE(Listed(P, 37379) || Listed(P, 37377));
  EXPECT_EQ(TIOParams().EXIF_ShutterSpeedValue, -1000) << "a fresh record holds no shutter speed";
  // Zero is the absent value of the image size and the compressed bits.
  P.SetEXIF_ExifImageWidth(0);
  P.SetEXIF_CompressedBitsPerPixel(0);
  EXPECT_FALSE(Listed(P, 40962) || Listed(P, 37122));
  // NaN compares unequal to every number, so a test for equality with the absent value lets it
  // through and the tag is listed.
  P.SetEXIF_SubjectDistance(std::nan(""));
  EXPECT_TRUE(Listed(P, 37382)) << "NaN is not the absent value";

  P.SetEXIF_SubjectArea(3, 40);
  // Reading with an index past the end gives 0 and must not touch memory outside the array.
  EXPECT_EQ(P.GetEXIF_SubjectArea(3), 40);
  EXPECT_EQ(P.GetEXIF_SubjectArea(9), 0) << "an index outside the array";
  P.SetEXIF_PrimaryChromaticities(5, 0.06);
  EXPECT_EQ(P.GetEXIF_PrimaryChromaticities(5), 0.06);

  // The reset has to empty the list together with the values, or the list would name tags whose
  // values are gone.
  P.ResetEXIF();
  EXPECT_TRUE(P.EXIF_Tags.empty());
}

TEST(ExifValues, TextViews) {
  // Times below one second read as 1/n with n the rounded reciprocal: 1 / 0.4 = 2.5 goes to the
  // even 2, giving 1/2, and 1 / 0.004 gives 250. Longer times are rounded themselves, so 2.5 reads
  // 2. Exactly one second still takes the fraction form.
  struct TExposure {
    double Time;
    const char* Text;
  };
  // Nearest whole numbers take halves to the even neighbour.
  for (const TExposure& c : {TExposure{0.4, "1/2"}, {2.5, "2"}, {1, "1/1"}, {-1, ""}, {0.004, "1/250"}}) {
    TIOParams P;
    // The field is written directly, so the text view is tested apart from the setter and its tag
    // list.
    P.EXIF_ExposureTime = c.Time;
    EXPECT_EQ(P.EXIF_ExposureTime2(), c.Text) << c.Time;
  }
  // The APEX value is the base-2 logarithm of 1 / time, so 7 gives 1/128 and -2 gives 4 seconds. 2
  // to the power 6.97 is about 125.37 and is expected as 125.3: the decimal is cut, not rounded.
  struct TShutter {
    double Apex;
    const char* Text;
  };
  // Slow exposures (zero or negative APEX values) read as seconds.
  for (const TShutter& c : {TShutter{7, "1/128"}, {6.97, "1/125.3"}, {-2, "4"}, {-1, "2"}, {0, "1"},
                            {-1000, ""}}) {
    TIOParams P;
    P.EXIF_ShutterSpeedValue = c.Apex;
    EXPECT_EQ(P.EXIF_ShutterSpeedValue2(), c.Text) << c.Apex;
  }
  TIOParams P;
  // The f-number is 2 to the power of half the APEX value: 5 gives about 5.657, again cut to 5.6.
  P.EXIF_ApertureValue = 5;
  EXPECT_EQ(P.EXIF_ApertureValue2(), "f/5.6");
  // The way back is 2 * log2(2.8), about 2.9709. The text read afterwards must still be f/2.8,
  // although cutting a result a hair below 2.8 would give f/2.7.
  P.SetEXIF_ApertureValue2("f/2.8");
  EXPECT_NEAR(P.EXIF_ApertureValue, 2.9709, 5e-5);
  EXPECT_EQ(P.EXIF_ApertureValue2(), "f/2.8");
  EXPECT_EQ(P.EXIF_MaxApertureValue2(), "") << "absent (-1000)";
  // Two seconds become -log2(2) = -1. That number means absent for the exposure time but not here,
  // where absent is -1000.
  P.SetEXIF_ShutterSpeedValue2("2");
  EXPECT_EQ(P.EXIF_ShutterSpeedValue, -1);
  EXPECT_TRUE(Listed(P, 37377)) << "a 2-second exposure is a value";
  EXPECT_EQ(P.EXIF_ShutterSpeedValue2(), "2");
  P.SetEXIF_ShutterSpeedValue2("1/125 second");
  EXPECT_NEAR(P.EXIF_ShutterSpeedValue, std::log2(125.0), 1e-12);

  // The unit word is accepted in any of the cases used here, singular or plural, but the short
  // form sec is refused.
  P.SetEXIF_ExposureTime2("1/250 Seconds");
  EXPECT_DOUBLE_EQ(P.EXIF_ExposureTime, 0.004);
  EXPECT_THROW(P.SetEXIF_ExposureTime2("1/250 sec"), EConvertError);
  EXPECT_THROW(P.SetEXIF_ExposureTime2("0.5"), EConvertError) << "whole seconds only";
  EXPECT_THROW(P.SetEXIF_ExposureTime2("2 1/2"), EConvertError);
  // The text has to be converted completely before the field is assigned, so that the three failed
  // writes above leave 0.004 in place.
  EXPECT_DOUBLE_EQ(P.EXIF_ExposureTime, 0.004) << "unchanged by a failed write";
  P.SetEXIF_ExposureTime2("3");
  EXPECT_EQ(P.EXIF_ExposureTime, 3);

  P.SetEXIF_FNumber2("F/4");
  EXPECT_EQ(P.EXIF_FNumber, 4);
  EXPECT_EQ(P.EXIF_FNumber2(), "f/4");
  EXPECT_THROW(P.SetEXIF_FNumber2(""), EConvertError);

  // The denominator is the resolution: 1/300 inch per dot is stored as 300 dots per inch, and DpiX
  // shows the same number.
  P.SetEXIF_XResolution2("1/300 inch");
  EXPECT_EQ(P.EXIF_XResolution(), 300);
  EXPECT_EQ(P.DpiX(), 300);
  EXPECT_EQ(P.EXIF_XResolution2(), "1/300");
  // Caught by hand because EXPECT_THROW checks the type only, and the message text matters here.
  try {
    P.SetEXIF_YResolution2("72");
    ADD_FAILURE() << "no conversion error";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "Not a fraction");
  }
}

TEST(ExifValues, Dates) {
  // The result counts days from 1899-12-30 with the time as a fraction, and 0 doubles as the
  // answer for text that holds no valid date. Unreadable input therefore gives 0 and raises
  // nothing.
  EXPECT_EQ(ExifDateToDateTime("2024:05:06"), 0) << "a date without time";
  EXPECT_EQ(ExifDateToDateTime("0000:00:00 00:00:00"), 0);
  EXPECT_EQ(ExifDateToDateTime("  "), 0);
  EXPECT_EQ(ExifDateToDateTime("2024:13:06 10:00:00"), 0);
  // 2023 is not a leap year, so the day does not exist; the same day in 2024 is accepted in the
  // round trip below.
  EXPECT_EQ(ExifDateToDateTime("2023:02:29 10:00:00"), 0);
  EXPECT_EQ(ExifDateToDateTime("2024:05:06 24:00:00"), 0);
  // 2024-05-06 is day 45418, and noon adds half a day.
  EXPECT_EQ(ExifDateToDateTime("2024:05:06 12:00:00"), 45418.5);
  EXPECT_EQ(ExifDateToDateTime("1899:12:30 00:00:00"), 0) << "the epoch itself reads as no date";
  EXPECT_EQ(DateTimeToExifText(0), "");
  EXPECT_EQ(DateTimeToExifText(45418.5), "2024:05:06 12:00:00");
  // The round trip covers a leap day, a time of one second, which is only 1/86400 of a day and
  // needs rounding to come back whole, and a date before the epoch, whose day number is negative.
  for (const char* t : {"2024:02:29 23:59:59", "1970:01:01 00:00:01", "1850:06:01 06:30:00"})
    EXPECT_EQ(DateTimeToExifText(ExifDateToDateTime(t)), t);
  TIOParams P;
  P.SetEXIF_DateTimeOriginal2(45418.25);
  EXPECT_EQ(P.EXIF_DateTimeOriginal, "2024:05:06 06:00:00");
  EXPECT_EQ(P.EXIF_DateTimeOriginal2(), 45418.25);
  // Writing 0 clears the text instead of storing the epoch date.
  P.SetEXIF_DateTime2(0);
  EXPECT_EQ(P.EXIF_DateTime, "");
}

TEST(ExifValues, GpsPositions) {
  TIOParams P;
  // Zero degrees gets the letter N and marks the record as having EXIF data, while the version ID
  // stays empty until the non-zero write below.
  P.SetEXIF_GPSLatitude(0);
  EXPECT_EQ(P.EXIF_GPSLatitudeRef, "N");
  EXPECT_EQ(P.EXIF_GPSVersionID, "");
  EXPECT_TRUE(P.EXIF_HasEXIFData) << "a position is stored and saved, the equator too";

  // The sign goes into the reference letter and the parts hold the magnitude: 33.5 is 33 degrees
  // and 0.5 * 60 = 30 minutes, with no seconds left.
  P.SetEXIF_GPSLatitude(-33.5);
  EXPECT_EQ(P.EXIF_GPSLatitudeRef, "S");
  EXPECT_EQ(P.EXIF_GPSLatitudeDegrees, 33);
  EXPECT_EQ(P.EXIF_GPSLatitudeMinutes, 30);
  EXPECT_NEAR(P.EXIF_GPSLatitudeSeconds, 0, 1e-9);
  EXPECT_EQ(P.EXIF_GPSVersionID, "2.2.0.0");
  EXPECT_DOUBLE_EQ(P.EXIF_GPSLatitude(), -33.5);
  // All four hemispheres read back.
  for (double lat : {48.858, -22.9519}) {
    // The same record is reused for all pairs, so a reference letter left over from the pair
    // before would show up as a wrong sign.
    for (double lon : {2.2945, -43.2105}) {
      P.SetEXIF_GPSLatitude(lat);
      P.SetEXIF_GPSLongitude(lon);
      EXPECT_NEAR(P.EXIF_GPSLatitude(), lat, 1e-12);
      EXPECT_NEAR(P.EXIF_GPSLongitude(), lon, 1e-12);
    }
  }

  TIOParams T;
  // An empty reference letter means no position, so the text is empty. With the letter N alone,
  // the zero parts are a real position and are printed.
  EXPECT_EQ(T.EXIF_GPSLatitude_Str(), "");
  T.EXIF_GPSLatitudeRef = "N";
  // The degree sign takes two bytes in UTF-8, so the digit and the sign together are three bytes.
  EXPECT_EQ(T.EXIF_GPSLatitude_Str().substr(0, 3), "0\xC2\xB0");
  T.EXIF_GPSLatitudeDegrees = 48;
  T.EXIF_GPSLatitudeMinutes = 51;
  T.EXIF_GPSLatitudeSeconds = 29.5;
  // The explicit length of 2 keeps the terminating zero inside the string, as a file may store it.
  // The text view must drop it and show the letter in upper case.
  T.EXIF_GPSLatitudeRef = std::string("n\0", 2);
  EXPECT_EQ(T.EXIF_GPSLatitude_Str(), "48\xC2\xB0 51' 29.5\" N");
  T.EXIF_GPSLongitudeDegrees = 2;
  T.EXIF_GPSLongitudeMinutes = 30.5;
  T.EXIF_GPSLongitudeRef = "E";
  EXPECT_EQ(T.EXIF_GPSLongitude_Str(), "2\xC2\xB0 30' 30\" E") << "decimal minutes give the seconds";

  // 48 degrees and 75 minutes are 48 + 75 / 60 = 49.25 degrees, which is split again into 49
  // degrees and 15 minutes.
  T.EXIF_GPSLatitudeMinutes = 75;
  T.EXIF_GPSLatitudeSeconds = 0;
  T.EXIF_GPSLatitudeRef = "s";
  T.AdjustGPSCoordinates();
  EXPECT_EQ(T.EXIF_GPSLatitudeDegrees, 49);
  EXPECT_NEAR(T.EXIF_GPSLatitudeMinutes, 15, 1e-9);
  EXPECT_EQ(T.EXIF_GPSLatitudeRef, "N") << "only S and W count as negative";
  // Positions the file does not hold stay absent (no reference letter).
  EXPECT_EQ(T.EXIF_GPSDestLatitudeRef, "");
  EXPECT_EQ(T.EXIF_GPSDestLongitudeRef, "");
}

// A 3 x 2 image whose pixels are all different; pixel (x, y) of the result
// must be the source pixel named by the table.
TEST(ExifValues, OrientationTransformsMovePixelsExactly) {
  TIEBitmap src;
  ASSERT_TRUE(src.Allocate(3, 2, ie8g));
  // The rows become 1 2 3 and 11 12 13, so a pixel's value tells its source position.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) src.GetScanLine(y)[x] = uint8_t(10 * y + x + 1);
  auto at = [&](int x, int y) { return src.GetScanLine(y)[x]; };
  // For each code: the result's size and the source pixel of result (x, y).
  struct TCase {
    int Code, W, H;
    std::function<uint8_t(int, int)> From;
  };
  // Codes 5 to 8 swap width and height. For code 6, result (0, 0) is source (0, 1) = 11 and result
  // (1, 0) is source (0, 0) = 1, a quarter turn clockwise. Code 9 lies outside the defined range 1
  // to 8 and must leave the image as it is.
  const TCase cases[] = {
      {1, 3, 2, [&](int x, int y) { return at(x, y); }},
      {2, 3, 2, [&](int x, int y) { return at(2 - x, y); }},
      {3, 3, 2, [&](int x, int y) { return at(2 - x, 1 - y); }},
      {4, 3, 2, [&](int x, int y) { return at(x, 1 - y); }},
      {5, 2, 3, [&](int x, int y) { return at(y, x); }},
      {6, 2, 3, [&](int x, int y) { return at(y, 1 - x); }},
      {7, 2, 3, [&](int x, int y) { return at(2 - y, 1 - x); }},
      {8, 2, 3, [&](int x, int y) { return at(2 - y, x); }},
      {9, 3, 2, [&](int x, int y) { return at(x, y); }},
  };
  for (const TCase& c : cases) {
    // The transform changes the bitmap in place, so each code starts from a new copy and src stays
    // intact for the lookups.
    TIEBitmap b;
    b.Assign(src);
    ApplyExifOrientation(b, c.Code);
    // The size checks stop the test on a mismatch, because the loops below would otherwise read
    // outside the bitmap.
    ASSERT_EQ(b.Width(), c.W) << c.Code;
    ASSERT_EQ(b.Height(), c.H) << c.Code;
    for (int y = 0; y < c.H; ++y)
      for (int x = 0; x < c.W; ++x) EXPECT_EQ(b.GetScanLine(y)[x], c.From(x, y)) << c.Code << " at " << x << "," << y;
  }
}

// A minimal little-endian TIFF header whose first directory holds one entry.
std::vector<uint8_t> TiffHeader() {
  return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0, 1, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
}

TEST(ExifValues, TiffHeaderSearch) {
  struct TCase {
    const char* Why;
    size_t Junk;       // bytes before the header
    bool ExifMarker;   // "Exif\0\0" right before it
    bool HasHeader;
  };
  // The boundary case starts the header at 0x20000 - 3 = 131069, so three bytes of it lie before
  // the 128 KiB mark and the rest after it. A search that reads in windows finds it only if
  // neighbouring windows overlap.
  const TCase cases[] = {
      {"at the start", 0, false, true},
      {"within the first 128 bytes", 100, false, true},
      {"behind an Exif marker far into the file", 300000, true, true},
      {"a bare header across a window boundary", 0x20000 - 3, false, true},
      {"none at all", 200000, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Why);
    TMemoryStream s;
    // The filler byte is the letter U, which occurs in neither the byte-order marks nor the Exif
    // marker, so the junk cannot match by chance.
    s.Bytes().assign(c.Junk, 0x55);
    if (c.ExifMarker) s.Bytes().insert(s.Bytes().end(), kIEExifHeader, kIEExifHeader + 6);
    // Taken after the marker is added, because the search returns the position of the header and
    // not of the marker: 300006 for the Exif case.
    const int64_t header = int64_t(s.Bytes().size());
    if (c.HasHeader) {
      // Offsets of a header inside a camera file count from that header.
      const std::vector<uint8_t> h = TiffHeader();
      s.Bytes().insert(s.Bytes().end(), h.begin(), h.end());
    }
    s.Bytes().resize(s.Bytes().size() + 64, 0x55);
    s.SetPosition(0);
    EXPECT_EQ(FindTiffHeaderInStream(s), c.HasHeader ? header : -1);
    EXPECT_EQ(s.Position(), 0) << "position restored";
  }
  // "Exif\0" without a header after it: the search goes on to the end.
  TMemoryStream s;
  s.Bytes().assign(5000, 0x55);
  const std::vector<uint8_t> h = TiffHeader();
  // The header goes in first and the marker behind it, so the later insertion does not move the
  // header away from 200.
  s.Bytes().insert(s.Bytes().begin() + 200, h.begin(), h.end());
  const std::string marker("Exif\0\0", 6);
  s.Bytes().insert(s.Bytes().begin() + 3000, marker.begin(), marker.end());
  s.SetPosition(150);
  // The result is an offset from the start of the stream, 200 and not 50, although the position is
  // 150.
  EXPECT_EQ(FindTiffHeaderInStream(s), 200);
  EXPECT_EQ(s.Position(), 150);
}

TEST(ExifValues, CopyTakesTheExifGroupOnly) {
  TIOParams S;
  S.EXIF_HasEXIFData = true;
  S.EXIF_Make = "Maker";
  S.SetEXIF_FNumber(4);
  S.SetEXIF_Orientation(6);
  // DpiX shows 300 for this value, so the copy must carry the fraction itself and cannot rebuild
  // it from DpiX.
  S.SetEXIF_XResolution(300.5);
  S.EXIF_GPSLatitudeRef = "S";
  S.EXIF_MakerNote.SetUnparsedData({1, 2, 3});
  S.EXIF_Bitmap = std::make_unique<TIEBitmap>();
  S.EXIF_Bitmap->Allocate(4, 3, ie24RGB);
  S.SetXMP_Info("<x/>");

  TIOParams D;
  CopyExifParams(S, D, false);
  EXPECT_TRUE(D.EXIF_HasEXIFData);
  EXPECT_EQ(D.EXIF_Make, "Maker");
  EXPECT_TRUE(D.ExifTagListed(33437));
  EXPECT_EQ(D.TIFF_Orientation(), 6);
  EXPECT_EQ(D.DpiX(), 300);
  EXPECT_EQ(D.EXIF_XResolution(), 300.5);
  EXPECT_EQ(D.EXIF_GPSLatitudeRef, "S");
  EXPECT_EQ(D.EXIF_MakerNote.UnparsedData(), std::vector<uint8_t>({1, 2, 3}));
  EXPECT_FALSE(D.EXIF_Bitmap) << "no thumbnail asked for";
  EXPECT_EQ(D.XMP_Info(), "") << "outside the EXIF group";
  // The second copy goes into a record that is already filled. EXIF_Bitmap is a unique_ptr, so the
  // two records cannot share one thumbnail object.
  CopyExifParams(S, D, true);
  ASSERT_TRUE(D.EXIF_Bitmap);
  EXPECT_EQ(D.EXIF_Bitmap->Width(), 4);
}

TEST(ExifValues, BlockHeaderIsRequiredWhenAskedFor) {
  TIOParams P;
  P.EXIF_Make = "kept";
  // The marker differs only in letter case and must be refused, leaving the record untouched. The
  // explicit length keeps the zero bytes in the string.
  const std::string noHeader("EXIF\0\0II*\0", 10);
  EXPECT_FALSE(ReadExifBlock(noHeader.data(), int32_t(noHeader.size()), P, true));
  EXPECT_FALSE(P.EXIF_HasEXIFData);
  EXPECT_EQ(P.EXIF_Make, "kept");
  // A damaged structure still marks the EXIF data present (the image loads).
  const std::string damaged("Exif\0\0MM\0*\xff\xff\xff\xff", 14);
  // The directory offset is all ones, far beyond these 14 bytes, so no entry can be read. The call
  // still succeeds and leaves an empty thumbnail bitmap, not a null one.
  EXPECT_TRUE(ReadExifBlock(damaged.data(), int32_t(damaged.size()), P, true));
  EXPECT_TRUE(P.EXIF_HasEXIFData);
  ASSERT_TRUE(P.EXIF_Bitmap);
  EXPECT_TRUE(P.EXIF_Bitmap->IsEmpty());
}

// A thumbnail page whose Deflate data end early makes the TIFF reader raise;
// inside an EXIF block that costs the thumbnail only.
TEST(ExifValues, BrokenThumbnailCostsOnlyTheThumbnail) {
  lmrtest::TempDir d;
  // The script writes a two-page TIFF behind the Exif marker. Page 0 at offset 8 holds only
  // orientation 6; page 1 starts at 8 + 2 + 12 + 4 = 26 and describes a 16 x 16 grey image whose
  // data begin at 26 + 2 + 96 + 4 = 128. The stated strip length matches the halved Deflate data,
  // so the file is consistent and only the decoding runs short.
  lmrtest::RunToolOk(lmrtest::kPython, {"-c", R"PY(
import struct, sys, zlib
def ifd(entries, nxt):
    b = struct.pack('<H', len(entries))
    for t, typ, n, v in sorted(entries):
        b += struct.pack('<HHII', t, typ, n, v)
    return b + struct.pack('<I', nxt)
z = zlib.compress(bytes((i * 37) % 251 for i in range(16 * 16)), 9)
z = z[:len(z) // 2]
p0 = 8
p1 = p0 + 2 + 12 * 1 + 4
data = p1 + 2 + 12 * 8 + 4
out = b'II*\0' + struct.pack('<I', p0)
out += ifd([(274, 3, 1, 6)], p1)
out += ifd([(256, 3, 1, 16), (257, 3, 1, 16), (258, 3, 1, 8), (259, 3, 1, 8), (262, 3, 1, 1),
            (273, 4, 1, data), (278, 3, 1, 16), (279, 4, 1, len(z))], 0)
out += z
open(sys.argv[1], 'wb').write(b'Exif\0\0' + out)
)PY",
                                          d.file("exif.bin")});
  const std::vector<uint8_t> block = lmrtest::ReadFileBytes(d.file("exif.bin"));
  {
    // The reader itself raises on that page.
    TIEMemStream s(block.data() + 6, int64_t(block.size()) - 6);
    TIOParams thumb;
    // Pages count from 0, so index 1 selects the thumbnail.
    thumb.SetImageIndex(1);
    std::atomic<bool> aborting{false};
    TProgressRec progress = TProgressRec::Silent(&aborting);
    TIEMaskPtr mask;
    TIEBitmap b;
    int32_t pages = 0;
    // This shows that the page really raises, which gives the no-throw check on ReadExifBlock
    // below its meaning.
    EXPECT_ANY_THROW(
        IECodecs.ReadTiffStream(&b, s, pages, thumb, progress, false, mask, true, true, true, false, false));
  }
  TIOParams P;
  EXPECT_NO_THROW(EXPECT_TRUE(ReadExifBlock(block.data(), int32_t(block.size()), P, true)));
  EXPECT_TRUE(P.EXIF_HasEXIFData);
  // The orientation comes from page 0 and must survive the failure on page 1.
  EXPECT_EQ(P.TIFF_Orientation(), 6);
  ASSERT_TRUE(P.EXIF_Bitmap);
  EXPECT_TRUE(P.EXIF_Bitmap->IsEmpty());
}

// The builder over a stand-in TIFF writer: what reaches the writer, the
// segment limit, a thumbnail that cannot be coded, and a missing writer.
struct TFakeTiffWriter {
  // The hook is a plain function pointer and can carry no object, so the test steers the writer
  // and reads back what it saw through static members.
  static inline size_t Bytes = 16;
  static inline bool FailInsert = false;
  static inline std::string SeenXmp, SeenMake;
  static inline int Calls = 0;
  // Returns the number of pages in the stream: 1 after the first write, 2 after an insertion, 0 on
  // failure.
  static int32_t Write(TStream& S, bool Insert, TIEBitmap*, TIOParams& P, TProgressRec& Pr) {
    ++Calls;
    if (Insert) {
      // The comma expression reports the message through the progress record first and then yields
      // 0.
      if (FailInsert) return IEFail(Pr, "TIFF: no JPEG coder for the thumbnail"), 0;
      // The inserted page goes behind the bytes of the first call, so the block grows from 16 to
      // 21.
      S.SetPosition(S.Size());
      S.WriteBuffer("thumb", 5);
      return 2;
    }
    SeenXmp = P.XMP_Info();
    SeenMake = P.EXIF_Make;
    const std::vector<uint8_t> b(Bytes, 'x');
    S.WriteBuffer(b.data(), int64_t(b.size()));
    return 1;
  }
};

TEST(ExifValues, BlockBuilderAndTheSaveFramesHook) {
  // IECodecs is shared by the whole program, so the previous writer is kept here and put back at
  // the end.
  const TWriteTiffStream saved = IECodecs.WriteTiffStream;
  IECodecs.WriteTiffStream = &TFakeTiffWriter::Write;
  TIOParams P;
  P.EXIF_HasEXIFData = true;
  P.EXIF_Make = "Maker";
  P.SetXMP_Info("<x/>");
  std::vector<uint8_t> block;
  std::string reason;
  // With true the block starts with the six marker bytes; with false, as below, it is the bare
  // TIFF data.
  ASSERT_TRUE(BuildExifBlock(P, block, true, &reason));
  EXPECT_EQ(std::string(block.begin(), block.begin() + 6), std::string("Exif\0\0", 6));
  EXPECT_EQ(block.size(), 6u + 16u);
  EXPECT_EQ(TFakeTiffWriter::SeenMake, "Maker");
  EXPECT_EQ(TFakeTiffWriter::SeenXmp, "") << "XMP has a segment of its own";

  // With a thumbnail it becomes page 1; a thumbnail that cannot be coded is
  // left out and the reason says so.
  P.EXIF_Bitmap = std::make_unique<TIEBitmap>();
  P.EXIF_Bitmap->Allocate(8, 6, ie24RGB);
  ASSERT_TRUE(BuildExifBlock(P, block, false, &reason));
  EXPECT_EQ(block.size(), 16u + 5u);
  TFakeTiffWriter::FailInsert = true;
  ASSERT_TRUE(BuildExifBlock(P, block, false, &reason));
  EXPECT_EQ(block.size(), 16u);
  EXPECT_NE(reason.find("thumbnail"), std::string::npos) << reason;
  TFakeTiffWriter::FailInsert = false;
  P.EXIF_Bitmap.reset();

  // The save frame's builder: a block beyond one JPEG segment fails the save.
  EXPECT_TRUE(BuildExifSegment(P, block));
  // A JPEG segment's 16-bit length includes its own two bytes, which leaves 65533 for content;
  // 70000 cannot fit.
  TFakeTiffWriter::Bytes = 70000;
  try {
    BuildExifSegment(P, block);
    ADD_FAILURE() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_NE(e.Message.find("65533"), std::string::npos) << e.Message;
  }
  TFakeTiffWriter::Bytes = 16;

  IECodecs.WriteTiffStream = nullptr;
  EXPECT_FALSE(BuildExifBlock(P, block, true, &reason));
  // On failure the output is emptied, so bytes of an earlier build cannot pass for a new block.
  EXPECT_TRUE(block.empty());
  EXPECT_NE(reason.find("TIFF writer"), std::string::npos) << reason;
  EXPECT_THROW(BuildExifSegment(P, block), EIEException) << "an edited EXIF record is never saved unchanged silently";
  IECodecs.WriteTiffStream = saved;
}

TEST(ExifValues, ThumbnailFromTheAttachedImage) {
  TIEBitmap img;
  ASSERT_TRUE(img.Allocate(400, 200, ie24RGB));
  TIOParams P(&img);
  // The image is fitted into the box with its proportions kept: 400 x 200 scaled by 160 / 400
  // gives 160 x 80.
  P.UpdateEXIFThumbnail(160, 160, rfTriangle, true);
  ASSERT_TRUE(P.EXIF_Bitmap);
  EXPECT_EQ(P.EXIF_Bitmap->Width(), 160);
  EXPECT_EQ(P.EXIF_Bitmap->Height(), 80);
  TIOParams Alone;
  // With no image attached the call still creates the bitmap object but leaves it empty.
  Alone.UpdateEXIFThumbnail(160, 160, rfTriangle, true);
  ASSERT_TRUE(Alone.EXIF_Bitmap);
  EXPECT_TRUE(Alone.EXIF_Bitmap->IsEmpty());
}

}  // namespace
