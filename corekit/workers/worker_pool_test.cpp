#include "corekit/workers/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace korvid::workers {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, HandOffWaitsForAFreeWorker) {
  WorkerPool pool(2);
  std::atomic<int> running{0}, peak{0}, done{0};
  std::atomic<bool> release{false};
  auto task = [&] {
    peak = std::max(peak.load(), ++running);
    while (!release) std::this_thread::sleep_for(1ms);
    --running;
    ++done;
  };
  ASSERT_TRUE(pool.Submit(task));
  ASSERT_TRUE(pool.Submit(task));
  std::atomic<bool> third_handed{false};
  std::jthread submitter([&] { third_handed = pool.Submit(task); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(third_handed);  // both workers busy: the hand-off waits
  release = true;
  submitter.join();
  EXPECT_TRUE(third_handed);
  pool.Stop();
  EXPECT_EQ(done, 3);
  EXPECT_EQ(peak, 2);
  EXPECT_FALSE(pool.Submit(task));
}

// Back-to-back hand-offs: a submitter waiting while the slot is still full must be woken when a
// worker takes the task, not only when a worker becomes idle.
TEST(WorkerPoolTest, ManyQuickHandOffsAllRun) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(3);
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(pool.Submit([&] { ++done; }));
  }
  EXPECT_EQ(done, 2000);
}

// Workers yield the CPU to the rest of the daemon: they run below the creating thread's
// priority, and the creating thread keeps its own.
TEST(WorkerPoolTest, WorkersRunAtTheGivenNiceIncrement) {
  errno = 0;
  const int mine = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  std::atomic<int> seen{-100};
  {
    WorkerPool pool(1, 3);
    ASSERT_TRUE(
        pool.Submit([&] { seen = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }));
  }
  EXPECT_EQ(seen, std::min(mine + 3, 19));
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), mine);
}

// The owner's name is what top -H and perf show for every worker of the pool.
TEST(WorkerPoolTest, WorkersCarryTheOwnersName) {
  std::string seen;
  {
    WorkerPool pool(2, 0, "korvid-test");
    ASSERT_TRUE(pool.Submit([&] {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      seen = name;
    }));
  }
  EXPECT_EQ(seen, "korvid-test");
}

}  // namespace
}  // namespace korvid::workers
