// The caller's own preferences pages. They show the account and its second factor; the forms
// that change name, password and display settings come with the account pages.
#include <string>

#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/app/session_ctx.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "internal/backends/core.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using engine::Value;

Status RenderEndUser(Ctx& ctx, const session::Session& s) {
  auto p = ctx.deps.core->GetEndUserProfile(s.Username);
  if (!p) {
    logger::Error("Failed in getting end user profile: {}", p.error());
    app::RedirectWithError(ctx, "/", p.error().message());
    return Ok();
  }
  return app::Render(ctx, "end_user_profile",
                     {{"account", Value::MakeMap({{"Username", p->Username},
                                                  {"Language", p->Language},
                                                  {"Timezone", p->Timezone},
                                                  {"TimeFormat", p->TimeFormat},
                                                  {"OtpEnabled", p->OtpEnabled}})},
                      {"profile_type", "settings"},
                      {"nav", "preferences"}});
}

// GET /preferences/:profile_type.
Status Profile(Ctx& ctx) {
  const session::Session s = app::LocalsSession(ctx);
  if (s.IsEndUser) return RenderEndUser(ctx, s);
  auto a = ctx.deps.core->AccountProfile(s.Username);
  if (!a) {
    logger::Error("Failed in getting user profile: {}", a.error());
    app::RedirectWithError(ctx, "/", a.error().message());
    return Ok();
  }
  std::string section = strings::Lower(ctx.req.Param("profile_type"));
  if (section.empty()) section = "profile";
  return app::Render(ctx, "account/profile",
                     {{"account", Value::MakeMap({{"Username", a->Username},
                                                  {"Role", a->Role},
                                                  {"DisplayName", a->DisplayName},
                                                  {"Email", a->Email},
                                                  {"Language", a->Language},
                                                  {"Timezone", a->Timezone},
                                                  {"TimeFormat", a->TimeFormat},
                                                  {"OtpEnabled", a->OtpEnabled}})},
                      {"profile_type", section},
                      {"nav", "preferences"}});
}

// GET /user/profile.
Status EndUserProfile(Ctx& ctx) { return RenderEndUser(ctx, app::LocalsSession(ctx)); }

}  // namespace

void RegisterProfile(app::HandlerMap& handlers) {
  handlers["Profile"] = Profile;
  handlers["EndUserProfile"] = EndUserProfile;
}

}  // namespace korvid::web::handlers
