// Start-up wiring of the image library (front/ieinit.h), once, on the
// first call of IEInitialiseImageLibrary.
//
// 1. Every codec folder fills its entries of the codec table (its
//    registration routine, codecs/iecodecreg.h), in a fixed order.
// 2. The front hands down what the layers below call upward: the registry
//    builder to the settings, the parameters-only reads to the record, the
//    whole loads and saves (record/ieimageio.h) and the registry lookup by
//    extension to the codecs.
// The front's own routines are called directly by the front and by what
// stands above it; none is put in the table or in a hook for them.
#include "front/ieinit.h"

#include <mutex>

#include "codecs/iecodecreg.h"
#include "front/deroririo.h"
#include "front/ieregistry.h"
#include "record/iecodecs.h"
#include "record/ieformatinfo.h"
#include "record/ieimageio.h"
#include "record/iesettings.h"
#include "record/ioparams.h"

// The parameters-only reads of the record (front/deroririo_load.cpp,
// front/derorirmio.cpp).
bool IEParamsReadThroughIO(TIOParams& Record, const std::string* FileName, const bool* bUseExtension,
                           TStream* Stream, const void* Buffer, int32_t BufferSize, int Format);
bool IEMultiParamsRead(TIOMultiParams& Target, const std::string* FileName, const bool* bUseExtension, TStream* Stream,
                       const void* Buffer, int32_t BufferSize, int Format);

namespace {

// The whole loads and saves the codecs ask for (record/ieimageio.h): a
// component of the front behind the record's interface.
class TFrontImageIO final : public TIEImageIO {
public:
  explicit TFrontImageIO(TIEBitmap* Bitmap) : fIO(Bitmap != nullptr ? std::make_unique<TDerorIrIO>(Bitmap)
                                                                     : std::make_unique<TDerorIrIO>()) {}
  TIOParams& Params() override { return fIO->Params(); }
  bool LoadFromStream(TStream& Stream, int32_t FileType) override { return fIO->LoadFromStream(Stream, FileType); }
  bool LoadFromStreamJpeg(TStream& Stream) override { return fIO->LoadFromStreamJpeg(Stream); }
  bool LoadFromStreamWIC(TStream& Stream, int32_t FileType) override {
    return fIO->LoadFromStreamWIC(Stream, FileType);
  }
  bool ParamsFromStream(TStream& Stream, int32_t FileType) override { return fIO->ParamsFromStream(Stream, FileType); }
  void SaveToStream(TStream& Stream, int32_t FileType) override { fIO->SaveToStream(Stream, FileType); }
  void SaveToStreamTIFF(TStream& Stream) override { fIO->SaveToStreamTIFF(Stream); }
  bool Aborting() const override { return fIO->Aborting(); }
  std::string LastError() const override { return fIO->LastError(); }

private:
  std::unique_ptr<TDerorIrIO> fIO;
};

std::unique_ptr<TIEImageIO> NewFrontImageIO(TIEBitmap* Bitmap) { return std::make_unique<TFrontImageIO>(Bitmap); }

void SetUpImageLibrary() {
  IERegisterTiffCodecs(IECodecs);
  IERegisterJpegCodecs(IECodecs);
  IERegisterRewriteCodecs(IECodecs);
  IERegisterRasterCodecs(IECodecs);
  IERegisterDicomCodecs(IECodecs);
  IERegisterMetafileCodecs(IECodecs);
  IERegisterDocumentCodecs(IECodecs);
  IERegisterPsdCodecs(IECodecs);
  IERegisterJpeg2000Codecs(IECodecs);
  IERegisterCameraCodecs(IECodecs);
  IERegisterWicCodecs(IECodecs);
  IERegisterPdfCodecs(IECodecs);

  IESetFormatRegistryBuilder(&IEInitFormatRegistryOn);
  IEImageIOMaker = &NewFrontImageIO;
  IEFormatOfExtension = &FormatInfoFromExtension;
  IEParamsReader = &IEParamsReadThroughIO;
  IEMultiParamsReader = &IEMultiParamsRead;
}

}  // namespace

void IEInitialiseImageLibrary() {
  static std::once_flag Once;
  std::call_once(Once, SetUpImageLibrary);
}
