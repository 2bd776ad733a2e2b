// A scripted TCP peer on 127.0.0.1 for client tests that need a server to misbehave in a way no
// real server will on request: stay silent, send an endless line, pipeline data after a
// STARTTLS answer, or refuse a literal.
//
//   testing::LoopbackPeer peer([](int fd) {
//     testing::SendAll(fd, "* OK ready\r\n");
//     auto line = testing::RecvLine(fd);   // what the client sent
//     ...
//   });
//   client.Connect("127.0.0.1", peer.port());
//
// The script runs on the peer's own thread, once per accepted connection, in order; the
// connection is closed when the script returns. What a script wants to check it records in
// variables the test reads after the client call returned (the peer's destructor joins the
// thread, so read them after destroying the peer, or guard them).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace korvid::testing {

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line through its LF, LF included; nullopt when the connection ends first.
inline std::optional<std::string> RecvLine(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    line += c;
    if (c == '\n') return line;
  }
  return std::nullopt;
}

// Exactly `n` bytes; nullopt when the connection ends first.
inline std::optional<std::string> RecvExact(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// Waits until the client closes the connection.
inline void WaitClose(int fd) {
  char buf[256];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::function<void(int)> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        accepted_.fetch_add(1);
        if (script_) script_(c);
        ::close(c);
      }
    });
  }
  ~LoopbackPeer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  std::function<void(int)> script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

}  // namespace korvid::testing
