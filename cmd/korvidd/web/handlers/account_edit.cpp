/*
 * Turns one section of the profile form into a changed copy of an account, carries out what the
 * change means for sessions and API tokens, and gathers the values the profile pages show.
 * ApplySection stores nothing: it returns an Edited holding the new account and flags for what
 * changed. The caller stores that account and then passes the same Edited to AfterEdit, which
 * reads the flags to decide whose access ends and what the caller's own session must take over.
 * The small rule functions replace unusable input with a default, while names, roles and passwords
 * are refused with a message code.
 */
#include "cmd/korvidd/web/handlers/account_edit.h"

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include "cmd/korvidd/web/app/session_ctx.h"
#include "cmd/korvidd/web/engine/functions.h"
#include "cmd/korvidd/web/i18n/i18n.h"
#include "corekit/emailutils/emailutils.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "corekit/timeutils/timeutils.h"
#include "internal/backends/core.h"
#include "internal/pw/pw.h"

namespace korvid::web::handlers {

namespace {

using engine::Value;
using logger::Esc;

constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kMaxTimeFormatLength = 40;

// The time patterns the settings offer; a stored one outside the list is offered as well.
constexpr std::string_view kTimeFormats[] = {
    "yyyy-mm-dd HH:MM:SS", "yyyy-mm-dd HH:MM", "dd.mm.yyyy HH:MM",
    "dd/mm/yyyy HH:MM",    "mm/dd/yyyy hh:MM", "yyyy/mm/dd HH:MM:SS",
};

// A missing field and one holding only blanks both come back as an empty string, so callers cannot
// tell them apart. Where the difference matters, ApplySection calls form.Get itself.
std::string Field(const http::Form& form, std::string_view name) {
  return std::string(strings::Trim(form.Get(name).value_or("")));
}

// A missing field counts as unchecked, because Field gives "" for it. " On " is trimmed and
// lower-cased to "on" and so counts as checked.
bool Checked(const http::Form& form, std::string_view name) {
  const std::string v = strings::Lower(Field(form, name));
  return v == "true" || v == "on" || v == "1" || v == "yes";
}

// The zone list grouped by its first part ("Europe/Berlin" under "Europe", shown as "Berlin");
// names without a "/" ("UTC", "GB") under "Other", last. Built once.
const Value& TimeZoneGroups() {
  static const Value groups = [] {
    std::vector<std::pair<std::string, Value::List>> by_region;
    Value::List other;
    for (std::string_view zone : timeutils::TimeZones()) {
      const std::size_t slash = zone.find('/');
      // Only the first slash splits the name: "America/Argentina/Buenos_Aires" goes under
      // "America" with the label "Argentina/Buenos Aires". The option still carries the unchanged
      // zone name as its first item, the label being for display.
      std::string label(slash == std::string_view::npos ? zone : zone.substr(slash + 1));
      std::replace(label.begin(), label.end(), '_', ' ');
      Value option(Value::List{Value(std::string(zone)), Value(label)});
      if (slash == std::string_view::npos) {
        other.push_back(std::move(option));
        continue;
      }
      const std::string region(zone.substr(0, slash));
      // Regions keep the order in which the zone list first mentions them, which is why this is a
      // searched vector and not a sorted map.
      auto it = std::find_if(by_region.begin(), by_region.end(),
                             [&](const auto& g) { return g.first == region; });
      if (it == by_region.end()) {
        by_region.emplace_back(region, Value::List{});
        // Appending may move the vector's storage and leave the old iterator invalid, so it is
        // taken afresh before the push below.
        it = std::prev(by_region.end());
      }
      it->second.push_back(std::move(option));
    }
    Value::List out;
    for (auto& [name, zones] : by_region) {
      out.push_back(Value::MakeMap({{"Name", name}, {"Zones", std::move(zones)}}));
    }
    out.push_back(Value::MakeMap({{"Name", "Other"}, {"Zones", std::move(other)}}));
    return Value(std::move(out));
  }();
  return groups;
}

// Built on the first call, which the language guarantees to happen once even with several threads
// arriving together. Callers copy the returned Value, which shares the list instead of duplicating
// it.
const Value& TimeZoneNames() {
  static const Value names = [] {
    Value::List out;
    for (std::string_view zone : timeutils::TimeZones()) out.emplace_back(std::string(zone));
    return Value(std::move(out));
  }();
  return names;
}

Value Languages() {
  Value::List out;
  for (const auto& [code, name] : i18n::SupportedLanguages()) {
    out.push_back(Value(Value::List{Value(code), Value(name)}));
  }
  return Value(std::move(out));
}

Value TimeFormats(std::string_view current) {
  Value::List out;
  bool listed = false;
  for (std::string_view f : kTimeFormats) {
    out.emplace_back(std::string(f));
    listed = listed || f == current;
  }
  // For a stored "HH:MM" the result has seven entries, for "yyyy-mm-dd HH:MM" or an empty pattern
  // the usual six.
  if (!listed && !current.empty()) out.emplace_back(std::string(current));
  return Value(std::move(out));
}

// The clock in ctx.deps takes precedence when one is set; otherwise the system time is used.
std::int64_t Now(const app::Ctx& ctx) {
  return ctx.deps.now ? ctx.deps.now() : static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

bool IsProfileSection(std::string_view section) {
  return section == "profile" || section == "password" || section == "settings";
}

// Upper case fails here, so "Ann" is refused unless the caller lower-cases it first, as
// ApplySection and AccountCreate do.
bool IsLocalAccountName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

bool IsBuiltinAccount(std::string_view name) { return name == "admin" || name == "auditor"; }

std::string SupportedLanguageOr(std::string_view code) {
  for (const auto& [supported, name] : i18n::SupportedLanguages()) {
    if (supported == code) return supported;
  }
  return std::string(i18n::kDefaultLanguage);
}

std::string KnownTimeZoneOr(std::string_view name) {
  return timeutils::IsKnownTimeZone(name) ? std::string(name)
                                          : std::string(engine::kDefaultTimezone);
}

std::string TimeFormatOr(std::string_view pattern) {
  // Trimming comes before the length check, so surrounding blanks do not count towards the 40. The
  // length is in bytes, not characters.
  const std::string_view p = strings::Trim(pattern);
  const bool printable = std::all_of(p.begin(), p.end(), [](char c) {
    // The cast keeps bytes from 0x80 up, as found in UTF-8 text, from turning negative where char
    // is signed and being taken for control characters.
    return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
  });
  if (p.empty() || p.size() > kMaxTimeFormatLength || !printable) {
    return std::string(engine::kDefaultTimeFormat);
  }
  return std::string(p);
}

// Works on a copy and returns at the first refusal, so a refused form changes nothing. An unknown
// section matches no branch and would come back with just a new UpdatedAt; AccountUpdate therefore
// checks IsProfileSection beforehand.
Result<Edited> ApplySection(app::Ctx& ctx, std::string_view section, const http::Form& form,
                            const tables::Account& current, const EditRules& rules) {
  Edited e{.account = current};
  backends::CoreBackend& core = *ctx.deps.core;
  if (section == "profile") {
    // The built-in accounts keep name and role whatever the form says.
    if (!IsBuiltinAccount(current.Username)) {
      const std::string name = strings::Lower(Field(form, "username"));
      const std::string role = strings::Lower(Field(form, "role"));
      // An empty name means "unchanged". Without the comparison with the current name, an ordinary
      // save would reach HasAccount and be refused because the account itself exists.
      const bool other_name = !name.empty() && name != current.Username;
      // Sending back the present name and role is no attempt to change them: for an "auditor", a
      // role of "Auditor" or none passes, while "admin" is refused.
      if (!rules.by_admin) {
        // Only administrators rename accounts or hand out roles; an attempt is refused whole.
        if (other_name || (!role.empty() && role != current.Role)) {
          return Fail("PERMISSION_DENIED");
        }
      } else {
        if (other_name) {
          if (!IsLocalAccountName(name)) return Fail("INVALID_USERNAME");
          if (core.HasAccount(name)) return Fail("ACCOUNT_ALREADY_EXIST");
          e.account.Username = name;
          e.renamed = true;
        }
        // The role is checked even when it stays the same, and an empty one is not taken as
        // "unchanged" here, unlike the name.
        if (!core.HasAccountRole(role)) return Fail("INVALID_ACCOUNT_ROLE");
        e.role_changed = role != current.Role;
        e.account.Role = role;
      }
    }
    const std::string email = strings::Lower(Field(form, "email"));
    // Text that is not a whole e-mail address empties the stored one without a refusal, whereas
    // AccountCreate refuses it.
    e.account.Email = emailutils::IsWholeEmail(email) ? email : "";
    e.account.DisplayName = Field(form, "display_name");
  } else if (section == "password") {
    const std::string password = Field(form, "new_password");
    const std::string confirmation = Field(form, "confirm_password");
    if (password.empty() || confirmation.empty()) {
      // Leaves before password_changed and UpdatedAt are set, so the account stays as it was and
      // AfterEdit ends no sessions.
      if (rules.empty_password_keeps) return e;
      return Fail("PASSWORD_CANNOT_BE_EMPTY");
    }
    if (password != confirmation) return Fail("PASSWORD_MISMATCH");
    auto hash = pw::New(password);
    if (!hash) {
      logger::Error("failed in generating password hash: {}", hash.error());
      return Fail(std::string(kInternalServerError));
    }
    e.account.Password = std::move(*hash);
    e.password_changed = true;
  } else if (section == "settings") {
    // "admin" stays active: someone must be able to sign in and undo a mistake.
    if (rules.by_admin && current.Username != "admin") {
      e.account.Active = Checked(form, "active");
      // Set only on the step from active to inactive; saving an already inactive account again
      // does not count as a change that ends access.
      e.deactivated = current.Active && !e.account.Active;
    }
    // A field absent from the form leaves the stored value alone; one that is present but unknown
    // is replaced by the default.
    if (auto language = form.Get("language")) {
      e.language_submitted = true;
      e.account.Language = SupportedLanguageOr(strings::Trim(*language));
    }
    if (auto zone = form.Get("timezone"))
      e.account.Timezone = KnownTimeZoneOr(strings::Trim(*zone));
    if (auto format = form.Get("time_format")) e.account.TimeFormat = TimeFormatOr(*format);
  }
  e.account.UpdatedAt = Now(ctx);
  return e;
}

// Both steps run even if the first fails, so a token error does not leave the sessions open. When
// both fail, the session error is the one returned.
Status EndAccessOf(app::Ctx& ctx, std::string_view name, bool keep_callers_session) {
  Status result = Ok();
  if (auto s = ctx.deps.core->APITokensDeleteOfAccount(name); !s) {
    logger::Error("Failed in deleting API tokens of account: {}, {}", Esc{name}, s.error());
    result = s;
  }
  if (auto s = app::EndSessionsOf(ctx, name, keep_callers_session); !s) {
    logger::Error("Failed in ending sessions of account: {}, {}", Esc{name}, s.error());
    result = s;
  }
  return result;
}

Status AfterEdit(app::Ctx& ctx, std::string_view old_name, const Edited& e,
                 std::string_view section, bool self) {
  // A rename or new password alone does not cost callers their own session. If "ann" renames
  // herself to "ann2", her other sessions end and this one goes on under the new name.
  const bool keep_own = self && !e.role_changed && !e.deactivated;
  // The result is dropped because EndAccessOf has logged any failure and the edit is already
  // stored.
  if (e.EndsAccess()) (void)EndAccessOf(ctx, old_name, keep_own);
  if (!keep_own) return Ok();
  // Must follow EndAccessOf, which may have given the kept session a new identifier; the record
  // read here is then the current one.
  auto record = app::GetSession(ctx);
  if (!record) return Fail(record.error());
  record->Username = e.account.Username;
  if (e.password_changed) record->UsingDefaultPassword = false;
  if (section == "settings") {
    // The session may be using another language than the account's stored one, so it changes only
    // when the form sent a language.
    if (e.language_submitted) record->Language = e.account.Language;
    record->Timezone = e.account.Timezone;
    record->TimeFormat = e.account.TimeFormat;
  }
  return app::SetSession(ctx, *record);
}

// The display values come from the account shown, while "self" compares it with the signed-in
// session. An administrator opening another account therefore sees that account's zone and format.
Value::Map ProfilePageValues(const app::Ctx& ctx, const tables::Account& a,
                             std::string_view section, std::string form_base) {
  const session::Session s = app::LocalsSession(ctx);
  return {
      {"account", Value::MakeMap({{"Username", a.Username},
                                  {"Role", a.Role},
                                  {"DisplayName", a.DisplayName},
                                  {"Email", a.Email},
                                  {"Language", a.Language},
                                  {"Timezone", a.Timezone},
                                  {"TimeFormat", a.TimeFormat},
                                  {"OtpEnabled", a.OtpEnabled},
                                  {"Active", a.Active},
                                  {"LastLogin", a.LastLogin},
                                  {"Builtin", IsBuiltinAccount(a.Username)}})},
      {"profile_type", IsProfileSection(section) ? std::string(section) : std::string("profile")},
      {"form_base", std::move(form_base)},
      {"self", s.Username == a.Username},
      {"languages", Languages()},
      {"timezone", TimeZoneNames()},
      {"timezone_groups", TimeZoneGroups()},
      {"time_formats", TimeFormats(a.TimeFormat)},
      {"now", Now(ctx)},
  };
}

// An end user sees only their own settings, so "self" and "profile_type" are fixed, and there is
// no "form_base" among the values.
Value::Map EndUserPageValues(const app::Ctx& ctx, const tables::EndUserProfile& p) {
  return {
      {"account", Value::MakeMap({{"Username", p.Username},
                                  {"Language", p.Language},
                                  {"Timezone", p.Timezone},
                                  {"TimeFormat", p.TimeFormat},
                                  {"OtpEnabled", p.OtpEnabled}})},
      {"profile_type", "settings"},
      {"self", true},
      {"languages", Languages()},
      {"timezone", TimeZoneNames()},
      {"timezone_groups", TimeZoneGroups()},
      {"time_formats", TimeFormats(p.TimeFormat)},
      {"now", Now(ctx)},
  };
}

}  // namespace korvid::web::handlers
