/*
 * Builds the registry through which templates reach the daemon's own filters, functions and
 * constants. Functions check their argument count first, convert numbers through a shared helper
 * and report failure as the error of a Result. Option values are copied into the globals or into
 * the lambdas that need them, so the options may be destroyed once the registry is built. Search
 * forms take the longest path: JSON text is filtered key by key, read into a form and then turned
 * into a map for the template.
 */
#include "cmd/korvidd/web/engine/functions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "corekit/emailutils/emailutils.h"
#include "corekit/timeutils/timeutils.h"
#include "internal/forms/search_form.h"
#include "internal/fts/marks.h"

namespace korvid::web::engine {
namespace {

// Longest list `range` builds and longest text `repeat_string` builds: a template mistake
// must not exhaust the memory of the daemon.
constexpr std::int64_t kMaxRange = 1'000'000;
constexpr std::int64_t kMaxRepeatBytes = 1 << 20;

// Demands the exact count. The functions index their arguments without a further check, so this
// call has to come before the first a[0].
Status Arity(Args args, std::size_t n) {
  if (args.size() != n) return Fail("takes {} arguments, got {}", n, args.size());
  return Ok();
}

Result<std::int64_t> Int(const Value& v) {
  if (v.kind() == Value::Kind::kInt) return v.as_int();
  // The limit lies just under 2^63, about 9.223e18, so the cast below cannot overflow; NaN and
  // infinity are refused too. Fractions are cut toward zero and null counts as 0. Text is an error
  // here, so callers that accept it handle it first.
  if (v.kind() == Value::Kind::kDouble && std::isfinite(v.as_double()) &&
      std::abs(v.as_double()) < 9.2e18) {
    return static_cast<std::int64_t>(v.as_double());
  }
  if (v.is_null()) return 0;
  return Fail("a {} is no integer", v.KindName());
}

// Sets every key listed here, whatever the request contained, so a page can read any of them
// without testing for it.
Value SearchFormValue(const forms::SearchForm& f) {
  return Value::MakeMap({
      {"Keyword", f.Keyword},
      {"MatchType", f.MatchType},
      {"SortByDateAsc", f.SortByDateAsc},
      {"Limit", f.Limit},
      {"Page", f.Page},
      {"Sender", f.Sender},
      {"Recipient", f.Recipient},
      {"HasAttachment", f.HasAttachment},
      {"HasAttachmentExcel", f.HasAttachmentExcel},
      {"HasAttachmentWord", f.HasAttachmentWord},
      {"HasAttachmentPDF", f.HasAttachmentPDF},
      {"HasAttachmentImage", f.HasAttachmentImage},
      {"HasAttachmentTxt", f.HasAttachmentTxt},
      {"HasAttachmentArchive", f.HasAttachmentArchive},
      {"DateStart", f.DateStart},
      {"DateEnd", f.DateEnd},
      {"Timezone", f.Timezone},
  });
}

// Keeps every key whose value reads on its own, so that one bad value leaves the rest.
forms::SearchForm ParseSearchForm(std::string_view text) {
  // With exceptions turned off, broken JSON comes back as a discarded value, and the result is a
  // default form.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  nlohmann::json usable = nlohmann::json::object();
  for (std::string_view key : forms::SearchForm::Keys()) {
    auto it = j.find(std::string(key));
    if (it == j.end()) continue;
    // The double braces make an object with one member, so the key is tried by itself. Keys that
    // are not in Keys() are not copied.
    nlohmann::json one = {{std::string(key), *it}};
    if (forms::SearchForm::FromJSON(one)) usable[std::string(key)] = *it;
  }
  // The accepted keys are read once more together; should that fail, the default form is returned.
  return forms::SearchForm::FromJSON(usable).value_or(forms::SearchForm{});
}

}  // namespace

std::string FileSizeFormat(std::int64_t bytes) {
  // INT64_MIN has no positive counterpart and negating it would overflow, so INT64_MAX stands in
  // for it.
  if (bytes < 0) return "-" + FileSizeFormat(bytes == INT64_MIN ? INT64_MAX : -bytes);
  // Single-digit byte counts are printed whole; the last step would write 9 as "9.0 B".
  if (bytes < 10) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int e = 0;
  double scaled = static_cast<double>(bytes);
  // The bound on e keeps the index within the seven units.
  while (scaled >= 1024 && e < 6) {
    scaled /= 1024;
    ++e;
  }
  // Rounds to one decimal before the format is chosen. 1536 gives 1.5 and "1.5 KiB"; 10189 is
  // 9.9502 KiB, rounds to 10.0 and so prints as "10 KiB", not "10.0 KiB".
  double val = std::floor(scaled * 10 + 0.5) / 10;
  return val < 10 ? fmt::format("{:.1f} {}", val, kUnits[e])
                  : fmt::format("{:.0f} {}", val, kUnits[e]);
}

Registry KorvidRegistry(const KorvidOptions& options) {
  Registry r;
  r.filters["filesizeformat"] = [](const Value& in, Args) -> Result<Value> {
    if (in.is_text()) {
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(in.text().data(), in.text().data() + in.text().size(), n);
      // A size given as text must be a number from start to end: "1024" gives "1.0 KiB", "1024 B"
      // is an error.
      if (ec != std::errc() || p != in.text().data() + in.text().size()) {
        return Fail("'{}' is no byte count", in.text());
      }
      return Value(FileSizeFormat(n));
    }
    auto n = Int(in);
    if (!n) return std::unexpected(n.error());
    return Value(FileSizeFormat(*n));
  };

  // A value of a search result as HTML: escaped, with only the highlight marks of this run
  // turned into <mark>. The one way pages print mail-derived text that may carry marks.
  r.filters["highlight"] =
      [marks = fts::Marks{options.highlight_mark_before, options.highlight_mark_after}](
          const Value& in, Args) -> Result<Value> {
    // With either mark empty there is nothing to search for, so the text is only escaped.
    if (marks.before.empty() || marks.after.empty()) {
      return Value::Safe(fts::EscapeHTML(in.ToString()));
    }
    return Value::Safe(fts::HighlightedHTML(in.ToString(), marks));
  };

  auto& g = r.globals;
  g["format_timestamp"] = Value::Fn([](Args a) -> Result<Value> {
    if (auto s = Arity(a, 3); !s) return std::unexpected(s.error());
    timeutils::TimestampValue v;
    // Text is handed on as it stands because Int would refuse it; other values must convert to an
    // integer, with null becoming 0.
    if (a[0].is_text()) {
      v = a[0].text();
    } else {
      auto n = Int(a[0]);
      if (!n) return std::unexpected(n.error());
      v = *n;
    }
    return Value(timeutils::FormatTimestamp(v, a[1].ToString(), a[2].ToString()));
  });
  g["get_int_from_map"] = Value::Fn([](Args a) -> Result<Value> {
    if (auto s = Arity(a, 2); !s) return std::unexpected(s.error());
    Value v = a[0].Get(a[1].ToString());
    // Anything not stored as an integer gives 0, a double included, so pages can calculate with
    // the result.
    return v.kind() == Value::Kind::kInt ? v : Value(0);
  });
  g["get_domain_stats_from_map"] =
      Value::Fn([empty = options.empty_domain_stats](Args a) -> Result<Value> {
        if (auto s = Arity(a, 2); !s) return std::unexpected(s.error());
        std::string domain = a[1].ToString();
        if (a[0].kind() == Value::Kind::kMap) {
          // A record that is found is returned unchanged, without setting "Domain".
          if (auto it = a[0].map().find(domain); it != a[0].map().end()) return it->second;
        }
        // Works on a copy, so the captured record stays the same for later and concurrent calls.
        Value::Map record = empty.kind() == Value::Kind::kMap ? empty.map() : Value::Map{};
        record["Domain"] = domain;
        return Value(std::move(record));
      });
  g["get_mailbox_stats_in_email"] =
      Value::Fn([empty = options.empty_mailbox_stats](Args a) -> Result<Value> {
        if (auto s = Arity(a, 2); !s) return std::unexpected(s.error());
        if (a[0].kind() == Value::Kind::kList) {
          std::string address = a[1].ToString();
          for (const auto& record : a[0].list()) {
            Value email = record.Get("Email");
            // The first record whose address matches byte for byte wins, so letter case matters.
            // Unlike the domain look-up, a miss returns the empty record without the address in
            // it.
            if (email.is_text() && email.text() == address) return record;
          }
        }
        return empty;
      });
  g["extract_user_from_email"] = Value::Fn([](Args a) -> Result<Value> {
    if (auto s = Arity(a, 1); !s) return std::unexpected(s.error());
    std::string address = a[0].ToString();
    // Cuts at the first @. Without one, find gives npos and the whole text is returned.
    return Value(address.substr(0, address.find('@')));
  });
  g["js_lib_version"] = Value::Fn([](Args a) -> Result<Value> {
    if (auto s = Arity(a, 0); !s) return std::unexpected(s.error());
    return Value(kJsLibVersion);
  });
  g["is_builtin_user"] = Value::Fn([](Args a) -> Result<Value> {
    if (auto s = Arity(a, 1); !s) return std::unexpected(s.error());
    // The comparison is exact: "Admin" gives false, and so does a value that is not text.
    return Value(a[0].is_text() && (a[0].text() == "admin" || a[0].text() == "auditor"));
  });
  // Message codes travel in the query string, so a page prints one verbatim only when it
  // has this form; anything else came from a hand-made or forged address.
  g["is_message_code"] = Value::Fn([](Args a) -> Result<Value> {
    if (auto s = Arity(a, 1); !s) return std::unexpected(s.error());
    // The empty text is refused here because all_of is true for an empty range. Digits and lower
    // case fail below, so "SAVE_2" is no code.
    if (!a[0].is_text() || a[0].text().empty()) return Value(false);
    return Value(std::ranges::all_of(a[0].text(),
                                     [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }));
  });
  g["is_ip"] = Value::Fn([](Args a) -> Result<Value> {
    if (auto s = Arity(a, 1); !s) return std::unexpected(s.error());
    return Value(a[0].is_text() && emailutils::IsIP(a[0].text()));
  });
  g["range"] = Value::Fn([](Args a) -> Result<Value> {
    if (auto s = Arity(a, 2); !s) return std::unexpected(s.error());
    auto from = Int(a[0]);
    if (!from) return std::unexpected(from.error());
    auto to = Int(a[1]);
    if (!to) return std::unexpected(to.error());
    Value::List out;
    // Both ends belong to the range: 1 to 3 gives 1, 2, 3. An end before the start gives an empty
    // list, not an error.
    if (*to < *from) return Value(std::move(out));
    // Since both ends count, a difference of 999,999 already makes 1,000,000 numbers, the most
    // allowed; hence >= and not >.
    if (*to - *from >= kMaxRange || *to - *from < 0) {
      return Fail("range of more than {} numbers", kMaxRange);
    }
    for (std::int64_t i = *from; i <= *to; ++i) out.emplace_back(i);
    return Value(std::move(out));
  });
  g["percentage"] = Value::Fn([](Args a) -> Result<Value> {
    if (auto s = Arity(a, 2); !s) return std::unexpected(s.error());
    if (!a[0].is_number() || !a[1].is_number()) return Fail("needs two numbers");
    double part = a[0].ToDouble(), whole = a[1].ToDouble();
    // Avoids dividing by zero. The result is text in both cases: "0" here, while 1 of 3 gives
    // "33.33".
    if (part == 0 || whole == 0) return Value("0");
    return Value(fmt::format("{:.2f}", part / whole * 100));
  });
  g["repeat_string"] = Value::Fn([](Args a) -> Result<Value> {
    if (auto s = Arity(a, 2); !s) return std::unexpected(s.error());
    auto n = Int(a[1]);
    if (!n) return std::unexpected(n.error());
    std::string text = a[0].ToString();
    if (*n <= 0 || text.empty()) return Value("");
    // Dividing the limit avoids a product that could overflow, and the line above ensures the size
    // is not zero. A text of 3 bytes may be repeated 349,525 times.
    if (*n > kMaxRepeatBytes / static_cast<std::int64_t>(text.size())) {
      return Fail("text of more than {} bytes", kMaxRepeatBytes);
    }
    std::string out;
    out.reserve(text.size() * static_cast<std::size_t>(*n));
    for (std::int64_t i = 0; i < *n; ++i) out += text;
    return Value(std::move(out));
  });
  g["parse_search_form"] = Value::Fn([](Args a) -> Result<Value> {
    if (auto s = Arity(a, 1); !s) return std::unexpected(s.error());
    // Bad text is no error for the template, which then gets the values of a default form.
    return SearchFormValue(ParseSearchForm(a[0].ToString()));
  });

  g["homepath"] = options.home_path;
  Value::List admins(options.admin_emails.begin(), options.admin_emails.end());
  g["admin_emails"] = Value(std::move(admins));
  g["default_time_format"] = kDefaultTimeFormat;
  g["default_timezone"] = kDefaultTimezone;
  // The same marks that the `highlight` filter captured, exposed as plain values.
  g["fts_highlight_mark_before"] = options.highlight_mark_before;
  g["fts_highlight_mark_after"] = options.highlight_mark_after;
  g["hostinfo"] = options.hostinfo;
  g["archiving_storage_dir"] = options.archiving_storage_dir;
  return r;
}

}  // namespace korvid::web::engine
