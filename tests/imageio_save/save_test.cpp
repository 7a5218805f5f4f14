// The save side of TDerorIrIO: the save frame (atomic file replacement,
// stream headers, pixel-format rules), format selection, text export and the
// editing of single pages of multi-page files.
#include <gtest/gtest.h>

#include <filesystem>

#include <dirent.h>

#include <cstring>
#include <memory>

#include "codecs/raster/ieico.h"
#include "codecs/rewrite/jpegmetamerge.h"
#include "iebitmap.h"
#include "front/deroririo.h"
#include "front/iecounts.h"
#include "front/ieregistry.h"
#include "record/ieexif.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"
#include "rtlstreams.h"
#include "save_fixture.h"
#include "sysutils.h"
#include "fakeview.h"
#include "testsupport.h"

using lmrtest::ReadFileBytes;
using lmrtest::TempDir;
using lmrtest::WriteFileBytes;

namespace savetest {
namespace {

std::vector<std::string> FolderEntries(const std::string& Dir) {
  std::vector<std::string> Names;
  if (DIR* D = opendir(Dir.c_str())) {
    while (dirent* E = readdir(D))
      if (std::strcmp(E->d_name, ".") != 0 && std::strcmp(E->d_name, "..") != 0) Names.push_back(E->d_name);
    closedir(D);
  }
  return Names;
}

std::vector<uint8_t> Bytes(TMemoryStream& S) { return std::vector<uint8_t>(S.Memory(), S.Memory() + S.Size()); }

std::vector<std::string> Lines(const std::vector<uint8_t>& Data) {
  std::vector<std::string> Out;
  std::string Text(Data.begin(), Data.end());
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find("\r\n", Start);
    EXPECT_NE(End, std::string::npos) << "every line ends with CR LF";
    if (End == std::string::npos) break;
    Out.push_back(Text.substr(Start, End - Start));
    Start = End + 2;
  }
  return Out;
}

// ---- the file frame ----

// A failing writer never costs the user the file that was there; a new file
// is not created; the original exception type reaches the caller.
TEST_F(SaveTest, FailedFileSaveKeepsExistingFileAndCreatesNone) {
  TempDir Dir;
  TIEBitmap B;
  MakeImage(B, 4, 3);
  TDerorIrIO IO(&B);
  int Finished = 0;
  IO.OnFinishWork = [&](void*) { Finished++; };
  const std::string Target = Dir.file("old.png");
  WriteFileBytes(Target, std::string("precious content"));

  for (TWriterMode Mode : {wmAbort, wmThrow}) {
    SCOPED_TRACE(Mode);
    Log().Mode = Mode;
    Finished = 0;
    if (Mode == wmThrow)
      EXPECT_THROW(IO.SaveToFile(Target), EIEPNGException);
    else
      IO.SaveToFile(Target);
    EXPECT_TRUE(IO.Aborting());
    EXPECT_EQ(Finished, 1) << "completion is reported also on failure";
    const std::string Precious = "precious content";
    EXPECT_EQ(ReadFileBytes(Target), std::vector<uint8_t>(Precious.begin(), Precious.end()));
    if (Mode == wmThrow)
      EXPECT_THROW(IO.SaveToFileGIF(Dir.file("new.gif")), EIEPNGException);
    else
      IO.SaveToFileGIF(Dir.file("new.gif"));
    EXPECT_FALSE(FileExists(Dir.file("new.gif")));
  }
  EXPECT_EQ(FolderEntries(Dir.path()), std::vector<std::string>{"old.png"}) << "no temporary file is left";
}

TEST_F(SaveTest, SuccessfulFileSaveReplacesFileAndReportsAfterwards) {
  TempDir Dir;
  TIEBitmap B;
  MakeImage(B, 4, 3);
  TDerorIrIO IO(&B);
  const std::string Target = Dir.file("pic.gif");
  WriteFileBytes(Target, std::string("old"));
  std::vector<uint8_t> AtFinish;
  IO.OnFinishWork = [&](void*) { AtFinish = ReadFileBytes(Target); };
  IO.Params().FileName = "before";
  IO.Params().FileType = ftPNG;

  IO.SaveToFileGIF(Target);
  EXPECT_FALSE(IO.Aborting());
  EXPECT_EQ(ReadFileBytes(Target), Encode(B));
  EXPECT_EQ(AtFinish, Encode(B)) << "the finish event sees the new file in place";
  EXPECT_EQ(IO.Params().FileName, Target);
  EXPECT_EQ(IO.Params().FileType, ftGIF);

  TMemoryStream S;
  IO.Params().FileName = "kept";
  IO.SaveToStreamGIF(S);
  EXPECT_EQ(IO.Params().FileName, "kept");
  EXPECT_EQ(IO.Params().FileType, ftGIF);
  EXPECT_EQ(FolderEntries(Dir.path()).size(), 1u);
}

TEST_F(SaveTest, FileThatCannotBeCreatedRaisesAndLeavesAborting) {
  TIEBitmap B;
  MakeImage(B, 2, 2);
  TDerorIrIO IO(&B);
  EXPECT_THROW(IO.SaveToFileTIFF("/nonexistent-folder/x.tif"), EFCreateError);
  EXPECT_TRUE(IO.Aborting());
  EXPECT_EQ(IO.LastError(), "folder not found: /nonexistent-folder");
  EXPECT_EQ(Log().Calls, 0);
  // A format whose saver does not set Aborting before it creates the file
  // fails all the same.
  IO.SetAborting(false);
  EXPECT_THROW(IO.SaveToFileJpeg("/nonexistent-folder/x.jpg"), EFCreateError);
  EXPECT_TRUE(IO.Aborting());
}

TEST_F(SaveTest, NoImageRaisesBeforeAnythingHappens) {
  TDerorIrIO IO;
  IO.SetAttachedIEBitmap(nullptr);
  TMemoryStream S;
  EXPECT_THROW(IO.SaveToStreamPNG(S), EIEException);
  EXPECT_THROW(IO.SaveToFile("/tmp/never.png"), EIEException);
  EXPECT_EQ(S.Size(), 0);
}

// A writer entry that no codec has installed fails the save cleanly.
TEST_F(SaveTest, MissingWriterFailsCleanly) {
  IECodecs.WriteJpegStream = nullptr;
  TIEBitmap B;
  MakeImage(B, 2, 2);
  TDerorIrIO IO(&B);
  TMemoryStream S;
  IO.SaveToStreamJpeg(S);
  EXPECT_TRUE(IO.Aborting());
  EXPECT_EQ(S.Size(), 0);
  EXPECT_EQ(IO.LastError(), "JPEG: no writer is available");
  EXPECT_FALSE(IEWriterInstalled(ftJPEG));
  EXPECT_TRUE(IEWriterInstalled(ftGIF));
  // A writer that fails without a reason gets the front's; a success clears it.
  Log().Mode = wmAbort;
  IO.SaveToStreamGIF(S);
  EXPECT_EQ(IO.LastError(), "GIF: the image could not be written");
  Log().Mode = wmOk;
  IO.SaveToStreamGIF(S);
  EXPECT_EQ(IO.LastError(), "");
}

// ---- the stream frame ----

TEST_F(SaveTest, StreamHeaderFramesTheData) {
  TIEBitmap B;
  MakeImage(B, 5, 2);
  TDerorIrIO IO(&B);
  IO.StreamHeaders = true;
  for (auto [Kind, Save] : std::vector<std::pair<std::string, void (TDerorIrIO::*)(TStream&)>>{
           {"TIFF", &TDerorIrIO::SaveToStreamTIFF}, {"JFIF", &TDerorIrIO::SaveToStreamJpeg},
           {"PCX2", &TDerorIrIO::SaveToStreamPCX}}) {
    SCOPED_TRACE(Kind);
    TMemoryStream S;
    std::vector<uint8_t> Lead(100, 0xEE);
    S.WriteBuffer(Lead.data(), 100);
    (IO.*Save)(S);
    std::vector<uint8_t> All = Bytes(S);
    ASSERT_GT(All.size(), 112u);
    const int64_t N = (int64_t)All.size() - 112;
    EXPECT_EQ(S.Position(), 112 + N);
    EXPECT_EQ(std::string(All.begin() + 100, All.begin() + 104), Kind);
    EXPECT_EQ(All[104], 0);
    int32_t Len = All[108] | All[109] << 8 | All[110] << 16 | All[111] << 24;
    EXPECT_EQ(Len, N);
    if (Kind == "PCX2")
      EXPECT_EQ(All[112], 0x0A) << "the PCX writer's data follow the header";
    else
      EXPECT_EQ(std::vector<uint8_t>(All.begin() + 112, All.end()), Encode(B));
  }
  // Without StreamHeaders, and in files, there is no header.
  IO.StreamHeaders = false;
  TMemoryStream S;
  IO.SaveToStreamTIFF(S);
  EXPECT_EQ(Bytes(S), Encode(B));
}

TEST_F(SaveTest, AbortedPcxStreamSaveLeavesPlaceholder) {
  TIEBitmap B;
  MakeImage(B, 3, 1);
  TDerorIrIO IO(&B);
  IO.StreamHeaders = true;
  // A stream that takes the 12-byte header and nothing after it: the writer
  // fails on its first write.
  class FullStream : public TMemoryStream {
  public:
    int64_t Write(const void* Buffer, int64_t Count) override {
      return Size() >= 12 ? 0 : TMemoryStream::Write(Buffer, Count);
    }
  };
  FullStream S;
  IO.SaveToStreamPCX(S);
  EXPECT_TRUE(IO.Aborting());
  std::vector<uint8_t> All = Bytes(S);
  ASSERT_GE(All.size(), 12u);
  EXPECT_EQ(std::vector<uint8_t>(All.begin(), All.begin() + 12), std::vector<uint8_t>(12, 0));
}

TEST_F(SaveTest, DcxStreamSaveReplacesTheWholeStream) {
  TIEBitmap B;
  MakeImage(B, 3, 1);
  TDerorIrIO IO(&B);
  TMemoryStream S;
  S.WriteBuffer("other data", 10);
  IO.SaveToStreamDCX(S);
  EXPECT_FALSE(IO.Aborting()) << IO.LastError();
  TMemoryStream Fresh;
  IO.SaveToStreamDCX(Fresh);
  EXPECT_EQ(Bytes(S), Bytes(Fresh));
}

// Pixel-format rules: the JPEG saver converts the attached image, the TIFF
// saver keeps it; the PXM file saver keeps 16-bit RGB. (The PXM and PCX
// writers are the real ones, which the log does not see.)
TEST_F(SaveTest, PixelFormatRules) {
  struct Row {
    TIEPixelFormat From;
    void (TDerorIrIO::*Save)(const std::string&);
    TIEPixelFormat Written;
    bool Logged = true;
  } Rows[] = {
      {ieCMYK, &TDerorIrIO::SaveToFileJpeg, ie24RGB},        {ieCMYK, &TDerorIrIO::SaveToFileTIFF, ieCMYK},
      {ie1g, &TDerorIrIO::SaveToFileJpeg, ie1g},             {ie48RGB, &TDerorIrIO::SaveToFilePXM, ie48RGB, false},
      {ie8g, &TDerorIrIO::SaveToFilePCX, ie24RGB, false},    {ie48RGB, &TDerorIrIO::SaveToFileJ2K, ie48RGB},
      {ie8g, &TDerorIrIO::SaveToFileJ2K, ie24RGB},
  };
  TempDir Dir;
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.From);
    TIEBitmap B;
    MakeImage(B, 4, 4, R.From);
    TDerorIrIO IO(&B);
    (IO.*R.Save)(Dir.file("out"));
    EXPECT_FALSE(IO.Aborting());
    if (R.Logged) { EXPECT_EQ(Log().LastFormat, R.Written); }
    EXPECT_EQ(B.PixelFormat(), R.Written) << "the attached image keeps the converted format";
  }
  TIEBitmap B;
  MakeImage(B, 4, 4, ie48RGB);
  TDerorIrIO IO(&B);
  TMemoryStream S;
  IO.SaveToStreamPXM(S);
  EXPECT_EQ(B.PixelFormat(), ie24RGB) << "the stream saver converts 16-bit RGB";
}

TEST_F(SaveTest, IcoSizes) {
  TempDir Dir;
  TIEBitmap B;
  MakeImage(B, 20, 10);
  TDerorIrIO IO(&B);
  TMemoryStream S;
  IO.SaveToStreamICO(S);
  S.SetPosition(0);
  EXPECT_EQ(IcoImageCount(S), 0) << "the stream saver passes no entry";
  IO.SaveToFileICO(Dir.file("a.ico"));
  EXPECT_EQ(IcoFileImageCount(Dir.file("a.ico")), 1);
  TDerorIrIO Back;
  ASSERT_TRUE(Back.LoadFromFileICO(Dir.file("a.ico"))) << Back.LastError();
  EXPECT_EQ(Back.GetIEBitmap()->Width(), 20);
  EXPECT_EQ(Back.GetIEBitmap()->Height(), 10);
  EXPECT_EQ(Back.Params().BitsPerSample * Back.Params().SamplesPerPixel, 24);
  EXPECT_EQ(IO.Params().ICO_Sizes[0], (TIOICOSize{20, 10}));
  IO.Params().ICO_Sizes[1] = {16, 16};
  TMemoryStream S2;
  IO.SaveToStreamICO(S2);
  S2.SetPosition(0);
  EXPECT_EQ(IcoImageCount(S2), 2);
}

TEST_F(SaveTest, PsdLargeDocumentFollowsExtension) {
  TempDir Dir;
  TIEBitmap B;
  MakeImage(B, 2, 2);
  TDerorIrIO IO(&B);
  IO.SaveToFilePSD(Dir.file("a.PSB"));
  EXPECT_TRUE(IO.Params().PSD_LargeDocumentFormat);
  TMemoryStream S;
  IO.SaveToStreamPSD(S);
  EXPECT_TRUE(IO.Params().PSD_LargeDocumentFormat);
  IO.SaveToFilePSD(Dir.file("a.psd"));
  EXPECT_FALSE(IO.Params().PSD_LargeDocumentFormat);
}

TEST_F(SaveTest, DicomRefusesOtherPixelFormatsAndStillFinishes) {
  TIEBitmap B;
  MakeImage(B, 2, 2, ie48RGB);
  TDerorIrIO IO(&B);
  int Finished = 0;
  IO.OnFinishWork = [&](void*) { Finished++; };
  TMemoryStream S;
  try {
    IO.SaveToStreamDICOM(S);
    FAIL() << "no exception";
  } catch (const EIEException& E) {
    EXPECT_EQ(E.Message, "DICOM saving: unsupported pixel format");
  }
  EXPECT_EQ(Finished, 1);
  TIEBitmap G;
  MakeImage(G, 3, 2, ie8g);
  TDerorIrIO IO2(&G);
  IO2.SaveToStreamDICOM(S);
  EXPECT_EQ(IO2.Params().BitsPerSample, 8);
  EXPECT_EQ(IO2.Params().SamplesPerPixel, 1);
  EXPECT_EQ(IO2.Params().Width(), 3);
}

TEST_F(SaveTest, AlphaChannelBecomesMask) {
  TIEBitmap B;
  MakeImage(B, 2, 2);
  TDerorIrIO IO(&B);
  TMemoryStream S;
  IO.SaveToStreamPNG(S);
  EXPECT_FALSE(Log().LastHadMask);
  B.AlphaChannel()->Fill(128);
  IO.SaveToStreamPNG(S);
  EXPECT_TRUE(Log().LastHadMask);
  // The Targa writer keeps the mask as the file's alpha channel.
  TMemoryStream T;
  IO.SaveToStreamTGA(T);
  T.SetPosition(0);
  TDerorIrIO Back;
  ASSERT_TRUE(Back.LoadFromStreamTGA(T)) << Back.LastError();
  ASSERT_TRUE(Back.GetIEBitmap()->HasAlphaChannel());
  EXPECT_EQ(Back.GetIEBitmap()->AlphaChannel()->GetScanLine(1)[1], 128);
}

TEST_F(SaveTest, SetIOParamsFromPixelFormat) {
  struct Row {
    TIEPixelFormat Format;
    int BPS, SPP;
    TIOJPEGColorspace Jpeg;
    TIOTIFFPhotometInterpret Tiff;
  } Rows[] = {
      {ie1g, 1, 1, ioJPEG_GRAYLEV, ioTIFF_BLACKISZERO}, {ie8p, 8, 1, ioJPEG_YCbCr, ioTIFF_RGBPALETTE},
      {ie16g, 16, 1, ioJPEG_GRAYLEV, ioTIFF_BLACKISZERO}, {ieCMYK, 8, 4, ioJPEG_CMYK, ioTIFF_CMYK},
      {ie48RGB, 16, 3, ioJPEG_YCbCr, ioTIFF_RGB},       {ieCIELab, 8, 3, ioJPEG_YCbCr, ioTIFF_CIELAB},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Format);
    TIEBitmap B;
    MakeImage(B, 2, 2, R.Format);
    TDerorIrIO IO(&B);
    IO.SetIOParamsFromPixelFormat(ftTIFF);
    EXPECT_EQ(IO.Params().BitsPerSample, R.BPS);
    EXPECT_EQ(IO.Params().SamplesPerPixel, R.SPP);
    EXPECT_EQ(IO.Params().JPEG_ColorSpace, R.Jpeg);
    EXPECT_EQ(IO.Params().TIFF_JPEGColorSpace, R.Jpeg);
    EXPECT_EQ(IO.Params().TIFF_PhotometInterpret, R.Tiff);
  }
  TIEBitmap B;
  MakeImage(B, 2, 2, ie48RGB);
  TDerorIrIO IO(&B);
  IO.SetIOParamsFromPixelFormat(ftGIF);
  EXPECT_EQ(IO.Params().BitsPerSample, 8) << "GIF and PCX cap the depth";
  B.SetPixelFormat(ie32RGB);
  IO.SetIOParamsFromPixelFormat(ftPCX);
  EXPECT_EQ(IO.Params().SamplesPerPixel, 3);
  EXPECT_TRUE(IO.Params().BMP_HandleTransparency);
}

// ---- format selection ----

TEST_F(SaveTest, FormatFromExtension) {
  TDerorIrIO IO;
  struct Row {
    const char* Name;
    int Type;
  } Rows[] = {
      {"a.JPEG", ftJPEG}, {"a.jfif", ftJPEG}, {"a.g3n", ftTIFF},  {"a.xif", ftTIFF} /* registry */,
      {"a.win", ftTGA},   {"a.pix", ftTGA} /* registry */,         {"a.psb", ftPSD},  {"a.dcm", ftDICOM},
      {"a.nef", ftRAW},   {"a.cur", ftCUR}, {"a.avi", 0},           {"a.unknown", 0},  {"noext", 0},
      {"a.pdf", ftPDF},   {"a.ien", ftLayers},
  };
  for (const Row& R : Rows) EXPECT_EQ(IO.FormatFromExtension(R.Name, false, true), R.Type) << R.Name;
  EXPECT_EQ(IO.FormatFromExtension("a.avi", true, true), ftAVI);
  EXPECT_EQ(IO.FormatFromExtension("a.xif", false, false), 0) << "the save lists have no XIF";
  IEGetGlobalSettings().SetWICFileTypes("*.JPG;*.XYZ");
  EXPECT_EQ(IO.FormatFromExtension("a.jpg", false, true), ftWIC);
  EXPECT_EQ(IO.FormatFromExtension("a.jpeg", false, true), ftJPEG);
}

TEST_F(SaveTest, SaveToFileChoosesTheFormat) {
  TempDir Dir;
  TIEBitmap B;
  MakeImage(B, 2, 2);
  TDerorIrIO IO(&B);
  auto Type = [&](const std::string& Name, int ImageFormat = 0) {
    IO.SaveToFile(Dir.file(Name), ImageFormat);
    EXPECT_FALSE(IO.Aborting()) << Name;
    EXPECT_TRUE(FileExists(Dir.file(Name))) << Name;
    return IO.Params().FileType;
  };
  EXPECT_EQ(Type("a.JPEG"), ftJPEG);
  IO.Params().FileType = ftPNG;
  EXPECT_EQ(Type("b.unknownext"), ftPNG);
  IO.Params().FileType = ftPNG;
  EXPECT_EQ(Type("c.avi"), ftPNG) << "video is not a save format";
  IO.Params().FileType = 0;
  EXPECT_EQ(Type("d.unknownext"), ftJPEG);
  EXPECT_EQ(Type("e.png", ftBMP), ftBMP) << "an explicit format wins over the extension";

  // Through the system imaging component, with the type of the extension.
  IEGetGlobalSettings().SetWICFileTypes("*.JPG");
  IO.SaveToFile(Dir.file("f.jpg"));
  EXPECT_FALSE(IO.Aborting());
  EXPECT_EQ(Log().LastFileType, ftJPEG);
  EXPECT_EQ(IO.Params().FileType, ftJPEG);
  EXPECT_EQ(IEGetGlobalSettings().GetWICFileTypes(), "*.JPG") << "the global list is left alone";

  // Nothing for an empty name.
  int Calls = Log().Calls;
  IO.SaveToFile("");
  EXPECT_EQ(Log().Calls, Calls);
}

// Types whose registry entry has no writer, and built-in types without a
// saver of their own, fail without writing.
TEST_F(SaveTest, TypesWithoutWriterFail) {
  TempDir Dir;
  TIEBitmap B;
  MakeImage(B, 2, 2);
  TDerorIrIO IO(&B);
  for (int T : {ftCUR, ftRAW, ftBMPRAW, ftALL, 12345}) {
    SCOPED_TRACE(T);
    TMemoryStream S;
    IO.SetAborting(false);
    IO.SaveToStream(S, T);
    EXPECT_TRUE(IO.Aborting());
    EXPECT_EQ(S.Size(), 0);
    IO.SetAborting(false);
    IO.SaveToFile(Dir.file("x.out"), T);
    EXPECT_TRUE(IO.Aborting());
  }
  EXPECT_TRUE(FolderEntries(Dir.path()).empty());
  // PostScript comes from the document writers.
  TMemoryStream S;
  IO.SetAborting(false);
  IO.SaveToStream(S, ftPS);
  EXPECT_FALSE(IO.Aborting()) << IO.LastError();
  EXPECT_EQ(std::string((const char*)S.Memory(), 4), "%!PS");
}

TEST_F(SaveTest, RegistryWriterOfAnAddedFormat) {
  constexpr int ftTest = 250;
  RegisterFormatInfo(std::make_unique<TIEFileFormatInfo>(
      ftTest, "Test", "TSTX", false, 0, nullptr,
      [](TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Pr) {
        EXPECT_EQ(P.FileType, 250);
        WritePlain(S, B, P, Pr);
      },
      nullptr));
  TempDir Dir;
  TIEBitmap B;
  MakeImage(B, 2, 2, ieCMYK);
  TDerorIrIO IO(&B);
  IO.SaveToFile(Dir.file("z.tstx"));
  RemoveFormatInfo(ftTest);
  EXPECT_FALSE(IO.Aborting());
  EXPECT_EQ(B.PixelFormat(), ie24RGB);
  EXPECT_EQ(ReadFileBytes(Dir.file("z.tstx")), Encode(B));
  EXPECT_EQ(IO.Params().FileType, ftTest);
}

// ---- text export ----

TEST_F(SaveTest, PascalAndHexText) {
  TIEBitmap B;
  MakeImage(B, 1, 1);
  TDerorIrIO IO(&B);
  IO.Params().FileName = "/some/dir/img.bmp";
  Log().Payload = {0x01, 0xAB, 0xFF};
  TMemoryStream S;
  IO.SaveToText(S, ftBMP, ietfPascal);
  EXPECT_EQ(Lines(Bytes(S)), (std::vector<std::string>{"const", "  img_bmp_Size = 3;",
                                                        "  img_bmp : array [0..img_bmp_Size - 1] of byte = (",
                                                        "    $01,$AB,$FF);"}));

  Log().Payload.assign(100, 0x5A);
  TMemoryStream H;
  IO.SaveToText(H, ftBMP, ietfHex);
  std::vector<std::string> L = Lines(Bytes(H));
  ASSERT_GE(L.size(), 3u);
  EXPECT_EQ(L[0], "\\\\ Size=100");
  size_t Elements = 0;
  for (size_t i = 1; i < L.size(); i++) {
    EXPECT_LE(L[i].size(), 75u);
    Elements += (L[i].size() + 1) / 5;
  }
  EXPECT_EQ(Elements, 100u);
  EXPECT_EQ(L.back().substr(L.back().size() - 5), ",0x5A");
}

TEST_F(SaveTest, Base64TextLinesAndRoundTrip) {
  TIEBitmap B;
  MakeImage(B, 1, 1);
  TDerorIrIO IO(&B);
  for (size_t n : {57u, 58u}) {
    Log().Payload.assign(n, 0);
    TMemoryStream S;
    IO.SaveToText(S, ftBMP, ietfBase64);
    std::vector<std::string> L = Lines(Bytes(S));
    if (n == 57) {
      EXPECT_EQ(L, std::vector<std::string>{std::string(76, 'A')});
    } else {
      ASSERT_EQ(L.size(), 2u);
      EXPECT_EQ(L[1], "AA==");
    }
  }
  Log().Payload.clear();

  // A larger image through a real lossless writer and reader (PCX, found by
  // its content): the text reloads to the same pixels.
  TempDir Dir;
  TIEBitmap Src;
  MakeImage(Src, 40, 30);
  TDerorIrIO Out(&Src);
  Out.SaveToText(Dir.file("img.txt"), ftPCX, ietfBase64);
  ASSERT_FALSE(Out.Aborting());
  EXPECT_EQ(Out.Params().FileName, Dir.file("img.txt"));
  EXPECT_GT(Lines(ReadFileBytes(Dir.file("img.txt"))).size(), 30u);
  TIEBitmap Back;
  TDerorIrIO In(&Back);
  In.LoadFromText(Dir.file("img.txt"), ietfBase64);
  ASSERT_FALSE(In.Aborting());
  EXPECT_EQ(Encode(Back), Encode(Src));
}

TEST_F(SaveTest, FailedSaveExportsNoText) {
  TempDir Dir;
  TIEBitmap B;
  MakeImage(B, 2, 2);
  TDerorIrIO IO(&B);
  Log().Mode = wmAbort;
  TMemoryStream S;
  IO.SaveToText(S, ftPNG, ietfBase64);
  EXPECT_TRUE(IO.Aborting());
  EXPECT_EQ(S.Size(), 0);
  WriteFileBytes(Dir.file("t.txt"), std::string("old text"));
  IO.SaveToText(Dir.file("t.txt"), ftPNG, ietfHex);
  EXPECT_EQ(ReadFileBytes(Dir.file("t.txt")).size(), 8u);
}

TEST_F(SaveTest, AsciiArtFollowsTheRamp) {
  TIEBitmap B;
  B.Allocate(10, 2, ie24RGB);
  // Row 0: one grey per ramp step; row 1: pure red, green, blue.
  const uint8_t Greys[10] = {0, 29, 57, 86, 114, 142, 171, 199, 227, 255};
  for (int x = 0; x < 10; x++) std::memset(B.GetScanLine(0) + 3 * x, Greys[x], 3);
  std::memset(B.GetScanLine(1), 0, 30);
  B.GetScanLine(1)[2] = 255;  // red
  B.GetScanLine(1)[4] = 255;  // green
  B.GetScanLine(1)[6] = 255;  // blue
  TDerorIrIO IO(&B);
  TMemoryStream S;
  IO.SaveToText(S, 0, ietfASCIIArt);
  std::vector<std::string> L = Lines(Bytes(S));
  ASSERT_EQ(L.size(), 2u);
  EXPECT_EQ(L[0], "W@#*+:.,  ");
  // red 255*21/100 = 53 -> 1; green 180 -> 6; blue 20 -> 0.
  EXPECT_EQ(L[1], "@.WWWWWWWW");

  // Weights that add up to more than 100 stay on the ramp.
  IEGetGlobalSettings().SetRedToGrayCoef(300);
  TMemoryStream S2;
  IO.SaveToText(S2, 0, ietfASCIIArt);
  EXPECT_EQ(Lines(Bytes(S2))[1].substr(0, 1), " ");

  TIEBitmap G;
  MakeImage(G, 3, 1, ie8g);
  TDerorIrIO IOG(&G);
  TMemoryStream S3;
  IOG.SaveToText(S3, 0, ietfASCIIArt);
  EXPECT_EQ(G.PixelFormat(), ie24RGB) << "the image is converted for the export";
}

// The grey weights of the global settings are the ones every grey
// conversion of the bitmap layer uses.
TEST_F(SaveTest, GreyWeightsAreOneSetting) {
  TIEDerorIrGlobalSettings& G = IEGetGlobalSettings();
  G.SetRedToGrayCoef(0);
  G.SetGreenToGrayCoef(0);
  G.SetBlueToGrayCoef(100);
  TIEBitmap B;
  B.Allocate(1, 1, ie24RGB);
  const uint8_t BlueGreenRed[3] = {200, 90, 40};
  std::memcpy(B.GetScanLine(0), BlueGreenRed, 3);
  B.SetPixelFormat(ie8g);
  EXPECT_EQ(B.GetScanLine(0)[0], 200);
  EXPECT_EQ(IEGrayValue(IECreateRGB(40, 90, 200)), 200);
}

// ---- multi-page editing ----

TEST_F(SaveTest, InsertToFileGIFGrowsTheLogicalScreen) {
  TempDir Dir;
  TIEBitmap B;
  MakeImage(B, 120, 80);
  TDerorIrIO IO(&B);
  IO.Params().GIF_WinWidth = 100;
  IO.Params().GIF_WinHeight = 100;
  IO.Params().GIF_XPos = 10;
  IO.Params().SetGIF_ImageIndex(1);
  const std::string F = Dir.file("anim.gif");
  WriteFileBytes(F, Pages("xy"));
  EXPECT_EQ(IO.InsertToFileGIF(F), 3);
  EXPECT_EQ(IO.Params().GIF_WinWidth, 130);
  EXPECT_EQ(IO.Params().GIF_WinHeight, 100);
  EXPECT_EQ(ReadFileBytes(F), Pages("xqy"));
  // Not a GIF: left alone.
  WriteFileBytes(F, std::string("not a gif"));
  EXPECT_EQ(IO.InsertToFileGIF(F), 0);
  EXPECT_EQ(ReadFileBytes(F).size(), 9u);
}

TEST_F(SaveTest, ReplacePagesAndFailedInsertKeepsOldPage) {
  TempDir Dir;
  TIEBitmap B;
  MakeImage(B, 3, 3);  // page letter 'd'
  TDerorIrIO IO(&B);
  IO.Params().SetImageIndex(1);
  const std::string Gif = Dir.file("a.gif"), Tif = Dir.file("a.tif");

  WriteFileBytes(Gif, Pages("xyz"));
  EXPECT_EQ(IO.ReplaceFileGIF(Gif), 3);
  EXPECT_EQ(ReadFileBytes(Gif), Pages("xdz"));
  WriteFileBytes(Tif, Pages("xyz"));
  EXPECT_EQ(IO.ReplaceFileTIFF(Tif), 3);
  EXPECT_EQ(ReadFileBytes(Tif), Pages("xdz"));
  EXPECT_EQ(IO.InsertToFileTIFF(Tif), 4);
  EXPECT_EQ(ReadFileBytes(Tif), Pages("xddz"));

  for (TWriterMode Mode : {wmAbort, wmThrow}) {
    SCOPED_TRACE(Mode);
    Log().Mode = Mode;
    WriteFileBytes(Gif, Pages("xyz"));
    WriteFileBytes(Tif, Pages("xyz"));
    if (Mode == wmAbort) {
      EXPECT_EQ(IO.ReplaceFileGIF(Gif), 0);
      EXPECT_EQ(IO.ReplaceFileTIFF(Tif), 0);
    } else {
      EXPECT_ANY_THROW(IO.ReplaceFileGIF(Gif));
      EXPECT_ANY_THROW(IO.ReplaceFileTIFF(Tif));
    }
    EXPECT_TRUE(IO.Aborting());
    EXPECT_EQ(ReadFileBytes(Gif), Pages("xyz"));
    EXPECT_EQ(ReadFileBytes(Tif), Pages("xyz"));
  }
  // The DCX writer refuses a file that is not a DCX: the file stays as it was.
  const std::string Dcx = Dir.file("a.dcx");
  WriteFileBytes(Dcx, Pages("xyz"));
  IO.SetAborting(false);
  IO.InsertToFileDCX(Dcx);
  EXPECT_TRUE(IO.Aborting());
  EXPECT_EQ(ReadFileBytes(Dcx), Pages("xyz"));
  EXPECT_EQ(FolderEntries(Dir.path()).size(), 3u) << "no working copy is left";
}

TEST_F(SaveTest, InsertToFileDCXKeepsFileName) {
  TempDir Dir;
  TIEBitmap B;
  MakeImage(B, 4, 1);  // 'e'
  TDerorIrIO IO(&B);
  IO.Params().FileName = "kept";
  IO.Params().SetImageIndex(0);
  const std::string F = Dir.file("a.dcx");
  {
    TIEBitmap First;
    MakeImage(First, 3, 2);
    TDerorIrIO One(&First);
    One.SaveToFileDCX(F);
    ASSERT_FALSE(One.Aborting()) << One.LastError();
  }
  IO.InsertToFileDCX(F);
  EXPECT_FALSE(IO.Aborting()) << IO.LastError();
  EXPECT_EQ(DcxFileImageCount(F), 2);
  TDerorIrIO Back;
  Back.Params().SetImageIndex(0);
  ASSERT_TRUE(Back.LoadFromFile(F)) << Back.LastError();
  EXPECT_EQ(Back.GetIEBitmap()->Width(), 4) << "the new page comes first";
  EXPECT_EQ(IO.Params().FileName, "kept");
  EXPECT_THROW(IO.InsertToFileDCX(Dir.file("missing.dcx")), EFOpenError);
  EXPECT_TRUE(IO.Aborting());
}

// The TIFF that begins at the stream's position is edited there; the data in
// front of it stays, and a failed insert leaves the stream as it was.
TEST_F(SaveTest, ReplaceStreamTIFFAtItsPosition) {
  TIEBitmap B;
  MakeImage(B, 3, 3);  // 'd'
  TDerorIrIO IO(&B);
  IO.Params().SetImageIndex(0);
  TMemoryStream S;
  S.WriteBuffer("HEAD", 4);
  std::vector<uint8_t> P = Pages("xyz");
  S.WriteBuffer(P.data(), (int64_t)P.size());
  S.SetPosition(4);
  EXPECT_EQ(IO.ReplaceStreamTIFF(S), 3);
  std::vector<uint8_t> Want = {'H', 'E', 'A', 'D'};
  std::vector<uint8_t> Tail = Pages("dyz");
  Want.insert(Want.end(), Tail.begin(), Tail.end());
  EXPECT_EQ(Bytes(S), Want);

  Log().Mode = wmAbort;
  S.SetPosition(4);
  EXPECT_EQ(IO.ReplaceStreamTIFF(S), 0);
  EXPECT_EQ(Bytes(S), Want);

  Log().Mode = wmOk;
  TMemoryStream T;
  T.WriteBuffer(P.data(), (int64_t)P.size());
  EXPECT_EQ(IO.InsertToStreamTIFF(T), 4) << "the stream insert starts at position 0";
  EXPECT_EQ(Bytes(T), Pages("dxyz"));
}

// ---- asynchronous mode ----

TEST_F(SaveTest, AsynchronousSavesRunOnAWorker) {
  TempDir Dir;
  TIEBitmap B;
  MakeImage(B, 8, 8);
  TDerorIrIO IO(&B);
  IO.SetAsyncMode(true);
  std::atomic<int> Finished{0};
  IO.OnFinishWork = [&](void*) { Finished++; };
  IO.SaveToFilePNG(Dir.file("a.png"));
  IO.WaitThreads(false);
  EXPECT_EQ(IO.InsertToFileTIFF(Dir.file("missing.tif")), -1);
  IO.WaitThreads(false);
  EXPECT_TRUE(IO.Aborting());
  TMemoryStream Text;
  IO.SaveToText(Text, ftPNG, ietfBase64);
  IO.WaitThreads(false);
  EXPECT_EQ(Finished, 3) << "every worker reports completion, also the failing one";
  EXPECT_EQ(ReadFileBytes(Dir.file("a.png")), Encode(B));
  EXPECT_GT(Text.Size(), 0) << "the text export ran whole on the worker";
}

}  // namespace
}  // namespace savetest

namespace savetest {
namespace {

std::vector<uint8_t> MarkerBytes(TIEMarkerList& M, int i) {
  return std::vector<uint8_t>(M.GetMarkerData(i), M.GetMarkerData(i) + M.GetMarkerLength(i));
}

// Before the JPEG writer runs, the marker list follows the parameters:
// IPTC, EXIF (through the EXIF block builder), XMP and annotations.
TEST_F(SaveTest, JpegMarkersFollowTheParameters) {
  TIEBitmap B;
  MakeImage(B, 2, 2);
  TDerorIrIO IO(&B);
  TIOParams& P = IO.Params();
  TIEMarkerList& M = P.JPEG_MarkerList;
  const std::vector<uint8_t> OldXmp = BuildXmpBlock("<old/>");
  const std::string OldExif("Exif\0\0old", 9), OldIptc("8BIM old");
  M.AddMarker(JPEG_APP1, OldExif.data(), (int32_t)OldExif.size());
  M.AddMarker(JPEG_APP13, OldIptc.data(), (int32_t)OldIptc.size());
  M.AddMarker(JPEG_APP1, OldXmp.data(), (int32_t)OldXmp.size());
  M.AddMarker(JPEG_COM, "note", 4);

  P.SetXMP_Info("<new/>");
  P.IPTC_Info.AddStringItem(2, 120, "caption");
  P.IPTC_Info.SetUserChanged(true);
  P.EXIF_HasEXIFData = false;
  TMemoryStream S;
  IO.SaveToStreamJpeg(S);  // no EXIF in the parameters: the EXIF block read with the image stays
  ASSERT_EQ(M.Count(), 4);
  EXPECT_EQ(M.GetMarkerType(0), JPEG_APP1);
  EXPECT_EQ(MarkerBytes(M, 0), std::vector<uint8_t>(OldExif.begin(), OldExif.end()));
  EXPECT_EQ(M.GetMarkerType(1), JPEG_APP13);
  // The segment's one resource: the records, with their version.
  EXPECT_EQ(MarkerBytes(M, 1), PhotoshopBlockWithIptc({}, P.IPTC_Info));
  const std::vector<uint8_t> Records = P.IPTC_Info.SaveToStandardBuffer(false);
  ASSERT_EQ(MarkerBytes(M, 1).size(), 26 + Records.size());
  EXPECT_TRUE(std::equal(Records.begin(), Records.end(), MarkerBytes(M, 1).begin() + 26));
  EXPECT_EQ(M.GetMarkerType(2), JPEG_COM);
  EXPECT_EQ(MarkerBytes(M, 3), BuildXmpBlock("<new/>"));

  // EXIF in the parameters: the block is rebuilt by the EXIF block builder,
  // which writes it with the TIFF writer of the codec table (the real one:
  // the fixture's stand-in serves only the front's TIFF saves).
  P.EXIF_HasEXIFData = true;
  std::vector<uint8_t> NewExif;
  ASSERT_TRUE(BuildExifSegment(P, NewExif));
  P.IPTC_Info.Clear();
  P.IPTC_Info.SetUserChanged(true);
  P.SetXMP_Info("");
  IO.SaveToStreamJpeg(S);
  ASSERT_EQ(M.Count(), 2) << "IPTC and XMP removed, EXIF rebuilt";
  EXPECT_EQ(M.GetMarkerType(0), JPEG_COM);
  EXPECT_EQ(MarkerBytes(M, 1), NewExif);
}

// A picture loaded from a multi-picture JPEG and saved under another name
// leaves the parameters describing the file written, a picture of its own:
// saved again over that file, it is not refused as the multi-picture source.
TEST(SaveMultiPicture, SourceSavedAgainUnderItsNewName) {
  TempDir Dir;
  TIEBitmap B;
  TDerorIrIO IO(&B);
  // Over the multi-picture file itself the library refuses, the file as it was.
  const std::string Mpo = Dir.file("two.mpo");
  std::filesystem::copy_file(lmrtest::FixturePath("lossless/two-images.mpo"), Mpo);
  std::filesystem::permissions(Mpo, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  const std::vector<uint8_t> Before = ReadFileBytes(Mpo);
  ASSERT_TRUE(IO.LoadFromFile(Mpo, true)) << IO.LastError();
  IO.SaveToFile(Mpo);
  EXPECT_TRUE(IO.Aborting());
  EXPECT_NE(IO.LastError().find("the file holds 2 pictures (an MP index) and a save writes picture 1 alone"),
            std::string::npos)
      << IO.LastError();
  EXPECT_EQ(ReadFileBytes(Mpo), Before);
  ASSERT_TRUE(IO.LoadFromFile(Mpo, true)) << IO.LastError();
  const std::string Out = Dir.file("first.jpg");
  IO.SaveToFile(Out);
  ASSERT_FALSE(IO.Aborting()) << IO.LastError();
  ASSERT_EQ(IO.LastWarnings().size(), 1u);
  IO.SaveToFile(Out);
  EXPECT_FALSE(IO.Aborting()) << IO.LastError();
  EXPECT_TRUE(IO.LastWarnings().empty());
}

// A save with fewer bits per sample than the picture's file had says so: the
// colour of a 16-bit PNG is read with 8, a JPEG takes a 16-bit picture down
// to 8. A writer that keeps the 16 bits, and an 8-bit file, say nothing.
TEST(SaveDepth, FewerBitsThanTheFileAreSaid) {
  TempDir Dir;
  const std::string Png16 = Dir.file("deep.png");
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "4x3", "gradient:red-blue", "-depth", "16", "PNG48:" + Png16});
  const std::string Png8 = Dir.file("flat.png");
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "4x3", "gradient:red-blue", "-depth", "8", "PNG24:" + Png8});
  TIEBitmap Deep;
  Deep.Allocate(4, 3, ie48RGB);
  struct {
    const char* Name;
    std::string Source;  // a file to load, else the 16-bit bitmap
    const char* Out;
    const char* Warning;  // empty: none
  } Rows[] = {
      {"16-bit PNG to PNG", Png16, "a.png", "PNG: the picture was read with 8 bits per sample from a file of 16"},
      {"16-bit PNG to TIFF", Png16, "a.tif", "TIFF: the picture was read with 8 bits per sample from a file of 16"},
      {"8-bit PNG", Png8, "b.png", ""},
      {"16-bit picture to JPEG", "", "c.jpg", "JPEG: the picture's 16 bits per sample were saved as 8"},
      {"16-bit picture to TIFF", "", "c.tif", ""},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    TIEBitmap B;
    TDerorIrIO IO(&B);
    if (R.Source.empty()) {
      B.Assign(Deep);
      IO.Params().BitsPerSample = 16;
    } else {
      ASSERT_TRUE(IO.LoadFromFile(R.Source, true)) << IO.LastError();
    }
    IO.SaveToFile(Dir.file(R.Out));
    ASSERT_FALSE(IO.Aborting()) << IO.LastError();
    const std::vector<std::string> W = IO.LastWarnings();
    if (*R.Warning == 0) {
      EXPECT_TRUE(W.empty()) << W[0];
    } else {
      ASSERT_EQ(W.size(), 1u);
      EXPECT_EQ(W[0].rfind(R.Warning, 0), 0u) << W[0];
    }
  }
}

using lmrtest::TFakeView;

// Saves that belong to the view (PSD layers, vector files) go through the
// view's component, and fail cleanly while none is installed.
TEST_F(SaveTest, ViewSavesGoThroughTheirComponents) {
  TempDir Dir;
  TFakeView View;
  MakeImage(View.Bitmap, 2, 2);
  TDerorIrIO IO;
  IO.SetAttachedDerorIr(&View);
  // Whether or not the vector view is linked in: taken out here.
  const auto KeepSaveViewFile = TDerorIrIO::SaveHooks().SaveViewFile;
  TDerorIrIO::SaveHooks().SaveViewFile = nullptr;
  IO.SaveToFile(Dir.file("v.all"));
  EXPECT_TRUE(IO.Aborting());

  static int ViewSaves = 0;
  TDerorIrIO::SaveHooks().SaveViewFile = [](TIEView&, int FileType, const std::string&, std::string&) {
    EXPECT_EQ(FileType, ftIEV);
    ViewSaves++;
    return true;
  };
  // A view without layers: its image is what the PSD writer gets.
  TMemoryStream S;
  IO.SaveToStreamPSD(S);
  EXPECT_FALSE(IO.Aborting());
  EXPECT_EQ(Bytes(S), Encode(View.Bitmap)) << "the view's image is written";
  IO.SaveToFile(Dir.file("v.iev"));
  EXPECT_EQ(ViewSaves, 1);
  IO.SetAttachedDerorIr(nullptr);
  TDerorIrIO::SaveHooks().SaveViewFile = KeepSaveViewFile;
}

}  // namespace
}  // namespace savetest
