#include "cmd/korvidd/web/handlers/reading.h"

#include "cmd/korvidd/web/app/params.h"
#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/app/session_ctx.h"
#include "internal/backends/event.h"

namespace korvid::web::handlers {

using engine::Value;

Status MessageError(app::Ctx& ctx, std::string_view code) {
  return app::Render(ctx, "message/ssr_error", {{"msg", std::string(code)}});
}

namespace {

Value MessageValue(const fts::ResultMessage& m) {
  return Value::MakeMap({{"HUID", m.HUID},
                         {"Subject", m.Subject},
                         {"From", m.From},
                         {"To", m.To},
                         {"Size", m.Size},
                         {"DateEpoch", m.DateEpoch},
                         {"HasThread", m.HasThread},
                         {"HasAttachment", m.HasAttachment},
                         {"MessageIDHash", m.MessageIDHash}});
}

std::int64_t PageTotal(std::uint64_t total, std::int64_t limit) {
  if (limit <= 0) return 0;
  const auto l = static_cast<std::uint64_t>(limit);
  return static_cast<std::int64_t>((total + l - 1) / l);
}

}  // namespace

Value::Map ResultListValues(const fts::SearchResultMessages& result, std::int64_t page,
                            std::int64_t limit) {
  Value::List messages;
  messages.reserve(result.Messages.size());
  for (const auto& m : result.Messages) messages.push_back(MessageValue(m));
  const auto returned = static_cast<std::int64_t>(result.Messages.size());
  return {{"messages", Value(std::move(messages))},
          {"total", static_cast<std::int64_t>(result.Total)},
          {"page", page},
          {"limit", limit},
          {"pageTotal", PageTotal(result.Total, limit)},
          {"num_start_msg", (page - 1) * limit + 1},
          {"num_end_msg", (page - 1) * limit + returned},
          {"isSearchPage", true}};
}

Result<fts::SearchResultMessages> PagedQuery(
    std::int64_t& page, std::int64_t limit,
    const std::function<Result<fts::SearchResultMessages>(std::int64_t page)>& query) {
  page = app::ClampPage(page, limit);
  auto result = query(page);
  if (!result) return result;
  const std::int64_t last = PageTotal(result->Total, limit);
  if (page > 1 && result->Messages.empty() && last >= 1 && page > last) {
    page = last;
    return query(page);
  }
  return result;
}

void RecordEvent(app::Ctx& ctx, std::string_view event, std::string_view content,
                 std::string_view search_params) {
  if (!ctx.deps.events) return;
  const session::Session s = app::LocalsSession(ctx);
  backends::Event e;
  e.Event = std::string(event);
  e.Account = s.Username;
  e.Content = std::string(content);
  e.SearchParams = std::string(search_params);
  e.IP = ctx.req.client_ip();
  ctx.deps.events->LogEvent(e);
}

}  // namespace korvid::web::handlers
