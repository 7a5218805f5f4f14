// The camera RAW and JPEG 2000 objects of the codec library librudiz64.so,
// as the program sees them (see ielibintf.h for the rules every library
// interface follows: fixed slots, statuses, flags as -1 / 0).
//
// Camera RAW: a RAW processor (factory slot 33) opens a file held in memory,
// unpacks the RAW data or the embedded thumbnail, develops, and hands the
// result out as an image object. The legacy engine (factory slots 12 and 32)
// takes dcraw-style arguments and drives the same processor.
//
// JPEG 2000: a decoder (slot 34) reads JP2 files and codestreams, an encoder
// (slot 35) writes them from an image object (slot 36) that the program
// fills row by row, tile by tile.
//
// Decoding rules:
// - Output depth: 1 for 1-bit grey, 8 for components of 2 to 8 bits, 16 for
//   9 to 16 bits. Samples below the output depth are stretched to its full
//   range: v * (2^depth - 1) / (2^precision - 1), rounded; signed samples are
//   shifted by half their range first.
// - sYCC images come out as RGB (the JFIF equations, chroma upsampled by
//   repetition); palettes are expanded and channel definitions applied by
//   the decoder; an alpha component (channel definition, or the last of two
//   or four components) is the alpha row; embedded ICC profiles are ignored.
// - Option 2 makes the decoder lenient: a cut codestream gives the rows it
//   could decode, and the decoder's warning text says so.
// Encoding rules:
// - Lossless (lossy switch 0): reversible 5/3 wavelet, with the reversible
//   colour transform for three components. Lossy: irreversible 9/7 wavelet
//   with the irreversible transform.
// - Rate value v (clamped to 0..99): compression ratio 100 / (100 - v); 0
//   keeps everything. Quality q below 100: a quality layer aimed at a PSNR of
//   q dB (it takes the place of the rate).
// - Progression 0: layer-resolution-component-position; 1: resolution-
//   layer-component-position.
// - Colour code 3 (YCbCr): the program's RGB rows are stored as YCbCr by the
//   JFIF equations and the file says sYCC; chroma subsampling (2 x 1, 1 x 2,
//   2 x 2) is applied only there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/codeclib/ielibintf.h"

// Pixel format codes crossing the interface: the program's TIEPixelFormat
// values of the row layouts the library fills and reads.
constexpr int32_t IELIB_PF_1G = 1;     // 1 bit, most significant bit first
constexpr int32_t IELIB_PF_8G = 3;     // 8-bit grey
constexpr int32_t IELIB_PF_16G = 4;    // 16-bit grey, native order
constexpr int32_t IELIB_PF_24RGB = 5;  // bytes blue, green, red
constexpr int32_t IELIB_PF_48RGB = 8;  // 16-bit red, green, blue, native order

// ---------------------------------------------------------------- RAW ----

// The records of RAW processor slots 33, 34, 36, 38, at fixed byte offsets.
// Texts are zero-terminated (the library always terminates them).
struct TIERawImageParams {
  char Guard[4];
  char Make[64];      // 4
  char Model[64];     // 68
  char Software[64];  // 132
  char NormalizedMake[64];
  char NormalizedModel[64];
};
struct TIERawLensInfo {
  float MinFocal, MaxFocal, MaxAp4MinFocal, MaxAp4MaxFocal;
  float MaxAperture;        // 16
  char LensMake[128];       // 20
  char Lens[128];           // 148
  char LensSerial[128];     // 276
  char InternalSerial[128]; // 404
  uint16_t FocalLengthIn35mm;  // 532
  uint8_t Pad[2];
};
struct TIERawShootingInfo {
  int16_t DriveMode, FocusMode;
  int16_t MeteringMode;     // 4
  int16_t AFPoint;
  int16_t ExposureMode;     // 8
  int16_t ExposureProgram;  // 10 (-1 = none)
  int16_t ImageStabilization;
  char BodySerial[64];
};
struct TIERawOtherInfo {
  float IsoSpeed;      // 0
  float Shutter;       // 4
  float Aperture;      // 8
  float FocalLength;   // 12
  int64_t Timestamp;   // 16, seconds since 1970-01-01 UTC, 0 = none
  uint32_t ShotOrder;  // 24
  uint32_t GpsData[32];
  float Latitude[3];   // 156
  float Longitude[3];  // 168
  float GpsTime[3];    // 180
  float Altitude;      // 192
  char AltitudeRef;    // 196
  char LatitudeRef;    // 197
  char LongitudeRef;   // 198
  char GpsStatus;
  char GpsParsed;
  char Pad[3];
  char Description[512];  // 204
  char Artist[64];        // 716
};
static_assert(offsetof(TIERawImageParams, Make) == 4 && offsetof(TIERawImageParams, Model) == 68 &&
              offsetof(TIERawImageParams, Software) == 132);
static_assert(offsetof(TIERawLensInfo, MaxAperture) == 16 && offsetof(TIERawLensInfo, LensMake) == 20 &&
              offsetof(TIERawLensInfo, Lens) == 148 && offsetof(TIERawLensInfo, LensSerial) == 276 &&
              offsetof(TIERawLensInfo, FocalLengthIn35mm) == 532);
static_assert(offsetof(TIERawShootingInfo, MeteringMode) == 4 && offsetof(TIERawShootingInfo, ExposureMode) == 8 &&
              offsetof(TIERawShootingInfo, ExposureProgram) == 10);
static_assert(offsetof(TIERawOtherInfo, Timestamp) == 16 && offsetof(TIERawOtherInfo, Latitude) == 156 &&
              offsetof(TIERawOtherInfo, Longitude) == 168 && offsetof(TIERawOtherInfo, GpsTime) == 180 &&
              offsetof(TIERawOtherInfo, Altitude) == 192 && offsetof(TIERawOtherInfo, AltitudeRef) == 196 &&
              offsetof(TIERawOtherInfo, LatitudeRef) == 197 && offsetof(TIERawOtherInfo, LongitudeRef) == 198 &&
              offsetof(TIERawOtherInfo, Artist) == 716);

// Image kinds of a RAW image object.
constexpr int32_t IERAW_IMAGE_JPEG = 1;
constexpr int32_t IERAW_IMAGE_BITMAP = 2;

// The error of an opened file whose RAW data are beyond the processor's
// bounds (SetLimits): its records and its thumbnail can be used, its RAW
// data cannot be unpacked. The error text names the bound.
constexpr int32_t IERAW_ERROR_TOO_BIG = -100012;

// A developed image or an unpacked thumbnail (RAW processor slots 13, 14).
class TIELibRawImage : public TIELibObject {
public:
  virtual HRESULT GetKind(int32_t* Kind) = 0;                 // 6
  virtual HRESULT GetWidth(int32_t* Width) = 0;               // 7
  virtual HRESULT GetHeight(int32_t* Height) = 0;             // 8
  virtual HRESULT GetColors(int32_t* Colors) = 0;             // 9
  virtual HRESULT GetBits(int32_t* Bits) = 0;                 // 10
  // JPEG kind: the bytes of the JPEG file, alive as long as the object.
  virtual HRESULT GetDataSize(uint32_t* Size) = 0;            // 11
  virtual HRESULT GetData(const uint8_t** Data) = 0;          // 12
  // Bitmap kind: row Row into ScanLine, IELIB_PF_24RGB for 8 bits,
  // IELIB_PF_48RGB for 16 bits (one or three colours).
  virtual HRESULT CopyRow(int32_t Row, void* ScanLine) = 0;   // 13
protected:
  ~TIELibRawImage() = default;
};

// Progress callback of a RAW processor: the caller's context, the stage and
// how far the stage went; non-zero asks the processor to stop.
using TIERawProgressProc = int32_t (*)(void* Context, int32_t Stage, int32_t Iteration, int32_t Expected);

// The RAW processor (factory slot 33).
class TIELibRawProcessor : public TIELibObject {
public:
  virtual HRESULT GetLibraryVersion(const char** Version) = 0;  // 6
  // Opens Size bytes at Data, which must stay alive while the processor is
  // used; *Error 0 when opened, IERAW_ERROR_TOO_BIG when opened but beyond
  // the bounds (see there).
  virtual HRESULT OpenBuffer(const void* Data, int64_t Size, int32_t* Error) = 0;  // 7
  // Thumb -1 unpacks the embedded thumbnail, 0 the RAW data; *Error 0 when
  // unpacked (IERAW_ERROR_TOO_BIG for the RAW data of a file beyond the
  // bounds).
  virtual HRESULT Unpack(int32_t Thumb, int32_t* Error) = 0;  // 8
  virtual HRESULT Unused9() = 0;
  virtual HRESULT Unused10() = 0;
  virtual HRESULT Unused11() = 0;
  // Develops the unpacked RAW data; *Error 0 when developed, else the
  // failure (a stop asked by the progress callback included).
  virtual HRESULT Process(int32_t* Error) = 0;  // 12
  virtual HRESULT MakeImage(TIELibRawImage** Image) = 0;  // 13
  virtual HRESULT MakeThumb(TIELibRawImage** Image) = 0;  // 14
  virtual HRESULT Unused15() = 0;
  virtual HRESULT SetProgressHandler(TIERawProgressProc Proc, void* Context) = 0;  // 16
  virtual HRESULT Unused17() = 0;
  virtual HRESULT Unused18() = 0;
  // The size the developed image will have with the options set so far.
  virtual HRESULT GetOutputWidth(int32_t* Width) = 0;  // 19
  virtual HRESULT GetOutputHeight(int32_t* Height) = 0;  // 20
  // 0 none, 3 180 degrees, 5 90 counter-clockwise, 6 90 clockwise.
  virtual HRESULT GetFlip(int32_t* Flip) = 0;  // 21
  virtual HRESULT GetRawWidth(int32_t* Width) = 0;  // 22
  virtual HRESULT GetRawHeight(int32_t* Height) = 0;  // 23
  virtual HRESULT GetThumbWidth(int32_t* Width) = 0;  // 24
  virtual HRESULT GetThumbHeight(int32_t* Height) = 0;  // 25
  virtual HRESULT GetMake(const char** Text) = 0;  // 26
  virtual HRESULT GetModel(const char** Text) = 0;  // 27
  virtual HRESULT Unused28() = 0;
  virtual HRESULT GetImageCount(int32_t* Count) = 0;  // 29
  // The normalised maker name.
  virtual HRESULT GetThirdText(const char** Text) = 0;  // 30
  virtual HRESULT Unused31() = 0;
  virtual HRESULT Unused32() = 0;
  virtual HRESULT GetImageParams(const TIERawImageParams** Record) = 0;  // 33
  virtual HRESULT GetLensInfo(const TIERawLensInfo** Record) = 0;  // 34
  virtual HRESULT Unused35() = 0;
  virtual HRESULT GetShootingInfo(const TIERawShootingInfo** Record) = 0;  // 36
  virtual HRESULT Unused37() = 0;
  virtual HRESULT GetOtherInfo(const TIERawOtherInfo** Record) = 0;  // 38
  virtual HRESULT SetBright(double Value) = 0;  // 39
  virtual HRESULT SetHalfSize(int32_t Flag) = 0;  // 40
  virtual HRESULT SetFourColorRGB(int32_t Flag) = 0;  // 41
  virtual HRESULT SetAutoWB(int32_t Flag) = 0;  // 42
  virtual HRESULT SetCameraWB(int32_t Flag) = 0;  // 43
  virtual HRESULT SetOutputBps(int32_t Bits) = 0;  // 44
  // 0 bilinear, 1 VNG, 2 PPG, 3 AHD, 4 DCB.
  virtual HRESULT SetQuality(int32_t Quality) = 0;  // 45
  virtual HRESULT SetGamma(double Power, double ToeSlope) = 0;  // 46
  // Chromatic aberration correction: red and blue layers scaled by these.
  virtual HRESULT SetRedScale(double Value) = 0;  // 47
  virtual HRESULT SetBlueScale(double Value) = 0;  // 48
  // -1 the file's own orientation, 0 none.
  virtual HRESULT SetUserFlip(int32_t Flip) = 0;  // 49
  virtual HRESULT SetShotSelect(int32_t Index) = 0;  // 50
  virtual HRESULT Unused51() = 0;
  // 0 clip, 1 unclip, 2 blend, 3..9 rebuild.
  virtual HRESULT SetHighlight(int32_t Mode) = 0;  // 52
  virtual HRESULT Unused53() = 0;
  // 0 raw, 1 sRGB, 2 Adobe, 3 wide, 4 ProPhoto, 5 XYZ.
  virtual HRESULT SetOutputColor(int32_t Space) = 0;  // 54
  virtual HRESULT Unused55() = 0;
  virtual HRESULT Unused56() = 0;
  virtual HRESULT Unused57() = 0;
  virtual HRESULT SetNoAutoBright(int32_t Flag) = 0;  // 58
  virtual HRESULT Unused59() = 0;
  virtual HRESULT Unused60() = 0;
  virtual HRESULT Unused61() = 0;
  virtual HRESULT Unused62() = 0;
  virtual HRESULT Unused63() = 0;
  virtual HRESULT Unused64() = 0;
  virtual HRESULT Unused65() = 0;
  virtual HRESULT Unused66() = 0;
  virtual HRESULT SetUserMul(double R, double G, double B, double G2) = 0;  // 67
  // Bounds checked after opening, before anything is unpacked: largest side
  // and largest pixel buffer (bytes) of the RAW data and of the developed
  // image (0: no bound); MaxBytes is the library's own bound of RAW data
  // too. The RAW data of a file beyond them are not unpacked (see
  // IERAW_ERROR_TOO_BIG).
  virtual HRESULT SetLimits(int64_t MaxSide, int64_t MaxBytes) = 0;  // 68
  // Opens the library stream from its position to its end, as OpenBuffer
  // opens bytes in memory: the processor reads what it parses and unpacks
  // through it as it goes, not the whole file. The stream, and the
  // program's stream under it, must stay alive while the processor is
  // used; the program may move the stream between the processor's calls.
  virtual HRESULT OpenStream(TIELibStream* Stream, int32_t* Error) = 0;  // 69
protected:
  ~TIELibRawProcessor() = default;
};

// ---- legacy engine ----

// The argument list of the legacy engine (factory slot 12): dcraw-style
// texts between "par.000" and "par.111" ("-i" identify only, "-e" the
// embedded preview, "-6", "-h", "-q N", "-a", "-w", "-b X", "-g P T",
// "-C R B", "-f", "-o N", "-r R G B G", "-t N", "-H N", "-W", "-s N").
class TIELibRawArgs : public TIELibObjectFrom12 {
public:
  virtual HRESULT Unused12() = 0;
  virtual HRESULT Unused13() = 0;
  virtual HRESULT Unused14() = 0;
  virtual HRESULT Unused15() = 0;
  virtual HRESULT Unused16() = 0;
  virtual HRESULT Unused17() = 0;
  virtual HRESULT Unused18() = 0;
  virtual HRESULT Unused19() = 0;
  virtual HRESULT Unused20() = 0;
  virtual HRESULT Unused21() = 0;
  virtual HRESULT Unused22() = 0;
  virtual HRESULT Add(const char* Text) = 0;  // 23
protected:
  ~TIELibRawArgs() = default;
};

// A text of a legacy result.
class TIELibRawText : public TIELibObjectFrom12 {
public:
  virtual HRESULT GetChars(const char** Text) = 0;  // 12
protected:
  ~TIELibRawText() = default;
};

// The result of a legacy run (factory slot 32).
class TIELibRawResult : public TIELibObject {
public:
  // Index 2 make, 3 model, 4 the third text.
  virtual HRESULT GetText(int32_t Index, TIELibRawText** Text) = 0;  // 6
  // Index 0 width, 1 height, 2 RAW width, 3 RAW height, 4 depth (0 = 8
  // bits, 1 = 16 bits).
  virtual HRESULT GetValue(int32_t Index, int32_t* Value) = 0;  // 7
  // Row Row into ScanLine (IELIB_PF_24RGB or IELIB_PF_48RGB by the depth).
  virtual HRESULT CopyRow(int32_t Row, void* ScanLine) = 0;  // 8
  // -1 when developed pixels are there, else 0.
  virtual HRESULT GetPixelsReady(int32_t* Ready) = 0;  // 9
  // Why the run gave no pixels ("" when it did).
  virtual HRESULT GetFailure(const char** Text) = 0;  // 10
  // A preview ("-e") stored as JPEG: its bytes, alive as long as the result
  // (null and 0 otherwise).
  virtual HRESULT GetPreviewJpeg(const uint8_t** Data, uint32_t* Size) = 0;  // 11
protected:
  ~TIELibRawResult() = default;
};

// ---- JPEG 2000 ----

// Stream formats of the decoder and the encoder.
constexpr int32_t IEJ2K_FORMAT_J2K = 0;
constexpr int32_t IEJ2K_FORMAT_JP2 = 2;
// Colour codes.
constexpr int32_t IEJ2K_CS_RGB = 1;
constexpr int32_t IEJ2K_CS_GRAY = 2;
constexpr int32_t IEJ2K_CS_YCBCR = 3;

// What the decoder's header call found.
struct TIEJ2KHeader {
  int32_t Width = 0, Height = 0;  // full size
  int32_t Channels = 0;           // components, alpha included
  int32_t BitsPerSample = 0;      // precision of the first component
  int32_t OutputDepth = 0;        // 1, 8 or 16 (decoding rules above)
  int32_t ColorSpace = 0;         // IEJ2K_CS_*
  int32_t HasAlpha = 0;           // -1 / 0
  int32_t Ok = 0;                 // -1 when the header was read
  int32_t Levels = 0;             // resolution halvings the codestream allows
  int32_t TileCount = 0;
};

// A decoded region, or the image to encode (factory slot 36).
class TIELibJP2KImage : public TIELibObject {
public:
  // -1 when the image holds samples (a decoded region, or an image to
  // encode that could be made).
  virtual HRESULT IsValid(int32_t* Valid) = 0;  // 6
  virtual HRESULT HasAlpha(int32_t* Alpha) = 0;  // 7
  // Decoded region: image row Row (in the reduced image's coordinates) into
  // ScanLine in the layout of PixelFormat (IELIB_PF_*), the alpha row into
  // AlphaLine when not null.
  virtual HRESULT GetRow(int32_t Row, void* ScanLine, void* AlphaLine, int32_t PixelFormat) = 0;  // 8
  // Image to encode: row I of the tile at X, Y of TileWidth x TileHeight
  // pixels from ScanLine (the whole bitmap row, in the image's layout) and
  // AlphaLine (8-bit, may be null).
  virtual HRESULT PutTileRow(int32_t I, const void* ScanLine, const void* AlphaLine, int32_t X, int32_t Y,
  int32_t TileWidth, int32_t TileHeight) = 0;  // 9
protected:
  ~TIELibJP2KImage() = default;
};

// The decoder (factory slot 34).
class TIELibJP2KDecoder : public TIELibObject {
public:
  // 2: lenient: a codestream cut short is decoded from a repaired view
  // (whole marker segments, the cut tile-part's length set to the bytes it
  // has, an end marker; at a reduced size, or when openjpeg gives up on the
  // cut tile-part, only the whole tile-parts), and GetWarning says where it
  // is cut and which rows are whole. 0: strict, a cut codestream fails and
  // the error text says where it is cut.
  virtual HRESULT SetOption(int32_t Value) = 0;  // 6
  virtual HRESULT SetStream(TIELibStream* Stream) = 0;  // 7
  // Reads the main header (Format IEJ2K_FORMAT_*). Bad data answer a header
  // with Ok 0 and a success status.
  virtual HRESULT ReadHeader(int32_t Format, TIEJ2KHeader* Header) = 0;  // 8
  // Resolution halvings, clamped to the codestream's levels.
  virtual HRESULT SetReduce(int32_t Reduce) = 0;  // 9
  // Decodes the region X0..X1 x Y0..Y1 (end values excluded, in the reduced
  // image's coordinates). A region that cannot be decoded gives a null
  // image and a success status; GetErrorText says why.
  virtual HRESULT DecodeRegion(int32_t X0, int32_t Y0, int32_t X1, int32_t Y1, TIELibJP2KImage** Image) = 0;  // 10
  // The first warning of the decoding ("" when none).
  virtual HRESULT GetWarning(const char** Text) = 0;  // 11
  // Largest number of tiles and of components the header may declare (0:
  // no bound), checked before the decoder allocates for them.
  virtual HRESULT SetLimits(int32_t MaxTiles, int32_t MaxComponents) = 0;  // 12
protected:
  ~TIELibJP2KDecoder() = default;
};

// The encoder (factory slot 35). Set the options, attach the image and the
// stream, Start, then fill and encode every tile, then Finish.
class TIELibJP2KEncoder : public TIELibObject {
public:
  virtual HRESULT SetQuality(int32_t Index, double Quality) = 0;  // 6
  virtual HRESULT SetRate(int32_t Index, double Rate) = 0;  // 7
  virtual HRESULT SetLossy(int32_t Lossy) = 0;  // 8
  virtual HRESULT SetProgression(int32_t Order) = 0;  // 9
  virtual HRESULT SetImage(TIELibJP2KImage* Image) = 0;  // 10
  virtual HRESULT SetStream(TIELibStream* Stream) = 0;  // 11
  virtual HRESULT Start(int32_t Format) = 0;  // 12
  virtual HRESULT GetTileCount(int32_t* Count) = 0;  // 13
  virtual HRESULT GetTile(int32_t Tile, int32_t* X, int32_t* Y, int32_t* Width, int32_t* Height) = 0;  // 14
  // *Ok -1 when the tile was encoded.
  virtual HRESULT EncodeTile(int32_t Tile, int32_t* Ok) = 0;  // 15
  virtual HRESULT Finish(int32_t* Ok) = 0;  // 16
protected:
  ~TIELibJP2KEncoder() = default;
};

