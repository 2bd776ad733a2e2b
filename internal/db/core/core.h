// The core database, settings.db: the store behind backends::CoreBackend.
//
// OpenCoreStore() creates the file's directory, opens the file, brings its schema to the
// current version and creates the built-in roles and accounts ("admin" and "auditor"). The
// daemon opens one at start-up and hands it on as a backends::CoreBackend.
//
// The built-in administrator has no password compiled into the program: its initial password
// comes from the environment variable KORVID_ADMIN_PASSWORD when set, otherwise a random one is
// generated when the account is first created and written to the initial_admin_password file
// (mode 0600) in the base directory. The log names the file, never the password.
//
// Thread-safety: CoreDB is thread-safe; all of its statements run on the database's single
// connection (see corekit/sqlutils). It holds no lock of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "internal/backends/core.h"
#include "internal/db/db.h"

namespace korvid::db::core {

inline constexpr std::string_view kAdminPasswordEnv = "KORVID_ADMIN_PASSWORD";

// What IsArchivingDomain needs from the settings and the host, read on every call so that a
// settings change applies at once. The daemon supplies it from its settings store.
struct ArchivingAddressRules {
  std::string archiving_domain;
  bool with_host_ip = false;
  std::vector<std::string> host_ips;
};

struct CoreOptions {
  std::string db_path;                      // settings.db
  std::string initial_admin_password_file;  // <base>/initial_admin_password
  std::function<Result<ArchivingAddressRules>()> archiving_rules;
};

// The schema of settings.db, exposed for tests that build older files.
extern const StoreSchema kCoreSchema;

// The stored form of an API token: the lower-case hex SHA-256 of its text.
std::string APITokenDigest(std::string_view token);

// True exactly for "admin" and "auditor".
bool IsBuiltinUser(std::string_view name);

// An active account record with the hash of `password`, language "en_US", time zone "UTC",
// time format "yyyy-mm-dd HH:MM:SS" and OTP off. "EMPTY_PASSWORD" for an empty password.
Result<tables::Account> NewAccount(std::string_view username, std::string_view password);

// The form in which a hosted domain is stored: `text` trimmed and lower-cased. Fails with
// "INVALID_EMAIL_DOMAIN" unless it is a host name of at least two dot-separated labels, each of
// 1 to 63 letters, digits and hyphens that neither starts nor ends with a hyphen, with a
// top-level label of 2 to 25 letters or digits, not all digits.
Result<std::string> HostedDomainName(std::string_view text);

// A stored OTP secret as it is handed out: a 16-character one becomes the 32-character Base32
// form of its first 12 characters followed by the hexadecimal bytes of its last 4; any other
// value is returned unchanged.
std::string PresentOtpSecret(std::string_view stored);

class CoreDB final : public backends::CoreBackend {
 public:
  // Opens (or reuses) the database, sets up the schema and the built-in accounts. Failures:
  // "failed in initializing sqlite database: ..." and "failed in creating default accounts: ...".
  static Result<std::unique_ptr<CoreDB>> Open(CoreOptions options);

  Result<std::optional<tables::Account>> AccountVerify(std::string_view username,
                                                       std::string_view password) override;
  Status AccountCreate(const tables::Account& account) override;
  Result<std::vector<tables::Account>> AccountProfiles() override;
  Result<tables::Account> AccountProfile(std::string_view username) override;
  Status AccountUpdateProfile(std::string_view username, const tables::Account& account) override;
  Status AccountDelete(std::string_view username) override;
  Status AccountActivateOrDeactivate(std::string_view username, bool active) override;
  Status AccountResetPassword(std::string_view username, std::string_view password) override;
  Status AccountResetLastLogin(std::string_view username,
                               std::optional<std::int64_t> when) override;
  bool AccountIsAnAuditor(std::string_view username) override;
  bool HasAccount(std::string_view username) override;
  std::optional<std::string> InitialAdminPassword() const override;

  Status AccountRoleCreate(const tables::Role& role) override;
  Status AccountRoleDelete(std::string_view name) override;
  bool HasAccountRole(std::string_view name) override;

  Status EndUserProfileCreate(std::string_view username, std::string_view language) override;
  Result<tables::EndUserProfile> GetEndUserProfile(std::string_view username) override;
  Status EndUserProfileUpdate(const tables::EndUserProfile& profile) override;

  Result<tables::APIToken> APITokenCreate(std::string_view account,
                                          std::string_view comment) override;
  Status APITokenDelete(std::int64_t id) override;
  Status APITokensDeleteOfAccount(std::string_view account) override;
  Result<std::optional<tables::APIToken>> GetAPIToken(std::string_view token) override;
  Result<std::vector<tables::APIToken>> APITokens() override;

  Result<bool> HostedEmailDomainCreate(std::string_view domain) override;
  Status HostedEmailDomainDelete(std::string_view domain) override;
  Result<std::vector<std::string>> AllHostedEmailDomains() override;
  Result<std::vector<std::string>> FilterHostedEmailDomains(
      const std::vector<std::string>& domains) override;
  Status StoreHostedEmails(const std::vector<std::string>& domains,
                           const std::vector<std::string>& emails) override;
  Result<bool> IsActiveMailbox(std::string_view email) override;
  Status ActivateMailbox(const std::vector<std::string>& emails) override;
  Status DeactivateMailbox(const std::vector<std::string>& emails) override;
  Status DeleteMailboxes(const std::vector<std::string>& emails) override;
  std::int64_t CountAllHostedActiveMailboxes() override;
  backends::MailboxCounts CountHostedMailboxesInDomain(std::string_view domain) override;
  Result<backends::MailboxPage> GetMailboxesInDomain(std::string_view domain, std::int64_t offset,
                                                     std::int64_t limit) override;
  Result<std::map<std::string, std::int64_t>> CountActiveMailboxesInDomains(
      const std::vector<std::string>& domains) override;
  Result<std::map<std::string, std::int64_t>> CountInactiveMailboxesInDomains(
      const std::vector<std::string>& domains) override;

  Result<bool> DoArchivingForMessage(const std::vector<std::string>& participant_domains,
                                     const std::vector<std::string>& participants) override;
  bool IsArchivingDomain(std::string_view domain, std::string_view client_ip) override;

  std::vector<std::string> SMTPWhitelists() override;
  Status SMTPWhiteListIPCreate(std::string_view address) override;
  Status SMTPWhiteListIPDelete(std::string_view address) override;
  bool IsSMTPWhitelistIP(std::string_view ip) override;

  Result<UserAuthConfig> GetUserAuthConfig() override;
  Status ResetUserAuthConfig(UserAuthConfig config) override;
  Result<std::optional<tables::NotificationEmail>> GetNotificationConfig() override;
  Status UpdateNotificationConfig(const tables::NotificationEmail& config) override;

  Status NewExportRequest(std::string_view requester, std::string_view search_params,
                          std::int64_t lifetime_seconds) override;
  Result<std::optional<tables::Export>> QueryPendingExport(std::int64_t after_id) override;
  Result<std::vector<tables::Export>> GetNonErrorExports(std::string_view requester) override;
  Result<std::vector<tables::Export>> GetAllExports(std::string_view requester) override;
  Result<std::optional<tables::Export>> GetExport(std::int64_t id) override;
  Result<std::vector<tables::Export>> GetExpiredExports() override;
  bool IsOwnerOfExport(std::string_view requester, std::int64_t id) override;
  void UpdateExportTotal(std::int64_t id, std::uint64_t total) override;
  void UpdateNumExported(std::int64_t id, std::int64_t count) override;
  void MarkExportAsFailed(std::int64_t id, std::string_view error) override;
  void MarkExportAsSucceed(std::int64_t id, std::int64_t size,
                           const std::vector<std::string>& errors) override;
  Status RemoveExports(const std::vector<std::int64_t>& ids) override;
  Status RemoveAllExports(std::string_view requester) override;

  Result<std::int64_t> CreateFTSMappingSetting(std::string_view language, std::string_view analyzer,
                                               std::int64_t version) override;
  Status ActivateFTSMappingSetting(std::int64_t id) override;
  Status DeactivateFTSMappingSetting(std::int64_t id) override;
  Status MarkFTSMappingSettingError(std::int64_t id, std::string_view text) override;
  Status UpdateFTSMappingLanguage(std::int64_t id, std::string_view language) override;
  Status DeleteFTSMappingSetting(std::int64_t id) override;
  Result<std::optional<tables::FTSMapping>> GetActiveFTSMappingSetting() override;
  Result<std::vector<tables::FTSMapping>> GetInactiveFTSMappingSettings() override;
  Result<std::int64_t> ReplaceActiveFTSMappingSetting(
      std::string_view language, std::string_view analyzer, std::int64_t version,
      std::int64_t previous_id,
      const std::function<Status(std::int64_t new_id)>& before_commit) override;
  Status SwapActiveFTSMappingSetting(std::int64_t activate_id, std::int64_t deactivate_id) override;

 private:
  CoreDB(std::shared_ptr<Database> db, CoreOptions options)
      : db_(std::move(db)), options_(std::move(options)) {}

  Status CreateDefaultAccounts();
  // Replaces tokens stored in clear by earlier versions with their digest.
  Status HashClearAPITokens();
  // The initial administrator password: from the environment, the file, or new (written to
  // the file). Only called when the admin account is about to be created.
  Result<std::string> ObtainInitialAdminPassword();
  void LoadInitialAdminPassword();

  const std::shared_ptr<Database> db_;
  const CoreOptions options_;
  std::optional<std::string> initial_admin_password_;  // written only while Open() runs
};

// Creates the directory of `options.db_path` (mode 0700) when missing, then CoreDB::Open.
// Failure: "failed in open database: <dir>, <error>" or those of CoreDB::Open.
Result<std::unique_ptr<CoreDB>> OpenCoreStore(CoreOptions options);

}  // namespace korvid::db::core
