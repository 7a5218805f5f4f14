// The device-change monitor: its sources and the device-set comparison.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <filesystem>

#include "devicemonitor.h"
#include "testsupport.h"

namespace {

void Wait(int Ms) {
  QElapsedTimer T;
  T.start();
  while (T.elapsed() < Ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TDeviceChangeSources Quiet() {
  TDeviceChangeSources S;
  S.Udev = false;
  S.MountInfo.clear();
  return S;
}

TEST(DeviceChangeMonitor, ReportsOnlyChangesOfTheDeviceSet) {
  std::string Set = "phone";
  int Calls = 0;
  TDeviceChangeMonitor Monitor([&] { ++Calls; }, 20, nullptr, [&] { return Set; }, Quiet());
  Wait(10);
  Monitor.NoteChange();  // something else was plugged in: the same devices
  Wait(80);
  EXPECT_EQ(Calls, 0);
  Set = "phone\ncard";
  Monitor.NoteChange();
  Wait(80);
  EXPECT_EQ(Calls, 1);
  Monitor.NoteChange();
  Wait(80);
  EXPECT_EQ(Calls, 1);
  Set = "";
  Monitor.NoteChange();
  Wait(80);
  EXPECT_EQ(Calls, 2);
}

TEST(DeviceChangeMonitor, SeesDesktopMountsComeAndGo) {
  lmrtest::TempDir Gvfs;
  TDeviceChangeSources S = Quiet();
  S.GvfsDir = Gvfs.path();
  S.GvfsPollMs = 30;
  int Calls = 0;
  TDeviceChangeMonitor Monitor([&] { ++Calls; }, 20, nullptr, {}, S);
  Wait(100);
  EXPECT_EQ(Calls, 0);
  std::filesystem::create_directory(Gvfs.file("mtp:host=Phone"));
  Wait(150);
  EXPECT_EQ(Calls, 1);
  std::filesystem::remove(Gvfs.file("mtp:host=Phone"));
  Wait(150);
  EXPECT_EQ(Calls, 2);
}

}  // namespace
