// Scheduler: runs jobs once a day at a wall-clock time of one time zone (the host's, for the
// daemon), each run in a thread of its own.
//
//   cron::Scheduler s({.clock = cron::SystemClock(), .zone = local_zone});
//   if (auto st = s.Start(); !st) ...
//   auto job = s.Register("DailyReport", {1, 1, 1}, task, *NewUUID());
//   ...
//   s.Stop();  // at once; waits only for runs in progress, which are asked to stop
//
// Nothing of the schedule is stored: after a restart each job next runs at its next daily time.
// A job whose wall-clock time does not occur on a day (clocks set forward over it) runs at the
// instant the clocks jump to; one whose time occurs twice (clocks set back) runs the first time.
// When the clock moves past several runs at once (a test clock, a suspended machine), each job
// runs once, and the jobs due together start in the order of their times, then of their
// registration.
//
// Thread-safety: every method may be called from any thread. One mutex guards the job table and
// the list of runs in progress; it is never held while a task runs or while the scheduler
// joins a thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "corekit/error.h"
#include "corekit/timeutils/tzfile.h"
#include "internal/cron/clock.h"

namespace korvid::cron {

// When a job runs: every day at this wall-clock time.
struct Daily {
  int hour = 0;    // 0-23
  int minute = 0;  // 0-59
  int second = 0;  // 0-59
};

// What a job calls. The token is set when the scheduler stops during the run; a long task
// should give up then.
using Task = std::function<void(std::stop_token)>;

// A job as the scheduler holds it.
struct Job {
  std::string id{};
  std::string name{};
  TimePoint next_run{};
};

// The first instant after `after` at which clocks of `zone` show the time of `when`.
TimePoint NextRun(const timeutils::Zone& zone, Daily when, TimePoint after);

// `t` in `zone` as "YYYY-MM-DD HH:MM:SS".
std::string FormatLocal(const timeutils::Zone& zone, TimePoint t);

class Scheduler {
 public:
  struct Options {
    std::shared_ptr<Clock> clock{};
    std::shared_ptr<const timeutils::Zone> zone{};
  };

  explicit Scheduler(Options options);
  ~Scheduler();  // Stop()
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the scheduler's thread. An error when it runs already or has been stopped.
  Status Start();

  // Adds a job, or replaces the definition, task and name of the job with this identifier.
  // While the scheduler is not running (before Start, after Stop) nothing happens: no job and
  // no error. Errors: a time of day out of range, an empty task or identifier.
  Result<std::optional<Job>> Register(std::string name, Daily when, Task task, std::string id);

  // The jobs, in order of registration.
  std::vector<Job> Jobs() const;

  // Stops the scheduler's thread at once and asks runs in progress to stop, then waits for
  // them. Idempotent.
  void Stop();

  const timeutils::Zone& zone() const { return *options_.zone; }

 private:
  struct Entry {
    Job job{};
    Daily when{};
    Task task{};
    std::uint64_t seq = 0;  // order of registration
  };
  struct Run {
    std::jthread thread{};
    std::shared_ptr<std::atomic<bool>> done{};
  };

  void Loop(std::stop_token stop);
  void Launch(const Entry& e);        // mu_ held
  std::list<Run> TakeFinishedRuns();  // mu_ held

  const Options options_;
  mutable std::mutex mu_;  // guards entries_, runs_, changed_, running_, stopped_, next_seq_
  std::condition_variable_any cv_;
  std::vector<Entry> entries_;
  std::list<Run> runs_;
  bool changed_ = false;
  bool running_ = false;
  bool stopped_ = false;
  std::uint64_t next_seq_ = 0;
  std::stop_source runs_stop_;
  std::jthread thread_;
};

}  // namespace korvid::cron
