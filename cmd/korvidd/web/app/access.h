// The access rules placed before handlers, and the API token check of the "/api" group.
//
// A rule either lets the request through (true) or answers it itself (false): a redirect to
// "/?msg=LOGIN_REQUIRED" for a caller who is not logged in, "/?msg=PERMISSION_DENIED" (after a
// warning in the log) for one who is but may not, or the JSON forms of AdminRequiredJson and
// APITokenRequired. A session that cannot be read is an error (status 500).
#pragma once

#include "cmd/korvidd/web/app/context.h"
#include "cmd/korvidd/web/app/routes.h"

namespace korvid::web::app {

Result<bool> CheckAccess(Ctx& ctx, Access rule);

}  // namespace korvid::web::app
