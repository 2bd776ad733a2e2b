/*
 * Renders complete raw messages and compares the resulting documents: sanitised HTML, keyword
 * marks, inlined images, the choice of body part, charset conversion, the bar for remote content
 * and the frame's policy. Messages are put together in memory or read from fixtures, then pass
 * through MustRender(), which turns a failed render into a test failure. Body() cuts off the
 * doctype and the fixed head, so that expected strings hold what came of the message, preceded by
 * the bar when there is one.
 */
#include "cmd/korvidd/web/mailview/mailview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvid::web::mailview {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Reads in binary mode so that CRLF line ends and 8-bit bytes arrive unchanged.
// KORVID_MAILVIEW_TESTDATA has to be defined by the build as the fixture directory.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(KORVID_MAILVIEW_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  // A file that cannot be opened reads as empty, and an empty message is valid input that renders
  // to an empty document. Without this check the test for messages without a body would pass with
  // its fixture missing.
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

// Builds a single-part message. `content_type` is written into the header as it stands, so it can
// carry a charset parameter, and the 8bit transfer encoding lets raw bytes such as \xE9 reach the
// charset conversion undecoded.
std::string Message(std::string_view content_type, std::string_view body) {
  std::string m =
      "From: a@example.com\r\nTo: b@example.com\r\nSubject: t\r\nMIME-Version: 1.0\r\n"
      "Content-Type: ";
  m += content_type;
  m += "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  m += body;
  return m;
}

// Naming the charset in the header means a declaration inside the HTML is not consulted.
std::string HtmlMessage(std::string_view html) { return Message("text/html; charset=utf-8", html); }

// On an error the failure is recorded and an empty View returned, so the caller's remaining checks
// still run and the error is never dereferenced as a value.
View MustRender(std::string_view raw, const Options& options = {}) {
  auto view = Render(raw, options);
  EXPECT_TRUE(view.has_value()) << (view ? "" : view.error().message());
  return view ? *view : View{};
}

// The document after the head the view puts in front of every HTML body.
std::string Body(const View& view) {
  // Has to stay equal to the last element of kHead in mailview.cpp. The remote bar is written
  // after it and so counts as part of the body.
  constexpr std::string_view kHeadEnd = "<base target=\"_blank\">";
  size_t at = view.html.find(kHeadEnd);
  EXPECT_NE(at, std::string::npos);
  // If the marker is missing the whole document is returned, which keeps substr() away from npos
  // and shows the full output in later failures.
  return at == std::string::npos ? view.html : view.html.substr(at + kHeadEnd.size());
}

// Each row is one HTML body run through the full renderer. Rows about markup give the exact
// result; rows about remote content mostly check just the flag.
TEST(MailviewHtmlTest, Table) {
  struct Case {
    std::string name;
    std::string html;
    std::vector<std::string> keywords;
    // Empty means "not compared", so a row that expects an empty body cannot say so here; the
    // dropped style sheet link uses `absent` instead.
    std::string want_body;  // exact, when not empty
    std::vector<std::string> present = {}, absent = {};
    // Rows that leave this out assert that nothing remote was found. That covers the dropped
    // iframe with an https source and the image tag cut off by the end, neither of which counts as
    // remote content.
    bool remote = false;
  };
  // Removed attributes leave the blanks around them, which is why three spaces follow the href
  // once target, rel and ping are gone. Links are judged after decoding: "
  // JaVa&#x09;Script&colon;alert(1)" reads as "javascript:" once the tab and colon are decoded,
  // and its value becomes "#" inside the original quotes. In "<<!---->img" the first "<" is
  // written as "&lt;", because dropping the comment would otherwise join it to "img" and make a
  // tag.
  const Case cases[] = {
      {"script and its content dropped",
       "<p>a</p><script>alert('<p>x</p>')</script><SCRIPT src=x.js></SCRIPT><p>b</p>",
       {},
       "<p>a</p><p>b</p>"},
      {"frames, plugins, meta and base dropped, fallback content kept",
       "<iframe src=\"https://evil.example/\">inner</iframe><object data=x><p>fallback</p>"
       "</object><embed src=y><meta http-equiv=\"refresh\" content=\"0;url=https://e.example/\">"
       "<meta name=referrer content=unsafe-url><base href=\"https://evil.example/\">"
       "<frameset><frame src=z></frameset>",
       {},
       "<p>fallback</p>"},
      {"event attributes dropped, script links neutralised",
       "<a href=\"javascript:alert(1)\" onclick=\"go()\">a</a>"
       "<a href=' JaVa&#x09;Script&colon;alert(1)'>b</a>"
       "<a href=vbscript:msgbox>c</a>"
       "<a href=\"data:text/html,<script>alert(1)</script>\">d</a>"
       "<a href=\"data:image/svg+xml,<svg/onload=alert(1)>\">e</a>"
       "<form action=\"javascript:x\"><button formaction=javascript:y>f</button></form>"
       "<svg><a xlink:href=\"javascript:z\">g</a></svg>",
       {},
       "<a href=\"#\" >a</a><a href='#'>b</a><a href=\"#\">c</a>"
       "<a href=\"#\">d</a><a href=\"#\">e</a><form action=\"#\"><button formaction=\"#\">f"
       "</button></form><svg><a xlink:href=\"#\">g</a></svg>"},
      {"ordinary and image links kept",
       "<a href=\"https://example.com/a?b=1&amp;c=2\">x</a>"
       "<a href=\"data:image/png;base64,AAAA\">y</a><a href=\"mailto:a@example.com\">z</a>",
       {},
       "<a href=\"https://example.com/a?b=1&amp;c=2\">x</a>"
       "<a href=\"data:image/png;base64,AAAA\">y</a><a href=\"mailto:a@example.com\">z</a>"},
      {"link targets and relations left to the base",
       "<a href=\"https://example.com/\" target=\"_top\" rel=\"opener\" "
       "ping=\"https://t.example/\">"
       "x</a><area target=win href=\"/\">",
       {},
       "<a href=\"https://example.com/\"   >x</a><area  href=\"/\">"},
      {"remote image", "<img src=\"http://example.com/a.png\">", {}, "", {}, {}, true},
      {"remote image, unquoted", "<IMG SRC=https://example.com/a.png>", {}, "", {}, {}, true},
      {"remote image, protocol-relative", "<img src='//example.com/a.png'>", {}, "", {}, {}, true},
      {"remote image, backslashes", "<img src='\\\\example.com/a.png'>", {}, "", {}, {}, true},
      {"remote image, references in the URL",
       "<img src=\"h&#116;tps&colon;//example.com/a.png\">",
       {},
       "",
       {},
       {},
       true},
      {"remote srcset",
       "<img srcset=\"a.png 1x, https://example.com/b.png 2x\">",
       {},
       "",
       {},
       {},
       true},
      {"remote background",
       "<table background=\"https://e.example/bg.gif\">",
       {},
       "",
       {},
       {},
       true},
      {"remote poster", "<video poster=//e.example/p.jpg></video>", {}, "", {}, {}, true},
      {"remote style sheet link, dropped",
       "<link rel=stylesheet href=\"https://e.example/s.css\">",
       {},
       "",
       {},
       {"<link"},
       true},
      {"remote url() in a style element",
       "<style>p { background: URL( \"https://e.example/x.png\" ) }</style>",
       {},
       "",
       {},
       {},
       true},
      {"remote @import", "<style>@import 'https://e.example/s.css';</style>", {}, "", {}, {}, true},
      {"remote url() with CSS escapes",
       "<style>p{background:url(\\68ttp://e.example/x)}</style>",
       {},
       "",
       {},
       {},
       true},
      {"remote url() in a style attribute",
       "<div style=\"background-image:url(&quot;https://e.example/x.png&quot;)\">x</div>",
       {},
       "",
       {},
       {},
       true},
      {"links, data and relative URLs are not remote",
       "<a href=\"https://example.com/\">x</a><img src=\"data:image/png;base64,AAAA\">"
       "<img src=\"cid:nowhere@example.com\"><img src=\"images/a.png\">"
       "<style>p{color:red}/* url(https://e.example/) */</style>",
       {},
       "",
       {},
       {},
       false},
      {"keyword marked in text only",
       "<p title=\"report\" class=report>Report: the report<!-- report --></p>"
       "<style>.report{color:red}</style><title>report</title>"
       "<textarea>report</textarea><script>report()</script>",
       {"report"},
       "<p title=\"report\" class=report><mark>Report</mark>: the <mark>report</mark></p>"
       "<style>.report{color:red}</style><title>report</title><textarea>report</textarea>"},
      {"keyword at word starts only",
       "<p>deport, reporting, Reports</p>",
       {"report"},
       "<p>deport, <mark>reporting</mark>, <mark>Reports</mark></p>"},
      {"keyword across inline tags continues the word, block tags end it",
       "<p>un<b>report</b>ed</p><p>x</p><p>report</p>",
       {"report"},
       "<p>un<b>report</b>ed</p><p>x</p><p><mark>report</mark></p>"},
      {"keyword folding",
       "<p>STRASSE, Straße</p>",
       {"straße"},
       "<p><mark>STRASSE</mark>, <mark>Straße</mark></p>"},
      {"keyword in Chinese text",
       "<p>年度报告已完成</p>",
       {"报告"},
       "<p>年度<mark>报告</mark>已完成</p>"},
      {"references end a word and are copied as written",
       "<p>AT&amp;T report&nbsp;report &#114;eport</p>",
       {"report", "t"},
       "<p>AT&amp;<mark>T</mark> <mark>report</mark>&nbsp;<mark>report</mark> &#114;eport</p>"},
      {"no marks in SVG text",
       "<svg><text>report</text></svg><p>report</p>",
       {"report"},
       "<svg><text>report</text></svg><p><mark>report</mark></p>"},
      {"comments, doctypes and processing instructions dropped",
       "a<!-- c --><!--> b<!---->c<?xml x?><!DOCTYPE html>d<!-- unterminated",
       {},
       "a b"
       "cd"},
      {"a stray < cannot join what follows into a tag",
       "<<!---->img src=http://e.example/x onerror=alert(1)>< p>",
       {},
       "&lt;img src=http://e.example/x onerror=alert(1)>&lt; p>"},
      {"end tags lose their attributes", "<b>x</b onclick=\"y\"></B >", {}, "<b>x</b></B>"},
      {"a tag cut off by the end is dropped",
       "<p>ok</p><img src=\"http://e.example/x",
       {},
       "<p>ok</p>"},
      {"CDATA in SVG becomes text",
       "<svg><![CDATA[<img src=x>]]></svg>",
       {},
       "<svg>&lt;img src=x&gt;</svg>"},
      {"script in SVG dropped",
       "<svg><script>alert(1)</script><circle/></svg>",
       {},
       "<svg><circle/></svg>"},
      {"frames and plugins dropped in SVG content too",
       "<svg><iframe src=\"https://e.example/\">x</iframe><foreignObject><embed src=y>"
       "</foreignObject><object data=z></object></svg>",
       {},
       "<svg><foreignObject></foreignObject></svg>"},
      {"HTML ends SVG content",
       "<svg><p>report</p><style>p{}</style>",
       {"report"},
       "<svg><p><mark>report</mark></p><style>p{}</style>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The remote link stays empty, so no bar is written even for rows with remote content, and
    // Body() begins with the message's own markup.
    Options options;
    options.keywords = c.keywords;
    View view = MustRender(HtmlMessage(c.html), options);
    // Holds even for rows whose markup is dropped, since it tells which part was chosen and not
    // what was left of it.
    EXPECT_TRUE(view.has_html_part);
    EXPECT_EQ(view.has_remote_content, c.remote);
    std::string body = Body(view);
    if (!c.want_body.empty()) {
      EXPECT_EQ(body, c.want_body);
    }
    for (const std::string& s : c.present) EXPECT_THAT(body, HasSubstr(s));
    for (const std::string& s : c.absent) EXPECT_THAT(body, Not(HasSubstr(s)));
  }
}

TEST(MailviewHtmlTest, HeadComesFirstAndTheDoctypeBeforeIt) {
  // Without a doctype in the message the fixed head is the very start of the document.
  View plain = MustRender(HtmlMessage("<html><body>x</body></html>"));
  EXPECT_THAT(
      plain.html,
      StartsWith("<meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"));
  // The fixed head stands before the message's own <html> tag. An HTML parser opens the head by
  // itself at the first meta element, so the referrer and base settings are in force before the
  // message's markup is read.
  EXPECT_THAT(plain.html, HasSubstr("<base target=\"_blank\"><html><body>x</body></html>"));

  // The message puts a byte order mark, a comment and a newline before its doctype, and declares a
  // charset that is no longer true after conversion to UTF-8.
  View standards = MustRender(HtmlMessage(
      "\xEF\xBB\xBF<!-- generator -->\n<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0//EN\">\n"
      "<html><head><meta charset=\"iso-8859-1\"><title>t</title></head><body>x</body></html>"));
  // The doctype has to come before the head elements; a browser that meets other markup first
  // ignores a later doctype and falls back to quirks mode.
  EXPECT_THAT(standards.html, StartsWith("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0//EN\">"
                                         "<meta charset=\"utf-8\">"));
  // The message's own meta element is gone, so the document has one charset declaration. Of the
  // two newlines in the input, one is left.
  EXPECT_EQ(Body(standards), "\n<html><head><title>t</title></head><body>x</body></html>");
}

// Feeds truncated, oversized and endlessly repeated markup through the renderer. The exact output
// is left open; what counts is that rendering finishes, succeeds and still reports an HTML part.
TEST(MailviewHtmlTest, HostileMarkupStaysBoundedAndWellFormed) {
  // One MiB, used as an attribute value, quoted and unquoted, and inside url().
  const std::string big(1 << 20, 'x');
  // NUL bytes in text, inside a tag and at the start of a URL. The input below is built with an
  // explicit length of sizeof minus one, because a std::string made from a plain char pointer
  // would stop at the first NUL and hold just "a".
  static constexpr char kNul[] = "a\0b<p\0>c<img src=\"\0http://e.example/\">";
  const std::string inputs[] = {
      "<",
      "</",
      "<a",
      "<a href=\"",
      "<a href='x' b=",
      "<!--",
      "<!",
      "<?",
      "<svg><![CDATA[",
      "<style>",
      "<title>a</titl",
      "<script>",
      std::string(kNul, sizeof(kNul) - 1),
      "<img src=\"" + big + "\">",
      "<p title=" + big + ">",
      "<style>p{background:url(" + big,
      "<div style=\"" + big + "\">",
  };
  Options options;
  // Keywords are set so that the matcher runs over these inputs too, with one that matches at word
  // starts and one that matches anywhere.
  options.keywords = {"report", "报告"};
  for (const std::string& in : inputs) {
    View view = MustRender(HtmlMessage(in), options);
    EXPECT_TRUE(view.has_html_part);
    // MakeValidUtf8 turns NUL into U+FFFD before the HTML is sanitised.
    EXPECT_EQ(view.html.find('\0'), std::string::npos);
  }
  // Patterns that would make a pass that looks ahead from every '<' quadratic.
  const std::string patterns[] = {"<a ", "<!--",      "</",   "<style>", "<svg>", "<title>",
                                  "&#",  "<a href='", "url(", "report",  "<!x",   "<svg><script>"};
  for (const std::string& p : patterns) {
    // Fills one MiB with the pattern: "<a " is repeated 349,526 times. Scanning from each copy to
    // the end would take about 1.8e11 byte steps. No time is measured, so a quadratic pass shows
    // up as a test that runs far too long.
    std::string in;
    while (in.size() < (std::size_t{1} << 20)) in += p;
    View view = MustRender(HtmlMessage(in), options);
    EXPECT_TRUE(view.has_html_part) << p;
  }
}

TEST(MailviewHtmlTest, InlinesImagesOfTheMessageByContentId) {
  View view = MustRender(ReadFixture("related_cid.eml"));
  EXPECT_TRUE(view.has_html_part);
  EXPECT_TRUE(view.has_remote_content);  // the tracking pixel
  // The media type and the first base64 characters are enough to tell an inlined image from a
  // reference left as written.
  constexpr std::string_view kPng = "data:image/png;base64,iVBORw0KGgo";
  // References in url() inside a style attribute are resolved as well as those in src.
  EXPECT_THAT(view.html, HasSubstr("<body style=\"background: url(" + std::string(kPng)));
  EXPECT_THAT(view.html, HasSubstr("<img src=\"" + std::string(kPng)));
  // Percent-encoded and differently cased, it still names the part.
  EXPECT_THAT(view.html, Not(HasSubstr("cid:Logo%40example.com")));
  // Only images are inlined; unknown references stay as written.
  EXPECT_THAT(view.html, HasSubstr("<img src=\"cid:paper@example.com\">"));
  // When the resolver finds no part it returns nullopt and the reference stays in the document.
  EXPECT_THAT(view.html, HasSubstr("<img src=\"cid:missing@example.com\">"));
  EXPECT_THAT(view.html, Not(HasSubstr("Not the body")));
}

TEST(MailviewHtmlTest, InlinedImagesAreBounded) {
  // Each reference to an 8 MiB image inlines 10.7 MiB; the second would pass the bound.
  std::string image(8 << 20, '\x5a');
  // Base64 text of the image, made here by hand so that the message can be put together as one
  // string.
  std::string b64;
  {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Takes whole groups of three bytes. 8,388,608 leaves a remainder of two, so the last two
    // bytes are dropped and no "=" padding is needed.
    for (size_t i = 0; i + 2 < image.size(); i += 3) {
      // The image is one repeated byte, so the group is the same in each round and always encodes
      // to "Wlpa".
      unsigned v = (0x5au << 16) | (0x5au << 8) | 0x5au;
      b64 += kAlphabet[(v >> 18) & 63];
      b64 += kAlphabet[(v >> 12) & 63];
      b64 += kAlphabet[(v >> 6) & 63];
      b64 += kAlphabet[v & 63];
      // Breaks the line after 57 input bytes, which are 19 groups or 76 characters, the longest
      // line MIME allows for base64.
      if (i % 57 == 54) b64 += "\r\n";
    }
  }
  // The Content-ID header has angle brackets and the cid: reference does not; the two still have
  // to meet.
  std::string raw =
      "From: a@example.com\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: text/html\r\n\r\n<img src=\"cid:big\"><img src=\"cid:big\">\r\n--b\r\n"
      "Content-Type: image/gif\r\nContent-ID: <big>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      b64 + "\r\n--b--\r\n";
  View view = MustRender(raw);
  // The first reference fits: 8,388,606 bytes encode to 11,184,808 characters, plus 22 for
  // "data:image/gif;base64,".
  EXPECT_THAT(view.html, HasSubstr("<img src=\"data:image/gif;base64,WlpaWlpa"));
  // The budget is charged per use and not per image, although the encoded URI is cached. Two uses
  // would need 22,369,660 bytes against a bound of 20,971,520, so the second reference stays as it
  // was.
  EXPECT_THAT(view.html, HasSubstr("<img src=\"cid:big\">"));
  EXPECT_LT(view.html.size(), kMaxInlinedBytes);
}

// Each row is a message whose parts carry distinct text, so the text found in the document tells
// which part was picked.
TEST(MailviewBodyTest, PicksThePartAMailClientShows) {
  // Joins parts into a multipart message. Each part brings its own headers and blank line; the
  // lambda adds the delimiters.
  auto multipart = [](std::string_view type, const std::vector<std::string>& parts) {
    std::string m = "From: a@example.com\r\nSubject: t\r\nMIME-Version: 1.0\r\nContent-Type: ";
    m += type;
    // The boundary is quoted because "=" is not allowed in an unquoted MIME parameter value.
    m += "; boundary=\"=b=\"\r\n\r\n";
    for (const std::string& p : parts) m += "--=b=\r\n" + p + "\r\n";
    // The closing delimiter has two extra hyphens and ends the last part.
    return m + "--=b=--\r\n";
  };
  const std::string plain = "Content-Type: text/plain\r\n\r\nplain body";
  const std::string html = "Content-Type: text/html\r\n\r\n<p>html body</p>";
  // Would qualify as a plain text body but for its disposition.
  const std::string attached_text =
      "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\n"
      "attached text";
  const std::string image = "Content-Type: image/png\r\n\r\nPNG";
  struct Case {
    std::string name, raw, want;
    bool html;
  };
  // In an alternative, HTML wins in either order, and among plain parts the last one wins;
  // text/enriched is not a form shown here, so it does not displace "plain body". In
  // multipart/mixed the first usable part wins, so the plain text is taken although HTML follows
  // it.
  const Case cases[] = {
      {"alternative, plain then html", multipart("multipart/alternative", {plain, html}),
       "html body", true},
      {"alternative, html before plain", multipart("multipart/alternative", {html, plain}),
       "html body", true},
      {"alternative, the last plain part",
       multipart("multipart/alternative", {"Content-Type: text/plain\r\n\r\nfirst", plain,
                                           "Content-Type: text/enriched\r\n\r\n<bold>rich</bold>"}),
       "plain body", false},
      {"alternative holding related",
       multipart("multipart/alternative",
                 {plain, "Content-Type: multipart/related; boundary=r\r\n\r\n--r\r\n" + html +
                             "\r\n--r\r\n" + image + "\r\n--r--"}),
       "html body", true},
      {"mixed skips attachments and non-text parts",
       multipart("multipart/mixed", {attached_text, image, plain, html}), "plain body", false},
      {"single text part", Message("text/plain", "just text"), "just text", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    View view = MustRender(c.raw);
    EXPECT_EQ(view.has_html_part, c.html);
    EXPECT_THAT(view.html, HasSubstr(c.want));
    // Has force in the mixed row, where the attachment comes first and would be picked if its
    // disposition were ignored.
    EXPECT_THAT(view.html, Not(HasSubstr("attached text")));
  }
}

// An attached message, a lone image, empty input and text without headers all end without a body
// part, and Render then returns the same empty document.
TEST(MailviewBodyTest, NoBodyGivesAnEmptyDocument) {
  const std::string inputs[] = {
      ReadFixture("forwarded_only.eml"),
      Message("image/png", "PNG"),
      "",
      "no header block at all",
  };
  for (const std::string& raw : inputs) {
    View view = MustRender(raw);
    EXPECT_FALSE(view.has_html_part);
    EXPECT_FALSE(view.has_remote_content);
    // Tells the empty document from a rendered empty text part, which would have a <pre> between
    // the body tags.
    EXPECT_THAT(view.html, HasSubstr("<body></body>"));
    EXPECT_THAT(view.html, Not(HasSubstr("inner message")));
  }
}

// Plain text is escaped while it is marked, in one call of Mark, so the <mark> tags stay markup
// and the message's own tags become text.
TEST(MailviewTextTest, EscapedInPreWithMarks) {
  Options options;
  options.keywords = {"report"};
  View view = MustRender(
      Message("text/plain; charset=utf-8", "<script>alert(\"x\")</script> & the report\r\n"),
      options);
  EXPECT_FALSE(view.has_html_part);
  EXPECT_FALSE(view.has_remote_content);
  // The style keeps the line breaks of the message and still wraps long lines.
  EXPECT_THAT(view.html, HasSubstr("white-space:pre-wrap"));
  EXPECT_THAT(view.html, HasSubstr("<pre>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; "
                                   "the <mark>report</mark>"));
  EXPECT_THAT(view.html, Not(HasSubstr("<script>")));
}

TEST(MailviewCharsetTest, ConvertsToUtf8) {
  View latin1 = MustRender(ReadFixture("latin1_qp.eml"));
  EXPECT_THAT(latin1.html, HasSubstr("Grüße aus Köln, Straße 5 &lt;not a tag&gt; &amp; co."));

  Options options;
  // Built with KeywordTerms, so the split query and the marking are checked together.
  options.keywords = KeywordTerms("报告");
  View gb = MustRender(ReadFixture("gb2312_alternative.eml"), options);
  EXPECT_TRUE(gb.has_html_part);
  // Both steps depend on the order of work: the text is converted to UTF-8 first, and the keyword
  // is matched against the result.
  EXPECT_THAT(gb.html, HasSubstr("<p>年度<mark>报告</mark>已完成</p>"));
  // The part's own charset declaration is dropped: the document is UTF-8 now.
  EXPECT_THAT(gb.html, Not(HasSubstr("gb2312")));

  struct Case {
    // Some literals below are split after a hex escape, because the escape takes in each hex digit
    // that follows: "\xFF" directly followed by "b" would be read as one number.
    std::string name, content_type, body, want;
  };
  // The rows follow the fallbacks of ToUtf8. The gb2312 label is decoded as GB18030, which has
  // U+9555. An unknown charset is read as UTF-8 if the bytes are valid, else as windows-1252,
  // where \xF6 is "ö". In "a\x82" the last byte starts a two-byte character that never ends, and
  // the "</pre>" in the expected text shows that exactly one U+FFFD replaces it. In the last row
  // the charset comes from the meta element, which is then dropped.
  const Case cases[] = {
      {"GBK characters under the GB2312 label", "text/plain; charset=gb2312", "\xE9\x46",
       "\xE9\x95\x95"},  // U+9555 is outside GB2312, inside GBK
      {"windows-1252 under the ISO-8859-1 label", "text/plain; charset=iso-8859-1",
       "\x93quoted\x94 \x80", "\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x82\xAC"},
      {"invalid UTF-8 replaced", "text/plain; charset=utf-8",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"unknown charset, UTF-8 content", "text/plain; charset=x-nonesuch", "Köln", "Köln"},
      {"unknown charset, 8-bit content", "text/plain; charset=x-nonesuch", "K\xF6ln",
       "K\xC3\xB6ln"},
      {"no charset, 8-bit content", "text/plain", "K\xF6ln", "K\xC3\xB6ln"},
      {"a sequence cut off by the end replaced", "text/plain; charset=shift_jis", "a\x82",
       "a\xEF\xBF\xBD</pre>"},
      {"HTML declaring its charset", "text/html",
       "<meta http-equiv=content-type content=\"text/html; charset=iso-8859-2\"><p>\xB3\xF3"
       "d\xBC",
       "<p>łódź"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    View view = MustRender(Message(c.content_type, c.body));
    EXPECT_THAT(view.html, HasSubstr(c.want));
  }
}

TEST(MailviewRemoteTest, BarOnlyWhenRemoteContentIsBlockedAndACallerAsked) {
  // One remote image, so the flag is set and the options decide whether the bar appears.
  const std::string remote = HtmlMessage("<p>x</p><img src=\"https://e.example/p.gif\">");
  Options options;
  // The three option texts hold "<", quotes and "&" to show that they are escaped as text and as
  // attribute values.
  options.remote_notice = "Remote images are <blocked>";
  options.remote_link_text = "Show \"them\"";
  options.remote_link = "/ssr/frame/12?remote=1&keyword=a<b";

  View blocked = MustRender(remote, options);
  EXPECT_TRUE(blocked.has_remote_content);
  std::string body = Body(blocked);
  // The bar is the first thing after the fixed head, ahead of the message's markup.
  EXPECT_THAT(body, StartsWith("<div role=\"status\" style=\""));
  // The explicit "_self" overrides the document's base target of "_blank", so this link reloads
  // the frame instead of opening a new browsing context.
  EXPECT_THAT(body, HasSubstr(">Remote images are &lt;blocked&gt;<a href=\"/ssr/frame/12?remote=1"
                              "&amp;keyword=a&lt;b\" target=\"_self\""));
  EXPECT_THAT(body, HasSubstr(">Show &quot;them&quot;</a></div><p>x</p>"));

  Options allowed = options;
  allowed.allow_remote = true;
  View shown = MustRender(remote, allowed);
  // The flag tells what the message contains, not what is blocked, so it stays true when remote
  // content is allowed.
  EXPECT_TRUE(shown.has_remote_content);
  EXPECT_THAT(shown.html, Not(HasSubstr("role=\"status\"")));

  Options no_link = options;
  // An empty link alone suppresses the bar, even though the notice and the link text are still
  // set.
  no_link.remote_link.clear();
  EXPECT_THAT(MustRender(remote, no_link).html, Not(HasSubstr("role=\"status\"")));

  View local = MustRender(HtmlMessage("<p>x</p>"), options);
  EXPECT_FALSE(local.has_remote_content);
  EXPECT_THAT(local.html, Not(HasSubstr("role=\"status\"")));

  // A URL in plain text loads nothing; the flag is set on the HTML path alone.
  View text = MustRender(Message("text/plain", "see https://e.example/p.gif"), options);
  EXPECT_FALSE(text.has_remote_content);
  EXPECT_THAT(text.html, Not(HasSubstr("role=\"status\"")));
}

// Compares the whole policy string, so that a directive added, lost or widened makes the test
// fail.
TEST(MailviewFramePolicyTest, RemoteImagesOnlyWhenAllowed) {
  EXPECT_EQ(FrameContentSecurityPolicy(false),
            "default-src 'none'; img-src data:; style-src 'unsafe-inline' data:; font-src data:; "
            "form-action 'none'; base-uri 'none'; frame-ancestors 'self'; "
            "sandbox allow-popups allow-popups-to-escape-sandbox");
  // Allowing remote content widens img-src and nothing else: remote style sheets and fonts stay
  // blocked.
  EXPECT_EQ(FrameContentSecurityPolicy(true),
            "default-src 'none'; img-src data: http: https:; style-src 'unsafe-inline' data:; "
            "font-src data:; form-action 'none'; base-uri 'none'; frame-ancestors 'self'; "
            "sandbox allow-popups allow-popups-to-escape-sandbox");
}

}  // namespace
}  // namespace korvid::web::mailview
