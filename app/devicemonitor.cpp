#include "devicemonitor.h"

#include <QApplication>
#include <QSocketNotifier>

#include <libudev.h>

TDeviceChangeMonitor::TDeviceChangeMonitor(std::function<void()> OnChange, int QuietMs, QObject* Owner)
    : QObject(Owner), fOnChange(std::move(OnChange)) {
  fQuiet.setSingleShot(true);
  fQuiet.setInterval(QuietMs);
  connect(&fQuiet, &QTimer::timeout, this, &TDeviceChangeMonitor::Fire);
  fUdev = udev_new();
  if (!fUdev) return;
  fMonitor = udev_monitor_new_from_netlink(fUdev, "udev");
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
  delete fNotifier;
  if (fMonitor) udev_monitor_unref(fMonitor);
  if (fUdev) udev_unref(fUdev);
}

void TDeviceChangeMonitor::NoteChange() { fQuiet.start(); }

void TDeviceChangeMonitor::Fire() {
  // A modal window runs its own loop over the main window's state: wait.
  if (QApplication::activeModalWidget()) {
    fQuiet.start();
    return;
  }
  if (fOnChange) fOnChange();
}
