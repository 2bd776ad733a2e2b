// Paging values a request may ask for, and what the index is asked for instead.
#include "cmd/korvidd/web/app/params.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace korvid::web::app {
namespace {

TEST(PagingTest, PageSizeAndPageAreBounded) {
  struct {
    std::int64_t limit, want;
  } limits[] = {{-5, 50}, {0, 50}, {1, 1}, {30, 30}, {100, 100}, {101, 100}, {INT64_MAX, 100}};
  for (const auto& c : limits) EXPECT_EQ(ClampLimit(c.limit), c.want) << c.limit;

  struct {
    std::int64_t page, limit, want;
  } pages[] = {
      {INT64_MIN, 50, 1},
      {0, 50, 1},
      {1, 50, 1},
      {7, 50, 7},
      // The first message of the page must stay within a 32-bit offset.
      {INT64_MAX, 100, 0xFFFFFFFFLL / 100},
      {(1LL << 40), 1, 0xFFFFFFFFLL},
  };
  for (const auto& c : pages) EXPECT_EQ(ClampPage(c.page, c.limit), c.want) << c.page;
}

}  // namespace
}  // namespace korvid::web::app
