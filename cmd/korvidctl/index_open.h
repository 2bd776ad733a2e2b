// What the search commands of korvidctl share besides opening the index (see
// internal/fts/index/active_reader.h): the owner option and writing result records as JSON.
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
