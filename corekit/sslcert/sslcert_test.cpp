#include "corekit/sslcert/sslcert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "corekit/files.h"
#include "corekit/httpclient/httpclient.h"
#include "corekit/sslcert/tls_policy.h"
#include "tests/support/require.h"

extern char** environ;

namespace korvid::sslcert {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvid-sslcert-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string Pem(const KeyedChain& kc) { return *CertToPEM(kc.leaf()); }

// Writes a self-signed certificate for `names` as cert.pem and key.pem under `dir`.
KeyedChain WriteSelfSigned(const TempDir& dir, const std::vector<std::string>& names,
                           const std::string& cert = "cert.pem",
                           const std::string& key = "key.pem") {
  auto kc = MakeSelfSigned(names, std::chrono::hours(24 * 90));
  EXPECT_TRUE(kc.has_value());
  WriteFile(dir / cert, Pem(*kc));
  WriteFile(dir / key, *KeyToPEM(kc->key.get()));
  return std::move(*kc);
}

// A TLS server on a free loopback port that completes each handshake with the given context,
// says "ok" and closes; what a client sees of its certificate is what the manager chose.
class TinyTLSServer {
 public:
  explicit TinyTLSServer(SslCtxPtr ctx) : ctx_(std::move(ctx)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~TinyTLSServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve(std::stop_token stop) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        SSL_write(ssl, "ok\n", 3);
        SSL_shutdown(ssl);
      }
      ERR_clear_error();
      SSL_free(ssl);
      ::close(c);
    }
  }

  SslCtxPtr ctx_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

struct ClientResult {
  std::string output;
  std::string leaf_pem;  // the server's certificate as the client received it
  bool verified = false;
};

// `openssl s_client` against 127.0.0.1:port; `servername` empty sends no SNI.
ClientResult SClient(int port, const std::string& servername, const std::string& ca_file = "",
                     const std::string& extra = "") {
  std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port);
  cmd += servername.empty() ? " -noservername" : " -servername " + servername;
  if (!ca_file.empty()) cmd += " -CAfile " + ca_file;
  cmd += " " + extra + " </dev/null 2>&1";
  ClientResult r;
  FILE* f = ::popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) r.output.append(buf.data(), n);
  ::pclose(f);
  const auto b = r.output.find("-----BEGIN CERTIFICATE-----");
  const auto e = r.output.find("-----END CERTIFICATE-----");
  if (b != std::string::npos && e != std::string::npos) {
    r.leaf_pem = r.output.substr(b, e + 25 - b) + "\n";
  }
  r.verified = r.output.find("Verify return code: 0 (ok)") != std::string::npos;
  return r;
}

// ---- choosing the source -----------------------------------------------------------------------

TEST(ManagerNew, FixedFilesWinOverDomainAndNameTheDomains) {
  TempDir dir;
  WriteSelfSigned(dir, {"mail.example.org", "www.example.org"});
  auto m = Manager::New({WithCertDomain({"other.example.com"}), WithDirCache(dir / "autocert"),
                         WithSSLFile(dir / "cert.pem", dir / "key.pem")});
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_FALSE((*m)->IsAutocert());
  EXPECT_TRUE((*m)->HasFixedCert());
  EXPECT_THAT((*m)->CertDomains(), ElementsAre("mail.example.org", "www.example.org"));
  EXPECT_FALSE(fs::exists(dir / "autocert"));
  auto info = (*m)->Certificate("anything.example.net");
  ASSERT_TRUE(info.has_value() && info->has_value());
  EXPECT_THAT((*info)->dns_names, ElementsAre("mail.example.org", "www.example.org"));
  EXPECT_GT((*info)->not_after, std::chrono::system_clock::now());
}

TEST(ManagerNew, ChoosesByWhatIsConfigured) {
  struct Case {
    const char* name;
    bool cert_file, key_file;
    std::vector<std::string> domains;
    bool autocert;
    std::vector<std::string> served;
  };
  const Case cases[] = {
      {"nothing configured", false, false, {}, false, {}},
      {"only the certificate file", true, false, {"Mail.Example.ORG"}, true, {"mail.example.org"}},
      {"only the key file", false, true, {"mail.example.org"}, true, {"mail.example.org"}},
      {"IP address as domain", false, false, {"192.168.1.10"}, false, {}},
      {"invalid names skipped",
       false,
       false,
       {"", "bad name", "x.example.org"},
       true,
       {"x.example.org"}},
      {"one file and no domain", true, false, {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteSelfSigned(dir, {"files.example.org"}, c.cert_file ? "cert.pem" : "unused-cert.pem",
                    c.key_file ? "key.pem" : "unused-key.pem");
    auto m = Manager::New({WithCertDomain(c.domains), WithDirCache(dir / "autocert"),
                           WithSSLFile(dir / "cert.pem", dir / "key.pem"),
                           WithACMEDirectory("https://127.0.0.1:1/dir")});
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ((*m)->IsAutocert(), c.autocert);
    EXPECT_FALSE((*m)->HasFixedCert());
    EXPECT_EQ((*m)->CertDomains(), c.served);
    if (c.autocert) {
      struct stat st {};
      ASSERT_EQ(::stat((dir / "autocert").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      EXPECT_FALSE((*m)->TLSConfig().has_value());
      auto info = (*m)->Certificate("files.example.org");
      ASSERT_TRUE(info.has_value());
      EXPECT_FALSE(info->has_value());
    }
  }
}

TEST(ManagerNew, BadFixedFilesAndCacheDirAreErrors) {
  TempDir dir;
  auto other = MakeSelfSigned({"other.example.org"}, std::chrono::hours(24));
  WriteSelfSigned(dir, {"mail.example.org"});
  WriteFile(dir / "other-key.pem", *KeyToPEM(other->key.get()));
  WriteFile(dir / "garbage.pem", "not a certificate\n");
  WriteFile(dir / "plainfile", "x");

  auto garbage = Manager::New({WithSSLFile(dir / "garbage.pem", dir / "key.pem")});
  ASSERT_FALSE(garbage.has_value());
  EXPECT_THAT(garbage.error().message(), HasSubstr("failed in initializing ssl certificate: "));

  auto mismatch = Manager::New({WithSSLFile(dir / "cert.pem", dir / "other-key.pem")});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_THAT(mismatch.error().message(), HasSubstr("failed in initializing ssl certificate: "));

  auto cache = Manager::New(
      {WithCertDomain({"mail.example.org"}), WithDirCache(dir / "plainfile" + "/autocert")});
  ASSERT_FALSE(cache.has_value());
  EXPECT_THAT(cache.error().message(),
              HasSubstr("failed in creating autocert cache directory: " + dir / "plainfile"));

  auto roots = Manager::New(
      {WithCertDomain({"mail.example.org"}), WithACMERootCA(dir / "missing-root.pem")});
  EXPECT_FALSE(roots.has_value());
}

// ---- TLS policy --------------------------------------------------------------------------------

std::vector<std::string> CipherNames(SSL_CTX* ctx) {
  std::vector<std::string> names;
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
    names.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i)));
  }
  return names;
}

TEST(ServerPolicy, VersionSuitesInOrderAndOptions) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  ASSERT_TRUE(ApplyServerPolicy(ctx.get(), 0, kServerCipherSuites));
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
  const auto options = SSL_CTX_get_options(ctx.get());
  EXPECT_TRUE(options & SSL_OP_NO_RENEGOTIATION);
  EXPECT_TRUE(options & SSL_OP_CIPHER_SERVER_PREFERENCE);
  EXPECT_THAT(CipherNames(ctx.get()),
              ElementsAre("TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                          "TLS_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305",
                          "ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-ECDSA-AES128-GCM-SHA256",
                          "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                          "ECDHE-RSA-AES256-GCM-SHA384"));

  // Without suites OpenSSL's defaults stay; the version and the options still apply.
  SslCtxPtr plain(SSL_CTX_new(TLS_server_method()));
  const auto defaults = CipherNames(plain.get());
  ASSERT_TRUE(ApplyServerPolicy(plain.get(), TLS1_3_VERSION));
  EXPECT_EQ(CipherNames(plain.get()), defaults);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(plain.get()), TLS1_3_VERSION);
  EXPECT_TRUE(SSL_CTX_get_options(plain.get()) & SSL_OP_NO_RENEGOTIATION);

  for (int bad : {SSL3_VERSION, TLS1_3_VERSION + 1}) {
    EXPECT_FALSE(ApplyServerPolicy(ctx.get(), bad)) << bad;
  }
  const std::uint16_t unknown[] = {0xC02B, 0x0000};
  EXPECT_FALSE(ApplyServerPolicy(ctx.get(), 0, unknown));
}

// ---- serving -----------------------------------------------------------------------------------

TEST(ManagerServe, FixedCertificateReachesOpensslClient) {
  TempDir dir;
  KeyedChain kc = WriteSelfSigned(dir, {"mail.example.org"});
  auto m = Manager::New({WithSSLFile(dir / "cert.pem", dir / "key.pem")});
  ASSERT_TRUE(m.has_value());
  // The suites the SMTP server asks for, by IANA number.
  auto ctx =
      (*m)->TLSConfig(0, {0xCCA9, 0xCCA8, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0x1301, 0x1302, 0x1303});
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message();
  TinyTLSServer server(std::move(*ctx));

  for (const std::string sni : {"mail.example.org", "unknown.example.net", ""}) {
    SCOPED_TRACE(sni);
    ClientResult r = SClient(server.port(), sni, dir / "cert.pem");
    EXPECT_EQ(r.leaf_pem, Pem(kc)) << r.output;
    EXPECT_TRUE(r.verified) << r.output;
  }
  EXPECT_THAT(SClient(server.port(), "mail.example.org", "", "-tls1_2").output,
              HasSubstr("ECDHE-ECDSA-CHACHA20-POLY1305"));
  EXPECT_TRUE(SClient(server.port(), "mail.example.org", "", "-tls1_1").leaf_pem.empty());
  EXPECT_FALSE((*m)->TLSConfig(0, {0x0000}).has_value());
}

// A certificate installed at run time is served by the next handshake of a context made before
// it, and replaces the files; what is refused changes nothing.
TEST(ManagerServe, InstalledCertificateIsServedByTheNextHandshake) {
  TempDir dir;
  KeyedChain first = WriteSelfSigned(dir, {"old.example.org"});
  auto m = Manager::New({WithSSLFile(dir / "cert.pem", dir / "key.pem")});
  ASSERT_TRUE(m.has_value());
  auto ctx = (*m)->TLSConfig();
  ASSERT_TRUE(ctx.has_value());
  TinyTLSServer server(std::move(*ctx));
  EXPECT_EQ(SClient(server.port(), "").leaf_pem, Pem(first));

  auto next = MakeSelfSigned({"new.example.org"}, std::chrono::hours(24));
  auto other = MakeSelfSigned({"other.example.org"}, std::chrono::hours(24));
  auto expired = MakeSelfSigned({"old.example.org"}, -std::chrono::minutes(30));
  ASSERT_TRUE(next && other && expired);
  const std::string key = *KeyToPEM(next->key.get());
  // An encrypted key is refused, never answered by a prompt on the terminal.
  std::string encrypted;
  {
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio, next->key.get(), EVP_aes_256_cbc(), nullptr, 0,
                                            nullptr, const_cast<char*>("secret")),
              1);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    encrypted.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
  }
  struct Case {
    std::string cert, key;
    std::string_view error;
  };
  const std::vector<Case> refused = {
      {"not a certificate", key, kInvalidCertificate},
      {Pem(*next), "not a key", kInvalidPrivateKey},
      {Pem(*next), encrypted, kInvalidPrivateKey},
      {Pem(*other), key, kCertKeyMismatch},
      {Pem(*expired), *KeyToPEM(expired->key.get()), kCertExpired},
  };
  const std::string cert_before = *ReadFile(dir / "cert.pem");
  for (const auto& c : refused) {
    SCOPED_TRACE(c.error);
    auto st = (*m)->InstallFixed(c.cert, c.key);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_EQ(*ReadFile(dir / "cert.pem"), cert_before);
  EXPECT_EQ(SClient(server.port(), "").leaf_pem, Pem(first));

  // The key may travel with the certificate's text: only certificates reach cert.pem.
  ASSERT_TRUE((*m)->InstallFixed(key + Pem(*next), key));
  EXPECT_EQ(SClient(server.port(), "").leaf_pem, Pem(*next));
  EXPECT_EQ(*ReadFile(dir / "cert.pem"), Pem(*next));
  EXPECT_EQ(*ReadFile(dir / "key.pem"), key);
  struct stat st;
  ASSERT_EQ(::stat((dir / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT((*m)->CertDomains(), ElementsAre("new.example.org"));
  auto info = (*m)->Certificate("");
  ASSERT_TRUE(info && info->has_value());
  EXPECT_THAT((*info)->dns_names, ElementsAre("new.example.org"));

  // A manager that started without any certificate serves one once it is installed.
  TempDir empty;
  auto bare = Manager::New({WithSSLFile(empty / "cert.pem", empty / "key.pem")});
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE((*bare)->HasCertificate());
  ASSERT_TRUE((*bare)->InstallFixed(Pem(*next), key));
  EXPECT_TRUE((*bare)->HasFixedCert());
  EXPECT_TRUE((*bare)->TLSConfig().has_value());
  // Without configured files there is nowhere to keep it.
  auto nowhere = Manager::New({});
  ASSERT_TRUE(nowhere.has_value());
  EXPECT_FALSE((*nowhere)->InstallFixed(Pem(*next), key));
}

// Automatic certificates already in the cache are served by name, without an authority: the
// directory URL points at a closed port.
TEST(ManagerServe, CachedAutomaticCertificatesAreChosenByServerName) {
  TempDir dir;
  ASSERT_TRUE(CreateDirIfNotExist(dir / "autocert", 0700).has_value());
  auto a = MakeSelfSigned({"a.example.org"}, std::chrono::hours(24 * 90));
  auto b = MakeSelfSigned({"b.example.org"}, std::chrono::hours(24 * 90));
  auto wrong = MakeSelfSigned({"elsewhere.example.org"}, std::chrono::hours(24 * 90));
  WriteFile(dir / "autocert/a.example.org", *KeyedChainToPEM(*a));
  WriteFile(dir / "autocert/b.example.org", *KeyedChainToPEM(*b));
  WriteFile(dir / "autocert/c.example.org", *KeyedChainToPEM(*wrong));
  WriteFile(dir / "autocert/d.example.org", "-----BEGIN PRIVATE KEY-----\ngarbage\n");

  auto m = Manager::New(
      {WithCertDomain({"a.example.org", "b.example.org", "c.example.org", "d.example.org"}),
       WithDirCache(dir / "autocert"), WithACMEDirectory("https://127.0.0.1:1/dir")});
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_TRUE((*m)->IsAutocert());
  auto ctx = (*m)->TLSConfig();
  ASSERT_TRUE(ctx.has_value());
  TinyTLSServer server(std::move(*ctx));

  EXPECT_EQ(SClient(server.port(), "b.example.org").leaf_pem, Pem(*b));
  EXPECT_EQ(SClient(server.port(), "A.Example.Org").leaf_pem, Pem(*a));
  EXPECT_EQ(SClient(server.port(), "").leaf_pem, Pem(*a)) << "no SNI: the first domain";
  EXPECT_EQ(SClient(server.port(), "unknown.example.org").leaf_pem, "");
  EXPECT_EQ(SClient(server.port(), "c.example.org").leaf_pem, "") << "cert for another name";
  EXPECT_EQ(SClient(server.port(), "d.example.org").leaf_pem, "") << "damaged cache file";

  // The listener flavour speaks http/1.1 and keeps acme-tls/1 for pending challenges only.
  auto listener_ctx = (*m)->ListenerTLSConfig();
  ASSERT_TRUE(listener_ctx.has_value());
  TinyTLSServer https(std::move(*listener_ctx));
  ClientResult web = SClient(https.port(), "a.example.org", "", "-alpn http/1.1");
  EXPECT_EQ(web.leaf_pem, Pem(*a));
  EXPECT_THAT(web.output, HasSubstr("ALPN protocol: http/1.1"));
  EXPECT_THAT(SClient(https.port(), "a.example.org", "", "-alpn acme-tls/1").output,
              HasSubstr("No ALPN negotiated"));

  auto info = (*m)->Certificate("b.example.org");
  ASSERT_TRUE(info.has_value() && info->has_value());
  EXPECT_THAT((*info)->dns_names, ElementsAre("b.example.org"));
  for (const char* miss : {"e.example.org", "../../etc/passwd", ""}) {
    auto none = (*m)->Certificate(miss);
    ASSERT_TRUE(none.has_value()) << miss;
    EXPECT_FALSE(none->has_value()) << miss;
  }
  // Obtaining a name that is not served is refused; one already held is there at once.
  EXPECT_FALSE((*m)->Obtain("unknown.example.org").has_value());
  EXPECT_TRUE((*m)->Obtain("a.example.org").has_value());
}

// ---- pebble ------------------------------------------------------------------------------------

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A child process with its output in a log file, killed by its PID when dropped.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& env,
        const std::string& log) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envs(env);
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

std::string Slurp(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : std::string();
}

// A real issuance against pebble over TLS-ALPN-01: pebble resolves the name through
// pebble-challtestsrv's DNS (every name is 127.0.0.1) and validates on the port of our
// challenge listener. A third of all nonces are rejected to exercise the badNonce retry.
TEST(ManagerACME, ObtainsFromPebbleThenRestartsFromCache) {
  KORVID_REQUIRE(fs::exists("/usr/bin/pebble") && fs::exists("/usr/bin/pebble-challtestsrv"),
                 "/usr/bin/pebble and /usr/bin/pebble-challtestsrv",
                 "scripts/install-deps installs them (package pebble, scripts/deps/cert.apt)");
  const std::string domain = "mail.korvid.test";
  TempDir dir;
  // Pebble's own HTTPS certificate, which our client must trust through WithACMERootCA.
  WriteSelfSigned(dir, {"127.0.0.1"}, "pebble-cert.pem", "pebble-key.pem");
  const int dns_port = FreePort(), acme_port = FreePort(), mgmt_port = FreePort(),
            chal_mgmt_port = FreePort();
  const std::string directory = "https://127.0.0.1:" + std::to_string(acme_port) + "/dir";
  auto options =
      std::vector<Option>{WithCertDomain({domain}), WithDirCache(dir / "autocert"),
                          WithACMEDirectory(directory), WithACMERootCA(dir / "pebble-cert.pem")};

  // A cached certificate close to its end is served until the renewal replaces it.
  ASSERT_TRUE(CreateDirIfNotExist(dir / "autocert", 0700).has_value());
  auto expiring = MakeSelfSigned({domain}, std::chrono::minutes(10));
  WriteFile(dir / "autocert/" + domain, *KeyedChainToPEM(*expiring));

  auto m = Manager::New(options);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_TRUE((*m)->IsAutocert());
  auto challenge = (*m)->ServeChallenges("127.0.0.1:0");
  ASSERT_TRUE(challenge.has_value()) << challenge.error().message();

  WriteFile(dir / "pebble.json",
            fmt::format(R"({{"pebble": {{"listenAddress": "127.0.0.1:{}",
  "managementListenAddress": "127.0.0.1:{}", "certificate": "{}", "privateKey": "{}",
  "httpPort": {}, "tlsPort": {}, "ocspResponderURL": "", "externalAccountBindingRequired": false}}}})",
                        acme_port, mgmt_port, dir / "pebble-cert.pem", dir / "pebble-key.pem",
                        FreePort(), (*challenge)->port()));
  Child dns({"/usr/bin/pebble-challtestsrv", "-dns01", "127.0.0.1:" + std::to_string(dns_port),
             "-http01", "", "-https01", "", "-tlsalpn01", "", "-management",
             "127.0.0.1:" + std::to_string(chal_mgmt_port), "-defaultIPv6", ""},
            {}, dir / "challtestsrv.log");
  Child pebble({"/usr/bin/pebble", "-config", dir / "pebble.json", "-dnsserver",
                "127.0.0.1:" + std::to_string(dns_port)},
               {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=30"}, dir / "pebble.log");
  ASSERT_TRUE(dns.running() && pebble.running());

  auto http = httpclient::Client::New({.extra_roots_pem = Slurp(dir / "pebble-cert.pem")});
  ASSERT_TRUE(http.has_value()) << http.error().message();
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    auto r = (*http)->Do({.url = directory});
    up = r && r->status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up) << Slurp(dir / "pebble.log");

  // Validation is real: a manager whose challenges nobody serves on the validated port fails.
  {
    auto unserved =
        Manager::New({WithCertDomain({"other.korvid.test"}), WithACMEDirectory(directory),
                      WithACMERootCA(dir / "pebble-cert.pem")});
    ASSERT_TRUE(unserved.has_value());
    Status refused = (*unserved)->Obtain("other.korvid.test");
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().message(),
                HasSubstr("tls-alpn-01 challenge for other.korvid.test"));
  }

  Status got = (*m)->Obtain(domain);
  ASSERT_TRUE(got.has_value()) << got.error().message() << "\n" << Slurp(dir / "pebble.log");

  // The cache holds the key first, then the chain, readable by the owner only.
  const std::string cached = Slurp(dir / "autocert/" + domain);
  EXPECT_EQ(cached.find("-----BEGIN PRIVATE KEY-----"), 0u);
  EXPECT_NE(cached.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "autocert/" + domain).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(dir / "autocert/acme_account+key"));
  auto info = (*m)->Certificate(domain);
  ASSERT_TRUE(info.has_value() && info->has_value());
  EXPECT_THAT((*info)->dns_names, Contains(domain));
  EXPECT_THAT((*info)->issuer, HasSubstr("Pebble"));
  EXPECT_NE((*info)->pem, Pem(*expiring));
  const std::string issued = (*info)->pem;

  // The issued chain verifies against pebble's root.
  auto root = (*http)->Do({.url = fmt::format("https://127.0.0.1:{}/roots/0", mgmt_port)});
  ASSERT_TRUE(root && root->status == 200);
  WriteFile(dir / "pebble-root.pem", root->body);
  {
    auto ctx = (*m)->TLSConfig();
    ASSERT_TRUE(ctx.has_value());
    TinyTLSServer server(std::move(*ctx));
    ClientResult r = SClient(server.port(), domain, dir / "pebble-root.pem");
    EXPECT_EQ(r.leaf_pem, issued);
    EXPECT_TRUE(r.verified) << r.output;
  }

  // Second start: pebble is gone, the cached certificate is served as it is.
  challenge->reset();
  m->reset();
  pebble.Stop();
  dns.Stop();
  auto again = Manager::New(options);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE((*again)->Obtain(domain).has_value());
  auto ctx = (*again)->TLSConfig();
  ASSERT_TRUE(ctx.has_value());
  TinyTLSServer server(std::move(*ctx));
  EXPECT_EQ(SClient(server.port(), domain).leaf_pem, issued);
}

}  // namespace
}  // namespace korvid::sslcert
