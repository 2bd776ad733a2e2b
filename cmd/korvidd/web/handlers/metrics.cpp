// GET /metrics: the daemon's figures in the Prometheus text format, for a scraper on the same
// host or one that sends an API token (the access rule decides before this runs).
//
// The totals the dashboard also shows come from the same stores it reads (the all-time row of
// the event counters, the global archiving statistics, the SMTP queue, the index), so that a
// graph and the dashboard agree; only what no store keeps (SMTP sessions, messages received
// since start, web answers by status, open event streams) comes from metrics::Counters. A
// store that cannot be read leaves its families out, with the failure in the log.
#include <string>
#include <vector>

#include "cmd/korvidd/metrics/counters.h"
#include "cmd/korvidd/metrics/exposition.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "corekit/logger/logger.h"
#include "internal/backends/archiving_stats.h"
#include "internal/backends/smtp_queue.h"
#include "internal/backends/stats.h"
#include "internal/fts/fts.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using metrics::Exposition;
constexpr auto kCounter = Exposition::Type::kCounter;
constexpr auto kGauge = Exposition::Type::kGauge;

std::int64_t Clamp(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

void EventCounters(Ctx& ctx, Exposition& out) {
  if (!ctx.deps.stats) return;
  const std::int64_t all_time[] = {0};
  auto rows = ctx.deps.stats->GetStatsCounters(all_time);
  if (!rows) {
    logger::Error("[Web] Failed in getting stats counters for metrics: {}", rows.error());
    return;
  }
  tables::StatsCounter c;
  for (const auto& r : *rows) {
    if (r.T == 0) c = r;
  }
  out.Add("korvid_messages_queued_total", kCounter,
          "Messages put into the SMTP queue for archiving.", Clamp(c.Queued));
  out.Add("korvid_messages_archived_total", kCounter, "Messages archived.", Clamp(c.Archived));
  out.Add("korvid_messages_duplicated_total", kCounter,
          "Messages dropped as duplicates of one already archived or queued.", Clamp(c.Duplicated));
  out.Add("korvid_messages_rejected_total", kCounter,
          "Messages and client connections refused by SMTP intake.", Clamp(c.Rejected));
  out.Add("korvid_smtp_retries_total", kCounter,
          "Messages SMTP intake asked the client to send again later.", Clamp(c.Retries));
  out.Add("korvid_smtp_errors_total", kCounter,
          "Messages SMTP intake could not take for an internal error.", Clamp(c.Errors));
  out.Add("korvid_attachments_duplicated_total", kCounter,
          "Attachments of archived messages that were stored already.", Clamp(c.DuplicatedAtts));
}

void ArchiveFigures(Ctx& ctx, Exposition& out) {
  if (!ctx.deps.archiving_stats) return;
  auto g = ctx.deps.archiving_stats->GetGlobalArchivingStats();
  if (!g) {
    logger::Error("[Web] Failed in getting global archiving stats for metrics: {}", g.error());
    return;
  }
  out.Add("korvid_archive_messages", kGauge, "Messages in the archive.", Clamp(g->Msgs));
  out.Add("korvid_archive_attachments", kGauge, "Attachments stored in the archive.",
          Clamp(g->Attachments));
  out.Add(
      "korvid_archive_raw_bytes", kGauge, "Bytes of what was archived, as received.",
      {{{{"kind", "message"}}, Clamp(g->MsgSize)}, {{{"kind", "attachment"}}, Clamp(g->AttSize)}});
  out.Add("korvid_archive_stored_bytes", kGauge,
          "Bytes of the stored blobs, compressed and encrypted.",
          {{{{"kind", "message"}}, Clamp(g->MsgArchivedSize)},
           {{{"kind", "attachment"}}, Clamp(g->AttArchivedSize)}});
}

void IndexFigures(Ctx& ctx, Exposition& out) {
  if (!ctx.deps.index) return;
  auto s = ctx.deps.index->Stats();
  if (!s) {
    logger::Error("[FTS] Failed in getting index stats for metrics: {}", s.error());
    return;
  }
  out.Add("korvid_index_documents", kGauge, "Documents in the active full-text index.",
          Clamp(s->DocCount));
  out.Add("korvid_index_size_bytes", kGauge, "Bytes of the active index's files.",
          Clamp(s->CurOnDiskBytes));
  out.Add("korvid_index_files", kGauge, "Files of the active index.", Clamp(s->CurOnDiskFiles));
}

void ProcessCounts(Ctx& ctx, Exposition& out) {
  const metrics::Counters* c = ctx.deps.counters;
  if (!c) return;
  out.Add("korvid_messages_received_total", kCounter,
          "Messages the SMTP listener read to their end since the daemon started.",
          Clamp(c->SMTPMessages()));
  out.Add("korvid_smtp_sessions_total", kCounter,
          "SMTP sessions (client introductions) since the daemon started.",
          Clamp(c->SMTPSessions()));
  out.Add("korvid_smtp_sessions_open", kGauge, "SMTP sessions open now.", c->SMTPSessionsOpen());
  std::vector<Exposition::Sample> answers;
  for (const auto& [status, n] : c->WebRequests()) {
    answers.push_back({{{"code", std::to_string(status)}}, Clamp(n)});
  }
  out.Add("korvid_web_requests_total", kCounter,
          "Web requests answered since the daemon started, by status.", answers);
  out.Add("korvid_web_event_streams_open", kGauge, "Dashboard event streams open now.",
          c->EventStreamsOpen());
}

// GET /metrics
Status Metrics(Ctx& ctx) {
  Exposition out;
  EventCounters(ctx, out);
  ArchiveFigures(ctx, out);
  IndexFigures(ctx, out);
  if (ctx.deps.smtp_queue) {
    out.Add("korvid_queue_messages", kGauge, "Rows of the SMTP queue, by state.",
            {{{{"state", "pending"}}, ctx.deps.smtp_queue->NumQueued()},
             {{{"state", "failed"}}, ctx.deps.smtp_queue->CountErrorMessages()}});
  }
  ProcessCounts(ctx, out);
  ctx.res.Send(out.Text(), metrics::kContentType);
  return Ok();
}

}  // namespace

void RegisterMetrics(app::HandlerMap& handlers) { handlers["Metrics"] = Metrics; }

}  // namespace korvid::web::handlers
