// The copy and move dialog on the devices tab: the selected thumbnails stand
// for objects of the device's file list, which are copied into the target
// folder and, for a move, deleted on the device afterwards.
#include <sys/stat.h>

#include <QListWidget>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "derorirfoldermview.h"
#include "devicebackend.h"
#include "fMulti.h"
#include "frmMainLMR.h"
#include "portabledevices.h"
#include "uiforms.h"

namespace fs = std::filesystem;

TMultiRunResult MultiTransferDeviceObjects(TIEPortableDevices& Device, const std::string& DeviceID,
                                           const std::vector<TIEWPDObject>& Objects, const std::string& Folder,
                                           bool Move, const std::function<void(int Steps)>& Progress) {
  TMultiRunResult R;
  // The first failure is the one reported; it ends its phase.
  // The English reason stays for the log; the key and the detail give the
  // box its text in the user's language.
  auto Fail = [&R](const std::string& Item, const std::string& Reason, const std::string& Key = {},
                   const std::string& Detail = {}) {
    if (R.Failed()) return;
    R.FailedFile = Item;
    R.Reason = Reason;
    R.ReasonKey = Key;
    R.Detail = Detail;
  };
  if (TMultiReason P = MultiPrepareFolderReason(Folder); !P.Reason.empty()) {
    Fail(Folder, P.Text());
    R.ReasonKey = P.Key;
    R.Detail = P.Detail;
    return R;
  }
  int Steps = 0;
  auto Step = [&] {
    if (Progress) Progress(++Steps);
  };
  struct TCopy {
    const TIEWPDObject* Object;
    std::string Target;
  };
  std::vector<TCopy> Copied;
  for (const TIEWPDObject& O : Objects) {
    if (O.ID.empty() || O.ObjectType == iewFolder) continue;  // neither copied nor counted
    // Only the last component of the device's name, never "", "." or "..".
    const std::string Name = IEDeviceFileName(O.Filename);
    if (Name.empty()) {
      Fail(O.Filename, "the object has no name that can be a file name", "MsgMultiDeviceNoName");
      break;
    }
    const std::string Target = (fs::path(Folder) / Name).string();
    std::error_code EC;
    if (fs::exists(fs::symlink_status(Target, EC))) {
      Fail(Name, "a file of this name exists in the target folder", "MsgMultiNameTaken", Target);
      break;
    }
    if (!Device.CopyFileFromDevice(DeviceID, O.ID, Target)) {
      Fail(Name, Device.LastError(), Move ? "MsgMultiMoveError" : "MsgMultiCopyError", Device.LastError());
      break;
    }
    Copied.push_back({&O, Target});
    if (!Move) ++R.Done;
    Step();
  }
  if (!Move) return R;
  for (const TCopy& C : Copied) {
    // Deleted only once its copy is on disk with the size the device gave.
    struct stat St;
    if (::stat(C.Target.c_str(), &St) != 0 || !S_ISREG(St.st_mode) || (uint64_t)St.st_size != C.Object->SizeBytes) {
      Fail(C.Object->Filename,
           "the copy does not have the object's size of " + std::to_string(C.Object->SizeBytes) +
               " bytes; the object stays on the device",
           "MsgMultiDeviceSize", std::to_string(C.Object->SizeBytes));
      break;
    }
    std::string Why;
    if (Device.DeleteFromDevice(DeviceID, C.Object->ID, false, Why) < 0) {
      const std::string Reason = Why.empty() ? Device.LastError() : Why;
      Fail(C.Object->Filename, Reason, "MsgMultiMoveError", Reason);
      break;
    }
    ++R.Done;
    Step();
  }
  return R;
}

std::vector<TIEWPDObject> TfMulti::DeviceItems() const {
  std::vector<TIEWPDObject> R;
  if (!M.fPortableDevicesFile) return R;
  // A thumbnail's image ID is its object's index; an ID out of range gives
  // no object.
  for (int Index : M.iefmvMain->MultiSelectedImages()) {
    const int ID = M.iefmvMain->ImageID(Index);
    if (ID >= 0) R.push_back(M.fPortableDevicesFile->Objects(ID));
  }
  return R;
}

TMultiRunResult TfMulti::RunDevices(const std::string& Folder, bool Move, const std::function<void(int)>& Progress) {
  TMultiRunResult R = MultiTransferDeviceObjects(*M.fPortableDevicesFile, M.SelectedDeviceID(), DeviceItems(), Folder, Move, Progress);
  if (Move) ReReadDeviceFolder();
  return R;
}

// After a move the folder is listed again from the device (removing the
// moved lines alone would leave the lines and the list's objects apart):
// the file list, the thumbnails and the counts are rebuilt as the devices
// tab lists a folder. A folder that cannot be read leaves them empty.
void TfMulti::ReReadDeviceFolder() { M._FillDeviceObjects(M.fPortableDevicesFile->ActiveFolderID()); }
