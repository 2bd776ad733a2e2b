// The commands of korvid-import, apart from their command line (main.cpp): what a run of
// `maildir`, `mbox` and `imap` does with the values the command line gave.
//
// Each Run function returns the process's exit status: 0 after a completed run, 1 after a
// fatal message, 130 after an interruption (the messages in flight were finished and the
// summary printed), 255 when the daemon cannot be reached or refuses the token.
//
// Thread-safety: each Run function is called once, on the main thread; it starts and ends the
// threads it needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cmd/import/api/client.h"
#include "corekit/error.h"

namespace korvid::importer {

// The flags every command has.
struct CommonOptions {
  std::string api_endpoint = "http://127.0.0.1:8080";
  std::string api_token{};  // resolved from the flag, its file or the environment
  std::string since_time{}, before_time{};
  int parallel = 0;  // 0: the command's default
  bool verbose = false;
  // Stops reading when requested (a signal); what was read is still finished.
  std::stop_token stop;
};

// The time window, parsed: a message is imported when its date is strictly after `since` and
// strictly before `before`.
struct TimeWindow {
  std::optional<std::chrono::sys_seconds> since, before;
  bool Contains(std::chrono::sys_seconds t) const {
    return (!since || t > *since) && (!before || t < *before);
  }
};

// "yyyy-mm-dd HH:MM:SS" in UTC, every field with its digits; nullopt otherwise.
std::optional<std::chrono::sys_seconds> ParseTimeFlag(std::string_view text);

struct MaildirOptions {
  std::string path{};
  std::string owner{};
};

struct MboxOptions {
  std::string path{};
  std::string owner{};
  std::string format = "mboxrd";
};

struct IMAPOptions {
  bool debug_imap = false;
  std::string host{};
  unsigned port = 993;
  bool insecure = false, disable_cert_verify = false, tls = false, ssl = false;
  std::vector<std::string> imap_folders{}, exclude_folders{};
  std::string master_user{}, master_password{}, master_separator = "*";
  std::string user_file{}, user_pw_file{};
  std::string save_to_dir{};
  int timeout = 30;
  std::string ca_file{};  // PEM roots trusted beside the system's (a private authority)
};

int RunMaildir(const CommonOptions& common, const MaildirOptions& options);
int RunMbox(const CommonOptions& common, const MboxOptions& options);
int RunIMAP(const CommonOptions& common, const IMAPOptions& options);

// Shared by the commands.
namespace detail {
// Checks the endpoint, the token and the time flags; prints the fatal message and returns 1
// when one is wrong.
std::optional<int> VerifyFlags(const CommonOptions& common, TimeWindow* window);
// Starts the API client and pings the daemon; prints why and returns 255 when that fails.
std::unique_ptr<api::Client> StartAPI(const CommonOptions& common, int* exit_status);
// A fatal message on the standard log.
int Fatal(std::string_view text);
}  // namespace detail

}  // namespace korvid::importer
