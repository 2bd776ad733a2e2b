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

#include "corekit/error.h"
#include "internal/cfg/paths.h"
#include "internal/fts/index/index.h"

namespace korvid::fts::index {

// The active index named by the core database under `paths`. Fails when the base directory
// has no core database, no active mapping row, or no index in that row's directory.
Result<std::shared_ptr<EmailIndex>> OpenActiveIndexReadOnly(const cfg::PathSet& paths);

}  // namespace korvid::fts::index
