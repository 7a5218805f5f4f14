// A small test format for the save side: writers that record their calls and
// can be told to succeed, abort after writing part of their data, or raise;
// file-editing codecs for GIF and TIFF over a trivial page container.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "front/deroririo.h"
#include "front/ieframecodecs.h"
#include "record/iecodecs.h"
#include "record/iesettings.h"

namespace savetest {

enum TWriterMode { wmOk, wmAbort, wmThrow };

struct TWriterLog {
  TWriterMode Mode = wmOk;
  int Calls = 0;
  int LastFileType = 0;          // WIC writers: the type asked for
  bool LastHadMask = false;      // PNG: a mask was passed
  TIEPixelFormat LastFormat = ieNull;
  std::string ParamsFileNameAtWrite;
  std::vector<uint8_t> Payload;  // when not empty, the "BMP" writer writes exactly these bytes
  int FinishCalls = 0;
};
TWriterLog& Log();

// The test image format: "TW", width and height (int32 little-endian), the
// pixel format byte, then for ie24RGB the pixels row by row.
std::vector<uint8_t> Encode(const TIEBitmap& B);

// Installs the test codecs in the codec table and the front's codec record
// (front/ieframecodecs.h) and restores both, the save hooks and the global
// settings the tests change.
class SaveTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // A 24-bit image of Width x Height whose pixel (x, y) is (x, y, x + y).
  static void MakeImage(TIEBitmap& B, int Width, int Height, TIEPixelFormat Format = ie24RGB);

private:
  TIECodecTable fSavedCodecs;
  TDerorIrIO::TSaveHooks fSavedHooks;
  TIEFrameCodecs fSavedFrameCodecs{};
  std::string fSavedWIC;
  bool fSavedAutoSetBitDepth = true;
  TIEGrayCoefficients fSavedCoef;
};

// The plain test writer: the encoded image, then the failure the mode asks for.
void WritePlain(TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Pr);

// Pages of the trivial container used by the GIF and TIFF editing
// codecs: "PG" followed by one letter per page.
std::vector<uint8_t> Pages(const std::string& Letters);

}  // namespace savetest
