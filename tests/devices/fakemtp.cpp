/*
 * Plays the part of libmtp for the backend, answering its function table from the device models in
 * FakeMtp. Open hands out a handle that carries the serial of the matched device; later calls look
 * that serial up through Of, which falls back to a detached device once the model is gone. Results
 * are built with the C allocator, as libmtp's are, and storages and errors hang on the handle
 * until Release. Tests set faults in the model beforehand and read its counters afterwards.
 */
#include "fakemtp.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

TFakeMtp FakeMtp;

TFakeDevice::TFakeDevice() {
  static uint64_t Next = 0;
  Serial = ++Next;
}

uint32_t TFakeDevice::Add(uint32_t Parent, const std::string& Name, bool Folder, const std::string& Content,
                          const std::string& Thumb) {
  TFakeObject O;
  // Ids count up from the number of objects held: the first is 100, the next 101. The object goes
  // to the first storage, so Storages must not be empty.
  O.Id = 100 + (uint32_t)Objects.size();
  O.Storage = Storages.front().first;
  O.Parent = Parent;
  O.Name = Name;
  O.Folder = Folder;
  O.Content = Content;
  O.Thumb = Thumb;
  Objects.push_back(O);
  return O.Id;
}

TFakeObject* TFakeDevice::Find(uint32_t Id) {
  for (auto& O : Objects)
    if (O.Id == Id) return &O;
  return nullptr;
}

namespace {

struct THandle {
  // Must stay the first member: the library-side pointer is cast back to THandle and also passed
  // to free, so both addresses have to be equal.
  LIBMTP_mtpdevice_t Mtp;
  uint64_t Serial;
};

// The model of an open handle; null once the model was reset (a backend of
// an earlier test may still hold the handle).
TFakeDevice* Find(LIBMTP_mtpdevice_t* D) {
  for (auto& Dev : FakeMtp.Devices)
    if (Dev.Serial == reinterpret_cast<THandle*>(D)->Serial) return &Dev;
  return nullptr;
}

TFakeDevice& Of(LIBMTP_mtpdevice_t* D) {
  static TFakeDevice Detached;
  // Shared by the handles whose model is gone, and marked as unattached again on each call so that
  // Gone holds for them.
  Detached.Attached = false;
  TFakeDevice* Dev = Find(D);
  return Dev ? *Dev : Detached;
}

bool Gone(TFakeDevice& D) { return !D.Attached; }

void PushError(LIBMTP_mtpdevice_t* D, const char* Text) {
  auto* E = static_cast<LIBMTP_error_t*>(std::calloc(1, sizeof(LIBMTP_error_t)));
  E->errornumber = LIBMTP_ERROR_GENERAL;
  E->error_text = strdup(Text);
  E->next = D->errorstack;
  D->errorstack = E;
}

void ClearErrors(LIBMTP_mtpdevice_t* D) {
  while (LIBMTP_error_t* E = D->errorstack) {
    D->errorstack = E->next;
    std::free(E->error_text);
    std::free(E);
  }
}

void FreeStorages(LIBMTP_mtpdevice_t* D) {
  while (LIBMTP_devicestorage_t* S = D->storage) {
    D->storage = S->next;
    std::free(S->StorageDescription);
    std::free(S);
  }
}

LIBMTP_file_t* FileOf(const TFakeObject& O) {
  auto* F = static_cast<LIBMTP_file_t*>(std::calloc(1, sizeof(LIBMTP_file_t)));
  F->item_id = O.Id;
  F->parent_id = O.Parent;
  F->storage_id = O.Storage;
  F->filename = strdup(O.Name.c_str());
  // A declared size of 0 counts as set, which lets a file claim to be empty while it has content.
  F->filesize = O.DeclaredSize >= 0 ? (uint64_t)O.DeclaredSize : O.Content.size();
  F->modificationdate = 1700000000;
  F->filetype = O.Folder ? LIBMTP_FILETYPE_FOLDER : LIBMTP_FILETYPE_JPEG;
  return F;
}

void Init() {}

LIBMTP_error_number_t Detect(LIBMTP_raw_device_t** List, int* Count) {
  int N = 0;
  for (auto& D : FakeMtp.Devices) N += D.Attached;
  *Count = N;
  *List = nullptr;
  if (N == 0) return LIBMTP_ERROR_NO_DEVICE_ATTACHED;
  *List = static_cast<LIBMTP_raw_device_t*>(std::calloc((size_t)N, sizeof(LIBMTP_raw_device_t)));
  int i = 0;
  for (auto& D : FakeMtp.Devices)
    if (D.Attached) (*List)[i].bus_location = D.Bus, (*List)[i++].devnum = D.DevNum;
  return LIBMTP_ERROR_NONE;
}

LIBMTP_mtpdevice_t* Open(LIBMTP_raw_device_t* Raw) {
  for (auto& D : FakeMtp.Devices) {
    if (!D.Attached || D.Bus != Raw->bus_location || D.DevNum != Raw->devnum) continue;
    if (D.Busy) return nullptr;
    ++D.Opens;
    auto* H = static_cast<THandle*>(std::calloc(1, sizeof(THandle)));
    H->Serial = D.Serial;
    return &H->Mtp;
  }
  return nullptr;
}

void Release(LIBMTP_mtpdevice_t* D) {
  // Counted first, because Of reads the serial out of the handle that is freed below.
  ++Of(D).Releases;
  ClearErrors(D);
  FreeStorages(D);
  std::free(D);
}

// As libmtp answers: 0 with the list (empty for a locked phone, which shows
// no storage), 1 when only the storages' IDs could be read (the list holds
// them without their properties), -1 on failure.
int GetStorage(LIBMTP_mtpdevice_t* D, int) {
  // A repeated call replaces the list of the one before instead of adding to it.
  FreeStorages(D);
  if (Gone(Of(D))) return PushError(D, "device gone"), -1;
  LIBMTP_devicestorage_t** Tail = &D->storage;
  for (auto& [Id, Name] : Of(D).Storages) {
    auto* S = static_cast<LIBMTP_devicestorage_t*>(std::calloc(1, sizeof(LIBMTP_devicestorage_t)));
    S->id = Id;
    if (!Of(D).StorageIdsOnly) S->StorageDescription = strdup(Name.c_str());
    *Tail = S;
    Tail = &S->next;
  }
  return Of(D).StorageIdsOnly ? 1 : 0;
}

char* Friendly(LIBMTP_mtpdevice_t* D) { return strdup(Of(D).Friendly.c_str()); }
char* Maker(LIBMTP_mtpdevice_t* D) { return strdup(Of(D).Maker.c_str()); }
char* Model(LIBMTP_mtpdevice_t* D) { return strdup(Of(D).Model.c_str()); }

LIBMTP_file_t* FilesAndFolders(LIBMTP_mtpdevice_t* D, uint32_t Storage, uint32_t Parent) {
  if (Gone(Of(D))) return PushError(D, "device gone"), nullptr;
  // The model keeps root objects under parent 0, so libmtp's root constant is mapped to it. An
  // empty folder gives null without an error; a detached device gives null with one.
  const uint32_t Want = Parent == LIBMTP_FILES_AND_FOLDERS_ROOT ? 0 : Parent;
  LIBMTP_file_t *Head = nullptr, **Tail = &Head;
  for (auto& O : Of(D).Objects) {
    if (O.Storage != Storage || O.Parent != Want) continue;
    *Tail = FileOf(O);
    Tail = &(*Tail)->next;
  }
  return Head;
}

LIBMTP_file_t* Metadata(LIBMTP_mtpdevice_t* D, uint32_t Id) {
  if (Gone(Of(D))) return PushError(D, "device gone"), nullptr;
  TFakeObject* O = Of(D).Find(Id);
  return O ? FileOf(*O) : nullptr;
}

void DestroyFile(LIBMTP_file_t* F) {
  std::free(F->filename);
  std::free(F);
}

int ToHandler(LIBMTP_mtpdevice_t* D, uint32_t Id, MTPDataPutFunc Put, void* Private, LIBMTP_progressfunc_t,
              void const*) {
  TFakeDevice& Dev = Of(D);
  TFakeObject* O = Gone(Dev) ? nullptr : Dev.Find(Id);
  if (!O) return PushError(D, "no such object"), -1;
  const size_t Chunk = 4096;
  struct TBusy {
    TFakeDevice& Dev;
    explicit TBusy(TFakeDevice& D) : Dev(D) {
      const int Now = ++Dev.InFlight;
      // Raises the peak without a lock: a failed exchange reloads Most, and the loop ends once
      // another thread has recorded a value of at least Now.
      for (int Most = Dev.MostInFlight; Now > Most && !Dev.MostInFlight.compare_exchange_weak(Most, Now);) {}
    }
    ~TBusy() { --Dev.InFlight; }
  } Busy(Dev);
  for (size_t At = 0; At < O->Content.size(); At += Chunk) {
    // Gives other threads a chance to enter, so overlapping transfers show up in MostInFlight.
    std::this_thread::yield();
    // Faults are checked at chunk starts: with a limit of 5000, the chunks at 0 and 4096 are
    // delivered and the fault comes at 8192, if the object is longer than that. Content that ends
    // sooner is sent in full.
    if (Dev.DisconnectAfter >= 0 && (int64_t)At >= Dev.DisconnectAfter) {
      Dev.Attached = false;
      return PushError(D, "PTP: the device was disconnected"), -1;
    }
    if (Dev.FailAfter >= 0 && (int64_t)At >= Dev.FailAfter) return PushError(D, "PTP: I/O error"), -1;
    const uint32_t N = (uint32_t)std::min(Chunk, O->Content.size() - At);
    uint32_t Taken = 0;
    Dev.ContentBytes += N;
    if (Put(nullptr, Private, N, reinterpret_cast<unsigned char*>(O->Content.data() + At), &Taken) !=
        LIBMTP_HANDLER_RETURN_OK)
      return PushError(D, "transfer cancelled"), -1;
  }
  return 0;
}

int Thumbnail(LIBMTP_mtpdevice_t* D, uint32_t Id, unsigned char** Data, unsigned int* Size) {
  TFakeDevice& Dev = Of(D);
  TFakeObject* O = Gone(Dev) ? nullptr : Dev.Find(Id);
  if (!O || O->Thumb.empty()) return PushError(D, "no thumbnail"), -1;
  *Data = static_cast<unsigned char*>(std::malloc(O->Thumb.size()));
  std::memcpy(*Data, O->Thumb.data(), O->Thumb.size());
  *Size = (unsigned)O->Thumb.size();
  Dev.ThumbBytes += (int64_t)O->Thumb.size();
  return 0;
}

// As devices do, a folder goes with everything in it.
void EraseTree(TFakeDevice& Dev, uint32_t Id) {
  // The recursive call erases entries and shifts the rest, so the scan restarts from 0 after it.
  for (size_t i = 0; i < Dev.Objects.size();)
    if (Dev.Objects[i].Parent == Id) EraseTree(Dev, Dev.Objects[i].Id), i = 0;
    else ++i;
  for (size_t i = 0; i < Dev.Objects.size(); ++i)
    if (Dev.Objects[i].Id == Id) return (void)Dev.Objects.erase(Dev.Objects.begin() + (long)i);
}

int DeleteObject(LIBMTP_mtpdevice_t* D, uint32_t Id) {
  TFakeDevice& Dev = Of(D);
  if (Gone(Dev) || Dev.FailDelete || !Dev.Find(Id)) return PushError(D, "PTP: access denied"), -1;
  // One delete per call, however many objects a folder takes with it.
  ++Dev.Deletes;
  EraseTree(Dev, Id);
  return 0;
}

LIBMTP_error_t* Errors(LIBMTP_mtpdevice_t* D) { return D->errorstack; }

// Entries are matched by position; Friendly, Maker and Model share a signature, so swapping them
// would still compile.
const TIEMtpApi FakeApi{Init,     Detect,          Open,     Release,     GetStorage,  Friendly,
                        Maker,    Model,           FilesAndFolders, Metadata, DestroyFile, ToHandler,
                        Thumbnail, DeleteObject,   Errors,   ClearErrors};

}  // namespace

const TIEMtpApi& NewFakeMtpApi() {
  // A deque keeps references to earlier copies valid when another is added; a vector could move
  // them.
  static std::deque<TIEMtpApi> Tables;
  Tables.push_back(FakeApi);
  return Tables.back();
}
