// iebench's reference decoders and writers: libtiff, giflib, TurboJPEG and libpng working on
// memory buffers, so that iebench can time them against the image library
// on the same bytes. The bench alone links these libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace iebenchref {

// ---- libtiff

// TIFF compression codes used by the bench cases.
constexpr int kTiffLZW = 5, kTiffDeflate = 8, kTiffPackBits = 32773, kTiffG4 = 4;

// Writes a chunky 8-bit RGB image (R, G, B byte order, Width * 3 bytes a row)
// as a TIFF with the given compression and predictor (1 none, 2 horizontal),
// RowsPerStrip rows a strip. False with the reason in Error on failure.
bool WriteTiffRGB(const uint8_t* RGB, int Width, int Height, int Compression, int Predictor, int RowsPerStrip,
                  std::vector<uint8_t>& Out, std::string& Error);

// Writes a 1-bit image (rows of (Width + 7) / 8 bytes, most significant bit
// first, 1 = black) as a min-is-white CCITT Group 4 TIFF in one strip.
bool WriteTiffG4(const uint8_t* Bits, int Width, int Height, std::vector<uint8_t>& Out, std::string& Error);

// A decoded TIFF as libtiff hands it out: the strips one after the other.
struct TTiffPixels {
  std::unique_ptr<uint8_t[]> Data;
  int64_t Size = 0;
  int Width = 0, Height = 0;
  int64_t RowBytes = 0;
};

// Full decode with libtiff: opens the TIFF held in Data, reads every strip
// with TIFFReadEncodedStrip into one buffer and closes it.
bool DecodeTiff(const std::vector<uint8_t>& Data, TTiffPixels& Pixels, std::string& Error);

// ---- giflib

// DGifSlurp of a whole GIF in memory. Frames receives the number of frames;
// when Rgb is given, the first frame is also expanded to R, G, B bytes
// through its colour table (for a pixel check outside the timed part).
bool SlurpGif(const uint8_t* Data, size_t Size, int& Frames, std::string& Error, std::vector<uint8_t>* Rgb = nullptr);

// Writes an animated GIF with giflib: a Width x Height first frame, then
// Frames - 1 frames of a small patch moving over it (disposal "do not
// dispose", 40 ms apart), all with one 256-colour global table.
bool WriteAnimatedGif(int Width, int Height, int Frames, std::vector<uint8_t>& Out, std::string& Error);

// ---- TurboJPEG (libjpeg-turbo)

// Decodes a JPEG in memory at 1/ScaleDenom (1, 2, 4 or 8) into R, G, B rows
// (W * 3 bytes a row), with the library's default settings (accurate DCT,
// smooth upsampling), as djpeg does.
bool DecodeJpegTurbo(const uint8_t* Data, size_t Size, int ScaleDenom, std::vector<uint8_t>& RGB, int& W, int& H,
                     std::string& Error);

// Encodes R, G, B rows as a baseline JPEG with 4:2:0 sampling at Quality, as
// cjpeg -quality Quality does.
bool EncodeJpegTurbo(const uint8_t* RGB, int W, int H, int Quality, std::vector<uint8_t>& Out, std::string& Error);

}  // namespace iebenchref

namespace iebenchref {

// ---- libpng

// Writes rows in the file's layout (Width * Channels samples a row, 16-bit
// samples big-endian) as a PNG with the given colour type (PNG numbers),
// depth, interlacing, deflate level and filter mask (libpng's PNG_FILTER_*
// bits). Bgr: the rows hold blue, green, red (libpng swaps them).
bool WritePng(const uint8_t* Rows, int Width, int Height, int ColorType, int Depth, bool Interlaced, int Level,
              int Filters, bool Bgr, std::vector<uint8_t>& Out, std::string& Error);

// A decoded PNG: Height rows of RowBytes bytes.
struct TPngPixels {
  std::unique_ptr<uint8_t[]> Data;
  int Width = 0, Height = 0, Channels = 0;
  size_t RowBytes = 0;
};

// libpng-only decode of the PNG in Data with the transformations the image
// library asks for a display load (16 to 8 bits, palette and low-depth grey
// expanded, grey to RGB, blue-green-red order, transparency to alpha), all
// passes into one buffer.
bool DecodePng(const std::vector<uint8_t>& Data, TPngPixels& Pixels, std::string& Error);

}  // namespace iebenchref
