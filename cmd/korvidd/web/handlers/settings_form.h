// What the settings sections share in reading their forms and answering them. Every function
// reads the request only, on the request's thread.
#pragma once

#include <string>
#include <string_view>

#include "cmd/korvidd/web/app/context.h"
#include "corekit/strings.h"

namespace korvid::web::handlers {

// A form field trimmed of white space; empty when absent or when the form does not parse.
inline std::string FormText(app::Ctx& ctx, std::string_view name) {
  return std::string(strings::Trim(ctx.req.FormValue(name).value_or("")));
}

// A check box: "on" in any letter case; a missing box is off.
inline bool FormCheckbox(app::Ctx& ctx, std::string_view name) {
  return strings::EqualFold(strings::Trim(ctx.req.FormValue(name).value_or("")), "on");
}

// The message code a section shows: its own "msg" query parameter.
inline std::string SectionMessage(const app::Ctx& ctx) { return ctx.req.Query("msg").value_or(""); }

}  // namespace korvid::web::handlers
