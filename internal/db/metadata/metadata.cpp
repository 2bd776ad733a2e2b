/*
 * Keeps the rows that describe archived messages and attachments, in one SQLite database for each
 * kind. MetaTable holds the SQL and row handling common to both tables; MetadataStore turns typed
 * ids into string keys and forwards to the MetaTable concerned. Inserts and last-seen updates go
 * through the database's GroupCommitter and share commits with concurrent callers, while the other
 * statements lease the connection directly. The factories at the end set up both schemas before
 * the store is built, because its statements name columns that older tables lack.
 */
#include "internal/db/metadata/metadata.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "corekit/logger/logger.h"
#include "internal/db/db.h"
#include "internal/db/group_commit.h"

namespace korvid::db {

using tables::Attachment;
using tables::Message;

namespace {

using backends::AttachmentLocation;
using backends::MetadataBackend;
using sqlutils::Conn;
using sqlutils::Database;
using sqlutils::Statement;
using sqlutils::Transaction;

// The unique index on huid is what makes a second insert of the same message fail with the
// already-exists error that MetaTable::Insert looks for. IF NOT EXISTS leaves an older table as it
// is, so a new column needs an update script as well as a change here.
constexpr std::string_view kMessagesSchema = R"sql(
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  huid TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  date INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  archived_size INTEGER NOT NULL DEFAULT 0,
  last_seen INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_messages_huid ON messages (huid);
CREATE INDEX IF NOT EXISTS idx_messages_date ON messages (date);
CREATE INDEX IF NOT EXISTS idx_messages_last_seen ON messages (last_seen);
)sql";

constexpr std::string_view kAttachmentsSchema = R"sql(
CREATE TABLE IF NOT EXISTS attachments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  auid TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  date INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  archived_size INTEGER NOT NULL DEFAULT 0,
  last_seen INTEGER NOT NULL DEFAULT 0,
  sha256 TEXT NOT NULL DEFAULT ''
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_attachments_auid ON attachments (auid);
CREATE INDEX IF NOT EXISTS idx_attachments_date ON attachments (date);
CREATE INDEX IF NOT EXISTS idx_attachments_last_seen ON attachments (last_seen);
)sql";

// SQLite refuses to add a column that is already there, so this script suits tables made without
// the two sizes, not those created from the base text. The default is required for a NOT NULL
// column and gives old rows a size of 0.
constexpr SqlScript kMessagesUpdates[] = {
    {"2.sql",
     "ALTER TABLE messages ADD COLUMN size INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE messages ADD COLUMN archived_size INTEGER NOT NULL DEFAULT 0;"},
};
constexpr SqlScript kAttachmentsUpdates[] = {
    {"2.sql",
     "ALTER TABLE attachments ADD COLUMN size INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE attachments ADD COLUMN archived_size INTEGER NOT NULL DEFAULT 0;"},
    // Rows stored before it get an empty digest, filled in later from their blobs.
    {"3.sql", "ALTER TABLE attachments ADD COLUMN sha256 TEXT NOT NULL DEFAULT '';"},
};

// The target version matches the number of the last update script, 2 here and 3 for attachments,
// and the base text already includes what the scripts add. Keep all three in step when the schema
// changes.
const StoreSchema kMessagesStoreSchema{
    .name = "messages", .target_version = 2, .updates = kMessagesUpdates, .base = kMessagesSchema};
const StoreSchema kAttachmentsStoreSchema{.name = "attachments",
                                          .target_version = 3,
                                          .updates = kAttachmentsUpdates,
                                          .base = kAttachmentsSchema};

// The row operations shared by `messages` and `attachments`, which differ only in the name of
// the table and of its identity column, and in the content digest that only `attachments`
// has. Row is Message or Attachment.
template <typename Row>
class MetaTable {
  // Settled at compile time, so the branches on it drop the digest code from the Message
  // instantiation.
  static constexpr bool kDigest = std::is_same_v<Row, Attachment>;
  // The columns read into a Row, in the order ReadRow expects them.
  static std::string Columns(std::string_view key) {
    // Naming the columns keeps ReadRow's positions right for both table layouts: ALTER TABLE
    // appends size and archived_size after last_seen, while a newly created table has them before
    // it.
    return fmt::format("id, {}, path, date, size, archived_size, last_seen{}", key,
                       kDigest ? ", sha256" : "");
  }

 public:
  // Table and key names are pasted into the SQL because SQLite binds only values, so they must be
  // fixed identifiers. The insert has six placeholders for Message and a seventh, sha256, for
  // Attachment. The filter and delete texts stop at an open parenthesis, to be completed with the
  // list of values.
  MetaTable(std::shared_ptr<Database> database, std::string_view table, std::string_view key)
      : db_(std::move(database)),
        committer_(GroupCommitterFor(db_)),
        table_(table),
        count_(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = ?", table, key)),
        insert_(fmt::format("INSERT INTO {} ({}, path, date, size, archived_size, last_seen{}) "
                            "VALUES (?, ?, ?, ?, ?, ?{})",
                            table, key, kDigest ? ", sha256" : "", kDigest ? ", ?" : "")),
        row_(fmt::format("SELECT {} FROM {} WHERE {} = ?", Columns(key), table, key)),
        path_(fmt::format("SELECT path FROM {} WHERE {} = ?", table, key)),
        blob_(fmt::format("UPDATE {} SET path = ?, archived_size = ? WHERE {} = ?", table, key)),
        last_seen_(
            fmt::format("UPDATE {} SET last_seen = MAX(last_seen, ?) WHERE {} = ?", table, key)),
        filter_(fmt::format("SELECT {} FROM {} WHERE {} IN (", key, table, key)),
        expired_(fmt::format("SELECT {} FROM {} WHERE last_seen <= ? ORDER BY id LIMIT ?",
                             Columns(key), table)),
        undigested_(kDigest ? fmt::format("SELECT {} FROM {} WHERE sha256 = '' AND id > ? "
                                          "ORDER BY id LIMIT ?",
                                          Columns(key), table)
                            : std::string()),
        delete_(fmt::format("DELETE FROM {} WHERE id IN (", table)) {}

  // Number of rows with this key.
  Result<std::int64_t> Count(const std::string& key) {
    return db_->Acquire().QueryInt(count_, key);
  }

  // True when the key already had a row. Inserts of concurrent workers share commits.
  Result<bool> Insert(const std::string& key, const Row& r) {
    bool existed = false;
    // The lambda may run on another caller's thread, yet it can refer to this frame because Run
    // blocks until the request is finished. It has to use the conn it is given: the leader already
    // holds the database's connection.
    auto s = committer_->Run([&](Conn& conn) -> Status {
      Status inserted;
      if constexpr (kDigest) {
        inserted =
            conn.Do(insert_, key, r.Path, r.Date, r.Size, r.ArchivedSize, r.LastSeen, r.SHA256);
      } else {
        inserted = conn.Do(insert_, key, r.Path, r.Date, r.Size, r.ArchivedSize, r.LastSeen);
      }
      if (!inserted && sqlutils::IsAlreadyExists(inserted.error())) {
        // Returning Ok makes a duplicate a normal outcome instead of a failed request. The row
        // found may come from an earlier request of the same batch, not yet committed.
        existed = true;
        return Ok();
      }
      return inserted;
    });
    // The flag counts only after a successful commit. If the batch fails, a duplicate seen inside
    // it may have been rolled back too, so the caller gets the error instead.
    if (s) return existed;
    return SQLInternalError("Failed in inserting into {}: {}, {}", table_, key, s.error());
  }

  // The path, or nullopt when there is no row; a failed query is logged and also nullopt.
  std::optional<std::string> Path(const std::string& key) {
    auto conn = db_->Acquire();
    auto stmt = conn.PrepareCached(path_);
    // Each step runs only if the one before succeeded, and the first error is carried into row, so
    // stmt is not dereferenced when preparing failed.
    Status s = stmt ? stmt->BindAll(key) : Fail(stmt.error());
    Result<bool> row = s ? stmt->Step() : Fail(s.error());
    if (!row) {
      logger::Error("[SQL] Failed in reading path from {}: {}, {}", table_, key, row.error());
      return std::nullopt;
    }
    if (!*row) return std::nullopt;
    return stmt->ColumnText(0);
  }

  // The row with this key, or nullopt when there is none.
  Result<std::optional<Row>> Get(const std::string& key) {
    std::optional<Row> found;
    // The key is unique, so the callback runs at most once; a failed query stays distinct from a
    // missing row.
    auto s = db_->Acquire().Query(
        row_, [&](const Statement& st) { found = ReadRow(st); }, key);
    if (!s) return SQLInternalError("Failed in reading from {}: {}, {}", table_, key, s.error());
    return found;
  }

  // Re-points the row at another blob; "invalid <what>: <key>" when there is no row.
  Status UpdateBlob(const std::string& key, const Row& r, std::string_view what) {
    auto conn = db_->Acquire();
    auto n = conn.Run(blob_, r.Path, r.ArchivedSize, key);
    if (!n) return SQLInternalError("Failed in updating {} path: {}, {}", what, key, n.error());
    // SQLite counts a matched row as changed even if its values stay the same, so zero means that
    // no row has this key.
    if (*n == 0) return Fail("invalid {}: {}", what, key);
    return Ok();
  }

  // Callers sharing a batch may arrive in any order, so the SQL keeps the larger time: with 200
  // stored, an update to 150 leaves 200, and one to 250 stores 250.
  Status UpdateLastSeen(const std::string& key, std::int64_t last_seen) {
    auto s = committer_->Run([&](Conn& conn) { return conn.Do(last_seen_, last_seen, key); });
    if (!s) {
      return SQLInternalError("Failed in updating last seen in {}: {}, {}", table_, key, s.error());
    }
    return Ok();
  }

  // Returns those of the keys that have a row. The query has no ORDER BY, so do not match results
  // to keys by position.
  Result<std::vector<std::string>> Filter(std::span<const std::string> keys) {
    std::vector<std::string> found;
    if (keys.empty()) return found;
    auto s = db_->Acquire().QueryInList(
        filter_, keys, [&](const Statement& st) { found.push_back(st.ColumnText(0)); });
    if (!s) return SQLInternalError("Failed in filtering {}: {}", table_, s.error());
    return found;
  }

  // The bound is inclusive: a row last seen exactly at t is expired. A t of 0 returns nothing
  // without a query, which would otherwise match rows still at the default last_seen of 0.
  Result<std::vector<Row>> Expired(std::int64_t t, std::int64_t limit) {
    std::vector<Row> rows;
    if (t == 0) return rows;
    auto conn = db_->Acquire();
    Status s = conn.Query(
        expired_, [&](const Statement& st) { rows.push_back(ReadRow(st)); }, t, limit);
    if (!s) return SQLInternalError("Failed in querying expired {}: {}", table_, s.error());
    return rows;
  }

  // Rows without a digest after `after_id`, in id order.
  Result<std::vector<Row>> WithoutDigest(std::int64_t after_id, std::int64_t limit) {
    // The id works as a cursor. With undigested rows 3, 7 and 9 and a limit of 2, after_id 0 gives
    // 3 and 7, and after_id 7 gives 9. Rows that could not be digested are thus passed over rather
    // than returned again.
    std::vector<Row> rows;
    auto s = db_->Acquire().Query(
        undigested_, [&](const Statement& st) { rows.push_back(ReadRow(st)); }, after_id, limit);
    if (!s) return SQLInternalError("Failed in querying {} without digest: {}", table_, s.error());
    return rows;
  }

  // Deletes the rows in one transaction, so that a failure deletes none of them.
  Status Delete(std::span<const std::int64_t> ids) {
    if (ids.empty()) return Ok();
    // The transaction is declared after the connection, so it is destroyed first, while the lease
    // is still held. Commit is reached only when both Begin and the deletion succeeded.
    auto conn = db_->Acquire();
    auto tx = Transaction::Begin(conn);
    Status s = tx ? conn.RunInList(delete_, ids) : Fail(tx.error());
    if (s) s = tx->Commit();
    if (!s) return SQLInternalError("Failed in deleting from {}: {}", table_, s.error());
    return Ok();
  }

  const std::shared_ptr<Database>& database() const { return db_; }

 private:
  // Positions follow Columns. The digest sits last, at 7, so that positions 0 to 6 mean the same
  // for both row types.
  static Row ReadRow(const Statement& st) {
    Row r;
    r.ID = st.ColumnInt64(0);
    if constexpr (kDigest) {
      r.AUIDStr = st.ColumnText(1);
      r.SHA256 = st.ColumnText(7);
    } else {
      r.HUIDStr = st.ColumnText(1);
    }
    r.Path = st.ColumnText(2);
    r.Date = st.ColumnInt64(3);
    r.Size = st.ColumnInt64(4);
    r.ArchivedSize = st.ColumnInt64(5);
    r.LastSeen = st.ColumnInt64(6);
    return r;
  }

  // Must stay declared before committer_, which is initialized from it; members are constructed in
  // declaration order.
  const std::shared_ptr<Database> db_;
  const std::shared_ptr<GroupCommitter> committer_;  // inserts and last-seen updates
  const std::string table_;
  // SQL texts, built once from the two names.
  const std::string count_, insert_, row_, path_, blob_, last_seen_, filter_, expired_, undigested_,
      delete_;
};

// Adds what differs between the two kinds: the key type, the wording of errors, and the digest and
// compression handling of attachments.
class MetadataStore final : public MetadataBackend {
 public:
  MetadataStore(std::shared_ptr<Database> attachments, std::shared_ptr<Database> messages)
      : attachments_(std::move(attachments), "attachments", "auid"),
        messages_(std::move(messages), "messages", "huid") {}

  Result<bool> HasMessage(HUID huid) override {
    auto n = messages_.Count(huid.String());
    if (!n) {
      return SQLInternalError("Failed in checking existence of message HUID: {}, {}", huid,
                              n.error());
    }
    // The unique index allows a count of 0 or 1, so this test and the >= 1 in HasAttachment agree.
    return *n == 1;
  }

  Result<bool> NewMessage(const Message& row) override {
    return messages_.Insert(row.HUIDStr, row);
  }

  Result<std::string> GetMessagePath(HUID huid) override {
    // Path also gives nullopt after a failed query, so the caller sees "invalid message" in that
    // case too, and the log holds the cause.
    auto path = messages_.Path(huid.String());
    if (!path) return Fail("invalid message: {}", huid);
    return *path;
  }

  Status UpdateMessageBlob(const Message& row) override {
    return messages_.UpdateBlob(row.HUIDStr, row, "message");
  }

  Status UpdateMessageLastSeen(HUID huid, std::int64_t last_seen) override {
    return messages_.UpdateLastSeen(huid.String(), last_seen);
  }

  Result<std::vector<std::string>> FilterExistHUIDS(std::span<const std::string> huids) override {
    return messages_.Filter(huids);
  }

  Result<std::vector<Message>> GetExpiredMessages(std::int64_t t, std::int64_t limit) override {
    return messages_.Expired(t, limit);
  }

  Status DeleteMessages(std::span<const std::int64_t> ids) override {
    return messages_.Delete(ids);
  }

  Result<bool> HasAttachment(AUID auid) override {
    auto n = attachments_.Count(auid.String());
    if (!n) {
      return SQLInternalError("Failed in checking existence of attachment AUID: {}, {}", auid,
                              n.error());
    }
    return *n >= 1;
  }

  Result<bool> NewAttachment(const Attachment& row) override {
    return attachments_.Insert(row.AUIDStr, row);
  }

  Result<std::optional<Attachment>> GetAttachment(AUID auid) override {
    return attachments_.Get(auid.String());
  }

  // The condition on sha256 lets the first recorded digest stand. False means nothing was written,
  // either because the row already had a digest or because there is no such attachment.
  Result<bool> SetAttachmentSHA256(AUID auid, std::string_view sha256) override {
    auto n = attachments_.database()->Acquire().Run(
        "UPDATE attachments SET sha256 = ? WHERE auid = ? AND sha256 = ''", sha256, auid.String());
    if (!n) {
      return SQLInternalError("Failed in recording digest of attachment: {}, {}", auid, n.error());
    }
    return *n > 0;
  }

  Result<std::vector<Attachment>> GetAttachmentsWithoutSHA256(std::int64_t after_id,
                                                              std::int64_t limit) override {
    return attachments_.WithoutDigest(after_id, limit);
  }

  Result<AttachmentLocation> GetAttachmentPath(AUID auid) override {
    auto path = attachments_.Path(auid.String());
    if (!path) return Fail("invalid attachment: {}", auid);
    constexpr std::string_view kCompressedSuffix = ".gz.enc";
    // Computed before the path is moved into the result. A name ending in ".gz.enc" counts as
    // compressed, one ending in plain ".enc" does not.
    const bool compressed = path->size() >= kCompressedSuffix.size() &&
                            std::string_view(*path).ends_with(kCompressedSuffix);
    return AttachmentLocation{.path = std::move(*path), .compressed = compressed};
  }

  Status UpdateAttachmentLastSeen(AUID auid, std::int64_t last_seen) override {
    return attachments_.UpdateLastSeen(auid.String(), last_seen);
  }

  Result<std::vector<Attachment>> GetExpiredAttachments(std::int64_t t,
                                                        std::int64_t limit) override {
    return attachments_.Expired(t, limit);
  }

  Status DeleteAttachments(std::span<const std::int64_t> ids) override {
    return attachments_.Delete(ids);
  }

 private:
  MetaTable<Attachment> attachments_;
  MetaTable<Message> messages_;
};

}  // namespace

// Attachments are set up first, so a failure on messages can leave the attachments schema already
// updated. The store takes over the shared pointers only after both steps succeed.
Result<std::unique_ptr<MetadataBackend>> NewMetadataStore(std::shared_ptr<Database> attachments,
                                                          std::shared_ptr<Database> messages) {
  if (!attachments || !messages) return Fail("no database");
  if (auto s = SetUpSchema(kAttachmentsStoreSchema, *attachments); !s) {
    return Fail(s.error().Wrap("failed in initializing attachments database"));
  }
  if (auto s = SetUpSchema(kMessagesStoreSchema, *messages); !s) {
    return Fail(s.error().Wrap("failed in initializing messages database"));
  }
  return std::make_unique<MetadataStore>(std::move(attachments), std::move(messages));
}

// Opens both files before touching either schema; the error text names the database that failed.
Result<std::unique_ptr<MetadataBackend>> OpenMetadataStore(const std::string& attachments_path,
                                                           const std::string& messages_path) {
  auto attachments = InitSQLiteDB(attachments_path);
  if (!attachments) {
    return Fail(attachments.error().Wrap("failed in initializing attachments database"));
  }
  auto messages = InitSQLiteDB(messages_path);
  if (!messages) return Fail(messages.error().Wrap("failed in initializing messages database"));
  return NewMetadataStore(*attachments, *messages);
}

}  // namespace korvid::db
