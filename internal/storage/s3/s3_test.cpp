// The S3 back-end against real peers on loopback: s3rver (npm, pinned in tests/e2e) for the
// store's behaviour, and, since s3rver accepts any signature, a small endpoint that recomputes
// every signature with botocore.
#include "internal/storage/s3/s3.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/encomp/encomp.h"
#include "internal/storage/localfs/localfs.h"
#include "internal/storage/s3/setup.h"

// Passed to posix_spawnp, so a peer inherits the environment of the test process.
extern char** environ;

namespace korvid::storage::s3 {
namespace {

namespace fs = std::filesystem;

// Root from which the peer programs are located; KORVID_SOURCE_DIR has to be defined when this
// file is compiled.
const fs::path kSourceDir = fs::path(KORVID_SOURCE_DIR).lexically_normal();

// A peer process started for one test suite; it prints "listening on HOST:PORT" when ready and
// is stopped by its PID.
class Peer {
 public:
  // Stop may already have run, after a failed Start for example; it clears what it releases, so a
  // second call does nothing.
  ~Peer() { Stop(); }

  // Starts `argv` and waits up to 30 s for its "listening on" line.
  ::testing::AssertionResult Start(std::vector<std::string> argv) {
    // Both pipe ends are close-on-exec. The peer keeps only the copy that dup2 makes as its
    // standard output, because dup2 does not carry that flag over. Once the parent closes its own
    // write end, the peer's exit shows up as end of file.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The pointers refer to the strings in `argv`, a by-value parameter that outlives the spawn.
    // The list must end with a null pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The "p" variant searches PATH, which lets callers pass plain "node" or "python3". Errors
    // come back as the return value, not in errno.
    int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Kept open until Stop, because a peer that prints to a pipe without a reader would get
    // SIGPIPE or EPIPE.
    out_ = fds[0];
    if (rc != 0) {
      // After a failed spawn the value of pid_ is unspecified; zero keeps Stop from signalling an
      // unrelated process. Stop still closes out_.
      pid_ = 0;
      return ::testing::AssertionFailure() << "cannot start " << argv[0] << ": " << rc;
    }
    // Collects all output, since one line may arrive in several reads, and gives the failure
    // message something to show.
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      // Waiting 200 ms at a time lets the loop look at the deadline again even when the peer stays
      // silent.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(out_, buf, sizeof buf);
      // End of file usually means that the peer has exited, so the failure is reported at once
      // instead of after 30 s.
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
      auto at = seen.find("listening on ");
      auto eol = at == std::string::npos ? at : seen.find('\n', at);
      if (eol != std::string::npos) {
        std::string addr = seen.substr(at + 13, eol - at - 13);
        while (!addr.empty() && (addr.back() == '\r' || addr.back() == ' ')) addr.pop_back();
        endpoint_ = "http://" + addr;
        return ::testing::AssertionSuccess();
      }
    }
    Stop();
    return ::testing::AssertionFailure() << argv[0] << " did not come up; output: " << seen;
  }

  // Asks the peer to end and then blocks until it has, which also reaps it. The guard on pid_
  // matters because kill with PID 0 would signal the test's whole process group.
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  const std::string& endpoint() const { return endpoint_; }

 private:
  // 0 means that there is no child to stop; likewise -1 in out_ means no open pipe.
  pid_t pid_ = 0;
  int out_ = -1;
  std::string endpoint_;
};

// Creates a new directory under /tmp. mkdtemp replaces the six X characters inside the string's
// own buffer, so the template must be writable. Returns "" on failure.
std::string TempDir(const char* prefix) {
  std::string tmpl = fmt::format("/tmp/{}-XXXXXX", prefix);
  if (!::mkdtemp(tmpl.data())) return "";
  return tmpl;
}

// The bucket must be the one that SetUpTestSuite has s3rver create. The last element of
// archive_dir is what makes the keys in these tests start with "archive/".
Config S3rverConfig(const std::string& endpoint) {
  return Config{.endpoint = endpoint,
                .region = "us-east-1",
                .bucket = "korvid",
                .access_key = "S3RVER",
                .secret_key = "S3RVER",
                .archive_dir = "/opt/korvid/archive",
                .timeout = std::chrono::seconds(10)};
}

// One s3rver process and one data directory serve the whole suite, while each test gets a new
// client. Objects outlive the test that wrote them, so tests that store blobs use different HUIDs
// to keep out of each other's way.
class S3rverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_dir_ = new std::string(TempDir("s3rver"));
    peer_ = new Peer;
    fs::path bin = kSourceDir / "tests/e2e/node_modules/s3rver/bin/s3rver.js";
    if (!fs::exists(bin)) {
      // Recorded here and reported by SetUp, so each test fails with the reason. The peer exists
      // but was never started, which its destructor copes with.
      start_error_ = new std::string("s3rver is not installed (" + bin.string() +
                                     "); run scripts/install-deps");
      return;
    }
    // Port 0 lets the system choose a free port, so parallel runs do not collide; Start learns the
    // real one from the peer's output.
    auto started = peer_->Start({"node", bin.string(), "-d", *data_dir_, "-a", "127.0.0.1", "-p",
                                 "0", "--configure-bucket", "korvid"});
    if (!started) start_error_ = new std::string(started.message());
  }
  static void TearDownTestSuite() {
    // The peer goes first, so that it no longer writes to the data directory while that is being
    // removed.
    delete peer_;
    peer_ = nullptr;
    fs::remove_all(*data_dir_);
    delete data_dir_;
    delete start_error_;
    start_error_ = nullptr;
  }
  void SetUp() override {
    // The message is evaluated only when the assertion fails, and then the pointer is not null.
    ASSERT_EQ(start_error_, nullptr) << *start_error_;
    auto client = S3::New(S3rverConfig(peer_->endpoint()));
    ASSERT_TRUE(client) << client.error().message();
    s3_ = *client;
  }

  static inline Peer* peer_ = nullptr;
  static inline std::string* data_dir_ = nullptr;
  // Null means that the peer came up.
  static inline std::string* start_error_ = nullptr;
  std::shared_ptr<S3> s3_;
};

// Takes a sealed message, a large binary attachment and an empty one through save, read, overwrite
// and delete.
TEST_F(S3rverTest, SaveReadDeleteSealedBlobs) {
  constexpr std::string_view kKey = "secret key of the installation";
  std::string dir = s3_->GenArchivingDir(HUID(1234567));
  ASSERT_TRUE(dir.starts_with("archive/")) << dir;
  ASSERT_TRUE(dir.ends_with("/1234/567")) << dir;

  std::string mail = "Subject: hello\r\n\r\n" + std::string(300000, 'm');
  auto sealed = encomp::CompressAndEncrypt(kKey, "1234567.eml", "", mail);
  ASSERT_TRUE(sealed);
  std::string msg_key = dir + "/" + MessageBlobName(HUID(1234567));
  auto took = s3_->SaveEmail(msg_key, sealed->blob);
  ASSERT_TRUE(took) << took.error().message();
  EXPECT_GT(took->count(), 0);

  std::string att(5 << 20, '\0');  // several megabytes, binary
  // 251 is prime, so the bytes run through all values from 0 to 250 before repeating (0, 138, 25,
  // ...). That period does not divide a power-of-two block size, so swapped or shifted blocks
  // would change the content.
  for (std::size_t i = 0; i < att.size(); ++i) att[i] = static_cast<char>(i * 7919 % 251);
  std::string att_key = dir + "/" + AttachmentBlobName(AUID(7654321), false);
  ASSERT_TRUE(s3_->SaveAttachment(att_key, att));
  std::string empty_key = dir + "/1.att.nocomp.enc";
  ASSERT_TRUE(s3_->SaveAttachment(empty_key, ""));

  auto blob = s3_->ReadArchivedEmail(msg_key);
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(encomp::DecompressAndDecrypt(kKey, true, *blob).value_or(""), mail);
  EXPECT_EQ(s3_->ReadAttachment(att_key).value_or(""), att);
  // The fallback is "x" because "" is the expected content; a failed read must not look like an
  // empty blob.
  EXPECT_EQ(s3_->ReadAttachment(empty_key).value_or("x"), "");

  // Saving again replaces the object.
  ASSERT_TRUE(s3_->SaveAttachment(att_key, "replaced"));
  EXPECT_EQ(s3_->ReadAttachment(att_key).value_or(""), "replaced");

  // A delete list with a key that was never there removes the others without error.
  std::vector<std::string> keys = {msg_key, dir + "/404.att.gz.enc", att_key, empty_key};
  // The message's key goes through the attachment call, and the loop below reads attachment keys
  // as mail: the client is expected to treat both kinds of key alike.
  auto deleted = s3_->DeleteAttachments(keys);
  ASSERT_TRUE(deleted) << deleted.error().message();
  for (const auto& k : {msg_key, att_key, empty_key}) {
    auto gone = s3_->ReadArchivedEmail(k);
    ASSERT_FALSE(gone) << k;
    // Asking for NoSuchKey makes sure that the object is gone; a lost connection would also make
    // the read fail.
    EXPECT_NE(gone.error().message().find("NoSuchKey"), std::string::npos)
        << gone.error().message();
  }
}

TEST_F(S3rverTest, KeysOutsideTheArchiveAreRefusedBeforeAnyRequest) {
  // Each entry breaks one rule: no prefix or nothing after it, dot or empty path elements, or
  // characters that would change the request. "?acl" would start a query, "%2F" could be decoded
  // to a slash, and the line break would begin another header.
  const std::string bad[] = {
      "",
      "other/2024/1.eml.gz.enc",
      "archive",
      "archive/",
      "archive/../x",
      "archive//x",
      "archive/./x",
      "archive/x?acl",
      "archive/x y",
      "archive/x%2F",
      "/opt/korvid/archive/x",
      "archive/x\r\nHost: evil",
  };
  for (const auto& k : bad) {
    auto saved = s3_->SaveEmail(k, "x");
    ASSERT_FALSE(saved) << k;
    // The word "key" in the message ties the refusal to the key rather than to the connection.
    EXPECT_NE(saved.error().message().find("key"), std::string::npos) << saved.error().message();
    EXPECT_FALSE(s3_->ReadAttachment(k)) << k;
  }
  // The first key is well formed, so the error must come from the second one, and it has to quote
  // it.
  auto st = s3_->DeleteArchivedEmails(std::vector<std::string>{"archive/ok.enc", "bad key"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("bad key"), std::string::npos);
}

// The check before a switch to S3 writes and reads where blobs will go, and leaves nothing.
TEST_F(S3rverTest, ProbeWritesReadsAndRemoves) {
  ASSERT_TRUE(s3_->Probe());
  // s3rver keeps objects as files below its data directory, so a leftover probe object would
  // appear among these paths.
  for (const auto& e : fs::recursive_directory_iterator(*data_dir_)) {
    EXPECT_EQ(e.path().string().find("probe-"), std::string::npos) << e.path();
  }
  Config other = S3rverConfig(peer_->endpoint());
  other.bucket = "no-such-bucket";
  // New succeeds although the bucket does not exist, because it sends nothing; only Probe can find
  // out.
  auto missing = S3::New(other);
  ASSERT_TRUE(missing);
  auto probed = (*missing)->Probe();
  ASSERT_FALSE(probed);
  EXPECT_NE(probed.error().message().find("NoSuchBucket"), std::string::npos)
      << probed.error().message();
}

TEST_F(S3rverTest, RouterReadsBothKindsAfterSwitches) {
  std::string archive = TempDir("router-archive");
  auto local = std::make_shared<localfs::LocalFS>(archive);
  Router router(local);

  // The base is an absolute directory under /tmp, so this path starts with "/" and stays with the
  // local back-end whatever is active later.
  std::string local_path = router.GenArchivingDir(HUID(2222222)) + "/2222222.eml.gz.enc";
  ASSERT_TRUE(router.SaveEmail(local_path, "written while local"));
  router.UseS3(s3_);
  std::string s3_key = router.GenArchivingDir(HUID(3333333)) + "/3333333.eml.gz.enc";
  ASSERT_TRUE(s3_key.starts_with("archive/"));
  ASSERT_TRUE(router.SaveEmail(s3_key, "written while s3"));
  // Changes only where new directories are generated; the client installed by UseS3 is still there
  // for the reads and deletes below.
  router.UseLocal();

  EXPECT_EQ(router.ReadArchivedEmail(local_path).value_or(""), "written while local");
  EXPECT_EQ(router.ReadArchivedEmail(s3_key).value_or(""), "written while s3");
  // One list with both kinds of path, which the router has to split between the back-ends.
  EXPECT_TRUE(router.DeleteArchivedEmails(std::vector<std::string>{local_path, s3_key}));
  EXPECT_FALSE(fs::exists(local_path));
  // Asks the client directly, so a routing error cannot pass for a deleted object.
  EXPECT_FALSE(s3_->ReadArchivedEmail(s3_key));
  fs::remove_all(archive);
}

TEST_F(S3rverTest, OpenStorageByType) {
  std::string tmp = TempDir("open-storage");
  // The last element has to be "archive" here as well: it becomes the key prefix of the clients
  // opened below, which must match that of `key`.
  std::string archive = tmp + "/archive";
  std::string key = s3_->GenArchivingDir(HUID(4444444)) + "/4444444.eml.gz.enc";
  ASSERT_TRUE(s3_->SaveEmail(key, "from s3"));

  // Only archive_dir is set, so no S3 client can be created; "local" has to open all the same.
  Config c;
  c.archive_dir = archive;
  auto plain = OpenStorage("local", c);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ((*plain)->Active(), Kind::kLocal);
  EXPECT_TRUE((*plain)->GenArchivingDir(HUID(4444444)).starts_with(archive + "/"));
  EXPECT_FALSE((*plain)->ReadArchivedEmail(key)) << "no S3 client without S3 settings";

  c = S3rverConfig(peer_->endpoint());
  c.archive_dir = archive;
  // Back on local disk after a time on S3: the objects stay readable.
  auto back = OpenStorage("local", c);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->Active(), Kind::kLocal);
  EXPECT_EQ((*back)->ReadArchivedEmail(key).value_or(""), "from s3");

  auto on_s3 = OpenStorage("s3", c);
  ASSERT_TRUE(on_s3);
  EXPECT_EQ((*on_s3)->Active(), Kind::kS3);
  EXPECT_TRUE((*on_s3)->GenArchivingDir(HUID(4444444)).starts_with("archive/"));

  // The same incomplete settings would be tolerated with "local"; with "s3" they have to fail the
  // call.
  c.bucket.clear();
  EXPECT_FALSE(OpenStorage("s3", c)) << "s3 selected with incomplete settings";
  EXPECT_FALSE(OpenStorage("S3", c)) << "the type is compared exactly";
  fs::remove_all(tmp);
}

TEST(S3ConfigTest, Checks) {
  // Nothing needs to listen on this port, as the checks look at the settings alone.
  Config good = S3rverConfig("http://127.0.0.1:9");
  EXPECT_TRUE(CheckConfig(good));
  // The scheme may be in upper case and the endpoint may end in a slash.
  good.endpoint = "HTTPS://s3.eu-central-1.amazonaws.com/";
  EXPECT_TRUE(CheckConfig(good));

  // Each case spoils one setting. With the last one, the key prefix taken from archive_dir would
  // be "..".
  struct Case {
    std::string name;
    void (*mutate)(Config&);
  } cases[] = {
      {"no endpoint", [](Config& c) { c.endpoint.clear(); }},
      {"no region", [](Config& c) { c.region.clear(); }},
      {"no bucket", [](Config& c) { c.bucket.clear(); }},
      {"no access key", [](Config& c) { c.access_key.clear(); }},
      {"no secret key", [](Config& c) { c.secret_key.clear(); }},
      {"ftp endpoint", [](Config& c) { c.endpoint = "ftp://host"; }},
      {"endpoint with query", [](Config& c) { c.endpoint = "http://host/?x=1"; }},
      {"endpoint with space", [](Config& c) { c.endpoint = "http://host /"; }},
      {"bucket with slash", [](Config& c) { c.bucket = "a/b"; }},
      {"region with newline", [](Config& c) { c.region = "us\n"; }},
      {"secret with newline", [](Config& c) { c.secret_key = "a\r\nb"; }},
      {"archive dir ..", [](Config& c) { c.archive_dir = "/opt/korvid/.."; }},
  };
  for (const auto& c : cases) {
    // A fresh valid configuration for each case, so that a refusal can come only from the one
    // change.
    Config config = S3rverConfig("http://127.0.0.1:9");
    c.mutate(config);
    EXPECT_FALSE(CheckConfig(config)) << c.name;
    // New has to refuse whatever CheckConfig refuses, so an unusable client is never handed out.
    EXPECT_FALSE(S3::New(config)) << c.name;
  }
}

TEST(S3ConnectionTest, UnreachableStoreGivesAnError) {
  // A loopback port that was free a moment ago: the refusal is retried, then reported.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // bind was given port 0, so the kernel picked the port and getsockname reads it back. The socket
  // never listens and is closed next, which is why connections are refused.
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(sock);
  std::string endpoint = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));

  auto s3 = S3::New(S3rverConfig(endpoint));
  ASSERT_TRUE(s3);
  auto saved = (*s3)->SaveEmail("archive/2024/01/01/1/1.eml.gz.enc", "x");
  ASSERT_FALSE(saved);
  // The error must name the endpoint, so that an operator can see which store was not reached.
  EXPECT_NE(saved.error().message().find(endpoint), std::string::npos) << saved.error().message();
}

// Every request must carry a signature that an independent SigV4 implementation (botocore)
// computes identically.
class BotocoreSignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new Peer;
    fs::path script = kSourceDir / "internal/storage/s3/testdata/sigv4_server.py";
    // The image's python3 carries botocore; Debian's python3-botocore serves /usr/bin/python3.
    std::string python = "python3";
    // A non-zero status means that botocore cannot be imported or that there is no python3 in
    // PATH; either way the system interpreter is tried.
    if (std::system("python3 -c 'import botocore' >/dev/null 2>&1") != 0)
      python = "/usr/bin/python3";
    // These credentials and the region must stay equal to those in BotocoreConfig, or the two
    // sides would compute different signatures.
    auto started = peer_->Start(
        {python, script.string(), "AKIDKORVIDTEST", "wJehg/O0LCGVI+kTsJee", "eu-central-1"});
    if (!started) start_error_ = new std::string(started.message());
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(start_error_, nullptr) << *start_error_; }

  // Call only after the peer has started, as its endpoint is empty before that. The timeout is
  // left at the default of 60 s.
  static Config BotocoreConfig() {
    return Config{.endpoint = peer_->endpoint(),
                  .region = "eu-central-1",
                  .bucket = "korvid-archive",
                  .access_key = "AKIDKORVIDTEST",
                  .secret_key = "wJehg/O0LCGVI+kTsJee",
                  .archive_dir = "/srv/korvid/archive"};
  }
  static inline Peer* peer_ = nullptr;
  static inline std::string* start_error_ = nullptr;
};

// Covers the kinds of request that blob storage makes: uploads with and without the extra
// checksum, downloads, a delete and a failed read.
TEST_F(BotocoreSignatureTest, AllRequestsVerify) {
  auto s3 = S3::New(BotocoreConfig());
  ASSERT_TRUE(s3);
  // The largest 64-bit value has 20 digits and gives the deepest directory:
  // 1844/6744/0737/0955/1615.
  std::string dir = (*s3)->GenArchivingDir(HUID(18446744073709551615ULL));
  std::string msg = dir + "/18446744073709551615.eml.gz.enc";
  std::string att = dir + "/987654.att.nocomp.enc";
  auto a = (*s3)->SaveEmail(msg, "message blob with checksum");
  ASSERT_TRUE(a) << a.error().message();
  auto b = (*s3)->SaveAttachment(att, std::string(3 << 20, '\x01'));  // 100-continue
  ASSERT_TRUE(b) << b.error().message();
  // An empty body has a SHA-256 of its own, which must be sent and signed like any other.
  auto c = (*s3)->SaveAttachment(dir + "/1.att.gz.enc", "");
  ASSERT_TRUE(c) << c.error().message();
  auto read = (*s3)->ReadArchivedEmail(msg);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "message blob with checksum");
  auto del = (*s3)->DeleteArchivedEmails(std::vector<std::string>{msg, att});
  ASSERT_TRUE(del) << del.error().message();
  // Shows that the delete took effect and that an error reply reaches the caller with its code.
  auto gone = (*s3)->ReadAttachment(att);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("NoSuchKey"), std::string::npos);
}

// Counterpart of the test above: it proves that the endpoint really compares signatures, without
// which a pass there would mean nothing.
TEST_F(BotocoreSignatureTest, ABadSignatureIsCaught) {
  Config config = BotocoreConfig();
  // Differs from the right key in the last character only.
  config.secret_key = "wJomv/R6WEVXG+ySyRhQ";
  auto s3 = S3::New(config);
  ASSERT_TRUE(s3);
  auto saved = (*s3)->SaveEmail("archive/2024/01/01/1/1.eml.gz.enc", "x");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("signature differs from botocore"), std::string::npos)
      << saved.error().message();
}

}  // namespace
}  // namespace korvid::storage::s3
