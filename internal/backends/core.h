// The interface of the core database (settings.db): accounts, roles, end-user profiles and API
// tokens; hosted domains, mailboxes and the archiving rules; the SMTP client whitelist;
// configuration rows; export requests and full-text mapping rows, with the two changes of a
// language change that must happen together.
//
// The daemon opens one core store at start-up (db::core::CoreDB) and hands it to the services
// that need it. Every method may be called from any thread at any time; they share the
// database's single connection, so their statements are serialised.
//
// Unless a method says otherwise, a database failure is logged at error level with a "[SQL] "
// line and returned as "INTERNAL_SERVER_ERROR". Domains and addresses are compared exactly as
// stored (lower case); callers pass lower-case text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "internal/db/tables/core_tables.h"
#include "internal/db/tables/notification_email.h"
#include "internal/types/user_auth_config.h"

namespace korvid::backends {

struct MailboxCounts {
  std::int64_t total = 0;
  std::int64_t active = 0;
  std::int64_t inactive = 0;
};

struct MailboxPage {
  std::int64_t total = 0;  // rows of the domain
  std::vector<tables::Mailbox> page;
};

class CoreBackend {
 public:
  virtual ~CoreBackend() = default;

  // ---- Accounts ----

  // The active account with that name when the password matches. Not found (no such active
  // account): nullopt, after spending the work of one password check. Empty name or password,
  // or a wrong password: "INVALID_CREDENTIALS". The OTP secret is presented (see below).
  virtual Result<std::optional<tables::Account>> AccountVerify(std::string_view username,
                                                               std::string_view password) = 0;
  // "ACCOUNT_ALREADY_EXIST" when the name is taken.
  virtual Status AccountCreate(const tables::Account& account) = 0;
  // All accounts ordered by username.
  virtual Result<std::vector<tables::Account>> AccountProfiles() = 0;
  // "INVALID_ACCOUNT" when there is none.
  virtual Result<tables::Account> AccountProfile(std::string_view username) = 0;
  // Replaces every column of the named account; "INVALID_ACCOUNT" unless one row changed.
  virtual Status AccountUpdateProfile(std::string_view username,
                                      const tables::Account& account) = 0;
  virtual Status AccountDelete(std::string_view username) = 0;
  virtual Status AccountActivateOrDeactivate(std::string_view username, bool active) = 0;
  virtual Status AccountResetPassword(std::string_view username, std::string_view password) = 0;
  // Sets last_login to `when` (Unix seconds), or to now.
  virtual Status AccountResetLastLogin(std::string_view username,
                                       std::optional<std::int64_t> when = std::nullopt) = 0;
  virtual bool AccountIsAnAuditor(std::string_view username) = 0;
  virtual bool HasAccount(std::string_view username) = 0;

  // The initial administrator password of this installation when it is known (from
  // KORVID_ADMIN_PASSWORD or the initial_admin_password file), for the warning about an
  // unchanged initial password.
  virtual std::optional<std::string> InitialAdminPassword() const = 0;

  // ---- Roles ----

  // An existing role is success.
  virtual Status AccountRoleCreate(const tables::Role& role) = 0;
  virtual Status AccountRoleDelete(std::string_view name) = 0;
  virtual bool HasAccountRole(std::string_view name) = 0;

  // ---- End users ----

  // An existing profile is success and stays unchanged; other failures "INVALID_END_USER".
  virtual Status EndUserProfileCreate(std::string_view username, std::string_view language) = 0;
  // "INVALID_END_USER" when there is none; database errors are returned unchanged.
  virtual Result<tables::EndUserProfile> GetEndUserProfile(std::string_view username) = 0;
  virtual Status EndUserProfileUpdate(const tables::EndUserProfile& profile) = 0;

  // ---- API tokens ----

  // A new token for `account`: 32 random bytes as 43 base64url characters. Its text is in the
  // returned record only; the store keeps its SHA-256, so this is the one time it is seen.
  virtual Result<tables::APIToken> APITokenCreate(std::string_view account,
                                                  std::string_view comment) = 0;
  virtual Status APITokenDelete(std::int64_t id) = 0;
  // Every token of an account (when it is deactivated, deleted or its role changes).
  virtual Status APITokensDeleteOfAccount(std::string_view account) = 0;
  // The token whose text is `token` (looked up by its digest); the record's Token is empty.
  virtual Result<std::optional<tables::APIToken>> GetAPIToken(std::string_view token) = 0;
  // Every token, ordered by id, their Token empty.
  virtual Result<std::vector<tables::APIToken>> APITokens() = 0;

  // ---- Hosted domains and mailboxes ----

  // Trims, lower-cases and stores the domain; true when it already existed.
  // "INVALID_EMAIL_DOMAIN" when it is not a host name of two or more labels.
  virtual Result<bool> HostedEmailDomainCreate(std::string_view domain) = 0;
  // Deletes the domain and every mailbox row of it.
  virtual Status HostedEmailDomainDelete(std::string_view domain) = 0;
  virtual Result<std::vector<std::string>> AllHostedEmailDomains() = 0;
  // The given domains that are hosted and active, ascending; empty input gives empty output.
  virtual Result<std::vector<std::string>> FilterHostedEmailDomains(
      const std::vector<std::string>& domains) = 0;
  // Records every address that belongs to one of `domains` as a mailbox (active); existing rows
  // are left unchanged.
  virtual Status StoreHostedEmails(const std::vector<std::string>& domains,
                                   const std::vector<std::string>& emails) = 0;
  // An address without a row is active.
  virtual Result<bool> IsActiveMailbox(std::string_view email) = 0;
  virtual Status ActivateMailbox(const std::vector<std::string>& emails) = 0;
  virtual Status DeactivateMailbox(const std::vector<std::string>& emails) = 0;
  virtual Status DeleteMailboxes(const std::vector<std::string>& emails) = 0;
  // Failures are logged and give 0.
  virtual std::int64_t CountAllHostedActiveMailboxes() = 0;
  virtual MailboxCounts CountHostedMailboxesInDomain(std::string_view domain) = 0;
  virtual Result<MailboxPage> GetMailboxesInDomain(std::string_view domain, std::int64_t offset,
                                                   std::int64_t limit) = 0;
  // Each given domain mapped to its number of active (inactive) mailboxes, 0 where none.
  virtual Result<std::map<std::string, std::int64_t>> CountActiveMailboxesInDomains(
      const std::vector<std::string>& domains) = 0;
  virtual Result<std::map<std::string, std::int64_t>> CountInactiveMailboxesInDomains(
      const std::vector<std::string>& domains) = 0;

  // ---- Archiving rules ----

  // Whether a message with these participants is archived: only when a participant belongs to
  // an active hosted domain, and not when every hosted participant is a known, deactivated
  // mailbox.
  virtual Result<bool> DoArchivingForMessage(const std::vector<std::string>& participant_domains,
                                             const std::vector<std::string>& participants) = 0;
  // Whether `domain` (brackets already removed) names this archiver for a client at
  // `client_ip`: the archiving domain, or with host IPs allowed, one of the host's addresses or
  // a loopback literal from a loopback client.
  virtual bool IsArchivingDomain(std::string_view domain, std::string_view client_ip) = 0;

  // ---- SMTP whitelist ----

  virtual std::vector<std::string> SMTPWhitelists() = 0;
  // "SMTP_WHITE_LIST_IP_ALREADY_EXIST" when present.
  virtual Status SMTPWhiteListIPCreate(std::string_view address) = 0;
  virtual Status SMTPWhiteListIPDelete(std::string_view address) = 0;
  // Loopback, a listed IP or a listed CIDR network; IPv4-mapped IPv6 clients count as IPv4.
  virtual bool IsSMTPWhitelistIP(std::string_view ip) = 0;

  // ---- Configuration rows ----

  // The stored record, or the default (method "none", IMAP 993 over TLS, timeout 10).
  virtual Result<UserAuthConfig> GetUserAuthConfig() = 0;
  // Checks and completes the record, then replaces the stored one.
  virtual Status ResetUserAuthConfig(UserAuthConfig config) = 0;
  virtual Result<std::optional<tables::NotificationEmail>> GetNotificationConfig() = 0;
  virtual Status UpdateNotificationConfig(const tables::NotificationEmail& config) = 0;

  // ---- Export requests ----

  // search_params: the search form as JSON. lifetime_seconds: until the export expires.
  virtual Status NewExportRequest(std::string_view requester, std::string_view search_params,
                                  std::int64_t lifetime_seconds) = 0;
  // The first unfinished row with an id above `after_id`.
  virtual Result<std::optional<tables::Export>> QueryPendingExport(std::int64_t after_id) = 0;
  virtual Result<std::vector<tables::Export>> GetNonErrorExports(std::string_view requester) = 0;
  virtual Result<std::vector<tables::Export>> GetExpiredExports() = 0;
  // Every export of `requester`, failed ones included, newest first.
  virtual Result<std::vector<tables::Export>> GetAllExports(std::string_view requester) = 0;
  virtual Result<std::optional<tables::Export>> GetExport(std::int64_t id) = 0;
  // True only if the row exists and its requester equals `requester` lower-cased.
  virtual bool IsOwnerOfExport(std::string_view requester, std::int64_t id) = 0;
  // The next four log failures at warning level and return nothing.
  virtual void UpdateExportTotal(std::int64_t id, std::uint64_t total) = 0;
  virtual void UpdateNumExported(std::int64_t id, std::int64_t count) = 0;
  virtual void MarkExportAsFailed(std::int64_t id, std::string_view error) = 0;
  // `errors` are stored concatenated without separator.
  virtual void MarkExportAsSucceed(std::int64_t id, std::int64_t size,
                                   const std::vector<std::string>& errors) = 0;
  virtual Status RemoveExports(const std::vector<std::int64_t>& ids) = 0;
  virtual Status RemoveAllExports(std::string_view requester) = 0;

  // ---- Full-text mapping rows (database errors are returned unchanged) ----

  // The new row's id; the row is active.
  virtual Result<std::int64_t> CreateFTSMappingSetting(std::string_view language,
                                                       std::string_view analyzer,
                                                       std::int64_t version) = 0;
  virtual Status ActivateFTSMappingSetting(std::int64_t id) = 0;
  virtual Status DeactivateFTSMappingSetting(std::int64_t id) = 0;
  virtual Status MarkFTSMappingSettingError(std::int64_t id, std::string_view text) = 0;
  virtual Status UpdateFTSMappingLanguage(std::int64_t id, std::string_view language) = 0;
  virtual Status DeleteFTSMappingSetting(std::int64_t id) = 0;
  virtual Result<std::optional<tables::FTSMapping>> GetActiveFTSMappingSetting() = 0;
  virtual Result<std::vector<tables::FTSMapping>> GetInactiveFTSMappingSettings() = 0;

  // The row changes of one change of indexing language, each in one transaction: done as
  // separate statements, a failure half-way could leave two active rows, or an active row
  // without its index directory.

  // Inserts an active row (language, analyzer, version), sets active = 0 on row `previous_id`
  // (skipped when it is 0), then calls before_commit(new id) and commits only when it succeeds.
  // Any failure rolls every change back and is returned unchanged. `before_commit` runs while
  // the store's connection is held: it must be short and must not call this store.
  virtual Result<std::int64_t> ReplaceActiveFTSMappingSetting(
      std::string_view language, std::string_view analyzer, std::int64_t version,
      std::int64_t previous_id,
      const std::function<Status(std::int64_t new_id)>& before_commit) = 0;
  // Sets active = 1 on row `activate_id` and 0 on row `deactivate_id`. "no fts mapping row
  // <id>" when either row does not exist, and nothing changes.
  virtual Status SwapActiveFTSMappingSetting(std::int64_t activate_id,
                                             std::int64_t deactivate_id) = 0;
};

}  // namespace korvid::backends
