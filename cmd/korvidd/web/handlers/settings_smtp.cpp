// The SMTP listener's settings (secure connection, allowed servers only, authentication with
// its user and password) and the list of allowed mail servers. The listener reads both when a
// client introduces itself, so a change applies to the next SMTP session. The stored password
// never travels back to a page.
#include <arpa/inet.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "cmd/korvidd/web/handlers/settings_form.h"
#include "corekit/emailutils/emailutils.h"
#include "corekit/logger/logger.h"
#include "corekit/random.h"
#include "corekit/sslcert/sslcert.h"
#include "internal/backends/core.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using engine::Value;

constexpr std::string_view kListenerSection = "/settings/ssr/smtp_listener";
constexpr std::string_view kWhitelistSection = "/settings/ssr/smtp_whitelists";

// Whether STARTTLS has a certificate to offer: a fixed one, or the automatic one of
// `cert_domain` once it was obtained.
bool HasSSLCert(const Ctx& ctx, const settings::Settings& s) {
  const sslcert::Manager* certs = ctx.deps.certs;
  if (certs == nullptr) return false;
  if (certs->HasFixedCert()) return true;
  if (s.cert_domain.empty()) return false;
  auto info = certs->Certificate(s.cert_domain);
  return info && info->has_value() &&
         (*info)->not_before != std::chrono::system_clock::time_point{};
}

Status RenderListener(Ctx& ctx, std::string_view fragment) {
  auto s = ctx.deps.settings->Get();
  if (!s) {
    logger::Error("failed in getting global settings: {}", s.error());
    app::RedirectWithError(ctx, "/settings", "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  return app::Render(ctx, fragment,
                     {{"has_ssl_cert", HasSSLCert(ctx, *s)},
                      {"has_password", !s->smtpd_password.empty()},
                      {"msg", SectionMessage(ctx)},
                      {"nav", "settings"}});
}

// GET /settings/smtp_listener: the section as a page of its own.
Status SettingsSMTPListener(Ctx& ctx) { return RenderListener(ctx, "settings/smtp_listener"); }

// GET /settings/ssr/smtp_listener.
Status SettingsSSRSMTPListener(Ctx& ctx) {
  return RenderListener(ctx, "settings/ssr_smtp_listener");
}

// POST /settings/ssr/smtp_listener. User name and password are stored in lower case; an empty
// password keeps the stored one.
Status SettingsSSRSMTPListenerUpdate(Ctx& ctx) {
  const bool force_secure = FormCheckbox(ctx, "smtpd_force_secure_conn");
  const bool allowed_only = FormCheckbox(ctx, "smtpd_allowed_only");
  const bool auth = FormCheckbox(ctx, "smtpd_auth");
  const std::string user = strings::Lower(FormText(ctx, "smtpd_user"));
  const std::string password = strings::Lower(ctx.req.FormValue("smtpd_password").value_or(""));
  bool missing_credentials = false;
  auto st = ctx.deps.settings->Update([&](settings::Settings& s) -> Status {
    s.smtpd_force_secure_conn = force_secure;
    s.smtpd_allowed_only = allowed_only;
    s.smtpd_auth = auth;
    s.smtpd_user = user;
    if (!password.empty()) s.smtpd_password = password;
    // Authentication that nobody could pass would refuse every mail server.
    if (s.smtpd_auth && (s.smtpd_user.empty() || s.smtpd_password.empty())) {
      missing_credentials = true;
      return Fail("INVALID_SMTP_CREDENTIALS");
    }
    return Ok();
  });
  if (missing_credentials) {
    app::RedirectSection(ctx, kListenerSection, "INVALID_SMTP_CREDENTIALS");
    return Ok();
  }
  if (!st) return app::SSRError(ctx, st.error().message());
  app::RedirectSection(ctx, kListenerSection, "UPDATED");
  return Ok();
}

// GET /gen_random_smtpd_user_pw: a user name and a password to fill in; nothing is stored.
Status GenRandomSMTPUserPassword(Ctx& ctx) {
  auto user = GenRandomLowerString(10);
  auto password = GenRandomLowerString(32);
  if (!user || !password) {
    app::JSONError(ctx, "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  nlohmann::json j = {{"smtpd_username", *user}, {"smtpd_password", *password}};
  ctx.res.SetHeader("Cache-Control", "no-store");
  ctx.res.SendJSON(j.dump());
  return Ok();
}

// GET /settings/ssr/smtp_whitelists.
Status SettingsSSRSMTPWhitelists(Ctx& ctx) {
  const std::vector<std::string> list = ctx.deps.core->SMTPWhitelists();
  return app::Render(ctx, "settings/ssr_smtp_whitelists",
                     {{"smtp_whitelists", Value(Value::List(list.begin(), list.end()))},
                      {"msg", SectionMessage(ctx)}});
}

// An IP address in its one canonical text, as the listener compares a client's address
// ("::ffff:192.0.2.1" and "192.0.2.1" are one client; "::0001" is "::1"); empty for anything
// that is no address.
std::string CanonicalIP(std::string_view text) {
  const std::string ip = emailutils::UnmapIPv4(text);
  if (!emailutils::IsAnyIP(ip)) return "";
  unsigned char buf[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN];
  const int family = ip.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (::inet_pton(family, ip.c_str(), buf) != 1) return "";
  if (::inet_ntop(family, buf, out, sizeof out) == nullptr) return "";
  return out;
}

// POST /settings/ssr/smtp_whitelists: one IP address.
Status SettingsSSRSMTPWhitelistsCreate(Ctx& ctx) {
  const std::string ip = CanonicalIP(FormText(ctx, "ip"));
  if (ip.empty()) {
    app::RedirectSection(ctx, kWhitelistSection, "INVALID_IP_ADDRESS");
    return Ok();
  }
  if (auto st = ctx.deps.core->SMTPWhiteListIPCreate(ip); !st) {
    app::RedirectSection(ctx, kWhitelistSection, st.error().message());
    return Ok();
  }
  app::RedirectSection(ctx, kWhitelistSection, "CREATED");
  return Ok();
}

// DELETE /settings/ssr/smtp_whitelists/:ip: status 200 and an empty body, which removes the
// row.
Status SettingsSSRSMTPWhitelistsDelete(Ctx& ctx) {
  const std::string ip(strings::Trim(http::UrlDecode(ctx.req.Param("ip"), false)));
  if (!ip.empty()) {
    if (auto st = ctx.deps.core->SMTPWhiteListIPDelete(ip); !st) {
      return app::SSRError(ctx, st.error().message());
    }
  }
  ctx.res.SetStatus(200);
  ctx.res.Send("", "text/html; charset=utf-8");
  return Ok();
}

}  // namespace

void RegisterSettingsSMTP(app::HandlerMap& handlers) {
  handlers["SettingsSMTPListener"] = SettingsSMTPListener;
  handlers["SettingsSSRSMTPListener"] = SettingsSSRSMTPListener;
  handlers["SettingsSSRSMTPListenerUpdate"] = SettingsSSRSMTPListenerUpdate;
  handlers["GenRandomSMTPUserPassword"] = GenRandomSMTPUserPassword;
  handlers["SettingsSSRSMTPWhitelists"] = SettingsSSRSMTPWhitelists;
  handlers["SettingsSSRSMTPWhitelistsCreate"] = SettingsSSRSMTPWhitelistsCreate;
  handlers["SettingsSSRSMTPWhitelistsDelete"] = SettingsSSRSMTPWhitelistsDelete;
}

}  // namespace korvid::web::handlers
