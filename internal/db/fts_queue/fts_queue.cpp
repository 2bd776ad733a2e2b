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
using tables::QueuedFTSDoc;

namespace {

using sqlutils::Database;
using sqlutils::Transaction;

constexpr std::string_view kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS system (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  k TEXT NOT NULL DEFAULT '',
  v TEXT NOT NULL DEFAULT ''
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_system_k ON system (k);

CREATE TABLE IF NOT EXISTS fts_docs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  huid TEXT NOT NULL DEFAULT '',
  doc BLOB NOT NULL
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_fts_docs_huid ON fts_docs (huid);
)sql";

const StoreSchema kSchema{
    .name = "fts_doc_queue", .target_version = 1, .updates = {}, .base = kBaseSchema};

// Largest number of ids bound into one "IN (...)" list.
constexpr std::size_t kMaxInList = 500;

class FTSDocQueueStore final : public FTSDocQueueBackend {
 public:
  explicit FTSDocQueueStore(std::shared_ptr<Database> database)
      : db_(std::move(database)), committer_(GroupCommitterFor(db_)) {}

  // Documents of concurrent indexer workers share commits.
  Status Enqueue(HUID huid, std::string_view doc) override {
    if (!huid.IsValid()) return Fail("INVALID_HUID");
    auto s = committer_->Run([&](sqlutils::Conn& conn) -> Status {
      auto n =
          conn.Run("INSERT INTO fts_docs (huid, doc) VALUES (?, ?) ON CONFLICT (huid) DO NOTHING",
                   huid.String(), sqlutils::Blob{doc});
      if (!n) return Fail(n.error());
      return Ok();
    });
    if (!s) return SQLInternalError("Failed in enqueuing fts doc: {}, {}", huid, s.error());
    return Ok();
  }

  Result<std::vector<QueuedFTSDoc>> QueryPendingFTSDocs(std::int64_t last_id) override {
    std::vector<QueuedFTSDoc> docs;
    auto conn = db_->Acquire();
    auto stmt =
        conn.PrepareCached("SELECT id, huid, doc FROM fts_docs WHERE id > ? ORDER BY id LIMIT ?");
    Status s = stmt ? stmt->BindAll(last_id, kFTSDocQueueBatchSize) : Fail(stmt.error());
    while (s) {
      auto row = stmt->Step();
      if (!row) s = Fail(row.error());
      if (!row || !*row) break;
      docs.push_back(QueuedFTSDoc{
          .ID = stmt->ColumnInt64(0), .HUIDStr = stmt->ColumnText(1), .Doc = stmt->ColumnBlob(2)});
    }
    if (!s) return SQLInternalError("Failed in querying fts doc queue: {}", s.error());
    return docs;
  }

  Status Dequeue(std::span<const std::int64_t> ids) override {
    if (ids.empty()) return Ok();
    auto conn = db_->Acquire();
    auto tx = Transaction::Begin(conn);
    Status s = tx ? Ok() : Fail(tx.error());
    for (std::size_t start = 0; s && start < ids.size(); start += kMaxInList) {
      const auto chunk = ids.subspan(start, std::min(kMaxInList, ids.size() - start));
      std::string params;
      for (std::size_t i = 0; i < chunk.size(); ++i) params += i ? ", ?" : "?";
      auto stmt = conn.Prepare(fmt::format("DELETE FROM fts_docs WHERE id IN ({})", params));
      s = stmt ? Ok() : Fail(stmt.error());
      for (std::size_t i = 0; s && i < chunk.size(); ++i) {
        s = stmt->Bind(static_cast<int>(i + 1), chunk[i]);
      }
      if (s) s = stmt->Exec();
    }
    if (s) s = tx->Commit();
    if (!s) return SQLInternalError("Failed in dequeuing fts docs: {}", s.error());
    return Ok();
  }

 private:
  const std::shared_ptr<Database> db_;
  const std::shared_ptr<GroupCommitter> committer_;  // enqueues
};

}  // namespace

Result<std::unique_ptr<FTSDocQueueBackend>> NewFTSDocQueueStore(
    std::shared_ptr<Database> database) {
  if (!database) return Fail("no database");
  if (auto s = SetUpSchema(kSchema, *database); !s) return Fail(s.error());
  return std::make_unique<FTSDocQueueStore>(std::move(database));
}

Result<std::unique_ptr<FTSDocQueueBackend>> OpenFTSDocQueueStore(const std::string& path) {
  auto database = InitSQLiteDB(path);
  if (!database) {
    return Fail(database.error().Wrap("failed in initializing fts doc queue db"));
  }
  auto store = NewFTSDocQueueStore(*database);
  if (!store) return Fail(store.error().Wrap("failed in initializing fts doc queue db"));
  return store;
}

}  // namespace korvid::db
