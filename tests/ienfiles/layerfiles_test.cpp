// Layer files read back: every layer property and each pixel coding, the
// thumbnail-only load, appending to a view's layers, and a PSD's layers
// kept through a layer file.
#include <gtest/gtest.h>

#include "derorirview.h"
#include "ienhelpers.h"
#include "front/deroririo.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"
#include "testsupport.h"

using ientest::Fill;
using ientest::SameBitmap;

namespace {

// A 40 x 30 background and four layers: offset with alpha and opacity, one
// under a mask that shows it outside the mask's rectangle, a hidden one.
void MakeLayers(TDerorIrView& V, uint8_t MaskDefault) {
  Fill(V.IEBitmap(), 40, 30, ie24RGB, 1);
  TIELayerList& L = V.Layers();
  TIEImageLayer& A = L.AppendImageLayer();
  Fill(A.Bitmap(), 12, 9, ie24RGB, 2);
  Fill(*A.Bitmap().AlphaChannel(), 12, 9, ie8g, 3);
  A.Bitmap().AlphaChannel()->Full = false;
  A.PosX = -3;
  A.PosY = 5;
  A.Opacity = 0.4;
  A.Operation = ielScreen;
  A.Name = "Schicht \xC3\xBC";
  TIEImageLayer& B = L.AppendImageLayer();
  Fill(B.Bitmap(), 20, 15, ie24RGB, 4);
  B.PosX = 10;
  B.PosY = 8;
  B.Operation = ielMul;
  TIEImageLayer& M = L.AppendImageLayer();
  Fill(M.Bitmap(), 8, 6, ie8g, 5);
  M.PosX = 12;
  M.PosY = 9;
  M.IsMask = true;
  M.MaskDefault = MaskDefault;
  TIEImageLayer& H = L.AppendImageLayer();
  Fill(H.Bitmap(), 5, 5, ie24RGB, 6);
  H.Visible = false;
  H.Locked = true;
}

uint32_t StoredVersion(const std::string& File) {
  const std::vector<uint8_t> B = lmrtest::ReadFileBytes(File);
  return B.size() < 12 ? 0 : uint32_t(B[8]) | uint32_t(B[9]) << 8 | uint32_t(B[10]) << 16 | uint32_t(B[11]) << 24;
}

double MeanDifference(const TIEBitmap& A, const TIEBitmap& B) {
  double D = 0;
  for (int y = 0; y < A.Height(); ++y)
    for (int i = 0; i < A.Width() * 3; ++i) D += std::abs(A.GetScanLine(y)[i] - B.GetScanLine(y)[i]);
  return D / (3.0 * A.Width() * A.Height());
}

TEST(LayerFiles, EveryPropertyAndCodingReadsBack) {
  const struct {
    int Compression;
    int Tolerance;  // mean difference of the drawn layers (a pattern of only high
                    // frequencies, hard on JPEG); 0: exact
  } Rows[] = {{-1, 0}, {ftPNG, 0}, {ftTIFF, 0}, {ftBMP, 0}, {ftJPEG, 20}};
  lmrtest::TempDir Dir;
  TDerorIrView V;
  MakeLayers(V, 255);
  TIEBitmap Drawn;
  V.LayersDrawTo(Drawn);
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Compression);
    const std::string File = Dir.file("l" + std::to_string(Row.Compression) + ".ien");
    V.IO().Params().IEN_Compression = Row.Compression;
    V.IO().SaveToFileIEN(File);
    ASSERT_FALSE(V.IO().Aborting()) << V.IO().LastError();
    // A mask that shows its layer outside its rectangle needs version 7001.
    EXPECT_EQ(StoredVersion(File), 7001u);

    TDerorIrView W;
    ASSERT_TRUE(W.IO().LoadFromFileIEN(File, false)) << W.IO().LastError();
    ASSERT_EQ(W.LayersCount(), V.LayersCount());
    for (int i = 0; i < V.LayersCount(); ++i) {
      SCOPED_TRACE(i);
      const TIELayer &A = V.Layers()[i], &B = W.Layers()[i];
      EXPECT_EQ(A.PosX, B.PosX);
      EXPECT_EQ(A.PosY, B.PosY);
      EXPECT_EQ(A.Name, B.Name);
      EXPECT_EQ(A.Opacity, B.Opacity);
      EXPECT_EQ(A.Visible, B.Visible);
      EXPECT_EQ(A.Operation, B.Operation);
      EXPECT_EQ(A.IsMask, B.IsMask);
      EXPECT_EQ(A.MaskDefault, B.MaskDefault);
      EXPECT_EQ(A.Locked, B.Locked);
      if (Row.Compression < 0) {
        EXPECT_TRUE(SameBitmap(V.Layers().ImageLayer(i)->Bitmap(), W.Layers().ImageLayer(i)->Bitmap()));
      }
    }
    TIEBitmap Back;
    W.LayersDrawTo(Back);
    ASSERT_EQ(Back.Width(), Drawn.Width());
    if (Row.Tolerance == 0)
      EXPECT_TRUE(SameBitmap(Drawn, Back));
    else
      EXPECT_LE(MeanDifference(Drawn, Back), Row.Tolerance);
  }
  // What version 7000 can describe is still written as 7000.
  TDerorIrView Plain;
  MakeLayers(Plain, 0);
  Plain.IO().SaveToFileIEN(Dir.file("plain.ien"));
  EXPECT_EQ(StoredVersion(Dir.file("plain.ien")), 7000u);
}

TEST(LayerFiles, ThumbnailAppendAndFileName) {
  lmrtest::TempDir Dir;
  const std::string File = Dir.file("a.ien");
  TDerorIrView V;
  Fill(V.IEBitmap(), 400, 100, ie24RGB, 1);
  Fill(V.Layers().AppendImageLayer().Bitmap(), 30, 20, ie24RGB, 2);
  V.IO().SaveToFileIEN(File);
  TMemoryStream NoThumb;  // the stream saver stores no thumbnail
  V.IO().SaveToStreamIEN(NoThumb);

  TIEBitmap T;
  TDerorIrIO IO(&T);
  IO.Params().IEN_GetThumbnail = true;
  ASSERT_TRUE(IO.LoadFromFileIEN(File, false)) << IO.LastError();
  EXPECT_EQ(T.Width(), 200);
  EXPECT_EQ(T.Height(), 50);
  EXPECT_EQ(IO.Params().IEN_LayerCount, 2);
  EXPECT_EQ(IO.Params().FileName, File);
  EXPECT_EQ(IO.Params().FileType, ftLayers);
  // Without a stored thumbnail the layers come merged at full size.
  NoThumb.SetPosition(0);
  ASSERT_TRUE(IO.LoadFromStreamIEN(NoThumb, false)) << IO.LastError();
  EXPECT_EQ(T.Width(), 400);
  EXPECT_EQ(T.Height(), 100);

  TDerorIrView W;
  Fill(W.IEBitmap(), 10, 10, ie24RGB, 3);
  W.Layers().AppendImageLayer();
  const struct {
    bool Append;
    const char* Before;
    int Count;
    std::string After;
  } Rows[] = {
      {true, "before.ien", 4, "before.ien"},  // appending keeps the name the view's image has
      {true, "", 6, File},                    // a view without a name takes the file's
      {false, "before.ien", 2, File},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Before);
    W.IO().Params().FileName = Row.Before;
    ASSERT_TRUE(W.IO().LoadFromFileIEN(File, Row.Append)) << W.IO().LastError();
    EXPECT_EQ(W.LayersCount(), Row.Count);
    EXPECT_EQ(W.IO().Params().FileName, Row.After);
  }
}

// The layers of a PSD made by another program, loaded into a view, saved as
// a layer file and read back merged, give the picture the view showed.
TEST(LayerFiles, PsdLayersMergeAsThePsdShows) {
  lmrtest::TempDir Dir;
  const std::string Psd = Dir.file("layers.psd"), Ien = Dir.file("layers.ien");
  lmrtest::RunToolOk("/usr/bin/convert",
                     {"-size", "64x48", "xc:#3080c0", "(", "-size", "20x10", "xc:rgba(255,0,0,0.5)", "-repage", "+5+7",
                      ")", "(", "-size", "30x20", "gradient:yellow-navy", "-repage", "+30+20", ")", "-depth", "8", Psd});
  TDerorIrView V;
  V.IOParams().PSD_LoadLayers = true;
  ASSERT_TRUE(V.IO().LoadFromFilePSD(Psd)) << V.IO().LastError();
  ASSERT_GE(V.LayersCount(), 2);
  TIEBitmap Shown;
  V.LayersDrawTo(Shown);
  V.IO().SaveToFileIEN(Ien);
  ASSERT_FALSE(V.IO().Aborting()) << V.IO().LastError();

  TIEBitmap Merged;
  TDerorIrIO IO(&Merged);
  ASSERT_TRUE(IO.LoadFromFile(Ien)) << IO.LastError();
  EXPECT_TRUE(SameBitmap(Merged, Shown));
}

}  // namespace
