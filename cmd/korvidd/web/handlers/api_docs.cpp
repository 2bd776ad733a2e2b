// The API documentation for administrators: "/docs/api/" shows the OpenAPI document of the
// "/api" group (web/static/docs/api/openapi.json) in Swagger UI, inside the pages' frame.
#include <string>

#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/handlers/handlers.h"

namespace korvid::web::handlers {

namespace {

// GET /docs/api/*: the viewer for "/docs/api/" and "index.html"; anything else below it leads
// there, since the viewer is the only page of the folder.
Status APIDocs(app::Ctx& ctx) {
  const std::string rest = ctx.req.Param("*");
  if (!rest.empty() && rest != "index.html") {
    app::Redirect(ctx, "/docs/api/");
    return Ok();
  }
  return app::Render(ctx, "docs/api", {{"nav", "api_docs"}});
}

}  // namespace

void RegisterAPIDocs(app::HandlerMap& handlers) { handlers["APIDocs"] = APIDocs; }

}  // namespace korvid::web::handlers
