// Changes of the full-text mapping rows that must happen together.
//
// A change of the indexing language touches two rows (the new or reactivated mapping becomes
// active, the previous one inactive). Doing them as separate statements could leave two active
// rows, or an active row without an index directory, when the process fails half-way; these
// functions run all row changes of one language change in one transaction on the core
// database's connection.
//
// Thread-safety: like every statement on a sqlutils::Database, safe from any thread; the
// connection is held for the whole transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "corekit/error.h"
#include "corekit/sqlutils/sqlutils.h"

namespace korvid::db::core {

// In one transaction: inserts an active mapping row (language, analyzer, version), sets
// `active` = 0 on row `previous_id` (skipped when it is 0), then calls before_commit(new id)
// and commits only when it succeeds. Any failure rolls every change back and is returned
// unchanged. `before_commit` should be short: the connection stays taken while it runs.
Result<std::int64_t> ReplaceActiveFTSMappingSetting(
    sqlutils::Database& db, std::string_view language, std::string_view analyzer,
    std::int64_t version, std::int64_t previous_id,
    const std::function<Status(std::int64_t new_id)>& before_commit);

// In one transaction: sets `active` = 1 on row `activate_id` and 0 on row `deactivate_id`.
// Fails with "no fts mapping row <id>" when either row does not exist.
Status SwapActiveFTSMappingSetting(sqlutils::Database& db, std::int64_t activate_id,
                                   std::int64_t deactivate_id);

}  // namespace korvid::db::core
