// The route table of the web application: every route with its method, path, handler name and
// access rule, in the order routes are matched. Handlers are bound to routes by name (see
// HandlerMap); a route without a bound handler belongs to a part of the program still to come
// and answers 501 (NotImplemented).
//
// Static data; read from any thread.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "cmd/korvidd/web/app/context.h"

namespace korvid::web::app {

// The access rule placed before a route's handler.
enum class Access {
  kNone,              // only the global middleware
  kLogin,             // LoginRequired
  kOtp,               // OTPAuthRequired: a second factor is pending
  kAdmin,             // AdminRequired
  kAdminOrAuditor,    // AdminOrAuditorRequired
  kAuditor,           // AuditorRequired
  kEndUser,           // EndUserRequired
  kAuditorOrEndUser,  // AuditorOrEndUserRequired
  kSelfOrAdmin,       // SelfOrAdminRequired (path parameter "username")
  kAdminJson,         // AdminRequiredJson
  kApiToken,          // APITokenRequired (every route of the "/api" group)
  // A program on this host (a request from a loopback address) or one that sends a valid API
  // token in "X-Korvid-API-Token"; anyone else gets 403. Such routes answer programs, not
  // browsers: they skip the CSRF step and set no cookie.
  kLocalOrApiToken,
};

struct RouteEntry {
  std::string_view method;
  std::string_view path;
  std::string_view name;  // the handler's name
  Access access;
};

// The web routes, in matching order, then the "/api" group's routes.
std::span<const RouteEntry> WebRoutes();
std::span<const RouteEntry> APIRoutes();

// Handlers by name, filled by each handler area at start-up.
using HandlerMap = std::map<std::string, Handler, std::less<>>;

}  // namespace korvid::web::app
