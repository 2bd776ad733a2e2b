#include "internal/parser/html_text.h"

#include <gtest/gtest.h>

namespace korvid::parser {
namespace {

TEST(HTMLToTextTest, Conversions) {
  struct Case {
    std::string html, text;
  };
  const Case cases[] = {
      {"<p>Hello   <b>bold</b>\n world</p><p>Second</p>", "Hello bold world\n\nSecond"},
      {"<html><head><title>T</title><style>p{color:red}</style></head><body>Text"
       "<script>alert(1)</script></body></html>",
       "Text"},
      {"line<br>next<br/>last", "line\nnext\nlast"},
      {"<ul><li>one</li><li>two<ol><li>a</li><li>b</li></ol></li></ul>",
       "* one\n* two\n  1. a\n  2. b"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>", "a\tb\nc\td"},
      {"<pre>  keep\n    this</pre>", "  keep\n    this"},
      {"<div>Caf&eacute; &amp; &lt;tag&gt;</div>", "Café & <tag>"},
      {"<p>unclosed <div>nested <span>text", "unclosed\n\nnested text"},
      {"<img alt=\"logo\" src=x>", "logo"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto text = HTMLToText(c.html);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text) << c.html;
  }
}

TEST(HTMLToTextTest, HostileInput) {
  // Deep nesting is converted without the tree builder (which would take minutes).
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div><span>";
  deep += "bottom &amp; end";
  auto text = HTMLToText(deep);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "bottom &amp; end");
  std::string lines;
  for (int i = 0; i < 5000; ++i) lines += "<p>line<br>";
  auto many = HTMLToText(lines);
  ASSERT_TRUE(many.has_value());
  EXPECT_TRUE(many->starts_with("line\n\nline\n\nline")) << many->substr(0, 40);
  auto invalid = HTMLToText("<p>caf\xe9</p>");
  ASSERT_TRUE(invalid.has_value());
  EXPECT_EQ(*invalid, "caf\xef\xbf\xbd");
}

}  // namespace
}  // namespace korvid::parser
