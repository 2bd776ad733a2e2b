// Signing in and out, the home page and the error page.
#include <string>
#include <utility>

#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/app/session_ctx.h"
#include "cmd/korvidd/web/engine/functions.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "corekit/emailutils/emailutils.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "internal/backends/core.h"
#include "internal/backends/event.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using logger::Esc;

// What a successful authentication yields.
struct ResponseAuth {
  std::string Username;  // the verified name: the mailbox address of an end user
  std::string Role;
  bool IsAdmin = false;
  bool IsAuditor = false;
  bool IsEndUser = false;
  std::string AuthMethod;
  std::string Language;
  std::string TimeFormat;
  std::string Timezone;
  bool OtpEnabled = false;
  std::string OtpSecret;
};

std::string OrDefault(std::string value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// An address an end user may sign in with: a local part of letters, digits and ". _ + -" (no
// dot first, last or twice) and a domain name. Whatever the session keeps after the sign-in is
// built from it, so it must carry no path, wildcard or quoting.
bool IsPlainAddress(std::string_view address) {
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0 || at != address.rfind('@')) return false;
  const std::string_view local = address.substr(0, at);
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : local) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                    c == '+' || c == '-';
    if (!ok) return false;
  }
  return emailutils::IsDomain(address.substr(at + 1));
}

Result<ResponseAuth> AuthenticateEndUser(Ctx& ctx, const std::string& name,
                                         const std::string& password, const std::string& language) {
  backends::CoreBackend& core = *ctx.deps.core;
  if (!IsPlainAddress(name)) return Fail("INVALID_CREDENTIALS");
  const std::string mailbox = emailutils::StripExtension(name);
  const std::string domain = mailbox.substr(mailbox.find('@') + 1);
  auto hosted = core.FilterHostedEmailDomains({domain});
  if (!hosted) return Fail(hosted.error());
  auto active = core.IsActiveMailbox(mailbox);
  if (!active) return Fail(active.error());
  if (hosted->empty() || !*active) return Fail("INVALID_USERNAME");

  auto config = core.GetUserAuthConfig();
  if (!config) return Fail(std::string(kInternalServerError));
  const std::string& method = config->AuthMethod;
  if (method == "none") return Fail("NO_END_USER_AUTH");
  if (method != "imap" && method != "pop3" && method != "activesync") {
    return Fail("INVALID_AUTH_METHOD");
  }
  if (!ctx.deps.end_user_auth) {
    logger::Error("Unexpected authentication error: {}, {}", Esc{name},
                  "no client for the end-user sign-in method");
    return Fail(std::string(kInternalServerError));
  }
  auto accepted = ctx.deps.end_user_auth(*config, mailbox, password);
  if (!accepted) {
    const Error& e = accepted.error();
    if (e.Is("ERROR_CONNECTION") || e.Is("INVALID_CREDENTIALS")) {
      logger::Warn("[ActiveSync] End user login failed: {}, {}", Esc{name}, e);
      return Fail(e);
    }
    logger::Error("Unexpected authentication error: {}, {}", Esc{name}, e);
    return Fail(std::string(kInternalServerError));
  }
  if (!*accepted) {
    logger::Error("[AUTH] Login failed as end user: {}, {}", Esc{name}, "INVALID_CREDENTIALS");
    return Fail("INVALID_CREDENTIALS");
  }
  auto profile = core.GetEndUserProfile(mailbox);
  if (!profile && profile.error().Is("INVALID_END_USER")) {
    if (auto s = core.EndUserProfileCreate(mailbox, language); !s) return Fail(s.error());
    profile = core.GetEndUserProfile(mailbox);
  }
  if (!profile) return Fail(profile.error());
  ResponseAuth r;
  r.Username = mailbox;
  r.IsEndUser = true;
  r.AuthMethod = method;
  r.Language = OrDefault(profile->Language, "en_US");
  r.TimeFormat = OrDefault(profile->TimeFormat, engine::kDefaultTimeFormat);
  r.Timezone = OrDefault(profile->Timezone, engine::kDefaultTimezone);
  r.OtpEnabled = profile->OtpEnabled;
  r.OtpSecret = profile->OtpSecret;
  return r;
}

Result<ResponseAuth> Authenticate(Ctx& ctx, std::string_view login, std::string_view pass,
                                  const std::string& language) {
  const std::string name = strings::Lower(strings::Trim(login));
  const std::string password(strings::Trim(pass));
  if (emailutils::IsEmail(name)) return AuthenticateEndUser(ctx, name, password, language);

  auto account = ctx.deps.core->AccountVerify(name, password);
  if (!account) {
    if (account.error().Is("INVALID_CREDENTIALS")) return Fail("INVALID_CREDENTIALS");
    return Fail(account.error());
  }
  if (!*account) return Fail("INVALID_CREDENTIALS");
  const tables::Account& a = **account;
  ResponseAuth r;
  r.Username = name;
  r.Role = a.Role;
  r.IsAdmin = a.Role == "admin";
  r.IsAuditor = a.Role == "auditor";
  r.Language = a.Language;
  r.TimeFormat = OrDefault(a.TimeFormat, engine::kDefaultTimeFormat);
  r.Timezone = a.Timezone;
  r.OtpEnabled = a.OtpEnabled;
  r.OtpSecret = a.OtpSecret;
  (void)ctx.deps.core->AccountResetLastLogin(name);
  return r;
}

// GET /: the login page, or the caller's home page.
Status Index(Ctx& ctx) {
  const session::Session s = app::LocalsSession(ctx);
  if (!s.IsLogged) return app::Render(ctx, "login", {{"nav", ""}});
  app::Redirect(ctx, app::WithMessage(app::HomeOf(s), ctx.req.Query("msg").value_or("")));
  return Ok();
}

// POST /: signs a local account in.
Status Login(Ctx& ctx) {
  auto form = ctx.req.ParseForm();
  if (!form) {
    logger::Error("Failed in parsing form: uri={}, error={}", Esc{ctx.req.target()}, form.error());
    app::RedirectWithError(ctx, "/", "INVALID_FORM_DATA");
    return Ok();
  }
  const std::string login = (*form)->Get("username").value_or("");
  const std::string password = (*form)->Get("password").value_or("");
  const std::string language = (*form)->Get("language").value_or("");
  const std::string name = strings::Lower(strings::Trim(login));

  session::Session record;
  record.Username = name;
  record.Language = language;
  if (password.empty()) {
    app::RedirectWithError(ctx, "/", "EMPTY_PASSWORD");
    return Ok();
  }

  // Too many failures for this account or from this address: refused before any check, so
  // neither our accounts nor the mail server can be probed further.
  const std::string account_key = "account:" + name;
  const std::string ip_key = "ip:" + ctx.req.client_ip();
  if (ctx.deps.throttle &&
      (ctx.deps.throttle->Blocked(account_key) || ctx.deps.throttle->Blocked(ip_key))) {
    ctx.deps.events->LogEvent(tables::Event{.Event = "login_failed",
                                            .Account = name,
                                            .Content = "TOO_MANY_ATTEMPTS",
                                            .IP = ctx.req.client_ip()});
    app::RedirectWithError(ctx, "/", "TOO_MANY_ATTEMPTS");
    return Ok();
  }

  auto auth = Authenticate(ctx, login, password, language);
  ctx.deps.events->LogEvent(tables::Event{
      .Event = auth ? "login_succeed" : "login_failed",
      .Account = name,
      .Content = auth ? "" : auth.error().message(),
      .IP = ctx.req.client_ip(),
  });
  if (!auth) {
    const Error& e = auth.error();
    // One answer for every name or password that does not sign in, an address outside the
    // hosted mailboxes included: the page tells nobody which names exist.
    if (e.Is("INVALID_CREDENTIALS") || e.Is("INVALID_ACCOUNT") || e.Is("NO_END_USER_AUTH") ||
        e.Is("INVALID_USERNAME")) {
      if (ctx.deps.throttle) {
        ctx.deps.throttle->Failed(account_key);
        ctx.deps.throttle->Failed(ip_key);
      }
      app::RedirectWithError(ctx, "/", "INVALID_CREDENTIALS");
    } else if (e.Is("ERROR_CONNECTION")) {
      // Not the user's fault, and not a wrong password: the mail server did not answer.
      app::RedirectWithError(ctx, "/", "ERROR_CONNECTION");
    } else {
      app::Redirect(ctx, "/?msg=INTERNAL_SERVER_ERROR");
    }
    return Ok();
  }

  if (auth->IsEndUser && auth->AuthMethod == "imap") {
    // Restores log in to the user's own mailbox; the password is kept only encrypted, and only
    // in this session.
    if (!ctx.deps.encrypt_password) {
      app::Redirect(ctx, "/?msg=INTERNAL_SERVER_ERROR");
      return Ok();
    }
    auto sealed = ctx.deps.encrypt_password(password);
    if (!sealed) {
      logger::Error("{}", sealed.error());
      app::Redirect(ctx, "/?msg=INTERNAL_SERVER_ERROR");
      return Ok();
    }
    record.EncIMAPPassword = std::move(*sealed);
  }
  if (ctx.deps.throttle) ctx.deps.throttle->Forget(account_key);
  record.Username = auth->Username;
  const auto initial = ctx.deps.core->InitialAdminPassword();
  record.UsingDefaultPassword = initial && !initial->empty() && password == *initial;
  record.IsAdmin = auth->IsAdmin;
  record.IsAuditor = auth->IsAuditor;
  record.IsEndUser = auth->IsEndUser;
  record.TimeFormat = auth->TimeFormat;
  record.Timezone = auth->Timezone;
  // The pending session names the account only; the second step reads the secret from the
  // account itself.
  const bool second_factor = auth->OtpEnabled && !auth->OtpSecret.empty();
  if (second_factor) {
    record.OtpEnabled = true;
  } else {
    record.IsLogged = true;
  }

  // A new session identifier for the signed-in caller: an identifier known before the login
  // (planted by someone else, say) is worth nothing after it.
  Status saved = app::RegenerateSession(ctx);
  if (saved) saved = app::SetSession(ctx, record);
  if (!saved) {
    logger::Error("Failed in saving session: uri={}, username={}, error={}", Esc{ctx.req.target()},
                  Esc{name}, saved.error());
    app::Redirect(ctx, "/?msg=INTERNAL_SERVER_ERROR");
    return Ok();
  }
  if (second_factor) {
    app::Redirect(ctx, "/auth/otp");
    return Ok();
  }
  logger::Info("Success login: {} (account type: {}).", Esc{record.Username},
               auth->IsAdmin     ? "admin"
               : auth->IsAuditor ? "auditor"
                                 : "end_user");
  app::Redirect(ctx, app::HomeOf(record));
  return Ok();
}

// GET /logout.
Status Logout(Ctx& ctx) {
  if (auto s = app::DestroySession(ctx); !s) return s;
  app::Redirect(ctx, "/?msg=LOGGED_OUT");
  return Ok();
}

// GET /500.
Status InternalServerError(Ctx& ctx) { return app::Render(ctx, "500", {{"nav", "dashboard"}}); }

}  // namespace

void RegisterAuth(app::HandlerMap& handlers) {
  handlers["Index"] = Index;
  handlers["Login"] = Login;
  handlers["Logout"] = Logout;
  handlers["InternalServerError"] = InternalServerError;
}

}  // namespace korvid::web::handlers
