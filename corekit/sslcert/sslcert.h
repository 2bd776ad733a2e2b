// The process-wide TLS certificate source of the SMTP server (STARTTLS) and the web server
// (HTTPS).
//
// A Manager decides once, in New, where certificates come from:
//  - fixed files: `cert.pem` (chain, leaf first) and `key.pem`, when both exist; the served
//    domains are then the certificate's DNS names;
//  - otherwise, when at least one valid domain was given, automatic certificates from an ACME
//    authority (RFC 8555) over the TLS-ALPN-01 challenge (RFC 8737), kept in a directory cache
//    (one file per domain: the PEM private key followed by the PEM chain) and renewed when they
//    near expiry;
//  - otherwise none: TLS is off, which is not an error.
//
// Servers take an OpenSSL SSL_CTX from TLSConfig() or ListenerTLSConfig(); its callbacks pick
// the certificate per handshake by server name. Handshakes never wait for the network: when an
// automatic certificate is missing or due for renewal, the handshake asks the manager's worker
// thread to obtain it and is served with what is available now (or fails when nothing is).
// Obtain() is the blocking form, for start-up or tests.
//
// The ACME directory is kACMEProductionDirectory unless WithACMEDirectory() or the environment
// variable KORVID_ACME_DIRECTORY names another; extra trusted roots for the HTTPS calls to the
// authority come from WithACMERootCA() or KORVID_ACME_ROOT_CA (a PEM file).
//
// An administrator may install another fixed certificate at run time (InstallFixed): it is
// checked, written over the fixed files and served from the next handshake on, by every context
// handed out before or after; it is preferred to automatic certificates from then on.
//
// Thread-safety: every method may be called from any thread. The fixed certificate, automatic
// certificates and pending challenges live behind one mutex that is never held across I/O (a
// handshake takes a reference to the chain it serves); issuance runs only on the manager's
// worker thread, one domain at a time.
// An SSL_CTX handed out keeps the certificate state alive on its own, so it may outlive the
// Manager (it then serves what it has and no longer obtains anything).
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corekit/error.h"
#include "corekit/sslcert/pki.h"

namespace korvid::sslcert {

inline constexpr std::string_view kACMEProductionDirectory =
    "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr char kEnvACMEDirectory[] = "KORVID_ACME_DIRECTORY";
inline constexpr char kEnvACMERootCA[] = "KORVID_ACME_ROOT_CA";
// The ALPN protocol of the TLS-ALPN-01 challenge.
inline constexpr std::string_view kACMETLSProtocol = "acme-tls/1";

// Why InstallFixed refused a certificate and key, as the pages show it.
inline constexpr std::string_view kInvalidCertificate = "INVALID_CERTIFICATE";
inline constexpr std::string_view kInvalidPrivateKey = "INVALID_PRIVATE_KEY";
inline constexpr std::string_view kCertKeyMismatch = "CERT_KEY_MISMATCH";
inline constexpr std::string_view kCertExpired = "CERT_EXPIRED";

struct Options {
  std::vector<std::string> cert_domains;
  std::string cache_dir;
  std::string ssl_cert_file;
  std::string ssl_key_file;
  std::string acme_directory;  // empty: environment, then kACMEProductionDirectory
  std::string acme_root_ca;    // empty: environment, then the system trust store alone
};
using Option = std::function<void(Options&)>;

// Adds each text that is a valid domain, lower-cased; others are skipped without error.
Option WithCertDomain(std::vector<std::string> domains);
Option WithDirCache(std::string dir);
Option WithSSLFile(std::string cert_file, std::string key_file);
Option WithACMEDirectory(std::string url);
Option WithACMERootCA(std::string pem_file);

// What the web pages and the daily report show of a certificate.
struct CertInfo {
  std::vector<std::string> dns_names;
  std::string subject;
  std::string issuer;
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
  std::string pem;  // the leaf alone
};

class ChallengeListener;
struct ManagerCore;

class Manager {
 public:
  // Errors: "failed in initializing ssl certificate: <cause>" for unusable fixed files,
  // "failed in creating autocert cache directory: <dir>, <cause>", or an unreadable extra root
  // file.
  static Result<std::shared_ptr<Manager>> New(const std::vector<Option>& options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  bool IsAutocert() const;
  bool HasFixedCert() const;
  bool HasCertificate() const { return IsAutocert() || HasFixedCert(); }
  // The served domains; the first one stands in for a handshake without a server name.
  std::vector<std::string> CertDomains() const;
  std::string SSLCertFile() const;
  std::string SSLKeyFile() const;
  std::string CacheDir() const;
  std::string ACMEDirectory() const;

  // A server context for STARTTLS and the like: the minimum version (TLS 1.2 when 0; the
  // TLS1_x_VERSION constants) and the cipher suites by IANA number, in preference order (TLS
  // 1.3 suites among them replace the TLS 1.3 defaults; an empty list keeps OpenSSL's
  // defaults). Fails when the manager has no certificate.
  Result<SslCtxPtr> TLSConfig(int min_version = 0,
                              const std::vector<std::uint16_t>& cipher_suites = {}) const;

  // A server context for an HTTPS listener: offers ALPN "http/1.1" and "acme-tls/1", so that
  // the authority's TLS-ALPN-01 validation is answered on that port. After the handshake the
  // server must close a connection for which IsChallengeHandshake() is true without reading
  // from it.
  Result<SslCtxPtr> ListenerTLSConfig() const;
  static bool IsChallengeHandshake(const SSL* ssl);

  // A TLS listener on `address` ("host:port", ":port", "[v6]:port"; port 0 picks a free one)
  // that only completes handshakes and closes, on a thread of its own: enough to answer
  // TLS-ALPN-01 challenges where no HTTPS server listens. Stops when destroyed.
  Result<std::unique_ptr<ChallengeListener>> ServeChallenges(const std::string& address);

  // With fixed files, their leaf; with automatic certificates, the cached certificate of
  // `domain`. std::nullopt for a cache miss, an unknown name or a manager without certificates.
  Result<std::optional<CertInfo>> Certificate(const std::string& domain) const;

  // Checks a PEM chain (leaf first) and an unencrypted PEM private key, writes them over the
  // fixed files (the key with mode 0600) and serves them from the next handshake on. Errors:
  // kInvalidCertificate, kInvalidPrivateKey, kCertKeyMismatch, kCertExpired (the leaf's end of
  // validity has passed), or a failure to write the files, which leaves the old ones and the
  // certificate served unchanged. The key never appears in an error or a log line.
  Status InstallFixed(std::string_view cert_pem, std::string_view key_pem);

  // Asks the worker, without waiting, for every served domain whose automatic certificate is
  // missing or due for renewal. Call it once the challenge port answers (after the HTTPS
  // listener or ServeChallenges is up), so the first client does not have to trigger issuance.
  void Prefetch();

  // Blocks until `domain` (one of CertDomains()) has a usable automatic certificate, obtaining
  // or renewing it now if needed. Ok at once with fixed files.
  Status Obtain(const std::string& domain);

 private:
  Manager() = default;
  std::shared_ptr<ManagerCore> core_;
  std::jthread worker_;  // obtains and renews automatic certificates; absent otherwise
};

// See Manager::ServeChallenges.
class ChallengeListener {
 public:
  ~ChallengeListener();
  ChallengeListener(const ChallengeListener&) = delete;
  ChallengeListener& operator=(const ChallengeListener&) = delete;
  std::uint16_t port() const { return port_; }

  // Stops answering and hands the listening socket over to the caller (who then owns it), so
  // that a server taking over the port loses no connection waiting in its backlog.
  int Release();

 private:
  friend class Manager;
  ChallengeListener() = default;
  void Run(std::stop_token stop);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  SslCtxPtr ctx_;
  std::jthread thread_;
};

}  // namespace korvid::sslcert
