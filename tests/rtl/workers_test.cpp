// The kept worker threads: a team gets at most the idle ones, a second team
// only what the first left, a job's exception stays in its thread, and Wait
// returns only when every job of the team has finished.
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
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
  if (second >= 0) {
    EXPECT_EQ(countPinnedTo({first, second}), std::min(2, IEUsableProcessors()));
  }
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

// The quota is read where the process's group lies in either version of
// control groups, and a parent's quota bounds the groups below it: a fake
// tree stands for /sys/fs/cgroup, a text for /proc/self/cgroup.
TEST(Workers, QuotaOfNestedControlGroups) {
  namespace fs = std::filesystem;
  char Tmpl[] = "/tmp/workers-cgroup-XXXXXX";
  ASSERT_NE(mkdtemp(Tmpl), nullptr);
  const fs::path Root = Tmpl;
  auto put = [&](const std::string& Rel, const std::string& Text) {
    fs::create_directories((Root / Rel).parent_path());
    std::ofstream(Root / Rel) << Text;
  };
  // v1, cpu and cpuacct mounted together; group /G limited to 1.5 CPUs, its
  // parent (the mount) unlimited.
  put("cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  put("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  put("cpu,cpuacct/G/cpu.cfs_quota_us", "150000\n");
  put("cpu,cpuacct/G/cpu.cfs_period_us", "100000\n");
  // v1, cpu mounted alone: /A limits to 3, the nested /A/B does not.
  put("cpu/A/cpu.cfs_quota_us", "300000\n");
  put("cpu/A/cpu.cfs_period_us", "100000\n");
  put("cpu/A/B/cpu.cfs_quota_us", "-1\n");
  put("cpu/A/B/cpu.cfs_period_us", "100000\n");
  // v2: /user.slice/app limits to 2, its parent to 1.
  put("cpu.max", "max 100000\n");
  put("user.slice/cpu.max", "100000 100000\n");
  put("user.slice/app/cpu.max", "200000 100000\n");
  put("free/cpu.max", "max 100000\n");

  struct Row {
    const char* Self;  // /proc/self/cgroup
    int Processors;
  } rows[] = {
      {"12:memory:/G\n11:cpu,cpuacct:/G\n1:name=systemd:/G\n", 2},  // nested v1 group: 150000 of 100000
      {"4:cpuacct,cpu:/G\n", 0},                                       // no such mount, and no "cpu" alone
      {"3:cpu:/A/B\n", 3},                                             // the parent's quota holds
      {"3:cpu:/A/B/gone\n", 3},                                        // a group not in the tree: its parents
      {"3:cpuset:/A\n", 0},                                            // not the cpu controller
      {"0::/user.slice/app\n", 1},                                     // v2: the parent's 1 is less
      {"0::/free\n", 0},
      {"0::/\n", 0},
      {"11:cpu,cpuacct:/G\n0::/user.slice/app\n", 1},                 // hybrid: the least of both
      {"", 0},
      {"junk\n::\n", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(IECgroupProcessors(Root.string(), r.Self), r.Processors) << r.Self;
  fs::remove_all(Root);
}

}  // namespace
