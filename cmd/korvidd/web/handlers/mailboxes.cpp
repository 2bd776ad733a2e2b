// The auditor's mailbox browser: hosted domains, the mailboxes of a domain with their figures,
// the latest messages of a domain or a mailbox, and a keyword search within one mailbox.
#include <map>
#include <string>

#include "cmd/korvidd/web/app/params.h"
#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "cmd/korvidd/web/handlers/reading.h"
#include "corekit/logger/logger.h"
#include "internal/backends/archiving_stats.h"
#include "internal/backends/core.h"
#include "internal/forms/search_form.h"
#include "internal/fts/searcher.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using engine::Value;

// Serves as row limit, as the step of the offset and in the test for a further page; the three
// have to use the same number or rows would be skipped or repeated.
constexpr std::int64_t kAddressesPerPage = 50;

// GET /mailboxes.
Status Mailboxes(Ctx& ctx) {
  auto domains = ctx.deps.core->AllHostedEmailDomains();
  if (!domains) {
    logger::Error("Failed in getting hosted email domains: {}", domains.error());
    app::RedirectWithError(ctx, "/", "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  // Copies the names instead of moving them, because the first domain is still read from the
  // result below.
  Value::List list(domains->begin(), domains->end());
  Value::Map values{{"domains", Value(std::move(list))}, {"nav", "mailboxes"}};
  // The first hosted domain is the preselected one. Without any domain the key stays unset, and
  // the guard also keeps front() from being called on an empty list.
  if (!domains->empty()) values["domain"] = domains->front();
  return app::Render(ctx, "message/mailboxes", std::move(values));
}

// Page numbers start at 1. Zero and negative values become 1, since the address list would
// otherwise compute a negative offset from them.
std::int64_t QueryPage(const Ctx& ctx) {
  const std::int64_t page = app::QueryInt(ctx, "page", 1);
  return page < 1 ? 1 : page;
}

// GET /ssr/mailboxes/latest_messages/domain/:domain.
Status MailboxesSSRLatestMessagesInDomain(Ctx& ctx) {
  auto domain = app::ParamDomain(ctx);
  if (!domain) return app::SSRError(ctx, domain.error().message());
  // The same clamped limit goes to the query and to the result list's values, so that the paging
  // shown matches the number of rows asked for.
  const std::int64_t limit = app::ClampLimit(app::QueryLimit(ctx, 50));
  std::int64_t page = QueryPage(ctx);
  // The callback must search for the page it is handed, p, and not for the outer page: PagedQuery
  // decides which page is read.
  auto result = PagedQuery(page, limit, [&](std::int64_t p) {
    return ctx.deps.searcher->LatestMessagesInDomain(*domain, limit, p);
  });
  // The log keeps the real error, while the reader only gets a general code.
  if (!result) {
    logger::Error("[FTS] Failed in searching message: {}", result.error());
    return MessageError(ctx, "INTERNAL_SERVER_ERROR");
  }
  Value::Map values = ResultListValues(*result, page, limit);
  values["domain"] = *domain;
  values["nav"] = "mailboxes";
  return app::Render(ctx, "message/ssr_latest_messages_in_domain", std::move(values));
}

// GET /ssr/mailboxes/email/addresses?domain=&page=.
Status MailboxesSSRPagedAddresses(Ctx& ctx) {
  auto domain = app::QueryDomain(ctx);
  if (!domain) return app::SSRError(ctx, domain.error().message());
  const std::int64_t page = QueryPage(ctx);
  // The offset is (page - 1) * 50 written out: page 3 gives 150 - 50 = 100, so it starts at the
  // 101st mailbox.
  auto mailboxes = ctx.deps.core->GetMailboxesInDomain(
      *domain, page * kAddressesPerPage - kAddressesPerPage, kAddressesPerPage);
  if (!mailboxes) {
    logger::Error("Failed in getting mailboxes of domain {}: {}", *domain, mailboxes.error());
    app::RedirectWithError(ctx, "/", "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  // Collecting the addresses first lets one call fetch the figures of the whole page instead of
  // one call per mailbox.
  std::vector<std::string> emails;
  for (const auto& m : mailboxes->page) emails.push_back(m.Email);
  auto stats = ctx.deps.archiving_stats->GetMailboxesStatsByEmails(emails);
  if (!stats) {
    logger::Error("Failed in getting mailbox statistics: {}", stats.error());
    app::RedirectWithError(ctx, "/", "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  // Index from address to figures. It holds pointers into the stats result, which must stay alive
  // and unchanged until the loop below is done.
  std::map<std::string, const tables::StatsMailbox*, std::less<>> by_email;
  for (const auto& s : *stats) by_email[s.Email] = &s;
  Value::List list;
  // Walks the mailboxes and not the figures, so the page keeps the order of the mailbox query and
  // a mailbox without figures is still listed.
  for (const auto& m : mailboxes->page) {
    auto it = by_email.find(m.Email);
    const tables::StatsMailbox empty;
    // A mailbox that has no entry in the index shows the values of a default-constructed record.
    const tables::StatsMailbox& s = it == by_email.end() ? empty : *it->second;
    list.push_back(Value::MakeMap({{"Email", m.Email},
                                   {"Active", m.Active},
                                   {"NumSent", static_cast<std::int64_t>(s.NumSent)},
                                   {"NumReceived", static_cast<std::int64_t>(s.NumReceived)},
                                   {"SentSize", static_cast<std::int64_t>(s.SentSize)},
                                   {"ReceivedSize", static_cast<std::int64_t>(s.ReceivedSize)},
                                   {"LastArchived", s.LastArchived}}));
  }
  Value::Map values{{"domain", *domain}, {"stats", Value(std::move(list))}, {"page", page}};
  // With 120 mailboxes, pages 1 and 2 have a next page (50 and 100 are below 120) and page 3 does
  // not. With exactly 100, page 2 is the last. On the last page both keys stay unset.
  if (page * kAddressesPerPage < mailboxes->total) {
    values["has_more"] = true;
    values["next_page"] = page + 1;
  }
  return app::Render(ctx, "message/ssr_paged_addresses_in_domain", std::move(values));
}

// GET /ssr/mailboxes/latest_messages/email/:email.
Status MailboxesSSRLatestMessagesInEmail(Ctx& ctx) {
  auto email = app::ParamEmail(ctx);
  if (!email) return MessageError(ctx, email.error().message());
  const std::int64_t limit = app::ClampLimit(app::QueryLimit(ctx, 50));
  std::int64_t page = QueryPage(ctx);
  // Works like the domain list above, but matches messages by one participant's address.
  auto result = PagedQuery(page, limit, [&](std::int64_t p) {
    return ctx.deps.searcher->SearchMessagesWithParticipant(*email, limit, p);
  });
  if (!result) {
    logger::Error("[FTS] Failed in searching message: {}", result.error());
    return MessageError(ctx, "INTERNAL_SERVER_ERROR");
  }
  Value::Map values = ResultListValues(*result, page, limit);
  values["email"] = *email;
  values["nav"] = "mailboxes";
  return app::Render(ctx, "message/ssr_latest_messages_in_email", std::move(values));
}

// GET /ssr/mailboxes/search?participant=&keyword=.
Status MailboxesSSRPagedSearch(Ctx& ctx) {
  auto email = app::QueryParticipant(ctx);
  if (!email) return MessageError(ctx, email.error().message());
  // Keyword, limit and page travel in the form here, unlike the two latest-message lists, which
  // pass limit and page as arguments.
  forms::SearchForm form;
  form.Keyword = ctx.req.Query("keyword").value_or("");
  form.Limit = app::ClampLimit(app::QueryLimit(ctx, 50));
  std::int64_t page = QueryPage(ctx);
  auto result = PagedQuery(page, form.Limit, [&](std::int64_t p) {
    // The form is captured by reference and its page is set on each call; without this line the
    // search would not follow the page that PagedQuery asks for.
    form.Page = p;
    return ctx.deps.searcher->SearchMessages(*email, form);
  });
  if (!result) {
    logger::Error("[FTS] Failed in searching message: {}", result.error());
    return MessageError(ctx, "INTERNAL_SERVER_ERROR");
  }
  // Built from form.Limit, the value the search itself ran with, so paging and results stay in
  // step.
  Value::Map values = ResultListValues(*result, page, form.Limit);
  values["email"] = *email;
  values["keyword"] = form.Keyword;
  values["escaped_keyword"] = form.Keyword;
  values["nav"] = "mailboxes";
  return app::Render(ctx, "message/ssr_mailboxes_search", std::move(values));
}

}  // namespace

// Binds under the route table's names. The handlers are local to this source file, so this
// function is the only way to reach them.
void RegisterMailboxes(app::HandlerMap& handlers) {
  handlers["Mailboxes"] = Mailboxes;
  handlers["MailboxesSSRLatestMessagesInDomain"] = MailboxesSSRLatestMessagesInDomain;
  handlers["MailboxesSSRPagedAddresses"] = MailboxesSSRPagedAddresses;
  handlers["MailboxesSSRLatestMessagesInEmail"] = MailboxesSSRLatestMessagesInEmail;
  handlers["MailboxesSSRPagedSearch"] = MailboxesSSRPagedSearch;
}

}  // namespace korvid::web::handlers
