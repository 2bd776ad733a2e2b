// The restore queue store on restore.db: the implementation of backends::RestoreQueueBackend
// (see internal/backends/restore_queue.h for what it holds and its thread-safety).
#pragma once

#include <memory>
#include <string>

#include "corekit/error.h"
#include "corekit/sqlutils/sqlutils.h"
#include "internal/backends/restore_queue.h"
#include "internal/db/db.h"

namespace korvid::db {

// Creates a restore queue store on an open database, bringing its schema to the current
// version. `now` defaults to the system clock.
Result<std::unique_ptr<backends::RestoreQueueBackend>> NewRestoreQueueStore(
    std::shared_ptr<sqlutils::Database> database, NowFunc now = nullptr);

// Opens `path` and creates a restore queue store on it.
// Failure: "failed in initializing restore queue database: <error>".
Result<std::unique_ptr<backends::RestoreQueueBackend>> OpenRestoreQueueStore(
    const std::string& path);

}  // namespace korvid::db
