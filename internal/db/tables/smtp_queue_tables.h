// Row records of the SMTP queue database (smtp_queue.db). Plain values.
#pragma once

#include <cstdint>
#include <string>

namespace korvid::tables {

// A row of `smtp_queue` (never the body).
struct QueuedMessage {
  std::int64_t ID = 0;  // order of arrival; assigned by the database
  std::string HUIDStr{};
  std::string Owner{};  // mailbox an imported message belongs to; empty for SMTP
  bool HasError = false;
  std::string Subject{};  // filled when processing failed
  std::uint64_t Size = 0;
  std::string Error{};
  bool Reindex = false;  // an administrator asked to process the failed row again
  std::int64_t CreatedAt = 0;
};

}  // namespace korvid::tables
