// Message search over a small corpus of parsed messages, indexed in a temporary directory.
#include "internal/fts/index/search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "internal/parser/parser.h"

namespace korvid::fts::index {
namespace {

using json = nlohmann::json;

struct Attachment {
  std::string name;
  std::string type;
};

std::string RawMessage(std::string_view from, std::string_view to, std::string_view cc,
                       std::string_view subject, std::string_view date, std::string_view body,
                       const std::vector<Attachment>& attachments = {}) {
  std::string raw = "From: " + std::string(from) + "\r\nTo: " + std::string(to) + "\r\n";
  if (!cc.empty()) raw += "Cc: " + std::string(cc) + "\r\n";
  raw += "Subject: " + std::string(subject) + "\r\nDate: " + std::string(date) +
         "\r\nMessage-ID: <" + std::string(subject.substr(0, 4)) + std::string(date.substr(5, 2)) +
         "@test>\r\nMIME-Version: 1.0\r\n";
  if (attachments.empty()) {
    return raw + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(body) + "\r\n";
  }
  raw +=
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
      std::string(body) + "\r\n";
  for (const auto& a : attachments) {
    raw += "--b1\r\nContent-Type: " + a.type + "\r\nContent-Disposition: attachment; filename=\"" +
           a.name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJDREVGRw==\r\n";
  }
  return raw + "--b1--\r\n";
}

// Five messages among alice, bob, carol and dave, one day apart.
const std::map<std::string, std::string>& Corpus() {
  static const std::map<std::string, std::string> corpus = {
      {"m1", RawMessage("Alice Example <alice@example.com>", "Bob Builder <bob@example.org>", "",
                        "Quarterly budget review", "Tue, 01 Oct 2024 10:00:00 +0000",
                        "The numbers for the third quarter.",
                        {{"budget.xlsx",
                          "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}})},
      {"m2", RawMessage("Bob Builder <bob@example.org>", "alice@example.com",
                        "Carol Singer <carol@example.net>", "Re: numbers",
                        "Wed, 02 Oct 2024 09:00:00 +0000", "Please review the budget today.",
                        {{"report.pdf", "application/pdf"}})},
      {"m3", RawMessage("carol@example.net", "Dave Diver <dave@example.com>", "", "Holiday photos",
                        "Thu, 03 Oct 2024 12:00:00 +0000", "Sunny beach days.",
                        {{"beach.jpg", "image/jpeg"}, {"list.txt", "text/plain"}})},
      {"m4", RawMessage("Dave Diver <dave@example.com>", "carol@example.net", "", "Lunch plans",
                        "Fri, 04 Oct 2024 08:00:00 +0000", "Budget is not the point, lunch is.")},
      {"m5", RawMessage("Mallory <mallory@evil.test>", "bob@example.org", "", "Archive for you",
                        "Sat, 05 Oct 2024 08:00:00 +0000", "Open the file.",
                        {{"stuff.zip", "application/zip"}})},
  };
  return corpus;
}

using Names = std::vector<std::string>;

class SearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/fts_search_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
    auto mapping = IndexMappingForEmail("standard");
    ASSERT_TRUE(mapping) << mapping.error().message();
    auto index = EmailIndex::Create(*dir_ + "/1", "1", *mapping);
    ASSERT_TRUE(index) << index.error().message();
    index_ = new std::shared_ptr<EmailIndex>(*index);
    names_ = new std::map<std::string, std::string>();
    std::vector<std::pair<std::string, json>> docs;
    for (const auto& [name, raw] : Corpus()) {
      auto parsed = parser::ParseFullMsg(raw);
      ASSERT_TRUE(parsed) << name << ": " << parsed.error().message();
      parsed->Size = static_cast<std::int64_t>(raw.size());  // the indexer's job
      json doc = parsed->FullMsgToFTSDoc();
      std::string id = doc["ID"].get<std::string>();
      (*names_)[id] = name;
      docs.emplace_back(id, std::move(doc));
    }
    ASSERT_EQ(names_->size(), Corpus().size());
    auto s = (*index_)->Index(docs);
    ASSERT_TRUE(s) << s.error().message();
  }
  static void TearDownTestSuite() {
    delete index_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete names_;
  }

  static Result<SearchResultMessages> Run(std::string_view owner, forms::SearchForm form) {
    if (form.Limit == 0) form.Limit = 100;
    return SearchMessages(SearcherOf(**index_), owner, form);
  }

  // Names of the messages found, in result order.
  static Names Find(std::string_view owner, forms::SearchForm form) {
    auto r = Run(owner, std::move(form));
    EXPECT_TRUE(r) << r.error().message();
    Names out;
    if (!r) return out;
    for (const auto& m : r->Messages) out.push_back((*names_)[m.HUID]);
    return out;
  }

  static inline std::string* dir_ = nullptr;
  static inline std::shared_ptr<EmailIndex>* index_ = nullptr;
  static inline std::map<std::string, std::string>* names_ = nullptr;  // HUID -> name
};

forms::SearchForm Form(std::string_view json_text) {
  auto f = forms::SearchForm::FromJSONText(json_text);
  EXPECT_TRUE(f) << json_text;
  return f ? *f : forms::SearchForm{};
}

TEST_F(SearchTest, FormQueriesFindExactlyTheExpectedMessagesNewestFirst) {
  struct Case {
    const char* form;
    Names want;
  };
  const Case cases[] = {
      {R"({"keyword":"*"})", {"m5", "m4", "m3", "m2", "m1"}},
      {R"({"keyword":"  budget  "})", {"m4", "m2", "m1"}},
      {R"({"keyword":"budget review"})", {"m4", "m2", "m1"}},
      {R"({"keyword":"budget review","match_type":"phrase"})", {"m1"}},
      {R"({"keyword":"review budget","match_type":"phrase"})", {}},
      {R"({"keyword":"BUDG*"})", {"m4", "m2", "m1"}},
      {R"({"keyword":"*.pdf"})", {"m2"}},
      {R"({"keyword":"ph?tos"})", {"m3"}},
      {R"({"sender":"alice@example.com"})", {"m1"}},
      {R"({"sender":"builder"})", {"m2"}},
      {R"({"sender":"example.com"})", {}},  // not an address: a word of the From header
      {R"({"recipient":"carol@example.net"})", {"m4", "m2"}},
      {R"({"recipient":"singer"})", {"m2"}},
      {R"({"recipient":"diver"})", {"m3"}},
      {R"({"has_attachment":true})", {"m5", "m3", "m2", "m1"}},
      {R"({"has_attachment":true,"has_att_excel":true})", {"m1"}},
      {R"({"has_attachment":true,"has_att_pdf":true})", {"m2"}},
      {R"({"has_attachment":true,"has_att_image":true})", {"m3"}},
      {R"({"has_attachment":true,"has_att_txt":true})", {"m3"}},
      {R"({"has_attachment":true,"has_att_archive":true})", {"m5"}},
      {R"({"has_attachment":true,"has_att_word":true})", {}},
      {R"({"has_attachment":true,"has_att_excel":true,"has_att_pdf":true,"has_att_image":true})",
       {"m3", "m2", "m1"}},
      {R"({"keyword":"*","has_att_pdf":true})", {"m5", "m4", "m3", "m2", "m1"}},  // ignored
      // 11:00 in Berlin (CEST) is 09:00 UTC, inclusive; 14:00 on the 3rd is 12:00 UTC, exclusive.
      {R"({"date_start":"2024-10-02 11:00","timezone":"Europe/Berlin"})", {"m5", "m4", "m3", "m2"}},
      {R"({"date_end":"2024-10-03 14:00","timezone":"Europe/Berlin"})", {"m2", "m1"}},
      {R"({"date_start":"2024-10-02 11:00","date_end":"2024-10-03 14:00","timezone":"Europe/Berlin"})",
       {"m2"}},
      {R"({"date_start":"2024-10-04 00:00","date_end":"2024-10-01 00:00"})", {}},
      {R"({"keyword":"budget","sender":"bob@example.org","has_attachment":true})", {"m2"}},
      {R"({"keyword":"budget","recipient":"carol@example.net"})", {"m4", "m2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Find("", Form(c.form)), c.want) << c.form;
  }
}

TEST_F(SearchTest, SortOrderAndPaging) {
  EXPECT_EQ(Find("", Form(R"({"keyword":"*","sort_by_date_asc":true})")),
            (Names{"m1", "m2", "m3", "m4", "m5"}));
  EXPECT_EQ(Find("", Form(R"({"keyword":"*","limit":2,"page":2})")), (Names{"m3", "m2"}));
  EXPECT_EQ(Find("", Form(R"({"keyword":"*","limit":2,"page":3,"sort_by_date_asc":true})")),
            (Names{"m5"}));
  EXPECT_EQ(Find("", Form(R"({"keyword":"*","limit":2,"page":4})")), Names{});
  EXPECT_EQ(Find("", Form(R"({"keyword":"*","limit":2,"page":0})")), (Names{"m5", "m4"}));
  // A page far beyond any index must not wrap around to the first hits.
  EXPECT_EQ(Find("", Form(R"({"keyword":"*","limit":1000000,"page":9223372036854775807})")),
            Names{});

  auto r = Run("", Form(R"({"keyword":"budget","limit":1,"page":2})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Total, 3u);
  EXPECT_EQ(r->Page, 2);
  EXPECT_EQ(r->Limit, 1);
  ASSERT_EQ(r->Messages.size(), 1u);
  const ResultMessage& m = r->Messages[0];
  EXPECT_EQ((*names_)[m.HUID], "m2");
  EXPECT_EQ(m.Subject, "Re: numbers");
  EXPECT_EQ(m.From, "Bob Builder <bob@example.org>");
  EXPECT_EQ(m.To, "alice@example.com");
  EXPECT_EQ(m.DateEpoch, 1727859600);
  EXPECT_TRUE(m.HasAttachment);
  EXPECT_EQ(m.Size, static_cast<std::int64_t>(Corpus().at("m2").size()));
  EXPECT_FALSE(m.MessageIDHash.empty());
  const json j = ToJSON(*r);
  EXPECT_EQ(j["Total"], 3);
  EXPECT_EQ(j["Messages"][0]["Metadata.HUID"], m.HUID);
  EXPECT_EQ(j["Messages"][0]["Headers.Subject"], "Re: numbers");
}

TEST_F(SearchTest, OwnerSeesOnlyMessagesTheyTookPartInWhateverTheFormSays) {
  const std::vector<const char*> forms = {
      R"({"keyword":"*"})",
      R"({"keyword":"?*"})",
      R"({"keyword":"*","match_type":"phrase"})",
      R"({"sender":"*"})",
      R"({"sender":"?*"})",
      R"({"recipient":"*"})",
      R"({"recipient":"*@*"})",
      R"({"sender":"mallory@evil.test"})",
      R"({"has_attachment":true})",
      R"({"date_start":"2000-01-01 00:00"})",
  };
  // carol is sender of m3, cc of m2, recipient of m4.
  const Names carol = {"m4", "m3", "m2"};
  for (const char* f : forms) {
    for (const auto& m : Find("carol@example.net", Form(f))) {
      EXPECT_NE(std::find(carol.begin(), carol.end(), m), carol.end()) << f << " gave " << m;
    }
  }
  EXPECT_EQ(Find("carol@example.net", Form(R"({"keyword":"*"})")), carol);
  EXPECT_EQ(Find("dave@example.com", Form(R"({"keyword":"*"})")), (Names{"m4", "m3"}));
  EXPECT_EQ(Find("carol@example.net", Form(R"({"sender":"alice@example.com"})")), Names{});

  // Wildcard characters in the owner are plain characters, never a pattern.
  for (const char* owner : {"*", "?*", "*?", "*@example.net", "carol@example.ne?", "carol*",
                            "CAROL@example.net", "carol"}) {
    EXPECT_EQ(Find(owner, Form(R"({"keyword":"*"})")), Names{}) << owner;
  }
}

TEST_F(SearchTest, DateAndEngineErrors) {
  struct Case {
    const char* form;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"date_start":"2024-13-01 00:00"})", kInvalidStartDate},
      {R"({"date_start":"yesterday","date_end":"2024-10-01 00:00"})", kInvalidStartDate},
      {R"({"date_end":"2024-10-01 25:00"})", kInvalidEndDate},
      {R"({"date_start":"2024-10-01 00:00","date_end":"2024/10/02"})", kInvalidEndDate},
      // The epoch itself is no bound at all.
      {R"({"date_start":"1970-01-01 00:00","timezone":"UTC"})", kInvalidDateRange},
  };
  for (const auto& c : cases) {
    auto r = Run("", Form(c.form));
    ASSERT_FALSE(r) << c.form;
    EXPECT_EQ(r.error().message(), c.error) << c.form;
  }

  bool called = false;
  SearchFunc broken = [&called](const SearchRequest&) -> Result<SearchResult> {
    called = true;
    return Fail("disk on fire");
  };
  forms::SearchForm bad_date = Form(R"({"date_end":"nope"})");
  EXPECT_FALSE(SearchMessages(broken, "", bad_date));
  EXPECT_FALSE(called) << "a bad date must not reach the engine";
  forms::SearchForm ok = Form(R"({"keyword":"x"})");
  auto r = SearchMessages(broken, "", ok);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kInternalServerError);
}

TEST(SearchFormQueryTest, KeywordIsTrimmedAndWildcardsLowerCased) {
  forms::SearchForm f;
  f.Keyword = "  Hello*  ";
  auto q = ParseSearchForm("", f);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(f.Keyword, "Hello*");
  EXPECT_NE(q->String().find("hello*"), std::string::npos) << q->String();
  EXPECT_EQ(q->String().find("Hello"), std::string::npos) << q->String();
}

}  // namespace
}  // namespace korvid::fts::index
