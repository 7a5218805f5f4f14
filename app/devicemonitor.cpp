/*
 * Funnels three independent kinds of signal into one delayed callback on the event loop. Whatever
 * a source sees ends in NoteChange, which restarts the timer fQuiet; when that runs out, Fire
 * checks for a modal window and for a changed device set, then calls fOnChange. A source that
 * cannot be opened is left out and the others go on working.
 */
#include "devicemonitor.h"

#include <QApplication>
#include <QDir>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <libudev.h>

#include "platform/devices/mountdevices.h"

TDeviceChangeSources TDeviceChangeSources::System() {
  TDeviceChangeSources S;
  S.GvfsDir = TIEMountSources::System().GvfsDir;
  return S;
}

TDeviceChangeMonitor::TDeviceChangeMonitor(std::function<void()> OnChange, int QuietMs, QObject* Owner,
                                           std::function<std::string()> DeviceSet, TDeviceChangeSources Sources)
    : QObject(Owner), fOnChange(std::move(OnChange)), fDeviceSet(std::move(DeviceSet)), fSources(std::move(Sources)) {
  fQuiet.setSingleShot(true);
  fQuiet.setInterval(QuietMs);
  connect(&fQuiet, &QTimer::timeout, this, &TDeviceChangeMonitor::Fire);
  // The set as it is at start, taken once the event loop runs, so that the
  // first change is measured against it.
  if (fDeviceSet)
    QTimer::singleShot(0, this, [this] {
      // Fire may have stored a set before this runs. Taking a newer one here would count its
      // difference as already reported.
      if (fHaveSet) return;
      fLastSet = fDeviceSet();
      fHaveSet = true;
    });
  if (fSources.Udev) OpenUdev();
  if (!fSources.MountInfo.empty()) {
    // The mount table signals a change as a priority event on its file.
    fMountInfoFd = ::open(fSources.MountInfo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fMountInfoFd >= 0) {
      fMountNotifier = new QSocketNotifier(fMountInfoFd, QSocketNotifier::Exception, this);
      connect(fMountNotifier, &QSocketNotifier::activated, this, [this] { NoteChange(); });
    }
  }
  if (!fSources.GvfsDir.empty()) {
    fGvfsEntries = QDir(QString::fromStdString(fSources.GvfsDir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    fGvfsPoll.setInterval(fSources.GvfsPollMs);
    connect(&fGvfsPoll, &QTimer::timeout, this, &TDeviceChangeMonitor::PollGvfs);
    fGvfsPoll.start();
  }
}

void TDeviceChangeMonitor::OpenUdev() {
  fUdev = udev_new();
  if (!fUdev) return;
  fMonitor = udev_monitor_new_from_netlink(fUdev, "udev");
  // On failure fMonitor goes back to null, so Listening is false; fUdev stays for the destructor
  // to release.
  if (!fMonitor || udev_monitor_enable_receiving(fMonitor) < 0) {
    if (fMonitor) udev_monitor_unref(fMonitor);
    fMonitor = nullptr;
    return;
  }
  fNotifier = new QSocketNotifier(udev_monitor_get_fd(fMonitor), QSocketNotifier::Read, this);
  connect(fNotifier, &QSocketNotifier::activated, this, [this] {
    // Drain what is there; each device record is released at once.
    while (udev_device* D = udev_monitor_receive_device(fMonitor)) udev_device_unref(D);
    NoteChange();
  });
}

TDeviceChangeMonitor::~TDeviceChangeMonitor() {
  // The notifiers must go before the descriptors they watch are closed; left to QObject as
  // children, they would outlive them.
  delete fNotifier;
  delete fMountNotifier;
  if (fMountInfoFd >= 0) ::close(fMountInfoFd);
  if (fMonitor) udev_monitor_unref(fMonitor);
  if (fUdev) udev_unref(fUdev);
}

void TDeviceChangeMonitor::PollGvfs() {
  QStringList Now = QDir(QString::fromStdString(fSources.GvfsDir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
  if (Now == fGvfsEntries) return;
  fGvfsEntries = std::move(Now);
  NoteChange();
}

// Starting a running timer begins the interval anew: with 500 ms, changes at 0, 200 and 400 ms
// lead to one Fire at about 900 ms.
void TDeviceChangeMonitor::NoteChange() { fQuiet.start(); }

void TDeviceChangeMonitor::Fire() {
  // A modal window runs its own loop over the main window's state: wait.
  if (QApplication::activeModalWidget()) {
    fQuiet.start();
    return;
  }
  if (fDeviceSet) {
    std::string Set = fDeviceSet();
    // Without an earlier set there is nothing to compare with, so the change is reported.
    if (fHaveSet && Set == fLastSet) return;
    fHaveSet = true;
    fLastSet = std::move(Set);
  }
  if (fOnChange) fOnChange();
}
