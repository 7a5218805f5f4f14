// TIEWICWriter and WriteWicStream: one frame through an encoder of the
// imaging component, then the EXIF data of the parameters into TIFF and
// JPEG output.
#include <algorithm>
#include <cmath>

#include "codecs/rewrite/rewritecheck.h"
#include "codecs/wic/iewic.h"
#include "record/iecodecs.h"
#include "record/ielimits.h"
#include "record/ieformatinfo.h"
#include "record/iefiletypes.h"
#include "record/ieparamsettings.h"
#include "record/ioparams.h"
#include "platform/rtl/rtlstreams.h"

using namespace lmr::imaging;
using namespace lmr::imaging::guids;

namespace {

// Only the formats with a case here can be asked of an encoder; the default is a null GUID.
// PutFrame therefore turns ie8p, ie32f and ieCIELab into a 24-bit copy before it calls this.
TGuid PixelFormatOfBitmap(TIEPixelFormat F) {
  switch (F) {
    case ie1g: return PFBlackWhite;
    case ie8g: return PF8bppGray;
    case ie16g: return PF16bppGray;
    case ie24RGB: return PF24bppBGR;
    case ieCMYK: return PF32bppCMYK;
    case ie48RGB: return PF48bppRGB;
    case ie32RGB: return PF32bppBGRA;
    default: return TGuid();
  }
}

// The way back, used when the encoder answered with another layout than the one asked for. A GUID
// without a line of its own, PF24bppBGR included, gives ie24RGB.
TIEPixelFormat BitmapFormatOf(const TGuid& G) {
  if (G == PFBlackWhite) return ie1g;
  if (G == PF8bppGray) return ie8g;
  if (G == PF16bppGray) return ie16g;
  if (G == PF32bppCMYK) return ieCMYK;
  if (G == PF48bppRGB) return ie48RGB;
  if (G == PF32bppBGRA) return ie32RGB;
  return ie24RGB;
}

// Restores the caller's bitmap however PutFrame ends.
struct TStateGuard {
  // Null until Save is called, and then the destructor leaves the bitmap alone. The bitmap is not
  // owned and must outlive the guard.
  TIEBitmap* Saved = nullptr;
  void Save(TIEBitmap& B) {
    B.SaveState();
    Saved = &B;
  }
  ~TStateGuard() {
    if (Saved != nullptr) Saved->RestoreState();
  }
};

// Value carries every kind of option as a double and is narrowed by Type. The same Type goes into
// the description and the value, so that the two agree.
void WriteOption(IPropertyBag2& Bag, const char* Name, uint16_t Type, double Value) {
  PROPBAG2 b;
  b.dwType = 1;
  b.vt = Type;
  b.pstrName = Name;
  PROPVARIANT v;
  v.vt = Type;
  // A COM boolean is true as -1, all bits set, so any nonzero Value is stored as -1. Integer types
  // drop the fraction.
  if (Type == VT_R4) v.Real = float(Value);
  else if (Type == VT_BOOL) v.Int = Value != 0 ? -1 : 0;
  else v.Int = int64_t(Value);
  Bag.Write(1, &b, &v);
}

}  // namespace

TIEWICWriter::TIEWICWriter() {
  // Each successful OleInitialize needs one OleUninitialize, also when OLE was already running on
  // the thread, while a failed one must not be balanced. The flag keeps that for the destructor.
  fOLEInitialized = SUCCEEDED(OleInitialize(nullptr));
  fDPIX = IEParamsGlobalSettings().DefaultDPIX;
  fDPIY = IEParamsGlobalSettings().DefaultDPIY;
  // The result is not tested here: when creation fails the factory pointer stays null, and Open
  // and EncoderInfo answer false.
  CoCreateInstance(CLSID_WICImagingFactory, nullptr, 1, IID_IWICImagingFactory, &fWICImagingFactory);
}

// The order matters: Close commits and releases the encoder, then the factory goes, and OLE is
// shut down last, when this object holds no more interfaces.
TIEWICWriter::~TIEWICWriter() {
  Close();
  fWICImagingFactory.reset();
  if (fOLEInitialized) OleUninitialize();
}

// The first reason is kept, since later failures are often only consequences of it.
void TIEWICWriter::Fail(const std::string& Why) {
  if (!fFailed) fReason = Why;
  fFailed = true;
}

// The stream is not owned. The encoder writes to it through fAdapter, so it must stay alive until
// Close. An encoder left from an earlier Open is released without Commit.
bool TIEWICWriter::Open(TStream& Stream, int FileType) {
  if (!fWICImagingFactory) return false;
  fStream = &Stream;
  fStreamBase = Stream.Position();
  fFileType = FileType;
  const TGuid c = ContainerFormatOf(FileType);
  if (c.IsNull()) {
    fReason = IEFormat("imaging component: file type %d has no container format to write", FileType);
    return false;
  }
  fEncoder.reset();
  fWICImagingFactory->CreateEncoder(c, nullptr, &fEncoder);
  if (!fEncoder) {
    fReason = IEFormat("imaging component: there is no encoder for file type %d", FileType);
    return false;
  }
  fAdapter.Stream = &Stream;
  fEncoder->Initialize(&fAdapter, WICBitmapEncoderNoCache);
  return true;
}

bool TIEWICWriter::Open(const std::string& FileName, int FileType) {
  if (FileType == 0) {
    // For "a.tif" rfind gives 1 and the extension is "tif". Without a dot rfind gives npos, adding
    // 1 wraps to 0, and the whole name is looked up as an extension.
    const std::string Extension = FileName.substr(std::min(FileName.size(), FileName.rfind('.') + 1));
    const TIEFileFormatInfo* f = IEFormatOfExtension != nullptr ? IEFormatOfExtension(Extension) : nullptr;
    FileType = f != nullptr ? f->FileType : 0;
  }
  fFileStream = std::make_unique<TFileStream>(FileName, fmCreate);
  return Open(*fFileStream, FileType);
}

// The result covers only this Commit; failures of earlier frames stay in fFailed. A second call
// finds no encoder and returns true, so the destructor may call it again after an explicit Close.
bool TIEWICWriter::Close() {
  bool ok = true;
  if (fEncoder) {
    if (FAILED(fEncoder->Commit())) {
      Fail(fEncoder->LastReason().empty() ? "imaging component: the encoder could not finish the file"
                                          : fEncoder->LastReason());
      ok = false;
    }
    // The encoder goes before the file stream it writes to, and only after its LastReason has been
    // read.
    fEncoder.reset();
  }
  fFileStream.reset();
  return ok;
}

// Asks a fresh encoder that is never initialized, so it needs no Open and leaves a file being
// written undisturbed. Exceptions become false.
bool TIEWICWriter::EncoderInfo(int FileFormat, TIEWicCodecTexts& Out) {
  try {
    const TGuid c = ContainerFormatOf(FileFormat);
    if (!fWICImagingFactory || c.IsNull()) return false;
    std::shared_ptr<IWICBitmapEncoder> e;
    fWICImagingFactory->CreateEncoder(c, nullptr, &e);
    std::shared_ptr<IWICBitmapCodecInfo> i;
    if (!e || FAILED(e->GetEncoderInfo(&i)) || !i) return false;
    return ReadCodecTexts(*i, Out);
  } catch (...) {
    return false;
  }
}

// Failures leave in two ways: a missing frame or a refused row is recorded through Fail and
// returns, while a failed frame commit throws EIEException. A caller has to check both.
void TIEWICWriter::PutFrame(TIEBitmap& Source, TIOParams* IOParams, const TIEProgressEvent& OnProgress) {
  if (!fEncoder) return;
  TStateGuard state;
  TIEBitmap* bitmap = &Source;
  // Layouts no encoder takes go as a 24-bit copy.
  TIEBitmap copy;
  const TIEPixelFormat own = Source.PixelFormat();
  if (own == ie8p || own == ie32f || own == ieCIELab) {
    copy.Allocate(Source.Width(), Source.Height(), ie24RGB);
    copy.CopyAndConvertFormat(Source);
    bitmap = &copy;
  }
  TIEBitmap& B = *bitmap;
  // PNG can carry transparency, so a 24-bit bitmap whose alpha is not Full has it merged in here.
  // In the other branch alpha is removed against white; ie32RGB skips that, as it is handed over
  // as BGRA.
  if (fFileType == ftPNG && B.PixelFormat() == ie24RGB && B.HasAlphaChannel() && !B.AlphaChannel()->Full) {
    // Only the caller's bitmap needs saving; the local copy may be changed freely.
    if (bitmap == &Source) state.Save(B);
    B.SynchronizeRGBA(true, true);
  } else if (B.HasAlphaChannel() && B.PixelFormat() != ie32RGB) {
    if (bitmap == &Source) state.Save(B);
    B.RemoveAlphaChannel(true, 0xFFFFFF);
  }
  std::shared_ptr<IWICBitmapFrameEncode> frame;
  std::shared_ptr<IPropertyBag2> bag;
  fEncoder->CreateNewFrame(&frame, &bag);
  if (!frame || !bag) {
    Fail(fEncoder->LastReason().empty() ? "imaging component: the encoder gave no frame" : fEncoder->LastReason());
    return;
  }
  // Without parameters the values already set on the writer stay in force.
  if (IOParams != nullptr) {
    fDPIX = IOParams->DpiX();
    fDPIY = IOParams->DpiY();
    if (fFileType == ftJPEG) {
      // A JPEG_Quality of 85 becomes 0.85; 100 becomes 1.0 and also asks for lossless.
      fImageQuality = IOParams->JPEG_Quality / 100.0;
      fLossless = IOParams->JPEG_Quality == 100;
    } else {
      fImageQuality = IOParams->HDP_ImageQuality;
      fLossless = IOParams->HDP_Lossless;
    }
    // A compression outside these three keeps the writer's present method.
    switch (IOParams->TIFF_Compression) {
      case ioTIFF_UNCOMPRESSED: fTIFFCompressionMethod = ieWICTiffCompressionNone; break;
      case ioTIFF_LZW: fTIFFCompressionMethod = ieWICTiffCompressionLZW; break;
      case ioTIFF_ZIP: fTIFFCompressionMethod = ieWICTiffCompressionZIP; break;
      default: break;
    }
  }
  if (fDPIX == 0) fDPIX = IEParamsGlobalSettings().DefaultDPIX;
  if (fDPIY == 0) fDPIY = IEParamsGlobalSettings().DefaultDPIY;
  IPropertyBag2& b = *bag;
  // A negative quality means not set: the option is not written and the encoder's own default
  // holds.
  if (fImageQuality >= 0) WriteOption(b, "ImageQuality", VT_R4, fImageQuality);
  if (fCompressionQuality >= 0) WriteOption(b, "CompressionQuality", VT_R4, fCompressionQuality);
  WriteOption(b, "Lossless", VT_BOOL, fLossless);
  if (fUseCodecOptions) {
    WriteOption(b, "UseCodecOptions", VT_BOOL, 1);
    WriteOption(b, "Quality", VT_UI1, fQuality);
    WriteOption(b, "Overlap", VT_UI1, fOverlap);
    WriteOption(b, "Subsampling", VT_UI1, fSubsampling);
  }
  WriteOption(b, "HorizontalTileSlices", VT_UI2, fHorizontalTileSlices);
  WriteOption(b, "VerticalTileSlices", VT_UI2, fVerticalTileSlices);
  WriteOption(b, "FrequencyOrder", VT_BOOL, fFrequencyOrder);
  WriteOption(b, "TiffCompressionMethod", VT_UI1, int(fTIFFCompressionMethod));
  // The frame takes its options from the bag at this call, so all of them must be written before
  // it.
  frame->Initialize(bag.get());
  CheckWic(frame->SetSize(uint32_t(B.Width()), uint32_t(B.Height())));
  CheckWic(frame->SetResolution(fDPIX, fDPIY));
  const TGuid asked = PixelFormatOfBitmap(B.PixelFormat());
  TGuid given = asked;
  // The call works in both directions: the encoder overwrites given with the layout it will really
  // take, hence the comparison with asked below.
  CheckWic(frame->SetPixelFormat(&given));
  // The encoder takes another layout: the rows are converted to it, never
  // handed over in a layout it did not take.
  TIEBitmap converted;
  const TIEBitmap* rows = &B;
  if (given != asked) {
    converted.Allocate(B.Width(), B.Height(), BitmapFormatOf(given));
    converted.CopyAndConvertFormat(B);
    rows = &converted;
  }
  const int h = rows->Height();
  const uint32_t len = uint32_t(rows->RowLen());
  // Bytes that hold pixels, rounded up, without row padding: 13 pixels of 1 bit give (13 + 7) / 8
  // = 2. The multiplication is done in size_t to keep wide rows from overflowing.
  const size_t bytes = (size_t(IEBitsPerPixel(rows->PixelFormat())) * rows->Width() + 7) / 8;
  // Limits progress to about a hundred calls: 1000 rows give a step of 10, while up to 100 rows
  // report each one.
  const int step = h > 100 ? std::max(1, int(std::lround(h / 100.0))) : 1;
  std::vector<uint8_t> cmyk;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = rows->GetScanLine(y);
    if (rows->PixelFormat() == ieCMYK) {
      // The bitmap keeps CMYK inverted; the component takes ink amounts.
      cmyk.assign(row, row + bytes);
      for (uint8_t& v : cmyk) v = uint8_t(255 - v);
      row = cmyk.data();
    }
    if (FAILED(frame->WritePixels(1, len, len, row))) {
      Fail(fEncoder->LastReason().empty() ? IEFormat("imaging component: the encoder refused row %d", y)
                                          : fEncoder->LastReason());
      return;
    }
    // Widened to 64 bits before multiplying by 100. The value stays below 100; WriteWicStream
    // sends the final 100.
    if (OnProgress && (h <= 100 || y % step == 0)) OnProgress(nullptr, int(int64_t(y) * 100 / h));
  }
  if (FAILED(frame->Commit())) {
    // Stored before the throw so that WriteWicStream can report the encoder's own words instead of
    // the exception's text.
    fReason = fEncoder->LastReason();
    throw EIEException("WIC Failure");
  }
  std::shared_ptr<IWICBitmapCodecInfo> info;
  TIEWicCodecTexts t;
  if (IOParams != nullptr && SUCCEEDED(fEncoder->GetEncoderInfo(&info)) && info && ReadCodecTexts(*info, t))
    IOParams->WIC_CodecInfo = TIEWicCodecInfo{t.FriendlyName, t.Author, t.Version};
}

namespace {

// Puts the EXIF data of the parameters into the file just written at Start:
// JPEG by replacing its EXIF segment, TIFF through the injection into page
// 0. Each works from a copy of the file and writes the result back only
// when it succeeded; the stream then ends where the new file ends.
void InjectExif(TStream& Stream, int64_t Start, int FileType, TIOParams& P, TProgressRec& Progress) {
  const bool jpeg = FileType == ftJPEG, tiff = FileType == ftTIFF;
  if ((jpeg && IECodecs.JpegReplaceExif == nullptr) || (tiff && IECodecs.InjectTiffExif == nullptr)) {
    IEWarn(Progress, "imaging component: the EXIF writer is not available; the file was written without EXIF data");
    return;
  }
  TMemoryStream original, result;
  Stream.SetPosition(Start);
  original.CopyFrom(Stream, Stream.Size() - Start);
  // Copying left the position at the end, and the rewriters read from the start.
  original.SetPosition(0);
  bool ok = false;
  // The picture is already coded, so an EXIF failure is only a warning and the file stays as the
  // encoder wrote it.
  try {
    ok = jpeg ? IECodecs.JpegReplaceExif(original, result, P, Progress)
              : IECodecs.InjectTiffExif(&original, &result, "", "", 0, P);
  } catch (const std::exception& E) {
    IEWarn(Progress, std::string("imaging component: EXIF data not written: ") + E.what());
    ok = false;
  }
  if (!ok || result.Size() == 0) {
    Stream.SetPosition(Stream.Size());
    return;
  }
  // The picture just written must come through the EXIF rewrite whole.
  const std::string Lost = IECheckRewrite(original.Memory(), size_t(original.Size()), result.Memory(),
                                          size_t(result.Size()), TIERewriteCheck::Exif());
  if (!Lost.empty()) {
    IEWarn(Progress, "imaging component: EXIF data not written: " + Lost);
    Stream.SetPosition(Stream.Size());
    return;
  }
  Stream.SetPosition(Start);
  Stream.WriteBuffer(result.Memory(), result.Size());
  // A shorter result leaves the old tail behind: with Start 0, 1000 old bytes and 900 new ones,
  // the size is cut to 900. A longer result has already grown the stream.
  if (Stream.Size() > Start + result.Size()) Stream.SetSize(Start + result.Size());
  Stream.SetPosition(Start + result.Size());
}

}  // namespace

void WriteWicStream(TStream& Stream, int32_t FileType, TIEBitmap& Bitmap, TIOParams& IOParams,
                    TProgressRec& Progress) {
  if (!IsWicAvailable()) {
    IEFail(Progress, "imaging component: not available");
    return;
  }
  // JPEG and TIFF get the parameters' EXIF data once the encoder is done,
  // from the coded file read back: they are coded in memory, finished there
  // and written to Stream once, so that a stream that cannot be read back
  // (a document's image data, a pipe) takes them as well.
  const bool exif = FileType == ftJPEG || FileType == ftTIFF;
  TMemoryStream coded;
  TStream& target = exif ? coded : Stream;
  {
    // The writer lives in its own block, so its encoder is released before coded is read back.
    TIEWICWriter w;
    if (!w.Open(target, FileType)) {
      IEFail(Progress, w.LastReason());
    } else {
      // This happens outside PutFrame's state guard, so the caller's bitmap stays 24-bit after a
      // JPEG write.
      if (FileType == ftJPEG) Bitmap.SetPixelFormat(ie24RGB);
      try {
        w.PutFrame(Bitmap, &IOParams, Progress.OnProgress);
      } catch (const EIEException&) {
        IEFail(Progress, w.LastReason().empty() ? "imaging component: the encoder failed" : w.LastReason());
        throw;
      }
      // Closed explicitly, since a failing Commit sets the failure state that the next line asks
      // for.
      w.Close();
      if (w.Failed()) IEFail(Progress, w.LastReason());
    }
  }
  // When Open failed coded is empty; then, or after an abort, Stream receives nothing for JPEG and
  // TIFF.
  if (exif && coded.Size() > 0 && !Progress.IsAborting()) {
    InjectExif(coded, 0, FileType, IOParams, Progress);
    Stream.WriteBuffer(coded.Memory(), coded.Size());
  }
  if (Progress.OnProgress) Progress.DoProgress(100);
}
