// What the search commands of korvidctl share: opening the active full-text index of the base
// directory for reading, the owner option, and writing result records as JSON.
//
// The index is opened read-only beside a daemon that may be writing it: the core database is
// opened read-only for the active mapping row, and the index through a Xapian reader, which
// takes no lock. A search sees what the daemon had committed when it ran.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "corekit/error.h"
#include "internal/cfg/paths.h"
#include "internal/fts/index/index.h"
#include "internal/fts/index/thread.h"
#include "internal/fts/records.h"

namespace korvid::ctl {

// The active index named by the core database under `paths`. Fails when the base directory
// has no core database, no active mapping row, or no index in that row's directory.
Result<std::shared_ptr<fts::index::EmailIndex>> OpenActiveIndex(const cfg::PathSet& paths);

// Checks an --owner value and brings it to the stored form of addresses (lower case). Fails
// with a message for the user when it is not an e-mail address.
Result<std::string> NormalizeOwner(std::string_view owner);

// Records as the command line prints them: keyed by the record's field names ("HUID",
// "Subject", ...), not by the stored field paths.
nlohmann::json RecordJSON(const fts::ResultMessage& m);
nlohmann::json RecordJSON(const fts::SearchResultMessages& r);
nlohmann::json RecordJSON(const fts::index::ResultThreadMessage& m);
nlohmann::json RecordJSON(const fts::index::EmailThread& t);

}  // namespace korvid::ctl
