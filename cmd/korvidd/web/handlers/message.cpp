// Reading one message: its body with its attachments, its full headers, its conversation, and
// downloads of the message and its attachments. Every handler checks that the caller may read
// the message before anything of it is read, and records the read as an event.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cmd/korvidd/web/app/access.h"
#include "cmd/korvidd/web/app/download.h"
#include "cmd/korvidd/web/app/params.h"
#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/app/session_ctx.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "cmd/korvidd/web/handlers/reading.h"
#include "cmd/korvidd/web/mailview/mailview.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "internal/fts/searcher.h"
#include "internal/rebuild/rebuild.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using engine::Value;
using logger::Esc;

// Where the fragments of a message view load their neighbours from: the search page, the
// mailbox browser, or the plain fragment paths.
std::string BaseOf(const Ctx& ctx) {
  const std::string_view path = ctx.req.path();
  if (strings::StartsWithFold(path, "/search/ssr/")) return "/search/ssr";
  if (strings::StartsWithFold(path, "/ssr/mailboxes/")) return "/ssr/mailboxes";
  return "/ssr";
}

// The outcome of the access check of a message view: the HUID when the caller may read it.
struct Checked {
  std::optional<std::string> huid;
  std::string user;
};

// Parses the HUID and checks access, answering the error fragment (or JSON, for downloads)
// itself when the caller may not go on. `what` names the view in the log lines.
Result<Checked> CheckMessage(Ctx& ctx, std::string_view what, bool json) {
  Checked out;
  auto huid = app::ParamHUID(ctx);
  auto fail = [&](std::string_view code) -> Result<Checked> {
    if (json) {
      app::JSONError(ctx, code);
      return out;
    }
    auto st = MessageError(ctx, code);
    if (!st) return Fail(st.error());
    return out;
  };
  if (!huid) return fail("INVALID_HUID");
  const std::string id = huid->String();
  auto a = app::CheckAccessAuthorization(ctx, id);
  if (!a) {
    logger::Error("failed in checking access authorization while {}: user={}, huid={}, error={}",
                  what, Esc{app::LocalsSession(ctx).Username}, id, a.error());
    return fail("INTERNAL_SERVER_ERROR");
  }
  out.user = a->user;
  if (!a->allowed) {
    logger::Warn("Permission denied while {}: user={}, huid={}", what, Esc{a->user}, id);
    return fail("PERMISSION_DENIED");
  }
  logger::Info("Account '{}' is authorized for {} of {} as '{}'", Esc{a->user}, what, id,
               a->reason);
  out.huid = id;
  return out;
}

std::string Owner(const Ctx& ctx) { return app::OwnerOf(app::LocalsSession(ctx)).value_or(""); }

// GET /ssr/body/:huid (and its search and mailbox forms).
Status SSRMessageBriefInfo(Ctx& ctx) {
  auto checked = CheckMessage(ctx, "viewing mail body", false);
  if (!checked) return Fail(checked.error());
  if (!checked->huid) return Ok();
  const std::string keyword(strings::Trim(ctx.req.Query("escaped_keyword").value_or("")));
  auto info = ctx.deps.searcher->GetMessageBriefInfo(*checked->huid, Owner(ctx), keyword);
  if (!info) {
    logger::Warn("[API] request failed: {}", info.error());
    return MessageError(ctx, "INTERNAL_SERVER_ERROR");
  }
  RecordEvent(ctx, "view_mail_body", *checked->huid);
  Value::List attachments;
  for (std::size_t i = 0; i < info->AttAUIDs.size(); ++i) {
    attachments.push_back(Value::MakeMap(
        {{"AUID", info->AttAUIDs[i]},
         {"Name", i < info->AttNames.size() ? info->AttNames[i] : std::string()},
         {"Size", i < info->AttSizes.size() ? info->AttSizes[i] : std::int64_t{0}}}));
  }
  Value message = Value::MakeMap({{"HUID", info->HUID},
                                  {"DateEpoch", info->DateEpoch},
                                  {"Subject", info->Subject},
                                  {"From", info->From},
                                  {"To", info->To},
                                  {"Cc", info->Cc},
                                  {"ReplyTo", info->ReplyTo},
                                  {"ReturnPath", info->ReturnPath},
                                  {"Body", info->Body}});
  Value::Map values{{"message", std::move(message)},
                    {"huid", *checked->huid},
                    {"base", BaseOf(ctx)},
                    {"keyword", keyword},
                    {"msgIDHash", ctx.req.Query("msgIDHash").value_or("")}};
  if (!attachments.empty()) values["attachments"] = Value(std::move(attachments));
  return app::Render(ctx, "message/ssr_body", std::move(values));
}

// The stored headers as (name, value) pairs sorted by name, one pair per value.
Value::List HeaderPairs(const fts::MessageHeaders& headers) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, value] : headers) {
    if (value.is_array()) {
      for (const auto& v : value) {
        pairs.emplace_back(name, v.is_string() ? v.get<std::string>() : v.dump());
      }
    } else {
      pairs.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Value::List list;
  list.reserve(pairs.size());
  for (auto& [n, v] : pairs) {
    list.push_back(Value::MakeMap({{"Name", std::move(n)}, {"Value", std::move(v)}}));
  }
  return list;
}

// GET /ssr/headers/:huid (and its search and mailbox forms).
Status SSRViewMailHeaders(Ctx& ctx) {
  auto checked = CheckMessage(ctx, "viewing mail headers", false);
  if (!checked) return Fail(checked.error());
  if (!checked->huid) return Ok();
  auto headers = ctx.deps.searcher->GetMessageHeaders(*checked->huid);
  if (!headers) {
    logger::Error("[FTS] Failed in querying message headers: error={}", headers.error());
    auto html = app::RenderToString(ctx, "message/ssr_error", {{"msg", "INTERNAL_SERVER_ERROR"}});
    nlohmann::json j = {{"_success", false}, {"html", html ? *html : std::string()}};
    ctx.res.SendJSON(j.dump());
    return Ok();
  }
  RecordEvent(ctx, "view_mail_headers", "View full mail headers.");
  return app::Render(ctx, "message/ssr_headers",
                     {{"headers", Value(HeaderPairs(*headers))}, {"huid", *checked->huid}});
}

Value ThreadMessageValue(const fts::ResultThreadMessage& m) {
  return Value::MakeMap({{"HUID", m.HUID},
                         {"Subject", m.Subject},
                         {"From", m.From},
                         {"To", m.To},
                         {"Size", m.Size},
                         {"DateEpoch", m.DateEpoch},
                         {"HasAttachment", m.HasAttachment},
                         {"MessageIDHash", m.MessageIDHash}});
}

Value ThreadValue(const fts::EmailThread& t) {
  Value::List children;
  for (const auto& c : t.ChildThreads) children.push_back(ThreadValue(c));
  return Value::MakeMap({{"Msg", ThreadMessageValue(t.Msg)},
                         {"HasChild", t.HasChild},
                         {"ChildThreads", Value(std::move(children))},
                         {"Depth", t.Depth}});
}

// The nodes of the trees in reading order (each message followed by its replies), for
// pages that show the conversation as one indented list.
void FlattenThreads(const std::vector<fts::EmailThread>& threads, Value::List& rows) {
  for (const auto& t : threads) {
    rows.push_back(Value::MakeMap({{"Msg", ThreadMessageValue(t.Msg)}, {"Depth", t.Depth}}));
    FlattenThreads(t.ChildThreads, rows);
  }
}

Status ThreadedMessages(Ctx& ctx, std::string_view fragment) {
  auto checked = CheckMessage(ctx, "viewing threaded messages", false);
  if (!checked) return Fail(checked.error());
  if (!checked->huid) return Ok();
  const std::string hash = http::UrlDecode(ctx.req.Param("msgIDHash"), false);
  auto found = ctx.deps.searcher->GetThreadedMessages(Owner(ctx), {hash});
  if (!found) {
    logger::Error("[FTS] Failed in querying threaded messages: {}", found.error());
    return MessageError(ctx, "INTERNAL_SERVER_ERROR");
  }
  Value::List threads;
  for (const auto& t : found->Threads) threads.push_back(ThreadValue(t));
  Value::List rows;
  FlattenThreads(found->Threads, rows);
  return app::Render(ctx, fragment,
                     {{"threads", Value(std::move(threads))},
                      {"rows", Value(std::move(rows))},
                      {"total", static_cast<std::int64_t>(found->Count)},
                      {"huid", *checked->huid},
                      {"base", BaseOf(ctx)},
                      {"email", ctx.req.Query("email").value_or("")},
                      {"keyword", ctx.req.Query("keyword").value_or("")},
                      {"domain", ctx.req.Query("domain").value_or("")},
                      {"limit", app::QueryInt(ctx, "limit", 50)},
                      {"page", app::QueryInt(ctx, "page", 1)}});
}

Status SSRSearchThreadedMessages(Ctx& ctx) {
  return ThreadedMessages(ctx, "message/ssr_search_thread_emails");
}
Status SSRMailboxesThreadedMessages(Ctx& ctx) {
  return ThreadedMessages(ctx, "message/ssr_mailboxes_thread_emails");
}

bool RemoteAllowed(const Ctx& ctx) { return ctx.req.Query("remote").value_or("") == "1"; }

// The reading view of the message of the request, rendered for the sandboxed frame; answers
// the error itself (and returns nullopt) when the caller may not read it or it cannot be read.
Result<std::optional<mailview::View>> RenderView(Ctx& ctx, std::string* huid) {
  auto checked = CheckMessage(ctx, "viewing mail text", false);
  if (!checked) return Fail(checked.error());
  if (!checked->huid) return std::optional<mailview::View>();
  *huid = *checked->huid;
  auto message = ctx.deps.archive->Message(*app::ParamHUID(ctx));
  if (!message) {
    logger::Error("failed in reading archived email: huid={}, error={}", *huid, message.error());
    auto st = MessageError(ctx, "INTERNAL_SERVER_ERROR");
    if (!st) return Fail(st.error());
    return std::optional<mailview::View>();
  }
  mailview::Options options;
  options.keywords = mailview::KeywordTerms(ctx.req.Query("keyword").value_or(""));
  options.allow_remote = RemoteAllowed(ctx);
  return mailview::Render(*message, options);
}

// GET /ssr/view/:huid?keyword=&remote=1: the frame that shows the body, and above it, when the
// message loads remote content that is blocked, the bar that offers to load it. The bar lives
// in this page and not in the frame: a request the sandboxed frame makes itself carries no
// session cookie.
Status SSRMessageView(Ctx& ctx) {
  std::string huid;
  auto view = RenderView(ctx, &huid);
  if (!view) return Fail(view.error());
  if (!*view) return Ok();
  return app::Render(ctx, "message/ssr_view",
                     {{"huid", huid},
                      {"keyword", ctx.req.Query("keyword").value_or("")},
                      {"remote", RemoteAllowed(ctx)},
                      {"has_remote_content", (*view)->has_remote_content}});
}

// GET /ssr/frame/:huid?keyword=&remote=1: the body of a message as a document of its own, for
// the reading pane's sandboxed frame, served with the view's own policy (nothing remote unless
// asked, no script) and framed only by this site.
Status SSRMessageFrame(Ctx& ctx) {
  std::string huid;
  auto view = RenderView(ctx, &huid);
  if (!view) return Fail(view.error());
  if (!*view) return Ok();
  ctx.res.SetHeader("Content-Security-Policy",
                    mailview::FrameContentSecurityPolicy(RemoteAllowed(ctx)));
  ctx.res.SetHeader("X-Frame-Options", "SAMEORIGIN");
  ctx.res.SetHeader("Referrer-Policy", "no-referrer");
  ctx.res.SetHeader("Cache-Control", "private, no-store");
  ctx.res.SendHTML(std::move((*view)->html));
  return Ok();
}

void SendDownload(Ctx& ctx, std::string_view name, std::string_view type, std::string body) {
  app::SetDownloadHeaders(ctx.res, name, type);
  const std::string sent_type(ctx.res.Header("Content-Type").value_or("application/octet-stream"));
  ctx.res.Send(std::move(body), sent_type);
}

// GET /download/email/:huid.
Status DownloadEmail(Ctx& ctx) {
  auto checked = CheckMessage(ctx, "downloading email", true);
  if (!checked) return Fail(checked.error());
  if (!checked->huid) return Ok();
  auto huid = app::ParamHUID(ctx);
  auto message = ctx.deps.archive->Message(*huid);
  if (!message) {
    logger::Error("failed in importing email: huid={}, error={}", *checked->huid, message.error());
    app::JSONError(ctx, "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  const std::string name = *checked->huid + ".eml";
  RecordEvent(ctx, "download_email", name);
  SendDownload(ctx, name, "application/octet-stream", std::move(*message));
  return Ok();
}

// GET /download/attachment/:huid/:auid.
Status DownloadAttachment(Ctx& ctx) {
  if (!app::ParamHUID(ctx)) {
    app::JSONError(ctx, "INVALID_HUID");
    return Ok();
  }
  auto auid = app::ParamAUID(ctx);
  if (!auid) {
    app::JSONError(ctx, "INVALID_AUID");
    return Ok();
  }
  auto checked = CheckMessage(ctx, "downloading attachment", true);
  if (!checked) return Fail(checked.error());
  if (!checked->huid) return Ok();
  auto info = ctx.deps.searcher->GetAttachmentInfo(*checked->huid, *auid, Owner(ctx));
  if (!info) {
    logger::Error("[FTS] Failed in querying attachment info: {}", info.error());
    app::JSONError(ctx, "INVALID_ATTACHMENT");
    return Ok();
  }
  auto content = ctx.deps.archive->Attachment(*auid);
  if (!content) {
    logger::Error("{}: {}", auid->String(), content.error());
    app::JSONError(ctx, "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  RecordEvent(ctx, "download_attachment", info->Name);
  SendDownload(ctx, info->Name, info->MainContentType + "/" + info->SubContentType,
               std::move(*content));
  return Ok();
}

}  // namespace

void RegisterMessage(app::HandlerMap& handlers) {
  for (const char* name :
       {"SSRMessageBriefInfo", "SearchSSRMessageBriefInfo", "MailboxesSSRMessageBriefInfo"}) {
    handlers[name] = SSRMessageBriefInfo;
  }
  for (const char* name :
       {"SSRViewMailHeaders", "SearchSSRMessageHeaders", "MailboxesSSRMessageHeaders"}) {
    handlers[name] = SSRViewMailHeaders;
  }
  handlers["SSRSearchThreadedMessages"] = SSRSearchThreadedMessages;
  handlers["SSRMailboxesThreadedMessages"] = SSRMailboxesThreadedMessages;
  handlers["SSRMessageView"] = SSRMessageView;
  handlers["SSRMessageFrame"] = SSRMessageFrame;
  handlers["DownloadEmail"] = DownloadEmail;
  handlers["DownloadAttachment"] = DownloadAttachment;
}

}  // namespace korvid::web::handlers
