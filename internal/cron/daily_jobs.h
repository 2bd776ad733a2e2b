// The daemon's daily jobs and how they are put on its scheduler.
//
// | Name              | Runs (local time) | Task                                   |
// | "DailyReport"     | 01:01:01          | the daily archiving report             |
// | "CleanupEventsDB" | 01:02:01          | removal of events older than two years |
// | "CleanupStatsDB"  | 01:03:01          | removal of old hourly and daily stats  |
//
// Identifiers are drawn anew at every start, so the scheduler holds exactly these three jobs.
// Each task logs its own failures; the scheduler does not look at their results.
#pragma once

#include "corekit/error.h"
#include "internal/cron/scheduler.h"

namespace korvid::cron {

inline constexpr Daily kDailyReportAt{1, 1, 1};
inline constexpr Daily kCleanupEventsAt{1, 2, 1};
inline constexpr Daily kCleanupStatsAt{1, 3, 1};

struct DailyJobs {
  Task report;
  Task cleanup_events;
  Task cleanup_stats;
};

// Starts `scheduler`, registers the three jobs in the order of the table and logs, at debug
// level, each job the scheduler then holds with its next run. Any failure is returned; the
// daemon then does not start.
Status StartDailyJobs(Scheduler& scheduler, DailyJobs jobs);

}  // namespace korvid::cron
