#include "cmd/korvidd/web/mailview/mailview.h"

#include <gmime/gmime.h>
#include <iconv.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>

#include "cmd/korvidd/web/mailview/html_view.h"
#include "cmd/korvidd/web/mailview/keywords.h"
#include "corekit/strings.h"
#include "internal/parser/mime.h"

namespace korvid::web::mailview {
namespace {

// What every document starts its head with: UTF-8, no referrer and no DNS look-up ahead of
// a click for the links, and links opening in a new browsing context (which the frame's
// sandbox lets escape it, without an opener).
constexpr std::string_view kHead =
    "<meta charset=\"utf-8\">"
    "<meta name=\"referrer\" content=\"no-referrer\">"
    "<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\">"
    "<base target=\"_blank\">";

constexpr std::string_view kTextStyle =
    "<style>body{margin:0;padding:12px 16px}"
    "pre{margin:0;white-space:pre-wrap;overflow-wrap:anywhere;"
    "font:14px/1.55 system-ui,-apple-system,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,"
    "\"Noto Sans\",\"Liberation Sans\",sans-serif}</style>";

// The bar's styles are marked important so that the message's own style sheet cannot hide it
// or dress it differently.
constexpr std::string_view kBarStyle =
    "all:initial!important;display:block!important;box-sizing:border-box!important;"
    "margin:0 0 8px!important;padding:8px 12px!important;background:#fff3cd!important;"
    "color:#664d03!important;border-bottom:1px solid #ffe69c!important;"
    "font:14px/1.4 system-ui,-apple-system,\"Segoe UI\",Roboto,Arial,sans-serif!important";
constexpr std::string_view kBarLinkStyle =
    "all:initial!important;display:inline!important;margin-left:8px!important;"
    "color:#0a58ca!important;text-decoration:underline!important;cursor:pointer!important;"
    "font:inherit!important;font-weight:600!important";

constexpr int kMaxDepth = 64;

// ---------------------------------------------------------------------------------------------
// Choosing the body

struct Body {
  GMimePart* part = nullptr;
  bool html = false;
};

bool IsAttachment(GMimeObject* obj) {
  const char* disposition = g_mime_object_get_disposition(obj);
  return disposition != nullptr && g_ascii_strcasecmp(disposition, "attachment") == 0;
}

Body PickBody(GMimeObject* obj, int depth) {
  if (obj == nullptr || depth > kMaxDepth) return {};
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    const int count = g_mime_multipart_get_count(mp);
    if (parser::PartMediaType(obj) == "multipart/alternative") {
      // The richest form is the last; of the forms shown here, HTML before plain text.
      Body html, text;
      for (int i = 0; i < count; ++i) {
        Body b = PickBody(g_mime_multipart_get_part(mp, i), depth + 1);
        if (b.part != nullptr) (b.html ? html : text) = b;
      }
      return html.part != nullptr ? html : text;
    }
    for (int i = 0; i < count; ++i) {
      Body b = PickBody(g_mime_multipart_get_part(mp, i), depth + 1);
      if (b.part != nullptr) return b;
    }
    return {};
  }
  // An attached message (message/rfc822) is no GMimePart, so it is never the body.
  if (!GMIME_IS_PART(obj) || IsAttachment(obj)) return {};
  std::string type = parser::PartMediaType(obj);
  if (type == "text/html") return {GMIME_PART(obj), true};
  if (type == "text/plain") return {GMIME_PART(obj), false};
  return {};
}

// ---------------------------------------------------------------------------------------------
// Character sets

bool IsUtf8(std::string_view s) {
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// `s` with each ill-formed UTF-8 sequence and each NUL replaced by U+FFFD.
std::string MakeValidUtf8(std::string s) {
  if (IsUtf8(s)) return s;
  std::unique_ptr<char, decltype(&g_free)> valid(
      g_utf8_make_valid(s.data(), static_cast<gssize>(s.size())), &g_free);
  return valid ? std::string(valid.get()) : std::string();
}

// The decoder browsers use for a label mail software writes: the superset that senders
// labelled with the narrower name really used.
std::string DecoderFor(std::string_view label) {
  static const std::map<std::string, std::string, std::less<>> kSupersets = {
      {"ascii", "WINDOWS-1252"},
      {"iso-8859-1", "WINDOWS-1252"},
      {"iso8859-1", "WINDOWS-1252"},
      {"iso_8859-1", "WINDOWS-1252"},
      {"latin1", "WINDOWS-1252"},
      {"l1", "WINDOWS-1252"},
      {"cp819", "WINDOWS-1252"},
      {"us-ascii", "WINDOWS-1252"},
      {"iso-8859-9", "WINDOWS-1254"},
      {"latin5", "WINDOWS-1254"},
      {"gb2312", "GB18030"},
      {"gbk", "GB18030"},
      {"x-gbk", "GB18030"},
      {"euc-cn", "GB18030"},
      {"cp936", "GB18030"},
      {"csgb2312", "GB18030"},
      {"ks_c_5601-1987", "CP949"},
      {"euc-kr", "CP949"},
      {"ks_c_5601", "CP949"},
      {"shift_jis", "CP932"},
      {"sjis", "CP932"},
      {"x-sjis", "CP932"},
      {"ms_kanji", "CP932"},
      {"windows-31j", "CP932"},
      {"big5", "BIG5-HKSCS"},
      {"x-x-big5", "BIG5-HKSCS"},
  };
  auto it = kSupersets.find(label);
  return it != kSupersets.end() ? it->second : std::string(label);
}

// `bytes` decoded from `charset` into valid UTF-8, each byte that cannot be read as U+FFFD.
// nullopt when there is no decoder for the charset.
std::optional<std::string> Decode(std::string_view bytes, const std::string& charset) {
  iconv_t cd = g_mime_iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buf[8192];
  for (;;) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t r = in_left > 0 ? iconv(cd, &in, &in_left, &o, &o_left)
                           : iconv(cd, nullptr, nullptr, &o, &o_left);  // end any shift state
    out.append(buf, static_cast<size_t>(o - buf));
    if (r == static_cast<size_t>(-1) && errno != E2BIG && in_left > 0) {
      out.append("\xEF\xBF\xBD");  // a sequence that cannot be read, or is cut off at the end
      ++in;
      --in_left;
      continue;
    }
    if (r == static_cast<size_t>(-1) && errno == E2BIG) continue;
    if (in_left == 0 && o == buf) break;
  }
  g_mime_iconv_close(cd);
  return MakeValidUtf8(std::move(out));
}

// The content of a text part as UTF-8. A missing, unknown or wrong charset does not stop it:
// text without a known charset is read as UTF-8 when it is that, else as windows-1252, and
// what cannot be read in the charset given becomes U+FFFD.
std::string ToUtf8(std::string bytes, std::string_view charset) {
  std::string label = strings::Lower(strings::Trim(charset, " \t\"'"));
  if (label == "utf-8" || label == "utf8") return MakeValidUtf8(std::move(bytes));
  if (label.empty() || label == "us-ascii" || label == "ascii") {
    if (IsUtf8(bytes)) return bytes;
    label = "windows-1252";
  }
  if (auto text = Decode(bytes, DecoderFor(label))) return std::move(*text);
  if (IsUtf8(bytes)) return bytes;
  if (auto text = Decode(bytes, "WINDOWS-1252")) return std::move(*text);
  return MakeValidUtf8(std::move(bytes));
}

// The charset an HTML body declares in its first bytes (<meta charset> or the content type
// of <meta http-equiv>), for a part whose header names none.
std::string DeclaredCharset(std::string_view html) {
  std::string_view head = html.substr(0, 2048);
  for (size_t p = 0; p + 7 < head.size(); ++p) {
    if (!strings::StartsWithFold(head.substr(p), "charset")) continue;
    size_t q = p + 7;
    while (q < head.size() && (head[q] == ' ' || head[q] == '\t')) ++q;
    if (q >= head.size() || head[q] != '=') continue;
    ++q;
    while (q < head.size() &&
           (head[q] == ' ' || head[q] == '\t' || head[q] == '"' || head[q] == '\'')) {
      ++q;
    }
    size_t end = q;
    while (end < head.size() && (g_ascii_isalnum(head[end]) || head[end] == '-' ||
                                 head[end] == '_' || head[end] == '.' || head[end] == ':')) {
      ++end;
    }
    if (end > q) return std::string(head.substr(q, end - q));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Images of the message's own parts

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && g_ascii_isxdigit(s[i + 1]) &&
        g_ascii_isxdigit(s[i + 2])) {
      out.push_back(
          static_cast<char>(g_ascii_xdigit_value(s[i + 1]) * 16 + g_ascii_xdigit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool IsTokenChar(char c) {
  return g_ascii_isalnum(c) || std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
}

// The image parts of one message by Content-ID, turned into data: URIs on demand within
// kMaxInlinedBytes for the whole document. Parts of attached messages are not the message's
// own and are left out.
class InlineImages {
 public:
  explicit InlineImages(GMimeObject* root) {
    std::vector<GMimeObject*> stack;
    if (root != nullptr) stack.push_back(root);
    while (!stack.empty()) {
      GMimeObject* obj = stack.back();
      stack.pop_back();
      if (GMIME_IS_MULTIPART(obj)) {
        GMimeMultipart* mp = GMIME_MULTIPART(obj);
        for (int i = g_mime_multipart_get_count(mp) - 1; i >= 0; --i) {
          if (GMimeObject* child = g_mime_multipart_get_part(mp, i)) stack.push_back(child);
        }
        continue;
      }
      if (!GMIME_IS_PART(obj)) continue;
      const char* id = g_mime_object_get_content_id(obj);
      if (id == nullptr || *id == '\0') continue;
      std::string type = parser::PartMediaType(obj);
      if (!type.starts_with("image/") || !std::all_of(type.begin() + 6, type.end(), IsTokenChar)) {
        continue;
      }
      by_id_.emplace(id, GMIME_PART(obj));
      by_folded_id_.emplace(strings::Lower(id), GMIME_PART(obj));
    }
  }

  std::optional<std::string> Resolve(std::string_view reference) {
    std::string id = PercentDecode(reference);
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    GMimePart* part = nullptr;
    if (auto it = by_id_.find(id); it != by_id_.end()) {
      part = it->second;
    } else if (auto f = by_folded_id_.find(strings::Lower(id)); f != by_folded_id_.end()) {
      part = f->second;
    }
    if (part == nullptr) return std::nullopt;
    auto cached = uris_.find(part);
    if (cached == uris_.end()) {
      std::string content = parser::PartContent(part);
      std::string uri;
      if (content.size() / 3 * 4 < kMaxInlinedBytes) {
        std::unique_ptr<char, decltype(&g_free)> b64(
            g_base64_encode(reinterpret_cast<const guchar*>(content.data()), content.size()),
            &g_free);
        uri = "data:" + parser::PartMediaType(GMIME_OBJECT(part)) + ";base64," + b64.get();
      }
      cached = uris_.emplace(part, std::move(uri)).first;
    }
    const std::string& uri = cached->second;
    if (uri.empty() || used_ + uri.size() > kMaxInlinedBytes) return std::nullopt;
    used_ += uri.size();
    return uri;
  }

 private:
  std::map<std::string, GMimePart*, std::less<>> by_id_, by_folded_id_;
  std::map<GMimePart*, std::string> uris_;
  size_t used_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Documents

std::string EmptyDocument() {
  std::string doc = "<!DOCTYPE html><html><head>";
  doc += kHead;
  doc += "</head><body></body></html>";
  return doc;
}

std::string TextDocument(std::string_view text, const KeywordMatcher& keywords) {
  std::string doc = "<!DOCTYPE html><html><head>";
  doc += kHead;
  doc += kTextStyle;
  doc += "</head><body><pre>";
  doc.reserve(doc.size() + text.size() + text.size() / 8 + 32);
  bool in_word = false;
  keywords.Mark(text, true, &in_word, &doc);
  doc += "</pre></body></html>";
  return doc;
}

void AppendRemoteBar(const Options& options, std::string* doc) {
  *doc += "<div role=\"status\" style=\"";
  *doc += kBarStyle;
  *doc += "\">";
  AppendEscaped(options.remote_notice, doc);
  *doc += "<a href=\"";
  AppendEscaped(options.remote_link, doc);
  *doc += "\" target=\"_self\" style=\"";
  *doc += kBarLinkStyle;
  *doc += "\">";
  AppendEscaped(options.remote_link_text, doc);
  *doc += "</a></div>";
}

bool IsSeparator(UChar32 c) {
  switch (c) {
    case '"':
    case '(':
    case ')':
    case 0x00AB:  // « »
    case 0x00BB:
    case 0x201C:  // “ ” „
    case 0x201D:
    case 0x201E:
      return true;
    default:
      return c < 0 || u_isUWhiteSpace(c) || c == 0x00A0;
  }
}

bool HasLetterOrDigit(std::string_view s) {
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c >= 0 && u_isalnum(c)) return true;
  }
  return false;
}

}  // namespace

Result<View> Render(std::string_view raw, const Options& options) {
  View view;
  KeywordMatcher keywords(options.keywords);
  auto envelope = parser::ReadEnvelope(raw);
  Body body;
  if (envelope) body = PickBody(envelope->root(), 0);
  if (body.part == nullptr) {
    view.html = EmptyDocument();
    return view;
  }
  std::string content = parser::PartContent(body.part);
  const char* charset =
      g_mime_object_get_content_type_parameter(GMIME_OBJECT(body.part), "charset");
  std::string label = charset != nullptr ? charset : "";
  if (!body.html) {
    view.html = TextDocument(ToUtf8(std::move(content), label), keywords);
    return view;
  }
  view.has_html_part = true;
  if (label.empty()) label = DeclaredCharset(content);
  std::string html = ToUtf8(std::move(content), label);
  InlineImages images(envelope->root());
  CidResolver resolve = [&images](std::string_view id) { return images.Resolve(id); };
  SanitizedHTML clean = SanitizeHTML(html, keywords, resolve);
  view.has_remote_content = clean.has_remote_content;

  std::string& doc = view.html;
  doc.reserve(clean.doctype.size() + kHead.size() + clean.body.size() + 1024);
  doc += clean.doctype;
  doc += kHead;
  if (view.has_remote_content && !options.allow_remote && !options.remote_link.empty()) {
    AppendRemoteBar(options, &doc);
  }
  doc += clean.body;
  return view;
}

std::string FrameContentSecurityPolicy(bool allow_remote) {
  std::string csp = "default-src 'none'; img-src data:";
  if (allow_remote) csp += " http: https:";
  csp +=
      "; style-src 'unsafe-inline' data:; font-src data:; form-action 'none'; base-uri 'none'; "
      "frame-ancestors 'self'; sandbox allow-popups allow-popups-to-escape-sandbox";
  return csp;
}

std::vector<std::string> KeywordTerms(std::string_view keyword) {
  static constexpr std::string_view kOperators[] = {"AND", "OR", "NOT", "XOR", "NEAR"};
  std::vector<std::string> terms;
  const auto n = static_cast<int32_t>(keyword.size());
  int32_t i = 0;
  while (i < n) {
    // One run of characters between separators.
    int32_t start = i, end = i;
    while (i < n) {
      UChar32 c;
      U8_NEXT(keyword.data(), i, n, c);
      if (IsSeparator(c)) break;
      end = i;
    }
    std::string_view word =
        keyword.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
    while (!word.empty() && (word.front() == '-' || word.front() == '+')) word.remove_prefix(1);
    while (!word.empty() && word.back() == '*') word.remove_suffix(1);
    if (word.empty() || std::ranges::find(kOperators, word) != std::end(kOperators)) continue;
    if (!HasLetterOrDigit(word)) continue;
    std::string lower;
    icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);
    if (std::ranges::find(terms, lower) == terms.end()) terms.push_back(std::move(lower));
  }
  return terms;
}

}  // namespace korvid::web::mailview
