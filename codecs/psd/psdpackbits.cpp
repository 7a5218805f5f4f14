// PackBits rows and the blend-mode table of the PSD format.
#include <cstring>

#include "codecs/psd/iepsd.h"

// Converts single rows between PackBits and plain bytes, and maps four-byte blend keys to layer
// operations and back. The decoder stops when either buffer runs out and returns the bytes
// written; the rest of Dst is left as it was, so DecodeRLEPlane zeroes the row beforehand. The
// encoder appends to Out without clearing it. Both blend lookups scan one shared table and fall
// back to normal.
size_t PackBitsDecodeRow(const uint8_t* Src, size_t SrcSize, uint8_t* Dst, size_t DstSize, bool* Whole) {
  size_t i = 0, o = 0;
  bool Cut = false;
  while (i < SrcSize && o < DstSize) {
    const uint8_t b = Src[i++];
    if (b < 128) {
      // Literal of b + 1 bytes, cut at the end of the stored bytes and of the row.
      size_t n = size_t(b) + 1;
      if (n > SrcSize - i) n = SrcSize - i, Cut = true;
      const size_t m = n < DstSize - o ? n : DstSize - o;
      Cut |= m < n;
      std::memcpy(Dst + o, Src + i, m);
      i += n;
      o += m;
    } else if (b > 128) {
      if (i >= SrcSize) {
        Cut = true;
        break;
      }
      // Header 254 repeats the next byte 257 - 254 = 3 times; 129 gives the longest run, 128.
      size_t n = 257 - size_t(b);
      if (n > DstSize - o) n = DstSize - o, Cut = true;
      std::memset(Dst + o, Src[i++], n);
      o += n;
    }
    // 128: no operation.
  }
  // Trailing 128 bytes are consumed first, so no-op padding after a full row does not count as
  // leftover input.
  if (Whole != nullptr) {
    while (i < SrcSize && Src[i] == 128) ++i;
    *Whole = !Cut && o == DstSize && i == SrcSize;
  }
  return o;
}

void PackBitsEncodeRow(const uint8_t* Row, size_t Count, std::vector<uint8_t>& Out) {
  size_t p = 0, s = 0;
  auto Flush = [&](size_t End) {
    if (End > s) {
      Out.push_back(uint8_t(End - s - 1));
      Out.insert(Out.end(), Row + s, Row + End);
    }
  };
  while (p < Count) {
    size_t Run = 1;
    while (p + Run < Count && Run < 128 && Row[p + Run] == Row[p]) ++Run;
    // Runs of two or three stay in the pending literal that starts at s.
    if (Run >= 4) {
      Flush(p);
      Out.push_back(uint8_t(257 - Run));
      Out.push_back(Row[p]);
      p += Run;
      s = p;
    } else if (p - s == 128) {
      // A 129th literal byte would need header 128, which decodes as a no-op. p stays put and is
      // examined again.
      Flush(p);
      s = p;
    } else {
      ++p;
    }
  }
  Flush(Count);
}

namespace {

// The fifth byte of Key holds the terminating zero, so PsdOperationToBlendKey can return it as a C
// string.
struct TBlendPair {
  char Key[5];
  TIERenderOperation Operation;
};

// Keys are compared as four exact bytes, trailing blanks included.
constexpr TBlendPair kBlendTable[] = {
    {"norm", ielNormal},    {"diff", ielSub},      {"fdiv", ielDiv},          {"mul ", ielMul},
    {"lite", ielMAX},       {"dark", ielMIN},      {"scrn", ielScreen},       {"smud", ielExclusion},
    {"over", ielOverlay},   {"hLit", ielHardLight}, {"sLit", ielXFader},      {"div ", ielColorEdge},
    {"idiv", ielColorBurn}, {"vLit", ielGlow},     {"pLit", ielEat},          {"lLit", ielStamp},
    {"hue ", ielHue},       {"sat ", ielSaturation}, {"colr", ielColor},     {"lum ", ielLuminosity},
};

}  // namespace

TIERenderOperation PsdBlendKeyToOperation(const char Key[4]) {
  for (const TBlendPair& P : kBlendTable)
    if (std::memcmp(P.Key, Key, 4) == 0) return P.Operation;
  return ielNormal;
}

const char* PsdOperationToBlendKey(TIERenderOperation Operation) {
  for (const TBlendPair& P : kBlendTable)
    if (P.Operation == Operation) return P.Key;
  return "norm";
}
