/*
 * Exercises a key-value store on the fixture's database under a clock that the tests advance by
 * hand, so expiry can be checked to the second without waiting. Tests write through the store,
 * then compare what a read returns with how many rows the table holds: an expired row vanishes
 * from reads first and from the table only after a clean-up. The clean-up task is the exception,
 * since its sleep passes in real time, so its test polls against a deadline. Stores must be gone
 * before the database is, which holds because each is local to its test.
 */
#include "cmd/korvidd/web/session/kv.h"

#include <chrono>
#include <thread>
#include <vector>

#include "cmd/korvidd/web/session/web_db_fixture.h"

namespace korvid::web::session {
namespace {

using std::chrono::seconds;

class KVStoreTest : public WebDBTest {
 protected:
  // A failed creation is recorded as a test failure and yields a null pointer, which the callers
  // dereference without a check of their own.
  std::unique_ptr<KVStore> Open(KVOptions options = {.table = "kv"}) {
    auto kv = KVStore::New(db_.get(), std::move(options), clock());
    EXPECT_TRUE(kv) << kv.error().message();
    return kv ? std::move(*kv) : nullptr;
  }
  // Flattens a failed read and a missing key into nullopt; the expectation inside is what tells
  // them apart.
  std::optional<std::string> Get(KVStore& kv, std::string_view key) {
    auto v = kv.Get(key);
    EXPECT_TRUE(v) << v.error().message();
    return v.value_or(std::nullopt);
  }
};

TEST_F(KVStoreTest, ExpiryIsExclusiveOfTheCurrentSecond) {
  auto kv = Open();
  ASSERT_TRUE(kv->Set("short", "a", seconds(10)));
  ASSERT_TRUE(kv->Set("forever", "b", seconds(0)));

  Advance(9);
  EXPECT_EQ(Get(*kv, "short"), "a");
  Advance(1);  // e == now: already gone, before any clean-up runs
  EXPECT_EQ(Get(*kv, "short"), std::nullopt);
  // The expired row still counts here, which shows that the read hid it and did not delete it.
  EXPECT_EQ(Count("kv"), 2);

  // The LL keeps the product out of int: 100 years are 3,153,600,000 seconds, above the 32-bit
  // limit of 2,147,483,647.
  Advance(100LL * 365 * 24 * 3600);
  EXPECT_EQ(Get(*kv, "forever"), "b");
}

TEST_F(KVStoreTest, EmptyKeysAndValuesWriteNothing) {
  auto kv = Open();
  ASSERT_TRUE(kv->Set("", "x", seconds(60)));
  ASSERT_TRUE(kv->Set("k", "", seconds(60)));
  EXPECT_EQ(Count("kv"), 0);
  EXPECT_EQ(Get(*kv, "k"), std::nullopt);

  // An empty value does not clear an existing row either.
  ASSERT_TRUE(kv->Set("k", "kept", seconds(60)));
  ASSERT_TRUE(kv->Set("k", "", seconds(60)));
  EXPECT_EQ(Get(*kv, "k"), "kept");
  EXPECT_EQ(Get(*kv, ""), std::nullopt);
  EXPECT_TRUE(kv->Delete(""));
  EXPECT_EQ(Count("kv"), 1);
}

TEST_F(KVStoreTest, WritesReplaceAndValuesAreBytes) {
  auto kv = Open();
  // The length is explicit because construction from a plain C string would stop at the leading
  // zero byte. It counts the 23 bytes written plus the literal's own terminator.
  const std::string bytes("\0\xff\n'; DROP TABLE kv; --", 24);
  ASSERT_TRUE(kv->Set("k", "old", seconds(5)));
  ASSERT_TRUE(kv->Set("k", bytes, seconds(0)));  // also replaces the expiry
  EXPECT_EQ(Count("kv"), 1);
  // Past the first write's 5 seconds, so the value is readable only if the second write replaced
  // the expiry too.
  Advance(10);
  EXPECT_EQ(Get(*kv, "k"), bytes);

  ASSERT_TRUE(kv->Set("other", "x", seconds(0)));
  ASSERT_TRUE(kv->Delete("k"));
  ASSERT_TRUE(kv->Delete("never-written"));
  EXPECT_EQ(Get(*kv, "k"), std::nullopt);
  EXPECT_EQ(Get(*kv, "other"), "x");
  ASSERT_TRUE(kv->Reset());
  EXPECT_EQ(Count("kv"), 0);

  EXPECT_FALSE(kv->Set(std::string(65, 'k'), "x", seconds(0)));
  EXPECT_TRUE(kv->Set(std::string(64, 'k'), "x", seconds(0)));
}

TEST_F(KVStoreTest, TablesAreSeparateAndResetDropsOnlyItsOwn) {
  auto a = Open({.table = "alpha"});
  auto b = Open({.table = "beta"});
  ASSERT_TRUE(a->Set("k", "in alpha", seconds(0)));
  ASSERT_TRUE(b->Set("k", "in beta", seconds(0)));
  // Ends both stores while the database stays open, as a restart of the stores would.
  a.reset();
  b.reset();

  auto a2 = Open({.table = "alpha"});
  EXPECT_EQ(Get(*a2, "k"), "in alpha");  // rows survive a restart without reset
  auto b2 = Open({.table = "beta", .reset = true});
  EXPECT_EQ(Get(*b2, "k"), std::nullopt);
  EXPECT_EQ(Get(*a2, "k"), "in alpha");
}

TEST_F(KVStoreTest, RefusesTableNamesOutsideLowerCaseLetters) {
  for (const char* name : {"", "Sessions", "kv1", "kv; DROP TABLE x", "a-b", "main.kv"}) {
    auto kv = KVStore::New(db_.get(), {.table = name}, clock());
    ASSERT_FALSE(kv) << name;
    EXPECT_TRUE(kv.error().message().starts_with("invalid key-value table name")) << name;
  }
  // A null database is reported as an error, not dereferenced.
  EXPECT_FALSE(KVStore::New(nullptr, {.table = "kv"}));
}

TEST_F(KVStoreTest, CleanUpDeletesOnlyExpiredRows) {
  auto kv = Open();
  ASSERT_TRUE(kv->Set("past", "x", seconds(5)));
  ASSERT_TRUE(kv->Set("now", "x", seconds(10)));
  ASSERT_TRUE(kv->Set("later", "x", seconds(11)));
  ASSERT_TRUE(kv->Set("forever", "x", seconds(0)));
  // With the clock 10 seconds on, lifetimes 5 and 10 have run out and 11 has one second left.
  Advance(10);
  ASSERT_TRUE(kv->DeleteExpired());
  std::vector<std::string> keys;
  // Reads the table directly, because Get would hide expired rows whether or not they had been
  // deleted.
  ASSERT_TRUE(db_->Acquire().Query("SELECT k FROM kv ORDER BY k",
                                   [&](const auto& row) { keys.push_back(row.ColumnText(0)); }));
  EXPECT_EQ(keys, (std::vector<std::string>{"forever", "later"}));
}

TEST_F(KVStoreTest, CleanUpTaskRunsEveryIntervalAndStopsAtOnce) {
  EXPECT_EQ(
      Open({.table = "kv", .cleanup_interval = std::chrono::milliseconds(500)})->cleanup_interval(),
      seconds(10));

  auto kv = Open({.table = "kv", .cleanup_interval = seconds(1)});
  ASSERT_TRUE(kv->Set("k", "x", seconds(1)));
  Advance(1);
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  // Counts rows instead of calling Get, which would miss the key at once and prove nothing about
  // the task.
  while (Count("kv") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Count("kv"), 0);

  // The default interval is a minute; closing must not wait for it.
  auto slow = Open();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(1));
  // Tests the Result itself: a closed store gives an error, not an empty optional.
  EXPECT_FALSE(slow->Get("k"));
  EXPECT_FALSE(slow->Set("k", "v", seconds(0)));
  EXPECT_TRUE(slow->Close());
}

// Two tables on the one connection, written from several threads while their clean-up tasks
// run beside them.
TEST_F(KVStoreTest, ConcurrentUseOfTwoTablesOnOneDatabase) {
  auto a = Open({.table = "alpha", .cleanup_interval = seconds(1)});
  auto b = Open({.table = "beta", .cleanup_interval = seconds(1)});
  constexpr int kRounds = 60;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. Odd threads use
    // alpha and even ones beta.
    threads.emplace_back([&, t] {
      KVStore& kv = t % 2 ? *a : *b;
      for (int i = 0; i < kRounds; ++i) {
        // The thread number keeps keys apart between threads, while i % 20 makes each thread write
        // each of its keys three times in 60 rounds.
        const std::string key = "k" + std::to_string(t) + "-" + std::to_string(i % 20);
        // The test never advances its clock, so rows with the one-second lifetime are still there
        // for the final count.
        EXPECT_TRUE(kv.Set(key, "v" + std::to_string(i), seconds(i % 2 ? 0 : 1)));
        auto v = kv.Get(key);
        EXPECT_TRUE(v);
        if (i % 7 == 0) {
          EXPECT_TRUE(kv.Delete(key));
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the count below sees finished work.
  threads.clear();
  int kept = 0;  // keys whose last write was not followed by a delete
  // Rounds 40 to 59 touch each key for the last time; 42, 49 and 56 delete theirs, so 17 keys per
  // thread remain, 68 in all.
  for (int i = kRounds - 20; i < kRounds; ++i) kept += i % 7 != 0;
  EXPECT_EQ(Count("alpha") + Count("beta"), 4 * kept);
}

}  // namespace
}  // namespace korvid::web::session
