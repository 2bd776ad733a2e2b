// Accounts, roles, end-user profiles and API tokens.
#include <openssl/sha.h>

#include <ctime>

#include "corekit/logger/logger.h"
#include "corekit/random.h"
#include "corekit/timeutils/timeutils.h"
#include "internal/db/core/core.h"
#include "internal/pw/pw.h"

namespace korvid::db::core {

namespace {

using logger::Esc;
using sqlutils::IsAlreadyExists;
using sqlutils::Statement;

// The order is a contract with ReadAccount, which reads by position: a column added or moved here
// needs the same change there.
constexpr std::string_view kAccountColumns =
    "id, username, password, role, display_name, email, language, timezone, time_format, "
    "otp_enabled, otp_secret, otp_url, active, last_login, created_at, updated_at";

// OtpSecret is taken as the table holds it; AccountVerify and AccountProfile pass it through
// PresentOtpSecret afterwards.
tables::Account ReadAccount(const Statement& s) {
  tables::Account a;
  a.ID = s.ColumnInt64(0);
  a.Username = s.ColumnText(1);
  a.Password = s.ColumnText(2);
  a.Role = s.ColumnText(3);
  a.DisplayName = s.ColumnText(4);
  a.Email = s.ColumnText(5);
  a.Language = s.ColumnText(6);
  a.Timezone = s.ColumnText(7);
  a.TimeFormat = s.ColumnText(8);
  a.OtpEnabled = s.ColumnInt64(9) != 0;
  a.OtpSecret = s.ColumnText(10);
  a.OtpURL = s.ColumnText(11);
  a.Active = s.ColumnInt64(12) != 0;
  a.LastLogin = s.ColumnInt64(13);
  a.CreatedAt = s.ColumnInt64(14);
  a.UpdatedAt = s.ColumnInt64(15);
  return a;
}

// Positions follow the column list in GetEndUserProfile, which does not select an id.
tables::EndUserProfile ReadEndUser(const Statement& s) {
  tables::EndUserProfile p;
  p.Username = s.ColumnText(0);
  p.Language = s.ColumnText(1);
  p.Timezone = s.ColumnText(2);
  p.TimeFormat = s.ColumnText(3);
  p.OtpEnabled = s.ColumnInt64(4) != 0;
  p.OtpSecret = s.ColumnText(5);
  p.OtpURL = s.ColumnText(6);
  p.LastLogin = s.ColumnInt64(7);
  return p;
}

// Filled by position, so the SELECT lists of GetAPIToken and APITokens must keep the order of the
// struct's fields. The token column holds a digest, which both callers clear before returning.
tables::APIToken ReadToken(const Statement& s) {
  return tables::APIToken{s.ColumnInt64(0), s.ColumnText(1), s.ColumnText(2), s.ColumnText(3),
                          s.ColumnInt64(4)};
}

// Local account names never hold "@": an end user signs in with an address, and a local name
// equal to one would make that user an auditor of the whole archive.
bool IsLocalAccountName(std::string_view name) { return name.find('@') == std::string_view::npos; }

}  // namespace

// ---- Accounts ----

Result<std::optional<tables::Account>> CoreDB::AccountVerify(std::string_view username,
                                                             std::string_view password) {
  // The result separates the cases: an account when the password matches, an empty optional when
  // no active account has the name, INVALID_CREDENTIALS when the password is wrong or an argument
  // is empty. The empty optional lets a caller tell an unknown name from a wrong password.
  if (username.empty() || password.empty()) return Fail("INVALID_CREDENTIALS");
  std::optional<tables::Account> found;
  {
    auto conn = db_->Acquire();
    auto st = conn.Query(
        fmt::format("SELECT {} FROM accounts WHERE username = ? AND active = 1 LIMIT 1",
                    kAccountColumns),
        [&](const Statement& s) { found = ReadAccount(s); }, username);
    if (!st) {
      return SQLInternalError("Failed in verifying account: {}, {}", Esc{username}, st.error());
    }
  }
  // The password check runs after the connection is released: it is slow on purpose.
  if (!found) {
    // Called for an unknown or inactive name too, so that this path does not skip password work
    // altogether.
    pw::VerifyDummy(password);
    return std::optional<tables::Account>();
  }
  auto match = pw::Verify(password, found->Password);
  // An error means that the check could not be carried out, which is not the same as a mismatch.
  // The detail goes to the log and the caller gets the general error.
  if (!match) {
    logger::Error("Failed in verifying password: {}, {}", Esc{username}, match.error());
    return Fail(std::string(kInternalServerError));
  }
  if (!*match) return Fail("INVALID_CREDENTIALS");
  found->OtpSecret = PresentOtpSecret(found->OtpSecret);
  return found;
}

// Password is stored as given, and AccountVerify later hands it to pw::Verify, so the caller must
// pass a hash made by pw::New and not the clear text. The ID in `a` is ignored; the database
// assigns one.
Status CoreDB::AccountCreate(const tables::Account& a) {
  if (!IsLocalAccountName(a.Username)) return Fail("INVALID_USERNAME");
  auto conn = db_->Acquire();
  auto n = conn.Run(
      "INSERT INTO accounts (username, password, role, display_name, email, language, timezone,"
      " time_format, otp_enabled, otp_secret, otp_url, active, last_login, created_at,"
      " updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      a.Username, a.Password, a.Role, a.DisplayName, a.Email, a.Language, a.Timezone, a.TimeFormat,
      a.OtpEnabled, a.OtpSecret, a.OtpURL, a.Active, a.LastLogin, a.CreatedAt, a.UpdatedAt);
  // Tested before the general branch, so that a taken name gets its own code and is not logged as
  // a database failure.
  if (!n && IsAlreadyExists(n.error())) return Fail("ACCOUNT_ALREADY_EXIST");
  if (!n) {
    logger::Error("[SQL] Failed in creating account: {}", n.error());
    return Fail(n.error());
  }
  if (*n != 1) return Fail(std::string(kInternalServerError));
  return Ok();
}

// Inactive accounts are listed too, and an empty table gives an empty vector, not an error.
Result<std::vector<tables::Account>> CoreDB::AccountProfiles() {
  std::vector<tables::Account> out;
  auto conn = db_->Acquire();
  auto st = conn.Query(fmt::format("SELECT {} FROM accounts ORDER BY username", kAccountColumns),
                       [&](const Statement& s) { out.push_back(ReadAccount(s)); });
  if (!st) return SQLInternalError("failed in querying accounts: {}", st.error());
  return out;
}

// Finds inactive accounts as well, unlike AccountVerify, and treats a missing one as an error
// instead of an empty result.
Result<tables::Account> CoreDB::AccountProfile(std::string_view username) {
  std::optional<tables::Account> found;
  auto conn = db_->Acquire();
  auto st = conn.Query(
      fmt::format("SELECT {} FROM accounts WHERE username = ? LIMIT 1", kAccountColumns),
      [&](const Statement& s) { found = ReadAccount(s); }, username);
  if (!st) {
    return SQLInternalError("failed in querying account profile: {}, {}", Esc{username},
                            st.error());
  }
  if (!found) return Fail("INVALID_ACCOUNT");
  found->OtpSecret = PresentOtpSecret(found->OtpSecret);
  return *found;
}

// Overwrites every column but the id, so `a` must be a complete account: a field left at its
// default replaces the stored value, the password hash included. `username` is the present name
// and a.Username the one to store, which is how an account is renamed.
Status CoreDB::AccountUpdateProfile(std::string_view username, const tables::Account& a) {
  if (a.Username != username && !IsLocalAccountName(a.Username)) return Fail("INVALID_USERNAME");
  auto conn = db_->Acquire();
  auto n = conn.Run(
      "UPDATE accounts SET username = ?, password = ?, role = ?, display_name = ?, email = ?,"
      " language = ?, timezone = ?, time_format = ?, otp_enabled = ?, otp_secret = ?,"
      " otp_url = ?, active = ?, last_login = ?, created_at = ?, updated_at = ?"
      " WHERE username = ?",
      a.Username, a.Password, a.Role, a.DisplayName, a.Email, a.Language, a.Timezone, a.TimeFormat,
      a.OtpEnabled, a.OtpSecret, a.OtpURL, a.Active, a.LastLogin, a.CreatedAt, a.UpdatedAt,
      username);
  if (!n) {
    return SQLInternalError("failed in updating account profile: {}, {}", Esc{username}, n.error());
  }
  // SQLite counts matched rows even when no value changes, so zero means that no account has this
  // name.
  if (*n != 1) return Fail("INVALID_ACCOUNT");
  return Ok();
}

// Removes the account row and issues no statement for its API tokens; APITokensDeleteOfAccount
// does that.
Status CoreDB::AccountDelete(std::string_view username) {
  auto conn = db_->Acquire();
  auto n = conn.Run("DELETE FROM accounts WHERE username = ?", username);
  if (!n) return SQLInternalError("failed in deleting account: {}", n.error());
  if (*n != 1) return Fail("INVALID_ACCOUNT");
  return Ok();
}

// A deactivated account keeps its row and password, but AccountVerify no longer finds it. Setting
// the state it already has succeeds.
Status CoreDB::AccountActivateOrDeactivate(std::string_view username, bool active) {
  if (username.empty()) return Fail("INVALID_USERNAME");
  auto conn = db_->Acquire();
  auto n = conn.Run("UPDATE accounts SET active = ? WHERE username = ?", active, username);
  if (!n) {
    return SQLInternalError("failed in updating account status: {}, active={}, error={}",
                            Esc{username}, active, n.error());
  }
  if (*n != 1) return Fail("INVALID_ACCOUNT");
  return Ok();
}

Status CoreDB::AccountResetPassword(std::string_view username, std::string_view password) {
  // HasAccount also answers false when its query fails, so a database error is reported here as
  // INVALID_ACCOUNT.
  if (!HasAccount(username)) return Fail("INVALID_ACCOUNT");
  if (password.empty()) return Fail("EMPTY_PASSWORD");
  // The hash is made before a connection is taken, so the slow work does not hold one.
  auto hash = pw::New(password);
  if (!hash) return Fail(hash.error());
  auto conn = db_->Acquire();
  auto n = conn.Run("UPDATE accounts SET password = ?, updated_at = ? WHERE username = ?", *hash,
                    timeutils::UnixNow(), username);
  if (!n) {
    return SQLInternalError("failed in resetting account password: {}, {}", Esc{username},
                            n.error());
  }
  // The account may have been deleted since the check at the top, while the hash was being made.
  if (*n != 1) return Fail("INVALID_ACCOUNT");
  return Ok();
}

Status CoreDB::AccountResetLastLogin(std::string_view username, std::optional<std::int64_t> when) {
  if (username.empty()) return Fail("INVALID_ACCOUNT");
  auto conn = db_->Acquire();
  // Only an absent `when` means now; an explicit 0 is stored as 0.
  auto n = conn.Run("UPDATE accounts SET last_login = ? WHERE username = ?",
                    when.value_or(timeutils::UnixNow()), username);
  if (!n) {
    return SQLInternalError("failed in updating account last login time: {}, {}", Esc{username},
                            n.error());
  }
  if (*n != 1) return Fail("INVALID_ACCOUNT");
  return Ok();
}

// A failed query counts as no, so an error never grants the auditor's rights.
bool CoreDB::AccountIsAnAuditor(std::string_view username) {
  std::int64_t count = 0;
  auto conn = db_->Acquire();
  auto st = conn.Query(
      "SELECT count(*) FROM accounts WHERE username = ? AND role = 'auditor'",
      [&](const Statement& s) { count = s.ColumnInt64(0); }, username);
  if (!st) {
    logger::Error("[SQL] failed in verifying whether account is an auditor: {}, {}", Esc{username},
                  st.error());
    return false;
  }
  return count == 1;
}

// False means either no such account or a failed query. A caller that must tell the two apart can
// use AccountProfile, which returns different errors for them.
bool CoreDB::HasAccount(std::string_view username) {
  if (username.empty()) return false;
  bool found = false;
  auto conn = db_->Acquire();
  auto st = conn.Query(
      "SELECT 1 FROM accounts WHERE username = ? LIMIT 1", [&](const Statement&) { found = true; },
      username);
  if (!st) {
    logger::Error("[SQL] Failed in checking account existence: {}, {}", Esc{username}, st.error());
    return false;
  }
  return found;
}

// ---- Roles ----

Status CoreDB::AccountRoleCreate(const tables::Role& role) {
  auto conn = db_->Acquire();
  auto n =
      conn.Run("INSERT INTO roles (name, display_name) VALUES (?, ?)", role.Name, role.DisplayName);
  // Creating a role again succeeds and leaves the stored display name as it was, so the call can
  // be repeated.
  if (!n && IsAlreadyExists(n.error())) return Ok();
  if (!n) return SQLInternalError("Failed in creating account role: {}", n.error());
  return Ok();
}

Status CoreDB::AccountRoleDelete(std::string_view name) {
  auto conn = db_->Acquire();
  auto n = conn.Run("DELETE FROM roles WHERE name = ?", name);
  if (!n) {
    return SQLInternalError("Failed in deleting account role: {}, {}", Esc{name}, n.error());
  }
  // A role that does not exist gives the general error, not a code of its own as accounts have.
  if (*n != 1) return Fail(std::string(kInternalServerError));
  return Ok();
}

// As with HasAccount, false also covers a query that failed.
bool CoreDB::HasAccountRole(std::string_view name) {
  bool found = false;
  auto conn = db_->Acquire();
  auto st = conn.Query(
      "SELECT 1 FROM roles WHERE name = ? LIMIT 1", [&](const Statement&) { found = true; }, name);
  if (!st) {
    logger::Error("[SQL] Failed in checking account role existence: {}, {}", Esc{name}, st.error());
    return false;
  }
  return found;
}

// ---- End users ----

Status CoreDB::EndUserProfileCreate(std::string_view username, std::string_view language) {
  auto conn = db_->Acquire();
  auto n = conn.Run(
      "INSERT INTO end_users (username, language, timezone, time_format, otp_enabled,"
      " last_login) VALUES (?, ?, 'UTC', 'yyyy-mm-dd HH:MM:SS', 0, ?)",
      username, language, timeutils::UnixNow());
  // An existing profile is success and keeps its language, time zone and last login; the arguments
  // are then ignored.
  if (!n && IsAlreadyExists(n.error())) return Ok();
  if (!n) {
    logger::Error("[SQL] Failed in creating end user profile: {}, {}", Esc{username}, n.error());
    return Fail("INVALID_END_USER");
  }
  if (*n != 1) return Fail("INVALID_END_USER");
  return Ok();
}

Result<tables::EndUserProfile> CoreDB::GetEndUserProfile(std::string_view username) {
  std::optional<tables::EndUserProfile> found;
  auto conn = db_->Acquire();
  auto st = conn.Query(
      "SELECT username, language, timezone, time_format, otp_enabled, otp_secret, otp_url,"
      " last_login FROM end_users WHERE username = ? LIMIT 1",
      [&](const Statement& s) { found = ReadEndUser(s); }, username);
  // A database error goes back as it is and unlogged; INVALID_END_USER is kept for a missing row.
  if (!st) return Fail(st.error());
  if (!found) return Fail("INVALID_END_USER");
  found->OtpSecret = PresentOtpSecret(found->OtpSecret);
  return *found;
}

// Username selects the row and cannot be changed here; every other profile column is overwritten.
// The row count is not examined, so success does not prove that the profile exists.
Status CoreDB::EndUserProfileUpdate(const tables::EndUserProfile& p) {
  auto conn = db_->Acquire();
  auto n = conn.Run(
      "UPDATE end_users SET language = ?, timezone = ?, time_format = ?, otp_enabled = ?,"
      " otp_secret = ?, otp_url = ?, last_login = ? WHERE username = ?",
      p.Language, p.Timezone, p.TimeFormat, p.OtpEnabled, p.OtpSecret, p.OtpURL, p.LastLogin,
      p.Username);
  if (!n) return Fail(n.error());
  return Ok();
}

// ---- API tokens ----

// Tokens are kept only as the lower-case hex SHA-256 of their text: a copy of settings.db gives
// nobody a token that works.
std::string APITokenDigest(std::string_view token) {
  // The digest has no salt, so equal tokens give equal text and GetAPIToken can find a row by
  // plain comparison.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char c : digest) {
    // High half first: the byte 0x4f adds "4" and then "f", and 32 bytes give 64 characters.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

namespace {

// Tells a stored digest from a clear token by form alone: 64 characters, all lower-case hex. A
// token from NewTokenText has 43 characters and so is never taken for a digest.
bool IsDigest(std::string_view text) {
  return text.size() == 2 * SHA256_DIGEST_LENGTH &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// 32 random bytes as base64url without padding: 43 characters safe in a header.
Result<std::string> NewTokenText() {
  auto bytes = GenRandomBytes(32);
  if (!bytes) return Fail(bytes.error());
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : *bytes) {
    // Whole groups of six bits leave from the top, and fewer than six stay for the next byte. The
    // bytes 01 02 give "A" with 2 bits left, then "Q" with 4 left. Older bits shifted out of `acc`
    // have already been written.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // The 256 bits fill 42 characters and leave 4 bits, which are padded with two zero bits for the
  // 43rd. In the example of 01 02 this adds the final "I".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

}  // namespace

// Replaces tokens stored in clear by their digests. Rows that already hold a digest are skipped,
// so running it again changes nothing, and after a failure a later run picks up the rows still in
// clear.
Status CoreDB::HashClearAPITokens() {
  // Rows are collected first and updated once the query has ended, so the table does not change
  // under the SELECT that reads it.
  std::vector<std::pair<std::int64_t, std::string>> clear;
  auto conn = db_->Acquire();
  auto st = conn.Query("SELECT id, token FROM api_tokens", [&](const Statement& s) {
    std::string token = s.ColumnText(1);
    if (!IsDigest(token)) clear.emplace_back(s.ColumnInt64(0), std::move(token));
  });
  if (!st) return Fail(st.error());
  for (const auto& [id, token] : clear) {
    auto n = conn.Run("UPDATE api_tokens SET token = ? WHERE id = ?", APITokenDigest(token), id);
    if (!n) return Fail(n.error());
  }
  if (!clear.empty()) logger::Info("Stored {} API token(s) as digests.", clear.size());
  return Ok();
}

// The returned Token is the only copy of the clear text: the table receives its digest and the
// reading methods clear the field. The caller must pass it on now.
Result<tables::APIToken> CoreDB::APITokenCreate(std::string_view account,
                                                std::string_view comment) {
  // Each attempt draws a new token, since repeating a duplicate would fail again. Any other error
  // ends the loop at once.
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto token = NewTokenText();
    if (!token) return Fail(token.error());
    tables::APIToken t{0, std::string(account), *token, std::string(comment), timeutils::UnixNow()};
    auto conn = db_->Acquire();
    auto n =
        conn.Run("INSERT INTO api_tokens (account, token, comment, created_at) VALUES (?, ?, ?, ?)",
                 t.Account, APITokenDigest(t.Token), t.Comment, t.CreateAt);
    if (n) {
      // Read from the connection that did the insert, while it is still held; SQLite keeps this
      // value per connection.
      t.ID = conn.LastInsertRowId();
      return t;
    }
    if (!IsAlreadyExists(n.error())) return Fail(n.error());
  }
  return Fail("too many duplicates, please try again");
}

// Deleting an id that does not exist succeeds.
Status CoreDB::APITokenDelete(std::int64_t id) {
  auto conn = db_->Acquire();
  auto n = conn.Run("DELETE FROM api_tokens WHERE id = ?", id);
  if (!n) return Fail(n.error());
  return Ok();
}

// An account may have several tokens or none; both are success.
Status CoreDB::APITokensDeleteOfAccount(std::string_view account) {
  auto conn = db_->Acquire();
  auto n = conn.Run("DELETE FROM api_tokens WHERE account = ?", account);
  if (!n) return Fail(n.error());
  return Ok();
}

// Looks up the digest of the presented text, so a row still holding a clear token is not found
// until HashClearAPITokens has converted it. An empty or unknown token gives an empty optional,
// not an error.
Result<std::optional<tables::APIToken>> CoreDB::GetAPIToken(std::string_view token) {
  std::optional<tables::APIToken> found;
  if (token.empty()) return found;
  auto conn = db_->Acquire();
  auto st = conn.Query(
      "SELECT id, account, token, comment, created_at FROM api_tokens WHERE token = ? LIMIT 1",
      [&](const Statement& s) { found = ReadToken(s); }, APITokenDigest(token));
  if (!st) return Fail(st.error());
  // The column held the digest, which must not be passed on as if it were the token.
  if (found) found->Token.clear();
  return found;
}

// Lists the tokens of all accounts with Token left empty, so a caller identifies one by its ID, as
// APITokenDelete expects.
Result<std::vector<tables::APIToken>> CoreDB::APITokens() {
  std::vector<tables::APIToken> out;
  auto conn = db_->Acquire();
  auto st = conn.Query("SELECT id, account, token, comment, created_at FROM api_tokens ORDER BY id",
                       [&](const Statement& s) {
                         out.push_back(ReadToken(s));
                         out.back().Token.clear();
                       });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace korvid::db::core
