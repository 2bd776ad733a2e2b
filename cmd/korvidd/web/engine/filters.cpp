// The built-in filters. Filters that produce markup or script text return SafeStrings whose
// every character that could end the surrounding context is escaped, so that their output is
// safe where a template puts it without a further `safe`.
#include <algorithm>
#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include "cmd/korvidd/web/engine/engine.h"

namespace korvid::web::engine {
namespace {

// The first argument or nullptr when the filter was called without one. Filters here read at most
// this one argument, so further ones are ignored without an error. The pointer refers into the
// caller's argument storage and must not be kept beyond the call.
const Value* Arg(Args args) { return args.empty() ? nullptr : &args.front(); }

// Applies f to ASCII bytes only. Bytes from 0x80 up belong to multi-byte UTF-8 characters and stay
// as they are, which also keeps negative char values away from the <cctype> functions passed in.
std::string AsciiMap(std::string s, int (*f)(int)) {
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x80) c = static_cast<char>(f(c));
  }
  return s;
}

// Escapes for a JavaScript string literal that may sit in a <script> or an attribute.
std::string EscapeJs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || std::string_view("\\'\"<>&=-`;").find(static_cast<char>(c)) !=
                        std::string_view::npos) {
      out += fmt::format("\\u{:04X}", c);
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029, which older JavaScript
      // engines treat as line ends inside a string literal. The two bytes after the first are
      // consumed here, so the loop must skip them.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Converts recursively, so nested lists and maps keep their shape. A kSafe text becomes an
// ordinary JSON string, and a kind without a case of its own, null included, becomes JSON null
// rather than an error.
nlohmann::json ToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      return v.as_bool();
    case Value::Kind::kInt:
      return v.as_int();
    case Value::Kind::kDouble:
      return v.as_double();
    case Value::Kind::kString:
    case Value::Kind::kSafe:
      return v.text();
    case Value::Kind::kList: {
      auto a = nlohmann::json::array();
      for (const auto& item : v.list()) a.push_back(ToJson(item));
      return a;
    }
    case Value::Kind::kMap: {
      auto o = nlohmann::json::object();
      for (const auto& [k, item] : v.map()) o[k] = ToJson(item);
      return o;
    }
    default:
      return nullptr;
  }
}

Result<std::int64_t> ToInt(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.as_int();
    case Value::Kind::kDouble:
      return static_cast<std::int64_t>(v.as_double());
    case Value::Kind::kBool:
      return v.as_bool() ? 1 : 0;
    case Value::Kind::kString:
    case Value::Kind::kSafe: {
      std::int64_t i = 0;
      const std::string& s = v.text();
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
      // The whole text must be the number. "12" passes; "12px", " 12", "+12", an empty text and a
      // number beyond 64 bits all fail.
      if (ec != std::errc() || p != s.data() + s.size()) return Fail("'{}' is no integer", s);
      return i;
    }
    case Value::Kind::kNull:
      return 0;
    default:
      return Fail("a {} is no integer", v.KindName());
  }
}

Result<double> ToFloat(const Value& v) {
  if (v.is_number()) return v.ToDouble();
  if (v.is_text()) {
    try {
      std::size_t used = 0;
      double d = std::stod(v.text(), &used);
      // std::stod stops at the first character it cannot use, so the count of used characters has
      // to match the length: "1.5" passes and "1.5kg" does not. Text without a number, or one out
      // of range, makes it throw; the handler swallows that and the common error below is
      // returned.
      if (used == v.text().size()) return d;
    } catch (const std::exception&) {
    }
    return Fail("'{}' is no number", v.text());
  }
  if (v.is_null()) return 0.0;
  return Fail("a {} is no number", v.KindName());
}

}  // namespace

// Works in one pass, so the & of an entity just written is not escaped again. A second call on the
// result would do so and turn &lt; into &amp;lt;, which is why callers check for kSafe first.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Builds the table anew on each call. The filters capture nothing and share no state; a failure
// travels back as the error of the Result.
Filters BuiltinFilters() {
  Filters f;
  // Only marks the text and escapes nothing, so the template vouches for the content.
  f["safe"] = [](const Value& in, Args) -> Result<Value> {
    if (in.kind() == Value::Kind::kSafe) return in;
    return Value::Safe(in.ToString());
  };
  f["escape"] = [](const Value& in, Args) -> Result<Value> {
    if (in.kind() == Value::Kind::kSafe) return in;
    return Value::Safe(EscapeHtml(in.ToString()));
  };
  // A copy of the filter, so this line has to come after `escape` is set.
  f["e"] = f["escape"];
  // For a value inside a JavaScript string literal, in a <script> block or an attribute.
  f["escapejs"] = [](const Value& in, Args) -> Result<Value> {
    // A kSafe value is escaped here too, because text that is fit for HTML may still contain a
    // quote or line break that ends a script string.
    return Value::Safe(EscapeJs(in.ToString()));
  };
  // The value as JSON for a <script> block or a single-quoted attribute: < > & ' are written
  // as \u escapes, so the text can neither end the script nor the attribute.
  f["json"] = [](const Value& in, Args) -> Result<Value> {
    // Compact output with non-ASCII text left as UTF-8. The replace handler puts U+FFFD in place
    // of invalid UTF-8, where the default handler would throw out of the filter.
    std::string s = ToJson(in).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    for (char c : s) {
      // These four characters are not part of JSON syntax and occur only inside strings, so
      // replacing them in the finished text keeps it valid and leaves the parsed value unchanged.
      if (c == '<' || c == '>' || c == '&' || c == '\'') {
        out += fmt::format("\\u{:04x}", static_cast<int>(c));
      } else {
        out += c;
      }
    }
    return Value::Safe(std::move(out));
  };
  f["default"] = [](const Value& in, Args args) -> Result<Value> {
    // Replaces whatever is not truthy, whereas `default_if_none` below replaces null alone and
    // lets an empty text through. Without an argument both give an empty text.
    if (in.Truthy()) return in;
    return Arg(args) ? *Arg(args) : Value("");
  };
  f["default_if_none"] = [](const Value& in, Args args) -> Result<Value> {
    if (!in.is_null()) return in;
    return Arg(args) ? *Arg(args) : Value("");
  };
  f["length"] = [](const Value& in, Args) -> Result<Value> {
    if (in.is_null()) return Value(0);
    std::int64_t n = in.Length();
    // A negative Length marks a kind that has none; null was already answered with 0 above.
    if (n < 0) return Fail("a {} has no length", in.KindName());
    return Value(n);
  };
  f["upper"] = [](const Value& in, Args) -> Result<Value> {
    return Value(AsciiMap(in.ToString(), [](int c) { return std::toupper(c); }));
  };
  f["lower"] = [](const Value& in, Args) -> Result<Value> {
    return Value(AsciiMap(in.ToString(), [](int c) { return std::tolower(c); }));
  };
  f["capfirst"] = [](const Value& in, Args) -> Result<Value> {
    std::string s = in.ToString();
    // Only the first byte is looked at, and only if it is ASCII; the rest keeps its case, unlike
    // in `title`.
    if (!s.empty() && static_cast<unsigned char>(s[0]) < 0x80) s[0] = static_cast<char>(std::toupper(s[0]));
    return Value(std::move(s));
  };
  f["title"] = [](const Value& in, Args) -> Result<Value> {
    std::string s = in.ToString();
    bool start = true;
    for (char& c : s) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        // A non-ASCII byte counts as part of a word, so the ASCII letter after it is not
        // capitalised.
        start = false;
        continue;
      }
      c = static_cast<char>(start ? std::toupper(c) : std::tolower(c));
      // A letter or digit continues the word and anything else starts a new one: "o'neil 2ND"
      // becomes "O'Neil 2nd".
      start = !std::isalnum(static_cast<unsigned char>(c));
    }
    return Value(std::move(s));
  };
  f["trim"] = [](const Value& in, Args) -> Result<Value> {
    std::string s = in.ToString();
    auto b = s.find_first_not_of(" \t\r\n");
    // Text of nothing but white space ends here, so the search from the end below is sure to find
    // a character. For "  ab " the first is at 2 and the last at 3, giving a length of 2.
    if (b == std::string::npos) return Value("");
    return Value(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
  };
  f["join"] = [](const Value& in, Args args) -> Result<Value> {
    if (in.is_null()) return Value("");
    if (in.kind() != Value::Kind::kList) return Fail("cannot join a {}", in.KindName());
    std::string sep = Arg(args) ? Arg(args)->ToString() : "";
    std::string out;
    for (std::size_t i = 0; i < in.list().size(); ++i) {
      // The separator goes between items only, so a list of one is returned without it.
      if (i) out += sep;
      out += in.list()[i].ToString();
    }
    return Value(std::move(out));
  };
  f["split"] = [](const Value& in, Args args) -> Result<Value> {
    std::string s = in.ToString();
    std::string sep = Arg(args) ? Arg(args)->ToString() : ",";
    Value::List out;
    // An empty text gives an empty list, not a list with one empty item. This is tested before the
    // separator, so it holds even when the separator is empty.
    if (s.empty()) return Value(std::move(out));
    // An empty separator would match at the same position again and again, and the loop below
    // would not end.
    if (sep.empty()) return Fail("empty separator");
    std::size_t pos = 0;
    while (true) {
      auto next = s.find(sep, pos);
      // At the last piece next is npos and the length is huge; substr cuts it to the end of the
      // text. Empty pieces are kept: "a,,b" gives "a", "" and "b".
      out.emplace_back(s.substr(pos, next - pos));
      if (next == std::string::npos) break;
      pos = next + sep.size();
    }
    return Value(std::move(out));
  };
  f["first"] = [](const Value& in, Args) -> Result<Value> {
    // An empty list gives the default Value, while an empty text stays a text.
    if (in.kind() == Value::Kind::kList) return in.list().empty() ? Value() : in.list().front();
    if (in.is_text()) return in.text().empty() ? Value("") : Value(in.text().substr(0, 1));
    return Value();
  };
  f["last"] = [](const Value& in, Args) -> Result<Value> {
    if (in.kind() == Value::Kind::kList) return in.list().empty() ? Value() : in.list().back();
    if (in.is_text()) return in.text().empty() ? Value("") : Value(in.text().substr(in.text().size() - 1));
    return Value();
  };
  // Percent-encodes everything but the unreserved characters of RFC 3986, for a query value
  // or a path segment.
  f["urlencode"] = [](const Value& in, Args) -> Result<Value> {
    std::string out;
    for (unsigned char c : in.ToString()) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        // Works byte by byte, so a multi-byte character becomes several escapes. A space becomes
        // %20 and a slash %2F, so pass single components, not a whole URL.
        out += fmt::format("%{:02X}", c);
      }
    }
    return Value(std::move(out));
  };
  f["truncatechars"] = [](const Value& in, Args args) -> Result<Value> {
    auto n = Arg(args) ? ToInt(*Arg(args)) : Result<std::int64_t>(Fail("needs a length"));
    if (!n) return std::unexpected(n.error());
    std::string s = in.ToString();
    // A value without a length reports a negative one and is returned whole, as is any text when
    // the limit is below 1.
    if (in.Length() <= *n || *n < 1) return Value(std::move(s));
    std::int64_t kept = 0;
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
      // Continuation bytes are skipped, so the cut falls only before the first byte of a
      // character. One place is reserved for the ellipsis: "abcdef" with 4 stops at index 3 and
      // gives "abc" plus the ellipsis.
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && kept++ == *n - 1) break;
    }
    return Value(s.substr(0, i) + "\u2026");
  };
  f["floatformat"] = [](const Value& in, Args args) -> Result<Value> {
    auto d = ToFloat(in);
    if (!d) return std::unexpected(d.error());
    auto places = Arg(args) ? ToInt(*Arg(args)) : Result<std::int64_t>(1);
    if (!places) return std::unexpected(places.error());
    // The clamp bounds the output whatever the template asks for: -3 gives no decimals, 50 gives
    // 20. Without an argument there is one.
    return Value(fmt::format("{:.{}f}", *d, std::clamp<std::int64_t>(*places, 0, 20)));
  };
  f["integer"] = [](const Value& in, Args) -> Result<Value> {
    auto i = ToInt(in);
    if (!i) return std::unexpected(i.error());
    return Value(*i);
  };
  f["float"] = [](const Value& in, Args) -> Result<Value> {
    auto d = ToFloat(in);
    if (!d) return std::unexpected(d.error());
    return Value(*d);
  };
  f["string"] = [](const Value& in, Args) -> Result<Value> { return Value(in.ToString()); };
  f["yesno"] = [](const Value& in, Args args) -> Result<Value> {
    std::string choices = Arg(args) ? Arg(args)->ToString() : "yes,no,maybe";
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (true) {
      auto next = choices.find(',', pos);
      parts.push_back(choices.substr(pos, next - pos));
      if (next == std::string::npos) break;
      pos = next + 1;
    }
    if (parts.size() < 2) return Fail("needs at least two choices");
    // Null is answered before the truth test. With only two choices it takes the second: "on,off"
    // gives "off". Choices after the third are ignored.
    if (in.is_null()) return Value(parts.size() > 2 ? parts[2] : parts[1]);
    return Value(in.Truthy() ? parts[0] : parts[1]);
  };
  f["add"] = [](const Value& in, Args args) -> Result<Value> {
    if (!Arg(args)) return Fail("needs a value");
    const Value& b = *Arg(args);
    if (in.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt) {
      std::int64_t r = 0;
      // Two integers stay an integer, and a sum that does not fit 64 bits is an error instead of a
      // wrapped number.
      if (__builtin_add_overflow(in.as_int(), b.as_int(), &r)) return Fail("integer overflow");
      return Value(r);
    }
    if (in.is_number() && b.is_number()) return Value(in.ToDouble() + b.ToDouble());
    // If either side is not a number, both are joined as text, so the text "1" plus 2 gives "12".
    return Value(in.ToString() + b.ToString());
  };
  // Line breaks as <br>; the text is escaped first unless it is already safe.
  f["linebreaksbr"] = [](const Value& in, Args) -> Result<Value> {
    // Escaping has to come before the <br> tags are inserted, or they would be escaped as well.
    std::string s = in.kind() == Value::Kind::kSafe ? in.text() : EscapeHtml(in.ToString());
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // The CR of a CRLF pair is dropped and the LF that follows writes the single <br>. A lone CR
      // is kept.
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
      if (s[i] == '\n') {
        out += "<br>";
      } else {
        out += s[i];
      }
    }
    return Value::Safe(std::move(out));
  };
  return f;
}

}  // namespace korvid::web::engine
