#include "fImagePrefetch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "derorirview.h"
#include "front/deroririo.h"
#include "record/ielimits.h"
#include "record/ioparams.h"

TLoadKey LoadKeyOf(TDerorIrView& V) {
  TIOParams& P = V.IOParams();
  return {(int)P.JPEG_Scale, P.LoadToWidth, P.LoadToHeight, P.RAW_HalfSize, V.IO().WicFastLoading,
          P.EnableAdjustOrientation()};
}

TFileStamp FileStampOf(const std::string& FileName) {
  struct stat S;
  if (::stat(FileName.c_str(), &S) != 0 || !S_ISREG(S.st_mode)) return {};
  return {true, (int64_t)S.st_size, (int64_t)S.st_mtim.tv_sec * 1000000000 + S.st_mtim.tv_nsec};
}

namespace {

// Memory the system can give without swapping: MemAvailable (free memory
// and the caches it can drop), else the free pages alone.
int64_t AvailableMemory() {
  std::ifstream Info("/proc/meminfo");
  std::string Line;
  long long KiB = 0;
  while (std::getline(Info, Line))
    if (std::sscanf(Line.c_str(), "MemAvailable: %lld kB", &KiB) == 1) return int64_t(KiB) * 1024;
  const long Pages = ::sysconf(_SC_AVPHYS_PAGES), PageSize = ::sysconf(_SC_PAGESIZE);
  return Pages > 0 && PageSize > 0 ? int64_t(Pages) * PageSize : 0;
}

// Memory a picture read ahead may take: the limits record's bound, and a
// quarter of the available memory (two neighbours are read).
int64_t ReadAheadBudget() {
  const int64_t Free = AvailableMemory() / 4;
  const TIELimits& L = IELimits();
  return L.Enabled ? std::min(Free, L.MaxPixelBytes) : Free;
}

constexpr size_t kMaxJobs = 2, kMaxSpare = 2;

}  // namespace

struct TImagePrefetch::TJob {
  std::string FileName;
  TFileStamp Stamp;
  TLoadKey Key;
  std::unique_ptr<TIEBitmap> Bitmap;
  std::unique_ptr<TDerorIrIO> IO;
  bool Loaded = false;  // written by the worker, read after the join
  std::thread Worker;

  void Run(int64_t Budget) {
    // The header first: a picture beyond the budget is not read.
    TIEBitmap Probe;
    TDerorIrIO Header(&Probe);
    Header.AssignParams(IO->Params());
    if (!Header.ParamsFromFile(FileName, true) || Header.Aborting()) return;
    const TIOParams& H = Header.Params();
    if (int64_t(H.Width()) * H.Height() * 8 > Budget || IO->Aborting()) return;
    Loaded = IO->LoadFromFile(FileName, true) && !IO->Aborting() && !Bitmap->IsEmpty();
  }
};

TImagePrefetch::TImagePrefetch() = default;

TImagePrefetch::~TImagePrefetch() { Clear(); }

void TImagePrefetch::Clear() {
  while (!fJobs.empty()) {
    std::unique_ptr<TJob> J = std::move(fJobs.back());
    fJobs.pop_back();
    Drop(std::move(J));
  }
  fSpare.clear();
}

void TImagePrefetch::Drop(std::unique_ptr<TJob> Job) {
  Job->IO->SetAborting(true);
  if (Job->Worker.joinable()) Job->Worker.join();
  if (fSpare.size() < kMaxSpare && !Job->Bitmap->IsEmpty()) fSpare.push_back(std::move(Job->Bitmap));
}

void TImagePrefetch::Want(const std::vector<std::string>& Files, TDerorIrView& View) {
  const TLoadKey Key = LoadKeyOf(View);
  auto Wanted = [&](const std::string& F) { return std::find(Files.begin(), Files.end(), F) != Files.end(); };
  for (size_t i = fJobs.size(); i-- > 0;) {
    if (Wanted(fJobs[i]->FileName) && fJobs[i]->Key == Key) continue;
    std::unique_ptr<TJob> J = std::move(fJobs[i]);
    fJobs.erase(fJobs.begin() + (ptrdiff_t)i);
    Drop(std::move(J));
  }
  const int64_t Budget = ReadAheadBudget();
  for (const std::string& F : Files) {
    if (F.empty() || fJobs.size() >= kMaxJobs) continue;
    if (std::any_of(fJobs.begin(), fJobs.end(), [&](const auto& J) { return J->FileName == F; })) continue;
    auto J = std::make_unique<TJob>();
    J->FileName = F;
    J->Stamp = FileStampOf(F);
    if (!J->Stamp.Valid) continue;
    J->Key = Key;
    if (!fSpare.empty()) {
      J->Bitmap = std::move(fSpare.back());
      fSpare.pop_back();
    } else {
      J->Bitmap = std::make_unique<TIEBitmap>();
    }
    // The parameters are copied here, on the view's thread; the worker
    // touches only its own job.
    J->IO = std::make_unique<TDerorIrIO>(J->Bitmap.get());
    J->IO->AssignParams(View.IOParams());
    J->IO->Params().SetImageIndex(0);
    J->IO->WicFastLoading = View.IO().WicFastLoading;
    TJob* Raw = J.get();
    // A load may end in an exception (a hostile file): the step then loads
    // the file itself and reports why.
    J->Worker = std::thread([Raw, Budget] {
      try {
        Raw->Run(Budget);
      } catch (...) {
        Raw->Loaded = false;
      }
    });
    fJobs.push_back(std::move(J));
  }
}

bool TImagePrefetch::Take(const std::string& FileName, TDerorIrView& View) {
  auto It = std::find_if(fJobs.begin(), fJobs.end(), [&](const auto& J) { return J->FileName == FileName; });
  if (It == fJobs.end()) return false;
  std::unique_ptr<TJob> J = std::move(*It);
  fJobs.erase(It);
  if (J->Worker.joinable()) J->Worker.join();
  // The file read must be the file there now.
  if (!J->Loaded || !(J->Key == LoadKeyOf(View)) || !(FileStampOf(FileName) == J->Stamp)) {
    Drop(std::move(J));
    return false;
  }
  auto Old = std::make_unique<TIEBitmap>();
  Old->MoveFrom(View.IEBitmap());
  View.IEBitmap().MoveFrom(*J->Bitmap);
  // With the record of the file it was read from, which a Save proves its
  // rows against.
  View.IO().AssignParams(*J->IO);
  View.IO().SetLoadWarnings(J->IO->LastWarnings(), J->IO->LastWarningKinds());
  View.IO().SetAborting(false);
  if (fSpare.size() < kMaxSpare && !Old->IsEmpty()) fSpare.push_back(std::move(Old));
  View.NewImage();
  return true;
}

void TImagePrefetch::Shown(const std::string& FileName, const TFileStamp& Stamp, TDerorIrView& View) {
  const TIEBitmap& B = View.IEBitmap();
  fShown = {FileName, Stamp, LoadKeyOf(View), B.Bits(), B.Width(), B.Height()};
}

bool TImagePrefetch::Keep(const std::string& Target, TDerorIrView& View) {
  const TIEBitmap& B = View.IEBitmap();
  const bool Ready = std::any_of(fJobs.begin(), fJobs.end(), [&](const auto& J) { return J->FileName == Target; });
  // An edit leaves an undo step (or another pixel block): the picture is
  // then not the file's.
  const bool Same = !fShown.FileName.empty() && fShown.Stamp.Valid && B.Bits() != nullptr && B.Bits() == fShown.Bits &&
                    B.Width() == fShown.Width && B.Height() == fShown.Height && !View.Proc().CanUndo() &&
                    LoadKeyOf(View) == fShown.Key && View.IOParams().FileName == fShown.FileName;
  const std::string File = fShown.FileName;
  const TFileStamp Stamp = fShown.Stamp;
  fShown = {};
  if (!Ready || !Same || File == Target) return false;
  for (size_t i = fJobs.size(); i-- > 0;)
    if (fJobs[i]->FileName == File) {
      std::unique_ptr<TJob> Old = std::move(fJobs[i]);
      fJobs.erase(fJobs.begin() + (ptrdiff_t)i);
      Drop(std::move(Old));
    }
  auto J = std::make_unique<TJob>();
  J->FileName = File;
  J->Stamp = Stamp;
  J->Key = LoadKeyOf(View);
  J->Bitmap = std::make_unique<TIEBitmap>();
  J->Bitmap->MoveFrom(View.IEBitmap());
  J->IO = std::make_unique<TDerorIrIO>(J->Bitmap.get());
  J->IO->AssignParams(View.IO());
  J->IO->SetLoadWarnings(View.IO().LastWarnings(), View.IO().LastWarningKinds());
  J->Loaded = true;
  fJobs.push_back(std::move(J));
  return true;
}
