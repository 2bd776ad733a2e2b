/*
 * Checks, splits and normalises mail addresses, domains and IP literals with hand-written scans
 * over string views. Addresses are cut at "@" and hosts at their last dot, and each piece is
 * tested against a small character class. The IP functions share ParseIP, which brings both
 * families to one 16-byte form, so that an IPv4 address and its mapped spelling are treated alike.
 * Address lists go to GMime, whose tree of mailboxes and groups is flattened into plain Address
 * values. The only state kept between calls is the flag that guards GMime's initialisation.
 */
#include "corekit/emailutils/emailutils.h"

#include <arpa/inet.h>
#include <gmime/gmime.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>

#include "corekit/strings.h"

namespace korvid::emailutils {

namespace {

// The character classes of the address patterns. Word characters are ASCII only, so any byte
// of a multi-byte UTF-8 sequence is outside every class.
bool IsWordChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// First character of a local part: [\w\-#].
bool IsLocalFirst(unsigned char c) { return IsWordChar(c) || c == '-' || c == '#'; }
// Other characters of a local part: [\w\-.+=/&#].
bool IsLocalChar(unsigned char c) {
  return IsLocalFirst(c) || c == '.' || c == '+' || c == '=' || c == '/' || c == '&';
}
// Characters of a host name before its last label: [\w\-.].
bool IsHostChar(unsigned char c) { return IsWordChar(c) || c == '-' || c == '.'; }
bool IsHexDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Empty text passes. IsLocalPart relies on this for "a", where nothing follows the first
// character; a caller that needs content must check the length itself.
template <typename Pred>
bool All(std::string_view s, Pred pred) {
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return pred(static_cast<unsigned char>(c)); });
}

// Whether some suffix of `local` is a local part: a [\w\-#] followed by [\w\-.+=/&#]*.
// Matches the unanchored start of the address pattern.
bool HasLocalSuffix(std::string_view local) {
  // Walks back from the "@". A byte outside the class ends the search, and the first possible
  // starting character settles it: in "user." the dot is passed over and "r" decides, while "."
  // alone runs out and fails.
  for (std::size_t i = local.size(); i > 0; --i) {
    const auto c = static_cast<unsigned char>(local[i - 1]);
    if (!IsLocalChar(c)) return false;
    if (IsLocalFirst(c)) return true;
  }
  return false;
}

// The whole of `local` is a local part.
bool IsLocalPart(std::string_view local) {
  return !local.empty() && IsLocalFirst(static_cast<unsigned char>(local[0])) &&
         All(local.substr(1), IsLocalChar);
}

// [\w\-][\w\-.]*\.[a-zA-Z0-9\-]{2,25}, the whole text.
bool IsMailHost(std::string_view host) {
  if (host.empty()) return false;
  const auto first = static_cast<unsigned char>(host[0]);
  // A dot is a host character but not a first one, which is what rejects ".example.com".
  if (!IsWordChar(first) && first != '-') return false;
  // The last label cannot contain a dot, so the dot before it must be the last in the text:
  // "a.b.co" splits into "a.b" and "co".
  const std::size_t dot = host.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view tld = host.substr(dot + 1);
  if (tld.size() < 2 || tld.size() > 25) return false;
  if (!All(tld, [](unsigned char c) { return IsAlnum(c) || c == '-'; })) return false;
  return All(host.substr(0, dot), IsHostChar);
}

// 16 bytes of an IPv6 address, or of an IPv4 address in its IPv4-mapped form.
std::optional<std::array<unsigned char, 16>> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string; no address is longer than 45 characters.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // 45 characters and the terminator.
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  // The mapped form is ten zero bytes, two of 0xff and the four IPv4 bytes. The zero
  // initialisation supplies the first ten.
  std::array<unsigned char, 16> addr{};
  if (inet_pton(AF_INET, buf, addr.data() + 12) == 1) {
    addr[10] = 0xff;
    addr[11] = 0xff;
    return addr;
  }
  if (inet_pton(AF_INET6, buf, addr.data()) == 1) return addr;
  return std::nullopt;
}

bool IsV4Mapped(const std::array<unsigned char, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

// Removes runs of either quote from each end without requiring pairs. The result is a view into
// the caller's text and must not outlive it.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// Appends in list order and recurses into groups, so nested members take the place of their group
// and the group's name is dropped. The list keeps ownership of what is read here; names and
// addresses are copied into strings, so the results survive its release.
void CollectAddresses(InternetAddressList* list, std::vector<Address>* out) {
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(ia)) {
      InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia));
      if (members != nullptr) CollectAddresses(members, out);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(ia)) continue;
    const char* name = internet_address_get_name(ia);
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
    Address a;
    a.name = std::string(TrimQuotes(name != nullptr ? name : ""));
    a.address = strings::Lower(TrimQuotes(addr != nullptr ? addr : ""));
    out->push_back(std::move(a));
  }
}

}  // namespace

bool IsEmail(std::string_view text) {
  text = strings::Trim(text);
  if (text.empty()) return false;
  const std::size_t at = text.find('@');
  // A second "@" rules out both forms below, whatever stands around it.
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view local = text.substr(0, at);
  const std::string_view host = text.substr(at + 1);
  // The name form is anchored only at the end, so junk before the local part is allowed.
  if (HasLocalSuffix(local) && IsMailHost(host)) return true;
  if (!IsLocalPart(local)) return false;
  // Three characters are the two brackets and at least one between them.
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  const std::string_view literal = host.substr(1, host.size() - 2);
  // Only hex digits, colons and dots may stand in the brackets, so a tagged literal such as
  // "[IPv6:fe80::1]" is refused.
  if (!All(literal, [](unsigned char c) { return IsHexDigit(c) || c == ':' || c == '.'; })) {
    return false;
  }
  return IsIP(literal);
}

bool IsWholeEmail(std::string_view text) {
  // IsEmail trims for itself, so surrounding space has to be ruled out here. Once it has returned
  // true there is exactly one "@", and the find below cannot fail.
  if (text.empty() || strings::Trim(text).size() != text.size() || !IsEmail(text)) return false;
  return IsLocalPart(text.substr(0, text.find('@')));
}

bool IsDomain(std::string_view text) {
  text = strings::Trim(text);
  // The shortest domain is one character, a dot and a two-character label, as in "a.io".
  if (text.size() < 4 || text.size() > 254) return false;
  if (IsIPv4(text)) return false;
  const std::size_t dot = text.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? text : text.substr(dot + 1);
  // An empty last label counts as all digits, so "example.com." is rejected here along with
  // "example.123".
  if (All(last, IsDigit)) return false;
  // ^[A-Za-z0-9][A-Za-z0-9.-]*\.[A-Za-z0-9]{2,25}$
  if (dot == std::string_view::npos || dot == 0) return false;
  if (!IsAlnum(static_cast<unsigned char>(text[0]))) return false;
  if (last.size() < 2 || last.size() > 25 || !All(last, IsAlnum)) return false;
  // Unlike IsMailHost this class has no underscore: "sub_domain.example.com" is accepted behind an
  // "@" but is not a domain here.
  return All(text.substr(0, dot),
             [](unsigned char c) { return IsAlnum(c) || c == '.' || c == '-'; });
}

std::string ExtractDomain(std::string_view address) {
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos) return "";
  std::string_view domain = address.substr(at + 1);
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    domain = domain.substr(1, domain.size() - 2);
  }
  return strings::Lower(domain);
}

// Entries without an "@" contribute an empty string. Several of them collapse into one, which
// sorts first.
std::vector<std::string> ExtractDomains(const std::vector<std::string>& addresses) {
  std::vector<std::string> domains;
  domains.reserve(addresses.size());
  for (const auto& a : addresses) domains.push_back(ExtractDomain(a));
  return DeduplicateAndSort(std::move(domains));
}

std::string ExtractDomainFromEmail(std::string_view address) {
  const std::size_t at = address.rfind('@');
  std::string_view domain = at == std::string_view::npos ? address : address.substr(at + 1);
  // Literals return early to keep their case. A missing closing bracket is tolerated: "[FE80::A"
  // becomes "FE80::A".
  if (!domain.empty() && domain.front() == '[') {
    domain.remove_prefix(1);
    if (!domain.empty() && domain.back() == ']') domain.remove_suffix(1);
    return std::string(domain);
  }
  return strings::Lower(domain);
}

Result<std::string> ExtractEmailLocalPart(std::string_view address) {
  const std::size_t at = address.find('@');
  // Only the number of "@" characters is checked, so "@example.com" succeeds with an empty local
  // part.
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) {
    return Fail("invalid archiving address: {}", address);
  }
  return std::string(address.substr(0, at));
}

std::string StripExtension(std::string_view address) {
  std::string lower = strings::Lower(address);
  if (!IsEmail(lower)) return lower;
  const std::size_t at = lower.find('@');
  const std::size_t plus = lower.find('+');
  if (plus == std::string::npos || plus > at) return lower;
  lower.erase(plus, at - plus);
  return lower;
}

std::string ToLowerWithExt(std::string_view address) {
  const std::size_t at = address.find('@');
  // Without exactly one "@" there is no local part to protect, so the whole text is lower-cased.
  // Validity is not checked beyond that.
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) {
    return strings::Lower(address);
  }
  const std::string_view local = address.substr(0, at);
  const std::size_t plus = local.find('+');
  if (plus == std::string_view::npos) return strings::Lower(address);
  return strings::Lower(local.substr(0, plus)) + "+" + std::string(local.substr(plus + 1)) + "@" +
         strings::Lower(address.substr(at + 1));
}

void InitMimeLibrary() {
  static std::once_flag once;
  // A thread that arrives while another is initialising waits for it to finish, so GMime is ready
  // whenever this returns.
  std::call_once(once, [] { g_mime_init(); });
}

std::vector<Address> ParseAddressList(std::string_view text) {
  InitMimeLibrary();
  // The copy gives a buffer that can be modified and the terminator that the C parser needs.
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  std::vector<Address> out;
  InternetAddressList* list = internet_address_list_parse(nullptr, flat.c_str());
  if (list == nullptr) return out;
  CollectAddresses(list, &out);
  // Gives up the reference obtained from the parser; the entries in out are already independent
  // copies.
  g_object_unref(list);
  return out;
}

Result<Address> ParseNameAndAddress(std::string_view text) {
  auto list = ParseAddressList(text);
  if (list.empty()) return Fail("no address found");
  return std::move(list.front());
}

std::vector<std::string> DeduplicateAndSort(std::vector<std::string> list) {
  // unique drops only neighbouring duplicates, so the sort must come first. Comparison is by byte:
  // "B" sorts before "a" and is not a duplicate of "b".
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

bool IsIP(std::string_view text) {
  const auto ip = ParseIP(text);
  if (!ip) return false;
  if (!IsV4Mapped(*ip)) return true;
  return (*ip)[15] != 0;
}

bool IsAnyIP(std::string_view text) { return ParseIP(text).has_value(); }

bool IsIPv4(std::string_view text) {
  const auto ip = ParseIP(text);
  return ip && IsV4Mapped(*ip);
}

std::string UnmapIPv4(std::string_view ip) {
  // A mapped address needs a colon, so plain IPv4 text and host names skip the parse.
  if (ip.find(':') == std::string_view::npos) return std::string(ip);
  const auto addr = ParseIP(ip);
  if (!addr || !IsV4Mapped(*addr)) return std::string(ip);
  char buf[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, addr->data() + 12, buf, sizeof buf) == nullptr) return std::string(ip);
  return buf;
}

HostPort GetIPPortFromNetAddrString(std::string_view text) {
  HostPort hp;
  // Splitting at the last colon lets "::1:25" give host "::1" and port "25". IPv6 text must
  // therefore carry a port, or its last group is taken for one.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    hp.host = std::string(text);
    return hp;
  }
  std::string_view host = text.substr(0, colon);
  hp.port = std::string(text.substr(colon + 1));
  if (host.find(':') != std::string_view::npos) {
    hp.family = 6;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
  }
  hp.host = std::string(host);
  return hp;
}

bool IsActiveSyncEndpoint(std::string_view url) {
  constexpr std::string_view kPath = "/Microsoft-Server-ActiveSync";
  std::string_view rest;
  if (url.starts_with("https://")) {
    // 8 and 7 are the lengths of the two scheme prefixes.
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (!rest.ends_with(kPath)) return false;
  // What remains between scheme and path must be a bare domain. IsDomain admits neither ":" nor
  // "/", so a port or an extra path segment fails, and an empty host is too short.
  return IsDomain(rest.substr(0, rest.size() - kPath.size()));
}

std::uint64_t XXHashString(std::string_view text) {
  // XXH64 of no bytes with seed 0 is not 0, so this result comes from the early return alone.
  if (text.empty()) return 0;
  return XXH64(text.data(), text.size(), 0);
}

}  // namespace korvid::emailutils
