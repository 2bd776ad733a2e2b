// Doc: the full-text document of one archived message.
//
// A keyed record whose values are texts, numbers, booleans, lists of texts or nested records
// ("Headers", "Metadata", each element of "Attachments"). It is a JSON value so that it can be
// queued as JSON and read back into the same record; the index addresses nested values by
// dotted paths ("Metadata.HUID", "Headers.Subject", "Attachments.Name").
//
// Keys built by the parser: "ID", "Headers", "Body", "Metadata", "Attachments". Plain value;
// not safe for concurrent mutation.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace korvid::parser {

using Doc = nlohmann::json;

// A document's identifier: the message's HUID in decimal.
using DocID = std::string;

}  // namespace korvid::parser
