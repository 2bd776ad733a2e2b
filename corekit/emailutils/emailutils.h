// Address, domain and IP helpers shared by every program. Stateless apart from patterns that
// are compiled once; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"

namespace korvid::emailutils {

struct Address {
  std::string name;     // display name, quotes trimmed
  std::string address;  // lower-cased address, local-part@domain
  friend bool operator==(const Address&, const Address&) = default;
};

bool IsEmail(std::string_view text);
// IsEmail anchored at both ends: the whole text, untrimmed, is exactly one address. For values
// that become an address as they stand (the owner of an imported message), where IsEmail would
// let anything before a valid tail through, line breaks included.
bool IsWholeEmail(std::string_view text);
bool IsDomain(std::string_view text);

// Part after the first "@", one pair of enclosing brackets removed, lower-cased; "" if no "@".
std::string ExtractDomain(std::string_view address);
std::vector<std::string> ExtractDomains(const std::vector<std::string>& addresses);
// Part after the last "@" (the whole text if there is none); bracketed IP literals lose their
// brackets and keep their case, names are lower-cased.
std::string ExtractDomainFromEmail(std::string_view address);
// Part before the "@"; "invalid archiving address: <address>" unless it splits into two parts.
Result<std::string> ExtractEmailLocalPart(std::string_view address);

// Lower-cases; removes a "+extension" from the local part of a valid address.
std::string StripExtension(std::string_view address);
// Lower-cases everything except a "+extension" of the local part.
std::string ToLowerWithExt(std::string_view address);

// Initialises the MIME library (GMime) once per process; safe to call from any thread, any
// number of times. g_mime_init() itself must not run concurrently, so every user of GMime in
// the process should initialise it through this function.
void InitMimeLibrary();

// RFC 5322 address list (line feeds taken as spaces); quotes trimmed, addresses lower-cased.
// Members of groups are listed in place of their group; what cannot be parsed is skipped.
std::vector<Address> ParseAddressList(std::string_view text);
// First address of the list; "no address found" for an empty list.
Result<Address> ParseNameAndAddress(std::string_view text);

std::vector<std::string> DeduplicateAndSort(std::vector<std::string> list);

// The form used for IP literals in addresses and for mail-server hosts: any IPv6 address, or an
// IPv4 address (also IPv4-mapped) whose last octet is not 0.
bool IsIP(std::string_view text);
// Any valid IPv4 or IPv6 address (whitelist entries, notification servers).
bool IsAnyIP(std::string_view text);
// A valid IPv4 address, also in IPv4-mapped IPv6 form.
bool IsIPv4(std::string_view text);
// "::ffff:a.b.c.d" becomes "a.b.c.d"; anything else is returned unchanged.
std::string UnmapIPv4(std::string_view ip);

struct HostPort {
  std::string host;
  std::string port;
  int family = 4;
};
// "host:port" / "[v6]:port" split at the last ":"; family 6 when the host contains ":". A
// text without ":" is all host, with an empty port.
HostPort GetIPPortFromNetAddrString(std::string_view text);

// https://DOMAIN/Microsoft-Server-ActiveSync (http allowed), no port, no further path.
bool IsActiveSyncEndpoint(std::string_view url);

// XXH64 (seed 0) of the bytes; the empty text gives 0.
std::uint64_t XXHashString(std::string_view text);

}  // namespace korvid::emailutils
