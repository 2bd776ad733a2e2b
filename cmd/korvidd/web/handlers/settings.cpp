// The settings page (one tab per section, each loading its fragment) and the sections of the
// settings file that need nothing but the settings store: the archiving address and retention.
// Every write goes through SettingsStore::Update(change), so that sections saved at the same
// time never undo each other.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "cmd/korvidd/web/handlers/settings_form.h"
#include "corekit/emailutils/emailutils.h"
#include "corekit/logger/logger.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using engine::Value;

// The tabs of the settings page, in their order; the page's "nav" parameter names one. The
// template gives each its label and the route it loads.
constexpr std::string_view kTabs[] = {
    "archiving_address", "email_domains", "smtp_listener", "smtp_whitelists",
    "ssl_cert",          "storage",       "analyzer",      "retention",
    "user_auth_config",  "notifications", "api_tokens",    "branding",
};

constexpr std::int64_t kMaxRetentionYears = 99;

// GET /settings?nav=<tab>. "nav" is also what the layout marks in the navigation, so the open
// tab travels as "tab".
Status Settings(Ctx& ctx) {
  const std::string nav = ctx.req.Query("nav").value_or("");
  const bool known = std::find(std::begin(kTabs), std::end(kTabs), nav) != std::end(kTabs);
  return app::Render(ctx, "settings/settings",
                     {{"nav", "settings"}, {"tab", known ? nav : std::string(kTabs[0])}});
}

// GET /settings/ssr/archiving_address.
Status SettingsSSRArchivingAddress(Ctx& ctx) {
  Value::List ips(ctx.deps.host_ips.begin(), ctx.deps.host_ips.end());
  return app::Render(ctx, "settings/ssr_archiving_address",
                     {{"host_ips", Value(std::move(ips))}, {"msg", SectionMessage(ctx)}});
}

// POST /settings/ssr/archiving_address.
Status SettingsSSRArchivingAddressUpdate(Ctx& ctx) {
  constexpr std::string_view kSection = "/settings/ssr/archiving_address";
  const std::string username = strings::Lower(FormText(ctx, "archiving_username"));
  const std::string domain = strings::Lower(FormText(ctx, "archiving_domain"));
  const bool with_host_ip = FormCheckbox(ctx, "archiving_with_host_ip");
  if (!domain.empty() && !emailutils::IsDomain(domain)) {
    app::RedirectSection(ctx, kSection, "INVALID_EMAIL_DOMAIN");
    return Ok();
  }
  // Without a domain the user name is still the local part of an address (at one of the host's
  // IP addresses): one that no address could carry would leave nothing to archive to.
  const std::string address = username + "@" + (domain.empty() ? "example.com" : domain);
  if (username.empty() || !emailutils::IsWholeEmail(address)) {
    app::RedirectSection(ctx, kSection, "INVALID_USERNAME");
    return Ok();
  }
  auto st = ctx.deps.settings->Update([&](settings::Settings& s) -> Status {
    s.archiving_username = username;
    s.archiving_domain = domain;
    s.archiving_with_host_ip = with_host_ip;
    return Ok();
  });
  if (!st) {
    logger::Error("failed in updating global settings: {}", st.error());
    app::RedirectSection(ctx, kSection, "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  app::RedirectSection(ctx, kSection, "UPDATED");
  return Ok();
}

// GET /settings/ssr/retention.
Status SettingsRetention(Ctx& ctx) {
  return app::Render(ctx, "settings/ssr_retention", {{"msg", SectionMessage(ctx)}});
}

// An unsigned decimal, or nothing for anything else (signs, spaces, letters, overflow).
std::optional<std::uint64_t> ParseUnsigned(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// POST /settings/ssr/retention: years to keep mail, 0 for ever, at most 99.
Status SettingsRetentionUpdate(Ctx& ctx) {
  const std::string text = ctx.req.FormValue("retention_years").value_or("0");
  std::uint64_t years = 0;
  if (auto v = ParseUnsigned(text)) {
    years = *v;
  } else {
    logger::Error("invalid retention years, reset default value (0).");
  }
  const auto stored = static_cast<std::int64_t>(
      std::min<std::uint64_t>(years, static_cast<std::uint64_t>(kMaxRetentionYears)));
  auto st = ctx.deps.settings->Update([stored](settings::Settings& s) -> Status {
    s.retention_years = stored;
    return Ok();
  });
  if (!st) return app::SSRError(ctx, st.error().message());
  app::RedirectSection(ctx, "/settings/ssr/retention", "UPDATED");
  return Ok();
}

}  // namespace

void RegisterSettings(app::HandlerMap& handlers) {
  handlers["Settings"] = Settings;
  handlers["SettingsSSRArchivingAddress"] = SettingsSSRArchivingAddress;
  handlers["SettingsSSRArchivingAddressUpdate"] = SettingsSSRArchivingAddressUpdate;
  handlers["SettingsRetention"] = SettingsRetention;
  handlers["SettingsRetentionUpdate"] = SettingsRetentionUpdate;
}

}  // namespace korvid::web::handlers
