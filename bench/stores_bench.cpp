// The store work of SMTP intake per accepted message: the two duplicate checks (metadata and
// SMTP queue), the enqueue of a 20 KB message, one SMTP event and the counters. Prints
// messages per second with 1 and 20 concurrent callers, beside the floor measured in the same
// run: single-row commits per second on a database with the same pragmas (each commit is one
// synchronous disk flush, which is what bounds every store write).
//
//   bench_stores [directory] [seconds per run]
//
// The directory must lie on the disk to be measured (not tmpfs); default: a fresh directory
// under the current one.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/event/event.h"
#include "internal/db/metadata/metadata.h"
#include "internal/db/smtp_queue/smtp_queue.h"
#include "internal/db/stats/stats.h"

namespace {

using namespace korvid;
using Clock = std::chrono::steady_clock;

struct Stores {
  std::unique_ptr<backends::MetadataBackend> metadata;
  std::unique_ptr<backends::SMTPQueueBackend> queue;
  std::unique_ptr<backends::EventBackend> events;
  std::unique_ptr<backends::StatsBackend> stats;
};

template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

Stores OpenStores(const std::string& dir) {
  auto open = [&](const char* name) { return Must(db::InitSQLiteDB(dir + "/" + name), "open"); };
  Stores s;
  s.metadata = Must(db::NewMetadataStore(open("attachments.db"), open("messages.db")), "metadata");
  s.queue = Must(db::NewSMTPQueueStore(open("smtp_queue.db")), "smtp queue");
  s.events = Must(db::NewEventStore(open("events.db")), "events");
  s.stats = Must(db::NewStatsStore(open("stats.db")), "stats");
  return s;
}

// Runs `op(i)` from `callers` threads for about `seconds`; returns operations per second.
template <typename Op>
double Run(int callers, double seconds, Op op) {
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> stop{false};
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) op(next.fetch_add(1));
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(next.load()) / elapsed;
}

std::string Message20K(std::uint64_t n) {
  std::string m = "From: alice@example.com\r\nTo: bob@example.com\r\nSubject: bench " +
                  std::to_string(n) + "\r\nMessage-ID: <" + std::to_string(n) +
                  "@example.com>\r\n\r\n";
  while (m.size() < 20 * 1024) m += "Lorem ipsum dolor sit amet, consectetur adipiscing elit.\r\n";
  m.resize(20 * 1024);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "bench_stores.tmp";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  dir = std::filesystem::absolute(dir).string();

  Stores stores = OpenStores(dir);
  auto floor_db = Must(db::InitSQLiteDB(dir + "/floor.db"), "floor");
  {
    auto conn = floor_db->Acquire();
    (void)conn.Exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v INTEGER) STRICT");
  }
  const std::string body = Message20K(0);
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> huid_base{1000000};

  std::printf("store work of SMTP intake per 20 KB message, %s, %.0f s per run\n", dir.c_str(),
              seconds);
  std::printf("%8s %14s %18s %8s\n", "callers", "messages/s", "floor commits/s", "ratio");
  for (int callers : {1, 20}) {
    const double floor = Run(callers, seconds, [&](std::uint64_t i) {
      auto conn = floor_db->Acquire();
      auto stmt = conn.PrepareCached("INSERT INTO t (v) VALUES (?)");
      if (!stmt || !stmt->BindAll(static_cast<std::int64_t>(i)) || !stmt->Exec()) errors++;
    });

    const std::uint64_t base = huid_base.fetch_add(100000000);
    const double rate = Run(callers, seconds, [&](std::uint64_t i) {
      const HUID huid(base + i);
      auto archived = stores.metadata->HasMessage(huid);
      auto queued = stores.queue->HasMessage(huid);
      if (!archived || !queued || *archived || *queued) {
        errors++;
        return;
      }
      auto dup = stores.queue->EnqueueMessage(huid, body, body.size());
      if (!dup || *dup) errors++;
      tables::SMTPEvent event{.IP = "192.0.2.1",
                              .Reply = "accepted",
                              .HUID = huid.String(),
                              .MessageID = "<" + huid.String() + "@example.com>"};
      stores.events->LogSMTPEvent(event);
      stores.stats->IncreaseNumQueued(backends::StatsTime::NowUTC());
    });
    std::printf("%8d %14.0f %18.0f %8.2f\n", callers, rate, floor, rate / floor);
  }
  if (errors) std::printf("errors: %llu\n", static_cast<unsigned long long>(errors.load()));
  stores = Stores{};
  db::CloseSqliteDBs();
  std::filesystem::remove_all(dir);
  return errors ? 1 : 0;
}
