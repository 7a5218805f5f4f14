// The kept worker threads: a team gets at most the idle ones, a second team
// only what the first left, a job's exception stays in its thread, and Wait
// returns only when every job of the team has finished.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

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

}  // namespace
