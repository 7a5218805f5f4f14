/*
 * Saves images and layered views through the input/output component as PDF, PostScript and layer
 * files, and checks the results with outside tools or by loading them back. Multi-page documents
 * follow a fixed order: create, save once per page, close; the target file changes only at the
 * close. Failures arrive in two ways, as an exception or as Aborting with a reason in LastError,
 * and the tests check which one applies. A fault hook and deliberately damaged bytes cover the
 * cases where writing or reading breaks off.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <regex>
#include <string>

#include "codecs/document/ielayerfile.h"
#include "fakeview.h"
#include "front/deroririo.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"
#include "platform/bitmap/ielayers.h"
#include "platform/rtl/atomicfile.h"
#include "platform/rtl/rtlexcept.h"
#include "testsupport.h"

namespace {

// Fills whole rows up to RowLen, padding included, without regard to what a pixel is, so it serves
// palette, 1-bit and color formats alike. With seed 1, byte 1 of row 1 becomes 7 + 13 + 1 = 21.
void Fill(TIEBitmap& B, int W, int H, TIEPixelFormat F, int Seed) {
  B.Allocate(W, H, F);
  for (int y = 0; y < H; ++y) {
    uint8_t* p = B.GetScanLine(y);
    for (int i = 0; i < B.RowLen(); ++i) p[i] = uint8_t(i * 7 + y * 13 + Seed);
  }
}

// A view whose layer 0 is built on the view's own Bitmap, so filling Bitmap also sets the content
// of that layer. Bitmap belongs to the base class and Layers to this one, so the bitmap is
// constructed before the layers and destroyed after them.
struct TLayerView : lmrtest::TFakeView {
  TIELayerList Layers;
  TLayerView() { Layers.Append(std::make_unique<TIEImageLayer>(Bitmap)); }
  TIELayerList* GetLayerList() override { return &Layers; }
};

bool Exists(const std::string& F) {
  struct stat St;
  return ::stat(F.c_str(), &St) == 0;
}

int PdfPages(const std::string& File) {
  const auto R = lmrtest::RunToolOk("qpdf", {"--show-npages", File});
  return std::atoi(R.out.c_str());
}

// Stops at the first difference, but an ASSERT leaves only this helper; the calling test goes on.
// An alpha channel is a bitmap too and is compared by the same function, which ends at a bitmap
// without one.
void ExpectSameBitmap(const TIEBitmap& A, const TIEBitmap& B) {
  ASSERT_EQ(A.Width(), B.Width());
  ASSERT_EQ(A.Height(), B.Height());
  ASSERT_EQ(A.PixelFormat(), B.PixelFormat());
  // Counts only the bytes that hold pixels, since padding at the end of a row need not survive a
  // round trip: 9 pixels of 1 bit give (9 + 7) / 8 = 2 bytes, 64 of 24 bits give 192.
  const size_t Row = size_t((int64_t(A.Width()) * A.BitCount() + 7) / 8);
  for (int y = 0; y < A.Height(); ++y) ASSERT_EQ(0, std::memcmp(A.GetScanLine(y), B.GetScanLine(y), Row)) << y;
  ASSERT_EQ(A.HasAlphaChannel(), B.HasAlphaChannel());
  if (A.HasAlphaChannel()) ExpectSameBitmap(*A.GetAlphaChannel(), *B.GetAlphaChannel());
}

}  // namespace

TEST(DocumentSave, MultiPageDocumentsAppearAtClose) {
  lmrtest::TempDir Dir;
  const std::string Pdf = Dir.file("m.pdf"), Ps = Dir.file("m.ps");
  // The PDF target exists beforehand and the PostScript one does not, so the checks before the
  // close cover both an old file left alone and a new one not yet visible.
  lmrtest::WriteFileBytes(Pdf, std::string("old"));
  TIEBitmap B;
  Fill(B, 40, 30, ie24RGB, 1);
  TDerorIrIO IO(&B);
  IO.ClosePDFFile();  // nothing open: nothing happens
  IO.ClosePSFile();
  IO.SaveToPDF();     // no document: fails with a reason
  EXPECT_TRUE(IO.Aborting());
  EXPECT_NE(IO.LastError().find("no document is open"), std::string::npos);

  IO.CreatePDFFile(Pdf);
  IO.CreatePSFile(Ps);
  for (int i = 0; i < 3; ++i) {
    // The saves also show that the failure above does not stick: Aborting has to be false again
    // after a page that succeeds.
    IO.SaveToPDF();
    EXPECT_FALSE(IO.Aborting()) << IO.LastError();
    IO.SaveToPS();
    EXPECT_FALSE(IO.Aborting()) << IO.LastError();
  }
  EXPECT_EQ(lmrtest::ReadFileBytes(Pdf), std::vector<uint8_t>({'o', 'l', 'd'}));
  EXPECT_FALSE(Exists(Ps));
  IO.ClosePDFFile();
  IO.ClosePSFile();
  EXPECT_EQ(PdfPages(Pdf), 3);
  lmrtest::RunToolOk("qpdf", {"--check", Pdf});
  lmrtest::RunToolOk("ps2pdf", {Ps, Dir.file("ps.pdf")});
  EXPECT_EQ(PdfPages(Dir.file("ps.pdf")), 3);
  // Create on a folder that does not exist raises and leaves nothing open.
  EXPECT_THROW(IO.CreatePDFFile(Dir.file("no/x.pdf")), EFCreateError);
  // Aborting shows that the failed create left no document open to receive this page.
  IO.SaveToPDF();
  EXPECT_TRUE(IO.Aborting());

  // A component destroyed with open documents writes them.
  {
    TDerorIrIO Other(&B);
    Other.CreatePDFFile(Dir.file("d.pdf"));
    Other.SaveToPDF();
  }
  EXPECT_EQ(PdfPages(Dir.file("d.pdf")), 1);
}

TEST(DocumentSave, PdfOfAViewWithLayers) {
  lmrtest::TempDir Dir;
  TLayerView V;
  // The second layer covers 10 to 30 in both directions and so lies inside the 50 x 40 image. The
  // extent of all layers is therefore 50 x 40, which the page size below repeats in points.
  Fill(V.Bitmap, 50, 40, ie8g, 3);
  TIEImageLayer& L = V.Layers.AppendImageLayer();
  Fill(L.Bitmap(), 20, 20, ie24RGB, 5);
  L.PosX = 10;
  L.PosY = 10;
  TDerorIrIO IO;
  IO.SetAttachedDerorIr(&V);
  IO.Params().PDF_PaperWidth = 0;  // the layers' extent
  IO.SaveToFilePDF(Dir.file("l.pdf"));
  ASSERT_FALSE(IO.Aborting()) << IO.LastError();
  EXPECT_EQ(V.Bitmap.PixelFormat(), ie8g);  // the layers are drawn, the image is not converted
  lmrtest::RunToolOk("qpdf", {"--check", Dir.file("l.pdf")});
  const auto Images = lmrtest::RunToolOk("pdfimages", {"-list", Dir.file("l.pdf")});
  // Two lines of heading and one for each image make 4, so the image and the layer are stored
  // separately; a merged page would give 3.
  EXPECT_EQ(std::count(Images.out.begin(), Images.out.end(), '\n'), 4) << Images.out;  // 2 lines of heading
  const auto Info = lmrtest::RunToolOk("pdfinfo", {Dir.file("l.pdf")});
  EXPECT_NE(Info.out.find("Page size:       50 x 40 pts"), std::string::npos) << Info.out;
}

TEST(DocumentSave, SingleDocumentsAndAFailingWriteKeepTheOldFile) {
  lmrtest::TempDir Dir;
  TIEBitmap B;
  Fill(B, 30, 20, ie24RGB, 7);
  TDerorIrIO IO(&B);
  IO.Params().PS_PaperWidth = 30;
  IO.Params().PS_PaperHeight = 20;
  IO.SaveToFile(Dir.file("a.ps"));
  ASSERT_FALSE(IO.Aborting()) << IO.LastError();
  EXPECT_EQ(IO.Params().FileType, ftPS);
  lmrtest::RunToolOk("ps2pdf", {Dir.file("a.ps"), Dir.file("a.pdf")});
  IO.SaveToFile(Dir.file("b.pdf"));
  ASSERT_FALSE(IO.Aborting()) << IO.LastError();
  lmrtest::RunToolOk("qpdf", {"--check", Dir.file("b.pdf")});

  const std::vector<uint8_t> Before = lmrtest::ReadFileBytes(Dir.file("b.pdf"));
  // The type passed to SaveToFile outweighs the extension, so all three writers aim at the same
  // existing b.pdf.
  for (int Type : {ftPDF, ftPS, ftSVG}) {
    // The fault hits the rename, the step that would put the new data in place of the old file. It
    // is global and has to be cleared before the next save outside this loop.
    AtomicWriteFaultHook = [](TAtomicWriteStep S) { return S == awsRename; };
    try {
      // The save may raise or just report its failure, and both are accepted; the test is about
      // the bytes of the old file.
      IO.SaveToFile(Dir.file("b.pdf"), Type);
    } catch (const Exception&) {
    }
    AtomicWriteFaultHook = nullptr;
    EXPECT_EQ(lmrtest::ReadFileBytes(Dir.file("b.pdf")), Before) << Type;
  }
}

TEST(LayerFiles, RoundTripHeaderAndThumbnail) {
  lmrtest::TempDir Dir;
  const std::string File = Dir.file("x.ien");
  TLayerView V;
  Fill(V.Bitmap, 64, 48, ie24RGB, 1);
  TIEImageLayer& A = V.Layers.AppendImageLayer();
  Fill(A.Bitmap(), 10, 7, ie8p, 2);
  A.PosX = -3;
  A.PosY = 9;
  A.Name = "Ebene \xC3\xA4";
  // A quarter is exact in binary, so the comparison with EXPECT_EQ after the round trip needs no
  // tolerance.
  A.Opacity = 0.25;
  A.Operation = ielMul;
  TIEImageLayer& C = V.Layers.AppendImageLayer();
  Fill(C.Bitmap(), 9, 5, ie1g, 3);
  Fill(*C.Bitmap().AlphaChannel(), 9, 5, ie8g, 4);
  C.Visible = false;
  {
    TDerorIrIO IO;
    IO.SetAttachedDerorIr(&V);
    IO.Params().IEN_Description = "three layers";
    IO.SaveToFileIEN(File);
    ASSERT_FALSE(IO.Aborting()) << IO.LastError();
    EXPECT_EQ(IO.Params().FileType, ftLayers);
  }
  TLayerView Back;
  {
    TDerorIrIO IO;
    IO.SetAttachedDerorIr(&Back);
    ASSERT_TRUE(IO.LoadFromFileIEN(File, false)) << IO.LastError();
  }
  // Back already had one layer from its constructor, so a count of 3 and not 4 shows that loading
  // replaces the list instead of adding to it.
  ASSERT_EQ(Back.Layers.Count(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const TIELayer &L1 = V.Layers[i], &L2 = Back.Layers[i];
    EXPECT_EQ(L1.PosX, L2.PosX);
    EXPECT_EQ(L1.PosY, L2.PosY);
    EXPECT_EQ(L1.Name, L2.Name);
    EXPECT_EQ(L1.Opacity, L2.Opacity);
    EXPECT_EQ(L1.Visible, L2.Visible);
    EXPECT_EQ(L1.Operation, L2.Operation);
    ExpectSameBitmap(V.Layers.ImageLayer(i)->Bitmap(), Back.Layers.ImageLayer(i)->Bitmap());
  }
  EXPECT_EQ(&Back.Layers.ImageLayer(0)->Bitmap(), &Back.Bitmap);  // the view's own image took layer 0

  // The header through the component's parameter read; the thumbnail alone.
  TIEBitmap Thumb;
  TDerorIrIO IO(&Thumb);
  ASSERT_TRUE(IO.ParamsFromFile(File, true));
  EXPECT_EQ(IO.Params().IEN_LayerCount, 3);
  EXPECT_EQ(IO.Params().IEN_Version, 7000);
  EXPECT_EQ(IO.Params().IEN_Description, "three layers");
  EXPECT_EQ(IO.Params().Width(), 64);
  IO.Params().IEN_GetThumbnail = true;
  ASSERT_TRUE(IO.LoadFromFileIEN(File, false)) << IO.LastError();
  EXPECT_EQ(Thumb.Width(), 64);  // small images keep their size
  // Without a view the layers come merged.
  TIEBitmap Merged;
  TDerorIrIO IO3(&Merged);
  ASSERT_TRUE(IO3.LoadFromFile(File)) << IO3.LastError();
  // Layer A starts at x = -3, yet the merged picture keeps the 64 x 48 of the base image: parts
  // outside do not enlarge it.
  EXPECT_EQ(Merged.Width(), 64);
  EXPECT_EQ(Merged.Height(), 48);

  // Without a view nothing is written.
  TIEBitmap B;
  Fill(B, 4, 4, ie24RGB, 0);
  TDerorIrIO NoView(&B);
  // Unlike the missing document in the first test, a missing view is reported by an exception, and
  // no file may be left behind.
  try {
    NoView.SaveToFileIEN(Dir.file("n.ien"));
    ADD_FAILURE() << "no exception";
  } catch (const EIEException& E) {
    EXPECT_EQ(E.Message, "Must be attached to a TDerorIrView to save in IEN format");
  }
  EXPECT_FALSE(Exists(Dir.file("n.ien")));
}

TEST(LayerFiles, DamagedFilesFailWithAReason) {
  TLayerView V;
  Fill(V.Bitmap, 16, 16, ie24RGB, 1);
  Fill(V.Layers.AppendImageLayer().Bitmap(), 8, 8, ie24RGB, 2);
  TMemoryStream Good;
  std::atomic<bool> Ab{false};
  TProgressRec P = TProgressRec::Silent(&Ab);
  IELayersSaveToStream(Good, V.Layers, -1, false, false, "", P);
  const std::string G((const char*)Good.Memory(), size_t(Good.Size()));
  // Returns a changed copy, so G stays good for the next case. The value goes in with its low byte
  // first: 0x7FFFFFFF becomes FF FF FF 7F.
  auto Patch = [&](size_t At, uint32_t V32) {
    std::string S = G;
    for (int k = 0; k < 4; ++k) S[At + k] = char(V32 >> (8 * k));
    return S;
  };
  const struct {
    std::string Bytes;
    const char* Reason;
  } Cases[] = {
      {"LMRLAYRX" + G.substr(8), "signature"},
      {G.substr(0, 20), "header is cut short"},
      {Patch(28, 0x7FFFFFFF), "layers"},              // a huge layer count
      {G.substr(0, G.size() - 10), "pixels"},          // pixels cut
      {G.substr(0, 60), "ends"},
      {Patch(G.size() - 30, 0xDEADBEEF), "damaged"},  // the checksum of the pixels fails
  };
  // Each case gets its own stream, list and abort flag, so one failure cannot carry over into the
  // next. The loader has to answer false and give a reason that fits the damage.
  for (const auto& C : Cases) {
    TMemoryStream M;
    M.WriteBuffer(C.Bytes.data(), int64_t(C.Bytes.size()));
    M.SetPosition(0);
    TIELayerList L;
    std::atomic<bool> A{false};
    TProgressRec Pr = TProgressRec::Silent(&A);
    EXPECT_FALSE(IELayersLoadFromStream(M, L, false, Pr));
    EXPECT_NE(Pr.Reason.find(C.Reason), std::string::npos) << Pr.Reason;
  }
}
