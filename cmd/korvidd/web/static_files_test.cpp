/*
 * Compares the static files compiled into the daemon with the source folder named by
 * KORVID_WEB_STATIC_DIR. It first collects the relative paths on disk, then walks the embedded
 * list once, checking order and contents and gathering its paths, and finally compares the two
 * sets. A list of required names guards against a file that has vanished from both sides, which
 * the comparison alone could not notice.
 */
#include "cmd/korvidd/web/static_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace korvid::web {
namespace {

// Binary mode keeps line endings and image bytes unchanged. A file that cannot be opened reads as
// empty.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The embedded tree is the copied tree byte for byte, sorted, and holds what the pages load.
TEST(EmbeddedStaticTest, SameAsTheCopiedTreeAndHoldsWhatPagesLoad) {
  auto files = EmbeddedStatic();
  std::set<std::string> on_disk;
  for (const auto& e : std::filesystem::recursive_directory_iterator(KORVID_WEB_STATIC_DIR)) {
    if (e.is_regular_file()) {
      // generic_string() gives '/' as separator, the form the embedded paths use.
      on_disk.insert(std::filesystem::relative(e.path(), KORVID_WEB_STATIC_DIR).generic_string());
    }
  }
  std::set<std::string> embedded;
  std::string previous;
  for (const auto& f : files) {
    ASSERT_NE(f.path, nullptr);
    // Strictly less, so a duplicate path fails as well as a wrong order; starting from "" also
    // rules out an empty path.
    EXPECT_LT(previous, f.path);
    previous = f.path;
    embedded.insert(f.path);
    std::string want = ReadFile(std::filesystem::path(KORVID_WEB_STATIC_DIR) / f.path);
    // Stops at a size mismatch, before the whole contents of both copies would be printed.
    ASSERT_EQ(f.size, want.size()) << f.path;
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(f.data), f.size), want) << f.path;
  }
  // The loop above starts from embedded files, so a file that exists only on disk is first noticed
  // here.
  EXPECT_EQ(embedded, on_disk);
  for (const char* want : {"css/custom.css",
                           "css/theme.css",
                           "js/global.js",
                           "js/http.js",
                           "js/config.navbar-vertical.js",
                           "js/resize-panels.js",
                           "logo.png",
                           "favicon.ico",
                           "vendor/bootstrap/js/bootstrap.bundle.min.js",
                           "vendor/bootstrap/css/bootstrap.min.css",
                           "vendor/bootstrap/LICENSE",
                           "vendor/htmx/htmx.min.js",
                           "vendor/alpinejs/alpine.min.js",
                           "vendor/alpinejs/LICENSE",
                           "vendor/fontawesome/css/all.min.css",
                           "vendor/fontawesome/webfonts/fa-solid-900.woff2",
                           "vendor/chartjs/chart.umd.min.js",
                           "vendor/flatpickr/flatpickr.min.css",
                           "vendor/sticky-kit/LICENSE",
                           "vendor/swagger-ui/swagger-ui-bundle.js",
                           "vendor/swagger-ui/LICENSE",
                           "vendor/swagger-ui/NOTICE",
                           "docs/api/openapi.json",
                           "js/api-docs.js"}) {
    EXPECT_TRUE(embedded.contains(want)) << want;
  }
  // The accessibility checker of the page tests (axe-core) is never served.
  for (const auto& path : embedded) EXPECT_EQ(path.find("axe"), std::string::npos) << path;
}

}  // namespace
}  // namespace korvid::web
