/*
 * Tests CsrfStore against a real database table with a clock the tests move by hand. Token() wraps
 * TokenFor and reports its errors, and Advance() shifts the time that decides expiry. The cases
 * cover the shape of new tokens, renewal and expiry, the refusals of Check, and store failures.
 */
#include "cmd/korvidd/web/session/csrf.h"

#include <memory>
#include <set>

#include "cmd/korvidd/web/session/web_db_fixture.h"

namespace korvid::web::session {
namespace {

class CsrfStoreTest : public WebDBTest {
 protected:
  void SetUp() override {
    WebDBTest::SetUp();
    auto store = CsrfStore::New(db_.get(), clock());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
  }
  void TearDown() override {
    // The store uses db_ and has a clean-up thread running on it, so it must go before the base
    // class tears down.
    store_.reset();
    WebDBTest::TearDown();
  }
  std::string Token(std::optional<std::string_view> cookie = std::nullopt) {
    auto t = store_->TokenFor(cookie);
    EXPECT_TRUE(t) << t.error().message();
    return t.value_or("");
  }

  std::unique_ptr<CsrfStore> store_;
};

TEST_F(CsrfStoreTest, NewTokensAreRandomAndUrlSafe) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string t = Token();
    EXPECT_GE(t.size(), 22u);  // at least 128 bits in 62 symbols
    EXPECT_EQ(t.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"
                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZ-_"),
              std::string::npos)
        << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(CsrfStoreTest, StoredTokenIsKeptAndRenewed) {
  const std::string t = Token();
  for (int i = 0; i < 3; ++i) {
    // 3599 seconds after the last use the row has one second left. Three rounds add up to 10797
    // seconds, far beyond the first hour, so the token survives only if each use renews it.
    Advance(kCsrfLifetime.count() - 1);
    EXPECT_EQ(Token(t), t) << i;  // each use renews the hour
  }
  // At exactly 3600 seconds the expiry equals the current time, which already counts as expired.
  Advance(kCsrfLifetime.count());
  const std::string after_expiry = Token(t);
  EXPECT_NE(after_expiry, t);

  // A cookie the program never created is replaced, never stored.
  const std::string planted(32, 'A');
  // The planted text has the right length and alphabet, so it is the missing row that gets it
  // replaced; "short" already fails on its shape.
  EXPECT_NE(Token(planted), planted);
  EXPECT_NE(Token("short"), "short");
  EXPECT_EQ(Count("csrf"), 4);  // t (expired, not yet cleaned), after_expiry, two replacements
}

TEST_F(CsrfStoreTest, CheckAcceptsOnlyAStoredMatchingToken) {
  const std::string good = Token();
  const std::string other = Token();
  const std::string expired = Token();
  Advance(1);
  ASSERT_EQ(Token(good), good);  // renewed; `expired` is not
  ASSERT_EQ(Token(other), other);
  // Created at T, `expired` ends at T+3600, which is now; the other two were renewed at T+1 and
  // last until T+3601.
  Advance(kCsrfLifetime.count() - 1);
  const std::string unknown(32, 'z');

  struct Case {
    std::string name;
    std::optional<std::string> cookie, field;
    bool want;
  };
  // Each refusal has its own cause: "mismatch" pairs two live tokens, so only the comparison can
  // reject it, while "never created" is well formed and equal, so only the lookup can.
  const Case cases[] = {
      {"ok", good, good, true},
      {"missing cookie", std::nullopt, good, false},
      {"missing field", good, std::nullopt, false},
      {"empty both", "", "", false},
      {"mismatch", good, other, false},
      {"prefix", good, good.substr(0, 31), false},
      {"expired", expired, expired, false},
      {"never created", unknown, unknown, false},
  };
  for (const Case& c : cases) {
    auto ok = store_->Check(c.cookie, c.field);
    ASSERT_TRUE(ok) << c.name << ": " << ok.error().message();
    EXPECT_EQ(*ok, c.want) << c.name;
  }
}

TEST_F(CsrfStoreTest, StoreFailuresAreErrorsNotRefusals) {
  const std::string t = Token();
  // With the table gone, the lookup in both methods fails, and that must not look like a refused
  // token or lead to a new one.
  ASSERT_TRUE(db_->Acquire().Exec("DROP TABLE csrf"));
  EXPECT_FALSE(store_->Check(t, t));
  EXPECT_FALSE(store_->TokenFor(t));
}

TEST(CsrfStoreNewTest, FailureIsNamed) {
  // KVStore::New rejects the null database, and CsrfStore::New puts its prefix before that
  // message.
  auto store = CsrfStore::New(nullptr);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().message().starts_with("failed in creating csrf storage: "));
}

}  // namespace
}  // namespace korvid::web::session
