// The print preview of a job of many large pictures. A page is drawn only
// when it comes into sight, at the size it is shown, and only the last few
// pages drawn are kept: the preview of a folder of camera photos opens at
// once and in little memory. Printing goes through the caller's own function,
// which draws page after page at the printer's resolution on a worker thread
// while a progress box with Cancel keeps the program responsive; a print to
// a file is written under a temporary name and takes the chosen name only
// when every page is in it, so a cancelled or failed print leaves no file.
#pragma once

#include <QDialog>

#include <functional>
#include <memory>
#include <string>

class QPainter;
class QPrinter;
class QRectF;

class TIEPrintPreviewDialog : public QDialog {
public:
  // Draws page Page (from 0) with Painter into Area, the page's printable
  // area in the painter's device pixels.
  using TPaintPage = std::function<void(QPainter& Painter, int Page, const QRectF& Area)>;
  // Told before page Done (from 0) of Total is drawn, and once more with
  // Done = Total at the end; false: the user cancelled, stop drawing.
  using TPrintStep = std::function<bool(int Done, int Total)>;
  // Draws every page on the printer, away from the GUI thread: it may not
  // touch a widget. True when a page was printed and nothing cancelled it.
  using TPrintWork = std::function<bool(QPrinter& Printer, const TPrintStep& Step)>;
  // Called on the GUI thread once the print dialog was accepted: gathers
  // what the pages need and returns the work (empty: nothing to print).
  using TPrintJob = std::function<TPrintWork(QPrinter& Printer)>;
  // The text of Key in the user's language; an empty answer keeps English.
  using TText = std::function<std::string(const char* Key)>;

  TIEPrintPreviewDialog(QPrinter& Printer, int PageCount, TPaintPage Paint, TPrintJob Print, TText Text = {},
                        QWidget* Parent = nullptr);
  ~TIEPrintPreviewDialog() override;

  int PageCount() const;
  // The page in the middle of the preview (from 0); SetCurrentPage scrolls
  // to a page.
  int CurrentPage() const;
  void SetCurrentPage(int Page);
  // The zoom: 1 shows the page at its size on paper.
  double Zoom() const;
  void SetZoom(double Zoom);
  // Pages held drawn, and how many times a page was drawn so far.
  int CachedPages() const;
  int PagesDrawn() const;
  // Pages kept drawn beyond those in sight.
  static constexpr int kKeptPages = 3;
  // Runs Work on Printer on a worker thread behind a progress box with
  // Cancel (texts from Text, owner Parent); a print to a file goes to a
  // temporary name in the file's folder first. True when every page was
  // printed; false when cancelled or failed (the file then does not exist,
  // a file of that name from before is left as it was).
  static bool RunPrint(QPrinter& Printer, const TPrintWork& Work, const TText& Text, QWidget* Parent);

private:
  struct TPrivate;
  std::unique_ptr<TPrivate> d;
};
