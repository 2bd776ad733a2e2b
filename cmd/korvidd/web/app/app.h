// App: the web application as one request handler: the middleware chain in its fixed order, the
// "/api" group, the routes with their access rules, and the page for everything else.
//
//   1. static files: "/brand", then "/static" (no session, no access log)
//   2. the access log          3. recovery from a failing handler (redirect to "/500")
//   4. session renewal          5. "sess"       6. "settings"
//   7. the login check of fragment paths ("/ssr/": HX-Redirect)
//   8. the "/api" group behind its token check (no CSRF token needed)
//   9. the CSRF check of state-changing methods   10. "csrf_token" into "sess"
//  11. the web routes          12. "/?msg=PAGE_NOT_FOUND"
//
// Routes for programs (Access::kLocalOrApiToken, such as /metrics) are taken before step 9:
// they need no CSRF token and are given no cookie. Every answer is counted by status in
// Deps::counters.
//
// Every response carries the security headers (no sniffing, no framing, a Content-Security-
// Policy that allows only this origin). Pages are never cached by the browser.
//
// Thread-safety: built once at start-up, then Handle runs concurrently for any number of
// requests; each call keeps its state in its own Ctx. The template view of the settings is
// shared between requests behind a mutex.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "cmd/korvidd/web/app/assets.h"
#include "cmd/korvidd/web/app/context.h"
#include "cmd/korvidd/web/app/router.h"
#include "cmd/korvidd/web/app/routes.h"

namespace korvid::web::app {

// The policy every response is sent with.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'self'; "
    "img-src 'self' data:; font-src 'self'; connect-src 'self'; frame-ancestors 'none'; "
    "form-action 'self'; base-uri 'self'; object-src 'none'";

class App {
 public:
  // `handlers` binds handler names of the route table; routes left unbound answer 501.
  App(Deps deps, HandlerMap handlers);

  void Handle(http::Request& req, http::Response& res) const;

  // Whether a route's handler is bound (false: it answers 501).
  bool IsBound(std::string_view name) const { return handlers_.contains(name); }

 private:
  struct Bound {
    const RouteEntry* entry;
    Handler handler;  // empty: not built yet
  };

  // Handle without counting the answer.
  void HandleRequest(http::Request& req, http::Response& res) const;
  void Chain(Ctx& ctx) const;
  // Steps 4 to 12; true when the request was answered.
  Status Dispatch(Ctx& ctx) const;
  Status RunRoute(Ctx& ctx, const Router<Bound>::Match& m) const;
  // Step 9; false when it answered.
  Result<bool> CheckCsrf(Ctx& ctx) const;
  // The settings as templates see them. Built again only when the record differs from the one
  // seen last: the conversion, through the record's JSON form, cost a quarter of the CPU time
  // of the sign-in page when it ran for every request.
  engine::Value SettingsValueOf(const settings::Settings& s) const;

  Deps deps_;
  HandlerMap handlers_;
  Router<Bound> web_routes_;
  Router<Bound> api_routes_;
  StaticFiles static_files_;

  mutable std::mutex settings_mu_;  // guards settings_seen_ and settings_value_
  mutable std::optional<settings::Settings> settings_seen_;
  mutable engine::Value settings_value_;
};

}  // namespace korvid::web::app
