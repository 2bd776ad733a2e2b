// What a web handler works with: the request and its response, the application's stores, and
// the request values that the middleware chain attaches ("sess", "settings", "csrf_token").
//
// One Ctx lives for one request on the thread that serves it; nothing in it is shared with other
// requests except through the stores, which are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cmd/korvidd/web/app/throttle.h"
#include "cmd/korvidd/web/engine/engine.h"
#include "cmd/korvidd/web/http/http.h"
#include "cmd/korvidd/web/session/csrf.h"
#include "cmd/korvidd/web/session/kv.h"
#include "cmd/korvidd/web/session/session.h"
#include "corekit/error.h"
#include "internal/settings/settings.h"
#include "internal/types/user_auth_config.h"

namespace korvid::backends {
class CoreBackend;
class EventBackend;
class ArchivingStatsBackend;
class SMTPQueueBackend;
class MetadataBackend;
class RestoreQueueBackend;
class StatsBackend;
}  // namespace korvid::backends
namespace korvid::fts {
class FTS;
class Searcher;
}  // namespace korvid::fts
namespace korvid::metrics {
class Counters;
}
namespace korvid::web::livestats {
class LiveFeed;
}
namespace korvid::rebuild {
class ArchiveReader;
}
namespace korvid::exporter {
class Control;
}
namespace korvid::tables {
struct NotificationEmail;
}
namespace korvid::sslcert {
class Manager;
}

namespace korvid::web::app {

// The limits a message handed in through the import API is held to: the same as SMTP intake's
// (settings max_message_size and max_header_fields), so that neither path takes what the other
// refuses. 0: no limit.
struct IntakeLimits {
  std::uint64_t max_message_bytes = 0;
  std::size_t max_header_fields = 0;
};

// Where new blobs are written, as the storage settings choose it. Blobs already stored stay
// readable whichever store is chosen. Implementations are thread-safe.
class StorageSwitch {
 public:
  virtual ~StorageSwitch() = default;
  // Checks that the S3 store of the S3 fields of `s` takes an object, hands it back and lets it
  // be deleted; nothing else changes. Errors: "INVALID_S3_SETTING" (the settings cannot name a
  // store), "STORAGE_UNREACHABLE" (the store cannot be reached or refuses the keys).
  virtual Status CheckS3(const settings::Settings& s) = 0;
  // New blobs go to the S3 store of `s`, through a new client, from the next one on.
  virtual Status UseS3(const settings::Settings& s) = 0;
  // New blobs go to the local disk from the next one on.
  virtual void UseLocal() = 0;
};

// The stores and services the web application uses, created once by the daemon. Every pointer
// must stay valid until the web service has stopped.
struct Deps {
  backends::CoreBackend* core = nullptr;
  backends::EventBackend* events = nullptr;
  backends::ArchivingStatsBackend* archiving_stats = nullptr;
  // The event counters per period, which the dashboard's charts and /metrics show.
  backends::StatsBackend* stats = nullptr;
  // The import API's way into the archive (duplicate checks against what is queued and what is
  // archived, and the queue that the indexer reads), and the queue of failed messages.
  backends::SMTPQueueBackend* smtp_queue = nullptr;
  backends::MetadataBackend* metadata = nullptr;
  IntakeLimits intake;
  // Called after the import API put a message into the SMTP queue, so that the indexer wakes
  // at once instead of at its next poll. Empty: nobody is told.
  std::function<void()> on_enqueued;
  // End users' requests to put messages back into their mailbox.
  backends::RestoreQueueBackend* restore_queue = nullptr;
  settings::SettingsStore* settings = nullptr;
  // Searches and reading of the full-text index.
  fts::Searcher* searcher = nullptr;
  // The index's lifecycle port: the indexing language and how far re-indexing has got, and
  // its figures for the dashboard and /metrics.
  fts::FTS* index = nullptr;
  // The blob storage's back-end switch of the storage settings. Null: storage cannot be
  // switched (the section answers INTERNAL_SERVER_ERROR).
  StorageSwitch* storage = nullptr;
  // The figures the dashboard's event streams share, read at most once a second however many
  // pages are open. Null: the streams answer nothing.
  livestats::LiveFeed* live = nullptr;
  // The daemon's running counts (SMTP sessions, web answers by status, open event streams);
  // the application counts every answer in it. Null: nothing is counted.
  metrics::Counters* counters = nullptr;
  // Archived messages and attachments, opened with the daemon's key.
  rebuild::ArchiveReader* archive = nullptr;
  // The exporter: where archives lie, new requests, stopping and deleting exports.
  exporter::Control* exports = nullptr;
  const engine::Engine* engine = nullptr;
  session::SessionStore* sessions = nullptr;
  session::CsrfStore* csrf = nullptr;
  // Failed sign-in attempts per account and per client address.
  Throttle* throttle = nullptr;
  // The last time step of a second-factor code each account used, so that no code is used twice.
  session::KVStore* otp_steps = nullptr;
  // Log every result of the latest-messages list (flag debug-fts).
  bool debug_fts = false;
  // The time in Unix seconds (tests move it).
  std::function<std::int64_t()> now;
  // Where the application is mounted (setting web_home_path): the prefix of the addresses it
  // hands out.
  std::string home_path;
  // The assets served under /static, and the directory of uploaded brand images (/brand).
  std::span<const engine::EmbeddedFile> static_files;
  std::string brand_dir;
  // Writes one access-log line (with its line break); empty: no access log.
  std::function<void(std::string_view)> access_log;
  // Checks an end user's password at the organisation's mail server by the configured method
  // ("imap", "pop3", "activesync"): true accepted, false refused; the error "ERROR_CONNECTION"
  // when the server cannot be reached. Empty: end users cannot sign in.
  std::function<Result<bool>(const UserAuthConfig& config, std::string_view email,
                             std::string_view password)>
      end_user_auth;
  // Encrypts an end user's mail-server password with the daemon's secret key (the blob
  // encryption format), for the session of one who signed in over IMAP.
  std::function<Result<std::string>(std::string_view password)> encrypt_password;
  // Wakes the restorer after messages were queued for restore. Empty: the restorer finds them
  // on its next pass.
  std::function<void()> restore_queued;
  // Tells the indexer to scan the SMTP queue from its start, where failed messages that were
  // made pending again lie. Empty: they wait until the indexer next starts.
  std::function<void()> rescan_smtp_queue;
  // Sends the daily archiving report now to these administrator addresses through this
  // notification configuration (the settings' test button); the error says why it was not
  // sent. Empty: nothing can be sent.
  std::function<Status(const std::vector<std::string>& admin_emails,
                       const tables::NotificationEmail& config)>
      send_daily_report;
  // The certificate source of HTTPS and STARTTLS: the certificate section shows what it serves
  // and installs an uploaded certificate into it. Null: no certificate can be shown or
  // installed.
  sslcert::Manager* certs = nullptr;
  // The host's own IP addresses, found at start (the archiving address section lists them).
  std::vector<std::string> host_ips;
};

struct Ctx {
  Ctx(http::Request& request, http::Response& response, const Deps& d)
      : req(request), res(response), deps(d) {}

  http::Request& req;
  http::Response& res;
  const Deps& deps;

  // The caller's session as loaded once per request (its record without the per-request
  // fields), and whether a session was loaded at all.
  std::optional<session::SessionStore::Loaded> loaded;
  // Request value "sess": the record with the per-request fields filled in.
  std::optional<session::Session> sess;
  // Request value "settings".
  std::optional<settings::Settings> settings;
  engine::Value settings_value;
  // Request value "csrf_token".
  std::string csrf_token;

  // Whether the request came from htmx (which swaps fragments and needs HX-Redirect to move
  // the whole page).
  bool IsHtmx() const;
};

// A handler or an access rule. A rule that lets the request through returns Ok without
// answering. An error that a handler returns instead of answering is sent as status 500 with
// its text.
using Handler = std::function<Status(Ctx&)>;

}  // namespace korvid::web::app
