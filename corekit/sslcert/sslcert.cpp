/*
 * Chooses a certificate for each TLS handshake, taken from a fixed file pair or obtained per
 * domain over ACME. Manager::New fills a ManagerCore, which the Manager, the worker thread and the
 * SSL_CTX objects then share, with its mutex guarding whatever changes after start. In a
 * handshake, OnClientHello records what the client asked for, and OnCert and OnALPN act on that
 * record. When a certificate is missing or ageing, OnCert queues the domain, WorkerLoop obtains it
 * through Issue, and later handshakes pick up the result. ChallengeListener completes validation
 * handshakes when no other server is listening.
 */
#include "corekit/sslcert/sslcert.h"

#include <arpa/inet.h>
#include <fmt/chrono.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "corekit/emailutils/emailutils.h"
#include "corekit/files.h"
#include "corekit/logger/logger.h"
#include "corekit/sslcert/acme.h"
#include "corekit/sslcert/tls_policy.h"
#include "corekit/strings.h"

namespace korvid::sslcert {

using Clock = std::chrono::system_clock;
using SharedChain = std::shared_ptr<const KeyedChain>;

namespace {

// Lives in the cache directory beside the certificate files, which are named after their domains.
constexpr char kAccountKeyFile[] = "acme_account+key";
// Certificates are renewed this long before they expire (at most a third of their lifetime).
constexpr auto kRenewBefore = std::chrono::hours(24 * 30);
constexpr auto kRenewCheckEvery = std::chrono::hours(1);
// Bounds of the pause after a failed attempt; WorkerLoop doubles the pause between them.
constexpr auto kMinBackoff = std::chrono::seconds(30);
constexpr auto kMaxBackoff = std::chrono::hours(1);

// A name that may become a file name of the cache: a domain, and nothing that leaves the
// directory.
bool CacheableName(const std::string& name) {
  // The name is appended to the cache directory as it stands, so a slash would reach into another
  // directory. WithCertDomain and Manager::Certificate both apply this test before a name gets
  // near CachePath.
  return emailutils::IsDomain(name) && name.find('/') == std::string::npos &&
         name.find_first_of(" \t\r\n") == std::string::npos;
}

// Builds a chain that can be shared from one that is only borrowed. The key and certificates are
// not duplicated: each gets one more OpenSSL reference, so the result stays valid after `kc` is
// destroyed.
SharedChain Share(const KeyedChain& kc) {
  auto out = std::make_shared<KeyedChain>();
  out->key = RefKey(kc.key.get());
  for (const auto& c : kc.chain) out->chain.push_back(RefCert(c.get()));
  return out;
}

// Expects a chain with at least one certificate, as NeedsRenewal does, because the leaf is used
// without a null test.
bool Usable(const KeyedChain& kc) { return Clock::now() < NotAfter(kc.leaf()); }

// A certificate valid for 90 days is due 30 days before it ends, since a third of its lifetime is
// also 30 days. One valid for 6 days is due 2 days before the end; with a flat 30 days it would be
// due from the moment it was issued. An expired certificate is due as well.
bool NeedsRenewal(const KeyedChain& kc) {
  const auto not_after = NotAfter(kc.leaf());
  const auto lifetime = not_after - NotBefore(kc.leaf());
  const auto before = std::min<Clock::duration>(kRenewBefore, lifetime / 3);
  return Clock::now() + before >= not_after;
}

std::string FormatTime(Clock::time_point t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", fmt::gmtime(Clock::to_time_t(t)));
}

std::string NameText(X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // `data` points into memory owned by the BIO, so the text is copied out before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string out = n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
  BIO_free(bio);
  return out;
}

// Reports on this one certificate: the PEM text in the result covers the leaf alone, without the
// rest of its chain.
Result<CertInfo> Describe(X509* cert) {
  CertInfo info;
  info.dns_names = DNSNames(cert);
  info.subject = NameText(X509_get_subject_name(cert));
  info.issuer = NameText(X509_get_issuer_name(cert));
  info.not_before = NotBefore(cert);
  info.not_after = NotAfter(cert);
  auto pem = CertToPEM(cert);
  if (!pem) return Fail(pem.error());
  info.pem = std::move(*pem);
  return info;
}

}  // namespace

// The state shared by the Manager, its worker thread and every SSL_CTX handed out.
struct ManagerCore {
  // Set by New, read-only afterwards.
  Options opts;
  bool autocert = false;
  // The domains chosen at start: those of automatic certificates, or the DNS names of the fixed
  // certificate found then.
  std::vector<std::string> domains;
  std::shared_ptr<httpclient::Client> http;  // to the ACME authority; only with autocert

  // What became of the attempts for one domain. `done` only grows, which lets Manager::Obtain wait
  // for a particular attempt to finish; `last` is the result of the newest one.
  struct Outcome {
    std::uint64_t done = 0;  // finished attempts
    Status last;
    // Before this moment neither Want nor the periodic renewal check queues the domain. The
    // default value lies at the clock's epoch, so a domain without a failure is not held back.
    std::chrono::steady_clock::time_point retry_at;
    std::chrono::seconds backoff{0};
  };

  mutable std::mutex mu;  // guards the members below; never held across I/O
  // The worker waits here for work, and callers of Manager::Obtain wait for results. Both kinds of
  // waiter share the variable, so wake-ups use notify_all. The `_any` variant is the one whose
  // waits accept a stop token.
  std::condition_variable_any cv;
  // The fixed certificate, loaded at start or installed since, and its DNS names. Replaced
  // whole, so a handshake keeps the chain it took even while another is installed.
  SharedChain fixed;
  std::vector<std::string> fixed_domains;
  std::map<std::string, SharedChain> certs;       // automatic certificates by domain
  std::map<std::string, SharedChain> challenges;  // TLS-ALPN-01 certificates being validated
  // A set, so many handshakes asking for the same domain lead to one entry.
  std::set<std::string> wanted;                   // domains the worker should obtain
  std::string in_progress;                        // domain the worker is obtaining now
  std::map<std::string, Outcome> outcomes;
  bool stopped = false;  // the worker has ended

  SharedChain Fixed() const {
    std::lock_guard lock(mu);
    return fixed;
  }

  // Reads `domains` without the lock, which works because the list no longer changes once New has
  // returned. A certificate installed later updates `fixed_domains` instead.
  bool Serves(const std::string& name) const {
    return std::find(domains.begin(), domains.end(), name) != domains.end();
  }

  // Returns a shared pointer rather than a reference, so the caller's chain survives a renewal
  // that replaces the map entry after the lock is released.
  SharedChain Cert(const std::string& name) const {
    std::lock_guard lock(mu);
    auto it = certs.find(name);
    return it == certs.end() ? nullptr : it->second;
  }

  // Asks the worker for a certificate, unless it is busy with it or it failed moments ago.
  void Want(const std::string& name) {
    std::lock_guard lock(mu);
    // Once the worker has ended nobody would empty `wanted`, so requests are dropped. This can
    // happen because an SSL_CTX keeps the core alive after its Manager is gone.
    if (stopped || in_progress == name || wanted.contains(name)) return;
    if (std::chrono::steady_clock::now() < outcomes[name].retry_at) return;
    wanted.insert(name);
    cv.notify_all();
  }

  std::string CachePath(const std::string& name) const { return opts.cache_dir + "/" + name; }
};

namespace {

// ---- handshake callbacks ---------------------------------------------------------------------

// What the ClientHello of one connection asked for; kept in the SSL's ex data.
struct Hello {
  std::string name;  // server name, lower-cased; the first served domain when absent
  bool offers_acme = false;
  SharedChain challenge;  // set when this is a TLS-ALPN-01 validation we can answer
};

// Owned by the SSL_CTX through its ex data. The shared pointer keeps the core alive for as long as
// the context exists, so callbacks can run even after the Manager is destroyed.
struct CtxData {
  std::shared_ptr<ManagerCore> core;
  bool listener = false;  // offers ALPN http/1.1 and acme-tls/1
};

// OpenSSL calls this when a context is freed, also for contexts of the process that never stored a
// CtxData. `ptr` is then null, which delete accepts. FreeHello works the same way for connections.
void FreeCtxData(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<CtxData*>(ptr);
}
void FreeHello(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<Hello*>(ptr);
}

// An ex data index is registered once per process and must be the same for storing and reading.
// The function-local static gives that, including when the first calls come from several threads
// at once.
int CtxIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeCtxData);
  return index;
}
int HelloIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeHello);
  return index;
}

CtxData* GetCtxData(SSL* ssl) {
  return static_cast<CtxData*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CtxIndex()));
}

std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The host_name of a server_name extension (RFC 6066 section 3), or "" if malformed.
std::string ParseServerName(const unsigned char* p, std::size_t len) {
  // The extension starts with a two-byte list length that must cover exactly the rest. For the
  // name "a.b" the bytes are 00 06, 00, 00 03 and the three letters: len is 8 and the list length
  // 6. The loop reads type 0 at index 2 and length 3 at index 3, and the name then ends exactly at
  // 5 + 3 = 8.
  if (len < 2 || U16(p) != len - 2) return "";
  std::size_t i = 2;
  while (i + 3 <= len) {
    const unsigned type = p[i];
    const std::size_t n = U16(p + i + 1);
    i += 3;
    // Checked before the bytes are touched, as the length comes from the client and could point
    // past the extension.
    if (i + n > len) return "";
    if (type == 0) {
      std::string name(reinterpret_cast<const char*>(p + i), n);
      if (name.empty() || name.size() > 253) return "";
      for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok) return "";
      }
      // "Example.COM." becomes "example.com", the form in which domains are stored, so the later
      // lookups can compare exactly.
      if (name.back() == '.') name.pop_back();
      return strings::Lower(name);
    }
    i += n;
  }
  return "";
}

// Calls `fn(protocol)` for each protocol of an ALPN list; stops early when `fn` returns true.
template <typename Fn>
bool ForEachProtocol(const unsigned char* p, std::size_t len, Fn fn) {
  std::size_t i = 0;
  while (i < len) {
    const std::size_t n = p[i];
    // Each entry is a length byte followed by that many characters. For "h2" and "http/1.1" the
    // list has 12 bytes: the first entry starts at 0, the second at 3 and ends at 3 + 1 + 8 = 12.
    // An empty entry or one running past the end stops the walk, with earlier entries already seen
    // by `fn`.
    if (n == 0 || i + 1 + n > len) return false;
    // The second argument points at the length byte, which OnALPN needs to hand the entry back to
    // OpenSSL.
    if (fn(std::string_view(reinterpret_cast<const char*>(p + i + 1), n), p + i)) return true;
    i += 1 + n;
  }
  return false;
}

// Runs before the other handshake callbacks and works on the raw extensions, so the server name
// and the ALPN offer are both known by the time a certificate has to be chosen. Malformed
// extensions do not end the handshake here; they count as absent.
int OnClientHello(SSL* ssl, int*, void*) {
  CtxData* cd = GetCtxData(ssl);
  if (cd == nullptr) return SSL_CLIENT_HELLO_ERROR;
  ManagerCore& core = *cd->core;
  auto hello = std::make_unique<Hello>();
  const unsigned char* p = nullptr;
  std::size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1) {
    hello->name = ParseServerName(p, len);
  }
  // Applies only when no usable name was sent. A valid name that is not served is kept, and OnCert
  // refuses it unless a fixed certificate is there to answer.
  if (hello->name.empty() && !core.domains.empty()) hello->name = core.domains.front();
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p,
                                &len) == 1 &&
      len >= 2 && U16(p) == len - 2) {
    hello->offers_acme = ForEachProtocol(
        p + 2, len - 2, [](std::string_view proto, auto) { return proto == kACMETLSProtocol; });
  }
  // Contexts from TLSConfig skip this lookup, so they answer with their ordinary certificate.
  // Copying the shared pointer keeps the challenge certificate alive for this handshake even if
  // the remove hook erases the entry meanwhile.
  if (cd->listener && hello->offers_acme) {
    std::lock_guard lock(core.mu);
    auto it = core.challenges.find(hello->name);
    if (it != core.challenges.end()) hello->challenge = it->second;
  }
  // A HelloRetryRequest brings a second ClientHello; the newer one wins.
  delete static_cast<Hello*>(SSL_get_ex_data(ssl, HelloIndex()));
  // From here the connection owns the record, and FreeHello deletes it together with the SSL.
  SSL_set_ex_data(ssl, HelloIndex(), hello.release());
  return SSL_CLIENT_HELLO_SUCCESS;
}

bool UseChain(SSL* ssl, const KeyedChain& kc) {
  // The certificate goes in before the key: OpenSSL checks a new key against the certificate
  // already set, so with the order reversed a key could be rejected for not matching the previous
  // certificate.
  if (SSL_use_certificate(ssl, kc.leaf()) != 1 || SSL_use_PrivateKey(ssl, kc.key.get()) != 1) {
    return false;
  }
  // Drops intermediates left by an earlier call on the same connection, which would otherwise be
  // sent twice. The loop starts at 1 because the leaf is already set, and add1 takes a reference
  // of its own, leaving `kc` untouched.
  SSL_clear_chain_certs(ssl);
  for (std::size_t i = 1; i < kc.chain.size(); ++i) {
    if (SSL_add1_chain_cert(ssl, kc.chain[i].get()) != 1) return false;
  }
  return true;
}

// Picks the certificate of the handshake. Never blocks on the network: a missing or ageing
// automatic certificate is handed to the worker and this handshake uses what there is.
int OnCert(SSL* ssl, void*) {
  CtxData* cd = GetCtxData(ssl);
  if (cd == nullptr) return 0;
  ManagerCore& core = *cd->core;
  const auto* hello = static_cast<const Hello*>(SSL_get_ex_data(ssl, HelloIndex()));
  // The order of these tests is the order of precedence. A pending challenge comes first, even
  // before a fixed certificate, because the validator accepts only the challenge certificate.
  // Returning 0 ends the handshake with an alert.
  if (hello != nullptr && hello->challenge) return UseChain(ssl, *hello->challenge) ? 1 : 0;
  if (SharedChain fixed = core.Fixed()) return UseChain(ssl, *fixed) ? 1 : 0;
  if (!core.autocert || hello == nullptr || !core.Serves(hello->name)) return 0;
  SharedChain cert = core.Cert(hello->name);
  // A certificate that is due but not yet expired is still served below while the worker replaces
  // it. With none, or an expired one, this handshake fails, and a later one succeeds once the
  // worker is done.
  if (!cert || NeedsRenewal(*cert)) core.Want(hello->name);
  if (!cert || !Usable(*cert)) return 0;
  return UseChain(ssl, *cert) ? 1 : 0;
}

int OnALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned int inlen, void*) {
  const auto* hello = static_cast<const Hello*>(SSL_get_ex_data(ssl, HelloIndex()));
  const bool challenge = hello != nullptr && hello->challenge != nullptr;
  // Follows the choice made in OnClientHello, so the protocol and the certificate agree. A client
  // offering acme-tls/1 for a name without a pending challenge gets http/1.1 if it offered that
  // too, and otherwise no protocol at all; NOACK lets the handshake go on without one.
  const std::string_view want = challenge ? kACMETLSProtocol : std::string_view("http/1.1");
  const bool found =
      ForEachProtocol(in, inlen, [&](std::string_view proto, const unsigned char* at) {
        if (proto != want) return false;
        *out = at + 1;
        *outlen = at[0];
        return true;
      });
  return found ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

Result<SslCtxPtr> MakeContext(const std::shared_ptr<ManagerCore>& core, int min_version,
                              const std::vector<std::uint16_t>& suites, bool listener) {
  // With automatic certificates a context may be made before the first one has arrived, since
  // OnCert looks it up anew in each handshake. Without them, and with no fixed certificate yet, no
  // handshake could succeed.
  if (!core->autocert && !core->Fixed()) return Fail("no certificate is available");
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail("SSL_CTX_new: {}", OpenSSLErrors());
  if (auto s = ApplyServerPolicy(ctx.get(), min_version, suites); !s) return Fail(s.error());
  if (SSL_CTX_set_ex_data(ctx.get(), CtxIndex(), new CtxData{core, listener}) != 1) {
    return Fail("SSL_CTX_set_ex_data: {}", OpenSSLErrors());
  }
  SSL_CTX_set_client_hello_cb(ctx.get(), OnClientHello, nullptr);
  SSL_CTX_set_cert_cb(ctx.get(), OnCert, nullptr);
  if (listener) SSL_CTX_set_alpn_select_cb(ctx.get(), OnALPN, nullptr);
  return ctx;
}

// ---- automatic certificates -----------------------------------------------------------------

Result<PkeyPtr> AccountKey(const ManagerCore& core) {
  // Without a cache directory the key lives only as long as the AcmeClient it is made for, so a
  // new client means a new account key.
  if (core.opts.cache_dir.empty()) return GenerateECKey();
  const std::string path = core.opts.cache_dir + "/" + kAccountKeyFile;
  // A file that exists but cannot be read or parsed is an error. Generating a new key instead
  // would overwrite the old one and lose the account that belongs to it.
  if (DestExists(path)) {
    auto pem = ReadFile(path);
    if (!pem) return Fail(pem.error().Wrap("failed in reading ACME account key"));
    auto key = ParseKeyPEM(*pem);
    if (!key || EVP_PKEY_is_a(key->get(), "EC") != 1) {
      return Fail("failed in reading ACME account key: {} is not a P-256 key", path);
    }
    return key;
  }
  auto key = GenerateECKey();
  if (!key) return key;
  auto pem = KeyToPEM(key->get());
  if (!pem) return Fail(pem.error());
  if (auto s = WriteFileAtomic(path, *pem, 0600); !s) {
    return Fail(s.error().Wrap("failed in saving ACME account key"));
  }
  return key;
}

// Runs on the worker thread and must be called without `mu`, which the hooks and the final step
// lock themselves. `client` belongs to WorkerLoop and is reused from one domain to the next until
// an attempt fails.
Status Issue(ManagerCore& core, std::unique_ptr<AcmeClient>& client, const std::string& domain,
             std::stop_token stop) {
  if (!client) {
    auto key = AccountKey(core);
    if (!key) return Fail(key.error());
    client =
        std::make_unique<AcmeClient>(core.opts.acme_directory, core.http, std::move(*key), stop);
  }
  ChallengeHooks hooks;
  // Publishes the certificate where OnClientHello looks for it. The hook only borrows `cert`, so
  // Share takes references that last until the remove hook erases the entry.
  hooks.present = [&core](const std::string& name, const KeyedChain& cert) {
    std::lock_guard lock(core.mu);
    core.challenges[name] = Share(cert);
  };
  hooks.remove = [&core](const std::string& name) {
    std::lock_guard lock(core.mu);
    core.challenges.erase(name);
  };
  logger::Info("[CERT] Requesting certificate for {} from {}", domain, core.opts.acme_directory);
  auto kc = client->Obtain(domain, hooks);
  if (!kc) {
    // Start the next attempt afresh: directory, account and nonce may all be stale.
    client.reset();
    return Fail(kc.error());
  }
  if (!core.opts.cache_dir.empty()) {
    auto pem = KeyedChainToPEM(*kc);
    Status saved =
        pem ? WriteFileAtomic(core.CachePath(domain), *pem, 0600) : Status(Fail(pem.error()));
    // A failed write costs only the copy on disk: the new certificate is still served from memory,
    // but a restart would have to obtain it again.
    if (!saved) {
      logger::Warn("[CERT] Failed in caching certificate of {}: {}", domain, saved.error());
    }
  }
  logger::Info("[CERT] Obtained certificate for {}, valid until {}", domain,
               FormatTime(NotAfter(kc->leaf())));
  std::lock_guard lock(core.mu);
  core.certs[domain] = Share(*kc);
  return Ok();
}

void WorkerLoop(std::shared_ptr<ManagerCore> core, std::stop_token stop) {
  std::unique_ptr<AcmeClient> client;
  // Due at once, so certificates loaded from the cache are checked for renewal in the first round.
  auto next_check = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    std::vector<std::string> todo;
    {
      std::unique_lock lock(core->mu);
      // Wakes for a queued domain, for the next check or for a stop request, whichever comes
      // first. The stop token makes request_stop end the wait without a separate notification.
      core->cv.wait_until(lock, stop, next_check, [&] { return !core->wanted.empty(); });
      if (stop.stop_requested()) break;
      const auto now = std::chrono::steady_clock::now();
      // A fixed certificate installed at run time is served instead; nothing is renewed.
      if (now >= next_check && !core->fixed) {
        // Looks only at domains that already have a certificate. One without any is queued by a
        // handshake, by Prefetch or by Obtain.
        for (const auto& [name, cert] : core->certs) {
          if (NeedsRenewal(*cert) && now >= core->outcomes[name].retry_at) {
            core->wanted.insert(name);
          }
        }
        next_check = now + kRenewCheckEvery;
      }
      // Takes the whole queue so that the lock can be released during the slow network work.
      // Domains queued meanwhile stay in `wanted` for the next round.
      todo.assign(core->wanted.begin(), core->wanted.end());
      core->wanted.clear();
    }
    for (const auto& name : todo) {
      if (stop.stop_requested()) break;
      {
        std::lock_guard lock(core->mu);
        core->in_progress = name;
      }
      Status s = Issue(*core, client, name, stop);
      if (!s) logger::Error("[CERT] Failed in obtaining certificate for {}: {}", name, s.error());
      std::lock_guard lock(core->mu);
      // Clearing `in_progress` and raising `done` happen under one lock. Manager::Obtain reads
      // both to decide which attempt to wait for and would miscount if it saw one change without
      // the other.
      core->in_progress.clear();
      auto& o = core->outcomes[name];
      ++o.done;
      o.last = s;
      if (s) {
        o.backoff = std::chrono::seconds(0);
      } else {
        // The first failure gives 0 * 2 = 0, raised to 30 seconds. Further failures in a row give
        // 60, 120, 240, 480, 960 and 1920 seconds; the next doubling, 3840, is cut to 3600. A
        // success starts the series over.
        o.backoff = std::clamp<std::chrono::seconds>(o.backoff * 2, kMinBackoff, kMaxBackoff);
        o.retry_at = std::chrono::steady_clock::now() + o.backoff;
      }
      core->cv.notify_all();
    }
  }
  std::lock_guard lock(core->mu);
  // Releases callers of Manager::Obtain whose domain was still queued; they return "ABORTED".
  core->stopped = true;
  core->cv.notify_all();
}

// Called by New before the worker starts and before any context exists, so it fills `certs`
// without the lock. A bad file is not fatal: the domain simply starts without a certificate, as if
// nothing had been cached.
void LoadCache(ManagerCore& core) {
  if (core.opts.cache_dir.empty()) return;
  for (const auto& name : core.domains) {
    const std::string path = core.CachePath(name);
    if (!DestExists(path)) continue;
    auto pem = ReadFile(path);
    auto kc = pem ? ParseKeyedChain(*pem) : Result<KeyedChain>(Fail(pem.error()));
    if (kc && X509_check_host(kc->leaf(), name.c_str(), name.size(), 0, nullptr) != 1) {
      kc = Fail("the certificate does not cover the domain");
    }
    if (!kc) {
      logger::Warn("[CERT] Ignoring cached certificate {}: {}", path, kc.error());
      continue;
    }
    // An expired certificate is left out, while one that is merely due for renewal is loaded and
    // served until the worker's first round replaces it.
    if (!Usable(*kc)) continue;
    logger::Info("[CERT] Using cached certificate for {}, valid until {}", name,
                 FormatTime(NotAfter(kc->leaf())));
    core.certs[name] = Share(*kc);
  }
}

// A chain (leaf first) and its key; the key must belong to the leaf.
Result<SharedChain> BuildFixed(std::string_view cert_pem, std::string_view key_pem) {
  auto chain = ParseCertsPEM(cert_pem);
  if (!chain) return Fail(chain.error());
  auto key = ParseKeyPEM(key_pem);
  if (!key) return Fail(key.error());
  auto kc = std::make_shared<KeyedChain>();
  kc->key = std::move(*key);
  kc->chain = std::move(*chain);
  if (X509_check_private_key(kc->leaf(), kc->key.get()) != 1) {
    // The failed comparison leaves entries in this thread's OpenSSL error queue, which would
    // otherwise turn up in the text of a later, unrelated error.
    ERR_clear_error();
    return Fail("private key does not match public key");
  }
  return kc;
}

Result<SharedChain> LoadFixed(const std::string& cert_file, const std::string& key_file) {
  auto cert_pem = ReadFile(cert_file);
  if (!cert_pem) return Fail(cert_pem.error());
  auto key_pem = ReadFile(key_file);
  if (!key_pem) return Fail(key_pem.error());
  return BuildFixed(*cert_pem, *key_pem);
}

std::vector<std::string> LowerDNSNames(X509* cert) {
  std::vector<std::string> names = DNSNames(cert);
  for (auto& d : names) d = strings::Lower(d);
  return names;
}

// "host:port", ":port" or "[v6]:port" into a bound, listening socket.
Result<int> ListenTCP(const std::string& address) {
  // The last colon separates the port, so IPv6 colons stay in the host: "[::1]:443" gives "[::1]"
  // and "443", and the brackets are then removed for getaddrinfo.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return Fail("invalid listen address: {}", address);
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // An empty host, as in ":443", is passed as null, which together with AI_PASSIVE means the
  // wildcard address.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail("invalid listen address {}: {}", address, gai_strerror(rc));
  std::string last = "no address";
  // Tries the addresses in the order the resolver gave them and keeps the first that can be bound
  // and listened on. The caller owns the returned descriptor.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 64) == 0) {
      freeaddrinfo(res);
      return fd;
    }
    // Read before close, which may change errno.
    last = std::strerror(errno);
    ::close(fd);
  }
  freeaddrinfo(res);
  return Fail("failed in listening on {}: {}", address, last);
}

}  // namespace

// ---- options ----------------------------------------------------------------------------------

Option WithCertDomain(std::vector<std::string> domains) {
  return [domains = std::move(domains)](Options& o) {
    for (const auto& d : domains) {
      // Unsuitable names are skipped without an error. The remaining ones keep their order, which
      // matters because the first is used for clients that send no server name. "A.example" and
      // "a.example" count as one domain.
      if (!CacheableName(d)) continue;
      std::string name = strings::Lower(d);
      if (std::find(o.cert_domains.begin(), o.cert_domains.end(), name) == o.cert_domains.end()) {
        o.cert_domains.push_back(std::move(name));
      }
    }
  };
}

Option WithDirCache(std::string dir) {
  return [dir = std::move(dir)](Options& o) { o.cache_dir = dir; };
}

Option WithSSLFile(std::string cert_file, std::string key_file) {
  return [cert_file = std::move(cert_file), key_file = std::move(key_file)](Options& o) {
    o.ssl_cert_file = cert_file;
    o.ssl_key_file = key_file;
  };
}

Option WithACMEDirectory(std::string url) {
  return [url = std::move(url)](Options& o) { o.acme_directory = url; };
}

Option WithACMERootCA(std::string pem_file) {
  return [pem_file = std::move(pem_file)](Options& o) { o.acme_root_ca = pem_file; };
}

// ---- Manager ----------------------------------------------------------------------------------

Result<std::shared_ptr<Manager>> Manager::New(const std::vector<Option>& options) {
  auto core = std::make_shared<ManagerCore>();
  for (const auto& apply : options) apply(core->opts);
  Options& o = core->opts;
  // An explicit option wins over the environment variable, which wins over the built-in production
  // directory. An empty variable counts as unset.
  if (o.acme_directory.empty()) {
    const char* env = std::getenv(kEnvACMEDirectory);
    o.acme_directory = env != nullptr && *env != '\0' ? env : std::string(kACMEProductionDirectory);
  }
  if (o.acme_root_ca.empty()) {
    const char* env = std::getenv(kEnvACMERootCA);
    if (env != nullptr) o.acme_root_ca = env;
  }
  core->domains = o.cert_domains;

  // If either file is missing, the manager falls back to automatic certificates when domains were
  // given. With neither, it still starts, and InstallFixed can supply a certificate later. Files
  // that exist but do not load make New fail instead.
  const bool both_files = !o.ssl_cert_file.empty() && !o.ssl_key_file.empty() &&
                          DestExists(o.ssl_cert_file) && DestExists(o.ssl_key_file);
  if (both_files) {
    auto fixed = LoadFixed(o.ssl_cert_file, o.ssl_key_file);
    if (!fixed) return Fail(fixed.error().Wrap("failed in initializing ssl certificate"));
    core->domains = LowerDNSNames((*fixed)->leaf());
    core->fixed = std::move(*fixed);
    core->fixed_domains = core->domains;
  } else if (!core->domains.empty()) {
    if (!o.cache_dir.empty()) {
      if (auto s = CreateDirIfNotExist(o.cache_dir, 0700); !s) {
        return Fail("failed in creating autocert cache directory: {}, {}", o.cache_dir, s.error());
      }
    }
    if (o.acme_directory.rfind("https://", 0) != 0) {
      return Fail("invalid ACME directory URL: {}", o.acme_directory);
    }
    std::string roots;
    if (!o.acme_root_ca.empty()) {
      auto pem = ReadFile(o.acme_root_ca);
      if (!pem) return Fail(pem.error().Wrap("failed in reading ACME root CA file"));
      roots = std::move(*pem);
    }
    auto http = NewACMEHttpClient(std::move(roots));
    if (!http) {
      return Fail(http.error().Wrap(o.acme_root_ca).Wrap("failed in reading ACME root CA file"));
    }
    core->http = std::move(*http);
    core->autocert = true;
    LoadCache(*core);
  }

  std::shared_ptr<Manager> m(new Manager());
  m->core_ = core;
  if (core->autocert) {
    // The thread holds the core rather than the Manager, and starts last, when the options, the
    // HTTP client and the cached certificates are all in place.
    m->worker_ = std::jthread([core](std::stop_token stop) { WorkerLoop(core, stop); });
  }
  return m;
}

Manager::~Manager() {
  if (worker_.joinable()) {
    // The stop request wakes an idle worker at once; if an attempt is running, join waits until it
    // returns.
    worker_.request_stop();
    worker_.join();
  }
}

bool Manager::IsAutocert() const { return core_->autocert; }
bool Manager::HasFixedCert() const { return core_->Fixed() != nullptr; }
std::vector<std::string> Manager::CertDomains() const {
  std::lock_guard lock(core_->mu);
  // With a fixed certificate these are the names it carries, which may differ from the configured
  // domains.
  return core_->fixed ? core_->fixed_domains : core_->domains;
}
std::string Manager::SSLCertFile() const { return core_->opts.ssl_cert_file; }
std::string Manager::SSLKeyFile() const { return core_->opts.ssl_key_file; }
std::string Manager::CacheDir() const { return core_->opts.cache_dir; }
std::string Manager::ACMEDirectory() const { return core_->opts.acme_directory; }

Result<SslCtxPtr> Manager::TLSConfig(int min_version,
                                     const std::vector<std::uint16_t>& cipher_suites) const {
  return MakeContext(core_, min_version, cipher_suites, false);
}

Result<SslCtxPtr> Manager::ListenerTLSConfig() const { return MakeContext(core_, 0, {}, true); }

bool Manager::IsChallengeHandshake(const SSL* ssl) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  // `proto` is null when no protocol was negotiated, and its bytes are not zero-terminated, so the
  // length has to be used.
  return proto != nullptr &&
         std::string_view(reinterpret_cast<const char*>(proto), len) == kACMETLSProtocol;
}

// Looks at the fixed certificate first, whatever domain was asked for, then in memory, then in the
// cache directory. An empty optional means there is no certificate, while a failure means that one
// exists but could not be read or described.
Result<std::optional<CertInfo>> Manager::Certificate(const std::string& domain) const {
  if (SharedChain fixed = core_->Fixed()) {
    auto info = Describe(fixed->leaf());
    if (!info) return Fail(info.error());
    return std::optional<CertInfo>(std::move(*info));
  }
  if (!core_->autocert) return std::optional<CertInfo>();
  const std::string name = strings::Lower(domain);
  if (!CacheableName(name)) return std::optional<CertInfo>();
  X509Ptr leaf;
  if (SharedChain cert = core_->Cert(name)) {
    // `cert` goes out of scope before Describe runs, so the leaf gets its own reference.
    leaf = RefCert(cert->leaf());
  } else if (!core_->opts.cache_dir.empty() && DestExists(core_->CachePath(name))) {
    auto pem = ReadFile(core_->CachePath(name));
    if (!pem) return Fail(pem.error());
    auto certs = ParseCertsPEM(*pem);
    if (!certs) return Fail(certs.error());
    leaf = std::move(certs->front());
  } else {
    return std::optional<CertInfo>();
  }
  auto info = Describe(leaf.get());
  if (!info) return Fail(info.error());
  return std::optional<CertInfo>(std::move(*info));
}

Status Manager::InstallFixed(std::string_view cert_pem, std::string_view key_pem) {
  const Options& o = core_->opts;
  if (o.ssl_cert_file.empty() || o.ssl_key_file.empty()) {
    return Fail("no certificate files are configured");
  }
  // Both texts are parsed here only to tell the caller which of them is bad. BuildFixed parses
  // them again, and what is left for it to reject is a key that does not belong to the leaf.
  if (!ParseCertsPEM(cert_pem)) return Fail(std::string(kInvalidCertificate));
  if (!ParseKeyPEM(key_pem)) return Fail(std::string(kInvalidPrivateKey));
  auto kc = BuildFixed(cert_pem, key_pem);
  if (!kc) return Fail(std::string(kCertKeyMismatch));
  X509* leaf = (*kc)->leaf();
  if (Clock::now() >= NotAfter(leaf)) return Fail(std::string(kCertExpired));

  // Written back from what was parsed: the certificate file holds certificates alone, even when
  // the text given for it carried a key as well, and the key file the key alone.
  std::string chain_pem;
  for (const auto& c : (*kc)->chain) {
    auto pem = CertToPEM(c.get());
    if (!pem) return Fail(pem.error());
    chain_pem += *pem;
  }
  auto private_pem = KeyToPEM((*kc)->key.get());
  if (!private_pem) return Fail(private_pem.error());
  // The key first: a crash between the two renames leaves a new key beside the old
  // certificate, which the next start refuses loudly rather than serving a stale pair.
  const FileContent files[] = {{o.ssl_key_file, *private_pem, 0600},
                               {o.ssl_cert_file, chain_pem, 0644}};
  // The files are written before the served certificate changes, so if saving fails, handshakes go
  // on with the previous one.
  if (auto st = WriteFilesAtomic(files); !st) {
    return Fail(st.error().Wrap("failed in saving certificate"));
  }
  std::vector<std::string> names = LowerDNSNames(leaf);
  logger::Info("[CERT] Installed certificate for {}, valid until {}", strings::Join(names, ", "),
               FormatTime(NotAfter(leaf)));
  std::lock_guard lock(core_->mu);
  // Contexts already handed out use the new chain from their next handshake on, because OnCert
  // asks the core each time.
  core_->fixed = std::move(*kc);
  core_->fixed_domains = std::move(names);
  return Ok();
}

// Only queues the domains and returns without waiting. Want still applies, so a domain that failed
// recently is left alone until its pause is over.
void Manager::Prefetch() {
  if (!core_->autocert) return;
  for (const auto& name : core_->domains) {
    SharedChain cert = core_->Cert(name);
    if (!cert || NeedsRenewal(*cert)) core_->Want(name);
  }
}

// Blocks until an attempt for the domain has finished. Unlike Want it queues the domain even
// during the pause after a failure. With a fixed certificate, or an automatic one not yet due for
// renewal, it returns at once.
Status Manager::Obtain(const std::string& domain) {
  if (core_->Fixed()) return Ok();
  if (!core_->autocert) return Fail("automatic certificates are not enabled");
  const std::string name = strings::Lower(domain);
  if (!core_->Serves(name)) return Fail("domain {} is not served by this manager", domain);
  std::unique_lock lock(core_->mu);
  if (auto it = core_->certs.find(name); it != core_->certs.end() && !NeedsRenewal(*it->second)) {
    return Ok();
  }
  // The reference stays valid through the wait: other insertions into a std::map do not move its
  // elements, and no entry of `outcomes` is erased.
  auto& outcome = core_->outcomes[name];
  // An attempt already running may have started before the caller made the authority
  // reachable; only an attempt that starts from now on answers this call.
  const std::uint64_t target = outcome.done + (core_->in_progress == name ? 2 : 1);
  core_->wanted.insert(name);
  core_->cv.notify_all();
  core_->cv.wait(lock, [&] { return outcome.done >= target || core_->stopped; });
  if (outcome.done < target) return Fail("ABORTED");
  return outcome.last;
}

Result<std::unique_ptr<ChallengeListener>> Manager::ServeChallenges(const std::string& address) {
  // The context comes first because it can fail without leaving a socket to clean up. Once the
  // descriptor is stored in the listener, its destructor closes it.
  auto ctx = ListenerTLSConfig();
  if (!ctx) return Fail(ctx.error());
  auto fd = ListenTCP(address);
  if (!fd) return Fail(fd.error());
  std::unique_ptr<ChallengeListener> l(new ChallengeListener());
  l->fd_ = *fd;
  l->ctx_ = std::move(*ctx);
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  // Asks the socket for its port, since an address with port 0 lets the system choose one.
  if (::getsockname(l->fd_, reinterpret_cast<sockaddr*>(&ss), &sl) == 0) {
    l->port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ChallengeListener* raw = l.get();
  // Started last, because Run uses `fd_` and `ctx_` straight away. The plain pointer stays valid,
  // as the destructor joins the thread before the object goes away.
  l->thread_ = std::jthread([raw](std::stop_token stop) { raw->Run(stop); });
  return l;
}

// ---- ChallengeListener ------------------------------------------------------------------------

ChallengeListener::~ChallengeListener() {
  // The thread has to end before the descriptor is closed, or it could poll a number that the
  // system has already given to another file.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

// Hands the listening socket to the caller, who must close it. The thread is joined first, so no
// connection is accepted here after the call. The stored -1 keeps the destructor from closing the
// socket, and a second call returns -1.
int ChallengeListener::Release() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  return std::exchange(fd_, -1);
}

void ChallengeListener::Run(std::stop_token stop) {
  // A peer that resets during the handshake would raise SIGPIPE on write. Blocking it in this
  // thread keeps the process alive without touching the program's signal dispositions.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (!stop.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    // The 200 ms limit is how long an idle listener may take to notice a stop request.
    if (::poll(&p, 1, 200) <= 0) continue;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Connections are handled one after another, so a silent peer would hold up all the others.
    // Any single read or write gives up after 5 seconds.
    timeval tv{5, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_.get());
    if (ssl != nullptr) {
      SSL_set_fd(ssl, conn);
      // The handshake is all a validation needs: the certificate and protocol chosen by the
      // callbacks are the answer, and no application data is read.
      if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    // Clears whatever a failed handshake left behind, so it cannot be mistaken for an error of the
    // next connection on this thread.
    ERR_clear_error();
    ::close(conn);
    const timespec zero{0, 0};
    // A blocked SIGPIPE stays pending, so it is collected here after each connection. The zero
    // timeout makes the call return at once when there is none.
    while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
    }
  }
}

}  // namespace korvid::sslcert
