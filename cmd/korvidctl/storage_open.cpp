/*
 * Reads the settings file directly and builds the blob storage router from it. Both public
 * functions go through ReadSettings, so they agree on what an absent file means;
 * OpenArchiveStorage then hands the storage type and the S3 values to OpenStorage. The archive
 * directory comes from the path set, not from the settings.
 */
#include "cmd/korvidctl/storage_open.h"

#include <sys/stat.h>

#include "corekit/files.h"
#include "internal/settings/settings.h"
#include "internal/storage/s3/setup.h"

namespace korvid::ctl {

namespace {

// The settings as stored; the defaults when there is no settings file.
Result<settings::Settings> ReadSettings(const std::string& file) {
  struct stat st;
  // Tested before ReadFile so that an absent file yields defaults, while one that is there but
  // cannot be read is an error.
  if (::stat(file.c_str(), &st) != 0) return settings::Settings{};
  auto text = ReadFile(file);
  if (!text) return Fail(text.error());
  return settings::FromJSON(*text, settings::Settings{});
}

}  // namespace

Result<settings::Settings> ReadSettingsFile(const cfg::PathSet& paths) {
  return ReadSettings(paths.settings_file);
}

Result<std::shared_ptr<storage::Router>> OpenArchiveStorage(const cfg::PathSet& paths) {
  auto s = ReadSettings(paths.settings_file);
  if (!s) return Fail(s.error().Wrap("failed in reading settings"));
  return storage::s3::OpenStorage(s->storage_type, {.endpoint = s->s3_endpoint,
                                                    .region = s->s3_region,
                                                    .bucket = s->s3_bucket,
                                                    .access_key = s->s3_access_key,
                                                    .secret_key = s->s3_secret_key,
                                                    .archive_dir = paths.archive_dir});
}

}  // namespace korvid::ctl
