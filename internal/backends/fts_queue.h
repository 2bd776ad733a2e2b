// The full-text document queue (fts_doc_queue.db).
//
// Indexer workers put the JSON document of each archived message here instead of writing the
// full-text index themselves; one loop takes the queue in batches and indexes each batch at
// once. Archiving therefore never waits for the index, and queued documents survive a restart.
// A HUID is queued at most once at a time: a second document for a HUID still waiting is
// dropped, and the unique index keeps this true under concurrency.
//
// Thread-safety: the daemon opens one queue at start-up, shared by any number of enqueuing
// tasks and the one indexing loop; every method may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "internal/db/tables/fts_queue_tables.h"
#include "internal/types/ids.h"

namespace korvid::backends {

using tables::FailedFTSDoc;
using tables::QueuedFTSDoc;

// The most documents QueryPendingFTSDocs returns, and so the size of one index batch.
inline constexpr std::int64_t kFTSDocQueueBatchSize = 300;

class FTSDocQueueBackend {
 public:
  virtual ~FTSDocQueueBackend() = default;

  // Queues `doc` for `huid`; when the HUID is already queued the first document stays and
  // this still succeeds.
  virtual Status Enqueue(HUID huid, std::string_view doc) = 0;

  // Up to kFTSDocQueueBatchSize documents with an id above `last_id`, in id order.
  virtual Result<std::vector<QueuedFTSDoc>> QueryPendingFTSDocs(std::int64_t last_id) = 0;

  // Removes the documents with these ids.
  virtual Status Dequeue(std::span<const std::int64_t> ids) = 0;

  // Moves the document with this id out of the queue into the list of failed documents, with
  // the index's error. The document is kept so that it can be looked at and queued again; a
  // later document for the same HUID may be queued meanwhile and replaces the record when it
  // fails too.
  virtual Status MarkFailed(std::int64_t id, std::string_view error) = 0;

  // Up to `limit` failed documents, oldest first.
  virtual Result<std::vector<FailedFTSDoc>> QueryFailedFTSDocs(std::int64_t limit) = 0;

  // The number of documents waiting to be indexed.
  virtual Result<std::int64_t> CountPending() = 0;
};

}  // namespace korvid::backends
