// The global settings record of settings.json and the store that keeps it.
//
// The store loads the file once, hands out private copies of the record, and writes changes
// back atomically (temporary file, fsync, rename; mode 0600), so a crash can never leave a torn
// settings file that stops the next start. One store exists per process; every method may be
// called from any thread. A page that changes some fields does so with Update(change), which
// reads, changes and writes the record under the store's lock, so that two administrators
// saving different sections never undo each other's change; Update(record) replaces the whole
// record (last writer wins).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corekit/error.h"

namespace korvid::settings {

inline constexpr const char* kDefaultBrandWebsite = "https://korvid.org";

struct Settings {
  std::vector<std::string> admin_emails;
  std::string storage_type = "local";
  std::string s3_endpoint;
  std::string s3_region;
  std::string s3_access_key;
  std::string s3_secret_key;
  std::string s3_bucket;
  std::string archiving_username = "archive";
  std::string archiving_domain;
  bool archiving_with_host_ip = true;
  std::string log_level = "info";
  std::string log_target = "file";
  std::string log_rotate_interval = "1w";
  std::int64_t log_max_backups = 20;
  std::string log_syslog_server;
  std::int64_t retention_years = 0;
  std::string smtpd_bind_address = ":25";
  bool smtpd_force_secure_conn = false;
  bool smtpd_allowed_only = false;
  bool smtpd_auth = false;
  std::string smtpd_user;
  std::string smtpd_password;
  // SMTP sessions served at once, in all and per client address; 0 means no limit.
  std::int64_t smtpd_max_connections = 1000;
  std::int64_t smtpd_max_connections_per_ip = 50;
  // Largest message taken over SMTP, in bytes; 0 means no limit.
  std::int64_t max_message_size = 268435456;
  // Header fields a message may carry; SMTP refuses a message with more.
  std::int64_t max_header_fields = 10000;
  // MIME parts of one message that archiving walks through.
  std::int64_t max_mime_parts = 10000;
  // Nesting depth of multiparts and attached messages that archiving walks into.
  std::int64_t max_mime_depth = 100;
  std::string web_bind_address = ":8080";
  std::string web_https_bind_address = ":443";
  std::string web_home_path;
  std::string web_default_language = "en_US";
  std::string cert_domain;
  std::string brand_short_name = "Korvid";
  std::string brand_full_name = "Korvid Email Archiver";
  std::string brand_logo_image = "static/logo.png";
  std::string brand_favicon_image = "static/favicon.ico";
  std::string brand_website = kDefaultBrandWebsite;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The file form: a JSON object with the keys in record order, indented with one tab per level.
std::string ToJSON(const Settings& s);
// Decodes `json` over `base`: keys match without regard to case, unknown keys are ignored,
// missing keys keep the value of `base`.
Result<Settings> FromJSON(const std::string& json, Settings base);

// Reads and writes the settings. Implementations are thread-safe.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // A copy of the record, loading the file on first use.
  virtual Result<Settings> Get() = 0;
  // Writes the whole record and makes it the cached one.
  virtual Status Update(const Settings& s) = 0;
  // Calls `change` with the current record and writes what it leaves, all under the store's
  // lock. An error of `change` is returned and nothing is written; `change` must not call the
  // store.
  virtual Status Update(const std::function<Status(Settings&)>& change) = 0;
  // Checks a record; may set its log_syslog_server. Prints the problems and returns
  // "please fix above error(s) first" when there are any.
  virtual Status Verify(Settings& s) const = 0;
};

class FileSettingsStore final : public SettingsStore {
 public:
  FileSettingsStore(std::string path, std::string syslog_socket);

  Result<Settings> Get() override;
  Status Update(const Settings& s) override;
  Status Update(const std::function<Status(Settings&)>& change) override;
  Status Verify(Settings& s) const override;

  // Writes the default record, with the store's syslog socket as syslog server.
  Status CreateDefault();

 private:
  // Loads the file into cached_ unless it is there; mu_ must be held.
  Status LoadLocked();
  Status WriteLocked(const Settings& s);

  const std::string path_;
  const std::string syslog_socket_;
  std::mutex mu_;  // guards cached_ and every read or write of the file
  std::optional<Settings> cached_;
};

// Creates the process-wide store once (later calls do nothing) and writes the defaults when the
// file does not exist.
Status Init(const std::string& config_file, const std::string& syslog_socket);
// The process-wide store; Init must have succeeded.
SettingsStore& Store();

// The collected problems of a record, in the order found; empty when it is sound. Exposed for
// tests; Verify prints them.
std::vector<std::string> Problems(Settings& s, const std::string& syslog_socket);

}  // namespace korvid::settings
