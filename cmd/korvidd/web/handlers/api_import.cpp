// The import half of the "/api" group: which messages the archive already holds, and handing in
// a message for archiving. The import tool calls these with an API token.
//
// A message handed in takes the road of one received over SMTP: its header block is read with
// the limits of SMTP intake, it is checked against the SMTP queue and the metadata store, and
// its raw bytes go into the SMTP queue, streamed from the request's spool, with the owner the
// indexer archives it for. Two importers offering the same message at once meet at the queue's
// unique HUID: one row is kept, the other caller hears "Duplicate".
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/korvidd/web/app/params.h"
#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "corekit/emailutils/emailutils.h"
#include "corekit/logger/logger.h"
#include "internal/backends/metadata.h"
#include "internal/backends/smtp_queue.h"
#include "internal/parser/header_block.h"
#include "internal/parser/parser.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using logger::Esc;
using nlohmann::json;

constexpr std::string_view kDuplicate = "Duplicate";

void DuplicateAnswer(Ctx& ctx) { app::JSONSuccessMap(ctx, {{"_is_duplicated", true}}, kDuplicate); }

// GET /api/email/verify_duplicate/:huid
Status APIEmailVerifyDuplicate(Ctx& ctx) {
  auto huid = app::ParamHUID(ctx);
  if (!huid) {
    app::JSONError(ctx, "INVALID_HUID");
    return Ok();
  }
  auto queued = ctx.deps.smtp_queue->HasMessage(*huid);
  if (!queued) {
    app::JSONError(ctx, fmt::format("failed in querying message existence against smtp quque: {}",
                                    queued.error()));
    return Ok();
  }
  if (*queued) {
    DuplicateAnswer(ctx);
    return Ok();
  }
  auto archived = ctx.deps.metadata->HasMessage(*huid);
  if (!archived) {
    app::JSONError(ctx,
                   fmt::format("failed in querying message existence against metadata database: {}",
                               archived.error()));
    return Ok();
  }
  app::JSONSuccessMap(
      ctx, {{"_is_duplicated", *archived}, {"_msg", *archived ? std::string(kDuplicate) : ""}});
  return Ok();
}

// The HUID texts of a body {"huids": ["...", ...]}; a missing list is an empty one.
Result<std::vector<std::string>> ParseHUIDList(const http::Request& req) {
  auto body = req.body().ToString();
  if (!body) return Fail(body.error());
  try {
    const json j = json::parse(*body);
    if (!j.is_object()) return Fail("the body is no JSON object");
    std::vector<std::string> huids;
    if (auto it = j.find("huids"); it != j.end() && !it->is_null()) {
      huids = it->get<std::vector<std::string>>();
    }
    return huids;
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
}

// POST /api/email/verify_duplicates
Status APIPostEmailVerifyDuplicates(Ctx& ctx) {
  auto huids = ParseHUIDList(ctx.req);
  if (!huids) {
    app::JSONError(ctx, fmt::format("failed in parsing form data: {}.", huids.error()));
    return Ok();
  }
  if (huids->empty()) {
    app::JSONSuccessMap(ctx, {{"_msg", ""}});
    return Ok();
  }
  auto queued = ctx.deps.smtp_queue->FilterExistHUIDS(*huids);
  if (!queued) {
    logger::Error("[API] Failed in filtering smtp queue exist huids: {}", queued.error());
    app::JSONError(ctx, "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  auto archived = ctx.deps.metadata->FilterExistHUIDS(*huids);
  if (!archived) {
    logger::Error("[API] Failed in filtering messages exist huids: {}", archived.error());
    app::JSONError(ctx, "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  std::vector<std::string> exist = std::move(*queued);
  exist.insert(exist.end(), archived->begin(), archived->end());
  app::JSONSuccessMap(ctx, {{"exist_huids", exist}});
  return Ok();
}

// POST /api/email/enqueue?owner=<address>, the raw message as the body.
Status APIEnqueueMessage(Ctx& ctx) {
  const spool::Spool& body = ctx.req.body();
  if (body.empty()) {
    app::JSONError(ctx, "INVALID_FORM_DATA");
    return Ok();
  }
  const std::uint64_t limit = ctx.deps.intake.max_message_bytes;
  if (limit > 0 && body.size() > limit) {
    app::JSONError(
        ctx, fmt::format("message too large: {} bytes, the limit is {} bytes", body.size(), limit));
    return Ok();
  }

  // The owner is the one address the parameter holds, nothing around it: it becomes a header
  // field of the archived message. The HUID is computed with it, as the indexer will.
  const std::string requested = ctx.req.Query("owner").value_or("");
  const bool owner_valid = emailutils::IsWholeEmail(requested);
  const std::string owner = owner_valid ? emailutils::StripExtension(requested) : "";

  parser::ParseOptions options;
  if (owner_valid) {
    options.Owner = owner;
    options.SetOwnerHeader = true;
  } else {
    options.DeleteOwnerHeader = true;
  }
  options.MaxHeaderFields = ctx.deps.intake.max_header_fields;
  auto block = parser::HeaderBlock(body, options.MaxHeaderFields);
  auto headers = block ? parser::ParseJustHeaders(*block, options)
                       : Result<parser::EmailHeaders>(Fail(block.error()));
  if (!headers) {
    app::JSONError(ctx, fmt::format("failed in parsing mail headers: {}", headers.error()));
    return Ok();
  }
  const HUID huid = headers->HUID;

  auto queued = ctx.deps.smtp_queue->HasMessage(huid);
  if (!queued) {
    app::JSONError(ctx, fmt::format("failed in checking message exitence: {}, {}", huid.String(),
                                    queued.error()));
    return Ok();
  }
  if (!owner_valid) {
    app::JSONError(ctx, "INVALID_EMAIL");
    return Ok();
  }
  if (*queued) {
    DuplicateAnswer(ctx);
    return Ok();
  }
  auto archived = ctx.deps.metadata->HasMessage(huid);
  if (!archived) {
    app::JSONError(ctx, fmt::format("failed in checking message exitence: {}, {}", huid.String(),
                                    archived.error()));
    return Ok();
  }
  if (*archived) {
    DuplicateAnswer(ctx);
    return Ok();
  }

  auto duplicate = ctx.deps.smtp_queue->EnqueueMessage(
      huid, body.size(),
      [&body](const backends::SMTPQueueBackend::BodySink& sink) { return body.ForEachChunk(sink); },
      owner);
  if (!duplicate) {
    logger::Error("[API] Failed in enqueuing message: HUID={}, Owner={}: {}", huid.String(),
                  Esc{owner}, duplicate.error());
    app::JSONError(ctx, fmt::format("failed in enqueuing message: {}", duplicate.error()));
    return Ok();
  }
  if (*duplicate) {
    DuplicateAnswer(ctx);
    return Ok();
  }
  if (ctx.deps.on_enqueued) ctx.deps.on_enqueued();
  logger::Info("[API] Enqueued: Owner={}, MessageID={}, HUID={}, Size={}", Esc{owner},
               Esc{headers->MessageID}, huid.String(), body.size());
  app::JSONSuccessMap(ctx, {{"_msg", ""}});
  return Ok();
}

}  // namespace

void RegisterAPIImport(app::HandlerMap& handlers) {
  handlers["APIEmailVerifyDuplicate"] = APIEmailVerifyDuplicate;
  handlers["APIPostEmailVerifyDuplicates"] = APIPostEmailVerifyDuplicates;
  handlers["APIEnqueueMessage"] = APIEnqueueMessage;
}

}  // namespace korvid::web::handlers
