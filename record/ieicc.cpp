/*
 * Converts rows and single pixels between colour spaces, and loads, saves and applies ICC profiles
 * through an lcms2 library opened at run time. A TIEICC holds the raw profile bytes, the lcms
 * handle opened from them and one cached transform to a destination profile; loading ends in
 * OpenProfile, and conversions go through InitTransform, which rebuilds the transform only when
 * its parameters change. ConvertScanlineColors first tries the profiles of the parameters and
 * otherwise uses fixed arithmetic. CMYK outside that path uses a process-wide pair of transforms,
 * built once, or a plain formula when the pair is switched off or cannot be built.
 */
#include "record/ieicc.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/rtlexcept.h"
#include "platform/rtl/rtlsyslib.h"

// lcms is opened on the first profile this program opens or builds, so that
// loads of files without one do not pay for it. Every call goes through
// the pointers below, set together or not at all.
namespace ielcms {
// One list drives both the pointer declarations and the slots passed to Open, so a function added
// here is declared and resolved together. Calls need the ielcms:: prefix: outside this namespace
// the bare name means the function declared by lcms2.h.
#define LMR_LCMS_FUNCTIONS(X)                                                                                  \
  X(cmsBuildGamma) X(cmsCloseProfile) X(cmsCreateRGBProfile) X(cmsCreateTransform) X(cmsCreate_sRGBProfile)    \
  X(cmsDeleteTransform) X(cmsDoTransform) X(cmsFreeToneCurve) X(cmsMLUalloc) X(cmsMLUfree) X(cmsMLUsetASCII)   \
  X(cmsOpenProfileFromMem) X(cmsSaveProfileToMem) X(cmsSetProfileVersion) X(cmsWriteTag)
LMR_LCMS_FUNCTIONS(IE_SYSTEM_POINTER)

TIESystemLibrary gLcms("liblcms2.so.2");

// Before the first call that makes a profile: the pictures of a file with a
// profile depend on it, so without the library the work stops with the
// reason instead of going on without colour management.
void Need() {
  if (!gLcms.Open({LMR_LCMS_FUNCTIONS(IE_SYSTEM_SLOT)})) throw EIEException("Colour management: " + gLcms.Why());
}
}  // namespace ielcms

// Bytes of the CMYK profile embedded at build time (empty when the build found none).
extern const uint8_t IEBuiltinCmykProfile[];
extern const size_t IEBuiltinCmykProfileSize;

namespace {

// Layout of a profile: a 128-byte header, a 4-byte tag count at 128, then from 132 the tag entries
// of 12 bytes each (signature, offset, size), all big-endian.
constexpr int32_t kHeaderSize = 128;
constexpr int32_t kTagTable = 132;
// Both limits serve ReadHeaderTexts alone; the structure check bounds the tag count by the
// declared size instead.
constexpr uint32_t kMaxTags = 1000;
constexpr uint32_t kMaxTextTag = 1000;
constexpr uint32_t kSigCprt = 0x63707274; // "cprt"
constexpr uint32_t kSigDesc = 0x64657363; // "desc"
constexpr uint32_t kSigMluc = 0x6D6C7563; // "mluc"

// The header and tag table hold together: declared size within the bytes,
// the profile signature, every tag inside the declared size.
bool ProfileStructureIsSound(const std::vector<uint8_t>& Raw) {
  // 64-bit arithmetic keeps 12 * count and off + size from wrapping: a count of 4294967295 gives
  // about 51 billion, which then fails against the declared size.
  const int64_t len = (int64_t)Raw.size();
  if (len < kTagTable) return false;
  const uint8_t* p = Raw.data();
  const int64_t declared = IEGetBE32(p);
  // Bytes after the declared size are tolerated; a declared size beyond the bytes at hand is not.
  if (declared < kTagTable || declared > len) return false;
  if (std::memcmp(p + 36, "acsp", 4) != 0) return false;
  const int64_t count = IEGetBE32(p + kHeaderSize);
  if (kTagTable + 12 * count > declared) return false;
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t* e = p + kTagTable + 12 * i;
    const int64_t off = IEGetBE32(e + 4);
    const int64_t size = IEGetBE32(e + 8);
    if (off + size > declared) return false;
  }
  return true;
}

// A profile built by lcms as a version 2 profile (text tags readable by the
// header-text reader) with Description as its "desc" text.
std::vector<uint8_t> SaveLcmsProfile(cmsHPROFILE h, const char* Description) {
  // Takes over the handle and closes it on the way out. A null handle gives an empty result, so
  // callers may pass what an lcms constructor returned without testing it.
  std::vector<uint8_t> out;
  if (!h) return out;
  ielcms::cmsSetProfileVersion(h, 2.1);
  cmsMLU* mlu = ielcms::cmsMLUalloc(nullptr, 1);
  if (mlu) {
    ielcms::cmsMLUsetASCII(mlu, "en", "US", Description);
    ielcms::cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
    ielcms::cmsMLUfree(mlu);
  }
  // The first call, without a buffer, only asks for the length; the second fills the buffer. If
  // that one fails the bytes are dropped, so the result is a whole profile or nothing.
  cmsUInt32Number n = 0;
  if (ielcms::cmsSaveProfileToMem(h, nullptr, &n) && n > 0) {
    out.resize(n);
    if (!ielcms::cmsSaveProfileToMem(h, out.data(), &n)) out.clear();
  }
  ielcms::cmsCloseProfile(h);
  return out;
}

// Built on first use and kept for the life of the process. If Need throws, call_once does not
// count the run as done and the next caller tries again; an empty result from lcms, however,
// stays.
const std::vector<uint8_t>& BuiltinSRGB() {
  static std::once_flag once;
  static std::vector<uint8_t> bytes;
  std::call_once(once, [] {
    ielcms::Need();
    bytes = SaveLcmsProfile(ielcms::cmsCreate_sRGBProfile(), "sRGB IEC61966-2.1");
  });
  return bytes;
}

const std::vector<uint8_t>& BuiltinAdobeRGB() {
  static std::once_flag once;
  static std::vector<uint8_t> bytes;
  std::call_once(once, [] {
    ielcms::Need();
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    // The exponent is 563/256 = 2.19921875, not a rounded 2.2.
    cmsToneCurve* gamma = ielcms::cmsBuildGamma(nullptr, 563.0 / 256.0);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE h = gamma ? ielcms::cmsCreateRGBProfile(&white, &primaries, curves) : nullptr;
    // lcms has put its own copies of the curve into the profile, so it is freed here, and only
    // once although the array names it three times.
    if (gamma) ielcms::cmsFreeToneCurve(gamma);
    bytes = SaveLcmsProfile(h, "Adobe RGB (1998)");
  });
  return bytes;
}

// Size of one packed pixel; 0 for a value outside the list. iecmsCMYK6 counts four ink bytes and
// two more that are skipped.
int BytesPerPixel(TIECMSColorSpace f) {
  switch (f) {
    case iecmsRGB: case iecmsBGR: case iecmsCIELab: case iecmsYCBCR: return 3;
    case iecmsCMYK: return 4;
    case iecmsCMYK6: case iecmsRGB48: case iecmsRGB48_SE: return 6;
    case iecmsGray8: return 1;
    case iecmsGray16: return 2;
  }
  return 0;
}

// lcms row formats. Lab rows carry signed a and b; they are moved to the
// unsigned (+128) layout of TYPE_Lab_8 around the transform.
cmsUInt32Number LcmsFormat(TIECMSColorSpace f) {
  switch (f) {
    case iecmsRGB: return TYPE_RGB_8;
    case iecmsBGR: return TYPE_BGR_8;
    // The reversed layout: 255 means no ink and 0 full ink, the same sense CmykFormula and
    // RgbFormula use. Both must agree, or pictures would turn negative when the profile path is
    // switched.
    case iecmsCMYK: return TYPE_CMYK_8_REV;
    // Here the inks are not reversed, and EXTRA_SH(2) steps over the last two of the six bytes.
    case iecmsCMYK6: return COLORSPACE_SH(PT_CMYK) | CHANNELS_SH(4) | BYTES_SH(1) | EXTRA_SH(2);
    case iecmsCIELab: return TYPE_Lab_8;
    case iecmsGray8: return TYPE_GRAY_8;
    case iecmsGray16: return TYPE_GRAY_16;
    case iecmsRGB48: return TYPE_RGB_16;
    case iecmsRGB48_SE: return TYPE_RGB_16_SE;
    case iecmsYCBCR: return TYPE_YCbCr_8;
  }
  // 0 stands for "no such format"; InitTransform refuses it.
  return 0;
}

// Flipping the top bit adds 128 modulo 256: -128 becomes 0, 0 becomes 128, 127 becomes 255. It is
// its own inverse, so the same routine serves both directions.
void FlipLabSign(uint8_t* Row, int64_t Pixels) {
  for (int64_t i = 0; i < Pixels; ++i) {
    Row[i * 3 + 1] ^= 0x80;
    Row[i * 3 + 2] ^= 0x80;
  }
}

// Runs an lcms transform over a row, with the signed-Lab adjustment.
void DoTransform(cmsHTRANSFORM t, TIECMSColorSpace InFmt, TIECMSColorSpace OutFmt,
                 const void* Input, void* Output, int32_t Pixels) {
  if (Pixels <= 0) return;
  // The sign change is done on a copy, since the caller's input row must stay as it is; an output
  // row is changed in place.
  std::vector<uint8_t> labIn;
  if (InFmt == iecmsCIELab) {
    const auto* p = static_cast<const uint8_t*>(Input);
    labIn.assign(p, p + (size_t)Pixels * 3);
    FlipLabSign(labIn.data(), Pixels);
    Input = labIn.data();
  }
  ielcms::cmsDoTransform(t, Input, Output, (cmsUInt32Number)Pixels);
  if (OutFmt == iecmsCIELab) FlipLabSign(static_cast<uint8_t*>(Output), Pixels);
}

// --- the process-wide CMYK transforms

struct TCmykGlobals {
  // The two profiles own the transforms, and toBgr and toCmyk are borrowed from them, so neither
  // profile may be cleared or given another transform while the pointers are in use. The fields
  // are written only inside the call_once of PrepareCmykTransforms, after which threads just read
  // them.
  std::once_flag once;
  TIEICC cmyk;
  TIEICC srgb;
  cmsHTRANSFORM toBgr = nullptr;
  cmsHTRANSFORM toCmyk = nullptr;
  bool ready = false;
};

TCmykGlobals& CmykGlobals() {
  static TCmykGlobals g;
  return g;
}

// The setting is tested first, so with profiles switched off the transforms are not built on this
// path and lcms need not be present for it.
bool UseProfilePath() {
  return IEColorSettings().UseCMYKProfile.load(std::memory_order_relaxed) &&
         PrepareCmykTransforms();
}

// Bytes are reversed inks, so each channel is a product of two brightnesses: c = 128 and k = 200
// give r = 200 * 128 / 255 = 100.
TRGB CmykFormula(const uint8_t* p) {
  const int c = p[0], m = p[1], y = p[2], k = p[3];
  TRGB out;
  out.r = (uint8_t)(k * c / 255);
  out.g = (uint8_t)(k * m / 255);
  out.b = (uint8_t)(k * y / 255);
  return out;
}

// The brightest channel becomes k and the others are scaled against it: (100, 50, 0) gives 255,
// 127, 0 with k = 100. Integer division cuts downwards, so CmykFormula returns 49 for the 50.
void RgbFormula(TRGB rgb, uint8_t* out) {
  const int k = std::max({rgb.r, rgb.g, rgb.b});
  // Black would divide by zero; it is written as no coloured ink and full black.
  if (k == 0) {
    out[0] = out[1] = out[2] = 255;
    out[3] = 0;
    return;
  }
  out[0] = (uint8_t)(rgb.r * 255 / k);
  out[1] = (uint8_t)(rgb.g * 255 / k);
  out[2] = (uint8_t)(rgb.b * 255 / k);
  out[3] = (uint8_t)k;
}

// Converts Count CMYK pixels to BGR, through Transform when given, else by formula;
// with Weights the result is blended into the row.
void CmykRowToBgrWith(cmsHTRANSFORM Transform, const uint8_t* CmykRow, uint8_t* BgrRow,
                      int32_t Count, const int32_t* Weights) {
  if (!CmykRow || !BgrRow || Count <= 0) return;
  std::vector<uint8_t> converted;
  uint8_t* target = BgrRow;
  // Blending needs the old row beside the new colours, so the conversion goes to a buffer of its
  // own; without weights it writes straight into the row.
  if (Weights) {
    converted.resize((size_t)Count * 3);
    target = converted.data();
  }
  if (Transform) {
    ielcms::cmsDoTransform(Transform, CmykRow, target, (cmsUInt32Number)Count);
  } else {
    for (int32_t i = 0; i < Count; ++i) {
      const TRGB c = CmykFormula(CmykRow + (size_t)i * 4);
      target[i * 3] = c.b;
      target[i * 3 + 1] = c.g;
      target[i * 3 + 2] = c.r;
    }
  }
  if (Weights) {
    for (int32_t i = 0; i < Count; ++i) {
      // One weight per pixel, in units of 1/262144 (18 bits): 0 keeps the old value, 262144 takes
      // the new one. Old 100, new 200 and weight 131072 give 100 + (100 * 131072 >> 18) = 150. The
      // 64-bit product cannot overflow, and the clamp covers weights outside that range.
      const int64_t w = Weights[i];
      for (int j = 0; j < 3; ++j) {
        const int64_t old = BgrRow[i * 3 + j];
        int64_t v = old + (((int64_t)converted[i * 3 + j] - old) * w >> 18);
        BgrRow[i * 3 + j] = (uint8_t)std::clamp<int64_t>(v, 0, 255);
      }
    }
  }
}

// --- CIELab <-> sRGB (D65 reference white), bytes L (0..255 for 0..100), a, b signed.

double SrgbToLinear(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double LinearToSrgb(double v) {
  return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}
// Dividing by this white makes it (1, 1, 1), so neutral greys get a and b of zero.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

// The negated test also sends NaN to 0, and the upper limit is checked before rounding, so the
// cast sees only values that fit.
uint8_t ClampByte(double v) {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return (uint8_t)std::lround(v);
}
int8_t ClampSigned(double v) {
  if (!(v > -128)) return -128;
  if (v >= 127) return 127;
  return (int8_t)std::lround(v);
}

// For white each matrix row sums to its reference value, so x, y and z are 1, L is 116 - 16 = 100
// and is stored as 255, and a and b are 0.
void BgrToLab(const uint8_t* bgr, uint8_t* lab) {
  const double r = SrgbToLinear(bgr[2] / 255.0), g = SrgbToLinear(bgr[1] / 255.0),
               b = SrgbToLinear(bgr[0] / 255.0);
  const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / kXn;
  const double y = (0.2126729 * r + 0.7151522 * g + 0.0721750 * b) / kYn;
  const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / kZn;
  // The cube root gives way to a straight line near black. Both branches meet at 216/24389: the
  // root is 6/29 and the line gives (8 + 16) / 116, the same.
  auto f = [](double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16) / 116; };
  const double fx = f(x), fy = f(y), fz = f(z);
  lab[0] = ClampByte((116 * fy - 16) * 255.0 / 100.0);
  lab[1] = (uint8_t)ClampSigned(500 * (fx - fy));
  lab[2] = (uint8_t)ClampSigned(200 * (fy - fz));
}

// The inverse of BgrToLab, using the same white and the inverse matrix; a and b are read as signed
// bytes.
void LabToBgr(const uint8_t* lab, uint8_t* bgr) {
  const double L = lab[0] * 100.0 / 255.0, a = (int8_t)lab[1], b = (int8_t)lab[2];
  const double fy = (L + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  auto finv = [](double t) { return t * t * t > 216.0 / 24389.0 ? t * t * t : (116 * t - 16) * 27.0 / 24389.0; };
  const double x = finv(fx) * kXn, y = finv(fy) * kYn, z = finv(fz) * kZn;
  const double r = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
  const double g = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
  const double bl = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
  // Lab can name colours sRGB has no room for, so each channel is cut to 0..1 before the curve is
  // applied.
  auto out = [](double v) { return ClampByte(LinearToSrgb(std::clamp(v, 0.0, 1.0)) * 255.0); };
  bgr[0] = out(bl);
  bgr[1] = out(g);
  bgr[2] = out(r);
}

// Installs the CMYK routines as the bitmap layer's CMYK conversion.
void BitmapCmykToBgr(const uint8_t* CMYKRow, uint8_t* BGRRow, int Width) {
  CmykRowToBgr(CMYKRow, BGRRow, Width);
}
void BitmapBgrToCmyk(const uint8_t* BGRRow, uint8_t* CMYKRow, int Width) {
  BgrRowToCmyk(BGRRow, CMYKRow, Width);
}
// The lambda runs during static initialisation, so no start-up code has to call it; the bool is
// only there to carry it. Order between source files is not fixed, so static initialisers
// elsewhere cannot count on the hook being set.
const bool gCmykHookInstalled = [] {
  IESetCMYKConversion(BitmapCmykToBgr, BitmapBgrToCmyk);
  return true;
}();

} // namespace

// ---------------------------------------------------------------------------
// TIEICC

TIEICC::TIEICC(bool) {}

TIEICC::~TIEICC() { Clear(); }

// Marks the profile as applied, but only when there was a transform to free. InitTransform passes
// through here too when its parameters change.
void TIEICC::FreeTransform() {
  if (fTransform) {
    ielcms::cmsDeleteTransform(static_cast<cmsHTRANSFORM>(fTransform));
    fTransform = nullptr;
    fDestination = nullptr;
    fApplied = true;
  }
}

void TIEICC::Clear() {
  // Must come before the reset of fApplied below, since freeing a transform sets that flag.
  FreeTransform();
  if (fProfile) {
    ielcms::cmsCloseProfile(static_cast<cmsHPROFILE>(fProfile));
    fProfile = nullptr;
  }
  fRaw.clear();
  fRaw.shrink_to_fit();
  fApplied = false;
  fInputFormat = iecmsRGB;
  fOutputFormat = iecmsRGB;
  fIntent = 0;
  fFlags = 0;
  fCopyright.clear();
  fDescription.clear();
  fInputColorSpace.clear();
  fOutputColorSpace.clear();
}

// Expects a cleared object with fRaw just filled: an older handle would be overwritten without
// being closed. Bytes that fail the check leave fProfile null, yet stay in fRaw and still have
// their texts read.
void TIEICC::OpenProfile() {
  if (!fRaw.empty() && ProfileStructureIsSound(fRaw)) {
    ielcms::Need();
    fProfile = ielcms::cmsOpenProfileFromMem(fRaw.data(), (cmsUInt32Number)fRaw.size());
  }
  ReadHeaderTexts();
}

// Repeats its own range checks because it also runs on bytes that ProfileStructureIsSound has
// turned down. Whatever was found before a bad entry is kept.
void TIEICC::ReadHeaderTexts() {
  fCopyright.clear();
  fDescription.clear();
  fInputColorSpace.clear();
  fOutputColorSpace.clear();
  const int64_t len = (int64_t)fRaw.size();
  if (len <= kHeaderSize) return;
  const uint8_t* p = fRaw.data();
  // Bytes 16 to 19 name the colour space of the data and 20 to 23 the connection space, four
  // characters each with blanks as padding ("RGB "). CheckTransform compares them with the blanks.
  fInputColorSpace.assign((const char*)p + 16, 4);
  fOutputColorSpace.assign((const char*)p + 20, 4);
  if (len < kTagTable) return;
  // The signed casts turn values from 2^31 upwards negative, so the tests below reject them
  // together with other bad ones.
  const int64_t count = (int32_t)IEGetBE32(p + kHeaderSize);
  if (count < 0 || count > (int64_t)kMaxTags) return;
  // A zero-terminated text starting at From, read only inside [From, End).
  auto text = [&](int64_t From, int64_t End, std::string& Out) {
    // A text without its terminating zero inside the tag is left out rather than cut, so Out then
    // keeps its former value.
    if (From >= End) return;
    const void* zero = std::memchr(p + From, 0, (size_t)(End - From));
    if (!zero) return;
    const int64_t n = static_cast<const uint8_t*>(zero) - (p + From);
    if (n < (int64_t)kMaxTextTag) Out.assign((const char*)p + From, (size_t)n);
  };
  for (int64_t i = 0; i < count; ++i) {
    const int64_t e = kTagTable + 12 * i;
    if (e + 12 > len) break;
    const int64_t off = (int32_t)IEGetBE32(p + e + 4);
    const int64_t size = (int32_t)IEGetBE32(p + e + 8);
    // A tag outside the bytes ends the walk, while an unwanted or oversized one below is merely
    // skipped.
    if (off < 0 || size < 0 || off + size > len) break;
    const uint32_t sig = IEGetBE32(p + e);
    if (size >= (int64_t)kMaxTextTag || (sig != kSigCprt && sig != kSigDesc)) continue;
    std::string& out = sig == kSigCprt ? fCopyright : fDescription;
    // In this type the record count is at 8, and the first record's length and offset are at 20
    // and 24, hence the minimum of 28 bytes. The offset counts from the start of the tag, not of
    // the file.
    if (size >= 28 && IEGetBE32(p + off) == kSigMluc) {
      // Version 4 profiles: the first record of a multi-localised text.
      const int64_t recLen = IEGetBE32(p + off + 20);
      const int64_t recOff = IEGetBE32(p + off + 24);
      if (IEGetBE32(p + off + 8) > 0 && recOff + recLen <= size && recLen / 2 < kMaxTextTag) {
        std::string t = Utf16BytesToUtf8(std::string((const char*)p + off + recOff, (size_t)recLen), true);
        const size_t zero = t.find('\0');
        out = zero == std::string::npos ? t : t.substr(0, zero);
      }
    } else {
      // A text starts after the 8-byte type header; in a version 2 "desc" tag a 4-byte length
      // comes before it, so it starts at 12.
      text(off + (sig == kSigCprt ? 8 : 12), off + size, out);
    }
  }
}

// The bytes are copied, so the caller may free its buffer afterwards. It must not point into this
// object's own bytes, because Clear releases them first. A null or empty buffer leaves an empty
// profile.
void TIEICC::LoadFromBuffer(const void* Buffer, int32_t BufferLen) {
  Clear();
  if (!Buffer || BufferLen <= 0) return;
  const auto* p = static_cast<const uint8_t*>(Buffer);
  fRaw.assign(p, p + BufferLen);
  OpenProfile();
}

// Reads either a bare profile that fills the rest of the stream (StandardICC) or a record with a
// little-endian 32-bit length in front, as SaveToStream writes it. The old profile is gone even
// when reading fails.
void TIEICC::LoadFromStream(TStream& Stream, bool StandardICC) {
  Clear();
  const int64_t remaining = std::max<int64_t>(0, Stream.Size() - Stream.Position());
  int64_t len;
  if (StandardICC) {
    len = remaining;
  } else {
    uint8_t b[4];
    try {
      Stream.ReadBuffer(b, 4);
    } catch (const EStreamError& e) {
      throw EIEException("Invalid ICC profile record: " + e.Message);
    }
    len = (int32_t)IEGetLE32(b);
    // Checked before the buffer is sized, so a wrong length cannot ask for a huge allocation. With
    // 10 bytes remaining the length may be at most 6.
    if (len < 0 || len > remaining - 4)
      throw EIEException("Invalid ICC profile record: " + std::to_string(len) + " bytes");
  }
  if (len > INT32_MAX) throw EIEException("ICC profile too large");
  if (len == 0) return;
  fRaw.resize((size_t)len);
  try {
    Stream.ReadBuffer(fRaw.data(), len);
  } catch (const EStreamError& e) {
    // Without this the partly filled buffer would stay behind as if it were the profile.
    Clear();
    throw EIEException("Invalid ICC profile record: " + e.Message);
  }
  OpenProfile();
}

// In record form a length of 0 still writes its four bytes, which LoadFromStream reads back as an
// empty profile; in standard form nothing is written then.
void TIEICC::SaveToStream(TStream& Stream, bool StandardICC) const {
  const int32_t len = RawLength();
  if (!StandardICC) {
    const uint32_t v = (uint32_t)len;
    const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    Stream.WriteBuffer(b, 4);
  }
  if (len > 0) Stream.WriteBuffer(fRaw.data(), len);
}

void TIEICC::LoadFromFile(const std::string& FileName) {
  TFileStream fs(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(fs, true);
}

// Copies the bytes and opens a handle of its own from them, so the two objects share nothing; the
// transform and the applied mark are not carried over. A null or empty source just clears.
void TIEICC::Assign(const TIEICC* Source) {
  if (Source == this) return;
  Clear();
  if (Source && !Source->fRaw.empty()) {
    fRaw = Source->fRaw;
    OpenProfile();
  }
}

// Keeps the present transform when formats, intent, flags and destination all match, which makes
// calling it for every row cheap. The destination is recognised by its address.
bool TIEICC::InitTransform(TIEICC& Destination, TIECMSColorSpace InputFormat,
                           TIECMSColorSpace OutputFormat, int32_t Intent, int32_t Flags) {
  if (fTransform && fInputFormat == InputFormat && fOutputFormat == OutputFormat &&
      fIntent == Intent && fFlags == Flags && fDestination == &Destination)
    return true;
  FreeTransform();
  const cmsUInt32Number inFmt = LcmsFormat(InputFormat);
  const cmsUInt32Number outFmt = LcmsFormat(OutputFormat);
  if (!fProfile || !Destination.fProfile || !inFmt || !outFmt) return false;
  // lcms refuses formats whose colour space does not match the profile. No
  // pixel cache: the process-wide CMYK transforms serve several threads.
  cmsHTRANSFORM t = ielcms::cmsCreateTransform(static_cast<cmsHPROFILE>(fProfile), inFmt,
                                       static_cast<cmsHPROFILE>(Destination.fProfile), outFmt,
                                       INTENT_PERCEPTUAL,
                                       cmsFLAGS_NOCACHE | cmsFLAGS_BLACKPOINTCOMPENSATION);
  if (!t) return false;
  // The parameters are recorded only after success; after a failure fTransform is null, so the
  // next call tries again.
  fTransform = t;
  fDestination = &Destination;
  fInputFormat = InputFormat;
  fOutputFormat = OutputFormat;
  fIntent = Intent;
  fFlags = Flags;
  return true;
}

// The first row builds the transform and later rows reuse it. With no buffers or no width it only
// prepares the transform and still returns true.
bool TIEICC::Transform(TIEICC& Destination, TIECMSColorSpace InputFormat,
                       TIECMSColorSpace OutputFormat, int32_t Intent, int32_t Flags,
                       const void* Input, void* Output, int32_t ImageWidth) {
  if (!InitTransform(Destination, InputFormat, OutputFormat, Intent, Flags)) return false;
  if (Input && Output && ImageWidth > 0)
    DoTransform(static_cast<cmsHTRANSFORM>(fTransform), InputFormat, OutputFormat, Input,
                Output, ImageWidth);
  return true;
}

// iecmsRGB falls under ieNull because 24-bit bitmaps hold their bytes as B, G, R.
static TIEPixelFormat PixelFormatOf(TIECMSColorSpace f) {
  switch (f) {
    case iecmsBGR: return ie24RGB;
    case iecmsCMYK: return ieCMYK;
    case iecmsCIELab: return ieCIELab;
    case iecmsGray8: return ie8g;
    case iecmsGray16: return ie16g;
    case iecmsRGB48: return ie48RGB;
    default: return ieNull;
  }
}

// Compares sizes only: any 3-byte format fits a 24-bit bitmap, whatever its channels mean.
static bool FitsPixels(TIECMSColorSpace f, const TIEBitmap& Bitmap) {
  return BytesPerPixel(f) * 8 == Bitmap.BitCount();
}

// A destination that already has a pixel format keeps it; otherwise one is derived from
// DestinationFormat. Profiles that cannot be joined show up on the first row, after the
// destination has been reallocated.
bool TIEICC::Apply(TIEBitmap& SourceBitmap, TIECMSColorSpace SourceFormat,
                   TIEBitmap& DestinationBitmap, TIECMSColorSpace DestinationFormat,
                   TIEICC& DestinationProfile, int32_t Intent, int32_t Flags) {
  TIEPixelFormat destFmt = DestinationBitmap.PixelFormat();
  if (destFmt == ieNull) destFmt = PixelFormatOf(DestinationFormat);
  if (destFmt == ieNull || !FitsPixels(SourceFormat, SourceBitmap) ||
      BytesPerPixel(DestinationFormat) * 8 != IEBitsPerPixel(destFmt))
    return false;
  if (!DestinationBitmap.Allocate(SourceBitmap.Width(), SourceBitmap.Height(), destFmt))
    return false;
  bool ok = true;
  for (int y = 0; y < SourceBitmap.Height() && ok; ++y)
    ok = Transform(DestinationProfile, SourceFormat, DestinationFormat, Intent, Flags,
                   SourceBitmap.Scanline(y), DestinationBitmap.Scanline(y), SourceBitmap.Width());
  return ok;
}

bool TIEICC::Apply2(TIEBitmap& Bitmap, TIECMSColorSpace SourceFormat,
                    TIECMSColorSpace DestinationFormat, TIEICC& DestinationProfile,
                    int32_t Intent, int32_t Flags) {
  if (!FitsPixels(SourceFormat, Bitmap) || !FitsPixels(DestinationFormat, Bitmap)) return false;
  // The row is copied out first, so that lcms reads and writes separate buffers. The bitmap keeps
  // its pixel format; only the meaning of its bytes changes.
  std::vector<uint8_t> row((size_t)Bitmap.RowLen());
  bool ok = true;
  for (int y = 0; y < Bitmap.Height() && ok; ++y) {
    uint8_t* line = Bitmap.Scanline(y);
    std::memcpy(row.data(), line, row.size());
    ok = Transform(DestinationProfile, SourceFormat, DestinationFormat, Intent, Flags, row.data(),
                   line, Bitmap.Width());
  }
  return ok;
}

static bool FormatOfPixel(TIEPixelFormat pf, TIECMSColorSpace& f) {
  switch (pf) {
    case ie8g: f = iecmsGray8; return true;
    case ie16g: f = iecmsGray16; return true;
    case ie24RGB: f = iecmsBGR; return true;
    case ieCMYK: f = iecmsCMYK; return true;
    case ie48RGB: f = iecmsRGB48; return true;
    case ieCIELab: f = iecmsCIELab; return true;
    default: return false;
  }
}

// Works into a second bitmap and replaces the original at the end, so a false return leaves Bitmap
// as it was.
bool TIEICC::ConvertBitmap(TIEBitmap& Bitmap, TIEPixelFormat DestPixelFormat, TIEICC& DestProfile) {
  TIECMSColorSpace inFmt, outFmt;
  if (!FormatOfPixel(Bitmap.PixelFormat(), inFmt) || !FormatOfPixel(DestPixelFormat, outFmt))
    return false;
  if (!InitTransform(DestProfile, inFmt, outFmt, 0, 0)) return false;
  TIEBitmap converted;
  if (!converted.Allocate(Bitmap.Width(), Bitmap.Height(), DestPixelFormat)) return false;
  for (int y = 0; y < Bitmap.Height(); ++y)
    DoTransform(static_cast<cmsHTRANSFORM>(fTransform), inFmt, outFmt, Bitmap.Scanline(y),
                converted.Scanline(y), Bitmap.Width());
  // Drops the link to DestProfile and marks this profile as applied.
  FreeTransform();
  // The alpha channel takes no part in the colour transform and has to be carried over before
  // Assign replaces the bitmap.
  if (const TIEBitmap* alpha = Bitmap.GetAlphaChannel()) converted.AlphaChannel()->Assign(*alpha);
  Bitmap.Assign(converted);
  return true;
}

// Compares the layout of the row with the colour space named in the profile header. Without a
// header text there is nothing to contradict, so the answer is true.
bool TIEICC::CheckTransform(TIECMSColorSpace InputFormat) const {
  if (fInputColorSpace.empty()) return true;
  switch (InputFormat) {
    case iecmsCMYK: case iecmsCMYK6: return fInputColorSpace == "CMYK";
    case iecmsCIELab: return fInputColorSpace == "Lab ";
    case iecmsGray8: case iecmsGray16: return fInputColorSpace == "GRAY";
    case iecmsYCBCR: return fInputColorSpace == "YCbr";
    case iecmsRGB: case iecmsBGR: case iecmsRGB48: case iecmsRGB48_SE:
      return fInputColorSpace == "RGB ";
  }
  return false;
}

void TIEICC::Assign_sRGBProfile() {
  const auto& b = BuiltinSRGB();
  LoadFromBuffer(b.data(), (int32_t)b.size());
}

void TIEICC::Assign_AdobeRGB1998() {
  const auto& b = BuiltinAdobeRGB();
  LoadFromBuffer(b.data(), (int32_t)b.size());
}

// When no profile was embedded the length is 0 and this leaves an empty profile, which sends
// PrepareCmykTransforms to its false result.
void TIEICC::Assign_CMYKProfile() {
  LoadFromBuffer(IEBuiltinCmykProfile, (int32_t)IEBuiltinCmykProfileSize);
}

void TIEICC::Assign_LabProfile() { Clear(); }
void TIEICC::Assign_LabProfileFromTemp() { Clear(); }
void TIEICC::Assign_LabProfileD50() { Clear(); }
void TIEICC::Assign_XYZProfile() { Clear(); }

// Writes the record form that LoadFromStream reads. Without a profile it stores either the
// built-in sRGB one or a length of 0, so the reader finds a record in each case.
void IESaveICCRecord(TStream& Stream, const TIEICC* Profile, bool WhenAbsentSRGB) {
  if (Profile) {
    Profile->SaveToStream(Stream, false);
    return;
  }
  const std::vector<uint8_t> none;
  const std::vector<uint8_t>& bytes = WhenAbsentSRGB ? BuiltinSRGB() : none;
  const uint32_t v = (uint32_t)bytes.size();
  const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  Stream.WriteBuffer(b, 4);
  if (!bytes.empty()) Stream.WriteBuffer(bytes.data(), (int64_t)bytes.size());
}

// ---------------------------------------------------------------------------
// Settings and CMYK routines

TIEColorSettings& IEColorSettings() {
  static TIEColorSettings settings;
  return settings;
}

// Both directions or neither: if a step fails, ready stays false and callers use the formula from
// then on. Only an exception, as when lcms cannot be opened, reaches the caller and leaves the
// attempt open for a later call.
bool PrepareCmykTransforms() {
  TCmykGlobals& g = CmykGlobals();
  std::call_once(g.once, [&g] {
    g.cmyk.Assign_CMYKProfile();
    if (!g.cmyk.IsValid()) return;
    g.srgb.Assign_sRGBProfile();
    if (!g.srgb.IsValid()) return;
    // A TIEICC holds one transform at a time, so each direction lives in its own source profile.
    if (g.cmyk.InitTransform(g.srgb, iecmsCMYK, iecmsBGR, 0, 0))
      g.toBgr = static_cast<cmsHTRANSFORM>(g.cmyk.fTransform);
    if (g.srgb.InitTransform(g.cmyk, iecmsBGR, iecmsCMYK, 0, 0))
      g.toCmyk = static_cast<cmsHTRANSFORM>(g.srgb.fTransform);
    g.ready = g.toBgr && g.toCmyk;
  });
  return g.ready;
}

// The packed value has C in the lowest byte and K in the highest, reversed as in the rows:
// 0xFF0000FF is full brightness in C and K, and the formula gives pure red.
TRGB CmykPixelToRgb(uint32_t Cmyk) {
  const uint8_t in[4] = {(uint8_t)Cmyk, (uint8_t)(Cmyk >> 8), (uint8_t)(Cmyk >> 16),
                         (uint8_t)(Cmyk >> 24)};
  if (UseProfilePath()) {
    uint8_t out[3];
    ielcms::cmsDoTransform(CmykGlobals().toBgr, in, out, 1);
    TRGB c;
    c.b = out[0];
    c.g = out[1];
    c.r = out[2];
    return c;
  }
  return CmykFormula(in);
}

// The inverse packing of CmykPixelToRgb; by the formula black gives 0x00FFFFFF.
uint32_t RgbPixelToCmyk(TRGB Rgb) {
  uint8_t out[4];
  if (UseProfilePath()) {
    const uint8_t in[3] = {Rgb.b, Rgb.g, Rgb.r};
    ielcms::cmsDoTransform(CmykGlobals().toCmyk, in, out, 1);
  } else {
    RgbFormula(Rgb, out);
  }
  return IEGetLE32(out);
}

void CmykRowToBgr(const uint8_t* CmykRow, uint8_t* BgrRow, int32_t Count, const int32_t* Weights) {
  CmykRowToBgrWith(UseProfilePath() ? CmykGlobals().toBgr : nullptr, CmykRow, BgrRow, Count,
                   Weights);
}

// The rows must not overlap: each pixel grows from three bytes to four, so converting in place
// would overwrite pixels not yet read.
void BgrRowToCmyk(const uint8_t* BgrRow, uint8_t* CmykRow, int32_t Count) {
  if (!BgrRow || !CmykRow || Count <= 0) return;
  if (UseProfilePath()) {
    ielcms::cmsDoTransform(CmykGlobals().toCmyk, BgrRow, CmykRow, (cmsUInt32Number)Count);
    return;
  }
  for (int32_t i = 0; i < Count; ++i) {
    TRGB c;
    c.b = BgrRow[i * 3];
    c.g = BgrRow[i * 3 + 1];
    c.r = BgrRow[i * 3 + 2];
    RgbFormula(c, CmykRow + (size_t)i * 4);
  }
}

// Uses the transform Profile already holds and builds none, so InitTransform from iecmsCMYK to
// iecmsBGR has to come first. Otherwise the formula is used, not the process-wide transforms.
void CmykRowToBgrByProfile(const uint8_t* CmykRow, uint8_t* BgrRow, int32_t Count,
                           const int32_t* Weights, TIEICC& Profile) {
  cmsHTRANSFORM t = nullptr;
  if (Profile.fTransform && Profile.fInputFormat == iecmsCMYK && Profile.fOutputFormat == iecmsBGR)
    t = static_cast<cmsHTRANSFORM>(Profile.fTransform);
  CmykRowToBgrWith(t, CmykRow, BgrRow, Count, Weights);
}

// ---------------------------------------------------------------------------
// Scanline conversion

// Swaps red and blue of a row of 3-byte pixels. The readers call this for
// every row of an RGB image, so the separate-buffer case is kept free of
// aliasing for the compiler to vectorise; a row converted in place swaps.
static void RgbRowToBgr(const uint8_t* Src, uint8_t* Dst, size_t Count) {
  const size_t bytes = Count * 3;
  if (Src == Dst) {
    for (size_t i = 0; i < bytes; i += 3) std::swap(Dst[i], Dst[i + 2]);
    return;
  }
  const uint8_t* __restrict s = Src;
  uint8_t* __restrict d = Dst;
  for (size_t i = 0; i < bytes; i += 3) {
    const uint8_t r = s[i], g = s[i + 1], b = s[i + 2];
    d[i] = b;
    d[i + 1] = g;
    d[i + 2] = r;
  }
}

// The colour-managed path: converts through the parameters' embedded (or
// default) profile to their output profile, once per image.
static bool IEApplyInputProfile(const void* Source, TIECMSColorSpace InputFormat,
                                void* Destination, TIECMSColorSpace OutputFormat,
                                int32_t ImageWidth, TIOParams& Params) {
  // The record owns its profiles; the read-only accessors avoid creating them.
  auto* input = const_cast<TIEICC*>(Params.InputICCProfileIfExists());
  auto* def = const_cast<TIEICC*>(Params.DefaultICCProfileIfExists());
  // The default profile steps in only when it exists and the embedded one is missing or not valid.
  TIEICC* profile = (!def || (input && input->IsValid())) ? input : def;
  if (!profile || !profile->IsValid() || profile->IsApplied()) return false;
  TIEICC& output = Params.OutputICCProfile();
  // A profile for another colour space than the row's, such as a CMYK profile with grey rows, is
  // passed over, and the caller falls back to its own arithmetic.
  if (!output.IsValid() || !profile->CheckTransform(InputFormat)) return false;
  return profile->Transform(output, InputFormat, OutputFormat, 0, 0, Source, Destination,
                            ImageWidth);
}

// Apart from the profile path, iecmsBGR is the one source with several targets and the others
// convert to iecmsBGR only. A pair without a case leaves Destination untouched and reports
// nothing.
void ConvertScanlineColors(const void* Source, TIECMSColorSpace InputFormat, void* Destination,
                           TIECMSColorSpace OutputFormat, int32_t ImageWidth, TIOParams* IOParams) {
  if (!Source || !Destination || ImageWidth <= 0) return;
  if (IOParams && IEColorSettings().EnableCMS.load(std::memory_order_relaxed) &&
      IEApplyInputProfile(Source, InputFormat, Destination, OutputFormat, ImageWidth, *IOParams))
    return;
  const auto* src = static_cast<const uint8_t*>(Source);
  auto* dst = static_cast<uint8_t*>(Destination);
  const int32_t n = ImageWidth;
  switch (InputFormat) {
    case iecmsRGB:
      if (OutputFormat == iecmsBGR) RgbRowToBgr(src, dst, (size_t)n);
      break;
    case iecmsBGR:
      switch (OutputFormat) {
        case iecmsBGR: std::memmove(dst, src, (size_t)n * 3); break;
        case iecmsCMYK: BgrRowToCmyk(src, dst, n); break;
        case iecmsCIELab:
          for (int32_t i = 0; i < n; ++i) BgrToLab(src + i * 3, dst + i * 3);
          break;
        case iecmsGray8:
          for (int32_t i = 0; i < n; ++i)
            dst[i] = IEGrayValue(IECreateRGB(src[i * 3 + 2], src[i * 3 + 1], src[i * 3]));
          break;
        case iecmsGray16:
          for (int32_t i = 0; i < n; ++i) {
            // Grey goes into the high byte, 200 becoming 51200, and the way back takes v >> 8, so
            // 200 returns unchanged.
            const uint16_t v = (uint16_t)(IEGrayValue(IECreateRGB(src[i * 3 + 2], src[i * 3 + 1], src[i * 3])) << 8);
            std::memcpy(dst + i * 2, &v, 2);
          }
          break;
        default: break;
      }
      break;
    case iecmsCMYK:
      if (OutputFormat == iecmsBGR) CmykRowToBgr(src, dst, n);
      break;
    case iecmsCMYK6:
      if (OutputFormat == iecmsBGR)
        for (int32_t i = 0; i < n; ++i) {
          const uint8_t* p = src + (size_t)i * 6;
          // These inks are not reversed, so the bits are inverted to suit CmykPixelToRgb; the last
          // two of the six bytes are ignored.
          const uint32_t cmyk = IEGetLE32(p) ^ 0xFFFFFFFFu;
          const TRGB c = CmykPixelToRgb(cmyk);
          dst[i * 3] = c.b;
          dst[i * 3 + 1] = c.g;
          dst[i * 3 + 2] = c.r;
        }
      break;
    case iecmsCIELab:
      if (OutputFormat == iecmsBGR)
        for (int32_t i = 0; i < n; ++i) LabToBgr(src + i * 3, dst + i * 3);
      break;
    case iecmsGray8:
      if (OutputFormat == iecmsBGR)
        for (int32_t i = 0; i < n; ++i) dst[i * 3] = dst[i * 3 + 1] = dst[i * 3 + 2] = src[i];
      break;
    case iecmsGray16:
      if (OutputFormat == iecmsBGR)
        for (int32_t i = 0; i < n; ++i) {
          uint16_t v;
          std::memcpy(&v, src + i * 2, 2);
          dst[i * 3] = dst[i * 3 + 1] = dst[i * 3 + 2] = (uint8_t)(v >> 8);
        }
      break;
    case iecmsRGB48:
      if (OutputFormat == iecmsBGR)
        for (int32_t i = 0; i < n; ++i) {
          uint16_t rgb[3];
          // Copied rather than read through a cast pointer, since the row need not be aligned for
          // 16-bit access.
          std::memcpy(rgb, src + (size_t)i * 6, 6);
          dst[i * 3] = (uint8_t)(rgb[2] >> 8);
          dst[i * 3 + 1] = (uint8_t)(rgb[1] >> 8);
          dst[i * 3 + 2] = (uint8_t)(rgb[0] >> 8);
        }
      break;
    case iecmsRGB48_SE:
      if (OutputFormat == iecmsBGR)
        for (int32_t i = 0; i < n; ++i) {
          const uint8_t* p = src + (size_t)i * 6;
          // With swapped samples the high byte comes first on a little-endian machine, so bytes 0,
          // 2 and 4 are the 8-bit R, G and B.
          dst[i * 3] = p[4];
          dst[i * 3 + 1] = p[2];
          dst[i * 3 + 2] = p[0];
        }
      break;
    case iecmsYCBCR:
      if (OutputFormat == iecmsBGR)
        for (int32_t i = 0; i < n; ++i) {
          const TRGB c = IEYCbCrToRGB(src[i * 3], src[i * 3 + 1], src[i * 3 + 2]);
          dst[i * 3] = c.b;
          dst[i * 3 + 1] = c.g;
          dst[i * 3 + 2] = c.r;
        }
      break;
  }
}
