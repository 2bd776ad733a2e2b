// The index layer on its own: mapping, storing, every query kind, term locations, readers
// against a writer.
#include "internal/fts/index/index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/parser/parser.h"

namespace korvid::fts::index {
namespace {

using json = nlohmann::json;

// A message with two attachments and a header the mapping does not name.
constexpr std::string_view kRawMessage =
    "From: Alice Example <Alice@Example.com>\r\n"
    "To: Bob Builder <bob@example.org>, carol@example.net\r\n"
    "Subject: Quarterly budget review\r\n"
    "Date: Tue, 01 Oct 2024 10:00:00 +0000\r\n"
    "Message-ID: <q3-budget@example.com>\r\n"
    "X-Project-Code: Falcon Blue\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Please find the numbers for the third quarter attached.\r\n"
    "--b1\r\n"
    "Content-Type: application/vnd.openxmlformats-officedocument.spreadsheetml.sheet\r\n"
    "Content-Disposition: attachment; filename=\"budget-2024.xlsx\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "UEsDBAoAAAAAAA==\r\n"
    "--b1\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Disposition: attachment; filename=\"notes.txt\"\r\n"
    "\r\n"
    "some notes\r\n"
    "--b1--\r\n";

// mkdtemp fills in the six X characters in place, so the template has to be a writable array and
// not a pointer to a literal. On failure the result is an empty string, which SetUp asserts
// against.
std::string TempDir() {
  char tmpl[] = "/tmp/fts_index_test.XXXXXX";
  return mkdtemp(tmpl) ? std::string(tmpl) : std::string();
}

// A small hand-made document in the parser's shape.
json Doc(std::uint64_t huid, std::string subject, std::string body, std::int64_t date,
         bool has_attachment = false) {
  // Braces around a single string make a JSON list, so Subject and Recipients are lists here while
  // From is a plain string. The identifier is written as text in both ID and Metadata.HUID.
  json d = {{"ID", std::to_string(huid)},
            {"Headers", {{"Subject", {subject}}, {"From", "sender@example.com"}}},
            {"Body", body},
            {"Metadata",
             {{"HUID", std::to_string(huid)},
              {"DateEpoch", date},
              {"FromEmail", "sender@example.com"},
              {"Recipients", {"rcpt@example.com"}},
              {"HasAttachment", has_attachment}}}};
  return d;
}

// Gives each test its own temporary directory with a fresh, writable index in the subdirectory
// "1", built with the standard analyzer. Tests that need a second index or a second handle on the
// same one build their path from dir_.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    ASSERT_FALSE(dir_.empty());
    auto mapping = IndexMappingForEmail("standard");
    ASSERT_TRUE(mapping) << mapping.error().message();
    auto index = EmailIndex::Create(dir_ + "/1", "1", *mapping);
    ASSERT_TRUE(index) << index.error().message();
    index_ = *index;
  }
  void TearDown() override {
    // The index is let go before its directory is removed, so that its files are not deleted
    // underneath it.
    index_.reset();
    std::filesystem::remove_all(dir_);
  }

  // ASSERT_TRUE returns only from this helper, not from the calling test. After a failed write the
  // test goes on, and its later expectations are likely to fail as well.
  void Put(std::vector<std::pair<std::string, json>> docs) {
    auto s = index_->Index(docs);
    ASSERT_TRUE(s) << s.error().message();
  }

  // Identifiers of the documents matching `q`, in result order.
  std::vector<std::string> Ids(const Query& q, std::string sort_field = {}, bool desc = true,
                               std::size_t from = 0, std::size_t size = 100) {
    SearchRequest r;
    r.query = q;
    r.sort_field = std::move(sort_field);
    r.sort_descending = desc;
    r.from = from;
    r.size = size;
    // Scores are needed only when they decide the order. With a sort field the order comes from
    // that field, so they are left out.
    r.compute_scores = r.sort_field.empty();
    auto res = index_->Search(r);
    // A fatal assertion cannot be used in a function that returns a value. A failed search is
    // therefore recorded here and gives an empty list to the caller.
    EXPECT_TRUE(res) << res.error().message();
    std::vector<std::string> ids;
    if (res) {
      for (const Hit& h : res->hits) ids.push_back(h.id);
    }
    return ids;
  }

  // For queries whose result order is not under test: Ids without a sort field returns hits by
  // score, so the identifiers are put in text order before they are compared.
  std::vector<std::string> SortedIds(const Query& q) {
    auto ids = Ids(q);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::string dir_;
  std::shared_ptr<EmailIndex> index_;
};

TEST_F(IndexTest, ParsedMessageIsFoundByEveryFieldAndComesBackStored) {
  auto parsed = parser::ParseFullMsg(kRawMessage);
  ASSERT_TRUE(parsed) << parsed.error().message();
  const json doc = parsed->FullMsgToFTSDoc();
  const std::string id = doc["ID"].get<std::string>();
  // The second document makes the cases selective. A query that matched everything would return
  // two identifiers and fail, where a lone document would let it pass.
  Put({{id, doc}, {"200001", Doc(200001, "Unrelated", "nothing here", 1)}});

  struct Case {
    const char* what;
    Query q;
  };
  const Case cases[] = {
      {"subject word", Query::Match("Headers.Subject", "BUDGET")},
      {"sender name", Query::Match("Headers.From", "alice")},
      {"sender address", Query::Term("Metadata.FromEmail", "alice@example.com")},
      {"recipient address", Query::Term("Metadata.Recipients", "carol@example.net")},
      {"recipient name", Query::Match("Headers.To", "builder")},
      {"attachment name", Query::Match("Attachments.Name", "budget-2024.xlsx")},
      {"attachment name, leading wildcard", Query::Wildcard("Attachments.Name", "*.txt")},
      {"attachment type", Query::Conjunction({Query::Term("Attachments.MainContentType", "text"),
                                              Query::Term("Attachments.SubContentType", "plain")})},
      {"unmapped header", Query::Match("Headers.X-Project-Code", "falcon")},
      {"body", Query::Match("Body", "quarter")},
      {"has attachment", Query::Bool("Metadata.HasAttachment", true)},
      {"identifier", Query::DocIDs({id})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ids(c.q), std::vector<std::string>{id}) << c.what;
  }

  SearchRequest r;
  r.query = Query::DocIDs({id});
  r.fields = {"*"};
  auto res = index_->Search(r);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->hits.size(), 1u);
  const json& f = res->hits[0].fields;
  // Header values come back as lists even when there is just one, while the Metadata values
  // checked below come back as plain values.
  EXPECT_EQ(f["Headers.Subject"], json({"Quarterly budget review"}));
  EXPECT_EQ(f["Headers.X-Project-Code"], json({"Falcon Blue"}));
  EXPECT_EQ(f["Metadata.HUID"], id);
  EXPECT_EQ(f["Metadata.FromEmail"], "alice@example.com");
  EXPECT_EQ(f["Metadata.HasAttachment"], true);
  // The Date header, 1 October 2024 10:00:00 UTC, in seconds since the epoch.
  EXPECT_EQ(f["Metadata.DateEpoch"], 1727776800);
  // Attachment values are gathered into one list per property, in message order. The same position
  // in each list belongs to the same attachment: position 1 is "notes.txt" here and "plain" in
  // SubContentType.
  EXPECT_EQ(f["Attachments.Name"], json({"budget-2024.xlsx", "notes.txt"}));
  EXPECT_EQ(f["Attachments.SubContentType"],
            json({"vnd.openxmlformats-officedocument.spreadsheetml.sheet", "plain"}));
  EXPECT_EQ(f["Body"], doc["Body"]);
  EXPECT_EQ(f["MappingVersion"], kMappingVersion);

  // Only the fields asked for.
  r.fields = {"Headers.Subject", "Metadata.Size"};
  // This replaces the hits that f refers to, so f must not be read from here on.
  res = index_->Search(r);
  ASSERT_TRUE(res);
  // Exactly the two requested fields are expected, so MappingVersion must not slip in unasked.
  EXPECT_EQ(res->hits[0].fields.size(), 2u);
}

TEST_F(IndexTest, DottedTopLevelKeysIndexLikeTheNestedForm) {
  auto parsed = parser::ParseFullMsg(kRawMessage);
  ASSERT_TRUE(parsed);
  json nested = parsed->FullMsgToFTSDoc();
  // The dotted form, as a drained index hands its documents back.
  json dotted = StoredFields(*IndexMappingForEmail("standard"), Flatten(nested));
  // Both documents come from the same message, and only the identifiers passed beside them differ.
  // The results must carry those identifiers and not one read from the document.
  Put({{"300001", nested}, {"300002", dotted}});

  // Each query exercises a different way of indexing a value: analyzed text, exact keyword,
  // wildcard, word positions, number and boolean. The numeric range leaves out its upper end, so
  // 1727776800 to 1727776801 covers just the message's own second.
  const Query queries[] = {
      Query::Match("Headers.Subject", "review"),
      Query::Term("Metadata.Recipients", "bob@example.org"),
      Query::Wildcard("Attachments.Name", "budget*"),
      Query::Phrase("Body", "third quarter"),
      Query::Match("Headers.X-Project-Code", "blue"),
      Query::NumericRange("Metadata.DateEpoch", 1727776800, 1727776801),
      Query::Bool("Metadata.HasThread", false),
  };
  for (const Query& q : queries) {
    EXPECT_EQ(SortedIds(q), (std::vector<std::string>{"300001", "300002"})) << q.String();
  }
  SearchRequest r;
  r.query = Query::MatchAll();
  r.fields = {"*"};
  auto res = index_->Search(r);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->hits.size(), 2u);
  // Comparing the two hits with each other shows that a document survives being stored, read back
  // in dotted form and stored again without any change to its fields.
  EXPECT_EQ(res->hits[0].fields, res->hits[1].fields);
}

// The stored data is written without building a JSON tree; it must be byte for byte the dump
// of StoredFields, which searches parse back.
TEST(MappingTest, StoredDataIsTheDumpOfStoredFields) {
  // BuildDocument belongs to the mapping, so this test needs no index on disk and does not use the
  // fixture.
  auto mapping = IndexMappingForEmail("standard");
  ASSERT_TRUE(mapping);
  auto parsed = parser::ParseFullMsg(kRawMessage);
  ASSERT_TRUE(parsed);
  // The documents range from an empty object to broken UTF-8, quotes and backslashes, numbers of
  // several kinds, a very large double and the largest unsigned 64-bit integer. Each is a place
  // where hand-written JSON output could differ from the library's.
  std::vector<json> docs = {
      json::object(),
      parsed->FullMsgToFTSDoc(),
      Doc(100001, "Grüße \xff\xfe broken", "body \"quoted\" \\ \x01\x1f tab\t", 1),
      // Keys that sort around the version key, and a version of the document's own.
      {{"MappingVersion", 7}, {"Mapping", "a"}, {"MappingVersionX", "b"}, {"Ma", 1}, {"Zz", true}},
      {{"MappingVersion", {{"nested", "x"}}}, {"A", {1, 2.5, -3, true, nullptr, "s"}}},
      {{"Headers", {{"X-Odd\"Key\xff", "v"}, {"X-List", json::array({"one"})}}}},
      {{"Attachments", {{{"Name", "a.pdf"}, {"Size", 10}}, {{"Name", "b"}, {"Size", 2}}}},
       {"Metadata", {{"DateEpoch", 1.5e300}, {"Size", 18446744073709551615u}, {"Bad", 1}}}},
  };
  std::string controls;
  // The control characters are added one at a time because the first is a zero byte, which would
  // end a C string literal.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  // After DEL come valid characters of two, three and four bytes, then four malformed sequences:
  // an overlong form, an encoded surrogate, a value above U+10FFFF and a character cut off after
  // two of its three bytes.
  controls += "\x7f \u00e9 \u4eac \U0001F600 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe4\xba";
  // The string is used both as a value and as a key, because keys need the same escaping and the
  // same repair of broken bytes.
  docs.push_back({{"Body", controls}, {controls, "key"}});
  for (const json& doc : docs) {
    auto built = mapping->BuildDocument("42", doc);
    ASSERT_TRUE(built) << built.error().message();
    // The replace handler puts U+FFFD in place of malformed bytes. With the default strict handler
    // dump would throw on several of these documents, and the failure message below needs the same
    // setting for that reason.
    EXPECT_EQ(
        built->get_data(),
        StoredFields(*mapping, Flatten(doc)).dump(-1, ' ', false, json::error_handler_t::replace))
        << doc.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

TEST_F(IndexTest, QueryKinds) {
  // Dates rise by 1000 from document to document, and only the second and fourth have an
  // attachment, so each expected set below can be worked out from these four lines.
  Put({{"100001", Doc(100001, "Meeting notes about the red barn", "alpha beta gamma", 1000)},
       {"100002", Doc(100002, "barn red paint", "beta alpha", 2000, true)},
       {"100003", Doc(100003, "Invoice 42", "gamma", 3000)},
       {"100004", Doc(100004, "Another meeting", "reddish", 4000, true)}});
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    Query q;
    V want;
  };
  // The range 2000 to 4000 keeps the dates 2000 and 3000 and leaves out 4000. In the boolean query
  // "alpha" finds documents 1 and 2, and the third list removes 2 because it has an attachment.
  // Optional clauses still demand one match beside a required MatchAll, so only the invoice and
  // the "reddish" document remain. Identifiers that do not exist, such as 999999, are passed over
  // without an error.
  const Case cases[] = {
      {"match any term", Query::Match("Body", "alpha gamma"), {"100001", "100002", "100003"}},
      {"phrase only adjacent, in order", Query::Phrase("Headers.Subject", "red barn"), {"100001"}},
      {"phrase other order", Query::Phrase("Headers.Subject", "barn red"), {"100002"}},
      {"trailing wildcard", Query::Wildcard("Body", "red*"), {"100004"}},
      {"leading wildcard", Query::Wildcard("Headers.Subject", "*ting"), {"100001", "100004"}},
      {"one-character wildcard", Query::Wildcard("Body", "bet?"), {"100001", "100002"}},
      {"wildcard without match", Query::Wildcard("Body", "zz*"), {}},
      {"keyword keeps case", Query::Term("Metadata.FromEmail", "Sender@example.com"), {}},
      {"keyword exact",
       Query::Term("Metadata.FromEmail", "sender@example.com"),
       {"100001", "100002", "100003", "100004"}},
      {"keyword field by keyword analyzer",
       Query::Match("Metadata.Recipients", "rcpt@example.com", "keyword"),
       {"100001", "100002", "100003", "100004"}},
      {"boolean", Query::Bool("Metadata.HasAttachment", true), {"100002", "100004"}},
      {"range [2000, 4000)",
       Query::NumericRange("Metadata.DateEpoch", 2000, 4000),
       {"100002", "100003"}},
      {"range from",
       Query::NumericRange("Metadata.DateEpoch", 3000, std::nullopt),
       {"100003", "100004"}},
      {"range below", Query::NumericRange("Metadata.DateEpoch", std::nullopt, 2000), {"100001"}},
      {"range inverted", Query::NumericRange("Metadata.DateEpoch", 4000, 1000), {}},
      {"doc ids", Query::DocIDs({"100003", "100001", "999999"}), {"100001", "100003"}},
      {"boolean query",
       Query::Boolean({Query::Match("Body", "alpha")}, {},
                      {Query::Bool("Metadata.HasAttachment", true)}),
       {"100001"}},
      {"should needs one",
       Query::Boolean({Query::MatchAll()}, {Query::Match("Headers.Subject", "invoice"),
                                            Query::Match("Body", "reddish")}),
       {"100003", "100004"}},
      {"disjunction",
       Query::Disjunction({Query::DocIDs({"100001"}), Query::DocIDs({"100002"})}),
       {"100001", "100002"}},
      {"empty disjunction matches nothing", Query::Disjunction({}), {}},
      {"unknown metadata field matches nothing", Query::Match("Metadata.Nope", "x"), {}},
      {"stop-free match of empty text", Query::Match("Body", "  "), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SortedIds(c.q), c.want) << c.what;

  // Sorting by date both ways, and paging.
  EXPECT_EQ(Ids(Query::MatchAll(), "Metadata.DateEpoch", true),
            (V{"100004", "100003", "100002", "100001"}));
  EXPECT_EQ(Ids(Query::MatchAll(), "Metadata.DateEpoch", false),
            (V{"100001", "100002", "100003", "100004"}));
  // Newest first gives 4, 3, 2, 1; skipping one and taking two leaves 3 and 2.
  EXPECT_EQ(Ids(Query::MatchAll(), "Metadata.DateEpoch", true, 1, 2), (V{"100003", "100002"}));

  SearchRequest r;
  r.query = Query::MatchAll();
  r.size = 1;
  r.sort_field = "Body";
  EXPECT_FALSE(index_->Search(r));  // not a number field
  // Clearing the field makes the same request valid again, which shows that the sort field alone
  // was refused.
  r.sort_field.clear();
  auto res = index_->Search(r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->total, 4u);  // the whole match, not the page
  EXPECT_EQ(res->hits.size(), 1u);
}

TEST_F(IndexTest, LocationsPointAtMatchedWordsInStoredValues) {
  // "brave" stands in the body as well, although the query does not search there, so that a
  // location reported for Body would be noticed at the end.
  json d = Doc(100001, "Hello brave new world", "a brave body", 1);
  d["Attachments"] = json::array({{{"Name", "plan.pdf"}}, {{"Name", "brave plan.txt"}}});
  Put({{"100001", d}});
  SearchRequest r;
  r.query = Query::Disjunction(
      {Query::Match("Headers.Subject", "brave"), Query::Match("Attachments.Name", "brave")});
  // Only the subject is requested as a stored field, yet locations are expected for
  // Attachments.Name too: they follow the query and not this list.
  r.fields = {"Headers.Subject"};
  r.include_locations = true;
  auto res = index_->Search(r);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->hits.size(), 1u);
  const auto& locs = res->hits[0].locations;
  ASSERT_TRUE(locs.contains("Headers.Subject"));
  // In "Hello brave new world" the match starts at offset 6 and ends before 11. It is the second
  // word, counted from one, of value 0, counted from zero.
  EXPECT_EQ(locs.at("Headers.Subject"), (std::vector<Location>{{6, 11, 2, 0, "brave"}}));
  ASSERT_TRUE(locs.contains("Attachments.Name"));
  // Here the fourth number matters: the word lies in the second attachment's name, so the value
  // index is 1, and its offsets count from the start of that name.
  EXPECT_EQ(locs.at("Attachments.Name"), (std::vector<Location>{{0, 5, 1, 1, "brave"}}));
  EXPECT_FALSE(locs.contains("Body"));  // "brave" in the body was not asked for
}

TEST_F(IndexTest, OverlongValuesStayFindable) {
  // The address is 312 characters long and the word 250. Both must still be found by their full
  // text.
  const std::string address = std::string(300, 'a') + "@example.com";
  const std::string word = std::string(250, 'w');
  json d = Doc(100001, "subject " + word, "body", 1);
  d["Metadata"]["FromEmail"] = address;
  Put({{"100001", d}});
  EXPECT_EQ(Ids(Query::Term("Metadata.FromEmail", address)), std::vector<std::string>{"100001"});
  // The first 300 characters alone must not match, so a long value may not be treated as equal to
  // its own beginning.
  EXPECT_EQ(Ids(Query::Term("Metadata.FromEmail", std::string(300, 'a'))),
            std::vector<std::string>{});
  EXPECT_EQ(Ids(Query::Match("Headers.Subject", word)), std::vector<std::string>{"100001"});
}

TEST_F(IndexTest, UnnamedMetadataKeysAreDroppedAndBadBatchesWriteNothing) {
  json d = Doc(100001, "s", "b", 1);
  // Metadata accepts only the keys the mapping names, so this one must vanish, while the unknown
  // key at the root below is indexed and searchable.
  d["Metadata"]["Secret"] = "x";
  d["Extra"] = "root keys are dynamic";
  Put({{"100001", d}});
  SearchRequest r;
  r.fields = {"*"};
  auto res = index_->Search(r);
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->hits[0].fields.contains("Metadata.Secret"));
  EXPECT_EQ(Ids(Query::Match("Extra", "dynamic")), std::vector<std::string>{"100001"});

  // The second entry is a JSON string and not an object. The batch fails as a whole, so the valid
  // document before it is not written either and the count stays at one.
  auto bad = index_->Index({{"100002", Doc(100002, "s", "b", 1)}, {"100003", json("text")}});
  EXPECT_FALSE(bad);
  EXPECT_EQ(index_->DocCount().value(), 1u);
  // Replacing by identifier keeps one document.
  Put({{"100001", Doc(100001, "changed", "b", 1)}});
  EXPECT_EQ(index_->DocCount().value(), 1u);
  EXPECT_EQ(Ids(Query::Match("Headers.Subject", "changed")), std::vector<std::string>{"100001"});
  // An empty identifier and one that does not exist are both accepted, and the remaining
  // identifier is still deleted.
  ASSERT_TRUE(index_->Delete({"100001", "", "999999"}));
  EXPECT_EQ(index_->DocCount().value(), 0u);
}

TEST_F(IndexTest, ReadersSearchWhileTheWriterCommits) {
  std::atomic<bool> done{false};
  // Readers only count failures, and the total is checked once after they have been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // Each reader keeps its own last total, since the totals have to grow only in the order in
      // which one thread sees them.
      std::uint64_t last = 0;
      while (!done) {
        SearchRequest r;
        r.query = Query::Match("Body", "common");
        r.size = 5;
        r.fields = {"Headers.Subject"};
        auto res = index_->Search(r);
        // Each commit adds documents, so a reader never sees fewer than before.
        if (!res || res->total < last) ++failures;
        if (res) last = res->total;
      }
    });
  }
  for (int batch = 0; batch < 30; ++batch) {
    std::vector<std::pair<std::string, json>> docs;
    for (int i = 0; i < 20; ++i) {
      // Batches of 20 follow each other without overlap, from 500000 to 500599. No document
      // replaces another, which is why the final count must be 600.
      const std::uint64_t huid = 500000 + batch * 20 + i;
      docs.emplace_back(std::to_string(huid), Doc(huid, "s", "common words", huid));
    }
    // A failed assertion inside Put leaves only Put, so the loop ends normally and the threads
    // below are still joined. Destroying a thread that was not joined would end the process.
    Put(docs);
  }
  // The flag must be set before the joins, because the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(index_->DocCount().value(), 600u);
}

TEST_F(IndexTest, ClosedIndexRefusesWritesAndReopensWithItsMapping) {
  // Closing leaves the object usable: later writes and searches return kIndexClosed, which callers
  // can tell apart from other errors.
  ASSERT_TRUE(index_->Close());
  EXPECT_TRUE(index_->Index({{"100001", Doc(100001, "s", "b", 1)}}).error().Is(kIndexClosed));
  EXPECT_TRUE(index_->Search({}).error().Is(kIndexClosed));
  index_.reset();

  auto mapping = IndexMappingForEmail("de");
  ASSERT_TRUE(mapping);
  ASSERT_TRUE(EmailIndex::CreateEmpty(dir_ + "/2", *mapping));
  // The index was created with the "de" mapping and is opened with "standard". The recorded
  // analyzer has to win, or new text would be analyzed differently from the text already stored.
  auto reopened = EmailIndex::Open(dir_ + "/2", "2", "standard");
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ((*reopened)->mapping().default_analyzer(), "de");
  // Open does not create an index where there is none.
  EXPECT_FALSE(EmailIndex::Open(dir_ + "/missing", "3", "standard"));
}

// Leading wildcards keep the field's terms until the next commit; every wildcard must still
// see exactly the terms of the revision it runs on.
TEST_F(IndexTest, WildcardsFollowCommitsAfterALeadingWildcard) {
  // The identifier doubles as the date, and the attachment list is replaced by a single named
  // file, so the wildcard results depend on the name alone.
  auto with_file = [](std::uint64_t huid, const std::string& name) {
    json d = Doc(huid, "s", "b", static_cast<std::int64_t>(huid), true);
    d["Attachments"] = json::array({{{"Name", name}}});
    return d;
  };
  Put({{"100001", with_file(100001, "report.pdf")}, {"100002", with_file(100002, "notes.txt")}});
  const auto pdf = Query::Wildcard("Attachments.Name", "*.pdf");
  const auto rep = Query::Wildcard("Attachments.Name", "rep*");
  for (int round = 0; round < 2; ++round) {  // the second round runs on kept terms
    EXPECT_EQ(SortedIds(pdf), (std::vector<std::string>{"100001"}));
    EXPECT_EQ(SortedIds(rep), (std::vector<std::string>{"100001"}));
    // The star covers "note" and the question mark the "x" of "notes.txt". "report.pdf" does not
    // have this ending.
    EXPECT_EQ(SortedIds(Query::Wildcard("Attachments.Name", "*s.t?t")),
              (std::vector<std::string>{"100002"}));
  }
  // This commit comes after the field's terms were kept. A list that was not refreshed would miss
  // "repair.pdf" in either of the two searches that follow.
  Put({{"100003", with_file(100003, "repair.pdf")}});
  EXPECT_EQ(SortedIds(rep), (std::vector<std::string>{"100001", "100003"}));
  EXPECT_EQ(SortedIds(pdf), (std::vector<std::string>{"100001", "100003"}));
  // Deleting is a commit too, so "report.pdf" must disappear from the leading and the trailing
  // wildcard alike.
  ASSERT_TRUE(index_->Delete({"100001"}));
  EXPECT_EQ(SortedIds(pdf), (std::vector<std::string>{"100003"}));
  EXPECT_EQ(SortedIds(rep), (std::vector<std::string>{"100003"}));
}

TEST_F(IndexTest, ReadOnlyOpenSearchesBesideTheWriterAndRefusesWrites) {
  Put({{"100001", Doc(100001, "first", "shared words", 1)}});
  // The writer of index_ still holds the database's lock.
  auto ro = EmailIndex::OpenReadOnly(dir_ + "/1", "1", "de");
  ASSERT_TRUE(ro) << ro.error().message();
  EXPECT_EQ((*ro)->mapping().default_analyzer(), "standard");  // the recorded one
  SearchRequest r;
  r.query = Query::Match("Body", "shared");
  // The order is left at its default, which is descending, so the newer document is expected first
  // once there are two.
  r.sort_field = "Metadata.DateEpoch";
  EXPECT_EQ((*ro)->Search(r).value().total, 1u);

  // Later commits of the writer are seen by the next search.
  Put({{"100002", Doc(100002, "second", "shared words", 2)}});
  auto res = (*ro)->Search(r);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->hits.size(), 2u);
  EXPECT_EQ(res->hits[0].id, "100002");

  // All three calls that could change the index are refused with the same error, CloseIfEmpty
  // included, and the writer still counts two documents afterwards.
  EXPECT_TRUE((*ro)->Index({{"100003", Doc(100003, "s", "b", 3)}}).error().Is(kIndexReadOnly));
  EXPECT_TRUE((*ro)->Delete({"100001"}).error().Is(kIndexReadOnly));
  EXPECT_TRUE((*ro)->CloseIfEmpty().error().Is(kIndexReadOnly));
  EXPECT_EQ(index_->DocCount().value(), 2u);
  ASSERT_TRUE((*ro)->Close());
  EXPECT_TRUE((*ro)->closed());
  EXPECT_TRUE((*ro)->Search(r).error().Is(kIndexClosed));
  EXPECT_FALSE(EmailIndex::OpenReadOnly(dir_ + "/missing", "3", "standard"));
}

}  // namespace
}  // namespace korvid::fts::index
