// Fixtures of the PDF tests, made at run time by independent tools
// (ghostscript, qpdf), and pixel comparisons against poppler's renderer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TIEBitmap;

namespace pdftest {

// A PDF of Pages A4 pages from ghostscript: page i has a coloured block and
// the text "Page <i+1>"; Info: a title and an author.
std::string MakePdf(const std::string& Dir, const std::string& Name, int Pages = 3);
// A PDF from a PostScript program (pages, sizes, text of its own).
std::string MakePdfFromPs(const std::string& Dir, const std::string& Name, const std::string& Ps);

// An RGB image (rows of R, G, B bytes).
struct TRgb {
  int Width = 0, Height = 0;
  std::vector<uint8_t> Pixels;
};
// pdftoppm's render of page Page (1-based) with Args (e.g. "-r", "150").
TRgb Poppler(const std::string& Pdf, int Page, const std::vector<std::string>& Args);
TRgb FromBitmap(const TIEBitmap& Bitmap);
// Mean absolute difference per sample and the share of samples off by more
// than 64.
struct TDiff {
  double Mean = 1e9, Far = 1;
};
TDiff Compare(const TRgb& A, const TRgb& B);

}  // namespace pdftest
