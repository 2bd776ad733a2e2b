// What the account pages and the preferences pages share: the rules for names, e-mail
// addresses, languages, time zones and formats; applying one section of the profile form to an
// account; ending an account's sessions and API tokens after a change that takes its access
// away; and the values the profile page is rendered with.
//
// Everything here runs on the request's own thread; the functions keep no state but the
// constant option lists, built once.
#pragma once

#include <string>
#include <string_view>

#include "cmd/korvidd/web/app/context.h"
#include "cmd/korvidd/web/engine/value.h"
#include "cmd/korvidd/web/http/http.h"
#include "corekit/error.h"
#include "internal/db/tables/core_tables.h"

namespace korvid::web::handlers {

// "profile", "password" or "settings".
bool IsProfileSection(std::string_view section);

// Whether `name` (already lower-cased) may name a local account: 1 to 64 of the letters a-z,
// digits and ". _ -". Names travel in paths and addresses of the pages; an "@" would make a
// local account look like an end user.
bool IsLocalAccountName(std::string_view name);

// True exactly for "admin" and "auditor", which cannot be removed and keep name and role.
bool IsBuiltinAccount(std::string_view name);

// A language the interface offers, else "en_US".
std::string SupportedLanguageOr(std::string_view code);
// A name of the accepted time-zone list, else "UTC".
std::string KnownTimeZoneOr(std::string_view name);
// A time pattern of at most 40 printable characters (trimmed), else "yyyy-mm-dd HH:MM:SS".
std::string TimeFormatOr(std::string_view pattern);

// How a section of the profile form may change an account.
struct EditRules {
  // An administrator edits: the name and role of accounts other than the built-in ones may
  // change, and so may the active flag (not of "admin") in the "settings" section.
  bool by_admin = false;
  // The preferences page: a "password" save with either field empty keeps the password.
  bool empty_password_keeps = false;
};

// An account after one section of the form was applied, and what changed that matters for
// its sessions and tokens.
struct Edited {
  tables::Account account;
  bool renamed = false;
  bool role_changed = false;
  bool password_changed = false;
  bool deactivated = false;
  bool language_submitted = false;
  // Whether a change ends the account's sessions and API tokens.
  bool EndsAccess() const { return renamed || role_changed || password_changed || deactivated; }
};

// Applies `section` of `form` to `current`. Refusals are the message codes of the page:
// PERMISSION_DENIED (a name or role change by someone who may not make it),
// INVALID_USERNAME, ACCOUNT_ALREADY_EXIST, INVALID_ACCOUNT_ROLE, PASSWORD_CANNOT_BE_EMPTY,
// PASSWORD_MISMATCH, and INTERNAL_SERVER_ERROR when hashing failed (logged here).
Result<Edited> ApplySection(app::Ctx& ctx, std::string_view section, const http::Form& form,
                            const tables::Account& current, const EditRules& rules);

// Ends the sessions and API tokens of the account `name` after a change that takes its access
// away. The caller's own session survives only with `keep_callers_session` (the caller changed
// their own password), under a new identifier. Failures are logged and returned.
Status EndAccessOf(app::Ctx& ctx, std::string_view name, bool keep_callers_session);

// After an edit of the account `old_name` was stored: ends its sessions and tokens where the
// change calls for it (EndAccessOf; the caller's own session is kept, unless its role changed
// or it was deactivated), and brings the caller's own session up to date when the account is
// the caller's (`self`): the name, the display settings, and no "Insecure Password" warning
// after a new password. Fails only when the caller's session could not be saved.
Status AfterEdit(app::Ctx& ctx, std::string_view old_name, const Edited& edited,
                 std::string_view section, bool self);

// The values "account/profile" is rendered with: "account", "languages", "timezone" (the zone
// list), "timezone_groups", "time_formats", "now", "profile_type" (an unknown section shows
// "profile"), and "form_base", where the section forms post ("/preferences" or
// "/account/<name>").
engine::Value::Map ProfilePageValues(const app::Ctx& ctx, const tables::Account& account,
                                     std::string_view section, std::string form_base);
// The same set for "end_user_profile" from an end user's preferences.
engine::Value::Map EndUserPageValues(const app::Ctx& ctx, const tables::EndUserProfile& profile);

}  // namespace korvid::web::handlers
