// Content detection of streams and files.
//
// The system imaging component's content test is replaced by a probe that
// recognises a marker ("W" and the type in three digits; type 20, the
// camera files it reads while it is the camera engine, by the TIFF codec's
// camera test), so the order and wiring of detection are checked against
// files made by an independent tool. The formats whose descriptors call their content tests
// directly are given small files: their own writers' (icon, cursor, Targa,
// PNM, DCX) or the few bytes their tests look at (TIFF directories, HD
// Photo, JPEG 2000, PSD, PDF).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "codecs/raster/iepnm.h"
#include "codecs/raster/ietgafil.h"
#include "codecs/raster/pcxfilter.h"
#include "record/iefiletypes.h"
#include "codecs/tiff/tiffilt.h"
#include "registry_fixture.h"
#include "testsupport.h"

namespace {

std::string Head(TStream& s, int n) {
  const int64_t pos = s.Position();
  std::string b((size_t)n, '\0');
  b.resize((size_t)std::max<int64_t>(0, s.Read(b.data(), n)));
  s.SetPosition(pos);
  return b;
}

bool ProbeWic(TStream& s, int32_t t) {
  if (t == 20) return IsTiffCameraRawStream(s);
  char m[8];
  std::snprintf(m, sizeof m, "W%03d", (int)t);
  return Head(s, 4) == m;
}
bool TryZZZZ(TStream& s, int32_t) { return Head(s, 4) == "ZZZZ"; }
bool TryRaises(TStream& s, int32_t) {
  if (Head(s, 9) == "%PDF-1.4!") throw EReadError("broken");
  return false;
}

void InstallProbes() {
  TIECodecTable& c = IECodecs;
  c.IsWicFormatStream = &ProbeWic;
}

std::string Pad(std::string s, size_t n, char fill = 'x') {
  s.resize(n, fill);
  return s;
}
std::string Z(const char* s, size_t n) { return std::string(s, n); }

// A little-endian TIFF-style file: the first four bytes Head, then Gap from
// byte 8, then one directory of SHORT entries (tag, value), padded with zeros
// to 64 bytes.
std::string TiffLE(const std::string& Head4, std::initializer_list<std::pair<uint16_t, uint16_t>> Tags,
                   const std::string& Gap = "") {
  std::string b = Head4;
  auto put16 = [&](uint32_t v) { b += char(v & 0xFF), b += char(v >> 8 & 0xFF); };
  auto put32 = [&](uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
  put32(uint32_t(8 + Gap.size()));
  b += Gap;
  put16(uint32_t(Tags.size()));
  for (const auto& [tag, value] : Tags) put16(tag), put16(3), put32(1), put16(value), put16(0);
  put32(0);
  return Pad(b, std::max<size_t>(b.size(), 64), '\0');
}
constexpr uint16_t kWidth = 256, kLength = 257, kPhotometric = 262, kColorFilterArray = 32803;

class DetectionTest : public RegistryTest {
protected:
  void SetUp() override {
    RegistryTest::SetUp();
    InstallProbes();
    // Camera files go to the component's probe, which the rows can reach.
    fSavedCameraEngine = IEGetGlobalSettings().CameraRawEngine();
    IEGetGlobalSettings().SetCameraRawEngine(ieenWIC);
  }
  void TearDown() override {
    IEGetGlobalSettings().SetCameraRawEngine(fSavedCameraEngine);
    RegistryTest::TearDown();
  }

private:
  TIEImagingEngine fSavedCameraEngine = ieenAuto;
};

}  // namespace

TEST_F(DetectionTest, StreamsByContent) {
  struct Row {
    const char* why;
    std::string bytes;
    int32_t type;
  };
  const std::string soi = "\xFF\xD8\xFF";
  const Row rows[] = {
      {"JPEG stream header", Z("JFIF\0abc\x04\0\0\0", 12) + "data", ftJPEG},
      {"JFIF header needs more than 12 bytes", Z("JFIF\0abc\0\0\0\0", 12), 0},
      {"PCX2 stream header", Pad(Z("PCX2\0", 5), 20), ftPCX},
      {"old PCX stream header", Pad(Z("PCX\0", 4), 5), ftPCX},
      {"TIFF stream header", Pad(Z("TIFF\0", 5), 20), ftTIFF},
      {"GIF needs more than 13 bytes", Pad("GIF89a", 13), 0},
      {"GIF", Pad("GIF89a", 14), ftGIF},
      {"BMP needs more than 14 bytes", Pad("BM", 14), 0},
      {"BMP", Pad("BM", 15), ftBMP},
      {"PCX file, version 5", Pad(Z("\x0A\x05", 2), 129), ftPCX},
      {"PCX file needs more than 128 bytes", Pad(Z("\x0A\x05", 2), 128), 0},
      {"PCX version above 5", Pad(Z("\x0A\x06", 2), 200), 0},
      {"AVI", Pad(Z("RIFF\x10\0\0\0AVI LIST", 16), 40), ftAVI},
      {"RIFF that is not AVI", Pad(Z("RIFF\x10\0\0\0WAVE", 12), 40), 0},
      {"HD Photo before TIFF",
       TiffLE(Z("II\xBC\x01", 4), {{kWidth, 4}, {kLength, 3}, {48129, 1}, {48256, 1}, {48257, 1}, {48320, 1},
                                     {48321, 1}}),
       ftHDP},
      {"TIFF", TiffLE(Z("II*\0", 4), {{kWidth, 4}, {kLength, 3}}), ftTIFF},
      {"TIFF directory without the image size", TiffLE(Z("II*\0", 4), {{kPhotometric, 2}}), 0},
      {"TIFF header with camera signature RO", TiffLE("IIRO", {{kWidth, 4}, {kLength, 3}}), ftRAW},
      {"TIFF header with CR at bytes 8 and 9", TiffLE(Z("II*\0", 4), {{kWidth, 4}, {kLength, 3}}, "CR\x02\0"), ftRAW},
      {"TIFF with camera raw directory goes on to the camera test",
       TiffLE(Z("II*\0", 4), {{kWidth, 4}, {kLength, 3}, {kPhotometric, kColorFilterArray}}), ftRAW},
      {"PNG needs more than 8 bytes", "\x89PNG\r\n\x1a\n", 0},
      {"PNG", Pad("\x89PNG\r\n\x1a\n", 20), ftPNG},
      {"DICOM", Z("", 0) + std::string(128, '\0') + "DICM" + Pad("", 20), ftDICOM},
      {"DICOM needs its magic after the preamble", std::string(128, '\0') + "DICX" + Pad("", 20), 0},
      {"icon", IconFile(), ftICO},
      {"cursor", IconFile({{4, 3}}, true), ftCUR},
      {"Targa", Written([](TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& pr) {
         WriteTgaStream(s, b, p, pr, nullptr);
       }), ftTGA},
      {"PNM", Written(&WritePxmStream), ftPXM},
      {"JPEG 2000 file", Pad(Z("\0\0\0\x0CjP  \r\n\x87\n", 12), 30), ftJP2},
      {"JPEG 2000 code stream", Pad(Z("\xFF\x4F\xFF\x51", 4), 30), ftJ2K},
      {"PSD", Pad(Z("8BPS\0\x01\0\0\0\0\0\0\0\x03\0\0\0\x04\0\0\0\x04\0\x08\0\x03", 26), 40), ftPSD},
      {"PSD header with a depth of 17 bits", Pad(Z("8BPS\0\x01\0\0\0\0\0\0\0\x03\0\0\0\x04\0\0\0\x04\0\x11\0\x03", 26), 40),
       0},
      {"DCX", Written(&WriteDcxStream), ftDCX},
      {"WMF", Pad(Z("\x01\0\x09\0\0\x03", 6), 18, '\0') + "tail", ftWMF},
      {"placeable WMF", Pad(Z("\xD7\xCD\xC6\x9A", 4), 22, '\0') + Pad(Z("\x01\0\x09\0\0\x03", 6), 18, '\0'),
       ftWMF},
      {"EMF", Pad(Z("\x01\0\0\0", 4), 40, '\0') + " EMF" + Pad("", 70, '\0'), ftEMF},
      {"vector objects", Pad("LMRVOBJS", 30), ftIEV},
      {"layers", Pad("LMRLAYRS", 30), ftLayers},
      {"vector advanced", Pad("LMRVECAL", 30), ftALL},
      {"JPEG start at offset 0", soi + Pad("", 30), ftJPEG},
      {"JPEG start at the 150th position", Pad("", 149, ' ') + soi + "tail", ftJPEG},
      {"JPEG start beyond 150 positions", Pad("", 150, ' ') + soi + "tail", 0},
      {"FUJIFILM header without TIFF structure suppresses the start search", Pad("FUJIFILMxx", 40) + soi, 0},
      // Containers of their own keep JPEG data near their start (a tile, a
      // strip, a video's first frame): no JPEG file.
      {"TIFF header whose directory lies past the end, a JPEG tile after it", Z("II*\0\0\x50\0\0", 8) + soi + Pad("", 30), 0},
      {"big-endian TIFF header, a JPEG strip after it", Z("MM\0*\0\0\x50\0", 8) + soi + Pad("", 30), 0},
      {"MP4 with its media data first", Z("\0\0\0\x10" "ftypisom\0\0\x02\0\0\0\0\x20mdat", 24) + soi + Pad("", 30), 0},
      {"QuickTime movie beginning with a wide box", Z("\0\0\0\x08wide\0\0\x10\0mdat", 16) + soi + Pad("", 30), 0},
      {"Matroska", Z("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01", 9) + soi + Pad("", 30), 0},
      {"JPEG start after junk that is no container", Pad("junkjunkjunk", 12) + soi + Pad("", 30), ftJPEG},
      {"PDF after the start search", Pad("%PDF-1.4\n", 30), ftPDF},
      {"imaging component: DDS", Pad("W032", 30), ftDDS},
      {"imaging component: HEIF", Pad("W033", 30), ftHEIF},
      {"imaging component: WebP", Pad("W034", 30), ftWEBP},
      {"imaging component: any", Pad("W099", 30), ftWIC},
      {"nothing matches", "hello, nothing to see here at all", 0},
      {"empty", "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    auto s = StreamOf(r.bytes);
    EXPECT_EQ(DetectStreamFormat(*s), r.type);
    EXPECT_EQ(s->Position(), 0);
  }
}

TEST_F(DetectionTest, PositionSettingsAndRegisteredTests) {
  // Detection starts at the stream's position and returns there.
  auto s = StreamOf("garbage" + Pad("GIF89a", 20), 7);
  EXPECT_EQ(DetectStreamFormat(*s), ftGIF);
  EXPECT_EQ(s->Position(), 7);

  // "-" switches the imaging-component tests off.
  IEGetGlobalSettings().SetWICFileTypes("-");
  EXPECT_EQ(DetectStreamFormat(*StreamOf(Pad("W033", 30))), 0);
  IEGetGlobalSettings().SetWICFileTypes("");

  // A registered content test answers after the codec tests and before the
  // camera and PDF tests; the built-in placeholders answer false. One that
  // raises ends detection: the PDF test after it is not asked.
  RegisterFormatInfo(std::make_unique<TIEFileFormatInfo>(200, "Test", "ZZQ", false, 0, nullptr, nullptr, &TryZZZZ));
  RegisterFormatInfo(std::make_unique<TIEFileFormatInfo>(201, "Raises", "ZZR", false, 0, nullptr, nullptr, &TryRaises));
  EXPECT_EQ(DetectStreamFormat(*StreamOf(Pad("ZZZZ", 30))), 200);
  EXPECT_EQ(DetectStreamFormat(*StreamOf(Pad("%PDF-1.4\n", 30))), ftPDF);
  auto raising = StreamOf(Pad("%PDF-1.4!", 30));
  EXPECT_EQ(DetectStreamFormat(*raising), 0);
  EXPECT_EQ(raising->Position(), 0);

  // With an empty codec table the system imaging component's tests answer
  // false; the descriptors' own tests still answer.
  IECodecs = TIECodecTable{};
  EXPECT_EQ(DetectStreamFormat(*StreamOf(Pad("W033", 30))), 0);
  EXPECT_EQ(DetectStreamFormat(*StreamOf(Pad("\x89PNG\r\n\x1a\n", 20))), ftPNG);
  EXPECT_EQ(DetectStreamFormat(*StreamOf(Pad("BM", 20))), ftBMP);
}

TEST_F(DetectionTest, StreamThatFailsToReadGivesNoType) {
  class FailingStream : public TMemoryStream {
  public:
    int64_t Read(void*, int64_t) override { throw EReadError("device gone"); }
  };
  FailingStream s;
  s.WriteBuffer("GIF89a-and-more-bytes", 21);
  s.SetPosition(3);
  EXPECT_EQ(DetectStreamFormat(s), 0);
  EXPECT_EQ(s.Position(), 3);
}

TEST_F(DetectionTest, StreamsBeyondFourGigabytes) {
  // A GIF header at the start of a stream of 4 GiB + 10 bytes: a size cut to
  // 32 bits (10) would skip the header tests.
  class HugeStream : public TStream {
  public:
    int64_t Read(void* Buffer, int64_t Count) override {
      const int64_t n = std::max<int64_t>(0, std::min(Count, kSize - fPos));
      for (int64_t i = 0; i < n; ++i) ((char*)Buffer)[i] = fPos + i < 6 ? "GIF89a"[fPos + i] : 0;
      fPos += n;
      return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
      fPos = (Origin == soBeginning ? 0 : Origin == soCurrent ? fPos : kSize) + Offset;
      return fPos;
    }
    int64_t Size() override { return kSize; }

  private:
    const int64_t kSize = (int64_t(1) << 32) + 10;
    int64_t fPos = 0;
  };
  HugeStream s;
  EXPECT_EQ(DetectStreamFormat(s), ftGIF);
  EXPECT_EQ(s.Position(), 0);
}

TEST_F(DetectionTest, RawSignatures) {
  struct Row {
    std::string bytes;
    bool raw;
  };
  const Row rows[] = {
      {Pad("IIRO", 17), true},
      {Pad("MMOR", 17), true},
      {Pad("IIRS", 17), true},
      {Pad("IIRX", 17), false},
      {Pad("FUJIFILM", 17), true},
      {Pad("xMRM", 17), true},
      {Pad(Z("\0MRM", 4), 17), false},  // the text ends at the first zero byte
      {Pad(Z("II*\0\x10\0\0\0CR", 10), 17), true},
      {Pad(Z("MM\0*\0\0H\0\0\0\0CDR", 14), 17), true},
      {Pad(Z("II*\0\x08\0\0\0", 8), 17), false},
      {Pad("IIRO", 16), false},  // 16 bytes or fewer
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bytes.substr(0, 8));
    auto s = StreamOf(r.bytes);
    EXPECT_EQ(IsTiffRawSignature(*s), r.raw);
    EXPECT_EQ(s->Position(), 0);
  }
}

TEST_F(DetectionTest, FilesMadeByAnImagingTool) {
  lmrtest::TempDir dir;
  lmrtest::RunToolOk(lmrtest::kPython,
                     {"-c",
                      "import sys\n"
                      "from PIL import Image\n"
                      "d = sys.argv[1]\n"
                      "im = Image.new('RGB', (17, 9), (200, 30, 90))\n"
                      "for ext in ('gif', 'bmp', 'pcx', 'png', 'jpg', 'tif'):\n"
                      "    im.save(d + '/a.' + ext)\n"
                      "im.save(d + '/b.tif', compression='tiff_lzw')\n",
                      dir.path()});
  struct Row {
    const char* file;
    int32_t type;
  };
  const Row rows[] = {{"a.gif", ftGIF}, {"a.bmp", ftBMP},  {"a.pcx", ftPCX},  {"a.png", ftPNG},
                      {"a.jpg", ftJPEG}, {"a.tif", ftTIFF}, {"b.tif", ftTIFF}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    TFileStream fs(dir.file(r.file), fmOpenRead);
    EXPECT_EQ(DetectStreamFormat(fs), r.type);
    EXPECT_EQ(DetectFileFormat(dir.file(r.file), 1), r.type);
  }
}

TEST_F(DetectionTest, FilesByContentAndExtension) {
  lmrtest::TempDir dir;
  const std::string avi = Pad(Z("RIFF\x10\0\0\0AVI LIST", 16), 40);
  const std::string icon = IconFile(), gif = Pad("GIF89a", 30), tiff = TiffLE(Z("II*\0", 4), {{kWidth, 4}, {kLength, 3}});
  const std::string nothing = "nothing to recognise in here";
  RegisterFormatInfo(std::make_unique<TIEFileFormatInfo>(200, "Test", "ZZQ", false, 0, nullptr, nullptr, nullptr));
  struct Row {
    const char* name;
    std::string bytes;
    int verify;
    int32_t type;
  };
  const Row rows[] = {
      {"icon.bmp", icon, 1, ftBMP},      // icon and cursor content follow the extension
      {"icon.bmp", icon, 0, ftICO},
      {"movie.avi", avi, 1, ftAVI},
      {"movie.xyz", avi, 1, 0},          // AVI content under an extension without entry
      {"movie.xyz", avi, 0, ftAVI},
      {"movie.AVI", avi, 1, ftAVI},
      {"shot.nef", tiff, 0, ftRAW},      // camera extension with TIFF content, every mode
      {"shot.nef", tiff, 1, ftRAW},
      {"shot.nef", tiff, 2, ftRAW},
      {"pic.png", gif, 1, 0},            // content and extension disagree
      {"pic.png", gif, 0, ftGIF},
      {"pic.png", gif, 2, ftGIF},
      {"pic.gif", gif, 1, ftGIF},
      {"pic.png", nothing, 2, ftPNG},    // unknown content: the extension decides
      {"pic.png", nothing, 0, 0},
      {"pic.png", nothing, 1, 0},
      {"own.zzq", gif, 1, 200},          // an entry that is not built in wins over content
      {"noext", gif, 1, 0},
      {"noext", gif, 2, ftGIF},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " verify " + std::to_string(r.verify));
    lmrtest::WriteFileBytes(dir.file(r.name), r.bytes);
    EXPECT_EQ(DetectFileFormat(dir.file(r.name), r.verify), r.type);
  }
  EXPECT_EQ(DetectFileFormat("", 2), 0);
  EXPECT_EQ(DetectFileFormat(dir.file("missing.png"), 2), 0);
  EXPECT_EQ(DetectFileFormat(dir.path(), 2), 0);

  // Imaging-component content under a camera extension is camera raw unless
  // verify is 0.
  lmrtest::WriteFileBytes(dir.file("shot.cr2"), Pad("W099", 30));
  EXPECT_EQ(DetectFileFormat(dir.file("shot.cr2"), 0), ftWIC);
  EXPECT_EQ(DetectFileFormat(dir.file("shot.cr2"), 1), ftRAW);

  // A file that cannot be read still gets its extension's type in mode 2.
  if (::geteuid() != 0) {
    lmrtest::WriteFileBytes(dir.file("locked.png"), gif);
    ::chmod(dir.file("locked.png").c_str(), 0);
    EXPECT_EQ(DetectFileFormat(dir.file("locked.png"), 2), ftPNG);
    EXPECT_EQ(DetectFileFormat(dir.file("locked.png"), 0), 0);
  }
}
