// iebench's camera RAW reference: LibRaw developing a file in memory (only
// iebench links it; see iebenchref.h).
#include <libraw/libraw.h>

#include <cstring>
#include <memory>

#include "iebenchref.h"

namespace iebenchref {

// Runs LibRaw's steps in their required order: open, unpack, process, make the picture. Each step
// runs only if the one before succeeded, so Rc holds the first failure.
bool DevelopRaw(const uint8_t* Data, size_t Size, TOutBuffer& Out, int& Width, int& Height, std::string& Error) {
  Error.clear();
  // On the heap, because a LibRaw object is too large to put on the stack lightly.
  auto Raw = std::make_unique<LibRaw>();
  libraw_output_params_t& P = Raw->imgdata.params;
  P.use_camera_wb = 1;
  // Quality 0 picks LibRaw's plain linear interpolation, its fastest demosaic.
  P.user_qual = 0;
  P.output_bps = 8;
  // LibRaw reads the buffer only; its interface takes it without const.
  int Rc = Raw->open_buffer(const_cast<uint8_t*>(Data), Size);
  if (Rc == LIBRAW_SUCCESS) Rc = Raw->unpack();
  if (Rc == LIBRAW_SUCCESS) Rc = Raw->dcraw_process();
  if (Rc != LIBRAW_SUCCESS) return Error = std::string("LibRaw: ") + libraw_strerror(Rc), false;
  libraw_processed_image_t* Img = Raw->dcraw_make_mem_image(&Rc);
  if (Img == nullptr) return Error = std::string("LibRaw: ") + libraw_strerror(Rc), false;
  // The picture is a separate allocation that LibRaw must free itself; the holder does so on each
  // return below.
  std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> Hold(Img, LibRaw::dcraw_clear_mem);
  if (Img->type != LIBRAW_IMAGE_BITMAP || Img->colors != 3 || Img->bits != 8)
    return Error = "LibRaw gave no 8-bit RGB picture", false;
  Width = Img->width;
  Height = Img->height;
  uint8_t* D = Out.Reserve(size_t(Width) * size_t(Height) * 3);
  if (D == nullptr) return Error = "out of memory", false;
  std::memcpy(D, Img->data, size_t(Width) * size_t(Height) * 3);
  return true;
}

// Only opens the file, without unpacking the sensor data, so a success says nothing about whether
// the pixels can be decoded.
bool IdentifyRaw(const std::string& Path, int& Width, int& Height, std::string& Error) {
  Error.clear();
  auto Raw = std::make_unique<LibRaw>();
  const int Rc = Raw->open_file(Path.c_str());
  if (Rc != LIBRAW_SUCCESS) return Error = std::string("LibRaw: ") + libraw_strerror(Rc), false;
  Width = Raw->imgdata.sizes.width;
  Height = Raw->imgdata.sizes.height;
  return true;
}

// Decodes the embedded JPEG, not the sensor data; Width and Height are those of the preview after
// scaling by 1/ScaleDenom.
bool RawPreview(const std::string& Path, int ScaleDenom, TOutBuffer& Out, int& Width, int& Height,
                std::string& Error) {
  Error.clear();
  auto Raw = std::make_unique<LibRaw>();
  int Rc = Raw->open_file(Path.c_str());
  if (Rc == LIBRAW_SUCCESS) Rc = Raw->unpack_thumb();
  if (Rc != LIBRAW_SUCCESS) return Error = std::string("LibRaw: ") + libraw_strerror(Rc), false;
  const libraw_thumbnail_t& T = Raw->imgdata.thumbnail;
  if (T.tformat != LIBRAW_THUMBNAIL_JPEG || T.thumb == nullptr || T.tlength == 0)
    return Error = "LibRaw found no JPEG preview", false;
  // The preview's bytes belong to Raw, which lives until this call has returned.
  return DecodeJpegTurbo(reinterpret_cast<const uint8_t*>(T.thumb), T.tlength, ScaleDenom, Out, Width, Height, Error);
}

}  // namespace iebenchref
