// What the administrators' log pages share: fixed pages of 50 rows, and a whole page or only its
// list for a paging link that htmx follows.
//
// Functions run on the request's thread and keep no state.
#pragma once

#include <cstdint>
#include <string_view>

#include "cmd/korvidd/web/app/context.h"
#include "corekit/error.h"

namespace korvid::web::handlers {

inline constexpr std::int64_t kLogPageSize = 50;

// Total pages for `total` rows: rounded up, at least 1.
inline std::int64_t LogPages(std::int64_t total) {
  return total <= 0 ? 1 : (total + kLogPageSize - 1) / kLogPageSize;
}

// The query parameter "page": 1 below 1, and no further than a 32-bit offset reaches.
std::int64_t LogPage(const app::Ctx& ctx);

// Renders `page` (a whole page extending the layout), or for an htmx request `list` (the
// fragment of the page that paging replaces), with the same values.
Status RenderLogPage(app::Ctx& ctx, std::string_view page, std::string_view list,
                     engine::Value::Map values);

}  // namespace korvid::web::handlers
