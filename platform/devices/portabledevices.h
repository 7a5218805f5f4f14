// TIEPortableDevices: access to portable devices (phones, cameras, media
// players, memory cards) through several backends behind one interface: MTP
// devices over libmtp and volumes mounted by the desktop. Device and object
// IDs are opaque strings; a device ID starts with its backend's prefix.
//
// Each object keeps its own device list and current object list; two objects
// (the main window keeps one for folder navigation and one for file lists)
// share the backends and, through them, one connection per device. One object
// is used from one thread at a time; calls that reach a device are serialised
// by its connection, so two objects may be used from two threads.
//
// Copies never replace a file and never leave a partial one; in-memory copies
// are bounded by the limits record; deletion recurses only when asked. Every
// failure leaves its reason in LastError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/ielimitsrec.h"
#include "platform/rtl/rtlstreams.h"

using TDateTime = double;  // days since 30 December 1899, local time

// A device as enumerated.
struct TIEPortableDevice {
  std::string ID;
  std::string FriendlyName;
  std::string Description;
  std::string Manufacturer;
  int DeviceType = 0;     // one of TIEWPDDeviceType
  bool IsDrive = false;   // a disk volume (memory card, stick) rather than a device
};

enum TIEWPDDeviceType { iewdtGeneric = 0, iewdtPhone = 1, iewdtCamera = 2, iewdtVolume = 3 };

enum TIEWPDObjectType { iewFile, iewFolder };

// One object of a device: a file or a folder.
struct TIEWPDObject {
  std::string ID;            // empty for "no object" (an index or ID not found)
  std::string FriendlyName;  // the name the device shows
  std::string Filename;      // a single file-name component, valid UTF-8, never "", "." or ".."
  std::string Path;          // the folder of the object inside the device, when the backend knows it
  TIEWPDObjectType ObjectType = iewFile;
  bool IsHidden = false;
  bool IsSystem = false;
  TDateTime DateCreated = 0;
  TDateTime DateModified = 0;
  uint64_t SizeBytes = 0;
};

// Which objects a navigation keeps.
enum TIEWPDObjectKinds { iewkFiles = 1, iewkFolders = 2, iewkFilesAndFolders = 3 };

class TIEDeviceBackend;

class TIEPortableDevices {
public:
  // Uses the process-wide backends (IEPortableDeviceBackends).
  TIEPortableDevices();
  // Uses exactly these backends.
  explicit TIEPortableDevices(std::vector<std::shared_ptr<TIEDeviceBackend>> Backends);
  ~TIEPortableDevices();

  // Bounds the in-memory copies (MaxInMemoryCopy) and the folder depth of
  // walks (MaxNesting).
  TIELimits Limits = TIELimits::FromEnvironment();
  // With this set, RefreshDevices leaves out devices without any object.
  bool HideEmptyDevices = false;

  // Enumerates the devices afresh. False only when every backend failed.
  bool RefreshDevices();
  int DeviceCount() const { return (int)fDevices.size(); }
  // The device at Index; an empty record (ID "") when out of range.
  TIEPortableDevice Devices(int Index) const;
  int DeviceIDToIndex(const std::string& DeviceID) const;

  // Makes FolderID ("" is the device's root) of DeviceID the active folder
  // and its objects of the given kinds the current object list, in device
  // order; with IncludeSubFolders the objects of every folder below follow
  // their folder. False (lists unchanged) when the folder cannot be read.
  bool NavigateToFolderID(const std::string& DeviceID, const std::string& FolderID, bool IncludeSubFolders = false,
                          TIEWPDObjectKinds Kinds = iewkFilesAndFolders);
  // Moves to the parent of the active folder with the last navigation's
  // options. False at the root or when the parent cannot be read.
  bool NavigateToParent();
  bool CanNavigateToParent() const { return !fActiveDevice.empty() && !fActiveFolder.empty(); }
  const std::string& ActiveDeviceID() const { return fActiveDevice; }
  const std::string& ActiveFolderID() const { return fActiveFolder; }

  // The current object list.
  int ObjectCount() const { return (int)fObjects.size(); }
  // The object at Index; an empty record (ID "") when out of range.
  TIEWPDObject Objects(int Index) const;
  TIEWPDObject GetObjects(int Index) const { return Objects(Index); }
  int ObjectIDToIndex(const std::string& ObjectID) const;
  // By ID: looked up in the current list, else asked of the active device.
  bool ObjectIsFolder(const std::string& ObjectID);
  bool ObjectIsFolder(int Index);

  // Replaces the current object list by the files below FolderID ("" is the
  // root) of the active device whose extension fits Mask ("*.jpg;*.png",
  // case-insensitive; "" or "*" or "*.*" fit every file), descending
  // MaxDepth folder levels (0: the folder itself). The active folder stays.
  bool FindFilesOfType(const std::string& FolderID, const std::string& Mask, int MaxDepth = 0);

  // Copies an object's content (Thumbnail: the device's thumbnail of it,
  // else the whole content) into Stream, which is emptied first and left at
  // position 0. The content must have exactly the object's size and fit the
  // in-memory bound; on failure the stream is left empty.
  bool CopyStreamFromDevice(const std::string& DeviceID, const std::string& ObjectID, TStream& Stream,
                            bool Thumbnail = false);
  // Writes an object's content to the new file Destination: streamed to a
  // temporary name in its folder, flushed, then renamed without replacing;
  // an existing Destination fails the copy and stays as it was, and a
  // failure leaves no file. With Move the object is deleted on the device
  // (never recursively) once the copy is on disk with the object's size.
  bool CopyFileFromDevice(const std::string& DeviceID, const std::string& ObjectID, const std::string& Destination,
                          bool Thumbnail = false, bool Move = false);
  // Deletes an object. A folder that holds objects is deleted only with
  // DeleteSubObjects. Answers 0 on success, a negative value on failure;
  // ResultText is "" or the reason.
  int DeleteFromDevice(const std::string& DeviceID, const std::string& ObjectID, bool DeleteSubObjects,
                       std::string& ResultText);

  // The friendly name of an object ("" when not found) and of a device.
  std::string LookupObjectFriendlyName(const std::string& DeviceID, const std::string& ObjectID);
  std::string LookupDeviceFriendlyName(const std::string& DeviceID) const;

  const std::string& LastError() const { return fLastError; }

private:
  TIEDeviceBackend* BackendOf(const std::string& DeviceID);
  bool Fail(const std::string& Reason);
  bool ListInto(TIEDeviceBackend& B, const std::string& DeviceID, const std::string& FolderID, int Depth, int MaxDepth,
                const std::vector<std::string>& Extensions, TIEWPDObjectKinds Kinds, std::vector<TIEWPDObject>& Out);
  bool ReadObject(const std::string& DeviceID, const std::string& ObjectID, bool Thumbnail, int64_t Bound,
                  const std::function<bool(const uint8_t*, size_t)>& Sink);
  // A file copy the backend makes itself (Handled false: it cannot).
  bool CopyWithinBackend(const std::string& DeviceID, const std::string& ObjectID, int Fd, bool& Handled);
  bool DeleteTree(TIEDeviceBackend& B, const std::string& DeviceID, const std::string& ObjectID, int Depth);

  std::vector<std::shared_ptr<TIEDeviceBackend>> fBackends;
  std::vector<TIEPortableDevice> fDevices;
  std::vector<TIEWPDObject> fObjects;
  std::string fActiveDevice, fActiveFolder;
  bool fIncludeSubFolders = false;
  TIEWPDObjectKinds fKinds = iewkFilesAndFolders;
  std::string fLastError;
};

// The backends every default-made TIEPortableDevices uses: libmtp and the
// desktop's mounted volumes. Tests replace them before the objects are made.
std::vector<std::shared_ptr<TIEDeviceBackend>>& IEPortableDeviceBackends();

// A short text that changes whenever the set of reachable devices changes
// (cheap: no device is opened); the change monitor compares it.
std::string IEPortableDeviceSetKey();
