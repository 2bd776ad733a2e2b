/*
 * Turns a value that carries highlight marks into HTML. Escaping runs first over the whole value,
 * and the marks are then searched for in the escaped text, so markup in the value stays text.
 */
#include "internal/fts/marks.h"

namespace korvid::fts {

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string HighlightedHTML(std::string_view value, const Marks& marks) {
  const std::string escaped = EscapeHTML(value);
  // The marks are escaped like the value; otherwise a mark holding a character such as & would not
  // be found in the escaped text.
  const std::string before = EscapeHTML(marks.before);
  const std::string after = EscapeHTML(marks.after);
  // An empty mark would match at any position.
  if (before.empty() || after.empty()) return escaped;

  std::string out;
  out.reserve(escaped.size());
  std::string_view rest = escaped;
  for (;;) {
    const std::size_t open = rest.find(before);
    if (open == std::string_view::npos) break;
    const std::size_t close = rest.find(after, open + before.size());
    if (close == std::string_view::npos) break;
    out.append(rest.substr(0, open));
    out.append("<mark>");
    out.append(rest.substr(open + before.size(), close - open - before.size()));
    out.append("</mark>");
    rest.remove_prefix(close + after.size());
  }
  out.append(rest);
  return out;
}

}  // namespace korvid::fts
