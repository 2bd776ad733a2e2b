/*
 * Exercises GroupCommitter against a real SQLite file in a temporary directory: rows from many
 * threads, one failing request among good ones, and a batch whose COMMIT is refused. The tests
 * need to know which requests share a transaction, so RunAsOneBatch parks a first request inside
 * its work function and lets the others queue behind it. Rows then shows what was actually kept,
 * to compare with the statuses the callers received.
 */
#include "internal/db/group_commit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "internal/db/db.h"

namespace korvid::db {
namespace {

using sqlutils::Conn;

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/group_commit_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto d = InitSQLiteDB(dir_ + "/g.db");
    ASSERT_TRUE(d) << d.error().message();
    db_ = *d;
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn.Exec(
        "PRAGMA foreign_keys = ON;"
        "CREATE TABLE parents (id INTEGER PRIMARY KEY) STRICT;"
        "INSERT INTO parents (id) VALUES (1);"
        "CREATE TABLE rows (id INTEGER PRIMARY KEY, v TEXT NOT NULL UNIQUE,"
        " parent INTEGER NOT NULL DEFAULT 1 REFERENCES parents (id) DEFERRABLE INITIALLY DEFERRED)"
        " STRICT;"));
  }
  void TearDown() override {
    db_.reset();
    CloseSqliteDBs();
    std::filesystem::remove_all(dir_);
  }

  // The closure owns its copy of v, so it stays valid after the caller's argument is gone. Parent
  // 1 exists from SetUp; another id violates the foreign key.
  static std::function<Status(Conn&)> Insert(std::string v, std::int64_t parent = 1) {
    return [v = std::move(v), parent](Conn& conn) -> Status {
      auto n = conn.Run("INSERT INTO rows (v, parent) VALUES (?, ?)", v, parent);
      if (!n) return Fail(n.error());
      return Ok();
    };
  }
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    auto conn = db_->Acquire();
    EXPECT_TRUE(conn.Query("SELECT v FROM rows ORDER BY v",
                           [&](const sqlutils::Statement& s) { out.push_back(s.ColumnText(0)); }));
    return out;
  }

  // Runs `works` as one batch: a first request holds the leader until all of them are queued
  // behind it. Returns their outcomes in order.
  std::vector<Status> RunAsOneBatch(GroupCommitter& g,
                                    std::vector<std::function<Status(Conn&)>> works) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    std::jthread holder([&] {
      EXPECT_TRUE(g.Run([&](Conn&) -> Status {
        holding.set_value();
        released.wait();
        return Ok();
      }));
    });
    // Once the holder's work runs, its request has left the queue, so Waiting counts nothing but
    // the requests in works.
    holding.get_future().wait();
    std::vector<Status> out(works.size());
    std::vector<std::jthread> threads;
    // Queue order depends on thread scheduling, but each thread writes its own preallocated slot,
    // so out[i] belongs to works[i].
    for (std::size_t i = 0; i < works.size(); ++i) {
      threads.emplace_back([&, i] { out[i] = g.Run(works[i]); });
    }
    while (g.Waiting() < works.size()) std::this_thread::yield();
    release.set_value();
    // Destroying the jthreads joins them, so every slot of out is written before it is returned.
    threads.clear();
    return out;
  }

  std::string dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(GroupCommitTest, RowsOfAllCallersLandAndBatchesShareCommits) {
  auto g = GroupCommitterFor(db_);
  EXPECT_EQ(GroupCommitterFor(db_), g);  // stores on one file share it
  constexpr int kThreads = 8, kEach = 40;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto s = g->Run(Insert(fmt::format("{}-{}", t, i)));
          EXPECT_TRUE(s) << s.error().message();
        }
      });
    }
  }
  // The inner scope has joined all threads by now; 8 threads with 40 distinct values each give 320
  // rows.
  EXPECT_EQ(Rows().size(), static_cast<std::size_t>(kThreads * kEach));

  // Three requests queued behind a held leader go out in one commit.
  const auto before = g->Commits();
  auto out = RunAsOneBatch(*g, {Insert("x1"), Insert("x2"), Insert("x3")});
  for (const auto& s : out) EXPECT_TRUE(s);
  EXPECT_EQ(g->Commits(), before + 2);  // the holder's batch and theirs
}

TEST_F(GroupCommitTest, FailedWorkFailsOnlyItsCaller) {
  GroupCommitter g(db_);
  ASSERT_TRUE(g.Run(Insert("taken")));
  auto out = RunAsOneBatch(g, {Insert("a"), Insert("taken"),
                               [](Conn& conn) -> Status {
                                 // A change followed by a failure: the change must go too.
                                 if (auto n = conn.Run("INSERT INTO rows (v) VALUES ('half')"); !n)
                                   return Fail(n.error());
                                 return Fail("refused");
                               },
                               Insert("b")});
  EXPECT_TRUE(out[0]);
  ASSERT_FALSE(out[1]);
  EXPECT_TRUE(sqlutils::IsAlreadyExists(out[1].error()));
  ASSERT_FALSE(out[2]);
  EXPECT_EQ(out[2].error().message(), "refused");
  EXPECT_TRUE(out[3]);
  // One "taken" and no "half": the duplicate and the refused request left nothing behind, while
  // their neighbours were committed.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"a", "b", "taken"}));
}

TEST_F(GroupCommitTest, FailedCommitFailsEveryWaiter) {
  GroupCommitter g(db_);
  // The row naming a missing parent passes its own statement (the key is checked at COMMIT),
  // so the whole batch fails at COMMIT.
  auto out = RunAsOneBatch(g, {Insert("a"), Insert("orphan", 99), Insert("b")});
  for (const auto& s : out) {
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("FOREIGN KEY"), std::string::npos) << s.error().message();
  }
  EXPECT_TRUE(Rows().empty());
  // The committer works on afterwards.
  EXPECT_TRUE(g.Run(Insert("c")));
  // SQLite leaves the transaction open when a foreign key stops COMMIT, so this insert also shows
  // that the failed batch was rolled back.
  EXPECT_EQ(Rows(), std::vector<std::string>{"c"});
}

}  // namespace
}  // namespace korvid::db
