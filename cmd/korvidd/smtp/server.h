// The SMTP listener of korvidd: mail servers hand it a copy of every message.
//
// Per connection it decides whether the client may talk at all (whitelist), optionally
// authenticates it (AUTH PLAIN, constant-time comparison), accepts only the archiving address
// as recipient, receives the message into a spool (memory, then an unnamed file), reads its
// header block only, decides whether it is to be archived, drops
// duplicates and puts the raw message into the SMTP queue for the indexer. Each outcome gets a
// fixed reply, a statistics counter, an SMTP event and a log line.
//
// Usage (korvidd start-up and shutdown):
//
//   auto server = smtp::NewServer(config, cert_manager, stores);   // nothing is bound yet
//   std::thread t([&] { if (auto st = (*server)->Run(); !st) { /* fatal */ } });
//   ...
//   (*server)->Shutdown();  // Run returns once every connection has ended
//
// What a session obeys comes from the settings it reads when its client introduces itself:
// the whitelist rule, authentication with its user and password, and the secure-connection
// rule. A change an administrator saves applies to the next session without a restart, and a
// certificate installed into the manager is offered from the next EHLO and served by the next
// STARTTLS.
//
// Thread-safety: Run blocks its caller; Shutdown may be called from any thread, also before
// Run or more than once. Sessions run concurrently and share only the stores, which are
// thread-safe; a session keeps the settings copy taken when its client introduced itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "corekit/error.h"
#include "corekit/logger/logger.h"
#include "internal/settings/settings.h"

namespace korvid::backends {
class CoreBackend;
class SMTPQueueBackend;
class MetadataBackend;
class EventBackend;
class StatsBackend;
}  // namespace korvid::backends
namespace korvid::sslcert {
class Manager;
}
namespace korvid::metrics {
class Counters;
}

namespace korvid::smtp {

class Server;

// How the daemon configures the listener.
struct Config {
  std::string Hostname;  // greeting and EHLO name
  std::string BindAddr;  // "host:port", ":port", "[v6]:port"
  // The settings at start, for the start-up log lines only: sessions read their own.
  bool ForceSecureConn = false;  // cleared when there is no certificate
  bool AllowedOnly = false;
  std::string CertDomain;
  bool Debug = false;  // write the protocol trace (AUTH redacted) to DebugLogWriter
  std::shared_ptr<logger::Logger> DebugLogWriter;
  std::size_t MaxSessions = 0;            // sessions at once; 0: no limit
  std::size_t MaxSessionsPerAddress = 0;  // sessions at once per client address; 0: no limit
  std::size_t MaxMessageBytes = 0;        // largest message taken; 0: no limit
  // Where messages being received go once larger than SpoolMemoryLimit (as unnamed files);
  // empty: the system's temporary directory.
  std::string SpoolDir;
  std::size_t SpoolMemoryLimit = 1 << 20;
};

// The stores a session calls, taken from the daemon's stores. Every pointer must stay valid
// until Run() has returned.
struct Stores {
  backends::CoreBackend* core = nullptr;
  backends::SMTPQueueBackend* queue = nullptr;
  backends::MetadataBackend* metadata = nullptr;
  backends::EventBackend* events = nullptr;
  backends::StatsBackend* stats = nullptr;
  std::function<Result<settings::Settings>()> settings;
  // Called after a message was put into the SMTP queue, so a sleeping reader can wake at once.
  std::function<void()> on_enqueued;
  // Where sessions and received messages are counted for /metrics; null: nowhere.
  metrics::Counters* counters = nullptr;
};

class SmtpServer;

// `certs` may be null (no TLS). Fails when the certificate manager cannot give a TLS context.
Result<std::unique_ptr<SmtpServer>> NewServer(Config config,
                                              std::shared_ptr<sslcert::Manager> certs,
                                              Stores stores);

class SmtpServer {
 public:
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  // Binds the listening address; Run does it when it was not done before. Useful with port 0.
  Status Listen();
  std::uint16_t Port() const;

  // Logs the TLS state, listens and serves until Shutdown. Errors: the listener's ("listen tcp
  // :25: Address already in use").
  Status Run();
  Status Shutdown();

 private:
  friend Result<std::unique_ptr<SmtpServer>> NewServer(Config, std::shared_ptr<sslcert::Manager>,
                                                       Stores);
  SmtpServer() = default;

  Config config_;
  std::shared_ptr<sslcert::Manager> certs_;
  std::unique_ptr<Server> server_;
};

}  // namespace korvid::smtp
