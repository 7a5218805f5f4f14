// The task-bar progress reaches the desktop as the launcher-entry signal on
// the session bus: a private bus daemon and dbus-monitor see it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <cstdlib>

#include "taskbarprogress.h"
#include "testsupport.h"

namespace {

// Reads from P until Text appears or Ms pass; answers what was read.
QString ReadUntil(QProcess& P, const QString& Text, int Ms) {
  QString Out;
  QElapsedTimer T;
  T.start();
  while (!Out.contains(Text) && T.elapsed() < Ms) {
    P.waitForReadyRead(100);
    Out += QString::fromUtf8(P.readAllStandardOutput());
  }
  return Out;
}

}  // namespace

TEST(TaskbarProgress, TheLauncherEntrySignalCarriesProgressAndVisibility) {
  if (!lmrtest::HaveTool("dbus-daemon") || !lmrtest::HaveTool("dbus-monitor"))
    GTEST_SKIP() << "dbus-daemon and dbus-monitor are needed";
  lmrtest::TempDir Dir;
  const QString Address = QStringLiteral("unix:path=") + QString::fromStdString(Dir.file("bus"));
  QProcess Daemon;
  Daemon.start(QStringLiteral("dbus-daemon"),
               {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                QStringLiteral("--address=") + Address});
  ASSERT_TRUE(Daemon.waitForStarted(5000));
  ASSERT_FALSE(ReadUntil(Daemon, QStringLiteral("unix:"), 10000).isEmpty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", Address.toUtf8().constData(), 1);

  QProcess Monitor;
  Monitor.start(QStringLiteral("dbus-monitor"),
                {QStringLiteral("--address"), Address, QStringLiteral("interface='com.canonical.Unity.LauncherEntry'")});
  ASSERT_TRUE(Monitor.waitForStarted(5000));
  // The monitor prints the daemon's NameAcquired signal once it listens.
  ReadUntil(Monitor, QStringLiteral("NameAcquired"), 5000);

  TTaskbar Bar(QStringLiteral("morvalmr.desktop"));
  Bar.ProgressMaxValue = 200;
  Bar.SetProgressState(tbpsNormal);
  Bar.SetProgressValue(50);
  const QString Shown = ReadUntil(Monitor, QStringLiteral("double 0.25"), 10000);
  EXPECT_TRUE(Shown.contains(QStringLiteral("member=Update"))) << Shown.toStdString();
  EXPECT_TRUE(Shown.contains(QStringLiteral("string \"application://morvalmr.desktop\""))) << Shown.toStdString();
  EXPECT_TRUE(Shown.contains(QStringLiteral("double 0.25"))) << Shown.toStdString();
  EXPECT_TRUE(Shown.contains(QStringLiteral("boolean true"))) << Shown.toStdString();
  Bar.SetProgressValue(500);  // beyond the maximum: shown full
  EXPECT_TRUE(ReadUntil(Monitor, QStringLiteral("double 1"), 10000).contains(QStringLiteral("double 1")));
  Bar.SetProgressState(tbpsNone);
  EXPECT_TRUE(ReadUntil(Monitor, QStringLiteral("boolean false"), 10000).contains(QStringLiteral("boolean false")));
  Monitor.kill();
  Monitor.waitForFinished(5000);
  Daemon.kill();
  Daemon.waitForFinished(5000);
}
