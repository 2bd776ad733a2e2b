/*
 * Keeps one in-memory copy of the caller's session per request, in ctx.loaded, and writes it back
 * through the store. The functions that touch the stored session call Load first; changes go into
 * ctx.loaded, and Save then writes it and sends the cookie. NewDefaultSession and LocalsSession
 * work from the request and ctx.sess alone.
 */
#include "cmd/korvidd/web/app/session_ctx.h"

#include <chrono>
#include <utility>

namespace korvid::web::app {

namespace {

Status Load(Ctx& ctx) {
  if (ctx.loaded) return Ok();
  auto cookie = ctx.req.Cookie(session::kSessionCookie);
  auto loaded =
      ctx.deps.sessions->Load(cookie ? std::optional<std::string_view>(*cookie) : std::nullopt);
  if (!loaded) return Fail(loaded.error());
  ctx.loaded = std::move(*loaded);
  return Ok();
}

void SendCookie(Ctx& ctx, std::optional<std::int64_t> max_age) {
  http::Cookie c;
  c.name = std::string(session::kSessionCookie);
  // An age of zero or below, as DestroySession passes, blanks the value as well, so the old
  // identifier is not sent back.
  c.value = max_age && *max_age <= 0 ? "" : ctx.loaded->id;
  c.max_age = max_age;
  c.http_only = true;
  c.secure = ctx.req.tls();
  c.same_site = "Strict";
  ctx.res.SetCookie(c);
}

Status Save(Ctx& ctx) {
  if (auto s = ctx.deps.sessions->Save(*ctx.loaded); !s) return s;
  // Reached only once the store has accepted the record; from here on DestroySession knows there
  // is a row to delete.
  ctx.loaded->fresh = false;
  SendCookie(ctx,
             std::chrono::duration_cast<std::chrono::seconds>(session::kSessionLifetime).count());
  return Ok();
}

}  // namespace

Result<session::Session> GetSession(Ctx& ctx) {
  if (auto s = Load(ctx); !s) return Fail(s.error());
  session::Session record = ctx.loaded->record;
  // The defaults go into the copy, so a later Save of ctx.loaded does not store them.
  session::ApplyRequestDefaults(record, ctx.req.client_ip(), ctx.req.Query("msg").value_or(""));
  return record;
}

Status SetSession(Ctx& ctx, const session::Session& record) {
  if (auto s = Load(ctx); !s) return s;
  ctx.loaded->record = record;
  return Save(ctx);
}

Status UpdateLastAccessTime(Ctx& ctx) {
  if (auto s = Load(ctx); !s) return s;
  if (ctx.loaded->fresh && ctx.loaded->record == session::Session{}) return Ok();
  if (!ctx.deps.sessions->NeedsRenewal(*ctx.loaded)) return Ok();
  return Save(ctx);
}

Status RegenerateSession(Ctx& ctx) {
  if (auto s = Load(ctx); !s) return s;
  // No cookie is sent here: the browser learns the new identifier from the next Save, which the
  // caller has to make, as EndSessionsOf does.
  if (auto id = ctx.deps.sessions->Regenerate(*ctx.loaded); !id) return Fail(id.error());
  return Ok();
}

Status DestroySession(Ctx& ctx) {
  if (auto s = Load(ctx); !s) return s;
  if (!ctx.loaded->fresh) {
    if (auto s = ctx.deps.sessions->Destroy(ctx.loaded->id); !s) return s;
  }
  SendCookie(ctx, 0);
  // Whatever runs later in this request sees a logged-out caller.
  ctx.loaded->record = session::Session{};
  // With this flag and an empty record, a later UpdateLastAccessTime writes nothing and a second
  // DestroySession skips the store.
  ctx.loaded->fresh = true;
  if (ctx.sess) ctx.sess = NewDefaultSession(ctx);
  return Ok();
}

Status EndSessionsOf(Ctx& ctx, std::string_view username, bool keep_own) {
  if (auto s = Load(ctx); !s) return s;
  const std::string keep = keep_own && !ctx.loaded->fresh ? ctx.loaded->id : std::string();
  auto ended = ctx.deps.sessions->DestroyUser(username, keep);
  if (!ended) return Fail(ended.error());
  if (!keep_own) return Ok();
  if (auto s = RegenerateSession(ctx); !s) return s;
  return Save(ctx);
}

Status SetLanguage(Ctx& ctx, std::string_view code) {
  auto record = GetSession(ctx);
  if (!record) return Fail(record.error());
  // Starts from the loaded record and not from GetSession's result, whose per-request values would
  // otherwise be stored along with the language.
  session::Session stored = ctx.loaded->record;
  stored.Language = std::string(code);
  return SetSession(ctx, stored);
}

Status SetTimezone(Ctx& ctx, std::string_view name) {
  auto record = GetSession(ctx);
  if (!record) return Fail(record.error());
  session::Session stored = ctx.loaded->record;
  stored.Timezone = std::string(name);
  return SetSession(ctx, stored);
}

session::Session NewDefaultSession(const Ctx& ctx) {
  session::Session s;
  s.CsrfToken = ctx.req.Cookie(session::kCsrfCookie).value_or("");
  s.IP = ctx.req.client_ip();
  s.Message = ctx.req.Query("msg").value_or("");
  return s;
}

session::Session LocalsSession(const Ctx& ctx) {
  return ctx.sess ? *ctx.sess : NewDefaultSession(ctx);
}

}  // namespace korvid::web::app
