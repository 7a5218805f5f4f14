// The folder thumbnail view as a multi-image view: its component loads
// frames into it, its container follows its rows, and printing puts one
// image per page (counted by poppler's pdfinfo, the pictures listed by
// pdfimages and rendered back by pdftoppm); the print preview draws only the
// pages in sight.
#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QPrinter>
#include <QScrollArea>
#include <QTimer>

#include <array>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "derorirfoldermview.h"
#include "ieprintpreview.h"
#include "miohelpers.h"
#include "uiforms.h"
#include "record/ioparams.h"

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

void Write(const std::string& Name, const std::string& Bytes) { std::ofstream(Name, std::ios::binary) << Bytes; }

// The pictures of a PDF as pdfimages lists them: page, width and height of
// each (masks left out).
std::vector<std::array<int, 3>> PdfImages(const std::string& Pdf) {
  lmrtest::ToolResult r = lmrtest::RunToolOk("pdfimages", {"-list", Pdf});
  std::vector<std::array<int, 3>> out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    int page = 0, num = 0, w = 0, h = 0;
    std::string type;
    if (f >> page >> num >> type >> w >> h && type == "image") out.push_back({page, w, h});
  }
  return out;
}

// Page Page of Pdf rendered by poppler at Dpi.
QImage PdfPage(const std::string& Pdf, int Page, int Dpi, const std::string& Dir) {
  const std::string n = std::to_string(Page), base = Dir + "/page" + n;
  lmrtest::RunToolOk("pdftoppm", {"-r", std::to_string(Dpi), "-f", n, "-l", n, "-png", "-singlefile", Pdf, base});
  return QImage(QStr(base + ".png")).convertToFormat(QImage::Format_RGB32);
}

// The box around what is not white.
QRect Inked(const QImage& I) {
  QRect box;
  for (int y = 0; y < I.height(); ++y)
    for (int x = 0; x < I.width(); ++x)
      if (qGray(I.pixel(x, y)) < 245) box |= QRect(x, y, 1, 1);
  return box;
}

// The mean difference of the colour channels of two pictures of one size.
double MeanDiff(const QImage& A, const QImage& B) {
  double sum = 0;
  for (int y = 0; y < A.height(); ++y)
    for (int x = 0; x < A.width(); ++x) {
      const QRgb a = A.pixel(x, y), b = B.pixel(x, y);
      sum += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
    }
  return sum / (3.0 * A.width() * A.height());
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

// Printing reads every file again in full: each page of the PDF holds the
// file's picture at its own size (not the size of a preview or a thumbnail)
// and looks like it once rendered back; a file that cannot be read gets no
// page.
TEST(MioView, PrintsEachPictureInFullAndAsItLooks) {
  lmrtest::TempDir dir, out;
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "900x600", "gradient:red-blue", "-fill", "yellow", "-draw",
                                          "rectangle 100,100 400,300", "-quality", "95", dir.file("a.jpg")});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "400x700", "gradient:lime-black", "-fill", "magenta", "-draw",
                                          "circle 200,350 200,450", dir.file("b.png")});
  Write(dir.file("c.jpg"), std::string("\xFF\xD8\xFF\xE0 not a picture"));
  TDerorIrFolderMView view;
  view.IOOptionsEx = 0;  // the unreadable file stays in the list
  view.SetFolder(dir.path());
  WaitFor([&] { return view.AllLoaded(); });
  ASSERT_EQ(view.ImageCount(), 3);
  ASSERT_TRUE(PrintToPdf(view, out.file("all.pdf")));
  EXPECT_EQ(PdfPages(out.file("all.pdf")), 2);
  const auto images = PdfImages(out.file("all.pdf"));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0], (std::array<int, 3>{1, 900, 600}));
  EXPECT_EQ(images[1], (std::array<int, 3>{2, 400, 700}));
  struct TCase {
    const char* Source;
    int Page;
  };
  for (const TCase& c : {TCase{"a.jpg", 1}, TCase{"b.png", 2}}) {
    SCOPED_TRACE(c.Source);
    const QImage page = PdfPage(out.file("all.pdf"), c.Page, 40, out.path());
    ASSERT_FALSE(page.isNull());
    const QRect box = Inked(page);
    // Fitted to the page, in the middle, its shape kept.
    lmrtest::RunToolOk("/usr/bin/convert", {dir.file(c.Source), out.file("ref.png")});
    const QImage ref = QImage(QStr(out.file("ref.png"))).convertToFormat(QImage::Format_RGB32);
    EXPECT_NEAR(double(box.width()) / box.height(), double(ref.width()) / ref.height(), 0.03);
    EXPECT_NEAR(box.center().x(), page.width() / 2, 3);
    EXPECT_NEAR(box.center().y(), page.height() / 2, 3);
    EXPECT_GT(std::max(box.width() / double(page.width()), box.height() / double(page.height())), 0.85);
    const QImage shown = page.copy(box);
    EXPECT_LT(MeanDiff(shown, ref.scaled(shown.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)), 12.0);
  }
}

// The preview of a long job: a page for each image, drawn when it comes into
// sight and showing its picture, and only a few pages kept drawn however far
// the user pages or zooms; a file that cannot be read says so on its page.
TEST(MioView, PreviewDrawsOnlyThePagesInSight) {
  lmrtest::TempDir dir;
  const char* colours[] = {"red", "lime", "blue", "yellow", "cyan", "magenta", "black", "orange"};
  const QRgb rgb[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0x000000, 0xFFA500};
  for (int i = 0; i < 8; ++i)
    lmrtest::RunToolOk("/usr/bin/convert",
                       {"-size", "300x200", std::string("xc:") + colours[i], dir.file("p" + std::to_string(i) + ".png")});
  Write(dir.file("p8.jpg"), std::string("\xFF\xD8\xFF\xE0 not a picture"));
  TDerorIrFolderMView view;
  view.IOOptionsEx = 0;
  view.SetFolder(dir.path());
  WaitFor([&] { return view.AllLoaded(); });
  ASSERT_EQ(view.ImageCount(), 9);
  view.PrintPreviewText = [](const char* Key) {
    return std::string(Key) == "MsgPrintNextPage" ? std::string("Weiter") : std::string();
  };
  bool checked = false;
  std::function<void()> look = [&] {
    auto* d = dynamic_cast<TIEPrintPreviewDialog*>(QApplication::activeModalWidget());
    if (d == nullptr) return (void)QTimer::singleShot(5, look);
    checked = true;
    d->resize(700, 800);
    QApplication::processEvents();
    QWidget* sight = d->findChild<QScrollArea*>(QStringLiteral("sbxPages"))->viewport();
    // The texts given, English for the others.
    EXPECT_EQ(d->findChild<QAction*>(QStringLiteral("actNextPage"))->text().toStdString(), "Weiter");
    EXPECT_EQ(d->findChild<QAction*>(QStringLiteral("actLastPage"))->text().toStdString(), "Last page");
    EXPECT_EQ(d->PageCount(), 9);
    sight->grab();
    EXPECT_GE(d->PagesDrawn(), 1);
    EXPECT_LE(d->PagesDrawn(), 2);
    for (int page = 0; page < 9; ++page) {
      SCOPED_TRACE(page);
      d->SetCurrentPage(page);
      EXPECT_EQ(d->CurrentPage(), page);
      const QImage seen = sight->grab().toImage();
      const QRgb middle = seen.pixel(seen.width() / 2, seen.height() / 2) & 0xFFFFFF;
      if (page < 8)
        EXPECT_EQ(middle, rgb[page]);
      else {  // the unreadable file's page: white paper, the reason in the middle
        EXPECT_EQ(seen.pixel(seen.width() / 2, seen.height() / 5) & 0xFFFFFF, 0xFFFFFFu);
        EXPECT_FALSE(Inked(seen.copy(QRect(seen.width() / 2 - 100, seen.height() / 2 - 40, 200, 80))).isEmpty());
      }
      EXPECT_LE(d->CachedPages(), 2 + TIEPrintPreviewDialog::kKeptPages);
    }
    EXPECT_LE(d->PagesDrawn(), 9 + 2);
    // Zoomed out, most pages are in sight at once: each is drawn once more,
    // at the new size, and the store still holds only those and a few.
    d->SetZoom(0.1);
    sight->grab();
    EXPECT_LE(d->CachedPages(), 9);
    d->SetZoom(2);
    d->SetCurrentPage(3);
    sight->grab();
    EXPECT_LE(d->CachedPages(), 2 + TIEPrintPreviewDialog::kKeptPages);
    d->reject();
  };
  QTimer::singleShot(0, look);
  EXPECT_FALSE(view.DoPrintPreviewDialog("", false, "", false));
  EXPECT_TRUE(checked);
}

}  // namespace
