#include "internal/db/db.h"

#include <charconv>
#include <map>
#include <mutex>

namespace korvid::db {

namespace {

using sqlutils::Transaction;

// The registry of open databases. The mutex guards the map only.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Database>> open;  // path -> database
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: stores may close after main returns
  return *r;
}

// The connection settings of every store. auto_vacuum only takes effect before the first
// table is created, so it runs before anything else touches the file. The page cache is 8 MiB
// instead of SQLite's 2 MiB: the queues carry whole messages, whose overflow pages otherwise
// push the index pages out, so every duplicate check and insert read its B-tree from the file
// again (intake profile: a quarter of the CPU in index lookups reading pages).
constexpr std::string_view kPragmas[] = {
    "PRAGMA busy_timeout = 10000",
    "PRAGMA auto_vacuum = FULL",
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = FULL",
    "PRAGMA cache_size = -8192",
    // The write-ahead log grows with the largest transaction (a queued message of hundreds of
    // megabytes) and SQLite keeps the file at that size for reuse; past this it is cut back
    // each time a checkpoint empties it.
    "PRAGMA journal_size_limit = 16777216",
};

Result<bool> SystemTableExists(sqlutils::Conn& conn) {
  auto stmt =
      conn.Prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'system'");
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  return *row && stmt->ColumnInt64(0) == 1;
}

// The version row's value, or nullopt when there is none.
Result<std::optional<int>> ReadVersion(sqlutils::Conn& conn) {
  auto stmt = conn.Prepare("SELECT v FROM system WHERE k = ? ORDER BY id LIMIT 1");
  if (!stmt) return Fail(stmt.error());
  if (auto s = stmt->BindAll(kSchemaVersionKey); !s) return Fail(s.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<int>();
  std::string text = stmt->ColumnText(0);
  int version = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail("invalid schema version: {}", logger::Esc{text});
  }
  return std::optional<int>(version);
}

Status InsertVersion(sqlutils::Conn& conn, int version) {
  // Not INSERT ... ON CONFLICT DO NOTHING: an ignored insert still advances the AUTOINCREMENT
  // counter, so every start would change the file.
  auto stmt = conn.Prepare(
      "INSERT INTO system (k, v) SELECT ?1, ?2 WHERE NOT EXISTS (SELECT 1 FROM system WHERE k = "
      "?1)");
  if (!stmt) return Fail(stmt.error());
  if (auto s = stmt->BindAll(kSchemaVersionKey, std::to_string(version)); !s) return s;
  return stmt->Exec();
}

Status RunScript(sqlutils::Conn& conn, std::string_view text, int version) {
  auto tx = Transaction::Begin(conn);
  if (!tx) return Fail(tx.error());
  if (auto s = conn.Exec(text); !s) return s;
  auto stmt = conn.Prepare("UPDATE system SET v = ? WHERE k = ?");
  if (!stmt) return Fail(stmt.error());
  if (auto s = stmt->BindAll(std::to_string(version), kSchemaVersionKey); !s) return s;
  if (auto s = stmt->Exec(); !s) return s;
  return tx->Commit();
}

}  // namespace

Result<std::unique_ptr<Database>> OpenWithPragmas(const std::string& path) {
  auto database = Database::Open(path);
  if (!database) return Fail(database.error());
  auto conn = (*database)->Acquire();
  for (std::string_view pragma : kPragmas) {
    if (auto s = conn.Exec(pragma); !s) return Fail(s.error().Wrap(pragma));
  }
  // journal_mode answers with the mode in force; anything but WAL (a read-only medium, an
  // in-memory file) would silently change the durability the stores rely on.
  auto mode = conn.PragmaText("journal_mode");
  if (!mode) return Fail(mode.error());
  if (*mode != "wal") return Fail("journal mode is {}, not wal", *mode);
  return std::move(*database);
}

Result<std::shared_ptr<Database>> InitSQLiteDB(const std::string& path) {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (auto it = r.open.find(path); it != r.open.end()) return it->second;
  }
  // Opened outside the lock; if two threads race for the same new path, the first one to
  // register wins and the other connection is closed again.
  auto opened = OpenWithPragmas(path);
  if (!opened) return Fail("failed in opening SQLite database: {}, {}", path, opened.error());
  std::shared_ptr<Database> database = std::move(*opened);
  std::lock_guard<std::mutex> lock(r.mu);
  auto [it, inserted] = r.open.try_emplace(path, database);
  return it->second;
}

Status UpgradeSQLSchema(std::string_view name, Database& database,
                        std::span<const SqlScript> scripts, int target_version,
                        std::string_view suffix) {
  if (suffix.empty()) suffix = ".sql";
  auto conn = database.Acquire();
  auto exists = SystemTableExists(conn);
  if (!exists) return Fail(exists.error());
  if (!*exists) {
    // A new file is born at the target version; its tables come from the base schema.
    auto tx = Transaction::Begin(conn);
    if (!tx) return Fail(tx.error());
    if (auto s = conn.Exec(kSystemTableSQL); !s) return s;
    if (auto s = InsertVersion(conn, target_version); !s) return s;
    return tx->Commit();
  }
  auto version = ReadVersion(conn);
  if (!version) return Fail(version.error());
  if (!version->has_value()) return Ok();
  int current = **version;
  if (current > target_version) {
    logger::Warn("[SQL] Schema {} is at version {}, newer than this program's {}", name, current,
                 target_version);
    return Ok();
  }
  for (int i = current + 1; i <= target_version; ++i) {
    std::string script_name = fmt::format("{}{}", i, suffix);
    const SqlScript* script = nullptr;
    for (const SqlScript& s : scripts) {
      if (s.name == script_name) script = &s;
    }
    if (script == nullptr) {
      return Fail("failed in reading sql script: {} of schema {}", script_name, name);
    }
    if (auto s = RunScript(conn, script->text, i); !s) {
      return Fail(
          s.error().Wrap(fmt::format("failed in upgrading schema {} to version {}", name, i)));
    }
    logger::Info("[SQL] Upgraded schema {} to version {}", name, i);
  }
  return Ok();
}

Status InsertSQLSchemaVersion(Database& database, int version) {
  auto conn = database.Acquire();
  return InsertVersion(conn, version);
}

Result<int> ReadSQLSchemaVersion(Database& database) {
  auto conn = database.Acquire();
  auto exists = SystemTableExists(conn);
  if (!exists) return Fail(exists.error());
  if (!*exists) return 0;
  auto version = ReadVersion(conn);
  if (!version) return Fail(version.error());
  return version->value_or(0);
}

Status SetUpSchema(const StoreSchema& schema, Database& database) {
  if (auto s = UpgradeSQLSchema(schema.name, database, schema.updates, schema.target_version,
                                schema.suffix);
      !s) {
    return s;
  }
  {
    auto conn = database.Acquire();
    if (auto s = conn.Exec(schema.base); !s) return s;
  }
  auto s = InsertSQLSchemaVersion(database, schema.target_version);
  if (!s && !schema.ignore_version_insert_error) return s;
  return Ok();
}

std::vector<Error> CloseSqliteDBs() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<Error> errors;
  for (auto& [path, database] : r.open) {
    if (auto s = database->Close(); !s) {
      errors.push_back(Error(fmt::format("pth: {}, err: {}", path, s.error())));
    }
  }
  r.open.clear();
  return errors;
}

}  // namespace korvid::db
