// Load paths that lead to other components (URL, media files, PDF pages,
// the system imaging component) and the resolution adjustment.
#include <gtest/gtest.h>

#include "codecs/raster/iewbmp.h"
#include "iebitmap.h"
#include "io_fixture.h"
#include "record/iefiletypes.h"
#include "record/ieparamsettings.h"
#include "record/ielimits.h"
#include "record/ioparams.h"
#include "testsupport.h"

using namespace iotest;

namespace {

struct THookLog {
  std::string Url, Media;
  int MediaIndex = -1;
} gHooks;

class HookTest : public IOTest {
protected:
  TIELoadHooks SavedHooks = IELoadHooks();
  void SetUp() override { gHooks = THookLog(); }
  void TearDown() override { IELoadHooks() = SavedHooks; }
};

TEST_F(HookTest, NamesGoToTheirComponents) {
  IELoadHooks().LoadFromURL = [](TDerorIrIO&, const std::string& U) {
    gHooks.Url = U;
    return true;
  };
  IELoadHooks().LoadMediaFrame = [](TDerorIrIO&, const std::string& F, int Index) {
    gHooks.Media = F;
    gHooks.MediaIndex = Index;
    return true;
  };
  TDerorIrIO IO;
  EXPECT_TRUE(IO.LoadFromFile(std::string("HTTPS://example.invalid/a.jpg"), true));
  EXPECT_EQ("HTTPS://example.invalid/a.jpg", gHooks.Url);
  EXPECT_TRUE(IO.LoadFromFile(std::string("Ftp://h/x.png"), 0));
  EXPECT_EQ("Ftp://h/x.png", gHooks.Url);

  struct TRow {
    const char* Name;
    int Type;
  } Rows[] = {{"clip.wmv", ftWMV}, {"clip.MPG", ftMPEG}, {"clip.mpeg", ftMPEG}};
  for (auto& R : Rows) {
    std::string F = Write(R.Name, std::vector<uint8_t>(32, 0));
    IO.Params().SetImageIndex(4);
    EXPECT_TRUE(IO.LoadFromFile(F, true)) << R.Name;
    EXPECT_EQ(F, gHooks.Media);
    EXPECT_EQ(4, gHooks.MediaIndex);
    EXPECT_EQ(R.Type, IO.Params().FileType) << R.Name;
  }

  // Without the media component the load fails.
  IELoadHooks().LoadMediaFrame = nullptr;
  EXPECT_FALSE(IO.LoadFromFile(Write("v.wmv", std::vector<uint8_t>(32, 0)), true));
  EXPECT_TRUE(IO.Aborting());
  IELoadHooks().LoadFromURL = nullptr;
  TEventLog Events;
  Events.Attach(IO);
  EXPECT_FALSE(IO.LoadFromFile(std::string("http://h/x.png"), true));
  EXPECT_EQ(1, Events.FinishedCount());
}

TEST_F(HookTest, WriteOnlyTypeByExtension) {
  TDerorIrIO IO;
  TEventLog Events;
  Events.Attach(IO);
  TIOParams& P = IO.Params();
  uint8_t Com[1] = {'x'};
  P.JPEG_MarkerList.AddMarker(0xFE, Com, 1);
  P.FileName = "old";
  P.FileType = 3;
  EXPECT_FALSE(IO.LoadFromFile(Write("doc.ps", {'%', '!', 'P', 'S', 0, 0, 0, 0}), false));
  EXPECT_EQ(0, P.JPEG_MarkerList.Count());
  EXPECT_EQ("", P.FileName);
  EXPECT_EQ(0, P.FileType);
  EXPECT_EQ(1, Events.FinishedCount());
}

TEST_F(HookTest, SystemImagingPathOrientsAndChecksTheImage) {
  IECodecs.ReadWicStream = [](TStream&, int32_t, TIEBitmap* B, TIOParams& P, TProgressRec& Pr, bool Preview) {
    if (Preview || B == nullptr) return;
    B->Allocate(3, 2, ie24RGB);
    P.FileType = ftJPEG;
    P.SetEXIF_Orientation(6);
    Pr.DoProgress(100);
  };
  TDerorIrIO IO;
  TEventLog Events;
  Events.Attach(IO);
  IO.Params().JPEG_EnableAdjustOrientation = true;
  TMemoryStream S;
  std::vector<uint8_t> Jpeg = {0xFF, 0xD8, 0xFF, 3, 2, 1, 0, 0};
  S.WriteBuffer(Jpeg.data(), Jpeg.size());
  S.SetPosition(0);

  // Orientation 6: the 3 x 2 picture turned upright, 2 x 3, and no longer
  // marked as turned.
  EXPECT_TRUE(IO.LoadFromStreamWIC(S, 0));
  EXPECT_EQ(2, IO.GetIEBitmap()->Width());
  EXPECT_EQ(3, IO.GetIEBitmap()->Height());
  EXPECT_EQ(1, IO.Params().EXIF_Orientation());
  EXPECT_EQ(ftJPEG, IO.Params().FileType);

  // WicFastLoading sends a full-size JPEG file there too.
  IO.WicFastLoading = true;
  std::string F = Write("p.jpg", Jpeg);
  EXPECT_TRUE(IO.LoadFromFile(F, ftJPEG));
  EXPECT_EQ(2, IO.GetIEBitmap()->Width());
  EXPECT_EQ(1, IO.Params().EXIF_Orientation());
  EXPECT_EQ(F, IO.Params().FileName);

  // A component that fails says why: the load fails with its reason and
  // raises nothing (raising ended the windows on a damaged file).
  IECodecs.ReadWicStream = [](TStream&, int32_t, TIEBitmap*, TIOParams&, TProgressRec& Pr, bool) {
    IEFail(Pr, "HEIF: Invalid input: No 'meta' box");
  };
  IO.GetIEBitmap()->FreeImage();
  int Before = Events.FinishedCount();
  // Bytes that begin as a HEIF file does (the front checks the signature
  // the type claims before it hands the data over).
  TMemoryStream Heif;
  const uint8_t Box[] = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0,
                         'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'};
  Heif.WriteBuffer(Box, sizeof Box);
  Heif.SetPosition(0);
  EXPECT_FALSE(IO.LoadFromStreamWIC(Heif, ftHEIF));
  EXPECT_EQ("HEIF: Invalid input: No 'meta' box", IO.LastError());
  EXPECT_EQ(Before + 1, Events.FinishedCount());

  // No image and no reason from the component: "WIC Loading Error" leads
  // the exception, which names the format; completion first.
  IECodecs.ReadWicStream = [](TStream&, int32_t, TIEBitmap*, TIOParams&, TProgressRec&, bool) {};
  Before = Events.FinishedCount();
  S.SetPosition(0);
  try {
    IO.LoadFromStreamWIC(S, ftJPEG);
    FAIL() << "no exception";
  } catch (const EIEException& E) {
    EXPECT_EQ(0u, E.Message.rfind("WIC Loading Error: ", 0)) << E.Message;
    EXPECT_NE(std::string::npos, E.Message.find("JPEG")) << E.Message;
  }
  EXPECT_EQ(Before + 1, Events.FinishedCount());
}

TEST_F(HookTest, AutoAdjustDPIMakesPixelsSquare) {
  TDerorIrIO IO;
  IO.AutoAdjustDPI = true;
  auto D = MakeImage(10, 10, 0, 5, 200);
  D[8] = 100;  // vertical resolution 100
  std::string F = Write("r.bmp", D);
  ASSERT_TRUE(IO.LoadFromFileBMP(F));
  EXPECT_EQ(IO.Params().DpiX(), IO.Params().DpiY());
  EXPECT_EQ(5, IO.GetIEBitmap()->Width());  // 200 x 100 dpi: half as wide
  EXPECT_EQ(10, IO.GetIEBitmap()->Height());
  // WBMP loads are never adjusted: a WBMP file states no resolution, and
  // one of 200 x 100 dpi by default keeps its pixels.
  {
    TIEBitmap B;
    B.Allocate(10, 10, ie1g);
    TIOParams P;
    std::atomic<bool> Aborting{false};
    TProgressRec Pr = TProgressRec::Silent(&Aborting);
    TMemoryStream S;
    WriteWbmpStream(S, B, P, Pr);
    ASSERT_FALSE(Aborting.load()) << Pr.Reason;
    F = Write("r.wbmp", S.Bytes());
  }
  TIEParamsGlobalSettings& G = IEParamsGlobalSettings();
  const int32_t KeepX = G.DefaultDPIX, KeepY = G.DefaultDPIY;
  G.DefaultDPIX = 200;
  G.DefaultDPIY = 100;
  const bool Loaded = IO.LoadFromFileWBMP(F);
  G.DefaultDPIX = KeepX;
  G.DefaultDPIY = KeepY;
  ASSERT_TRUE(Loaded) << IO.LastError();
  EXPECT_EQ(10, IO.GetIEBitmap()->Width());
  EXPECT_EQ(200, IO.Params().DpiX());
  EXPECT_EQ(100, IO.Params().DpiY());
}

}  // namespace
