// The API documentation for administrators: "/docs/api/" shows the OpenAPI document of the
// "/api" group (web/static/docs/api/openapi.json, compiled in with the static tree) in Swagger
// UI, inside the pages' frame; "/docs/api/openapi.json" hands the viewer that document with its
// server set to this application's "/api", wherever the application is mounted.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/handlers/handlers.h"

namespace korvid::web::handlers {

namespace {

using nlohmann::json;

constexpr std::string_view kDocument = "docs/api/openapi.json";

Status SendDocument(app::Ctx& ctx) {
  for (const auto& f : ctx.deps.static_files) {
    if (std::string_view(f.path) != kDocument) continue;
    json doc = json::parse(std::string_view(reinterpret_cast<const char*>(f.data), f.size), nullptr,
                           false);
    if (!doc.is_object()) return Fail("the API document {} is no JSON object", kDocument);
    doc["servers"] = json::array({{{"url", ctx.deps.home_path + "/api"}}});
    ctx.res.SetStatus(200);
    ctx.res.SendJSON(doc.dump(2));
    return Ok();
  }
  return Fail("the API document {} is missing", kDocument);
}

// GET /docs/api/*: the viewer for "/docs/api/" and "index.html", the document for
// "openapi.json"; anything else below it leads to the viewer.
Status APIDocs(app::Ctx& ctx) {
  const std::string rest = ctx.req.Param("*");
  if (rest == "openapi.json") return SendDocument(ctx);
  if (!rest.empty() && rest != "index.html") {
    app::Redirect(ctx, "/docs/api/");
    return Ok();
  }
  return app::Render(ctx, "docs/api", {{"nav", "api_docs"}});
}

}  // namespace

void RegisterAPIDocs(app::HandlerMap& handlers) { handlers["APIDocs"] = APIDocs; }

}  // namespace korvid::web::handlers
