/*
 * Finds the active index through the database and opens it: the row's id gives the directory, and
 * its analyzer is passed on to the opening. Each step has its own error, so the caller learns
 * which of database, row or directory is lacking.
 */
#include "internal/fts/index/active_reader.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "corekit/sqlutils/sqlutils.h"

namespace korvid::fts::index {
namespace {

struct ActiveRow {
  std::int64_t id = 0;
  std::string analyzer;
};

// An empty optional means the query worked but found no active row free of errors; only failures
// come back as errors.
Result<std::optional<ActiveRow>> ReadActiveRow(const std::string& file) {
  auto db = sqlutils::Database::Open(file, SQLITE_OPEN_READONLY);
  if (!db) return Fail(db.error().Wrap("failed in opening " + file));
  std::optional<ActiveRow> row;
  {
    // The inner scope ends the life of `conn` before Close.
    auto conn = (*db)->Acquire();
    auto s = conn.Query(
        "SELECT id, analyzer FROM fts_mappings WHERE active = 1 AND has_error = 0 "
        "ORDER BY id LIMIT 1",
        [&](const sqlutils::Statement& stmt) {
          row = ActiveRow{stmt.ColumnInt64(0), stmt.ColumnText(1)};
        });
    if (!s) return Fail(s.error().Wrap("failed in reading the index rows of " + file));
  }
  (void)(*db)->Close();
  return row;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::shared_ptr<EmailIndex>> OpenActiveIndexReadOnly(const std::string& core_db,
                                                            const std::string& fts_dir) {
  struct stat st;
  if (::stat(core_db.c_str(), &st) != 0) {
    return Fail("no full-text index: {} does not exist (has the daemon run?)", core_db);
  }
  auto row = ReadActiveRow(core_db);
  if (!row) return Fail(row.error());
  if (!*row) return Fail("no full-text index: no active index in {}", core_db);
  // Row 7 lives in fts_dir/7, and "7" is also the name handed to OpenReadOnly.
  const std::string name = std::to_string((*row)->id);
  const std::string dir = fts_dir + "/" + name;
  if (!IsDir(dir)) return Fail("no full-text index: {} does not exist", dir);
  return EmailIndex::OpenReadOnly(dir, name, (*row)->analyzer);
}

}  // namespace korvid::fts::index
