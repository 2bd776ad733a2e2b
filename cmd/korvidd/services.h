// The daemon's stores and services: opened once at start-up, handed to everything it starts.
//
// OpenServices() opens every store in a fixed order (core, statistics, full-text document
// queue, SMTP queue, restore queue, metadata, events), then the full-text index and the blob
// storage, and returns them in one ServiceSet that owns them. Services() is the record of their
// interfaces that the daemon hands to the SMTP server, the indexer and the other services; a
// service keeps the pointers it needs and never looks a store up on its own.
//
// Lifetime: everything stays open until the ServiceSet is destroyed, which must happen after
// every service holding a pointer has stopped. The daemon closes the index and the databases
// explicitly during shutdown, in that order.
//
// Thread-safety: the stores and services are thread-safe (see their interfaces); the ServiceSet
// itself is created and closed on the daemon's main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corekit/error.h"
#include "internal/backends/stores.h"
#include "internal/cfg/paths.h"
#include "internal/settings/settings.h"

namespace korvid::storage {
class Storage;
class Router;
}  // namespace korvid::storage
namespace korvid::fts {
class FTS;
class Searcher;
}  // namespace korvid::fts
namespace korvid::fts::index {
class Instance;
}

namespace korvid::daemon {

// What every service of the daemon may be handed.
struct Services {
  backends::Stores stores;
  settings::SettingsStore* settings = nullptr;
  storage::Storage* storage = nullptr;
  storage::Router* storage_router = nullptr;  // the same storage, to switch its back-end
  fts::FTS* index = nullptr;                  // the index's write and lifecycle port
  fts::Searcher* searcher = nullptr;          // searches and reading of the active index
};

class ServiceSet {
 public:
  ~ServiceSet();
  ServiceSet(const ServiceSet&) = delete;
  ServiceSet& operator=(const ServiceSet&) = delete;

  const Services& Get() const { return services_; }

  // Closes the full-text index; called once at shutdown, before CloseDatabases.
  Status CloseIndex();
  // Closes every database; each failure is returned, the rest are still closed.
  std::vector<Error> CloseDatabases();

 private:
  friend Result<std::unique_ptr<ServiceSet>> OpenServices(const cfg::PathSet&,
                                                          settings::SettingsStore&,
                                                          const settings::Settings&);
  ServiceSet() = default;

  std::unique_ptr<backends::CoreBackend> core_;
  std::unique_ptr<backends::StatsBackend> stats_;
  std::unique_ptr<backends::ArchivingStatsBackend> archiving_stats_;
  std::unique_ptr<backends::FTSDocQueueBackend> fts_queue_;
  std::unique_ptr<backends::SMTPQueueBackend> smtp_queue_;
  std::unique_ptr<backends::RestoreQueueBackend> restore_queue_;
  std::unique_ptr<backends::MetadataBackend> metadata_;
  std::unique_ptr<backends::EventBackend> events_;
  std::unique_ptr<fts::index::Instance> index_;
  std::shared_ptr<storage::Router> storage_;
  Services services_;
};

// Opens the stores, the index and the storage from the daemon's paths and settings; the index
// takes its highlight marks and its debug switch from cfg, which must be initialised. A failure
// is returned as the start-up message the daemon logs before it exits, such as "failed in
// initializing smtp queue db: <error>".
Result<std::unique_ptr<ServiceSet>> OpenServices(const cfg::PathSet& paths,
                                                 settings::SettingsStore& settings,
                                                 const settings::Settings& config);

}  // namespace korvid::daemon
