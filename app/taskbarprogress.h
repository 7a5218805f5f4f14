// The program's progress on the task bar (launcher entry): the desktop shell
// learns it through the com.canonical.Unity.LauncherEntry D-Bus signal.
// Without a session bus, or with a shell that does not listen, nothing
// happens.
#pragma once

#include <QString>

enum TTaskbarProgressState { tbpsNone, tbpsNormal };

class TTaskbar {
public:
  // DesktopId: the program's desktop file name ("morvalmr.desktop").
  explicit TTaskbar(const QString& DesktopId);

  int ProgressMaxValue = 100;
  void SetProgressValue(int Value);
  void SetProgressState(TTaskbarProgressState State);
  int ProgressValue() const { return fValue; }
  TTaskbarProgressState ProgressState() const { return fState; }

private:
  void Send();
  QString fUri;
  int fValue = 0;
  TTaskbarProgressState fState = tbpsNone;
};
