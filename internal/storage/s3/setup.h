// Building the blob storage the daemon and the operator tool read and write.
//
// The local disk is always available, so blobs recorded under local paths stay readable after a
// switch to S3. When the S3 configuration is complete, an S3 client is created even while
// "local" is selected, so that objects written before a switch back stay readable too.
#pragma once

#include <memory>
#include <string_view>

#include "corekit/error.h"
#include "internal/storage/s3/s3.h"
#include "internal/storage/storage.h"

namespace korvid::storage::s3 {

// The router for `type` "local" or "s3" (compared exactly), with the local archive directory
// `s3.archive_dir`. Any other type, or "s3" with an unusable S3 configuration, is an error.
// With "local", an unusable S3 configuration is ignored (no S3 client).
Result<std::shared_ptr<Router>> OpenStorage(std::string_view type, const Config& s3);

}  // namespace korvid::storage::s3
