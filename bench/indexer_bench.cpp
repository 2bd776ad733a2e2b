// Archiving throughput of the indexer, beside the PBKDF2 floor measured in the same run, and the
// latency from an announced enqueue to the document in the full-text document queue.
//
// The corpus: 20 KB messages of mail-like text, a third of them carrying a distinct 100 KB
// attachment. Every message costs one key derivation for its blob, every attachment one more,
// so the floor is (derivations per second on all cores) / (1 + 1/3) messages per second. The
// stores, the blob directory and the SMTP queue are real (SQLite, local disk with fsync) in a
// temporary directory; no full-text index runs, so the documents stay queued.
//
// Usage: bench_indexer [messages, default 600] [workers, default one per core]
//                      [messages in flight per worker, default the indexer's]
#include <nettle/pbkdf2.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cmd/korvidd/indexer/indexer.h"
#include "corekit/logger/logger.h"
#include "internal/db/core/core.h"
#include "internal/db/db.h"
#include "internal/db/fts_queue/fts_queue.h"
#include "internal/db/metadata/metadata.h"
#include "internal/db/smtp_queue/smtp_queue.h"
#include "internal/db/stats/archiving_stats.h"
#include "internal/db/stats/stats.h"
#include "internal/parser/parser.h"
#include "internal/storage/localfs/localfs.h"

namespace {

using namespace korvid;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSecret = "5d0b1c0e8f2a4a7b9c3d6e1f0a2b4c6d8e0f1a3b5c7d9e1f";

std::string Words(std::size_t size, std::mt19937& rng) {
  static const char* kSyllables[] = {"ba", "ce", "di", "fo", "gu", "ha", "je", "ki", "lo", "mu",
                                     "na", "pe", "ro", "su", "ta", "ve", "an", "er", "in", "on"};
  std::uniform_int_distribution<std::size_t> syl(0, std::size(kSyllables) - 1);
  std::uniform_int_distribution<int> len(1, 4);
  std::string s;
  std::size_t line = 0;
  while (s.size() < size) {
    for (int n = len(rng); n > 0; --n) s += kSyllables[syl(rng)];
    s += ' ';
    if (++line % 12 == 0) s += "\r\n";
  }
  return s;
}

std::string Message(int i, std::mt19937& rng) {
  std::string m = fmt::format(
      "From: alice{}@a.example\r\nTo: bob@b.example\r\nSubject: figures {}\r\n"
      "Date: Fri, 17 May 2024 13:45:00 +0200\r\nMessage-ID: <bench{}@a.example>\r\n"
      "MIME-Version: 1.0\r\n",
      i % 50, i, i);
  if (i % 3 != 0) return m + "Content-Type: text/plain\r\n\r\n" + Words(20000, rng);
  return m +
         "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/plain\r\n"
         "\r\n" +
         Words(20000, rng) + "\r\n--B\r\nContent-Type: text/csv\r\n" +
         fmt::format("Content-Disposition: attachment; filename=\"f{}.csv\"\r\n\r\n", i) +
         Words(100000, rng) + "\r\n--B--\r\n";
}

// Key derivations per second with `threads` threads deriving at once (one per core), so that
// the floor sees the same share of a shared machine as the indexer does.
double DerivationsPerSecond(int threads) {
  std::atomic<long> total{0};
  const auto start = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        const std::string salt = "8bytes!!";
        std::uint8_t out[48];
        long n = 0;
        while (Clock::now() - start < std::chrono::seconds(2)) {
          pbkdf2_hmac_sha256(kSecret.size(), reinterpret_cast<const std::uint8_t*>(kSecret.data()),
                             10000, salt.size(), reinterpret_cast<const std::uint8_t*>(salt.data()),
                             sizeof out, out);
          ++n;
        }
        total += n;
      });
    }
  }
  return total / std::chrono::duration<double>(Clock::now() - start).count();
}

// The document queue, noting when each HUID's document arrived.
class TimedFTSQueue : public backends::FTSDocQueueBackend {
 public:
  explicit TimedFTSQueue(backends::FTSDocQueueBackend& inner) : inner_(inner) {}
  Status Enqueue(HUID huid, std::string_view doc) override {
    auto s = inner_.Enqueue(huid, doc);
    last_ = Clock::now().time_since_epoch().count();
    count_++;
    return s;
  }
  Result<std::vector<tables::QueuedFTSDoc>> QueryPendingFTSDocs(std::int64_t id) override {
    return inner_.QueryPendingFTSDocs(id);
  }
  Status Dequeue(std::span<const std::int64_t> ids) override { return inner_.Dequeue(ids); }
  Status MarkFailed(std::int64_t id, std::string_view error) override {
    return inner_.MarkFailed(id, error);
  }
  Result<std::vector<tables::FailedFTSDoc>> QueryFailedFTSDocs(std::int64_t limit) override {
    return inner_.QueryFailedFTSDocs(limit);
  }
  Result<std::int64_t> CountPending() override { return inner_.CountPending(); }
  std::atomic<long long> last_{0};
  std::atomic<int> count_{0};

 private:
  backends::FTSDocQueueBackend& inner_;
};

// Milliseconds of one small write made durable with fsync, in `dir`: each archived message
// waits for a dozen of them (blob files and directories, and one per SQLite commit).
double FsyncMs(const std::string& dir) {
  const std::string path = dir + "/fsync-probe";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return 0;
  const auto start = Clock::now();
  for (int i = 0; i < 50; ++i) {
    std::fputs("x", f);
    std::fflush(f);
    ::fsync(fileno(f));
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / 50;
  std::fclose(f);
  std::remove(path.c_str());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 600;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int workers = argc > 2 ? std::atoi(argv[2]) : cores;
  const int in_flight = argc > 3 ? std::atoi(argv[3]) : indexer::Options{}.in_flight_per_worker;
  logger::SetDefault(logger::NewStdoutLogger({logger::WithLevel("error")}).value());

  char tmpl[] = "/tmp/bench_indexer.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/db");
  auto open = [&](const char* name) { return db::InitSQLiteDB(dir + "/db/" + name).value(); };
  auto queue = db::NewSMTPQueueStore(open("smtp_queue.db")).value();
  auto messages_db = open("messages.db");
  auto metadata = db::NewMetadataStore(open("attachments.db"), messages_db).value();
  auto fts_inner = db::NewFTSDocQueueStore(open("fts_doc_queue.db")).value();
  TimedFTSQueue fts_queue(*fts_inner);
  auto stats_db = open("stats.db");
  auto stats = db::NewStatsStore(stats_db).value();
  auto archiving = db::NewArchivingStatsStore(stats_db).value();
  setenv("KORVID_ADMIN_PASSWORD", "bench-admin-password", 1);
  db::core::CoreOptions co;
  co.db_path = dir + "/db/settings.db";
  co.initial_admin_password_file = dir + "/initial_admin_password";
  auto core = db::core::CoreDB::Open(co).value();
  (void)core->HostedEmailDomainCreate("a.example");
  storage::localfs::LocalFS local(dir + "/archive");

  indexer::Deps d;
  d.queue = queue.get();
  d.metadata = metadata.get();
  d.fts_queue = &fts_queue;
  d.stats = stats.get();
  d.archiving_stats = archiving.get();
  d.core = core.get();
  d.storage = &local;
  auto idx = indexer::Indexer::New({.secret_key = std::string(kSecret),
                                    .num_workers = workers,
                                    .in_flight_per_worker = in_flight},
                                   std::move(d))
                 .value();

  std::printf(
      "corpus: %d messages of 20 KB, a third with a 100 KB attachment; %d workers (%d messages "
      "in flight), %d cores\n",
      total, workers, idx->PoolSize(), cores);
  std::mt19937 rng(42);
  for (int i = 0; i < total; ++i) {
    const std::string raw = Message(i, rng);
    auto h = parser::ParseJustHeaders(raw).value();
    (void)queue->EnqueueMessage(h.HUID, raw, raw.size());
  }

  const double floor = DerivationsPerSecond(cores) / (1.0 + 1.0 / 3.0);
  // The figure earlier runs printed: one thread's rate times the cores (ignores what else the
  // machine runs on the other cores).
  const double floor_one = DerivationsPerSecond(1) * cores / (1.0 + 1.0 / 3.0);

  auto start = Clock::now();
  idx->Start();
  while (fts_queue.count_ < total) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = total / seconds;
  std::printf("%-44s %10.1f msg/s\n", "archived (indexer, all stores, fsync)", rate);
  std::printf("%-44s %10.1f msg/s\n", "PBKDF2 floor (derivations only, all cores)", floor);
  std::printf("%-44s %10.2f\n", "ratio archived / floor", rate / floor);
  std::printf("%-44s %10.1f msg/s (ratio %.2f)\n", "PBKDF2 floor, one thread x cores", floor_one,
              rate / floor_one);
  std::printf("%-44s %10.2f ms\n", "one fsync on this disk", FsyncMs(dir));

  // Latency on an idle indexer: an enqueue announced as SMTP intake announces it, until the
  // document is in the document queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    const std::string raw = Message(total + 1 + 3 * i + 1, rng);  // no attachment
    auto h = parser::ParseJustHeaders(raw).value();
    const int before = fts_queue.count_;
    const auto t0 = Clock::now();
    (void)queue->EnqueueMessage(h.HUID, raw, raw.size());
    idx->NotifySMTPQueue();
    while (fts_queue.count_ == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto t1 = Clock::time_point(Clock::duration(fts_queue.last_.load()));
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s %10.1f ms (max %.1f ms)\n", "enqueue to document queued, median",
              ms[ms.size() / 2], ms.back());
  idx->Stop();
  idx.reset();
  db::CloseSqliteDBs();
  std::filesystem::remove_all(dir);
  return 0;
}
