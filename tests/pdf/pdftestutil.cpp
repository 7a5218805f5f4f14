/*
 * Builds PDF fixtures by feeding PostScript to ghostscript, and brings two renderings into one RGB
 * layout so they can be compared. Poppler parses pdftoppm's output and FromBitmap converts the
 * viewer's bitmap; Compare then takes both results. Tools run through RunToolOk, with files passed
 * between steps in the given or a temporary directory.
 */
#include "pdftestutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "iebitmap.h"
#include "testsupport.h"

namespace pdftest {

std::string MakePdfFromPs(const std::string& Dir, const std::string& Name, const std::string& Ps) {
  const std::string PsFile = Dir + "/" + Name + ".ps", Out = Dir + "/" + Name;
  lmrtest::WriteFileBytes(PsFile, Ps);
  lmrtest::RunToolOk("gs", {"-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-o", Out, PsFile});
  return Out;
}

std::string MakePdf(const std::string& Dir, const std::string& Name, int Pages) {
  std::ostringstream Ps;
  Ps << "[ /Title (Test title) /Author (Test author) /DOCINFO pdfmark\n"
     << "<< /PageSize [595 842] >> setpagedevice\n/Helvetica findfont 48 scalefont setfont\n";
  const char* Colours[] = {"1 0 0", "0 0 1", "0 0.6 0"};
  for (int i = 0; i < Pages; ++i)
    Ps << Colours[i % 3] << " setrgbcolor " << 50 + 20 * i << " 100 300 200 rectfill 0 0 0 setrgbcolor 100 700 moveto"
       << " (Page " << i + 1 << ") show showpage\n";
  return MakePdfFromPs(Dir, Name, Ps.str());
}

TRgb Poppler(const std::string& Pdf, int Page, const std::vector<std::string>& Args) {
  // -singlefile keeps pdftoppm from adding a page number to the name, so the output is exactly
  // "p.ppm".
  std::vector<std::string> A = {"-f", std::to_string(Page), "-l", std::to_string(Page), "-singlefile"};
  A.insert(A.end(), Args.begin(), Args.end());
  lmrtest::TempDir T;
  A.push_back(Pdf);
  A.push_back(T.file("p"));
  lmrtest::RunToolOk("pdftoppm", A);
  const std::vector<uint8_t> B = lmrtest::ReadFileBytes(T.file("p.ppm"));
  // P6 <w> <h> <max>\n
  TRgb R;
  std::string Head(B.begin(), B.begin() + std::min<size_t>(B.size(), 64));
  std::istringstream In(Head);
  std::string Magic;
  int Max = 0;
  In >> Magic >> R.Width >> R.Height >> Max;
  // Exactly one whitespace byte separates the maximum from the pixels. For "P6\n595 842\n255\n"
  // reading stops at 14 and the pixels start at 15.
  const size_t Off = (size_t)In.tellg() + 1;
  R.Pixels.assign(B.begin() + Off, B.end());
  EXPECT_EQ(R.Pixels.size(), size_t(R.Width) * R.Height * 3);
  return R;
}

TRgb FromBitmap(const TIEBitmap& Bitmap) {
  TRgb R;
  R.Width = Bitmap.Width();
  R.Height = Bitmap.Height();
  R.Pixels.resize(size_t(R.Width) * R.Height * 3);
  for (int y = 0; y < R.Height; ++y) {
    const uint8_t* s = Bitmap.GetScanLine(y);
    uint8_t* d = R.Pixels.data() + size_t(y) * R.Width * 3;
    for (int x = 0; x < R.Width; ++x, s += 3, d += 3) {
      // Bitmap rows hold blue, green, red; swapping the outer bytes gives TRgb's order.
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    }
  }
  return R;
}

TDiff Compare(const TRgb& A, const TRgb& B) {
  TDiff D;
  // Images of different size, or empty ones, return the defaults 1e9 and 1, so a caller's upper
  // limits fail.
  if (A.Width != B.Width || A.Height != B.Height || A.Pixels.size() != B.Pixels.size() || A.Pixels.empty()) return D;
  double Sum = 0;
  size_t Far = 0;
  for (size_t i = 0; i < A.Pixels.size(); ++i) {
    const int d = std::abs(int(A.Pixels[i]) - int(B.Pixels[i]));
    Sum += d;
    if (d > 64) ++Far;
  }
  D.Mean = Sum / A.Pixels.size();
  D.Far = double(Far) / A.Pixels.size();
  return D;
}

}  // namespace pdftest
