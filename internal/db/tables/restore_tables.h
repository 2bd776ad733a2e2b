// Row records of the restore queue database (restore.db). Plain values.
#pragma once

#include <cstdint>
#include <string>

namespace korvid::tables {

// One message to put back into a requester's mailbox.
struct RestoreQueuedMessage {
  std::int64_t ID = 0;
  std::string Requester{};  // the end user's address
  std::string HUIDStr{};
  bool HasError = false;  // restoring it failed; kept with its error, not retried
  std::string Error{};
  std::int64_t CreatedAt = 0;
};

// A requester's mailbox password, encrypted with the daemon's secret key.
struct RestorePassword {
  std::int64_t ID = 0;
  std::string Requester{};
  std::string EncPassword{};
};

}  // namespace korvid::tables
