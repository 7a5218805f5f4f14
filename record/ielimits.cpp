// The limits record, its checks and the failure reasons.
#include "record/ielimits.h"

#include "record/ieprogress.h"

// The function-local static is built on the first call, and the language lets only one thread
// build it. What a caller changes through the reference afterwards has no lock.
TIELimits& IELimits() {
  static TIELimits Limits = TIELimits::FromEnvironment();
  return Limits;
}

// The flag is set on each call but the text only while Reason is empty, so the cause closest to
// the fault outlives the broader failures that outer callers add.
bool IEFail(TProgressRec& Progress, const std::string& Reason) {
  Progress.SetAborting();
  if (Progress.Reason.empty()) Progress.Reason = Reason;
  return false;
}

bool IEFailF(TProgressRec& Progress, const char* Fmt, ...) {
  va_list Args;
  va_start(Args, Fmt);
  std::string S = IEFormatV(Fmt, Args);
  va_end(Args);
  return IEFail(Progress, S);
}

// Warnings and WarningKinds are parallel lists, so the kinds are brought to the same length before
// either is searched or grown. Equal texts are kept once.
static void KeepWarning(TProgressRec& Progress, const std::string& Warning, TIEWarnKind Kind) {
  // A damaged file can repeat one fault per row: keep a bounded list.
  constexpr size_t MaxWarnings = 16;
  // A record filled by hand may lack kinds: those warnings are Other.
  Progress.WarningKinds.resize(Progress.Warnings.size(), TIEWarnKind::Other);
  for (size_t i = 0; i < Progress.Warnings.size(); ++i)
    if (Progress.Warnings[i] == Warning) {
      // A repeat can raise the kept kind to DataEnded but does not lower it: Other after DataEnded
      // changes nothing.
      if (Kind == TIEWarnKind::DataEnded) Progress.WarningKinds[i] = Kind;
      return;
    }
  // With 16 different texts kept, a further new one is dropped, whatever its kind; repeats are
  // still matched above.
  if (Progress.Warnings.size() < MaxWarnings) {
    Progress.Warnings.push_back(Warning);
    Progress.WarningKinds.push_back(Kind);
  }
}

void IEWarn(TProgressRec& Progress, const std::string& Warning) {
  KeepWarning(Progress, Warning, TIEWarnKind::Other);
}

void IEWarnF(TProgressRec& Progress, const char* Fmt, ...) {
  va_list Args;
  va_start(Args, Fmt);
  KeepWarning(Progress, IEFormatV(Fmt, Args), TIEWarnKind::Other);
  va_end(Args);
}

void IEWarnEnd(TProgressRec& Progress, const std::string& Warning) {
  KeepWarning(Progress, Warning, TIEWarnKind::DataEnded);
}

void IEWarnEndF(TProgressRec& Progress, const char* Fmt, ...) {
  va_list Args;
  va_start(Args, Fmt);
  KeepWarning(Progress, IEFormatV(Fmt, Args), TIEWarnKind::DataEnded);
  va_end(Args);
}

void IEWarnFrom(TProgressRec& To, const TProgressRec& From, const std::string& Prefix) {
  for (size_t i = 0; i < From.Warnings.size(); ++i)
    KeepWarning(To, Prefix + From.Warnings[i],
                i < From.WarningKinds.size() ? From.WarningKinds[i] : TIEWarnKind::Other);
}

// The walk ends with the shorter list, so a warning without a kind is passed over.
std::string IEFirstDataEndWarning(const std::vector<std::string>& Warnings, const std::vector<TIEWarnKind>& Kinds) {
  for (size_t i = 0; i < Warnings.size() && i < Kinds.size(); ++i)
    if (Kinds[i] == TIEWarnKind::DataEnded) return Warnings[i];
  return "";
}

// Each check fails the record with the pure check's reason.
static bool Checked(TProgressRec& Progress, const std::string& Reason) {
  // An empty reason means the check passed. Otherwise IEFail sets the abort flag and its false
  // becomes the answer.
  return Reason.empty() || IEFail(Progress, Reason);
}

bool IECheckImage(TProgressRec& Progress, const char* Format, int64_t Width, int64_t Height, int64_t BitsPerPixel,
                  int64_t DataBytes, TIEDataCoding Coding) {
  return Checked(Progress, IELimitImage(IELimits(), Format, Width, Height, BitsPerPixel, DataBytes, Coding));
}

bool IECheckMetadata(TProgressRec& Progress, const char* Format, const char* What, int64_t Size, int64_t& Total) {
  return Checked(Progress, IELimitMetadata(IELimits(), Format, What, Size, Total));
}

bool IECheckNesting(TProgressRec& Progress, const char* Format, const char* What, int32_t Depth) {
  return Checked(Progress, IELimitNesting(IELimits(), Format, What, Depth));
}

bool IECheckCount(TProgressRec& Progress, const char* Format, const char* What, int64_t Count) {
  return Checked(Progress, IELimitCount(IELimits(), Format, What, Count));
}
