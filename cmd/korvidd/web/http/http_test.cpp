// Requests, forms, cookies, responses and URL coding, built by hand: no socket.
#include "cmd/korvidd/web/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace korvid::web::http {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Builds a Request as the server would hand it over, but from plain strings, so the parsing code
// runs without a socket. The method is fixed to POST, while the client address stays empty and TLS
// stays off. An empty body leaves the spool as constructed, with nothing appended.
Request MakeRequest(std::string target, Headers headers = {}, std::string body = {}) {
  Request::Init init;
  init.method = "POST";
  init.target = std::move(target);
  init.headers = std::move(headers);
  if (!body.empty()) {
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
    // be used in a function that returns a Request.
    EXPECT_TRUE(init.body.Append(body));
  }
  return Request(std::move(init));
}

TEST(HttpRequestTest, SplitsTargetIntoPathAndQuery) {
  struct Case {
    std::string target, path, query;
  };
  // The fragment is cut before the '?' is looked for: "/a?x=1#frag" gives the query "x=1", while
  // in "/a#f?x=1" the '?' lies inside the fragment and the query is empty. "/a?" and "/a" both
  // give an empty query, so raw_query() cannot tell them apart.
  for (const Case& c : std::vector<Case>{
           {"/", "/", ""},
           {"/a/b", "/a/b", ""},
           {"/a?x=1&y=2", "/a", "x=1&y=2"},
           {"/a?", "/a", ""},
           {"/a#frag", "/a", ""},
           {"/a?x=1#frag", "/a", "x=1"},
           {"/a#f?x=1", "/a", ""},
           {"/a%2Fb?q=%20", "/a%2Fb", "q=%20"},  // the path stays as sent
       }) {
    Request r = MakeRequest(c.target);
    EXPECT_EQ(r.path(), c.path) << c.target;
    EXPECT_EQ(r.raw_query(), c.query) << c.target;
  }
}

TEST(HttpRequestTest, DecodesQueryKeepingOrderAndRepeats) {
  // Splitting on '&' and '=' has to come before decoding: "a+b%26c" becomes "a b&c", and its '&'
  // must not start a new parameter. The empty piece in "&&" yields no pair, which leaves seven
  // pairs, and names are decoded just as values are.
  Request r = MakeRequest("/s?q=a+b%26c&tag=x&&tag=y&flag&bad=%zz&empty=&%C3%A9=%E2%82%AC");
  EXPECT_EQ(r.Query("q"), "a b&c");
  EXPECT_EQ(r.Query("tag"), "x");
  EXPECT_THAT(r.QueryAll("tag"), ElementsAre("x", "y"));
  // A name without '=' counts as present with an empty value, unlike a missing name, which gives
  // nullopt.
  EXPECT_EQ(r.Query("flag"), "");
  EXPECT_EQ(r.Query("bad"), "%zz");  // a link with a stray '%' is taken as it is
  EXPECT_EQ(r.Query("empty"), "");
  EXPECT_EQ(r.Query("\xC3\xA9"), "\xE2\x82\xAC");
  EXPECT_EQ(r.Query("missing"), std::nullopt);
  EXPECT_THAT(r.QueryPairs(),
              ElementsAre(Pair("q", "a b&c"), Pair("tag", "x"), Pair("tag", "y"), Pair("flag", ""),
                          Pair("bad", "%zz"), Pair("empty", ""), Pair("\xC3\xA9", "\xE2\x82\xAC")));
}

TEST(HttpRequestTest, HeadersAndCookies) {
  // Two Cookie headers whose names differ in case are searched as one list, in order. The missing
  // space before "xsid" checks that ';' alone separates cookies.
  Request r = MakeRequest("/", {{"X-Korvid-API-Token", "t1"},
                                {"Cookie", "theme=dark; sid=\"abc\";xsid=no"},
                                {"cookie", "lang=en%20GB; sid=second"}});
  EXPECT_EQ(r.Header("x-korvid-api-token"), "t1");
  EXPECT_EQ(r.Header("X-Missing"), std::nullopt);
  EXPECT_EQ(r.Cookie("theme"), "dark");
  EXPECT_EQ(r.Cookie("sid"), "abc");  // quotes removed; the first header wins
  EXPECT_EQ(r.Cookie("xsid"), "no");
  // Found only in the second header, so the search goes on past the first one; the value is
  // percent-decoded as well.
  EXPECT_EQ(r.Cookie("lang"), "en GB");
  EXPECT_EQ(r.Cookie("id"), std::nullopt);  // no match on a suffix of another name
}

TEST(HttpRequestTest, Params) {
  Request r = MakeRequest("/m/123");
  r.SetParams({{"huid", "123"}});
  EXPECT_EQ(r.Param("huid"), "123");
  // An unknown parameter gives an empty string rather than nullopt, so a caller cannot tell it
  // from an empty one.
  EXPECT_EQ(r.Param("other"), "");
}

TEST(HttpFormTest, Urlencoded) {
  // The media type must match without regard to case and with its charset parameter ignored. The
  // target carries a query so that the test can show it does not leak into the form.
  Request r = MakeRequest("/?q=query-only",
                          {{"Content-Type", "Application/X-WWW-Form-Urlencoded; charset=UTF-8"}},
                          "user=ann+lee&role=a&role=b&note=50%25");
  auto form = r.ParseForm();
  ASSERT_TRUE(form) << form.error().message();
  EXPECT_EQ((*form)->Get("user"), "ann lee");
  EXPECT_THAT((*form)->GetAll("role"), ElementsAre("a", "b"));
  EXPECT_EQ((*form)->Get("note"), "50%");
  EXPECT_EQ((*form)->Get("q"), std::nullopt);  // the query is not the form
  EXPECT_EQ(r.FormValue("user"), "ann lee");
  // Compares the two pointers, not the contents: the Request keeps the parsed Form, so a second
  // call returns the same object, which belongs to that Request.
  EXPECT_EQ(*r.ParseForm(), *form);  // parsed once
}

TEST(HttpFormTest, OtherContentTypesGiveAnEmptyForm) {
  // One request has no Content-Type and the other a foreign one. The body "a=1" would parse as a
  // field, so an empty form shows that the type decides and that this counts as success, not as an
  // error.
  for (const Headers& h : std::vector<Headers>{{}, {{"Content-Type", "application/json"}}}) {
    Request r = MakeRequest("/", h, "a=1");
    auto form = r.ParseForm();
    ASSERT_TRUE(form);
    EXPECT_TRUE((*form)->values.empty());
    EXPECT_TRUE((*form)->files.empty());
  }
}

TEST(HttpFormTest, MalformedUrlencodedFails) {
  // The escape "%4" is cut short. A form body fails on it, whereas a query keeps a bad escape as
  // literal text.
  Request r = MakeRequest("/", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=%4");
  EXPECT_FALSE(r.ParseForm());
  // FormValue turns the parse error into nullopt, so a handler that must tell a bad body from a
  // missing field has to call ParseForm.
  EXPECT_EQ(r.FormValue("a"), std::nullopt);
}

// Joins parts into a multipart body, each given as its header lines and its data. With boundary
// "XyZ", headers H and data "1", the middle reads "--XyZ", H, a blank line, "1", "--XyZ--", with
// CRLF between lines. The CRLF after the data belongs to the next delimiter and must not show up
// in the parsed value. The text before and after the delimiters is there to be skipped.
std::string Multipart(const std::string& boundary,
                      const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string body = "preamble to ignore\r\n";
  for (const auto& [headers, data] : parts) {
    body += "--" + boundary + "\r\n" + headers + "\r\n\r\n" + data + "\r\n";
  }
  return body + "--" + boundary + "--\r\nepilogue";
}

TEST(HttpFormTest, MultipartFieldsAndFiles) {
  const std::string b = "----WebKitFormBoundary7MA4YWxk";
  // A file large enough to be read from the spool in several pieces, with text that looks like
  // a delimiter at a piece boundary.
  std::string big(300 * 1024, 'x');
  // Swaps nine bytes for nine, CRLF, "--" and "----W", so the size stays at 307200. The text
  // agrees with the real delimiter up to the 'W' and then runs into 'x', so a parser that accepts
  // a partial match would cut the file here.
  big.replace(256 * 1024 - 3, 9, "\r\n--" + b.substr(0, 5));
  std::string body = Multipart(
      b,
      {{"Content-Disposition: form-data; name=\"title\"", "Hello\r\nworld"},
       {"content-disposition: form-data; name=\"tag\"", "one"},
       {"Content-Disposition: form-data; name=\"tag\"", "two"},
       {"Content-Disposition: form-data; name=\"empty\"", ""},
       {"Content-Disposition: form-data; name=\"upload\"; filename=\"C:\\dir\\a \\\"b\\\".eml\"\r\n"
        "Content-Type: message/rfc822",
        "From: a@b\r\n\r\nbody"},
       {"Content-Disposition: form-data; name=\"big\"; filename=\"big.bin\"", big},
       {"Content-Disposition: form-data; name=\"nofile\"; filename=\"\"", ""}});
  Request r =
      MakeRequest("/", {{"Content-Type", "multipart/form-data; boundary=\"" + b + "\""}}, body);
  auto form = r.ParseForm();
  ASSERT_TRUE(form) << form.error().message();
  EXPECT_EQ((*form)->Get("title"), "Hello\r\nworld");
  EXPECT_THAT((*form)->GetAll("tag"), ElementsAre("one", "two"));
  EXPECT_EQ((*form)->Get("empty"), "");
  // An empty filename with no data makes the part an ordinary empty value, which is why only
  // "upload" and "big" count as files below.
  EXPECT_EQ((*form)->Get("nofile"), "");  // a file input left empty
  ASSERT_EQ((*form)->files.size(), 2u);
  const UploadedFile* f = (*form)->File("upload");
  ASSERT_NE(f, nullptr);
  // A backslash is dropped only in front of a quote. The ones in "C:\dir" stay, because a general
  // unescape would damage a Windows path.
  EXPECT_EQ(f->filename, "C:\\dir\\a \"b\".eml");  // kept as given
  EXPECT_EQ(f->content_type, "message/rfc822");
  EXPECT_EQ(f->data, "From: a@b\r\n\r\nbody");
  ASSERT_NE((*form)->File("big"), nullptr);
  EXPECT_EQ((*form)->File("big")->data, big);
  EXPECT_EQ((*form)->File("big")->content_type, "");
  // A plain field is not reachable through File(), even though Get() finds it.
  EXPECT_EQ((*form)->File("title"), nullptr);
}

TEST(HttpFormTest, MalformedMultipartFails) {
  const std::string b = "XyZ";
  const std::string ok_part = "Content-Disposition: form-data; name=\"a\"";
  struct Case {
    std::string name, content_type, body, error;
  };
  // Each body breaks one rule, and the expected text is a fragment of the error message, so the
  // test also proves that the parser failed for the intended reason. Rewording those messages in
  // the parser means changing this table.
  for (const Case& c : std::vector<Case>{
           {"no boundary", "multipart/form-data", Multipart(b, {{ok_part, "1"}}), "boundary"},
           {"no closing boundary", "multipart/form-data; boundary=XyZ",
            "--XyZ\r\n" + ok_part + "\r\n\r\n1\r\n", "closing boundary"},
           {"nothing but preamble", "multipart/form-data; boundary=XyZ", "hello", "closing"},
           {"part without name", "multipart/form-data; boundary=XyZ",
            Multipart(b, {{"Content-Disposition: form-data", "1"}}), "without a name"},
           {"not form-data", "multipart/form-data; boundary=XyZ",
            Multipart(b, {{"Content-Disposition: attachment; name=\"a\"", "1"}}), "form-data"},
           {"header without colon", "multipart/form-data; boundary=XyZ",
            Multipart(b, {{ok_part + "\r\nbroken", "1"}}), "bad part header"},
           {"unclosed quote", "multipart/form-data; boundary=XyZ",
            Multipart(b, {{"Content-Disposition: form-data; name=\"a", "1"}}),
            "Content-Disposition"},
           {"text after delimiter", "multipart/form-data; boundary=XyZ",
            "--XyZ junk\r\n" + ok_part + "\r\n\r\n1\r\n--XyZ--", "boundary line"},
           {"huge part headers", "multipart/form-data; boundary=XyZ",
            "--XyZ\r\nX-Pad: " + std::string(20000, 'p') + "\r\n" + ok_part +
                "\r\n\r\n1\r\n--XyZ--",
            "too large"},
       }) {
    Request r = MakeRequest("/", {{"Content-Type", c.content_type}}, c.body);
    auto form = r.ParseForm();
    ASSERT_FALSE(form) << c.name;
    EXPECT_THAT(form.error().message(), ::testing::HasSubstr(c.error)) << c.name;
    // Several bodies hold a complete part "a" before or after the fault. It must still be
    // unavailable, since a failed parse gives no partial form.
    EXPECT_EQ(r.FormValue("a"), std::nullopt) << c.name;
  }
}

TEST(HttpResponseTest, HeadersReplaceCaseInsensitivelyAndLoseLineBreaks) {
  Response res;
  res.SetHeader("X-A", "1");
  res.AddHeader("x-a", "2");
  // Removes both "X-A" and "x-a" and leaves a single field with the new spelling. Without its CR
  // and LF the rest of the value is joined on as "3Set-Cookie: evil=1", text inside one header.
  res.SetHeader("x-A", "3\r\nSet-Cookie: evil=1");
  res.AddHeader("Link\n", "<a>\r");
  EXPECT_THAT(res.headers(), ElementsAre(Pair("x-A", "3Set-Cookie: evil=1"), Pair("Link", "<a>")));
  EXPECT_EQ(res.Header("X-a"), "3Set-Cookie: evil=1");
  EXPECT_EQ(res.Header("Missing"), std::nullopt);
}

// Sets only name and value, so the other attributes keep their defaults: path "/", HttpOnly, not
// Secure, SameSite Strict.
Cookie NamedCookie(std::string name, std::string value) {
  Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  return c;
}

TEST(HttpResponseTest, SetCookie) {
  struct Case {
    Cookie cookie;
    std::string want;
  };
  Cookie session = NamedCookie("sid", "abc123");
  Cookie persistent = NamedCookie("lang", "en");
  persistent.max_age = 3600;
  persistent.secure = true;
  Cookie removal = NamedCookie("sid", "");
  // Zero deletes the cookie, which is written as Max-Age=0 together with an Expires date in the
  // past. A session cookie has neither attribute.
  removal.max_age = 0;
  Cookie lax = NamedCookie("t", "v");
  lax.path = "/app";
  lax.http_only = false;
  // Lower case is accepted and written as "Lax"; the unknown value of the next cookie drops the
  // SameSite attribute altogether.
  lax.same_site = "lax";
  Cookie odd = NamedCookie("t", "v");
  odd.same_site = "Sometimes";
  // The three fields are cleaned in different ways. The name loses ';' and the space and becomes
  // "abc", the path loses its ';' and becomes "/Secure", and the value is percent-encoded, so it
  // can still be read back. None of them can add an attribute.
  Cookie injection = NamedCookie("a;b c", "x; Domain=evil.example\r\n");
  injection.path = "/;Secure";
  for (const Case& c : std::vector<Case>{
           {session, "sid=abc123; Path=/; HttpOnly; SameSite=Strict"},
           {persistent, "lang=en; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Strict"},
           {removal,
            "sid=; Path=/; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; "
            "SameSite=Strict"},
           {lax, "t=v; Path=/app; SameSite=Lax"},
           {odd, "t=v; Path=/; HttpOnly"},
           {injection,
            "abc=x%3B%20Domain=evil.example%0D%0A; Path=/Secure; HttpOnly; SameSite=Strict"},
       }) {
    Response res;
    res.SetCookie(c.cookie);
    ASSERT_EQ(res.headers().size(), 1u);
    EXPECT_EQ(res.headers()[0].first, "Set-Cookie");
    EXPECT_EQ(res.headers()[0].second, c.want);
  }
  // Two cookies are two header fields.
  Response res;
  // The names have to differ here, because a second cookie of the same name would replace the
  // first.
  res.SetCookie(session);
  res.SetCookie(persistent);
  EXPECT_EQ(res.headers().size(), 2u);
}

TEST(HttpResponseTest, CookieValuesReadBackAsSet) {
  // Values with separators, quotes, a backslash, UTF-8 bytes and '%' must survive the trip.
  // "50%25" is the telling one: if '%' were not escaped on writing, reading would decode it to
  // "50%".
  for (std::string value : {std::string("plain"), std::string("a b;c,d\"e\\f%g=h"),
                            std::string("\xC3\xA9t\xC3\xA9"), std::string("50%25")}) {
    Response res;
    res.SetCookie(NamedCookie("k", value));
    std::string header = std::string(*res.Header("Set-Cookie"));
    // Sends back only the name=value pair, as a browser does. Cutting at the first ';' works
    // because a ';' in the value has been encoded.
    Request r = MakeRequest("/", {{"Cookie", "x=1; " + header.substr(0, header.find(';'))}});
    EXPECT_EQ(r.Cookie("k"), value) << header;
  }
}

TEST(HttpResponseTest, AnswerKinds) {
  Response res;
  EXPECT_FALSE(res.answered());
  EXPECT_EQ(res.status(), 200);

  res.SendJSON("{}");
  EXPECT_TRUE(res.answered());
  EXPECT_EQ(res.kind(), Response::Kind::kBuffer);
  EXPECT_EQ(res.body(), "{}");
  EXPECT_EQ(res.Header("content-type"), "application/json; charset=utf-8");

  // Answers the same response a second time. The later call decides the kind, and its content type
  // replaces the JSON one, so a single header remains.
  res.SendFile("/some/file", "application/zip");
  EXPECT_EQ(res.kind(), Response::Kind::kFile);
  EXPECT_EQ(res.file_path(), "/some/file");
  EXPECT_EQ(res.Header("Content-Type"), "application/zip");
  EXPECT_EQ(res.headers().size(), 1u);

  Response redirect;
  redirect.Redirect("/login\r\nX: y");
  EXPECT_TRUE(redirect.answered());
  EXPECT_EQ(redirect.status(), 302);
  EXPECT_EQ(redirect.Header("Location"), "/loginX: y");

  Response producer;
  // The producer is only stored: calling it is left to the server, as with the event stream below,
  // whose callback is empty.
  producer.SendProducer([](std::string&) -> Result<bool> { return false; }, "text/csv");
  EXPECT_TRUE(producer.answered());
  EXPECT_EQ(producer.kind(), Response::Kind::kProducer);

  Response stream;
  stream.SendEventStream(EventStream{});
  EXPECT_TRUE(stream.answered());
  EXPECT_EQ(stream.kind(), Response::Kind::kEventStream);
  EXPECT_EQ(stream.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream.Header("Cache-Control"), "no-cache");
}

TEST(HttpUrlCodingTest, EncodeAndDecode) {
  // Spaces become "%20", not '+', and "é" is encoded byte by byte as its two UTF-8 bytes. The
  // characters "~-._" are unreserved and stay.
  EXPECT_EQ(UrlEncode("a b&c=d/é~-._"), "a%20b%26c%3Dd%2F%C3%A9~-._");
  EXPECT_EQ(UrlEncode(""), "");
  struct Case {
    std::string in;
    bool plus_is_space;
    std::string out;
  };
  // Incomplete or invalid escapes pass through unchanged, so decoding cannot fail. The expected
  // value for "%00" is built with a length, since the literal "\0" would convert to an empty
  // string.
  for (const Case& c : std::vector<Case>{
           {"a+b%20c", true, "a b c"},
           {"a+b%20c", false, "a+b c"},
           {"%2f%2F", false, "//"},
           {"100%", true, "100%"},
           {"%4", true, "%4"},
           {"%g1x", true, "%g1x"},
           {"%00", true, std::string(1, '\0')},
       }) {
    EXPECT_EQ(UrlDecode(c.in, c.plus_is_space), c.out) << c.in;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Decoding with '+' as a space is the stricter choice: the '+' among the 256 bytes survives only
  // if it was encoded.
  EXPECT_EQ(UrlDecode(UrlEncode(all), true), all);
}

}  // namespace
}  // namespace korvid::web::http
