/*
 * Stores a queue of messages to restore, one row per requester and HUID, together with one
 * encrypted password per requester. A row is pending while has_error is 0; success deletes it, and
 * failure keeps it with its error text until RequestRestore makes it pending again. RequestRestore
 * writes password and rows together, QueryPendingMessages reads them in queue order,
 * MarkAppendStarted notes that work on a row has begun, and FinishMessage settles the row and
 * drops the password once nothing is pending. Operations made of several statements run in one
 * transaction, so password and queue change together.
 */
#include "internal/db/restore_queue/restore_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "corekit/logger/logger.h"
#include "corekit/timeutils/timeutils.h"
#include "internal/db/db.h"
#include "internal/types/ids.h"

namespace korvid::db {

using backends::RestoreQueueBackend;
using tables::RestorePassword;
using tables::RestoreQueuedMessage;

namespace {

using sqlutils::Conn;
using sqlutils::Database;
using sqlutils::Statement;
using sqlutils::Transaction;

// The unique indexes are more than a speed-up: the ON CONFLICT clauses below name exactly these
// columns, and SQLite rejects such a clause without a matching unique index. AUTOINCREMENT keeps
// the id of a deleted row from being used again, so an id held by a caller cannot come to mean
// another message.
constexpr std::string_view kBaseSchema = R"sql(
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

// IF NOT EXISTS leaves a table that is already there as it is, so editing the base text alone
// changes newly created files and not existing ones.
const StoreSchema kSchema{
    .name = "restore", .target_version = 1, .updates = {}, .base = kBaseSchema};

// Check and deletion are one statement, so no row can be queued between them. Failed rows do not
// keep a password alive; only pending ones do. It works on the caller's connection, which lets
// FinishMessage run it inside its own transaction.
Status DeleteIdlePasswordIn(Conn& conn, std::string_view requester) {
  return conn.Do(
      "DELETE FROM passwords WHERE requester = ? AND NOT EXISTS "
      "(SELECT 1 FROM restore WHERE requester = ? AND has_error = 0)",
      requester, requester);
}

// Holds no queue state in memory: each call takes a connection of its own and reads or writes the
// database.
class RestoreQueueStore final : public RestoreQueueBackend {
 public:
  RestoreQueueStore(std::shared_ptr<Database> database, NowFunc now)
      : db_(std::move(database)), now_(std::move(now)) {}

  Status SaveRequesterPassword(std::string_view requester, std::string_view encrypted) override {
    auto conn = db_->Acquire();
    // The password column is a BLOB in a STRICT table, which refuses text, so the bytes are bound
    // as a Blob. A second save for the same requester replaces the first.
    auto s = conn.Do(
        "INSERT INTO passwords (requester, enc_password) VALUES (?, ?) "
        "ON CONFLICT (requester) DO UPDATE SET enc_password = excluded.enc_password",
        requester, sqlutils::Blob{encrypted});
    if (!s) {
      return SQLInternalError("Failed in saving requester password: {}, {}", logger::Esc{requester},
                              s.error());
    }
    return Ok();
  }

  // Has three outcomes: an error when the read failed, nullopt when no password is stored, and
  // otherwise the encrypted bytes as they were saved. Callers must keep the first two apart.
  Result<std::optional<std::string>> GetRequesterPassword(std::string_view requester) override {
    auto conn = db_->Acquire();
    auto stmt = conn.PrepareCached("SELECT enc_password FROM passwords WHERE requester = ?");
    // Prepare, bind and step are chained so that the first failure skips the rest and its error
    // reaches the single check below.
    Status s = stmt ? stmt->BindAll(requester) : Fail(stmt.error());
    Result<bool> row = s ? stmt->Step() : Fail(s.error());
    if (!row) {
      return SQLInternalError("Failed in reading requester password: {}, {}",
                              logger::Esc{requester}, row.error());
    }
    if (!*row) return std::nullopt;
    return stmt->ColumnBlob(0);
  }

  // Deletes whether or not rows are still pending, unlike DeleteIdlePassword. A requester without
  // a password is not an error.
  Status DeleteRequesterPassword(std::string_view requester) override {
    auto conn = db_->Acquire();
    if (auto s = conn.Do("DELETE FROM passwords WHERE requester = ?", requester); !s) {
      return SQLInternalError("Failed in deleting requester password: {}, {}",
                              logger::Esc{requester}, s.error());
    }
    return Ok();
  }

  // Adds rows without touching the password. An empty requester or list is accepted and does
  // nothing, and one malformed HUID refuses the whole list before anything is written.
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
      // An existing row stays exactly as it is, even a failed one, so this call does not retry
      // failures; RequestRestore does. With 1 and 2 queued, adding 2 and 3 inserts just 3.
      s = conn.Do(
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

  // Lists requesters that have at least one pending row, leaving out the excluded ones. The query
  // has no ORDER BY, so callers must not rely on the order.
  Result<std::vector<std::string>> GetRequesters(std::span<const std::string> excluded,
                                                 std::int64_t limit) override {
    std::vector<std::string> requesters;
    if (excluded.size() > sqlutils::kMaxInList) {
      // Never the case in practice (one requester per worker); keep the SQL bounded anyway.
      return SQLInternalError("Failed in querying restore requesters: {} excluded",
                              excluded.size());
    }
    auto conn = db_->Acquire();
    std::string sql = "SELECT DISTINCT requester FROM restore WHERE has_error = 0";
    if (!excluded.empty()) {
      sql += fmt::format(" AND requester NOT IN ({})", sqlutils::Placeholders(excluded.size()));
    }
    sql += " LIMIT ?";
    auto stmt = conn.Prepare(sql);
    Status s = stmt ? Ok() : Fail(stmt.error());
    // SQLite numbers parameters from 1, hence the increment before use. With three excluded
    // requesters they take 1 to 3 and the limit takes 4, matching the order of the placeholders in
    // the text.
    int index = 0;
    for (std::size_t i = 0; s && i < excluded.size(); ++i) {
      s = stmt->Bind(++index, std::string_view(excluded[i]));
    }
    if (s) s = stmt->Bind(++index, limit);
    if (s) {
      s = stmt->ForEachRow([&](const Statement& st) { requesters.push_back(st.ColumnText(0)); });
    }
    if (!s) return SQLInternalError("Failed in querying restore requesters: {}", s.error());
    return requesters;
  }

  // Returns the oldest rows first but does not claim them: a repeated call gives the same rows
  // until they are dequeued, finished or failed. A pending row may carry the kAppendStarted mark
  // in Error, which tells that an earlier attempt began and was not settled.
  Result<std::vector<RestoreQueuedMessage>> QueryPendingMessages(std::string_view requester,
                                                                 std::int64_t limit) override {
    std::vector<RestoreQueuedMessage> rows;
    auto conn = db_->Acquire();
    Status s = conn.Query(
        "SELECT id, requester, huid, has_error, error, created_at FROM restore "
        "WHERE requester = ? AND has_error = 0 ORDER BY id LIMIT ?",
        [&](const Statement& st) {
          rows.push_back(RestoreQueuedMessage{.ID = st.ColumnInt64(0),
                                              .Requester = st.ColumnText(1),
                                              .HUIDStr = st.ColumnText(2),
                                              .HasError = st.ColumnInt64(3) != 0,
                                              .Error = st.ColumnText(4),
                                              .CreatedAt = st.ColumnInt64(5)});
        },
        requester, limit);
    if (!s) {
      return SQLInternalError("Failed in querying pending messages from restore queue: {}, {}",
                              logger::Esc{requester}, s.error());
    }
    return rows;
  }

  // Removes rows without looking at the password, so a caller that empties a queue this way has to
  // call DeleteIdlePassword itself.
  Status DequeueMessages(std::span<const std::int64_t> ids) override {
    if (ids.empty()) return Ok();
    auto conn = db_->Acquire();
    auto tx = Transaction::Begin(conn);
    Status s = tx ? conn.RunInList("DELETE FROM restore WHERE id IN (", ids) : Fail(tx.error());
    if (s) s = tx->Commit();
    if (!s) return SQLInternalError("Failed in dequeuing restored messages: {}", s.error());
    return Ok();
  }

  // An empty error is ignored, since the row would otherwise be failed with no reason recorded.
  // The password stays even if this was the last pending row.
  Status SetParseError(std::int64_t id, std::string_view error) override {
    if (error.empty()) return Ok();
    auto conn = db_->Acquire();
    if (auto s = conn.Do("UPDATE restore SET has_error = 1, error = ? WHERE id = ?", error, id);
        !s) {
      return SQLInternalError("Failed in marking restore row {} as failed: {}", id, s.error());
    }
    return Ok();
  }

  // Writes the password and the rows in one transaction, so a reader cannot find the new rows
  // without the password they need. The early returns come first, so an empty or malformed request
  // leaves a stored password unchanged.
  Status RequestRestore(std::string_view requester, std::string_view encrypted,
                        std::span<const std::string> huids) override {
    if (requester.empty() || huids.empty()) return Ok();
    for (const std::string& h : huids) {
      if (!StringToHUID(h).second) return Fail("INVALID_HUID");
    }
    const std::int64_t now = now_();
    auto conn = db_->Acquire();
    auto tx = Transaction::Begin(conn);
    Status s =
        tx ? conn.Do(
                 "INSERT INTO passwords (requester, enc_password) VALUES (?, ?) "
                 "ON CONFLICT (requester) DO UPDATE SET enc_password = excluded.enc_password",
                 requester, sqlutils::Blob{encrypted})
           : Fail(tx.error());
    // Asking again for a message that failed before tries it again.
    for (std::size_t i = 0; s && i < huids.size(); ++i) {
      // The WHERE tests the existing row, so just a failed one is reset; a pending one keeps its
      // time and any kAppendStarted mark. A reset row keeps its id and with it its old place in
      // the queue.
      s = conn.Do(
          "INSERT INTO restore (requester, huid, created_at) VALUES (?, ?, ?) "
          "ON CONFLICT (requester, huid) DO UPDATE SET has_error = 0, error = '', "
          "created_at = excluded.created_at WHERE has_error = 1",
          requester, huids[i], now);
    }
    if (s) s = tx->Commit();
    if (!s) {
      return SQLInternalError("Failed in queuing messages to restore: {}, {}",
                              logger::Esc{requester}, s.error());
    }
    return Ok();
  }

  // Puts the mark in the error column but leaves has_error at 0, so the row stays pending. The
  // condition keeps the mark from overwriting the text of a row that has already failed.
  Status MarkAppendStarted(std::int64_t id) override {
    auto conn = db_->Acquire();
    if (auto s = conn.Do("UPDATE restore SET error = ? WHERE id = ? AND has_error = 0",
                         backends::kAppendStarted, id);
        !s) {
      return SQLInternalError("Failed in marking restore row {} as being appended: {}", id,
                              s.error());
    }
    return Ok();
  }

  // Settles one row and returns true when the requester has nothing pending any more. With two
  // pending rows the first call returns false and keeps the password; the second returns true and
  // has deleted it.
  Result<bool> FinishMessage(std::int64_t id, std::string_view requester,
                             std::string_view error) override {
    auto conn = db_->Acquire();
    auto tx = Transaction::Begin(conn);
    Status s = !tx ? Fail(tx.error())
               : error.empty()
                   ? conn.Do("DELETE FROM restore WHERE id = ?", id)
                   : conn.Do("UPDATE restore SET has_error = 1, error = ? WHERE id = ?", error, id);
    // This has to follow the change of the row: before it, the row being settled would still count
    // as pending and keep the password.
    if (s) s = DeleteIdlePasswordIn(conn, requester);
    Result<std::int64_t> left = s ? conn.QueryInt(
                                        "SELECT COUNT(*) FROM restore "
                                        "WHERE requester = ? AND has_error = 0",
                                        requester)
                                  : Fail(s.error());
    // Counting before the commit ties the answer to the same state as the deletion. If the count
    // fails, nothing is committed, and the error reported below is that of the step that failed.
    if (left) s = tx->Commit();
    if (!left || !s) {
      return SQLInternalError("Failed in settling restore row {}: {}, {}", id,
                              logger::Esc{requester}, left ? s.error() : left.error());
    }
    return *left == 0;
  }

  // Fails the pending rows and leaves earlier failures with their own texts. Nothing is pending
  // afterwards, so the password can go in the same transaction without a check.
  Status FailRequester(std::string_view requester, std::string_view error) override {
    auto conn = db_->Acquire();
    auto tx = Transaction::Begin(conn);
    Status s = tx ? conn.Do(
                        "UPDATE restore SET has_error = 1, error = ? "
                        "WHERE requester = ? AND has_error = 0",
                        error, requester)
                  : Fail(tx.error());
    if (s) s = conn.Do("DELETE FROM passwords WHERE requester = ?", requester);
    if (s) s = tx->Commit();
    if (!s) {
      return SQLInternalError("Failed in marking the restores of {} as failed: {}",
                              logger::Esc{requester}, s.error());
    }
    return Ok();
  }

  Status DeleteIdlePassword(std::string_view requester) override {
    auto conn = db_->Acquire();
    if (auto s = DeleteIdlePasswordIn(conn, requester); !s) {
      return SQLInternalError("Failed in deleting requester password: {}, {}",
                              logger::Esc{requester}, s.error());
    }
    return Ok();
  }

 private:
  const std::shared_ptr<Database> db_;
  const NowFunc now_;
};

}  // namespace

// Sets up the schema before the store is built, so a store that exists has its tables. Tests pass
// their own clock; an empty one is replaced by the system time.
Result<std::unique_ptr<RestoreQueueBackend>> NewRestoreQueueStore(
    std::shared_ptr<Database> database, NowFunc now) {
  if (!database) return Fail("no database");
  if (auto s = SetUpSchema(kSchema, *database); !s) return Fail(s.error());
  if (!now) now = timeutils::UnixNow;
  return std::make_unique<RestoreQueueStore>(std::move(database), std::move(now));
}

Result<std::unique_ptr<RestoreQueueBackend>> OpenRestoreQueueStore(const std::string& path) {
  // The lambda is needed because a pointer to NewRestoreQueueStore would not carry the default for
  // its clock argument.
  return OpenStoreFile(
      path, "failed in initializing restore queue database",
      [](std::shared_ptr<Database> database) { return NewRestoreQueueStore(std::move(database)); });
}

}  // namespace korvid::db
