// The end-user sign-in section of the settings page: whether end users sign in, and against
// which of the organisation's servers (IMAP, POP3 or ActiveSync). The method's own fields are a
// fragment of their own that the method choice swaps in.
#include <charconv>
#include <optional>
#include <string>

#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "corekit/emailutils/emailutils.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "internal/backends/core.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using engine::Value;

constexpr std::string_view kSection = "/settings/ssr/user_auth_config";
constexpr int kDefaultTimeoutSeconds = 10;
// A sign-in waits this long at most for the mail server.
constexpr std::int64_t kMaxTimeoutSeconds = 300;

Value ConfigValue(const UserAuthConfig& c) {
  return Value::MakeMap({{"AuthMethod", c.AuthMethod},
                         {"IMAPServer", c.IMAPServer},
                         {"IMAPPort", c.IMAPPort},
                         {"IMAPUseTLS", c.IMAPUseTLS},
                         {"IMAPUseSSL", c.IMAPUseSSL},
                         {"IMAPNotVerifyCert", c.IMAPNotVerifyCert},
                         {"IMAPTimeout", c.IMAPTimeout},
                         {"POP3Server", c.POP3Server},
                         {"POP3Port", c.POP3Port},
                         {"POP3UseTLS", c.POP3UseTLS},
                         {"POP3UseSSL", c.POP3UseSSL},
                         {"POP3NotVerifyCert", c.POP3NotVerifyCert},
                         {"POP3Timeout", c.POP3Timeout},
                         {"ActiveSyncEndpoint", c.ActiveSyncEndpoint}});
}

// Renders `name` with the stored configuration.
Status RenderUserAuth(Ctx& ctx, std::string_view name) {
  auto config = ctx.deps.core->GetUserAuthConfig();
  if (!config) {
    // Not a redirect to the section, which would fail the same way again and again.
    logger::Error("[Web] failed in reading the user auth config: {}", config.error());
    return app::SSRError(ctx, "INTERNAL_SERVER_ERROR");
  }
  return app::Render(ctx, name,
                     {{"config", ConfigValue(*config)},
                      {"default_imap_conn_timeout", kDefaultTimeoutSeconds},
                      {"default_pop3_conn_timeout", kDefaultTimeoutSeconds},
                      {"msg", ctx.req.Query("msg").value_or("")},
                      {"nav", "settings"}});
}

Status SettingsSSRUserAuthConfig(Ctx& ctx) { return RenderUserAuth(ctx, "settings/ssr_user_auth"); }
Status SettingsSSRUserAuthIMAP(Ctx& ctx) {
  return RenderUserAuth(ctx, "settings/ssr_user_auth_imap");
}
Status SettingsSSRUserAuthPOP3(Ctx& ctx) {
  return RenderUserAuth(ctx, "settings/ssr_user_auth_pop3");
}
Status SettingsSSRUserAuthActiveSync(Ctx& ctx) {
  return RenderUserAuth(ctx, "settings/ssr_user_auth_activesync");
}

// A host name or an IP address, nothing that could carry more than a host to the connection
// (white space, a port, a path, a user part).
bool IsServerHost(std::string_view host) {
  if (host.empty()) return true;  // the method's check decides whether it may be empty
  if (emailutils::IsAnyIP(host)) return true;
  if (host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

// A whole number within [0, max]; an empty field is 0 (the method's default).
std::optional<std::int64_t> Number(std::string_view text, std::int64_t max) {
  if (text.empty()) return 0;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > max) {
    return std::nullopt;
  }
  return n;
}

// The record a posted form describes. Errors: "INVALID_FORM_DATA" (a number out of range),
// "INVALID_SERVER_ADDRESS".
Result<UserAuthConfig> ReadForm(const http::Form& form) {
  auto text = [&](std::string_view name) {
    return std::string(strings::Trim(form.Get(name).value_or("")));
  };
  auto checked = [&](std::string_view name) {
    return strings::EqualFold(strings::Trim(form.Get(name).value_or("")), "on");
  };
  UserAuthConfig c;
  c.AuthMethod = text("auth_method");
  c.IMAPServer = text("imap_server");
  c.IMAPUseTLS = checked("imap_use_tls");
  c.IMAPUseSSL = checked("imap_use_ssl");
  c.IMAPNotVerifyCert = checked("imap_not_verify_cert");
  c.POP3Server = text("pop3_server");
  c.POP3UseTLS = checked("pop3_use_tls");
  c.POP3UseSSL = checked("pop3_use_ssl");
  c.POP3NotVerifyCert = checked("pop3_not_verify_cert");
  c.ActiveSyncEndpoint = text("activesync_endpoint");
  auto imap_port = Number(text("imap_port"), 65535);
  auto imap_timeout = Number(text("imap_timeout"), kMaxTimeoutSeconds);
  auto pop3_port = Number(text("pop3_port"), 65535);
  auto pop3_timeout = Number(text("pop3_timeout"), kMaxTimeoutSeconds);
  if (!imap_port || !imap_timeout || !pop3_port || !pop3_timeout) {
    return Fail("INVALID_FORM_DATA");
  }
  c.IMAPPort = static_cast<std::uint32_t>(*imap_port);
  c.IMAPTimeout = *imap_timeout;
  c.POP3Port = *pop3_port;
  c.POP3Timeout = *pop3_timeout;
  if (!IsServerHost(c.IMAPServer) || !IsServerHost(c.POP3Server)) {
    return Fail("INVALID_SERVER_ADDRESS");
  }
  return c;
}

// POST /settings/ssr/user_auth_config: stored checked and completed with the method's defaults.
Status SettingsSSRUserAuthConfigUpdate(Ctx& ctx) {
  auto answer = [&](std::string_view code) {
    app::RedirectSection(ctx, kSection, code);
    return Ok();
  };
  auto form = ctx.req.ParseForm();
  if (!form) return answer("INVALID_FORM_DATA");
  auto config = ReadForm(**form);
  if (!config) return answer(config.error().message());
  if (auto s = ctx.deps.core->ResetUserAuthConfig(*config); !s) {
    const std::string& code = s.error().message();
    if (app::IsMessageCode(code)) return answer(code);
    logger::Error("[Web] failed in storing the user auth config: {}", code);
    return answer("INTERNAL_SERVER_ERROR");
  }
  return answer("UPDATED");
}

}  // namespace

void RegisterSettingsUserAuth(app::HandlerMap& handlers) {
  handlers["SettingsSSRUserAuthConfig"] = SettingsSSRUserAuthConfig;
  handlers["SettingsSSRUserAuthIMAP"] = SettingsSSRUserAuthIMAP;
  handlers["SettingsSSRUserAuthPOP3"] = SettingsSSRUserAuthPOP3;
  handlers["SettingsSSRUserAuthActiveSync"] = SettingsSSRUserAuthActiveSync;
  handlers["SettingsSSRUserAuthConfigUpdate"] = SettingsSSRUserAuthConfigUpdate;
}

}  // namespace korvid::web::handlers
