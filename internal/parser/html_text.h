// Conversion of an HTML body to plain text for the full-text index.
//
// One pass over the input in linear time and memory, whatever the markup: a tokenizer that
// follows the HTML rules for tags, attributes, comments, raw text and character references,
// and a small model of the open elements that applies the HTML rules for implied closing
// (paragraphs, list items, table rows and cells, headings), so that broken markup reads as a
// browser would lay it out. Script, style, head-only, template, object, SVG and MathML content
// is dropped; block elements start new lines, list items get a marker (nested lists are
// indented), table cells are separated by a tab, an image gives its alt text, and runs of white
// space collapse (except in pre and textarea). Stateless; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "corekit/error.h"

namespace korvid::parser {

// `html` must be UTF-8 (invalid sequences are replaced before parsing).
Result<std::string> HTMLToText(std::string_view html);

}  // namespace korvid::parser
