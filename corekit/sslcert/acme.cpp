/*
 * Walks one order from the directory lookup to a checked certificate. Obtain runs the steps in a
 * fixed order: LoadDirectory fills in the endpoint URLs and key texts, Register stores the account
 * URL, Authorize proves control of the name, and the rest finalizes and polls. ACME requests pass
 * through SignedPost, which takes a nonce, signs, and keeps the nonce of the answer for the next
 * request. Calling a step early would leave it with an empty URL or account.
 */
#include "corekit/sslcert/acme.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "corekit/logger/logger.h"

namespace korvid::sslcert {

namespace {

using nlohmann::json;

// Counts repeats after the first try, so one request is posted at most nine times.
constexpr int kNonceRetries = 8;
constexpr char kJoseJSON[] = "application/jose+json";
// ACME answers are small; anything larger is refused rather than buffered.
constexpr std::size_t kMaxBody = 4 << 20;

// Malformed text yields a discarded value instead of an exception. Str reads that as a non-object
// and returns "", so callers need only one check for both bad JSON and a missing member.
json ParseJSON(const std::string& text) {
  return json::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::string Str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "urn:ietf:params:acme:error:<type>: <detail>" from a problem document, or the status.
std::string Problem(const httpclient::Response& r) {
  json j = ParseJSON(r.body);
  std::string type = Str(j, "type");
  std::string detail = Str(j, "detail");
  // An answer that is not a problem document, such as an HTML page from a proxy, leaves both
  // strings empty and is reported as, say, "status 502".
  if (type.empty() && detail.empty()) return fmt::format("status {}", r.status);
  return fmt::format("{}: {} (status {})", type, detail, r.status);
}

// Wait asked for by Retry-After (seconds form), kept between 1 and 10 seconds.
std::chrono::milliseconds RetryAfter(const httpclient::Response& r) {
  const std::string v = r.Header("retry-after");
  long s = 1;
  // The date form of the header fails the digit test and keeps the default of one second. At most
  // five digits reach stol, so the conversion cannot overflow.
  if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      v.size() < 6) {
    s = std::stol(v);
  }
  // "0" becomes 1 second, "7" stays 7 and "120" becomes 10, so a server can neither cause a busy
  // loop nor stall the polling.
  return std::chrono::seconds(std::clamp(s, 1L, 10L));
}

// Tokens are base64url text (RFC 8555 section 8.1); anything else is refused before it is used.
bool ValidToken(const std::string& t) {
  if (t.size() < 16 || t.size() > 256) return false;
  // The dot is not in this alphabet, so the first dot of "token.thumbprint" is always the
  // separator that Authorize puts there.
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

}  // namespace

Result<std::shared_ptr<httpclient::Client>> NewACMEHttpClient(std::string extra_roots_pem) {
  using namespace std::chrono_literals;
  auto client = httpclient::Client::New({
      .https_only = true,
      .connect_timeout = 15s,
      .timeout = 60s,
      .user_agent = "korvid-acme/1",
      .max_body = kMaxBody,
      .extra_roots_pem = std::move(extra_roots_pem),
  });
  if (!client) return Fail(client.error());
  return std::shared_ptr<httpclient::Client>(std::move(*client));
}

AcmeClient::AcmeClient(std::string directory_url, std::shared_ptr<httpclient::Client> http,
                       PkeyPtr account_key, std::stop_token stop)
    : directory_url_(std::move(directory_url)),
      http_(std::move(http)),
      account_key_(std::move(account_key)),
      stop_(stop) {}

Result<httpclient::Response> AcmeClient::Send(httpclient::Request request) {
  // The lambda holds its own copy of the token, which shares the stop state, so the request does
  // not refer back to this object.
  request.cancelled = [stop = stop_] { return stop.stop_requested(); };
  return http_->Do(request);
}

// Waits in slices of 50 ms so that a stop request is noticed soon after it is made. False means
// stopped, and callers turn that into "ABORTED". The steady clock keeps the wait unaffected by
// changes of the system time.
bool AcmeClient::Sleep(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (stop_.stop_requested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Catches a stop that arrived during the last slice, or before a wait of zero length.
  return !stop_.stop_requested();
}

Status AcmeClient::LoadDirectory() {
  if (have_directory_) return Ok();
  auto r = Send({.method = "GET", .url = directory_url_});
  if (!r) return Fail(r.error().Wrap("failed in reading ACME directory"));
  if (r->status != 200) {
    return Fail("failed in reading ACME directory: {} gave status {}", directory_url_, r->status);
  }
  json j = ParseJSON(r->body);
  dir_.new_nonce = Str(j, "newNonce");
  dir_.new_account = Str(j, "newAccount");
  dir_.new_order = Str(j, "newOrder");
  // Also the place where a body that is not JSON ends up, since all three members then read as
  // empty.
  if (dir_.new_nonce.empty() || dir_.new_account.empty() || dir_.new_order.empty()) {
    return Fail("failed in reading ACME directory: {} is not an ACME directory", directory_url_);
  }
  // Both texts depend only on the account key, so they are computed once here. Register sends the
  // JWK and Authorize puts the thumbprint into the key authorization.
  auto jwk = JWK(account_key_.get());
  if (!jwk) return Fail(jwk.error());
  auto thumb = JWKThumbprint(account_key_.get());
  if (!thumb) return Fail(thumb.error());
  jwk_ = *jwk;
  thumbprint_ = *thumb;
  // Set last, so a failure at any earlier step makes the next call load everything again.
  have_directory_ = true;
  return Ok();
}

Result<std::string> AcmeClient::TakeNonce() {
  // The exchange empties the stored value as it hands it out, because a server accepts a nonce
  // only once.
  if (!nonce_.empty()) return std::exchange(nonce_, std::string());
  auto r = Send({.method = "HEAD", .url = dir_.new_nonce});
  if (!r) return Fail(r.error().Wrap("failed in getting nonce"));
  std::string n = r->Header("replay-nonce");
  if (n.empty()) return Fail("failed in getting nonce: no Replay-Nonce (status {})", r->status);
  return n;
}

Result<httpclient::Response> AcmeClient::SignedPost(const std::string& url,
                                                    const std::string& payload, bool use_jwk,
                                                    const std::string& accept) {
  // Each pass builds and signs the request anew: the nonce sits in the protected header, which the
  // signature covers, so an old JWS cannot be sent again with a new nonce.
  for (int attempt = 0;; ++attempt) {
    auto nonce = TakeNonce();
    if (!nonce) return Fail(nonce.error());
    json prot = {{"alg", "ES256"}, {"nonce", *nonce}, {"url", url}};
    // Before registration there is no account URL, so the public key itself identifies the signer.
    // Later requests name the account by its URL and need Register to have succeeded.
    if (use_jwk) {
      prot["jwk"] = ParseJSON(jwk_);
    } else {
      prot["kid"] = account_url_;
    }
    auto jws = SignJWS(account_key_.get(), prot.dump(), payload);
    if (!jws) return Fail(jws.error());
    httpclient::Request post{
        .method = "POST", .url = url, .headers = {{"Content-Type", kJoseJSON}}};
    if (!accept.empty()) post.headers.emplace_back("Accept", accept);
    post.body = *jws;
    auto r = Send(std::move(post));
    if (!r) return Fail(r.error());
    // Stored before the status is looked at, since error answers carry a nonce too. The retry
    // below depends on it; without one, TakeNonce asks the server for another.
    if (std::string n = r->Header("replay-nonce"); !n.empty()) nonce_ = n;
    if (r->status >= 400) {
      json p = ParseJSON(r->body);
      if (Str(p, "type") == "urn:ietf:params:acme:error:badNonce" && attempt < kNonceRetries) {
        logger::Debug("[ACME] nonce rejected by {}, retrying", url);
        continue;
      }
      return Fail("ACME request to {} failed: {}", url, Problem(*r));
    }
    return r;
  }
}

Status AcmeClient::Register() {
  if (!account_url_.empty()) return Ok();
  // For a key that is already registered, the server answers with the existing account's URL, so
  // starting over with the same key is harmless.
  auto r = SignedPost(dir_.new_account, R"({"termsOfServiceAgreed":true})", true);
  if (!r) return Fail(r.error().Wrap("failed in registering ACME account"));
  account_url_ = r->Header("location");
  if (account_url_.empty()) return Fail("failed in registering ACME account: no account URL");
  return Ok();
}

Status AcmeClient::Authorize(const std::string& authz_url, const ChallengeHooks& hooks) {
  auto r = SignedPost(authz_url, "");
  if (!r) return Fail(r.error());
  json authz = ParseJSON(r->body);
  const std::string status = Str(authz, "status");
  // An authority may reuse an earlier validation of the name; then no challenge needs to be
  // served.
  if (status == "valid") return Ok();
  if (status != "pending") return Fail("authorization {} is {}", authz_url, status);
  // value() throws on anything but an object. A "pending" status can only have been read from an
  // object, so the call is reached with one.
  const std::string domain = Str(authz.value("identifier", json::object()), "value");
  std::string chal_url, token;
  if (auto it = authz.find("challenges"); it != authz.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (Str(c, "type") == "tls-alpn-01") {
        chal_url = Str(c, "url");
        token = Str(c, "token");
      }
    }
  }
  if (chal_url.empty()) return Fail("authorization for {} offers no tls-alpn-01 challenge", domain);
  if (!ValidToken(token)) return Fail("authorization for {} has an invalid token", domain);

  auto cert = MakeChallengeCert(domain, token + "." + thumbprint_);
  if (!cert) return Fail(cert.error());
  // Must come before the post to chal_url, because the authority may connect to validate as soon
  // as it gets that post.
  hooks.present(domain, *cert);
  // Withdraws the certificate on every way out below: success, failure, timeout and abort. It
  // holds references to hooks and domain, which both outlive it.
  struct Remove {
    const ChallengeHooks& h;
    const std::string& d;
    ~Remove() { h.remove(d); }
  } remove{hooks, domain};

  // The empty object says that the challenge is ready. An empty payload would only read the
  // challenge and start nothing.
  auto accepted = SignedPost(chal_url, "{}");
  if (!accepted) return Fail(accepted.error());

  const auto deadline = std::chrono::steady_clock::now() + poll_timeout_;
  std::chrono::milliseconds wait(500);
  for (;;) {
    if (!Sleep(wait)) return Fail("ABORTED");
    auto poll = SignedPost(authz_url, "");
    if (!poll) return Fail(poll.error());
    json a = ParseJSON(poll->body);
    const std::string s = Str(a, "status");
    if (s == "valid") return Ok();
    // "invalid" ends here, and so does an unreadable answer, whose status is empty. The
    // authority's reason is in the error member of the challenge, not in the authorization itself.
    if (s != "pending" && s != "processing") {
      std::string why;
      if (auto it = a.find("challenges"); it != a.end() && it->is_array()) {
        for (const auto& c : *it) {
          if (Str(c, "type") == "tls-alpn-01" && c.contains("error")) {
            why = Str(c["error"], "detail");
          }
        }
      }
      return Fail("tls-alpn-01 challenge for {} failed: {} {}", domain, s, why);
    }
    // Checked after a poll, so the status is read at least once even with a very short timeout,
    // and the total can exceed poll_timeout_ by a wait and a request.
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail("tls-alpn-01 challenge for {} timed out", domain);
    }
    wait = RetryAfter(*poll);
  }
}

Result<KeyedChain> AcmeClient::Obtain(const std::string& domain, const ChallengeHooks& hooks) {
  if (auto s = LoadDirectory(); !s) return Fail(s.error());
  if (auto s = Register(); !s) return Fail(s.error());

  // Produces {"identifiers":[{"type":"dns","value":"<domain>"}]}; the nested braces make the inner
  // pairs an object inside a one-element array.
  json order_req = {{"identifiers", json::array({{{"type", "dns"}, {"value", domain}}})}};
  auto created = SignedPost(dir_.new_order, order_req.dump());
  if (!created) return Fail(created.error().Wrap("failed in creating order"));
  // The order's own address comes only in this header, and the polling below needs it.
  const std::string order_url = created->Header("location");
  json order = ParseJSON(created->body);
  if (order_url.empty() || !order.is_object()) return Fail("failed in creating order: bad answer");

  if (auto it = order.find("authorizations"); it != order.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (!a.is_string()) continue;
      // Authorizations are worked through one after another, and the first failure abandons the
      // order.
      if (auto s = Authorize(a.get<std::string>(), hooks); !s) return Fail(s.error());
    }
  }

  auto key = GenerateECKey();
  if (!key) return Fail(key.error());
  auto csr = MakeCSR(key->get(), domain);
  if (!csr) return Fail(csr.error());
  // The protocol takes the DER request in base64url, not PEM.
  json fin = {{"csr", Base64URL(*csr)}};
  auto finalized = SignedPost(Str(order, "finalize"), fin.dump());
  if (!finalized) return Fail(finalized.error().Wrap("failed in finalizing order"));
  // The answer to finalize is the order itself. If it is already "valid", the loop below is
  // skipped.
  order = ParseJSON(finalized->body);

  const auto deadline = std::chrono::steady_clock::now() + poll_timeout_;
  std::chrono::milliseconds wait = RetryAfter(*finalized);
  while (Str(order, "status") != "valid") {
    const std::string s = Str(order, "status");
    // "ready" and "pending" are tolerated in case the order still shows an earlier state. Other
    // values, including the empty one of an unreadable answer, end the wait.
    if (s != "processing" && s != "pending" && s != "ready") {
      return Fail("order for {} is {}", domain, s);
    }
    if (std::chrono::steady_clock::now() > deadline) return Fail("order for {} timed out", domain);
    if (!Sleep(wait)) return Fail("ABORTED");
    auto poll = SignedPost(order_url, "");
    if (!poll) return Fail(poll.error());
    order = ParseJSON(poll->body);
    wait = RetryAfter(*poll);
  }

  const std::string cert_url = Str(order, "certificate");
  if (cert_url.empty()) return Fail("order for {} has no certificate", domain);
  auto pem = SignedPost(cert_url, "", false, "application/pem-certificate-chain");
  if (!pem) return Fail(pem.error().Wrap("failed in downloading certificate"));
  auto chain = ParseCertsPEM(pem->body);
  if (!chain) return Fail(chain.error().Wrap("failed in downloading certificate"));

  KeyedChain kc;
  kc.key = std::move(*key);
  kc.chain = std::move(*chain);
  // Both functions can return values other than 0 and 1 on internal errors, so anything but 1
  // counts as a mismatch. ParseCertsPEM never succeeds with an empty list, so there is a
  // certificate to check.
  if (X509_check_private_key(kc.leaf(), kc.key.get()) != 1 ||
      X509_check_host(kc.leaf(), domain.c_str(), domain.size(), 0, nullptr) != 1) {
    return Fail("certificate issued for {} does not match the request", domain);
  }
  return kc;
}

}  // namespace korvid::sslcert
