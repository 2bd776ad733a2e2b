/*
 * Pins down the address, domain, IP and hashing helpers by example, with rows chosen at the edges
 * of each rule. The table tests loop over inputs with EXPECT and stream the input into the
 * message, so one run reports all failing rows by their text. ASSERT is kept for conditions that
 * later lines depend on, such as a result holding a value before it is read. The parsing tests run
 * through the real GMime library, including its initialisation.
 */
#include "corekit/emailutils/emailutils.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace korvid::emailutils {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Address
// and outside the unnamed one. Without it a failed comparison could not show the two fields in
// readable form.
void PrintTo(const Address& a, std::ostream* os) {
  *os << "{" << a.name << "|" << a.address << "}";
}

namespace {

// Row type shared by the tests of yes-or-no functions.
struct BoolCase {
  std::string input;
  bool want;
};

TEST(EmailUtils, IsEmail) {
  // The rows come in accepted and rejected pairs. An underscore is fine in "sub_domain" but not in
  // the last label "c_m". In "usé" the byte next to the "@" belongs to a multi-byte character, so
  // no local part can end there, while "usér" still offers "r". The mapped literal ending in .0
  // fails just as the plain one does.
  const std::vector<BoolCase> cases = {
      {"user@example.com", true},
      {"  User.Name+tag@Example.COM \t", true},
      {"#x&y=z/w@mail.example.org", true},
      {"a@b.co", true},
      {"user@sub_domain.example.com", true},
      {"", false},
      {"   ", false},
      {"user", false},
      {"a@b@example.com", false},
      {"user@example", false},
      {"user@example.c", false},
      {"user@example.c_m", false},
      {"user@.example.com", false},
      {"user@example.abcdefghijklmnopqrstuvwxyz", false},  // last label of 26
      {"user@example.abcdefghijklmnopqrstuvwxy", true},    // 25
      {".@example.com", false},
      {"+user@example.com", true},  // a later character of the local part starts the match
      {"us er@example.com", true},  // the name form is not anchored at the start
      {"user.@example.com", true},
      {"usér@example.com", true},  // "r@example.com" is found inside it
      {"usé@example.com", false},
      {"user@exämple.com", false},
      {"user@[192.168.1.10]", true},
      {"user@[192.168.1.0]", false},
      {"user@[::ffff:192.168.1.0]", false},
      {"user@[2001:db8::1]", true},
      {"user@[999.1.1.1]", false},
      {"user@[1.2.3.4", false},
      {"us er@[1.2.3.4]", false},  // the literal form is anchored at both ends
      {"user@[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsEmail(c.input), c.want) << c.input;
}

TEST(EmailUtils, IsWholeEmailAnchorsBothEnds) {
  // "us er", "usér" and the "Bcc:" text all pass IsEmail, which only needs a valid tail; they fail
  // here because the local part is checked from its first byte. The rows with two addresses
  // already fail on their second "@".
  const std::vector<BoolCase> cases = {
      {"user@example.com", true},
      {"User.Name+tag@Example.COM", true},
      {"user@[2001:db8::1]", true},
      {"us er@example.com", false},
      {"x\r\nBcc: user@example.com", false},
      {"user@example.com\r\n", false},
      {" user@example.com", false},
      {"a@example.com,b@example.com", false},
      {"a@example.com b@example.com", false},
      {"usér@example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWholeEmail(c.input), c.want) << c.input;
}

TEST(EmailUtils, IsDomain) {
  // Spaces around a domain are trimmed, so " example.com " passes. "abc" is below the minimum of 4
  // characters, and "example.com." has an empty last label. The two long rows sit on either side
  // of the limit: 250 + 4 = 254 and 251 + 4 = 255.
  const std::vector<BoolCase> cases = {
      {"a.io", true},
      {" example.com ", true},
      {"mail-1.example.co.uk", true},
      {"abc", false},
      {"example", false},
      {"example.123", false},
      {"192.168.1.1", false},
      {"-example.com", false},
      {"exa_mple.com", false},
      {"example.c", false},
      {"example.com.", false},
      {".example.com", false},
      {"example.c-m", false},
      {"exämple.com", false},
      {std::string(250, 'a') + ".com", true},  // 254 characters is the longest
      {std::string(251, 'a') + ".com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDomain(c.input), c.want) << c.input;
}

TEST(EmailUtils, DomainExtraction) {
  EXPECT_EQ(ExtractDomain("User@Example.COM"), "example.com");
  // Only the brackets are removed: the tag inside them stays and is lower-cased with the rest.
  EXPECT_EQ(ExtractDomain("user@[IPv6:FE80::1]"), "ipv6:fe80::1");
  EXPECT_EQ(ExtractDomain("a@b@C.com"), "b@c.com");
  EXPECT_EQ(ExtractDomain("no-at-sign"), "");

  // The same input as above, now cut at the last "@" instead of the first.
  EXPECT_EQ(ExtractDomainFromEmail("a@b@C.com"), "c.com");
  EXPECT_EQ(ExtractDomainFromEmail("user@[FE80::A]"), "FE80::A");
  EXPECT_EQ(ExtractDomainFromEmail("user@Example.COM"), "example.com");

  // "B.com" and "b.com" become equal after lower-casing and are merged; "none" has no "@" and
  // yields the empty entry.
  EXPECT_EQ(ExtractDomains({"a@B.com", "c@b.com", "d@a.org", "none"}),
            (std::vector<std::string>{"", "a.org", "b.com"}));
}

TEST(EmailUtils, ExtractEmailLocalPart) {
  EXPECT_EQ(ExtractEmailLocalPart("Archive@example.com").value(), "Archive");
  EXPECT_EQ(ExtractEmailLocalPart("@example.com").value(), "");
  for (std::string bad : {"archive", "a@b@c.com"}) {
    auto r = ExtractEmailLocalPart(bad);
    // Leaves the test before error() is asked of a result that holds a value.
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "invalid archiving address: " + bad);
  }
}

TEST(EmailUtils, ExtensionHandling) {
  struct Case {
    std::string input, stripped, lowered;
  };
  // The same input goes through both functions: one removes the extension, the other keeps its
  // case. In the second row the extension starts at the first plus, so "b+C" is dropped as a whole
  // or kept as a whole.
  const std::vector<Case> cases = {
      {"John.Doe+NewsLetter@Example.COM", "john.doe@example.com",
       "john.doe+NewsLetter@example.com"},
      {"A+b+C@X.org", "a@x.org", "a+b+C@x.org"},
      {"Plain@Example.com", "plain@example.com", "plain@example.com"},
      {"Not+An+Address", "not+an+address", "not+an+address"},
      {"X+y@Host", "x+y@host", "x+y@host"},  // not a valid address: nothing is stripped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripExtension(c.input), c.stripped) << c.input;
    EXPECT_EQ(ToLowerWithExt(c.input), c.lowered) << c.input;
  }
}

TEST(EmailUtils, ParseAddressList) {
  // Covers a comma inside a quoted name, which does not separate addresses, a line feed between
  // entries, single quotes around a name, a bare address, and a group whose two members appear
  // without the name "Team".
  auto list = ParseAddressList(
      "\"Doe, John\" <John.Doe@Example.COM>,\n 'Jane' <jane@example.org>, bob@EXAMPLE.net,"
      " Team: ann@example.com, tom@example.com;");
  const std::vector<Address> want = {
      {"Doe, John", "john.doe@example.com"},
      {"Jane", "jane@example.org"},
      {"", "bob@example.net"},
      {"", "ann@example.com"},
      {"", "tom@example.com"},
  };
  EXPECT_EQ(list, want);

  // The encoded word is decoded to UTF-8. The expected name is spelled as bytes, so the check does
  // not depend on the encoding of the source.
  auto encoded = ParseNameAndAddress("=?UTF-8?B?SsO2cmc=?= <jorg@example.de>");
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->name, "J\xc3\xb6rg");
  EXPECT_EQ(encoded->address, "jorg@example.de");

  // The empty entry between the commas is skipped. A comment after a bare address becomes its
  // display name, and the quotes around the address itself are trimmed.
  EXPECT_EQ(ParseAddressList("a@b.com,,'C@D.com' (comment)"),
            (std::vector<Address>{{"", "a@b.com"}, {"comment", "c@d.com"}}));
  // Text from which no mailbox can be taken gives an empty list, not an error; this includes a
  // group without members.
  for (std::string junk : {"", "undisclosed-recipients:;", "John Doe", "<<<>>>", "\"x\" <>"}) {
    EXPECT_TRUE(ParseAddressList(junk).empty()) << junk;
  }
  auto none = ParseNameAndAddress("   ");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no address found");
}

// The MIME library is initialised lazily; the first calls may come from many threads at once.
TEST(EmailUtils, ParseAddressListConcurrentFirstUse) {
  // Each thread writes only its own element and the vector is not resized meanwhile, so no lock is
  // needed. The joins must come before the sizes are read.
  std::vector<std::thread> threads;
  std::vector<std::size_t> sizes(4);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    threads.emplace_back([&sizes, i] { sizes[i] = ParseAddressList("a@b.com, c@d.com").size(); });
  }
  for (auto& t : threads) t.join();
  for (auto n : sizes) EXPECT_EQ(n, 2u);
}

TEST(EmailUtils, DeduplicateAndSort) {
  // The order is by byte value: the empty string, then upper case before lower case. Only the
  // exact duplicate "b" is removed.
  EXPECT_EQ(DeduplicateAndSort({"b", "B", "a", "b", ""}),
            (std::vector<std::string>{"", "B", "a", "b"}));
  EXPECT_TRUE(DeduplicateAndSort({}).empty());
}

TEST(EmailUtils, IPFunctions) {
  struct Case {
    std::string input;
    bool ip, any, v4;
  };
  // The three flags are the results of IsIP, IsAnyIP and IsIPv4. They part ways on a last octet of
  // 0, which only IsIP refuses, and only for IPv4: "::" and "2001:db8::" still pass. A zone
  // suffix, a leading zero or a missing octet makes the text no address at all.
  const std::vector<Case> cases = {
      {"192.168.1.10", true, true, true},
      {"192.168.1.0", false, true, true},
      {"0.0.0.0", false, true, true},
      {"::ffff:10.0.0.1", true, true, true},
      {"::FFFF:10.0.0.0", false, true, true},
      {"::", true, true, false},
      {"2001:db8::", true, true, false},
      {"fe80::1%eth0", false, false, false},
      {"256.1.1.1", false, false, false},
      {"01.2.3.4", false, false, false},
      {"1.2.3", false, false, false},
      {"example.com", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIP(c.input), c.ip) << c.input;
    EXPECT_EQ(IsAnyIP(c.input), c.any) << c.input;
    EXPECT_EQ(IsIPv4(c.input), c.v4) << c.input;
  }

  EXPECT_EQ(UnmapIPv4("::ffff:192.0.2.7"), "192.0.2.7");
  // The mapped address may be written entirely in hex: c0, 00, 02, 07 are 192, 0, 2, 7.
  EXPECT_EQ(UnmapIPv4("::FFFF:c000:0207"), "192.0.2.7");
  EXPECT_EQ(UnmapIPv4("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(UnmapIPv4("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(UnmapIPv4("not an ip"), "not an ip");
}

TEST(EmailUtils, GetIPPortFromNetAddrString) {
  struct Case {
    std::string input, host, port;
    int family;
  };
  // "::1:25" shows that brackets are optional, as the last colon alone decides. Without a colon
  // the port stays empty and the family keeps its default of 4.
  const std::vector<Case> cases = {
      {"192.0.2.1:25", "192.0.2.1", "25", 4},
      {"[2001:db8::1]:587", "2001:db8::1", "587", 6},
      {"::1:25", "::1", "25", 6},
      {"mail.example.com:2525", "mail.example.com", "2525", 4},
      {"192.0.2.1", "192.0.2.1", "", 4},
  };
  for (const auto& c : cases) {
    auto hp = GetIPPortFromNetAddrString(c.input);
    EXPECT_EQ(hp.host, c.host) << c.input;
    EXPECT_EQ(hp.port, c.port) << c.input;
    EXPECT_EQ(hp.family, c.family) << c.input;
  }
}

TEST(EmailUtils, IsActiveSyncEndpoint) {
  // The rejected rows each break one rule: a port, an extra path segment, different case, a
  // trailing slash, an empty host, an IP address instead of a domain, another scheme, or none.
  const std::vector<BoolCase> cases = {
      {"https://mail.example.com/Microsoft-Server-ActiveSync", true},
      {"http://mail.example.com/Microsoft-Server-ActiveSync", true},
      {"https://mail.example.com:443/Microsoft-Server-ActiveSync", false},
      {"https://mail.example.com/owa/Microsoft-Server-ActiveSync", false},
      {"https://mail.example.com/microsoft-server-activesync", false},
      {"https://mail.example.com/Microsoft-Server-ActiveSync/", false},
      {"https:///Microsoft-Server-ActiveSync", false},
      {"https://10.0.0.1/Microsoft-Server-ActiveSync", false},
      {"ftp://mail.example.com/Microsoft-Server-ActiveSync", false},
      {"mail.example.com/Microsoft-Server-ActiveSync", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsActiveSyncEndpoint(c.input), c.want) << c.input;
}

TEST(EmailUtils, XXHashString) {
  EXPECT_EQ(XXHashString(""), 0u);
  // Reference values of XXH64 with seed 0.
  EXPECT_EQ(XXHashString("a"), 0xd24ec4f1a98c6e5bULL);
  EXPECT_EQ(XXHashString("abc"), 0x44bc2cf5ad770999ULL);
  EXPECT_NE(XXHashString("abc"), XXHashString("abd"));
}

}  // namespace
}  // namespace korvid::emailutils
