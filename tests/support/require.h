// Stops a unit test whose outside program or privilege is missing. Under continuous integration
// (CI set to anything but "", "0" or "false") the test fails, since a skipped test passes there
// unnoticed; on a developer's machine it is skipped, and ctest lists it as "Skipped" (the cases
// gtest_discover_tests registers match gtest's "[  SKIPPED ]" line). The end-to-end suites follow
// the same rule through harness.require.
//
// Usage, first thing in a TEST body (the macro returns from the enclosing function):
//   KORVID_REQUIRE(fs::exists("/usr/bin/pebble"), "pebble",
//                  "scripts/install-deps installs it (scripts/deps/cert.apt)");
//
// Thread-safety: reads the environment; call it from the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

namespace korvid::testing {

// Whether this run is continuous integration.
inline bool InCI() {
  const char* value = std::getenv("CI");
  if (value == nullptr) return false;
  std::string v(value);
  std::erase_if(v, [](unsigned char c) { return std::isspace(c) != 0; });
  std::ranges::transform(v, v.begin(), [](unsigned char c) { return std::tolower(c); });
  return !(v.empty() || v == "0" || v == "false");
}

// "WHAT is missing; HOW", the same wording as the end-to-end harness.
inline std::string Missing(std::string_view what, std::string_view how) {
  return std::string(what) + " is missing; " + std::string(how);
}

}  // namespace korvid::testing

#define KORVID_REQUIRE(condition, what, how)                                 \
  do {                                                                       \
    if (!(condition)) {                                                      \
      if (::korvid::testing::InCI()) {                                       \
        FAIL() << ::korvid::testing::Missing(what, how)                      \
               << " [CI is set: a test that cannot run fails, never skips]"; \
      }                                                                      \
      GTEST_SKIP() << ::korvid::testing::Missing(what, how);                 \
    }                                                                        \
  } while (false)
