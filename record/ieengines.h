// The optional libraries of the image library and the coding engines that
// can serve a format (the codec library, the system's imaging component).
// The process-wide state lives in the global settings (iesettings.h); the
// loader and the resolution rules are in ieiolib.h.
#pragma once

#include <cstdint>

// Set of optional libraries (bits).
using TIEPlugIns = uint8_t;
constexpr TIEPlugIns iepiIELib = 1;        // the codec library
constexpr TIEPlugIns iepiAddOn = 2;        // an add-on library this program never loads
constexpr TIEPlugIns iepiPDFium = 4;       // the PDF engine
constexpr TIEPlugIns iepiImageMagick = 8;  // a binding this program never requests
constexpr TIEPlugIns iepiAll = 0x0F;

enum TIEImagingEngine : uint8_t {
  ieenAuto = 0,
  ieenNative = 1,
  ieenDLL = 2,     // the codec library
  ieenWIC = 3,     // the system's imaging component
  ieenLegacy = 4,
};

// The formats whose engine is chosen.
enum TIEEngineFormat : uint8_t { ieefJPEG, ieefPNG, ieefJPEG2000, ieefCameraRaw, ieefCount };

enum TIEOpSys : uint8_t {
  ieosWin95,
  ieosWin98,
  ieosWinME,
  ieosWinNT4,
  ieosWin2000,
  ieosWinXP,
  ieosWin2003,
  ieosWinVista,
  ieosWin7,
  ieosWin8,
  ieosWin10,
  ieosUnknown,
};

// What a JPEG reader does with an EXIF interoperability index "R03" (Adobe
// RGB) when the file embeds no profile.
enum TIEEXIFInteroperabilityIndexUsage : uint8_t {
  ieiiNone,           // nothing
  ieiiApplyOnly,      // the built-in Adobe RGB (1998) profile becomes the input profile
  ieiiApplyAndReset,  // the same, and the index is cleared once the profile was applied
};
