// CCITT fax coder (T.4 / T.6), one row per call.
#include "codecs/coders/tifccitt.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "record/iebufstreams.h"
#include "platform/rtl/bytereader.h"

namespace {

// ---- code tables ----
// Terminating codes 0..63, make-up codes 64..1728, then the extended make-up
// codes 1792..2560 shared by both colours.
constexpr const char* kWhiteTerm[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100"};
constexpr const char* kWhiteMakeup[27] = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
    "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
    "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
    "011011011", "010011000", "010011001", "010011010", "011000",    "010011011"};
constexpr const char* kBlackTerm[64] = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",
    "0010",         "00011",        "000101",       "000100",       "0000100",      "0000101",
    "0000111",      "00000100",     "00000111",     "000011000",    "0000010111",   "0000011000",
    "0000001000",   "00001100111",  "00001101000",  "00001101100",  "00000110111",  "00000101000",
    "00000010111",  "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111"};
constexpr const char* kBlackMakeup[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",  "000000110100",
    "000000110101",  "0000001101100", "0000001101101", "0000001001010", "0000001001011", "0000001001100",
    "0000001001101", "0000001110010", "0000001110011", "0000001110100", "0000001110101", "0000001110110",
    "0000001110111", "0000001010010", "0000001010011", "0000001010100", "0000001010101", "0000001011010",
    "0000001011011", "0000001100100", "0000001100101"};
constexpr const char* kExtMakeup[13] = {"00000001000",  "00000001100",  "00000001101",  "000000010010",
                                        "000000010011", "000000010100", "000000010101", "000000010110",
                                        "000000010111", "000000011100", "000000011101", "000000011110",
                                        "000000011111"};

struct TCode {
  int8_t Len = 0;
  uint32_t Bits = 0;
  int32_t Run = 0;
};

TCode ParseCode(std::string_view s, int32_t run) {
  TCode c;
  c.Len = (int8_t)s.size();
  for (char ch : s) c.Bits = (c.Bits << 1) | (ch == '1' ? 1u : 0u);
  c.Run = run;
  return c;
}

// The 128 run codes of one colour (0 = white, 1 = black).
struct TRunTable {
  TCode Codes[128];
};

TRunTable MakeRunTable(int colour) {
  TRunTable t;
  const char* const* term = colour == 0 ? kWhiteTerm : kBlackTerm;
  const char* const* makeup = colour == 0 ? kWhiteMakeup : kBlackMakeup;
  for (int i = 0; i < 64; ++i) t.Codes[i] = ParseCode(term[i], i);
  for (int i = 0; i < 27; ++i) t.Codes[64 + i] = ParseCode(makeup[i], (i + 1) * 64);
  for (int i = 0; i < 13; ++i) t.Codes[91 + i] = ParseCode(kExtMakeup[i], (28 + i) * 64);
  t.Codes[104] = ParseCode("000000000001", -3);
  t.Codes[105] = ParseCode("000000001", -1);
  t.Codes[106] = ParseCode("0000000001", -1);
  t.Codes[107] = ParseCode("00000000001", -1);
  for (int k = 1; k <= 20; ++k) t.Codes[107 + k] = TCode{(int8_t)(12 + k), 1u, -3};
  return t;
}

const TRunTable& RunTable(int colour) {
  static const TRunTable white = MakeRunTable(0);
  static const TRunTable black = MakeRunTable(1);
  return colour == 0 ? white : black;
}

// Two-dimensional modes in matching order.
constexpr int kModeCount = 13;
const TCode kModes[kModeCount] = {
    {12, 0x000, 0},  // twelve zero bits
    {4, 0x1, 0},     // pass
    {3, 0x1, 0},     // horizontal
    {7, 0x02, 0},    // VL3 0000010
    {6, 0x02, 0},    // VL2 000010
    {3, 0x2, 0},     // VL1 010
    {1, 0x1, 0},     // V0
    {3, 0x3, 0},     // VR1 011
    {6, 0x03, 0},    // VR2 000011
    {7, 0x03, 0},    // VR3 0000011
    {10, 0x0F, 0},   // two-dimensional extension 0000001111
    {12, 0x00F, 0},  // one-dimensional extension 000000001111
    {12, 0x001, 0},  // EOL
};
constexpr int kModePass = 1, kModeHoriz = 2, kModeExt2D = 10, kModeExt1D = 11, kModeEOL = 12;

// ---- decoding trees ----
constexpr int kFastBits = 13;
struct TNode {
  int16_t Value = 128;  // table index at a leaf, 128 at an inner node
  int16_t Child[2] = {-1, -1};
};
struct TTrees {
  std::vector<TNode> Nodes[2];
  // Entry for every 13-bit prefix that completes a code within 13 bits, else -1.
  int16_t Fast[2][1 << kFastBits];
  // Mode entry for the top 12 bits with its code length in the high four
  // bits, and Fast with the code length times 256 added, so the next bit
  // position needs one load.
  uint8_t ModeLen[1 << 12];
  int16_t FastLen[2][1 << kFastBits];
};

std::unique_ptr<TTrees> BuildTrees() {
  auto t = std::make_unique<TTrees>();
  for (int c = 0; c < 2; ++c) {
    auto& nodes = t->Nodes[c];
    nodes.emplace_back();
    const TRunTable& tab = RunTable(c);
    std::fill(std::begin(t->Fast[c]), std::end(t->Fast[c]), (int16_t)-1);
    std::fill(std::begin(t->FastLen[c]), std::end(t->FastLen[c]), (int16_t)-1);
    for (int e = 0; e < 128; ++e) {
      const TCode& code = tab.Codes[e];
      int n = 0;
      for (int b = code.Len - 1; b >= 0; --b) {
        int bit = (code.Bits >> b) & 1;
        if (nodes[(size_t)n].Child[bit] < 0) {
          nodes[(size_t)n].Child[bit] = (int16_t)nodes.size();
          nodes.emplace_back();
        }
        n = nodes[(size_t)n].Child[bit];
      }
      nodes[(size_t)n].Value = (int16_t)e;
      if (code.Len <= kFastBits) {
        int shift = kFastBits - code.Len;
        uint32_t first = code.Bits << shift;
        for (uint32_t s = 0; s < (1u << shift); ++s) {
          t->Fast[c][first | s] = (int16_t)e;
          t->FastLen[c][first | s] = (int16_t)(e | (code.Len << 8));
        }
      }
    }
  }
  for (uint32_t w = 0; w < 4096; ++w) {
    uint8_t m = 0;
    for (int i = 0; i < kModeCount; ++i)
      if ((w >> (12 - kModes[i].Len)) == kModes[i].Bits) {
        m = (uint8_t)i;
        break;
      }
    t->ModeLen[w] = (uint8_t)(m | (kModes[m].Len << 4));
  }
  return t;
}

std::mutex gTreeLock;
std::unique_ptr<TTrees> gTreesOwner;
std::atomic<const TTrees*> gTrees{nullptr};

const TTrees& Trees() {
  const TTrees* t = gTrees.load(std::memory_order_acquire);
  if (t == nullptr) {
    CCITTInitDecodeTrees();
    t = gTrees.load(std::memory_order_acquire);
  }
  return *t;
}

struct TBitReverse {
  uint8_t T[256] = {};
  constexpr TBitReverse() {
    for (int i = 0; i < 256; ++i) {
      uint8_t r = 0;
      for (int b = 0; b < 8; ++b)
        if (i & (1 << b)) r |= (uint8_t)(0x80 >> b);
      T[i] = r;
    }
  }
};
constexpr TBitReverse kRev;

// ---- decoding helpers ----
inline uint64_t LoadBE64(const uint8_t* P);

struct TReader {
  const uint8_t* Data;
  int64_t Length;
  bool Lsb;
  const TTrees& Tr;

  // 32 bits from bit P, most significant first; bytes past the data read 0.
  uint32_t Window(int64_t P) const {
    const int64_t b = P >> 3;
    uint64_t w;
    if (b >= 0 && b + 8 <= Length) {
      w = LoadBE64(Data + b);
      if (Lsb) w = MirrorBytes(w);
      return (uint32_t)(w >> (32 - (P & 7)));
    }
    w = 0;
    for (int i = 0; i < 5; ++i) {
      uint8_t v = (b + i < Length) ? Data[b + i] : 0;
      if (Lsb) v = kRev.T[v];
      w = (w << 8) | v;
    }
    return (uint32_t)(w >> (8 - (P & 7)));
  }
  // Each byte of W with its bits in reverse order.
  static uint64_t MirrorBytes(uint64_t W) {
    W = ((W >> 1) & 0x5555555555555555ull) | ((W & 0x5555555555555555ull) << 1);
    W = ((W >> 2) & 0x3333333333333333ull) | ((W & 0x3333333333333333ull) << 2);
    W = ((W >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((W & 0x0F0F0F0F0F0F0F0Full) << 4);
    return W;
  }
  int Bit(int64_t P) const { return (int)(Window(P) >> 31); }
  // Run code entry at P for a colour (0 white, 1 black); 127 past the data,
  // 128 for 32 zero bits.
  int Lookup(int colour, int64_t P) const {
    if ((P >> 3) >= Length) return 127;
    uint32_t w = Window(P);
    int f = Tr.Fast[colour][w >> (32 - kFastBits)];
    if (f >= 0) return f;
    const auto& nodes = Tr.Nodes[colour];
    int n = 0;
    for (int i = 0; i < 32; ++i) {
      n = nodes[(size_t)n].Child[(w >> (31 - i)) & 1];
      if (n < 0) return 128;
      if (nodes[(size_t)n].Value != 128) return nodes[(size_t)n].Value;
    }
    return 128;
  }
  // Lookup's entry plus its code length times 256; 128 alone for 32 zero bits.
  int LookupWithLen(int colour, int64_t P) const {
    if ((P >> 3) < Length) {
      const int f = Tr.FastLen[colour][Window(P) >> (32 - kFastBits)];
      if (f >= 0) return f;
    }
    const int e = Lookup(colour, P);
    return e == 128 ? 128 : e | (RunTable(colour).Codes[e].Len << 8);
  }
};

// Clears (paints black) pixels From..To-1 of a decoded row, clipped to Width:
// the partial bytes at both ends through masks, the whole bytes between them
// at once.
inline void PaintBlack(uint8_t* Row, int64_t From, int64_t To, int32_t Width) {
  if (From < 0) From = 0;
  if (To > Width) To = Width;
  if (From >= To) return;
  const int64_t fb = From >> 3, lb = (To - 1) >> 3;
  const uint8_t head = (uint8_t)(0xFFu >> (From & 7));
  const uint8_t tail = (uint8_t)(0xFF00u >> (((To - 1) & 7) + 1));
  if (fb == lb) {
    Row[fb] &= (uint8_t)~(head & tail);
    return;
  }
  Row[fb] &= (uint8_t)~head;
  const int64_t mid = lb - fb - 1;
  if (mid <= 8) {
    for (int64_t i = 1; i <= mid; ++i) Row[fb + i] = 0;
  } else {
    std::memset(Row + fb + 1, 0, (size_t)mid);
  }
  Row[lb] &= (uint8_t)~tail;
}

inline int PixelBit(const uint8_t* Line, int64_t X) { return (Line[X >> 3] >> (7 - (X & 7))) & 1; }

inline uint64_t LoadBE64(const uint8_t* P) { return IEGetBE64(P); }

// First position at or after From whose bit equals V, or Width. Positions
// below 0 carry the bit Outside. The line is read no further than its
// (Width + 7) / 8 bytes: the first byte is masked below From, then eight
// bytes at a time, then the last bytes one by one; the change inside a word
// is found by counting its leading zeros (the line's bits flipped when the
// search is for 0 bits).
inline int64_t FindBit(const uint8_t* Line, int64_t From, int32_t Width, int V, int Outside) {
  int64_t x = From;
  if (x < 0) {
    if (V == Outside) return x;
    x = 0;
  }
  if (x >= Width) return Width;
  const int64_t bytes = ((int64_t)Width + 7) >> 3;
  const uint8_t flip = V ? 0x00 : 0xFF;
  int64_t b = x >> 3;
  uint32_t first = (uint32_t)(uint8_t)(Line[b] ^ flip) & (0xFFu >> (x & 7));
  if (first != 0) return std::min<int64_t>((b << 3) + (__builtin_clz(first) - 24), Width);
  ++b;
  const uint64_t flip64 = V ? 0 : ~uint64_t(0);
  for (; b + 8 <= bytes; b += 8) {
    const uint64_t w = LoadBE64(Line + b) ^ flip64;
    if (w != 0) return std::min<int64_t>((b << 3) + __builtin_clzll(w), Width);
  }
  for (; b < bytes; ++b) {
    const uint32_t v = (uint8_t)(Line[b] ^ flip);
    if (v != 0) return std::min<int64_t>((b << 3) + (__builtin_clz(v) - 24), Width);
  }
  return Width;
}

// The colour changes of the row being decoded, as two-dimensional coding
// sees them (see TCCITTRefLine). Ch[0] is 0, the start of the row; the
// changes follow from Ch[1]: odd entries turn to black, even ones back to
// white, so the parity of the count is the colour after the last change.
struct TChangeList {
  int32_t* Ch;
  int32_t Count;
  int32_t Cap;
  int32_t Width;

  // A change at Pos, kept within the row and not before the one before it.
  // False when the list is full: the row ends there.
  bool Add(int64_t Pos) {
    if (Count >= Cap) return false;
    End(Pos);
    return true;
  }
  bool Black() const { return (Count & 1) != 0; }
  // A change without the room check: the last change of a row cut short
  // takes the entry Add keeps free.
  void End(int64_t Pos) {
    Ch[Count + 1] = (int32_t)std::clamp<int64_t>(Pos, Ch[Count], Width);
    ++Count;
  }
  // Three copies of Width after the changes: the next row reads up to two
  // entries past the last one.
  void Close() { Ch[Count + 1] = Ch[Count + 2] = Ch[Count + 3] = Width; }
};

// The row's pixels from its changes: white, then the black runs painted
// (the changes lie within the row, in order).
void FillRow(uint8_t* Row, const TChangeList& L) {
  std::memset(Row, 0xFF, (size_t)((L.Width + 7) / 8));
  const int32_t* ch = L.Ch;
  for (int32_t i = 1; i <= L.Count; i += 2) {
    const int32_t from = ch[i], to = i < L.Count ? ch[i + 1] : L.Width;
    if (from >= to) continue;
    const int32_t fb = from >> 3, lb = (to - 1) >> 3;
    const uint8_t head = (uint8_t)(0xFFu >> (from & 7));
    const uint8_t tail = (uint8_t)(0xFF00u >> (((to - 1) & 7) + 1));
    if (fb == lb) {
      Row[fb] &= (uint8_t)~(head & tail);
      continue;
    }
    Row[fb] &= (uint8_t)~head;
    for (int32_t b = fb + 1; b < lb; ++b) Row[b] = 0;
    Row[lb] &= (uint8_t)~tail;
  }
}

// Keeps the first fault of a row.
inline void Note(TCCITTFault& Fault, TCCITTFault Kind) {
  if (Fault == TCCITTFault::None) Fault = Kind;
}

// One one-dimensional row from bit Pos; returns the bit position after it.
// With Changes, the row's runs are recorded there too. Fault: see the
// decoders' declarations.
int64_t Decode1D(uint8_t* Row, const TReader& R, int32_t Width, int64_t Pos, TCCITTFault& Fault,
                 TChangeList* Changes = nullptr) {
  std::memset(Row, 0xFF, (size_t)((Width + 7) / 8));
  int colour = 0;  // white
  int64_t x = 0;
  int64_t rowStart = Pos;
  bool pending = false;
  const TRunTable& tabs0 = RunTable(0);
  const TRunTable& tabs1 = RunTable(1);
  while (x < Width || pending) {
    int64_t codeStart = Pos;
    int e = R.Lookup(colour, Pos);
    if (e == 128) {
      // Zero bits before the row's first code are fill; inside it, no code
      // (or the data ending, where they run past it).
      if (x > 0 || pending || colour != 0)
        Note(Fault, Pos + 32 > R.Length * 8 ? TCCITTFault::DataEnded : TCCITTFault::BadCode);
      ++Pos;
      ++rowStart;
      continue;
    }
    const TCode& c = (colour == 0 ? tabs0 : tabs1).Codes[e];
    Pos += c.Len;
    if (c.Run == -3) {
      if (codeStart == rowStart) continue;
      // An end of line (or the end of the data) inside the row.
      Note(Fault, (codeStart >> 3) >= R.Length ? TCCITTFault::DataEnded : TCCITTFault::EarlyEol);
      if (colour == 1) PaintBlack(Row, x, Width, Width);
      x = (int64_t)Width + 1;
      break;
    }
    if (c.Run == -1) Note(Fault, TCCITTFault::BadCode);  // an end of line begun and not finished
    if (c.Run > 0) {
      if (colour == 1) PaintBlack(Row, x, x + c.Run, Width);
      x += c.Run;
    }
    if (e < 64) {
      pending = false;
      colour ^= 1;
      if (x > Width) Note(Fault, TCCITTFault::LineLength);
      if (Changes != nullptr) {
        if (!Changes->Add(x)) {
          Note(Fault, TCCITTFault::BadCode);
          break;
        }
        // A white and a black run both of 0 pixels within the row leave no
        // trace on the line (a one-dimensional row drops them, as other
        // decoders do).
        const int32_t n = Changes->Count, *ch = Changes->Ch;
        if (colour == 0 && x < Width && n >= 2 && ch[n] == ch[n - 1] && ch[n - 1] == ch[n - 2]) Changes->Count -= 2;
      }
    } else {
      pending = true;
    }
  }
  return Pos;
}

}  // namespace

void CCITTInitDecodeTrees() {
  std::lock_guard<std::mutex> lock(gTreeLock);
  if (gTreesOwner) return;
  gTreesOwner = BuildTrees();
  gTrees.store(gTreesOwner.get(), std::memory_order_release);
}

void CCITTFreeDecodeTrees() {
  std::lock_guard<std::mutex> lock(gTreeLock);
  gTrees.store(nullptr, std::memory_order_release);
  gTreesOwner.reset();
}

int64_t CCITTDecodeRow1D(uint8_t* Row, const uint8_t* Data, int32_t Length, int32_t Width, int64_t BitPos,
                         int32_t FillOrder, TCCITTFault* Fault) {
  if (Fault != nullptr) *Fault = TCCITTFault::None;
  if (Width <= 0) return BitPos;
  TReader r{Data, std::max<int32_t>(Length, 0), FillOrder != 1, Trees()};
  TCCITTFault F = TCCITTFault::None;
  const int64_t Pos = Decode1D(Row, r, Width, BitPos, F);
  if (Fault != nullptr) *Fault = F;
  return Pos;
}

int32_t CCITTDecodeRowMH(uint8_t* Row, const uint8_t* Data, int32_t Length, int32_t Width, int32_t FillOrder,
                         TCCITTFault* Fault) {
  int64_t p = CCITTDecodeRow1D(Row, Data, Length, Width, 0, FillOrder, Fault);
  int64_t bytes = (p + 7) / 8;
  return (int32_t)std::min<int64_t>(bytes, INT32_MAX);
}

void TCCITTRefLine::Reset(int32_t Width) {
  fWidth = std::max(Width, 0);
  // A sound row has at most one change per pixel and a zero-length run at
  // each end; room for twice that bounds what damaged data can add. Around
  // the room: the start of the row, the entry End may take and the three
  // copies of the width.
  fCap = 2 * fWidth + 8;
  fRef.assign((size_t)fCap + 5, fWidth);
  fCur.assign((size_t)fCap + 5, fWidth);
  fRef[0] = fCur[0] = 0;
  fCount = 0;
}

int64_t CCITTDecodeRow2D(uint8_t* Row, const uint8_t* Data, int32_t Length, int32_t Width, TCCITTRefLine& Ref,
                         int64_t BitPos, int32_t FillOrder, bool EolFill, TCCITTFault* Fault) {
  if (Fault != nullptr) *Fault = TCCITTFault::None;
  if (Width <= 0) return BitPos;
  TCCITTFault F = TCCITTFault::None;
  if (Ref.fWidth != Width) Ref.Reset(Width);
  TReader R{Data, std::max<int32_t>(Length, 0), FillOrder != 1, Trees()};
  const int64_t limit = R.Length * 8;
  int64_t pos = BitPos;
  int64_t a0 = -1;
  int colour = 1;  // bit value of the current colour: 1 white, 0 black
  const int64_t rowStart = pos;
  const TRunTable* tabs[2] = {&RunTable(0), &RunTable(1)};
  TChangeList cur{Ref.fCur.data(), 0, Ref.fCap, Width};
  bool full = false;     // the change list of the row ran out of room
  bool oneDim = false;   // the row was coded one-dimensionally
  bool atEol = false;    // an EOL ended the row

  // b1 is entry j of the reference line's changes and b2 the entry after
  // it. j moves as the codes consume the line: past b2 after a pass code,
  // to b2 after a vertical code to the right, back one change after one to
  // the left; before a pass or vertical code it skips pairs of changes that
  // lie at or before a0, once the row has a change of its own. Zero-length
  // runs are two equal entries, which a pass code may find as b1 = b2 (at
  // the start of a row too). j stays on the copies of the width at the end.
  const int32_t* ch = Ref.fRef.data();
  const int32_t lastJ = Ref.fCount + 1;
  int32_t j = 1;
  auto seekB1 = [&]() {
    if (cur.Count > 0)
      while (ch[j] <= a0 && ch[j] < Width) j += 2;
    j = std::min(j, lastJ);
  };
  // A change of colour at Pos (even of no pixels); one past the row's width
  // or before the row's last change is a fault of the data.
  auto change = [&](int64_t Pos) {
    if (Pos > Width || Pos < std::max<int64_t>(a0, 0)) Note(F, TCCITTFault::LineLength);
    if (!cur.Add(Pos)) {
      full = true;
      Note(F, TCCITTFault::BadCode);
    }
    colour ^= 1;
  };

  // Sum of the run codes of one colour up to a terminating code.
  auto readRuns = [&](int white) -> int64_t {
    int c = white ? 0 : 1;
    int64_t sum = 0;
    while (pos < limit) {
      const int f = R.LookupWithLen(c, pos);
      if (f == 128) {
        Note(F, pos + 32 > limit ? TCCITTFault::DataEnded : TCCITTFault::BadCode);
        ++pos;
        continue;
      }
      const int e = f & 0xFF;
      pos += f >> 8;
      if (tabs[c]->Codes[e].Run < 0) Note(F, TCCITTFault::BadCode);  // an end of line inside the runs
      sum += tabs[c]->Codes[e].Run;
      if (e < 64) break;
    }
    return sum;
  };

  while (a0 < Width && pos < limit && !full) {
    const int64_t codeStart = pos;
    const int ml = R.Tr.ModeLen[R.Window(pos) >> 20];
    int m = ml & 15;
    pos += ml >> 4;
    if (EolFill && m == 0) {
      pos = codeStart;
      while (pos < limit && R.Bit(pos) == 0) ++pos;
      if (pos >= limit) break;
      ++pos;
      m = kModeEOL;
    }
    if ((unsigned)(m - 3) <= 6u) {  // vertical modes, the common case
      seekB1();
      const int64_t a1 = ch[j] + (m - 6);
      j = m >= 6 ? j + 1 : std::max(j - 1, 0);
      a0 = std::max<int64_t>(a0, 0);
      change(a1);
      a0 = a1;
      continue;
    }
    switch (m) {
      case kModePass:
        seekB1();
        a0 = ch[j + 1];
        j = std::min(j + 2, lastJ);
        break;
      case kModeHoriz: {
        int64_t r1 = readRuns(colour);
        int64_t r2 = readRuns(colour ^ 1);
        if (r1 < 0 || r2 < 0) break;
        a0 = std::max<int64_t>(a0, 0);
        if (r1 + r2 > Width - a0) Note(F, TCCITTFault::LineLength);
        r1 = std::min<int64_t>(r1, Width - a0);
        a0 += r1;
        change(a0);
        r2 = std::min<int64_t>(r2, Width - a0);
        a0 += r2;
        change(a0);
        break;
      }
      case kModeExt2D:
      case kModeExt1D: {
        // Uncompressed mode: pixels one by one, black ones painted.
        a0 = std::max<int64_t>(a0, 0);
        if (colour == 0) change(a0);
        while (pos < limit && a0 < Width) {
          uint32_t w = R.Window(pos);
          int k = 0;
          for (int i = 0; i < 11; ++i)
            if ((w >> (31 - i)) & 1) {
              k = i + 1;
              break;
            }
          if (k == 0) break;
          pos += k;
          if (k <= 5) {
            a0 += k - 1;
            change(a0);
            a0 += 1;
            change(a0);
          } else if (k == 6) {
            a0 += 5;
          } else {
            a0 += k - 7;
            if (pos < limit) {
              if (R.Bit(pos)) change(a0);  // the next run is black
              ++pos;
            }
            break;
          }
        }
        break;
      }
      case kModeEOL: {
        if (codeStart == rowStart) {
          if (pos >= limit) break;
          int tag = R.Bit(pos);
          ++pos;
          if (tag == 1) {
            // The list goes to the one-dimensional decoder as a copy, so
            // that the row's own stays in registers.
            TChangeList line = cur;
            pos = Decode1D(Row, R, Width, pos, F, &line);
            cur = line;
            oneDim = true;
            a0 = Width;
          }
        } else {
          // The row ends here, in its colour; the EOL starts the next one.
          if (colour == 0 && a0 < 0) change(0);
          pos = codeStart;
          a0 = Width;
          atEol = true;
        }
        break;
      }
      default:
        // Twelve bits that are no mode (twelve zero bits among them):
        // skipped. Zero bits that run into the end of the data are the
        // data ending.
        if (pos <= limit) Note(F, TCCITTFault::BadCode);
        break;
    }
  }
  if (a0 < Width && !oneDim)
    Note(F, atEol ? TCCITTFault::EarlyEol : full ? TCCITTFault::BadCode : TCCITTFault::DataEnded);
  if (Fault != nullptr) *Fault = F;
  // A row cut short (the data or the room ran out) stays white from a0 on.
  if (a0 < Width && !oneDim && !atEol && cur.Black()) cur.End(a0);
  cur.Close();
  if (!oneDim) FillRow(Row, cur);
  std::swap(Ref.fRef, Ref.fCur);
  Ref.fCount = cur.Count;
  return pos;
}

// ---- encoders ----
namespace {

// Codes go into a small accumulator, most significant bit first; whole
// bytes move to Buf. The fill order's bit reversal is applied once, when the
// bytes are written. The carried byte holds the bits of the previous row's
// last partial byte, in the file's order.
struct TBitWriter {
  std::vector<uint8_t>& Buf;  // whole bytes, most significant bit first (the thread's buffer, kept across rows)
  uint32_t Acc = 0;           // the pending bits, fewer than 8 between calls
  int AccBits = 0;
  bool Lsb = false;

  static std::vector<uint8_t>& ThreadBuffer() {
    thread_local std::vector<uint8_t> B;
    return B;
  }
  TBitWriter(uint8_t Carried, int32_t CarriedBits, bool ALsb, size_t Reserve) : Buf(ThreadBuffer()), Lsb(ALsb) {
    Buf.clear();
    Buf.reserve(Reserve);
    AccBits = std::clamp(CarriedBits, 0, 7);
    const uint8_t c = Lsb ? kRev.T[Carried] : Carried;
    Acc = AccBits > 0 ? uint32_t(c >> (8 - AccBits)) : 0;
  }
  ~TBitWriter() {
    if (Buf.capacity() > (size_t(1) << 20)) std::vector<uint8_t>().swap(Buf);  // a very wide row's room is not kept
  }
  // The low Len bits of Code, the highest first (Len at most 24).
  void Put(uint32_t Code, int Len) {
    Acc = (Acc << Len) | (Code & ((1u << Len) - 1));
    AccBits += Len;
    while (AccBits >= 8) {
      AccBits -= 8;
      Buf.push_back(uint8_t(Acc >> AccBits));
    }
    Acc &= (1u << AccBits) - 1;
  }
  void PutRun(int64_t Run, int Colour) {  // Colour: 0 white, 1 black
    const TRunTable& t = RunTable(Colour);
    while (Run >= 64) {
      int64_t m = Run <= 2560 ? (Run / 64) * 64 : 2560;
      const TCode& c = t.Codes[63 + m / 64];
      Put(c.Bits, c.Len);
      Run -= m;
    }
    const TCode& c = t.Codes[Run];
    Put(c.Bits, c.Len);
  }
  void PutEOL() { Put(1, 12); }
  // The pending bits as a byte in the file's order, zero after them.
  uint8_t Partial() const {
    const uint8_t b = AccBits > 0 ? uint8_t(Acc << (8 - AccBits)) : 0;
    return Lsb ? kRev.T[b] : b;
  }
  void WriteWhole(TStream& Stream, std::atomic<bool>* Aborting) {
    if (Buf.empty()) return;
    if (Lsb)
      for (uint8_t& b : Buf) b = kRev.T[b];
    IEStreamWriteChecked(Stream, Buf.data(), (int64_t)Buf.size(), Aborting);
  }
  // Writes the whole bytes and hands back the partial one.
  void Finish(TStream& Stream, uint8_t& Carried, int32_t& CarriedBits, std::atomic<bool>* Aborting) {
    WriteWhole(Stream, Aborting);
    CarriedBits = AccBits;
    Carried = Partial();
  }
  // Writes everything, the partial byte padded with zero bits.
  void FinishPadded(TStream& Stream, uint8_t& Carried, int32_t& CarriedBits, std::atomic<bool>* Aborting) {
    if (AccBits > 0) {
      Buf.push_back(uint8_t(Acc << (8 - AccBits)));
      AccBits = 0;
      Acc = 0;
    }
    WriteWhole(Stream, Aborting);
    Carried = 0;
    CarriedBits = 0;
  }
};

size_t ScratchSize(int32_t Width) { return (size_t)((12 * (int64_t)std::max(Width, 0) + 32) / 8 + 8); }

// Encoder rows: 1 = black. Next position at or after From whose pixel differs
// from Colour; positions at or past Width end the search.

inline int64_t FindDiff(const uint8_t* Line, int64_t From, int32_t Width, int Colour) {
  return FindBit(Line, From, Width, Colour ^ 1, 0);
}
void Encode1D(TBitWriter& W, const uint8_t* Row, int32_t Width) {
  int64_t x = 0;
  int colour = 0;
  while (x < Width) {
    int64_t next = FindDiff(Row, x, Width, colour);
    W.PutRun(next - x, colour);
    x = next;
    colour ^= 1;
  }
}

// The changing elements of a row (1 = black): the positions whose pixel
// differs from the one before it, the row starting after a white pixel, in
// order; then Width three times, so that a search for the next change of
// either colour, and the one after it, always ends within the list.
void RowChanges(const uint8_t* Row, int32_t Width, std::vector<int32_t>& Out) {
  Out.resize((size_t)std::max(Width, 0) + 3);
  int32_t* o = Out.data();
  int prev = 0;
  const int64_t bytes = ((int64_t)std::max(Width, 0) + 7) / 8;
  for (int64_t i = 0; i < bytes; ++i) {
    const uint32_t b = Row[i];
    if (b == (prev ? 0xFFu : 0u)) continue;
    uint32_t t = (b ^ ((b >> 1) | (uint32_t(prev) << 7))) & 0xFF;
    prev = int(b & 1);
    while (t != 0) {
      const int bit = __builtin_clz(t) - 24;
      const int64_t x = i * 8 + bit;
      if (x >= Width) break;
      *o++ = (int32_t)x;
      t &= ~(0x80u >> bit);
    }
  }
  o[0] = o[1] = o[2] = Width;
  Out.resize((size_t)(o - Out.data()) + 3);
}

// One row in two-dimensional coding against the reference row Ref. Both
// rows go through their changing elements: a dense row (a dithered scan)
// has a change every pixel or two, and a bit search per element costs more
// than the element's code.
void Encode2D(TBitWriter& W, const uint8_t* Row, const uint8_t* Ref, int32_t Width) {
  static constexpr uint32_t kVBits[7] = {0x03, 0x03, 0x3, 0x1, 0x2, 0x02, 0x02};
  static constexpr int kVLen[7] = {7, 6, 3, 1, 3, 6, 7};
  thread_local std::vector<int32_t> RowCh, RefCh;
  // The row coded last, whose changes RowCh still holds: the reference row
  // is most often that row, and then its changes are taken as they are.
  thread_local std::vector<uint8_t> LastRow;
  thread_local int32_t LastWidth = -1;
  const size_t bytes = (size_t)(((int64_t)std::max(Width, 0) + 7) / 8);
  if (LastWidth == Width && LastRow.size() == bytes && std::memcmp(LastRow.data(), Ref, bytes) == 0)
    std::swap(RefCh, RowCh);
  else
    RowChanges(Ref, Width, RefCh);
  // Not valid again until this row's changes are complete.
  LastWidth = -1;
  RowChanges(Row, Width, RowCh);
  LastRow.assign(Row, Row + bytes);
  LastWidth = Width;
  const int32_t* cr = RowCh.data();
  const int32_t* cf = RefCh.data();
  const size_t crLast = RowCh.size() - 2, cfLast = RefCh.size() - 2;
  // a0 starts on an imaginary white pixel before the row; c is its colour.
  // Element k of a list changes to black for even k, to white for odd k.
  int64_t a0 = -1;
  int c = 0;
  size_t ia = 0, ib = 0;
  for (;;) {
    const int64_t a1 = cr[ia];
    // b1: the first change of the reference row past a0 to the colour
    // opposite a0's. After a vertical code the colour flips, and that change
    // can lie before the last b1 (a1 up to 3 before it).
    while (ib > 0 && cf[ib - 1] > a0) --ib;
    while (ib < cfLast && (cf[ib] <= a0 || int(ib & 1) != c)) ++ib;
    const int64_t b1 = cf[ib], b2 = cf[ib + 1];
    if (b2 < a1) {
      W.Put(0x1, 4);  // pass
      a0 = b2;
    } else if (b1 - a1 >= -3 && b1 - a1 <= 3) {
      W.Put(kVBits[b1 - a1 + 3], kVLen[b1 - a1 + 3]);  // vertical
      a0 = a1;
      c ^= 1;
      ++ia;
    } else {
      const int64_t a2 = cr[std::min(ia + 1, crLast)];
      const int64_t from = std::max<int64_t>(a0, 0);
      W.Put(0x1, 3);  // horizontal: the run of a0's colour, then the other
      W.PutRun(a1 - from, c);
      W.PutRun(a2 - a1, c ^ 1);
      a0 = a2;
      ia = std::min(ia + 2, crLast);
    }
    if (a0 >= Width) break;
  }
}

size_t RefBytes(int32_t Width) { return (size_t)(((int64_t)std::max(Width, 0) + 31) / 32 * 4); }

}  // namespace

void CCITTEncodeRow1D(const uint8_t* Row, int32_t Width, TStream& Stream, uint8_t& CarriedByte,
                      int32_t& CarriedBits, std::atomic<bool>* Aborting, int32_t FillOrder, bool WithEOL) {
  TBitWriter w(CarriedByte, CarriedBits, FillOrder == 2, ScratchSize(Width));
  if (WithEOL) w.PutEOL();
  if (Width <= 0 || Row == nullptr) {
    w.FinishPadded(Stream, CarriedByte, CarriedBits, Aborting);
    return;
  }
  Encode1D(w, Row, Width);
  w.Finish(Stream, CarriedByte, CarriedBits, Aborting);
}

void CCITTEncodeRowMH(const uint8_t* Row, int32_t Width, TStream& Stream, std::atomic<bool>* Aborting,
                      int32_t FillOrder) {
  uint8_t carried = 0;
  int32_t bits = 0;
  CCITTEncodeRow1D(Row, Width, Stream, carried, bits, Aborting, FillOrder, false);
  CCITTEncodeRow1D(nullptr, 0, Stream, carried, bits, Aborting, FillOrder, false);
}

void CCITTEncodeG3Row2D(const uint8_t* Row, int32_t Width, TStream& Stream, uint8_t& CarriedByte,
                        int32_t& CarriedBits, std::vector<uint8_t>& RefRow, std::atomic<bool>* Aborting,
                        int32_t FillOrder) {
  TBitWriter w(CarriedByte, CarriedBits, FillOrder == 2, ScratchSize(Width));
  w.PutEOL();
  if (Row == nullptr) {
    RefRow.clear();
    RefRow.shrink_to_fit();
  } else if (RefRow.empty()) {
    w.Put(1, 1);
    Encode1D(w, Row, Width);
    RefRow.assign(Row, Row + RefBytes(Width));
  } else {
    w.Put(0, 1);
    Encode2D(w, Row, RefRow.data(), Width);
    std::memcpy(RefRow.data(), Row, std::min(RefRow.size(), RefBytes(Width)));
  }
  w.Finish(Stream, CarriedByte, CarriedBits, Aborting);
}

void CCITTEncodeG4Row(const uint8_t* Row, int32_t Width, TStream& Stream, uint8_t& CarriedByte,
                      int32_t& CarriedBits, std::vector<uint8_t>& RefRow, std::atomic<bool>* Aborting,
                      int32_t FillOrder) {
  TBitWriter w(CarriedByte, CarriedBits, FillOrder == 2, ScratchSize(Width));
  if (Row == nullptr) {
    w.PutEOL();
    w.PutEOL();
    w.FinishPadded(Stream, CarriedByte, CarriedBits, Aborting);
    RefRow.clear();
    RefRow.shrink_to_fit();
    return;
  }
  if (RefRow.size() < RefBytes(Width)) RefRow.assign(RefBytes(Width), 0);
  Encode2D(w, Row, RefRow.data(), Width);
  std::memcpy(RefRow.data(), Row, RefBytes(Width));
  w.Finish(Stream, CarriedByte, CarriedBits, Aborting);
}
