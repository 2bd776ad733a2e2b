// The "/api" group through the whole application with real stores: duplicate checks against the
// SMTP queue and the metadata store, handing in messages (the owner rule, the limits, racing
// importers) and the statistics answers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmd/korvidd/web/app/app.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "cmd/korvidd/web/session/webdb.h"
#include "internal/db/core/core.h"
#include "internal/db/metadata/metadata.h"
#include "internal/db/smtp_queue/smtp_queue.h"
#include "internal/db/stats/archiving_stats.h"
#include "internal/parser/parser.h"

namespace korvid::web::handlers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the API routes end to end against stores opened in a temporary directory. The APITest
// fixture builds an App on those stores with a fixed clock and small intake limits, and its Call
// helper sends each request through App::Handle with a real token. Tests seed the queue, the
// metadata or the statistics directly through the stores, then compare the JSON answers and the
// rows left behind. Expected HUIDs come from HUIDFor, which runs the header parser on the same
// bytes. Must unwraps a Result or Status and throws on an error, which GoogleTest reports as a
// failure of the running test.
template <typename T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}
void Must(Status s) {
  if (!s) throw std::runtime_error(s.error().message());
}

// A message whose identity is `id`; `extra` adds header fields.
std::string Mail(const std::string& id, const std::string& extra = "") {
  // The id goes into the subject, the Message-ID and the body, so different ids give different
  // messages. `extra` has to end in CRLF, because the bytes after it are the blank line that
  // closes the header.
  return "From: Carol <carol@b.example>\r\nTo: ann@a.example\r\nSubject: hello " + id +
         "\r\nMessage-ID: <" + id + "@b.example>\r\nDate: Wed, 10 Jun 2026 10:00:00 +0000\r\n" +
         extra + "\r\nBody of " + id + "\r\n";
}

// The HUID the indexer will give `raw` archived for `owner`.
HUID HUIDFor(const std::string& raw, const std::string& owner) {
  // The tests compare this HUID with the one the enqueue handler stores, so these options have to
  // stay in step with the handler's. A difference shows up as a failed row lookup or a missed
  // duplicate.
  parser::ParseOptions options;
  options.Owner = owner;
  options.SetOwnerHeader = true;
  return Must(parser::ParseJustHeaders(raw, options)).HUID;
}

// 2026-06-10 20:00:00 UTC: already 06-11 in Tokyo.
constexpr std::int64_t kNow = 1781121600;

// GoogleTest builds a new fixture for each TEST_F, so every test starts with empty stores and
// `woken_` at zero.
class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel processes out of each
    // other's directories.
    dir_ = fs::path(::testing::TempDir()) /
           ("api_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left; old rows would break the
    // exact counts the tests check.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db::core::CoreOptions co;
    co.db_path = (dir_ / "settings.db").string();
    co.initial_admin_password_file = (dir_ / "initial_admin_password").string();
    core_ = Must(db::core::OpenCoreStore(co));
    auto account = Must(db::core::NewAccount("importer", "a-long-password"));
    account.Role = "admin";
    // Tokyo is nine hours ahead of UTC, so at kNow the account's calendar day differs from the UTC
    // day. The statistics tests need that gap to tell labels from keys.
    account.Timezone = "Asia/Tokyo";
    Must(core_->AccountCreate(account));
    token_ = Must(core_->APITokenCreate("importer", "")).Token;

    settings_ = std::make_unique<settings::FileSettingsStore>((dir_ / "settings.json").string(),
                                                              "/dev/log");
    Must(settings_->CreateDefault());
    web_db_ = Must(session::OpenWebDB((dir_ / "web.db").string()));
    sessions_ = Must(session::SessionStore::New(web_db_.get()));
    csrf_ = Must(session::CsrfStore::New(web_db_.get()));
    queue_ = Must(db::OpenSMTPQueueStore((dir_ / "smtp_queue.db").string()));
    metadata_ = Must(
        db::OpenMetadataStore((dir_ / "attachments.db").string(), (dir_ / "messages.db").string()));
    stats_ = Must(db::OpenArchivingStatsStore((dir_ / "stats.db").string()));

    app::Deps deps;
    // Deps carries plain pointers; the fixture's members own the stores and have to outlive the
    // App.
    deps.core = core_.get();
    deps.settings = settings_.get();
    deps.sessions = sessions_.get();
    deps.csrf = csrf_.get();
    deps.smtp_queue = queue_.get();
    deps.metadata = metadata_.get();
    deps.archiving_stats = stats_.get();
    // Small limits let a test go past each one with a message of a few kilobytes or a few dozen
    // fields.
    deps.intake = {.max_message_bytes = 4096, .max_header_fields = 20};
    deps.on_enqueued = [this] { ++woken_; };
    // A fixed clock keeps the expected day, hour and month labels the same on every run.
    deps.now = [] { return kNow; };
    app_ = std::make_unique<app::App>(deps, AllHandlers());
  }

  void TearDown() override {
    // The App goes first because it works on the stores through plain pointers and its callback
    // captures this fixture. The stores themselves close later, when the members are destroyed.
    app_.reset();
    fs::remove_all(dir_);
  }

  // The answer to a call with the token, as JSON (a non-JSON body fails the test).
  json Call(std::string method, std::string target, std::string body = {}) {
    http::Request::Init init;
    init.method = std::move(method);
    init.target = std::move(target);
    init.client_ip = "127.0.0.1";
    init.headers.emplace_back("X-Korvid-API-Token", token_);
    Must(init.body.Append(body));
    http::Request req(std::move(init));
    http::Response res;
    app_->Handle(req, res);
    // Refusals also come back with status 200; the outcome is in the JSON, under `_success` and
    // `_msg`.
    EXPECT_EQ(res.status(), 200) << res.body();
    // With exceptions turned off, a body that is not JSON yields a discarded value, so the check
    // below can print the body.
    auto j = json::parse(res.body(), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << res.body();
    return j;
  }

  // `owner_query` is appended as it stands: it brings its own question mark and percent-encoding,
  // or is empty for a call without an owner.
  json Enqueue(const std::string& owner_query, const std::string& raw) {
    return Call("POST", "/api/email/enqueue" + owner_query, raw);
  }

  // Writes only a metadata row and no message file, which is enough for a duplicate check to find
  // the HUID.
  void Archive(HUID huid) {
    Must(metadata_->NewMessage({.HUIDStr = huid.String(), .Path = "x", .Date = kNow}));
  }

  fs::path dir_;
  std::unique_ptr<db::core::CoreDB> core_;
  std::unique_ptr<settings::FileSettingsStore> settings_;
  // Declared before `sessions_` and `csrf_`, which are built on this database: members are
  // destroyed in reverse order, so it goes after both.
  std::unique_ptr<sqlutils::Database> web_db_;
  std::unique_ptr<session::SessionStore> sessions_;
  std::unique_ptr<session::CsrfStore> csrf_;
  std::unique_ptr<backends::SMTPQueueBackend> queue_;
  std::unique_ptr<backends::MetadataBackend> metadata_;
  std::unique_ptr<backends::ArchivingStatsBackend> stats_;
  std::unique_ptr<app::App> app_;
  std::string token_;
  // Atomic because the racing importers run the handler, and with it the callback, on several
  // threads.
  std::atomic<int> woken_{0};
};

// A duplicate counts as a success for the importer. Tests compare the whole object, so an
// additional or missing key fails too.
const json kDuplicate = {{"_success", true}, {"_is_duplicated", true}, {"_msg", "Duplicate"}};

TEST_F(APITest, VerifyDuplicateAsksTheQueueThenTheArchive) {
  const HUID queued = HUIDFor(Mail("q"), "ann@a.example");
  const HUID archived = HUIDFor(Mail("m"), "ann@a.example");
  // False is the queue's answer for a message it did not hold yet.
  ASSERT_FALSE(Must(queue_->EnqueueMessage(queued, Mail("q"), Mail("q").size())));
  Archive(archived);

  EXPECT_EQ(Call("GET", "/api/email/verify_duplicate/" + queued.String()), kDuplicate);
  EXPECT_EQ(Call("GET", "/api/email/verify_duplicate/" + archived.String()), kDuplicate);
  EXPECT_EQ(Call("GET", "/api/email/verify_duplicate/123456789"),
            json({{"_success", true}, {"_is_duplicated", false}, {"_msg", ""}}));
  // Covers a number that is too small, text that is no number, and 2^64, one more than an unsigned
  // 64-bit integer can hold.
  for (std::string bad : {"99999", "abc", "18446744073709551616"}) {
    EXPECT_EQ(Call("GET", "/api/email/verify_duplicate/" + bad),
              json({{"_success", false}, {"_msg", "INVALID_HUID"}}))
        << bad;
  }
}

TEST_F(APITest, VerifyDuplicatesListsTheQueueBeforeTheArchive) {
  // With nothing to look up, the answer has no `exist_huids` key at all.
  EXPECT_EQ(Call("POST", "/api/email/verify_duplicates", R"({"huids": []})"),
            json({{"_success", true}, {"_msg", ""}}));

  Must(queue_->EnqueueMessage(HUID(200002), "a", 1));
  Must(queue_->EnqueueMessage(HUID(200003), "b", 1));
  Archive(HUID(200001));
  Archive(HUID(200003));
  auto j = Call("POST", "/api/email/verify_duplicates",
                R"({"huids": ["200001", "200002", "200003", "200004"]})");
  // 200003 is in both stores and is listed twice: the queue gives 200002 and 200003, then the
  // archive gives 200001 and 200003. 200004 is in neither and is left out.
  EXPECT_EQ(j,
            json({{"_success", true}, {"exist_huids", {"200002", "200003", "200001", "200003"}}}));

  for (std::string bad : {"", "[1]", R"({"huids": [200001]})", "{"}) {
    j = Call("POST", "/api/email/verify_duplicates", bad);
    // The default is the opposite of the expected value, so an answer without the key fails as
    // well.
    EXPECT_EQ(j.value("_success", true), false) << bad;
    EXPECT_TRUE(j.value("_msg", "").starts_with("failed in parsing form data: ")) << j;
  }
}

TEST_F(APITest, EnqueueTakesOneAddressAsTheOwner) {
  struct Case {
    std::string query;
    std::string owner;  // empty: refused with INVALID_EMAIL
  };
  // Only the first two are accepted: one shows case folding, the other the removal of the
  // "+archive" extension. The rest hold encoded line breaks, two addresses, a display name, an
  // empty value or no parameter.
  const std::vector<Case> cases = {
      {"?owner=Ann@A.example", "ann@a.example"},
      {"?owner=ann%2Barchive@a.example", "ann@a.example"},
      {"?owner=ann@a.example%0D%0ABcc:%20eve@evil.example", ""},
      {"?owner=%0D%0Aann@a.example", ""},
      {"?owner=eve@evil.example%0Aann@a.example", ""},
      {"?owner=ann@a.example,bob@a.example", ""},
      {"?owner=ann@a.example%20bob@a.example", ""},
      {"?owner=Ann%20%3Cann@a.example%3E", ""},
      {"?owner=", ""},
      {"", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Each case needs its own message: both accepted cases resolve to the same owner, so a shared
    // message would make the second a duplicate.
    const std::string raw = Mail("owner-" + std::to_string(n++));
    auto j = Enqueue(c.query, raw);
    if (c.owner.empty()) {
      EXPECT_EQ(j, json({{"_success", false}, {"_msg", "INVALID_EMAIL"}}));
      continue;
    }
    EXPECT_EQ(j, json({{"_success", true}, {"_msg", ""}}));
    // Queued under the HUID the indexer computes for that owner, with the bytes as sent.
    const HUID huid = HUIDFor(raw, c.owner);
    auto rows = Must(queue_->QueryPendingMessages(0, 100));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().HUIDStr, huid.String());
    EXPECT_EQ(rows.back().Owner, c.owner);
    EXPECT_EQ(Must(queue_->GetRawMessage(huid)).value_or(""), raw);
  }
  // Two accepted cases, two rows and two wake-ups; the refusals left neither.
  EXPECT_EQ(queue_->NumQueued(), 2);
  EXPECT_EQ(woken_, 2);
}

TEST_F(APITest, EnqueueRefusalsAndDuplicates) {
  const std::string owner = "?owner=ann@a.example";
  EXPECT_EQ(Enqueue(owner, ""), json({{"_success", false}, {"_msg", "INVALID_FORM_DATA"}}));
  // Above the intake limit: a clear answer and no row.
  auto j = Enqueue(owner, Mail("big", "X-Pad: " + std::string(5000, 'x') + "\r\n"));
  // The message is 153 bytes without the padding field, and the field adds 7 + 5000 + 2 = 5009,
  // which makes 5162.
  EXPECT_EQ(j.value("_msg", ""), "message too large: 5162 bytes, the limit is 4096 bytes") << j;
  // Past the header field limit of SMTP intake.
  std::string fields;
  // Thirty fields on top of the five from Mail exceed the limit of 20, while the message stays far
  // below 4096 bytes, so only the field limit can refuse it.
  for (int i = 0; i < 30; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
  j = Enqueue(owner, Mail("fields", fields));
  EXPECT_EQ(j.value("_msg", ""), "failed in parsing mail headers: TOO_MANY_HEADER_FIELDS") << j;
  j = Enqueue(owner, "no header block at all");
  EXPECT_TRUE(j.value("_msg", "").starts_with("failed in parsing mail headers: ")) << j;
  // The header parse and the queue come before the owner.
  j = Enqueue("", "\r\n");
  EXPECT_TRUE(j.value("_msg", "").starts_with("failed in parsing mail headers: ")) << j;
  EXPECT_EQ(queue_->NumQueued(), 0);

  // Known to the queue, known to the archive, and handed in twice.
  const std::string queued = Mail("queued"), archived = Mail("archived"), twice = Mail("twice");
  // The row's owner differs from the one in the request, yet the message still counts as a
  // duplicate: the HUID decides.
  Must(queue_->EnqueueMessage(HUIDFor(queued, "ann@a.example"), queued, queued.size(),
                              "x@a.example"));
  Archive(HUIDFor(archived, "ann@a.example"));
  EXPECT_EQ(Enqueue(owner, queued), kDuplicate);
  EXPECT_EQ(Enqueue(owner, archived), kDuplicate);
  EXPECT_EQ(Enqueue(owner, twice), json({{"_success", true}, {"_msg", ""}}));
  EXPECT_EQ(Enqueue(owner, twice), kDuplicate);
  // Even without an owner a queued message is refused for its owner, not as a duplicate.
  EXPECT_EQ(Enqueue("", twice), json({{"_success", false}, {"_msg", "INVALID_EMAIL"}}));
  // One row was put in directly and one came from the first hand-in of `twice`. Only the latter
  // went through the handler, hence a single wake-up.
  EXPECT_EQ(queue_->NumQueued(), 2);
  EXPECT_EQ(woken_, 1);
}

TEST_F(APITest, TenImportersOfOneMessageLeaveOneRow) {
  const std::string raw = Mail("race");
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<json> answers(10);
  {
    // The jthreads join when this scope ends, so all the answers are complete before they are
    // counted.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&, i] { answers[i] = Enqueue("?owner=ann@a.example", raw); });
    }
  }
  int queued = 0, duplicates = 0;
  for (const auto& j : answers) {
    if (j == json({{"_success", true}, {"_msg", ""}})) ++queued;
    if (j == kDuplicate) ++duplicates;
  }
  // One plus nine accounts for all ten calls, so no importer got any other answer, such as a
  // database error.
  EXPECT_EQ(queued, 1);
  EXPECT_EQ(duplicates, 9);
  EXPECT_EQ(queue_->NumQueued(), 1);
  EXPECT_EQ(Must(queue_->GetRawMessage(HUIDFor(raw, "ann@a.example"))).value_or(""), raw);
}

// Adds one message of `from` to `to` at `unix` (UTC) to the statistics.
void AddStats(backends::ArchivingStatsBackend& stats, std::int64_t unix, std::string from,
              std::string to) {
  // The sizes add up, 400 archived plus 600 saved being 1000, and the tests look for these values
  // again.
  Must(stats.AddArchivedMessage({.FromEmail = from,
                                 .FromDomain = from.substr(from.find('@') + 1),
                                 .Recipients = {to},
                                 .Date = {.unix_seconds = unix, .utc_offset_seconds = 0}},
                                {.MsgSize = 1000, .MsgArchivedSize = 400, .MsgSavedSize = 600}));
}

TEST_F(APITest, LastDaysAreLabelledInTheTokensZone) {
  constexpr std::int64_t kDay = 86400;
  // 20:00 UTC on 06-08 is 05:00 on 06-09 in Tokyo, so this message appears under label 06-09 with
  // key 20260608.
  AddStats(*stats_, kNow - 2 * kDay, "carol@b.example", "ann@a.example");
  AddStats(*stats_, kNow - 6 * kDay, "carol@b.example", "ann@a.example");
  AddStats(*stats_, kNow - 6 * kDay, "carol@b.example", "bob@a.example");
  AddStats(*stats_, kNow, "ann@c.example", "bob@b.example");

  // Tokyo's calendar for the labels, UTC days for the keys; the domain wins over the mailbox.
  auto j = Call("GET", "/api/archiving_stats/last?domain=a.example&mailbox=bob@b.example&day=7");
  ASSERT_EQ(j.value("_success", false), true) << j;
  const json& data = j["data"];
  EXPECT_EQ(data["t"], json({"06-05", "06-06", "06-07", "06-08", "06-09", "06-10", "06-11"}));
  // Seven days plus the label list `t`.
  EXPECT_EQ(data.size(), 8u);
  EXPECT_EQ(data["06-05"]["time"], 20260604);
  EXPECT_EQ(data["06-05"]["num_received"], 2);
  EXPECT_EQ(data["06-09"]["time"], 20260608);
  EXPECT_EQ(data["06-09"]["num_received"], 1);
  // A day without messages keeps its key but has no counters. The mailbox in the query did receive
  // a message that day, so the missing count shows that the domain was used.
  EXPECT_EQ(data["06-11"], json({{"time", 20260610}}));

  // The mailbox when the domain is no domain; hours and months have their own labels.
  j = Call("GET", "/api/archiving_stats/last?domain=nope&mailbox=Bob@B.example&hour=3");
  // The current hour comes last: 20:00 UTC is 05:00 in Tokyo, and its key 2026061020 stays in UTC.
  EXPECT_EQ(j["data"]["t"], json({"03:00", "04:00", "05:00"})) << j;
  EXPECT_EQ(j["data"]["05:00"]["time"], 2026061020);
  EXPECT_EQ(j["data"]["05:00"]["num_received"], 1);
  // With both counts given, the month wins over the day.
  j = Call("GET", "/api/archiving_stats/last?domain=a.example&month=2&day=5");
  EXPECT_EQ(j["data"]["t"], json({"2026-05", "2026-06"})) << j;
  EXPECT_EQ(j["data"]["2026-06"]["num_received"], 3);

  // Without a count: every yearly record, under its key.
  j = Call("GET", "/api/archiving_stats/last?domain=a.example");
  EXPECT_EQ(j["data"]["t"], json({"2026"})) << j;
  EXPECT_EQ(j["data"]["2026"]["num_received"], 3);

  EXPECT_EQ(Call("GET", "/api/archiving_stats/last?domain=a&mailbox=a@b@c.example&day=7"),
            json({{"_success", false}, {"_msg", "INVALID_ACCOUNT"}}));
  for (std::string bad : {"day=x", "hour=1.5", "month=10001"}) {
    EXPECT_EQ(Call("GET", "/api/archiving_stats/last?domain=a.example&" + bad),
              json({{"_success", false}, {"_msg", "INVALID_PARAM"}}))
        << bad;
  }

  // A zone that cannot be resolved has to end in an error, not in labels of some other zone. This
  // comes last because it changes the account behind the token.
  auto account = Must(core_->AccountProfile("importer"));
  account.Timezone = "Mars/Olympus";
  Must(core_->AccountUpdateProfile("importer", account));
  EXPECT_EQ(Call("GET", "/api/archiving_stats/last?domain=a.example&day=7"),
            json({{"_success", false}, {"_msg", "INTERNAL_SERVER_ERROR"}}));
}

TEST_F(APITest, GlobalAndPerAccountStatistics) {
  AddStats(*stats_, kNow, "carol@b.example", "ann@a.example");
  auto j = Call("GET", "/api/archiving_stats/global");
  EXPECT_EQ(j["data"]["msgs"], 1) << j;
  EXPECT_EQ(j["data"]["msg_saved_size"], 600);
  EXPECT_EQ(j["data"].size(), 8u);

  // The yearly record comes first although the query names it last, and 20260609, a day without
  // messages, yields no entry.
  j = Call("GET", "/api/archiving_stats?account=A.example&day=20260610&day=20260609&year=2026");
  ASSERT_EQ(j["data"].size(), 2u) << j;
  EXPECT_EQ(j["data"][0]["time"], 2026);
  EXPECT_EQ(j["data"][1]["time"], 20260610);
  EXPECT_EQ(j["data"][1]["num_received"], 1);
  EXPECT_EQ(j["data"][1]["msg_size"], 1000);
  // All-time sums carry no period key.
  j = Call("GET", "/api/archiving_stats?account=ann@a.example");
  ASSERT_EQ(j["data"].size(), 1u) << j;
  EXPECT_FALSE(j["data"][0].contains("time"));

  EXPECT_EQ(Call("GET", "/api/archiving_stats?account=a.example&day=2026-06-10"),
            json({{"_success", false}, {"_msg", "INVALID_PARAM"}}));
  EXPECT_EQ(Call("GET", "/api/archiving_stats?day=20260610"),
            json({{"_success", false}, {"_msg", "DOMAIN_OR_MAILBOX_IS_REQUIRED"}}));
}

}  // namespace
}  // namespace korvid::web::handlers
