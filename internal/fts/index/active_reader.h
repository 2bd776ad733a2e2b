// Opening the daemon's active index from another process, for reading only.
//
// Tools (korvidctl, benchmarks) search the index of a base directory while the daemon may be
// writing it. The core database is opened read-only for the active mapping row, and the index
// through a Xapian reader, which takes no lock; a search sees what the daemon had committed.
//
// Thread-safety: the function keeps no state; the returned index may be searched from any
// thread.
#pragma once

#include <memory>
#include <string>

#include "corekit/error.h"
#include "internal/fts/index/index.h"

namespace korvid::fts::index {

// The active index named by the core database file `core_db` (settings.db), found in its row's
// directory under the full-text index directory `fts_dir`. Fails when there is no core
// database, no active mapping row, or no index in that row's directory.
Result<std::shared_ptr<EmailIndex>> OpenActiveIndexReadOnly(const std::string& core_db,
                                                            const std::string& fts_dir);

}  // namespace korvid::fts::index
