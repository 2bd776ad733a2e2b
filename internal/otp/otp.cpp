/*
 * Creates and checks time-based one-time passwords with liboath and draws text as a QR code in PNG
 * form. Secrets are passed around as Base32 text; computing or checking a code first turns them
 * into bytes through one shared decoder, which also makes sure that liboath is initialised. A
 * generated key carries an otpauth URL, from which the same secret can be read back. The functions
 * keep no record of codes already used: a successful check returns the matching time step, and
 * remembering it is up to the caller.
 */
#include "internal/otp/otp.h"

#include <liboath/oath.h>
#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "corekit/random.h"
#include "corekit/strings.h"

namespace korvid::otp {

namespace {

// 20 bytes are 160 bits, exactly 32 Base32 characters, so no padding arises at this size.
constexpr std::size_t kSecretBytes = 20;

Status InitOath() {
  // call_once makes concurrent first callers share one initialisation. The result is kept, so
  // later calls report the same failure and do not try again.
  static std::once_flag once;
  static int rc = OATH_OK;
  std::call_once(once, [] { rc = oath_init(); });
  if (rc != OATH_OK) return Fail("failed in initializing liboath: {}", oath_strerror(rc));
  return Ok();
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned matters: as a negative char, a byte above 7F would index kHex out of range after the
  // shift.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The secret's bytes; an error for text that is no Base32.
Result<std::string> DecodeSecret(std::string_view secret) {
  if (auto s = InitOath(); !s) return Fail(s.error());
  std::string clean;
  // Accepts secrets as people type them: "abcd efgh=" becomes "ABCDEFGH".
  for (char c : secret) {
    if (c == ' ' || c == '=') continue;
    clean += strings::UpperChar(c);
  }
  char* out = nullptr;
  std::size_t len = 0;
  const int rc = oath_base32_decode(clean.data(), clean.size(), &out, &len);
  // liboath allocates the buffer with malloc. Taking ownership before the check frees it on the
  // error path too.
  std::unique_ptr<char, decltype(&std::free)> owned(out, &std::free);
  // An empty result is refused as well, so blank input does not count as a key.
  if (rc != OATH_OK || len == 0) return Fail("INVALID_OTP_SECRET");
  return std::string(out, len);
}

}  // namespace

Result<Key> Generate(std::string_view issuer, std::string_view account) {
  if (auto s = InitOath(); !s) return Fail(s.error());
  auto bytes = GenRandomBytes(kSecretBytes);
  if (!bytes) return Fail(bytes.error());
  char* out = nullptr;
  std::size_t len = 0;
  const int rc = oath_base32_encode(bytes->data(), bytes->size(), &out, &len);
  std::unique_ptr<char, decltype(&std::free)> owned(out, &std::free);
  if (rc != OATH_OK) return Fail("failed in encoding otp secret: {}", oath_strerror(rc));
  Key key;
  key.secret.assign(out, len);
  while (!key.secret.empty() && key.secret.back() == '=') key.secret.pop_back();
  // The digits and period written here must agree with kDigits and kStepSeconds, which Code and
  // Validate use, or an authenticator app would show codes that do not match. Percent-encoding
  // keeps a ":" or "&" in the issuer or account from being taken for a separator.
  key.url = "otpauth://totp/" + PercentEncode(issuer) + ":" + PercentEncode(account) +
            "?secret=" + key.secret + "&issuer=" + PercentEncode(issuer) +
            "&algorithm=SHA1&digits=6&period=30";
  return key;
}

Result<Key> FromURL(std::string_view url) {
  if (!url.starts_with("otpauth://totp/")) return Fail("INVALID_OTP_URL");
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return Fail("INVALID_OTP_URL");
  // Goes through the parameters in order and decides on the first "secret=". Without an "&" the
  // remainder is the last pair.
  for (std::string_view rest = url.substr(q + 1); !rest.empty();) {
    const std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.starts_with("secret=")) {
      // Skips the 7 characters of "secret=" and keeps the secret as written. The decoding below is
      // only a test, its bytes are dropped.
      Key key{std::string(pair.substr(7)), std::string(url)};
      if (!DecodeSecret(key.secret)) return Fail("INVALID_OTP_URL");
      return key;
    }
  }
  return Fail("INVALID_OTP_URL");
}

Result<std::string> Code(std::string_view secret, std::int64_t now) {
  auto raw = DecodeSecret(secret);
  if (!raw) return Fail(raw.error());
  // One more than the digits, for the NUL that liboath writes at the end.
  char code[kDigits + 1] = {};
  // Steps are counted from time 0: with a 30-second period, second 59 falls in step 1.
  const int rc = oath_totp_generate(raw->data(), raw->size(), static_cast<time_t>(now),
                                    kStepSeconds, 0, kDigits, code);
  if (rc != OATH_OK) return Fail("failed in generating otp code: {}", oath_strerror(rc));
  return std::string(code, kDigits);
}

Result<std::optional<std::int64_t>> Validate(std::string_view secret, std::string_view code,
                                             std::int64_t now) {
  // Three outcomes: an error for an unusable secret, an empty optional for a code that does not
  // match, and the step number for one that does.
  auto raw = DecodeSecret(secret);
  if (!raw) return Fail(raw.error());
  std::optional<std::int64_t> none;
  if (code.size() != kDigits || code.find_first_not_of("0123456789") != std::string_view::npos) {
    return none;
  }
  // liboath needs a NUL-terminated string, which a string_view does not promise.
  const std::string otp(code);
  int position = 0;
  std::uint64_t counter = 0;
  // The window of 1 also accepts the step before and the step after, to allow for clocks that
  // differ a little: at step 10, codes of 9, 10 and 11 pass.
  const int rc = oath_totp_validate3(raw->data(), raw->size(), static_cast<time_t>(now),
                                     kStepSeconds, 0, 1, &position, &counter, otp.c_str());
  // A match returns how many steps the code was off, so zero is a success and only negative values
  // mean no match.
  if (rc < 0) return none;
  return std::optional<std::int64_t>(static_cast<std::int64_t>(counter));
}

Result<std::string> QRCodePNG(std::string_view text, int size) {
  const std::string input(text);
  // Version 0 lets the library pick the smallest symbol that holds the text.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!qr) return Fail("failed in encoding qr code");
  constexpr int kQuiet = 4;  // modules of white border the readers expect
  const int modules = qr->width + 2 * kQuiet;
  // A whole number of pixels per module keeps the edges sharp. With 21 modules and size 200, the
  // width with its border is 29, the scale 6, the drawing 174 pixels and the offset 13. A size
  // below 29 still gets scale 1, and the image grows to 29.
  const int scale = std::max(1, size / modules);
  const int pixels = std::max(size, modules * scale);
  const int offset = (pixels - modules * scale) / 2;

  std::vector<unsigned char> rows(static_cast<std::size_t>(pixels) * pixels, 0xff);
  for (int y = 0; y < qr->width; ++y) {
    for (int x = 0; x < qr->width; ++x) {
      // Only the lowest bit says whether a module is dark; libqrencode uses the others for its own
      // marks.
      if ((qr->data[y * qr->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        const int py = offset + (y + kQuiet) * scale + dy;
        std::fill_n(&rows[static_cast<std::size_t>(py) * pixels + offset + (x + kQuiet) * scale],
                    scale, 0x00);
      }
    }
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(pixels);
  image.height = static_cast<png_uint_32>(pixels);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t length = 0;
  // With no buffer, this call only works out the length, which the second call needs.
  if (!png_image_write_to_memory(&image, nullptr, &length, 0, rows.data(), 0, nullptr)) {
    return Fail("failed in writing png: {}", image.message);
  }
  std::string png(length, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &length, 0, rows.data(), 0, nullptr)) {
    return Fail("failed in writing png: {}", image.message);
  }
  // The second call sets length to the bytes really written, so the string is cut to that.
  png.resize(length);
  return png;
}

}  // namespace korvid::otp
