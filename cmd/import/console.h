// The terminal side of korvid-import: log lines, and the progress line below them.
//
// Log lines go out whole, each in one write, to standard error (the tool's standard log, with
// date and time in front) or standard output (the per-account and per-folder lines of an IMAP
// run). When standard error is a terminal, a progress line is kept at its bottom: each log line
// first clears it and it is drawn again after, so the two never tear each other. When it is
// not a terminal (a file, a pipe, a scheduler's log), the progress is written as an ordinary
// log line every so often instead.
//
// Progress reads the run's Counter once a second from a background thread, which stops at
// once when the Progress is destroyed (or Stop is called), after a last update.
//
// Thread-safety: Console's methods may be called from any thread; one mutex guards the
// terminal (what is drawn on it) and is held only for the few writes of one line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/import/counter.h"

namespace korvid::importer {

class Console {
 public:
  // `fancy`: draw a progress line (standard error is a terminal). `verbose`: debug lines too.
  Console(bool fancy, bool verbose) : fancy_(fancy), verbose_(verbose) {}

  // The process-wide console. Set once at start-up, before any thread uses it.
  static Console& Get();
  static void Install(bool fancy, bool verbose);

  // "<yyyy/mm/dd hh:mm:ss> <text>" on standard error.
  void Log(std::string_view text);
  // "<yyyy-mm-dd hh:mm:ss> <LEVEL> <text>" on standard output; debug lines only when verbose.
  void Info(std::string_view text) { Out("INFO", text); }
  void Warn(std::string_view text) { Out("WARN", text); }
  void Error(std::string_view text) { Out("ERROR", text); }
  void Debug(std::string_view text) {
    if (verbose_) Out("DEBUG", text);
  }
  // Plain text on standard output (the summary, fatal messages that need no time).
  void Print(std::string_view text);
  // Replaces the progress line (fancy) or logs it (otherwise); empty clears it.
  void Status(std::string_view line);

  bool fancy() const { return fancy_; }
  bool verbose() const { return verbose_; }

 private:
  void Out(std::string_view level, std::string_view text);
  void WriteLocked(int fd, std::string_view text);

  const bool fancy_;
  const bool verbose_;
  std::mutex mu_;       // guards status_ and what is drawn on the terminal
  std::string status_;  // the progress line currently drawn
};

// The progress reporter of one run.
class Progress {
 public:
  struct Options {
    // Messages there are in all, when known (0: unknown); or, for a source read as a stream of
    // bytes, the fraction done so far in [0, 1] (null: unknown). Called from the reporter's
    // thread.
    std::function<std::int64_t()> total{};
    std::function<double()> fraction{};
    std::chrono::milliseconds tick{std::chrono::seconds(1)};
    std::chrono::seconds plain_every{std::chrono::seconds(30)};  // not on a terminal
  };
  Progress(Console& console, const Counter& counter, Options options);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Draws the last line and stops the thread; clears the terminal's line.
  void Stop();

  // "1200 done (1100 queued), 310.5/s, 90 duplicate, 2 failed, 10 invalid, ETA 0:01:05".
  static std::string Line(const Counts& c, double per_second, double eta_seconds);

 private:
  void Loop(std::stop_token stop);
  void Report();

  Console& console_;
  const Counter& counter_;
  const Options options_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mu_;  // guards wake_ for the thread's sleep
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace korvid::importer
