/*
 * Runs a Batcher and an Uploader together against a fake daemon and checks that the counts, the
 * failure texts and the bodies sent agree. Archive scripts the daemon's answers from the HUID or
 * from how a body begins, so each test input picks its own fate. Import wires the two classes as a
 * command would and returns what happened as an Outcome.
 */
#include "cmd/import/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "cmd/import/api/fake_daemon.h"

namespace korvid::importer {
namespace {

using api::testing::FakeDaemon;
using api::testing::Seen;

// HUIDs divisible by 3 are held by the archive; bodies beginning "dup" are caught by the
// daemon's own check when enqueued, "bad" ones are refused.
FakeDaemon::Answer Archive(const Seen& s) {
  // The check is answered by HUID alone: for 300003 and 300004 only the first comes back, twice,
  // which the Batcher must still count as one duplicate.
  if (s.target == "/api/email/verify_duplicates") {
    nlohmann::json held = nlohmann::json::array();
    const auto asked = nlohmann::json::parse(s.body);
    for (const auto& h : asked["huids"]) {
      if (std::stoull(h.get<std::string>()) % 3 == 0) {
        held.push_back(h);
        held.push_back(h);  // queued and archived: listed twice
      }
    }
    return {200, nlohmann::json({{"_success", true}, {"exist_huids", held}}).dump()};
  }
  if (s.body.starts_with("dup")) return {200, R"({"_success":true,"_is_duplicated":true})"};
  if (s.body.starts_with("bad"))
    return {200, R"({"_success":false,"_msg":"INTERNAL_SERVER_ERROR"})"};
  return {200, R"({"_success":true,"_msg":""})"};
}

struct Outcome {
  Counts counts;
  // A multiset, so that a body sent twice shows as a count of 2.
  std::multiset<std::string> uploaded;
  std::vector<std::string> failures;
  int check_failures = 0;
};

// Each body doubles as the display name, which is how the failure texts name their message.
// Nothing here counts messages as processed, so the tests compare Done() with the size of the
// input.
Outcome Import(FakeDaemon& daemon,
               const std::vector<std::pair<std::uint64_t, std::string>>& input) {
  auto client = api::Client::New({.endpoint = daemon.endpoint(), .token = "t", .attempts = 1});
  EXPECT_TRUE(client);
  Counter counter;
  Outcome run;
  std::mutex mu;  // guards run, written by the workers
  {
    // Up to 10 fresh candidates arrive at once for a queue of 3, so Push may have to wait for the
    // 4 workers. The Uploader is declared before the Batcher, whose deliver callback refers to it.
    Uploader up(**client, counter,
                {.owner = "o@example.org",
                 .workers = 4,
                 .max_items = 3,
                 .on_failed = [&](const Candidate& c, const Error& e) {
                   std::lock_guard lock(mu);
                   run.failures.push_back(c.display + ": " + e.message());
                 }});
    Batcher batcher(**client, counter,
                    {.batch = 10,
                     .deliver =
                         [&](std::vector<Candidate> fresh) {
                           for (auto& c : fresh) up.Push(std::move(c));
                         },
                     .on_check_failed = [&](const std::vector<Candidate>&,
                                            const Error&) { ++run.check_failures; }});
    for (const auto& [huid, body] : input) {
      Candidate c{.display = body, .huid = HUID(huid)};
      c.load = [body]() -> Result<std::string> {
        if (body == "unreadable") return Fail("failed in reading file: gone");
        return body;
      };
      batcher.Add(std::move(c));
    }
    // Sends the last, partly filled batch on its way; it has to happen while the workers still
    // run.
    batcher.Flush();
    up.Finish();
  }
  // The workers have ended with Finish, so run is read from here on without the mutex.
  run.counts = counter.Snapshot();
  for (const auto& s : daemon.seen()) {
    if (s.target.starts_with("/api/email/enqueue")) {
      run.uploaded.insert(s.body);
      EXPECT_EQ(s.target, "/api/email/enqueue?owner=o%40example.org");
    }
  }
  return run;
}

// The 26 inputs fill batches by distinct identity. The copy of 5 never enters pending_, so the
// first batch closes at i = 10, the second holds 11 to 20, and the last holds 21 to 24 plus the
// repeated 300001.
TEST(EngineTest, EveryMessageGetsExactlyOneOutcome) {
  FakeDaemon daemon(Archive);
  std::vector<std::pair<std::uint64_t, std::string>> input;
  for (std::uint64_t i = 0; i < 25; ++i) {
    const std::uint64_t huid = 300000 + i;
    std::string body = "msg " + std::to_string(i);
    if (i == 4) body = "dup 4";
    if (i == 8) body = "bad 8";
    if (i == 10) body = "unreadable";
    if (i == 6) {
      input.emplace_back(300005, "copy of 5");  // the same identity in the same batch (0-9)
    } else {
      input.emplace_back(huid, body);
    }
  }
  input.emplace_back(300001, "again 1");  // the same identity in a later batch: the daemon decides
  const Outcome run = Import(daemon, input);

  // Held by the archive: 300000, 300003, 300009, ..., 300024 (8 of them).
  EXPECT_EQ(run.counts.duplicate, 8 + 1 /* copy of 5 */ + 1 /* dup 4 */);
  EXPECT_EQ(run.counts.errors, 2) << ::testing::PrintToString(run.failures);
  // 26 inputs less 10 duplicates and 2 errors leave 14 queued.
  EXPECT_EQ(run.counts.queued, 26 - 10 - 2);
  EXPECT_EQ(run.counts.Done(), 26);
  EXPECT_THAT(run.failures,
              ::testing::UnorderedElementsAre("bad 8: INTERNAL_SERVER_ERROR",
                                              "unreadable: failed in reading file: gone"));
  EXPECT_EQ(run.uploaded.count("copy of 5"), 0u);
  EXPECT_EQ(run.uploaded.count("msg 3"), 0u) << "held by the archive: never sent";
  EXPECT_EQ(run.uploaded.count("msg 1"), 1u) << "each message is sent once";
  // The unreadable message is missing here, as its load failed before anything was sent; "dup 4"
  // and "bad 8" did reach the daemon and were turned down there.
  EXPECT_EQ(run.uploaded.size(), 14u + 2u /* dup 4, bad 8 */);
}

// 15 inputs make one full batch of 10 and one of 5 from the final Flush, hence two failed checks.
// All 15 are counted by the Batcher, and deliver is not called, so no worker sees them.
TEST(EngineTest, FailedCheckCountsTheBatchAsErrorsAndSendsNothing) {
  FakeDaemon daemon([](const Seen& s) -> FakeDaemon::Answer {
    if (s.target == "/api/email/verify_duplicates") return {500, "database is locked"};
    return {200, R"({"_success":true})"};
  });
  std::vector<std::pair<std::uint64_t, std::string>> input;
  for (std::uint64_t i = 0; i < 15; ++i) input.emplace_back(400001 + i, "m");
  const Outcome run = Import(daemon, input);
  EXPECT_EQ(run.check_failures, 2);
  EXPECT_EQ(run.counts.errors, 15);
  EXPECT_EQ(run.counts.Done(), 15);
  EXPECT_TRUE(run.uploaded.empty());
}

}  // namespace
}  // namespace korvid::importer
