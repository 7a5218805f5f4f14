// The folder thumbnail view as a multi-image view: its component loads
// frames into it, its container follows its rows, and printing puts one
// image per page (counted by poppler's pdfinfo).
#include <QApplication>
#include <QElapsedTimer>
#include <QPrinter>

#include <gtest/gtest.h>

#include "derorirfoldermview.h"
#include "miohelpers.h"
#include "uiforms.h"

namespace {

using namespace miot;

void WaitFor(const std::function<bool()>& Done) {
  QElapsedTimer t;
  t.start();
  while (!Done() && t.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

int PdfPages(const std::string& Pdf) {
  lmrtest::ToolResult r = lmrtest::RunToolOk("pdfinfo", {Pdf});
  const size_t at = r.out.find("Pages:");
  return at == std::string::npos ? -1 : std::atoi(r.out.c_str() + at + 6);
}

bool PrintToPdf(TDerorIrFolderMView& View, const std::string& Pdf) {
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(QStr(Pdf));
  return View.PrintImages(printer);
}

// A folder of three files (one a two-page TIFF): its component, made on
// first request, prints each listed image on a page of its own.
TEST(MioView, PrintsTheFolderOnePagePerImage) {
  lmrtest::TempDir dir, out;
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "40x30", "xc:red", dir.file("a.gif")});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "30x40", "xc:blue", dir.file("b.bmp")});
  MakeTiff(dir.file("c.tif"), {"lime", "yellow"});
  TDerorIrFolderMView view;
  view.SetFolder(dir.path());
  WaitFor([&] { return view.AllLoaded(); });
  ASSERT_EQ(view.ImageCount(), 3);
  TDerorIrMIO* io = view.MIO();
  ASSERT_EQ(io, view.MIO());
  EXPECT_EQ(io->IEMBitmap()->Count(), 3);
  ASSERT_TRUE(PrintToPdf(view, out.file("all.pdf")));
  EXPECT_EQ(PdfPages(out.file("all.pdf")), 3);
  // A file's image is read again at its own size for printing and saving.
  TIEBitmap* b = io->AcquireImageBitmap(1, true);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Width(), 30);
  EXPECT_EQ(b->Height(), 40);
  io->ReleaseImageBitmap(1, false);
}

// Frames loaded through the component become rows of the view (before the
// selected row), the container keeps their delays and parameters in step,
// and all of them print.
TEST(MioView, LoadsFramesIntoTheViewAndPrintsThem) {
  lmrtest::TempDir dir, out;
  MakeTiff(dir.file("three.tif"), {"red", "lime", "blue"});
  MakeTiff(dir.file("two.tif"), {"yellow", "cyan"});
  TDerorIrFolderMView view;
  TDerorIrMIO& io = *view.MIO();
  ASSERT_TRUE(io.LoadFromFile(dir.file("three.tif"), true)) << io.LastError();
  ASSERT_EQ(view.ImageCount(), 3);
  view.SetSelectedImage(1);
  view.item(1)->setSelected(true);
  ASSERT_TRUE(io.LoadFromFile(dir.file("two.tif"), true)) << io.LastError();
  ASSERT_EQ(view.ImageCount(), 5);
  const char* want[] = {"ff0000", "ffff00", "00ffff", "00ff00", "0000ff"};
  // The images after the inserted ones keep the index they were loaded at.
  const int index[] = {0, 1, 2, 1, 2};
  for (int i = 0; i < 5; ++i) {
    TIEBitmap b;
    io.CopyImageTo(i, b);
    EXPECT_EQ(Hex(b.GetPixelRGB(0, 0)), want[i]) << i;
    EXPECT_EQ(io.GetParams(i)->ImageIndex(), index[i]) << i;
    EXPECT_EQ(io.IEMBitmap()->ImageDelayTime(i), 100);
  }
  // Removing a row takes its image and parameters with it.
  delete view.takeItem(0);
  EXPECT_EQ(io.IEMBitmap()->Count(), 4);
  EXPECT_EQ(io.GetParams(0)->FileName, dir.file("two.tif"));
  ASSERT_TRUE(PrintToPdf(view, out.file("frames.pdf")));
  EXPECT_EQ(PdfPages(out.file("frames.pdf")), 4);
  // An empty view prints nothing.
  TDerorIrFolderMView empty;
  EXPECT_FALSE(PrintToPdf(empty, out.file("none.pdf")));
}

}  // namespace
