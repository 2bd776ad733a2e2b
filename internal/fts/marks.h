// The highlight marks of search results, and the one way a highlighted value becomes HTML.
//
// Searches wrap each matched word of a stored value in two marks chosen by the caller: the
// daemon makes them once per process as long random texts, so that no message text can be
// mistaken for them. The values come from outside senders and stay plain text; a page shows
// one only through HighlightedHTML(), which escapes the whole text before it turns the marks
// into markup. This header needs nothing of the index, so pages that render results depend on
// fts::Searcher and this header alone.
//
// Thread-safety: the functions keep no state; Marks is a plain value.
#pragma once

#include <string>
#include <string_view>

namespace korvid::fts {

// The texts put before and after a matched word.
struct Marks {
  std::string before;
  std::string after;
};

// `text` with &, <, >, " and ' replaced by character references.
std::string EscapeHTML(std::string_view text);

// The HTML of a highlighted value: the whole value escaped, then each opening mark that has a
// closing mark after it turned into <mark> and that closing mark into </mark>. A mark without
// its partner stays as the escaped text it is. Script or markup in the value therefore shows as
// text, and only the marks become elements.
std::string HighlightedHTML(std::string_view value, const Marks& marks);

}  // namespace korvid::fts
