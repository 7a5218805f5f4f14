// The backend of volumes the desktop mounted: memory cards and sticks under
// the user's media folders (from the mount table), and phones and cameras
// the desktop's virtual file system mounted (mtp:host=..., gphoto2:host=...).
// A device ID is "vol:" and the mount's folder; an object ID is the path of
// the object inside that folder ("" is the root). Every access stays inside
// the mount: IDs with "..", "." or empty parts are refused and no symbolic
// link is followed. Such volumes have no device thumbnails.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "devicebackend.h"

// Where the backend looks; the defaults are the system's, tests point them
// at their own folders.
struct TIEMountSources {
  std::string MountInfo = "/proc/self/mountinfo";
  // Folders whose mounts below them are volumes (with trailing "/").
  std::vector<std::string> VolumeRoots;
  // The virtual file system's mount folder ("" when there is none).
  std::string GvfsDir;
  // The system's places for the current user.
  static TIEMountSources System();
};

class TIEMountBackend : public TIEDeviceBackend {
public:
  TIEMountBackend() : TIEMountBackend(TIEMountSources::System()) {}
  explicit TIEMountBackend(TIEMountSources Sources) : fSources(std::move(Sources)) {}

  std::string Prefix() const override { return "vol:"; }
  bool Enumerate(std::vector<TIEPortableDevice>& Devices, std::string& Error) override;
  std::string SetKey() override;
  bool List(const std::string& DeviceID, const std::string& FolderID, std::vector<TIEWPDObject>& Objects,
            std::string& Error) override;
  bool Stat(const std::string& DeviceID, const std::string& ObjectID, TIEWPDObject& Object,
            std::string& Error) override;
  bool Parent(const std::string& DeviceID, const std::string& ObjectID, std::string& ParentID,
              std::string& Error) override;
  bool Read(const std::string& DeviceID, const std::string& ObjectID, const TIEDeviceSink& Sink,
            std::string& Error) override;
  bool CanCopyToFile() const override { return true; }
  bool CopyToFile(const std::string& DeviceID, const std::string& ObjectID, uint64_t Size, int Fd,
                  std::string& Error) override;
  bool Thumbnail(const std::string&, const std::string&, std::vector<uint8_t>&, int64_t) override { return false; }
  bool Delete(const std::string& DeviceID, const std::string& ObjectID, std::string& Error) override;

private:
  bool Scan(std::vector<TIEPortableDevice>& Devices, std::string& Error);
  // The mount folder of a device that is mounted now.
  bool MountOf(const std::string& DeviceID, std::string& Root, std::string& Error);

  TIEMountSources fSources;
  std::mutex fLock;
  std::vector<std::string> fKnownRoots;
};
