// Export requests and full-text mapping rows.
#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "corekit/timeutils/timeutils.h"
#include "internal/db/core/core.h"

namespace korvid::db::core {

namespace {

using sqlutils::Statement;
using sqlutils::Transaction;

// ReadExport reads these by position, so the order here and the indexes there must change
// together. Add new columns at the end to keep the existing indexes valid.
constexpr std::string_view kExportColumns =
    "id, requester, search_params, total, num_exported, size, finished, failed, error,"
    " created_at, expires_at";

tables::Export ReadExport(const Statement& s) {
  tables::Export e;
  e.ID = s.ColumnInt64(0);
  e.Requester = s.ColumnText(1);
  e.SearchParams = s.ColumnText(2);
  // SQLite integers are signed 64-bit. UpdateExportTotal caps what it writes, so the totals it
  // stores come back through this cast unchanged.
  e.Total = static_cast<std::uint64_t>(s.ColumnInt64(3));
  e.NumExported = s.ColumnInt64(4);
  e.Size = s.ColumnInt64(5);
  e.Finished = s.ColumnInt64(6) != 0;
  e.Failed = s.ColumnInt64(7) != 0;
  e.Error = s.ColumnText(8);
  e.CreatedAt = s.ColumnInt64(9);
  e.ExpiresAt = s.ColumnInt64(10);
  return e;
}

// Coupled by position to ReadMapping, in the same way as the export columns.
constexpr std::string_view kMappingColumns =
    "id, version, language, analyzer, active, has_error, error_text";

tables::FTSMapping ReadMapping(const Statement& s) {
  tables::FTSMapping m;
  m.ID = s.ColumnInt64(0);
  m.Version = s.ColumnInt64(1);
  m.Language = s.ColumnText(2);
  m.Analyzer = s.ColumnText(3);
  m.Active = s.ColumnInt64(4) != 0;
  m.HasError = s.ColumnInt64(5) != 0;
  m.ErrorText = s.ColumnText(6);
  return m;
}

}  // namespace

// ---- Exports ----

Status CoreDB::NewExportRequest(std::string_view requester, std::string_view search_params,
                                std::int64_t lifetime_seconds) {
  // The clock is read once, so expiry is exactly the lifetime after creation: 1000000 with a
  // lifetime of 86400 expires at 1086400.
  std::int64_t now = timeutils::UnixNow();
  auto conn = db_->Acquire();
  // The finished and failed flags are left to the table's defaults, and QueryPendingExport sees
  // the row only if finished is 0. The requester is stored as passed, while IsOwnerOfExport looks
  // it up in lower case, so callers should pass it in lower case.
  auto n = conn.Run(
      "INSERT INTO exports (requester, search_params, created_at, expires_at)"
      " VALUES (?, ?, ?, ?)",
      requester, search_params, now, now + lifetime_seconds);
  if (!n) return SQLInternalError("Failed in creating export request: {}", n.error());
  return Ok();
}

// Works as a cursor: pass the last id handled to get the next unfinished one. With ids 3, 5 and 8
// pending, 0 gives 3 and 5 gives 8. Failed exports do not come back, because MarkExportAsFailed
// also sets finished.
Result<std::optional<tables::Export>> CoreDB::QueryPendingExport(std::int64_t after_id) {
  std::optional<tables::Export> found;
  auto conn = db_->Acquire();
  auto st = conn.Query(
      fmt::format("SELECT {} FROM exports WHERE id > ? AND finished = 0 ORDER BY id LIMIT 1",
                  kExportColumns),
      [&](const Statement& s) { found = ReadExport(s); }, after_id);
  if (!st) return SQLInternalError("Failed in querying pending export: {}", st.error());
  return found;
}

// Leaves out only failed exports, so requests still waiting or running are listed too. Newest come
// first, and the id settles the order of those created in the same second.
Result<std::vector<tables::Export>> CoreDB::GetNonErrorExports(std::string_view requester) {
  std::vector<tables::Export> out;
  auto conn = db_->Acquire();
  auto st = conn.Query(
      fmt::format("SELECT {} FROM exports WHERE requester = ? AND failed = 0"
                  " ORDER BY created_at DESC, id DESC",
                  kExportColumns),
      [&](const Statement& s) { out.push_back(ReadExport(s)); }, requester);
  if (!st) return SQLInternalError("Failed in querying exports: {}", st.error());
  return out;
}

Result<std::vector<tables::Export>> CoreDB::GetAllExports(std::string_view requester) {
  std::vector<tables::Export> out;
  auto conn = db_->Acquire();
  auto st = conn.Query(
      fmt::format("SELECT {} FROM exports WHERE requester = ? ORDER BY created_at DESC, id DESC",
                  kExportColumns),
      [&](const Statement& s) { out.push_back(ReadExport(s)); }, requester);
  if (!st) return SQLInternalError("Failed in querying exports: {}", st.error());
  return out;
}

// A missing id gives an empty optional, not an error. The requester is not considered, so
// ownership has to be checked separately with IsOwnerOfExport.
Result<std::optional<tables::Export>> CoreDB::GetExport(std::int64_t id) {
  std::optional<tables::Export> found;
  auto conn = db_->Acquire();
  auto st = conn.Query(
      fmt::format("SELECT {} FROM exports WHERE id = ?", kExportColumns),
      [&](const Statement& s) { found = ReadExport(s); }, id);
  if (!st) return SQLInternalError("Failed in querying export: {}", st.error());
  return found;
}

// The limit is inclusive, so an export counts as expired in the very second of expires_at.
// Unfinished and failed ones are returned as well. Nothing is deleted here; the rows go when their
// ids are passed to RemoveExports.
Result<std::vector<tables::Export>> CoreDB::GetExpiredExports() {
  std::vector<tables::Export> out;
  auto conn = db_->Acquire();
  auto st = conn.Query(
      fmt::format("SELECT {} FROM exports WHERE expires_at <= ? ORDER BY id", kExportColumns),
      [&](const Statement& s) { out.push_back(ReadExport(s)); }, timeutils::UnixNow());
  if (!st) return SQLInternalError("Failed in querying expired exports: {}", st.error());
  return out;
}

// A failed query answers false, so a database error denies ownership rather than granting it.
bool CoreDB::IsOwnerOfExport(std::string_view requester, std::int64_t id) {
  const std::string lower = strings::Lower(requester);
  bool owner = false;
  auto conn = db_->Acquire();
  auto st = conn.Query(
      "SELECT 1 FROM exports WHERE id = ? AND requester = ? LIMIT 1",
      [&](const Statement&) { owner = true; }, id, lower);
  if (!st) {
    logger::Error("[SQL] Failed in checking owner of export: {}, {}", id, st.error());
    return false;
  }
  return owner;
}

void CoreDB::UpdateExportTotal(std::int64_t id, std::uint64_t total) {
  auto conn = db_->Acquire();
  // The cap keeps a value above INT64_MAX from turning negative in the cast: 2^63 is stored as
  // 2^63 - 1.
  auto n = conn.Run("UPDATE exports SET total = ? WHERE id = ?",
                    static_cast<std::int64_t>(std::min<std::uint64_t>(total, INT64_MAX)), id);
  if (!n) logger::Warn("Failed in updating export as total emails searched: {}", n.error());
}

// The count replaces the stored one, so pass the running total and not the increase. A failure is
// only logged, so the caller's work goes on with an outdated figure.
void CoreDB::UpdateNumExported(std::int64_t id, std::int64_t count) {
  auto conn = db_->Acquire();
  auto n = conn.Run("UPDATE exports SET num_exported = ? WHERE id = ?", count, id);
  if (!n) logger::Warn("Failed in updating export as packed emails count: {}", n.error());
}

void CoreDB::MarkExportAsFailed(std::int64_t id, std::string_view error) {
  auto conn = db_->Acquire();
  // Setting finished together with failed takes the export out of the pending queue, so it is not
  // picked up again.
  auto n =
      conn.Run("UPDATE exports SET finished = 1, failed = 1, error = ? WHERE id = ?", error, id);
  if (!n) logger::Warn("Failed in updating export as failed: {}", n.error());
}

void CoreDB::MarkExportAsSucceed(std::int64_t id, std::int64_t size,
                                 const std::vector<std::string>& errors) {
  std::string joined;
  // The messages are joined without a separator, so each must bring its own line end or space.
  // They are stored although failed is 0: an export can succeed overall and still report problems.
  for (const auto& e : errors) joined += e;
  auto conn = db_->Acquire();
  auto n = conn.Run("UPDATE exports SET finished = 1, failed = 0, size = ?, error = ? WHERE id = ?",
                    size, joined, id);
  if (!n) logger::Warn("Failed in updating export as succeed: {}", n.error());
}

Status CoreDB::RemoveExports(const std::vector<std::int64_t>& ids) {
  // Spares a connection and a write when there is nothing to remove.
  if (ids.empty()) return Ok();
  auto conn = db_->Acquire();
  // The ids go in as JSON numbers, which json_each returns as integers that compare directly with
  // the id column.
  return conn.Do("DELETE FROM exports WHERE id IN (SELECT value FROM json_each(?))",
                 nlohmann::json(ids).dump());
}

// Removes the requester's exports in every state, including those not finished yet.
Status CoreDB::RemoveAllExports(std::string_view requester) {
  auto conn = db_->Acquire();
  return conn.Do("DELETE FROM exports WHERE requester = ?", requester);
}

// ---- Full-text mappings ----

Result<std::int64_t> CoreDB::CreateFTSMappingSetting(std::string_view language,
                                                     std::string_view analyzer,
                                                     std::int64_t version) {
  auto conn = db_->Acquire();
  // The new mapping is active at once and others are left alone, so two can be active together.
  // ReplaceActiveFTSMappingSetting retires the previous one in the same step.
  auto n =
      conn.Run("INSERT INTO fts_mappings (version, language, analyzer, active) VALUES (?, ?, ?, 1)",
               version, language, analyzer);
  if (!n) return Fail(n.error());
  // The last row id belongs to the connection, so it must be read from the one that did the
  // insert, before any other insert on it.
  return conn.LastInsertRowId();
}

// Touches this row only; SwapActiveFTSMappingSetting also switches the other one off in the same
// transaction.
Status CoreDB::ActivateFTSMappingSetting(std::int64_t id) {
  auto conn = db_->Acquire();
  return conn.Do("UPDATE fts_mappings SET active = 1 WHERE id = ?", id);
}

Status CoreDB::DeactivateFTSMappingSetting(std::int64_t id) {
  auto conn = db_->Acquire();
  return conn.Do("UPDATE fts_mappings SET active = 0 WHERE id = ?", id);
}

// The active flag keeps its value, but both the active and the inactive lookup skip rows with
// has_error set, so the mapping disappears from either.
Status CoreDB::MarkFTSMappingSettingError(std::int64_t id, std::string_view text) {
  auto conn = db_->Acquire();
  return conn.Do("UPDATE fts_mappings SET has_error = 1, error_text = ? WHERE id = ?", text, id);
}

Status CoreDB::UpdateFTSMappingLanguage(std::int64_t id, std::string_view language) {
  auto conn = db_->Acquire();
  return conn.Do("UPDATE fts_mappings SET language = ? WHERE id = ?", language, id);
}

Status CoreDB::DeleteFTSMappingSetting(std::int64_t id) {
  auto conn = db_->Acquire();
  return conn.Do("DELETE FROM fts_mappings WHERE id = ?", id);
}

// If several mappings are active, the one with the lowest id is returned. An empty optional means
// that there is none without an error.
Result<std::optional<tables::FTSMapping>> CoreDB::GetActiveFTSMappingSetting() {
  std::optional<tables::FTSMapping> found;
  auto conn = db_->Acquire();
  auto st = conn.Query(fmt::format("SELECT {} FROM fts_mappings WHERE active = 1 AND has_error = 0"
                                   " ORDER BY id LIMIT 1",
                                   kMappingColumns),
                       [&](const Statement& s) { found = ReadMapping(s); });
  if (!st) return Fail(st.error());
  return found;
}

Result<std::vector<tables::FTSMapping>> CoreDB::GetInactiveFTSMappingSettings() {
  std::vector<tables::FTSMapping> out;
  auto conn = db_->Acquire();
  auto st = conn.Query(
      fmt::format("SELECT {} FROM fts_mappings WHERE active = 0 AND has_error = 0 ORDER BY id",
                  kMappingColumns),
      [&](const Statement& s) { out.push_back(ReadMapping(s)); });
  if (!st) return Fail(st.error());
  return out;
}

// Adds the new active mapping, retires the old one and runs the caller's step in one transaction,
// so other connections see either the old state or the complete new one. Each failure returns
// before the commit.
Result<std::int64_t> CoreDB::ReplaceActiveFTSMappingSetting(
    std::string_view language, std::string_view analyzer, std::int64_t version,
    std::int64_t previous_id, const std::function<Status(std::int64_t new_id)>& before_commit) {
  auto conn = db_->Acquire();
  auto tx = Transaction::Begin(conn);
  if (!tx) return Fail(tx.error());
  auto n =
      conn.Run("INSERT INTO fts_mappings (version, language, analyzer, active) VALUES (?, ?, ?, 1)",
               version, language, analyzer);
  if (!n) return Fail(n.error());
  const std::int64_t id = conn.LastInsertRowId();
  // An id of 0 means there is no mapping to retire. A nonzero id without a row is not an error
  // here, unlike in SwapActiveFTSMappingSetting.
  if (previous_id != 0) {
    auto d = conn.Run("UPDATE fts_mappings SET active = 0 WHERE id = ?", previous_id);
    if (!d) return Fail(d.error());
  }
  if (before_commit) {
    // The callback gets the new id while the row is still uncommitted, and its failure abandons
    // the change. It runs with the write transaction open, and SQLite allows one writer at a time,
    // so it should be short and not write to this database over another connection.
    if (auto s = before_commit(id); !s) return Fail(s.error());
  }
  if (auto s = tx->Commit(); !s) return Fail(s.error());
  return id;
}

Status CoreDB::SwapActiveFTSMappingSetting(std::int64_t activate_id, std::int64_t deactivate_id) {
  auto conn = db_->Acquire();
  auto tx = Transaction::Begin(conn);
  if (!tx) return Fail(tx.error());
  // Activation runs first and deactivation second, so the two ids must differ; with equal ids the
  // row would end up inactive.
  for (auto [id, active] : {std::pair{activate_id, 1}, std::pair{deactivate_id, 0}}) {
    auto n = conn.Run("UPDATE fts_mappings SET active = ? WHERE id = ?", active, id);
    if (!n) return Fail(n.error());
    // Both rows must exist, otherwise the swap stops before the commit and neither flag changes.
    // SQLite counts matched rows even if the value stays the same, so a row already in the wanted
    // state still counts as 1.
    if (*n != 1) return Fail("no fts mapping row {}", id);
  }
  return tx->Commit();
}

}  // namespace korvid::db::core
