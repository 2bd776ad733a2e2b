/*
 * Keeps documents that wait for full-text indexing in a SQLite table, at most one per HUID, and
 * moves those that failed into a second table. A consumer reads batches in id order, passing the
 * last id it has seen, then removes finished rows with Dequeue or hands a single id to MarkFailed.
 * Reading does not claim or remove a row, so a document stays queued until one of those two calls
 * commits. Enqueue goes through the group committer, while Dequeue and MarkFailed open their own
 * transactions.
 */
#include "internal/db/fts_queue/fts_queue.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "corekit/logger/logger.h"
#include "internal/db/db.h"
#include "internal/db/group_commit.h"

namespace korvid::db {

using backends::FTSDocQueueBackend;
using backends::kFTSDocQueueBatchSize;
using tables::FailedFTSDoc;
using tables::QueuedFTSDoc;

namespace {

using sqlutils::Database;
using sqlutils::Transaction;

// The unique index on huid is what the ON CONFLICT (huid) clause in Enqueue relies on; SQLite
// refuses that clause without it. AUTOINCREMENT ids are never reused, so a document queued again
// after its removal gets a higher id than before.
constexpr std::string_view kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS fts_docs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  huid TEXT NOT NULL DEFAULT '',
  doc BLOB NOT NULL
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_fts_docs_huid ON fts_docs (huid);

CREATE TABLE IF NOT EXISTS failed_fts_docs (
  huid TEXT PRIMARY KEY,
  doc BLOB NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  failed_at INTEGER NOT NULL DEFAULT 0
) STRICT, WITHOUT ROWID;
)sql";

// Version 2 keeps the documents the index refused apart from the queue.
constexpr std::string_view kUpdate2 = R"sql(
CREATE TABLE failed_fts_docs (
  huid TEXT PRIMARY KEY,
  doc BLOB NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  failed_at INTEGER NOT NULL DEFAULT 0
) STRICT, WITHOUT ROWID;
)sql";

constexpr SqlScript kUpdates[] = {
    {"2.sql", kUpdate2},
};

// The base already contains the table that update 2 adds, so a layout change goes into the base, a
// new script and target_version together.
const StoreSchema kSchema{
    .name = "fts_doc_queue", .target_version = 2, .updates = kUpdates, .base = kBaseSchema};

class FTSDocQueueStore final : public FTSDocQueueBackend {
 public:
  explicit FTSDocQueueStore(std::shared_ptr<Database> database)
      : db_(std::move(database)), committer_(GroupCommitterFor(db_)) {}

  // Documents of concurrent indexer workers share commits.
  Status Enqueue(HUID huid, std::string_view doc) override {
    if (!huid.IsValid()) return Fail("INVALID_HUID");
    auto s = committer_->Run([&](sqlutils::Conn& conn) -> Status {
      // A HUID that is already queued keeps its first document and id, and the call still
      // succeeds. The Blob wrapper matters because doc is a BLOB column in a STRICT table, which
      // refuses text.
      return conn.Do("INSERT INTO fts_docs (huid, doc) VALUES (?, ?) ON CONFLICT (huid) DO NOTHING",
                     huid.String(), sqlutils::Blob{doc});
    });
    if (!s) return SQLInternalError("Failed in enqueuing fts doc: {}, {}", huid, s.error());
    return Ok();
  }

  Result<std::vector<QueuedFTSDoc>> QueryPendingFTSDocs(std::int64_t last_id) override {
    std::vector<QueuedFTSDoc> docs;
    auto conn = db_->Acquire();
    // last_id itself is excluded: 0 starts at the head of the queue, and the ID of a batch's last
    // document fetches the next batch.
    auto s = conn.Query(
        "SELECT id, huid, doc FROM fts_docs WHERE id > ? ORDER BY id LIMIT ?",
        [&](const sqlutils::Statement& st) {
          docs.push_back(QueuedFTSDoc{
              .ID = st.ColumnInt64(0), .HUIDStr = st.ColumnText(1), .Doc = st.ColumnBlob(2)});
        },
        last_id, kFTSDocQueueBatchSize);
    if (!s) return SQLInternalError("Failed in querying fts doc queue: {}", s.error());
    return docs;
  }

  Status Dequeue(std::span<const std::int64_t> ids) override {
    if (ids.empty()) return Ok();
    auto conn = db_->Acquire();
    auto tx = Transaction::Begin(conn);
    // The whole list is deleted under one transaction, so a crash before the commit leaves those
    // documents queued.
    Status s = tx ? conn.RunInList("DELETE FROM fts_docs WHERE id IN (", ids) : Fail(tx.error());
    if (s) s = tx->Commit();
    if (!s) return SQLInternalError("Failed in dequeuing fts docs: {}", s.error());
    return Ok();
  }

  // One transaction, so a crash leaves the document either queued or failed, never lost.
  Status MarkFailed(std::int64_t id, std::string_view error) override {
    auto conn = db_->Acquire();
    auto tx = Transaction::Begin(conn);
    Status s = tx ? Ok() : Fail(tx.error());
    if (s) {
      // Copies the row inside the database. An id that is no longer queued selects nothing, so no
      // failure is recorded and the call still succeeds. huid is the primary key, so OR REPLACE
      // overwrites an earlier failure of the same HUID.
      s = conn.Do(
          "INSERT OR REPLACE INTO failed_fts_docs (huid, doc, error, failed_at) "
          "SELECT huid, doc, ?, CAST(strftime('%s', 'now') AS INTEGER) FROM fts_docs WHERE id = ?",
          std::string(error), id);
    }
    // Must follow the copy, which reads the row deleted here.
    if (s) s = conn.Do("DELETE FROM fts_docs WHERE id = ?", id);
    if (s) s = tx->Commit();
    if (!s) return SQLInternalError("Failed in marking fts doc failed: {}, {}", id, s.error());
    return Ok();
  }

  Result<std::vector<FailedFTSDoc>> QueryFailedFTSDocs(std::int64_t limit) override {
    std::vector<FailedFTSDoc> docs;
    auto conn = db_->Acquire();
    // Oldest failure first; huid settles the order of failures within the same second.
    auto s = conn.Query(
        "SELECT huid, doc, error, failed_at FROM failed_fts_docs ORDER BY failed_at, huid LIMIT ?",
        [&](const sqlutils::Statement& st) {
          docs.push_back(FailedFTSDoc{.HUIDStr = st.ColumnText(0),
                                      .Doc = st.ColumnBlob(1),
                                      .Error = st.ColumnText(2),
                                      .FailedAt = st.ColumnInt64(3)});
        },
        limit);
    if (!s) return SQLInternalError("Failed in querying failed fts docs: {}", s.error());
    return docs;
  }

  Result<std::int64_t> CountPending() override {
    std::int64_t n = 0;
    auto conn = db_->Acquire();
    auto s = conn.Query("SELECT COUNT(*) FROM fts_docs",
                        [&](const sqlutils::Statement& st) { n = st.ColumnInt64(0); });
    if (!s) return SQLInternalError("Failed in counting fts docs: {}", s.error());
    return n;
  }

 private:
  // Stays ahead of committer_, which the constructor builds from this member once the argument has
  // been moved away.
  const std::shared_ptr<Database> db_;
  const std::shared_ptr<GroupCommitter> committer_;  // enqueues
};

}  // namespace

Result<std::unique_ptr<FTSDocQueueBackend>> NewFTSDocQueueStore(
    std::shared_ptr<Database> database) {
  if (!database) return Fail("no database");
  // The store's statements name both tables, so the schema has to be in place before the store is
  // handed out.
  if (auto s = SetUpSchema(kSchema, *database); !s) return Fail(s.error());
  return std::make_unique<FTSDocQueueStore>(std::move(database));
}

Result<std::unique_ptr<FTSDocQueueBackend>> OpenFTSDocQueueStore(const std::string& path) {
  return OpenStoreFile(
      path, "failed in initializing fts doc queue db",
      [](std::shared_ptr<Database> database) { return NewFTSDocQueueStore(std::move(database)); });
}

}  // namespace korvid::db
