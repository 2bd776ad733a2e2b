// Web sessions: the Session record of each browser and the store that keeps it in web.db.
//
// A browser is known by a random UUID in the cookie "session_id". SessionStore keeps one row
// per session in the "sessions" key-value table, holding the encoded Session record under
// "korvid_session_storage"; the row expires one hour after it was last saved, and since every
// request saves its session, that is one hour of inactivity. A request runs:
//
//   auto loaded = store->Load(cookie);        // fresh session when the cookie is of no use
//   if (!loaded) return Fail(loaded.error());
//   ApplyRequestDefaults(loaded->record, client_ip, msg);
//   ... handler reads or changes loaded->record ...
//   if (auto s = store->Save(*loaded); !s) return s;  // then send the cookie loaded->id
//
// Login and logout call Regenerate before saving, so that no identifier a browser held before
// authenticating (or one planted in it) ever names an authenticated session. A session id is a
// bearer secret: it is never logged.
//
// Beside the "sessions" table the store keeps "session_users", the user name of every stored
// session that has one, so that DestroyUser can end every session of an account at once (when
// it is deactivated, deleted, renamed, or its password or role changes). A trigger deletes its
// row with the session's, also when the clean-up deletes expired sessions.
//
// Writes replace whole rows, so of two concurrent requests of one browser the last save wins.
// A save never brings back a session that was destroyed (or expired) after the request loaded
// it: such a request's changes are dropped, and the browser's next request is logged out.
//
// Thread-safety: SessionStore may be used from any number of request threads at once (see
// KVStore). A Session or Loaded value belongs to the request that holds it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cmd/korvidd/web/engine/value.h"
#include "cmd/korvidd/web/session/kv.h"
#include "corekit/error.h"
#include "corekit/sqlutils/sqlutils.h"
#include "internal/cfg/flags.h"

namespace korvid::web::session {

inline constexpr std::chrono::seconds kSessionLifetime{3600};
// How often a session in use has its lifetime extended.
inline constexpr std::chrono::seconds kRenewalInterval{60};
inline constexpr std::string_view kSessionCookie = "session_id";
// The name of the Session record within a session's data.
inline constexpr std::string_view kRecordKey = "korvid_session_storage";
// The program version shown on the dashboard.
inline constexpr std::string_view kVersion = cfg::kVersion;
inline constexpr std::string_view kSessionTable = "sessions";
// The user name of each stored session (columns k, username).
inline constexpr std::string_view kSessionUsersTable = "session_users";

// Who is logged in with which role and preferences. Field names are those templates use.
// `Message`, `CsrfToken`, `IP` and `CurrentVersion` describe the current request and are set
// for it (ApplyRequestDefaults, the CSRF layer); they are not stored.
struct Session {
  std::string Message;                // the message code of the request's "msg" parameter
  std::string CsrfToken;              // the request's CSRF token
  std::string IP;                     // the client's address
  bool UsingDefaultPassword = false;  // logged in with the initial administrator password
  bool IsLogged = false;              // login completed, second factor included
  std::string Username;               // lower-cased
  std::string Language;               // interface language; "en_US" when empty
  std::string TimeFormat;             // "yyyy-mm-dd HH:MM:SS"
  std::string Timezone;               // "UTC"
  bool IsAdmin = false;
  bool IsAuditor = false;
  bool IsEndUser = false;
  std::string EncIMAPPassword;  // bytes: the end user's IMAP password, encrypted
  bool OtpEnabled = false;      // two-factor login; the second step is pending or done
  std::string OtpSecret;        // the TOTP secret, kept until the second step succeeds
  std::string CurrentVersion;   // the program version

  // `text` translated into this session's language and formatted with `values` (see
  // i18n::TranslateF).
  std::string T(std::string_view text, std::span<const std::string> values = {}) const;

  friend bool operator==(const Session&, const Session&) = default;
};

// Sets what every request sees whatever was stored: the client address, the message code,
// "en_US" for an empty language and the program version.
void ApplyRequestDefaults(Session& session, std::string_view ip, std::string_view msg);

// The record as templates see it ("sess"): every field by its name except the secrets
// EncIMAPPassword and OtpSecret, which read as null like any unknown name (the boolean
// HasIMAPPassword says whether there is one), and the method
// T(text, args...), which prints each argument and translates. Holds a copy of the record.
engine::Value SessionValue(const Session& session);

// The stored form of a session's data, and back. A value that cannot be read (another
// encoding, another version, damaged bytes) decodes as nullopt.
std::string EncodeSessionData(const Session& session);
std::optional<Session> DecodeSessionData(std::string_view bytes);

class SessionStore {
 public:
  // One session of one request.
  struct Loaded {
    std::string id;      // the cookie value to send back
    bool fresh = false;  // a new id: the browser does not hold it yet
    Session record;
    std::int64_t expires = 0;  // when the stored row expires (Unix seconds); 0 when fresh
  };

  // Creates the "sessions" table on `web_db` (not owned; it must outlive the store).
  // Failure: "failed in creating session storage: <cause>".
  static Result<std::unique_ptr<SessionStore>> New(sqlutils::Database* web_db,
                                                   Clock clock = nullptr);

  // The session named by the cookie's value. A missing cookie, a value that is no session id,
  // an unknown or expired session, or a stored record that cannot be read gives a fresh
  // session: a new random id and an empty record. Store failures are returned.
  Result<Loaded> Load(std::optional<std::string_view> cookie_id);
  // Stores the record (its per-request fields left out) under the session's id for another
  // kSessionLifetime. A session that is not fresh is written only while its row still exists
  // (see above); that it is gone is no error.
  Status Save(const Loaded& session);
  // Whether a request should extend the session's lifetime: true for a fresh session and for
  // one last extended kRenewalInterval or longer ago, so that a burst of requests writes the
  // session's row once rather than once per request.
  bool NeedsRenewal(const Loaded& session) const;
  // Deletes the session's row; an unknown id is no error.
  Status Destroy(std::string_view id);
  // Deletes every session whose record names `username` (compared exactly: names are stored
  // lower-cased), except the one whose id is `keep`; returns how many ended. An empty name
  // ends nothing.
  Result<std::int64_t> DestroyUser(std::string_view username, std::string_view keep = {});
  // Moves the session to a new random id, deleting the row of the old one; the record is
  // written under the new id by the next Save. Returns the new id (also in `session.id`).
  Result<std::string> Regenerate(Loaded& session);
  // Stops the table's clean-up task.
  Status Close() { return kv_->Close(); }

 private:
  SessionStore(sqlutils::Database* db, std::unique_ptr<KVStore> kv) : db_(db), kv_(std::move(kv)) {}
  Result<Loaded> Fresh();

  sqlutils::Database* const db_;
  std::unique_ptr<KVStore> kv_;
};

// True for the canonical text form of a UUID (lower-case hex, 8-4-4-4-12), the only form of
// session id this program generates.
bool IsSessionId(std::string_view id);

}  // namespace korvid::web::session
