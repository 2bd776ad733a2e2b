// The session functions of a request: the caller's Session record read once per request from
// the session store, and saved, renewed, re-keyed or destroyed with the session cookie set to
// match.
//
// The session cookie is "session_id": HttpOnly, SameSite=Strict, Secure when the request came
// over TLS, valid for the session's lifetime and renewed with every save.
#pragma once

#include "cmd/korvidd/web/app/context.h"

namespace korvid::web::app {

// The caller's record, with the per-request fields (client address, "msg", default language,
// version) filled in. Loads the session on the first call of the request.
Result<session::Session> GetSession(Ctx& ctx);
// Stores `record` as the caller's session and saves it (a fresh 1-hour expiry, the cookie).
Status SetSession(Ctx& ctx, const session::Session& record);
// Saves the caller's session unchanged, renewing its expiry; a new session with nothing in it
// is not written (a visitor who never signs in leaves no row behind).
Status UpdateLastAccessTime(Ctx& ctx);
// Gives the caller's session a new identifier (at login), keeping nothing of the old row.
Status RegenerateSession(Ctx& ctx);
// Deletes the caller's session and expires its cookie.
Status DestroySession(Ctx& ctx);
// Ends every session of the user `username`. With `keep_own` the caller's own session stays
// signed in, moved to a new identifier (so that no copy of the old one serves) and saved;
// without, a caller of that user is logged out from the next request on.
Status EndSessionsOf(Ctx& ctx, std::string_view username, bool keep_own);
Status SetLanguage(Ctx& ctx, std::string_view code);
Status SetTimezone(Ctx& ctx, std::string_view name);
// A record holding only the "csrf_token" cookie, the client address and "msg": for requests
// that have no session attached.
session::Session NewDefaultSession(const Ctx& ctx);
// The request value "sess", else NewDefaultSession.
session::Session LocalsSession(const Ctx& ctx);

}  // namespace korvid::web::app
