#include "internal/parser/html_text.h"

#include <gtest/gtest.h>

namespace korvid::parser {
namespace {

struct Case {
  std::string html, text;
};

void ExpectConversions(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto text = HTMLToText(c.html);
    ASSERT_TRUE(text.has_value()) << c.html;
    EXPECT_EQ(*text, c.text) << c.html;
  }
}

TEST(HTMLToTextTest, Layout) {
  ExpectConversions({
      {"<p>Hello   <b>bold</b>\n world</p><p>Second</p>", "Hello bold world\n\nSecond"},
      {"<html><head><title>T</title><style>p{color:red}</style></head><body>Text"
       "<script>alert(1)</script></body></html>",
       "Text"},
      {"line<br>next<br/>last", "line\nnext\nlast"},
      {"a<br><br><br>b", "a\n\nb"},
      {"<ul><li>one</li><li>two<ol><li>a</li><li>b</li></ol></li></ul>",
       "* one\n* two\n  1. a\n  2. b"},
      {"<ul><li>a<ul><li>b<ol><li>c<li>d</ol></ul><li>e</ul>",
       "* a\n  * b\n    1. c\n    2. d\n* e"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>", "a\tb\nc\td"},
      {"<pre>  keep\n    this</pre>", "  keep\n    this"},
      {"<pre>\n  keep\r\n    this\rend</pre>", "  keep\n    this\nend"},
      {"<div>Caf&eacute; &amp; &lt;tag&gt;</div>", "Café & <tag>"},
      {"<img alt=\"logo\" src=x>", "logo"},
      {"<p>a<hr>b", "a\n\n----\nb"},
      {"", ""},
  });
}

// Broken and unusual markup reads as a browser lays it out.
TEST(HTMLToTextTest, TrickyMarkup) {
  ExpectConversions({
      // Unclosed and implicitly closed elements.
      {"<p>unclosed <div>nested <span>text", "unclosed\n\nnested text"},
      {"<p>one<p>two<div>three</div><li>four", "one\n\ntwo\n\nthree\n* four"},
      {"text</p>more", "text\n\nmore"},
      {"<h1>title</h2>after</p>x", "title\n\nafter\n\nx"},
      {"<span><div>x</span>y</div>z", "xy\nz"},
      {"<table><tr><td>a<td>b<tr><th>c<td>d</table>after", "a\tb\nc\td\n\nafter"},
      {"<td>a</td><td>b</td>", "ab"},  // cells outside a table are no cells
      {"before<table>stray<tr><td>cell</td></tr></table>", "beforestray\ncell"},
      // A table closes an open paragraph only in standards mode.
      {"<!DOCTYPE html><p>para<table><tr><td>cell</table>", "para\n\ncell"},
      {"<p>para<table><tr><td>cell</table>", "para\ncell"},
      // Upper case and self-closing syntax.
      {"<P>Upper<BR>Case<Br/>Mixed</P><DIV>block</DIV>", "Upper\nCase\nMixed\n\nblock"},
      {"<div/>x<br/>y<p/>z", "x\ny\nz"},
      // Comments, declarations, CDATA (a bogus comment up to the first '>' outside SVG).
      {"<!-- a > b --><!-->x<!--->y<!-- c --!>z<!-- unclosed", "xyz"},
      {"<?xml version=\"1.0\"?>a<!foo>b</3>c</>d", "abcd"},
      {"<![CDATA[ a > b ]]>c", "b ]]>c"},
      {"a < b &c d<3", "a < b &c d<3"},
      // '>' inside quoted attribute values; an attribute-only tag cut off by the end.
      {"<a href=\"x>y\" title='q>r'>link</a> <img alt=\"a &amp; b\" src=\">\">", "link a & b"},
      {"text<img alt=\"never closed", "text"},
      // Character references: named, legacy without ';', numeric, windows-1252, invalid.
      {"&amp;&lt;&gt;&quot;&#39;&nbsp;&eacute;&#233;&#xE9;&#128;&#0;&#x110000;&notit; &amp "
       "&copy2024 &bogus; &#;",
       "&<>\"'\xC2\xA0ééé€\xEF\xBF\xBD\xEF\xBF\xBD¬it; & ©2024 &bogus; &#;"},
      {"<img alt=\"a&ampb=c &amp=d &copy\">", "a&ampb=c &amp=d ©"},
      // Raw text and content that is not shown.
      {"<script>if (a < b) document.write(\"</div>\")</script><style>p > a {}</style>text", "text"},
      {"<textarea>\n x &lt; <b>y</b></textarea>", " x < <b>y</b>"},
      {"<select><option>one<div>two</div></select>three", "onetwothree"},
      {"x<noscript><p>hidden</p></noscript> shown<object><p>hidden</object>", "x shown"},
      {"<div><noscript><p>x</noscript>still hidden</div>shown", "shown"},
      {"<svg><text>hidden</text><p>breaks out</svg>", "breaks out"},
      {"<svg/>shown<math><mi>hidden</mi></math>", "shown"},
      {"<template><p>x</template>w", "w"},
      {"<plaintext>a<b>&amp;", "a<b>&amp;"},
  });
}

TEST(HTMLToTextTest, HostileInput) {
  // Deep nesting costs linear time; the text and its references come through.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div><span>";
  deep += "bottom &amp; end";
  auto text = HTMLToText(deep);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "bottom & end");

  std::string nested;
  for (int i = 0; i < 10000; ++i) nested += "<blockquote><table><tr><td><ul><li>";
  nested += "x";
  auto inner = HTMLToText(nested);
  ASSERT_TRUE(inner.has_value());
  EXPECT_TRUE(inner->ends_with("* x"));

  // Deep lists do not make the output grow with the square of the input.
  std::string lists;
  for (int i = 0; i < 20000; ++i) lists += "<ul>";
  for (int i = 0; i < 20000; ++i) lists += "<li>x";
  auto flat = HTMLToText(lists);
  ASSERT_TRUE(flat.has_value());
  EXPECT_LT(flat->size(), 20 * lists.size());

  // Thousands of end tags with nothing to close, and of li searches past open divs.
  std::string stray;
  for (int i = 0; i < 20000; ++i) stray += "<div>";
  for (int i = 0; i < 20000; ++i) stray += "<li></li></b>";
  auto closed = HTMLToText(stray);
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->starts_with("* \n* \n")) << closed->substr(0, 20);

  std::string lines;
  for (int i = 0; i < 5000; ++i) lines += "<p>line<br>";
  auto many = HTMLToText(lines);
  ASSERT_TRUE(many.has_value());
  EXPECT_TRUE(many->starts_with("line\n\nline\n\nline")) << many->substr(0, 40);

  auto invalid = HTMLToText("<p>caf\xe9</p>");
  ASSERT_TRUE(invalid.has_value());
  EXPECT_EQ(*invalid, "caf\xef\xbf\xbd");
  auto nul = HTMLToText(std::string("a\0b", 3));
  ASSERT_TRUE(nul.has_value());
  EXPECT_EQ(*nul,
            "a\xef\xbf\xbd"
            "b");
}

}  // namespace
}  // namespace korvid::parser
