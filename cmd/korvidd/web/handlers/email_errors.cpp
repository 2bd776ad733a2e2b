// The queue of failed messages: messages that reached the SMTP queue but could not be archived.
// Administrators read the error, download the message as it was received, ask for it to be
// archived again once the fault is gone, or delete it.
#include <string>

#include "cmd/korvidd/web/app/download.h"
#include "cmd/korvidd/web/app/params.h"
#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/app/session_ctx.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "cmd/korvidd/web/handlers/logs.h"
#include "cmd/korvidd/web/handlers/reading.h"
#include "corekit/logger/logger.h"
#include "internal/backends/smtp_queue.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using engine::Value;

bool HaveQueue(Ctx& ctx) { return ctx.deps.smtp_queue != nullptr; }

// A JSON message answer: the code as "_msg", and its translated notice as "html".
Status Answer(Ctx& ctx, bool success, std::string_view code) {
  return app::JSONMsg(ctx, success, code, {{"_msg", code}});
}

// GET /email_errors?page=N.
Status EmailErrors(Ctx& ctx) {
  if (!HaveQueue(ctx)) return Fail("no SMTP queue");
  Value::Map values;
  const std::int64_t total = ctx.deps.smtp_queue->CountErrorMessages();
  if (total > 0) {
    const std::int64_t pages = LogPages(total);
    const std::int64_t page = std::min(LogPage(ctx), pages);
    auto rows = ctx.deps.smtp_queue->ErrorMessages((page - 1) * kLogPageSize, kLogPageSize);
    if (!rows) {
      logger::Error("Failed in getting error messages: {}", rows.error());
      app::RedirectWithError(ctx, "/dashboard", rows.error().message());
      return Ok();
    }
    Value::List list;
    for (const auto& r : *rows) {
      list.push_back(Value::MakeMap({{"ID", r.ID},
                                     {"HUID", r.HUIDStr},
                                     {"Owner", r.Owner},
                                     {"Subject", r.Subject},
                                     {"Size", static_cast<std::int64_t>(r.Size)},
                                     {"Error", r.Error},
                                     {"Reindex", r.Reindex},
                                     {"CreatedAt", r.CreatedAt}}));
    }
    values = {
        {"page", page}, {"total", total}, {"total_pages", pages}, {"rows", Value(std::move(list))}};
  }
  values["nav"] = "email_errors";
  return RenderLogPage(ctx, "email_errors", "logs/ssr_email_errors", std::move(values));
}

// GET /email_errors/download/:huid: the message as it was received, byte for byte.
Status EmailErrorsDownload(Ctx& ctx) {
  if (!HaveQueue(ctx)) return Fail("no SMTP queue");
  auto huid = app::ParamHUID(ctx);
  if (!huid) {
    app::RedirectWithError(ctx, "/email_errors", "INVALID_HUID");
    return Ok();
  }
  auto raw = ctx.deps.smtp_queue->GetRawMessage(*huid);
  if (!raw) {
    logger::Error("failed in getting smtp queue message: {}", raw.error());
    ctx.res.SetStatus(500);
    return app::Render(ctx, "500", {{"msg", raw.error().message()}});
  }
  if (!*raw) {
    app::Redirect(ctx, "/email_errors");
    return Ok();
  }
  const std::string name = huid->String() + ".eml";
  RecordEvent(ctx, "download_email", name);
  app::SetDownloadHeaders(ctx.res, name, "application/octet-stream");
  const std::string type(ctx.res.Header("Content-Type").value_or("application/octet-stream"));
  ctx.res.Send(std::move(**raw), type);
  return Ok();
}

// DELETE /email_errors/delete/:huid: an empty answer removes the row from the page.
Status EmailErrorsDelete(Ctx& ctx) {
  if (!HaveQueue(ctx)) return Fail("no SMTP queue");
  auto huid = app::ParamHUID(ctx);
  if (!huid) return app::SSRError(ctx, "INVALID_HUID");
  if (auto s = ctx.deps.smtp_queue->DeleteErrorMessage(*huid); !s) {
    logger::Error("Failed in deleting parse error email: {}", s.error());
    return app::SSRError(ctx, s.error().message());
  }
  logger::Info("Deleted failed message {} by {}", huid->String(),
               logger::Esc{app::LocalsSession(ctx).Username});
  ctx.res.SendHTML("");
  return Ok();
}

// DELETE /email_errors/deleteall.
Status EmailErrorsDeleteAll(Ctx& ctx) {
  if (!HaveQueue(ctx)) return Fail("no SMTP queue");
  if (auto s = ctx.deps.smtp_queue->DeleteAllErrorMessages(); !s) {
    logger::Error("Failed in deleting all parse error emails: {}", s.error());
    return Answer(ctx, false, kInternalServerError);
  }
  return Answer(ctx, true, "DELETED");
}

// The failed rows are pending again; the indexer's scan has passed them, so it starts over.
Status Reindexed(Ctx& ctx) {
  if (ctx.deps.rescan_smtp_queue) ctx.deps.rescan_smtp_queue();
  return Answer(ctx, true, "QUEUED_FOR_REINDEX");
}

// POST /email_errors/reindex/:huid.
Status EmailErrorsReindex(Ctx& ctx) {
  if (!HaveQueue(ctx)) return Fail("no SMTP queue");
  auto huid = app::ParamHUID(ctx);
  if (!huid) return Answer(ctx, false, "INVALID_HUID");
  if (auto s = ctx.deps.smtp_queue->Reindex(*huid); !s) {
    logger::Error("failed in reindexing error email: {}", s.error());
    return Answer(ctx, false, kInternalServerError);
  }
  return Reindexed(ctx);
}

// POST /email_errors/reindexall.
Status EmailErrorsReindexAll(Ctx& ctx) {
  if (!HaveQueue(ctx)) return Fail("no SMTP queue");
  if (auto s = ctx.deps.smtp_queue->ReindexAll(); !s) {
    logger::Error("failed in reindexing all error emails: {}", s.error());
    return Answer(ctx, false, kInternalServerError);
  }
  return Reindexed(ctx);
}

}  // namespace

void RegisterEmailErrors(app::HandlerMap& handlers) {
  handlers["EmailErrors"] = EmailErrors;
  handlers["EmailErrorsDownload"] = EmailErrorsDownload;
  handlers["EmailErrorsDelete"] = EmailErrorsDelete;
  handlers["EmailErrorsDeleteAll"] = EmailErrorsDeleteAll;
  handlers["EmailErrorsReindex"] = EmailErrorsReindex;
  handlers["EmailErrorsReindexAll"] = EmailErrorsReindexAll;
}

}  // namespace korvid::web::handlers
