// The search page and its result fragment: auditors search the whole archive, end users the
// messages their own address took part in.
#include <charconv>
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
constexpr std::int64_t kKeepExportedFilesHours = 72;

// GET /search.
Status Search(Ctx& ctx) {
  const session::Session s = app::LocalsSession(ctx);
  Value::List exports;
  auto rows = ctx.deps.core->GetNonErrorExports(s.Username);
  if (!rows) {
    logger::Error("Failed in getting user downloads: {}", rows.error());
  } else {
    for (const auto& e : *rows) {
      exports.push_back(Value::MakeMap({{"ID", e.ID},
                                        {"Total", static_cast<std::int64_t>(e.Total)},
                                        {"NumExported", e.NumExported},
                                        {"Size", e.Size},
                                        {"Finished", e.Finished},
                                        {"CreatedAt", e.CreatedAt},
                                        {"ExpiresAt", e.ExpiresAt}}));
    }
  }
  return app::Render(ctx, "message/search",
                     {{"exports", Value(std::move(exports))},
                      {"isSearchPage", true},
                      {"page", 1},
                      {"limit", 50},
                      {"keep_exported_files_hours", kKeepExportedFilesHours},
                      {"keyword", ctx.req.Query("keyword").value_or("")},
                      {"nav", "search"}});
}

Result<bool> ParseBool(const http::Form& f, std::string_view key) {
  auto v = f.Get(key);
  if (!v) return false;
  const std::string t = strings::Lower(strings::Trim(*v));
  if (t.empty() || t == "false" || t == "0" || t == "off" || t == "no") return false;
  if (t == "on" || t == "true" || t == "1" || t == "yes") return true;
  return Fail("invalid boolean for {}", key);
}

Result<std::int64_t> ParseInt(const http::Form& f, std::string_view key) {
  auto v = f.Get(key);
  if (!v) return 0;
  const std::string_view t = strings::Trim(*v);
  if (t.empty()) return 0;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return Fail("invalid number for {}", key);
  return n;
}

// A date of the form: "YYYY-MM-DD HH:MM" as the index takes it; a bare day (what the date
// picker sends) is the day's first minute, or its last one for the end of a range.
std::string FormDate(std::string_view text, bool end) {
  const std::string_view t = strings::Trim(text);
  if (t.size() == 10) return std::string(t) + (end ? " 23:59" : " 00:00");
  return std::string(t);
}

// The search form of the request; fails when a field has a value of the wrong kind.
Result<forms::SearchForm> ReadForm(Ctx& ctx) {
  auto parsed = ctx.req.ParseForm();
  if (!parsed) return Fail(parsed.error());
  const http::Form& f = **parsed;
  forms::SearchForm form;
  auto text = [&](std::string_view key) { return f.Get(key).value_or(""); };
  form.Keyword = text("keyword");
  form.MatchType = text("match_type");
  form.Sender = std::string(strings::Trim(text("sender")));
  form.Recipient = std::string(strings::Trim(text("recipient")));
  form.DateStart = FormDate(text("date_start"), false);
  form.DateEnd = FormDate(text("date_end"), true);
  struct Flag {
    std::string_view key;
    bool* field;
  };
  for (const Flag& flag :
       {Flag{"sort_by_date_asc", &form.SortByDateAsc}, Flag{"has_attachment", &form.HasAttachment},
        Flag{"has_att_word", &form.HasAttachmentWord},
        Flag{"has_att_excel", &form.HasAttachmentExcel},
        Flag{"has_att_pdf", &form.HasAttachmentPDF},
        Flag{"has_att_image", &form.HasAttachmentImage},
        Flag{"has_att_txt", &form.HasAttachmentTxt},
        Flag{"has_att_archive", &form.HasAttachmentArchive}}) {
    auto b = ParseBool(f, flag.key);
    if (!b) return Fail(b.error());
    *flag.field = *b;
  }
  auto limit = ParseInt(f, "limit");
  if (!limit) return Fail(limit.error());
  auto page = ParseInt(f, "page");
  if (!page) return Fail(page.error());
  form.Limit = *limit;
  form.Page = *page;
  return form;
}

// The code a failed search shows: the index's own codes (bad dates, addresses) as they are,
// anything else as INTERNAL_SERVER_ERROR.
std::string SearchErrorCode(const Error& e) {
  const std::string& m = e.message();
  if (app::IsMessageCode(m) && m != "INTERNAL_SERVER_ERROR") return m;
  return "INTERNAL_SERVER_ERROR";
}

Status SearchFormMessages(Ctx& ctx, const std::string& owner, forms::SearchForm& form,
                          Value::Map values) {
  const std::string params = form.JSON();
  RecordEvent(ctx, "search_emails", "", params);
  std::int64_t page = form.Page;
  const std::int64_t limit = form.Limit;
  auto result = PagedQuery(page, limit, [&](std::int64_t p) {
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
  values["search"] = Value(Value::Map{});
  return app::Render(ctx, kResultFragment, std::move(values));
}

// POST /search/ssr/emails.
Status SearchSSREmails(Ctx& ctx) {
  auto form = ReadForm(ctx);
  if (!form) return MessageError(ctx, "INVALID_FORM_DATA");
  const session::Session s = app::LocalsSession(ctx);
  auto owner = app::OwnerOf(s);
  if (!owner) return MessageError(ctx, "PERMISSION_DENIED");
  if (form->Page <= 0 || form->Limit <= 0) {
    // Paging links re-post the form with "page" and "limit" in the query; the page size chosen
    // in the form stands when the query names none.
    form->Limit = app::QueryLimit(ctx, form->Limit > 0 ? form->Limit : 50);
    form->Page = app::QueryInt(ctx, "page", 1);
    if (form->Page < 1) form->Page = 1;
  }
  form->Limit = app::ClampLimit(form->Limit);
  form->Timezone = s.Timezone.empty() ? "UTC" : s.Timezone;
  Value::Map values{{"nav", "search"}};
  if (form->IsValid()) return SearchFormMessages(ctx, *owner, *form, std::move(values));
  return SearchLatestMessages(ctx, *owner, form->Page, form->Limit, std::move(values));
}

}  // namespace

void RegisterSearch(app::HandlerMap& handlers) {
  handlers["Search"] = Search;
  handlers["SearchSSREmails"] = SearchSSREmails;
}

}  // namespace korvid::web::handlers
