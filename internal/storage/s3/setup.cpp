/*
 * Checks the type before building anything, then creates the S3 client once and lets the type
 * decide whether it becomes active, merely serves object keys, or fails the whole call.
 */
#include "internal/storage/s3/setup.h"

#include "internal/storage/localfs/localfs.h"

namespace korvid::storage::s3 {

Result<std::shared_ptr<Router>> OpenStorage(std::string_view type, const Config& s3) {
  if (type != "local" && type != "s3") return Fail("invalid storage type: {}", type);
  auto router = std::make_shared<Router>(std::make_shared<localfs::LocalFS>(s3.archive_dir));
  auto client = S3::New(s3);
  if (type == "s3") {
    if (!client) return Fail(client.error().Wrap("failed in creating S3 storage"));
    router->UseS3(*client);
  } else if (client) {
    router->SetS3(*client);
  }
  return router;
}

}  // namespace korvid::storage::s3
