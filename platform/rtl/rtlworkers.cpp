// The pool of kept threads behind TIEWorkerTeam.
#include "platform/rtl/rtlworkers.h"

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

// Threads are made as work asks for them, up to IEWorkerThreads(), and wait
// for jobs until the process ends; the pool joins them when it goes.
class TIEWorkerPool {
public:
  static TIEWorkerPool& Shared() {
    static TIEWorkerPool pool;
    return pool;
  }

  int Lend(TIEWorkerTeam& Team, int Count, const std::function<void()>& Job) {
    std::lock_guard<std::mutex> g(fLock);
    int n = std::clamp(std::min(Count, IEWorkerThreads() - fLent), 0, IEWorkerThreads());
    // A thread the system refuses leaves the job to fewer threads.
    while ((int)fThreads.size() < fLent + n) {
      try {
        fThreads.emplace_back([this] { Serve(); });
      } catch (const std::system_error&) {
        n = (int)fThreads.size() - fLent;
        break;
      }
    }
    if (n <= 0) return 0;
    {
      std::lock_guard<std::mutex> t(Team.fLock);
      Team.fRunning += n;
    }
    for (int i = 0; i < n; ++i) fJobs.push_back({&Team, Job});
    fLent += n;
    fWake.notify_all();
    return n;
  }

  ~TIEWorkerPool() {
    {
      std::lock_guard<std::mutex> g(fLock);
      fQuit = true;
    }
    fWake.notify_all();
    for (std::thread& t : fThreads) t.join();
  }

private:
  struct TJob {
    TIEWorkerTeam* Team;
    std::function<void()> Run;
  };

  void Serve() {
    std::unique_lock<std::mutex> g(fLock);
    for (;;) {
      fWake.wait(g, [this] { return fQuit || !fJobs.empty(); });
      if (fJobs.empty()) return;
      TJob job = std::move(fJobs.front());
      fJobs.pop_front();
      g.unlock();
      try {
        job.Run();
      } catch (...) {
      }
      job.Run = nullptr;
      g.lock();
      --fLent;
      // The team learns last: once it sees its count drop, it may go.
      job.Team->Finished();
    }
  }

  std::mutex fLock;
  std::condition_variable fWake;
  std::deque<TJob> fJobs;
  std::vector<std::thread> fThreads;
  int fLent = 0;  // threads given a job that has not finished
  bool fQuit = false;
};

// Counted once: the count reads a file of the system every time it is asked,
// which cost a small image's load some 3 us.
int IEWorkerThreads() {
  static const int threads = std::clamp((int)std::thread::hardware_concurrency(), 1, 8);
  return threads;
}

int TIEWorkerTeam::Start(int Count, const std::function<void()>& Job) {
  return Count > 0 ? TIEWorkerPool::Shared().Lend(*this, Count, Job) : 0;
}

void TIEWorkerTeam::Wait() {
  std::unique_lock<std::mutex> g(fLock);
  fDone.wait(g, [this] { return fRunning == 0; });
}

void TIEWorkerTeam::Finished() {
  std::lock_guard<std::mutex> g(fLock);
  --fRunning;
  fDone.notify_all();
}
