// korvidctl account password NAME: sets the password of an account of the archive's
// administration (the built-in "admin" and "auditor" among them).
//
// The password is read from the terminal with echo off (asked twice), or, when standard input
// is not a terminal, from its first line. It never appears on the command line, in the output or
// in a log, and is stored hashed as every account password is.
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/korvidctl/commands.h"
#include "cmd/korvidctl/store_open.h"
#include "corekit/logger/logger.h"

namespace korvid::ctl {
namespace {

constexpr std::string_view kCmd = "account password";
// Longer input is refused rather than cut: a cut password would not be the one typed.
constexpr std::size_t kMaxPassword = 1024;

// A string wiped when it goes.
struct Secret {
  std::string text;
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(); }
  void Wipe() {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
  }
};

// The terminal's settings while echo is off, put back by a signal that ends the program.
struct termios saved_termios;
volatile sig_atomic_t echo_off = 0;

void RestoreAndReraise(int sig) {
  if (echo_off) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_termios);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Reads one line from standard input into `out` without its line end. False at end of input
// before any character, or on a line over kMaxPassword bytes.
bool ReadLine(Secret& out, bool* too_long) {
  *too_long = false;
  out.Wipe();
  bool any = false;
  for (int c; (c = std::fgetc(stdin)) != EOF;) {
    any = true;
    if (c == '\n') break;
    if (out.text.size() == kMaxPassword) *too_long = true;
    if (!*too_long) out.text.push_back(static_cast<char>(c));
  }
  if (!out.text.empty() && out.text.back() == '\r') out.text.pop_back();
  return any && !*too_long;
}

// Asks on the terminal with echo off.
bool Prompt(const char* question, Secret& out, bool* too_long) {
  std::fprintf(stderr, "%s", question);
  std::fflush(stderr);
  struct termios quiet = saved_termios;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  echo_off = 1;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  const bool ok = ReadLine(out, too_long);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_termios);
  echo_off = 0;
  return ok;
}

// The new password, from the terminal or from standard input; complains and returns nullopt
// when there is none.
bool ReadPassword(std::string_view account, Secret& password) {
  std::setvbuf(stdin, nullptr, _IONBF, 0);  // nothing of the input lingers in a buffer
  bool too_long = false;
  if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_termios) == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) ::signal(sig, RestoreAndReraise);
    const std::string question = fmt::format("New password for {}: ", account);
    if (!Prompt(question.c_str(), password, &too_long)) {
      Complain(kCmd, too_long ? "password too long" : "no password given");
      return false;
    }
    Secret again;
    if (!Prompt("Repeat the new password: ", again, &too_long) || again.text != password.text) {
      Complain(kCmd, "the two passwords differ; nothing changed");
      return false;
    }
  } else if (!ReadLine(password, &too_long)) {
    Complain(kCmd, too_long ? fmt::format("password longer than {} bytes", kMaxPassword)
                            : "no password on standard input");
    return false;
  }
  if (password.text.empty()) {
    Complain(kCmd, "the password is empty");
    return false;
  }
  return true;
}

int AccountPassword(std::span<char* const> args) {
  if (!RefuseOptions(kCmd, args)) return 2;
  if (args.size() != 1) return Complain(kCmd, "give the name of one account", 2);
  const std::string_view name = args[0];
  auto core = OpenCore(cfg::Paths());
  if (!core) return Complain(kCmd, core.error().message());
  if (!(*core)->HasAccount(name)) {
    return Complain(kCmd, fmt::format("no account named \"{}\"", logger::EscapeControl(name)));
  }
  Secret password;
  if (!ReadPassword(name, password)) return 1;
  if (auto s = (*core)->AccountResetPassword(name, password.text); !s) {
    return Complain(kCmd, fmt::format("{}: {}", logger::EscapeControl(name), s.error().message()));
  }
  std::printf("password of %s changed\n", logger::EscapeControl(name).c_str());
  return 0;
}

constexpr SubCommand kSubs[] = {
    {"password", "NAME",
     "set the password of an account: asked twice on the terminal, or the first line of "
     "standard input",
     AccountPassword},
};

}  // namespace

int RunAccount(std::span<char* const> args) { return Dispatch("account", kSubs, {}, args); }

}  // namespace korvid::ctl
