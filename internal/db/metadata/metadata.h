// The metadata store on messages.db and attachments.db: the implementation of
// backends::MetadataBackend (see internal/backends/metadata.h for what it holds and how it may
// be used from threads).
#pragma once

#include <memory>
#include <string>

#include "corekit/error.h"
#include "corekit/sqlutils/sqlutils.h"
#include "internal/backends/metadata.h"

namespace korvid::db {

// Creates a metadata store on two open databases, bringing both schemas to the current
// version (attachments first). Errors: "failed in initializing attachments database: ..." and
// "failed in initializing messages database: ...".
Result<std::unique_ptr<backends::MetadataBackend>> NewMetadataStore(
    std::shared_ptr<sqlutils::Database> attachments, std::shared_ptr<sqlutils::Database> messages);

// Opens both files (through the registry of db.h) and creates a metadata store on them.
Result<std::unique_ptr<backends::MetadataBackend>> OpenMetadataStore(
    const std::string& attachments_path, const std::string& messages_path);

}  // namespace korvid::db
