// TIEQuantizer: reduces the colours of one source bitmap to a palette of at
// most NCol entries and then answers, colour by colour, which palette index
// stands for a colour.
//
// The palette comes from one of five modes, chosen in the constructor:
//  - the exact colours of an ie24RGB image that has at most NCol of them, in
//    the order first met (hash table lookup);
//  - box splitting on a 32 x 32 x 32 colour histogram, or
//  - the NeuQuant neural net (Kohonen self-organising map), for ie24RGB
//    images with more colours (ColorReductionAlgorithm picks the method);
//  - the source's own palette (ie8p);
//  - an even grey ramp from black to white (other grey sources, and grey
//    ie24RGB images with more levels than NCol).
// Palette entries 0..NCol-1 that the mode leaves unset are zero. Every answer
// of GetRGBIndex lies in 0..NCol-1, so writers may store it as a byte. An
// answer is an index of the palette built, never a grey level: a grey
// ie24RGB image gets its exact levels in the order first met, so writers of
// grey samples take the level from the pixel itself.
//
// The source must outlive the quantizer and stay unchanged while it is used.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "iebitmap.h"

// Maps colours to indices through a TIEQuantizer for IEConvertScanline.
class TIEQuantizer;
class TIEQuantizerIndexer : public TIEColorIndexer {
 public:
  explicit TIEQuantizerIndexer(const TIEQuantizer& Quantizer) : fQuantizer(Quantizer) {}
  void MapRow(const TRGB* Colors, uint8_t* Indices, int Count) override;

 private:
  const TIEQuantizer& fQuantizer;
};

// Process-wide settings of the colour reduction (written at start-up, read by
// every quantizer).
// ColorReductionAlgorithm: -1 automatic (box splitting below 128 colours,
// neural net otherwise), 0 neural net, 1 box splitting, others neural net.
// ColorReductionQuality: -1 sampling factor from the image size, otherwise
// 0..100 (higher is slower and finer).
struct TIEColorReductionSettings {
  int32_t ColorReductionAlgorithm = -1;
  int32_t ColorReductionQuality = -1;
};
TIEColorReductionSettings& IEColorReductionSettings();

class TIEQuantizer {
 public:
  // Builds the palette into ColorMap[0..NCol-1]. NCol is clamped to 1..256.
  // Raises EOutOfMemory when the working tables cannot be had.
  TIEQuantizer(const TIEBitmap& SrcBitmap, TRGB* ColorMap, int NCol);
  ~TIEQuantizer();
  TIEQuantizer(const TIEQuantizer&) = delete;
  TIEQuantizer& operator=(const TIEQuantizer&) = delete;

  // The palette index of Color (0..NCol-1).
  int GetRGBIndex(TRGB Color) const;

  // Maps Count colours to indices (a row of ie24RGB pixels). Answers of the
  // neural net are remembered in a small cache, so a quantizer serves one
  // thread at a time.
  void MapRow(const TRGB* Colors, uint8_t* Indices, int Count) const;

  // Number of colours found in exact-colour mode, NCol otherwise.
  int FoundColors() const { return fFoundColors; }
  // 0 neural net, 1 box splitting (meaningful only when a reduction method was built).
  int Method() const { return fMethod; }
  bool HasReduction() const { return fBox != nullptr || fNeural != nullptr; }
  bool IsExactColors() const { return fExact != nullptr; }
  bool GrayScale() const { return fGrayScale; }
  // The palette entries handed out (NCol entries).
  const std::vector<TRGB>& Palette() const { return fPalette; }

  struct TBoxState;
  struct TNeuralState;
  struct TExactTable;

 private:
  int NearestOf(const TRGB* Colors, int Count, TRGB Color) const;

  int fMethod = 0;
  std::unique_ptr<TBoxState> fBox;
  std::unique_ptr<TNeuralState> fNeural;
  bool fGrayScale = false;
  std::unique_ptr<TExactTable> fExact;
  int fNCol = 0;
  int fFoundColors = 0;
  const TIEBitmap* fSrcBmp = nullptr;
  std::vector<TRGB> fPalette;            // what the constructor wrote into ColorMap
  mutable std::vector<uint64_t> fCache;  // neural answers: (colour + 1) << 8 | index
  bool fPaletted = false;                // ie8p source: answers from its palette
};

// Sampling factor of the neural net for an image of PixelCount pixels at
// quality Quality (-1: from the size).
int IENeuralSampleFactor(int64_t PixelCount, int Quality);

// Reduction hooks of TIEBitmap: installed at start-up by the raster codecs.
// IEQuantizerColorReduction fills an ie8p image through the quantizer;
// IEDitherBlackWhiteReduction makes an ie1g image with the dither method
// chosen by IESetBlackWhiteDither (threshold unless changed).
enum TIEBWDither { iebwOrdered, iebwThreshold, iebwDithering };
void IESetBlackWhiteDither(TIEBWDither Method);
bool IEQuantizerColorReduction(const TIEBitmap& Source, TIEBitmap& Dest);
bool IEDitherBlackWhiteReduction(const TIEBitmap& Source, TIEBitmap& Dest);
