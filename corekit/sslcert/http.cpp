/*
 * Runs one blocking libcurl transfer per call. Get, Head and Post only choose arguments for Do,
 * which resets the shared handle, sets its options again and hands a Transfer to the callbacks.
 * The callbacks fill the response through it and stop the transfer by their return values, after
 * which Do turns curl's result and the size flag into a response or an error.
 */
#include "corekit/sslcert/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "corekit/files.h"
#include "corekit/strings.h"

namespace korvid::sslcert {

namespace {

// ACME answers are small; anything larger is refused rather than buffered.
constexpr std::size_t kMaxBody = 4 << 20;

// Lives on the stack of Do and borrows everything it points to. The handle keeps its address after
// Do returns, which is why the next call starts with a reset.
struct Transfer {
  HttpResponse* response;
  const std::vector<X509Ptr>* roots;
  const std::function<bool()>* cancelled;
  bool too_large = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // Tested before appending, so a body of exactly 4194304 bytes passes and one more byte is
  // refused. Returning 0 makes libcurl fail with a write error, and the flag lets Do name the real
  // cause.
  if (t->response->body.size() + len > kMaxBody) {
    t->too_large = true;
    return 0;
  }
  t->response->body.append(data, len);
  return len;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string line(data, len);
  // A new status line starts a new header block (after a redirect or "100 Continue").
  if (line.rfind("HTTP/", 0) == 0) {
    t->response->headers.clear();
    return len;
  }
  const auto colon = line.find(':');
  // The blank line that ends a header block has no colon. It still has to be reported as consumed,
  // since a different count would abort the transfer.
  if (colon == std::string::npos) return len;
  const std::string_view value = std::string_view(line).substr(colon + 1);
  // "Replay-Nonce: abc" is stored as "replay-nonce" with the value "abc", so a lookup works
  // whatever case the server uses.
  t->response->headers[strings::Lower(line.substr(0, colon))] = std::string(strings::TrimRight(
      strings::TrimLeft(value, strings::kBlanks), strings::kBlanksAndLineBreaks));
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero result aborts the transfer. The function is tested first because calling an empty
  // std::function throws.
  return (*t->cancelled && (*t->cancelled)()) ? 1 : 0;
}

// Adds the extra roots to the store libcurl built from the system's trust store.
CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // The store takes its own reference to each certificate, so the client's vector keeps its
  // ownership.
  for (const auto& c : *t->roots) X509_STORE_add_cert(store, c.get());
  return CURLE_OK;
}

void GlobalInit() {
  static std::once_flag once;
  // Clients may be constructed on several threads; call_once makes the others wait until the
  // library is initialized.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// The global setup has to precede curl_easy_init. A constructor cannot return an error, so a null
// handle is reported by Do.
HttpClient::HttpClient(std::vector<X509Ptr> extra_roots, std::function<bool()> cancelled)
    : extra_roots_(std::move(extra_roots)), cancelled_(std::move(cancelled)) {
  GlobalInit();
  curl_.reset(curl_easy_init());
}

void HttpClient::CurlFree::operator()(void* handle) const { curl_easy_cleanup(handle); }

Result<std::vector<X509Ptr>> HttpClient::LoadRoots(const std::string& path) {
  auto pem = ReadFile(path);
  if (!pem) return Fail(pem.error());
  auto certs = ParseCertsPEM(*pem);
  if (!certs) return Fail(certs.error().Wrap(path));
  return certs;
}

Result<HttpResponse> HttpClient::Get(const std::string& url) {
  return Do(Method::kGet, url, "", "", "");
}

Result<HttpResponse> HttpClient::Head(const std::string& url) {
  return Do(Method::kHead, url, "", "", "");
}

Result<HttpResponse> HttpClient::Post(const std::string& url, const std::string& body,
                                      const std::string& content_type, const std::string& accept) {
  return Do(Method::kPost, url, body, content_type, accept);
}

Result<HttpResponse> HttpClient::Do(Method method, const std::string& url, const std::string& body,
                                    const std::string& content_type, const std::string& accept) {
  if (!curl_) return Fail("curl_easy_init failed");
  CURL* c = curl_.get();
  // Resetting keeps the open connections and caches of the handle.
  curl_easy_reset(c);
  HttpResponse response;
  Transfer t{&response, &extra_roots_, &cancelled_};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Other schemes are refused by libcurl. Redirects are not followed, which is its default, so a
  // 3xx answer reaches the caller as a status.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps libcurl from using signals for timeouts, which does not work well with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "korvid-acme/1");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // libcurl calls the progress function only with this set to 0; otherwise cancelled_ would never
  // be asked.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (!extra_roots_.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);
  }
  std::unique_ptr<curl_slist, SlistFree> headers;
  if (method == Method::kHead) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == Method::kPost) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so body must live until the transfer ends. The explicit size
    // spares it from searching for a terminator.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const std::string ct = "Content-Type: " + content_type;
    headers.reset(curl_slist_append(nullptr, ct.c_str()));
  }
  if (!accept.empty()) {
    const std::string a = "Accept: " + accept;
    // Append returns the head of the list, which is the old pointer if a list existed. It is
    // released before the reset, as resetting to the same pointer would free the list just stored.
    // On failure the old list stays owned.
    curl_slist* list = curl_slist_append(headers.get(), a.c_str());
    if (list != nullptr) {
      (void)headers.release();
      headers.reset(list);
    }
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  CURLcode rc = curl_easy_perform(c);
  // The order matters: an oversized body also gives a nonzero rc, so the specific causes are
  // tested before the general one.
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail("ABORTED");
  if (t.too_large) return Fail("response of {} is too large", url);
  if (rc != CURLE_OK) return Fail("request to {} failed: {}", url, curl_easy_strerror(rc));
  // Answers such as 404 arrive here as successful transfers; judging the status is left to the
  // caller.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace korvid::sslcert
