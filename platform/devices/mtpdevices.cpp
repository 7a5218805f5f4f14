/*
 * Lists and reads MTP devices through a table of libmtp functions. Enumerate detects the attached
 * devices, opens the new ones and keeps the connections in a map; the other calls look a device up
 * there, so a device has to be enumerated before it can be used. Two locks take part: fLock guards
 * the map and detection, and each connection's own lock serialises the library calls on it. A
 * lookup releases fLock before the connection is locked, so a long transfer on one device does not
 * hold up the others. Failures are read from the library's error stack, which is cleared before
 * most requests so that old errors are not blamed on new calls.
 */
#include "mtpdevices.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/rtl/sysutils.h"

namespace {

// One open device. The library handle is released with the last reference,
// so a call in progress keeps its device alive across an enumeration.
struct TConnection {
  // Not owned; it must outlive the connection, whose destructor still calls through it.
  const TIEMtpApi* Api;
  LIBMTP_mtpdevice_t* Device;
  std::mutex Lock;  // serialises every call on Device
  std::string FriendlyName, Manufacturer, Model;

  ~TConnection() { Api->ReleaseDevice(Device); }
};

// Takes ownership of a string the library allocated: copies it and frees it. Null becomes "".
std::string TakeString(char* S) {
  std::string Out = S ? S : "";
  std::free(S);
  return Out;
}

// Bus 1 and device number 5 give "mtp:1-5". The ID names the place of attachment, not the device,
// so a phone plugged in again may get another ID.
std::string DeviceKey(const LIBMTP_raw_device_t& Raw) {
  return "mtp:" + IntToStr(Raw.bus_location) + "-" + IntToStr(Raw.devnum);
}

// "SID" or "SID/ITEM"; false for anything else.
bool ParseObjectID(const std::string& ID, uint32_t& Storage, uint32_t& Item, bool& HasItem) {
  auto Number = [](const std::string& S, uint32_t& V) {
    // Ten digits are enough for any 32-bit number and keep std::stoull from overflowing.
    // 4294967296 also has ten digits; the comparison with 0xFFFFFFFF below refuses it.
    if (S.empty() || S.size() > 10 || S.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long long N = std::stoull(S);
    V = (uint32_t)N;
    return N <= 0xFFFFFFFFull;
  };
  const size_t Slash = ID.find('/');
  HasItem = Slash != std::string::npos;
  if (!HasItem) return Number(ID, Storage);
  // "65537/12" gives storage 65537 and item 12. "65537/" fails on the empty number and "1/2/3" on
  // the slash left in "2/3".
  return Number(ID.substr(0, Slash), Storage) && Number(ID.substr(Slash + 1), Item);
}

class TMtpBackend : public TIEDeviceBackend {
public:
  explicit TMtpBackend(const TIEMtpApi& Api) : fApi(Api) { fApi.Init(); }

  std::string Prefix() const override { return "mtp:"; }

  bool Enumerate(std::vector<TIEPortableDevice>& Devices, std::string& Error) override {
    Devices.clear();
    // Held through detection and opening, so lookups from other threads wait until the new map is
    // in place. When detection fails, the existing connections stay as they are.
    std::lock_guard<std::mutex> Hold(fLock);
    std::vector<LIBMTP_raw_device_t> Raw;
    if (!Detect(Raw, Error)) return false;
    std::map<std::string, std::shared_ptr<TConnection>> Kept;
    for (auto& R : Raw) {
      const std::string ID = DeviceKey(R);
      // A device that is already connected keeps its connection; only IDs not seen before are
      // opened.
      auto C = fConnections.count(ID) ? fConnections[ID] : Open(R);
      if (!C) continue;  // held by another program
      Kept[ID] = C;
      TIEPortableDevice D;
      D.ID = ID;
      D.FriendlyName = !C->FriendlyName.empty() ? C->FriendlyName : C->Model;
      D.Description = C->Model;
      D.Manufacturer = C->Manufacturer;
      D.DeviceType = iewdtPhone;
      Devices.push_back(std::move(D));
    }
    // Devices no longer attached are released (when no call still uses them).
    fConnections = std::move(Kept);
    return true;
  }

  std::string SetKey() override {
    std::lock_guard<std::mutex> Hold(fLock);
    std::vector<LIBMTP_raw_device_t> Raw;
    std::string Key;
    // On failure Detect has put its error text into Key, which then serves as the key. On success
    // it leaves Key empty for the loop below. Devices that cannot be opened count here too,
    // although Enumerate leaves them out.
    if (!Detect(Raw, Key)) return Key;
    for (auto& R : Raw) Key += DeviceKey(R) + "\n";
    return Key;
  }

  bool List(const std::string& DeviceID, const std::string& FolderID, std::vector<TIEWPDObject>& Objects,
            std::string& Error) override {
    Objects.clear();
    auto C = Connection(DeviceID, Error);
    if (!C) return false;
    std::lock_guard<std::mutex> Hold(C->Lock);
    if (FolderID.empty()) return ListStorages(*C, Objects, Error);
    uint32_t Storage = 0, Item = 0;
    bool HasItem = false;
    if (!ParseObjectID(FolderID, Storage, Item, HasItem)) return BadID(FolderID, Error);
    fApi.ClearErrorstack(C->Device);
    // A storage ID alone asks for the top level of that storage, which the library names by a
    // special parent value rather than by an item number.
    LIBMTP_file_t* Files = fApi.GetFilesAndFolders(C->Device, Storage, HasItem ? Item : LIBMTP_FILES_AND_FOLDERS_ROOT);
    while (Files) {
      TIEWPDObject O;
      if (Record(*Files, O)) Objects.push_back(std::move(O));
      // DestroyFile frees this one record together with its link, so the next pointer is fetched
      // first.
      LIBMTP_file_t* Next = Files->next;
      fApi.DestroyFile(Files);
      Files = Next;
    }
    // An empty answer is an empty folder unless the library noted an error.
    return !TakeErrors(*C, Error);
  }

  bool Stat(const std::string& DeviceID, const std::string& ObjectID, TIEWPDObject& Object,
            std::string& Error) override {
    auto C = Connection(DeviceID, Error);
    if (!C) return false;
    std::lock_guard<std::mutex> Hold(C->Lock);
    uint32_t Storage = 0, Item = 0;
    bool HasItem = false;
    if (!ParseObjectID(ObjectID, Storage, Item, HasItem)) return BadID(ObjectID, Error);
    // A storage is not an item and has no file metadata; its record is looked up in the storage
    // list instead. A device that lists no storage therefore answers that the ID is not one of its
    // objects.
    if (!HasItem) {
      std::vector<TIEWPDObject> Storages;
      if (!ListStorages(*C, Storages, Error)) return false;
      for (auto& S : Storages)
        if (S.ID == ObjectID) {
          Object = S;
          return true;
        }
      return BadID(ObjectID, Error);
    }
    fApi.ClearErrorstack(C->Device);
    LIBMTP_file_t* File = fApi.GetFilemetadata(C->Device, Item);
    // The library finds an item by its number alone. Comparing the storage makes sure that an ID
    // with the right item but the wrong storage is refused.
    const bool Ok = File && File->storage_id == Storage && Record(*File, Object);
    if (File) fApi.DestroyFile(File);
    // The library's own error texts come first; without any, the ID is reported as unknown.
    if (!Ok && !TakeErrors(*C, Error)) BadID(ObjectID, Error);
    return Ok;
  }

  bool Parent(const std::string& DeviceID, const std::string& ObjectID, std::string& ParentID,
              std::string& Error) override {
    uint32_t Storage = 0, Item = 0;
    bool HasItem = false;
    if (!ParseObjectID(ObjectID, Storage, Item, HasItem)) return BadID(ObjectID, Error);
    // The parent of a storage is the device's root, which is known without asking the device.
    if (!HasItem) {
      ParentID.clear();
      return true;
    }
    auto C = Connection(DeviceID, Error);
    if (!C) return false;
    std::lock_guard<std::mutex> Hold(C->Lock);
    fApi.ClearErrorstack(C->Device);
    LIBMTP_file_t* File = fApi.GetFilemetadata(C->Device, Item);
    if (!File) return TakeErrors(*C, Error) ? false : BadID(ObjectID, Error);
    const uint32_t Up = File->parent_id;
    fApi.DestroyFile(File);
    // An item 12 in storage 65537 whose parent is 7 gives "65537/7". A parent of 0 or the root
    // value means the item lies at the top, so the storage "65537" is its folder.
    ParentID = Up == 0 || Up == LIBMTP_FILES_AND_FOLDERS_ROOT ? IntToStr(Storage) : IntToStr(Storage) + "/" + IntToStr(Up);
    return true;
  }

  bool Read(const std::string& DeviceID, const std::string& ObjectID, const TIEDeviceSink& Sink,
            std::string& Error) override {
    uint32_t Item = 0;
    auto C = ItemConnection(DeviceID, ObjectID, Item, Error);
    if (!C) return false;
    std::lock_guard<std::mutex> Hold(C->Lock);
    fApi.ClearErrorstack(C->Device);
    struct TPut {
      const TIEDeviceSink* Sink;
      bool Stopped = false;
    } Put{&Sink};
    // The library takes a plain function pointer, so the lambda captures nothing and finds the
    // sink through Private. Put lives on this stack frame, which lasts until the transfer call
    // returns.
    const MTPDataPutFunc Handler = [](void*, void* Private, uint32_t Size, unsigned char* Data, uint32_t* Taken) {
      auto* P = static_cast<TPut*>(Private);
      *Taken = Size;
      if ((*P->Sink)(Data, Size)) return (uint16_t)LIBMTP_HANDLER_RETURN_OK;
      // Remembered separately so that Read can tell a stop by the sink from a refusal by the
      // device.
      P->Stopped = true;
      return (uint16_t)LIBMTP_HANDLER_RETURN_CANCEL;
    };
    if (fApi.GetFileToHandler(C->Device, Item, Handler, &Put, nullptr, nullptr) == 0 && !Put.Stopped) return true;
    if (!TakeErrors(*C, Error)) Error = Put.Stopped ? "the copy was stopped" : "the device refused the copy";
    return false;
  }

  bool Thumbnail(const std::string& DeviceID, const std::string& ObjectID, std::vector<uint8_t>& Data,
                 int64_t Bound) override {
    uint32_t Item = 0;
    std::string Error;
    auto C = ItemConnection(DeviceID, ObjectID, Item, Error);
    if (!C) return false;
    std::lock_guard<std::mutex> Hold(C->Lock);
    unsigned char* Bytes = nullptr;
    unsigned int Size = 0;
    // A negative Bound means no limit. With a Bound of 1000, a thumbnail of 1001 bytes counts as
    // none, and Data is left untouched.
    const bool Ok = fApi.GetThumbnail(C->Device, Item, &Bytes, &Size) == 0 && Bytes && Size > 0 &&
                    (Bound < 0 || (int64_t)Size <= Bound);
    if (Ok) Data.assign(Bytes, Bytes + Size);
    // The buffer is freed whether or not it was used; freeing null does nothing.
    std::free(Bytes);
    // This call has no way to report errors, so they are dropped here rather than left on the
    // stack.
    fApi.ClearErrorstack(C->Device);
    return Ok;
  }

  bool Delete(const std::string& DeviceID, const std::string& ObjectID, std::string& Error) override {
    TIEWPDObject O;
    // Gives the object's type and name, and fails early when the ID names nothing on the device.
    if (!Stat(DeviceID, ObjectID, O, Error)) return false;
    uint32_t Item = 0;
    auto C = ItemConnection(DeviceID, ObjectID, Item, Error);
    if (!C) return false;
    if (O.ObjectType == iewFolder) {
      // Devices delete a folder with everything in it: an object inside
      // makes this a deletion of more than the one object asked for.
      std::vector<TIEWPDObject> Inside;
      if (!List(DeviceID, ObjectID, Inside, Error)) return false;
      if (!Inside.empty()) return IEDeviceFail(Error, "the folder \"" + O.Filename + "\" is not empty");
    }
    // The lock is taken only now because Stat and List above lock the same mutex, and a std::mutex
    // locked twice by one thread does not work.
    std::lock_guard<std::mutex> Hold(C->Lock);
    fApi.ClearErrorstack(C->Device);
    if (fApi.DeleteObject(C->Device, Item) == 0) return true;
    if (!TakeErrors(*C, Error)) Error = "the device refused to delete \"" + O.Filename + "\"";
    return false;
  }

private:
  // Appends copies of the raw entries, so the library's array can be freed at once. Error is
  // written only on failure, which SetKey depends on. Callers hold fLock.
  bool Detect(std::vector<LIBMTP_raw_device_t>& Raw, std::string& Error) {
    LIBMTP_raw_device_t* List = nullptr;
    int Count = 0;
    const LIBMTP_error_number_t E = fApi.DetectRawDevices(&List, &Count);
    if (E == LIBMTP_ERROR_NONE && List)
      for (int i = 0; i < Count; ++i) Raw.push_back(List[i]);
    std::free(List);
    // No device attached, or no USB access at all: no MTP device to list.
    if (E == LIBMTP_ERROR_NONE || E == LIBMTP_ERROR_NO_DEVICE_ATTACHED || E == LIBMTP_ERROR_CONNECTING) return true;
    Error = "MTP devices cannot be detected (error " + IntToStr(E) + ")";
    return false;
  }

  // Answers null when the device cannot be opened, and Enumerate then skips it. The names are read
  // once here and kept, so later enumerations need not ask the device again.
  std::shared_ptr<TConnection> Open(LIBMTP_raw_device_t& Raw) {
    LIBMTP_mtpdevice_t* Device = fApi.OpenRawDeviceUncached(&Raw);
    if (!Device) return nullptr;
    auto C = std::make_shared<TConnection>();
    C->Api = &fApi;
    C->Device = Device;
    C->FriendlyName = IEDeviceFileName(TakeString(fApi.GetFriendlyname(Device)));
    C->Manufacturer = TakeString(fApi.GetManufacturername(Device));
    C->Model = TakeString(fApi.GetModelname(Device));
    // A device that failed to answer one of the name queries is still usable; the errors from that
    // are dropped.
    fApi.ClearErrorstack(Device);
    return C;
  }

  std::shared_ptr<TConnection> Connection(const std::string& DeviceID, std::string& Error) {
    std::lock_guard<std::mutex> Hold(fLock);
    auto It = fConnections.find(DeviceID);
    // The caller gets its own reference, which keeps the device open even if an enumeration drops
    // it from the map meanwhile.
    if (It != fConnections.end()) return It->second;
    Error = "the device \"" + DeviceID + "\" is not connected";
    return nullptr;
  }

  // For calls that need a file or folder: a storage ID or a malformed ID is refused before the
  // device is looked up. The caller still has to take the connection's lock.
  std::shared_ptr<TConnection> ItemConnection(const std::string& DeviceID, const std::string& ObjectID,
                                              uint32_t& Item, std::string& Error) {
    uint32_t Storage = 0;
    bool HasItem = false;
    if (!ParseObjectID(ObjectID, Storage, Item, HasItem) || !HasItem) {
      BadID(ObjectID, Error);
      return nullptr;
    }
    return Connection(DeviceID, Error);
  }

  static bool BadID(const std::string& ID, std::string& Error) {
    Error = "\"" + ID + "\" is not an object of this device";
    return false;
  }

  // The library's error texts since the last clearing, joined; false when
  // there are none.
  bool TakeErrors(TConnection& C, std::string& Error) {
    // Two errors "a" and "b" become "a; b". The texts are copied before the stack is cleared,
    // since clearing frees them. The caller holds the connection's lock.
    std::string Text;
    for (LIBMTP_error_t* E = fApi.GetErrorstack(C.Device); E; E = E->next)
      Text += (Text.empty() ? "" : "; ") + std::string(E->error_text ? E->error_text : "error");
    fApi.ClearErrorstack(C.Device);
    if (Text.empty()) return false;
    Error = Text;
    return true;
  }

  bool ListStorages(TConnection& C, std::vector<TIEWPDObject>& Objects, std::string& Error) {
    fApi.ClearErrorstack(C.Device);
    // A locked phone shows no storage (or refuses to list it): then the
    // device is empty. An answer of 1 lists the storages' IDs without their
    // properties: they are listed under their numbers.
    if (fApi.GetStorage(C.Device, 0) < 0) {
      fApi.ClearErrorstack(C.Device);
      return true;
    }
    // The list belongs to the open device, so it is only read here and not freed.
    for (LIBMTP_devicestorage_t* S = C.Device->storage; S; S = S->next) {
      TIEWPDObject O;
      // The plain number without a slash is the form ParseObjectID reads as a storage.
      O.ID = IntToStr(S->id);
      const char* Name = S->StorageDescription ? S->StorageDescription : S->VolumeIdentifier;
      O.Filename = IEDeviceFileName(Name ? Name : "");
      if (O.Filename.empty()) O.Filename = "Storage " + IntToStr(S->id);
      O.FriendlyName = O.Filename;
      O.ObjectType = iewFolder;
      Objects.push_back(std::move(O));
    }
    return true;
  }

  static bool Record(const LIBMTP_file_t& F, TIEWPDObject& O) {
    // Stat passes in the caller's object, so values left from earlier use are reset first.
    O = {};
    O.Filename = IEDeviceFileName(F.filename ? F.filename : "");
    if (O.Filename.empty()) return false;  // "", "." or "..": no name a copy could take
    O.ID = IntToStr(F.storage_id) + "/" + IntToStr(F.item_id);
    O.FriendlyName = O.Filename;
    O.ObjectType = F.filetype == LIBMTP_FILETYPE_FOLDER ? iewFolder : iewFile;
    O.IsHidden = O.Filename[0] == '.';
    O.SizeBytes = O.ObjectType == iewFolder ? 0 : F.filesize;
    O.DateModified = O.DateCreated = IEUnixToDateTime((int64_t)F.modificationdate);
    return true;
  }

  const TIEMtpApi& fApi;
  std::mutex fLock;  // guards fConnections and detection
  std::map<std::string, std::shared_ptr<TConnection>> fConnections;
};

// call_once lets several backends, or several threads, ask for the initialisation while it runs a
// single time.
void LibraryInit() {
  static std::once_flag Once;
  std::call_once(Once, [] { LIBMTP_Init(); });
}

}  // namespace

// The entries fill the structure by position, so their order must match its members. Being static,
// the table keeps one address, by which IEMtpBackend recognises it.
const TIEMtpApi& IEMtpLibraryApi() {
  static const TIEMtpApi Api{LibraryInit,
                             LIBMTP_Detect_Raw_Devices,
                             LIBMTP_Open_Raw_Device_Uncached,
                             LIBMTP_Release_Device,
                             LIBMTP_Get_Storage,
                             LIBMTP_Get_Friendlyname,
                             LIBMTP_Get_Manufacturername,
                             LIBMTP_Get_Modelname,
                             LIBMTP_Get_Files_And_Folders,
                             LIBMTP_Get_Filemetadata,
                             LIBMTP_destroy_file_t,
                             LIBMTP_Get_File_To_Handler,
                             LIBMTP_Get_Thumbnail,
                             LIBMTP_Delete_Object,
                             LIBMTP_Get_Errorstack,
                             LIBMTP_Clear_Errorstack};
  return Api;
}

std::shared_ptr<TIEDeviceBackend> IEMtpBackend(const TIEMtpApi& Api) {
  static std::mutex Lock;
  static std::map<const TIEMtpApi*, std::shared_ptr<TIEDeviceBackend>> Backends;
  std::lock_guard<std::mutex> Hold(Lock);
  // The first request for a table inserts an empty pointer, which is then filled. Later requests
  // get the same backend and so share its connections and locks. The table must stay alive, since
  // the backend keeps a reference to it.
  auto& B = Backends[&Api];
  if (!B) B = std::make_shared<TMtpBackend>(Api);
  return B;
}
