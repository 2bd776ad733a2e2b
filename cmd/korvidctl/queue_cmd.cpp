// korvidctl queue: the messages that SMTP intake accepted and archiving failed on. They stay in
// the SMTP queue with their error until they are retried or deleted.
//
// A retried message is pending again; the daemon's archiving loop picks it up at its next scan
// of the queue (within its idle wait of a few seconds).
#include <time.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/korvidctl/commands.h"
#include "cmd/korvidctl/store_open.h"
#include "corekit/logger/logger.h"
#include "internal/types/ids.h"

namespace korvid::ctl {
namespace {

constexpr std::int64_t kPageSize = 500;

// A value from a message, quoted so that a line stays one line and greppable.
std::string Quoted(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string UTCTime(std::int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  char out[32] = "";
  if (gmtime_r(&t, &tm) != nullptr) std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

// Every failed row, newest first.
Result<std::vector<tables::QueuedMessage>> FailedRows(backends::SMTPQueueBackend& queue) {
  std::vector<tables::QueuedMessage> all;
  for (std::int64_t offset = 0;; offset += kPageSize) {
    auto page = queue.ErrorMessages(offset, kPageSize);
    if (!page) return Fail(page.error());
    all.insert(all.end(), page->begin(), page->end());
    if (static_cast<std::int64_t>(page->size()) < kPageSize) return all;
  }
}

int QueueList(std::span<char* const> args) {
  constexpr std::string_view kCmd = "queue list";
  if (!args.empty()) return Complain(kCmd, "takes no arguments", 2);
  auto queue = OpenQueue(cfg::Paths());
  if (!queue) return Complain(kCmd, queue.error().message());
  auto rows = FailedRows(**queue);
  if (!rows) return Complain(kCmd, rows.error().message());
  for (const auto& r : *rows) {
    std::printf("%s failed %s size=%llu subject=%s error=%s\n", r.HUIDStr.c_str(),
                UTCTime(r.CreatedAt).c_str(), static_cast<unsigned long long>(r.Size),
                Quoted(r.Subject).c_str(), Quoted(r.Error).c_str());
  }
  return std::fflush(stdout) == 0 ? 0 : Complain(kCmd, "failed in writing the list");
}

// What retry and delete take: HUIDs of failed messages, or --all.
struct Selection {
  bool all = false;
  std::vector<HUID> huids;
};

// Reads the arguments of retry or delete and checks each HUID against the failed rows;
// complains and returns the exit status on failure.
std::variant<Selection, int> Select(std::string_view cmd, backends::SMTPQueueBackend& queue,
                                    std::span<char* const> args) {
  Selection sel;
  std::vector<std::string_view> texts;
  for (std::string_view arg : args) {
    if (arg == "--all") {
      sel.all = true;
    } else if (arg.size() > 1 && arg.front() == '-') {
      return Complain(cmd, fmt::format("unknown option \"{}\"", arg), 2);
    } else {
      texts.push_back(arg);
    }
  }
  if (sel.all == !texts.empty()) return Complain(cmd, "give HUIDs of failed messages, or --all", 2);
  if (sel.all) return sel;
  auto rows = FailedRows(queue);
  if (!rows) return Complain(cmd, rows.error().message());
  std::set<std::string, std::less<>> failed;
  for (const auto& r : *rows) failed.insert(r.HUIDStr);
  for (std::string_view text : texts) {
    auto [huid, valid] = StringToHUID(text);
    if (!valid) {
      return Complain(cmd, fmt::format("invalid HUID \"{}\"", logger::EscapeControl(text)));
    }
    if (!failed.contains(huid.String())) {
      return Complain(cmd, fmt::format("{} is not a failed message of the queue (see korvidctl "
                                       "queue list)",
                                       huid.String()));
    }
    sel.huids.push_back(huid);
  }
  return sel;
}

// What one of the commands on failed messages does: to every failed message at once, or to one.
struct FailedAction {
  std::string_view cmd;   // "queue retry"
  std::string_view done;  // "queued again"
  Status (backends::SMTPQueueBackend::*all)();
  Status (backends::SMTPQueueBackend::*one)(HUID);
};

int ApplyToFailed(const FailedAction& action, std::span<char* const> args) {
  auto queue = OpenQueue(cfg::Paths());
  if (!queue) return Complain(action.cmd, queue.error().message());
  backends::SMTPQueueBackend& q = **queue;
  auto sel = Select(action.cmd, q, args);
  if (const int* status = std::get_if<int>(&sel)) return *status;
  const Selection& s = std::get<Selection>(sel);
  if (s.all) {
    const std::int64_t n = q.CountErrorMessages();
    if (auto st = (q.*action.all)(); !st) return Complain(action.cmd, st.error().message());
    std::printf("%lld failed messages %.*s\n", static_cast<long long>(n),
                static_cast<int>(action.done.size()), action.done.data());
    return 0;
  }
  for (const HUID& huid : s.huids) {
    if (auto st = (q.*action.one)(huid); !st) {
      return Complain(action.cmd, fmt::format("{}: {}", huid.String(), st.error().message()));
    }
    std::printf("%s %.*s\n", huid.String().c_str(), static_cast<int>(action.done.size()),
                action.done.data());
  }
  return 0;
}

int QueueRetry(std::span<char* const> args) {
  return ApplyToFailed({"queue retry", "queued again", &backends::SMTPQueueBackend::ReindexAll,
                        &backends::SMTPQueueBackend::Reindex},
                       args);
}

int QueueDelete(std::span<char* const> args) {
  return ApplyToFailed(
      {"queue delete", "deleted", &backends::SMTPQueueBackend::DeleteAllErrorMessages,
       &backends::SMTPQueueBackend::DeleteErrorMessage},
      args);
}

constexpr SubCommand kSubs[] = {
    {"list", "",
     "print each failed message, newest first: HUID failed TIME size=N subject=\"...\" "
     "error=\"...\"",
     QueueList},
    {"retry", "(HUID... | --all)", "queue failed messages for archiving again", QueueRetry},
    {"delete", "(HUID... | --all)", "delete failed messages from the queue for good", QueueDelete},
};

constexpr std::string_view kNotes =
    "Only failed messages are listed, retried or deleted; messages waiting for archiving are\n"
    "left alone. The running daemon archives a retried message at its next scan of the queue.";

}  // namespace

int RunQueue(std::span<char* const> args) { return Dispatch("queue", kSubs, kNotes, args); }

}  // namespace korvid::ctl
