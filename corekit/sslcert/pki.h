// OpenSSL building blocks of the certificate manager: owning handles, PEM reading and writing,
// key generation, certificate signing requests, the TLS-ALPN-01 challenge certificate and the
// JSON Web Signatures of the ACME protocol.
//
// Every function is stateless and may be called from any thread; the handles are not shared
// between threads unless they are only read (OpenSSL keys and certificates are safe to use
// concurrently once built).
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"

namespace korvid::sslcert {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Takes another reference to a key or certificate that someone else owns.
PkeyPtr RefKey(EVP_PKEY* key);
X509Ptr RefCert(X509* cert);

// A private key with its certificate chain, leaf first. Immutable once built, so one instance is
// shared by every handshake that serves it.
struct KeyedChain {
  PkeyPtr key;
  std::vector<X509Ptr> chain;

  X509* leaf() const { return chain.empty() ? nullptr : chain.front().get(); }
};

// The text of the most recent OpenSSL errors, emptying the error queue of this thread.
std::string OpenSSLErrors();

// base64url without padding (RFC 4648 section 5), as JOSE writes it.
std::string Base64URL(std::string_view data);
std::string Sha256(std::string_view data);

// A new P-256 key.
Result<PkeyPtr> GenerateECKey();

// PEM of a private key (PKCS#8) and of a certificate.
Result<std::string> KeyToPEM(EVP_PKEY* key);
Result<std::string> CertToPEM(X509* cert);

// The first private key found in `pem`.
Result<PkeyPtr> ParseKeyPEM(std::string_view pem);
// Every certificate of `pem`, in order; "no certificate found" when there is none.
Result<std::vector<X509Ptr>> ParseCertsPEM(std::string_view pem);

// A key and a chain read from one PEM text that holds the key first and the chain after it
// (the layout of the certificate cache). The key must belong to the leaf.
Result<KeyedChain> ParseKeyedChain(std::string_view pem);
Result<std::string> KeyedChainToPEM(const KeyedChain& kc);

// The DNS names of a certificate's subjectAltName extension, in order.
std::vector<std::string> DNSNames(X509* cert);
std::chrono::system_clock::time_point NotBefore(X509* cert);
std::chrono::system_clock::time_point NotAfter(X509* cert);

// DER of a certificate signing request for `domain` (subject CN and one DNS name), signed by
// `key`.
Result<std::string> MakeCSR(EVP_PKEY* key, const std::string& domain);

// The self-signed certificate of an ACME TLS-ALPN-01 challenge (RFC 8737): one DNS name, and the
// critical acmeIdentifier extension holding SHA-256 of `key_authorization`.
Result<KeyedChain> MakeChallengeCert(const std::string& domain, std::string_view key_authorization);

// A self-signed certificate for tests and tools: `names` become DNS names (or IP addresses when
// they parse as one), valid from now for `valid_for`.
Result<KeyedChain> MakeSelfSigned(const std::vector<std::string>& names,
                                  std::chrono::seconds valid_for);

// The public JSON Web Key of an ES256 account key, in the canonical member order of RFC 7638,
// and its SHA-256 thumbprint (base64url).
Result<std::string> JWK(EVP_PKEY* key);
Result<std::string> JWKThumbprint(EVP_PKEY* key);

// A JWS in flattened JSON serialisation signed with ES256. `protected_json` and `payload` are
// the JSON texts to protect; an empty payload gives the empty string used by POST-as-GET.
Result<std::string> SignJWS(EVP_PKEY* key, std::string_view protected_json,
                            std::string_view payload);

}  // namespace korvid::sslcert
