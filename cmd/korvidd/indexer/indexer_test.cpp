#include "cmd/korvidd/indexer/indexer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "corekit/emailutils/emailutils.h"
#include "corekit/files.h"
#include "corekit/workers/worker_pool.h"
#include "internal/db/core/core.h"
#include "internal/db/db.h"
#include "internal/db/fts_queue/fts_queue.h"
#include "internal/db/metadata/metadata.h"
#include "internal/db/smtp_queue/smtp_queue.h"
#include "internal/db/stats/archiving_stats.h"
#include "internal/db/stats/stats.h"
#include "internal/encomp/encomp.h"
#include "internal/fts/fts.h"
#include "internal/parser/parser.h"
#include "internal/rebuild/rebuild.h"
#include "internal/storage/localfs/localfs.h"

namespace korvid::indexer {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "0123456789abcdef-test-key";

// A message with text attachments (7bit, so their decoded content is the text given).
std::string Mail(std::string_view from, std::string_view to, std::string_view subject,
                 const std::vector<std::pair<std::string, std::string>>& attachments = {},
                 std::string_view extra_headers = "") {
  std::string m = fmt::format(
      "From: {}\r\nTo: {}\r\nSubject: {}\r\nDate: Fri, 17 May 2024 15:45:00 +0200\r\n"
      "Message-ID: <{}@test>\r\n{}MIME-Version: 1.0\r\n",
      from, to, subject, subject, extra_headers);
  if (attachments.empty())
    return m + "Content-Type: text/plain\r\n\r\nbody of " + std::string(subject) + "\r\n";
  m += "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/plain\r\n"
       "\r\nbody\r\n";
  for (const auto& [name, content] : attachments) {
    m += fmt::format(
        "--B\r\nContent-Type: text/csv\r\nContent-Disposition: attachment; filename=\"{}\"\r\n"
        "\r\n{}\r\n",
        name, content);
  }
  return m + "--B--\r\n";
}

// An Exchange journal report (`id` tells reports apart) carrying `inner` as its message.
std::string JournalReport(std::string_view id, std::string_view inner) {
  return fmt::format(
      "From: journal@a.example\r\nTo: archive@a.example\r\nSubject: journal report\r\n"
      "Message-ID: <{}@a>\r\nX-MS-Journal-Report:\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"J\"\r\n\r\n--J\r\nContent-Type: text/plain\r\n"
      "\r\nSender: sender@a.example\r\n--J\r\nContent-Type: message/rfc822\r\n"
      "Content-Disposition: attachment\r\n\r\n{}--J--\r\n",
      id, inner);
}

// Blob storage on a local directory whose saves can be made to fail or to take time.
class TestStorage : public storage::Storage {
 public:
  explicit TestStorage(std::string dir) : local_(std::move(dir)) {}

  std::atomic<bool> fail_attachment{false}, fail_email{false};
  std::atomic<int> fail_email_times{0};  // the next this many message saves fail
  std::atomic<int> save_delay_ms{0};
  std::atomic<int> saves_in_flight{0}, peak_saves_in_flight{0};
  // Message saves wait (up to 10 s) until this many are in flight at once.
  std::atomic<int> gather_saves{0};

  Status DeleteArchivedEmails(std::span<const std::string> p) override {
    return local_.DeleteArchivedEmails(p);
  }
  Status DeleteAttachments(std::span<const std::string> p) override {
    return local_.DeleteAttachments(p);
  }
  std::string GenArchivingDir(HUID huid) const override { return local_.GenArchivingDir(huid); }
  Result<std::string> ReadArchivedEmail(const std::string& p) override {
    return local_.ReadArchivedEmail(p);
  }
  Result<std::string> ReadAttachment(const std::string& p) override {
    return local_.ReadAttachment(p);
  }
  Result<storage::Duration> SaveAttachment(const std::string& p, std::string_view b) override {
    if (fail_attachment) return Fail("disk full");
    return local_.SaveAttachment(p, b);
  }
  Result<storage::Duration> SaveEmail(const std::string& p, std::string_view b) override {
    if (fail_email) return Fail("disk full");
    if (fail_email_times.fetch_sub(1) > 0) return Fail("No space left on device");
    const int now = ++saves_in_flight;
    for (int peak = peak_saves_in_flight; now > peak;) {
      if (peak_saves_in_flight.compare_exchange_weak(peak, now)) break;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (saves_in_flight < gather_saves && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(save_delay_ms.load()));
    auto r = local_.SaveEmail(p, b);
    --saves_in_flight;
    return r;
  }

 private:
  storage::localfs::LocalFS local_;
};

// The document queue, with an Enqueue that can be made to fail.
class TestFTSQueue : public backends::FTSDocQueueBackend {
 public:
  explicit TestFTSQueue(backends::FTSDocQueueBackend& inner) : inner_(inner) {}
  std::atomic<bool> fail_enqueue{false};
  Status Enqueue(HUID huid, std::string_view doc) override {
    if (fail_enqueue) return Fail("INTERNAL_SERVER_ERROR");
    return inner_.Enqueue(huid, doc);
  }
  Result<std::vector<tables::QueuedFTSDoc>> QueryPendingFTSDocs(std::int64_t last) override {
    return inner_.QueryPendingFTSDocs(last);
  }
  Status Dequeue(std::span<const std::int64_t> ids) override { return inner_.Dequeue(ids); }
  Status MarkFailed(std::int64_t id, std::string_view error) override {
    return inner_.MarkFailed(id, error);
  }
  Result<std::vector<tables::FailedFTSDoc>> QueryFailedFTSDocs(std::int64_t limit) override {
    return inner_.QueryFailedFTSDocs(limit);
  }
  Result<std::int64_t> CountPending() override { return inner_.CountPending(); }

 private:
  backends::FTSDocQueueBackend& inner_;
};

// Records the batches it is given; can be made to fail as a whole, or to refuse every batch
// that holds one of the poisoned documents.
class RecordingIndex : public fts::FTS {
 public:
  std::atomic<bool> fail{false};
  std::string Analyzer() const override { return "standard"; }
  std::string Language() const override { return "Standard"; }
  Status BatchUpdate(const fts::DocMap& docs) override {
    if (fail) return Fail("index is busy");
    std::lock_guard lock(mu_);
    for (const auto& [id, doc] : docs) {
      if (poisoned_.contains(id)) return Fail("term too long in {}", id);
    }
    batches_.push_back(docs);
    return Ok();
  }
  void Poison(HUID huid) {
    std::lock_guard lock(mu_);
    poisoned_.insert(huid.String());
  }
  Status DeleteMessages(const std::vector<std::string>&) override { return Ok(); }
  Status ChangeIndexAnalyzer(std::string_view) override { return Ok(); }
  Status CloseIndex() override { return Ok(); }
  Result<fts::Stats> Stats() override { return fts::Stats{}; }
  Result<fts::ReindexProgress> Progress() override { return fts::ReindexProgress{}; }

  std::vector<fts::DocMap> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::size_t NumDocs() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& b : batches_) n += b.size();
    return n;
  }

 private:
  std::mutex mu_;  // guards batches_ and poisoned_
  std::vector<fts::DocMap> batches_;
  std::set<std::string> poisoned_;
};

class IndexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/indexer_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/db");
    auto open = [&](const char* name) { return db::InitSQLiteDB(dir_ + "/db/" + name).value(); };
    queue_ = db::NewSMTPQueueStore(open("smtp_queue.db")).value();
    messages_db_ = open("messages.db");
    metadata_ = db::NewMetadataStore(open("attachments.db"), messages_db_).value();
    fts_inner_ = db::NewFTSDocQueueStore(open("fts_doc_queue.db")).value();
    fts_queue_ = std::make_unique<TestFTSQueue>(*fts_inner_);
    stats_db_ = open("stats.db");
    stats_ = db::NewStatsStore(stats_db_).value();
    archiving_ = db::NewArchivingStatsStore(stats_db_).value();
    setenv("KORVID_ADMIN_PASSWORD", "admin-test-password", 1);
    db::core::CoreOptions co;
    co.db_path = dir_ + "/db/settings.db";
    co.initial_admin_password_file = dir_ + "/initial_admin_password";
    auto core = db::core::CoreDB::Open(co);
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);
    ASSERT_TRUE(core_->HostedEmailDomainCreate("a.example"));
    storage_ = std::make_unique<TestStorage>(dir_ + "/archive");
  }
  void TearDown() override {
    indexer_.reset();
    queue_.reset();
    metadata_.reset();
    fts_queue_.reset();
    fts_inner_.reset();
    stats_.reset();
    archiving_.reset();
    core_.reset();
    messages_db_.reset();
    stats_db_.reset();
    db::CloseSqliteDBs();
    fs::remove_all(dir_);
  }

  Indexer& I(int workers = 1, std::chrono::milliseconds idle = 60s, int in_flight = 4) {
    if (!indexer_) {
      Deps d;
      d.queue = queue_.get();
      d.metadata = metadata_.get();
      d.fts_queue = fts_queue_.get();
      d.stats = stats_.get();
      d.archiving_stats = archiving_.get();
      d.core = core_.get();
      d.storage = storage_.get();
      d.index = &index_;
      Options o{.secret_key = std::string(kKey),
                .num_workers = workers,
                .in_flight_per_worker = in_flight,
                .smtp_idle_wait = idle,
                .fts_idle_wait = idle,
                .fts_partial_wait = idle,
                .fts_gather_window = gather_window_,
                .retry_pause = 1ms};
      indexer_ = Indexer::New(std::move(o), std::move(d)).value();
    }
    return *indexer_;
  }

  // Queues `raw` as SMTP intake does; returns the queue row.
  tables::QueuedMessage Enqueue(const std::string& raw, std::string_view owner = {}) {
    auto h = parser::ParseJustHeaders(raw);
    EXPECT_TRUE(h) << h.error().message();
    EXPECT_EQ(queue_->EnqueueMessage(h->HUID, raw, raw.size(), owner).value(), false);
    auto rows = queue_->QueryPendingMessages(0, 1000).value();
    for (const auto& r : rows) {
      if (r.HUIDStr == h->HUID.String()) return r;
    }
    ADD_FAILURE() << "not queued";
    return {};
  }
  Result<ArchiveResult> Archive(const tables::QueuedMessage& row) {
    return I().ParseMail(row.ID, row.HUIDStr, row.Owner);
  }

  std::int64_t Int(sqlutils::Database& db, std::string_view sql) {
    auto conn = db.Acquire();
    auto s = conn.Prepare(sql);
    EXPECT_TRUE(s) << sql;
    EXPECT_TRUE(s->Step().value_or(false)) << sql;
    return s->ColumnInt64(0);
  }
  std::string Text(std::string_view path_of_db, std::string_view sql) {
    auto db = db::InitSQLiteDB(dir_ + "/db/" + std::string(path_of_db)).value();
    auto conn = db->Acquire();
    auto s = conn.Prepare(sql);
    EXPECT_TRUE(s) << sql;
    return s->Step().value_or(false) ? s->ColumnText(0) : std::string();
  }
  std::int64_t Count(std::string_view db_file, std::string_view sql) {
    return Int(*db::InitSQLiteDB(dir_ + "/db/" + std::string(db_file)).value(), sql);
  }
  // The content of a stored blob.
  std::string Open(const std::string& path) {
    auto blob = ReadFile(path);
    EXPECT_TRUE(blob) << path;
    auto plain =
        encomp::DecompressAndDecrypt(kKey, storage::IsCompressedBlobPath(path), blob.value_or(""));
    EXPECT_TRUE(plain) << plain.error().message();
    return plain.value_or("");
  }
  // Every blob file under the archive directory.
  std::vector<std::string> Blobs(std::string_view suffix) {
    std::vector<std::string> out;
    if (!fs::exists(dir_ + "/archive")) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/archive")) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.ends_with(suffix) && !name.starts_with(".")) {
        out.push_back(e.path().string());
      }
    }
    return out;
  }
  // Every metadata row names a blob that exists.
  void ExpectRowsNameBlobs() {
    for (const char* q : {"SELECT path FROM messages", "SELECT path FROM attachments"}) {
      auto db = db::InitSQLiteDB(
                    dir_ + "/db/" +
                    (std::string_view(q).ends_with("messages") ? "messages.db" : "attachments.db"))
                    .value();
      auto conn = db->Acquire();
      auto s = conn.Prepare(q);
      while (s->Step().value_or(false)) {
        EXPECT_TRUE(fs::exists(s->ColumnText(0))) << s->ColumnText(0);
      }
    }
  }
  std::vector<tables::QueuedMessage> Failed() { return queue_->ErrorMessages(0, 100).value(); }

  // Stores `content` under `auid` as an earlier archiving did: its blob and its row, with the
  // content's digest or, as before digests were kept, without one. Returns the blob's path.
  std::string Plant(AUID auid, std::string_view content, bool with_digest) {
    auto sealed = encomp::CompressAndEncrypt(kKey, auid.String(), "text/csv", content);
    EXPECT_TRUE(sealed);
    const std::string path =
        dir_ + "/archive/planted/" + storage::AttachmentBlobName(auid, sealed->compressed);
    EXPECT_TRUE(storage_->SaveAttachment(path, sealed->blob));
    EXPECT_FALSE(
        metadata_
            ->NewAttachment({.AUIDStr = auid.String(),
                             .Path = path,
                             .Date = 1,
                             .Size = static_cast<std::int64_t>(content.size()),
                             .ArchivedSize = static_cast<std::int64_t>(sealed->blob.size()),
                             .LastSeen = 1,
                             .SHA256 = with_digest ? encomp::ContentSHA256(content) : ""})
            .value_or(true));
    return path;
  }
  // The AUIDs named by the placeholders of a stored message, in part order.
  std::vector<AUID> Placeholders(const std::string& message_path) {
    std::vector<AUID> out;
    auto env = parser::ReadEnvelope(Open(message_path));
    EXPECT_TRUE(env);
    if (!env) return out;
    for (GMimePart* part : parser::StorableParts(*env)) {
      auto check = parser::ExtractAUIDFromPlaceholder(parser::PartContent(part));
      if (check && check->IsPlaceholder) out.push_back(check->AUID);
    }
    return out;
  }
  // Runs korvidctl verify on the test's base directory; its exit status, its output in `out`.
  int Verify(std::string* out) {
    const std::string cmd = fmt::format("KORVID_BASE_DIR='{}' '{}' verify 2>&1", dir_, KORVIDCTL);
    FILE* p = ::popen(cmd.c_str(), "r");
    out->clear();
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
  std::unique_ptr<backends::SMTPQueueBackend> queue_;
  std::shared_ptr<sqlutils::Database> messages_db_, stats_db_;
  std::unique_ptr<backends::MetadataBackend> metadata_;
  std::unique_ptr<backends::FTSDocQueueBackend> fts_inner_;
  std::chrono::milliseconds gather_window_ = 1s;
  std::unique_ptr<TestFTSQueue> fts_queue_;
  std::unique_ptr<backends::StatsBackend> stats_;
  std::unique_ptr<backends::ArchivingStatsBackend> archiving_;
  std::unique_ptr<db::core::CoreDB> core_;
  std::unique_ptr<TestStorage> storage_;
  RecordingIndex index_;
  std::unique_ptr<Indexer> indexer_;
};

TEST_F(IndexerTest, AttachmentsAreStoredOnceAcrossAndWithinMessages) {
  const std::string report = "q1,q2\r\n1,2";
  // Two identical attachments in one message, then the same content in another.
  auto first = Enqueue(Mail("alice@a.example", "bob@b.example", "first",
                            {{"r.csv", report}, {"copy.csv", report}, {"other.csv", "x,y"}}));
  auto second = Enqueue(Mail("carol@c.example", "alice@a.example", "second", {{"r.csv", report}}));

  auto r1 = Archive(first);
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->attachments, 3);
  EXPECT_EQ(r1->duplicated, 1);
  auto r2 = Archive(second);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->duplicated, 1);

  EXPECT_EQ(Count("attachments.db", "SELECT COUNT(*) FROM attachments"), 2);
  EXPECT_EQ(Blobs(".enc").size(), 4u);  // two attachments, two messages
  EXPECT_EQ(Count("messages.db", "SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(queue_->NumQueued(), 0);
  EXPECT_EQ(Count("fts_doc_queue.db", "SELECT COUNT(*) FROM fts_docs"), 2);
  ExpectRowsNameBlobs();

  // The kept message carries the same placeholder in both identical parts, no content.
  const auto auid = AUID(emailutils::XXHashString(report));
  const std::string kept = Open(r1->path);
  const std::string placeholder = parser::PlaceholderFor(auid);
  EXPECT_NE(kept.find(placeholder), kept.rfind(placeholder)) << kept;
  EXPECT_THAT(kept, Not(HasSubstr("q1,q2")));
  EXPECT_THAT(r1->path, HasSubstr(storage_->GenArchivingDir(r1->huid)));
  EXPECT_TRUE(r1->path.ends_with(r1->huid.String() + ".eml.gz.enc"));

  // Counters and statistics at the message's Date on the sender's clock (15:45 +0200).
  auto counters = stats_->GetStatsCounters(std::vector<std::int64_t>{2024051715}).value();
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters[0].Archived, 2u);
  EXPECT_EQ(counters[0].Attachments, 4u);
  EXPECT_EQ(counters[0].DuplicatedAtts, 2u);
  auto a = archiving_->QueryStats({.Account = "a.example"}).value();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].NumSent, 1u);
  EXPECT_EQ(a[0].NumReceived, 1u);
  EXPECT_EQ(archiving_->GetGlobalArchivingStats()->Msgs, 2u);

  // Participants of the hosted domain became known mailboxes; others did not.
  auto known = core_->GetMailboxesInDomain("a.example", 0, 10).value();
  ASSERT_EQ(known.total, 1);
  EXPECT_EQ(known.page[0].Email, "alice@a.example");
}

TEST_F(IndexerTest, OwnerRuleAndJournalReport) {
  // An owned (imported) message carries the owner header and counts only the owner.
  auto owned = Enqueue(Mail("x@b.example", "y@b.example", "owned"), "owner@a.example");
  auto r = Archive(owned);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(Open(r->path), HasSubstr("X-Korvid-Owner: owner@a.example"));
  EXPECT_EQ(archiving_->QueryStats({.Account = "owner@a.example"})->at(0).NumReceived, 1u);
  EXPECT_TRUE(archiving_->QueryStats({.Account = "y@b.example"})->empty());

  // A message from SMTP loses any owner header it brought.
  auto forged = Enqueue(
      Mail("x@b.example", "z@a.example", "forged", {}, "X-Korvid-Owner: mallory@a.example\r\n"));
  r = Archive(forged);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(Open(r->path), Not(HasSubstr("X-Korvid-Owner")));

  // A journal report is queued under the report's HUID but archived under the journaled one's:
  // its directory follows the queue row, its name, row and document the inner message.
  const std::string inner = Mail("sender@a.example", "rcpt@b.example", "inner");
  const std::string report =
      "From: journal@a.example\r\nTo: archive@a.example\r\nSubject: journal report\r\n"
      "Message-ID: <report@a>\r\nX-MS-Journal-Report:\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"J\"\r\n\r\n--J\r\nContent-Type: text/plain\r\n"
      "\r\nSender: sender@a.example\r\n--J\r\nContent-Type: message/rfc822\r\n"
      "Content-Disposition: attachment\r\n\r\n" +
      inner + "--J--\r\n";
  auto row = Enqueue(report);
  const HUID inner_huid = parser::ParseJustHeaders(inner)->HUID;
  ASSERT_NE(row.HUIDStr, inner_huid.String());
  r = Archive(row);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->huid, inner_huid);
  const HUID queue_huid = StringToHUID(row.HUIDStr).first;
  EXPECT_EQ(r->path,
            storage_->GenArchivingDir(queue_huid) + "/" + inner_huid.String() + ".eml.gz.enc");
  EXPECT_TRUE(metadata_->HasMessage(inner_huid).value());
  EXPECT_EQ(Text("fts_doc_queue.db", "SELECT huid FROM fts_docs ORDER BY id DESC LIMIT 1"),
            inner_huid.String());
  EXPECT_FALSE(queue_->HasMessage(queue_huid).value());
}

// A forgery with the AUID of a real contract arrived first. The contract is then no duplicate:
// it is stored under the next AUID, its message names that one, and the forgery stays as it was.
TEST_F(IndexerTest, AContentWhoseAUIDAnotherHoldsIsStoredUnderTheNextFreeAUID) {
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/secret.key", std::string(kKey) + "\n", 0600));
  const std::string real = "party,amount\r\nACME,1000000";
  const std::string forged = "party,amount\r\nNOBODY,1";
  const AUID auid(emailutils::XXHashString(real));
  const AUID next(auid.value() + 1);
  const std::string forged_path = Plant(auid, forged, true);
  const tables::Attachment forged_row = metadata_->GetAttachment(auid).value().value();

  auto r =
      Archive(Enqueue(Mail("alice@a.example", "bob@b.example", "contract", {{"c.csv", real}})));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->duplicated, 0);
  auto stored = metadata_->GetAttachment(next).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->SHA256, encomp::ContentSHA256(real));
  EXPECT_EQ(Open(stored->Path), real);
  auto forged_after = metadata_->GetAttachment(auid).value().value();
  EXPECT_EQ(forged_after.Path, forged_row.Path);
  EXPECT_EQ(forged_after.SHA256, forged_row.SHA256);
  EXPECT_EQ(forged_after.LastSeen, forged_row.LastSeen);
  EXPECT_EQ(Open(forged_path), forged);

  // The kept message, its rebuild and its document all lead to the real content.
  EXPECT_EQ(Placeholders(r->path), std::vector<AUID>{next});
  rebuild::MessageRebuilder rebuilder(*metadata_, *storage_);
  auto content_of = [&](HUID huid) {
    auto back = parser::ParseFullMsg(rebuilder.Export(huid, true, kKey).value());
    EXPECT_TRUE(back);
    std::vector<std::string> out;
    for (const auto& att : back->Attachments) out.push_back(att.RawBytes);
    return out;
  };
  EXPECT_EQ(content_of(r->huid), std::vector<std::string>{real});
  const auto docs = fts_inner_->QueryPendingFTSDocs(0).value();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_THAT(docs[0].Doc, HasSubstr("\"" + next.String() + "\""));
  EXPECT_THAT(docs[0].Doc, Not(HasSubstr("\"" + auid.String() + "\"")));

  // The same content again is a real duplicate of the row it was stored under.
  auto again = Archive(Enqueue(Mail("alice@a.example", "bob@b.example", "contract again",
                                    {{"c.csv", real}, {"copy.csv", real}})));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->duplicated, 2);
  EXPECT_EQ(Count("attachments.db", "SELECT COUNT(*) FROM attachments"), 2);
  EXPECT_EQ(Placeholders(again->path), (std::vector<AUID>{next, next}));
  EXPECT_EQ(content_of(again->huid), (std::vector<std::string>{real, real}));

  // Verify accepts the row stored above its hash. (The planted forgery does not really hash to
  // the AUID it holds, which verify reports as it should.)
  std::string out;
  EXPECT_EQ(Verify(&out), 1) << out;
  EXPECT_THAT(out, HasSubstr("problem: attachment " + auid.String() + ": " + forged_path +
                             ": content does not hash to its AUID"));
  EXPECT_THAT(out, HasSubstr("attachments: 2, placeholders: 3, problems: 1"));
  // It holds each row to its digest, and a row above its hash to the rows below it.
  {
    auto db = db::InitSQLiteDB(dir_ + "/db/attachments.db").value();
    auto conn = db->Acquire();
    ASSERT_TRUE(conn.Run("UPDATE attachments SET sha256 = ? WHERE auid = ?",
                         encomp::ContentSHA256("other"), auid.String()));
  }
  EXPECT_EQ(Verify(&out), 1) << out;
  EXPECT_THAT(out, HasSubstr("problem: attachment " + auid.String() + ": " + forged_path +
                             ": content does not match its SHA-256"));
  EXPECT_THAT(out, HasSubstr("problems: 1"));
  {
    auto db = db::InitSQLiteDB(dir_ + "/db/attachments.db").value();
    auto conn = db->Acquire();
    ASSERT_TRUE(conn.Run("DELETE FROM attachments WHERE auid = ?", auid.String()));
  }
  EXPECT_EQ(Verify(&out), 1) << out;
  EXPECT_THAT(out, HasSubstr("problem: attachment " + next.String() + ": " + stored->Path +
                             ": content does not hash to its AUID"));
  EXPECT_THAT(out,
              HasSubstr("attachments: 1, placeholders: 3, problems: 4"));  // and 3 placeholders
}

// Rows stored before digests were kept get theirs from their blob on the first de-duplication
// hit; a blob that cannot be read proves nothing, so the new content is stored apart.
TEST_F(IndexerTest, ARowWithoutADigestIsJudgedByItsBlob) {
  struct Case {
    std::string name;
    std::string stored;  // what the old row's blob holds
    bool blob_lost;
    bool duplicate;
  };
  const Case cases[] = {
      {"same content", "", false, true},
      {"other content", "forged,1", false, false},
      {"blob lost", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = "case," + c.name;
    const AUID auid(emailutils::XXHashString(content));
    const std::string stored = c.stored.empty() ? content : c.stored;
    const std::string path = Plant(auid, stored, false);
    if (c.blob_lost) fs::remove(path);

    auto r =
        Archive(Enqueue(Mail("alice@a.example", "bob@b.example", c.name, {{"c.csv", content}})));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->duplicated, c.duplicate ? 1 : 0);
    const AUID kept = c.duplicate ? auid : AUID(auid.value() + 1);
    EXPECT_EQ(Placeholders(r->path), std::vector<AUID>{kept});
    EXPECT_EQ(metadata_->GetAttachment(auid).value()->SHA256,
              c.blob_lost ? "" : encomp::ContentSHA256(stored));
    EXPECT_EQ(Open(metadata_->GetAttachment(kept).value()->Path), content);
    EXPECT_EQ(metadata_->GetAttachment(kept).value()->SHA256, encomp::ContentSHA256(content));
  }
}

TEST_F(IndexerTest, DigestsOfOldRowsAreFilledFromTheirBlobs) {
  const AUID a1(emailutils::XXHashString("old,1")), a2(emailutils::XXHashString("old,2")),
      a3(emailutils::XXHashString("old,3"));
  Plant(a1, "old,1", false);
  fs::remove(Plant(a2, "old,2", false));  // a lost blob leaves its row without a digest
  Plant(a3, "old,3", true);

  std::stop_source stop;
  std::int64_t after = 0;
  EXPECT_EQ(I().FillDigests(stop.get_token(), &after, 1).value(), 1);
  EXPECT_EQ(I().FillDigests(stop.get_token(), &after, 5).value(), 1);
  EXPECT_EQ(I().FillDigests(stop.get_token(), &after, 5).value(), 0);
  EXPECT_EQ(metadata_->GetAttachment(a1).value()->SHA256, encomp::ContentSHA256("old,1"));
  EXPECT_EQ(metadata_->GetAttachment(a2).value()->SHA256, "");
  EXPECT_EQ(metadata_->GetAttachment(a3).value()->SHA256, encomp::ContentSHA256("old,3"));

  // The loop started with the indexer does the same.
  const AUID a4(emailutils::XXHashString("old,4"));
  Plant(a4, "old,4", false);
  I().Start();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (metadata_->GetAttachment(a4).value()->SHA256.empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  I().Stop();
  EXPECT_EQ(metadata_->GetAttachment(a4).value()->SHA256, encomp::ContentSHA256("old,4"));
}

TEST_F(IndexerTest, AnArchivedCopyIsKeptAgainstLaterCopiesUnlessItIsUnreadable) {
  const std::string original =
      Mail("alice@a.example", "bob@b.example", "evidence", {{"terms.csv", "price,100"}});
  // The same headers over another body and another attachment.
  std::string forged = original;
  forged.replace(forged.find("\r\nbody\r\n"), 8, "\r\nforged words\r\n");
  forged.replace(forged.find("price,100"), 9, "price,999");
  const HUID huid = parser::ParseJustHeaders(original)->HUID;
  ASSERT_EQ(parser::ParseJustHeaders(forged)->HUID, huid);
  rebuild::MessageRebuilder rebuilder(*metadata_, *storage_);
  // Queued documents that contain `word`.
  auto docs = [&](std::string_view word) {
    const auto queued = fts_inner_->QueryPendingFTSDocs(0).value();
    int n = 0;
    for (const auto& d : queued) n += d.Doc.contains(word);
    return n;
  };
  auto duplicated = [&] {
    const std::int64_t keys[] = {0};
    auto rows = stats_->GetStatsCounters(keys).value();
    return rows.empty() ? 0u : rows.front().Duplicated;
  };

  auto first = Archive(Enqueue(original));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->duplicate);
  const std::string kept = rebuilder.Export(huid, true, kKey).value();
  EXPECT_THAT(kept, HasSubstr("price,100"));

  // The forgery arrives inside a journal report, under a new HUID of its own: it is a duplicate,
  // and the archive, the index's document and the figures stay those of the original.
  auto forgery = Archive(Enqueue(JournalReport("forgery", forged)));
  ASSERT_TRUE(forgery) << forgery.error().message();
  EXPECT_TRUE(forgery->duplicate);
  EXPECT_EQ(forgery->huid, huid);
  EXPECT_EQ(forgery->path, first->path);
  EXPECT_EQ(metadata_->GetMessagePath(huid).value(), first->path);
  EXPECT_EQ(rebuilder.Export(huid, true, kKey).value(), kept);
  EXPECT_EQ(Blobs(".eml.gz.enc"), std::vector<std::string>{first->path});
  EXPECT_EQ(docs(""), 1);
  EXPECT_EQ(docs("forged"), 0);
  EXPECT_EQ(queue_->NumQueued() + queue_->CountErrorMessages(), 0);
  EXPECT_EQ(archiving_->GetGlobalArchivingStats()->Msgs, 1u);
  EXPECT_EQ(duplicated(), 1u);

  // The same content again, its document lost (a run cut short after its row): the copy is a
  // duplicate, but its document, which is the kept copy's, is queued again.
  ASSERT_TRUE(db::InitSQLiteDB(dir_ + "/db/fts_doc_queue.db")
                  .value()
                  ->Acquire()
                  .Exec("DELETE FROM fts_docs"));
  auto again = Archive(Enqueue(original));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->duplicate);
  EXPECT_EQ(metadata_->GetMessagePath(huid).value(), first->path);
  EXPECT_EQ(docs("evidence"), 1);
  EXPECT_EQ(Blobs(".eml.gz.enc").size(), 1u);
  EXPECT_EQ(archiving_->GetGlobalArchivingStats()->Msgs, 1u);
  EXPECT_EQ(duplicated(), 2u);

  // A copy that the storage cannot read, or that does not open, is replaced by the next one:
  // the message itself (its blob written again in place), or a report carrying it.
  const std::pair<const char*, std::string> repairs[] = {{"missing", original},
                                                         {"torn", JournalReport("copy", original)}};
  for (const auto& [damage, raw] : repairs) {
    SCOPED_TRACE(damage);
    const std::string old_path = metadata_->GetMessagePath(huid).value();
    if (std::string_view(damage) == "missing") {
      fs::remove(old_path);
    } else {
      ASSERT_TRUE(WriteFileAtomic(old_path, "Salted__torn", 0600));
    }
    auto repair = Archive(Enqueue(raw));
    ASSERT_TRUE(repair) << repair.error().message();
    EXPECT_FALSE(repair->duplicate);
    EXPECT_EQ(metadata_->GetMessagePath(huid).value(), repair->path);
    EXPECT_EQ(rebuilder.Export(huid, true, kKey).value(), kept);
    EXPECT_EQ(docs("evidence"), 1);
    EXPECT_EQ(Count("messages.db", "SELECT COUNT(*) FROM messages"), 1);
  }
  ExpectRowsNameBlobs();
}

TEST_F(IndexerTest, OfTwoCopiesArchivedAtOnceTheFirstRecordedIsKept) {
  const std::string original = Mail("alice@a.example", "bob@b.example", "race");
  std::string forged = original;
  forged.replace(forged.find("body of race"), 12, "forged words");
  const auto rows = std::vector{Enqueue(original), Enqueue(JournalReport("race", forged))};
  storage_->gather_saves = 2;  // both copies pass the look-up before either row exists
  Indexer& indexer = I(2);
  std::vector<Result<ArchiveResult>> results(2, Fail("not run"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back(
          [&, i] { results[i] = indexer.ParseMail(rows[i].ID, rows[i].HUIDStr, rows[i].Owner); });
    }
  }
  ASSERT_TRUE(results[0] && results[1]);
  ASSERT_NE(results[0]->duplicate, results[1]->duplicate);
  const auto& kept = results[0]->duplicate ? *results[1] : *results[0];
  EXPECT_EQ(metadata_->GetMessagePath(kept.huid).value(), kept.path);
  EXPECT_EQ(Blobs(".eml.gz.enc"), std::vector<std::string>{kept.path});  // the loser's went
  const auto docs = fts_inner_->QueryPendingFTSDocs(0).value();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].Doc.contains("forged"), Open(kept.path).contains("forged"));
  EXPECT_EQ(queue_->NumQueued() + queue_->CountErrorMessages(), 0);
}

TEST_F(IndexerTest, FailuresAreRecordedOnTheQueueRow) {
  // A row whose body vanished.
  auto vanished = Enqueue(Mail("a@a.example", "b@a.example", "vanished"));
  {
    auto db = db::InitSQLiteDB(dir_ + "/db/smtp_queue.db").value();
    auto conn = db->Acquire();
    ASSERT_TRUE(conn.Exec("DELETE FROM messages"));
  }
  EXPECT_EQ(Archive(vanished).error().message(), "INVALID_HUID");
  // A HUID text that is no HUID.
  EXPECT_EQ(I().ParseMail(vanished.ID, "12345", "").error().message(), "INVALID_HUID");
  // A body without a header block (queued under some HUID, as only the import could) is the
  // one thing the full parse refuses.
  const std::string bad = "this is no message at all\r\n";
  const HUID bad_huid(777777);
  ASSERT_FALSE(queue_->EnqueueMessage(bad_huid, bad, bad.size()).value());
  auto pending = queue_->QueryPendingMessages(0, 10).value();
  ASSERT_EQ(pending.size(), 1u);
  auto r = I().ParseMail(pending[0].ID, pending[0].HUIDStr, "");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("Failed in parsing queued message: 777777, "));

  auto failed = Failed();
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& f : failed) {
    if (f.HUIDStr == vanished.HUIDStr) {
      EXPECT_EQ(f.Error, "INVALID_HUID");
    } else {
      EXPECT_EQ(f.HUIDStr, "777777");
      EXPECT_EQ(f.Subject, "");
      EXPECT_EQ(f.Error, r.error().message());
    }
  }
  // Marked rows are not fetched again.
  EXPECT_TRUE(queue_->QueryPendingMessages(0, 10).value().empty());
  EXPECT_EQ(Count("messages.db", "SELECT COUNT(*) FROM messages"), 0);

  // A sender written loosely, control characters and all, is archived all the same.
  const std::string esc = "From: Evil <a@a.example \x1b[2J\nTo: b@a.example\n\nx\n";
  ASSERT_FALSE(queue_->EnqueueMessage(HUID(888888), esc, esc.size()).value());
  pending = queue_->QueryPendingMessages(0, 10).value();
  ASSERT_EQ(pending.size(), 1u);
  r = I().ParseMail(pending[0].ID, pending[0].HUIDStr, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Failed().size(), 2u);
}

// A save that fails for a moment (a full disk being cleared) is tried again before the message
// is marked failed; one that keeps failing is marked after the last attempt.
TEST_F(IndexerTest, PassingWriteFailuresAreRetriedBeforeTheMessageIsMarkedFailed) {
  auto row = Enqueue(Mail("alice@a.example", "bob@a.example", "passing", {}));
  storage_->fail_email_times = 2;
  auto r = Archive(row);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(Failed().empty());
  EXPECT_EQ(Count("messages.db", "SELECT COUNT(*) FROM messages"), 1);
  ExpectRowsNameBlobs();

  auto stuck = Enqueue(Mail("alice@a.example", "bob@a.example", "stuck", {}));
  storage_->fail_email_times = 3;
  r = Archive(stuck);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("Failed in saving message: No space left on device"));
  ASSERT_EQ(Failed().size(), 1u);
  EXPECT_EQ(storage_->fail_email_times.load(), 0);  // three attempts, no more
}

TEST_F(IndexerTest, FailedSavesLeaveNoRowAndTheMessageIsArchivedOnceLater) {
  auto row = Enqueue(Mail("alice@a.example", "bob@a.example", "retry", {{"a.csv", "1,2,3"}}));

  storage_->fail_attachment = true;
  auto r = Archive(row);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed in processing attachments " + row.HUIDStr + ": disk full");
  EXPECT_EQ(Count("attachments.db", "SELECT COUNT(*) FROM attachments"), 0);

  storage_->fail_attachment = false;
  storage_->fail_email = true;
  ASSERT_TRUE(queue_->Reindex(StringToHUID(row.HUIDStr).first));
  r = Archive(row);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("Failed in saving message: disk full"));
  // The attachment is stored (blob and row); the message has no row, only its failure mark.
  EXPECT_EQ(Count("attachments.db", "SELECT COUNT(*) FROM attachments"), 1);
  EXPECT_EQ(Count("messages.db", "SELECT COUNT(*) FROM messages"), 0);
  ExpectRowsNameBlobs();

  // The document queue refuses: the queue row stays, marked, although the blob is stored.
  storage_->fail_email = false;
  fts_queue_->fail_enqueue = true;
  ASSERT_TRUE(queue_->Reindex(StringToHUID(row.HUIDStr).first));
  r = Archive(row);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("Failed in enqueuing fts doc: "));
  ASSERT_EQ(Failed().size(), 1u);
  EXPECT_EQ(Count("messages.db", "SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(archiving_->GetGlobalArchivingStats()->Msgs, 0u);  // not counted yet

  // Re-queued once more (as after a crash at any of these points): archived exactly once, the
  // row pointing at the blob just written.
  fts_queue_->fail_enqueue = false;
  {
    auto conn = messages_db_->Acquire();
    ASSERT_TRUE(conn.Exec("UPDATE messages SET path = '/nowhere/old.eml.gz.enc'"));
  }
  ASSERT_TRUE(queue_->Reindex(StringToHUID(row.HUIDStr).first));
  r = Archive(row);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->duplicated, 1);
  EXPECT_EQ(metadata_->GetMessagePath(r->huid).value(), r->path);
  EXPECT_EQ(queue_->NumQueued() + queue_->CountErrorMessages(), 0);
  EXPECT_EQ(Count("messages.db", "SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(Count("attachments.db", "SELECT COUNT(*) FROM attachments"), 1);
  EXPECT_EQ(Count("fts_doc_queue.db", "SELECT COUNT(*) FROM fts_docs"), 1);
  EXPECT_EQ(archiving_->GetGlobalArchivingStats()->Msgs, 1u);
  ExpectRowsNameBlobs();
}

TEST_F(IndexerTest, RacingWorkersStoreASharedAttachmentOnce) {
  const std::string shared = "shared,content\r\n" + std::string(5000, 'z');
  std::vector<tables::QueuedMessage> rows;
  for (int i = 0; i < 6; ++i) {
    rows.push_back(Enqueue(
        Mail("alice@a.example", "bob@b.example", fmt::format("race{}", i), {{"s.csv", shared}})));
  }
  std::atomic<int> duplicated{0};
  Indexer& indexer = I(6);  // created once, before the workers share it
  {
    std::vector<std::jthread> threads;
    for (const auto& row : rows) {
      threads.emplace_back([&, row] {
        auto r = indexer.ParseMail(row.ID, row.HUIDStr, "");
        ASSERT_TRUE(r) << r.error().message();
        duplicated += r->duplicated;
      });
    }
  }
  EXPECT_EQ(duplicated, 5);
  EXPECT_EQ(Count("attachments.db", "SELECT COUNT(*) FROM attachments"), 1);
  EXPECT_EQ(Blobs(".att.gz.enc").size(), 1u);  // a loser's blob is removed
  ExpectRowsNameBlobs();
}

TEST_F(IndexerTest, LoopsArchiveAndIndexOnWakeUpAndStopWaitsForWorkers) {
  Indexer& indexer = I(2, 60s);  // the fixed sleeps are far longer than the test
  indexer.Start();
  EXPECT_TRUE(indexer.IsRunning());
  std::this_thread::sleep_for(100ms);  // both loops are asleep now

  for (int i = 0; i < 5; ++i)
    Enqueue(Mail("alice@a.example", "b@b.example", fmt::format("w{}", i)));
  indexer.NotifySMTPQueue();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (index_.NumDocs() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(index_.NumDocs(), 5u);
  EXPECT_EQ(queue_->NumQueued(), 0);

  // Stop while workers are inside a slow save: it returns only when they are done.
  storage_->save_delay_ms = 300;
  for (int i = 0; i < 2; ++i)
    Enqueue(Mail("alice@a.example", "b@b.example", fmt::format("s{}", i)));
  indexer.NotifySMTPQueue();
  while (storage_->saves_in_flight == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  indexer.Stop();
  EXPECT_FALSE(indexer.IsRunning());
  EXPECT_EQ(storage_->saves_in_flight, 0);
  EXPECT_GE(Count("messages.db", "SELECT COUNT(*) FROM messages"), 6);

  // Start again: the rest is picked up.
  storage_->save_delay_ms = 0;
  indexer.Start();
  indexer.NotifySMTPQueue();
  while (queue_->NumQueued() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  indexer.Stop();
  EXPECT_EQ(queue_->NumQueued(), 0);
  EXPECT_EQ(Count("messages.db", "SELECT COUNT(*) FROM messages"), 7);
}

// One worker uses the CPU for one message at a time, but a message waiting for the disk does
// not hold it: with three archiving threads per worker, three saves are under way at once.
TEST_F(IndexerTest, DiskWaitsOfMessagesOverlapWithinOneWorker) {
  Indexer& indexer = I(1, 60s, 3);
  EXPECT_EQ(indexer.NumWorkers(), 1);
  EXPECT_EQ(indexer.PoolSize(), 3);
  storage_->gather_saves = 3;
  for (int i = 0; i < 3; ++i) {
    Enqueue(Mail("alice@a.example", "b@b.example", fmt::format("o{}", i)));
  }
  indexer.Start();
  indexer.NotifySMTPQueue();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (queue_->NumQueued() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  indexer.Stop();
  EXPECT_EQ(storage_->peak_saves_in_flight, 3);
  EXPECT_EQ(Count("messages.db", "SELECT COUNT(*) FROM messages"), 3);
  ExpectRowsNameBlobs();
}

TEST_F(IndexerTest, RowsRequeuedBehindThePositionAreSeenOnceNothingIsInFlight) {
  auto first = Enqueue(Mail("a@a.example", "b@a.example", "one"));
  auto second = Enqueue(Mail("a@a.example", "b@a.example", "two"));
  ASSERT_TRUE(queue_->SetParseError(first.ID, "one", "boom"));
  {
    // The second row is archived slowly: while it is in a worker's hands it is still pending,
    // so empty scans must keep the position rather than hand it out again.
    WorkerPool pool(2);
    storage_->save_delay_ms = 400;
    EXPECT_EQ(I().ScanSMTPQueue({}, pool), 0ms);
    EXPECT_EQ(I().ScanSMTPQueue({}, pool), 60s);
    EXPECT_EQ(I().ScanSMTPQueue({}, pool), 60s);
    pool.Stop();
  }
  storage_->save_delay_ms = 0;
  EXPECT_EQ(Count("messages.db", "SELECT COUNT(*) FROM messages"), 1);

  // Re-queued from outside, with no call to ResetSMTPLastQueueID: one empty scan later it is
  // archived.
  ASSERT_TRUE(queue_->Reindex(StringToHUID(first.HUIDStr).first));
  WorkerPool pool(1);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (I().ScanSMTPQueue({}, pool) != 0ms && std::chrono::steady_clock::now() < deadline) {
  }
  pool.Stop();
  EXPECT_EQ(queue_->NumQueued(), 0);
  EXPECT_EQ(queue_->CountErrorMessages(), 0);
  EXPECT_EQ(Count("messages.db", "SELECT COUNT(*) FROM messages"), 2);
  (void)second;
}

TEST_F(IndexerTest, IndexingLoopBatchesSkipsBadDocsAndRetriesFailedBatches) {
  for (int i = 0; i < 301; ++i) {
    ASSERT_TRUE(fts_inner_->Enqueue(HUID(200000 + i), fmt::format(R"({{"ID":"{}"}})", i)));
  }
  ASSERT_TRUE(fts_inner_->Enqueue(HUID(900000), "{not json"));

  // A failing batch stays queued and is the next scan's batch again.
  index_.fail = true;
  EXPECT_EQ(I().ScanFTSQueue(), 60s);
  index_.fail = false;
  EXPECT_EQ(I().ScanFTSQueue(), 0ms);  // 300: the next batch follows at once
  EXPECT_EQ(I().ScanFTSQueue(), 60s);  // 1 + the unreadable one, then a wait
  auto batches = index_.Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 300u);
  EXPECT_EQ(batches[0].begin()->first, "200000");
  EXPECT_EQ(batches[1].size(), 1u);
  EXPECT_EQ(batches[1].begin()->second["ID"], "300");
  // Only the unreadable document is left.
  EXPECT_EQ(Count("fts_doc_queue.db", "SELECT COUNT(*) FROM fts_docs"), 1);
  EXPECT_EQ(Text("fts_doc_queue.db", "SELECT huid FROM fts_docs"), "900000");
  EXPECT_EQ(I().ScanFTSQueue(), 60s);  // moved past it: an empty queue
}

// A document the index never takes is tried in its batch twice, then on its own; it leaves the
// queue for the failed list and the rest of its batch, and the batches after it, are indexed.
TEST_F(IndexerTest, IndexingLoopSetsAsideADocumentThatAlwaysFails) {
  for (int i = 0; i < 301; ++i) {
    ASSERT_TRUE(fts_inner_->Enqueue(HUID(200000 + i), fmt::format(R"({{"ID":"{}"}})", i)));
  }
  index_.Poison(HUID(200007));
  EXPECT_EQ(I().ScanFTSQueue(), 60s);  // the whole batch failed once: wait and try again
  EXPECT_EQ(index_.NumDocs(), 0u);
  EXPECT_EQ(I().ScanFTSQueue(), 0ms);  // failed twice: one by one, then on at once
  EXPECT_EQ(index_.NumDocs(), 299u);
  EXPECT_EQ(I().ScanFTSQueue(), 60s);  // the 301st in a batch of its own
  EXPECT_EQ(index_.NumDocs(), 300u);
  EXPECT_EQ(Count("fts_doc_queue.db", "SELECT COUNT(*) FROM fts_docs"), 0);
  auto failed = fts_inner_->QueryFailedFTSDocs(10).value();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].HUIDStr, "200007");
  EXPECT_EQ(failed[0].Doc, R"({"ID":"7"})");
  EXPECT_THAT(failed[0].Error, HasSubstr("term too long"));

  // Later documents go in batches again; a lone document that always fails is set aside too.
  ASSERT_TRUE(fts_inner_->Enqueue(HUID(300000), R"({"ID":"a"})"));
  index_.Poison(HUID(300000));
  EXPECT_EQ(I().ScanFTSQueue(), 60s);
  EXPECT_EQ(I().ScanFTSQueue(), 60s);
  EXPECT_EQ(fts_inner_->QueryFailedFTSDocs(10).value().size(), 2u);
  ASSERT_TRUE(fts_inner_->Enqueue(HUID(300001), R"({"ID":"b"})"));
  EXPECT_EQ(I().ScanFTSQueue(), 60s);
  EXPECT_EQ(index_.Batches().back().size(), 1u);
  EXPECT_EQ(index_.Batches().back().begin()->first, "300001");
}

// When the index takes none of the documents on their own, the index is failing, not the
// documents: nothing is set aside and the batch goes in once the index is back.
TEST_F(IndexerTest, IndexingLoopKeepsTheBatchWhileTheIndexIsDown) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(fts_inner_->Enqueue(HUID(200000 + i), fmt::format(R"({{"ID":"{}"}})", i)));
  }
  index_.fail = true;
  for (int scan = 0; scan < 5; ++scan) EXPECT_EQ(I().ScanFTSQueue(), 60s);
  EXPECT_EQ(fts_inner_->QueryFailedFTSDocs(10).value().size(), 0u);
  EXPECT_EQ(Count("fts_doc_queue.db", "SELECT COUNT(*) FROM fts_docs"), 3);
  index_.fail = false;
  EXPECT_EQ(I().ScanFTSQueue(), 60s);
  ASSERT_EQ(index_.Batches().size(), 1u);
  EXPECT_EQ(index_.Batches()[0].size(), 3u);
  EXPECT_EQ(Count("fts_doc_queue.db", "SELECT COUNT(*) FROM fts_docs"), 0);
}

// Documents that arrive one by one soon after a batch are gathered into one index commit; the
// first document after a quiet spell is taken at once.
TEST_F(IndexerTest, IndexingLoopGathersAFlowOfDocumentsIntoFewBatches) {
  gather_window_ = 1500ms;
  Indexer& indexer = I(1, 60s);
  indexer.Start();
  std::this_thread::sleep_for(100ms);  // the loop is asleep
  auto add = [&](int i) {
    ASSERT_TRUE(fts_inner_->Enqueue(HUID(500000 + i), fmt::format(R"({{"ID":"{}"}})", i)));
    indexer.NotifyFTSQueue();
  };
  auto wait_docs = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (index_.NumDocs() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return index_.NumDocs();
  };
  add(0);
  ASSERT_EQ(wait_docs(1), 1u);
  ASSERT_EQ(index_.Batches().size(), 1u);
  // Twenty documents, one every few milliseconds: without gathering, each wake-up would index
  // one or two of them in a commit of its own.
  for (int i = 1; i <= 20; ++i) {
    add(i);
    std::this_thread::sleep_for(3ms);
  }
  ASSERT_EQ(wait_docs(21), 21u);
  EXPECT_LE(index_.Batches().size(), 3u);
  indexer.Stop();
}

// korvidctl verify over an archive the indexer wrote: clean, then each kind of damage found.
TEST_F(IndexerTest, VerifyFindsEveryKindOfDamage) {
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/secret.key", std::string(kKey) + "\n", 0600));
  auto verify = [&](std::string* out) {
    const std::string cmd = fmt::format("KORVID_BASE_DIR='{}' '{}' verify 2>&1", dir_, KORVIDCTL);
    FILE* p = ::popen(cmd.c_str(), "r");
    out->clear();
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  auto first = Archive(Enqueue(
      Mail("alice@a.example", "bob@b.example", "v1", {{"a.csv", "1,2"}, {"b.csv", "3,4"}})));
  auto second = Archive(Enqueue(Mail("alice@a.example", "bob@b.example", "v2")));
  ASSERT_TRUE(first && second);

  std::string out;
  EXPECT_EQ(verify(&out), 0) << out;
  EXPECT_THAT(out, HasSubstr("messages: 2, attachments: 2, placeholders: 2, problems: 0"));

  // A damaged attachment blob, a missing message blob, an attachment row gone.
  const std::string a_csv =
      Text("attachments.db", "SELECT path FROM attachments WHERE auid = '" +
                                 AUID(emailutils::XXHashString("1,2")).String() + "'");
  ASSERT_TRUE(WriteFileAtomic(a_csv, "Salted__garbage-garbage-garbage", 0600));
  fs::remove(second->path);
  {
    auto db = db::InitSQLiteDB(dir_ + "/db/attachments.db").value();
    auto conn = db->Acquire();
    ASSERT_TRUE(conn.Run("DELETE FROM attachments WHERE path != ?", a_csv));
  }
  EXPECT_EQ(verify(&out), 1) << out;
  EXPECT_THAT(out, HasSubstr("problem: attachment "));
  EXPECT_THAT(out, HasSubstr("problem: message " + second->huid.String()));
  EXPECT_THAT(out, HasSubstr("which is not stored"));
  EXPECT_THAT(out, HasSubstr("problems: 4"));  // a.csv counts as missing in the message too
}

// A NUL and a CR in an attachment's file name leave the archived part whole, so verify finds
// its placeholder where a rebuild looks; once the part's header block runs into its body, the
// placeholder reads as a header field, and verify reports it.
TEST_F(IndexerTest, VerifyFindsAPlaceholderThatRebuildWouldMiss) {
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/secret.key", std::string(kKey) + "\n", 0600));
  auto verify = [&](std::string* out) {
    const std::string cmd = fmt::format("KORVID_BASE_DIR='{}' '{}' verify 2>&1", dir_, KORVIDCTL);
    FILE* p = ::popen(cmd.c_str(), "r");
    out->clear();
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string raw =
      "From: alice@a.example\r\nTo: bob@b.example\r\nSubject: nul\r\n"
      "Date: Fri, 17 May 2024 15:45:00 +0200\r\nMessage-ID: <nul@test>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/plain\r\n"
      "\r\nbody\r\n--B\r\nContent-Type: application/pdf\r\n"
      "Content-Disposition: attachment; filename=\"a";
  raw += '\0';
  raw += "b\r.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsbG8gd29ybGQ=\r\n--B--\r\n";
  auto archived = Archive(Enqueue(raw));
  ASSERT_TRUE(archived) << archived.error().message();

  std::string out;
  EXPECT_EQ(verify(&out), 0) << out;
  EXPECT_THAT(out, HasSubstr("messages: 1, attachments: 1, placeholders: 1, problems: 0"));

  // Take the blank line that ends the part's header block away, and seal the message again.
  std::string stored = Open(archived->path);
  const auto blank = stored.find("base64\r\n\r\nX-Korvid-AUID:");
  ASSERT_NE(blank, std::string::npos) << stored;
  stored.erase(blank + 6, 2);
  auto sealed = encomp::CompressAndEncrypt(kKey, archived->huid.String() + ".eml", "", stored);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->compressed, storage::IsCompressedBlobPath(archived->path));
  ASSERT_TRUE(WriteFileAtomic(archived->path, sealed->blob, 0600));

  EXPECT_EQ(verify(&out), 1) << out;
  EXPECT_THAT(out, HasSubstr("problem: message " + archived->huid.String() +
                             ": placeholder of attachment "));
  EXPECT_THAT(out, HasSubstr("is not found by rebuild"));
  EXPECT_THAT(out, HasSubstr("placeholders: 0, problems: 1"));
}

TEST(IndexerNewTest, RefusesEmptyKey) {
  EXPECT_EQ(Indexer::New(Options{}, Deps{}).error().message(), "secret key is empty");
}

TEST(FormatTest, SizesAndDateOffsets) {
  const std::pair<std::int64_t, const char*> sizes[] = {
      {0, "0 B"},           {9, "9 B"},         {10, "10 B"},        {1023, "1023 B"},
      {1536, "1.5 KiB"},    {10188, "9.9 KiB"}, {10230, "10 KiB"},   {20480, "20 KiB"},
      {3 << 20, "3.0 MiB"}, {-1, "-1 B"},       {-1536, "-1.5 KiB"},
  };
  for (const auto& [n, want] : sizes) EXPECT_EQ(FormatSize(n), want) << n;

  const std::pair<const char*, int> dates[] = {
      {"Fri, 17 May 2024 15:45:00 +0200", 7200},
      {"Fri, 17 May 2024 15:45:00 -0730 (PDT-ish)", -(7 * 3600 + 1800)},
      {"17 May 2024 15:45 EDT", -4 * 3600},
      {"17 May 2024 15:45 gmt", 0},
      {"17 May 2024 15:45 +9999", 0},
      {"", 0},
  };
  for (const auto& [text, want] : dates) EXPECT_EQ(DateHeaderOffset(text), want) << text;
}

}  // namespace
}  // namespace korvid::indexer
