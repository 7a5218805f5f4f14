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

// The most threads the pool lends at once: the machine's hardware threads,
// at most 8.
int IEWorkerThreads();
