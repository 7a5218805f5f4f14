// Helpers of the imaging component tests: reading a file through the
// component's reader entry, fixtures made by the reference tools, and the
// reference decoders' output as RGBA.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codecs/wic/iewic.h"
#include "codectest.h"
#include "record/ioparams.h"
#include "platform/rtl/rtlstreams.h"
#include "rasterhelpers.h"

namespace imagingtest {

using rastertest::TRgba;

// One read through ReadWicStream.
struct TRead {
  TIEBitmap B;
  TIOParams P;
  bool Ok = false;
  std::string Reason;
  std::vector<std::string> Warnings;
  std::vector<int> Progress;
};

inline std::unique_ptr<TRead> ReadWic(const std::string& File, bool Native = false, int Index = 0,
                                      int FileType = 0, bool Thumbnail = false) {
  auto r = std::make_unique<TRead>();
  r->P.NativePixelFormat = Native;
  r->P.SetImageIndex(Index);
  if (Thumbnail) r->P.SetGetThumbnail(true);
  rastertest::TSilentProgress pr;
  pr.Rec.OnProgress = [&](void*, int per) { r->Progress.push_back(per); };
  TFileStream f(File, fmOpenRead);
  ReadWicStream(f, FileType, &r->B, r->P, pr.Rec, false);
  r->Ok = !pr.Aborting;
  r->Reason = pr.Rec.Reason;
  r->Warnings = pr.Rec.Warnings;
  return r;
}

inline std::unique_ptr<TRead> ReadWicBytes(const std::vector<uint8_t>& Data, int FileType = 0) {
  auto r = std::make_unique<TRead>();
  rastertest::TSilentProgress pr;
  TIEMemStream s(Data.data(), int64_t(Data.size()));
  ReadWicStream(s, FileType, &r->B, r->P, pr.Rec, false);
  r->Ok = !pr.Aborting;
  r->Reason = pr.Rec.Reason;
  r->Warnings = pr.Rec.Warnings;
  return r;
}

// A PAM file (dwebp -pam) as RGBA.
inline TRgba ReadPam(const std::string& File) {
  const std::vector<uint8_t> b = lmrtest::ReadFileBytes(File);
  const std::string s(b.begin(), b.end());
  const size_t end = s.find("ENDHDR\n");
  TRgba p;
  if (end == std::string::npos) return ADD_FAILURE() << "no PAM header in " << File, p;
  auto field = [&](const char* Key) {
    const size_t k = s.find(Key);
    return k < end ? std::stoi(s.substr(k + std::strlen(Key))) : 0;
  };
  p.W = field("WIDTH ");
  p.H = field("HEIGHT ");
  const int depth = field("DEPTH ");
  const uint8_t* d = b.data() + end + 7;
  p.Px.resize(size_t(p.W) * p.H * 4);
  for (size_t i = 0; i < size_t(p.W) * p.H; ++i) {
    for (int c = 0; c < 3; ++c) p.Px[4 * i + c] = d[depth * i + c];
    p.Px[4 * i + 3] = depth == 4 ? d[depth * i + 3] : 255;
  }
  return p;
}

// The test picture: a gradient with structure (and an alpha ramp for RGBA)
// saved by PIL; 16-bit colour by ImageMagick.
inline void MakePicture(const std::string& File, const std::string& Mode = "RGB", int W = 67, int H = 45) {
  codectest::Python(
      "import sys\n"
      "from PIL import Image\n"
      "w, h, mode = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]\n"
      "im = Image.new(mode, (w, h))\n"
      "px = im.load()\n"
      "for y in range(h):\n"
      "    for x in range(w):\n"
      "        c = ((x * 255) // w, (y * 255) // h, ((x ^ y) * 7) & 255)\n"
      "        if mode == 'RGBA': c = c + ((x * 3 + y * 5) % 256 if x > 3 else 0,)\n"
      "        if mode == 'L': c = c[0]\n"
      "        px[x, y] = c\n"
      "im.save(sys.argv[1])\n",
      {File, std::to_string(W), std::to_string(H), Mode});
}

// A CMYK file converted as the library converts CMYK: the built-in profile
// (ghostscript's SWOP profile) to lcms's sRGB, perceptual, with black point
// compensation, by PIL's colour management, saved as Out.
inline void CmykReference(const std::string& File, const std::string& Out) {
  codectest::Python("import sys\nfrom PIL import Image, ImageCms\n"
                    "im = ImageCms.profileToProfile(Image.open(sys.argv[1]), sys.argv[3], ImageCms.createProfile('sRGB'),"
                    " renderingIntent=0, outputMode='RGB', flags=ImageCms.FLAGS['BLACKPOINTCOMPENSATION'])\n"
                    "im.save(sys.argv[2])\n",
                    {File, Out, "/usr/share/color/icc/ghostscript/default_cmyk.icc"});
}

// The bitmap as RGBA.
inline TRgba Rgba(const TIEBitmap& B) { return rastertest::FromBitmap(B); }

}  // namespace imagingtest
