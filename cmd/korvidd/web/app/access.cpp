/*
 * Decides whether a request may reach its handler. CheckAccess maps a rule to a page check, which
 * redirects, or to a JSON or token check, which answers in the form its client expects. True lets
 * the request go on, false means the response is already written, and an error is left for the
 * caller to answer. CheckAccessAuthorization and OwnerOf write no response: they tell the caller
 * what the session's user may see.
 */
#include "cmd/korvidd/web/app/access.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/app/session_ctx.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "internal/backends/core.h"
#include "internal/fts/searcher.h"

namespace korvid::web::app {

namespace {

constexpr std::string_view kLoginRequired = "/?msg=LOGIN_REQUIRED";
constexpr std::string_view kPermissionDenied = "/?msg=PERMISSION_DENIED";

// The user name and the request target come from outside, so both are escaped before they enter
// the log.
void LogPermissionDenied(const Ctx& ctx, const session::Session& s) {
  logger::Warn("Unauthorized access: username={}, ip={}, uri={}", logger::Esc{s.Username},
               ctx.req.client_ip(), logger::Esc{ctx.req.target()});
}

// A page rule: `allowed` decides for a logged-in caller.
template <typename Allowed>
Result<bool> PageRule(Ctx& ctx, Allowed allowed) {
  // A session that cannot be read is an error for the caller, not a redirect to the login page.
  auto s = GetSession(ctx);
  if (!s) return Fail(s.error());
  if (!s->IsLogged) {
    Redirect(ctx, kLoginRequired);
    return false;
  }
  if (!allowed(*s)) {
    LogPermissionDenied(ctx, *s);
    Redirect(ctx, kPermissionDenied);
    return false;
  }
  return true;
}

// The JSON counterpart of PageRule: even a session failure is answered here, so a script gets a
// JSON error for it.
Result<bool> AdminJson(Ctx& ctx) {
  auto s = GetSession(ctx);
  if (!s) {
    JSONError(ctx, "INTERNAL_SERVER_ERROR");
    return false;
  }
  if (!s->IsLogged) {
    JSONError(ctx, "LOGIN_REQUIRED");
    return false;
  }
  if (!s->IsAdmin) {
    LogPermissionDenied(ctx, *s);
    JSONError(ctx, "PERMISSION_DENIED");
    return false;
  }
  return true;
}

// The comparison is case-sensitive, and a method not listed, such as POST, counts as a state
// change.
bool SafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// An administrator's browser may read through the API without a token; a state change from a
// browser needs the page's CSRF token as well, so that another site cannot make one.
bool AdminBrowserMayPass(Ctx& ctx, const session::Session& s) {
  if (!s.IsLogged || !s.IsAdmin) return false;
  if (SafeMethod(ctx.req.method())) return true;
  auto cookie = ctx.req.Cookie(session::kCsrfCookie);
  std::optional<std::string> submitted;
  // The form field is read just when the header is absent; a header that is present but empty is
  // still the one checked.
  if (auto h = ctx.req.Header("X-CSRF-Token")) {
    submitted = std::string(*h);
  } else {
    submitted = ctx.req.FormValue(session::kCsrfField);
  }
  auto ok = ctx.deps.csrf->Check(cookie, submitted);
  // A check that fails with an error refuses the browser, the same as a mismatch.
  return ok && *ok;
}

Result<bool> APIToken(Ctx& ctx) {
  // Looks at a session already loaded into the context and does not load one. A browser that does
  // not pass may still present a token.
  if (ctx.sess && AdminBrowserMayPass(ctx, *ctx.sess)) return true;
  const std::string token(strings::Trim(ctx.req.Header("X-Korvid-API-Token").value_or("")));
  if (token.empty()) {
    JSONError(ctx, "INVALID_API_TOKEN");
    return false;
  }
  auto found = ctx.deps.core->GetAPIToken(token);
  // The lookup has three outcomes: an error, no such token, or a token whose account must still be
  // active.
  if (!found) {
    JSONError(ctx, found.error().message());
    return false;
  }
  if (!*found) {
    JSONError(ctx, "INVALID_API_TOKEN");
    return false;
  }
  auto account = ctx.deps.core->AccountProfile((*found)->Account);
  if (!account || !account->Active) {
    JSONError(ctx, "INTERNAL_SERVER_ERROR");
    return false;
  }
  // The account's time zone applies to this request only: API clients keep no session, and
  // writing one per call would only fill web.db.
  if (!ctx.sess) ctx.sess = NewDefaultSession(ctx);
  ctx.sess->Timezone = account->Timezone;
  return true;
}

// Programs on this host, or with a token of an active account. The peer address is the socket's
// own: no header a client sends can make a request local.
Result<bool> LocalOrAPIToken(Ctx& ctx) {
  if (IsLoopbackAddress(ctx.req.client_ip())) return true;
  const std::string token(strings::Trim(ctx.req.Header("X-Korvid-API-Token").value_or("")));
  if (!token.empty()) {
    auto found = ctx.deps.core->GetAPIToken(token);
    // A store failure goes to the caller, whereas a token that is unknown or of an inactive
    // account ends in the 403 below.
    if (!found) return Fail(found.error());
    if (*found) {
      auto account = ctx.deps.core->AccountProfile((*found)->Account);
      if (account && account->Active) return true;
    }
  }
  ctx.res.SetStatus(403);
  ctx.res.Send("Forbidden\n", "text/plain; charset=utf-8");
  return false;
}

}  // namespace

bool IsLoopbackAddress(std::string_view ip) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 peer on a dual-stack socket: ::ffff:127.x.y.z.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

Result<bool> CheckAccess(Ctx& ctx, Access rule) {
  using S = session::Session;
  switch (rule) {
    case Access::kNone:
      return true;
    case Access::kLogin:
      return PageRule(ctx, [](const S&) { return true; });
    case Access::kOtp: {
      auto s = GetSession(ctx);
      if (!s) return Fail(s.error());
      if (!s->OtpEnabled) {
        Redirect(ctx, "/");
        return false;
      }
      return true;
    }
    case Access::kAdmin:
      return PageRule(ctx, [](const S& s) { return s.IsAdmin; });
    case Access::kAdminOrAuditor:
      return PageRule(ctx, [](const S& s) { return s.IsAdmin || s.IsAuditor; });
    case Access::kAuditor:
      return PageRule(ctx, [](const S& s) { return s.IsAuditor; });
    case Access::kEndUser:
      return PageRule(ctx, [](const S& s) { return s.IsEndUser; });
    case Access::kAuditorOrEndUser:
      return PageRule(ctx, [](const S& s) { return s.IsAuditor || s.IsEndUser; });
    case Access::kSelfOrAdmin: {
      const std::string name = strings::Lower(http::UrlDecode(ctx.req.Param("username"), false));
      return PageRule(ctx, [&](const S& s) { return s.IsAdmin || name == s.Username; });
    }
    case Access::kAdminJson:
      return AdminJson(ctx);
    case Access::kApiToken:
      return APIToken(ctx);
    case Access::kLocalOrApiToken:
      return LocalOrAPIToken(ctx);
  }
  return true;
}

// Being an administrator grants nothing here: the message is open to an auditor, or to an end user
// who took part in it.
Result<Authorization> CheckAccessAuthorization(Ctx& ctx, std::string_view huid) {
  auto s = GetSession(ctx);
  if (!s) return Fail(s.error());
  Authorization a;
  a.user = s->Username;
  if (!s->IsLogged) return a;
  if (s->IsAuditor) {
    a.allowed = true;
    a.reason = "auditor";
    return a;
  }
  if (!s->IsEndUser || s->Username.empty()) return a;
  auto participant = ctx.deps.searcher->IsParticipant(s->Username, huid);
  if (!participant) return Fail(participant.error());
  if (*participant) {
    a.allowed = true;
    a.reason = "participant";
  }
  return a;
}

// An auditor gives an empty string and a session without access gives nullopt, so callers must
// test for a value before looking at the name.
std::optional<std::string> OwnerOf(const session::Session& s) {
  if (!s.IsLogged) return std::nullopt;
  if (s.IsAuditor) return std::string();
  if (s.IsEndUser && !s.Username.empty()) return s.Username;
  return std::nullopt;
}

}  // namespace korvid::web::app
