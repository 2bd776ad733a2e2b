// Time and memory of the message parser on messages built to be hard for it: one with 100,000
// distinct header fields and one with 1,000,000 empty MIME parts (~10 MB). For each message,
// ParseJustHeaders (SMTP intake) and ParseFullMsg (archiving) run once each, every one in a
// child process of its own, so that the peak resident size (getrusage ru_maxrss) is that of one
// parse: the figure includes the message itself, whose size is printed beside it. ParseFullMsg
// runs with the daemon's default limits (10,000 parts, 100 levels), past which a message is kept
// whole.
//
// Targets: a message of 100,000 header fields parsed in under 1 s; a parse under 300 MB peak.
// A parse that outlasts the timeout is killed and reported as timed out. Prints figures only.
//
// Usage: bench_parser_limits [--timeout SECONDS (default 300)] [--fields N] [--parts N]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "internal/parser/parser.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace parser = korvid::parser;

constexpr std::string_view kTopHeaders =
    "From: Alice Example <alice@example.com>\r\nTo: Bob <bob@example.org>\r\n"
    "Subject: parser limits\r\nDate: Fri, 17 May 2024 13:45:00 +0200\r\n"
    "Message-ID: <parser-limits@example.com>\r\nMIME-Version: 1.0\r\n";

std::string ManyHeaderFields(long fields) {
  std::string m(kTopHeaders);
  char line[64];
  for (long i = 1; i <= fields; ++i) {
    int n = std::snprintf(line, sizeof line, "X-Field-%06ld: value %ld\r\n", i, i);
    m.append(line, static_cast<std::size_t>(n));
  }
  m += "Content-Type: text/plain; charset=us-ascii\r\n\r\nA short body.\r\n";
  return m;
}

std::string ManyEmptyParts(long parts) {
  std::string m(kTopHeaders);
  m += "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  m.reserve(m.size() + static_cast<std::size_t>(parts) * 9 + 16);
  for (long i = 0; i < parts; ++i) m += "--b\r\n\r\n\r\n";  // no header, empty body
  m += "--b--\r\n";
  return m;
}

struct Outcome {
  double seconds = -1;
  long max_rss_kb = 0;
  char error[160] = {};
};

// Runs `parse` once in a child process; the child reports through a pipe.
bool RunInChild(const std::function<std::string()>& make, bool full, int timeout_s,
                std::size_t* size, Outcome* out, bool* timed_out) {
  std::fflush(stdout);  // or the child would inherit what is still buffered
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    std::string msg = make();
    std::uint64_t bytes = msg.size();
    Outcome o;
    const auto start = Clock::now();
    std::string err;
    if (full) {
      // With the daemon's default limits, as archiving runs it.
      parser::ParseOptions options;
      options.MaxMimeParts = 10'000;
      options.MaxMimeDepth = 100;
      auto r = parser::ParseFullMsg(msg, options);
      if (!r) err = r.error().message();
    } else {
      auto r = parser::ParseJustHeaders(msg);
      if (!r) err = r.error().message();
    }
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    o.max_rss_kb = ru.ru_maxrss;
    std::snprintf(o.error, sizeof o.error, "%s", err.c_str());
    (void)!write(fds[1], &bytes, sizeof bytes);
    (void)!write(fds[1], &o, sizeof o);
    _exit(0);
  }
  close(fds[1]);
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  *timed_out = false;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      *timed_out = true;
      break;
    }
    usleep(20'000);
  }
  std::uint64_t bytes = 0;
  bool ok = !*timed_out && read(fds[0], &bytes, sizeof bytes) == sizeof bytes &&
            read(fds[0], out, sizeof *out) == sizeof *out;
  close(fds[0]);
  *size = bytes;
  return ok || *timed_out;
}

}  // namespace

int main(int argc, char** argv) {
  int timeout_s = 300;
  long fields = 100'000;
  long parts = 1'000'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--timeout") == 0) {
      timeout_s = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--fields") == 0) {
      fields = std::atol(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--parts") == 0) {
      parts = std::atol(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--timeout S] [--fields N] [--parts N]\n", argv[0]);
      return 2;
    }
  }
  parser::EnsureMimeInitialised();

  struct Case {
    std::string name;
    std::function<std::string()> make;
  } cases[] = {
      {std::to_string(fields) + " header fields", [&] { return ManyHeaderFields(fields); }},
      {std::to_string(parts) + " empty MIME parts", [&] { return ManyEmptyParts(parts); }},
  };
  std::printf("%-28s %-16s %10s %12s %10s  %s\n", "message", "parse", "seconds", "peak RSS MB",
              "msg MB", "result");
  for (const auto& c : cases) {
    for (bool full : {false, true}) {
      const char* fn = full ? "ParseFullMsg" : "ParseJustHeaders";
      std::size_t size = 0;
      Outcome o;
      bool timed_out = false;
      if (!RunInChild(c.make, full, timeout_s, &size, &o, &timed_out)) {
        std::printf("%-28s %-16s %10s %12s %10s  the child process failed\n", c.name.c_str(), fn,
                    "-", "-", "-");
      } else if (timed_out) {
        std::printf("%-28s %-16s %10s %12s %10s  timed out after %d s\n", c.name.c_str(), fn,
                    "-", "-", "-", timeout_s);
      } else {
        std::printf("%-28s %-16s %10.3f %12.1f %10.1f  %s\n", c.name.c_str(), fn, o.seconds,
                    static_cast<double>(o.max_rss_kb) / 1024,
                    static_cast<double>(size) / (1 << 20), o.error[0] ? o.error : "parsed");
      }
      std::fflush(stdout);
    }
  }
  std::printf("\ntargets: 100,000 header fields parsed in under 1 s; peak RSS under 300 MB\n");
  return 0;
}
