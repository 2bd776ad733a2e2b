/*
 * Takes messages from their identity check to their upload. The reader's thread gathers candidates
 * in pending_, asks the daemon about a whole batch and hands those it lacks to the deliver
 * callback, which can Push them to the Uploader. Workers take them from the queue, load a body
 * that is not in memory yet, send it and count the result. The Batcher must be flushed before the
 * Uploader is finished, since finishing ends the workers that a late delivery needs.
 */
#include "cmd/import/engine.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace korvid::importer {

Uploader::Uploader(api::Client& api, Counter& counter, Options options)
    : api_(api), counter_(counter), options_(std::move(options)) {
  // At least one worker, even for a setting of 0 or below; with none, Push would wait forever once
  // the queue was full.
  const int n = std::max(1, options_.workers);
  for (int i = 0; i < n; ++i) {
    workers_.emplace_back([this](std::stop_token stop) { Work(stop); });
  }
}

Uploader::~Uploader() { Finish(); }

void Uploader::Push(Candidate c) {
  std::unique_lock lock(mu_);
  const std::size_t size = c.body.size();
  // The empty-queue case admits a body larger than max_bytes, which would otherwise never fit. A
  // candidate that brings only load adds 0 bytes, so max_items alone limits those.
  cv_.wait(lock, [&] {
    return queue_.empty() ||
           (queue_.size() < options_.max_items && bytes_ + size <= options_.max_bytes);
  });
  bytes_ += size;
  queue_.push_back(std::move(c));
  // One condition serves both the waiting pusher and the idle workers; waking a single thread
  // could pick the wrong kind.
  cv_.notify_all();
}

void Uploader::Finish() {
  {
    std::lock_guard lock(mu_);
    // Makes a second call harmless, as when the destructor follows an explicit Finish.
    if (closing_ && workers_.empty()) return;
    closing_ = true;
  }
  cv_.notify_all();
  // Joined without holding mu_, which the workers need to drain the queue.
  for (auto& w : workers_) w.join();
  workers_.clear();
}

void Uploader::Work(std::stop_token) {
  for (;;) {
    Candidate c;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;  // closing and drained
      c = std::move(queue_.front());
      queue_.pop_front();
      // Must come before the body is moved out below, so that it takes off the size Push added.
      bytes_ -= c.body.size();
    }
    cv_.notify_all();

    std::string body = std::move(c.body);
    c.body.clear();
    Status st = Ok();
    if (body.empty() && c.load) {
      auto loaded = c.load();
      if (loaded) {
        body = std::move(*loaded);
      } else {
        st = std::unexpected(loaded.error());
      }
    }
    // A failed load skips the upload and ends in the error branch below.
    if (st) st = api_.Enqueue(body, c.owner.empty() ? options_.owner : c.owner);
    if (st) {
      counter_.IncreaseQueued();
      if (options_.on_queued) {
        options_.on_queued(c, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - c.started));
      }
      if (options_.on_uploaded) options_.on_uploaded(c, body);
    } else if (st.error().Is(api::kDuplicateEmail)) {
      counter_.IncreaseDuplicate();
    } else {
      counter_.IncreaseError();
      if (options_.on_failed) options_.on_failed(c, st.error());
    }
  }
}

Batcher::Batcher(api::Client& api, Counter& counter, Options options)
    : api_(api), counter_(counter), options_(std::move(options)) {}

void Batcher::Add(Candidate c) {
  for (const auto& p : pending_) {
    if (p.huid == c.huid) {
      counter_.IncreaseDuplicate();
      ++batch_dups_;
      if (options_.on_batch_duplicate) options_.on_batch_duplicate(c, p);
      return;
    }
  }
  pending_.push_back(std::move(c));
  if (pending_.size() >= options_.batch) Flush();
}

void Batcher::Flush() {
  if (pending_.empty()) {
    batch_dups_ = 0;
    return;
  }
  std::vector<Candidate> batch = std::move(pending_);
  pending_.clear();
  const std::size_t dups = batch_dups_;
  batch_dups_ = 0;
  std::vector<HUID> huids;
  huids.reserve(batch.size());
  for (const auto& c : batch) huids.push_back(c.huid);
  auto held = api_.VerifyDuplicates(huids);
  if (!held) {
    if (options_.on_check_failed) options_.on_check_failed(batch, held.error());
    for (std::size_t i = 0; i < batch.size(); ++i) counter_.IncreaseError();
    return;
  }
  // A set, because the answer may name one HUID twice; n_held counts candidates of the batch, not
  // entries of the answer.
  const std::unordered_set<HUID> have(held->begin(), held->end());
  std::vector<Candidate> fresh;
  std::size_t n_held = 0;
  for (auto& c : batch) {
    if (have.contains(c.huid)) {
      counter_.IncreaseDuplicate();
      ++n_held;
    } else {
      fresh.push_back(std::move(c));
    }
  }
  if (options_.on_checked) options_.on_checked(n_held, fresh.size(), dups);
  if (!fresh.empty() && options_.deliver) options_.deliver(std::move(fresh));
}

}  // namespace korvid::importer
