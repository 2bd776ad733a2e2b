// The statistics store on stats.db: the implementation of backends::StatsBackend (see
// internal/backends/stats.h for the time buckets and the thread-safety), with the time keys and
// the counter statements that the archiving statistics store shares.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "corekit/error.h"
#include "corekit/sqlutils/sqlutils.h"
#include "internal/backends/stats.h"

namespace korvid::db {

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
TimeKeys MakeTimeKeys(backends::StatsTime t);

// Adds `values` to the counters of the five keys of `t` (as IncreaseStatsCounters does) with
// the statements run on `conn`, inside the caller's transaction: for stores of stats.db that
// record counters together with their own rows. Failures are logged per key.
void AddStatsCounters(sqlutils::Conn& conn, backends::StatsTime t,
                      const std::map<std::string, std::int64_t>& values);

// Creates a statistics store on an open database, bringing its schema to the current version.
Result<std::unique_ptr<backends::StatsBackend>> NewStatsStore(
    std::shared_ptr<sqlutils::Database> database);

// Opens `path` and creates a statistics store on it.
// Failure: "failed in initializing sqlite database: <error>".
Result<std::unique_ptr<backends::StatsBackend>> OpenStatsStore(const std::string& path);

}  // namespace korvid::db
