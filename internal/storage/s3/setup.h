// Building the process-wide blob storage from the settings.
//
// The local disk is always available, so blobs recorded under local paths stay readable after a
// switch to S3. When the settings hold a complete S3 configuration, an S3 client is created even
// while "local" is selected, so that objects written before a switch back stay readable too.
#pragma once

#include <memory>
#include <string>

#include "internal/settings/settings.h"
#include "internal/storage/s3/s3.h"
#include "internal/storage/storage.h"

namespace korvid::storage::s3 {

// The S3 part of the settings, with keys under the last element of `archive_dir`.
Config ConfigFromSettings(const settings::Settings& s, const std::string& archive_dir);

// The router for `storage_type` "local" or "s3". Any other type, or "s3" with unusable S3
// settings, is an error. With "local", unusable S3 settings are ignored (no S3 client).
Result<std::shared_ptr<Router>> OpenStorage(const settings::Settings& s,
                                            const std::string& archive_dir);

}  // namespace korvid::storage::s3
