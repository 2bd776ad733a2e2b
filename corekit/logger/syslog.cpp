/*
 * Sends log records to a syslog server over a local datagram socket, UDP or TCP, either directly
 * or through a bounded queue. Dial parses the server string and makes the first connection. Send
 * formats a record, replaces a missing or dropped connection and writes, with one reconnect and
 * one more attempt after a failure. ConnectLocked replaces fd_, so its callers hold the writer's
 * lock. Post and the thread in Run share the queue and the drop counters under a separate lock,
 * which Run releases before it calls the writer, so posting does not wait for network I/O.
 */
#include "corekit/logger/syslog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>

namespace korvid::logger {

namespace {

constexpr int kTimeoutMs = 5000;

std::string HostName() {
  char buf[256] = {};
  // gethostname may cut a long name without terminating it; the zeroed buffer and the byte held
  // back keep buf a valid C string.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "localhost";
  return buf;
}

// Connects `fd` within the timeout, then makes it blocking again.
bool ConnectWithTimeout(int fd, const sockaddr* addr, socklen_t len) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, addr, len);
  // EINPROGRESS means the connection is still being set up. The socket becomes writable once that
  // has succeeded or failed, so SO_ERROR has to tell which.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      // A poll interrupted by a signal starts again with the full timeout.
      n = ::poll(&p, 1, kTimeoutMs);
    } while (n < 0 && errno == EINTR);
    int err = 0;
    socklen_t elen = sizeof err;
    if (n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0) {
      rc = 0;
    } else {
      // n is 0 when the time ran out. Otherwise the socket's own error wins, and errno stands when
      // poll or getsockopt itself failed. The caller reads the reason from errno.
      errno = n == 0 ? ETIMEDOUT : (err != 0 ? err : errno);
      rc = -1;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return rc == 0;
}

// Limits a blocking send to 5000 / 1000 = 5 seconds. One that moves nothing in that time fails
// with EAGAIN, which SendAll treats as a failure.
void SetSendTimeout(int fd) {
  timeval tv{kTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Loops because a stream may accept part of the data: if the first send takes 60 of 100 bytes, the
// next starts at offset 60 with 40 left. On false the reason is in errno, and part of the data may
// already be out.
bool SendAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection return EPIPE instead of raising SIGPIPE,
    // whose default action ends the process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A syslog server never sends on its connection: readable means it closed or reset it.
bool StreamPeerGone(int fd) {
  char c;
  // MSG_DONTWAIT returns at once on an idle connection, with EAGAIN, which counts as still open.
  // MSG_PEEK consumes nothing.
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace

// Does not connect: fd_ stays -1 until ConnectLocked succeeds. The host name and pid are read once
// here and reused for each record.
SyslogWriter::SyslogWriter(Kind kind, std::string address, std::string host, std::string port,
                           std::string tag, int facility)
    : kind_(kind),
      address_(std::move(address)),
      host_(std::move(host)),
      port_(std::move(port)),
      tag_(std::move(tag)),
      facility_(facility),
      hostname_(HostName()),
      pid_(static_cast<long>(::getpid())) {}

SyslogWriter::~SyslogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<SyslogWriter>> SyslogWriter::Dial(std::string_view server, std::string tag,
                                                         int facility) {
  std::unique_ptr<SyslogWriter> w;
  if (server.starts_with("/")) {
    // The path must be shorter than sun_path, because ConnectLocked copies it without a terminator
    // and relies on the zeroed byte after it.
    if (server.size() >= sizeof(sockaddr_un::sun_path)) {
      return Fail("invalid syslog server: {}", server);
    }
    w.reset(new SyslogWriter(Kind::kUnix, std::string(server), std::string(server), "",
                             std::move(tag), facility));
  } else {
    auto first = server.find(':');
    auto last = server.rfind(':');
    if (first == std::string_view::npos || first == last) {
      return Fail("invalid syslog server: {}", server);
    }
    std::string_view proto = server.substr(0, first);
    std::string_view host = server.substr(first + 1, last - first - 1);
    std::string_view port = server.substr(last + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if ((proto != "tcp" && proto != "udp") || host.empty() || port.empty()) {
      return Fail("invalid syslog server: {}", server);
    }
    w.reset(new SyslogWriter(proto == "tcp" ? Kind::kTcp : Kind::kUdp, std::string(server),
                             std::string(host), std::string(port), std::move(tag), facility));
  }
  // Declared after w, so on failure the lock is released before the writer that owns the mutex is
  // destroyed.
  std::lock_guard lock(w->mu_);
  if (auto st = w->ConnectLocked(); !st) return Fail(st.error());
  return w;
}

// Expects mu_ to be held. The old descriptor is closed first, so after a failure fd_ is -1 and the
// next Send connects again.
Status SyslogWriter::ConnectLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (kind_ == Kind::kUnix) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return Fail("failed in connecting to syslog server {}: {}", address_, strerror(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, host_.data(), host_.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // close() may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return Fail("failed in connecting to syslog server {}: {}", address_, strerror(err));
    }
    SetSendTimeout(fd);
    fd_ = fd;
    return Ok();
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = kind_ == Kind::kTcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &res);
  if (gai != 0) {
    return Fail("failed in connecting to syslog server {}: {}", address_, gai_strerror(gai));
  }
  int err = 0;
  // Tries the addresses in turn until one connects. Each has its own timeout, and err keeps the
  // latest failure for the error text.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (ConnectWithTimeout(fd, ai->ai_addr, ai->ai_addrlen)) {
      SetSendTimeout(fd);
      fd_ = fd;
      break;
    }
    err = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (fd_ < 0) {
    return Fail("failed in connecting to syslog server {}: {}", address_, strerror(err));
  }
  return Ok();
}

std::string SyslogWriter::Format(int severity, std::string_view message) const {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  while (message.ends_with('\n')) message.remove_suffix(1);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The severity fills the low three bits and the facility the bits above: facility 2 with
  // severity 6 gives 2 * 8 + 6 = 22.
  int pri = facility_ * 8 + (severity & 7);
  std::string out = fmt::format("<{}>{} {:2d} {:02d}:{:02d}:{:02d} ", pri, kMonths[tm.tm_mon],
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (kind_ != Kind::kUnix) fmt::format_to(std::back_inserter(out), "{} ", hostname_);
  fmt::format_to(std::back_inserter(out), "{}[{}]: ", tag_, pid_);
  std::size_t body = out.size();
  out.append(message);
  if (kind_ == Kind::kTcp) {
    // A line feed ends a record on a stream; one inside would split it.
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(body), out.end(), '\n', ' ');
    out.push_back('\n');
  }
  return out;
}

Status SyslogWriter::Send(int severity, std::string_view message) {
  std::lock_guard lock(mu_);
  std::string record = Format(severity, message);
  // A send on a TCP connection that the server has closed can still succeed locally and lose the
  // record, so the connection is checked first.
  if (fd_ < 0 || (kind_ == Kind::kTcp && StreamPeerGone(fd_))) {
    if (auto st = ConnectLocked(); !st) return st;
  }
  if (SendAll(fd_, record)) return Ok();
  // The retry sends the whole record again on a new connection, so the rest of a half-sent one is
  // not continued there.
  if (auto st = ConnectLocked(); !st) return st;
  if (SendAll(fd_, record)) return Ok();
  int err = errno;
  return Fail("failed in writing to syslog server {}: {}", address_, strerror(err));
}

SyslogSender::SyslogSender(std::unique_ptr<SyslogWriter> writer, Options options)
    : writer_(std::move(writer)),
      options_(options),
      backoff_(options.min_backoff),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

// The stop request wakes Run from either of its waits; the join then waits until it has drained
// the queue or met a failure.
SyslogSender::~SyslogSender() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool SyslogSender::Post(int severity, std::string_view message) {
  {
    std::lock_guard lock(mu_);
    // A capacity of 0 counts as 1. The record being sent is still in the queue and takes up one
    // place.
    if (queue_.size() >= std::max<std::size_t>(options_.capacity, 1)) {
      ++dropped_;
      ++unreported_;
      return false;
    }
    queue_.push_back(Record{severity, std::string(message)});
  }
  cv_.notify_one();
  return true;
}

std::uint64_t SyslogSender::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

bool SyslogSender::SendOrWait(std::stop_token& stop, int severity, std::string_view message) {
  if (writer_->Send(severity, message)) {
    backoff_ = options_.min_backoff;
    return true;
  }
  if (stop.stop_requested()) return false;
  {
    std::unique_lock lock(mu_);
    // The predicate is false throughout, so a notify from Post does not shorten the pause; it ends
    // on time-out or stop.
    cv_.wait_for(lock, stop, backoff_, [] { return false; });
  }
  // With the default options the pauses run 100, 200, 400, 800, 1600, 3200 and then 5000 ms, until
  // a success resets them.
  backoff_ = std::min(backoff_ * 2, options_.max_backoff);
  return false;
}

void SyslogSender::Run(std::stop_token stop) {
  constexpr int kWarning = 4;
  while (true) {
    Record record;
    std::uint64_t unreported = 0;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left
      record = queue_.front();     // stays queued until it is sent
      unreported = unreported_;
    }
    if (unreported > 0) {
      std::string warning = fmt::format(
          "{} log lines dropped while the syslog server could not be reached", unreported);
      if (!SendOrWait(stop, kWarning, warning)) {
        if (stop.stop_requested()) return;
        // Starting over reads unreported_ again, so the next warning includes lines dropped during
        // the pause.
        continue;
      }
      std::lock_guard lock(mu_);
      // Subtracts instead of clearing, because Post may have dropped more meanwhile: with 7
      // reported and 2 new drops, 2 remain for the next warning.
      unreported_ -= unreported;
    }
    if (!SendOrWait(stop, record.severity, record.message)) {
      if (stop.stop_requested()) return;
      continue;
    }
    std::lock_guard lock(mu_);
    // The front is still the record just sent, since Post appends at the back and nothing else
    // removes entries.
    queue_.pop_front();
  }
}

}  // namespace korvid::logger
