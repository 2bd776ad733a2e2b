/*
 * Turns daily wall-clock times into instants and runs the tasks that have come due. Register
 * computes a job's next run and wakes Loop, which launches what is due, moves each launched job to
 * its following run and waits on the clock for the nearest one. Launch gives each run a thread and
 * a done flag, by which Loop later collects the thread. After Stop the scheduler cannot be started
 * again.
 */
#include "internal/cron/scheduler.h"

#include <algorithm>
#include <atomic>

#include "corekit/logger/logger.h"
#include "corekit/timeutils/civil.h"

namespace korvid::cron {

namespace {

constexpr std::int64_t kDay = 86400;

std::int64_t UnixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

TimePoint FromUnix(std::int64_t s) { return TimePoint(std::chrono::seconds(s)); }

bool Valid(Daily d) {
  return d.hour >= 0 && d.hour < 24 && d.minute >= 0 && d.minute < 60 && d.second >= 0 &&
         d.second < 60;
}

}  // namespace

TimePoint NextRun(const timeutils::Zone& zone, Daily when, TimePoint after) {
  const std::int64_t t = UnixSeconds(after);
  // The day is counted in local time. FloorDiv rounds down, so a local time of -1 second belongs
  // to day -1 and not to day 0.
  const std::int64_t day = timeutils::internal::FloorDiv(t + zone.OffsetAt(t), kDay);
  const std::int64_t time_of_day = when.hour * 3600 + when.minute * 60 + when.second;
  // Today's time may have passed; tomorrow's is after `after` unless the zone's offset moved by
  // more than a day, which no zone does.
  for (std::int64_t d = day; d < day + 3; ++d) {
    const std::int64_t run = zone.LocalToUTC(d * kDay + time_of_day);
    // Strictly later: for 01:01:01 in London and `after` at 2024-05-16 00:01:01 UTC, the first
    // candidate equals t and is passed over, so the result is 00:01:01 UTC on the 17th.
    if (run > t) return FromUnix(run);
  }
  return FromUnix(zone.LocalToUTC((day + 3) * kDay + time_of_day));
}

std::string FormatLocal(const timeutils::Zone& zone, TimePoint t) {
  const std::int64_t s = UnixSeconds(t);
  const std::int64_t local = s + zone.OffsetAt(s);
  const std::int64_t days = timeutils::internal::FloorDiv(local, kDay);
  const std::int64_t secs = local - days * kDay;
  const auto date = timeutils::internal::CivilFromDays(days);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", date.year, date.month, date.day,
                     secs / 3600, secs / 60 % 60, secs % 60);
}

Scheduler::Scheduler(Options options) : options_(std::move(options)) {}

Scheduler::~Scheduler() { Stop(); }

Status Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (running_) return Fail("job scheduler already started");
  if (stopped_) return Fail("job scheduler already stopped");
  if (!options_.clock || !options_.zone) return Fail("job scheduler needs a clock and a zone");
  running_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  return Ok();
}

Result<std::optional<Job>> Scheduler::Register(std::string name, Daily when, Task task,
                                               std::string id) {
  std::optional<Error> invalid;
  if (!Valid(when)) {
    invalid = Error(
        fmt::format("invalid time of day {:02}:{:02}:{:02}", when.hour, when.minute, when.second));
  } else if (!task) {
    invalid = Error("job without a task");
  } else if (id.empty()) {
    invalid = Error("job without an identifier");
  }
  std::unique_lock lock(mu_);
  // Tested before `invalid` is reported, so bad arguments give no error either while the scheduler
  // is not running.
  if (!running_) return std::optional<Job>();
  if (invalid) {
    const bool exists = std::any_of(entries_.begin(), entries_.end(),
                                    [&](const Entry& e) { return e.job.id == id; });
    lock.unlock();
    if (exists) logger::Error("Failed in updating cron job ({}): {}", name, *invalid);
    return Fail(*invalid);
  }
  // The clock is read with mu_ held, here and in Loop, so a clock's Now() must not call back into
  // the scheduler.
  const TimePoint next = NextRun(*options_.zone, when, options_.clock->Now());
  bool added = false;
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.job.id == id; });
  if (it != entries_.end()) {
    // A replaced job keeps its place and its seq, and so its rank among jobs due at the same time.
    it->job.name = std::move(name);
    it->job.next_run = next;
    it->when = when;
    it->task = std::move(task);
  } else {
    entries_.push_back(
        Entry{.job = {.id = std::move(id), .name = std::move(name), .next_run = next},
              .when = when,
              .task = std::move(task),
              .seq = next_seq_++});
    it = std::prev(entries_.end());
    added = true;
  }
  // Copied under the lock: once it is released, another thread's Register may grow entries_ and
  // invalidate `it`.
  Job job = it->job;
  changed_ = true;
  cv_.notify_all();
  lock.unlock();
  if (added) {
    logger::Info("Registered cron job: {}, next run: {}.", job.name,
                 FormatLocal(*options_.zone, job.next_run));
  }
  return std::optional<Job>(std::move(job));
}

std::vector<Job> Scheduler::Jobs() const {
  std::lock_guard lock(mu_);
  std::vector<Job> jobs;
  for (const auto& e : entries_) jobs.push_back(e.job);
  return jobs;
}

void Scheduler::Stop() {
  std::list<Run> runs;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Set before the threads are joined, so that a Register from a run still in progress returns
    // without adding a job.
    stopped_ = true;
    running_ = false;
  }
  if (thread_.joinable()) {
    // The stop request also ends the wait inside WaitUntil. Loop needs mu_ to return from that
    // wait, so the join happens without it. Only after the join can no further run be launched,
    // which makes the later swap of runs_ complete.
    thread_.request_stop();
    thread_.join();
  }
  runs_stop_.request_stop();
  {
    std::lock_guard lock(mu_);
    runs.swap(runs_);
  }
  // Joined outside the lock: a run may still register a job.
  for (auto& r : runs) {
    if (r.thread.joinable()) r.thread.join();
  }
}

void Scheduler::Launch(const Entry& e) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  runs_.push_back(Run{.thread = std::jthread(
                          [name = e.job.name, task = e.task, done, stop = runs_stop_.get_token()] {
                            logger::Debug("[CRON] Running job: {}.", name);
                            task(stop);
                            done->store(true);
                          }),
                      .done = done});
}

std::list<Scheduler::Run> Scheduler::TakeFinishedRuns() {
  std::list<Run> finished;
  for (auto it = runs_.begin(); it != runs_.end();) {
    // Taken before the splice, after which `it` belongs to the other list.
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), runs_, it);
    it = next;
  }
  return finished;
}

void Scheduler::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const TimePoint now = options_.clock->Now();
    // These pointers into entries_ hold only while mu_ is held; they are not used after the unlock
    // below.
    std::vector<Entry*> due;
    for (auto& e : entries_) {
      if (e.job.next_run <= now) due.push_back(&e);
    }
    std::sort(due.begin(), due.end(), [](const Entry* a, const Entry* b) {
      return a->job.next_run != b->job.next_run ? a->job.next_run < b->job.next_run
                                                : a->seq < b->seq;
    });
    for (Entry* e : due) {
      Launch(*e);
      // Counting from `now` skips missed days: a job three days late runs once and is next due
      // after the present time.
      e->job.next_run = NextRun(*options_.zone, e->when, std::max(now, e->job.next_run));
    }
    {
      // Finished threads are joined without the lock; joining a finished thread is immediate.
      std::list<Run> finished = TakeFinishedRuns();
      if (!finished.empty()) {
        lock.unlock();
        finished.clear();
        lock.lock();
      }
    }
    // Computed after the lock was retaken, so a job registered during the join above is already
    // included and clearing changed_ loses nothing.
    TimePoint deadline = TimePoint::max();
    for (const auto& e : entries_) deadline = std::min(deadline, e.job.next_run);
    changed_ = false;
    options_.clock->WaitUntil(cv_, lock, stop, deadline, [this] { return changed_; });
  }
}

}  // namespace korvid::cron
