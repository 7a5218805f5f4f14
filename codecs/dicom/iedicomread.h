// DICOM reader: DICOM files (128-byte preamble and "DICM") and bare data
// sets. The data set, nested sequences included, goes into DICOM_Tags of the
// parameters; the requested frame is decoded into a bitmap (native layouts,
// RLE, JPEG, 12-bit JPEG, lossless JPEG; JPEG 2000 through the codec table).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "record/ieDicomTags.h"
#include "record/ieprogress.h"

class TIEBitmap;
class TIOParams;
class TIEBufferedReadStream;

// How a window is found when the data set gives none.
enum TIEDICOMWindowingStrategy : uint8_t {
  iewsUseProvidedPixelRanges,    // smallest and largest pixel value tags
  iewsCalculateFromBitsStored,   // the whole range of the stored bits
  iewsCalculateFromActualPixels  // measured over the frame's samples
};

// Process-wide DICOM settings (set at start-up).
struct TIEDicomSettings {
  // Keep the main pixel data element, with its value, in DICOM_Tags.
  bool DICOMKeepMainImageTag = false;
  TIEDICOMWindowingStrategy DICOMWindowingStrategy = iewsCalculateFromActualPixels;
};
TIEDicomSettings& IEDicomSettings();

// Where a frame's encoded bytes lie in the stream.
struct TDicomFragment {
  int64_t Pos = 0;
  int64_t Len = 0;
};

// The reader state of one stream: Create, ReadHeader, ReadTags once, then
// GetImage per frame. Every length, count and nesting level read from the
// file is bounded by the stream and the limits record; failures go through
// the aborting flag with a reason.
class TDicomReadContext {
public:
  TDicomReadContext(TStream& Stream, TProgressRec& Progress);
  ~TDicomReadContext();
  TDicomReadContext(const TDicomReadContext&) = delete;
  TDicomReadContext& operator=(const TDicomReadContext&) = delete;

  // Skips the preamble and "DICM"; a stream without them is read from its
  // first byte (Implicit True).
  void ReadHeader();
  // Reads the data set into Params.DICOM_Tags up to the main pixel data.
  void ReadTags(TIOParams& Params);
  // Fills the image fields of Params and, unless Preview, decodes frame
  // Params.ImageIndex (the last one when beyond) into DstBitmap.
  // ImageStream (or null) receives the encoded bytes of the frame.
  void GetImage(TIEBitmap* DstBitmap, TIOParams& Params, bool Preview, TStream* ImageStream);

  // The bytes of the pixel data element from its tag to its end (the
  // sequence delimiter of encapsulated data included); false when the data
  // set has no main pixel data or it does not end inside the stream.
  bool PixelDataElement(int64_t& Start, int64_t& Length);

  // Attributes (public for the pixel decoders and the writer's tag copy).
  TIOParams* IOParams = nullptr;
  TIEBitmap* Bitmap = nullptr;
  TProgressRec Progress;
  int64_t StreamSize = 0;
  int32_t SamplesPerPixel = 1;
  std::string PhotometricInterpretation;
  int32_t PlanarConfiguration = 0;
  int32_t FrameCount = 1;
  int32_t PixelRepresentation = 0;
  int32_t Width = 0, Height = 0;
  int32_t BitsAllocated = 0, BitsStored = 0, HighBit = -1, BytesPerChannel = 0;
  // Palette maps (16-bit entries), their first mapped values and bits.
  std::vector<uint16_t> Map[3];
  int32_t PaletteFirstMapped[3] = {0, 0, 0};
  int32_t PaletteDepth[3] = {16, 16, 16};
  int32_t PaletteEntries[3] = {0, 0, 0};
  static constexpr double kNotGiven = 10000000.0;
  double WindowCenter = kNotGiven, WindowWidth = kNotGiven;
  double RescaleIntercept = 0, RescaleSlope = 1;
  int32_t SmallestImagePixelValue = INT32_MAX, LargestImagePixelValue = INT32_MAX;
  bool Implicit = false;
  bool LittleEndian = true;
  std::string TransferSyntax;
  int64_t ThumbPos = -1, ThumbLen = -1;
  int64_t ImagePos = -1, ImageLen = -1;  // value position and length (-1: undefined)
  // Where the data set's walk met the file's end inside a top-level element
  // (its tag position, -1 when it did not) and that element.
  int64_t CutPos = -1, CutLength = -1;
  uint16_t CutGroup = 0, CutElement = 0;
  // For a walk that met the end inside an element header (CutLength -1):
  // whether its bytes may begin an element before the pixel data (a group
  // up to 7FE0: the file is cut there), not stray bytes after the last
  // element.
  bool CutMayBeElement = false;

private:
  void NoImageReason();
  enum TTagResult { trElement, trPixelData, trItemDelimiter, trSequenceDelimiter, trEnd };
  TTagResult ReadTag(TIEDicomTags& Tags, int64_t Limit, int Depth, bool TopLevel, bool Interpret);
  // The items of a sequence whose value starts at Start and ends at Limit
  // (the enclosing limit for an undefined length).
  void ReadSequence(std::vector<std::unique_ptr<TIEDicomTags>>& Items, int64_t Start, int64_t Limit, int Depth,
                    bool Interpret);
  void Interpret(uint16_t Group, uint16_t Element, const TIEDicomTag& Tag, uint32_t V1);
  void ReadPalette(int Channel, const uint8_t* Data, int64_t Length);
  void ReadSegmentedPalette(int Channel, const uint8_t* Data, int64_t Length);
  bool Read(void* Buffer, int64_t Count);
  uint16_t U16(bool Swap);
  uint32_t U32(bool Swap);
  int64_t Pos();
  void Seek(int64_t Pos);

  bool CheckAttributes();
  bool LocateFrame(int Index, std::vector<TDicomFragment>& Parts);
  bool ListFragments();
  bool ReadFrameBytes(const std::vector<TDicomFragment>& Parts, std::vector<uint8_t>& Bytes);

  // Pixel decoders (iedicompixels.cpp); each fails with a reason. They
  // leave stored values (grey formats) or colours in Bitmap for Finish.
  bool DecodeNative(const uint8_t* Data, int64_t Size, bool Planar, bool Swap);
  bool DecodeRle(const std::vector<uint8_t>& Data);
  bool DecodeJpeg(const std::vector<uint8_t>& Data);
  bool DecodeJ2000(const std::vector<uint8_t>& Data);
  void J2000ToStored(int Precision, bool Signed);
  void DecodeFrame(const std::vector<uint8_t>& Data, bool FromThumb);
  // Palette expansion, YCbCr conversion, windowing and MONOCHROME1 inversion.
  void Finish(bool ConvertYbr, bool ShiftSmall);
  void ApplyPalette();
  bool FindWindow(int Bits, double& Center, double& Width, const std::function<void(int32_t&, int32_t&)>& MinMax);
  void BlackAndWhite(double Center, double Width, bool Signed, int32_t Half);
  void Window16();
  void Window8();
  void Invert8();
  bool Fail(const std::string& Reason);

  std::unique_ptr<TIEBufferedReadStream> fStream;
  int64_t fMetaTotal = 0;
  bool fFragmentsListed = false;
  std::vector<TDicomFragment> fFragments;
  std::vector<uint32_t> fOffsets;  // basic offset table
  int64_t fFirstFragment = -1;
  int64_t fPixelEnd = -1;
};

// ReadDicomStream(Stream, Params, Bitmap, Progress, Preview): one frame.
void ReadDicomStream(TStream& Stream, TIOParams& Params, TIEBitmap& Bitmap, TProgressRec& Progress, bool Preview);
// 128 bytes skipped, then "DICM"; position restored.
bool IsDicomStream(TStream& Stream);
// Frames of the data set (0 without image or for a bad file); position kept.
int32_t DicomImageCount(TStream& Stream);
int32_t DicomFileImageCount(const std::string& FileName);

// One frame of a multi-frame read: its bitmap and parameters.
struct TDicomFrame {
  std::unique_ptr<TIEBitmap> Bitmap;
  std::unique_ptr<TIOParams> Params;
};
// Reads every frame of the stream (one context: tags once, each frame with
// a copy of frame 0's parameters and its own ImageIndex). Stops at the first
// failing frame (its reason in Progress) and answers the frames read.
std::vector<TDicomFrame> DicomReadFrames(TStream& Stream, TProgressRec& Progress);
