// Restores: an end user who signed in over IMAP asks for messages of their own to be put back
// into their mailbox. The request only queues them; the restorer appends them later.
#include <string>
#include <vector>

#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/app/session_ctx.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "corekit/logger/logger.h"
#include "internal/backends/restore_queue.h"
#include "internal/fts/searcher.h"
#include "internal/types/ids.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using logger::Esc;

// POST /restore/messages with the repeated field "huid".
Status RestoreMessages(Ctx& ctx) {
  auto form = ctx.req.ParseForm();
  if (!form) return app::SSRMsg(ctx, "INVALID_FORM_DATA");
  std::vector<std::string> huids;
  for (const std::string& h : (*form)->GetAll("huid")) {
    // The index is asked only about identifiers; anything else was never a result row.
    if (StringToHUID(h).second) huids.push_back(h);
  }
  const session::Session sess = app::LocalsSession(ctx);
  // The restorer signs in with the password of an IMAP sign-in; without one the rows could
  // only wait for ever.
  if (sess.EncIMAPPassword.empty()) return app::SSRMsg(ctx, "RESTORE_NEEDS_IMAP_SIGN_IN");
  if (!ctx.deps.searcher || !ctx.deps.restore_queue)
    return app::SSRError(ctx, kInternalServerError);
  std::vector<std::string> owned;
  if (!huids.empty()) {
    auto filtered = ctx.deps.searcher->FilterOwnedHUIDs(sess.Username, huids);
    if (!filtered) {
      logger::Error("[FTS] Failed in filtering owned messages: {}, {}", Esc{sess.Username},
                    filtered.error());
      return app::SSRError(ctx, kInternalServerError);
    }
    owned = std::move(*filtered);
  }
  if (owned.empty()) return app::SSRMsg(ctx, "NoValidMessagesSubmitted");
  if (auto s = ctx.deps.restore_queue->RequestRestore(sess.Username, sess.EncIMAPPassword, owned);
      !s) {
    logger::Error("[RESTORE] Failed in queuing messages to restore: {}, {}", Esc{sess.Username},
                  s.error());
    return app::SSRMsg(ctx, kInternalServerError);
  }
  logger::Info("[RESTORE] Queued {} messages to restore for {}", owned.size(), Esc{sess.Username});
  if (ctx.deps.restore_queued) ctx.deps.restore_queued();
  return app::SSRMsg(ctx, "QUEUED_FOR_RESTORE");
}

}  // namespace

void RegisterRestore(app::HandlerMap& handlers) { handlers["RestoreMessages"] = RestoreMessages; }

}  // namespace korvid::web::handlers
