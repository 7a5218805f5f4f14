// Helpers of the multi-image component's tests: a thumbnail view stand-in
// over a container, solid-colour fixtures made by ImageMagick, and the
// pictures independent tools decode (PAM frames).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "iemultibitmap.h"
#include "front/derorirmio.h"
#include "front/iemview.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/rtl/sysutils.h"
#include "testsupport.h"

namespace miot {

// A thumbnail view as the component sees it: a container, a selection in the
// order it was made, and what the component asked of it.
class TFakeMView : public TIEMultiView {
public:
  TIEMultiBitmap Images;
  std::vector<int> Selection;
  std::map<int, std::string> FileNames, BottomTexts;
  int Locks = 0, Updates = 0;
  std::vector<int> Loaded;

  TIEMultiBitmap& MViewContainer() override { return Images; }
  int ImageCount() override { return Images.Count(); }
  int SelectedImage() override { return Selection.empty() ? -1 : Selection.front(); }
  int MultiSelectedImagesCount() override { return (int)Selection.size(); }
  int GetMultiSelectedImages(int Index) override { return Selection.at((size_t)Index); }
  void InsertImageEx(int Idx) override { Images.InsertImage(Idx); }
  void DeleteImage(int Idx) override { Images.DeleteImage(Idx); }
  void SetIEBitmapEx(int Idx, const TIEBitmap& Bitmap) override { Images.SetImage(Idx, Bitmap); }
  void CopyToIEBitmap(int Idx, TIEBitmap& Dest) override { Images.CopyToIEBitmap(Idx, Dest); }
  TIEBitmap* GetTIEBitmap(int Idx, bool) override { return Images.GetTIEBitmap(Idx); }
  void ReleaseBitmap(int Idx, bool SaveChanges) override { Images.ReleaseBitmap(Idx, SaveChanges); }
  bool SetImageFromFile(int Idx, const std::string& FileName, int Frame, int FileType) override { return false; }
  bool SetImageFromStream(int Idx, TStream&, int, int) override { return false; }
  void SetImageFileName(int Idx, const std::string& Name) override { FileNames[Idx] = Name; }
  void SetImageBottomText(int Idx, const std::string& Text) override { BottomTexts[Idx] = Text; }
  void LockPaint() override { ++Locks; }
  void UnlockPaint() override { --Locks; }
  void UpdateFromIO() override { ++Updates; }
  void SetProgressTask(TIETask) override {}
  bool HasImageLoadedHandler() override { return true; }
  void DoImageLoaded(int Idx) override { Loaded.push_back(Idx); }
  void* AddDestroyHandler(std::function<void()> Handler) override { return this; }
  void RemoveDestroyHandler(void*) override {}
};

inline std::string Hex(TRGB c) {
  char b[8];
  std::snprintf(b, sizeof b, "%02x%02x%02x", c.r, c.g, c.b);
  return b;
}

// A solid W x H picture of colour "#rrggbb".
inline TIEBitmap* Solid(TIEBitmap& B, int W, int H, uint8_t R, uint8_t G, uint8_t Bl) {
  B.Allocate(W, H, ie24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      uint8_t* p = B.GetScanLine(y) + 3 * x;
      p[0] = Bl, p[1] = G, p[2] = R;  // ie24RGB rows hold B, G, R
    }
  return &B;
}

// Writes a TIFF of solid pages with ImageMagick, one per colour name.
inline void MakeTiff(const std::string& Path, const std::vector<std::string>& Colours, int W = 8, int H = 6) {
  std::vector<std::string> args = {"-size", std::to_string(W) + "x" + std::to_string(H)};
  for (const std::string& c : Colours) args.push_back("xc:" + c);
  args.push_back("-compress");
  args.push_back("none");
  args.push_back(Path);
  lmrtest::RunToolOk("/usr/bin/convert", args);
}

// A decoded PAM picture (RGB or RGB_ALPHA, 8 bits).
struct TPam {
  int Width = 0, Height = 0, Depth = 0;
  std::vector<uint8_t> Data;
  uint8_t At(int x, int y, int c) const { return Data[((size_t)y * Width + x) * Depth + c]; }
};

inline TPam ReadPam(const std::string& Path) {
  std::vector<uint8_t> b = lmrtest::ReadFileBytes(Path);
  TPam p;
  std::string head(b.begin(), b.begin() + std::min<size_t>(b.size(), 512));
  size_t end = head.find("ENDHDR\n");
  if (end == std::string::npos) return p;
  auto field = [&](const char* Name) {
    size_t at = head.find(std::string("\n") + Name + " ");
    return at == std::string::npos ? 0 : std::atoi(head.c_str() + at + std::strlen(Name) + 2);
  };
  p.Width = field("WIDTH");
  p.Height = field("HEIGHT");
  p.Depth = field("DEPTH");
  p.Data.assign(b.begin() + (int64_t)(end + 7), b.end());
  return p;
}

// The pictures ImageMagick wrote as Prefix-0000.pam, Prefix-0001.pam, ...
// in Dir, in order.
inline std::vector<TPam> ReadPamSeries(const lmrtest::TempDir& Dir, const std::string& Prefix) {
  std::vector<TPam> out;
  for (int i = 0;; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "-%04d.pam", i);
    if (!FileExists(Dir.file(Prefix + number))) break;
    out.push_back(ReadPam(Dir.file(Prefix + number)));
  }
  return out;
}

// The frames of a GIF as "convert -coalesce" composes them.
inline std::vector<TPam> Coalesced(const std::string& Gif, const lmrtest::TempDir& Dir) {
  lmrtest::RunToolOk("/usr/bin/convert", {Gif, "-coalesce", "-depth", "8", "PAM:" + Dir.file("c-%04d.pam")});
  return ReadPamSeries(Dir, "c");
}

}  // namespace miot
