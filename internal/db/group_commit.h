// Group commit: many callers' small writes to one database made durable by one transaction.
//
// With synchronous=FULL every commit waits for the disk, and a database has one connection,
// so callers that each commit their own row queue behind one another's disk flushes: twenty
// SMTP sessions logging an event each pay twenty flushes in a row. A GroupCommitter lets the
// calls that arrive while one flush is under way ride together in the next transaction:
// throughput grows with the number of concurrent callers, while each caller still returns
// only once its own change is durable (or has failed).
//
//   auto committer = db::GroupCommitterFor(database);
//   Status s = committer->Run([&](sqlutils::Conn& conn) -> Status {
//     auto n = conn.Run("INSERT INTO smtp (ip) VALUES (?)", ip);
//     if (!n) return Fail(n.error());
//     return Ok();
//   });
//
// There is no committer thread: the first caller that finds no batch in progress leads. It
// takes every waiting request (up to a limit), opens one IMMEDIATE transaction, runs each
// request's work inside its own SAVEPOINT, commits, and hands every waiter its outcome. The
// callers that arrive meanwhile wait, and one of them leads the next batch.
//
// Failures: a work function that returns an error is rolled back to its savepoint, and only
// its caller sees the error; the rest of the batch commits. A failed BEGIN or COMMIT, or a
// statement error that makes SQLite abandon the whole transaction (disk full, I/O error),
// fails every request of the batch with that error, since none of their changes was kept.
//
// A work function runs exactly once, on the leader's thread, with the connection already
// leased: it must use only the Conn it is given (never Acquire the same database again, which
// would deadlock) and do nothing slow but SQL on it, since the whole batch waits for it.
//
// Thread-safety: Run may be called from any number of threads. `mu_` guards only the request
// queue and the leader flag; it is never held while SQL runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "corekit/error.h"
#include "corekit/sqlutils/sqlutils.h"

namespace korvid::db {

class GroupCommitter {
 public:
  // `max_batch` bounds how many requests one transaction carries (at least 1).
  explicit GroupCommitter(std::shared_ptr<sqlutils::Database> database,
                          std::size_t max_batch = 512);
  GroupCommitter(const GroupCommitter&) = delete;
  GroupCommitter& operator=(const GroupCommitter&) = delete;

  // Runs `work` in a transaction shared with other callers and returns once that transaction
  // is committed (Ok, or the work's own error) or has failed (the failure).
  Status Run(const std::function<Status(sqlutils::Conn&)>& work);

  const std::shared_ptr<sqlutils::Database>& database() const { return db_; }

  // Batches committed so far (successful COMMITs), and requests waiting for a leader; for
  // tests and benchmarks.
  std::uint64_t Commits() const;
  std::size_t Waiting() const;

 private:
  struct Request {
    const std::function<Status(sqlutils::Conn&)>* work;
    Status status = Ok();
    bool done = false;
  };

  // Runs one batch on the leased connection; fills every request's status.
  void Execute(std::deque<Request*>& batch);

  const std::shared_ptr<sqlutils::Database> db_;
  const std::size_t max_batch_;

  mutable std::mutex mu_;  // guards queue_, leading_ and commits_
  std::condition_variable cv_;
  std::deque<Request*> queue_;  // waiting, not yet taken by a leader
  bool leading_ = false;        // a leader is running a batch
  std::uint64_t commits_ = 0;
};

// The committer shared by every store on `database`, created on first use. Stores that share a
// file (the counters and the archiving statistics of stats.db) thus batch together.
std::shared_ptr<GroupCommitter> GroupCommitterFor(
    const std::shared_ptr<sqlutils::Database>& database);

}  // namespace korvid::db
