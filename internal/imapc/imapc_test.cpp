/*
 * Drives the IMAP client in two ways: against a private Dovecot for real protocol behaviour, and
 * against scripted loopback peers for exchanges such a server will not produce. The suite starts
 * the server once and shares it, so the cases that count messages or mailboxes sign in to accounts
 * the others leave unchanged. Results are checked through the client and, where that would prove
 * too little, on disk: Maildir file names for flags, the log file for secrets. The last case needs
 * no connection and tests the mailbox name codec on fixed pairs.
 */
#include "internal/imapc/imapc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/imapc/mutf7.h"
#include "tests/support/dovecot.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/process.h"
#include "tests/support/require.h"

namespace korvid::imapc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kHowToInstall[] = "scripts/install-deps installs it (scripts/deps/mailclients.apt)";

// A password that LOGIN can only send as a literal: a quote, a backslash and 8-bit bytes.
const std::string kOddPassword = "p\"a\\ss w\xC3\xB6rd";

// Reads in binary so that CR LF stays as stored. A file that cannot be opened gives an empty
// string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One private Dovecot for every case of this binary.
class ImapTest : public ::testing::Test {
 protected:
  // Runs once before the first case. Trouble is kept as text in start_error_ and SetUp reports it
  // for the case at hand; if several steps fail, the last one is the one shown.
  static void SetUpTestSuite() {
    if (!testing::Dovecot::Installed()) return;
    auto d = testing::Dovecot::Start();
    if (!d) {
      start_error_ = d.error().message();
      return;
    }
    dovecot_ = std::move(*d);
    // The first element spells out the pair type, because the loop cannot deduce it from the bare
    // braces that follow.
    for (auto [user, password] : {std::pair<std::string, std::string>{"alice", "secret"},
                                  {"odd@example.org", kOddPassword},
                                  {"mail@example.org", "mailpw"},
                                  {"folders@example.org", "folderspw"}}) {
      if (auto st = dovecot_->AddUser(user, password); !st) start_error_ = st.error().message();
    }
    if (auto st = dovecot_->AddMasterUser("archiver", "masterpw"); !st) {
      start_error_ = st.error().message();
    }
    // An authority that did not sign the server's certificate.
    stray_ca_ = dovecot_->dir() + "/stray-ca.crt";
    // Makes a self-signed certificate that is well formed but has no tie to the server's. Without
    // -nodes, openssl would ask for a passphrase for the key.
    auto made = testing::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                              dovecot_->dir() + "/stray-ca.key", "-out", stray_ca_, "-days", "2",
                              "-subj", "/CN=Stray CA"});
    if (!made || made->exit_code != 0) start_error_ = "openssl could not make a second CA";
  }
  // Destroys the server while the test program is still running instead of leaving it to static
  // destruction.
  static void TearDownTestSuite() { dovecot_.reset(); }

  // The install check must come first: without Dovecot the suite set-up returns early, leaving
  // dovecot_ null and start_error_ empty, so the second check alone would let a case run into the
  // null pointer.
  void SetUp() override {
    KORVID_REQUIRE(testing::Dovecot::Installed(), "dovecot", kHowToInstall);
    ASSERT_TRUE(start_error_.empty()) << start_error_;
  }

  // The working baseline that cases copy and then alter. It reads dovecot_, so it may be called
  // only once SetUp has passed.
  static Config Imaps(const std::string& user, const std::string& password) {
    return Config{.Host = dovecot_->host(),
                  .Port = dovecot_->imaps_port(),
                  .UseSSL = true,
                  .Timeout = 10s,
                  .Username = user,
                  .Password = password,
                  .CAFile = dovecot_->ca_file()};
  }

  static inline std::unique_ptr<testing::Dovecot> dovecot_;
  // Empty means that no set-up step failed, which is also so when Dovecot is not installed.
  static inline std::string start_error_;
  static inline std::string stray_ca_;
};

// Folds value and error into one string so that a table can hold either kind of expectation: a
// sign-in gives "true", a refused one the error text, such as "INVALID_CREDENTIALS".
std::string Outcome(const Result<bool>& r) {
  if (r) return *r ? "true" : "false";
  return r.error().message();
}

// Changes the baseline a little per row and signs in over a fresh connection. The rows pin down
// which failures count as a bad login and which as a connection error.
TEST_F(ImapTest, SignInAnswersByLoginAndConnection) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"IMAPS, certificate checked against the IP address", [](Config&) {}, "true"},
      {"STARTTLS, certificate checked against the name",
       [](Config& c) {
         // The baseline connects by dovecot_->host(); switching to a name makes the check use the
         // name in the certificate, so the server's certificate has to cover both.
         c.Host = "localhost";
         c.Port = dovecot_->imap_port();
         c.UseSSL = false;
         c.UseTLS = true;
       },
       "true"},
      {"STARTTLS wins over SSL when both are set",
       [](Config& c) {
         // UseSSL is still true from the baseline. Had it won, the client would have started TLS
         // at once on the plain port, which a later row shows to fail.
         c.Port = dovecot_->imap_port();
         c.UseTLS = true;
       },
       "true"},
      {"plain text",
       [](Config& c) {
         // Nothing encrypts this session, so the row also depends on the server accepting a
         // password in the clear.
         c.Port = dovecot_->imap_port();
         c.UseSSL = false;
       },
       "true"},
      {"wrong password", [](Config& c) { c.Password = "wrong"; }, "INVALID_CREDENTIALS"},
      {"unknown user", [](Config& c) { c.Username = "nobody-here"; }, "INVALID_CREDENTIALS"},
      {"password sent as a literal",
       [](Config& c) {
         c.Username = "odd@example.org";
         c.Password = kOddPassword;
       },
       "true"},
      {"master user, LoginUser differs from Username",
       [](Config& c) {
         // Dovecot's master-user form: the mailbox owner, a "*", then the master account. The
         // password is that of archiver, while Username stays "alice".
         c.LoginUser = "alice*archiver";
         c.Password = "masterpw";
       },
       "true"},
      {"certificate from another authority", [](Config& c) { c.CAFile = stray_ca_; },
       "ERROR_CONNECTION"},
      {"certificate unknown to the system's store", [](Config& c) { c.CAFile.clear(); },
       "ERROR_CONNECTION"},
      {"certificate not verified",
       [](Config& c) {
         // The same CA makes an earlier row fail, so VerifyCert alone accounts for the different
         // result here.
         c.CAFile = stray_ca_;
         c.VerifyCert = false;
       },
       "true"},
      {"TLS spoken to the plain-text port", [](Config& c) { c.Port = dovecot_->imap_port(); },
       "ERROR_CONNECTION"},
  };
  for (const auto& c : cases) {
    Config cfg = Imaps("alice", "secret");
    c.change(cfg);
    Conn conn(cfg);
    EXPECT_EQ(Outcome(conn.AuthAndQuit()), c.want) << c.name;
  }
}

TEST_F(ImapTest, StoppedServerIsAConnectionError) {
  // No server is started on this port, so the connection attempt itself fails.
  auto port = testing::FreePort();
  ASSERT_TRUE(port);
  Config cfg = Imaps("alice", "secret");
  cfg.Port = *port;
  Conn conn(cfg);
  EXPECT_EQ(Outcome(conn.AuthAndQuit()), "ERROR_CONNECTION");
  // Disconnect succeeds even though no connection was made.
  EXPECT_TRUE(conn.Disconnect());
}

TEST_F(ImapTest, ConnectionStaysOpenUntilDisconnect) {
  Conn conn(Imaps("alice", "secret"));
  ASSERT_TRUE(conn.ConnectWithoutClosing());
  auto boxes = conn.List();
  ASSERT_TRUE(boxes) << boxes.error().message();
  EXPECT_TRUE(conn.Disconnect());
  // A second Disconnect is harmless, and the List after it must fail rather than quietly connect
  // again.
  EXPECT_TRUE(conn.Disconnect());
  EXPECT_FALSE(conn.List());
}

TEST_F(ImapTest, AppendedMessagesComeBackByteForByteWithoutSeen) {
  const std::string user = "mail@example.org";
  // CR LF line ends (as IMAP requires), 8-bit text, a lone dot, and one message larger than a
  // network read.
  std::vector<std::string> messages = {
      "From: a@example.org\r\nSubject: one\r\n\r\nHello\r\n.\r\n",
      "From: b@example.org\r\nSubject: =?utf-8?q?zwei?=\r\n\r\nGr\xC3\xBC\xC3\x9F"
      "e \"quoted\" \\ back\r\n",
      "From: c@example.org\r\nSubject: big\r\n\r\n"};
  // Adds 112,890 bytes: 15 fixed bytes per line, plus 22,890 digits for the numbers 0 to 5999.
  for (int i = 0; i < 6000; ++i) messages[2] += "line " + std::to_string(i) + " of text\r\n";
  // 4 March 2021, 05:06:07 UTC. Whole seconds, because an IMAP internal date has no fraction and
  // the fetched value is later compared for equality.
  const auto date = std::chrono::sys_days(std::chrono::year(2021) / 3 / 4) + 5h + 6min + 7s;

  Conn conn(Imaps(user, "mailpw"));
  ASSERT_TRUE(conn.ConnectWithoutClosing());
  for (const auto& m : messages) {
    auto st = conn.CMDAppend("INBOX", {"\\Flagged", "$Archived"}, date, m);
    ASSERT_TRUE(st) << st.error().message();
  }
  auto examined = conn.Examine("INBOX");
  ASSERT_TRUE(examined) << examined.error().message();
  // Count, next UID and the search below assume that the account's INBOX was empty before these
  // three appends.
  EXPECT_EQ(examined->exists, 3u);
  EXPECT_NE(examined->uid_validity, 0u);
  EXPECT_EQ(examined->uid_next, 4u);
  auto uids = conn.UidSearch("ALL");
  ASSERT_TRUE(uids) << uids.error().message();
  ASSERT_EQ(*uids, (std::vector<std::uint32_t>{1, 2, 3}));
  // SINCE looks at the day of the internal date. The messages are dated 4 March, so nothing
  // matches; had the append dropped the date, today's would have matched. No match is an empty
  // list, not an error.
  auto since = conn.UidSearch("SINCE 5-Mar-2021");
  ASSERT_TRUE(since);
  EXPECT_TRUE(since->empty());

  // Read-write, so that a fetch that is not a PEEK would set \Seen.
  ASSERT_TRUE(conn.Select("INBOX"));
  // Two fetches are started before either is finished. The UIDs are given in descending order on
  // purpose, to check the order of the results.
  auto first = conn.BeginUidFetch({3, 1});
  ASSERT_TRUE(first) << first.error().message();
  auto second = conn.BeginUidFetch({2, 99});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(conn.Examine("INBOX")) << "the UIDs in flight would change meaning";
  // Finishing the second ticket first means that the replies to the first have to be kept until
  // they are asked for.
  auto later = conn.FinishUidFetch(*second);
  ASSERT_TRUE(later) << later.error().message();
  auto earlier = conn.FinishUidFetch(*first);
  ASSERT_TRUE(earlier) << earlier.error().message();
  EXPECT_FALSE(conn.FinishUidFetch(*first)) << "a ticket is finished once";

  // These sizes are asserted, not just expected, because the table below indexes into both
  // results.
  ASSERT_EQ(earlier->size(), 2u);
  ASSERT_EQ(later->size(), 1u) << "UID 99 does not exist";
  // Results follow the order of the request, 3 before 1, and not the order of the mailbox.
  const std::vector<std::pair<const Conn::Fetched*, const std::string*>> want = {
      {&(*earlier)[0], &messages[2]}, {&(*earlier)[1], &messages[0]}, {&(*later)[0], &messages[1]}};
  const std::uint32_t want_uid[] = {3, 1, 2};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [got, body] = want[i];
    EXPECT_EQ(got->uid, want_uid[i]);
    // Compared inside EXPECT_TRUE so that a mismatch does not print the large body.
    EXPECT_TRUE(got->body == *body) << "message " << want_uid[i] << " differs";
    EXPECT_EQ(got->size, body->size());
    EXPECT_EQ(got->internal_date, date);
  }

  // Header blocks alone, also pipelined with a whole fetch of the same message.
  auto head_ticket = conn.BeginUidFetchHeaders({1, 3});
  ASSERT_TRUE(head_ticket) << head_ticket.error().message();
  auto whole_ticket = conn.BeginUidFetch({1});
  ASSERT_TRUE(whole_ticket);
  // Again finished in reverse order. Both replies concern UID 1, so the client must tell a header
  // block from a whole message.
  auto whole = conn.FinishUidFetch(*whole_ticket);
  auto heads = conn.FinishUidFetch(*head_ticket);
  ASSERT_TRUE(whole && heads);
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_TRUE((*whole)[0].body == messages[0]);
  ASSERT_EQ(heads->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& m = messages[i == 0 ? 0 : 2];
    // The header block includes the blank line that ends it, hence the 4 added. For the first
    // message the separator is at 33, so 37 of its 47 bytes are expected.
    EXPECT_EQ((*heads)[i].body, m.substr(0, m.find("\r\n\r\n") + 4));
    // The size is still that of the whole message, even though only the headers were fetched.
    EXPECT_EQ((*heads)[i].size, m.size());
  }
  EXPECT_TRUE(conn.Disconnect());

  // Looks at the Maildir itself, where flags are the letters after ":2," in the file name: F for
  // flagged, S for seen. An S would mean that one of the fetches had marked its message as read.
  int files = 0;
  for (const char* sub : {"/cur", "/new"}) {
    for (const auto& e : fs::directory_iterator(dovecot_->maildir(user) + sub)) {
      const std::string name = e.path().filename().string();
      const std::string flags = name.substr(name.rfind(":2,") + 3);
      EXPECT_THAT(flags, HasSubstr("F")) << name;
      EXPECT_THAT(flags, Not(HasSubstr("S"))) << name;
      ++files;
    }
  }
  // Without this count, two empty directories would pass the loop unchecked.
  EXPECT_EQ(files, 3);
}

TEST_F(ImapTest, MailboxNamesAreUTF8AtTheInterface) {
  const std::string user = "folders@example.org";
  const std::string drafts =
      "Entw\xC3\xBC"
      "rfe";                                                      // Entwürfe
  // Mixes characters that need encoding with two "&", which have an escape of their own.
  const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC & R&D";  // 日本 & R&D
  // Created on the server's side and not through Conn, so the client meets these names first in a
  // listing.
  ASSERT_TRUE(dovecot_->CreateMailbox(user, drafts));
  ASSERT_TRUE(dovecot_->CreateMailbox(user, japanese));

  Conn conn(Imaps(user, "folderspw"));
  ASSERT_TRUE(conn.ConnectWithoutClosing());
  auto boxes = conn.List();
  ASSERT_TRUE(boxes) << boxes.error().message();
  std::vector<std::string> names;
  for (const auto& b : *boxes) {
    names.push_back(b.name);
    EXPECT_EQ(b.delimiter, '.');
  }
  // INBOX is listed although the case did not create it.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("INBOX", drafts, japanese));

  for (const auto& name : {drafts, japanese}) {
    // Uses the UTF-8 name as List gave it, so append and Examine must both turn it back into the
    // server's form.
    ASSERT_TRUE(conn.CMDAppend(name, {}, std::chrono::system_clock::now(), "Subject: x\r\n\r\n"));
    auto box = conn.Examine(name);
    ASSERT_TRUE(box) << box.error().message();
    EXPECT_EQ(box->exists, 1u) << name;
  }
  // The client does not create a missing mailbox. It passes on the server's TRYCREATE code, by
  // which a caller can recognise this failure.
  auto missing = conn.CMDAppend("Nowhere", {}, std::chrono::system_clock::now(), "x\r\n");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("TRYCREATE"));
  EXPECT_TRUE(conn.Disconnect());
}

TEST_F(ImapTest, ProtocolLogIsPrivateAndHoldsNoSecretOrMessage) {
  const std::string log = dovecot_->dir() + "/imap.log";
  // Left readable by someone else: the client narrows it again.
  std::ofstream(log) << "earlier line\n";
  ::chmod(log.c_str(), 0644);

  // This password travels as a literal, so redaction has to cover the literal's bytes as well as
  // the LOGIN line.
  Config cfg = Imaps("odd@example.org", kOddPassword);
  cfg.Debug = true;
  cfg.LogPath = log;
  Conn conn(cfg);
  const std::string message = "Subject: private words\r\n\r\nbody text\r\n";
  ASSERT_TRUE(conn.ConnectWithoutClosing());
  ASSERT_TRUE(conn.CMDAppend("INBOX", {}, std::chrono::system_clock::now(), message));
  ASSERT_TRUE(conn.Examine("INBOX"));
  auto fetched = conn.UidFetch({1});
  ASSERT_TRUE(fetched);
  ASSERT_TRUE(conn.Disconnect());
  // A refused sign-in writes to the same log, since a rejected password must stay out of it too.
  Config wrong = cfg;
  wrong.Password = "wrong-password-text";
  EXPECT_EQ(Outcome(Conn(wrong).AuthAndQuit()), "INVALID_CREDENTIALS");

  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = Slurp(log);
  // The line written beforehand is still there, so the log is appended to and not truncated.
  EXPECT_THAT(text, HasSubstr("earlier line"));
  EXPECT_THAT(text, HasSubstr("LOGIN <redacted> <redacted>"));
  EXPECT_THAT(text, HasSubstr("S: * OK"));
  // Of a message only its length is logged, here "<literal 37 bytes>".
  EXPECT_THAT(text, HasSubstr(fmt::format("<literal {} bytes>", message.size())));
  EXPECT_THAT(text, HasSubstr("LOGOUT"));
  // Searches for fragments and not whole values, so that a partly masked secret is caught as well.
  for (const std::string& secret :
       {std::string("w\xC3\xB6rd"), std::string("wrong-password"), std::string("odd@example"),
        std::string("private words"), std::string("body text")}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

// Faults no real server shows on request, played by a scripted peer.
TEST(ImapPeerTest, WaitsForContinuationWithoutLiteralPlus) {
  // Filled by the peer's callback and compared only after the inner block has destroyed the
  // connection and the peer.
  std::string received;
  {
    testing::LoopbackPeer peer([&](int fd) {
      // The greeting does not offer LITERAL+, so the client must announce the literal and wait for
      // the "+" line before sending it.
      testing::SendAll(fd, "* OK [CAPABILITY IMAP4rev1] ready\r\n");
      auto login = testing::RecvLine(fd);
      if (!login) return;
      received += *login;
      testing::SendAll(fd, "+ go on\r\n");
      auto rest = testing::RecvLine(fd);
      if (!rest) return;
      received += *rest;
      testing::SendAll(fd, "A1 OK logged in\r\n");
      auto logout = testing::RecvLine(fd);
      if (logout) received += *logout;
      testing::SendAll(fd, "* BYE\r\nA2 OK bye\r\n");
    });
    Conn conn({.Host = "127.0.0.1",
               .Port = peer.port(),
               .Timeout = 5s,
               .Username = "me",
               .Password = "a\"b"});
    EXPECT_EQ(Outcome(conn.AuthAndQuit()), "true");
  }
  // The quote in the password forces a literal: a"b is three bytes, hence {3}. With LITERAL+ the
  // form would be {3+}. The user name needs no such care and goes quoted in the same command.
  EXPECT_EQ(received, "A1 LOGIN \"me\" {3}\r\na\"b\r\nA2 LOGOUT\r\n");
}

TEST(ImapPeerTest, RefusesTextPipelinedAfterStartTLS) {
  // Atomic because the peer is still alive, and may still be writing, when the test reads it.
  std::atomic<bool> login_seen = false;
  testing::LoopbackPeer peer([&](int fd) {
    testing::SendAll(fd, "* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n");
    if (!testing::RecvLine(fd)) return;
    // An attacker's answer, injected in the clear behind the real one.
    testing::SendAll(fd, "A1 OK begin TLS\r\n* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] x\r\n");
    // A client that carried on in the clear would show itself here by sending LOGIN.
    auto next = testing::RecvLine(fd);
    if (next && next->find("LOGIN") != std::string::npos) login_seen = true;
  });
  Conn conn({.Host = "127.0.0.1",
             .Port = peer.port(),
             .UseTLS = true,
             .VerifyCert = false,
             .Timeout = 5s,
             .Username = "me",
             .Password = "pw"});
  EXPECT_EQ(Outcome(conn.AuthAndQuit()), "ERROR_CONNECTION");
  EXPECT_FALSE(login_seen);
}

TEST(ImapPeerTest, SilentServerTimesOut) {
  // The peer sends no greeting, so the client's own timeout has to end the wait.
  testing::LoopbackPeer peer([](int fd) { testing::WaitClose(fd); });
  Conn conn({.Host = "127.0.0.1", .Port = peer.port(), .Timeout = 1s, .Username = "me"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Outcome(conn.AuthAndQuit()), "ERROR_CONNECTION");
  // The limit is 1s; the wider bound leaves room for a slow machine. A steady clock keeps changes
  // of the system time out of the measurement.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ImapPeerTest, LineBreakInCredentialsIsRefusedBeforeConnecting) {
  testing::LoopbackPeer peer([](int fd) { testing::WaitClose(fd); });
  // A line break would end the LOGIN command and make the rest a command of its own, here a
  // DELETE. The NUL case gives its length, because a plain C string would stop after "pw".
  for (const auto& [user, password] :
       {std::pair<std::string, std::string>{"me\r\nA9 DELETE x", "pw"},
        {"me", "pw\nA9 DELETE x"},
        {"me", std::string("pw\0x", 4)}}) {
    Conn conn({.Host = "127.0.0.1",
               .Port = peer.port(),
               .Timeout = 5s,
               .Username = user,
               .Password = password});
    auto r = conn.AuthAndQuit();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("CR, LF or NUL"));
  }
  // Gives a connection made by mistake time to be accepted before the count is read.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer.accepted(), 0);
}

TEST(MailboxNameTest, ModifiedUTF7BothWays) {
  // To trace one: ü is U+00FC, the bits 000000 001111 1100, filled up with two zeros. That gives
  // 0, 15 and 48, or "APw".
  const std::pair<std::string, std::string> pairs[] = {
      {"INBOX", "INBOX"},
      {"R&D", "R&-D"},
      {"Entw\xC3\xBC"
       "rfe",
       "Entw&APw-rfe"},
      {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
       "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"\xF0\x9F\x93\xA7 mail", "&2D3c5w- mail"},  // outside the BMP: a surrogate pair
      {"tab\there", "tab&AAk-here"},
  };
  for (const auto& [utf8, wire] : pairs) {
    // value_or turns a failure into a visible mismatch instead of an access to a missing value.
    EXPECT_EQ(EncodeMailboxName(utf8).value_or("<error>"), wire) << wire;
    EXPECT_EQ(DecodeMailboxName(wire).value_or("<error>"), utf8) << wire;
  }
  // A lead byte that announces two bytes, with the second one absent.
  EXPECT_FALSE(EncodeMailboxName("\xC3"));
  // In order: an encoded "a", which must stand for itself; a run that is not closed; 18 bits whose
  // last two are 01, not zero; half a surrogate pair, D83D; raw UTF-8; a single character, too
  // short for even one byte.
  for (const char* bad : {"&AGE-", "&U,BTFw", "&U,B-", "&2D0-", "caf\xC3\xA9", "&A-"}) {
    EXPECT_FALSE(DecodeMailboxName(bad)) << bad;
  }
}

}  // namespace
}  // namespace korvid::imapc
