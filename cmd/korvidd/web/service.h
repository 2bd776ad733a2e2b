// The web service of korvidd: the application (pages, fragments, the API) on one listener,
// HTTPS when the certificate manager has a certificate, plain HTTP otherwise.
//
//   auto web = web::Start(config, deps);   // stores created, routes registered, listening
//   ...
//   (*web)->Shutdown();                    // stops accepting, ends event streams, waits for
//                                          // running requests
//
// Start fails with the message the daemon logs; a listener that cannot be opened or a serve
// loop that fails ends the process with status 255 (they are past the point of return).
//
// Thread-safety: Shutdown may be called from any thread, more than once.
#pragma once

#include <memory>
#include <string>

#include "cmd/korvidd/web/app/context.h"
#include "corekit/error.h"

namespace korvid::sqlutils {
class Database;
}
namespace korvid::sslcert {
class Manager;
}

namespace korvid::web {

struct Config {
  std::string bind_address;  // web_bind_address
  std::string log_target;    // "stdout", else the access log goes to http.log
  std::string home_path;     // web_home_path
  std::string default_language;
  std::string cert_domain;
  std::string https_bind_address;
  std::string log_rotate_interval;
  unsigned log_max_backups = 0;
  std::string http_log_path;
  std::string spool_dir;  // where large request bodies spill
  // An already bound listening socket to serve on (the TLS-ALPN-01 challenge listener that
  // answered during start-up), or -1.
  int listen_fd = -1;
};

// What the web service needs beyond the application's stores.
struct ServiceDeps {
  app::Deps app;  // engine, sessions, csrf and access_log are filled by Start
  sqlutils::Database* web_db = nullptr;
  std::shared_ptr<sslcert::Manager> certs;
  engine::Value hostinfo;
  std::string archiving_storage_dir;
  std::string highlight_mark_before;
  std::string highlight_mark_after;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual std::uint16_t Port() const = 0;
  virtual Status Shutdown() = 0;
};

Result<std::unique_ptr<Service>> Start(const Config& config, ServiceDeps deps);

}  // namespace korvid::web
