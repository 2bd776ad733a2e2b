#include "internal/parser/header_block.h"

#include <string_view>

#include "internal/parser/parser.h"

namespace korvid::parser {

namespace {

// Read steps while looking for the end of the header block.
constexpr std::size_t kHeaderReadStep = 64 * 1024;

}  // namespace

Result<std::string> HeaderBlock(const spool::Spool& message, std::size_t max_fields) {
  std::string prefix;
  std::size_t line = 0;  // start of the first line not yet scanned
  std::size_t fields = 0;
  auto scan_line = [&](std::string_view text) {
    if (text[0] != ' ' && text[0] != '\t') ++fields;  // not the fold of a field
    return max_fields == 0 || fields <= max_fields;
  };
  while (prefix.size() < message.size()) {
    auto more = message.Read(prefix.size(), kHeaderReadStep);
    if (!more) return Fail(more.error());
    if (more->empty()) break;
    prefix += *more;
    for (std::size_t nl; (nl = prefix.find('\n', line)) != std::string::npos; line = nl + 1) {
      std::string_view text(prefix.data() + line, nl + 1 - line);
      if ((text == "\n" || text == "\r\n") && fields > 0) {
        prefix.resize(nl + 1);
        return prefix;
      }
      if (text == "\n" || text == "\r\n") continue;  // blank lines before the first field
      if (!scan_line(text)) return Fail(std::string(kTooManyHeaderFields));
    }
  }
  if (line < prefix.size() && !scan_line(std::string_view(prefix).substr(line))) {
    return Fail(std::string(kTooManyHeaderFields));
  }
  return prefix;
}

}  // namespace korvid::parser
