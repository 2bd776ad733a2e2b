/*
 * Issues and checks form tokens kept as rows of a KVStore. TokenFor renews the cookie's token if
 * it is stored and live, and otherwise stores a fresh one; Check compares cookie and field before
 * asking the store. Expiry is left entirely to KVStore, and its failures are passed on as errors.
 */
#include "cmd/korvidd/web/session/csrf.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "corekit/random.h"

namespace korvid::web::session {

namespace {

constexpr std::size_t kTokenLength = 32;
// The stored value only marks the token as created here; the row's expiry is what matters.
constexpr std::string_view kCreated = "1";

bool IsToken(std::string_view t) {
  return t.size() == kTokenLength && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// Equal without revealing through timing where the texts differ. Their lengths are no secret:
// every token has the same one.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The size test comes first because CRYPTO_memcmp reads a.size() bytes from both texts.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Result<std::unique_ptr<CsrfStore>> CsrfStore::New(sqlutils::Database* web_db, Clock clock) {
  auto kv = KVStore::New(web_db, {.table = std::string(kCsrfTable)}, std::move(clock));
  if (!kv) return Fail(kv.error().Wrap("failed in creating csrf storage"));
  return std::unique_ptr<CsrfStore>(new CsrfStore(std::move(*kv)));
}

Result<std::string> CsrfStore::TokenFor(std::optional<std::string_view> cookie_token) {
  // A cookie of the wrong shape cannot be a stored token, so it gets a new one without a database
  // read.
  if (cookie_token && IsToken(*cookie_token)) {
    auto stored = kv_->Get(*cookie_token);
    if (!stored) return Fail(stored.error());
    if (*stored) {
      // Writes the same value back only to move the expiry to a full kCsrfLifetime from now.
      if (auto s = kv_->Set(*cookie_token, **stored, kCsrfLifetime); !s) return Fail(s.error());
      return std::string(*cookie_token);
    }
  }
  auto token = GenRandomString(kTokenLength);
  if (!token) return Fail(token.error());
  if (auto s = kv_->Set(*token, kCreated, kCsrfLifetime); !s) return Fail(s.error());
  return std::move(*token);
}

Result<bool> CsrfStore::Check(std::optional<std::string_view> cookie_token,
                              std::optional<std::string_view> submitted) {
  if (!cookie_token || !submitted || cookie_token->empty() || submitted->empty()) return false;
  if (!ConstantTimeEqual(*cookie_token, *submitted)) return false;
  // Testing the cookie alone is enough, since the two texts are equal by this point.
  if (!IsToken(*cookie_token)) return false;
  auto stored = kv_->Get(*cookie_token);
  if (!stored) return Fail(stored.error());
  // False means the token is absent or expired; a store that could not be read has already
  // returned an error.
  return stored->has_value();
}

}  // namespace korvid::web::session
