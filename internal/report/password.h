// The SMTP password of the notification configuration at rest.
//
// The configuration row of the core database is JSON text; the password in it is kept sealed:
// encrypted with the daemon's secret key (the blob format of encomp) and written as
// "sealed:" + base64. The settings page seals what an administrator enters; the report opens it
// just before sending. A row written before passwords were sealed holds the password itself,
// which OpenPassword returns as it is.
//
// The functions are pure apart from the cipher handed in; any thread may call them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "corekit/error.h"

namespace korvid::report {

// Encrypts or decrypts with the daemon's key (binary in, binary out).
using Cipher = std::function<Result<std::string>(std::string_view)>;

inline constexpr std::string_view kSealedPrefix = "sealed:";

Result<std::string> SealPassword(std::string_view password, const Cipher& encrypt);
// "failed in opening the notification password" when a sealed value cannot be read; the error
// never holds the password.
Result<std::string> OpenPassword(std::string_view stored, const Cipher& decrypt);

}  // namespace korvid::report
