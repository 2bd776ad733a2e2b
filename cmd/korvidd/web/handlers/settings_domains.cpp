// Hosted e-mail domains and their mailboxes: the domains section of the settings page (adding a
// domain adopts the mailboxes the statistics already know of it), the page of one domain's
// mailboxes, and the JSON routes that activate, deactivate and delete mailboxes.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/korvidd/web/app/params.h"
#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/app/session_ctx.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "cmd/korvidd/web/handlers/settings_form.h"
#include "corekit/emailutils/emailutils.h"
#include "corekit/logger/logger.h"
#include "internal/backends/archiving_stats.h"
#include "internal/backends/core.h"
#include "internal/backends/event.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using engine::Value;

constexpr std::string_view kSection = "/settings/ssr/email_domains";
constexpr std::int64_t kAdoptPerPage = 300;
constexpr std::int64_t kMailboxesPerPage = 50;

Value StatsValue(const tables::ArchivingStats& s) {
  return Value::MakeMap({{"NumSent", static_cast<std::int64_t>(s.NumSent)},
                         {"NumReceived", static_cast<std::int64_t>(s.NumReceived)},
                         {"SentSize", static_cast<std::int64_t>(s.SentSize)},
                         {"ReceivedSize", static_cast<std::int64_t>(s.ReceivedSize)},
                         {"NumArchived", s.NumArchived},
                         {"FirstArchived", s.FirstArchived},
                         {"LastArchived", s.LastArchived}});
}

// GET /settings/ssr/email_domains.
Status SettingsSSREmailDomains(Ctx& ctx) {
  auto domains = ctx.deps.core->AllHostedEmailDomains();
  if (!domains) return app::SSRError(ctx, "INTERNAL_SERVER_ERROR");
  Value::Map values{{"domains", Value(Value::List(domains->begin(), domains->end()))},
                    {"msg", SectionMessage(ctx)}};
  if (!domains->empty()) {
    auto stats = ctx.deps.archiving_stats->GetDomainStatses(*domains, std::nullopt);
    auto active = ctx.deps.core->CountActiveMailboxesInDomains(*domains);
    auto inactive = ctx.deps.core->CountInactiveMailboxesInDomains(*domains);
    if (!stats || !active || !inactive) return app::SSRError(ctx, "INTERNAL_SERVER_ERROR");
    Value::Map by_domain, num_active, num_inactive;
    for (const auto& d : *domains) {
      auto it = stats->find(d);
      by_domain[d] = StatsValue(it == stats->end() ? tables::StatsDomain{} : it->second);
      num_active[d] = (*active)[d];
      num_inactive[d] = (*inactive)[d];
    }
    values["domain_stats"] = Value(std::move(by_domain));
    values["domain_mailboxes"] = Value(std::move(num_active));
    values["domain_inactive_mailboxes"] = Value(std::move(num_inactive));
  }
  return app::Render(ctx, "settings/ssr_email_domains", std::move(values));
}

// Stores as mailboxes of `domain` the addresses the statistics know under it, a page at a time,
// until as many as the statistics count have been stored.
Status AdoptKnownMailboxes(Ctx& ctx, const std::string& domain) {
  std::int64_t stored = 0;
  for (std::int64_t page = 1;; ++page) {
    auto emails = ctx.deps.archiving_stats->GetPagedEmailsUnderDomain(domain, kAdoptPerPage, page);
    if (!emails) return Fail(emails.error());
    // A count that grew while paging must not keep the loop on empty pages.
    if (emails->Emails.empty()) return Ok();
    if (auto st = ctx.deps.core->StoreHostedEmails({domain}, emails->Emails); !st) return st;
    stored += static_cast<std::int64_t>(emails->Emails.size());
    if (stored >= emails->Total) return Ok();
  }
}

// POST /settings/ssr/email_domain.
Status SettingsSSREmailDomainCreate(Ctx& ctx) {
  const std::string domain = strings::Lower(FormText(ctx, "domain"));
  if (!emailutils::IsDomain(domain)) {
    app::RedirectSection(ctx, kSection, "INVALID_EMAIL_DOMAIN");
    return Ok();
  }
  auto existed = ctx.deps.core->HostedEmailDomainCreate(domain);
  if (!existed && existed.error().Is("INVALID_EMAIL_DOMAIN")) {
    app::RedirectSection(ctx, kSection, "INVALID_EMAIL_DOMAIN");
    return Ok();
  }
  if (!existed) {
    logger::Error("Failed in creating email domain: {}", existed.error());
    app::RedirectSection(ctx, kSection, "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  if (*existed) {
    app::RedirectSection(ctx, kSection, "EMAIL_DOMAIN_ALREADY_EXIST");
    return Ok();
  }
  const session::Session s = app::LocalsSession(ctx);
  ctx.deps.events->LogEvent(tables::Event{.Event = "add_email_domain",
                                          .Account = s.Username,
                                          .Content = domain,
                                          .IP = ctx.req.client_ip()});
  if (auto st = AdoptKnownMailboxes(ctx, domain); !st) {
    logger::Error("Failed in storing known mailboxes of domain {}: {}", domain, st.error());
    app::RedirectSection(ctx, kSection, "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  app::RedirectSection(ctx, kSection, "CREATED");
  return Ok();
}

// DELETE /settings/ssr/email_domain/:domain: the domain and every mailbox of it.
Status SettingsSSREmailDomainDelete(Ctx& ctx) {
  const std::string domain = strings::Lower(http::UrlDecode(ctx.req.Param("domain"), false));
  if (emailutils::IsDomain(domain) || emailutils::IsAnyIP(domain)) {
    if (auto st = ctx.deps.core->HostedEmailDomainDelete(domain); !st) {
      return app::SSRError(ctx, st.error().message());
    }
  }
  ctx.res.SetStatus(200);
  ctx.res.Send("", "text/html; charset=utf-8");
  return Ok();
}

// GET /mailboxes/:domain: the page of one domain's mailboxes.
Status MailboxesInDomain(Ctx& ctx) {
  auto domain = app::ParamDomain(ctx);
  if (!domain) {
    app::RedirectWithError(ctx, "/", "INVALID_EMAIL_DOMAIN");
    return Ok();
  }
  const backends::MailboxCounts counts = ctx.deps.core->CountHostedMailboxesInDomain(*domain);
  return app::Render(ctx, "settings/mailboxes_in_domain",
                     {{"domain", *domain},
                      {"page", 0},
                      {"total", counts.total},
                      {"num_active", counts.active},
                      {"num_disabled", counts.inactive},
                      {"nav", "settings"}});
}

// GET /ssr/mailboxes/:domain?page=: 50 mailboxes with their figures.
Status SSRMailboxesInDomain(Ctx& ctx) {
  auto domain = app::ParamDomain(ctx);
  if (!domain) return app::SSRError(ctx, "INVALID_EMAIL_DOMAIN");
  const std::int64_t page = app::ClampPage(app::QueryInt(ctx, "page", 1), kMailboxesPerPage);
  auto mailboxes = ctx.deps.core->GetMailboxesInDomain(
      *domain, page * kMailboxesPerPage - kMailboxesPerPage, kMailboxesPerPage);
  if (!mailboxes) {
    logger::Error("failed in getting host mailboxes: domain={}, err={}", *domain,
                  mailboxes.error());
    app::RedirectWithError(ctx, "/", "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  std::vector<std::string> emails;
  for (const auto& m : mailboxes->page) emails.push_back(m.Email);
  auto stats = ctx.deps.archiving_stats->GetMailboxesStatsByEmails(emails);
  if (!stats) {
    logger::Error("[SQL] Failed in getting mailboxes stats: {}", stats.error());
    app::RedirectWithError(ctx, "/", "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  Value::List list;
  for (const auto& m : mailboxes->page) {
    list.push_back(Value::MakeMap({{"Email", m.Email}, {"Active", m.Active}}));
  }
  Value::Map by_email;
  for (const auto& s : *stats) by_email[s.Email] = StatsValue(s);
  const std::int64_t total = mailboxes->total;
  return app::Render(ctx, "settings/ssr_mailboxes_in_domain",
                     {{"page", page},
                      {"total", total},
                      {"total_pages", (total + kMailboxesPerPage - 1) / kMailboxesPerPage},
                      {"domain", *domain},
                      {"mailboxes", Value(std::move(list))},
                      {"stats", Value(std::move(by_email))}});
}

// The addresses of the query parameter "mailboxes" (decoded, split at ","), lower-cased, the
// ones that are no address left out.
std::vector<std::string> QueryMailboxes(const Ctx& ctx) {
  std::vector<std::string> out;
  const std::string list = ctx.req.Query("mailboxes").value_or("");
  for (std::string_view item : strings::Split(list, ',')) {
    const std::string email = strings::Lower(strings::Trim(item));
    if (emailutils::IsWholeEmail(email)) out.push_back(email);
  }
  return out;
}

// The path parameter "mailbox" or "email", decoded and lower-cased; empty when it is no address.
std::string ParamMailbox(const Ctx& ctx, std::string_view name) {
  const std::string email =
      strings::Lower(strings::Trim(http::UrlDecode(ctx.req.Param(name), false)));
  return emailutils::IsWholeEmail(email) ? email : std::string();
}

Status SetActive(Ctx& ctx, const std::vector<std::string>& emails, bool active) {
  if (emails.empty()) {
    app::JSONError(ctx, "INVALID_EMAIL");
    return Ok();
  }
  auto st =
      active ? ctx.deps.core->ActivateMailbox(emails) : ctx.deps.core->DeactivateMailbox(emails);
  return app::JSONMsg(ctx, static_cast<bool>(st), st ? "UPDATED" : "INTERNAL_SERVER_ERROR",
                      nlohmann::json::object());
}

// POST /mailbox/activate/:mailbox and /mailbox/deactivate/:mailbox.
Status JSONMailboxActivate(Ctx& ctx) {
  const std::string email = ParamMailbox(ctx, "mailbox");
  return SetActive(ctx, email.empty() ? std::vector<std::string>{} : std::vector{email}, true);
}
Status JSONMailboxDeactivate(Ctx& ctx) {
  const std::string email = ParamMailbox(ctx, "mailbox");
  return SetActive(ctx, email.empty() ? std::vector<std::string>{} : std::vector{email}, false);
}

// POST /mailboxes/activate?mailboxes=a,b and /mailboxes/deactivate?mailboxes=a,b.
Status JSONMailboxesActivate(Ctx& ctx) { return SetActive(ctx, QueryMailboxes(ctx), true); }
Status JSONMailboxesDeactivate(Ctx& ctx) { return SetActive(ctx, QueryMailboxes(ctx), false); }

// DELETE /ssr/mailbox/:email: status 200 and an empty body, which removes the row.
Status SSRMailboxDelete(Ctx& ctx) {
  const std::string email = ParamMailbox(ctx, "email");
  if (!email.empty()) (void)ctx.deps.core->DeleteMailboxes({email});
  ctx.res.SetStatus(200);
  ctx.res.Send("", "text/html; charset=utf-8");
  return Ok();
}

// DELETE /mailboxes?mailboxes=a,b.
Status JSONMailboxesDelete(Ctx& ctx) {
  const std::vector<std::string> emails = QueryMailboxes(ctx);
  if (emails.empty()) {
    app::JSONError(ctx, "INVALID_EMAIL");
    return Ok();
  }
  if (auto st = ctx.deps.core->DeleteMailboxes(emails); !st) {
    logger::Error("Failed in deleting mailboxes: {}, {}", strings::Join(emails, ","), st.error());
    return app::JSONMsg(ctx, false, "INTERNAL_SERVER_ERROR", nlohmann::json::object());
  }
  return app::JSONMsg(ctx, true, "DELETED", nlohmann::json::object());
}

}  // namespace

void RegisterSettingsDomains(app::HandlerMap& handlers) {
  handlers["SettingsSSREmailDomains"] = SettingsSSREmailDomains;
  handlers["SettingsSSREmailDomainCreate"] = SettingsSSREmailDomainCreate;
  handlers["SettingsSSREmailDomainDelete"] = SettingsSSREmailDomainDelete;
  handlers["MailboxesInDomain"] = MailboxesInDomain;
  handlers["SSRMailboxesInDomain"] = SSRMailboxesInDomain;
  handlers["JSONMailboxActivate"] = JSONMailboxActivate;
  handlers["JSONMailboxDeactivate"] = JSONMailboxDeactivate;
  handlers["JSONMailboxesActivate"] = JSONMailboxesActivate;
  handlers["JSONMailboxesDeactivate"] = JSONMailboxesDeactivate;
  handlers["SSRMailboxDelete"] = SSRMailboxDelete;
  handlers["JSONMailboxesDelete"] = JSONMailboxesDelete;
}

}  // namespace korvid::web::handlers
