// The search page and its result fragment: auditors search the whole archive, end users the
// messages their own address took part in.
#include <string>

#include "cmd/korvidd/web/app/access.h"
#include "cmd/korvidd/web/app/params.h"
#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/app/session_ctx.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "cmd/korvidd/web/handlers/reading.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "internal/backends/core.h"
#include "internal/forms/search_form.h"
#include "internal/fts/searcher.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using engine::Value;

constexpr std::string_view kResultFragment = "message/ssr_search_email";
// Only passed to the page for display; nothing in these handlers deletes an export.
constexpr std::int64_t kKeepExportedFilesHours = 72;

// GET /search.
Status Search(Ctx& ctx) {
  const session::Session s = app::LocalsSession(ctx);
  // Starts with an empty list so that the template still has "exports" when the lookup fails; the
  // search page then opens without them.
  Value::Map values{{"exports", Value(Value::List{})}};
  auto rows = ctx.deps.core->GetNonErrorExports(s.Username);
  if (!rows) {
    logger::Error("Failed in getting user downloads: {}", rows.error());
  } else {
    values = ExportsValues(*rows);
  }
  values.merge(Value::Map{{"isSearchPage", true},
                          {"page", 1},
                          {"limit", 50},
                          {"keep_exported_files_hours", kKeepExportedFilesHours},
                          {"keyword", ctx.req.Query("keyword").value_or("")},
                          {"nav", "search"}});
  return app::Render(ctx, "message/search", std::move(values));
}

// The code a failed search shows: the index's own codes (bad dates, addresses) as they are,
// anything else as INTERNAL_SERVER_ERROR.
std::string SearchErrorCode(const Error& e) {
  const std::string& m = e.message();
  if (app::IsMessageCode(m) && m != "INTERNAL_SERVER_ERROR") return m;
  return "INTERNAL_SERVER_ERROR";
}

// `form` is taken by reference because the query below writes the page number into it.
Status SearchFormMessages(Ctx& ctx, const std::string& owner, forms::SearchForm& form,
                          Value::Map values) {
  // Taken before paging, so the event holds the page that was asked for. It is recorded ahead of
  // the query, which means failed searches are logged too.
  const std::string params = form.JSON();
  RecordEvent(ctx, "search_emails", "", params);
  std::int64_t page = form.Page;
  const std::int64_t limit = form.Limit;
  auto result = PagedQuery(page, limit, [&](std::int64_t p) {
    // Keeps the form in step with PagedQuery: if page 9 falls back to page 3, the form ends up
    // with 3, and the "search" value built from it below describes the rows actually shown.
    form.Page = p;
    return ctx.deps.searcher->SearchMessages(owner, form);
  });
  if (!result) {
    logger::Error("[FTS] Failed in searching message: {}", result.error());
    return MessageError(ctx, SearchErrorCode(result.error()));
  }
  values.merge(ResultListValues(*result, page, limit));
  if (!form.Keyword.empty()) values["escaped_keyword"] = http::UrlEncode(form.Keyword);
  values["keyword"] = form.Keyword;
  values["search"] = Value::FromJson(form.ToJSON());
  return app::Render(ctx, kResultFragment, std::move(values));
}

// Lists the newest messages when the form holds no valid search. Unlike SearchFormMessages it
// records no event, and a failure redirects to "/" instead of rendering the error fragment.
Status SearchLatestMessages(Ctx& ctx, const std::string& owner, std::int64_t page,
                            std::int64_t limit, Value::Map values) {
  auto result = PagedQuery(page, limit, [&](std::int64_t p) {
    return ctx.deps.searcher->LatestMessages(owner, p, limit);
  });
  if (!result) {
    logger::Error("[FTS] Failed in querying latest messages: {}", result.error());
    app::RedirectWithError(ctx, "/", "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  if (ctx.deps.debug_fts) {
    logger::Info("[FTS] Search result: {} of {} messages", result->Messages.size(), result->Total);
  }
  values.merge(ResultListValues(*result, page, limit));
  values["email"] = owner;
  // Both paths render the same fragment, so "search" is set here as well, as an empty map.
  values["search"] = Value(Value::Map{});
  return app::Render(ctx, kResultFragment, std::move(values));
}

// POST /search/ssr/emails.
Status SearchSSREmails(Ctx& ctx) {
  auto form = ReadSearchForm(ctx);
  if (!form) return MessageError(ctx, "INVALID_FORM_DATA");
  const session::Session s = app::LocalsSession(ctx);
  // The owner that limits the results is worked out from the session alone, never from the posted
  // form, and a caller without one gets no search at all.
  auto owner = app::OwnerOf(s);
  if (!owner) return MessageError(ctx, "PERMISSION_DENIED");
  // If either number is missing from the body, both are settled again from the query. A body with
  // limit 100 and no page, posted with "page=3" in the query, gives limit 100 and page 3. A body
  // with page 2 but no limit loses its page: without a "page" in the query it becomes 1.
  if (form->Page <= 0 || form->Limit <= 0) {
    // Paging links re-post the form with "page" and "limit" in the query; the page size chosen
    // in the form stands when the query names none.
    form->Limit = app::QueryLimit(ctx, form->Limit > 0 ? form->Limit : 50);
    form->Page = app::QueryInt(ctx, "page", 1);
    if (form->Page < 1) form->Page = 1;
  }
  // Applied after both sources of the limit, so neither the body nor the query can get past the
  // bound.
  form->Limit = app::ClampLimit(form->Limit);
  // ReadSearchForm leaves the time zone unset, so it has to be filled in before the form is used
  // for a search.
  form->Timezone = s.Timezone.empty() ? "UTC" : s.Timezone;
  Value::Map values{{"nav", "search"}};
  // A form that fails IsValid is not an error: the caller gets the latest messages, with the same
  // owner, page and limit.
  if (form->IsValid()) return SearchFormMessages(ctx, *owner, *form, std::move(values));
  return SearchLatestMessages(ctx, *owner, form->Page, form->Limit, std::move(values));
}

}  // namespace

void RegisterSearch(app::HandlerMap& handlers) {
  handlers["Search"] = Search;
  handlers["SearchSSREmails"] = SearchSSREmails;
}

}  // namespace korvid::web::handlers
