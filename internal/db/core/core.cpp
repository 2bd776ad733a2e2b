/*
 * Brings the core database from a path to a store that is ready for use. OpenCoreStore makes the
 * directory, then Open sets up the schema, looks up an admin password, creates missing roles and
 * accounts and replaces clear API tokens, and hands the store out after the last step has
 * succeeded. The password passes through initial_admin_password_, which the lookup may fill and
 * the account creation reads or fills. Existing roles and accounts are skipped, so a restart
 * repeats the steps without changing them.
 */
#include "internal/db/core/core.h"

#include <cstdlib>
#include <ctime>

#include "corekit/files.h"
#include "corekit/logger/logger.h"
#include "corekit/random.h"
#include "corekit/strings.h"
#include "internal/pw/pw.h"

namespace korvid::db::core {

namespace {

// "settings.db" gives ".", "/settings.db" gives "/" and "/a/db/settings.db" gives "/a/db". The
// root case is separate because cutting at position 0 would leave an empty path.
std::string ParentDir(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

}  // namespace

bool IsBuiltinUser(std::string_view name) { return name == "admin" || name == "auditor"; }

// Role and DisplayName are left for the caller to fill in, and nothing is stored until the record
// goes to AccountCreate.
Result<tables::Account> NewAccount(std::string_view username, std::string_view password) {
  if (password.empty()) return Fail("EMPTY_PASSWORD");
  auto hash = pw::New(password);
  if (!hash) return Fail(hash.error());
  tables::Account a;
  a.Username = std::string(username);
  a.Password = std::move(*hash);
  a.Language = "en_US";
  a.Timezone = "UTC";
  a.TimeFormat = "yyyy-mm-dd HH:MM:SS";
  a.OtpEnabled = false;
  a.Active = true;
  return a;
}

// The converted form has 32 characters, so passing it in again returns it unchanged: 12 bytes plus
// 4 times 2 hex digits are 20 bytes, or 160 bits, which make 32 groups of five.
std::string PresentOtpSecret(std::string_view stored) {
  if (stored.size() != 16) return std::string(stored);
  std::string raw(stored.substr(0, 12));
  for (unsigned char c : stored.substr(12)) raw += fmt::format("{:02x}", c);
  static constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint64_t acc = 0;
  int bits = 0;
  // Each byte adds eight bits, and groups of five are taken from the top: "ABC" (41 42 43 in hex)
  // yields 8, 5, 1, 4, so "IFBE". Used bits stay in acc, and the mask with 31 drops them.
  for (unsigned char c : raw) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kBase32[(acc << (5 - bits)) & 31];
  while (out.size() % 8 != 0) out += '=';
  return out;
}

Result<std::unique_ptr<CoreDB>> CoreDB::Open(CoreOptions options) {
  auto database = InitSQLiteDB(options.db_path);
  if (!database) return Fail(database.error().Wrap("failed in initializing sqlite database"));
  if (auto s = SetUpSchema(kCoreSchema, **database); !s) {
    return Fail(s.error().Wrap("failed in initializing sqlite database"));
  }
  std::unique_ptr<CoreDB> core(new CoreDB(std::move(*database), std::move(options)));
  // Has to run before CreateDefaultAccounts: without the loaded value, ObtainInitialAdminPassword
  // would generate a new password and write it over the one in the file.
  core->LoadInitialAdminPassword();
  if (auto s = core->CreateDefaultAccounts(); !s) {
    return Fail(s.error().Wrap("failed in creating default accounts"));
  }
  if (auto s = core->HashClearAPITokens(); !s) {
    return Fail(s.error().Wrap("failed in storing api tokens as digests"));
  }
  return core;
}

void CoreDB::LoadInitialAdminPassword() {
  if (const char* env = std::getenv(std::string(kAdminPasswordEnv).c_str()); env && *env) {
    initial_admin_password_ = std::string(env);
    return;
  }
  if (options_.initial_admin_password_file.empty()) return;
  if (!DestExists(options_.initial_admin_password_file)) return;
  auto content = ReadFile(options_.initial_admin_password_file);
  if (!content) {
    logger::Warn("Failed in reading the initial administrator password file: {}, {}",
                 options_.initial_admin_password_file, content.error());
    return;
  }
  // Trimming takes off the newline that ObtainInitialAdminPassword writes after the password; a
  // file with nothing but blanks counts as holding no password.
  std::string password(strings::Trim(*content, strings::kBlanksAndLineBreaks));
  if (!password.empty()) initial_admin_password_ = std::move(password);
}

Result<std::string> CoreDB::ObtainInitialAdminPassword() {
  if (initial_admin_password_) return *initial_admin_password_;
  if (options_.initial_admin_password_file.empty()) {
    return Fail("no file for the initial administrator password");
  }
  auto password = GenRandomString(20);
  if (!password) return Fail(password.error());
  // Written before the account exists: if the account cannot be created, the next start
  // reads the same password instead of leaving one that nobody can learn.
  if (auto s = WriteFileAtomic(options_.initial_admin_password_file, *password + "\n", 0600); !s) {
    return Fail(s.error().Wrap("failed in writing the initial administrator password"));
  }
  logger::Info("The initial password of the built-in account admin is in {}",
               options_.initial_admin_password_file);
  initial_admin_password_ = *password;
  return std::move(*password);
}

std::optional<std::string> CoreDB::InitialAdminPassword() const { return initial_admin_password_; }

Status CoreDB::CreateDefaultAccounts() {
  const tables::Role roles[] = {{0, "admin", "Builtin Admin Group"},
                                {0, "auditor", "Builtin Auditor Group"}};
  for (const auto& role : roles) {
    if (HasAccountRole(role.Name)) continue;
    if (auto s = AccountRoleCreate(role); !s) {
      logger::Error("Failed in creating builtin account role {}: {}.", role.Name, s.error());
      return s;
    }
    logger::Info("Created default account role: {}", role.Name);
  }

  struct Builtin {
    const char* name;
    const char* role;
    const char* display_name;
  };
  const Builtin builtins[] = {{"admin", "admin", "Builtin Admin"},
                              {"auditor", "auditor", "Builtin Auditor"}};
  for (const auto& b : builtins) {
    if (HasAccount(b.name)) continue;
    Result<std::string> password = std::string(b.name) == "admin"
                                       ? ObtainInitialAdminPassword()
                                       : GenRandomString(64);  // nobody knows it
    if (!password) {
      logger::Error("Failed in creating builtin account {}: {}.", b.name, password.error());
      return Fail(password.error());
    }
    auto account = NewAccount(b.name, *password);
    if (!account) {
      logger::Error("Failed in creating builtin account {}: {}.", b.name, account.error());
      return Fail(account.error());
    }
    account->Role = b.role;
    account->DisplayName = b.display_name;
    auto s = AccountCreate(*account);
    // The account can appear between HasAccount and AccountCreate, for example through another
    // process; that counts as done, not as a failed start.
    if (!s && s.error().Is("ACCOUNT_ALREADY_EXIST")) continue;
    if (!s) {
      logger::Error("Failed in creating builtin account {}: {}.", b.name, s.error());
      return s;
    }
    logger::Info("Created built-in account: {}", b.name);
  }
  return Ok();
}

Result<std::unique_ptr<CoreDB>> OpenCoreStore(CoreOptions options) {
  // Taken before options is moved into Open below.
  std::string dir = ParentDir(options.db_path);
  if (auto s = CreateDirIfNotExist(dir, 0700); !s) {
    return Fail("failed in open database: {}, {}", dir, s.error());
  }
  return CoreDB::Open(std::move(options));
}

}  // namespace korvid::db::core
