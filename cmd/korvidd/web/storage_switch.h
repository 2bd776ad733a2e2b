// The storage settings' way to the daemon's blob storage: a switch to S3 checks the store with
// a client of its own, then installs a new client in the router, so that the next blob written
// goes to S3; a switch back to local disk takes effect just as soon. Blobs stored before either
// switch stay readable, since the router sends every recorded path to the back-end it names.
//
// Thread-safety: the switch may be used from any number of threads; the router it changes is
// safe to use meanwhile.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cmd/korvidd/web/app/context.h"
#include "internal/storage/storage.h"

namespace korvid::web {

struct StorageSwitchOptions {
  std::string archive_dir;           // the local archive directory; its last element begins S3 keys
  std::chrono::seconds timeout{60};  // per request of the installed client
  std::chrono::seconds check_timeout{10};  // per request of the check before a switch
};

// For app::Deps::storage; `router` must outlive the result.
std::unique_ptr<app::StorageSwitch> NewStorageSwitch(storage::Router& router,
                                                     StorageSwitchOptions options);

}  // namespace korvid::web
