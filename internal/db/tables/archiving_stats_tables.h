// Row records of the archiving statistics in stats.db: the global totals (`archiving`) and the
// per-domain (`domains`) and per-mailbox (`mailboxes`) buckets. Plain values, copied between
// modules.
#pragma once

#include <cstdint>
#include <string>

namespace korvid::tables {

// The all-time totals of the archive: the row of `archiving` with t = 0.
struct GlobalArchivingStats {
  std::int64_t T = 0;
  std::uint64_t Msgs = 0;
  std::uint64_t MsgSize = 0;
  std::uint64_t MsgArchivedSize = 0;
  std::int64_t MsgSavedSize = 0;
  std::uint64_t Attachments = 0;
  std::uint64_t AttSize = 0;
  std::uint64_t AttArchivedSize = 0;
  std::int64_t AttSavedSize = 0;

  friend bool operator==(const GlobalArchivingStats&, const GlobalArchivingStats&) = default;
};

// The figures of one domain or mailbox in one time bucket, or summed over several.
struct ArchivingStats {
  std::int64_t T = 0;  // time key; 0 for sums over all time
  std::uint64_t NumSent = 0;
  std::uint64_t NumReceived = 0;
  std::uint64_t SentSize = 0;
  std::uint64_t ReceivedSize = 0;
  std::int64_t FirstArchived = 0;  // Unix seconds; only filled by the queries that name it
  std::int64_t LastArchived = 0;
  std::int64_t NumArchived = 0;
  std::int64_t NumDuplicatedAtts = 0;
  std::int64_t NumAttachments = 0;
  std::int64_t MsgSize = 0;
  std::int64_t MsgArchivedSize = 0;
  std::int64_t MsgSavedSize = 0;
  std::int64_t AttSize = 0;
  std::int64_t AttArchivedSize = 0;
  std::int64_t AttSavedSize = 0;

  friend bool operator==(const ArchivingStats&, const ArchivingStats&) = default;
};

struct StatsDomain : ArchivingStats {
  std::string Domain{};

  friend bool operator==(const StatsDomain&, const StatsDomain&) = default;
};

struct StatsMailbox : ArchivingStats {
  std::string Email{};
  std::string Domain{};

  friend bool operator==(const StatsMailbox&, const StatsMailbox&) = default;
};

}  // namespace korvid::tables
