/*
 * Drives Client::Do over loopback sockets and checks both ends: the bytes a peer received and the
 * Response or error that came back. Peer answers from its own thread and stores each request under
 * a mutex before it replies, so once Do has returned an answer, last() already includes that
 * request. TLSPeer runs an openssl child process instead, because the trust checks need a real
 * handshake. The kernel picks the ports, so no test depends on a fixed one being free.
 */
#include "corekit/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace korvid::httpclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A loopback HTTP peer that records each request as received and answers every one with the
// same canned reply, closing the connection after it.
class Peer {
 public:
  explicit Peer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialisation leaves sin_port at 0, which makes bind choose a free port; getsockname
    // then writes the chosen one back into `a`.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is already listening. A client that connects before the first
    // accept waits in the backlog.
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  // The order matters: shutdown wakes a thread blocked in accept, join waits for it, and only then
  // is the descriptor closed, so its number cannot be reused while Run still holds it.
  ~Peer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy, since Run may append to the vector once the lock is gone. An empty string
  // means no request bytes were recorded.
  std::string last() {
    std::lock_guard lock(mu_);
    return requests_.empty() ? "" : requests_.back();
  }

 private:
  // Serves one connection at a time; parallel clients queue in the backlog of 8.
  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // npos stands for "end of headers not seen yet"; afterwards this is the full size of the
      // request in bytes.
      std::size_t need = std::string::npos;
      while (need == std::string::npos || in.size() < need) {
        ssize_t n = ::read(c, buf, sizeof buf);
        // The client hung up or the read failed. Whatever arrived so far is still recorded below.
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        auto end = in.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          std::size_t length = 0;
          auto cl = in.find("Content-Length: ");
          // The match must lie before the blank line, so body text cannot pass for the header. 16
          // is the length of "Content-Length: ", and stoul stops at the CR. For the 7-byte POST
          // body below, need becomes end + 4 + 7.
          if (cl != std::string::npos && cl < end) length = std::stoul(in.substr(cl + 16));
          need = end + 4 + length;
        }
      }
      {
        // Recorded before the reply is written; the other way round, a test could see Do return
        // and read last() too early. The inner scope drops the lock before the socket write.
        std::lock_guard lock(mu_);
        requests_.push_back(in);
      }
      (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;  // guards requests_
  std::vector<std::string> requests_;
  std::jthread thread_;
};

// The repeated header in two letter cases and the blanks around "abc" exercise name lower-casing,
// last value wins and trimming. Content-Length must match the 5 bytes of "hello".
constexpr char kReply[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Twice: one\r\nx-twice: two\r\n"
    "Replay-Nonce:  abc \r\nConnection: close\r\n\r\nhello";

// Uses EXPECT_TRUE because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one.
std::unique_ptr<Client> NewClient(Options o = {}) {
  auto c = Client::New(std::move(o));
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return std::move(*c);
}

TEST(HttpClientTest, RequestsGoOutAsGiven) {
  Peer peer(kReply);
  auto client = NewClient({.user_agent = "korvid-test/1"});
  struct Case {
    std::string method;
    std::string body;
    std::vector<std::string> want;  // in this order
    std::vector<std::string> absent;
  };
  // "A: 1\r\nB:\r\n" is a single string, so it also proves that the two headers are adjacent and
  // that the empty value leaves nothing after the colon. The bare "x=" in the URL must survive
  // unchanged.
  const Case cases[] = {
      {"GET",
       "",
       {"GET /p?x= HTTP/1.1\r\n", "User-Agent: korvid-test/1\r\n", "A: 1\r\nB:\r\n"},
       {"Content-Length"}},
      {"HEAD", "", {"HEAD /p?x= HTTP/1.1\r\n"}, {"Content-Length"}},
      {"POST",
       "{\"a\":1}",
       {"POST /p?x= HTTP/1.1\r\n", "Content-Length: 7\r\n", "\r\n\r\n{\"a\":1}"},
       {}},
      {"PUT", "", {"PUT /p?x= HTTP/1.1\r\n", "Content-Length: 0\r\n"}, {}},
      {"DELETE", "", {"DELETE /p?x= HTTP/1.1\r\n"}, {"Content-Length"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = client->Do({.method = c.method,
                         .url = peer.url("/p?x="),
                         .headers = {{"A", "1"}, {"B", ""}},
                         .body = c.body});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const std::string got = peer.last();
    std::size_t at = 0;
    for (const auto& w : c.want) {
      auto pos = got.find(w, at);
      ASSERT_NE(pos, std::string::npos) << w << " in\n" << got;
      // The next search resumes at the start of this match, not past its end, because neighbours
      // may share bytes: the CRLF that ends a Content-Length line can also be the first CRLF of
      // "\r\n\r\n{".
      at = pos;
    }
    for (const auto& a : c.absent) EXPECT_THAT(got, Not(HasSubstr(a)));
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->reason, "OK");
    EXPECT_EQ(r->Header("x-twice"), "two");
    EXPECT_EQ(r->Header("replay-nonce"), "abc");
    EXPECT_EQ(r->Header("missing"), "");
    // The peer sends "hello" even in reply to HEAD, so this shows that the client does not take
    // those bytes for a body.
    EXPECT_EQ(r->body, c.method == "HEAD" ? "" : "hello");
  }
}

// libcurl signs; the secret itself never travels, and the signature covers the body.
TEST(HttpClientTest, SignsWithSigV4) {
  Peer peer(kReply);
  auto client = NewClient({.aws_sigv4 = AwsSigV4{"aws:amz:eu-test-1:s3", "AKTEST", "s3cr3t"}});
  auto r = client->Do({.method = "PUT",
                       .url = peer.url("/bucket/key"),
                       .headers = {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}},
                       .body = "data"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::string got = peer.last();
  // Checked in two pieces because the signing date stands between the access key and the region.
  // The region and service in the second piece come from the provider string.
  EXPECT_THAT(got, HasSubstr("Authorization: AWS4-HMAC-SHA256 Credential=AKTEST/"));
  EXPECT_THAT(got, HasSubstr("/eu-test-1/s3/aws4_request"));
  EXPECT_THAT(got, Not(HasSubstr("s3cr3t")));
}

TEST(HttpClientTest, FailuresAreValues) {
  Peer peer(kReply);
  int closed_port;
  {
    // A port that was free a moment ago: nothing listens there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The socket was bound but never listened on, so connecting to this port after the close is
    // refused.
    closed_port = ntohs(a.sin_port);
    ::close(fd);
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port) + "/";

  auto plain = NewClient();
  // A header that would smuggle another line is refused before anything is sent.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "1\r\nX-B: 2"}, {"X-A\nX-B", "1"}, {"", "1"}, {"X:A", "1"}}) {
    // The pairs cover CRLF in a value, LF in a name, an empty name and a colon inside a name.
    auto bad = plain->Do({.url = peer.url(), .headers = {{name, value}}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_THAT(bad.error().message(), HasSubstr("invalid header"));
  }
  // Has to stay ahead of the max_body case, the first request in this test that is meant to reach
  // the peer.
  EXPECT_EQ(peer.last(), "");

  auto refused = plain->Do({.url = closed});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), StartsWith("GET " + closed + ": "));
  EXPECT_TRUE(IsTransient(refused.error()));

  // One byte below the 5-byte reply. The error is not transient, since a repeat would bring the
  // same oversized body.
  auto small = NewClient({.max_body = 4});
  auto large = small->Do({.url = peer.url()});
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().message(), "response of " + peer.url() + " is too large");
  EXPECT_FALSE(IsTransient(large.error()));

  auto cancelled = plain->Do({.url = peer.url(), .cancelled = [] { return true; }});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(kAborted));

  auto tls_only = NewClient({.https_only = true});
  auto refused_scheme = tls_only->Do({.url = peer.url()});
  ASSERT_FALSE(refused_scheme.has_value());
  EXPECT_FALSE(IsTransient(refused_scheme.error()));

  // The first text has no PEM block at all; the second has the PEM frame but no valid certificate
  // inside, so both ways of failing are covered.
  EXPECT_FALSE(Client::New({.extra_roots_pem = "not a certificate"}).has_value());
  EXPECT_FALSE(Client::New({.extra_roots_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n"
                                               "-----END CERTIFICATE-----\n"})
                   .has_value());
}

// Many threads share one client; each request gets a whole answer of its own.
TEST(HttpClientTest, ConcurrentRequests) {
  Peer peer(kReply);
  auto client = NewClient();
  std::atomic<int> ok{0};
  {
    // Leaving the enclosing block destroys the vector, which joins every jthread, so `ok` is final
    // when it is compared with 4 * 10 = 40.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 10; ++j) {
          auto r = client->Do({.url = peer.url()});
          if (r && r->body == "hello") ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok, 40);
}

// ---- TLS ----------------------------------------------------------------------------------------

std::string Slurp(const fs::path& p) {
  // A file that cannot be opened yields an empty string, not an error; the TLS test relies on this
  // to notice that no certificate was made.
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `openssl s_server -www` with a self-signed certificate for "localhost".
class TLSPeer {
 public:
  TLSPeer() {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("httpclient_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string gen =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
        (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
    // Leaves pid_ at -1, so the destructor has no child to stop.
    if (std::system(gen.c_str()) != 0) return;
    // This socket only finds a free port; it is closed before the fork because s_server must bind
    // the port itself.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::close(fd);
    pid_ = ::fork();
    // If exec fails, the child leaves through _exit, which skips the exit handlers and static
    // destructors copied from the test process.
    if (pid_ == 0) {
      const std::string accept = "127.0.0.1:" + std::to_string(port_);
      const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
      std::freopen("/dev/null", "w", stdout);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(),
               "-cert", cert.c_str(), "-key", key.c_str(), nullptr);
      ::_exit(127);
    }
    // Waits until the server accepts connections, at most 100 tries 50 ms apart, about five
    // seconds. Running out of tries is not reported here; the requests of the test then fail.
    for (int i = 0; i < 100; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in b = a;
      b.sin_port = htons(static_cast<std::uint16_t>(port_));
      const bool up = ::connect(c, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
      ::close(c);
      if (up) return;
      std::this_thread::sleep_for(50ms);
    }
  }
  ~TLSPeer() {
    // The guard is vital: kill with pid -1 would signal every process the user may signal. waitpid
    // reaps the child before its files are removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  std::string url(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + "/";
  }
  std::string cert() const { return Slurp(dir_ / "cert.pem"); }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(HttpClientTest, TrustsExtraRootsAndHonoursVerificationSwitches) {
  TLSPeer peer;
  // Stops the test here when openssl could not create the certificate, before the cases fail for a
  // misleading reason.
  ASSERT_FALSE(peer.cert().empty());
  struct Case {
    const char* what;
    Options options;
    std::string host;
    bool ok;
  };
  // The third and fourth cases differ only in verify_host, so they isolate the name check; the
  // first two differ only in the extra root.
  const Case cases[] = {
      {"system store alone", {}, "localhost", false},
      {"extra root", {.extra_roots_pem = peer.cert()}, "localhost", true},
      {"extra root, wrong name", {.extra_roots_pem = peer.cert()}, "127.0.0.1", false},
      {"name not checked",
       {.extra_roots_pem = peer.cert(), .verify_host = false},
       "127.0.0.1",
       true},
      {"nothing checked", {.verify_peer = false, .verify_host = false}, "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = NewClient(c.options);
    auto r = client->Do({.url = peer.url(c.host)});
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (r) {
      EXPECT_EQ(r->status, 200);
    }
  }
}

}  // namespace
}  // namespace korvid::httpclient
