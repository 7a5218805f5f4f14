// The device-change monitor: its sources and the device-set comparison.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <filesystem>

#include "devicemonitor.h"
#include "testsupport.h"

namespace {

// Runs the event loop for Ms: long enough for a call that should not come
// to come (the monitor waits 20 ms after a change before it compares).
void Wait(int Ms) {
  QElapsedTimer T;
  T.start();
  while (T.elapsed() < Ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Runs the event loop until Calls reaches N: on a busy machine the call can
// come late, so the test waits for it rather than for a fixed time (the cap
// only ends a test whose call never comes).
bool WaitForCalls(const int& Calls, int N) {
  QElapsedTimer T;
  T.start();
  while (Calls < N && T.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return Calls >= N;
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
  EXPECT_TRUE(WaitForCalls(Calls, 1));
  Monitor.NoteChange();
  Wait(80);
  EXPECT_EQ(Calls, 1);
  Set = "";
  Monitor.NoteChange();
  EXPECT_TRUE(WaitForCalls(Calls, 2));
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
  EXPECT_TRUE(WaitForCalls(Calls, 1));
  std::filesystem::remove(Gvfs.file("mtp:host=Phone"));
  EXPECT_TRUE(WaitForCalls(Calls, 2));
  Wait(100);
  EXPECT_EQ(Calls, 2);
}

}  // namespace
