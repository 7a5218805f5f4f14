// EXIF blocks against exiftool: values planted by exiftool read back
// exactly; blocks we build are read back by exiftool with the same values and
// pass its validation; maker notes survive a round trip.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <sstream>

#include "record/ietagshandler.h"
#include "iedumpcore.h"
#include "record/iesettings.h"
#include "record/ieexif.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"
#include "testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The payload of the first APP1 segment that is an EXIF block.
Bytes ExifPayload(const Bytes& Jpeg) {
  // Position 2 is just after the SOI marker. A segment's length counts its own two bytes but not
  // the marker, so the payload runs from p + 4 up to p + 2 + len: a length of 10 at p = 2 gives
  // the 8 bytes 6 to 13, and the next marker is at 14.
  size_t p = 2;
  while (p + 4 <= Jpeg.size() && Jpeg[p] == 0xFF) {
    const uint8_t m = Jpeg[p + 1];
    const size_t len = IEGetBE16(&Jpeg[p + 2]);
    // The walk ends at the start of scan, where compressed data follows instead of segments, and
    // at a length that is too small or runs past the end; the result is then empty.
    if (m == 0xDA || len < 2 || p + 2 + len > Jpeg.size()) break;
    const Bytes payload(Jpeg.begin() + int64_t(p + 4), Jpeg.begin() + int64_t(p + 2 + len));
    // APP1 carries XMP as well, so the marker alone does not decide.
    if (m == 0xE1 && IsExifBlock(payload.data(), int32_t(payload.size()))) return payload;
    p += 2 + len;
  }
  return {};
}

// Jpeg with every APP1 segment removed and Payload put in one after SOI.
Bytes WithExif(const Bytes& Jpeg, const Bytes& Payload) {
  Bytes out(Jpeg.begin(), Jpeg.begin() + 2);
  out.push_back(0xFF);
  out.push_back(0xE1);
  // The length is stored high byte first and counts itself, hence the + 2. The field ends at
  // 65535, so Payload may have at most 65533 bytes.
  out.push_back(uint8_t((Payload.size() + 2) >> 8));
  out.push_back(uint8_t(Payload.size() + 2));
  out.insert(out.end(), Payload.begin(), Payload.end());
  size_t p = 2;
  // Expects well-formed segments up to the scan. XMP in an APP1 goes too, which leaves the new
  // block as the one APP1 segment; from the scan on, the bytes are copied as they stand.
  while (p + 4 <= Jpeg.size() && Jpeg[p] == 0xFF && Jpeg[p + 1] != 0xDA) {
    const size_t len = IEGetBE16(&Jpeg[p + 2]);
    if (Jpeg[p + 1] != 0xE1) out.insert(out.end(), Jpeg.begin() + int64_t(p), Jpeg.begin() + int64_t(p + 2 + len));
    p += 2 + len;
  }
  out.insert(out.end(), Jpeg.begin() + int64_t(p), Jpeg.end());
  return out;
}

class ExifBlocks : public ::testing::Test {
protected:
  lmrtest::TempDir Dir;
  std::string Base() {
    const std::string f = Dir.file("base.jpg");
    lmrtest::RunToolOk("/usr/bin/convert", {"-size", "16x8", "gradient:", f});
    return f;
  }
  // exiftool's view of a file: "Group:Tag" -> value text.
  std::string Tool(const std::string& File, const std::vector<std::string>& Args) {
    // -s3 prints bare values, one to a line, and -n leaves them as numbers; a tag the file lacks
    // prints nothing.
    std::vector<std::string> a = {"-s3", "-n"};
    a.insert(a.end(), Args.begin(), Args.end());
    a.push_back(File);
    return lmrtest::RunToolOk("exiftool", a).out;
  }
};

// exiftool's validation of a file, less two findings that are not about the
// block's structure: the record holds no ComponentsConfiguration to write,
// and GPS references are stored without a terminating zero (count 1).
std::string ValidationFindings(const std::string& File) {
  const std::string out = lmrtest::RunTool("exiftool", {"-validate", "-warning", "-error", "-a", "-s3", File}).out;
  std::string rest;
  // Without a line break there is nothing after the summary and the result is empty. Otherwise
  // each later line is tested on its own, and what remains is returned for the test's failure
  // message.
  size_t p = out.find('\n');  // the summary line
  while (p != std::string::npos && p + 1 < out.size()) {
    const size_t e = out.find('\n', p + 1);
    const std::string line = out.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1);
    if (line.find("ComponentsConfiguration") == std::string::npos &&
        line.find("Non-standard count (1) for GPS") == std::string::npos)
      rest += line + "\n";
    p = e;
  }
  return rest;
}

// Degrees without a sign; the letters carry the hemisphere. The tests turn S and W into negative
// numbers for TIOParams, so 33.5 S, 70.25 W becomes -33.5, -70.25.
struct TPlace {
  double Lat, Lon;
  const char *LatRef, *LonRef;
};
const TPlace kPlaces[] = {{48.858, 2.2945, "N", "E"},
                          {33.5, 70.25, "S", "W"},
                          {40.6892, 74.0445, "N", "W"},
                          {33.8568, 151.2153, "S", "E"}};

TEST_F(ExifBlocks, ValuesPlantedByExiftoolReadBackExactly) {
  const std::string base = Base();
  for (const TPlace& pl : kPlaces) {
    SCOPED_TRACE(std::string(pl.LatRef) + pl.LonRef);
    const std::string f = Dir.file("planted.jpg");
    lmrtest::RunToolOk("/usr/bin/convert", {base, f});
    // The # after Orientation makes exiftool take 6 as the stored number and not as a description.
    // to_string gives six decimals, which fits the 1e-6 tolerance below.
    lmrtest::RunToolOk("exiftool",
                       {"-q", "-overwrite_original", "-Make=Maker", "-Model=Model 1", "-DateTimeOriginal=2024:05:06 12:34:56",
                        "-ExposureTime=1/250", "-FNumber=2.8", "-ISO=400", "-Orientation#=6",
                        "-ShutterSpeedValue=1/250", "-ApertureValue=2.8", "-ExposureCompensation=-1",
                        "-GPSLatitude=" + std::to_string(pl.Lat), "-GPSLatitudeRef=" + std::string(pl.LatRef),
                        "-GPSLongitude=" + std::to_string(pl.Lon), "-GPSLongitudeRef=" + std::string(pl.LonRef),
                        "-UserComment=h\xC3\xA9llo", "-XPTitle=T\xC3\xAFtle", "-XPAuthor=Me", f});
    const Bytes payload = ExifPayload(lmrtest::ReadFileBytes(f));
    ASSERT_FALSE(payload.empty());
    TIOParams P;
    ASSERT_TRUE(ReadExifBlock(payload.data(), int32_t(payload.size()), P, true));
    EXPECT_TRUE(P.EXIF_HasEXIFData);
    EXPECT_EQ(P.EXIF_Make, "Maker");
    EXPECT_EQ(P.EXIF_Model, "Model 1");
    EXPECT_EQ(P.EXIF_DateTimeOriginal, "2024:05:06 12:34:56");
    EXPECT_EQ(P.EXIF_ExposureTime2(), "1/250");
    EXPECT_DOUBLE_EQ(P.EXIF_FNumber, 2.8);
    EXPECT_EQ(P.GetEXIF_ISOSpeedRatings(0), 400);
    EXPECT_EQ(P.EXIF_Orientation(), 6);
    // EXIF holds shutter speed and aperture as APEX logarithms: 1/250 s is about 7.97 and f/2.8
    // about 2.97, so the reader has to convert back and round to reach these texts.
    EXPECT_EQ(P.EXIF_ShutterSpeedValue2(), "1/250");
    EXPECT_EQ(P.EXIF_ApertureValue2(), "f/2.8");
    EXPECT_EQ(P.EXIF_ExposureBiasValue, -1);
    EXPECT_TRUE(P.ExifTagListed(37380)) << "one stop under is a value";
    EXPECT_NEAR(P.EXIF_GPSLatitude(), pl.LatRef[0] == 'S' ? -pl.Lat : pl.Lat, 1e-6);
    EXPECT_NEAR(P.EXIF_GPSLongitude(), pl.LonRef[0] == 'W' ? -pl.Lon : pl.Lon, 1e-6);
    EXPECT_EQ(P.EXIF_UserComment, "h\xC3\xA9llo");
    EXPECT_EQ(P.EXIF_XPTitle, "T\xC3\xAFtle");
    EXPECT_EQ(P.EXIF_XPAuthor, "Me");
  }
}

TEST_F(ExifBlocks, BlocksWeBuildReadBackInExiftool) {
  const Bytes base = lmrtest::ReadFileBytes(Base());
  for (const TPlace& pl : kPlaces) {
    SCOPED_TRACE(std::string(pl.LatRef) + pl.LonRef);
    TIOParams P;
    P.EXIF_HasEXIFData = true;
    P.EXIF_Make = "Maker";
    P.EXIF_Model = "Model 2";
    // exiftool's validation reports required tags that are missing, so versions, positioning,
    // colour space and image size are set. 16 by 8 is the size of the picture from Base().
    P.EXIF_ExifVersion = "0230";
    P.EXIF_FlashPixVersion = "0100";
    P.EXIF_YCbCrPositioning = 1;
    P.SetEXIF_ColorSpace(1);
    P.SetEXIF_ExifImageWidth(16);
    P.SetEXIF_ExifImageHeight(8);
    P.EXIF_DateTimeOriginal = "2023:11:12 08:09:10";
    P.SetEXIF_ExposureTime(1.0 / 125);
    P.SetEXIF_FNumber(5.6);
    P.SetEXIF_ISOSpeedRatings(0, 800);
    // An APEX value: the time is 2 to the power of minus the value, here 2^1, and both exiftool
    // and our reader must report 2.
    P.SetEXIF_ShutterSpeedValue(-1);  // 2 seconds
    P.SetEXIF_ExposureBiasValue(-1);
    P.SetEXIF_Orientation(8);
    P.SetEXIF_XResolution(300);
    P.SetEXIF_YResolution(300);
    P.SetEXIF_GPSLatitude(pl.LatRef[0] == 'S' ? -pl.Lat : pl.Lat);
    P.SetEXIF_GPSLongitude(pl.LonRef[0] == 'W' ? -pl.Lon : pl.Lon);
    P.EXIF_UserComment = "Gr\xC3\xBC\xC3\x9F" "e";
    P.EXIF_XPTitle = "Titel";
    Bytes block;
    std::string reason;
    ASSERT_TRUE(BuildExifBlock(P, block, true, &reason)) << reason;
    const std::string f = Dir.file("ours.jpg");
    lmrtest::WriteFileBytes(f, WithExif(base, block));

    EXPECT_EQ(ValidationFindings(f), "");
    EXPECT_EQ(Tool(f, {"-Make", "-Model", "-DateTimeOriginal", "-ExposureTime", "-FNumber", "-ISO",
                       "-ShutterSpeedValue", "-ExposureCompensation", "-Orientation", "-XResolution"}),
              "Maker\nModel 2\n2023:11:12 08:09:10\n0.008\n5.6\n800\n2\n-1\n8\n300\n");
    // The composite tags join the stored degrees with their reference letter, so the numbers come
    // signed. stod stops at the line break after the latitude; the longitude is read from behind
    // it.
    const std::string gps = Tool(f, {"-Composite:GPSLatitude", "-Composite:GPSLongitude"});
    const double lat = std::stod(gps), lon = std::stod(gps.substr(gps.find('\n') + 1));
    EXPECT_NEAR(lat, pl.LatRef[0] == 'S' ? -pl.Lat : pl.Lat, 1e-6);
    EXPECT_NEAR(lon, pl.LonRef[0] == 'W' ? -pl.Lon : pl.Lon, 1e-6);
    EXPECT_EQ(Tool(f, {"-UserComment", "-XPTitle"}), "Gr\xC3\xBC\xC3\x9F" "e\nTitel\n");
    // Tags that were never set are not written as zeros.
    EXPECT_EQ(Tool(f, {"-BrightnessValue", "-MaxApertureValue", "-SubjectArea", "-GPSDOP"}), "");

    // And back through our reader.
    TIOParams R;
    ASSERT_TRUE(ReadExifBlock(block.data(), int32_t(block.size()), R, true));
    EXPECT_EQ(R.EXIF_ShutterSpeedValue2(), "2");
    EXPECT_NEAR(R.EXIF_GPSLatitude(), P.EXIF_GPSLatitude(), 1e-6);
  }
}

// Maker notes of two framings inside blocks we write: exiftool decodes their
// values (so the offsets are right), and reading the block gives the note back.
TEST_F(ExifBlocks, MakerNotesSurviveTheRoundTrip) {
  // A reference into the global settings, so the assignment below applies to every later read and
  // write in this process; the old value is kept to be put back after the cases.
  TIEEXIFMakerNotesHandling& mode = IEGetGlobalSettings().EXIFMakerNotesHandling;
  const TIEEXIFMakerNotesHandling saved = mode;
  mode = iemhDecodeOrDiscardRaw;
  const Bytes base = lmrtest::ReadFileBytes(Base());
  struct TCase {
    const char* Make;
    Bytes Note;
    const char* Tag;
    const char* Value;
  };
  // Canon: a plain little-endian directory; 0x0006 ImageType, 0x0007
  // FirmwareVersion, offsets from the EXIF TIFF header (placed by the writer).
  Bytes canon;
  {
    auto put16 = [&](uint16_t v) { canon.push_back(uint8_t(v)); canon.push_back(uint8_t(v >> 8)); };
    auto put32 = [&](uint32_t v) { put16(uint16_t(v)); put16(uint16_t(v >> 16)); };
    const std::string type = "Canon EOS TEST", fw = "Firmware 1.0.2";
    put16(2);
    // An entry is tag, type 2 (ASCII), count with the closing zero, and offset. The 14 characters
    // count as 15 and fit into the 16 bytes before the next value at 1016.
    put16(6); put16(2); put32(uint32_t(type.size() + 1)); put32(1000);
    put16(7); put16(2); put32(uint32_t(fw.size() + 1)); put32(1016);
    // A zero link ends the directory, which then measures 2 + 2 * 12 + 4 = 30 bytes. The note is
    // put at stream position 970 below, so its byte 30 is position 1000 and its byte 46 is
    // position 1016, the two offsets given above.
    put32(0);
    // Values at 1000 and 1016 of a TIFF header placed at -30 before the note.
    canon.resize(30, 0);
    canon.insert(canon.end(), type.begin(), type.end());
    canon.resize(30 + 16, 0);
    canon.insert(canon.end(), fw.begin(), fw.end());
    canon.resize(30 + 32, 0);
  }
  Bytes nikon;
  {
    // The length is passed because the text holds zero bytes. Ten bytes precede a big-endian TIFF
    // header, whose directory offset of 8 points to byte 18, right behind this string.
    const std::string sig("Nikon\0\x02\x10\0\0MM\0\x2A\0\0\0\x08", 18);
    nikon.assign(sig.begin(), sig.end());
    // One entry: tag 4, type 2, count 8, offset 0x1A. Offsets count from the inner header, and 8
    // bytes of header plus 18 of directory make 26 = 0x1A, so the text must follow the directory
    // at once.
    const uint8_t dir[] = {0, 1, 0, 4, 0, 2, 0, 0, 0, 8, 0, 0, 0, 0x1A, 0, 0, 0, 0};
    nikon.insert(nikon.end(), dir, dir + sizeof dir);
    const std::string q("FINE   \0", 8);
    nikon.insert(nikon.end(), q.begin(), q.end());
  }
  const TCase cases[] = {{"Canon", canon, "-Canon:CanonImageType", "Canon EOS TEST"},
                         {"NIKON CORPORATION", nikon, "-Nikon:Quality", "FINE"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Make);
    TIOParams P;
    P.EXIF_HasEXIFData = true;
    P.EXIF_Make = c.Make;
    TMemoryStream s;
    s.Bytes().assign(970, 0);  // the Canon offsets count from position 0
    s.Bytes().insert(s.Bytes().end(), c.Note.begin(), c.Note.end());
    // Reading starts at the note, while the zeros before it keep the Canon offsets valid. The
    // Nikon note has its own header, so its position does not matter.
    s.SetPosition(970);
    ASSERT_TRUE(P.EXIF_MakerNote.ReadFromStream(s, int32_t(c.Note.size()), true, 0, true));
    Bytes block;
    std::string reason;
    ASSERT_TRUE(BuildExifBlock(P, block, true, &reason)) << reason;
    const std::string f = Dir.file("note.jpg");
    lmrtest::WriteFileBytes(f, WithExif(base, block));
    EXPECT_EQ(Tool(f, {c.Tag}), std::string(c.Value) + "\n");

    TIOParams R;
    ASSERT_TRUE(ReadExifBlock(block.data(), int32_t(block.size()), R, true));
    ASSERT_GT(R.EXIF_MakerNote.NumTags(), 0);
    EXPECT_EQ(R.EXIF_MakerNote.EXIFMakerInfo().base, P.EXIF_MakerNote.EXIFMakerInfo().base);
    // Compared tag by tag because offsets counted from the EXIF header depend on where the note
    // lies in the block. Just the Nikon note, with its inner offsets, is also compared whole
    // further down.
    for (int i = 0; i < P.EXIF_MakerNote.NumTags(); ++i) {
      const uint16_t t = P.EXIF_MakerNote.Tag(i).IdTag;
      EXPECT_EQ(R.EXIF_MakerNote.GetRawData(t), P.EXIF_MakerNote.GetRawData(t)) << t;
    }
    // Written again, the note is the same bytes.
    Bytes again;
    ASSERT_TRUE(BuildExifBlock(R, again, true, &reason));
    EXPECT_EQ(again, block);
    if (c.Note == nikon) {
      EXPECT_EQ(R.EXIF_MakerNote.UnparsedData(), nikon) << "offsets from its own header";
    }
  }
  mode = saved;
}

// iedump --params shows what a load found in the EXIF and GPS directories.
TEST_F(ExifBlocks, IEDumpPrintsTheExifAndGpsFields) {
  const std::string f = Dir.file("planted.tif");
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "6x4", "xc:red", "-compress", "none", f});
  lmrtest::RunToolOk("exiftool", {"-q", "-overwrite_original", "-Make=Maker", "-FNumber=4", "-GPSLatitude=33.5",
                                  "-GPSLatitudeRef=S", "-DateTimeOriginal=2021:01:02 03:04:05", f});
  std::ostringstream out, err;
  ASSERT_EQ(IEDumpRun({f, Dir.file("o.pam"), "--params"}, out, err), 0) << err.str();
  const std::string o = out.str();
  // 33.5 degrees must be split into 33 degrees and 0.5 * 60 = 30 minutes; these fields carry no
  // sign, the S stands in the reference.
  for (const char* line : {"EXIF_HasEXIFData=1\n", "EXIF_Make=Maker\n", "EXIF_FNumber=4\n",
                           "EXIF_DateTimeOriginal=2021:01:02 03:04:05\n", "EXIF_GPSLatitudeRef=S\n",
                           "EXIF_GPSLatitudeDegrees=33\n", "EXIF_GPSLatitudeMinutes=30\n"})
    EXPECT_NE(o.find(line), std::string::npos) << line;
}

}  // namespace
