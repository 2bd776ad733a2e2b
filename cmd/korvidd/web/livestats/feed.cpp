/*
 * Serves shared figures from one cached copy per key. The public calls go through Get, which hands
 * out the stored copy or lets a single caller run ReadDashboard or ReadCounters with the mutex
 * released, then stores the result and wakes callers waiting for a first copy. Errors returned by
 * the stores are logged and leave default figures or error events, which are cached like good
 * ones.
 */
#include "cmd/korvidd/web/livestats/feed.h"

#include <array>
#include <utility>
#include <vector>

#include "cmd/korvidd/web/livestats/figures.h"
#include "corekit/logger/logger.h"
#include "corekit/timeutils/timeutils.h"
#include "internal/backends/archiving_stats.h"
#include "internal/backends/smtp_queue.h"
#include "internal/backends/stats.h"
#include "internal/fts/fts.h"

namespace korvid::web::livestats {

namespace {

constexpr auto kUnusedFor = std::chrono::minutes(1);
constexpr std::string_view kDashboardKey = "dashboard";

}  // namespace

LiveFeed::LiveFeed(Sources sources, Clock::duration max_age)
    : sources_(std::move(sources)), max_age_(max_age) {}

std::int64_t LiveFeed::Now() const { return sources_.now ? sources_.now() : timeutils::UnixNow(); }

LiveFeed::Copy LiveFeed::Get(const std::string& key, const std::function<Copy()>& read) {
  std::unique_lock<std::mutex> lock(mu_);
  // The reference stays valid during the unlocked read: map nodes do not move, and DropUnused
  // skips an entry being read or waited for.
  Entry& e = entries_[key];
  e.used_at = Clock::now();
  while (true) {
    // With max_age_ at 1 s and a copy read at 10.0, a call at 10.4 takes it, one at 11.0 starts a
    // read, and one at 11.1 during that read gets the old copy.
    if (e.filled && (Clock::now() - e.read_at < max_age_ || e.reading)) {
      return Copy{e.text, e.record};
    }
    if (!e.reading) break;
    ++e.waiting;
    // All keys share filled_ and a first read may throw, so a woken caller checks again and may
    // become the reader itself.
    filled_.wait(lock);
    --e.waiting;
  }
  e.reading = true;
  lock.unlock();
  Copy fresh;
  try {
    fresh = read();
  } catch (...) {
    lock.lock();
    // If this stayed set, waiters would sleep on and the key would not be read again.
    e.reading = false;
    filled_.notify_all();
    throw;
  }
  lock.lock();
  e.text = fresh.text;
  e.record = fresh.record;
  e.filled = true;
  e.reading = false;
  e.read_at = Clock::now();
  filled_.notify_all();
  // After a read of over a minute this can erase the entry just filled, so e must not be used
  // below.
  DropUnused(e.read_at);
  return fresh;
}

void LiveFeed::DropUnused(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    if (!e.reading && e.waiting == 0 && now - e.used_at > kUnusedFor) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

LiveFeed::Copy LiveFeed::ReadDashboard() {
  DashboardInputs in;
  if (sources_.smtp_queue) {
    in.smtp_queued = sources_.smtp_queue->NumQueued();
    in.smtp_parse_errors = sources_.smtp_queue->CountErrorMessages();
  }
  if (sources_.archiving_stats) {
    auto global = sources_.archiving_stats->GetGlobalArchivingStats();
    if (global) {
      in.global = *global;
    } else {
      logger::Error("[Web] Failed in getting global archiving stats: {}", global.error());
    }
  }
  if (sources_.index) {
    auto stats = sources_.index->Stats();
    if (stats) {
      in.index = *stats;
    } else {
      logger::Error("[FTS] Failed in getting index stats: {}", stats.error());
    }
  }
  nlohmann::json record = livestats::DashboardRecord(in);
  return Copy{livestats::DashboardEvent(record), std::move(record)};
}

LiveFeed::Copy LiveFeed::ReadCounters(const std::string& timezone) {
  struct Named {
    std::string_view name;
    const Series* series;
  };
  static constexpr std::array<Named, 3> kOrder = {
      Named{"hourly", &kHourly}, Named{"monthly", &kMonthly}, Named{"daily", &kDaily}};
  // One time serves all three series, so they agree even if an hour ends between the reads.
  const std::int64_t now = Now();
  std::string out;
  for (const Named& n : kOrder) {
    auto periods = GenStatsLabels(*n.series, timezone, now);
    if (!periods) {
      logger::Error("failed in generating {} stats labels: {}", n.name, periods.error());
      out += CounterEvent(n.name, kInternalServerError);
      continue;
    }
    if (!sources_.stats) {
      out += CounterEvent(n.name, kInternalServerError);
      continue;
    }
    auto counters = sources_.stats->GetStatsCounters(periods->keys);
    if (!counters) {
      logger::Error("failed in getting stats {} counters: {}", n.name, counters.error());
      out += CounterEvent(n.name, kInternalServerError);
      continue;
    }
    nlohmann::json data = GenStatsDatasets(*periods, *counters);
    // Invalid UTF-8 is replaced here; the default handler would throw and lose all three events.
    out +=
        CounterEvent(n.name, data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return Copy{std::move(out), nullptr};
}

nlohmann::json LiveFeed::DashboardRecord() {
  return Get(std::string(kDashboardKey), [this] { return ReadDashboard(); }).record;
}

std::string LiveFeed::DashboardEvent() {
  return Get(std::string(kDashboardKey), [this] { return ReadDashboard(); }).text;
}

std::string LiveFeed::CounterEvents(std::string_view timezone) {
  // The reader captures zone by reference, which works because Get calls it before returning.
  std::string zone(timezone);
  return Get("counters:" + zone, [this, &zone] { return ReadCounters(zone); }).text;
}

}  // namespace korvid::web::livestats
