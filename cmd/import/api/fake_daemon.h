// A stand-in for the daemon's HTTP API in unit tests: a small HTTP/1.1 server on 127.0.0.1
// that answers every request through a handler the test gives (or a list of canned answers)
// and records what it was sent.
//
// Each connection is served on a thread of its own and kept open for as many requests as the
// client sends on it, so a pool of upload workers can talk to it at once; the handler runs on
// those threads and must guard what it shares. The destructor closes the listener and every
// connection and joins the threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loopback_peer.h"

namespace korvid::importer::api::testing {

struct Seen {
  std::string method{}, target{}, token{}, content_type{}, body{};
};

class FakeDaemon {
 public:
  using Answer = std::pair<int, std::string>;  // status, body
  using Handler = std::function<Answer(const Seen&)>;

  explicit FakeDaemon(Handler handler) : handler_(std::move(handler)) { Listen(); }
  // Answers the requests in turn with `answers`, then with 500 "no answer left".
  explicit FakeDaemon(std::deque<Answer> answers) {
    handler_ = [this, answers = std::move(answers)](const Seen&) mutable -> Answer {
      std::lock_guard lock(answers_mu_);
      if (answers.empty()) return {500, "no answer left"};
      Answer a = answers.front();
      answers.pop_front();
      return a;
    };
    Listen();
  }
  ~FakeDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // With a trailing "/", which the client must drop.
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "//"; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Listen() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        threads_.emplace_back([this, c] { Serve(c); });
      }
    });
  }

  void Serve(int fd) {
    using korvid::testing::RecvExact;
    using korvid::testing::RecvLine;
    using korvid::testing::SendAll;
    for (;;) {
      Seen s;
      std::size_t length = 0;
      bool expect = false;
      auto line = RecvLine(fd);
      if (!line) return;
      std::istringstream first(*line);
      first >> s.method >> s.target;
      while ((line = RecvLine(fd)) && *line != "\r\n") {
        const auto colon = line->find(':');
        std::string name = line->substr(0, colon);
        std::string value = line->substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n") + 1);
        std::ranges::transform(name, name.begin(),
                               [](unsigned char ch) { return std::tolower(ch); });
        if (name == "content-length") length = std::stoul(value);
        if (name == "x-korvid-api-token") s.token = value;
        if (name == "content-type") s.content_type = value;
        if (name == "expect") expect = true;
      }
      if (!line) return;
      if (expect) SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      if (length > 0) s.body = RecvExact(fd, length).value_or("");
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      }
      const Answer answer = handler_(s);
      SendAll(fd, "HTTP/1.1 " + std::to_string(answer.first) + " X\r\nContent-Length: " +
                      std::to_string(answer.second.size()) + "\r\n\r\n" + answer.second);
    }
  }

  Handler handler_;
  std::mutex answers_mu_;  // guards the canned answers
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_;
  std::mutex mu_;  // guards seen_, conns_, threads_
  std::vector<Seen> seen_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
};

}  // namespace korvid::importer::api::testing
