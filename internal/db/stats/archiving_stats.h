// The archiving statistics store on stats.db: the implementation of
// backends::ArchivingStatsBackend (see internal/backends/archiving_stats.h for its tables and
// thread-safety). It shares the file with the statistics store of stats.h.
#pragma once

#include <memory>
#include <string>

#include "corekit/error.h"
#include "corekit/sqlutils/sqlutils.h"
#include "internal/backends/archiving_stats.h"

namespace korvid::db {

// Creates the store on an open stats database, bringing its schema to the current version.
Result<std::unique_ptr<backends::ArchivingStatsBackend>> NewArchivingStatsStore(
    std::shared_ptr<sqlutils::Database> database);

// Opens the statistics database at `path` and creates the archiving statistics store on it.
// The counters' schema is set up first (as OpenStatsStore does), since both share the file.
Result<std::unique_ptr<backends::ArchivingStatsBackend>> OpenArchivingStatsStore(
    const std::string& path);

}  // namespace korvid::db
