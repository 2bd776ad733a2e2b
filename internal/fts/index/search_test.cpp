// Message search over a small corpus of parsed messages, indexed in a temporary directory.
#include "internal/fts/index/search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "corekit/logger/logger.h"
#include "internal/parser/parser.h"

namespace korvid::fts::index {
namespace {

using json = nlohmann::json;

// One attachment of a test message. The name also becomes part of the content ("content of " plus
// the name), so it decides the size that MessageLookups expects: 11 + 8 = 19 bytes for list.txt.
struct Attachment {
  std::string name;
  std::string type;
};

// Builds a raw message with CRLF line ends for the parser. The Message-ID is made of the subject's
// first four characters and the two day digits of the date, so "Quarterly budget review" on "Tue,
// 01 Oct" gives Quar01@test. The date must therefore keep the "Tue, 01" layout, and two messages
// with the same subject start and day would share an ID.
std::string RawMessage(std::string_view from, std::string_view to, std::string_view cc,
                       std::string_view subject, std::string_view date, std::string_view body,
                       const std::vector<Attachment>& attachments = {}) {
  std::string raw = "From: " + std::string(from) + "\r\nTo: " + std::string(to) + "\r\n";
  // An empty cc leaves the header out altogether, rather than writing a Cc line with no value.
  if (!cc.empty()) raw += "Cc: " + std::string(cc) + "\r\n";
  raw += "Subject: " + std::string(subject) + "\r\nDate: " + std::string(date) +
         "\r\nMessage-ID: <" + std::string(subject.substr(0, 4)) + std::string(date.substr(5, 2)) +
         "@test>\r\nMIME-Version: 1.0\r\n";
  // A message without attachments is a single text part, so the CRLF after the body belongs to the
  // body. In the multipart form below, the CRLF before a boundary belongs to the boundary, and the
  // body ends without it.
  if (attachments.empty()) {
    return raw + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(body) + "\r\n";
  }
  raw +=
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
      std::string(body) + "\r\n";
  // Each part opens with its own boundary line, and the CRLF after its content is taken by the
  // next boundary. The content is thus exactly "content of " and the name.
  for (const auto& a : attachments) {
    raw += "--b1\r\nContent-Type: " + a.type + "\r\nContent-Disposition: attachment; filename=\"" +
           a.name + "\"\r\n\r\ncontent of " + a.name + "\r\n";
  }
  // The boundary with two trailing dashes ends the multipart body.
  return raw + "--b1--\r\n";
}

// Five messages among alice, bob, carol and dave, one day apart.
const std::map<std::string, std::string>& Corpus() {
  // Built once, on first use. The keys are the short names used in the expectations, and the dates
  // rise with them, so newest first always reads m5 down to m1. Changing a word, address or date
  // here changes the expected lists of many tests.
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

// Indexes the corpus once for the whole suite and gives the tests helpers that turn results back
// into the short names m1 to m5. The tests only read the index, so they can share it in whatever
// order they run.
class SearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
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
      // Made after Size is set, because the document is filled from the parsed message;
      // SortOrderAndPaging compares the stored size with the raw length.
      json doc = parsed->FullMsgToFTSDoc();
      // The ID is copied out before the document is moved into the batch. It serves as the index
      // key and as the HUID that names_ translates.
      std::string id = doc["ID"].get<std::string>();
      (*names_)[id] = name;
      docs.emplace_back(id, std::move(doc));
    }
    // Two messages with the same ID would share one entry in names_, so equal sizes prove that
    // every corpus message has an ID of its own.
    ASSERT_EQ(names_->size(), Corpus().size());
    auto s = (*index_)->Index(docs);
    ASSERT_TRUE(s) << s.error().message();
  }
  static void TearDownTestSuite() {
    // The fixture lets go of the index before the directory under it is removed, and dir_ is freed
    // only after its path has been used.
    delete index_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete names_;
  }

  // Takes the form by value because SearchMessages writes the trimmed keyword back into it. A
  // limit of 0 would give an empty page, so it is replaced by 100, which holds the whole corpus.
  static Result<SearchResultMessages> Run(std::string_view owner, forms::SearchForm form) {
    if (form.Limit == 0) form.Limit = 100;
    return SearchMessages(SearcherOf(**index_), owner, form, kOptions);
  }

  static SearchFunc Searcher() { return SearcherOf(**index_); }

  // Looks a name up against the direction of the map, so it walks all entries. An unknown name
  // records a failure and returns an empty HUID; the test goes on.
  static std::string HUIDOf(std::string_view name) {
    for (const auto& [huid, n] : *names_) {
      if (n == name) return huid;
    }
    ADD_FAILURE() << "no message " << name;
    return {};
  }

  // Keeps the result order, which the sorting tests depend on. A failed result is recorded as a
  // test failure as well as giving an empty list, so an error cannot pass where no message is
  // expected.
  static Names NamesOf(const Result<SearchResultMessages>& r) {
    EXPECT_TRUE(r) << r.error().message();
    Names out;
    if (!r) return out;
    for (const auto& m : r->Messages) out.push_back((*names_)[m.HUID]);
    return out;
  }

  // Sorts the names, because FilterOwnedHUIDs returns HUIDs in the engine's order, which the tests
  // do not fix.
  static Names NamesOfHUIDs(const std::vector<std::string>& huids) {
    Names out;
    for (const auto& h : huids) out.push_back((*names_)[h]);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Marks that occur nowhere in the corpus, so a marked value can be compared as plain text. They
  // must stay declared before kOptions, which is initialised from them.
  static inline const Marks kMarks{"[[", "]]"};
  static inline const SearchOptions kOptions{kMarks};

  // Names of the messages found, in result order.
  static Names Find(std::string_view owner, forms::SearchForm form) {
    return NamesOf(Run(owner, std::move(form)));
  }

  // Pointers shared by all tests of the suite: filled in SetUpTestSuite and freed in
  // TearDownTestSuite, so they are valid only between the two.
  static inline std::string* dir_ = nullptr;
  static inline std::shared_ptr<EmailIndex>* index_ = nullptr;
  static inline std::map<std::string, std::string>* names_ = nullptr;  // HUID -> name
};

// Parses a form from JSON. Text that does not parse records a failure and gives a default form, so
// the calling test still runs to its end.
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
  // Without a match type, "budget review" finds messages with either word, so m4, which has only
  // "Budget", is included. As a phrase it needs the words side by side and in order: m1 has them
  // in its subject, while m2 has "review the budget", which fits neither phrase.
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
  // Page 2 with a limit of 2 skips (2 - 1) * 2 = 2 hits, m5 and m4, and returns the next two.
  EXPECT_EQ(Find("", Form(R"({"keyword":"*","limit":2,"page":2})")), (Names{"m3", "m2"}));
  // Paging is applied after sorting: oldest first, page 3 skips m1 to m4 and holds the single
  // message left.
  EXPECT_EQ(Find("", Form(R"({"keyword":"*","limit":2,"page":3,"sort_by_date_asc":true})")),
            (Names{"m5"}));
  // Page 4 would start after six hits, past the five there are. That gives an empty page and no
  // error.
  EXPECT_EQ(Find("", Form(R"({"keyword":"*","limit":2,"page":4})")), Names{});
  EXPECT_EQ(Find("", Form(R"({"keyword":"*","limit":2,"page":0})")), (Names{"m5", "m4"}));
  // A page far beyond any index must not wrap around to the first hits.
  EXPECT_EQ(Find("", Form(R"({"keyword":"*","limit":1000000,"page":9223372036854775807})")),
            Names{});

  // "budget" matches m4, m2 and m1 in that order, so page 2 with one message per page holds m2,
  // while Total still counts all three.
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
  // 2 October 2024, 09:00 UTC, the Date header of m2 in seconds since the epoch.
  EXPECT_EQ(m.DateEpoch, 1727859600);
  EXPECT_TRUE(m.HasAttachment);
  EXPECT_EQ(m.Size, static_cast<std::int64_t>(Corpus().at("m2").size()));
  EXPECT_FALSE(m.MessageIDHash.empty());
  // The JSON keys of a message are the stored field names, such as "Metadata.HUID", and not the
  // names of the record's members.
  const json j = ToJSON(*r);
  EXPECT_EQ(j["Total"], 3);
  EXPECT_EQ(j["Messages"][0]["Metadata.HUID"], m.HUID);
  EXPECT_EQ(j["Messages"][0]["Headers.Subject"], "Re: numbers");
}

TEST_F(SearchTest, OwnerSeesOnlyMessagesTheyTookPartInWhateverTheFormSays) {
  // Each form tries to reach beyond the owner in its own way: match-all values, with and without
  // phrase matching, address patterns, another person's address, or a criterion that names no
  // person at all.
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
  // Only asks that nothing foreign appears, since the forms match different parts of carol's mail.
  // An empty list would pass here; the exact comparisons after the loop rule out an owner clause
  // that simply hides everything.
  for (const char* f : forms) {
    for (const auto& m : Find("carol@example.net", Form(f))) {
      EXPECT_NE(std::find(carol.begin(), carol.end(), m), carol.end()) << f << " gave " << m;
    }
  }
  EXPECT_EQ(Find("carol@example.net", Form(R"({"keyword":"*"})")), carol);
  EXPECT_EQ(Find("dave@example.com", Form(R"({"keyword":"*"})")), (Names{"m4", "m3"}));
  // Alice sent only m1, in which carol had no part. Both clauses are required, so nothing is left.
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
  // A month 13, an hour 25, a plain word and a date with slashes and no time are all refused, and
  // the error tells which side was bad. The last case reads as a valid date, but its value is 0,
  // which counts as an open side; with no end date either, no range is left.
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

  // Records whether the engine was reached, to show that the form is checked before any search is
  // run.
  bool called = false;
  SearchFunc broken = [&called](const SearchRequest&) -> Result<SearchResult> {
    called = true;
    return Fail("disk on fire");
  };
  // Kept in a variable because SearchMessages takes the form by non-const reference, so a
  // temporary would not compile.
  forms::SearchForm bad_date = Form(R"({"date_end":"nope"})");
  EXPECT_FALSE(SearchMessages(broken, "", bad_date));
  EXPECT_FALSE(called) << "a bad date must not reach the engine";
  forms::SearchForm ok = Form(R"({"keyword":"x"})");
  auto r = SearchMessages(broken, "", ok);
  ASSERT_FALSE(r);
  // The engine's own text, "disk on fire", is replaced by the general error here;
  // CountMatchedMessages and LatestMessages pass it on.
  EXPECT_EQ(r.error().message(), kInternalServerError);
}

TEST_F(SearchTest, ListLookupsFindTheExpectedMessages) {
  const SearchFunc search = Searcher();
  struct Case {
    const char* name;
    Result<SearchResultMessages> got;
    Names want;
  };
  // Mind the argument order: LatestMessages takes page before limit, the domain and participant
  // lookups take limit before page. So (search, "example.com", 3, 2) means three per page, page 2:
  // of the four matches m4, m3, m2 and m1 only m1 is left. The searches run while this array is
  // being built.
  const Case cases[] = {
      {"latest, everyone", LatestMessages(search, "", 1, 2), {"m5", "m4"}},
      {"latest, page 2", LatestMessages(search, "", 2, 2), {"m3", "m2"}},
      {"latest of dave", LatestMessages(search, "dave@example.com", 1, 10), {"m4", "m3"}},
      {"latest of nobody", LatestMessages(search, "nobody@example.com", 1, 10), {}},
      {"domain example.net",
       LatestMessagesInDomain(search, "example.net", 10, 1),
       {"m4", "m3", "m2"}},
      {"domain example.com",
       LatestMessagesInDomain(search, "example.com", 10, 1),
       {"m4", "m3", "m2", "m1"}},
      {"domain example.com, page 2", LatestMessagesInDomain(search, "example.com", 3, 2), {"m1"}},
      {"domain evil.test", LatestMessagesInDomain(search, "evil.test", 10, 1), {"m5"}},
      {"participant bob",
       SearchMessagesWithParticipant(search, "bob@example.org", 10, 1, kOptions),
       {"m5", "m2", "m1"}},
      {"participant, literal *", SearchMessagesWithParticipant(search, "*", 10, 1, kOptions), {}},
      {"participant, literal ?",
       SearchMessagesWithParticipant(search, "bob@example.or?", 10, 1, kOptions),
       {}},
      {"participant, case kept",
       SearchMessagesWithParticipant(search, "Bob@example.org", 10, 1, kOptions),
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(NamesOf(c.got), c.want) << c.name;

  // Total counts every match, not those on the page, while Limit and Page repeat what was asked
  // for.
  auto r = LatestMessagesInDomain(search, "example.com", 3, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Total, 4u);
  EXPECT_EQ(r->Limit, 3);
  EXPECT_EQ(r->Page, 2);

  // The limit of 1 must not cap the count: three messages contain "budget".
  forms::SearchForm budget = Form(R"({"keyword":"budget","limit":1})");
  auto n = CountMatchedMessages(search, "", budget);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3u);
  forms::SearchForm bad = Form(R"({"date_start":"2024-99-01 00:00"})");
  n = CountMatchedMessages(search, "", bad);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), kInvalidStartDate);
}

TEST_F(SearchTest, MessageLookups) {
  const SearchFunc search = Searcher();
  const std::string m2 = HUIDOf("m2");
  const std::string m3 = HUIDOf("m3");

  auto headers = GetMessageHeaders(search, m2);
  ASSERT_TRUE(headers) << headers.error().message();
  // Header values come back in the shape they are stored in: Subject as a list with one element,
  // From as a plain string.
  EXPECT_EQ(headers->at("Subject"), json::array({"Re: numbers"}));
  EXPECT_EQ(headers->at("From"), "Bob Builder <bob@example.org>");
  EXPECT_EQ(headers->at("Cc"), "Carol Singer <carol@example.net>");
  // Keys lose their "Headers." prefix, and stored fields that are not headers, such as the HUID,
  // are left out.
  EXPECT_FALSE(headers->contains("Headers.Subject"));
  EXPECT_FALSE(headers->contains("HUID"));
  // An empty, an unknown and a wildcard HUID all fail alike, since the HUID is matched as one
  // exact term.
  for (std::string_view missing : {"", "123456789", "*"}) {
    auto h = GetMessageHeaders(search, missing);
    ASSERT_FALSE(h) << missing;
    EXPECT_EQ(h.error().message(), kInvalidEmail) << missing;
  }

  // An empty owner and an empty keyword put no condition on the message, so the HUID alone
  // decides.
  auto brief = GetMessageBriefInfo(search, m3, "", "", kOptions);
  ASSERT_TRUE(brief) << brief.error().message();
  EXPECT_EQ(brief->HUID, m3);
  EXPECT_EQ(brief->Subject, "Holiday photos");
  EXPECT_EQ(brief->From, "carol@example.net");
  EXPECT_EQ(brief->To, "Dave Diver <dave@example.com>");
  // 3 October 2024, 12:00 UTC, the Date header of m3.
  EXPECT_EQ(brief->DateEpoch, 1727956800);
  EXPECT_EQ(brief->Body, "Sunny beach days.");
  EXPECT_EQ(brief->AttNames, (std::vector<std::string>{"beach.jpg", "list.txt"}));
  ASSERT_EQ(brief->AttAUIDs.size(), 2u);
  // Names, AUIDs and sizes are parallel lists in the order of the attachments. "content of " has
  // 11 characters, so beach.jpg gives 11 + 9 = 20 and list.txt 11 + 8 = 19.
  EXPECT_EQ(brief->AttSizes, (std::vector<std::int64_t>{20, 19}));

  // The AUID picks the attachment at its own position.
  auto [auid, ok] = StringToAUID(brief->AttAUIDs[1]);
  ASSERT_TRUE(ok) << brief->AttAUIDs[1];
  // Dave is the recipient of m3, so the owner check lets the lookup through. The declared type
  // text/plain comes back split into "text" and "plain".
  auto att = GetAttachmentInfo(search, m3, auid, "dave@example.com");
  ASSERT_TRUE(att) << att.error().message();
  EXPECT_EQ(*att, (SearchResultAttachment{brief->AttAUIDs[1], "list.txt", "text", "plain"}));

  struct Miss {
    const char* name;
    std::string huid;
    AUID auid;
    std::string owner;
  };
  // Starts from the working lookup above and spoils one thing at a time. All five give the same
  // INVALID_AUID, so a caller cannot tell a message that belongs to somebody else from one that
  // does not exist.
  const Miss misses[] = {
      {"attachment of another message", m2, auid, ""},
      {"unknown AUID", m3, AUID(999999999), ""},
      {"zero AUID", m3, AUID(0), ""},
      {"wildcard HUID", "*", auid, ""},
      {"not the owner's", m3, auid, "alice@example.com"},
  };
  for (const auto& m : misses) {
    auto r = GetAttachmentInfo(search, m.huid, m.auid, m.owner);
    ASSERT_FALSE(r) << m.name;
    EXPECT_EQ(r.error().message(), kInvalidAUID) << m.name;
  }

  // The message exists, but "budget" occurs nowhere in m3. A keyword that does not match is
  // reported just like a missing message.
  auto miss = GetMessageBriefInfo(search, m3, "", "budget", kOptions);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message(), kInvalidEmail);
}

TEST_F(SearchTest, MarksSurroundMatchedWordsOnly) {
  const SearchFunc search = Searcher();
  auto r = Run("", Form(R"({"keyword":"budget"})"));
  ASSERT_TRUE(r) << r.error().message();
  // Keyed by name, so the checks do not depend on the order of the results.
  std::map<std::string, std::string> subjects;
  for (const auto& m : r->Messages) subjects[(*names_)[m.HUID]] = m.Subject;
  EXPECT_EQ(subjects["m1"], "Quarterly [[budget]] review");
  EXPECT_EQ(subjects["m2"], "Re: numbers");  // found by its body
  EXPECT_EQ(subjects["m4"], "Lunch plans");

  // The keyword is analysed like the field, so "Budget" finds "budget"; the mark goes around the
  // text as it is stored. Carol may read m2 because she is in its Cc.
  auto brief = GetMessageBriefInfo(search, HUIDOf("m2"), "carol@example.net", "Budget", kOptions);
  ASSERT_TRUE(brief) << brief.error().message();
  EXPECT_EQ(brief->Body, "Please review the [[budget]] today.");
  EXPECT_EQ(brief->Subject, "Re: numbers");
  EXPECT_EQ(brief->From, "Bob Builder <bob@example.org>");  // owner terms mark nothing

  // A list field: only the element that matched is marked.
  brief = GetMessageBriefInfo(search, HUIDOf("m3"), "", "list.txt", kOptions);
  ASSERT_TRUE(brief) << brief.error().message();
  EXPECT_EQ(brief->AttNames, (std::vector<std::string>{"beach.jpg", "[[list.txt]]"}));
  EXPECT_EQ(brief->Body, "Sunny beach days.");

  // A wildcard marks every word it expanded to.
  brief = GetMessageBriefInfo(search, HUIDOf("m4"), "", "lun*", kOptions);
  ASSERT_TRUE(brief) << brief.error().message();
  EXPECT_EQ(brief->Subject, "[[Lunch]] plans");
  // The CRLF at the end is part of the body because m4 has no attachments and so no boundary that
  // would take it.
  EXPECT_EQ(brief->Body, "Budget is not the point, [[lunch]] is.\r\n");

  // Through the page helper, a subject with markup becomes text around real marks.
  EXPECT_EQ(HighlightedHTML("<script>x</script> [[budget]]", kMarks),
            "&lt;script&gt;x&lt;/script&gt; <mark>budget</mark>");
}

TEST_F(SearchTest, EveryLookupKeepsToTheOwnersMessages) {
  const SearchFunc search = Searcher();
  const std::string carol = "carol@example.net";  // sender of m3, cc of m2, recipient of m4
  const Names carols = {"m2", "m3", "m4"};
  std::vector<std::string> all;
  for (const auto& [huid, name] : *names_) all.push_back(huid);
  // A "*" among the HUIDs must be taken literally; read as a pattern it would bring in messages
  // carol had no part in.
  all.push_back("*");

  const std::vector<const char*> forms = {
      R"({"keyword":"*"})",
      R"({"keyword":"?"})",
      R"({"keyword":"*","sender":"*","recipient":"?*"})",
      R"({"recipient":"*@*"})",
      R"({"keyword":"b*","match_type":"phrase"})",
      R"({"has_attachment":true,"has_att_txt":true})",
  };
  for (const char* f : forms) {
    forms::SearchForm form = Form(f);
    // Counting is checked beside listing, because a count above three would already tell the owner
    // something about other people's mail.
    auto n = CountMatchedMessages(search, carol, form);
    ASSERT_TRUE(n) << f;
    EXPECT_LE(*n, 3u) << f;
    for (const auto& m : Find(carol, Form(f))) {
      EXPECT_NE(std::find(carols.begin(), carols.end(), m), carols.end()) << f << " gave " << m;
    }
  }
  forms::SearchForm everything = Form(R"({"keyword":"*"})");
  // An exact count, so that a restriction which is too tight fails as well as one that is too
  // loose.
  EXPECT_EQ(*CountMatchedMessages(search, carol, everything), 3u);

  // Results come newest first, m4 to m2, and are sorted to compare with carols, which is in rising
  // order.
  Names latest = NamesOf(LatestMessages(search, carol, 1, 10));
  std::sort(latest.begin(), latest.end());
  EXPECT_EQ(latest, carols);

  auto owned = FilterOwnedHUIDs(search, carol, all);
  ASSERT_TRUE(owned) << owned.error().message();
  EXPECT_EQ(NamesOfHUIDs(*owned), carols);

  for (const auto& [huid, name] : *names_) {
    const bool part = std::find(carols.begin(), carols.end(), name) != carols.end();
    auto is = IsParticipant(search, carol, huid);
    ASSERT_TRUE(is) << is.error().message();
    EXPECT_EQ(*is, part) << name;
    for (const char* keyword : {"", "*", "?*", "b*"}) {
      auto brief = GetMessageBriefInfo(search, huid, carol, keyword, kOptions);
      // For carol's own messages the outcome is not checked here. For the others every keyword
      // must fail, since a match-all keyword does not replace the owner clause.
      if (part) continue;
      ASSERT_FALSE(brief) << name << " " << keyword;
      EXPECT_EQ(brief.error().message(), kInvalidEmail);
    }
  }
  EXPECT_FALSE(*IsParticipant(search, carol, "*"));

  // An owner made of wildcard characters is a literal address that took part in nothing; an
  // empty owner is no participant either.
  for (std::string_view owner : {"*", "?*", "*@example.net", "carol@example.ne?"}) {
    EXPECT_EQ(NamesOf(LatestMessages(search, owner, 1, 10)), Names{}) << owner;
    forms::SearchForm form = Form(R"({"keyword":"*"})");
    EXPECT_EQ(*CountMatchedMessages(search, owner, form), 0u) << owner;
    EXPECT_TRUE(FilterOwnedHUIDs(search, owner, all)->empty()) << owner;
    EXPECT_FALSE(*IsParticipant(search, owner, HUIDOf("m3"))) << owner;
    EXPECT_FALSE(GetMessageBriefInfo(search, HUIDOf("m3"), owner, "*", kOptions)) << owner;
  }
  // Here an empty owner means nobody, whereas the searches and LatestMessages read it as no
  // restriction. A caller that loses the owner on the way gets nothing from these two functions,
  // but everyone's mail from the others.
  EXPECT_FALSE(*IsParticipant(search, "", HUIDOf("m3")));
  EXPECT_TRUE(FilterOwnedHUIDs(search, "", all)->empty());
  EXPECT_TRUE(FilterOwnedHUIDs(search, carol, {})->empty());
}

TEST_F(SearchTest, MessageIDHashQueryFindsEveryLinkedMessage) {
  SearchRequest request;
  // The hash stored for m1, read back from its record.
  auto r = Run("", Form(R"({"keyword":"quarterly"})"));
  ASSERT_TRUE(r);
  // "quarterly" occurs only in m1, so the first result is m1. at() throws if the search found
  // nothing, instead of reading past the end.
  const std::string hash = r->Messages.at(0).MessageIDHash;
  // The hashes are alternatives, so "0", which belongs to no message here, does not spoil the
  // match. RawMessage writes no In-Reply-To or References, so m1 can only be found through the
  // hash of its own Message-ID.
  request.query = QueryMessageIDHash({"0", hash});
  auto found = (**index_).Search(request);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->total, 1u);
  EXPECT_EQ((*names_)[found->hits[0].id], "m1");
  // An empty list must match nothing; a query without conditions that matched everything would
  // return the whole index.
  request.query = QueryMessageIDHash({});
  EXPECT_EQ((**index_).Search(request)->total, 0u);
}

// A search engine that fails, to see how each lookup reports it.
TEST(SearchErrorsTest, EngineErrorsAsEachLookupReportsThem) {
  int calls = 0;
  SearchFunc broken = [&calls](const SearchRequest&) -> Result<SearchResult> {
    ++calls;
    return Fail("disk on fire");
  };
  forms::SearchForm form;
  form.Keyword = "x";
  struct Case {
    const char* name;
    // The lookups return different result types; keeping only success or error lets them share one
    // table.
    Result<void> got;
    std::string_view want;
  };
  auto status = [](const auto& r) -> Result<void> {
    if (r) return {};
    return std::unexpected(r.error());
  };
  // Each lookup runs once while the table is built. Three ways of reporting are in use: the
  // engine's text unchanged, the general INTERNAL_SERVER_ERROR, and INVALID_EMAIL for
  // GetMessageBriefInfo, which looks the same as a missing message.
  const Case cases[] = {
      {"SearchMessages", status(SearchMessages(broken, "", form)), kInternalServerError},
      {"CountMatchedMessages", status(CountMatchedMessages(broken, "", form)), "disk on fire"},
      {"LatestMessages", status(LatestMessages(broken, "", 1, 10)), "disk on fire"},
      {"LatestMessagesInDomain", status(LatestMessagesInDomain(broken, "x.com", 10, 1)),
       kInternalServerError},
      {"SearchMessagesWithParticipant",
       status(SearchMessagesWithParticipant(broken, "a@x.com", 10, 1)), kInternalServerError},
      {"GetMessageBriefInfo", status(GetMessageBriefInfo(broken, "123456", "", "", {})),
       kInvalidEmail},
      {"GetMessageHeaders", status(GetMessageHeaders(broken, "123456")), kInternalServerError},
      {"GetAttachmentInfo", status(GetAttachmentInfo(broken, "123456", AUID(123456), "")),
       "disk on fire"},
      {"FilterOwnedHUIDs", status(FilterOwnedHUIDs(broken, "a@x.com", {"123456"})), "disk on fire"},
      {"IsParticipant", status(IsParticipant(broken, "a@x.com", "123456")), "disk on fire"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().message(), c.want) << c.name;
  }
  // One engine call per case: every error above came from the engine and not from an earlier check
  // of the arguments, and no lookup tried again.
  EXPECT_EQ(calls, static_cast<int>(std::size(cases)));

  auto r = LatestMessagesInDomain(broken, "", 10, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kInvalidEmailDomain);
  EXPECT_EQ(calls, static_cast<int>(std::size(cases))) << "an empty domain reaches no engine";
}

// Hits as an engine could hand them back, to see how records are read from stored values.
TEST(SearchRecordsTest, ValuesAreShapedToTheRecordAndBadHitsSkippedButCounted) {
  // Keeps the request that the lookup built, for the checks on fields and sorting below.
  SearchRequest seen;
  SearchFunc engine = [&seen](const SearchRequest& r) -> Result<SearchResult> {
    seen = r;
    SearchResult out;
    // Larger than the number of hits, to show that the total is taken from the engine and not
    // counted from the records.
    out.total = 7;
    Hit good;
    good.id = "200001";
    // Covers the shapes a stored value can have: a single value, a list read into a single field,
    // which gives its first element, and a null, which is skipped.
    good.fields = json{{"Metadata.HUID", "200001"},
                       {"Headers.Subject", json::array({"first", "second"})},
                       {"Headers.From", json::array({"a@x.com", "b@x.com"})},
                       {"Metadata.Size", 12},
                       {"Metadata.HasThread", true},
                       {"Metadata.DateEpoch", nullptr}};
    // "twelve" does not fit the integer Size, so the whole hit is dropped and logged, although its
    // HUID could be read.
    Hit bad;
    bad.id = "200002";
    bad.fields = json{{"Metadata.HUID", "200002"}, {"Metadata.Size", "twelve"}};
    out.hits = {good, bad};
    return out;
  };
  auto r = LatestMessages(engine, "", 1, 10);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Total, 7u);
  ASSERT_EQ(r->Messages.size(), 1u);
  const ResultMessage& m = r->Messages[0];
  EXPECT_EQ(m.HUID, "200001");
  EXPECT_EQ(m.Subject, "first");
  EXPECT_EQ(m.From, "a@x.com");
  EXPECT_EQ(m.Size, 12);
  EXPECT_TRUE(m.HasThread);
  // The null leaves the field at the zero it got when the record was created.
  EXPECT_EQ(m.DateEpoch, 0);
  // Exactly the record's fields were asked for, newest first, without scores.
  EXPECT_EQ(seen.fields.size(), 9u);
  EXPECT_EQ(seen.sort_field, "Metadata.DateEpoch");
  EXPECT_TRUE(seen.sort_descending);
  EXPECT_FALSE(seen.compute_scores);
  EXPECT_FALSE(seen.include_locations);

  struct Lists {
    std::vector<std::string> names;
    std::vector<std::int64_t> sizes;
  };
  SearchFunc single = [](const SearchRequest&) -> Result<SearchResult> {
    Hit h;
    h.fields = json{{"N", "only.txt"}, {"S", 3}};
    // The total has to be set: SearchRecords returns without reading the hits when it is 0.
    return SearchResult{1, {h}};
  };
  // The record type is written out because it cannot be deduced from a braced list of fields.
  // Single stored values are read into one-element lists.
  auto lists =
      SearchRecords<Lists>(single, SearchRequest{}, {{"N", &Lists::names}, {"S", &Lists::sizes}});
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->records.size(), 1u);
  EXPECT_EQ(lists->records[0].names, std::vector<std::string>{"only.txt"});
  EXPECT_EQ(lists->records[0].sizes, std::vector<std::int64_t>{3});
}

// Captures log lines.
class CaptureLogger final : public logger::Logger {
 public:
  // Copies the text, since the view need not outlive the call, and ignores the level, so a line
  // logged at any level is caught.
  void Log(logger::Level, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  Result<std::size_t> Write(std::string_view bytes) override { return bytes.size(); }
  // Says yes to every level, so that debug lines are not held back before they reach Log.
  bool Enabled(logger::Level) const override { return true; }
  // Returns a copy made under the lock, so the caller can read it while logging goes on.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

TEST(SearchDebugTest, DebugOptionLogsQueryRequestAndResult) {
  auto capture = std::make_shared<CaptureLogger>();
  // The default logger belongs to the whole process, so the old one is kept and put back for the
  // tests that follow.
  auto previous = logger::Default();
  logger::SetDefault(capture);
  SearchFunc engine = [](const SearchRequest&) -> Result<SearchResult> {
    Hit h;
    h.id = "200001";
    return SearchResult{1, {h}};
  };
  forms::SearchForm form;
  form.Keyword = "hello";
  ASSERT_TRUE(SearchMessages(engine, "", form));
  // The streamed text is evaluated only when the check fails, that is, when there is at least one
  // line for front() to return.
  EXPECT_TRUE(capture->Lines().empty()) << capture->Lines().front();

  ASSERT_TRUE(SearchMessages(engine, "", form, SearchOptions{.debug = true}));
  // Put back before the checks on the lines, so that a failed ASSERT among them cannot leave the
  // capturing logger in place.
  logger::SetDefault(previous);

  const auto lines = capture->Lines();
  // One search traces exactly three lines, in the order of the work: the query made from the form,
  // the request, and the result with the ids of its hits.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("[FTS] Query: \n")) << lines[0];
  EXPECT_NE(lines[0].find("Headers.Subject:match(\"hello\")"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("\nerror=<nil>")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[FTS] Search request: ")) << lines[1];
  EXPECT_EQ(lines[2], "[FTS] Search result: total=1, hits=[200001]");
}

// The switch is an argument now: a lookup that drops it on the way to its search traces
// nothing, or traces when it should not.
TEST(SearchDebugTest, EveryLookupTracesOnlyWithTheDebugOption) {
  // Finds nothing, so some lookups end in an error. Their results are thrown away; only what they
  // log counts here.
  SearchFunc engine = [](const SearchRequest&) -> Result<SearchResult> { return SearchResult{}; };
  using Lookup = std::function<void(const SearchOptions&)>;
  // A new lookup that takes SearchOptions needs an entry here. SearchMessages is covered by the
  // test above.
  const std::pair<const char*, Lookup> lookups[] = {
      {"CountMatchedMessages",
       [&](const SearchOptions& o) {
         forms::SearchForm form;
         (void)CountMatchedMessages(engine, "", form, o);
       }},
      {"LatestMessages",
       [&](const SearchOptions& o) { (void)LatestMessages(engine, "", 1, 10, o); }},
      {"LatestMessagesInDomain",
       [&](const SearchOptions& o) { (void)LatestMessagesInDomain(engine, "x.com", 10, 1, o); }},
      {"SearchMessagesWithParticipant",
       [&](const SearchOptions& o) {
         (void)SearchMessagesWithParticipant(engine, "a@x.com", 10, 1, o);
       }},
      {"GetMessageBriefInfo",
       [&](const SearchOptions& o) { (void)GetMessageBriefInfo(engine, "123456", "", "", o); }},
      {"GetMessageHeaders",
       [&](const SearchOptions& o) { (void)GetMessageHeaders(engine, "123456", o); }},
      {"GetAttachmentInfo",
       [&](const SearchOptions& o) {
         (void)GetAttachmentInfo(engine, "123456", AUID(123456), "", o);
       }},
      {"FilterOwnedHUIDs",
       [&](const SearchOptions& o) { (void)FilterOwnedHUIDs(engine, "a@x.com", {"123456"}, o); }},
      {"IsParticipant",
       [&](const SearchOptions& o) { (void)IsParticipant(engine, "a@x.com", "123456", o); }},
  };
  auto previous = logger::Default();
  for (const auto& [name, lookup] : lookups) {
    // A fresh logger for each lookup, so lines from one cannot count for the next.
    auto capture = std::make_shared<CaptureLogger>();
    logger::SetDefault(capture);
    lookup(SearchOptions{});
    // Counted before the second run, because both runs write to the same logger.
    const std::size_t quiet = capture->Lines().size();
    lookup(SearchOptions{.debug = true});
    const auto lines = capture->Lines();
    EXPECT_EQ(quiet, 0u) << name;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("[FTS] Search request");
    })) << name;
  }
  logger::SetDefault(previous);
}

TEST(SearchFormQueryTest, KeywordIsTrimmedAndWildcardsLowerCased) {
  forms::SearchForm f;
  f.Keyword = "  Hello*  ";
  auto q = ParseSearchForm("", f);
  ASSERT_TRUE(q) << q.error().message();
  // Only the spaces are removed from the form's keyword; its case stays as typed, and lower-casing
  // happens in the query alone.
  EXPECT_EQ(f.Keyword, "Hello*");
  EXPECT_NE(q->String().find("hello*"), std::string::npos) << q->String();
  // The typed form must appear nowhere in the query: a single keyword field that kept the capital
  // letter would show up here.
  EXPECT_EQ(q->String().find("Hello"), std::string::npos) << q->String();
}

}  // namespace
}  // namespace korvid::fts::index
