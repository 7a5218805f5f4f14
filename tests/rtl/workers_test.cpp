// The kept worker threads: a team gets at most the idle ones, a second team
// only what the first left, a job's exception stays in its thread, and Wait
// returns only when every job of the team has finished.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/rtl/rtlworkers.h"

namespace {

TEST(Workers, TeamsShareTheKeptThreadsAndWaitForTheirJobs) {
  const int most = IEWorkerThreads();
  ASSERT_GE(most, 1);
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  auto held = [&] {
    release.wait(false);
    ran.fetch_add(1);
  };
  TIEWorkerTeam first;
  const int got = first.Start(most + 3, held);
  EXPECT_EQ(got, most);
  {
    // Every thread is lent: a second team gets none and does its work itself.
    TIEWorkerTeam second;
    EXPECT_EQ(second.Start(2, [&] { ran.fetch_add(100); }), 0);
  }
  release.store(true);
  release.notify_all();
  first.Wait();
  EXPECT_EQ(ran.load(), got);

  // The threads are idle again; a throwing job does not end its thread.
  TIEWorkerTeam third;
  EXPECT_EQ(third.Start(most, [] { throw std::runtime_error("job failed"); }), most);
  third.Wait();
  std::atomic<int> after{0};
  TIEWorkerTeam fourth;
  EXPECT_EQ(fourth.Start(most, [&] { after.fetch_add(1); }), most);
  fourth.Wait();
  EXPECT_EQ(after.load(), most);
}

// The count follows what the process may use, not the machine's size: a
// thread pinned to one CPU (taskset -c 7) counts one, and a control group's
// quota rounds up to whole processors.
TEST(Workers, CountTheProcessorsTheProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = -1, second = -1;
  for (int c = 0; c < CPU_SETSIZE && second < 0; ++c)
    if (CPU_ISSET(c, &all)) (first < 0 ? first : second) = c;
  ASSERT_GE(first, 0);
  auto countPinnedTo = [](std::initializer_list<int> cpus) {
    int n = 0;
    std::thread t([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      for (int c : cpus) CPU_SET(c, &one);
      if (sched_setaffinity(0, sizeof one, &one) == 0) n = IEUsableProcessors();
    });
    t.join();
    return n;
  };
  EXPECT_EQ(countPinnedTo({first}), 1);
  if (second >= 0) EXPECT_EQ(countPinnedTo({first, second}), std::min(2, IEUsableProcessors()));
  EXPECT_LE(IEWorkerThreads(), std::max(1, std::min(8, IEUsableProcessors())));

  struct Row {
    const char* CpuMax;
    int Processors;
  } rows[] = {
      {"max 100000\n", 0},      {"100000 100000\n", 1}, {"50000 100000", 1}, {"150000 100000", 2},
      {"400000 100000\n", 4},   {"-1 100000", 0},        {"", 0},             {"100000", 0},
      {"100000 0", 0},          {"junk", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(IEQuotaProcessors(r.CpuMax), r.Processors) << r.CpuMax;
}

}  // namespace
