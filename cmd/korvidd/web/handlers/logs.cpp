// The log pages: SMTP events (administrators) and user activities (administrators see every
// account's, auditors their own), newest first, 50 to a page.
#include "cmd/korvidd/web/handlers/logs.h"

#include <string>

#include "cmd/korvidd/web/app/params.h"
#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/app/session_ctx.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "internal/backends/event.h"

namespace korvid::web::handlers {

using app::Ctx;
using engine::Value;

// Both handlers turn the result into a row offset as (page - 1) * kLogPageSize, so page 3 skips
// the first 100 rows. Clamping here, before that multiplication, is what keeps the offset in
// range.
std::int64_t LogPage(const Ctx& ctx) {
  return app::ClampPage(app::QueryInt(ctx, "page", 1), kLogPageSize);
}

// Only the template name depends on the kind of request. Both templates get the same map, so a key
// that either one needs has to be set by the calling handler.
Status RenderLogPage(Ctx& ctx, std::string_view page, std::string_view list, Value::Map values) {
  return app::Render(ctx, ctx.IsHtmx() ? list : page, std::move(values));
}

namespace {

// A missing parameter and one of blanks only both come out as an empty string, which the handlers
// below treat as no filter when they build the paging query.
std::string Param(const Ctx& ctx, std::string_view name) {
  return std::string(strings::Trim(ctx.req.Query(name).value_or("")));
}

// GET /smtp_events?reply=&reason=&page=.
Status PageSMTPEvents(Ctx& ctx) {
  if (!ctx.deps.events) return Fail("no events store");
  const std::string reply = Param(ctx, "reply");
  const std::string reason = Param(ctx, "reason");
  std::int64_t page = LogPage(ctx);
  auto got =
      ctx.deps.events->GetLatestSMTPEvents(reply, reason, kLogPageSize, (page - 1) * kLogPageSize);
  // With 120 rows there are 3 pages: a request for page 9 reads at offset 400, finds nothing, and
  // is read again as page 3 at offset 100. An empty log counts as 1 page, so page 1 is never read
  // twice.
  if (got && got->rows.empty() && page > LogPages(got->total)) {
    // A link from a longer list: show its last page.
    page = LogPages(got->total);
    got = ctx.deps.events->GetLatestSMTPEvents(reply, reason, kLogPageSize,
                                               (page - 1) * kLogPageSize);
  }
  // Checked after the possible second read, so that a failure of either read ends here and the
  // rows below are only touched on success.
  if (!got) {
    logger::Error("Failed in getting latest smtp events: {}", got.error());
    app::RedirectWithError(ctx, "/", kInternalServerError);
    return Ok();
  }
  Value::List events;
  for (const auto& e : got->rows) {
    events.push_back(Value::MakeMap({{"ID", static_cast<std::int64_t>(e.ID)},
                                     {"IP", e.IP},
                                     {"Reply", e.Reply},
                                     {"Reason", e.Reason},
                                     {"Msg", e.Msg},
                                     {"HUID", e.HUID},
                                     {"MessageID", e.MessageID},
                                     {"Epoch", e.Epoch}}));
  }
  // The filters of the paging links.
  std::string query;
  // Encoding keeps a "&" or "=" typed into a filter from splitting the query string.
  if (!reply.empty()) query = "reply=" + http::UrlEncode(reply);
  // The separator depends on whether a reply filter came first: reply 550 and reason spam give
  // "reply=550&reason=spam", the reason alone gives "reason=spam". The page number is not part of
  // the string.
  if (!reason.empty()) query += (query.empty() ? "reason=" : "&reason=") + http::UrlEncode(reason);
  return RenderLogPage(ctx, "smtp_events", "logs/ssr_smtp_events",
                       {{"nav", "smtp_events"},
                        {"events", Value(std::move(events))},
                        {"page", page},
                        {"total", got->total},
                        {"total_pages", LogPages(got->total)},
                        {"query", query},
                        {"reply", reply},
                        {"reason", reason}});
}

// GET /activities?type=&page=.
Status Activities(Ctx& ctx) {
  if (!ctx.deps.events) return Fail("no events store");
  const session::Session sess = app::LocalsSession(ctx);
  const std::string type = Param(ctx, "type");
  std::int64_t page = LogPage(ctx);
  // The lambda captures page by reference, so the second call reads at the lowered page without
  // being told of the change.
  auto read = [&] {
    // Administrator flag and account name both come from the session and not from the query, so a
    // request cannot name another account to read.
    return ctx.deps.events->GetEvents(sess.IsAdmin, sess.Username, type, kLogPageSize,
                                      (page - 1) * kLogPageSize);
  };
  auto got = read();
  if (got && got->rows.empty() && page > LogPages(got->total)) {
    page = LogPages(got->total);
    got = read();
  }
  if (!got) {
    logger::Error("Failed in getting events: {}", got.error());
    app::RedirectWithError(ctx, "/", kInternalServerError);
    return Ok();
  }
  Value::List events;
  for (const auto& e : got->rows) {
    events.push_back(Value::MakeMap({{"ID", static_cast<std::int64_t>(e.ID)},
                                     {"Event", e.Event},
                                     {"Account", e.Account},
                                     {"Content", e.Content},
                                     {"SearchParams", e.SearchParams},
                                     {"IP", e.IP},
                                     {"CreatedAt", e.CreatedAt}}));
  }
  // The page, total and page count all come from the last read, so they agree with the rows shown
  // even after a fallback to the last page.
  return RenderLogPage(ctx, "activities", "logs/ssr_activities",
                       {{"nav", "activities"},
                        {"events", Value(std::move(events))},
                        {"page", page},
                        {"total", got->total},
                        {"total_pages", LogPages(got->total)},
                        {"type", type},
                        {"query", type.empty() ? std::string() : "type=" + http::UrlEncode(type)}});
}

}  // namespace

// The keys must match the route table's names exactly, since a handler is found by that string
// alone.
void RegisterLogs(app::HandlerMap& handlers) {
  handlers["PageSMTPEvents"] = PageSMTPEvents;
  handlers["Activities"] = Activities;
}

}  // namespace korvid::web::handlers
