// The "/api" group: what scripts and the import tool call with an API token (or an
// administrator's browser). The import routes are in api_import.cpp, the statistics in
// api_stats.cpp.
#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/handlers/handlers.h"

namespace korvid::web::handlers {

namespace {

// GET /api/ping: lets a client test the address and its token.
Status Ping(app::Ctx& ctx) {
  ctx.res.SetStatus(200);
  ctx.res.Send("pong", "text/plain; charset=utf-8");
  return Ok();
}

}  // namespace

void RegisterAPI(app::HandlerMap& handlers) { handlers["Ping"] = Ping; }

}  // namespace korvid::web::handlers
