// The SMTP queue: the hand-over point between SMTP intake and archiving, in smtp_queue.db.
//
// SMTP intake and the import API put each accepted raw message here under its HUID; the
// indexer takes pending rows in id order, archives them and removes them, or marks them as
// failed. Failed rows stay, with their error text, until an administrator deletes them or asks
// for them to be processed again. Queue rows and message bodies live in two tables so that
// scanning the queue never reads bodies; a row and its body are written and removed together
// in one transaction, so a reader never sees one without the other.
//
// Duplicate detection across intake paths rests on the unique HUID index: whichever path
// inserts first wins, the other learns "duplicate".
//
// Thread-safety: the daemon opens one queue at start-up and shares it between SMTP sessions,
// the import API, indexer workers and web pages; every method may be called from any thread
// (the store's statements queue for its single connection).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "internal/db/tables/smtp_queue_tables.h"
#include "internal/types/ids.h"

namespace korvid::backends {

using tables::QueuedMessage;

class SMTPQueueBackend {
 public:
  virtual ~SMTPQueueBackend() = default;

  // Receives the pieces of a message body in order; an error stops the transfer.
  using BodySink = std::function<Status(std::string_view piece)>;
  // Produces a message body: calls the sink with consecutive pieces of it and returns the
  // sink's first error, or its own.
  using BodySource = std::function<Status(const BodySink& sink)>;

  // Queues a body of `size` bytes, taken from `source`, under `huid` with `owner` (empty for
  // SMTP), without ever holding the whole body in memory. Returns true, and changes nothing
  // (`source` is not called), when the HUID is already queued. The row and its body are written
  // in one transaction: when `source` fails, or its pieces do not add up to exactly `size`
  // bytes, nothing is kept and the enqueue fails. An invalid HUID gives "INVALID_HUID".
  //
  // `source` may run on another thread than the caller's (the store's group commit runs it
  // while the caller waits), with the database held: it must only produce bytes, quickly.
  virtual Result<bool> EnqueueMessage(HUID huid, std::uint64_t size, const BodySource& source,
                                      std::string_view owner = {}) = 0;

  // Queues `raw` (of `size` bytes, which must be raw.size()) as the streaming EnqueueMessage.
  Result<bool> EnqueueMessage(HUID huid, std::string_view raw, std::uint64_t size,
                              std::string_view owner = {}) {
    return EnqueueMessage(
        huid, size, [raw](const BodySink& sink) { return raw.empty() ? Ok() : sink(raw); }, owner);
  }

  // Whether a row with this HUID exists.
  virtual Result<bool> HasMessage(HUID huid) = 0;

  // The given HUID texts that have a queue row. Empty input makes no query.
  virtual Result<std::vector<std::string>> FilterExistHUIDS(std::span<const std::string> huids) = 0;

  // Up to `limit` rows without error whose id is above `after_id`, in id order.
  virtual Result<std::vector<QueuedMessage>> QueryPendingMessages(std::int64_t after_id,
                                                                  std::int64_t limit) = 0;

  // The body of a queued message; nullopt when there is none.
  virtual Result<std::optional<std::string>> GetRawMessage(HUID huid) = 0;

  // Hands the body of a queued message to `sink` in pieces of about 256 KiB, so that a large
  // body never sits in memory whole. Returns false, without calling `sink`, when there is no
  // body. `sink` runs on the caller's thread without the database held, so it may be slow;
  // a body removed or replaced meanwhile fails the copy. Stops at the sink's first error and
  // returns it.
  virtual Result<bool> CopyRawMessage(HUID huid, const BodySink& sink) = 0;

  // Removes the row and its body in one transaction.
  virtual Status DequeueMessage(HUID huid) = 0;

  // Marks row `id` as failed with `subject` and `error`; an empty `error` does nothing.
  virtual Status SetParseError(std::int64_t id, std::string_view subject,
                               std::string_view error) = 0;

  // Rows waiting to be processed; 0 (and a warning in the log) on failure.
  virtual std::int64_t NumQueued() = 0;
  // Failed rows; 0 (and a warning in the log) on failure.
  virtual std::int64_t CountErrorMessages() = 0;

  // Failed rows, newest first (id, HUID, subject, size, error and created_at are filled).
  virtual Result<std::vector<QueuedMessage>> ErrorMessages(std::int64_t offset,
                                                           std::int64_t limit) = 0;

  // Deletes a failed row and its body; a row that has not failed is left alone.
  virtual Status DeleteErrorMessage(HUID huid) = 0;
  // Deletes every failed row and its body, in one transaction.
  virtual Status DeleteAllErrorMessages() = 0;

  // Makes a failed row pending again (error cleared, reindex = 1). The indexer must be told to
  // scan from the start, since the row's id lies behind its position.
  virtual Status Reindex(HUID huid) = 0;
  virtual Status ReindexAll() = 0;
};

}  // namespace korvid::backends
