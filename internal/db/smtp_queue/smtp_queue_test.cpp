/*
 * Checks the SMTP queue store on a real SQLite file in a temporary directory made for each test.
 * The fixture opens the database at once but builds the store on the first call of Q(), which also
 * creates the tables. A test can therefore lay down an old schema first, and must call Q() before
 * raw SQL that needs the tables. The tests work through the store's interface and look behind it
 * with Int and Exec, some using triggers to make one chosen statement fail.
 */
#include "internal/db/smtp_queue/smtp_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/db/db.h"

namespace korvid::db {

using backends::SMTPQueueBackend;
using tables::QueuedMessage;
namespace {

// A fixed clock, so that CreatedAt can be compared exactly.
constexpr std::int64_t kNow = 1773576000;

// Stored as decimal text, so H(1) is '1000001' in the table. The SQL literals in the tests below
// depend on this offset.
HUID H(std::uint64_t n) { return HUID(1000000 + n); }

class SMTPQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/smtp_queue_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    database_ = InitSQLiteDB(dir_ + "/smtp_queue.db").value();
  }
  // The store shares ownership of the database, so it is released first; the files are deleted
  // only after the databases have been closed.
  void TearDown() override {
    store_.reset();
    database_.reset();
    CloseSqliteDBs();
    std::filesystem::remove_all(dir_);
  }
  // Builds the store on the first call and returns the same one afterwards. The check of `store_`
  // is not synchronised, so a test with threads has to call this once before starting them.
  SMTPQueueBackend& Q() {
    if (!store_) {
      auto s = NewSMTPQueueStore(database_, [] { return kNow; });
      EXPECT_TRUE(s) << s.error().message();
      store_ = std::move(*s);
    }
    return *store_;
  }
  // Reads the first column of the first row; a query that yields no row fails the test.
  std::int64_t Int(std::string_view sql) {
    auto conn = database_->Acquire();
    auto s = conn.Prepare(sql);
    EXPECT_TRUE(s);
    EXPECT_TRUE(s->Step().value_or(false)) << sql;
    return s->ColumnInt64(0);
  }
  void Exec(std::string_view sql) {
    auto conn = database_->Acquire();
    auto s = conn.Exec(sql);
    ASSERT_TRUE(s) << s.error().message();
  }
  // For bodies that must exist: a missing one makes CopyRawMessage return false, which fails the
  // expectation.
  std::string Copy(HUID huid) {
    std::string out;
    auto r = Q().CopyRawMessage(huid, [&](std::string_view piece) -> Status {
      out.append(piece);
      return Ok();
    });
    EXPECT_TRUE(r && *r);
    return out;
  }
  // A failed query is reported by the expectation and then treated as an empty list, so the test
  // can go on to its own comparison.
  std::vector<std::int64_t> PendingIds(std::int64_t after, std::int64_t limit) {
    auto rows = Q().QueryPendingMessages(after, limit);
    EXPECT_TRUE(rows);
    std::vector<std::int64_t> ids;
    for (const auto& r : rows.value_or(std::vector<QueuedMessage>{})) ids.push_back(r.ID);
    return ids;
  }

  std::string dir_;
  std::shared_ptr<Database> database_;
  std::unique_ptr<SMTPQueueBackend> store_;
};

TEST_F(SMTPQueueTest, EnqueueStoresRowAndBodyOnceAndKeepsOwner) {
  // The length is given because a plain C string would end at the NUL after 18 bytes; the full
  // text has 27.
  const std::string raw("Subject: x\r\n\r\nbody\0with nul", 27);
  EXPECT_EQ(Q().EnqueueMessage(H(1), raw, raw.size()).value(), false);
  // Same huid, but another body and owner: the answer is "duplicate", and the checks below show
  // that the first body and the empty owner survived.
  EXPECT_EQ(Q().EnqueueMessage(H(1), "other", 5, "someone@example.com").value(), true);
  EXPECT_EQ(Q().EnqueueMessage(H(2), "imported", 8, "alice@example.com").value(), false);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM smtp_queue"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM messages"), 2);

  EXPECT_EQ(Q().GetRawMessage(H(1)).value(), raw);  // the first copy, byte for byte
  EXPECT_EQ(Q().GetRawMessage(H(3)).value(), std::nullopt);
  EXPECT_TRUE(Q().HasMessage(H(1)).value());
  EXPECT_FALSE(Q().HasMessage(H(3)).value());

  auto rows = Q().QueryPendingMessages(0, 10).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].HUIDStr, H(1).String());
  EXPECT_EQ(rows[0].Owner, "");
  EXPECT_EQ(rows[0].Size, raw.size());
  EXPECT_EQ(rows[0].CreatedAt, kNow);
  EXPECT_EQ(rows[1].Owner, "alice@example.com");

  // An invalid huid is refused before the database is involved, so its message reaches the caller
  // in plain form and not as the general internal error.
  auto invalid = Q().EnqueueMessage(HUID(100000), "x", 1);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "INVALID_HUID");
}

// Bodies larger than SQLite's page cache go in and come out in pieces, byte for byte.
TEST_F(SMTPQueueTest, StreamingEnqueueAndCopyOfALargeBody) {
  Q();
  // SQLite gives a negative cache_size in KiB and a positive one in pages. A value of -2000, for
  // example, makes 2,048,000 bytes here.
  const std::int64_t cache_bytes = -Int("PRAGMA cache_size") * 1024;  // negative: KiB
  ASSERT_GT(cache_bytes, 0);
  // The odd remainder keeps the length from being a multiple of the copy piece, so the last piece
  // is a short one.
  std::string body(static_cast<std::size_t>(cache_bytes * 4 + 12345), '\0');
  // Without the i / 4099 term the pattern would repeat every 256 bytes, and pieces of 256 KiB
  // stored in the wrong order would still compare equal.
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);

  auto source = [&](const SMTPQueueBackend::BodySink& sink) -> Status {
    // Piece sizes grow as 1, 4, 13, 40 and so on, starting at offsets 0, 1, 5 and 18, so writes
    // begin at uneven positions. `at` advances by the old `n` before `n` grows, and substr cuts
    // the last piece to what is left.
    for (std::size_t at = 0, n = 1; at < body.size(); at += n, n = n * 3 + 1) {
      if (auto s = sink(std::string_view(body).substr(at, n)); !s) return s;
    }
    return Ok();
  };
  ASSERT_EQ(Q().EnqueueMessage(H(1), body.size(), source, "alice@example.com").value(), false);
  EXPECT_EQ(Q().QueryPendingMessages(0, 10).value().at(0).Size, body.size());
  EXPECT_EQ(Q().GetRawMessage(H(1)).value(), body);

  std::size_t pieces = 0;
  std::string copied;
  ASSERT_TRUE(Q().CopyRawMessage(H(1),
                                 [&](std::string_view piece) -> Status {
                                   EXPECT_LE(piece.size(), 256u * 1024);
                                   ++pieces;
                                   copied.append(piece);
                                   return Ok();
                                 })
                  .value());
  EXPECT_EQ(copied, body);
  // Division rounded up: a body of 300 KiB would need 2 pieces.
  EXPECT_EQ(pieces, (body.size() + 256 * 1024 - 1) / (256 * 1024));

  // A duplicate is told without reading its body.
  bool called = false;
  auto untouched = [&](const SMTPQueueBackend::BodySink&) -> Status {
    called = true;
    return Ok();
  };
  // The declared size differs from the stored one, yet the huid alone decides that this is a
  // duplicate.
  EXPECT_EQ(Q().EnqueueMessage(H(1), 3, untouched).value(), true);
  EXPECT_FALSE(called);
}

// A body whose pieces do not add up to its declared size, or whose source fails, leaves
// neither a row nor a body, so the retry is taken as new.
TEST_F(SMTPQueueTest, StreamingEnqueueWithWrongSizeOrFailingSourceKeepsNothing) {
  // `pieces` are handed to the sink in order, and with `source_fails` an error follows them.
  struct Case {
    const char* name;
    std::uint64_t declared;
    std::vector<std::string> pieces;
    bool source_fails;
  };
  const std::vector<Case> cases = {
      {"shorter than declared", 10, {"abc", "def"}, false},
      {"longer than declared", 4, {"abc", "def"}, false},
      {"nothing for a declared body", 1, {}, false},
      {"bytes for an empty body", 0, {"x"}, false},
      {"source fails midway", 6, {"abc"}, true},
  };
  // All cases reuse H(1). If one left its row behind, the next would be answered as a duplicate
  // and the check for failure would catch it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = [&](const SMTPQueueBackend::BodySink& sink) -> Status {
      for (const auto& p : c.pieces) {
        if (auto s = sink(p); !s) return s;
      }
      if (c.source_fails) return Fail("spool read error");
      return Ok();
    };
    auto r = Q().EnqueueMessage(H(1), c.declared, source);
    ASSERT_FALSE(r);
    // The caller gets the general message, not the source's own "spool read error".
    EXPECT_EQ(r.error().message(), kInternalServerError);
    // Neither count can be negative, so a sum of 0 proves both tables empty.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM smtp_queue") + Int("SELECT COUNT(*) FROM messages"), 0);
  }
  EXPECT_EQ(Q().EnqueueMessage(H(1), "abcdef", 6).value(), false);
  // An empty body is a valid message: it reads back as an empty string, not as nullopt.
  EXPECT_EQ(Q().EnqueueMessage(H(2), "", 0).value(), false);
  EXPECT_EQ(Q().GetRawMessage(H(2)).value(), "");
  EXPECT_FALSE(Q().EnqueueMessage(H(3), "abc", 4));  // the string form checks its size too
}

TEST_F(SMTPQueueTest, CopyRawMessageOfMissingAndEmptyBodiesAndSinkErrors) {
  ASSERT_FALSE(Q().EnqueueMessage(H(1), "", 0).value());
  ASSERT_FALSE(Q().EnqueueMessage(H(2), "some body", 9).value());
  int calls = 0;
  auto count = [&](std::string_view) -> Status {
    ++calls;
    return Ok();
  };
  // Missing and empty bodies differ only in the returned bool; `calls` stays 0 for both.
  EXPECT_FALSE(Q().CopyRawMessage(H(3), count).value());
  EXPECT_TRUE(Q().CopyRawMessage(H(1), count).value());
  EXPECT_EQ(calls, 0);
  // The sink's text comes back word for word, unlike a database failure, and the refused copy
  // leaves the stored body readable.
  auto refused = Q().CopyRawMessage(H(2), [](std::string_view) -> Status { return Fail("full"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "full");
  EXPECT_EQ(Copy(H(2)), "some body");
}

// A failed body insert must not leave a queue row behind: the sender's retry would be taken
// for a duplicate and the message lost.
TEST_F(SMTPQueueTest, EnqueueIsAllOrNothing) {
  // Creates the tables first, since the trigger below is attached to `messages`.
  Q();
  // The queue row is inserted before the body, so the trigger strikes when the first half is
  // already done and has to be undone.
  Exec(
      "CREATE TRIGGER fail_body BEFORE INSERT ON messages "
      "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;");
  auto failed = Q().EnqueueMessage(H(1), "raw", 3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), kInternalServerError);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM smtp_queue"), 0);

  Exec("DROP TRIGGER fail_body;");
  EXPECT_EQ(Q().EnqueueMessage(H(1), "raw", 3).value(), false);  // the retry is not a duplicate
  EXPECT_EQ(Q().GetRawMessage(H(1)).value(), "raw");

  // A leftover body without a row is replaced by the new message's body.
  Exec("INSERT INTO messages (huid, content) VALUES ('1000002', X'6F6C64')");
  EXPECT_EQ(Q().EnqueueMessage(H(2), "new", 3).value(), false);
  EXPECT_EQ(Q().GetRawMessage(H(2)).value(), "new");
}

TEST_F(SMTPQueueTest, DequeueIsAllOrNothing) {
  ASSERT_FALSE(Q().EnqueueMessage(H(1), "raw", 3).value());
  // The body is deleted before the queue row, so failing the second delete shows whether the first
  // one is taken back.
  Exec(
      "CREATE TRIGGER keep_row BEFORE DELETE ON smtp_queue "
      "BEGIN SELECT RAISE(ABORT, 'locked'); END;");
  EXPECT_FALSE(Q().DequeueMessage(H(1)));
  EXPECT_EQ(Q().GetRawMessage(H(1)).value(), "raw");  // the body was not taken from the row

  Exec("DROP TRIGGER keep_row;");
  ASSERT_TRUE(Q().DequeueMessage(H(1)));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM smtp_queue") + Int("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(SMTPQueueTest, PendingSkipsFailedRowsAndStartsAfterGivenId) {
  // In a fresh table the ids run from 1, so H(i) has id i. The test relies on this, as
  // SetParseError takes ids and Reindex takes huids.
  for (int i = 1; i <= 9; ++i) ASSERT_FALSE(Q().EnqueueMessage(H(i), "raw", 3).value());
  for (int id : {1, 2, 4, 5, 8}) ASSERT_TRUE(Q().SetParseError(id, "subj", "bad header"));
  ASSERT_TRUE(Q().SetParseError(3, "subj", ""));  // no error: nothing happens

  // Ids 1, 2, 4, 5 and 8 have failed, which leaves 3, 6, 7 and 9 pending; after id 5 the first two
  // are 6 and 7.
  EXPECT_EQ(PendingIds(5, 2), (std::vector<std::int64_t>{6, 7}));
  EXPECT_EQ(PendingIds(0, 100), (std::vector<std::int64_t>{3, 6, 7, 9}));
  EXPECT_EQ(Q().NumQueued(), 4);
  EXPECT_EQ(Q().CountErrorMessages(), 5);

  // The failed ids in descending order are 8, 5, 4, 2, 1; offset 1 and limit 2 pick 5 and 4.
  auto errors = Q().ErrorMessages(1, 2).value();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].ID, 5);  // newest first, after skipping id 8
  EXPECT_EQ(errors[1].ID, 4);
  EXPECT_EQ(errors[0].Subject, "subj");
  EXPECT_EQ(errors[0].Error, "bad header");

  ASSERT_TRUE(Q().Reindex(H(4)));
  // Starting after id 3 with limit 1 shows that the reindexed row returned to its old place, ahead
  // of 6.
  auto row = Q().QueryPendingMessages(3, 1).value();
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].ID, 4);
  EXPECT_TRUE(row[0].Reindex);
  EXPECT_EQ(row[0].Error, "");
  EXPECT_FALSE(row[0].HasError);

  ASSERT_TRUE(Q().ReindexAll());
  EXPECT_EQ(Q().CountErrorMessages(), 0);
  EXPECT_EQ(Q().NumQueued(), 9);
}

TEST_F(SMTPQueueTest, DeletingErrorMessagesSparesPendingOnes) {
  for (int i = 1; i <= 4; ++i) ASSERT_FALSE(Q().EnqueueMessage(H(i), "raw", 3).value());
  ASSERT_TRUE(Q().SetParseError(2, "", "e"));
  ASSERT_TRUE(Q().SetParseError(3, "", "e"));

  // Succeeds although nothing is deleted: the has_error condition spares both the row and its
  // body.
  ASSERT_TRUE(Q().DeleteErrorMessage(H(1)));  // pending: untouched
  EXPECT_TRUE(Q().HasMessage(H(1)).value());
  EXPECT_EQ(Q().GetRawMessage(H(1)).value(), "raw");

  ASSERT_TRUE(Q().DeleteErrorMessage(H(2)));
  EXPECT_FALSE(Q().HasMessage(H(2)).value());
  EXPECT_EQ(Q().GetRawMessage(H(2)).value(), std::nullopt);

  ASSERT_TRUE(Q().DeleteAllErrorMessages());
  // H(1) and H(4), the two pending messages, remain with their bodies.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM smtp_queue"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(Q().CountErrorMessages(), 0);
}

TEST_F(SMTPQueueTest, FilterExistHUIDS) {
  EXPECT_TRUE(Q().FilterExistHUIDS({}).value().empty());
  std::vector<std::string> asked;
  for (int i = 0; i < 1200; ++i) asked.push_back(H(i).String());  // more than one IN list
  // The first, a middle and the last entry of the list, so that a match lost in any part of a
  // split query would show.
  for (int i : {0, 600, 1199}) ASSERT_FALSE(Q().EnqueueMessage(H(i), "raw", 3).value());
  auto found = Q().FilterExistHUIDS(asked).value();
  // Sorted because the test does not count on any order of the result.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{H(0).String(), H(600).String(), H(1199).String()}));
}

TEST_F(SMTPQueueTest, ConcurrentEnqueuesOfOneHUIDHaveOneWinner) {
  // Builds the store before the threads start, since the fixture's lazy creation is not meant for
  // several threads at once.
  Q();
  std::atomic<int> winners = 0, duplicates = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 20; ++t) {
    threads.emplace_back([&] {
      auto r = Q().EnqueueMessage(H(7), "raw", 3);
      ASSERT_TRUE(r);
      (*r ? duplicates : winners)++;
    });
  }
  // Destroying the jthreads joins them, so both counters are final when they are read.
  threads.clear();
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(duplicates, 19);
}

TEST_F(SMTPQueueTest, DatabaseFailuresAreErrorsNotAnswers) {
  Q();
  // Closes the database under a living store, so each call below meets a real failure. HasMessage
  // must not answer "not queued" then, or its caller would take an outage for a fact.
  ASSERT_TRUE(database_->Close());
  EXPECT_FALSE(Q().HasMessage(H(1)));
  EXPECT_FALSE(Q().EnqueueMessage(H(1), "raw", 3));
  EXPECT_FALSE(Q().QueryPendingMessages(0, 10));
  EXPECT_FALSE(Q().GetRawMessage(H(1)));
  EXPECT_FALSE(Q().CopyRawMessage(H(1), [](std::string_view) { return Ok(); }));
  // NumQueued cannot return an error, so 0 is its fallback.
  EXPECT_EQ(Q().NumQueued(), 0);
}

// Version 1 kept the body in the queue row; the upgrade moves it into `messages`.
TEST_F(SMTPQueueTest, UpgradesVersionOneLayout) {
  // Must run before the first Q(), which would otherwise create the current tables. The version
  // row in `system` marks the database as version 1.
  Exec(R"sql(
    CREATE TABLE system (id INTEGER PRIMARY KEY AUTOINCREMENT, k TEXT NOT NULL DEFAULT '',
                         v TEXT NOT NULL DEFAULT '') STRICT;
    CREATE UNIQUE INDEX idx_system_k ON system (k);
    INSERT INTO system (k, v) VALUES ('sql_schema_version', '1');
    CREATE TABLE smtp_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, huid TEXT NOT NULL DEFAULT '',
                             message TEXT NOT NULL DEFAULT '', has_error INT NOT NULL DEFAULT 0,
                             error TEXT NOT NULL DEFAULT '', reindex INTEGER NOT NULL DEFAULT 0,
                             created_at INTEGER NOT NULL DEFAULT 0) STRICT;
    CREATE UNIQUE INDEX idx_smtp_queue_huid ON smtp_queue (huid);
    CREATE INDEX idx_smtp_queue_has_error ON smtp_queue (has_error);
    INSERT INTO smtp_queue (huid, message, has_error, error, created_at)
      VALUES ('1000001', 'first body', 0, '', 11), ('1000002', 'second body', 1, 'boom', 12);
  )sql");
  // Building the store runs the upgrade scripts 2 to 6.
  Q();
  EXPECT_EQ(ReadSQLSchemaVersion(*database_).value(), 6);
  EXPECT_EQ(Q().GetRawMessage(H(1)).value(), "first body");
  EXPECT_EQ(Copy(H(2)), "second body");  // incremental reads need the rowid table
  EXPECT_EQ(Q().GetRawMessage(H(2)).value(), "second body");
  auto pending = Q().QueryPendingMessages(0, 10).value();
  ASSERT_EQ(pending.size(), 1u);
  // The rows were copied with their ids, so a reader's position in the queue stays valid across
  // the upgrade.
  EXPECT_EQ(pending[0].ID, 1);
  EXPECT_EQ(pending[0].CreatedAt, 11);
  EXPECT_EQ(Q().ErrorMessages(0, 10).value().at(0).Error, "boom");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM pragma_table_info('smtp_queue') WHERE name = 'message'"), 0);
  // Each index exists once, under its own name, on the renamed table.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                "tbl_name = 'smtp_queue' AND name LIKE 'idx_smtp_queue_%'"),
            6);
  // H(1) comes from the old layout and is still recognised, which shows that the unique index was
  // rebuilt on the new table.
  EXPECT_EQ(Q().EnqueueMessage(H(1), "again", 5).value(), true);
  EXPECT_EQ(Q().EnqueueMessage(H(3), "third", 5, "bob@example.com").value(), false);
}

}  // namespace
}  // namespace korvid::db
