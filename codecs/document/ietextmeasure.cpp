#include "codecs/document/ietextmeasure.h"

#include <atomic>
#include <cmath>

namespace {
std::atomic<TIETextMeasurer> gMeasurer{nullptr};
}  // namespace

void IESetTextMeasurer(TIETextMeasurer Measurer) { gMeasurer.store(Measurer); }

TIETextExtent IEMeasureText(const std::string& FontName, bool Bold, bool Italic, double PixelSize,
                            const std::string& Text) {
  TIETextExtent E;
  const double Size = std::isfinite(PixelSize) && PixelSize > 0 ? PixelSize : 1;
  if (TIETextMeasurer M = gMeasurer.load(); M != nullptr && M(FontName, Bold, Italic, Size, Text, E)) return E;
  size_t Chars = 0;  // code points
  for (unsigned char c : Text)
    if ((c & 0xC0) != 0x80) ++Chars;
  E.Width = 0.55 * Size * double(Chars);
  E.Height = 1.15 * Size;
  return E;
}

namespace {

// Length of the UTF-8 sequence that starts with c (1 for stray bytes).
size_t Utf8Length(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

}  // namespace

bool TIEWordWrapper::Run(const std::string& Source) {
  const std::string Text = Source + " ";
  std::string Line, Word;
  double LineHeight = 0;
  auto Join = [](const std::string& A, const std::string& B) {
    if (A.empty()) return B;
    if (B.empty()) return A;
    return A + " " + B;
  };
  for (size_t i = 0; i < Text.size();) {
    const size_t n = std::min(Utf8Length((unsigned char)Text[i]), Text.size() - i);
    const std::string c = Text.substr(i, n);
    i += n;
    const bool Last = i >= Text.size();
    if (c == " " || c == "\r" || c == "\n") {
      const std::string Candidate = Join(Line, Word);
      const TIETextExtent E = Measure(Candidate + "X");
      LineHeight = E.Height;
      if (c == "\n") {
        // The word before the line feed still belongs to this line, unless
        // it no longer fits: then it opens the next line, which ends here.
        // An empty line here is a blank line of the text: it still advances.
        if (Fits(E.Width) || Line.empty() || Word.empty()) {
          if (!Emit(Candidate, LineHeight)) return false;
        } else {
          if (!Emit(Line, LineHeight)) return false;
          if (!Emit(Word, LineHeight)) return false;
        }
        Line.clear();
      } else if (!Fits(E.Width) && !Line.empty()) {
        if (!Emit(Line, LineHeight)) return false;
        Line = Word;
      } else {
        Line = Candidate;
      }
      Word.clear();
      if (Last && !Line.empty() && !Emit(Line, LineHeight)) return false;
    } else {
      if (!Word.empty()) {
        const TIETextExtent E = Measure(Word + c);
        LineHeight = E.Height;
        if (!Fits(E.Width)) {
          if (!Line.empty()) {
            if (!Emit(Line, LineHeight)) return false;
            Line.clear();
          }
          if (!Emit(Word, LineHeight)) return false;
          Word.clear();
        }
      }
      Word += c;
    }
  }
  return true;
}
