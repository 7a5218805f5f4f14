// Fixtures of the engine's tests, made at run time: PostScript through
// ghostscript's pdfwrite, hand-built PDF objects with a correct cross-reference
// table, qpdf for encryption and page operations; references from poppler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine.h"

namespace pdfengine_test {

struct Rgb {
  int w = 0, h = 0;
  std::vector<uint8_t> px;  // RGB rows
};

// PostScript program -> PDF file (ghostscript pdfwrite).
void PsToPdf(const std::string& ps, const std::string& pdf);
// A PDF from object bodies (object 1 is the catalog); offsets are exact.
std::string BuildPdf(const std::vector<std::string>& objects);
// "<< dict /Length n >>\nstream\n" data "\nendstream"
std::string StreamObj(const std::string& dict, const std::string& data);
// A one-page PDF of Width x Height points with the content and resources.
std::string OnePage(const std::string& content, const std::string& resources = "<< >>",
                    const std::string& pageExtra = "", double w = 300, double h = 200);

// A binary PPM or PGM file as RGB (empty when it is neither).
Rgb ReadPpm(const std::string& path);
// Poppler's rendering of a page (1-based) at W x H pixels.
Rgb Poppler(const std::string& pdf, int page, int w, int h, const std::vector<std::string>& extra = {});
// The engine's rendering (BGRA on opaque white) as RGB.
Rgb Render(const Engine* e, FPDF_PAGE page, int w, int h, int rotate, int flags);
// Quarter turns clockwise.
Rgb Rotate(const Rgb& in, int quarters);
struct Diff {
  double mean = 0;       // mean absolute difference per channel
  double farShare = 0;   // share of pixels off by more than 64 in a channel
};
Diff Compare(const Rgb& a, const Rgb& b);

// Text of the whole page through the engine.
std::u16string PageText(const Engine* e, FPDF_PAGE page);
std::string ToUtf8(const std::u16string& s);
std::u16string ToUtf16(const std::string& s);
// Whitespace-separated words.
std::vector<std::string> Words(const std::string& s);

// A file writer for the save entries.
struct FileWriter : FPDF_FILEWRITE {
  std::string bytes;
  long failAfter = -1;  // refuse the block after this many (-1: never)
  long calls = 0;
  FileWriter();
};

}  // namespace pdfengine_test
