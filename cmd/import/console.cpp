/*
 * Writes log lines, plain output and a status line so that they don't garble each other, and feeds
 * that status from a background thread. Log, Out, Print and Status take the console's mutex, which
 * keeps the erase, write and redraw of one call together. Progress wakes at every tick, takes a
 * snapshot of the counter, works out rate and remaining time and passes the line to
 * Console::Status.
 */
#include "cmd/import/console.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <memory>

namespace korvid::importer {

namespace {

// Install destroys the previous console, so references got from Get before it dangle. Neither
// function locks, so Install belongs before other threads use the console.
std::unique_ptr<Console> installed;

std::string Now(const char* layout) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  // The layout must expand to fewer than 64 characters, as strftime leaves the buffer unspecified
  // otherwise.
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may take just part of the text, so the loop goes on with the rest.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // a closed terminal must not stop the import
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string Duration(double seconds) {
  // Rounding comes first so that 59.6 carries over to 0:01:00. 3725 seconds give 1:02:05, and
  // hours are not split into days.
  const auto s = static_cast<std::int64_t>(std::llround(seconds));
  return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace

Console& Console::Get() {
  if (!installed) installed = std::make_unique<Console>(false, false);
  return *installed;
}

void Console::Install(bool fancy, bool verbose) {
  installed = std::make_unique<Console>(fancy, verbose);
}

// The caller holds mu_. The text should end in a newline, or the redrawn status sticks to it; Log
// and Out add one, Print leaves it to its caller.
void Console::WriteLocked(int fd, std::string_view text) {
  if (fancy_ && !status_.empty()) WriteAll(STDERR_FILENO, "\r\033[K");
  WriteAll(fd, text);
  if (fancy_ && !status_.empty()) WriteAll(STDERR_FILENO, status_);
}

void Console::Log(std::string_view text) {
  const std::string line = fmt::format("{} {}\n", Now("%Y/%m/%d %H:%M:%S"), text);
  std::lock_guard lock(mu_);
  WriteLocked(STDERR_FILENO, line);
}

void Console::Out(std::string_view level, std::string_view text) {
  const std::string line = fmt::format("{} {} {}\n", Now("%Y-%m-%d %H:%M:%S"), level, text);
  std::lock_guard lock(mu_);
  WriteLocked(STDOUT_FILENO, line);
}

void Console::Print(std::string_view text) {
  std::lock_guard lock(mu_);
  WriteLocked(STDOUT_FILENO, text);
}

void Console::Status(std::string_view line) {
  std::lock_guard lock(mu_);
  if (!fancy_) {
    if (!line.empty()) {
      WriteAll(STDERR_FILENO, fmt::format("{} Progress: {}\n", Now("%Y/%m/%d %H:%M:%S"), line));
    }
    return;
  }
  WriteAll(STDERR_FILENO, "\r\033[K");
  // Once stored, the status is redrawn after each later write; an empty line clears it and ends
  // the redrawing.
  status_ = line;
  WriteAll(STDERR_FILENO, status_);
}

Progress::Progress(Console& console, const Counter& counter, Options options)
    : console_(console),
      counter_(counter),
      options_(std::move(options)),
      start_(std::chrono::steady_clock::now()),
      thread_([this](std::stop_token stop) { Loop(stop); }) {}

Progress::~Progress() { Stop(); }

void Progress::Stop() {
  // A second call returns here, which lets the destructor follow an explicit Stop.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  wake_.notify_all();
  thread_.join();
  // Clearing waits for the join, or a late Report could draw the status again.
  if (console_.fancy()) console_.Status("");
}

std::string Progress::Line(const Counts& c, double per_second, double eta_seconds) {
  std::string line = fmt::format("{} done ({} queued), {:.1f}/s, {} duplicate, {} failed", c.Done(),
                                 c.queued, per_second, c.duplicate, c.errors);
  if (c.invalid > 0) line += fmt::format(", {} invalid", c.invalid);
  if (c.not_in_time_range > 0) line += fmt::format(", {} out of range", c.not_in_time_range);
  if (eta_seconds >= 0) line += ", ETA " + Duration(eta_seconds);
  return line;
}

void Progress::Report() {
  const Counts c = counter_.Snapshot();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double rate = elapsed > 0 ? static_cast<double>(c.Done()) / elapsed : 0;
  double eta = -1;
  const std::int64_t total = options_.total ? options_.total() : 0;
  if (total > 0 && rate > 0) {
    // With 250 of 1000 done in 50 s the rate is 5/s and the ETA 150 s, shown as 0:02:30. A count
    // beyond the total gives 0.
    eta = static_cast<double>(std::max<std::int64_t>(0, total - c.Done())) / rate;
  } else if (options_.fraction) {
    const double f = options_.fraction();
    // A quarter done after 30 s leaves 30 * 0.75 / 0.25 = 90 s. Tiny fractions are left out as
    // they would give wild estimates; a negative eta is not printed.
    if (f > 0.001) eta = elapsed * (1 - f) / f;
  }
  console_.Status(Line(c, rate, eta));
}

void Progress::Loop(std::stop_token stop) {
  auto last_plain = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // The predicate is constantly false, so a tick or a stop request ends the wait, not a bare
    // notify.
    wake_.wait_for(lock, stop, options_.tick, [] { return false; });
    if (stop.stop_requested()) break;
    // Report runs the caller's callbacks and writes to the console, so it is done without holding
    // mu_.
    lock.unlock();
    if (console_.fancy()) {
      Report();
    } else if (std::chrono::steady_clock::now() - last_plain >= options_.plain_every) {
      last_plain = std::chrono::steady_clock::now();
      Report();
    }
    lock.lock();
  }
}

}  // namespace korvid::importer
