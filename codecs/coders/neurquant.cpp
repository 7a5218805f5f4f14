// Colour quantizer: exact colours, grey ramp, source palette, box splitting
// and the NeuQuant neural net.
#include "codecs/coders/neurquant.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Round to nearest, halves to even (the default floating-point rounding mode).
inline int RoundEven(double v) { return static_cast<int>(std::nearbyint(v)); }

// A key uses 24 bits. Key + 1 is therefore never 0, and 0xFFFFFFFF can never be the key of a
// colour; the exact table, the scan and the row cache build on this.
inline uint32_t ColorKey(TRGB c) { return (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b; }

}  // namespace

TIEColorReductionSettings& IEColorReductionSettings() {
  static TIEColorReductionSettings Settings;
  return Settings;
}

// ---------------------------------------------------------------------------
// Exact colours: an open-addressing table of at most 256 colours.

struct TIEQuantizer::TExactTable {
  static constexpr int kSlots = 1024;  // power of two, at least 4 x 256
  uint32_t Keys[kSlots];               // colour key + 1; 0 = empty
  uint16_t Index[kSlots];
  std::vector<TRGB> Colors;  // in the order first met

  TExactTable() { std::memset(Keys, 0, sizeof(Keys)); }
  // The top 10 bits of the 32-bit product pick one of 1024 slots, so the shift has to change
  // together with kSlots.
  static unsigned Slot(uint32_t Key) { return (Key * 2654435761u) >> 22; }  // 10 bits
  // Index of the colour, or -1.
  int Find(uint32_t Key) const {
    const uint32_t k = Key + 1;
    // Probing runs on to the next slot and wraps at the end. It stops because at most 256 of the
    // 1024 slots are ever filled, which leaves an empty one to meet.
    for (unsigned i = Slot(Key);; i = (i + 1) & (kSlots - 1)) {
      if (Keys[i] == k) return Index[i];
      if (Keys[i] == 0) return -1;
    }
  }
  // Does not look for the key itself: the caller has to call Find first, or a colour would be
  // stored twice.
  void Insert(uint32_t Key, int Idx) {
    const uint32_t k = Key + 1;
    unsigned i = Slot(Key);
    while (Keys[i] != 0) i = (i + 1) & (kSlots - 1);
    Keys[i] = k;
    Index[i] = static_cast<uint16_t>(Idx);
  }
};

// ---------------------------------------------------------------------------
// Box splitting

namespace {

// One box of the colour cube at 32 levels per channel. The histograms hold the pixels of this box
// only, per channel, and each one sums to count.
struct TBox {
  double error = 0;
  double mean[3] = {0, 0, 0};  // red, green, blue in 5-bit units
  uint64_t count = 0;
  uint64_t hist[3][32];      // red, green, blue
  int lo[3] = {0, 0, 0};     // inclusive
  int hi[3] = {32, 32, 32};  // exclusive
  TBox() { std::memset(hist, 0, sizeof(hist)); }
};

inline int CubeCell(int r5, int g5, int b5) { return (r5 << 10) | (g5 << 5) | b5; }

constexpr double kNoCut = 17523.6;

}  // namespace

// State of the box method. Build does all the work once; afterwards Index needs nothing but
// Lookup.
struct TIEQuantizer::TBoxState {
  std::vector<uint32_t> Cube;
  std::vector<TBox> Boxes;
  std::vector<uint8_t> Lookup;
  int64_t Total = 0;
  int NColors = 0;
  int NBoxes = 0;

  // Sums the squared deviation from the mean over the three channels and divides by the pixels of
  // the whole image, so that large boxes weigh more and errors of different boxes compare
  // directly. Example for one channel: two pixels at 4 and two at 8 give mean 6 and 160 - 36 * 4 =
  // 16, which is 4 in an image of four pixels.
  void Stats(TBox& b) const {
    b.error = 0;
    if (b.count == 0) return;
    for (int c = 0; c < 3; ++c) {
      double sum = 0, sq = 0;
      for (int j = b.lo[c]; j < b.hi[c]; ++j) {
        sum += double(j) * double(b.hist[c][j]);
        sq += double(j) * double(j) * double(b.hist[c][j]);
      }
      b.mean[c] = sum / double(b.count);
      b.error += sq - b.mean[c] * b.mean[c] * double(b.count);
    }
    b.error /= double(Total);
  }

  // Histograms of a box from the cube cells inside its ranges.
  void HistFromCube(TBox& b) const {
    std::memset(b.hist, 0, sizeof(b.hist));
    for (int r = b.lo[0]; r < b.hi[0]; ++r)
      for (int g = b.lo[1]; g < b.hi[1]; ++g)
        for (int bl = b.lo[2]; bl < b.hi[2]; ++bl) {
          const uint32_t n = Cube[CubeCell(r, g, bl)];
          if (n == 0) continue;
          b.hist[0][r] += n;
          b.hist[1][g] += n;
          b.hist[2][bl] += n;
        }
  }

  static void Tighten(TBox& b) {
    for (int c = 0; c < 3; ++c) {
      int first = -1, last = -1;
      for (int j = 0; j < 32; ++j)
        if (b.hist[c][j] != 0) {
          if (first < 0) first = j;
          last = j;
        }
      // An empty channel gets lo above hi, so loops over the range do nothing and Cut refuses it.
      if (first < 0) {
        b.lo[c] = 32;
        b.hi[c] = 1;
      } else {
        b.lo[c] = first;
        b.hi[c] = last + 1;
      }
    }
  }

  // Divides the box along channel c after the plane with the best score. The box itself is left
  // alone, so Split can try all three channels on it; lower and upper are complete only when the
  // answer is true.
  bool Cut(const TBox& box, int c, TBox& lower, TBox& upper) const {
    const int lo = box.lo[c], hi = box.hi[c];
    if (hi <= lo + 1) return false;
    const double mean = box.mean[c];
    // Only planes from halfway between lo and the mean to halfway between the mean and hi are
    // tried. With lo 0, hi 32 and mean 10 that is 5 to 21.
    const int f = RoundEven((mean + lo) * 0.5);
    const int g = RoundEven((mean + hi) * 0.5);
    const uint64_t count = box.count;
    uint64_t S = 0;
    for (int j = lo; j < f && j < 32; ++j) S += box.hist[c][j];
    double best = -1;
    int t = f;
    uint64_t L = count;
    double partial = 0;
    for (int j = f; j <= g && j < 32; ++j) {
      S += box.hist[c][j];
      // Once all pixels lie below the cut, the upper part would be empty and the division below
      // would be by zero.
      if (S >= count) break;
      partial += double(j) * double(box.hist[c][j]) / double(count);
      const double d = mean - partial;
      const double v = double(S) / double(count - S) * d * d;
      if (v > best) {
        best = v;
        t = j;
        L = S;
      }
    }
    lower = box;
    upper = box;
    lower.count = L;
    lower.hi[c] = t + 1;
    upper.count = count - L;
    upper.lo[c] = t + 1;
    // L still equals count when no plane was accepted, so a search without a result ends here as
    // well.
    if (lower.count == 0 || upper.count == 0) return false;
    HistFromCube(lower);
    // The upper part is what the lower one leaves over, which saves a second walk through the
    // cube. This needs the histograms of the box to be exact.
    for (int ch = 0; ch < 3; ++ch)
      for (int j = 0; j < 32; ++j) upper.hist[ch][j] = box.hist[ch][j] - lower.hist[ch][j];
    Tighten(lower);
    Tighten(upper);
    Stats(lower);
    Stats(upper);
    return true;
  }

  // Keeps the cut whose two halves have the smallest summed error. The lower half replaces box i
  // and the upper one goes to slot k, which must be unused. When no channel can be cut, false is
  // returned and both slots keep their pixels.
  bool Split(int i, int k) {
    TBox& box = Boxes[i];
    if (box.error == 0 || box.count == 0) {
      box.error = 0;
      return false;
    }
    double bestScore = kNoCut;
    TBox bestLower, bestUpper;
    bool found = false;
    for (int c = 0; c < 3; ++c) {
      TBox lower, upper;
      const double score = Cut(box, c, lower, upper) ? lower.error + upper.error : kNoCut;
      if (score < bestScore) {
        bestScore = score;
        bestLower = lower;
        bestUpper = upper;
        found = true;
      }
    }
    if (!found) return false;
    Boxes[i] = bestLower;
    Boxes[k] = bestUpper;
    return true;
  }

  void Build(const TIEBitmap& Src, TRGB* ColorMap, int NCol) {
    Cube.assign(32768, 0);
    Boxes.assign(256, TBox());
    Lookup.assign(32768, 0);
    NColors = NCol;
    Total = int64_t(Src.Width()) * Src.Height();
    TBox& b0 = Boxes[0];
    for (int y = 0; y < Src.Height(); ++y) {
      const uint8_t* p = Src.GetScanLine(y);
      for (int x = 0; x < Src.Width(); ++x, p += 3) {
        // Scan lines hold blue, green, red. Dropping three bits maps 0..255 to 0..31, so 200
        // becomes 25.
        const int b5 = p[0] >> 3, g5 = p[1] >> 3, r5 = p[2] >> 3;
        ++Cube[CubeCell(r5, g5, b5)];
        ++b0.hist[0][r5];
        ++b0.hist[1][g5];
        ++b0.hist[2][b5];
      }
    }
    b0.count = uint64_t(Total);
    if (Total > 0) Stats(b0);
    int k = 1;
    while (k < NCol) {
      int pick = -1;
      double maxErr = 0;
      for (int i = 0; i < k; ++i)
        if (Boxes[i].error > maxErr) {
          maxErr = Boxes[i].error;
          pick = i;
        }
      // No box has any error left, so fewer than NCol entries are made. The others keep the zero
      // the constructor gave them.
      if (pick < 0) break;
      // Each round either adds a box or sets the error of the picked one to 0, which keeps it from
      // being picked again; so the loop ends.
      if (Split(pick, k))
        ++k;
      else
        Boxes[pick].error = 0;
    }
    NBoxes = k;
    for (int i = 0; i < k; ++i) {
      const TBox& b = Boxes[i];
      // Means are in 5-bit units and go back to 8 bits by a factor of 8: a mean of 12.6 rounds to
      // 13 and gives 104.
      ColorMap[i] = IECreateRGB(uint8_t(RoundEven(b.mean[0]) * 8), uint8_t(RoundEven(b.mean[1]) * 8),
                                uint8_t(RoundEven(b.mean[2]) * 8));
      for (int r = b.lo[0]; r < b.hi[0]; ++r)
        for (int g = b.lo[1]; g < b.hi[1]; ++g)
          for (int bl = b.lo[2]; bl < b.hi[2]; ++bl) Lookup[CubeCell(r, g, bl)] = uint8_t(i);
    }
  }

  int Index(TRGB c) const { return Lookup[CubeCell(c.r >> 3, c.g >> 3, c.b >> 3)]; }
};

// ---------------------------------------------------------------------------
// NeuQuant neural net

int IENeuralSampleFactor(int64_t PixelCount, int Quality) {
  if (Quality == -1) {
    // Larger images are sampled more thinly: 2000 pixels give factor 2, 150000 give 148000 * 13 /
    // 148000 + 2 = 15. Values from 30 up return before the conversion to int, which a huge count
    // could overflow.
    if (PixelCount < 2000) return 1;
    const double v = double(PixelCount - 2000) * 13.0 / 148000.0 + 2.0;
    if (v >= 30.0) return 30;
    return std::clamp(RoundEven(v), 1, 30);
  }
  const int q = std::clamp(Quality, 0, 100);
  // Quality 100 gives 1, every pixel; 50 gives 14 + 1 = 15; 0 gives 30.
  return std::clamp(static_cast<int>((100 - q) / 100.0 * 29.0) + 1, 1, 30);
}

// State of the neural method. The order is Setup, Learn, Unbias, BuildIndex, then any number of
// Search calls. Up to Unbias the neurons hold colours times 16, afterwards plain 0..255 values.
struct TIEQuantizer::TNeuralState {
  struct TNeuron {
    int32_t b, g, r, index;
  };
  int NetSize = 0;
  std::vector<TNeuron> Network;
  std::vector<int32_t> Bias, Freq, RadPower;
  int32_t NetIndex[256];
  int SampleFac = 1;
  int AlphaDec = 30;
  int InitRad = 0, InitRadius = 0, MaxNetPos = 0;
  int64_t LengthCount = 0;

  static constexpr int kInitAlpha = 1024;
  static constexpr int kRadiusDec = 30;
  static constexpr int kBeta = 64;
  static constexpr int kBetaGamma = 65536;
  static constexpr int kAlphaRadBias = 262144;

  void Setup(int n, int64_t pixels, int quality) {
    NetSize = n;
    Network.resize(n);
    Bias.assign(n, 0);
    Freq.assign(n, 65536 / n);
    // Holds one weight per step of distance. The radius starts at n / 8 and only shrinks, so
    // SetRadPower stays inside it; the minimum of 1 covers nets of fewer than 8 neurons.
    RadPower.assign(std::max(n / 8, 1), 0);
    std::fill(std::begin(NetIndex), std::end(NetIndex), 0);
    SampleFac = IENeuralSampleFactor(pixels, quality);
    AlphaDec = 30 + (SampleFac - 1) / 3;
    InitRad = n / 8;
    InitRadius = InitRad * 64;
    MaxNetPos = n - 1;
    LengthCount = pixels * 3;
    for (int i = 0; i < n; ++i) {
      // The neurons start evenly spaced on the grey diagonal in the scale times 16: with 256
      // neurons, number 128 starts at 2048, which is grey 128.
      const int32_t v = int32_t(int64_t(i) * 4096 / n);
      Network[i] = TNeuron{v, v, v, 0};
    }
  }

  // Finds two winners: the neuron nearest to the sample, whose frequency and bias are updated, and
  // the nearest after bias, which is returned and trained. A win lowers the bias by 65536, which
  // adds 65536 >> 12 = 16 to that neuron's later biased distances, so that rarely chosen neurons
  // get their turn.
  int Contest(int b, int g, int r) {
    int32_t bestd = INT32_MAX, bestbiasd = INT32_MAX;
    int bestpos = -1, bestbiaspos = -1;
    for (int i = 0; i < NetSize; ++i) {
      const TNeuron& n = Network[i];
      const int32_t dist = std::abs(n.b - b) + std::abs(n.g - g) + std::abs(n.r - r);
      if (dist < bestd) {
        bestd = dist;
        bestpos = i;
      }
      const int32_t biasdist = dist - (Bias[i] >> 12);
      if (biasdist < bestbiasd) {
        bestbiasd = biasdist;
        bestbiaspos = i;
      }
      const int32_t betafreq = Freq[i] >> 10;
      Freq[i] -= betafreq;
      Bias[i] += betafreq << 10;
    }
    Freq[bestpos] += kBeta;
    Bias[bestpos] -= kBetaGamma;
    return bestbiaspos;
  }

  void AlterSingle(int alpha, int i, int b, int g, int r) {
    TNeuron& n = Network[i];
    // Moves the neuron alpha / 1024 of the way to the sample. At the starting alpha of 1024 it
    // lands exactly on it.
    n.b -= int32_t(int64_t(alpha) * (n.b - b) / kInitAlpha);
    n.g -= int32_t(int64_t(alpha) * (n.g - g) / kInitAlpha);
    n.r -= int32_t(int64_t(alpha) * (n.r - r) / kInitAlpha);
  }

  void AlterNeigh(int rad, int i, int b, int g, int r) {
    // Both bounds are exclusive, so neurons at distance 1 to rad - 1 move, and -1 lets the lower
    // side reach neuron 0. The weights start at index 1 because AlterSingle has already moved the
    // winner.
    const int lo = std::max(i - rad, -1);
    const int hi = std::min(i + rad, NetSize);
    int j = i + 1, k = i - 1, m = 1;
    while (j < hi || k > lo) {
      const int64_t a = RadPower[m++];
      if (j < hi) {
        TNeuron& n = Network[j++];
        n.b -= int32_t(a * (n.b - b) / kAlphaRadBias);
        n.g -= int32_t(a * (n.g - g) / kAlphaRadBias);
        n.r -= int32_t(a * (n.r - r) / kAlphaRadBias);
      }
      if (k > lo) {
        TNeuron& n = Network[k--];
        n.b -= int32_t(a * (n.b - b) / kAlphaRadBias);
        n.g -= int32_t(a * (n.g - g) / kAlphaRadBias);
        n.r -= int32_t(a * (n.r - r) / kAlphaRadBias);
      }
    }
  }

  void SetRadPower(int rad, int alpha) {
    // The weight falls with the square of the distance, scaled by 256 to match kAlphaRadBias. With
    // rad 32 and alpha 1024, distance 16 gives 192 * 1024 = 196608, which is 0.75 of
    // kAlphaRadBias. A rad of 0 skips the loop and with it the division by zero.
    for (int i = 0; i < rad; ++i)
      RadPower[i] = int32_t(int64_t(alpha) * (((int64_t(rad) * rad - int64_t(i) * i) * 256) / (int64_t(rad) * rad)));
  }

  void Learn(const TIEBitmap& Src) {
    const int w = Src.Width();
    const int64_t pixels = int64_t(w) * Src.Height();
    if (pixels <= 0) return;
    const int64_t samplepixels = LengthCount / (3 * int64_t(SampleFac));
    int64_t delta = samplepixels / 100;
    // Images with fewer than 100 samples would otherwise give a remainder by zero below.
    if (delta < 1) delta = 1;
    int alpha = kInitAlpha;
    int radius = InitRadius;
    int rad = radius >> 6;
    if (rad <= 1) rad = 0;
    SetRadPower(rad, alpha);
    int64_t step;
    // A prime step that does not divide the pixel count reaches every pixel once before it repeats
    // one, and spreads the samples over the image. If 499 divides the length, as with a bitmap 499
    // pixels wide, 491 is tried next.
    if (LengthCount % 499 != 0)
      step = 499;
    else if (LengthCount % 491 != 0)
      step = 491;
    else if (LengthCount % 487 != 0)
      step = 487;
    else
      step = 503;
    int64_t pos = 0;
    for (int64_t i = 0; i < samplepixels;) {
      const uint8_t* p = Src.GetScanLine(int(pos / w)) + 3 * (pos % w);
      const int b = p[0] << 4, g = p[1] << 4, r = p[2] << 4;
      const int j = Contest(b, g, r);
      AlterSingle(alpha, j, b, g, r);
      if (rad > 0) AlterNeigh(rad, j, b, g, r);
      pos += step;
      while (pos >= pixels) pos -= pixels;
      ++i;
      if (i % delta == 0) {
        // Rate and radius shrink about a hundred times in a run, so early samples shape the whole
        // net and late ones only refine it. The weights depend on both and are computed anew each
        // time.
        alpha -= alpha / AlphaDec;
        radius -= radius / kRadiusDec;
        rad = radius >> 6;
        // A radius of 1 reaches no neighbour, so from here on only the winner moves.
        if (rad <= 1) rad = 0;
        SetRadPower(rad, alpha);
      }
    }
  }

  void Unbias() {
    for (int i = 0; i < NetSize; ++i) {
      TNeuron& n = Network[i];
      // Adds half a unit before dividing by 16: 2047 becomes 128. Values from 4088 up would round
      // to 256, hence the clamp.
      n.b = std::clamp((n.b + 8) >> 4, 0, 255);
      n.g = std::clamp((n.g + 8) >> 4, 0, 255);
      n.r = std::clamp((n.r + 8) >> 4, 0, 255);
      // Keeps the palette position, since BuildIndex reorders the neurons and Search has to answer
      // with the old number.
      n.index = i;
    }
  }

  // Sorts the neurons by green with a selection sort and notes for each green value where Search
  // should start.
  void BuildIndex() {
    int previouscol = 0, startpos = 0;
    for (int i = 0; i < NetSize; ++i) {
      int smallpos = i;
      int smallval = Network[i].g;
      for (int j = i + 1; j < NetSize; ++j)
        if (Network[j].g < smallval) {
          smallpos = j;
          smallval = Network[j].g;
        }
      if (i != smallpos) std::swap(Network[i], Network[smallpos]);
      if (smallval != previouscol) {
        // A run of equal green values starts the search near its middle: if green 10 fills
        // positions 4 to 7, NetIndex[10] is (4 + 8) >> 1 = 6. Green values that do not occur
        // before the next run point to the start of that run.
        NetIndex[previouscol] = (startpos + i) >> 1;
        for (int j = previouscol + 1; j < smallval; ++j) NetIndex[j] = i;
        previouscol = smallval;
        startpos = i;
      }
    }
    NetIndex[previouscol] = (startpos + MaxNetPos) >> 1;
    for (int j = previouscol + 1; j < 256; ++j) NetIndex[j] = MaxNetPos;
  }

  int Search(int b, int g, int r) const {
    // The largest possible distance is 3 * 255 = 765, so the first neuron looked at always beats
    // 1000.
    int bestd = 1000, best = -1;
    int i = NetIndex[g], j = i - 1;
    while (i < NetSize || j >= 0) {
      if (i < NetSize) {
        const TNeuron& p = Network[i];
        int dist = p.g - g;
        // The neurons are sorted by green, so once the green difference alone reaches the best
        // distance, no neuron further up can win and this direction ends. The downward walk stops
        // by the same rule.
        if (dist >= bestd) {
          i = NetSize;
        } else {
          ++i;
          if (dist < 0) dist = -dist;
          dist += std::abs(p.b - b);
          if (dist < bestd) {
            dist += std::abs(p.r - r);
            if (dist < bestd) {
              bestd = dist;
              best = p.index;
            }
          }
        }
      }
      if (j >= 0) {
        const TNeuron& p = Network[j];
        int dist = g - p.g;
        if (dist >= bestd) {
          j = -1;
        } else {
          --j;
          if (dist < 0) dist = -dist;
          dist += std::abs(p.b - b);
          if (dist < bestd) {
            dist += std::abs(p.r - r);
            if (dist < bestd) {
              bestd = dist;
              best = p.index;
            }
          }
        }
      }
    }
    return best;
  }
};

// ---------------------------------------------------------------------------
// TIEQuantizer

namespace {

// NCol evenly spaced greys from black to white, the palette of grey pictures
// with more greys than entries. Both ends are entries: a ramp that stopped
// one step short of white (256 / NCol steps) turned white into grey.
void GreyRamp(TRGB* ColorMap, int NCol) {
  for (int i = 0; i < NCol; ++i) {
    // Rounded to the nearest level: 16 entries give (255 + 7) / 15 = 17 for the second and 255 for
    // the last. A single entry is black, which avoids dividing by zero.
    const uint8_t v = NCol > 1 ? uint8_t((255 * i + (NCol - 1) / 2) / (NCol - 1)) : 0;
    ColorMap[i] = IECreateRGB(v, v, v);
  }
}

// The ramp entry nearest to grey level Level.
int GreyRampIndex(int Level, int NCol) { return (Level * (NCol - 1) + 127) / 255; }

}  // namespace

// Picks one mode, writes its palette to ColorMap and keeps what GetRGBIndex needs later. ColorMap
// must have room for NCol entries after the clamp, so for one entry even if NCol is 0.
TIEQuantizer::TIEQuantizer(const TIEBitmap& SrcBitmap, TRGB* ColorMap, int NCol) {
  NCol = std::clamp(NCol, 1, 256);
  fSrcBmp = &SrcBitmap;
  fNCol = NCol;
  fFoundColors = NCol;
  fGrayScale = SrcBitmap.IsGrayScale(0);
  fMethod = 0;
  // Entries a mode does not set are zero, never what the caller's memory held.
  for (int i = 0; i < NCol; ++i) ColorMap[i] = TRGB{};
  try {
    const TIEPixelFormat pf = SrcBitmap.PixelFormat();
    if (pf == ie24RGB) {
      // Exact colours, when there are few enough (grey pictures too: a ramp
      // of fewer than 256 entries cannot hold every level exactly).
      auto exact = std::make_unique<TExactTable>();
      exact->Colors.reserve(NCol);
      bool fits = true;
      uint32_t lastKey = 0xFFFFFFFF;
      for (int y = 0; y < SrcBitmap.Height() && fits; ++y) {
        const TRGB* p = reinterpret_cast<const TRGB*>(SrcBitmap.GetScanLine(y));
        for (int x = 0; x < SrcBitmap.Width(); ++x) {
          const uint32_t key = ColorKey(p[x]);
          // Runs of one colour skip the table lookup.
          if (key == lastKey) continue;
          lastKey = key;
          if (exact->Find(key) >= 0) continue;
          // The scan stops at the first colour too many: with 16 entries, at the 17th distinct
          // one.
          if (int(exact->Colors.size()) >= NCol) {
            fits = false;
            break;
          }
          exact->Insert(key, int(exact->Colors.size()));
          exact->Colors.push_back(p[x]);
        }
      }
      if (fits) {
        for (size_t i = 0; i < exact->Colors.size(); ++i) ColorMap[i] = exact->Colors[i];
        fFoundColors = int(exact->Colors.size());
        fExact = std::move(exact);
      } else if (fGrayScale) {
        GreyRamp(ColorMap, NCol);
      } else {
        const int alg = IEColorReductionSettings().ColorReductionAlgorithm;
        // With -1 the number of entries decides: fewer than 128 go to box splitting, the rest to
        // the neural net. Otherwise 1 means boxes and any other value the net.
        const bool box = (alg == -1) ? NCol < 128 : alg == 1;
        if (box) {
          fMethod = 1;
          fBox = std::make_unique<TBoxState>();
          fBox->Build(SrcBitmap, ColorMap, NCol);
        } else {
          fMethod = 0;
          fNeural = std::make_unique<TNeuralState>();
          TNeuralState& q = *fNeural;
          q.Setup(NCol, int64_t(SrcBitmap.Width()) * SrcBitmap.Height(),
                  IEColorReductionSettings().ColorReductionQuality);
          q.Learn(SrcBitmap);
          q.Unbias();
          // The palette must be copied before BuildIndex sorts the neurons, while position i still
          // equals the stored index i.
          for (int i = 0; i < NCol; ++i)
            ColorMap[i] = IECreateRGB(uint8_t(q.Network[i].r), uint8_t(q.Network[i].g), uint8_t(q.Network[i].b));
          q.BuildIndex();
        }
      }
    } else if (pf == ie8p) {
      fPaletted = true;
      const TRGB* pal = SrcBitmap.GetPalette();
      for (int i = 0; i < NCol; ++i) ColorMap[i] = pal[i];
    } else if (fGrayScale) {
      GreyRamp(ColorMap, NCol);
    }
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory("Out of memory in the colour quantizer");
  }
  // A copy of its own, so later lookups do not depend on the caller's array.
  fPalette.assign(ColorMap, ColorMap + NCol);
}

TIEQuantizer::~TIEQuantizer() = default;

int TIEQuantizer::NearestOf(const TRGB* Colors, int Count, TRGB Color) const {
  if (Count <= 0) return 0;
  return IENearestPaletteIndex(Colors, Count, Color);
}

int TIEQuantizer::GetRGBIndex(TRGB Color) const {
  // The exact table comes before the grey test because a grey picture with few levels has its own
  // palette, not the ramp. The paletted test precedes it for the same reason.
  if (fExact) {
    const int i = fExact->Find(ColorKey(Color));
    if (i >= 0) return i;
    // A colour the image does not hold gets the nearest one it does.
    return NearestOf(fExact->Colors.data(), int(fExact->Colors.size()), Color);
  }
  if (fPaletted) {
    // Answers an index of the palette handed out (grey or not).
    for (int i = 0; i < fNCol; ++i)
      if (fPalette[i] == Color) return i;
    return NearestOf(fPalette.data(), fNCol, Color);
  }
  // Red stands for the grey level. With 16 entries, level 128 gives (128 * 15 + 127) / 255 = 8,
  // whose ramp value is 136.
  if (fGrayScale) return GreyRampIndex(Color.r, fNCol);
  if (fBox) return fBox->Index(Color);
  if (fNeural) {
    const int i = fNeural->Search(Color.b, Color.g, Color.r);
    return i < 0 ? 0 : i;
  }
  return 0;
}

void TIEQuantizer::MapRow(const TRGB* Colors, uint8_t* Indices, int Count) const {
  if (Count <= 0) return;
  if (fNeural) {
    // The neural search looks at several neurons; remember its answers in a
    // direct-mapped cache keyed by the whole colour (exact, not approximate).
    constexpr uint32_t kSlots = 1u << 16;
    if (fCache.empty()) fCache.assign(kSlots, 0);
    for (int x = 0; x < Count; ++x) {
      const uint32_t key = ColorKey(Colors[x]);
      const uint32_t slot = (key ^ (key >> 9) ^ (key >> 17)) & (kSlots - 1);
      uint64_t& e = fCache[slot];
      // An entry holds key + 1 above bit 8 and the palette index in the low 8 bits. A zeroed entry
      // therefore matches no colour, and two colours that share a slot replace each other without
      // ever giving a wrong answer.
      if ((e >> 8) != uint64_t(key) + 1) e = ((uint64_t(key) + 1) << 8) | uint64_t(GetRGBIndex(Colors[x]));
      Indices[x] = uint8_t(e & 0xFF);
    }
    return;
  }
  // The other modes remember only the last colour, so a run of equal pixels costs one lookup.
  TRGB last = Colors[0];
  int lastIdx = GetRGBIndex(last);
  for (int x = 0; x < Count; ++x) {
    if (!(Colors[x] == last)) {
      last = Colors[x];
      lastIdx = GetRGBIndex(last);
    }
    Indices[x] = uint8_t(lastIdx);
  }
}

void TIEQuantizerIndexer::MapRow(const TRGB* Colors, uint8_t* Indices, int Count) {
  fQuantizer.MapRow(Colors, Indices, Count);
}

// ---------------------------------------------------------------------------
// Reduction hooks of TIEBitmap

namespace {
std::atomic<TIEBWDither> gBWDither{iebwThreshold};
}

void IESetBlackWhiteDither(TIEBWDither Method) { gBWDither = Method; }

bool IEQuantizerColorReduction(const TIEBitmap& Source, TIEBitmap& Dest) {
  if (Source.PixelFormat() != ie24RGB || Dest.PixelFormat() != ie8p || Source.Width() != Dest.Width() ||
      Source.Height() != Dest.Height())
    return false;
  TRGB pal[256];
  TIEQuantizer q(Source, pal, 256);
  Dest.SetPalette(pal, 256);
  // An image without pixels has no colours found, but the palette still counts one entry.
  Dest.SetPaletteUsed(q.IsExactColors() ? std::max(1, q.FoundColors()) : 256);
  for (int y = 0; y < Source.Height(); ++y)
    q.MapRow(reinterpret_cast<const TRGB*>(Source.GetScanLine(y)), Dest.GetScanLine(y), Source.Width());
  return true;
}

bool IEDitherBlackWhiteReduction(const TIEBitmap& Source, TIEBitmap& Dest) {
  if (Source.PixelFormat() != ie24RGB || Dest.PixelFormat() != ie1g || Source.Width() != Dest.Width() ||
      Source.Height() != Dest.Height())
    return false;
  const int w = Source.Width(), h = Source.Height();
  // Read once, so a change of the setting during the work does not mix two methods in one image.
  const TIEBWDither method = gBWDither.load();
  static constexpr uint8_t kBayer[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
                                           {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
                                           {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
                                           {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};
  std::vector<int> err, next;
  if (method == iebwDithering) {
    // Pixel x uses element x + 1. The spare element at each end takes the error that would fall
    // outside the row, so the edges need no test.
    err.assign(size_t(w) + 2, 0);
    next.assign(size_t(w) + 2, 0);
  }
  for (int y = 0; y < h; ++y) {
    const TRGB* s = reinterpret_cast<const TRGB*>(Source.GetScanLine(y));
    uint8_t* d = Dest.GetScanLine(y);
    // Only white pixels are set below, so all bits must start as black.
    std::memset(d, 0, size_t(Dest.RowLen()));
    if (method == iebwDithering) std::fill(next.begin(), next.end(), 0);
    for (int x = 0; x < w; ++x) {
      const int gray = IEGrayValue(s[x]);
      bool white;
      if (method == iebwOrdered) {
        white = gray * 64 / 256 > kBayer[y & 7][x & 7];
      } else if (method == iebwDithering) {
        // Floyd-Steinberg error diffusion on the grey level.
        const int v = gray + err[x + 1] / 16;
        white = v >= 128;
        const int e = v - (white ? 255 : 0);
        // Errors are kept in sixteenths and divided only when read. Grey 100 turns black with
        // error 100; its right neighbour gets 700 / 16 = 43, so another grey 100 there becomes 143
        // and turns white with error -112.
        err[x + 2] += e * 7;
        next[x] += e * 3;
        next[x + 1] += e * 5;
        next[x + 2] += e;
      } else {
        white = gray >= 128;
      }
      if (white) IESetBit(d, x, true);
    }
    // The errors gathered for the row below become the current ones; the old row is cleared when
    // the next row begins.
    if (method == iebwDithering) err.swap(next);
  }
  return true;
}
