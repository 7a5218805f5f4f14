// Windowing against dcm2pnm, palettes, nested sequences against dcmdump, the
// frame count, and the settings of the reader.
#include <gtest/gtest.h>

#include <cstring>

#include "codecs/dicom/iedicomread.h"
#include "dicomhelpers.h"

using namespace dicomtest;

namespace {

// Our 16-bit (or 8-bit) grey output against dcm2pnm's 8-bit one: the worst
// difference.
int WorstAgainst(const TIEBitmap& B, const std::vector<uint32_t>& Ref) {
  int worst = 0;
  for (int y = 0; y < B.Height(); ++y)
    for (int x = 0; x < B.Width(); ++x) {
      const uint8_t* r = B.GetScanLine(y);
      // Scales 16 bits to 8 with truncation: 32768 * 255 / 65535 gives 127. The cut alone can put
      // a pixel one step away from a rounded reference.
      const int ours = B.PixelFormat() == ie16g ? reinterpret_cast<const uint16_t*>(r)[x] * 255 / 65535 : r[x];
      worst = std::max(worst, std::abs(ours - (int)Ref[(size_t)y * B.Width() + x]));
    }
  return worst;
}

// Loads each fixture with iedrAdjust, which applies the window to the pixels, and compares the
// result with the picture dcm2pnm renders from the same file.
TEST(DicomWindow, WindowsAgreeWithDcm2pnm) {
  lmrtest::TempDir dir;
  struct TCase {
    const char* Why;
    TFixture Image;
    std::vector<std::string> Window;  // dcm2pnm options
  };
  TFixture ct;
  ct.W = 40, ct.H = 20, ct.BA = 16, ct.BS = 12, ct.Signed = 1;
  // Intercept, slope, window centre and width. The centre and width must stay equal to those
  // passed to dcm2pnm with +Ww below.
  ct.Extra = "(0028,1052) DS [-1024]\n(0028,1053) DS [1]\n(0028,1050) DS [-300]\n(0028,1051) DS [1500]\n";
  TFixture plain = ct;
  // Without window tags the reader has to measure the pixel range, which is what +Wm asks of
  // dcm2pnm.
  plain.Extra = "";
  TFixture mono1;
  mono1.W = 30, mono1.H = 10, mono1.Photo = "MONOCHROME1";
  TFixture zeroWidth = plain;
  // The window tags are present, but a width of 0 must lead to the same result as having none.
  zeroWidth.Extra = "(0028,1050) DS [100]\n(0028,1051) DS [0]\n";
  const std::vector<TCase> cases = {
      {"window of the data set", ct, {"+Ww", "-300", "1500"}},
      {"measured window", plain, {"+Wm"}},
      {"MONOCHROME1, measured", mono1, {"+Wm"}},
      {"width 0 counts as none", zeroWidth, {"+Wm"}},
  };
  int n = 0;
  for (const TCase& c : cases) {
    const std::string path = MakeDicom(dir, c.Image, "w" + std::to_string(n++));
    std::vector<std::string> args = c.Window;
    // The order for dcm2pnm is options, then input, then output.
    args.insert(args.begin(), "-q");
    args.push_back(path);
    // The same file is overwritten in each case, so it has to be read before the next case runs.
    args.push_back(dir.file("ref.pgm"));
    lmrtest::RunToolOk("dcm2pnm", args);
    TLoad L;
    LoadFile(L, path, 0, iedrAdjust);
    ASSERT_TRUE(L.Ok()) << c.Why << ": " << L.Progress.Reason;
    // One grey level is allowed for the different rounding of the two programs.
    EXPECT_LE(WorstAgainst(L.Bitmap, ReadPnm(dir.file("ref.pgm"))), 1) << c.Why;
  }
}

TEST(DicomWindow, StrategiesAndSetBlackWhite) {
  lmrtest::TempDir dir;
  TFixture s;
  s.W = 16, s.H = 4, s.BA = 16, s.BS = 12;
  s.Extra = "(0028,1052) DS [-1024]\n";
  const std::string unsignedPath = MakeDicom(dir, s, "u");
  // This setting is shared by the whole process. It is set to measuring again before the ASSERT
  // below, which could otherwise leave the test with the strategy still changed.
  IEDicomSettings().DICOMWindowingStrategy = iewsCalculateFromBitsStored;
  TLoad L;
  LoadFile(L, unsignedPath, 0, iedrAdjust);
  IEDicomSettings().DICOMWindowingStrategy = iewsCalculateFromActualPixels;
  ASSERT_TRUE(L.Ok());
  // Centre 2047.5 and width 4095 of the stored range: stored s maps to s / 4094.
  for (int x = 0; x < s.W; ++x) {
    const uint32_t v = SourceSample(s, x);
    // The intercept is applied before the window, so stored values up to 1024 become black. The
    // largest, 4095, becomes 3071 and is expected as 3071 / 4094 * 65535, cut to 49159.
    const double modality = std::clamp((double)v - 1024, 0.0, 4094.0);
    EXPECT_EQ(reinterpret_cast<const uint16_t*>(L.Bitmap.GetScanLine(0))[x], (uint16_t)(modality / 4094 * 65535)) << x;
  }
  s.Signed = 1;
  s.Extra = "(0028,1052) DS [-1024]\n(0028,1050) DS [40]\n(0028,1051) DS [400]\n";
  TLoad B;
  LoadFile(B, MakeDicom(dir, s, "s"), 0, iedrSetBlackWhite);
  ASSERT_TRUE(B.Ok());
  // Two shifts add up: 2048 moves signed 12-bit samples to start at 0, and 1024 undoes the
  // intercept of -1024. A windowed value m therefore appears in the bitmap as m + 3072.
  EXPECT_EQ(B.Params.DICOM_WindowCenterOffset, 2048 + 1024);
  // The pixels stay as stored in this mode, and the window is handed over as two limits: centre 40
  // moves to 3112, and half the width of 400 on either side gives 2912 and 3312.
  EXPECT_EQ(B.Bitmap.BlackValue, 40 + 3072 - 200);
  EXPECT_EQ(B.Bitmap.WhiteValue, 40 + 3072 + 200);
}

// Signed and unsigned grey data as JPEG 2000 (gdcmconv --j2k) reach the
// windowing as the native data do: the same pixels and black and white
// values as the native file in both range modes, and the same windowed
// pixels as gdcmconv's own decoding of the JPEG 2000 file back to native
// data (--raw; it writes 16 bits stored for 12, which moves the stored
// values that the black and white mode keeps).
TEST(DicomWindow, JpegTwoThousandFramesWindowAsNativeOnes) {
  lmrtest::TempDir dir;
  TFixture ct;
  ct.W = 40, ct.H = 20, ct.BA = 16, ct.BS = 16, ct.Signed = 1;
  ct.Extra = "(0028,1052) DS [-1024]\n(0028,1053) DS [1]\n(0028,1050) DS [40]\n(0028,1051) DS [400]\n";
  TFixture ct12 = ct;
  ct12.BS = 12;
  ct12.Extra = "(0028,1052) DS [-1024]\n(0028,1050) DS [-300]\n(0028,1051) DS [1500]\n";
  // With no window tags the range is measured, so a sample decoded with the wrong sign would also
  // shift the window.
  TFixture measured = ct12;
  measured.Extra = "";
  TFixture signed8;
  // The size stays above that at which gdcmconv fails, as noted in dicomread_test.cpp.
  signed8.W = 24, signed8.H = 16, signed8.Signed = 1;
  TFixture mono1 = measured;
  // Unsigned data, to cover the inversion of MONOCHROME1 without the shift of signed samples.
  mono1.Signed = 0, mono1.Photo = "MONOCHROME1";
  const std::pair<const char*, TFixture> cases[] = {{"signed 16-bit CT, its window", ct},
                                                    {"signed 12-bit, its window", ct12},
                                                    {"signed 12-bit, measured", measured},
                                                    {"signed 8-bit, measured", signed8},
                                                    {"12-bit MONOCHROME1, measured", mono1}};
  int n = 0;
  for (const auto& [why, image] : cases) {
    const std::string name = "c" + std::to_string(n++);
    const std::string native = MakeDicom(dir, image, name);
    const std::string j2k = dir.file(name + "-j2k.dcm"), raw = dir.file(name + "-raw.dcm");
    lmrtest::RunToolOk("gdcmconv", {"--j2k", native, j2k});
    // The raw file is made from the JPEG 2000 one, not from the native file, so it carries what
    // gdcmconv decodes from the codestream.
    lmrtest::RunToolOk("gdcmconv", {"--raw", j2k, raw});
    for (TIEDicomRange range : {iedrAdjust, iedrSetBlackWhite}) {
      const std::string what = std::string(why) + (range == iedrAdjust ? ", adjusted" : ", black and white");
      // N is the native file, J the JPEG 2000 one and R the one converted back; N is the reference
      // for both others.
      TLoad N, J, R;
      LoadFile(N, native, 0, range);
      LoadFile(J, j2k, 0, range);
      LoadFile(R, raw, 0, range);
      ASSERT_TRUE(N.Ok() && J.Ok() && R.Ok()) << what << ": " << N.Progress.Reason << J.Progress.Reason << R.Progress.Reason;
      for (const TLoad* other : {&J, &R}) {
        // R must load in both modes, but its pixels and limits are compared in the adjusted mode
        // alone.
        if (other == &R && range != iedrAdjust) continue;
        ASSERT_EQ(other->Bitmap.PixelFormat(), N.Bitmap.PixelFormat()) << what;
        ASSERT_EQ(other->Bitmap.Width(), N.Bitmap.Width()) << what;
        // Counts the rows that differ, so a broken decode gives one message per file and mode.
        int differ = 0;
        for (int y = 0; y < N.Bitmap.Height(); ++y)
          differ += std::memcmp(N.Bitmap.GetScanLine(y), other->Bitmap.GetScanLine(y), (size_t)N.Bitmap.RowLen()) != 0;
        EXPECT_EQ(differ, 0) << what << (other == &J ? ": JPEG 2000" : ": gdcmconv --raw") << " rows differ";
        EXPECT_EQ(other->Bitmap.BlackValue, N.Bitmap.BlackValue) << what;
        EXPECT_EQ(other->Bitmap.WhiteValue, N.Bitmap.WhiteValue) << what;
        EXPECT_EQ(other->Params.DICOM_WindowCenterOffset, N.Params.DICOM_WindowCenterOffset) << what;
      }
    }
  }
}

// A 16-bit codestream in a data set of 12 bits stored: the samples are the
// codestream's own (0, 37, 74, ...), not rescaled from 12 bits; gdcmconv
// decodes the same.
TEST(DicomWindow, JpegTwoThousandOfItsOwnPrecision) {
  const std::string j2k = lmrtest::FixturePath("dicom/dicom-j2k-prec16-bitsstored12.dcm");
  lmrtest::TempDir dir;
  // The decoding by gdcmconv is loaded through the same reader and compared in both range modes.
  lmrtest::RunToolOk("gdcmconv", {"--raw", j2k, dir.file("raw.dcm")});
  for (TIEDicomRange range : {iedrSetBlackWhite, iedrAdjust}) {
    TLoad J, R;
    LoadFile(J, j2k, 0, range);
    LoadFile(R, dir.file("raw.dcm"), 0, range);
    ASSERT_TRUE(J.Ok() && R.Ok()) << J.Progress.Reason << R.Progress.Reason;
    ASSERT_EQ(J.Bitmap.PixelFormat(), ie16g);
    for (int y = 0; y < J.Bitmap.Height(); ++y)
      ASSERT_EQ(std::memcmp(J.Bitmap.GetScanLine(y), R.Bitmap.GetScanLine(y), (size_t)J.Bitmap.RowLen()), 0) << y;
    // The sample values can be named just in the mode that keeps them; the adjusted mode maps them
    // through the window.
    if (range != iedrSetBlackWhite) continue;
    const uint16_t* row = reinterpret_cast<const uint16_t*>(J.Bitmap.GetScanLine(0));
    // Rescaling from 12 to 16 bits would have turned 37 into about 592.
    EXPECT_EQ(std::vector<int>(row, row + 3), (std::vector<int>{0, 37, 74}));
  }
}

TEST(DicomWindow, PaletteColourThroughItsMaps) {
  lmrtest::TempDir dir;
  const std::string lut = dir.file("lut.raw"), seg = dir.file("seg.raw");
  std::string red, segs;
  for (int i = 0; i < 256; ++i) red += std::string{(char)0, (char)(255 - i)};  // 16-bit entries (255 - i) << 8
  // Discrete [0] then linear to 65535 over 255 entries.
  for (uint16_t w : {0, 1, 0, 1, 255, 65535}) segs += std::string{(char)w, (char)(w >> 8)};
  lmrtest::WriteFileBytes(lut, red);
  lmrtest::WriteFileBytes(seg, segs);
  TFixture s;
  s.W = 16, s.H = 16, s.Photo = "PALETTE COLOR";
  // Each descriptor says 256 entries, first mapped value 0, 16 bits per entry. The segmented map
  // has to expand to the same count: one discrete entry and 255 linear ones. Red has a plain map,
  // blue a segmented one and green both.
  s.Extra = "(0028,1101) US 256\\0\\16\n(0028,1102) US 256\\0\\16\n(0028,1103) US 256\\0\\16\n"
            "(0028,1201) OW =" + lut + "\n(0028,1202) OW =" + lut + "\n(0028,1222) OW =" + seg + "\n"
            "(0028,1223) OW =" + seg + "\n";
  // The segmented green map wins over the plain one read before it.
  TLoad L;
  LoadFile(L, MakeDicom(dir, s, "pal"), 0, iedrAdjust);
  ASSERT_TRUE(L.Ok()) << L.Progress.Reason;
  ASSERT_EQ(L.Bitmap.PixelFormat(), ie24RGB);
  for (int x = 0; x < s.W; ++x) {
    const uint32_t v = SourceSample(s, x);
    const TRGB p = reinterpret_cast<const TRGB*>(L.Bitmap.GetScanLine(0))[x];
    // Dividing by 257 takes 16 bits to 8, as 65535 / 257 is 255. For v = 41 the entry is 214 << 8
    // = 54784, which gives 213.
    EXPECT_EQ(p.r, (uint8_t)(((255 - v) << 8) / 257)) << x;
    // The linear segment rises by 65535 / 255 = 257 per entry, so the blue result is v itself.
    EXPECT_EQ(p.b, (uint8_t)((v == 0 ? 0 : v * 65535 / 255) / 257)) << x;
  }
}

// Nested sequences, with defined and with undefined lengths, as dcmdump
// lists them.
TEST(DicomTags, NestedSequencesAsDcmdumpShowsThem) {
  lmrtest::TempDir dir;
  const std::string dump = dir.file("sq.dump"), defined = dir.file("def.dcm"), undefined = dir.file("undef.dcm");
  // One item holds a window and an inner sequence of three items: a name, an ID and nothing. The
  // patient name occurs both inside and at the top level, which the searches below depend on.
  lmrtest::WriteFileBytes(dump, std::string(
      "(0002,0010) UI =LittleEndianExplicit\n(0008,0016) UI =SecondaryCaptureImageStorage\n(0008,0018) UI [1.2.3]\n"
      "(0028,3110) SQ (Sequence with undefined length)\n(fffe,e000) na (Item with undefined length)\n"
      "(0028,1050) DS [300]\n(0028,1051) DS [600]\n(0040,a730) SQ (Sequence with undefined length)\n"
      "(fffe,e000) na (Item with undefined length)\n(0010,0010) PN [Inner^Name]\n(fffe,e00d) na (ItemDelimitationItem)\n"
      "(fffe,e000) na (Item with undefined length)\n(0010,0020) LO [ID2]\n(fffe,e00d) na (ItemDelimitationItem)\n"
      "(fffe,e000) na (Item with undefined length)\n(fffe,e00d) na (ItemDelimitationItem)\n"
      "(fffe,e0dd) na (SequenceDelimitationItem)\n(fffe,e00d) na (ItemDelimitationItem)\n"
      "(fffe,e0dd) na (SequenceDelimitationItem)\n(0010,0010) PN [Outer]\n"));
  lmrtest::RunToolOk("dump2dcm", {dump, defined});
  // The option -e writes sequences and items with undefined length, so the reader has to find
  // their ends by the delimiters instead of by a length.
  lmrtest::RunToolOk("dcmconv", {"-e", defined, undefined});
  for (const std::string& path : {defined, undefined}) {
    TLoad L;
    // The data set has no pixel data, so it is loaded as a preview.
    LoadFile(L, path, 0, iedrAdjust, true);
    ASSERT_TRUE(L.Ok()) << path;
    TIEDicomTags& T = L.Params.DICOM_Tags();
    // Text of odd length is padded with a blank, and the reader keeps it: five letters come back
    // as six characters.
    EXPECT_EQ(T.GetTagString(0x0010, 0x0010), "Outer ");
    auto* voi = T.GetTagChildren(0x0028, 0x3110);
    ASSERT_NE(voi, nullptr) << path;
    ASSERT_EQ(voi->size(), 1u);
    auto* content = (*voi)[0]->GetTagChildren(0x0040, 0xA730);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->size(), 3u) << "an empty item is an empty list";
    int i = -1;
    TIEDicomTags* where = T.FindNestedTag(0x0010, 0x0020, i);
    // The search must return the inner list that holds the tag, here the second item two levels
    // down, since i counts within that list.
    ASSERT_EQ(where, (*content)[1].get());
    EXPECT_EQ(where->GetTagString(i), "ID2 ");
    // Pre-order: the top-level tag stands before the sequence.
    EXPECT_EQ(T.FindNestedTag(0x0010, 0x0010, i), &T);
    // Given a list to start from, the search stays below it and finds the inner name instead of
    // the outer one.
    EXPECT_EQ(T.FindNestedTag(0x0010, 0x0010, i, (*voi)[0].get()), (*content)[0].get());
  }
}

TEST(DicomTags, FrameCountKeptImageTagAndContentTest) {
  lmrtest::TempDir dir;
  TFixture s;
  s.Frames = 10;
  const std::string path = MakeDicom(dir, s, "ten");
  // The count reads from the current position and goes back to it.
  std::vector<uint8_t> shifted(5, 0);
  const std::vector<uint8_t> file = lmrtest::ReadFileBytes(path);
  shifted.insert(shifted.end(), file.begin(), file.end());
  TIEMemStream f(shifted.data(), (int64_t)shifted.size());
  f.SetPosition(5);
  EXPECT_TRUE(IsDicomStream(f));
  EXPECT_EQ(DicomImageCount(f), 10);
  // The position is checked after both calls, so neither the content test nor the count may move
  // it.
  EXPECT_EQ(f.Position(), 5);
  EXPECT_EQ(DicomFileImageCount(path), 10);
  TLoad last;
  LoadFile(last, path, 99);
  ASSERT_TRUE(last.Ok());
  // An index beyond the end loads the last frame: 99 becomes 9 with ten frames.
  EXPECT_EQ(last.Params.ImageIndex(), 9);

  // Another setting of the whole process, switched off again directly after the load so that later
  // loads do not keep their pixel tag.
  IEDicomSettings().DICOMKeepMainImageTag = true;
  TLoad kept;
  LoadFile(kept, path, 0, iedrAdjust, true);
  IEDicomSettings().DICOMKeepMainImageTag = false;
  const TIEDicomTag* px = kept.Params.DICOM_Tags().GetTag(0x7FE0, 0x0010);
  ASSERT_NE(px, nullptr);
  // The tag holds the pixels of the whole file, not of one frame: 9 * 6 * 10 = 540 bytes.
  EXPECT_EQ(px->DataLen, s.W * s.H * 10);

  // Declared outside the block, so the stream and the progress record are gone when the frames are
  // used; the frames must not depend on them.
  std::vector<TDicomFrame> frames;
  {
    std::atomic<bool> ab{false};
    TProgressRec pr = TProgressRec::Silent(&ab);
    TFileStream g(path, fmOpenRead);
    frames = DicomReadFrames(g, pr);
  }
  ASSERT_EQ(frames.size(), 10u);
  // Each frame has its own parameters with its own index, which must match its place in the
  // vector.
  EXPECT_EQ(frames[7].Params->ImageIndex(), 7);
  EXPECT_EQ(frames[7].Bitmap->Width(), s.W);
}

}  // namespace
