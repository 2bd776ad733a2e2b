#include "internal/storage/s3/setup.h"

#include "internal/storage/localfs/localfs.h"

namespace korvid::storage::s3 {

Config ConfigFromSettings(const settings::Settings& s, const std::string& archive_dir) {
  return Config{.endpoint = s.s3_endpoint,
                .region = s.s3_region,
                .bucket = s.s3_bucket,
                .access_key = s.s3_access_key,
                .secret_key = s.s3_secret_key,
                .archive_dir = archive_dir};
}

Result<std::shared_ptr<Router>> OpenStorage(const settings::Settings& s,
                                            const std::string& archive_dir) {
  if (s.storage_type != "local" && s.storage_type != "s3") {
    return Fail("invalid storage type: {}", s.storage_type);
  }
  auto router = std::make_shared<Router>(std::make_shared<localfs::LocalFS>(archive_dir));
  auto client = S3::New(ConfigFromSettings(s, archive_dir));
  if (s.storage_type == "s3") {
    if (!client) return Fail(client.error().Wrap("failed in creating S3 storage"));
    router->UseS3(*client);
  } else if (client) {
    router->SetS3(*client);
  }
  return router;
}

}  // namespace korvid::storage::s3
