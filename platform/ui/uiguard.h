// The guard of the windows' entry points. An exception that leaves a slot,
// an event handler or a queued call unwinds into Qt's event loop, which
// cannot carry it: the program ends. So every handler that does work runs
// under this one guard (Guarded, or GuardedConnect when it is connected):
// an exception it lets through stops here and goes, with its reason, to the
// reporter of the handler's window, which shows it; the user goes on.
//
// The reporter is found from the handler's context object: the context
// itself or its nearest parent that has one (a window sets its own with
// SetGuardReporter), else the program's reporter (SetGuardReporter with no
// owner), else an error box through the message-box service.
#pragma once

#include <QAction>
#include <QObject>

#include <functional>
#include <string>
#include <type_traits>

// Where: the failing handler's qualified name ("TfImage.actNextExecute");
// Reason: the exception's message.
using TGuardReporter = std::function<void(const std::string& Where, const std::string& Reason)>;

// Runs Handler; answers "" when it returned, else the text of the exception
// that left it (its message; "unknown exception" for one that is not a
// standard exception). Nothing leaves this call.
std::string CatchReason(const std::function<void()>& Handler) noexcept;

// Installs Reporter for the handlers of Owner and its children (null Owner:
// the program's reporter). The reporter lives as long as Owner; an empty one
// removes it.
void SetGuardReporter(QObject* Owner, TGuardReporter Reporter);

// Runs Handler under the guard: an exception it lets through goes to the
// reporter of Context (see above). A reporter that fails itself is not
// called again for that failure. Nothing leaves this call.
void Guarded(const QObject* Context, const std::string& Where, const std::function<void()>& Handler) noexcept;

// Connects Signal of Sender to Handler in Context, run under the guard.
// Handler takes the signal's arguments, or none.
template <class Sender, class Signal, class Handler>
QMetaObject::Connection GuardedConnect(const Sender* From, Signal Sig, const QObject* Context, std::string Where,
                                       Handler H) {
  return QObject::connect(From, Sig, Context, [Context, Where, H](const auto&... Args) {
    Guarded(Context, Where, [&] {
      if constexpr (std::is_invocable_v<const Handler&, decltype(Args)...>)
        H(Args...);
      else
        H();
    });
  });
}

// Connects the trigger of action A to the member Handler of Owner, run under
// the guard.
template <class T>
QMetaObject::Connection GuardedAction(QAction* A, T* Owner, std::string Where, void (T::*Handler)()) {
  return GuardedConnect(A, &QAction::triggered, Owner, std::move(Where), [Owner, Handler] { (Owner->*Handler)(); });
}
