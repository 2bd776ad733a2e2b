// Exports of a search: filing a request, the list of the caller's exports with their progress,
// downloading, stopping and deleting them. The exporter does the work; every operation here
// checks first that the export belongs to the caller.
#include <charconv>
#include <filesystem>
#include <string>

#include "cmd/korvidd/exporter/control.h"
#include "cmd/korvidd/web/app/access.h"
#include "cmd/korvidd/web/app/download.h"
#include "cmd/korvidd/web/app/params.h"
#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/app/session_ctx.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "cmd/korvidd/web/handlers/reading.h"
#include "corekit/logger/logger.h"
#include "internal/backends/core.h"
#include "internal/fts/searcher.h"

namespace korvid::web::handlers {

namespace {

namespace fs = std::filesystem;
using app::Ctx;
using engine::Value;
using logger::Esc;

// Turns a search into a stored export request and lets its requester follow, download, stop and
// delete it. Filing checks that the search is valid and matches something, stores its parameters
// as JSON and then wakes the exporter, which does the work apart from the request. Operations on
// one export parse the id, then ask the core store whether the session's user owns it, and only
// then touch the row or the file. The store holds the state and the exporter names the archive's
// path, so a download has to reconcile the two. The lifetime given to each request is 72 * 3600 =
// 259200 seconds, three days.
constexpr std::int64_t kExportLifetimeSeconds = 72 * 3600;

// The path parameter "id" when it is a positive integer.
std::optional<std::int64_t> ExportID(const Ctx& ctx) {
  // Kept in a local because the parser works on pointers into it.
  const std::string text = ctx.req.Param("id");
  std::int64_t id = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text has to be the number: "12" gives 12, while "12a" stops early, an empty text or
  // "+5" doesn't parse, and a value beyond 64 bits is out of range. "-3" and "0" do parse and are
  // turned away by the last test.
  if (ec != std::errc() || p != text.data() + text.size() || id <= 0) return std::nullopt;
  return id;
}

// The name comes from the session and never from the request, so the ownership checks can't be
// steered by a parameter.
std::string Requester(const Ctx& ctx) { return app::LocalsSession(ctx).Username; }

// POST /export: files an export of the search in the form.
Status CreateExport(Ctx& ctx) {
  auto form = ReadSearchForm(ctx);
  if (!form) {
    logger::Error("Failed in parsing form for exporting: {}", form.error());
    return app::SSRMsg(ctx, "INVALID_FORM_DATA");
  }
  // An empty search would export the whole archive.
  if (!form->IsValid()) return app::SSRMsg(ctx, "INVALID_FORM_DATA");
  const session::Session s = app::LocalsSession(ctx);
  // The search runs on behalf of this owner; a session that yields none is refused before anything
  // is counted.
  auto owner = app::OwnerOf(s);
  if (!owner) return app::SSRMsg(ctx, "PERMISSION_DENIED");
  // Set before counting, so the count is made with the user's own time zone, or UTC when the
  // session has none.
  form->Timezone = s.Timezone.empty() ? "UTC" : s.Timezone;
  auto total = ctx.deps.searcher->CountMatchedMessages(*owner, *form);
  if (!total) {
    logger::Error("Failed in getting fts emails: {}", total.error());
    return app::SSRMsg(ctx, "INTERNAL_SERVER_ERROR");
  }
  // Counting first spares the exporter a request that would produce an empty archive.
  if (*total == 0) return app::SSRMsg(ctx, "NO_EMAIL_FOUND");
  // Must come before the form is serialized, since the JSON is what gets stored and also recorded
  // in the event.
  form->ResetInternalAttrs();
  const std::string params = form->JSON();
  if (auto st = ctx.deps.core->NewExportRequest(s.Username, params, kExportLifetimeSeconds); !st) {
    logger::Error("Failed in creating download emails: {}", st.error());
    return app::SSRMsg(ctx, "INTERNAL_SERVER_ERROR");
  }
  RecordEvent(ctx, "export_submitted", "", params);
  // Only after the request is stored, so that the exporter, once awake, can find it.
  ctx.deps.exports->Wake();
  // The page's list of exports refreshes itself on this event.
  ctx.res.SetHeader("HX-Trigger", "kv-exports-changed");
  return app::SSRMsg(ctx, "EXPORTING");
}

// GET /ssr/exports.
Status ExportersSSRRefresh(Ctx& ctx) {
  auto rows = ctx.deps.core->GetNonErrorExports(Requester(ctx));
  if (!rows) {
    logger::Error("Failed in getting user downloads: {}", rows.error());
    return MessageError(ctx, "INTERNAL_SERVER_ERROR");
  }
  return app::Render(ctx, "export/ssr_exports", ExportsValues(*rows));
}

// GET /export/:id: the finished archive, as a download.
Status DownloadExport(Ctx& ctx) {
  auto id = ExportID(ctx);
  if (!id) {
    app::RedirectWithError(ctx, "/", "INVALID_EXPORT");
    return Ok();
  }
  const std::string requester = Requester(ctx);
  // Checked before the row is read, so another user's export gets the same answer whatever its
  // state.
  if (!ctx.deps.core->IsOwnerOfExport(requester, *id)) {
    app::RedirectWithError(ctx, "/", "PERMISSION_DENIED");
    return Ok();
  }
  auto row = ctx.deps.core->GetExport(*id);
  // A failed read and an id without a row are answered alike.
  if (!row || !*row) {
    app::RedirectWithError(ctx, "/", "INVALID_EXPORT");
    return Ok();
  }
  const std::string path = ctx.deps.exports->TarPath((*row)->Requester, *id);
  std::error_code ec;
  // The overload with an error code doesn't throw: a path that can't be examined simply counts as
  // not there.
  const bool there = fs::is_regular_file(path, ec);
  // Has to be tested before the missing-file case below. A running export may have no file yet,
  // and would otherwise have its record removed while the exporter is still at work.
  if (!(*row)->Finished) {
    // An archive still being written is not handed out.
    app::RedirectWithError(ctx, "/", "EXPORTING");
    return Ok();
  }
  // A finished export that failed or lost its file can't be downloaded any more, so its record is
  // dropped. If that fails too, it is only logged and the user still reads that the file was not
  // found.
  if (!there || (*row)->Failed) {
    if (auto st = ctx.deps.core->RemoveExports({*id}); !st) {
      logger::Error("Failed in removing SQL record of export: id={}, {}", *id, st.error());
    }
    app::RedirectWithError(ctx, "/", "FILE_NOT_FOUND");
    return Ok();
  }
  const std::string name = fs::path(path).filename().string();
  RecordEvent(ctx, "export_download", name);
  app::SetDownloadHeaders(ctx.res, name, "application/octet-stream");
  ctx.res.SendFile(path, "application/octet-stream");
  return Ok();
}

// Deletes one export of the caller (stopping it first if it runs); the answer is left to the
// caller.
Status Delete(Ctx& ctx, std::int64_t id, const std::string& requester) {
  // Makes no ownership check of its own: the callers either ask the store first or pass ids from
  // the requester's own rows.
  return ctx.deps.exports->DeleteExport(id, requester);
}

// POST /export/abort/:id.
Status AbortExport(Ctx& ctx) {
  auto id = ExportID(ctx);
  if (!id) {
    app::RedirectWithError(ctx, "/", "INVALID_EXPORT");
    return Ok();
  }
  const std::string requester = Requester(ctx);
  if (!ctx.deps.core->IsOwnerOfExport(requester, *id)) {
    return app::JSONMsg(ctx, false, "PERMISSION_DENIED", {});
  }
  // Stopping is deleting: afterwards the export is gone and can't be resumed. Only the recorded
  // event and the answer's code set this apart from the DELETE handler.
  if (auto st = Delete(ctx, *id, requester); !st) {
    return app::JSONMsg(ctx, false, "INTERNAL_SERVER_ERROR", {});
  }
  RecordEvent(ctx, "export_aborted", std::to_string(*id));
  return app::JSONMsg(ctx, true, "STOPPED", {});
}

// DELETE /export/:id.
Status DeleteExport(Ctx& ctx) {
  auto id = ExportID(ctx);
  if (!id) return app::JSONMsg(ctx, false, "INVALID_EXPORT", {});
  const std::string requester = Requester(ctx);
  if (!ctx.deps.core->IsOwnerOfExport(requester, *id)) {
    return app::JSONMsg(ctx, false, "PERMISSION_DENIED", {});
  }
  if (auto st = Delete(ctx, *id, requester); !st) {
    return app::JSONMsg(ctx, false, "INTERNAL_SERVER_ERROR", {});
  }
  logger::Info("Removed export {} by {}.", *id, Esc{requester});
  return app::JSONMsg(ctx, true, "DELETED", {});
}

// DELETE /exports: every export of the caller, failed ones and their files included.
Status RemoveAllExports(Ctx& ctx) {
  const std::string requester = Requester(ctx);
  // Takes the full list, unlike the page's refresh, which asks for the non-error exports only.
  auto rows = ctx.deps.core->GetAllExports(requester);
  if (!rows) {
    logger::Error("Failed in getting exports: requester={}, {}", Esc{requester}, rows.error());
    return app::JSONMsg(ctx, false, "INTERNAL_SERVER_ERROR", {});
  }
  for (const auto& row : *rows) {
    if (auto st = Delete(ctx, row.ID, requester); !st) {
      logger::Error("Failed in removing SQL records of export: requester={}, {}", Esc{requester},
                    st.error());
      // Stops at the first failure. With three exports and an error on the second, the first is
      // already deleted and the third is untouched; calling again takes up what is left.
      return app::JSONMsg(ctx, false, "INTERNAL_SERVER_ERROR", {});
    }
  }
  return app::JSONMsg(ctx, true, "DELETED", {});
}

}  // namespace

// Outside the unnamed namespace, so other handlers can build the same values for the list
// template. No rows give an empty list and a false running flag.
Value::Map ExportsValues(const std::vector<tables::Export>& rows) {
  Value::List list;
  bool running = false;
  for (const auto& e : rows) {
    // One unfinished export is enough: finished, unfinished, finished gives true.
    running = running || !e.Finished;
    list.push_back(Value::MakeMap({{"ID", e.ID},
                                   {"Total", static_cast<std::int64_t>(e.Total)},
                                   {"NumExported", e.NumExported},
                                   {"Size", e.Size},
                                   {"Finished", e.Finished},
                                   {"Failed", e.Failed},
                                   {"CreatedAt", e.CreatedAt},
                                   {"ExpiresAt", e.ExpiresAt}}));
  }
  return {{"exports", Value(std::move(list))}, {"exports_running", running}};
}

// Each key names a handler in the shared map; registering the same key again would replace the
// earlier entry.
void RegisterExport(app::HandlerMap& handlers) {
  handlers["CreateExport"] = CreateExport;
  handlers["ExportersSSRRefresh"] = ExportersSSRRefresh;
  handlers["DownloadExport"] = DownloadExport;
  handlers["AbortExport"] = AbortExport;
  handlers["DeleteExport"] = DeleteExport;
  handlers["RemoveAllExports"] = RemoveAllExports;
}

}  // namespace korvid::web::handlers
