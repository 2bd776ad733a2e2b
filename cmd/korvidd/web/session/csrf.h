// CsrfStore: the tokens that protect state-changing requests against cross-site forgery.
//
// Each browser holds a token in the cookie "csrf_token"; a form (or an htmx request) sends the
// same token back in the field "csrf_token". A request is accepted only when both are present,
// equal, and the token is one this program created and has not expired: a token an attacker
// sets in a cookie is refused, since it was never stored. Tokens are kept in the "csrf"
// key-value table of the web database and live one hour from their last use:
//
//   auto token = csrf->TokenFor(cookie);           // renews it, or creates a new one
//   ... set the cookie and publish *token to the templates ...
//   auto ok = csrf->Check(cookie, form_field);     // for POST, PUT, DELETE, ...
//
// A token is 32 characters of [0-9A-Za-z] (190 bits) from the system's secure source, safe in
// a cookie, a form field and a URL as it is. Tokens are bearer secrets: never logged.
//
// Thread-safety: may be used from any number of request threads at once (see KVStore).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/korvidd/web/session/kv.h"
#include "corekit/error.h"
#include "corekit/sqlutils/sqlutils.h"

namespace korvid::web::session {

inline constexpr std::chrono::seconds kCsrfLifetime{3600};
inline constexpr std::string_view kCsrfCookie = "csrf_token";
inline constexpr std::string_view kCsrfField = "csrf_token";
inline constexpr std::string_view kCsrfTable = "csrf";

class CsrfStore {
 public:
  // Creates the "csrf" table on `web_db` (not owned; it must outlive the store).
  // Failure: "failed in creating csrf storage: <cause>".
  static Result<std::unique_ptr<CsrfStore>> New(sqlutils::Database* web_db, Clock clock = nullptr);

  // The cookie's token when it is stored and unexpired, its lifetime renewed; otherwise a new
  // token, stored for kCsrfLifetime. The caller sends the result back as the cookie.
  Result<std::string> TokenFor(std::optional<std::string_view> cookie_token);
  // True only when both tokens are present and not empty, equal (compared in constant time),
  // and the token is stored and unexpired. Store failures are returned.
  Result<bool> Check(std::optional<std::string_view> cookie_token,
                     std::optional<std::string_view> submitted);
  // Stops the table's clean-up task.
  Status Close() { return kv_->Close(); }

 private:
  explicit CsrfStore(std::unique_ptr<KVStore> kv) : kv_(std::move(kv)) {}

  std::unique_ptr<KVStore> kv_;
};

}  // namespace korvid::web::session
