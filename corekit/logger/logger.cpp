/*
 * Builds the loggers and holds the process-wide default. Each factory folds its options into one
 * Options value and validates them before it opens an output, so a bad setting comes back as an
 * error with nothing opened. Standard output and file loggers are both a LineLogger and differ
 * only in the sink closure that takes the finished line; syslog messages go to a SyslogSender
 * instead. The default logger sits in a mutex-guarded slot that is filled on first use.
 */
#include "corekit/logger/logger.h"

#include <unistd.h>

#include <cctype>
#include <ctime>
#include <mutex>

#include "corekit/logger/rotating_file.h"
#include "corekit/logger/syslog.h"
#include "corekit/strings.h"

namespace korvid::logger {

namespace {

// Formats each message into one line "<time> <LEVEL> <message>\n" and hands it to its sink in a
// single call. Thread-safe when the sink is.
class LineLogger : public Logger {
 public:
  using Sink = std::function<Result<std::size_t>(std::string_view)>;

  LineLogger(Level level, std::string time_format, Sink sink)
      : level_(level),
        time_format_(time_format.empty() ? std::string(kDefaultTimeFormat)
                                         : std::move(time_format)),
        sink_(std::move(sink)) {}

  void Log(Level level, std::string_view message) override {
    if (!Enabled(level)) return;
    // Refers to this thread's cache, so it is valid only until the same thread calls Stamp again.
    const std::string& stamp = Stamp();
    std::string_view name = LevelName(level);
    std::string line;
    // The 3 extra bytes are the two spaces and the newline: a 19-character stamp, "INFO" and "hi"
    // make 19 + 4 + 2 + 3 = 28.
    line.reserve(stamp.size() + name.size() + message.size() + 3);
    line.append(stamp).append(" ").append(name).append(" ").append(message).append("\n");
    (void)sink_(line);  // a failed log write has nowhere to be reported
  }

  // Skips the level filter, and unlike Log returns the sink's result to the caller.
  Result<std::size_t> Write(std::string_view bytes) override { return sink_(bytes); }

  bool Enabled(Level level) const override { return level >= level_; }

 private:
  // The formatted local time, recomputed once per second per thread.
  const std::string& Stamp() const {
    // One cache per thread, shared by all LineLogger objects, so the layout is part of the key.
    // Without it, a logger could print a stamp in the layout of another one used in the same
    // second.
    struct Cache {
      std::time_t second = -1;
      std::string layout;
      std::string text;
    };
    thread_local Cache cache;
    std::time_t now = std::time(nullptr);
    if (now != cache.second || cache.layout != time_format_) {
      std::tm tm{};
      ::localtime_r(&now, &tm);
      char buf[256];
      // strftime returns 0 when the result does not fit into buf, whose contents are then
      // undefined; assigning n bytes turns that into an empty stamp.
      std::size_t n = std::strftime(buf, sizeof buf, time_format_.c_str(), &tm);
      cache.second = now;
      cache.layout = time_format_;
      cache.text.assign(buf, n);
    }
    return cache.text;
  }

  const Level level_;
  const std::string time_format_;
  const Sink sink_;
};

// Syslog counts the other way round from Level: the smaller the number, the more urgent the
// message.
int SyslogSeverity(Level level) {
  switch (level) {
    case Level::kDebug:
      return 7;
    case Level::kInfo:
      return 6;
    case Level::kWarn:
      return 4;
    case Level::kError:
      return 3;
  }
  return 6;
}

// Sends each message as one syslog record, from the sender's thread. Thread-safe.
class SyslogLogger : public Logger {
 public:
  SyslogLogger(Level level, std::unique_ptr<SyslogWriter> writer)
      : level_(level), sender_(std::move(writer), SyslogSender::Options{}) {}

  void Log(Level level, std::string_view message) override {
    if (!Enabled(level)) return;
    // The result is dropped because Log cannot return it; a message refused by a full queue is
    // lost.
    sender_.Post(SyslogSeverity(level), message);
  }

  // Raw bytes (the SMTP protocol trace) go out as a record at severity info: bytes without the
  // record header would be misfiled by the server, and on TCP would run into the next record.
  Result<std::size_t> Write(std::string_view bytes) override {
    if (!sender_.Post(SyslogSeverity(Level::kInfo), bytes)) {
      return Fail("syslog queue is full");
    }
    // Success means that the record was queued, not that the server has it.
    return bytes.size();
  }

  bool Enabled(Level level) const override { return level >= level_; }

 private:
  const Level level_;
  SyslogSender sender_;
};

Options Apply(const std::vector<Option>& options) {
  Options o;
  for (const auto& option : options) {
    // Skips an empty std::function, which would throw when called. A later option overrides an
    // earlier one for the same field.
    if (option) option(o);
  }
  return o;
}

struct DefaultSlot {
  std::mutex mu;  // guards logger
  std::shared_ptr<Logger> logger;
};

DefaultSlot& Slot() {
  // Never destroyed, so that code running during static destruction can still log.
  static DefaultSlot* slot = [] {
    auto* s = new DefaultSlot;
    // Dereferenced without a check: with no options the level is "info", and a level that does not
    // parse is the only error NewStdoutLogger returns.
    s->logger = *NewStdoutLogger();
    return s;
  }();
  return *slot;
}

}  // namespace

Result<Level> ParseLevel(std::string_view text) {
  const std::string lower = strings::Lower(text);
  if (lower == "debug") return Level::kDebug;
  if (lower == "info") return Level::kInfo;
  if (lower == "warn") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return Fail("invalid log level: {}", text);
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// The pointer is copied under the lock, so SetDefault cannot release the logger between the read
// and the reference count going up.
std::shared_ptr<Logger> Default() {
  DefaultSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  return slot.logger;
}

void SetDefault(std::shared_ptr<Logger> logger) {
  // Ignoring null keeps the slot filled, which Logf relies on when it dereferences Default()
  // unchecked.
  if (!logger) return;
  DefaultSlot& slot = Slot();
  std::shared_ptr<Logger> old;
  {
    std::lock_guard lock(slot.mu);
    old = std::exchange(slot.logger, std::move(logger));
  }
  // `old` is released here, outside the lock: closing an output may do I/O.
}

// Escaping the backslash as well keeps the output unambiguous: a real LF becomes \n, while a
// backslash followed by the letter n in the input becomes \\n.
std::string EscapeControl(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the c < 0x20 test and be
    // escaped, garbling UTF-8 text.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The two nibbles give the digits: ESC, 0x1b, has 1 and 0xb and becomes \x1b.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

// Nothing is validated here; an unknown level surfaces only when a factory parses it. The closure
// copies its string on each call, so one Option can serve several loggers.
Option WithLevel(std::string level) {
  return [level = std::move(level)](Options& o) { o.level = level; };
}
Option WithTimeFormat(std::string layout) {
  return [layout = std::move(layout)](Options& o) { o.time_format = layout; };
}
Option WithRotateInterval(std::string interval) {
  return [interval = std::move(interval)](Options& o) { o.rotate_interval = interval; };
}
Option WithMaxBackups(unsigned count) {
  return [count](Options& o) { o.max_backups = count; };
}
Option WithMaxSize(int megabytes) {
  return [megabytes](Options& o) { o.max_size_mb = megabytes; };
}
Option WithCompress() {
  return [](Options& o) { o.compress = true; };
}

Result<std::shared_ptr<Logger>> NewStdoutLogger(const std::vector<Option>& options) {
  Options o = Apply(options);
  auto level = ParseLevel(o.level);
  if (!level) return Fail(level.error());
  return std::make_shared<LineLogger>(
      *level, o.time_format, [](std::string_view bytes) { return WriteFd(STDOUT_FILENO, bytes); });
}

Result<std::shared_ptr<Logger>> NewFileLogger(const std::string& path,
                                              const std::vector<Option>& options) {
  Options o = Apply(options);
  RotatingFileOptions ro;
  // Widened before the shift, because 2048 << 20 is 2147483648, one more than a 32-bit int holds.
  // Zero or a negative size keeps the default of RotatingFileOptions.
  if (o.max_size_mb > 0) ro.max_size_bytes = static_cast<std::int64_t>(o.max_size_mb) << 20;
  ro.max_backups = o.max_backups;
  ro.compress = o.compress;
  if (!o.rotate_interval.empty()) {
    auto interval = ParseRotateInterval(o.rotate_interval);
    if (!interval) return Fail(interval.error());
    ro.rotate_interval = *interval;
  }
  auto level = ParseLevel(o.level);
  if (!level) return Fail(level.error());
  auto file = RotatingFile::Open(path, ro);
  if (!file) return Fail(file.error());
  // std::function requires a copyable closure, so the sink shares ownership of the file, which
  // lives as long as the sink does.
  std::shared_ptr<RotatingFile> out = std::move(*file);
  return std::make_shared<LineLogger>(*level, o.time_format,
                                      [out](std::string_view bytes) { return out->Write(bytes); });
}

Result<std::shared_ptr<Logger>> NewSyslogLogger(const std::string& server, const std::string& tag,
                                                const std::vector<Option>& options) {
  Options o = Apply(options);
  // Parsed before Dial, so a bad level never opens a connection.
  auto level = ParseLevel(o.level);
  if (!level) return Fail(level.error());
  auto writer = SyslogWriter::Dial(server, tag);
  if (!writer) return Fail(writer.error());
  return std::make_shared<SyslogLogger>(*level, std::move(*writer));
}

}  // namespace korvid::logger
