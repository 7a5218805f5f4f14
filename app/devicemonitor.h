// Device changes on the event loop, from three sources: udev (devices
// plugged in or out), the mount table (volumes mounted or unmounted, seen
// through its priority-poll event) and the desktop's virtual file system
// folder (phones and cameras it mounts), looked at every two seconds. A
// burst of changes (a device plugged in makes several) is reported once,
// after a quiet time, and never while a modal window is open (then once it
// has closed). With a device-set function, a change is reported only when
// the set it names differs from the one last reported.
#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <string>

class QSocketNotifier;

// Where the monitor looks; tests point it at their own files.
struct TDeviceChangeSources {
  bool Udev = true;
  std::string MountInfo = "/proc/self/mountinfo";  // "" for none
  std::string GvfsDir;                             // "" for none
  int GvfsPollMs = 2000;
  static TDeviceChangeSources System();
};

class TDeviceChangeMonitor : public QObject {
  Q_OBJECT
public:
  explicit TDeviceChangeMonitor(std::function<void()> OnChange, int QuietMs = 500, QObject* Owner = nullptr,
                                std::function<std::string()> DeviceSet = {},
                                TDeviceChangeSources Sources = TDeviceChangeSources::System());
  ~TDeviceChangeMonitor() override;
  // Whether the udev monitor could be opened.
  bool Listening() const { return fMonitor != nullptr; }
  // A change as a source reports it (also used by tests).
  void NoteChange();

private:
  void Fire();
  void OpenUdev();
  void PollGvfs();
  std::function<void()> fOnChange;
  std::function<std::string()> fDeviceSet;
  TDeviceChangeSources fSources;
  struct udev* fUdev = nullptr;
  struct udev_monitor* fMonitor = nullptr;
  QSocketNotifier* fNotifier = nullptr;
  int fMountInfoFd = -1;
  QSocketNotifier* fMountNotifier = nullptr;
  QTimer fGvfsPoll;
  QStringList fGvfsEntries;
  bool fHaveSet = false;
  std::string fLastSet;
  QTimer fQuiet;
};
