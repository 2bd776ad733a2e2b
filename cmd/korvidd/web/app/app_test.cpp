// The pieces of the web application around the routes: the access log's line, static assets
// and brand images, and the recovery from a failing handler.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/korvidd/web/app/access_log.h"
#include "cmd/korvidd/web/app/assets.h"

namespace korvid::web::app {
namespace {

using namespace std::chrono_literals;

TEST(AccessLog, GoDurations) {
  // The cases cover each unit, the dropping of trailing zeros (12500 ns, 1000 ns) and the zero
  // minutes kept between hours and seconds (3601 s).
  const std::pair<std::chrono::nanoseconds, std::string_view> cases[] = {
      {0ns, "0s"},      {850ns, "850ns"}, {12500ns, "12.5µs"}, {1234567ns, "1.234567ms"},
      {2500ms, "2.5s"}, {90s, "1m30s"},   {3601s, "1h0m1s"},   {1000ns, "1µs"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(GoDuration(d), want) << d.count();
}

TEST(AccessLog, LineFormatKeepsControlCharactersOut) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so this is January 2025. mktime reads the fields
  // as local time and the log line prints local time, so the expected text holds in any time zone.
  tm.tm_year = 125;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  tm.tm_hour = 13;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(AccessLogLine(when, "192.0.2.7", 200, "GET", "/search", 1234567ns),
            "2025-01-31 13:05:09 [192.0.2.7] 200 GET /search 1.234567ms\n");
  // The carriage return and line feed must come out as visible escapes, or one request could write
  // a second line into the log.
  EXPECT_EQ(AccessLogLine(when, "::1", 302, "GET", "/a\r\nforged", 850ns),
            "2025-01-31 13:05:09 [::1] 302 GET /a\\x0d\\x0aforged 850ns\n");
}

// The tests pass the path below the mount point to the serving functions separately, so `target`
// does not choose the file here.
http::Request Get(std::string target, http::Headers headers = {}) {
  http::Request::Init init;
  init.method = "GET";
  init.target = std::move(target);
  init.headers = std::move(headers);
  init.client_ip = "127.0.0.1";
  return http::Request(std::move(init));
}

TEST(StaticAssets, CacheValidatorsAndListing) {
  static const unsigned char css[] = "body{}";
  static const unsigned char js[] = "x()";
  // Sizes 6 and 3 leave out the terminating zero byte of the string literals.
  const engine::EmbeddedFile files[] = {{"css/custom.css", css, 6}, {"js/global.js", js, 3}};
  StaticFiles assets(files);

  http::Response res;
  ASSERT_TRUE(assets.Serve(Get("/static/css/custom.css?v=1"), res, "css/custom.css"));
  EXPECT_EQ(res.body(), "body{}");
  EXPECT_EQ(res.Header("Cache-Control").value_or(""), "public, max-age=604800");
  EXPECT_EQ(res.Header("Content-Type").value_or(""), "text/css; charset=utf-8");
  // Taken from the first answer and sent back below, so the test does not depend on how the tag is
  // computed.
  const std::string etag(res.Header("ETag").value_or(""));
  ASSERT_FALSE(etag.empty());

  http::Response again;
  ASSERT_TRUE(assets.Serve(Get("/static/css/custom.css", {{"If-None-Match", etag}}), again,
                           "css/custom.css"));
  EXPECT_EQ(again.status(), 304);
  EXPECT_EQ(again.body(), "");

  http::Response listing;
  ASSERT_TRUE(assets.Serve(Get("/static/"), listing, ""));
  EXPECT_NE(listing.body().find("href=\"/static/css/\""), std::string::npos);

  // In turn: no such file or folder, a ".." that is refused although the file it leads to exists,
  // and a file name used as a folder.
  for (auto rel : {"nope.css", "css/../js/global.js", "css/custom.css/"}) {
    http::Response none;
    EXPECT_FALSE(assets.Serve(Get("/static/x"), none, rel)) << rel;
  }
}

TEST(BrandFiles, OnlyRegularFilesDirectlyInTheDirectory) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / "brand_files_test";
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "logo.png") << "png";
  std::ofstream(dir / "sub" / "x.png") << "png";
  std::ofstream(dir / ".hidden") << "x";
  // A real file beside the directory, so the two outside.png cases below fail because of their
  // names and not because nothing is there.
  std::ofstream(dir.parent_path() / "outside.png") << "x";

  http::Response res;
  ASSERT_TRUE(ServeBrandFile(Get("/brand/logo.png"), res, dir.string(), "logo.png"));
  EXPECT_EQ(res.kind(), http::Response::Kind::kFile);
  EXPECT_EQ(res.Header("Content-Type").value_or(""), "image/png");
  // The encoded names are refused only if they are decoded before being checked; "sub" passes the
  // name check but is no regular file.
  for (auto rel : {"sub/x.png", "sub", ".hidden", "..%2Foutside.png", "%2e%2e/outside.png",
                   "missing.png", ""}) {
    http::Response none;
    EXPECT_FALSE(ServeBrandFile(Get("/brand/x"), none, dir.string(), rel)) << rel;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvid::web::app
