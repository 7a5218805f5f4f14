// The PSD writer: PackBits packets, record layout, round trips, and files
// read back by PIL, ImageMagick and exiftool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "record/ieicc.h"
#include "psdtest.h"

using namespace psdtest;
using rastertest::FromBitmap;
using rastertest::PilDecodeOne;
using rastertest::SamePicture;

namespace {

// Absolute path to ImageMagick's convert, so the 16-bit check needs that program installed at this
// place.
constexpr const char* kConvert = "/usr/bin/convert";

// A test picture in each format (alpha partially transparent when asked).
void Make(TIEBitmap& B, TIEPixelFormat F, int W = 37, int H = 23, bool Alpha = false) {
  // The base picture is drawn first and converted afterwards, so the formats all start from the
  // same content.
  codectest::Picture(B, W, H, 11);
  if (F == ie16g || F == ie48RGB) {
    B.SetPixelFormat(F);
    // Low bytes of their own, so a lost byte shows.
    for (int y = 0; y < H; ++y) {
      // Stepping by two touches the even bytes, which are the low halves of the samples on a
      // little-endian host. For y = 1, i = 4 the byte becomes 29. Without this, low bytes that
      // merely follow from an 8-bit source could hide a swap or a loss.
      uint8_t* p = B.GetScanLine(y);
      for (int i = 0; i < B.RowLen(); i += 2) p[i] = uint8_t(i * 7 + y);
    }
  } else if (F != ie24RGB) {
    B.SetPixelFormat(F);
  }
  if (Alpha) {
    TIEBitmap& A = *B.AlphaChannel();
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) A.GetScanLine(y)[x] = uint8_t((x * 13 + y * 5) % 256);
    // The alpha values are written straight into the scan lines, so the flag is cleared by hand to
    // mark the channel as not fully opaque.
    A.Full = false;
  }
}

// Compares size and format first, because the byte count taken from A is then used on the rows of
// B as well. Alpha is not part of the result; callers compare the alpha bitmaps with a second
// call.
bool SamePixels(const TIEBitmap& A, const TIEBitmap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height() || A.PixelFormat() != B.PixelFormat()) return false;
  const int64_t n = IERowLength(A.Width(), A.BitCount(), 8);
  for (int y = 0; y < A.Height(); ++y)
    if (std::memcmp(A.GetScanLine(y), B.GetScanLine(y), size_t(n)) != 0) return false;
  // Indexed rows can match while their colours differ, so the 256 palette entries of 3 bytes are
  // compared too.
  if (A.PixelFormat() == ie8p && std::memcmp(A.GetPalette(), B.GetPalette(), 768) != 0) return false;
  return true;
}

// Offset of the first occurrence of Needle in Hay (npos when absent).
size_t Find(const std::vector<uint8_t>& Hay, const std::string& Needle, size_t From = 0) {
  // From must not exceed the size of Hay, since it is added to the begin iterator unchecked.
  // Needles may hold binary bytes, such as a resource signature followed by its two-byte id.
  auto it = std::search(Hay.begin() + ptrdiff_t(From), Hay.end(), Needle.begin(), Needle.end());
  return it == Hay.end() ? std::string::npos : size_t(it - Hay.begin());
}

}  // namespace

TEST(PsdWrite, PackBitsPackets) {
  struct TRow {
    std::vector<uint8_t> Row;
    std::vector<uint8_t> Packed;
  };
  std::vector<uint8_t> Run130(130, 9);
  // A run of n bytes has the header 257 - n and a literal of n bytes has n - 1. A packet covers at
  // most 128 bytes, so 130 nines become a run of 128 (header 129) and a rest of 2, which is too
  // short for a run and is stored as a literal with header 1.
  std::vector<uint8_t> Packed130 = {uint8_t(257 - 128), 9, 1, 9, 9};
  std::vector<uint8_t> Noise(300);
  // Neighbouring values differ by 7 modulo 256, so no run can form and the 300 bytes split into
  // literals of 128, 128 and 44, with headers 127, 127 and 43.
  for (size_t i = 0; i < Noise.size(); ++i) Noise[i] = uint8_t(i * 7);
  std::vector<uint8_t> PackedNoise = {127};
  PackedNoise.insert(PackedNoise.end(), Noise.begin(), Noise.begin() + 128);
  PackedNoise.push_back(127);
  PackedNoise.insert(PackedNoise.end(), Noise.begin() + 128, Noise.begin() + 256);
  PackedNoise.push_back(43);
  PackedNoise.insert(PackedNoise.end(), Noise.begin() + 256, Noise.end());
  // The third row has the shortest run that gets packed: four bytes give 257 - 4 = 253. The fourth
  // puts such a run between two single literals, and the last shows that an empty row yields no
  // packet at all.
  const std::vector<TRow> Rows = {
      {Run130, Packed130},
      {{5, 5, 6}, {2, 5, 5, 6}},       // runs of 2 and 3 stay literal
      {{4, 4, 4, 4}, {253, 4}},
      {{1, 2, 2, 2, 2, 3}, {0, 1, 253, 2, 0, 3}},
      {Noise, PackedNoise},
      {{}, {}},
  };
  for (const TRow& R : Rows) {
    std::vector<uint8_t> Out;
    PackBitsEncodeRow(R.Row.data(), R.Row.size(), Out);
    EXPECT_EQ(Out, R.Packed);
    std::vector<uint8_t> Back(R.Row.size());
    // The decoder's result is the number of bytes produced, not consumed: 130 for the first row,
    // whose packed form has 5 bytes.
    EXPECT_EQ(PackBitsDecodeRow(Out.data(), Out.size(), Back.data(), Back.size()), R.Row.size());
    EXPECT_EQ(Back, R.Row);
  }
}

TEST(PsdWrite, RoundTripEveryFormatPsdAndPsb) {
  for (TIEPixelFormat F : {ie1g, ie8p, ie8g, ie16g, ie24RGB, ieCMYK, ie48RGB, ieCIELab})
    for (bool Large : {false, true}) {
      SCOPED_TRACE(testing::Message() << "format " << F << (Large ? " PSB" : " PSD"));
      TIEBitmap B;
      // The 1-bit and the indexed pictures go without alpha here; the other formats carry a
      // partially transparent one.
      Make(B, F, 37, 23, F != ie1g && F != ie8p);
      TIOParams P;
      P.PSD_LargeDocumentFormat = Large;
      const auto Bytes = WritePsd(B, P);
      // The version follows the four-byte file signature: 1 stands for PSD and 2 for PSB.
      EXPECT_EQ(IEGetBE16(Bytes.data() + 4), Large ? 2 : 1);
      TRead R;
      ReadPsd(Bytes, R);
      ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
      EXPECT_TRUE(SamePixels(B, R.Bitmap));
      if (B.HasAlphaChannel()) {
        ASSERT_TRUE(R.Bitmap.HasAlphaChannel());
        EXPECT_TRUE(SamePixels(*B.GetAlphaChannel(), *R.Bitmap.GetAlphaChannel()));
      }
    }
}

TEST(PsdWrite, PilAndMagickReadOurFiles) {
  lmrtest::TempDir Dir;
  for (TIEPixelFormat F : {ie24RGB, ie8g, ie8p}) {
    SCOPED_TRACE(F);
    TIEBitmap B;
    Make(B, F, 41, 29, F == ie24RGB);
    TIOParams P;
    // The format number in the name keeps the files of the loop apart within the shared directory.
    const std::string File = Dir.file("w" + std::to_string(F) + ".psd");
    lmrtest::WriteFileBytes(File, WritePsd(B, P));
    EXPECT_TRUE(SamePicture(FromBitmap(B), PilDecodeOne(File)));
  }
  // 16-bit PSB through ImageMagick, every sample exact.
  TIEBitmap B;
  Make(B, ie48RGB);
  TIOParams P;
  P.PSD_LargeDocumentFormat = true;
  const std::string File = Dir.file("deep.psb");
  lmrtest::WriteFileBytes(File, WritePsd(B, P));
  // The [0] picks the first image of the file, which is the merged one. The output is headerless
  // RGB with the high byte first, so 37 x 23 pixels of 6 bytes give 5106 bytes.
  auto r = lmrtest::RunToolOk(kConvert, {File + "[0]", "-endian", "MSB", "-depth", "16", "rgb:-"});
  ASSERT_EQ(r.out.size(), size_t(37 * 23 * 6));
  for (int y = 0; y < 23; ++y) {
    const uint16_t* s = reinterpret_cast<const uint16_t*>(B.GetScanLine(y));
    for (int i = 0; i < 37 * 3; ++i) {
      // Byte offset of sample i in row y: a row has 111 samples, so row 1 starts at byte 222. The
      // casts to uint8_t below keep a signed char from spoiling the combined value.
      const size_t o = (size_t(y) * 37 * 3 + size_t(i)) * 2;
      ASSERT_EQ(s[i], (uint8_t(r.out[o]) << 8) | uint8_t(r.out[o + 1])) << "sample " << i << " row " << y;
    }
  }
}

TEST(PsdWrite, LayersReadBackByPilAndUs) {
  TIELayerList L;
  TIEImageLayer& Bg = L.AppendImageLayer();
  Make(Bg.Bitmap(), ie24RGB, 40, 30);
  Bg.Name = "Background";
  TIEImageLayer& Top = L.AppendImageLayer();
  Make(Top.Bitmap(), ie24RGB, 12, 9, true);
  Top.PosX = 5;
  Top.PosY = 7;
  Top.Name = "TenCharsXY";
  Top.Opacity = 0.5;
  Top.Visible = false;
  Top.Operation = ielScreen;
  TIEImageLayer& Mask = L.AppendImageLayer();
  // The mask follows the layer it belongs to. The writer stores it as channel -2 of that layer
  // instead of giving it a record, which is why the outside tools below count two layers.
  Mask.IsMask = true;
  Mask.PosX = 6;
  Mask.PosY = 8;
  Mask.Bitmap().Allocate(4, 3, ie8g);
  Mask.Bitmap().Fill(200);
  TIEBitmap Merged;
  Merged.Assign(Bg.Bitmap());
  TIOParams P;
  const auto Bytes = WritePsd(Merged, P, &L);

  // Record layout: the name with one padding byte of 1, the channel order
  // -1, 0, 1, 2, -2 and a 20-byte mask block.
  const size_t Name = Find(Bytes, std::string("\x0a") + "TenCharsXY");
  ASSERT_NE(Name, std::string::npos);
  EXPECT_EQ(Bytes[Name + 11], 1);
  // The blend signature and key come right after the channel list, which makes them a fixed point
  // in the record: opacity is 8 bytes on, the flags 10, the length of the extra data 12 and that
  // of the mask block 16.
  const size_t Blend = Find(Bytes, "8BIMscrn");
  ASSERT_NE(Blend, std::string::npos);
  EXPECT_EQ(Bytes[Blend + 8], 127);  // opacity 0.5
  EXPECT_EQ(Bytes[Blend + 10], 2);   // hidden
  EXPECT_EQ(IEGetBE32(Bytes.data() + Blend + 12), 20u + 4 + 4 + 12);  // mask, blend ranges, name
  EXPECT_EQ(IEGetBE32(Bytes.data() + Blend + 16), 20u);
  // Steps back from the blend signature over five channel entries of 6 bytes (id and 32-bit
  // length) and the 2-byte channel count, 32 bytes in all. A PSB has 64-bit channel lengths, so
  // this sum holds for a PSD alone.
  const size_t Count = Blend - 5 * 6 - 2;
  EXPECT_EQ(IEGetBE16(Bytes.data() + Count), 5);
  const int16_t Ids[5] = {-1, 0, 1, 2, -2};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(int16_t(IEGetBE16(Bytes.data() + Count + 2 + i * 6)), Ids[i]);

  TRead R;
  ReadPsd(Bytes, R, true);
  ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
  // Two records come back as three layers, because the reader turns the mask channel into a layer
  // of its own again.
  ASSERT_EQ(R.Layers.Count(), 3);
  TIEImageLayer& T = *R.Layers.ImageLayer(1);
  EXPECT_EQ(T.Name, "TenCharsXY");
  EXPECT_EQ(T.PosX, 5);
  EXPECT_EQ(T.PosY, 7);
  EXPECT_FALSE(T.Visible);
  EXPECT_EQ(T.Operation, ielScreen);
  EXPECT_TRUE(SamePixels(Top.Bitmap(), T.Bitmap()));
  EXPECT_TRUE(SamePixels(*Top.Bitmap().GetAlphaChannel(), *T.Bitmap().GetAlphaChannel()));
  TIEImageLayer& M = *R.Layers.ImageLayer(2);
  EXPECT_TRUE(M.IsMask);
  EXPECT_EQ(M.PosX, 6);
  // The last pixel of the 4 x 3 mask, so a wrong width or height would show as well.
  EXPECT_EQ(M.Bitmap().GetScanLine(2)[3], 200);

  // ImageMagick sees the layers with their places; PIL (which knows no
  // user masks) reads the file written without the mask.
  lmrtest::TempDir Dir;
  const std::string File = Dir.file("layers.psd");
  lmrtest::WriteFileBytes(File, Bytes);
  // Prints size and offset per image. The first entry is the merged image, followed by the two
  // layers.
  auto Geo = lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%g;", File});
  EXPECT_EQ(Geo.out, "40x30+0+0;40x30+0+0;12x9+5+7;");
  L.Delete(2);
  lmrtest::WriteFileBytes(File, WritePsd(Merged, P, &L));
  // The third field of a PIL layer is its box as left, top, right, bottom: 5 + 12 = 17 and 7 + 9 =
  // 16.
  auto Info = lmrtest::RunToolOk(lmrtest::kPython,
                                 {"-c",
                                  "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                                  "print(len(im.layers), *[l[0] for l in im.layers], *im.layers[1][2])\n",
                                  File});
  EXPECT_EQ(Info.out, "2 Background TenCharsXY 5 7 17 16\n");
  EXPECT_TRUE(SamePicture(FromBitmap(Merged), PilDecodeOne(File)));
}

TEST(PsdWrite, SectionsAndResourcesAsSpecified) {
  // No layers: an empty layer section (4 zero bytes, 8 in a PSB) and the
  // merged image marked real.
  for (bool Large : {false, true}) {
    TIEBitmap B;
    Make(B, ie24RGB, 3, 2);
    TIOParams P;
    P.PSD_HasMergedImage = false;
    P.PSD_LargeDocumentFormat = Large;
    const auto Bytes = WritePsd(B, P);
    // With no layers to fall back on, the writer sets the caller's parameter back to true.
    EXPECT_TRUE(P.PSD_HasMergedImage);
    // The header has 26 bytes and the colour mode section of an RGB file is just its zero length,
    // so the resource length stands at offset 30. Skipping that field and the resources leads to
    // the layer section.
    const size_t Res = 26 + 4;
    const size_t Layers = Res + 4 + IEGetBE32(Bytes.data() + Res);
    EXPECT_EQ(IEGetBE32(Bytes.data() + Layers), 0u);
    if (Large) {
      EXPECT_EQ(IEGetBE32(Bytes.data() + Layers + 4), 0u);
    }
  }
  // Indexed: resource 1047 only when index 255 marks exactly the
  // transparent pixels.
  for (bool Marked : {false, true}) {
    TIEBitmap B;
    B.Allocate(4, 1, ie8p);
    // Index 255 is present in both passes; what changes is whether alpha is 0 at exactly those two
    // pixels.
    const uint8_t Px[4] = {0, 255, 3, 255};
    std::memcpy(B.GetScanLine(0), Px, 4);
    if (Marked) {
      TIEBitmap& A = *B.AlphaChannel();
      const uint8_t Al[4] = {255, 0, 255, 0};
      std::memcpy(A.GetScanLine(0), Al, 4);
    }
    TIOParams P;
    const auto Bytes = WritePsd(B, P);
    EXPECT_EQ(IEGetBE32(Bytes.data() + 26), 768u);
    // The id bytes 04 17 are 4 * 256 + 23 = 1047.
    const bool Has1047 = Find(Bytes, std::string("8BIM\x04\x17", 6)) != std::string::npos;
    EXPECT_EQ(Has1047, Marked);
    TRead R;
    ReadPsd(Bytes, R);
    ASSERT_TRUE(R.Out.Ok);
    EXPECT_EQ(R.Bitmap.HasAlphaChannel(), Marked);
  }
  // A bitmap-mode document with layers: layer info of length 0.
  {
    TIEBitmap B;
    Make(B, ie1g, 9, 4);
    TIELayerList L;
    L.AppendImageLayer().Bitmap().Assign(B);
    TIOParams P;
    const auto Bytes = WritePsd(B, P, &L);
    // Colour mode length at 26 (zero for this format), resource length at 30, then the resources
    // themselves.
    const size_t Layers = 26 + 4 + 4 + IEGetBE32(Bytes.data() + 30);
    EXPECT_EQ(IEGetBE32(Bytes.data() + Layers), 8u);      // section: info length and global mask
    EXPECT_EQ(IEGetBE32(Bytes.data() + Layers + 4), 0u);  // no layer records
  }
  // An unwritable format fails with the aborting flag.
  {
    TIEBitmap B(3, 3, ie32f);
    TIOParams P;
    TOutcome Out;
    WritePsd(B, P, nullptr, &Out);
    EXPECT_FALSE(Out.Ok);
    EXPECT_NE(Out.Reason.find("cannot be written"), std::string::npos);
  }
}

TEST(PsdWrite, WithoutMergedImageTheStoredImageIsWhite) {
  TIELayerList L;
  Make(L.AppendImageLayer().Bitmap(), ie24RGB, 5, 4);
  TIEBitmap B;
  Make(B, ie24RGB, 5, 4);
  TIOParams P;
  P.PSD_HasMergedImage = false;
  const auto Bytes = WritePsd(B, P, &L);
  TRead R;
  // Set to the opposite of what was written, so the check below proves that the reader took the
  // value from the file.
  R.Params.PSD_HasMergedImage = true;
  ReadPsd(Bytes, R, false);
  ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
  EXPECT_FALSE(R.Params.PSD_HasMergedImage);
  // Asked for the merged image alone, the reader still reads the layers.
  EXPECT_EQ(R.Layers.Count(), 1);
  {
    // The merged image stored is plain white: read it as if it were real.
    auto Copy = Bytes;
    const size_t Ver = Find(Copy, std::string("8BIM\x04\x21", 6));
    ASSERT_NE(Ver, std::string::npos);
    // Skips the signature, the id, the empty name, the data length and the version number to reach
    // the flag byte, 16 bytes on.
    Copy[Ver + 4 + 2 + 2 + 4 + 4] = 1;  // pretend the merged image is real
    TRead M;
    ReadPsd(Copy, M, false);
    ASSERT_TRUE(M.Out.Ok);
    EXPECT_EQ(M.Bitmap.GetPixelRGB(2, 2), IECreateRGB(255, 255, 255));
  }
}

TEST(PsdWrite, MetadataReadBackByExiftool) {
  TIEBitmap B;
  Make(B, ie24RGB, 8, 8);
  TIOParams P;
  P.SetDpiX(300);
  P.SetDpiY(300);
  P.SetXMP_Info(
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:format>image/psd</dc:format>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>");
  P.IPTC_Info.AddStringItem(2, 120, "a caption");
  P.EXIF_Make = "TestMaker";
  P.EXIF_HasEXIFData = true;
  P.InputICCProfile().Assign_sRGBProfile();
  lmrtest::TempDir Dir;
  const std::string File = Dir.file("meta.psd");
  lmrtest::WriteFileBytes(File, WritePsd(B, P));
  auto r = lmrtest::RunToolOk("exiftool", {"-s", "-XResolution", "-Format", "-Caption-Abstract", "-Make",
                                           "-ProfileDescription", File});
  // The -s option pads tag names to a fixed column, so the spaces are part of the match.
  EXPECT_NE(r.out.find("XResolution                     : 300"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("image/psd"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a caption"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TestMaker"), std::string::npos) << r.out;
  // Looks for the tag name alone, which is printed when the tag exists; its text is not checked.
  EXPECT_NE(r.out.find("ProfileDescription"), std::string::npos) << r.out;
  // And by us.
  TRead R;
  ReadPsd(lmrtest::ReadFileBytes(File), R);
  ASSERT_TRUE(R.Out.Ok);
  EXPECT_EQ(R.Params.DpiX(), 300);
  EXPECT_EQ(R.Params.EXIF_Make, "TestMaker");
  ASSERT_GE(R.Params.IPTC_Info.Count(), 1);
  // The reader may return more than one item, so the caption is expected in the last; the count
  // check above keeps the index from going negative.
  EXPECT_EQ(R.Params.IPTC_Info.GetStrings(R.Params.IPTC_Info.Count() - 1), "a caption");
  EXPECT_EQ(R.Params.InputICCProfile().RawLength(), P.InputICCProfile().RawLength());
}

TEST(PsdWrite, JpegThumbnailResource) {
  TIEBitmap B;
  Make(B, ie24RGB, 40, 30);
  TIOParams P;
  P.EXIF_Bitmap = std::make_unique<TIEBitmap>();
  Make(*P.EXIF_Bitmap, ie24RGB, 16, 12);
  const auto Bytes = WritePsd(B, P);
  const size_t At = Find(Bytes, std::string("8BIM\x04\x0c", 6));
  ASSERT_NE(At, std::string::npos);
  // The data starts after signature (4), id (2), empty name (2) and length (4).
  const uint8_t* d = Bytes.data() + At + 12;
  EXPECT_EQ(IEGetBE32(d), 1u);
  EXPECT_EQ(IEGetBE32(d + 4), 16u);
  EXPECT_EQ(IEGetBE32(d + 8), 12u);
  // Bytes per row of the uncompressed thumbnail: 16 pixels of 3 bytes are 48, already a multiple
  // of four.
  EXPECT_EQ(IEGetBE32(d + 12), 48u);
  EXPECT_EQ(IEGetBE16(d + 24), 24);
  // The JPEG stream begins after the 28-byte thumbnail header, with its start-of-image marker FF
  // D8.
  EXPECT_EQ(d[28], 0xFF);
  EXPECT_EQ(d[29], 0xD8);
  // With GetThumbnail the thumbnail is the image.
  TRead R;
  R.Params.SetGetThumbnail(true);
  ReadPsd(Bytes, R);
  ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
  // The width is 16 rather than 40, so the main image was not the one returned; the thumbnail is
  // also still kept in the parameters.
  EXPECT_EQ(R.Bitmap.Width(), 16);
  ASSERT_TRUE(R.Params.EXIF_Bitmap);
  EXPECT_EQ(R.Params.EXIF_Bitmap->Height(), 12);
}
