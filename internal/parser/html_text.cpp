#include "internal/parser/html_text.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "corekit/strings.h"

namespace korvid::parser {
namespace {

// ---------------------------------------------------------------------------------------------
// Elements

// The elements the conversion knows; every other name is kOther and only its text counts.
#define KORVID_HTML_TAGS(X)                                                    \
  X(kAddress, "address", kTrack | kBlock | kClosesP)                           \
  X(kAnnotationXml, "annotation-xml", kIntegration)                            \
  X(kApplet, "applet", kTrack | kScope)                                        \
  X(kArea, "area", kVoid)                                                      \
  X(kArticle, "article", kTrack | kBlock | kClosesP)                           \
  X(kAside, "aside", kTrack | kBlock | kClosesP)                               \
  X(kB, "b", kBreakout)                                                        \
  X(kBase, "base", kVoid)                                                      \
  X(kBasefont, "basefont", kVoid)                                              \
  X(kBgsound, "bgsound", kVoid)                                                \
  X(kBig, "big", kBreakout)                                                    \
  X(kBlockquote, "blockquote", kTrack | kBlock | kPara | kClosesP | kBreakout) \
  X(kBody, "body", kBreakout)                                                  \
  X(kBr, "br", kBreakout | kVoid)                                              \
  X(kButton, "button", kTrack)                                                 \
  X(kCaption, "caption", kTrack | kBlock | kScope | kStruct)                   \
  X(kCenter, "center", kTrack | kBlock | kClosesP | kBreakout)                 \
  X(kCode, "code", kBreakout)                                                  \
  X(kCol, "col", kVoid)                                                        \
  X(kColgroup, "colgroup", 0)                                                  \
  X(kDd, "dd", kTrack | kBlock | kBreakout)                                    \
  X(kDesc, "desc", kIntegration)                                               \
  X(kDetails, "details", kTrack | kClosesP)                                    \
  X(kDialog, "dialog", kTrack | kClosesP)                                      \
  X(kDir, "dir", kTrack | kClosesP)                                            \
  X(kDiv, "div", kTrack | kBlock | kClosesP | kBreakout)                       \
  X(kDl, "dl", kTrack | kBlock | kClosesP | kBreakout)                         \
  X(kDt, "dt", kTrack | kBlock | kBreakout)                                    \
  X(kEm, "em", kBreakout)                                                      \
  X(kEmbed, "embed", kBreakout | kVoid)                                        \
  X(kFieldset, "fieldset", kTrack | kBlock | kClosesP)                         \
  X(kFigcaption, "figcaption", kTrack | kBlock | kClosesP)                     \
  X(kFigure, "figure", kTrack | kBlock | kClosesP)                             \
  X(kFont, "font", 0)                                                          \
  X(kFooter, "footer", kTrack | kBlock | kClosesP)                             \
  X(kForeignObject, "foreignobject", kIntegration)                             \
  X(kForm, "form", 0)                                                          \
  X(kH1, "h1", kTrack | kBlock | kPara | kClosesP | kHeading | kBreakout)      \
  X(kH2, "h2", kTrack | kBlock | kPara | kClosesP | kHeading | kBreakout)      \
  X(kH3, "h3", kTrack | kBlock | kPara | kClosesP | kHeading | kBreakout)      \
  X(kH4, "h4", kTrack | kBlock | kPara | kClosesP | kHeading | kBreakout)      \
  X(kH5, "h5", kTrack | kBlock | kPara | kClosesP | kHeading | kBreakout)      \
  X(kH6, "h6", kTrack | kBlock | kPara | kClosesP | kHeading | kBreakout)      \
  X(kHead, "head", kBreakout)                                                  \
  X(kHeader, "header", kTrack | kBlock | kClosesP)                             \
  X(kHgroup, "hgroup", kTrack | kClosesP)                                      \
  X(kHr, "hr", kBreakout | kVoid)                                              \
  X(kHtml, "html", 0)                                                          \
  X(kI, "i", kBreakout)                                                        \
  X(kIframe, "iframe", 0)                                                      \
  X(kImage, "image", kVoid)                                                    \
  X(kImg, "img", kBreakout | kVoid)                                            \
  X(kInput, "input", kVoid)                                                    \
  X(kKeygen, "keygen", kVoid)                                                  \
  X(kLi, "li", kTrack | kBreakout)                                             \
  X(kLink, "link", kVoid)                                                      \
  X(kListing, "listing", kTrack | kClosesP | kBreakout)                        \
  X(kMain, "main", kTrack | kBlock | kClosesP)                                 \
  X(kMarquee, "marquee", kTrack | kScope)                                      \
  X(kMath, "math", 0)                                                          \
  X(kMenu, "menu", kTrack | kClosesP | kBreakout)                              \
  X(kMeta, "meta", kBreakout | kVoid)                                          \
  X(kMi, "mi", kIntegration)                                                   \
  X(kMn, "mn", kIntegration)                                                   \
  X(kMo, "mo", kIntegration)                                                   \
  X(kMs, "ms", kIntegration)                                                   \
  X(kMtext, "mtext", kIntegration)                                             \
  X(kNav, "nav", kTrack | kBlock | kClosesP)                                   \
  X(kNobr, "nobr", kBreakout)                                                  \
  X(kNoembed, "noembed", 0)                                                    \
  X(kNoframes, "noframes", 0)                                                  \
  X(kNoscript, "noscript", kTrack)                                             \
  X(kObject, "object", kTrack | kScope)                                        \
  X(kOl, "ol", kTrack | kBlock | kClosesP | kBreakout)                         \
  X(kP, "p", kTrack | kBlock | kPara | kClosesP | kBreakout)                   \
  X(kParam, "param", kVoid)                                                    \
  X(kPlaintext, "plaintext", kClosesP)                                         \
  X(kPre, "pre", kTrack | kBlock | kPara | kClosesP | kBreakout)               \
  X(kRuby, "ruby", kBreakout)                                                  \
  X(kS, "s", kBreakout)                                                        \
  X(kScript, "script", 0)                                                      \
  X(kSection, "section", kTrack | kBlock | kClosesP)                           \
  X(kSelect, "select", 0)                                                      \
  X(kSmall, "small", kBreakout)                                                \
  X(kSource, "source", kVoid)                                                  \
  X(kSpan, "span", kBreakout)                                                  \
  X(kStrike, "strike", kBreakout)                                              \
  X(kStrong, "strong", kBreakout)                                              \
  X(kStyle, "style", 0)                                                        \
  X(kSub, "sub", kBreakout)                                                    \
  X(kSummary, "summary", kTrack | kClosesP)                                    \
  X(kSup, "sup", kBreakout)                                                    \
  X(kSvg, "svg", 0)                                                            \
  X(kTable, "table", kTrack | kBlock | kPara | kScope | kStruct | kBreakout)   \
  X(kTbody, "tbody", kTrack | kStruct)                                         \
  X(kTd, "td", kTrack | kScope | kStruct)                                      \
  X(kTemplate, "template", 0)                                                  \
  X(kTextarea, "textarea", 0)                                                  \
  X(kTfoot, "tfoot", kTrack | kStruct)                                         \
  X(kTh, "th", kTrack | kScope | kStruct)                                      \
  X(kThead, "thead", kTrack | kStruct)                                         \
  X(kTitle, "title", kIntegration)                                             \
  X(kTr, "tr", kTrack | kBlock | kStruct)                                      \
  X(kTrackElement, "track", kVoid)                                             \
  X(kTt, "tt", kBreakout)                                                      \
  X(kU, "u", kBreakout)                                                        \
  X(kUl, "ul", kTrack | kBlock | kClosesP | kBreakout)                         \
  X(kVar, "var", kBreakout)                                                    \
  X(kWbr, "wbr", kVoid)                                                        \
  X(kXmp, "xmp", kClosesP)

enum Flags : std::uint16_t {
  kTrack = 1 << 0,        // kept on the stack of open elements
  kBlock = 1 << 1,        // starts and ends a line
  kPara = 1 << 2,         // ends with a blank line
  kClosesP = 1 << 3,      // its start tag closes an open paragraph
  kScope = 1 << 4,        // end tags do not reach past it
  kStruct = 1 << 5,       // table structure
  kHeading = 1 << 6,      // h1 to h6
  kBreakout = 1 << 7,     // its start tag ends SVG or MathML content
  kIntegration = 1 << 8,  // inside SVG or MathML, holds HTML
  kVoid = 1 << 9,         // has no content and no end tag
};

enum Tag : std::uint8_t {
  kOther,
#define KORVID_TAG_ENUM(id, name, flags) id,
  KORVID_HTML_TAGS(KORVID_TAG_ENUM)
#undef KORVID_TAG_ENUM
      kNumTags
};

struct TagInfo {
  std::string_view name;
  Tag tag;
  std::uint16_t flags;
};

constexpr TagInfo kTags[] = {
#define KORVID_TAG_INFO(id, name, flags) {name, id, static_cast<std::uint16_t>(flags)},
    KORVID_HTML_TAGS(KORVID_TAG_INFO)
#undef KORVID_TAG_INFO
};

constexpr std::array<std::uint16_t, kNumTags> MakeFlags() {
  std::array<std::uint16_t, kNumTags> f{};
  for (const auto& t : kTags) f[t.tag] = t.flags;
  return f;
}
constexpr std::array<std::uint16_t, kNumTags> kFlagsOf = MakeFlags();

constexpr bool TagsSorted() {
  for (size_t i = 1; i < std::size(kTags); ++i) {
    if (!(kTags[i - 1].name < kTags[i].name)) return false;
  }
  return true;
}
static_assert(TagsSorted(), "the element table must be sorted by name");

constexpr size_t kMaxTagName = 14;  // "annotation-xml"

// `lower` is an ASCII-lowercased name.
Tag LookupTag(std::string_view lower) {
  if (lower.empty() || lower.size() > kMaxTagName) return kOther;
  auto it = std::lower_bound(std::begin(kTags), std::end(kTags), lower,
                             [](const TagInfo& t, std::string_view n) { return t.name < n; });
  return it != std::end(kTags) && it->name == lower ? it->tag : kOther;
}

bool Has(Tag t, std::uint16_t flag) { return (kFlagsOf[t] & flag) != 0; }

// ---------------------------------------------------------------------------------------------
// Character references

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

bool IsAlnum(char c) { return g_ascii_isalnum(c); }

// Decodes the character reference at the start of `rest` (the text after '&') into `out`.
// Returns the number of bytes of `rest` it takes, 0 when there is no reference (the '&' then
// stands for itself). In attribute values, a name written without ';' and followed by '=' or
// a letter or digit is no reference.
size_t DecodeReference(std::string_view rest, bool in_attribute, std::string* out) {
  if (rest.empty()) return 0;
  if (rest[0] == '#') {
    size_t i = 1;
    bool hex = i < rest.size() && (rest[i] == 'x' || rest[i] == 'X');
    if (hex) ++i;
    size_t start = i;
    std::uint32_t code = 0;
    bool overflow = false;
    for (; i < rest.size(); ++i) {
      char c = rest[i];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (hex && g_ascii_isxdigit(c)) {
        digit = g_ascii_xdigit_value(c);
      } else {
        break;
      }
      code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      if (code > 0x10FFFF) {
        overflow = true;
        code = 0x110000;  // keeps the value bounded while the digits run on
      }
    }
    if (i == start) return 0;
    if (i < rest.size() && rest[i] == ';') ++i;
    char32_t c = code;
    if (overflow || c == 0 || (c >= 0xD800 && c <= 0xDFFF)) {
      c = 0xFFFD;
    } else if (c >= 0x80 && c <= 0x9F) {
      c = kWindows1252[c - 0x80];
    }
    AppendUtf8(c, out);
    return i;
  }
  size_t run = 0;
  while (run < rest.size() && run <= kMaxEntity && IsAlnum(rest[run])) ++run;
  if (run == 0) return 0;
  if (run < rest.size() && rest[run] == ';' && run < kMaxEntity) {
    char name[kMaxEntity + 1];
    std::copy_n(rest.data(), run, name);
    name[run] = ';';
    if (const Entity* e = LookupEntity(std::string_view(name, run + 1))) {
      out->append(e->text);
      return run + 1;
    }
  }
  for (size_t len = std::min(run, kMaxLegacyEntity); len > 0; --len) {
    const Entity* e = LookupEntity(rest.substr(0, len));
    if (e == nullptr) continue;
    if (in_attribute && len < rest.size() && (rest[len] == '=' || IsAlnum(rest[len]))) return 0;
    out->append(e->text);
    return len;
  }
  return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// ---------------------------------------------------------------------------------------------
// Output

// Accumulates text with collapsed white space and at most one blank line between blocks.
class TextWriter {
 public:
  explicit TextWriter(size_t expected) { out_.reserve(expected); }

  // While muted (inside noscript or object), nothing is written.
  void Mute(int delta) { muted_ += delta; }

  void Text(std::string_view s, bool preformatted) {
    if (muted_ > 0) return;
    if (preformatted) {
      for (char c : s) Preformatted(c);
      return;
    }
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
      // Copy a run of non-space bytes at once.
      const char* q = p;
      while (q < end && !IsSpace(*q)) ++q;
      if (q > p) {
        FlushPending();
        out_.append(p, static_cast<size_t>(q - p));
      }
      if (q < end) {
        pending_space_ = !out_.empty() && out_.back() != '\n';
        ++q;
      }
      p = q;
    }
  }
  void Raw(std::string_view s) {
    if (muted_ > 0) return;
    FlushPending();
    out_ += s;
  }
  void Newline() {
    if (muted_ > 0) return;
    pending_space_ = false;
    if (!out_.empty() && !out_.ends_with("\n\n")) out_.push_back('\n');
  }
  void BlockBreak() {
    if (muted_ > 0) return;
    pending_space_ = false;
    if (!out_.empty() && out_.back() != '\n') out_.push_back('\n');
  }
  void Separator(std::string_view sep) {
    if (muted_ > 0) return;
    pending_space_ = false;
    if (!out_.empty() && out_.back() != '\n') out_ += sep;
  }
  std::string Finish() {
    while (!out_.empty() && (out_.back() == '\n' || out_.back() == ' ')) out_.pop_back();
    size_t start = 0;
    while (start < out_.size() && out_[start] == '\n') ++start;
    out_.erase(0, start);
    return std::move(out_);
  }

 private:
  static bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  }
  void Preformatted(char c) {
    // A carriage return, alone or before a line feed, ends a line.
    bool after_cr = after_cr_;
    after_cr_ = c == '\r';
    if (c == '\n' && after_cr) return;
    if (c == '\r' || c == '\n') {
      Newline();
      return;
    }
    FlushPending();
    out_.push_back(c);
  }
  void FlushPending() {
    if (pending_space_) out_.push_back(' ');
    pending_space_ = false;
  }
  std::string out_;
  bool pending_space_ = false;
  bool after_cr_ = false;
  int muted_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Conversion

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

struct Token {
  Tag tag = kOther;
  bool end = false;
  bool self_closing = false;
  bool has_alt = false;
  bool font_attr = false;  // color, face or size on a font element
  std::string alt;
};

// Groups of open elements whose most recent member is looked up in constant time.
enum Chain : std::uint8_t {
  kChainScope,        // boundaries of the default scope
  kChainListScope,    // ... plus ol and ul
  kChainButtonScope,  // ... plus button
  kChainTableScope,   // table
  kChainLiBarrier,    // what ends the search for an open li
  kChainDdtBarrier,   // what ends the search for an open dd or dt
  kChainHeading,
  kChainStruct,
  kNumChains
};

// Walks the input once, keeping only the open elements that shape the text (blocks, lists,
// tables, scopes). Every element is pushed and popped at most once and every lookup is by
// chain, so the work is linear in the input whatever the nesting.
class Converter {
 public:
  explicit Converter(std::string_view in) : in_(in), w_(in.size() / 2) {
    last_same_.fill(-1);
    last_.fill(-1);
  }

  std::string Run() {
    size_t i = 0;
    const size_t n = in_.size();
    while (i < n) {
      // One run of characters up to the next markup, with its references decoded; it is
      // copied only when it holds a reference, a NUL or a '<' that starts no markup.
      size_t j = TextEnd(i);
      if (j >= n || IsMarkup(j)) {
        if (j > i) Text(in_.substr(i, j - i));
        if (j >= n) break;
        i = Markup(j);
        continue;
      }
      run_.assign(in_.substr(i, j - i));
      while (j < n && !IsMarkup(j)) {
        if (in_[j] == '&') {
          size_t used = DecodeReference(in_.substr(j + 1), false, &run_);
          if (used == 0) run_.push_back('&');
          j += 1 + used;
        } else if (in_[j] == '\0') {
          run_.append(kReplacement);
          ++j;
        } else {
          size_t k = TextEnd(j + 1);
          run_.append(in_.substr(j, k - j));
          j = k;
        }
      }
      Text(run_);
      i = j < n ? Markup(j) : n;
    }
    return w_.Finish();
  }

  struct Open {
    Tag tag;
    bool pending_break;        // a table whose opening line break waits for its first cell
    std::int32_t open_inline;  // inline elements open below this one
    std::int32_t prev_same;
    std::array<std::int32_t, kNumChains> prev;
  };

  // --- Tokenizer -------------------------------------------------------------------------

  // True when the '<' at `i` starts a tag, a comment or a declaration.
  bool IsMarkup(size_t i) const {
    if (in_[i] != '<' || i + 1 >= in_.size()) return false;
    char c = in_[i + 1];
    if (c == '/') return i + 2 < in_.size();
    return g_ascii_isalpha(c) || c == '!' || c == '?';
  }

  // The end of plain text from `i`: the next reference, NUL or '<'.
  size_t TextEnd(size_t i) const {
    const size_t n = in_.size();
    while (i < n && in_[i] != '<' && in_[i] != '&' && in_[i] != '\0') ++i;
    return i;
  }

  // Handles the markup starting with the '<' at `i`; returns where scanning goes on.
  size_t Markup(size_t i) {
    const size_t n = in_.size();
    skip_lf_ = false;
    if (i + 1 >= n) {
      Text("<");
      return n;
    }
    char c = in_[i + 1];
    if (g_ascii_isalpha(c)) return TagToken(i + 1, false);
    if (c == '/') {
      if (i + 2 >= n) {
        Text("</");
        return n;
      }
      char d = in_[i + 2];
      if (g_ascii_isalpha(d)) return TagToken(i + 2, true);
      if (d == '>') return i + 3;
      return SkipPast(i + 2, '>');  // bogus comment
    }
    if (c == '!') {
      std::string_view rest = in_.substr(i + 2);
      if (rest.starts_with("--")) return Comment(i + 4);
      if (strings::StartsWithFold(rest, "doctype")) return Doctype(i + 9);
      if (rest.starts_with("[CDATA[") && InForeign()) {
        size_t end = in_.find("]]>", i + 9);
        return end == std::string_view::npos ? n : end + 3;
      }
      return SkipPast(i + 2, '>');
    }
    if (c == '?') return SkipPast(i + 1, '>');
    Text("<");
    return i + 1;
  }

  size_t SkipPast(size_t from, char c) {
    size_t p = in_.find(c, from);
    return p == std::string_view::npos ? in_.size() : p + 1;
  }

  // `i` is just after "<!--".
  size_t Comment(size_t i) {
    std::string_view rest = in_.substr(std::min(i, in_.size()));
    if (rest.starts_with(">")) return i + 1;
    if (rest.starts_with("->")) return i + 2;
    for (size_t p = rest.find("--"); p != std::string_view::npos; p = rest.find("--", p + 1)) {
      if (p + 2 < rest.size() && rest[p + 2] == '>') return i + p + 3;
      if (p + 3 < rest.size() && rest[p + 2] == '!' && rest[p + 3] == '>') return i + p + 4;
    }
    return in_.size();
  }

  // `i` is just after "<!doctype". Only a doctype before any content sets the mode.
  size_t Doctype(size_t i) {
    size_t end = SkipPast(i, '>');
    if (!seen_content_ && !seen_doctype_) {
      seen_doctype_ = true;
      size_t p = i;
      while (p < in_.size() && IsHtmlSpace(in_[p])) ++p;
      size_t q = p;
      while (q < in_.size() && !IsHtmlSpace(in_[q]) && in_[q] != '>') ++q;
      quirks_ = !(q - p == 4 && strings::StartsWithFold(in_.substr(p), "html"));
    }
    return end;
  }

  // Reads a start or end tag whose name starts at `i`; returns where scanning goes on. A tag
  // cut off by the end of the input is dropped.
  size_t TagToken(size_t i, bool end) {
    const size_t n = in_.size();
    Token& t = token_;
    t.tag = kOther;
    t.end = end;
    t.self_closing = t.has_alt = t.font_attr = false;
    t.alt.clear();
    size_t p = i;
    char name[kMaxTagName + 1];
    size_t len = 0;
    while (p < n && !IsHtmlSpace(in_[p]) && in_[p] != '/' && in_[p] != '>') {
      if (len <= kMaxTagName) name[len] = strings::LowerChar(in_[p]);
      ++len;
      ++p;
    }
    if (len <= kMaxTagName) t.tag = LookupTag(std::string_view(name, len));
    bool want_alt = !end && (t.tag == kImg || t.tag == kImage);
    bool want_font = !end && t.tag == kFont;
    // Attributes.
    for (;;) {
      while (p < n && (IsHtmlSpace(in_[p]) || in_[p] == '/')) {
        if (in_[p] == '/' && p + 1 < n && in_[p + 1] == '>') {
          t.self_closing = true;
          ++p;
          break;
        }
        ++p;
      }
      if (p >= n) return n;
      if (in_[p] == '>') break;
      size_t name_start = p;
      ++p;  // the first character may be '='
      while (p < n && !IsHtmlSpace(in_[p]) && in_[p] != '/' && in_[p] != '>' && in_[p] != '=') ++p;
      std::string_view attr = in_.substr(name_start, p - name_start);
      while (p < n && IsHtmlSpace(in_[p])) ++p;
      if (p >= n) return n;
      if (in_[p] != '=') continue;
      ++p;
      while (p < n && IsHtmlSpace(in_[p])) ++p;
      if (p >= n) return n;
      size_t vstart, vend;
      if (in_[p] == '"' || in_[p] == '\'') {
        size_t close = in_.find(in_[p], p + 1);
        if (close == std::string_view::npos) return n;
        vstart = p + 1;
        vend = close;
        p = close + 1;
      } else {
        if (in_[p] == '>') break;
        vstart = p;
        while (p < n && !IsHtmlSpace(in_[p]) && in_[p] != '>') ++p;
        vend = p;
      }
      if (want_alt && !t.has_alt && attr.size() == 3 && strings::StartsWithFold(attr, "alt")) {
        t.has_alt = true;
        DecodeCharacters(in_.substr(vstart, vend - vstart), true, &t.alt);
      }
      if (want_font && (strings::EqualFold(attr, "color") || strings::EqualFold(attr, "face") ||
                        strings::EqualFold(attr, "size"))) {
        t.font_attr = true;
      }
    }
    // `p` is at the closing '>'.
    size_t next = p + 1;
    return end ? EndTag(next) : StartTag(next);
  }

  // Content of a raw text element (script, style, textarea, ...) up to its end tag, which is
  // consumed as well. Returns the content and sets `*next` past the end tag.
  std::string_view RawText(size_t from, std::string_view name, size_t* next) {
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

  // --- Tree rules ------------------------------------------------------------------------

  bool InForeign() const { return skip_tag_ == kSvg || skip_tag_ == kMath; }

  std::int32_t Top() const { return static_cast<std::int32_t>(stack_.size()) - 1; }

  // The most recent open `tag` that is not shut off by a member of `chain`, or -1.
  std::int32_t InScope(Tag tag, Chain chain) const {
    std::int32_t pos = last_same_[tag];
    return pos >= 0 && pos >= last_[chain] ? pos : -1;
  }

  void Push(Tag tag) {
    Open o{tag, false, open_inline_, last_same_[tag], {}};
    open_inline_ = 0;
    auto pos = static_cast<std::int32_t>(stack_.size());
    std::uint16_t f = kFlagsOf[tag];
    bool scope = (f & kScope) != 0;
    bool member[kNumChains] = {
        scope,
        scope || tag == kOl || tag == kUl,
        scope || tag == kButton,
        tag == kTable,
        tag != kAddress && tag != kDiv && tag != kP && tag != kLi,
        tag != kAddress && tag != kDiv && tag != kP && tag != kDd && tag != kDt,
        (f & kHeading) != 0,
        (f & kStruct) != 0,
    };
    for (int c = 0; c < kNumChains; ++c) {
      o.prev[c] = last_[c];
      if (member[c]) last_[c] = pos;
    }
    last_same_[tag] = pos;
    if (tag == kTd || tag == kTh || tag == kCaption) FlushTableBreak();
    stack_.push_back(o);
    Enter(stack_.back());
  }

  void Pop() {
    Open o = stack_.back();
    stack_.pop_back();
    last_same_[o.tag] = o.prev_same;
    last_ = o.prev;
    open_inline_ = o.open_inline;
    Leave(o);
  }

  // Pops the element at `pos` and everything above it.
  void PopTo(std::int32_t pos) {
    if (pos < 0) return;
    while (Top() >= pos) Pop();
  }

  void FlushTableBreak() {
    std::int32_t t = last_same_[kTable];
    if (t >= 0 && stack_[t].pending_break) {
      stack_[t].pending_break = false;
      w_.BlockBreak();
    }
  }

  bool TablePending() const {
    std::int32_t t = last_same_[kTable];
    return t >= 0 && stack_[t].pending_break;
  }

  void Enter(Open& o) {
    Tag tag = o.tag;
    // Text that stray markup puts into a table outside its cells is laid out before the
    // table, so the table's first line break waits for its first cell.
    if (tag == kTable) {
      o.pending_break = true;
      return;
    }
    if (tag == kTr && TablePending()) return;
    if (Has(tag, kBlock)) w_.BlockBreak();
    if (tag == kUl || tag == kOl) lists_.push_back({tag == kOl, 0});
    if (tag == kLi) {
      w_.BlockBreak();
      // Indentation stops growing at a depth no real list reaches, which keeps the output
      // linear in the input.
      size_t depth = lists_.empty() ? 0 : std::min<size_t>(lists_.size() - 1, kMaxIndent);
      std::string marker(2 * depth, ' ');
      if (!lists_.empty() && lists_.back().ordered) {
        marker += std::to_string(++lists_.back().counter) + ". ";
      } else {
        marker += "* ";
      }
      w_.Raw(marker);
    }
    if (tag == kTd || tag == kTh) w_.Separator("\t");
    if (tag == kPre) ++pre_;
    if (tag == kNoscript || tag == kObject) w_.Mute(1);
  }

  void Leave(const Open& o) {
    Tag tag = o.tag;
    if (tag == kNoscript || tag == kObject) w_.Mute(-1);
    if (o.pending_break) w_.BlockBreak();
    if ((tag == kUl || tag == kOl) && !lists_.empty()) lists_.pop_back();
    if (tag == kPre) --pre_;
    if (Has(tag, kPara)) {
      w_.BlockBreak();
      w_.Newline();
    } else if (Has(tag, kBlock) || tag == kLi) {
      w_.BlockBreak();
    }
  }

  void CloseP() { PopTo(InScope(kP, kChainButtonScope)); }

  static bool AllSpace(std::string_view s) { return std::all_of(s.begin(), s.end(), IsHtmlSpace); }

  void Text(std::string_view s) {
    if (skip_tag_ != kOther) {
      // A noscript in the head holds only head elements; text ends it.
      if (!head_noscript_ || AllSpace(s)) return;
      skip_tag_ = kOther;
    }
    if (AllSpace(s)) {
      // White space between table parts is no text of the table.
      if (!stack_.empty() && Has(stack_.back().tag, kStruct) && stack_.back().tag != kTd &&
          stack_.back().tag != kTh && stack_.back().tag != kCaption) {
        return;
      }
    } else {
      in_head_ = false;
    }
    if (skip_lf_) {
      skip_lf_ = false;
      if (s.starts_with('\r')) s.remove_prefix(1);
      if (s.starts_with('\n')) s.remove_prefix(1);
    }
    if (!seen_content_) {
      for (char c : s) {
        if (!IsHtmlSpace(c)) {
          seen_content_ = true;
          break;
        }
      }
    }
    w_.Text(s, pre_ > 0);
  }

  // Start tag whose '>' was just read; `next` is the position after it.
  size_t StartTag(size_t next) {
    const Token& t = token_;
    skip_lf_ = false;
    if (skip_tag_ != kOther) {
      if (!SkippedStart()) return SkippedRaw(next);
    }
    seen_content_ = true;
    Tag tag = t.tag;
    if (in_select_) {
      // A select holds options only; other markup in it is dropped.
      if (tag == kSelect) {
        in_select_ = false;
        return next;
      }
      if (tag == kInput || tag == kKeygen || tag == kTextarea ||
          (Has(tag, kStruct) && last_[kChainStruct] >= 0)) {
        in_select_ = false;
      } else if (tag != kScript && tag != kTemplate) {
        return next;
      }
    }
    bool head_only = tag == kHtml || tag == kHead || tag == kMeta || tag == kLink ||
                     tag == kTitle || tag == kStyle || tag == kScript || tag == kNoscript ||
                     tag == kTemplate || tag == kBasefont || tag == kBgsound;
    bool in_head = in_head_;
    if (!head_only) in_head_ = false;
    switch (tag) {
      case kBr:
        w_.Newline();
        return next;
      case kHr:
        CloseP();
        w_.BlockBreak();
        w_.Raw("----");
        w_.BlockBreak();
        return next;
      case kImg:
      case kImage:
        if (t.has_alt && !t.alt.empty()) w_.Text(t.alt, false);
        return next;
      case kForm: {
        // Forms do not nest; a form inside a table outside its cells gives no line break.
        if (form_open_) return next;
        form_open_ = true;
        std::int32_t s = last_[kChainStruct];
        if (s >= 0 && stack_[s].tag != kTd && stack_[s].tag != kTh && stack_[s].tag != kCaption) {
          return next;
        }
        CloseP();
        w_.BlockBreak();
        return next;
      }
      case kSelect:
        in_select_ = true;
        return next;
      case kLi: {
        std::int32_t li = last_same_[kLi];
        if (li >= 0 && li > last_[kChainLiBarrier]) PopTo(li);
        CloseP();
        Push(kLi);
        return next;
      }
      case kDd:
      case kDt: {
        std::int32_t d = std::max(last_same_[kDd], last_same_[kDt]);
        if (d >= 0 && d > last_[kChainDdtBarrier]) PopTo(d);
        CloseP();
        Push(tag);
        return next;
      }
      case kH1:
      case kH2:
      case kH3:
      case kH4:
      case kH5:
      case kH6:
        CloseP();
        if (!stack_.empty() && Has(stack_.back().tag, kHeading) && open_inline_ == 0) Pop();
        Push(tag);
        return next;
      case kPre:
      case kListing:
        CloseP();
        Push(tag);
        skip_lf_ = true;
        return next;
      case kButton:
        PopTo(InScope(kButton, kChainScope));
        Push(kButton);
        return next;
      case kTable: {
        std::int32_t s = last_[kChainStruct];
        if (s >= 0 && stack_[s].tag != kTd && stack_[s].tag != kTh && stack_[s].tag != kCaption) {
          PopTo(last_same_[kTable]);  // a table start inside a table ends that one
        }
        if (!quirks_) CloseP();
        Push(kTable);
        return next;
      }
      case kCaption:
      case kCol:
      case kColgroup:
      case kTbody:
      case kThead:
      case kTfoot:
      case kTr:
      case kTd:
      case kTh:
        TableStart(tag);
        return next;
      case kTextarea: {
        size_t after;
        std::string_view raw = RawText(next, "textarea", &after);
        if (raw.starts_with('\r')) raw.remove_prefix(1);
        if (raw.starts_with('\n')) raw.remove_prefix(1);
        scratch_.clear();
        DecodeCharacters(raw, false, &scratch_);
        w_.Text(scratch_, true);
        return after;
      }
      case kXmp:
      case kNoembed:
      case kNoframes: {
        if (tag == kXmp) CloseP();
        size_t after;
        std::string_view raw =
            RawText(next, tag == kXmp ? "xmp" : (tag == kNoembed ? "noembed" : "noframes"), &after);
        Text(raw);
        return after;
      }
      case kPlaintext:
        CloseP();
        Text(in_.substr(next));
        return in_.size();
      case kScript:
      case kStyle:
      case kTitle:
      case kIframe:
        return SkipRaw(tag, next);
      case kNoscript:
        if (!in_head) {
          Push(kNoscript);
          return next;
        }
        [[fallthrough]];
      case kTemplate:
      case kMath:
      case kSvg:
        if ((tag == kSvg || tag == kMath) && t.self_closing) return next;
        head_noscript_ = tag == kNoscript && in_head;
        skip_tag_ = tag;
        skip_depth_ = 1;
        integration_ = 0;
        return next;
      default:
        break;
    }
    if (Has(tag, kClosesP)) CloseP();
    if (Has(tag, kTrack)) {
      Push(tag);
    } else if (!Has(tag, kVoid)) {
      ++open_inline_;
    }
    return next;
  }

  // A start tag inside skipped content. Returns true when it ends the skipping and is to be
  // handled as a start tag of its own.
  bool SkippedStart() {
    const Token& t = token_;
    if (InForeign()) {
      if (t.tag == skip_tag_ && !t.self_closing) ++skip_depth_;
      if (Has(t.tag, kIntegration) && !t.self_closing) ++integration_;
      if (integration_ == 0 && (Has(t.tag, kBreakout) || (t.tag == kFont && t.font_attr))) {
        skip_tag_ = kOther;
        return true;
      }
      return false;
    }
    if (head_noscript_ && t.tag != kLink && t.tag != kMeta && t.tag != kStyle &&
        t.tag != kNoscript && t.tag != kBasefont && t.tag != kBgsound) {
      skip_tag_ = kOther;
      return true;
    }
    if (t.tag == skip_tag_ && !head_noscript_) ++skip_depth_;
    return false;
  }

  // Raw text elements keep their meaning inside skipped HTML content (a "</object>" inside a
  // script does not end an object); SVG and MathML content has none.
  size_t SkippedRaw(size_t next) {
    if (InForeign()) return next;
    switch (token_.tag) {
      case kScript:
      case kStyle:
      case kTitle:
      case kIframe:
      case kTextarea:
      case kXmp:
      case kNoembed:
      case kNoframes:
        return SkipRaw(token_.tag, next);
      case kPlaintext:
        return in_.size();
      default:
        return next;
    }
  }

  size_t SkipRaw(Tag tag, size_t next) {
    std::string_view name;
    for (const auto& info : kTags) {
      if (info.tag == tag) name = info.name;
    }
    size_t after;
    RawText(next, name, &after);
    return after;
  }

  // Appends `raw` with its character references decoded and NUL replaced; references in an
  // attribute value follow the attribute rules of DecodeReference.
  void DecodeCharacters(std::string_view raw, bool in_attribute, std::string* out) {
    for (size_t i = 0; i < raw.size();) {
      char c = raw[i];
      if (c == '&') {
        size_t used = DecodeReference(raw.substr(i + 1), in_attribute, out);
        if (used == 0) out->push_back('&');
        i += 1 + used;
      } else if (c == '\0') {
        out->append(kReplacement);
        ++i;
      } else {
        out->push_back(c);
        ++i;
      }
    }
  }

  // Start tags of table parts, which open the parts they imply and close the ones they end.
  void TableStart(Tag tag) {
    for (int step = 0; step < 8; ++step) {
      std::int32_t s = last_[kChainStruct];
      if (s < 0) return;  // outside a table these tags mean nothing
      switch (stack_[s].tag) {
        case kTd:
        case kTh:
        case kCaption:
          PopTo(s);  // close the cell or caption, then look again
          continue;
        case kTr:
          if (tag == kTd || tag == kTh) {
            PopTo(s + 1);
            Push(tag);
            return;
          }
          PopTo(s);
          continue;
        case kTbody:
        case kThead:
        case kTfoot:
          PopTo(s + 1);
          if (tag == kTr || tag == kTd || tag == kTh) {
            Push(kTr);
            if (tag == kTr) return;
            continue;
          }
          PopTo(s);
          continue;
        case kTable:
          PopTo(s + 1);
          switch (tag) {
            case kCaption:
              Push(kCaption);
              return;
            case kCol:
            case kColgroup:
              return;
            case kTbody:
            case kThead:
            case kTfoot:
              Push(tag);
              return;
            default:
              Push(kTbody);
              continue;
          }
        default:
          return;
      }
    }
  }

  size_t EndTag(size_t next) {
    const Token& t = token_;
    Tag tag = t.tag;
    skip_lf_ = false;
    if (skip_tag_ != kOther) {
      if (tag == skip_tag_) {
        if (--skip_depth_ == 0) skip_tag_ = kOther;
        return next;
      }
      if (InForeign() && Has(tag, kIntegration) && integration_ > 0) {
        --integration_;
        return next;
      }
      // In SVG and MathML content, the end tag of an open element outside it closes it too.
      if (!InForeign() || integration_ > 0) return next;
      if (!Has(tag, kTrack) || InScope(tag, kChainScope) < 0) return next;
      skip_tag_ = kOther;
    }
    seen_content_ = true;
    if (in_select_) {
      if (tag != kSelect && !(Has(tag, kStruct) && last_[kChainStruct] >= 0)) return next;
      in_select_ = false;
      if (tag == kSelect) return next;
    }
    if (tag == kHead) in_head_ = false;
    switch (tag) {
      case kP:
        if (std::int32_t p = InScope(kP, kChainButtonScope); p >= 0) {
          PopTo(p);
        } else {
          // An end tag without its paragraph stands for an empty paragraph.
          w_.BlockBreak();
          w_.BlockBreak();
          w_.Newline();
        }
        return next;
      case kBr:
        w_.Newline();
        return next;
      case kLi:
        PopTo(InScope(kLi, kChainListScope));
        return next;
      case kH1:
      case kH2:
      case kH3:
      case kH4:
      case kH5:
      case kH6: {
        std::int32_t h = last_[kChainHeading];
        if (h >= 0 && h >= last_[kChainScope]) PopTo(h);
        return next;
      }
      case kTable:
      case kTbody:
      case kThead:
      case kTfoot:
      case kTr:
      case kTd:
      case kTh:
      case kCaption:
        PopTo(InScope(tag, kChainTableScope));
        return next;
      case kForm:
        form_open_ = false;
        return next;
      case kNoscript:
        // Like any end tag of an inline element, it does not reach past an open block.
        if (!stack_.empty() && stack_.back().tag == kNoscript) Pop();
        return next;
      default:
        if (Has(tag, kTrack)) {
          PopTo(InScope(tag, kChainScope));
        } else if (!Has(tag, kVoid) && open_inline_ > 0) {
          --open_inline_;
        }
        return next;
    }
  }

  struct List {
    bool ordered;
    int counter;
  };
  static constexpr size_t kMaxIndent = 32;

  std::string_view in_;
  TextWriter w_;
  Token token_;
  std::string scratch_;
  std::string run_;
  std::vector<Open> stack_;
  std::array<std::int32_t, kNumTags> last_same_;
  std::array<std::int32_t, kNumChains> last_;
  std::vector<List> lists_;
  int pre_ = 0;
  std::int32_t open_inline_ = 0;  // inline elements opened above the top of `stack_`
  Tag skip_tag_ = kOther;         // the element whose content is being dropped, if any
  int skip_depth_ = 0;
  int integration_ = 0;  // open HTML islands inside SVG or MathML content
  bool skip_lf_ = false;
  bool quirks_ = true;
  bool seen_content_ = false;
  bool seen_doctype_ = false;
  bool in_select_ = false;
  bool form_open_ = false;
  bool in_head_ = true;         // no body content yet
  bool head_noscript_ = false;  // the skipped noscript started in the head
};

}  // namespace

Result<std::string> HTMLToText(std::string_view html) {
  if (g_utf8_validate(html.data(), static_cast<gssize>(html.size()), nullptr)) {
    return Converter(html).Run();
  }
  char* valid = g_utf8_make_valid(html.data(), static_cast<gssize>(html.size()));
  std::string input = valid != nullptr ? valid : "";
  g_free(valid);
  return Converter(input).Run();
}

}  // namespace korvid::parser
