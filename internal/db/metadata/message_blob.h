// Re-pointing an archived message's row at a blob written again.
//
// A message that an administrator sends through archiving again gets a fresh blob under the
// archive directory of the day it is processed, while its row (inserted the first time) still
// names the old location. The indexer calls UpdateMessageBlob after the new blob is durable, so
// the row always names a blob that exists and is the latest copy.
//
// Thread-safety: like every store operation, callable from any thread; one statement on the
// database's single connection.
#pragma once

#include "corekit/error.h"
#include "corekit/sqlutils/sqlutils.h"
#include "internal/db/tables/metadata_tables.h"

namespace korvid::db {

// Sets `path` and `archived_size` of the row whose huid is `row.HUIDStr`. A missing row is
// "invalid message: <HUID>"; a database failure is logged and "INTERNAL_SERVER_ERROR".
Status UpdateMessageBlob(sqlutils::Database& messages, const tables::Message& row);

}  // namespace korvid::db
