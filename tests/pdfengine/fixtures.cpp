/*
 * Makes the PDFs the tests load and the pictures and text they compare. Documents come from
 * ghostscript or are assembled object by object with counted offsets; BuildPdf is the base that
 * OnePage fills with four objects. Pages are drawn by the engine or by pdftoppm, and both paths
 * end in the same packed RGB form, so that Compare can score them byte by byte. The remaining
 * helpers turn page text between UTF-16 and UTF-8 and collect saved output in memory.
 */
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "testsupport.h"

namespace pdfengine_test {

void PsToPdf(const std::string& ps, const std::string& pdf) {
  std::string in = pdf + ".ps";
  lmrtest::WriteFileBytes(in, ps);
  lmrtest::RunToolOk("gs", {"-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-o", pdf, in});
}

std::string BuildPdf(const std::vector<std::string>& objects) {
  // The four bytes above 127 in a comment line mark the file as binary.
  std::string s = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it points at its "N 0 obj". The header is 9 + 6 = 15
    // bytes long, which makes the first offset 15.
    offsets.push_back(s.size());
    s += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = s.size();
  // The count includes the free entry 0, so four objects give "0 5".
  s += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (size_t off : offsets) {
    // A cross-reference entry must be exactly 20 bytes: 10 digits, a space, 5 digits, a space, the
    // letter, a space and the newline.
    snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    s += line;
  }
  s += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
       std::to_string(xref) + "\n%%EOF\n";
  return s;
}

std::string StreamObj(const std::string& dict, const std::string& data) {
  // The length covers the data only, not the newline written before endstream.
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

std::string OnePage(const std::string& content, const std::string& resources, const std::string& pageExtra,
                    double w, double h) {
  std::ostringstream box;
  box << "[0 0 " << w << " " << h << "]";
  return BuildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                   "<< /Type /Page /Parent 2 0 R /MediaBox " + box.str() + " /Resources " + resources +
                       " /Contents 4 0 R " + pageExtra + " >>",
                   StreamObj("", content)});
}

Rgb ReadPpm(const std::string& path) {
  Rgb out;
  std::vector<uint8_t> b = lmrtest::ReadFileBytes(path);
  // P6 or P5: magic, width, height, maxval, one whitespace, samples.
  size_t pos = 0;
  // Skips whitespace and # comments, then stops on the whitespace that ends the token, which is
  // where the step after maxval relies on it being.
  auto token = [&]() {
    while (pos < b.size() && (isspace(b[pos]) || b[pos] == '#')) {
      if (b[pos] == '#') while (pos < b.size() && b[pos] != '\n') ++pos;
      else ++pos;
    }
    std::string t;
    while (pos < b.size() && !isspace(b[pos])) t.push_back(char(b[pos++]));
    return t;
  };
  std::string magic = token();
  out.w = std::atoi(token().c_str());
  out.h = std::atoi(token().c_str());
  token();
  // Exactly one byte is skipped, because the first sample may itself have the value of a
  // whitespace character.
  ++pos;
  // A file shorter than its header promises keeps w and h but leaves px empty, which Compare
  // scores as a total mismatch.
  size_t n = size_t(out.w) * size_t(out.h);
  if (magic == "P6" && b.size() >= pos + n * 3) {
    out.px.assign(b.begin() + long(pos), b.begin() + long(pos + n * 3));
  } else if (magic == "P5" && b.size() >= pos + n) {
    for (size_t i = 0; i < n; ++i) out.px.insert(out.px.end(), 3, b[pos + i]);
  }
  return out;
}

static Rgb PopplerOnce(const std::string& pdf, int page, int w, int h, const std::vector<std::string>& extra) {
  std::string prefix = pdf + ".ref" + std::to_string(page);
  // With -singlefile pdftoppm adds no page number to the output name, so the result is found at
  // the prefix plus its extension.
  std::vector<std::string> args = {"-f", std::to_string(page), "-l", std::to_string(page), "-singlefile",
                                   "-scale-to-x", std::to_string(w), "-scale-to-y", std::to_string(h)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(pdf);
  args.push_back(prefix);
  lmrtest::RunToolOk("pdftoppm", args);
  bool grey = false;
  for (const auto& a : extra) grey |= a == "-gray";
  return ReadPpm(prefix + (grey ? ".pgm" : ".ppm"));
}

// pdftoppm's -scale-to-x/-y name the unrotated page's sides; a page with a
// quarter-turn /Rotate comes out with them swapped, so it is asked again.
Rgb Poppler(const std::string& pdf, int page, int w, int h, const std::vector<std::string>& extra) {
  Rgb r = PopplerOnce(pdf, page, w, h, extra);
  if (r.w != w && r.w == h && r.h == w) r = PopplerOnce(pdf, page, h, w, extra);
  return r;
}

Rgb Render(const Engine* e, FPDF_PAGE page, int w, int h, int rotate, int flags) {
  Rgb out;
  FPDF_BITMAP bm = e->FPDFBitmap_Create(w, h, 1);
  if (!bm) return out;
  e->FPDFBitmap_FillRect(bm, 0, 0, w, h, 0xFFFFFFFF);
  e->FPDF_RenderPageBitmap(bm, page, 0, 0, w, h, rotate, flags);
  const uint8_t* buf = static_cast<const uint8_t*>(e->FPDFBitmap_GetBuffer(bm));
  int stride = e->FPDFBitmap_GetStride(bm);
  out.w = w;
  out.h = h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Rows are stepped by the bitmap's stride, not by w * 4, as a row may be padded. Reading
      // bytes 2, 1, 0 turns BGR order into RGB.
      const uint8_t* p = buf + size_t(y) * size_t(stride) + size_t(x) * 4;
      out.px.push_back(p[2]);
      out.px.push_back(p[1]);
      out.px.push_back(p[0]);
    }
  e->FPDFBitmap_Destroy(bm);
  return out;
}

Rgb Rotate(const Rgb& in, int quarters) {
  Rgb cur = in;
  // The mask reduces any count to 0 to 3: 5 becomes 1, and -1 becomes 3, a quarter turn
  // anticlockwise.
  for (int q = 0; q < (quarters & 3); ++q) {
    Rgb r;
    r.w = cur.h;
    r.h = cur.w;
    r.px.resize(cur.px.size());
    // Pixel (x, y) moves to column h - 1 - y of row x. In a 3 x 2 picture the top left pixel goes
    // to column 1 of row 0, the top right of the 2 x 3 result.
    for (int y = 0; y < cur.h; ++y)
      for (int x = 0; x < cur.w; ++x)
        for (int k = 0; k < 3; ++k)
          r.px[(size_t(x) * size_t(r.w) + size_t(cur.h - 1 - y)) * 3 + size_t(k)] =
              cur.px[(size_t(y) * size_t(cur.w) + size_t(x)) * 3 + size_t(k)];
    cur = std::move(r);
  }
  return cur;
}

Diff Compare(const Rgb& a, const Rgb& b) {
  Diff d;
  // Different sizes or an empty picture get the worst score, so two failed renderings never count
  // as equal.
  if (a.w != b.w || a.h != b.h || a.px.size() != b.px.size() || a.px.empty()) {
    d.mean = 255;
    d.farShare = 1;
    return d;
  }
  double sum = 0;
  size_t far = 0;
  for (size_t i = 0; i < a.px.size(); i += 3) {
    int worst = 0;
    for (int k = 0; k < 3; ++k) {
      int v = std::abs(int(a.px[i + size_t(k)]) - int(b.px[i + size_t(k)]));
      sum += v;
      worst = std::max(worst, v);
    }
    // A pixel counts once, by its worst channel, and a difference of exactly 64 is not far.
    if (worst > 64) ++far;
  }
  d.mean = sum / double(a.px.size());
  d.farShare = double(far) / double(a.px.size() / 3);
  return d;
}

std::u16string PageText(const Engine* e, FPDF_PAGE page) {
  FPDF_TEXTPAGE tp = e->FPDFText_LoadPage(page);
  if (!tp) return {};
  int n = e->FPDFText_CountChars(tp);
  std::vector<unsigned short> buf(size_t(n) + 1);
  int got = e->FPDFText_GetText(tp, 0, n, buf.data());
  e->FPDFText_ClosePage(tp);
  // The returned count includes the terminator, which is dropped here; max keeps a count of 0 from
  // giving a negative length.
  return std::u16string(buf.begin(), buf.begin() + std::max(0, got - 1));
}

std::string ToUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A high surrogate
    // at the very end has no partner and is encoded by itself.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) out.push_back(char(c));
    else if (c < 0x800) { out.push_back(char(0xC0 | (c >> 6))); out.push_back(char(0x80 | (c & 0x3F))); }
    else if (c < 0x10000) { out.push_back(char(0xE0 | (c >> 12))); out.push_back(char(0x80 | ((c >> 6) & 0x3F))); out.push_back(char(0x80 | (c & 0x3F))); }
    else { out.push_back(char(0xF0 | (c >> 18))); out.push_back(char(0x80 | ((c >> 12) & 0x3F))); out.push_back(char(0x80 | ((c >> 6) & 0x3F))); out.push_back(char(0x80 | (c & 0x3F))); }
  }
  return out;
}

std::u16string ToUtf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t v = c;
    // The lead byte tells how many bytes follow. E2 has two, and the mask 0x3F >> 2 = 0x0F keeps
    // its low bits, 2.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra) v = c & (0x3F >> extra);
    ++i;
    for (int k = 0; k < extra && i < s.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    if (v >= 0x10000) {
      out.push_back(char16_t(0xD800 + ((v - 0x10000) >> 10)));
      out.push_back(char16_t(0xDC00 + ((v - 0x10000) & 0x3FF)));
    } else {
      out.push_back(char16_t(v));
    }
  }
  return out;
}

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

static int WriteBlockImp(FPDF_FILEWRITE* self, const void* data, unsigned long size) {
  auto* w = static_cast<FileWriter*>(self);
  // With failAfter 2 the first two blocks are stored and the third is refused. A refused block is
  // neither counted nor kept, so later ones are refused too.
  if (w->failAfter >= 0 && w->calls >= w->failAfter) return 0;
  ++w->calls;
  w->bytes.append(static_cast<const char*>(data), size);
  return 1;
}

FileWriter::FileWriter() {
  version = 1;
  WriteBlock = WriteBlockImp;
}

}  // namespace pdfengine_test
