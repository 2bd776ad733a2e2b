// An ESMTP server engine: the protocol side of the SMTP listener.
//
// The engine speaks ESMTP (PIPELINING, 8BITMIME, ENHANCEDSTATUSCODES, CHUNKING, STARTTLS and
// AUTH PLAIN) on every accepted connection and hands the decisions to a Backend: one Session
// per client introduction (HELO/EHLO; a STARTTLS ends the session and the next EHLO opens a new
// one). What a hook returns decides the reply:
//
//   - no error: the command's normal success reply;
//   - an error that carries an SMTP code: that code, enhanced code and text;
//   - a plain error: 451 4.0.0 <text> from NewSession, Mail and Rcpt; 454 4.7.0 <text> from
//     AuthPlain; 554 5.0.0 "Error: transaction failed: <text>" from Data.
//
// Every connection runs concurrently. The hooks of one session are called one at a time, never
// on the thread that does network I/O, so a hook may block (database calls, parsing); hooks of
// different sessions run in parallel and must only share thread-safe state.
//
// The engine is self-contained: its header carries no networking library, so the daemon and the
// tests include it cheaply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "corekit/spool/spool.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace korvid::smtp {

// A complete SMTP reply. A code of 0 marks a plain error whose reply the engine chooses by the
// command (see above); `text` is then the error text.
struct Reply {
  int code = 0;
  std::string enhanced;  // "4.0.0"; empty for none
  std::string text;

  static Reply Plain(std::string text) { return Reply{0, "", std::move(text)}; }
  friend bool operator==(const Reply&, const Reply&) = default;
};

// The outcome of a hook: nothing for success, or the reply to give instead.
using HookResult = std::optional<Reply>;

// What a session knows about its connection. Fixed for the life of the session.
struct ConnInfo {
  std::string remote_addr;  // "ip:port", IPv6 in brackets
  std::string client_ip;    // the host part, without brackets
  std::string helo;         // the HELO/EHLO argument that opened the session
  bool tls = false;
  std::string tls_version;  // "TLSv1.2", "TLSv1.3"; empty without TLS
  std::string tls_cipher;   // OpenSSL's name of the cipher suite; empty without TLS
};

struct MailOptions {
  std::string body;        // BODY= value ("7BIT", "8BITMIME"), upper case; empty when not given
  std::string auth;        // AUTH= value, as given; empty when not given
  std::uint64_t size = 0;  // SIZE= value, the size the client announces; 0 when not given
};

// One client introduction. Hooks are called in protocol order; never concurrently.
class Session {
 public:
  virtual ~Session() = default;

  // SASL mechanisms offered to this session; empty when authentication is off.
  virtual std::vector<std::string> AuthMechanisms() = 0;
  // Whether AUTH may be offered and taken without TLS in this session (the server's
  // allow_insecure_auth must allow it as well). Called on the network thread: it must answer
  // at once.
  virtual bool InsecureAuthAllowed() const { return true; }
  // AUTH PLAIN with decoded credentials. Identity (authzid) is handed over as given.
  virtual HookResult AuthPlain(std::string_view identity, std::string_view username,
                               std::string_view password) = 0;
  virtual HookResult Mail(std::string_view from, const MailOptions& options) = 0;
  virtual HookResult Rcpt(std::string_view to) = 0;
  // The whole message after dot-unstuffing (DATA) or the concatenated chunks (BDAT), or the
  // error that stopped reading it (a line over the limit, a spool that could not be written);
  // the engine has then already consumed the rest of the message, so the connection stays
  // usable. The message comes as a spool (in memory up to ServerOptions::spool_memory_limit,
  // in an unnamed file in spool_dir beyond it), which the hook owns: read it in pieces
  // (Read, ForEachChunk) rather than as one string, as it may be as large as
  // max_message_bytes. A message over max_message_bytes never reaches this hook.
  virtual HookResult Data(Result<spool::Spool> message) = 0;
  // RSET, and the end of each mail transaction.
  virtual void Reset() = 0;
  // The session ends: QUIT, connection closed, STARTTLS or a new EHLO.
  virtual void Logout() = 0;
};

// Creates sessions. Called from many connections at once: implementations are thread-safe.
class Backend {
 public:
  virtual ~Backend() = default;
  // At the first HELO/EHLO of a connection and the first after STARTTLS. A refusal is sent as
  // the reply to that HELO/EHLO and the client stays unintroduced.
  virtual std::expected<std::unique_ptr<Session>, Reply> NewSession(const ConnInfo& conn) = 0;
};

struct ServerOptions {
  std::string addr = ":25";  // "host:port", ":port" (all interfaces), "[v6]:port"
  std::string hostname = "localhost";
  std::size_t max_line_length = 2000;  // bytes of a command line, CR included (message lines
                                       // have no limit)
  // The largest message taken, after dot-unstuffing; a larger one is read to its end, kept
  // nowhere, and refused with "552 5.3.4". Advertised in EHLO as SIZE; a MAIL FROM with a
  // larger SIZE= is refused at once. 0: no limit.
  std::size_t max_message_bytes = 0;
  // Where a message being received goes once it passes spool_memory_limit bytes (as an
  // unnamed temporary file, see corekit/spool/spool.h); empty: the system's temporary
  // directory.
  std::string spool_dir;
  std::size_t spool_memory_limit = spool::Spool::kDefaultMemoryLimit;
  std::chrono::milliseconds read_timeout = std::chrono::seconds(180);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  // The whole of one message transfer: from the 354 reply to the end of the data, or from the
  // first BDAT chunk of a transaction to its last. read_timeout alone bounds only the pause
  // between two reads, so a client sending a byte now and then could hold a session for ever.
  // On expiry the client gets "421 4.4.2" and is disconnected; nothing is handed to Data.
  // 0: no limit.
  std::chrono::milliseconds data_timeout = std::chrono::minutes(10);
  // AUTH is offered and accepted on connections without TLS.
  bool allow_insecure_auth = false;
  // Returns the TLS context for STARTTLS, asked at every EHLO (whether to offer it) and every
  // STARTTLS, so that a certificate manager can gain or switch certificates at run time. It is
  // called on the network thread and must answer at once. Unset or returning null: no STARTTLS.
  std::function<std::shared_ptr<SSL_CTX>()> tls_context;
  // Protocol trace, one call per line ("<conn id> C: ..." / "<conn id> S: ..."). AUTH
  // exchanges are redacted and message contents are summarised. Unset: no trace.
  std::function<void(std::string_view)> trace;
  // The engine's own error log (accept failures, TLS handshake failures...). Unset: standard
  // error, as "smtp/server YYYY/MM/DD hh:mm:ss <message>".
  std::function<void(std::string_view)> error_log;
  // Threads that run blocking hooks; 0 picks max(32, 4 * cores). Hooks mostly wait for the
  // disk (a commit's fsync), and every session waiting in one is another write the stores'
  // group commit can take into the same transaction, so more threads than cores pay.
  unsigned hook_threads = 0;
  // Sessions served at once, in all and per client address; a connection beyond either limit
  // is answered "421 4.7.0" and closed at once. 0: no limit.
  std::size_t max_sessions = 0;
  std::size_t max_sessions_per_address = 0;
};

// The listener. Listen() and Shutdown() may be called from any thread; Serve() blocks.
class Server {
 public:
  Server(ServerOptions options, std::shared_ptr<Backend> backend);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on options.addr. Errors name the address ("listen tcp :25: ...").
  Status Listen();
  // The bound port once Listen succeeded (useful with port 0).
  std::uint16_t Port() const;
  // Accepts and serves connections until Shutdown; returns when every connection has ended.
  // Listens first if Listen was not called.
  Status Serve();
  // Stops accepting. Idle connections get "421 4.3.2 Service shutting down" and are closed;
  // a connection inside a command or transaction finishes that command first. Returns at once;
  // Serve returns once the last connection has ended. Safe to call more than once.
  Status Shutdown();

  class Impl;  // the implementation, private to engine.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

// A TLS context for a certificate chain and key in PEM files, with the TLS policy of the SMTP
// listener (sslcert/tls_policy.h: kMinServerTLSVersion and kServerCipherSuites).
Result<std::shared_ptr<SSL_CTX>> NewServerTLSContext(const std::string& cert_file,
                                                     const std::string& key_file);

}  // namespace korvid::smtp
