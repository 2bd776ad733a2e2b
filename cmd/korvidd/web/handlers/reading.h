// What the search pages, the mailbox browser and the message views share: result lists as the
// templates see them, paging that never asks the index for an unbounded page, the reading
// events, and the error fragment.
//
// Functions run on the request's thread and keep no state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvidd/web/app/context.h"
#include "corekit/error.h"
#include "internal/db/tables/core_tables.h"
#include "internal/forms/search_form.h"
#include "internal/fts/records.h"

namespace korvid::web::handlers {

// "message/ssr_error" with "msg" = `code`.
Status MessageError(app::Ctx& ctx, std::string_view code);

// The values of a result list: "messages", "total", "page", "limit", "pageTotal",
// "num_start_msg", "num_end_msg" and "isSearchPage".
engine::Value::Map ResultListValues(const fts::SearchResultMessages& result, std::int64_t page,
                                    std::int64_t limit);

// Runs `query(page)` for a page whose size was clamped: a page past the last one is answered
// with the last page (one more query), so paging links built from stale totals still land.
Result<fts::SearchResultMessages> PagedQuery(
    std::int64_t& page, std::int64_t limit,
    const std::function<Result<fts::SearchResultMessages>(std::int64_t page)>& query);

// The search form of the request's body (the search page's fields); fails when a field has a
// value of the wrong kind. A bare day as a date is its first minute, or its last one for the
// end of a range. The time zone is left for the caller to set.
Result<forms::SearchForm> ReadSearchForm(app::Ctx& ctx);

// The exports of a list as templates see them: "exports", and "exports_running" when one of
// them is not finished.
engine::Value::Map ExportsValues(const std::vector<tables::Export>& rows);

// Records an activity event of the caller.
void RecordEvent(app::Ctx& ctx, std::string_view event, std::string_view content,
                 std::string_view search_params = {});

}  // namespace korvid::web::handlers
