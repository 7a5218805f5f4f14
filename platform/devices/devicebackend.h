// The interface every device backend offers to TIEPortableDevices, and the
// helpers the backends share. A backend owns its connections; its calls may
// come from several threads and serialise themselves per device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "portabledevices.h"

// Receives content bytes in order; answers false to stop the transfer.
using TIEDeviceSink = std::function<bool(const uint8_t* Data, size_t Size)>;

class TIEDeviceBackend {
public:
  virtual ~TIEDeviceBackend() = default;
  // The start of every device ID of this backend ("mtp:", "vol:").
  virtual std::string Prefix() const = 0;
  // The devices reachable now. False with Error when the source itself failed.
  virtual bool Enumerate(std::vector<TIEPortableDevice>& Devices, std::string& Error) = 0;
  // A text naming the reachable devices without opening any.
  virtual std::string SetKey() = 0;
  // The objects directly inside FolderID ("" is the root), in device order.
  // Objects whose name cannot be a file name are left out.
  virtual bool List(const std::string& DeviceID, const std::string& FolderID, std::vector<TIEWPDObject>& Objects,
                    std::string& Error) = 0;
  // One object's record.
  virtual bool Stat(const std::string& DeviceID, const std::string& ObjectID, TIEWPDObject& Object,
                    std::string& Error) = 0;
  // The folder holding ObjectID ("" for the root).
  virtual bool Parent(const std::string& DeviceID, const std::string& ObjectID, std::string& ParentID,
                      std::string& Error) = 0;
  // Streams the content of a file to Sink. False with Error on failure,
  // including a Sink that stopped.
  virtual bool Read(const std::string& DeviceID, const std::string& ObjectID, const TIEDeviceSink& Sink,
                    std::string& Error) = 0;
  // Copies the content of a file of Size bytes (as Stat gave it) straight
  // into the open file Fd, for backends that can do it without passing the
  // bytes through the caller; false with Error on failure, also when the
  // content turns out not to have Size bytes. Only called when
  // CanCopyToFile() is true.
  virtual bool CanCopyToFile() const { return false; }
  virtual bool CopyToFile(const std::string& DeviceID, const std::string& ObjectID, uint64_t Size, int Fd,
                          std::string& Error) {
    Error = "not supported";
    return false;
  }
  // The device's own thumbnail of an object; false when it has none (or
  // cannot deliver it) and the caller falls back to the content.
  virtual bool Thumbnail(const std::string& DeviceID, const std::string& ObjectID, std::vector<uint8_t>& Data,
                         int64_t Bound) = 0;
  // Deletes one file or one empty folder.
  virtual bool Delete(const std::string& DeviceID, const std::string& ObjectID, std::string& Error) = 0;
};

// A device's name for an object made into one file-name component: the part
// after the last "/", invalid UTF-8 replaced by U+FFFD. "" when nothing
// usable remains ("", "." or "..").
std::string IEDeviceFileName(const std::string& Name);

// Sets Error to Reason; answers false, so a failure reads
// `return IEDeviceFail(Error, "...")`.
inline bool IEDeviceFail(std::string& Error, std::string Reason) {
  Error = std::move(Reason);
  return false;
}

// Seconds since 1970 (UTC) as local TDateTime.
TDateTime IEUnixToDateTime(int64_t Seconds);
