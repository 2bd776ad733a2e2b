/*
 * Builds S3 clients from the saved settings, either to try them out or to put them to work in the
 * blob router. CheckS3 probes with a throwaway client and leaves the router alone; UseS3 installs
 * a client without probing, so a caller who wants assurance runs CheckS3 first.
 */
#include "cmd/korvidd/web/storage_switch.h"

#include "corekit/logger/logger.h"
#include "internal/storage/s3/s3.h"

namespace korvid::web {
namespace {

class RouterSwitch final : public app::StorageSwitch {
 public:
  RouterSwitch(storage::Router& router, StorageSwitchOptions options)
      : router_(router), options_(std::move(options)) {}

  // The caller gets a short message code, while the underlying cause goes only to the log. The
  // shorter check timeout keeps a dead endpoint from holding up the caller for long.
  Status CheckS3(const settings::Settings& s) override {
    auto client = storage::s3::S3::New(ConfigOf(s, options_.check_timeout));
    if (!client) {
      logger::Warn("[Web] Refused S3 settings: {}", client.error());
      return Fail("INVALID_S3_SETTING");
    }
    if (auto probed = (*client)->Probe(); !probed) {
      logger::Warn("[Web] S3 bucket {} at {} cannot be used: {}", logger::Esc{s.s3_bucket},
                   logger::Esc{s.s3_endpoint}, probed.error());
      return Fail("STORAGE_UNREACHABLE");
    }
    return Ok();
  }

  Status UseS3(const settings::Settings& s) override {
    auto client = storage::s3::S3::New(ConfigOf(s, options_.timeout));
    // Returning before the router is touched leaves the current back-end in use when the client
    // cannot be made.
    if (!client) return Fail(client.error().Wrap("failed in creating S3 storage"));
    router_.UseS3(*client);
    logger::Info("[Web] New blobs are stored in S3 bucket {} at {}", logger::Esc{s.s3_bucket},
                 logger::Esc{s.s3_endpoint});
    return Ok();
  }

  void UseLocal() override {
    router_.UseLocal();
    logger::Info("[Web] New blobs are stored on the local disk under {}", options_.archive_dir);
  }

 private:
  // Shared by both paths, so the client that is checked and the one installed differ in nothing
  // but the timeout.
  storage::s3::Config ConfigOf(const settings::Settings& s, std::chrono::seconds timeout) const {
    return {.endpoint = s.s3_endpoint,
            .region = s.s3_region,
            .bucket = s.s3_bucket,
            .access_key = s.s3_access_key,
            .secret_key = s.s3_secret_key,
            .archive_dir = options_.archive_dir,
            .timeout = timeout};
  }

  storage::Router& router_;
  const StorageSwitchOptions options_;
};

}  // namespace

std::unique_ptr<app::StorageSwitch> NewStorageSwitch(storage::Router& router,
                                                     StorageSwitchOptions options) {
  return std::make_unique<RouterSwitch>(router, std::move(options));
}

}  // namespace korvid::web
