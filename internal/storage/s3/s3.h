// Blob storage in an S3-compatible object store, over HTTP(S) with AWS Signature Version 4.
//
// Objects are addressed path-style: <endpoint>/<bucket>/<key>. Keys begin with the last element
// of the local archive directory ("archive/2024/05/17/..."), which keeps them apart from local
// paths, and are limited to letters, digits, ".", "_", "-" and "/", so they need no escaping
// anywhere they travel. Every request carries the SHA-256 of its body, so the store refuses a
// body damaged in transit; message uploads also carry the "x-amz-checksum-sha256" checksum.
//
// Failed requests that may succeed when repeated (no connection, a reset, HTTP 500/502/503/504)
// are tried up to three times; all requests are idempotent.
//
// S3 is safe to call from many threads at once: its HTTP client lends each request a
// connection of its own and keeps connections open for the next ones.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/storage/storage.h"

namespace korvid::httpclient {
class Client;
struct Request;
struct Response;
}  // namespace korvid::httpclient

namespace korvid::storage::s3 {

struct Config {
  std::string endpoint;  // "http://127.0.0.1:9000", "https://s3.eu-central-1.amazonaws.com"
  std::string region;
  std::string bucket;
  std::string access_key;
  std::string secret_key;
  std::string archive_dir;  // the local archive directory; its last element prefixes every key
  std::chrono::seconds timeout{60};
};

// Checks a configuration: all five settings present, the endpoint an http:// or https:// URL,
// bucket and region free of characters that could alter a request.
Status CheckConfig(const Config& config);

class S3 : public Storage {
 public:
  // A new client; nothing is sent to the store and its contents are left as they are.
  static Result<std::shared_ptr<S3>> New(Config config);
  ~S3() override;
  S3(const S3&) = delete;
  S3& operator=(const S3&) = delete;

  // The first element of every key ("archive").
  const std::string& prefix() const { return prefix_; }

  // Writes a small object under the key prefix, reads it back and deletes it: the store can be
  // reached, the bucket exists and the keys may write and read there. An object that cannot be
  // deleted afterwards is left behind without failing the check.
  Status Probe();

  Status DeleteArchivedEmails(std::span<const std::string> keys) override;
  Status DeleteAttachments(std::span<const std::string> keys) override;
  std::string GenArchivingDir(HUID huid) const override;
  Result<std::string> ReadArchivedEmail(const std::string& key) override;
  Result<std::string> ReadAttachment(const std::string& key) override;
  Result<Duration> SaveAttachment(const std::string& key, std::string_view blob) override;
  Result<Duration> SaveEmail(const std::string& key, std::string_view blob) override;

 private:
  S3(Config config, std::unique_ptr<httpclient::Client> http);
  Status CheckKey(std::string_view key) const;
  Result<Duration> Put(const std::string& key, std::string_view blob, bool with_checksum);
  Result<std::string> Get(const std::string& key);
  Status Delete(std::span<const std::string> keys);
  // Sends `request`, again after a pause while it fails in a way that may pass.
  Result<httpclient::Response> Send(const httpclient::Request& request);

  const Config config_;
  const std::string prefix_;
  const std::string base_url_;  // endpoint without a trailing slash, then "/<bucket>"
  const std::unique_ptr<httpclient::Client> http_;  // signs every request with the keys
};

}  // namespace korvid::storage::s3
