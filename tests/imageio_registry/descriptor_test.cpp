// The format descriptors and the one signature table that detection and the
// signature fallback of a load both read.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "codecs/ieformatdesc.h"
#include "front/deroririo.h"
#include "front/derorirmio.h"
#include "front/iecounts.h"
#include "registry_fixture.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> SplitMasks(const std::string& Masks) {
  std::vector<std::string> r;
  size_t start = 0;
  while (start < Masks.size()) {
    size_t p = Masks.find(';', start);
    if (p == std::string::npos) p = Masks.size();
    r.push_back(Masks.substr(start, p - start));
    start = p + 1;
  }
  return r;
}

}  // namespace

// What the orders and lookups rely on: one descriptor per type, distinct
// places in the registry and in detection (else the folders' sequence would
// decide), no extension in two formats' save masks (the save lookup walks
// them in any order), and a table slot behind every reader and writer.
TEST_F(RegistryTest, DescriptorsAreUnambiguous) {
  std::set<int32_t> types, listOrders, detectOrders;
  std::map<std::string, int32_t> saveExt;
  for (const TIEFormatDescriptor* d : IEFormatDescriptors()) {
    SCOPED_TRACE(d->Name);
    EXPECT_TRUE(types.insert(d->FileType).second);
    EXPECT_TRUE(listOrders.insert(d->ListOrder).second);
    if (d->DetectOrder != 0) { EXPECT_TRUE(detectOrders.insert(d->DetectOrder).second); }
    EXPECT_EQ(d->Detect != nullptr, d->DetectOrder != 0);
    EXPECT_EQ(d->Read != nullptr, d->HasReader != nullptr);
    EXPECT_EQ(d->Write != nullptr, d->HasWriter != nullptr);
    if (d->StreamHeader != nullptr) { EXPECT_EQ(std::strlen(d->StreamHeader), 4u); }
    if (d->SaveMasks != nullptr)
      for (const std::string& m : SplitMasks(d->SaveMasks)) {
        auto [it, fresh] = saveExt.emplace(m, d->FileType);
        EXPECT_TRUE(fresh) << m << " also saves as type " << it->second;
      }
    EXPECT_EQ(FormatDescriptor(d->FileType), d);
  }
  EXPECT_EQ(FormatDescriptor(ftAVI), nullptr);
  // The table holds every content test once, in detection order.
  const auto& table = IESignatureTable();
  for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].Order, table[i].Order);
}

// The pages of every format, and its save, follow its descriptor: a type
// whose files hold several pages and that the program reads is counted page
// by page and read into the multi-image container frame by frame; a page
// count, a frame reader or a frame writer serves only such a type; and a
// type the descriptor calls writable saves. Not asked: the view's own files
// (their view writes them), raw pixel data (their own savers write them:
// their layout is no parameter of SaveToStream) and the system imaging
// type, which stands for the type a file's extension has.
TEST_F(RegistryTest, PagesAndSavesFollowTheDescriptors) {
  TIEBitmap picture(4, 3, ie24RGB);
  picture.Fill(128);
  for (const TIEFormatDescriptor* d : IEFormatDescriptors()) {
    SCOPED_TRACE(d->Name);
    const int32_t t = d->FileType;
    if (d->MultiPage && d->Readable) {
      EXPECT_TRUE(IECountsPages(t)) << "GetFileFrameCount would count one page";
      EXPECT_TRUE(IEReadsFrames(t)) << "the container would read one picture";
    }
    if (IECountsPages(t) || IEReadsFrames(t)) { EXPECT_TRUE(d->MultiPage && d->Readable); }
    if (IEWritesFrames(t)) { EXPECT_TRUE(d->MultiPage && d->Writable); }
    if (t == ftIEV || t == ftALL || t == ftLayers || t == ftBMPRAW || t == ftWIC) continue;
    EXPECT_EQ(IEWriterInstalled(t), d->Writable);
    if (!d->Writable) continue;
    TIEBitmap b;
    b.Assign(picture);
    TDerorIrIO io(&b);
    TMemoryStream s;
    io.SaveToStream(s, t);
    EXPECT_FALSE(io.Aborting()) << io.LastError();
    EXPECT_GT(s.Size(), 0);
  }
  // The tables name described types only.
  for (int32_t t = 1; t < 1000; ++t)
    if (IECountsPages(t) || IEReadsFrames(t) || IEWritesFrames(t)) { EXPECT_NE(FormatDescriptor(t), nullptr) << t; }
}

// The signature fallback of a load: the formats whose signature sends a file
// to their reader, a signature at the start before one further in, and only
// for a format the registry lists.
TEST_F(RegistryTest, SignatureOfAHead) {
  auto at = [](std::string s, size_t n) {
    s.resize(n, 'x');
    return s;
  };
  const std::string dicom = at("", 128) + "DICM";
  struct Row {
    const char* why;
    std::string head;
    int32_t type;
  };
  const Row rows[] = {
      {"TIFF little endian", at(std::string("II*\0", 4), 20), ftTIFF},
      {"BigTIFF big endian", at(std::string("MM\0+", 4), 20), ftTIFF},
      {"PNG", "\x89PNG\r\n\x1a\n", ftPNG},
      {"PNG cut inside its signature", "\x89PNG\r\n", 0},
      {"GIF 87a", "GIF87a", ftGIF},
      {"GIF without a version", "GIF", 0},
      {"PSD", "8BPS", ftPSD},
      {"JPEG", "\xFF\xD8\xFF", ftJPEG},
      {"DICOM behind its preamble", dicom, ftDICOM},
      {"a TIFF with DICM at 128 is named by its start", std::string("II*\0", 4) + dicom.substr(4), ftTIFF},
      {"BMP has no signature that loads", at("BM", 40), 0},
      {"PCX neither", at("\x0A\x05", 140), 0},
      {"nothing", "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(IESignatureFormat(reinterpret_cast<const uint8_t*>(r.head.data()), int64_t(r.head.size())), r.type);
  }
  RemoveFormatInfo(ftPSD);
  EXPECT_EQ(IESignatureFormat(reinterpret_cast<const uint8_t*>("8BPS"), 4), 0);
}

// Both users of the table over real files: where detection names a type and
// the file begins with a signature, the two agree (a TIFF that detection
// finds to be a camera's is the one exception).
TEST_F(RegistryTest, DetectionAndSignaturesAgreeOnRealFiles) {
  std::vector<fs::path> roots = {lmrtest::FixturePath("")};
  if (fs::is_directory(lmrtest::CorpusPath(""))) roots.push_back(lmrtest::CorpusPath(""));
  int named = 0;
  for (const fs::path& root : roots)
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      uint8_t head[132] = {};
      int64_t got = 0;
      int32_t detected = 0;
      {
        TFileStream s(e.path().string(), fmOpenRead);
        got = s.Read(head, sizeof head);
        s.SetPosition(0);
        detected = DetectStreamFormat(s);
      }
      const int32_t signed_ = IESignatureFormat(head, got);
      if (signed_ == 0 || detected == 0) continue;
      ++named;
      if (signed_ == ftTIFF && detected == ftRAW) continue;
      EXPECT_EQ(detected, signed_) << e.path();
    }
  EXPECT_GT(named, 10);
}
