#include "internal/cron/scheduler.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "corekit/timeutils/civil.h"
#include "internal/cron/daily_jobs.h"

namespace korvid::cron {
namespace {

constexpr std::int64_t Epoch(std::int64_t y, int mo, int d, int h, int mi, int s = 0) {
  return timeutils::internal::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}
TimePoint At(std::int64_t unix_seconds) { return TimePoint(std::chrono::seconds(unix_seconds)); }

std::shared_ptr<const timeutils::Zone> Zone(std::string_view name) {
  auto z = timeutils::Zone::Load(name);
  if (!z) throw std::runtime_error(z.error().message());
  return *z;
}

// A clock that stands still until the test moves it; moving it wakes the waiting scheduler.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start) : now_(start) {}

  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 std::stop_token stop, TimePoint deadline,
                 const std::function<bool()>& woken) override {
    {
      std::lock_guard guard(mu_);
      waiter_cv_ = &cv;
      waiter_mu_ = lock.mutex();
    }
    cv.wait(lock, stop, [&] { return woken() || Now() >= deadline; });
  }

  void Set(TimePoint t) {
    std::condition_variable_any* cv;
    std::mutex* m;
    {
      std::lock_guard guard(mu_);
      now_ = t;
      cv = waiter_cv_;
      m = waiter_mu_;
    }
    if (cv != nullptr) {
      // Under the waiter's mutex, so that the wake-up cannot fall between its check and its wait.
      std::lock_guard guard(*m);
      cv->notify_all();
    }
  }

 private:
  std::mutex mu_;  // guards now_, waiter_cv_, waiter_mu_
  TimePoint now_;
  std::condition_variable_any* waiter_cv_ = nullptr;
  std::mutex* waiter_mu_ = nullptr;
};

// Runs of jobs in the order they reported, with the clock's time at each.
class Runs {
 public:
  Task Recorder(std::string name, std::shared_ptr<FakeClock> clock) {
    return [this, name = std::move(name), clock](std::stop_token) {
      std::lock_guard lock(mu_);
      runs_.emplace_back(name, clock->Now());
      cv_.notify_all();
    };
  }
  // Waits (in real time, for threads to run) until `n` runs were recorded.
  std::vector<std::pair<std::string, TimePoint>> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return runs_.size() >= n; });
    return runs_;
  }

 private:
  std::mutex mu_;  // guards runs_
  std::condition_variable cv_;
  std::vector<std::pair<std::string, TimePoint>> runs_;
};

TEST(NextRun, OnceADayAcrossClockChanges) {
  auto london = Zone("Europe/London");
  const Daily at{1, 1, 1};
  struct Case {
    std::string what;
    std::int64_t after, want;
  };
  const std::vector<Case> cases = {
      {"later today", Epoch(2024, 5, 16, 0, 0), Epoch(2024, 5, 16, 0, 1, 1)},
      {"tomorrow once passed", Epoch(2024, 5, 16, 0, 1, 1), Epoch(2024, 5, 17, 0, 1, 1)},
      // 01:01:01 does not occur on 31 March (01:00 GMT becomes 02:00 BST): the run is at the
      // instant clocks jump to, once.
      {"skipped time", Epoch(2024, 3, 30, 12, 0), Epoch(2024, 3, 31, 1, 1, 1)},
      {"after skipped time", Epoch(2024, 3, 31, 1, 1, 1), Epoch(2024, 4, 1, 0, 1, 1)},
      // 01:01:01 occurs twice on 27 October: the first one, and not again that day.
      {"repeated time", Epoch(2024, 10, 26, 12, 0), Epoch(2024, 10, 27, 0, 1, 1)},
      {"after repeated time", Epoch(2024, 10, 27, 0, 1, 1), Epoch(2024, 10, 28, 1, 1, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextRun(*london, at, At(c.after)), At(c.want)) << c.what;
  }
  EXPECT_EQ(FormatLocal(*london, At(Epoch(2024, 5, 17, 0, 1, 1))), "2024-05-17 01:01:01");
}

TEST(DailyJobs, RunInOrderAtTheirLocalTimesAsTheClockMoves) {
  auto tokyo = Zone("Asia/Tokyo");
  // 2024-05-16 12:00 in Tokyo.
  auto clock = std::make_shared<FakeClock>(At(Epoch(2024, 5, 16, 3, 0)));
  Scheduler scheduler({.clock = clock, .zone = tokyo});
  Runs runs;
  ASSERT_TRUE(StartDailyJobs(scheduler, {.report = runs.Recorder("DailyReport", clock),
                                         .cleanup_events = runs.Recorder("CleanupEventsDB", clock),
                                         .cleanup_stats = runs.Recorder("CleanupStatsDB", clock)})
                  .has_value());
  const auto jobs = scheduler.Jobs();
  ASSERT_EQ(jobs.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"DailyReport", "2024-05-17 01:01:01"},
      {"CleanupEventsDB", "2024-05-17 01:02:01"},
      {"CleanupStatsDB", "2024-05-17 01:03:01"}};
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].name, want[i].first);
    EXPECT_EQ(FormatLocal(*tokyo, jobs[i].next_run), want[i].second);
    EXPECT_EQ(jobs[i].id.size(), 36u);
  }
  EXPECT_NE(jobs[0].id, jobs[1].id);

  // One second before the first: nothing. Then each at its time, in order.
  clock->Set(At(Epoch(2024, 5, 16, 16, 1, 0)));
  clock->Set(At(Epoch(2024, 5, 16, 16, 1, 1)));
  auto seen = runs.WaitFor(1);
  clock->Set(At(Epoch(2024, 5, 16, 16, 2, 1)));
  seen = runs.WaitFor(2);
  clock->Set(At(Epoch(2024, 5, 16, 16, 3, 1)));
  seen = runs.WaitFor(3);
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].first, want[i].first);
    EXPECT_EQ(FormatLocal(*tokyo, seen[i].second), want[i].second);
  }
  for (const auto& job : scheduler.Jobs()) {
    EXPECT_EQ(FormatLocal(*tokyo, job.next_run).substr(0, 10), "2024-05-18") << job.name;
  }

  // Three days later at once: each job runs once, and next on the day after.
  clock->Set(At(Epoch(2024, 5, 19, 16, 5, 0)));
  seen = runs.WaitFor(6);
  ASSERT_EQ(seen.size(), 6u);
  std::vector<std::string> names;
  for (std::size_t i = 3; i < 6; ++i) names.push_back(seen[i].first);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"CleanupEventsDB", "CleanupStatsDB", "DailyReport"}));
  for (const auto& job : scheduler.Jobs()) {
    EXPECT_EQ(FormatLocal(*tokyo, job.next_run).substr(0, 10), "2024-05-21") << job.name;
  }
}

TEST(Scheduler, RegisterDoesNothingWhileNotRunningAndReplacesByIdentifier) {
  auto clock = std::make_shared<FakeClock>(At(Epoch(2024, 5, 16, 3, 0)));
  Scheduler scheduler({.clock = clock, .zone = Zone("UTC")});
  Task task = [](std::stop_token) {};
  auto before = scheduler.Register("Early", {1, 1, 1}, task, "id-1");
  ASSERT_TRUE(before.has_value());
  EXPECT_FALSE(before->has_value());
  EXPECT_TRUE(scheduler.Jobs().empty());

  ASSERT_TRUE(scheduler.Start().has_value());
  EXPECT_FALSE(scheduler.Start().has_value());
  ASSERT_TRUE(scheduler.Register("First", {1, 1, 1}, task, "id-1")->has_value());
  auto replaced = scheduler.Register("Second", {2, 0, 0}, task, "id-1");
  ASSERT_TRUE(replaced.has_value() && replaced->has_value());
  ASSERT_EQ(scheduler.Jobs().size(), 1u);
  EXPECT_EQ(scheduler.Jobs()[0].name, "Second");
  EXPECT_EQ(scheduler.Jobs()[0].next_run, At(Epoch(2024, 5, 17, 2, 0)));
  EXPECT_FALSE(scheduler.Register("Bad", {24, 0, 0}, task, "id-2").has_value());
  EXPECT_FALSE(scheduler.Register("Bad", {1, 0, 0}, nullptr, "id-2").has_value());
  EXPECT_FALSE(scheduler.Register("Bad", {1, 0, 0}, task, "").has_value());

  scheduler.Stop();
  auto after = scheduler.Register("Late", {1, 1, 1}, task, "id-3");
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
  EXPECT_FALSE(scheduler.Start().has_value());
}

// Stop wakes the waiting scheduler at once (the wall clock would wait up to a minute between
// looks at the time) and asks a run in progress to stop, then waits for it.
TEST(Scheduler, StopEndsAtOnceAndStopsARunInProgress) {
  Scheduler idle({.clock = SystemClock(), .zone = Zone("UTC")});
  ASSERT_TRUE(idle.Start().has_value());
  ASSERT_TRUE(idle.Register(
                      "Nightly", {1, 1, 1}, [](std::stop_token) {}, "id")
                  ->has_value());
  auto t0 = std::chrono::steady_clock::now();
  idle.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  const auto now = std::chrono::system_clock::now();
  auto clock = std::make_shared<FakeClock>(now);
  Scheduler busy({.clock = clock, .zone = Zone("UTC")});
  ASSERT_TRUE(busy.Start().has_value());
  std::mutex mu;
  std::condition_variable_any cv;
  bool started = false, saw_stop = false;
  auto job = busy.Register(
      "Long", {0, 0, 0},
      [&](std::stop_token stop) {
        std::unique_lock lock(mu);
        started = true;
        cv.notify_all();
        cv.wait(lock, stop, [] { return false; });
        saw_stop = stop.stop_requested();
      },
      "long");
  ASSERT_TRUE(job.has_value() && job->has_value());
  clock->Set((*job)->next_run);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return started; }));
  }
  t0 = std::chrono::steady_clock::now();
  busy.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  std::lock_guard lock(mu);
  EXPECT_TRUE(saw_stop);
}

}  // namespace
}  // namespace korvid::cron
