/*
 * Tests the sign-in check in two ways. Pop3Test runs it against one real Dovecot server shared by
 * the suite, varying a working configuration case by case; Pop3PeerTest plays faulty or unusual
 * servers with a scripted peer on the loopback address. Both reduce the result to a string with
 * Outcome, so that success and each error can stand in the same table.
 */
#include "internal/pop3c/pop3c.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tests/support/dovecot.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/process.h"
#include "tests/support/require.h"

namespace korvid::pop3c {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A success gives "true" or "false" and a failure its message, so one expected string covers both
// kinds of result.
std::string Outcome(const Result<bool>& r) {
  if (r) return *r ? "true" : "false";
  return r.error().message();
}

// One private Dovecot for every case of this binary.
class Pop3Test : public ::testing::Test {
 protected:
  // Runs once before the first case. A failure is only stored here, and SetUp then reports it for
  // each test. When Dovecot is not installed, `dovecot_` stays null and SetUp's first check deals
  // with it.
  static void SetUpTestSuite() {
    if (!testing::Dovecot::Installed()) return;
    auto d = testing::Dovecot::Start();
    if (!d) {
      start_error_ = d.error().message();
      return;
    }
    dovecot_ = std::move(*d);
    if (auto st = dovecot_->AddUser("alice@example.org", "secret"); !st) {
      start_error_ = st.error().message();
    }
  }
  static void TearDownTestSuite() { dovecot_.reset(); }

  void SetUp() override {
    // This has to come first: without an installation no start was tried, so `start_error_` is
    // empty and the second check would pass with a null `dovecot_`.
    KORVID_REQUIRE(testing::Dovecot::Installed(), "dovecot",
                   "scripts/install-deps installs it (scripts/deps/mailclients.apt)");
    ASSERT_TRUE(start_error_.empty()) << start_error_;
  }

  static inline std::unique_ptr<testing::Dovecot> dovecot_;
  static inline std::string start_error_;
};

TEST_F(Pop3Test, SignInAnswersByReplyAndConnection) {
  // A port number with no server behind it, for the case of the stopped server.
  auto closed = testing::FreePort();
  ASSERT_TRUE(closed);
  struct Case {
    std::string name;
    // Applied to a fresh configuration that signs in over POP3S, so each case states only what it
    // changes.
    std::function<void(Config&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"POP3S", [](Config&) {}, "true"},
      {"STLS, certificate checked against the name",
       [](Config& c) {
         // The certificate is checked against Host, so this case connects by name where the others
         // use the address from dovecot_->host().
         c.Host = "localhost";
         c.Port = dovecot_->pop3_port();
         c.UseSSL = false;
         c.UseTLS = true;
       },
       "true"},
      {"plain text",
       [](Config& c) {
         c.Port = dovecot_->pop3_port();
         c.UseSSL = false;
       },
       "true"},
      {"wrong password", [](Config& c) { c.Password = "wrong"; }, "INVALID_CREDENTIALS"},
      {"unknown user", [](Config& c) { c.Username = "bob@example.org"; }, "INVALID_CREDENTIALS"},
      {"LoginUser is the name sent",
       [](Config& c) {
         // Username would be refused here, so the success shows that LoginUser was sent in its
         // place.
         c.Username = "someone-else";
         c.LoginUser = "alice@example.org";
       },
       "true"},
      {"certificate unknown to the system's store", [](Config& c) { c.CAFile.clear(); },
       "ERROR_CONNECTION"},
      {"certificate not verified",
       [](Config& c) {
         // The same missing CA file fails in the case before; only turning verification off makes
         // the difference.
         c.CAFile.clear();
         c.VerifyCert = false;
       },
       "true"},
      {"stopped server", [&](Config& c) { c.Port = *closed; }, "ERROR_CONNECTION"},
  };
  for (const auto& c : cases) {
    Config cfg{.Host = dovecot_->host(),
               .Port = dovecot_->pop3s_port(),
               .UseSSL = true,
               .Timeout = 10s,
               .Username = "alice@example.org",
               .Password = "secret",
               .CAFile = dovecot_->ca_file()};
    c.change(cfg);
    EXPECT_EQ(Outcome(AuthAndQuit(cfg)), c.want) << c.name;
  }
}

// Faults no real server shows on request, played by a scripted peer.
TEST(Pop3PeerTest, MisbehavingServers) {
  struct Case {
    std::string name;
    std::function<void(int)> script;
    // It is matched as a substring because the sentences also hold the address, whose port changes
    // from run to run.
    std::string want;  // the error, or a part of its sentence
  };
  const std::vector<Case> cases = {
      {"silent after connecting", [](int fd) { testing::WaitClose(fd); }, "ERROR_CONNECTION"},
      {"silent after USER",
       [](int fd) {
         testing::SendAll(fd, "+OK ready\r\n");
         testing::RecvLine(fd);
         testing::WaitClose(fd);
       },
       "ERROR_CONNECTION"},
      {"greeting without a line end",
       [](int fd) {
         const std::string chunk(4096, 'x');
         // Up to 8 pieces of 4096 bytes make 32 KiB, well past the client's limit of 8 KiB. The
         // loop stops early when a send fails, as it can once the client has given up and closed.
         for (int i = 0; i < 8 && testing::SendAll(fd, chunk); ++i) {
         }
         testing::WaitClose(fd);
       },
       "longer than"},
      {"not a POP3 greeting",
       [](int fd) {
         // An IMAP greeting holds "OK" too, but not the "+OK" at the start that the client asks
         // for.
         testing::SendAll(fd, "* OK IMAP here\r\n");
         testing::WaitClose(fd);
       },
       "not a POP3 server"},
      {"USER refused",
       [](int fd) {
         testing::SendAll(fd, "+OK ready\r\n");
         testing::RecvLine(fd);
         testing::SendAll(fd, "-ERR no such user\r\n");
         testing::WaitClose(fd);
       },
       "INVALID_CREDENTIALS"},
      {"a reply in two pieces",
       [](int fd) {
         // The pause makes it likely that the greeting arrives in two reads, which the client has
         // to join into "+OK ready" before judging it.
         testing::SendAll(fd, "+OK rea");
         std::this_thread::sleep_for(50ms);
         testing::SendAll(fd, "dy\r\n");
         testing::RecvLine(fd);
         testing::SendAll(fd, "+OK\r\n");
         testing::RecvLine(fd);
         testing::SendAll(fd, "+OK logged in\r\n");
         // This line is the QUIT that follows a successful PASS; the client waits for the answer
         // sent next.
         testing::RecvLine(fd);
         testing::SendAll(fd, "+OK bye\r\n");
       },
       "true"},
  };
  for (const auto& c : cases) {
    testing::LoopbackPeer peer(c.script);
    const auto start = std::chrono::steady_clock::now();
    // With neither TLS flag set the dialogue runs in plain text, which lets a script play the
    // server with simple lines.
    auto r = AuthAndQuit({.Host = "127.0.0.1",
                          .Port = peer.port(),
                          .Timeout = 1s,
                          .Username = "me",
                          .Password = "pw"});
    EXPECT_THAT(Outcome(r), HasSubstr(c.want)) << c.name;
    // The timeout is 1 second, so 5 leaves room for a slow machine and still catches a client that
    // hangs on a silent server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
  }
}

TEST(Pop3PeerTest, LineBreakInCredentialsIsRefusedBeforeConnecting) {
  testing::LoopbackPeer peer([](int fd) { testing::WaitClose(fd); });
  // The values cover CR LF, LF alone, CR alone and NUL, in the name or in the password. The last
  // needs its length given, since the literal alone would end before the NUL.
  for (const auto& [user, password] : {std::pair<std::string, std::string>{"me\r\nDELE 1", "pw"},
                                       {"me\n", "pw"},
                                       {"me", "pw\rQUIT"},
                                       {"me", std::string("pw\0", 3)}}) {
    auto r = AuthAndQuit(
        {.Host = "127.0.0.1", .Port = peer.port(), .Username = user, .Password = password});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("CR, LF or NUL"));
  }
  // Gives a connection made by mistake time to be accepted and counted; without the wait, a count
  // of 0 could merely mean that the peer had not got to it yet.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer.accepted(), 0);
}

}  // namespace
}  // namespace korvid::pop3c
