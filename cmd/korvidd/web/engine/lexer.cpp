/*
 * Cuts template source in two stages that the parser calls separately. SplitTemplate scans once
 * from left to right, carrying the position, the line and a pending trim from one segment to the
 * next. Tokenize later takes the inside of one segment, or the part after its tag name, and turns
 * it into tokens closed by an end marker. Neither keeps state between calls, and both stop at the
 * first error.
 */
#include "cmd/korvidd/web/engine/lexer.h"

#include <algorithm>
#include <cctype>

namespace korvid::web::engine {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Strip(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Only '\n' is counted, so a CRLF break is one line.
int CountLines(std::string_view s) { return static_cast<int>(std::ranges::count(s, '\n')); }

}  // namespace

Result<std::vector<Segment>> SplitTemplate(std::string_view file, std::string_view source) {
  std::vector<Segment> out;
  int line = 1;
  bool trim_next = false;  // the previous segment ended with "-}}" or "-%}"
  std::size_t pos = 0;
  auto add_text = [&](std::string_view text, bool trim_end) {
    if (trim_next) {
      while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    }
    if (trim_end) {
      while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    }
    // Text that trimming leaves empty makes no segment. The line is the one where the untrimmed
    // text began, because the caller adds the text's line breaks only afterwards.
    if (!text.empty()) out.push_back({Segment::Kind::kText, std::string(text), line});
  };
  while (pos < source.size()) {
    std::size_t open = source.find('{', pos);
    // A brace that opens nothing, as in CSS or JavaScript, is skipped and stays in the text; so
    // does a single '{' at the very end.
    while (open != std::string_view::npos && open + 1 < source.size() &&
           source[open + 1] != '{' && source[open + 1] != '%' && source[open + 1] != '#') {
      open = source.find('{', open + 1);
    }
    if (open == std::string_view::npos || open + 1 >= source.size()) {
      add_text(source.substr(pos), false);
      break;
    }
    char kind = source[open + 1];
    std::string_view close = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
    bool trim_before = open + 2 < source.size() && source[open + 2] == '-';
    std::string_view before = source.substr(pos, open - pos);
    add_text(before, trim_before);
    line += CountLines(before);
    std::size_t end = source.find(close, open + 2);
    if (end == std::string_view::npos) {
      const char* what = kind == '{' ? "'{{' is never closed"
                         : kind == '%' ? "'{%' is never closed"
                                       : "comment is never closed";
      return Fail("{}:{}: {}", file, line, what);
    }
    std::string_view inner = source.substr(open + 2, end - open - 2);
    // The segment is reported at its opening line, while line moves on past the breaks inside it.
    int start_line = line;
    line += CountLines(inner);
    pos = end + 2;
    // The dash belongs to the delimiter, so {{-5}} trims and yields 5, while {{ -5 }} keeps the
    // minus. The inside can't be empty here, as it holds at least that dash.
    if (trim_before) inner.remove_prefix(1);
    // The empty check covers {{-}}, whose only dash was just removed. A comment ending in a dash
    // doesn't trim the text after it.
    trim_next = !inner.empty() && inner.back() == '-' && kind != '#';
    if (trim_next) inner.remove_suffix(1);
    if (kind == '#') continue;
    inner = Strip(inner);
    if (inner.empty()) {
      return Fail("{}:{}: empty {}", file, start_line, kind == '{' ? "'{{ }}'" : "tag");
    }
    out.push_back({kind == '{' ? Segment::Kind::kVar : Segment::Kind::kTag, std::string(inner),
                   start_line});
  }
  return out;
}

Result<std::vector<Token>> Tokenize(std::string_view file, int line, std::string_view text) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (IsSpace(c)) {
      line += c == '\n';
      ++i;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) {
        ++j;
      }
      out.push_back({Token::Kind::kName, std::string(text.substr(i, j - i))});
      i = j;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      // A dot counts as a decimal point only with a digit after it, so 1.5 is one float, but 1.x
      // is an integer, a dot and a name.
      bool is_float = j + 1 < text.size() && text[j] == '.' &&
                      std::isdigit(static_cast<unsigned char>(text[j + 1]));
      if (is_float) {
        ++j;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      }
      out.push_back({is_float ? Token::Kind::kFloat : Token::Kind::kInt,
                     std::string(text.substr(i, j - i))});
      i = j;
      continue;
    }
    if (c == '"' || c == '\'') {
      std::string s;
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != c; ++j) {
        // \n, \t and \r are decoded; another escaped character stands for itself, so \' puts a
        // quote in the string without ending it.
        if (text[j] == '\\' && j + 1 < text.size()) {
          char e = text[++j];
          s += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        } else {
          s += text[j];
        }
      }
      if (j >= text.size()) return Fail("{}:{}: unterminated string", file, line);
      out.push_back({Token::Kind::kString, std::move(s)});
      i = j + 1;
      continue;
    }
    static constexpr std::string_view kTwo[] = {"==", "!=", "<=", ">=", "&&", "||"};
    // Pairs are tried before single characters, or <= would become < and =. Near the end substr
    // gives just one character, which matches no pair.
    std::string_view two = text.substr(i, 2);
    if (std::ranges::find(kTwo, two) != std::end(kTwo)) {
      out.push_back({Token::Kind::kOp, std::string(two)});
      i += 2;
      continue;
    }
    if (std::string_view("<>+-*/%()[].,|:=!").find(c) != std::string_view::npos) {
      out.push_back({Token::Kind::kOp, std::string(1, c)});
      ++i;
      continue;
    }
    return Fail("{}:{}: unexpected character '{}'", file, line, c);
  }
  // The end marker means the result is never empty, which ExprParser::Peek relies on.
  out.push_back({Token::Kind::kEnd, ""});
  return out;
}

}  // namespace korvid::web::engine
