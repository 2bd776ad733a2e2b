/*
 * Checks the core store from two sides: how it starts on new, existing and older database files,
 * and how its operations behave once it is open. The start-up cases get a temporary directory each
 * and read the file with the sqlite3 command-line tool, so that their view of it does not depend
 * on the code under test. The operation cases share one CoreDB and one file, so rows that a case
 * leaves behind are there for the cases after it. Several of them compare whole lists or expect an
 * empty table, and a new case has to clean up what it adds to those tables.
 */
#include "internal/db/core/core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/pw/argon2_cli_testing.h"
#include "internal/pw/pw.h"

namespace korvid::db::core {
namespace {

// Runs a shell command and returns its standard output.
std::string Shell(const std::string& cmd) {
  std::string out;
  // A command that cannot be started gives the same empty string as one that prints nothing, and
  // the exit status from pclose is dropped. Callers have to judge success by the text.
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  // A count of 0 means the end of the output or a read error, and either ends the loop. Appending
  // by length keeps zero bytes in the output.
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Reads a file with the sqlite3 command-line tool, not through this code.
std::string SqliteCli(const std::string& db, const std::string& sql) {
  // The SQL stands in double quotes for the shell, so it may hold single-quoted literals but no
  // double quotes, dollar signs or backquotes. Standard error is merged in, so an SQL error shows
  // up in the failed comparison. Each row ends in a newline, which the expected values include or
  // the caller removes.
  return Shell("sqlite3 -batch '" + db + "' \"" + sql + "\" 2>&1");
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string MakeTempDir() {
  // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
  // pointer to a literal. On failure the result is empty, which SetUp checks before it uses the
  // path.
  char tmpl[] = "/tmp/core_test.XXXXXX";
  return mkdtemp(tmpl) ? std::string(tmpl) : std::string();
}

// archiving_rules stays unset here, and CoreOpsTest adds its own. The "db" directory is not
// created either: cases that call CoreDB::Open directly must make it first, because OpenCoreStore
// is what creates directories.
CoreOptions OptionsFor(const std::string& dir) {
  CoreOptions o;
  o.db_path = dir + "/db/settings.db";
  o.initial_admin_password_file = dir + "/initial_admin_password";
  return o;
}

// ---- Schema, start-up, built-in accounts ----

class CoreStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the shell would take precedence over the password file and change
    // what the cases below see.
    unsetenv(std::string(kAdminPasswordEnv).c_str());
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    std::filesystem::create_directories(dir_ + "/db");
  }
  void TearDown() override {
    unsetenv(std::string(kAdminPasswordEnv).c_str());
    // Open databases are kept for reuse, so they are closed before their files go away.
    CloseSqliteDBs();
    std::filesystem::remove_all(dir_);
  }
  std::string db_path() const { return dir_ + "/db/settings.db"; }
  std::string dir_;
};

TEST_F(CoreStartTest, FreshStartCreatesVersionRowPragmasAndBuiltinAccounts) {
  auto core = CoreDB::Open(OptionsFor(dir_));
  ASSERT_TRUE(core) << core.error().message();

  // Comparing the whole output also shows that the system table holds this one row and no other.
  EXPECT_EQ(SqliteCli(db_path(), "SELECT k || '=' || v FROM system"), "sql_schema_version=5\n");
  EXPECT_EQ(SqliteCli(db_path(), "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(SqliteCli(db_path(), "PRAGMA auto_vacuum"), "1\n");  // FULL

  EXPECT_EQ(SqliteCli(db_path(), "SELECT name || ':' || display_name FROM roles ORDER BY name"),
            "admin:Builtin Admin Group\nauditor:Builtin Auditor Group\n");
  EXPECT_EQ(SqliteCli(db_path(),
                      "SELECT username || ':' || role || ':' || display_name || ':' || active"
                      " FROM accounts ORDER BY username"),
            "admin:admin:Builtin Admin:1\nauditor:auditor:Builtin Auditor:1\n");

  // The admin password was generated and written where only the owner can read it.
  const std::string file = dir_ + "/initial_admin_password";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string password = ReadAll(file);
  while (!password.empty() && password.back() == '\n') password.pop_back();
  ASSERT_GE(password.size(), 16u);
  // The file, the accessor and, further down, the stored hash must all agree on one password;
  // otherwise the administrator would read a password that does not log in.
  EXPECT_EQ((*core)->InitialAdminPassword(), password);

  std::string admin_hash =
      SqliteCli(db_path(), "SELECT password FROM accounts WHERE username='admin'");
  std::string auditor_hash =
      SqliteCli(db_path(), "SELECT password FROM accounts WHERE username='auditor'");
  // Removes the newline that the command-line tool prints after the row; the hash must be bare for
  // the verification below.
  admin_hash.pop_back();
  auditor_hash.pop_back();
  // rfind with position 0 can match at the very start alone, so this is a prefix test. The prefix
  // pins the Argon2id cost: 65536 KiB of memory, one pass and four lanes. A change of these
  // parameters in pw has to be made here as well.
  EXPECT_EQ(admin_hash.rfind("$argon2id$v=19$m=65536,t=1,p=4$", 0), 0u) << admin_hash;
  EXPECT_EQ(auditor_hash.rfind("$argon2id$v=19$m=65536,t=1,p=4$", 0), 0u) << auditor_hash;
  EXPECT_TRUE(pw::testing::IndependentlyVerified(password, admin_hash)) << admin_hash;
  // The auditor has a random password of its own, so the administrator's must not open that
  // account.
  EXPECT_FALSE(pw::testing::IndependentlyVerified(password, auditor_hash));

  auto who = (*core)->AccountVerify("admin", password);
  // Two layers need checking: the Result tells whether the lookup worked, and the optional inside
  // it whether an account was found. An unknown name is a success with an empty optional.
  ASSERT_TRUE(who && who->has_value());
  EXPECT_EQ((*who)->Role, "admin");
}

TEST_F(CoreStartTest, AdminPasswordFromEnvironmentWritesNoFile) {
  // The space inside the value shows that it is hashed as it stands, not cut at the first blank.
  setenv(std::string(kAdminPasswordEnv).c_str(), "from-the-env 1", 1);
  auto core = CoreDB::Open(OptionsFor(dir_));
  ASSERT_TRUE(core) << core.error().message();
  // ObtainInitialAdminPassword returns the loaded value before it gets to the step that writes the
  // file.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/initial_admin_password"));
  std::string hash = SqliteCli(db_path(), "SELECT password FROM accounts WHERE username='admin'");
  hash.pop_back();
  EXPECT_TRUE(pw::testing::IndependentlyVerified("from-the-env 1", hash)) << hash;
}

TEST_F(CoreStartTest, SecondStartChangesNothing) {
  ASSERT_TRUE(CoreDB::Open(OptionsFor(dir_)));
  std::string password_file = ReadAll(dir_ + "/initial_admin_password");
  // Without this, the next Open could reuse the database that is already open, and the case would
  // not exercise a real restart.
  CloseSqliteDBs();
  std::string before = SqliteCli(db_path(), ".dump");

  // A changed admin password survives the restart.
  {
    auto core = CoreDB::Open(OptionsFor(dir_));
    ASSERT_TRUE(core);
    // Compared before the password is changed below, so a difference here can come from the start
    // itself and from nothing else.
    EXPECT_EQ(SqliteCli(db_path(), ".dump"), before);
    ASSERT_TRUE((*core)->AccountResetPassword("admin", "changed by admin"));
    CloseSqliteDBs();
  }
  auto core = CoreDB::Open(OptionsFor(dir_));
  ASSERT_TRUE(core);
  EXPECT_TRUE((*core)->AccountVerify("admin", "changed by admin").value().has_value());
  // The three statements print one line each: two accounts, two roles and the single version row.
  // Duplicated built-ins would raise the first two numbers.
  EXPECT_EQ(SqliteCli(db_path(),
                      "SELECT count(*) FROM accounts; SELECT count(*) FROM roles;"
                      " SELECT count(*) FROM system"),
            "2\n2\n1\n");
  // Resetting the account's password does not touch the file, which still holds the initial one.
  EXPECT_EQ(ReadAll(dir_ + "/initial_admin_password"), password_file);
}

// The core database as version 3 left it: no otp_url columns, no POP3 columns.
constexpr std::string_view kV3Schema = R"sql(
CREATE TABLE system (id INTEGER PRIMARY KEY AUTOINCREMENT, k TEXT NOT NULL DEFAULT '',
  v TEXT NOT NULL DEFAULT '') STRICT;
CREATE UNIQUE INDEX idx_system_k ON system (k);
INSERT INTO system (k, v) VALUES ('sql_schema_version', '3');
CREATE TABLE accounts (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL DEFAULT '',
  password TEXT NOT NULL DEFAULT '', role TEXT NOT NULL DEFAULT '',
  display_name TEXT NOT NULL DEFAULT '', email TEXT NOT NULL DEFAULT '',
  language TEXT NOT NULL DEFAULT '', timezone TEXT NOT NULL DEFAULT '',
  time_format TEXT NOT NULL DEFAULT '', otp_enabled INT NOT NULL DEFAULT FALSE,
  otp_secret TEXT NOT NULL DEFAULT '', active INT NOT NULL DEFAULT TRUE,
  last_login INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0) STRICT;
CREATE UNIQUE INDEX idx_accounts_username ON accounts (username);
CREATE TABLE end_users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL DEFAULT '',
  language TEXT NOT NULL DEFAULT 'en_US', timezone TEXT NOT NULL DEFAULT 'UTC',
  time_format TEXT NOT NULL DEFAULT 'yyyy-mm-dd HH:MM:SS', otp_enabled INT NOT NULL DEFAULT 0,
  otp_secret TEXT NOT NULL DEFAULT '', last_login INTEGER NOT NULL DEFAULT 0) STRICT;
CREATE UNIQUE INDEX idx_end_users_username ON end_users (username);
CREATE TABLE auth_config (id INTEGER PRIMARY KEY AUTOINCREMENT,
  auth_method TEXT NOT NULL DEFAULT 'none', imap_server TEXT NOT NULL DEFAULT '',
  imap_port INTEGER NOT NULL DEFAULT 993, imap_use_tls INTEGER NOT NULL DEFAULT 0,
  imap_use_ssl INTEGER NOT NULL DEFAULT 1, imap_not_verify_cert INTEGER NOT NULL DEFAULT 1,
  imap_timeout INTEGER NOT NULL DEFAULT 10, activesync_endpoint TEXT NOT NULL DEFAULT ''
  EXTRA_COLUMN) STRICT;
INSERT INTO accounts (username, password, role, active) VALUES ('alice', 'x', 'auditor', 1);
INSERT INTO end_users (username) VALUES ('bob@example.com');
INSERT INTO auth_config (auth_method, imap_server, imap_not_verify_cert)
  VALUES ('imap', 'imap.example.com', 0);
)sql";

// Puts `extra_column` in place of the 12-character marker at the end of auth_config. Text that
// adds a column must start with a comma, since it follows the previous column directly; an empty
// string leaves the plain version 3 table.
std::string V3Schema(std::string_view extra_column) {
  std::string s(kV3Schema);
  s.replace(s.find("EXTRA_COLUMN"), 12, extra_column);
  return s;
}

TEST_F(CoreStartTest, Version3IsUpgradedThroughScripts4And5) {
  { std::ofstream(dir_ + "/v3.sql") << V3Schema(""); }
  // The stream above is a temporary inside its own block, so the script is flushed and closed
  // before the shell reads it.
  Shell("sqlite3 '" + db_path() + "' < '" + dir_ + "/v3.sql'");
  // Shell drops the exit status, so this confirms that the script was loaded before the upgrade is
  // tried.
  ASSERT_EQ(SqliteCli(db_path(), "SELECT v FROM system"), "3\n");
  // A token of an earlier version, kept in clear.
  SqliteCli(db_path(),
            "CREATE TABLE api_tokens (id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " account TEXT NOT NULL DEFAULT 'admin', token TEXT NOT NULL DEFAULT '',"
            " comment TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL DEFAULT 0) STRICT;"
            " INSERT INTO api_tokens (account, token, comment, created_at)"
            " VALUES ('admin', 'Abcdefghijklmnopqrstuvwxyz012345', '', 1)");

  auto core = CoreDB::Open(OptionsFor(dir_));
  ASSERT_TRUE(core) << core.error().message();
  // It is now kept as its digest, and still works.
  EXPECT_EQ(SqliteCli(db_path(), "SELECT token FROM api_tokens"),
            APITokenDigest("Abcdefghijklmnopqrstuvwxyz012345") + "\n");
  // The caller still presents the clear text while the row now holds the digest, so a client with
  // an older token needs no new one.
  auto token = (*core)->GetAPIToken("Abcdefghijklmnopqrstuvwxyz012345");
  ASSERT_TRUE(token && *token);
  EXPECT_EQ((*token)->Account, "admin");
  EXPECT_EQ(SqliteCli(db_path(), "SELECT k || '=' || v FROM system"), "sql_schema_version=5\n");
  // Old rows are kept and the new columns have their defaults.
  EXPECT_EQ(SqliteCli(db_path(),
                      "SELECT username || ':' || otp_url || ':' || role FROM accounts"
                      " WHERE username = 'alice'"),
            "alice::auditor\n");
  // An empty value prints as a blank line, while a missing row would print nothing. The single
  // newline therefore shows both that the old end user is still there and that otp_url is empty.
  EXPECT_EQ(SqliteCli(db_path(), "SELECT otp_url FROM end_users"), "\n");
  // Script 5 turns no certificate check off.
  EXPECT_EQ(SqliteCli(db_path(),
                      "SELECT imap_not_verify_cert, pop3_not_verify_cert, pop3_port,"
                      " pop3_use_ssl, pop3_timeout FROM auth_config"),
            "0|0|995|1|10\n");
  // Reads the upgraded row through the store too, so the new columns are checked as the program
  // sees them and not just as the file holds them.
  auto cfg = (*core)->GetUserAuthConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->AuthMethod, "imap");
  EXPECT_FALSE(cfg->POP3NotVerifyCert);
  // Built-in accounts were added next to the existing one.
  EXPECT_TRUE((*core)->HasAccount("admin"));
  // "alice" is not a built-in name, so the answer has to come from the role stored in the old row.
  EXPECT_TRUE((*core)->AccountIsAnAuditor("alice"));
}

TEST_F(CoreStartTest, FailingScriptStopsAtLastGoodVersionAndFailsStart) {
  // pop3_timeout already exists, so the last statement of script 5 fails after the others ran.
  { std::ofstream(dir_ + "/v3.sql") << V3Schema(", pop3_timeout INTEGER NOT NULL DEFAULT 10"); }
  Shell("sqlite3 '" + db_path() + "' < '" + dir_ + "/v3.sql'");
  auto core = CoreDB::Open(OptionsFor(dir_));
  ASSERT_FALSE(core);
  // Another prefix test: the fixed part of the message must come first, and the text of the
  // underlying error follows it.
  EXPECT_EQ(core.error().message().rfind("failed in initializing sqlite database: ", 0), 0u)
      << core.error().message();
  EXPECT_NE(core.error().message().find("version 5"), std::string::npos);
  CloseSqliteDBs();
  // Each script takes effect together with its version number. The step from 3 to 4 is kept, and
  // the failed step to 5 leaves the number at 4, so a later start resumes with script 5.
  EXPECT_EQ(SqliteCli(db_path(), "SELECT v FROM system"), "4\n");
  // Script 4 is in; nothing of script 5 is.
  EXPECT_EQ(SqliteCli(db_path(),
                      "SELECT count(*) FROM pragma_table_info('accounts')"
                      " WHERE name = 'otp_url'"),
            "1\n");
  EXPECT_EQ(SqliteCli(db_path(),
                      "SELECT count(*) FROM pragma_table_info('auth_config')"
                      " WHERE name = 'pop3_server'"),
            "0\n");
  // No accounts were created by the failed start.
  EXPECT_EQ(SqliteCli(db_path(), "SELECT count(*) FROM accounts"), "1\n");
}

TEST_F(CoreStartTest, OpenCoreStoreCreatesTheDatabaseDirectory) {
  CoreOptions o;
  // Neither "new" nor "new/db" exists yet, so more than one level has to be created.
  o.db_path = dir_ + "/new/db/settings.db";
  o.initial_admin_password_file = dir_ + "/initial_admin_password";
  auto core = OpenCoreStore(o);
  ASSERT_TRUE(core) << core.error().message();
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/new/db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE((*core)->HasAccount("auditor"));
}

// ---- Operations, on one database shared by the cases below ----

class CoreOpsTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each case, so what the cases share lives in static
  // members. The environment variable gives the administrator a known password and is removed
  // again once Open has read it.
  static void SetUpTestSuite() {
    setenv(std::string(kAdminPasswordEnv).c_str(), "admin-pass", 1);
    dir_ = new std::string(MakeTempDir());
    CoreOptions o = OptionsFor(*dir_);
    // The function reads rules_ and rules_fail_ when it is called, not when it is made. That is
    // why rules_ may be set after it, and why a case can change the rules while the store is open.
    o.archiving_rules = []() -> Result<ArchivingAddressRules> {
      if (rules_fail_) return Fail("settings unreadable");
      return *rules_;
    };
    rules_ = new ArchivingAddressRules{"archive.example.com", true, {"192.0.2.10", "2001:db8::10"}};
    std::filesystem::create_directories(*dir_ + "/db");
    auto core = CoreDB::Open(o);
    ASSERT_TRUE(core) << core.error().message();
    // Ownership passes from the unique_ptr to the static pointer, and TearDownTestSuite deletes
    // it.
    core_ = core->release();
    unsetenv(std::string(kAdminPasswordEnv).c_str());
  }
  static void TearDownTestSuite() {
    // The store goes first because it holds a reference to the database; the files are removed
    // after the database is closed, and dir_ is freed after its last use as a path.
    delete core_;
    CloseSqliteDBs();
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete rules_;
  }
  static inline std::string* dir_ = nullptr;
  static inline CoreDB* core_ = nullptr;
  static inline ArchivingAddressRules* rules_ = nullptr;
  static inline bool rules_fail_ = false;
};

TEST_F(CoreOpsTest, ArchivingDecisionTable) {
  auto& c = *core_;
  // The value tells whether the domain existed before, so false here means that it was newly
  // added.
  ASSERT_FALSE(c.HostedEmailDomainCreate("hosted.com").value());
  ASSERT_FALSE(c.HostedEmailDomainCreate("second.org").value());
  ASSERT_FALSE(c.HostedEmailDomainCreate("retired.net").value());
  {
    // CoreDB has no call that deactivates a domain, so the row is changed directly. The block ends
    // the use of the connection before the next store call, because all statements run on the same
    // one.
    auto conn = InitSQLiteDB(*dir_ + "/db/settings.db").value()->Acquire();
    ASSERT_TRUE(conn.Exec("UPDATE domains SET active = 0 WHERE domain = 'retired.net'"));
  }
  ASSERT_TRUE(c.StoreHostedEmails({"hosted.com", "second.org", "retired.net"},
                                  {"on@hosted.com", "off1@hosted.com", "off2@hosted.com",
                                   "off@second.org", "x@retired.net", "ext@foreign.com"}));
  ASSERT_TRUE(c.DeactivateMailbox({"off1@hosted.com", "off2@hosted.com", "off@second.org"}));

  // A message is archived if it touches an active hosted domain, unless its participants there are
  // all known and inactive. Unknown addresses count in favour of archiving. In "inactive listed
  // twice", off1 must count once: two participants set against one inactive row would look like
  // one unknown address and give true. A hosted domain without a participant in it also gives
  // true, while foreign and deactivated domains give false.
  struct Case {
    const char* name;
    std::vector<std::string> domains;
    std::vector<std::string> participants;
    bool archive;
  } cases[] = {
      {"unknown hosted participant", {"hosted.com"}, {"new@hosted.com"}, true},
      {"unknown beside inactive", {"hosted.com"}, {"off1@hosted.com", "new@hosted.com"}, true},
      {"known active", {"hosted.com", "foreign.com"}, {"ext@foreign.com", "on@hosted.com"}, true},
      {"all known inactive", {"hosted.com"}, {"off1@hosted.com", "off2@hosted.com"}, false},
      {"inactive listed twice", {"hosted.com"}, {"off1@hosted.com", "off1@hosted.com"}, false},
      {"one active among inactive",
       {"hosted.com", "second.org"},
       {"off1@hosted.com", "off@second.org", "on@hosted.com"},
       true},
      {"inactive in two domains",
       {"hosted.com", "second.org"},
       {"off1@hosted.com", "off@second.org"},
       false},
      {"foreign only", {"foreign.com"}, {"a@foreign.com"}, false},
      {"deactivated domain only", {"retired.net"}, {"x@retired.net", "y@retired.net"}, false},
      {"hosted domain but no participant in it", {"hosted.com"}, {"a@foreign.com"}, true},
      {"suffix is not the domain", {"hosted.com"}, {"a@nothosted.com"}, true},
      {"host IP literal", {"[192.0.2.10]", "192.0.2.10"}, {"a@[192.0.2.10]"}, false},
      {"no participants", {}, {}, false},
  };
  for (const auto& tc : cases) {
    auto r = c.DoArchivingForMessage(tc.domains, tc.participants);
    ASSERT_TRUE(r) << tc.name << ": " << r.error().message();
    EXPECT_EQ(*r, tc.archive) << tc.name;
  }
  // Reactivation takes effect at once.
  ASSERT_TRUE(c.ActivateMailbox({"off2@hosted.com"}));
  // The same pair gave false in the table; with off2 active again, one active participant is
  // enough.
  EXPECT_TRUE(
      c.DoArchivingForMessage({"hosted.com"}, {"off1@hosted.com", "off2@hosted.com"}).value());
}

TEST_F(CoreOpsTest, DomainsAndMailboxes) {
  auto& c = *core_;
  EXPECT_FALSE(c.HostedEmailDomainCreate("MiXed.Example").value());
  // The first call stored the name in lower case, so this spelling finds that row. An existing
  // domain is reported through the value and is not an error.
  EXPECT_TRUE(c.HostedEmailDomainCreate("mixed.example").value());  // already existed
  auto bad = c.HostedEmailDomainCreate("localhost");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "INVALID_EMAIL_DOMAIN");
  auto all = c.AllHostedEmailDomains().value();
  EXPECT_NE(std::find(all.begin(), all.end(), "mixed.example"), all.end());

  // An empty list is valid input and gives an empty result.
  EXPECT_EQ(c.FilterHostedEmailDomains({}).value(), std::vector<std::string>{});
  EXPECT_EQ(
      c.FilterHostedEmailDomains({"zz.none", "mixed.example", "a'; DROP TABLE domains;--"}).value(),
      std::vector<std::string>{"mixed.example"});

  ASSERT_TRUE(c.StoreHostedEmails({"mixed.example"}, {"b@mixed.example", "a@mixed.example",
                                                      "c@mixed.example", "x@other.example"}));
  ASSERT_TRUE(c.DeactivateMailbox({"c@mixed.example"}));
  // Storing again leaves the deactivated row as it is.
  ASSERT_TRUE(c.StoreHostedEmails({"mixed.example"}, {"c@mixed.example"}));
  EXPECT_FALSE(c.IsActiveMailbox("c@mixed.example").value());
  // An address without a row counts as active, in line with the archiving decision, where an
  // unknown participant leads to archiving. An empty address does not.
  EXPECT_TRUE(c.IsActiveMailbox("never@mixed.example").value());
  EXPECT_FALSE(c.IsActiveMailbox("").value());

  auto counts = c.CountHostedMailboxesInDomain("mixed.example");
  EXPECT_EQ(counts.total, 3);
  EXPECT_EQ(counts.active, 2);
  EXPECT_EQ(counts.inactive, 1);
  // Rows come in address order: a, b, c. Offset 1 skips a, and the limit of 5 leaves b and the
  // inactive c. The total still counts all three rows, not the two on the page.
  auto page = c.GetMailboxesInDomain("mixed.example", 1, 5).value();
  EXPECT_EQ(page.total, 3);
  ASSERT_EQ(page.page.size(), 2u);
  EXPECT_EQ(page.page[0].Email, "b@mixed.example");
  EXPECT_FALSE(page.page[1].Active);
  // A requested domain without mailboxes appears with 0 instead of being left out, so callers can
  // look up each name they asked for.
  auto active = c.CountActiveMailboxesInDomains({"mixed.example", "empty.example"}).value();
  EXPECT_EQ(active,
            (std::map<std::string, std::int64_t>{{"empty.example", 0}, {"mixed.example", 2}}));
  // A missing key would be created with 0 by the map and fail the comparison.
  EXPECT_EQ(c.CountInactiveMailboxesInDomains({"mixed.example"}).value()["mixed.example"], 1);

  ASSERT_TRUE(c.HostedEmailDomainDelete("mixed.example"));
  // Deleting the domain takes its mailboxes with it.
  EXPECT_EQ(c.CountHostedMailboxesInDomain("mixed.example").total, 0);
  EXPECT_EQ(c.FilterHostedEmailDomains({"mixed.example"}).value().size(), 0u);
}

TEST(HostedDomainNameTest, KeepsHostNamesAndRefusesTheRest) {
  const std::pair<std::string_view, std::string_view> kept[] = {
      {"Example.COM", "example.com"},
      {"  mail.example.org\t", "mail.example.org"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"a-b.c-d.example", "a-b.c-d.example"},
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example"),
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example"},  // 63
  };
  for (const auto& [in, out] : kept) {
    auto d = HostedDomainName(in);
    ASSERT_TRUE(d) << in;
    EXPECT_EQ(*d, out);
  }
  // One character more than a label may have; the last entry of the table above sits exactly at
  // 63.
  const std::string long_label(64, 'a');
  std::string too_long;  // 254 characters of valid labels
  // Four times 62 letters and a dot are 252 characters, and "co" makes 254. Each label is valid on
  // its own, so the name can be refused for its total length alone.
  for (int i = 0; i < 4; ++i) too_long += std::string(62, 'a') + ".";
  too_long += "co";
  const std::string long_first = long_label + ".com";
  // The list holds views, so the long names are kept in variables that outlive it; a view of a
  // temporary string would dangle. The other entries break one rule or another: too few labels, an
  // empty label, a hyphen at an edge, a foreign character, or a top-level label that is too short
  // or all digits.
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", "localhost", "example", "1.2.3.4", "a..example.com", "-a.example.com",
           "a-.example.com", "example.com.", ".example.com", "exa_mple.com", "exa mple.com",
           "alice@example.com", "example.c", "example.123", long_first, too_long}) {
    auto d = HostedDomainName(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().message(), "INVALID_EMAIL_DOMAIN") << bad;
  }
}

TEST_F(CoreOpsTest, DomainIsStoredInItsNormalForm) {
  auto& c = *core_;
  ASSERT_FALSE(c.HostedEmailDomainCreate(" Trim.Example ").value());
  EXPECT_TRUE(c.HostedEmailDomainCreate("trim.example").value());
  // Two dots in a row leave an empty label, so the call fails instead of storing a repaired name.
  EXPECT_FALSE(c.HostedEmailDomainCreate("a..trim.example"));
  auto all = c.AllHostedEmailDomains().value();
  EXPECT_NE(std::find(all.begin(), all.end(), "trim.example"), all.end());
  // Lower-casing without trimming would have produced this entry.
  EXPECT_EQ(std::find(all.begin(), all.end(), " trim.example "), all.end());
}

TEST_F(CoreOpsTest, SMTPWhitelist) {
  auto& c = *core_;
  ASSERT_TRUE(c.SMTPWhiteListIPCreate("198.51.100.7"));
  auto dup = c.SMTPWhiteListIPCreate("198.51.100.7");
  // A duplicate is an error here, unlike for hosted domains, where it is a success with the value
  // true.
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "SMTP_WHITE_LIST_IP_ALREADY_EXIST");
  {
    // Inserted directly in order to get malformed ranges into the table. "not a cidr" and the
    // prefix length 99 must be passed over without hiding the valid ranges next to them.
    auto conn = InitSQLiteDB(*dir_ + "/db/settings.db").value()->Acquire();
    ASSERT_TRUE(conn.Exec(
        "INSERT INTO smtp_whitelists (address, type) VALUES ('not a cidr', 'cidr'),"
        " ('10.0.0.0/8', 'cidr'), ('203.0.113.0/25', 'cidr'), ('2001:db8:1::/48', 'cidr'),"
        " ('10.9.9.9/99', 'cidr')"));
  }
  struct Case {
    const char* ip;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"198.51.100.7", true},
      {"::ffff:198.51.100.7", true},
      {"198.51.100.8", false},
      {"10.200.1.1", true},
      {"::ffff:10.200.1.1", true},
      {"203.0.113.127", true},
      {"203.0.113.128", false},
      {"2001:db8:1:ffff::1", true},
      {"2001:db8:2::1", false},
      {"11.0.0.1", false},
      {"garbage", false},
      {"", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(c.IsSMTPWhitelistIP(tc.ip), tc.allowed) << tc.ip;
  auto list = c.SMTPWhitelists();
  EXPECT_EQ(list.front(), "10.0.0.0/8");
  ASSERT_TRUE(c.SMTPWhiteListIPDelete("198.51.100.7"));
  // Deleting an address that is no longer there is a failure, not a silent success.
  EXPECT_FALSE(c.SMTPWhiteListIPDelete("198.51.100.7"));
  EXPECT_FALSE(c.IsSMTPWhitelistIP("198.51.100.7"));
}

TEST_F(CoreOpsTest, ArchivingAddress) {
  auto& c = *core_;
  struct Case {
    const char* domain;
    const char* client;
    bool with_host_ip;
    bool yes;
  } cases[] = {
      {"archive.example.com", "198.51.100.1", false, true},
      {"ARCHIVE.example.com", "198.51.100.1", true, false},  // compared exactly
      {"other.example.com", "198.51.100.1", true, false},
      {"192.0.2.10", "198.51.100.1", true, true},
      {"192.0.2.10", "198.51.100.1", false, false},
      {"2001:db8::10", "198.51.100.1", true, true},
      {"127.0.0.1", "127.0.0.1", true, true},
      {"127.0.0.1", "::ffff:127.0.0.1", true, true},
      {"::1", "127.0.0.1", true, true},
      {"127.0.0.1", "198.51.100.1", true, false},
      {"127.0.0.1", "127.0.0.1", false, false},
  };
  for (const auto& tc : cases) {
    // Changed under the open store, so each case also shows that the rules are read anew on every
    // call.
    rules_->with_host_ip = tc.with_host_ip;
    EXPECT_EQ(c.IsArchivingDomain(tc.domain, tc.client), tc.yes) << tc.domain << " " << tc.client;
  }
  // The result is a plain bool, so unreadable settings have to come out as false, even for the
  // domain that matched in the first case.
  rules_fail_ = true;
  EXPECT_FALSE(c.IsArchivingDomain("archive.example.com", "127.0.0.1"));
  // The flag is shared by the whole suite and would make later lookups fail.
  rules_fail_ = false;
}

TEST_F(CoreOpsTest, AccountsAndVerification) {
  auto& c = *core_;
  // This is the value that SetUpTestSuite put into the environment, kept by the store after the
  // variable was removed.
  EXPECT_EQ(c.InitialAdminPassword(), "admin-pass");
  auto acc = NewAccount("carol", "carol-pass");
  ASSERT_TRUE(acc);
  acc->Role = "auditor";
  acc->OtpSecret = "ABCDEFGHIJKLMNOP";  // 16 characters: presented in Base32
  ASSERT_TRUE(c.AccountCreate(*acc));
  EXPECT_EQ(c.AccountCreate(*acc).error().message(), "ACCOUNT_ALREADY_EXIST");
  // A local name never holds "@", neither at creation nor by a rename: it could equal an end
  // user's address.
  auto at = *acc;
  at.Username = "ann@example.com";
  EXPECT_EQ(c.AccountCreate(at).error().message(), "INVALID_USERNAME");
  EXPECT_EQ(c.AccountUpdateProfile(acc->Username, at).error().message(), "INVALID_USERNAME");
  EXPECT_EQ(NewAccount("x", "").error().message(), "EMPTY_PASSWORD");

  // Verification has three outcomes, and the lines below go through them: an account, an
  // INVALID_CREDENTIALS error for a wrong password or an empty name, and an empty optional for a
  // name that is unknown or inactive.
  auto ok = c.AccountVerify("carol", "carol-pass");
  ASSERT_TRUE(ok && ok->has_value());
  // "ABCDEFGHIJKL" + hex("MNOP") = "ABCDEFGHIJKL4d4e4f50", in Base32.
  EXPECT_EQ((*ok)->OtpSecret, "IFBEGRCFIZDUQSKKJNGDIZBUMU2GMNJQ");
  EXPECT_EQ(c.AccountVerify("carol", "wrong").error().message(), "INVALID_CREDENTIALS");
  EXPECT_EQ(c.AccountVerify("", "x").error().message(), "INVALID_CREDENTIALS");
  EXPECT_EQ(c.AccountVerify("nobody", "x").value(), std::nullopt);

  ASSERT_TRUE(c.AccountActivateOrDeactivate("carol", false));
  EXPECT_EQ(c.AccountVerify("carol", "carol-pass").value(), std::nullopt);  // inactive: not found
  EXPECT_EQ(c.AccountActivateOrDeactivate("nobody", true).error().message(), "INVALID_ACCOUNT");
  ASSERT_TRUE(c.AccountActivateOrDeactivate("carol", true));

  auto profile = c.AccountProfile("carol").value();
  EXPECT_EQ(profile.OtpSecret, "IFBEGRCFIZDUQSKKJNGDIZBUMU2GMNJQ");
  profile.DisplayName = "Carol";
  // The profile was read in its presented form and is written back that way. With 32 characters it
  // is no longer eligible for conversion, so the next read must not encode it a second time.
  ASSERT_TRUE(c.AccountUpdateProfile("carol", profile));
  // Written back, the presented form is what is stored and handed out from now on.
  EXPECT_EQ(c.AccountProfile("carol").value().OtpSecret, "IFBEGRCFIZDUQSKKJNGDIZBUMU2GMNJQ");
  EXPECT_EQ(c.AccountProfile("nobody").error().message(), "INVALID_ACCOUNT");
  EXPECT_TRUE(c.AccountIsAnAuditor("carol"));
  EXPECT_FALSE(c.AccountIsAnAuditor("admin"));

  ASSERT_TRUE(c.AccountResetLastLogin("carol", 1700000000));
  EXPECT_EQ(c.AccountProfile("carol").value().LastLogin, 1700000000);
  EXPECT_EQ(c.AccountResetPassword("nobody", "x").error().message(), "INVALID_ACCOUNT");
  EXPECT_EQ(c.AccountResetPassword("carol", "").error().message(), "EMPTY_PASSWORD");

  auto names = c.AccountProfiles().value();
  // At least the two built-in accounts and carol; the list is in name order, so admin comes first.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0].Username, "admin");
  ASSERT_TRUE(c.AccountDelete("carol"));
  EXPECT_EQ(c.AccountDelete("carol").error().message(), "INVALID_ACCOUNT");
  EXPECT_FALSE(c.HasAccount("carol"));
  EXPECT_FALSE(c.HasAccount(""));
}

TEST_F(CoreOpsTest, UnknownUserCostsAPasswordCheck) {
  // An unknown name must spend the same Argon2id work as a wrong password for a known one, so
  // that response time does not tell which accounts exist.
  auto work = [&](const char* user) {
    // The difference between two readings leaves out the derivations made at start-up and by
    // earlier cases.
    auto before = pw::Derivations();
    (void)core_->AccountVerify(user, "wrong password");
    return pw::Derivations() - before;
  };
  EXPECT_EQ(work("admin"), 1u);
  EXPECT_EQ(work("no-such-user"), 1u);
}

TEST_F(CoreOpsTest, RolesEndUsersAndTokens) {
  auto& c = *core_;
  EXPECT_TRUE(c.HasAccountRole("admin"));
  ASSERT_TRUE(c.AccountRoleCreate({0, "admin", "again"}));  // existing role is success
  ASSERT_TRUE(c.AccountRoleCreate({0, "temp", "Temp"}));
  ASSERT_TRUE(c.AccountRoleDelete("temp"));
  EXPECT_FALSE(c.AccountRoleDelete("temp"));

  // Creation takes just a name and a language; time zone and time format come from defaults.
  ASSERT_TRUE(c.EndUserProfileCreate("eve@hosted.com", "de_DE"));
  auto p = c.GetEndUserProfile("eve@hosted.com").value();
  EXPECT_EQ(p.Language, "de_DE");
  EXPECT_EQ(p.Timezone, "UTC");
  EXPECT_EQ(p.TimeFormat, "yyyy-mm-dd HH:MM:SS");
  p.Timezone = "Europe/Berlin";
  p.OtpSecret = "0123456789abcdefghijklmnopqrstuv";  // 32 characters: unchanged
  ASSERT_TRUE(c.EndUserProfileUpdate(p));
  ASSERT_TRUE(c.EndUserProfileCreate("eve@hosted.com", "fr_FR"));  // exists: unchanged
  auto again = c.GetEndUserProfile("eve@hosted.com").value();
  // The second creation asked for fr_FR, so de_DE and the changed time zone show that it neither
  // replaced nor reset the profile.
  EXPECT_EQ(again.Language, "de_DE");
  EXPECT_EQ(again.Timezone, "Europe/Berlin");
  EXPECT_EQ(again.OtpSecret, "0123456789abcdefghijklmnopqrstuv");
  EXPECT_EQ(c.GetEndUserProfile("nobody").error().message(), "INVALID_END_USER");

  auto t1 = c.APITokenCreate("admin", "import");
  auto t2 = c.APITokenCreate("auditor", "stats");
  ASSERT_TRUE(t1 && t2);
  // At six bits a character, 42 characters hold 252 of the 256 bits, so a 43rd is needed; there is
  // no padding.
  EXPECT_EQ(t1->Token.size(), 43u);  // 32 random bytes
  EXPECT_NE(t1->Token, t2->Token);
  auto got = c.GetAPIToken(t1->Token).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, t1->ID);
  EXPECT_EQ(got->Account, "admin");
  EXPECT_EQ(got->Token, "");  // never handed out again
  EXPECT_EQ(c.GetAPIToken("nope").value(), std::nullopt);
  EXPECT_EQ(c.GetAPIToken("").value(), std::nullopt);
  // What the file holds is the digest, not the token.
  auto outside = sqlutils::Database::Open(*dir_ + "/db/settings.db", SQLITE_OPEN_READONLY).value();
  auto conn = outside->Acquire();
  std::vector<std::string> stored;
  ASSERT_TRUE(conn.Query("SELECT token FROM api_tokens ORDER BY id",
                         [&](const sqlutils::Statement& s) { stored.push_back(s.ColumnText(0)); }));
  EXPECT_EQ(stored, (std::vector<std::string>{db::core::APITokenDigest(t1->Token),
                                              db::core::APITokenDigest(t2->Token)}));
  // An exact count: it holds as long as no other case in this suite leaves tokens behind.
  EXPECT_EQ(c.APITokens().value().size(), 2u);
  ASSERT_TRUE(c.APITokenDelete(t1->ID));
  ASSERT_EQ(c.APITokens().value().size(), 1u);
  EXPECT_EQ(c.APITokens().value()[0].ID, t2->ID);
  // The remaining token belongs to the auditor, so deleting by account empties the table.
  ASSERT_TRUE(c.APITokensDeleteOfAccount("auditor"));
  EXPECT_TRUE(c.APITokens().value().empty());
}

TEST_F(CoreOpsTest, ConfigurationRows) {
  auto& c = *core_;
  // No configuration has been saved yet, so these are defaults. Certificate checking is on among
  // them, although the version 3 table had a column default that turned it off.
  auto def = c.GetUserAuthConfig().value();
  EXPECT_EQ(def.AuthMethod, "none");
  EXPECT_EQ(def.IMAPPort, 993u);
  EXPECT_TRUE(def.IMAPUseSSL);
  EXPECT_EQ(def.IMAPTimeout, 10);
  EXPECT_FALSE(def.IMAPNotVerifyCert);

  UserAuthConfig cfg;
  cfg.AuthMethod = "imap";
  cfg.IMAPServer = "imap.hosted.com";
  cfg.IMAPUseSSL = true;
  ASSERT_TRUE(c.ResetUserAuthConfig(cfg));
  auto got = c.GetUserAuthConfig().value();
  EXPECT_EQ(got.AuthMethod, "imap");
  EXPECT_EQ(got.IMAPServer, "imap.hosted.com");
  EXPECT_NE(got.IMAPPort, 0u);  // filled with a default
  cfg.IMAPServer = "mail.hosted.com";
  // A second reset replaces the earlier configuration, as the changed server name shows.
  ASSERT_TRUE(c.ResetUserAuthConfig(cfg));
  EXPECT_EQ(c.GetUserAuthConfig().value().IMAPServer, "mail.hosted.com");
  UserAuthConfig bad;
  bad.AuthMethod = "telnet";
  // An unknown method is refused before the saved configuration is lost; the next line still finds
  // the previous server.
  EXPECT_FALSE(c.ResetUserAuthConfig(bad));
  EXPECT_EQ(c.GetUserAuthConfig().value().IMAPServer, "mail.hosted.com");

  // With nothing saved, the call succeeds with an empty optional, so callers can tell this from a
  // read error.
  EXPECT_EQ(c.GetNotificationConfig().value(), std::nullopt);
  // The quote inside the password has to survive being stored and read back; the comparison of the
  // whole record at the end covers it.
  tables::NotificationEmail n{"smtp.hosted.com", 587, "starttls", false, "u", "p\"w", "Korvid"};
  ASSERT_TRUE(c.UpdateNotificationConfig(n));
  n.SMTPPort = 465;
  ASSERT_TRUE(c.UpdateNotificationConfig(n));
  EXPECT_EQ(c.GetNotificationConfig().value(), n);
}

TEST(NotificationEmailTest, VerifyAndJSON) {
  tables::NotificationEmail n;
  n.SMTPHost = "smtp.example.com";
  // Verify returns the names of the fields that are wrong, in a fixed order, and an empty list
  // means that the settings can be used. The host is set here, so the port and the credentials
  // remain.
  EXPECT_EQ(n.Verify(), (std::vector<std::string>{"smtp_port", "smtp_username", "smtp_password"}));
  // The host label starts and ends with a hyphen, and 70000 lies above the highest port, 65535.
  n = {"-bad-.example", 70000, "", false, "u", "p", ""};
  EXPECT_EQ(n.Verify(), (std::vector<std::string>{"smtp_host", "smtp_port"}));
  n = {"192.0.2.1", 25, "", false, "u", "p", ""};
  EXPECT_TRUE(n.Verify().empty());
  // A false flag is left out of the JSON, and reading a text without it must give false again.
  EXPECT_EQ(tables::ToJSON(n).find("smtp_verify_ssl_certificate"), std::string::npos);
  n.SMTPVerifySSLCertificate = true;
  EXPECT_NE(tables::ToJSON(n).find("\"smtp_verify_ssl_certificate\":true"), std::string::npos);
  EXPECT_EQ(tables::NotificationEmailFromJSON(tables::ToJSON(n)).value(), n);
  // Wrong types and broken JSON are both errors; neither gives a partly filled record.
  EXPECT_FALSE(tables::NotificationEmailFromJSON("{\"smtp_port\": \"x\"}"));
  EXPECT_FALSE(tables::NotificationEmailFromJSON("[1"));
}

TEST_F(CoreOpsTest, ExportsAndMappings) {
  auto& c = *core_;
  EXPECT_EQ(c.QueryPendingExport(0).value(), std::nullopt);
  ASSERT_TRUE(c.NewExportRequest("auditor", "{\"q\":1}", 3600));
  auto first = c.QueryPendingExport(0).value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->SearchParams, "{\"q\":1}");
  EXPECT_EQ(first->ExpiresAt - first->CreatedAt, 3600);
  // The bound is exclusive: passing the ID of the first request asks for those after it, and there
  // is none yet.
  EXPECT_EQ(c.QueryPendingExport(first->ID).value(), std::nullopt);
  // A lifetime of -1 second puts the expiry before the creation time, so the case need not wait
  // for it.
  ASSERT_TRUE(c.NewExportRequest("auditor", "{}", -1));  // already expired
  auto second = c.QueryPendingExport(first->ID).value();
  ASSERT_TRUE(second);

  // The requester is compared without regard to case.
  EXPECT_TRUE(c.IsOwnerOfExport("AUDITOR", first->ID));
  EXPECT_FALSE(c.IsOwnerOfExport("admin", first->ID));
  EXPECT_FALSE(c.IsOwnerOfExport("auditor", 99999));

  c.UpdateExportTotal(first->ID, 10);
  c.UpdateNumExported(first->ID, 9);
  c.MarkExportAsSucceed(first->ID, 1234, {"one failed.", "two failed."});
  c.MarkExportAsFailed(second->ID, "disk full");
  auto list = c.GetNonErrorExports("auditor").value();
  ASSERT_EQ(list.size(), 1u);
  // The messages are joined with nothing between them. An export that finished with errors on
  // single items stays in this list, while the one marked as failed is left out.
  EXPECT_EQ(list[0].Error, "one failed.two failed.");
  EXPECT_EQ(list[0].Total, 10u);
  EXPECT_EQ(list[0].NumExported, 9);
  EXPECT_EQ(list[0].Size, 1234);
  EXPECT_TRUE(list[0].Finished);
  auto expired = c.GetExpiredExports().value();
  // Failure does not keep an export off the expired list, so the second one can still be found for
  // removal. The first has an hour left.
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].ID, second->ID);
  EXPECT_EQ(c.QueryPendingExport(0).value(), std::nullopt);
  // An empty list is a success and must not remove anything.
  ASSERT_TRUE(c.RemoveExports({}));
  ASSERT_TRUE(c.RemoveExports({second->ID}));
  ASSERT_TRUE(c.RemoveAllExports("auditor"));
  EXPECT_TRUE(c.GetNonErrorExports("auditor").value().empty());

  auto id = c.CreateFTSMappingSetting("en", "standard_en", 2);
  ASSERT_TRUE(id);
  auto dup = c.CreateFTSMappingSetting("en", "standard_en", 2);
  ASSERT_FALSE(dup);
  // The same language, analyzer and version cannot be stored twice, and callers recognise that
  // case by the kind of error.
  EXPECT_TRUE(sqlutils::IsAlreadyExists(dup.error()));
  // A new mapping is active from the moment it is created.
  auto active = c.GetActiveFTSMappingSetting().value();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->ID, *id);
  EXPECT_EQ(active->Version, 2);
  ASSERT_TRUE(c.DeactivateFTSMappingSetting(*id));
  EXPECT_EQ(c.GetActiveFTSMappingSetting().value(), std::nullopt);
  ASSERT_TRUE(c.UpdateFTSMappingLanguage(*id, "de"));
  EXPECT_EQ(c.GetInactiveFTSMappingSettings().value().at(0).Language, "de");
  ASSERT_TRUE(c.MarkFTSMappingSettingError(*id, "broken"));
  // A row marked with an error drops out of the inactive list too, so neither query offers a
  // broken mapping.
  EXPECT_TRUE(c.GetInactiveFTSMappingSettings().value().empty());
  ASSERT_TRUE(c.ActivateFTSMappingSetting(*id));
  EXPECT_EQ(c.GetActiveFTSMappingSetting().value(), std::nullopt);  // has_error
  // Leaves the table empty for the next case, which compares all of its rows.
  ASSERT_TRUE(c.DeleteFTSMappingSetting(*id));
}

// The row changes of a language change happen together or not at all.
TEST_F(CoreOpsTest, MappingTransactionsAreAllOrNothing) {
  CoreDB& c = *core_;
  auto database = InitSQLiteDB(OptionsFor(*dir_).db_path);
  ASSERT_TRUE(database);
  // Every mapping row as "id:language:active", by id.
  auto rows = [&] {
    std::vector<std::string> out;
    // Acquired anew for each reading and given back on return, so the store can use the single
    // connection between two calls.
    auto conn = (*database)->Acquire();
    EXPECT_TRUE(conn.Query("SELECT id, language, active FROM fts_mappings ORDER BY id",
                           [&](const sqlutils::Statement& s) {
                             out.push_back(fmt::format("{}:{}:{}", s.ColumnInt64(0),
                                                       s.ColumnText(1), s.ColumnInt64(2)));
                           }));
    return out;
  };
  auto first = c.CreateFTSMappingSetting("en", "standard", 1);
  ASSERT_TRUE(first);
  const std::vector<std::string> only_first = {fmt::format("{}:en:1", *first)};

  // A failure at the last step takes back the new row and the deactivation.
  std::int64_t seen = 0;
  // The callback runs after the new row has been inserted, since it receives that row's ID, but
  // before the commit. Its failure reaches the caller with the message unchanged and rolls
  // everything back, leaving the old mapping active.
  auto failed =
      c.ReplaceActiveFTSMappingSetting("de", "de", 1, *first, [&](std::int64_t id) -> Status {
        seen = id;
        return Fail("rename failed");
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "rename failed");
  // Shows that the callback did run and saw a newer row; without this, an early failure would
  // leave the same table and pass as well.
  EXPECT_GT(seen, *first);
  EXPECT_EQ(rows(), only_first);

  auto second =
      c.ReplaceActiveFTSMappingSetting("de", "de", 1, *first, [&](std::int64_t id) -> Status {
        seen = id;
        return Ok();
      });
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(seen, *second);
  EXPECT_EQ(rows(), (std::vector<std::string>{fmt::format("{}:en:0", *first),
                                              fmt::format("{}:de:1", *second)}));

  // The first argument is the row to activate, the second the one to deactivate.
  ASSERT_TRUE(c.SwapActiveFTSMappingSetting(*first, *second));
  const std::vector<std::string> swapped = {fmt::format("{}:en:1", *first),
                                            fmt::format("{}:de:0", *second)};
  EXPECT_EQ(rows(), swapped);
  // The first update of a swap with a missing row is taken back too.
  auto missing = c.SwapActiveFTSMappingSetting(*second, 99999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no fts mapping row 99999");
  // Without the rollback, the activation of the second row would have stayed and both mappings
  // would be active.
  EXPECT_EQ(rows(), swapped);

  ASSERT_TRUE(c.DeleteFTSMappingSetting(*first));
  ASSERT_TRUE(c.DeleteFTSMappingSetting(*second));
}

}  // namespace
}  // namespace korvid::db::core
