#include "cmd/korvidd/daemon.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/korvidd/exporter/exporter.h"
#include "cmd/korvidd/indexer/indexer.h"
#include "cmd/korvidd/metrics/counters.h"
#include "cmd/korvidd/restorer/restorer.h"
#include "cmd/korvidd/services.h"
#include "cmd/korvidd/smtp/server.h"
#include "cmd/korvidd/web/i18n/i18n.h"
#include "cmd/korvidd/web/mailauth.h"
#include "cmd/korvidd/web/service.h"
#include "cmd/korvidd/web/session/webdb.h"
#include "cmd/korvidd/web/storage_switch.h"
#include "corekit/host.h"
#include "corekit/hostinfo/hostinfo.h"
#include "corekit/logger/logger.h"
#include "corekit/sslcert/sslcert.h"
#include "corekit/timeutils/tzfile.h"
#include "internal/cfg/cfg.h"
#include "internal/cron/clock.h"
#include "internal/cron/daily_jobs.h"
#include "internal/cron/scheduler.h"
#include "internal/encomp/encomp.h"
#include "internal/rebuild/rebuild.h"
#include "internal/report/report.h"
#include "internal/settings/settings.h"

namespace korvid::daemon {

namespace {

constexpr int kStartupFailure = 255;
constexpr const char* kDefaultSyslogSocket = "/dev/log";

namespace log = korvid::logger;

// Handles the shutdown sequence needs. A handle is empty while its service is not running.
struct Handles {
  std::function<Status()> stop_web;
  std::function<Status()> stop_smtp;
  std::function<void()> stop_restorer;
  std::function<void()> cancel_exporter;
  std::function<void()> stop_indexer;
  std::function<void()> stop_scheduler;
  std::function<Status()> close_fts;
  std::function<std::vector<Error>()> close_databases;
};

// Prints a start-up failure before the logger exists.
int PrintFailure(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return kStartupFailure;
}

std::string EffectiveLevel(const std::string& level) {
  if (level == "debug" || level == "info" || level == "warn" || level == "error") return level;
  return "info";
}

// Builds the configured logger; it is also the writer of the SMTP protocol trace.
Result<std::shared_ptr<log::Logger>> MakeLogger(const settings::Settings& s) {
  std::vector<log::Option> options = {log::WithTimeFormat(std::string(log::kDefaultTimeFormat)),
                                      log::WithLevel(EffectiveLevel(s.log_level))};
  if (s.log_target == "stdout") return log::NewStdoutLogger(options);
  if (s.log_target == "syslog")
    return log::NewSyslogLogger(s.log_syslog_server, "korvidd", options);

  const std::string& path = cfg::Paths().log_file;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) {
      return Fail("failed in removing log file symbol link: {}", std::strerror(errno));
    }
  }
  options.push_back(log::WithRotateInterval(s.log_rotate_interval));
  options.push_back(
      log::WithMaxBackups(s.log_max_backups > 0 ? static_cast<unsigned>(s.log_max_backups) : 0));
  options.push_back(log::WithCompress());
  return log::NewFileLogger(path, options);
}

// Blocks the termination signals in this thread (and so in every thread started later), so that
// only the final sigwait receives them.
sigset_t BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes its socket early must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  return set;
}

// Every SMTP session, queued message being archived and open store holds descriptors; the
// usual soft limit of 1024 is reached long before the hard limit, and a message acknowledged
// then could fail in archiving for want of a descriptor. Raise the soft limit to the hard one.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log::Warn("failed in raising the open file limit from {}: {}", before, std::strerror(errno));
    return;
  }
  log::Debug("open file limit raised from {} to {}", before, limit.rlim_cur);
}

void Shutdown(Handles& h) {
  log::Info("Shutting down Korvid ...");
  if (h.stop_web) {
    if (auto s = h.stop_web(); !s) {
      log::Error("Failed in stopping web service: {}", s.error());
    } else {
      log::Info("Stopped web service.");
    }
  }
  if (h.stop_smtp) {
    if (auto s = h.stop_smtp(); !s) {
      log::Error("Failed in stopping smtp service: {}", s.error());
    } else {
      log::Info("Stopped smtp service.");
    }
  } else {
    log::Info("Stopped smtp service.");
  }
  if (h.stop_restorer) {
    h.stop_restorer();
    log::Info("Stopped restore service.");
  }
  if (h.cancel_exporter) {
    h.cancel_exporter();
    log::Info("Stopped export service.");
  }
  if (h.stop_indexer) {
    h.stop_indexer();
    log::Info("Stopped indexing service.");
  }
  if (h.stop_scheduler) h.stop_scheduler();
  if (h.close_fts) {
    if (auto s = h.close_fts(); !s) log::Error("Failed in closing fts index: {}", s.error());
  }
  if (h.close_databases) {
    for (const Error& e : h.close_databases()) log::Error("failed in closing db, {}", e);
  }
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  if (auto exit_status = cfg::InitFlag(args)) return *exit_status;
  const cfg::DaemonFlags& flags = cfg::Flags();
  sigset_t signals = BlockTerminationSignals();

  if (auto s = cfg::InitCFG(); !s) {
    return PrintFailure(fmt::format("failed in initializing config file: {}\n", s.error()));
  }
  const cfg::PathSet& paths = cfg::Paths();

  if (auto s = settings::Init(paths.settings_file, kDefaultSyslogSocket); !s) {
    return PrintFailure(fmt::format("failed in initializing global settings: {}, {}\n",
                                    paths.settings_file, s.error()));
  }
  auto got = settings::Store().Get();
  if (!got) {
    return PrintFailure(fmt::format("failed in getting global settings: {}\n", got.error()));
  }
  settings::Settings config = std::move(*got);
  if (auto s = settings::Store().Verify(config); !s) {
    return PrintFailure(fmt::format("failed in verifying global settings: {}\n", s.error()));
  }
  if (flags.foreground) config.log_target = "stdout";
  if (flags.debug) config.log_level = "debug";

  auto logger = MakeLogger(config);
  if (!logger) {
    return PrintFailure(fmt::format("failed in initializing logger: {}\n", logger.error()));
  }
  log::SetDefault(*logger);
  log::Debug("base directory {}, settings file {}", paths.base, paths.settings_file);
  RaiseOpenFileLimit();

  // The pages' texts; without them the pages still work, in the English of their templates.
  if (auto s = web::i18n::InitI18n(); !s)
    log::Error("failed in initializing i18n: {}\n", s.error());

  Handles handles;

  // Stores, the full-text index and blob storage, in the order later services depend on them.
  auto opened = OpenServices(paths, settings::Store(), config);
  if (!opened) {
    log::Error("{}\n", opened.error());
    return kStartupFailure;
  }
  ServiceSet& service_set = **opened;
  const Services& services = service_set.Get();
  handles.close_fts = [&] { return service_set.CloseIndex(); };
  handles.close_databases = [&] { return service_set.CloseDatabases(); };

  std::vector<std::string> cert_domains;
  if (!config.cert_domain.empty()) cert_domains.push_back(config.cert_domain);
  auto certs = sslcert::Manager::New({sslcert::WithCertDomain(cert_domains),
                                      sslcert::WithDirCache(paths.autocert_dir),
                                      sslcert::WithSSLFile(paths.cert_file, paths.key_file)});
  if (!certs) {
    log::Error("failed in initializing cert manager: {}\n", certs.error());
    return kStartupFailure;
  }

  // Automatic certificates are validated over TLS-ALPN-01 on the HTTPS port. Until the web
  // server answers there itself, a bare challenge listener does.
  std::unique_ptr<sslcert::ChallengeListener> challenges;
  if ((*certs)->IsAutocert()) {
    auto listener = (*certs)->ServeChallenges(config.web_https_bind_address);
    if (!listener) {
      log::Error("failed in initializing cert manager: {}\n", listener.error());
      return kStartupFailure;
    }
    challenges = std::move(*listener);
    (*certs)->Prefetch();
  }

  smtp::Config smtp_config;
  smtp_config.Hostname = GetHostName();
  smtp_config.BindAddr = config.smtpd_bind_address;
  smtp_config.ForceSecureConn = config.smtpd_force_secure_conn;
  smtp_config.AllowedOnly = config.smtpd_allowed_only;
  smtp_config.CertDomain = config.cert_domain;
  smtp_config.MaxSessions = static_cast<std::size_t>(config.smtpd_max_connections);
  smtp_config.MaxSessionsPerAddress = static_cast<std::size_t>(config.smtpd_max_connections_per_ip);
  smtp_config.MaxMessageBytes = static_cast<std::size_t>(config.max_message_size);
  smtp_config.SpoolDir = paths.spool_dir;
  if (flags.debug_smtp) {
    smtp_config.Debug = true;
    smtp_config.DebugLogWriter = *logger;
  }
  // The indexer exists before the SMTP server so that every enqueued message can wake it; it
  // starts once the server is serving.
  indexer::Options indexer_options;
  indexer_options.secret_key = cfg::SecretKey();
  indexer_options.num_workers = static_cast<int>(std::clamp<std::int64_t>(flags.parallel, 0, 4096));
  indexer_options.max_mime_parts = static_cast<std::size_t>(config.max_mime_parts);
  indexer_options.max_mime_depth = static_cast<std::size_t>(config.max_mime_depth);
  auto archiver = indexer::Indexer::New(
      std::move(indexer_options), indexer::Deps{.queue = services.stores.smtp_queue,
                                                .metadata = services.stores.metadata,
                                                .fts_queue = services.stores.fts_queue,
                                                .stats = services.stores.stats,
                                                .archiving_stats = services.stores.archiving_stats,
                                                .core = services.stores.core,
                                                .storage = services.storage,
                                                .index = services.index,
                                                .debug_fts = flags.debug_fts});
  if (!archiver) {
    log::Error("Failed in initializing indexer: {}", archiver.error());
    return kStartupFailure;
  }
  indexer::Indexer& indexer = **archiver;

  // The running counts /metrics shows beside the stores' totals; the SMTP server and the web
  // service count into it and stop before it goes.
  metrics::Counters counters;
  smtp::Stores smtp_stores{
      .core = services.stores.core,
      .queue = services.stores.smtp_queue,
      .metadata = services.stores.metadata,
      .events = services.stores.events,
      .stats = services.stores.stats,
      .settings = [&settings_store = *services.settings] { return settings_store.Get(); },
      .on_enqueued = [&indexer] { indexer.NotifySMTPQueue(); },
      .counters = &counters};
  auto smtp_server = smtp::NewServer(smtp_config, *certs, smtp_stores);
  if (!smtp_server) {
    log::Error("Failed in starting smtp service: {}\n", smtp_server.error());
    return kStartupFailure;
  }
  // Bound before the daemon says it is running, so that a client may connect from then on.
  if (auto s = (*smtp_server)->Listen(); !s) {
    log::Error("Failed in starting smtp service: {}\n", s.error());
    return kStartupFailure;
  }
  // The SMTP server runs in a task of its own; failing to serve ends the whole process.
  std::thread smtp_thread([server = smtp_server->get()] {
    if (auto s = server->Run(); !s) {
      log::Error("Failed in starting smtp service: {}\n", s.error());
      std::_Exit(kStartupFailure);
    }
  });
  handles.stop_smtp = [&]() -> Status {
    auto s = (*smtp_server)->Shutdown();
    if (smtp_thread.joinable()) smtp_thread.join();
    return s;
  };

  indexer.Start();
  handles.stop_indexer = [&indexer] { indexer.Stop(); };

  // The daily jobs run at night by the host's clock: the report, then the clean-ups of old
  // events and statistics. An end-to-end test may hand the scheduler a clock it moves itself.
  auto local_zone = timeutils::Zone::Local();
  if (!local_zone) {
    log::Warn("[CRON] Failed in reading the local time zone, using UTC: {}", local_zone.error());
    local_zone = timeutils::Zone::Load("UTC");
  }
  std::shared_ptr<cron::Clock> cron_clock = cron::SystemClock();
  if (const char* file = std::getenv(cron::kClockFileEnv); file != nullptr && *file != '\0') {
    log::Warn("[CRON] The scheduler's time is read from {} ({} is for tests only).", file,
              cron::kClockFileEnv);
    cron_clock = cron::FileClock(file);
  }
  const report::Sources report_sources{
      .core = services.stores.core,
      .stats = services.stores.stats,
      .archiving_stats = services.stores.archiving_stats,
      .events = services.stores.events,
      .smtp_queue = services.stores.smtp_queue,
      .index = services.index,
      .settings = services.settings,
      .certs = *certs,
      .now = [cron_clock] { return cron_clock->Now(); },
      .zone = *local_zone,
      .decrypt = [](std::string_view blob) { return encomp::Decrypt(cfg::SecretKey(), blob); }};
  cron::Scheduler scheduler({.clock = cron_clock, .zone = *local_zone});
  auto cron_started = cron::StartDailyJobs(
      scheduler,
      {.report = [&report_sources](
                     std::stop_token stop) { report::DailyArchivingReport(report_sources, stop); },
       .cleanup_events = [events =
                              services.stores.events](std::stop_token) { events->CleanupDB(); },
       .cleanup_stats = [stats = services.stores.archiving_stats](
                            std::stop_token) { (void)stats->CleanupDB(); }});
  if (!cron_started) {
    log::Error("Failed in starting cron service: {}", cron_started.error());
    return kStartupFailure;
  }
  handles.stop_scheduler = [&scheduler] { scheduler.Stop(); };

  rebuild::KeyedArchiveReader archive(*services.stores.metadata, *services.storage,
                                      cfg::SecretKey());
  restorer::Options restorer_options;
  restorer_options.secret_key = cfg::SecretKey();
  restorer_options.debug_imap = flags.debug_auth;
  restorer_options.imap_log = paths.imap_log_file;
  auto restore_service = restorer::Restorer::New(
      std::move(restorer_options), restorer::Deps{.queue = services.stores.restore_queue,
                                                  .core = services.stores.core,
                                                  .archive = &archive});
  if (!restore_service) {
    log::Error("Failed in initializing restorer: {}", restore_service.error());
    return kStartupFailure;
  }
  restorer::Restorer& restorer = **restore_service;
  restorer.Start();
  handles.stop_restorer = [&restorer] { restorer.Stop(); };

  auto web_db = web::session::OpenWebDB(paths.web_db);
  if (!web_db) {
    log::Error("Failed in initializing database for web: {}", web_db.error());
    return kStartupFailure;
  }
  web::Config web_config{
      .bind_address = config.web_bind_address,
      .log_target = config.log_target,
      .home_path = config.web_home_path,
      .default_language = config.web_default_language,
      .cert_domain = config.cert_domain,
      .https_bind_address = config.web_https_bind_address,
      .log_rotate_interval = config.log_rotate_interval,
      .log_max_backups = static_cast<unsigned>(std::max<std::int64_t>(config.log_max_backups, 0)),
      .http_log_path = paths.http_log_file,
      .spool_dir = paths.spool_dir};
  // The HTTPS server takes over the challenge listener's socket: the authority's validation
  // connections waiting in its backlog are answered, none refused.
  if (challenges) web_config.listen_fd = challenges->Release();
  exporter::Exporter exporter({.core = services.stores.core,
                               .events = services.stores.events,
                               .searcher = services.searcher,
                               .archive = &archive},
                              {.export_dir = paths.export_dir});
  exporter.Start();
  handles.cancel_exporter = [&exporter] { exporter.Stop(); };
  // The storage settings switch the router's back-end while the indexer writes through it.
  auto storage_switch =
      web::NewStorageSwitch(*services.storage_router, {.archive_dir = paths.archive_dir});
  web::ServiceDeps web_deps;
  web_deps.app.core = services.stores.core;
  web_deps.app.events = services.stores.events;
  web_deps.app.archiving_stats = services.stores.archiving_stats;
  web_deps.app.stats = services.stores.stats;
  web_deps.app.counters = &counters;
  // The import API queues messages as SMTP intake does, held to the same limits, and wakes the
  // indexer the same way. The web service stops before the indexer.
  web_deps.app.smtp_queue = services.stores.smtp_queue;
  web_deps.app.metadata = services.stores.metadata;
  web_deps.app.intake = {
      .max_message_bytes =
          static_cast<std::uint64_t>(std::max<std::int64_t>(0, config.max_message_size)),
      .max_header_fields =
          static_cast<std::size_t>(std::max<std::int64_t>(0, config.max_header_fields))};
  web_deps.app.on_enqueued = [&indexer] { indexer.NotifySMTPQueue(); };
  web_deps.app.restore_queue = services.stores.restore_queue;
  web_deps.app.restore_queued = [&restorer] { restorer.Notify(); };
  web_deps.app.rescan_smtp_queue = [&indexer] { indexer.ResetSMTPLastQueueID(); };
  web_deps.app.send_daily_report = [&report_sources](const std::vector<std::string>& admin_emails,
                                                     const tables::NotificationEmail& config) {
    return report::SendDailyArchivingReport(report_sources, admin_emails, config);
  };
  web_deps.app.searcher = services.searcher;
  web_deps.app.index = services.index;
  web_deps.app.storage = storage_switch.get();
  web_deps.app.archive = &archive;
  web_deps.app.exports = &exporter;
  web_deps.app.debug_fts = flags.debug_fts;
  web_deps.app.settings = services.settings;
  web_deps.app.brand_dir = paths.brand_dir;
  web_deps.app.host_ips = cfg::HostIPs();
  web_deps.app.end_user_auth =
      web::MakeMailAuth({.debug = flags.debug_auth, .imap_log = paths.imap_log_file});
  web_deps.app.encrypt_password = [](std::string_view password) {
    return encomp::Encrypt(cfg::SecretKey(), password);
  };
  web_deps.web_db = web_db->get();
  web_deps.certs = *certs;
  web_deps.hostinfo = web::engine::Value::FromJson(hostinfo::ToJSON(hostinfo::GetOSInfo().info));
  web_deps.archiving_storage_dir = paths.archive_dir;
  web_deps.highlight_mark_before = cfg::HighlightStartMark();
  web_deps.highlight_mark_after = cfg::HighlightEndMark();
  auto web_service = web::Start(web_config, std::move(web_deps));
  if (!web_service) {
    log::Error("Failed in starting web server: {}", web_service.error());
    return kStartupFailure;
  }
  handles.stop_web = [&web_service] { return (*web_service)->Shutdown(); };

  log::Info("Korvid {} is running.", cfg::kVersion);

  // Termination: the first of SIGINT, SIGTERM or SIGQUIT starts the shutdown.
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }

  Shutdown(handles);
  return 0;
}

}  // namespace korvid::daemon
