/*
 * Validates a sign-in record for its chosen method only, ignoring the other methods' fields. Each
 * check precedes the first assignment, so a failed call leaves the record unchanged.
 */
#include "internal/types/user_auth_config.h"

#include "corekit/emailutils/emailutils.h"

namespace korvid {

namespace {
constexpr std::uint32_t kDefaultIMAPPort = 993;
constexpr std::int64_t kDefaultPOP3Port = 995;
constexpr std::int64_t kDefaultTimeoutSeconds = 10;
}  // namespace

Status UserAuthConfig::VerifyAndSetDefaultValues() {
  // An unset method means no sign-in check and is stored as "none".
  if (AuthMethod.empty()) {
    AuthMethod = "none";
    return Ok();
  }
  if (AuthMethod == "none") return Ok();
  if (AuthMethod == "imap") {
    if (IMAPServer.empty()) return Fail("INVALID_SERVER_ADDRESS");
    // Zero counts as unset, so a caller cannot ask for port 0.
    if (IMAPPort == 0) IMAPPort = kDefaultIMAPPort;
    if (IMAPTimeout == 0) IMAPTimeout = kDefaultTimeoutSeconds;
    return Ok();
  }
  if (AuthMethod == "pop3") {
    if (POP3Server.empty()) return Fail("INVALID_SERVER_ADDRESS");
    if (POP3Port == 0) POP3Port = kDefaultPOP3Port;
    if (POP3Timeout == 0) POP3Timeout = kDefaultTimeoutSeconds;
    return Ok();
  }
  if (AuthMethod == "activesync") {
    if (!emailutils::IsActiveSyncEndpoint(ActiveSyncEndpoint)) {
      return Fail("INVALID_ACTIVESYNC_ENDPOINT");
    }
    return Ok();
  }
  // Matching is exact, so "IMAP" ends here as well.
  return Fail("INVALID_AUTH_METHOD");
}

}  // namespace korvid
