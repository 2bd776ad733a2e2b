// The SQLite framework shared by every store of the daemon.
//
// Each store is one database file opened once through InitSQLiteDB(), which applies the
// connection pragmas (busy_timeout 10000 ms, auto_vacuum FULL before any table exists,
// journal_mode WAL, synchronous FULL) and keeps the database in a process-wide registry keyed
// by path, so opening the same path again returns the same object. CloseSqliteDBs() closes
// them all at shutdown.
//
// Every file carries a `system` table whose `sql_schema_version` row records its schema
// version. The framework creates that table (kSystemTableSQL) before anything of the store
// runs, so a store's base schema declares only the store's own tables. A store declares its
// schema once, as constants compiled into the program, and calls SetUpSchema() when its object
// is created:
//
//   // smtp_queue_schema.cpp
//   namespace {
//   constexpr std::string_view kBase = R"sql(
//     CREATE TABLE IF NOT EXISTS queue (...) STRICT;
//     CREATE INDEX IF NOT EXISTS idx_queue_... ON queue(...);
//   )sql";
//   // Script N turns version N-1 into version N. No BEGIN/COMMIT inside: the framework runs
//   // each script and its version bump in one transaction.
//   constexpr db::SqlScript kUpdates[] = {
//       {"2.sql", "ALTER TABLE queue ADD COLUMN ...;"},
//       {"3.sql", "CREATE TABLE ...; UPDATE ...;"},
//   };
//   }  // namespace
//   const db::StoreSchema kSMTPQueueSchema{
//       .name = "smtp_queue", .target_version = 3, .updates = kUpdates, .base = kBase};
//
//   // in the store's Init function:
//   auto database = db::InitSQLiteDB(path);
//   if (!database) return Fail(database.error());
//   if (auto s = db::SetUpSchema(kSMTPQueueSchema, **database); !s)
//     return Fail(s.error().Wrap("failed in initializing smtp queue database"));
//
// Store operations report a database failure with SQLInternalError(), which logs the detail
// at error level with the "[SQL] " prefix and hands the caller only "INTERNAL_SERVER_ERROR".
//
// Thread-safety: every function here may be called from any thread. The registry lock guards
// only the registry map; it is not held while a database is being opened or closed except
// during CloseSqliteDBs(), which runs once at shutdown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corekit/error.h"
#include "corekit/logger/logger.h"
#include "corekit/sqlutils/sqlutils.h"

namespace korvid::db {

using sqlutils::Database;

// One embedded update script: its file name ("<N>.sql") and its SQL text.
struct SqlScript {
  std::string_view name;
  std::string_view text;
};

// Everything the framework needs to create or upgrade one store's file.
struct StoreSchema {
  std::string_view name;               // schema name, used in log lines
  int target_version = 1;              // the version this program writes
  std::span<const SqlScript> updates;  // scripts 2..target_version (may be empty)
  std::string_view base;               // CREATE ... IF NOT EXISTS for every table and index
  std::string_view suffix = ".sql";    // suffix of script names
  // The events store tolerates a failure to insert the version row after the base schema.
  bool ignore_version_insert_error = false;
};

// Seconds since the epoch; stores read "now" through it so that tests can fix the time.
using NowFunc = std::function<std::int64_t()>;

// The `system` table and its unique key index, as the framework creates them.
inline constexpr std::string_view kSystemTableSQL =
    "CREATE TABLE IF NOT EXISTS system ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, k TEXT NOT NULL, v TEXT NOT NULL) STRICT;"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_system_k ON system(k);";

inline constexpr std::string_view kSchemaVersionKey = "sql_schema_version";

// Returns the registered database for `path`, or opens it, applies the pragmas, registers it
// and returns it. Failure: "failed in opening SQLite database: <path>, <error>".
Result<std::shared_ptr<Database>> InitSQLiteDB(const std::string& path);

// Opens `path` with the connection pragmas of every store, outside the registry: the caller owns
// the connection and closes it. For files that are no store of their own, such as the web database,
// whose tables create themselves. The error is SQLite's, unwrapped.
Result<std::unique_ptr<Database>> OpenWithPragmas(const std::string& path);

// Brings the file to `target_version` (see StoreSchema): a file without a `system` table is
// new and gets the table and the target version, no script running; a file at version V <
// target runs scripts V+1..target in order, each together with its version bump in one
// transaction, and stops at the first failure with the version at the last script that
// succeeded; a file whose `system` table has no version row is left alone.
Status UpgradeSQLSchema(std::string_view name, Database& database,
                        std::span<const SqlScript> scripts, int target_version,
                        std::string_view suffix = "");

// Opens `path` through the registry and creates a store on it with make(database), the way
// every Open...Store function does; each failure is wrapped in `what`, as in
// "failed in initializing event database: <error>".
template <typename Make>
auto OpenStoreFile(const std::string& path, std::string_view what, Make&& make)
    -> decltype(make(std::shared_ptr<Database>())) {
  auto database = InitSQLiteDB(path);
  if (!database) return Fail(database.error().Wrap(what));
  auto store = std::forward<Make>(make)(std::move(*database));
  if (!store) return Fail(store.error().Wrap(what));
  return store;
}

// Inserts sql_schema_version = version unless a version row exists.
Status InsertSQLSchemaVersion(Database& database, int version);

// Reads the recorded schema version; 0 when there is no `system` table or no version row.
Result<int> ReadSQLSchemaVersion(Database& database);

// The whole set-up of a store: UpgradeSQLSchema, the base schema, InsertSQLSchemaVersion.
Status SetUpSchema(const StoreSchema& schema, Database& database);

// Closes every registered database and empties the registry. Each failure is
// "pth: <path>, err: <error>".
std::vector<Error> CloseSqliteDBs();

// Logs "[SQL] <message>" at error level and returns INTERNAL_SERVER_ERROR for the caller:
//   return db::SQLInternalError("Failed in adding account: {}, {}", logger::Esc{name}, err);
template <typename... Args>
std::unexpected<Error> SQLInternalError(fmt::format_string<Args...> format, Args&&... args) {
  logger::Error("[SQL] {}", fmt::format(format, std::forward<Args>(args)...));
  return Fail(std::string(kInternalServerError));
}

}  // namespace korvid::db
