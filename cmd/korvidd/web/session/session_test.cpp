/*
 * Checks session persistence against a real SQLite file and a clock moved by hand, so expiry and
 * renewal are tested without waiting. The usual path is to save a record under a new id with
 * Stored(), move time with Advance(), then call Load() and look at `fresh`, which tells whether
 * the cookie was refused. Some tests open a second key-value store on the same table to plant raw
 * bytes or purge rows behind the session store. The closing tests need no database: they cover the
 * per-request defaults and what a template can read from a session.
 */
#include "cmd/korvidd/web/session/session.h"

#include <memory>

#include "cmd/korvidd/web/engine/engine.h"
#include "cmd/korvidd/web/i18n/i18n.h"
#include "cmd/korvidd/web/session/web_db_fixture.h"

namespace korvid::web::session {
namespace {

// Sets fields to values a default Session does not have, so one lost in encoding shows up as an
// inequality. Fields that are filled per request are left out on purpose.
Session FullRecord() {
  Session s;
  s.UsingDefaultPassword = true;
  s.IsLogged = true;
  s.Username = "ann@example.com";
  s.Language = "en_US";
  s.TimeFormat = "yyyy-mm-dd HH:MM:SS";
  s.Timezone = "Europe/Paris";
  s.IsAdmin = true;
  s.IsAuditor = true;
  s.IsEndUser = true;
  // The explicit length is needed because a plain literal would end at the NUL after "Salted__".
  // The 15 bytes are 14 written ones plus the literal's own terminator; among them are bytes that
  // are not valid UTF-8 and a quote, which cannot go into a JSON string unencoded.
  s.EncIMAPPassword = std::string("Salted__\0\xff\x80 \"}", 15);
  s.OtpEnabled = true;
  s.OtpSecret = "JBFHX9CSUMMI2IFV";
  return s;
}

class SessionStoreTest : public WebDBTest {
 protected:
  void SetUp() override {
    WebDBTest::SetUp();
    auto store = SessionStore::New(db_.get(), clock());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
  }
  void TearDown() override {
    // The store was given a raw pointer to the database, so it has to go before the base class
    // closes db_.
    store_.reset();
    WebDBTest::TearDown();
  }
  // A store error is recorded as a test failure and yields a default Loaded, so callers can read
  // the result without checking it.
  SessionStore::Loaded Load(std::optional<std::string_view> cookie) {
    auto loaded = store_->Load(cookie);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded.value_or(SessionStore::Loaded{});
  }
  // A stored session holding `record`; returns its id.
  std::string Stored(const Session& record) {
    // Loading without a cookie is the way to get a new valid id; the row appears with the Save.
    auto s = Load(std::nullopt);
    s.record = record;
    EXPECT_TRUE(store_->Save(s));
    return s.id;
  }

  std::unique_ptr<SessionStore> store_;
};

TEST_F(SessionStoreTest, RoundTripsTheRecordButNotThePerRequestFields) {
  Session record = FullRecord();
  record.Message = "LOGIN_REQUIRED";
  record.CsrfToken = "token";
  record.IP = "192.0.2.1";
  record.CurrentVersion = "v0";
  const std::string id = Stored(record);

  auto loaded = Load(id);
  EXPECT_FALSE(loaded.fresh);
  EXPECT_EQ(loaded.id, id);
  EXPECT_EQ(loaded.record, FullRecord());
}

TEST_F(SessionStoreTest, UnusableCookiesGiveAFreshSessionWithANewId) {
  const std::string known = Stored(FullRecord());
  const std::string expired = Stored(FullRecord());
  Advance(1);
  ASSERT_TRUE(store_->Save({known, false, FullRecord()}));  // renewed; `expired` is not
  // With a lifetime of L seconds the clock now stands at 1 + (L - 1) = L. `expired`, saved at 0,
  // is exactly L old and gone, while `known`, saved again at 1, is L - 1 old and still valid.
  Advance(kSessionLifetime.count() - 1);

  struct Case {
    std::string name;
    std::optional<std::string> cookie;
  };
  const Case cases[] = {
      {"no cookie", std::nullopt},
      {"empty", ""},
      {"not a uuid", "session-of-someone-else"},
      {"upper-case uuid", "3F2504E0-4F89-41D3-9A0C-0305E82C3301"},
      {"unknown uuid", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"},  // planted: never adopted
      {"expired", expired},
  };
  for (const Case& c : cases) {
    auto s = Load(c.cookie);
    EXPECT_TRUE(s.fresh) << c.name;
    EXPECT_TRUE(IsSessionId(s.id)) << c.name;
    // Both sides are optionals, so the "no cookie" case compares an id with nullopt and needs no
    // branch of its own.
    EXPECT_NE(std::optional<std::string>(s.id), c.cookie) << c.name;
    EXPECT_EQ(s.record, Session{}) << c.name;
  }
  EXPECT_NE(Load(std::nullopt).id, Load(std::nullopt).id);
  EXPECT_FALSE(Load(known).fresh);
}

TEST_F(SessionStoreTest, ExpiryIsAnHourAfterTheLastSave) {
  const std::string id = Stored(FullRecord());
  for (int i = 0; i < 3; ++i) {
    Advance(kSessionLifetime.count() - 1);
    auto s = Load(id);
    ASSERT_FALSE(s.fresh) << i;
    ASSERT_TRUE(store_->Save(s));  // every request saves: the hour slides
  }
  // The end is exclusive: a session L - 1 seconds old loaded in the loop, one exactly L seconds
  // old does not.
  Advance(kSessionLifetime.count());
  auto s = Load(id);
  EXPECT_TRUE(s.fresh);
  EXPECT_FALSE(s.record.IsLogged);
}

TEST_F(SessionStoreTest, ASessionInUseIsRenewedOncePerInterval) {
  const std::string id = Stored(FullRecord());
  EXPECT_FALSE(store_->NeedsRenewal(Load(id)));
  Advance(kRenewalInterval.count() - 1);
  EXPECT_FALSE(store_->NeedsRenewal(Load(id)));
  // Renewal falls due at exactly the interval, not one second before. The Save below restarts the
  // count from the present time.
  Advance(1);
  auto s = Load(id);
  EXPECT_TRUE(store_->NeedsRenewal(s));
  ASSERT_TRUE(store_->Save(s));
  EXPECT_FALSE(store_->NeedsRenewal(Load(id)));
  // A session that has never been stored is due at once, otherwise its first save would be
  // skipped.
  EXPECT_TRUE(store_->NeedsRenewal(Load(std::nullopt)));
}

TEST_F(SessionStoreTest, UnreadableRecordsReadAsLoggedOut) {
  auto kv = KVStore::New(db_.get(), {.table = std::string(kSessionTable)}, clock());
  ASSERT_TRUE(kv);
  const std::string good = EncodeSessionData(FullRecord());
  const char* cases[] = {
      "not json",
      "[1, 2]",
      R"({"korvid_session_storage": {"IsLogged": true}})",  // no version
      R"({"version": 2, "korvid_session_storage": {"IsLogged": true}})",
      R"({"version": 1, "korvid_session_storage": {"IsLogged": "yes"}})",
      R"({"version": 1, "korvid_session_storage": {"IsLogged": true, "EncIMAPPassword": "!!"}})",
      R"({"version": 1, "korvid_session_storage": [true]})",
  };
  for (const char* bytes : cases) {
    auto loaded = Load(std::nullopt);
    // Writes past the session store's encoder, under an id the store itself issued, so that only
    // the bytes can be the reason for refusal.
    ASSERT_TRUE((*kv)->Set(loaded.id, bytes, kSessionLifetime));
    auto s = Load(loaded.id);
    EXPECT_TRUE(s.fresh) << bytes;
    EXPECT_FALSE(s.record.IsLogged) << bytes;
    // The "x" keeps a failed read apart from a missing key: an error would give "x" and fail the
    // comparison.
    EXPECT_EQ((*kv)->Get(loaded.id).value_or("x"), std::nullopt) << bytes;  // dropped
  }
  // A record written before a field existed keeps that field's default.
  auto old = Load(std::nullopt);
  ASSERT_TRUE((*kv)->Set(old.id, R"({"version": 1, "korvid_session_storage": {"IsLogged": true}})",
                         kSessionLifetime));
  auto s = Load(old.id);
  EXPECT_FALSE(s.fresh);
  EXPECT_TRUE(s.record.IsLogged);
  EXPECT_TRUE(s.record.Language.empty());
}

TEST_F(SessionStoreTest, RegenerateAndDestroyLeaveNoWayBack) {
  const std::string before_login = Stored(Session{});
  auto s = Load(before_login);
  // Regenerate changes `s` in place, so the caller goes on with the same object and saves the
  // signed-in record under the new id.
  auto new_id = store_->Regenerate(s);
  ASSERT_TRUE(new_id);
  EXPECT_NE(*new_id, before_login);
  EXPECT_EQ(s.id, *new_id);
  EXPECT_TRUE(s.fresh);
  s.record = FullRecord();
  ASSERT_TRUE(store_->Save(s));

  EXPECT_TRUE(Load(before_login).fresh);  // the pre-login id names nothing now
  EXPECT_EQ(Load(*new_id).record, FullRecord());

  ASSERT_TRUE(store_->Destroy(*new_id));
  EXPECT_TRUE(Load(*new_id).fresh);
  // Destroying an id that is already gone or malformed counts as success, whereas saving under a
  // malformed id is an error.
  EXPECT_TRUE(store_->Destroy(*new_id));
  EXPECT_TRUE(store_->Destroy("not an id"));
  EXPECT_FALSE(store_->Save({"not an id", false, Session{}}));
  // The loads of unknown ids above left no rows either: loading alone stores nothing.
  EXPECT_EQ(Count("sessions"), 0);
}

TEST_F(SessionStoreTest, DestroyUserEndsEverySessionOfOneUser) {
  auto of = [&](std::string name) {
    Session s = FullRecord();
    s.Username = std::move(name);
    return Stored(s);
  };
  const std::string a1 = of("carol"), a2 = of("carol"), kept = of("carol"), other = of("dave");
  // A session that signed in under another name later (re-login in the same browser) counts
  // by the name it holds now.
  auto moved = Load(of("carol"));
  moved.record.Username = "dave";
  ASSERT_TRUE(store_->Save(moved));

  // A request of a1 that loaded it before the end and saves after it brings nothing back.
  auto in_flight = Load(a1);
  auto ended = store_->DestroyUser("carol", kept);
  ASSERT_TRUE(ended) << ended.error().message();
  // Of the sessions first stored for carol, `kept` is spared by the second argument and `moved`
  // now belongs to dave, which leaves a1 and a2.
  EXPECT_EQ(*ended, 2);
  // The late save reports success although it stores nothing, so the request already under way
  // does not end in an error.
  ASSERT_TRUE(store_->Save(in_flight));
  EXPECT_TRUE(Load(a1).fresh);
  EXPECT_TRUE(Load(a2).fresh);
  EXPECT_FALSE(Load(kept).fresh);
  EXPECT_FALSE(Load(other).fresh);
  EXPECT_FALSE(Load(moved.id).fresh);
  EXPECT_EQ(*store_->DestroyUser(""), 0);

  // The name index follows the sessions: expired and destroyed rows leave it too.
  Advance(kSessionLifetime.count());
  auto kv = KVStore::New(db_.get(), {.table = std::string(kSessionTable)}, clock());
  ASSERT_TRUE(kv);
  ASSERT_TRUE((*kv)->DeleteExpired());
  EXPECT_EQ(Count("sessions"), 0);
  EXPECT_EQ(Count("session_users"), 0);
}

TEST(SessionRecordTest, RequestDefaults) {
  Session s;
  s.Message = "OLD";
  ApplyRequestDefaults(s, "2001:db8::1", "LOGGED_OUT");
  EXPECT_EQ(s.IP, "2001:db8::1");
  EXPECT_EQ(s.Message, "LOGGED_OUT");
  EXPECT_EQ(s.Language, "en_US");
  EXPECT_EQ(s.CurrentVersion, "v2.8.0");

  s.Language = "de_DE";
  // An empty message still replaces the old one, while a language already chosen is kept; the
  // default language goes in only where none is set.
  ApplyRequestDefaults(s, "", "");
  EXPECT_EQ(s.Language, "de_DE");
  EXPECT_EQ(s.Message, "");
}

TEST(SessionRecordTest, TemplatesSeeFieldsButNoSecrets) {
  ASSERT_TRUE(i18n::InitI18n());
  Session record = FullRecord();
  record.Username = "<b>ann</b>";
  const engine::TemplateSet templates = {
      {"page.html",
       "{{ sess.Username }}|{{ sess.IsAdmin }}|{{ sess.Timezone }}|"
       "[{{ sess.EncIMAPPassword }}][{{ sess.OtpSecret }}][{{ sess.Nope }}]|"
       "{{ sess.T(\"Login required.\") }}|{{ sess.T(\"%s of %d: %v\", \"<i>\", 3) }}"},
  };
  auto engine = engine::Engine::Create(templates, {});
  ASSERT_TRUE(engine) << engine.error().message();
  auto html = (*engine)->Render("page", {{"sess", SessionValue(record)}});
  ASSERT_TRUE(html) << html.error().message();
  EXPECT_EQ(*html,
            "&lt;b&gt;ann&lt;/b&gt;|true|Europe/Paris|[][][]|Login required.|"
            "&lt;i&gt; of 3: %v");
}

}  // namespace
}  // namespace korvid::web::session
