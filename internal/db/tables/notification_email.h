// How the daemon sends notification mail (the daily report, test messages): the
// `notification_email` configuration row of the core database, stored as JSON. A plain value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corekit/error.h"

namespace korvid::tables {

struct NotificationEmail {
  std::string SMTPHost;
  std::int64_t SMTPPort = 0;
  std::string SMTPSecure;
  // When true, the server's certificate is NOT verified (the key's name says the opposite;
  // kept for compatibility of stored rows).
  bool SMTPVerifySSLCertificate = false;
  std::string SMTPUsername;
  std::string SMTPPassword;
  std::string DisplayName;

  // Names of the invalid fields in the order "smtp_host", "smtp_port", "smtp_username",
  // "smtp_password"; empty when valid.
  std::vector<std::string> Verify() const;

  friend bool operator==(const NotificationEmail&, const NotificationEmail&) = default;
};

// JSON with the keys smtp_host, smtp_port, smtp_secure, smtp_verify_ssl_certificate (omitted
// when false), smtp_username, smtp_password, display_name.
std::string ToJSON(const NotificationEmail& n);
Result<NotificationEmail> NotificationEmailFromJSON(const std::string& json);

}  // namespace korvid::tables
