// Hand-built DICOM data: broken files fail with the reason of the guard
// that fired and at a cost bounded by their size; hand-coded lossless JPEG
// streams (restart intervals, point transform, tables by identifier).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "codecs/jpeg/iedicomljpeg.h"
#include "dicomhelpers.h"
#include "record/ielimits.h"
#include "platform/rtl/bytereader.h"

using namespace dicomtest;

namespace {

// ---- a data set builder (explicit VR little endian) ----

struct TBytes {
  // Methods append here and return the builder, so a chain of calls writes the bytes in reading
  // order. Lengths given to Long and Item are not checked against what follows, which is how
  // several of the broken files are made.
  std::vector<uint8_t> B;
  TBytes& U16(uint16_t v) { B.push_back((uint8_t)v), B.push_back((uint8_t)(v >> 8)); return *this; }
  TBytes& U32(uint32_t v) { U16((uint16_t)v); return U16((uint16_t)(v >> 16)); }
  TBytes& Raw(const std::vector<uint8_t>& v) { B.insert(B.end(), v.begin(), v.end()); return *this; }
  TBytes& Str(const std::string& s) { B.insert(B.end(), s.begin(), s.end()); return *this; }
  // An element with a 16-bit length.
  TBytes& Short(uint16_t g, uint16_t e, const char* vr, const std::string& v) {
    // The value is not padded: callers pass an even number of bytes, as Header does. Its size has
    // to fit the 16-bit length field.
    U16(g).U16(e).Str(vr).U16((uint16_t)v.size());
    return Str(v);
  }
  // The braces build the string from two characters, so a zero byte is kept: 8 becomes 08 00 with
  // length 2.
  TBytes& US(uint16_t g, uint16_t e, uint16_t v) { return Short(g, e, "US", std::string{(char)v, (char)(v >> 8)}); }
  // A long-form element header (OB, OW, SQ, UN) with the given length.
  TBytes& Long(uint16_t g, uint16_t e, const char* vr, uint32_t len) { return U16(g).U16(e).Str(vr).U16(0).U32(len); }
  TBytes& Item(uint32_t len) { return U16(0xFFFE).U16(0xE000).U32(len); }
  TBytes& SeqEnd() { return U16(0xFFFE).U16(0xE0DD).U32(0); }
};

// A file header with the transfer syntax and an image description.
TBytes Header(const std::string& Syntax, int W, int H, int BA, int BS, const std::string& Frames = "1") {
  // With kLE and a one-digit frame count the result is 240 bytes: 132 for the preamble and DICM,
  // 28 for the padded syntax, 10 for the samples per pixel, 20 for the colour model, 10 for the
  // frame count and 40 for the last four elements. Expected reasons that name byte 240 rest on
  // this.
  TBytes t;
  t.B.assign(128, 0);
  t.Str("DICM");
  std::string ts = Syntax;
  if (ts.size() & 1) ts.push_back('\0');
  t.Short(0x0002, 0x0010, "UI", ts);
  t.US(0x0028, 0x0002, 1).Short(0x0028, 0x0004, "CS", "MONOCHROME2 ");
  std::string f = Frames;
  if (f.size() & 1) f += ' ';
  t.Short(0x0028, 0x0008, "IS", f);
  t.US(0x0028, 0x0010, (uint16_t)H).US(0x0028, 0x0011, (uint16_t)W).US(0x0028, 0x0100, (uint16_t)BA).US(0x0028, 0x0101, (uint16_t)BS);
  return t;
}

const std::string kLE = "1.2.840.10008.1.2.1";

// Len is what the element claims and Px what it holds, so the two can differ: 4 x 4 pixels need 16
// bytes, and a claim of 1000 over those 16 still leaves a complete frame.
TBytes Native(int W, int H, uint32_t Len, std::vector<uint8_t> Px = {}) {
  TBytes t = Header(kLE, W, H, 8, 8);
  t.Long(0x7FE0, 0x0010, "OB", Len);
  return t.Raw(Px);
}

TBytes Encapsulated(const std::string& Syntax, std::vector<std::vector<uint8_t>> Fragments, const std::string& Frames = "1",
                    std::vector<uint32_t> Offsets = {}) {
  TBytes t = Header(Syntax, 4, 4, 8, 8, Frames);
  t.Long(0x7FE0, 0x0010, "OB", 0xFFFFFFFF).Item((uint32_t)Offsets.size() * 4);
  for (uint32_t o : Offsets) t.U32(o);
  for (const auto& f : Fragments) t.Item((uint32_t)f.size()).Raw(f);
  return t.SeqEnd();
}

std::vector<uint8_t> RleFrame(uint32_t Segments, uint32_t Offset1) {
  std::vector<uint8_t> f(64, 0);
  IEPutLE32(f.data(), Segments);
  IEPutLE32(f.data() + 4, Offset1);
  // Run lengths are 257 minus the control byte: 0xF1 is 241, giving 16 bytes, a full 4 x 4 plane.
  // The short-segment row puts 0xFB there, giving 6.
  f.push_back(0xF1);  // a run of 16
  f.push_back(7);
  return f;
}

TBytes DeepSequence(int Depth) {
  TBytes t = Header(kLE, 4, 4, 8, 8);
  // Lengths are undefined and nothing is closed, so each level nests in the one before at a cost
  // of 20 bytes. The test builds 200 levels and expects the refusal at 33.
  for (int i = 0; i < Depth; ++i) t.Long(0x0040, 0xA730, "SQ", 0xFFFFFFFF).Item(0xFFFFFFFF);
  return t;
}

struct TRow {
  const char* Why;
  std::vector<uint8_t> Bytes;
  const char* Reason;  // null: loads
};

TEST(DicomBroken, EachBadFileFailsWithItsReason) {
  std::vector<uint8_t> lj = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x25, 0x00};  // DHT of 18 codes of 4 bits (room for 16)
  // Counts for code lengths 1 to 16, so index 3 is length 4. The segment length 0x25 is 37: 2 for
  // itself, 1 for the table id, 16 counts and 18 symbols.
  for (int i = 0; i < 16; ++i) lj.push_back(i == 3 ? 18 : 0);
  for (int i = 0; i < 18; ++i) lj.push_back((uint8_t)(i % 17));
  lj.insert(lj.end(), {0xFF, 0xD9});
  // Byte positions follow from Header's 240 bytes: an element of 8 + 40 bytes ends at 288, and
  // dropping 30 leaves 258, inside its value. Half an element header, 4 bytes, ends at 244. In the
  // offset table row the second fragment's item begins 8 + 66 = 74 bytes after the first, so
  // offset 7 hits neither.
  const std::vector<TRow> rows = {
      {"no pixel data", Header(kLE, 4, 4, 8, 8).B, nullptr},
      {"zero rows", Native(4, 0, 16, std::vector<uint8_t>(16)).B, "rows and columns"},
      {"bits stored above allocated", [] { TBytes t = Header(kLE, 4, 4, 8, 12); t.Long(0x7FE0, 0x0010, "OB", 16).Raw(std::vector<uint8_t>(16)); return t.B; }(), "bits stored 12"},
      {"zero frames", [] { TBytes t = Header(kLE, 4, 4, 8, 8, "0"); t.Long(0x7FE0, 0x0010, "OB", 16).Raw(std::vector<uint8_t>(16)); return t.B; }(), "number of frames 0"},
      {"short native data", Native(100, 100, 10, std::vector<uint8_t>(10)).B, "needs 10000 bytes"},
      {"pixel length past the end, frame complete", Native(4, 4, 1000, std::vector<uint8_t>(16)).B, nullptr},
      {"fragment past the end", [] { TBytes t = Header("1.2.840.10008.1.2.5", 4, 4, 8, 8); t.Long(0x7FE0, 0x0010, "OB", 0xFFFFFFFF).Item(0).Item(5000).Raw({1, 2}); return t.B; }(), "runs past the end"},
      {"JPEG-LS", Encapsulated("1.2.840.10008.1.2.4.80", {{1, 2}}).B, "1.2.840.10008.1.2.4.80 is not supported"},
      {"JPEG 2000 fragment that is no codestream", Encapsulated("1.2.840.10008.1.2.4.90", {{0xFF, 0x4F}}).B, "JPEG 2000"},
      {"MPEG", Encapsulated("1.2.840.10008.1.2.4.100", {{0, 0}}).B, "MPEG"},
      {"RLE segment count", Encapsulated("1.2.840.10008.1.2.5", {RleFrame(2, 64)}).B, "2 segments"},
      {"RLE offset outside", Encapsulated("1.2.840.10008.1.2.5", {RleFrame(1, 9000)}).B, "lies outside"},
      {"RLE short segment", Encapsulated("1.2.840.10008.1.2.5", {[] { auto f = RleFrame(1, 64); f[64] = 0xFB; return f; }()}).B, "yields 6 of 16"},
      {"offset table points nowhere", Encapsulated("1.2.840.10008.1.2.5", {RleFrame(1, 64), RleFrame(1, 64)}, "2", {0, 7}).B, "does not point at a fragment"},
      {"fragments do not split into frames", Encapsulated("1.2.840.10008.1.2.4.50", {{1, 2}, {3, 4}, {5, 6}}, "2").B, "cannot be split"},
      {"over-full Huffman table", Encapsulated("1.2.840.10008.1.2.4.70", {lj}).B, "more codes of some length than the code space has room for"},
      {"deep sequences", DeepSequence(200).B, "nested 33 deep"},
      // A cut file said only "the file holds no image".
      {"cut inside an element's value",
       [] { TBytes t = Header(kLE, 4, 4, 8, 8); t.Short(0x0008, 0x0018, "UI", std::string(40, '1')); t.B.resize(t.B.size() - 30); return t.B; }(),
       "DICOM: the file ends at byte 258, inside element (0008,0018) at byte 240 whose value of 40 bytes runs past it, "
       "before the pixel data; probably a truncated file"},
      {"cut inside an element header", [] { TBytes t = Header(kLE, 4, 4, 8, 8); t.U16(0x0008).U16(0x0018); return t.B; }(),
       "DICOM: the file ends at byte 244, inside the element header at byte 240, before the pixel data"},
      {"a real file cut at 400 bytes", lmrtest::ReadFileBytes(lmrtest::FixturePath("dicom/dicom-cut-at-400-bytes.dcm")),
       "DICOM: the file ends at byte 400, inside element (0008,0018) at byte 378 whose value of 56 bytes runs past it"},
  };
  for (const TRow& r : rows) {
    TLoad L;
    const auto t0 = std::chrono::steady_clock::now();
    LoadBytes(L, r.Bytes);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << r.Why;
    if (r.Reason == nullptr) {
      EXPECT_TRUE(L.Ok()) << r.Why << ": " << L.Progress.Reason;
    } else {
      EXPECT_FALSE(L.Ok()) << r.Why;
      // Reason is a part of the expected text, so a file rejected by some other guard fails the
      // test.
      EXPECT_NE(L.Progress.Reason.find(r.Reason), std::string::npos) << r.Why << ": " << L.Progress.Reason;
    }
  }
}

// A data set without pixel data and three stray bytes after its last
// element is said to be what it is, not a truncated file: no pixel data,
// and bytes too few for another element (whose group would lie beyond the
// pixel data's). Bytes that can begin an element before the pixel data are
// a cut (the table above).
TEST(DicomBroken, StrayBytesAfterTheLastElementAreNoCut) {
  TLoad L;
  LoadFile(L, lmrtest::FixturePath("dicom/dicom-no-pixels-3-stray-bytes.dcm"));
  EXPECT_EQ(L.Progress.Reason.find("truncated"), std::string::npos) << L.Progress.Reason;
  ASSERT_EQ(L.Progress.Warnings.size(), 1u);
  EXPECT_EQ(L.Progress.Warnings[0],
            "DICOM: the data set holds no pixel data element (7FE0,0010): its last element ends at byte 408, and "
            "the 3 bytes after it are too few for another element");
  EXPECT_EQ(L.Progress.WarningKinds[0], TIEWarnKind::Other);
}

// The results are not examined: a load may end with an image or a reason, but it has to return.
// Damage is applied to files made by the two tools, one changed byte or one cut per load.
TEST(DicomBroken, MutatedFilesFailOrLoadQuickly) {
  lmrtest::TempDir dir;
  TFixture s;
  s.W = 20, s.H = 10, s.Frames = 2;
  for (const char* tool : {"dcmcrle", "dcmcjpeg"}) {
    const std::vector<uint8_t> good = lmrtest::ReadFileBytes(MakeDicom(dir, s, tool, tool, {"IN", "OUT"}));
    // Starts behind the 128-byte preamble and the DICM mark, so the changes hit the elements.
    for (size_t i = 132; i < good.size(); i += 3) {
      std::vector<uint8_t> bad = good;
      bad[i] ^= (uint8_t)(0x55 + i);
      TLoad L;
      LoadBytes(L, bad, 1);
    }
    for (size_t n = 0; n < good.size(); n += 7) {
      TLoad L;
      LoadBytes(L, std::vector<uint8_t>(good.begin(), good.begin() + (ptrdiff_t)n), 1);
    }
  }
}

// ---- hand-coded lossless JPEG ----

struct TLjpeg {
  // Restart counts pixels, since one MCU here is a pixel with its C components; 0 writes no
  // markers. Sv selects the predictor, from 1 to 7, and Pt is the number of low bits dropped
  // before coding.
  int W = 0, H = 0, C = 1, P = 8, Sv = 1, Pt = 0, Restart = 0, Table = 0;
  // Defines a table with 6-bit codes under the other id first, so a decoder that ignores ids would
  // read the wrong code lengths.
  bool OtherTableFirst = false;
};

// Encodes Samples (rows of W x C) with a Huffman table whose 17 codes are
// all 5 bits long, so every category can be coded.
std::vector<uint8_t> EncodeLossless(const TLjpeg& J, const std::vector<uint16_t>& Samples) {
  std::vector<uint8_t> o = {0xFF, 0xD8};
  const auto seg = [&](uint8_t m, const std::vector<uint8_t>& body) {
    o.insert(o.end(), {0xFF, m, (uint8_t)((body.size() + 2) >> 8), (uint8_t)(body.size() + 2)});
    o.insert(o.end(), body.begin(), body.end());
  };
  std::vector<uint8_t> sof = {(uint8_t)J.P, (uint8_t)(J.H >> 8), (uint8_t)J.H, (uint8_t)(J.W >> 8), (uint8_t)J.W, (uint8_t)J.C};
  for (int c = 0; c < J.C; ++c) sof.insert(sof.end(), {(uint8_t)(c + 1), 0x11, 0});
  seg(0xC3, sof);
  // Codes of one length are handed out in symbol order from 0, so the code of category s is s
  // itself written in len bits. This is what lets the sample loop emit a category with put(s, 5).
  const auto table = [&](int id, int len) {
    std::vector<uint8_t> t = {(uint8_t)id};
    for (int l = 1; l <= 16; ++l) t.push_back(l == len ? 17 : 0);
    for (int s = 0; s <= 16; ++s) t.push_back((uint8_t)s);
    seg(0xC4, t);
  };
  if (J.OtherTableFirst) table(J.Table == 0 ? 1 : 0, 6);
  table(J.Table, 5);
  if (J.Restart) seg(0xDD, {(uint8_t)(J.Restart >> 8), (uint8_t)J.Restart});
  std::vector<uint8_t> sos = {(uint8_t)J.C};
  for (int c = 0; c < J.C; ++c) sos.insert(sos.end(), {(uint8_t)(c + 1), (uint8_t)(J.Table << 4)});
  sos.insert(sos.end(), {(uint8_t)J.Sv, 0, (uint8_t)J.Pt});
  seg(0xDA, sos);
  uint32_t acc = 0;
  int bits = 0;
  // Writes the low n bits, highest first. A finished 0xFF byte is followed by a zero so that it
  // cannot be taken for a marker.
  const auto put = [&](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc = (acc << 1) | ((v >> i) & 1);
      if (++bits == 8) {
        o.push_back((uint8_t)acc);
        if ((uint8_t)acc == 0xFF) o.push_back(0);
        acc = 0, bits = 0;
      }
    }
  };
  // Fills the last byte with ones; going through put keeps the stuffing rule for a byte that ends
  // up as 0xFF.
  const auto flush = [&] { while (bits) put(1, 1); };
  const int mask = (1 << J.P) - 1;
  std::vector<int> v(Samples.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = Samples[i] >> J.Pt;
  int mcu = 0, rst = 0, startRow = 0;
  bool restartHere;
  for (int y = 0; y < J.H; ++y)
    for (int x = 0; x < J.W; ++x) {
      restartHere = false;
      // Checked before a pixel is coded, so no marker comes at the very start or after the last
      // pixel. With rows of 13 and an interval of 20 the first one precedes x = 7, y = 1.
      if (J.Restart && mcu > 0 && mcu % J.Restart == 0) {
        flush();
        o.insert(o.end(), {0xFF, (uint8_t)(0xD0 + (rst++ & 7))});
        restartHere = true;
        startRow = y;
      }
      for (int c = 0; c < J.C; ++c) {
        const size_t i = ((size_t)y * J.W + x) * J.C + c;
        const auto at = [&](int yy, int xx) { return v[((size_t)yy * J.W + xx) * J.C + c]; };
        int pred;
        // No neighbour may be used here, so prediction starts at half the range: 12 bits with a
        // shift of 2 give 512.
        if ((x == 0 && y == 0) || restartHere) pred = 1 << (J.P - J.Pt - 1);
        else if (y == startRow) pred = x > 0 ? at(y, x - 1) : at(y - 1, x);
        else if (x == 0) pred = at(y - 1, x);
        else {
          const int a = at(y, x - 1), b = at(y - 1, x), cc = at(y - 1, x - 1);
          // Indexed by the selection value. With a = 10, b = 20 and cc = 12, entry 4 is 18, entry
          // 5 is 14, entry 6 is 19 and entry 7 is 15.
          const int p[8] = {0, a, b, cc, a + b - cc, a + ((b - cc) >> 1), b + ((a - cc) >> 1), (a + b) >> 1};
          pred = p[J.Sv];
        }
        int d = (v[i] - pred) & 0xFFFF;
        if (d >= 32768) d -= 65536;
        if (J.P < 16) {
          // Differences wrap at the sample width: 5 predicted as 250 gives -245, which becomes 11,
          // and 250 + 11 = 261 wraps back to 5.
          d = (v[i] - pred) & mask;
          if (d > mask / 2) d -= mask + 1;
        }
        int s = 0;
        while ((1 << s) <= std::abs(d) && s < 16) ++s;
        if (d == -32768) s = 16;
        put((uint32_t)s, 5);
        // Negative values are sent as d + 2^s - 1: in category 2, 3 goes out as 11 and -3 as 00.
        // Category 16 stands for -32768 alone and has no extra bits.
        if (s > 0 && s < 16) put((uint32_t)(d < 0 ? d + (1 << s) - 1 : d), s);
      }
      ++mcu;
    }
  flush();
  o.insert(o.end(), {0xFF, 0xD9});
  return o;
}

TEST(DicomLossless, HandCodedStreamsDecodeExactly) {
  struct TCase {
    const char* Why;
    TLjpeg J;
  };
  const std::vector<TCase> cases = {
      {"8-bit, predictor 1", {.W = 17, .H = 9, .P = 8, .Sv = 1}},
      {"16-bit, predictor 7", {.W = 15, .H = 8, .P = 16, .Sv = 7}},
      {"12-bit, restart at every row", {.W = 13, .H = 7, .P = 12, .Sv = 4, .Restart = 13}},
      {"12-bit, restart inside rows", {.W = 13, .H = 7, .P = 12, .Sv = 6, .Restart = 20}},
      {"point transform 2", {.W = 11, .H = 6, .P = 12, .Sv = 5, .Pt = 2}},
      {"table 1 after another table", {.W = 9, .H = 5, .P = 8, .Sv = 2, .Table = 1, .OtherTableFirst = true}},
      {"RGB, restart in MCUs", {.W = 10, .H = 6, .C = 3, .P = 8, .Sv = 3, .Restart = 7}},
  };
  for (const TCase& tc : cases) {
    const TLjpeg& J = tc.J;
    std::vector<uint16_t> src((size_t)J.W * J.H * J.C);
    // Scatters the index over the sample range, the same in each run. The low Pt bits are cleared
    // because the encoder drops them; otherwise an exact match would be impossible.
    for (size_t i = 0; i < src.size(); ++i)
      src[i] = (uint16_t)((((uint32_t)i * 2654435761u) >> 11) & ((1u << J.P) - 1) & ~((1u << J.Pt) - 1));
    const std::vector<uint8_t> s = EncodeLossless(J, src);
    TIEBitmap b;
    std::atomic<bool> ab{false};
    TProgressRec pr = TProgressRec::Silent(&ab);
    ASSERT_TRUE(DecodeLosslessJpeg(s.data(), (int64_t)s.size(), J.W, J.H, J.C, b, pr)) << tc.Why << ": " << pr.Reason;
    int bad = 0;
    for (int y = 0; y < J.H; ++y)
      for (int x = 0; x < J.W; ++x)
        for (int c = 0; c < J.C; ++c) {
          const uint8_t* r = b.GetScanLine(y);
          // Colour rows are stored blue first, so component 0, red, sits at 3 * x + 2. Samples
          // above 8 bits take two bytes.
          const uint32_t got = J.C == 3 ? r[3 * x + 2 - c] : J.P > 8 ? reinterpret_cast<const uint16_t*>(r)[x] : r[x];
          bad += got != src[((size_t)y * J.W + x) * J.C + c];
        }
    EXPECT_EQ(bad, 0) << tc.Why;
    EXPECT_TRUE(pr.Warnings.empty()) << tc.Why;
    // The frame header must describe the data set's image.
    TIEBitmap b2;
    std::atomic<bool> ab2{false};
    TProgressRec pr2 = TProgressRec::Silent(&ab2);
    EXPECT_FALSE(DecodeLosslessJpeg(s.data(), (int64_t)s.size(), J.W + 1, J.H, J.C, b2, pr2));
    EXPECT_NE(pr2.Reason.find("does not match"), std::string::npos) << pr2.Reason;
  }
}

TEST(DicomLossless, BadHeadersFail) {
  TLjpeg J{.W = 4, .H = 4, .P = 8, .Sv = 1};
  const std::vector<uint8_t> good = EncodeLossless(J, std::vector<uint16_t>(16, 9));
  // Offset of a marker's 0xFF byte, or 0 when absent. The first match is used, and the segments
  // searched for lie ahead of the coded data.
  const auto find = [&](uint8_t m) { for (size_t i = 0; i + 1 < good.size(); ++i) if (good[i] == 0xFF && good[i + 1] == m) return i; return (size_t)0; };
  struct TCase {
    const char* Why;
    std::vector<uint8_t> Bytes;
    const char* Reason;
  };
  std::vector<uint8_t> pred0 = good, table2 = good, shortSeg = good, precision = good;
  // Past the marker and length (4), the component count (1) and one component's two bytes comes
  // the selection value.
  pred0[find(0xDA) + 4 + 1 + 2] = 0;        // selection value 0
  table2[find(0xDA) + 4 + 2] = 0x20;        // scan uses table 2
  shortSeg[find(0xC4) + 3] = 0x01;          // length 1
  precision[find(0xC3) + 4] = 1;            // precision 1
  const std::vector<TCase> cases = {
      {"predictor 0", pred0, "predictor 0"},
      {"undefined table", table2, "table 2, which is not defined"},
      {"segment length below 2", shortSeg, "of length 1"},
      {"precision 1", precision, "precision 1"},
      {"baseline frame", {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 4, 0, 4, 1, 1, 0x11, 0, 0xFF, 0xD9}, "not as lossless"},
  };
  for (const TCase& c : cases) {
    TIEBitmap b;
    std::atomic<bool> ab{false};
    TProgressRec pr = TProgressRec::Silent(&ab);
    EXPECT_FALSE(DecodeLosslessJpeg(c.Bytes.data(), (int64_t)c.Bytes.size(), 4, 4, 1, b, pr)) << c.Why;
    EXPECT_NE(pr.Reason.find(c.Reason), std::string::npos) << c.Why << ": " << pr.Reason;
  }
}

}  // namespace
