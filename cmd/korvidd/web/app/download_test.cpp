// Names and types of downloads: what a hostile attachment name or type turns into.
#include "cmd/korvidd/web/app/download.h"

#include <gtest/gtest.h>

namespace korvid::web::app {
namespace {

TEST(Download, ContentDispositionCleansTheName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"report.pdf", "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf"},
      {"a b.txt", "attachment; filename=\"a b.txt\"; filename*=UTF-8''a%20b.txt"},
      // Quotes, separators and control characters leave; the header cannot be split.
      {"../../etc/\"passwd\"\r\nX-Evil: 1",
       "attachment; filename=\"etcpasswdX-Evil: 1\"; "
       "filename*=UTF-8''etcpasswdX-Evil%3A%201"},
      {"C:\\Users\\x.doc",
       "attachment; filename=\"C:Usersx.doc\"; filename*=UTF-8''C%3AUsersx.doc"},
      // Outside ASCII: one "_" per character in the plain name, the exact name encoded.
      {"Übersicht €.txt",
       "attachment; filename=\"_bersicht _.txt\"; "
       "filename*=UTF-8''%C3%9Cbersicht%20%E2%82%AC.txt"},
      {"", "attachment; filename=\"download\"; filename*=UTF-8''download"},
      {"...", "attachment; filename=\"download\"; filename*=UTF-8''download"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ContentDisposition(name), want) << name;
}

TEST(Download, OnlyInertTypesKeepTheirType) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"image/png", "image/png"},
      {"Application/PDF; name=x.pdf", "application/pdf"},
      {"text/html", "application/octet-stream"},
      {"image/svg+xml", "application/octet-stream"},
      {"text/xml", "application/octet-stream"},
      {"application/javascript", "application/octet-stream"},
      {"application/x-made-up", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(SafeDownloadType(type), want) << type;

  http::Response res;
  SetDownloadHeaders(res, "notes.txt", "text/plain; charset=iso-8859-1");
  EXPECT_EQ(res.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(res.Header("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_EQ(res.Header("Content-Disposition").value_or("").rfind("attachment;", 0), 0u);
}

}  // namespace
}  // namespace korvid::web::app
