// DDS and HD Photo as the component's decoders and encoders (the codec
// functions themselves are tested with their own sources): corpus DDS files
// against PIL, a lossless HD Photo round trip, a DDS write read back.
#include "imagingtest.h"

#include "record/iefiletypes.h"

using namespace imagingtest;
using lmrtest::TempDir;

namespace {

TEST(ImagingDdsJxr, CorpusDdsMatchesPil) {
  for (const char* f : {"dxt1-rgb-4bbp-noalpha_MipMaps-1.dds", "dxt5-argb-8bbp-interpolatedalpha_MipMaps-1.dds",
                        "bc7-argb-8bpp_MipMaps-1.dds", "uncompressed_l.dds"}) {
    SCOPED_TRACE(f);
    const std::string file = lmrtest::CorpusPath(std::string("pillow/") + f);
    auto r = ReadWic(file);
    ASSERT_TRUE(r->Ok) << r->Reason;
    EXPECT_EQ(r->P.FileType, ftDDS);
    EXPECT_TRUE(rastertest::SamePicture(Rgba(r->B), rastertest::PilDecodeOne(file)));
  }
}

TEST(ImagingDdsJxr, WrittenFilesComeBack) {
  TempDir dir;
  TIEBitmap B;
  codectest::Picture(B, 48, 32, 6);
  const TRgba before = Rgba(B);
  for (int t : {ftHDP, ftDDS}) {
    SCOPED_TRACE(t);
    TIOParams P;
    P.HDP_Lossless = true;
    TMemoryStream S;
    rastertest::TSilentProgress pr;
    WriteWicStream(S, t, B, P, pr.Rec);
    ASSERT_FALSE(pr.Aborting) << pr.Rec.Reason;
    const std::string f = dir.file(t == ftHDP ? "w.jxr" : "w.dds");
    lmrtest::WriteFileBytes(f, S.Bytes());
    auto r = ReadWic(f);
    ASSERT_TRUE(r->Ok) << r->Reason;
    EXPECT_EQ(r->P.FileType, t);
    // HD Photo lossless is exact; BC1 is a lossy block code.
    EXPECT_TRUE(rastertest::SamePicture(Rgba(r->B), before, false, t == ftHDP ? 0 : 60));
  }
}

}  // namespace
