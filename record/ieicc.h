// ICC colour profiles (over lcms2), the built-in profiles, the scanline
// colour conversion of the readers and the CMYK <-> RGB routines.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/bitmap/iebitmap.h"
#include "platform/rtl/rtlstreams.h"

class TIOParams;

// Scanline layouts of the colour conversions.
enum TIECMSColorSpace : int32_t {
  iecmsRGB = 0,      // 3 bytes R, G, B
  iecmsBGR = 1,      // 3 bytes B, G, R (ie24RGB)
  iecmsCMYK = 2,     // 4 bytes C, M, Y, K stored inverted (255 = no ink)
  iecmsCMYK6 = 3,    // 6 bytes: C, M, Y, K (not inverted), two bytes skipped
  iecmsCIELab = 4,   // 3 bytes: L, then a and b as signed bytes
  iecmsGray8 = 5,    // 1 byte
  iecmsGray16 = 6,   // one 16-bit sample, native order
  iecmsRGB48 = 7,    // three 16-bit samples R, G, B, native order
  iecmsRGB48_SE = 8, // three 16-bit samples R, G, B, bytes swapped
  iecmsYCBCR = 9,    // 3 bytes Y, Cb, Cr
};

class TIEICC {
public:
  // The flag selected a second colour engine that does not exist; it has no effect.
  explicit TIEICC(bool UseLCMS = true);
  ~TIEICC();
  TIEICC(const TIEICC&) = delete;
  TIEICC& operator=(const TIEICC&) = delete;

  // Releases transform and profile, frees the bytes, resets the state.
  void Clear();
  bool IsEmpty() const { return fRaw.empty(); }

  // Every load clears first, copies the bytes and opens the profile. A
  // profile that cannot be opened keeps its bytes and texts (IsValid false).
  void LoadFromBuffer(const void* Buffer, int32_t BufferLen);
  // StandardICC: the profile is the rest of the stream from its position;
  // otherwise an int32 length and that many bytes (the parameter-stream
  // record). A length that does not fit what remains raises EIEException.
  void LoadFromStream(TStream& Stream, bool StandardICC);
  void SaveToStream(TStream& Stream, bool StandardICC) const;
  void LoadFromFile(const std::string& FileName);
  // Deep copy: clears, then copies and opens the source's bytes.
  void Assign(const TIEICC* Source);
  void Assign(const TIEICC& Source) { Assign(&Source); }

  // The profile is open.
  bool IsValid() const { return fProfile != nullptr; }
  const uint8_t* Raw() const { return fRaw.data(); }
  int32_t RawLength() const { return (int32_t)fRaw.size(); }

  // Texts of the header and of the "cprt" and "desc" tags.
  const std::string& Copyright() const { return fCopyright; }
  const std::string& Description() const { return fDescription; }
  const std::string& InputColorSpace() const { return fInputColorSpace; }   // e.g. "RGB ", "CMYK"
  const std::string& OutputColorSpace() const { return fOutputColorSpace; } // e.g. "XYZ ", "Lab "

  // A transform from this profile to Destination is open for the formats.
  bool InitTransform(TIEICC& Destination, TIECMSColorSpace InputFormat,
                     TIECMSColorSpace OutputFormat, int32_t Intent, int32_t Flags);
  // Converts ImageWidth pixels from Input to Output; false when no transform.
  bool Transform(TIEICC& Destination, TIECMSColorSpace InputFormat,
                 TIECMSColorSpace OutputFormat, int32_t Intent, int32_t Flags,
                 const void* Input, void* Output, int32_t ImageWidth);
  // Gives DestinationBitmap the source's size (in its own pixel format, or the
  // one of DestinationFormat when it has none) and transforms row by row;
  // false at the first row that fails or when a format does not match the
  // bitmap's pixel size.
  bool Apply(TIEBitmap& SourceBitmap, TIECMSColorSpace SourceFormat,
             TIEBitmap& DestinationBitmap, TIECMSColorSpace DestinationFormat,
             TIEICC& DestinationProfile, int32_t Intent, int32_t Flags);
  // The same in place (both formats must have the bitmap's pixel size).
  bool Apply2(TIEBitmap& Bitmap, TIECMSColorSpace SourceFormat,
              TIECMSColorSpace DestinationFormat, TIEICC& DestinationProfile, int32_t Intent,
              int32_t Flags);
  // Converts Bitmap in place to DestPixelFormat through this profile and
  // DestProfile (ie8g, ie16g, ie24RGB, ieCMYK, ie48RGB, ieCIELab); false for
  // other formats or when no transform can be made.
  bool ConvertBitmap(TIEBitmap& Bitmap, TIEPixelFormat DestPixelFormat, TIEICC& DestProfile);
  // The profile's data colour space suits InputFormat.
  bool CheckTransform(TIECMSColorSpace InputFormat) const;
  bool IsTransforming() const { return fTransform != nullptr; }
  // Releases the open transform; when one was open the profile counts as applied.
  void FreeTransform();
  // A transform of this profile has been released (the image was converted).
  bool IsApplied() const { return fApplied; }

  // Built-in profiles.
  void Assign_sRGBProfile();
  void Assign_AdobeRGB1998();
  void Assign_CMYKProfile();
  // These belong to the absent second engine and only clear the object.
  void Assign_LabProfile();
  void Assign_LabProfileFromTemp();
  void Assign_LabProfileD50();
  void Assign_XYZProfile();

private:
  friend bool PrepareCmykTransforms();
  friend void CmykRowToBgrByProfile(const uint8_t*, uint8_t*, int32_t, const int32_t*, TIEICC&);
  void OpenProfile();
  void ReadHeaderTexts();

  std::vector<uint8_t> fRaw;
  void* fProfile = nullptr;   // cmsHPROFILE
  bool fApplied = false;
  TIECMSColorSpace fInputFormat = iecmsRGB;
  TIECMSColorSpace fOutputFormat = iecmsRGB;
  int32_t fIntent = 0;
  int32_t fFlags = 0;
  const TIEICC* fDestination = nullptr;
  void* fTransform = nullptr; // cmsHTRANSFORM
  std::string fCopyright;
  std::string fDescription;
  std::string fInputColorSpace;
  std::string fOutputColorSpace;
};

// Writes the parameter-stream record (int32 length, bytes) of a profile that
// may not exist, without making it: an absent profile is written as the one
// its property would make: empty, or with WhenAbsentSRGB the built-in sRGB
// profile (what OutputICCProfile holds when first asked for).
void IESaveICCRecord(TStream& Stream, const TIEICC* Profile, bool WhenAbsentSRGB);

// Switches of the colour conversion (part of the image library's global
// settings): colour management (off: embedded profiles are kept, not applied)
// and the use of the built-in CMYK profile (on). The grey weights are the
// bitmap layer's IEGetGrayCoefficients().
struct TIEColorSettings {
  std::atomic<bool> EnableCMS{false};
  std::atomic<bool> UseCMYKProfile{true};
};
TIEColorSettings& IEColorSettings();

// The readers' scanline conversion (the global settings' convert-colour
// function). Writes Destination only for the format pairs it knows; the
// source is never changed.
using TIEConvertColorFunction = void (*)(const void* Source, TIECMSColorSpace InputFormat,
                                         void* Destination, TIECMSColorSpace OutputFormat,
                                         int32_t ImageWidth, TIOParams* IOParams);
void ConvertScanlineColors(const void* Source, TIECMSColorSpace InputFormat,
                           void* Destination, TIECMSColorSpace OutputFormat,
                           int32_t ImageWidth, TIOParams* IOParams);

// CMYK routines. A CMYK pixel is 4 inverted bytes C, M, Y, K (255 = no ink)
// packed in a 32-bit value with C in the lowest byte; an RGB pixel is the
// bytes B, G, R. The built-in CMYK profile is used when UseCMYKProfile is on
// and it could be opened; otherwise simple formulas.
// Creates the process-wide CMYK transforms once (thread-safe); true when usable.
bool PrepareCmykTransforms();
TRGB CmykPixelToRgb(uint32_t Cmyk);
uint32_t RgbPixelToCmyk(TRGB Rgb);
// Converts Count pixels (4 bytes in, 3 bytes B, G, R out). With Weights (one
// int32 per pixel, 262144 = full) each output byte moves toward the converted
// value by its weight.
void CmykRowToBgr(const uint8_t* CmykRow, uint8_t* BgrRow, int32_t Count,
                  const int32_t* Weights = nullptr);
void BgrRowToCmyk(const uint8_t* BgrRow, uint8_t* CmykRow, int32_t Count);
// The profile path of CmykRowToBgr, through Profile's open CMYK -> BGR
// transform; the formula when it has none.
void CmykRowToBgrByProfile(const uint8_t* CmykRow, uint8_t* BgrRow, int32_t Count,
                           const int32_t* Weights, TIEICC& Profile);
