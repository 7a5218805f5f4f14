// DDS reader and writer. The header is parsed once per call into TDdsInfo;
// frames are located by walking array elements, mip levels and slices in
// file order, so a frame's offset never depends on data beyond it and a
// truncated file keeps the frames it holds completely.
#include "platform/imaging/ddscodec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/rtl/ielimitsrec.h"
#include "platform/imaging/ddsblocks.h"
#include "platform/rtl/bytereader.h"

namespace lmr::imaging {

namespace {

// The stored size leaves out the four magic bytes, so the header ends at 4 + 124 = 128, and at 148
// when the 20-byte DX10 part follows.
constexpr uint32_t kHeaderSize = 124;
constexpr size_t kHeaderEnd = 4 + kHeaderSize;
constexpr size_t kDx10Size = 20;
constexpr uint32_t DDPF_ALPHAPIXELS = 0x1, DDPF_ALPHA = 0x2, DDPF_FOURCC = 0x4, DDPF_PALETTEINDEXED8 = 0x20,
                   DDPF_RGB = 0x40, DDPF_LUMINANCE = 0x20000;
constexpr uint32_t DDSCAPS2_CUBEMAP = 0x200, DDSCAPS2_CUBEFACES = 0xFC00, DDSCAPS2_VOLUME = 0x200000;
constexpr uint32_t DDSD_DEPTH = 0x800000;

// The kind picks the decoder in DecodeFrame: the BC kinds go to DecodeBlocks, Masks to
// DecodeMasks, Palette is copied there directly, and the last three go to DecodeWide.
enum class TKind { BC1, BC2, BC3, BC4U, BC4S, BC5U, BC5S, BC6U, BC6S, BC7, Masks, Palette, Rgba16, Half4, Float4 };

struct TDdsInfo {
  uint32_t Width = 0, Height = 0, Depth = 1;
  uint32_t Mips = 1;
  uint64_t Elements = 1;  // array elements times cube faces
  TKind Kind = TKind::Masks;
  // Stays 0 for block kinds, so sizes have to come from SurfaceBytes, which asks BlockBytes first.
  uint32_t BitCount = 0;  // bits per pixel of uncompressed kinds
  uint32_t Masks[4] = {0, 0, 0, 0};  // R G B A
  bool Luminance = false, AlphaOnly = false, HasAlpha = false;
  // 0 doubles as "no palette"; Parse relies on that when it checks the file size.
  size_t PaletteStart = 0;
  size_t DataStart = kHeaderEnd;
  // Points at string literals only, so nothing owns or frees it.
  const char* Name = "";
};

// The result 0 also means "not block-compressed"; SurfaceBytes and DecodeFrame both branch on it,
// so a new block kind must be added here as well as in DecodeBlocks.
inline uint32_t BlockBytes(TKind K) {
  switch (K) {
    case TKind::BC1:
    case TKind::BC4U:
    case TKind::BC4S: return 8;
    case TKind::BC2:
    case TKind::BC3:
    case TKind::BC5U:
    case TKind::BC5S:
    case TKind::BC6U:
    case TKind::BC6S:
    case TKind::BC7: return 16;
    default: return 0;
  }
}

// Output layout of a kind.
TRawFormat OutputFormat(const TDdsInfo& I) {
  // DecodeBlocks and DecodeMasks choose how to write a pixel from this format, so a change here
  // changes what they store. BC1 gets an alpha channel because its three-colour mode can yield
  // transparent pixels.
  switch (I.Kind) {
    case TKind::BC4U:
    case TKind::BC4S: return TRawFormat::Gray8;
    case TKind::BC5U:
    case TKind::BC5S:
    case TKind::BC6U:
    case TKind::BC6S: return TRawFormat::BGR24;
    case TKind::Palette: return TRawFormat::Indexed8;
    case TKind::Rgba16: return TRawFormat::RGBA64;
    case TKind::Half4:
    case TKind::Float4: return TRawFormat::RGBAFloat;
    case TKind::Masks:
      // Alpha-only data becomes BGRA32 with black colour, since the colour masks are 0 and
      // DecodeMasks fills absent colours with 0.
      if (I.AlphaOnly) return TRawFormat::BGRA32;
      if (I.Luminance) return I.HasAlpha ? TRawFormat::GrayAlpha8 : TRawFormat::Gray8;
      return I.HasAlpha ? TRawFormat::BGRA32 : TRawFormat::BGR24;
    default: return TRawFormat::BGRA32;
  }
}

// Block kinds round each side up to whole blocks: 5 x 5 pixels of BC1 take 2 * 2 * 8 = 32 bytes.
// Other rows are rounded up to whole bytes only, without padding to four: 3 pixels of 24 bits take
// 9 bytes.
uint64_t SurfaceBytes(const TDdsInfo& I, uint32_t W, uint32_t H) {
  if (uint32_t B = BlockBytes(I.Kind)) return uint64_t((W + 3) / 4) * ((H + 3) / 4) * B;
  return (uint64_t(W) * I.BitCount + 7) / 8 * H;
}

// HasAlpha follows from the alpha mask. Luminance and AlphaOnly are left alone, so callers set
// them afterwards.
void SetMasks(TDdsInfo& I, uint32_t Bits, uint32_t R, uint32_t G, uint32_t B, uint32_t A) {
  I.Kind = TKind::Masks;
  I.BitCount = Bits;
  I.Masks[0] = R;
  I.Masks[1] = G;
  I.Masks[2] = B;
  I.Masks[3] = A;
  I.HasAlpha = A != 0;
}

// Block formats return at once with their own name; the uncompressed ones break out of the switch
// to share the name set at its end. An unknown format fills Reason and returns false.
bool Dx10Format(TDdsInfo& I, uint32_t F, std::string& Reason) {
  switch (F) {
    case 70: case 71: case 72: I.Kind = TKind::BC1; I.Name = "BC1"; return true;
    case 73: case 74: case 75: I.Kind = TKind::BC2; I.Name = "BC2"; return true;
    case 76: case 77: case 78: I.Kind = TKind::BC3; I.Name = "BC3"; return true;
    case 79: case 80: I.Kind = TKind::BC4U; I.Name = "BC4"; return true;
    case 81: I.Kind = TKind::BC4S; I.Name = "BC4 signed"; return true;
    case 82: case 83: I.Kind = TKind::BC5U; I.Name = "BC5"; return true;
    case 84: I.Kind = TKind::BC5S; I.Name = "BC5 signed"; return true;
    case 94: case 95: I.Kind = TKind::BC6U; I.Name = "BC6H"; return true;
    case 96: I.Kind = TKind::BC6S; I.Name = "BC6H signed"; return true;
    case 97: case 98: case 99: I.Kind = TKind::BC7; I.Name = "BC7"; return true;
    case 27: case 28: case 29: SetMasks(I, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000); break;
    case 87: case 90: case 91: SetMasks(I, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000); break;
    case 88: case 92: case 93: SetMasks(I, 32, 0xFF0000, 0xFF00, 0xFF, 0); break;
    // Channels need not be 8 bits wide, because TChannel scales each by its own maximum. The two
    // alpha bits here give 0, 85, 170 or 255.
    case 23: case 24: SetMasks(I, 32, 0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000); break;
    case 85: SetMasks(I, 16, 0xF800, 0x7E0, 0x1F, 0); break;
    case 86: SetMasks(I, 16, 0x7C00, 0x3E0, 0x1F, 0x8000); break;
    case 115: SetMasks(I, 16, 0xF00, 0xF0, 0xF, 0xF000); break;
    // The blue mask is 0, so the output is BGR24 with blue 0 in every pixel.
    case 48: case 49: SetMasks(I, 16, 0xFF, 0xFF00, 0, 0); break;
    case 60: case 61: SetMasks(I, 8, 0xFF, 0, 0, 0); I.Luminance = true; break;
    // The 16-bit value is reduced to 8 bits, as luminance is output as Gray8.
    case 53: case 56: SetMasks(I, 16, 0xFFFF, 0, 0, 0); I.Luminance = true; break;
    case 65: SetMasks(I, 8, 0, 0, 0, 0xFF); I.AlphaOnly = true; break;
    case 9: case 11: I.Kind = TKind::Rgba16; I.BitCount = 64; I.HasAlpha = true; break;
    case 10: I.Kind = TKind::Half4; I.BitCount = 64; I.HasAlpha = true; break;
    case 2: I.Kind = TKind::Float4; I.BitCount = 128; I.HasAlpha = true; break;
    default:
      Reason = IEFormat("DDS: DXGI format %u is not supported (block-compressed BC1-BC7 and 8/16/32-bit colour "
                        "formats are)", F);
      return false;
  }
  I.Name = "uncompressed";
  return true;
}

// Takes the same four bytes twice: Chars for codes spelled as text, Code as a little-endian number
// for the purely numeric ones. DX10 never arrives here, since Parse handles it first.
bool FourCCFormat(TDdsInfo& I, uint32_t Code, const uint8_t* Chars, std::string& Reason) {
  auto Is = [&](const char* S) { return std::memcmp(Chars, S, 4) == 0; };
  if (Is("DXT1")) { I.Kind = TKind::BC1; I.Name = "DXT1"; }
  else if (Is("DXT2") || Is("DXT3")) { I.Kind = TKind::BC2; I.Name = "DXT3"; }
  else if (Is("DXT4") || Is("DXT5")) { I.Kind = TKind::BC3; I.Name = "DXT5"; }
  else if (Is("ATI1") || Is("BC4U")) { I.Kind = TKind::BC4U; I.Name = "BC4"; }
  else if (Is("BC4S")) { I.Kind = TKind::BC4S; I.Name = "BC4 signed"; }
  else if (Is("ATI2") || Is("BC5U")) { I.Kind = TKind::BC5U; I.Name = "BC5"; }
  else if (Is("BC5S")) { I.Kind = TKind::BC5S; I.Name = "BC5 signed"; }
  else if (Code == 36) { I.Kind = TKind::Rgba16; I.BitCount = 64; I.HasAlpha = true; I.Name = "uncompressed"; }
  else if (Code == 113) { I.Kind = TKind::Half4; I.BitCount = 64; I.HasAlpha = true; I.Name = "uncompressed"; }
  else if (Code == 116) { I.Kind = TKind::Float4; I.BitCount = 128; I.HasAlpha = true; I.Name = "uncompressed"; }
  else {
    // Only printable codes are quoted in the message; others, which may hold control characters or
    // zero bytes, are shown as a number.
    bool Printable = std::all_of(Chars, Chars + 4, [](uint8_t c) { return c >= 32 && c < 127; });
    Reason = Printable ? IEFormat("DDS: four-character code '%.4s' is not supported (DXT1-DXT5, ATI1/ATI2, BC4U/S, "
                                  "BC5U/S and DX10 are)", reinterpret_cast<const char*>(Chars))
                       : IEFormat("DDS: pixel-format code %u is not supported (DXT1-DXT5, ATI1/ATI2, BC4U/S, "
                                  "BC5U/S, DX10, 36, 113 and 116 are)", Code);
    return false;
  }
  return true;
}

bool Parse(const uint8_t* Data, size_t Size, TDdsInfo& I, std::string& Reason) {
  TIEByteReader R(Data, Size);
  const uint8_t* Magic = R.Span(4);
  if (Magic == nullptr || std::memcmp(Magic, "DDS ", 4) != 0) {
    Reason = "DDS: the file does not start with \"DDS \" (not a DDS file)";
    return false;
  }
  uint32_t HeaderSize = R.U32LE();
  if (R.Failed() || HeaderSize != kHeaderSize) {
    Reason = IEFormat("DDS: header size %u, expected 124 (damaged or not a DDS file)", HeaderSize);
    return false;
  }
  // With 128 bytes assured, the fixed header reads below need no check of their own, including the
  // use of the FourCC pointer.
  if (Size < kHeaderEnd) {
    Reason = IEFormat("DDS: the file ends inside the header (%zu of 128 bytes)", Size);
    return false;
  }
  uint32_t Flags = R.U32LE();
  I.Height = R.U32LE();
  I.Width = R.U32LE();
  R.U32LE();  // pitch or linear size: computed from the format instead
  uint32_t Depth = R.U32LE();
  uint32_t MipCount = R.U32LE();
  // Goes from byte 32 to byte 76, where the pixel format starts.
  R.Skip(44);
  R.U32LE();  // pixel format size
  uint32_t PfFlags = R.U32LE();
  const uint8_t* FourCC = R.Span(4);
  uint32_t FourCCCode = IEGetLE32(FourCC);
  uint32_t BitCount = R.U32LE();
  uint32_t M[4];
  for (uint32_t& m : M) m = R.U32LE();
  R.U32LE();  // caps
  uint32_t Caps2 = R.U32LE();
  // Leaves the reader at byte 128, exactly where a DX10 header would begin.
  R.Skip(12);
  // Both bits are needed; otherwise the depth field is ignored and the texture counts as flat.
  bool Volume = (Caps2 & DDSCAPS2_VOLUME) && (Flags & DDSD_DEPTH);

  if ((PfFlags & DDPF_FOURCC) && std::memcmp(FourCC, "DX10", 4) == 0) {
    // The declarators are evaluated from left to right, so these four reads follow the file order.
    uint32_t Format = R.U32LE(), Dimension = R.U32LE(), Misc = R.U32LE(), ArraySize = R.U32LE();
    // The value is not used, but reading it makes the check below cover the full 20 bytes.
    R.U32LE();
    if (R.Failed()) {
      Reason = IEFormat("DDS: the file ends inside the DX10 header (%zu of 148 bytes)", Size);
      return false;
    }
    if (!Dx10Format(I, Format, Reason)) return false;
    // Some writers leave the array size 0 for a single texture.
    if (ArraySize == 0) ArraySize = 1;
    // The DX10 dimension replaces the answer taken from the older caps bits.
    Volume = Dimension == 4;
    // A cube array stores six faces for each entry, so array size 2 gives 12 elements. The product
    // is formed in 64 bits because ArraySize may be any 32-bit value.
    I.Elements = uint64_t(ArraySize) * ((Misc & 0x4) ? 6 : 1);
    if (Volume && ArraySize != 1) {
      Reason = IEFormat("DDS: a volume texture with array size %u (volumes have 1)", ArraySize);
      return false;
    }
    I.DataStart = kHeaderEnd + kDx10Size;
  } else if (PfFlags & DDPF_FOURCC) {
    if (!FourCCFormat(I, FourCCCode, FourCC, Reason)) return false;
  } else if (PfFlags & DDPF_PALETTEINDEXED8) {
    // The flag fixes the layout (one byte an index); some writers leave the
    // bit count of another layout (24) beside it, which says nothing here.
    I.Kind = TKind::Palette;
    I.BitCount = 8;
    I.Name = "palette";
    I.PaletteStart = kHeaderEnd;
    // The palette is 256 entries of 4 bytes, placed between header and pixels.
    I.DataStart = kHeaderEnd + 1024;
  } else if (PfFlags & (DDPF_RGB | DDPF_LUMINANCE | DDPF_ALPHA)) {
    if (BitCount != 8 && BitCount != 16 && BitCount != 24 && BitCount != 32) {
      Reason = IEFormat("DDS: %u bits per pixel (8, 16, 24 or 32 for uncompressed data)", BitCount);
      return false;
    }
    bool Alpha = (PfFlags & (DDPF_ALPHAPIXELS | DDPF_ALPHA)) != 0;
    SetMasks(I, BitCount, M[0], M[1], M[2], Alpha ? M[3] : 0);
    I.Luminance = (PfFlags & DDPF_LUMINANCE) != 0;
    I.AlphaOnly = !(PfFlags & (DDPF_RGB | DDPF_LUMINANCE));
    // With the colour masks cleared only the alpha mask can survive; if that is empty too, the
    // test for missing masks below rejects the file.
    if (I.AlphaOnly) {
      I.Masks[0] = I.Masks[1] = I.Masks[2] = 0;
      I.HasAlpha = true;
    }
    // Masks beyond the pixel's bits are ignored; a luminance file whose
    // mask lies outside its pixel (some writers leave 0xFF000000 in an 8-bit
    // file) takes the low bits, the alpha the byte above.
    const uint32_t Valid = BitCount == 32 ? 0xFFFFFFFFu : (1u << BitCount) - 1;
    for (uint32_t& m : I.Masks) m &= Valid;
    if (I.Luminance && I.Masks[0] == 0) {
      // A 16-bit file with alpha gets luminance in 0xFF and alpha in 0xFF00; without alpha the
      // whole pixel is luminance.
      I.Masks[0] = Alpha && BitCount == 16 ? 0xFF : Valid;
      if (Alpha && I.Masks[3] == 0 && BitCount == 16) I.Masks[3] = 0xFF00;
    }
    // Worked out again because the masking above may have removed the alpha mask. An 8-bit
    // luminance file with alpha mask 0xFF00 ends up without alpha and is output as Gray8.
    I.HasAlpha = I.Masks[3] != 0;
    if ((I.Masks[0] | I.Masks[1] | I.Masks[2] | I.Masks[3]) == 0) {
      Reason = "DDS: uncompressed pixel format with no channel masks (damaged header)";
      return false;
    }
    I.Name = "uncompressed";
  } else {
    Reason = IEFormat("DDS: pixel-format flags 0x%X name no supported layout (compressed, RGB, luminance, alpha or "
                      "palette)", PfFlags);
    return false;
  }
  // Catches an RGB format that has only an alpha mask left, which the test inside the branch above
  // lets through.
  if (!I.AlphaOnly && !I.Luminance && I.Kind == TKind::Masks && (I.Masks[0] | I.Masks[1] | I.Masks[2]) == 0) {
    Reason = "DDS: RGB pixel format with no colour masks (damaged header)";
    return false;
  }
  // Applies only to files without a DX10 header, told apart by DataStart; DX10 files have their
  // face count already. Each face bit stands for one stored face, so 0xFC00 gives 6 and a partial
  // cube fewer. A cube flag with no face bits counts as 1.
  if (I.Elements == 1 && (Caps2 & DDSCAPS2_CUBEMAP) && I.DataStart == kHeaderEnd + (I.Kind == TKind::Palette ? 1024 : 0))
    I.Elements = std::max(1, std::popcount(Caps2 & DDSCAPS2_CUBEFACES));
  // Flat textures get depth 1 whatever the field says, so the frame walks can treat them as
  // volumes of one slice.
  I.Depth = Volume ? std::max<uint32_t>(1, Depth) : 1;
  if (I.Width == 0 || I.Height == 0) {
    Reason = IEFormat("DDS: header claims %u x %u pixels (at least 1 x 1)", I.Width, I.Height);
    return false;
  }
  uint32_t Largest = std::max({I.Width, I.Height, I.Depth});
  // Halving down to 1 gives as many levels as the largest side has bits: 256 has 9. The limit also
  // keeps the shifts by mip level in the functions below under 32.
  uint32_t MaxMips = uint32_t(std::bit_width(Largest));
  I.Mips = MipCount == 0 ? 1 : MipCount;
  if (I.Mips > MaxMips) {
    Reason = IEFormat("DDS: %u mip levels, a %u x %u x %u texture has at most %u (damaged header)", I.Mips, I.Width,
                      I.Height, I.Depth, MaxMips);
    return false;
  }
  // The limits are checked on the decoded pixel size, before any byte totals are computed. The -1
  // stands where DecodeFrame passes the real size of the frame's data.
  TRawFormat Out = OutputFormat(I);
  if (!RawCheckImage("DDS", I.Width, I.Height, int64_t(RawBytesPerPixel(Out)) * 8, -1, TIEDataCoding::Any, Reason))
    return false;
  if (!RawCheckCount("DDS", "array elements", int64_t(I.Elements), Reason)) return false;
  if (!RawCheckCount("DDS", "volume slices", I.Depth, Reason)) return false;
  // DecodeFrame reads all 256 entries without a check of its own and depends on this one.
  if (I.PaletteStart && Size < I.PaletteStart + 1024) {
    Reason = IEFormat("DDS: the file ends inside the palette (%zu bytes, the palette ends at %zu)", Size,
                      I.PaletteStart + 1024);
    return false;
  }
  return true;
}

// Offset counts from the start of the file, not from DataStart; W and H are the size of the mip
// level the frame belongs to.
struct TFrameLoc {
  uint64_t Offset = 0;
  uint32_t W = 0, H = 0;
};

// Each slice of each mip level is a frame of its own, and depth halves with the level: depth 4
// with 3 mips gives 4 + 2 + 1 = 7.
uint32_t FramesPerElement(const TDdsInfo& I) {
  uint32_t N = 0;
  for (uint32_t m = 0; m < I.Mips; ++m) N += std::max<uint32_t>(1, I.Depth >> m);
  return N;
}

// Distance from one array element or cube face to the next. An 8 x 8 BC1 texture with 4 mips takes
// 32 + 8 + 8 + 8 = 56 bytes, as levels below 4 x 4 still fill a block. It is never 0 after a
// successful Parse, so CompleteFrames can divide by it.
uint64_t ElementBytes(const TDdsInfo& I) {
  uint64_t N = 0;
  for (uint32_t m = 0; m < I.Mips; ++m)
    N += SurfaceBytes(I, std::max<uint32_t>(1, I.Width >> m), std::max<uint32_t>(1, I.Height >> m)) *
         std::max<uint32_t>(1, I.Depth >> m);
  return N;
}

// Number of frames whose data the file holds completely (declared frames
// beyond the end are dropped).
int64_t CompleteFrames(const TDdsInfo& I, size_t Size) {
  // Also keeps the unsigned subtraction below from wrapping around.
  if (Size <= I.DataStart) return 0;
  uint64_t Avail = Size - I.DataStart, Elem = ElementBytes(I);
  // Whole elements are counted by division, so only the first incomplete one has to be walked.
  uint64_t Full = std::min<uint64_t>(I.Elements, Avail / Elem);
  int64_t Count = int64_t(Full) * FramesPerElement(I);
  if (Full < I.Elements) {
    uint64_t Left = Avail - Full * Elem;
    for (uint32_t m = 0; m < I.Mips; ++m) {
      uint64_t S = SurfaceBytes(I, std::max<uint32_t>(1, I.Width >> m), std::max<uint32_t>(1, I.Height >> m));
      for (uint32_t d = 0, D = std::max<uint32_t>(1, I.Depth >> m); d < D; ++d) {
        // Stops at the first surface that doesn't fit, even if a smaller one would, so the frames
        // held are always numbered 0 to Count - 1. With 45 bytes of the 56-byte BC1 element, 32
        // and 8 fit, 5 are left, and the count is 2.
        if (Left < S) return Count;
        Left -= S;
        ++Count;
      }
    }
  }
  return Count;
}

// Turns a frame number into element, mip level and slice, in the same order CompleteFrames counts
// them. Index must be at least 0 and below that count. With depth 4 and 3 mips, frame 12 is
// element 1, rest 5; the top level takes 4, leaving slice 1 of the second level.
TFrameLoc Locate(const TDdsInfo& I, int64_t Index) {
  uint32_t PerElem = FramesPerElement(I);
  TFrameLoc L;
  uint64_t Element = uint64_t(Index) / PerElem;
  int64_t Rest = Index % PerElem;
  L.Offset = I.DataStart + Element * ElementBytes(I);
  for (uint32_t m = 0; m < I.Mips; ++m) {
    uint32_t W = std::max<uint32_t>(1, I.Width >> m), H = std::max<uint32_t>(1, I.Height >> m);
    uint32_t D = std::max<uint32_t>(1, I.Depth >> m);
    uint64_t S = SurfaceBytes(I, W, H);
    if (Rest < D) {
      L.Offset += uint64_t(Rest) * S;
      L.W = W;
      L.H = H;
      return L;
    }
    Rest -= D;
    L.Offset += S * D;
  }
  return L;
}

// ---- Surface decoders ----

void DecodeBlocks(const TDdsInfo& I, const uint8_t* Src, TRawFrame& Out) {
  const uint32_t BB = BlockBytes(I.Kind);
  const uint32_t BW = (Out.Width + 3) / 4, BH = (Out.Height + 3) / 4;
  const size_t Bpp = RawBytesPerPixel(Out.Format);
  uint8_t Px[64];
  for (uint32_t by = 0; by < BH; ++by) {
    for (uint32_t bx = 0; bx < BW; ++bx, Src += BB) {
      switch (I.Kind) {
        case TKind::BC1: dds::DecodeBC1(Src, Px, false); break;
        case TKind::BC2:
          // The colour half is the second one. It is decoded first, and the alpha from the first
          // half then goes over it.
          dds::DecodeBC1(Src + 8, Px, true);
          dds::DecodeBC2Alpha(Src, Px);
          break;
        case TKind::BC3:
          dds::DecodeBC1(Src + 8, Px, true);
          dds::DecodeBC4Channel(Src, Px, 3, false);
          break;
        case TKind::BC4U:
        case TKind::BC4S: dds::DecodeBC4Channel(Src, Px, 0, I.Kind == TKind::BC4S); break;
        case TKind::BC5U:
        case TKind::BC5S:
          // Red in the first half, green in the second. Blue is not stored:
          // it is 0 on the format's scale, the byte 0 unsigned and the
          // middle of -1..1 (128) signed.
          std::memset(Px, I.Kind == TKind::BC5S ? 128 : 0, sizeof(Px));
          // Byte 2 is red and byte 1 green in B,G,R,A order. The fill has to come before both
          // calls; byte 0 keeps it as blue.
          dds::DecodeBC4Channel(Src, Px, 2, I.Kind == TKind::BC5S);
          dds::DecodeBC4Channel(Src + 8, Px, 1, I.Kind == TKind::BC5S);
          break;
        case TKind::BC6U:
        case TKind::BC6S: dds::DecodeBC6H(Src, Px, I.Kind == TKind::BC6S); break;
        case TKind::BC7: dds::DecodeBC7(Src, Px); break;
        default: return;
      }
      uint32_t X0 = bx * 4, Y0 = by * 4;
      // Blocks at the right and bottom may reach past the image: at width 5 the second block
      // supplies one column.
      uint32_t Cols = std::min<uint32_t>(4, Out.Width - X0), Rows = std::min<uint32_t>(4, Out.Height - Y0);
      for (uint32_t y = 0; y < Rows; ++y) {
        uint8_t* D = Out.Pixels.data() + size_t(Y0 + y) * Out.Stride + X0 * Bpp;
        const uint8_t* S = Px + 16 * y;
        if (Bpp == 4) {
          std::memcpy(D, S, 4 * Cols);
        } else if (Bpp == 3) {
          // Drops the fourth byte of each decoded pixel, as BGR24 has no alpha.
          for (uint32_t x = 0; x < Cols; ++x) std::memcpy(D + 3 * x, S + 4 * x, 3);
        } else {
          for (uint32_t x = 0; x < Cols; ++x) D[x] = S[4 * x];
        }
      }
    }
  }
}

// One colour channel cut out of a pixel by its mask. Get scales to 0..255 with rounding: 16 in a
// 5-bit channel gives (16 * 255 + 15) / 31 = 132. The sum is done in 64 bits because a mask may be
// 32 bits wide. An empty mask returns Absent, which also avoids dividing by a Max of 0.
struct TChannel {
  uint32_t Mask = 0;
  int Shift = 0;
  uint64_t Max = 0;
  uint8_t Get(uint32_t V, uint8_t Absent) const {
    if (!Mask) return Absent;
    uint64_t C = (V & Mask) >> Shift;
    return uint8_t((C * 255 + Max / 2) / Max);
  }
};

// Any mask layout goes through the pixel loop; the two layouts that already match the output byte
// for byte are copied by rows.
void DecodeMasks(const TDdsInfo& I, const uint8_t* Src, TRawFrame& Out) {
  const size_t InBpp = I.BitCount / 8, InRow = (size_t(Out.Width) * I.BitCount + 7) / 8;
  TChannel Ch[4];
  for (int c = 0; c < 4; ++c) {
    Ch[c].Mask = I.Masks[c];
    if (I.Masks[c]) {
      Ch[c].Shift = std::countr_zero(I.Masks[c]);
      // A mask with holes counts as its whole span.
      Ch[c].Max = (uint64_t(I.Masks[c]) >> Ch[c].Shift);
    }
  }
  const bool Plain24 = InBpp == 3 && I.Masks[0] == 0xFF0000 && I.Masks[1] == 0xFF00 && I.Masks[2] == 0xFF;
  const bool Plain32 = InBpp == 4 && I.Masks[0] == 0xFF0000 && I.Masks[1] == 0xFF00 && I.Masks[2] == 0xFF &&
                       (I.Masks[3] == 0xFF000000 || I.Masks[3] == 0);
  for (uint32_t y = 0; y < Out.Height; ++y) {
    const uint8_t* S = Src + size_t(y) * InRow;
    uint8_t* D = Out.Pixels.data() + size_t(y) * Out.Stride;
    // The format test matters as well as the masks: a luminance file can carry the same masks but
    // has a smaller output pixel.
    if (Plain24 && Out.Format == TRawFormat::BGR24) {
      std::memcpy(D, S, size_t(Out.Width) * 3);
      continue;
    }
    // A 32-bit layout without an alpha mask has BGR24 output, so it goes to the loop below, which
    // leaves out the unused byte.
    if (Plain32 && Out.Format == TRawFormat::BGRA32) {
      std::memcpy(D, S, size_t(Out.Width) * 4);
      continue;
    }
    for (uint32_t x = 0; x < Out.Width; ++x, S += InBpp) {
      // Builds the little-endian value from just the bytes the pixel has; reading four each time
      // would run past the data at the last pixel.
      uint32_t V = S[0];
      if (InBpp > 1) V |= uint32_t(S[1]) << 8;
      if (InBpp > 2) V |= uint32_t(S[2]) << 16;
      if (InBpp > 3) V |= uint32_t(S[3]) << 24;
      switch (Out.Format) {
        case TRawFormat::Gray8: *D++ = Ch[0].Get(V, 0); break;
        case TRawFormat::GrayAlpha8:
          *D++ = Ch[0].Get(V, 0);
          *D++ = Ch[3].Get(V, 255);
          break;
        case TRawFormat::BGR24:
          *D++ = Ch[2].Get(V, 0);
          *D++ = Ch[1].Get(V, 0);
          *D++ = Ch[0].Get(V, 0);
          break;
        default:
          *D++ = Ch[2].Get(V, 0);
          *D++ = Ch[1].Get(V, 0);
          *D++ = Ch[0].Get(V, 0);
          *D++ = Ch[3].Get(V, 255);
          break;
      }
    }
  }
}

// Exponent 0 covers zero and the subnormals, Man * 2^-24. Other finite values add the implied bit
// 1024: 0x3C00 has exponent 15, so 1024 * 2^-10 = 1. NaN becomes 0, while infinity is kept with
// its sign.
float HalfBitsToFloat(uint16_t H) {
  int Exp = (H >> 10) & 31, Man = H & 1023;
  float V = Exp == 0 ? std::ldexp(float(Man), -24)
                     : Exp == 31 ? (Man ? 0.0f : INFINITY) : std::ldexp(float(Man | 1024), Exp - 25);
  return (H & 0x8000) ? -V : V;
}

void DecodeWide(const TDdsInfo& I, const uint8_t* Src, TRawFrame& Out) {
  const size_t InRow = size_t(Out.Width) * I.BitCount / 8;
  for (uint32_t y = 0; y < Out.Height; ++y) {
    const uint8_t* S = Src + size_t(y) * InRow;
    uint8_t* D = Out.Pixels.data() + size_t(y) * Out.Stride;
    // x counts components, four to a pixel, not pixels. They keep their R, G, B, A order.
    for (uint32_t x = 0; x < Out.Width * 4; ++x) {
      if (I.Kind == TKind::Rgba16) {
        uint16_t V = IEGetLE16(S + 2 * x);
        std::memcpy(D + 2 * x, &V, 2);
      } else {
        float F;
        if (I.Kind == TKind::Half4) {
          F = HalfBitsToFloat(IEGetLE16(S + 2 * x));
        } else {
          uint32_t B = IEGetLE32(S + 4 * x);
          std::memcpy(&F, &B, 4);
        }
        if (std::isnan(F)) F = 0.0f;  // NaN would poison every later conversion
        std::memcpy(D + 4 * x, &F, 4);
      }
    }
  }
}

}  // namespace

// Looks at the first 8 bytes only, with the same two tests Parse begins with. A match doesn't mean
// that Parse will accept the file.
bool DdsIsFormat(const uint8_t* Data, size_t Size) {
  return Data != nullptr && Size >= 8 && std::memcmp(Data, "DDS ", 4) == 0 && IEGetLE32(Data + 4) == kHeaderSize;
}

// Returns -1 with Reason set on failure and never 0, as a file without one complete surface is an
// error. Faces, mips and slices all count: a full cube map with 3 mips has 18 frames.
int DdsFrameCount(const uint8_t* Data, size_t Size, std::string& Reason) {
  TDdsInfo I;
  if (!Parse(Data, Size, I, Reason)) return -1;
  int64_t Count = CompleteFrames(I, Size);
  if (Count == 0) {
    Reason = IEFormat("DDS: the file holds %s of pixel data, the first %u x %u %s surface needs %s (truncated file)",
                      IEFormatBytes(double(Size > I.DataStart ? Size - I.DataStart : 0)).c_str(), I.Width, I.Height,
                      I.Name, IEFormatBytes(double(SurfaceBytes(I, I.Width, I.Height))).c_str());
    return -1;
  }
  if (!RawCheckCount("DDS", "frames", Count, Reason)) return -1;
  if (Count > 0x7FFFFFFF) {
    Reason = IEFormat("DDS: %lld frames (at most 2147483647)", static_cast<long long>(Count));
    return -1;
  }
  return int(Count);
}

namespace {

// Parses the header anew for each frame, so no state is kept between calls.
bool DecodeFrame(const uint8_t* Data, size_t Size, int Index, TRawFrame& Out, std::string& Reason) {
  TDdsInfo I;
  if (!Parse(Data, Size, I, Reason)) return false;
  int64_t Count = CompleteFrames(I, Size);
  if (Index < 0 || Index >= Count) {
    Reason = Count == 0 ? IEFormat("DDS: the file ends before the data of the first %u x %u %s surface (truncated file)",
                                   I.Width, I.Height, I.Name)
                        : IEFormat("DDS: frame %d does not exist (the file holds frames 0 to %lld)", Index,
                                   static_cast<long long>(Count - 1));
    return false;
  }
  // The range check above meets Locate's precondition.
  TFrameLoc L = Locate(I, Index);
  uint64_t Bytes = SurfaceBytes(I, L.W, L.H);
  TRawFormat Fmt = OutputFormat(I);
  if (!RawCheckImage("DDS", L.W, L.H, int64_t(RawBytesPerPixel(Fmt)) * 8, int64_t(Bytes), TIEDataCoding::Lossy,
                     Reason))
    return false;
  TIEByteReader R(Data, Size);
  const uint8_t* Src = R.Seek(size_t(L.Offset)) ? R.Span(size_t(Bytes)) : nullptr;
  if (Src == nullptr) {
    Reason = "DDS: frame data beyond the end of the file";
    return false;
  }
  // Out is replaced only after all checks have passed, so a rejected file or index leaves the
  // caller's frame as it was.
  Out = TRawFrame();
  RawAllocate(Out, L.W, L.H, Fmt);
  if (BlockBytes(I.Kind)) {
    DecodeBlocks(I, Src, Out);
  } else if (I.Kind == TKind::Masks) {
    DecodeMasks(I, Src, Out);
  } else if (I.Kind == TKind::Palette) {
    // Rows are copied one by one because the file's rows are exactly L.W bytes while the frame's
    // are Stride apart.
    for (uint32_t y = 0; y < L.H; ++y) std::memcpy(Out.Pixels.data() + y * Out.Stride, Src + size_t(y) * L.W, L.W);
    // Entries are R, G, B, flags; the flags byte is no alpha.
    const uint8_t* P = Data + I.PaletteStart;
    // Entries are packed as 0xAARRGGBB, the layout FetchBgra unpacks. File bytes 0x10, 0x20, 0x30
    // become 0xFF102030.
    Out.Palette.resize(256);
    for (int k = 0; k < 256; ++k)
      Out.Palette[k] = 0xFF000000u | (uint32_t(P[4 * k]) << 16) | (uint32_t(P[4 * k + 1]) << 8) | P[4 * k + 2];
  } else {
    DecodeWide(I, Src, Out);
  }
  return true;
}

}  // namespace

// Only running out of memory is turned into an error here. Out is emptied, since it may have been
// partly set up by then.
bool DdsDecodeFrame(const uint8_t* Data, size_t Size, int Index, TRawFrame& Out, std::string& Reason) {
  try {
    return DecodeFrame(Data, Size, Index, Out, Reason);
  } catch (const std::bad_alloc&) {
    Out = TRawFrame();
    Reason = "DDS: not enough memory for the frame";
    return false;
  }
}

// ---- Writer ----

namespace {

// One pixel of any layout as B,G,R,A bytes.
void FetchBgra(const TRawFrame& In, uint32_t x, uint32_t y, uint8_t* P) {
  const uint8_t* Row = In.Pixels.data() + size_t(y) * In.Stride;
  auto U16 = [&](size_t Off) {
    uint16_t V;
    std::memcpy(&V, Row + Off, 2);
    return uint8_t((uint32_t(V) * 255 + 32767) / 65535);
  };
  // Clamps to 0..1 and rounds: 0.5 gives 128. NaN fails the comparison with 0 and so becomes 0
  // instead of reaching the cast.
  auto F32 = [&](size_t Off) {
    float V;
    std::memcpy(&V, Row + Off, 4);
    return V > 0.0f ? (V >= 1.0f ? uint8_t(255) : uint8_t(V * 255.0f + 0.5f)) : uint8_t(0);
  };
  // Set before the switch, so layouts without alpha come out opaque and the others overwrite it.
  P[3] = 255;
  switch (In.Format) {
    case TRawFormat::Gray8: P[0] = P[1] = P[2] = Row[x]; break;
    case TRawFormat::Gray16: P[0] = P[1] = P[2] = U16(2 * size_t(x)); break;
    case TRawFormat::GrayAlpha8:
      P[0] = P[1] = P[2] = Row[2 * x];
      P[3] = Row[2 * x + 1];
      break;
    case TRawFormat::BGR24: std::memcpy(P, Row + 3 * size_t(x), 3); break;
    case TRawFormat::BGRA32: std::memcpy(P, Row + 4 * size_t(x), 4); break;
    case TRawFormat::RGB48:
      P[2] = U16(6 * size_t(x));
      P[1] = U16(6 * size_t(x) + 2);
      P[0] = U16(6 * size_t(x) + 4);
      break;
    case TRawFormat::RGBA64:
      P[2] = U16(8 * size_t(x));
      P[1] = U16(8 * size_t(x) + 2);
      P[0] = U16(8 * size_t(x) + 4);
      P[3] = U16(8 * size_t(x) + 6);
      break;
    case TRawFormat::RGBAFloat:
      P[2] = F32(16 * size_t(x));
      P[1] = F32(16 * size_t(x) + 4);
      P[0] = F32(16 * size_t(x) + 8);
      P[3] = F32(16 * size_t(x) + 12);
      break;
    case TRawFormat::Indexed8: {
      // An index beyond the palette reads as opaque black instead of running off its end.
      uint32_t C = Row[x] < In.Palette.size() ? In.Palette[Row[x]] : 0xFF000000u;
      P[0] = uint8_t(C);
      P[1] = uint8_t(C >> 8);
      P[2] = uint8_t(C >> 16);
      P[3] = uint8_t(C >> 24);
      break;
    }
    // The highest bit is the leftmost pixel and a set bit is white: pixel 10 is bit 0x20 of byte
    // 1.
    case TRawFormat::BlackWhite: P[0] = P[1] = P[2] = (Row[x / 8] & (0x80 >> (x % 8))) ? 255 : 0; break;
  }
}

// Goes by the layout, not the pixels, so a fully opaque BGRA32 frame still counts as having alpha.
// Only palettes are inspected, including entries no pixel uses.
bool HasAlphaLayout(const TRawFrame& In) {
  switch (In.Format) {
    case TRawFormat::GrayAlpha8:
    case TRawFormat::BGRA32:
    case TRawFormat::RGBA64:
    case TRawFormat::RGBAFloat: return true;
    case TRawFormat::Indexed8:
      return std::any_of(In.Palette.begin(), In.Palette.end(), [](uint32_t C) { return (C >> 24) != 255; });
    default: return false;
  }
}

}  // namespace

// Writes one surface without mips, as DXT5 if the layout has alpha and as DXT1 otherwise. Alpha
// decides the block size, the four-character code and the encoder together; they must agree or the
// file can't be read back.
static bool EncodeFrame(const TRawFrame& In, std::vector<uint8_t>& Out, std::string& Reason) {
  if (!RawFrameValid(In, "DDS", Reason)) return false;
  const bool Alpha = HasAlphaLayout(In);
  const uint32_t BB = Alpha ? 16 : 8;
  const uint32_t BW = (In.Width + 3) / 4, BH = (In.Height + 3) / 4;
  const uint64_t DataBytes = uint64_t(BW) * BH * BB;
  if (!RawCheckImage("DDS", In.Width, In.Height, 32, -1, TIEDataCoding::Any, Reason)) return false;
  // The zero fill matters: header fields not written below stay 0, among them the mip count, which
  // Parse takes as 1.
  Out.assign(kHeaderEnd + DataBytes, 0);
  uint8_t* H = Out.data();
  std::memcpy(H, "DDS ", 4);
  IEPutLE32(H + 4, kHeaderSize);
  IEPutLE32(H + 8, 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000);  // caps, height, width, pixel format, linear size
  IEPutLE32(H + 12, In.Height);
  IEPutLE32(H + 16, In.Width);
  // The field has 32 bits, so a larger size is capped instead of wrapping.
  IEPutLE32(H + 20, uint32_t(std::min<uint64_t>(DataBytes, 0xFFFFFFFFu)));
  IEPutLE32(H + 76, 32);
  IEPutLE32(H + 80, DDPF_FOURCC);
  std::memcpy(H + 84, Alpha ? "DXT5" : "DXT1", 4);
  IEPutLE32(H + 108, 0x1000);  // texture
  uint8_t* Dst = Out.data() + kHeaderEnd;
  uint8_t Px[64];
  for (uint32_t by = 0; by < BH; ++by) {
    for (uint32_t bx = 0; bx < BW; ++bx, Dst += BB) {
      // Pixels outside a partial block repeat the edge.
      for (uint32_t i = 0; i < 16; ++i)
        FetchBgra(In, std::min(bx * 4 + i % 4, In.Width - 1), std::min(by * 4 + i / 4, In.Height - 1), Px + 4 * i);
      if (Alpha)
        dds::EncodeBC3(Px, Dst);
      else
        dds::EncodeBC1(Px, Dst);
    }
  }
  return true;
}

// As in DdsDecodeFrame, running out of memory becomes an error; clearing Out keeps a half-written
// file from the caller.
bool DdsEncode(const TRawFrame& In, std::vector<uint8_t>& Out, std::string& Reason) {
  try {
    return EncodeFrame(In, Out, Reason);
  } catch (const std::bad_alloc&) {
    Out.clear();
    Reason = "DDS: not enough memory for the file";
    return false;
  }
}

}  // namespace lmr::imaging
