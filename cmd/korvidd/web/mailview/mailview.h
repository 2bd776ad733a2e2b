// The reading view of one archived message: the document a sandboxed frame of the search page
// shows, served by the daemon from a route of its own together with
// FrameContentSecurityPolicy().
//
// Mail is hostile, so the view is built in three layers, each of which would be enough for
// most of the harm on its own:
//   - the frame's sandbox and the policy sent with the document: no script runs, nothing is
//     loaded from anywhere but the document itself (remote images only when the reader asked),
//     no form is sent, links open in a new browsing context outside the sandbox;
//   - the document itself: the body a mail client would show, rewritten in one pass over its
//     markup (no tree is built, so the cost stays linear in the message whatever its markup):
//     scripts, frames, plugins, meta and base elements dropped, script and data links turned
//     into "#", link targets and relations left to the document's base (a new tab, no opener),
//     images of the message's own parts inlined as data: URIs;
//   - text that does not come from the message (the notice of blocked remote content, the
//     keywords) is escaped; the message's own text is never decoded and written again.
//
// The functions keep no state between calls and may run on many threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"

namespace korvid::web::mailview {

struct Options {
  std::vector<std::string> keywords;  // words to mark; empty: mark nothing
  bool allow_remote = false;          // the reader asked to load remote images of this message
  // When remote content was found and is blocked: a bar at the top of the document with
  // `remote_notice` and a link `remote_link_text` to `remote_link` (a same-origin URL the
  // caller built, e.g. "/ssr/frame/123?remote=1&keyword=x"). All three are plain text, escaped
  // by the library. Empty remote_link: no bar.
  std::string remote_notice, remote_link_text, remote_link;
};

struct View {
  std::string html;            // the complete UTF-8 document for the frame
  bool has_html_part = false;  // the body came from a text/html part
  bool has_remote_content = false;
};

// Images of the message's own parts inlined into one document, in bytes of data: URIs; cid:
// references beyond it are left as they are (and show nothing).
inline constexpr std::size_t kMaxInlinedBytes = std::size_t{20} << 20;

// `raw` is a complete RFC 5322 message (attachments filled back in). The body is the part a
// mail client shows: in multipart/alternative the last part that can be shown, HTML before
// plain text; in other multiparts the first body part that is not an attachment; an attached
// message is never the body. A message with neither an HTML nor a plain text body (or no
// message at all) gives a document without text. Does not fail on any input.
Result<View> Render(std::string_view raw, const Options& options);

// The Content-Security-Policy to send with View::html.
std::string FrameContentSecurityPolicy(bool allow_remote);

// The words of a search keyword worth marking: split on blanks, quotes and parentheses, without
// the query syntax (trailing "*", a leading "-" or "+", the operators AND, OR, NOT, XOR, NEAR),
// lower-cased, duplicates and words without a letter or digit removed.
std::vector<std::string> KeywordTerms(std::string_view keyword);

}  // namespace korvid::web::mailview
