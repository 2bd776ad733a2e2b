// The HTTP server on Boost.Asio coroutines, with Boost.Beast's request parser.
//
// One I/O thread (the caller of Run) runs the io_context: the acceptor and one coroutine per
// connection. A connection's state, and the server's list of connections, are touched only on
// that thread, so they need no lock. Handlers, body producers, event-stream producers and file
// reads run on a separate worker pool; the connection's coroutine is suspended meanwhile and
// resumes on the I/O thread, so a slow handler never stalls another connection, and a waiting
// event stream holds only its coroutine frame and a timer, never a thread.
//
// Beast parses requests (head and body, chunked or not); responses are formatted here, since
// they need none of Beast's body machinery and the same code then serves plain and TLS streams.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "cmd/korvidd/web/http/http.h"
#include "corekit/strings.h"

namespace korvid::web::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace {

// The whole request head (request line and header fields) may take this much.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// The read buffer: a head at its limit, plus room for what follows it.
constexpr std::size_t kReadBufferMax = kHeaderLimit + 64 * 1024;
// The size of the reads of a request body and of the pieces of a file sent.
constexpr std::size_t kBodyRead = 64 * 1024;
constexpr std::size_t kFilePiece = 64 * 1024;
// After an error answer sent while the client may still be sending a body, the connection reads
// and discards for this long (or this much) before it closes: closing with unread data makes the
// kernel send a reset, which may destroy the answer before the client has read it.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 1 << 20;
// The time a TLS close (close_notify) may take before the socket is closed anyway.
constexpr std::chrono::milliseconds kTLSCloseTime{1000};
// The shortest interval between two calls of an event stream's producer.
constexpr std::chrono::milliseconds kMinStreamInterval{10};

void DefaultErrorLog(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("web/http {} {}\n", stamp, message);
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

// An IMF-fixdate (RFC 9110 section 5.6.7), independent of the locale.
std::string HttpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view Reason(int status) {
  if (status == 413) return "Request Entity Too Large";
  auto r = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  if (r.empty() || r.front() == '<') return "Unknown";
  return {r.data(), r.size()};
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

// A request and its response, shared between the connection and the worker that runs the
// handler: whichever finishes last frees them, so a worker still running when the server is
// forced down never writes into freed memory.
struct Exchange {
  explicit Exchange(Request::Init init) : request(std::move(init)) {}
  Request request;
  Response response;
};

// How a response body is delimited on the wire.
enum class Framing { kLength, kChunked, kClose };

}  // namespace

// ---------------------------------------------------------------------------------------------

class Connection;

// The server's state, shared by its connections.
struct ServerCore {
  ServerCore(ServerOptions o, Handler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        io(1),
        acceptor(io),
        pool(opts.workers ? opts.workers
                          : std::max(8u, 4 * std::max(1u, std::thread::hardware_concurrency()))) {
    if (!opts.error_log) opts.error_log = DefaultErrorLog;
  }

  Status Listen();
  asio::awaitable<void> AcceptLoop();
  // On the I/O thread: stops accepting and ends what is not answering a request.
  void StopOnIOThread();
  // On the I/O thread: closes every connection and stops the loop.
  void ForceStopOnIOThread();

  ServerOptions opts;
  Handler handler;
  // Live connections; I/O thread only. Declared before the io_context, whose destruction may
  // destroy the last connections.
  std::list<Connection*> conns;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::thread_pool pool;  // handlers, producers, file reads

  std::mutex listen_mu;  // guards the acceptor until Run starts the I/O thread
  std::atomic<bool> listening{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint16_t> port{0};

  enum class RunState { kNotStarted, kRunning, kDone };
  std::mutex run_mu;  // guards run_state
  std::condition_variable run_cv;
  RunState run_state = RunState::kNotStarted;
};

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

// One client connection, served by the coroutine Serve; lives while that coroutine, its timer or
// a read it started is pending. Touched only on the I/O thread, apart from the request and
// response that a worker fills while the coroutine waits for it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore* srv, tcp::socket sock)
      : srv_(srv), opts_(srv->opts), sock_(std::move(sock)), timer_(srv->io), in_(kReadBufferMax) {
    srv_->conns.push_front(this);
    registered_ = srv_->conns.begin();
  }
  ~Connection() { srv_->conns.erase(registered_); }

  static asio::awaitable<void> Start(std::shared_ptr<Connection> self);
  // Shutdown: a connection that is not answering a request is closed, an event stream ends.
  void OnShutdown();
  void ForceClose() { CloseSocket(); }

 private:
  enum class State { kHandshake, kIdle, kHead, kBody, kHandler, kWriting, kStream };

  asio::awaitable<void> Serve();
  // Reads, answers and writes one request; false when the connection is to be closed.
  asio::awaitable<bool> ServeOne(bool first);
  // Writes the response of `ex`; false when the connection is to be closed.
  asio::awaitable<bool> WriteResponse(Exchange& ex, int version, bool keep_alive, bool head);
  asio::awaitable<bool> WriteFile(Exchange& ex, std::string& head, bool send_body, bool keep);
  asio::awaitable<bool> WriteProducer(Exchange& ex, Framing framing);
  asio::awaitable<void> RunEventStream(Exchange& ex, Framing framing);
  // A short plain-text answer to a request that never reached the handler, then the close.
  asio::awaitable<void> RefuseAndClose(int status, bool linger);
  asio::awaitable<void> Linger();
  asio::awaitable<void> CloseTLS();

  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buf, ErrorCode& ec);
  asio::awaitable<void> Write(const std::vector<asio::const_buffer>& bufs, ErrorCode& ec);
  asio::awaitable<bool> WriteChunk(std::string_view data, Framing framing);
  void WatchPeer();

  // Runs `f` on the worker pool and resumes the calling coroutine on the I/O thread with its
  // result. `f` is copied; callers pass a named closure because g++ 12 destroys non-trivial
  // temporaries of a co_await expression twice. The work guard keeps Run from returning while
  // a connection waits for a worker.
  template <typename F>
  auto OnWorkers(F& f) {
    using R = std::invoke_result_t<F&>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
        [srv = srv_](auto handler, F fn) {
          auto ex = asio::get_associated_executor(handler);
          auto work = asio::make_work_guard(srv->io);
          asio::post(srv->pool, [handler = std::move(handler), fn = std::move(fn), ex,
                                 work = std::move(work)]() mutable {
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
            work.reset();
          });
        },
        asio::use_awaitable, f);
  }

  // The deadline of the I/O under way: when it passes, the socket is closed, which ends every
  // pending operation. The timer is re-armed only when a deadline moves earlier; a later one is
  // picked up when the armed wait expires.
  void SetDeadline(Clock::duration d) {
    deadline_ = Clock::now() + d;
    if (deadline_ < armed_) Arm();
  }
  void ClearDeadline() { deadline_ = Clock::time_point::max(); }
  void Arm() {
    armed_ = deadline_;
    timer_.expires_at(armed_);
    timer_.async_wait([self = shared_from_this()](ErrorCode ec) { self->OnTimer(ec); });
  }
  void OnTimer(ErrorCode ec) {
    if (ec == asio::error::operation_aborted) return;  // re-armed or closed
    armed_ = Clock::time_point::max();
    if (closed_) return;
    if (deadline_ <= Clock::now()) {
      timed_out_ = true;
      CloseSocket();
    } else if (deadline_ != Clock::time_point::max()) {
      Arm();
    }
  }
  void CloseSocket() {
    ErrorCode ignored;
    sock_.close(ignored);
  }

  ServerCore* srv_;
  const ServerOptions& opts_;
  std::list<Connection*>::iterator registered_;
  tcp::socket sock_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  bool timed_out_ = false;
  bool closed_ = false;
  State state_ = State::kHandshake;
  std::string client_ip_;
  std::string request_line_;  // "GET /path" for log lines; never the query (it may hold a token)
  boost::beast::flat_buffer in_;

  // While an event stream runs: its interval timer, and whether the client has gone.
  asio::steady_timer* stream_timer_ = nullptr;
  bool peer_gone_ = false;
  char watch_buf_[64];
};

asio::awaitable<void> Connection::Start(std::shared_ptr<Connection> self) {
  try {
    co_await self->Serve();
  } catch (const std::exception& e) {
    self->opts_.error_log(fmt::format("connection from {} failed: {}", self->client_ip_, e.what()));
  }
  self->closed_ = true;
  self->CloseSocket();
  self->timer_.cancel();
}

void Connection::OnShutdown() {
  switch (state_) {
    case State::kHandshake:
    case State::kIdle:
    case State::kHead:
    case State::kBody:
      CloseSocket();
      break;
    case State::kStream:
      if (stream_timer_) stream_timer_->cancel();
      break;
    case State::kHandler:
    case State::kWriting:
      break;  // the response is written, then the connection closes
  }
}

asio::awaitable<std::size_t> Connection::ReadSome(asio::mutable_buffer buf, ErrorCode& ec) {
  if (tls_) {
    co_return co_await tls_->async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return co_await sock_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
}

// Every write must make progress within idle_timeout: a client that stops reading a response
// is cut off like one that stops sending.
asio::awaitable<void> Connection::Write(const std::vector<asio::const_buffer>& bufs,
                                        ErrorCode& ec) {
  SetDeadline(opts_.idle_timeout);
  if (tls_) {
    co_await asio::async_write(*tls_, bufs, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await asio::async_write(sock_, bufs, asio::redirect_error(asio::use_awaitable, ec));
  }
  ClearDeadline();
}

asio::awaitable<bool> Connection::WriteChunk(std::string_view data, Framing framing) {
  if (data.empty()) co_return true;
  ErrorCode ec;
  if (framing == Framing::kChunked) {
    std::string size = fmt::format("{:x}\r\n", data.size());
    std::vector<asio::const_buffer> bufs{asio::buffer(size), asio::buffer(data),
                                         asio::buffer("\r\n", 2)};
    co_await Write(bufs, ec);
  } else {
    std::vector<asio::const_buffer> bufs{asio::buffer(data)};
    co_await Write(bufs, ec);
  }
  co_return !ec;
}

asio::awaitable<void> Connection::Serve() {
  ErrorCode ec;
  auto remote = sock_.remote_endpoint(ec);
  if (ec) co_return;
  asio::ip::address addr = remote.address();
  // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d; they are IPv4 clients.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  client_ip_ = addr.to_string();
  if (srv_->stopping) co_return;

  if (opts_.tls) {
    SSL* ssl = SSL_new(opts_.tls.get());
    if (!ssl) {
      opts_.error_log(fmt::format("TLS setup for {} failed: {}", client_ip_, OpenSSLError()));
      co_return;
    }
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock_, ssl);  // owns ssl
    SetDeadline(opts_.header_timeout);
    co_await tls_->async_handshake(asio::ssl::stream_base::server,
                                   asio::redirect_error(asio::use_awaitable, ec));
    ClearDeadline();
    if (ec) {
      if (!srv_->stopping) {
        opts_.error_log(fmt::format("TLS handshake with {} failed: {}", client_ip_,
                                    timed_out_ ? std::string("i/o timeout") : ec.message()));
      }
      co_return;
    }
    if (opts_.close_after_handshake && opts_.close_after_handshake(tls_->native_handle())) {
      co_return;
    }
  }

  bool first = true;
  while (co_await ServeOne(first)) first = false;
}

asio::awaitable<bool> Connection::ServeOne(bool first) {
  state_ = State::kIdle;
  if (srv_->stopping) co_return false;
  // An idle connection keeps no read buffer of any size.
  if (in_.size() == 0) in_.shrink_to_fit();
  request_line_.clear();

  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // counted below, against a limit of our own

  // The idle time runs until the first byte of the next request; from there the whole head must
  // arrive within header_timeout.
  if (in_.size() > 0 || first) {
    state_ = in_.size() > 0 ? State::kHead : State::kIdle;
    SetDeadline(opts_.header_timeout);
  } else {
    SetDeadline(opts_.idle_timeout);
  }
  ErrorCode ec;
  for (;;) {
    if (in_.size() > 0) {
      std::size_t used = parser.put(in_.data(), ec);
      in_.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
      } else if (ec) {
        ClearDeadline();
        co_await RefuseAndClose(ec == bhttp::error::header_limit ? 431 : 400, false);
        co_return false;
      }
      if (parser.is_header_done()) break;
    }
    std::size_t room = std::min<std::size_t>(
        std::max<std::size_t>(512, in_.capacity() - in_.size()), in_.max_size() - in_.size());
    if (room == 0) {
      ClearDeadline();
      co_await RefuseAndClose(431, false);
      co_return false;
    }
    std::size_t n = co_await ReadSome(in_.prepare(std::min<std::size_t>(room, 16 * 1024)), ec);
    in_.commit(n);
    if (n > 0 && state_ == State::kIdle) {
      state_ = State::kHead;
      if (!first) SetDeadline(opts_.header_timeout);
    }
    if (ec) co_return false;  // closed, timed out or reset: nothing to answer
  }
  ClearDeadline();

  auto& msg = parser.get();
  const int version = static_cast<int>(msg.version());
  const bool keep_alive = parser.keep_alive();
  std::string method(msg.method_string());
  std::string target(msg.target());
  request_line_ = fmt::format("{} {}", method, target.substr(0, target.find_first_of("?#")));
  Request::Init init;
  init.method = strings::Upper(method);
  init.target = std::move(target);
  init.client_ip = client_ip_;
  init.tls = tls_ != nullptr;
  init.body = spool::Spool(opts_.spool_dir);
  for (const auto& f : msg) init.headers.emplace_back(f.name_string(), f.value());

  if (!parser.is_done()) {
    if (auto len = parser.content_length(); len && *len > opts_.body_limit) {
      co_await RefuseAndClose(413, true);
      co_return false;
    }
    state_ = State::kBody;
    SetDeadline(opts_.body_timeout);
    // The client waits for this before it sends the body (curl does for large bodies).
    if (version >= 11 &&
        strings::EqualFold(strings::Trim(msg[bhttp::field::expect]), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      std::vector<asio::const_buffer> bufs{asio::buffer(kContinue)};
      co_await Write(bufs, ec);
      if (ec) co_return false;
      SetDeadline(opts_.body_timeout);
    }
    std::string piece(kBodyRead, '\0');
    std::uint64_t total = 0;
    while (!parser.is_done()) {
      auto& body = parser.get().body();
      body.data = piece.data();
      body.size = piece.size();
      std::size_t used = 0;
      ec = {};
      if (in_.size() > 0) {
        used = parser.put(in_.data(), ec);
        in_.consume(used);
      } else {
        ec = bhttp::error::need_more;
      }
      std::size_t got = piece.size() - body.size;
      if (got > 0) {
        total += got;
        if (total > opts_.body_limit) {
          ClearDeadline();
          co_await RefuseAndClose(413, true);
          co_return false;
        }
        if (auto st = init.body.Append(std::string_view(piece.data(), got)); !st) {
          opts_.error_log(fmt::format("request body of {} from {} could not be spooled: {}",
                                      request_line_, client_ip_, st.error()));
          ClearDeadline();
          co_await RefuseAndClose(500, true);
          co_return false;
        }
      }
      if (ec == bhttp::error::need_buffer) continue;
      if (ec && ec != bhttp::error::need_more) {
        ClearDeadline();
        co_await RefuseAndClose(400, true);
        co_return false;
      }
      if (parser.is_done() || (!ec && (used > 0 || got > 0))) continue;
      std::size_t room = std::min(kBodyRead, in_.max_size() - in_.size());
      if (room == 0) {  // a chunk header that never ends
        ClearDeadline();
        co_await RefuseAndClose(400, true);
        co_return false;
      }
      std::size_t n = co_await ReadSome(in_.prepare(room), ec);
      in_.commit(n);
      if (ec) {
        if (ec != asio::error::operation_aborted || !srv_->stopping) {
          opts_.error_log(fmt::format("request body of {} from {} cut off after {} bytes: {}",
                                      request_line_, client_ip_, total,
                                      timed_out_ ? std::string("i/o timeout") : ec.message()));
        }
        co_return false;
      }
    }
    ClearDeadline();
    piece = std::string();
  }
  // The body buffer grew for the body; an idle connection gives it back (see above).
  if (in_.size() == 0) in_.shrink_to_fit();

  state_ = State::kHandler;
  auto ex = std::make_shared<Exchange>(std::move(init));
  const bool head = ex->request.method() == "HEAD";
  auto call = [ex, srv = srv_]() -> std::string {
    try {
      srv->handler(ex->request, ex->response);
      return {};
    } catch (const std::exception& e) {
      return e.what()[0] ? std::string(e.what()) : std::string("exception");
    } catch (...) {
      return "unknown exception";
    }
  };
  std::string failure = co_await OnWorkers(call);
  if (!failure.empty()) {
    opts_.error_log(
        fmt::format("handler of {} from {} failed: {}", request_line_, client_ip_, failure));
    ex->response = Response();
    ex->response.SetStatus(500);
    ex->response.Send("Internal Server Error\n", "text/plain; charset=utf-8");
  }
  state_ = State::kWriting;
  bool keep = co_await WriteResponse(*ex, version, keep_alive, head);
  co_return keep && !srv_->stopping;
}

asio::awaitable<bool> Connection::WriteResponse(Exchange& ex, int version, bool keep_alive,
                                                bool head) {
  Response& res = ex.response;
  int status = res.status();
  if (status < 100 || status > 999) status = 500;
  const bool no_body = status < 200 || status == 204 || status == 304;
  bool keep = keep_alive && !srv_->stopping;
  if (auto c = res.Header("Connection"); c && strings::EqualFold(strings::Trim(*c), "close")) {
    keep = false;
  }
  Response::Kind kind = res.kind();
  Framing framing = Framing::kLength;
  if (kind == Response::Kind::kProducer || kind == Response::Kind::kEventStream) {
    framing = version >= 11 ? Framing::kChunked : Framing::kClose;
    if (framing == Framing::kClose || kind == Response::Kind::kEventStream) keep = false;
  }

  std::string head_text = fmt::format("HTTP/1.1 {} {}\r\n", status, Reason(status));
  bool has_date = false;
  for (const auto& [name, value] : res.headers()) {
    // The framing and the connection's fate are the server's to say.
    if (strings::EqualFold(name, "Content-Length") ||
        strings::EqualFold(name, "Transfer-Encoding") || strings::EqualFold(name, "Connection")) {
      continue;
    }
    if (strings::EqualFold(name, "Date")) has_date = true;
    head_text += fmt::format("{}: {}\r\n", name, value);
  }
  if (!has_date) head_text += fmt::format("Date: {}\r\n", HttpDate(std::time(nullptr)));
  if (kind == Response::Kind::kEventStream) {
    head_text += "Connection: keep-alive\r\n";
  } else if (!keep) {
    head_text += "Connection: close\r\n";
  } else if (version < 11) {
    head_text += "Connection: keep-alive\r\n";
  }
  if (framing == Framing::kChunked && !no_body) head_text += "Transfer-Encoding: chunked\r\n";

  ErrorCode ec;
  if (kind == Response::Kind::kFile && !no_body) {
    bool ok = co_await WriteFile(ex, head_text, !head, keep);
    if (ok && !keep) co_await CloseTLS();
    co_return (ok && keep);
  }
  if (kind == Response::Kind::kBuffer || no_body) {
    if (!no_body) head_text += fmt::format("Content-Length: {}\r\n", res.body().size());
    head_text += "\r\n";
    std::vector<asio::const_buffer> bufs{asio::buffer(head_text)};
    if (!head && !no_body && kind == Response::Kind::kBuffer) {
      bufs.push_back(asio::buffer(res.body()));
    }
    co_await Write(bufs, ec);
    if (ec) co_return false;
    if (!keep) co_await CloseTLS();
    co_return keep;
  }
  head_text += "\r\n";
  std::vector<asio::const_buffer> bufs{asio::buffer(head_text)};
  co_await Write(bufs, ec);
  if (ec) co_return false;
  if (head) co_return keep;
  if (kind == Response::Kind::kProducer) {
    bool ok = co_await WriteProducer(ex, framing);
    if (ok && !keep) co_await CloseTLS();
    co_return (ok && keep);
  }
  co_await RunEventStream(ex, framing);
  co_return false;
}

// Sends the file of a response, or a 404 when it cannot be opened; false when the connection
// cannot go on (the transfer broke off).
asio::awaitable<bool> Connection::WriteFile(Exchange& ex, std::string& head, bool send_body,
                                            bool keep) {
  const std::string& path = ex.response.file_path();
  struct FileInfo {
    int fd = -1;
    std::uint64_t size = 0;
  };
  auto open_file = [&path]() {
    FileInfo info;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return info;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return info;
    }
    info.fd = fd;
    info.size = static_cast<std::uint64_t>(st.st_size);
    return info;
  };
  FileInfo file = co_await OnWorkers(open_file);
  ErrorCode ec;
  if (file.fd < 0) {
    // Nothing was sent yet: the answer becomes a plain 404.
    static constexpr std::string_view kBody = "Not Found\n";
    std::string text = fmt::format(
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: {}\r\nDate: {}\r\n{}\r\n",
        kBody.size(), HttpDate(std::time(nullptr)), keep ? "" : "Connection: close\r\n");
    std::vector<asio::const_buffer> bufs{asio::buffer(text)};
    if (send_body) bufs.push_back(asio::buffer(kBody));
    co_await Write(bufs, ec);
    co_return !ec;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{file.fd};
  head += fmt::format("Content-Length: {}\r\n\r\n", file.size);
  std::vector<asio::const_buffer> bufs{asio::buffer(head)};
  co_await Write(bufs, ec);
  if (ec) co_return false;
  if (!send_body) co_return true;
  std::string piece;
  std::uint64_t offset = 0;
  const int fd = file.fd;
  while (offset < file.size) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, file.size - offset));
    auto read = [&piece, fd, offset, want]() -> int {
      piece.resize(want);
      ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(offset));
      if (n <= 0) return n == 0 ? 0 : -errno;
      piece.resize(static_cast<std::size_t>(n));
      return static_cast<int>(n);
    };
    int n = co_await OnWorkers(read);
    if (n <= 0) {
      // The file shrank or failed under us: the length promised cannot be kept.
      opts_.error_log(fmt::format("file of {} for {} ended early at {} of {} bytes{}",
                                  request_line_, client_ip_, offset, file.size,
                                  n < 0 ? ": " + std::string(std::strerror(-n)) : ""));
      co_return false;
    }
    std::vector<asio::const_buffer> out{asio::buffer(piece)};
    co_await Write(out, ec);
    if (ec) {
      opts_.error_log(fmt::format("download of {} by {} cut off after {} bytes: {}", request_line_,
                                  client_ip_, offset, ec.message()));
      co_return false;
    }
    offset += static_cast<std::uint64_t>(n);
  }
  co_return true;
}

asio::awaitable<bool> Connection::WriteProducer(Exchange& ex, Framing framing) {
  BodyProducer* producer = &ex.response.producer();
  std::string piece;
  for (;;) {
    piece.clear();
    auto next = [producer, &piece]() -> Result<bool> {
      if (!*producer) return false;
      try {
        return (*producer)(piece);
      } catch (const std::exception& e) {
        return Fail("body producer threw: {}", e.what());
      }
    };
    Result<bool> more = co_await OnWorkers(next);
    if (!more) {
      opts_.error_log(fmt::format("response to {} from {} cut off: {}", request_line_, client_ip_,
                                  more.error()));
      co_return false;
    }
    if (!co_await WriteChunk(piece, framing)) {
      opts_.error_log(
          fmt::format("response to {} from {} cut off: write failed", request_line_, client_ip_));
      co_return false;
    }
    if (!*more) break;
  }
  if (framing != Framing::kChunked) co_return true;  // the close ends the body
  ErrorCode ec;
  std::vector<asio::const_buffer> bufs{asio::buffer("0\r\n\r\n", 5)};
  co_await Write(bufs, ec);
  co_return !ec;
}

// Keeps a read pending while an event stream runs, so that a client that goes away ends the
// stream at once instead of at the next write. Whatever the client sends meanwhile is dropped:
// the connection closes when the stream ends.
void Connection::WatchPeer() {
  auto on_read = [self = shared_from_this()](ErrorCode ec, std::size_t) {
    if (!ec && self->stream_timer_) {
      self->WatchPeer();
      return;
    }
    self->peer_gone_ = true;
    if (self->stream_timer_) self->stream_timer_->cancel();
  };
  if (tls_) {
    tls_->async_read_some(asio::buffer(watch_buf_), std::move(on_read));
  } else {
    sock_.async_read_some(asio::buffer(watch_buf_), std::move(on_read));
  }
}

asio::awaitable<void> Connection::RunEventStream(Exchange& ex, Framing framing) {
  EventStream& stream = ex.response.event_stream();
  const auto interval = std::max(stream.interval, kMinStreamInterval);
  asio::steady_timer tick(srv_->io);
  state_ = State::kStream;
  stream_timer_ = &tick;
  peer_gone_ = false;
  // Whatever the client pipelined is dropped with the connection at the end of the stream.
  in_.consume(in_.size());
  WatchPeer();
  std::string piece;
  bool failed = false;
  while (!srv_->stopping && !peer_gone_) {
    piece.clear();
    auto next = [&stream, &piece]() -> Result<bool> {
      if (!stream.next) return false;
      try {
        return stream.next(piece);
      } catch (const std::exception& e) {
        return Fail("event stream producer threw: {}", e.what());
      }
    };
    Result<bool> more = co_await OnWorkers(next);
    if (!more) {
      opts_.error_log(
          fmt::format("event stream {} to {} ended: {}", request_line_, client_ip_, more.error()));
    }
    if (peer_gone_) break;
    if (!co_await WriteChunk(piece, framing)) {
      failed = true;
      break;
    }
    if (!more || !*more) break;
    // Checked here, with no suspension before the wait starts: a shutdown or a departure that
    // came while the producer ran or the write went on found no wait to cancel.
    if (srv_->stopping || peer_gone_) break;
    tick.expires_after(interval);
    ErrorCode ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  stream_timer_ = nullptr;
  if (!failed && !peer_gone_ && framing == Framing::kChunked) {
    ErrorCode ec;
    std::vector<asio::const_buffer> bufs{asio::buffer("0\r\n\r\n", 5)};
    co_await Write(bufs, ec);
  }
  // The producer goes now, with whatever it holds, not when the connection is freed.
  stream.next = nullptr;
}

asio::awaitable<void> Connection::RefuseAndClose(int status, bool linger) {
  state_ = State::kWriting;
  std::string body = fmt::format("{}\n", Reason(status));
  std::string text = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Date: {}\r\nConnection: close\r\n\r\n{}",
      status, Reason(status), body.size(), HttpDate(std::time(nullptr)), body);
  ErrorCode ec;
  std::vector<asio::const_buffer> bufs{asio::buffer(text)};
  co_await Write(bufs, ec);
  if (ec) co_return;
  if (linger) {
    co_await Linger();
  } else {
    co_await CloseTLS();
  }
}

asio::awaitable<void> Connection::Linger() {
  ErrorCode ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  SetDeadline(kLingerTime);
  std::string sink(16 * 1024, '\0');
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    // The raw socket: what arrives is discarded, TLS or not.
    std::size_t n = co_await sock_.async_read_some(asio::buffer(sink),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
  ClearDeadline();
}

// A TLS connection says close_notify before it closes, so that a client reading to the end of
// the stream can tell the end from a cut.
asio::awaitable<void> Connection::CloseTLS() {
  if (!tls_) co_return;
  SetDeadline(kTLSCloseTime);
  ErrorCode ec;
  co_await tls_->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  ClearDeadline();
}

// ---------------------------------------------------------------------------------------------

Status ServerCore::Listen() {
  std::lock_guard<std::mutex> lock(listen_mu);
  if (listening) return Ok();
  if (opts.listen_fd >= 0) {
    // A socket bound and listening already: find its family and take it over.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(opts.listen_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return Fail("listen tcp {}: {}", opts.address, std::strerror(errno));
    }
    ErrorCode ec;
    tcp::acceptor a(io);
    a.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), opts.listen_fd, ec);
    if (ec) return Fail("listen tcp {}: {}", opts.address, ec.message());
    opts.listen_fd = -1;
    port = a.local_endpoint(ec).port();
    acceptor = std::move(a);
    listening = true;
    return Ok();
  }
  auto hp = SplitHostPort(opts.address);
  if (!hp) return Fail(hp.error().Wrap("listen tcp"));
  auto port_num = static_cast<std::uint16_t>(std::stoul(hp->port));
  ErrorCode ec;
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
      if (ec) return Fail("listen tcp {}: {}", opts.address, ec.message());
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
  return Fail("listen tcp {}: {}", opts.address, last_error);
}

asio::awaitable<void> ServerCore::AcceptLoop() {
  // Accept errors come in streaks (out of descriptors, out of memory): the pause doubles up to
  // a second so the loop does not spin, and a streak is logged when it starts and when it ends
  // instead of with every attempt.
  constexpr std::chrono::milliseconds kFirstPause{100}, kLongestPause{1000};
  std::chrono::milliseconds pause = kFirstPause;
  std::uint64_t failures = 0;
  while (!stopping) {
    ErrorCode ec;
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
    if (conns.size() >= opts.max_connections) {
      sock.close(ec);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(this, std::move(sock));
    asio::co_spawn(io, Connection::Start(std::move(conn)), asio::detached);
  }
}

void ServerCore::StopOnIOThread() {
  ErrorCode ec;
  acceptor.close(ec);
  for (Connection* c : conns) c->OnShutdown();
}

void ServerCore::ForceStopOnIOThread() {
  ErrorCode ec;
  acceptor.close(ec);
  for (Connection* c : conns) c->ForceClose();
  io.stop();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::New(ServerOptions options, Handler handler) {
  if (!handler) return Fail("http server: no handler");
  if (auto hp = SplitHostPort(options.address); !hp) return Fail(hp.error().Wrap("http server"));
  try {
    return std::unique_ptr<Server>(
        new Server(std::make_unique<Impl>(std::move(options), std::move(handler))));
  } catch (const std::exception& e) {
    return Fail("http server: {}", e.what());
  }
}

Server::~Server() {
  // A Run still going on another thread is brought down first; the workers then finish what
  // they run before the connections that wait for them are destroyed with the io_context.
  (void)Shutdown(std::chrono::milliseconds(0));
  impl_->stopping = true;
  impl_->io.stop();
  impl_->pool.join();
}

Status Server::Listen() {
  try {
    return impl_->Listen();
  } catch (const std::exception& e) {
    return Fail("listen tcp {}: {}", impl_->opts.address, e.what());
  }
}

std::uint16_t Server::Port() const { return impl_->port; }

Status Server::Run() {
  {
    std::lock_guard<std::mutex> lock(impl_->run_mu);
    if (impl_->run_state != ServerCore::RunState::kNotStarted) {
      return Fail("http server: Run called more than once");
    }
    if (impl_->stopping) {
      impl_->run_state = ServerCore::RunState::kDone;
      return Ok();
    }
    impl_->run_state = ServerCore::RunState::kRunning;
  }
  auto finish = [this] {
    {
      std::lock_guard<std::mutex> lock(impl_->run_mu);
      impl_->run_state = ServerCore::RunState::kDone;
    }
    impl_->run_cv.notify_all();
  };
  if (auto st = Listen(); !st) {
    finish();
    return st;
  }
  asio::co_spawn(impl_->io, impl_->AcceptLoop(), asio::detached);
  Status result = Ok();
  try {
    impl_->io.run();
  } catch (const std::exception& e) {
    result = Fail("http server stopped: {}", e.what());
  }
  finish();
  return result;
}

Status Server::Shutdown(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> lock(impl_->run_mu);
  bool first = !impl_->stopping.exchange(true);
  if (impl_->run_state != ServerCore::RunState::kRunning) return Ok();
  ServerCore* impl = impl_.get();
  if (first) asio::post(impl->io, [impl] { impl->StopOnIOThread(); });
  auto done = [impl] { return impl->run_state == ServerCore::RunState::kDone; };
  if (!impl->run_cv.wait_for(lock, grace, done)) {
    asio::post(impl->io, [impl] { impl->ForceStopOnIOThread(); });
    impl->run_cv.wait(lock, done);
  }
  return Ok();
}

}  // namespace korvid::web::http
