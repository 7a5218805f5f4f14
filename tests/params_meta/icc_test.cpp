/*
 * Checks colour profile handling against independent results: python3-pil, profiles installed on
 * the system and values worked out by hand. TIEICC is filled from a file, buffer, stream or
 * built-in profile, and its Transform opens a colour transform when needed and converts rows with
 * it. Releasing that transform marks the profile as applied, and ConvertScanlineColors then no
 * longer converts rows with it. The CMYK routines choose between the built-in profile and a
 * formula by a switch in IEColorSettings, which is shared state, so tests that change it restore
 * it through SettingsGuard.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "record/ieicc.h"
#include "record/ioparams.h"
#include "testsupport.h"

namespace {

const std::string kGs = "/usr/share/color/icc/ghostscript/";
const std::string kFree = "/usr/share/color/icc/";

std::vector<uint8_t> FileBytes(const std::string& path) { return lmrtest::ReadFileBytes(path); }

// The description an independent reader (python3-pil) gives for a profile.
std::string PilDescription(const std::string& path) {
  auto r = lmrtest::RunToolOk(lmrtest::kPython,
      {"-c", "import sys\nfrom PIL import ImageCms\n"
             "sys.stdout.write(ImageCms.getProfileDescription(sys.argv[1]).strip())", path});
  return r.out;
}

// Restores the colour switches a test changes.
struct SettingsGuard {
  // The switches are saved when the guard is constructed, so it has to be declared before a test
  // changes them. The destructor also runs when a failed ASSERT returns early.
  bool cms = IEColorSettings().EnableCMS;
  bool cmyk = IEColorSettings().UseCMYKProfile;
  ~SettingsGuard() {
    IEColorSettings().EnableCMS = cms;
    IEColorSettings().UseCMYKProfile = cmyk;
  }
};

// Four CMYK bytes become three BGR bytes, so 16 bytes give 12. The 0x5A fill makes a byte the
// routine did not write stand out from a plain 0.
std::vector<uint8_t> CmykRowToBgrVec(const std::vector<uint8_t>& cmyk) {
  std::vector<uint8_t> out(cmyk.size() / 4 * 3, 0x5A);
  CmykRowToBgr(cmyk.data(), out.data(), (int32_t)(cmyk.size() / 4));
  return out;
}

}  // namespace

TEST(ICC, HeaderTextsOfRealProfiles) {
  struct Case { std::string path; const char* data; const char* pcs; };
  const Case cases[] = {
      {kGs + "default_cmyk.icc", "CMYK", "Lab "},  // version 2
      {kGs + "ps_cmyk.icc", "CMYK", "XYZ "},       // version 4 (multi-localised texts)
      {kGs + "srgb.icc", "RGB ", "XYZ "},
      {kGs + "sgray.icc", "GRAY", "XYZ "},
      {kGs + "lab.icc", "Lab ", "Lab "},
      {kFree + "sRGB.icc", "RGB ", "XYZ "},
      {kFree + "compatibleWithAdobeRGB1998.icc", "RGB ", "XYZ "},
      {kFree + "Gray-CIE_L.icc", "GRAY", "Lab "},
  };
  for (const auto& c : cases) {
    TIEICC icc;
    icc.LoadFromFile(c.path);
    EXPECT_TRUE(icc.IsValid()) << c.path;
    EXPECT_EQ(icc.RawLength(), (int32_t)FileBytes(c.path).size()) << c.path;
    EXPECT_EQ(icc.InputColorSpace(), c.data) << c.path;
    EXPECT_EQ(icc.OutputColorSpace(), c.pcs) << c.path;
    EXPECT_EQ(icc.Description(), PilDescription(c.path)) << c.path;
    EXPECT_FALSE(icc.Copyright().empty()) << c.path;
  }
}

TEST(ICC, BuiltinProfiles) {
  TIEICC s, a, k;
  s.Assign_sRGBProfile();
  a.Assign_AdobeRGB1998();
  k.Assign_CMYKProfile();
  EXPECT_TRUE(s.IsValid());
  EXPECT_EQ(s.Description(), "sRGB IEC61966-2.1");
  EXPECT_EQ(s.InputColorSpace(), "RGB ");
  EXPECT_EQ(s.OutputColorSpace(), "XYZ ");
  // Byte 12 of an ICC header starts the device class: mntr is a display profile, prtr an output
  // profile.
  EXPECT_EQ(std::string((const char*)s.Raw() + 12, 4), "mntr");
  EXPECT_TRUE(a.IsValid());
  EXPECT_EQ(a.Description(), "Adobe RGB (1998)");
  EXPECT_TRUE(k.IsValid());
  EXPECT_EQ(k.InputColorSpace(), "CMYK");
  EXPECT_EQ(std::string((const char*)k.Raw() + 12, 4), "prtr");

  // The built-in Adobe RGB agrees with an independent profile of that space.
  TIEICC other;
  other.LoadFromFile(kFree + "compatibleWithAdobeRGB1998.icc");
  const uint8_t in[] = {0, 255, 0, 0, 0, 255, 40, 120, 200, 255, 255, 255};  // BGR
  uint8_t mine[12], theirs[12];
  ASSERT_TRUE(s.Transform(a, iecmsBGR, iecmsBGR, 0, 0, in, mine, 4));
  ASSERT_TRUE(s.Transform(other, iecmsBGR, iecmsBGR, 0, 0, in, theirs, 4));
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(mine[i], theirs[i], 2) << i;
  // Byte 2 is the red part of the first pixel and goes in as 0. Two plain copies would agree in
  // the loop above, but would fail this check.
  EXPECT_GT(std::abs(mine[2] - in[2]), 50) << "sRGB green is not green in Adobe RGB";
}

TEST(ICC, SrgbToSrgbIsIdentityWithinOne) {
  TIEICC src, dst;
  src.Assign_sRGBProfile();
  dst.LoadFromFile(kGs + "srgb.icc");
  std::vector<uint8_t> row;
  // Gives 86 pixels of mixed colours; for v = 60 the bytes are 60, 195 and 164, since 420 wraps to
  // 164.
  for (int v = 0; v < 256; v += 3) row.insert(row.end(), {uint8_t(v), uint8_t(255 - v), uint8_t(v * 7)});
  std::vector<uint8_t> out(row.size());
  ASSERT_TRUE(src.Transform(src, iecmsBGR, iecmsBGR, 0, 0, row.data(), out.data(), (int32_t)row.size() / 3));
  for (size_t i = 0; i < row.size(); ++i) ASSERT_NEAR(out[i], row[i], 1) << i;
  EXPECT_FALSE(src.IsApplied());
  // Another destination or format rebuilds the transform; releasing the old
  // one marks the profile as applied.
  ASSERT_TRUE(src.Transform(dst, iecmsRGB, iecmsRGB, 0, 0, row.data(), out.data(), (int32_t)row.size() / 3));
  for (size_t i = 0; i < row.size(); ++i) ASSERT_NEAR(out[i], row[i], 1) << i;
  EXPECT_TRUE(src.IsTransforming());
  EXPECT_TRUE(src.IsApplied());
  // Clear resets the applied mark. The profile assigned afterwards has no transform until the next
  // successful Transform call opens one.
  src.FreeTransform();
  src.Clear();
  EXPECT_FALSE(src.IsApplied());
  src.Assign_sRGBProfile();
  EXPECT_FALSE(src.IsTransforming());
  // A format the profile's colour space does not serve gives no transform.
  EXPECT_FALSE(src.Transform(dst, iecmsCMYK, iecmsBGR, 0, 0, row.data(), out.data(), 1));
}

TEST(ICC, CmykRowsThroughTheBuiltinProfile) {
  SettingsGuard guard;
  IEColorSettings().UseCMYKProfile = true;
  ASSERT_TRUE(PrepareCmykTransforms());
  // Stored inverted: 255 = no ink.
  const std::vector<uint8_t> cmyk = {255, 255, 255, 255,   // white
                                     0, 0, 0, 0,           // all inks
                                     0, 255, 255, 255,     // cyan
                                     255, 255, 0, 255};    // yellow
  const auto bgr = CmykRowToBgrVec(cmyk);
  for (int i = 0; i < 3; ++i) EXPECT_GE(bgr[i], 240) << "white";
  for (int i = 3; i < 6; ++i) EXPECT_LE(bgr[i], 40) << "black";
  // Pixel 2 starts at byte 6 in the order blue, green, red. A profile need not yield pure 0 or 255
  // for an ink, hence the loose limits.
  EXPECT_LT(bgr[8], 90) << "cyan has little red";
  EXPECT_GT(bgr[6], 180) << "cyan is blue-ish";
  EXPECT_GT(bgr[7], 120) << "cyan has green";
  EXPECT_GT(bgr[11], 200);  // yellow: red high
  EXPECT_LT(bgr[9], 80);    // yellow: blue low

  // An independent conversion with the same profiles, perceptual with black
  // point compensation (python3-pil; its CMYK stores ink, not inverted) agrees.
  lmrtest::TempDir dir;
  TIEICC srgb;
  srgb.Assign_sRGBProfile();
  lmrtest::WriteFileBytes(dir.file("srgb.icc"), srgb.Raw(), srgb.RawLength());
  std::string inks;
  // Stored 255 means no ink and becomes 0 for the script. The trailing comma leaves an empty
  // piece, which the script filters out.
  for (uint8_t b : cmyk) inks += std::to_string(255 - b) + ",";
  auto r = lmrtest::RunToolOk(lmrtest::kPython, {"-c",
      "import sys\nfrom PIL import Image, ImageCms\n"
      "v=[int(x) for x in sys.argv[1].split(',') if x]\n"
      "im=Image.frombytes('CMYK',(len(v)//4,1),bytes(v))\n"
      "t=ImageCms.buildTransform(sys.argv[2], sys.argv[3], 'CMYK', 'RGB', 0, flags=0x2000)\n"
      "o=ImageCms.applyTransform(im,t)\n"
      "sys.stdout.write(','.join(str(x) for x in o.tobytes()))",
      inks, kGs + "default_cmyk.icc", dir.file("srgb.icc")});
  std::vector<int> rgb;
  // Splits the output at commas; the last number has none, so q becomes the length and p = q + 1
  // ends the loop. For "12,7" the pieces run from 0 to 2 and from 3 to 4.
  for (size_t p = 0; p < r.out.size();) {
    size_t q = r.out.find(',', p);
    if (q == std::string::npos) q = r.out.size();
    rgb.push_back(std::atoi(r.out.substr(p, q - p).c_str()));
    p = q + 1;
  }
  ASSERT_EQ(rgb.size(), bgr.size());
  // The script returns red first and bgr holds blue first, so index 2 - c pairs the same colour
  // part.
  for (size_t px = 0; px < rgb.size() / 3; ++px)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(bgr[px * 3 + c], rgb[px * 3 + 2 - c], 3) << "pixel " << px;

  // The same through a profile's own open transform; a profile without one
  // falls back to the formula.
  TIEICC k, s;
  k.Assign_CMYKProfile();
  s.Assign_sRGBProfile();
  // CmykRowToBgrByProfile uses the transform that is already open in the profile, so it is opened
  // here explicitly.
  ASSERT_TRUE(k.InitTransform(s, iecmsCMYK, iecmsBGR, 0, 0));
  std::vector<uint8_t> byProfile(bgr.size());
  CmykRowToBgrByProfile(cmyk.data(), byProfile.data(), 4, nullptr, k);
  EXPECT_EQ(byProfile, bgr);
  TIEICC none;
  CmykRowToBgrByProfile(cmyk.data(), byProfile.data(), 4, nullptr, none);
  EXPECT_EQ(byProfile, (std::vector<uint8_t>{255, 255, 255, 0, 0, 0, 255, 255, 0, 0, 255, 255}));

  // The bitmap layer's CMYK conversion goes through the same routine.
  std::vector<uint8_t> viaBitmap(bgr.size());
  IECMYKRowToBGR(cmyk.data(), viaBitmap.data(), (int)cmyk.size() / 4);
  EXPECT_EQ(viaBitmap, bgr);

  // Back to CMYK: white gives no ink.
  const uint8_t white[3] = {255, 255, 255};
  uint8_t back[4];
  BgrRowToCmyk(white, back, 1);
  for (uint8_t b : back) EXPECT_GE(b, 250);
}

TEST(ICC, CmykFormulasWithoutTheProfile) {
  SettingsGuard guard;
  IEColorSettings().UseCMYKProfile = false;
  // Each colour part of the formula is the stored ink value times the stored black value, divided
  // by 255. In the fourth pixel green is 128 * 128 / 255 = 64, and red and blue are 255 * 128 /
  // 255 = 128.
  EXPECT_EQ(CmykRowToBgrVec({255, 255, 255, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255, 128, 255, 128}),
            (std::vector<uint8_t>{255, 255, 255, 0, 0, 0, 255, 255, 0, 128, 64, 128}));
  // A packed pixel holds C' in the lowest byte and K' in the highest, so black made of black ink
  // alone is 0x00FFFFFF.
  const uint32_t black = RgbPixelToCmyk(IECreateRGB(0, 0, 0));
  EXPECT_EQ(black, 0x00FFFFFFu) << "C'=M'=Y'=255, K'=0";
  EXPECT_EQ(RgbPixelToCmyk(IECreateRGB(255, 0, 0)), 0xFF0000FFu) << "C'=255, M'=Y'=0, K'=255";
  const TRGB c = CmykPixelToRgb(0xFFFFFF00u);  // cyan ink only
  EXPECT_EQ(c.r, 0);
  EXPECT_EQ(c.g, 255);
  EXPECT_EQ(c.b, 255);

  // Weighted blending: 0 keeps the row, 262144 replaces it, half goes halfway.
  const uint8_t cmyk[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // black x3
  uint8_t bgr[9] = {200, 200, 200, 200, 200, 200, 200, 200, 200};
  // Weights are fixed point with 262144 = 2^18 as one. The new colour is black, so half weight
  // turns 200 into 100.
  const int32_t w[3] = {0, 262144, 131072};
  CmykRowToBgr(cmyk, bgr, 3, w);
  EXPECT_EQ(std::vector<uint8_t>(bgr, bgr + 9), (std::vector<uint8_t>{200, 200, 200, 0, 0, 0, 100, 100, 100}));
}

TEST(ICC, CmykTransformsArePreparedOnceAcrossThreads) {
  SettingsGuard guard;
  IEColorSettings().UseCMYKProfile = true;
  std::vector<uint8_t> cmyk;
  for (int i = 0; i < 4096; ++i) cmyk.push_back(uint8_t(i * 37));
  const auto expected = CmykRowToBgrVec(cmyk);
  std::vector<std::vector<uint8_t>> results(8);
  std::vector<std::thread> threads;
  // results has its full size before the threads start, so the references stay valid. Each thread
  // writes its own element and only reads cmyk.
  for (auto& r : results) threads.emplace_back([&r, &cmyk] { r = CmykRowToBgrVec(cmyk); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

TEST(ICC, TruncatedOrLyingProfilesAreRefused) {
  const auto good = FileBytes(kGs + "srgb.icc");
  // Returns a changed copy and leaves good as it is; off plus the number of bytes must stay within
  // the file. ICC numbers are big-endian: the profile size is at byte 0, the tag count at 128, and
  // the first tag entry at 132, with its offset 4 bytes in and its size 8 bytes in. The bytes 0,
  // 0, 3, 0xE9 give 3 * 256 + 233 = 1001.
  auto patched = [&](size_t off, std::vector<uint8_t> bytes) {
    auto b = good;
    std::memcpy(b.data() + off, bytes.data(), bytes.size());
    return b;
  };
  struct Case { const char* why; std::vector<uint8_t> bytes; };
  const Case cases[] = {
      {"129 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 129)},
      {"half", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)},
      {"declared size beyond the bytes", patched(0, {0x7F, 0xFF, 0xFF, 0xFF})},
      {"tag count 1001", patched(128, {0, 0, 0x03, 0xE9})},
      {"negative tag count", patched(128, {0xFF, 0xFF, 0xFF, 0xFF})},
      {"tag offset beyond the end", patched(132 + 4, {0x7F, 0xFF, 0xFF, 0x00})},
      {"tag size beyond the end", patched(132 + 8, {0x7F, 0xFF, 0xFF, 0x00})},
  };
  for (const auto& c : cases) {
    TIEICC icc;
    icc.LoadFromBuffer(c.bytes.data(), (int32_t)c.bytes.size());
    EXPECT_FALSE(icc.IsValid()) << c.why;
    EXPECT_EQ(icc.RawLength(), (int32_t)c.bytes.size()) << c.why << ": the bytes are kept";
    // The colour space signature sits in the 128-byte header. No case cuts into that header or
    // patches the signature, so it can still be read from a refused profile.
    EXPECT_EQ(icc.InputColorSpace(), "RGB ") << c.why;
    TIEICC dst;
    dst.Assign_sRGBProfile();
    uint8_t px[3] = {1, 2, 3}, out[3];
    EXPECT_FALSE(icc.Transform(dst, iecmsBGR, iecmsBGR, 0, 0, px, out, 1)) << c.why;
  }
  // Tag count 1001 gives no texts at all.
  TIEICC many;
  const auto b = patched(128, {0, 0, 0x03, 0xE9});
  many.LoadFromBuffer(b.data(), (int32_t)b.size());
  EXPECT_EQ(many.Description(), "");
}

TEST(ICC, StreamRecordAndCopies) {
  TIEICC a;
  a.LoadFromFile(kGs + "sgray.icc");
  TMemoryStream s;
  a.SaveToStream(s, false);
  EXPECT_EQ(s.Size(), 4 + a.RawLength());
  // An empty profile still writes a record, so the two reads below must each consume exactly one.
  // c holds sRGB beforehand to show that reading an empty record clears it.
  TIEICC empty;
  empty.SaveToStream(s, false);
  s.SetPosition(0);
  TIEICC b, c;
  b.LoadFromStream(s, false);
  c.Assign_sRGBProfile();
  c.LoadFromStream(s, false);
  EXPECT_TRUE(b.IsValid());
  EXPECT_EQ(b.Description(), a.Description());
  EXPECT_EQ(0, std::memcmp(b.Raw(), a.Raw(), a.RawLength()));
  EXPECT_TRUE(c.IsEmpty()) << "an empty record empties the profile";
  EXPECT_EQ(s.Position(), s.Size());

  TIEICC d;
  d.Assign(b);
  EXPECT_TRUE(d.IsValid());
  EXPECT_EQ(d.RawLength(), b.RawLength());
  d.Assign(nullptr);
  EXPECT_TRUE(d.IsEmpty());

  // Records of absent profiles, written without making them.
  TMemoryStream absent, made;
  // With no profile given, the flag decides what is written: false gives an empty record, true a
  // record of sRGB. With a profile given, its own bytes are written. The order matches the three
  // SaveToStream calls below, because the whole streams are compared.
  IESaveICCRecord(absent, nullptr, false);
  IESaveICCRecord(absent, nullptr, true);
  IESaveICCRecord(absent, &a, true);
  TIEICC emptyOne, srgbOne;
  srgbOne.Assign_sRGBProfile();
  emptyOne.SaveToStream(made, false);
  srgbOne.SaveToStream(made, false);
  a.SaveToStream(made, false);
  EXPECT_EQ(absent.Bytes(), made.Bytes());

  // The first record promises 16 bytes but holds 2, the second has a length with every bit set,
  // and the third breaks off inside the length itself. Each must throw and leave the profile empty
  // rather than keep its former sRGB.
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{0x10, 0, 0, 0, 1, 2},
                                   std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF},
                                   std::vector<uint8_t>{1, 0}}) {
    TIEMemStream m(bad.data(), (int64_t)bad.size());
    TIEICC x;
    x.Assign_sRGBProfile();
    EXPECT_THROW(x.LoadFromStream(m, false), EIEException);
    EXPECT_TRUE(x.IsEmpty());
  }
}

TEST(ICC, CheckTransformByDataColourSpace) {
  TIEICC none;
  // With no profile loaded there is nothing to clash with, so each format in the loop passes. The
  // loop steps through the enumeration by number from iecmsRGB to iecmsYCBCR.
  for (int f = iecmsRGB; f <= iecmsYCBCR; ++f) EXPECT_TRUE(none.CheckTransform(TIECMSColorSpace(f)));
  TIEICC rgb;
  rgb.Assign_sRGBProfile();
  // A loaded profile admits formats of its own data colour space, here BGR and byte-swapped RGB48
  // for sRGB, and turns down CMYK and gray.
  EXPECT_TRUE(rgb.CheckTransform(iecmsBGR));
  EXPECT_TRUE(rgb.CheckTransform(iecmsRGB48_SE));
  EXPECT_FALSE(rgb.CheckTransform(iecmsCMYK));
  EXPECT_FALSE(rgb.CheckTransform(iecmsGray8));
  EXPECT_FALSE(rgb.CheckTransform(TIECMSColorSpace(10)));
  TIEICC cmyk;
  cmyk.Assign_CMYKProfile();
  EXPECT_TRUE(cmyk.CheckTransform(iecmsCMYK6));
}

TEST(ConvertScanlineColors, FormatPairs) {
  SettingsGuard guard;
  IEColorSettings().UseCMYKProfile = false;
  struct Case {
    const char* why;
    TIECMSColorSpace in, out;
    std::vector<uint8_t> src;
    std::vector<uint8_t> want;  // empty: destination untouched
  };
  uint16_t g16 = 0xAB12;
  uint16_t rgb48[3] = {0x1234, 0x5678, 0x9ABC};
  // The 16-bit samples are copied in the machine's own byte order. Reduction to 8 bits keeps the
  // high byte, 0xAB12 giving 0xAB.
  std::vector<uint8_t> g16b((uint8_t*)&g16, (uint8_t*)&g16 + 2);
  std::vector<uint8_t> rgb48b((uint8_t*)rgb48, (uint8_t*)rgb48 + 6);
  // Red 255 alone gives gray 53, about 21 percent of it. iecmsCMYK6 stores ink directly, so 255 is
  // full cyan there while iecmsCMYK writes it as 0; the last two of its six bytes do not affect
  // the result. Pairs that are not served write nothing.
  const Case cases[] = {
      {"RGB to BGR", iecmsRGB, iecmsBGR, {1, 2, 3}, {3, 2, 1}},
      {"BGR copy", iecmsBGR, iecmsBGR, {1, 2, 3}, {1, 2, 3}},
      {"BGR to gray", iecmsBGR, iecmsGray8, {0, 0, 255}, {53}},
      {"gray to BGR", iecmsGray8, iecmsBGR, {77}, {77, 77, 77}},
      {"gray16 to BGR", iecmsGray16, iecmsBGR, g16b, {0xAB, 0xAB, 0xAB}},
      {"RGB48 to BGR", iecmsRGB48, iecmsBGR, rgb48b, {0x9A, 0x56, 0x12}},
      {"RGB48 swapped to BGR", iecmsRGB48_SE, iecmsBGR, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, {0x9A, 0x56, 0x12}},
      {"YCbCr grey", iecmsYCBCR, iecmsBGR, {128, 128, 128}, {128, 128, 128}},
      {"CMYK to BGR", iecmsCMYK, iecmsBGR, {0, 255, 255, 255}, {255, 255, 0}},
      {"CMYK6 (ink) to BGR", iecmsCMYK6, iecmsBGR, {255, 0, 0, 0, 9, 9}, {255, 255, 0}},
      {"BGR to CMYK", iecmsBGR, iecmsCMYK, {0, 0, 255}, {255, 0, 0, 255}},
      {"gray to CMYK is not a pair", iecmsGray8, iecmsCMYK, {77}, {}},
      {"CMYK to RGB is not a pair", iecmsCMYK, iecmsRGB, {0, 0, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> src = c.src;
    std::vector<uint8_t> dst(8, 0xEE);
    ConvertScanlineColors(src.data(), c.in, dst.data(), c.out, 1, nullptr);
    EXPECT_EQ(src, c.src) << c.why << ": the source is not changed";
    std::vector<uint8_t> want = c.want;
    // One pixel takes at most 4 of the 8 bytes. Padding the expectation with the fill value
    // catches writes past the pixel, and any write at all for an unserved pair.
    want.resize(8, 0xEE);
    EXPECT_EQ(dst, want) << c.why;
  }
  // BGR -> 16-bit gray: the 8-bit value shifted left by 8.
  const uint8_t red[3] = {0, 0, 255};
  uint16_t g = 0;
  ConvertScanlineColors(red, iecmsBGR, &g, iecmsGray16, 1, nullptr);
  EXPECT_EQ(g, 53 << 8);
}

TEST(ConvertScanlineColors, RgbRowsSwapAlsoInPlace) {
  // Readers hand whole rows over, sometimes converting a row in place.
  std::vector<uint8_t> row;
  for (int i = 0; i < 37 * 3; ++i) row.push_back(uint8_t(i * 7));
  std::vector<uint8_t> expected(row.size());
  for (size_t i = 0; i < row.size(); i += 3) {
    expected[i] = row[i + 2];
    expected[i + 1] = row[i + 1];
    expected[i + 2] = row[i];
  }
  std::vector<uint8_t> out(row.size());
  ConvertScanlineColors(row.data(), iecmsRGB, out.data(), iecmsBGR, 37, nullptr);
  EXPECT_EQ(out, expected);
  // Source and destination are the same memory, so a pixel's first byte must be kept before its
  // third is written over it.
  ConvertScanlineColors(row.data(), iecmsRGB, row.data(), iecmsBGR, 37, nullptr);
  EXPECT_EQ(row, expected);
}

TEST(ConvertScanlineColors, CielabRoundTrip) {
  const std::vector<uint8_t> bgr = {255, 255, 255, 0, 0, 0, 0, 0, 255, 0, 255, 0, 255, 0, 0, 40, 90, 200};
  std::vector<uint8_t> lab(bgr.size()), back(bgr.size());
  ConvertScanlineColors(bgr.data(), iecmsBGR, lab.data(), iecmsCIELab, 6, nullptr);
  // L is an unsigned byte in which 255 stands for 100, while a and b are signed bytes and need the
  // cast. Byte 7 is the a of pixel 2, byte 10 the a of pixel 3.
  EXPECT_EQ(lab[0], 255);                   // white: L = 100
  EXPECT_NEAR((int8_t)lab[1], 0, 1);
  EXPECT_EQ(lab[3], 0);                     // black: L = 0
  EXPECT_GT((int8_t)lab[7], 60);            // red: a strongly positive
  EXPECT_LT((int8_t)lab[10], -60);          // green: a strongly negative
  ConvertScanlineColors(lab.data(), iecmsCIELab, back.data(), iecmsBGR, 6, nullptr);
  // Saturated primaries fall outside the signed-byte a/b range; check the others closely.
  for (size_t i : {0, 1, 2, 3, 4, 5, 15, 16, 17}) EXPECT_NEAR(back[i], bgr[i], 2) << i;
}

TEST(ConvertScanlineColors, EmbeddedProfileOnlyWithColourManagement) {
  SettingsGuard guard;
  TIOParams params;
  params.InputICCProfile().Assign_AdobeRGB1998();
  const uint8_t in[6] = {90, 160, 30, 200, 10, 250};  // BGR in Adobe RGB
  uint8_t expected[6];
  TIEICC adobe, srgb;
  adobe.Assign_AdobeRGB1998();
  srgb.Assign_sRGBProfile();
  ASSERT_TRUE(adobe.Transform(srgb, iecmsBGR, iecmsBGR, 0, 0, in, expected, 2));
  // Ensures the conversion changes these pixels; otherwise the checks below could not tell applied
  // from not applied.
  ASSERT_NE(std::vector<uint8_t>(expected, expected + 6), std::vector<uint8_t>(in, in + 6));

  uint8_t out[6];
  IEColorSettings().EnableCMS = false;
  ConvertScanlineColors(in, iecmsBGR, out, iecmsBGR, 2, &params);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), std::vector<uint8_t>(in, in + 6)) << "kept, not applied";

  IEColorSettings().EnableCMS = true;
  ConvertScanlineColors(in, iecmsBGR, out, iecmsBGR, 2, &params);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), std::vector<uint8_t>(expected, expected + 6));
  // Once its transform is released the image counts as converted.
  params.InputICCProfile().FreeTransform();
  ConvertScanlineColors(in, iecmsBGR, out, iecmsBGR, 2, &params);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), std::vector<uint8_t>(in, in + 6));
  // A profile that does not suit the format is not used.
  TIOParams gray;
  gray.InputICCProfile().LoadFromFile(kGs + "sgray.icc");
  // Colour management is still on here, so the unchanged bytes are due to the gray profile not
  // fitting BGR rows.
  ConvertScanlineColors(in, iecmsBGR, out, iecmsBGR, 2, &gray);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), std::vector<uint8_t>(in, in + 6));
}

TEST(ICC, ConvertBitmapKeepsSizeAndAlpha) {
  TIEBitmap bmp(3, 2, ie24RGB);
  for (int y = 0; y < 2; ++y) std::memset(bmp.Scanline(y), 255, 9);
  bmp.AlphaChannel()->Scanline(1)[2] = 77;
  TIEICC srgb, cmyk;
  srgb.Assign_sRGBProfile();
  cmyk.Assign_CMYKProfile();
  EXPECT_FALSE(srgb.ConvertBitmap(bmp, ie8p, cmyk));
  ASSERT_TRUE(srgb.ConvertBitmap(bmp, ieCMYK, cmyk));
  EXPECT_EQ(bmp.PixelFormat(), ieCMYK);
  EXPECT_EQ(bmp.Width(), 3);
  EXPECT_EQ(bmp.Height(), 2);
  for (int i = 0; i < 12; ++i) EXPECT_GE(bmp.Scanline(1)[i], 250) << "white needs no ink";
  ASSERT_TRUE(bmp.HasAlphaChannel());
  EXPECT_EQ(bmp.GetAlphaChannel()->Scanline(1)[2], 77);
  // ConvertBitmap closes its transform when it is done, and that release leaves the profile marked
  // as applied.
  EXPECT_FALSE(srgb.IsTransforming());
  EXPECT_TRUE(srgb.IsApplied());

  // Apply into another bitmap, and in place.
  TIEBitmap rgb;
  ASSERT_TRUE(cmyk.Apply(bmp, iecmsCMYK, rgb, iecmsBGR, srgb, 0, 0));
  EXPECT_EQ(rgb.PixelFormat(), ie24RGB);
  EXPECT_GE(rgb.Scanline(0)[0], 240);
  TIEBitmap same(2, 1, ie24RGB);
  same.Scanline(0)[0] = 10;
  // Apply2 writes over its own pixels, so both formats must use the same number of bytes per
  // pixel. The last call asks for 4 bytes in and 3 out and is refused.
  ASSERT_TRUE(srgb.Apply2(same, iecmsBGR, iecmsBGR, srgb, 0, 0));
  EXPECT_NEAR(same.Scanline(0)[0], 10, 1);
  EXPECT_FALSE(srgb.Apply2(same, iecmsCMYK, iecmsBGR, srgb, 0, 0)) << "pixel size mismatch";
}

TEST(ICC, LabRowsCarrySignedAB) {
  TIEICC lab, srgb;
  lab.LoadFromFile(kFree + "LCMSLABI.ICM");
  srgb.Assign_sRGBProfile();
  ASSERT_TRUE(lab.IsValid());
  // L, a, b: white, mid grey, a reddish and a bluish colour (a, b signed).
  const uint8_t in[] = {255, 0, 0, 128, 0, 0, 140, 60, 30, 100, 10, uint8_t(-60)};
  uint8_t out[12];
  ASSERT_TRUE(lab.Transform(srgb, iecmsCIELab, iecmsBGR, 0, 0, in, out, 4));
  for (int i = 0; i < 3; ++i) EXPECT_GE(out[i], 250) << "white";
  EXPECT_NEAR(out[3], out[4], 3);
  EXPECT_NEAR(out[4], out[5], 3);
  EXPECT_GT(out[8], out[7] + 60) << "positive a is red";
  EXPECT_GT(out[9], out[11] + 60) << "negative b is blue";
  // And back: the signed layout survives the round trip.
  uint8_t back[12];
  ASSERT_TRUE(srgb.Transform(lab, iecmsBGR, iecmsCIELab, 0, 0, out, back, 4));
  // Every third byte, starting at 0, is the unsigned L; the rest are signed, so 196 in the buffer
  // means -60. Compared as unsigned, a value of -1 against 0 would look 255 apart.
  auto sample = [](const uint8_t* p, int i) { return i % 3 ? int(int8_t(p[i])) : int(p[i]); };
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(sample(back, i), sample(in, i), 3) << i;
}
