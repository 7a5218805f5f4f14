// The flow's image list: listing by name, loading on worker threads.
#include "ieimagelist.h"

#include <QCollator>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "iebitmap.h"
#include "front/deroririo.h"
#include "front/ieregistry.h"
#include "rtlworkers.h"
#include "record/ioparams.h"

namespace fs = std::filesystem;

// One FillFromDirectory's loads. The workers read Files and write only
// their own bitmaps, which they queue under Lock for the list's thread.
struct TIEImageList::TJob {
  std::vector<std::string> Files;
  int Width = -1, Height = -1;
  std::atomic<int> Next{0};
  std::atomic<bool> Cancel{false};
  std::mutex Lock;
  std::deque<std::pair<int, std::unique_ptr<TIEBitmap>>> Finished;
  std::vector<std::thread> Workers;

  void Work(const std::function<void()>& Announce) {
    for (int i = Next++; i < (int)Files.size() && !Cancel; i = Next++) {
      auto Image = std::make_unique<TIEBitmap>();
      if (!Load(Files[(size_t)i], *Image)) Image->FreeImage();
      {
        std::lock_guard<std::mutex> G(Lock);
        Finished.emplace_back(i, std::move(Image));
      }
      Announce();
    }
  }

  // Upright, and no larger than the load size asks; a JPEG is decoded at
  // the smallest scale that still covers it.
  bool Load(const std::string& FileName, TIEBitmap& Image) const {
    try {
      auto IO = TDerorIrIO::CreateFromBitmap(Image);
      TIOParams& P = IO->Params();
      P.OptimizeLoadingParams(Width, Height, true);
      P.SetEnableAdjustOrientation(true);
      return IO->LoadFromFile(FileName) && !IO->Aborting() && !Image.IsEmpty();
    } catch (...) {
      return false;
    }
  }

  void Stop() {
    Cancel = true;
    for (std::thread& T : Workers)
      if (T.joinable()) T.join();
  }
};

TIEImageList::TIEImageList(QObject* Parent) : QObject(Parent) {}

TIEImageList::~TIEImageList() { Clear(); }

std::vector<std::string> TIEImageList::ListDirectory(const std::string& Folder, int Limit) {
  // Names compared as text, kept as the bytes the file system gave.
  std::vector<std::pair<QString, std::string>> Names;
  std::error_code Ec;
  for (fs::directory_iterator It(fs::path(Folder), Ec), End; !Ec && It != End; It.increment(Ec)) {
    std::error_code TypeEc;
    if (!It->is_regular_file(TypeEc)) continue;
    std::string Name = It->path().filename().string();
    if (IsReadableExtension(Name, false)) Names.emplace_back(QString::fromStdString(Name), std::move(Name));
  }
  // The C locale's collation compares code points and knows no numbers.
  QCollator Order(QLocale().language() == QLocale::C ? QLocale(QLocale::English) : QLocale());
  Order.setNumericMode(true);
  std::sort(Names.begin(), Names.end(), [&](const auto& A, const auto& B) {
    const int c = Order.compare(A.first, B.first);
    return c != 0 ? c < 0 : A.second < B.second;
  });
  std::vector<std::string> R;
  for (size_t i = 0; i < Names.size() && (int)i < Limit; ++i) R.push_back((fs::path(Folder) / Names[i].second).string());
  return R;
}

void TIEImageList::SetLoadSize(int Width, int Height) {
  fLoadWidth = Width > 0 && Height > 0 ? Width : -1;
  fLoadHeight = Width > 0 && Height > 0 ? Height : -1;
}

void TIEImageList::FillFromDirectory(const std::string& Folder, int Limit) {
  Clear();
  auto Job = std::make_shared<TJob>();
  Job->Files = ListDirectory(Folder, Limit);
  Job->Width = fLoadWidth;
  Job->Height = fLoadHeight;
  for (size_t i = 0; i < Job->Files.size(); ++i)
    fEntries.push_back({Job->Files[i], std::make_unique<TIEBitmap>(), false, (int)i});
  fJob = Job;
  if (Job->Files.empty()) return;
  // A few threads: each decodes one file at a time, and the codecs are
  // fastest with a core of their own.
  const unsigned Cores = (unsigned)IEWorkerThreads();
  const size_t Count = std::min<size_t>({Job->Files.size(), 4, std::max(1u, Cores / 2)});
  auto Announce = [this] { QMetaObject::invokeMethod(this, [this] { Deliver(); }, Qt::QueuedConnection); };
  for (size_t k = 0; k < Count; ++k) Job->Workers.emplace_back([Job, Announce] { Job->Work(Announce); });
}

void TIEImageList::Clear() {
  if (fJob) fJob->Stop();
  fJob.reset();
  fEntries.clear();
}

TIEBitmap* TIEImageList::GetImage(int Index) {
  if (Index < 0 || Index >= ImageCount()) return nullptr;
  return fEntries[(size_t)Index].Image.get();
}

std::string TIEImageList::GetFilename(int Index) const {
  if (Index < 0 || Index >= ImageCount()) return {};
  return fEntries[(size_t)Index].FileName;
}

bool TIEImageList::AllLoaded() const {
  return std::all_of(fEntries.begin(), fEntries.end(), [](const TEntry& E) { return E.Done; });
}

void TIEImageList::WaitForLoads() {
  if (!fJob) return;
  for (std::thread& T : fJob->Workers)
    if (T.joinable()) T.join();
  Deliver();
}

void TIEImageList::Deliver() {
  const std::shared_ptr<TJob> Job = fJob;
  if (!Job) return;
  std::deque<std::pair<int, std::unique_ptr<TIEBitmap>>> Ready;
  {
    std::lock_guard<std::mutex> G(Job->Lock);
    Ready.swap(Job->Finished);
  }
  for (auto& [Place, Image] : Ready) {
    // A handler may have emptied or refilled the list.
    if (fJob != Job) return;
    // Entries before it may have left the list.
    const auto It = std::find_if(fEntries.begin(), fEntries.end(), [P = Place](const TEntry& E) { return E.Job == P; });
    if (It == fEntries.end()) continue;
    const int Index = int(It - fEntries.begin());
    if (Image->IsEmpty()) {
      fEntries.erase(It);
      if (OnImageRemoved) OnImageRemoved(Index);
      continue;
    }
    It->Image = std::move(Image);
    It->Done = true;
    if (OnImageLoaded) OnImageLoaded(Index);
  }
}
