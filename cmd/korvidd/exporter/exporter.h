// Exporter: turns export requests (rows of the core store's `exports` table, filed by the search
// page) into tar archives of the rebuilt messages, one request at a time, oldest first, and
// removes expired archives once a day.
//
// An export runs its search once, as one ordered list of message identifiers (oldest first),
// not page by page; several workers rebuild messages from storage while the exporting thread
// writes them into the archive in that order, holding at most a small window of messages in
// memory. Progress is written to the row every 50 messages. A failed or aborted export leaves
// no file behind; a finished one has its archive closed and synced before the row says so.
//
//   Exporter exporter(deps, options);
//   exporter.Start();                    // queue loop and expiry loop
//   ...
//   exporter.Stop();                     // at once: a running export ends at its next message
//
// Thread-safety: Start and Stop are called by the daemon; the Control methods from any thread
// (web requests), concurrently with the loops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "cmd/korvidd/exporter/control.h"
#include "internal/db/tables/core_tables.h"

namespace korvid::backends {
class CoreBackend;
class EventBackend;
}  // namespace korvid::backends
namespace korvid::fts {
class Searcher;
}
namespace korvid::rebuild {
class ArchiveReader;
}

namespace korvid::exporter {

struct Deps {
  backends::CoreBackend* core = nullptr;
  backends::EventBackend* events = nullptr;
  fts::Searcher* searcher = nullptr;
  rebuild::ArchiveReader* archive = nullptr;
};

struct Options {
  std::string export_dir;
  // Messages rebuilt at once; 0: one per core, at least two.
  unsigned workers = 0;
  // The pause of the queue loop when nothing is pending (a new request wakes it at once).
  std::chrono::milliseconds idle = std::chrono::seconds(15);
  // The pause between expiry passes; the first pass runs one pause after Start.
  std::chrono::milliseconds expiry_every = std::chrono::hours(24);
  // The time in Unix seconds, for entries' modification times and logs (tests move it).
  std::function<std::int64_t()> now{};
};

// The archive's name: the requester with everything outside [a-z0-9._@+-] replaced by "_", a
// dash, the id and ".tar" ("ann@example.com-12.tar"); never a path of its own.
std::string TarFileName(std::string_view requester, std::int64_t id);

class Exporter final : public Control {
 public:
  Exporter(Deps deps, Options options);
  ~Exporter() override;
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  void Start();
  void Stop();

  std::string TarPath(std::string_view requester, std::int64_t id) const override;
  void Wake() override;
  Status DeleteExport(std::int64_t id, std::string_view requester) override;

  // One expiry pass: removes the archive and row of every expired export (the row stays when
  // its archive cannot be removed).
  void RemoveExpired();

 private:
  struct Running {
    bool cancelled = false;  // guarded by mu_
    bool done = false;       // guarded by mu_
  };

  void QueueLoop(std::stop_token stop);
  void ExpiryLoop(std::stop_token stop);
  // Handles one pending row; false when the queue should pause.
  bool RunOne(const tables::Export& row, std::stop_token stop);
  // Writes the archive of `row`; the error text is what the row is marked failed with.
  Status WriteArchive(const tables::Export& row, const std::vector<std::string>& huids,
                      const std::string& path, const std::shared_ptr<Running>& running,
                      std::stop_token stop, std::int64_t* exported,
                      std::vector<std::string>* errors);
  void MarkFailed(const tables::Export& row, std::string_view error);
  void LogEvent(std::string_view requester, std::string_view event, std::string_view content);
  bool Cancelled(const std::shared_ptr<Running>& running);
  std::int64_t Now() const;

  Deps deps_;
  Options options_;

  std::mutex mu_;                   // guards last_id_, running_, deleted_, woken_
  std::condition_variable_any cv_;  // wakes the loops, and DeleteExport when an export ends
  std::int64_t last_id_ = 0;
  std::map<std::int64_t, std::shared_ptr<Running>> running_;
  std::set<std::int64_t> deleted_;
  bool woken_ = false;

  std::jthread queue_;
  std::jthread expiry_;
};

}  // namespace korvid::exporter
