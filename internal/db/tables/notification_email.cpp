/*
 * Validates the mail settings and converts them to and from JSON. Parsing does not validate: an
 * empty object yields a record of defaults, which Verify then reports as invalid, so code that
 * needs usable settings has to call both.
 */
#include "internal/db/tables/notification_email.h"

#include <nlohmann/json.hpp>
#include <regex>

#include "corekit/emailutils/emailutils.h"

namespace korvid::tables {

std::vector<std::string> NotificationEmail::Verify() const {
  static const std::regex kHost(
      R"(^([a-zA-Z0-9]{1}[a-zA-Z0-9-]{0,62})(\.[a-zA-Z0-9]{1}[a-zA-Z0-9-]{0,62})*?(\.[a-zA-Z]{1}[a-zA-Z0-9]{0,62})\.?$)");
  std::vector<std::string> invalid;
  // Host names are at most 253 characters; the bound also keeps the regex on short input.
  bool host_ok = SMTPHost.size() <= 253 &&
                 (std::regex_match(SMTPHost, kHost) || emailutils::IsAnyIP(SMTPHost));
  if (!host_ok) invalid.push_back("smtp_host");
  if (SMTPPort < 1 || SMTPPort > 65535) invalid.push_back("smtp_port");
  if (SMTPUsername.empty()) invalid.push_back("smtp_username");
  if (SMTPPassword.empty()) invalid.push_back("smtp_password");
  return invalid;
}

std::string ToJSON(const NotificationEmail& n) {
  nlohmann::ordered_json j;
  j["smtp_host"] = n.SMTPHost;
  j["smtp_port"] = n.SMTPPort;
  j["smtp_secure"] = n.SMTPSecure;
  if (n.SMTPVerifySSLCertificate) j["smtp_verify_ssl_certificate"] = true;
  j["smtp_username"] = n.SMTPUsername;
  j["smtp_password"] = n.SMTPPassword;
  j["display_name"] = n.DisplayName;
  return j.dump();
}

Result<NotificationEmail> NotificationEmailFromJSON(const std::string& json) {
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return Fail("invalid notification email config: not an object");
    NotificationEmail n;
    // value() gives the default for a missing key but throws when the type does not fit, so a port
    // stored as "25" in quotes ends in the catch below.
    n.SMTPHost = j.value("smtp_host", "");
    n.SMTPPort = j.value("smtp_port", std::int64_t{0});
    n.SMTPSecure = j.value("smtp_secure", "");
    n.SMTPVerifySSLCertificate = j.value("smtp_verify_ssl_certificate", false);
    n.SMTPUsername = j.value("smtp_username", "");
    n.SMTPPassword = j.value("smtp_password", "");
    n.DisplayName = j.value("display_name", "");
    return n;
  } catch (const nlohmann::json::exception& e) {
    return Fail("invalid notification email config: {}", e.what());
  }
}

}  // namespace korvid::tables
