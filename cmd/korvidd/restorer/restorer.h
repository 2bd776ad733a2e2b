// The restorer: puts archived messages back into end users' own mailboxes.
//
// The web application queues the messages an end user picked (backends::RestoreQueueBackend),
// with the user's mailbox password encrypted by the daemon's key. The restorer's queue loop
// takes requesters that have pending rows and hands each to a pool worker, one requester per
// worker and at most one worker per requester. A worker signs in to the organisation's IMAP
// server (the end users' sign-in settings of the core store) as that user, and for each row in
// order rebuilds the message as it was received (rebuild::ArchiveReader) and APPENDs it to
// INBOX with the message's date as its internal date and no flags.
//
// What happens to a row and to the password:
//   - appended: the row is deleted at once, so a restart appends nothing a second time; the
//     password goes in the same transaction as the requester's last pending row;
//   - a message that cannot be read, rebuilt or appended: the row is marked with its error and
//     not retried; the other rows go on;
//   - the mailbox refuses the password, or the password cannot be opened: every pending row of
//     the requester is marked with the error and the password deleted (the user must ask again
//     after signing in anew);
//   - the server cannot be reached, the connection drops, or a store cannot be read: nothing is
//     marked, the password is kept, and the requester is tried again after `retry_delay`.
// Before each APPEND the row is marked (backends::kAppendStarted); a marked row found pending
// later (the daemon was killed between the APPEND and the row's deletion, or the connection
// dropped) is appended only when the mailbox does not already hold a message of the same size
// and bytes.
//
// Usage by the daemon (after the stores and the blob storage are open):
//
//   auto restorer = restorer::Restorer::New(options, deps);
//   (*restorer)->Start();
//   ...  // the web application calls Notify() after queuing
//   (*restorer)->Stop();  // the loop ends at once; workers end after the message in hand
//
// Thread-safety: every method may be called from any thread; Start and Stop are serialised with
// each other. The restorer's lock guards only the set of requesters in progress and their retry
// times; no lock is held across a store call or IMAP.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "corekit/error.h"

namespace korvid::backends {
class CoreBackend;
class RestoreQueueBackend;
}  // namespace korvid::backends
namespace korvid::rebuild {
class ArchiveReader;
}
namespace korvid::workers {
class WorkerPool;
}

namespace korvid::restorer {

struct Options {
  std::string secret_key;   // opens the stored passwords
  std::size_t workers = 0;  // requesters restored at once; 0: one per processor core
  std::size_t batch = 50;   // rows read at a time
  std::chrono::milliseconds idle_sleep{std::chrono::seconds(10)};
  // How long a requester whose server could not be reached or whose rows could not be read
  // waits before it is tried again.
  std::chrono::milliseconds retry_delay{std::chrono::seconds(60)};
  std::string mailbox = "INBOX";
  bool debug_imap = false;  // write the IMAP exchange (passwords redacted) to imap_log
  std::string imap_log;
  std::string ca_file;  // extra trusted roots for the IMAP server's certificate (tests)
};

struct Deps {
  backends::RestoreQueueBackend* queue = nullptr;
  backends::CoreBackend* core = nullptr;  // the end users' sign-in settings (the IMAP server)
  rebuild::ArchiveReader* archive = nullptr;
};

class Restorer {
 public:
  // Fails when a dependency is missing.
  static Result<std::unique_ptr<Restorer>> New(Options options, Deps deps);
  ~Restorer();  // Stop()
  Restorer(const Restorer&) = delete;
  Restorer& operator=(const Restorer&) = delete;

  void Start();
  // Stops the loop and waits for the workers, each of which ends after the message it holds.
  // Idempotent.
  void Stop();
  // Wakes the sleeping loop: rows were queued.
  void Notify();

 private:
  Restorer(Options options, Deps deps);
  enum class End { kDone, kRetry, kStopped };

  void Loop(std::stop_token stop);
  void Sleep(std::stop_token stop, std::chrono::milliseconds d);
  // Restores one requester's rows until none is pending, and says how it ended.
  End RestoreRequester(std::stop_token stop, const std::string& requester);
  void Finished(const std::string& requester, End end);

  const Options options_;
  const Deps deps_;
  const std::size_t size_;

  std::mutex mu_;                      // guards in_progress_ and retry_at_
  std::set<std::string> in_progress_;  // requesters handed to a worker
  std::map<std::string, std::chrono::steady_clock::time_point> retry_at_;

  std::mutex wake_mu_;  // guards wake_
  std::condition_variable_any wake_cv_;
  bool wake_ = false;

  std::mutex start_mu_;  // serialises Start and Stop; guards pool_ and loop_
  std::unique_ptr<workers::WorkerPool> pool_;
  std::jthread loop_;  // its stop token also stops the workers
};

}  // namespace korvid::restorer
