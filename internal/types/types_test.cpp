/*
 * Checks the text form of the two id types and the validation of sign-in settings. The table tests
 * hold inputs beside expected results and loop over them, printing the text or name of a failing
 * row. Ids go through parsing, printing and hashing; settings records are built by a small helper,
 * validated in place and then compared whole.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "internal/types/ids.h"
#include "internal/types/user_auth_config.h"

namespace korvid {
namespace {

// A row expects both the number and the flag, because they fail differently: "42" keeps its value
// 42 with false, while malformed or overflowing text gives 0 with false.
TEST(Ids, ParseTable) {
  struct Case {
    std::string text;
    std::uint64_t value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"100000", 100000, false},
      {"100001", 100001, true},
      {"18446744073709551615", 18446744073709551615ULL, true},
      {"18446744073709551616", 0, false},  // one past the largest value
      {"99999999999999999999", 0, false},
      {"0", 0, false},
      {"42", 42, false},
      {"000123456", 123456, true},
      {"", 0, false},
      {"-123456", 0, false},
      {"+123456", 0, false},
      {"1e10", 0, false},
      {"123456.0", 0, false},
      {" 123456", 0, false},
      {"123456 ", 0, false},
      {"0x1E240", 0, false},
      {"１２３４５６７", 0, false},  // full-width digits
  };
  // Both id types share one template, so the same rows must hold for each.
  for (const auto& c : cases) {
    auto [huid, huid_ok] = StringToHUID(c.text);
    EXPECT_EQ(huid.value(), c.value) << c.text;
    EXPECT_EQ(huid_ok, c.ok) << c.text;
    auto [auid, auid_ok] = StringToAUID(c.text);
    EXPECT_EQ(auid.value(), c.value) << c.text;
    EXPECT_EQ(auid_ok, c.ok) << c.text;
  }
}

TEST(Ids, TextFormRoundTrips) {
  // The last value is 2^53 + 1, which a double cannot represent, so a detour through floating
  // point would change it.
  for (std::uint64_t v : {100001ULL, 18446744073709551615ULL, 9007199254740993ULL}) {
    HUID h(v);
    EXPECT_EQ(StringToHUID(h.String()).first, h);
    EXPECT_EQ(fmt::format("{}", h), h.String());
  }
  EXPECT_EQ(HUID().String(), "0");
  EXPECT_FALSE(HUID().IsValid());
  // The repeated id must collapse into one entry, which needs the hash and the equality to agree.
  std::unordered_set<AUID> set = {AUID(100001), AUID(100001), AUID(100002)};
  EXPECT_EQ(set.size(), 2u);
}

// Builds a record with the given method and lets `fill` set the rest. `fill` is a plain function
// pointer, so only lambdas without captures can be passed.
UserAuthConfig Config(std::string method, void (*fill)(UserAuthConfig&) = nullptr) {
  UserAuthConfig c;
  c.AuthMethod = std::move(method);
  if (fill != nullptr) fill(c);
  return c;
}

TEST(UserAuthConfig, VerifyAndSetDefaultValues) {
  struct Case {
    std::string name;
    UserAuthConfig in;
    // When this is set, `want` is not looked at and the rows leave it empty.
    std::string error;  // empty: success
    UserAuthConfig want;
  };
  const auto imap_server = [](UserAuthConfig& c) { c.IMAPServer = "imap.example.com"; };
  const auto pop3_server = [](UserAuthConfig& c) { c.POP3Server = "pop.example.com"; };
  const auto endpoint = [](UserAuthConfig& c) {
    c.ActiveSyncEndpoint = "https://mail.example.com/Microsoft-Server-ActiveSync";
  };
  const std::vector<Case> cases = {
      {"empty becomes none", Config(""), "", Config("none")},
      {"none checks nothing", Config("none", imap_server), "", Config("none", imap_server)},
      {"imap defaults", Config("imap", imap_server), "",
       Config("imap",
              [](UserAuthConfig& c) {
                c.IMAPServer = "imap.example.com";
                c.IMAPPort = 993;
                c.IMAPTimeout = 10;
              })},
      {"imap keeps set values",
       Config("imap",
              [](UserAuthConfig& c) {
                c.IMAPServer = "imap.example.com";
                // A port and timeout that differ from the defaults show that only zeros are
                // replaced.
                c.IMAPPort = 143;
                c.IMAPTimeout = 30;
              }),
       "",
       Config("imap",
              [](UserAuthConfig& c) {
                c.IMAPServer = "imap.example.com";
                c.IMAPPort = 143;
                c.IMAPTimeout = 30;
              })},
      {"imap without server", Config("imap", pop3_server), "INVALID_SERVER_ADDRESS", {}},
      {"pop3 defaults", Config("pop3", pop3_server), "",
       Config("pop3",
              [](UserAuthConfig& c) {
                c.POP3Server = "pop.example.com";
                c.POP3Port = 995;
                c.POP3Timeout = 10;
              })},
      {"pop3 without server", Config("pop3", imap_server), "INVALID_SERVER_ADDRESS", {}},
      {"activesync", Config("activesync", endpoint), "", Config("activesync", endpoint)},
      {"activesync with port",
       Config("activesync",
              [](UserAuthConfig& c) {
                // Differs from the accepted endpoint above only by its port, so the port alone
                // causes the refusal.
                c.ActiveSyncEndpoint = "https://mail.example.com:8443/Microsoft-Server-ActiveSync";
              }),
       "INVALID_ACTIVESYNC_ENDPOINT",
       {}},
      {"activesync empty", Config("activesync"), "INVALID_ACTIVESYNC_ENDPOINT", {}},
      {"upper case method", Config("IMAP", imap_server), "INVALID_AUTH_METHOD", {}},
      {"unknown method", Config("ldap"), "INVALID_AUTH_METHOD", {}},
  };
  // Copied by value, because validation modifies the record and the table is const.
  for (auto c : cases) {
    auto status = c.in.VerifyAndSetDefaultValues();
    if (c.error.empty()) {
      ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error().message();
      // Compares every field, so a default written into another method's settings would fail the
      // row too.
      EXPECT_EQ(c.in, c.want) << c.name;
    } else {
      ASSERT_FALSE(status.has_value()) << c.name;
      EXPECT_EQ(status.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvid
