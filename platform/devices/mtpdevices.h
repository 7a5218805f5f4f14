// The MTP backend over libmtp. The library is reached only through a table
// of its functions, so that tests can serve it from a device model.
//
// One connection per device for the whole process: every TIEPortableDevices
// shares it (a device cannot be claimed twice), calls on it are serialised,
// and it is kept across enumerations until the device is gone. A device that
// cannot be opened (another program holds it) is not listed; a device
// without storage (a locked phone) has no objects.
//
// IDs: a device is "mtp:BUS-DEVNUM"; a storage "SID" and an object
// "SID/ITEM" (decimal numbers), the storages being the root's folders.
#pragma once

#include <libmtp.h>

#include <memory>

#include "devicebackend.h"

struct TIEMtpApi {
  void (*Init)();
  LIBMTP_error_number_t (*DetectRawDevices)(LIBMTP_raw_device_t** Devices, int* Count);
  LIBMTP_mtpdevice_t* (*OpenRawDeviceUncached)(LIBMTP_raw_device_t* Raw);
  void (*ReleaseDevice)(LIBMTP_mtpdevice_t* Device);
  int (*GetStorage)(LIBMTP_mtpdevice_t* Device, int SortBy);
  char* (*GetFriendlyname)(LIBMTP_mtpdevice_t* Device);
  char* (*GetManufacturername)(LIBMTP_mtpdevice_t* Device);
  char* (*GetModelname)(LIBMTP_mtpdevice_t* Device);
  LIBMTP_file_t* (*GetFilesAndFolders)(LIBMTP_mtpdevice_t* Device, uint32_t Storage, uint32_t Parent);
  LIBMTP_file_t* (*GetFilemetadata)(LIBMTP_mtpdevice_t* Device, uint32_t Item);
  void (*DestroyFile)(LIBMTP_file_t* File);
  int (*GetFileToHandler)(LIBMTP_mtpdevice_t* Device, uint32_t Item, MTPDataPutFunc Put, void* Private,
                          LIBMTP_progressfunc_t Progress, void const* ProgressData);
  int (*GetThumbnail)(LIBMTP_mtpdevice_t* Device, uint32_t Item, unsigned char** Data, unsigned int* Size);
  int (*DeleteObject)(LIBMTP_mtpdevice_t* Device, uint32_t Item);
  LIBMTP_error_t* (*GetErrorstack)(LIBMTP_mtpdevice_t* Device);
  void (*ClearErrorstack)(LIBMTP_mtpdevice_t* Device);
};

// The table of the linked libmtp.
const TIEMtpApi& IEMtpLibraryApi();

// The process-wide backend over Api (one per table).
std::shared_ptr<TIEDeviceBackend> IEMtpBackend(const TIEMtpApi& Api);
