/*
 * Keeps a durable message queue in SQLite, with a small row per message in one table and its body
 * in another, joined by huid. NewSMTPQueueStore brings the schema up to date, then hands out the
 * store. A message is enqueued with a streamed body, listed as pending, read whole or in pieces,
 * and finally dequeued. SetParseError turns a pending row into a failed one through has_error, and
 * the reindex calls turn it back. Enqueue and dequeue go through the shared committer, while the
 * other methods acquire a connection from db_ directly. No constraint ties the two tables, so code
 * that adds or removes a message must change both together.
 */
#include "internal/db/smtp_queue/smtp_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "corekit/logger/logger.h"
#include "corekit/timeutils/timeutils.h"
#include "internal/db/db.h"
#include "internal/db/group_commit.h"

namespace korvid::db {

using backends::SMTPQueueBackend;
using tables::QueuedMessage;

namespace {

using sqlutils::Conn;
using sqlutils::Database;
using sqlutils::Statement;
using sqlutils::Transaction;

// The layout of the current version for a new database. The unique index on huid is what lets
// EnqueueMessage recognise a duplicate, and AUTOINCREMENT keeps SQLite from reusing the id of a
// deleted row, so paging by id does not miss a newer message. `messages` has to stay a rowid
// table, because bodies are written and read through BlobStream by rowid.
constexpr std::string_view kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS smtp_queue (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  huid TEXT NOT NULL DEFAULT '',
  owner TEXT NOT NULL DEFAULT '',
  has_error INT NOT NULL DEFAULT 0,
  subject TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  reindex INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_smtp_queue_huid ON smtp_queue (huid);
CREATE INDEX IF NOT EXISTS idx_smtp_queue_owner ON smtp_queue (owner);
CREATE INDEX IF NOT EXISTS idx_smtp_queue_has_error ON smtp_queue (has_error);
CREATE INDEX IF NOT EXISTS idx_smtp_queue_size ON smtp_queue (size);
CREATE INDEX IF NOT EXISTS idx_smtp_queue_reindex ON smtp_queue (reindex);
CREATE INDEX IF NOT EXISTS idx_smtp_queue_created_at ON smtp_queue (created_at);

CREATE TABLE IF NOT EXISTS messages (
  huid TEXT PRIMARY KEY,
  content BLOB NOT NULL
) STRICT;
)sql";

// SQLite accepts a new NOT NULL column only with a default that is not null; rows already queued
// get an empty subject.
constexpr std::string_view kUpdate2 = R"sql(
ALTER TABLE smtp_queue ADD COLUMN subject TEXT NOT NULL DEFAULT '';
)sql";

// Rows queued before this version keep size 0, as nothing here measures their bodies and version 4
// copies the column as it is. For such rows the size column is not the body's length;
// CopyRawMessage asks the blob itself.
constexpr std::string_view kUpdate3 = R"sql(
ALTER TABLE smtp_queue ADD COLUMN size INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_smtp_queue_size ON smtp_queue (size);
)sql";

// Version 4 moves the bodies out of the queue rows into their own table. The old body column
// may hold TEXT, which a STRICT BLOB column refuses, hence the cast.
constexpr std::string_view kUpdate4 = R"sql(
CREATE TABLE messages (
  huid TEXT PRIMARY KEY,
  content BLOB NOT NULL
) STRICT, WITHOUT ROWID;
INSERT OR IGNORE INTO messages (huid, content)
  SELECT huid, CAST(COALESCE(message, X'') AS BLOB) FROM smtp_queue;

CREATE TABLE smtp_queue_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  huid TEXT NOT NULL DEFAULT '',
  has_error INT NOT NULL DEFAULT 0,
  subject TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  reindex INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0
) STRICT;
INSERT INTO smtp_queue_new (id, huid, has_error, subject, size, error, reindex, created_at)
  SELECT id, huid, has_error, subject, size, error, reindex, created_at FROM smtp_queue;
DROP TABLE smtp_queue;
ALTER TABLE smtp_queue_new RENAME TO smtp_queue;

-- Only after the rename: indexes made on smtp_queue_new would be carried over by the rename
-- and then duplicated by these.
CREATE UNIQUE INDEX IF NOT EXISTS idx_smtp_queue_huid ON smtp_queue (huid);
CREATE INDEX IF NOT EXISTS idx_smtp_queue_has_error ON smtp_queue (has_error);
CREATE INDEX IF NOT EXISTS idx_smtp_queue_reindex ON smtp_queue (reindex);
CREATE INDEX IF NOT EXISTS idx_smtp_queue_size ON smtp_queue (size);
CREATE INDEX IF NOT EXISTS idx_smtp_queue_created_at ON smtp_queue (created_at);
)sql";

// Existing rows get the empty owner, the same value that an enqueue with an empty owner stores.
constexpr std::string_view kUpdate5 = R"sql(
ALTER TABLE smtp_queue ADD COLUMN owner TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS idx_smtp_queue_owner ON smtp_queue (owner);
)sql";

// Version 6 gives the bodies a rowid table: incremental blob I/O, which writes and reads a
// large body in pieces, needs a rowid.
constexpr std::string_view kUpdate6 = R"sql(
CREATE TABLE messages_new (
  huid TEXT PRIMARY KEY,
  content BLOB NOT NULL
) STRICT;
INSERT INTO messages_new (huid, content) SELECT huid, content FROM messages;
DROP TABLE messages;
ALTER TABLE messages_new RENAME TO messages;
)sql";

// Version 1 is the oldest layout handled, so the scripts begin at 2 and lead step by step to
// target_version. A new version needs its script here, a higher target_version and the same change
// in kBaseSchema, or new and upgraded databases would differ.
constexpr SqlScript kUpdates[] = {
    {"2.sql", kUpdate2}, {"3.sql", kUpdate3}, {"4.sql", kUpdate4},
    {"5.sql", kUpdate5}, {"6.sql", kUpdate6},
};

const StoreSchema kSchema{
    .name = "smtp_queue", .target_version = 6, .updates = kUpdates, .base = kBaseSchema};

// The order must match the column numbers in ReadRow. Naming the columns also matters because the
// table order varies: `owner` is third in a new database but last in an upgraded one, where
// version 5 appended it.
constexpr std::string_view kRowColumns =
    "id, huid, owner, has_error, subject, size, error, reindex, created_at";

// Pieces of a body read back by CopyRawMessage.
constexpr std::size_t kCopyChunk = 256 * 1024;

// Writes the body that `source` produces into the zeroblob of `size` bytes at `rowid` of
// `messages`. Fails unless the pieces add up to exactly `size` bytes.
Status FillBody(Conn& conn, std::int64_t rowid, std::uint64_t size,
                const SMTPQueueBackend::BodySource& source) {
  // Stays empty for a body of 0 bytes, which has nothing to write; the callback below must not
  // touch it in that case.
  std::optional<sqlutils::BlobStream> blob;
  if (size > 0) {
    auto opened = sqlutils::BlobStream::Open(conn, "messages", "content", rowid,
                                             sqlutils::BlobStream::kWrite);
    if (!opened) return Fail(opened.error());
    blob.emplace(std::move(*opened));
  }
  std::uint64_t written = 0;
  Status s = source([&](std::string_view piece) -> Status {
    // Written as a subtraction so that no sum can overflow; `written` never exceeds `size`, so the
    // difference cannot wrap either. With 4 bytes declared and the pieces "abc" and "def", the
    // second is refused because 3 > 4 - 3. With 0 declared, any piece that is not empty is refused
    // here, before `blob` is used.
    if (piece.size() > size - written) {
      return Fail("message body is longer than its declared {} bytes", size);
    }
    // An empty piece passes the check above even when `size` is 0 and no blob was opened, so it
    // has to return before the dereference.
    if (piece.empty()) return Ok();
    if (auto w = blob->Write(written, piece); !w) return w;
    written += piece.size();
    return Ok();
  });
  if (!s) return s;
  // Catches a source that ended early without an error. Without this the rest of the body would
  // stay as the zero bytes of the zeroblob.
  if (written != size) {
    return Fail("message body has {} bytes, not its declared {}", written, size);
  }
  return Ok();
}

// Expects a statement that selects exactly kRowColumns; ErrorMessages selects fewer columns and
// therefore builds its rows itself.
QueuedMessage ReadRow(const Statement& stmt) {
  return QueuedMessage{
      .ID = stmt.ColumnInt64(0),
      .HUIDStr = stmt.ColumnText(1),
      .Owner = stmt.ColumnText(2),
      .HasError = stmt.ColumnInt64(3) != 0,
      .Subject = stmt.ColumnText(4),
      .Size = static_cast<std::uint64_t>(stmt.ColumnInt64(5)),
      .Error = stmt.ColumnText(6),
      .Reindex = stmt.ColumnInt64(7) != 0,
      .CreatedAt = stmt.ColumnInt64(8),
  };
}

class SMTPQueueStore final : public SMTPQueueBackend {
 public:
  // `db_` must stay declared before `committer_`: members are initialised in declaration order,
  // and the committer is made from `db_` because `database` has already been moved from.
  SMTPQueueStore(std::shared_ptr<Database> database, NowFunc now)
      : db_(std::move(database)), committer_(GroupCommitterFor(db_)), now_(std::move(now)) {}

  using SMTPQueueBackend::EnqueueMessage;

  // Returns true for a huid that is already queued and false for a newly stored message. A
  // duplicate leaves the stored owner, size and body as they were and does not call `source`. The
  // using declaration above keeps the other overloads of the base class visible, which this
  // override would otherwise hide.
  Result<bool> EnqueueMessage(HUID huid, std::uint64_t size, const BodySource& source,
                              std::string_view owner) override {
    if (!huid.IsValid()) return Fail("INVALID_HUID");
    // SQLite integers are signed 64-bit, so a larger value would turn negative in the casts below.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail("message of {} bytes is too large to queue", size);
    }
    const std::string key = huid.String();
    // Concurrent SMTP sessions share commits; the row and its body are one request, so they
    // land or fail together.
    bool duplicate = false;
    // The lambda captures locals by reference and `duplicate` is read afterwards, so this relies
    // on Run not returning before the request is finished.
    auto s = committer_->Run([&](Conn& conn) -> Status {
      auto inserted =
          conn.Do("INSERT INTO smtp_queue (huid, owner, size, created_at) VALUES (?, ?, ?, ?)", key,
                  owner, static_cast<std::int64_t>(size), now_());
      // The conflict is reported as success with a flag, since a duplicate is an answer to the
      // caller and not a failure of the request. The insert itself serves as the test: a separate
      // lookup beforehand would let two sessions both find the huid absent.
      if (!inserted && sqlutils::IsAlreadyExists(inserted.error())) {
        duplicate = true;  // nothing new
        return Ok();
      }
      if (!inserted) return inserted;
      // A body without a queue row can only be a leftover; the new row needs its own body.
      if (auto d = conn.Do("DELETE FROM messages WHERE huid = ?", key); !d) return d;
      // The body's room is reserved at its full size and filled in place, piece by piece.
      if (auto d = conn.Do("INSERT INTO messages (huid, content) VALUES (?, zeroblob(?))", key,
                           static_cast<std::int64_t>(size));
          !d) {
        return d;
      }
      // The last insert was the one into `messages`, so this is the body's rowid and not the id of
      // the queue row. An insert placed between the two would direct the body to the wrong row.
      return FillBody(conn, conn.LastInsertRowId(), size, source);
    });
    if (!s) return SQLInternalError("Failed in enqueuing message: {}, {}", key, s.error());
    return duplicate;
  }

  // Failed rows count as present too. The unique index on huid allows no more than one match.
  Result<bool> HasMessage(HUID huid) override {
    auto conn = db_->Acquire();
    auto n = conn.QueryInt("SELECT COUNT(*) FROM smtp_queue WHERE huid = ?", huid.String());
    if (!n) {
      return SQLInternalError("Failed in checking existence of queued message: {}, {}", huid,
                              n.error());
    }
    return *n == 1;
  }

  // Looks at pending and failed rows alike. The result holds just the huids that were found, and
  // callers should not expect them in the order of `huids`.
  Result<std::vector<std::string>> FilterExistHUIDS(std::span<const std::string> huids) override {
    std::vector<std::string> found;
    if (huids.empty()) return found;
    auto s =
        db_->Acquire().QueryInList("SELECT huid FROM smtp_queue WHERE huid IN (", huids,
                                   [&](const Statement& st) { found.push_back(st.ColumnText(0)); });
    if (!s) return SQLInternalError("Failed in filtering queued HUIDs: {}", s.error());
    return found;
  }

  // Pages by id: `after_id` is exclusive, so a caller starts with 0 and passes the last ID it
  // received to get the next page. Unlike an offset, this does not shift when earlier rows are
  // dequeued between two calls.
  Result<std::vector<QueuedMessage>> QueryPendingMessages(std::int64_t after_id,
                                                          std::int64_t limit) override {
    static const std::string kSql =
        fmt::format("SELECT {} FROM smtp_queue WHERE id > ? AND has_error = 0 ORDER BY id LIMIT ?",
                    kRowColumns);
    std::vector<QueuedMessage> rows;
    auto s = db_->Acquire().Query(
        kSql, [&](const Statement& st) { rows.push_back(ReadRow(st)); }, after_id, limit);
    if (!s) return SQLInternalError("Failed in querying pending messages: {}", s.error());
    return rows;
  }

  // Loads the whole body into memory. A missing body gives nullopt, while a stored empty one gives
  // an empty string.
  Result<std::optional<std::string>> GetRawMessage(HUID huid) override {
    auto conn = db_->Acquire();
    auto stmt = conn.PrepareCached("SELECT content FROM messages WHERE huid = ?");
    // An error from preparing or binding is handed down the chain, so the single check on `row`
    // covers all three steps and no step runs after a failed one.
    Status s = stmt ? stmt->BindAll(huid.String()) : Fail(stmt.error());
    Result<bool> row = s ? stmt->Step() : Fail(s.error());
    if (!row) {
      return SQLInternalError("Failed in reading queued message: {}, {}", huid, row.error());
    }
    if (!*row) return std::nullopt;
    return stmt->ColumnBlob(0);
  }

  // Hands the body to `sink` in order, in pieces of at most kCopyChunk: a body of 600 KiB arrives
  // as 256, 256 and 88 KiB. Returns false if there is no body, and true without calling `sink` if
  // it is empty. An error midway can come after some pieces were delivered, so the receiver must
  // be ready to discard them.
  Result<bool> CopyRawMessage(HUID huid, const BodySink& sink) override {
    const std::string key = huid.String();
    std::int64_t rowid = 0;
    std::uint64_t total = 0, offset = 0;
    std::string piece;
    // The connection is taken for one piece at a time, so that neither a large body nor a slow
    // sink keeps other callers from the database for long.
    for (bool first = true;; first = false) {
      {
        // The blob is declared after the connection and so is destroyed before it. Both are gone
        // at the end of this block, before `sink` runs.
        auto conn = db_->Acquire();
        auto found = conn.QueryInt("SELECT rowid FROM messages WHERE huid = ?", key);
        if (!found) {
          return SQLInternalError("Failed in reading queued message: {}, {}", key, found.error());
        }
        // A rowid of 0 is taken as "no such row". In the first round that is the ordinary answer
        // false; later it means the body was removed during the copy, which becomes an error
        // below.
        if (*found == 0 && first) return false;
        auto blob = *found == 0 ? Result<sqlutils::BlobStream>(Fail("no body"))
                                : sqlutils::BlobStream::Open(conn, "messages", "content", *found,
                                                             sqlutils::BlobStream::kRead);
        if (!blob) {
          return SQLInternalError("Failed in reading queued message: {}, {}", key, blob.error());
        }
        // The first round fixes the rowid and length that later rounds must find again. Other
        // callers can change the table between pieces, and going on after a visible change would
        // join parts of two different bodies.
        if (first) {
          rowid = *found;
          total = blob->size();
        } else if (*found != rowid || blob->size() != total) {
          return SQLInternalError("Failed in reading queued message: {}, it changed meanwhile",
                                  key);
        }
        if (total == 0) return true;
        // The resize sets how much Read fetches, and the last piece shrinks to what is left.
        // `offset` is below `total` here, as the loop returns once they are equal.
        piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, total - offset)));
        if (auto r = blob->Read(offset, piece); !r) {
          return SQLInternalError("Failed in reading queued message: {}, {}", key, r.error());
        }
      }
      // The sink's own error goes back unchanged, not wrapped as a database error, so the caller
      // can tell its own failure apart.
      if (auto s = sink(piece); !s) return Fail(s.error());
      offset += piece.size();
      if (offset == total) return true;
    }
  }

  // Removes a message whether it is pending or failed. Both deletes form one request, so a failure
  // of the second also keeps the body. A huid that is not queued is no error.
  Status DequeueMessage(HUID huid) override {
    const std::string key = huid.String();
    auto s = committer_->Run([&](Conn& conn) -> Status {
      if (auto d = conn.Do("DELETE FROM messages WHERE huid = ?", key); !d) return d;
      return conn.Do("DELETE FROM smtp_queue WHERE huid = ?", key);
    });
    if (!s) return SQLInternalError("Failed in dequeuing message: {}, {}", key, s.error());
    return Ok();
  }

  // Takes the row id, not the huid. The row leaves the pending list and is kept with its body for
  // ErrorMessages, Reindex or deletion. An empty `error` changes nothing, not even the subject,
  // and an id without a row still gives success.
  Status SetParseError(std::int64_t id, std::string_view subject, std::string_view error) override {
    if (error.empty()) return Ok();
    auto conn = db_->Acquire();
    auto s = conn.Do("UPDATE smtp_queue SET has_error = 1, subject = ?, error = ? WHERE id = ?",
                     subject, error, id);
    if (!s)
      return SQLInternalError("Failed in marking queued message {} as failed: {}", id, s.error());
    return Ok();
  }

  // There is no way to return an error here, so 0 can mean an empty queue or a failed count; only
  // the log tells them apart. CountErrorMessages works the same way.
  std::int64_t NumQueued() override {
    auto conn = db_->Acquire();
    auto n = conn.QueryInt("SELECT COUNT(*) FROM smtp_queue WHERE has_error = 0");
    if (!n) {
      logger::Warn("[SQL] Failed in counting queued messages: {}", n.error());
      return 0;
    }
    return *n;
  }

  std::int64_t CountErrorMessages() override {
    auto conn = db_->Acquire();
    auto n = conn.QueryInt("SELECT COUNT(*) FROM smtp_queue WHERE has_error = 1");
    if (!n) {
      logger::Warn("[SQL] Failed in counting error messages in smtp queue: {}", n.error());
      return 0;
    }
    return *n;
  }

  // Lists the newest failures first. Owner and Reindex are not selected and keep their default
  // values. The values are bound in the order of the SQL, limit before offset, which is the
  // reverse of the parameters.
  Result<std::vector<QueuedMessage>> ErrorMessages(std::int64_t offset,
                                                   std::int64_t limit) override {
    std::vector<QueuedMessage> rows;
    auto conn = db_->Acquire();
    Status s = conn.Query(
        "SELECT id, huid, subject, size, error, created_at FROM smtp_queue "
        "WHERE has_error = 1 ORDER BY id DESC LIMIT ? OFFSET ?",
        [&](const Statement& st) {
          rows.push_back(QueuedMessage{
              .ID = st.ColumnInt64(0),
              .HUIDStr = st.ColumnText(1),
              .HasError = true,
              .Subject = st.ColumnText(2),
              .Size = static_cast<std::uint64_t>(st.ColumnInt64(3)),
              .Error = st.ColumnText(4),
              .CreatedAt = st.ColumnInt64(5),
          });
        },
        limit, offset);
    if (!s) return SQLInternalError("Failed in querying error messages: {}", s.error());
    return rows;
  }

  // The body has to go first: its delete looks for the failed queue row, and once that row is gone
  // the body would stay behind. The has_error test in both statements leaves a pending message
  // whole, and the call then succeeds without deleting anything.
  Status DeleteErrorMessage(HUID huid) override {
    const std::string key = huid.String();
    auto conn = db_->Acquire();
    auto tx = Transaction::Begin(conn);
    Status s = tx ? conn.Do(
                        "DELETE FROM messages WHERE huid = ?1 AND EXISTS "
                        "(SELECT 1 FROM smtp_queue WHERE huid = ?1 AND has_error = 1)",
                        key)
                  : Fail(tx.error());
    if (s) s = conn.Do("DELETE FROM smtp_queue WHERE huid = ? AND has_error = 1", key);
    // Reached only when both deletes succeeded, so one without the other is never committed.
    if (s) s = tx->Commit();
    if (!s) return SQLInternalError("Failed in deleting error message: {}, {}", key, s.error());
    return Ok();
  }

  // Needs the same order as DeleteErrorMessage, as the subquery finds the bodies through the
  // failed rows.
  Status DeleteAllErrorMessages() override {
    auto conn = db_->Acquire();
    auto tx = Transaction::Begin(conn);
    Status s = tx ? conn.Do(
                        "DELETE FROM messages WHERE huid IN "
                        "(SELECT huid FROM smtp_queue WHERE has_error = 1)")
                  : Fail(tx.error());
    if (s) s = conn.Do("DELETE FROM smtp_queue WHERE has_error = 1");
    if (s) s = tx->Commit();
    if (!s) return SQLInternalError("Failed in deleting error messages: {}", s.error());
    return Ok();
  }

  // The row becomes pending again under its old id. A reader that has already paged past that id
  // will not see it until it starts again from a lower `after_id`. The subject stays, and a
  // pending row is marked for reindexing too.
  Status Reindex(HUID huid) override {
    auto conn = db_->Acquire();
    auto s = conn.Do("UPDATE smtp_queue SET has_error = 0, error = '', reindex = 1 WHERE huid = ?",
                     huid.String());
    if (!s) {
      return SQLInternalError("failed in reindexing message in smtp queue: {}, {}", huid,
                              s.error());
    }
    return Ok();
  }

  // Touches failed rows only, so pending ones keep their reindex flag as it is.
  Status ReindexAll() override {
    auto conn = db_->Acquire();
    auto s = conn.Do(
        "UPDATE smtp_queue SET has_error = 0, error = '', reindex = 1 "
        "WHERE has_error = 1");
    if (!s) return SQLInternalError("failed in reindexing messages in smtp queue: {}", s.error());
    return Ok();
  }

 private:
  const std::shared_ptr<Database> db_;
  const std::shared_ptr<GroupCommitter> committer_;  // enqueues and dequeues
  const NowFunc now_;
};

}  // namespace

// The schema is set up before the store exists, so its methods can rely on the tables of the
// current version. A null `now` is replaced by the system clock, because every enqueue calls it.
Result<std::unique_ptr<SMTPQueueBackend>> NewSMTPQueueStore(std::shared_ptr<Database> database,
                                                            NowFunc now) {
  if (!database) return Fail("no database");
  if (auto s = SetUpSchema(kSchema, *database); !s) return Fail(s.error());
  if (!now) now = timeutils::UnixNow;
  return std::make_unique<SMTPQueueStore>(std::move(database), std::move(now));
}

Result<std::unique_ptr<SMTPQueueBackend>> OpenSMTPQueueStore(const std::string& path) {
  return OpenStoreFile(
      path, "failed in initializing smtp queue database",
      [](std::shared_ptr<Database> database) { return NewSMTPQueueStore(std::move(database)); });
}

}  // namespace korvid::db
