// The caller's own preferences: a local account's profile, password and display settings (the
// page is the account's profile page, posting to "/preferences/<section>"), and an end user's
// display settings. The second factor of both is switched by otp.cpp.
#include <string>
#include <utility>

#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/app/session_ctx.h"
#include "cmd/korvidd/web/handlers/account_edit.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "internal/backends/core.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using engine::Value;
using logger::Esc;

// EndUserProfileUpdate returns here after each outcome but one: when the session can't be saved it
// goes to "/" instead.
constexpr std::string_view kEndUserPage = "/user/profile";

// Serves end users on both GET routes, /preferences/:profile_type and /user/profile. A failed
// lookup goes to "/" because a redirect back to either page would repeat the same lookup and could
// loop.
Status RenderEndUser(Ctx& ctx, const session::Session& s) {
  auto p = ctx.deps.core->GetEndUserProfile(s.Username);
  if (!p) {
    logger::Error("Failed in getting end user profile: {}", p.error());
    app::RedirectWithError(ctx, "/", p.error().message());
    return Ok();
  }
  Value::Map values = EndUserPageValues(ctx, *p);
  values["nav"] = "preferences";
  return app::Render(ctx, "end_user_profile", std::move(values));
}

// GET /preferences/:profile_type.
Status Profile(Ctx& ctx) {
  const session::Session s = app::LocalsSession(ctx);
  // This branch must come before AccountProfile, since an end user has no local account to load.
  // The section named in the URL plays no part for them.
  if (s.IsEndUser) return RenderEndUser(ctx, s);
  auto a = ctx.deps.core->AccountProfile(s.Username);
  if (!a) {
    logger::Error("Failed in getting user profile: {}", a.error());
    app::RedirectWithError(ctx, "/", a.error().message());
    return Ok();
  }
  Value::Map values =
      ProfilePageValues(ctx, *a, strings::Lower(ctx.req.Param("profile_type")), "/preferences");
  values["nav"] = "preferences";
  return app::Render(ctx, "account/profile", std::move(values));
}

// POST /preferences/:profile_type: one section of the caller's own local account.
Status ProfileUpdate(Ctx& ctx) {
  // Lowercased once, so the section check, the redirect address, ApplySection and AfterEdit all
  // see the same spelling: "Password" and "password" are one section.
  const std::string section = strings::Lower(ctx.req.Param("profile_type"));
  // Encoded because the section is still raw path text here: the address is built before
  // IsProfileSection has accepted it, and the rejection below redirects to it too.
  const std::string address = "/preferences/" + http::UrlEncode(section);
  if (!IsProfileSection(section)) {
    app::RedirectWithError(ctx, address, "INVALID_PROFILE_TYPE");
    return Ok();
  }
  auto form = ctx.req.ParseForm();
  if (!form) {
    app::RedirectWithError(ctx, address, "INVALID_FORM_DATA");
    return Ok();
  }
  const session::Session s = app::LocalsSession(ctx);
  // End users have no local account; their settings are saved at /user/profile.
  auto current = s.IsEndUser ? Result<tables::Account>(Fail("INVALID_USERNAME"))
                             : ctx.deps.core->AccountProfile(s.Username);
  if (!current) {
    app::RedirectWithError(ctx, address, "INVALID_USERNAME");
    return Ok();
  }
  // Works from the account just loaded and gives back the edited one in `edited->account`. This
  // handler saves nothing before AccountUpdateProfile below, so a refused edit ends here with the
  // error's own message shown on the section's page.
  auto edited = ApplySection(ctx, section, **form, *current,
                             {.by_admin = s.IsAdmin, .empty_password_keeps = true});
  if (!edited) {
    // Only a refusal for lack of rights is worth a warning in the log. Other errors go back to the
    // user without a log entry.
    if (edited.error().Is("PERMISSION_DENIED")) {
      logger::Warn("Unauthorized access: username={}, ip={}, uri={}", Esc{s.Username},
                   ctx.req.client_ip(), Esc{ctx.req.target()});
    }
    app::RedirectWithError(ctx, address, edited.error().message());
    return Ok();
  }
  // The name comes from the session, not from the posted form. The cause of a failure goes to the
  // log, while the user sees only a general code.
  if (auto st = ctx.deps.core->AccountUpdateProfile(s.Username, edited->account); !st) {
    logger::Error("Failed in updating account profile: {}, {}", Esc{s.Username}, st.error());
    app::RedirectWithError(ctx, address, "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  logger::Info("Updated account profile: {}", Esc{s.Username});
  // Runs only once the account is stored, so a failed save never reaches the session. If this step
  // itself fails, the user sees INTERNAL_SERVER_ERROR although the account change has already been
  // kept.
  if (auto st = AfterEdit(ctx, s.Username, *edited, section, true); !st) {
    logger::Error("Failed in saving session: uri={}, username={}, error={}", Esc{ctx.req.target()},
                  Esc{s.Username}, st.error());
    app::RedirectWithError(ctx, address, "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  // RedirectWithError carries success codes as well as errors; this one reports that both steps
  // worked.
  app::RedirectWithError(ctx, address, "ACCOUNT_PROFILE_UPDATED");
  return Ok();
}

// GET /user/profile.
Status EndUserProfile(Ctx& ctx) { return RenderEndUser(ctx, app::LocalsSession(ctx)); }

// POST /user/profile: an end user's language, time zone and time format.
Status EndUserProfileUpdate(Ctx& ctx) {
  auto form = ctx.req.ParseForm();
  if (!form) {
    app::RedirectWithError(ctx, kEndUserPage, "INVALID_FORM_DATA");
    return Ok();
  }
  const session::Session s = app::LocalsSession(ctx);
  // The stored profile is loaded first and then changed in place, so what the form leaves out
  // keeps its saved value when the whole profile is written back.
  auto p = ctx.deps.core->GetEndUserProfile(s.Username);
  if (!p) {
    app::RedirectWithError(ctx, kEndUserPage, p.error().message());
    return Ok();
  }
  // For these three settings a missing field means "leave as is", while a field that is present,
  // even if empty, goes through its helper and replaces the old value.
  if (auto v = (*form)->Get("language")) p->Language = SupportedLanguageOr(strings::Trim(*v));
  if (auto v = (*form)->Get("timezone")) p->Timezone = KnownTimeZoneOr(strings::Trim(*v));
  if (auto v = (*form)->Get("time_format")) p->TimeFormat = TimeFormatOr(*v);
  if (auto st = ctx.deps.core->EndUserProfileUpdate(*p); !st) {
    app::RedirectWithError(ctx, kEndUserPage, st.error().message());
    return Ok();
  }
  // The new settings apply from the next page on.
  Status saved = Ok();
  // The session carries its own copy of the three settings, so it has to be updated along with the
  // profile. It is fetched as a separate record because `s` is a const copy used only for reading.
  auto record = app::GetSession(ctx);
  if (!record) {
    saved = Fail(record.error());
  } else {
    // Copied from `p` rather than from the form, so the session gets the values that were just
    // stored, including those the form did not send.
    record->Language = p->Language;
    record->Timezone = p->Timezone;
    record->TimeFormat = p->TimeFormat;
    saved = app::SetSession(ctx, *record);
  }
  if (!saved) {
    logger::Error("Failed in saving session: uri={}, username={}, error={}", Esc{ctx.req.target()},
                  Esc{s.Username}, saved.error());
    // The profile itself is already saved at this point; only the session copy failed.
    app::RedirectWithError(ctx, "/", "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  app::RedirectWithError(ctx, kEndUserPage, "UPDATED");
  return Ok();
}

}  // namespace

// The handlers sit in an unnamed namespace, so this map is the only way other files reach them.
// The keys must stay as they are for lookups by name to work.
void RegisterProfile(app::HandlerMap& handlers) {
  handlers["Profile"] = Profile;
  handlers["ProfileUpdate"] = ProfileUpdate;
  handlers["EndUserProfile"] = EndUserProfile;
  handlers["EndUserProfileUpdate"] = EndUserProfileUpdate;
}

}  // namespace korvid::web::handlers
