// An in-process model of MTP devices served through the backend's libmtp
// function table: storages, folders, files with thumbnails, byte counters
// and faults.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/devices/mtpdevices.h"

struct TFakeObject {
  uint32_t Id = 0;
  uint32_t Storage = 0;
  uint32_t Parent = 0;  // 0: the storage's root
  std::string Name;
  bool Folder = false;
  std::string Content;
  std::string Thumb;              // "" when the device has no thumbnail of it
  int64_t DeclaredSize = -1;      // the size the device reports (-1: the true one)
};

struct TFakeDevice {
  TFakeDevice();
  uint64_t Serial;  // tells a device from one made after a reset
  uint32_t Bus = 1;
  uint8_t DevNum = 5;
  std::string Friendly = "Fake Phone", Maker = "Maker", Model = "Model X";
  std::vector<std::pair<uint32_t, std::string>> Storages{{65537, "Internal storage"}};
  std::deque<TFakeObject> Objects;
  bool Attached = true;
  bool Busy = false;             // held by another program: cannot be opened
  bool StorageIdsOnly = false;   // the storages' properties cannot be read (their IDs can)
  int64_t FailAfter = -1;        // a transfer fails after this many bytes
  int64_t DisconnectAfter = -1;  // the device is unplugged after this many bytes
  bool FailDelete = false;
  // Counters.
  int64_t ContentBytes = 0, ThumbBytes = 0;
  int Opens = 0, Releases = 0, Deletes = 0;
  // Transfers running at once, and the most seen (calls must be serialised).
  std::atomic<int> InFlight{0}, MostInFlight{0};

  uint32_t Add(uint32_t Parent, const std::string& Name, bool Folder, const std::string& Content = {},
               const std::string& Thumb = {});
  TFakeObject* Find(uint32_t Id);
};

// The model every fake call reads. Reset() empties it.
struct TFakeMtp {
  std::deque<TFakeDevice> Devices;
  void Reset() { Devices.clear(); }
};
extern TFakeMtp FakeMtp;

// A fresh copy of the fake's table: each copy gets its own process-wide
// backend (and so its own connections), which keeps tests apart.
const TIEMtpApi& NewFakeMtpApi();
