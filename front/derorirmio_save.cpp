// TDerorIrMIO: the multi-frame writers. One frame loop serves every
// multi-frame format; a format is one writer record (TFrameWriter) that
// writes one image as the next frame. Writers append: each frame goes after
// the last one written, so writing N images costs time linear in the output.
// Files are written to a temporary file that replaces the file only after
// every frame was written.
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "codecs/document/iepdfbuilder.h"
#include "codecs/document/iepswriter.h"
#include "codecs/raster/giffilter.h"
#include "codecs/raster/ieico.h"
#include "codecs/raster/pcxfilter.h"
#include "codecs/dicom/iedicomwrite.h"
#include "codecs/tiff/tiffilt_write.h"
#include "front/deroririo_finish.h"
#include "front/derorirmio.h"
#include "record/ielimits.h"
#include "front/deroririo.h"
#include "record/iesettings.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"
#include "platform/rtl/atomicfile.h"
#include "rtlstreams.h"

namespace {

class TFrameWriter {
public:
  virtual ~TFrameWriter() = default;
  // Writes image idx (its pixels in Work, its parameters P) as frame i.
  virtual void Frame(TStream& Stream, TIEBitmap& Work, TIOParams& P, int i, TProgressRec& Codec) = 0;
  // The number of images the loop will write (told before the first frame).
  virtual void SetCount(int Count) {}
  // The closing step, after the last frame (also when the loop stopped
  // early: the document holds the frames written so far).
  virtual void End(TStream& Stream, TDerorIrMIO& M, TProgressRec& Codec) {}
};

// Pages other than ie1g and ie24RGB are written as ie24RGB.
void To24(TIEBitmap& Work) {
  if (Work.PixelFormat() != ie1g && Work.PixelFormat() != ie24RGB) Work.SetPixelFormat(ie24RGB);
}

class TPsPages : public TFrameWriter {
public:
  explicit TPsPages(int64_t) {}
  void Frame(TStream& Stream, TIEBitmap& Work, TIOParams& P, int i, TProgressRec& Codec) override {
    if (!fDocument) fDocument = PsWriteHeader(Stream, P);
    To24(Work);
    PsAddPage(*fDocument, Stream, Work, P, Codec);
  }
  void End(TStream& Stream, TDerorIrMIO&, TProgressRec&) override {
    if (fDocument) PsWriteTrailer(fDocument, Stream);
  }

private:
  TIEPsHandle fDocument;
};

class TPdfPages : public TFrameWriter {
public:
  explicit TPdfPages(int64_t) {}
  void Frame(TStream&, TIEBitmap& Work, TIOParams& P, int i, TProgressRec& Codec) override {
    To24(Work);
    fBuilder.AddPageWithImage(Work, P, Codec);
  }
  // The document's texts come from the container's first image, also when
  // only selected images were written.
  void End(TStream& Stream, TDerorIrMIO& M, TProgressRec&) override {
    if (fBuilder.PageCount() == 0) return;
    TIOParams* P = M.GetParams(0);
    if (P == nullptr) return;
    fBuilder.SaveToStream(Stream, P->PDF_Title, P->PDF_Author, P->PDF_Subject, P->PDF_Keywords, P->PDF_Creator,
                          P->PDF_Producer, 0);
  }

private:
  TIEPDFBuilder fBuilder;
};

// The parameters a frame is written with: a copy of the image's own, with
// the sample layout of the pixels being written (as a single-image save
// aligns them). The loaded values describe the source page: BitsPerSample 1
// of a two-colour page with a 24-bit bitmap would write it black and white.
// The container's parameters stay as loaded.
class TAlignedParams {
public:
  TAlignedParams(const TIOParams& P, const TIEBitmap& Work, int FileType, int i) {
    fP.Assign(P);
    if (IEGetGlobalSettings().AutoSetBitDepth) IEAlignParamsToPixelFormat(fP, Work.PixelFormat(), FileType);
    fP.SetImageIndex(i);
  }
  TIOParams& operator*() { return fP; }

private:
  TIOParams fP;
};

class TTiffPages : public TFrameWriter {
public:
  explicit TTiffPages(int64_t Start) { fAppender.Start = Start; }
  void Frame(TStream& Stream, TIEBitmap& Work, TIOParams& P, int i, TProgressRec& Codec) override {
    TAlignedParams Q(P, Work, ftTIFF, i);
    WriteTiffStreamAppend(Stream, fAppender, &Work, *Q, Codec);
  }

private:
  TTiffAppender fAppender;
};

class TGifFrames : public TFrameWriter {
public:
  explicit TGifFrames(int64_t Start) { fAppender.Start = Start; }
  void Frame(TStream& Stream, TIEBitmap& Work, TIOParams& P, int i, TProgressRec& Codec) override {
    TAlignedParams Q(P, Work, ftGIF, i);
    // An alpha channel that hides nothing is dropped, not merged, and the
    // frame is written without a transparent colour: the loaded frame's
    // transparency flag would otherwise make the writer mark the palette
    // entry nearest to the loaded transparent colour, hiding visible pixels.
    if (Work.HasAlphaChannel()) {
      Work.GetAlphaChannel()->SyncFull();
      if (Work.GetAlphaChannel()->Full) {
        Work.RemoveAlphaChannel(false);
        (*Q).GIF_FlagTranspColor = false;
      }
    }
    GifAppendFrame(Stream, fAppender, Work, *Q, Codec);
  }

private:
  TGifAppender fAppender;
};

// ICO: one directory lists every image, so the images are kept, each with
// its aligned parameters, and written together at the end (also after a
// stop: the file lists the images kept so far).
class TIcoImages : public TFrameWriter {
public:
  explicit TIcoImages(int64_t) {}
  void Frame(TStream&, TIEBitmap& Work, TIOParams& P, int i, TProgressRec&) override {
    // Icons hold 1-bit, palette, 24-bit and 32-bit images: other pixel
    // formats are written from their colours (not reduced to a palette).
    const TIEPixelFormat PF = Work.PixelFormat();
    if (PF != ie1g && PF != ie8p && PF != ie24RGB && PF != ie32RGB) Work.SetPixelFormat(ie24RGB);
    auto B = std::make_unique<TIEBitmap>();
    B->Assign(Work);
    fImages.push_back(std::move(B));
    fParams.push_back(std::make_unique<TAlignedParams>(P, Work, ftICO, i));
  }
  void End(TStream& Stream, TDerorIrMIO&, TProgressRec& Codec) override {
    std::vector<TIEImageHolder> Holders;
    for (size_t i = 0; i < fImages.size(); ++i) Holders.push_back({fImages[i].get(), &**fParams[i]});
    if (!Holders.empty()) WriteMultiIcoStream(Stream, Holders.data(), int32_t(Holders.size()), Codec);
  }

private:
  std::vector<std::unique_ptr<TIEBitmap>> fImages;
  std::vector<std::unique_ptr<TAlignedParams>> fParams;
};

// DCX: PCX pages behind a page table sized for the images to write.
class TDcxPages : public TFrameWriter {
public:
  explicit TDcxPages(int64_t Start) { fAppender.Start = Start; }
  void SetCount(int Count) override { fAppender.Pages = Count; }
  void Frame(TStream& Stream, TIEBitmap& Work, TIOParams& P, int i, TProgressRec& Codec) override {
    To24(Work);
    TAlignedParams Q(P, Work, ftPCX, i);
    DcxAppendPage(Stream, fAppender, Work, *Q, Codec);
  }

private:
  TDcxAppender fAppender;
};

// DICOM: one data set begun with frame 0's parameters and ended when the
// writer goes, also after a failure (the frames written so far stay whole).
class TDicomFramesWriter : public TFrameWriter {
public:
  explicit TDicomFramesWriter(int64_t) {}
  void SetCount(int Count) override { fCount = Count; }
  void Frame(TStream& Stream, TIEBitmap& Work, TIOParams& P, int i, TProgressRec& Codec) override {
    if (!fWriter) fWriter = std::make_unique<TDicomFrameWriter>(Stream, fCount, Codec);
    fWriter->Frame(Work, P, i);
  }

private:
  int fCount = 0;
  std::unique_ptr<TDicomFrameWriter> fWriter;
};

struct TFrameWriterRow {
  int FileType;
  const char* Name;  // the format in failure reasons
  std::unique_ptr<TFrameWriter> (*Make)(int64_t Start);
  // What the file form adds to a file that was written (null: nothing).
  void (*Finish)(const std::string& FileName) = nullptr;
};

// A GIF file repeats its frames endlessly.
void GifLoops(const std::string& FileName) { GifWriteLoopExtension(FileName, 0, 0, 0); }

template <typename T>
std::unique_ptr<TFrameWriter> MakeWriter(int64_t Start) {
  return std::make_unique<T>(Start);
}

const TFrameWriterRow kFrameWriters[] = {
    {ftTIFF, "TIFF", &MakeWriter<TTiffPages>},
    {ftGIF, "GIF", &MakeWriter<TGifFrames>, GifLoops},
    {ftICO, "ICO", &MakeWriter<TIcoImages>},
    {ftDCX, "DCX", &MakeWriter<TDcxPages>},
    {ftDICOM, "DICOM", &MakeWriter<TDicomFramesWriter>},
    {ftPS, "PostScript", &MakeWriter<TPsPages>},
    {ftPDF, "PDF", &MakeWriter<TPdfPages>},
};

const TFrameWriterRow* FrameWriterFor(int FileType) {
  for (const TFrameWriterRow& r : kFrameWriters)
    if (r.FileType == FileType) return &r;
  return nullptr;
}

// The common frame. Completion is reported once, also when a writer raises.
void RunSaveLoop(TDerorIrMIO& M, TStream& Stream, int FileType, bool SelectedOnly) {
  M.SetAborting(false);
  M.SetLastError("");
  struct TEnd {
    TDerorIrMIO& M;
    ~TEnd() { M.DoFinishWork(); }
  } end{M};
  if (!M.HasTarget()) {
    M.SetLastError("there is no view or container to save from");
    return;
  }
  const int count = M.SaveCount(SelectedOnly);
  if (count == 0) {
    M.SetLastError("there is no image to save");
    return;
  }
  M.SetProgressTask(ietSaving);
  TProgressRec progress = M.MakeProgressRec();
  TProgressRec codec = M.MakeCodecProgressRec();
  const TFrameWriterRow* found = FrameWriterFor(FileType);
  if (found == nullptr) {
    M.SetLastError("file type " + std::to_string(FileType) + ": the container has no page writer for it");
    M.SetAborting(true);
    return;
  }
  const TFrameWriterRow& row = *found;
  std::unique_ptr<TFrameWriter> writer = row.Make(Stream.Position());
  writer->SetCount(count);
  TIEBitmap work;
  const double step = 100.0 / count;
  // A full disk fails the save with the output's reason (the document
  // writers raise on it).
  WriteReportingRefusal(Stream, row.Name, codec, [&] {
    for (int i = 0; !M.Aborting() && i < count; ++i) {
      const int idx = M.SaveIndex(SelectedOnly, i);
      M.CopyImageTo(idx, work);
      TIOParams* P = M.GetParams(idx);
      if (P == nullptr) {
        IEFailF(codec, "image %d does not exist", idx);
        break;
      }
      writer->Frame(Stream, work, *P, i, codec);
      progress.DoProgress((int)(step * i));
    }
    writer->End(Stream, M, codec);
  });
  if (M.Aborting()) M.SetLastError(codec.Reason.empty() ? "saving was stopped" : codec.Reason);
}

// Thrown through the atomic write to drop the temporary file of a save that
// failed through the abort flag or wrote nothing.
struct TNothingToKeep {};

// Writes FileName through Save on a temporary file that replaces FileName
// only when the save succeeded; a failed or empty save leaves an existing
// file as it was. An exception of the save reaches the caller as raised.
bool SaveFileAtomically(TDerorIrMIO& M, const std::string& FileName, const std::function<void(TStream&)>& Save) {
  std::exception_ptr raised;
  bool abandoned = false;
  try {
    AtomicWriteFile(FileName, [&](TStream& S) {
      try {
        Save(S);
      } catch (...) {
        raised = std::current_exception();
        throw;
      }
      abandoned = M.Aborting() || S.Size() == 0;
      if (abandoned) throw TNothingToKeep{};
    });
  } catch (...) {
    if (raised) std::rethrow_exception(raised);
    if (abandoned) return false;
    throw;
  }
  return true;
}

}  // namespace

bool IEWritesFrames(int FileType) { return FrameWriterFor(FileType) != nullptr; }

void TDerorIrMIO::SaveFramesToStream(TStream& Stream, int FileType, bool SelectedOnly) {
  RunSaveLoop(*this, Stream, FileType, SelectedOnly);
}

void TDerorIrMIO::SaveFramesToFile(const std::string& FileName, int FileType, bool SelectedOnly) {
  SetAborting(false);
  const TFrameWriterRow* Row = FrameWriterFor(FileType);
  if (SaveFileAtomically(*this, FileName, [&](TStream& S) { SaveFramesToStream(S, FileType, SelectedOnly); }) &&
      Row != nullptr && Row->Finish != nullptr)
    Row->Finish(FileName);
}

void TDerorIrMIO::SaveToStreamTIFF(TStream& Stream, bool SelectedOnly) {
  SaveFramesToStream(Stream, ftTIFF, SelectedOnly);
}

void TDerorIrMIO::SaveToStreamGIF(TStream& Stream, bool SelectedOnly) {
  SaveFramesToStream(Stream, ftGIF, SelectedOnly);
}

void TDerorIrMIO::SaveToStreamICO(TStream& Stream, bool SelectedOnly) {
  SaveFramesToStream(Stream, ftICO, SelectedOnly);
}

void TDerorIrMIO::SaveToStreamDCX(TStream& Stream, bool SelectedOnly) {
  SaveFramesToStream(Stream, ftDCX, SelectedOnly);
}

void TDerorIrMIO::SaveToStreamPS(TStream& Stream, bool SelectedOnly) { SaveFramesToStream(Stream, ftPS, SelectedOnly); }

void TDerorIrMIO::SaveToStreamPDF(TStream& Stream, bool SelectedOnly) {
  SaveFramesToStream(Stream, ftPDF, SelectedOnly);
}

void TDerorIrMIO::SaveToStreamDICOM(TStream& Stream, bool SelectedOnly) {
  SaveFramesToStream(Stream, ftDICOM, SelectedOnly);
}

void TDerorIrMIO::SaveToFileTIFF(const std::string& FileName, bool SelectedOnly) {
  SaveFramesToFile(FileName, ftTIFF, SelectedOnly);
}

void TDerorIrMIO::SaveToFileGIF(const std::string& FileName, bool SelectedOnly) {
  SaveFramesToFile(FileName, ftGIF, SelectedOnly);
}

void TDerorIrMIO::SaveToFileICO(const std::string& FileName, bool SelectedOnly) {
  SaveFramesToFile(FileName, ftICO, SelectedOnly);
}

void TDerorIrMIO::SaveToFileDCX(const std::string& FileName, bool SelectedOnly) {
  SaveFramesToFile(FileName, ftDCX, SelectedOnly);
}

void TDerorIrMIO::SaveToFilePS(const std::string& FileName, bool SelectedOnly) {
  SaveFramesToFile(FileName, ftPS, SelectedOnly);
}

void TDerorIrMIO::SaveToFilePDF(const std::string& FileName, bool SelectedOnly) {
  SaveFramesToFile(FileName, ftPDF, SelectedOnly);
}

void TDerorIrMIO::SaveToFileDICOM(const std::string& FileName, bool SelectedOnly) {
  SaveFramesToFile(FileName, ftDICOM, SelectedOnly);
}
