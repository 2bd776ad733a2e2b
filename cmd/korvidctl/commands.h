// Subcommands of korvidctl, the operator's tool for looking into messages and the archive and
// for the administration that needs no web page: hosted domains, mailboxes, the SMTP whitelist,
// failed messages of the SMTP queue and account passwords.
//
// Each command lives in a file of its own and is listed once in the table in main.cpp. A
// command receives the arguments after its name, prints its results to standard output and
// its complaints to standard error, and returns the process exit status: 0 success, 1 some
// input failed, 2 a usage error.
#pragma once

#include <span>
#include <string_view>

namespace korvid::ctl {

struct Command {
  std::string_view name;
  std::string_view usage;    // arguments, as shown in the help text
  std::string_view summary;  // one line
  int (*run)(std::span<char* const> args);
};

// korvidctl parse FILE... [--owner ADDR] [--delete-owner-header]
int RunParse(std::span<char* const> args);

// korvidctl blob cat PATH [--gzip|--no-gzip]
int RunBlob(std::span<char* const> args);
// korvidctl message HUID
int RunMessage(std::span<char* const> args);

// korvidctl verify
int RunVerify(std::span<char* const> args);

// korvidctl search (--form JSON | --field PATH --value V [--limit N]) [--owner ADDR]
int RunSearch(std::span<char* const> args);
// korvidctl thread HUID [--owner ADDR]
int RunThread(std::span<char* const> args);

// korvidctl domain (add DOMAIN... | remove DOMAIN... | list)
int RunDomain(std::span<char* const> args);
// korvidctl mailbox (activate ADDRESS... | deactivate ADDRESS... | list [DOMAIN...])
int RunMailbox(std::span<char* const> args);
// korvidctl whitelist (add IP... | remove IP... | list)
int RunWhitelist(std::span<char* const> args);
// korvidctl queue (list | retry (HUID...|--all) | delete (HUID...|--all))
int RunQueue(std::span<char* const> args);
// korvidctl account password NAME
int RunAccount(std::span<char* const> args);

}  // namespace korvid::ctl
