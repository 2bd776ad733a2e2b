// Highlighting of matched words in search results, and the one way a highlighted value may be
// turned into HTML.
//
// A search that asks for term locations gets, per hit and field, the byte ranges of the words
// that matched. The functions below wrap those ranges of the stored values in two marks given
// by the caller: the daemon makes them once per process as long random texts, so that no
// message text can be mistaken for them. The values themselves come from outside senders and
// stay plain text; only fts::HighlightedHTML() (fts/marks.h) may put them on a page, because it
// escapes the text before it turns the marks into markup.
//
// Thread-safety: the functions keep no state; Marks is a plain value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fts/index/index.h"
#include "internal/fts/marks.h"

namespace korvid::fts::index {

// `value` with every usable location wrapped in the marks. Locations are taken in order of
// array position, then start offset; for a list element (`array_position` set) only those of
// that element are used, for a single text their array positions are ignored. A location that
// starts before the end of the previous one (an overlap) is skipped; one that reaches beyond
// the value ends the walk, leaving the rest unmarked. Offsets are in bytes.
std::string FormatHighlight(std::string_view value, const std::vector<Location>& locations,
                            std::optional<std::size_t> array_position, const Marks& marks);

// Marks the located words in the stored fields of every hit: a text value is replaced by its
// highlighted form, and so is each element of a list, up to the first element that is not a
// text. Fields the hit carries no value for are left alone.
void HighlightResultFields(std::vector<Hit>& hits, const Marks& marks);

}  // namespace korvid::fts::index
