// The ActiveSync sign-in check: whether the organisation's ActiveSync service (Exchange and
// others) accepts an end user's name and password, for the web sign-in.
//
// One HTTP OPTIONS request to Endpoint with Basic authentication, over HTTPS with the
// certificate verified (the system's store, plus CAFile when given):
//   200                         true
//   401                         the error INVALID_CREDENTIALS
//   500, or no answer at all    the error ERROR_CONNECTION (the server is not usable now)
//   any other status            an error "<code> <reason>" ("403 Forbidden")
// An Endpoint that is not an https:// URL is refused before anything is sent, since the
// password would travel in the clear. The password is never logged.
//
// Thread-safety: each call uses its own connection; any number may run at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "corekit/error.h"

namespace korvid::activesync {

inline constexpr std::string_view kInvalidCredentials = "INVALID_CREDENTIALS";
inline constexpr std::string_view kErrorConnection = "ERROR_CONNECTION";

struct Config {
  std::string Endpoint{}, Username{}, Password{};
  // PEM roots trusted in addition to the system's store; empty: the system's store alone.
  std::string CAFile{};
  std::chrono::seconds Timeout{30};
};

Result<bool> AuthAndQuit(const Config& config);

}  // namespace korvid::activesync
