/*
 * Turns a posted search form into a typed one, runs paged queries against the index and shapes
 * their results for the templates. A typical caller reads the form, fills in the time zone,
 * settles page and limit, and passes its query to PagedQuery. PagedQuery may change the caller's
 * page number, and that changed number has to be passed on to ResultListValues, or the message
 * numbers shown will not fit the rows. Both use the same page count, so the last page a query
 * falls back to is also the last one displayed.
 */
#include "cmd/korvidd/web/handlers/reading.h"

#include <charconv>

#include "cmd/korvidd/web/app/params.h"
#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/app/session_ctx.h"
#include "corekit/strings.h"
#include "internal/backends/event.h"

namespace korvid::web::handlers {

using engine::Value;

Status MessageError(app::Ctx& ctx, std::string_view code) {
  return app::Render(ctx, "message/ssr_error", {{"msg", std::string(code)}});
}

namespace {

// The keys are the names the templates read, so renaming one here means changing the templates
// with it.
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

// Rounds up, so a partly filled last page counts: with a limit of 50, 100 messages give 149 / 50 =
// 2 pages, 101 give 150 / 50 = 3, and none give 0.
std::int64_t PageTotal(std::uint64_t total, std::int64_t limit) {
  // Zero would divide by zero below, and a negative limit would turn into a huge unsigned number.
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
  // Message numbers count from 1 across all pages: page 3 with a limit of 50 and 20 rows shows 101
  // to 120. An empty first page gives a start of 1 and an end of 0.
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
  // `page` is a reference, so the clamped number is also what the caller sees afterwards.
  page = app::ClampPage(page, limit);
  auto result = query(page);
  if (!result) return result;
  const std::int64_t last = PageTotal(result->Total, limit);
  // With 120 messages, a limit of 50 and page 9, the first query comes back empty, `last` is 3 and
  // page 3 is queried instead. An empty first page, or an empty page within the range, is returned
  // as it is. The second answer is not checked again, so there are at most two queries.
  if (page > 1 && result->Messages.empty() && last >= 1 && page > last) {
    page = last;
    return query(page);
  }
  return result;
}

namespace {

Result<bool> ParseBool(const http::Form& f, std::string_view key) {
  auto v = f.Get(key);
  // Browsers leave an unticked checkbox out of the form, so a missing field has to mean false.
  if (!v) return false;
  const std::string t = strings::Lower(strings::Trim(*v));
  if (t.empty() || t == "false" || t == "0" || t == "off" || t == "no") return false;
  if (t == "on" || t == "true" || t == "1" || t == "yes") return true;
  return Fail("invalid boolean for {}", key);
}

// A missing or blank field gives 0, which SearchSSREmails takes as "not given". Negative numbers
// are accepted here.
Result<std::int64_t> ParseInt(const http::Form& f, std::string_view key) {
  auto v = f.Get(key);
  if (!v) return 0;
  const std::string_view t = strings::Trim(*v);
  if (t.empty()) return 0;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // from_chars stops at the first character it can't use, so "12abc" would pass as 12 without the
  // end check. Overflow is reported through `ec`.
  if (ec != std::errc() || p != t.data() + t.size()) return Fail("invalid number for {}", key);
  return n;
}

// A date of the form: "YYYY-MM-DD HH:MM" as the index takes it; a bare day (what the date
// picker sends) is the day's first minute, or its last one for the end of a range.
std::string FormDate(std::string_view text, bool end) {
  const std::string_view t = strings::Trim(text);
  // Length alone decides: "2024-03-05" has 10 characters and becomes "2024-03-05 23:59" as the end
  // of a range. Text of other lengths, empty included, passes through trimmed, and nothing here
  // checks that it is a date.
  if (t.size() == 10) return std::string(t) + (end ? " 23:59" : " 00:00");
  return std::string(t);
}

}  // namespace

Result<forms::SearchForm> ReadSearchForm(app::Ctx& ctx) {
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
  // Each entry ties a form field to the member it fills, so a new checkbox needs only another
  // entry. The first value that is not a boolean fails the whole form.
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
  // Limit and page are stored unchecked and may be zero or negative; the caller has to apply
  // defaults and bounds before querying.
  form.Limit = *limit;
  form.Page = *page;
  return form;
}

void RecordEvent(app::Ctx& ctx, std::string_view event, std::string_view content,
                 std::string_view search_params) {
  // Events are optional: without an event store the call does nothing and the request carries on.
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
