// Inside the codec library: the modules that live in libraries of their
// own next to librudiz64.so, loaded by it on the first call that needs them
// (rudiz64.cpp), so that a program that only opens a PNG or a JPEG loads
// neither libraw (and the OpenMP runtime it brings) nor openjpeg. Each
// module exports one C function that hands out its table of entries. The
// objects a module makes are used by that module alone: an object of one
// library is not an object of another (ImplOf), so the RAW arguments come
// from the same module as the legacy run that reads them.
#pragma once

#include <string>

#include "platform/codeclib/ielibcamera.h"

namespace rudiz {

// librudiz64ijg12.so: the 12-bit JPEG decompressor, over DCMTK's 12-bit
// IJG build, and the error manager that keeps its warnings (the
// decompressor reports into a manager of its own module only).
struct TJpeg12Entries {
  HRESULT (*MakeDecompressor)(TIELibJPEGDecompressor** Out);
  HRESULT (*MakeErrorManager)(TIELibJPEGErrorManager** Out);
};

// librudiz64raw.so: the camera RAW processor and the legacy engine, over
// libraw.
struct TRawEntries {
  HRESULT (*MakeRawProcessor)(TIELibRawProcessor** Out);
  HRESULT (*MakeRawArgs)(TIELibRawArgs** Out);
  // The legacy engine's run; on a failing status Why holds the reason.
  HRESULT (*RunLegacyRaw)(TIELibStream* Stream, TIELibRawArgs* Args, TIERawLegacyProgressProc Progress,
                          void* Context, TIELibRawResult** Out, std::string& Why);
};

// librudiz64j2k.so: the JPEG 2000 decoder, encoder and image, over openjpeg.
struct TJ2KEntries {
  HRESULT (*MakeJ2KDecoder)(TIELibJP2KDecoder** Out);
  HRESULT (*MakeJ2KEncoder)(TIELibJP2KEncoder** Out);
  // On a failing status Why holds the reason.
  HRESULT (*MakeJ2KImage)(int32_t Width, int32_t Height, int32_t ColorCode, int32_t Bits, int32_t Alpha,
                          int32_t SubSampleH, int32_t SubSampleV, int32_t TileWidth, int32_t TileHeight,
                          TIELibJP2KImage** Out, std::string& Why);
};

}  // namespace rudiz

// The modules' exports.
#define RUDIZ64_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
RUDIZ64_MODULE_EXPORT const rudiz::TJpeg12Entries* rudiz64_jpeg12_entries();
RUDIZ64_MODULE_EXPORT const rudiz::TRawEntries* rudiz64_raw_entries();
RUDIZ64_MODULE_EXPORT const rudiz::TJ2KEntries* rudiz64_j2k_entries();
