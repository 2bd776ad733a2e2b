// The blob storage as korvidctl reads it: the daemon's storage settings, read from the settings
// file without the settings store (which may rewrite the file).
#pragma once

#include <memory>

#include "corekit/error.h"
#include "internal/cfg/paths.h"
#include "internal/settings/settings.h"
#include "internal/storage/storage.h"

namespace korvid::ctl {

// The settings of the base directory `paths` as stored; the defaults when there is no settings
// file.
Result<settings::Settings> ReadSettingsFile(const cfg::PathSet& paths);

// The storage router of the base directory `paths`: local only when there is no settings
// file; "failed in reading settings: ..." when the file cannot be read or decoded.
Result<std::shared_ptr<storage::Router>> OpenArchiveStorage(const cfg::PathSet& paths);

}  // namespace korvid::ctl
