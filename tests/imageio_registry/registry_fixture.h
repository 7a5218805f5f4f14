// Shared set-up of the registry tests: the codec table, the system-codec
// extension list and the registry are restored after every test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "record/iecodecs.h"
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
