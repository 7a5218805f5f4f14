/*
 * Checks that a TIOParams record survives its own binary stream, and that older, shortened or
 * foreign streams are read or refused without harm to the record. FillRecord builds a full record,
 * Save and Load take it to bytes and back, and Items and Whole flatten it to text: Items for
 * comparing two records, Whole for showing that one did not change. Emitter writes streams of a
 * chosen version without using SaveToStream. Tests that patch bytes rely on the start of the
 * stream: magic with its length, version, dictionary, embedded TIFF, file name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>

#include "record/ieDicomTags.h"
#include "fieldhelpers.h"
#include "record/ieicc.h"
#include "record/ioparams.h"
#include "platform/rtl/atomicfile.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlexcept.h"
#include "testsupport.h"

using namespace paramstest;

namespace {

// Compared letter for letter when a JPEG is loaded below, so a change of wording breaks that test.
const char* kImageFileMessage =
    "Invalid TIOParams stream. You cannot use TIOParams.LoadFromStream or LoadFromFile to load parameters from "
    "image files.";

// Fields the stream does not carry among its items: the EXIF group travels
// in the embedded TIFF (checked by value below), the rest is run-time state
// (the JFIF density, the exact page position and the size the page's own raw
// entries belong to are what the loaded file had, kept for its next save).
bool CarriedByItems(const std::string& Name) {
  static const std::set<std::string> notCarried = {
      "NativePixelFormat", "JPEG_Scale_Used", "JPEG_WarningTot", "JPEG_WarningCode", "TIFF_LZWDecompFunc",
      "TIFF_LZWCompFunc", "GIF_LZWDecompFunc", "GIF_LZWCompFunc", "PDF_ImageOptions", "PDF_FileVersion",
      "XMP_Info", "PendingXMPMerge", "TIFF_EnableAdjustOrientation", "DICOM_Compression", "JPEG_JfifUnit",
      "JPEG_JfifXDensity", "JPEG_JfifYDensity", "TIFF_XPosition", "TIFF_YPosition",
      "TIFF_PageTagsWidth", "TIFF_PageTagsHeight", "TIFF_ExifThumbnail"};
  // Searching backwards from position 0 can match only at the start, so this drops the names that
  // begin with EXIF_ and then those in the set.
  return Name.rfind("EXIF_", 0) != 0 && !notCarried.count(Name);
}

std::vector<uint8_t> IccFileBytes() {
  // The profile comes from the machine's installed Ghostscript files, so each test that fills a
  // record needs it there.
  return lmrtest::ReadFileBytes("/usr/share/color/icc/ghostscript/default_gray.icc");
}

// A record with every item of the layout distinct, and every owned record
// filled.
void FillRecord(TIOParams& p) {
  // Has to come first: it writes every field and would overwrite the particular values set below.
  SetEveryField(p, 1);
  p.ResetEXIF();
  // The literal is split before the "e" because a hex escape takes in all hex digits that follow,
  // and "e" is one.
  p.FileName = "/photos/Gr\xC3\xBC\xC3\x9F" "e/\xE5\x90\x8D\xE5\x89\x8D.jpg";  // 1252 and beyond
  p.PDF_Title = "Titel \xE2\x82\xAC \xF0\x9F\x93\xB7";                            // a surrogate pair
  p.GIF_Comments.Add("first");
  p.GIF_Comments.Add("zw\xC3\xB6lf");
  p.PNG_TextKeys.Add("Author");
  p.PNG_TextValues.Add("Me");
  p.PXM_Comments.Add("pnm");
  const TRGB map[3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  p.SetColorMap(map, 3);
  p.Dict().Insert("title", "Ein Bild");
  auto sub = std::make_unique<TIEDictionary>();
  // The quotes inside the value make the dictionary's text form escape them, which the JSON check
  // further down depends on.
  sub->Insert("k", "v \"quoted\"");
  p.Dict().Insert("nested", std::move(sub));
  const std::string marker = "a comment";
  p.JPEG_MarkerList.AddMarker(0xFE, marker.data(), (int32_t)marker.size());
  p.WriteIPTCField(2, 5, "Objektname");
  p.DICOM_Tags().SetTagString(0x0010, 0x0010, "Doe^John", true);
  const std::string annot = "vector objects";
  TMemoryStream a;
  uint8_t len[4];
  // The block's stream form is a little-endian length of four bytes and then the data, so the
  // length is written by hand before the text.
  IEPutLE32(len, (uint32_t)annot.size());
  a.WriteBuffer(len, 4);
  a.WriteBuffer(annot.data(), (int64_t)annot.size());
  a.SetPosition(0);
  p.DerorIrAnnot.LoadFromStream(a);
  // One gray profile serves for input and default. The output profile is left unset, and the round
  // trip test counts on that.
  const std::vector<uint8_t> gray = IccFileBytes();
  p.InputICCProfile().LoadFromBuffer(gray.data(), (int32_t)gray.size());
  p.DefaultICCProfile().LoadFromBuffer(gray.data(), (int32_t)gray.size());
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "Maker";
  p.EXIF_Model = "Model 7";
  p.SetEXIF_FNumber(5.6);
  p.SetEXIF_GPSLatitude(48.858222);
  // West is negative. EXIF stores the hemisphere apart from the degrees, so the sign is lost
  // unless both are written and read.
  p.SetEXIF_GPSLongitude(-2.2945);
}

std::vector<uint8_t> Save(TIOParams& p) {
  TMemoryStream s;
  p.SaveToStream(s);
  return s.Bytes();
}

// Skip leaves out bytes at the front, for a caller that turns Check off and starts at the version.
void Load(TIOParams& p, const std::vector<uint8_t>& b, bool Check = true, int64_t Skip = 0) {
  TIEMemStream s(b.data() + Skip, (int64_t)b.size() - Skip);
  p.LoadFromStream(s, Check);
}

std::map<std::string, std::string> Items(const TIOParams& p) {
  std::map<std::string, std::string> m;
  for (auto& [name, f] : Snapshot(p))
    if (CarriedByItems(name)) m[name] = f.Text;
  return m;
}

// Everything a record holds, for "unchanged" checks.
std::string Whole(TIOParams& p) {
  // The dictionary enters with its full text, the lists and the colour map with their counts.
  std::string s;
  for (auto& [name, f] : Snapshot(p)) s += name + "=" + f.Text + "\n";
  s += p.DictNoMerge().Dump();
  s += std::to_string(p.JPEG_MarkerList.Count()) + "/" + std::to_string(p.IPTC_Info.Count());
  s += "/" + std::to_string(p.ColorMapCount()) + "/" + std::to_string(p.GIF_Comments.Count());
  return s;
}

// The embedded TIFF of a stream written by SaveToStream.
std::vector<uint8_t> EmbeddedTiff(const std::vector<uint8_t>& b) {
  // The length, the 15 magic letters and the version take 23 bytes. The dictionary follows with a
  // count of UTF-16 units, so its bytes are twice that: a text of 9 units puts the TIFF length at
  // 23 + 4 + 18 = 45.
  size_t pos = 4 + 15 + 4;
  pos += 4 + 2 * (size_t)IEGetLE32(&b[pos]);
  const size_t n = IEGetLE32(&b[pos]);
  return std::vector<uint8_t>(b.begin() + pos + 4, b.begin() + pos + 4 + n);
}

}  // namespace

TEST(ParamsStream, EveryItemAndOwnedRecordRoundTrips) {
  TIOParams p;
  FillRecord(p);
  // Taken before saving, because SaveToStream works on the record itself and must leave it as it
  // was.
  const auto before = Whole(p);
  const std::vector<uint8_t> b = Save(p);
  EXPECT_EQ(Whole(p), before) << "saving changed the record";

  TIOParams q;
  // Other values than FillRecord's, so an item the loader skips keeps the wrong one and shows up
  // in the comparison.
  SetEveryField(q, 2);  // every field must be overwritten
  Load(q, b);
  EXPECT_EQ(Items(q), Items(p));
  EXPECT_EQ(q.FileName, p.FileName);
  EXPECT_EQ(q.PDF_Title, p.PDF_Title);
  EXPECT_EQ(q.Dict().Dump(), p.Dict().Dump());
  ASSERT_EQ(q.ColorMapCount(), 3);
  EXPECT_EQ(q.ColorMap()[2], (TRGB{7, 8, 9}));
  ASSERT_EQ(q.GIF_Comments.Count(), 2);
  EXPECT_EQ(q.GIF_Comments[1], "zw\xC3\xB6lf");
  EXPECT_EQ(q.PNG_TextValues[0], "Me");
  ASSERT_EQ(q.JPEG_MarkerList.Count(), 1);
  EXPECT_EQ(q.ReadIPTCField(2, 5), "Objektname");
  EXPECT_TRUE(q.IPTC_Info.UserChanged());
  EXPECT_EQ(q.DICOM_Tags().GetTagString(0x0010, 0x0010), "Doe^John");
  EXPECT_EQ(q.DerorIrAnnot.Data(), p.DerorIrAnnot.Data());
  const std::vector<uint8_t> gray = IccFileBytes();
  ASSERT_NE(q.InputICCProfileIfExists(), nullptr);
  EXPECT_EQ(q.InputICCProfile().RawLength(), (int32_t)gray.size());
  EXPECT_EQ(q.DefaultICCProfile().RawLength(), (int32_t)gray.size());
  EXPECT_GT(q.OutputICCProfile().RawLength(), 0) << "an absent output profile is written as sRGB";
  EXPECT_EQ(q.EXIF_Make, "Maker");
  EXPECT_EQ(q.EXIF_Model, "Model 7");
  EXPECT_DOUBLE_EQ(q.EXIF_FNumber, 5.6);
  // EXIF holds degrees, minutes and seconds as fractions, so the position is compared within a
  // tolerance.
  EXPECT_NEAR(q.EXIF_GPSLatitude(), 48.858222, 1e-6);
  EXPECT_NEAR(q.EXIF_GPSLongitude(), -2.2945, 1e-6);

  // Without the check the stream must stand at the version.
  TIOParams r;
  // 19 bytes are the magic's length and its letters; what is left begins with the version.
  Load(r, b, false, 4 + 15);
  EXPECT_EQ(Items(r), Items(p));
  EXPECT_EQ(r.Dict().Dump(), p.Dict().Dump());
  // The TIFF reader marks the tags it found (resolution, sizes), so the
  // first reload may write more EXIF tags; from then on the bytes are stable.
  const std::vector<uint8_t> once = Save(r);
  TIOParams t;
  Load(t, once);
  const std::vector<uint8_t> twice = Save(t);
  // The index of the first byte that differs. If it equals the size of the first save, all of that
  // save was repeated; otherwise the failure shows where the two part.
  const size_t diff = std::mismatch(twice.begin(), twice.end(), once.begin(), once.end()).first - twice.begin();
  EXPECT_EQ(diff, once.size()) << "sizes " << twice.size() << " and " << once.size();
}

TEST(ParamsStream, TextsOfTheCodePageAreWrittenAsItsBytes) {
  TIOParams p;
  p.FileName = "Gr\xC3\xBC\xC3\x9F" "e.jpg";
  const std::vector<uint8_t> b = Save(p);
  // The two umlaut letters must be the single bytes FC and DF, not the UTF-8 pairs C3 BC and C3 9F
  // that the record holds in memory.
  const size_t at = std::string(b.begin(), b.end()).find("Gr\xFC\xDF" "e.jpg");
  EXPECT_NE(at, std::string::npos) << "Windows-1252 bytes expected";
  TIOParams q;
  Load(q, b);
  EXPECT_EQ(q.FileName, p.FileName);
}

TEST(ParamsStream, EmbeddedTiffAndDictionaryAreCleanForOtherTools) {
  lmrtest::TempDir dir;
  TIOParams p;
  FillRecord(p);
  const std::vector<uint8_t> b = Save(p);
  const std::string tiff = dir.file("meta.tif");
  lmrtest::WriteFileBytes(tiff, EmbeddedTiff(b));
  const auto info = lmrtest::RunToolOk("tiffinfo", {"-D", tiff});
  // Our private annotation tag is unknown to other tools: a warning, nothing else.
  for (const std::string& line : {std::string("Error"), std::string("Missing")})
    EXPECT_EQ(info.err.find(line), std::string::npos) << info.err;
  // With -n the numbers come out as plain decimals and with -s3 without names, so the output
  // begins with the nine characters of the latitude.
  const auto gps = lmrtest::RunToolOk("exiftool", {"-n", "-s3", "-GPSLatitude", "-GPSLongitude", "-Make", tiff});
  EXPECT_EQ(gps.out.substr(0, 9), "48.858222");
  EXPECT_NE(gps.out.find("-2.2945"), std::string::npos) << gps.out;
  EXPECT_NE(gps.out.find("Maker"), std::string::npos);
  // json.tool fails on text that is not valid JSON, so this also covers the escaped quotes of the
  // nested entry.
  lmrtest::RunToolOk(lmrtest::kPython, {"-m", "json.tool"}, p.Dict().Dump());
}

// ---- older versions ---------------------------------------------------------

namespace {

// Writes the item layout of one version the way that version's writer did:
// each token is an encoding letter and the version that introduced it.
// i int32, b bool, e enum, d double, r rgb, a 8-bit text, w UTF-16 text,
// B bytes, L text list, M marker list, I IPTC list, D DICOM tags, V vector
// annotations, C profile, F file type, P colour map, X icon index, Y cursor
// fields, T frame delay, Q PDF texts.
const char* kLayout =
    "a0 F0 i0 i0 i0 i0 i100 i100 b100 i0 i0 P0 i25 i25 b25 b80 b38 b44 e0 i0 e0 i0 i47 i0 i0 a0 a0 a0 i0 i0 i4 i6 "
    "i10 e16 i26 i30 i31 e32 i40 i46 b51 b90 B50 B50 a0 i0 i0 i0 i0 b0 r0 b0 i0 i0 r0 i0 i4 L9 e12 b49 e0 i0 e0 b0 "
    "i0 b0 e1 M4 i7 i7 b20 b20 e39 e8 d8 e8 i83 i83 i83 d83 i0 e0 e0 e0 b28 X0 r3 i11x32 i11x16 e87 Y0 r3 b0 r0 e0 "
    "i0 L23 L23 D37 d48 e48 e50 i50 d50 d52 d52 d62 d62 b91 b27 b34 b36 b51 a51 b76 d41 b41 i3 i3 b3 a3 a3 d3 a3 "
    "r3 d3 d3 b3 I4 L5 i6 T6 i14 i14 e14 a14 i14 i14 i76 e14 Q15 i18 V51 C17 C17 C33 b18 d18 d76 d18 b76 e76 d18 "
    "d18 e76 b18 b18 b18 b18 e80 b80 d80x4 i91 i91 e91 a18 b18 b22 a35 i21 T21 e23 e23 i23 i23 e42 i70 w70 i70 i70 "
    "b70 b81 i70 w82 w82 w82";

// Writes a stream of version V by walking kLayout. Numbers and texts take rising values from n, so
// a reader that falls out of step gets a wrong value or stops at the wrong place. One object
// serves for one Emit, since b and n are not reset.
class Emitter {
public:
  explicit Emitter(int32_t V) : fV(V) {}
  std::vector<uint8_t> b;
  int n = 0;  // running value of the numbers and texts
  void I32(int32_t v) { uint8_t x[4]; IEPutLE32(x, (uint32_t)v); b.insert(b.end(), x, x + 4); }
  void Text(const std::string& s) { I32((int32_t)s.size()); b.insert(b.end(), s.begin(), s.end()); }
  // The length counts UTF-16 units, not bytes. Each character gets a zero high byte, which is
  // right for plain ASCII only.
  void WText(const std::string& s) { I32((int32_t)s.size()); for (char c : s) { b.push_back((uint8_t)c); b.push_back(0); } }
  void Dbl(double d) { uint64_t u; std::memcpy(&u, &d, 8); uint8_t x[8]; IEPutLE64(x, u); b.insert(b.end(), x, x + 8); }
  std::string Next() { return "t" + std::to_string(++n); }

  std::vector<uint8_t> Emit() {
    Text("IEIOPARAMSMAGIC");
    I32(fV);
    // The header grew with the versions: version 44 has the TIFF length, here 0 for none, but no
    // dictionary, and version 1 has neither.
    if (fV >= 51) WText("{\"a\":\"b\"}");
    if (fV >= 43) I32(0);
    std::string layout = kLayout;
    size_t p = 0;
    while (p < layout.size()) {
      size_t e = layout.find(' ', p);
      // The last token has no blank after it; taking the end of the text instead also moves p past
      // the end and stops the loop.
      if (e == std::string::npos) e = layout.size();
      const std::string tok = layout.substr(p, e - p);
      p = e + 1;
      const char kind = tok[0];
      // atoi stops at the first character that is no digit, so "i11x32" gives version 11 and then,
      // from behind the x, 32 repeats.
      const int from = std::atoi(tok.c_str() + 1);
      const size_t x = tok.find('x');
      const int times = x == std::string::npos ? 1 : std::atoi(tok.c_str() + x + 1);
      for (int k = 0; k < times; ++k) Item(kind, from);
    }
    return b;
  }

private:
  void Item(char kind, int from) {
    // Handled before the version test below because the form itself changes: eight UTF-16 texts
    // from version 101, six 8-bit texts from 15 to 100, nothing before.
    if (kind == 'Q') {  // both forms are listed under the older one
      if (fV >= 101) for (int i = 0; i < 8; ++i) WText(Next());
      else if (fV >= 15) for (int i = 0; i < 6; ++i) Text(Next());
      return;
    }
    // A skipped item does not advance n, so the same item has different values in different
    // versions.
    if (fV < from) return;
    switch (kind) {
      case 'i': I32(++n); break;
      case 'b': case 'e': b.push_back(1); break;
      case 'd': Dbl(++n + 0.5); break;
      case 'r': b.insert(b.end(), {1, 2, 3}); break;
      case 'a': Text(Next()); break;
      case 'w': WText(Next()); break;
      case 'B': I32(2); b.insert(b.end(), {7, 8}); break;
      case 'L': I32(1); Text(Next()); break;
      case 'M': b.push_back(0); I32(0); break;
      case 'I': I32(0); I32(0); break;
      case 'D': b.push_back(3); I32(0); break;
      case 'V': case 'C': I32(0); break;
      // The file type takes one byte in versions 0 and 1 and four bytes from version 2 on.
      case 'F': if (fV <= 1) b.push_back(7); else I32(7); break;
      case 'P': I32(1); b.insert(b.end(), {4, 5, 6}); break;
      // Version 0 has two numbers of -1 here, later versions a single index.
      case 'X': if (fV == 0) { I32(-1); I32(-1); } else I32(++n); break;
      case 'Y': if (fV == 0) { I32(-1); I32(-1); } else { I32(++n); I32(++n); I32(++n); } break;
      // A whole number up to version 44, a double from 45 on. The half shows whether the fraction
      // was read.
      case 'T': if (fV <= 44) I32(++n); else Dbl(++n + 0.5); break;
    }
  }
  int32_t fV;
};

}  // namespace

TEST(ParamsStream, OlderVersionsReadWhatTheyHold) {
  struct Row {
    // Last is the final text the emitter wrote, so a check can tell that the end of the stream
    // reached the right field.
    int32_t Version;
    std::function<void(const TIOParams&, const std::string& Last)> Check;
  };
  // The versions stand in pairs on the two sides of a change in the layout: 0 and 1, 44 and 45,
  // 100 and 101.
  const Row rows[] = {
      {0, [](const TIOParams& q, const std::string&) {
         EXPECT_EQ(q.FileType, 7) << "one byte";
         // The stream holds -1 for the icon and cursor numbers, and the record must show 0 for
         // them.
         EXPECT_EQ(q.ICO_ImageIndex(), 0);
         EXPECT_EQ(q.CUR_ImageIndex(), 0);
         EXPECT_EQ(q.CUR_XHotSpot, 0);
       }},
      {1, [](const TIOParams& q, const std::string&) { EXPECT_EQ(q.FileType, 7); EXPECT_EQ(q.ColorMapCount(), 1); }},
      {44, [](const TIOParams& q, const std::string&) {
         EXPECT_EQ(q.AVI_FrameDelayTime, std::floor(q.AVI_FrameDelayTime)) << "a whole number before version 45";
         EXPECT_GT(q.AVI_FrameDelayTime, 0);
         EXPECT_EQ(q.MEDIAFILE_FrameDelayTime, std::floor(q.MEDIAFILE_FrameDelayTime));
       }},
      {45, [](const TIOParams& q, const std::string&) {
         EXPECT_NE(q.AVI_FrameDelayTime, std::floor(q.AVI_FrameDelayTime));
         EXPECT_NE(q.MEDIAFILE_FrameDelayTime, std::floor(q.MEDIAFILE_FrameDelayTime));
       }},
      {100, [](const TIOParams& q, const std::string& Last) {
         EXPECT_NE(q.PDF_Producer, "") << "six 8-bit texts";
         // Six texts end before the dates, so the creation date stays empty; with the eight of
         // version 101 the modification date is filled.
         EXPECT_EQ(q.PDF_CreateDate, "");
         EXPECT_EQ(q.WIC_CodecInfo.Version, Last);
       }},
      {101, [](const TIOParams& q, const std::string& Last) {
         EXPECT_NE(q.PDF_ModifyDate, "");
         EXPECT_EQ(q.WIC_CodecInfo.Version, Last);
         EXPECT_EQ(q.DictNoMerge().Dump(), "{\"a\":\"b\"}");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("version " + std::to_string(row.Version));
    Emitter e(row.Version);
    const std::vector<uint8_t> b = e.Emit();
    TIOParams q;
    TIEMemStream s(b.data(), (int64_t)b.size());
    ASSERT_NO_THROW(q.LoadFromStream(s, true));
    // Reading a width wrongly leaves bytes over even when no exception comes, so the end position
    // is checked as well as the values.
    EXPECT_EQ(s.Position(), (int64_t)b.size()) << "every item read, in step";
    row.Check(q, "t" + std::to_string(e.n));
  }
}

// ---- damaged streams ----------------------------------------------------------

TEST(ParamsStream, EveryTruncationAndLyingLengthRaisesAndKeepsTheRecord) {
  TIOParams p;
  FillRecord(p);
  const std::vector<uint8_t> b = Save(p);

  TIOParams q;
  // Values and a dictionary entry that are not in the stream, so even a partly applied load
  // changes the text of the record.
  SetEveryField(q, 3);
  q.Dict().Insert("keep", "me");
  const std::string before = Whole(q);
  // Every proper prefix is tried, from the empty stream up to one byte short; the full stream is
  // valid and left out.
  for (size_t n = 0; n < b.size(); ++n) {
    const std::vector<uint8_t> cut(b.begin(), b.begin() + n);
    EXPECT_THROW(Load(q, cut), EIEException) << "cut at " << n;
    // FAIL() stops at the first change, which avoids printing the whole record for each later cut.
    if (Whole(q) != before) FAIL() << "record changed by a stream cut at " << n;
  }

  // Lengths that do not fit what remains.
  const size_t dictAt = 4 + 15 + 4;
  // Each length lies behind the block before it, so the positions are worked out in turn. The
  // dictionary's count is doubled for its bytes, the TIFF's is already in bytes.
  const size_t tiffAt = dictAt + 4 + 2 * IEGetLE32(&b[dictAt]);
  const size_t nameAt = tiffAt + 4 + IEGetLE32(&b[tiffAt]);
  for (size_t at : {dictAt, tiffAt, nameAt})
    for (uint32_t v : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, (uint32_t)b.size()}) {
      // A new copy each time, so only one length is wrong. The value 0x80000000 is negative as a
      // signed number, and doubled in 32 bits for the dictionary it wraps to 0, so a size check
      // made after such a doubling would let it through.
      std::vector<uint8_t> bad = b;
      IEPutLE32(&bad[at], v);
      EXPECT_THROW(Load(q, bad), EIEException) << at << " " << v;
      EXPECT_EQ(Whole(q), before);
    }
}

TEST(ParamsStream, ImageFilesAndWrongMagicsAreRefused) {
  lmrtest::TempDir dir;
  const std::string jpg = dir.file("x.jpg");
  lmrtest::RunToolOk("convert", {"-size", "8x8", "xc:red", jpg});
  TIOParams q;
  try {
    q.LoadFromFile(jpg, true);
    FAIL() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_EQ(e.Message, kImageFileMessage);
  }
  // An empty stream, a magic of the right length whose last letter is wrong, and a length of
  // 0x7FFFFFFF with nothing behind it. The given sizes keep the NULs in the literal.
  for (std::string s : {std::string(), std::string("\x0f\0\0\0IEIOPARAMSMAGIX", 19), std::string("\xff\xff\xff\x7f", 4)}) {
    std::vector<uint8_t> b(s.begin(), s.end());
    EXPECT_THROW(Load(q, b), EIEException);
  }
  // A file that cannot be opened raises the open error, not the one for a bad stream.
  EXPECT_THROW(q.LoadFromFile(dir.file("missing"), true), EFOpenError);
}

TEST(ParamsStream, FilesAreReplacedWholeOrNotAtAll) {
  lmrtest::TempDir dir;
  const std::string f = dir.file("params.bin");
  TIOParams p;
  FillRecord(p);
  p.SaveToFile(f);
  TIOParams q;
  q.LoadFromFile(f);
  EXPECT_EQ(Items(q), Items(p));

  const std::vector<uint8_t> old = lmrtest::ReadFileBytes(f);
  // Makes the new bytes differ from the old ones, so a file that was overwritten all the same
  // would be noticed.
  p.FileName = "changed";
  // The hook makes the save fail at the rename, the step that would put the new file in place of
  // the old. It is global, so it must be taken away again before anything else is saved.
  AtomicWriteFaultHook = [](TAtomicWriteStep s) { return s == awsRename; };
  EXPECT_ANY_THROW(p.SaveToFile(f));
  AtomicWriteFaultHook = nullptr;
  EXPECT_EQ(lmrtest::ReadFileBytes(f), old);
}
