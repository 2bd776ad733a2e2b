// The restore queue (restore.db): messages that end users asked to have put back into their
// own mailbox, and each requester's encrypted mailbox password while its messages wait.
//
// The web application writes the rows; the restorer reads them one requester at a time, marks
// messages that failed (they stay, with their error, and are not retried) and deletes those it
// restored. Only the encrypted form of a password is stored; encryption is the caller's.
//
// Thread-safety: the daemon opens one queue at start-up and shares it between web requests and
// the restorer's workers; every method may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "internal/db/tables/restore_tables.h"

namespace korvid::backends {

using tables::RestorePassword;
using tables::RestoreQueuedMessage;

class RestoreQueueBackend {
 public:
  virtual ~RestoreQueueBackend() = default;

  // Stores the requester's encrypted password, replacing one stored before.
  virtual Status SaveRequesterPassword(std::string_view requester, std::string_view encrypted) = 0;
  // The encrypted password; nullopt when the requester has none.
  virtual Result<std::optional<std::string>> GetRequesterPassword(std::string_view requester) = 0;
  virtual Status DeleteRequesterPassword(std::string_view requester) = 0;

  // Queues the messages for the requester, skipping those already queued for it; nothing
  // happens when either is empty. Every HUID text must be a valid HUID ("INVALID_HUID",
  // nothing queued); all rows are written in one transaction.
  virtual Status EnqueueMessages(std::string_view requester,
                                 std::span<const std::string> huids) = 0;

  // Up to `limit` distinct requesters with pending messages, other than `excluded`.
  virtual Result<std::vector<std::string>> GetRequesters(std::span<const std::string> excluded,
                                                         std::int64_t limit) = 0;

  // The requester's pending messages in id order, at most `limit`.
  virtual Result<std::vector<RestoreQueuedMessage>> QueryPendingMessages(std::string_view requester,
                                                                         std::int64_t limit) = 0;

  virtual Status DequeueMessages(std::span<const std::int64_t> ids) = 0;

  // Marks row `id` as failed with `error`; an empty `error` does nothing.
  virtual Status SetParseError(std::int64_t id, std::string_view error) = 0;
};

}  // namespace korvid::backends
