#include "internal/storage/storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace korvid::storage {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(LayoutTest, GenArchivingDir) {
  const auto may17 = sys_days{std::chrono::year(2024) / 5 / 17} + 23h + 59min;
  struct Case {
    std::uint64_t huid;
    std::string_view base;
    std::string_view want;
  } cases[] = {
      {1234567, "/opt/korvid/archive", "/opt/korvid/archive/2024/05/17/1234/567"},
      {1234567, "archive", "archive/2024/05/17/1234/567"},
      {1234567, "/opt/korvid/archive/", "/opt/korvid/archive/2024/05/17/1234/567"},
      {12345678, "a", "a/2024/05/17/1234/5678"},
      {123456789, "a", "a/2024/05/17/1234/5678/9"},
      // 19 digits: four groups of four and one of three.
      {1234567890123456789ULL, "a", "a/2024/05/17/1234/5678/9012/3456/789"},
      // 20 digits: five groups of four.
      {18446744073709551615ULL, "a", "a/2024/05/17/1844/6744/0737/0955/1615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GenArchivingDir(HUID(c.huid), c.base, may17), c.want);
  }
  // The date is the UTC date, whatever the local zone.
  const auto jan1 = sys_days{std::chrono::year(2025) / 1 / 1} + 0h + 0min + 1s;
  EXPECT_EQ(GenArchivingDir(HUID(1234567), "a", jan1), "a/2025/01/01/1234/567");
}

TEST(LayoutTest, NamesBasesAndKinds) {
  EXPECT_EQ(MessageBlobName(HUID(1234567)), "1234567.eml.gz.enc");
  EXPECT_EQ(AttachmentBlobName(AUID(7654321), true), "7654321.att.gz.enc");
  EXPECT_EQ(AttachmentBlobName(AUID(7654321), false), "7654321.att.nocomp.enc");

  EXPECT_TRUE(IsCompressedBlobPath("/a/1.att.gz.enc"));
  EXPECT_TRUE(IsCompressedBlobPath("archive/1.eml.gz.enc"));
  EXPECT_TRUE(IsCompressedBlobPath(".gz.enc"));
  EXPECT_FALSE(IsCompressedBlobPath("/a/1.att.nocomp.enc"));
  EXPECT_FALSE(IsCompressedBlobPath("/a/1.att.gz"));
  EXPECT_FALSE(IsCompressedBlobPath("gz.enc"));

  EXPECT_EQ(S3ArchiveBase("/opt/korvid/archive"), "archive");
  EXPECT_EQ(S3ArchiveBase("/srv/k/blobs/"), "blobs");
  EXPECT_EQ(S3ArchiveBase("archive"), "archive");

  EXPECT_EQ(KindOfPath("/opt/korvid/archive/2024/1.eml.gz.enc"), Kind::kLocal);
  EXPECT_EQ(KindOfPath("archive/2024/1.eml.gz.enc"), Kind::kS3);
}

// An in-memory back-end that names itself in the directories it generates.
class MemStorage : public Storage {
 public:
  explicit MemStorage(std::string base) : base_(std::move(base)) {}
  Status DeleteArchivedEmails(std::span<const std::string> paths) override {
    return DeleteAttachments(paths);
  }
  Status DeleteAttachments(std::span<const std::string> paths) override {
    std::lock_guard lock(mu_);
    for (const auto& p : paths) blobs_.erase(p);
    return Ok();
  }
  std::string GenArchivingDir(HUID huid) const override {
    return storage::GenArchivingDir(huid, base_, std::chrono::system_clock::now());
  }
  Result<std::string> ReadArchivedEmail(const std::string& path) override {
    return ReadAttachment(path);
  }
  Result<std::string> ReadAttachment(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = blobs_.find(path);
    if (it == blobs_.end()) return Fail("{}: not found in {}", path, base_);
    return it->second;
  }
  Result<Duration> SaveAttachment(const std::string& path, std::string_view blob) override {
    std::lock_guard lock(mu_);
    blobs_[path] = std::string(blob);
    return Duration(1);
  }
  Result<Duration> SaveEmail(const std::string& path, std::string_view blob) override {
    return SaveAttachment(path, blob);
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return blobs_.size();
  }

 private:
  const std::string base_;
  std::mutex mu_;  // guards blobs_
  std::map<std::string, std::string> blobs_;
};

TEST(RouterTest, PathsGoToTheBackEndTheyBelongTo) {
  auto local = std::make_shared<MemStorage>("/base/archive");
  auto s3 = std::make_shared<MemStorage>("archive");
  Router router(local);
  EXPECT_EQ(router.Active(), Kind::kLocal);

  std::string local_dir = router.GenArchivingDir(HUID(1234567));
  ASSERT_TRUE(local_dir.starts_with("/base/archive/"));
  std::string old_path = local_dir + "/1234567.eml.gz.enc";
  ASSERT_TRUE(router.SaveEmail(old_path, "old local blob"));

  // Object keys cannot be served before an S3 client exists.
  auto none = router.ReadArchivedEmail("archive/2024/1.eml.gz.enc");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("no S3 storage"), std::string::npos);

  router.UseS3(s3);
  EXPECT_EQ(router.Active(), Kind::kS3);
  std::string s3_dir = router.GenArchivingDir(HUID(7654321));
  ASSERT_TRUE(s3_dir.starts_with("archive/"));
  std::string new_key = s3_dir + "/7654321.eml.gz.enc";
  ASSERT_TRUE(router.SaveEmail(new_key, "new s3 blob"));

  // After the switch the earlier local blob is still read from the local disk.
  EXPECT_EQ(router.ReadArchivedEmail(old_path).value_or(""), "old local blob");
  EXPECT_EQ(router.ReadAttachment(new_key).value_or(""), "new s3 blob");
  EXPECT_EQ(local->size(), 1u);
  EXPECT_EQ(s3->size(), 1u);

  // A directory generated before a switch keeps its blobs on the back-end it names.
  router.UseLocal();
  ASSERT_TRUE(router.SaveAttachment(s3_dir + "/9.att.gz.enc", "att"));
  EXPECT_EQ(s3->size(), 2u);
  EXPECT_EQ(router.ReadArchivedEmail(new_key).value_or(""), "new s3 blob");

  // A mixed delete list is split between the back-ends.
  std::vector<std::string> all = {old_path, new_key, s3_dir + "/9.att.gz.enc"};
  ASSERT_TRUE(router.DeleteAttachments(all));
  EXPECT_EQ(local->size(), 0u);
  EXPECT_EQ(s3->size(), 0u);
}

TEST(RouterTest, SwitchingWhileWorkersRun) {
  auto local = std::make_shared<MemStorage>("/base/archive");
  Router router(local);
  router.SetS3(std::make_shared<MemStorage>("archive"));
  EXPECT_EQ(router.Active(), Kind::kLocal);
  std::atomic<bool> stop = false;
  std::atomic<int> failures = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        std::string dir = router.GenArchivingDir(HUID(1000000 + w));
        std::string path = fmt::format("{}/{}-{}.att.gz.enc", dir, w, i % 50);
        if (!router.SaveAttachment(path, path)) ++failures;
        auto back = router.ReadAttachment(path);
        // The S3 client may have been replaced by an empty one since the save.
        if (back && *back != path) ++failures;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Each switch brings a new client, as the settings page does; the old one must stay alive
    // for the operations still running on it.
    if (i % 2 == 0) {
      router.UseS3(std::make_shared<MemStorage>("archive"));
    } else {
      router.UseLocal();
    }
  }
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace korvid::storage
