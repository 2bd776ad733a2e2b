// The API tokens fragment of the settings page. A token's text is shown once, in the answer
// that made it; the store keeps only its digest.
#include <string>

#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/app/session_ctx.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "corekit/logger/logger.h"
#include "internal/backends/core.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using engine::Value;

// Lists, creates and deletes API tokens for the settings page. Listing and creating both end in
// RenderTokens, which reads the list from the store again, so a new token is already in it.
// Deleting renders nothing: it answers with an empty body, or redirects to the fragment with an
// error message.
constexpr std::string_view kFragment = "settings/ssr_api_tokens";

Status RenderTokens(Ctx& ctx, std::string_view msg, std::string new_token) {
  auto tokens = ctx.deps.core->APITokens();
  if (!tokens) {
    logger::Error("failed in reading api tokens: {}", tokens.error());
    // Goes to the settings page and not to this fragment, whose handler would repeat the read that
    // just failed.
    app::Redirect(ctx, "/settings?msg=INTERNAL_SERVER_ERROR");
    return Ok();
  }
  Value::List list;
  for (const auto& t : *tokens) {
    list.push_back(Value::MakeMap(
        {{"ID", t.ID}, {"Account", t.Account}, {"Comment", t.Comment}, {"CreateAt", t.CreateAt}}));
  }
  return app::Render(ctx, kFragment,
                     {{"tokens", std::move(list)},
                      {"new_token", std::move(new_token)},
                      {"msg", std::string(msg)},
                      {"nav", "settings"}});
}

// GET /settings/ssr/api_tokens.
Status SettingsSSRAPITokens(Ctx& ctx) { return RenderTokens(ctx, "", ""); }

// POST /settings/ssr/api_token: a token for the signed-in administrator, shown in the answer.
Status SettingsSSRAPITokenCreate(Ctx& ctx) {
  const session::Session s = app::LocalsSession(ctx);
  auto token = ctx.deps.core->APITokenCreate(s.Username, "");
  if (!token) {
    logger::Error("failed in creating api token: {}", token.error());
    return RenderTokens(ctx, "INTERNAL_SERVER_ERROR", "");
  }
  // The only place that passes a token's text on; the other calls hand over an empty string.
  return RenderTokens(ctx, "CREATED", token->Token);
}

// DELETE /settings/ssr/api_token/:token (the token's id).
Status SettingsSSRAPITokenDelete(Ctx& ctx) {
  const std::string id_text = ctx.req.Param("token");
  std::int64_t id = 0;
  for (char c : id_text) {
    // The bound is tested before multiplying, so `id` stays below about 10^13 and cannot overflow.
    // Text such as "12a" resets it to 0, and an empty parameter leaves it at 0; both are refused
    // below.
    if (c < '0' || c > '9' || id > 1'000'000'000'000LL) {
      id = 0;
      break;
    }
    id = id * 10 + (c - '0');
  }
  if (id <= 0) {
    app::RedirectWithError(ctx, "/settings/ssr/api_tokens", "EMPTY_API_TOKEN");
    return Ok();
  }
  if (auto st = ctx.deps.core->APITokenDelete(id); !st) {
    app::RedirectWithError(ctx, "/settings/ssr/api_tokens", st.error().message());
    return Ok();
  }
  ctx.res.SetStatus(200);
  ctx.res.Send("", "text/html; charset=utf-8");
  return Ok();
}

}  // namespace

void RegisterAPITokens(app::HandlerMap& handlers) {
  handlers["SettingsSSRAPITokens"] = SettingsSSRAPITokens;
  handlers["SettingsSSRAPITokenCreate"] = SettingsSSRAPITokenCreate;
  handlers["SettingsSSRAPITokenDelete"] = SettingsSSRAPITokenDelete;
}

}  // namespace korvid::web::handlers
