// Events recorded by pages reach the store, none lost, once the queue is stopped.
#include "cmd/korvidd/web/app/queued_events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "internal/db/event/event.h"

namespace korvid::web::app {
namespace {

// Four threads log 50 events each while the writer runs, and one more event follows Stop, which
// makes 4 * 50 + 1 = 201 rows.
TEST(QueuedEventsTest, EveryEventIsWrittenByStop) {
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("queued_events_" + std::to_string(::getpid()));
  // Rows left by an earlier run under the same process id would upset the counts.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto store = db::OpenEventStore((dir / "events.db").string()).value();
  {
    // QueuedEvents holds a reference to the store, so the inner scope ends it while the store is
    // still alive.
    QueuedEvents events(*store);
    std::vector<std::thread> pages;
    for (int t = 0; t < 4; ++t) {
      pages.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          backends::Event e;
          e.Event = "search_emails";
          e.Account = "user" + std::to_string(t);
          e.Content = std::to_string(i);
          events.LogEvent(e);
        }
      });
    }
    // Joined before Stop, which must come after the last concurrent LogEvent.
    for (auto& p : pages) p.join();
    events.Stop();
    backends::Event late;
    late.Event = "after_stop";
    events.LogEvent(late);  // written at once once the writer is gone
  }
  // The limit of 1000 exceeds the 201 rows, so one page holds them all.
  auto all = store->GetEvents(true, "", "", 1000, 0).value();
  EXPECT_EQ(all.total, 201);
  auto one = store->GetEvents(false, "user2", "", 1000, 0).value();
  ASSERT_EQ(one.rows.size(), 50u);
  // The set merges duplicates: 50 rows with 50 distinct contents mean that no event of this thread
  // was lost or written twice.
  std::set<std::string> contents;
  for (const auto& e : one.rows) contents.insert(e.Content);
  EXPECT_EQ(contents.size(), 50u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvid::web::app
