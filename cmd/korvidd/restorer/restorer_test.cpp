// The restorer against a real Dovecot: messages reach INBOX with their bytes and dates, failures
// settle rows and passwords as the restorer's header says, and an interrupted APPEND is not
// repeated.
#include "cmd/korvidd/restorer/restorer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "internal/db/core/core.h"
#include "internal/db/db.h"
#include "internal/db/restore_queue/restore_queue.h"
#include "internal/encomp/encomp.h"
#include "internal/imapc/imapc.h"
#include "internal/rebuild/rebuild.h"
#include "tests/support/dovecot.h"
#include "tests/support/require.h"

namespace korvid::restorer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Request encrypts with this key and StartRestorer passes the same one, so the stored password can
// be opened.
constexpr char kKey[] = "restorer-test-key";
constexpr char kUser[] = "ann@example.org";
constexpr char kPassword[] = "ann-secret";

// An archive of messages held in memory; a HUID it lacks fails like a missing blob.
class MapArchive final : public rebuild::ArchiveReader {
 public:
  Result<std::string> Message(HUID huid) override {
    auto it = messages.find(huid.String());
    if (it == messages.end()) return Fail("failed in reading blob: no such file");
    return it->second;
  }
  Result<std::string> Attachment(AUID) override { return Fail("no attachments here"); }
  std::map<std::string, std::string> messages;
};

// The number goes into subject, Message-ID and body, so messages with different numbers differ in
// bytes. Passing "\n" as eol gives the bare LF form of the same message.
std::string Message(int n, std::string_view date, std::string_view eol = "\r\n") {
  std::string m =
      fmt::format("From: bob@example.org{0}To: {1}{0}Subject: note {2}{0}", eol, kUser, n);
  m += fmt::format("Date: {1}{0}Message-ID: <note-{2}@example.org>{0}{0}Body {2}{0}", eol, date, n);
  return m;
}

// HUIDs as text: H(1) is "7000001".
std::string H(int n) { return std::to_string(7000000 + n); }

// Runs the restorer against one Dovecot server shared by the suite, with new settings and queue
// databases for each test. A test fills archive_, queues rows with Request, calls StartRestorer
// and WaitIdle, and then reads the results through Inbox and Errors.
class RestorerTest : public ::testing::Test {
 protected:
  // A failed start is kept in start_error_ and reported by SetUp, so each test fails with the
  // reason.
  static void SetUpTestSuite() {
    if (!testing::Dovecot::Installed()) return;
    auto d = testing::Dovecot::Start();
    if (!d) {
      start_error_ = d.error().message();
      return;
    }
    dovecot_ = std::move(*d);
    if (auto s = dovecot_->AddUser(kUser, kPassword); !s) start_error_ = s.error().message();
  }
  static void TearDownTestSuite() { dovecot_.reset(); }

  void SetUp() override {
    KORVID_REQUIRE(testing::Dovecot::Installed(), "dovecot",
                   "scripts/install-deps installs it (scripts/deps/mailclients.apt)");
    ASSERT_TRUE(start_error_.empty()) << start_error_;
    dir_ = fs::path(::testing::TempDir()) /
           fmt::format("restorer_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes what an earlier process with the same id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db::core::CoreOptions co;
    co.db_path = (dir_ / "settings.db").string();
    co.initial_admin_password_file = (dir_ / "initial").string();
    core_ = db::core::OpenCoreStore(co).value();
    SetServer(dovecot_->imaps_port());
    queue_ = db::OpenRestoreQueueStore((dir_ / "restore.db").string()).value();
    // The mailbox outlives a single test, so messages of the previous one are deleted first.
    EmptyInbox();
  }
  // The restorer goes first because its workers use the stores through raw pointers. The databases
  // are closed before their directory is deleted.
  void TearDown() override {
    restorer_.reset();
    queue_.reset();
    core_.reset();
    db::CloseSqliteDBs();
    fs::remove_all(dir_);
  }

  void SetServer(std::uint16_t port) {
    UserAuthConfig c;
    c.AuthMethod = "imap";
    c.IMAPServer = dovecot_->host();
    c.IMAPPort = port;
    c.IMAPUseSSL = true;
    c.IMAPTimeout = 10;
    ASSERT_TRUE(core_->ResetUserAuthConfig(c));
  }

  // Deletes the message files straight from the maildir. The error_code overload turns a missing
  // cur or new directory into an empty iteration.
  static void EmptyInbox() {
    const std::string cur = dovecot_->maildir(kUser);
    for (const char* sub : {"cur", "new"}) {
      std::error_code ec;
      for (const auto& f : fs::directory_iterator(fs::path(cur) / sub, ec)) fs::remove(f.path());
    }
  }

  void Request(const std::vector<std::string>& huids, std::string_view password = kPassword) {
    auto sealed = encomp::Encrypt(kKey, password);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(queue_->RequestRestore(kUser, *sealed, huids));
  }

  // The short idle sleep makes the loop poll the queue every 100 ms. The default retry delay of 60
  // s exceeds the 20 s limit of WaitIdle, so an unexpected retry shows up as a timeout.
  void StartRestorer(std::chrono::milliseconds retry = 60s) {
    Options options;
    options.secret_key = kKey;
    options.workers = 2;
    options.idle_sleep = 100ms;
    options.retry_delay = retry;
    options.ca_file = dovecot_->ca_file();
    restorer_ =
        Restorer::New(options, {.queue = queue_.get(), .core = core_.get(), .archive = &archive_})
            .value();
    restorer_->Start();
  }

  // Waits until the requester has no pending row.
  void WaitIdle(std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // Rows marked as failed do not count as pending, so this ends for restored and failed rows
    // alike.
    while (!queue_->QueryPendingMessages(kUser, 1).value().empty()) {
      // A fatal assertion leaves only this helper; the calling test goes on with its own checks.
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "restore did not finish";
      std::this_thread::sleep_for(20ms);
    }
  }

  static imapc::Config Imaps() {
    return {.Host = dovecot_->host(),
            .Port = dovecot_->imaps_port(),
            .UseSSL = true,
            .Timeout = 10s,
            .Username = kUser,
            .Password = kPassword,
            .CAFile = dovecot_->ca_file()};
  }

  // INBOX as the server holds it.
  static std::vector<imapc::Conn::Fetched> Inbox() {
    imapc::Conn conn(Imaps());
    EXPECT_TRUE(conn.ConnectWithoutClosing());
    EXPECT_TRUE(conn.Select("INBOX"));
    auto uids = conn.UidSearch("ALL").value();
    auto fetched = conn.UidFetch(uids).value();
    conn.Disconnect();
    return fetched;
  }

  // The stored error of each row of the requester, pending ones with "".
  std::map<std::string, std::string> Errors() {
    std::map<std::string, std::string> out;
    auto database = db::InitSQLiteDB((dir_ / "restore.db").string()).value();
    auto conn = database->Acquire();
    EXPECT_TRUE(conn.Query("SELECT huid, error FROM restore", [&](const sqlutils::Statement& st) {
      out[st.ColumnText(0)] = st.ColumnText(1);
    }));
    return out;
  }

  static inline std::unique_ptr<testing::Dovecot> dovecot_;
  static inline std::string start_error_;
  fs::path dir_;
  std::unique_ptr<db::core::CoreDB> core_;
  std::unique_ptr<backends::RestoreQueueBackend> queue_;
  MapArchive archive_;
  std::unique_ptr<Restorer> restorer_;
};

// Covers order, line ends, dates and a row that fails among others that succeed.
TEST_F(RestorerTest, AppendsInOrderWithDatesAndBytesAndSettlesTheRest) {
  archive_.messages[H(1)] = Message(1, "Tue, 02 Jan 2018 10:20:30 +0200");
  archive_.messages[H(2)] = Message(2, "Sat, 29 Feb 2020 23:59:59 -0500", "\n");  // bare LF
  archive_.messages[H(4)] = Message(4, "Mon, 01 Mar 2021 08:00:00 +0000");
  // H(3) has no blob: its row fails, the others go on.
  Request({H(1), H(2), H(3), H(4)});
  StartRestorer();
  WaitIdle();

  auto inbox = Inbox();
  ASSERT_EQ(inbox.size(), 3u);
  EXPECT_EQ(inbox[0].body, archive_.messages[H(1)]);
  // The message was archived with bare LF, but the mailbox must hold the CRLF form.
  EXPECT_EQ(inbox[1].body, Message(2, "Sat, 29 Feb 2020 23:59:59 -0500"));
  EXPECT_EQ(inbox[2].body, archive_.messages[H(4)]);
  using std::chrono::sys_days;
  // The internal date is compared in UTC: 10:20:30 at +0200 is 08:20:30.
  EXPECT_EQ(inbox[0].internal_date, sys_days(std::chrono::January / 2 / 2018) + 8h + 20min + 30s);
  // 23:59:59 on 29 February at -0500 is five hours later in UTC, which crosses into 1 March at
  // 04:59:59.
  EXPECT_EQ(inbox[1].internal_date, sys_days(std::chrono::March / 1 / 2020) + 4h + 59min + 59s);

  // Restored rows are gone; the failed one stays with its error, and the password is gone.
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  // The text comes from MapArchive::Message and must reach the row as its error.
  EXPECT_NE(errors[H(3)].find("no such file"), std::string::npos) << errors[H(3)];
  EXPECT_EQ(queue_->GetRequesterPassword(kUser).value(), std::nullopt);
}

// Shows both outcomes of a failed sign-in: kRetry leaves the queue as it was, refused credentials
// settle it.
TEST_F(RestorerTest, RefusedPasswordFailsTheRowsUnreachableServerKeepsThem) {
  archive_.messages[H(1)] = Message(1, "Tue, 02 Jan 2018 10:20:30 +0200");
  // Nothing listens on the port: rows and password wait, untouched, for a later try.
  SetServer(1);
  Request({H(1)});
  StartRestorer(300ms);
  // Longer than the 300 ms retry delay, which leaves time for more than one attempt.
  std::this_thread::sleep_for(500ms);
  // An empty error also shows that no append was marked as started, since the connection fails
  // before any row is read.
  EXPECT_EQ(Errors(), (std::map<std::string, std::string>{{H(1), ""}}));
  EXPECT_TRUE(queue_->GetRequesterPassword(kUser).value());
  // Once the server is back, the retry restores it.
  SetServer(dovecot_->imaps_port());
  // Works without a restart or Notify, because each run reads the server settings again.
  WaitIdle();
  EXPECT_EQ(Inbox().size(), 1u);

  // A password the mailbox refuses: every pending row fails, and the password goes.
  archive_.messages[H(2)] = Message(2, "Tue, 02 Jan 2018 10:20:30 +0200");
  // The first request's password was deleted with its last row, so this one is stored with the
  // new, wrong password.
  Request({H(2)}, "wrong");
  restorer_->Notify();
  WaitIdle();
  EXPECT_EQ(Errors(), (std::map<std::string, std::string>{{H(2), "INVALID_CREDENTIALS"}}));
  EXPECT_EQ(queue_->GetRequesterPassword(kUser).value(), std::nullopt);
  // Still the one message from the first part: nothing was appended after the refusal.
  EXPECT_EQ(Inbox().size(), 1u);
}

// Rebuilds by hand the state after a kill: both rows are marked as started, but only the first
// message is in the mailbox.
TEST_F(RestorerTest, InterruptedAppendIsNotRepeated) {
  archive_.messages[H(1)] = Message(1, "Tue, 02 Jan 2018 10:20:30 +0200");
  archive_.messages[H(2)] = Message(2, "Wed, 03 Jan 2018 10:20:30 +0200");
  // H(1) reached the mailbox before the restorer was killed; H(2) did not.
  {
    imapc::Conn conn(Imaps());
    ASSERT_TRUE(conn.ConnectWithoutClosing());
    // The internal date differs from the message's own, which does not matter because only the
    // bytes are compared.
    ASSERT_TRUE(
        conn.CMDAppend("INBOX", {}, std::chrono::system_clock::now(), archive_.messages[H(1)]));
    conn.Disconnect();
  }
  Request({H(1), H(2)});
  const auto rows = queue_->QueryPendingMessages(kUser, 10).value();
  for (const auto& row : rows) {
    // The marker makes the worker search first. For H(1) it finds equal bytes and skips the
    // APPEND; for H(2) it finds none and appends.
    ASSERT_TRUE(queue_->MarkAppendStarted(row.ID));
  }
  StartRestorer();
  WaitIdle();
  auto inbox = Inbox();
  // A repeated H(1) would make this 3.
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox[0].body, archive_.messages[H(1)]);
  EXPECT_EQ(inbox[1].body, archive_.messages[H(2)]);
  // Both rows are settled as restored, the one found in the mailbox as well as the one appended.
  EXPECT_TRUE(Errors().empty());
}

// With an empty queue the loop is most likely asleep, and the stop request has to end that wait.
TEST_F(RestorerTest, StopsAtOnce) {
  StartRestorer();
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  restorer_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // The loop is no longer joinable, so this returns early, as does the call from the destructor in
  // TearDown.
  restorer_->Stop();  // idempotent
}

}  // namespace
}  // namespace korvid::restorer
