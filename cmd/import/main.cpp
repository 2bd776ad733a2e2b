// korvid-import: brings existing mail into the archive through the daemon's HTTP API.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <thread>

#include "cmd/import/commands.h"
#include "cmd/import/console.h"
#include "cmd/import/secrets.h"
#include "corekit/emailutils/emailutils.h"

namespace {

using namespace korvid::importer;

// Waits for SIGINT, SIGTERM or SIGQUIT (blocked in every thread) on a thread of its own: the
// first asks the run to stop reading and finish what is in flight, the second ends the process.
void WatchSignals(std::stop_source stop) {
  // The thread holds its own copy of the stop source, which shares its state with the token in
  // CommonOptions. It is detached because its loop has no normal end: joining it would keep the
  // process from exiting after a finished run.
  std::thread([stop]() mutable {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGQUIT);
    for (int seen = 0;; ++seen) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // _exit runs no destructors or exit handlers, so it does not wait for uploads or worker
      // threads. 130 is the shell's code for death by SIGINT (128 + 2), used here for all three
      // signals.
      if (seen > 0) _exit(130);
      Console::Get().Log(
          "Interrupted: finishing the messages in flight, then the summary (again to quit at "
          "once).");
      stop.request_stop();
    }
  }).detach();
}

}  // namespace

// The order of the steps matters: signals are blocked first, then the arguments are parsed and
// their secrets blanked, then the console is installed, then the secrets are resolved, and last
// the signal thread and the chosen command start. A failure before the command runs ends main
// early with nothing imported.
int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  // Threads inherit the signal mask of the thread that starts them, so this has to come before the
  // first one. A thread without the block could take the signal with its default action, which
  // ends the process at once instead of waking sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a connection the peer has closed then fails with EPIPE, which the caller can
  // handle, instead of killing the whole import.
  signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Import existing emails for archiving.", "korvid-import"};
  app.set_help_all_flag("--help-all", "Show the help of every command.");
  app.fallthrough();  // the common flags may also follow the command
  // The options hold references to these variables and fill them during parse, so the variables
  // have to outlive the app's use of them. All three commands bind parallel and verbose to this
  // one object.
  CommonOptions common;
  // Raw inputs only: a command sees just the resolved token, in common.api_token.
  std::string token_flag, token_file;
  app.add_option("--api-endpoint", common.api_endpoint, "API Endpoint of Korvid Email Archiver.")
      ->capture_default_str();
  app.add_option("--api-token", token_flag,
                 "API token of Korvid Email Archiver. Prefer --api-token-file or the environment "
                 "variable KORVID_API_TOKEN: a command line is visible to every user.");
  app.add_option("--api-token-file", token_file,
                 "File whose first line is the API token (readable by its owner only).");
  app.add_option("--since-time", common.since_time,
                 "Import messages since given datetime (yyyy-mm-dd HH:MM:SS).");
  app.add_option("--before-time", common.before_time,
                 "Import messages before given datetime (yyyy-mm-dd HH:MM:SS).");

  MaildirOptions md;
  auto* maildir =
      app.add_subcommand("maildir", "Import emails from local maildir format mailboxes.");
  maildir->add_option("--path", md.path, "Path to directory which stores mail messages.");
  maildir->add_option("--owner", md.owner,
                      "Owner of the imported mailbox. Must be a valid email address.");
  // The default is spelled out in the text because it differs between commands: 20 here and for
  // mbox, 5 for imap.
  maildir->add_option("--parallel-msgs,--parallel", common.parallel,
                      "Process how many messages concurrently (default 20).");
  maildir->add_flag("--verbose,-v", common.verbose, "Enable verbose logging.");

  MboxOptions mb;
  auto* mbox = app.add_subcommand("mbox", "Import emails from an mbox file.");
  mbox->add_option("--path", mb.path, "Path to the mbox file.");
  mbox->add_option("--owner", mb.owner,
                   "Owner of the imported mailbox. Must be a valid email address.");
  // Taken as plain text: the argument parser accepts any value here, while ParseMboxFormat knows
  // just the two names.
  mbox->add_option("--format", mb.format,
                   "How \"From \" lines inside messages are quoted: mboxrd or mboxo.")
      ->capture_default_str();
  mbox->add_option("--parallel-msgs,--parallel", common.parallel,
                   "Upload how many messages concurrently (default 20).");
  mbox->add_flag("--verbose,-v", common.verbose, "Enable verbose logging.");

  IMAPOptions im;
  std::string master_password_file;
  auto* imap = app.add_subcommand("imap", "Import emails from an IMAP account.");
  imap->add_flag("--debug-imap", im.debug_imap,
                 "Debug IMAP connection. It logs the detailed IMAP exchange in "
                 "/opt/korvid/log/imap.log.");
  imap->add_option("--host", im.host, "IMAP server domain name or IP address.");
  imap->add_option("--port", im.port, "IMAP server port.")->capture_default_str();
  imap->add_flag("--insecure", im.insecure, "Use insecure connection.");
  imap->add_flag("--disable-cert-verify", im.disable_cert_verify, "Disable ssl cert verification.");
  imap->add_option("--ca-file", im.ca_file,
                   "PEM file of certificate authorities trusted beside the system's.");
  imap->add_flag("--tls", im.tls, "Use TLS secure connection.");
  imap->add_flag("--ssl", im.ssl, "Use SSL secure connection.");
  // Without allow_extra_args(false) an option bound to a list takes several values after one flag.
  // With it each flag takes one, so two folders need the flag twice.
  imap->add_option("--imap-folder", im.imap_folders,
                   "Import from specified IMAP folder instead of all folders. Multiple folders "
                   "can be specified with multiple arguments, for example, '-imap-folder A "
                   "-imap-folder B'.")
      ->allow_extra_args(false);
  imap->add_option("--exclude-folder", im.exclude_folders,
                   "Do not import from specified IMAP folder. Multiple folders can be specified "
                   "with multiple arguments, for example, '-exclude-folder A -exclude-folder B'.")
      ->allow_extra_args(false);
  imap->add_option("--dovecot-master-user", im.master_user, "Dovecot master user.");
  imap->add_option("--dovecot-master-password", im.master_password,
                   "Dovecot master password. Prefer --master-password-file or the environment "
                   "variable KORVID_DOVECOT_MASTER_PASSWORD.");
  imap->add_option("--master-password-file", master_password_file,
                   "File whose first line is the Dovecot master password.");
  imap->add_option("--dovecot-master-separator", im.master_separator, "Dovecot master separator.")
      ->capture_default_str();
  imap->add_option("--user-file", im.user_file,
                   "Path to plain text file which stores IMAP usernames.");
  imap->add_option("--user-pw-file", im.user_pw_file,
                   "Path to plain text file which stores IMAP usernames and passwords. Note: "
                   "Username and password must be separated by white space.");
  imap->add_option("--save-to-dir", im.save_to_dir,
                   "Save a copy of downloaded message to specified directory.");
  imap->add_option("--parallel-msgs,--parallel", common.parallel,
                   "Upload how many messages concurrently (default 5).");
  imap->add_flag("--verbose,-v", common.verbose, "Enable verbose logging.");
  imap->add_option("--timeout", im.timeout, "IMAP connection timeout (in seconds).")
      ->capture_default_str();

  // The two help classes derive from ParseError, so they have to be caught first; otherwise asking
  // for help would be reported as an error. For them app.exit prints the help text and gives the
  // exit code, while a real parse error becomes one line on stderr and code 1.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  // Has to follow parse, which reads the values out of argv; by now they are copied into
  // token_flag and im.master_password, so overwriting the originals loses nothing.
  HideArgumentValues(argc, argv, {"--api-token", "--dovecot-master-password"});

  // Comes before the secrets are resolved, since their warnings go through Console::Get, as does
  // the message of the signal thread.
  Console::Install(::isatty(STDERR_FILENO) == 1, common.verbose);
  korvid::emailutils::InitMimeLibrary();

  std::string warning;
  // With both --api-token-file and --api-token given, the file wins and the flag's value is not
  // looked at. No source at all is no error here: the token is then empty.
  auto token = ResolveSecret({.what = "API token",
                              .file = token_file,
                              .flag_value = token_flag,
                              .env = "KORVID_API_TOKEN"},
                             &warning);
  if (!token) return detail::Fatal(token.error().message());
  if (!warning.empty()) Console::Get().Log("Warning: " + warning);
  // ResolveSecret writes to warning only when it has something to say, so a warning about the
  // token left in place would be shown again for the master password.
  warning.clear();
  common.api_token = std::move(*token);
  // im.master_password goes in as the value of the flag and is replaced below by the resolved
  // secret, so RunIMAP need not know which source it came from.
  auto master = ResolveSecret({.what = "Dovecot master password",
                               .file = master_password_file,
                               .flag_value = im.master_password,
                               .env = "KORVID_DOVECOT_MASTER_PASSWORD"},
                              &warning);
  if (!master) return detail::Fatal(master.error().message());
  // Shown only when a master user is named as well.
  if (!warning.empty() && !im.master_user.empty()) Console::Get().Log("Warning: " + warning);
  im.master_password = std::move(*master);

  std::stop_source stop;
  common.stop = stop.get_token();
  // A signal that arrived before this point is still pending, because main blocked it, and the new
  // thread's sigwait picks it up at once.
  WatchSignals(stop);
  // With no command given none of these holds, and the program ends with 0 without importing.
  if (imap->parsed()) return RunIMAP(common, im);
  if (maildir->parsed()) return RunMaildir(common, md);
  if (mbox->parsed()) return RunMbox(common, mb);
  return 0;
}
