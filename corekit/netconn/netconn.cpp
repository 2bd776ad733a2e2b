/*
 * Gives blocking calls with timeouts over a TCP connection that can switch to TLS midway, built on
 * asynchronous Asio operations. Dial resolves and connects, StartTLS may then wrap the same
 * socket, and the read and write calls use the TLS stream once it exists. Each operation goes
 * through RunWithTimeout, which drives the connection's own io_context on the calling thread.
 * Received bytes wait in one buffer that ReadLine fills and ReadExact empties before it reads from
 * the socket. A failed transfer or handshake closes the socket and records the reason, and later
 * calls are refused with it.
 */
#include "corekit/netconn/netconn.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <optional>
#include <utility>

namespace korvid::netconn {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Empties OpenSSL's per-thread error queue, oldest entry first, so that these errors do not turn
// up in the report of a later failure.
std::string OpenSSLErrorText() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

}  // namespace

bool IsIPAddress(std::string_view host) {
  error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

struct Conn::Impl {
  // The order of these members matters: sock needs io, and tls holds a reference to sock. Members
  // are destroyed in reverse, so tls goes first and io outlives both.
  asio::io_context io;
  tcp::socket sock{io};
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  // Applies to each network operation, not to a whole call: a ReadLine that needs three reads may
  // take up to three times as long.
  std::chrono::milliseconds timeout{0};
  std::string buf;  // received, not yet handed out: buf[pos..]
  std::size_t pos = 0;
  std::string broken;  // why the connection is unusable; empty while it is fine

  // Runs the asynchronous operation that `start` initiates (it passes the handler it is given)
  // until it completes or the timeout passes. On timeout the socket is closed, which ends the
  // operation, and the connection is broken.
  template <typename Start>
  error_code RunWithTimeout(Start&& start, std::size_t* transferred = nullptr) {
    // Still empty after the run means that the handler has not been called, which is how a timeout
    // is recognised.
    std::optional<error_code> result;
    start([&](const error_code& ec, std::size_t n = 0) {
      result = ec;
      if (transferred) *transferred = n;
    });
    // An io_context that has run out of work stays stopped, and without restart the next run would
    // return at once.
    io.restart();
    io.run_for(timeout);
    if (result) return *result;
    // Closing the socket cancels the operation, and the second run lets its handler finish. The
    // handler refers to result and transferred on the stack, and the operation may use the
    // caller's buffer, so returning earlier would leave them dangling.
    error_code ignored;
    sock.close(ignored);
    io.restart();
    io.run();
    return asio::error::timed_out;
  }

  Status Fail(std::string_view step, const error_code& ec) {
    std::string why;
    if (ec == asio::error::timed_out) {
      why = "timed out";
    } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      why = "connection closed by the server";
    } else {
      why = ec.message();
    }
    broken = fmt::format("{}: {}", step, why);
    error_code ignored;
    sock.close(ignored);
    return korvid::Fail(broken);
  }

  Status Usable() const {
    if (!broken.empty())
      return korvid::Fail("connection is closed after an earlier failure ({})", broken);
    return Ok();
  }

  Status ReadSome(char* data, std::size_t size, std::size_t* n) {
    error_code ec;
    if (tls) {
      ec = RunWithTimeout(
          [&](auto h) { tls->async_read_some(asio::buffer(data, size), std::move(h)); }, n);
    } else {
      ec = RunWithTimeout(
          [&](auto h) { sock.async_read_some(asio::buffer(data, size), std::move(h)); }, n);
    }
    if (ec) return Fail("reading", ec);
    return Ok();
  }

  // Appends one read of up to kChunk bytes to buf, first dropping bytes already handed out. A
  // fully consumed buffer is just cleared. Otherwise the rest is moved to the front only when pos
  // exceeds 65536, so that short lines do not cause a move each time: with pos 70000 of 80000,
  // 10000 bytes move.
  Status Fill() {
    if (pos > 0 && pos == buf.size()) {
      buf.clear();
      pos = 0;
    } else if (pos > kChunk) {
      buf.erase(0, pos);
      pos = 0;
    }
    const std::size_t old = buf.size();
    buf.resize(old + kChunk);
    std::size_t n = 0;
    auto st = ReadSome(buf.data() + old, kChunk, &n);
    // Cuts off the unused part of the space added for the read; after a failure buf is back at its
    // old size.
    buf.resize(old + (st ? n : 0));
    return st;
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() { Close(); }

// The lookup and the connection attempt each get the full timeout, so a host name with a 5 s
// timeout can take about 10 s. An IP address skips the lookup.
Result<std::unique_ptr<Conn>> Dial(const std::string& host, std::uint16_t port,
                                   std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) return Fail("connect timeout must be positive");
  const std::string addr = fmt::format("{}:{}", host, port);
  try {
    auto impl = std::make_unique<Conn::Impl>();
    impl->timeout = timeout;
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      endpoints.emplace_back(ip, port);
    } else {
      tcp::resolver resolver(impl->io);
      tcp::resolver::results_type results;
      std::optional<error_code> done;
      resolver.async_resolve(host, std::to_string(port),
                             [&](const error_code& e, tcp::resolver::results_type r) {
                               done = e;
                               results = std::move(r);
                             });
      impl->io.run_for(timeout);
      // The handler writes to done and results on this stack frame, so the cancelled lookup is run
      // to its end before returning.
      if (!done) {
        resolver.cancel();
        impl->io.restart();
        impl->io.run();
        return Fail("looking up {}: timed out", host);
      }
      if (*done) return Fail("looking up {}: {}", host, done->message());
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    // Tries the endpoints in order, with one timeout for all of them together. The inner lambda
    // drops the endpoint argument, which RunWithTimeout's handler does not take.
    ec = impl->RunWithTimeout([&](auto h) {
      asio::async_connect(
          impl->sock, endpoints,
          [h = std::move(h)](const error_code& e, const tcp::endpoint&) mutable { h(e, 0); });
    });
    if (ec) {
      return Fail("connecting to {}: {}", addr,
                  ec == asio::error::timed_out ? std::string("timed out") : ec.message());
    }
    // The result is not checked: the connection works without no_delay too, and small writes may
    // then just be held back for a while.
    impl->sock.set_option(tcp::no_delay(true), ec);
    return std::unique_ptr<Conn>(new Conn(std::move(impl)));
  } catch (const std::exception& e) {
    return Fail("connecting to {}: {}", addr, e.what());
  }
}

Status Conn::StartTLS(const TLSOptions& options) {
  Impl& m = *impl_;
  if (auto st = m.Usable(); !st) return st;
  if (m.tls) return Fail("TLS is already active");
  // Bytes received before the handshake were not protected by TLS, yet the read calls would hand
  // them out as if they had come through it. The connection is closed instead.
  if (m.pos < m.buf.size()) {
    const std::size_t n = m.buf.size() - m.pos;
    m.broken = fmt::format("{} bytes arrived in the clear before the TLS handshake", n);
    error_code ignored;
    m.sock.close(ignored);
    return Fail("refusing TLS: {}", m.broken);
  }
  // SSL_new takes its own reference to the context, so it can be released here when the function
  // returns.
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail("TLS setup: {}", OpenSSLErrorText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (options.verify) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return Fail("TLS setup: loading the system's trust store: {}", OpenSSLErrorText());
    }
    // The named file adds to the system's trust store and does not replace it.
    if (!options.ca_file.empty() &&
        SSL_CTX_load_verify_locations(ctx.get(), options.ca_file.c_str(), nullptr) != 1) {
      return Fail("TLS setup: loading {}: {}", options.ca_file, OpenSSLErrorText());
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  SSL* ssl = SSL_new(ctx.get());
  if (!ssl) return Fail("TLS setup: {}", OpenSSLErrorText());
  try {
    // The stream owns `ssl` from here on.
    m.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(m.sock, ssl);
  } catch (const std::exception& e) {
    SSL_free(ssl);
    return Fail("TLS setup: {}", e.what());
  }
  const std::string& name = options.server_name;
  bool ok = true;
  // An IP address is matched against the certificate's address entries and not sent as SNI, which
  // carries host names. A host name is sent as SNI even when verification is off.
  if (IsIPAddress(name)) {
    if (options.verify) ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  } else if (!name.empty()) {
    ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
    if (ok && options.verify) {
      // Refuses wildcards that cover part of a label, such as "w*.example.com"; "*.example.com"
      // still matches.
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set1_host(ssl, name.c_str()) == 1;
    }
  } else if (options.verify) {
    return Fail("TLS setup: no server name to verify the certificate against");
  }
  if (ok && !options.alpn.empty()) {
    std::string wire;
    // ALPN wants each name preceded by its length in one byte, hence the limit of 255: "h2"
    // becomes the byte 2 followed by "h2".
    for (const auto& p : options.alpn) {
      if (p.empty() || p.size() > 255) return Fail("TLS setup: invalid ALPN protocol name");
      wire += static_cast<char>(p.size());
      wire += p;
    }
    // Unlike the rest of OpenSSL, 0 means success here.
    ok = SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                             static_cast<unsigned>(wire.size())) == 0;
  }
  if (!ok) return Fail("TLS setup: {}", OpenSSLErrorText());

  error_code ec = m.RunWithTimeout([&](auto h) {
    m.tls->async_handshake(asio::ssl::stream_base::client,
                           [h = std::move(h)](const error_code& e) mutable { h(e, 0); });
  });
  if (ec) {
    std::string step = "TLS handshake";
    // The handshake error alone says little about a rejected certificate, so the verification
    // result is added to the step name.
    const long verify = SSL_get_verify_result(ssl);
    if (options.verify && verify != X509_V_OK) {
      step += fmt::format(" (certificate of {}: {})", name, X509_verify_cert_error_string(verify));
    }
    // Keeps this handshake's errors out of the next OpenSSL error text on this thread.
    ERR_clear_error();
    return m.Fail(step, ec);
  }
  return Ok();
}

Status Conn::Write(std::string_view data) {
  Impl& m = *impl_;
  if (auto st = m.Usable(); !st) return st;
  while (!data.empty()) {
    // Each piece gets its own timeout, so a large write goes on as long as every 64 KiB gets
    // through in time. 200 KiB goes out in four pieces, the last of 8 KiB.
    const auto piece = asio::buffer(data.data(), std::min(data.size(), kChunk));
    std::size_t n = 0;
    error_code ec;
    if (m.tls) {
      ec = m.RunWithTimeout([&](auto h) { asio::async_write(*m.tls, piece, std::move(h)); }, &n);
    } else {
      ec = m.RunWithTimeout([&](auto h) { asio::async_write(m.sock, piece, std::move(h)); }, &n);
    }
    if (ec) return m.Fail("writing", ec);
    data.remove_prefix(n);
  }
  return Ok();
}

// Returns the line without its LF or CR LF. `max` counts the line feed: with max 10 it may be at
// index 9 at the latest, and ten pending bytes without one break the connection.
Result<std::string> Conn::ReadLine(std::size_t max) {
  Impl& m = *impl_;
  if (auto st = m.Usable(); !st) return std::unexpected(st.error());
  std::size_t scanned = 0;  // bytes of the pending data already searched for LF
  while (true) {
    const std::string_view pending = std::string_view(m.buf).substr(m.pos);
    const std::size_t lf = pending.find('\n', scanned);
    if (lf != std::string_view::npos && lf < max) {
      std::string_view line = pending.substr(0, lf);
      if (line.ends_with('\r')) line.remove_suffix(1);
      std::string out(line);
      m.pos += lf + 1;
      return out;
    }
    if (pending.size() >= max) {
      m.broken = std::string(kLineTooLong);
      error_code ignored;
      m.sock.close(ignored);
      return Fail(std::string(kLineTooLong));
    }
    // Fill may move the pending bytes within buf but keeps their order, so this offset stays
    // valid. The view does not, and is rebuilt at the top of the loop.
    scanned = pending.size();
    if (auto st = m.Fill(); !st) return std::unexpected(st.error());
  }
}

// Appends exactly n bytes to out, buffered ones first: for n = 100 with 30 buffered, 70 are read
// straight into out, without passing through buf. On failure out keeps the bytes that did arrive.
Status Conn::ReadExact(std::size_t n, std::string& out) {
  Impl& m = *impl_;
  if (auto st = m.Usable(); !st) return st;
  const std::size_t have = std::min(n, m.buf.size() - m.pos);
  out.append(m.buf, m.pos, have);
  m.pos += have;
  n -= have;
  std::size_t at = out.size();
  out.resize(at + n);
  while (n > 0) {
    std::size_t got = 0;
    if (auto st = m.ReadSome(out.data() + at, std::min(n, kChunk), &got); !st) {
      // Removes the part of the enlarged string that no data has reached.
      out.resize(at);
      return st;
    }
    at += got;
    n -= got;
  }
  return Ok();
}

std::size_t Conn::Buffered() const { return impl_->buf.size() - impl_->pos; }

bool Conn::IsTLS() const { return impl_->tls != nullptr; }

// Can be called repeatedly, and the destructor calls it too. An earlier failure reason is kept, so
// later calls still report the original cause.
void Conn::Close() {
  if (!impl_) return;
  error_code ignored;
  impl_->sock.close(ignored);
  if (impl_->broken.empty()) impl_->broken = "closed";
}

}  // namespace korvid::netconn
