/*
 * Both functions hold one connection from Begin to Commit and run every statement on it, since a
 * transaction covers only its own connection. A return before Commit leaves the transaction
 * uncommitted, so error paths need no explicit rollback.
 */
#include "internal/db/core/fts_mappings_tx.h"

namespace korvid::db::core {

using sqlutils::Transaction;

Result<std::int64_t> ReplaceActiveFTSMappingSetting(
    sqlutils::Database& db, std::string_view language, std::string_view analyzer,
    std::int64_t version, std::int64_t previous_id,
    const std::function<Status(std::int64_t new_id)>& before_commit) {
  auto conn = db.Acquire();
  auto tx = Transaction::Begin(conn);
  if (!tx) return Fail(tx.error());
  // The unique index on (version, language, analyzer) makes this fail when that combination
  // already has a row, active or not; such a row is reactivated with SwapActiveFTSMappingSetting
  // instead.
  auto n =
      conn.Run("INSERT INTO fts_mappings (version, language, analyzer, active) VALUES (?, ?, ?, 1)",
               version, language, analyzer);
  if (!n) return Fail(n.error());
  const std::int64_t id = conn.LastInsertRowId();
  // AUTOINCREMENT ids start at 1, so 0 cannot name a row generated here.
  if (previous_id != 0) {
    auto d = conn.Run("UPDATE fts_mappings SET active = 0 WHERE id = ?", previous_id);
    if (!d) return Fail(d.error());
  }
  if (before_commit) {
    if (auto s = before_commit(id); !s) return Fail(s.error());
  }
  if (auto s = tx->Commit(); !s) return Fail(s.error());
  return id;
}

Status SwapActiveFTSMappingSetting(sqlutils::Database& db, std::int64_t activate_id,
                                   std::int64_t deactivate_id) {
  auto conn = db.Acquire();
  auto tx = Transaction::Begin(conn);
  if (!tx) return Fail(tx.error());
  for (auto [id, active] : {std::pair{activate_id, 1}, std::pair{deactivate_id, 0}}) {
    auto n = conn.Run("UPDATE fts_mappings SET active = ? WHERE id = ?", active, id);
    if (!n) return Fail(n.error());
    // SQLite counts matched rows even if the value stays the same, so activating an already active
    // row still gives 1, and 0 means the id is absent.
    if (*n != 1) return Fail("no fts mapping row {}", id);
  }
  return tx->Commit();
}

}  // namespace korvid::db::core
