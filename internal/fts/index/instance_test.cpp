// The index lifecycle over a real core database and a real document queue: first start,
// language changes with their three outcomes, draining through the queue, failures.
#include "internal/fts/index/instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

#include "internal/db/core/core.h"
#include "internal/db/db.h"
#include "internal/db/fts_queue/fts_queue.h"

namespace korvid::fts::index {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Builds one message document in the shape BatchUpdate takes, with the HUID as text both in "ID"
// and in Metadata. DateEpoch grows with the HUID, so a higher HUID is a newer message: 100007
// gives 1700000000 + 100007 = 1700100007, which the German test checks after re-indexing.
json Doc(std::uint64_t huid, const std::string& subject, const std::string& body) {
  return json{{"ID", std::to_string(huid)},
              {"Headers", {{"Subject", json::array({subject})}, {"From", "a@example.com"}}},
              {"Body", body},
              {"Metadata",
               {{"HUID", std::to_string(huid)},
                {"DateEpoch", 1700000000 + static_cast<std::int64_t>(huid)},
                {"FromEmail", "a@example.com"}}}};
}

// A queue whose Enqueue waits while the gate is closed, to hold a re-enqueue pass in the
// middle of draining.
class GatedQueue final : public backends::FTSDocQueueBackend {
 public:
  // The inner queue is only referenced, so it must outlive every call that reaches it through the
  // gate.
  explicit GatedQueue(backends::FTSDocQueueBackend& inner) : inner_(inner) {}

  // The caller counts itself in and signals before it waits, which is how WaitForWaiter learns
  // that a pass has arrived. With the gate open the wait returns without giving up the mutex, so
  // the brief rise of `waiting_` is never seen from outside. The mutex is released before the
  // inner call, so storing a document does not block Open or Close.
  Status Enqueue(HUID huid, std::string_view doc) override {
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      --waiting_;
    }
    return inner_.Enqueue(huid, doc);
  }
  Result<std::vector<tables::QueuedFTSDoc>> QueryPendingFTSDocs(std::int64_t last_id) override {
    return inner_.QueryPendingFTSDocs(last_id);
  }
  Status Dequeue(std::span<const std::int64_t> ids) override { return inner_.Dequeue(ids); }
  Status MarkFailed(std::int64_t id, std::string_view error) override {
    return inner_.MarkFailed(id, error);
  }
  Result<std::vector<tables::FailedFTSDoc>> QueryFailedFTSDocs(std::int64_t limit) override {
    return inner_.QueryFailedFTSDocs(limit);
  }
  Result<std::int64_t> CountPending() override { return inner_.CountPending(); }

  // Holds only the Enqueue calls that come after it, so tests close the gate before the language
  // change that starts a pass. No signal is needed, since nothing waits for the gate to close.
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns true once a call is held at the closed gate, and false after 10 seconds, so a pass
  // that never arrives fails the test instead of hanging it.
  bool WaitForWaiter() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ > 0; });
  }

 private:
  backends::FTSDocQueueBackend& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

// Mapping rows whose transactional changes can be made to fail at their last step.
class FaultyRows final : public MappingRows {
 public:
  explicit FaultyRows(std::unique_ptr<MappingRows> inner) : inner_(std::move(inner)) {}
  Result<std::optional<tables::FTSMapping>> Active() override { return inner_->Active(); }
  Result<std::vector<tables::FTSMapping>> Inactive() override { return inner_->Inactive(); }
  Status UpdateLanguage(std::int64_t id, std::string_view l) override {
    return inner_->UpdateLanguage(id, l);
  }
  Status MarkError(std::int64_t id, std::string_view t) override {
    return inner_->MarkError(id, t);
  }
  Status Delete(std::int64_t id) override { return inner_->Delete(id); }
  Result<std::int64_t> ReplaceActive(std::string_view language, std::string_view analyzer,
                                     std::int64_t version, std::int64_t previous_id,
                                     const std::function<Status(std::int64_t)>& before) override {
    // The caller's own step runs first and the injected error comes after it. The failure
    // therefore strikes when the work for the new id is already done, which is the case where the
    // most has to be undone. An error from the caller's step is passed on unchanged.
    return inner_->ReplaceActive(language, analyzer, version, previous_id,
                                 [&](std::int64_t id) -> Status {
                                   if (auto s = before(id); !s) return s;
                                   if (fail_replace) return Fail("injected failure");
                                   return Ok();
                                 });
  }
  Status SwapActive(std::int64_t a, std::int64_t d) override { return inner_->SwapActive(a, d); }

  // Stays in force for every later replacement until a test clears it.
  bool fail_replace = false;

 private:
  std::unique_ptr<MappingRows> inner_;
};

// Gives each test its own temporary directory with a core database, a document queue and room for
// the indexes. The instance is not started in SetUp, so a test can first plant rows or directories
// for start-up to find.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/fts_instance_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    fs::create_directories(base_ + "/db");
    setenv(std::string(db::core::kAdminPasswordEnv).c_str(), "test-password", 1);
    db::core::CoreOptions o;
    o.db_path = base_ + "/db/settings.db";
    o.initial_admin_password_file = base_ + "/initial_admin_password";
    auto core = db::core::CoreDB::Open(o);
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);
    // A second handle on the same settings database, through which Rows() reads the mapping table
    // directly instead of through the code under test.
    core_db_ = db::InitSQLiteDB(o.db_path).value();
    auto qdb = db::InitSQLiteDB(base_ + "/db/fts_doc_queue.db");
    ASSERT_TRUE(qdb);
    auto queue = db::NewFTSDocQueueStore(*qdb);
    ASSERT_TRUE(queue) << queue.error().message();
    queue_ = std::move(*queue);
    gate_ = std::make_unique<GatedQueue>(*queue_);
  }

  // The instance goes first because it uses the queue and the core store, which must outlive it.
  // The directory is removed last, after the databases in it are closed.
  void TearDown() override {
    inst_.reset();
    queue_.reset();
    core_.reset();
    core_db_.reset();
    db::CloseSqliteDBs();
    fs::remove_all(base_);
  }

  std::string FtsDir() const { return base_ + "/fts/email"; }

  // Hands the instance the gated queue rather than the real one, so that its re-enqueue pass can
  // be held. Ownership of the rows moves into Init; `rows_` is kept only to switch faults on and
  // is valid no longer than the instance. Returns the result unchecked, for tests that expect
  // start-up to fail.
  Result<std::unique_ptr<Instance>> Start() {
    auto rows = std::make_unique<FaultyRows>(NewCoreMappingRows(*core_));
    rows_ = rows.get();
    return Instance::Init({FtsDir(), SearchOptions{Marks{"[[", "]]"}}}, std::move(rows), *gate_);
  }

  void StartOK() {
    auto inst = Start();
    ASSERT_TRUE(inst) << inst.error().message();
    inst_ = std::move(*inst);
  }

  // Every mapping row as "id:language:analyzer:active:has_error", by id.
  std::vector<std::string> Rows() {
    // A healthy active row reads "1:en:standard:1:0"; an inactive one marked failed reads
    // "2:fr:fr:0:1".
    std::vector<std::string> out;
    auto conn = core_db_->Acquire();
    auto st = conn.Query(
        "SELECT id, language, analyzer, active, has_error FROM fts_mappings ORDER BY id",
        [&](const sqlutils::Statement& s) {
          out.push_back(fmt::format("{}:{}:{}:{}:{}", s.ColumnInt64(0), s.ColumnText(1),
                                    s.ColumnText(2), s.ColumnInt64(3), s.ColumnInt64(4)));
        });
    EXPECT_TRUE(st);
    return out;
  }

  // Entries of the index directory, sorted.
  std::vector<std::string> Dirs() {
    // Directory iteration has no fixed order, hence the sort. Hidden entries are listed too, so a
    // leftover staging directory would show up in a comparison.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(FtsDir())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Writes n documents with consecutive HUIDs straight into the active index as one batch,
  // bypassing the queue: Index(100001, 340, ...) covers 100001 to 100340.
  void Index(std::uint64_t first, int n, const std::string& subject) {
    DocMap docs;
    for (int i = 0; i < n; ++i) {
      docs[std::to_string(first + i)] = Doc(first + i, subject, "body text");
    }
    auto s = inst_->BatchUpdate(docs);
    ASSERT_TRUE(s) << s.error().message();
  }

  // What the indexing loop does: queue -> BatchUpdate -> dequeue, until the queue is empty.
  void RunIndexingLoop() {
    // Row id of the last document read, used as the cursor for the next query; this relies on rows
    // arriving in ascending id order.
    std::int64_t last = 0;
    while (true) {
      auto rows = queue_->QueryPendingFTSDocs(last);
      ASSERT_TRUE(rows);
      if (rows->empty()) return;
      DocMap docs;
      std::vector<std::int64_t> ids;
      for (const auto& r : *rows) {
        // If a page holds two rows for one HUID, the later one replaces the earlier here, while
        // both row ids are still collected and dequeued.
        docs[r.HUIDStr] = json::parse(r.Doc);
        ids.push_back(r.ID);
        last = r.ID;
      }
      auto s = inst_->BatchUpdate(docs);
      ASSERT_TRUE(s) << s.error().message();
      // Rows leave the queue only after the batch has been written, so a failed update keeps them
      // pending.
      ASSERT_TRUE(queue_->Dequeue(ids));
    }
  }

  // Size 0 asks for the total without any hits. A failed search is recorded as a test failure and
  // counts as 0, so the caller can go on.
  std::uint64_t Count(const Query& q) {
    SearchRequest r;
    r.query = q;
    r.size = 0;
    auto res = inst_->Search(r);
    EXPECT_TRUE(res) << res.error().message();
    return res ? res->total : 0;
  }

  std::string base_;
  std::unique_ptr<db::core::CoreDB> core_;
  std::shared_ptr<sqlutils::Database> core_db_;
  std::unique_ptr<backends::FTSDocQueueBackend> queue_;
  std::unique_ptr<GatedQueue> gate_;
  FaultyRows* rows_ = nullptr;
  std::unique_ptr<Instance> inst_;
};

TEST_F(InstanceTest, FirstStartCreatesTheEnglishIndexAndReopensIt) {
  fs::create_directories(FtsDir() + "/.new-leftover/x");  // from a change cut short
  StartOK();
  // The first row pairs language "en" with the analyzer "standard", not "en". Later tests depend
  // on this: changing to "standard" is a mere rename, while "en-US" needs a new index.
  EXPECT_EQ(Rows(), std::vector<std::string>{"1:en:standard:1:0"});
  // The planted leftover is gone as well: start-up clears it along with creating index 1.
  EXPECT_EQ(Dirs(), std::vector<std::string>{"1"});
  EXPECT_EQ(inst_->Analyzer(), "standard");
  EXPECT_EQ(inst_->Language(), "Standard");
  EXPECT_TRUE(inst_->DrainingIDs().empty());
  Index(100001, 3, "hello world");

  auto stats = inst_->Stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->DocCount, 3u);
  EXPECT_GT(stats->CurOnDiskBytes, 0u);
  EXPECT_GT(stats->CurOnDiskFiles, 0u);

  ASSERT_TRUE(inst_->CloseIndex());
  // An update after closing has to report an error, so that its caller does not take the documents
  // as written.
  EXPECT_FALSE(inst_->BatchUpdate({{"100009", Doc(100009, "s", "b")}}));
  inst_.reset();
  StartOK();
  EXPECT_EQ(inst_->ActiveID(), 1);
  EXPECT_EQ(Count(Query::Match("Headers.Subject", "hello")), 3u);
  EXPECT_EQ(Rows(), std::vector<std::string>{"1:en:standard:1:0"});
}

TEST_F(InstanceTest, BatchUpdateRejectsBadInputWhole) {
  StartOK();
  EXPECT_TRUE(inst_->BatchUpdate({}));
  // The valid document shares the batch with the bad identifier and must not be written either,
  // which the count of 0 at the end confirms.
  auto s = inst_->BatchUpdate({{"100001", Doc(100001, "s", "b")}, {"not-a-huid", Doc(1, "", "")}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed in batch updating docs: invalid document id: not-a-huid");
  EXPECT_FALSE(inst_->BatchUpdate({{"100002", json::array()}}));
  EXPECT_EQ(Count(Query::MatchAll()), 0u);
}

TEST_F(InstanceTest, StandardToGermanDrainsTheOldIndexThroughTheQueue) {
  StartOK();
  ASSERT_TRUE(inst_->ChangeIndexAnalyzer("standard"));  // same analyzer: a rename
  EXPECT_EQ(Rows(), std::vector<std::string>{"1:standard:standard:1:0"});
  // 340 documents make two rounds of the pass, one of 300 and one of 40.
  Index(100001, 340, "Die Häuser am See");  // more than one round of 300
  using P = ReindexProgress;
  EXPECT_EQ(inst_->Progress().value(), (P{.Indexed = 340}));
  EXPECT_FALSE(inst_->Progress()->Running());

  gate_->Close();  // the pass stops at its first document
  ASSERT_TRUE(inst_->ChangeIndexAnalyzer("de"));
  EXPECT_EQ(inst_->ActiveID(), 2);
  EXPECT_EQ(inst_->Analyzer(), "de");
  EXPECT_EQ(inst_->Language(), "German / Deutsch");
  ASSERT_TRUE(gate_->WaitForWaiter());
  // The first document is still held at the gate, so nothing has been queued and all 340 count as
  // remaining.
  EXPECT_EQ(inst_->Progress().value(), (P{.Remaining = 340, .Draining = true}));
  gate_->Open();
  inst_->WaitForReenqueue();
  EXPECT_EQ(inst_->Progress().value(), (P{.Queued = 340}));
  // The pass has ended, but progress counts as running while documents still wait in the queue.
  EXPECT_TRUE(inst_->Progress()->Running());
  // Drained: the old row and directory are gone, every document waits in the queue.
  EXPECT_EQ(Rows(), std::vector<std::string>{"2:de:de:1:0"});
  EXPECT_EQ(Dirs(), std::vector<std::string>{"2"});
  EXPECT_TRUE(inst_->DrainingIDs().empty());
  // The new index is still empty here, because the pass only fills the queue; the indexing loop
  // does the writing.
  EXPECT_EQ(Count(Query::MatchAll()), 0u);

  RunIndexingLoop();
  EXPECT_EQ(Count(Query::MatchAll()), 340u);
  EXPECT_EQ(inst_->Progress().value(), (P{.Indexed = 340}));
  // Re-indexed with the German analyzer: the singular finds the plural.
  EXPECT_EQ(Count(Query::Match("Headers.Subject", "Haus")), 340u);
  // Fetches one document with all its fields to show that its content survived the trip out of the
  // old index, through the queue and into the new one.
  SearchRequest r;
  r.query = Query::DocIDs({"100007"});
  r.fields = {"*"};
  auto res = inst_->Search(r);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->hits.size(), 1u);
  EXPECT_EQ(res->hits[0].fields["Headers.Subject"], json::array({"Die Häuser am See"}));
  EXPECT_EQ(res->hits[0].fields["Metadata.DateEpoch"], 1700100007);
}

TEST_F(InstanceTest, SameAnalyzerOnlyRenames) {
  StartOK();
  // "en-US" uses the analyzer "en", unlike the first index, so this creates index 2 and the empty
  // index 1 is drained away.
  ASSERT_TRUE(inst_->ChangeIndexAnalyzer("en-US"));
  inst_->WaitForReenqueue();
  EXPECT_EQ(Rows(), std::vector<std::string>{"2:en-US:en:1:0"});
  Index(100001, 2, "connections");

  ASSERT_TRUE(inst_->ChangeIndexAnalyzer("en-GB"));
  EXPECT_EQ(Rows(), std::vector<std::string>{"2:en-GB:en:1:0"});
  EXPECT_EQ(Dirs(), std::vector<std::string>{"2"});
  EXPECT_EQ(inst_->Language(), "English (British)");
  // Both "connections" and "connected" are reduced to the same stem by the English analyzer, so
  // the renamed index still analyses as before.
  EXPECT_EQ(Count(Query::Match("Headers.Subject", "connected")), 2u);
}

TEST_F(InstanceTest, ChangingBackToADrainingLanguageReactivatesItsIndex) {
  StartOK();
  ASSERT_TRUE(inst_->ChangeIndexAnalyzer("standard"));
  Index(100001, 5, "five messages");

  gate_->Close();
  ASSERT_TRUE(inst_->ChangeIndexAnalyzer("de"));
  ASSERT_TRUE(gate_->WaitForWaiter());  // the pass holds its first document
  EXPECT_EQ(inst_->DrainingIDs(), std::vector<std::int64_t>{1});

  // Runs on another thread because the change may have to wait for the pass, which is held at the
  // gate. Called directly, it could block before gate_->Open() is reached.
  auto back =
      std::async(std::launch::async, [&] { return inst_->ChangeIndexAnalyzer("standard"); });
  // Gives the change time to begin while the pass is still held. If the gate opened first, the
  // pass could finish draining index 1 and leave nothing to take back.
  std::this_thread::sleep_for(50ms);
  gate_->Open();
  auto s = back.get();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(inst_->ActiveID(), 1);
  EXPECT_EQ(inst_->Analyzer(), "standard");

  inst_->WaitForReenqueue();
  // No third index; the German one, empty, was drained away.
  EXPECT_EQ(Rows(), std::vector<std::string>{"1:standard:standard:1:0"});
  EXPECT_EQ(Dirs(), std::vector<std::string>{"1"});
  RunIndexingLoop();
  // Documents the pass had already queued return under their old HUIDs and the others never left
  // index 1, so the total is 5 again, without duplicates.
  EXPECT_EQ(Count(Query::Match("Headers.Subject", "messages")), 5u);
}

TEST_F(InstanceTest, AFailedChangeLeavesRowsAndIndexAsTheyWere) {
  StartOK();
  Index(100001, 2, "kept");
  rows_->fail_replace = true;
  auto s = inst_->ChangeIndexAnalyzer("fr");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "injected failure");
  EXPECT_EQ(Rows(), std::vector<std::string>{"1:en:standard:1:0"});
  EXPECT_EQ(Dirs(), std::vector<std::string>{"1"});  // neither staging nor new directory left
  EXPECT_EQ(inst_->ActiveID(), 1);
  EXPECT_EQ(Count(Query::Match("Headers.Subject", "kept")), 2u);

  // The new index's directory cannot be made: nothing changes either.
  rows_->fail_replace = false;
  fs::rename(FtsDir(), FtsDir() + ".away");
  // A plain file in place of the index directory makes it impossible to create anything beneath
  // that path.
  std::ofstream(FtsDir()) << "not a directory";
  auto blocked = inst_->ChangeIndexAnalyzer("fr");
  // The directory is put back before the result is asserted, since a failing ASSERT_ leaves the
  // test at once.
  fs::remove(FtsDir());
  fs::rename(FtsDir() + ".away", FtsDir());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(Rows(), std::vector<std::string>{"1:en:standard:1:0"});
  EXPECT_EQ(Dirs(), std::vector<std::string>{"1"});
  EXPECT_EQ(inst_->ActiveID(), 1);
  EXPECT_EQ(Count(Query::Match("Headers.Subject", "kept")), 2u);

  // The id the rolled-back row had is used again, over a clean directory.
  rows_->fail_replace = false;
  ASSERT_TRUE(inst_->ChangeIndexAnalyzer("fr"));
  inst_->WaitForReenqueue();
  EXPECT_EQ(Rows(), std::vector<std::string>{"2:fr:fr:1:0"});
  EXPECT_EQ(Dirs(), std::vector<std::string>{"2"});
}

TEST_F(InstanceTest, ANewerMappingVersionStopsStartUp) {
  ASSERT_TRUE(core_->CreateFTSMappingSetting("en", "standard", kMappingVersion + 1));
  auto inst = Start();
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().message(),
            fmt::format("cannot downgrade FTS mapping version from {} to {}", kMappingVersion,
                        kMappingVersion + 1));
}

TEST_F(InstanceTest, FailedRowsAreIgnoredAndOldVersionsAreDrained) {
  {
    // This row gets id 1 and the failed one below id 2, so the index that start-up creates for the
    // current mapping version has id 3.
    auto id = core_->CreateFTSMappingSetting("de", "de", 0);  // an older mapping version
    ASSERT_TRUE(id);
    auto mapping = IndexMappingForEmail("de");
    ASSERT_TRUE(mapping);
    fs::create_directories(FtsDir());
    auto old = EmailIndex::Create(FtsDir() + "/" + std::to_string(*id), "1", *mapping);
    ASSERT_TRUE(old);
    ASSERT_TRUE((*old)->Index({{"100001", Doc(100001, "alt", "b")}}));
    // Closed so that the instance can open the same directory itself.
    ASSERT_TRUE((*old)->Close());
    auto failed = core_->CreateFTSMappingSetting("fr", "fr", kMappingVersion);
    ASSERT_TRUE(failed);
    ASSERT_TRUE(core_->DeactivateFTSMappingSetting(*failed));
    ASSERT_TRUE(core_->MarkFTSMappingSettingError(*failed, "broken"));
  }
  StartOK();
  EXPECT_EQ(inst_->ActiveID(), 3);
  EXPECT_EQ(inst_->Analyzer(), "de");
  inst_->WaitForReenqueue();
  // Row 1 was drained and removed, while the failed row 2 is left exactly as it was.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"2:fr:fr:0:1", "3:de:de:1:0"}));
  RunIndexingLoop();
  EXPECT_EQ(Count(Query::Match("Headers.Subject", "alt")), 1u);
}

// The Searcher side runs on the active index with the instance's own marks, whichever index is
// active.
TEST_F(InstanceTest, SearcherSideUsesTheActiveIndexAndTheInstanceMarks) {
  StartOK();
  json root = Doc(100001, "hello thread", "b");
  root["Metadata"]["MessageIDHash"] = "11";
  json reply = Doc(100002, "Re: hello thread", "b");
  reply["Metadata"]["MessageIDHash"] = "22";
  reply["Metadata"]["InReplyToMessageIDHash"] = "11";
  ASSERT_TRUE(inst_->BatchUpdate({{"100001", root}, {"100002", reply}}));
  // Moves both messages into a new index, so the searches below also show that the hashes linking
  // the thread survive re-indexing.
  ASSERT_TRUE(inst_->ChangeIndexAnalyzer("fr"));
  inst_->WaitForReenqueue();
  RunIndexingLoop();

  fts::Searcher& searcher = *inst_;
  forms::SearchForm form;
  form.Keyword = "hello";
  form.Limit = 10;
  auto found = searcher.SearchMessages("", form);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->Total, 2u);
  // The reply comes first; its DateEpoch is one second later than that of the root message.
  EXPECT_EQ(found->Messages[0].Subject, "Re: [[hello]] thread");

  auto thread = searcher.GetThreadedMessages("", {"11"});
  ASSERT_TRUE(thread) << thread.error().message();
  EXPECT_EQ(thread->Count, 2u);
  ASSERT_EQ(thread->Threads.size(), 1u);
  EXPECT_EQ(thread->Threads[0].Msg.HUID, "100001");
  ASSERT_EQ(thread->Threads[0].ChildThreads.size(), 1u);
  EXPECT_EQ(thread->Threads[0].ChildThreads[0].Msg.HUID, "100002");
  // An owner who takes no part in the thread gets an empty result, not an error, whereas the empty
  // owner above sees both messages.
  EXPECT_EQ(searcher.GetThreadedMessages("other@example.com", {"11"})->Count, 0u);
}

TEST_F(InstanceTest, DeletedMessagesDoNotComeBackThroughReindexing) {
  StartOK();
  Index(100001, 3, "doomed");
  gate_->Close();
  ASSERT_TRUE(inst_->ChangeIndexAnalyzer("es"));
  // By now the pass has read its round and holds one document inside Enqueue. The expected result
  // relies on that being 100001: a document already on its way into the queue when its deletion
  // arrives would still be indexed again.
  ASSERT_TRUE(gate_->WaitForWaiter());
  // While the old index drains, a deletion reaches both indexes.
  ASSERT_TRUE(inst_->DeleteMessages({"100002", "100003", ""}));
  gate_->Open();
  inst_->WaitForReenqueue();
  RunIndexingLoop();
  SearchRequest r;
  r.query = Query::MatchAll();
  auto res = inst_->Search(r);
  ASSERT_TRUE(res);
  // Deleting from the indexes alone would not be enough, as the round had already read 100002 and
  // 100003. They stay away because the instance remembers identifiers deleted during a drain and
  // skips them when queueing.
  ASSERT_EQ(res->total, 1u);
  EXPECT_EQ(res->hits[0].id, "100001");
}

}  // namespace
}  // namespace korvid::fts::index
