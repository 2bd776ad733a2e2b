// The page, fragment and API handlers, one file per area; each area binds its handlers to the
// route table's names. A route whose name no area binds answers 501 until its area exists.
#pragma once

#include "cmd/korvidd/web/app/routes.h"

namespace korvid::web::handlers {

// Index, Login, Logout and the error page.
void RegisterAuth(app::HandlerMap& handlers);

// Every area built so far.
inline app::HandlerMap AllHandlers() {
  app::HandlerMap map;
  RegisterAuth(map);
  return map;
}

}  // namespace korvid::web::handlers
