// The restore queue (restore.db): messages that end users asked to have put back into their
// own mailbox, and each requester's encrypted mailbox password while its messages wait.
//
// The web application writes the rows; the restorer reads them one requester at a time, marks
// messages that failed (they stay, with their error, and are not retried) and deletes each one
// right after it reached the mailbox. Only the encrypted form of a password is stored;
// encryption is the caller's.
//
// A requester's password is kept exactly while the requester has pending rows: RequestRestore
// writes it together with the rows, and FinishMessage and FailRequester remove it in the
// transaction that settles the last pending row, so that no password outlives its queue and
// no queue is left without its password by a request that came in meanwhile.
//
// A pending row whose `Error` is kAppendStarted was being appended when the restorer stopped:
// the mailbox may hold it already, and the restorer looks before appending it again.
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

// The `error` of a pending row (has_error = 0) whose APPEND was started (MarkAppendStarted).
inline constexpr std::string_view kAppendStarted = "APPEND_STARTED";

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

  // Stores the requester's encrypted password and queues the messages, in one transaction (as
  // SaveRequesterPassword and EnqueueMessages). Nothing is written for an empty requester or
  // list.
  virtual Status RequestRestore(std::string_view requester, std::string_view encrypted,
                                std::span<const std::string> huids) = 0;

  // Notes in a pending row that its APPEND is about to be sent (see kAppendStarted).
  virtual Status MarkAppendStarted(std::int64_t id) = 0;

  // Settles row `id` of `requester`: deleted when `error` is empty (the message is in the
  // mailbox), otherwise marked as failed with `error`. When it was the requester's last pending
  // row the password goes in the same transaction. True when the requester has no pending row
  // left.
  virtual Result<bool> FinishMessage(std::int64_t id, std::string_view requester,
                                     std::string_view error) = 0;

  // Marks every pending row of the requester as failed with `error` and deletes its password,
  // in one transaction: the mailbox refused the stored password, and no retry can succeed.
  virtual Status FailRequester(std::string_view requester, std::string_view error) = 0;

  // Deletes the requester's password unless it has pending rows (one statement, so a request
  // that arrives meanwhile keeps its password).
  virtual Status DeleteIdlePassword(std::string_view requester) = 0;
};

}  // namespace korvid::backends
