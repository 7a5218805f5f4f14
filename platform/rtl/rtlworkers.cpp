// The pool of kept threads behind TIEWorkerTeam.
#include "platform/rtl/rtlworkers.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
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

int IEQuotaProcessors(const char* CpuMax) {
  if (!CpuMax) return 0;
  char* end = nullptr;
  const long long quota = std::strtoll(CpuMax, &end, 10);
  if (end == CpuMax || quota <= 0) return 0;  // "max", "-1" (v1), or nothing
  const char* p = end;
  const long long period = std::strtoll(p, &end, 10);
  if (end == p || period <= 0) return 0;
  const long long n = (quota + period - 1) / period;
  return (int)std::min<long long>(n, 1 << 16);
}

namespace {

// The first line of a small system file, "" when it cannot be read.
std::string FirstLine(const char* Path) {
  std::FILE* f = std::fopen(Path, "re");
  if (!f) return {};
  char buf[128] = {};
  const bool ok = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  return ok ? std::string(buf) : std::string();
}

// The least quota on the way from Group (a path inside a hierarchy mounted
// at Mount) up to the hierarchy's root: a parent's limit holds too. Read
// gives a folder's quota as IEQuotaProcessors takes it. Inside a container
// the group named may lie above its own root; the walk reaches the mount
// itself all the same.
template <class TRead>
int LeastOnTheWay(const std::string& Mount, const std::string& Group, const TRead& Read) {
  int least = 0;
  for (std::string g = Group.empty() ? std::string("/") : Group;;) {
    const std::string dir = Mount + (g == "/" ? std::string() : g);
    const int n = IEQuotaProcessors(Read(dir).c_str());
    if (n > 0 && (least == 0 || n < least)) least = n;
    if (g == "/") break;
    const size_t cut = g.find_last_of('/');
    g = cut == 0 || cut == std::string::npos ? std::string("/") : g.substr(0, cut);
  }
  return least;
}

}  // namespace

int IECgroupProcessors(const std::string& Root, const std::string& SelfCgroup) {
  int least = 0;
  auto take = [&least](int n) {
    if (n > 0 && (least == 0 || n < least)) least = n;
  };
  size_t at = 0;
  while (at < SelfCgroup.size()) {
    size_t end = SelfCgroup.find('\n', at);
    if (end == std::string::npos) end = SelfCgroup.size();
    std::string line = SelfCgroup.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    // "hierarchy:controllers:path"; the path may itself hold colons.
    const size_t c1 = line.find(':'), c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1), group = line.substr(c2 + 1);
    if (line.compare(0, c1, "0") == 0 && controllers.empty()) {
      // cgroup v2: one hierarchy, cpu.max in each group's folder.
      take(LeastOnTheWay(Root, group, [](const std::string& Dir) { return FirstLine((Dir + "/cpu.max").c_str()); }));
      continue;
    }
    // cgroup v1: the hierarchy that holds the cpu controller, mounted under
    // its list of controllers ("cpu,cpuacct") or as "cpu".
    bool cpu = false;
    for (size_t p = 0; p <= controllers.size();) {
      size_t q = controllers.find(',', p);
      if (q == std::string::npos) q = controllers.size();
      cpu = cpu || controllers.compare(p, q - p, "cpu") == 0;
      p = q + 1;
    }
    if (!cpu) continue;
    const auto v1 = [](const std::string& Dir) {
      return FirstLine((Dir + "/cpu.cfs_quota_us").c_str()) + " " + FirstLine((Dir + "/cpu.cfs_period_us").c_str());
    };
    int n = LeastOnTheWay(Root + "/" + controllers, group, v1);
    if (n == 0 && controllers != "cpu") n = LeastOnTheWay(Root + "/cpu", group, v1);
    take(n);
  }
  return least;
}

namespace {

// The CPU quota of the process's control groups (cgroup v2 and v1), 0 when
// none is set.
int CgroupProcessors() {
  std::string self;
  if (std::FILE* f = std::fopen("/proc/self/cgroup", "re")) {
    char buf[512];
    for (size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0 && self.size() < (64u << 10);) self.append(buf, got);
    std::fclose(f);
  }
  return IECgroupProcessors("/sys/fs/cgroup", self);
}

}  // namespace

int IEUsableProcessors() {
  int n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = (int)std::thread::hardware_concurrency();
  const int quota = CgroupProcessors();
  if (quota > 0) n = std::min(n, quota);
  return std::max(n, 1);
}

// Counted once: the count reads files of the system every time it is asked,
// which cost a small image's load some 3 us.
int IEWorkerThreads() {
  static const int threads = std::clamp(IEUsableProcessors(), 1, 8);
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
