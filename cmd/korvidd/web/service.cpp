/*
 * Brings the web listener up and takes it down again. Start builds one WebService that owns the
 * stores, template engine, application, HTTP server and serving thread, gives the application raw
 * pointers into that object, and returns it once the listener is open. Requests then go from the
 * server's callback into App::Handle on the shared App. Most failures return an error to the
 * caller, but an access log that cannot be opened, a failed Listen and a failed Run end the
 * process.
 */
#include "cmd/korvidd/web/service.h"

#include <cstdlib>
#include <thread>
#include <utility>

#include "cmd/korvidd/web/app/access_log.h"
#include "cmd/korvidd/web/app/app.h"
#include "cmd/korvidd/web/app/queued_events.h"
#include "cmd/korvidd/web/engine/functions.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "cmd/korvidd/web/http/http.h"
#include "cmd/korvidd/web/livestats/feed.h"
#include "cmd/korvidd/web/static_files.h"
#include "cmd/korvidd/web/templates.h"
#include "corekit/logger/logger.h"
#include "corekit/sslcert/sslcert.h"

namespace korvid::web {

namespace {

// Passed to std::_Exit, which ends the process at once without running destructors or atexit
// handlers, so the serving thread may use it as well as the starting one.
constexpr int kFatal = 255;

// Members are destroyed in reverse order of declaration: server_ goes before app_, and app_ before
// the engine, stores, throttle, feed and event queue it holds pointers to. Anything new that the
// application points to belongs above app_.
class WebService final : public Service {
 public:
  ~WebService() override { (void)Shutdown(); }

  std::uint16_t Port() const override { return server_->Port(); }

  Status Shutdown() override {
    // A second or concurrent caller waits here until the first has finished, then returns the same
    // status_. As status_ is written only inside the call_once, reading it afterwards needs no
    // lock.
    std::call_once(stopped_, [this] {
      status_ = server_->Shutdown(std::chrono::seconds(5));
      // A std::thread destroyed while still joinable terminates the program, so Run must have
      // returned and been joined before the members go away.
      if (thread_.joinable()) thread_.join();
      // Every request has answered: write the events they recorded.
      if (events_) events_->Stop();
    });
    return status_;
  }

  // Set only when the caller supplied an event sink, which it wraps.
  std::unique_ptr<app::QueuedEvents> events_;
  // Set only when the caller supplied no live feed of its own.
  std::unique_ptr<livestats::LiveFeed> live_;
  std::unique_ptr<session::CsrfStore> csrf_;
  std::unique_ptr<session::KVStore> otp_steps_;
  // Held by value, and the application keeps its address, so the WebService must stay where it was
  // allocated.
  app::Throttle throttle_;
  std::unique_ptr<session::SessionStore> sessions_;
  std::unique_ptr<const engine::Engine> engine_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::once_flag stopped_;
  Status status_;
};

}  // namespace

Result<std::unique_ptr<Service>> Start(const Config& config, ServiceDeps deps) {
  auto service = std::make_unique<WebService>();

  auto csrf = session::CsrfStore::New(deps.web_db);
  if (!csrf) return Fail(csrf.error());
  service->csrf_ = std::move(*csrf);
  auto sessions = session::SessionStore::New(deps.web_db);
  if (!sessions) return Fail(sessions.error());
  service->sessions_ = std::move(*sessions);
  auto otp_steps = session::KVStore::New(deps.web_db, {.table = "otp_steps"});
  if (!otp_steps) return Fail(otp_steps.error());
  service->otp_steps_ = std::move(*otp_steps);

  // Read through deps.app, so this must come before deps.app is moved from below. The cause of a
  // failure goes to the log only; the caller gets the fixed message.
  auto current = deps.app.settings->Get();
  if (!current) {
    logger::Error("Failed in getting global settings: {}", current.error());
    return Fail("HTML template engine has not been initialized");
  }
  engine::KorvidOptions options;
  options.home_path = config.home_path;
  options.admin_emails = current->admin_emails;
  options.highlight_mark_before = deps.highlight_mark_before;
  options.highlight_mark_after = deps.highlight_mark_after;
  options.hostinfo = deps.hostinfo;
  options.archiving_storage_dir = deps.archiving_storage_dir;
  auto templates = engine::FromEmbedded(EmbeddedTemplates(), ".html");
  auto engine = engine::Engine::Create(templates, engine::KorvidRegistry(options), ".html");
  if (!engine) return Fail(engine.error());
  service->engine_ = std::move(*engine);

  auto access_log = app::OpenAccessLog({.target = config.log_target,
                                        .path = config.http_log_path,
                                        .rotate_interval = config.log_rotate_interval,
                                        .max_backups = config.log_max_backups});
  if (!access_log) {
    logger::Error("Failed in initializing http logger: {}", access_log.error());
    std::_Exit(kFatal);
  }

  // Only the app part is moved out; deps.certs is still read further down.
  app::Deps app_deps = std::move(deps.app);
  // The queue is put in front of the caller's sink and the pointer redirected to it, so the
  // application records into the queue and Shutdown can stop it after the server.
  if (app_deps.events) {
    service->events_ = std::make_unique<app::QueuedEvents>(*app_deps.events);
    app_deps.events = service->events_.get();
  }
  // The feed takes its sources from app_deps, so it has to be built before app_deps is moved into
  // the App.
  if (!app_deps.live) {
    service->live_ = std::make_unique<livestats::LiveFeed>(
        livestats::Sources{.stats = app_deps.stats,
                           .archiving_stats = app_deps.archiving_stats,
                           .smtp_queue = app_deps.smtp_queue,
                           .index = app_deps.index,
                           .now = app_deps.now});
    app_deps.live = service->live_.get();
  }
  app_deps.engine = service->engine_.get();
  app_deps.sessions = service->sessions_.get();
  app_deps.csrf = service->csrf_.get();
  app_deps.otp_steps = service->otp_steps_.get();
  app_deps.throttle = &service->throttle_;
  app_deps.static_files = EmbeddedStatic();
  app_deps.home_path = config.home_path;
  // The service keeps no shared_ptr to the manager, so the caller's own reference must outlive the
  // service.
  app_deps.certs = deps.certs.get();
  app_deps.access_log = std::move(*access_log);
  service->app_ = std::make_unique<app::App>(std::move(app_deps), handlers::AllHandlers());

  http::ServerOptions server_options;
  server_options.spool_dir = config.spool_dir;
  server_options.listen_fd = config.listen_fd;
  server_options.error_log = [](std::string_view line) {
    logger::Debug("[Web] {}", logger::EscapeControl(line));
  };
  // With a manager that has no fixed certificate, an empty cert_domain gives plain HTTP on
  // bind_address and a non-empty one gives HTTPS on https_bind_address. Without a manager it is
  // plain HTTP whatever cert_domain says.
  const bool https = deps.certs && (deps.certs->HasFixedCert() || !config.cert_domain.empty());
  if (https) {
    auto ctx = deps.certs->ListenerTLSConfig();
    if (!ctx) return Fail(ctx.error().Wrap("failed in creating web tls config"));
    // release() gives up the context and the shared_ptr takes it over, calling SSL_CTX_free when
    // the last reference goes.
    server_options.tls = std::shared_ptr<SSL_CTX>(ctx->release(), SSL_CTX_free);
    server_options.close_after_handshake = [](const SSL* ssl) {
      return sslcert::Manager::IsChallengeHandshake(ssl);
    };
    server_options.address = config.https_bind_address;
  } else {
    server_options.address = config.bind_address;
  }
  // Copied because server_options is moved into the server before the address is logged.
  const std::string address = server_options.address;
  // The callback captures this raw pointer; it stays valid because app_ is declared before server_
  // and so is destroyed after it.
  app::App* application = service->app_.get();
  auto server = http::Server::New(
      std::move(server_options),
      [application](http::Request& req, http::Response& res) { application->Handle(req, res); });
  if (!server) return Fail(server.error());
  service->server_ = std::move(*server);
  if (auto s = service->server_->Listen(); !s) {
    logger::Error("[Web] Failed in listening on {}: {}", address, s.error());
    std::_Exit(kFatal);
  }
  // Said here rather than by the serving thread: the listener is open (clients queue in its
  // backlog until Run accepts them), and the line then always comes before the daemon says it
  // is running, never after a shutdown that began at once.
  logger::Info("[Web] Listening on {}", address);
  // Started last, when everything a request can reach is in place. The raw server pointer holds
  // because Shutdown joins this thread before server_ is destroyed.
  service->thread_ = std::thread([server = service->server_.get()] {
    if (auto s = server->Run(); !s) {
      logger::Error("[Web] Failed in starting: {}", s.error());
      std::_Exit(kFatal);
    }
  });
  return std::unique_ptr<Service>(std::move(service));
}

}  // namespace korvid::web
