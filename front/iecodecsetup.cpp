// Start-up wiring of the image library, once, before main.
//
// 1. Every codec folder fills its entries of the codec table (its
//    registration routine, codecs/iecodecreg.h), in a fixed order.
// 2. The front installs its own routines in the table (the file-level
//    lossless transforms, the SVG writer that takes a view) and its load and
//    save hooks (the codecs' loads into a component and saves from a view,
//    front/iecodecloads.h; GIF frame composition; the engine questions).
// 3. The front hands down what the layers below call upward: the registry
//    builder to the settings, the parameters-only reads to the record, the
//    whole loads and saves (record/ieimageio.h) and the registry lookup by
//    extension to the codecs.
//
// The image library is a set of static archives; the linker keeps this
// object because every program that links the front asks for the anchor
// below (front/CMakeLists.txt).
#include "codecs/iecodecreg.h"
#include "front/deroririo.h"
#include "front/iecodecloads.h"
#include "front/iegifcompose.h"
#include "front/iesvgwriter.h"
#include "front/jpegxformfile.h"
#include "front/ieregistry.h"
#include "record/iecodecs.h"
#include "record/ieengines.h"
#include "record/ieexif.h"
#include "record/ieformatinfo.h"
#include "record/ieimageio.h"
#include "record/iesettings.h"
#include "record/ioparams.h"

extern "C" {
extern const int lmr_front_setup_anchor;
const int lmr_front_setup_anchor = 1;
}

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

struct TFrontSetup {
  TFrontSetup() {
    IERegisterTiffJpegCodecs(IECodecs);
    IERegisterRasterCodecs(IECodecs);
    IERegisterSpecialCodecs(IECodecs);
    IERegisterDocumentCodecs(IECodecs);
    IERegisterPsdCodecs(IECodecs);
    IERegisterCameraCodecs(IECodecs);
    IERegisterWicCodecs(IECodecs);
    IERegisterPdfCodecs(IECodecs);

    IECodecs.JpegRotateFileLossless = [](const std::string& FileName, int32_t Angle, bool UpdateExif,
                                         std::string* Reason, std::vector<std::string>* Warnings) {
      return JpegRotateFileLossless(FileName, Angle, UpdateExif, Reason, Warnings);
    };
    IECodecs.JpegFlipFileLossless = [](const std::string& FileName, bool Vertical, bool UpdateExif,
                                       std::string* Reason, std::vector<std::string>* Warnings) {
      return JpegFlipFileLossless(FileName, Vertical ? fdVertical : fdHorizontal, UpdateExif, Reason, Warnings);
    };
    IECodecs.WriteSvgStream = &WriteSvgStream;

    TIELoadHooks& Load = IELoadHooks();
    Load.LoadPSD = &LoadPsdIntoComponent;
    Load.LoadPDF = &LoadPdfIntoComponent;
    Load.ReadParamsPDF = &IEPdfReadParams;
    Load.LoadIEN = &IELayersLoad;
    Load.ReadParamsIEN = &IELayersReadParams;
    Load.ImportMetafile = &IEMetafileImportHook;
    Load.ReadParamsMetafile = &IEMetafileReadParamsHook;
    Load.ComposeGifFrame = &IEComposeGifFrame;
    Load.JpegEngineIsSystem = [] { return IEGetGlobalSettings().ActiveJPEGEngine() == ieenWIC; };
    Load.ApplyExifOrientation = &ApplyExifOrientation;
    auto& Save = TDerorIrIO::SaveHooks();
    Save.PsdFromView = &PsdFromView;
    Save.SaveViewerPdf = &IEPdfSaveViewer;
    Save.J2000EngineIsDLL = [] { return IEGetGlobalSettings().ActiveJPEG2000Engine() == ieenDLL; };
    Save.BuildExifBlock = &BuildExifSegment;

    IESetFormatRegistryBuilder(&IEInitFormatRegistryOn);
    IEImageIOMaker = &NewFrontImageIO;
    IEFormatOfExtension = &FormatInfoFromExtension;
    IEParamsReader = &IEParamsReadThroughIO;
    IEMultiParamsReader = &IEMultiParamsRead;
  }
};

const TFrontSetup gFrontSetup;

}  // namespace
