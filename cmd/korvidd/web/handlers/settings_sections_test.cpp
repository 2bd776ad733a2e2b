// The settings sections through the whole application with real stores, signed in as an
// administrator: what each form stores, the codes it answers with, and what it refuses to
// write.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/korvidd/web/app/app.h"
#include "cmd/korvidd/web/engine/functions.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "cmd/korvidd/web/i18n/i18n.h"
#include "cmd/korvidd/web/session/webdb.h"
#include "cmd/korvidd/web/templates.h"
#include "corekit/files.h"
#include "corekit/sslcert/sslcert.h"
#include "internal/db/core/core.h"
#include "internal/db/event/event.h"
#include "internal/db/stats/archiving_stats.h"

namespace korvid::web::handlers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

template <typename T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}
void Must(Status s) {
  if (!s) throw std::runtime_error(s.error().message());
}

// One part of a multipart form: a field, or a file (whose name may be empty, as browsers send a
// file input with nothing chosen).
struct Part {
  std::string name;
  std::string data;
  bool file = false;
  std::string filename;
};
Part Field(std::string name, std::string data) {
  return {std::move(name), std::move(data), false, ""};
}
Part File(std::string name, std::string filename, std::string data) {
  return {std::move(name), std::move(data), true, std::move(filename)};
}

class SettingsTest : public ::testing::Test {
 protected:
  // Pages print their texts through the catalogue, as in the daemon.
  static void SetUpTestSuite() { Must(i18n::InitI18n()); }

  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("settings_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "brand");
    db::core::CoreOptions co;
    co.db_path = (dir_ / "settings.db").string();
    co.initial_admin_password_file = (dir_ / "initial_admin_password").string();
    core_ = Must(db::core::OpenCoreStore(co));
    events_ = Must(db::OpenEventStore((dir_ / "events.db").string()));
    stats_ = Must(db::OpenArchivingStatsStore((dir_ / "stats.db").string()));
    settings_ = std::make_unique<settings::FileSettingsStore>((dir_ / "settings.json").string(),
                                                              "/dev/log");
    Must(settings_->CreateDefault());
    web_db_ = Must(session::OpenWebDB((dir_ / "web.db").string()));
    sessions_ = Must(session::SessionStore::New(web_db_.get()));
    csrf_ = Must(session::CsrfStore::New(web_db_.get()));
    engine_ = Must(engine::Engine::Create(engine::FromEmbedded(EmbeddedTemplates(), ".html"),
                                          engine::KorvidRegistry({})));
    certs_ = Must(sslcert::Manager::New(
        {sslcert::WithSSLFile((dir_ / "cert.pem").string(), (dir_ / "key.pem").string())}));

    app::Deps deps;
    deps.core = core_.get();
    deps.events = events_.get();
    deps.archiving_stats = stats_.get();
    deps.settings = settings_.get();
    deps.engine = engine_.get();
    deps.sessions = sessions_.get();
    deps.csrf = csrf_.get();
    deps.brand_dir = (dir_ / "brand").string();
    deps.certs = certs_.get();
    deps.host_ips = {"192.0.2.10"};
    app_ = std::make_unique<app::App>(deps, AllHandlers());

    csrf_token_ = Must(csrf_->TokenFor(std::nullopt));
    auto loaded = Must(sessions_->Load(std::nullopt));
    loaded.record.Username = "admin";
    loaded.record.IsAdmin = loaded.record.IsLogged = true;
    Must(sessions_->Save(loaded));
    session_id_ = loaded.id;
  }

  void TearDown() override {
    app_.reset();
    fs::remove_all(dir_);
  }

  http::Response Do(std::string method, std::string target, std::string body = {},
                    std::string content_type = "application/x-www-form-urlencoded") {
    http::Request::Init init;
    init.method = std::move(method);
    init.target = std::move(target);
    init.client_ip = "127.0.0.1";
    init.headers.emplace_back("Cookie",
                              "session_id=" + session_id_ + "; csrf_token=" + csrf_token_);
    init.headers.emplace_back("X-CSRF-Token", csrf_token_);
    init.headers.emplace_back("HX-Request", "true");
    if (init.method != "GET") init.headers.emplace_back("Content-Type", content_type);
    Must(init.body.Append(body));
    http::Request req(std::move(init));
    http::Response res;
    app_->Handle(req, res);
    return res;
  }

  http::Response Post(const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& form) {
    std::string body;
    for (const auto& [k, v] : form) {
      body += (body.empty() ? "" : "&") + http::UrlEncode(k) + "=" + http::UrlEncode(v);
    }
    return Do("POST", path, body);
  }

  http::Response PostMultipart(const std::string& path, const std::vector<Part>& parts) {
    const std::string boundary = "----korvid-test-boundary";
    std::string body;
    for (const auto& p : parts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
      if (p.file) {
        body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
      }
      body += "\r\n\r\n" + p.data + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return Do("POST", path, body, "multipart/form-data; boundary=" + boundary);
  }

  // The code a section's answer carries: a 303 to its own fragment with "msg".
  static std::string CodeOf(const http::Response& res, std::string_view section) {
    EXPECT_EQ(res.status(), 303) << res.body();
    const std::string location(res.Header("Location").value_or(""));
    const std::string prefix = std::string(section) + "?msg=";
    EXPECT_TRUE(location.starts_with(prefix)) << location;
    return location.starts_with(prefix) ? location.substr(prefix.size()) : location;
  }

  settings::Settings Stored() {
    // A fresh store reads the file, not the cache of the one the application writes through.
    settings::FileSettingsStore reread((dir_ / "settings.json").string(), "/dev/log");
    return Must(reread.Get());
  }

  std::int64_t CountEvents(std::string_view name) {
    return Must(events_->GetEvents(true, "", name, 100, 0)).total;
  }

  fs::path dir_;
  std::unique_ptr<db::core::CoreDB> core_;
  std::unique_ptr<backends::EventBackend> events_;
  std::unique_ptr<backends::ArchivingStatsBackend> stats_;
  std::unique_ptr<settings::FileSettingsStore> settings_;
  std::unique_ptr<sqlutils::Database> web_db_;
  std::unique_ptr<session::SessionStore> sessions_;
  std::unique_ptr<session::CsrfStore> csrf_;
  std::unique_ptr<const engine::Engine> engine_;
  std::shared_ptr<sslcert::Manager> certs_;
  std::unique_ptr<app::App> app_;
  std::string csrf_token_, session_id_;
};

TEST_F(SettingsTest, PageOpensTheTabOfItsAddress) {
  auto page = Do("GET", "/settings?nav=retention");
  ASSERT_EQ(page.status(), 200) << page.body();
  EXPECT_NE(page.body().find(R"(id="tab-retention" class="kv-settings-tab active")"),
            std::string::npos);
  EXPECT_NE(page.body().find(R"(hx-get="/settings/ssr/retention" hx-trigger="load")"),
            std::string::npos);
  // Every section loads from its own route, in the order of the tabs.
  std::size_t at = 0;
  for (const char* key : {"archiving_address", "email_domains", "smtp_listener", "smtp_whitelists",
                          "ssl_cert", "storage", "analyzer", "retention", "user_auth_config",
                          "notifications", "api_tokens", "branding"}) {
    const auto found = page.body().find(std::string("hx-get=\"/settings/ssr/") + key + "\"", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  for (const char* nav : {"", "nope", "%3Cscript%3E"}) {
    auto other = Do("GET", std::string("/settings?nav=") + nav);
    EXPECT_NE(other.body().find(R"(id="tab-archiving_address" class="kv-settings-tab active")"),
              std::string::npos)
        << nav;
  }
}

TEST_F(SettingsTest, RetentionIsAnUnsignedNumberOfYearsUpTo99) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"150", 99}, {"abc", 0}, {"7", 7},  {"99", 99},
      {"-1", 0},   {"", 0},    {"3 ", 0}, {"99999999999999999999999", 0}};
  for (const auto& [form, stored] : cases) {
    SCOPED_TRACE(form);
    Must(settings_->Update([](settings::Settings& s) -> Status {
      s.retention_years = 42;
      return Ok();
    }));
    auto res = Post("/settings/ssr/retention", {{"retention_years", form}});
    EXPECT_EQ(CodeOf(res, "/settings/ssr/retention"), "UPDATED");
    EXPECT_EQ(Stored().retention_years, stored);
  }
  auto fragment = Do("GET", "/settings/ssr/retention?msg=UPDATED");
  EXPECT_NE(fragment.body().find("Updated."), std::string::npos) << fragment.body();
}

TEST_F(SettingsTest, ArchivingAddressCodes) {
  struct Case {
    std::string user, domain, code;
  };
  const std::vector<Case> cases = {
      {"Journal", "Archive.Example.COM", "UPDATED"},
      {"journal", "", "UPDATED"},
      {"", "archive.example.com", "INVALID_USERNAME"},
      {"", "", "INVALID_USERNAME"},
      {"a b", "archive.example.com", "INVALID_USERNAME"},
      {"a@b", "", "INVALID_USERNAME"},
      {"journal", "localhost", "INVALID_EMAIL_DOMAIN"},
      {"journal", "bad_domain!", "INVALID_EMAIL_DOMAIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + "@" + c.domain);
    auto res = Post("/settings/ssr/archiving_address", {{"archiving_username", c.user},
                                                        {"archiving_domain", c.domain},
                                                        {"archiving_with_host_ip", "ON"}});
    EXPECT_EQ(CodeOf(res, "/settings/ssr/archiving_address"), c.code);
  }
  // The last accepted form is what is stored, lower-cased; a box left out is off.
  EXPECT_EQ(Stored().archiving_username, "journal");
  EXPECT_EQ(Stored().archiving_domain, "");
  EXPECT_TRUE(Stored().archiving_with_host_ip);
  Post("/settings/ssr/archiving_address",
       {{"archiving_username", "journal"}, {"archiving_domain", "archive.example.com"}});
  EXPECT_FALSE(Stored().archiving_with_host_ip);
  auto fragment = Do("GET", "/settings/ssr/archiving_address");
  EXPECT_NE(fragment.body().find("journal@archive.example.com"), std::string::npos);
  EXPECT_NE(fragment.body().find("journal@[192.0.2.10]"), std::string::npos);
}

TEST_F(SettingsTest, SMTPListenerStoresLowerCaseAndNeverShowsThePassword) {
  auto res = Post("/settings/ssr/smtp_listener", {{"smtpd_auth", "on"},
                                                  {"smtpd_force_secure_conn", "On"},
                                                  {"smtpd_user", "Relay"},
                                                  {"smtpd_password", "AbC"}});
  EXPECT_EQ(CodeOf(res, "/settings/ssr/smtp_listener"), "UPDATED");
  settings::Settings s = Stored();
  EXPECT_EQ(s.smtpd_user, "relay");
  EXPECT_EQ(s.smtpd_password, "abc");
  EXPECT_TRUE(s.smtpd_auth);
  EXPECT_TRUE(s.smtpd_force_secure_conn);
  EXPECT_FALSE(s.smtpd_allowed_only);

  // An empty password keeps the stored one; the page says one is set and never prints it.
  Must(settings_->Update([](settings::Settings& st) -> Status {
    st.smtpd_password = "kept-secret-password";
    return Ok();
  }));
  res = Post("/settings/ssr/smtp_listener",
             {{"smtpd_auth", "on"}, {"smtpd_user", "relay"}, {"smtpd_password", ""}});
  EXPECT_EQ(CodeOf(res, "/settings/ssr/smtp_listener"), "UPDATED");
  EXPECT_EQ(Stored().smtpd_password, "kept-secret-password");
  EXPECT_FALSE(Stored().smtpd_force_secure_conn);
  for (const char* page : {"/settings/ssr/smtp_listener", "/settings/smtp_listener"}) {
    auto html = Do("GET", page).body();
    EXPECT_EQ(html.find("kept-secret-password"), std::string::npos) << page;
    EXPECT_NE(html.find("A password is set."), std::string::npos) << page;
    EXPECT_NE(html.find(R"(name="smtpd_password" type="password" value="")"), std::string::npos);
  }

  // Authentication nobody could pass is refused, and nothing of the form is stored.
  Must(settings_->Update([](settings::Settings& st) -> Status {
    st.smtpd_password.clear();
    st.smtpd_auth = false;
    return Ok();
  }));
  res = Post("/settings/ssr/smtp_listener", {{"smtpd_auth", "on"}, {"smtpd_user", "relay"}});
  EXPECT_EQ(CodeOf(res, "/settings/ssr/smtp_listener"), "INVALID_SMTP_CREDENTIALS");
  EXPECT_FALSE(Stored().smtpd_auth);

  // Generated credentials: lower-case letters and digits of the fixed lengths, not stored.
  auto gen = Do("GET", "/gen_random_smtpd_user_pw");
  auto j = json::parse(gen.body());
  EXPECT_EQ(gen.Header("Cache-Control").value_or(""), "no-store");
  const std::string user = j.at("smtpd_username"), password = j.at("smtpd_password");
  EXPECT_EQ(user.size(), 10u);
  EXPECT_EQ(password.size(), 32u);
  EXPECT_EQ(password.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_NE(Stored().smtpd_password, password);
}

TEST_F(SettingsTest, WhitelistTakesOneAddressInItsCanonicalForm) {
  struct Case {
    std::string ip, code;
  };
  const std::vector<Case> cases = {
      {"::ffff:192.0.2.7", "CREATED"},
      {"192.0.2.7", "SMTP_WHITE_LIST_IP_ALREADY_EXIST"},
      {"2001:DB8:0::1", "CREATED"},
      {"192.0.2.0/24", "INVALID_IP_ADDRESS"},
      {"mail.example.com", "INVALID_IP_ADDRESS"},
      {"", "INVALID_IP_ADDRESS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(CodeOf(Post("/settings/ssr/smtp_whitelists", {{"ip", c.ip}}),
                     "/settings/ssr/smtp_whitelists"),
              c.code);
  }
  EXPECT_EQ(core_->SMTPWhitelists(), (std::vector<std::string>{"192.0.2.7", "2001:db8::1"}));
  EXPECT_TRUE(core_->IsSMTPWhitelistIP("192.0.2.7"));
  auto del = Do("DELETE", "/settings/ssr/smtp_whitelists/2001%3Adb8%3A%3A1");
  EXPECT_EQ(del.status(), 200);
  EXPECT_EQ(del.body(), "");
  EXPECT_EQ(core_->SMTPWhitelists(), (std::vector<std::string>{"192.0.2.7"}));
}

TEST_F(SettingsTest, DomainAddedAdoptsTheMailboxesTheStatisticsKnow) {
  // 650 addresses under the domain are known to the statistics: three pages of 300.
  backends::MessageAccounts m;
  m.FromEmail = "sender@elsewhere.example";
  m.FromDomain = "elsewhere.example";
  for (int i = 0; i < 650; ++i) m.EnvelopeTos.push_back("user" + std::to_string(i) + "@a.example");
  m.Date = backends::StatsTime::NowUTC();
  stats_->UpdatePerAccountArchivingStats(m, {.MsgSize = 100});

  EXPECT_EQ(CodeOf(Post("/settings/ssr/email_domain", {{"domain", "A.Example"}}),
                   "/settings/ssr/email_domains"),
            "CREATED");
  auto counts = core_->CountHostedMailboxesInDomain("a.example");
  EXPECT_EQ(counts.total, 650);
  EXPECT_EQ(counts.active, 650);
  EXPECT_EQ(CountEvents("add_email_domain"), 1);

  // Again: refused, and no second event.
  EXPECT_EQ(CodeOf(Post("/settings/ssr/email_domain", {{"domain", "a.example"}}),
                   "/settings/ssr/email_domains"),
            "EMAIL_DOMAIN_ALREADY_EXIST");
  EXPECT_EQ(CountEvents("add_email_domain"), 1);
  for (const char* bad : {"", "localhost", "not a domain", "a..example"}) {
    EXPECT_EQ(CodeOf(Post("/settings/ssr/email_domain", {{"domain", bad}}),
                     "/settings/ssr/email_domains"),
              "INVALID_EMAIL_DOMAIN")
        << bad;
  }
  // A domain the statistics know nothing of is added with no mailbox.
  EXPECT_EQ(CodeOf(Post("/settings/ssr/email_domain", {{"domain", "b.example"}}),
                   "/settings/ssr/email_domains"),
            "CREATED");
  EXPECT_EQ(core_->CountHostedMailboxesInDomain("b.example").total, 0);

  auto list = Do("GET", "/settings/ssr/email_domains?msg=CREATED").body();
  EXPECT_NE(list.find("650 active"), std::string::npos) << list;
  EXPECT_NE(list.find("/mailboxes/a.example"), std::string::npos);

  // Deleted with its mailboxes; a parameter that is no domain deletes nothing.
  EXPECT_EQ(Do("DELETE", "/settings/ssr/email_domain/x%20y").status(), 200);
  EXPECT_EQ(Must(core_->AllHostedEmailDomains()).size(), 2u);
  EXPECT_EQ(Do("DELETE", "/settings/ssr/email_domain/a.example").status(), 200);
  EXPECT_EQ(Must(core_->AllHostedEmailDomains()), std::vector<std::string>{"b.example"});
  EXPECT_EQ(core_->CountHostedMailboxesInDomain("a.example").total, 0);
}

TEST_F(SettingsTest, MailboxesOfADomainArePagedAndSwitched) {
  Must(core_->HostedEmailDomainCreate("a.example"));
  std::vector<std::string> emails;
  for (int i = 0; i < 60; ++i) emails.push_back(fmt::format("u{:02}@a.example", i));
  Must(core_->StoreHostedEmails({"a.example"}, emails));

  auto page = Do("GET", "/mailboxes/a.example");
  EXPECT_EQ(page.status(), 200);
  EXPECT_NE(page.body().find(R"(data-kv-count="total">60<)"), std::string::npos);
  EXPECT_EQ(Do("GET", "/mailboxes/not_a_domain").Header("HX-Redirect").value_or(""),
            "/?msg=INVALID_EMAIL_DOMAIN");
  auto second = Do("GET", "/ssr/mailboxes/a.example?page=2").body();
  EXPECT_NE(second.find(R"(data-kv-mailbox="u59@a.example")"), std::string::npos);
  EXPECT_EQ(second.find(R"(data-kv-mailbox="u49@a.example")"), std::string::npos);
  EXPECT_NE(second.find("Page 2 of 2"), std::string::npos);

  auto answer = [](const http::Response& r) { return json::parse(r.body()); };
  auto ok = [&](const http::Response& r) { return answer(r).value("_success", false); };
  EXPECT_TRUE(ok(Do("POST", "/mailbox/deactivate/U01%40a.example")));
  EXPECT_FALSE(*core_->IsActiveMailbox("u01@a.example"));
  EXPECT_TRUE(ok(Do("POST", "/mailboxes/deactivate?mailboxes=u02@a.example,u03@a.example")));
  EXPECT_EQ(core_->CountHostedMailboxesInDomain("a.example").inactive, 3);
  EXPECT_TRUE(ok(Do("POST", "/mailboxes/activate?mailboxes=u02@a.example")));
  EXPECT_EQ(answer(Do("POST", "/mailbox/activate/nobody"))["_msg"], "INVALID_EMAIL");
  auto deleted = answer(Do("DELETE", "/mailboxes?mailboxes=u01@a.example,u04@a.example"));
  EXPECT_TRUE(deleted.value("_success", false));
  EXPECT_NE(deleted["html"].get<std::string>().find("Deleted."), std::string::npos);
  EXPECT_EQ(Do("DELETE", "/ssr/mailbox/u05%40a.example").status(), 200);
  auto counts = core_->CountHostedMailboxesInDomain("a.example");
  EXPECT_EQ(counts.total, 57);
  EXPECT_EQ(counts.inactive, 1);
}

// A PNG of exactly `size` bytes (signature, then padding).
std::string PNG(std::size_t size) {
  std::string data = "\x89PNG\r\n\x1a\n";
  data.resize(size, 'p');
  return data;
}

TEST_F(SettingsTest, BrandingChecksImagesBeforeWritingAnything) {
  const std::string ico = std::string("\0\0\1\0\1\0", 6) + std::string(100, 'i');
  struct Case {
    std::string what;
    std::vector<Part> parts;
    std::string code;
  };
  const std::vector<Case> refused = {
      {"logo one byte over",
       {File("brand_logo_image", "logo.png", PNG(5 * 1024 * 1024 + 1))},
       "EXCEEDED_LOGO_MAX_FILE_SIZE"},
      {"logo named png, not one",
       {File("brand_logo_image", "logo.png", "GIF89a and more")},
       "INVALID_LOGO_FILE_FORMAT"},
      {"png bytes named jpg",
       {File("brand_logo_image", "logo.jpg", PNG(100))},
       "INVALID_LOGO_FILE_FORMAT"},
      {"gif", {File("brand_logo_image", "logo.gif", "GIF89a")}, "INVALID_LOGO_FILE_FORMAT"},
      {"favicon over 10 KiB",
       {File("brand_favicon_image", "favicon.ico", ico + std::string(10241 - ico.size(), 'x'))},
       "EXCEEDED_FAVICON_MAX_FILE_SIZE"},
      {"favicon of png bytes",
       {File("brand_favicon_image", "favicon.ico", PNG(100))},
       "INVALID_FAVICON_FILE_FORMAT"},
      {"favicon not ico",
       {File("brand_favicon_image", "favicon.png", ico)},
       "INVALID_FAVICON_FILE_FORMAT"},
      // A good logo is not written when the favicon beside it is refused.
      {"good logo, bad favicon",
       {File("brand_logo_image", "logo.png", PNG(100)),
        File("brand_favicon_image", "favicon.ico", std::string(10241, 'x'))},
       "EXCEEDED_FAVICON_MAX_FILE_SIZE"},
      {"script link", {Field("brand_website", "javascript:alert(1)")}, "INVALID_HTTP_URL_PREFIX"},
      {"no scheme", {Field("brand_website", "www.example.com")}, "INVALID_HTTP_URL_PREFIX"},
      {"space in link",
       {Field("brand_website", "https://a.example/ onmouseover=x")},
       "INVALID_HTTP_URL_PREFIX"},
  };
  const settings::Settings before = Stored();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    std::vector<Part> parts = c.parts;
    parts.push_back(Field("brand_short_name", "Changed"));
    EXPECT_EQ(CodeOf(PostMultipart("/settings/ssr/branding", parts), "/settings/ssr/branding"),
              c.code);
    EXPECT_TRUE(fs::is_empty(dir_ / "brand"));
    EXPECT_EQ(Stored(), before);
  }

  // LOGO.PNG of exactly 5 MiB is kept as logo.png; names and link as given; no file chosen
  // (an empty part, as browsers send) leaves the favicon alone.
  auto res = PostMultipart(
      "/settings/ssr/branding",
      {Field("brand_short_name", "Archive"), Field("brand_full_name", "Acme <Mail> Archive"),
       Field("brand_website", "HTTPS://www.acme.example/mail"),
       File("brand_logo_image", "LOGO.PNG", PNG(5 * 1024 * 1024)),
       File("brand_favicon_image", "", "")});
  EXPECT_EQ(CodeOf(res, "/settings/ssr/branding"), "UPDATED");
  settings::Settings s = Stored();
  EXPECT_EQ(s.brand_logo_image, "brand/logo.png");
  EXPECT_EQ(s.brand_favicon_image, before.brand_favicon_image);
  EXPECT_EQ(s.brand_short_name, "Archive");
  EXPECT_EQ(s.brand_full_name, "Acme <Mail> Archive");
  EXPECT_EQ(s.brand_website, "HTTPS://www.acme.example/mail");
  EXPECT_EQ(Must(ReadFile((dir_ / "brand/logo.png").string())), PNG(5 * 1024 * 1024));

  res = PostMultipart("/settings/ssr/branding",
                      {File("brand_favicon_image", "Site.ICO", ico),
                       File("brand_logo_image", "x.jpeg", "\xff\xd8\xff\xe0")});
  EXPECT_EQ(CodeOf(res, "/settings/ssr/branding"), "UPDATED");
  s = Stored();
  EXPECT_EQ(s.brand_favicon_image, "brand/favicon.ico");
  EXPECT_EQ(s.brand_logo_image, "brand/logo.jpeg");
  // Empty names and link clear them.
  EXPECT_EQ(s.brand_short_name, "");
  EXPECT_EQ(s.brand_website, "");
  auto fragment = Do("GET", "/settings/ssr/branding").body();
  EXPECT_NE(fragment.find(R"(src="/brand/logo.jpeg")"), std::string::npos) << fragment;
}

TEST_F(SettingsTest, CertificateUploadIsServedAndItsKeyShownNowhere) {
  auto fragment = Do("GET", "/settings/ssr/ssl_cert").body();
  EXPECT_NE(fragment.find("No certificate"), std::string::npos);

  auto kc = Must(sslcert::MakeSelfSigned({"archive.example.com"}, std::chrono::hours(48)));
  auto other = Must(sslcert::MakeSelfSigned({"other.example.com"}, std::chrono::hours(48)));
  const std::string cert = Must(sslcert::CertToPEM(kc.leaf()));
  const std::string key = Must(sslcert::KeyToPEM(kc.key.get()));
  auto upload = [&](const std::string& c, const std::string& k) {
    return CodeOf(
        PostMultipart("/settings/ssr/ssl_cert/upload",
                      {File("ssl_cert_file", "chain.pem", c), File("ssl_key_file", "key.pem", k)}),
        "/settings/ssr/ssl_cert");
  };
  EXPECT_EQ(upload(Must(sslcert::CertToPEM(other.leaf())), key), "CERT_KEY_MISMATCH");
  EXPECT_EQ(upload("", key), "INVALID_CERTIFICATE");
  EXPECT_EQ(upload(cert, "garbage"), "INVALID_PRIVATE_KEY");
  EXPECT_FALSE(certs_->HasFixedCert());
  EXPECT_FALSE(fs::exists(dir_ / "key.pem"));

  // Pasted text serves as well as files.
  EXPECT_EQ(CodeOf(PostMultipart("/settings/ssr/ssl_cert/upload",
                                 {Field("ssl_cert", cert), Field("ssl_key", key)}),
                   "/settings/ssr/ssl_cert"),
            "UPDATED");
  EXPECT_TRUE(certs_->HasFixedCert());
  EXPECT_EQ(fs::status(dir_ / "key.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fragment = Do("GET", "/settings/ssr/ssl_cert").body();
  EXPECT_NE(fragment.find("archive.example.com"), std::string::npos) << fragment;
  EXPECT_NE(fragment.find("Installed certificate"), std::string::npos);
  const std::string key_body = key.substr(28, 40);
  EXPECT_EQ(fragment.find(key_body), std::string::npos);

  // The automatic certificate's domain.
  EXPECT_EQ(
      CodeOf(Post("/settings/ssr/ssl_cert", {{"domain", "127.0.0.1"}}), "/settings/ssr/ssl_cert"),
      "INVALID_CERT_DOMAIN");
  EXPECT_EQ(CodeOf(Post("/settings/ssr/ssl_cert", {{"domain", "Mail.Example.com"}}),
                   "/settings/ssr/ssl_cert"),
            "CREATED");
  EXPECT_EQ(Stored().cert_domain, "mail.example.com");
  auto removed = Do("DELETE", "/settings/ssr/ssl_cert/mail.example.com");
  EXPECT_EQ(removed.status(), 200);
  EXPECT_NE(removed.body().find("Deleted."), std::string::npos);
  EXPECT_EQ(Stored().cert_domain, "");
}

}  // namespace
}  // namespace korvid::web::handlers
