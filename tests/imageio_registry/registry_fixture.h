// Shared set-up of the registry tests: the codec table, the system-codec
// extension list and the registry are restored after every test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codecs/raster/ieico.h"
#include "iebitmap.h"
#include "record/iecodecs.h"
#include "record/ioparams.h"
#include "front/ieregistry.h"
#include "record/iesettings.h"
#include "platform/rtl/rtlstreams.h"

class RegistryTest : public ::testing::Test {
protected:
  void SetUp() override {
    fSavedCodecs = IECodecs;
    fSavedWic = IEGetGlobalSettings().GetWICFileTypes();
    // Every test starts without the system imaging component; a test that
    // wants it sets its own availability answer.
    IECodecs.IsWicAvailable = nullptr;
    InitFormatRegistry();
  }
  void TearDown() override {
    IECodecs = fSavedCodecs;
    IEGetGlobalSettings().SetWICFileTypes(fSavedWic);
    InitFormatRegistry();
  }

private:
  TIECodecTable fSavedCodecs;
  std::string fSavedWic;
};

// A memory stream holding Bytes, positioned at Pos.
inline std::unique_ptr<TMemoryStream> StreamOf(const std::string& Bytes, int64_t Pos = 0) {
  auto m = std::make_unique<TMemoryStream>();
  if (!Bytes.empty()) m->WriteBuffer(Bytes.data(), (int64_t)Bytes.size());
  m->SetPosition(Pos);
  return m;
}

// A 4 x 3 picture as Write(Stream, Bitmap, Params, Progress) writes it.
template <typename W>
std::string Written(W Write) {
  TIEBitmap b;
  b.Allocate(4, 3, ie24RGB);
  b.Fill(0.0);
  TIOParams p;
  std::atomic<bool> aborting{false};
  TProgressRec pr = TProgressRec::Silent(&aborting);
  TMemoryStream s;
  Write(s, b, p, pr);
  EXPECT_FALSE(aborting.load()) << pr.Reason;
  const std::vector<uint8_t> v = s.Bytes();
  return std::string(v.begin(), v.end());
}

// An icon file of Count 24-bit images of the sizes given; with Cursor its
// directory is a cursor's (type 2).
inline std::string IconFile(const std::vector<TIOICOSize>& Sizes = {{4, 3}}, bool Cursor = false) {
  std::string f = Written([&](TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& pr) {
    const std::vector<int32_t> bits(Sizes.size(), 24);
    WriteIcoStream(s, b, p, pr, Sizes.data(), bits.data(), (int32_t)Sizes.size());
  });
  if (Cursor && f.size() > 2) f[2] = 2;
  return f;
}
