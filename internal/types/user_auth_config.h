// How end users prove their identity to the web interface: against the organisation's IMAP,
// POP3 or ActiveSync server, or not at all. Stored in the core database; a plain value.
#pragma once

#include <cstdint>
#include <string>

#include "corekit/error.h"

namespace korvid {

struct UserAuthConfig {
  std::string AuthMethod;  // "none", "imap", "pop3" or "activesync"
  std::string IMAPServer;
  std::uint32_t IMAPPort = 0;
  bool IMAPUseTLS = false;
  bool IMAPUseSSL = false;
  bool IMAPNotVerifyCert = false;
  std::int64_t IMAPTimeout = 0;
  std::string POP3Server;
  std::int64_t POP3Port = 0;
  bool POP3UseTLS = false;
  bool POP3UseSSL = false;
  bool POP3NotVerifyCert = false;
  std::int64_t POP3Timeout = 0;
  std::string ActiveSyncEndpoint;

  // Checks the record for its method and fills zero ports and timeouts with defaults.
  // Errors: "INVALID_SERVER_ADDRESS", "INVALID_ACTIVESYNC_ENDPOINT", "INVALID_AUTH_METHOD".
  Status VerifyAndSetDefaultValues();

  friend bool operator==(const UserAuthConfig&, const UserAuthConfig&) = default;
};

}  // namespace korvid
