// Helpers of the PSD tests: building PSD bytes by hand, running our reader
// and writer, and decoding with PIL and ImageMagick.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/psd/iepsd.h"
#include "codectest.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"

namespace psdtest {

using codectest::TOutcome;
using rastertest::TRgba;

// Big-endian byte building.
struct TBytes {
  std::vector<uint8_t> B;
  TBytes& U8(unsigned v) {
    B.push_back(uint8_t(v));
    return *this;
  }
  TBytes& U16(unsigned v) { return U8(v >> 8).U8(v); }
  TBytes& U32(uint32_t v) { return U16(v >> 16).U16(v & 0xFFFF); }
  TBytes& U64(uint64_t v) { return U32(uint32_t(v >> 32)).U32(uint32_t(v)); }
  TBytes& Len(uint64_t v, bool Large) { return Large ? U64(v) : U32(uint32_t(v)); }
  TBytes& Str(const std::string& s) {
    B.insert(B.end(), s.begin(), s.end());
    return *this;
  }
  TBytes& Put(const std::vector<uint8_t>& v) {
    B.insert(B.end(), v.begin(), v.end());
    return *this;
  }
  size_t Size() const { return B.size(); }
};

struct THeader {
  int Version = 1, Channels = 3, Rows = 2, Columns = 3, Depth = 8, Mode = 3;
};

inline TBytes Header(const THeader& H) {
  TBytes b;
  b.Str("8BPS").U16(H.Version).U32(0).U16(0).U16(H.Channels).U32(H.Rows).U32(H.Columns).U16(H.Depth).U16(H.Mode);
  return b;
}

// One resource block; Name as a Pascal string padded to even.
inline TBytes Resource(int ID, const std::vector<uint8_t>& Data, const std::string& Name = "") {
  TBytes b;
  b.Str("8BIM").U16(ID).U8(unsigned(Name.size())).Str(Name);
  if ((Name.size() + 1) % 2) b.U8(0);
  b.U32(uint32_t(Data.size())).Put(Data);
  if (Data.size() % 2) b.U8(0);
  return b;
}

// One channel of a layer as stored: compression word and payload.
struct TChan {
  int ID = 0;
  std::vector<uint8_t> Stored;  // compression word included
};

// A raw channel of the given bytes.
inline TChan RawChan(int ID, const std::vector<uint8_t>& Samples) {
  TBytes b;
  b.U16(0).Put(Samples);
  return {ID, b.B};
}

struct TLayerSpec {
  int Top = 0, Left = 0, Bottom = 0, Right = 0;
  std::vector<TChan> Chans;
  std::string Key = "norm";
  int Opacity = 255, Flags = 0;
  std::string Name = "L";
  bool HasMask = false;
  int MTop = 0, MLeft = 0, MBottom = 0, MRight = 0;
  int MDefault = 0;  // the mask's value outside its rectangle
};

// The layer and mask section (with its length) of the layers.
inline TBytes LayerSection(const std::vector<TLayerSpec>& Layers, bool Large = false, int CountSign = 1) {
  TBytes Info;
  Info.U16(uint16_t(int16_t(CountSign * int(Layers.size()))));
  for (const TLayerSpec& L : Layers) {
    Info.U32(uint32_t(L.Top)).U32(uint32_t(L.Left)).U32(uint32_t(L.Bottom)).U32(uint32_t(L.Right));
    Info.U16(unsigned(L.Chans.size()));
    for (const TChan& C : L.Chans) Info.U16(uint16_t(int16_t(C.ID))).Len(C.Stored.size(), Large);
    Info.Str("8BIM").Str(L.Key).U8(L.Opacity).U8(0).U8(L.Flags).U8(0);
    TBytes X;
    if (L.HasMask)
      X.U32(20).U32(uint32_t(L.MTop)).U32(uint32_t(L.MLeft)).U32(uint32_t(L.MBottom)).U32(uint32_t(L.MRight)).U8(L.MDefault).U8(0).U16(0);
    else
      X.U32(0);
    X.U32(0).U8(unsigned(L.Name.size())).Str(L.Name);
    while (X.Size() % 4) X.U8(0);
    Info.U32(uint32_t(X.Size())).Put(X.B);
  }
  for (const TLayerSpec& L : Layers)
    for (const TChan& C : L.Chans) Info.Put(C.Stored);
  TBytes Sec;
  Sec.Len(Info.Size(), Large).Put(Info.B).U32(0);
  TBytes Out;
  Out.Len(Sec.Size(), Large).Put(Sec.B);
  return Out;
}

// A whole document: header, colour data, resources, layer section (empty:
// length 0) and the merged image as stored (compression word included).
inline std::vector<uint8_t> Document(const THeader& H, const std::vector<uint8_t>& Merged,
                                     const std::vector<uint8_t>& Resources = {},
                                     const std::vector<uint8_t>& Layers = {},
                                     const std::vector<uint8_t>& ColorData = {}) {
  TBytes b = Header(H);
  b.U32(uint32_t(ColorData.size())).Put(ColorData);
  b.U32(uint32_t(Resources.size())).Put(Resources);
  if (Layers.empty())
    b.Len(0, H.Version == 2);
  else
    b.Put(Layers);
  b.Put(Merged);
  return b.B;
}

// A raw merged image: compression 0 and the bytes.
inline std::vector<uint8_t> RawMerged(const std::vector<uint8_t>& Planes) {
  TBytes b;
  b.U16(0).Put(Planes);
  return b.B;
}

// Our reader on bytes.
struct TRead {
  TOutcome Out;
  TIEBitmap Bitmap;
  TIOParams Params;
  TIELayerList Layers;
};
inline void ReadPsd(const std::vector<uint8_t>& Data, TRead& R, bool LoadLayers = false, bool Native = true) {
  R.Params.NativePixelFormat = Native;
  R.Out = codectest::ReadBytes(Data, [&](TStream& S, TProgressRec& P) {
    ReadPsdStream(S, &R.Bitmap, R.Params, P, LoadLayers, &R.Layers);
  });
}

// Our writer into bytes.
inline std::vector<uint8_t> WritePsd(TIEBitmap& B, TIOParams& P, TIELayerList* Layers = nullptr,
                                     TOutcome* Out = nullptr) {
  return codectest::WriteBytes([&](TStream& S, TProgressRec& Pr) { WritePsdStream(S, P, Pr, B, Layers); }, Out);
}

}  // namespace psdtest
