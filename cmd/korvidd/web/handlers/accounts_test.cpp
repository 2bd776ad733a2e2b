// The account and preference pages through the whole application with real stores: creating,
// deleting and editing accounts, who may change what, and that a change which takes an
// account's access away ends its sessions and API tokens.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/korvidd/web/app/app.h"
#include "cmd/korvidd/web/engine/functions.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "cmd/korvidd/web/session/webdb.h"
#include "cmd/korvidd/web/templates.h"
#include "corekit/strings.h"
#include "internal/db/core/core.h"
#include "internal/db/event/event.h"
#include "internal/pw/pw.h"

namespace korvid::web::handlers {
namespace {

namespace fs = std::filesystem;

// Unwraps a Result by moving the value out, or throws with the error's text. GoogleTest reports
// the exception as a failure of the running test, so set-up and helper calls need no checks of
// their own.
template <typename T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}
// The overload for calls that return only a Status, so that a failed write stops the test where it
// happened and not at some later expectation.
void Must(Status s) {
  if (!s) throw std::runtime_error(s.error().message());
}

// The password Account() gives to the accounts it makes. SignIn() puts it into the form body
// without encoding, so it must hold no character that form encoding treats specially, such as "&",
// "%" or "+".
constexpr std::string_view kPassword = "a-long-password";

// The parts of a response the tests look at. An empty location means that the answer carried no
// Location header, so it was no redirect.
struct Answer {
  int status = 0;
  std::string location;
  std::string body;
  std::string session;  // the session cookie it set, if any
};

// Gives each test its own directory, stores and application. Beside the built-in "admin" and
// "auditor" there are two ordinary accounts: "ops", an administrator, and "carol", an auditor.
// Tests send requests with Do() and then read the stores directly, so they check what was kept as
// well as what was answered.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time in separate
    // processes out of each other's databases.
    dir_ = fs::path(::testing::TempDir()) /
           ("accounts_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an earlier run with the same process id would bring old accounts and an old
    // initial password into this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db::core::CoreOptions co;
    co.db_path = (dir_ / "settings.db").string();
    // The core store writes the first administrator's password here; InitialAdminPassword() reads
    // it back.
    co.initial_admin_password_file = (dir_ / "initial_admin_password").string();
    core_ = Must(db::core::OpenCoreStore(co));
    events_ = Must(db::OpenEventStore((dir_ / "events.db").string()));
    settings_ = std::make_unique<settings::FileSettingsStore>((dir_ / "settings.json").string(),
                                                              "/dev/log");
    Must(settings_->CreateDefault());
    web_db_ = Must(session::OpenWebDB((dir_ / "web.db").string()));
    sessions_ = Must(session::SessionStore::New(web_db_.get()));
    csrf_ = Must(session::CsrfStore::New(web_db_.get()));
    engine_ = Must(engine::Engine::Create(engine::FromEmbedded(EmbeddedTemplates(), ".html"),
                                          engine::KorvidRegistry({})));
    // Written before a test body runs, because SessionOf() looks up the account's role and throws
    // when there is no such account.
    Account("ops", "admin");
    Account("carol", "auditor");

    app::Deps deps;
    deps.core = core_.get();
    deps.events = events_.get();
    deps.settings = settings_.get();
    deps.engine = engine_.get();
    deps.sessions = sessions_.get();
    deps.csrf = csrf_.get();
    app_ = std::make_unique<app::App>(deps, AllHandlers());
    // One token serves the whole test, whichever session a request uses, since Do() sends it both
    // as the cookie and as the form field.
    csrf_token_ = Must(csrf_->TokenFor(std::nullopt));
  }

  // The order matters: the application holds plain pointers to the stores, and the session and
  // CSRF stores were built on web_db_, so each goes before what it uses.
  void TearDown() override {
    app_.reset();
    csrf_.reset();
    sessions_.reset();
    web_db_.reset();
    fs::remove_all(dir_);
  }

  // Writes an account straight into the store, past the handlers and their checks, with kPassword
  // as its password. The role is set separately because NewAccount takes only the name and the
  // password.
  void Account(const std::string& name, const std::string& role) {
    auto a = Must(db::core::NewAccount(name, kPassword));
    a.Role = role;
    Must(core_->AccountCreate(a));
  }

  // A signed-in session of `name` as the sign-in would store it; returns its id.
  std::string SessionOf(const std::string& name) {
    // Loading without an identifier yields a new session that already has one. The fields below
    // are set through a reference into `loaded`, so saving `loaded` stores them.
    auto loaded = Must(sessions_->Load(std::nullopt));
    session::Session& s = loaded.record;
    s.Username = name;
    s.IsLogged = true;
    // An "@" marks an end user, for whom no account is looked up. For other names the role is read
    // now and kept as flags in the session, so a later change of role does not alter them; that is
    // why the handlers have to end such sessions.
    if (name.find('@') != std::string::npos) {
      s.IsEndUser = true;
    } else {
      const std::string role = Must(core_->AccountProfile(name)).Role;
      s.IsAdmin = role == "admin";
      s.IsAuditor = role == "auditor";
    }
    Must(sessions_->Save(loaded));
    return loaded.id;
  }

  // True only if the store still knows the identifier and the session is signed in. For an
  // identifier it no longer knows, Load() hands out a fresh session, which counts as ended. A
  // store error throws and is not mistaken for an ended session.
  bool Alive(const std::string& session) {
    auto loaded = Must(sessions_->Load(session));
    return !loaded.fresh && loaded.record.IsLogged;
  }

  // Runs one request through the whole application in memory, without a socket. An empty `session`
  // sends no session cookie, as a browser that has not signed in would.
  Answer Do(const std::string& method, const std::string& target, const std::string& session,
            std::string body = {}) {
    http::Request::Init init;
    init.method = method;
    init.target = target;
    init.client_ip = "127.0.0.1";
    std::string cookie = "csrf_token=" + csrf_token_;
    if (!session.empty()) cookie += "; session_id=" + session;
    init.headers.emplace_back("Cookie", cookie);
    // Requests other than GET carry the CSRF token in the body too, DELETE included.
    // "username=dan" becomes "username=dan&csrf_token=...", and an empty body becomes just
    // "csrf_token=...", without a leading "&".
    if (method != "GET") {
      body += (body.empty() ? "" : "&") + ("csrf_token=" + csrf_token_);
      init.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
    Must(init.body.Append(body));
    // `init` is moved from here, so its headers and body have to be complete before this line.
    http::Request req(std::move(init));
    http::Response res;
    app_->Handle(req, res);
    Answer a{res.status(), std::string(res.Header("Location").value_or("")), res.body(), ""};
    for (const auto& [name, value] : res.headers()) {
      if (strings::EqualFold(name, "Set-Cookie") && value.starts_with("session_id=")) {
        // 11 is the length of "session_id=". In "session_id=abc; Path=/" the semicolon is at 14,
        // so 3 characters, "abc", are taken. Without a semicolon the count becomes huge and substr
        // stops at the end of the value.
        a.session = value.substr(11, value.find(';') - 11);
      }
    }
    return a;
  }

  // Signs in through the login form; returns where it led and the session it set.
  Answer SignIn(const std::string& name, std::string_view password) {
    // Sends no session, so each call is a separate sign-in. Name and password go into the body
    // unencoded; callers pass only text that needs no encoding.
    return Do("POST", "/", "", "username=" + name + "&password=" + std::string(password));
  }

  // Returns the first line of the file without surrounding blanks, or an empty string when the
  // file cannot be read. The caller has to check for that before signing in.
  std::string InitialAdminPassword() {
    std::ifstream in(dir_ / "initial_admin_password");
    std::string line;
    std::getline(in, line);
    return std::string(strings::Trim(line));
  }

  fs::path dir_;
  // The stores are declared before app_. Members are destroyed in reverse order, so app_ goes
  // before the stores it points to even if TearDown() did not run.
  std::unique_ptr<db::core::CoreDB> core_;
  std::unique_ptr<backends::EventBackend> events_;
  std::unique_ptr<settings::FileSettingsStore> settings_;
  std::unique_ptr<sqlutils::Database> web_db_;
  std::unique_ptr<session::SessionStore> sessions_;
  std::unique_ptr<session::CsrfStore> csrf_;
  std::unique_ptr<const engine::Engine> engine_;
  std::unique_ptr<app::App> app_;
  std::string csrf_token_;
};

// Each bad form must lead back to the create page with its own code and leave no account behind;
// then a good form shows what is normalised on the way in.
TEST_F(AccountsTest, CreateRefusesWhatCannotBeAnAccount) {
  const std::string admin = SessionOf("ops");
  struct Case {
    std::string form, code;
  };
  // Valid values for the other fields, so that a case built on them fails for the one thing it
  // gets wrong.
  const std::string rest = "&display_name=Dan&email=dan@example.com&role=auditor";
  // "Carol" collides with the stored "carol", so names are compared without regard to case.
  // "dan%2Fx" arrives as "dan/x", and "%20%20" as two blanks, which count as an empty password.
  const Case cases[] = {
      {"username=Carol" + rest + "&password=p1&confirm_password=p1", "ACCOUNT_ALREADY_EXIST"},
      {"username=dan@example.com" + rest + "&password=p1&confirm_password=p1", "INVALID_USERNAME"},
      {"username=dan%2Fx" + rest + "&password=p1&confirm_password=p1", "INVALID_USERNAME"},
      {"username=dan&email=dan&role=auditor&password=p1&confirm_password=p1", "INVALID_EMAIL"},
      {"username=dan&email=dan@example.com&role=root&password=p1&confirm_password=p1",
       "INVALID_ACCOUNT_ROLE"},
      {"username=dan" + rest + "&password=%20%20&confirm_password=%20%20",
       "PASSWORD_CANNOT_BE_EMPTY"},
      {"username=dan" + rest + "&password=p1&confirm_password=p2", "PASSWORD_MISMATCH"},
  };
  for (const Case& c : cases) {
    auto a = Do("POST", "/account", admin, c.form);
    EXPECT_EQ(a.location, "/account/create?msg=" + c.code) << c.form;
  }
  // Most of the refused forms ask for "dan", so a handler that stored the account before finishing
  // its checks would show here.
  EXPECT_FALSE(core_->HasAccount("dan"));

  // The posted "Dan" is stored as "dan", as the redirect shows, and the password is posted with a
  // blank on either side.
  auto a = Do(
      "POST", "/account", admin,
      "username=Dan" + rest + "&password=%20dans-password%20&confirm_password=%20dans-password%20");
  EXPECT_EQ(a.location, "/account/dan/profile?msg=ACCOUNT_CREATED");
  const auto dan = Must(core_->AccountProfile("dan"));
  EXPECT_EQ(dan.Role, "auditor");
  EXPECT_EQ(dan.Email, "dan@example.com");
  EXPECT_TRUE(dan.Active);
  // Sign-in trims the password it is given; so was the stored one.
  EXPECT_EQ(SignIn("dan", "dans-password").location, "/search");
  // Only administrators create accounts.
  EXPECT_EQ(Do("POST", "/account", SessionOf("carol"), "username=eve" + rest).location,
            "/?msg=PERMISSION_DENIED");
}

// Covers the three outcomes of a deletion: a built-in account is refused, an unknown name is
// reported, and an ordinary account goes together with its sessions and tokens.
TEST_F(AccountsTest, DeleteRefusesTheBuiltinAccountsAndEndsTheAccessOfOthers) {
  const std::string admin = SessionOf("ops");
  // The spellings differ only in case. A check that compared the name exactly would let "Admin"
  // through to the stored "admin".
  for (std::string name : {"admin", "Admin", "ADMIN", "auditor", "Auditor"}) {
    EXPECT_EQ(Do("DELETE", "/account/" + name, admin).location,
              "/accounts?msg=CANNOT_REMOVE_BUILTIN_USER")
        << name;
  }
  EXPECT_TRUE(core_->HasAccount("admin"));
  EXPECT_TRUE(core_->HasAccount("auditor"));
  EXPECT_EQ(Do("DELETE", "/account/nobody", admin).location, "/accounts?msg=INVALID_ACCOUNT");

  const std::string carol = SessionOf("carol");
  const std::string token = Must(core_->APITokenCreate("carol", "")).Token;
  // The path says "Carol" and the stored account is "carol". Success is a 200 with an empty body
  // and not a redirect, unlike the refusals above.
  auto a = Do("DELETE", "/account/Carol", admin);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_FALSE(core_->HasAccount("carol"));
  EXPECT_FALSE(Alive(carol));
  // Must() takes care of a failed query, so this expectation means that the lookup worked and
  // found no token.
  EXPECT_FALSE(Must(core_->GetAPIToken(token)));
  // A new account of the same name inherits nothing of the old one.
  Account("carol", "auditor");
  // If the token had only been unusable while its account was missing, it would work again now
  // that the name exists.
  EXPECT_FALSE(Must(core_->GetAPIToken(token)));
}

// The active flag follows the check box only when an administrator edits an account other than
// "admin". Switching it off must also end the access that is already open.
TEST_F(AccountsTest, ActiveFlagOfSettings) {
  const std::string admin = SessionOf("ops");
  // There is no "active" field, which is what a browser sends for a box that is not ticked. The
  // time format decodes to "yyyy-mm-dd HH:MM".
  const std::string form = "language=en_US&timezone=UTC&time_format=yyyy-mm-dd+HH%3AMM";
  // "admin" keeps its state whatever the box says.
  EXPECT_EQ(Do("POST", "/account/admin/settings", admin, form).location,
            "/account/admin/settings?msg=ACCOUNT_PROFILE_UPDATED");
  EXPECT_TRUE(Must(core_->AccountProfile("admin")).Active);

  // Another account is deactivated: its open session and its tokens stop at once.
  const std::string carol = SessionOf("carol");
  const std::string token = Must(core_->APITokenCreate("carol", "")).Token;
  // Shows that the session works before the change, so the redirect to the sign-in page further
  // down is the effect of the deactivation.
  EXPECT_EQ(Do("GET", "/preferences/profile", carol).status, 200);
  EXPECT_EQ(Do("POST", "/account/carol/settings", admin, form).location,
            "/account/carol/settings?msg=ACCOUNT_PROFILE_UPDATED");
  EXPECT_FALSE(Must(core_->AccountProfile("carol")).Active);
  EXPECT_FALSE(Alive(carol));
  EXPECT_EQ(Do("GET", "/preferences/profile", carol).location, "/?msg=LOGIN_REQUIRED");
  EXPECT_FALSE(Must(core_->GetAPIToken(token)));
  // The password is right, yet the answer is the one for wrong credentials; it does not tell that
  // the account exists but is inactive.
  EXPECT_EQ(SignIn("carol", kPassword).location, "/?msg=INVALID_CREDENTIALS");

  Do("POST", "/account/carol/settings", admin, form + "&active=true");
  EXPECT_TRUE(Must(core_->AccountProfile("carol")).Active);
  // An auditor's own settings never touch the flag.
  const std::string own = SessionOf("carol");
  // This is the same form that deactivated carol when "ops" posted it. Here the caller's role
  // makes the missing field mean nothing, and the session stays alive.
  Do("POST", "/account/carol/settings", own, form);
  EXPECT_TRUE(Must(core_->AccountProfile("carol")).Active);
  EXPECT_TRUE(Alive(own));
}

// One empty field of the two is enough. The preferences page then reports success and changes
// nothing, while the administrator's page for an account refuses the form.
TEST_F(AccountsTest, EmptyPasswordFieldsKeepThePasswordOnlyInThePreferences) {
  const std::string carol = SessionOf("carol");
  // The stored form of the password. Comparing it afterwards shows that nothing was written, which
  // the answer alone would not.
  const std::string before = Must(core_->AccountProfile("carol")).Password;
  EXPECT_EQ(
      Do("POST", "/preferences/password", carol, "new_password=x-new-1&confirm_password=").location,
      "/preferences/password?msg=ACCOUNT_PROFILE_UPDATED");
  EXPECT_EQ(Must(core_->AccountProfile("carol")).Password, before);
  EXPECT_TRUE(Alive(carol));
  EXPECT_EQ(Do("POST", "/account/carol/password", SessionOf("ops"),
               "new_password=x-new-1&confirm_password=")
                .location,
            "/account/carol/password?msg=PASSWORD_CANNOT_BE_EMPTY");
  EXPECT_EQ(Must(core_->AccountProfile("carol")).Password, before);
  // With both fields filled in, the preferences page does compare them.
  EXPECT_EQ(
      Do("POST", "/preferences/password", carol, "new_password=x-1&confirm_password=x-2").location,
      "/preferences/password?msg=PASSWORD_MISMATCH");
}

// Follows one browser through a password change while a second session and an API token of the
// same account are open. Only the browser that made the change may go on.
TEST_F(AccountsTest, OwnPasswordChangeKeepsThisSessionAndEndsTheOthers) {
  // Signed in with the initial password: the layout warns.
  const std::string initial = InitialAdminPassword();
  // The steps below build on the initial password and on this sign-in, so a failure here ends the
  // test instead of causing a row of misleading ones.
  ASSERT_FALSE(initial.empty());
  auto signed_in = SignIn("admin", initial);
  ASSERT_EQ(signed_in.location, "/dashboard");
  const std::string here = signed_in.session;
  const std::string elsewhere = SignIn("admin", initial).session;
  const std::string token = Must(core_->APITokenCreate("admin", "")).Token;
  // The warning must be seen before the change; otherwise its absence afterwards would prove
  // nothing.
  EXPECT_NE(Do("GET", "/preferences/profile", here).body.find("Insecure Password"),
            std::string::npos);

  auto a = Do("POST", "/preferences/password", here,
              "new_password=another-long-one&confirm_password=another-long-one");
  EXPECT_EQ(a.location, "/preferences/password?msg=ACCOUNT_PROFILE_UPDATED");
  // This browser goes on under a new identifier; the old one, and every other, names nothing.
  ASSERT_FALSE(a.session.empty());
  EXPECT_NE(a.session, here);
  EXPECT_FALSE(Alive(here));
  EXPECT_FALSE(Alive(elsewhere));
  EXPECT_TRUE(Alive(a.session));
  // A token made under the old password ends with it, like the other sessions.
  EXPECT_FALSE(Must(core_->GetAPIToken(token)));
  auto page = Do("GET", "/preferences/password", a.session);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("Insecure Password"), std::string::npos);
  EXPECT_EQ(SignIn("admin", "another-long-one").location, "/dashboard");
}

// An auditor may edit parts of the own profile, but not the name or the role, through either of
// the two routes that lead to it.
TEST_F(AccountsTest, OnlyAdministratorsRenameOrChangeRoles) {
  const std::string carol = SessionOf("carol");
  for (std::string target : {"/account/carol/profile", "/preferences/profile"}) {
    // The first form changes only the role and the second only the name, so each has to be refused
    // by itself.
    for (std::string form : {"username=carol&role=admin", "username=mallory&role=auditor"}) {
      auto a = Do("POST", target, carol, form + "&display_name=C&email=c@example.com");
      EXPECT_EQ(a.location, target + "?msg=PERMISSION_DENIED") << target << " " << form;
    }
  }
  const auto stored = Must(core_->AccountProfile("carol"));
  EXPECT_EQ(stored.Role, "auditor");
  EXPECT_EQ(stored.Email, "");
  EXPECT_TRUE(Alive(carol));
  // What an auditor may change goes through; an address that is not one is cleared.
  EXPECT_EQ(Do("POST", "/preferences/profile", carol, "display_name=Carol+C&email=not+an+address")
                .location,
            "/preferences/profile?msg=ACCOUNT_PROFILE_UPDATED");
  EXPECT_EQ(Must(core_->AccountProfile("carol")).DisplayName, "Carol C");
  // Someone else's profile is not the auditor's to open.
  EXPECT_EQ(Do("POST", "/account/ops/profile", carol, "display_name=x").location,
            "/?msg=PERMISSION_DENIED");
}

// A rename and a change of role each have to end the account's sessions, because a session keeps
// the name and the role flags it was signed in with.
TEST_F(AccountsTest, AdministratorRenamesAndChangesRoles) {
  const std::string admin = SessionOf("ops");
  const std::string carol = SessionOf("carol");
  const std::string token = Must(core_->APITokenCreate("carol", "")).Token;
  // Name, role and address are posted in mixed case and stored in lower case. The redirect leads
  // to the new name, since the old path no longer names an account.
  auto a = Do("POST", "/account/carol/profile", admin,
              "username=NewName&role=Auditor&display_name=Carol&email=Carol%40Example.com");
  EXPECT_EQ(a.location, "/account/newname/profile?msg=ACCOUNT_PROFILE_UPDATED");
  EXPECT_FALSE(core_->HasAccount("carol"));
  EXPECT_EQ(Must(core_->AccountProfile("newname")).Email, "carol@example.com");
  EXPECT_FALSE(Alive(carol));
  EXPECT_FALSE(Must(core_->GetAPIToken(token)));
  // The password survives the rename, and the sign-in form takes the new name in mixed case.
  EXPECT_EQ(SignIn("NewName", kPassword).location, "/search");

  // Names and roles that cannot be; the built-in accounts keep theirs whatever is posted.
  EXPECT_EQ(Do("POST", "/account/newname/profile", admin, "username=ops&role=auditor").location,
            "/account/newname/profile?msg=ACCOUNT_ALREADY_EXIST");
  EXPECT_EQ(
      Do("POST", "/account/newname/profile", admin, "username=a%40b.example&role=auditor").location,
      "/account/newname/profile?msg=INVALID_USERNAME");
  EXPECT_EQ(Do("POST", "/account/newname/profile", admin, "username=newname&role=root").location,
            "/account/newname/profile?msg=INVALID_ACCOUNT_ROLE");
  // For a built-in account the posted name and role are passed over without an error: the answer
  // is a normal update, and the path still says "auditor".
  EXPECT_EQ(Do("POST", "/account/auditor/profile", admin, "username=boss&role=admin").location,
            "/account/auditor/profile?msg=ACCOUNT_PROFILE_UPDATED");
  EXPECT_EQ(Must(core_->AccountProfile("auditor")).Role, "auditor");

  // A new role ends the sessions signed in under the old one.
  const std::string again = SessionOf("newname");
  // The name stays the same this time, so the role alone must be what ends the session.
  Do("POST", "/account/newname/profile", admin, "username=newname&role=admin");
  EXPECT_EQ(Must(core_->AccountProfile("newname")).Role, "admin");
  EXPECT_FALSE(Alive(again));
  // The administrator who made the change stays signed in; only the edited account's sessions end.
  EXPECT_TRUE(Alive(admin));
}

// Display settings live in two places, the stored profile and the caller's session, and both have
// to follow a change. Values that are not accepted fall back to a default and do not fail the
// form.
TEST_F(AccountsTest, DisplaySettings) {
  const std::string carol = SessionOf("carol");
  auto a = Do("POST", "/preferences/settings", carol,
              "language=de_DE&timezone=Asia%2FTokyo&time_format=dd.mm.yyyy+HH%3AMM");
  EXPECT_EQ(a.location, "/preferences/settings?msg=ACCOUNT_PROFILE_UPDATED");
  auto stored = Must(core_->AccountProfile("carol"));
  // The posted "de_DE" is not kept; the language falls back to "en_US".
  EXPECT_EQ(stored.Language, "en_US");
  EXPECT_EQ(stored.Timezone, "Asia/Tokyo");
  EXPECT_EQ(stored.TimeFormat, "dd.mm.yyyy HH:MM");
  // The caller's pages use them from the next request on.
  auto record = Must(sessions_->Load(carol)).record;
  EXPECT_EQ(record.Timezone, "Asia/Tokyo");
  EXPECT_EQ(record.TimeFormat, "dd.mm.yyyy HH:MM");
  // A zone outside the accepted list is not stored.
  Do("POST", "/account/carol/settings", SessionOf("ops"), "language=fr&timezone=Mars%2FOlympus");
  stored = Must(core_->AccountProfile("carol"));
  EXPECT_EQ(stored.Language, "en_US");
  // The zone was "Asia/Tokyo" before this form, so a zone that is not accepted resets the setting
  // to UTC and does not leave the old value in place.
  EXPECT_EQ(stored.Timezone, "UTC");

  // End users keep theirs in their own profile.
  Must(core_->EndUserProfileCreate("ann@example.com", "en_US"));
  const std::string ann = SessionOf("ann@example.com");
  // An end user has a profile but no account, so the account form has no name to work on and says
  // so.
  EXPECT_EQ(Do("POST", "/preferences/profile", ann, "display_name=Ann").location,
            "/preferences/profile?msg=INVALID_USERNAME");
  EXPECT_EQ(Do("POST", "/user/profile", ann, "language=xx&timezone=Europe%2FBerlin").location,
            "/user/profile?msg=UPDATED");
  auto profile = Must(core_->GetEndUserProfile("ann@example.com"));
  EXPECT_EQ(profile.Language, "en_US");
  EXPECT_EQ(profile.Timezone, "Europe/Berlin");
  // As for accounts, the open session is updated along with the profile.
  EXPECT_EQ(Must(sessions_->Load(ann)).record.Timezone, "Europe/Berlin");
}

// Fetches each page as the kind of user it is meant for and looks for pieces of HTML that must, or
// must not, be there. This catches templates that fail to render and controls shown to the wrong
// role.
TEST_F(AccountsTest, PagesRender) {
  const std::string admin = SessionOf("ops");
  struct Case {
    std::string target, session;
    std::vector<std::string> present, absent;
  };
  Must(core_->EndUserProfileCreate("ann@example.com", "en_US"));
  // The account list offers deletion for carol but not for the built-in accounts. The page of
  // "admin" shows the active box ticked and disabled, and has no name field. Carol's own password
  // page has none of the administrator's fields.
  const Case cases[] = {
      {"/accounts",
       admin,
       {"href=\"/account/create\"", "hx-delete=\"/account/carol\"", "data-kv-delete-account"},
       {"hx-delete=\"/account/admin\"", "hx-delete=\"/account/auditor\""}},
      {"/account/create", admin, {"action=\"/account\"", "name=\"confirm_password\""}, {}},
      {"/account/carol/settings",
       admin,
       {"action=\"/account/carol/settings\"", "name=\"active\"", "<optgroup label=\"Europe\">",
        "<option value=\"Europe/Berlin\">Berlin</option>", "id=\"tab-settings\" type=\"button\""},
       {}},
      {"/account/admin/profile",
       admin,
       {"name=\"active\" value=\"true\" checked disabled"},
       {"name=\"username\""}},
      {"/preferences/password",
       SessionOf("carol"),
       {"action=\"/preferences/password\"", "data-kv-otp-start"},
       {"name=\"active\"", "name=\"username\"", "name=\"role\""}},
      {"/user/profile",
       SessionOf("ann@example.com"),
       {"action=\"/user/profile\"", "name=\"timezone\""},
       {"action=\"/preferences"}},
  };
  for (const Case& c : cases) {
    auto a = Do("GET", c.target, c.session);
    // The body is printed because it may say why a page failed. The assertion ends the test at the
    // first page that does not answer 200, as searching an error page would only add noise.
    ASSERT_EQ(a.status, 200) << c.target << " " << a.location << "\n" << a.body;
    for (const auto& want : c.present) {
      EXPECT_NE(a.body.find(want), std::string::npos) << c.target << ": " << want;
    }
    for (const auto& unwanted : c.absent) {
      EXPECT_EQ(a.body.find(unwanted), std::string::npos) << c.target << ": " << unwanted;
    }
  }
}

}  // namespace
}  // namespace korvid::web::handlers
