// The task-bar progress reaches the desktop as the launcher-entry signal on
// the session bus: a private bus daemon and dbus-monitor see it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <QMimeDatabase>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "front/ieinit.h"
#include "front/ieregistry.h"
#include "sharedroutines.h"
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

namespace {

std::string TextOf(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

}  // namespace

// The desktop entry the task-bar progress names: its MIME types are the
// types of the files the program opens from its command line (the readable
// formats of the load table, PDF among them, and the videos), it passes the
// desktop's validator, the install command puts it and its icon where the
// desktop looks, naming the program folder's program, and a file opened
// through the desktop's default application reaches that program.
TEST(DesktopEntry, ListsTheOpenedTypesInstallsAndOpensAPhoto) {
  IEInitialiseImageLibrary();
  const std::string Source = lmrtest::SourceDir() + "/data/morvalmr.desktop";
  const std::string Entry = TextOf(Source);
  ASSERT_FALSE(Entry.empty());
  std::set<std::string> Listed;
  {
    const size_t At = Entry.find("\nMimeType=");
    ASSERT_NE(At, std::string::npos);
    const std::string Line = Entry.substr(At + 10, Entry.find('\n', At + 1) - At - 10);
    for (const QString& T : QString::fromStdString(Line).split(QLatin1Char(';'), Qt::SkipEmptyParts))
      Listed.insert(T.toStdString());
  }
  // Every type the shared MIME database gives an opened extension, but the
  // types of another kind of file that shares the extension: texts (.ts is
  // also a translation file) and Visio drawings (.vst is also a Targa
  // picture).
  QStringList Extensions;
  for (const QString& Mask : QString::fromStdString(GetAllExtensionMasks(true, false, false)).split(QLatin1Char(';')))
    Extensions << Mask.mid(2).toLower();
  Extensions << QString::fromLatin1(VideoExtensions).split(QLatin1Char(','));
  ASSERT_TRUE(Extensions.contains(QStringLiteral("pdf")));
  ASSERT_TRUE(Extensions.contains(QStringLiteral("jpg")));
  const QMimeDatabase Db;
  std::set<std::string> Opened;
  std::map<std::string, std::string> Why;
  for (const QString& E : Extensions) {
    if (E.isEmpty() || E.contains(QLatin1Char('*'))) continue;
    for (const QMimeType& T : Db.mimeTypesForFileName(QStringLiteral("x.") + E)) {
      const std::string Name = T.name().toStdString();
      if (T.name().startsWith(QLatin1String("text/")) || T.isDefault() ||
          T.name() == QLatin1String("application/vnd.visio"))
        continue;
      Opened.insert(Name);
      Why.emplace(Name, E.toStdString());
    }
  }
  std::string Missing, Extra;
  for (const std::string& T : Opened)
    if (!Listed.count(T)) Missing += T + ";";
  for (const std::string& T : Listed)
    if (!Opened.count(T)) Extra += T + ";";
  EXPECT_EQ(Missing, "") << "types the program opens that the entry lacks";
  EXPECT_EQ(Extra, "") << "types the entry lists that the program does not open";
  for (const char* T : {"image/jpeg", "image/png", "image/tiff", "application/pdf", "video/mp4"})
    EXPECT_TRUE(Listed.count(T)) << T;

  const lmrtest::ToolResult Valid = lmrtest::RunTool("desktop-file-validate", {Source});
  EXPECT_EQ(Valid.exitCode, 0) << Valid.out << Valid.err;
  EXPECT_EQ(Valid.out + Valid.err, "");

  // A program folder as the build lays it out, its program a stand-in that
  // notes the arguments it was started with.
  lmrtest::TempDir Dir;
  const std::string Folder = Dir.file("bin"), Noted = Dir.file("started-with");
  std::filesystem::create_directories(Folder);
  std::filesystem::copy_file(Source, Folder + "/morvalmr.desktop");
  std::filesystem::copy_file(lmrtest::SourceDir() + "/data/MorvaLMR.ico", Folder + "/MorvaLMR.ico");
  // iedump makes the icon's PNG; the link keeps it beside its codec library.
  std::filesystem::create_symlink(LMR_IEDUMP_PROGRAM, Folder + "/iedump");
  lmrtest::WriteFileBytes(Folder + "/MorvaLMR", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + Noted + "\n");
  std::filesystem::permissions(Folder + "/MorvaLMR", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  const std::string Data = Dir.file("share"), Config = Dir.file("config");
  std::filesystem::create_directories(Config);
  const std::string Env = "XDG_DATA_HOME=" + Data;
  const lmrtest::ToolResult Installed =
      lmrtest::RunTool("/usr/bin/env", {Env, lmrtest::SourceDir() + "/scripts/install-desktop", Folder});
  ASSERT_EQ(Installed.exitCode, 0) << Installed.out << Installed.err;
  const std::string Placed = Data + "/applications/morvalmr.desktop";
  const std::string Text = TextOf(Placed);
  EXPECT_NE(Text.find("\nExec=" + Folder + "/MorvaLMR %f\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("\nTryExec=" + Folder + "/MorvaLMR\n"), std::string::npos) << Text;
  EXPECT_EQ(lmrtest::RunTool("desktop-file-validate", {Placed}).exitCode, 0);
  const std::string Icon = Data + "/icons/hicolor/48x48/apps/morvalmr.png";
  EXPECT_EQ(lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%m %wx%h", Icon}).out, "PNG 48x48");

  // The default application for JPEG, and a photo opened through it: the
  // desktop's generic opener takes that road for a graphical session, which
  // a display name says (it is not connected to).
  const std::vector<std::string> Desktop = {"-u", "DISPLAY", Env, "XDG_CONFIG_HOME=" + Config, "XDG_CURRENT_DESKTOP=",
                                            "DESKTOP_SESSION=", "KDE_FULL_SESSION=", "GNOME_DESKTOP_SESSION_ID=",
                                            "WAYLAND_DISPLAY=lmr-no-display"};
  auto Run = [&](std::vector<std::string> Args) {
    Args.insert(Args.begin(), Desktop.begin(), Desktop.end());
    return lmrtest::RunTool("/usr/bin/env", Args);
  };
  ASSERT_EQ(Run({"xdg-mime", "default", "morvalmr.desktop", "image/jpeg"}).exitCode, 0);
  EXPECT_EQ(Run({"xdg-mime", "query", "default", "image/jpeg"}).out, "morvalmr.desktop\n");
  const std::string Photo = Dir.file("photo.jpg");
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "8x8", "xc:red", Photo});
  const lmrtest::ToolResult Opened2 = Run({"xdg-open", Photo});
  EXPECT_EQ(Opened2.exitCode, 0) << Opened2.err;
  EXPECT_EQ(TextOf(Noted), Photo + "\n");
}
