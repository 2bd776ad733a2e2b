// The intake session with swaks as the client, on real stores in a temporary directory.
#include "cmd/korvidd/smtp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "corekit/sslcert/sslcert.h"
#include "internal/db/core/core.h"
#include "internal/db/db.h"
#include "internal/db/event/event.h"
#include "internal/db/metadata/metadata.h"
#include "internal/db/smtp_queue/smtp_queue.h"
#include "internal/db/stats/stats.h"

namespace korvid::smtp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A status of -1 stands for a command that gave no exit code.
struct CmdResult {
  int status = -1;
  std::string out;
};

// Runs a shell command to completion and returns its exit code with stdout and stderr merged in
// one string. Input and output go through files rather than pipes, so a large message cannot block
// on a reader that is itself waiting. The process id and the counter keep the file names apart
// between test processes and between calls.
CmdResult RunShell(const std::string& cmd, const std::string& input = "") {
  static std::atomic<int> seq{0};
  std::string tag = std::to_string(getpid()) + "-" + std::to_string(seq++);
  fs::path in = fs::temp_directory_path() / ("smtp-intake-in-" + tag);
  fs::path out = fs::temp_directory_path() / ("smtp-intake-out-" + tag);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command opens it.
  std::ofstream(in) << input;
  CmdResult r;
  // The parentheses make the redirections cover the whole of `cmd`, even when it is a list or a
  // pipeline.
  int rc = std::system(("(" + cmd + ") <" + in.string() + " >" + out.string() + " 2>&1").c_str());
  // A shell ended by a signal has no exit code, so it is reported as -1.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::ifstream f(out);
  r.out.assign(std::istreambuf_iterator<char>(f), {});
  fs::remove(in);
  fs::remove(out);
  return r;
}

// Collects every log line.
class CaptureLogger : public logger::Logger {
 public:
  // The level is dropped and a newline added, so a test can search for a message but not for its
  // severity.
  void Log(logger::Level, std::string_view message) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += std::string(message) + "\n";
  }
  // Raw bytes are kept as they come, without the newline that Log adds, and the full size is
  // reported as written.
  Result<std::size_t> Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += bytes;
    return bytes.size();
  }
  // Says yes to each level, so that low-level lines are captured too.
  bool Enabled(logger::Level) const override { return true; }
  // Returns a copy taken under the lock, because server threads may still be appending while the
  // test searches the text.
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;  // guards text_
  std::string text_;
};

// Builds a message with five header fields and LF line ends. The same arguments give the same
// bytes, which the duplicate test depends on; a new `id` changes the subject, the Message-ID and
// the body. The default date falls in the hour that is counted under key 2024051713.
std::string Message(const std::string& from, const std::string& to, const std::string& id,
                    const std::string& date = "Fri, 17 May 2024 13:00:00 +0000") {
  return "From: " + from + "\nTo: " + to + "\nSubject: test " + id + "\nDate: " + date +
         "\nMessage-ID: <" + id + "@example.com>\n\nHello " + id + "\n";
}

// Gives each test its own stores, settings and captured log. SetUp opens the stores, the test
// adjusts settings and calls StartServer, then talks to the server through a client process and
// reads the results from the stores directly. The server runs on thread_ and holds plain pointers
// to the stores, so it must be stopped before they go away.
class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KORVID_ADMIN_PASSWORD", "test-admin-password", 1);
    dir_ = fs::temp_directory_path() /
           ("smtp-intake-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run with the same process id would bring old rows into the
    // counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Installed before the stores and the server exist, so that the server's startup lines are
    // captured as well.
    logger::SetDefault(log_);

    auto open = [&](const char* name) {
      auto d = db::InitSQLiteDB((dir_ / name).string());
      EXPECT_TRUE(d) << name;
      return *d;
    };
    queue_ = std::move(*db::NewSMTPQueueStore(open("smtp_queue.db")));
    // The metadata store works on two databases, one for attachments and one for messages.
    metadata_ = std::move(*db::NewMetadataStore(open("attachments.db"), open("messages.db")));
    events_ = std::move(*db::NewEventStore(open("events.db")));
    stats_ = std::move(*db::NewStatsStore(open("stats.db")));
    db::core::CoreOptions co;
    co.db_path = (dir_ / "settings.db").string();
    co.initial_admin_password_file = (dir_ / "initial_admin_password").string();
    // The rules are built from the current settings at each call, so a later ChangeSettings also
    // reaches the core store. The callback captures the fixture and must not be called after it is
    // gone.
    co.archiving_rules = [this]() -> Result<db::core::ArchivingAddressRules> {
      auto s = GetSettings();
      return db::core::ArchivingAddressRules{s.archiving_domain, s.archiving_with_host_ip, {}};
    };
    auto core = db::core::CoreDB::Open(co);
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);
    // With this domain hosted, a message from or to example.com is accepted, while one between two
    // other.org addresses is refused.
    ASSERT_TRUE(core_->HostedEmailDomainCreate("example.com"));

    settings_.archiving_username = "archive";
    settings_.archiving_domain = "archive.test";
    settings_.archiving_with_host_ip = false;
  }

  // The order matters: Shutdown lets Run return, join waits for the thread, and just then may the
  // server be destroyed. Destroying a std::thread that is still joinable would end the process.
  void TearDown() override {
    // A test that never started a server has nothing to stop.
    if (server_) {
      EXPECT_TRUE(server_->Shutdown());
      thread_.join();
    }
    server_.reset();
    logger::SetDefault(nullptr);
    // Removed last, after the server has stopped using the spool and certificate files in it.
    fs::remove_all(dir_);
  }

  // Returns a copy under the lock, since the server asks for settings from its own threads while
  // the test may be changing them.
  settings::Settings GetSettings() {
    std::lock_guard<std::mutex> lock(settings_mu_);
    return settings_;
  }
  template <typename F>
  void ChangeSettings(F f) {
    // The callback runs with the mutex held and the mutex is not recursive, so calling GetSettings
    // or ChangeSettings from inside `f` would deadlock.
    std::lock_guard<std::mutex> lock(settings_mu_);
    f(settings_);
  }

  // Authentication follows the setting smtpd_auth, which is off by default.
  static Config NoAuth() { return Config{}; }

  // Starts a server on the fixture's stores; at most one per test, since server_ and thread_ hold
  // a single instance. Hostname and BindAddr are overwritten whatever the caller passed, while the
  // other fields of `config` are kept.
  void StartServer(Config config = NoAuth(), std::shared_ptr<sslcert::Manager> certs = nullptr) {
    config.Hostname = "mx.test";
    // Port 0 lets the system pick a free port, so tests can run side by side; clients must ask
    // server_->Port() for the real one.
    config.BindAddr = "127.0.0.1:0";
    Stores stores;
    // The stores are lent, not handed over: the fixture keeps ownership.
    stores.core = core_.get();
    stores.queue = queue_.get();
    stores.metadata = metadata_.get();
    stores.events = events_.get();
    stores.stats = stats_.get();
    // The server gets a function instead of a snapshot, which is how a change made in a test
    // reaches a server already running.
    stores.settings = [this]() -> Result<settings::Settings> { return GetSettings(); };
    auto s = NewServer(config, std::move(certs), std::move(stores));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    // Listening starts here, before the thread does, so a client can connect as soon as
    // StartServer returns and no test has to wait or poll.
    ASSERT_TRUE(server_->Listen());
    thread_ = std::thread([this] { EXPECT_TRUE(server_->Run()); });
  }

  // Creates a self-signed certificate for mx.test, the name StartServer gives the server, and a
  // manager that reads it from the two files. The files must be written before the manager is
  // created for the server to start with TLS.
  std::shared_ptr<sslcert::Manager> FixedCertManager() {
    std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
    auto r = RunShell(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=mx.test "
        "-addext subjectAltName=DNS:mx.test -keyout " +
        key + " -out " + cert);
    EXPECT_EQ(r.status, 0) << r.out;
    auto m = sslcert::Manager::New({sslcert::WithSSLFile(cert, key)});
    EXPECT_TRUE(m) << m.error().message();
    return *m;
  }

  // swaks against the server; `args` adds to the defaults (sender, archiving recipient).
  CmdResult Swaks(const std::string& args, const std::string& data = "") {
    std::string cmd = "swaks --server 127.0.0.1 --port " + std::to_string(server_->Port()) +
                      " --ehlo client.test --from sender@example.com --to archive@archive.test " +
                      args;
    // With `--data -` swaks reads the message from standard input, which RunShell fills from
    // `data`. Without it swaks composes a message of its own.
    if (!data.empty()) cmd += " --data -";
    return RunShell(cmd, data);
  }

  // Reads one row of the statistics: key 0 is the all-time row, and a key such as 2024051713 is
  // one hour, written as year, month, day and hour.
  tables::StatsCounter Counter(std::int64_t key) {
    std::int64_t keys[] = {key};
    auto rows = stats_->GetStatsCounters(keys);
    EXPECT_TRUE(rows);
    // A key that has not been counted yet gives a row of defaults, so callers need no special case
    // before the first event.
    return rows && !rows->empty() ? rows->front() : tables::StatsCounter{};
  }

  std::vector<tables::SMTPEvent> Events() {
    // One page of up to 100 events, more than a test here produces.
    auto page = events_->GetLatestSMTPEvents("", "", 100, 0);
    EXPECT_TRUE(page);
    // Newest first from the store; oldest first is easier to read in tests.
    std::vector<tables::SMTPEvent> rows(page->rows.rbegin(), page->rows.rend());
    return rows;
  }

  // Holds the databases, and the certificates or spool of the tests that need them.
  fs::path dir_;
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  std::unique_ptr<backends::SMTPQueueBackend> queue_;
  std::unique_ptr<backends::MetadataBackend> metadata_;
  std::unique_ptr<backends::EventBackend> events_;
  std::unique_ptr<backends::StatsBackend> stats_;
  std::unique_ptr<db::core::CoreDB> core_;
  std::mutex settings_mu_;  // guards settings_
  settings::Settings settings_;
  // Declared after the stores, so even without TearDown's reset it would be destroyed before them.
  std::unique_ptr<SmtpServer> server_;
  std::thread thread_;
};

TEST_F(IntakeTest, SavesOnceThenDiscardsTheDuplicate) {
  StartServer();
  std::string msg = Message("alice@example.com", "bob@other.org", "dup-1");
  auto first = Swaks("", msg);
  ASSERT_THAT(first.out, HasSubstr("250 2.0.0 saved as ")) << first.out;
  auto second = Swaks("", msg);
  EXPECT_THAT(second.out, HasSubstr("250 2.0.0 discard (duplicate message)")) << second.out;

  // Skips the nine characters of "saved as ", so that `pos` is at the first character of the id;
  // the id runs to the end of the reply line.
  auto pos = first.out.find("saved as ") + 9;
  std::string huid_text = first.out.substr(pos, first.out.find_first_of("\r\n", pos) - pos);
  auto [huid, ok] = StringToHUID(huid_text);
  ASSERT_TRUE(ok) << huid_text;
  auto raw = queue_->GetRawMessage(huid);
  // Two checks: the lookup itself succeeded, and it found a message. The same two layers are why
  // the text is read with a double dereference.
  ASSERT_TRUE(raw && *raw);
  EXPECT_THAT(**raw, HasSubstr("Hello dup-1"));
  // The duplicate was answered with a 250 too, so the queue size is what shows that it was not
  // stored again.
  EXPECT_EQ(queue_->NumQueued(), 1);

  auto all = Counter(0);
  EXPECT_EQ(all.Queued, 1u);
  EXPECT_EQ(all.Duplicated, 1u);
  auto events = Events();
  // A discarded duplicate leaves an event of its own, hence two events for one queued message.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Reply, "accepted");
  EXPECT_EQ(events[0].HUID, huid_text);
  EXPECT_EQ(events[0].MessageID, "<dup-1@example.com>");
  EXPECT_EQ(events[0].IP, "127.0.0.1");
  EXPECT_EQ(events[1].Reply, "discarded");
  EXPECT_EQ(events[1].Reason, "duplicate");

  std::string logs = log_->Text();
  EXPECT_THAT(logs,
              HasSubstr("[127.0.0.1] Enqueued: From=alice@example.com, Recipients=bob@other.org, "
                        "EnvelopeTos=, MessageID=<dup-1@example.com>, HUID=" +
                        huid_text));
  EXPECT_THAT(logs, HasSubstr("[127.0.0.1] Discard (duplicate)."));
  EXPECT_THAT(logs, HasSubstr("[SMTP] TLS is NOT enabled"));
  // The log shows the configured address, with port 0, rather than the port the system picked.
  EXPECT_THAT(logs, HasSubstr("[SMTP] Listening on 127.0.0.1:0."));
  EXPECT_THAT(logs, HasSubstr("[SMTP] Insecure connection is allowed."));
}

// Refusals at RCPT and DATA: reply, whether a rejection is counted, and the event written.
TEST_F(IntakeTest, RecipientAndMessageRefusals) {
  StartServer();
  // One row of the table: how to provoke the reply, and what must be left behind in counters and
  // events.
  struct Case {
    std::string name;
    // Applied on top of the baseline that the loop restores; null keeps the baseline.
    std::function<void(settings::Settings&)> settings;
    std::string args;
    std::string data;
    std::string reply;
    std::uint64_t rejected;  // counted in the all-time row
    std::string reason;      // of the event; empty for none
    std::string msg;
  };
  // Neither address is in the hosted domain, which is what the last case needs.
  std::string other = Message("a@other.org", "b@other.org", "nohost-1");
  // All cases share one server and its stores, so order counts: the checks after the loop take the
  // newest event to be that of the last case.
  std::vector<Case> cases = {
      {"other user", nullptr, "--to someone@archive.test --quit-after RCPT", "",
       "451 4.0.0 invalid archiving address: someone@archive.test", 1, "wrong_archiving_address",
       "someone@archive.test"},
      {"archiving user at another domain is not counted", nullptr,
       "--to archive@elsewhere.test --quit-after RCPT", "",
       "451 4.0.0 invalid archiving address: elsewhere.test", 0, "wrong_archiving_address",
       "archive@elsewhere.test"},
      {"host IP literal refused without archiving_with_host_ip", nullptr,
       "--to 'archive@[127.0.0.1]' --quit-after RCPT", "",
       "451 4.0.0 invalid archiving address: 127.0.0.1", 0, "wrong_archiving_address",
       "archive@[127.0.0.1]"},
      {"host IP literal accepted with archiving_with_host_ip",
       [](settings::Settings& s) { s.archiving_with_host_ip = true; },
       "--to 'archive@[127.0.0.1]' --quit-after RCPT", "", "250 2.1.5", 0, "", ""},
      {"no address", nullptr, "--to archive --quit-after RCPT", "",
       "451 4.0.0 invalid email address format: archive", 1, "", ""},
      {"unparseable message", nullptr, "", "this is not a message\n",
       "554 5.7.1 Invalid message format (is it RFC-compliant?)", 1, "parsing_failed",
       "Invalid message format (is it RFC-compliant?)"},
      // A sender written loosely is still read; its header is quoted in the log, where a bare
      // CR must not start a line of its own, nor a terminal escape sequence reach the reader.
      {"control characters in a header", nullptr, "",
       "From: Evil <a@example.com\r[127.0.0.9] Enqueued: \x1b[2Jforged\nTo: b@example.com\n\nx\n",
       "250 2.0.0 saved as", 0, "", ""},
      // Five fields in Message(), and one more.
      {"too many header fields", [](settings::Settings& s) { s.max_header_fields = 5; }, "",
       "X-Extra: 1\n" + Message("a@example.com", "b@example.com", "fields-1"),
       "552 5.3.4 Too many header fields", 1, "too_many_header_fields",
       "more than 5 header fields"},
      {"no hosted participant", nullptr, "", other,
       "554 5.7.1 Message does not contain any allowed email address", 1, "no_hosted_domain",
       "From=a@other.org, To=b@other.org, Cc=, Bcc=, X-Envelope-To=, "
       "Participants=a@other.org,b@other.org"},
  };
  // Running totals, since the stores are not cleared between cases. Over the whole table they
  // reach 5 counted rejections and 7 events, one of which belongs to the accepted message.
  std::uint64_t rejected = 0;
  std::size_t events = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The baseline is set again first, so that a case which allows host addresses or lowers the
    // field limit does not affect the next one.
    ChangeSettings([&](settings::Settings& s) {
      s.archiving_with_host_ip = false;
      s.max_header_fields = 10000;
      if (c.settings) c.settings(s);
    });
    auto r = Swaks(c.args, c.data);
    EXPECT_THAT(r.out, HasSubstr(c.reply)) << r.out;
    rejected += c.rejected;
    // Comparing the total after each case also catches a refusal that was counted although its row
    // says 0.
    EXPECT_EQ(Counter(0).Rejected, rejected);
    auto ev = Events();
    // An empty reason covers both an accepted step and a refusal that writes no event, such as a
    // recipient without a domain.
    if (c.reason.empty()) {
      // Only an accepted message has an event here.
      EXPECT_EQ(ev.size(), events + (c.reply.find("saved as") != std::string::npos ? 1 : 0));
      events = ev.size();
      continue;
    }
    // Fatal on a mismatch, because the checks below read the last element, which an empty list
    // does not have.
    ASSERT_EQ(ev.size(), events + 1);
    events = ev.size();
    EXPECT_EQ(ev.back().Reason, c.reason);
    EXPECT_EQ(ev.back().Reply, "rejected");
    EXPECT_EQ(ev.back().Msg, c.msg);
  }
  std::string logs = log_->Text();
  // One case sent both a bare CR and an escape character in its From header, so their absence from
  // the whole log shows that they were escaped.
  EXPECT_EQ(logs.find_first_of("\r\x1b"), std::string::npos) << logs;
  // The message without a hosted participant counts at its Date, not now.
  EXPECT_EQ(Counter(2024051713).Rejected, 1u);
  EXPECT_EQ(Events().back().MessageID, "<nohost-1@example.com>");
  EXPECT_EQ(queue_->NumQueued(), 1);  // only the message written loosely
}

// Messages larger than the spool's memory share reach the queue intact; the header block is
// found however long it is, also in a message without a body; a message over the size limit
// is refused and nothing of it is queued.
TEST_F(IntakeTest, LargeMessagesAreStreamedIntoTheQueue) {
  // The long header block has 4 common fields, a Message-ID and 2990 extra ones, 2995 together,
  // which stays just under this limit.
  ChangeSettings([](settings::Settings& s) { s.max_header_fields = 3000; });
  Config config = NoAuth();
  config.SpoolDir = (dir_ / "spool").string();
  // With 64 KiB in memory, both the 2.78 MB body and the header block of about 166 KB have to
  // spill into the spool directory.
  config.SpoolMemoryLimit = 64 * 1024;
  // The limit is 8388608 bytes. One body of 2780000 bytes fits, and the four in the too-large
  // message, 11120000 bytes, do not.
  config.MaxMessageBytes = 8 << 20;
  fs::create_directories(config.SpoolDir);
  StartServer(config);
  // The script is read from standard input and sends its four messages over one connection. Each
  // is also saved as an .eml file, for comparison with the queue. All of them end in CRLF, so
  // smtplib has no line end to add and the saved bytes are the message as sent.
  auto r = RunShell("python3 - " + std::to_string(server_->Port()) + " " + dir_.string(), R"(
import smtplib, sys
port, out = int(sys.argv[1]), sys.argv[2]
head = (b'From: a@example.com\r\nTo: b@example.com\r\nSubject: big\r\n'
        b'Date: Fri, 17 May 2024 13:00:00 +0000\r\n')
body = b''.join(b'%07d line of the body with some text .. %s\r\n' % (i, b'x' * (i % 50))
                for i in range(40000))
many = b''.join(b'X-Field-%d: %s\r\n' % (i, b'v' * 40) for i in range(2990))
messages = {
    'large': head + b'Message-ID: <large@example.com>\r\n\r\n' + body,
    'headers-only': head + b'Message-ID: <headers-only@example.com>\r\n',
    'long-header-block': head + many + b'Message-ID: <long@example.com>\r\n\r\nshort body\r\n',
    'too-large': head + b'Message-ID: <too-large@example.com>\r\n\r\n' + body * 4,
}
s = smtplib.SMTP('127.0.0.1', port)
s.ehlo('client.test')
for name, msg in messages.items():
    open(out + '/' + name + '.eml', 'wb').write(msg)
    s.mail('a@example.com'); s.rcpt('archive@archive.test')
    try:
        print(name, s.data(msg))
    except smtplib.SMTPDataError as e:
        print(name, (e.smtp_code, e.smtp_error))
)");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("too-large (552, b'5.3.4 Maximum message size exceeded')"));
  for (const char* name : {"large", "headers-only", "long-header-block"}) {
    SCOPED_TRACE(name);
    // Matches the tuple the script prints, reply code first, so a message refused with another
    // code is not found.
    auto at = r.out.find(std::string(name) + " (250, b'2.0.0 saved as ");
    ASSERT_NE(at, std::string::npos) << r.out;
    at = r.out.find("saved as ", at) + 9;
    auto [huid, ok] = StringToHUID(r.out.substr(at, r.out.find('\'', at) - at));
    ASSERT_TRUE(ok);
    // Binary mode, because the comparison is byte for byte.
    std::ifstream in(dir_ / (std::string(name) + ".eml"), std::ios::binary);
    std::string sent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string queued;
    // The queue hands the message out in pieces, which are joined here in the order they arrive.
    ASSERT_TRUE(queue_
                    ->CopyRawMessage(huid,
                                     [&](std::string_view piece) -> Status {
                                       queued.append(piece);
                                       return Ok();
                                     })
                    .value());
    // The sizes are compared by value, but the contents through a plain boolean, so that a failure
    // does not print megabytes of text.
    EXPECT_EQ(queued.size(), sent.size());
    EXPECT_TRUE(queued == sent);
  }
  // Four messages were sent; the one over the limit must not have left an entry.
  EXPECT_EQ(queue_->NumQueued(), 3);
  // Spool files have to be gone after a refusal as well as after a successful save.
  EXPECT_TRUE(fs::is_empty(config.SpoolDir));
}

TEST_F(IntakeTest, WhitelistAdmitsLoopbackOnly) {
  ChangeSettings([](settings::Settings& s) { s.smtpd_allowed_only = true; });
  StartServer();
  auto local = Swaks("--quit-after EHLO");
  EXPECT_THAT(local.out, HasSubstr("250-mx.test")) << local.out;
  auto other = Swaks("--local-interface 127.0.0.2 --quit-after EHLO");
  EXPECT_THAT(other.out, HasSubstr("451 4.0.0 not authorized mail server")) << other.out;
  // swaks falls back to HELO after a refused EHLO: each introduction is refused and counted.
  auto events = Events();
  ASSERT_GE(events.size(), 1u);
  // The number of attempts is up to swaks, so the counter is compared with the events instead of a
  // fixed number.
  EXPECT_EQ(Counter(0).Rejected, events.size());
  for (const auto& e : events) {
    EXPECT_EQ(e.Reason, "not_authorized_mail_server");
    EXPECT_EQ(e.IP, "127.0.0.2");
  }
  EXPECT_THAT(log_->Text(), HasSubstr("[127.0.0.2] Rejected (not authorized)."));
  // A whitelisted address is admitted.
  ASSERT_TRUE(core_->SMTPWhiteListIPCreate("127.0.0.2"));
  // The same client as before, now admitted by the running server: the list is consulted again for
  // a new session.
  auto listed = Swaks("--local-interface 127.0.0.2 --quit-after EHLO");
  EXPECT_THAT(listed.out, HasSubstr("250-mx.test")) << listed.out;
}

TEST_F(IntakeTest, AuthPlain) {
  ChangeSettings([](settings::Settings& s) {
    s.smtpd_auth = true;
    s.smtpd_user = "relay";
    s.smtpd_password = "Pa55-w0rd-relay";
  });
  Config config;
  config.Debug = true;
  // The protocol trace gets a logger of its own, so that its lines can be checked apart from the
  // server log.
  auto trace = std::make_shared<CaptureLogger>();
  config.DebugLogWriter = trace;
  StartServer(config);

  // No certificate is configured here, so AUTH is offered on the plain connection, and MAIL before
  // it is refused.
  auto early = Swaks("--quit-after MAIL");
  EXPECT_THAT(early.out, HasSubstr("250 AUTH PLAIN")) << early.out;
  EXPECT_THAT(early.out, HasSubstr("502 5.7.0 Please authenticate first")) << early.out;
  auto wrong = Swaks("--auth PLAIN --auth-user relay --auth-password wrong-pass --quit-after AUTH");
  EXPECT_THAT(wrong.out, HasSubstr("454 4.7.0 smtp authentication failed")) << wrong.out;
  auto good = Swaks("--auth PLAIN --auth-user relay --auth-password Pa55-w0rd-relay",
                    Message("alice@example.com", "bob@example.com", "auth-1"));
  EXPECT_THAT(good.out, HasSubstr("235 2.7.0 Authentication succeeded")) << good.out;
  EXPECT_THAT(good.out, HasSubstr("250 2.0.0 saved as")) << good.out;

  // Of the two refused sessions just the failed login counts; sending MAIL without authenticating
  // does not.
  EXPECT_EQ(Counter(0).Rejected, 1u);
  EXPECT_EQ(Events().front().Reason, "smtp_auth_failed");
  std::string logs = log_->Text();
  EXPECT_THAT(logs, HasSubstr("[127.0.0.1] Rejected (authentication failed as user relay)"));
  EXPECT_THAT(logs, HasSubstr("[127.0.0.1] Authenticated as user `relay`. [INSECURE]"));
  // Neither the log nor the protocol trace carries a password, in clear or in base64.
  std::string t = trace->Text();
  EXPECT_THAT(t, HasSubstr("C: AUTH PLAIN <redacted>"));
  EXPECT_THAT(t, HasSubstr("C: MAIL FROM:<sender@example.com>"));
  for (const std::string& text : {logs, t}) {
    EXPECT_THAT(text, Not(HasSubstr("Pa55-w0rd")));
    EXPECT_THAT(text, Not(HasSubstr("wrong-pass")));
    // These six bytes encode to exactly eight characters, so the text would show up whatever
    // password followed it.
    EXPECT_THAT(text, Not(HasSubstr("AHJlbGF5")));  // base64 of "\0relay"
  }
}

TEST_F(IntakeTest, SecureConnectionRequiredWithCertificate) {
  ChangeSettings([](settings::Settings& s) { s.smtpd_force_secure_conn = true; });
  Config config = NoAuth();
  config.ForceSecureConn = true;
  StartServer(config, FixedCertManager());
  auto plain = Swaks("--quit-after MAIL");
  EXPECT_THAT(plain.out, HasSubstr("451 4.0.0 secure smtp connection is required")) << plain.out;
  // The same server takes the message once swaks has switched to TLS with STARTTLS.
  auto tls = Swaks("--tls", Message("alice@example.com", "bob@example.com", "tls-1"));
  EXPECT_THAT(tls.out, HasSubstr("250 2.0.0 saved as")) << tls.out;
  // The refused plain session is the one rejection; its event is the oldest, hence front().
  EXPECT_EQ(Counter(0).Rejected, 1u);
  EXPECT_EQ(Events().front().Reason, "not_secure_smtp_connection");
  std::string logs = log_->Text();
  EXPECT_THAT(logs, HasSubstr("[SMTP] TLS is enabled (cert=" + (dir_ / "cert.pem").string()));
  EXPECT_THAT(logs, Not(HasSubstr("Insecure connection is allowed")));
}

TEST_F(IntakeTest, SecureConnectionRequiredWithoutCertificate) {
  // The configuration flag is cleared without a certificate, but the session rule reads the
  // settings, so plain MAIL is still refused.
  ChangeSettings([](settings::Settings& s) { s.smtpd_force_secure_conn = true; });
  Config config = NoAuth();
  config.ForceSecureConn = true;
  StartServer(config);
  auto plain = Swaks("--quit-after MAIL");
  EXPECT_THAT(plain.out, Not(HasSubstr("STARTTLS")));
  EXPECT_THAT(plain.out, HasSubstr("451 4.0.0 secure smtp connection is required")) << plain.out;
  EXPECT_THAT(log_->Text(), HasSubstr("[SMTP] Insecure connection is allowed."));
}

// What an administrator saves applies to the next session, without a restart: authentication,
// its credentials, the secure-connection rule, and a certificate installed into the manager.
TEST_F(IntakeTest, SettingsAndCertificateApplyToTheNextSession) {
  std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
  // Neither file exists yet. The manager is created all the same, and the first session below
  // shows that no STARTTLS is offered.
  auto certs = sslcert::Manager::New({sslcert::WithSSLFile(cert, key)});
  ASSERT_TRUE(certs);
  // The manager is shared with the server, which is why a certificate installed through `certs`
  // later reaches it.
  StartServer(NoAuth(), *certs);
  auto open = Swaks("--quit-after EHLO");
  EXPECT_THAT(open.out, Not(HasSubstr("STARTTLS")));
  EXPECT_THAT(open.out, Not(HasSubstr("AUTH")));

  ChangeSettings([](settings::Settings& s) {
    s.smtpd_auth = true;
    s.smtpd_user = "relay";
    s.smtpd_password = "first-password";
  });
  auto refused = Swaks("--quit-after MAIL");
  EXPECT_THAT(refused.out, HasSubstr("502 5.7.0 Please authenticate first")) << refused.out;
  auto good = Swaks("--auth PLAIN --auth-user relay --auth-password first-password",
                    Message("alice@example.com", "bob@example.com", "live-1"));
  EXPECT_THAT(good.out, HasSubstr("250 2.0.0 saved as")) << good.out;
  // Only the password changes, so the login that worked a moment ago must now fail.
  ChangeSettings([](settings::Settings& s) { s.smtpd_password = "second-password"; });
  auto old = Swaks(
      "--auth PLAIN --auth-user relay --auth-password first-password "
      "--quit-after AUTH");
  EXPECT_THAT(old.out, HasSubstr("454 4.7.0 smtp authentication failed")) << old.out;

  // A certificate installed now is offered and served by the next session.
  auto kc = sslcert::MakeSelfSigned({"mx.test"}, std::chrono::hours(24));
  ASSERT_TRUE(kc);
  const std::string pem = *sslcert::CertToPEM(kc->leaf());
  // Goes into the manager the running server already uses; the server is not started again.
  ASSERT_TRUE((*certs)->InstallFixed(pem, *sslcert::KeyToPEM(kc->key.get())));
  ChangeSettings([](settings::Settings& s) { s.smtpd_force_secure_conn = true; });
  auto plain = Swaks("--quit-after EHLO");
  EXPECT_THAT(plain.out, HasSubstr("STARTTLS")) << plain.out;
  // AUTH is kept for TLS now.
  EXPECT_THAT(plain.out, Not(HasSubstr("AUTH PLAIN"))) << plain.out;
  auto tls = Swaks("--tls --auth PLAIN --auth-user relay --auth-password second-password",
                   Message("alice@example.com", "bob@example.com", "live-2"));
  EXPECT_THAT(tls.out, HasSubstr("250 2.0.0 saved as")) << tls.out;
  // s_client prints the certificate it was served, and the empty input makes it quit after the
  // handshake.
  auto served = RunShell("openssl s_client -starttls smtp -connect 127.0.0.1:" +
                         std::to_string(server_->Port()) + " </dev/null 2>&1");
  // The BEGIN line is 27 characters and a newline, so offset 28 is the first base64 line, 64
  // characters long. Finding it in the output shows that the installed certificate is the one
  // served.
  EXPECT_THAT(served.out, HasSubstr(pem.substr(28, 64))) << served.out;
}

TEST_F(IntakeTest, StoreFailureAsksForRetry) {
  StartServer();
  // The queue's database goes away under the server: the client must be told to retry.
  auto database = db::InitSQLiteDB((dir_ / "smtp_queue.db").string());
  ASSERT_TRUE(database);
  {
    // The block returns the connection before the client runs, so the second handle holds nothing
    // while the server tries to write.
    auto conn = (*database)->Acquire();
    ASSERT_TRUE(conn.Exec("DROP TABLE messages"));
    ASSERT_TRUE(conn.Exec("DROP TABLE smtp_queue"));
  }
  auto r = Swaks("", Message("alice@example.com", "bob@example.com", "retry-1"));
  // A 4xx code is temporary in SMTP, so a sending server keeps the message and tries again.
  EXPECT_THAT(r.out, HasSubstr("451 4.7.1 Internal server error, please try again later")) << r.out;
  EXPECT_EQ(Counter(0).Retries, 1u);
  // The events live in a database of their own, so the failure can still be recorded while the
  // queue is broken.
  EXPECT_EQ(Events().back().Reply, "retry");
}

}  // namespace
}  // namespace korvid::smtp
