// The ESMTP engine on Boost.Asio coroutines.
//
// One io_context thread (the caller of Serve) does all network I/O; each connection is one
// coroutine on it. Hooks run on a separate thread pool so that a slow hook never stalls other
// connections, and the connection coroutine resumes on the I/O thread afterwards. State of a
// connection is therefore only touched by its own coroutine, and the server's connection set
// only on the I/O thread.
#include "cmd/korvidd/smtp/engine.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <thread>
#include <utility>

#include "corekit/sslcert/tls_policy.h"
#include "corekit/strings.h"

namespace korvid::smtp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The size of the pieces a message line longer than the read buffer is stored in.
constexpr std::size_t kDataPiece = 64 * 1024;

// A command argument without the blanks around it and the line break after it.
std::string_view Trim(std::string_view s) {
  return strings::TrimRight(strings::TrimLeft(s, strings::kBlanks), strings::kBlanksAndLineBreaks);
}

// Reply text never carries line breaks or other control characters of its own: a hook may put
// client-supplied text into it.
std::string CleanText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  return out;
}

// Base64 of RFC 4648 with padding; false on any other character.
bool DecodeBase64(std::string_view in, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        v[j] = 0;
        ++pad;
      } else {
        if (pad) return false;
        v[j] = val(c);
        if (v[j] < 0) return false;
      }
    }
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return true;
}

void DefaultErrorLog(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("smtp/server {} {}\n", stamp, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  ERR_clear_error();
  return buf;
}

// Parses "<path> params..." after "FROM:" or "TO:". Returns false when the path is malformed.
bool ParsePathAndParams(std::string_view arg, std::string& path, std::string_view& params) {
  arg = Trim(arg);
  if (arg.empty() || arg.front() != '<') return false;
  // The path ends at the first '>' that is not inside a quoted local part.
  bool quoted = false;
  std::size_t end = std::string_view::npos;
  for (std::size_t i = 1; i < arg.size(); ++i) {
    char c = arg[i];
    if (c == '\\' && quoted) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == '>' && !quoted) {
      end = i;
      break;
    }
  }
  if (end == std::string_view::npos) return false;
  path = std::string(arg.substr(1, end - 1));
  params = Trim(arg.substr(end + 1));
  return true;
}

std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

struct ListenAddr {
  std::string host;
  std::string port;
};

Result<ListenAddr> SplitHostPort(std::string_view addr) {
  ListenAddr out;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Fail("address {}: missing port in address", addr);
    }
    out.host = std::string(addr.substr(1, close - 1));
    out.port = std::string(addr.substr(close + 2));
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Fail("address {}: missing port in address", addr);
    out.host = std::string(addr.substr(0, colon));
    if (out.host.find(':') != std::string::npos) {
      return Fail("address {}: too many colons in address", addr);
    }
    out.port = std::string(addr.substr(colon + 1));
  }
  if (out.port.empty() || out.port.size() > 5 ||
      !std::all_of(out.port.begin(), out.port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(out.port) > 65535) {
    return Fail("address {}: invalid port", addr);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

class Connection;

class Server::Impl {
 public:
  Impl(ServerOptions o, std::shared_ptr<Backend> b)
      : opts(std::move(o)),
        backend(std::move(b)),
        pool(opts.hook_threads
                 ? opts.hook_threads
                 : std::max(32u, 4 * std::max(1u, std::thread::hardware_concurrency()))),
        acceptor(io) {
    if (!opts.error_log) opts.error_log = DefaultErrorLog;
  }

  Status Listen();
  asio::awaitable<void> AcceptLoop();
  void StopOnIOThread();

  ServerOptions opts;
  std::shared_ptr<Backend> backend;
  asio::io_context io;
  asio::thread_pool pool;  // runs hooks
  tcp::acceptor acceptor;
  std::atomic<bool> listening{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint16_t> port{0};
  std::mutex listen_mu;  // guards the acceptor between Listen() and the I/O thread's start
  // Takes a session slot for `address`; false when a session limit is reached. I/O thread only.
  bool Admit(const std::string& address) {
    auto& of_address = sessions_per_address[address];
    if ((opts.max_sessions > 0 && sessions >= opts.max_sessions) ||
        (opts.max_sessions_per_address > 0 && of_address >= opts.max_sessions_per_address)) {
      if (of_address == 0) sessions_per_address.erase(address);
      return false;
    }
    ++sessions;
    ++of_address;
    return true;
  }
  void Release(const std::string& address) {
    --sessions;
    if (auto it = sessions_per_address.find(address); it != sessions_per_address.end()) {
      if (--it->second == 0) sessions_per_address.erase(it);
    }
  }

  // Live connections; touched only on the I/O thread.
  std::list<std::weak_ptr<Connection>> conns;
  std::uint64_t next_id = 0;  // I/O thread only
  // Admitted sessions, in all and per client address; I/O thread only.
  std::size_t sessions = 0;
  std::map<std::string, std::size_t> sessions_per_address;
};

// One client connection, driven by the coroutine Run().
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl* srv, tcp::socket sock, std::uint64_t id)
      : srv_(srv),
        opts_(srv->opts),
        sock_(std::move(sock)),
        watchdog_(sock_.get_executor()),
        id_(id),
        bdat_body_(NewSpool()) {}

  // Serves the connection; `self` keeps it alive until it and its watchdog are done.
  static asio::awaitable<void> Start(std::shared_ptr<Connection> self);
  // Called on the I/O thread when the server shuts down: wakes a connection that waits for the
  // next command so that it can say goodbye.
  void WakeForShutdown() {
    if (waiting_for_command_) {
      boost::system::error_code ec;
      sock_.cancel(ec);
    }
  }

 private:
  enum class ReadStatus { kOk, kEof, kTimeout, kTooLong, kError, kShutdown };

  asio::awaitable<void> Run();
  asio::awaitable<void> Serve();
  static asio::awaitable<void> Watchdog(std::shared_ptr<Connection> self);

  void SetDeadline(Clock::time_point t) {
    deadline_ = t;
    if (t < armed_) watchdog_.cancel();
  }
  void ClearDeadline() { deadline_ = Clock::time_point::max(); }
  // Starts the time limit of a message transfer unless one is running.
  void StartTransfer() {
    if (transfer_deadline_ == Clock::time_point::max() && opts_.data_timeout.count() > 0) {
      transfer_deadline_ = Clock::now() + opts_.data_timeout;
    }
  }
  bool TransferExpired() const {
    return transfer_deadline_ != Clock::time_point::max() && Clock::now() >= transfer_deadline_;
  }
  asio::awaitable<void> EndExpiredTransfer();

  asio::awaitable<std::size_t> ReadSome(char* data, std::size_t size,
                                        boost::system::error_code& ec);
  asio::awaitable<ReadStatus> Fill();
  asio::awaitable<ReadStatus> ReadLine(std::string& line, std::size_t limit);
  // One piece of a message line: the rest of the line through its LF when the buffer holds it
  // (`*complete` set), else a piece of at least kDataPiece bytes of a longer line. Message
  // lines have no length limit: mail is full of lines longer than any command.
  asio::awaitable<ReadStatus> ReadDataPiece(std::string& piece, bool* complete);
  asio::awaitable<bool> Flush();

  void Trace(std::string_view dir, std::string_view text) {
    if (opts_.trace) opts_.trace(fmt::format("{} {}: {}", id_, dir, text));
  }
  void Send(int code, std::string_view enhanced, std::string_view text);
  void Send(const Reply& r) { Send(r.code, r.enhanced, r.text); }
  void SendHookError(const Reply& r, int code, std::string_view enhanced,
                     std::string_view prefix = "");

  // Runs `f` on the hook pool and resumes the calling coroutine on the I/O thread with its
  // result. (Plain handlers rather than a coroutine on the pool: g++ 12 mishandles closures with
  // non-trivial captures that are handed to co_spawn.)
  // `f` is copied; callers pass a named closure because g++ 12 destroys non-trivial temporaries
  // of a co_await expression twice.
  template <typename F>
  auto Blocking(F& f) {
    using R = std::invoke_result_t<F&>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
        [pool = &srv_->pool](auto handler, F fn) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(*pool, [handler = std::move(handler), fn = std::move(fn), ex]() mutable {
            std::exception_ptr error;
            R result{};
            try {
              result = fn();
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(ex,
                       [handler = std::move(handler), error, result = std::move(result)]() mutable {
                         std::move(handler)(error, std::move(result));
                       });
          });
        },
        asio::use_awaitable, f);
  }

  void ResetTransaction();
  asio::awaitable<void> EndSession();

  asio::awaitable<void> HandleHelo(std::string_view verb, std::string_view arg);
  asio::awaitable<void> HandleMail(std::string_view arg);
  asio::awaitable<void> HandleRcpt(std::string_view arg);
  asio::awaitable<bool> HandleData(std::string_view arg);
  asio::awaitable<bool> HandleBdat(std::string_view arg);
  asio::awaitable<bool> HandleStartTLS(std::string_view arg);
  asio::awaitable<bool> HandleAuth(std::string_view arg);
  asio::awaitable<void> FinishMessage(Result<spool::Spool>& message);
  spool::Spool NewSpool() const { return spool::Spool(opts_.spool_dir, opts_.spool_memory_limit); }

  Server::Impl* srv_;
  const ServerOptions& opts_;
  tcp::socket sock_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
  asio::steady_timer watchdog_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  bool timed_out_ = false;
  bool closed_ = false;
  bool waiting_for_command_ = false;
  bool line_crlf_ = false;  // the last line ReadLine consumed ended in CR LF
  // End of the time allowed for the message being transferred; max() outside a transfer.
  Clock::time_point transfer_deadline_ = Clock::time_point::max();
  const std::uint64_t id_;

  std::string in_;  // received bytes; in_[in_pos_..] are not consumed yet
  std::size_t in_pos_ = 0;
  std::string out_;  // replies not yet written

  ConnInfo info_;
  std::unique_ptr<Session> session_;
  bool authenticated_ = false;
  bool has_from_ = false;
  std::size_t rcpts_ = 0;
  bool in_bdat_ = false;
  spool::Spool bdat_body_;
  bool bdat_too_large_ = false;
  std::optional<Error> bdat_error_;  // the spool of the BDAT chunks could not be written
};

void Connection::Send(int code, std::string_view enhanced, std::string_view text) {
  std::string clean = CleanText(text);
  std::string line = enhanced.empty() ? fmt::format("{} {}", code, clean)
                                      : fmt::format("{} {} {}", code, enhanced, clean);
  Trace("S", line);
  out_ += line;
  out_ += "\r\n";
}

void Connection::SendHookError(const Reply& r, int code, std::string_view enhanced,
                               std::string_view prefix) {
  if (r.code != 0) {
    Send(r);
  } else {
    Send(code, enhanced, std::string(prefix) + r.text);
  }
}

asio::awaitable<void> Connection::Watchdog(std::shared_ptr<Connection> self) {
  while (!self->closed_) {
    self->armed_ = self->deadline_;
    self->watchdog_.expires_at(self->armed_);
    boost::system::error_code ec;
    co_await self->watchdog_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    self->armed_ = Clock::time_point::max();
    if (self->closed_) break;
    if (self->deadline_ <= Clock::now()) {
      // Cancel rather than close, so that the connection can still say why it hangs up; the
      // goodbye is written under a new deadline, which closes the socket if it expires too.
      boost::system::error_code ignored;
      if (self->timed_out_) {
        self->sock_.close(ignored);
        break;
      }
      self->timed_out_ = true;
      self->sock_.cancel(ignored);
    }
  }
}

asio::awaitable<void> Connection::Start(std::shared_ptr<Connection> self) {
  asio::co_spawn(self->sock_.get_executor(), Watchdog(self), asio::detached);
  co_await self->Run();
}

asio::awaitable<std::size_t> Connection::ReadSome(char* data, std::size_t size,
                                                  boost::system::error_code& ec) {
  SetDeadline(std::min(Clock::now() + opts_.read_timeout, transfer_deadline_));
  std::size_t n;
  if (tls_) {
    n = co_await tls_->async_read_some(asio::buffer(data, size),
                                       asio::redirect_error(asio::use_awaitable, ec));
  } else {
    n = co_await sock_.async_read_some(asio::buffer(data, size),
                                       asio::redirect_error(asio::use_awaitable, ec));
  }
  ClearDeadline();
  co_return n;
}

asio::awaitable<Connection::ReadStatus> Connection::Fill() {
  if (!co_await Flush()) co_return ReadStatus::kError;
  if (in_pos_ > 0) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  constexpr std::size_t kChunk = 16 * 1024;
  std::size_t old = in_.size();
  in_.resize(old + kChunk);
  boost::system::error_code ec;
  std::size_t n = co_await ReadSome(in_.data() + old, kChunk, ec);
  in_.resize(old + n);
  if (n > 0) co_return ReadStatus::kOk;
  if (timed_out_) co_return ReadStatus::kTimeout;
  if (ec == asio::error::operation_aborted && srv_->stopping) co_return ReadStatus::kShutdown;
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    co_return ReadStatus::kEof;
  }
  co_return ReadStatus::kError;
}

// Reads one line including its LF into `line`. A line longer than `limit` (CR included) gives
// kTooLong after the whole line was consumed, so that the caller may carry on. line_crlf_ tells
// afterwards whether the line ended in CR LF, also for a line too long to be kept.
asio::awaitable<Connection::ReadStatus> Connection::ReadLine(std::string& line, std::size_t limit) {
  bool too_long = false;
  bool dropped_cr = false;  // the last byte dropped of a long line was a CR
  line.clear();
  for (;;) {
    const char* begin = in_.data() + in_pos_;
    std::size_t avail = in_.size() - in_pos_;
    const void* lf = std::memchr(begin, '\n', avail);
    if (lf) {
      std::size_t len = static_cast<const char*>(lf) - begin + 1;
      line_crlf_ = len >= 2 ? begin[len - 2] == '\r' : dropped_cr;
      if (!too_long && len - 1 <= limit) line.assign(begin, len);
      in_pos_ += len;
      co_return too_long || len - 1 > limit ? ReadStatus::kTooLong : ReadStatus::kOk;
    }
    if (avail > limit) {  // no LF within the limit: drop what we have and skip to the LF
      too_long = true;
      dropped_cr = in_.back() == '\r';
      in_pos_ = in_.size();
    }
    ReadStatus st = co_await Fill();
    if (st != ReadStatus::kOk) co_return st;
  }
}

asio::awaitable<Connection::ReadStatus> Connection::ReadDataPiece(std::string& piece,
                                                                  bool* complete) {
  for (;;) {
    const char* begin = in_.data() + in_pos_;
    std::size_t avail = in_.size() - in_pos_;
    if (const void* lf = std::memchr(begin, '\n', avail)) {
      std::size_t len = static_cast<const char*>(lf) - begin + 1;
      piece.assign(begin, len);
      in_pos_ += len;
      *complete = true;
      co_return ReadStatus::kOk;
    }
    // A piece is cut only this long, so that the end marker and a leading dot, both at the
    // start of a line, always arrive in a line's first piece.
    if (avail >= kDataPiece) {
      piece.assign(begin, avail);
      in_pos_ = in_.size();
      *complete = false;
      co_return ReadStatus::kOk;
    }
    ReadStatus st = co_await Fill();
    if (st != ReadStatus::kOk) co_return st;
  }
}

asio::awaitable<bool> Connection::Flush() {
  if (out_.empty()) co_return !closed_;
  SetDeadline(Clock::now() + opts_.write_timeout);
  boost::system::error_code ec;
  if (tls_) {
    co_await asio::async_write(*tls_, asio::buffer(out_),
                               asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await asio::async_write(sock_, asio::buffer(out_),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  ClearDeadline();
  out_.clear();
  co_return !ec;
}

void Connection::ResetTransaction() {
  has_from_ = false;
  rcpts_ = 0;
  in_bdat_ = false;
  bdat_too_large_ = false;
  bdat_error_.reset();
  bdat_body_.Clear();
  transfer_deadline_ = Clock::time_point::max();
}

// The message is dropped unseen by the session: a transfer cut short is not a message.
asio::awaitable<void> Connection::EndExpiredTransfer() {
  Trace("*", "message transfer time limit exceeded");
  opts_.error_log(fmt::format(
      "message transfer from {} took longer than {}s; closing connection", info_.remote_addr,
      std::chrono::duration_cast<std::chrono::seconds>(opts_.data_timeout).count()));
  ResetTransaction();
  if (session_) {
    Session* s = session_.get();
    auto reset = [s]() {
      s->Reset();
      return 0;
    };
    co_await Blocking(reset);
  }
  Send(421, "4.4.2", "Message transfer took too long, closing connection");
  co_await Flush();
}

asio::awaitable<void> Connection::EndSession() {
  ResetTransaction();
  authenticated_ = false;
  if (session_) {
    std::unique_ptr<Session> s = std::move(session_);
    auto logout = [&s]() {
      s->Logout();
      s.reset();
      return 0;
    };
    co_await Blocking(logout);
  }
}

asio::awaitable<void> Connection::Run() {
  try {
    co_await Serve();
  } catch (const std::exception& e) {
    opts_.error_log(fmt::format("connection {} failed: {}", info_.remote_addr, e.what()));
  }
  try {
    co_await EndSession();
  } catch (const std::exception& e) {
    opts_.error_log(fmt::format("ending session of {} failed: {}", info_.remote_addr, e.what()));
  }
  closed_ = true;
  boost::system::error_code ec;
  sock_.close(ec);
  watchdog_.cancel();
}

asio::awaitable<void> Connection::Serve() {
  boost::system::error_code ec;
  auto remote = sock_.remote_endpoint(ec);
  if (ec) co_return;
  asio::ip::address addr = remote.address();
  // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d; they are IPv4 clients.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  info_.client_ip = addr.to_string();
  info_.remote_addr = addr.is_v6() ? fmt::format("[{}]:{}", info_.client_ip, remote.port())
                                   : fmt::format("{}:{}", info_.client_ip, remote.port());
  Trace("*", fmt::format("connection from {}", info_.remote_addr));
  // Beyond the session limits a client is asked to come back later, before it costs more.
  if (!srv_->Admit(info_.client_ip)) {
    Send(421, "4.7.0", "Too many connections, try again later");
    co_await Flush();
    co_return;
  }
  struct Slot {
    Server::Impl* srv;
    std::string address;
    ~Slot() { srv->Release(address); }
  } slot{srv_, info_.client_ip};
  Send(220, "", fmt::format("{} ESMTP Service Ready", opts_.hostname));

  std::string line;
  for (;;) {
    if (srv_->stopping && in_pos_ == in_.size()) {
      Send(421, "4.3.2", "Service shutting down");
      co_await Flush();
      co_return;
    }
    // Between BDAT chunks the transfer's time limit runs on.
    if (TransferExpired()) {
      co_await EndExpiredTransfer();
      co_return;
    }
    waiting_for_command_ = true;
    ReadStatus st = co_await ReadLine(line, opts_.max_line_length);
    waiting_for_command_ = false;
    switch (st) {
      case ReadStatus::kOk:
        break;
      case ReadStatus::kTooLong:
        Send(500, "5.4.0", "Too long line, closing connection");
        co_await Flush();
        co_return;
      case ReadStatus::kTimeout:
        if (TransferExpired()) {
          co_await EndExpiredTransfer();
          co_return;
        }
        Send(421, "4.4.2", "Idle timeout, closing connection");
        co_await Flush();
        co_return;
      case ReadStatus::kShutdown:
        Send(421, "4.3.2", "Service shutting down");
        co_await Flush();
        co_return;
      default:
        co_return;
    }
    std::string_view cmd = Trim(line);
    std::string_view verb_text = cmd.substr(0, cmd.find(' '));
    std::string verb = strings::Upper(verb_text);
    std::string_view arg =
        verb_text.size() < cmd.size() ? Trim(cmd.substr(verb_text.size())) : std::string_view();
    if (verb == "AUTH") {
      auto mech_end = arg.find(' ');
      Trace("C", mech_end == std::string_view::npos
                     ? std::string(cmd)
                     : fmt::format("AUTH {} <redacted>", arg.substr(0, mech_end)));
    } else {
      Trace("C", cmd);
    }

    if (verb == "HELO" || verb == "EHLO") {
      co_await HandleHelo(verb, arg);
    } else if (verb == "MAIL") {
      co_await HandleMail(arg);
    } else if (verb == "RCPT") {
      co_await HandleRcpt(arg);
    } else if (verb == "DATA") {
      if (!co_await HandleData(arg)) co_return;
    } else if (verb == "BDAT") {
      if (!co_await HandleBdat(arg)) co_return;
    } else if (verb == "RSET") {
      ResetTransaction();
      if (session_) {
        Session* s = session_.get();
        auto reset = [s]() {
          s->Reset();
          return 0;
        };
        co_await Blocking(reset);
      }
      Send(250, "2.0.0", "Flushed");
    } else if (verb == "NOOP") {
      Send(250, "2.0.0", "OK");
    } else if (verb == "VRFY") {
      Send(252, "2.5.0", "Cannot VRFY user, but will accept message");
    } else if (verb == "HELP") {
      Send(214, "2.0.0",
           "Commands: HELO EHLO MAIL RCPT DATA BDAT RSET NOOP VRFY QUIT STARTTLS AUTH");
    } else if (verb == "QUIT") {
      Send(221, "2.0.0", "Bye");
      co_await Flush();
      co_return;
    } else if (verb == "STARTTLS") {
      if (!co_await HandleStartTLS(arg)) co_return;
    } else if (verb == "AUTH") {
      if (!co_await HandleAuth(arg)) co_return;
    } else {
      Send(500, "5.5.2", "Unrecognized command");
    }
  }
}

asio::awaitable<void> Connection::HandleHelo(std::string_view verb, std::string_view arg) {
  if (arg.empty()) {
    Send(501, "5.5.4", "Domain/address argument required for " + std::string(verb));
    co_return;
  }
  if (session_) {
    // A repeated introduction resets the transaction but keeps the session (and its AUTH).
    ResetTransaction();
    Session* s = session_.get();
    auto reset = [s]() {
      s->Reset();
      return 0;
    };
    co_await Blocking(reset);
  } else {
    info_.helo = std::string(arg);
    std::shared_ptr<Backend> backend = srv_->backend;
    ConnInfo info = info_;
    auto create = [backend, info]() { return backend->NewSession(info); };
    auto created = co_await Blocking(create);
    if (!created) {
      SendHookError(created.error(), 451, "4.0.0");
      co_return;
    }
    if (!*created) {
      Send(451, "4.0.0", "internal server error");
      co_return;
    }
    session_ = std::move(*created);
  }
  if (verb == "HELO") {
    Send(250, "", opts_.hostname);
    co_return;
  }
  std::vector<std::string> ext = {"PIPELINING", "8BITMIME", "ENHANCEDSTATUSCODES", "CHUNKING"};
  if (opts_.max_message_bytes) ext.push_back(fmt::format("SIZE {}", opts_.max_message_bytes));
  if (!tls_ && opts_.tls_context && opts_.tls_context()) ext.push_back("STARTTLS");
  if (tls_ || (opts_.allow_insecure_auth && session_->InsecureAuthAllowed())) {
    Session* s = session_.get();
    auto mechanisms = [s]() { return s->AuthMechanisms(); };
    auto mechs = co_await Blocking(mechanisms);
    if (!mechs.empty()) {
      std::string line = "AUTH";
      for (const auto& m : mechs) line += " " + m;
      ext.push_back(line);
    }
  }
  std::string first = opts_.hostname + " Hello " + CleanText(arg);
  Trace("S", "250-" + first);
  out_ += "250-" + first + "\r\n";
  for (std::size_t i = 0; i < ext.size(); ++i) {
    std::string l = fmt::format("250{}{}", i + 1 == ext.size() ? ' ' : '-', ext[i]);
    Trace("S", l);
    out_ += l + "\r\n";
  }
}

asio::awaitable<void> Connection::HandleMail(std::string_view arg) {
  if (!session_) {
    Send(502, "5.5.1", "Please introduce yourself first.");
    co_return;
  }
  if (has_from_) {
    Send(503, "5.5.1", "Sender already specified");
    co_return;
  }
  if (arg.size() < 5 || !strings::EqualFold(arg.substr(0, 5), "FROM:")) {
    Send(501, "5.5.2", "Was expecting MAIL arg syntax of FROM:<address>");
    co_return;
  }
  std::string from;
  std::string_view params;
  if (!ParsePathAndParams(arg.substr(5), from, params)) {
    Send(501, "5.5.2", "Was expecting MAIL arg syntax of FROM:<address>");
    co_return;
  }
  MailOptions options;
  for (std::string_view p : SplitSpaces(params)) {
    auto eq = p.find('=');
    std::string key = strings::Upper(p.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : p.substr(eq + 1);
    if (key == "BODY") {
      std::string v = strings::Upper(value);
      if (v != "7BIT" && v != "8BITMIME") {
        Send(501, "5.5.4", "Unknown BODY value");
        co_return;
      }
      options.body = v;
    } else if (key == "AUTH") {
      options.auth = std::string(value);
    } else if (key == "SIZE") {
      if (value.empty() ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        Send(501, "5.5.4", "Invalid SIZE value");
        co_return;
      }
      // More digits than any limit can have is over every limit.
      options.size = value.size() > 19 ? std::numeric_limits<std::uint64_t>::max()
                                       : std::stoull(std::string(value));
      if (opts_.max_message_bytes && options.size > opts_.max_message_bytes) {
        Send(552, "5.3.4", "Maximum message size exceeded");
        co_return;
      }
    } else {
      Send(555, "5.5.4", "Unsupported option: " + key);
      co_return;
    }
  }
  Session* s = session_.get();
  auto mail = [s, &from, &options]() { return s->Mail(from, options); };
  auto r = co_await Blocking(mail);
  if (r) {
    SendHookError(*r, 451, "4.0.0");
    co_return;
  }
  has_from_ = true;
  Send(250, "2.1.0", "Sender OK");
}

asio::awaitable<void> Connection::HandleRcpt(std::string_view arg) {
  if (!session_) {
    Send(502, "5.5.1", "Please introduce yourself first.");
    co_return;
  }
  if (!has_from_) {
    Send(503, "5.5.1", "Missing MAIL FROM command.");
    co_return;
  }
  if (arg.size() < 3 || !strings::EqualFold(arg.substr(0, 3), "TO:")) {
    Send(501, "5.5.2", "Was expecting RCPT arg syntax of TO:<address>");
    co_return;
  }
  std::string to;
  std::string_view params;
  if (!ParsePathAndParams(arg.substr(3), to, params) || to.empty()) {
    Send(501, "5.5.2", "Was expecting RCPT arg syntax of TO:<address>");
    co_return;
  }
  if (!params.empty()) {
    std::string_view first = SplitSpaces(params).front();
    Send(555, "5.5.4", "Unsupported option: " + strings::Upper(first.substr(0, first.find('='))));
    co_return;
  }
  Session* s = session_.get();
  auto rcpt = [s, &to]() { return s->Rcpt(to); };
  auto r = co_await Blocking(rcpt);
  if (r) {
    SendHookError(*r, 451, "4.0.0");
    co_return;
  }
  ++rcpts_;
  Send(250, "2.1.5", "Recipient OK");
}

asio::awaitable<void> Connection::FinishMessage(Result<spool::Spool>& message) {
  Session* s = session_.get();
  Result<spool::Spool>* m = &message;
  auto data = [s, m]() { return s->Data(std::move(*m)); };
  auto r = co_await Blocking(data);
  if (!r) {
    Send(250, "2.0.0", "OK: queued");
  } else {
    SendHookError(*r, 554, "5.0.0", "Error: transaction failed: ");
  }
  ResetTransaction();
  auto reset = [s]() {
    s->Reset();
    return 0;
  };
  co_await Blocking(reset);
}

// Returns false when the connection is to be closed.
asio::awaitable<bool> Connection::HandleData(std::string_view arg) {
  if (!arg.empty()) {
    Send(501, "5.5.4", "DATA takes no arguments");
    co_return true;
  }
  if (!session_) {
    Send(502, "5.5.1", "Please introduce yourself first.");
    co_return true;
  }
  if (in_bdat_) {
    Send(503, "5.5.1", "DATA not allowed during message transfer");
    co_return true;
  }
  if (!has_from_ || rcpts_ == 0) {
    Send(503, "5.5.1", "Missing RCPT TO command.");
    co_return true;
  }
  Send(354, "", "Start mail input; end with <CR><LF>.<CR><LF>");
  StartTransfer();

  // Appends go to the page cache on this thread: a spool gathers lines and writes them in
  // large pieces, which costs less than handing each one to the hook pool.
  spool::Spool body = NewSpool();
  std::optional<Error> store_error;
  std::string piece;
  bool too_large = false;
  // Only CR LF . CR LF ends the message, and only a line that begins after CR LF is
  // dot-stuffed. A bare LF is data: were it taken as a line break, a "\n.\n" inside a message
  // that a relay passes on unchanged would end it early here, and what follows would be read
  // as commands, a second message forged in the relay's name.
  bool line_start = true;  // the next piece begins a line after CR LF (or the data)
  bool last_cr = false;    // the last piece ended with a CR
  for (;;) {
    const bool after_crlf = line_start;
    // Checked per piece too, as a client that keeps the buffer full never waits for a read.
    if (TransferExpired()) {
      co_await EndExpiredTransfer();
      co_return false;
    }
    bool complete = false;
    ReadStatus st = co_await ReadDataPiece(piece, &complete);
    if (st == ReadStatus::kTimeout && TransferExpired()) {
      co_await EndExpiredTransfer();
      co_return false;
    }
    if (st == ReadStatus::kTimeout) {
      Trace("C", "<message data: read timeout>");
      Result<spool::Spool> failed = Fail("read timeout");
      co_await FinishMessage(failed);
      Send(421, "4.4.2", "Timeout, closing connection");
      co_await Flush();
      co_return false;
    }
    if (st != ReadStatus::kOk) co_return false;
    // A line's CR may have come at the end of the piece before its LF.
    line_start = complete && (piece.size() >= 2 ? piece[piece.size() - 2] == '\r' : last_cr);
    last_cr = piece.back() == '\r';
    if (after_crlf && piece[0] == '.') {
      if (piece == ".\r\n") break;
      piece.erase(0, 1);
    }
    if (too_large || store_error) continue;
    if (opts_.max_message_bytes && body.size() + piece.size() > opts_.max_message_bytes) {
      too_large = true;
      body.Clear();
      continue;
    }
    if (auto s = body.Append(piece); !s) {
      store_error = s.error();
      body.Clear();
    }
  }
  Trace("C", fmt::format("<message data: {} bytes>", body.size()));
  if (too_large) {
    Send(552, "5.3.4", "Maximum message size exceeded");
    ResetTransaction();
    co_return true;
  }
  Result<spool::Spool> message = store_error ? Result<spool::Spool>(Fail(*store_error))
                                             : Result<spool::Spool>(std::move(body));
  co_await FinishMessage(message);
  co_return true;
}

asio::awaitable<bool> Connection::HandleBdat(std::string_view arg) {
  auto parts = SplitSpaces(arg);
  bool last = parts.size() == 2 && strings::EqualFold(parts[1], "LAST");
  std::uint64_t size = 0;
  bool ok =
      (parts.size() == 1 || last) && !parts[0].empty() && parts[0].size() <= 18 &&
      std::all_of(parts[0].begin(), parts[0].end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!ok) {
    // Without a valid size the chunk cannot be skipped, so the stream cannot be resynchronised.
    Send(501, "5.5.4", "Malformed BDAT command, closing connection");
    co_await Flush();
    co_return false;
  }
  size = std::stoull(std::string(parts[0]));
  int refuse_code = 0;
  std::string refuse_enh, refuse_text;
  if (!session_) {
    refuse_code = 502, refuse_enh = "5.5.1", refuse_text = "Please introduce yourself first.";
  } else if (!has_from_ || rcpts_ == 0) {
    refuse_code = 503, refuse_enh = "5.5.1", refuse_text = "Missing RCPT TO command.";
  }
  bool keep = refuse_code == 0 && !bdat_too_large_;
  if (keep && opts_.max_message_bytes && bdat_body_.size() + size > opts_.max_message_bytes) {
    bdat_too_large_ = true;
    bdat_body_.Clear();
    keep = false;
  }
  if (bdat_error_) keep = false;
  StartTransfer();
  // The chunk is read even when it is refused: it is not a command.
  std::uint64_t remaining = size;
  while (remaining > 0) {
    std::size_t avail = in_.size() - in_pos_;
    if (avail == 0) {
      if (TransferExpired()) {
        co_await EndExpiredTransfer();
        co_return false;
      }
      ReadStatus st = co_await Fill();
      if (st == ReadStatus::kTimeout && TransferExpired()) {
        co_await EndExpiredTransfer();
        co_return false;
      }
      if (st == ReadStatus::kTimeout) {
        Send(421, "4.4.2", "Timeout, closing connection");
        co_await Flush();
        co_return false;
      }
      if (st != ReadStatus::kOk) co_return false;
      continue;
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(avail, remaining));
    if (keep) {
      if (auto s = bdat_body_.Append(std::string_view(in_).substr(in_pos_, take)); !s) {
        bdat_error_ = s.error();
        bdat_body_.Clear();
        keep = false;
      }
    }
    in_pos_ += take;
    remaining -= take;
  }
  Trace("C", fmt::format("<message chunk: {} bytes{}>", size, last ? ", last" : ""));
  if (refuse_code) {
    if (!in_bdat_) transfer_deadline_ = Clock::time_point::max();
    Send(refuse_code, refuse_enh, refuse_text);
    co_return true;
  }
  in_bdat_ = true;
  if (!last) {
    Send(250, "2.0.0", fmt::format("{} octets received", size));
    co_return true;
  }
  if (bdat_too_large_) {
    Send(552, "5.3.4", "Maximum message size exceeded");
    ResetTransaction();
    co_return true;
  }
  Result<spool::Spool> message =
      bdat_error_ ? Result<spool::Spool>(Fail(*bdat_error_)) : std::move(bdat_body_);
  bdat_body_ = NewSpool();
  co_await FinishMessage(message);
  co_return true;
}

asio::awaitable<bool> Connection::HandleStartTLS(std::string_view arg) {
  if (tls_) {
    Send(503, "5.5.1", "TLS is already active");
    co_return true;
  }
  std::shared_ptr<SSL_CTX> ctx;
  if (opts_.tls_context) ctx = opts_.tls_context();
  if (!ctx) {
    Send(502, "5.5.1", "TLS not supported");
    co_return true;
  }
  if (!arg.empty()) {
    Send(501, "5.5.4", "STARTTLS takes no arguments");
    co_return true;
  }
  Send(220, "2.0.0", "Ready to start TLS");
  if (!co_await Flush()) co_return false;
  // Whatever the client pipelined after STARTTLS was sent in the clear and could have been
  // injected by a third party: it must not become part of the protected session.
  if (in_pos_ < in_.size()) {
    Trace("*", fmt::format("discarding {} bytes pipelined before the TLS handshake",
                           in_.size() - in_pos_));
  }
  in_.clear();
  in_pos_ = 0;
  co_await EndSession();
  info_.helo.clear();

  SSL* ssl = SSL_new(ctx.get());
  if (!ssl) {
    opts_.error_log(fmt::format("TLS setup for {} failed: {}", info_.remote_addr, OpenSSLError()));
    co_return false;
  }
  tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock_, ssl);
  SetDeadline(Clock::now() + opts_.read_timeout);
  boost::system::error_code ec;
  co_await tls_->async_handshake(asio::ssl::stream_base::server,
                                 asio::redirect_error(asio::use_awaitable, ec));
  ClearDeadline();
  if (ec) {
    opts_.error_log(fmt::format("TLS handshake error for {}: {}", info_.remote_addr,
                                timed_out_ ? std::string("i/o timeout") : ec.message()));
    co_return false;
  }
  SSL* h = tls_->native_handle();
  info_.tls = true;
  info_.tls_version = SSL_get_version(h);
  const char* cipher = SSL_get_cipher_name(h);
  info_.tls_cipher = cipher ? cipher : "";
  Trace("*", fmt::format("TLS established: {} {}", info_.tls_version, info_.tls_cipher));
  co_return true;
}

asio::awaitable<bool> Connection::HandleAuth(std::string_view arg) {
  if (!session_) {
    Send(502, "5.5.1", "Please introduce yourself first.");
    co_return true;
  }
  if (authenticated_) {
    Send(503, "5.5.1", "Already authenticated");
    co_return true;
  }
  if (has_from_) {
    Send(503, "5.5.1", "AUTH not permitted during a mail transaction");
    co_return true;
  }
  Session* s = session_.get();
  auto mechanisms = [s]() { return s->AuthMechanisms(); };
  auto mechs = co_await Blocking(mechanisms);
  if (mechs.empty()) {
    Send(502, "5.7.0", "Authentication not supported");
    co_return true;
  }
  if (!tls_ && !(opts_.allow_insecure_auth && s->InsecureAuthAllowed())) {
    Send(538, "5.7.11", "Encryption required for requested authentication mechanism");
    co_return true;
  }
  auto parts = SplitSpaces(arg);
  if (parts.empty() || parts.size() > 2) {
    Send(501, "5.5.4", "Syntax: AUTH mechanism [initial-response]");
    co_return true;
  }
  std::string mech = strings::Upper(parts[0]);
  bool offered = mech == "PLAIN" &&
                 std::any_of(mechs.begin(), mechs.end(),
                             [](const std::string& m) { return strings::EqualFold(m, "PLAIN"); });
  if (!offered) {
    Send(504, "5.5.4", "Unsupported authentication mechanism");
    co_return true;
  }
  std::string response;
  if (parts.size() == 2) {
    response = parts[1] == "=" ? std::string() : std::string(parts[1]);
  } else {
    Send(334, "", "");
    std::string line;
    ReadStatus st = co_await ReadLine(line, opts_.max_line_length);
    if (st == ReadStatus::kTooLong) {
      Send(500, "5.4.0", "Too long line, closing connection");
      co_await Flush();
      co_return false;
    }
    if (st != ReadStatus::kOk) co_return false;
    Trace("C", "<redacted>");
    response = std::string(Trim(line));
  }
  if (response == "*") {
    Send(501, "5.0.0", "Authentication cancelled");
    co_return true;
  }
  std::string decoded;
  if (!DecodeBase64(response, decoded)) {
    Send(501, "5.5.2", "Invalid base64 data");
    co_return true;
  }
  auto nul1 = decoded.find('\0');
  auto nul2 = nul1 == std::string::npos ? std::string::npos : decoded.find('\0', nul1 + 1);
  if (nul2 == std::string::npos || decoded.find('\0', nul2 + 1) != std::string::npos) {
    Send(501, "5.5.2", "Invalid PLAIN response");
    co_return true;
  }
  std::string identity = decoded.substr(0, nul1);
  std::string username = decoded.substr(nul1 + 1, nul2 - nul1 - 1);
  std::string password = decoded.substr(nul2 + 1);
  auto auth = [s, &identity, &username, &password]() {
    return s->AuthPlain(identity, username, password);
  };
  auto r = co_await Blocking(auth);
  OPENSSL_cleanse(password.data(), password.size());
  OPENSSL_cleanse(decoded.data(), decoded.size());
  if (r) {
    SendHookError(*r, 454, "4.7.0");
    co_return true;
  }
  authenticated_ = true;
  Send(235, "2.7.0", "Authentication succeeded");
  co_return true;
}

// ---------------------------------------------------------------------------------------------

Status Server::Impl::Listen() {
  std::lock_guard<std::mutex> lock(listen_mu);
  if (listening) return Ok();
  auto hp = SplitHostPort(opts.addr);
  if (!hp) return Fail(hp.error().Wrap("listen tcp"));
  auto port_num = static_cast<std::uint16_t>(std::stoul(hp->port));
  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (hp->host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), port_num);
    candidates.emplace_back(asio::ip::address_v4::any(), port_num);
  } else {
    auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      candidates.emplace_back(ip, port_num);
    } else {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(hp->host, hp->port, ec);
      if (ec) return Fail("listen tcp {}: {}", opts.addr, ec.message());
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
  }
  std::string last_error = "no address";
  for (const auto& ep : candidates) {
    tcp::acceptor a(io);
    a.open(ep.protocol(), ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && hp->host.empty()) a.set_option(asio::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    port = a.local_endpoint(ec).port();
    acceptor = std::move(a);
    listening = true;
    return Ok();
  }
  return Fail("listen tcp {}: {}", opts.addr, last_error);
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  // Accept errors come in streaks (out of descriptors, out of memory): the pause doubles up to
  // a second so the loop does not spin, and a streak is logged when it starts and when it ends
  // instead of with every attempt.
  constexpr std::chrono::milliseconds kFirstPause{100}, kLongestPause{1000};
  std::chrono::milliseconds pause = kFirstPause;
  std::uint64_t failures = 0;
  while (!stopping) {
    boost::system::error_code ec;
    tcp::socket sock =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (stopping) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      if (failures++ == 0) {
        opts.error_log(fmt::format("accept error: {}; retrying with pauses of up to {}ms",
                                   ec.message(), kLongestPause.count()));
      }
      asio::steady_timer t(io, pause);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    if (failures > 0) {
      opts.error_log(fmt::format("accepting again after {} failed attempts", failures));
      failures = 0;
      pause = kFirstPause;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(this, std::move(sock), ++next_id);
    conns.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
    conns.push_back(std::weak_ptr<Connection>(conn));
    asio::co_spawn(io, Connection::Start(std::move(conn)), asio::detached);
  }
}

void Server::Impl::StopOnIOThread() {
  boost::system::error_code ec;
  acceptor.close(ec);
  for (auto& w : conns) {
    if (auto c = w.lock()) c->WakeForShutdown();
  }
}

Server::Server(ServerOptions options, std::shared_ptr<Backend> backend)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(backend))) {}

Server::~Server() {
  impl_->stopping = true;
  impl_->io.stop();
  impl_->pool.join();
}

Status Server::Listen() { return impl_->Listen(); }

std::uint16_t Server::Port() const { return impl_->port; }

Status Server::Serve() {
  if (auto st = impl_->Listen(); !st) return st;
  if (impl_->stopping) return Ok();
  asio::co_spawn(impl_->io, impl_->AcceptLoop(), asio::detached);
  // A Shutdown that raced with the start above has posted its stop already or finds the loop.
  if (impl_->stopping) asio::post(impl_->io, [impl = impl_.get()] { impl->StopOnIOThread(); });
  try {
    impl_->io.run();
  } catch (const std::exception& e) {
    return Fail("smtp server stopped: {}", e.what());
  }
  return Ok();
}

Status Server::Shutdown() {
  bool was = impl_->stopping.exchange(true);
  if (!was) asio::post(impl_->io, [impl = impl_.get()] { impl->StopOnIOThread(); });
  return Ok();
}

// ---------------------------------------------------------------------------------------------

Result<std::shared_ptr<SSL_CTX>> NewServerTLSContext(const std::string& cert_file,
                                                     const std::string& key_file) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Fail("failed in creating TLS context: {}", OpenSSLError());
  if (auto st = sslcert::ApplyServerPolicy(ctx.get(), sslcert::kMinServerTLSVersion,
                                           sslcert::kServerCipherSuites);
      !st) {
    return Fail(st.error());
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1) {
    return Fail("failed in loading certificate {}: {}", cert_file, OpenSSLError());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail("failed in loading key {}: {}", key_file, OpenSSLError());
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Fail("certificate {} does not match key {}: {}", cert_file, key_file, OpenSSLError());
  }
  return ctx;
}

}  // namespace korvid::smtp
