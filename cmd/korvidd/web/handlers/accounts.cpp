// The local accounts (administrators and auditors): the list, creating and deleting accounts,
// and an account's profile page, which administrators open for any account and every local
// account for itself. Changes that take an account's access away (deactivation, deletion, a
// new name, role or password) end its sessions and API tokens at once.
#include <ctime>
#include <string>
#include <utility>

#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/app/session_ctx.h"
#include "cmd/korvidd/web/engine/functions.h"
#include "cmd/korvidd/web/handlers/account_edit.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "corekit/emailutils/emailutils.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "internal/backends/core.h"
#include "internal/pw/pw.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using engine::Value;
using logger::Esc;

// Where AccountCreate sends the browser back to, with a message code, whenever it refuses.
constexpr std::string_view kCreatePage = "/account/create";

// The path parameter "username", decoded and lower-cased.
std::string ParamName(const Ctx& ctx) {
  // Decoding comes first so that encoded blanks are trimmed too: "%20Ann" becomes " Ann", then
  // "ann". Lower-casing matches the form in which AccountCreate stores names.
  return strings::Lower(strings::Trim(http::UrlDecode(ctx.req.Param("username"), false)));
}

// "/account/<name>", the name escaped for a path.
std::string AccountBase(std::string_view name) { return "/account/" + http::UrlEncode(name); }

// Missing and blank fields both give "". The password fields of AccountCreate bypass this function
// because they must be compared untrimmed.
std::string Field(const http::Form& form, std::string_view name) {
  return std::string(strings::Trim(form.Get(name).value_or("")));
}

std::int64_t Now(const Ctx& ctx) {
  return ctx.deps.now ? ctx.deps.now() : static_cast<std::int64_t>(std::time(nullptr));
}

// GET /accounts.
Status Accounts(Ctx& ctx) {
  // On failure the redirect is the complete answer, so the handler still returns Ok; the other
  // handlers here treat refusals the same way.
  auto accounts = ctx.deps.core->AccountProfiles();
  if (!accounts) {
    app::RedirectWithError(ctx, "/dashboard", accounts.error().message());
    return Ok();
  }
  Value::List list;
  for (const tables::Account& a : *accounts) {
    // Copies just the fields the list needs, which leaves the password hash out of the template's
    // values.
    list.push_back(Value::MakeMap({{"Username", a.Username},
                                   {"DisplayName", a.DisplayName},
                                   {"Email", a.Email},
                                   {"Role", a.Role},
                                   {"Active", a.Active},
                                   {"LastLogin", a.LastLogin},
                                   {"OtpEnabled", a.OtpEnabled},
                                   {"Builtin", IsBuiltinAccount(a.Username)}}));
  }
  return app::Render(ctx, "account/list", {{"accounts", std::move(list)}, {"nav", "accounts"}});
}

// GET /account/create.
Status AccountNew(Ctx& ctx) { return app::Render(ctx, "account/create", {{"nav", "accounts"}}); }

// POST /account.
Status AccountCreate(Ctx& ctx) {
  // The checks run from name to password and the first failure is the one reported. Hashing waits
  // until they have all passed, and nothing is stored before AccountCreate of the backend is
  // called.
  auto parsed = ctx.req.ParseForm();
  if (!parsed) {
    app::RedirectWithError(ctx, kCreatePage, parsed.error().message());
    return Ok();
  }
  const http::Form& form = **parsed;
  backends::CoreBackend& core = *ctx.deps.core;
  auto refuse = [&](std::string_view code) {
    app::RedirectWithError(ctx, kCreatePage, code);
    return Ok();
  };

  const std::string name = strings::Lower(Field(form, "username"));
  if (!IsLocalAccountName(name)) return refuse("INVALID_USERNAME");
  if (core.HasAccount(name)) return refuse("ACCOUNT_ALREADY_EXIST");
  const std::string email = strings::Lower(Field(form, "email"));
  if (!emailutils::IsWholeEmail(email)) return refuse("INVALID_EMAIL");
  const std::string role = strings::Lower(Field(form, "role"));
  if (!core.HasAccountRole(role)) return refuse("INVALID_ACCOUNT_ROLE");
  // Sign-in trims the password it is given, so the stored hash is of the trimmed one too; the
  // two fields are compared as typed.
  const std::string typed = form.Get("password").value_or("");
  // Typing " secret " in both fields stores the hash of "secret". Typing " secret " and then
  // "secret" is a mismatch, although both trim to the same text. A password of blanks alone counts
  // as empty.
  const std::string password(strings::Trim(typed));
  if (password.empty()) return refuse("PASSWORD_CANNOT_BE_EMPTY");
  if (typed != form.Get("confirm_password").value_or("")) return refuse("PASSWORD_MISMATCH");

  auto hash = pw::New(password);
  if (!hash) {
    logger::Error("Failed in generating password hash: {}", hash.error());
    return refuse("FAILED_IN_GENERATING_PASSWORD");
  }
  tables::Account a;
  a.Username = name;
  a.Password = std::move(*hash);
  a.Role = role;
  a.DisplayName = Field(form, "display_name");
  a.Email = email;
  // Language, zone and time format start from defaults and are not read from the form; the
  // "settings" section of the profile changes them later.
  a.Language = "en_US";
  a.Timezone = std::string(engine::kDefaultTimezone);
  a.TimeFormat = std::string(engine::kDefaultTimeFormat);
  a.Active = true;
  a.CreatedAt = a.UpdatedAt = Now(ctx);
  // The backend can still refuse after the checks above, and its message then goes back to the
  // creation page like any other refusal.
  if (auto s = core.AccountCreate(a); !s) return refuse(s.error().message());
  logger::Info("Created account: {} (role: {})", Esc{name}, Esc{role});
  // Despite its name, the redirect also carries codes for success, here and at the end of
  // AccountUpdate.
  app::RedirectWithError(ctx, AccountBase(name) + "/profile", "ACCOUNT_CREATED");
  return Ok();
}

// DELETE /account/:username: an empty answer on success, which the list swaps in for the row.
Status AccountDelete(Ctx& ctx) {
  const std::string name = ParamName(ctx);
  if (name.empty()) {
    app::RedirectWithError(ctx, "/accounts", "INVALID_USERNAME");
    return Ok();
  }
  // ParamName has already lower-cased the name, so "/account/Admin" is caught here as well.
  if (IsBuiltinAccount(name)) {
    app::RedirectWithError(ctx, "/accounts", "CANNOT_REMOVE_BUILTIN_USER");
    return Ok();
  }
  // Deletion comes before ending access, so a failed deletion leaves the account's sessions and
  // tokens untouched. Afterwards not even the caller's own session is spared, since the account
  // behind it is gone.
  if (auto s = ctx.deps.core->AccountDelete(name); !s) {
    app::RedirectWithError(ctx, "/accounts", s.error().message());
    return Ok();
  }
  logger::Info("Deleted account: {}", Esc{name});
  (void)EndAccessOf(ctx, name, false);
  ctx.res.SetStatus(200);
  ctx.res.Send("", "text/html; charset=utf-8");
  return Ok();
}

// GET /account/:username/:profile_type.
Status AccountProfile(Ctx& ctx) {
  const std::string name = ParamName(ctx);
  if (name.empty()) {
    app::RedirectWithError(ctx, "/accounts", "INVALID_USERNAME");
    return Ok();
  }
  auto a = ctx.deps.core->AccountProfile(name);
  if (!a) {
    app::RedirectWithError(ctx, "/accounts", a.error().message());
    return Ok();
  }
  // An unknown section is not refused when viewing: ProfilePageValues falls back to "profile".
  // AccountUpdate does refuse it.
  const std::string section = strings::Lower(ctx.req.Param("profile_type"));
  Value::Map values = ProfilePageValues(ctx, *a, section, AccountBase(name));
  const bool self = app::LocalsSession(ctx).Username == name;
  values["nav"] = self ? "preferences" : "accounts";
  return app::Render(ctx, "account/profile", std::move(values));
}

// POST /account/:username/:profile_type: one section of the account's profile.
Status AccountUpdate(Ctx& ctx) {
  // The order matters: load the stored account, apply the section to a copy, store the copy, and
  // only then call AfterEdit. Ending sessions earlier would sign people out for a change that
  // might still fail to be stored.
  const std::string name = ParamName(ctx);
  if (name.empty()) {
    app::RedirectWithError(ctx, "/accounts", "INVALID_USERNAME");
    return Ok();
  }
  const std::string section = strings::Lower(ctx.req.Param("profile_type"));
  // ApplySection does not refuse an unknown section itself, so without this check such a post
  // would be stored and reported as a successful update.
  if (!IsProfileSection(section)) {
    app::RedirectWithError(ctx, AccountBase(name) + "/profile", "INVALID_PROFILE_TYPE");
    return Ok();
  }
  auto form = ctx.req.ParseForm();
  if (!form) {
    app::RedirectWithError(ctx, "/accounts", "INVALID_FORM_DATA");
    return Ok();
  }
  auto current = ctx.deps.core->AccountProfile(name);
  if (!current) {
    app::RedirectWithError(ctx, "/accounts", current.error().message());
    return Ok();
  }
  const std::string address = AccountBase(name) + "/" + section;
  const session::Session s = app::LocalsSession(ctx);
  // The administrator right comes from the session, not the form. The other rule stays false, so
  // an empty password is refused here and not taken as "keep the old one".
  auto edited = ApplySection(ctx, section, **form, *current, {.by_admin = s.IsAdmin});
  if (!edited) {
    if (edited.error().Is("PERMISSION_DENIED")) {
      logger::Warn("Unauthorized access: username={}, ip={}, uri={}", Esc{s.Username},
                   ctx.req.client_ip(), Esc{ctx.req.target()});
    }
    app::RedirectWithError(ctx, address, edited.error().message());
    return Ok();
  }
  // The account is addressed by its old name, while the record passed along may already hold a new
  // one.
  if (auto st = ctx.deps.core->AccountUpdateProfile(name, edited->account); !st) {
    app::RedirectWithError(ctx, address, st.error().message());
    return Ok();
  }
  logger::Info("Updated account profile: {}", Esc{name});
  // The edit is stored by now, so a session that could not be brought up to date is only logged
  // and the user still sees success.
  if (auto st = AfterEdit(ctx, name, *edited, section, s.Username == name); !st) {
    logger::Warn("Failed in updating session language: {}", st.error());
  }
  // Uses the name after the edit, since the old address stops matching after a rename: changing
  // "ann" to "ann2" leads to "/account/ann2/profile".
  app::RedirectWithError(ctx, AccountBase(edited->account.Username) + "/" + section,
                         "ACCOUNT_PROFILE_UPDATED");
  return Ok();
}

}  // namespace

// The handlers have internal linkage, so this map is how the rest of the program reaches them.
// Registering a key again replaces its earlier handler.
void RegisterAccounts(app::HandlerMap& handlers) {
  handlers["Accounts"] = Accounts;
  handlers["AccountNew"] = AccountNew;
  handlers["AccountCreate"] = AccountCreate;
  handlers["AccountDelete"] = AccountDelete;
  handlers["AccountProfile"] = AccountProfile;
  handlers["AccountUpdate"] = AccountUpdate;
}

}  // namespace korvid::web::handlers
