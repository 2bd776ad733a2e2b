#include "cmd/korvidd/indexer/indexer.h"

#include <algorithm>
#include <limits>
#include <atomic>
#include <cmath>
#include <map>
#include <utility>

#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "corekit/workers/worker_pool.h"
#include "internal/backends/stores.h"
#include "internal/fts/fts.h"

namespace korvid::indexer {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// "10s", "30s": how the loops name their sleeps in log lines.
std::string SleepText(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// A batch that failed this many times in a row is indexed one document at a time.
constexpr int kBatchFailuresBeforeSingles = 2;

// Indexes the documents of a batch that failed as a whole one at a time, so that a document the
// index never takes cannot hold back the others. `ids` are the queue ids of the batch's
// documents by HUID text. Each document that fails on its own leaves the queue for the failed
// list; the ids of the indexed ones are added to `done`. When several documents were tried and
// none went in, the index itself is failing: nothing is marked and false is returned, so that
// the whole batch waits in the queue.
bool IndexOneByOne(fts::FTS& index, backends::FTSDocQueueBackend& queue, const fts::DocMap& batch,
                   const std::map<std::string, std::int64_t>& ids,
                   std::vector<std::int64_t>& done) {
  std::vector<std::pair<std::string, Error>> failed;
  for (const auto& [huid, doc] : batch) {
    fts::DocMap one;
    one.emplace(huid, doc);
    if (auto s = index.BatchUpdate(one); !s) {
      failed.emplace_back(huid, s.error());
      continue;
    }
    done.push_back(ids.at(huid));
  }
  if (done.empty() && failed.size() > 1) return false;
  for (const auto& [huid, error] : failed) {
    logger::Error("[FTS] Failed in indexing doc on its own, removed from the queue: {}, {}",
                  logger::Esc{huid}, error);
    if (auto s = queue.MarkFailed(ids.at(huid), error.message()); !s) {
      logger::Error("[FTS] Failed in marking doc failed: {}, {}", logger::Esc{huid}, s.error());
    }
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<Indexer>> Indexer::New(Options options, Deps deps) {
  if (options.secret_key.empty()) return Fail("secret key is empty");
  if (!deps.queue) return Fail("no smtp queue");
  if (!deps.metadata) return Fail("no metadata store");
  if (!deps.fts_queue) return Fail("no fts doc queue");
  if (!deps.stats || !deps.archiving_stats) return Fail("no statistics store");
  if (!deps.core) return Fail("no core database");
  if (!deps.storage) return Fail("no blob storage");
  int workers = options.num_workers;
  if (workers <= 0) workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int pool = workers * std::clamp(options.in_flight_per_worker, 1, 64);
  return std::unique_ptr<Indexer>(new Indexer(std::move(options), std::move(deps), workers, pool));
}

Indexer::Indexer(Options options, Deps deps, int num_workers, int pool_size)
    : options_(std::move(options)),
      deps_(std::move(deps)),
      num_workers_(num_workers),
      pool_size_(pool_size),
      cpu_slots_(num_workers) {}

Indexer::~Indexer() { Stop(); }

void Indexer::Start() {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (running_) return;
  logger::Info("[Indexer] Starting with {} workers.", num_workers_);
  pool_ = std::make_shared<WorkerPool>(static_cast<std::size_t>(pool_size_), kWorkerNice,
                                       "korvid-archive");
  smtp_loop_ = std::jthread([this, pool = pool_](std::stop_token stop) { SMTPLoop(stop, *pool); });
  if (deps_.index) {
    fts_loop_ = std::jthread([this](std::stop_token stop) { FTSLoop(stop); });
  } else {
    logger::Warn("[Indexer] No full-text index: documents stay in the queue.");
  }
  digest_loop_ = std::jthread([this](std::stop_token stop) { DigestLoop(stop); });
  std::lock_guard lock(wake_mu_);
  running_ = true;
  stopping_ = false;
}

void Indexer::Stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    std::lock_guard lock(wake_mu_);
    if (!running_) return;
  }
  smtp_loop_.request_stop();
  fts_loop_.request_stop();
  digest_loop_.request_stop();
  {
    std::lock_guard lock(wake_mu_);
    stopping_ = true;
  }
  wake_cv_.notify_all();
  // Stopping the pool first releases a loop that waits for a free worker; the workers finish
  // the messages they hold.
  pool_->Stop();
  if (smtp_loop_.joinable()) smtp_loop_.join();
  if (fts_loop_.joinable()) fts_loop_.join();
  if (digest_loop_.joinable()) digest_loop_.join();
  pool_.reset();
  std::lock_guard lock(wake_mu_);
  running_ = false;
}

bool Indexer::IsRunning() const {
  std::lock_guard lock(wake_mu_);
  return running_;
}

void Indexer::ResetSMTPLastQueueID() {
  {
    std::lock_guard lock(mu_);
    reset_last_queue_id_ = true;
  }
  NotifySMTPQueue();
}

void Indexer::NotifySMTPQueue() {
  {
    std::lock_guard lock(wake_mu_);
    smtp_wake_ = true;
  }
  wake_cv_.notify_all();
}

void Indexer::NotifyFTSQueue() {
  {
    std::lock_guard lock(wake_mu_);
    fts_wake_ = true;
  }
  wake_cv_.notify_all();
}

void Indexer::Sleep(std::stop_token stop, milliseconds d, bool* wake) {
  std::unique_lock lock(wake_mu_);
  wake_cv_.wait_for(lock, stop, d, [&] { return *wake; });
  *wake = false;
}

void Indexer::SleepUntil(std::stop_token stop, Clock::time_point t) {
  std::unique_lock lock(wake_mu_);
  wake_cv_.wait_until(lock, stop, t, [] { return false; });
}

void Indexer::SMTPLoop(std::stop_token stop, WorkerPool& pool) {
  while (!stop.stop_requested()) {
    const milliseconds wait = ScanSMTPQueue(stop, pool);
    if (wait.count() > 0) Sleep(stop, wait, &smtp_wake_);
  }
}

milliseconds Indexer::ScanSMTPQueue(std::stop_token stop, WorkerPool& pool) {
  std::int64_t after = 0;
  {
    std::lock_guard lock(mu_);
    after = smtp_last_queue_id_;
  }
  auto rows = deps_.queue->QueryPendingMessages(after, pool_size_);
  if (!rows) {
    logger::Error("Failed in querying smtp queue: {}", rows.error());
    return options_.smtp_idle_wait;
  }
  if (rows->empty()) {
    logger::Debug("[SMTP] Queue is empty. Sleep {}.", SleepText(options_.smtp_idle_wait));
    std::lock_guard lock(mu_);
    // With no row in the workers' hands, nothing behind the position is pending unless it was
    // made pending again, possibly by another process (korvidctl queue retry) that cannot call
    // ResetSMTPLastQueueID: the next scan starts from the beginning. A row still being archived
    // is pending too, so the position stays while any is.
    if (reset_last_queue_id_ || smtp_in_flight_.load() == 0) {
      smtp_last_queue_id_ = 0;
      reset_last_queue_id_ = false;
    }
    return options_.smtp_idle_wait;
  }
  for (const auto& row : *rows) {
    if (stop.stop_requested() || pool.Stopped()) return milliseconds(0);
    smtp_in_flight_.fetch_add(1);
    const bool handed = pool.Submit([this, &pool, row] {
      logger::Debug("Pool|SMTP: Submitting: {}, Running: {}, Waiting: {}", logger::Esc{row.HUIDStr},
                    pool.Running(), 0);
      (void)ParseMail(row.ID, row.HUIDStr, row.Owner, row.Size, row.CreatedAt);
      smtp_in_flight_.fetch_sub(1);
    });
    if (!handed) {
      smtp_in_flight_.fetch_sub(1);
      return milliseconds(0);
    }
  }
  std::lock_guard lock(mu_);
  if (reset_last_queue_id_) {
    smtp_last_queue_id_ = 0;
    reset_last_queue_id_ = false;
  } else {
    smtp_last_queue_id_ = rows->back().ID;
  }
  return milliseconds(0);
}

void Indexer::FTSLoop(std::stop_token stop) {
  // Indexing is background work like archiving: it shares the CPU with the workers and yields
  // it to SMTP clients.
  workers::NameThread("korvid-fts");
  workers::LowerThreadPriority(kWorkerNice);
  while (!stop.stop_requested()) {
    const auto scanned = Clock::now();
    const milliseconds wait = ScanFTSQueue();
    if (wait.count() == 0) continue;
    const bool partial = fts_partial_batch_;
    Sleep(stop, wait, &fts_wake_);
    // Woken by a new document soon after a partial batch: let the flow gather first.
    if (partial) SleepUntil(stop, scanned + options_.fts_gather_window);
  }
}

milliseconds Indexer::ScanFTSQueue() {
  fts_partial_batch_ = false;
  auto rows = deps_.fts_queue->QueryPendingFTSDocs(fts_last_queue_id_);
  if (!rows) {
    logger::Error("[FTS] Failed in querying doc queue: {}. Sleep {}.", rows.error(),
                  SleepText(options_.fts_idle_wait));
    return options_.fts_idle_wait;
  }
  if (rows->empty()) {
    logger::Debug("[FTS] Queue is empty. Sleep {}.", SleepText(options_.fts_idle_wait));
    return options_.fts_idle_wait;
  }
  fts::DocMap batch;
  std::map<std::string, std::int64_t> ids;  // queue id of each document in the batch
  for (const auto& row : *rows) {
    try {
      batch[row.HUIDStr] = fts::Doc::parse(row.Doc);
      ids[row.HUIDStr] = row.ID;
    } catch (const std::exception& e) {
      // Left in the queue: tried again after the next restart.
      logger::Error("[FTS] Failed in unmarshaling doc: {}, {}", logger::Esc{row.HUIDStr}, e.what());
    }
  }
  const auto start = Clock::now();
  std::vector<std::int64_t> done;
  if (auto s = deps_.index->BatchUpdate(batch); s) {
    fts_failed_batches_ = 0;
    for (const auto& [huid, id] : ids) done.push_back(id);
  } else if (++fts_failed_batches_ < kBatchFailuresBeforeSingles) {
    // The position stays before the batch, so the same documents are tried again after the
    // wait instead of waiting for a restart.
    logger::Error("[FTS] Failed in batch updating docs: {}", s.error());
    return options_.fts_idle_wait;
  } else {
    logger::Error("[FTS] Failed in batch updating docs: {}. Indexing them one by one.", s.error());
    fts_failed_batches_ = 0;
    if (!IndexOneByOne(*deps_.index, *deps_.fts_queue, batch, ids, done)) {
      logger::Error("[FTS] Failed in indexing any doc of the batch on its own.");
      return options_.fts_idle_wait;
    }
  }
  fts_last_queue_id_ = rows->back().ID;
  logger::Info("[FTS] Indexed {} messages in {}ms.", rows->size(),
               std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
  if (!done.empty()) {
    if (auto s = deps_.fts_queue->Dequeue(done); !s) {
      logger::Error("[FTS] Failed in dequeuing docs: {}.", s.error());
    }
  }
  if (static_cast<std::int64_t>(rows->size()) >= backends::kFTSDocQueueBatchSize) {
    return milliseconds(0);
  }
  fts_partial_batch_ = true;
  logger::Debug("[FTS] Queue is empty. Sleep {}.", SleepText(options_.fts_partial_wait));
  return options_.fts_partial_wait;
}

// ---- Formatting helpers ----

std::string FormatSize(std::int64_t bytes) { return strings::FormatSignedIEC(bytes); }

std::int32_t DateHeaderOffset(std::string_view date) {
  // Drop trailing comments such as "(CEST)".
  while (true) {
    while (!date.empty() && (date.back() == ' ' || date.back() == '\t')) date.remove_suffix(1);
    if (date.empty() || date.back() != ')') break;
    const auto open = date.rfind('(');
    if (open == std::string_view::npos) break;
    date = date.substr(0, open);
  }
  const auto space = date.find_last_of(" \t");
  const std::string_view zone = space == std::string_view::npos ? date : date.substr(space + 1);
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
      std::all_of(zone.begin() + 1, zone.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int hh = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int mm = (zone[3] - '0') * 10 + (zone[4] - '0');
    if (hh > 23 || mm > 59) return 0;
    const int seconds = hh * 3600 + mm * 60;
    return zone[0] == '-' ? -seconds : seconds;
  }
  struct Named {
    std::string_view name;
    int hours;
  };
  static constexpr Named kZones[] = {{"UT", 0},   {"UTC", 0},  {"GMT", 0},  {"Z", 0},
                                     {"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
                                     {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  for (const Named& z : kZones) {
    if (z.name.size() != zone.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < zone.size(); ++i) {
      same = same && (zone[i] == z.name[i] || zone[i] == z.name[i] + ('a' - 'A'));
    }
    if (same) return z.hours * 3600;
  }
  return 0;
}

}  // namespace korvid::indexer
