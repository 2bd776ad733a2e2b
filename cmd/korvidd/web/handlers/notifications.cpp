// The notifications section of the settings page: the mail server the daily report goes out
// through, the administrators' addresses it goes to, and a button that sends it now.
//
// The stored SMTP password never reaches the browser: the page only learns whether one is set,
// and an empty password field keeps it. A new password is stored sealed with the daemon's key
// (report/password.h).
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/app/session_ctx.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "corekit/logger/logger.h"
#include "corekit/smtpclient/smtpclient.h"
#include "corekit/strings.h"
#include "internal/backends/core.h"
#include "internal/db/tables/notification_email.h"
#include "internal/report/password.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using json = nlohmann::json;
using tables::NotificationEmail;

constexpr std::string_view kFragment = "settings/ssr_notifications";
constexpr std::string_view kInternalServerError = "INTERNAL_SERVER_ERROR";

// The configuration as the browser may see it: without the password.
json ForBrowser(NotificationEmail config) {
  config.SMTPPassword.clear();
  return json::parse(tables::ToJSON(config));
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
  });
}

bool IsJSONBody(const Ctx& ctx) {
  const auto type = ctx.req.Header("Content-Type").value_or("");
  return strings::StartsWithFold(strings::TrimLeft(type), "application/json");
}

// A form port: decimal digits only; anything else is 0, which the check reports.
std::int64_t PortOf(std::string_view text) {
  text = strings::Trim(text);
  if (text.empty() || text.size() > 5) return 0;
  std::int64_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port;
}

// The configuration posted as JSON (the stored form's keys) or as form fields of those names
// (check box "smtp_verify_ssl_certificate": "on" in any case, or "true").
Result<NotificationEmail> ParseConfig(Ctx& ctx) {
  if (IsJSONBody(ctx)) {
    auto body = ctx.req.body().ToString();
    if (!body) return Fail(body.error());
    auto c = tables::NotificationEmailFromJSON(*body);
    if (!c) return Fail(c.error());
    try {
      (void)tables::ToJSON(*c);
    } catch (const json::exception& e) {
      return Fail(e.what());
    }
    return c;
  }
  auto form = ctx.req.ParseForm();
  if (!form) return Fail(form.error());
  auto value = [&](std::string_view name) {
    return std::string(strings::Trim((*form)->Get(name).value_or("")));
  };
  NotificationEmail c;
  c.SMTPHost = value("smtp_host");
  c.SMTPPort = PortOf(value("smtp_port"));
  c.SMTPSecure = value("smtp_secure");
  const std::string skip = value("smtp_verify_ssl_certificate");
  c.SMTPVerifySSLCertificate = strings::EqualFold(skip, "on") || skip == "true";
  c.SMTPUsername = value("smtp_username");
  // A password is taken as typed.
  c.SMTPPassword = (*form)->Get("smtp_password").value_or("");
  c.DisplayName = value("display_name");
  try {
    // Texts that JSON cannot hold (not UTF-8) could not be stored.
    (void)tables::ToJSON(c);
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
  return c;
}

// Verify's fields, and the texts that would reach a header or an SMTP command with a line
// break in them.
std::vector<std::string> InvalidFields(const NotificationEmail& c) {
  std::vector<std::string> invalid = c.Verify();
  if (HasControl(c.SMTPUsername) &&
      std::find(invalid.begin(), invalid.end(), "smtp_username") == invalid.end()) {
    invalid.push_back("smtp_username");
  }
  if (HasControl(c.DisplayName)) invalid.push_back("display_name");
  if (c.SMTPSecure != "ssl" && c.SMTPSecure != "tls" && !c.SMTPSecure.empty()) {
    invalid.push_back("smtp_secure");
  }
  return invalid;
}

// GET /settings/ssr/notifications.
Status SettingsSSRNotifications(Ctx& ctx) {
  auto stored = ctx.deps.core->GetNotificationConfig();
  if (!stored) {
    logger::Error("Failed in getting notification config: {}", stored.error());
    app::RedirectWithError(ctx, "/settings", kInternalServerError);
    return Ok();
  }
  NotificationEmail config;
  if (stored->has_value()) {
    config = **stored;
  } else {
    config.SMTPPort = 587;
    config.SMTPSecure = "tls";
  }
  auto settings = ctx.deps.settings->Get();
  if (!settings) {
    logger::Error("Failed in getting settings: {}", settings.error());
    app::JSONError(ctx, kInternalServerError);
    return Ok();
  }
  std::vector<std::string> admins = settings->admin_emails;
  std::sort(admins.begin(), admins.end());
  const bool has_password = !config.SMTPPassword.empty();
  return app::Render(ctx, kFragment,
                     {{"json", ForBrowser(config).dump()},
                      {"has_password", has_password},
                      {"admin_emails", strings::Join(admins, ",")},
                      {"msg", ctx.req.Query("msg").value_or("")},
                      {"nav", "settings"}});
}

// POST /settings/ssr/notifications.
Status SettingsSSRNotificationsUpdate(Ctx& ctx) {
  auto config = ParseConfig(ctx);
  if (!config) {
    app::JSONError(ctx, "INVALID_FORM_DATA");
    return Ok();
  }
  auto stored = ctx.deps.core->GetNotificationConfig();
  if (!stored) {
    logger::Error("Failed in getting notification config: {}", stored.error());
    app::JSONError(ctx, kInternalServerError);
    return Ok();
  }
  const bool keep_password = config->SMTPPassword.empty();
  if (keep_password && stored->has_value()) config->SMTPPassword = (*stored)->SMTPPassword;
  if (auto invalid = InvalidFields(*config); !invalid.empty()) {
    ctx.res.SetStatus(200);
    ctx.res.SendJSON(
        json{{"_success", false}, {"invalid", invalid}, {"data", ForBrowser(*config)}}.dump(
            -1, ' ', false, json::error_handler_t::replace));
    return Ok();
  }
  if (!keep_password) {
    auto sealed = report::SealPassword(config->SMTPPassword, ctx.deps.encrypt_password);
    if (!sealed) {
      logger::Error("Failed in updating notification config: {}", sealed.error());
      app::JSONError(ctx, kInternalServerError);
      return Ok();
    }
    config->SMTPPassword = std::move(*sealed);
  }
  if (auto s = ctx.deps.core->UpdateNotificationConfig(*config); !s) {
    logger::Error("Failed in updating notification config: {}", s.error());
    app::JSONError(ctx, kInternalServerError);
    return Ok();
  }
  return app::JSONMsg(ctx, true, "UPDATED", {{"data", ForBrowser(*config)}});
}

// The addresses of a body {"emails": [...]} or of form fields "emails", each of which may hold
// several separated by commas, semicolons or white space.
Result<std::vector<std::string>> ParseAdminEmails(Ctx& ctx) {
  std::vector<std::string> raw;
  if (IsJSONBody(ctx)) {
    auto body = ctx.req.body().ToString();
    if (!body) return Fail(body.error());
    try {
      const json j = json::parse(*body);
      if (!j.is_object()) return Fail("the body is no JSON object");
      if (auto it = j.find("emails"); it != j.end() && !it->is_null()) {
        raw = it->get<std::vector<std::string>>();
      }
    } catch (const json::exception& e) {
      return Fail(e.what());
    }
  } else {
    auto form = ctx.req.ParseForm();
    if (!form) return Fail(form.error());
    for (const auto& value : (*form)->GetAll("emails")) {
      std::string piece;
      for (char c : value + ",") {
        if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
          if (!piece.empty()) raw.push_back(std::move(piece));
          piece.clear();
        } else {
          piece += c;
        }
      }
    }
  }
  return raw;
}

// POST /settings/ssr/notification/emails.
Status SettingsSSRNotificationAdminEmails(Ctx& ctx) {
  auto raw = ParseAdminEmails(ctx);
  if (!raw) {
    app::JSONError(ctx, "INVALID_FORM_DATA");
    return Ok();
  }
  std::vector<std::string> emails;
  for (const auto& e : *raw) {
    const std::string address = strings::Lower(e);
    if (smtpclient::IsMailbox(address)) emails.push_back(address);
  }
  std::sort(emails.begin(), emails.end());
  emails.erase(std::unique(emails.begin(), emails.end()), emails.end());
  if (emails.empty()) {
    ctx.res.SetStatus(200);
    ctx.res.SendJSON(json{{"_success", false}, {"data", json::array()}}.dump());
    return Ok();
  }
  // Read, changed and written under the store's lock: a section saved at the same moment keeps
  // its change.
  auto updated = ctx.deps.settings->Update([&](settings::Settings& s) -> Status {
    s.admin_emails = emails;
    return Ok();
  });
  if (!updated) {
    logger::Error("Failed in updating admin emails: {}", updated.error());
    app::JSONError(ctx, kInternalServerError);
    return Ok();
  }
  return app::JSONMsg(ctx, true, "UPDATED", {{"data", emails}});
}

// POST /settings/ssr/notifications/test: the daily report, now, to the administrators.
Status SettingsSSRNotificationsTest(Ctx& ctx) {
  auto stored = ctx.deps.core->GetNotificationConfig();
  if (!stored) {
    logger::Error("Failed in getting notification config: {}", stored.error());
    return app::SSRError(ctx, kInternalServerError);
  }
  if (!stored->has_value()) {
    logger::Warn("Failed in sending test notification email: no notification config");
    return app::SSRError(ctx, kInternalServerError);
  }
  auto settings = ctx.deps.settings->Get();
  if (!settings) {
    logger::Error("Failed in getting settings: {}", settings.error());
    return app::SSRError(ctx, kInternalServerError);
  }
  Status sent = ctx.deps.send_daily_report
                    ? ctx.deps.send_daily_report(settings->admin_emails, **stored)
                    : Fail("no mail sender");
  if (!sent) {
    logger::Error("Failed in sending test notification email: {}", sent.error());
    return app::SSRError(ctx, kInternalServerError);
  }
  return app::SSRMsg(ctx, "SENT");
}

}  // namespace

void RegisterNotifications(app::HandlerMap& handlers) {
  handlers["SettingsSSRNotifications"] = SettingsSSRNotifications;
  handlers["SettingsSSRNotificationsUpdate"] = SettingsSSRNotificationsUpdate;
  handlers["SettingsSSRNotificationAdminEmails"] = SettingsSSRNotificationAdminEmails;
  handlers["SettingsSSRNotificationsTest"] = SettingsSSRNotificationsTest;
}

}  // namespace korvid::web::handlers
