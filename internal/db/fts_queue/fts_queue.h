// The full-text document queue store on fts_doc_queue.db: the implementation of
// backends::FTSDocQueueBackend (see internal/backends/fts_queue.h for its role and
// thread-safety).
#pragma once

#include <memory>
#include <string>

#include "corekit/error.h"
#include "corekit/sqlutils/sqlutils.h"
#include "internal/backends/fts_queue.h"

namespace korvid::db {

// Creates a queue store on an open database, bringing its schema to the current version.
Result<std::unique_ptr<backends::FTSDocQueueBackend>> NewFTSDocQueueStore(
    std::shared_ptr<sqlutils::Database> database);

// Opens `path` and creates a queue store on it.
// Failure: "failed in initializing fts doc queue db: <error>".
Result<std::unique_ptr<backends::FTSDocQueueBackend>> OpenFTSDocQueueStore(const std::string& path);

}  // namespace korvid::db
