// Threads kept for the life of the process and lent to work that one caller
// shares among threads (the strips of an image): starting a thread for every
// such piece of work costs more than a fast decode of a large image takes.
// A caller borrows as many threads as are idle, up to what it asks, and none
// when all are lent (it then does the work on its own thread), so that loads
// running side by side do not pile threads onto the cores.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

// The threads a caller borrowed for one piece of work; waits for them when
// it goes.
class TIEWorkerTeam {
public:
  TIEWorkerTeam() = default;
  TIEWorkerTeam(const TIEWorkerTeam&) = delete;
  TIEWorkerTeam& operator=(const TIEWorkerTeam&) = delete;
  ~TIEWorkerTeam() { Wait(); }

  // Runs Job on up to Count idle threads of the pool (at most
  // IEWorkerThreads() lent at once); returns how many took it (0 when none
  // is idle or none can be started). Job and what it refers to stay valid
  // until Wait returns; what Job raises is dropped, so a job catches what
  // it must report.
  int Start(int Count, const std::function<void()>& Job);
  // Returns once every thread this team started has finished its Job.
  void Wait();

private:
  friend class TIEWorkerPool;
  void Finished();
  std::mutex fLock;
  std::condition_variable fDone;
  int fRunning = 0;
};

// The most threads the pool lends at once: the processors this process may
// run on (IEUsableProcessors), at most 8. Counted once per process.
int IEWorkerThreads();

// The processors the calling thread may run on: the CPUs of its affinity
// mask (taskset, a container's cpuset), fewer where the control group's CPU
// quota allows less time than that (a container limited to 1.5 CPUs counts
// 2). At least 1. Reads the system each time it is asked.
int IEUsableProcessors();

// The processors a control group's quota gives: the contents of cgroup v2's
// cpu.max ("150000 100000", "max 100000") or v1's quota and period in the
// same form; 0 when the text sets no limit or cannot be read.
int IEQuotaProcessors(const char* CpuMax);

// The CPU quota of the control groups SelfCgroup names (the text of
// /proc/self/cgroup) in the hierarchies mounted under Root
// ("/sys/fs/cgroup"): cgroup v2's cpu.max, or v1's cpu.cfs_quota_us and
// cpu.cfs_period_us in the hierarchy of the cpu controller (Root/cpu,cpuacct
// or Root/cpu), the least of the group's and every parent's; 0 when none
// is set.
int IECgroupProcessors(const std::string& Root, const std::string& SelfCgroup);
