// TDerorIrMIO: the multi-frame readers. One frame loop serves every
// multi-frame format; a format is one reader record (TFrameReader) that
// knows how to count and decode its frames and what each stored image
// keeps. The loop walks a file once: the GIF reader scans the blocks once and
// decodes each frame from the scan, the TIFF reader follows the directory
// chain through the reader's cache of page offsets, so loading every frame
// costs time linear in the file's length.
#include <algorithm>
#include <functional>
#include <memory>

#include "codecs/pdf/iepdf.h"
#include "codecs/raster/giffilter.h"
#include "codecs/raster/ieico.h"
#include "codecs/raster/pcxfilter.h"
#include "codecs/dicom/iedicomread.h"
#include "record/iebufstreams.h"
#include "record/ioparams.h"
#include "codecs/tiff/tiffilt.h"
#include "codecs/wic/iewic.h"
#include "front/derorirmio.h"
#include "front/iecounts.h"
#include "front/iegifcompose.h"
#include "record/ielimits.h"
#include "record/iefiletypes.h"
#include "rtlstreams.h"

namespace {

// One multi-frame format as the frame loop sees it.
class TFrameReader {
public:
  virtual ~TFrameReader() = default;
  // The type stored in every image's parameters.
  virtual int FileType() const = 0;
  // Prepares the load of the stream at its position; the frame count when
  // the format knows it before the first frame, -1 when every read reports
  // it. Failures set the codec record's abort flag.
  virtual int Begin(TStream& Stream, TProgressRec& Codec) { return -1; }
  // Decodes frame i into Frame and P; Count receives the frame count when
  // the format reports it with every read.
  virtual void Read(TStream& Stream, int i, TIEBitmap& Frame, TIOParams& P, TProgressRec& Codec,
                    TIEMaskPtr& Mask, int& Count) = 0;
  // The picture to store for the frame just read (Frame itself unless the
  // format composes frames; the loop takes its pixels, so a composed picture
  // is made anew for every frame), and its delay in milliseconds.
  virtual TIEBitmap& Picture(TIEBitmap& Frame, TIOParams& P, int Count, TProgressRec& Codec) { return Frame; }
  virtual int32_t Delay(const TIOParams& P) { return 100; }
  // The loop is over: what the reader holds over the stream goes now,
  // while the stream still exists.
  virtual void End() {}
  // What the loop does around the read.
  bool DefaultDPI = true;      // ApplyDefaultDPI right after the read
  bool SquarePixels = true;    // MakeSquarePixels when AutoAdjustDPI is on
  bool MalformedPages = false; // AllowMalformedPages applies
  bool StoresBackground = false;
};

// ---- TIFF ----

class TTiffFrames : public TFrameReader {
public:
  TTiffFrames() { MalformedPages = true; }
  int FileType() const override { return ftTIFF; }
  void Read(TStream& Stream, int i, TIEBitmap& Frame, TIOParams& P, TProgressRec& Codec, TIEMaskPtr& Mask,
            int& Count) override {
    int32_t pages = 0;
    ReadTiffStream(&Frame, Stream, pages, P, Codec, false, Mask, true, false, false, false, nullptr);
    Count = pages;
  }
};

// ---- GIF ----

class TGifFrames : public TFrameReader {
public:
  TGifFrames() {
    DefaultDPI = false;
    StoresBackground = true;
  }
  int FileType() const override { return ftGIF; }

  int Begin(TStream& Stream, TProgressRec& Codec) override {
    const int64_t start = Stream.Position();
    if (!GifScanStream(Stream, fScan, Codec)) return 0;
    GifWarnScan(fScan, Codec);
    Stream.SetPosition(start);
    const int count = (int)fScan.Frames.size();
    if (count == 0) {
      IEFail(Codec, "GIF: the file holds no image");
      return 0;
    }
    if (count > 1 && !IEGifPlanCanvas(fScan, fComposition, Codec, count)) return 0;
    return count;
  }

  void Read(TStream& Stream, int i, TIEBitmap& Frame, TIOParams& P, TProgressRec& Codec, TIEMaskPtr& Mask,
            int& Count) override {
    int32_t frames = 0;
    GifReadFromScan(Stream, fScan, Frame, frames, P, Codec, false, Mask, false);
    if (!Codec.IsAborting() && (Frame.Width() == 0 || Frame.Height() == 0))
      IEFailF(Codec, "GIF: frame %d holds no pixels", i);
    if (i == 0 || Frame.PixelFormat() > fHighest) fHighest = Frame.PixelFormat();
  }

  TIEBitmap& Picture(TIEBitmap& Frame, TIOParams& P, int Count, TProgressRec& Codec) override {
    // A single frame is stored as read.
    if (Count <= 1 || Codec.IsAborting()) return Frame;
    if (!IEGifComposeFrame(fCanvas, fComposition, Frame, P, Codec)) return Frame;
    // The stored image takes the highest pixel format of the frames so far;
    // the canvas itself stays in full colour, so no frame is drawn onto a
    // picture reduced to another frame's palette.
    fStored.Assign(fCanvas);
    if (fHighest != ieNull && fStored.PixelFormat() != fHighest) fStored.SetPixelFormat(fHighest);
    return fStored;
  }

  int32_t Delay(const TIOParams& P) override {
    if (P.GIF_DelayTime > 0) fLastDelay = P.GIF_DelayTime * 10;
    return fLastDelay;
  }

private:
  TGifScan fScan;
  TIEGifComposition fComposition;
  TIEBitmap fCanvas, fStored;
  TIEPixelFormat fHighest = ieNull;
  int32_t fLastDelay = 100;
};

// ---- icons, cursors and DCX pages ----

// Every image of an icon or cursor is decoded in full: entries sharing their
// data would multiply one image's memory by the entry count.
bool ImagesApart(TStream& Stream, const char* Format, TProgressRec& Codec) {
  std::string Why;
  if (IcoImagesApart(Stream, Why)) return true;
  IEFailF(Codec, "%s: %s", Format, Why.c_str());
  return false;
}

// A count read before the loop, or 0 with the reason when there is nothing.
int CountOrFail(int Count, const char* Format, const char* Why, TProgressRec& Codec) {
  if (Count > 0) return Count;
  IEFailF(Codec, "%s: %s", Format, Why);
  return 0;
}

// Every image of an icon file is a frame, read at its own size; the
// resolution stays as the reader left it.
class TIcoFrames : public TFrameReader {
public:
  TIcoFrames() {
    DefaultDPI = false;
    SquarePixels = false;
  }
  int FileType() const override { return ftICO; }
  int Begin(TStream& Stream, TProgressRec& Codec) override {
    if (!ImagesApart(Stream, "ICO", Codec)) return 0;
    return CountOrFail(IcoImageCount(Stream), "ICO", "the icon directory lists no image", Codec);
  }
  void Read(TStream& Stream, int i, TIEBitmap& Frame, TIOParams& P, TProgressRec& Codec, TIEMaskPtr& Mask,
            int&) override {
    ReadIcoStream(Stream, Frame, P, false, Codec, Mask, false, ieicoPaddedKeep);
  }
};

// A cursor file's images as frames; the directory's count is known once the
// first image was read.
class TCurFrames : public TFrameReader {
public:
  int FileType() const override { return ftCUR; }
  int Begin(TStream& Stream, TProgressRec& Codec) override { return ImagesApart(Stream, "CUR", Codec) ? -1 : 0; }
  void Read(TStream& Stream, int i, TIEBitmap& Frame, TIOParams& P, TProgressRec& Codec, TIEMaskPtr& Mask,
            int& Count) override {
    ReadCurStream(Stream, Frame, P, false, Codec, Mask, false);
    if (i == 0) Count = P.ImageCount();
  }
};

class TDcxFrames : public TFrameReader {
public:
  int FileType() const override { return ftDCX; }
  int Begin(TStream& Stream, TProgressRec& Codec) override {
    if (!IsDcxStream(Stream)) return CountOrFail(0, "DCX", "the page table is not valid", Codec);
    return CountOrFail(DcxImageCount(Stream), "DCX", "the page table lists no page", Codec);
  }
  void Read(TStream& Stream, int, TIEBitmap& Frame, TIOParams& P, TProgressRec& Codec, TIEMaskPtr&,
            int&) override {
    ReadDcxStream(Stream, Frame, P, Codec, false);
  }
};

// ---- DICOM ----

// One read context over the stream for the whole loop: the header and the
// tags are read once, into the parameters every frame starts from. A frame
// that cannot be decoded fails the load with its reason (its image is not
// kept and no frame after it is read).
class TDicomFrames : public TFrameReader {
public:
  TDicomFrames() { DefaultDPI = false; }
  int FileType() const override { return ftDICOM; }

  int Begin(TStream& Stream, TProgressRec& Codec) override {
    try {
      fContext = std::make_unique<TDicomReadContext>(Stream, Codec);
      fContext->ReadHeader();
      fContext->ReadTags(fBase);
      fContext->GetImage(nullptr, fBase, true, nullptr);  // the image fields and the frame count
    } catch (const std::exception& E) {
      return Fail(Codec, E.what()), 0;
    }
    if (Failed(Codec)) return 0;
    return std::max(fContext->FrameCount, 1);
  }

  void Read(TStream& Stream, int i, TIEBitmap& Frame, TIOParams& P, TProgressRec& Codec, TIEMaskPtr& Mask,
            int& Count) override {
    P.Assign(fBase);
    P.SetImageIndex(i);
    try {
      fContext->GetImage(&Frame, P, false, nullptr);
    } catch (const std::exception& E) {
      Frame.FreeImage();
      Fail(Codec, E.what());
      return;
    }
    if (Failed(Codec)) Frame.FreeImage();
  }

  void End() override { fContext.reset(); }

  int32_t Delay(const TIOParams& P) override {
    const double t = const_cast<TIOParams&>(P).DICOM_FrameTime();
    return t > 0 && t < 1e9 ? (int32_t)t : 100;
  }

private:
  // The context keeps a copy of the progress record: its reason is handed on.
  bool Failed(TProgressRec& Codec) {
    if (!Codec.IsAborting() && !fContext->Progress.IsAborting()) return false;
    if (Codec.Reason.empty()) Codec.Reason = fContext->Progress.Reason;
    if (Codec.Reason.empty()) Codec.Reason = "DICOM: the frame could not be decoded";
    if (!Codec.IsAborting()) IEFail(Codec, Codec.Reason);
    return true;
  }
  static void Fail(TProgressRec& Codec, const std::string& Why) { IEFail(Codec, "DICOM: " + Why); }

  std::unique_ptr<TDicomReadContext> fContext;
  TIOParams fBase;
};

// ---- the system imaging component (HD Photo, DDS, HEIF, WebP, others) ----

// One reader of the component for the whole loop: the file is read once and
// an animation's canvas goes on from frame to frame, so loading every frame
// costs one pass.
class TWicFrames : public TFrameReader {
public:
  explicit TWicFrames(int Type) : fType(Type) {}
  int FileType() const override { return fType; }

  int Begin(TStream& Stream, TProgressRec& Codec) override {
    fReader = std::make_unique<TIEWICReader>();
    fReader->Open(Stream, 0);
    const int count = fReader->FrameCount();
    if (count <= 0) {
      const std::string why = fReader->LastReason();
      IEFail(Codec, why.empty() ? "imaging component: the file holds no frame that can be read" : why);
    }
    return std::max(count, 0);
  }

  void Read(TStream&, int i, TIEBitmap& Frame, TIOParams& P, TProgressRec& Codec, TIEMaskPtr&, int&) override {
    if (!fReader->GetFrame(i, &Frame, &P, Codec.Aborting, nullptr)) {
      Frame.FreeImage();
      IEFail(Codec, fReader->LastReason().empty() ? IEFormat("imaging component: frame %d cannot be read", i)
                                                  : fReader->LastReason());
    }
  }

  void End() override { fReader.reset(); }

private:
  int fType;
  std::unique_ptr<TIEWICReader> fReader;
};

// ---- PDF ----

// One view-less document holder for the whole loop: the document is read
// once, every page rendered from it.
class TPdfFrames : public TFrameReader {
public:
  TPdfFrames(int Width, int Height, const std::string& Password) : fWidth(Width), fHeight(Height), fPassword(Password) {
    DefaultDPI = false;
  }
  int FileType() const override { return ftPDF; }

  int Begin(TStream& Stream, TProgressRec& Codec) override {
    // A missing engine fails the load with its reason ("A required library
    // file (libdudav64.so) was not found").
    try {
      fHolder = std::make_unique<TIEPdfViewerInteraction>(nullptr);
      fHolder->SetEnabled(true);
      fHolder->LoadFromStream(Stream, fPassword);
    } catch (const std::exception& E) {
      IEFail(Codec, std::string("PDF: ") + E.what());
      return 0;
    }
    const int Count = fHolder->PageCount();
    if (Count < 1) IEFail(Codec, "PDF: the document holds no pages (or the data is empty)");
    return Count;
  }

  void Read(TStream&, int i, TIEBitmap& Frame, TIOParams& P, TProgressRec& Codec, TIEMaskPtr&, int& Count) override {
    int W = 0, H = 0, DpiX = 0, DpiY = 0;
    try {
      Count = RenderPdfViewerPage(Frame, *fHolder, i, fWidth, fHeight, W, H, DpiX, DpiY);
    } catch (const std::exception& E) {
      Frame.FreeImage();
      IEFailF(Codec, "PDF: page %d: %s", i + 1, E.what());
      return;
    }
    P.SetImageCount(Count);
    P.SetWidth(W);
    P.SetHeight(H);
    P.SetDpiX(DpiX);
    P.SetDpiY(DpiY);
    fHolder->WriteMetaData(P);
  }

  void End() override { fHolder.reset(); }

private:
  int fWidth, fHeight;
  std::string fPassword;
  std::unique_ptr<TIEPdfViewerInteraction> fHolder;
};

// ---- the table ----

struct TFrameReaderRow {
  int FileType;
  std::unique_ptr<TFrameReader> (*Make)();
};

template <typename T>
std::unique_ptr<TFrameReader> MakeReader() {
  return std::make_unique<T>();
}
// The PDF row's reader for the size and password of the dispatcher's call.
template <>
std::unique_ptr<TFrameReader> MakeReader<TPdfFrames>() {
  return std::make_unique<TPdfFrames>(-1, -1, "");
}

const TFrameReaderRow kFrameReaders[] = {
    {ftTIFF, &MakeReader<TTiffFrames>},
    {ftGIF, &MakeReader<TGifFrames>},
    {ftICO, &MakeReader<TIcoFrames>},
    {ftCUR, &MakeReader<TCurFrames>},
    {ftDCX, &MakeReader<TDcxFrames>},
    {ftDICOM, &MakeReader<TDicomFrames>},
    {ftHDP, [] { return std::unique_ptr<TFrameReader>(new TWicFrames(ftHDP)); }},
    {ftDDS, [] { return std::unique_ptr<TFrameReader>(new TWicFrames(ftDDS)); }},
    {ftHEIF, [] { return std::unique_ptr<TFrameReader>(new TWicFrames(ftHEIF)); }},
    {ftWEBP, [] { return std::unique_ptr<TFrameReader>(new TWicFrames(ftWEBP)); }},
    {ftWIC, [] { return std::unique_ptr<TFrameReader>(new TWicFrames(ftWIC)); }},
    {ftPDF, &MakeReader<TPdfFrames>},
};

std::unique_ptr<TFrameReader> FrameReaderFor(int FileType) {
  for (const TFrameReaderRow& r : kFrameReaders)
    if (r.FileType == FileType) return r.Make();
  return nullptr;
}

// Holds the view's paint lock and reports completion at the end of a load,
// also when a reader raises.
class TLoadEnd {
public:
  explicit TLoadEnd(TDerorIrMIO& M) : fM(M) { fM.LockViewPaint(); }
  ~TLoadEnd() {
    fM.UnlockViewPaint();
    fM.DoFinishWork();
  }
  TLoadEnd(const TLoadEnd&) = delete;
  TLoadEnd& operator=(const TLoadEnd&) = delete;

private:
  TDerorIrMIO& fM;
};

// The common frame loop.
bool RunFrameLoop(TDerorIrMIO& M, TStream& Input, TFrameReader& R) {
  M.SetAborting(false);
  M.SetLastError("");
  if (!M.HasTarget()) {
    M.SetLastError("there is no view or container to load into");
    return false;
  }
  TLoadEnd end(M);
  M.SetProgressTask(ietLoading);
  TProgressRec progress = M.MakeProgressRec();
  TProgressRec codec = M.MakeCodecProgressRec();
  // Directory and block walks read small pieces: through a buffer, of
  // 64 KB, so that the small strips many writers make (a few KB each,
  // page after page) cost one system call for many strips, not one or two
  // for each.
  const int64_t start = Input.Position();
  TIEBufferedReadStream stream(Input, 65536, false);
  struct TReaderEnd {
    TFrameReader& R;
    ~TReaderEnd() { R.End(); }
  } readerEnd{R};
  stream.SetPosition(start);
  int idx = M.GetInsertIndex();
  int count = R.Begin(stream, codec);
  M.TakePictureWarnings(-1, codec);
  if (count < 0) count = 1;
  for (int i = 0; i < count; ++i) {
    M.InsertEmptyImage(idx);
    TIEBitmap frame;
    TIOParams& P = *M.GetParams(idx);
    stream.SetPosition(start);
    P.SetImageIndex(i);
    P.NativePixelFormat = M.NativePixelFormat;
    TIEMaskPtr mask;
    R.Read(stream, i, frame, P, codec, mask, count);
    if (R.DefaultDPI) TDerorIrMIO::ApplyDefaultDPI(P);
    if (mask) frame.CopyFromTIEMask(*mask);
    if (M.AutoAdjustDPI && R.SquarePixels && !frame.IsEmpty()) MakeSquarePixels(frame, P, M.FilteredAdjustDPI);
    TIEBitmap& picture = R.Picture(frame, P, count, codec);
    M.TakePictureWarnings(i, codec);
    P.SetImageIndex(idx);
    P.FileType = R.FileType();
    P.FileName = M.fLoadingFileName;
    if (M.Aborting()) {
      if (!(R.MalformedPages && M.AllowMalformedPages)) {
        M.SetLastError(codec.Reason);
        M.RemoveImage(idx);
        break;
      }
      // The page stays as far as it was read; the reason is kept.
      M.SetLastError(codec.Reason);
      M.SetAborting(false);
    }
    if (count == 0) {
      M.RemoveImage(idx);
      break;
    }
    // The frame, or the picture composed of it, is stored without a copy.
    M.StoreImage(idx, std::move(picture));
    TIEMultiBitmap* c = M.IEMBitmap();
    c->SetImageDelayTime(idx, R.Delay(P));
    if (R.StoresBackground) c->SetImageBackground(idx, TRGB2TColor(P.GIF_Background));
    M.NotifyImageLoaded(idx);
    progress.DoProgress((int)(100.0 / count * i));
    // An abort asked for from OnProgress ends the load in every mode.
    if (M.Aborting()) {
      M.SetLastError("loading was stopped");
      break;
    }
    ++idx;
  }
  if (M.Aborting() && M.LastError().empty()) M.SetLastError(codec.Reason);
  M.Update();
  if (TIEMultiBitmap* c = M.IEMBitmap()) c->Modified = false;
  return !M.Aborting();
}

template <typename TLoad>
bool LoadFileThrough(TDerorIrMIO& M, const std::string& FileName, TLoad Load) {
  M.SetAborting(false);
  TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  M.fLoadingFileName = FileName;
  struct TFinally {
    TDerorIrMIO& M;
    const std::string& Name;
    ~TFinally() {
      M.fLoadingFileName.clear();
      M.fLastFilename = Name;
    }
  } finally{M, FileName};
  return std::invoke(Load, M, f);
}

}  // namespace

bool IEReadsFrames(int FileType) {
  for (const TFrameReaderRow& r : kFrameReaders)
    if (r.FileType == FileType) return true;
  return false;
}

bool TDerorIrMIO::LoadFramesFromStream(TStream& Stream, int FileType) {
  auto r = FrameReaderFor(FileType);
  if (!r) return Refuse("file type " + std::to_string(FileType) + ": the imaging component does not read this type", true);
  return RunFrameLoop(*this, Stream, *r);
}

bool TDerorIrMIO::LoadFramesFromFile(const std::string& FileName, int FileType) {
  return LoadFileThrough(*this, FileName,
                         [FileType](TDerorIrMIO& M, TStream& S) { return M.LoadFramesFromStream(S, FileType); });
}

bool TDerorIrMIO::LoadFromStreamTIFF(TStream& Stream) { return LoadFramesFromStream(Stream, ftTIFF); }

bool TDerorIrMIO::LoadFromStreamGIF(TStream& Stream) { return LoadFramesFromStream(Stream, ftGIF); }

bool TDerorIrMIO::LoadFromStreamICO(TStream& Stream) { return LoadFramesFromStream(Stream, ftICO); }

bool TDerorIrMIO::LoadFromStreamCUR(TStream& Stream) { return LoadFramesFromStream(Stream, ftCUR); }

bool TDerorIrMIO::LoadFromStreamDCX(TStream& Stream) { return LoadFramesFromStream(Stream, ftDCX); }

bool TDerorIrMIO::LoadFromFileICO(const std::string& FileName) { return LoadFramesFromFile(FileName, ftICO); }

bool TDerorIrMIO::LoadFromFileCUR(const std::string& FileName) { return LoadFramesFromFile(FileName, ftCUR); }

bool TDerorIrMIO::LoadFromFileDCX(const std::string& FileName) { return LoadFramesFromFile(FileName, ftDCX); }

bool TDerorIrMIO::LoadFromStreamDICOM(TStream& Stream) { return LoadFramesFromStream(Stream, ftDICOM); }

bool TDerorIrMIO::LoadFromStreamWIC(TStream& Stream, int FileType) { return LoadFramesFromStream(Stream, FileType); }

bool TDerorIrMIO::LoadFromFileWIC(const std::string& FileName, int FileType) {
  return LoadFramesFromFile(FileName, FileType);
}

bool TDerorIrMIO::LoadFromStreamPDF(TStream& Stream, int Width, int Height, const std::string& Password) {
  TPdfFrames r(Width, Height, Password);
  return RunFrameLoop(*this, Stream, r);
}

bool TDerorIrMIO::LoadFromFilePDF(const std::string& FileName, int Width, int Height, const std::string& Password) {
  return LoadFileThrough(*this, FileName,
                         [&](TDerorIrMIO&, TStream& f) { return LoadFromStreamPDF(f, Width, Height, Password); });
}

bool TDerorIrMIO::LoadFromFileDICOM(const std::string& FileName) { return LoadFramesFromFile(FileName, ftDICOM); }

bool TDerorIrMIO::LoadFromFileTIFF(const std::string& FileName) { return LoadFramesFromFile(FileName, ftTIFF); }

bool TDerorIrMIO::LoadFromFileGIF(const std::string& FileName) { return LoadFramesFromFile(FileName, ftGIF); }
