/*
 * Turns a password into prefixed base64 text for storage and back again. SealPassword encrypts
 * first and encodes second, and OpenPassword undoes this in reverse. The prefix alone decides
 * whether a stored value is decrypted or handed back unchanged. Failures carry fixed texts, so the
 * cipher's own error is not passed on.
 */
#include "internal/report/password.h"

#include <openssl/evp.h>

namespace korvid::report {

Result<std::string> SealPassword(std::string_view password, const Cipher& encrypt) {
  if (!encrypt) return Fail("failed in sealing the notification password: no key");
  auto blob = encrypt(password);
  if (!blob) return Fail("failed in sealing the notification password");
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends: 5
  // bytes need 9. It returns 8, and the resize drops the NUL.
  std::string out(4 * ((blob->size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(blob->data()),
                                static_cast<int>(blob->size()));
  out.resize(static_cast<std::size_t>(n));
  return std::string(kSealedPrefix) + out;
}

Result<std::string> OpenPassword(std::string_view stored, const Cipher& decrypt) {
  if (!stored.starts_with(kSealedPrefix)) return std::string(stored);
  std::string_view text = stored.substr(kSealedPrefix.size());
  if (text.empty() || text.size() % 4 != 0 || !decrypt) {
    return Fail("failed in opening the notification password");
  }
  std::string blob(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(blob.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return Fail("failed in opening the notification password");
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(n);
  // A 5-byte blob decodes to 6 bytes with one "=", so one is cut off.
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with("=")) {
    size -= 1;
  }
  blob.resize(size);
  auto plain = decrypt(blob);
  if (!plain) return Fail("failed in opening the notification password");
  return plain;
}

}  // namespace korvid::report
