// Hosted domains, mailboxes, the archiving rules, the SMTP whitelist and configuration rows.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "corekit/emailutils/emailutils.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "internal/db/core/core.h"

namespace korvid::db::core {

namespace {

using logger::Esc;
using sqlutils::IsAlreadyExists;
using sqlutils::Statement;

// Lists are bound as one JSON array and expanded with json_each, so that every statement has
// a constant text (and stays in the statement cache) whatever the length of the list.
std::string JsonArray(const std::vector<std::string>& items) {
  // Output is compact, and invalid UTF-8 is replaced with U+FFFD instead of making dump throw. An
  // address holding broken bytes is therefore bound in altered form and will not equal a stored
  // row that has the original bytes.
  return nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool EndsWithDomain(std::string_view email, std::string_view domain) {
  return email.size() > domain.size() && email.ends_with(domain) &&
         email[email.size() - domain.size() - 1] == '@';
}

// An address in network byte order; IPv4 as 4 bytes, IPv6 as 16.
struct IPBytes {
  // Zero-filled, so the 12 bytes an IPv4 address leaves unused compare equal between two values.
  std::array<unsigned char, 16> b{};
  int len = 0;
};

// Takes the text through UnmapIPv4 first, so that an IPv4 client seen through an IPv6 socket can
// be treated as IPv4. The std::string copy also supplies the terminating NUL that inet_pton needs
// and a string_view does not promise. Text that is neither family gives nullopt.
std::optional<IPBytes> ParseIP(std::string_view text) {
  std::string s = emailutils::UnmapIPv4(text);
  IPBytes ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) {
    ip.len = 16;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IPBytes& ip) {
  if (ip.len == 4) return ip.b[0] == 127;
  static const std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
  return ip.b == kV6Loopback;
}

// Whether the network in CIDR form contains `ip`; invalid CIDR text contains nothing.
bool CIDRContains(std::string_view cidr, const IPBytes& ip) {
  auto slash = cidr.find('/');
  // A bare address without a prefix length is not treated as a /32 or /128 network; it simply
  // matches nothing.
  if (slash == std::string_view::npos) return false;
  std::string_view bits_text = cidr.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // The number must use up the whole text after the slash, so "24x", "24 " and an empty length are
  // rejected. A negative length such as "-1" does parse here and is turned away by the range check
  // further down.
  if (ec != std::errc() || end != bits_text.data() + bits_text.size() || bits_text.empty()) {
    return false;
  }
  // The network part is parsed as written: "::ffff:10.0.0.0/104" is an IPv6 network.
  std::string net_text(cidr.substr(0, slash));
  IPBytes net;
  if (inet_pton(AF_INET, net_text.c_str(), net.b.data()) == 1) {
    net.len = 4;
  } else if (inet_pton(AF_INET6, net_text.c_str(), net.b.data()) == 1) {
    net.len = 16;
  } else {
    return false;
  }
  // The upper limit is 32 for IPv4 and 128 for IPv6. The loop below relies on this check, since it
  // stops at the end of the address and would otherwise treat "/40" on an IPv4 network as "/32".
  if (bits < 0 || bits > net.len * 8) return false;
  IPBytes addr = ip;
  if (net.len == 16 && addr.len == 4) {
    // An IPv4 client against an IPv6 network: compare its IPv4-mapped form.
    IPBytes mapped;
    mapped.len = 16;
    mapped.b[10] = mapped.b[11] = 0xff;
    std::memcpy(mapped.b.data() + 12, addr.b.data(), 4);
    addr = mapped;
  }
  // What remains unequal here is an IPv6 address against an IPv4 network, which cannot match.
  if (net.len != addr.len) return false;
  // Compares byte by byte while prefix bits are left. With length 0 the body does not run, so such
  // a network contains every address that got past the family check.
  for (int i = 0; i < net.len && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((net.b[i] & mask) != (addr.b[i] & mask)) return false;
  }
  return true;
}

// The active (or inactive) mailboxes of each domain; every domain asked for is in the result.
Result<std::map<std::string, std::int64_t>> CountMailboxesInDomains(
    sqlutils::Database& db, const std::vector<std::string>& domains, bool active) {
  std::map<std::string, std::int64_t> out;
  if (domains.empty()) return out;
  // GROUP BY gives no row for a domain without matching mailboxes, so the zeros are put in first
  // and the query overwrites those it finds.
  for (const auto& d : domains) out[d] = 0;
  // Two constant texts rather than a bound flag, so that each keeps its own cached plan.
  const std::string_view sql =
      active ? "SELECT domain, count(*) FROM mailboxes WHERE active = 1 AND domain IN"
               " (SELECT value FROM json_each(?)) GROUP BY domain"
             : "SELECT domain, count(*) FROM mailboxes WHERE active = 0 AND domain IN"
               " (SELECT value FROM json_each(?)) GROUP BY domain";
  auto st = db.Acquire().Query(
      sql, [&](const Statement& s) { out[s.ColumnText(0)] = s.ColumnInt64(1); },
      JsonArray(domains));
  if (!st) {
    return SQLInternalError("Failed in counting {} mailboxes in domains: {}",
                            active ? "active" : "inactive", st.error());
  }
  return out;
}

// GetUserAuthConfig answers with this when there is no usable stored method, so callers get an
// explicit "none" and filled-in IMAP settings rather than an empty struct.
UserAuthConfig DefaultUserAuthConfig() {
  UserAuthConfig c;
  c.AuthMethod = "none";
  c.IMAPPort = 993;
  c.IMAPUseSSL = true;
  c.IMAPTimeout = 10;
  return c;
}

}  // namespace

// ---- Domains ----

Result<std::string> HostedDomainName(std::string_view text) {
  // Trimming and lower-casing come before the checks, and the cleaned text is what is returned.
  // Callers should store and compare the result, not their input: " Example.COM " becomes
  // "example.com".
  std::string d = strings::Lower(strings::Trim(text));
  // 253 characters is the longest a DNS name can be in text form.
  if (!emailutils::IsDomain(d) || d.size() > 253) return Fail("INVALID_EMAIL_DOMAIN");
  // IsDomain checks the characters and the top-level label; a hosted domain is matched against
  // the domains of real addresses, so every label must also be one a resolver accepts.
  for (std::string_view rest = d; !rest.empty();) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    // DNS allows 1 to 63 characters in a label, with no hyphen at either end. The empty case
    // catches a leading dot and doubled dots, as in "a..com".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return Fail("INVALID_EMAIL_DOMAIN");
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
    // Nothing after the dot means that the name ended in one, as in "example.com.". Without this
    // test the loop condition would end the loop and the name would be accepted.
    if (rest.empty()) return Fail("INVALID_EMAIL_DOMAIN");
  }
  return d;
}

// The returned flag tells whether the domain was already there: true for a duplicate, false for a
// new row. A duplicate is not an error, and its row is left as it is, so creating an inactive
// domain again does not activate it.
Result<bool> CoreDB::HostedEmailDomainCreate(std::string_view domain) {
  auto name = HostedDomainName(domain);
  if (!name) return Fail(name.error());
  const std::string& d = *name;
  auto conn = db_->Acquire();
  auto n = conn.Run("INSERT INTO domains (domain, active) VALUES (?, 1)", d);
  // The insert itself serves as the existence test, which leaves no gap between a lookup and the
  // write in which another caller could add the same domain.
  if (!n && IsAlreadyExists(n.error())) return true;
  if (!n) return Fail(n.error());
  return false;
}

// The name is bound as passed, without the trimming and lower-casing done on creation, so callers
// should pass the stored form. Row counts are not examined: deleting a domain that is not there
// succeeds.
Status CoreDB::HostedEmailDomainDelete(std::string_view domain) {
  auto conn = db_->Acquire();
  // Both deletions or neither: a domain gone with its mailboxes left would keep stale rows.
  auto tx = sqlutils::Transaction::Begin(conn);
  if (!tx) return SQLInternalError("Failed in deleting email domain: {}", tx.error());
  if (auto n = conn.Run("DELETE FROM domains WHERE domain = ?", domain); !n) {
    return SQLInternalError("Failed in deleting email domain: {}", n.error());
  }
  if (auto n = conn.Run("DELETE FROM mailboxes WHERE domain = ?", domain); !n) {
    return SQLInternalError("Failed in deleting hosted emails: {}", n.error());
  }
  // Reached only when both deletes have succeeded; each earlier return leaves the transaction
  // uncommitted.
  if (auto s = tx->Commit(); !s) {
    return SQLInternalError("Failed in deleting email domain: {}", s.error());
  }
  return Ok();
}

// Lists inactive domains too, unlike FilterHostedEmailDomains.
Result<std::vector<std::string>> CoreDB::AllHostedEmailDomains() {
  std::vector<std::string> out;
  auto conn = db_->Acquire();
  auto st = conn.Query("SELECT domain FROM domains ORDER BY domain ASC",
                       [&](const Statement& s) { out.push_back(s.ColumnText(0)); });
  if (!st) {
    logger::Error("[SQL] Failed in querying all hosted email domains: {}", st.error());
    return Fail(st.error());
  }
  return out;
}

Result<std::vector<std::string>> CoreDB::FilterHostedEmailDomains(
    const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  // Answers before a connection is taken, as nothing can match an empty list.
  if (domains.empty()) return out;
  auto conn = db_->Acquire();
  // Returns the subset of the given domains that is hosted and active. IN tests each table row
  // once, so a domain repeated in the input does not repeat in the output.
  auto st = conn.Query(
      "SELECT domain FROM domains WHERE active = 1 AND domain IN"
      " (SELECT value FROM json_each(?)) ORDER BY domain ASC LIMIT ?",
      [&](const Statement& s) { out.push_back(s.ColumnText(0)); }, JsonArray(domains),
      static_cast<std::int64_t>(domains.size()));
  if (!st) {
    logger::Error("[SQL] Failed in filtering hosted email domains: {}", st.error());
    return Fail(st.error());
  }
  return out;
}

// ---- Mailboxes ----

Status CoreDB::StoreHostedEmails(const std::vector<std::string>& domains,
                                 const std::vector<std::string>& emails) {
  // Without domains there is nothing to match an address against, so either list being empty ends
  // the call before a connection is taken.
  if (domains.empty() || emails.empty()) return Ok();
  std::vector<std::pair<std::string, std::string>> fresh;  // (email, domain)
  auto conn = db_->Acquire();
  // Nearly every archived message names only known mailboxes: look first, so that those cost
  // a read and no write transaction (a commit waits for the disk even when nothing changed).
  std::set<std::string> known;
  auto st = conn.Query(
      "SELECT email FROM mailboxes WHERE email IN (SELECT value FROM json_each(?))",
      [&](const Statement& s) { known.insert(s.ColumnText(0)); }, JsonArray(emails));
  if (!st) return SQLInternalError("Failed in updating hosted emails: {}", st.error());
  // Pairs each address with the given domain it belongs to and silently drops those belonging to
  // none. The domains are taken as given and are not looked up in the domains table, so the caller
  // decides which ones are hosted.
  for (const auto& d : domains) {
    for (const auto& e : emails) {
      if (EndsWithDomain(e, d) && !known.contains(e)) fresh.emplace_back(e, d);
    }
  }
  if (fresh.empty()) return Ok();
  auto tx = sqlutils::Transaction::Begin(conn);
  if (!tx) return SQLInternalError("Failed in updating hosted emails: {}", tx.error());
  // The lookup ran before the transaction, so another writer may have added an address since, and
  // a repeated input address or domain puts the same pair in the list twice. ON CONFLICT DO
  // NOTHING absorbs both cases and also keeps an existing row's active flag.
  for (const auto& [e, d] : fresh) {
    auto n = conn.Run(
        "INSERT INTO mailboxes (email, domain, active) VALUES (?, ?, 1)"
        " ON CONFLICT DO NOTHING",
        e, d);
    if (!n) return SQLInternalError("Failed in updating hosted emails: {}", n.error());
  }
  if (auto s = tx->Commit(); !s) {
    return SQLInternalError("Failed in updating hosted emails: {}", s.error());
  }
  return Ok();
}

// An address without a row counts as active, so a mailbox is off only once it has been explicitly
// deactivated. The empty address is the exception and is never active.
Result<bool> CoreDB::IsActiveMailbox(std::string_view email) {
  if (email.empty()) return false;
  // Stays unset when no row is found, which keeps "unknown" apart from "stored as inactive" until
  // the return.
  std::optional<bool> active;
  auto conn = db_->Acquire();
  auto st = conn.Query(
      "SELECT active FROM mailboxes WHERE email = ? LIMIT 1",
      [&](const Statement& s) { active = s.ColumnInt64(0) != 0; }, email);
  if (!st) {
    return SQLInternalError("Failed in checking mailbox status: {}, {}", Esc{email}, st.error());
  }
  return active.value_or(true);
}

// Changes existing rows only. Unknown addresses are skipped without an error, and no mailbox is
// created for them.
Status CoreDB::ActivateMailbox(const std::vector<std::string>& emails) {
  auto conn = db_->Acquire();
  auto n =
      conn.Run("UPDATE mailboxes SET active = 1 WHERE email IN (SELECT value FROM json_each(?))",
               JsonArray(emails));
  if (!n) {
    return SQLInternalError("Failed in activating mailbox by email: {}, {}",
                            Esc{strings::Join(emails, ",")}, n.error());
  }
  return Ok();
}

// The rows stay in the table, and that matters: DoArchivingForMessage can only leave out a message
// when its hosted addresses are known and inactive.
Status CoreDB::DeactivateMailbox(const std::vector<std::string>& emails) {
  auto conn = db_->Acquire();
  auto n =
      conn.Run("UPDATE mailboxes SET active = 0 WHERE email IN (SELECT value FROM json_each(?))",
               JsonArray(emails));
  if (!n) {
    return SQLInternalError("Failed in deactivating mailbox by email: {}, {}",
                            Esc{strings::Join(emails, ",")}, n.error());
  }
  return Ok();
}

// A deleted address becomes unknown rather than inactive. IsActiveMailbox then answers true for
// it, and StoreHostedEmails will add it back as active when it is next passed in. Use
// DeactivateMailbox to keep an address switched off.
Status CoreDB::DeleteMailboxes(const std::vector<std::string>& emails) {
  auto conn = db_->Acquire();
  auto n = conn.Run("DELETE FROM mailboxes WHERE email IN (SELECT value FROM json_each(?))",
                    JsonArray(emails));
  if (!n) {
    return SQLInternalError("Failed in deleting mailbox: {}, {}", Esc{strings::Join(emails, ",")},
                            n.error());
  }
  return Ok();
}

// A failed query is logged and reported as 0, so callers cannot tell it from having no active
// mailboxes.
std::int64_t CoreDB::CountAllHostedActiveMailboxes() {
  std::int64_t count = 0;
  auto conn = db_->Acquire();
  auto st = conn.Query("SELECT count(*) FROM mailboxes WHERE active = 1",
                       [&](const Statement& s) { count = s.ColumnInt64(0); });
  if (!st) {
    logger::Error("[SQL] Failed in counting hosted active emails: {}", st.error());
    return 0;
  }
  return count;
}

backends::MailboxCounts CoreDB::CountHostedMailboxesInDomain(std::string_view domain) {
  backends::MailboxCounts c;
  auto conn = db_->Acquire();
  auto st = conn.Query(
      "SELECT count(*) FROM mailboxes WHERE domain = ?",
      [&](const Statement& s) { c.total = s.ColumnInt64(0); }, domain);
  if (!st) {
    logger::Error("[SQL] Failed in counting hosted emails in domain: {}, {}", Esc{domain},
                  st.error());
    return {};
  }
  // Every count is already zero here, which saves the second query.
  if (c.total == 0) return c;
  st = conn.Query(
      "SELECT count(*) FROM mailboxes WHERE domain = ? AND active = 1",
      [&](const Statement& s) { c.active = s.ColumnInt64(0); }, domain);
  if (!st) {
    logger::Error("[SQL] Failed in counting hosted active emails in domain: {}, {}", Esc{domain},
                  st.error());
    // Keeps the total that was read and leaves the other two at zero, so after a failure active
    // and inactive do not add up to the total.
    return {c.total, 0, 0};
  }
  // Derived rather than queried: 12 mailboxes with 9 active gives 3 inactive.
  c.inactive = c.total - c.active;
  return c;
}

Result<backends::MailboxPage> CoreDB::GetMailboxesInDomain(std::string_view domain,
                                                           std::int64_t offset,
                                                           std::int64_t limit) {
  // The total covers the whole domain, not just the returned page, so a caller can work out the
  // number of pages. With limit 10 and offset 20 the page holds the 21st to 30th addresses in
  // email order, and an offset past the end gives an empty page with the total still set.
  backends::MailboxPage page;
  auto conn = db_->Acquire();
  auto st = conn.Query(
      "SELECT count(*) FROM mailboxes WHERE domain = ?",
      [&](const Statement& s) { page.total = s.ColumnInt64(0); }, domain);
  if (!st) {
    return SQLInternalError("Failed in counting mailboxes in domain: {}, {}", Esc{domain},
                            st.error());
  }
  st = conn.Query(
      "SELECT id, email, domain, active FROM mailboxes WHERE domain = ?"
      " ORDER BY email ASC LIMIT ? OFFSET ?",
      [&](const Statement& s) {
        // The fields are filled by position, so the order here must follow the column order of the
        // SELECT.
        page.page.push_back(tables::Mailbox{s.ColumnInt64(0), s.ColumnText(1), s.ColumnText(2),
                                            s.ColumnInt64(3) != 0});
      },
      domain, limit, offset);
  if (!st) {
    return SQLInternalError("Failed in querying mailboxes in domain: {}, {}", Esc{domain},
                            st.error());
  }
  return page;
}

Result<std::map<std::string, std::int64_t>> CoreDB::CountActiveMailboxesInDomains(
    const std::vector<std::string>& domains) {
  return CountMailboxesInDomains(*db_, domains, true);
}

Result<std::map<std::string, std::int64_t>> CoreDB::CountInactiveMailboxesInDomains(
    const std::vector<std::string>& domains) {
  return CountMailboxesInDomains(*db_, domains, false);
}

// ---- Archiving rules ----

Result<bool> CoreDB::DoArchivingForMessage(const std::vector<std::string>& participant_domains,
                                           const std::vector<std::string>& participants) {
  // Only active hosted domains count from here on. A message touching none of them is not
  // archived; otherwise it is archived unless all of its hosted participants are known mailboxes
  // and none of those is active.
  auto hosted = FilterHostedEmailDomains(participant_domains);
  if (!hosted) return Fail(hosted.error());
  if (hosted->empty()) return false;

  std::vector<std::string> matched;
  for (const auto& p : participants) {
    for (const auto& d : *hosted) {
      if (EndsWithDomain(p, d)) {
        matched.push_back(p);
        // One matching domain is enough; going on could only add the same participant again.
        break;
      }
    }
  }
  // Count distinct known addresses against distinct hosted participants: an address listed
  // twice (To and Cc) is still one mailbox.
  std::vector<std::string> unique = matched;
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  // A hosted domain is involved but no listed participant belongs to it, so there is no mailbox
  // state to go by and the message is archived.
  if (unique.empty()) return true;

  std::int64_t rows = 0, active = 0;
  auto conn = db_->Acquire();
  // sum() over no rows is NULL in SQL; coalesce turns that into 0 for the case where none of the
  // addresses is known.
  auto st = conn.Query(
      "SELECT count(*), coalesce(sum(active != 0), 0) FROM mailboxes"
      " WHERE email IN (SELECT value FROM json_each(?))",
      [&](const Statement& s) {
        rows = s.ColumnInt64(0);
        active = s.ColumnInt64(1);
      },
      JsonArray(unique));
  if (!st) return SQLInternalError("Failed in filtering hosted mailboxes: {}", st.error());
  // Fewer rows than distinct addresses means that at least one is unknown, and an unknown mailbox
  // counts as active. With 3 addresses and 2 rows the answer is true whatever the flags say; with
  // 3 rows it is true only if at least one is active.
  if (rows < static_cast<std::int64_t>(unique.size())) return true;
  return active > 0;
}

bool CoreDB::IsArchivingDomain(std::string_view domain, std::string_view client_ip) {
  // The rules come from a callback that may be unset. It is called anew each time instead of being
  // cached here, and without rules no domain is an archiving domain.
  if (!options_.archiving_rules) return false;
  auto rules = options_.archiving_rules();
  if (!rules) return false;
  if (domain == rules->archiving_domain) return true;
  if (!rules->with_host_ip) return false;
  for (const auto& ip : rules->host_ips) {
    // A plain text comparison, so an IP must be written exactly as in host_ips to match.
    if (domain == ip) return true;
  }
  auto d = ParseIP(domain);
  auto c = ParseIP(client_ip);
  return d && c && IsLoopback(*d) && IsLoopback(*c);
}

// ---- SMTP whitelist ----

std::vector<std::string> CoreDB::SMTPWhitelists() {
  std::vector<std::string> out;
  auto conn = db_->Acquire();
  auto st = conn.Query("SELECT address FROM smtp_whitelists ORDER BY address ASC",
                       [&](const Statement& s) { out.push_back(s.ColumnText(0)); });
  // The error is only logged, so an empty list may also mean that the query failed.
  if (!st) logger::Error("[SQL] Failed in querying smtp whitelists: {}", st.error());
  return out;
}

Status CoreDB::SMTPWhiteListIPCreate(std::string_view address) {
  auto conn = db_->Acquire();
  auto n = conn.Run("INSERT INTO smtp_whitelists (address, type) VALUES (?, 'ip')", address);
  // A duplicate gets its own error code, so callers can tell it from a database failure.
  if (!n && IsAlreadyExists(n.error())) return Fail("SMTP_WHITE_LIST_IP_ALREADY_EXIST");
  if (!n) {
    logger::Error("[SQL] Failed in creating smtp white list ip: {}", n.error());
    return Fail(n.error());
  }
  if (*n != 1) return Fail(std::string(kInternalServerError));
  return Ok();
}

Status CoreDB::SMTPWhiteListIPDelete(std::string_view address) {
  auto conn = db_->Acquire();
  // There is no condition on type, so this removes a CIDR entry with that exact text as well.
  auto n = conn.Run("DELETE FROM smtp_whitelists WHERE address = ?", address);
  if (!n) return SQLInternalError("failed in deleting smtp white list ip: {}", n.error());
  // Deleting an address that is not listed is reported as an error, unlike deleting a domain or a
  // mailbox.
  if (*n != 1) return Fail(std::string(kInternalServerError));
  return Ok();
}

bool CoreDB::IsSMTPWhitelistIP(std::string_view ip_text) {
  std::string ip = emailutils::UnmapIPv4(ip_text);
  if (ip == "127.0.0.1" || ip == "::1") return true;
  auto conn = db_->Acquire();
  bool listed = false;
  // The mapped form is also looked up, in case a row was stored that way.
  auto st = conn.Query(
      "SELECT 1 FROM smtp_whitelists WHERE type = 'ip' AND address IN (?, ?) LIMIT 1",
      [&](const Statement&) { listed = true; }, ip, ip_text);
  // A failed exact lookup is logged but does not end the check, since a network entry may still
  // match.
  if (!st) {
    logger::Error("[SQL] Failed in querying smtp whitelist IP: {}, {}", Esc{ip}, st.error());
  }
  if (listed) return true;
  auto addr = ParseIP(ip);
  std::vector<std::string> cidrs;
  st = conn.Query("SELECT address FROM smtp_whitelists WHERE type = 'cidr'",
                  [&](const Statement& s) { cidrs.push_back(s.ColumnText(0)); });
  if (!st) {
    logger::Error("[SQL] Failed in querying smtp whitelist CIDRs: {}", st.error());
    return false;
  }
  // Text that does not parse as an address can match only by the exact lookup above, not by a
  // network.
  if (!addr) return false;
  // SQL cannot test prefixes on address text, so the networks are read out and compared one by
  // one. A malformed entry matches nothing and does not stop the others from being tried.
  for (const auto& c : cidrs) {
    if (CIDRContains(c, *addr)) return true;
  }
  return false;
}

// ---- Configuration rows ----

Result<UserAuthConfig> CoreDB::GetUserAuthConfig() {
  std::optional<UserAuthConfig> found;
  auto conn = db_->Acquire();
  auto st = conn.Query(
      "SELECT auth_method, imap_server, imap_port, imap_use_tls, imap_use_ssl,"
      " imap_not_verify_cert, imap_timeout, pop3_server, pop3_port, pop3_use_tls, pop3_use_ssl,"
      " pop3_not_verify_cert, pop3_timeout, activesync_endpoint FROM auth_config"
      " ORDER BY id LIMIT 1",
      [&](const Statement& s) {
        // Columns are read by position, so the indexes 0 to 13 must stay in step with the SELECT
        // list.
        UserAuthConfig c;
        c.AuthMethod = s.ColumnText(0);
        c.IMAPServer = s.ColumnText(1);
        c.IMAPPort = static_cast<std::uint32_t>(s.ColumnInt64(2));
        c.IMAPUseTLS = s.ColumnInt64(3) != 0;
        c.IMAPUseSSL = s.ColumnInt64(4) != 0;
        c.IMAPNotVerifyCert = s.ColumnInt64(5) != 0;
        c.IMAPTimeout = s.ColumnInt64(6);
        c.POP3Server = s.ColumnText(7);
        c.POP3Port = s.ColumnInt64(8);
        c.POP3UseTLS = s.ColumnInt64(9) != 0;
        c.POP3UseSSL = s.ColumnInt64(10) != 0;
        c.POP3NotVerifyCert = s.ColumnInt64(11) != 0;
        c.POP3Timeout = s.ColumnInt64(12);
        c.ActiveSyncEndpoint = s.ColumnText(13);
        found = std::move(c);
      });
  if (!st) logger::Error("[SQL] Failed in getting user auth config: {}", st.error());
  // A failed query, no row, an empty method and "none" all lead to the defaults, so callers always
  // get a config and never an error. The other stored columns are dropped as well: a row with
  // method "none" and port 143 still comes back with port 993.
  if (!st || !found || found->AuthMethod.empty() || found->AuthMethod == "none") {
    return DefaultUserAuthConfig();
  }
  return *found;
}

Status CoreDB::ResetUserAuthConfig(UserAuthConfig c) {
  // Runs before a connection is taken, so a rejected config leaves the stored row untouched. The
  // parameter is taken by value, so the caller's own object is not modified.
  if (auto s = c.VerifyAndSetDefaultValues(); !s) return s;
  auto conn = db_->Acquire();
  auto tx = sqlutils::Transaction::Begin(conn);
  if (!tx) return SQLInternalError("Failed in getting user auth config: {}", tx.error());
  // The count decides between update and insert, and sits in the same transaction as the write
  // that depends on it.
  std::int64_t rows = 0;
  auto st = conn.Query("SELECT count(*) FROM auth_config",
                       [&](const Statement& s) { rows = s.ColumnInt64(0); });
  if (!st) return SQLInternalError("Failed in getting user auth config: {}", st.error());
  if (rows > 0) {
    // There is no WHERE clause: every row gets the same values, so the first row that
    // GetUserAuthConfig reads is sure to have them. The 14 values are bound in column order, the
    // same order as in the insert below, so a new column has to be added to both and to the
    // reader.
    auto n = conn.Run(
        "UPDATE auth_config SET auth_method = ?, imap_server = ?, imap_port = ?,"
        " imap_use_tls = ?, imap_use_ssl = ?, imap_not_verify_cert = ?, imap_timeout = ?,"
        " pop3_server = ?, pop3_port = ?, pop3_use_tls = ?, pop3_use_ssl = ?,"
        " pop3_not_verify_cert = ?, pop3_timeout = ?, activesync_endpoint = ?",
        c.AuthMethod, c.IMAPServer, static_cast<std::int64_t>(c.IMAPPort), c.IMAPUseTLS,
        c.IMAPUseSSL, c.IMAPNotVerifyCert, c.IMAPTimeout, c.POP3Server, c.POP3Port, c.POP3UseTLS,
        c.POP3UseSSL, c.POP3NotVerifyCert, c.POP3Timeout, c.ActiveSyncEndpoint);
    if (!n) return SQLInternalError("Failed in updating user auth config: {}", n.error());
  } else {
    auto n = conn.Run(
        "INSERT INTO auth_config (auth_method, imap_server, imap_port, imap_use_tls,"
        " imap_use_ssl, imap_not_verify_cert, imap_timeout, pop3_server, pop3_port,"
        " pop3_use_tls, pop3_use_ssl, pop3_not_verify_cert, pop3_timeout, activesync_endpoint)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        c.AuthMethod, c.IMAPServer, static_cast<std::int64_t>(c.IMAPPort), c.IMAPUseTLS,
        c.IMAPUseSSL, c.IMAPNotVerifyCert, c.IMAPTimeout, c.POP3Server, c.POP3Port, c.POP3UseTLS,
        c.POP3UseSSL, c.POP3NotVerifyCert, c.POP3Timeout, c.ActiveSyncEndpoint);
    if (!n) return SQLInternalError("Failed in inserting user auth config: {}", n.error());
  }
  if (auto s = tx->Commit(); !s) {
    return SQLInternalError("Failed in updating user auth config: {}", s.error());
  }
  return Ok();
}

Result<std::optional<tables::NotificationEmail>> CoreDB::GetNotificationConfig() {
  // The block below limits the connection's lifetime, so it is given up before the JSON is parsed.
  std::optional<std::string> json;
  {
    auto conn = db_->Acquire();
    auto st = conn.Query("SELECT v FROM settings WHERE k = 'notification_email' LIMIT 1",
                         [&](const Statement& s) { json = s.ColumnText(0); });
    if (!st) {
      return SQLInternalError("Failed in getting notification email config: {}", st.error());
    }
  }
  // An empty optional means that nothing has been configured, which callers can tell apart from
  // the failures returned for a query error or unreadable JSON.
  if (!json) return std::optional<tables::NotificationEmail>();
  auto n = tables::NotificationEmailFromJSON(*json);
  if (!n) return Fail(n.error());
  return std::optional<tables::NotificationEmail>(std::move(*n));
}

Status CoreDB::UpdateNotificationConfig(const tables::NotificationEmail& config) {
  auto conn = db_->Acquire();
  // An upsert: the first call inserts the row and later ones overwrite it. ON CONFLICT (k) needs a
  // unique key on k, and excluded.v is the value that this statement tried to insert.
  auto n = conn.Run(
      "INSERT INTO settings (k, v) VALUES ('notification_email', ?)"
      " ON CONFLICT (k) DO UPDATE SET v = excluded.v",
      tables::ToJSON(config));
  if (!n) {
    return SQLInternalError("Failed in updating notification email config: {}", n.error());
  }
  return Ok();
}

}  // namespace korvid::db::core
