// The end of one load or save of TDerorIrIO (internal to the deroririo*.cpp
// and derorirmio*.cpp files).
//
// A TFinishGuard lives for one load or save. When it goes out of scope, on
// every path (a normal return, a failure through the abort flag, an
// exception), it
//   1. keeps the outcome as the component's last result: the first reason
//      of the progress record when the operation failed (Aborting set, Fail
//      called or an exception passed through Run), a reason of the front when
//      there is none ("BMP: the data could not be read (...)"), nothing after
//      a success; the warnings of the record in both cases;
//   2. then reports completion, once: NotifyImageLoaded (loads) and
//      DoFinishWork, unless reporting is switched off for this path (a file
//      that could not be opened reports nothing for most formats).
// During the unwinding of an exception a failing completion handler is
// swallowed, so the original exception reaches the caller.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "front/deroririo.h"
#include "record/ielimits.h"

class TDerorIrIO::TFinishGuard {
public:
  // fkLoad: the view is told that an image was loaded before the finish;
  // fkParams: a parameters-only read; fkSave: a save or a page edit.
  enum TKind { fkLoad, fkParams, fkSave };
  // Format names the format in reasons ("BMP"); Report: whether completion
  // is reported unless SetReport changes it.
  TFinishGuard(TDerorIrIO& IO, TProgressRec& Progress, std::string Format, TKind Kind, bool Report = true)
      : fIO(IO), fProgress(Progress), fFormat(std::move(Format)), fKind(Kind), fReport(Report),
        fUncaught(std::uncaught_exceptions()) {}
  ~TFinishGuard() noexcept(false) {
    if (std::uncaught_exceptions() > fUncaught) {
      try {
        Finish();
      } catch (...) {
      }
    } else {
      Finish();
    }
  }
  TFinishGuard(const TFinishGuard&) = delete;
  TFinishGuard& operator=(const TFinishGuard&) = delete;

  void SetReport(bool Value) { fReport = Value; }
  void SetFormat(std::string Format) { fFormat = std::move(Format); }

  // The operation failed for Reason (kept unless the record has one);
  // WithFormat puts the format's name in front.
  void Fail(const std::string& Reason, bool WithFormat = true) {
    fFailed = true;
    if (!fProgress.Reason.empty()) return;
    const std::string Prefix = fFormat + ": ";
    fProgress.Reason = (!WithFormat || fFormat.empty() || Reason.compare(0, Prefix.size(), Prefix) == 0)
                           ? Reason
                           : Prefix + Reason;
  }

  // Runs Body; an exception that leaves it becomes the reason and passes on.
  template <typename F>
  decltype(auto) Run(F&& Body) {
    try {
      return Body();
    } catch (const Exception& E) {
      Fail(E.Message);
      throw;
    } catch (const std::exception& E) {
      Fail(E.what());
      throw;
    }
  }

private:
  void Finish() {
    const bool Failed = fFailed || fIO.Aborting();
    std::string Reason;
    if (Failed) {
      Reason = fProgress.Reason;
      if (Reason.empty())
        Reason = (fFormat.empty() ? std::string() : fFormat + ": ") +
                 (fKind == fkSave ? "the image could not be written"
                                  : "the data could not be read (damaged or unsupported)");
    }
    fIO.SetLastResult(Reason, fProgress.Warnings, fProgress.WarningKinds);
    if (!fReport) return;
    if (fKind == fkLoad) fIO.NotifyImageLoaded();
    fIO.DoFinishWork();
  }

  TDerorIrIO& fIO;
  TProgressRec& fProgress;
  std::string fFormat;
  TKind fKind;
  bool fReport;
  bool fFailed = false;
  int fUncaught;
};

// Writes FileName through Body on a temporary file, which takes the place of
// FileName only when Body answers true (deroririo_save.cpp).
bool WriteFileAtomically(const std::string& FileName, const std::function<bool(TStream&)>& Body,
                         bool* Ran = nullptr);
// Why a file save raised: the folder that is not there, or the message.
std::string SaveFailure(const std::string& FileName, const std::string& Message);
// Runs Write, which fills Stream. When Stream refused bytes (a full disk, a
// file-size limit) the save fails through the abort flag of Progress with
// Stream's reason ("Format: Cannot write file "NAME". No space left on
// device"), also when Write raised on it or gave a reason that only guesses
// the cause; an exception while Stream took every byte passes on. Answers
// whether the save goes on (the abort flag is not set).
bool WriteReportingRefusal(TStream& Stream, const std::string& Format, TProgressRec& Progress,
                           const std::function<void()>& Write);
