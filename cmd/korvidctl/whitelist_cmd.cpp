// korvidctl whitelist: the addresses of the mail servers allowed to deliver over SMTP when the
// setting smtpd_allowed_only is true. Loopback clients are always allowed.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvidctl/commands.h"
#include "cmd/korvidctl/storage_open.h"
#include "cmd/korvidctl/store_open.h"
#include "corekit/emailutils/emailutils.h"
#include "corekit/logger/logger.h"

namespace korvid::ctl {
namespace {

// The address in the form the SMTP listener compares (an IPv4-mapped IPv6 address as IPv4,
// IPv6 in its shortest form); nullopt when `text` is not an IPv4 or IPv6 address.
std::optional<std::string> CanonicalIP(std::string_view text) {
  const std::string ip = emailutils::UnmapIPv4(text);
  // Sixteen bytes hold the larger of the two binary forms, IPv6; an IPv4 address fills the first
  // four.
  std::array<unsigned char, 16> bytes{};
  std::array<char, INET6_ADDRSTRLEN> out{};
  // Parsing to binary and printing back is what normalizes the text: 2001:DB8:0:0::10 fails as
  // AF_INET, parses as AF_INET6 and comes out as 2001:db8::10.
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, ip.c_str(), bytes.data()) == 1 &&
        inet_ntop(family, bytes.data(), out.data(), out.size()) != nullptr) {
      return std::string(out.data());
    }
  }
  return std::nullopt;
}

// Converts all arguments or none: the first invalid one is reported here and gives nullopt, so the
// caller only has to return its status.
std::optional<std::vector<std::string>> AddressArgs(std::string_view cmd,
                                                    std::span<char* const> args) {
  std::vector<std::string> out;
  for (std::string_view arg : args) {
    auto ip = CanonicalIP(arg);
    if (!ip) {
      Complain(cmd, fmt::format("invalid IP address \"{}\": expected an IPv4 address such as "
                                "192.0.2.10 or an IPv6 address such as 2001:db8::10",
                                logger::EscapeControl(arg)));
      return std::nullopt;
    }
    out.push_back(std::move(*ip));
  }
  return out;
}

// Compares text exactly, so two spellings of one IPv6 address count as different; callers choose
// which form to look up.
bool Listed(const std::vector<std::string>& list, std::string_view ip) {
  return std::find(list.begin(), list.end(), ip) != list.end();
}

// Says on standard error when the list has no effect under the current settings.
void NoteWhenUnused() {
  // Settings that can't be read produce no note and don't change the command's status.
  auto s = ReadSettingsFile(cfg::Paths());
  if (s && !s->smtpd_allowed_only) {
    std::fprintf(stderr,
                 "korvidctl whitelist: note: smtpd_allowed_only is false in settings.json, so "
                 "every client may deliver; the list applies once it is true\n");
  }
}

int WhitelistAdd(std::span<char* const> args) {
  constexpr std::string_view kCmd = "whitelist add";
  if (!RefuseOptions(kCmd, args)) return 2;
  if (args.empty()) return Complain(kCmd, "give one or more IP addresses", 2);
  // All addresses are checked before the store is opened, so a typo in the last one leaves the
  // list untouched.
  auto ips = AddressArgs(kCmd, args);
  if (!ips) return 1;
  auto core = OpenCore(cfg::Paths());
  if (!core) return Complain(kCmd, core.error().message());
  for (const auto& ip : *ips) {
    auto s = (*core)->SMTPWhiteListIPCreate(ip);
    // An address already listed counts as success, so the same command can be repeated. Any other
    // error stops the loop, with the earlier addresses already added and printed.
    if (!s && !s.error().Is("SMTP_WHITE_LIST_IP_ALREADY_EXIST")) {
      return Complain(kCmd, fmt::format("{}: {}", ip, s.error().message()));
    }
    std::printf("%s %s\n", ip.c_str(), s ? "added" : "already listed");
  }
  NoteWhenUnused();
  return 0;
}

int WhitelistRemove(std::span<char* const> args) {
  constexpr std::string_view kCmd = "whitelist remove";
  if (!RefuseOptions(kCmd, args)) return 2;
  if (args.empty()) return Complain(kCmd, "give one or more IP addresses", 2);
  auto core = OpenCore(cfg::Paths());
  if (!core) return Complain(kCmd, core.error().message());
  // One snapshot serves the whole lookup. The first loop only collects rows, and deletion starts
  // once every argument has matched, so an unlisted address removes nothing.
  const std::vector<std::string> listed = (*core)->SMTPWhitelists();
  std::vector<std::string> rows;
  for (std::string_view arg : args) {
    // A row is removed as it is stored; an address is also found under its canonical form.
    if (Listed(listed, arg)) {
      // Trying the text as given first keeps rows stored in another form removable: a row
      // 2001:DB8::10 matches when typed that way, while its canonical form 2001:db8::10 would not
      // be found.
      rows.emplace_back(arg);
      continue;
    }
    auto ip = CanonicalIP(arg);
    if (!ip) {
      return Complain(kCmd, fmt::format("invalid IP address \"{}\"", logger::EscapeControl(arg)));
    }
    if (!Listed(listed, *ip)) return Complain(kCmd, fmt::format("{} is not listed", *ip));
    rows.push_back(std::move(*ip));
  }
  for (const auto& row : rows) {
    if (auto s = (*core)->SMTPWhiteListIPDelete(row); !s) {
      return Complain(kCmd, fmt::format("{}: {}", row, s.error().message()));
    }
    std::printf("%s removed\n", row.c_str());
  }
  return 0;
}

int WhitelistList(std::span<char* const> args) {
  constexpr std::string_view kCmd = "whitelist list";
  if (!args.empty()) return Complain(kCmd, "takes no arguments", 2);
  auto core = OpenCore(cfg::Paths());
  if (!core) return Complain(kCmd, core.error().message());
  for (const auto& ip : (*core)->SMTPWhitelists()) std::printf("%s allowed\n", ip.c_str());
  NoteWhenUnused();
  // Standard output may be buffered, so a failed write, such as to a full disk, may show only at
  // this flush; it turns the status into 1.
  return std::fflush(stdout) == 0 ? 0 : Complain(kCmd, "failed in writing the list");
}

// Dispatch picks the entry whose name equals args[0] and runs it with the remaining arguments, so
// the handlers never see their own name.
constexpr SubCommand kSubs[] = {
    {"add", "IP...", "allow the mail server at this IPv4 or IPv6 address", WhitelistAdd},
    {"remove", "IP...", "take the address off the list", WhitelistRemove},
    {"list", "", "print each listed address: ADDRESS allowed", WhitelistList},
};

constexpr std::string_view kNotes =
    "The list is consulted only while the setting smtpd_allowed_only is true; loopback clients\n"
    "(127.0.0.1, ::1) are always allowed. Changes apply to the running daemon at its next SMTP\n"
    "connection.";

}  // namespace

int RunWhitelist(std::span<char* const> args) { return Dispatch("whitelist", kSubs, kNotes, args); }

}  // namespace korvid::ctl
