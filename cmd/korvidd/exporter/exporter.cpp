/*
 * Turns pending export rows into tar archives on one thread and clears expired ones on another.
 * QueueLoop fetches a row, RunOne searches, records the outcome and cleans up, and WriteArchive
 * fills the file with the help of short-lived worker threads. Web threads meet the loops only
 * through the state under mu_: DeleteExport either flags an entry of running_ and waits for its
 * end, or leaves the id in deleted_ for RunOne to find. WriteArchive has a second mutex of its own
 * for its workers, and the two are never held together.
 */
#include "cmd/korvidd/exporter/exporter.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "cmd/korvidd/exporter/tar_writer.h"
#include "corekit/logger/logger.h"
#include "corekit/timeutils/timeutils.h"
#include "internal/backends/core.h"
#include "internal/backends/event.h"
#include "internal/forms/search_form.h"
#include "internal/fts/searcher.h"
#include "internal/rebuild/rebuild.h"

namespace korvid::exporter {

namespace fs = std::filesystem;
using logger::Esc;

namespace {

// Fixed words stored as the row's error, where the other failures store a sentence.
constexpr std::string_view kSearchNoMatch = "SEARCH_NO_MATCH";
constexpr std::string_view kAborted = "ABORTED";
constexpr int kEntryMode = 0755;
constexpr std::int64_t kProgressEvery = 50;

bool Allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '@' ||
         c == '+' || c == '-';
}

std::string CleanRequester(std::string_view requester) {
  std::string out;
  out.reserve(requester.size());
  for (char c : requester) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    out.push_back(Allowed(lower) ? lower : '_');
  }
  // "." and ".." alone are names of directories, not of files.
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

// Removes `path` if it is there; the error text when it is there and cannot be removed.
std::optional<std::string> RemoveIfThere(const std::string& path) {
  // The error_code form does not throw; an exception leaving a loop's thread would end the
  // process. A missing file counts as success, so callers need not check first.
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return ec.message();
  return std::nullopt;
}

}  // namespace

std::string TarFileName(std::string_view requester, std::int64_t id) {
  return fmt::format("{}-{}.tar", CleanRequester(requester), id);
}

Exporter::Exporter(Deps deps, Options options) : deps_(deps), options_(std::move(options)) {
  // A count set by the caller is taken as it is. Otherwise 16 cores give 8 workers, and an unknown
  // core count, reported as 0, gives 2.
  if (options_.workers == 0) {
    options_.workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  }
}

Exporter::~Exporter() { Stop(); }

void Exporter::Start() {
  // A second call while the loops run does nothing; assigning to a running jthread would stop and
  // join it first.
  if (queue_.joinable()) return;
  std::error_code ec;
  fs::create_directories(options_.export_dir, ec);
  if (ec)
    logger::Error("Failed in creating export directory: {}, {}", options_.export_dir, ec.message());
  queue_ = std::jthread([this](std::stop_token st) { QueueLoop(st); });
  expiry_ = std::jthread([this](std::stop_token st) { ExpiryLoop(st); });
}

void Exporter::Stop() {
  queue_.request_stop();
  expiry_.request_stop();
  {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // The joins come after mu_ is released, because both loops need it on their way out.
  if (queue_.joinable()) queue_.join();
  if (expiry_.joinable()) expiry_.join();
}

std::int64_t Exporter::Now() const { return options_.now ? options_.now() : timeutils::UnixNow(); }

std::string Exporter::TarPath(std::string_view requester, std::int64_t id) const {
  return (fs::path(options_.export_dir) / TarFileName(requester, id)).string();
}

void Exporter::Wake() {
  std::lock_guard lock(mu_);
  // The flag keeps a wake-up that arrives while the queue loop is busy; a notification alone would
  // be lost when nobody is waiting.
  woken_ = true;
  cv_.notify_all();
}

void Exporter::LogEvent(std::string_view requester, std::string_view event,
                        std::string_view content) {
  // The event store is optional; the core store is used without such a check.
  if (!deps_.events) return;
  backends::Event e;
  e.Event = std::string(event);
  e.Account = std::string(requester);
  e.Content = std::string(content);
  deps_.events->LogEvent(e);
}

void Exporter::MarkFailed(const tables::Export& row, std::string_view error) {
  LogEvent(row.Requester, "export_failed", error);
  deps_.core->MarkExportAsFailed(row.ID, error);
}

// Takes mu_, which is not recursive, so the caller must not hold it.
bool Exporter::Cancelled(const std::shared_ptr<Running>& running) {
  std::lock_guard lock(mu_);
  return running->cancelled;
}

Status Exporter::DeleteExport(std::int64_t id, std::string_view requester) {
  std::unique_lock lock(mu_);
  auto it = running_.find(id);
  if (it != running_.end()) {
    // A copy of the pointer, because RunOne erases the map entry before this thread wakes; the
    // flags must outlive it.
    std::shared_ptr<Running> running = it->second;
    running->cancelled = true;
    cv_.notify_all();
    // The export ends at its next message and closes (and removes) its archive first.
    cv_.wait(lock, [&] { return running->done; });
  } else {
    deleted_.insert(id);
  }
  // File and database work runs without mu_, so a slow disk does not hold up the loops or other
  // requests.
  lock.unlock();
  const std::string path = TarPath(requester, id);
  if (auto error = RemoveIfThere(path)) {
    logger::Error("Failed in removing exported tar file: {}, {}", path, *error);
  }
  if (auto st = deps_.core->RemoveExports({id}); !st) {
    logger::Error("Failed in removing SQL record of export: id={}, {}", id, st.error());
    return st;
  }
  return Ok();
}

void Exporter::QueueLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::int64_t after = 0;
    {
      std::lock_guard lock(mu_);
      after = last_id_;
      // Cleared before the query, not after: a Wake that comes during the query then leaves the
      // flag set, and the wait below returns at once instead of sleeping over the new request.
      woken_ = false;
    }
    auto row = deps_.core->QueryPendingExport(after);
    // Stays true when the query fails or finds nothing, so a failing store is asked again only
    // after the pause or a Wake.
    bool pause = true;
    if (!row) {
      logger::Error("Failed in querying pending export: {}", row.error());
    } else if (*row) {
      {
        std::lock_guard lock(mu_);
        // Moved on before the export runs, so a row that fails is not the starting point again.
        // The erase below spares this row's own id, which RunOne has yet to check: at 12, ids up
        // to 11 go and 12 stays.
        last_id_ = (*row)->ID;
        // Deletions of rows the loop has passed can no longer race with it.
        deleted_.erase(deleted_.begin(), deleted_.upper_bound(last_id_ - 1));
      }
      pause = !RunOne(**row, stop);
    }
    if (!pause) continue;
    logger::Debug("[EXPORTER] Queue is empty. Sleep {}s.",
                  std::chrono::duration_cast<std::chrono::seconds>(options_.idle).count());
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, options_.idle, [&] { return woken_; });
  }
}

bool Exporter::RunOne(const tables::Export& row, std::stop_token stop) {
  auto form = forms::SearchForm::FromJSONText(row.SearchParams);
  if (!form) {
    MarkFailed(row, fmt::format("failed in parsing search parameters of export: {}", form.error()));
    return false;
  }
  // Overrides whatever paging and order the saved search had; the archive follows the order of the
  // resulting list.
  form->Page = 1;
  form->Limit = 50;
  form->SortByDateAsc = true;
  const std::string owner = deps_.core->AccountIsAnAuditor(row.Requester) ? "" : row.Requester;
  const std::string path = TarPath(row.Requester, row.ID);
  // Done before the search, so an archive left by an interrupted run is gone even if this attempt
  // ends early.
  if (auto error = RemoveIfThere(path)) {
    MarkFailed(
        row, fmt::format("failed in removing existing exported file before exporting: {}, {}", path,
                         *error));
    return false;
  }
  auto huids = deps_.searcher->MatchedHUIDs(owner, *form);
  if (!huids) {
    MarkFailed(row, fmt::format("failed in counting matched messages in FTS: {}", huids.error()));
    return false;
  }
  if (huids->empty()) {
    MarkFailed(row, kSearchNoMatch);
    // An empty result is a normal outcome, so the queue goes straight to the next row; the
    // failures above make it pause.
    return true;
  }
  const auto total = static_cast<std::int64_t>(huids->size());
  deps_.core->UpdateExportTotal(row.ID, huids->size());

  auto running = std::make_shared<Running>();
  {
    // The check of deleted_ and the entry in running_ share one lock. Between two separate locks a
    // deletion could find nothing running and leave its id too late to be seen.
    std::lock_guard lock(mu_);
    if (deleted_.erase(row.ID) > 0) return true;  // deleted before it could start
    running_[row.ID] = running;
  }
  std::int64_t exported = 0;
  std::vector<std::string> errors;
  Status st = WriteArchive(row, *huids, path, running, stop, &exported, &errors);
  const bool aborted = Cancelled(running);
  // A cancel or shutdown that arrives after the last message still discards the complete archive.
  // On shutdown alone the row is left unmarked, even if writing failed too, so it stays pending.
  if (!st || aborted || stop.stop_requested()) {
    // No partial archive stays behind; an export stopped by the shutdown runs again after the
    // next start.
    if (auto error = RemoveIfThere(path)) {
      logger::Error("Failed in removing exported tar file: {}, {}", path, *error);
    }
    if (aborted) {
      MarkFailed(row, kAborted);
    } else if (!st && !stop.stop_requested()) {
      MarkFailed(row, st.error().message());
    }
  } else {
    // On error file_size returns the largest unsigned value, which the cast would turn into -1;
    // the row gets 0 instead.
    std::error_code ec;
    const auto size = static_cast<std::int64_t>(fs::file_size(path, ec));
    const std::string summary =
        exported == total
            ? fmt::format("Total: {}, Exported: {}", total, exported)
            : fmt::format("Total: {}, Exported: {} ({} failed)", total, exported, total - exported);
    forms::SearchForm criteria = *form;
    criteria.ResetInternalAttrs();
    logger::Info("Export completed. Requester={}, SearchForm={}, Total={}, Exported={}.",
                 Esc{row.Requester}, criteria.JSON(), total, exported);
    LogEvent(row.Requester, "export_completed", summary);
    deps_.core->MarkExportAsSucceed(row.ID, ec ? 0 : size, errors);
  }
  {
    // Comes last: once done is set, DeleteExport removes the file and the row, so the archive must
    // be closed and the row's final mark written by then.
    std::lock_guard lock(mu_);
    running->done = true;
    running_.erase(row.ID);
    cv_.notify_all();
  }
  return true;
}

Status Exporter::WriteArchive(const tables::Export& row, const std::vector<std::string>& huids,
                              const std::string& path, const std::shared_ptr<Running>& running,
                              std::stop_token stop, std::int64_t* exported,
                              std::vector<std::string>* errors) {
  auto tar = TarWriter::Create(path);
  if (!tar) return Fail("failed in creating tar file: {}", tar.error());
  const std::string dir = fmt::format("{}-{}", CleanRequester(row.Requester), row.ID);
  if (auto st = (*tar)->AddDirectory(dir, kEntryMode, Now()); !st) {
    return Fail("failed in adding directory in tar file: {}", st.error());
  }

  // Workers rebuild messages ahead of the writer, at most `window` of them, each into the slot
  // of its position; the writer takes them in order.
  const std::size_t n = huids.size();
  // With 4 workers the window is 8. Position 8 shares slot 0 with position 0, and no worker may
  // claim it until the writer has emptied that slot and set written to 1.
  const std::size_t window = 2 * static_cast<std::size_t>(options_.workers);
  struct Slot {
    bool ready = false;
    Result<std::string> message = std::string();
  };
  std::vector<Slot> slots(window);
  std::mutex pm;  // guards slots, next, written, quit
  std::condition_variable pcv;
  std::size_t next = 0, written = 0;
  bool quit = false;

  auto work = [&] {
    while (true) {
      std::size_t i = 0;
      {
        std::unique_lock lock(pm);
        pcv.wait(lock, [&] { return quit || next >= n || next < written + window; });
        if (quit || next >= n) return;
        i = next++;
      }
      // An unreadable identifier becomes a failed message like any other, so the export goes on.
      // The rebuild runs outside pm, which is what lets the workers run in parallel.
      auto [huid, ok] = StringToHUID(huids[i]);
      Result<std::string> message =
          ok ? deps_.archive->Message(huid) : Fail("invalid HUID in the index");
      std::lock_guard lock(pm);
      slots[i % window].message = std::move(message);
      slots[i % window].ready = true;
      pcv.notify_all();
    }
  };
  std::vector<std::jthread> workers;
  for (unsigned w = 0; w < options_.workers && w < n; ++w) workers.emplace_back(work);
  // Must run before every return once workers exist. Without quit, a worker waiting for room in
  // the window would never end and its join would hang. The join is outside pm because the workers
  // need that lock to leave.
  auto finish = [&] {
    {
      std::lock_guard lock(pm);
      quit = true;
      pcv.notify_all();
    }
    workers.clear();
  };

  for (std::size_t i = 0; i < n; ++i) {
    // Looked at once per message, so a cancel waits for the message in hand. Both causes return
    // the same error; RunOne tells them apart.
    if (Cancelled(running) || stop.stop_requested()) {
      finish();
      return Fail(std::string(kAborted));
    }
    Result<std::string> message = std::string();
    {
      std::unique_lock lock(pm);
      // Cannot wait forever: position i equals written here, so it is always inside the window and
      // some worker fills its slot, with an error if need be.
      pcv.wait(lock, [&] { return slots[i % window].ready; });
      message = std::move(slots[i % window].message);
      slots[i % window] = Slot{};
      written = i + 1;
      pcv.notify_all();
    }
    const std::string& huid = huids[i];
    if (!message) {
      logger::Error("Failed in exporting email: huid={}, err={}", huid, message.error());
      errors->push_back(fmt::format("huid={}; err={}, ", huid, message.error()));
    } else {
      // Numbered by messages written, not by position, so there are no gaps: if the second of
      // three fails, the entries start with 1 and 2 and the summary reads "Total: 3, Exported: 2
      // (1 failed)".
      const std::string name = fmt::format("{}/{}-{}.eml", dir, *exported + 1, huid);
      if (auto st = (*tar)->AddFile(name, *message, kEntryMode, Now()); !st) {
        // A failed write leaves the archive unusable: the export fails as a whole.
        logger::Error("Failed in writing tar file: {}, {}", name, st.error());
        finish();
        return Fail("failed in writing tar file: {}", st.error());
      }
      ++*exported;
    }
    // For 120 messages this fires after 50, 100 and 120. The number stored leaves out failed
    // messages, so it can end below the total.
    if ((i + 1) % kProgressEvery == 0 || i + 1 == n) {
      deps_.core->UpdateNumExported(row.ID, *exported);
    }
  }
  finish();
  if (auto st = (*tar)->Close(); !st) return Fail(st.error());
  return Ok();
}

void Exporter::RemoveExpired() {
  auto rows = deps_.core->GetExpiredExports();
  if (!rows) {
    logger::Error("Failed in querying expired exports: {}", rows.error());
    return;
  }
  std::vector<std::int64_t> ids;
  for (const auto& row : *rows) {
    const std::string note =
        fmt::format("(Requested by {} at {} (UTC))", Esc{row.Requester},
                    timeutils::FormatTimestamp(row.CreatedAt, "UTC", "yyyy-mm-dd HH:MM:SS"));
    const std::string path = TarPath(row.Requester, row.ID);
    if (auto error = RemoveIfThere(path)) {
      logger::Error("Failed in removing expired exported file: {} {}, {}", path, note, *error);
      continue;
    }
    logger::Info("Removed expired exported file: {} {}", path, note);
    // Reached also when the file was already gone, so such a row is removed too. A row skipped
    // above is left for a later pass.
    ids.push_back(row.ID);
  }
  if (ids.empty()) return;
  if (auto st = deps_.core->RemoveExports(ids); !st) {
    logger::Error("[SQL] Failed in removing expired exports: {}, RowID=({})", st.error(),
                  fmt::join(ids, ", "));
  }
}

void Exporter::ExpiryLoop(std::stop_token stop) {
  while (true) {
    {
      std::unique_lock lock(mu_);
      // The predicate is always false because cv_ is shared: a Wake or a finished export must not
      // start a pass early. Only the timeout or a stop ends the wait, and the check below
      // separates them.
      cv_.wait_for(lock, stop, options_.expiry_every, [] { return false; });
    }
    if (stop.stop_requested()) return;
    RemoveExpired();
  }
}

}  // namespace korvid::exporter
