/*
 * Runs the real client against a scripted HTTP server on the loopback interface, then checks both
 * what the calls returned and what the server recorded. The canned answers are used up in order,
 * one for each request, so the calls in a test must follow the order of its list. A request beyond
 * the list gets a 500, which exposes unexpected retries.
 */
#include "cmd/import/api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cmd/import/api/fake_daemon.h"

namespace korvid::importer::api {
namespace {

using testing::FakeDaemon;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Three attempts with a first delay of 1 ms mean waits of 1 and 2 ms, so the retry paths run
// without slowing the tests.
std::unique_ptr<Client> Connect(const std::string& endpoint) {
  auto c = Client::New(
      {.endpoint = endpoint, .token = "tok-en", .attempts = 3, .first_retry_delay = 1ms});
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

TEST(APIClientTest, RequestsCarryTokenAndAnswersDecode) {
  // Six answers serve the six calls that send something: ping, bulk check, two enqueues, single
  // check, and a last enqueue that is refused. "pong" is no JSON on purpose, as Ping has to accept
  // it.
  FakeDaemon d({{200, "pong"},
                {200, R"({"_success":true,"exist_huids":["123456789","123456789","555555"]})"},
                {200, R"({"_success":true,"_msg":""})"},
                {200, R"({"_success":true,"_is_duplicated":true,"_msg":"Duplicate"})"},
                {200, R"({"_success":true,"_is_duplicated":true})"},
                {200, R"({"_success":false,"_msg":"INVALID_EMAIL"})"}});
  auto c = Connect(d.endpoint());
  ASSERT_TRUE(c->Ping());
  auto held = c->VerifyDuplicates({HUID(123456789), HUID(987654321), HUID(555555)});
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_THAT(*held, UnorderedElementsAre(HUID(123456789), HUID(555555)))
      << "listed twice when both queued and archived; counted once";
  // The ">From" line and the bytes 0x01 and 0xff would show any unquoting or re-encoding of the
  // message on its way.
  const std::string raw = "From: a@example.org\r\n\r\n>From the body\r\n\x01\xff";
  // The owner holds '+', a space and '@', which must arrive as %2B, %20 and %40; a bare '+' is
  // often read as a space in a query.
  EXPECT_TRUE(c->Enqueue(raw, "a+b c@example.org"));
  auto dup = c->Enqueue(raw, "");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), kDuplicateEmail);
  auto one = c->VerifyDuplicate(HUID(123456789));
  ASSERT_TRUE(one);
  EXPECT_TRUE(*one);
  auto refused = c->Enqueue(raw, "x@example.org");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "INVALID_EMAIL");
  EXPECT_TRUE(c->VerifyDuplicates({}).has_value());

  const auto seen = d.seen();
  // This has to be an ASSERT, because the checks below index `seen` up to 4 and would run past the
  // end of a shorter list.
  ASSERT_EQ(seen.size(), 6u) << "an empty list asks nothing";
  for (const auto& s : seen) EXPECT_EQ(s.token, "tok-en");
  EXPECT_EQ(seen[0].target, "/api/ping") << "trailing slashes of the endpoint are dropped";
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/api/email/verify_duplicates");
  EXPECT_EQ(nlohmann::json::parse(seen[1].body)["huids"],
            nlohmann::json({"123456789", "987654321", "555555"}));
  EXPECT_EQ(seen[2].target, "/api/email/enqueue?owner=a%2Bb%20c%40example.org");
  EXPECT_TRUE(seen[2].body == raw) << "the message goes unchanged";
  EXPECT_EQ(seen[3].target, "/api/email/enqueue");
  EXPECT_EQ(seen[4].target, "/api/email/verify_duplicate/123456789");
}

TEST(APIClientTest, FailuresBecomeErrors) {
  struct Case {
    std::pair<int, std::string> answer;
    std::string error;
  };
  // Each case has a single answer, so a retry of the 500 or 404 would bring back "no answer left"
  // instead of the expected text. "not json" decodes to an empty msg and so gets the fallback text
  // of Enqueue.
  const std::vector<Case> cases = {
      {{500, "  internal trouble\n"}, "internal trouble"},
      {{404, ""}, "HTTP status 404"},
      {{200, R"({"_success":false,"_msg":"INVALID_API_TOKEN"})"}, "INVALID_API_TOKEN"},
      {{200, "not json"}, "the daemon refused the message"},
  };
  for (const auto& tc : cases) {
    FakeDaemon d({tc.answer});
    auto c = Connect(d.endpoint());
    auto st = c->Enqueue("Subject: x\r\n\r\n", "o@example.org");
    ASSERT_FALSE(st) << tc.error;
    EXPECT_EQ(st.error().message(), tc.error);
  }
  FakeDaemon bad_token({{200, R"({"_success":false,"_msg":"INVALID_API_TOKEN"})"}});
  auto ping = Connect(bad_token.endpoint())->Ping();
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().message(), kInvalidAPIToken);
  // The error must not give away the token that Connect passed.
  EXPECT_EQ(ping.error().message().find("tok-en"), std::string::npos);
}

TEST(APIClientTest, RestartingDaemonIsAskedAgainRefusedConnectionIsNot) {
  // The 200 is reached on the third try, the last one that Connect allows.
  FakeDaemon d({{503, "restarting"}, {502, ""}, {200, R"({"_success":true})"}});
  auto c = Connect(d.endpoint());
  EXPECT_TRUE(c->Enqueue("Subject: x\r\n\r\n", "o@example.org"));
  EXPECT_EQ(d.seen().size(), 3u);

  // The fourth answer would succeed, so getting "three" shows that `attempts` counts the first try
  // as well as the repeats.
  FakeDaemon busy({{503, "one"}, {503, "two"}, {503, "three"}, {200, R"({"_success":true})"}});
  auto st = Connect(busy.endpoint())->Enqueue("Subject: x\r\n\r\n", "o@example.org");
  ASSERT_FALSE(st) << "three attempts, then the last answer";
  EXPECT_EQ(st.error().message(), "three");

  std::string endpoint;
  {
    // The temporary server is destroyed at the end of this statement, which closes its listener,
    // while the endpoint string lives on. Naming the deque type selects the canned-answer
    // constructor.
    endpoint = FakeDaemon(std::deque<FakeDaemon::Answer>{}).endpoint();
  }  // a port nobody listens on any more
  auto gone = Connect(endpoint)->Ping();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsConnectionRefused(gone.error())) << gone.error().message();
}

TEST(APIClientTest, EndpointMustBeHTTP) {
  EXPECT_FALSE(Client::New({.endpoint = "127.0.0.1:8080", .token = "t"}));
  // The endpoint is valid here, so the line break in the token is what must make New fail.
  EXPECT_FALSE(Client::New({.endpoint = "http://h/", .token = "t\r\nX: y"}));
}

}  // namespace
}  // namespace korvid::importer::api
