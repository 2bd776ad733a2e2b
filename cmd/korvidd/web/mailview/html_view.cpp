#include "cmd/korvidd/web/mailview/html_view.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "corekit/strings.h"

namespace korvid::web::mailview {
namespace {

// ---------------------------------------------------------------------------------------------
// Elements

enum Flags : std::uint16_t {
  kDropTag = 1 << 0,      // the tag goes, its content stays
  kDropContent = 1 << 1,  // the element goes with its content, which is raw text
  kRawText = 1 << 2,      // its content is raw text (or escapable raw text), copied as it is
  kInline = 1 << 3,       // a word may run on across its tags
  kBreakout = 1 << 4,     // its start tag ends SVG or MathML content
  kIntegration = 1 << 5,  // inside SVG or MathML, holds HTML
  kForeign = 1 << 6,      // starts SVG or MathML content
  kPlaintext = 1 << 7,    // the rest of the document is text
};

struct TagInfo {
  std::string_view name;
  std::uint16_t flags;
};

// The elements the view treats specially, sorted by name; every other name has no flags.
constexpr TagInfo kTags[] = {
    {"a", kInline},
    {"abbr", kInline},
    {"annotation-xml", kIntegration},
    {"applet", kDropTag},
    {"b", kInline | kBreakout},
    {"base", kDropTag},
    {"bdi", kInline},
    {"bdo", kInline},
    {"big", kInline | kBreakout},
    {"blockquote", kBreakout},
    {"body", kBreakout},
    {"br", kBreakout},
    {"center", kBreakout},
    {"cite", kInline},
    {"code", kInline | kBreakout},
    {"data", kInline},
    {"dd", kBreakout},
    {"del", kInline},
    {"desc", kIntegration},
    {"dfn", kInline},
    {"div", kBreakout},
    {"dl", kBreakout},
    {"dt", kBreakout},
    {"em", kInline | kBreakout},
    {"embed", kDropTag | kBreakout},
    {"fencedframe", kDropTag},
    {"font", kInline},
    {"foreignobject", kIntegration},
    {"frame", kDropTag},
    {"frameset", kDropTag},
    {"h1", kBreakout},
    {"h2", kBreakout},
    {"h3", kBreakout},
    {"h4", kBreakout},
    {"h5", kBreakout},
    {"h6", kBreakout},
    {"head", kBreakout},
    {"hr", kBreakout},
    {"i", kInline | kBreakout},
    {"iframe", kDropContent},
    {"img", kBreakout},
    {"ins", kInline},
    {"kbd", kInline},
    {"li", kBreakout},
    {"link", kDropTag},
    {"listing", kBreakout},
    {"mark", kInline},
    {"math", kForeign},
    {"menu", kBreakout},
    {"meta", kDropTag | kBreakout},
    {"mi", kIntegration},
    {"mn", kIntegration},
    {"mo", kIntegration},
    {"ms", kIntegration},
    {"mtext", kIntegration},
    {"nobr", kInline | kBreakout},
    {"noembed", kDropContent},
    {"noframes", kDropContent},
    {"object", kDropTag},
    {"ol", kBreakout},
    {"p", kBreakout},
    {"plaintext", kPlaintext},
    {"portal", kDropTag},
    {"pre", kBreakout},
    {"q", kInline},
    {"ruby", kBreakout},
    {"s", kInline | kBreakout},
    {"samp", kInline},
    {"script", kDropContent},
    {"small", kInline | kBreakout},
    {"span", kInline | kBreakout},
    {"strike", kInline | kBreakout},
    {"strong", kInline | kBreakout},
    {"style", kRawText},
    {"sub", kInline | kBreakout},
    {"sup", kInline | kBreakout},
    {"svg", kForeign},
    {"table", kBreakout},
    {"textarea", kRawText},
    {"time", kInline},
    {"title", kRawText | kIntegration},
    {"tt", kInline | kBreakout},
    {"u", kInline | kBreakout},
    {"ul", kBreakout},
    {"var", kInline | kBreakout},
    {"wbr", kInline},
    {"xmp", kRawText},
};

constexpr bool TagsSorted() {
  for (size_t i = 1; i < std::size(kTags); ++i) {
    if (!(kTags[i - 1].name < kTags[i].name)) return false;
  }
  return true;
}
static_assert(TagsSorted(), "the element table must be sorted by name");

constexpr size_t kMaxName = 16;

std::uint16_t FlagsOf(std::string_view lower) {
  auto it = std::lower_bound(std::begin(kTags), std::end(kTags), lower,
                             [](const TagInfo& t, std::string_view n) { return t.name < n; });
  return it != std::end(kTags) && it->name == lower ? it->flags : 0;
}

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || (c >= '0' && c <= '9'); }
bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// ---------------------------------------------------------------------------------------------
// Character references in attribute values

struct Entity {
  std::string_view name, text;
};
constexpr Entity kEntities[] = {
#include "internal/parser/html_entities.inc"
};
constexpr size_t kMaxLegacyEntity = 6;  // longest name that may appear without ';'
constexpr size_t kMaxEntity = 32;

const Entity* LookupEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  return it != std::end(kEntities) && it->name == name ? it : nullptr;
}

// Code points 0x80 to 0x9F given as numeric references mean the windows-1252 characters.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes the character reference at the start of `rest` (the text after '&') by the rules of
// attribute values into `out`; returns the bytes of `rest` it takes, 0 when there is none.
size_t DecodeReference(std::string_view rest, std::string* out) {
  if (rest.empty()) return 0;
  if (rest[0] == '#') {
    size_t i = 1;
    bool hex = i < rest.size() && (rest[i] == 'x' || rest[i] == 'X');
    if (hex) ++i;
    size_t start = i;
    std::uint32_t code = 0;
    for (; i < rest.size(); ++i) {
      char c = rest[i];
      if (c >= '0' && c <= '9') {
        code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(c - '0');
      } else if (hex && IsHexDigit(c)) {
        code = code * 16 + static_cast<std::uint32_t>(HexValue(c));
      } else {
        break;
      }
      code = std::min<std::uint32_t>(code, 0x110000);  // bounded while the digits run on
    }
    if (i == start) return 0;
    if (i < rest.size() && rest[i] == ';') ++i;
    char32_t c = code;
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      c = 0xFFFD;
    } else if (c >= 0x80 && c <= 0x9F) {
      c = kWindows1252[c - 0x80];
    }
    AppendUtf8(c, out);
    return i;
  }
  size_t run = 0;
  while (run < rest.size() && run <= kMaxEntity && IsAsciiAlnum(rest[run])) ++run;
  if (run == 0) return 0;
  if (run < rest.size() && rest[run] == ';' && run < kMaxEntity) {
    if (const Entity* e = LookupEntity(rest.substr(0, run + 1))) {
      out->append(e->text);
      return run + 1;
    }
  }
  for (size_t len = std::min(run, kMaxLegacyEntity); len > 0; --len) {
    const Entity* e = LookupEntity(rest.substr(0, len));
    if (e == nullptr) continue;
    // In attribute values a name without ';' followed by '=' or an alphanumeric stays text.
    if (len < rest.size() && (rest[len] == '=' || IsAsciiAlnum(rest[len]))) return 0;
    out->append(e->text);
    return len;
  }
  return 0;
}

std::string DecodeAttribute(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    if (raw[i] == '&') {
      size_t used = DecodeReference(raw.substr(i + 1), &out);
      if (used == 0) out.push_back('&');
      i += 1 + used;
    } else {
      out.push_back(raw[i++]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// URLs

enum class UrlKind { kEmpty, kRelative, kRemote, kCid, kData, kScript, kOther };

// A URL as the browser's parser reads it: without leading and trailing C0 controls and spaces,
// and without tabs and line breaks anywhere.
std::string CleanUrl(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// `url` as given by CleanUrl.
UrlKind Classify(std::string_view url) {
  if (url.empty()) return UrlKind::kEmpty;
  // "//host" and its backslash spellings take the document's scheme.
  if (url.size() >= 2 && (url[0] == '/' || url[0] == '\\') && (url[1] == '/' || url[1] == '\\')) {
    return UrlKind::kRemote;
  }
  if (!IsAsciiAlpha(url[0])) return UrlKind::kRelative;
  size_t i = 1;
  while (i < url.size() &&
         (IsAsciiAlnum(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  if (i >= url.size() || url[i] != ':') return UrlKind::kRelative;
  std::string scheme = strings::Lower(url.substr(0, i));
  if (scheme == "http" || scheme == "https" || scheme == "ftp") return UrlKind::kRemote;
  if (scheme == "cid") return UrlKind::kCid;
  if (scheme == "data") return UrlKind::kData;
  if (scheme == "javascript" || scheme == "vbscript" || scheme == "livescript") {
    return UrlKind::kScript;
  }
  return UrlKind::kOther;
}

// A link target that must not be followed: script URLs, and data: URLs other than of raster
// images (a data: document would run in a context of its own).
bool DangerousLink(std::string_view url) {
  switch (Classify(url)) {
    case UrlKind::kScript:
      return true;
    case UrlKind::kData: {
      std::string type = strings::Lower(url.substr(5, 16));
      return !type.starts_with("image/") || type.starts_with("image/svg");
    }
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------------
// CSS

bool IsCssIdentChar(char c) {
  return IsAsciiAlnum(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// The value of CSS text with its escapes resolved.
std::string CssUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out.push_back(s[i++]);
      continue;
    }
    ++i;
    if (i >= s.size()) break;
    if (IsHexDigit(s[i])) {
      std::uint32_t code = 0;
      size_t digits = 0;
      while (i < s.size() && digits < 6 && IsHexDigit(s[i])) {
        code = code * 16 + static_cast<std::uint32_t>(HexValue(s[i]));
        ++i;
        ++digits;
      }
      if (i < s.size() && IsHtmlSpace(s[i])) ++i;
      if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
      AppendUtf8(code, &out);
    } else if (s[i] == '\n' || s[i] == '\r' || s[i] == '\f') {
      ++i;  // an escaped line break continues a string
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// Where the CSS string whose quote is at `i` ends: after its closing quote, or at the line
// break or end of text that cuts it off. Its content is [i + 1, *content_end).
size_t CssStringEnd(std::string_view css, size_t i, size_t* content_end) {
  char quote = css[i];
  size_t p = i + 1;
  while (p < css.size()) {
    char c = css[p];
    if (c == '\\') {
      p += 2;
    } else if (c == quote) {
      *content_end = p;
      return p + 1;
    } else if (c == '\n' || c == '\r' || c == '\f') {
      break;
    } else {
      ++p;
    }
  }
  p = std::min(p, css.size());
  *content_end = p;
  return p;
}

// ---------------------------------------------------------------------------------------------
// The pass

class Sanitizer {
 public:
  Sanitizer(std::string_view in, const KeywordMatcher& keywords, const CidResolver& cid)
      : in_(in), keywords_(keywords), cid_(cid) {
    out_.reserve(in.size() + in.size() / 16 + 64);
  }

  SanitizedHTML Run() {
    const size_t n = in_.size();
    size_t i = Prelude();
    while (i < n) {
      size_t j = i;
      while (j < n && in_[j] != '<') ++j;
      if (j > i) Text(in_.substr(i, j - i));
      if (j >= n) break;
      i = Markup(j);
    }
    return {std::move(doctype_), std::move(out_), remote_};
  }

 private:
  struct Attr {
    size_t name_begin, name_end;
    size_t value_begin = 0, value_end = 0;  // inside the quotes, if any
    size_t end;                             // after the value and its closing quote
    bool has_value = false;
    bool quoted = false;
  };
  struct Edit {
    size_t begin, end;
    std::string text;
  };

  bool InForeign() const { return foreign_ > 0 && integration_ == 0; }

  // A byte order mark, white space and comments before a doctype go; the doctype is kept apart,
  // so that the view's own head can follow it without putting the document into quirks mode.
  size_t Prelude() {
    size_t p = in_.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    const size_t start = p;
    for (;;) {
      while (p < in_.size() && IsHtmlSpace(in_[p])) ++p;
      if (in_.substr(p).starts_with("<!--")) {
        p = CommentEnd(p + 4);
        continue;
      }
      break;
    }
    if (!strings::StartsWithFold(in_.substr(p), "<!doctype")) return start;
    size_t end = SkipPast(p, '>');
    doctype_.assign(in_.substr(p, end - p));
    if (!doctype_.ends_with('>')) doctype_.push_back('>');
    return end;
  }

  size_t SkipPast(size_t from, char c) const {
    size_t p = in_.find(c, from);
    return p == std::string_view::npos ? in_.size() : p + 1;
  }

  // `i` is just after "<!--".
  size_t CommentEnd(size_t i) const {
    std::string_view rest = in_.substr(std::min(i, in_.size()));
    if (rest.starts_with(">")) return i + 1;
    if (rest.starts_with("->")) return i + 2;
    for (size_t p = rest.find("--"); p != std::string_view::npos; p = rest.find("--", p + 1)) {
      if (p + 2 < rest.size() && rest[p + 2] == '>') return i + p + 3;
      if (p + 3 < rest.size() && rest[p + 2] == '!' && rest[p + 3] == '>') return i + p + 4;
    }
    return in_.size();
  }

  // Text between markup; character references are copied as written and end a word.
  void Text(std::string_view t) {
    bool mark = !keywords_.empty() && !InForeign() && !in_select_;
    size_t p = 0;
    while (p < t.size()) {
      size_t amp = t.find('&', p);
      std::string_view piece = t.substr(p, amp == std::string_view::npos ? amp : amp - p);
      if (mark) {
        keywords_.Mark(piece, false, &in_word_, &out_);
      } else {
        out_.append(piece);
      }
      if (amp == std::string_view::npos) break;
      size_t q = amp + 1;
      if (q < t.size() && t[q] == '#') ++q;
      while (q < t.size() && q - amp <= kMaxEntity + 1 && IsAsciiAlnum(t[q])) ++q;
      if (q < t.size() && t[q] == ';') ++q;
      out_.append(t.substr(amp, q - amp));
      in_word_ = false;
      p = q;
    }
  }

  // Handles the '<' at `i`; returns where scanning goes on. Comments, doctypes, processing
  // instructions and bogus comments are dropped; a '<' that starts no markup is escaped, so
  // that dropping what follows it cannot make it start a tag.
  size_t Markup(size_t i) {
    const size_t n = in_.size();
    if (i + 1 >= n) {
      out_.append("&lt;");
      return n;
    }
    char c = in_[i + 1];
    if (IsAsciiAlpha(c)) return Tag(i, i + 1, false);
    if (c == '/') {
      if (i + 2 >= n) {
        out_.append("&lt;/");
        return n;
      }
      char d = in_[i + 2];
      if (IsAsciiAlpha(d)) return Tag(i, i + 2, true);
      if (d == '>') return i + 3;
      return SkipPast(i + 2, '>');
    }
    if (c == '!') {
      std::string_view rest = in_.substr(i + 2);
      if (rest.starts_with("--")) return CommentEnd(i + 4);
      if (rest.starts_with("[CDATA[") && InForeign()) {
        // Text of SVG or MathML content, written out as escaped text.
        size_t end = in_.find("]]>", i + 9);
        std::string_view text =
            in_.substr(i + 9, end == std::string_view::npos ? end : end - i - 9);
        AppendEscaped(text, &out_);
        return end == std::string_view::npos ? n : end + 3;
      }
      return SkipPast(i + 2, '>');
    }
    if (c == '?') return SkipPast(i + 1, '>');
    out_.append("&lt;");
    return i + 1;
  }

  // Reads the start or end tag at `start` whose name begins at `name_begin`; returns where
  // scanning goes on. A tag cut off by the end of the input is dropped, as browsers drop it.
  size_t Tag(size_t start, size_t name_begin, bool end) {
    const size_t n = in_.size();
    size_t p = name_begin;
    char lower[kMaxName + 1];
    size_t len = 0;
    while (p < n && !IsHtmlSpace(in_[p]) && in_[p] != '/' && in_[p] != '>') {
      if (len <= kMaxName) lower[len] = strings::LowerChar(in_[p]);
      ++len;
      ++p;
    }
    size_t name_end = p;
    std::string_view name = len <= kMaxName ? std::string_view(lower, len) : std::string_view();
    std::uint16_t flags = len <= kMaxName ? FlagsOf(name) : 0;
    attrs_.clear();
    bool self_closing = false;
    for (;;) {
      while (p < n && (IsHtmlSpace(in_[p]) || in_[p] == '/')) {
        if (in_[p] == '/' && p + 1 < n && in_[p + 1] == '>') {
          self_closing = true;
          ++p;
          break;
        }
        ++p;
      }
      if (p >= n) return n;
      if (in_[p] == '>') break;
      Attr a{};
      a.name_begin = p;
      ++p;  // the first character may be '='
      while (p < n && !IsHtmlSpace(in_[p]) && in_[p] != '/' && in_[p] != '>' && in_[p] != '=') ++p;
      a.name_end = a.end = p;
      while (p < n && IsHtmlSpace(in_[p])) ++p;
      if (p >= n) return n;
      if (in_[p] != '=') {
        attrs_.push_back(a);
        continue;
      }
      ++p;
      while (p < n && IsHtmlSpace(in_[p])) ++p;
      if (p >= n) return n;
      if (in_[p] == '"' || in_[p] == '\'') {
        size_t close = in_.find(in_[p], p + 1);
        if (close == std::string_view::npos) return n;
        a.value_begin = p + 1;
        a.value_end = close;
        a.quoted = a.has_value = true;
        p = close + 1;
      } else if (in_[p] == '>') {
        a.has_value = true;  // "name=>": an empty value
        a.value_begin = a.value_end = p;
        a.end = p;
        attrs_.push_back(a);
        break;
      } else {
        a.value_begin = p;
        while (p < n && !IsHtmlSpace(in_[p]) && in_[p] != '>') ++p;
        a.value_end = p;
        a.has_value = true;
      }
      a.end = p;
      attrs_.push_back(a);
    }
    size_t next = p + 1;  // `p` is at the closing '>'
    if (end) return EndTag(name, flags, name_begin, name_end, next);
    return StartTag(name, flags, start, p, self_closing, next);
  }

  size_t EndTag(std::string_view name, std::uint16_t flags, size_t name_begin, size_t name_end,
                size_t next) {
    if (foreign_ > 0) {
      if (integration_ > 0) {
        if ((flags & kIntegration) != 0) --integration_;
      } else if ((flags & kForeign) != 0) {
        --foreign_;
      } else if (name == "p" || name == "br") {
        foreign_ = 0;  // these end tags leave SVG and MathML content as their start tags do
      }
    }
    if (name == "select") in_select_ = false;
    if ((flags & (kDropTag | kDropContent)) != 0) return next;
    if ((flags & kInline) == 0) in_word_ = false;
    // An end tag's attributes mean nothing: it is written without them.
    out_.append("</");
    out_.append(in_.substr(name_begin, name_end - name_begin));
    out_.push_back('>');
    return next;
  }

  // `close` is the position of the tag's '>'.
  size_t StartTag(std::string_view name, std::uint16_t flags, size_t start, size_t close,
                  bool self_closing, size_t next) {
    if (InForeign() && ((flags & kBreakout) != 0 || (name == "font" && HasFontLook()))) {
      foreign_ = integration_ = 0;
    }
    // Dropped in SVG and MathML content too, where they mean nothing: should a browser see
    // that content end where this pass does not, they still cannot appear.
    if ((flags & kDropContent) != 0) return DropRaw(name, next);
    if ((flags & kDropTag) != 0) {
      if (name == "link") CheckAttributes(name);  // noted, though never loaded
      return next;
    }
    if (InForeign()) {
      if (!self_closing) {
        if ((flags & kForeign) != 0) ++foreign_;
        if ((flags & kIntegration) != 0) ++integration_;
      }
      WriteTag(name, start, close);
      return next;
    }
    if ((flags & kInline) == 0) in_word_ = false;
    if ((flags & kForeign) != 0 && !self_closing) {
      foreign_ = 1;
      integration_ = 0;
    }
    if (name == "select") in_select_ = true;
    WriteTag(name, start, close);
    if ((flags & kRawText) != 0) {
      size_t after;
      std::string_view content = RawText(next, name, &after);
      if (name == "style") {
        std::string css;
        if (Css(content, &css)) {
          out_.append(css);
        } else {
          out_.append(content);
        }
      } else {
        out_.append(content);
      }
      out_.append("</");
      out_.append(name);
      out_.push_back('>');
      return after;
    }
    if ((flags & kPlaintext) != 0) {
      out_.append(in_.substr(next));
      return in_.size();
    }
    return next;
  }

  bool HasFontLook() const {
    for (const Attr& a : attrs_) {
      std::string_view n = in_.substr(a.name_begin, a.name_end - a.name_begin);
      if (strings::EqualFold(n, "color") || strings::EqualFold(n, "face") ||
          strings::EqualFold(n, "size")) {
        return true;
      }
    }
    return false;
  }

  size_t DropRaw(std::string_view name, size_t next) {
    size_t after;
    RawText(next, name, &after);
    return after;
  }

  // Content of a raw text element up to its end tag, which is consumed as well. Returns the
  // content and sets `*next` past the end tag.
  std::string_view RawText(size_t from, std::string_view name, size_t* next) const {
    const size_t n = in_.size();
    for (size_t p = in_.find("</", from); p != std::string_view::npos; p = in_.find("</", p + 1)) {
      size_t q = p + 2 + name.size();
      if (q > n || !strings::StartsWithFold(in_.substr(p + 2), name)) continue;
      if (q < n && !IsHtmlSpace(in_[q]) && in_[q] != '/' && in_[q] != '>') continue;
      // Attributes of an end tag do not matter; a '>' inside quotes still belongs to them.
      size_t close = q;
      char quote = 0;
      for (; close < n; ++close) {
        char c = in_[close];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          if (close > q && in_[close - 1] == '=') quote = c;
        } else if (c == '>') {
          break;
        }
      }
      *next = close < n ? close + 1 : n;
      return in_.substr(from, p - from);
    }
    *next = n;
    return in_.substr(from);
  }

  // Writes the tag [start, close] with the changes its attributes need.
  void WriteTag(std::string_view name, size_t start, size_t close) {
    edits_.clear();
    CheckAttributes(name);
    size_t at = start;
    for (const Edit& e : edits_) {
      out_.append(in_.substr(at, e.begin - at));
      out_.append(e.text);
      at = e.end;
    }
    out_.append(in_.substr(at, close + 1 - at));
  }

  void ReplaceValue(const Attr& a, std::string_view value) {
    std::string text;
    if (!a.quoted) text.push_back('"');
    AppendEscaped(value, &text);
    if (!a.quoted) text.push_back('"');
    edits_.push_back({a.value_begin, a.value_end, std::move(text)});
  }

  void Remove(const Attr& a) { edits_.push_back({a.name_begin, a.end, {}}); }

  // Notes remote references among the attributes of the current tag and records the edits it
  // needs in `edits_`.
  void CheckAttributes(std::string_view tag) {
    bool link_tag = tag == "a" || tag == "area" || tag == "form";
    bool loads_href = tag == "link" || tag == "image" || tag == "use" || tag == "feimage";
    for (const Attr& a : attrs_) {
      std::string_view raw_name = in_.substr(a.name_begin, a.name_end - a.name_begin);
      if (raw_name.size() > kMaxName) continue;
      std::string attr = strings::Lower(raw_name);
      if (link_tag && (attr == "target" || attr == "rel")) {
        // The document's base sends every link to a new browsing context without an opener;
        // a named target or rel="opener" would give the page opened a hold on this frame.
        Remove(a);
        continue;
      }
      // Event handlers never run in the frame; removed, they also leave no "blocked script"
      // complaint in the reader's console.
      if (attr == "ping" || (attr.size() > 2 && attr.starts_with("on"))) {
        Remove(a);
        continue;
      }
      if (!a.has_value) continue;
      std::string_view raw_value = in_.substr(a.value_begin, a.value_end - a.value_begin);
      if (attr == "href" || attr == "xlink:href" || attr == "action" || attr == "formaction") {
        std::string url = CleanUrl(DecodeAttribute(raw_value));
        if (DangerousLink(url)) {
          ReplaceValue(a, "#");
        } else if (loads_href && Classify(url) == UrlKind::kRemote) {
          remote_ = true;
        }
      } else if (attr == "src" || attr == "background" || attr == "poster" || attr == "lowsrc" ||
                 attr == "dynsrc") {
        std::string url = CleanUrl(DecodeAttribute(raw_value));
        UrlKind kind = Classify(url);
        if (kind == UrlKind::kRemote) {
          remote_ = true;
        } else if (kind == UrlKind::kCid && cid_) {
          if (auto data = cid_(std::string_view(url).substr(4))) ReplaceValue(a, *data);
        }
      } else if (attr == "srcset" || attr == "imagesrcset") {
        CheckSrcset(DecodeAttribute(raw_value));
      } else if (attr == "style") {
        std::string css;
        if (Css(DecodeAttribute(raw_value), &css)) ReplaceValue(a, css);
      }
    }
  }

  // A srcset is a comma-separated list of a URL and an optional descriptor.
  void CheckSrcset(std::string_view set) {
    size_t p = 0;
    while (p < set.size()) {
      while (p < set.size() && (IsHtmlSpace(set[p]) || set[p] == ',')) ++p;
      size_t q = p;
      while (q < set.size() && !IsHtmlSpace(set[q])) ++q;
      std::string_view url = set.substr(p, q - p);
      while (url.ends_with(',')) url.remove_suffix(1);
      if (Classify(CleanUrl(url)) == UrlKind::kRemote) remote_ = true;
      p = set.find(',', q);
      if (p == std::string_view::npos) break;
    }
  }

  // Notes remote references of style sheet text (url() and strings, which @import and
  // image-set() take as URLs) and puts the message's own images in place of cid: URLs. Returns
  // true when `css` changed, with the new text in *out.
  bool Css(std::string_view css, std::string* out) {
    out->clear();
    size_t copied = 0;
    const size_t n = css.size();
    for (size_t i = 0; i < n;) {
      char c = css[i];
      if (c == '/' && i + 1 < n && css[i + 1] == '*') {
        size_t end = css.find("*/", i + 2);
        i = end == std::string_view::npos ? n : end + 2;
        continue;
      }
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"' || c == '\'') {
        size_t content_end;
        size_t end = CssStringEnd(css, i, &content_end);
        std::string value = CssUnescape(css.substr(i + 1, content_end - i - 1));
        if (Classify(CleanUrl(value)) == UrlKind::kRemote) remote_ = true;
        i = end;
        continue;
      }
      if ((c == 'u' || c == 'U') && strings::StartsWithFold(css.substr(i), "url(") &&
          (i == 0 || !IsCssIdentChar(css[i - 1]))) {
        size_t p = i + 4;
        while (p < n && IsHtmlSpace(css[p])) ++p;
        std::string value;
        if (p < n && (css[p] == '"' || css[p] == '\'')) {
          size_t content_end;
          size_t end = CssStringEnd(css, p, &content_end);
          value = CssUnescape(css.substr(p + 1, content_end - p - 1));
          p = end;
        } else {
          size_t q = p;
          while (q < n && css[q] != ')' && !IsHtmlSpace(css[q])) q += css[q] == '\\' ? 2 : 1;
          q = std::min(q, n);
          value = CssUnescape(css.substr(p, q - p));
          p = q;
        }
        while (p < n && IsHtmlSpace(css[p])) ++p;
        size_t close = p < n && css[p] == ')' ? p + 1 : p;
        std::string url = CleanUrl(value);
        UrlKind kind = Classify(url);
        if (kind == UrlKind::kRemote) {
          remote_ = true;
        } else if (kind == UrlKind::kCid && cid_ && close > p) {
          if (auto data = cid_(std::string_view(url).substr(4))) {
            out->append(css.substr(copied, i - copied));
            out->append("url(");
            out->append(*data);
            out->push_back(')');
            copied = close;
          }
        }
        i = std::max(close, i + 4);
        continue;
      }
      ++i;
    }
    if (copied == 0) return false;
    out->append(css.substr(copied));
    return true;
  }

  std::string_view in_;
  const KeywordMatcher& keywords_;
  const CidResolver& cid_;
  std::string out_;
  std::string doctype_;
  std::vector<Attr> attrs_;  // of the tag being read
  std::vector<Edit> edits_;  // of the tag being written, in order
  int foreign_ = 0;          // open SVG and MathML elements
  int integration_ = 0;      // open HTML islands inside them
  bool in_select_ = false;   // markup inside a select is dropped by browsers, marks with it
  bool in_word_ = false;     // the text written last ended inside a word
  bool remote_ = false;
};

}  // namespace

SanitizedHTML SanitizeHTML(std::string_view html, const KeywordMatcher& keywords,
                           const CidResolver& cid) {
  return Sanitizer(html, keywords, cid).Run();
}

}  // namespace korvid::web::mailview
