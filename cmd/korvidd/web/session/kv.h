// KVStore: one key-value table with expiry in the web database, the storage under web
// sessions and CSRF tokens.
//
// A row is a key (`k`, text of at most 64 characters, unique), a value (`v`, bytes, never
// empty) and an expiry (`e`, Unix seconds; 0 never expires). A row whose expiry is not later
// than the current second is invisible to Get at once; a clean-up task deletes such rows every
// clean-up interval, so a store never needs a reader to tidy up after it.
//
//   auto kv = KVStore::New(web_db, {.table = "sessions"});
//   if (!kv) return Fail(kv.error());
//   if (auto s = (*kv)->Set(id, bytes, std::chrono::hours(1)); !s) return s;
//   auto v = (*kv)->Get(id);  // Result<std::optional<std::string>>
//
// The table creates itself (with a unique index on `k` and an index on `e`); its name is a
// constant of the program, never an outside value, and only [a-z_]+ is accepted. Every key and
// value is bound as a parameter.
//
// Several stores share one sqlutils::Database, which they do not own: its single connection
// serialises their statements, including those of the clean-up tasks. (Connection-pool limits
// such as open or idle connections and their lifetime therefore have nothing to act on here.)
// The database must outlive every store on it; Close() or destruction stops the clean-up task
// at once, and closing the database stays its owner's business.
//
// Thread-safety: every method may be called from any thread at once. The clock is called from
// the clean-up thread too, so a clock given by a test must be safe to call concurrently.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "corekit/error.h"
#include "corekit/sqlutils/sqlutils.h"

namespace korvid::web::session {

// The current time in Unix seconds.
using Clock = std::function<std::int64_t()>;

// The system clock in Unix seconds.
std::int64_t SystemUnixSeconds();

struct KVOptions {
  std::string table;   // [a-z_]+
  bool reset = false;  // drop the table (and every row) when the store is created
  // How often expired rows are deleted; under one second means 10 seconds.
  std::chrono::milliseconds cleanup_interval = std::chrono::seconds(60);
};

class KVStore {
 public:
  // Creates the table and its indexes when missing (after dropping it when `reset` is set) and
  // starts the clean-up task. `clock` defaults to the system clock.
  static Result<std::unique_ptr<KVStore>> New(sqlutils::Database* db, KVOptions options,
                                              Clock clock = nullptr);

  // Stops the clean-up task.
  ~KVStore();
  KVStore(const KVStore&) = delete;
  KVStore& operator=(const KVStore&) = delete;

  // The value of `key`, or nullopt when the key is empty, too long to be stored, missing or
  // expired.
  Result<std::optional<std::string>> Get(std::string_view key);
  // A live value with its expiry (Unix seconds; 0 never expires).
  struct Entry {
    std::string value;
    std::int64_t expiry = 0;
  };
  // As Get, with the expiry of the value.
  Result<std::optional<Entry>> GetEntry(std::string_view key);
  // The current time of the store's clock, in Unix seconds.
  std::int64_t Now() const { return clock_(); }
  // Writes or replaces `key`, expiring `lifetime` from now; a lifetime of 0 never expires. An
  // empty key or an empty value writes nothing (and leaves an existing row as it was); a key
  // over 64 bytes is an error.
  Status Set(std::string_view key, std::string_view value, std::chrono::seconds lifetime);
  // Set through a lease the caller holds, for a store that changes a table of its own beside
  // this one in the same unit of work (SessionStore). `conn` must be of this store's database.
  Status Set(sqlutils::Conn& conn, std::string_view key, std::string_view value,
             std::chrono::seconds lifetime);
  // Replaces the value and expiry of `key` only while its row exists and has not expired:
  // false (and nothing written) when it is gone, so that a writer that read the row earlier
  // cannot bring back a row deleted in the meantime. Empty key or value: false.
  Result<bool> Replace(sqlutils::Conn& conn, std::string_view key, std::string_view value,
                       std::chrono::seconds lifetime);
  // Deletes `key`; an empty or missing key is no error.
  Status Delete(std::string_view key);
  // Deletes every row.
  Status Reset();
  // Deletes the rows expired by now; what the clean-up task runs every interval.
  Status DeleteExpired();
  // Stops the clean-up task; later calls of the other methods fail with "key-value store
  // <table> is closed". A second call does nothing.
  Status Close();

  const std::string& table() const { return table_; }
  std::chrono::milliseconds cleanup_interval() const { return interval_; }

 private:
  KVStore(sqlutils::Database* db, std::string table, std::chrono::milliseconds interval,
          Clock clock);
  Status CheckOpen() const;
  void CleanupLoop(std::stop_token stop);

  sqlutils::Database* const db_;
  const std::string table_;
  const std::chrono::milliseconds interval_;
  const Clock clock_;
  // The statements with the table name in place; constant SQL text of the program.
  const std::string get_sql_, set_sql_, replace_sql_, delete_sql_, reset_sql_, expire_sql_;

  mutable std::mutex mu_;  // guards closed_ and the clean-up task's sleep; never held across SQL
  std::condition_variable_any wake_;
  bool closed_ = false;
  std::jthread cleanup_;  // last member: started after, and stopped before, everything above
};

}  // namespace korvid::web::session
