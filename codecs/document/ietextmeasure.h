// Text measuring for the word wrapping of the PDF and SVG writers.
#pragma once

#include <functional>
#include <string>

struct TIETextExtent {
  double Width = 0;
  double Height = 0;
};

// The extent of Text (UTF-8) in the font FontName with a character height
// of PixelSize pixels. Measured with the desktop's font metrics when the
// desktop layer installed its measurer and can measure (a GUI application
// object exists); otherwise (command-line tools, the library alone) an
// estimate from the font size stands in: 0.55 of the size per character,
// 1.15 of the size per line.
TIETextExtent IEMeasureText(const std::string& FontName, bool Bold, bool Italic, double PixelSize,
                            const std::string& Text);

// The desktop's measurer: answers false when it cannot measure now.
using TIETextMeasurer = bool (*)(const std::string& FontName, bool Bold, bool Italic, double PixelSize,
                                 const std::string& Text, TIETextExtent& Extent);
void IESetTextMeasurer(TIETextMeasurer Measurer);

// One step of the word wrapping shared by the PDF and SVG text boxes. The
// caller appends each character of the text (with one space added at its
// end); the wrapper answers through Emit, which returns false to end the
// box. Fits says whether a text of the given width still fits the line.
// A line feed ends the line after its word; a carriage return only
// separates words; a word wider than the line is broken between characters.
struct TIEWordWrapper {
  std::function<TIETextExtent(const std::string&)> Measure;
  std::function<bool(double Width)> Fits;
  std::function<bool(const std::string& Line, double LineHeight)> Emit;
  // Runs over Text; returns false when Emit ended the box early.
  bool Run(const std::string& Text);
};
