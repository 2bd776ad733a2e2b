// The daemon's own running counts that no store keeps: SMTP sessions, messages the SMTP
// listener read to their end, web requests by status and open event streams. /metrics prints
// them beside the totals it reads from the statistics store, which stay the source of every
// figure the dashboard also shows.
//
// One Counters object is created at start-up and handed to the SMTP server and the web
// application, which bump it; nothing reaches it as a global. The counts start at zero with
// the process, as Prometheus expects of a counter.
//
// Thread-safety: every method may be called from any thread at any time; each count is one
// relaxed atomic, so counting costs no lock and a reader sees each count on its own (a
// snapshot is not one instant across counts).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvid::metrics {

class Counters {
 public:
  // Web answers are counted by status from 100 to 599; anything else counts as 500.
  static constexpr int kMinStatus = 100;
  static constexpr int kMaxStatus = 599;

  void SMTPSessionStarted() {
    smtp_sessions_.fetch_add(1, std::memory_order_relaxed);
    smtp_sessions_open_.fetch_add(1, std::memory_order_relaxed);
  }
  void SMTPSessionEnded() { smtp_sessions_open_.fetch_sub(1, std::memory_order_relaxed); }
  // A message whose data the SMTP listener read to its end, whatever it answered.
  void SMTPMessageReceived() { smtp_messages_.fetch_add(1, std::memory_order_relaxed); }

  void WebRequest(int status) {
    if (status < kMinStatus || status > kMaxStatus) status = 500;
    web_requests_[static_cast<std::size_t>(status - kMinStatus)].fetch_add(
        1, std::memory_order_relaxed);
  }

  void EventStreamOpened() { event_streams_open_.fetch_add(1, std::memory_order_relaxed); }
  void EventStreamClosed() { event_streams_open_.fetch_sub(1, std::memory_order_relaxed); }

  std::uint64_t SMTPSessions() const { return smtp_sessions_.load(std::memory_order_relaxed); }
  std::int64_t SMTPSessionsOpen() const {
    return smtp_sessions_open_.load(std::memory_order_relaxed);
  }
  std::uint64_t SMTPMessages() const { return smtp_messages_.load(std::memory_order_relaxed); }
  std::int64_t EventStreamsOpen() const {
    return event_streams_open_.load(std::memory_order_relaxed);
  }
  // Every status answered at least once, ascending, with its count.
  std::vector<std::pair<int, std::uint64_t>> WebRequests() const;

 private:
  std::atomic<std::uint64_t> smtp_sessions_{0};
  std::atomic<std::int64_t> smtp_sessions_open_{0};
  std::atomic<std::uint64_t> smtp_messages_{0};
  std::atomic<std::int64_t> event_streams_open_{0};
  std::array<std::atomic<std::uint64_t>, kMaxStatus - kMinStatus + 1> web_requests_{};
};

}  // namespace korvid::metrics
