// The exporter over real core and event stores: archives in date order with every message, one
// failed message counted, exports stopped while they run or before they start leaving no file
// and no row, and expired archives removed.
#include "cmd/korvidd/exporter/exporter.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/db/core/core.h"
#include "internal/db/event/event.h"
#include "internal/fts/searcher.h"
#include "internal/rebuild/rebuild.h"

namespace korvid::exporter {
namespace {

namespace fs = std::filesystem;

// The index as the exporter sees it: one fixed result for every search.
class FixedResult final : public fts::Searcher {
 public:
  // MatchedHUIDs hands the list out in exactly this order, which the entry order checks rely on.
  explicit FixedResult(std::vector<std::string> huids) : huids_(std::move(huids)) {}
  Result<std::vector<std::string>> MatchedHUIDs(std::string_view, forms::SearchForm&) override {
    return huids_;
  }
  // This and the other methods that return "unused" answer with an error instead of an empty
  // success, so an export cannot quietly run on made-up data.
  Result<fts::SearchResultMessages> SearchMessages(std::string_view, forms::SearchForm&) override {
    return Fail("unused");
  }
  // Taken from the same list as MatchedHUIDs, so the two always agree: 120 HUIDs give a count of
  // 120.
  Result<std::uint64_t> CountMatchedMessages(std::string_view, forms::SearchForm&) override {
    return huids_.size();
  }
  Result<fts::SearchResultMessages> LatestMessages(std::string_view, std::int64_t,
                                                   std::int64_t) override {
    return Fail("unused");
  }
  Result<fts::SearchResultMessages> LatestMessagesInDomain(std::string_view, std::int64_t,
                                                           std::int64_t) override {
    return Fail("unused");
  }
  Result<fts::SearchResultMessages> SearchMessagesWithParticipant(std::string_view, std::int64_t,
                                                                  std::int64_t) override {
    return Fail("unused");
  }
  Result<fts::SearchResultMessageBriefInfo> GetMessageBriefInfo(std::string_view, std::string_view,
                                                                std::string_view) override {
    return Fail("unused");
  }
  Result<fts::MessageHeaders> GetMessageHeaders(std::string_view) override {
    return Fail("unused");
  }
  Result<fts::SearchResultAttachment> GetAttachmentInfo(std::string_view, AUID,
                                                        std::string_view) override {
    return Fail("unused");
  }
  Result<std::vector<std::string>> FilterOwnedHUIDs(std::string_view,
                                                    const std::vector<std::string>&) override {
    return Fail("unused");
  }
  Result<bool> IsParticipant(std::string_view, std::string_view) override { return false; }
  Result<fts::ThreadedMessages> GetThreadedMessages(std::string_view,
                                                    const std::vector<std::string>&) override {
    return Fail("unused");
  }

 private:
  std::vector<std::string> huids_;
};

// Messages "Message <huid>", one HUID failing; with a gate, the reader stops after `open`
// messages until the gate opens.
class Archive final : public rebuild::ArchiveReader {
 public:
  Result<std::string> Message(HUID huid) override {
    {
      std::unique_lock lock(mu_);
      // The call is counted and announced before it waits, so WaitForReads also sees a reader held
      // at the gate. After Hold(40), calls 1 to 40 pass at once; call 41 finds 41 <= 40 false and
      // blocks until Release.
      ++read_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return read_ <= open_; });
    }
    if (huid.String() == failing) return Fail("blob missing");
    return "Message " + huid.String() + "\r\n";
  }
  Result<std::string> Attachment(AUID) override { return Fail("unused"); }

  // Waiters need no wake-up here, since this is used to lower the limit before any read. The count
  // is not reset, so `open` counts from the first read of the test.
  void Hold(int open) {
    std::lock_guard lock(mu_);
    open_ = open;
  }
  void Release() {
    std::lock_guard lock(mu_);
    // 1 << 30 is far above any count reached here, so the gate stays open for later exports of the
    // same test.
    open_ = 1 << 30;
    cv_.notify_all();
  }
  // Returns once `n` calls have entered Message, whether or not they have got past the gate.
  void WaitForReads(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return read_ >= n; });
  }

  // Read by Message outside the lock, so it must be set before the exporter starts.
  std::string failing;

 private:
  // Guards read_ and open_. Readers at the gate and a test in WaitForReads wait on the same
  // condition variable, so both sides need notify_all.
  std::mutex mu_;
  std::condition_variable cv_;
  int read_ = 0;
  int open_ = 1 << 30;
};

struct Entry {
  std::string name;
  std::string content;
  bool dir = false;
};

// Reads an archive back in file order. One that cannot be opened gives an empty list and a bad
// header ends the list early, so callers must check the number of entries first.
std::vector<Entry> ReadTar(const std::string& path) {
  std::vector<Entry> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) != ARCHIVE_OK) {
    archive_read_free(a);
    return out;
  }
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The entry belongs to the archive handle and is reused for the next header, so its name and
    // type are copied out now.
    Entry entry{archive_entry_pathname(e), "", archive_entry_filetype(e) == AE_IFDIR};
    char buf[4096];
    // archive_read_data returns 0 at the end of an entry and a negative value on an error; either
    // ends the loop. Content over 4096 bytes takes several rounds.
    la_ssize_t n = 0;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) entry.content.append(buf, n);
    out.push_back(std::move(entry));
  }
  archive_read_free(a);
  return out;
}

class ExporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel processes out of each
    // other's databases and archives.
    dir_ = fs::path(::testing::TempDir()) /
           ("exporter_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "export");
    db::core::CoreOptions o;
    o.db_path = (dir_ / "settings.db").string();
    o.initial_admin_password_file = (dir_ / "initial_admin_password").string();
    core_ = db::core::OpenCoreStore(o).value();
    events_ = db::OpenEventStore((dir_ / "events.db").string()).value();
    // HUIDs 9000000000 to 9000000119: the last digits are the index, so huids_[5] is 9000000005.
    for (int i = 0; i < 120; ++i) huids_.push_back(std::to_string(9000000000LL + i));
  }
  void TearDown() override {
    // The exporter goes first: it was given raw pointers to the stores, the searcher and the
    // archive, and its files lie in the directory removed next.
    exporter_.reset();
    fs::remove_all(dir_);
  }

  void Make(std::vector<std::string> huids,
            std::chrono::milliseconds expiry_every = std::chrono::hours(24)) {
    // The searcher must outlive the exporter, which gets only a raw pointer to it. Call this once
    // per test, before File or Start.
    searcher_ = std::make_unique<FixedResult>(std::move(huids));
    exporter_ =
        std::make_unique<Exporter>(Deps{core_.get(), events_.get(), searcher_.get(), &archive_},
                                   Options{.export_dir = (dir_ / "export").string(),
                                           .workers = 3,
                                           .idle = std::chrono::milliseconds(20),
                                           .expiry_every = expiry_every,
                                           .now = [] { return std::int64_t{1'800'000'000}; }});
  }

  // Files an export for `requester` and returns its row.
  tables::Export File(std::string_view requester, std::int64_t lifetime = 3600) {
    EXPECT_TRUE(core_->NewExportRequest(requester, R"({"keyword":"report"})", lifetime));
    auto all = core_->GetAllExports(requester).value();
    // Takes the front row as the one just filed, so it relies on the store listing a requester's
    // newest export first.
    return all.front();
  }

  tables::Export WaitFinished(std::int64_t id) {
    // Polls for up to about 10 seconds (1000 times 10 ms). On a timeout the failure is recorded
    // and an empty row returned, so the caller's own checks still run.
    for (int i = 0; i < 1000; ++i) {
      auto row = core_->GetExport(id).value();
      if (row && row->Finished) return *row;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "export " << id << " did not finish";
    return {};
  }

  fs::path dir_;
  std::unique_ptr<backends::CoreBackend> core_;
  std::unique_ptr<backends::EventBackend> events_;
  std::unique_ptr<FixedResult> searcher_;
  Archive archive_;
  std::unique_ptr<Exporter> exporter_;
  std::vector<std::string> huids_;
};

TEST(TarFileNameTest, RequesterIsCleanedIntoOneFileName) {
  // Case is folded, and each byte that is not kept becomes one underscore: the two UTF-8 bytes of
  // "ü" give two. Slashes go, so a name cannot leave the export directory, and "" and ".." gain a
  // leading underscore.
  struct {
    const char* requester;
    const char* want;
  } cases[] = {
      {"Ann@Example.com", "ann@example.com-7.tar"},
      {"auditor", "auditor-7.tar"},
      {"../../etc/passwd", ".._.._etc_passwd-7.tar"},
      {"a b\r\n\"c", "a_b___c-7.tar"},
      {"..", "_..-7.tar"},
      {"", "_-7.tar"},
      {"jürgen+x@ex.de", "j__rgen+x@ex.de-7.tar"},
  };
  for (const auto& c : cases) EXPECT_EQ(TarFileName(c.requester, 7), c.want) << c.requester;
}

TEST_F(ExporterTest, ArchivesEveryMessageInOrderAndCountsFailures) {
  archive_.failing = "9000000005";
  Make(huids_);
  auto row = File("auditor");
  exporter_->Start();
  auto done = WaitFinished(row.ID);
  EXPECT_FALSE(done.Failed) << done.Error;
  EXPECT_EQ(done.Total, 120u);
  EXPECT_EQ(done.NumExported, 119);
  EXPECT_EQ(done.Error, "huid=9000000005; err=blob missing, ");
  const std::string path = exporter_->TarPath("auditor", row.ID);
  EXPECT_EQ(done.Size, static_cast<std::int64_t>(fs::file_size(path)));
  auto entries = ReadTar(path);
  // One directory entry plus 119 messages; the failed one has no entry. This must be an ASSERT
  // because entries[0] is read below.
  ASSERT_EQ(entries.size(), 120u);
  const std::string dir = "auditor-" + std::to_string(row.ID);
  EXPECT_TRUE(entries[0].dir);
  EXPECT_EQ(entries[0].name, dir + "/");
  int n = 0;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    // Entries 1 to 5 are huids_[0] to huids_[4]; entry 6 is huids_[6]. The number in the name
    // counts written files, so it runs on without a gap: "6-9000000006.eml".
    const std::string huid = huids_[i <= 5 ? i - 1 : i];  // the failing one is left out
    EXPECT_EQ(entries[i].name, dir + "/" + std::to_string(++n) + "-" + huid + ".eml");
    EXPECT_EQ(entries[i].content, "Message " + huid + "\r\n");
  }
  auto events = events_->GetEvents(true, "", "export_completed", 10, 0).value();
  ASSERT_EQ(events.rows.size(), 1u);
  EXPECT_EQ(events.rows[0].Content, "Total: 120, Exported: 119 (1 failed)");
}

TEST_F(ExporterTest, StoppedWhileRunningOrBeforeStartLeavesNothing) {
  Make(huids_);
  archive_.Hold(40);
  auto running = File("auditor");
  exporter_->Start();
  // Read 41 is now held at the gate, so the export is certainly under way and cannot finish before
  // the deletion below.
  archive_.WaitForReads(41);
  // DeleteExport waits for the export to end while the export waits at the gate, so another thread
  // has to open it. The 50 ms give the deletion time to arrive first.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    archive_.Release();
  });
  // Returns once the export ended and its archive is closed.
  ASSERT_TRUE(exporter_->DeleteExport(running.ID, "auditor"));
  release.join();
  EXPECT_FALSE(fs::exists(exporter_->TarPath("auditor", running.ID)));
  EXPECT_EQ(core_->GetExport(running.ID).value(), std::nullopt);

  // With the exporter stopped, the next request is still waiting when it is deleted.
  exporter_->Stop();
  auto waiting = File("auditor");
  ASSERT_TRUE(exporter_->DeleteExport(waiting.ID, "auditor"));
  // Filed after the deleted request: once this one has finished, the restarted exporter has been
  // at work, so a missing file for the deleted one means something.
  auto later = File("auditor");
  exporter_->Start();
  EXPECT_FALSE(WaitFinished(later.ID).Failed);
  EXPECT_FALSE(fs::exists(exporter_->TarPath("auditor", waiting.ID)));
  EXPECT_EQ(core_->GetExport(waiting.ID).value(), std::nullopt);
}

TEST_F(ExporterTest, NoMatchFails) {
  Make({});
  auto empty = File("ann@example.com");
  exporter_->Start();
  auto done = WaitFinished(empty.ID);
  EXPECT_TRUE(done.Failed);
  EXPECT_EQ(done.Error, "SEARCH_NO_MATCH");
  // A failed export must not leave an empty archive behind.
  EXPECT_FALSE(fs::exists(exporter_->TarPath("ann@example.com", empty.ID)));
}

TEST_F(ExporterTest, ExpiryLoopRemovesExpiredArchivesOnly) {
  Make({}, std::chrono::milliseconds(30));
  auto expired = File("auditor", -1);
  auto kept = File("auditor");
  // Both rows are marked as succeeded before Start, so they are not open requests; with the empty
  // search result a real run would fail them.
  core_->MarkExportAsSucceed(expired.ID, 3, {});
  core_->MarkExportAsSucceed(kept.ID, 3, {});
  for (const auto& row : {expired, kept})
    std::ofstream(exporter_->TarPath("auditor", row.ID)) << "old";
  exporter_->Start();
  // Waits up to about 5 seconds for the row to go, many times the 30 ms expiry interval.
  for (int i = 0; i < 500 && core_->GetExport(expired.ID).value(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(core_->GetExport(expired.ID).value(), std::nullopt);
  // Checked as soon as the row is gone, so the file has to be removed before its row.
  EXPECT_FALSE(fs::exists(exporter_->TarPath("auditor", expired.ID)));
  EXPECT_TRUE(fs::exists(exporter_->TarPath("auditor", kept.ID)));
  EXPECT_TRUE(core_->GetExport(kept.ID).value());
}

}  // namespace
}  // namespace korvid::exporter
