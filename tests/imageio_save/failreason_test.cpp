// Failures that say why, all the way to the user: iedump's exit status and
// message and the component's LastError() for damaged files of the system
// imaging formats, a page past a file's count, lossless turns and GPS
// writes that cannot be done, and saves onto a full disk (a full stream
// through /dev/full; a full folder through a small tmpfs mounted in a
// private mount namespace, which needs root).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "front/deroririo.h"
#include "front/derorirmio.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"
#include "rtlstreams.h"
#include "testsupport.h"

using lmrtest::ReadFileBytes;
using lmrtest::RunTool;
using lmrtest::RunToolOk;
using lmrtest::TempDir;
using lmrtest::WriteFileBytes;

namespace {

// Pictures and documents made by independent tools: a 2-page TIFF, a
// 2-frame GIF and WebP, a 2-page PDF (python3-pil), a 2-page DCX and a
// 2-size icon (ImageMagick), a single HEIF (heif-enc), WebP (cwebp), HD Photo
// (JxrEncApp) and DDS (ImageMagick), and a JPEG with EXIF.
void MakeFixtures(const TempDir& D) {
  RunToolOk(lmrtest::kPython,
            {"-c",
             "import sys\nfrom PIL import Image\nd = sys.argv[1]\n"
             "a = Image.new('RGB', (16, 12), (200, 30, 40)); b = Image.new('RGB', (16, 12), (20, 130, 240))\n"
             "for n in ('two.tif', 'two.gif', 'two.webp', 'two.pdf'): a.save(d + '/' + n, save_all=True, "
             "append_images=[b])\n"
             "a.save(d + '/one.png'); a.save(d + '/one.bmp'); a.save(d + '/one.tif')\n"
             "e = Image.Exif(); e[0x010F] = 'Maker'\n"
             "Image.effect_mandelbrot((160, 120), (-2, -1.5, 1, 1.5), 60).convert('RGB').save(d + '/photo.jpg', "
             "quality=90, exif=e)\n",
             D.path()});
  RunToolOk("/usr/bin/convert", {D.file("one.png"), D.file("one.png"), "DCX:" + D.file("two.dcx")});
  RunToolOk("/usr/bin/convert", {D.file("one.png"), "(", "+clone", "-resize", "8x6", ")", D.file("two.ico")});
  RunToolOk("/usr/bin/convert", {D.file("one.png"), "-define", "dds:compression=dxt1", D.file("one.dds")});
  RunToolOk("heif-enc", {D.file("one.png"), "-o", D.file("one.heic")});
  RunToolOk("cwebp", {"-quiet", D.file("one.png"), "-o", D.file("one.webp")});
  RunToolOk("JxrEncApp", {"-i", D.file("one.bmp"), "-o", D.file("one.jxr")});
  RunToolOk("heif-enc", {"--avif", D.file("one.png"), "-o", D.file("one.avif")});
  RunToolOk("/usr/bin/convert", {D.file("one.png"), D.file("one.psd")});
  WriteFileBytes(D.file("two.mpo"), ReadFileBytes(lmrtest::FixturePath("lossless/two-images.mpo")));
}

// A copy of a file with one byte changed.
std::string Patched(const TempDir& D, const std::string& From, size_t At, uint8_t Value, const std::string& To) {
  std::vector<uint8_t> B = ReadFileBytes(D.file(From));
  EXPECT_LT(At, B.size());
  if (At < B.size()) B[At] = Value;
  WriteFileBytes(D.file(To), B);
  return D.file(To);
}

// The first N bytes of a file as another file.
std::string Cut(const TempDir& D, const std::string& From, size_t N, const std::string& To) {
  std::vector<uint8_t> B = ReadFileBytes(D.file(From));
  B.resize(std::min(B.size(), N));
  WriteFileBytes(D.file(To), B);
  return D.file(To);
}

// A DXT1 file whose four-character code names no coding.
std::string UnknownDds(const TempDir& D) {
  std::vector<uint8_t> B = ReadFileBytes(D.file("one.dds"));
  EXPECT_EQ(std::string(B.begin() + 84, B.begin() + 88), "DXT1");
  std::memcpy(B.data() + 84, "ZZZ1", 4);
  WriteFileBytes(D.file("zzz.dds"), B);
  return D.file("zzz.dds");
}

struct TLoadRow {
  const char* Why;
  std::string File;
  int Page;            // -1: the file's default
  std::string Reason;  // the whole reason after "FILE: "
};

// iedump exits 1 with "iedump: FILE: REASON", and the component's load
// fails without raising, keeping the same reason.
void ExpectLoadFails(const TLoadRow& Row) {
  SCOPED_TRACE(Row.Why);
  std::vector<std::string> Args = {Row.File, Row.File + ".pam"};
  if (Row.Page >= 0) Args.insert(Args.end(), {"--page", std::to_string(Row.Page)});
  const auto R = RunTool(LMR_IEDUMP_PROGRAM, Args);
  EXPECT_EQ(R.exitCode, 1);
  EXPECT_EQ(R.err, "iedump: " + Row.File + ": " + Row.Reason + "\n");

  TIEBitmap B;
  TDerorIrIO IO(&B);
  if (Row.Page >= 0) IO.Params().SetImageIndex(Row.Page);
  bool Loaded = true;
  EXPECT_NO_THROW(Loaded = IO.LoadFromFile(Row.File, true));
  EXPECT_FALSE(Loaded);
  EXPECT_EQ(IO.LastError(), Row.Reason);
}

// Damaged and unsupported files of the system imaging formats said only
// "WIC Loading Error" (and the exception ended the windows); the
// component's own reason now reaches the user.
TEST(FailureReasons, SystemImagingSaysWhy) {
  TempDir D;
  MakeFixtures(D);
  const TLoadRow Rows[] = {
      {"HEIF cut inside its boxes", Cut(D, "one.heic", 300, "cut.heic"), -1, "HEIF: Invalid input: No 'meta' box"},
      {"WebP cut in its header", Cut(D, "one.webp", 20, "cut.webp"), -1,
       "WebP: the file structure cannot be read (damaged or cut short)"},
      {"DDS of an unknown coding", UnknownDds(D), -1,
       "DDS: four-character code 'ZZZ1' is not supported (DXT1-DXT5, ATI1/ATI2, BC4U/S, BC5U/S and DX10 are)"},
      {"DDS cut in its header", Cut(D, "one.dds", 100, "cut.dds"), -1,
       "DDS: the file ends inside the header (100 of 128 bytes)"},
      // These three said "imaging component: the imaging component has no
      // decoder for this content".
      {"DDS whose header size reads 116", Patched(D, "one.dds", 4, 116, "h116.dds"), -1,
       "DDS: header size 116, expected 124 (damaged or not a DDS file)"},
      {"HEIF whose major brand is damaged", Patched(D, "one.heic", 9, 'U', "brand.heic"), -1,
       "HEIF: the file type box's major brand 'hUic' is not a HEIF or AVIF brand (compatible brands: 'mif1', "
       "'heic', 'miaf'); a damaged or foreign file"},
      {"AVIF whose major brand is damaged", Patched(D, "one.avif", 9, 'U', "brand.avif"), -1,
       "HEIF: the file type box's major brand 'aUif' is not a HEIF or AVIF brand (compatible brands: 'avif', "
       "'mif1', 'miaf'); a damaged or foreign file"},
  };
  for (const TLoadRow& Row : Rows) ExpectLoadFails(Row);

  // HD Photo cut inside its directory: the reason names the directory; its
  // offset depends on the encoder.
  const std::string Jxr = Cut(D, "one.jxr", 100, "cut.jxr");
  const auto R = RunTool(LMR_IEDUMP_PROGRAM, {Jxr, D.file("jxr.pam")});
  EXPECT_EQ(R.exitCode, 1);
  EXPECT_EQ(R.err.rfind("iedump: " + Jxr + ": HD Photo: directory at offset ", 0), 0u) << R.err;
  EXPECT_NE(R.err.find("runs past the end of the file (100 bytes)"), std::string::npos) << R.err;
}

// A page past the count failed with "the file holds no image", or showed
// the last page as if it were the one asked (GIF, DCX): the reason names the
// page asked and the count, for every multi-page format through the front.
TEST(FailureReasons, PagePastTheCount) {
  TempDir D;
  MakeFixtures(D);
  auto Past = [](const char* Format, int Count) {
    return std::string(Format) + ": page 6 (index 5) was asked, but the file holds " + std::to_string(Count) +
           (Count == 1 ? " page" : " pages");
  };
  const TLoadRow Rows[] = {
      {"TIFF", D.file("two.tif"), 5, Past("TIFF", 2)},
      {"GIF", D.file("two.gif"), 5, Past("GIF", 2)},
      {"DCX", D.file("two.dcx"), 5, Past("DCX", 2)},
      {"animated WebP", D.file("two.webp"), 5, Past("WebP", 2)},
      {"single WebP", D.file("one.webp"), 5, Past("WebP", 1)},
      {"HEIF", D.file("one.heic"), 5, Past("HEIF", 1)},
      {"DDS", D.file("one.dds"), 5, Past("DDS", 1)},
      {"HD Photo", D.file("one.jxr"), 5, Past("HD Photo", 1)},
      {"single-page TIFF", D.file("one.tif"), 1, "TIFF: page 2 (index 1) was asked, but the file holds 1 page"},
      {"icon", D.file("two.ico"), 5, "ICO: image index 5 is outside the directory of 2 images"},
      {"PDF", D.file("two.pdf"), 5, "PDF: page 6 does not exist (the document has 2 pages)"},
      // Both showed their first picture for any page.
      {"two-picture MPO", D.file("two.mpo"), 5, Past("JPEG", 2)},
      {"PSD", D.file("one.psd"), 5, Past("PSD", 1)},
  };
  for (const TLoadRow& Row : Rows) ExpectLoadFails(Row);

  // An MPO counts its pictures, and page 1 is its second picture, as PIL
  // reads it.
  RunToolOk(lmrtest::kPython, {"-c",
                               "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]); im.seek(1); "
                               "im.convert('RGB').save(sys.argv[2])",
                               D.file("two.mpo"), D.file("mpo1.png")});
  TIEBitmap Second, Ref;
  TDerorIrIO IO(&Second), RefIO(&Ref);
  IO.Params().SetImageIndex(1);
  ASSERT_TRUE(IO.LoadFromFile(D.file("two.mpo"), true)) << IO.LastError();
  EXPECT_EQ(IO.Params().ImageCount(), 2);
  ASSERT_TRUE(RefIO.LoadFromFile(D.file("mpo1.png"), true)) << RefIO.LastError();
  ASSERT_EQ(Second.Width(), Ref.Width());
  ASSERT_EQ(Second.Height(), Ref.Height());
  int Differ = 0;
  for (int y = 0; y < Ref.Height(); ++y)
    for (int x = 0; x < Ref.Width(); ++x) Differ += !(Second.GetPixelRGB(x, y) == Ref.GetPixelRGB(x, y));
  EXPECT_EQ(Differ, 0);

  // The last page still loads, and a single-image format ignores the page.
  for (const char* File : {"two.tif", "two.gif", "two.dcx", "two.webp", "two.pdf", "two.mpo"})
    EXPECT_EQ(RunTool(LMR_IEDUMP_PROGRAM, {D.file(File), D.file("p.pam"), "--page", "1"}).exitCode, 0) << File;
  EXPECT_EQ(RunTool(LMR_IEDUMP_PROGRAM, {D.file("one.png"), D.file("p.pam"), "--page", "3"}).exitCode, 0);
}

// --lossless said "failed" for every file and --gps took a PNG for a JPEG
// with bad markers: each file's own reason, the file as it was.
TEST(FailureReasons, FileEditsSayWhy) {
  TempDir D;
  MakeFixtures(D);
  const std::string Png = D.file("png.jpg");  // a PNG under a JPEG name
  WriteFileBytes(Png, ReadFileBytes(D.file("one.png")));
  const std::string ReadOnly = D.file("ro.jpg");
  WriteFileBytes(ReadOnly, ReadFileBytes(D.file("photo.jpg")));
  ASSERT_EQ(::chmod(ReadOnly.c_str(), 0444), 0);
  const std::string Missing = D.file("gone.jpg");
  struct TRow {
    std::vector<std::string> Command;
    std::string Stderr;
  } Rows[] = {
      {{"--lossless", "rotate90", Png},
       "iedump: " + Png + ": JPEG: no start of image within the first 150 bytes; the file is not a JPEG\n"},
      {{"--lossless", "fliph", ReadOnly}, "iedump: " + ReadOnly + ": \"" + ReadOnly + "\" is read-only; it was left unchanged\n"},
      {{"--lossless", "rotate180", Missing},
       "iedump: " + Missing + ": Cannot open file \"" + Missing + "\". No such file or directory\n"},
      {{"--gps", "10", "20", Png},
       "iedump: " + Png + ": a position is written into JPEG and TIFF files only; this file holds Portable Network Graphics\n"},
      {{"--gps", "10", "20", ReadOnly}, "iedump: " + ReadOnly + ": \"" + ReadOnly + "\" is read-only; it was left unchanged\n"},
  };
  const std::vector<uint8_t> PngBytes = ReadFileBytes(Png), JpegBytes = ReadFileBytes(ReadOnly);
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Command[0] + " " + Row.Command.back());
    const auto R = RunTool(LMR_IEDUMP_PROGRAM, Row.Command);
    EXPECT_EQ(R.exitCode, 1);
    EXPECT_EQ(R.err, Row.Stderr);
  }
  EXPECT_EQ(ReadFileBytes(Png), PngBytes);
  EXPECT_EQ(ReadFileBytes(ReadOnly), JpegBytes);
  // A JPEG cut short is not turned (it was, exit 0, its missing part grey).
  const std::string Cut = D.file("cut.jpg");
  const std::vector<uint8_t> CutBytes = ReadFileBytes(lmrtest::FixturePath("lossless/jpeg-cut-at-600-of-1182.jpg"));
  WriteFileBytes(Cut, CutBytes);
  for (const char* Op : {"rotate90", "flipv"}) {
    const auto R = RunTool(LMR_IEDUMP_PROGRAM, {"--lossless", Op, Cut});
    EXPECT_EQ(R.exitCode, 1) << Op;
    EXPECT_EQ(R.err.rfind("iedump: " + Cut + ": JPEG: the file is damaged (", 0), 0u) << R.err;
    EXPECT_NE(R.err.find("so the file was not turned"), std::string::npos) << R.err;
    EXPECT_EQ(ReadFileBytes(Cut), CutBytes) << Op;
  }

  // A damaged EXIF block (a directory of 5 entries cut short) that a
  // position or a turn replaces is said, by both edits alike.
  const std::string Block("Exif\0\0II*\0\x08\0\0\0\x05\0\xff\xff\xff\xff", 20);
  std::vector<uint8_t> Damaged = JpegBytes;
  size_t At = 2;  // the photo's own EXIF segment gives way to the damaged one
  while (At + 4 < Damaged.size() && !(Damaged[At + 1] == 0xE1 && Damaged[At + 4] == 'E'))
    At += 2 + size_t(Damaged[At + 2] << 8 | Damaged[At + 3]);
  ASSERT_LT(At + 4, Damaged.size());
  Damaged.erase(Damaged.begin() + ptrdiff_t(At), Damaged.begin() + ptrdiff_t(At + 2 + (Damaged[At + 2] << 8 | Damaged[At + 3])));
  const uint8_t Head[] = {0xFF, 0xE1, 0, uint8_t(Block.size() + 2)};
  Damaged.insert(Damaged.begin() + ptrdiff_t(At), Block.begin(), Block.end());
  Damaged.insert(Damaged.begin() + ptrdiff_t(At), Head, Head + 4);
  for (const std::vector<std::string>& Edit : {std::vector<std::string>{"--gps", "10", "20"},
                                               std::vector<std::string>{"--lossless", "fliph"}}) {
    const std::string F = D.file("damaged.jpg");
    WriteFileBytes(F, Damaged);
    std::vector<std::string> Command = Edit;
    Command.push_back(F);
    const auto R = RunTool(LMR_IEDUMP_PROGRAM, Command);
    EXPECT_EQ(R.exitCode, 0) << Edit[0] << ": " << R.err;
    EXPECT_EQ(R.err.rfind("iedump: warning: " + F + ": JPEG: the file's EXIF block is damaged (", 0), 0u)
        << Edit[0] << ": " << R.err;
    EXPECT_NE(R.err.find("); it is replaced\n"), std::string::npos) << Edit[0] << ": " << R.err;
  }
}

// The reason a save onto a full stream leaves: the file and the system's
// cause, with the format in front.
std::string FullReason(const char* Format, const std::string& File) {
  return std::string(Format) + ": Cannot write file \"" + File + "\". No space left on device";
}

// An image whose coded pages need more than a few blocks of the disk.
void Noise(TIEBitmap& B) {
  B.Allocate(160, 120, ie24RGB);
  uint32_t V = 12345;
  for (int y = 0; y < B.Height(); ++y)
    for (int i = 0; i < B.RowLen(); ++i) B.GetScanLine(y)[i] = uint8_t((V = V * 1103515245u + 12345u) >> 24);
}

// Saves into a stream that takes no byte (/dev/full): the writers guessed
// ("the target took 0 of 100 bytes; the disk may be full"), said "Stream
// write error", or raised (PostScript, PDF, JPEG); each now fails through
// the abort flag with the file and the cause.
TEST(FailureReasons, FullStreamNamesFileAndCause) {
  struct TRow {
    int Type;
    const char* Format;
  } Rows[] = {{ftBMP, "BMP"}, {ftPNG, "PNG"},  {ftJPEG, "JPEG"},       {ftTIFF, "TIFF"}, {ftGIF, "GIF"},
              {ftPCX, "PCX"}, {ftTGA, "TGA"},  {ftPS, "PostScript"}, {ftPDF, "PDF"},   {ftICO, "ICO"}};
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Format);
    TIEBitmap B;
    Noise(B);
    TDerorIrIO IO(&B);
    TFileStream Full("/dev/full", fmOpenWrite);
    EXPECT_NO_THROW(IO.SaveToStream(Full, Row.Type));
    EXPECT_TRUE(IO.Aborting());
    EXPECT_EQ(IO.LastError(), FullReason(Row.Format, "/dev/full"));
  }
  // The multi-image writers likewise.
  TDerorIrMIO M;
  for (int i = 0; i < 2; ++i) {
    M.IEMBitmap()->AppendImage();
    TIEBitmap B;
    Noise(B);
    M.IEMBitmap()->SetImage(i, B);
  }
  TFileStream Full("/dev/full", fmOpenWrite);
  EXPECT_NO_THROW(M.SaveToStreamPS(Full, false));
  EXPECT_TRUE(M.Aborting());
  EXPECT_EQ(M.LastError(), FullReason("PostScript", "/dev/full"));
}

// ---- a full folder ----

// Fills the file system of Dir until it takes no more bytes.
void FillUp(const std::string& Dir) {
  TFileStream F(Dir + "/filler", fmCreate);
  const std::vector<uint8_t> Block(4096, 0);
  while (F.Write(Block.data(), int64_t(Block.size())) > 0) {
  }
}

// Runs Body in a child process that has its own mount namespace with a
// small tmpfs over Dir (gone with the child: nothing stays mounted); Body's
// lines come back. Empty with Skip set when this process may not mount.
std::vector<std::string> OnOwnTmpfs(const std::string& Dir, std::string& Skip,
                                    const std::function<std::vector<std::string>(const std::string&)>& Body) {
  int Pipe[2];
  if (::pipe(Pipe) != 0) return {};
  const pid_t Child = ::fork();
  if (Child == 0) {
    ::close(Pipe[0]);
    std::string Out;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", Dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k") != 0) {
      Out = std::string("\x01") + std::strerror(errno);
    } else {
      for (const std::string& L : Body(Dir)) Out += L + '\x1e';
    }
    (void)!::write(Pipe[1], Out.data(), Out.size());
    ::_exit(0);
  }
  ::close(Pipe[1]);
  std::string In;
  char Buf[4096];
  for (ssize_t n; (n = ::read(Pipe[0], Buf, sizeof Buf)) > 0;) In.append(Buf, size_t(n));
  ::close(Pipe[0]);
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  if (!In.empty() && In[0] == '\x01') {
    Skip = "a private mount namespace with a tmpfs needs root (" + In.substr(1) + ")";
    return {};
  }
  std::vector<std::string> Lines;
  for (size_t At = 0, End; (End = In.find('\x1e', At)) != std::string::npos; At = End + 1)
    Lines.push_back(In.substr(At, End - At));
  return Lines;
}

// Saves, lossless turns and GPS writes onto a full disk: the reason names
// the file and says the disk is full (the GPS write said "not a JPEG, a bad
// marker"), and a file that was there is byte for byte as it was.
TEST(FailureReasons, FullDiskNamesFileAndCause) {
  TempDir D;
  MakeFixtures(D);
  const std::string Full = D.file("full");
  ASSERT_EQ(::mkdir(Full.c_str(), 0755), 0);
  const std::string Photo = D.file("photo.jpg"), Tiff = D.file("one.tif");
  auto F = [&](const std::string& Name) { return Full + "/" + Name; };
  // One row per command: its arguments and the reason expected after
  // "iedump: FILE: ".
  struct TRow {
    std::vector<std::string> Command;
    std::string File, Reason;
  };
  std::vector<TRow> Rows;
  const std::pair<const char*, const char*> Saves[] = {
      {"bmp", "BMP"}, {"png", "PNG"}, {"jpg", "JPEG"}, {"tif", "TIFF"}, {"gif", "GIF"}, {"pcx", "PCX"},
      {"ppm", "PNM"}, {"dcx", "DCX"}, {"ico", "ICO"}, {"ps", "PostScript"}, {"pdf", "PDF"}};
  for (const auto& [Ext, Format] : Saves) {
    const std::string Out = F(std::string("new.") + Ext);
    Rows.push_back({{"--save", Out, Photo}, Out, FullReason(Format, Out)});
  }
  Rows.push_back({{"--save", F("kept.png"), Photo}, F("kept.png"), FullReason("PNG", F("kept.png"))});
  Rows.push_back({{"--lossless", "rotate90", F("turn.jpg")}, F("turn.jpg"), FullReason("JPEG", F("turn.jpg"))});
  Rows.push_back({{"--gps", "48.5", "9.25", F("gps.jpg")}, F("gps.jpg"),
                  "Cannot write file \"" + F("gps.jpg") + "\". No space left on device"});
  Rows.push_back({{"--gps", "48.5", "9.25", F("gps.tif")}, F("gps.tif"),
                  "Cannot write file \"" + F("gps.tif") + "\". No space left on device"});

  std::string Skip;
  const std::vector<std::string> Got = OnOwnTmpfs(Full, Skip, [&](const std::string&) {
    std::vector<std::string> Out;
    const std::vector<uint8_t> Jpeg = ReadFileBytes(Photo), Png = ReadFileBytes(D.file("one.png"));
    WriteFileBytes(F("kept.png"), Png);
    WriteFileBytes(F("turn.jpg"), Jpeg);
    WriteFileBytes(F("gps.jpg"), Jpeg);
    WriteFileBytes(F("gps.tif"), ReadFileBytes(Tiff));
    WriteFileBytes(F("doc.ps"), std::string("%!PS old\n"));
    // A multi-page document open before the disk fills.
    TIEBitmap B;
    Noise(B);
    TDerorIrIO IO(&B);
    IO.CreatePSFile(F("doc.ps"));
    FillUp(Full);
    for (const TRow& Row : Rows) {
      const auto R = RunTool(LMR_IEDUMP_PROGRAM, Row.Command);
      Out.push_back(std::to_string(R.exitCode) + " " + R.err);
    }
    // The component: a failed save raises nothing and keeps the reason; a
    // page of the open document likewise, and the document is not written;
    // a PDF document that cannot be put in place at Close likewise.
    bool Raised = false;
    try {
      IO.SaveToFile(F("direct.bmp"));
      Out.push_back(IO.LastError());
      IO.SaveToPS();
      Out.push_back(IO.LastError());
      IO.ClosePSFile();
      Out.push_back(IO.LastError());
      IO.CreatePDFFile(F("doc.pdf"));
      IO.SaveToPDF();
      IO.ClosePDFFile();
      Out.push_back(IO.Aborting() ? IO.LastError() : "no failure");
    } catch (const std::exception& E) {
      Raised = true;
      Out.push_back(std::string("raised: ") + E.what());
    }
    Out.push_back(Raised ? "raised" : "no exception");
    Out.push_back(ReadFileBytes(F("kept.png")) == Png ? "kept.png as it was" : "kept.png changed");
    Out.push_back(ReadFileBytes(F("turn.jpg")) == Jpeg ? "turn.jpg as it was" : "turn.jpg changed");
    Out.push_back(ReadFileBytes(F("gps.jpg")) == Jpeg ? "gps.jpg as it was" : "gps.jpg changed");
    Out.push_back(ReadFileBytes(F("gps.tif")) == ReadFileBytes(Tiff) ? "gps.tif as it was" : "gps.tif changed");
    Out.push_back(std::string(ReadFileBytes(F("doc.ps")).size() == 9 ? "doc.ps as it was" : "doc.ps changed"));
    return Out;
  });
  if (!Skip.empty()) GTEST_SKIP() << Skip;
  std::vector<std::string> Want;
  for (const TRow& Row : Rows) Want.push_back("1 iedump: " + Row.File + ": " + Row.Reason + "\n");
  Want.push_back(FullReason("BMP", F("direct.bmp")));
  Want.push_back(FullReason("PostScript", F("doc.ps")));
  Want.push_back(FullReason("PostScript", F("doc.ps")) + "; the document was not written");
  Want.push_back(FullReason("PDF", F("doc.pdf")));
  for (const char* Line : {"no exception", "kept.png as it was", "turn.jpg as it was", "gps.jpg as it was",
                           "gps.tif as it was", "doc.ps as it was"})
    Want.push_back(Line);
  ASSERT_EQ(Got.size(), Want.size());
  for (size_t i = 0; i < Want.size(); ++i) EXPECT_EQ(Got[i], Want[i]) << "line " << i;
}

}  // namespace
