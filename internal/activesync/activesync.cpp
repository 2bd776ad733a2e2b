/*
 * Turns one OPTIONS request into true or an error by running a chain of steps: URL scheme, CA
 * file, HTTP client, request, status. A step that fails returns at once, so a bad scheme or an
 * unreadable CA file ends the call before any connection. A failed request and a status of 500
 * give the caller the same error text, and only the log tells them apart.
 */
#include "internal/activesync/activesync.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "corekit/files.h"
#include "corekit/httpclient/httpclient.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"

namespace korvid::activesync {
namespace {

using logger::Esc;

std::string Base64(std::string_view data) {
  // Each started group of three bytes becomes four characters: 4 bytes need 4 * ((4 + 2) / 3) = 8.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  // The encoder also writes a NUL that n doesn't count; it lands on the string's own terminator.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Result<bool> AuthAndQuit(const Config& config) {
  if (!strings::StartsWithFold(config.Endpoint, "https://")) {
    return Fail("the ActiveSync endpoint must be an https:// URL");
  }
  std::string roots;
  if (!config.CAFile.empty()) {
    auto pem = ReadFile(config.CAFile);
    if (!pem) return std::unexpected(pem.error().Wrap("reading the ActiveSync CA file"));
    roots = std::move(*pem);
  }
  // Zero or a negative Timeout becomes 30 seconds.
  const auto timeout =
      config.Timeout > std::chrono::seconds::zero() ? config.Timeout : std::chrono::seconds(30);
  auto client = httpclient::Client::New({.https_only = true,
                                         .connect_timeout = timeout,
                                         .timeout = timeout,
                                         .max_body = 64 * 1024,
                                         .extra_roots_pem = std::move(roots)});
  if (!client) return std::unexpected(client.error());
  logger::Debug("[ActiveSync] Checking the password of {} at {}.", Esc{config.Username},
                Esc{config.Endpoint});
  const std::string auth = "Basic " + Base64(config.Username + ":" + config.Password);
  auto r = (*client)->Do(
      {.method = "OPTIONS", .url = config.Endpoint, .headers = {{"Authorization", auth}}});
  // A rejected certificate ends here too, just like a refused connection.
  if (!r) {
    logger::Error("[ActiveSync] Failed in connecting to server: {}", r.error().message());
    return Fail(std::string(kErrorConnection));
  }
  switch (r->status) {
    case 200:
      return true;
    case 401:
      return Fail(std::string(kInvalidCredentials));
    case 500:
      logger::Error("[ActiveSync] Server error: {} {}", r->status, Esc{r->reason});
      return Fail(std::string(kErrorConnection));
    default:
      return Fail("{} {}", r->status, logger::EscapeControl(r->reason));
  }
}

}  // namespace korvid::activesync
