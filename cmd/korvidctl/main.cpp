// korvidctl: operator commands, dispatched by name from the table below.
#include <cstdio>
#include <span>
#include <string_view>

#include "cmd/korvidctl/commands.h"

namespace {

using korvid::ctl::Command;

// One row per command: the name main compares exactly, the arguments and summary that PrintHelp
// shows, in this order, and the function to run. That function gets the arguments after the
// command name, and its return value becomes the exit status. A row named "help", "-h" or "--help"
// could not be reached, because main tests for those first.
constexpr Command kCommands[] = {
    {"parse", "FILE... [--owner ADDR] [--delete-owner-header]",
     "parse message files and print one JSON object per file (identity, participants, "
     "attachments)",
     korvid::ctl::RunParse},
    {"blob", "cat PATH [--gzip|--no-gzip]",
     "decrypt and decompress a stored blob (local path or S3 key) to standard output",
     korvid::ctl::RunBlob},
    {"message", "HUID", "print an archived message rebuilt with its attachments",
     korvid::ctl::RunMessage},
    {"verify", "",
     "check that every recorded blob opens and hashes right and every placeholder names a "
     "stored attachment",
     korvid::ctl::RunVerify},
    {"search", "(--form JSON | --field PATH --value V [--limit N]) [--owner ADDR] [--huids]",
     "search the full-text index with a search form (JSON keys) or one field query; prints JSON "
     "(search --help lists the keys and fields)",
     korvid::ctl::RunSearch},
    {"thread", "HUID [--owner ADDR]",
     "print the conversation of an archived message as trees of replies (JSON)",
     korvid::ctl::RunThread},
    {"domain", "add DOMAIN... | remove DOMAIN... | list",
     "host a domain (its mail is archived), stop hosting it, list the hosted domains",
     korvid::ctl::RunDomain},
    {"mailbox", "activate ADDRESS... | deactivate ADDRESS... | list [DOMAIN...]",
     "switch archiving of single mailboxes of hosted domains on or off; list them",
     korvid::ctl::RunMailbox},
    {"whitelist", "add IP... | remove IP... | list",
     "the mail servers allowed to deliver when smtpd_allowed_only is true",
     korvid::ctl::RunWhitelist},
    {"queue", "list | retry (HUID...|--all) | delete (HUID...|--all)",
     "failed messages of the SMTP queue: list them, archive them again or delete them",
     korvid::ctl::RunQueue},
    {"account", "password NAME",
     "set an account's password (from the terminal, or the first line of standard input)",
     korvid::ctl::RunAccount},
};

// Goes to standard output when help was asked for and to standard error after a usage error, so
// that a script reading the output gets no help text by mistake. The texts are printed by length,
// and %.*s takes that length as an int, hence the casts.
void PrintHelp(std::FILE* out) {
  std::fprintf(out, "usage: korvidctl COMMAND [ARGS...]\n\ncommands:\n");
  for (const auto& c : kCommands) {
    std::fprintf(out, "  %.*s %.*s\n      %.*s\n", static_cast<int>(c.name.size()), c.name.data(),
                 static_cast<int>(c.usage.size()), c.usage.data(),
                 static_cast<int>(c.summary.size()), c.summary.data());
  }
  std::fprintf(out,
               "\nThe base directory is $KORVID_BASE_DIR, or /opt/korvid. COMMAND --help tells "
               "more.\nExit status: 0 success, 1 failure, 2 usage error.\n");
}

}  // namespace

int main(int argc, char** argv) {
  // This check must come first: it guarantees that argv[1] exists and that argc - 2 below is not
  // negative.
  if (argc < 2) {
    PrintHelp(stderr);
    return 2;
  }
  std::string_view name = argv[1];
  if (name == "help" || name == "-h" || name == "--help") {
    PrintHelp(stdout);
    return 0;
  }
  for (const auto& c : kCommands) {
    if (c.name == name) return c.run(std::span<char* const>(argv + 2, argc - 2));
  }
  std::fprintf(stderr, "korvidctl: unknown command \"%s\"\n\n", argv[1]);
  PrintHelp(stderr);
  return 2;
}
