// Documents of TDerorIrIO: one-page PostScript and PDF, layer files, SVG,
// and the multi-page PostScript and PDF documents that stay open while
// pages are added.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "codecs/document/ielayerfile.h"
#include "codecs/document/iepdfbuilder.h"
#include "codecs/document/iepswriter.h"
#include "front/iecodecloads.h"
#include "front/iesvgwriter.h"
#include "front/deroririo.h"
#include "record/iefiletypes.h"
#include "record/iesettings.h"
#include "front/ieview.h"
#include "platform/rtl/atomicfile.h"
#include "record/ioparams.h"
#include "platform/rtl/rtlexcept.h"
#include "platform/rtl/sysutils.h"

#include "front/deroririo_finish.h"

namespace {

// Raises the creation error of FileName's folder when no file can be made
// there, so a document fails at Create as a file stream would.
void CheckCanCreate(const std::string& FileName) {
  // A bare name such as "a.pdf" has an empty folder part, and open() fails on an empty path, so
  // the current folder stands in.
  std::string Dir = ExtractFileDir(FileName);
  if (Dir.empty()) Dir = ".";
  // O_TMPFILE takes the folder and makes a file without a name, which vanishes on close. The probe
  // therefore leaves nothing behind and does not touch an existing FileName.
  const int fd = ::open(Dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  // Only these two errors mean that the file system or kernel cannot make unnamed files. Others,
  // such as EACCES or ENOENT, go straight to the throw with errno still telling the cause.
  if (errno == EOPNOTSUPP || errno == EISDIR) {
    // No unnamed files here: a named probe.
    std::string Probe = Dir + "/.lmr-probe-XXXXXX";
    // mkstemp replaces the six X in place, so Probe afterwards holds the real name that unlink
    // needs.
    const int f2 = ::mkstemp(Probe.data());
    if (f2 >= 0) {
      ::close(f2);
      ::unlink(Probe.c_str());
      return;
    }
  }
  throw EFCreateError("Cannot create file \"" + FileName + "\". " + std::strerror(errno));
}

// A stream on an unnamed temporary file beside FileName: the PostScript
// document grows there until Close copies it into place.
std::unique_ptr<TFileStream> PendingFile(const std::string& FileName) {
  std::string Dir = ExtractFileDir(FileName);
  if (Dir.empty()) Dir = ".";
  // Opened for reading as well as writing, because ClosePSFile reads the pages back from this same
  // descriptor.
  int fd = ::open(Dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Where no unnamed file can be had, a named one is made and unlinked at once. The data stay
    // reachable through the open descriptor and disappear with it, so a crash leaves no part file.
    std::string Name = Dir + "/." + ExtractFileName(FileName) + ".part-XXXXXX";
    fd = ::mkstemp(Name.data());
    if (fd < 0) throw EFCreateError("Cannot create file \"" + FileName + "\". " + std::strerror(errno));
    ::unlink(Name.c_str());
  }
  return std::make_unique<TFileStream>(fd, FileName);
}

// Null means "no layers to offer" and is not an error: the PDF savers then write the single image.
// LayersToSave, in contrast, throws.
TIELayerList* ViewLayers(TIEView* View) {
  if (View == nullptr || !View->IsDerorIrView()) return nullptr;
  return View->GetLayerList();
}

}  // namespace

// State that must survive between the Create, SaveTo and Close calls. The PostScript and PDF
// halves are independent, so one document of each kind can be open together. The first Create call
// allocates it and CloseDocuments deletes it.
struct TDerorIrIO::TOpenDocuments {
  std::string PSFileName;
  std::unique_ptr<TFileStream> PSStream;
  // Non-null marks a PostScript document as open; SaveToPS refuses to add a page without it.
  TIEPsHandle PSHandle;
  std::string PSFailure;  // why a page could not be added (the document is then not written)
  std::string PDFFileName;
  std::unique_ptr<TIEPDFBuilder> PDFBuilder;
};

// Hands Body to the atomic writer and adds the bookkeeping around it. A creation error is recorded
// on Done and then rethrown; other exceptions pass through unchanged.
void TDerorIrIO::WriteDocumentFile(const std::string& FileName, int FileType, TFinishGuard& Done,
                                   const std::function<bool(TStream&)>& Body) {
  bool Written = false;
  try {
    Written = WriteFileAtomically(FileName, Body);
  } catch (const EFCreateError& E) {
    fAborting = true;
    Done.Fail(SaveFailure(FileName, E.Message), false);
    throw;
  }
  if (Written) {
    // Updated only after a successful write, so a failed or refused save keeps the previous name
    // and type.
    Params().FileName = FileName;
    Params().FileType = FileType;
  }
}

// ---------------------------------------------------------------------------
// PDF

// The document of the viewer, or a new one with one page: the view's layers
// when it has more than one, else the image.
bool TDerorIrIO::SavePdfCore(TStream& Stream, TProgressRec& Progress) {
  fAborting = false;
  SetProgressTask(ietSaving);
  if (HasActivePDFViewer()) {
    DoIntProgress(this, 0);
    fAborting = false;
    if (IEPdfSaveViewer(*this, Stream)) return true;
  }
  TIEPDFBuilder Builder;
  TIOParams& P = Params();
  TIELayerList* Layers = ViewLayers(fDerorIrView);
  // A single layer takes the image route: a count of 1 ends in AddPageWithImage, a count of 2 in
  // AddPageWithLayers.
  if (Layers != nullptr && Layers->Count() > 1) {
    Builder.AddPageWithLayers(*Layers, P, Progress);
  } else {
    if (!PrepareBitmap())
      return IEFail(Progress, "PDF: there is no image to write");
    if (IEGetGlobalSettings().AutoSetBitDepth) SetIOParamsFromPixelFormat(ftPDF);
    TIEBitmap& B = *GetIEBitmap();
    // Pages are made from ie24RGB or ie1g only. B refers to the object's own bitmap, so the
    // conversion remains in effect after the save.
    if (B.PixelFormat() != ie24RGB && B.PixelFormat() != ie1g) B.SetPixelFormat(ie24RGB);
    Builder.AddPageWithImage(B, P, Progress);
  }
  // The builder has put nothing into Stream yet, so stopping here writes none of the new document.
  if (Progress.IsAborting()) return false;
  Builder.SaveToStream(Stream, P.PDF_Title, P.PDF_Author, P.PDF_Subject, P.PDF_Keywords, P.PDF_Creator,
                       P.PDF_Producer, 0);
  return true;
}

void TDerorIrIO::SaveToStreamPDF(TStream& Stream) {
  if (NeedsHandOff()) {
    // The same method runs again on the thread, where it goes on to the real save. Stream is
    // captured by reference and must outlive that work.
    StartIOThread(ieLoadSaveStream, [this, &Stream] { SaveToStreamPDF(Stream); });
    return;
  }
  TProgressRec Progress = MakeProgressRec();
  TFinishGuard Done(*this, Progress, "PDF", TFinishGuard::fkSave);
  Done.Run([&] { WriteReportingRefusal(Stream, "PDF", Progress, [&] { SavePdfCore(Stream, Progress); }); });
}

void TDerorIrIO::SaveToFilePDF(const std::string& FileName) {
  if (NeedsHandOff()) {
    // The name is captured by value, since the caller's string may be gone before the thread uses
    // it.
    StartIOThread(ieLoadSaveFile, [this, FileName] { SaveToFilePDF(FileName); });
    return;
  }
  TProgressRec Progress = MakeProgressRec();
  TFinishGuard Done(*this, Progress, "PDF", TFinishGuard::fkSave);
  Done.Run([&] {
    WriteDocumentFile(FileName, ftPDF, Done, [&](TStream& S) {
      return WriteReportingRefusal(S, "PDF", Progress, [&] { SavePdfCore(S, Progress); });
    });
  });
}

// ---------------------------------------------------------------------------
// Layer files

namespace {

// Called before a TFinishGuard exists, so a missing or unsuitable view reaches the caller as an
// exception rather than as a save result.
TIELayerList& LayersToSave(TIEView* View) {
  if (View == nullptr) throw EIEException("Must be attached to a TDerorIrView to save in IEN format");
  TIELayerList* L = View->IsDerorIrView() ? View->GetLayerList() : nullptr;
  if (L == nullptr) throw EInvalidCast("Invalid class typecast: the attached view is not a TDerorIrView");
  return *L;
}

}  // namespace

void TDerorIrIO::SaveToStreamIEN(TStream& Stream) {
  TIELayerList& Layers = LayersToSave(fDerorIrView);
  TProgressRec Progress = MakeProgressRec();
  TFinishGuard Done(*this, Progress, "Layers", TFinishGuard::fkSave);
  Done.Run([&] {
    SetProgressTask(ietSaving);
    fAborting = false;
    const TIOParams& P = Params();
    WriteReportingRefusal(Stream, "Layers", Progress, [&] {
      IELayersSaveToStream(Stream, Layers, P.IEN_Compression, !P.IEN_StoreBackground, false, P.IEN_Description,
                           Progress);
    });
  });
}

void TDerorIrIO::SaveToFileIEN(const std::string& FileName) {
  TIELayerList& Layers = LayersToSave(fDerorIrView);
  // Stays true until the body below starts and clears it, so a file that cannot be created leaves
  // the save marked as aborted.
  fAborting = true;
  TProgressRec Progress = MakeProgressRec();
  TFinishGuard Done(*this, Progress, "Layers", TFinishGuard::fkSave);
  Done.Run([&] {
    WriteDocumentFile(FileName, ftLayers, Done, [&](TStream& S) {
      SetProgressTask(ietSaving);
      fAborting = false;
      const TIOParams& P = Params();
      return WriteReportingRefusal(S, "Layers", Progress, [&] {
        IELayersSaveToStream(S, Layers, P.IEN_Compression, !P.IEN_StoreBackground, true, P.IEN_Description,
                             Progress);
      });
    });
  });
}

// ---------------------------------------------------------------------------
// SVG

// Stream null: into FileName, which appears only once the document is
// complete (nothing to write leaves no file).
void TDerorIrIO::SaveSvg(TStream* Stream, const std::string& FileName) {
  TProgressRec Progress = MakeProgressRec();
  TFinishGuard Done(*this, Progress, "SVG", TFinishGuard::fkSave);
  Done.Run([&] {
    fAborting = false;
    SetProgressTask(ietSaving);
    // Stands in when there is no bitmap, so the writer still gets a valid reference. It is
    // declared outside Write because Write uses it later.
    TIEBitmap Empty;
    TIEBitmap& B = GetIEBitmap() != nullptr ? *GetIEBitmap() : Empty;
    auto Write = [&](TStream& S) {
      return WriteReportingRefusal(S, "SVG", Progress, [&] {
        WriteSvgStream("", &S, fDerorIrView, B, Params().SVG_ImageCompression, Progress);
      });
    };
    if (Stream != nullptr)
      Write(*Stream);
    else
      WriteDocumentFile(FileName, ftSVG, Done, Write);
  });
}

void TDerorIrIO::SaveToStreamSVG(TStream& Stream) { SaveSvg(&Stream, ""); }

void TDerorIrIO::SaveToFileSVG(const std::string& FileName) { SaveSvg(nullptr, FileName); }

// ---------------------------------------------------------------------------
// Multi-page documents

void TDerorIrIO::CreatePSFile(const std::string& FileName) {
  // Only one PostScript document can be open; the earlier one is finished under its own name
  // first.
  if (fDocuments != nullptr && fDocuments->PSHandle) ClosePSFile();
  fAborting = false;
  // Created before fDocuments is touched: if this throws, no half-open document is left behind.
  auto Stream = PendingFile(FileName);
  if (fDocuments == nullptr) fDocuments = new TOpenDocuments;
  // The handle is stored only once the header is written. Moving the unique_ptr afterwards does
  // not move the stream object itself.
  fDocuments->PSHandle = PsWriteHeader(*Stream, Params());
  fDocuments->PSStream = std::move(Stream);
  fDocuments->PSFileName = FileName;
}

void TDerorIrIO::SaveToPS() {
  TProgressRec Progress = MakeProgressRec();
  if (fDocuments == nullptr || !fDocuments->PSHandle) {
    FailEarly("PostScript: no document is open (CreatePSFile comes first)", false);
    return;
  }
  if (!PrepareBitmap()) return;
  SetProgressTask(ietSaving);
  TIEBitmap& B = *GetIEBitmap();
  if (B.PixelFormat() != ie24RGB && B.PixelFormat() != ie1g) B.SetPixelFormat(ie24RGB);
  fAborting = false;
  // A page that cannot be written (a full disk) fails through the abort flag
  // with its reason, as every saver does; the document is then incomplete.
  try {
    PsAddPage(*fDocuments->PSHandle, *fDocuments->PSStream, B, Params(), Progress);
  } catch (const std::exception& E) {
    IEFail(Progress, std::string("PostScript: ") + E.what());
  }
  // ClosePSFile reads an empty PSFailure as "all pages are there", so an abort without a reason
  // must be given one.
  if (fAborting && Progress.Reason.empty()) IEFail(Progress, "PostScript: the page could not be written");
  // The first failure is kept. If page 2 fails and page 3 fails differently, ClosePSFile reports
  // the reason of page 2.
  if (fAborting && fDocuments->PSFailure.empty()) fDocuments->PSFailure = Progress.Reason;
  SetLastResult(Progress.Reason, Progress.Warnings);
}

void TDerorIrIO::ClosePSFile() {
  if (fDocuments == nullptr || !fDocuments->PSStream) return;
  // The state moves into locals before anything can fail, so the document counts as closed
  // whatever follows and a second call returns at once.
  std::unique_ptr<TFileStream> Stream = std::move(fDocuments->PSStream);
  TIEPsHandle Handle = std::move(fDocuments->PSHandle);
  const std::string FileName = fDocuments->PSFileName;
  const std::string Failure = std::move(fDocuments->PSFailure);
  // A moved-from string has an unspecified value; without the clear, the next document could
  // inherit this failure.
  fDocuments->PSFailure.clear();
  if (!Handle) return;
  // A document that lost a page is not written: the file stays as it was
  // (the pending data go with their unnamed file).
  if (!Failure.empty()) {
    fAborting = true;
    SetLastResult(Failure + "; the document was not written", {});
    return;
  }
  // The finished document takes the place of the file in one step; a full
  // disk leaves the file as it was and fails with the reason.
  CloseReporting("PostScript", [&] {
    // The trailer goes into the pending stream, so it must precede the copy.
    PsWriteTrailer(Handle, *Stream);
    AtomicWriteFile(FileName, [&](TStream& Out) {
      // Writing left the position at the end, and reading from there would copy nothing.
      Stream->SetPosition(0);
      // Copies in blocks of 1 MiB: with full reads, a 2.5 MiB document takes reads of 1, 1 and 0.5
      // MiB, then a read of 0 ends the loop.
      std::vector<uint8_t> Buf(1 << 20);
      for (;;) {
        const int64_t n = Stream->Read(Buf.data(), int64_t(Buf.size()));
        if (n <= 0) break;
        Out.WriteBuffer(Buf.data(), n);
      }
    });
  });
}

// Turns an exception from Write into fAborting and the last result instead of passing it on, so
// callers of the Close methods learn of a failure there.
void TDerorIrIO::CloseReporting(const char* Format, const std::function<void()>& Write) {
  fAborting = false;
  try {
    Write();
    SetLastResult("", {});
  } catch (const std::exception& E) {
    fAborting = true;
    SetLastResult(std::string(Format) + ": " + E.what(), {});
  }
}

void TDerorIrIO::CreatePDFFile(const std::string& FileName) {
  if (fDocuments != nullptr && fDocuments->PDFBuilder) ClosePDFFile();
  fAborting = false;
  // Nothing is written to FileName before ClosePDFFile, so an unusable folder is detected here,
  // before pages are added.
  CheckCanCreate(FileName);
  if (fDocuments == nullptr) fDocuments = new TOpenDocuments;
  fDocuments->PDFBuilder = std::make_unique<TIEPDFBuilder>();
  fDocuments->PDFFileName = FileName;
}

void TDerorIrIO::SaveToPDF() {
  if (fDocuments == nullptr || !fDocuments->PDFBuilder) {
    FailEarly("PDF: no document is open (CreatePDFFile comes first)", false);
    return;
  }
  fAborting = false;
  TProgressRec Progress = MakeProgressRec();
  TIELayerList* Layers = ViewLayers(fDerorIrView);
  if (Layers != nullptr && Layers->Count() > 1) {
    fDocuments->PDFBuilder->AddPageWithLayers(*Layers, Params(), Progress);
  } else {
    // Needed only on this route; a page built from layers does not use the bitmap.
    if (!PrepareBitmap()) return;
    SetProgressTask(ietSaving);
    TIEBitmap& B = *GetIEBitmap();
    if (B.PixelFormat() != ie24RGB && B.PixelFormat() != ie1g) B.SetPixelFormat(ie24RGB);
    fDocuments->PDFBuilder->AddPageWithImage(B, Params(), Progress);
  }
  if (!Progress.Reason.empty()) SetLastResult(Progress.Reason, Progress.Warnings);
}

void TDerorIrIO::ClosePDFFile() {
  if (fDocuments == nullptr || !fDocuments->PDFBuilder) return;
  // Taken out first, so the document is closed even when saving fails. The file name stays in
  // fDocuments and is read from there below.
  std::unique_ptr<TIEPDFBuilder> Builder = std::move(fDocuments->PDFBuilder);
  const TIOParams& P = Params();
  CloseReporting("PDF", [&] {
    Builder->SaveToFile(fDocuments->PDFFileName, P.PDF_Title, P.PDF_Author, P.PDF_Subject, P.PDF_Keywords,
                        P.PDF_Creator, P.PDF_Producer, 0);
  });
}

// Open documents are finished, not discarded. Each close has its own try, so trouble with the
// PostScript one cannot keep the PDF from being written, and nothing escapes the noexcept.
void TDerorIrIO::CloseDocuments() noexcept {
  if (fDocuments == nullptr) return;
  try {
    ClosePSFile();
  } catch (...) {
  }
  try {
    ClosePDFFile();
  } catch (...) {
  }
  delete fDocuments;
  // Reset so that a later Create call allocates afresh and a repeated CloseDocuments does nothing.
  fDocuments = nullptr;
}
