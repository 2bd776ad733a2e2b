// Requests, responses, forms and cookies: everything of the HTTP layer that needs no socket.
#include "cmd/korvidd/web/http/http.h"

#include <algorithm>
#include <string>
#include <utility>

#include "corekit/strings.h"

namespace korvid::web::http {

namespace {

// Turns the raw parts of a request into paths, queries, cookies and form fields, and collects a
// response's status, headers and body. Request::ParseForm hands the body to ParseFormBody, which
// picks ParsePairs or MultipartReader by content type and fills a Form; the outcome is cached, so
// the body is read once. On the way out, the Send methods and Redirect each record one kind of
// body and mark the response as answered. Header text passes through HeaderClean, and SetCookie
// encodes so that Request::Cookie reads the same value back.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding that refuses a '%' not followed by two hex digits: a form body with one is
// malformed, where a query string in a link is taken as it comes (UrlDecode).
std::optional<std::string> DecodeStrict(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie within the text: "%4" fails here, while in "%4F" the last digit is at
      // i + 2 = 2, just inside the size of 3.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%4F" gives 4 * 16 + 15 = 79, the letter 'O'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step passes the '%'.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits "a=1&b=2" into decoded pairs; empty pieces ("a=1&&b") are skipped, a piece without
// '=' has an empty value. With `strict`, a bad percent escape fails the whole text.
std::optional<std::vector<std::pair<std::string, std::string>>> ParsePairs(std::string_view text,
                                                                           bool strict) {
  std::vector<std::pair<std::string, std::string>> out;
  // Splitting comes before decoding, so an encoded "%26" or "%3D" stays part of its name or value
  // and does not cut the pair.
  for (std::string_view piece : strings::Split(text, '&')) {
    if (piece.empty()) continue;
    // The first '=' divides the piece: "a=b=c" is the name "a" with the value "b=c". Without one,
    // the find result npos makes the whole piece the name.
    auto eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (strict) {
      auto k = DecodeStrict(key, true);
      auto v = DecodeStrict(value, true);
      // This is the one way to get no result, so a call without `strict` always returns a list.
      if (!k || !v) return std::nullopt;
      out.emplace_back(std::move(*k), std::move(*v));
    } else {
      out.emplace_back(UrlDecode(key, true), UrlDecode(value, true));
    }
  }
  return out;
}

// A header field value of the form `token; name=value; name="quoted"`: the first element in
// lower case and the parameters with lower-case names, quotes and backslash escapes removed.
struct ParamValue {
  // The first element, such as "form-data" or "multipart/form-data", in lower case so that callers
  // can compare it directly.
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;

  // `name` must be given in lower case, because the stored names are. If a parameter is repeated,
  // the first one counts.
  std::optional<std::string> Param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
};

// Walks the parameters with `i` on the ';' before the next one, and returns nothing if one is
// malformed. `form-data; name="a"` gives the value "form-data" and the pair name, a.
std::optional<ParamValue> ParseParamValue(std::string_view text) {
  auto skip_blanks = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    return i;
  };
  ParamValue out;
  // Without a ';' this is npos: the whole text becomes the value and the loop below does not run.
  std::size_t i = text.find(';');
  out.value = strings::Lower(strings::Trim(text.substr(0, i)));
  while (i < text.size()) {
    i = skip_blanks(i + 1);  // past ';'
    if (i == text.size()) break;
    // `i` already stands on the next ';', where the loop expects it, so "a;;b=1" reads as "a;b=1".
    if (text[i] == ';') continue;  // an empty parameter
    std::size_t eq = text.find('=', i);
    // An '=' beyond the next ';' belongs to a later parameter. In "a; b; c=1" the search from "b"
    // finds '=' at 7 but ';' at 4, so "b" has no value and the text is refused.
    if (eq == std::string_view::npos || eq > text.find(';', i)) return std::nullopt;
    std::string name = strings::Lower(strings::Trim(text.substr(i, eq - i)));
    if (name.empty()) return std::nullopt;
    i = skip_blanks(eq + 1);
    std::string value;
    if (i < text.size() && text[i] == '"') {
      bool closed = false;
      for (++i; i < text.size(); ++i) {
        // A backslash escapes only a quote or a backslash: browsers send Windows paths with
        // their backslashes as they are.
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
          // Steps onto the escaped character and keeps it without its backslash, so an escaped
          // quote does not end the value.
          value.push_back(text[++i]);
        } else if (text[i] == '"') {
          closed = true;
          break;
        } else {
          value.push_back(text[i]);
        }
      }
      if (!closed) return std::nullopt;
      i = skip_blanks(i + 1);
      // After the closing quote only blanks may come before the next ';' or the end, so
      // `name="a"b` is refused and not cut short.
      if (i < text.size() && text[i] != ';') return std::nullopt;
    } else {
      std::size_t end = text.find(';', i);
      value =
          std::string(strings::Trim(text.substr(i, end == std::string_view::npos ? end : end - i)));
      // For the last parameter this is npos, which ends the outer loop.
      i = end;
    }
    out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// A streaming reader of a multipart/form-data body (RFC 7578): the body arrives in pieces from
// the spool and only the part being read, plus a delimiter's length, is held besides the form.
class MultipartReader {
 public:
  explicit MultipartReader(std::string_view boundary, Form& form)
      : delimiter_("\r\n--" + std::string(boundary)), form_(form) {
    // The first delimiter may open the body without a line break before it.
    pending_ = "\r\n";
  }

  // Pieces may be cut anywhere, even within a delimiter or a header line: what cannot be decided
  // yet stays in pending_ until the next call.
  Status Feed(std::string_view piece) {
    pending_.append(piece);
    return Process();
  }

  // Call this after the last piece. A body that was cut off leaves the state short of kDone and is
  // refused, although the form may already hold its earlier parts.
  Status Finish() {
    if (state_ != State::kDone) return Fail("malformed multipart body: no closing boundary");
    return Ok();
  }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kDone };

  // Part headers larger than this are refused: a browser sends a few hundred bytes.
  static constexpr std::size_t kMaxPartHeaders = 16 * 1024;

  // Takes as many steps as the pending bytes allow. `break` leaves the switch and goes on in the
  // new state at once, since one piece can hold several parts; returning Ok means that more input
  // is needed.
  Status Process() {
    for (;;) {
      switch (state_) {
        case State::kPreamble: {
          auto pos = pending_.find(delimiter_);
          if (pos == std::string::npos) {
            KeepTail();
            return Ok();
          }
          // The delimiter goes together with all that came before it; text ahead of the first one
          // is no part of the form.
          pending_.erase(0, pos + delimiter_.size());
          state_ = State::kAfterDelimiter;
          break;
        }
        case State::kAfterDelimiter: {
          // Two bytes are needed to tell the closing "--" from the end of an ordinary delimiter's
          // line.
          if (pending_.size() < 2) return Ok();
          if (pending_.starts_with("--")) {
            state_ = State::kDone;
            pending_.clear();
            return Ok();
          }
          auto eol = pending_.find("\r\n");
          if (eol == std::string::npos) {
            // Keeps a line that never ends from piling up in pending_.
            if (pending_.size() > 1024) return Fail("malformed multipart body: bad boundary line");
            return Ok();
          }
          // Only transport padding may follow a delimiter on its line.
          if (!strings::Trim(std::string_view(pending_).substr(0, eol), " \t").empty()) {
            return Fail("malformed multipart body: bad boundary line");
          }
          pending_.erase(0, eol + 2);
          state_ = State::kHeaders;
          break;
        }
        case State::kHeaders: {
          std::size_t end, skip;
          // A blank line right after the delimiter means a part without headers. Searching for the
          // usual end would run on into the part's body, so this case is taken apart; StartPart
          // then refuses the part for its missing disposition.
          if (pending_.starts_with("\r\n")) {
            end = 0;
            skip = 2;
          } else {
            end = pending_.find("\r\n\r\n");
            skip = 4;
          }
          if (end == std::string::npos) {
            if (pending_.size() > kMaxPartHeaders) {
              return Fail("malformed multipart body: part headers too large");
            }
            return Ok();
          }
          // The check above covers headers still arriving; this one covers a block that became
          // complete within a single large piece.
          if (end > kMaxPartHeaders)
            return Fail("malformed multipart body: part headers too large");
          // StartPart gets a view into pending_, so the bytes are erased after it returns.
          if (auto st = StartPart(std::string_view(pending_).substr(0, end)); !st) return st;
          pending_.erase(0, end + skip);
          state_ = State::kBody;
          break;
        }
        case State::kBody: {
          auto pos = pending_.find(delimiter_);
          if (pos == std::string::npos) {
            // The end of the buffer may be the start of a delimiter and has to wait. With the
            // boundary "XY" the delimiter is 6 bytes long: of 20 pending bytes 15 go to the part
            // and 5 stay.
            std::size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
            Target().append(pending_, 0, pending_.size() - keep);
            pending_.erase(0, pending_.size() - keep);
            return Ok();
          }
          Target().append(pending_, 0, pos);
          // The delimiter begins with the line break before it, so that break does not end up in
          // the part's data.
          pending_.erase(0, pos + delimiter_.size());
          EndPart();
          state_ = State::kAfterDelimiter;
          break;
        }
        case State::kDone:
          pending_.clear();  // the epilogue is ignored
          return Ok();
      }
    }
  }

  // Keeps only the bytes that may still begin a delimiter.
  void KeepTail() {
    std::size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
    pending_.erase(0, pending_.size() - keep);
  }

  // Reads a part's header block and sets where its body goes: a new entry in form_.files or
  // value_. It must succeed before the state becomes kBody, because Target relies on in_file_ and
  // on that entry.
  Status StartPart(std::string_view block) {
    std::optional<ParamValue> disposition;
    std::string content_type;
    for (std::string_view line : strings::Split(block, '\n')) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) continue;
      auto colon = line.find(':');
      // A line that starts with a blank would continue the header before it; such folded headers
      // are refused like a line without a name.
      if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') {
        return Fail("malformed multipart body: bad part header");
      }
      std::string_view name = line.substr(0, colon);
      std::string_view value = strings::Trim(line.substr(colon + 1), strings::kBlanks);
      if (strings::EqualFold(name, "Content-Disposition")) {
        disposition = ParseParamValue(value);
        if (!disposition) return Fail("malformed multipart body: bad Content-Disposition");
      } else if (strings::EqualFold(name, "Content-Type")) {
        content_type = std::string(value);
      }
    }
    if (!disposition || disposition->value != "form-data") {
      return Fail("malformed multipart body: part without form-data disposition");
    }
    auto name = disposition->Param("name");
    if (!name) return Fail("malformed multipart body: part without a name");
    auto filename = disposition->Param("filename");
    current_name_ = std::move(*name);
    value_.clear();
    // Browsers send an empty filename for a file field with nothing chosen. Such a part counts as
    // a plain field and adds no file.
    in_file_ = filename && !filename->empty();
    if (in_file_) {
      form_.files.push_back(
          UploadedFile{current_name_, std::move(*filename), std::move(content_type), {}});
    }
    return Ok();
  }

  // Looked up afresh for each append, since the vector may move its entries when another file is
  // added.
  std::string& Target() { return in_file_ ? form_.files.back().data : value_; }

  // A file's data is already in place in the form, so only a plain field has to be stored here.
  void EndPart() {
    if (!in_file_) form_.values.emplace(std::move(current_name_), std::move(value_));
    current_name_.clear();
    value_.clear();
  }

  // Line break, two hyphens and the boundary: the form in which a delimiter appears between parts.
  const std::string delimiter_;
  Form& form_;
  State state_ = State::kPreamble;
  std::string pending_;  // received bytes not yet assigned to a part
  std::string current_name_;
  std::string value_;  // the value of the field being read
  // Chosen by StartPart for the current part and read by Target and EndPart.
  bool in_file_ = false;
};

// Fills a form from the body according to its content type. A missing, unreadable or different
// type gives an empty form and no error; an error means that the body claims to be a form but is
// malformed or could not be read.
Result<Form> ParseFormBody(const std::optional<std::string_view>& content_type,
                           const spool::Spool& body) {
  Form form;
  if (!content_type) return form;
  auto type = ParseParamValue(*content_type);
  if (!type) return form;
  if (type->value == "application/x-www-form-urlencoded") {
    auto text = body.ToString();
    if (!text) return Fail(text.error().Wrap("reading form body"));
    auto pairs = ParsePairs(*text, true);
    if (!pairs) return Fail("malformed form body: bad percent escape");
    // Repeated names are kept, which GetAll relies on.
    for (auto& [k, v] : *pairs) form.values.emplace(std::move(k), std::move(v));
    return form;
  }
  if (type->value == "multipart/form-data") {
    auto boundary = type->Param("boundary");
    // 70 characters is the longest boundary the multipart standard permits; it also bounds the
    // tail the reader holds back.
    if (!boundary || boundary->empty() || boundary->size() > 70) {
      return Fail("malformed multipart body: no valid boundary in Content-Type");
    }
    MultipartReader reader(*boundary, form);
    // An error from Feed is passed back through ForEachChunk and comes out here.
    if (auto st = body.ForEachChunk([&](std::string_view c) { return reader.Feed(c); }); !st) {
      return Fail(st.error());
    }
    if (auto st = reader.Finish(); !st) return Fail(st.error());
    return form;
  }
  return form;
}

// Characters RFC 6265 allows in a cookie value unquoted (cookie-octet), less '%', which is
// kept for the escapes below so that every value reads back as it was set.
bool IsCookieOctet(unsigned char c) {
  // The gaps in the ranges are the quote, the comma, the semicolon and the backslash; control
  // characters, the space and bytes above 0x7E lie outside them.
  return c == 0x21 || (c >= 0x23 && c <= 0x2B && c != 0x25) || (c >= 0x2D && c <= 0x3A) ||
         (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
}

// Characters of an HTTP token (RFC 9110): what a cookie name may hold.
bool IsTokenChar(unsigned char c) {
  // Shuts out control characters, the space, DEL and non-ASCII bytes; the list below adds the
  // separators, among them '=' and ';', which would end a cookie's name.
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

// Without line breaks and null bytes, text put into a header cannot begin a header line of its
// own: "a\r\nX: 1" becomes "aX: 1".
std::string HeaderClean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<std::string> Form::Get(std::string_view name) const {
  // An absent field gives no value, while a field sent empty gives an empty string.
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Form::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  // The range covers all entries with the name; it is empty, and so is the result, when there are
  // none.
  auto [lo, hi] = values.equal_range(name);
  for (auto it = lo; it != hi; ++it) out.push_back(it->second);
  return out;
}

const UploadedFile* Form::File(std::string_view name) const {
  for (const auto& f : files) {
    // The pointer leads into the form's own list and holds as long as the form does and no file is
    // added.
    if (f.field == name) return &f;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------

Request::Request(Init init) : init_(std::move(init)) {}

std::string_view Request::path() const {
  std::string_view t = init_.target;
  // Cuts at the first '?' or '#', so "/a?b#c" gives "/a"; with neither, the whole target is the
  // path. The view points into the request.
  return t.substr(0, t.find_first_of("?#"));
}

std::string_view Request::raw_query() const {
  std::string_view t = init_.target;
  // The fragment goes first, so that a '?' within it starts no query: "/a#b?c" has none.
  t = t.substr(0, t.find('#'));
  auto q = t.find('?');
  if (q == std::string_view::npos) return {};
  return t.substr(q + 1);
}

std::vector<std::pair<std::string, std::string>> Request::QueryPairs() const {
  // Taking the result unchecked is sound because ParsePairs gives up on a bad escape in strict
  // mode alone.
  return *ParsePairs(raw_query(), false);
}

std::optional<std::string> Request::Query(std::string_view name) const {
  for (auto& [k, v] : QueryPairs()) {
    // The pairs are a fresh copy made for this call, so the value can be moved out. The first of
    // several equal names counts.
    if (k == name) return std::move(v);
  }
  return std::nullopt;
}

std::vector<std::string> Request::QueryAll(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : QueryPairs()) {
    if (k == name) out.push_back(std::move(v));
  }
  return out;
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : init_.headers) {
    if (strings::EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& [k, v] : init_.headers) {
    if (!strings::EqualFold(k, "Cookie")) continue;
    for (std::string_view pair : strings::Split(v, ';')) {
      pair = strings::Trim(pair, strings::kBlanks);
      auto eq = pair.find('=');
      // Cookie names are compared with case, unlike the header's name above. A pair without '=' is
      // passed over.
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      // The length check keeps a value that is one lone quote from counting as both the opening
      // and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // '+' is not a space here: SetCookie leaves a '+' as it is.
      return UrlDecode(value, false);
    }
  }
  return std::nullopt;
}

Result<const Form*> Request::ParseForm() {
  // A failed parse is cached as well, so a second call gives the same error without reading the
  // body again. The returned pointer leads into this cache and must not outlive the request.
  if (!form_) form_ = ParseFormBody(Header("Content-Type"), init_.body);
  if (!*form_) return Fail(form_->error());
  return &form_->value();
}

std::optional<std::string> Request::FormValue(std::string_view name) {
  auto form = ParseForm();
  // A malformed form looks the same as an absent field here; callers that have to tell them apart
  // use ParseForm.
  if (!form) return std::nullopt;
  return (*form)->Get(name);
}

std::string Request::Param(std::string_view name) const {
  // An unknown name gives an empty string, which cannot be told from a parameter that is empty.
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

// ---------------------------------------------------------------------------------------------

void Response::SetHeader(std::string_view name, std::string_view value) {
  std::string n = HeaderClean(name);
  std::string v = HeaderClean(value);
  bool replaced = false;
  // The first header of that name takes the new value in its place and any others are erased, so
  // exactly one is left. With no match it is added at the end.
  for (auto it = headers_.begin(); it != headers_.end();) {
    if (!strings::EqualFold(it->first, n)) {
      ++it;
    } else if (!replaced) {
      it->first = n;
      it->second = v;
      replaced = true;
      ++it;
    } else {
      it = headers_.erase(it);
    }
  }
  if (!replaced) headers_.emplace_back(std::move(n), std::move(v));
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  // Adds a line even if the name is already there, which Set-Cookie needs: each cookie has a
  // header of its own.
  headers_.emplace_back(HeaderClean(name), HeaderClean(value));
}

std::optional<std::string_view> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (strings::EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Response::SetCookie(const Cookie& cookie) {
  // The name keeps only token characters and the value is percent-encoded outside the
  // cookie-octets, so that neither can end the pair and add an attribute of its own.
  std::string line;
  for (char c : cookie.name) {
    if (IsTokenChar(static_cast<unsigned char>(c))) line.push_back(c);
  }
  line.push_back('=');
  for (char c : cookie.value) {
    auto u = static_cast<unsigned char>(c);
    if (IsCookieOctet(u)) {
      line.push_back(c);
    } else {
      // A value "a b;" is written as "a%20b%3B", and '%' itself as "%25".
      line += fmt::format("%{:02X}", u);
    }
  }
  std::string path;
  for (char c : cookie.path) {
    auto u = static_cast<unsigned char>(c);
    // A ';' would start a new attribute, so it is dropped together with control characters.
    if (u >= 0x20 && u != 0x7F && c != ';') path.push_back(c);
  }
  if (!path.empty()) line += "; Path=" + path;
  // Without a max_age neither attribute is written, and the browser keeps the cookie for its
  // session. Zero or less deletes it; the date in the past serves clients that know only Expires.
  if (cookie.max_age) {
    if (*cookie.max_age > 0) {
      line += fmt::format("; Max-Age={}", *cookie.max_age);
    } else {
      line += "; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
    }
  }
  if (cookie.http_only) line += "; HttpOnly";
  if (cookie.secure) line += "; Secure";
  // Writes the standard spelling whatever the case given; another text adds no attribute.
  for (std::string_view s : {"Strict", "Lax", "None"}) {
    if (strings::EqualFold(cookie.same_site, s)) line += fmt::format("; SameSite={}", s);
  }
  // A later setting of the same cookie in one response replaces the earlier one.
  const std::string prefix = line.substr(0, line.find('=') + 1);
  std::erase_if(headers_, [&](const auto& h) {
    return strings::EqualFold(h.first, "Set-Cookie") && h.second.starts_with(prefix);
  });
  AddHeader("Set-Cookie", line);
}

// The status is left as it was, so a handler can set it before or after.
void Response::Send(std::string body, std::string_view content_type) {
  body_ = std::move(body);
  SetHeader("Content-Type", content_type);
  kind_ = Kind::kBuffer;
  answered_ = true;
}

void Response::Redirect(std::string_view location, int status) {
  status_ = status;
  SetHeader("Location", location);
  // Drops a body that was set earlier, while other headers such as Set-Cookie stay and go out with
  // the redirect.
  body_.clear();
  kind_ = Kind::kBuffer;
  answered_ = true;
}

void Response::SendFile(std::string path, std::string_view content_type) {
  // Only the path is recorded; nothing is opened here, so a missing file does not show at this
  // point.
  file_path_ = std::move(path);
  SetHeader("Content-Type", content_type);
  body_.clear();
  kind_ = Kind::kFile;
  answered_ = true;
}

void Response::SendProducer(BodyProducer producer, std::string_view content_type) {
  // The producer is stored and not called here, so whatever it captures must live until the body
  // is produced.
  producer_ = std::move(producer);
  SetHeader("Content-Type", content_type);
  body_.clear();
  kind_ = Kind::kProducer;
  answered_ = true;
}

void Response::SendEventStream(EventStream stream) {
  stream_ = std::move(stream);
  SetHeader("Content-Type", "text/event-stream");
  // An event stream is live, so caches must not answer with an earlier copy.
  SetHeader("Cache-Control", "no-cache");
  body_.clear();
  kind_ = Kind::kEventStream;
  answered_ = true;
}

// ---------------------------------------------------------------------------------------------

std::string UrlDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An incomplete or invalid escape falls through and is kept as plain text: "100%" and "%zz"
    // come out unchanged, where DecodeStrict would give up.
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c == '+' && plus_is_space ? ' ' : c);
  }
  return out;
}

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The unsigned value is needed for the shift below: a negative char would give a negative
    // index into kHex.
    auto u = static_cast<unsigned char>(c);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    // All other bytes are escaped one by one, so a space becomes "%20" and not '+', and UrlDecode
    // restores the text with either setting for '+'.
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

}  // namespace korvid::web::http
