// A whole load or save through the front's component (TDerorIrIO), for the
// codecs whose files hold pictures of other formats: a layer file's layers
// and thumbnail, a camera file's embedded JPEG and TIFF parameters, the
// pictures a rewrite check decodes. The codecs sit below the front and
// reach it only through this interface; the front hands its maker down at
// start-up (front/iecodecsetup.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class TStream;
class TIEBitmap;
class TIOParams;

class TIEImageIO {
public:
  virtual ~TIEImageIO() = default;
  // The parameters of the component (read by the loads, used by the saves).
  virtual TIOParams& Params() = 0;
  // As TDerorIrIO's routines of the same names: false (or Aborting) on a
  // failure, with the reason in LastError.
  virtual bool LoadFromStream(TStream& Stream, int32_t FileType) = 0;
  virtual bool LoadFromStreamJpeg(TStream& Stream) = 0;
  virtual bool LoadFromStreamWIC(TStream& Stream, int32_t FileType) = 0;
  virtual bool ParamsFromStream(TStream& Stream, int32_t FileType) = 0;
  virtual void SaveToStream(TStream& Stream, int32_t FileType) = 0;
  virtual void SaveToStreamTIFF(TStream& Stream) = 0;
  virtual bool Aborting() const = 0;
  virtual std::string LastError() const = 0;
};

// The front's maker: a component attached to Bitmap (not owned), or with a
// bitmap of its own when Bitmap is null.
using TIENewImageIO = std::unique_ptr<TIEImageIO> (*)(TIEBitmap* Bitmap);
inline constinit TIENewImageIO IEImageIOMaker = nullptr;

// A component from the front's maker; raises EIEException when the program
// has no front.
std::unique_ptr<TIEImageIO> IENewImageIO(TIEBitmap* Bitmap);
