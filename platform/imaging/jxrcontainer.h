// The HD Photo container (a TIFF-like directory in front of the code
// stream): checks made before any byte reaches the decoder library, the
// pixel-format table and the metadata the container carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/imaging/rawframe.h"

namespace lmr::imaging::jxr {

enum class TJxrSample { U8, U16, Half, Float, Fixed16, Fixed32, Rgbe, Packed555, Packed565, Packed101010, Cmyk8 };

struct TJxrPixelFormat {
  uint8_t Guid[16];
  const char* Name;
  uint16_t Bits;  // per pixel, padding included
  TJxrSample Sample;
  int Channels;   // colour channels plus alpha
  bool Alpha;
  bool Bgr;       // 8-bit colour stored B, G, R
  bool Premultiplied;
  bool Direct;    // the library's rows are the output layout already
  TRawFormat Output;
};

// The format of a GUID as stored in the file, or null.
const TJxrPixelFormat* FindPixelFormat(const uint8_t* Guid);
// The table entry of an output layout for the encoder (by name).
const TJxrPixelFormat* PixelFormatByName(const char* Name);

struct TJxrInfo {
  uint32_t Width = 0, Height = 0;
  const TJxrPixelFormat* Format = nullptr;
  TRawFormat Output = TRawFormat::BGR24;
  double DpiX = 0, DpiY = 0;
  // IFD0 tags (less the container's own) and the EXIF/GPS directories as a
  // little-endian TIFF block; empty without such tags.
  std::vector<uint8_t> Metadata;
};

// Checks the container and fills Info; false with a reason ("HD Photo: …").
bool ParseContainer(const uint8_t* Data, size_t Size, TJxrInfo& Info, std::string& Reason);

}  // namespace lmr::imaging::jxr
