#include "taskbarprogress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QVariantMap>

#include <algorithm>

TTaskbar::TTaskbar(const QString& DesktopId) : fUri(QStringLiteral("application://") + DesktopId) {}

void TTaskbar::SetProgressValue(int Value) {
  fValue = Value;
  Send();
}

void TTaskbar::SetProgressState(TTaskbarProgressState State) {
  fState = State;
  Send();
}

// Whether a session bus can be there at all: its address, or the default
// socket in the user's runtime folder. Without one the bus is never asked
// for, so no connection thread is started for nothing.
static bool SessionBusConfigured() {
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
  const QString Runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return !Runtime.isEmpty() && QFileInfo::exists(Runtime + QStringLiteral("/bus"));
}

void TTaskbar::Send() {
  if (!SessionBusConfigured()) return;
  QDBusConnection Bus = QDBusConnection::sessionBus();
  if (!Bus.isConnected()) return;
  QDBusMessage M = QDBusMessage::createSignal(QStringLiteral("/com/canonical/unity/launcherentry/morvalmr"),
                                              QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                              QStringLiteral("Update"));
  const double Max = ProgressMaxValue > 0 ? ProgressMaxValue : 100;
  QVariantMap Props;
  Props.insert(QStringLiteral("progress"), std::clamp(fValue / Max, 0.0, 1.0));
  Props.insert(QStringLiteral("progress-visible"), fState != tbpsNone);
  M << fUri << Props;
  Bus.send(M);
}
