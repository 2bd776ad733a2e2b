// The page, fragment and API handlers, one file per area; each area binds its handlers to the
// route table's names. A route whose name no area binds answers 501 until its area exists.
#pragma once

#include "cmd/korvidd/web/app/routes.h"

namespace korvid::web::handlers {

// Index, Login, Logout and the error page.
void RegisterAuth(app::HandlerMap& handlers);

// The second factor: the code page of a pending sign-in, the key's QR code, on and off.
void RegisterOtp(app::HandlerMap& handlers);
// The API tokens fragment of the settings page.
void RegisterAPITokens(app::HandlerMap& handlers);
// The notifications fragment of the settings page: the report's mail server and recipients.
void RegisterNotifications(app::HandlerMap& handlers);

// Settings sections: blob storage, the full-text index's language, end users' sign-in.
void RegisterSettingsStorage(app::HandlerMap& handlers);
void RegisterSettingsIndex(app::HandlerMap& handlers);
void RegisterSettingsUserAuth(app::HandlerMap& handlers);

// The caller's own preferences: profile, password, display settings.
void RegisterProfile(app::HandlerMap& handlers);
// The local accounts: list, create, delete, and an account's profile.
void RegisterAccounts(app::HandlerMap& handlers);
// The "/api" group: ping; duplicate checks and handing in messages; statistics.
void RegisterAPI(app::HandlerMap& handlers);
void RegisterAPIImport(app::HandlerMap& handlers);
void RegisterAPIStats(app::HandlerMap& handlers);
// The OpenAPI document of the "/api" group in its viewer.
void RegisterAPIDocs(app::HandlerMap& handlers);
// The search page and its result list.
void RegisterSearch(app::HandlerMap& handlers);
// One message: body, headers, thread, downloads.
void RegisterMessage(app::HandlerMap& handlers);
// The auditor's mailbox browser.
void RegisterMailboxes(app::HandlerMap& handlers);
// Exports of a search.
void RegisterExport(app::HandlerMap& handlers);

// End users' requests to restore messages into their mailbox.
void RegisterRestore(app::HandlerMap& handlers);
// The queue of failed messages.
void RegisterEmailErrors(app::HandlerMap& handlers);
// The SMTP events and activities pages.
void RegisterLogs(app::HandlerMap& handlers);
// The administrator's dashboard, its event streams and the archiving charts of the settings.
void RegisterDashboard(app::HandlerMap& handlers);
// The daemon's figures for Prometheus.
void RegisterMetrics(app::HandlerMap& handlers);
// The settings page with its tabs; the archiving address and retention sections.
void RegisterSettings(app::HandlerMap& handlers);
// Hosted domains and the mailboxes of each.
void RegisterSettingsDomains(app::HandlerMap& handlers);
// The SMTP listener's settings and the allowed mail servers.
void RegisterSettingsSMTP(app::HandlerMap& handlers);
// The TLS certificate: the automatic certificate's domain and the upload of a fixed one.
void RegisterSettingsCert(app::HandlerMap& handlers);
// Product names, web site link, logo and favicon.
void RegisterSettingsBranding(app::HandlerMap& handlers);

// Every area built so far.
inline app::HandlerMap AllHandlers() {
  app::HandlerMap map;
  RegisterAuth(map);
  RegisterOtp(map);
  RegisterAPITokens(map);
  RegisterSettingsStorage(map);
  RegisterSettingsIndex(map);
  RegisterSettingsUserAuth(map);
  RegisterNotifications(map);
  RegisterAPI(map);
  RegisterAPIImport(map);
  RegisterAPIStats(map);
  RegisterAPIDocs(map);
  RegisterProfile(map);
  RegisterAccounts(map);
  RegisterSearch(map);
  RegisterMessage(map);
  RegisterMailboxes(map);
  RegisterExport(map);
  RegisterRestore(map);
  RegisterEmailErrors(map);
  RegisterLogs(map);
  RegisterDashboard(map);
  RegisterMetrics(map);
  RegisterSettings(map);
  RegisterSettingsDomains(map);
  RegisterSettingsSMTP(map);
  RegisterSettingsCert(map);
  RegisterSettingsBranding(map);
  return map;
}

}  // namespace korvid::web::handlers
