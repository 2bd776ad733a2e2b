// Row records of the statistics database (stats.db). Plain values, copied between modules.
#pragma once

#include <cstdint>

namespace korvid::tables {

// A row of `counters`: the events of SMTP intake and the indexer in one time bucket.
struct StatsCounter {
  std::int64_t T = 0;  // time key: 0, YYYY, YYYYMM, YYYYMMDD or YYYYMMDDHH
  std::uint64_t Queued = 0;
  std::uint64_t Archived = 0;
  std::uint64_t Duplicated = 0;
  std::uint64_t Rejected = 0;
  std::uint64_t Attachments = 0;
  std::uint64_t DuplicatedAtts = 0;
  std::uint64_t Retries = 0;
  std::uint64_t Errors = 0;
  std::uint64_t Size = 0;
  std::uint64_t SizeArchived = 0;

  friend bool operator==(const StatsCounter&, const StatsCounter&) = default;
};

}  // namespace korvid::tables
