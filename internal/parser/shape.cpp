/*
 * Reads a raw message line by line and keeps just enough state to count its entities and their
 * nesting. Run feeds lines to Line, which looks first for a boundary of an open multipart and
 * otherwise reads the line as part of a header block. When a block ends, EndHeaders has the
 * collected Content-Type parsed, and the type and boundary decide whether a frame is pushed.
 * Header ends grow frames_, boundary lines shrink it, and its size is the current depth.
 */
#include "internal/parser/shape.h"

#include <map>
#include <string>
#include <vector>

#include "corekit/strings.h"
#include "internal/parser/mime.h"

namespace korvid::parser {
namespace {

constexpr std::string_view kBlanks = " \t";

struct ContentType {
  std::string type;  // "type/subtype", lower case
  std::string boundary;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = strings::LowerChar(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A % without two hex digits after it is copied unchanged: "a%20b" gives "a b", while "50%" and
// "%zz" stay as they are.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The parameters of a Content-Type value after its media type: lower-case name -> value, quoted
// strings unquoted.
std::map<std::string, std::string> Parameters(std::string_view rest) {
  std::map<std::string, std::string> params;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ';' || rest[i] == ' ' || rest[i] == '\t')) ++i;
    std::size_t eq = rest.find('=', i);
    std::size_t semi = rest.find(';', i);
    // A piece with no '=' before its ';' is skipped: in "foo; boundary=b" the scan resumes after
    // "foo;", or the name would come out as "foo; boundary".
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      if (semi == std::string_view::npos) break;
      i = semi + 1;
      continue;
    }
    std::string name = strings::Lower(strings::Trim(rest.substr(i, eq - i), kBlanks));
    i = eq + 1;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    std::string value;
    if (i < rest.size() && rest[i] == '"') {
      for (++i; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      if (i < rest.size()) ++i;  // the closing quote
      // Semicolons inside the quotes are already passed, so this one is a separator; text between
      // it and the closing quote is dropped.
      semi = rest.find(';', i);
      i = semi == std::string_view::npos ? rest.size() : semi + 1;
    } else {
      semi = rest.find(';', i);
      std::size_t end = semi == std::string_view::npos ? rest.size() : semi;
      value = std::string(strings::Trim(rest.substr(i, end - i), kBlanks));
      i = semi == std::string_view::npos ? rest.size() : semi + 1;
    }
    // emplace leaves an existing entry alone, so the first of two parameters with the same name
    // wins.
    params.emplace(std::move(name), std::move(value));
  }
  return params;
}

// The boundary among `params`: plain, or in RFC 2231 form (charset'language'value, or the
// numbered pieces boundary*0, boundary*1*, ...).
std::string BoundaryOf(const std::map<std::string, std::string>& params) {
  if (auto it = params.find("boundary"); it != params.end()) return it->second;
  auto strip_charset = [](std::string_view v) {
    auto first = v.find('\'');
    auto second = first == std::string_view::npos ? first : v.find('\'', first + 1);
    return second == std::string_view::npos ? v : v.substr(second + 1);
  };
  if (auto it = params.find("boundary*"); it != params.end()) {
    return PercentDecode(strip_charset(it->second));
  }
  std::string out;
  // Pieces are looked up by number, so their order in the header doesn't matter. The first missing
  // number ends the join: with *0 and *2, only *0 is used. No pieces give an empty boundary.
  for (int n = 0;; ++n) {
    const std::string plain = "boundary*" + std::to_string(n);
    if (auto it = params.find(plain); it != params.end()) {
      out += it->second;
    } else if (auto enc = params.find(plain + "*"); enc != params.end()) {
      out += PercentDecode(n == 0 ? strip_charset(enc->second) : std::string_view(enc->second));
    } else {
      break;
    }
  }
  return out;
}

ContentType ParseContentType(std::string_view value) {
  ContentType ct;
  std::size_t semi = value.find(';');
  ct.type = strings::Lower(strings::Trim(value.substr(0, semi), strings::kBlanksAndLineBreaks));
  if (semi != std::string_view::npos) ct.boundary = BoundaryOf(Parameters(value.substr(semi + 1)));
  return ct;
}

bool IsMessageType(std::string_view type) {
  return type == "message/rfc822" || type == "message/news" || type == "message/global";
}

struct Frame {
  std::string boundary;  // empty for an embedded message
};

// Good for one Run, since the counters aren't reset; raw_ is a view, so the caller's bytes must
// outlive it.
class Scanner {
 public:
  Scanner(std::string_view raw, const MimeLimits& limits) : raw_(raw), limits_(limits) {}

  // The message itself is counted before any line is read, so empty input still gives one part.
  MimeShape Run() {
    StartEntity();
    // As the reader does, blank lines before the first header are skipped.
    std::size_t pos = LeadingBlankLines(raw_);
    while (pos < raw_.size() && shape_.WithinLimits()) {
      std::size_t nl = raw_.find('\n', pos);
      std::size_t end = nl == std::string_view::npos ? raw_.size() : nl;
      std::string_view line = raw_.substr(pos, end - pos);
      pos = nl == std::string_view::npos ? raw_.size() : nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      Line(line);
    }
    return shape_;
  }

 private:
  // At the limit the new entity is flagged but not counted, so parts stays at max_parts, and Run
  // stops before the next line.
  void StartEntity() {
    if (limits_.max_parts != 0 && shape_.parts >= limits_.max_parts) {
      shape_.too_many_parts = true;
      return;
    }
    ++shape_.parts;
    in_headers_ = true;
    content_type_.clear();
    collecting_ = found_ = false;
  }

  void Push(std::string boundary) {
    frames_.push_back(Frame{std::move(boundary)});
    // Recorded before the check, so depth includes the frame that passed the limit: 101 for a
    // max_depth of 100.
    if (frames_.size() > shape_.depth) shape_.depth = frames_.size();
    if (limits_.max_depth != 0 && frames_.size() > limits_.max_depth) shape_.too_deep = true;
  }

  // The end of an entity's header block: a multipart opens a frame whose parts follow its
  // preamble; an embedded message opens one whose own header block follows at once.
  void EndHeaders() {
    // Must come before StartEntity, which sets it again for an embedded message.
    in_headers_ = false;
    if (!found_) return;
    ContentType ct = ParseContentType(content_type_);
    if (ct.type.starts_with("multipart/") && !ct.boundary.empty()) {
      Push(std::move(ct.boundary));
    } else if (IsMessageType(ct.type)) {
      Push({});
      // The inner message counts as an entity of its own, besides the part that wraps it.
      if (shape_.WithinLimits()) StartEntity();
    }
  }

  // The open multipart whose boundary `line` is (innermost first), and whether it closes it.
  bool MatchBoundary(std::string_view line, std::size_t* index, bool* closing) const {
    if (!line.starts_with("--") || frames_.empty()) return false;
    std::string_view rest = line.substr(2);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    for (std::size_t i = frames_.size(); i-- > 0;) {
      const std::string& b = frames_[i].boundary;
      // Embedded messages have an empty boundary, which would otherwise be a prefix of every line.
      if (b.empty() || !rest.starts_with(b)) continue;
      std::string_view tail = rest.substr(b.size());
      // For boundary "b", "--b" leaves an empty tail, "--b--" leaves "--" and closes, and "--bX"
      // leaves "X", so the search moves outwards.
      if (tail.empty() || tail == "--") {
        *index = i;
        *closing = !tail.empty();
        return true;
      }
    }
    return false;
  }

  void Line(std::string_view line) {
    std::size_t index = 0;
    bool closing = false;
    if (MatchBoundary(line, &index, &closing)) {
      // An entity cut short in its headers stays a leaf; every frame inside the matched
      // multipart ends here.
      in_headers_ = false;
      frames_.resize(index + 1);
      if (closing) {
        // With its frame gone, a closed multipart's boundary no longer matches, and later text is
        // ignored until an outer boundary comes.
        frames_.pop_back();
      } else {
        StartEntity();
      }
      return;
    }
    if (!in_headers_) return;
    if (line.empty()) {
      Field();
      EndHeaders();
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (collecting_) content_type_ += line;
    } else if (line.find(':') != std::string_view::npos) {
      Field();
      std::string_view name = strings::Trim(line.substr(0, line.find(':')), kBlanks);
      if (!found_ && strings::EqualFold(name, "Content-Type")) {
        collecting_ = found_ = true;
        content_type_ = line.substr(line.find(':') + 1);
      }
    } else {
      // Not a header line: the content begins here.
      Field();
      EndHeaders();
    }
  }

  // Ends the collected field, so folded lines of a later header aren't added to the Content-Type.
  void Field() { collecting_ = false; }

  std::string_view raw_;
  MimeLimits limits_;
  MimeShape shape_;
  std::vector<Frame> frames_;
  bool in_headers_ = true;
  bool collecting_ = false;
  bool found_ = false;
  std::string content_type_;
};

}  // namespace

MimeShape ScanMimeShape(std::string_view raw, const MimeLimits& limits) {
  return Scanner(raw, limits).Run();
}

}  // namespace korvid::parser
