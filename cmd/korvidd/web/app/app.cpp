/*
 * Takes a request from the first header to the counted answer. Handle wraps HandleRequest, which
 * tries brand and static files first and otherwise runs Chain around Dispatch. Dispatch fills the
 * Ctx in a fixed order (session, settings, CSRF token), because the access rules and handlers run
 * by RunRoute read what earlier steps stored there. A step that answers the request itself ends
 * the chain with Ok, while a returned error becomes a plain-text 500. The route tables are filled
 * in the constructor and only read afterwards; the cached settings view is the one state that
 * requests change, under its mutex.
 */
#include "cmd/korvidd/web/app/app.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "cmd/korvidd/metrics/counters.h"
#include "cmd/korvidd/web/app/access.h"
#include "cmd/korvidd/web/app/access_log.h"
#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/app/session_ctx.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "internal/backends/core.h"

namespace korvid::web::app {

namespace {

using strings::StartsWithFold;

void SetSecurityHeaders(http::Response& res) {
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("X-Frame-Options", "DENY");
  res.SetHeader("Content-Security-Policy", kContentSecurityPolicy);
  res.SetHeader("Referrer-Policy", "same-origin");
}

// The character after the prefix must be a slash or the end: "/static" and "/STATIC/x" match,
// "/statics" does not.
bool UnderPrefix(std::string_view path, std::string_view prefix) {
  return StartsWithFold(path, prefix) &&
         (path.size() == prefix.size() || path[prefix.size()] == '/');
}

bool ContainsFold(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (strings::EqualFold(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

bool SafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// The settings as templates see them: every key but the secrets.
engine::Value SettingsValue(const settings::Settings& s) {
  // With exceptions turned off, unreadable JSON yields a discarded value, which is no object, so
  // templates then see an empty map.
  nlohmann::json j = nlohmann::json::parse(settings::ToJSON(s), nullptr, false);
  if (!j.is_object()) return engine::Value(engine::Value::Map{});
  for (auto it = j.begin(); it != j.end();) {
    const std::string key = strings::Lower(it.key());
    if (key.find("password") != std::string::npos || key.find("secret") != std::string::npos ||
        key.find("token") != std::string::npos) {
      it = j.erase(it);
    } else {
      ++it;
    }
  }
  return engine::Value::FromJson(j);
}

// Where a request that failed the CSRF check goes back to: its own path (never another host)
// with the query sorted by name and "msg" set to `code`.
std::string CsrfFailureTarget(const http::Request& req, std::string_view code) {
  std::string_view path = req.path();
  // Browsers read "//host" as an address on another host and may treat a backslash like a slash,
  // so such paths fall back to "/".
  if (path.empty() || path[0] != '/' || path.starts_with("//") ||
      path.find('\\') != std::string_view::npos) {
    path = "/";
  }
  auto pairs = req.QueryPairs();
  std::erase_if(pairs, [](const auto& p) { return p.first == "msg"; });
  pairs.emplace_back("msg", std::string(code));
  // Stable, so that repeated names keep their order: "/search?b=2&a=1&msg=OLD" comes back as
  // "/search?a=1&b=2&msg=" followed by `code`.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out(path);
  char sep = '?';
  for (const auto& [k, v] : pairs) {
    out += sep;
    out += http::UrlEncode(k);
    out += '=';
    out += http::UrlEncode(v);
    sep = '&';
  }
  return out;
}

void SendCsrfCookie(Ctx& ctx, const std::string& token) {
  http::Cookie c;
  c.name = std::string(session::kCsrfCookie);
  c.value = token;
  c.max_age = std::chrono::duration_cast<std::chrono::seconds>(session::kCsrfLifetime).count();
  c.http_only = true;
  // Secure only over TLS, since a browser would not send a Secure cookie back over plain HTTP and
  // every form would then fail the check.
  c.secure = ctx.req.tls();
  c.same_site = "Strict";
  ctx.res.SetCookie(c);
}

// A session of a local account that was deleted, deactivated or given another role since it
// signed in counts as logged out.
Result<bool> AccountStillValid(const Ctx& ctx, const session::Session& s) {
  // Only sessions with the admin or auditor flag are looked up; end users and callers not logged
  // in pass without a query. When both flags are set, the account must still be "admin".
  if (s.Username.empty() || s.IsEndUser || !(s.IsAdmin || s.IsAuditor)) return true;
  auto account = ctx.deps.core->AccountProfile(s.Username);
  if (!account) {
    // Only this error means the account is gone. Any other is passed on, so that a failing store
    // leads to "/500" instead of logging people out.
    if (account.error().Is("INVALID_ACCOUNT")) return false;
    return Fail(account.error());
  }
  if (!account->Active) return false;
  return s.IsAdmin ? account->Role == "admin" : account->Role == "auditor";
}

}  // namespace

// `deps` is already moved from when static_files_ is built, so that reads deps_, which works
// because deps_ is declared first. Each Bound points at its route table entry, so the tables must
// outlive the App. A route without a handler is still added and gets an empty one, which RunRoute
// answers with NotImplemented.
App::App(Deps deps, HandlerMap handlers)
    : deps_(std::move(deps)), handlers_(std::move(handlers)), static_files_(deps_.static_files) {
  for (const RouteEntry& r : WebRoutes()) {
    auto h = handlers_.find(r.name);
    web_routes_.Add(std::string(r.method), r.path,
                    Bound{&r, h == handlers_.end() ? Handler{} : h->second});
  }
  for (const RouteEntry& r : APIRoutes()) {
    auto h = handlers_.find(r.name);
    api_routes_.Add(std::string(r.method), r.path,
                    Bound{&r, h == handlers_.end() ? Handler{} : h->second});
  }
}

void App::Handle(http::Request& req, http::Response& res) const {
  HandleRequest(req, res);
  // Counted after HandleRequest returns, when the status is final; brand and static files are
  // counted too.
  if (deps_.counters) deps_.counters->WebRequest(res.status());
}

void App::HandleRequest(http::Request& req, http::Response& res) const {
  SetSecurityHeaders(res);
  const std::string_view path = req.path();
  if (StartsWithFold(path, "/brand/")) {
    if (ServeBrandFile(req, res, deps_.brand_dir, path.substr(7))) return;
  }
  if (UnderPrefix(path, "/static")) {
    // "/static/" has 8 characters, so both "/static" and "/static/" give an empty path, which
    // lists the top folder.
    const std::string_view rel = path.size() > 8 ? path.substr(8) : std::string_view{};
    if (static_files_.Serve(req, res, rel)) return;
  }

  // The steady clock measures the latency because the system clock may be adjusted while the
  // request runs.
  const auto started = std::chrono::steady_clock::now();
  Ctx ctx(req, res, deps_);
  Chain(ctx);
  // Only a default: a handler that set its own Cache-Control keeps it.
  if (!res.Header("Cache-Control")) res.SetHeader("Cache-Control", "no-store");
  if (deps_.access_log) {
    deps_.access_log(AccessLogLine(std::chrono::system_clock::now(), req.client_ip(), res.status(),
                                   req.method(), path, std::chrono::steady_clock::now() - started));
  }
}

void App::Chain(Ctx& ctx) const {
  try {
    if (auto s = Dispatch(ctx); !s) {
      ctx.res.SetStatus(500);
      ctx.res.Send(s.error().message(), "text/plain; charset=utf-8");
    }
  } catch (const std::exception& e) {
    logger::Error("panic: url={}, err={}\n", logger::Esc{ctx.req.target()}, e.what());
    ctx.res.SetStatus(302);
    Redirect(ctx, "/500");
  }
}

Status App::Dispatch(Ctx& ctx) const {
  // Session renewal: its failures are ignored here and met again when "sess" is read.
  (void)UpdateLastAccessTime(ctx);

  auto sess = GetSession(ctx);
  if (!sess) {
    Redirect(ctx, "/500");
    return Ok();
  }
  auto valid = AccountStillValid(ctx, *sess);
  if (!valid) {
    Redirect(ctx, "/500");
    return Ok();
  }
  if (!*valid) {
    (void)DestroySession(ctx);
    // Read again so that the record of the invalid account is not the one attached to the request.
    sess = GetSession(ctx);
    if (!sess) {
      Redirect(ctx, "/500");
      return Ok();
    }
  }
  ctx.sess = std::move(*sess);

  auto settings = deps_.settings->Get();
  if (!settings) {
    Redirect(ctx, "/500");
    return Ok();
  }
  ctx.settings_value = SettingsValueOf(*settings);
  ctx.settings = std::move(*settings);

  const std::string_view path = ctx.req.path();
  if (ContainsFold(ctx.req.target(), "/ssr/") && !ctx.sess->IsLogged) {
    SSRHXRedirect(ctx, "/?msg=LOGIN_REQUIRED");
    return Ok();
  }

  if (UnderPrefix(path, "/api")) {
    auto pass = CheckAccess(ctx, Access::kApiToken);
    if (!pass) return Fail(pass.error());
    if (!*pass) return Ok();
    // A path that matches no API route falls through to the web routes and the CSRF check, and
    // ends at PAGE_NOT_FOUND if nothing matches there either.
    if (auto m = api_routes_.Find(ctx.req.method(), path)) return RunRoute(ctx, *m);
  }

  auto route = web_routes_.Find(ctx.req.method(), path);
  // Routes for programs carry no form and get no cookie.
  if (route && route->value->entry->access == Access::kLocalOrApiToken) {
    return RunRoute(ctx, *route);
  }

  auto csrf = CheckCsrf(ctx);
  if (!csrf) return Fail(csrf.error());
  if (!*csrf) return Ok();
  ctx.sess->CsrfToken = ctx.csrf_token;

  if (route) return RunRoute(ctx, *route);

  Redirect(ctx, "/?msg=PAGE_NOT_FOUND");
  return Ok();
}

engine::Value App::SettingsValueOf(const settings::Settings& s) const {
  {
    std::lock_guard<std::mutex> lock(settings_mu_);
    // On the first call settings_seen_ is empty and equals no record, so the view is built. The
    // conversion below runs without the lock so that other requests need not wait; two requests
    // may both convert, and the later one's result stays.
    if (settings_seen_ == s) return settings_value_;
  }
  engine::Value value = SettingsValue(s);
  std::lock_guard<std::mutex> lock(settings_mu_);
  settings_seen_ = s;
  settings_value_ = value;
  return value;
}

Status App::RunRoute(Ctx& ctx, const Router<Bound>::Match& m) const {
  ctx.req.SetParams(m.params);
  const Bound& b = *m.value;
  // Dispatch has already checked the token for the API group, so that rule is not run a second
  // time.
  if (b.entry->access != Access::kApiToken) {
    auto pass = CheckAccess(ctx, b.entry->access);
    if (!pass) return Fail(pass.error());
    if (!*pass) return Ok();
  }
  if (!b.handler) return NotImplemented(ctx);
  return b.handler(ctx);
}

Result<bool> App::CheckCsrf(Ctx& ctx) const {
  const auto cookie = ctx.req.Cookie(session::kCsrfCookie);
  // Safe methods are not checked; they obtain the token for the cookie they sent, and the cookie
  // is sent again each time, which restarts its lifetime.
  if (SafeMethod(ctx.req.method())) {
    auto token = deps_.csrf->TokenFor(cookie);
    if (!token) {
      logger::Debug("Error in CSRF middleware: {}, {}", logger::Esc{ctx.req.target()},
                    token.error());
      Redirect(ctx, CsrfFailureTarget(ctx.req, "INTERNAL_SERVER_ERROR"));
      return false;
    }
    ctx.csrf_token = *token;
    SendCsrfCookie(ctx, ctx.csrf_token);
    return true;
  }
  // A form field, or for requests whose body is no form (htmx DELETE, JSON) the header.
  std::optional<std::string> submitted;
  if (auto h = ctx.req.Header("X-CSRF-Token"); h && !h->empty()) {
    submitted = std::string(*h);
  } else {
    submitted = ctx.req.FormValue(session::kCsrfField);
  }
  auto ok = deps_.csrf->Check(cookie, submitted);
  if (!ok) {
    logger::Debug("Error in CSRF middleware: {}, {}", logger::Esc{ctx.req.target()}, ok.error());
    Redirect(ctx, CsrfFailureTarget(ctx.req, "INTERNAL_SERVER_ERROR"));
    return false;
  }
  if (!*ok) {
    Redirect(ctx, CsrfFailureTarget(ctx.req, "MISSING_CSRF_TOKEN"));
    return false;
  }
  // The submitted token matched, so the page that answers this request can put the same token into
  // its forms.
  ctx.csrf_token = *cookie;
  return true;
}

}  // namespace korvid::web::app
