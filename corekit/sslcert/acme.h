// An ACME client (RFC 8555) that obtains a certificate for one DNS name through the
// TLS-ALPN-01 challenge (RFC 8737).
//
// The client registers its account key on first use (terms of service accepted, no contact),
// places an order, answers every pending authorization by handing a challenge certificate to
// the caller's hooks (which must serve it on port 443 of the name, or wherever the authority
// validates), finalizes the order with a CSR for a fresh P-256 key and downloads the chain.
// Rejected nonces ("badNonce") are retried with the fresh nonce of the answer.
//
// An AcmeClient is not thread-safe: one thread at a time drives it (the certificate manager's
// worker does). It keeps the directory, the account URL and the last nonce between calls.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "corekit/error.h"
#include "corekit/httpclient/httpclient.h"
#include "corekit/sslcert/pki.h"

namespace korvid::sslcert {

struct ChallengeHooks {
  // Serve `cert` for `domain` to clients that offer ALPN "acme-tls/1".
  std::function<void(const std::string& domain, const KeyedChain& cert)> present;
  // Stop serving the challenge certificate of `domain`.
  std::function<void(const std::string& domain)> remove;
};

// The HTTPS client for an ACME authority: https only, small answers, the system's trust store
// plus the certificates of `extra_roots_pem` (a private or test authority) when not empty.
// Fails only on a damaged `extra_roots_pem`.
Result<std::shared_ptr<httpclient::Client>> NewACMEHttpClient(std::string extra_roots_pem);

class AcmeClient {
 public:
  // `http` comes from NewACMEHttpClient. `account_key` must be a P-256 key. `stop` aborts
  // transfers and waits.
  AcmeClient(std::string directory_url, std::shared_ptr<httpclient::Client> http,
             PkeyPtr account_key, std::stop_token stop);

  // A new certificate for `domain` with its key; the chain is checked to cover the name.
  Result<KeyedChain> Obtain(const std::string& domain, const ChallengeHooks& hooks);

  // How long to wait for an authorization or an order to leave its pending states.
  void set_poll_timeout(std::chrono::seconds t) { poll_timeout_ = t; }

 private:
  struct Directory {
    std::string new_nonce, new_account, new_order;
  };

  Status LoadDirectory();
  Status Register();
  Result<std::string> TakeNonce();
  // A JWS POST; `payload` empty means POST-as-GET. `use_jwk` signs with the key itself instead
  // of the account URL (only for account creation). Problem documents become errors.
  Result<httpclient::Response> SignedPost(const std::string& url, const std::string& payload,
                                          bool use_jwk = false, const std::string& accept = "");
  Status Authorize(const std::string& authz_url, const ChallengeHooks& hooks);
  bool Sleep(std::chrono::milliseconds d);
  Result<httpclient::Response> Send(httpclient::Request request);

  std::string directory_url_;
  std::shared_ptr<httpclient::Client> http_;
  PkeyPtr account_key_;
  std::stop_token stop_;
  std::chrono::seconds poll_timeout_{120};

  bool have_directory_ = false;
  Directory dir_;
  std::string jwk_;
  std::string thumbprint_;
  std::string account_url_;
  std::string nonce_;
};

}  // namespace korvid::sslcert
