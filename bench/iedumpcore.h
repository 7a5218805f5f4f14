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
#include <string>
#include <string_view>
#include <type_traits>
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

// Where iedump's text goes: each piece is handed on as it is written (the
// program's standard output and error, or a string in a test). The program
// prints through this and not through C++ streams, whose start costs a short
// run more than its file does.
class TIEDumpOut {
public:
  using TWrite = std::function<void(std::string_view)>;
  explicit TIEDumpOut(TWrite Write) : fWrite(std::move(Write)) {}
  TIEDumpOut& operator<<(std::string_view Text) {
    fWrite(Text);
    return *this;
  }
  TIEDumpOut& operator<<(const char* Text) { return *this << std::string_view(Text); }
  TIEDumpOut& operator<<(const std::string& Text) { return *this << std::string_view(Text); }
  TIEDumpOut& operator<<(char C) { return *this << std::string_view(&C, 1); }
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>,
                                      int> = 0>
  TIEDumpOut& operator<<(T Value) {
    return *this << std::to_string(Value);
  }

private:
  TWrite fWrite;
};

// The parameters as name=value lines, one per field of the parameter table.
void IEPrintParams(const TIOParams& Params, TIEDumpOut& Out);

// The whole program; returns the exit status.
int IEDumpRun(const std::vector<std::string>& Args, TIEDumpOut& Out, TIEDumpOut& Err);
// The same into two streams that take write(text, count), as the tests' string streams do.
template <class S, class = decltype(std::declval<S&>().write("", 0))>
int IEDumpRun(const std::vector<std::string>& Args, S& Out, S& Err) {
  TIEDumpOut O([&Out](std::string_view T) { Out.write(T.data(), long(T.size())); });
  TIEDumpOut E([&Err](std::string_view T) { Err.write(T.data(), long(T.size())); });
  return IEDumpRun(Args, O, E);
}
