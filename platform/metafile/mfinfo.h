// What a metafile is, read from its header: the kinds, the frame, and the
// content tests the format detection runs on every file. No drawing here,
// so the image library can tell a metafile without the drawing module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/rtl/bytereader.h"

// How a player's reason begins when the data end before the end record
// (the file is cut): inside a record, or after a whole one.
inline constexpr char kIEMetafileEnds[] = "the file ends";

// Kinds of metafile, numbered as the metafile header reports them.
enum TIEMetafileType : int {
  iemtNone = 0,
  iemtWmf = 1,
  iemtWmfPlaceable = 2,
  iemtEmf = 3,
  iemtEmfPlusOnly = 4,
  iemtEmfPlusDual = 5,
};

// What the header (and, for a WMF without placeable box or window extent,
// a measuring pass) says about a metafile. X, Y, Width, Height: the frame in
// pixels at 96 DPI.
struct TIEMetafileInfo {
  int Type = iemtNone;
  int32_t X = 0, Y = 0, Width = 0, Height = 0;
  float DpiX = 96, DpiY = 96;
};

// True when Data begins as the given kind does (the registry's content
// tests; they look at the header bytes only).
inline bool IEIsEmfData(const uint8_t* Data, size_t Size) {
  return Size >= 44 && IEGetLE32(Data) == 1 && IEGetLE32(Data + 40) == 0x464D4520;
}

inline bool IEIsWmfData(const uint8_t* Data, size_t Size) {
  const size_t At = (Size >= 4 && IEGetLE32(Data) == 0x9AC6CDD7) ? 22 : 0;
  if (Size < At + 18) return false;
  const uint8_t* p = Data + At;
  return IEGetLE16(p) == 1 && IEGetLE16(p + 2) == 9 && IEGetLE16(p + 16) == 0;
}
