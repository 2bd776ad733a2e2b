// The figures every open dashboard shares: the dashboard record and the counter events of each
// time zone, read from the stores at most once per `max_age` however many streams ask.
//
// Each event stream calls Dashboard or CounterEvents every 5 seconds from the web server's
// worker pool. Reading the stores for each of them would cost one statement set per stream per
// cycle (two queue counts, the global row and the index figures; 66 period keys for the
// counters), so a thousand open tabs would hold the workers in SQLite. Instead the first
// caller that finds a figure older than `max_age` reads it and every other caller takes the
// copy: at most one read per figure per `max_age`, whatever the number of streams. A caller
// that arrives while a read is under way takes the previous copy rather than waiting, unless
// there is none yet. There is no thread of its own, so nothing is read while no page is open.
//
// Entries of time zones nobody asked for in a minute are dropped.
//
// Thread-safety: every method may be called from any thread. `mu_` guards the entries only; no
// store is read while it is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace korvid::backends {
class StatsBackend;
class ArchivingStatsBackend;
class SMTPQueueBackend;
}  // namespace korvid::backends
namespace korvid::fts {
class FTS;
}

namespace korvid::web::livestats {

struct Sources {
  backends::StatsBackend* stats = nullptr;
  backends::ArchivingStatsBackend* archiving_stats = nullptr;
  backends::SMTPQueueBackend* smtp_queue = nullptr;
  fts::FTS* index = nullptr;  // null: the index figures stay "0"
  // The time in Unix seconds (tests move it); empty: the system clock.
  std::function<std::int64_t()> now;
};

class LiveFeed {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LiveFeed(Sources sources, Clock::duration max_age = std::chrono::seconds(1));
  LiveFeed(const LiveFeed&) = delete;
  LiveFeed& operator=(const LiveFeed&) = delete;

  // The dashboard record (livestats::DashboardRecord).
  nlohmann::json DashboardRecord();
  // The dashboard stream's event of that record.
  std::string DashboardEvent();
  // The counter stream's three events for readers in `timezone`: "hourly", "monthly" and
  // "daily", in that order. An event whose series or counters cannot be had carries the data
  // "INTERNAL_SERVER_ERROR" (and the failure is logged).
  std::string CounterEvents(std::string_view timezone);

 private:
  struct Entry {
    bool filled = false;
    bool reading = false;
    int waiting = 0;
    Clock::time_point read_at;
    Clock::time_point used_at;
    std::string text;
    nlohmann::json record;
  };
  struct Copy {
    std::string text;
    nlohmann::json record;
  };

  // The entry `key` no older than max_age_, read by `read` when it is not.
  Copy Get(const std::string& key, const std::function<Copy()>& read);
  void DropUnused(Clock::time_point now);

  Copy ReadDashboard();
  Copy ReadCounters(const std::string& timezone);
  std::int64_t Now() const;

  const Sources sources_;
  const Clock::duration max_age_;
  std::mutex mu_;  // guards entries_
  std::condition_variable filled_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace korvid::web::livestats
