// libFuzzer target: the reading view of arbitrary bytes, taken either as a whole message or as
// the HTML body of one (the first byte chooses), with keywords of three scripts to mark. The
// view never fails, is valid UTF-8 without NUL, starts with its own head, and is the same when
// rendered twice.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/korvidd/web/mailview/mailview.h"

namespace {

void Require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvid::web::mailview;
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string raw;
  if ((data[0] & 1) != 0) {
    raw = "From: a@example.com\r\nMIME-Version: 1.0\r\n";
    raw += (data[0] & 2) != 0 ? "Content-Type: text/html; charset=utf-8\r\n"
                              : "Content-Type: text/html; charset=gb2312\r\n";
    raw += "\r\n";
    raw += input;
  } else {
    raw = input;
  }
  Options options;
  options.keywords = {"report", "straße", "报告"};
  options.remote_link = "/frame?remote=1";
  options.remote_notice = "Remote images are blocked.";
  options.remote_link_text = "Show";
  auto view = Render(raw, options);
  Require(view.has_value(), "the view never fails");
  const std::string& html = view->html;
  Require(html.find('\0') == std::string::npos, "the view holds no NUL");
  Require(g_utf8_validate(html.data(), static_cast<gssize>(html.size()), nullptr),
          "the view is valid UTF-8");
  Require(html.starts_with("<meta charset=\"utf-8\">") || html.starts_with("<!"),
          "the view starts with its head or a doctype");
  Require(html.find("<base target=\"_blank\">") != std::string::npos, "the view has its base");
  auto again = Render(raw, options);
  Require(again && again->html == html && again->has_remote_content == view->has_remote_content,
          "the view is the same when rendered twice");
  return 0;
}
