// The events store on events.db: the implementation of backends::EventBackend (see
// internal/backends/event.h for what it records and its thread-safety).
#pragma once

#include <memory>
#include <string>

#include "corekit/error.h"
#include "corekit/sqlutils/sqlutils.h"
#include "internal/backends/event.h"
#include "internal/db/db.h"

namespace korvid::db {

// Creates an events store on an open database, bringing its schema to the current version.
// `now` defaults to the system clock.
Result<std::unique_ptr<backends::EventBackend>> NewEventStore(
    std::shared_ptr<sqlutils::Database> database, NowFunc now = nullptr);

// Opens `path` and creates an events store on it.
// Failure: "failed in initializing event database: <error>".
Result<std::unique_ptr<backends::EventBackend>> OpenEventStore(const std::string& path);

}  // namespace korvid::db
