/*
 * Builds the daemon's ServiceSet in one pass: each store is opened into its owning member, then
 * the index is built on two of those stores, then the storage is opened. The set is returned only
 * when every step succeeded. An early return destroys the partly filled set and passes the error
 * on as text. The Services record is filled with raw pointers borrowed from the owning members, so
 * it is valid only as long as the set.
 */
#include "cmd/korvidd/services.h"

#include <fmt/format.h>

#include <utility>

#include "internal/cfg/cfg.h"
#include "internal/cfg/flags.h"
#include "internal/db/core/core.h"
#include "internal/db/db.h"
#include "internal/db/event/event.h"
#include "internal/db/fts_queue/fts_queue.h"
#include "internal/db/metadata/metadata.h"
#include "internal/db/restore_queue/restore_queue.h"
#include "internal/db/smtp_queue/smtp_queue.h"
#include "internal/db/stats/archiving_stats.h"
#include "internal/db/stats/stats.h"
#include "internal/fts/index/instance.h"
#include "internal/storage/s3/setup.h"

namespace korvid::daemon {

namespace {

// Opens one store; a failure becomes the start-up message `what` names.
template <typename Backend, typename Open>
Status OpenInto(std::unique_ptr<Backend>& slot, std::string_view what, Open&& open) {
  // Opening is deferred into a callable so that a caller can skip it once an earlier step has
  // failed. The slot is assigned only on success and otherwise keeps its old value.
  auto opened = std::forward<Open>(open)();
  if (!opened) return Fail("failed in initializing {}: {}", what, opened.error());
  slot = std::move(*opened);
  return Ok();
}

// The returned options hold a reference to `store`, so the settings store must outlive the core
// store that receives them.
db::core::CoreOptions CoreOptionsFor(const cfg::PathSet& paths, settings::SettingsStore& store) {
  db::core::CoreOptions o;
  o.db_path = paths.settings_db;
  o.initial_admin_password_file = paths.initial_admin_password_file;
  o.archiving_rules = [&store]() -> Result<db::core::ArchivingAddressRules> {
    // Settings are fetched on each call instead of being captured once, and a failed fetch is
    // returned to the caller rather than replaced by empty rules.
    auto s = store.Get();
    if (!s) return Fail(s.error());
    return db::core::ArchivingAddressRules{s->archiving_domain, s->archiving_with_host_ip,
                                           cfg::HostIPs()};
  };
  return o;
}

}  // namespace

// Defined here because the header only forward-declares fts::index::Instance, and unique_ptr needs
// the complete type to delete it. Members are destroyed in reverse order of declaration, so the
// index goes before the queue and core stores it was given by reference.
ServiceSet::~ServiceSet() = default;

Status ServiceSet::CloseIndex() {
  // Closing leaves index_ set, so a second call would reach the instance again.
  if (!index_) return Ok();
  return index_->CloseIndex();
}

std::vector<Error> ServiceSet::CloseDatabases() { return db::CloseSqliteDBs(); }

Result<std::unique_ptr<ServiceSet>> OpenServices(const cfg::PathSet& paths,
                                                 settings::SettingsStore& settings,
                                                 const settings::Settings& config) {
  // The constructor is private and open only to this friend, which rules out std::make_unique.
  std::unique_ptr<ServiceSet> set(new ServiceSet());
  ServiceSet& s = *set;

  // Databases, in the order later services depend on them; the first failure ends the start.
  Status st = OpenInto(s.core_, "db backend",
                       [&] { return db::core::OpenCoreStore(CoreOptionsFor(paths, settings)); });
  if (st) st = OpenInto(s.stats_, "stats db", [&] { return db::OpenStatsStore(paths.stats_db); });
  if (st) {
    // Shares both the file and the message label with the store above, so only the error text can
    // tell the two failures apart.
    st = OpenInto(s.archiving_stats_, "stats db",
                  [&] { return db::OpenArchivingStatsStore(paths.stats_db); });
  }
  if (st) {
    st = OpenInto(s.fts_queue_, "fts doc queue db",
                  [&] { return db::OpenFTSDocQueueStore(paths.fts_doc_queue_db); });
  }
  if (st) {
    st = OpenInto(s.smtp_queue_, "smtp queue db",
                  [&] { return db::OpenSMTPQueueStore(paths.smtp_queue_db); });
  }
  if (st) {
    st = OpenInto(s.restore_queue_, "restore queue db",
                  [&] { return db::OpenRestoreQueueStore(paths.restore_db); });
  }
  if (st) {
    st = OpenInto(s.metadata_, "metadata db",
                  [&] { return db::OpenMetadataStore(paths.attachments_db, paths.messages_db); });
  }
  if (st)
    st = OpenInto(s.events_, "events db", [&] { return db::OpenEventStore(paths.events_db); });
  // Once a step fails, st keeps that error and the remaining steps are skipped, so this reports
  // the first failure.
  if (!st) return Fail(st.error());
  s.services_.stores = backends::Stores{.core = s.core_.get(),
                                        .stats = s.stats_.get(),
                                        .archiving_stats = s.archiving_stats_.get(),
                                        .fts_queue = s.fts_queue_.get(),
                                        .smtp_queue = s.smtp_queue_.get(),
                                        .restore_queue = s.restore_queue_.get(),
                                        .metadata = s.metadata_.get(),
                                        .events = s.events_.get()};

  // The full-text index; the core database holds its mapping rows.
  fts::index::InstanceOptions fts_options;
  fts_options.dir = paths.fts_dir;
  fts_options.search.marks = {cfg::HighlightStartMark(), cfg::HighlightEndMark()};
  fts_options.search.debug = cfg::Flags().debug_fts;
  // Both stores are dereferenced here, which is sound only after the check of st above.
  auto index = fts::index::InitInstance(std::move(fts_options), *s.core_, *s.fts_queue_);
  if (!index) return Fail("failed in initializing fts: {}", index.error());
  s.index_ = std::move(*index);

  // Blob storage. An unknown storage type would leave nowhere to archive mail: refuse to start.
  auto storage = storage::s3::OpenStorage(config.storage_type, {.endpoint = config.s3_endpoint,
                                                                .region = config.s3_region,
                                                                .bucket = config.s3_bucket,
                                                                .access_key = config.s3_access_key,
                                                                .secret_key = config.s3_secret_key,
                                                                .archive_dir = paths.archive_dir});
  if (!storage) return Fail("failed in initializing storage: {}", storage.error());
  s.storage_ = std::move(*storage);

  // Borrowed from the caller, not owned by the set.
  s.services_.settings = &settings;
  s.services_.storage = s.storage_.get();
  s.services_.storage_router = s.storage_.get();
  s.services_.index = s.index_.get();
  s.services_.searcher = s.index_.get();
  return set;
}

}  // namespace korvid::daemon
