// DICOM pixel decoding: the decoder by transfer syntax, the native and RLE
// layouts, palettes, YCbCr, windowing and MONOCHROME1 inversion.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "codecs/jpeg2000/iej2k.h"
#include "codecs/jpeg/iedicomljpeg.h"
#include "codecs/dicom/iedicomread.h"
#include "codecs/jpeg/jpegfilt.h"
#include "record/iecodecs.h"
#include "record/ielimits.h"
#include "record/ioparams.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlexcept.h"

namespace {

// Turns the bytes of one DICOM frame into a bitmap ready for display. DecodeFrame picks a decoder
// by transfer syntax, the decoder fills Bitmap with samples, and Finish then converts colour,
// applies a palette or window and inverts MONOCHROME1. RLE frames are first unpacked into the
// native layout and go on through DecodeNative. The attributes must have been read and checked
// beforehand, because shifts, masks and table sizes are computed from them. The window that
// FindWindow settles on is written back to the context, so frames decoded later from the same
// context start from it.
bool IsOneOf(const std::string& s, std::initializer_list<const char*> l) {
  for (const char* x : l)
    if (s == x) return true;
  return false;
}

// These are read as uncompressed without comment; another syntax that reaches the native branch is
// read the same way but with a warning.
const char* const kNativeSyntaxes[] = {"", "1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"};

bool IsNativeSyntax(const std::string& ts) {
  for (const char* n : kNativeSyntaxes)
    if (ts == n) return true;
  return false;
}

// The stored value at HighBit, BitsStored bits wide.
inline uint32_t Stored(uint32_t raw, int shift, uint32_t mask) { return (raw >> shift) & mask; }

// What the reader needs to know of a JPEG frame before a decoder sees it:
// the first frame header's marker and precision (0 when none is found), and
// for frames of more than 8 bits the number of scans (each a pass over the
// whole image; the 8-bit decoder counts them itself).
struct TJpegFrameWalk {
  uint8_t Marker = 0;
  int Precision = 0;
  int64_t Scans = 0;
};

// Hops from segment to segment by their length fields and steps byte by byte through everything
// else. Without a frame header the result keeps Marker and Precision at 0.
TJpegFrameWalk WalkJpegFrame(const std::vector<uint8_t>& d) {
  TJpegFrameWalk w;
  // Starts behind the two bytes of the start-of-image marker.
  size_t p = 2;
  // The bound keeps d[p + 4], the furthest byte read below, inside the vector.
  while (p + 4 < d.size()) {
    // Entropy-coded bytes, stuffed bytes and restart markers between segments.
    if (d[p] != 0xFF) { ++p; continue; }
    const uint8_t m = d[p + 1];
    // A fill byte, a stuffed zero, a restart marker or a start-of-image marker has no length
    // field, so only one byte is skipped.
    if (m == 0xFF || m == 0x00 || (m >= 0xD0 && m <= 0xD8)) { ++p; continue; }
    if (m == 0xD9) break;
    // C4, C8 and CC lie in the range of the frame headers but are not frame headers: C4 holds
    // Huffman tables, CC arithmetic coding conditions, and C8 is reserved.
    if (w.Marker == 0 && m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      w.Marker = m;
      // The precision follows two marker bytes and two length bytes.
      w.Precision = d[p + 4];
      if (w.Precision <= 8) break;
    }
    if (m == 0xDA) ++w.Scans;
    // The length field counts itself but not the marker, hence the extra 2. Even a length of 0
    // moves p forward, so the walk ends.
    p += 2 + IEGetBE16(&d[p + 2]);
  }
  return w;
}

}  // namespace

// ---- decoder choice --------------------------------------------------------------------

void TDicomReadContext::DecodeFrame(const std::vector<uint8_t>& Data, bool FromThumb) {
  const std::string& ts = TransferSyntax;
  // What Finish still has to do depends on the decoder: ybr asks for the conversion of YBR_FULL
  // samples to RGB, shift for moving samples of fewer than 8 bits up to the full byte. Baseline
  // JPEG frames need neither.
  bool ok = false, ybr = false, shift = false;
  // Encoded frames: the decoded size is bounded by the limits record and
  // the frame's bytes before any decoder allocates.
  if (!FromThumb && ImageLen < 0 &&
      !IECheckImage(Progress, "DICOM", Width, Height, (int64_t)SamplesPerPixel * BitsAllocated, (int64_t)Data.size(),
                    ts == "1.2.840.10008.1.2.5" || IsOneOf(ts, {"1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70"})
                        ? TIEDataCoding::RLE
                        : TIEDataCoding::Lossy))
    return;
  // A thumbnail is a JPEG image whatever transfer syntax the data set names, so it is tested
  // before the syntax.
  if (FromThumb || IsOneOf(ts, {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51"})) {
    ok = DecodeJpeg(Data);
  } else if (IsOneOf(ts, {"1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70"})) {
    ok = DecodeLosslessJpeg(Data.data(), (int64_t)Data.size(), Width, Height, SamplesPerPixel, *Bitmap, Progress);
    ybr = true;
  } else if (IsOneOf(ts, {"1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91"})) {
    ok = DecodeJ2000(Data);
    shift = true;
  } else if (ts.rfind("1.2.840.10008.1.2.4.10", 0) == 0 && ts.size() == 23) {
    // The prefix tested has 22 characters, so the size of 23 admits exactly one more, as in
    // 1.2.840.10008.1.2.4.100.
    Fail("DICOM: transfer syntax " + ts + " holds MPEG video, which is not decoded");
  } else if (ts == "1.2.840.10008.1.2.5") {
    ok = DecodeRle(Data);
    ybr = shift = true;
  } else if (ImageLen < 0 || ts == "1.2.840.10008.1.2.1.99") {
    // An undefined length means encapsulated fragments, whose bytes cannot be taken for plain
    // samples. The deflated syntax is named because its pixel data may well have a stated length.
    Fail("DICOM: transfer syntax " + ts + " is not supported");
  } else {
    if (!IsNativeSyntax(ts)) IEWarn(Progress, "DICOM: unknown transfer syntax " + ts + " read as uncompressed data");
    // Only the byte order and the planar flag vary here; bit positions come from the context.
    ok = DecodeNative(Data.data(), (int64_t)Data.size(), PlanarConfiguration == 1, !LittleEndian);
    ybr = shift = true;
  }
  // A failed or aborted frame is not windowed, since its bitmap may be partly filled.
  if (ok && !Progress.IsAborting()) Finish(ybr, shift);
}

// ---- native layouts --------------------------------------------------------------------

bool TDicomReadContext::DecodeNative(const uint8_t* Data, int64_t Size, bool Planar, bool Swap) {
  const int W = Width, H = Height, BA = BitsAllocated, BS = BitsStored;
  // Distance from bit 0 to the lowest stored bit: 12 bits with HighBit 11 give 0, with HighBit 15
  // they give 4. CheckAttributes keeps HighBit at BitsStored - 1 or above, so this is not
  // negative.
  const int sh = HighBit + 1 - BS;
  // Shifting a 32-bit 1 by 32 is undefined, so the full mask is written out.
  const uint32_t mask = BS >= 32 ? 0xFFFFFFFFu : (1u << BS) - 1;
  const std::string& pi = PhotometricInterpretation;
  const int64_t n = (int64_t)W * H;
  if (SamplesPerPixel == 1) {
    if (BA == 1) {
      // Rows are not padded: a 3 x 3 frame has 9 bits and needs 2 bytes.
      if (Size < (n + 7) / 8) return Fail("DICOM: 1-bit frame is short");
      if (!Bitmap->Allocate(W, H, ie1g)) return Fail("DICOM: not enough memory for the frame");
      // Bits are packed from bit 0 of each byte, across rows.
      for (int y = 0; y < H; ++y) {
        uint8_t* row = Bitmap->GetScanLine(y);
        std::memset(row, 0, (size_t)(W + 7) / 8);
        for (int x = 0; x < W; ++x) {
          const int64_t i = (int64_t)y * W + x;
          // The source counts bits from the lowest up, the bitmap from the highest down. Pixel 10
          // of row 0 is read from bit 2 of byte 1 and written with mask 0x20 of byte 1.
          if ((Data[i >> 3] >> (i & 7)) & 1) row[x >> 3] |= (uint8_t)(0x80 >> (x & 7));
        }
      }
      return true;
    }
    // Up to 8 stored bits become ie8g, 9 to 16 ie16g, and more become ie32f. The integer formats
    // keep the stored pattern for the windowing; the float format already gets rescaled values.
    const bool to8 = BS <= 8;
    const bool f32 = BS > 16;
    if (BA != 8 && BA != 12 && BA != 16 && BA != 32)
      return Fail(IEFormat("DICOM: %d bits allocated per sample are not supported", BA));
    if (f32 && BA != 32) return Fail(IEFormat("DICOM: %d bits stored in %d are not supported", BS, BA));
    // At 12 bits, three samples take 36 bits and so (9 + 1) / 2 = 5 bytes.
    const int64_t need = BA == 12 ? (n * 3 + 1) / 2 : n * (BA / 8);
    if (Size < need) return Fail("DICOM: frame data are short");
    if (!Bitmap->Allocate(W, H, f32 ? ie32f : (to8 ? ie8g : ie16g))) return Fail("DICOM: not enough memory for the frame");
    for (int y = 0; y < H; ++y) {
      uint8_t* row = Bitmap->GetScanLine(y);
      for (int x = 0; x < W; ++x) {
        const int64_t i = (int64_t)y * W + x;
        uint32_t raw;
        switch (BA) {
          case 8: raw = Data[i]; break;
          case 12: {
            // Two samples in three bytes, packed from the frame start.
            const int64_t b = (i / 2) * 3;
            // The middle byte is shared, its low half going to the even sample and its high half
            // to the odd one: bytes AB CD EF give 0xDAB and 0xEFC.
            raw = (i & 1) == 0 ? (uint32_t)(Data[b] | ((Data[b + 1] & 0x0F) << 8))
                               : (uint32_t)((Data[b + 1] >> 4) | (b + 2 < Size ? Data[b + 2] << 4 : 0));
            break;
          }
          case 16: raw = Swap ? IEGetBE16(Data + 2 * i) : IEGetLE16(Data + 2 * i); break;
          default: raw = Swap ? IEGetBE32(Data + 4 * i) : IEGetLE32(Data + 4 * i); break;
        }
        const uint32_t v = Stored(raw, sh, mask);
        if (f32) {
          // Sign extension by hand: with 24 stored bits 0xFFFFFF minus 2^24 is -1. At 32 bits the
          // cast to int32_t does the same.
          double d = PixelRepresentation == 1 && BS < 32 && (v >> (BS - 1)) ? (double)v - std::ldexp(1.0, BS)
                     : PixelRepresentation == 1 ? (double)(int32_t)v : (double)v;
          // The rescale is applied now because Finish only normalizes float bitmaps and runs no
          // window over them.
          reinterpret_cast<float*>(row)[x] = (float)(d * RescaleSlope + RescaleIntercept);
        } else if (to8) {
          row[x] = (uint8_t)v;
        } else {
          reinterpret_cast<uint16_t*>(row)[x] = (uint16_t)v;
        }
      }
    }
    return true;
  }
  // Three samples of 8 bits.
  if (BA != 8) return Fail(IEFormat("DICOM: three samples of %d bits are not supported", BA));
  if (!Bitmap->Allocate(W, H, ie24RGB)) return Fail("DICOM: not enough memory for the frame");
  if (pi == "YBR_FULL_422" && !Planar) {
    // Two pixels share four bytes, two luma values and then Cb and Cr; a row of 5 pixels therefore
    // takes 3 groups, 12 bytes.
    const int64_t rowBytes = (int64_t)((W + 1) / 2) * 4;
    if (Size < rowBytes * H) return Fail("DICOM: YBR_FULL_422 frame data are short");
    for (int y = 0; y < H; ++y) {
      const uint8_t* s = Data + rowBytes * y;
      TRGB* row = reinterpret_cast<TRGB*>(Bitmap->GetScanLine(y));
      for (int x = 0; x < W; x += 2, s += 4) {
        row[x] = IEYCbCrToRGB(s[0], s[2], s[3]);
        // In a row of odd width the second luma value of the last group belongs to no pixel.
        if (x + 1 < W) row[x + 1] = IEYCbCrToRGB(s[1], s[2], s[3]);
      }
    }
    return true;
  }
  if (pi != "RGB" && pi != "YBR_FULL")
    return Fail("DICOM: photometric interpretation \"" + pi + "\" with three samples is not supported");
  if (Size < n * 3) return Fail("DICOM: colour frame data are short");
  for (int y = 0; y < H; ++y) {
    uint8_t* row = Bitmap->GetScanLine(y);
    for (int x = 0; x < W; ++x) {
      const int64_t i = (int64_t)y * W + x;
      // The bitmap keeps blue first, so channel c lands at offset 2 - c. For YBR_FULL the three
      // components are stored as they come, Y in the red place, and Finish converts them.
      for (int c = 0; c < 3; ++c) row[3 * x + 2 - c] = Planar ? Data[n * c + i] : Data[3 * i + c];
    }
  }
  return true;
}

// ---- RLE -------------------------------------------------------------------------------------

namespace {

// One RLE segment into Count bytes at Out, Stride apart; the count
// produced.
int64_t RleSegment(const uint8_t* s, int64_t n, uint8_t* Out, int64_t Count, int Stride) {
  int64_t o = 0, i = 0;
  // Runs are mostly a few bytes long: plain loops beat library calls.
  while (o < Count && i < n) {
    // The control byte is signed: 0 to 127 copies that many plus one literal bytes, -1 to -127
    // repeats the next byte, and -128 does nothing. For example 0xFE is -2 and repeats the next
    // byte 3 times.
    const int8_t c = (int8_t)s[i++];
    if (c >= 0) {
      // Limited by the input left and the room left, so a cut segment gives a short count instead
      // of reading or writing out of bounds.
      const int64_t k = std::min<int64_t>({(int64_t)c + 1, n - i, Count - o});
      for (int64_t j = 0; j < k; ++j) Out[(o + j) * Stride] = s[i + j];
      o += k;
      // Advances by the full literal length even when fewer bytes were copied; the loop condition
      // then ends the segment.
      i += c + 1;
    } else if (c != -128 && i < n) {
      const int64_t k = std::min<int64_t>(1 - c, Count - o);
      const uint8_t v = s[i++];
      for (int64_t j = 0; j < k; ++j) Out[(o + j) * Stride] = v;
      o += k;
    }
  }
  return o;
}

}  // namespace

// An RLE frame holds one segment per byte of a sample, each covering the whole image. They are
// woven back into little-endian samples for grey, or laid out as planes for colour, and
// DecodeNative does the rest.
bool TDicomReadContext::DecodeRle(const std::vector<uint8_t>& Data) {
  const int64_t n = (int64_t)Width * Height;
  if (BitsAllocated % 8 != 0)
    return Fail(IEFormat("DICOM: RLE data of %d bits allocated per sample are not supported", BitsAllocated));
  const int bytes = BitsAllocated / 8;
  const int want = SamplesPerPixel * bytes;
  if (Data.size() < 64) return Fail("DICOM: RLE frame is shorter than its 64-byte header");
  const uint32_t segs = IEGetLE32(Data.data());
  // CheckAttributes allows at most 3 samples of 4 bytes, so a matching count is at most 12 and the
  // offsets read below stay inside the 64-byte header.
  if ((int)segs != want)
    return Fail(IEFormat("DICOM: RLE frame has %u segments, %d samples of %d bits need %d", segs, SamplesPerPixel,
                         BitsAllocated, want));
  if (!IECheckImage(Progress, "DICOM", Width, Height, (int64_t)want * 8, (int64_t)Data.size(), TIEDataCoding::RLE))
    return false;
  const int64_t plane = n;
  // The segments go straight into the native layout (little-endian samples,
  // colour by plane); no byte of it is left unwritten, so it is not cleared.
  std::unique_ptr<uint8_t[]> native(new uint8_t[(size_t)(plane * want)]);
  for (int k = 0; k < want; ++k) {
    const uint32_t off = IEGetLE32(Data.data() + 4 + 4 * k);
    // A segment has no length of its own: it ends where the next one starts, and the last at the
    // end of the frame.
    const uint32_t end = k + 1 < want ? IEGetLE32(Data.data() + 8 + 4 * k) : (uint32_t)Data.size();
    if (off < 64 || off > end || end > Data.size())
      return Fail(IEFormat("DICOM: RLE segment %d at offset %u (ending at %u) lies outside the frame of %zu bytes", k + 1,
                           off, end, Data.size()));
    // Segments hold the most significant byte of each sample first.
    const int sample = k / bytes, byteOfSample = bytes - 1 - k % bytes;
    // For 16-bit grey, segment 0 has the high bytes and goes to offsets 1, 3, 5, while segment 1
    // fills 0, 2, 4. Colour goes to the plane of its sample with stride 1.
    uint8_t* to = SamplesPerPixel == 1 ? native.get() + byteOfSample : native.get() + plane * sample;
    const int64_t got = RleSegment(Data.data() + off, end - off, to, plane, SamplesPerPixel == 1 ? bytes : 1);
    // A short segment must fail, because the buffer was not cleared and would show whatever the
    // memory held.
    if (got < plane)
      return Fail(IEFormat("DICOM: RLE segment %d yields %lld of %lld bytes", k + 1, (long long)got, (long long)plane));
  }
  // The buffer was built with the low byte first, so no swap is asked for even if the data set is
  // big-endian.
  return DecodeNative(native.get(), plane * want, SamplesPerPixel > 1, false);
}

// ---- JPEG and JPEG 2000 ---------------------------------------------------------------------

bool TDicomReadContext::DecodeJpeg(const std::vector<uint8_t>& Data) {
  const TJpegFrameWalk frame = WalkJpegFrame(Data);
  const int precision = frame.Precision;
  // C3 marks a lossless frame, which neither decoder below is given.
  if (frame.Marker == 0xC3)
    return Fail("DICOM: transfer syntax " + TransferSyntax + " announces JPEG, the frame is lossless JPEG");
  // The 12-bit decoder takes no scan limit of its own: a frame of many
  // scans is refused here, before it costs a pass over the image per scan.
  const TIELimits& limits = IELimits();
  if (precision > 8 && limits.Enabled && frame.Scans > limits.MaxScans)
    return Fail(IEFormat("DICOM: the %d-bit JPEG frame has %lld scans, more than the limit of %d; probably a corrupt "
                         "or malicious file",
                         precision, (long long)frame.Scans, limits.MaxScans));
  TIEMemStream ms(Data.data(), (int64_t)Data.size());
  TIOParams params;
  try {
    Progress.Aborting->store(false);
    // A precision of 0, when no frame header was found, also goes to the 8-bit decoder.
    if (precision > 8)
      ReadJpeg12Stream(ms, *Bitmap, params, Progress, true);
    else
      ReadJpegStream(ms, *Bitmap, params, Progress, {.ReadMetadata = false, .NativeFormat = true});
  } catch (const Exception& E) {
    // Decoder exceptions stop here and become a failure reason, so DecodeFrame only sees false.
    return Fail(std::string("DICOM: JPEG frame could not be decoded: ") + E.what());
  }
  if (Progress.IsAborting()) return false;
  // A differing size is only reported; the bitmap keeps the size the JPEG frame has.
  if (Bitmap->Width() != Width || Bitmap->Height() != Height)
    IEWarnF(Progress, "DICOM: JPEG frame of %d x %d in a data set of %d x %d", Bitmap->Width(), Bitmap->Height(), Width,
            Height);
  return true;
}

// Checks the code stream's structure before the codec runs, because the precision and sign found
// there are needed afterwards to undo the codec's stretching.
bool TDicomReadContext::DecodeJ2000(const std::vector<uint8_t>& Data) {
  if (IECodecs.ReadJ2000Stream == nullptr)
    return Fail("DICOM: transfer syntax " + TransferSyntax + " (JPEG 2000) needs the JPEG 2000 codec, which is not installed");
  TIEMemStream ms(Data.data(), (int64_t)Data.size());
  // The codestream's own precision and sign, which the codec's samples
  // are made from (BitsStored may differ from them).
  TIEJ2KSize Siz;
  if (!IEJ2KCheckStructure(ms, IsJp2Stream(ms), Progress, Siz)) return false;
  if (Siz.Precision > 16)
    return Fail(IEFormat("DICOM: the JPEG 2000 frame has %d bits per sample; up to 16 are read", Siz.Precision));
  TIOParams params;
  params.NativePixelFormat = true;
  IECodecs.ReadJ2000Stream(ms, *Bitmap, params, Progress, false);
  if (Progress.IsAborting()) return false;
  J2000ToStored(Siz.Precision, Siz.Signed);
  return true;
}

// The codec hands grey samples moved up by half their range when signed and
// stretched from their precision to the bitmap's 8 or 16 bits, for display.
// The windowing takes what a native frame holds: the stored bit pattern of
// BitsStored bits (two's complement when signed). Rounding makes every
// sample of the precision come back exactly.
void TDicomReadContext::J2000ToStored(int Precision, bool Signed) {
  const TIEPixelFormat pf = Bitmap->PixelFormat();
  // Colour and other formats pass unchanged.
  if (pf != ie8g && pf != ie16g) return;
  const int depth = pf == ie8g ? 8 : 16;
  // The factor that undoes the stretching: for 12 bits in a 16-bit bitmap it is 4095 / 65535,
  // which takes 65535 back to 4095.
  const double top = std::ldexp(1.0, Precision) - 1, scale = top / (std::ldexp(1.0, depth) - 1);
  // For signed 12-bit data half is 2048: a bitmap sample of 0 becomes -2048, and the 12-bit mask
  // stores it as 0x800.
  const int32_t half = Signed ? int32_t(1) << (Precision - 1) : 0;
  // The clamp keeps the shift within the bitmap's depth whatever BitsStored says.
  const uint32_t mask = (1u << std::clamp(BitsStored, 1, depth)) - 1;
  for (int y = 0; y < Bitmap->Height(); ++y) {
    uint8_t* row8 = Bitmap->GetScanLine(y);
    uint16_t* row16 = reinterpret_cast<uint16_t*>(row8);
    for (int x = 0; x < Bitmap->Width(); ++x) {
      const int32_t v = (int32_t)std::lround((depth == 8 ? row8[x] : row16[x]) * scale) - half;
      if (depth == 8)
        row8[x] = (uint8_t)((uint32_t)v & mask);
      else
        row16[x] = (uint16_t)((uint32_t)v & mask);
    }
  }
}

// ---- palette, windowing ----------------------------------------------------------------------

void TDicomReadContext::ApplyPalette() {
  const bool wide = Bitmap->PixelFormat() == ie16g;
  // The output needs its own bitmap because a pixel grows from one or two bytes to three or six.
  TIEBitmap out;
  if (!out.Allocate(Width, Height, wide ? ie48RGB : ie24RGB)) {
    Fail("DICOM: not enough memory for the frame");
    return;
  }
  const auto entry = [&](int c, int64_t v) -> uint16_t {
    const std::vector<uint16_t>& m = Map[c];
    // A colour whose map was not in the data set stays 0.
    if (m.empty()) return 0;
    // Values outside the map take its nearest end. With 256 entries and a first mapped value of
    // 100, 50 takes entry 0, 120 entry 20 and 400 entry 255.
    return m[(size_t)std::clamp<int64_t>(v - PaletteFirstMapped[c], 0, (int64_t)m.size() - 1)];
  };
  for (int y = 0; y < Height; ++y) {
    const uint8_t* s = Bitmap->GetScanLine(y);
    uint8_t* d = out.GetScanLine(y);
    for (int x = 0; x < Width; ++x) {
      const int64_t v = wide ? reinterpret_cast<const uint16_t*>(s)[x] : s[x];
      if (wide) {
        reinterpret_cast<TRGB48*>(d)[x] = TRGB48{entry(0, v), entry(1, v), entry(2, v)};
      } else {
        TRGB& p = reinterpret_cast<TRGB*>(d)[x];
        // Map entries span 16 bits; dividing by 257 takes 65535 to 255 and exactly undoes the
        // stretching of 8-bit entries in ReadPalette.
        p.r = (uint8_t)(entry(0, v) / 257);
        p.g = (uint8_t)(entry(1, v) / 257);
        p.b = (uint8_t)(entry(2, v) / 257);
      }
    }
  }
  Bitmap->Assign(out);
}

// The window to apply: the data set's (a width below 1 is none), else by the
// strategy; MinMax measures the stored values when needed. Stays in the
// context for later frames.
bool TDicomReadContext::FindWindow(int Bits, double& C, double& W,
                                   const std::function<void(int32_t&, int32_t&)>& MinMax) {
  // Both are dropped together, so that a given centre is not paired with a width computed for
  // another one.
  if (WindowWidth < 1) WindowCenter = WindowWidth = kNotGiven;
  const TIEDICOMWindowingStrategy st = IEDicomSettings().DICOMWindowingStrategy;
  // INT32_MAX marks a pixel value that was not given. A range of 0 to 4095 gives centre 2047.5 and
  // width 4095.
  if ((WindowCenter == kNotGiven || WindowWidth == kNotGiven) && st == iewsUseProvidedPixelRanges &&
      SmallestImagePixelValue != INT32_MAX && LargestImagePixelValue != INT32_MAX &&
      LargestImagePixelValue > SmallestImagePixelValue) {
    WindowCenter = (SmallestImagePixelValue + LargestImagePixelValue) / 2.0;
    WindowWidth = LargestImagePixelValue - SmallestImagePixelValue;
  }
  if ((WindowCenter == kNotGiven || WindowWidth == kNotGiven) && st == iewsCalculateFromBitsStored) {
    WindowCenter = (std::ldexp(1.0, Bits) - 1) / 2;
    WindowWidth = std::ldexp(1.0, Bits) - 1;
  }
  // Also reached when the chosen strategy lacked its data, so there is a window in the end for
  // every strategy.
  if (WindowCenter == kNotGiven || WindowWidth == kNotGiven) {
    // hi starts at 0, so an image of negative values only has its range extended up to 0; lo keeps
    // INT32_MAX only if no sample was visited.
    int32_t lo = INT32_MAX, hi = 0;
    MinMax(lo, hi);
    if (lo == INT32_MAX) lo = 0;
    // The measured range is moved into rescaled units. With 100 to 300, slope 1 and intercept
    // -1000 it runs from -900 to -700, giving width 201 and centre -799.5.
    const double a = lo * RescaleSlope + RescaleIntercept, b = std::max(hi, 0) * RescaleSlope + RescaleIntercept;
    WindowWidth = b - a + 1;
    WindowCenter = a + WindowWidth / 2;
  }
  C = WindowCenter;
  W = WindowWidth;
  return true;
}

namespace {

// The output of every stored value through the window (adjust mode).
template <typename T>
void AdjustLut(std::vector<T>& Lut, int Bits, bool Signed, double C, double W, double Slope, double Intercept,
               double Top) {
  // The window's ends in rescaled units: centre 40 and width 400 give -160 and 239.
  const double a = std::trunc(C - (W - 1) / 2 - 0.5), b = std::trunc(C + (W - 1) / 2 - 0.5);
  // With a width of 1 both ends fall together, and 2 stands in to avoid a division by zero.
  const double div = a == b ? 2 : b - a;
  const uint32_t n = 1u << Bits;
  Lut.resize(n);
  for (uint32_t s = 0; s < n; ++s) {
    // Signed patterns in the upper half stand for negative values: with 12 bits 4095 counts as -1.
    const double v0 = Signed && (s >> (Bits - 1)) ? (double)s - n : (double)s;
    // A negative slope can make the measured width negative and put b below a; min and max keep
    // the clamp's bounds in order.
    const double v = std::clamp(v0 * Slope + Intercept, std::min(a, b), std::max(a, b));
    // Maps a to 0 and b to Top. With -160 to 239 and a Top of 255, the value 40 gives 200 / 399 *
    // 255, truncated to 127.
    Lut[s] = (T)std::clamp(std::trunc((v - a) / div * Top), 0.0, Top);
  }
}

}  // namespace

// Set black and white: the window, moved like the samples, becomes the
// bitmap's black and white values.
void TDicomReadContext::BlackAndWhite(double C, double W, bool Signed, int32_t Half) {
  // The samples were raised by Half but not given the intercept, so the window must move likewise.
  // Half 2048 and intercept -1024 give 3072, which takes centre 40 to 3112; a width of 400 then
  // sets black 2912 and white 3312.
  const double offset = Signed ? Half - RescaleIntercept : -RescaleIntercept;
  IOParams->DICOM_WindowCenterOffset = offset;
  C += offset;
  Bitmap->BlackValue = C - std::round(W * 0.5);
  Bitmap->WhiteValue = C + std::trunc(W * 0.5);
}

// Builds one table entry per stored pattern and runs every pixel through it, so the per-pixel cost
// does not depend on the mode. The window must be found before the table is applied, since
// measuring needs the stored values.
void TDicomReadContext::Window16() {
  const int bits = std::min(BitsStored, 16);
  const bool sgn = PixelRepresentation == 1;
  const uint32_t mask = (1u << bits) - 1;
  const auto eachRow = [&](auto&& f) {
    for (int y = 0; y < Bitmap->Height(); ++y) f(reinterpret_cast<uint16_t*>(Bitmap->GetScanLine(y)), Bitmap->Width());
  };
  const auto value = [&](uint32_t s) -> int32_t {
    s &= mask;
    // Sign extension from the stored width: with 12 bits 0xFFF becomes 4095 - 4096 = -1.
    return sgn && (s >> (bits - 1)) ? (int32_t)s - (int32_t)(mask + 1) : (int32_t)s;
  };
  double c, w;
  // The callback costs a pass over the whole image and runs only when neither the data set nor the
  // strategy supplied a window.
  FindWindow(bits, c, w, [&](int32_t& lo, int32_t& hi) {
    eachRow([&](uint16_t* r, int n) {
      for (int x = 0; x < n; ++x) {
        const int32_t v = value(r[x]);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    });
  });
  const bool mono1 = PhotometricInterpretation == "MONOCHROME1";
  std::vector<uint16_t> lut;
  if (IOParams->DICOM_Range == iedrAdjust) {
    AdjustLut(lut, bits, sgn, c, w, RescaleSlope, RescaleIntercept, 65535.0);
    // The inversion is part of the table, in this mode and the next, which is why Finish does not
    // invert 16-bit bitmaps again.
    if (mono1)
      for (uint16_t& v : lut) v = (uint16_t)(65535 - v);
  } else {
    // Set black and white: samples stay stored values (signed ones moved by
    // half the range); the window goes into the bitmap's black and white.
    const int32_t h = 1 << (bits - 1);
    lut.resize(mask + 1);
    for (uint32_t s = 0; s <= mask; ++s) {
      // Reversing the pattern also works for signed samples, where it turns v into -1 - v and
      // stays within the stored range.
      uint32_t t = mono1 ? mask - s : s;
      // Unsigned samples with slope 1 would come out unchanged, so the arithmetic is skipped.
      if (sgn || RescaleSlope != 1) {
        const int32_t v = value(t);
        const double moved = sgn ? v + h : v;
        // Only the slope is applied here; BlackAndWhite accounts for the intercept. Results
        // outside 16 bits stick to the nearest end.
        t = (uint32_t)std::clamp(std::trunc(moved * RescaleSlope), 0.0, 65535.0);
      }
      lut[s] = (uint16_t)t;
    }
    BlackAndWhite(c, w, sgn, h);
  }
  eachRow([&](uint16_t* r, int n) {
    // Masking drops bits above the stored ones, which would otherwise index past the table.
    for (int x = 0; x < n; ++x) r[x] = lut[r[x] & mask];
  });
}

// The 8-bit counterpart of Window16. A colour bitmap is treated as three times as many grey
// samples, so all channels share one window and one table. MONOCHROME1 is left to Finish.
void TDicomReadContext::Window8() {
  const int bits = std::clamp(BitsStored, 1, 8);
  const bool sgn = PixelRepresentation == 1;
  const int bytes = Bitmap->PixelFormat() == ie24RGB ? 3 : 1;
  const auto eachRow = [&](auto&& f) {
    for (int y = 0; y < Bitmap->Height(); ++y) f(Bitmap->GetScanLine(y), Bitmap->Width() * bytes);
  };
  double c, w;
  FindWindow(bits, c, w, [&](int32_t& lo, int32_t& hi) {
    eachRow([&](uint8_t* r, int n) {
      for (int x = 0; x < n; ++x) {
        const int32_t v = sgn ? (int8_t)r[x] : r[x];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    });
  });
  std::vector<uint8_t> lut;
  if (IOParams->DICOM_Range == iedrAdjust) {
    // Uses 8 bits and not BitsStored, because the loop at the end indexes the table with whole
    // bytes and needs all 256 entries.
    AdjustLut(lut, 8, sgn, c, w, RescaleSlope, RescaleIntercept, 255.0);
  } else {
    const int h = 1 << (bits - 1);
    lut.resize(256);
    for (int s = 0; s < 256; ++s) {
      const double moved = sgn ? (int8_t)s + h : s;
      lut[(size_t)s] = (uint8_t)std::clamp(std::trunc(moved * RescaleSlope), 0.0, 255.0);
    }
    BlackAndWhite(c, w, sgn, h);
  }
  eachRow([&](uint8_t* r, int n) {
    for (int x = 0; x < n; ++x) r[x] = lut[r[x]];
  });
}

// Complements whole bytes, which inverts 8-bit samples and packed single bits alike; in a 1-bit
// row the padding bits of the last byte flip too.
void TDicomReadContext::Invert8() {
  for (int y = 0; y < Bitmap->Height(); ++y) {
    uint8_t* r = Bitmap->GetScanLine(y);
    const int n = Bitmap->PixelFormat() == ie1g ? (Bitmap->Width() + 7) / 8 : Bitmap->Width() * (Bitmap->BitCount() / 8);
    for (int x = 0; x < n; ++x) r[x] = (uint8_t)~r[x];
  }
}

// Brings the decoded samples to their displayed form. The order matters: small samples are moved
// up and YBR converted before the window is applied, and the 8-bit inversion comes after it.
void TDicomReadContext::Finish(bool ConvertYbr, bool ShiftSmall) {
  const TIEPixelFormat pf = Bitmap->PixelFormat();
  const bool mono1 = PhotometricInterpretation == "MONOCHROME1";
  // Palette samples are indices, not intensities, so windowing or inverting them would pick wrong
  // colours; the palette takes the place of all later steps.
  if (PhotometricInterpretation == "PALETTE COLOR" && (pf == ie8g || pf == ie16g)) {
    ApplyPalette();
    return;
  }
  switch (pf) {
    case ie1g:
      if (mono1) Invert8();
      break;
    case ie8g:
      if (ShiftSmall && BitsStored < 8)
        for (int y = 0; y < Height; ++y) {
          uint8_t* r = Bitmap->GetScanLine(y);
          // With 6 stored bits the largest value 63 becomes 252, so Window8 finds the sign of a
          // signed sample in bit 7.
          for (int x = 0; x < Width; ++x) r[x] = (uint8_t)(r[x] << (8 - BitsStored));
        }
      Window8();
      if (mono1) Invert8();
      break;
    case ie16g:
      Window16();
      break;
    case ie24RGB:
      // YBR_FULL_422 does not match here because DecodeNative has already converted it; converting
      // twice would spoil the colours.
      if (ConvertYbr && PhotometricInterpretation == "YBR_FULL")
        for (int y = 0; y < Bitmap->Height(); ++y) {
          TRGB* r = reinterpret_cast<TRGB*>(Bitmap->GetScanLine(y));
          for (int x = 0; x < Bitmap->Width(); ++x) r[x] = IEYCbCrToRGB(r[x].r, r[x].g, r[x].b);
        }
      Window8();
      break;
    case ie32f:
      // Must come before the inversion: 1 - r only inverts samples that lie between 0 and 1.
      Bitmap->Normalize();
      if (mono1)
        for (int y = 0; y < Bitmap->Height(); ++y) {
          float* r = reinterpret_cast<float*>(Bitmap->GetScanLine(y));
          for (int x = 0; x < Bitmap->Width(); ++x) r[x] = 1.0f - r[x];
        }
      break;
    default:
      break;
  }
}
