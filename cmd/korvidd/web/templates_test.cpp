#include "cmd/korvidd/web/templates.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "cmd/korvidd/web/engine/functions.h"

namespace korvid::web {
namespace {

using engine::Args;
using engine::Value;

TEST(EmbeddedTemplatesTest, SameAsTheFolderAndTheLoginPageRenders) {
  auto embedded = engine::FromEmbedded(EmbeddedTemplates(), ".html");
  auto folder = engine::LoadDirectory(KORVID_WEB_TEMPLATE_DIR, ".html");
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
  std::ranges::sort(embedded, by_path);
  std::ranges::sort(*folder, by_path);
  ASSERT_EQ(embedded.size(), folder->size());
  for (std::size_t i = 0; i < embedded.size(); ++i) {
    EXPECT_EQ(embedded[i].path, (*folder)[i].path);
    EXPECT_EQ(embedded[i].source, (*folder)[i].source) << embedded[i].path;
  }

  engine::KorvidOptions options;
  options.home_path = "/korvid";
  options.admin_emails = {"a@example.com", "b@example.com"};
  auto eng = engine::Engine::Create(embedded, engine::KorvidRegistry(options));
  ASSERT_TRUE(eng.has_value()) << eng.error().message();
  Value sess = Value::MakeMap({
      {"T", Value::Fn([](Args a) -> Result<Value> { return a.empty() ? Value() : a[0]; })},
      {"CsrfToken", "tok\"><x"},
      {"Message", "<b>Wrong password</b>"},
  });
  auto html = (*eng)->Render("login", {{"sess", sess}, {"username", "\"><script>"}});
  ASSERT_TRUE(html.has_value()) << html.error().message();
  for (const char* want : {
           "<title>Sign in - Korvid</title>",
           "href=\"/korvid/static/css/custom.css?v=20260506\"",
           "<input type=\"hidden\" name=\"csrf_token\" value=\"tok&#34;&gt;&lt;x\">",
           "<div class=\"alert\" role=\"alert\">&lt;b&gt;Wrong password&lt;/b&gt;</div>",
           "value=\"&#34;&gt;&lt;script&gt;\"",
           "<a href=\"mailto:a@example.com;b@example.com\">Contact administrators</a>",
       }) {
    EXPECT_NE(html->find(want), std::string::npos) << want << "\n" << *html;
  }
  EXPECT_EQ(html->find("<script>"), std::string::npos);
}

}  // namespace
}  // namespace korvid::web
