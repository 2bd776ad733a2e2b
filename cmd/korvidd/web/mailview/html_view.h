// The rewriting of an HTML body for the reading view (see mailview.h for the whole picture).
//
// One pass over the markup with a tokenizer that follows the HTML rules for tags, attributes,
// comments, raw text elements and SVG or MathML content, without a tree: the output is the
// input with tags dropped or rewritten, comments and stray markup removed, and marks put around
// the keywords in text. Every '<' of the output starts a tag the pass wrote itself or checked,
// or is escaped, so no markup can appear in the output that the pass did not see.
//
// Stateless apart from its arguments; safe to call from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/korvidd/web/mailview/keywords.h"

namespace korvid::web::mailview {

// The data: URI of the image part with Content-ID `id` (as written after "cid:", still
// percent-encoded), or nullopt when the message has none or no more may be inlined.
using CidResolver = std::function<std::optional<std::string>(std::string_view id)>;

struct SanitizedHTML {
  std::string doctype;  // the document's doctype when it stood before any content
  std::string body;     // the rest of the document, rewritten
  bool has_remote_content = false;
};

// `html` must be valid UTF-8 without NUL bytes.
SanitizedHTML SanitizeHTML(std::string_view html, const KeywordMatcher& keywords,
                           const CidResolver& cid);

}  // namespace korvid::web::mailview
