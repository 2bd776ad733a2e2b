// The administrator's dashboard: the page with the archive's figures, charts and host facts,
// its two event streams, and the archiving charts of one domain or mailbox that the settings
// pages show.
//
// The streams never read a store themselves: each event is a copy of the figures LiveFeed
// holds (read at most once a second for every open page together), so that a stream's call
// on the server's worker pool costs a copy, not a round of SQLite statements.
#include <memory>
#include <string>

#include "cmd/korvidd/metrics/counters.h"
#include "cmd/korvidd/web/app/params.h"
#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/app/session_ctx.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "cmd/korvidd/web/livestats/feed.h"
#include "corekit/emailutils/emailutils.h"
#include "corekit/hostinfo/hostinfo.h"
#include "corekit/logger/logger.h"
#include "internal/backends/core.h"
#include "internal/backends/smtp_queue.h"
#include "internal/fts/fts.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using engine::Value;

// At most this many hosted domains are named on the page; the settings list them all.
constexpr std::size_t kDomainsShown = 12;

Status ServerError(Ctx& ctx, std::string_view text) {
  ctx.res.SetStatus(500);
  return app::Render(ctx, "500", {{"msg", std::string(text)}});
}

// The host's uptime now, from the boot time of the host record collected at start.
Value Uptime(const Ctx& ctx) {
  hostinfo::OSInfo info;
  if (ctx.deps.engine) {
    auto it = ctx.deps.engine->globals().find("hostinfo");
    if (it != ctx.deps.engine->globals().end()) {
      Value boot = it->second.Get("boot_time");
      if (boot.is_number()) info.BootTime = static_cast<std::int64_t>(boot.ToDouble());
    }
  }
  return Value::FromJson(hostinfo::ToJSON(info.Uptime()));
}

// GET /dashboard
Status Dashboard(Ctx& ctx) {
  if (!ctx.settings) return ServerError(ctx, kInternalServerError);
  const settings::Settings& s = *ctx.settings;
  auto domains = ctx.deps.core->AllHostedEmailDomains();
  if (!domains) {
    logger::Error("Failed in getting hosted email domains: {}", domains.error());
    return ServerError(ctx, domains.error().message());
  }
  Value::List disks;
  for (const auto& d : hostinfo::GetDiskInfo())
    disks.push_back(Value::FromJson(hostinfo::ToJSON(d)));
  Value::List shown;
  for (std::size_t i = 0; i < domains->size() && i < kDomainsShown; ++i) {
    shown.push_back((*domains)[i]);
  }

  Value::Map values{
      {"nav", "dashboard"},
      {"nav_dashboard", true},
      {"fulltext_analyzer", ctx.deps.index ? ctx.deps.index->Analyzer() : std::string()},
      {"fulltext_language", ctx.deps.index ? ctx.deps.index->Language() : std::string()},
      {"archiving_username", s.archiving_username},
      {"archiving_domain", s.archiving_domain},
      {"archiving_with_host_ip", s.archiving_with_host_ip},
      {"disks", Value(std::move(disks))},
      {"num_domains", static_cast<std::int64_t>(domains->size())},
      {"domains", Value(std::move(shown))},
      {"num_mailboxes", ctx.deps.core->CountAllHostedActiveMailboxes()},
      {"num_errors", ctx.deps.smtp_queue ? ctx.deps.smtp_queue->CountErrorMessages() : 0},
      {"uptime", Uptime(ctx)},
  };
  // The figures as the stream will send them, so that the page shows them before its first
  // event instead of a row of zeros.
  if (ctx.deps.live) values["figures"] = Value::FromJson(ctx.deps.live->DashboardRecord());
  return app::Render(ctx, "dashboard", std::move(values));
}

// The response headers of an event stream.
void SetSSEHeaders(Ctx& ctx) {
  ctx.res.SetHeader("Content-Type", "text/event-stream");
  ctx.res.SetHeader("Cache-Control", "no-cache");
  ctx.res.SetHeader("Connection", "keep-alive");
  ctx.res.SetHeader("Transfer-Encoding", "chunked");
}

// Counts the stream as open from now until the server drops its producer, which it does when
// the stream ends (the client went away, a write failed, the server stops).
std::shared_ptr<void> OpenStreamMark(const Ctx& ctx) {
  metrics::Counters* counters = ctx.deps.counters;
  if (!counters) return nullptr;
  counters->EventStreamOpened();
  return std::shared_ptr<void>(nullptr, [counters](void*) { counters->EventStreamClosed(); });
}

// GET /sse/dashboard
Status SSEDashboard(Ctx& ctx) {
  if (!ctx.deps.live) return Fail("no dashboard figures");
  SetSSEHeaders(ctx);
  http::EventStream stream;
  stream.interval = std::chrono::seconds(5);
  stream.next = [live = ctx.deps.live,
                 mark = OpenStreamMark(ctx)](std::string& out) -> Result<bool> {
    out += live->DashboardEvent();
    return true;
  };
  ctx.res.SendEventStream(std::move(stream));
  return Ok();
}

// GET /sse/stats/counter
Status SSEStatsCounter(Ctx& ctx) {
  if (!ctx.deps.live) return Fail("no dashboard figures");
  SetSSEHeaders(ctx);
  http::EventStream stream;
  stream.interval = std::chrono::seconds(5);
  stream.next = [live = ctx.deps.live, zone = app::LocalsSession(ctx).Timezone,
                 mark = OpenStreamMark(ctx)](std::string& out) -> Result<bool> {
    out += live->CounterEvents(zone);
    return true;
  };
  ctx.res.SendEventStream(std::move(stream));
  return Ok();
}

// GET /ssr/stats/domain/:domain
Status SSRDomainArchivingStats(Ctx& ctx) {
  auto domain = app::ParamDomain(ctx);
  if (!domain) return app::SSRError(ctx, "INVALID_EMAIL_DOMAIN");
  return app::Render(ctx, "settings/ssr_domain_archiving_stats", {{"domain", *domain}});
}

// GET /ssr/stats/mailbox/:email
Status SSRMailboxArchivingStats(Ctx& ctx) {
  auto mailbox = app::ParamEmail(ctx);
  if (!mailbox) return app::SSRError(ctx, "INVALID_EMAIL");
  return app::Render(ctx, "settings/ssr_mailbox_archiving_stats",
                     {{"mailbox", *mailbox}, {"domain", emailutils::ExtractDomain(*mailbox)}});
}

}  // namespace

void RegisterDashboard(app::HandlerMap& handlers) {
  handlers["Dashboard"] = Dashboard;
  handlers["SSEDashboard"] = SSEDashboard;
  handlers["SSEStatsCounter"] = SSEStatsCounter;
  handlers["SSRDomainArchivingStats"] = SSRDomainArchivingStats;
  handlers["SSRMailboxArchivingStats"] = SSRMailboxArchivingStats;
}

}  // namespace korvid::web::handlers
