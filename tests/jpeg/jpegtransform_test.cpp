// Lossless transforms of the codec library (factory slots 18 and 19)
// through TIELibJPEG, against jpegtran -trim: no coefficient is quantized
// again, so the decoded pixels must be the same.
#include <gtest/gtest.h>

#include "codecs/jpeg/iejpeglib.h"
#include "jpeghelpers.h"

using namespace jpegtest;

namespace {

// The transform steps in the order the lossless transform runs them.
std::vector<uint8_t> Transform(const std::vector<uint8_t>& Src, int32_t Code, bool Gray) {
  TIEMemStream In(Src.data(), int64_t(Src.size()));
  TMemoryStream Out;
  TIELibJPEG J;
  // The error managers must be attached before the create calls, since libjpeg reports even a
  // failed create through them.
  J.Decomp_AllocDecompStruct();
  J.Comp_AllocCompStruct();
  J.CreateErrorManager(nullptr);
  J.Decomp_SetErrorManager();
  J.Comp_SetErrorManager();
  J.Decomp_CreateDecompress();
  J.Decomp_SetupReadStream(In, nullptr);
  J.Comp_CreateCompress();
  J.CreateTransformOption(Code, true, Gray, 0, 0, 1, 1);
  J.Comp_SetupWriteStream(Out, nullptr);
  // Marker saving has to be requested before the header is read, because libjpeg drops the markers
  // it passes unless told to keep them.
  J.JCopyMarkersSetup(2);
  J.Decomp_ReadHeader(true);
  // The workspace depends on the image size, so it needs the header, and it must be requested
  // before ReadCoefficients, which allocates the requested arrays.
  J.JTransformRequestWorkspace();
  void* SrcCoef = J.ReadCoefficients();
  J.CopyCritialParameters();
  // Runs after the parameter copy, which would otherwise overwrite the adjusted output size and
  // sampling.
  void* DstCoef = J.JTransformAdjustParameters(SrcCoef);
  // This only starts the file and registers the arrays; the coefficients are encoded in
  // Comp_FinishCompress. So markers can still go in behind the header and the transform can still
  // fill the arrays.
  J.WriteCoefficients(DstCoef);
  J.JCopyMarkersExecute(2);
  J.JTransformExecuteTransformation(SrcCoef);
  J.Comp_FinishCompress();
  // The decompressor goes last because its memory holds the source coefficients that the
  // compressor reads until it finishes.
  J.Comp_DestroyCompress();
  J.Decomp_FinishDecompress();
  J.Decomp_DestroyDecompress();
  return Out.Bytes();
}

TEST(JpegTransform, SameAsJpegtranTrim) {
  lmrtest::TempDir D;
  struct {
    int32_t Code;
    std::vector<std::string> Jpegtran;
  } Ops[] = {
      {1, {}},
      {2, {"-flip", "horizontal"}},
      {3, {"-flip", "vertical"}},
      {4, {"-transpose"}},
      {5, {"-transverse"}},
      {6, {"-rotate", "90"}},
      {7, {"-rotate", "180"}},
      {8, {"-rotate", "270"}},
  };
  // Odd sizes, so the partial edge MCUs are trimmed; 4:2:0, 4:2:2, grey,
  // progressive.
  struct {
    const char* Name;
    std::vector<std::string> Args;
    bool Grey;
  } Files[] = {{"420", {}, false}, {"422", {"-sample", "2x1"}, false}, {"grey", {}, true}, {"prog", {"-progressive"}, false}};
  for (auto& F : Files) {
    // With 16 x 16 MCUs, 203 x 117 leaves 11 columns and 5 rows over, so a horizontal flip trims
    // the width to 192.
    const std::string Src = MakeJpeg(D, F.Name, 203, 117, F.Args, F.Grey);
    const std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(Src);
    for (auto& Op : Ops) {
      for (bool Gray : {false, true}) {
        std::vector<std::string> A = Op.Jpegtran;
        A.insert(A.begin(), {"-trim", "-copy", "all"});
        if (Gray) A.push_back("-grayscale");
        A.push_back("-outfile");
        A.push_back(D.file("ref.jpg"));
        A.push_back(Src);
        lmrtest::RunToolOk("jpegtran", A);
        std::vector<uint8_t> Ours;
        try {
          Ours = Transform(Bytes, Op.Code, Gray);
        } catch (const Exception& E) {
          // A throwing combination is recorded and skipped, so the remaining ones still run.
          ADD_FAILURE() << F.Name << " code " << Op.Code << ": " << E.Message;
          continue;
        }
        lmrtest::WriteFileBytes(D.file("ours.jpg"), Ours);
        EXPECT_TRUE(SamePicture(Djpeg(D.file("ours.jpg")), Djpeg(D.file("ref.jpg"))))
            << F.Name << " code " << Op.Code << (Gray ? " grey" : "");
      }
    }
  }
}

TEST(JpegTransform, MarkersAreCopied) {
  lmrtest::TempDir D;
  const std::string Src = MakeJpeg(D, "m", 32, 32, {});
  lmrtest::RunToolOk("/usr/bin/exiftool", {"-q", "-overwrite_original", "-Comment=kept", "-IPTC:ObjectName=kept too", Src});
  // 32 is a multiple of 16, so the rotation has no partial edge MCUs to trim.
  lmrtest::WriteFileBytes(D.file("out.jpg"), Transform(lmrtest::ReadFileBytes(Src), 6, false));
  EXPECT_EQ(lmrtest::RunToolOk("/usr/bin/exiftool", {"-s3", "-Comment", "-IPTC:ObjectName", D.file("out.jpg")}).out,
            "kept\nkept too\n");
}

TEST(JpegTransform, UnknownCodeIsRefused) {
  TIELibJPEG J;
  // 9 is one past the highest code in the table above; the refusal comes before any struct or
  // stream is set up.
  EXPECT_THROW(J.CreateTransformOption(9, true, false, 0, 0, 1, 1), EOleException);
}

}  // namespace
