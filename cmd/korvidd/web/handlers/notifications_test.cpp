// The notifications section through the whole application, signed in as an administrator, with
// real stores: the stored password never reaches the page, an empty field keeps it, refused
// fields are named, the administrators' addresses, and the test button.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/korvidd/web/app/app.h"
#include "cmd/korvidd/web/engine/functions.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "cmd/korvidd/web/session/webdb.h"
#include "cmd/korvidd/web/templates.h"
#include "internal/db/core/core.h"
#include "internal/db/tables/notification_email.h"
#include "internal/encomp/encomp.h"
#include "internal/report/password.h"

namespace korvid::web::handlers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Unwraps a Result or throws its error text, which gtest reports as a failure of the running test.
// Throwing also works in helpers that return a value, where ASSERT_* cannot be used. The result is
// taken by value and moved out, so the move-only store pointers pass through.
template <typename T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}
void Must(Status s) {
  if (!s) throw std::runtime_error(s.error().message());
}

// Shared by the sealing function given to the application and by the first test, which opens the
// stored password again: both sides must use the same 32 characters.
constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

// Runs requests through the application over real stores in a directory of the test's own, already
// signed in. Only the report sender is replaced, by one that records its calls, so the tests can
// check the page, the answer and what was stored.
class NotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs and neighbouring tests apart; what an
    // earlier run left under the same name is removed first.
    dir_ = fs::path(::testing::TempDir()) /
           ("notifications_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db::core::CoreOptions co;
    co.db_path = (dir_ / "settings.db").string();
    co.initial_admin_password_file = (dir_ / "initial_admin_password").string();
    core_ = Must(db::core::OpenCoreStore(co));
    auto admin = Must(db::core::NewAccount("webadmin", "a-long-password"));
    admin.Role = "admin";
    Must(core_->AccountCreate(admin));
    settings_ = std::make_unique<settings::FileSettingsStore>((dir_ / "settings.json").string(),
                                                              "/dev/log");
    Must(settings_->CreateDefault());
    web_db_ = Must(session::OpenWebDB((dir_ / "web.db").string()));
    sessions_ = Must(session::SessionStore::New(web_db_.get()));
    csrf_ = Must(session::CsrfStore::New(web_db_.get()));
    engine_ = Must(engine::Engine::Create(engine::FromEmbedded(EmbeddedTemplates(), ".html"),
                                          engine::KorvidRegistry({})));
    // Deps takes plain pointers into the fixture, so the stores and the engine have to outlive
    // app_.
    app::Deps deps;
    deps.core = core_.get();
    deps.settings = settings_.get();
    deps.sessions = sessions_.get();
    deps.csrf = csrf_.get();
    deps.engine = engine_.get();
    // Only the sealing direction is handed over; the tests do the opening themselves.
    deps.encrypt_password = [](std::string_view p) { return encomp::Encrypt(kKey, p); };
    deps.send_daily_report = [this](const std::vector<std::string>& admins,
                                    const tables::NotificationEmail& config) -> Status {
      // The call is recorded before the chosen error is returned, so failed sends are in sent_
      // too.
      sent_.push_back({admins, config});
      if (!send_error_.empty()) return Fail(send_error_);
      return Ok();
    };
    app_ = std::make_unique<app::App>(deps, AllHandlers());

    csrf_token_ = Must(csrf_->TokenFor(std::nullopt));
    // Signs in without the login page: a new session is loaded, marked as a logged-in
    // administrator under the name of the account created above, and saved. Do() then presents its
    // id.
    auto loaded = Must(sessions_->Load(std::nullopt));
    loaded.record.Username = "webadmin";
    loaded.record.IsAdmin = loaded.record.IsLogged = true;
    Must(sessions_->Save(loaded));
    session_ = loaded.id;
  }

  // The application goes first because it uses the stores. The databases are still open when the
  // directory is removed, which POSIX allows.
  void TearDown() override {
    app_.reset();
    fs::remove_all(dir_);
  }

  // Hands one request straight to the application, without a socket, and returns the answer.
  // Session and CSRF token are sent each time, so a refusal seen by a test comes from the handler
  // and not from the sign-in checks.
  http::Response Do(std::string method, std::string target, std::string body = {},
                    std::string type = "application/x-www-form-urlencoded") {
    http::Request::Init init;
    init.method = std::move(method);
    init.target = std::move(target);
    init.client_ip = "127.0.0.1";
    // The same CSRF token goes out twice, as cookie and as header, as a script on the page would
    // send it.
    init.headers = {{"Cookie", "session_id=" + session_ + "; csrf_token=" + csrf_token_},
                    {"X-CSRF-Token", csrf_token_},
                    {"HX-Request", "true"}};
    if (init.method != "GET") init.headers.emplace_back("Content-Type", type);
    Must(init.body.Append(body));
    http::Request req(std::move(init));
    http::Response res;
    app_->Handle(req, res);
    return res;
  }

  // Posts and parses the answer. Status 200 is expected for refusals as well, so callers must look
  // at "_success" or "_msg" to tell the outcome. Parsing does not throw: a body that is no JSON
  // fails the expectation and is printed.
  json PostJSONAnswer(std::string target, std::string body,
                      std::string type = "application/x-www-form-urlencoded") {
    auto res = Do("POST", std::move(target), std::move(body), std::move(type));
    EXPECT_EQ(res.status(), 200) << res.body();
    auto j = json::parse(res.body(), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << res.body();
    return j;
  }

  // Reads the store and not the page, so the sealed password is visible here. Throws when no
  // configuration is stored; a test for that case has to look at the optional itself.
  tables::NotificationEmail Stored() { return Must(core_->GetNotificationConfig()).value(); }

  struct Sent {
    std::vector<std::string> admins;
    tables::NotificationEmail config;
  };

  fs::path dir_;
  std::unique_ptr<db::core::CoreDB> core_;
  std::unique_ptr<settings::FileSettingsStore> settings_;
  std::unique_ptr<sqlutils::Database> web_db_;
  std::unique_ptr<session::SessionStore> sessions_;
  std::unique_ptr<session::CsrfStore> csrf_;
  std::unique_ptr<const engine::Engine> engine_;
  std::unique_ptr<app::App> app_;
  std::string csrf_token_, session_;
  std::vector<Sent> sent_;
  // Read at each call of the sender, so a test may set it after SetUp; empty means that sending
  // succeeds.
  std::string send_error_;
};

// Ends in an open "smtp_password=", to which a test appends an encoded password. The display name
// decodes to Korvid "<script>alert(1)</script>, to show how markup in a stored text reaches the
// page; its last "%3E" is split over two literals, which the compiler joins.
constexpr std::string_view kServerForm =
    "smtp_host=smtp.example.com&smtp_port=465&smtp_secure=ssl&smtp_verify_ssl_certificate=on"
    "&smtp_username=reports%40example.com&display_name=Korvid+%22%3Cscript%3Ealert(1)%3C%2Fscript%"
    "3E"
    "&smtp_password=";

TEST_F(NotificationsTest, ThePasswordIsStoredSealedAndNeverShown) {
  // Nothing stored yet: STARTTLS on port 587.
  auto page = Do("GET", "/settings/ssr/notifications");
  ASSERT_EQ(page.status(), 200) << page.body();
  // &#34; is the double quote as the template engine escapes it in the attribute.
  EXPECT_NE(page.body().find("&#34;smtp_port&#34;:587"), std::string::npos) << page.body();
  EXPECT_NE(page.body().find("&#34;smtp_secure&#34;:&#34;tls&#34;"), std::string::npos);
  EXPECT_NE(page.body().find("No password is stored yet."), std::string::npos);

  // Decodes to p"ss<w>rd&1. The quote and the angle brackets would change form when escaped in a
  // page, and the ampersand has to be sent as %26 or the field would end there.
  auto answer = PostJSONAnswer("/settings/ssr/notifications",
                               std::string(kServerForm) + "p%22ss%3Cw%3Erd%261");
  ASSERT_FALSE(answer.is_null());
  EXPECT_EQ(answer.value("_success", false), true) << answer.dump();
  EXPECT_NE(answer.value("html", "").find("Updated."), std::string::npos) << answer.dump();
  EXPECT_EQ(answer["data"]["smtp_password"], "");
  EXPECT_EQ(answer["data"]["smtp_host"], "smtp.example.com");
  EXPECT_EQ(answer["data"]["smtp_verify_ssl_certificate"], true);

  const auto stored = Stored();
  EXPECT_TRUE(stored.SMTPPassword.starts_with(report::kSealedPrefix)) << stored.SMTPPassword;
  // Opening the stored text gives back what was typed, so the prefix is no mere label on other
  // content.
  EXPECT_EQ(Must(report::OpenPassword(stored.SMTPPassword,
                                      [](std::string_view b) { return encomp::Decrypt(kKey, b); })),
            "p\"ss<w>rd&1");
  EXPECT_EQ(stored.SMTPPort, 465);
  EXPECT_EQ(stored.SMTPSecure, "ssl");

  page = Do("GET", "/settings/ssr/notifications");
  const std::string& html = page.body();
  // A password put into the page would be escaped, so its escaped pieces are searched for; the
  // sealed form must not appear either.
  EXPECT_EQ(html.find("ss&lt;w&gt;rd"), std::string::npos);
  EXPECT_EQ(html.find("rd&amp;1"), std::string::npos);
  EXPECT_EQ(html.find(report::kSealedPrefix), std::string::npos);
  EXPECT_NE(html.find("A password is stored; leave the field empty to keep it."),
            std::string::npos);
  // The configuration travels in an attribute, escaped by the template engine.
  EXPECT_NE(html.find("data-kv-config=\"{&#34;"), std::string::npos) << html;
  EXPECT_NE(html.find("&#34;smtp_host&#34;:&#34;smtp.example.com&#34;"), std::string::npos);
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << html;

  // An empty password field keeps the stored password.
  answer = PostJSONAnswer("/settings/ssr/notifications",
                          "smtp_host=mail.example.com&smtp_port=587&smtp_secure=tls"
                          "&smtp_username=reports&smtp_password=&display_name=Korvid");
  EXPECT_EQ(answer.value("_success", false), true) << answer.dump();
  // Compared in its sealed form: the kept value has to skip sealing, or it would be sealed twice
  // and no longer open to the password.
  EXPECT_EQ(Stored().SMTPPassword, stored.SMTPPassword);
  EXPECT_EQ(Stored().SMTPHost, "mail.example.com");
  // This form has no check box field, which is how a browser sends an unchecked one.
  EXPECT_FALSE(Stored().SMTPVerifySSLCertificate);
}

TEST_F(NotificationsTest, RefusedFieldsAreNamedAndNothingIsStored) {
  struct Case {
    std::string form;
    std::vector<std::string> invalid;
  };
  // The lists are compared in order: Verify's fields first, then those InvalidFields adds. Port
  // "x" is read as 0; 70000 has five digits, so it is read as a number and refused for its range.
  // The line breaks sit inside the username and the display name, where trimming does not remove
  // them. The empty password is refused only because nothing is stored that could be kept.
  const std::vector<Case> cases = {
      {"smtp_host=bad+host&smtp_port=x&smtp_secure=tls&smtp_username=&smtp_password=",
       {"smtp_host", "smtp_port", "smtp_username", "smtp_password"}},
      {"smtp_host=smtp.example.com&smtp_port=70000&smtp_secure=tls&smtp_username=u"
       "&smtp_password=p",
       {"smtp_port"}},
      {"smtp_host=smtp.example.com&smtp_port=25&smtp_secure=tls"
       "&smtp_username=u%0D%0ARSET&smtp_password=p&display_name=a%0Ab",
       {"smtp_username", "display_name"}},
      {"smtp_host=smtp.example.com&smtp_port=25&smtp_secure=starttls&smtp_username=u"
       "&smtp_password=p",
       {"smtp_secure"}},
  };
  for (const auto& c : cases) {
    auto answer = PostJSONAnswer("/settings/ssr/notifications", c.form);
    // The default is the opposite of the expected value, so an answer without "_success" fails as
    // well.
    EXPECT_EQ(answer.value("_success", true), false) << c.form;
    EXPECT_EQ(answer["invalid"].get<std::vector<std::string>>(), c.invalid) << c.form;
    // The refused input is sent back for correction, but without the password just typed.
    EXPECT_EQ(answer["data"]["smtp_password"], "") << c.form;
  }
  // Has to come before the valid JSON body below, which does store a configuration.
  EXPECT_FALSE(Must(core_->GetNotificationConfig()).has_value());
  // A JSON body is read with the stored form's keys; a malformed one is no configuration.
  auto answer =
      PostJSONAnswer("/settings/ssr/notifications", "{\"smtp_port\": \"587\"", "application/json");
  EXPECT_EQ(answer.value("_msg", ""), "INVALID_FORM_DATA");
  answer = PostJSONAnswer("/settings/ssr/notifications",
                          R"({"smtp_host":"smtp.example.com","smtp_port":587,"smtp_secure":"tls",)"
                          R"("smtp_username":"u","smtp_password":"p"})",
                          "application/json");
  EXPECT_EQ(answer.value("_success", false), true) << answer.dump();
}

TEST_F(NotificationsTest, AdministratorsAddressesKeepOnlyValidOnesSorted) {
  auto answer = PostJSONAnswer(
      "/settings/ssr/notification/emails",
      "emails=zed%40example.com%2C+Ann%40Example.com%0Anot-an-address&emails=x%40y.example.org");
  EXPECT_EQ(answer.value("_success", false), true) << answer.dump();
  const std::vector<std::string> want = {"ann@example.com", "x@y.example.org", "zed@example.com"};
  EXPECT_EQ(answer["data"].get<std::vector<std::string>>(), want);
  EXPECT_EQ(Must(settings_->Get()).admin_emails, want);
  auto page = Do("GET", "/settings/ssr/notifications");
  EXPECT_NE(page.body().find(">ann@example.com,x@y.example.org,zed@example.com</textarea>"),
            std::string::npos);

  // None valid: nothing changes.
  answer = PostJSONAnswer("/settings/ssr/notification/emails",
                          R"({"emails": ["bad", "a@b.example.com\r\nRCPT TO:<x@y.example>"]})",
                          "application/json");
  // Entries of a JSON list are not split, so the address with a line break and an SMTP command
  // behind it is judged as one text and refused. In a form field the same text would fall apart at
  // the white space.
  EXPECT_EQ(answer, json::parse(R"({"_success": false, "data": []})"));
  EXPECT_EQ(Must(settings_->Get()).admin_emails, want);
}

TEST_F(NotificationsTest, TheTestButtonSendsTheReportNow) {
  // Without a stored configuration nothing is sent.
  auto res = Do("POST", "/settings/ssr/notifications/test");
  EXPECT_NE(res.body().find("Internal server error"), std::string::npos) << res.body();
  EXPECT_TRUE(sent_.empty());

  // Written straight to the store, past the handler, so this password is not sealed; the replaced
  // sender does not open it.
  Must(core_->UpdateNotificationConfig({.SMTPHost = "smtp.example.com",
                                        .SMTPPort = 587,
                                        .SMTPSecure = "tls",
                                        .SMTPUsername = "reports",
                                        .SMTPPassword = "p",
                                        .DisplayName = ""}));
  // The settings are read, changed and written back whole, so the defaults from SetUp stay in the
  // other fields.
  auto s = Must(settings_->Get());
  s.admin_emails = {"root@example.com"};
  Must(settings_->Update(s));
  res = Do("POST", "/settings/ssr/notifications/test");
  EXPECT_NE(res.body().find("Sent."), std::string::npos) << res.body();
  // Exactly one: the press without a configuration recorded none. The assertion stops the test
  // before sent_[0] could be read from an empty list.
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].admins, std::vector<std::string>{"root@example.com"});
  EXPECT_EQ(sent_[0].config.SMTPHost, "smtp.example.com");

  send_error_ = "failed in sending email of daily archiving report: connection refused";
  res = Do("POST", "/settings/ssr/notifications/test");
  EXPECT_NE(res.body().find("Internal server error"), std::string::npos) << res.body();
  // The sender's reason goes to the log; the page shows only the general message.
  EXPECT_EQ(res.body().find("connection refused"), std::string::npos);
}

}  // namespace
}  // namespace korvid::web::handlers
