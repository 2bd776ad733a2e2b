// The `maildir` and `mbox` commands, and what every command shares: the flag checks, the
// connection to the daemon, the reading of a message's identity.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "cmd/import/commands.h"
#include "cmd/import/console.h"
#include "cmd/import/engine.h"
#include "cmd/import/maildir.h"
#include "cmd/import/mbox.h"
#include "corekit/emailutils/emailutils.h"
#include "corekit/logger/logger.h"
#include "internal/parser/parser.h"

namespace korvid::importer {

namespace {

// These two codes travel as error texts from Identify to Take, which tests for kNotInTimeRange and
// counts everything else as invalid.
constexpr std::string_view kInvalidEmail = "INVALID_EMAIL";
constexpr std::string_view kNotInTimeRange = "NOT_IN_TIME_RANGE";
// Equals 64 full buffers of ReadHeaderBlock; it keeps a huge file without an empty line from being
// read whole just to be identified.
constexpr std::size_t kMaxHeaderRead = 1 << 20;

// The header block of a file: its bytes up to and with the empty line that ends the headers,
// at most kMaxHeaderRead (a file with no empty line is read that far).
Result<std::string> ReadHeaderBlock(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; reads of a regular file
  // are not affected. O_NOCTTY keeps a terminal device from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail("failed in reading file: {}", std::strerror(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return Fail("failed in reading file: {}", std::strerror(e));
    }
    if (n == 0) break;
    // The empty line may be split between two reads, so the search starts 3 bytes before the new
    // data. With 16384 bytes held, it starts at 16381 and finds a "\n\r" at the end of one read
    // completed by "\n" in the next.
    const std::size_t from = out.size() > 3 ? out.size() - 3 : 0;
    out.append(buf, static_cast<std::size_t>(n));
    const auto lf = out.find("\n\n", from);
    const auto crlf = out.find("\n\r\n", from);
    // Whichever empty line comes first wins; npos is the largest value, so a style that was not
    // found loses, and it is kept out of the addition, where it would wrap. "A: b\n\nbody" ends at
    // 4 + 2 = 6, "A: b\r\n\r\nbody" at 5 + 3 = 8.
    const auto end = std::min(lf == std::string::npos ? lf : lf + 2,
                              crlf == std::string::npos ? crlf : crlf + 3);
    if (end != std::string::npos) {
      out.resize(end);
      break;
    }
    if (out.size() >= kMaxHeaderRead) break;
  }
  ::close(fd);
  return out;
}

// Runs on an upload worker through Candidate::load, some time after the header was read. The file
// may be gone by then; the error returned here becomes that message's outcome.
Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail("failed in reading file: {}", std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Fail("failed in reading file: {}", std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A header block begins with a field: a name of printable characters without ':' or space,
// then ':'. Anything else (a binary file, text without headers, an empty file) is no message.
bool LooksLikeHeader(std::string_view block) {
  // "Subject: hi" passes with the name "Subject"; "Dear all: hi" fails on the space and ": hi" on
  // the empty name. Bytes above 127 fail whether char is signed (they are negative) or unsigned
  // (they exceed '~').
  const auto colon = block.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (char c : block.substr(0, colon)) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// The identity of a message from its header block, with the owner rule of an import; the
// errors INVALID_EMAIL and NOT_IN_TIME_RANGE.
Result<parser::EmailHeaders> Identify(std::string_view header, const std::string& owner,
                                      const TimeWindow& window) {
  // The cheap test comes before the parser. If the parser refuses the block too, its own reason is
  // dropped and the caller sees the same INVALID_EMAIL.
  if (!LooksLikeHeader(header)) return Fail(std::string(kInvalidEmail));
  parser::ParseOptions po{.Owner = owner, .SetOwnerHeader = true};
  auto h = parser::ParseJustHeaders(header, po);
  if (!h) return Fail(std::string(kInvalidEmail));
  if (!window.Contains(h->Date)) return Fail(std::string(kNotInTimeRange));
  return h;
}

// What the file commands share: the counters, the check with the daemon, the workers, and the
// log lines of the directory import.
class FileRun {
 public:
  // A parallel setting of 0 or below means default_parallel. The queue holds twice the workers,
  // counted as at least 32: 20 workers give 64 places, 50 give 100. The callbacks capture this, so
  // a FileRun has to stay where it was built.
  FileRun(api::Client& api, const CommonOptions& common, std::string owner, TimeWindow window,
          int default_parallel)
      : owner_(std::move(owner)),
        window_(window),
        verbose_lines_(common.verbose || !Console::Get().fancy()),
        uploader_(api, counter_,
                  {.owner = owner_,
                   .workers = common.parallel > 0 ? common.parallel : default_parallel,
                   .max_items = static_cast<std::size_t>(
                       2 * std::max(common.parallel > 0 ? common.parallel : default_parallel, 32)),
                   .on_queued =
                       [this](const Candidate& c, std::chrono::milliseconds ms) {
                         if (verbose_lines_) {
                           Console::Get().Log(fmt::format("[{}] Queued in {}ms: {}", c.number,
                                                          ms.count(), logger::Esc{c.display}));
                         }
                       },
                   .on_failed = [this](const Candidate& c, const Error& e) { Failed(c, e); }}),
        batcher_(api, counter_,
                 {.deliver =
                      [this](std::vector<Candidate> fresh) {
                        // Runs on the reader's thread, so a full queue holds up the reading until
                        // a worker takes something.
                        for (auto& c : fresh) uploader_.Push(std::move(c));
                      },
                  .on_check_failed =
                      [this](const std::vector<Candidate>& batch, const Error& e) {
                        // Only logs; the Batcher counts these candidates as errors itself.
                        for (const auto& c : batch) Failed(c, e);
                      }}) {}

  // Counts a message read and writes its "Checking" line; returns its number.
  std::int64_t Begin(std::string_view display) {
    const std::int64_t n = counter_.IncreaseProcessed();
    if (verbose_lines_)
      Console::Get().Log(fmt::format("[{}] Checking {}", n, logger::Esc{display}));
    return n;
  }

  // A message whose header block was read: counted as invalid or out of range, or handed on.
  void Take(Candidate c, std::string_view header) {
    // Identify works on the header alone, so a message that is skipped here never has its body
    // loaded for upload.
    auto h = Identify(header, owner_, window_);
    if (!h) {
      if (h.error().Is(kNotInTimeRange)) {
        counter_.IncreaseNotInTimeRange();
        Console::Get().Log(fmt::format("[{}] [SKIP] Not in specified time range.", c.number));
      } else {
        counter_.IncreaseInvalid();
        Console::Get().Log(
            fmt::format("[{}] [SKIP] Invalid format: {}", c.number, logger::Esc{c.locator}));
      }
      return;
    }
    // The identity must be set before Add, which compares it with the rest of the batch. Add may
    // also run the daemon's check and wait on the upload queue before it returns.
    c.huid = h->HUID;
    batcher_.Add(std::move(c));
  }

  // Writes the log line and leaves the counts alone. The Uploader and the Batcher count their own
  // failures; a caller that fails a message before Take must call CountError as well, or that
  // message ends without an outcome. It may run on several workers at once.
  void Failed(const Candidate& c, const Error& e) {
    if (api::IsConnectionRefused(e)) {
      Console::Get().Log(fmt::format("[{}] API endpoint connection refused: {}", c.number, e));
    } else {
      Console::Get().Log(fmt::format("[{}] Failed in processing message {}: {}", c.number,
                                     logger::Esc{c.locator}, e));
    }
  }

  void CountError() { counter_.IncreaseError(); }

  // Checks the last batch and waits for every upload.
  void Finish() {
    // The order matters: the flush can still push messages, and after the Uploader has finished no
    // worker is left to take them.
    batcher_.Flush();
    uploader_.Finish();
  }

  const Counter& counter() const { return counter_; }

 private:
  const std::string owner_;
  const TimeWindow window_;
  // True when debug output is asked for or no progress line is drawn; with a progress line, the
  // per-message "Checking" and "Queued" lines are left out.
  const bool verbose_lines_;
  // Declared before the two members that hold references to it. Destruction runs in reverse, so
  // uploader_ joins its workers while the counter and the fields they read still exist.
  Counter counter_;
  Uploader uploader_;
  Batcher batcher_;
};

// The owner flag: required, an address, its extension removed.
std::optional<std::string> CheckOwner(const std::string& owner) {
  // Fatal's status is ignored here; the callers return 1 themselves when they get no owner.
  if (owner.empty()) {
    detail::Fatal("Please specify the owner of imported mailbox with argument `--owner`.");
    return std::nullopt;
  }
  if (!emailutils::IsEmail(owner)) {
    detail::Fatal(
        fmt::format("Invalid email address in `--owner` argument: {}", logger::Esc{owner}));
    return std::nullopt;
  }
  return emailutils::StripExtension(owner);
}

// Uploads end first, so that the last progress update and the summary show final counts; the
// progress stops next, so that its line is cleared before the summary is printed. After a stop
// request the messages already gathered are still checked and uploaded, and the status is 130.
int Finish(FileRun& run, Progress& progress, std::chrono::steady_clock::time_point start,
           const CommonOptions& common) {
  run.Finish();
  progress.Stop();
  Console::Get().Print(Summary(run.counter().Snapshot(), std::chrono::steady_clock::now() - start));
  return common.stop.stop_requested() ? 130 : 0;
}

}  // namespace

namespace detail {

// Returns the exit status 1, so that a command can log and leave in one statement.
int Fatal(std::string_view text) {
  Console::Get().Log(text);
  return 1;
}

// No value means the run may go on; a value is the exit status, with the reason already logged. A
// time flag that is empty leaves its side of the window as the caller set it.
std::optional<int> VerifyFlags(const CommonOptions& common, TimeWindow* window) {
  if (common.api_endpoint.empty()) return Fatal("API endpoint is required (`--api-endpoint`).");
  if (common.api_token.empty()) {
    return Fatal(
        "API token is required (`--api-token`, `--api-token-file` or the environment variable "
        "KORVID_API_TOKEN).");
  }
  if (!common.since_time.empty()) {
    window->since = ParseTimeFlag(common.since_time);
    if (!window->since) {
      return Fatal(fmt::format("Invalid datetime specified in `--since-time`: {}",
                               logger::Esc{common.since_time}));
    }
  }
  if (!common.before_time.empty()) {
    window->before = ParseTimeFlag(common.before_time);
    if (!window->before) {
      return Fatal(fmt::format("Invalid datetime specified in `--before-time`: {}",
                               logger::Esc{common.before_time}));
    }
  }
  return std::nullopt;
}

// Returns null with *exit_status set, to 1 when the client cannot be made and to 255 when the ping
// fails; on success the status is not touched.
std::unique_ptr<api::Client> StartAPI(const CommonOptions& common, int* exit_status) {
  auto api = api::Client::New({.endpoint = common.api_endpoint, .token = common.api_token});
  if (!api) {
    *exit_status = Fatal(api.error().message());
    return nullptr;
  }
  // Asked before any message is read, so a refused token or a daemon that does not answer ends the
  // run at once instead of failing message after message.
  auto st = (*api)->Ping();
  if (!st) {
    *exit_status = 255;
    if (st.error().Is(api::kInvalidAPIToken)) {
      Console::Get().Print("The API token is invalid: the daemon refused it.\n");
    } else {
      Console::Get().Print(
          fmt::format("Failed in pinging api server: /api/ping, {}\n", st.error()));
    }
    return nullptr;
  }
  return std::move(*api);
}

}  // namespace detail

// The time is taken as UTC, with no zone conversion: "1970-01-02 00:00:01" gives 86401 seconds
// since the epoch. The length is tested first, which keeps every index below within the text.
std::optional<std::chrono::sys_seconds> ParseTimeFlag(std::string_view t) {
  // yyyy-mm-dd HH:MM:SS
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' ||
      t[16] != ':') {
    return std::nullopt;
  }
  // Gives -1 on a character that is no digit, so signs and spaces inside a field are refused.
  auto num = [&](std::size_t pos, std::size_t len) -> int {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
            s = num(17, 2);
  // The lower bounds also catch the -1 from num. Upper limits of month and day are left to
  // ymd.ok(), which knows the calendar: "2023-02-29 00:00:00" passes here and is refused there.
  if (y < 0 || mo < 1 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

// Checks flags and daemon first, then walks the tree on this thread, reading just header blocks;
// the batch check runs here too, while whole files are read and sent by the workers.
int RunMaildir(const CommonOptions& common, const MaildirOptions& options) {
  TimeWindow window;
  if (auto fatal = detail::VerifyFlags(common, &window)) return *fatal;
  auto owner = CheckOwner(options.owner);
  if (!owner) return 1;
  if (options.path.empty()) {
    return detail::Fatal("Please specify the path of the mailbox with argument `--path`.");
  }
  Console::Get().Log(fmt::format("Mailbox path: {}", logger::Esc{options.path}));
  Console::Get().Log(fmt::format("Mailbox owner: {}", logger::Esc{*owner}));
  int status = 0;
  auto api = detail::StartAPI(common, &status);
  if (!api) return status;

  // Counted first, for the estimate of the time left; a tree that cannot be walked is
  // reported by the walk itself.
  std::atomic<std::int64_t> total{0};
  if (auto n = TreeWalker::Count(options.path)) total = *n;

  const auto start = std::chrono::steady_clock::now();
  FileRun run(*api, common, *owner, window, 20);
  // Declared after run and total, so it is destroyed first and its thread never reads a counter or
  // total that is gone.
  Progress progress(Console::Get(), run.counter(), {.total = [&] { return total.load(); }});
  TreeWalker walker(options.path);
  WalkEntry e;
  while (!common.stop.stop_requested()) {
    auto more = walker.Next(&e);
    if (!more) {
      Console::Get().Log(fmt::format("Error while processing: {}", more.error()));
      // Leaves the loop but not the function: what was read before the error is still uploaded and
      // summed up.
      break;
    }
    if (!*more) break;
    Candidate c{.display = e.display, .locator = e.path};
    c.number = run.Begin(e.display);
    c.started = std::chrono::steady_clock::now();
    // The entry was already counted as processed by Begin, so it needs an outcome even though it
    // cannot be read.
    if (e.kind == WalkEntry::Kind::kBroken) {
      run.CountError();
      run.Failed(c, Error(e.why));
      continue;
    }
    auto header = ReadHeaderBlock(e.path);
    if (!header) {
      run.CountError();
      run.Failed(c, header.error());
      continue;
    }
    // The path is copied, because e is filled anew by the next step of the walk while the worker
    // may call this much later.
    c.load = [path = e.path] { return ReadWholeFile(path); };
    run.Take(std::move(c), *header);
  }
  return Finish(run, progress, start, common);
}

// Opens the file and checks the format before contacting the daemon, so a wrong path or format is
// reported without a connection. The loop then mirrors the one in RunMaildir, with messages found
// by offset in one file.
int RunMbox(const CommonOptions& common, const MboxOptions& options) {
  TimeWindow window;
  if (auto fatal = detail::VerifyFlags(common, &window)) return *fatal;
  auto owner = CheckOwner(options.owner);
  if (!owner) return 1;
  auto format = ParseMboxFormat(options.format);
  if (!format) return detail::Fatal(format.error().message());
  if (options.path.empty()) {
    return detail::Fatal("Please specify the mbox file with argument `--path`.");
  }
  auto reader = MboxReader::Open(options.path, *format);
  if (!reader) return detail::Fatal(reader.error().message());
  Console::Get().Log(fmt::format("Mailbox path: {}", logger::Esc{options.path}));
  Console::Get().Log(fmt::format("Mailbox owner: {}", logger::Esc{*owner}));
  int status = 0;
  auto api = detail::StartAPI(common, &status);
  if (!api) return status;

  // Shared with the workers, which read messages back while the reader goes on.
  std::shared_ptr<MboxReader> mbox = std::move(*reader);
  // A copy of the reader's position for the progress thread, which must not ask the reader while
  // this thread moves it on.
  std::atomic<std::uint64_t> position{0};
  const auto start = std::chrono::steady_clock::now();
  FileRun run(*api, common, *owner, window, 20);
  // An empty file counts as fully done, which avoids dividing 0 by 0; otherwise byte 50 of 200
  // gives 0.25.
  Progress progress(Console::Get(), run.counter(), {.fraction = [&] {
                      return mbox->size() == 0 ? 1.0
                                               : static_cast<double>(position.load()) /
                                                     static_cast<double>(mbox->size());
                    }});
  MboxEntry e;
  while (!common.stop.stop_requested()) {
    auto more = mbox->Next(&e);
    if (!more) {
      Console::Get().Log(fmt::format("Error while processing: {}", more.error()));
      break;
    }
    if (!*more) break;
    position = mbox->position();
    const std::string display = fmt::format("message {} at byte {}", e.number, e.offset);
    Candidate c{.display = display,
                .locator = fmt::format("{} ({})", options.path, display),
                .size = e.length};
    c.number = run.Begin(display);
    c.started = std::chrono::steady_clock::now();
    // Kept in a local, since Take receives only a view of it while the candidate is moved away.
    std::string header = std::move(e.header);
    // The closure carries the message's number, offset and length but not its header, so waiting
    // candidates stay small. Its share of mbox keeps the reader alive until the last worker is
    // done with it.
    c.load = [mbox, entry = MboxEntry{.number = e.number, .offset = e.offset, .length = e.length}] {
      return mbox->ReadAt(entry);
    };
    run.Take(std::move(c), header);
  }
  return Finish(run, progress, start, common);
}

}  // namespace korvid::importer
