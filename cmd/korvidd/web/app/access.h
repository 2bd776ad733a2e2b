// The access rules placed before handlers, and the API token check of the "/api" group.
//
// A rule either lets the request through (true) or answers it itself (false): a redirect to
// "/?msg=LOGIN_REQUIRED" for a caller who is not logged in, "/?msg=PERMISSION_DENIED" (after a
// warning in the log) for one who is but may not, or the JSON forms of AdminRequiredJson and
// APITokenRequired. A session that cannot be read is an error (status 500).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/korvidd/web/app/context.h"
#include "cmd/korvidd/web/app/routes.h"

namespace korvid::web::app {

Result<bool> CheckAccess(Ctx& ctx, Access rule);

// Whether `ip` (a peer address without port) is a loopback address: 127.0.0.0/8, ::1, or
// 127.0.0.0/8 mapped into IPv6.
bool IsLoopbackAddress(std::string_view ip);

// Whether the caller may read the message `huid`, and why: auditors always ("auditor"), end
// users where their own address took part ("participant"), nobody else (administrators
// included). An index error is returned as it is.
struct Authorization {
  bool allowed = false;
  std::string user;
  std::string reason;
};
Result<Authorization> CheckAccessAuthorization(Ctx& ctx, std::string_view huid);

// Whose messages the caller searches: empty for auditors (the whole archive), the end user's
// own address for end users; nullopt for anyone else, who may search nothing.
std::optional<std::string> OwnerOf(const session::Session& s);

}  // namespace korvid::web::app
