/*
 * Exercises reading and writing TIOParams through property names: SetProperty takes a name and a
 * text, GetProperty returns the text, and some checks look at the typed fields behind them. One
 * test walks the whole name list; the others cover name matching, colour map entries, defaults for
 * unreadable texts and writes that reach several fields. Number and date texts depend on the
 * current user locale, so tests that rely on its format hold a LocaleGuard while they run.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "front/ieparamsprop.h"
#include "record/iefiletypes.h"
#include "record/ieuserlocale.h"
#include "record/ioparams.h"
#include "localeguard.h"
#include "testsupport.h"

using namespace paramstest;
using namespace lmrtest;

namespace {

// Every name reads; every writable name takes a distinct value and gives it
// back; read-only names ignore writes. The value kind of a name is found by
// trying texts of each kind until one reads back unchanged.
TEST(Property, EveryNameRoundTrips) {
  // The date candidate 03/04/21 reads back unchanged under the English short date format, so the
  // locale is fixed first.
  LocaleGuard g(EnglishLocale());
  const std::vector<std::string>& names = IEPropertyNames();
  ASSERT_EQ(names.size(), 282u);
  int readOnly = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    if (n == "COLORMAPITEM" || n == "ABORTING") continue;  // rows of their own below
    TIOParams p;
    p.FileType = ftJPEG;
    const std::string before = p.GetProperty(n);
    ASSERT_NE(before, "INVALID PROPERTY") << n;
    // Counting from 2 keeps the number apart from the Boolean texts 0 and 1. For i = 5 the
    // candidates start with "text 7", "7.25" and "7", and the third colour part is i % 200 so that
    // it fits a byte.
    const std::string k = std::to_string(i + 2);
    const std::vector<std::string> candidates = {
        "text " + k, k + ".25", k, "1, 2, " + std::to_string(i % 200), "03/04/21", before == "1" ? "0" : "1",
        before == "-1" ? "0" : "-1"};
    if (IEPropertyIsReadOnly(n)) {
      ++readOnly;
      for (const std::string& c : candidates) p.SetProperty(n, c);
      EXPECT_EQ(p.GetProperty(n), before) << n;
      continue;
    }
    bool ok = false;
    for (const std::string& c : candidates) {
      // A fresh object with the same file type starts with the value held in before, so a rejected
      // candidate cannot affect the next try.
      TIOParams q;
      q.FileType = ftJPEG;
      q.SetProperty(n, c);
      // The two IEN Booleans read true as "-1" but take only "1" as true.
      const bool ienBool = n == "IEN_GETTHUMBNAIL" || n == "IEN_STOREBACKGROUND";
      const std::string expected = ienBool && c == "1" ? "-1" : c;
      // A candidate equal to the starting value proves nothing, since a setter that ignores the
      // write would pass too.
      if (expected != before && q.GetProperty(n) == expected) {
        ok = true;
        break;
      }
    }
    EXPECT_TRUE(ok) << n << " (was " << before << ")";
  }
  EXPECT_EQ(readOnly, 9);
}

TEST(Property, NamesAndInvalid) {
  TIOParams p;
  p.SetProperty("jpeg_quality", "71");
  EXPECT_EQ(p.JPEG_Quality, 71);
  // Case does not matter and the tab inside the name is ignored, so this still reaches
  // JPEG_Quality.
  p.SetProperty("Jpeg_Qu\tality", "72");
  EXPECT_EQ(p.GetProperty("jPEG_QUALITY"), "72");
  EXPECT_EQ(p.GetProperty("NO_SUCH"), "INVALID PROPERTY");
  EXPECT_EQ(p.GetProperty("FILETYPESTR2"), "INVALID PROPERTY");
  p.SetProperty("NO_SUCH", "1");
  EXPECT_EQ(p.JPEG_Quality, 72);
  // Not attached to an input/output component.
  EXPECT_EQ(p.GetProperty("ABORTING"), "");
  p.SetProperty("ABORTING", "1");
  EXPECT_EQ(p.GetProperty("ABORTING"), "");
  // Line breaks are removed, not replaced.
  p.SetProperty("PDF_KEYWORDS", "one\r\ntwo");
  EXPECT_EQ(p.PDF_Keywords, "onetwo");
  p.SetProperty("FILENAME", "x.jpg");
  EXPECT_EQ(p.FileName, "");
  p.SetProperty("TIFF_COMPRESSION", "5");
  EXPECT_EQ(p.GetProperty("TIFF_COMPRESSIONSTR"), "LZW");
  p.TIFF_PhotometInterpret = ioTIFF_CMYK;
  EXPECT_EQ(p.GetProperty("TIFF_PHOTOMETINTEPRETSTR"), "CMYK");
  EXPECT_EQ(p.GetProperty("IEN_GETTHUMBNAIL"), "0");
  // One setter serves both names, but they spell true differently: -1 with the IEN_ prefix, 1
  // without.
  p.SetGetThumbnail(true);
  EXPECT_EQ(p.GetProperty("IEN_GETTHUMBNAIL"), "-1");
  EXPECT_EQ(p.GetProperty("GETTHUMBNAIL"), "1");
}

TEST(Property, ColorMapItems) {
  TIOParams p;
  EXPECT_EQ(p.GetProperty("COLORMAPITEM0"), "");
  p.SetProperty("COLORMAPITEM0", "1,2,3");  // no map: nothing
  EXPECT_EQ(p.ColorMapCount(), 0);
  const TRGB map[2] = {};
  p.SetColorMap(map, 2);
  p.SetProperty("colormapitem1", " 9, 8 ,7, 6");
  EXPECT_EQ(p.GetProperty("COLORMAPITEM1"), "9, 8, 7");
  p.SetProperty("COLORMAPITEM", "5");  // no index: entry 0; missing parts 0
  EXPECT_EQ(p.GetProperty("COLORMAPITEM"), "5, 0, 0");
  // With two entries the valid indexes are 0 and 1. Writes just outside that range are dropped and
  // do not enlarge the map, as the count below confirms.
  for (const char* n : {"COLORMAPITEM2", "COLORMAPITEM-1"}) {
    p.SetProperty(n, "1,1,1");
    EXPECT_EQ(p.GetProperty(n), "") << n;
  }
  EXPECT_EQ(p.GetProperty("COLORMAPCOUNT"), "2");
}

// Texts that do not convert give the name's default.
TEST(Property, BadTextsGiveDefaults) {
  LocaleGuard g(EnglishLocale());
  struct Row {
    const char* name;
    const char* value;
    const char* expected;
  };
  // The default belongs to the name, not to its kind: abc gives 0 for JPEG_QUALITY but 8 for
  // SAMPLESPERPIXEL. Texts for nan, infinity or a number too large for a double count as not
  // converted. Colour parts wrap to a byte, so 300 becomes 300 - 256 = 44, and an unreadable part
  // becomes 0. An enumeration value does not wrap: 256 gives TIFF_BYTEORDER its default 1.
  const Row rows[] = {
      {"JPEG_QUALITY", "abc", "0"},
      {"SAMPLESPERPIXEL", "abc", "8"},
      {"BITSPERSAMPLE", "", "8"},
      {"WIDTH", "x", "1"},
      {"DPIY", "x", "1"},
      {"TIFF_GETTILE", "x", "-1"},
      {"TIFF_ORIENTATION", "x", "1"},
      {"EXIF_ORIENTATION", "x", "0"},
      {"EXIF_FNUMBER", "nan", "-1"},
      {"EXIF_BRIGHTNESSVALUE", "inf", "-1000"},
      {"HDP_IMAGEQUALITY", "1e999", "0.9"},
      {"PS_PAPERHEIGHT", "A4", "842"},
      {"EXIF_FLASH", "on", "-1"},
      {"IEN_COMPRESSION", "?", "-1"},
      {"JPEG_CROMASUBSAMPLING", "x", "1"},
      // enumerations: an ordinal no member has gives the default
      {"JPEG_CROMASUBSAMPLING", "3", "1"},
      {"TIFF_COMPRESSION", "12", "0"},
      {"TIFF_COMPRESSION", "-1", "0"},
      {"TIFF_BYTEORDER", "256", "1"},
      {"BMP_VERSION", "5", "5"},
      {"GIF_TRANSPARENT", "True", "1"},
      {"GIF_TRANSPARENT", "t", "1"},
      {"GIF_TRANSPARENT", "yes", "0"},
      {"GIF_BACKGROUND", "255, 128,0", "255, 128, 0"},
      {"GIF_BACKGROUND", "300,x", "44, 0, 0"},
      {"J2000_RATE", "0,5", "0.5"},
      {"J2000_RATE", "0.5", "0.5"},
      {"J2000_RATE", "1.5e-7", "1.5e-07"},
      {"TGA_DATE", "02/30/21", "03/04/21"},  // not a date: unchanged
  };
  for (const Row& r : rows) {
    TIOParams p;
    // Set in every row so that the last one can show a refused date leaving the earlier value in
    // place.
    p.SetProperty("TGA_DATE", "03/04/21");
    p.SetProperty(r.name, r.value);
    EXPECT_EQ(p.GetProperty(r.name), r.expected) << r.name << " <- " << r.value;
  }
  TIOParams w;
  w.SetProperty("WIDTH", "x");
  EXPECT_EQ(w.Width(), 1);
  EXPECT_EQ(w.LoadToWidth, 1);
}

TEST(Property, SettersFanOut) {
  TIOParams p;
  p.SetProperty("TIFF_IMAGEINDEX", "2");
  EXPECT_EQ(p.ImageIndex(), 2);
  EXPECT_EQ(p.GIF_ImageIndex(), 2);
  EXPECT_EQ(p.DCX_ImageIndex(), 2);
  EXPECT_EQ(p.CUR_ImageIndex(), 2);
  p.SetProperty("AVI_FRAMECOUNT", "10");
  EXPECT_EQ(p.ImageCount(), 10);
  EXPECT_EQ(p.GetProperty("TIFF_IMAGECOUNT"), "10");
  EXPECT_EQ(p.MEDIAFILE_FrameCount(), 10);
  // The sign is split off into the reference letter S, and reading puts it back.
  p.SetProperty("EXIF_GPSLATITUDE", "-33.5");
  EXPECT_TRUE(p.EXIF_HasEXIFData);
  EXPECT_EQ(p.EXIF_GPSLatitudeRef, "S");
  EXPECT_EQ(p.GetProperty("EXIF_GPSLATITUDE"), "-33.5");
  p.SetProperty("EXIF_FNUMBER", "2.8");
  EXPECT_TRUE(p.ExifTagListed(0x829D));
  p.SetProperty("EXIF_DIGITALZOOMRATIO", "2");
  EXPECT_FALSE(p.ExifTagListed(0xA404));
  // The resolution as a whole number loses the fraction, while the property keeps 300.5.
  p.SetProperty("EXIF_XRESOLUTION", "300.5");
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.GetProperty("EXIF_XRESOLUTION"), "300.5");
  p.SetProperty("GETTHUMBNAIL", "1");
  EXPECT_TRUE(p.JPEG_GetExifThumbnail());
  p.SetProperty("XMP_INFO", "<x:xmpmeta/>");
  EXPECT_EQ(p.GetProperty("XMP_INFO"), "<x:xmpmeta/>");
}

// Decimal and date texts through the seam, in English and German.
TEST(Property, UserNumberAndDateFormats) {
  struct Row {
    TIEUserLocale loc;
    const char* dateIn;
    const char* dateOut;
  };
  // The third row pairs German separators with an ISO date pattern: the date follows
  // ShortDateFormat, not the language.
  const Row rows[] = {{EnglishLocale(), "3/4/21", "03/04/21"},
                      {GermanLocale(), "4.3.2021", "04.03.2021"},
                      {TIEUserLocale{"de", ',', ".", "%F"}, "2021-03-04", "2021-03-04"}};
  for (const Row& r : rows) {
    LocaleGuard g(r.loc);
    TIOParams p;
    // Comma and point are both taken as the decimal sign under each of these locales, and the text
    // read back uses a point.
    for (const char* text : {"0,5", "0.5"}) {
      p.SetProperty("J2000_RATE", text);
      EXPECT_EQ(p.J2000_Rate, 0.5) << text;
      EXPECT_EQ(p.GetProperty("J2000_RATE"), "0.5");
    }
    p.SetProperty("TGA_DATE", r.dateIn);
    // Days are counted from 30 December 1899, and all three spellings must reach the same day.
    EXPECT_EQ(p.TGA_Date, 44259.0) << r.dateIn;  // 4 March 2021
    EXPECT_EQ(p.GetProperty("TGA_DATE"), r.dateOut);
  }
}

// A real German locale made by localedef, read through the environment.
// Checked in a child process: the environment stays the parent's, and the
// memory glibc keeps for a locale path is not reported by the leak checker.
std::string GermanEnvironmentMismatch(const std::string& LocPath) {
  // glibc looks for compiled locales under LOCPATH, and LC_ALL overrides the other locale
  // variables, so both are set before the environment is read.
  setenv("LOCPATH", LocPath.c_str(), 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  const TIEUserLocale de = IEReadEnvironmentLocale();
  if (de.Language != "de" || de.DecimalSeparator != ',' || de.ThousandSeparator != "." ||
      de.ShortDateFormat != "%d.%m.%Y")
    return "locale read as " + de.Language + " '" + de.DecimalSeparator + "' '" + de.ThousandSeparator + "' " +
           de.ShortDateFormat;
  LocaleGuard g(de);
  TIOParams p;
  p.SetProperty("TGA_DATE", "24.12.1999");
  p.SetProperty("RAW_GAMMA", "2,25");
  p.OriginalWidth = p.OriginalHeight = 2;
  // Four samples of 8 bits are described as 2^24 = 16777216 colours, grouped with the German
  // point.
  p.SamplesPerPixel = 4;
  p.BitsPerSample = 8;
  const std::string got =
      p.GetProperty("TGA_DATE") + "|" + p.GetProperty("RAW_GAMMA") + "|" + p.GetProperty("IMAGEINFOSTR");
  return got == "24.12.1999|2.25|2 x 2 Pixel, 16.777.216 Farben" ? "" : got;
}

TEST(Property, RealGermanLocale) {
  TempDir dir;
  // The output folder bears the name that LC_ALL selects later, inside the folder handed over as
  // LOCPATH.
  const ToolResult made = RunTool("localedef", {"-i", "de_DE", "-f", "UTF-8", dir.file("de_DE.UTF-8")});
  // localedef exits with 1 for warnings that still produce the locale.
  ASSERT_TRUE(made.exitCode == 0 || made.exitCode == 1) << made.err;
  // The child reports a mismatch on stderr and through exit code 1. _Exit skips exit handlers and
  // static destructors.
  EXPECT_EXIT(
      {
        const std::string m = GermanEnvironmentMismatch(dir.path());
        std::fprintf(stderr, "%s", m.c_str());
        std::_Exit(m.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
