// The rewrite frame, the injection methods of TDerorIrIO and the GPS reading
// (see ieinject.h).
#include "front/ieinject.h"

#include "codecs/dicom/iedicomwrite.h"
#include "record/ieDicomTags.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "codecs/rewrite/jpegmetamerge.h"
#include "codecs/tiff/tiffhandler.h"
#include "codecs/tiff/tiffilt_write.h"
#include "front/deroririo.h"
#include "front/ieinit.h"
#include "record/ielimits.h"
#include "record/ioparams.h"
#include "platform/rtl/atomicfile.h"
#include "platform/rtl/rtlexcept.h"
#include "platform/rtl/rtlstreams.h"
#include "platform/rtl/sysutils.h"

// ---- the rewrite frame ----

bool IEFileIsWritable(const std::string& FileName) {
  struct stat St;
  if (::stat(FileName.c_str(), &St) != 0) return false;
  return (St.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 && ::access(FileName.c_str(), W_OK) == 0;
}

namespace {

// Raised inside the atomic writer to abandon the new content; its text is
// the rewriter's reason.
struct ERewriteRefused : EIEException {
  using EIEException::EIEException;
};

bool Fail(std::string* Reason, const std::string& Why) {
  if (Reason != nullptr) *Reason = Why;
  return false;
}

}  // namespace

bool IERewriteFile(const std::string& InputFileName, const std::string& OutputFileName, const TIERewriter& Rewrite,
                   const TIERewriteOptions& Options, std::string* Reason) {
  IEInitialiseImageLibrary();  // the rewrite and its check read and write through the codecs
  struct stat St;
  if (!Options.AllowReadOnly && ::stat(OutputFileName.c_str(), &St) == 0 && !IEFileIsWritable(OutputFileName))
    return Fail(Reason, "\"" + OutputFileName + "\" is read-only; it was left unchanged");
  std::unique_ptr<TFileStream> In;
  try {
    In = std::make_unique<TFileStream>(InputFileName, fmOpenRead | fmShareDenyWrite);
  } catch (const Exception& E) {
    return Fail(Reason, E.Message);
  }
  std::string Why;
  std::string Error;
  const bool Ok = TryAtomicWriteFile(
      OutputFileName,
      [&](TStream& Out) {
        bool Done = false;
        try {
          Done = Rewrite(*In, Out, Why);
        } catch (const Exception& E) {
          Why = E.Message;
        } catch (const std::bad_alloc&) {
          Why = "not enough memory";
        }
        if (!Done) {
          if (Why.empty()) Why = "the new content could not be made";
          throw ERewriteRefused(Why);
        }
        // The proof that the new content kept what it must, read back from
        // the temporary file before it may replace the original.
        if (Options.Check.Active()) {
          In->SetPosition(0);
          const std::string Lost = IECheckRewriteStreams(*In, Out, Options.Check, Options.Warnings);
          if (!Lost.empty()) {
            Why = Lost + "; the file was left unchanged";
            throw ERewriteRefused(Why);
          }
        }
      },
      &Error);
  if (Ok) return true;
  // The rewriter's own reason is clearer than the writer's wrapping of it.
  return Fail(Reason, Why.empty() ? Error : Why);
}

// ---- injection methods of TDerorIrIO ----

bool TDerorIrIO::InjectRun(bool Notify, const std::function<bool(TProgressRec&, std::string&)>& Body) {
  fAborting = false;
  TProgressRec Progress = Notify ? MakeProgressRec() : MakeSilentProgressRec();
  if (Notify) SetProgressTask(ietOtherIO);
  std::string Why;
  bool Ok = false;
  try {
    Ok = Body(Progress, Why);
  } catch (const Exception& E) {
    Why = E.Message;
  } catch (const std::bad_alloc&) {
    Why = "not enough memory";
  }
  if (!Ok && Why.empty()) Why = Progress.Reason.empty() ? "the metadata could not be written" : Progress.Reason;
  if (!Ok) fAborting = true;
  SetLastResult(Ok ? std::string() : Why, Progress.Warnings);
  if (Notify) DoFinishWork();
  return Ok;
}

namespace {

using TStreamRewrite = std::function<bool(TStream& In, TStream& Out, TProgressRec& Progress)>;

// The segment rewrite as a frame callback: its reason comes from Progress.
TIERewriter WithProgress(TProgressRec& Progress, const TStreamRewrite& Step) {
  return [&Progress, Step](TStream& In, TStream& Out, std::string& Why) {
    const bool Ok = Step(In, Out, Progress) && !Progress.IsAborting();
    if (!Ok) Why = Progress.Reason;
    return Ok;
  };
}

const char* kJpegRewriteFailed =
    "JPEG: the segments could not be rewritten (not a JPEG, a bad marker, or no place for the block)";

// A segment rewrite that failed without a reason of its own: the output's
// refused write (a full disk is no bad marker), else the rewrite's.
bool JpegResult(bool Ok, TProgressRec& Progress, const TStream& Out) {
  if (Ok || !Progress.Reason.empty()) return Ok;
  const std::string Refused = Out.WriteFailure();
  IEFail(Progress, Refused.empty() ? std::string(kJpegRewriteFailed) : Refused);
  return Ok;
}

TIERewriteOptions Checked(const TIERewriteCheck& Check, TProgressRec& Progress) {
  TIERewriteOptions O;
  O.Check = Check;
  O.Warnings = &Progress.Warnings;
  return O;
}

}  // namespace

bool TDerorIrIO::InjectJpegIPTC(const std::string& FileName) {
  return InjectRun(true, [&](TProgressRec& Progress, std::string& Why) {
    return IERewriteFile(FileName, FileName, WithProgress(Progress, [&](TStream& In, TStream& Out, TProgressRec& P) {
                           return JpegResult(JpegMergeIptc(In, Out, Params().IPTC_Info, P), P, Out);
                         }),
                         Checked(TIERewriteCheck::Iptc(), Progress), &Why);
  });
}

bool TDerorIrIO::InjectJpegIPTCStream(TStream& InputStream, TStream& OutputStream) {
  return InjectRun(false, [&](TProgressRec& Progress, std::string&) {
    return JpegResult(JpegMergeIptc(InputStream, OutputStream, Params().IPTC_Info, Progress), Progress,
                      OutputStream);
  });
}

bool TDerorIrIO::InjectJpegEXIF(const std::string& FileName) {
  return InjectJpegEXIF(FileName, TIERewriteCheck::Exif());
}

bool TDerorIrIO::InjectJpegEXIF(const std::string& FileName, const TIERewriteCheck& Check) {
  return InjectRun(true, [&](TProgressRec& Progress, std::string& Why) {
    return IERewriteFile(FileName, FileName, WithProgress(Progress, [&](TStream& In, TStream& Out, TProgressRec& P) {
                           return JpegResult(JpegMergeExif(In, Out, Params(), P), P, Out);
                         }),
                         Checked(Check, Progress), &Why);
  });
}

bool TDerorIrIO::InjectJpegEXIFStream(TStream& InputStream, TStream& OutputStream) {
  return InjectRun(false, [&](TProgressRec& Progress, std::string&) {
    return JpegResult(JpegMergeExif(InputStream, OutputStream, Params(), Progress), Progress, OutputStream);
  });
}

bool TDerorIrIO::InjectTIFFEXIF(const std::string& FileName, int PageIndex) {
  return InjectTIFFEXIF(FileName, FileName, PageIndex);
}

bool TDerorIrIO::InjectTIFFEXIF(const std::string& InputFileName, const std::string& OutputFileName, int PageIndex) {
  return InjectTIFFEXIF(InputFileName, OutputFileName, PageIndex, TIERewriteCheck::Exif(PageIndex));
}

bool TDerorIrIO::InjectTIFFEXIF(const std::string& InputFileName, const std::string& OutputFileName, int PageIndex,
                                const TIERewriteCheck& Check) {
  return InjectRun(true, [&](TProgressRec& Progress, std::string& Why) {
    const bool Ok = IERewriteFile(
        InputFileName, OutputFileName,
        [&](TStream& In, TStream& Out, std::string&) {
          return ::InjectTiffExif(&In, &Out, "", "", PageIndex, Params());
        },
        Checked(Check, Progress), &Why);
    // An entry of a type TIFF does not define cannot be written again (the
    // size of its value is unknown): a rewrite allowed to leave it out says
    // that it did.
    if (Ok) WarnUnwrittenRawTags(Progress, "TIFF", Params(), true, true);
    return Ok;
  });
}

bool TDerorIrIO::InjectDICOMTags(const std::string& FileName) { return InjectDICOMTags(FileName, FileName); }

namespace {

bool SameDicomTags(const TIEDicomTags& A, const TIEDicomTags& B);

bool SameDicomTag(const TIEDicomTag& A, const TIEDicomTag& B) {
  if (A.Group != B.Group || A.Element != B.Element || A.Data != B.Data || A.Children.size() != B.Children.size())
    return false;
  for (size_t i = 0; i < A.Children.size(); ++i)
    if (!A.Children[i] != !B.Children[i] || (A.Children[i] && !SameDicomTags(*A.Children[i], *B.Children[i])))
      return false;
  return true;
}

bool SameDicomTags(const TIEDicomTags& A, const TIEDicomTags& B) {
  if (A.Count() != B.Count()) return false;
  for (int i = 0; i < A.Count(); ++i)
    if (!SameDicomTag(*A.GetTag(i), *B.GetTag(i))) return false;
  return true;
}

// The top-level elements whose records differ between the file's own tag
// list (File) and the list to be written (Wanted): those the injection asks
// to add, change or remove. Null Wanted (fewer than two records): the file's
// own list is written, nothing is asked.
std::vector<uint32_t> ChangedDicomElements(const TIEDicomTags& File, const TIEDicomTags* Wanted) {
  std::vector<uint32_t> L;
  if (Wanted == nullptr) return L;
  auto Note = [&](const TIEDicomTags& From, const TIEDicomTags& Other) {
    for (int i = 0; i < From.Count(); ++i) {
      const TIEDicomTag& T = *From.GetTag(i);
      const TIEDicomTag* U = Other.GetTag(T.Group, T.Element);
      if (U == nullptr || !SameDicomTag(T, *U)) L.push_back(uint32_t(T.Group) << 16 | T.Element);
    }
  };
  Note(File, *Wanted);
  Note(*Wanted, File);
  return L;
}

}  // namespace

bool TDerorIrIO::InjectDICOMTags(const std::string& InputFileName, const std::string& OutputFileName) {
  return InjectRun(true, [&](TProgressRec& Progress, std::string& Why) {
    // What the list changes against the file's own list; every other
    // element and the pixel data must read back as they were.
    TDerorIrIO FileIO;
    const TIEDicomTags* Wanted = Params().DICOM_TagsIfExists();
    if (Wanted != nullptr && Wanted->Count() < 2) Wanted = nullptr;
    std::vector<uint32_t> Changed;
    if (FileIO.ParamsFromFile(InputFileName, false) && FileIO.Params().DICOM_TagsIfExists() != nullptr)
      Changed = ChangedDicomElements(*FileIO.Params().DICOM_TagsIfExists(), Wanted);
    return IERewriteFile(
        InputFileName, OutputFileName,
        [&](TStream& In, TStream& Out, std::string&) { return ::InjectDICOMTags(In, Out, Params()); },
        Checked(TIERewriteCheck::Dicom(std::move(Changed)), Progress), &Why);
  });
}

bool TDerorIrIO::InjectDICOMTags(TStream& InputStream, TStream& OutputStream) {
  return InjectRun(false, [&](TProgressRec&, std::string&) { return ::InjectDICOMTags(InputStream, OutputStream, Params()); });
}

bool TDerorIrIO::InjectTIFFEXIF(TStream& InputStream, TStream& OutputStream, int PageIndex) {
  return InjectRun(false, [&](TProgressRec&, std::string&) {
    return ::InjectTiffExif(&InputStream, &OutputStream, "", "", PageIndex, Params());
  });
}

// ---- GPS reading ----

bool HasExifCapableExtension(const std::string& FileName) {
  static const char* const kMasks =
      ";*.tif;*.tiff;*.fax;*.g3f;*.g3n;*.jpg;*.jpeg;*.jpe;*.jif;*.jfif;*.psd;*.psb;*.crw;*.cr2;*.cr3;*.dng;*.nef;"
      "*.raw;*.raf;*.x3f;*.orf;*.srf;*.mrw;*.dcr;*.bay;*.pef;*.sr2;*.arw;*.kdc;*.mef;*.3fr;*.k25;*.erf;*.cam;"
      "*.cs1;*.dc2;*.dcs;*.fff;*.mdc;*.mos;*.nrw;*.ptx;*.pxn;*.rdc;*.rw2;*.rwl;*.iiq;*.srw;*.wdp;*.jxr;*.hdp;";
  const std::string Ext = LowerCase(ExtractFileExt(FileName));
  if (Ext.size() < 2) return false;
  return std::strstr(kMasks, (";*" + Ext + ";").c_str()) != nullptr;
}

bool ReadGpsFromFile(const std::string& FileName, double& Latitude, double& Longitude, std::string& LatitudeText,
                     std::string& LongitudeText) {
  Latitude = Longitude = 0;
  LatitudeText.clear();
  LongitudeText.clear();
  if (!HasExifCapableExtension(FileName)) return false;
  try {
    TDerorIrIO IO;
    if (!IO.ParamsFromFile(FileName, false)) return false;
    TIOParams& P = IO.Params();
    if (!P.EXIF_HasEXIFData) return false;
    const double Lat = P.EXIF_GPSLatitude(), Lon = P.EXIF_GPSLongitude();
    if (Lat == 0 && Lon == 0) return false;
    Latitude = Lat;
    Longitude = Lon;
    LatitudeText = P.EXIF_GPSLatitude_Str();
    LongitudeText = P.EXIF_GPSLongitude_Str();
    return true;
  } catch (...) {
    // The GPS dialog asks file after file; a bad one is just without position.
    return false;
  }
}

bool ReadGpsTextFromFile(const std::string& FileName, std::string& LatitudeText, std::string& LongitudeText) {
  double Lat = 0, Lon = 0;
  return ReadGpsFromFile(FileName, Lat, Lon, LatitudeText, LongitudeText);
}
