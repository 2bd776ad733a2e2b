// The SMTP queue store on smtp_queue.db: the implementation of backends::SMTPQueueBackend (see
// internal/backends/smtp_queue.h for its role on the road of a message and its thread-safety).
#pragma once

#include <memory>
#include <string>

#include "corekit/error.h"
#include "corekit/sqlutils/sqlutils.h"
#include "internal/backends/smtp_queue.h"
#include "internal/db/db.h"

namespace korvid::db {

// Creates a queue store on an open database, bringing its schema to the current version.
// `now` (Unix seconds) defaults to the system clock.
Result<std::unique_ptr<backends::SMTPQueueBackend>> NewSMTPQueueStore(
    std::shared_ptr<sqlutils::Database> database, NowFunc now = nullptr);

// Opens `path` and creates a queue store on it.
// Failure: "failed in initializing smtp queue database: <error>".
Result<std::unique_ptr<backends::SMTPQueueBackend>> OpenSMTPQueueStore(const std::string& path);

}  // namespace korvid::db
