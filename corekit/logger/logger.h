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

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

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

// The process-wide logger. SetDefault is called at start-up before other threads exist.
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
