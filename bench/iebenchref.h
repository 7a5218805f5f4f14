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

// ---- output

// Where a reference decoder or encoder puts its result: one block, grown on
// demand and kept until the buffer goes. A block is allocated as the image
// library allocates a bitmap's pixels (cleared, huge pages advised from
// kIEHugePageBlock on), so that a reference side kept across runs ("decode
// only") or made afresh in every run ("with allocation") costs what a bitmap
// kept or made afresh costs on our side.
class TOutBuffer {
public:
  // At least Bytes bytes: the block held when it is large enough, otherwise
  // a new one (the old one is freed). Null without memory.
  uint8_t* Reserve(size_t Bytes);
  uint8_t* Data() const { return fBlock.get(); }
  size_t Size() const { return fSize; }  // the bytes of the last Reserve

private:
  struct Free {
    void operator()(uint8_t* P) const;
  };
  std::unique_ptr<uint8_t, Free> fBlock;
  size_t fCapacity = 0, fSize = 0;
};

// ---- libtiff

// TIFF compression codes used by the bench cases.
constexpr int kTiffLZW = 5, kTiffDeflate = 8, kTiffPackBits = 32773, kTiffG4 = 4;

// Writes a chunky 8-bit RGB image (R, G, B byte order, Width * 3 bytes a row)
// as a TIFF with the given compression and predictor (1 none, 2 horizontal),
// RowsPerStrip rows a strip. False with the reason in Error on failure.
bool WriteTiffRGB(const uint8_t* RGB, int Width, int Height, int Compression, int Predictor, int RowsPerStrip,
                  std::vector<uint8_t>& Out, std::string& Error);

// Length bytes from Offset on in a buffer.
struct TByteSpan {
  size_t Offset = 0, Length = 0;
};

// Writes a 1-bit image (rows of (Width + 7) / 8 bytes, most significant bit
// first, 1 = black) as a min-is-white CCITT Group 4 TIFF in one strip, whose
// coded bytes are at Strip in Out when Strip is given.
bool WriteTiffG4(const uint8_t* Bits, int Width, int Height, std::vector<uint8_t>& Out, std::string& Error,
                 TByteSpan* Strip = nullptr);

// A decoded TIFF as libtiff hands it out: the strips one after the other.
// Kept across decodes, it decodes into the same block every time.
struct TTiffPixels {
  TOutBuffer Data;
  int64_t Size = 0;
  int Width = 0, Height = 0;
  int64_t RowBytes = 0;
  int Photometric = 0;  // the TIFF value (0 min-is-white, 1 min-is-black)
  int Strips = 0;       // strips of the file's page
};

// Full decode with libtiff: opens the TIFF held in Data, reads every strip
// with TIFFReadEncodedStrip into one buffer and closes it.
bool DecodeTiff(const std::vector<uint8_t>& Data, TTiffPixels& Pixels, std::string& Error);
bool DecodeTiff(const uint8_t* Data, size_t Size, TTiffPixels& Pixels, std::string& Error);
// The same of the file at Path, opened by libtiff itself (which maps it).
bool DecodeTiffFile(const std::string& Path, TTiffPixels& Pixels, std::string& Error);

// The runs of a PackBits TIFF page's strips (their raw bytes as libtiff
// hands them out): literal runs (copied bytes) and repeat runs (one byte
// repeated), with the bytes each kind gives.
struct TPackBitsRuns {
  int64_t Literal = 0, LiteralBytes = 0, Repeat = 0, RepeatBytes = 0;
  int Strips = 0;
};
bool CountPackBitsRuns(const std::vector<uint8_t>& Data, TPackBitsRuns& Runs, std::string& Error);

// The page of a bilevel G4 TIFF file put on a one-page PDF, as a converter
// that codes the page again does: libtiff opens the file (TIFFOpen), decodes
// the page (TIFFReadEncodedStrip, every strip) and codes it as one G4 strip
// into memory (its CCITT encoder); the PDF gets that code as an image with
// /CCITTFaxDecode /K -1, on a PaperW x PaperH point page, the image scaled
// to fit at the top left. The file is written through the image library's
// atomic replace, as its own PDF writer writes one. Pixels receives the
// decoded page.
bool TiffG4ToPdf(const std::string& Source, const std::string& Target, double PaperW, double PaperH,
                 TTiffPixels& Pixels, std::string& Error);


// Every page of a multi-page TIFF file decoded by libtiff's strip decode
// (TIFFReadEncodedStrip over every strip of every page, samples as
// stored), each page into a block of its own in Pages (reused where Pages
// already holds one). Counts the pages in Count.
bool DecodeTiffPages(const std::string& Path, std::vector<TTiffPixels>& Pages, int& Count, std::string& Error);

// ---- giflib

// The first frame of a GIF in memory decoded by giflib line by line into
// palette indices (Width * Height bytes in Indices), and expanded to R, G, B
// through its colour table into Rgb when given (outside a timed run).
bool DecodeGifFrame(const uint8_t* Data, size_t Size, TOutBuffer& Indices, int& Width, int& Height,
                    std::string& Error, std::vector<uint8_t>* Rgb = nullptr);

// DGifSlurp of a whole GIF in memory. Frames receives the number of frames;
// when Rgb is given, the first frame is also expanded to R, G, B bytes
// through its colour table (for a pixel check outside the timed part).
bool SlurpGif(const uint8_t* Data, size_t Size, int& Frames, std::string& Error, std::vector<uint8_t>* Rgb = nullptr);

// Every frame of a GIF in memory composed as a viewer shows it (as
// "convert -coalesce" does): DGifSlurp, then each frame drawn on the canvas
// (R, G, B, the screen's size, the background colour at first) with its
// transparency and the previous frame's disposal, and the canvas copied
// into a block of its own in Frames (reused where Frames already holds
// one): its R, G, B bytes, then a byte a pixel that is 255 where a frame
// has drawn and 0 where the background shows (the alpha channel the
// container keeps with each frame). Count receives the number of frames,
// Width and Height the canvas's.
bool CoalesceGif(const uint8_t* Data, size_t Size, std::vector<TOutBuffer>& Frames, int& Count, int& Width,
                 int& Height, std::string& Error);

// Writes an animated GIF with giflib: a Width x Height first frame, then
// Frames - 1 frames of a small patch moving over it (disposal "do not
// dispose", 40 ms apart), all with one 256-colour global table.
bool WriteAnimatedGif(int Width, int Height, int Frames, std::vector<uint8_t>& Out, std::string& Error);

// ---- TurboJPEG (libjpeg-turbo)

// Decodes a JPEG in memory at 1/ScaleDenom (1, 2, 4 or 8) into R, G, B rows
// (W * 3 bytes a row), with the library's default settings (accurate DCT,
// smooth upsampling), as djpeg does.
bool DecodeJpegTurbo(const uint8_t* Data, size_t Size, int ScaleDenom, TOutBuffer& RGB, int& W, int& H,
                     std::string& Error);

// Encodes R, G, B rows as a baseline JPEG with 4:2:0 sampling at Quality, as
// cjpeg -quality Quality does (its file byte for byte): with the accurate
// DCT, which TurboJPEG leaves for the fast one below quality 96 unless told
// (the fast DCT's file differs from it in
// size by up to about 1 % and is quicker to make): into Out (the file's bytes in Out.Data(), its
// length in Length; TurboJPEG writes into the block without growing it), or
// as a copy into a vector.
bool EncodeJpegTurbo(const uint8_t* RGB, int W, int H, int Quality, TOutBuffer& Out, size_t& Length,
                     std::string& Error);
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

// A decoded PNG: Height rows of RowBytes bytes. Kept across decodes, it
// decodes into the same block every time.
struct TPngPixels {
  TOutBuffer Data;
  int Width = 0, Height = 0, Channels = 0;
  size_t RowBytes = 0;
};

// libpng-only decode of the PNG in Data with the transformations the image
// library asks for a display load (16 to 8 bits, palette and low-depth grey
// expanded, grey to RGB, blue-green-red order, transparency to alpha), all
// passes into one buffer.
bool DecodePng(const std::vector<uint8_t>& Data, TPngPixels& Pixels, std::string& Error);

// A colour PNG file put on a one-page PDF as JPEG, as a converter with the
// two libraries does: the file read into memory, decoded by DecodePng,
// coded by TurboJPEG at Quality (4:2:0) and placed as an image with
// /DCTDecode on a PaperW x PaperH point page, scaled to fit at the top
// left; written through the image library's atomic replace.
bool PngToJpegPdf(const std::string& Source, const std::string& Target, int Quality, double PaperW, double PaperH,
                  std::string& Error);

}  // namespace iebenchref

namespace iebenchref {

// ---- libopenjp2

// Codes a chunky 8-bit RGB image as a JPEG 2000 codestream (J2K) with the
// coder set up as the image library's writer sets it: one quality layer,
// LRCP order, the colour transform, Resolutions resolution levels, and for
// Rate < 1 the irreversible 9/7 transform at a compression of 1 / Rate
// (0.05: 20:1), else the reversible 5/3 transform, lossless. One tile.
bool EncodeJ2k(const uint8_t* RGB, int Width, int Height, double Rate, int Resolutions, std::vector<uint8_t>& Out,
               std::string& Error);

// Decodes a J2K or JP2 file of three 8-bit components at 1 / 2^Reduce of
// its size into chunky R, G, B bytes (Width * 3 a row) in Out. One thread.
bool DecodeJ2k(const uint8_t* Data, size_t Size, int Reduce, TOutBuffer& Out, int& Width, int& Height,
               std::string& Error);

// The resolution levels of a codestream's first component (its COD), or -1.
int J2kResolutions(const uint8_t* Data, size_t Size);

}  // namespace iebenchref

namespace iebenchref {

// ---- LibRaw

// Develops a camera RAW file in memory as dcraw_emu -w -q 0 does (the
// camera's white balance, linear (bilinear) interpolation, 8 bits, sRGB,
// automatic brightness) into chunky R, G, B bytes. LibRaw's own threads.
bool DevelopRaw(const uint8_t* Data, size_t Size, TOutBuffer& Out, int& Width, int& Height, std::string& Error);

// The picture's size as LibRaw finds it on opening the file (what
// raw-identify prints).
bool IdentifyRaw(const std::string& Path, int& Width, int& Height, std::string& Error);

// The file's largest embedded JPEG preview, as simple_dcraw -e extracts it,
// decoded at 1/ScaleDenom by TurboJPEG as djpeg -scale does, into R, G, B rows.
bool RawPreview(const std::string& Path, int ScaleDenom, TOutBuffer& Out, int& Width, int& Height,
                std::string& Error);

}  // namespace iebenchref
