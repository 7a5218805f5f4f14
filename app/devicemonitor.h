// Device-node changes from udev, on the event loop: a burst of changes
// (a device plugged in makes several) is reported once, after a quiet time,
// and never while a modal window is open (then once it has closed).
#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

class QSocketNotifier;

class TDeviceChangeMonitor : public QObject {
  Q_OBJECT
public:
  explicit TDeviceChangeMonitor(std::function<void()> OnChange, int QuietMs = 500, QObject* Owner = nullptr);
  ~TDeviceChangeMonitor() override;
  // Whether the udev monitor could be opened.
  bool Listening() const { return fMonitor != nullptr; }
  // A change as udev reports it (also used by tests).
  void NoteChange();

private:
  void Fire();
  std::function<void()> fOnChange;
  struct udev* fUdev = nullptr;
  struct udev_monitor* fMonitor = nullptr;
  QSocketNotifier* fNotifier = nullptr;
  QTimer fQuiet;
};
