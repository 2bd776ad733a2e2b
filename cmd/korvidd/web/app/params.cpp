/*
 * Turns the text of path and query parameters into checked values, and bounds paging numbers.
 * Failures are reported by kind: identifiers give nullopt, domains and addresses an error code,
 * integers the caller's fallback, so a malformed number is not an error. ClampLimit and ClampPage
 * take numbers already read and do not touch the request.
 */
#include "cmd/korvidd/web/app/params.h"

#include <charconv>

#include "corekit/emailutils/emailutils.h"
#include "corekit/strings.h"

namespace korvid::web::app {

namespace {

std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so the end pointer is compared to
  // reject "12ab"; a number too large for 64 bits sets ec.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<HUID> ParamHUID(const Ctx& ctx) {
  auto [id, ok] = StringToHUID(ctx.req.Param("huid"));
  if (!ok) return std::nullopt;
  return id;
}

std::optional<AUID> ParamAUID(const Ctx& ctx) {
  auto [id, ok] = StringToAUID(ctx.req.Param("auid"));
  if (!ok) return std::nullopt;
  return id;
}

Result<std::string> ParamDomain(const Ctx& ctx, std::string_view name) {
  // Decoded before the check, so that IsDomain judges the text that is returned, not its escaped
  // form.
  const std::string domain = http::UrlDecode(ctx.req.Param(name), false);
  if (!emailutils::IsDomain(domain)) return Fail("INVALID_DOMAIN");
  return strings::Lower(domain);
}

Result<std::string> ParamEmail(const Ctx& ctx, std::string_view name) {
  // Trimmed again after decoding, because an escaped space ("%20") becomes a space only then.
  const std::string email =
      std::string(strings::Trim(http::UrlDecode(strings::Trim(ctx.req.Param(name)), false)));
  if (!emailutils::IsWholeEmail(email)) return Fail("INVALID_EMAIL_ADDRESS");
  return emailutils::ToLowerWithExt(email);
}

std::int64_t QueryInt(const Ctx& ctx, std::string_view name, std::int64_t fallback) {
  auto v = ctx.req.Query(name);
  if (!v) return fallback;
  return ParseInt(*v).value_or(fallback);
}

std::int64_t QueryLimit(const Ctx& ctx, std::int64_t fallback) {
  // The fallback 0 sends an absent or unreadable limit down the same path as zero and negative
  // ones.
  const std::int64_t limit = QueryInt(ctx, "limit", 0);
  if (limit > 0) return limit;
  return fallback > 0 ? fallback : 50;
}

Result<std::string> QueryDomain(const Ctx& ctx) {
  const std::string domain = strings::Lower(strings::Trim(ctx.req.Query("domain").value_or("")));
  if (!emailutils::IsDomain(domain)) return Fail("INVALID_EMAIL_DOMAIN");
  return domain;
}

Result<std::string> QueryParticipant(const Ctx& ctx) {
  const std::string address = ctx.req.Query("participant").value_or("");
  if (!emailutils::IsWholeEmail(address)) return Fail("INVALID_EMAIL");
  // Returned as sent, without the trimming and lower-casing of ParamEmail.
  return address;
}

std::int64_t ClampLimit(std::int64_t limit) {
  if (limit <= 0) return 50;
  return limit > kMaxPageSize ? kMaxPageSize : limit;
}

std::int64_t ClampPage(std::int64_t page, std::int64_t limit) {
  if (page < 1) return 1;
  // The index counts hits in 32 bits; no archive holds more messages than that.
  constexpr std::int64_t kMaxOffset = 0xFFFFFFFFLL;
  // A limit of zero or less counts as 1, which keeps the division below defined.
  const std::int64_t l = limit > 0 ? limit : 1;
  // Dividing avoids page * limit, which would overflow for a huge page. With limit 100, last is
  // 4294967295 / 100 = 42949672, whose first message has offset 4294967100.
  const std::int64_t last = kMaxOffset / l;
  return page > last ? last : page;
}

}  // namespace korvid::web::app
