// PSD and PSB: the layered document format, version 1 (PSD) and its large
// variant version 2 (PSB). Reader, writer, PackBits and the blend table.
//
// All numbers in the file are big-endian. Fields written "4/8" below are 4
// bytes in a PSD and 8 in a PSB.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ielayers.h"

class TStream;
class TIEBitmap;
class TIOParams;
struct TProgressRec;

// The 26-byte file header.
struct TPSDHeader {
  static constexpr int kSize = 26;
  char Signature[4] = {};  // "8BPS"
  uint16_t Version = 0;    // 1 PSD, 2 PSB
  uint16_t Channels = 0;   // planes of the merged image, 1..24
  uint32_t Rows = 0;       // height
  uint32_t Columns = 0;    // width
  uint16_t Depth = 0;      // bits per sample: 1, 8, 16, 32 decoded
  uint16_t Mode = 0;       // colour mode (TPSDMode)

  bool IsLarge() const { return Version == 2; }
  // 4 in PSD, 8 in PSB: section and channel lengths.
  int LengthSize() const { return IsLarge() ? 8 : 4; }
  // 2 in PSD, 4 in PSB: entries of the PackBits row-length tables.
  int RowCountSize() const { return IsLarge() ? 4 : 2; }
  // Fills the record from 26 bytes; false when they fail the content test.
  bool Parse(const uint8_t* Bytes);
};

// Colour modes.
enum TPSDMode : uint16_t {
  psdBitmap = 0,
  psdGrayscale = 1,
  psdIndexed = 2,
  psdRGB = 3,
  psdCMYK = 4,
  psdMultichannel = 7,
  psdDuotone = 8,
  psdLab = 9,
};

// Channel compression codes.
enum TPSDCompression : uint16_t { psdRaw = 0, psdRLE = 1, psdZip = 2, psdZipPredict = 3 };

// Image resource IDs used here.
enum TPSDResource : uint16_t {
  psdResResolution = 1005,
  psdResIPTC = 1028,
  psdResThumbnail = 1036,
  psdResICC = 1039,
  psdResTransparentIndex = 1047,
  psdResVersionInfo = 1057,
  psdResEXIF = 1058,
  psdResXMP = 1060,
};

// Content test: 26 bytes at the position (restored).
bool IsPsdStream(TStream& Stream);

// Reads the document at the stream's position. Bitmap null: parameters
// only. Layers (may be null) receives TIEImageLayer objects in file order,
// every user mask as a mask layer right after its layer; the caller owns
// them. Failures through the aborting flag with a reason.
void ReadPsdStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool LoadLayers,
                   TIELayerList* Layers);

// Writes Bitmap (the merged image) and the image layers of Layers (may be
// null or empty) as a PSD, or a PSB when PSD_LargeDocumentFormat is set. The
// image layers of the list are converted in place to the document's format.
void WritePsdStream(TStream& Stream, TIOParams& IOParams, TProgressRec& Progress, TIEBitmap& Bitmap,
                    TIELayerList* Layers);

// ---- PackBits and the blend table (psdpackbits.cpp) ----

// Unpacks Src into Dst (DstSize bytes); answers the bytes produced. Never
// reads past Src nor writes past Dst; control byte 128 is skipped. Whole,
// when given, says whether the packets fill the row exactly: false when
// they end before the row does, when a packet reaches past the row's end or
// past Src, or when bytes other than 128 follow the full row.
size_t PackBitsDecodeRow(const uint8_t* Src, size_t SrcSize, uint8_t* Dst, size_t DstSize, bool* Whole = nullptr);
// Appends the PackBits form of Row to Out; runs of 4 or more equal bytes
// become repeat packets, everything else literal packets of up to 128.
void PackBitsEncodeRow(const uint8_t* Row, size_t Count, std::vector<uint8_t>& Out);

// "norm", "mul " ... to the operation (unknown keys: ielNormal) and back
// (operations without a key: "norm").
TIERenderOperation PsdBlendKeyToOperation(const char Key[4]);
const char* PsdOperationToBlendKey(TIERenderOperation Operation);

