/*
 * Starts a scheduler and hands it the three daily tasks in a fixed order, giving up at the first
 * failure.
 */
#include "internal/cron/daily_jobs.h"

#include "corekit/logger/logger.h"
#include "corekit/random.h"

namespace korvid::cron {

Status StartDailyJobs(Scheduler& scheduler, DailyJobs jobs) {
  // Start must come first: Register on a scheduler that is not running reports success but adds no
  // job.
  if (auto s = scheduler.Start(); !s) return s;
  struct Entry {
    const char* name;
    Daily when;
    Task task;
  };
  Entry entries[] = {{"DailyReport", kDailyReportAt, std::move(jobs.report)},
                     {"CleanupEventsDB", kCleanupEventsAt, std::move(jobs.cleanup_events)},
                     {"CleanupStatsDB", kCleanupStatsAt, std::move(jobs.cleanup_stats)}};
  // A failure in this loop leaves the scheduler running with the jobs registered so far.
  for (auto& e : entries) {
    auto id = NewUUID();
    if (!id) return Fail(id.error().Wrap("failed in making a job identifier"));
    auto job = scheduler.Register(e.name, e.when, std::move(e.task), *id);
    if (!job) return Fail(job.error());
  }
  for (const Job& job : scheduler.Jobs()) {
    logger::Debug("[CRON] Registered job: {}. Next run: {}.", job.name,
                  FormatLocal(scheduler.zone(), job.next_run));
  }
  return Ok();
}

}  // namespace korvid::cron
