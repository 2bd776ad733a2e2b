#include "internal/db/restore_queue/restore_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "corekit/logger/logger.h"
#include "internal/db/db.h"
#include "internal/types/ids.h"

namespace korvid::db {

using backends::RestoreQueueBackend;
using tables::RestorePassword;
using tables::RestoreQueuedMessage;

namespace {

using sqlutils::Conn;
using sqlutils::Database;
using sqlutils::Transaction;

constexpr std::string_view kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS system (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  k TEXT NOT NULL DEFAULT '',
  v TEXT NOT NULL DEFAULT ''
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_system_k ON system (k);

CREATE TABLE IF NOT EXISTS restore (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  requester TEXT NOT NULL DEFAULT '',
  huid TEXT NOT NULL DEFAULT '',
  has_error INT NOT NULL DEFAULT 0,
  error TEXT DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_restore_requester_huid ON restore (requester, huid);
CREATE INDEX IF NOT EXISTS idx_restore_requester_has_error ON restore (requester, has_error);
CREATE INDEX IF NOT EXISTS idx_restore_has_error ON restore (has_error);

CREATE TABLE IF NOT EXISTS passwords (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  requester TEXT NOT NULL DEFAULT '',
  enc_password BLOB NOT NULL
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_passwords_requester ON passwords (requester);
)sql";

const StoreSchema kSchema{
    .name = "restore", .target_version = 1, .updates = {}, .base = kBaseSchema};

// Largest number of values bound into one "IN (...)" list.
constexpr std::size_t kMaxInList = 500;

std::int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

template <typename... Args>
Status Run(Conn& conn, std::string_view sql, Args&&... args) {
  auto stmt = conn.PrepareCached(sql);
  if (!stmt) return Fail(stmt.error());
  if (auto s = stmt->BindAll(std::forward<Args>(args)...); !s) return s;
  return stmt->Exec();
}

class RestoreQueueStore final : public RestoreQueueBackend {
 public:
  RestoreQueueStore(std::shared_ptr<Database> database, NowFunc now)
      : db_(std::move(database)), now_(std::move(now)) {}

  Status SaveRequesterPassword(std::string_view requester, std::string_view encrypted) override {
    auto conn = db_->Acquire();
    auto s = Run(conn,
                 "INSERT INTO passwords (requester, enc_password) VALUES (?, ?) "
                 "ON CONFLICT (requester) DO UPDATE SET enc_password = excluded.enc_password",
                 requester, sqlutils::Blob{encrypted});
    if (!s) {
      return SQLInternalError("Failed in saving requester password: {}, {}", logger::Esc{requester},
                              s.error());
    }
    return Ok();
  }

  Result<std::optional<std::string>> GetRequesterPassword(std::string_view requester) override {
    auto conn = db_->Acquire();
    auto stmt = conn.PrepareCached("SELECT enc_password FROM passwords WHERE requester = ?");
    Status s = stmt ? stmt->BindAll(requester) : Fail(stmt.error());
    Result<bool> row = s ? stmt->Step() : Fail(s.error());
    if (!row) {
      return SQLInternalError("Failed in reading requester password: {}, {}",
                              logger::Esc{requester}, row.error());
    }
    if (!*row) return std::nullopt;
    return stmt->ColumnBlob(0);
  }

  Status DeleteRequesterPassword(std::string_view requester) override {
    auto conn = db_->Acquire();
    if (auto s = Run(conn, "DELETE FROM passwords WHERE requester = ?", requester); !s) {
      return SQLInternalError("Failed in deleting requester password: {}, {}",
                              logger::Esc{requester}, s.error());
    }
    return Ok();
  }

  Status EnqueueMessages(std::string_view requester, std::span<const std::string> huids) override {
    if (requester.empty() || huids.empty()) return Ok();
    for (const std::string& h : huids) {
      if (!StringToHUID(h).second) return Fail("INVALID_HUID");
    }
    const std::int64_t now = now_();
    auto conn = db_->Acquire();
    auto tx = Transaction::Begin(conn);
    Status s = tx ? Ok() : Fail(tx.error());
    for (std::size_t i = 0; s && i < huids.size(); ++i) {
      s = Run(conn,
              "INSERT INTO restore (requester, huid, created_at) VALUES (?, ?, ?) "
              "ON CONFLICT (requester, huid) DO NOTHING",
              requester, huids[i], now);
    }
    if (s) s = tx->Commit();
    if (!s) {
      return SQLInternalError("Failed in queuing messages to restore: {}, {}",
                              logger::Esc{requester}, s.error());
    }
    return Ok();
  }

  Result<std::vector<std::string>> GetRequesters(std::span<const std::string> excluded,
                                                 std::int64_t limit) override {
    std::vector<std::string> requesters;
    if (excluded.size() > kMaxInList) {
      // Never the case in practice (one requester per worker); keep the SQL bounded anyway.
      return SQLInternalError("Failed in querying restore requesters: {} excluded",
                              excluded.size());
    }
    auto conn = db_->Acquire();
    std::string sql = "SELECT DISTINCT requester FROM restore WHERE has_error = 0";
    if (!excluded.empty()) {
      sql += fmt::format(" AND requester NOT IN ({})", Placeholders(excluded.size()));
    }
    sql += " LIMIT ?";
    auto stmt = conn.Prepare(sql);
    Status s = stmt ? Ok() : Fail(stmt.error());
    int index = 0;
    for (std::size_t i = 0; s && i < excluded.size(); ++i) {
      s = stmt->Bind(++index, std::string_view(excluded[i]));
    }
    if (s) s = stmt->Bind(++index, limit);
    while (s) {
      auto row = stmt->Step();
      if (!row) s = Fail(row.error());
      if (!row || !*row) break;
      requesters.push_back(stmt->ColumnText(0));
    }
    if (!s) return SQLInternalError("Failed in querying restore requesters: {}", s.error());
    return requesters;
  }

  Result<std::vector<RestoreQueuedMessage>> QueryPendingMessages(std::string_view requester,
                                                                 std::int64_t limit) override {
    std::vector<RestoreQueuedMessage> rows;
    auto conn = db_->Acquire();
    auto stmt = conn.PrepareCached(
        "SELECT id, requester, huid, has_error, error, created_at FROM restore "
        "WHERE requester = ? AND has_error = 0 ORDER BY id LIMIT ?");
    Status s = stmt ? stmt->BindAll(requester, limit) : Fail(stmt.error());
    while (s) {
      auto row = stmt->Step();
      if (!row) s = Fail(row.error());
      if (!row || !*row) break;
      rows.push_back(RestoreQueuedMessage{.ID = stmt->ColumnInt64(0),
                                          .Requester = stmt->ColumnText(1),
                                          .HUIDStr = stmt->ColumnText(2),
                                          .HasError = stmt->ColumnInt64(3) != 0,
                                          .Error = stmt->ColumnText(4),
                                          .CreatedAt = stmt->ColumnInt64(5)});
    }
    if (!s) {
      return SQLInternalError("Failed in querying pending messages from restore queue: {}, {}",
                              logger::Esc{requester}, s.error());
    }
    return rows;
  }

  Status DequeueMessages(std::span<const std::int64_t> ids) override {
    if (ids.empty()) return Ok();
    auto conn = db_->Acquire();
    auto tx = Transaction::Begin(conn);
    Status s = tx ? Ok() : Fail(tx.error());
    for (std::size_t start = 0; s && start < ids.size(); start += kMaxInList) {
      const auto chunk = ids.subspan(start, std::min(kMaxInList, ids.size() - start));
      auto stmt = conn.Prepare(
          fmt::format("DELETE FROM restore WHERE id IN ({})", Placeholders(chunk.size())));
      s = stmt ? Ok() : Fail(stmt.error());
      for (std::size_t i = 0; s && i < chunk.size(); ++i) {
        s = stmt->Bind(static_cast<int>(i + 1), chunk[i]);
      }
      if (s) s = stmt->Exec();
    }
    if (s) s = tx->Commit();
    if (!s) return SQLInternalError("Failed in dequeuing restored messages: {}", s.error());
    return Ok();
  }

  Status SetParseError(std::int64_t id, std::string_view error) override {
    if (error.empty()) return Ok();
    auto conn = db_->Acquire();
    if (auto s = Run(conn, "UPDATE restore SET has_error = 1, error = ? WHERE id = ?", error, id);
        !s) {
      return SQLInternalError("Failed in marking restore row {} as failed: {}", id, s.error());
    }
    return Ok();
  }

 private:
  const std::shared_ptr<Database> db_;
  const NowFunc now_;
};

}  // namespace

Result<std::unique_ptr<RestoreQueueBackend>> NewRestoreQueueStore(
    std::shared_ptr<Database> database, NowFunc now) {
  if (!database) return Fail("no database");
  if (auto s = SetUpSchema(kSchema, *database); !s) return Fail(s.error());
  if (!now) now = SystemNow;
  return std::make_unique<RestoreQueueStore>(std::move(database), std::move(now));
}

Result<std::unique_ptr<RestoreQueueBackend>> OpenRestoreQueueStore(const std::string& path) {
  auto database = InitSQLiteDB(path);
  if (!database) {
    return Fail(database.error().Wrap("failed in initializing restore queue database"));
  }
  auto store = NewRestoreQueueStore(*database);
  if (!store) return Fail(store.error().Wrap("failed in initializing restore queue database"));
  return store;
}

}  // namespace korvid::db
