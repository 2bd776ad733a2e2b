// Conversion of an HTML body to plain text for the full-text index.
//
// Parses with Gumbo (HTML5 rules, so broken markup still gives a tree), drops script, style,
// head and similar non-content elements, and lays out the rest: block elements start new lines,
// list items get a marker, table cells are separated, runs of white space collapse (except in
// pre). Stateless; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "corekit/error.h"

namespace korvid::parser {

// `html` must be UTF-8 (invalid sequences are replaced before parsing).
Result<std::string> HTMLToText(std::string_view html);

}  // namespace korvid::parser
