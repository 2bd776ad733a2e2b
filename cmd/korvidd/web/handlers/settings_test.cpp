// The storage, full-text index and end-user sign-in sections of the settings page through the
// whole application, signed in as an administrator, with real stores and a real index on
// temporary files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/korvidd/web/app/app.h"
#include "cmd/korvidd/web/engine/functions.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "cmd/korvidd/web/session/webdb.h"
#include "cmd/korvidd/web/storage_switch.h"
#include "cmd/korvidd/web/templates.h"
#include "internal/db/core/core.h"
#include "internal/db/fts_queue/fts_queue.h"
#include "internal/fts/index/instance.h"
#include "internal/storage/localfs/localfs.h"

namespace korvid::web::handlers {
namespace {

namespace fs = std::filesystem;

// Drives the settings pages through app::App and checks both what each form is answered with and
// what it leaves behind. SetUp opens the stores, index and router in a temporary directory, saves
// an administrator's session and builds the app over plain pointers to them, so the fixture's
// members have to outlive the app. A test posts with Post, which goes through Do into App::Handle
// and returns the message code from the redirect. It then reads the settings store, the core store
// or the index directly. Storage forms reach a recording switch unless the test swaps in the real
// one with UseSwitch.
template <typename T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}
// The overload for calls that give no value. Throwing stops SetUp or the test at the failed step,
// also from helpers such as Do that return a value, where a gtest ASSERT cannot be used.
void Must(Status s) {
  if (!s) throw std::runtime_error(s.error().message());
}

// Records what the section asks of the storage, answering with `check` and `use`.
class RecordingSwitch final : public app::StorageSwitch {
 public:
  // The settings are recorded before the answer is given, so a call that is told to fail still
  // shows up in `checked`.
  Status CheckS3(const settings::Settings& s) override {
    checked.push_back(s);
    return check;
  }
  Status UseS3(const settings::Settings& s) override {
    used_s3.push_back(s);
    return use;
  }
  // This call has no result to fail with, so counting it is enough.
  void UseLocal() override { ++used_local; }

  // Both answers start as success; a test overwrites one of them to make that step fail.
  Status check = Ok();
  Status use = Ok();
  // One copy for each call, in call order: index 1 holds what the second S3 form asked for.
  std::vector<settings::Settings> checked, used_s3;
  int used_local = 0;
};

// A loopback port nobody listens on (free a moment ago).
int ClosedPort() {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero in the cleared address, which makes bind pick a free one; getsockname then
  // reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads the buffer's size from `len` and writes the address's size back, so it has
  // to be set beforehand.
  socklen_t len = sizeof addr;
  ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(sock);
  // The port is held in network byte order and has to be turned round before it goes into a URL as
  // text.
  return ntohs(addr.sin_port);
}

// What Do keeps of a response. `location` is empty when the response has no Location header.
struct Answer {
  int status = 0;
  std::string location;
  std::string body;
};

class SettingsSectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time in directories of
    // their own.
    dir_ = fs::path(::testing::TempDir()) /
           ("settings_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An aborted run may have left a directory of the same name; its databases would give the test
    // a wrong starting state.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db::core::CoreOptions co;
    co.db_path = (dir_ / "settings.db").string();
    co.initial_admin_password_file = (dir_ / "initial_admin_password").string();
    core_ = Must(db::core::OpenCoreStore(co));
    settings_ = std::make_unique<settings::FileSettingsStore>((dir_ / "settings.json").string(),
                                                              "/dev/log");
    // The defaults must exist before a test calls Stored, which throws when the settings cannot be
    // read.
    Must(settings_->CreateDefault());
    web_db_ = Must(session::OpenWebDB((dir_ / "web.db").string()));
    sessions_ = Must(session::SessionStore::New(web_db_.get()));
    csrf_ = Must(session::CsrfStore::New(web_db_.get()));
    engine_ = Must(engine::Engine::Create(engine::FromEmbedded(EmbeddedTemplates(), ".html"),
                                          engine::KorvidRegistry({})));
    fts_queue_ = Must(db::OpenFTSDocQueueStore((dir_ / "fts_doc_queue.db").string()));
    // The index is built over the core store and the queue, so both must be open by now.
    index_ = Must(fts::index::InitInstance({(dir_ / "fts").string()}, *core_, *fts_queue_));
    // The router starts on the local disk, the state RealSwitchRefusesWhatItCannotReach expects to
    // find unchanged after its refused switches.
    router_ = std::make_unique<storage::Router>(
        std::make_shared<storage::localfs::LocalFS>((dir_ / "archive").string()));
    real_switch_ = NewStorageSwitch(*router_, {.archive_dir = (dir_ / "archive").string(),
                                               .timeout = std::chrono::seconds(5),
                                               .check_timeout = std::chrono::seconds(5)});
    // Has to come after the stores and the index, since it copies their plain pointers into the
    // app's dependencies.
    UseSwitch(&recorder_);

    // Loading without a session id yields a record to fill in. Once it is marked as a logged-in
    // administrator and saved, its id in the cookie is all the requests need to be signed in.
    auto loaded = Must(sessions_->Load(std::nullopt));
    loaded.record.Username = "admin";
    loaded.record.IsAdmin = loaded.record.IsLogged = true;
    Must(sessions_->Save(loaded));
    cookie_ = "session_id=" + loaded.id;
    // The same token goes into the cookie here and into the header and the form field in Do.
    csrf_token_ = Must(csrf_->TokenFor(std::nullopt));
    cookie_ += "; csrf_token=" + csrf_token_;
  }

  // The app goes first because it holds plain pointers to the other members, then the index, which
  // was built over the core store and the queue.
  void TearDown() override {
    app_.reset();
    index_.reset();
    fs::remove_all(dir_);
  }

  // Builds a new app over the same stores, so the session, the token and all stored settings carry
  // over when a test changes the switch. `storage` may be null, which stands for a process without
  // a storage switch.
  void UseSwitch(app::StorageSwitch* storage) {
    app::Deps deps;
    deps.core = core_.get();
    deps.settings = settings_.get();
    deps.engine = engine_.get();
    deps.sessions = sessions_.get();
    deps.csrf = csrf_.get();
    // One index instance fills both roles, so a language change and a search in the app act on the
    // same object.
    deps.searcher = index_.get();
    deps.index = index_.get();
    deps.storage = storage;
    app_ = std::make_unique<app::App>(deps, AllHandlers());
  }

  // Sends one request through the whole app and returns its answer. `form` is the already
  // percent-encoded body without the token.
  Answer Do(std::string method, std::string target, std::string form = {}) {
    http::Request::Init init;
    init.method = std::move(method);
    init.target = std::move(target);
    init.client_ip = "127.0.0.1";
    init.headers.emplace_back("Cookie", cookie_);
    // As htmx sends it: the token also in the header, so a body that is no form still gets
    // to the handler.
    init.headers.emplace_back("HX-Request", "true");
    init.headers.emplace_back("X-CSRF-Token", csrf_token_);
    if (init.method == "POST") {
      init.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      // The token is joined on as a further field: "language=de" becomes
      // "language=de&csrf_token=...", and an empty form becomes the token alone, without a leading
      // '&'.
      form += (form.empty() ? "" : "&") + ("csrf_token=" + csrf_token_);
    }
    // The body has to be filled before `init` is moved into the request.
    Must(init.body.Append(form));
    http::Request req(std::move(init));
    http::Response res;
    app_->Handle(req, res);
    return {res.status(), std::string(res.Header("Location").value_or("")), res.body()};
  }

  // The message code a section's form was answered with (a 303 to the section).
  std::string Post(std::string_view section, std::string form) {
    // For a Location of "/settings/ssr/storage?msg=UPDATED" the result is "UPDATED". With another
    // Location the whole of it is returned, so the caller's comparison fails too and shows where
    // the redirect went.
    Answer a = Do("POST", std::string(section), std::move(form));
    EXPECT_EQ(a.status, 303) << a.body;
    const std::string prefix = std::string(section) + "?msg=";
    EXPECT_TRUE(a.location.starts_with(prefix)) << a.location;
    return a.location.starts_with(prefix) ? a.location.substr(prefix.size()) : a.location;
  }

  settings::Settings Stored() { return Must(settings_->Get()); }

  // Members are destroyed in reverse order of declaration, so each one stands after those it
  // points into: the session stores after web_db_, the index after core_ and fts_queue_, the real
  // switch after router_, and the app after them all.
  fs::path dir_;
  std::unique_ptr<db::core::CoreDB> core_;
  std::unique_ptr<settings::FileSettingsStore> settings_;
  std::unique_ptr<sqlutils::Database> web_db_;
  std::unique_ptr<session::SessionStore> sessions_;
  std::unique_ptr<session::CsrfStore> csrf_;
  std::unique_ptr<const engine::Engine> engine_;
  std::unique_ptr<backends::FTSDocQueueBackend> fts_queue_;
  std::unique_ptr<fts::index::Instance> index_;
  std::unique_ptr<storage::Router> router_;
  std::unique_ptr<app::StorageSwitch> real_switch_;
  RecordingSwitch recorder_;
  std::unique_ptr<app::App> app_;
  std::string cookie_, csrf_token_;
};

constexpr std::string_view kStorage = "/settings/ssr/storage";
const std::string kS3Form =
    "storage_type=s3&s3_endpoint=http%3A%2F%2F127.0.0.1%3A4568&s3_region=us-east-1"
    "&s3_access_key=AKID&s3_bucket=mail";

TEST_F(SettingsSectionsTest, StorageFormIsCheckedBeforeAnythingChanges) {
  // Each form breaks one rule. "%zz" is no valid escape, so the whole body is refused before the
  // storage type matters. The type is compared with case, so "S3" is unknown. A secret of two
  // encoded spaces counts as empty once trimmed, and the form after it lacks the bucket.
  struct Case {
    std::string form;
    std::string code;
  } cases[] = {
      {"", "INVALID_STORAGE_TYPE"},
      {"storage_type=s3&s3_endpoint=%zz", "INVALID_FORM_DATA"},
      {"storage_type=S3", "INVALID_STORAGE_TYPE"},
      {"storage_type=ftp", "INVALID_STORAGE_TYPE"},
      // No secret key stored, none given.
      {kS3Form, "INVALID_S3_SETTING"},
      {kS3Form + "&s3_secret_key=%20%20", "INVALID_S3_SETTING"},
      {"storage_type=s3&s3_endpoint=http%3A%2F%2Fh&s3_region=r&s3_access_key=a&s3_secret_key=s",
       "INVALID_S3_SETTING"},
      {"storage_type=s3&s3_endpoint=s3.example.com&s3_region=r&s3_access_key=a&s3_bucket=b"
       "&s3_secret_key=s",
       "INVALID_HTTP_URL_PREFIX"},
      {"storage_type=s3&s3_endpoint=ftp%3A%2F%2Fs3.example.com&s3_region=r&s3_access_key=a"
       "&s3_bucket=b&s3_secret_key=s",
       "INVALID_HTTP_URL_PREFIX"},
  };
  const settings::Settings before = Stored();
  for (const auto& c : cases) {
    EXPECT_EQ(Post(kStorage, c.form), c.code) << c.form;
  }
  EXPECT_EQ(Stored(), before);
  // The form is refused before the switch hears of it, so a bad form never causes a connection to
  // the store.
  EXPECT_TRUE(recorder_.checked.empty());
  EXPECT_TRUE(recorder_.used_s3.empty());
  EXPECT_EQ(recorder_.used_local, 0);
}

TEST_F(SettingsSectionsTest, SwitchToS3AndBackKeepsTheSecretAndNeverShowsIt) {
  // Upper-case scheme passes; the values are stored trimmed.
  EXPECT_EQ(Post(kStorage,
                 "storage_type=s3&s3_endpoint=HTTP%3A%2F%2F127.0.0.1%3A4568%20&s3_region=us-east-1"
                 "&s3_access_key=AKID&s3_bucket=mail&s3_secret_key=first-secret"),
            "UPDATED");
  // An ASSERT, because the next line indexes into the vector.
  ASSERT_EQ(recorder_.used_s3.size(), 1u);
  EXPECT_EQ(recorder_.used_s3[0].s3_secret_key, "first-secret");
  settings::Settings s = Stored();
  EXPECT_EQ(s.storage_type, "s3");
  // The encoded space at the end is gone, while the scheme keeps the case it was typed in.
  EXPECT_EQ(s.s3_endpoint, "HTTP://127.0.0.1:4568");
  EXPECT_EQ(s.s3_secret_key, "first-secret");

  // An empty secret field keeps the stored key, for the check and for the client.
  EXPECT_EQ(Post(kStorage, kS3Form + "&s3_secret_key="), "UPDATED");
  // Both posts were checked, so leaving the secret field empty does not skip the check.
  ASSERT_EQ(recorder_.checked.size(), 2u);
  EXPECT_EQ(recorder_.checked[1].s3_secret_key, "first-secret");
  EXPECT_EQ(recorder_.used_s3[1].s3_secret_key, "first-secret");
  EXPECT_EQ(Stored().s3_secret_key, "first-secret");

  // The whole section and the S3 fragment both show the fields, so both must hide the key: they
  // say that one is stored and leave the password field empty. The endpoint is now the lower-case
  // one from kS3Form, which replaced the first.
  for (std::string page : {"/settings/ssr/storage", "/settings/ssr/storage/s3"}) {
    Answer a = Do("GET", page);
    EXPECT_EQ(a.status, 200) << page;
    EXPECT_EQ(a.body.find("first-secret"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("A secret key is stored."), std::string::npos) << page;
    EXPECT_NE(a.body.find("value=\"http://127.0.0.1:4568\""), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("name=\"s3_secret_key\" type=\"password\" value=\"\""), std::string::npos)
        << a.body;
  }

  // Back to local disk: the S3 settings stay, for reading what was stored there.
  EXPECT_EQ(Post(kStorage, "storage_type=local&s3_secret_key=ignored"), "UPDATED");
  EXPECT_EQ(recorder_.used_local, 1);
  s = Stored();
  EXPECT_EQ(s.storage_type, "local");
  // A secret sent along with the local type is ignored and does not overwrite the stored one.
  EXPECT_EQ(s.s3_secret_key, "first-secret");
  EXPECT_NE(Do("GET", "/settings/ssr/storage?msg=UPDATED").body.find("Updated."),
            std::string::npos);
}

TEST_F(SettingsSectionsTest, AStoreThatFailsTheCheckOrTheSwitchChangesNothing) {
  const settings::Settings before = Stored();
  // With the check failing, the flow must end before UseS3, and the check's own code reaches the
  // user.
  recorder_.check = Fail("STORAGE_UNREACHABLE");
  EXPECT_EQ(Post(kStorage, kS3Form + "&s3_secret_key=k"), "STORAGE_UNREACHABLE");
  EXPECT_EQ(Stored(), before);
  EXPECT_TRUE(recorder_.used_s3.empty());
  EXPECT_NE(Do("GET", "/settings/ssr/storage?msg=STORAGE_UNREACHABLE")
                .body.find("the storage was not switched"),
            std::string::npos);

  // Now the check passes and the switch itself fails. "no client" is no code the page has a text
  // for, so the user gets the general error.
  recorder_.check = Ok();
  recorder_.use = Fail("no client");
  EXPECT_EQ(Post(kStorage, kS3Form + "&s3_secret_key=k"), "INTERNAL_SERVER_ERROR");
  EXPECT_EQ(Stored(), before) << "the stored settings say what the process uses";
}

// The real switch over a router: a store nobody answers for is refused, and so are settings
// that cannot name one; new blobs keep going to the local disk.
TEST_F(SettingsSectionsTest, RealSwitchRefusesWhatItCannotReach) {
  UseSwitch(real_switch_.get());
  // Nobody listens on the port, so the check fails for want of an answer and not because of the
  // form.
  const std::string endpoint = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(ClosedPort());
  EXPECT_EQ(Post(kStorage, "storage_type=s3&s3_endpoint=" + endpoint +
                               "&s3_region=us-east-1&s3_access_key=a&s3_secret_key=s&s3_bucket=b"),
            "STORAGE_UNREACHABLE");
  // The bucket decodes to "a/b", which cannot be a bucket name, so the settings are blamed and not
  // the connection.
  EXPECT_EQ(
      Post(kStorage, "storage_type=s3&s3_endpoint=" + endpoint +
                         "&s3_region=us-east-1&s3_access_key=a&s3_secret_key=s&s3_bucket=a%2Fb"),
      "INVALID_S3_SETTING");
  EXPECT_EQ(Stored().storage_type, "local");
  EXPECT_EQ(router_->Active(), storage::Kind::kLocal);

  // Without a switch even the local type, which needs no further field, cannot be carried out.
  UseSwitch(nullptr);
  EXPECT_EQ(Post(kStorage, "storage_type=local"), "INTERNAL_SERVER_ERROR");
}

constexpr std::string_view kAnalyzer = "/settings/ssr/analyzer";

TEST_F(SettingsSectionsTest, LanguageChangeStartsReindexingAndTheSectionFollowsIt) {
  // A new index uses the language code "en", which the form offers under the value "standard".
  Answer a = Do("GET", std::string(kAnalyzer));
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("<option value=\"standard\" selected>Standard</option>"), std::string::npos)
      << a.body;
  EXPECT_NE(a.body.find("<option value=\"de\">German / Deutsch</option>"), std::string::npos);
  EXPECT_EQ(a.body.find("hx-trigger=\"every"), std::string::npos) << "nothing to follow";

  // Five documents with the ids 200001 to 200005 go straight into the index, so that the language
  // change has something to index again.
  fts::DocMap docs;
  for (int i = 0; i < 5; ++i) {
    docs[std::to_string(200001 + i)] =
        nlohmann::json{{"ID", std::to_string(200001 + i)}, {"Headers", {{"Subject", "Häuser"}}}};
  }
  ASSERT_TRUE(index_->BatchUpdate(docs));

  // "en" is the index's own code and not a value of the form, so it is refused like an unknown
  // language. "DE" fails because case counts.
  for (std::string bad : {"", "language=", "language=en", "language=klingon", "language=DE"}) {
    EXPECT_EQ(Post(kAnalyzer, bad), "INVALID_FORM_DATA") << bad;
  }
  EXPECT_EQ(index_->LanguageCode(), "en");

  EXPECT_EQ(Post(kAnalyzer, "language=de"), "UPDATED");
  EXPECT_EQ(index_->LanguageCode(), "de");
  // The old documents are put back in the queue apart from the request; without this wait the page
  // could show a count below five.
  index_->WaitForReenqueue();
  // The old documents wait in the queue: the section polls itself and says so.
  a = Do("GET", std::string(kAnalyzer));
  EXPECT_NE(a.body.find("<option value=\"de\" selected>"), std::string::npos);
  EXPECT_NE(a.body.find("hx-trigger=\"every 3s\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("data-kv-number-text=\"5\""), std::string::npos) << a.body;

  // From here the test does the indexer's work by hand: it takes the queued documents, indexes
  // them and removes them from the queue.
  auto rows = Must(fts_queue_->QueryPendingFTSDocs(0));
  ASSERT_EQ(rows.size(), 5u);
  std::vector<std::int64_t> ids;
  docs.clear();
  for (const auto& r : rows) {
    docs[r.HUIDStr] = nlohmann::json::parse(r.Doc);
    // Dequeue goes by the queue's row id, whereas the index is keyed by HUIDStr.
    ids.push_back(r.ID);
  }
  ASSERT_TRUE(index_->BatchUpdate(docs));
  ASSERT_TRUE(fts_queue_->Dequeue(ids));
  a = Do("GET", std::string(kAnalyzer));
  // With the queue empty the section is rendered without its trigger, which ends the polling.
  EXPECT_EQ(a.body.find("hx-trigger=\"every"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("Every archived message is indexed with this language."),
            std::string::npos);
}

constexpr std::string_view kUserAuth = "/settings/ssr/user_auth_config";

TEST_F(SettingsSectionsTest, UserAuthFormIsCheckedAndCompleted) {
  // ReadForm refuses the numbers: 70000 is above 65535, -1 is below zero, "abc" is no number and
  // 100000 is above the 300 seconds allowed. It also refuses hosts with a space or a ':'. An empty
  // host passes there and is refused by ResetUserAuthConfig.
  struct Case {
    std::string form;
    std::string code;
  } refused[] = {
      {"auth_method=activesync&activesync_endpoint=ftp%3A%2F%2Fmail.example.com",
       "INVALID_ACTIVESYNC_ENDPOINT"},
      {"auth_method=activesync&activesync_endpoint=https%3A%2F%2Fmail.example.com%2Fews",
       "INVALID_ACTIVESYNC_ENDPOINT"},
      {"auth_method=imap", "INVALID_SERVER_ADDRESS"},
      {"auth_method=pop3&pop3_server=", "INVALID_SERVER_ADDRESS"},
      {"auth_method=imap&imap_server=imap.example.com%20evil", "INVALID_SERVER_ADDRESS"},
      {"auth_method=imap&imap_server=imap.example.com%3A143", "INVALID_SERVER_ADDRESS"},
      {"auth_method=imap&imap_server=imap.example.com&imap_port=70000", "INVALID_FORM_DATA"},
      {"auth_method=imap&imap_server=imap.example.com&imap_port=-1", "INVALID_FORM_DATA"},
      {"auth_method=pop3&pop3_server=pop.example.com&pop3_timeout=abc", "INVALID_FORM_DATA"},
      {"auth_method=pop3&pop3_server=pop.example.com&pop3_timeout=100000", "INVALID_FORM_DATA"},
      {"auth_method=telnet", "INVALID_AUTH_METHOD"},
      {"auth_method=imap&imap_server=%zz", "INVALID_FORM_DATA"},
      {"auth_method=IMAP&imap_server=imap.example.com", "INVALID_AUTH_METHOD"},
  };
  const UserAuthConfig before = Must(core_->GetUserAuthConfig());
  for (const auto& c : refused) EXPECT_EQ(Post(kUserAuth, c.form), c.code) << c.form;
  EXPECT_EQ(Must(core_->GetUserAuthConfig()), before);

  EXPECT_EQ(Post(kUserAuth,
                 "auth_method=imap&imap_server=%20imap.example.com%20&imap_use_ssl=ON"
                 "&imap_not_verify_cert=yes"),
            "UPDATED");
  UserAuthConfig c = Must(core_->GetUserAuthConfig());
  EXPECT_EQ(c.AuthMethod, "imap");
  EXPECT_EQ(c.IMAPServer, "imap.example.com");
  // The form named neither port nor timeout, so ReadForm passes on 0 for both and the store fills
  // them in: 993, the port of IMAP over SSL, and 10 seconds.
  EXPECT_EQ(c.IMAPPort, 993u);
  EXPECT_EQ(c.IMAPTimeout, 10);
  // "ON" ticks the box because the comparison ignores case.
  EXPECT_TRUE(c.IMAPUseSSL);
  EXPECT_FALSE(c.IMAPUseTLS);
  EXPECT_FALSE(c.IMAPNotVerifyCert) << "only \"on\" ticks a box";

  EXPECT_EQ(Post(kUserAuth,
                 "auth_method=pop3&pop3_server=127.0.0.1&pop3_port=1110"
                 "&pop3_use_tls=on&pop3_timeout=5"),
            "UPDATED");
  c = Must(core_->GetUserAuthConfig());
  EXPECT_EQ(c.AuthMethod, "pop3");
  EXPECT_EQ(c.POP3Server, "127.0.0.1");
  // Values that were given are kept and not replaced by the method's defaults.
  EXPECT_EQ(c.POP3Port, 1110);
  EXPECT_EQ(c.POP3Timeout, 5);
  EXPECT_TRUE(c.POP3UseTLS);

  // The section shows the stored method with its fields; each method's fields stand alone.
  Answer a = Do("GET", std::string(kUserAuth));
  EXPECT_NE(a.body.find("<option value=\"pop3\" data-kv-fragment=\"/settings/ssr/user_auth_pop3\""
                        " selected>"),
            std::string::npos)
      << a.body;
  EXPECT_NE(a.body.find("value=\"1110\""), std::string::npos);
  // POP3 is stored at this point, yet the other methods' fragments must still render, since the
  // page fetches them when the choice changes.
  a = Do("GET", "/settings/ssr/user_auth_imap");
  EXPECT_NE(a.body.find("name=\"imap_server\""), std::string::npos) << a.body;
  a = Do("GET", "/settings/ssr/user_auth_activesync");
  EXPECT_NE(a.body.find("name=\"activesync_endpoint\""), std::string::npos) << a.body;
  a = Do("GET", std::string(kUserAuth) + "?msg=INVALID_ACTIVESYNC_ENDPOINT");
  EXPECT_NE(a.body.find("Invalid ActiveSync endpoint."), std::string::npos);
}

}  // namespace
}  // namespace korvid::web::handlers
