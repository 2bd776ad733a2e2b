/*
 * Turns a browser's cookie into a session record and back into a stored row, and exposes that
 * record to templates. Loading checks the form of the id, reads the row and decodes its JSON;
 * whatever cannot be used becomes a fresh session that exists only in memory until it is saved.
 * Saving encodes the record and updates the session row and the table of user names in one
 * transaction, so that all sessions of an account can be found and ended. The fresh flag links
 * these steps: it decides whether a save may create a row or may only replace one that is still
 * live.
 */
#include "cmd/korvidd/web/session/session.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "cmd/korvidd/web/i18n/i18n.h"
#include "corekit/random.h"
#include "internal/pw/pw.h"

namespace korvid::web::session {

namespace {

// The version of the stored encoding; a row of any other version reads as a fresh session.
constexpr int kEncodingVersion = 1;
constexpr std::string_view kVersionKey = "version";

// Names of the stored fields, shared by the encoder and the decoder.
constexpr const char* kUsingDefaultPassword = "UsingDefaultPassword";
// Changing one of these strings while keeping the encoding version makes rows already stored
// decode with that field's default; under another name for this one, they would read as not logged
// in.
constexpr const char* kIsLogged = "IsLogged";
constexpr const char* kUsername = "Username";
constexpr const char* kLanguage = "Language";
constexpr const char* kTimeFormat = "TimeFormat";
constexpr const char* kTimezone = "Timezone";
constexpr const char* kIsAdmin = "IsAdmin";
constexpr const char* kIsAuditor = "IsAuditor";
constexpr const char* kIsEndUser = "IsEndUser";
constexpr const char* kEncIMAPPassword = "EncIMAPPassword";
constexpr const char* kOtpEnabled = "OtpEnabled";
constexpr const char* kOtpSecret = "OtpSecret";

// The record as a template sees it. Built per request; read by that request's render only.
class SessionObject final : public engine::Object {
 public:
  explicit SessionObject(Session s) : s_(std::move(s)) {}

  // Compares the name with each exposed field in turn; a name that matches none yields a null
  // value, not an error.
  Result<engine::Value> Attr(std::string_view name) const override {
    using engine::Value;
    if (name == "Message") return Value(s_.Message);
    if (name == "CsrfToken") return Value(s_.CsrfToken);
    if (name == "IP") return Value(s_.IP);
    if (name == kUsingDefaultPassword) return Value(s_.UsingDefaultPassword);
    if (name == kIsLogged) return Value(s_.IsLogged);
    if (name == kUsername) return Value(s_.Username);
    if (name == kLanguage) return Value(s_.Language);
    if (name == kTimeFormat) return Value(s_.TimeFormat);
    if (name == kTimezone) return Value(s_.Timezone);
    if (name == kIsAdmin) return Value(s_.IsAdmin);
    if (name == kIsAuditor) return Value(s_.IsAuditor);
    if (name == kIsEndUser) return Value(s_.IsEndUser);
    if (name == kOtpEnabled) return Value(s_.OtpEnabled);
    if (name == "CurrentVersion") return Value(s_.CurrentVersion);
    // Whether restores can sign in to the user's mailbox; never the password itself.
    if (name == "HasIMAPPassword") return Value(!s_.EncIMAPPassword.empty());
    // EncIMAPPassword and OtpSecret are left out on purpose: no page may print them.
    return Value();
  }

  // The first argument is the text and the rest become its values, each converted to a string.
  // Methods other than T go to the base class.
  Result<engine::Value> CallMethod(std::string_view name, engine::Args args) const override {
    if (name != "T") return engine::Object::CallMethod(name, args);
    if (args.empty()) return Fail("T needs the text to translate");
    std::vector<std::string> values;
    // The subtraction cannot wrap around, because an empty argument list has already returned.
    values.reserve(args.size() - 1);
    for (std::size_t i = 1; i < args.size(); ++i) values.push_back(args[i].ToString());
    return engine::Value(s_.T(args[0].ToString(), values));
  }

 private:
  // A copy, so changes made to the session after SessionValue was called do not show in the page.
  const Session s_;
};

}  // namespace

std::string Session::T(std::string_view text, std::span<const std::string> values) const {
  return i18n::TranslateF(Language, text, values);
}

void ApplyRequestDefaults(Session& session, std::string_view ip, std::string_view msg) {
  session.IP = ip;
  session.Message = msg;
  // Only an empty language is filled in, so a stored choice survives. Language is a stored field,
  // so the default is written too when the session is next saved.
  if (session.Language.empty()) session.Language = i18n::kDefaultLanguage;
  session.CurrentVersion = kVersion;
}

engine::Value SessionValue(const Session& session) {
  return engine::Value(
      std::shared_ptr<const engine::Object>(std::make_shared<const SessionObject>(session)));
}

// Message, CsrfToken, IP and CurrentVersion are left out, as they belong to one request. The
// encrypted password is arbitrary bytes, so it goes in as Base64; stored raw, its invalid UTF-8
// would be replaced by dump and the password lost.
std::string EncodeSessionData(const Session& s) {
  nlohmann::json record = {
      {kUsingDefaultPassword, s.UsingDefaultPassword},
      {kIsLogged, s.IsLogged},
      {kUsername, s.Username},
      {kLanguage, s.Language},
      {kTimeFormat, s.TimeFormat},
      {kTimezone, s.Timezone},
      {kIsAdmin, s.IsAdmin},
      {kIsAuditor, s.IsAuditor},
      {kIsEndUser, s.IsEndUser},
      {kEncIMAPPassword, pw::Base64Encode(s.EncIMAPPassword)},
      {kOtpEnabled, s.OtpEnabled},
      {kOtpSecret, s.OtpSecret},
  };
  // The record is nested beside the version, as {"korvid_session_storage":{...},"version":1}, so
  // the decoder can check the version before it looks at any field.
  nlohmann::json data = {{kVersionKey, kEncodingVersion}, {kRecordKey, std::move(record)}};
  // Texts of the record come from outside (user names); invalid UTF-8 is replaced rather than
  // making the session unsavable.
  return data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// All or nothing: malformed JSON, a field of the wrong type or bad Base64 yields nullopt, never a
// partly filled record. Load reacts to nullopt by deleting the row.
std::optional<Session> DecodeSessionData(std::string_view bytes) {
  try {
    auto data = nlohmann::json::parse(bytes);
    if (!data.is_object()) return std::nullopt;
    auto version = data.find(kVersionKey);
    // Comparing JSON values does not throw on a type mismatch, so a version stored as the text "1"
    // is simply unequal and refused.
    if (version == data.end() || *version != kEncodingVersion) return std::nullopt;
    Session s;
    auto it = data.find(kRecordKey);
    if (it == data.end()) return s;  // data without a record: an empty one
    const nlohmann::json& r = *it;
    if (!r.is_object()) return std::nullopt;
    // A field missing from the stored record keeps its default; one of the wrong type throws.
    s.UsingDefaultPassword = r.value(kUsingDefaultPassword, false);
    s.IsLogged = r.value(kIsLogged, false);
    s.Username = r.value(kUsername, std::string());
    s.Language = r.value(kLanguage, std::string());
    s.TimeFormat = r.value(kTimeFormat, std::string());
    s.Timezone = r.value(kTimezone, std::string());
    s.IsAdmin = r.value(kIsAdmin, false);
    s.IsAuditor = r.value(kIsAuditor, false);
    s.IsEndUser = r.value(kIsEndUser, false);
    auto password = pw::Base64Decode(r.value(kEncIMAPPassword, std::string()));
    if (!password) return std::nullopt;
    s.EncIMAPPassword = std::move(*password);
    s.OtpEnabled = r.value(kOtpEnabled, false);
    s.OtpSecret = r.value(kOtpSecret, std::string());
    return s;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The length of 36 is 32 hex digits plus four dashes, at 8, 13, 18 and 23 for groups of
// 8-4-4-4-12. Upper-case digits are refused, so one id has a single spelling.
bool IsSessionId(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The key-value store must come first: it creates the sessions table, which the trigger and the
// closing DELETE of the schema below refer to.
Result<std::unique_ptr<SessionStore>> SessionStore::New(sqlutils::Database* web_db, Clock clock) {
  auto kv = KVStore::New(web_db, {.table = std::string(kSessionTable)}, std::move(clock));
  if (!kv) return Fail(kv.error().Wrap("failed in creating session storage"));
  // Rows left without a session (a file from before the trigger, say) are dropped at start.
  static constexpr std::string_view kUsersSchema =
      "CREATE TABLE IF NOT EXISTS session_users ("
      "k VARCHAR(64) NOT NULL, username TEXT NOT NULL);"
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_session_users_k ON session_users (k);"
      "CREATE INDEX IF NOT EXISTS idx_session_users_username ON session_users (username);"
      "CREATE TRIGGER IF NOT EXISTS session_users_follow AFTER DELETE ON sessions"
      " BEGIN DELETE FROM session_users WHERE k = old.k; END;"
      "DELETE FROM session_users WHERE k NOT IN (SELECT k FROM sessions);";
  // On failure the local kv is destroyed on return, which also stops its clean-up task.
  if (auto s = web_db->Acquire().Exec(kUsersSchema); !s) {
    return Fail(s.error().Wrap("failed in creating session storage"));
  }
  return std::unique_ptr<SessionStore>(new SessionStore(web_db, std::move(*kv)));
}

// Writes nothing: the id has no row until Save, and expires keeps its default of 0.
Result<SessionStore::Loaded> SessionStore::Fresh() {
  auto id = NewUUID();
  if (!id) return Fail(id.error());
  return Loaded{.id = std::move(*id), .fresh = true, .record = {}};
}

Result<SessionStore::Loaded> SessionStore::Load(std::optional<std::string_view> cookie_id) {
  // An id this program did not create is never looked up, let alone adopted.
  if (!cookie_id || !IsSessionId(*cookie_id)) return Fresh();
  // GetEntry is used for the expiry, which NeedsRenewal later needs. A store error is passed on,
  // so a database fault does not look like a logged-out browser.
  auto entry = kv_->GetEntry(*cookie_id);
  if (!entry) return Fail(entry.error());
  if (!*entry) return Fresh();
  auto record = DecodeSessionData((*entry)->value);
  if (!record) {
    // Unreadable: dropped, and the browser starts over under a new id.
    if (auto s = kv_->Delete(*cookie_id); !s) return Fail(s.error());
    return Fresh();
  }
  return Loaded{.id = std::string(*cookie_id),
                .fresh = false,
                .record = std::move(*record),
                .expires = (*entry)->expiry};
}

// The threshold is 3600 - 60 = 3540 seconds left. A session saved 59 seconds ago has 3541 left and
// is not renewed; at 60 seconds it has 3540 and is.
bool SessionStore::NeedsRenewal(const Loaded& session) const {
  if (session.fresh) return true;
  return session.expires - kv_->Now() <= (kSessionLifetime - kRenewalInterval).count();
}

Status SessionStore::Save(const Loaded& session) {
  if (!IsSessionId(session.id)) return Fail("not a session id");
  // Encoding is done before the connection is taken, because every store on this database shares
  // it.
  const std::string bytes = EncodeSessionData(session.record);
  auto conn = db_->Acquire();
  auto tx = sqlutils::Transaction::Begin(conn);
  if (!tx) return Fail(tx.error());
  // A fresh id has no row yet, so it is written unconditionally; Replace would find nothing and
  // drop the record. The overloads taking conn keep the write inside this transaction.
  if (session.fresh) {
    if (auto s = kv_->Set(conn, session.id, bytes, kSessionLifetime); !s) return s;
  } else {
    auto written = kv_->Replace(conn, session.id, bytes, kSessionLifetime);
    if (!written) return Fail(written.error());
    // Returning here also skips the user name below; a row written for a session that no longer
    // exists would have no later delete to fire the trigger for it.
    if (!*written) return Ok();  // ended since it was loaded: stays ended
  }
  // Mirrors the record's user name into session_users. An empty name, as after a logout, removes
  // the entry; otherwise the unique index on k makes the insert replace the session's earlier one.
  const std::string& user = session.record.Username;
  Status s = user.empty()
                 ? conn.Do("DELETE FROM session_users WHERE k = ?", session.id)
                 : conn.Do("INSERT OR REPLACE INTO session_users (k, username) VALUES (?, ?)",
                           session.id, user);
  if (!s) return s;
  return tx->Commit();
}

// Deleting the sessions row is enough, since the trigger removes the matching session_users row.
Status SessionStore::Destroy(std::string_view id) {
  if (!IsSessionId(id)) return Ok();  // never stored
  return kv_->Delete(id);
}

Result<std::int64_t> SessionStore::DestroyUser(std::string_view username, std::string_view keep) {
  if (username.empty()) return std::int64_t{0};
  auto conn = db_->Acquire();
  // Sessions must be deleted before the names, because the subquery finds them through
  // session_users; in the reverse order it would match nothing and the sessions would live on. If
  // "ann" has sessions A and B and keep is A, only B is deleted.
  auto n = conn.Run(
      "DELETE FROM sessions WHERE k IN"
      " (SELECT k FROM session_users WHERE username = ? AND k != ?)",
      username, keep);
  if (!n) return Fail(n.error());
  // The trigger has already removed the names of the sessions deleted above; this clears entries
  // of the user that had no session row. They do not add to the returned count.
  if (auto s = conn.Do("DELETE FROM session_users WHERE username = ? AND k != ?", username, keep);
      !s) {
    return Fail(s.error());
  }
  return *n;
}

// The new id is made first, so if that fails the old session is untouched. Once the old row is
// deleted, the record lives only in `session` until Save, and a concurrent request still holding
// the old id can no longer write it back.
Result<std::string> SessionStore::Regenerate(Loaded& session) {
  auto id = NewUUID();
  if (!id) return Fail(id.error());
  if (auto s = Destroy(session.id); !s) return Fail(s.error());
  session.id = *id;
  // Without this, Save would try to replace a row that does not exist under the new id and
  // silently lose the record. It also makes NeedsRenewal return true whatever the old expiry says.
  session.fresh = true;
  return std::move(*id);
}

}  // namespace korvid::web::session
