// Time-based one-time passwords (RFC 6238) as authenticator apps use them: 20-byte secrets in
// Base32 without padding, six digits, a 30-second step, HMAC-SHA-1, and the key address
// "otpauth://totp/<issuer>:<account>?secret=...&issuer=..." that the apps read from a QR code.
//
// Validate names the time step a code belongs to, so that a caller can refuse a step that was
// already used (no replay within the window). QRCodePNG draws any text as a PNG image.
//
// The functions keep no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corekit/error.h"

namespace korvid::otp {

inline constexpr unsigned kDigits = 6;
inline constexpr unsigned kStepSeconds = 30;

struct Key {
  std::string secret;  // Base32, no padding
  std::string url;     // otpauth://totp/...
};

// A new key with a random secret, for `account` at `issuer`.
Result<Key> Generate(std::string_view issuer, std::string_view account);
// The key of a key address; "INVALID_OTP_URL" when it holds no usable secret.
Result<Key> FromURL(std::string_view url);

// The code of the step holding Unix time `now`.
Result<std::string> Code(std::string_view secret, std::int64_t now);

// The time step (Unix time / 30) of `code` among the steps before, at and after `now`;
// nullopt when it matches none. A malformed secret is an error; a malformed code matches none.
Result<std::optional<std::int64_t>> Validate(std::string_view secret, std::string_view code,
                                             std::int64_t now);

// `text` as a QR code of `size` x `size` pixels (at least the code's own modules), PNG.
Result<std::string> QRCodePNG(std::string_view text, int size = 250);

}  // namespace korvid::otp
