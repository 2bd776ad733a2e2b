// The statistics store (stats.db): event counters per time bucket.
//
// Every statistics row is keyed by a time bucket `t`: 0 for all time, then YYYY, YYYYMM,
// YYYYMMDD and YYYYMMDDHH. An event counter (a message queued, rejected, archived) is added at
// once to the rows of all five buckets of its moment, so that any of them is one look-up
// away. The moment's own UTC offset decides the calendar fields: SMTP intake passes the
// current time in UTC, the indexer a message's Date with the sender's offset.
//
// The file also holds the archiving statistics tables (global, per domain, per mailbox; see
// archiving_stats.h); this interface covers the counters.
//
// Thread-safety: the daemon opens one store at start-up and shares it between SMTP sessions and
// indexer workers; every method may be called from any thread. Each increase is an upsert per
// bucket, so concurrent increases of one row add up.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "corekit/error.h"
#include "corekit/timeutils/timeutils.h"
#include "internal/db/tables/stats_tables.h"

namespace korvid::backends {

using tables::StatsCounter;

// A moment together with the UTC offset of the clock it was read from. The default value is
// the zero time (0001-01-01 00:00:00 UTC), the date of a message without a Date header, which
// counts at the current time.
struct StatsTime {
  static constexpr std::int64_t kZeroUnix = -62135596800;

  std::int64_t unix_seconds = kZeroUnix;
  std::int32_t utc_offset_seconds = 0;

  bool IsZero() const { return unix_seconds == kZeroUnix; }
  static StatsTime NowUTC() {
    return StatsTime{.unix_seconds = timeutils::UnixNow(), .utc_offset_seconds = 0};
  }
};

class StatsBackend {
 public:
  virtual ~StatsBackend() = default;

  // Adds each value to its column of `counters` ("queued", "retries", "errors", "archived",
  // "duplicated", "rejected", "attachments", "duplicated_atts", "size", "size_archived") in the
  // rows of all five keys of `t`. Failures are logged; a failure for one key does not keep the
  // others from being updated. An unknown column name is logged and skipped.
  virtual void IncreaseStatsCounters(StatsTime t,
                                     const std::map<std::string, std::int64_t>& values) = 0;

  void IncreaseNumQueued(StatsTime t) { IncreaseStatsCounters(t, {{"queued", 1}}); }
  void IncreaseNumRejected(StatsTime t) { IncreaseStatsCounters(t, {{"rejected", 1}}); }
  void IncreaseNumDuplicated(StatsTime t) { IncreaseStatsCounters(t, {{"duplicated", 1}}); }
  void IncreaseNumRetry(StatsTime t) { IncreaseStatsCounters(t, {{"retries", 1}}); }
  void IncreaseNumError(StatsTime t) { IncreaseStatsCounters(t, {{"errors", 1}}); }

  // The rows of these keys, in no particular order; keys without a row are absent.
  virtual Result<std::vector<StatsCounter>> GetStatsCounters(
      std::span<const std::int64_t> keys) = 0;
};

}  // namespace korvid::backends
