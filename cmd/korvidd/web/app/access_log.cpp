/*
 * Formats access-log lines and opens the place they go to. AccessLogLine builds one line and
 * leaves its latency to GoDuration, while OpenAccessLog returns a function that writes a finished
 * line to standard output or to a rotating file. Formatting and writing share no state. Problems
 * with the file or its rotation interval are reported while opening; a write that fails later is
 * dropped without telling the caller.
 */
#include "cmd/korvidd/web/app/access_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <memory>

#include "corekit/logger/rotating_file.h"

namespace korvid::web::app {

namespace {

// `value` / `unit` with up to `digits` decimals, trailing zeros dropped.
std::string Decimal(std::int64_t value, std::int64_t unit, int digits) {
  std::string s = std::to_string(value / unit);
  std::int64_t frac = value % unit;
  if (frac == 0) return s;
  // Padding keeps the place value: 1050 with unit 1000 leaves 50, which becomes "050", then "05",
  // so the result is "1.05". `digits` must equal the number of zeros in `unit`.
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return s + "." + f;
}

}  // namespace

std::string GoDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + Decimal(ns, 1000, 3) + "µs";
  if (ns < 1000000000) return sign + Decimal(ns, 1000000, 6) + "ms";
  std::string out = sign;
  const std::int64_t hours = ns / 3600000000000LL;
  ns %= 3600000000000LL;
  const std::int64_t minutes = ns / 60000000000LL;
  ns %= 60000000000LL;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are still written once there are hours: 3601 s gives "1h", "0m" and "1s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + Decimal(ns, 1000000000, 9) + "s";
}

std::string AccessLogLine(std::chrono::system_clock::time_point when, std::string_view ip,
                          int status, std::string_view method, std::string_view path,
                          std::chrono::nanoseconds latency) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string clean;
  clean.reserve(path.size());
  for (char c : path) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and wrongly escaped as
    // control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      clean += fmt::format("\\x{:02x}", u);
    } else {
      clean += c;
    }
  }
  return fmt::format("{} [{}] {} {} {} {}\n", stamp, ip, status, method, clean,
                     GoDuration(latency));
}

Result<std::function<void(std::string_view)>> OpenAccessLog(const AccessLogOptions& options) {
  if (options.target == "stdout") {
    return std::function<void(std::string_view)>(
        [](std::string_view line) { (void)logger::WriteFd(STDOUT_FILENO, line); });
  }
  logger::RotatingFileOptions rotate;
  if (!options.rotate_interval.empty()) {
    auto interval = logger::ParseRotateInterval(options.rotate_interval);
    if (!interval) return Fail("failed in initializing http logger: {}", interval.error());
    rotate.rotate_interval = *interval;
  }
  rotate.max_backups = options.max_backups;
  rotate.compress = true;
  auto file = logger::RotatingFile::Open(options.path, rotate);
  if (!file) return Fail("failed in initializing http logger: {}", file.error());
  // std::function needs a copyable callable, so copies of the writer share one file, which stays
  // open until the last copy is gone.
  std::shared_ptr<logger::RotatingFile> shared(std::move(*file));
  return std::function<void(std::string_view)>(
      [shared](std::string_view line) { (void)shared->Write(line); });
}

}  // namespace korvid::web::app
