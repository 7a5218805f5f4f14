// Inside the imaging component: the pixel store every source holds, the
// decoder and encoder bases the format codecs derive from, and the codec
// table of the factory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/imaging/rawframe.h"
#include "platform/imaging/wic.h"

namespace lmr::imaging {

// Decoded pixels with their component pixel format (the raw layout's, or
// 32bppCMYK for a four-channel JPEG held as four bytes per pixel).
class TRawImage {
public:
  TRawFrame Frame;
  TGuid Format;
  // Set by a decoder that writes the pixels straight into a caller's rows of
  // Format (Frame's size, layout and stride are known; Pixels stays empty
  // until the pixels are asked for), so that a frame read into a bitmap of
  // the same layout needs no second buffer. A decode that succeeds with a
  // Reason decoded data that are damaged or end early: the Reason becomes
  // the Warning.
  std::function<bool(uint8_t* Dst, size_t Stride, std::string& Reason)> Direct;
  // What the decoder said of data it decoded all the same (a JPEG whose data
  // end early), once the pixels were decoded.
  std::string Warning;
  // Optional beside Direct for a BGRA32 frame whose decoder holds the rows
  // itself (an animation's canvas): the rows split as SplitBgra does, with
  // no buffer between; false with a reason before anything was written.
  std::function<bool(uint8_t* Color, size_t ColorStride, uint8_t* Alpha, size_t AlphaStride, bool& Opaque,
                     std::string& Reason)>
      DirectSplit;
  // The pixels in Frame.Pixels, decoded now when they are not yet there.
  bool Ensure(std::string& Reason);
  // Sets Format from Frame.Format.
  void SetFormatFromRaw();
};

// The pixel format of a raw layout.
TGuid PixelFormatOfRaw(TRawFormat Format);
// Bits per pixel of a component pixel format; 0 for formats the component
// cannot produce.
int BitsOfPixelFormat(const TGuid& Format);

// Checks the size of a decoded image against the limits record before
// anything is allocated; Reason takes the record's reason.
bool CheckDecodedSize(const char* Format, int64_t Width, int64_t Height, int BitsPerPixel, int64_t FileBytes,
                      std::string& Reason);

// Text information of one codec.
struct TCodecInfo {
  TGuid Clsid;
  std::string FriendlyName, Extensions, Version, Author;
};
std::shared_ptr<IWICBitmapCodecInfo> MakeCodecInfo(const TCodecInfo& Info);

// A metadata query reader over a TIFF-structured block (byte order mark,
// IFD0 with its EXIF, GPS and interoperability directories). With App1 the
// paths must start with "/app1" (the JPEG layout). The reader is the image
// library's TIFF directory reader, installed with SetTiffQueryReaderFactory
// when the library wires the component in; until then a block answers no
// query.
using TTiffQueryReaderFactory = std::shared_ptr<IWICMetadataQueryReader> (*)(std::vector<uint8_t> Block, bool App1);
void SetTiffQueryReaderFactory(TTiffQueryReaderFactory Factory);
std::shared_ptr<IWICMetadataQueryReader> MakeTiffQueryReader(std::vector<uint8_t> Block, bool App1);
// The resolution IFD0 of such a block states (tags 282 and 283 in the unit
// of 296: centimetres, or else inches) as dots per inch into Frame; Frame is
// left alone when the block states none or values that are no resolution.
void ResolutionFromMetadata(IWICMetadataQueryReader& Query, bool App1, TRawFrame& Frame);


// One decoder of a file format. The base class reads the stream into memory
// on Initialize and serves frames, thumbnails and metadata from the hooks.
class TRawDecoder : public IWICBitmapDecoder, public std::enable_shared_from_this<TRawDecoder> {
public:
  HRESULT Initialize(IStream* Stream, WICDecodeOptions Options) override;
  HRESULT GetFrameCount(uint32_t* Count) override;
  HRESULT GetFrame(uint32_t Index, std::shared_ptr<IWICBitmapFrameDecode>* Frame) override;
  HRESULT GetPreview(std::shared_ptr<IWICBitmapSource>* Preview) override;
  HRESULT GetDecoderInfo(std::shared_ptr<IWICBitmapCodecInfo>* Info) override;
  std::string LastReason() const override { return fReason; }

protected:
  // The stream's bytes from its position at Initialize (after Load).
  const uint8_t* Data() const { return fData.get(); }
  size_t Size() const { return fSize; }
  // The first bytes, known from Initialize on.
  const uint8_t* Head() const { return fHead; }
  size_t HeadSize() const { return fHeadSize; }
  bool Load();
  // After the bytes are in: the frame count, or -1 with a reason.
  virtual int Parse(std::string& Reason) = 0;
  virtual bool Decode(int Index, TRawImage& Out, std::string& Reason) = 0;
  // A smaller image stored with frame Index; false when there is none.
  virtual bool Thumbnail(int Index, TRawImage& Out) { return false; }
  // The metadata of frame Index as a TIFF-structured block; empty for none.
  virtual std::vector<uint8_t> Metadata(int Index) { return {}; }
  virtual bool MetadataIsApp1() const { return false; }
  // True for a container that has no resolution field of its own (HEIF,
  // WebP): a frame then reports the resolution its EXIF block states.
  virtual bool ResolutionInMetadata() const { return false; }
  virtual TCodecInfo Info() const = 0;
  std::string fReason;

private:
  TStream* fStream = nullptr;
  int64_t fBase = 0;
  uint8_t fHead[64] = {};
  size_t fHeadSize = 0;
  bool fLoaded = false;
  // The bytes, read over whole: not cleared first.
  std::unique_ptr<uint8_t[]> fData;
  size_t fSize = 0;
  int fCount = -1;
};

// One encoder of a file format: collects the rows of one frame and hands
// them to Encode at the frame's commit; the encoder's commit writes the file.
class TRawEncoder : public IWICBitmapEncoder, public std::enable_shared_from_this<TRawEncoder> {
public:
  HRESULT Initialize(IStream* Stream, WICBitmapEncoderCacheOption Option) override;
  HRESULT CreateNewFrame(std::shared_ptr<IWICBitmapFrameEncode>* Frame,
                         std::shared_ptr<IPropertyBag2>* Options) override;
  HRESULT GetEncoderInfo(std::shared_ptr<IWICBitmapCodecInfo>* Info) override;
  HRESULT Commit() override;
  std::string LastReason() const override { return fReason; }

  // The options written into the frame's property bag, by name.
  struct TOptions {
    float ImageQuality = -1;
    bool Lossless = false;
    uint32_t HorizontalTileSlices = 0, VerticalTileSlices = 0;
    bool FrequencyOrder = true;
  };
  // Called by the frame.
  HRESULT FrameDone(const TRawImage& Image, const TOptions& Options);
  void SetReason(const std::string& R) {
    if (fReason.empty()) fReason = R;
  }

  // The pixel format the encoder takes for one asked for.
  virtual TGuid Accept(const TGuid& Asked) const = 0;

protected:
  virtual bool Encode(const TRawImage& Image, const TOptions& Options, std::vector<uint8_t>& Out,
                      std::string& Reason) = 0;
  virtual TCodecInfo Info() const = 0;

private:
  TStream* fStream = nullptr;
  std::vector<uint8_t> fOut;
  bool fHaveFrame = false;
  std::string fReason;
};

// The codec table: one row per format with a decoder or encoder.
struct TCodecRow {
  TGuid Container;
  // Content test on the first bytes of the stream.
  bool (*Sniff)(const uint8_t* Data, size_t Size);
  std::function<std::shared_ptr<TRawDecoder>()> MakeDecoder;
  std::function<std::shared_ptr<TRawEncoder>()> MakeEncoder;  // empty: no encoder
};
const std::vector<TCodecRow>& CodecRows();

// The rows of each codec file (heif, webp, jpeg/png, dds/hd photo).
void AddHeifRows(std::vector<TCodecRow>& Rows);
void AddWebpRows(std::vector<TCodecRow>& Rows);
void AddJpegPngRows(std::vector<TCodecRow>& Rows);
void AddDdsJxrRows(std::vector<TCodecRow>& Rows);

// Converts Width pixels of a row between pixel formats (any the decoders
// produce to any the reader asks for). Palette: 0xAARRGGBB, indexed only.
bool ConvertRow(const TGuid& From, const uint8_t* Src, const std::vector<uint32_t>& Palette, uint32_t Width,
                const TGuid& To, uint8_t* Dst);

// Width x Height BGRA pixels (SrcStride bytes a row) as B, G, R rows into
// Color and alpha rows into Alpha; answers whether every alpha is 255.
bool SplitBgra(const uint8_t* Src, size_t SrcStride, uint32_t Width, uint32_t Height, uint8_t* Color,
               size_t ColorStride, uint8_t* Alpha, size_t AlphaStride);

// Pixels in one of the raw layouts the format codecs take: the image's own
// when it is one, else converted to BGR24 or BGRA32.
void ToRawLayout(const TRawImage& In, TRawFrame& Out, bool KeepAlpha);

}  // namespace lmr::imaging
