// Conversation threads over a small corpus of parsed messages, indexed in a temporary
// directory, and the tree building on its own.
#include "internal/fts/index/thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "corekit/logger/logger.h"
#include "internal/parser/parser.h"

namespace korvid::fts::index {
namespace {

using json = nlohmann::json;

struct Raw {
  std::string name;  // also the local part of the Message-ID
  std::string from;
  std::string to;
  std::string date;
  std::vector<std::string> in_reply_to;  // names, one header line each
  std::vector<std::string> references;   // names, one header line each
};

std::string MessageID(std::string_view name) { return "<" + std::string(name) + "@thread.test>"; }

std::string RawMessage(const Raw& r) {
  std::string raw = "From: " + r.from + "\r\nTo: " + r.to + "\r\nSubject: about " + r.name +
                    "\r\nDate: " + r.date + "\r\nMessage-ID: " + MessageID(r.name) + "\r\n";
  for (const auto& n : r.in_reply_to) raw += "In-Reply-To: " + MessageID(n) + "\r\n";
  for (const auto& n : r.references) raw += "References: " + MessageID(n) + "\r\n";
  return raw + "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nHello.\r\n";
}

std::string Day(int day, std::string_view month = "Oct") {
  return fmt::format("{:02} {} 2024 10:00:00 +0000", day, month);
}

// Indexed in this order, which is not the order of the conversations.
std::vector<Raw> Corpus() {
  const std::string alice = "alice@example.com", bob = "bob@example.org",
                    carol = "carol@example.net", dave = "dave@example.com";
  std::vector<Raw> c = {
      // A five-message chain; carol joins at a4.
      {"a3", alice, bob, Day(3), {"a2"}, {"a1", "a2"}},
      {"a5", carol, bob, Day(5), {"a4"}, {"a1", "a4"}},
      {"a1", alice, bob, Day(1), {}, {}},
      {"a4", bob, carol, Day(4), {"a3"}, {"a1", "a3"}},
      {"a2", bob, alice, Day(2), {"a1"}, {"a1"}},
      // Two replies to b1, the later one indexed first.
      {"b2", bob, dave, Day(12), {"b1"}, {"b1"}},
      {"b1", dave, bob, Day(10), {}, {}},
      {"b3", alice, dave, Day(11), {"b1"}, {"b1"}},
      // o2 answers a message that was never archived; its References still name o1.
      {"o2", bob, alice, Day(21), {"gone"}, {"o1", "gone"}},
      {"o1", alice, bob, Day(20), {}, {}},
      // A message nobody answered.
      {"l1", alice, bob, Day(25), {}, {}},
  };
  // k1 <- k2 <- ... <- k13, linked by In-Reply-To only: each search reaches one step further.
  for (int i = 1; i <= 13; ++i) {
    Raw r{"k" + std::to_string(i), dave, alice, Day(i, "Nov"), {}, {}};
    if (i > 1) r.in_reply_to = {"k" + std::to_string(i - 1)};
    c.push_back(std::move(r));
  }
  return c;
}

// Keeps the warnings logged while it is installed.
class CapturingLogger : public logger::Logger {
 public:
  void Log(logger::Level level, std::string_view message) override {
    std::lock_guard lock(mu_);
    if (level >= logger::Level::kWarn) lines_.emplace_back(message);
  }
  Result<std::size_t> Write(std::string_view bytes) override { return bytes.size(); }
  bool Enabled(logger::Level) const override { return true; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

class ThreadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/fts_thread_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
    auto mapping = IndexMappingForEmail("standard");
    ASSERT_TRUE(mapping) << mapping.error().message();
    auto index = EmailIndex::Create(*dir_ + "/1", "1", *mapping);
    ASSERT_TRUE(index) << index.error().message();
    index_ = new std::shared_ptr<EmailIndex>(*index);
    names_ = new std::map<std::string, std::string>();
    hashes_ = new std::map<std::string, std::string>();
    std::vector<std::pair<std::string, json>> docs;
    for (const Raw& r : Corpus()) {
      const std::string raw = RawMessage(r);
      auto parsed = parser::ParseFullMsg(raw);
      ASSERT_TRUE(parsed) << r.name << ": " << parsed.error().message();
      parsed->Size = static_cast<std::int64_t>(raw.size());
      json doc = parsed->FullMsgToFTSDoc();
      std::string id = doc["ID"].get<std::string>();
      (*names_)[id] = r.name;
      (*hashes_)[r.name] = doc["Metadata"]["MessageIDHash"].get<std::string>();
      docs.emplace_back(id, std::move(doc));
    }
    auto s = (*index_)->Index(docs);
    ASSERT_TRUE(s) << s.error().message();
  }
  static void TearDownTestSuite() {
    delete index_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete names_;
    delete hashes_;
  }

  // The tree as text: name:depth, children in brackets, top-level nodes separated by spaces.
  static std::string Shape(const std::vector<EmailThread>& nodes) {
    std::string out;
    for (const auto& n : nodes) {
      EXPECT_EQ(n.HasChild, !n.ChildThreads.empty()) << n.Msg.HUID;
      if (!out.empty()) out += " ";
      out += (*names_)[n.Msg.HUID] + ":" + std::to_string(n.Depth);
      if (!n.ChildThreads.empty()) out += "[" + Shape(n.ChildThreads) + "]";
    }
    return out;
  }

  struct Run {
    std::uint64_t count = 0;
    std::string shape;
    int searches = 0;
  };

  // The thread of the named messages as `owner` sees it, counting the searches it takes.
  static Run Thread(std::string_view owner, const std::vector<std::string>& names) {
    std::vector<std::string> hashes;
    for (const auto& n : names) hashes.push_back(hashes_->count(n) ? hashes_->at(n) : n);
    Run run;
    SearchFunc inner = SearcherOf(**index_);
    SearchFunc counting = [&](const SearchRequest& r) {
      ++run.searches;
      EXPECT_EQ(r.size, kThreadSearchSize);
      EXPECT_EQ(r.from, 0u);
      EXPECT_FALSE(r.compute_scores);
      return inner(r);
    };
    auto got = GetThreadedMessages(counting, owner, hashes);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return run;
    run.count = got->Count;
    run.shape = Shape(got->Threads);
    return run;
  }

  static inline std::string* dir_ = nullptr;
  static inline std::shared_ptr<EmailIndex>* index_ = nullptr;
  static inline std::map<std::string, std::string>* names_ = nullptr;   // HUID -> name
  static inline std::map<std::string, std::string>* hashes_ = nullptr;  // name -> MessageIDHash
};

TEST_F(ThreadTest, ConversationsComeBackAsOrderedTrees) {
  struct Case {
    std::vector<std::string> start;
    std::uint64_t count;
    std::string shape;
  };
  const Case cases[] = {
      // Indexed out of order, opened anywhere in the chain: one tree, oldest first.
      {{"a1"}, 5, "a1:0[a2:1[a3:2[a4:3[a5:4]]]]"},
      {{"a5"}, 5, "a1:0[a2:1[a3:2[a4:3[a5:4]]]]"},
      {{"a3"}, 5, "a1:0[a2:1[a3:2[a4:3[a5:4]]]]"},
      // Two replies to one message: two children, in date order.
      {{"b2"}, 3, "b1:0[b3:1 b2:1]"},
      // The parent of o2 is not archived: o2 joins through References, on its own.
      {{"o2"}, 2, "o1:0 o2:0"},
      {{"o1"}, 2, "o1:0 o2:0"},
      {{"l1"}, 1, "l1:0"},
      // Two starting points, two conversations: the first root, then the rest by date.
      {{"l1", "b1"}, 4, "b1:0[b3:1 b2:1] l1:0"},
      {{"12345"}, 0, ""},
  };
  for (const auto& c : cases) {
    Run r = Thread("", c.start);
    EXPECT_EQ(r.count, c.count) << c.start[0];
    EXPECT_EQ(r.shape, c.shape) << c.start[0];
  }
}

TEST_F(ThreadTest, AnOwnerSeesOnlyTheMessagesTheyTookPartIn) {
  struct Case {
    const char* owner;
    const char* start;
    std::string shape;
  };
  const Case cases[] = {
      {"alice@example.com", "a1", "a1:0[a2:1[a3:2]]"},
      {"carol@example.net", "a5", "a4:0[a5:1]"},
      {"bob@example.org", "a3", "a1:0[a2:1[a3:2[a4:3[a5:4]]]]"},
      // Not a participant of the opened message: nothing, not even the rest of the thread.
      {"alice@example.com", "a5", ""},
      {"dave@example.com", "a1", ""},
      // Wildcard characters in the owner are plain characters.
      {"*", "a1", ""},
      {"*@example.com", "a1", ""},
      {"alice@example.co?", "a1", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Thread(c.owner, {c.start}).shape, c.shape) << c.owner << " from " << c.start;
  }
}

TEST_F(ThreadTest, TheWalkStopsAfterElevenSearches) {
  auto previous = logger::Default();
  auto capture = std::make_shared<CapturingLogger>();
  logger::SetDefault(capture);
  Run from_end = Thread("", {"k1"});
  auto warnings = capture->lines();
  logger::SetDefault(previous);

  // Each search reaches one reply further: eleven searches collect k1..k12, k13 is never seen.
  EXPECT_EQ(from_end.searches, 11);
  EXPECT_EQ(from_end.count, 12u);
  EXPECT_EQ(from_end.shape.substr(0, 10), "k1:0[k2:1[");
  EXPECT_NE(from_end.shape.find("k12:11"), std::string::npos) << from_end.shape;
  EXPECT_EQ(from_end.shape.find("k13"), std::string::npos) << from_end.shape;
  EXPECT_EQ(warnings, std::vector<std::string>{"[FTS] Exceeds max search depth (10) for thread."});

  // From the middle the walk grows both ways and ends by itself, with every message.
  capture = std::make_shared<CapturingLogger>();
  logger::SetDefault(capture);
  Run from_middle = Thread("", {"k7"});
  warnings = capture->lines();
  logger::SetDefault(previous);
  EXPECT_EQ(from_middle.searches, 7);
  EXPECT_EQ(from_middle.count, 13u);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(ThreadTest, EmptyHashesAreNotSearchedAndEngineErrorsAreReturned) {
  Run none = Thread("", {"", "0"});
  EXPECT_EQ(none.searches, 0);
  EXPECT_EQ(none.count, 0u);

  SearchFunc broken = [](const SearchRequest&) -> Result<SearchResult> {
    return Fail("disk on fire");
  };
  auto r = GetThreadedMessages(broken, "", {hashes_->at("a1")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk on fire");
}

TEST_F(ThreadTest, RecordsAndNodesUseTheirJSONKeys) {
  auto got = GetThreadedMessages(SearcherOf(**index_), "", {hashes_->at("o1")});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Threads.size(), 2u);
  const ResultThreadMessage& o2 = got->Threads[1].Msg;
  EXPECT_EQ((*names_)[o2.HUID], "o2");
  EXPECT_EQ(o2.Subject, "about o2");
  EXPECT_EQ(o2.From, "bob@example.org");
  EXPECT_EQ(o2.To, "alice@example.com");
  EXPECT_EQ(o2.DateEpoch, 1729504800);
  EXPECT_GT(o2.Size, 0);
  EXPECT_TRUE(o2.HasThread);
  EXPECT_FALSE(o2.HasAttachment);
  EXPECT_EQ(o2.MessageIDHash, hashes_->at("o2"));
  EXPECT_FALSE(o2.InReplyToMessageIDHash.empty());
  ASSERT_EQ(o2.ReferenceMessageIDHashes.size(), 2u);
  EXPECT_EQ(o2.ReferenceMessageIDHashes[0], hashes_->at("o1"));

  const json j = ToJSON(got->Threads[1]);
  EXPECT_EQ(j["Depth"], 0);
  EXPECT_EQ(j["HasChild"], false);
  EXPECT_EQ(j["ChildThreads"], json::array());
  EXPECT_EQ(j["Msg"]["Metadata.HUID"], o2.HUID);
  EXPECT_EQ(j["Msg"]["Headers.Subject"], "about o2");
  EXPECT_EQ(j["Msg"]["Metadata.InReplyToMessageIDHash"], o2.InReplyToMessageIDHash);
  EXPECT_EQ(j["Msg"]["Metadata.ReferenceMessageIDHashes"], json(o2.ReferenceMessageIDHashes));
  EXPECT_EQ(j["Msg"].size(), 11u);
  EXPECT_EQ(j.size(), 4u);
}

ResultThreadMessage M(std::string huid, std::int64_t date, std::string id, std::string parent) {
  ResultThreadMessage m;
  m.HUID = std::move(huid);
  m.DateEpoch = date;
  m.MessageIDHash = std::move(id);
  m.InReplyToMessageIDHash = std::move(parent);
  return m;
}

std::string PlainShape(const std::vector<EmailThread>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (!out.empty()) out += " ";
    out += n.Msg.HUID + ":" + std::to_string(n.Depth);
    if (!n.ChildThreads.empty()) out += "[" + PlainShape(n.ChildThreads) + "]";
  }
  return out;
}

TEST(OrganizeThreadMsgsTest, Shapes) {
  struct Case {
    const char* what;
    std::vector<ResultThreadMessage> messages;
    std::string shape;
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"equal dates go by HUID",
       {M("2", 5, "x", "r"), M("1", 5, "y", "r"), M("0", 1, "r", "")},
       "0:0[1:1 2:1]"},
      {"grandchildren take their depth",
       {M("c", 3, "c", "b"), M("d", 4, "d", "a"), M("b", 2, "b", "a"), M("a", 1, "a", "")},
       "a:0[b:1[c:2] d:1]"},
      // Replies to a message other than the root stay on their own, even with children left.
      {"not below the root",
       {M("a", 1, "a", ""), M("q", 2, "q", "p"), M("r", 3, "r", "q")},
       "a:0 q:0 r:0"},
      // Without a Message-ID the root answers nothing, and no In-Reply-To answers nothing.
      {"empty hashes link nothing",
       {M("a", 1, "", ""), M("b", 2, "b", ""), M("c", 3, "c", "")},
       "a:0 b:0 c:0"},
      // Identifiers that name each other in a loop: each message is placed once.
      {"loop", {M("a", 1, "a", "b"), M("b", 2, "b", "a"), M("s", 3, "s", "s")}, "a:0[b:1] s:0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlainShape(OrganizeThreadMsgs(c.messages)), c.shape) << c.what;
  }
}

}  // namespace
}  // namespace korvid::fts::index
