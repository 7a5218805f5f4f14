// The DICOM writer and the tag injection, checked with the dcmtk tools:
// files dcmdump reads without a word, pixels as dcmj2pnm decodes them, the
// encoded image kept byte for byte by the injection, the file untouched when
// an injection fails.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>

#include "codecs/dicom/iedicomwrite.h"
#include "codecs/rewrite/rewritecheck.h"
#include "dicomhelpers.h"
#include "front/deroririo.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlexcept.h"
#include "record/iefiletypes.h"

using namespace dicomtest;

namespace {

// The pattern depends only on position, format and Seed, so frames filled with different seeds
// differ and a mixed-up frame order shows. The 1-bit case only sets bits and so needs rows that
// start out zero. The 8-bit case divides by W - 1, so W must be at least 2.
void Fill(TIEBitmap& B, int W, int H, TIEPixelFormat Pf, int Seed) {
  B.Allocate(W, H, Pf);
  for (int y = 0; y < H; ++y) {
    uint8_t* r = B.GetScanLine(y);
    for (int x = 0; x < W; ++x) {
      // The unsigned multiplication wraps modulo 2^32, which is well defined. The multiplier is
      // odd, so the lowest bit of the product is only the parity of the sum; the shift by 7 picks
      // better mixed bits for the 1-bit and 16-bit formats.
      const uint32_t v = (uint32_t)((x * 37 + y * 11 + Seed * 101) * 2654435761u >> 7);
      switch (Pf) {
        case ie1g: if (v & 1) r[x >> 3] |= (uint8_t)(0x80 >> (x & 7)); break;
        // A ramp from 0 to 255 across the row, then changed by the seed. With W = 13, x = 1 gives
        // 255 / 12 = 21, and seed 1 turns that into 21 ^ 16 = 5.
        case ie8g: r[x] = (uint8_t)(x * 255 / (W - 1)); r[x] = (uint8_t)(r[x] ^ (Seed * 16)); break;
        case ie16g: reinterpret_cast<uint16_t*>(r)[x] = (uint16_t)v; break;
        // Bytes lie in memory as blue, green, red; Expected turns them round to the R, G, B order
        // of a PPM file.
        default: r[3 * x] = (uint8_t)(x * 8 + Seed), r[3 * x + 1] = (uint8_t)(y * 16), r[3 * x + 2] = (uint8_t)(200 - x); break;
      }
    }
  }
}

// Value of pixel (x, y) as dcmj2pnm writes it (8 bits, 16 bits, or R, G, B).
std::vector<uint32_t> Expected(const TIEBitmap& B, int x, int y) {
  const uint8_t* r = B.GetScanLine(y);
  switch (B.PixelFormat()) {
    // The leftmost pixel is the highest bit, as in Fill: x = 10 reads byte 1 and shifts it right
    // by 5.
    case ie1g: return {((r[x >> 3] >> (7 - (x & 7))) & 1) ? 1u : 0u};
    case ie8g: return {r[x]};
    case ie16g: return {reinterpret_cast<const uint16_t*>(r)[x]};
    default: return {r[3 * x + 2], r[3 * x + 1], r[3 * x]};
  }
}

// Tolerance is the largest difference allowed for a single sample. Zero also marks the row as
// lossless, which switches on the pixel comparison with our own reader.
struct TCase {
  TIEPixelFormat Pf;
  TIEDicomCompression Compression;
  const char* Syntax;  // expected transfer syntax
  int Tolerance;
};

// Each row writes three frames, then checks the file from two sides: dcmtk decodes every sample,
// and our reader loads each frame by its index. The expected syntax is the one actually written,
// not always the one asked for: the implicit request for 8-bit gray and iedcLSJPEG1 for 16-bit
// gray both have to end up as explicit little endian.
TEST(DicomWrite, FramesAreReadByDcmtkAsWritten) {
  const std::vector<TCase> cases = {
      {ie1g, iedcUncompressed, "1.2.840.10008.1.2.1", 0},
      {ie1g, iedcRLE, "1.2.840.10008.1.2.1", 0},  // RLE codes bytes: 1-bit stays uncompressed
      {ie8g, iedcUncompressed_Implicit, "1.2.840.10008.1.2.1", 0},
      {ie8g, iedcRLE, "1.2.840.10008.1.2.5", 0},
      {ie8g, iedcJPEG, "1.2.840.10008.1.2.4.50", 12},
      {ie16g, iedcUncompressed, "1.2.840.10008.1.2.1", 0},
      {ie16g, iedcUncompressed_BE, "1.2.840.10008.1.2.2", 0},
      {ie16g, iedcRLE, "1.2.840.10008.1.2.5", 0},
      {ie16g, iedcLSJPEG1, "1.2.840.10008.1.2.1", 0},
      {ie24RGB, iedcUncompressed, "1.2.840.10008.1.2.1", 0},
      {ie24RGB, iedcUncompressed_BE, "1.2.840.10008.1.2.2", 0},
      {ie24RGB, iedcRLE, "1.2.840.10008.1.2.5", 0},
      {ie24RGB, iedcJPEG, "1.2.840.10008.1.2.4.50", 24},
  };
  lmrtest::TempDir dir;
  // The odd sizes reach the padding cases. A 1-bit row of 13 pixels ends inside a byte, and three
  // 8-bit frames take 3 * 13 * 9 = 351 bytes, an odd number, while DICOM values have an even
  // length.
  const int W = 13, H = 9, Frames = 3;
  int n = 0;
  for (const TCase& c : cases) {
    const std::string what = std::to_string(c.Pf) + " as " + c.Syntax;
    const std::string path = dir.file("w" + std::to_string(n++) + ".dcm");
    TIEBitmap bitmaps[Frames];
    TIOParams params[Frames];
    // The holders carry pointers into the two arrays above, so bitmaps and params have to stay
    // alive and in place until DicomWriteFrames returns.
    std::vector<TIEImageHolder> frames;
    for (int f = 0; f < Frames; ++f) {
      Fill(bitmaps[f], W, H, c.Pf, f);
      params[f].SetDICOM_Compression(c.Compression);
      frames.push_back({&bitmaps[f], &params[f]});
    }
    {
      // The inner block ends the stream's life, so the file is complete and closed before the
      // tools open it.
      TFileStream out(path, fmCreate);
      std::atomic<bool> ab{false};
      TProgressRec pr = TProgressRec::Silent(&ab);
      DicomWriteFrames(out, frames, pr);
      ASSERT_FALSE(ab) << what;
    }
    // With -Un dcmdump prints UIDs as numbers in brackets instead of names, which is the form the
    // search for c.Syntax needs.
    const lmrtest::ToolResult dump = lmrtest::RunToolOk("dcmdump", {"-q", "-Un", path});
    EXPECT_EQ(ValidatorErrors(path), "") << what;
    EXPECT_NE(dump.out.find(std::string("[") + c.Syntax), std::string::npos) << what;
    // +Fa writes every frame to its own file, p.0, p.1 and so on, which the loop below opens by
    // index. The 16-bit format needs +opw, since +op would reduce the samples to 8 bits and the
    // exact comparison would fail.
    lmrtest::RunToolOk("dcmj2pnm", {"-q", "+Fa", c.Pf == ie16g ? "+opw" : "+op", path, dir.file("p")});
    for (int f = 0; f < Frames; ++f) {
      const std::vector<uint32_t> got = ReadPnm(dir.file("p." + std::to_string(f) + (c.Pf == ie24RGB ? ".ppm" : ".pgm")));
      int worst = 0;
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const std::vector<uint32_t> want = Expected(bitmaps[f], x, y);
          for (size_t k = 0; k < want.size(); ++k) {
            // ReadPnm gives one flat list with the samples of a pixel side by side. For RGB, pixel
            // (2, 1) starts at (1 * 13 + 2) * 3 = 45; for gray the factor is 1.
            uint32_t g = got[((size_t)y * W + x) * want.size() + k];
            if (c.Pf == ie1g) g = g != 0;  // dcmj2pnm shows set bits at half intensity
            // Both values become int before the subtraction; as unsigned numbers, 3 - 5 would wrap
            // to a huge value instead of giving a difference of 2.
            worst = std::max(worst, std::abs((int)g - (int)want[k]));
          }
        }
      EXPECT_LE(worst, c.Tolerance) << what << " frame " << f;
      // Our reader gives the same frames back.
      TLoad L;
      LoadFile(L, path, f);
      ASSERT_TRUE(L.Ok()) << what << ": " << L.Progress.Reason;
      // Lossy rows only have to load. For the exact ones a single column is enough here, because
      // the whole grid was already compared through dcmtk.
      if (c.Tolerance == 0) {
        ASSERT_EQ(L.Bitmap.PixelFormat(), c.Pf) << what;
        for (int y = 0; y < H; ++y) EXPECT_EQ(Expected(L.Bitmap, 5, y), Expected(bitmaps[f], 5, y)) << what;
      }
    }
  }
}

// Writes a data set into memory and follows the start of its bytes by hand, so the group length is
// checked against the real layout and not only through dcmdump, which reads the same bytes
// afterwards.
TEST(DicomWrite, MetaGroupLengthUidsAndTagsOnlyData) {
  lmrtest::TempDir dir;
  TIEBitmap b;
  Fill(b, 8, 8, ie8g, 0);
  TIOParams p;
  p.DICOM_Tags().SetTagString(0x0010, 0x0010, "Doe^John", true);
  // A bitmap is still passed to the writer, but with this flag off no pixel data element may
  // appear; the search for (7fe0,0010) below checks that.
  p.DICOM_ContainsImage = false;
  TMemoryStream ms;
  std::atomic<bool> ab{false};
  TProgressRec pr = TProgressRec::Silent(&ab);
  DicomWriteFrames(ms, {{&b, &p}}, pr);
  std::vector<uint8_t> bytes((size_t)ms.Size());
  // Writing leaves the position at the end of the stream, so it has to go back before the bytes
  // can be read.
  ms.SetPosition(0);
  ms.ReadBuffer(bytes.data(), (int64_t)bytes.size());
  // The file starts with a preamble of 128 bytes, then the four letters, so the first element
  // stands at 132.
  ASSERT_EQ(std::memcmp(&bytes[128], "DICM", 4), 0);
  // (0002,0000) UL 4 at 132: its value counts the rest of group 0002.
  ASSERT_EQ(IEGetLE16(&bytes[132]), 0x0002);
  // Tag, VR and short length take 8 bytes, which puts the value at 140 and the next element at
  // 144. A length of 180, for example, would make the data set start at 144 + 180 = 324, and the
  // tag found there must belong to another group.
  const uint32_t metaLen = IEGetLE32(&bytes[140]);
  EXPECT_NE(IEGetLE16(&bytes[144 + metaLen]), 0x0002);
  const std::string path = dir.file("tags.dcm");
  lmrtest::WriteFileBytes(path, bytes);
  const lmrtest::ToolResult dump = lmrtest::RunToolOk("dcmdump", {"-q", path});
  EXPECT_EQ(dump.err, "");
  EXPECT_EQ(dump.out.find("(7fe0,0010)"), std::string::npos);
  EXPECT_NE(dump.out.find("(0002,0003) UI [2.25."), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("(0008,0016) UI =SecondaryCaptureImageStorage"), std::string::npos);
}

// A row of 200 equal bytes is longer than one RLE run can hold, so the encoder has to split it. A
// control byte n above 128 repeats the next byte 257 - n times: 0x81 gives 128 and 0xB9 gives 72,
// together 200.
TEST(DicomWrite, RleRunsAreAtMost128) {
  TIEBitmap b(200, 1, ie8g);
  std::memset(b.GetScanLine(0), 0x5A, 200);
  TIOParams p;
  p.SetDICOM_Compression(iedcRLE);
  TMemoryStream ms;
  std::atomic<bool> ab{false};
  TProgressRec pr = TProgressRec::Silent(&ab);
  DicomWriteFrames(ms, {{&b, &p}}, pr);
  std::string s((size_t)ms.Size(), '\0');
  ms.SetPosition(0);
  ms.ReadBuffer(s.data(), (int64_t)s.size());
  EXPECT_NE(s.find("\x81\x5A\xB9\x5A"), std::string::npos);
}

// Frame b differs from a only in height and c only in pixel format, so each refusal can be tied to
// one cause. Reaching the line after the call means that no exception came, which is the failure
// here.
TEST(DicomWrite, FramesMustMatch) {
  TIEBitmap a, b, c;
  Fill(a, 10, 10, ie8g, 0);
  Fill(b, 10, 8, ie8g, 0);
  Fill(c, 10, 10, ie24RGB, 0);
  TIOParams pa, pb;
  for (auto [second, text] : {std::pair{&b, "Frame sizes do not match"}, std::pair{&c, "Frame pixel formats do not match"}}) {
    TMemoryStream ms;
    std::atomic<bool> ab{false};
    TProgressRec pr = TProgressRec::Silent(&ab);
    try {
      DicomWriteFrames(ms, {{&a, &pa}, {second, &pb}}, pr);
      ADD_FAILURE() << text;
    } catch (const EIEException& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
}

// Ordinary pictures saved through the component become secondary capture
// objects the validator accepts: new study, series and instance UIDs under
// the program's root, the file meta naming the same instance, a new
// instance on every save.
TEST(DicomWrite, OrdinaryImagesBecomeValidSecondaryCaptures) {
  lmrtest::TempDir dir;
  for (const TIEPixelFormat pf : {ie1g, ie8g, ie16g, ie24RGB}) {
    const std::string what = "format " + std::to_string(pf);
    TIEBitmap b;
    Fill(b, 17, 11, pf, 1);
    TDerorIrIO io(&b);
    std::string instances[2];
    // Both rounds save the same picture to the same path, the second replacing the first file. The
    // instance UID is therefore taken from the dump inside the loop and compared after it.
    for (std::string& instance : instances) {
      const std::string path = dir.file("sc.dcm");
      io.SaveToFile(path);
      ASSERT_FALSE(io.Aborting()) << what;
      EXPECT_EQ(ValidatorErrors(path), "") << what;
      const std::string dump = lmrtest::RunToolOk("dcmdump", {"-q", path}).out;
      EXPECT_EQ(DumpValue(dump, "0008,0016"), "=SecondaryCaptureImageStorage") << what;
      EXPECT_EQ(DumpValue(dump, "0008,0060"), "[OT]") << what;
      EXPECT_EQ(DumpValue(dump, "0008,0064"), "[WSD]") << what;
      // The last component has 1 to 19 digits and no leading zero, which UIDs do not allow. At its
      // longest the UID has 5 + 39 + 1 + 19 = 64 characters, exactly the DICOM limit.
      for (const char* uid : {"0008,0018", "0020,000d", "0020,000e"})
        EXPECT_TRUE(std::regex_match(DumpValue(dump, uid), std::regex(R"(\[2\.25\.323362119580333023173095050968907803099\.[1-9][0-9]{0,18}\])")))
            << what << " " << uid << "\n" << dump;
      instance = DumpValue(dump, "0008,0018");
      // The file meta group repeats the instance UID of the data set; two different values would
      // make the file contradict itself.
      EXPECT_EQ(DumpValue(dump, "0002,0003"), instance) << what;
    }
    EXPECT_NE(instances[0], instances[1]) << what;
  }
}

// A loaded DICOM file saved again keeps its patient, study and series; the
// object is a new instance (its pixels are coded anew), and a class other
// than secondary capture becomes one derived from it: the pixels written
// are the picture as shown, not the modality's stored values.
TEST(DicomWrite, ReSavedFilesKeepTheirIdentity) {
  // These elements go into both source files in dcmdump's text form. They are not compared with
  // this text later, but with a dump of the source.
  const std::string kept = "(0008,0020) DA [20240105]\n(0010,0020) LO [PID-7]\n(0020,000d) UI [1.2.826.0.1.3680043.2.1143.5]\n"
                           "(0020,000e) UI [1.2.826.0.1.3680043.2.1143.6]\n(0020,0013) IS [4]\n";
  // The sc row keeps its class, while the ct row has to change from CTImageStorage to secondary
  // capture. ImageType is the value expected after saving, not the one put into the source.
  struct TRow {
    const char* Name;
    std::string SopClass, Extra, ImageType;
    int Bits;
  } rows[] = {
      {"sc", "SecondaryCaptureImageStorage", "(0008,0060) CS [XC]\n", "(absent)", 8},
      {"ct", "CTImageStorage",
       "(0008,0008) CS [ORIGINAL\\PRIMARY\\AXIAL]\n(0008,0060) CS [CT]\n(0028,1052) DS [-1024]\n(0028,1053) DS [1]\n",
       "[DERIVED\\SECONDARY]", 16},
  };
  lmrtest::TempDir dir;
  for (const TRow& r : rows) {
    TFixture f;
    f.BA = f.BS = r.Bits;
    f.SopClass = r.SopClass;
    f.Extra = kept + r.Extra;
    const std::string source = MakeDicom(dir, f, r.Name);
    // Taken from the source before the component touches anything, so the comparisons below have a
    // reference that does not depend on our own reader.
    const std::string before = lmrtest::RunToolOk("dcmdump", {"-q", source}).out;
    TIEBitmap b;
    TDerorIrIO io(&b);
    ASSERT_TRUE(io.LoadFromFile(source)) << r.Name;
    const std::string path = dir.file(std::string(r.Name) + ".saved.dcm");
    io.SaveToFile(path);
    ASSERT_FALSE(io.Aborting()) << r.Name;
    EXPECT_EQ(ValidatorErrors(path), "") << r.Name;
    const std::string after = lmrtest::RunToolOk("dcmdump", {"-q", path}).out;
    // The modality (0008,0060) is among the kept values even when the class changes: the ct row
    // stays CT. The patient name is in neither kept nor Extra, so it is compared with whatever the
    // source dump shows.
    for (const char* tag : {"0008,0020", "0008,0060", "0010,0010", "0010,0020", "0020,000d", "0020,000e", "0020,0013"})
      EXPECT_EQ(DumpValue(after, tag), DumpValue(before, tag)) << r.Name << " " << tag;
    EXPECT_EQ(DumpValue(after, "0008,0016"), "=SecondaryCaptureImageStorage") << r.Name;
    EXPECT_EQ(DumpValue(after, "0008,0008"), r.ImageType) << r.Name;
    EXPECT_NE(DumpValue(after, "0008,0018"), DumpValue(before, "0008,0018")) << r.Name;
    EXPECT_EQ(DumpValue(after, "0002,0003"), DumpValue(after, "0008,0018")) << r.Name;
  }
}

// ---- injection ----

std::string PixelItems(lmrtest::TempDir& Dir, const std::string& Path) {
  const std::string w = Dir.file("items");
  // The folder is emptied first because the loop below reads until a number is missing; raw files
  // left by an earlier call would be taken for items of this file.
  lmrtest::RunTool("rm", {"-rf", w});
  lmrtest::RunToolOk("mkdir", {w});
  lmrtest::RunToolOk("dcmdump", {"-q", "+W", w, Path});
  std::string all;
  for (int i = 0; i < 8; ++i) {
    std::ifstream f(w + "/" + Path.substr(Path.rfind('/') + 1) + "." + std::to_string(i) + ".raw", std::ios::binary);
    if (!f) break;
    // The separator keeps the item borders in the result: items "ab" and "c" give "ab|c|", while
    // "a" and "bc" give "a|bc|". Without it, a changed split into fragments would compare as
    // equal.
    all += std::string(std::istreambuf_iterator<char>(f), {}) + "|";
  }
  return all;
}

TEST(DicomInject, NewTagsAroundTheUnchangedImage) {
  lmrtest::TempDir dir;
  TFixture s;
  s.W = 32, s.H = 16;
  // The three sources cover encapsulated JPEG, with fragments limited to 1 KB by +fs 1, implicit
  // VR made by +ti, and RLE. IN and OUT mark the places of the file names in the tool's arguments.
  for (const auto& [name, tool, args] :
       std::vector<std::tuple<const char*, const char*, std::vector<std::string>>>{
           {"jpeg", "dcmcjpeg", {"+eb", "+fs", "1", "IN", "OUT"}},
           {"implicit", "dcmconv", {"+ti", "IN", "OUT"}},
           {"rle", "dcmcrle", {"IN", "OUT"}}}) {
    const std::string path = MakeDicom(dir, s, name, tool, args);
    const std::string before = PixelItems(dir, path);
    TLoad L;
    LoadFile(L, path, 0, iedrSetBlackWhite, true);
    ASSERT_TRUE(L.Ok()) << name;
    // The tags loaded with the file are in L.Params, so the injection gets the whole set with one
    // value replaced, not a single tag on its own.
    L.Params.DICOM_Tags().SetTagString(0x0010, 0x0010, "Roe^Richard", true);
    ASSERT_TRUE(InjectDICOMTags(path, L.Params)) << name;
    const lmrtest::ToolResult dump = lmrtest::RunToolOk("dcmdump", {"-q", path});
    EXPECT_EQ(dump.err, "") << name;
    EXPECT_NE(dump.out.find("[Roe^Richard]"), std::string::npos) << name;
    // The implicit source must not stay implicit, yet the check after this one wants its pixel
    // bytes unchanged. Both hold together because only the element headers differ between implicit
    // and explicit little endian.
    EXPECT_EQ(dump.out.find("LittleEndianImplicit"), std::string::npos) << name;
    EXPECT_EQ(PixelItems(dir, path), before) << name;
  }
}

// The component's injection passes its new data set through the rewrite
// check: a writer made to lose or change what was not asked for (through the
// test seam) is refused with a reason, the file byte-identical; the same
// injection without damage goes through, in explicit and implicit VR files.
TEST(DicomInject, TheRewriteCheckRefusesWhatWasNotAsked) {
  lmrtest::TempDir dir;
  TFixture s;
  s.W = 24, s.H = 10, s.BA = 16, s.BS = 12;
  // The last pixel data element's value, in explicit VR (as written).
  auto PixelValue = [](const std::vector<uint8_t>& B) -> size_t {
    // The search runs from the end, so an equal byte sequence earlier in the file is not taken for
    // the element. The tag (7fe0,0010) is stored as E0 7F 10 00, and tag, VR, two reserved bytes
    // and a 4-byte length put the value 12 bytes further on.
    for (size_t p = B.size() - 12; p > 132; --p)
      if (B[p] == 0xE0 && B[p + 1] == 0x7F && B[p + 2] == 0x10 && B[p + 3] == 0x00) return p + 12;
    return 0;
  };
  // Works for VRs with a 2-byte length, such as UI, whose header takes 8 bytes. The tag is
  // compared as stored, each half with its low byte first: (0008,0016) is 08 00 16 00.
  auto ElementValue = [](const std::vector<uint8_t>& B, uint16_t G, uint16_t E) -> size_t {
    const uint8_t T[4] = {uint8_t(G), uint8_t(G >> 8), uint8_t(E), uint8_t(E >> 8)};
    for (size_t p = 132; p + 8 < B.size(); ++p)
      if (std::memcmp(&B[p], T, 4) == 0) return p + 8;
    return 0;
  };
  struct TRow {
    const char* Name;
    std::function<void(std::vector<uint8_t>&)> Damage;
    const char* Reason;
  };
  // Each row damages the new data set in one way. The XOR with a value other than zero is sure to
  // change the byte. The cut goes back 12 bytes from the value, so the element vanishes with its
  // header. In the class UID, offset 2 turns the 2 of "1.2" into a 3.
  const TRow rows[] = {
      {"pixel byte changed", [&](std::vector<uint8_t>& B) { B[PixelValue(B) + 7] ^= 0x21; }, "pixel data"},
      {"pixel data cut off", [&](std::vector<uint8_t>& B) { B.resize(PixelValue(B) - 12); }, "drop the pixel data"},
      // A digit of the SOP class UID, which nobody asked to change.
      {"unasked element changed", [&](std::vector<uint8_t>& B) { B[ElementValue(B, 0x0008, 0x0016) + 2] ^= 0x01; },
       "(0008,0016)"},
  };
  for (const auto& [name, tool, args] : std::vector<std::tuple<const char*, const char*, std::vector<std::string>>>{
           {"explicit", "", {}}, {"implicit", "dcmconv", {"+ti", "IN", "OUT"}}}) {
    const std::string path = MakeDicom(dir, s, name, tool, args);
    for (const TRow& r : rows) {
      SCOPED_TRACE(std::string(name) + ": " + r.Name);
      TIEBitmap b;
      TDerorIrIO io(&b);
      ASSERT_TRUE(io.LoadFromFile(path)) << io.LastError();
      io.Params().DICOM_Tags().SetTagString(0x0010, 0x0010, "Asked^For", true);
      const std::vector<uint8_t> before = lmrtest::ReadFileBytes(path);
      // The hook is global, so it is set for this one call and cleared right after it; otherwise
      // the undamaged injection below would be damaged too.
      IERewriteDamageHook = r.Damage;
      EXPECT_FALSE(io.InjectDICOMTags(path));
      IERewriteDamageHook = nullptr;
      EXPECT_NE(io.LastError().find(r.Reason), std::string::npos) << io.LastError();
      EXPECT_EQ(lmrtest::ReadFileBytes(path), before);
      // Undamaged, the same injection goes through on a copy.
      const std::string copy = dir.file(std::string(name) + "-copy.dcm");
      lmrtest::WriteFileBytes(copy, before);
      ASSERT_TRUE(io.InjectDICOMTags(copy)) << io.LastError();
      EXPECT_NE(lmrtest::RunToolOk("dcmdump", {"-q", copy}).out.find("[Asked^For]"), std::string::npos);
    }
  }
}

// Covers three inputs that cannot be injected: a file with several frames, bytes that are no DICOM
// data, and an empty file. Each row names a text, so in each an exception is expected and a plain
// false would fail the check on Raises.
TEST(DicomInject, AFailureLeavesTheFileAsItWas) {
  lmrtest::TempDir dir;
  TFixture multi;
  multi.Frames = 3;
  const std::string frames = MakeDicom(dir, multi, "multi");
  const std::string junk = dir.file("junk.dcm"), empty = dir.file("empty.dcm");
  lmrtest::WriteFileBytes(junk, std::string(300, 'x'));
  lmrtest::WriteFileBytes(empty, std::string());
  struct TRow {
    std::string Path;
    const char* Raises;  // or null: answers false
  } rows[] = {{frames, "multi-frame"}, {junk, "Content Sequence"}, {empty, "Read Error"}};
  for (const TRow& r : rows) {
    const std::vector<uint8_t> before = lmrtest::ReadFileBytes(r.Path);
    TIOParams p;
    p.DICOM_Tags().SetTagString(0x0010, 0x0010, "X", true);
    p.DICOM_Tags().SetTagString(0x0010, 0x0020, "Y", true);
    try {
      EXPECT_FALSE(InjectDICOMTags(r.Path, p)) << r.Path;
      EXPECT_EQ(r.Raises, nullptr) << r.Path;
    } catch (const Exception& e) {
      // This has to be an ASSERT: with a null Raises the next line would pass a null pointer to
      // find.
      ASSERT_NE(r.Raises, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(r.Raises), std::string::npos) << e.what();
    }
    // Stands after the try block so that it runs for both outcomes, the exception and the answer
    // false.
    EXPECT_EQ(lmrtest::ReadFileBytes(r.Path), before) << r.Path;
  }
}

}  // namespace

namespace {

// The input/output component reaches the codec: save by extension, load by
// content, the frame count of the file.
TEST(DicomFront, SaveAndLoadThroughTheComponent) {
  lmrtest::TempDir dir;
  const std::string path = dir.file("front.dcm");
  TIEBitmap b;
  Fill(b, 21, 12, ie16g, 3);
  {
    TDerorIrIO io(&b);
    io.Params().DICOM_Tags().SetTagString(0x0010, 0x0010, "Front^Test", true);
    io.SaveToFile(path);
    ASSERT_FALSE(io.Aborting());
  }
  EXPECT_EQ(ValidatorErrors(path), "");
  TIEBitmap back;
  TDerorIrIO io(&back);
  // The range choice has to be in place before LoadFromFile, because the comparison below expects
  // the 16-bit values exactly as they were saved.
  io.Params().DICOM_Range = iedrSetBlackWhite;
  ASSERT_TRUE(io.LoadFromFile(path));
  EXPECT_EQ(io.Params().FileType, ftDICOM);
  ASSERT_EQ(back.PixelFormat(), ie16g);
  for (int y = 0; y < 12; ++y) EXPECT_EQ(Expected(back, 20, y), Expected(b, 20, y));
  EXPECT_EQ(io.Params().DICOM_Tags().GetTagString(0x0010, 0x0010), "Front^Test");

  // The component's injection: the file is replaced with the new tag; a
  // file that is no DICOM data stays and the reason is kept.
  io.Params().DICOM_Tags().SetTagString(0x0010, 0x0010, "Injected^Name", true);
  ASSERT_TRUE(io.InjectDICOMTags(path)) << io.LastError();
  EXPECT_NE(lmrtest::RunToolOk("dcmdump", {"-q", path}).out.find("[Injected^Name]"), std::string::npos);
  const std::string junk = dir.file("junk.dcm");
  lmrtest::WriteFileBytes(junk, std::string(300, 'x'));
  // The free function InjectDICOMTags raises on the same 300 bytes, as the test above shows;
  // through the component the caller gets false and finds the reason in LastError.
  EXPECT_FALSE(io.InjectDICOMTags(junk));
  EXPECT_NE(io.LastError(), "");
  EXPECT_EQ(lmrtest::ReadFileBytes(junk), std::vector<uint8_t>(300, 'x'));
}

}  // namespace

// JPEG 2000 frames go through the codec table: dcmtk reads the data set (it
// has no JPEG 2000 decoder), our reader gives the lossless frames back.
TEST(DicomWrite, JpegTwoThousandFramesRoundTrip) {
  // Lossless decides how far the check goes: rows without it only have to load with the right
  // width, since their pixels may differ from the source.
  struct Row {
    TIEPixelFormat Pf;
    TIEDicomCompression Compression;
    const char* Syntax;
    bool Lossless;
  };
  const Row rows[] = {{ie8g, iedcLosslessJPEG2000, "1.2.840.10008.1.2.4.90", true},
                      {ie16g, iedcLosslessJPEG2000, "1.2.840.10008.1.2.4.90", true},
                      {ie24RGB, iedcLosslessJPEG2000, "1.2.840.10008.1.2.4.90", true},
                      {ie24RGB, iedcJPEG2000, "1.2.840.10008.1.2.4.91", false}};
  lmrtest::TempDir dir;
  const int W = 13, H = 9;
  for (const Row& r : rows) {
    const std::string what = std::to_string(r.Pf) + " as " + r.Syntax;
    const std::string path = dir.file("j2k.dcm");
    TIEBitmap bitmap[2];
    TIOParams params[2];
    std::vector<TIEImageHolder> frames;
    for (int f = 0; f < 2; ++f) {
      Fill(bitmap[f], W, H, r.Pf, f);
      params[f].SetDICOM_Compression(r.Compression);
      frames.push_back({&bitmap[f], &params[f]});
    }
    {
      TFileStream out(path, fmCreate);
      std::atomic<bool> ab{false};
      TProgressRec pr = TProgressRec::Silent(&ab);
      DicomWriteFrames(out, frames, pr);
      ASSERT_FALSE(ab) << what << ": " << pr.Reason;
    }
    const lmrtest::ToolResult dump = lmrtest::RunToolOk("dcmdump", {"-q", "-Un", path});
    EXPECT_EQ(ValidatorErrors(path), "") << what;
    EXPECT_NE(dump.out.find(std::string("[") + r.Syntax), std::string::npos) << what;
    for (int f = 0; f < 2; ++f) {
      TLoad L;
      LoadFile(L, path, f);
      ASSERT_TRUE(L.Ok()) << what << ": " << L.Progress.Reason;
      ASSERT_EQ(L.Bitmap.Width(), W);
      if (!r.Lossless) continue;
      // Every pixel is compared here, not just one column, because no dcmtk decoder has checked
      // these frames before.
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) EXPECT_EQ(Expected(L.Bitmap, x, y), Expected(bitmap[f], x, y)) << what;
    }
  }
}
