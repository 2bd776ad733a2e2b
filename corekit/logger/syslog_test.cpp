/*
 * Runs the syslog logger and sender against real sockets opened by the test process itself: local
 * datagram, UDP and TCP on the loopback address. Each delivery test opens a server socket, points
 * a logger or writer at it, logs, and compares what arrives with a shape built by Header, because
 * time stamps vary. Reads and accepts time out, so a lost record shows up as a failed comparison
 * instead of a hang. Restarts and outages are simulated by closing the server socket and, for
 * local ones, removing its path.
 */
#include "corekit/logger/syslog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "corekit/logger/logger.h"
#include "corekit/logger/test_util.h"

namespace korvid::logger {
namespace {

namespace fs = std::filesystem;

// A socket the test reads from, closed on destruction; reads give up after five seconds.
class Sock {
 public:
  explicit Sock(int fd = -1) : fd_(fd) {
    timeval tv{5, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Leaves -1 in the source, so the descriptor is closed once, by the new owner.
  Sock(Sock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Sock() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  // On a datagram socket one call returns one whole record. An error of any kind, not just a
  // time-out, gives "<timeout>", which then fails the comparison.
  std::string Recv() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<timeout>" : std::string(buf, static_cast<std::size_t>(n));
  }
  // Returns one line with its line feed. One recv may bring several lines or part of one, so the
  // bytes after the line feed stay in buffer_ for the next call.
  std::string ReadLine() {
    while (buffer_.find('\n') == std::string::npos) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "<closed>";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    auto pos = buffer_.find('\n');
    std::string line = buffer_.substr(0, pos + 1);
    buffer_.erase(0, pos + 1);
    return line;
  }

 private:
  int fd_;
  std::string buffer_;
};

Sock UnixDgramServer(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return Sock(fd);
}

// Binds to port 0, which lets the system choose a free port, and reads the chosen one back into
// `port`. That avoids clashes with other programs.
Sock LoopbackServer(int type, int* port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  if (type == SOCK_STREAM) ::listen(fd, 4);
  return Sock(fd);
}

// The receive timeout also applies to accept, so a client that does not connect yields a Sock
// holding -1 after five seconds.
Sock Accept(const Sock& listener) {
  timeval tv{5, 0};
  ::setsockopt(listener.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return Sock(::accept(listener.fd(), nullptr, nullptr));
}

// "<PRI>Mmm dd hh:mm:ss <host_and_tag>[pid]: " as a shape for Like().
std::string Header(int pri, const std::string& host_and_tag) {
  // "?#" covers a day padded to two places, such as " 7" or "17". The pid is this process's own,
  // because the writer runs inside the test.
  return fmt::format("<{}>??? ?# ##:##:## {}[{}]: ", pri, host_and_tag, ::getpid());
}

std::string ThisHost() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

using testing::Like;
using testing::TempDir;

TEST(SyslogLogger, LocalSocketGetsMailRecordsAndSurvivesAServerRestart) {
  TempDir dir;
  std::string path = dir / "log.sock";
  Sock server = UnixDgramServer(path);
  auto logger = NewSyslogLogger(path, "korvidd", {WithLevel("DEBUG")});
  ASSERT_TRUE(logger) << logger.error().message();
  // Facility mail (2): priority 16 + severity of the level.
  const std::tuple<Level, int, const char*> cases[] = {{Level::kDebug, 23, "d"},
                                                       {Level::kInfo, 22, "i\n"},
                                                       {Level::kWarn, 20, "w"},
                                                       {Level::kError, 19, "e"}};
  // The expected priorities are 16 plus 7, 6, 4 and 3. The body is cut to one character because
  // "i\n" must arrive as "i", without its line feed.
  for (const auto& [level, pri, msg] : cases) {
    (*logger)->Log(level, msg);
    std::string body = std::string(msg).substr(0, 1);
    std::string got = server.Recv();
    EXPECT_TRUE(Like(got, Header(pri, "korvidd") + body)) << got;
  }
  // Write takes no level; its record is expected at 22, the same as info.
  ASSERT_TRUE((*logger)->Write("RCPT TO:<a@b>"));
  EXPECT_TRUE(Like(server.Recv(), Header(22, "korvidd") + "RCPT TO:<a@b>"));

  // The syslog daemon restarts: the path now names a new socket.
  server.Close();
  // Closing a local socket leaves its file behind, and bind fails while the path exists.
  fs::remove(path);
  // The logger is still connected to the old socket, so the next record gets here only if the
  // writer reconnects by path after its failed send.
  Sock again = UnixDgramServer(path);
  (*logger)->Log(Level::kError, "after restart");
  EXPECT_TRUE(Like(again.Recv(), Header(19, "korvidd") + "after restart"));
}

TEST(SyslogLogger, LevelFilterDropsQuieterMessages) {
  TempDir dir;
  Sock server = UnixDgramServer(dir / "s");
  auto logger = NewSyslogLogger(dir / "s", "t", {WithLevel("warn")});
  ASSERT_TRUE(logger);
  (*logger)->Log(Level::kInfo, "quiet");
  (*logger)->Log(Level::kWarn, "loud");
  // Had the info message been sent, it would be the first datagram in the socket, so reading
  // "loud" first shows it was dropped.
  EXPECT_TRUE(server.Recv().ends_with("loud"));
}

TEST(SyslogLogger, UdpRecordsCarryTheHostName) {
  int port = 0;
  Sock server = LoopbackServer(SOCK_DGRAM, &port);
  auto logger = NewSyslogLogger("udp:127.0.0.1:" + std::to_string(port), "korvidd");
  ASSERT_TRUE(logger) << logger.error().message();
  (*logger)->Log(Level::kWarn, "over udp");
  std::string got = server.Recv();
  EXPECT_TRUE(Like(got, Header(20, ThisHost() + " korvidd") + "over udp")) << got;
}

TEST(SyslogLogger, TcpRecordsAreLinesAndTheClientReconnects) {
  int port = 0;
  Sock listener = LoopbackServer(SOCK_STREAM, &port);
  auto logger = NewSyslogLogger("tcp:127.0.0.1:" + std::to_string(port), "korvidd");
  ASSERT_TRUE(logger) << logger.error().message();
  // Connecting has already succeeded through the listen backlog, so accepting after the logger is
  // made is soon enough.
  Sock conn = Accept(listener);
  (*logger)->Log(Level::kInfo, "first\nsecond\n");
  (*logger)->Log(Level::kError, "third");
  std::string prefix = Header(22, ThisHost() + " korvidd");
  std::string line = conn.ReadLine();
  // The inner line feed became a space and the trailing one was dropped before the record's own
  // was added, so "first\nsecond\n" is a single line.
  EXPECT_TRUE(Like(line, prefix + "first second\n")) << line;
  line = conn.ReadLine();
  EXPECT_TRUE(Like(line, Header(19, ThisHost() + " korvidd") + "third\n")) << line;

  conn.Close();  // the server drops the connection
  (*logger)->Log(Level::kInfo, "after drop");
  // A second connection on the same listener shows that the client noticed the close and dialled
  // again, without losing the record.
  Sock conn2 = Accept(listener);
  ASSERT_GE(conn2.fd(), 0);
  line = conn2.ReadLine();
  EXPECT_TRUE(Like(line, prefix + "after drop\n")) << line;
}

// The server goes away: logging goes on without waiting for it, the lines beyond the queue are
// dropped and counted, and once the server is back the queued lines arrive in order after a
// warning that says how many were lost.
TEST(SyslogSender, AnOutageDropsLinesBeyondTheQueueAndReportsThem) {
  using namespace std::chrono_literals;
  TempDir dir;
  std::string path = dir / "log.sock";
  std::optional<Sock> server(UnixDgramServer(path));
  auto writer = SyslogWriter::Dial(path, "korvidd");
  ASSERT_TRUE(writer) << writer.error().message();
  // Three places fill quickly, and millisecond pauses keep the retries short.
  SyslogSender sender(std::move(*writer), {.capacity = 3, .min_backoff = 5ms, .max_backoff = 20ms});
  // The server goes away before anything is posted, so no send can succeed and free a place in the
  // queue.
  server.reset();
  fs::remove(path);

  int queued = 0;
  for (int i = 0; i < 10; ++i) queued += sender.Post(6, "line " + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(queued, 3);
  EXPECT_EQ(sender.Dropped(), 7u);

  Sock again = UnixDgramServer(path);
  std::string got = again.Recv();
  EXPECT_TRUE(Like(got, Header(20, "korvidd") +
                            "7 log lines dropped while the syslog server could not be reached"))
      << got;
  for (int i = 0; i < 3; ++i) {
    got = again.Recv();
    EXPECT_TRUE(Like(got, Header(22, "korvidd") + "line " + std::to_string(i))) << got;
  }
}

TEST(SyslogLogger, CreationFailsWhenTheServerCannotBeReached) {
  TempDir dir;
  // Set by a listener that is closed at once, which leaves a port number that was free a moment
  // ago.
  int port = 0;
  { Sock closed = LoopbackServer(SOCK_STREAM, &port); }  // a port nobody listens on
  const std::pair<std::string, std::string> cases[] = {
      {dir / "missing.sock", "failed in connecting to syslog server " + dir / "missing.sock"},
      {"tcp:127.0.0.1:" + std::to_string(port), "failed in connecting to syslog server tcp:"},
      {"smtp:127.0.0.1:25", "invalid syslog server: smtp:127.0.0.1:25"},
      {"tcp:127.0.0.1", "invalid syslog server: tcp:127.0.0.1"},
      {"udp::514", "invalid syslog server: udp::514"},
  };
  // The first two servers are well formed but unreachable. The others fail while parsing: an
  // unknown protocol, a missing port and an empty host.
  for (const auto& [server, want] : cases) {
    auto logger = NewSyslogLogger(server, "korvidd");
    ASSERT_FALSE(logger) << server;
    EXPECT_TRUE(logger.error().message().starts_with(want)) << logger.error().message();
  }
}

}  // namespace
}  // namespace korvid::logger
