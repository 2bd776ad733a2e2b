// The road every imported message takes after it was read: its identity checked with the
// daemon in batches, then the new ones uploaded by a pool of workers.
//
//   reader (one thread)  --Add-->  Batcher  --verify_duplicates, 100 at a time-->
//       deliver (files: as they are; IMAP: fetched now)  --Push-->  Uploader (N workers)
//
// A Candidate carries a message's identity and where it lies; for files and mbox messages the
// bytes are read by the worker that uploads them (Candidate::load) and dropped right after, so
// a run holds at most one message per worker, and a bounded queue of identities, whatever the
// size of the source. IMAP candidates come with their bytes (the server sends them in
// batches); the queue's byte budget bounds those.
//
// Every message gets exactly one outcome in the Counter: duplicate when the daemon says it has
// it (in the batch check or when enqueuing) or when the same identity was already in its batch,
// queued when the daemon took it, error otherwise. A re-run after an interruption therefore
// counts what the first run delivered as duplicates and uploads the rest.
//
// Thread-safety: Batcher is used by the reader's thread alone. Uploader::Push is called by that
// thread; the workers are its own. Its mutex guards the queue and its byte count, and is never
// held while a message is read or sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/import/api/client.h"
#include "cmd/import/counter.h"
#include "corekit/error.h"
#include "internal/types/ids.h"

namespace korvid::importer {

struct Candidate {
  std::int64_t number = 0;  // the message's number in log lines (its processed count)
  std::string display{};    // name in log lines: path below the root, "folder UID n"
  std::string owner{};      // the mailbox it is imported for; empty: the Uploader's owner
  std::string locator{};    // full name in error lines: the file's path
  HUID huid{};
  std::string subject{}, from{}, message_id{};  // for the duplicate line of a batch
  std::uint32_t uid = 0;                        // IMAP
  std::uint64_t size = 0;                       // bytes, when known before the message is read
  std::string body{};                           // the message, when read already
  std::function<Result<std::string>()> load{};  // reads the message; when body is empty
  std::chrono::steady_clock::time_point started{};
};

class Uploader {
 public:
  struct Options {
    std::string owner{};
    int workers = 20;
    std::size_t max_items = 64;        // queued, not yet taken by a worker
    std::size_t max_bytes = 64 << 20;  // of bodies queued (one larger body is let in alone)
    // Called on a worker after the outcome was counted.
    std::function<void(const Candidate&, std::chrono::milliseconds)> on_queued{};
    std::function<void(const Candidate&, const Error&)> on_failed{};
    std::function<void(const Candidate&, const std::string& body)> on_uploaded{};
  };
  Uploader(api::Client& api, Counter& counter, Options options);
  ~Uploader();  // Finish
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Waits while the queue is full.
  void Push(Candidate c);
  // Waits until every message pushed has its outcome; stops the workers.
  void Finish();

 private:
  void Work(std::stop_token stop);

  api::Client& api_;
  Counter& counter_;
  const Options options_;
  std::mutex mu_;                   // guards queue_, bytes_, closing_
  std::condition_variable_any cv_;  // queue_ changed
  std::deque<Candidate> queue_;
  std::size_t bytes_ = 0;
  bool closing_ = false;
  std::vector<std::jthread> workers_{};
};

class Batcher {
 public:
  struct Options {
    std::size_t batch = 100;
    // The candidates of a checked batch that the archive lacks, in the order added.
    std::function<void(std::vector<Candidate>)> deliver{};
    // The check failed: every candidate of the batch is counted as an error after this.
    std::function<void(const std::vector<Candidate>&, const Error&)> on_check_failed{};
    // A candidate whose identity was already in its batch, and the earlier one.
    std::function<void(const Candidate& dup, const Candidate& first)> on_batch_duplicate{};
    // After a check: how many of the batch the archive had, how many go on, batch duplicates.
    std::function<void(std::size_t held, std::size_t fresh, std::size_t dups)> on_checked{};
  };
  Batcher(api::Client& api, Counter& counter, Options options);

  // Takes a candidate; checks the batch when it is full.
  void Add(Candidate c);
  // Checks what is gathered.
  void Flush();

 private:
  api::Client& api_;
  Counter& counter_;
  const Options options_;
  std::vector<Candidate> pending_{};
  std::size_t batch_dups_ = 0;
};

}  // namespace korvid::importer
