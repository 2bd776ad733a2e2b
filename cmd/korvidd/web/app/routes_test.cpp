// Every route of the table for every kind of caller, through the whole middleware chain with
// real stores: what the access rules answer, and the routing rules around them.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/korvidd/web/app/app.h"
#include "cmd/korvidd/web/engine/functions.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "cmd/korvidd/web/session/webdb.h"
#include "cmd/korvidd/web/static_files.h"
#include "cmd/korvidd/web/templates.h"
#include "corekit/strings.h"
#include "internal/db/core/core.h"
#include "internal/db/event/event.h"
#include "internal/db/fts_queue/fts_queue.h"
#include "internal/db/metadata/metadata.h"
#include "internal/db/restore_queue/restore_queue.h"
#include "internal/db/smtp_queue/smtp_queue.h"
#include "internal/db/stats/archiving_stats.h"
#include "internal/fts/index/instance.h"
#include "internal/otp/otp.h"
#include "internal/rebuild/rebuild.h"

namespace korvid::web::app {
namespace {

namespace fs = std::filesystem;

// The value of a result that must be there; a failure stops the test.
template <typename T>
T Must(Result<T> r) {
  // Throwing, unlike an ASSERT macro, also works in helpers that return a value. GoogleTest
  // catches the exception and reports the store's own message as the failure of the running test.
  if (!r) throw std::runtime_error(r.error().message());
  // Moves the value out so that results holding move-only types, such as the unique_ptr of an
  // opened store, can be returned.
  return std::move(*r);
}
// For calls that yield no value. The overload is picked by argument type, so store calls of both
// kinds are wrapped in the same word.
inline void Must(Status s) {
  if (!s) throw std::runtime_error(s.error().message());
}

// Every route with its access rule, in matching order: the web routes, then the "/api" group.
// Written out here so that a changed rule in the route table shows up as a failure.
constexpr std::string_view kExpectedRoutes = R"(
GET    /                                             none
POST   /                                             none
GET    /logout                                       login
GET    /500                                          login
GET    /auth/otp                                     otp
POST   /auth/otp                                     otp
GET    /dashboard                                    admin
GET    /sse/dashboard                                admin
GET    /sse/stats/counter                            admin
GET    /search                                       auditor_or_end_user
POST   /search/ssr/emails                            auditor_or_end_user
GET    /search/ssr/thread/:huid/:msgIDHash           auditor_or_end_user
GET    /search/ssr/headers/:huid                     auditor_or_end_user
GET    /search/ssr/body/:huid                        auditor_or_end_user
GET    /ssr/headers/:huid                            none
GET    /ssr/body/:huid                               none
GET    /ssr/view/:huid                               auditor_or_end_user
GET    /ssr/frame/:huid                              auditor_or_end_user
GET    /mailboxes                                    auditor
GET    /ssr/mailboxes/latest_messages/domain/:domain auditor
GET    /ssr/mailboxes/email/addresses                auditor
GET    /ssr/mailboxes/latest_messages/email/:email   auditor
GET    /ssr/mailboxes/search                         auditor
GET    /ssr/mailboxes/thread/:huid/:msgIDHash        auditor
GET    /ssr/mailboxes/headers/:huid                  auditor
GET    /ssr/mailboxes/body/:huid                     auditor
GET    /download/email/:huid                         auditor_or_end_user
GET    /download/attachment/:huid/:auid              auditor_or_end_user
GET    /export/:id                                   auditor_or_end_user
DELETE /export/:id                                   auditor_or_end_user
POST   /export                                       auditor_or_end_user
POST   /export/abort/:id                             auditor_or_end_user
GET    /ssr/exports                                  auditor_or_end_user
DELETE /exports                                      auditor_or_end_user
POST   /restore/messages                             end_user
GET    /activities                                   admin_or_auditor
GET    /smtp_events                                  admin
GET    /preferences/:profile_type                    login
POST   /preferences/:profile_type                    login
GET    /user/profile                                 login
POST   /user/profile                                 login
GET    /accounts                                     admin
GET    /account/create                               admin
DELETE /account/:username                            admin
POST   /account                                      admin
GET    /account/:username/:profile_type              self_or_admin
POST   /account/:username/:profile_type              self_or_admin
POST   /otp/qrcode/:username                         login
POST   /otp/auth/:username                           login
GET    /settings                                     admin
GET    /settings/ssr/ssl_cert                        admin
POST   /settings/ssr/ssl_cert                        admin
DELETE /settings/ssr/ssl_cert/:domain                admin
POST   /settings/ssr/ssl_cert/upload                 admin
GET    /settings/ssr/archiving_address               admin
POST   /settings/ssr/archiving_address               admin
GET    /settings/smtp_listener                       admin
GET    /settings/ssr/smtp_listener                   admin
POST   /settings/ssr/smtp_listener                   admin
GET    /settings/ssr/storage                         admin
POST   /settings/ssr/storage                         admin
GET    /settings/ssr/storage/s3                      admin
GET    /settings/ssr/analyzer                        admin
POST   /settings/ssr/analyzer                        admin
GET    /settings/ssr/retention                       admin
POST   /settings/ssr/retention                       admin
GET    /settings/ssr/smtp_whitelists                 admin
POST   /settings/ssr/smtp_whitelists                 admin
DELETE /settings/ssr/smtp_whitelists/:ip             admin
GET    /settings/ssr/email_domains                   admin
POST   /settings/ssr/email_domain                    admin
DELETE /settings/ssr/email_domain/:domain            admin
GET    /mailboxes/:domain                            admin
GET    /ssr/mailboxes/:domain                        admin
POST   /mailbox/activate/:mailbox                    admin
POST   /mailbox/deactivate/:mailbox                  admin
POST   /mailboxes/activate                           admin
POST   /mailboxes/deactivate                         admin
DELETE /ssr/mailbox/:email                           admin
DELETE /mailboxes                                    admin
GET    /ssr/stats/domain/:domain                     admin
GET    /ssr/stats/mailbox/:email                     admin
GET    /settings/ssr/user_auth_config                admin
POST   /settings/ssr/user_auth_config                admin
GET    /settings/ssr/user_auth_imap                  admin
GET    /settings/ssr/user_auth_pop3                  admin
GET    /settings/ssr/user_auth_activesync            admin
GET    /settings/ssr/notifications                   admin
POST   /settings/ssr/notifications                   admin
POST   /settings/ssr/notification/emails             admin
POST   /settings/ssr/notifications/test              admin
GET    /settings/ssr/api_tokens                      admin
POST   /settings/ssr/api_token                       admin
DELETE /settings/ssr/api_token/:token                admin
GET    /settings/ssr/branding                        admin
POST   /settings/ssr/branding                        admin
GET    /email_errors                                 admin
GET    /email_errors/download/:huid                  admin
POST   /email_errors/reindex/:huid                   admin
POST   /email_errors/reindexall                      admin
DELETE /email_errors/delete/:huid                    admin
DELETE /email_errors/deleteall                       admin
GET    /gen_random_smtpd_user_pw                     admin_json
GET    /docs/api/*                                   admin
GET    /metrics                                      local_or_api
GET    /api/ping                                     api
GET    /api/email/verify_duplicate/:huid             api
POST   /api/email/verify_duplicates                  api
POST   /api/email/enqueue                            api
GET    /api/archiving_stats/global                   api
GET    /api/archiving_stats                          api
GET    /api/archiving_stats/last                     api
)";

// Turns the third column of kExpectedRoutes into an Access value. The RouteTable test calls it the
// other way round, trying each known word until one gives the route's rule, so each word must
// stand for a different rule.
Access RuleNamed(std::string_view name) {
  static const std::map<std::string_view, Access> kRules = {
      {"none", Access::kNone},
      {"login", Access::kLogin},
      {"otp", Access::kOtp},
      {"admin", Access::kAdmin},
      {"admin_or_auditor", Access::kAdminOrAuditor},
      {"auditor", Access::kAuditor},
      {"end_user", Access::kEndUser},
      {"auditor_or_end_user", Access::kAuditorOrEndUser},
      {"self_or_admin", Access::kSelfOrAdmin},
      {"admin_json", Access::kAdminJson},
      {"api", Access::kApiToken},
      {"local_or_api", Access::kLocalOrApiToken},
  };
  // at() throws on a word that is not in the map, so a misspelt rule name stops the test instead
  // of passing as some default rule.
  return kRules.at(name);
}

// kPendingOtp is a caller who gave a valid password but no code yet. The session holds a name and
// a role but is not logged in, so the access rules must treat it like an anonymous caller
// everywhere except at the code page.
enum class Caller { kAnonymous, kAdmin, kAuditor, kEndUser, kPendingOtp };

// The callers that the route test loops over. A new Caller value must be added here, to Name, to
// Expected and to cookies_ in SetUp; without an entry in cookies_ it would send no session and
// behave as anonymous.
constexpr Caller kCallers[] = {Caller::kAnonymous, Caller::kAdmin, Caller::kAuditor,
                               Caller::kEndUser, Caller::kPendingOtp};

// Text for failure traces. The switch has no default, which lets a compiler warn when a new Caller
// has no name.
std::string_view Name(Caller c) {
  switch (c) {
    case Caller::kAnonymous:
      return "anonymous";
    case Caller::kAdmin:
      return "admin";
    case Caller::kAuditor:
      return "auditor";
    case Caller::kEndUser:
      return "end user";
    case Caller::kPendingOtp:
      return "pending second factor";
  }
  return "";
}

// What a caller should meet at a route: a redirect target, a JSON code, an HX-Redirect, or the
// route itself ("pass").
struct Outcome {
  // Tells how to read value: the Location for kRedirect, the "_msg" code for kJson, the
  // HX-Redirect header for kHxRedirect. For kPass value is not looked at.
  enum Kind { kPass, kRedirect, kJson, kHxRedirect } kind;
  std::string value;
};

Outcome Pass() { return {Outcome::kPass, ""}; }
Outcome To(std::string target) { return {Outcome::kRedirect, std::move(target)}; }
Outcome Json(std::string code) { return {Outcome::kJson, std::move(code)}; }

// The access rules, written out per caller.
Outcome Expected(Access rule, Caller c) {
  // The pending caller is left out on purpose: page() then expects the login redirect for it,
  // although its session carries the administrator role.
  const bool logged = c == Caller::kAdmin || c == Caller::kAuditor || c == Caller::kEndUser;
  const Outcome login = To("/?msg=LOGIN_REQUIRED");
  const Outcome denied = To("/?msg=PERMISSION_DENIED");
  // The common shape of the browser rules, with the login question asked first. At an auditor
  // route an anonymous caller gets LOGIN_REQUIRED, the administrator gets PERMISSION_DENIED and
  // the auditor passes.
  auto page = [&](bool allowed) { return !logged ? login : allowed ? Pass() : denied; };
  switch (rule) {
    case Access::kNone:
      return Pass();
    case Access::kLogin:
      return page(true);
    case Access::kOtp:
      // The code page is for the pending state alone. Callers who are already logged in are sent
      // to "/" just like anonymous ones, and without a message.
      return c == Caller::kPendingOtp ? Pass() : To("/");
    case Access::kAdmin:
      return page(c == Caller::kAdmin);
    case Access::kAdminOrAuditor:
      return page(c == Caller::kAdmin || c == Caller::kAuditor);
    case Access::kAuditor:
      // Roles are not ranked: an administrator is refused at auditor routes, and likewise at
      // end-user routes. Access for both needs a rule that names both.
      return page(c == Caller::kAuditor);
    case Access::kEndUser:
      return page(c == Caller::kEndUser);
    case Access::kAuditorOrEndUser:
      return page(c == Caller::kAuditor || c == Caller::kEndUser);
    case Access::kSelfOrAdmin:
      return page(c == Caller::kAdmin);  // the path names someone else
    case Access::kAdminJson:
      // Same decision as page(), but told in a JSON body, because the caller is a script that
      // could not make use of a redirect.
      return !logged               ? Json("LOGIN_REQUIRED")
             : c == Caller::kAdmin ? Pass()
                                   : Json("PERMISSION_DENIED");
    case Access::kApiToken:
      // A logged-in administrator's browser is accepted in place of an API token. This holds for
      // reading; for other methods the route test replaces this outcome, since it sends no CSRF
      // token there.
      return c == Caller::kAdmin ? Pass() : Json("INVALID_API_TOKEN");
    case Access::kLocalOrApiToken:
      return Pass();  // the test's requests come from 127.0.0.1
  }
  return Pass();
}

// A path for a pattern: parameters filled with plausible values.
std::string Concrete(std::string_view pattern) {
  // Copies the pattern character by character and swaps each parameter for a value, so
  // "/ssr/mailboxes/thread/:huid/:msgIDHash" becomes "/ssr/mailboxes/thread/123/123". The values
  // must be non-empty and hold no slash, or the router would not match them to the parameter.
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == ':') {
      std::size_t end = pattern.find('/', i);
      // The name runs from after the colon to the next slash or the end. In
      // "/account/:username/:profile_type" the colon is at 9 and the slash at 18, so 18 - 9 - 1 =
      // 8 characters are taken: "username".
      std::string name(pattern.substr(i + 1, end == std::string_view::npos ? end : end - i - 1));
      // "somebody" is none of the fixture's accounts, which is what makes the self-or-admin rule
      // refuse everyone but the administrator. Addresses are written with %40 because the router
      // compares the path as sent, without decoding it.
      if (name == "username")
        out += "somebody";
      else if (name == "domain")
        out += "example.com";
      else if (name == "email" || name == "mailbox")
        out += "ann%40example.com";
      else if (name == "ip")
        out += "192.0.2.1";
      else
        out += "123";
      // Continues at the slash itself, not after it, so that the next round copies it and the
      // segments stay apart.
      i = end == std::string_view::npos ? pattern.size() : end;
    } else if (pattern[i] == '*') {
      out += "index.html";
      ++i;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

// An archive that holds nothing: the routes reach it only after their access checks.
class EmptyArchive final : public rebuild::ArchiveReader {
 public:
  // Both reads fail with an ordinary error, not an exception, so a handler that gets this far
  // takes its own error path.
  Result<std::string> Message(HUID) override { return Fail("no such message"); }
  Result<std::string> Attachment(AUID) override { return Fail("no such attachment"); }
};

// Builds a complete App on real stores in a temporary folder and drives it by calling App::Handle
// directly, with no network. GoogleTest makes a new fixture object per test, so accounts, sessions
// and failure counts do not carry over from one test to the next.
class RoutesTest : public ::testing::Test {
 protected:
  // The order matters: stores first, then the pointers to them in deps_, then the App. The
  // sessions come last and are written straight to the session store, so no sign-in request is
  // needed to become a caller.
  void SetUp() override {
    // A folder per test: the core store reuses an open database of the same path.
    dir_ = fs::path(::testing::TempDir()) /
           ("routes_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The name holds the process id and the test name, which tells parallel runs apart. A process
    // id can come round again, though, so leftovers of an earlier run are removed before any store
    // is opened.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db::core::CoreOptions co;
    co.db_path = (dir_ / "settings.db").string();
    co.initial_admin_password_file = (dir_ / "initial_admin_password").string();
    core_ = Must(db::core::OpenCoreStore(co));
    events_ = Must(db::OpenEventStore((dir_ / "events.db").string()));
    restore_queue_ = Must(db::OpenRestoreQueueStore((dir_ / "restore.db").string()));
    settings_ = std::make_unique<settings::FileSettingsStore>((dir_ / "settings.json").string(),
                                                              "/dev/log");
    Must(settings_->CreateDefault());
    // One database carries the sessions, the CSRF tokens and the used-code table. The three stores
    // get it as a plain pointer, so it must outlive them.
    web_db_ = Must(session::OpenWebDB((dir_ / "web.db").string()));
    sessions_ = Must(session::SessionStore::New(web_db_.get()));
    csrf_ = Must(session::CsrfStore::New(web_db_.get()));
    engine_ = Must(engine::Engine::Create(engine::FromEmbedded(EmbeddedTemplates(), ".html"),
                                          engine::KorvidRegistry({})));
    // Creates an account unless the store already has one of that name. The password is the one
    // the sign-in tests post, so the two must be changed together.
    auto account = [&](std::string name, std::string role) {
      auto a = Must(db::core::NewAccount(name, "a-long-password"));
      a.Role = std::move(role);
      if (!core_->HasAccount(name)) Must(core_->AccountCreate(a));
    };
    account("webadmin", "admin");
    account("webauditor", "auditor");

    fts_queue_ = Must(db::OpenFTSDocQueueStore((dir_ / "fts_doc_queue.db").string()));
    // The index is handed the core store and the queue by reference, so both must be open by now,
    // and TearDown closes the index before the queue.
    index_ = Must(fts::index::InitInstance({(dir_ / "fts").string()}, *core_, *fts_queue_));

    smtp_queue_ = Must(db::OpenSMTPQueueStore((dir_ / "smtp_queue.db").string()));
    metadata_ = Must(
        db::OpenMetadataStore((dir_ / "attachments.db").string(), (dir_ / "messages.db").string()));
    archiving_stats_ = Must(db::OpenArchivingStatsStore((dir_ / "stats.db").string()));

    // Deps carries plain pointers; ownership stays with the fixture. It is kept as a member
    // because FailingHandlers builds a second App from the same set.
    Deps& deps = deps_;
    deps.smtp_queue = smtp_queue_.get();
    deps.metadata = metadata_.get();
    deps.archiving_stats = archiving_stats_.get();
    deps.searcher = index_.get();
    deps.archive = &archive_;
    deps.core = core_.get();
    deps.events = events_.get();
    deps.restore_queue = restore_queue_.get();
    deps.settings = settings_.get();
    deps.engine = engine_.get();
    deps.sessions = sessions_.get();
    deps.csrf = csrf_.get();
    // Points at the fixture's own throttle so that a test can ask it directly whether a key is
    // blocked.
    deps.throttle = &throttle_;
    otp_steps_ = Must(session::KVStore::New(web_db_.get(), {.table = "otp_steps"}));
    deps.otp_steps = otp_steps_.get();
    app_ = std::make_unique<App>(deps, handlers::AllHandlers());

    // One token serves all callers. It is issued for no existing token and later sent back twice,
    // as a cookie and in the form or a header, which is the pair the CSRF step wants to see.
    csrf_token_ = Must(csrf_->TokenFor(std::nullopt));
    cookies_[Caller::kAnonymous] = "";
    cookies_[Caller::kAdmin] = SessionFor([](session::Session& s) {
      s.Username = "webadmin";
      s.IsAdmin = s.IsLogged = true;
    });
    cookies_[Caller::kAuditor] = SessionFor([](session::Session& s) {
      s.Username = "webauditor";
      s.IsAuditor = s.IsLogged = true;
    });
    cookies_[Caller::kEndUser] = SessionFor([](session::Session& s) {
      s.Username = "ann@example.com";
      // The end user's name is an email address, whereas the administrator and auditor sessions
      // name accounts of the core store.
      s.IsEndUser = s.IsLogged = true;
    });
    // IsLogged stays false while IsAdmin is true. This catches a rule that looks at the role
    // without asking whether the sign-in was completed.
    cookies_[Caller::kPendingOtp] = SessionFor([](session::Session& s) {
      s.Username = "webadmin";
      s.IsAdmin = true;
      s.OtpEnabled = true;
      s.OtpSecret = "JBFHX9CSUMMI2IFV";
    });
  }

  void TearDown() override {
    // Goes from users to what they use: the App holds pointers to all the stores, the index uses
    // its queue, and three stores work on web_db_. Closing in another order would leave an object
    // with a pointer to something already gone. The folder is removed last.
    app_.reset();
    index_.reset();
    fts_queue_.reset();
    smtp_queue_.reset();
    metadata_.reset();
    archiving_stats_.reset();
    otp_steps_.reset();
    csrf_.reset();
    sessions_.reset();
    web_db_.reset();
    fs::remove_all(dir_);
  }

  template <typename F>
  std::string SessionFor(F fill) {
    // Loading with no id gives a fresh record together with its id. The changes made by fill count
    // only once Save has stored them, and the returned id is what goes into the session_id cookie.
    auto loaded = Must(sessions_->Load(std::nullopt));
    fill(loaded.record);
    Must(sessions_->Save(loaded));
    return loaded.id;
  }

  struct Sent {
    http::Request::Init init;
  };

  // Sends one request as `caller` and returns the answer. With with_csrf the token goes into the
  // cookie, and also into the form if body is empty. A body passed in is sent unchanged, so a
  // state-changing call must then carry the token itself, in its form text or in an X-CSRF-Token
  // header.
  http::Response Do(std::string method, std::string target, Caller caller, http::Headers extra = {},
                    std::string body = {}, bool with_csrf = true) {
    http::Request::Init init;
    init.method = std::move(method);
    init.target = std::move(target);
    // A loopback address, which is what lets every caller through the kLocalOrApiToken rule.
    init.client_ip = "127.0.0.1";
    std::string cookie;
    if (!cookies_[caller].empty()) cookie = "session_id=" + cookies_[caller];
    // Joins the parts as a browser would: "session_id=S; csrf_token=T" for a caller with a
    // session, and "csrf_token=T" without a leading separator for the anonymous one.
    if (with_csrf) cookie += (cookie.empty() ? "" : "; ") + ("csrf_token=" + csrf_token_);
    if (!cookie.empty()) init.headers.emplace_back("Cookie", cookie);
    for (auto& h : extra) init.headers.push_back(std::move(h));
    if (init.method != "GET" && init.method != "HEAD") {
      if (with_csrf && body.empty()) body = "csrf_token=" + csrf_token_;
      init.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
    // The body has to be complete before init is moved into the request, as init must not be used
    // after that.
    Must(init.body.Append(body));
    http::Request req(std::move(init));
    http::Response res;
    app_->Handle(req, res);
    return res;
  }

  // Checks `res` against `want`; for a route that is reached, a route still to come answers 501.
  void Check(const http::Response& res, const Outcome& want, bool bound, const std::string& what) {
    // Names the request in each failure message. The checks are EXPECTs, so one wrong route does
    // not hide the results of those after it.
    SCOPED_TRACE(what);
    switch (want.kind) {
      case Outcome::kRedirect:
        EXPECT_EQ(res.status(), 302);
        // value_or turns a missing header into "", which differs from any expected target and so
        // fails with a readable message instead of reading an absent value.
        EXPECT_EQ(res.Header("Location").value_or(""), want.value);
        break;
      case Outcome::kHxRedirect:
        EXPECT_EQ(res.status(), 200);
        EXPECT_EQ(res.Header("HX-Redirect").value_or(""), want.value);
        // The body must be empty: htmx acts on the header, and there should be nothing it could
        // put into the page.
        EXPECT_EQ(res.body(), "");
        break;
      case Outcome::kJson: {
        EXPECT_EQ(res.status(), 200);
        auto j = nlohmann::json::parse(res.body(), nullptr, false);
        // The default is true, the opposite of what is wanted, so an answer without "_success"
        // fails too.
        EXPECT_EQ(j.value("_success", true), false) << res.body();
        EXPECT_EQ(j.value("_msg", ""), want.value) << res.body();
        break;
      }
      case Outcome::kPass:
        if (!bound) {
          // Being answered with 501 proves that the caller got past the access rule, since a
          // refusal would have taken the place of the missing handler's answer.
          EXPECT_EQ(res.status(), 501);
        } else {
          // A download of another user's export is refused by its handler with the same code;
          // the test's export 123 belongs to nobody.
          if (what.find(" /export/") == std::string::npos) {
            // The exception is found by the text in `what`, so callers must build it as method,
            // space, path. "GET /export/123 as auditor" skips this check, while "DELETE /exports
            // as auditor" does not.
            EXPECT_NE(res.Header("Location").value_or(""), "/?msg=PERMISSION_DENIED");
          }
          // A reached handler may answer the made-up parameters in many ways, with an error or a
          // redirect of its own. The check therefore rules out the refusals of the access rules
          // and leaves the rest open.
          EXPECT_NE(res.Header("Location").value_or(""), "/?msg=LOGIN_REQUIRED");
        }
        break;
    }
  }

  fs::path dir_;
  std::unique_ptr<db::core::CoreDB> core_;
  std::unique_ptr<backends::EventBackend> events_;
  std::unique_ptr<backends::SMTPQueueBackend> smtp_queue_;
  std::unique_ptr<backends::RestoreQueueBackend> restore_queue_;
  std::unique_ptr<settings::FileSettingsStore> settings_;
  // Declared before the stores that work on it, so that members destroyed in reverse order close
  // it after them, even where TearDown did not reset them.
  std::unique_ptr<sqlutils::Database> web_db_;
  std::unique_ptr<session::SessionStore> sessions_;
  std::unique_ptr<session::CsrfStore> csrf_;
  std::unique_ptr<session::KVStore> otp_steps_;
  Throttle throttle_;
  std::unique_ptr<const engine::Engine> engine_;
  // Comes before index_, which uses it, for the same reason of reverse destruction.
  std::unique_ptr<backends::FTSDocQueueBackend> fts_queue_;
  std::unique_ptr<fts::index::Instance> index_;
  std::unique_ptr<backends::MetadataBackend> metadata_;
  std::unique_ptr<backends::ArchivingStatsBackend> archiving_stats_;
  EmptyArchive archive_;
  Deps deps_;
  // Declared after the stores, throttle_, archive_ and deps_, so that it is destroyed before
  // anything it points to.
  std::unique_ptr<App> app_;
  std::string csrf_token_;
  // Session ids by caller, without the cookie name. An empty id means that no session cookie is
  // sent. Tests may overwrite an entry to make later Do calls use another session, as the
  // second-factor test does.
  std::map<Caller, std::string> cookies_;
};

// Compares the two lists as sequences, not as sets, because the first match wins in the router:
// moving a route can change which one answers even when no rule has changed.
TEST(RouteTable, IsTheExpectedOne) {
  std::vector<std::string> want, have;
  std::istringstream in{std::string(kExpectedRoutes)};
  // Reads words separated by any white space, so column alignment and the first empty line do not
  // matter. Each line must have exactly three words, or all lines after it are read shifted.
  std::string method, path, rule;
  while (in >> method >> path >> rule) want.push_back(method + " " + path + " " + rule);
  // Writes a table entry in the form of the expected list. A rule that none of the words stands
  // for leaves the last part empty, so such a route cannot equal an expected line and the
  // comparison fails.
  auto describe = [](const RouteEntry& r) {
    std::string rule;
    for (auto name :
         {"none", "login", "otp", "admin", "admin_or_auditor", "auditor", "end_user",
          "auditor_or_end_user", "self_or_admin", "admin_json", "api", "local_or_api"}) {
      if (RuleNamed(name) == r.access) rule = name;
    }
    return std::string(r.method) + " " + std::string(r.path) + " " + rule;
  };
  // The table hands out its two groups separately; they are appended in the order in which the
  // expected list has them.
  for (const RouteEntry& r : WebRoutes()) have.push_back(describe(r));
  for (const RouteEntry& r : APIRoutes()) have.push_back(describe(r));
  EXPECT_EQ(have, want);
}

// The API documentation describes exactly the routes of the "/api" group.
TEST(RouteTable, OpenAPIDocumentDescribesTheAPIGroup) {
  // Stays empty if the document is not among the embedded files. Parsing then gives a discarded
  // value, not an object, and the assertion below stops the test before anything is read from it.
  std::string_view text;
  for (const auto& f : EmbeddedStatic()) {
    if (std::string_view(f.path) == "docs/api/openapi.json") {
      text = std::string_view(reinterpret_cast<const char*>(f.data), f.size);
    }
  }
  // The last argument turns off parse exceptions, so a broken document is reported by the
  // assertion with its own message.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << "docs/api/openapi.json is missing or no JSON";
  EXPECT_EQ(doc["servers"][0]["url"], "/api");
  std::vector<std::string> want, have;
  for (const RouteEntry& r : APIRoutes()) {
    // The document names paths relative to its server "/api", so the first four characters are
    // dropped: "/api/email/verify_duplicate/:huid" becomes "/email/verify_duplicate/{huid}" after
    // the next step. Only ":huid" is translated; a route with another parameter needs its own
    // replacement here.
    std::string path(r.path.substr(4));  // below "/api"
    if (auto at = path.find(":huid"); at != std::string::npos) path.replace(at, 5, "{huid}");
    // OpenAPI writes methods as lower-case keys, the route table in capitals.
    want.push_back(strings::Lower(r.method) + " " + path);
  }
  for (const auto& [path, operations] : doc["paths"].items()) {
    for (const auto& [method, operation] : operations.items()) {
      have.push_back(method + " " + path);
      // An operation without its own "security" takes the document's, so this fails just for one
      // that overrides it, for example to declare itself open.
      EXPECT_EQ(operation.value("security", doc["security"]), doc["security"]) << path;
    }
  }
  // The order of keys in a JSON object means nothing and differs from that of the table. Sorting
  // both sides leaves missing, extra and doubled entries as the differences.
  std::sort(want.begin(), want.end());
  std::sort(have.begin(), have.end());
  EXPECT_EQ(have, want);
  EXPECT_EQ(doc["components"]["securitySchemes"]["apiToken"]["name"], "X-Korvid-API-Token");
}

// Sends each route of the table as each caller and compares the answer with Expected, adjusted
// where a step before the access rule answers first. All requests run against the same stores, so
// an allowed request that changes something is seen by those after it.
TEST_F(RoutesTest, EveryRouteForEveryCaller) {
  for (const RouteEntry& r : WebRoutes()) {
    const std::string path = Concrete(r.path);
    for (Caller c : kCallers) {
      // Logout ends the session; give it one of its own.
      if (r.name == "Logout" && c != Caller::kAnonymous && c != Caller::kPendingOtp) continue;
      // Has to agree with the same test in Expected: the pending caller counts as not logged in.
      const bool logged = c == Caller::kAdmin || c == Caller::kAuditor || c == Caller::kEndUser;
      Outcome want = Expected(r.access, c);
      // Fragment paths turn away callers who are not logged in before any rule.
      if (path.find("/ssr/") != std::string::npos && !logged) {
        // Replaces the rule's outcome, even for routes without a rule. "/ssr/headers/123" has
        // kNone, so Expected says pass, yet an anonymous caller gets the HX-Redirect. The text is
        // looked for anywhere in the path, so "/settings/ssr/storage" is a fragment too.
        want = {Outcome::kHxRedirect, "/?msg=LOGIN_REQUIRED"};
      }
      // The CSRF token is sent by default, so the answer to a POST or DELETE comes from the access
      // rule and not from the CSRF step.
      Check(Do(std::string(r.method), path, c), want, app_->IsBound(r.name),
            std::string(r.method) + " " + path + " as " + std::string(Name(c)));
    }
  }
  for (const RouteEntry& r : APIRoutes()) {
    const std::string path = Concrete(r.path);
    for (Caller c : kCallers) {
      Outcome want = Expected(r.access, c);
      // An administrator's browser may change nothing through the API without the CSRF token.
      auto res = Do(std::string(r.method), path, c, {}, {}, r.method == "GET");
      // Overrides the administrator's pass for POST routes. The other callers are refused with
      // this code anyway, so for these routes the five callers share one outcome.
      if (r.method != "GET") want = Json("INVALID_API_TOKEN");
      Check(res, want, app_->IsBound(r.name),
            std::string(r.method) + " " + path + " as " + std::string(Name(c)));
    }
  }
}

// The search check tells two routes apart by their rules. "/ssr/mailboxes/search" is for auditors
// and "/ssr/mailboxes/:domain" for administrators, so an administrator is refused only if the
// fixed path was chosen.
TEST_F(RoutesTest, RoutingRules) {
  // Paths match without regard to case; a trailing slash is another path.
  EXPECT_EQ(Do("GET", "/DASHBOARD", Caller::kAdmin).status(), 200);
  // The path splits into "dashboard" and an empty segment, two against the pattern's one, so no
  // route matches. The bound argument has no effect here, as Check reads it for kPass alone.
  Check(Do("GET", "/dashboard/", Caller::kAdmin), To("/?msg=PAGE_NOT_FOUND"), true, "slash");
  // An anonymous caller is told that the page does not exist, not to log in: the route is looked
  // up before any access rule can apply.
  Check(Do("GET", "/no/such/page", Caller::kAnonymous), To("/?msg=PAGE_NOT_FOUND"), true, "404");
  // A fixed path listed first wins over a parameter of the same shape.
  Check(Do("GET", "/ssr/mailboxes/search", Caller::kAdmin), To("/?msg=PERMISSION_DENIED"), true,
        "search before :domain");
  // htmx requests are moved with HX-Redirect rather than a redirect they would swap in.
  Check(Do("GET", "/dashboard", Caller::kAnonymous, http::Headers{{"HX-Request", "true"}}),
        {Outcome::kHxRedirect, "/?msg=LOGIN_REQUIRED"}, true, "htmx");
  // The home page sends a logged-in caller on, with the message.
  Check(Do("GET", "/?msg=DELETED", Caller::kAdmin), To("/dashboard?msg=DELETED"), true, "home");
  // Auditors have no right to the dashboard, so home sends them to the search page instead.
  Check(Do("GET", "/", Caller::kAuditor), To("/search"), true, "home auditor");
}

// Follows the token checks from the outside in: a browser form without a token, an API call
// without and with an API token, and an API call made from an administrator's session.
TEST_F(RoutesTest, CsrfAndApiTokens) {
  // No token: back to the same path, its query sorted, "msg" replaced.
  auto res = Do("POST", "/search/ssr/emails?z=1&msg=X&a=%3C", Caller::kAuditor, {}, "q=1", false);
  EXPECT_EQ(res.status(), 302);
  EXPECT_EQ(res.Header("Location").value_or(""),
            "/search/ssr/emails?a=%3C&msg=MISSING_CSRF_TOKEN&z=1");
  // Never towards another host.
  res = Do("POST", "//evil.example/x", Caller::kAuditor, {}, "q=1", false);
  // Browsers read a target that starts with two slashes as the address of another host. rfind with
  // position 0 tests for a prefix, so the redirect must start with "/?" and hold nothing of the
  // path that was sent.
  EXPECT_EQ(res.Header("Location").value_or("").rfind("/?", 0), 0u)
      << res.Header("Location").value_or("");
  // The API group needs no CSRF token, but a token of its own.
  res = Do("POST", "/api/email/enqueue", Caller::kAnonymous, {}, "x", false);
  // Compares the whole text, key order included, so a change in how the answer is written shows up
  // here as well as a change of its code.
  EXPECT_EQ(res.body(), R"({"_msg":"INVALID_API_TOKEN","_success":false})");
  // A body that is no message reaches the handler, which refuses it in its own words.
  auto token = Must(core_->APITokenCreate("webadmin", ""));
  res = Do("POST", "/api/email/enqueue", Caller::kAnonymous,
           http::Headers{{"X-Korvid-API-Token", token.Token}}, "x", false);
  // The complaint about mail headers comes from the handler, so finding it proves that the token
  // alone was enough, without a session or a CSRF token.
  EXPECT_NE(res.body().find("failed in parsing mail headers"), std::string::npos) << res.body();
  // A state change from an administrator's browser passes with the page's CSRF token.
  res = Do("POST", "/api/email/enqueue", Caller::kAdmin,
           http::Headers{{"X-CSRF-Token", csrf_token_}}, "x");
  // The body "x" is not a form, so the token travels in the X-CSRF-Token header, next to the
  // cookie that Do adds.
  EXPECT_NE(res.body().find("failed in parsing mail headers"), std::string::npos) << res.body();
}

// The sessions were stored in SetUp, before the accounts change. They can be refused only if the
// account is looked up again on later requests, not just at sign-in.
TEST_F(RoutesTest, SessionOfARemovedOrChangedAccountIsLoggedOut) {
  Must(core_->AccountActivateOrDeactivate("webauditor", false));
  Check(Do("GET", "/activities", Caller::kAuditor), To("/?msg=LOGIN_REQUIRED"), true,
        "deactivated");
  // The profile is read, changed and written back whole, so the fields other than Role keep their
  // values.
  auto a = Must(core_->AccountProfile("webadmin"));
  a.Role = "auditor";
  Must(core_->AccountUpdateProfile("webadmin", a));
  // The answer is LOGIN_REQUIRED, not PERMISSION_DENIED: a session whose role no longer fits the
  // account is dropped, not carried on with the new role.
  Check(Do("GET", "/dashboard", Caller::kAdmin), To("/?msg=LOGIN_REQUIRED"), true, "new role");
}

// Handlers are bound by name, so replacing two entries changes what the routes run while their
// paths and access rules stay as they are.
TEST_F(RoutesTest, FailingHandlers) {
  HandlerMap handlers = handlers::AllHandlers();
  // The return type is spelled out because the body only throws; it would otherwise be deduced as
  // void and not fit a handler that returns Status.
  handlers["Index"] = [](Ctx&) -> Status { throw std::runtime_error("boom"); };
  handlers["Accounts"] = [](Ctx&) -> Status { return Fail("the store is gone"); };
  // Replaces the fixture's App but keeps its stores, so the caller cookies made in SetUp are still
  // good.
  app_ = std::make_unique<App>(deps_, std::move(handlers));
  // A handler that fails abnormally sends the caller to the error page.
  Check(Do("GET", "/", Caller::kAnonymous), To("/500"), true, "thrown");
  // An error returned instead of an answer is a plain 500 with its text.
  auto res = Do("GET", "/accounts", Caller::kAdmin);
  EXPECT_EQ(res.status(), 500) << res.Header("Location").value_or("");
  EXPECT_EQ(res.body(), "the store is gone");
}

// The session cookie a response sets, or "".
std::string SessionCookie(const http::Response& res) {
  // A response may set several cookies, each in a header of its own, so all headers are looked
  // through and the first session cookie is taken.
  for (const auto& [name, value] : res.headers()) {
    if (strings::EqualFold(name, "Set-Cookie") && value.starts_with("session_id=")) {
      // 11 is the length of "session_id=". In "session_id=abc; Path=/" the semicolon is at 14, so
      // 3 characters are taken: "abc". With no semicolon the count becomes very large and substr
      // stops at the end of the text.
      return value.substr(11, value.find(';') - 11);
    }
  }
  return "";
}

// The account and the address are both counted against here, so the last sign-in comes from a
// fresh address to show that the account alone is enough to block.
TEST_F(RoutesTest, SignInIsThrottledAfterTenFailures) {
  // Builds its own request because Do has a fixed client address. It sends no session, so each try
  // starts as a new visitor.
  auto login = [&](std::string password, std::string ip = "127.0.0.1") {
    http::Request::Init init;
    init.method = "POST";
    init.target = "/";
    init.client_ip = std::move(ip);
    init.headers = {{"Cookie", "csrf_token=" + csrf_token_},
                    {"Content-Type", "application/x-www-form-urlencoded"}};
    // The password goes into the form as it is, so a test password must not hold characters that
    // need URL encoding.
    Must(init.body.Append("username=WebAdmin&password=" + password + "&csrf_token=" + csrf_token_));
    http::Request req(std::move(init));
    http::Response res;
    app_->Handle(req, res);
    return std::string(res.Header("Location").value_or(""));
  };
  // The tenth failure is still answered as a wrong password; the block applies from the eleventh
  // try on.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(login("wrong"), "/?msg=INVALID_CREDENTIALS") << i;
  // Now even the right password is refused, for this account from anywhere.
  EXPECT_EQ(login("a-long-password"), "/?msg=TOO_MANY_ATTEMPTS");
  EXPECT_EQ(login("a-long-password", "192.0.2.9"), "/?msg=TOO_MANY_ATTEMPTS");
  // Another account from another address is not affected.
  EXPECT_FALSE(throttle_.Blocked("account:webauditor"));
}

TEST(ThrottleWindow, RefusesUntilTheWindowPasses) {
  // Times are passed in by hand, so a 15-minute window is tested without waiting. Three failures
  // within it block a key.
  Throttle t(3, std::chrono::minutes(15));
  const auto t0 = Throttle::Clock::now();
  // Failures at minutes 0, 1 and 2. At minute 3 all three count and the key is blocked. At minute
  // 15 the first has reached the full window and no longer counts, which leaves two, below the
  // limit.
  for (int i = 0; i < 3; ++i) t.Failed("k", t0 + std::chrono::minutes(i));
  EXPECT_TRUE(t.Blocked("k", t0 + std::chrono::minutes(3)));
  // The oldest failure leaves the window: one more try.
  EXPECT_FALSE(t.Blocked("k", t0 + std::chrono::minutes(15)));
  t.Forget("k");
  // Asks about minute 3 again, when the key was blocked before; only forgetting the failures can
  // make the answer differ.
  EXPECT_FALSE(t.Blocked("k", t0 + std::chrono::minutes(3)));
}

// Walks through the whole sign-in: the password gives a pending session, a wrong code leaves it
// pending, a right code opens a new session, and the same code is then refused in another sign-in.
TEST_F(RoutesTest, SecondFactorAtSignInWithCodesUsedOnce) {
  auto key = Must(otp::Generate("Korvid", "webauditor"));
  auto a = Must(core_->AccountProfile("webauditor"));
  a.OtpEnabled = true;
  a.OtpSecret = key.secret;
  a.OtpURL = key.url;
  Must(core_->AccountUpdateProfile("webauditor", a));

  // Unlike Do it takes the session id as text, since the ids come from earlier answers here, and
  // it adds the CSRF token to the form for the caller.
  auto post = [&](std::string target, std::string body, std::string session) {
    http::Request::Init init;
    init.method = "POST";
    init.target = std::move(target);
    init.client_ip = "127.0.0.1";
    std::string cookie = "csrf_token=" + csrf_token_;
    if (!session.empty()) cookie += "; session_id=" + session;
    init.headers = {{"Cookie", cookie}, {"Content-Type", "application/x-www-form-urlencoded"}};
    Must(init.body.Append(body + "&csrf_token=" + csrf_token_));
    http::Request req(std::move(init));
    http::Response res;
    app_->Handle(req, res);
    return res;
  };
  // Starts without a session, so each call yields a separate pending one. It uses EXPECT because
  // ASSERT returns without a value and cannot stand in a lambda that returns a string.
  auto sign_in = [&] {
    auto res = post("/", "username=webauditor&password=a-long-password", "");
    EXPECT_EQ(res.Header("Location").value_or(""), "/auth/otp");
    return SessionCookie(res);
  };

  const std::string pending = sign_in();
  // Stops here if no cookie was set; the requests below would otherwise run as an anonymous caller
  // and some would pass for the wrong reason.
  ASSERT_FALSE(pending.empty());
  // The pending session holds no secret, and opens nothing but the code page.
  EXPECT_EQ(Must(sessions_->Load(pending)).record.OtpSecret, "");
  // Makes Do send the pending session as the auditor, so that Check can be used on it.
  cookies_[Caller::kAuditor] = pending;
  Check(Do("GET", "/activities", Caller::kAuditor), To("/?msg=LOGIN_REQUIRED"), true, "pending");

  auto res = post("/auth/otp", "code=000000", pending);
  EXPECT_EQ(res.Header("Location").value_or(""), "/auth/otp?msg=INVALID_OTP_CODE");
  const std::string code = Must(otp::Code(key.secret, std::time(nullptr)));
  res = post("/auth/otp", "code=" + code, pending);
  EXPECT_EQ(res.Header("Location").value_or(""), "/search");
  const std::string signed_in = SessionCookie(res);
  // The id must change when the sign-in is completed, so an id known from the pending stage does
  // not become a logged-in one.
  EXPECT_NE(signed_in, pending);
  cookies_[Caller::kAuditor] = signed_in;
  EXPECT_EQ(Do("GET", "/activities", Caller::kAuditor).status(), 200);

  // The same code cannot sign in a second time.
  const std::string again = sign_in();
  // `again` is a new pending session, so the refusal cannot come from the first one: a used code
  // has to be remembered beyond the session that used it.
  res = post("/auth/otp", "code=" + code, again);
  EXPECT_EQ(res.Header("Location").value_or(""), "/auth/otp?msg=INVALID_OTP_CODE");
}

TEST_F(RoutesTest, SecondFactorOffNeedsACodeUnlessAnAdministratorTurnsItOffForSomeoneElse) {
  // Gives an account a new key and switches the factor on, directly in the store. It returns the
  // secret so that the test can work out valid codes.
  auto with_factor = [&](const std::string& name) {
    auto key = Must(otp::Generate("Korvid", name));
    auto a = Must(core_->AccountProfile(name));
    a.OtpEnabled = true;
    a.OtpSecret = key.secret;
    a.OtpURL = key.url;
    Must(core_->AccountUpdateProfile(name, a));
    return key.secret;
  };
  auto off = [&](Caller caller, const std::string& name, const std::string& code) {
    // The code travels in the "password" field, and the body carries the CSRF token because Do
    // leaves a given body alone. The route itself asks only for a login, so who may change whose
    // factor is answered in the JSON body, not by a redirect.
    return Do("POST", "/otp/auth/" + name, caller, {},
              "enable=false&password=" + code + "&csrf_token=" + csrf_token_)
        .body();
  };
  const std::string secret = with_factor("webauditor");
  // Its owner needs a current code; another auditor may not touch it at all.
  EXPECT_NE(off(Caller::kAuditor, "webauditor", "000000").find("INVALID_OTP_CODE"),
            std::string::npos);
  EXPECT_NE(off(Caller::kEndUser, "webauditor", "").find("PERMISSION_DENIED"), std::string::npos);
  // The key is not shown again while the factor is on, not even to an administrator.
  EXPECT_NE(Do("POST", "/otp/qrcode/webauditor", Caller::kAdmin).body().find("OTP_ALREADY_ENABLED"),
            std::string::npos);
  // Uses a code for the present moment, worked out from the same secret, so the owner's request
  // differs from the refused one in nothing but the code.
  EXPECT_NE(off(Caller::kAuditor, "webauditor", Must(otp::Code(secret, std::time(nullptr))))
                .find("\"_success\":true"),
            std::string::npos);
  EXPECT_FALSE(Must(core_->AccountProfile("webauditor")).OtpEnabled);
  // The secret has to go as well as the flag, so that switching the factor on again starts from a
  // new key.
  EXPECT_EQ(Must(core_->AccountProfile("webauditor")).OtpSecret, "");
  // An administrator turns off someone else's without a code.
  with_factor("webauditor");
  // Sends an empty code. Had the owner's rule been applied, the answer would be the invalid-code
  // message and not success.
  EXPECT_NE(off(Caller::kAdmin, "webauditor", "").find("\"_success\":true"), std::string::npos);
  EXPECT_FALSE(Must(core_->AccountProfile("webauditor")).OtpEnabled);
}

TEST_F(RoutesTest, ApiTokenIsShownOnceAndWorksUntilDeleted) {
  auto res = Do("POST", "/settings/ssr/api_token", Caller::kAdmin);
  ASSERT_EQ(res.status(), 200);
  // This may refer into res, which is assigned again further down. The token is therefore copied
  // out into a string of its own.
  const std::string& html = res.body();
  const std::string marker = "id=\"new-api-token\" type=\"text\" value=\"";
  const auto at = html.find(marker);
  ASSERT_NE(at, std::string::npos) << html;
  // Takes exactly 43 characters after the marker. If tokens got another length, the lookup below
  // would not find this one, so the number must be changed along with it.
  const std::string token = html.substr(at + marker.size(), 43);
  auto found = Must(core_->GetAPIToken(token));
  // Must covers a failed lookup only; a token the store does not know is an empty result and has
  // to be checked separately before its ID is used.
  ASSERT_TRUE(found);
  // The list shows it without its text.
  auto list = Do("GET", "/settings/ssr/api_tokens", Caller::kAdmin);
  EXPECT_EQ(list.body().find(token), std::string::npos);

  // Sends the same token anew at each call and as an anonymous caller, so the answer depends on
  // the token and its account alone.
  auto api = [&] {
    return Do("GET", "/api/ping", Caller::kAnonymous, http::Headers{{"X-Korvid-API-Token", token}});
  };
  EXPECT_EQ(api().body(), "pong");
  // A deactivated account's tokens stop working.
  Must(core_->AccountActivateOrDeactivate("webadmin", false));
  // The code differs from that of an unknown token: the token is still stored, but its account may
  // not be used.
  EXPECT_NE(api().body().find("INTERNAL_SERVER_ERROR"), std::string::npos);
  // The account has to be active again before the deletion, since that request runs on the same
  // administrator's session, which is refused while the account is off.
  Must(core_->AccountActivateOrDeactivate("webadmin", true));
  // Deletes by the record's ID, as the list does not show the token's text.
  res = Do("DELETE", "/settings/ssr/api_token/" + std::to_string(found->ID), Caller::kAdmin);
  EXPECT_EQ(res.status(), 200);
  EXPECT_NE(api().body().find("INVALID_API_TOKEN"), std::string::npos);
}

// Brand settings are changed in the store behind the running App, so a page built from a record
// kept since start-up would show the old name.
TEST_F(RoutesTest, PagesShowTheSettingsInForceNow) {
  auto page = [&] { return Do("GET", "/", Caller::kAnonymous).body(); };
  EXPECT_NE(page().find(">Korvid</h1>"), std::string::npos) << page();
  // Twice, and back again: each change shows on the next page, never the record seen before.
  for (std::string name : {"Acme Vault", "Acme Vault 2", "Korvid"}) {
    // Reads the current settings and changes one field, because Update takes the whole record.
    auto s = Must(settings_->Get());
    s.brand_short_name = name;
    Must(settings_->Update(s));
    EXPECT_NE(page().find(">" + name + "</h1>"), std::string::npos) << name;
  }
}

// The three targets stand for three ways to answer: a page, a redirect by an access rule and a
// path without a route. The headers must not depend on a handler having run.
TEST_F(RoutesTest, SecurityHeadersOnEveryAnswer) {
  for (auto target : {"/", "/dashboard", "/no/such"}) {
    auto res = Do("GET", target, Caller::kAnonymous);
    EXPECT_EQ(res.Header("X-Content-Type-Options").value_or(""), "nosniff") << target;
    EXPECT_EQ(res.Header("X-Frame-Options").value_or(""), "DENY") << target;
    EXPECT_EQ(res.Header("Content-Security-Policy").value_or(""), kContentSecurityPolicy);
  }
}

}  // namespace
}  // namespace korvid::web::app
