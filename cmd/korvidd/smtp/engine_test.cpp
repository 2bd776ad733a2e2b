// The engine against real clients: python3's smtplib and raw sockets, and openssl s_client for
// STARTTLS. Every server listens on 127.0.0.1 on a free port.
#include "cmd/korvidd/smtp/engine.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace korvid::smtp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct CmdResult {
  // Stays -1 unless the shell exits by itself, so a shell killed by a signal cannot pass for a
  // command that returned 0.
  int status = -1;
  std::string out;
};

// Runs a shell command, feeding `input` to its standard input; returns its exit status and its
// standard output and error together.
CmdResult RunShell(const std::string& cmd, const std::string& input = "") {
  namespace fs = std::filesystem;
  // Atomic because ShutdownSaysGoodbyeToIdleClients calls RunPy from a second thread. Together
  // with the process id it keeps file names apart between threads and between test processes: in
  // process 4242 the first two tags are 4242-0 and 4242-1.
  static std::atomic<int> seq{0};
  fs::path dir = fs::temp_directory_path();
  std::string tag = std::to_string(getpid()) + "-" + std::to_string(seq++);
  fs::path in = dir / ("smtp-engine-in-" + tag);
  fs::path out = dir / ("smtp-engine-out-" + tag);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it for reading.
  std::ofstream(in) << input;
  CmdResult r;
  // The parentheses make the redirections cover the whole of `cmd`, also when it is a list such as
  // "openssl ...; true". Standard input is a file, so the command sees end of input right after
  // `input`.
  int rc = std::system(("(" + cmd + ") <" + in.string() + " >" + out.string() + " 2>&1").c_str());
  // std::system returns a wait status and not the exit code: on Linux an exit code of 3 arrives as
  // 768, and WEXITSTATUS turns it back into 3.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::ifstream f(out);
  r.out.assign(std::istreambuf_iterator<char>(f), {});
  fs::remove(in);
  fs::remove(out);
  return r;
}

// Runs a python3 script with PORT (and CAFILE) defined before it.
CmdResult RunPy(const std::string& script, int port, const std::string& cafile = "") {
  // The assignments come ahead of the script on the same standard input, so a script can use PORT
  // and CAFILE from its first line.
  std::string prelude =
      "import smtplib, socket, ssl, base64, sys, time\nPORT=" + std::to_string(port) +
      "\nCAFILE='" + cafile + "'\n";
  // "python3 -" takes the program itself from standard input, so a script has no input left to
  // read. An exception that is not caught ends python with a nonzero status and leaves its
  // traceback in `out`, which is why the tests print `r.out` when the status check fails.
  return RunShell("python3 -", prelude + script);
}

// For tests that build a Server directly instead of through the fixture's Start(), which
// overwrites the address.
ServerOptions AddrOptions(std::string addr) {
  ServerOptions o;
  o.addr = std::move(addr);
  return o;
}

// A backend that records every hook call and answers as the test tells it.
class RecordingBackend : public Backend {
 public:
  // What the sessions saw, in the order they took the lock. With several clients at once, the
  // calls of different sessions are interleaved.
  struct Log {
    std::mutex mu;  // guards every field below
    std::vector<std::string> calls;
    std::vector<std::string> messages;
    // Filled in place of `messages` when the spool or reading it back failed. A failed message
    // therefore adds nothing to `messages` or `on_disk`, and those two stay aligned index by
    // index.
    std::vector<std::string> data_errors;
    std::vector<bool> on_disk;  // per message: whether its spool had moved to a file
    std::vector<ConnInfo> conns;
    int in_data = 0;
    int max_in_data = 0;
  };

  // An empty hook means acceptance, as does one that returns nullopt. Session threads read the
  // hooks and `mechanisms` without taking the log's lock, so a test has to set them before it
  // calls Start().
  std::function<std::optional<Reply>(const ConnInfo&)> on_new_session;
  std::function<HookResult(std::string_view, std::string_view)> on_auth;
  std::function<HookResult(std::string_view)> on_mail;
  std::function<HookResult(std::string_view)> on_rcpt;
  std::function<HookResult(const Result<std::string>&)> on_data;
  std::vector<std::string> mechanisms;
  std::shared_ptr<Log> log = std::make_shared<Log>();

  // Keeps a plain pointer to the backend, so the backend must outlive its sessions. In the fixture
  // both the test and the server are given the shared_ptr to it.
  class S : public Session {
   public:
    S(RecordingBackend* b) : b_(b) {}
    std::vector<std::string> AuthMechanisms() override { return b_->mechanisms; }
    HookResult AuthPlain(std::string_view id, std::string_view user,
                         std::string_view pass) override {
      // Recorded before the hook decides, so refused attempts show up too. With no authorization
      // identity the entry starts with a bare slash, as in "AUTH /relay/s3cret-Pa55".
      Record("AUTH " + std::string(id) + "/" + std::string(user) + "/" + std::string(pass));
      return b_->on_auth ? b_->on_auth(user, pass) : std::nullopt;
    }
    HookResult Mail(std::string_view from, const MailOptions& o) override {
      // A MAIL command without a BODY parameter leaves the part after "body=" empty.
      Record("MAIL " + std::string(from) + " body=" + o.body);
      return b_->on_mail ? b_->on_mail(from) : std::nullopt;
    }
    HookResult Rcpt(std::string_view to) override {
      Record("RCPT " + std::string(to));
      return b_->on_rcpt ? b_->on_rcpt(to) : std::nullopt;
    }
    HookResult Data(Result<spool::Spool> spooled) override {
      // Reads the whole message back into memory so that tests can compare it byte for byte. An
      // error handed in by the engine and an error while reading the spool both end up in `m`, and
      // from here on they are treated alike.
      Result<std::string> m = spooled ? spooled->ToString() : Fail(spooled.error());
      {
        std::lock_guard<std::mutex> lock(b_->log->mu);
        b_->log->calls.push_back("DATA");
        if (m) {
          b_->log->messages.push_back(*m);
          // Reached only when `m` holds a value, which implies that `spooled` does too, so the
          // dereference is valid.
          b_->log->on_disk.push_back(spooled->on_disk());
        } else {
          b_->log->data_errors.push_back(m.error().message());
        }
      }
      // Called after the lock is released. The hook in SessionsRunConcurrently waits for other
      // sessions to get here, and they could not record their own DATA while this one held the
      // log.
      return b_->on_data ? b_->on_data(m) : std::nullopt;
    }
    void Reset() override { Record("RESET"); }
    void Logout() override { Record("LOGOUT"); }

   private:
    void Record(std::string c) {
      std::lock_guard<std::mutex> lock(b_->log->mu);
      b_->log->calls.push_back(std::move(c));
    }
    RecordingBackend* b_;
  };

  std::expected<std::unique_ptr<Session>, Reply> NewSession(const ConnInfo& c) override {
    {
      // Records the introduction before asking the hook, so a refused client still leaves its
      // "NEW" entry and its ConnInfo. The inner scope drops the lock before test code runs.
      std::lock_guard<std::mutex> lock(log->mu);
      log->calls.push_back("NEW " + c.helo);
      log->conns.push_back(c);
    }
    if (on_new_session) {
      // The reply travels as the error of the expected value, and no Session object is made for
      // this client.
      if (auto refusal = on_new_session(c)) return std::unexpected(*refusal);
    }
    return std::make_unique<S>(this);
  }

  // Returns a copy, so a caller can loop over the calls while session threads go on appending to
  // the log.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(log->mu);
    return log->calls;
  }
};

// A self-signed certificate made by the openssl command, shared by the TLS tests.
class TLSFiles {
 public:
  // The function-local static is built on first use and just once, even with several threads, so
  // the RSA key is generated a single time per process and not at all when no TLS test runs.
  static const TLSFiles& Get() {
    static TLSFiles files;
    return files;
  }
  std::string cert, key;

 private:
  TLSFiles() {
    // The process id in the directory name keeps test processes running side by side from
    // overwriting each other's key and certificate.
    auto dir =
        std::filesystem::temp_directory_path() / ("smtp-engine-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    // The subjectAltName is what python's ssl module compares with server_hostname='mx.test'.
    // Being self-signed, the certificate also serves as its own CA file, which is how the scripts
    // use CAFILE.
    auto r = RunShell(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=mx.test "
        "-addext subjectAltName=DNS:mx.test -keyout " +
        key + " -out " + cert);
    // EXPECT and not ASSERT, because gtest's ASSERT macros contain a return statement that a
    // constructor does not permit.
    EXPECT_EQ(r.status, 0) << r.out;
  }
};

class EngineTest : public ::testing::Test {
 protected:
  // Sets the address and host name whatever the caller passed. Port 0 lets the kernel pick a free
  // port, and "mx.test" is the name that the expected replies and the TLS certificate contain. The
  // other options are left as given.
  void Start(ServerOptions opts = {}) {
    opts.addr = "127.0.0.1:0";
    opts.hostname = "mx.test";
    if (!opts.trace) {
      // Runs on server threads while the test may be reading the trace, hence the lock. A test
      // that supplies its own callback leaves `trace_` empty.
      opts.trace = [this](std::string_view l) {
        std::lock_guard<std::mutex> lock(trace_mu_);
        trace_ += std::string(l) + "\n";
      };
    }
    server_ = std::make_unique<Server>(opts, backend_);
    // Listening happens here, before the serving thread starts. Once Start() returns the port is
    // known, and a client that connects early waits in the kernel's queue until Serve() accepts
    // it.
    ASSERT_TRUE(server_->Listen()) << "listen";
    port_ = server_->Port();
    // The thread writes `serve_status_` without a lock, so the status may be read only after
    // thread_.join().
    thread_ = std::thread([this] { serve_status_ = server_->Serve(); });
  }
  void StartTLS(ServerOptions opts = {}) {
    const auto& files = TLSFiles::Get();
    auto ctx = NewServerTLSContext(files.cert, files.key);
    ASSERT_TRUE(ctx) << ctx.error().message();
    std::shared_ptr<SSL_CTX> c = *ctx;
    // The callback holds its own reference to the context, which keeps it alive for as long as the
    // server's options exist. The same context is returned on each call.
    opts.tls_context = [c] { return c; };
    Start(std::move(opts));
  }
  void TearDown() override {
    if (server_) {
      // The order matters: Serve() runs until Shutdown() is called, so joining first would hang,
      // and its status is complete only after the join. A test that stops the server itself must
      // reset `server_` so that this block is skipped.
      EXPECT_TRUE(server_->Shutdown());
      thread_.join();
      EXPECT_TRUE(serve_status_);
    }
  }
  std::string Trace() {
    std::lock_guard<std::mutex> lock(trace_mu_);
    return trace_;
  }

  // Exists before the test body runs, so hooks can be set on it ahead of Start().
  std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>();
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Status serve_status_;
  int port_ = 0;
  std::mutex trace_mu_;  // guards trace_
  std::string trace_;
};

TEST_F(EngineTest, DeliversWithSmtplibAndUnstuffsDots) {
  Start();
  auto r = RunPy(R"(
s = smtplib.SMTP('127.0.0.1', PORT)
code, msg = s.ehlo('client.test')
print('EHLO', code, msg.decode().replace('\n', '|'))
s.sendmail('a@x.test', ['b@y.test', 'c@y.test'],
           b'Subject: hi\r\n\r\n.leading dot\r\n..two dots\r\n.\r\nend\r\n')
print('QUIT', s.quit()[0])
)",
                 port_);
  ASSERT_EQ(r.status, 0) << r.out;
  // Matching up to the newline after CHUNKING also proves what is absent: no SIZE without a
  // message limit and no STARTTLS without a TLS context.
  EXPECT_THAT(r.out, HasSubstr("EHLO 250 mx.test Hello client.test|PIPELINING|8BITMIME|"
                               "ENHANCEDSTATUSCODES|CHUNKING\n"));
  EXPECT_THAT(r.out, HasSubstr("QUIT 221"));
  ASSERT_EQ(backend_->log->messages.size(), 1u);
  EXPECT_EQ(backend_->log->messages[0],
            "Subject: hi\r\n\r\n.leading dot\r\n..two dots\r\n.\r\nend\r\n");
  // Two recipients share one transaction and a single DATA. The session is reset once the message
  // is done and logged out when the client quits.
  EXPECT_THAT(backend_->Calls(),
              ::testing::ElementsAre("NEW client.test", "MAIL a@x.test body=", "RCPT b@y.test",
                                     "RCPT c@y.test", "DATA", "RESET", "LOGOUT"));
}

// What each hook's error becomes on the wire.
TEST_F(EngineTest, HookErrorsBecomeReplies) {
  // The session is created on EHLO and not on connect, so this hook already knows the name the
  // client gave. A refusal leaves the connection open for another EHLO.
  backend_->on_new_session = [](const ConnInfo& c) -> std::optional<Reply> {
    if (c.helo == "refused.test") return Reply::Plain("not authorized mail server");
    return std::nullopt;
  };
  // A plain reply has only text, and the engine supplies the codes to suit the command: 451 4.0.0
  // for MAIL. A reply that carries its own codes is sent unchanged.
  backend_->on_mail = [](std::string_view from) -> HookResult {
    if (from == "plain@x") return Reply::Plain("secure smtp connection is required");
    if (from == "coded@x") return Reply{502, "5.7.0", "Please authenticate first"};
    return std::nullopt;
  };
  backend_->on_rcpt = [](std::string_view to) -> HookResult {
    if (to == "bad@x") return Reply::Plain("invalid archiving address: bad@x");
    return std::nullopt;
  };
  // The same plain reply becomes 554 5.0.0 with "Error: transaction failed: " in front when DATA
  // returns it. The coded case shows that a hook may also return a success reply, which then
  // replaces the usual "OK: queued".
  backend_->on_data = [](const Result<std::string>& m) -> HookResult {
    if (!m) return std::nullopt;
    if (m->starts_with("plain")) return Reply::Plain("boom");
    if (m->starts_with("coded")) return Reply{250, "2.0.0", "saved as 123456789"};
    return std::nullopt;
  };
  Start();
  // docmd sends one line and returns the code and text of its reply, so the commands run strictly
  // in turn. RCPTBAD, RCPTSYNTAX and RCPTDSN fail within a transaction that then goes on with a
  // good recipient, so a refused recipient must not end it.
  auto r = RunPy(R"(
def show(tag, reply):
    print(tag, reply[0], reply[1].decode())
s = smtplib.SMTP('127.0.0.1', PORT)
show('REFUSED', s.docmd('EHLO refused.test'))
show('EARLY', s.docmd('MAIL FROM:<a@x>'))
show('EHLO', s.docmd('EHLO ok.test')[:1] + (b'',))
show('PLAIN', s.docmd('MAIL FROM:<plain@x>'))
show('CODED', s.docmd('MAIL FROM:<coded@x>'))
show('NORCPT', s.docmd('DATA'))
show('MAIL', s.docmd('MAIL FROM:<ok@x> BODY=8BITMIME'))
show('AGAIN', s.docmd('MAIL FROM:<ok@x>'))
show('RCPTBAD', s.docmd('RCPT TO:<bad@x>'))
show('RCPTSYNTAX', s.docmd('RCPT TO:bad@x'))
show('RCPTDSN', s.docmd('RCPT TO:<b@x> NOTIFY=NEVER'))
show('RCPT', s.docmd('RCPT TO:<good@x>'))
show('DATA', s.docmd('DATA'))
def raw(data):
    s.send(data)
    return s.getreply()
show('DATA1', raw(b'plain text\r\n.\r\n'))
for body, tag in ((b'coded', 'DATA2'), (b'fine', 'DATA3')):
    s.docmd('MAIL FROM:<ok@x>'); s.docmd('RCPT TO:<good@x>'); s.docmd('DATA')
    show(tag, raw(body + b'\r\n.\r\n'))
show('SIZE', s.docmd('MAIL FROM:<ok@x> SIZE=1x'))
show('MAILOPT', s.docmd('MAIL FROM:<ok@x> RET=FULL'))
show('AUTH', s.docmd('AUTH PLAIN AHUAcA=='))
show('HUH', s.docmd('FROB'))
show('VRFY', s.docmd('VRFY x'))
)",
                 port_);
  ASSERT_EQ(r.status, 0) << r.out;
  // Each entry begins with the tag the script prints, and those ending in a newline pin the reply
  // to its last character. The entries for DATA and VRFY check just the beginning. AUTH is
  // answered with 502 because the backend offers no mechanisms.
  for (const char* want : {
           "REFUSED 451 4.0.0 not authorized mail server\n",
           "EARLY 502 5.5.1 Please introduce yourself first.\n",
           "EHLO 250 \n",
           "PLAIN 451 4.0.0 secure smtp connection is required\n",
           "CODED 502 5.7.0 Please authenticate first\n",
           "NORCPT 503 5.5.1 Missing RCPT TO command.\n",
           "MAIL 250 2.1.0 Sender OK\n",
           "AGAIN 503 5.5.1 Sender already specified\n",
           "RCPTBAD 451 4.0.0 invalid archiving address: bad@x\n",
           "RCPTSYNTAX 501 5.5.2 Was expecting RCPT arg syntax of TO:<address>\n",
           "RCPTDSN 555 5.5.4 Unsupported option: NOTIFY\n",
           "RCPT 250 2.1.5 Recipient OK\n",
           "DATA 354 Start mail input",
           "DATA1 554 5.0.0 Error: transaction failed: boom\n",
           "DATA2 250 2.0.0 saved as 123456789\n",
           "DATA3 250 2.0.0 OK: queued\n",
           "SIZE 501 5.5.4 Invalid SIZE value\n",
           "MAILOPT 555 5.5.4 Unsupported option: RET\n",
           "AUTH 502 5.7.0 Authentication not supported\n",
           "HUH 500 5.5.2 Unrecognized command\n",
           "VRFY 252 2.5.0",
       }) {
    EXPECT_THAT(r.out, HasSubstr(want));
  }
  // The refused introduction created no session; the second one did.
  EXPECT_EQ(backend_->Calls()[0], "NEW refused.test");
  // Being the second call at all shows that nothing, not even a LOGOUT, was recorded for the
  // refused client in between.
  EXPECT_EQ(backend_->Calls()[1], "NEW ok.test");
  EXPECT_EQ(backend_->log->conns[0].client_ip, "127.0.0.1");
}

TEST_F(EngineTest, PipelinedCommandsAndChunking) {
  Start();
  // The chunk sizes are exact. "Subject: " is 9 bytes, and the next command follows it with no
  // line break. "two", two CR LF pairs, a dot and a CR LF make 10. If the server took one byte too
  // many or too few, it would misread the next command and the later replies would shift.
  auto r = RunPy(R"(
c = socket.create_connection(('127.0.0.1', PORT))
f = c.makefile('rb')
def reply():
    lines = []
    while True:
        l = f.readline().decode().rstrip('\r\n')
        lines.append(l)
        if len(l) < 4 or l[3] != '-':
            return lines
reply()
c.sendall(b'EHLO p.test\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n')
for _ in range(4): print('R', reply()[-1])
c.sendall(b'Subject: one\r\n\r\nbody\r\n.\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n'
          b'BDAT 9\r\nSubject: BDAT 10 LAST\r\ntwo\r\n\r\n.\r\nNOOP\r\n')
for _ in range(6): print('R', reply()[-1])
c.sendall(b'BDAT 5\r\nHELLO')
print('R', reply()[-1])
c.sendall(b'MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nBDAT 3\r\nabcDATA\r\n')
for _ in range(4): print('R', reply()[-1])
c.sendall(b'RSET\r\nBDAT x\r\n')
for _ in range(2): print('R', reply()[-1])
print('EOF', f.readline() == b'')
)",
                 port_);
  ASSERT_EQ(r.status, 0) << r.out;
  // Compares the whole output, so a missing, extra or reordered reply fails the test. The
  // malformed BDAT must close the connection: without a size the server cannot tell where the
  // chunk ends and the next command begins.
  EXPECT_EQ(r.out,
            "R 250 CHUNKING\n"
            "R 250 2.1.0 Sender OK\n"
            "R 250 2.1.5 Recipient OK\n"
            "R 354 Start mail input; end with <CR><LF>.<CR><LF>\n"
            "R 250 2.0.0 OK: queued\n"
            "R 250 2.1.0 Sender OK\n"
            "R 250 2.1.5 Recipient OK\n"
            "R 250 2.0.0 9 octets received\n"
            "R 250 2.0.0 OK: queued\n"
            "R 250 2.0.0 OK\n"
            // BDAT outside a transaction: the chunk is skipped, not read as a command.
            "R 503 5.5.1 Missing RCPT TO command.\n"
            "R 250 2.1.0 Sender OK\n"
            "R 250 2.1.5 Recipient OK\n"
            "R 250 2.0.0 3 octets received\n"
            "R 503 5.5.1 DATA not allowed during message transfer\n"
            "R 250 2.0.0 Flushed\n"
            "R 501 5.5.4 Malformed BDAT command, closing connection\n"
            "EOF True\n")
      << r.out;
  // The "abc" chunk is missing here because RSET dropped its transaction before a LAST chunk
  // arrived.
  ASSERT_EQ(backend_->log->messages.size(), 2u);
  EXPECT_EQ(backend_->log->messages[0], "Subject: one\r\n\r\nbody\r\n");
  // The chunk that looks like a command and a dot line are plain content.
  EXPECT_EQ(backend_->log->messages[1], "Subject: two\r\n\r\n.\r\n");
}
TEST_F(EngineTest, LineLimit) {
  ServerOptions opts;
  // Applies to command lines. The last command is "NOOP " plus 200 bytes, 205 in all, so it gets a
  // 500 and the connection is closed.
  opts.max_line_length = 100;
  Start(opts);
  // The helper sends bytes as they are, without smtplib's dot stuffing. The dot before the 70000
  // C's is therefore a stuffing dot to the server, which must find it at the start of a line far
  // longer than the limit.
  auto r = RunPy(R"(
s = smtplib.SMTP('127.0.0.1', PORT)
def raw(data):
    s.send(data)
    return s.getreply()
s.ehlo('l.test')
s.docmd('MAIL FROM:<a@x>'); s.docmd('RCPT TO:<b@y>'); s.docmd('DATA')
# 99 bytes plus CR is the longest line that passes.
print('OK', raw(b'A' * 99 + b'\r\n.\r\n')[0])
s.docmd('MAIL FROM:<a@x>'); s.docmd('RCPT TO:<b@y>'); s.docmd('DATA')
print('LONG', raw(b'B' * 300000 + b'\r\n.' + b'C' * 70000 + b'\r\n.\r\n')[0])
print('NOOP', s.docmd('NOOP')[0])
print('CMD', raw(b'NOOP ' + b'x' * 200 + b'\r\n'))
)",
                 port_);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("OK 250\n"));
  EXPECT_THAT(r.out, HasSubstr("LONG 250\n"));
  EXPECT_THAT(r.out, HasSubstr("NOOP 250\n"));
  EXPECT_THAT(r.out, HasSubstr("CMD (500, b'5.4.0 Too long line, closing connection')"));
  // Message lines have no limit; a long line's leading dot is unstuffed all the same.
  ASSERT_EQ(backend_->log->messages.size(), 2u);
  EXPECT_EQ(backend_->log->messages[0], std::string(99, 'A') + "\r\n");
  // The line of C's has lost its leading dot, and both long lines arrive in one piece.
  EXPECT_EQ(backend_->log->messages[1],
            std::string(300000, 'B') + "\r\n" + std::string(70000, 'C') + "\r\n");
  EXPECT_TRUE(backend_->log->data_errors.empty());
}

// The size limit is announced, checked against SIZE= up front, and enforced on DATA and BDAT
// after reading the whole message, so the connection goes on; a message over the spool's
// memory threshold reaches the hook intact from its file.
TEST_F(EngineTest, MessageSizeLimitAndSpooling) {
  // mkdtemp writes the generated name over the X's, so the template has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/engine_spool.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string spool_dir = tmpl;
  ServerOptions opts;
  // The two limits are set far apart: above 1000 bytes a message moves to a file, above 100000 it
  // is refused.
  opts.max_message_bytes = 100000;
  opts.spool_dir = spool_dir;
  opts.spool_memory_limit = 1000;
  Start(opts);
  // Each `line` is 1000 bytes. 101 of them make 101000, over the limit, while the 16-byte header
  // plus 99 lines makes 99016, which fits. BDAT chunks are added up: 60000 passes, the second
  // 60000 brings the total to 120000 and is refused. The thirty nines do not fit in 64 bits, yet
  // must count as too large and not as a syntax error.
  auto r = RunPy(R"(
s = smtplib.SMTP('127.0.0.1', PORT)
def raw(data):
    s.send(data)
    return s.getreply()
code, msg = s.ehlo('z.test')
print('EHLO', [l for l in msg.decode().split('\n') if l.startswith('SIZE')])
print('BIG', s.docmd('MAIL FROM:<a@x> SIZE=100001'))
print('HUGE', s.docmd('MAIL FROM:<a@x> SIZE=' + '9' * 30))
print('FITS', s.docmd('MAIL FROM:<a@x> SIZE=100000')[0])
s.docmd('RCPT TO:<b@y>'); s.docmd('DATA')
line = b'x' * 998 + b'\r\n'
print('OVER', raw(line * 101 + b'.\r\n'))
print('NOOP', s.docmd('NOOP')[0])
s.docmd('MAIL FROM:<a@x>'); s.docmd('RCPT TO:<b@y>'); s.docmd('DATA')
print('SPOOLED', raw(b'Subject: big\r\n\r\n' + line * 99 + b'.\r\n')[0])
s.docmd('MAIL FROM:<a@x>'); s.docmd('RCPT TO:<b@y>')
print('CHUNK1', raw(b'BDAT 60000\r\n' + b'y' * 60000)[0])
print('CHUNK2', raw(b'BDAT 60000 LAST\r\n' + b'y' * 60000))
s.docmd('MAIL FROM:<a@x>'); s.docmd('RCPT TO:<b@y>')
print('BDATOK', raw(b'BDAT 5000 LAST\r\n' + b'z' * 5000)[0])
)",
                 port_);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("EHLO ['SIZE 100000']\n"));
  EXPECT_THAT(r.out, HasSubstr("BIG (552, b'5.3.4 Maximum message size exceeded')\n"));
  EXPECT_THAT(r.out, HasSubstr("HUGE (552, b'5.3.4 Maximum message size exceeded')\n"));
  EXPECT_THAT(r.out, HasSubstr("FITS 250\n"));
  EXPECT_THAT(r.out, HasSubstr("OVER (552, b'5.3.4 Maximum message size exceeded')\n"));
  // A 250 here shows that the rest of the oversized message was read up to its terminator and not
  // taken as commands.
  EXPECT_THAT(r.out, HasSubstr("NOOP 250\n"));
  EXPECT_THAT(r.out, HasSubstr("SPOOLED 250\n"));
  EXPECT_THAT(r.out, HasSubstr("CHUNK1 250\n"));
  EXPECT_THAT(r.out, HasSubstr("CHUNK2 (552, b'5.3.4 Maximum message size exceeded')\n"));
  EXPECT_THAT(r.out, HasSubstr("BDATOK 250\n"));
  // Only the two messages within the limit reached the hook, both from their files.
  ASSERT_EQ(backend_->log->messages.size(), 2u);
  std::string line = std::string(998, 'x') + "\r\n", expected = "Subject: big\r\n\r\n";
  for (int i = 0; i < 99; ++i) expected += line;
  EXPECT_EQ(backend_->log->messages[0], expected);
  EXPECT_EQ(backend_->log->messages[1], std::string(5000, 'z'));
  // At 99016 and 5000 bytes, both messages are past the 1000 bytes kept in memory.
  EXPECT_EQ(backend_->log->on_disk, (std::vector<bool>{true, true}));
  // Exceeding the size limit is answered by the engine alone: the hook is given neither the
  // message nor an error for it.
  EXPECT_TRUE(backend_->log->data_errors.empty());
  EXPECT_TRUE(std::filesystem::is_empty(spool_dir));  // the files never had a name
  std::filesystem::remove_all(spool_dir);
}

// A spool that cannot be written (its directory is missing) reaches the hook as an error once
// the message passes the memory threshold; smaller messages never touch the disk.
TEST_F(EngineTest, SpoolFailureIsHandedToTheHook) {
  ServerOptions opts;
  opts.spool_dir = "/nonexistent-spool-dir";
  opts.spool_memory_limit = 1000;
  Start(opts);
  // The large DATA body is 500 + 6 + 500 bytes plus its closing CR LF, 1008 in all, so it passes
  // the 1000-byte threshold just before its end. The BDAT chunk passes it with 2000 bytes. The
  // NOOP checks that the connection outlives both failures.
  auto r = RunPy(R"(
s = smtplib.SMTP('127.0.0.1', PORT)
def raw(data):
    s.send(data)
    return s.getreply()
s.ehlo('f.test')
s.docmd('MAIL FROM:<a@x>'); s.docmd('RCPT TO:<b@y>'); s.docmd('DATA')
print('SMALL', raw(b'short\r\n.\r\n')[0])
s.docmd('MAIL FROM:<a@x>'); s.docmd('RCPT TO:<b@y>'); s.docmd('DATA')
print('LARGE', raw(b'x' * 500 + b'\r\n' * 3 + b'x' * 500 + b'\r\n.\r\n')[0])
s.docmd('MAIL FROM:<a@x>'); s.docmd('RCPT TO:<b@y>')
print('BDAT', raw(b'BDAT 2000 LAST\r\n' + b'q' * 2000)[0])
print('NOOP', s.docmd('NOOP')[0])
)",
                 port_);
  ASSERT_EQ(r.status, 0) << r.out;
  // The replies are 250 even for the two failed spools because this test sets no on_data hook, and
  // an empty hook accepts.
  EXPECT_EQ(r.out, "SMALL 250\nLARGE 250\nBDAT 250\nNOOP 250\n");  // the hook decides
  ASSERT_EQ(backend_->log->messages.size(), 1u);
  EXPECT_EQ(backend_->log->messages[0], "short\r\n");
  ASSERT_EQ(backend_->log->data_errors.size(), 2u);
  for (const auto& e : backend_->log->data_errors) {
    EXPECT_THAT(e, HasSubstr("failed in creating spool file in /nonexistent-spool-dir"));
  }
}

TEST_F(EngineTest, ReadTimeoutClosesConnection) {
  ServerOptions opts;
  // Short enough for a quick test, and well below the client's own 5 seconds. If the server did
  // not time out, the client's read would raise an exception and the status check would fail.
  opts.read_timeout = std::chrono::milliseconds(300);
  Start(opts);
  // The second readline returns the server's 421 line, and the third must find the connection
  // closed. The clock starts after the greeting, so the 3 seconds cover just the idle wait.
  auto r = RunPy(R"(
c = socket.create_connection(('127.0.0.1', PORT))
c.settimeout(5)
f = c.makefile('rb')
print(f.readline().decode().strip())
t = time.time()
print(f.readline().decode().strip())
print('EOF', f.readline() == b'', time.time() - t < 3)
)",
                 port_);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("220 mx.test ESMTP Service Ready\n421 4.4.2"));
  EXPECT_THAT(r.out, HasSubstr("EOF True True"));
}

// Out of descriptors, the accept loop pauses and reports the streak once; when descriptors are
// free again, the waiting client is taken and the end of the streak is reported.
TEST_F(EngineTest, AcceptFailuresAreReportedOncePerStreak) {
  std::mutex mu;  // guards errors
  std::condition_variable cv;
  std::vector<std::string> errors;
  ServerOptions opts;
  // Called from the server's side while the test thread waits in wait_for_errors, so it both takes
  // the lock and wakes the waiter.
  opts.error_log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    errors.emplace_back(line);
    cv.notify_all();
  };
  Start(opts);
  // Returns false after 10 seconds without `n` lines instead of failing on the spot, which lets
  // the test restore the descriptor limit first.
  auto wait_for_errors = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return errors.size() >= n; });
  };

  // This process holds the server's descriptors and the clients'; leave room for a few only.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // New descriptors take the lowest free numbers, and the limit bounds the numbers: set it
  // where eight numbers below it are free.
  std::vector<int> open_fds;
  // The listing includes the descriptor the iterator itself holds, which is closed after the loop,
  // so one number more than the count below assumes can turn out to be free.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    open_fds.push_back(std::atoi(entry.path().filename().c_str()));
  }
  int limit = 0;
  // Stops one past the eighth free number, because RLIMIT_NOFILE is one more than the highest
  // number allowed. With 0 to 6 open, the free numbers 7 to 14 are counted and `limit` ends at 15.
  for (int free_numbers = 0; free_numbers < 8; ++limit) {
    if (std::find(open_fds.begin(), open_fds.end(), limit) == open_fds.end()) ++free_numbers;
  }
  rlimit low = saved;
  // Lowers just the soft limit. The hard limit stays as it was, so the process may raise the soft
  // one again without special rights.
  low.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  std::vector<int> clients;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A client and the session the server accepts for it take one descriptor each. When the
  // clients run out first, one spare descriptor given back lets a last client connect, whose
  // session then finds no descriptor left.
  int spare = ::dup(STDERR_FILENO);
  // 64 is only an upper bound. The loop normally leaves through the break, once socket() fails and
  // the spare has been used.
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 && spare >= 0) {
      ::close(spare);
      spare = -1;
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
    }
    if (fd < 0) break;
    clients.push_back(fd);
    // Succeeds even when the server has no descriptor left for accept(), because the kernel
    // completes the handshake and keeps the connection in the listen queue.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the server take it
  }
  // Stored and not asserted here, since a failed ASSERT would return with the low limit still in
  // force and disturb later tests in this process.
  const bool streak_started = wait_for_errors(1);
  // Closing the clients frees their descriptors and also ends their sessions, which gives the
  // accept loop numbers to work with again.
  for (int fd : clients) ::close(fd);
  if (spare >= 0) ::close(spare);
  const bool streak_ended = wait_for_errors(2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_TRUE(streak_started);
  ASSERT_TRUE(streak_ended);
  std::lock_guard lock(mu);
  EXPECT_THAT(errors[0], HasSubstr("accept error: "));
  EXPECT_THAT(errors[1], HasSubstr("accepting again after "));
}

// Beyond the per-address limit a client is asked to come back later; a slot freed by a client
// that leaves is taken by the next one.
TEST_F(EngineTest, SessionLimitsAnswer421) {
  ServerOptions opts;
  // Far above the number of connections made here, so the 421 can come only from the limit of two
  // per address.
  opts.max_sessions = 10;
  opts.max_sessions_per_address = 2;
  Start(opts);
  // A connection takes its slot as soon as it is accepted, without an EHLO. The third client gets
  // its 421 in place of the greeting and is then closed. Reading `a` to its end before connecting
  // again matters, as a new client that came too soon could still find both slots taken.
  auto r = RunPy(R"(
def banner():
    c = socket.create_connection(('127.0.0.1', PORT))
    c.settimeout(5)
    return c, c.makefile('rb').readline().decode().strip()
a, first = banner()
b, second = banner()
c, third = banner()
print(first[:3], second[:3], third)
print('closed', c.recv(1) == b'')
a.sendall(b'QUIT\r\n')
fa = a.makefile('rb')
fa.readline()
print('eof', fa.read() == b'')  # the server has ended the session and freed its slot
d, fourth = banner()
print(fourth[:3])
)",
                 port_);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("220 220 421 4.7.0 Too many connections, try again later\n"));
  EXPECT_THAT(r.out, HasSubstr("closed True\neof True\n220\n"));
}

TEST_F(EngineTest, ShutdownSaysGoodbyeToIdleClients) {
  Start();
  // RunPy blocks until its script ends, and the script ends only after the shutdown, so it needs a
  // thread of its own.
  std::thread client([&] {
    auto r = RunPy(R"(
c = socket.create_connection(('127.0.0.1', PORT))
c.settimeout(10)
f = c.makefile('rb')
f.readline()
c.sendall(b'EHLO idle.test\r\n')
while f.readline()[3:4] == b'-': pass
print('READY', flush=True)
print(f.readline().decode().strip())
)",
                   port_);
    EXPECT_THAT(r.out, HasSubstr("421 4.3.2 Service shutting down"));
  });
  // Wait until the client has its session, then stop the server.
  for (int i = 0; i < 200 && backend_->Calls().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // NEW is recorded before the EHLO reply is sent. The pause gives the client time to read that
  // reply and become idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(server_->Shutdown());
  thread_.join();
  client.join();
  EXPECT_TRUE(serve_status_);
  // The session is logged out even though the client did not send QUIT.
  EXPECT_EQ(backend_->Calls().back(), "LOGOUT");
  // Makes TearDown skip its own shutdown and join, since `thread_` has already been joined.
  server_.reset();
  // A second server may bind the same port at once.
  Server again(AddrOptions("127.0.0.1:" + std::to_string(port_)), backend_);
  EXPECT_TRUE(again.Listen());
}

TEST_F(EngineTest, SessionsRunConcurrently) {
  // Each DATA hook waits until another session is inside DATA as well (or 5 s pass), so a
  // server that ran hooks one at a time would record a maximum of 1.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, max_inside = 0;
  // Three clients must be inside together. The wait tests `max_inside` and not `inside`, because
  // `inside` falls again as soon as the first hook leaves, and the remaining ones would then wait
  // out the full 5 seconds.
  backend_->on_data = [&](const Result<std::string>&) -> HookResult {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    max_inside = std::max(max_inside, inside);
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return max_inside >= 3; });
    --inside;
    return std::nullopt;
  };
  Start();
  // The 4 seconds lie below the hook's 5-second wait, so a run in which a hook had to time out
  // prints False.
  auto r = RunPy(R"(
import threading
def send(i):
    s = smtplib.SMTP('127.0.0.1', PORT)
    s.sendmail('a@x', ['b@y'], b'Subject: %d\r\n\r\nx\r\n' % i)
    s.quit()
ts = [threading.Thread(target=send, args=(i,)) for i in range(3)]
t = time.time()
[x.start() for x in ts]; [x.join() for x in ts]
print('FAST', time.time() - t < 4)
)",
                 port_);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("FAST True"));
  EXPECT_EQ(max_inside, 3);
}

TEST_F(EngineTest, StartTLSWithOpenSSLClient) {
  StartTLS();
  // TLS 1.2 and 1.3 are negotiated; TLS 1.1 is refused even by a client that would accept it.
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    // With -starttls smtp the client sends its own EHLO and STARTTLS first, and the input given
    // here goes through TLS. -quiet keeps s_client from taking a line that starts with Q as a
    // command to itself. The closing "true" hides its exit status, as the output alone is judged.
    auto r = RunShell(std::string("openssl s_client -starttls smtp -connect 127.0.0.1:") +
                          std::to_string(port_) + " " + version +
                          " -servername mx.test -quiet 2>&1; true",
                      "EHLO tls.test\r\nQUIT\r\n");
    EXPECT_THAT(r.out, HasSubstr("250-mx.test Hello tls.test")) << version << r.out;
    EXPECT_THAT(r.out, HasSubstr("221 2.0.0 Bye")) << version;
    // STARTTLS is not offered again inside TLS.
    EXPECT_THAT(r.out, Not(HasSubstr("250-STARTTLS"))) << version;
  }
  auto v12 =
      RunShell("openssl s_client -starttls smtp -connect 127.0.0.1:" + std::to_string(port_) +
                   " -tls1_2 -brief 2>&1",
               "QUIT\r\n");
  EXPECT_THAT(v12.out, HasSubstr("Protocol version: TLSv1.2"));
  // OpenSSL's usual client list puts AES-GCM suites ahead of this one, so the result reflects the
  // server's settings and not the client's preference. The RSA part follows from the certificate's
  // key.
  EXPECT_THAT(v12.out, HasSubstr("ECDHE-RSA-CHACHA20-POLY1305"));
  // Names no version, so the two sides settle on the highest one both support.
  auto v13 =
      RunShell("openssl s_client -starttls smtp -connect 127.0.0.1:" + std::to_string(port_) +
                   " -brief 2>&1",
               "QUIT\r\n");
  EXPECT_THAT(v13.out, HasSubstr("Protocol version: TLSv1.3"));
  // At its usual security level a recent OpenSSL client refuses TLS 1.1 by itself. Level 0 lifts
  // that, so the handshake reaches the server and the refusal is the server's.
  auto v11 =
      RunShell("openssl s_client -starttls smtp -connect 127.0.0.1:" + std::to_string(port_) +
                   " -tls1_1 -cipher DEFAULT@SECLEVEL=0 -brief 2>&1",
               "QUIT\r\n");
  EXPECT_NE(v11.status, 0);
  EXPECT_THAT(v11.out, Not(HasSubstr("Protocol version: TLSv1.1")));
  // An alert in the output shows that the handshake was turned down, as opposed to a connection
  // that could not be made.
  EXPECT_THAT(v11.out, HasSubstr("alert"));

  // The session opened inside TLS knows its protocol and cipher.
  std::lock_guard<std::mutex> lock(backend_->log->mu);
  // Finds the first matching session, which belongs to the loop's first pass with -tls1_2. That is
  // why the version expected below is TLSv1.2.
  auto it = std::find_if(backend_->log->conns.begin(), backend_->log->conns.end(),
                         [](const ConnInfo& c) { return c.helo == "tls.test"; });
  ASSERT_NE(it, backend_->log->conns.end());
  EXPECT_TRUE(it->tls);
  EXPECT_EQ(it->tls_version, "TLSv1.2");
  EXPECT_FALSE(backend_->log->conns[0].tls);  // the EHLO before STARTTLS
}

TEST_F(EngineTest, PlaintextPipelinedAfterStartTLSIsDiscarded) {
  StartTLS();
  // The server sends nothing after its STARTTLS reply until the client speaks, so the buffered
  // reader `f` holds no TLS bytes and the raw socket can be wrapped. The handshake checks the
  // certificate against CAFILE and the name mx.test.
  auto r = RunPy(R"(
c = socket.create_connection(('127.0.0.1', PORT))
f = c.makefile('rb')
def reply(f):
    lines = []
    while True:
        l = f.readline().decode().rstrip('\r\n')
        lines.append(l)
        if len(l) < 4 or l[3] != '-':
            return lines
reply(f)
c.sendall(b'EHLO plain.test\r\n')
print('EXT', reply(f))
# An injected command rides behind STARTTLS in the same segment.
c.sendall(b'STARTTLS\r\nMAIL FROM:<injected@x>\r\n')
print('STARTTLS', reply(f))
ctx = ssl.create_default_context(cafile=CAFILE)
t = ctx.wrap_socket(c, server_hostname='mx.test')
tf = t.makefile('rb')
t.sendall(b'NOOP\r\n')
print('FIRST', reply(tf))
t.sendall(b'MAIL FROM:<a@x>\r\n')
print('MAIL', reply(tf))
)",
                 port_, TLSFiles::Get().cert);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("'250 STARTTLS'"));
  EXPECT_THAT(r.out, HasSubstr("STARTTLS ['220 2.0.0 Ready to start TLS']"));
  // Had the injected MAIL survived, the NOOP would see its reply first.
  EXPECT_THAT(r.out, HasSubstr("FIRST ['250 2.0.0 OK']"));
  // The session of the plaintext EHLO ended with STARTTLS: a new EHLO is needed.
  EXPECT_THAT(r.out, HasSubstr("MAIL ['502 5.5.1 Please introduce yourself first.']"));
  // Not enough by itself: with the session gone, a surviving MAIL would be answered with 502 and
  // would not reach the backend either. The FIRST check above covers that case.
  for (const auto& c : backend_->Calls()) EXPECT_THAT(c, Not(HasSubstr("injected")));
}

TEST_F(EngineTest, AuthPlainIsRedactedInTrace) {
  backend_->mechanisms = {"PLAIN"};
  // Accepts a single pair. The plain reply for all others goes out as 454 4.7.0, the codes the
  // engine uses for AUTH.
  backend_->on_auth = [](std::string_view user, std::string_view pass) -> HookResult {
    if (user == "relay" && pass == "s3cret-Pa55") return std::nullopt;
    return Reply::Plain("smtp authentication failed");
  };
  StartTLS();
  // Each failure must leave the connection usable for the next attempt. After a bare AUTH PLAIN
  // the next line is taken as the base64 answer and not as a command, so "%%%" gets a base64
  // error. That ends the exchange, and AUTH LOGIN is read as a command again.
  auto r = RunPy(R"(
s = smtplib.SMTP('127.0.0.1', PORT)
s.ehlo('auth.test')
print('PLAINTEXT', s.docmd('AUTH PLAIN ' + base64.b64encode(b'\0relay\0s3cret-Pa55').decode()))
ctx = ssl.create_default_context(cafile=CAFILE)
ctx.check_hostname = False  # the certificate names mx.test, the client dials 127.0.0.1
s.starttls(context=ctx)
code, ext = s.ehlo('auth.test')
print('EXT', 'AUTH PLAIN' in ext.decode())
print('WRONG', s.docmd('AUTH PLAIN ' + base64.b64encode(b'\0relay\0wrong-Pa55').decode()))
print('CHALLENGE', s.docmd('AUTH PLAIN'))
print('BADB64', s.docmd('%%%'))
print('LOGIN', s.docmd('AUTH LOGIN'))
print('CHALLENGE', s.docmd('AUTH PLAIN'))
print('OK', s.docmd(base64.b64encode(b'\0relay\0s3cret-Pa55').decode()))
print('AGAIN', s.docmd('AUTH PLAIN AHgAeQ=='))
)",
                 port_, TLSFiles::Get().cert);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("PLAINTEXT (538, b'5.7.11 Encryption required"));
  EXPECT_THAT(r.out, HasSubstr("EXT True"));
  EXPECT_THAT(r.out, HasSubstr("WRONG (454, b'4.7.0 smtp authentication failed')"));
  EXPECT_THAT(r.out, HasSubstr("CHALLENGE (334, b'')"));
  EXPECT_THAT(r.out, HasSubstr("BADB64 (501, b'5.5.2 Invalid base64 data')"));
  EXPECT_THAT(r.out, HasSubstr("LOGIN (504, b'5.5.4 Unsupported authentication mechanism')"));
  EXPECT_THAT(r.out, HasSubstr("OK (235, b'2.7.0 Authentication succeeded')"));
  EXPECT_THAT(r.out, HasSubstr("AGAIN (503, b'5.5.1 Already authenticated')"));
  auto calls = backend_->Calls();
  // The part before the first slash is empty because the credentials start with a zero byte, which
  // leaves the authorization identity blank.
  EXPECT_THAT(calls, ::testing::Contains("AUTH /relay/s3cret-Pa55"));
  std::string trace = Trace();
  // Two forms need hiding: credentials on the AUTH line itself, where the command stays readable,
  // and an answer on its own line after the 334, which is replaced as a whole.
  EXPECT_THAT(trace, HasSubstr("C: AUTH PLAIN <redacted>"));
  EXPECT_THAT(trace, HasSubstr("C: <redacted>"));
  // Holds pieces of clear text as well as of base64, since the credentials travel encoded and a
  // trace of the raw line would give them away just the same. The password of the failed attempt
  // must not appear either.
  for (const char* secret : {"s3cret", "wrong-Pa55", "cmVsYXk", "AHJlbGF5"}) {
    EXPECT_THAT(trace, Not(HasSubstr(secret)));
  }
}

TEST_F(EngineTest, InsecureAuthWhenAllowedAndNoTLS) {
  backend_->mechanisms = {"PLAIN"};
  ServerOptions opts;
  // Without this option AUTH on an unencrypted connection is answered with 538, as the PLAINTEXT
  // step of the previous test shows.
  opts.allow_insecure_auth = true;
  Start(opts);
  // login() picks its mechanism from the EHLO reply, so it works only if PLAIN is really
  // announced. No on_auth hook is set, so whatever credentials it sends are accepted.
  auto r = RunPy(R"(
s = smtplib.SMTP('127.0.0.1', PORT)
code, ext = s.ehlo('auth.test')
print('EXT', ext.decode().replace('\n', '|'))
s.login('u', 'p')
print('LOGGED IN')
)",
                 port_);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("|AUTH PLAIN"));
  EXPECT_THAT(r.out, Not(HasSubstr("STARTTLS")));
  EXPECT_THAT(r.out, HasSubstr("LOGGED IN"));
}

TEST(EngineListen, AddressErrorsNameTheAddress) {
  auto backend = std::make_shared<RecordingBackend>();
  // A missing port, a port above 65535, an unclosed bracket and too many colons. The message must
  // repeat the address as configured.
  for (const char* addr : {"nonsense", "127.0.0.1:99999", "[::1", "a:b:c"}) {
    Server s(AddrOptions(addr), backend);
    auto st = s.Listen();
    ASSERT_FALSE(st) << addr;
    EXPECT_THAT(st.error().message(), HasSubstr(addr));
  }
  Server first(AddrOptions("127.0.0.1:0"), backend);
  ASSERT_TRUE(first.Listen());
  // `first` is still listening on this port, unlike the stopped server in
  // ShutdownSaysGoodbyeToIdleClients, whose port can be bound again at once.
  Server second(AddrOptions("127.0.0.1:" + std::to_string(first.Port())), backend);
  auto st = second.Listen();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("in use"));
}

TEST(EngineTLS, ContextRejectsMismatchedFiles) {
  const auto& files = TLSFiles::Get();
  // The certificate file contains no private key, so passing it as the key must fail.
  EXPECT_FALSE(NewServerTLSContext(files.cert, files.cert));
  EXPECT_FALSE(NewServerTLSContext("/nonexistent/cert.pem", files.key));
  // The same files in the right places load, which ties the two failures above to the arguments
  // and not to the files.
  EXPECT_TRUE(NewServerTLSContext(files.cert, files.key));
}

// Only CR LF . CR LF ends DATA. Any other dot line (after a bare LF, with a bare LF, with bare
// CRs) is data, so a message cannot carry a second one that the server would take as commands
// of the same client; dot-unstuffing applies only to lines that begin after CR LF. Each case is
// one DATA followed by the terminator and a pipelined QUIT.
TEST_F(EngineTest, OnlyCrLfDotCrLfEndsData) {
  struct Case {
    std::string sent;  // after the DATA command, before "\r\n.\r\nQUIT\r\n"
    std::string kept;  // the message the session receives, terminator's CR LF included
  };
  // A complete second transaction. If one of the dot lines ended the data early, these lines would
  // run as commands and their replies would show up in the output.
  const std::string forged = "MAIL FROM:<forged@x>\r\nRCPT TO:<b@y>\r\nDATA\r\nSubject: forged";
  // For "a", LF, dot, CR LF, the dot follows a bare LF, so it neither ends the data nor counts as
  // stuffing and the bytes are kept as sent. For "a", CR LF, dot, LF, the dot does start a line,
  // so it is removed, but the bare LF after it keeps the data going.
  const std::vector<Case> cases = {
      {"a\n.\n" + forged, "a\n.\n" + forged + "\r\n"},
      {"a\n.\r\n" + forged, "a\n.\r\n" + forged + "\r\n"},
      {"a\r\n.\n" + forged, "a\r\n\n" + forged + "\r\n"},  // unstuffed, not ended
      {"a\r.\r\n" + forged, "a\r.\r\n" + forged + "\r\n"},
      {"a\r\n.\r" + forged, "a\r\n\r" + forged + "\r\n"},
      {"a\r.\r" + forged, "a\r.\r" + forged + "\r\n"},
      {"a\n..\r\nb", "a\n..\r\nb\r\n"},        // not after CR LF: no unstuffing
      {"a\r\n..\r\n..b", "a\r\n.\r\n.b\r\n"},  // stuffed dot lines
      {".\n.\r\n", "\n.\r\n\r\n"},             // the data starts after the DATA's CR LF
  };
  // Each body as a Python bytes literal, byte by byte.
  std::string bodies = "BODIES = [";
  for (const auto& c : cases) {
    bodies += "b'";
    // Hex escapes spare the Python literal from quoting trouble: CR becomes \x0d and LF becomes
    // \x0a. The cast keeps bytes of 0x80 and above from being formatted as negative numbers.
    for (char ch : c.sent) bodies += fmt::format("\\x{:02x}", static_cast<unsigned char>(ch));
    bodies += "', ";
  }
  bodies += "]\n";
  Start();
  // Each body is sent in one write with its terminator and a NOOP, which lets one connection serve
  // all cases; QUIT comes after the last message. Printing exactly two replies per case exposes an
  // early end, because replies to the forged commands would push the NOOP's reply out of place.
  auto out = RunPy(bodies + R"(
c = socket.create_connection(('127.0.0.1', PORT))
c.settimeout(10)
f = c.makefile('rb')
def reply():
    while True:
        l = f.readline().decode().rstrip('\r\n')
        if len(l) < 4 or l[3] != '-':
            return l
reply()
c.sendall(b'EHLO t.test\r\n'); reply()
for body in BODIES:
    c.sendall(b'MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n')
    for _ in range(3): reply()
    c.sendall(body + b'\r\n.\r\nNOOP\r\n')
    print('END', reply(), '|', reply())
# A chunk is taken as it is, terminators and all.
chunk = b'a\n.\nb\r\n.\r\n'
c.sendall(b'MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nBDAT %d LAST\r\n' % len(chunk) + chunk)
print('BDAT', reply(), '|', reply(), '|', reply())
c.sendall(b'MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n')
for _ in range(3): reply()
c.sendall(b'last\r\n.\r\nQUIT\r\n')
print('LAST', reply(), '|', reply(), '|', f.readline() == b'')
)",
                   port_);
  ASSERT_EQ(out.status, 0) << out.out;
  std::string want;
  for (std::size_t i = 0; i < cases.size(); ++i)
    want += "END 250 2.0.0 OK: queued | 250 2.0.0 OK\n";
  want += "BDAT 250 2.1.0 Sender OK | 250 2.1.5 Recipient OK | 250 2.0.0 OK: queued\n";
  want += "LAST 250 2.0.0 OK: queued | 221 2.0.0 Bye | True\n";
  EXPECT_EQ(out.out, want);
  // One message per case, plus the BDAT chunk and the final "last" message.
  ASSERT_EQ(backend_->log->messages.size(), cases.size() + 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(backend_->log->messages[i], cases[i].kept) << "case " << i;
  }
  EXPECT_EQ(backend_->log->messages[cases.size()], "a\n.\nb\r\n.\r\n");
  EXPECT_EQ(backend_->log->messages.back(), "last\r\n");
  // The forged transaction never reached the session.
  for (const auto& c : backend_->Calls()) EXPECT_THAT(c, Not(HasSubstr("forged")));
}

// A client that keeps sending, but too slowly to finish, is cut off when the transfer's time
// limit runs out although no single read waits for long; nothing reaches the session.
TEST_F(EngineTest, TransferTimeLimit) {
  ServerOptions opts;
  // Much shorter than the read timeout below. The client sends something at least about every 0.1
  // seconds, so the 5 seconds cannot run out and the transfer limit must be what cuts it off.
  opts.data_timeout = std::chrono::milliseconds(800);
  opts.read_timeout = std::chrono::seconds(5);
  Start(opts);
  // Four replies are read before the clock starts: EHLO, MAIL, RCPT and the first one to `start`.
  // Send errors are ignored because the server may close at any moment, and the loop goes on to
  // collect its last words. In the third session 10 bytes per 0.1 seconds would need over 15
  // minutes to fill the chunk of 100000.
  auto r = RunPy(R"(
import select
def session(start, drip):
    c = socket.create_connection(('127.0.0.1', PORT))
    c.settimeout(10)
    f = c.makefile('rb')
    def reply():
        while True:
            l = f.readline().decode().rstrip('\r\n')
            if len(l) < 4 or l[3] != '-':
                return l
    reply()
    c.sendall(b'EHLO slow.test\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n' + start)
    for _ in range(4): reply()
    t = time.time()
    got = b''
    while time.time() - t < 5:
        try:
            c.sendall(drip)
        except OSError:
            pass
        if select.select([c], [], [], 0.1)[0]:
            try:
                d = c.recv(65536)
            except OSError:
                d = b''
            if not d:
                break
            got += d
    print(got.decode().splitlines()[-1], '|', time.time() - t < 3)
session(b'DATA\r\n', b'Subject: x\r\n')
# Between chunks the limit runs on: NOOPs do not renew it.
session(b'BDAT 3\r\nabc', b'NOOP\r\n')
# Within one chunk too.
session(b'BDAT 3\r\nabcBDAT 100000\r\n', b'y' * 10)
)",
                 port_);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string cut = "421 4.4.2 Message transfer took too long, closing connection | True\n";
  // One line for each session. The 421 is the last line received, after the NOOP replies in the
  // second session, and True means the cut came within 3 seconds.
  EXPECT_EQ(r.out, cut + cut + cut);
  std::lock_guard<std::mutex> lock(backend_->log->mu);
  EXPECT_TRUE(backend_->log->messages.empty());
  EXPECT_TRUE(backend_->log->data_errors.empty());
  // Each of the three abandoned transactions is still reset once, so the backend can drop what it
  // held for it.
  EXPECT_EQ(std::count(backend_->log->calls.begin(), backend_->log->calls.end(), "RESET"), 3);
}

}  // namespace
}  // namespace korvid::smtp
