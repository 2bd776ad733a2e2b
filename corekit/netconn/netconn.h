// A client connection to a line-based server (IMAP, POP3): TCP, TLS from the first byte or
// upgraded later (STARTTLS, STLS), and blocking calls that each end within a time limit.
//
// Every call — connecting, the TLS handshake, each read and each write of up to 64 KiB — gets
// the timeout given to Dial, so a peer that stops answering costs at most that long per call,
// never a blocked thread. A name (not an IP address) is looked up by the system resolver, whose
// own retry limits bound the lookup. Once a call has failed, the connection is broken and every
// later call fails at once.
//
//   auto c = netconn::Dial("mail.example.org", 143, 30s);
//   if (!c) return Fail(c.error());
//   auto greeting = (*c)->ReadLine(netconn::kMaxLine);
//   ... send STARTTLS, read its reply ...
//   if (auto st = (*c)->StartTLS({.server_name = "mail.example.org"}); !st) ...
//
// TLS: OpenSSL, TLS 1.2 at least. With `verify` the certificate chain must lead to a root of the
// system's store (or of `ca_file`) and the certificate must name `server_name`: a DNS name is
// matched against the certificate's names and sent as SNI, an IP address against its IP
// addresses (and not sent). StartTLS refuses to start while bytes read in the clear are still
// waiting: a server that pipelined data after its STARTTLS answer (or someone who injected it)
// must not have it taken as part of the protected stream.
//
// Errors are lower-case sentences naming the step ("connecting to 127.0.0.1:143: Connection
// refused", "reading: timed out", "TLS handshake: certificate verify failed: ..."), except
// kLineTooLong, which callers tell apart as a protocol fault of the peer.
//
// Thread-safety: a Conn is used by one thread at a time. The networking library stays inside
// the .cpp file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"

namespace korvid::netconn {

// ReadLine's error when no line end arrives within its limit.
inline constexpr std::string_view kLineTooLong = "line too long";

struct TLSOptions {
  // The name the certificate must carry, and the SNI name when it is not an IP address.
  std::string server_name{};
  bool verify = true;
  // A PEM file of roots trusted in addition to the system's store; empty: the store alone.
  std::string ca_file{};
  // Application protocols offered by ALPN ("imap"); empty: no ALPN.
  std::vector<std::string> alpn{};
};

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs the TLS client handshake over the connection (at once for TLS from the first byte, or
  // after the server accepted STARTTLS).
  Status StartTLS(const TLSOptions& options);

  Status Write(std::string_view data);

  // The next line, without its line end (LF or CR LF). kLineTooLong when `max` bytes have
  // arrived without a line end.
  Result<std::string> ReadLine(std::size_t max);

  // Exactly `n` more bytes, appended to `out`.
  Status ReadExact(std::size_t n, std::string& out);

  // Bytes received and not yet handed out.
  std::size_t Buffered() const;
  bool IsTLS() const;

  // Closes the socket; later calls fail. Safe to call more than once.
  void Close();

 private:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  friend Result<std::unique_ptr<Conn>> Dial(const std::string&, std::uint16_t,
                                            std::chrono::milliseconds);
  std::unique_ptr<Impl> impl_;
};

// Connects to `host` (a name or an IP address) and `port`. `timeout` limits this and every
// later call on the connection; it must be positive.
Result<std::unique_ptr<Conn>> Dial(const std::string& host, std::uint16_t port,
                                   std::chrono::milliseconds timeout);

// True when `host` is an IPv4 or IPv6 address rather than a name.
bool IsIPAddress(std::string_view host);

}  // namespace korvid::netconn
