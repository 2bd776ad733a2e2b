/*
 * Stores values under short keys in one SQLite table, each row with an expiry in Unix seconds,
 * where 0 means it does not expire. New creates the table and starts a thread that deletes expired
 * rows at every interval until Close stops it. Reads and Replace test the expiry themselves, so
 * the clean-up only frees space. mu_ guards closed_, which the operations check first, and is also
 * the lock the thread sleeps on.
 */
#include "cmd/korvidd/web/session/kv.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvid::web::session {

namespace {

constexpr std::chrono::milliseconds kFallbackInterval = std::chrono::seconds(10);
// The width of the `k` column; SQLite does not enforce it, so the store does.
constexpr std::size_t kMaxKeyLength = 64;

// Digits and capitals are refused too: "otp_steps" passes, "kv2" and "Csrf" do not.
bool ValidTableName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

}  // namespace

std::int64_t SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The SQL texts are formatted from the member table_, as the parameter has been moved from; table_
// must therefore be declared before them in the class.
KVStore::KVStore(sqlutils::Database* db, std::string table, std::chrono::milliseconds interval,
                 Clock clock)
    : db_(db),
      table_(std::move(table)),
      interval_(interval),
      clock_(std::move(clock)),
      get_sql_(fmt::format("SELECT v, e FROM {} WHERE k=?;", table_)),
      set_sql_(fmt::format("INSERT OR REPLACE INTO {} (k, v, e) VALUES (?,?,?)", table_)),
      replace_sql_(
          fmt::format("UPDATE {} SET v = ?, e = ? WHERE k = ? AND (e = 0 OR e > ?)", table_)),
      delete_sql_(fmt::format("DELETE FROM {} WHERE k=?", table_)),
      reset_sql_(fmt::format("DELETE FROM {};", table_)),
      expire_sql_(fmt::format("DELETE FROM {} WHERE e <= ? AND e != 0", table_)) {}

Result<std::unique_ptr<KVStore>> KVStore::New(sqlutils::Database* db, KVOptions options,
                                              Clock clock) {
  if (db == nullptr) return Fail("no database for key-value table {}", options.table);
  // The name goes into SQL text, so it must be one of the program's own identifiers.
  if (!ValidTableName(options.table)) {
    return Fail("invalid key-value table name: \"{}\"", options.table);
  }
  const std::string& t = options.table;
  {
    auto conn = db->Acquire();
    if (options.reset) {
      if (auto s = conn.Exec(fmt::format("DROP TABLE IF EXISTS {};", t)); !s)
        return Fail(s.error());
    }
    // The unique index on k is what makes INSERT OR REPLACE overwrite a key's row instead of
    // adding a second; the index on e serves the deletion of expired rows.
    const std::string create = fmt::format(
        "CREATE TABLE IF NOT EXISTS {0} ("
        "k VARCHAR(64) NOT NULL DEFAULT '', v BLOB NOT NULL, e BIGINT NOT NULL DEFAULT 0);"
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_{0}_k ON {0} (k);"
        "CREATE INDEX IF NOT EXISTS idx_{0}_e ON {0} (e);",
        t);
    if (auto s = conn.Exec(create); !s) return Fail(s.error());
  }
  // An interval below one second, zero and negative included, becomes ten seconds: 500 ms turns
  // into 10 s, while 1 s is kept.
  auto interval = options.cleanup_interval < std::chrono::seconds(1) ? kFallbackInterval
                                                                     : options.cleanup_interval;
  if (!clock) clock = SystemUnixSeconds;
  std::unique_ptr<KVStore> store(new KVStore(db, t, interval, std::move(clock)));
  // Started only once the object is complete. The thread holds a plain pointer to the store, which
  // stays valid because the destructor calls Close, and Close joins the thread.
  store->cleanup_ = std::jthread([s = store.get()](std::stop_token stop) { s->CleanupLoop(stop); });
  return store;
}

KVStore::~KVStore() { (void)Close(); }

Status KVStore::Close() {
  {
    // The lock is released before the join: the thread needs mu_ to leave its wait and to run
    // CheckOpen, so holding it here would deadlock. A later call finds nothing to join and returns
    // Ok.
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  if (cleanup_.joinable()) {
    cleanup_.request_stop();  // wakes the sleep through the stop token
    cleanup_.join();
  }
  return Ok();
}

Status KVStore::CheckOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Fail("key-value store {} is closed", table_);
  return Ok();
}

void KVStore::CleanupLoop(std::stop_token stop) {
  while (true) {
    {
      // The inner scope gives mu_ back before DeleteExpired, whose CheckOpen locks the same mutex.
      // The wait comes first, so the first deletion happens one interval after the start.
      std::unique_lock<std::mutex> lock(mu_);
      // Returns early only when a stop is requested.
      if (wake_.wait_for(lock, stop, interval_, [] { return false; }) || stop.stop_requested()) {
        return;
      }
    }
    // A failure (a busy or full disk) is retried at the next interval; until then expired rows
    // stay invisible to Get, so nothing is lost by waiting.
    (void)DeleteExpired();
  }
}

// A missing key and an expired one both give an empty optional; only a failure of the store is an
// error.
Result<std::optional<std::string>> KVStore::Get(std::string_view key) {
  auto entry = GetEntry(key);
  if (!entry) return Fail(entry.error());
  if (!*entry) return std::nullopt;
  return std::move((*entry)->value);
}

Result<std::optional<KVStore::Entry>> KVStore::GetEntry(std::string_view key) {
  if (auto s = CheckOpen(); !s) return Fail(s.error());
  // Set stores no such key, so the answer is known without a query.
  if (key.empty() || key.size() > kMaxKeyLength) return std::nullopt;
  const std::int64_t now = clock_();
  std::optional<Entry> entry;
  auto conn = db_->Acquire();
  auto s = conn.Query(
      get_sql_,
      [&](const sqlutils::Statement& row) {
        const std::int64_t expiry = row.ColumnInt64(1);
        // A row set at 1000 for 60 seconds has expiry 1060: it is returned at 1059 and hidden at
        // 1060. The conditions in replace_sql_ and expire_sql_ draw the line at the same second
        // and must change together with this one.
        if (expiry == 0 || expiry > now) entry = Entry{row.ColumnBlob(0), expiry};
        return false;
      },
      key);
  if (!s) return Fail(s.error());
  return entry;
}

Status KVStore::Set(std::string_view key, std::string_view value, std::chrono::seconds lifetime) {
  auto conn = db_->Acquire();
  return Set(conn, key, value, lifetime);
}

// Runs on the caller's connection, so the write can be part of a transaction the caller has open
// there.
Status KVStore::Set(sqlutils::Conn& conn, std::string_view key, std::string_view value,
                    std::chrono::seconds lifetime) {
  if (auto s = CheckOpen(); !s) return s;
  // Reports success but writes nothing; an empty value leaves an earlier row for the key as it
  // was.
  if (key.empty() || value.empty()) return Ok();
  // An overlong key is an error only here; GetEntry treats it as absent and Replace returns false.
  if (key.size() > kMaxKeyLength) {
    return Fail("key of {} bytes for key-value store {}, at most {}", key.size(), table_,
                kMaxKeyLength);
  }
  const std::int64_t expiry = lifetime.count() == 0 ? 0 : clock_() + lifetime.count();
  return conn.Do(set_sql_, key, sqlutils::Blob{value}, expiry);
}

// Overwrites a row only while it is live. The expiry test and the write are one UPDATE, so no
// other writer can come between them; false means that no live row was there.
Result<bool> KVStore::Replace(sqlutils::Conn& conn, std::string_view key, std::string_view value,
                              std::chrono::seconds lifetime) {
  if (auto s = CheckOpen(); !s) return Fail(s.error());
  if (key.empty() || value.empty() || key.size() > kMaxKeyLength) return false;
  const std::int64_t now = clock_();
  // A zero lifetime stores 0, which the expiry tests read as no expiry.
  const std::int64_t expiry = lifetime.count() == 0 ? 0 : now + lifetime.count();
  auto n = conn.Run(replace_sql_, sqlutils::Blob{value}, expiry, key, now);
  if (!n) return Fail(n.error());
  return *n > 0;
}

Status KVStore::Delete(std::string_view key) {
  if (auto s = CheckOpen(); !s) return s;
  if (key.empty()) return Ok();
  return db_->Acquire().Do(delete_sql_, key);
}

Status KVStore::Reset() {
  if (auto s = CheckOpen(); !s) return s;
  // Removes the rows but keeps the table and its indexes, so the store stays usable.
  return db_->Acquire().Do(reset_sql_);
}

Status KVStore::DeleteExpired() {
  if (auto s = CheckOpen(); !s) return s;
  return db_->Acquire().Do(expire_sql_, clock_());
}

}  // namespace korvid::web::session
