// The print preview of a job of many large pictures. A page is drawn only
// when it comes into sight, at the size it is shown, and only the last few
// pages drawn are kept: the preview of a folder of camera photos opens at
// once and in little memory. Printing goes through the caller's own function,
// which draws page after page at the printer's resolution.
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
  // Prints the whole job on Printer (after the print dialog); false when
  // nothing was printed.
  using TPrintJob = std::function<bool(QPrinter& Printer)>;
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
  void FitToWidth();
  void FitToPage();
  // Pages held drawn, and how many times a page was drawn so far.
  int CachedPages() const;
  int PagesDrawn() const;
  // Pages kept drawn beyond those in sight.
  static constexpr int kKeptPages = 3;

private:
  struct TPrivate;
  std::unique_ptr<TPrivate> d;
};
