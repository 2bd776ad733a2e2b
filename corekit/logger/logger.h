// The process-wide logger.
//
// One Logger carries every message of a program. A Logger formats each message into one
// complete line and hands it to its output in a single write, so lines from different threads
// never interleave. Every method may be called from any thread.
//
// Before start-up installs the configured logger, Default() is a standard-output logger at
// level info, so early messages are never lost.
//
// Values that come from mail or from clients (subjects, addresses, SMTP commands, user names)
// must be wrapped in Esc() when they are logged: control characters in them are escaped, so no
// one can forge or split log lines.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corekit/error.h"

namespace korvid::logger {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "debug", "info", "warn", "error" in any letter case; otherwise "invalid log level: <text>".
Result<Level> ParseLevel(std::string_view text);

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

class Logger {
 public:
  virtual ~Logger() = default;

  // Emits `message` at `level` if the level filter passes it.
  virtual void Log(Level level, std::string_view message) = 0;

  // Writes `bytes` unchanged, with no time stamp or level, to the output.
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;

  virtual bool Enabled(Level level) const = 0;
};

// How a logger is built. Options are applied in the order given, then the level is parsed.
struct Options {
  std::string level = "info";
  // strftime layout of the time stamp of each line; empty means kDefaultTimeFormat.
  std::string time_format;
  // File output only.
  std::string rotate_interval;  // "2d", "1w", "12h", "90m", "3600s"; empty: no time rotation
  unsigned max_backups = 0;     // rotated files kept; 0 keeps all of them
  int max_size_mb = 0;          // size limit of the live file; 0 means 300
  bool compress = false;        // gzip rotated files
};
using Option = std::function<void(Options&)>;

inline constexpr std::string_view kDefaultTimeFormat = "%Y-%m-%d %H:%M:%S";

Option WithLevel(std::string level);
Option WithTimeFormat(std::string layout);
Option WithRotateInterval(std::string interval);
Option WithMaxBackups(unsigned count);
Option WithMaxSize(int megabytes);
Option WithCompress();

// Lines "<time> <LEVEL> <message>\n" on standard output.
Result<std::shared_ptr<Logger>> NewStdoutLogger(const std::vector<Option>& options = {});

// Lines in the file `path`, which is rotated by size and interval (see rotating_file.h).
Result<std::shared_ptr<Logger>> NewFileLogger(const std::string& path,
                                              const std::vector<Option>& options = {});

// Records of facility mail sent to a syslog server: a local datagram socket when `server`
// begins with "/", otherwise "tcp:host:port" or "udp:host:port". Fails when the server cannot
// be reached. Time format and file options have no effect.
Result<std::shared_ptr<Logger>> NewSyslogLogger(const std::string& server, const std::string& tag,
                                                const std::vector<Option>& options = {});

// The process-wide logger. Both are thread-safe; SetDefault is normally called once at start-up,
// and a logger already handed out by Default() stays valid until its holder drops it.
std::shared_ptr<Logger> Default();
void SetDefault(std::shared_ptr<Logger> logger);

// A value from outside, escaped when formatted: CR, LF, TAB, other C0 controls and DEL become
// \r, \n, \t and \xNN; a backslash becomes "\\".
struct Esc {
  std::string_view value;
};
std::string EscapeControl(std::string_view value);

template <typename... Args>
void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) {
  auto logger = Default();
  if (!logger->Enabled(level)) return;
  logger->Log(level, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void Debug(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kDebug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kInfo, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kWarn, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kError, format, std::forward<Args>(args)...);
}

}  // namespace korvid::logger

template <>
struct fmt::formatter<korvid::logger::Esc> : fmt::formatter<std::string_view> {
  auto format(const korvid::logger::Esc& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(korvid::logger::EscapeControl(e.value), ctx);
  }
};
