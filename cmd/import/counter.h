// What a run of korvid-import did, message by message, and the summary it prints at the end.
//
// Every message the tool reads is counted once as processed and, when it is done with, once in
// exactly one outcome: queued, duplicate, not in the time range, invalid, or error. A message
// still travelling between the two (read, not yet answered by the daemon) is in flight; the
// summary is printed only after every worker has finished, when none is.
//
// Thread-safety: every method may be called from any thread; the counts are changed and read
// under one mutex, so a snapshot is consistent.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace korvid::importer {

struct Counts {
  std::int64_t processed = 0;
  std::int64_t queued = 0;
  std::int64_t errors = 0;
  std::int64_t duplicate = 0;
  std::int64_t invalid = 0;
  std::int64_t not_in_time_range = 0;

  // Messages with an outcome.
  std::int64_t Done() const { return queued + errors + duplicate + invalid + not_in_time_range; }
};

class Counter {
 public:
  // Each returns the new value of its count; IncreaseProcessed's is the message's number in
  // the log lines.
  std::int64_t IncreaseProcessed() { return Bump(&Counts::processed); }
  std::int64_t IncreaseQueued() { return Bump(&Counts::queued); }
  std::int64_t IncreaseError() { return Bump(&Counts::errors); }
  std::int64_t IncreaseDuplicate() { return Bump(&Counts::duplicate); }
  std::int64_t IncreaseInvalid() { return Bump(&Counts::invalid); }
  std::int64_t IncreaseNotInTimeRange() { return Bump(&Counts::not_in_time_range); }

  Counts Snapshot() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  std::int64_t Bump(std::int64_t Counts::*field) {
    std::lock_guard lock(mu_);
    return ++(counts_.*field);
  }

  mutable std::mutex mu_;  // guards counts_
  Counts counts_;
};

// The summary block, one line each, ending in a line break:
// "\n==== SUMMARY ====\n- Time: 12 seconds\n- Processed: ... ==== END SUMMARY ====\n".
std::string Summary(const Counts& c, std::chrono::duration<double> elapsed);

}  // namespace korvid::importer
