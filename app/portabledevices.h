// TIEPortableDevices: access to portable devices (cameras, phones, media
// players). This build has no device backend yet: every enumeration fails
// with a reason (LastError) and no device is listed; Available() tells the
// callers that there is nothing to ask.
#pragma once

#include <string>

class TIEPortableDevices {
public:
  bool Available() const { return false; }
  bool HideEmptyDevices = false;
  bool RefreshDevices();
  int DeviceCount() const { return 0; }
  std::string LastError() const { return fLastError; }

private:
  std::string fLastError;
};
