// The daemon's stores as korvidctl changes them: opened beside a running daemon, through the
// same store implementations and interfaces the daemon and its pages use.
//
// Every database is in WAL mode with a busy timeout, so a change made here is committed while
// the daemon runs and seen by it at its next query: the daemon reads hosted domains, mailboxes
// and the SMTP whitelist from the database for each message or session and keeps no copy.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "corekit/error.h"
#include "internal/backends/core.h"
#include "internal/backends/smtp_queue.h"
#include "internal/cfg/paths.h"

namespace korvid::ctl {

// Sends the stores' log lines to standard error, so that standard output carries only the
// command's results.
void LogToStandardError();

// The core database (settings.db) of the base directory `paths`. The base directory must
// exist; the database is created (with the built-in accounts, as the daemon would) when it
// does not exist yet.
Result<std::unique_ptr<backends::CoreBackend>> OpenCore(const cfg::PathSet& paths);

// The SMTP queue (smtp_queue.db) of the base directory `paths`, which must exist.
Result<std::unique_ptr<backends::SMTPQueueBackend>> OpenQueue(const cfg::PathSet& paths);

// A command made of sub-commands ("domain add", "queue list", ...).
struct SubCommand {
  std::string_view name;
  std::string_view usage;    // arguments after the sub-command's name
  std::string_view summary;  // one line
  int (*run)(std::span<char* const> args);
};

// Runs the sub-command named by args[0] with the arguments after it; prints the help of
// `command` for -h/--help (status 0) and for a missing or unknown sub-command (status 2).
// `notes` follow the list of sub-commands in the help text.
int Dispatch(std::string_view command, std::span<const SubCommand> subs, std::string_view notes,
             std::span<char* const> args);

// Prints "korvidctl <command>: <message>" on standard error and returns `status`.
int Complain(std::string_view command, std::string_view message, int status = 1);

// True when `arg` asks for help.
bool IsHelp(std::string_view arg);

// Fails with a usage message (status 2 through the caller) when one of `args` looks like an
// option: the sub-commands that take names only take no options.
bool RefuseOptions(std::string_view command, std::span<char* const> args);

}  // namespace korvid::ctl
