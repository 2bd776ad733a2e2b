// The dashboard's streams and /metrics through the whole application with real stores: who may
// read /metrics, that its totals are the stores' own, and what a stream sends.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "cmd/korvidd/metrics/counters.h"
#include "cmd/korvidd/web/app/app.h"
#include "cmd/korvidd/web/engine/functions.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "cmd/korvidd/web/livestats/feed.h"
#include "cmd/korvidd/web/session/webdb.h"
#include "cmd/korvidd/web/templates.h"
#include "internal/db/core/core.h"
#include "internal/db/smtp_queue/smtp_queue.h"
#include "internal/db/stats/archiving_stats.h"
#include "internal/db/stats/stats.h"

namespace korvid::web::handlers {
namespace {

namespace fs = std::filesystem;

// Drives the whole web application in-process, with no socket, against real stores in a temporary
// directory. The fixture opens the stores, wires raw pointers to them into the application's
// dependencies and saves a logged-in administrator session; each test then sends requests through
// Get with a peer address of its choosing and inspects the response. Tests also write to the
// stores and counters directly, since the application reads those same objects. The Must helpers
// unwrap a result or throw, so a failed setup step ends the test at once.
template <typename T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}
// The overload for calls that yield no value. GoogleTest reports the exception as a test failure,
// so the error text reaches the output.
void Must(Status s) {
  if (!s) throw std::runtime_error(s.error().message());
}

// Member order matters here: members are destroyed in reverse, so the application, engine and feed
// go before the stores they point to. Declare a new store above whatever uses it.
class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart, for example
    // dashboard_4242_MetricsTotalsAreTheStoresOwn. Process ids get reused, so leftovers under the
    // same name are removed before the directory is created.
    dir_ = fs::path(::testing::TempDir()) /
           ("dashboard_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db::core::CoreOptions co;
    co.db_path = (dir_ / "settings.db").string();
    co.initial_admin_password_file = (dir_ / "initial_admin_password").string();
    core_ = Must(db::core::OpenCoreStore(co));
    auto account = Must(db::core::NewAccount("monitor", "a-long-password"));
    account.Role = "admin";
    Must(core_->AccountCreate(account));
    // Kept for the header cases of the metrics test, which later deactivates this account to see
    // the token refused.
    token_ = Must(core_->APITokenCreate("monitor", "")).Token;

    settings_ = std::make_unique<settings::FileSettingsStore>((dir_ / "settings.json").string(),
                                                              "/dev/log");
    Must(settings_->CreateDefault());
    web_db_ = Must(session::OpenWebDB((dir_ / "web.db").string()));
    sessions_ = Must(session::SessionStore::New(web_db_.get()));
    csrf_ = Must(session::CsrfStore::New(web_db_.get()));
    queue_ = Must(db::OpenSMTPQueueStore((dir_ / "smtp_queue.db").string()));
    stats_ = Must(db::OpenStatsStore((dir_ / "stats.db").string()));
    // Opens the same stats.db file as the store above: two backends share one database.
    archiving_ = Must(db::OpenArchivingStatsStore((dir_ / "stats.db").string()));
    live_ = std::make_unique<livestats::LiveFeed>(
        livestats::Sources{.stats = stats_.get(),
                           .archiving_stats = archiving_.get(),
                           .smtp_queue = queue_.get(),
                           .index = nullptr,
                           .now = {}});

    engine_ = Must(engine::Engine::Create(engine::FromEmbedded(EmbeddedTemplates(), ".html"),
                                          engine::KorvidRegistry({})));

    // Holds plain pointers and owns nothing; the fixture's members must outlive the application
    // built from it.
    app::Deps deps;
    deps.engine = engine_.get();
    deps.core = core_.get();
    deps.settings = settings_.get();
    deps.sessions = sessions_.get();
    deps.csrf = csrf_.get();
    deps.smtp_queue = queue_.get();
    deps.stats = stats_.get();
    deps.archiving_stats = archiving_.get();
    deps.live = live_.get();
    // The fixture's own object, so a test can bump a counter or read the number of open streams
    // without going through a page.
    deps.counters = &counters_;
    app_ = std::make_unique<app::App>(deps, AllHandlers());

    // Loading without a session id gives a session to fill in. Saving it as logged in and
    // administrator stands in for the login form, and its id becomes the cookie the tests send.
    auto admin = Must(sessions_->Load(std::nullopt));
    admin.record.Username = "monitor";
    admin.record.IsAdmin = admin.record.IsLogged = true;
    Must(sessions_->Save(admin));
    admin_cookie_ = "session_id=" + admin.id;
  }

  void TearDown() override {
    // Released explicitly while everything it points to is still alive; the other members close
    // only after this body, so the files are removed while the stores are still open.
    app_.reset();
    fs::remove_all(dir_);
  }

  // The peer address is set on the request itself, apart from the headers, which lets a test make
  // the two disagree. The response is returned by value and, for an event stream, owns the
  // producer: the stream stays open as long as the caller keeps the response.
  http::Response Get(std::string target, std::string ip, http::Headers headers = {}) {
    http::Request::Init init;
    init.method = "GET";
    init.target = std::move(target);
    init.client_ip = std::move(ip);
    init.headers = std::move(headers);
    http::Request req(std::move(init));
    http::Response res;
    app_->Handle(req, res);
    return res;
  }

  fs::path dir_;
  std::unique_ptr<db::core::CoreDB> core_;
  std::unique_ptr<settings::FileSettingsStore> settings_;
  std::unique_ptr<sqlutils::Database> web_db_;
  std::unique_ptr<session::SessionStore> sessions_;
  std::unique_ptr<session::CsrfStore> csrf_;
  std::unique_ptr<backends::SMTPQueueBackend> queue_;
  std::unique_ptr<backends::StatsBackend> stats_;
  std::unique_ptr<backends::ArchivingStatsBackend> archiving_;
  std::unique_ptr<livestats::LiveFeed> live_;
  std::unique_ptr<const engine::Engine> engine_;
  metrics::Counters counters_;
  std::unique_ptr<app::App> app_;
  std::string token_;
  std::string admin_cookie_;
};

// The peer address decides, never a header the client sends; from elsewhere only a valid
// token opens it.
TEST_F(DashboardTest, MetricsAnswerOnlyLocalPeersAndTokens) {
  struct Case {
    std::string ip;
    http::Headers headers;
    int status;
  };
  const http::Headers forwarded = {{"X-Forwarded-For", "127.0.0.1"}, {"X-Real-IP", "127.0.0.1"}};
  // Loopback is accepted as a whole range, in IPv6 and in IPv4-mapped form, while a mapped outside
  // address stays outside. Forwarding headers, an administrator's cookie and an unknown token
  // change nothing for an outside peer.
  for (const Case& c : {
           Case{"127.0.0.1", {}, 200},
           Case{"127.8.9.10", {}, 200},
           Case{"::1", {}, 200},
           Case{"::ffff:127.0.0.1", {}, 200},
           Case{"192.0.2.7", {}, 403},
           Case{"::ffff:192.0.2.7", {}, 403},
           Case{"2001:db8::1", {}, 403},
           Case{"192.0.2.7", forwarded, 403},
           Case{"192.0.2.7", {{"Cookie", admin_cookie_}}, 403},
           Case{"192.0.2.7", {{"X-Korvid-API-Token", "not-a-token"}}, 403},
           Case{"192.0.2.7", {{"X-Korvid-API-Token", token_}}, 200},
       }) {
    auto res = Get("/metrics", c.ip, c.headers);
    EXPECT_EQ(res.status(), c.status) << c.ip << " " << res.body();
    // A refusal must not carry even the name of a metric.
    if (c.status == 403) {
      EXPECT_EQ(res.body().find("korvid_"), std::string::npos);
    }
    // A program's request carries no form and is given no cookie.
    if (c.headers.empty()) {
      EXPECT_FALSE(res.Header("Set-Cookie")) << c.ip;
    }
  }
  // The token that just got 200 is now refused, so its account's state counts at the time of the
  // request and not only when the token was made.
  Must(core_->AccountActivateOrDeactivate("monitor", false));
  EXPECT_EQ(Get("/metrics", "192.0.2.7", {{"X-Korvid-API-Token", token_}}).status(), 403);
}

TEST_F(DashboardTest, MetricsTotalsAreTheStoresOwn) {
  const backends::StatsTime now = backends::StatsTime::NowUTC();
  stats_->IncreaseStatsCounters(now, {{"archived", 3}, {"duplicated", 2}, {"rejected", 1}});
  // One call counts as one message: 300 raw bytes and 120 stored bytes give the three archive
  // lines expected below.
  Must(archiving_->UpdateGlobalArchivingStats({.MsgSize = 300, .MsgArchivedSize = 120}));
  // An unknown page without a session is answered with a redirect, which is the single 302 in the
  // expected request totals.
  Get("/no/such/page", "127.0.0.1");
  counters_.SMTPSessionStarted();
  auto res = Get("/metrics", "127.0.0.1");
  ASSERT_EQ(res.status(), 200);
  EXPECT_EQ(res.Header("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = res.body();
  // The closing newline pins the whole value, so that 3 can't match 30. Where a TYPE line is
  // included, it must stand directly above its sample.
  for (const char* line : {
           "# TYPE korvid_messages_archived_total counter\nkorvid_messages_archived_total 3\n",
           "korvid_messages_duplicated_total 2\n",
           "korvid_messages_rejected_total 1\n",
           "# TYPE korvid_archive_messages gauge\nkorvid_archive_messages 1\n",
           "korvid_archive_raw_bytes{kind=\"message\"} 300\n",
           "korvid_archive_stored_bytes{kind=\"message\"} 120\n",
           "korvid_queue_messages{state=\"pending\"} 0\n",
           "korvid_queue_messages{state=\"failed\"} 0\n",
           "korvid_smtp_sessions_total 1\n",
           "korvid_web_requests_total{code=\"302\"} 1\n",
           "korvid_web_event_streams_open 0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

// What a stream sends is the feed's copy, framed as its kind says; the stream counts as open
// until the server lets go of it.
TEST_F(DashboardTest, StreamsSendTheirEventsAndCountWhileOpen) {
  const http::Headers admin = {{"Cookie", admin_cookie_}};
  {
    // The inner block bounds the life of both responses; leaving it destroys their producers,
    // which is what brings the open count back to zero.
    auto res = Get("/sse/dashboard", "192.0.2.7", admin);
    ASSERT_EQ(res.kind(), http::Response::Kind::kEventStream) << res.status() << res.body();
    EXPECT_EQ(res.Header("Content-Type").value_or(""), "text/event-stream");
    EXPECT_EQ(res.Header("Cache-Control").value_or(""), "no-cache");
    EXPECT_EQ(res.event_stream().interval, std::chrono::seconds(5));
    // The stream counts from the moment the handler builds it, before any event has been asked
    // for.
    EXPECT_EQ(counters_.EventStreamsOpen(), 1);
    std::string out;
    // Plays the server's part for one interval. The result must hold no error and also be true,
    // which means the stream goes on.
    auto more = res.event_stream().next(out);
    ASSERT_TRUE(more && *more);
    ASSERT_TRUE(out.starts_with("data:{") && out.ends_with("}\n\n")) << out;
    // Dropping the five characters of "data:" leaves the JSON object; the parser accepts the two
    // newlines after it as whitespace.
    auto record = nlohmann::json::parse(out.substr(5));
    EXPECT_EQ(record["msgs"], "0");
    EXPECT_EQ(record["msg_saved_percentage"], "");
    // Pins the number of fields in the record, so adding or removing a figure means changing this
    // number too.
    EXPECT_EQ(record.size(), 19u) << out;

    auto counter = Get("/sse/stats/counter", "192.0.2.7", admin);
    ASSERT_EQ(counter.kind(), http::Response::Kind::kEventStream);
    EXPECT_EQ(counters_.EventStreamsOpen(), 2);
    // The producer appends to the string, so the first stream's event has to be cleared before the
    // next check on how the text starts.
    out.clear();
    ASSERT_TRUE(counter.event_stream().next(out));
    EXPECT_TRUE(out.starts_with("event:hourly\ndata: {\"datasets\":")) << out;
  }
  EXPECT_EQ(counters_.EventStreamsOpen(), 0);
  // Only administrators have streams.
  EXPECT_EQ(Get("/sse/dashboard", "127.0.0.1").Header("Location").value_or(""),
            "/?msg=LOGIN_REQUIRED");
}

TEST_F(DashboardTest, StatisticsFragmentsCheckTheirAccount) {
  const http::Headers admin = {{"Cookie", admin_cookie_}};
  // The mixed-case domain must come out in lower case in the address the chart loads its data
  // from.
  auto res = Get("/ssr/stats/domain/Example.COM", "127.0.0.1", admin);
  EXPECT_NE(res.body().find("/api/archiving_stats/last?domain=example.com"), std::string::npos)
      << res.body();
  // The plus sign arrives encoded, is decoded for the check and must be encoded again in the
  // chart's query, where a bare plus would read as a space.
  res = Get("/ssr/stats/mailbox/ann%2Bnews%40example.com", "127.0.0.1", admin);
  EXPECT_NE(res.body().find("/api/archiving_stats?account=ann%2Bnews%40example.com"),
            std::string::npos)
      << res.body();
  EXPECT_NE(res.body().find("example.com</span>"), std::string::npos);
  res = Get("/ssr/stats/domain/not_a%20domain", "127.0.0.1", admin);
  EXPECT_NE(res.body().find("Invalid email domain."), std::string::npos) << res.body();
  // Decodes to a script tag. The answer names the error and must not echo the input as markup.
  res = Get("/ssr/stats/mailbox/%3Cscript%3E", "127.0.0.1", admin);
  EXPECT_NE(res.body().find("Invalid email address."), std::string::npos) << res.body();
  EXPECT_EQ(res.body().find("<script>"), std::string::npos);
}

}  // namespace
}  // namespace korvid::web::handlers
