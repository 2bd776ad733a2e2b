// The web database, web.db: the one SQLite file behind the web sessions and the CSRF tokens.
// It has no versioned schema; each key-value table in it creates itself (see kv.h).
#pragma once

#include <memory>
#include <string>

#include "corekit/error.h"
#include "corekit/sqlutils/sqlutils.h"

namespace korvid::web::session {

// Opens (creating when missing) the web database at `path` with the connection pragmas every
// store of the daemon uses. The file is made readable by its owner only, since it holds the
// session records; SQLite gives its journal files the same mode. The caller owns the database
// and closes it after every store on it has been closed.
// Failure: "failed in opening database: <path>, <cause>".
Result<std::unique_ptr<sqlutils::Database>> OpenWebDB(const std::string& path);

}  // namespace korvid::web::session
