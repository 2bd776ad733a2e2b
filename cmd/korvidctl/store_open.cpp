/*
 * Opens the databases that commands work on and holds the common handling of subcommands, options
 * and messages. A command passes its table to Dispatch, which answers help requests, installs the
 * standard error logger and runs the chosen function; that function then calls OpenCore or
 * OpenQueue itself. Diagnostics go to standard error, which keeps standard output for results and
 * requested help. Exit status 2 marks a usage error.
 */
#include "cmd/korvidctl/store_open.h"

#include <sys/stat.h>

#include <cstdio>

#include "corekit/logger/logger.h"
#include "internal/db/core/core.h"
#include "internal/db/smtp_queue/smtp_queue.h"

namespace korvid::ctl {

namespace {

class StandardErrorLogger final : public logger::Logger {
 public:
  void Log(logger::Level level, std::string_view message) override {
    if (!Enabled(level)) return;
    const std::string_view name = logger::LevelName(level);
    std::fprintf(stderr, "korvidctl: %.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
                 static_cast<int>(message.size()), message.data());
  }
  // Raw bytes pass without the prefix or the level check of Log. A short write shows as a smaller
  // count, not as an error.
  Result<std::size_t> Write(std::string_view bytes) override {
    return std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  }
  bool Enabled(logger::Level level) const override { return level >= logger::Level::kInfo; }
};

// Both open functions call this first, so a mistyped base directory is reported as such and not as
// a database failure. stat follows symbolic links, so a link to a directory is accepted.
Status NeedBaseDir(const cfg::PathSet& paths) {
  struct stat st;
  if (::stat(paths.base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail("base directory {} does not exist (set KORVID_BASE_DIR)", paths.base);
  }
  return Ok();
}

}  // namespace

void LogToStandardError() { logger::SetDefault(std::make_shared<StandardErrorLogger>()); }

Result<std::unique_ptr<backends::CoreBackend>> OpenCore(const cfg::PathSet& paths) {
  if (auto s = NeedBaseDir(paths); !s) return Fail(s.error());
  db::core::CoreOptions options;
  options.db_path = paths.settings_db;
  options.initial_admin_password_file = paths.initial_admin_password_file;
  auto core = db::core::OpenCoreStore(std::move(options));
  if (!core) return Fail(core.error().Wrap("failed in opening " + paths.settings_db));
  return std::unique_ptr<backends::CoreBackend>(std::move(*core));
}

Result<std::unique_ptr<backends::SMTPQueueBackend>> OpenQueue(const cfg::PathSet& paths) {
  if (auto s = NeedBaseDir(paths); !s) return Fail(s.error());
  auto queue = db::OpenSMTPQueueStore(paths.smtp_queue_db);
  if (!queue) return Fail(queue.error().Wrap("failed in opening " + paths.smtp_queue_db));
  return std::move(*queue);
}

bool IsHelp(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// Hands status back so that a caller can report and leave in one statement, as in "return
// Complain(...)".
int Complain(std::string_view command, std::string_view message, int status) {
  std::fprintf(stderr, "korvidctl %.*s: %.*s\n", static_cast<int>(command.size()),
               command.data(), static_cast<int>(message.size()), message.data());
  return status;
}

// For commands that take only operands. A lone "-" passes as an operand, while "-x" and "--all"
// are refused. The hint names the first word of command: "queue list" gives "queue", and without a
// space find returns npos, so substr keeps the whole text.
bool RefuseOptions(std::string_view command, std::span<char* const> args) {
  for (std::string_view arg : args) {
    if (arg.size() > 1 && arg.front() == '-') {
      Complain(command, fmt::format("unknown option \"{}\" (see korvidctl {} --help)", arg,
                                    command.substr(0, command.find(' '))),
               2);
      return false;
    }
  }
  return true;
}

// Returns the exit status of the subcommand, 0 after help that was asked for, and 2 when the
// subcommand is absent or unknown. Names are matched exactly, and "help" is taken before the table
// is searched.
int Dispatch(std::string_view command, std::span<const SubCommand> subs, std::string_view notes,
             std::span<char* const> args) {
  auto help = [&](std::FILE* out) {
    std::fprintf(out, "usage: korvidctl %.*s SUBCOMMAND [ARGS...]\n\n",
                 static_cast<int>(command.size()), command.data());
    for (const auto& s : subs) {
      std::fprintf(out, "  %.*s %.*s%s%.*s\n      %.*s\n", static_cast<int>(command.size()),
                   command.data(), static_cast<int>(s.name.size()), s.name.data(),
                   s.usage.empty() ? "" : " ", static_cast<int>(s.usage.size()), s.usage.data(),
                   static_cast<int>(s.summary.size()), s.summary.data());
    }
    if (!notes.empty()) {
      std::fprintf(out, "\n%.*s\n", static_cast<int>(notes.size()), notes.data());
    }
  };
  if (args.empty()) {
    help(stderr);
    return 2;
  }
  std::string_view name = args[0];
  if (IsHelp(name) || name == "help") {
    help(stdout);
    return 0;
  }
  for (const auto& s : subs) {
    if (s.name != name) continue;
    auto rest = args.subspan(1);
    // The whole rest is searched before anything runs, so "queue delete --all --help" prints the
    // usage and deletes nothing.
    for (std::string_view arg : rest) {
      if (IsHelp(arg)) {
        std::printf("usage: korvidctl %.*s %.*s %.*s\n  %.*s\n", static_cast<int>(command.size()),
                    command.data(), static_cast<int>(s.name.size()), s.name.data(),
                    static_cast<int>(s.usage.size()), s.usage.data(),
                    static_cast<int>(s.summary.size()), s.summary.data());
        if (!notes.empty()) {
          std::printf("\n%.*s\n", static_cast<int>(notes.size()), notes.data());
        }
        return 0;
      }
    }
    // Installed before the run, so that what the subcommand logs while opening its store already
    // reaches standard error.
    LogToStandardError();
    return s.run(rest);
  }
  Complain(command, fmt::format("unknown subcommand \"{}\"", name), 2);
  help(stderr);
  return 2;
}

}  // namespace korvid::ctl
