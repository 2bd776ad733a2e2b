/*
 * Shapes the answers of handlers: redirects, JSON objects and rendered templates. Template answers
 * go through TemplateValues and RenderToString; Render and JSONMsg then send the result, or return
 * the error before sending anything. Redirect chooses its form by IsHtmx, while RedirectSection
 * sends a 303 either way.
 */
#include "cmd/korvidd/web/app/respond.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "cmd/korvidd/web/app/session_ctx.h"

namespace korvid::web::app {

bool Ctx::IsHtmx() const {
  auto h = req.Header("HX-Request");
  return h && *h == "true";
}

bool IsMessageCode(std::string_view text) {
  if (text.empty()) return false;
  // Digits and lower case fail too: "NOT_FOUND" is a code, "E404" is not.
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

std::string WithMessage(std::string_view path, std::string_view code) {
  std::string out(path);
  if (code.empty()) return out;
  // "/search?q=a" with code "SAVED" becomes "/search?q=a&msg=SAVED"; without a query the separator
  // is "?".
  out += path.find('?') == std::string_view::npos ? '?' : '&';
  out += "msg=";
  out += http::UrlEncode(code);
  return out;
}

std::string_view HomeOf(const session::Session& s) {
  return s.IsAuditor || s.IsEndUser ? "/search" : "/dashboard";
}

void SSRHXRedirect(Ctx& ctx, std::string_view url) {
  // Status 200 is needed because the browser follows a 302 by itself, before htmx could see the
  // header.
  ctx.res.SetStatus(200);
  ctx.res.SetHeader("HX-Redirect", url);
  ctx.res.Send("", "text/plain; charset=utf-8");
}

void Redirect(Ctx& ctx, std::string_view location) {
  if (ctx.IsHtmx()) {
    SSRHXRedirect(ctx, location);
    return;
  }
  ctx.res.Redirect(location, 302);
}

void RedirectWithError(Ctx& ctx, std::string_view path, std::string_view code) {
  Redirect(ctx, WithMessage(path, code));
}

void RedirectSection(Ctx& ctx, std::string_view path, std::string_view code) {
  // A 303 makes the browser fetch the target with GET, even after a POST.
  ctx.res.Redirect(WithMessage(path, code), 303);
}

void JSONError(Ctx& ctx, std::string_view text) {
  nlohmann::json j = {{"_success", false}, {"_msg", std::string(text)}};
  ctx.res.SetStatus(200);
  // With the replace handler, invalid UTF-8 in the text becomes U+FFFD; the default handler would
  // throw.
  ctx.res.SendJSON(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void JSONSuccessMap(Ctx& ctx, nlohmann::json values, std::string_view text) {
  // A string key on an array or a number would throw, so a value that is no object is dropped for
  // an empty one.
  if (!values.is_object()) values = nlohmann::json::object();
  values["_success"] = true;
  if (!text.empty()) values["_msg"] = std::string(text);
  ctx.res.SetStatus(200);
  ctx.res.SendJSON(values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

engine::Value::Map TemplateValues(const Ctx& ctx, engine::Value::Map values) {
  engine::Value::Map out;
  out["sess"] = session::SessionValue(LocalsSession(ctx));
  out["settings"] = ctx.settings_value;
  out["csrf_token"] = ctx.csrf_token;
  // Copied in last, so a caller's key wins over the request's own.
  for (auto& [k, v] : values) out[k] = std::move(v);
  return out;
}

// Needs ctx.deps.engine to be set; NotImplemented tests it before taking this path.
Result<std::string> RenderToString(const Ctx& ctx, std::string_view name,
                                   engine::Value::Map values) {
  return ctx.deps.engine->Render(name, TemplateValues(ctx, std::move(values)));
}

Status Render(Ctx& ctx, std::string_view name, engine::Value::Map values) {
  auto html = RenderToString(ctx, name, std::move(values));
  if (!html) return Fail(html.error());
  ctx.res.SendHTML(std::move(*html));
  return Ok();
}

Status SSRMsg(Ctx& ctx, std::string_view text) {
  return Render(ctx, "snippets/ssr_msg", {{"msg", std::string(text)}});
}

Status SSRError(Ctx& ctx, std::string_view text) {
  return Render(ctx, "snippets/ssr_error", {{"err", std::string(text)}});
}

Status JSONMsg(Ctx& ctx, bool success, std::string_view text, nlohmann::json values) {
  // Rendered before the response is touched, so a failure leaves ctx.res as it was.
  auto html = RenderToString(ctx, "snippets/ssr_msg", {{"msg", std::string(text)}});
  if (!html) return Fail(html.error());
  if (!values.is_object()) values = nlohmann::json::object();
  // Set after the caller's values, so "_success" and "html" replace entries of the same name.
  values["_success"] = success;
  values["html"] = std::move(*html);
  ctx.res.SetStatus(200);
  ctx.res.SendJSON(values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return Ok();
}

Status NotImplemented(Ctx& ctx) {
  static constexpr std::string_view kCode = "NOT_IMPLEMENTED";
  // Set first because all three answers below share it, and Render leaves the status alone.
  ctx.res.SetStatus(501);
  const std::string path(ctx.req.path());
  // rfind with position 0 can match at the start only, which makes it a prefix test.
  const bool fragment = path.find("/ssr/") != std::string::npos || path.rfind("/api", 0) == 0 ||
                        ctx.req.method() != "GET" || ctx.IsHtmx();
  if (fragment) {
    nlohmann::json j = {{"_success", false}, {"_msg", kCode}};
    ctx.res.SendJSON(j.dump());
    return Ok();
  }
  // Without an engine or a "501" template, the plain text below is the answer.
  if (ctx.deps.engine && ctx.deps.engine->Has("501")) return Render(ctx, "501");
  ctx.res.Send("This page is not available in this version.\n", "text/plain; charset=utf-8");
  return Ok();
}

}  // namespace korvid::web::app
