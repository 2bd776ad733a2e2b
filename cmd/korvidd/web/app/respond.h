// The answers every handler shares: redirects that carry a message code, the JSON envelope
// ("_success", "_msg", "html", "data"), fragments and whole pages rendered with the request
// values, and the HX-Redirect that moves a whole page from a fragment request.
//
// All functions answer through ctx.res and are called on the request's own thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "cmd/korvidd/web/app/context.h"

namespace korvid::web::app {

// Message codes are upper-case words; anything else in a "msg" parameter is not a code.
bool IsMessageCode(std::string_view text);

// `path` with "msg=<code>" appended ("?" or "&"), the code URL-encoded; `path` alone when the
// code is empty.
std::string WithMessage(std::string_view path, std::string_view code);

// Where a signed-in caller starts: "/search" for auditors and end users, "/dashboard" for
// everyone else.
std::string_view HomeOf(const session::Session& s);

// A 302 to `location`, or for an htmx request status 200 with "HX-Redirect", so that the page
// moves instead of swapping the target into a fragment.
void Redirect(Ctx& ctx, std::string_view location);
// Redirect(WithMessage(path, code)).
void RedirectWithError(Ctx& ctx, std::string_view path, std::string_view code);
// A settings section's answer to its own form: a 303 to its fragment `path` with the message
// code, also for htmx, whose request follows it and swaps the fragment into the section's pane
// (an HX-Redirect would move the whole page to the bare fragment).
void RedirectSection(Ctx& ctx, std::string_view path, std::string_view code);
// Status 200, an empty body and "HX-Redirect: <url>".
void SSRHXRedirect(Ctx& ctx, std::string_view url);

// {"_success": false, "_msg": <text>}, status 200.
void JSONError(Ctx& ctx, std::string_view text);
// `values` with "_success": true (and "_msg" when given), status 200.
void JSONSuccessMap(Ctx& ctx, nlohmann::json values, std::string_view text = {});

// The values a template sees for this request: "sess", "settings", "csrf_token", then `values`
// (which may replace them).
engine::Value::Map TemplateValues(const Ctx& ctx, engine::Value::Map values = {});
// Renders a template with the request values into a string.
Result<std::string> RenderToString(const Ctx& ctx, std::string_view name,
                                   engine::Value::Map values = {});
// Renders a whole page or a fragment as the HTML answer (status as set, 200 by default).
Status Render(Ctx& ctx, std::string_view name, engine::Value::Map values = {});

// "snippets/ssr_msg" with "msg" = `text`.
Status SSRMsg(Ctx& ctx, std::string_view text);
// "snippets/ssr_error" with "err" = `text`.
Status SSRError(Ctx& ctx, std::string_view text);
// {"_success": true|false, "html": <"snippets/ssr_msg" with msg>} plus `values`.
Status JSONMsg(Ctx& ctx, bool success, std::string_view text, nlohmann::json values);

// A route whose handler comes with a later part of the program: 501 with a JSON error for
// fragment, API and state-changing requests, a page otherwise.
Status NotImplemented(Ctx& ctx);

}  // namespace korvid::web::app
