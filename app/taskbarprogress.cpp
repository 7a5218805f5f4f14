#include "taskbarprogress.h"

#include <QDBusConnection>
#include <QDBusMessage>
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

void TTaskbar::Send() {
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
