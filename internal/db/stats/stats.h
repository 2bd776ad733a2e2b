// The statistics store (stats.db): event counters per time bucket.
//
// Every statistics row is keyed by a time bucket `t`: 0 for all time, then YYYY, YYYYMM,
// YYYYMMDD and YYYYMMDDHH. An event counter (a message queued, rejected, archived) is added at
// once to the rows of all five buckets of its moment, so that any of them is one look-up
// away. The moment's own UTC offset decides the calendar fields: SMTP intake passes the
// current time in UTC, the indexer a message's Date with the sender's offset.
//
// The file also holds the archiving statistics tables (global, per domain, per mailbox); this
// interface covers the counters.
//
// Thread-safety: one process-wide StatsBackend, created by InitStatsDB(), is shared by SMTP
// sessions and indexer workers; every method may be called from any thread. Each increase is
// an upsert per bucket, so concurrent increases of one row add up.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corekit/error.h"
#include "corekit/sqlutils/sqlutils.h"
#include "internal/db/tables/stats_tables.h"

namespace korvid::db {

using tables::StatsCounter;

// A moment together with the UTC offset of the clock it was read from. The default value is
// the zero time (0001-01-01 00:00:00 UTC), the date of a message without a Date header, which
// counts at the current time.
struct StatsTime {
  static constexpr std::int64_t kZeroUnix = -62135596800;

  std::int64_t unix_seconds = kZeroUnix;
  std::int32_t utc_offset_seconds = 0;

  bool IsZero() const { return unix_seconds == kZeroUnix; }
  static StatsTime NowUTC();
};

// The five bucket keys of a moment, in the order all time, year, month, day, hour.
struct TimeKeys {
  std::int64_t all = 0;
  std::int64_t year = 0;   // YYYY
  std::int64_t month = 0;  // YYYYMM
  std::int64_t day = 0;    // YYYYMMDD
  std::int64_t hour = 0;   // YYYYMMDDHH

  std::array<std::int64_t, 5> List() const { return {all, year, month, day, hour}; }
};

// The keys of `t` in its own offset; the zero time gives the keys of the current UTC time.
TimeKeys MakeTimeKeys(StatsTime t);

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

// Adds `values` to the counters of the five keys of `t` (as IncreaseStatsCounters does) with
// the statements run on `conn`, inside the caller's transaction: for stores of stats.db that
// record counters together with their own rows. Failures are logged per key.
void AddStatsCounters(sqlutils::Conn& conn, StatsTime t,
                      const std::map<std::string, std::int64_t>& values);

// Creates a statistics store on an open database, bringing its schema to the current version.
Result<std::unique_ptr<StatsBackend>> NewStatsStore(std::shared_ptr<sqlutils::Database> database);

// Opens `path` and creates the process-wide statistics store; does nothing when it exists.
// Failure: "failed in initializing sqlite database: <error>".
Status InitStatsDB(const std::string& path);

// The process-wide statistics store; null before InitStatsDB() succeeded.
StatsBackend* StatsDB();

}  // namespace korvid::db
