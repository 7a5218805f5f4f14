// Inside the codec library: the camera RAW services of the factory.
#pragma once

#include <string>

#include "platform/codeclib/ielibcamera.h"

namespace rudiz {

HRESULT MakeRawProcessor(TIELibRawProcessor** Out);
HRESULT MakeRawArgs(TIELibRawArgs** Out);
// The legacy engine's run; on a failing status Why holds the reason.
HRESULT RunLegacyRaw(TIELibStream* Stream, TIELibRawArgs* Args, TIERawLegacyProgressProc Progress, void* Context,
                     TIELibRawResult** Out, std::string& Why);

HRESULT MakeJ2KDecoder(TIELibJP2KDecoder** Out);
HRESULT MakeJ2KEncoder(TIELibJP2KEncoder** Out);
HRESULT MakeJ2KImage(int32_t Width, int32_t Height, int32_t ColorCode, int32_t Bits, int32_t Alpha,
                     int32_t SubSampleH, int32_t SubSampleV, int32_t TileWidth, int32_t TileHeight,
                     TIELibJP2KImage** Out, std::string& Why);

}  // namespace rudiz
