// iedump: loads an image file through TDerorIrIO as the program does and
// writes the bitmap as a PAM file, prints its parameters, or saves it again
// by the output name's extension.
//
//   iedump INPUT OUTPUT.pam [--page N] [--scale N] [--params] [--password PW] [--fit WxH]
//   iedump INPUT --null [the same options]   loads and writes nothing (for
//                                            timing the load from outside)
//   iedump --save OUTPUT INPUT
//   iedump --lossless OP FILE...   (rotate90, rotate180, rotate270, fliph, flipv)
//   iedump --gps LAT LON FILE...
//
// Exit status 0 on success, 1 when the load or save fails (the reason the
// library gives on stderr), 2 for a command line it does not understand.
// Warnings of a load or save that went on (short data, ...) go to stderr as
// "iedump: warning: ...".
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

class TIEBitmap;
class TIOParams;
class TStream;

struct TIEDumpArgs {
  std::string Input;
  std::string Output;
  int Page = -1;      // --page N: page or frame N (-1: the file's default)
  int Scale = 1;      // --scale N: JPEG loaded at 1/N (1, 2, 4 or 8)
  bool Params = false;  // --params: print the loaded parameters
  bool Save = false;    // --save OUTPUT INPUT
  bool Null = false;    // --null: no output file
  std::string Password;  // --password PW: of an encrypted PDF
  int FitWidth = -1, FitHeight = -1;  // --fit WxH: loaded as the image window loads for a display of that size
};

// Parses the arguments after the program name; false (with the reason in
// Error) for a command line that does not fit the forms above.
bool IEDumpParseArgs(const std::vector<std::string>& Args, TIEDumpArgs& Out, std::string& Error);

// Writes Bitmap as PAM: RGB or RGB_ALPHA, GRAYSCALE or GRAYSCALE_ALPHA with
// 8 or 16 bits per sample, BLACKANDWHITE for a 1-bit image without alpha.
// Colour spaces without a PAM tuple type (CMYK, CIELab) are written as RGB,
// 32-bit float grey as 16-bit grey. Raises EIEException for an empty image.
void IEWritePAM(const TIEBitmap& Bitmap, TStream& Stream);

// The parameters as name=value lines, one per field of the parameter table.
void IEPrintParams(const TIOParams& Params, std::ostream& Out);

// Where iedump's text goes: a stream, or one made by Make on the first text
// (the program's standard output and error: a run that prints nothing does
// not set up the C++ streams, whose start costs a short run more than its
// file).
class TIEDumpOut {
public:
  explicit TIEDumpOut(std::ostream& S) : fStream(&S) {}
  explicit TIEDumpOut(std::function<std::ostream&()> Make) : fMake(std::move(Make)) {}
  std::ostream& Stream() {
    if (fStream == nullptr) fStream = &fMake();
    return *fStream;
  }
  template <class T>
  std::ostream& operator<<(const T& Value) {
    return Stream() << Value;
  }

private:
  std::ostream* fStream = nullptr;
  std::function<std::ostream&()> fMake;
};

// The whole program; returns the exit status.
int IEDumpRun(const std::vector<std::string>& Args, TIEDumpOut& Out, TIEDumpOut& Err);
inline int IEDumpRun(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err) {
  TIEDumpOut O(Out), E(Err);
  return IEDumpRun(Args, O, E);
}
