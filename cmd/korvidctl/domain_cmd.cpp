// korvidctl domain and korvidctl mailbox: the hosted domains, whose mail is archived, and the
// mailboxes of those domains, which may be switched off one by one.
//
// A message is archived when one of its participants belongs to a hosted domain, unless every
// hosted participant is a deactivated mailbox. Mailboxes become known as archiving sees their
// addresses; deactivating an address not seen yet records it at once.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvidctl/commands.h"
#include "cmd/korvidctl/store_open.h"
#include "corekit/emailutils/emailutils.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "internal/db/core/core.h"

namespace korvid::ctl {
namespace {

// MailboxList takes a page shorter than this as the last one, so the limit it asks for and the
// size it compares with must stay the same.
constexpr std::int64_t kPageSize = 500;

// The domain names of `args` in stored form; on an invalid one, complains and returns nullopt.
std::optional<std::vector<std::string>> DomainArgs(std::string_view cmd,
                                                   std::span<char* const> args) {
  // One bad name discards the whole list. The callers run this before they change anything, so a
  // typing error in the last name leaves the earlier ones untouched too.
  std::vector<std::string> out;
  for (std::string_view arg : args) {
    auto name = db::core::HostedDomainName(arg);
    if (!name) {
      // The argument is escaped before it is shown, so control characters in it do not reach the
      // terminal.
      Complain(cmd, fmt::format("invalid domain name \"{}\": expected a host name such as "
                                "example.com (dot-separated labels of letters, digits and "
                                "hyphens)",
                                logger::EscapeControl(arg)));
      return std::nullopt;
    }
    out.push_back(std::move(*name));
  }
  return out;
}

// Compares whole strings exactly, so both sides must be in stored form. With "example.com" in the
// list, "mail.example.com" is not found.
bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Checks all names before it opens the store, then adds them one at a time. If one fails, those
// already printed stay added; running the same command again reports them as already hosted.
int DomainAdd(std::span<char* const> args) {
  constexpr std::string_view kCmd = "domain add";
  if (!RefuseOptions(kCmd, args)) return 2;
  if (args.empty()) return Complain(kCmd, "give one or more domain names", 2);
  auto domains = DomainArgs(kCmd, args);
  if (!domains) return 1;
  auto core = OpenCore(cfg::Paths());
  if (!core) return Complain(kCmd, core.error().message());
  for (const auto& d : *domains) {
    // Two answers in one: an empty result is a failure, while the value inside tells whether the
    // domain was there before. Testing only `existed` would not tell "added" from "already
    // hosted".
    auto existed = (*core)->HostedEmailDomainCreate(d);
    if (!existed) return Complain(kCmd, fmt::format("{}: {}", d, existed.error().message()));
    std::printf("%s %s\n", d.c_str(), *existed ? "already hosted" : "added");
  }
  return 0;
}

// Deletes in a second loop, after every name has been found among the hosted domains, so one
// unknown name means that nothing is removed. An error from the store during the second loop
// leaves the earlier removals in place.
int DomainRemove(std::span<char* const> args) {
  constexpr std::string_view kCmd = "domain remove";
  if (!RefuseOptions(kCmd, args)) return 2;
  if (args.empty()) return Complain(kCmd, "give one or more domain names", 2);
  auto domains = DomainArgs(kCmd, args);
  if (!domains) return 1;
  auto core = OpenCore(cfg::Paths());
  if (!core) return Complain(kCmd, core.error().message());
  auto hosted = (*core)->AllHostedEmailDomains();
  if (!hosted) return Complain(kCmd, hosted.error().message());
  for (const auto& d : *domains) {
    if (!Contains(*hosted, d)) return Complain(kCmd, fmt::format("{} is not a hosted domain", d));
  }
  for (const auto& d : *domains) {
    if (auto s = (*core)->HostedEmailDomainDelete(d); !s) {
      return Complain(kCmd, fmt::format("{}: {}", d, s.error().message()));
    }
    std::printf("%s removed\n", d.c_str());
  }
  return 0;
}

// Reads the domains once and asks for state and counts of the whole list, then joins the answers
// by name while printing. Nothing is printed unless all the reads succeeded.
int DomainList(std::span<char* const> args) {
  constexpr std::string_view kCmd = "domain list";
  if (!args.empty()) return Complain(kCmd, "takes no arguments", 2);
  auto core = OpenCore(cfg::Paths());
  if (!core) return Complain(kCmd, core.error().message());
  auto all = (*core)->AllHostedEmailDomains();
  if (!all) return Complain(kCmd, all.error().message());
  auto active = (*core)->FilterHostedEmailDomains(*all);
  auto on = (*core)->CountActiveMailboxesInDomains(*all);
  auto off = (*core)->CountInactiveMailboxesInDomains(*all);
  if (!active || !on || !off) return Complain(kCmd, "failed in reading the hosted domains");
  for (const auto& d : *all) {
    // The first number covers both states: 3 active and 2 inactive mailboxes print as mailboxes=5
    // inactive=2.
    std::printf("%s %s mailboxes=%lld inactive=%lld\n", d.c_str(),
                Contains(*active, d) ? "active" : "inactive",
                static_cast<long long>((*on)[d] + (*off)[d]), static_cast<long long>((*off)[d]));
  }
  return 0;
}

// The addresses of `args`, lower-cased, each of a hosted domain; complains otherwise.
std::optional<std::vector<std::pair<std::string, std::string>>> MailboxArgs(
    std::string_view cmd, backends::CoreBackend& core, std::span<char* const> args) {
  // Read once for all arguments, so each address is checked against the same list.
  auto hosted = core.AllHostedEmailDomains();
  if (!hosted) {
    Complain(cmd, hosted.error().message());
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> out;  // (address, domain)
  for (std::string_view arg : args) {
    // Lower-casing comes before the domain is taken out, because the hosted names are stored
    // lower-cased and Contains compares exactly.
    std::string email = strings::Lower(arg);
    if (!emailutils::IsEmail(email)) {
      Complain(cmd, fmt::format("invalid e-mail address \"{}\"", logger::EscapeControl(arg)));
      return std::nullopt;
    }
    std::string domain = emailutils::ExtractDomainFromEmail(email);
    if (!Contains(*hosted, domain)) {
      Complain(cmd, fmt::format("{}: {} is not a hosted domain (korvidctl domain add {})", email,
                                domain, domain));
      return std::nullopt;
    }
    // The moves come last, since the check and the message above still need both strings.
    out.emplace_back(std::move(email), std::move(domain));
  }
  return out;
}

// Does the work of both activate and deactivate; `active` selects the call and the word printed.
// MailboxArgs checks every address before the first change, but the changes are then made one by
// one, so a failure in the middle keeps those already printed.
int SetMailboxes(std::string_view cmd, std::span<char* const> args, bool active) {
  if (!RefuseOptions(cmd, args)) return 2;
  if (args.empty()) return Complain(cmd, "give one or more e-mail addresses", 2);
  auto core = OpenCore(cfg::Paths());
  if (!core) return Complain(cmd, core.error().message());
  auto mailboxes = MailboxArgs(cmd, **core, args);
  if (!mailboxes) return 1;
  for (const auto& [email, domain] : *mailboxes) {
    // A mailbox archiving has not met yet gets its row first, so that the change applies to
    // the first message that names it.
    if (auto s = (*core)->StoreHostedEmails({domain}, {email}); !s) {
      return Complain(cmd, fmt::format("{}: {}", email, s.error().message()));
    }
    auto s = active ? (*core)->ActivateMailbox({email}) : (*core)->DeactivateMailbox({email});
    if (!s) return Complain(cmd, fmt::format("{}: {}", email, s.error().message()));
    std::printf("%s %s\n", email.c_str(), active ? "active" : "inactive");
  }
  return 0;
}

int MailboxActivate(std::span<char* const> args) {
  return SetMailboxes("mailbox activate", args, true);
}
int MailboxDeactivate(std::span<char* const> args) {
  return SetMailboxes("mailbox deactivate", args, false);
}

// Without arguments lists the mailboxes of every hosted domain; with arguments only those of the
// named domains, in the order given. All names are checked before the first line is printed.
int MailboxList(std::span<char* const> args) {
  constexpr std::string_view kCmd = "mailbox list";
  if (!RefuseOptions(kCmd, args)) return 2;
  auto core = OpenCore(cfg::Paths());
  if (!core) return Complain(kCmd, core.error().message());
  auto hosted = (*core)->AllHostedEmailDomains();
  if (!hosted) return Complain(kCmd, hosted.error().message());
  std::vector<std::string> domains = *hosted;
  if (!args.empty()) {
    auto asked = DomainArgs(kCmd, args);
    if (!asked) return 1;
    for (const auto& d : *asked) {
      if (!Contains(*hosted, d)) return Complain(kCmd, fmt::format("{} is not a hosted domain", d));
    }
    domains = std::move(*asked);
  }
  for (const auto& d : domains) {
    // Reads page by page until a short page arrives. For 1200 mailboxes the offsets are 0, 500 and
    // 1000, and the last page of 200 ends the loop. For exactly 500 a second read at offset 500
    // comes back empty and ends it.
    for (std::int64_t offset = 0;; offset += kPageSize) {
      auto page = (*core)->GetMailboxesInDomain(d, offset, kPageSize);
      if (!page) return Complain(kCmd, fmt::format("{}: {}", d, page.error().message()));
      for (const auto& m : page->page) {
        std::printf("%s %s\n", m.Email.c_str(), m.Active ? "active" : "inactive");
      }
      if (static_cast<std::int64_t>(page->page.size()) < kPageSize) break;
    }
  }
  // Output to a pipe or file may still sit in the buffer here. Flushing now lets a failed write,
  // such as on a full disk, change the exit status, which would be too late once the program
  // exits.
  return std::fflush(stdout) == 0 ? 0 : Complain(kCmd, "failed in writing the list");
}

// Each row holds the name, the arguments, the help text and the handler, in the order of
// SubCommand's fields. Dispatch receives the table, so a new subcommand needs a handler above and
// a row here.
constexpr SubCommand kDomainSubs[] = {
    {"add", "DOMAIN...", "host a domain: mail with a participant of it is archived",
     DomainAdd},
    {"remove", "DOMAIN...",
     "stop hosting a domain and forget its mailboxes (archived mail stays archived)",
     DomainRemove},
    {"list", "", "print each hosted domain: NAME STATE mailboxes=N inactive=N", DomainList},
};

constexpr SubCommand kMailboxSubs[] = {
    {"activate", "ADDRESS...", "archive the mail of these mailboxes again", MailboxActivate},
    {"deactivate", "ADDRESS...",
     "stop archiving mail whose only hosted participants are deactivated mailboxes",
     MailboxDeactivate},
    {"list", "[DOMAIN...]", "print each known mailbox (of every hosted domain): ADDRESS STATE",
     MailboxList},
};

// Adjacent literals join into one text, and its line breaks are set by hand, so keep the lines
// short when editing.
constexpr std::string_view kDomainNotes =
    "Domain names are stored lower-cased. Changes apply to the running daemon at its next\n"
    "message.";
constexpr std::string_view kMailboxNotes =
    "Addresses must belong to a hosted domain. A mailbox becomes known when archived mail\n"
    "names it, or when it is activated or deactivated here. Changes apply to the running\n"
    "daemon at its next message.";

}  // namespace

int RunDomain(std::span<char* const> args) {
  return Dispatch("domain", kDomainSubs, kDomainNotes, args);
}

int RunMailbox(std::span<char* const> args) {
  return Dispatch("mailbox", kMailboxSubs, kMailboxNotes, args);
}

}  // namespace korvid::ctl
