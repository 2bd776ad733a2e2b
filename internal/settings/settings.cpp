/*
 * Keeps one settings record both as a JSON file and as a cached copy, with a single table of
 * fields driving writing and reading alike. Reads go through LoadLocked, which decodes the file
 * over the defaults and fills the cache; writes go through WriteLocked, which replaces the file
 * first and the cache after it. Both expect the caller to hold the store's mutex. Checking is a
 * separate step: neither loading nor updating calls Problems, so a caller that wants a checked
 * record has to ask for it. Init has to run before Store is used.
 */
#include "internal/settings/settings.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "corekit/files.h"
#include "corekit/strings.h"

namespace korvid::settings {

namespace {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

// One entry per field, in file order: how to write it and how to read it.
struct Field {
  // Kept as a bare pointer that the closures copy too, so it must outlive the table; the string
  // literals in Fields do.
  const char* key;
  std::function<void(ordered_json&, const Settings&)> put;
  std::function<Status(const json&, Settings&)> get;
};

// The member's type selects the JSON check at compile time, and the last branch serves lists of
// strings. The member is assigned only after the check has passed, so a refused value leaves the
// record's field untouched.
template <typename T>
Field MakeField(const char* key, T Settings::*member) {
  return Field{
      key, [key, member](ordered_json& out, const Settings& s) { out[key] = s.*member; },
      [key, member](const json& v, Settings& s) -> Status {
        if (v.is_null()) return Ok();  // null leaves the value as it was
        bool ok = false;
        if constexpr (std::is_same_v<T, std::string>) {
          ok = v.is_string();
        } else if constexpr (std::is_same_v<T, bool>) {
          ok = v.is_boolean();
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // 20 passes; 20.0 and "20" are refused, as nothing is converted.
          ok = v.is_number_integer();
        } else {
          // An empty array passes as well, so [] clears the list, whereas null would keep it.
          ok = v.is_array() &&
               std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
        }
        if (!ok) {
          return Fail("json: cannot read value {} into field {} of settings", v.dump(), key);
        }
        s.*member = v.get<T>();
        return Ok();
      }};
}

// Built on the first call and shared from then on. A member of Settings that has no entry here
// would be neither saved nor loaded, although the record's comparison would still see it. The
// order of the entries is the order of the keys in the file.
const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      MakeField("admin_emails", &Settings::admin_emails),
      MakeField("storage_type", &Settings::storage_type),
      MakeField("s3_endpoint", &Settings::s3_endpoint),
      MakeField("s3_region", &Settings::s3_region),
      MakeField("s3_access_key", &Settings::s3_access_key),
      MakeField("s3_secret_key", &Settings::s3_secret_key),
      MakeField("s3_bucket", &Settings::s3_bucket),
      MakeField("archiving_username", &Settings::archiving_username),
      MakeField("archiving_domain", &Settings::archiving_domain),
      MakeField("archiving_with_host_ip", &Settings::archiving_with_host_ip),
      MakeField("log_level", &Settings::log_level),
      MakeField("log_target", &Settings::log_target),
      MakeField("log_rotate_interval", &Settings::log_rotate_interval),
      MakeField("log_max_backups", &Settings::log_max_backups),
      MakeField("log_syslog_server", &Settings::log_syslog_server),
      MakeField("retention_years", &Settings::retention_years),
      MakeField("smtpd_bind_address", &Settings::smtpd_bind_address),
      MakeField("smtpd_force_secure_conn", &Settings::smtpd_force_secure_conn),
      MakeField("smtpd_allowed_only", &Settings::smtpd_allowed_only),
      MakeField("smtpd_auth", &Settings::smtpd_auth),
      MakeField("smtpd_user", &Settings::smtpd_user),
      MakeField("smtpd_password", &Settings::smtpd_password),
      MakeField("smtpd_max_connections", &Settings::smtpd_max_connections),
      MakeField("smtpd_max_connections_per_ip", &Settings::smtpd_max_connections_per_ip),
      MakeField("max_message_size", &Settings::max_message_size),
      MakeField("max_header_fields", &Settings::max_header_fields),
      MakeField("max_mime_parts", &Settings::max_mime_parts),
      MakeField("max_mime_depth", &Settings::max_mime_depth),
      MakeField("web_bind_address", &Settings::web_bind_address),
      MakeField("web_https_bind_address", &Settings::web_https_bind_address),
      MakeField("web_home_path", &Settings::web_home_path),
      MakeField("web_default_language", &Settings::web_default_language),
      MakeField("cert_domain", &Settings::cert_domain),
      MakeField("brand_short_name", &Settings::brand_short_name),
      MakeField("brand_full_name", &Settings::brand_full_name),
      MakeField("brand_logo_image", &Settings::brand_logo_image),
      MakeField("brand_favicon_image", &Settings::brand_favicon_image),
      MakeField("brand_website", &Settings::brand_website),
  };
  return fields;
}

// Resolves "host:port" the way a listener or dialer would; "" host means every address.
Status ResolveAddr(const std::string& addr, bool tcp) {
  // The last colon splits, so "[::1]:25" gives host "[::1]" and port "25", and ":25" gives an
  // empty host.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail("address {}: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return Fail("address {}: missing ']' in address", addr);
    // The brackets only mark off the colons of an IPv6 address; getaddrinfo wants the address
    // without them.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // "x:y:z" ends here: its host part would be "x:y", which is ambiguous without brackets.
    return Fail("address {}: too many colons in address", addr);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // With AI_PASSIVE a null host stands for the wildcard address. An empty port becomes "0" because
  // getaddrinfo refuses a call in which both host and service are null. A host name is really
  // looked up here, so the call can block.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                         &hints, &res);
  if (rc != 0) return Fail("lookup {}: {}", addr, ::gai_strerror(rc));
  ::freeaddrinfo(res);
  return Ok();
}

}  // namespace

std::string ToJSON(const Settings& s) {
  ordered_json out = ordered_json::object();
  for (const Field& f : Fields()) f.put(out, s);
  return out.dump(1, '\t');
}

// `base` is a private copy that takes the values one by one; on an error it is dropped, so the
// caller never sees a half-decoded record.
Result<Settings> FromJSON(const std::string& text, Settings base) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return Fail("invalid settings file: {}", e.what());
  }
  if (!doc.is_object()) return Fail("invalid settings file: not a JSON object");
  // The parsed object iterates in sorted key order, with capitals before small letters. If a file
  // holds both "LOG_LEVEL" and "log_level", the latter is applied last and its value stands,
  // unless it is null.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // An exact key match wins over one that differs only in case.
    const Field* match = nullptr;
    for (const Field& f : Fields()) {
      if (it.key() == f.key) {
        match = &f;
        break;
      }
      if (match == nullptr && strings::EqualFold(it.key(), f.key)) match = &f;
    }
    if (match == nullptr) continue;
    if (auto st = match->get(it.value(), base); !st) return Fail(st.error());
  }
  return base;
}

// Collects all problems instead of stopping at the first. It also repairs: with the syslog target,
// a server setting that is blank or not of the form proto:host:port is replaced by the local
// socket, and that alone is not counted as a problem.
std::vector<std::string> Problems(Settings& s, const std::string& syslog_socket) {
  std::vector<std::string> problems;
  if (!ResolveAddr(s.smtpd_bind_address, true)) {
    problems.emplace_back("empty or invalid smtp bind address, must be in `ip:port` format");
  }
  if (s.smtpd_max_connections < 0 || s.smtpd_max_connections_per_ip < 0) {
    problems.emplace_back("smtp connection limits must be 0 (no limit) or more");
  }
  if (s.max_message_size < 0 || s.max_header_fields < 0 || s.max_mime_parts < 0 ||
      s.max_mime_depth < 0) {
    problems.emplace_back(
        "message limits (max_message_size, max_header_fields, max_mime_parts, max_mime_depth) "
        "must be 0 or more");
  }
  if (s.log_target == "syslog") {
    if (strings::Trim(s.log_syslog_server).empty()) {
      s.log_syslog_server = syslog_socket;
    } else {
      // A copy: the pieces must outlive a reset of the setting below.
      const std::string server = s.log_syslog_server;
      const std::vector<std::string_view> parts = strings::Split(server, ':');
      // The reset does not end the check. "tcp:a:b:c" has four parts and falls back to the socket,
      // yet "a:b" is still looked up below and can add a problem.
      if (parts.size() != 3) s.log_syslog_server = syslog_socket;
      std::string proto = strings::Lower(parts[0]);
      if (proto == "tcp" || proto == "udp") {
        if (parts.size() >= 3) {
          std::string addr = fmt::format("{}:{}", parts[1], parts[2]);
          if (auto st = ResolveAddr(addr, proto == "tcp"); !st) {
            problems.push_back(st.error().message());
          }
        }
      } else {
        // Reached even with three parts, as in "unix:a:b", when the protocol is neither tcp nor
        // udp.
        s.log_syslog_server = syslog_socket;
      }
    }
  }
  return problems;
}

FileSettingsStore::FileSettingsStore(std::string path, std::string syslog_socket)
    : path_(std::move(path)), syslog_socket_(std::move(syslog_socket)) {}

// Overwrites whatever is at the path, so Init calls it only after finding no file there.
Status FileSettingsStore::CreateDefault() {
  Settings s;
  s.log_syslog_server = syslog_socket_;
  return Update(s);
}

Result<Settings> FileSettingsStore::Get() {
  std::lock_guard lock(mu_);
  if (auto st = LoadLocked(); !st) return Fail(st.error());
  return *cached_;
}

// Once the cache is filled the file is not read again, so edits made to it by hand stay unseen
// until a new store is created. A failed read or decode leaves the cache empty, and the next call
// tries again.
Status FileSettingsStore::LoadLocked() {
  if (cached_) return Ok();

  auto text = ReadFile(path_);
  if (!text) return Fail(text.error());
  Settings base;
  // A file without this key must yield an empty server, which Problems can then replace by the
  // socket.
  base.log_syslog_server.clear();
  auto s = FromJSON(*text, base);
  if (!s) return Fail(s.error());
  cached_ = *s;

  // Files of earlier versions may list certificate domains; the first one is kept and the file
  // is rewritten in the current form.
  json doc = json::parse(*text, nullptr, false);
  // The text is parsed a second time because FromJSON skips unknown keys and "cert_domains" is
  // one. The rewritten file holds only keys from the table, so the old key is gone and this step
  // does not recur.
  if (doc.is_object()) {
    auto it = doc.find("cert_domains");
    if (it != doc.end() && it->is_array() && !it->empty() && (*it)[0].is_string()) {
      Settings updated = *cached_;
      updated.cert_domain = (*it)[0].get<std::string>();
      cached_->cert_domain = updated.cert_domain;
      if (auto st = WriteLocked(updated); !st) return st;
    }
  }
  return Ok();
}

// mu_ must be held. The cache changes only after the file has been replaced, so a failed write
// leaves both at the earlier record. Mode 0600 matters because the file holds passwords and keys.
Status FileSettingsStore::WriteLocked(const Settings& s) {
  if (auto st = WriteFileAtomic(path_, ToJSON(s), 0600); !st) return st;
  cached_ = s;
  return Ok();
}

Status FileSettingsStore::Update(const Settings& s) {
  std::lock_guard lock(mu_);
  return WriteLocked(s);
}

// `change` works on a copy, so an error from it leaves the cache as it was. It runs while mu_ is
// held, and std::mutex is not recursive, which is why calling the store from inside it would
// deadlock.
Status FileSettingsStore::Update(const std::function<Status(Settings&)>& change) {
  std::lock_guard lock(mu_);
  if (auto st = LoadLocked(); !st) return st;
  Settings next = *cached_;
  if (auto st = change(next); !st) return st;
  // A change that alters nothing succeeds without touching the file.
  if (next == *cached_) return Ok();
  return WriteLocked(next);
}

// Needs no lock: it touches only the caller's record and the constant socket path, not the cache.
Status FileSettingsStore::Verify(Settings& s) const {
  auto problems = Problems(s, syslog_socket_);
  if (problems.empty()) return Ok();
  std::printf("error(s) found in config file:\n");
  for (const auto& p : problems) std::printf("- %s\n", p.c_str());
  std::fflush(stdout);
  return Fail("please fix above error(s) first");
}

namespace {
// Holds null until Init has stored an instance.
std::unique_ptr<FileSettingsStore>& Instance() {
  static std::unique_ptr<FileSettingsStore> store;
  return store;
}
std::once_flag init_once;
}  // namespace

Status Init(const std::string& config_file, const std::string& syslog_socket) {
  Status result = Ok();
  std::call_once(init_once, [&] {
    auto store = std::make_unique<FileSettingsStore>(config_file, syslog_socket);
    struct stat st;
    if (::stat(config_file.c_str(), &st) != 0) {
      // Only a file that does not exist leads to defaults. Any other failure, such as a denied
      // directory, is reported, so settings that may exist are not overwritten.
      if (errno != ENOENT) {
        result = Fail("stat {}: {}", config_file, std::strerror(errno));
        return;
      }
      if (auto s = store->CreateDefault(); !s) {
        result = s;
        return;
      }
    }
    // Published last, once the file is known to exist. Its content is not read here, so a broken
    // file shows up at the first Get.
    Instance() = std::move(store);
  });
  return result;
}

SettingsStore& Store() { return *Instance(); }

}  // namespace korvid::settings
