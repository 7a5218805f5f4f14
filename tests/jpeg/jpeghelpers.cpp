// Helpers of the JPEG tests.
#include "jpeghelpers.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "front/deroririo.h"
#include "record/ieiolib.h"

namespace jpegtest {

// Reads the header as whitespace-separated tokens, then the samples as one raw block. Any other
// magic or maxval records a test failure and returns an empty picture, so the caller goes on with
// 0 x 0 pixels.
TRgba PnmToRgba(const std::string& Data) {
  std::istringstream In(Data);
  std::string Magic;
  int W = 0, H = 0, Max = 0;
  In >> Magic >> W >> H >> Max;
  // Exactly one whitespace byte ends the header. Skipping more could swallow samples whose values
  // happen to be whitespace codes.
  In.get();
  TRgba P;
  if ((Magic != "P5" && Magic != "P6") || Max != 255) {
    ADD_FAILURE() << "not an 8-bit PNM: " << Magic;
    return P;
  }
  const int Ch = Magic == "P5" ? 1 : 3;
  std::string Raw(size_t(W) * H * Ch, '\0');
  In.read(Raw.data(), std::streamsize(Raw.size()));
  P.W = W;
  P.H = H;
  P.Px.resize(size_t(W) * H * 4);
  // Pixel 2 of a P6 file takes Raw[6..8] into Px[8..10] and sets Px[11] to 255; in a P5 file
  // Raw[2] fills all three colours.
  for (size_t i = 0; i < size_t(W) * H; ++i)
    for (int c = 0; c < 4; ++c)
      P.Px[i * 4 + c] = c == 3 ? 255 : uint8_t(Raw[i * Ch + (Ch == 1 ? 0 : c)]);
  return P;
}

// The exit code is not checked here: djpeg output that is no 8-bit PNM shows up as the failure
// PnmToRgba records.
TRgba Djpeg(const std::string& File, const std::vector<std::string>& Args) {
  std::vector<std::string> A = Args;
  A.push_back("-pnm");
  A.push_back(File);
  return PnmToRgba(lmrtest::RunTool("djpeg", A).out);
}

void WritePicture(const std::string& Path, int W, int H, bool Grey) {
  std::string S = (Grey ? "P5\n" : "P6\n") + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double fx = double(x) / W, fy = double(y) / H;
      // The sine and cosine terms stay within 7..247, so the casts never wrap. Blue does wrap,
      // which gives hard edges: at y = 0, x = 36 gives 252 and x = 37 gives 3.
      const uint8_t r = uint8_t(127 + 120 * std::sin(fx * 9 + fy * 3));
      const uint8_t g = uint8_t(127 + 120 * std::cos(fy * 7 - fx * 2));
      const uint8_t b = uint8_t((x * 7 + y * 3) & 0xFF);
      if (Grey) {
        S += char((r + g + b) / 3);
      } else {
        S += char(r);
        S += char(g);
        S += char(b);
      }
    }
  lmrtest::WriteFileBytes(Path, S);
}

std::string MakeJpeg(const lmrtest::TempDir& Dir, const std::string& Name, int W, int H,
                     const std::vector<std::string>& Args, bool Grey) {
  const std::string Src = Dir.file(Name + (Grey ? ".pgm" : ".ppm"));
  const std::string Out = Dir.file(Name + ".jpg");
  WritePicture(Src, W, H, Grey);
  std::vector<std::string> A = Args;
  A.push_back("-outfile");
  A.push_back(Out);
  A.push_back(Src);
  lmrtest::RunToolOk("cjpeg", A);
  return Out;
}

std::string TJpegLoad::Warnings() const {
  std::string S;
  for (const auto& W : Progress.Rec.Warnings) S += W + "\n";
  return S;
}

// A failed read is to be seen in L.Progress, which the record passed to the codec belongs to; Rows
// alone does not tell. Native goes into both the parameters and the read options, so the two
// agree.
void LoadJpeg(const std::vector<uint8_t>& Bytes, TJpegLoad& L, const TLoadOptions& O) {
  TIEMemStream S(Bytes.data(), int64_t(Bytes.size()));
  L.Params.JPEG_Scale = O.Scale;
  L.Params.NativePixelFormat = O.Native;
  L.Rows = ReadJpegStream(S, L.Bitmap, L.Params, L.Progress.Rec,
                          {.Tables = O.Tables, .Preview = O.Preview, .MaxRows = O.MaxRows, .NativeFormat = O.Native});
}

void LoadJpegFile(const std::string& File, TJpegLoad& L, const TLoadOptions& O) {
  LoadJpeg(lmrtest::ReadFileBytes(File), L, O);
}

std::vector<uint8_t> SaveJpeg(TIEBitmap& B, TIOParams& P, std::string* Reason) {
  TMemoryStream S;
  TSilentProgress Pr;
  WriteJpegStream(S, B, P, Pr.Rec);
  // Copied before the abort check, so that the caller gets the reason of a failed save too.
  if (Reason != nullptr) *Reason = Pr.Rec.Reason;
  if (Pr.Aborting) return {};
  return S.Bytes();
}

int MaxDiff(const TRgba& A, const TRgba& B) {
  // 256 exceeds any difference of two bytes, so pictures of different sizes fail every limit up to
  // 255.
  if (A.W != B.W || A.H != B.H) return 256;
  int D = 0;
  for (size_t i = 0; i < A.Px.size(); ++i)
    if (i % 4 != 3) D = std::max(D, std::abs(int(A.Px[i]) - int(B.Px[i])));
  return D;
}

void FillPicture(TIEBitmap& B, int W, int H) {
  B.Allocate(W, H, ie24RGB);
  for (int y = 0; y < H; ++y) {
    uint8_t* Row = B.Scanline(y);
    for (int x = 0; x < W; ++x) {
      // The ramp ends exactly at 255 in the last column (W = 64: 63 * 255 / 63); the max keeps a
      // one-pixel side from dividing by zero.
      Row[x * 3] = uint8_t(x * 255 / std::max(W - 1, 1));
      Row[x * 3 + 1] = uint8_t(y * 255 / std::max(H - 1, 1));
      Row[x * 3 + 2] = uint8_t(128 + 100 * std::sin((x + y) / 9.0));
    }
  }
}

}  // namespace jpegtest

namespace jpegtest {

// Type, depth and messages are read from IO after the load. Warnings are appended, so L should be
// fresh for each load.
void LoadThroughFront(const std::string& File, TFrontLoad& L, bool Native) {
  TDerorIrIO IO(&L.Bitmap);
  IO.Params().NativePixelFormat = Native;
  L.Ok = IO.LoadFromFile(File, true) && !IO.Aborting();
  L.Error = IO.LastError();
  for (const std::string& W : IO.LastWarnings()) L.Warnings += W + "\n";
  L.FileType = IO.Params().FileType;
  L.BitsPerSample = IO.Params().BitsPerSample;
}

// 37 = 4 * 8 + 5 and 23 = 2 * 8 + 7, so the last column and row of 8 x 8 blocks are part-filled.
dicomtest::TFixture DicomImage(int Spp, int BitsAllocated, int BitsStored) {
  dicomtest::TFixture F;
  F.W = 37;
  F.H = 23;
  F.Spp = Spp;
  F.BA = BitsAllocated;
  F.BS = BitsStored;
  if (Spp == 3) F.Photo = "RGB";
  return F;
}

namespace {

// The items dcmdump +W writes for Dcm into a folder of their own, in order.
std::vector<std::string> DumpedItems(const lmrtest::TempDir& Dir, const std::string& Dcm) {
  // The hash of the whole path names the folder, so dumps of different files stay apart even when
  // their base names match.
  const std::string Out = Dir.file("items-" + std::to_string(std::hash<std::string>()(Dcm)));
  std::filesystem::create_directories(Out);
  lmrtest::RunToolOk("dcmdump", {"+W", Out, Dcm});
  const std::string Base = Dcm.substr(Dcm.find_last_of('/') + 1);
  std::vector<std::string> Items;
  // Items are numbered from 0 without gaps; the first missing number ends the list.
  for (int i = 0;; ++i) {
    const std::string F = Out + "/" + Base + "." + std::to_string(i) + ".raw";
    if (!std::filesystem::exists(F)) break;
    Items.push_back(F);
  }
  return Items;
}

}  // namespace

std::vector<uint8_t> DicomJpegFrame(const lmrtest::TempDir& Dir, const std::string& Dcm) {
  const std::vector<std::string> Items = DumpedItems(Dir, Dcm);
  EXPECT_EQ(Items.size(), 2u) << "offset table and one fragment expected in " << Dcm;
  // Item 0 is the offset table, item 1 the datastream. Any other count fails the test and returns
  // no bytes.
  return Items.size() == 2 ? lmrtest::ReadFileBytes(Items[1]) : std::vector<uint8_t>{};
}

std::vector<uint32_t> DcmtkDecodedSamples(const lmrtest::TempDir& Dir, const std::string& Dcm, bool Wide) {
  const std::string Native = Dcm + ".native.dcm";
  lmrtest::RunToolOk("dcmdjpeg", {Dcm, Native});
  const std::vector<std::string> Items = DumpedItems(Dir, Native);
  EXPECT_EQ(Items.size(), 1u) << "native pixel data expected in " << Native;
  std::vector<uint32_t> V;
  if (Items.size() != 1) return V;
  const std::vector<uint8_t> B = lmrtest::ReadFileBytes(Items[0]);
  // When Wide, bytes 0x34 0x12 become 0x1234, and an odd last byte is left out because a word
  // needs i + 1 inside the data.
  for (size_t i = 0; i + (Wide ? 1 : 0) < B.size(); i += Wide ? 2 : 1)
    V.push_back(Wide ? uint32_t(B[i] | (B[i + 1] << 8)) : B[i]);
  return V;
}

}  // namespace jpegtest
