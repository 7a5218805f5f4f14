/*
 * Turns an exception that leaves a handler into a text and passes it to a reporter. Guarded runs
 * the handler through CatchReason, and only a non-empty reason starts the search for a reporter,
 * from the context up through its parents.
 */
#include "uiguard.h"

#include <exception>

#include "uiforms.h"
#include "uimsgdlg.h"

namespace {

// A window's reporter, kept as a child object of the window.
class TGuardReporterHolder : public QObject {
public:
  TGuardReporterHolder(QObject* Owner, TGuardReporter R) : QObject(Owner), Reporter(std::move(R)) {}
  TGuardReporter Reporter;
};

TGuardReporter& ProgramReporter() {
  static TGuardReporter R;
  return R;
}

TGuardReporterHolder* HolderOf(const QObject* Owner) {
  // The holder class has no Q_OBJECT, so dynamic_cast has to recognise it.
  for (QObject* C : Owner->children())
    if (auto* H = dynamic_cast<TGuardReporterHolder*>(C)) return H;
  return nullptr;
}

TGuardReporter ReporterFor(const QObject* Context) {
  for (const QObject* O = Context; O != nullptr; O = O->parent())
    if (const TGuardReporterHolder* H = HolderOf(O)) return H->Reporter;
  return ProgramReporter();
}

void ShowInBox(const std::string& Where, const std::string& Reason) {
  TMessageDlgRequest R;
  R.Caption = ApplicationTitle();
  R.Text = Where.empty() ? Reason : Where + "\r\n" + Reason;
  R.DlgType = mtError;
  MessageDlg(R);
}

}  // namespace

std::string CatchReason(const std::function<void()>& Handler) noexcept {
  try {
    Handler();
    return {};
  } catch (const std::exception& E) {
    // An exception without a text still failed.
    return *E.what() != 0 ? E.what() : "unknown exception";
  } catch (...) {
    return "unknown exception";
  }
}

void SetGuardReporter(QObject* Owner, TGuardReporter Reporter) {
  if (Owner == nullptr) {
    ProgramReporter() = std::move(Reporter);
    return;
  }
  // Removing the old holder first keeps one reporter per owner; deleting null does nothing.
  delete HolderOf(Owner);
  if (Reporter) new TGuardReporterHolder(Owner, std::move(Reporter));
}

void Guarded(const QObject* Context, const std::string& Where, const std::function<void()>& Handler) noexcept {
  const std::string Reason = CatchReason(Handler);
  if (Reason.empty()) return;
  // The second CatchReason swallows a failure of the reporter or the box.
  CatchReason([&] {
    // This is a copy, so the reporter may replace itself while it runs.
    const TGuardReporter R = ReporterFor(Context);
    if (R)
      R(Where, Reason);
    else
      ShowInBox(Where, Reason);
  });
}
