#include "internal/db/group_commit.h"

#include <map>
#include <utility>

namespace korvid::db {

using sqlutils::Conn;
using sqlutils::Transaction;

GroupCommitter::GroupCommitter(std::shared_ptr<sqlutils::Database> database, std::size_t max_batch)
    : db_(std::move(database)), max_batch_(max_batch == 0 ? 1 : max_batch) {}

Status GroupCommitter::Run(const std::function<Status(Conn&)>& work) {
  Request request{.work = &work};
  std::unique_lock lock(mu_);
  queue_.push_back(&request);
  while (!request.done) {
    if (leading_) {
      cv_.wait(lock);
      continue;
    }
    // Lead one batch: everything queued so far, ours included unless the queue is longer than
    // one batch (then a later round takes it).
    leading_ = true;
    std::deque<Request*> batch;
    while (!queue_.empty() && batch.size() < max_batch_) {
      batch.push_back(queue_.front());
      queue_.pop_front();
    }
    lock.unlock();
    Execute(batch);
    lock.lock();
    for (Request* r : batch) r->done = true;
    leading_ = false;
    cv_.notify_all();
  }
  return std::move(request.status);
}

void GroupCommitter::Execute(std::deque<Request*>& batch) {
  auto conn = db_->Acquire();
  auto fail_all = [&batch](const Error& e) {
    for (Request* r : batch) r->status = std::unexpected(e);
  };
  auto tx = Transaction::Begin(conn);
  if (!tx) return fail_all(tx.error());
  for (Request* r : batch) {
    if (auto s = conn.Exec("SAVEPOINT group_commit"); !s) return fail_all(s.error());
    Status s = (*r->work)(conn);
    if (sqlite3_get_autocommit(conn.raw()) != 0) {
      // SQLite rolled the whole transaction back (I/O error, disk full): the earlier requests
      // of the batch lost their changes too.
      return fail_all(s ? Error("sqlite: transaction was rolled back") : s.error());
    }
    if (s) {
      if (auto released = conn.Exec("RELEASE group_commit"); !released) {
        return fail_all(released.error());
      }
      continue;
    }
    r->status = std::move(s);
    if (auto undone = conn.Exec("ROLLBACK TO group_commit"); !undone) {
      return fail_all(undone.error());
    }
    if (auto released = conn.Exec("RELEASE group_commit"); !released) {
      return fail_all(released.error());
    }
  }
  if (auto s = tx->Commit(); !s) return fail_all(s.error());
  std::lock_guard lock(mu_);
  ++commits_;
}

std::uint64_t GroupCommitter::Commits() const {
  std::lock_guard lock(mu_);
  return commits_;
}

std::size_t GroupCommitter::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

namespace {

std::mutex g_committers_mu;  // guards g_committers
// One committer per open database; entries of closed stores expire with their last user.
std::map<const sqlutils::Database*, std::weak_ptr<GroupCommitter>> g_committers;

}  // namespace

std::shared_ptr<GroupCommitter> GroupCommitterFor(
    const std::shared_ptr<sqlutils::Database>& database) {
  std::lock_guard lock(g_committers_mu);
  for (auto it = g_committers.begin(); it != g_committers.end();) {
    it = it->second.expired() ? g_committers.erase(it) : std::next(it);
  }
  auto& slot = g_committers[database.get()];
  if (auto existing = slot.lock()) return existing;
  auto committer = std::make_shared<GroupCommitter>(database);
  slot = committer;
  return committer;
}

}  // namespace korvid::db
