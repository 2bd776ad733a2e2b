// Reading path and query parameters the way every handler does: identifiers parsed, domains and
// addresses checked before anything uses them, integers with their defaults. Errors are the
// message codes the pages show.
//
// The functions read the request only and may be called from the request's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/korvidd/web/app/context.h"
#include "corekit/error.h"
#include "internal/types/ids.h"

namespace korvid::web::app {

// The path parameter "huid" / "auid" as a decimal identifier; nullopt when it does not parse.
std::optional<HUID> ParamHUID(const Ctx& ctx);
std::optional<AUID> ParamAUID(const Ctx& ctx);

// The path parameter `name`, URL-unescaped, as a valid domain name in lower case;
// "INVALID_DOMAIN" otherwise.
Result<std::string> ParamDomain(const Ctx& ctx, std::string_view name = "domain");
// The path parameter `name`, trimmed and URL-unescaped, as a valid address: lower case except
// for a "+extension"; "INVALID_EMAIL_ADDRESS" otherwise.
Result<std::string> ParamEmail(const Ctx& ctx, std::string_view name = "email");

// The query parameter as an integer; `fallback` when absent or not a number.
std::int64_t QueryInt(const Ctx& ctx, std::string_view name, std::int64_t fallback);
// QueryInt("limit") when positive, else `fallback` (50 when that is not positive).
std::int64_t QueryLimit(const Ctx& ctx, std::int64_t fallback = 50);
// The query parameter "domain", trimmed and lower-cased; "INVALID_EMAIL_DOMAIN" when it is no
// valid domain name.
Result<std::string> QueryDomain(const Ctx& ctx);
// The query parameter "participant" when it is a valid address; "INVALID_EMAIL" otherwise.
Result<std::string> QueryParticipant(const Ctx& ctx);

// Result lists ask for at most this many messages per page, whatever the request says.
inline constexpr std::int64_t kMaxPageSize = 100;

// A page size the index is asked for: `limit` when positive (at most kMaxPageSize), else 50.
std::int64_t ClampLimit(std::int64_t limit);
// A page number from 1 whose first message stays addressable: below 1 becomes 1, and pages
// beyond what a 32-bit offset reaches become the last page reachable.
std::int64_t ClampPage(std::int64_t page, std::int64_t limit);

}  // namespace korvid::web::app
