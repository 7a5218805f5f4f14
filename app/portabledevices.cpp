/*
 * A refresh only records the reason that LastError() then returns.
 */
#include "portabledevices.h"

bool TIEPortableDevices::RefreshDevices() {
  fLastError = "no portable-device backend in this build";
  return false;
}
