/*
 * Sends HTTP requests through libcurl, reusing easy handles so that their open connections survive
 * between calls. Client::New parses the extra root certificates once; Do then borrows a handle,
 * sets its options afresh, runs the transfer and gives the handle back. The callbacks work on a
 * Transfer on Do's stack, which collects the response and notes why a transfer was stopped. A
 * handle belongs to one call at a time, and the mutex guards only the list of idle ones.
 */
#include "corekit/httpclient/httpclient.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

#include "corekit/strings.h"

namespace korvid::httpclient {

namespace {

// Marks an error as worth another attempt. IsTransient looks for it at the end of the text, so it
// survives Error::Wrap, which adds in front, but not text appended behind it.
constexpr std::string_view kTransientSuffix = " (transient)";

// call_once makes concurrent first callers wait until libcurl is set up.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Empties the calling thread's OpenSSL error queue, oldest entry first, and joins the texts with
// "; ".
std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// A failure of the connection rather than of the request: another attempt may get through.
bool Transient(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    // Timeouts, failed name lookups and TLS errors end up here and are not marked as transient.
    default:
      return false;
  }
}

// Used on header names and values: a line break inside one would start a further header line in
// the request.
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Owns one reference to each certificate and frees it at the end, also when New gives up halfway
// through the PEM text.
struct Client::Roots {
  std::vector<X509*> certs;
  ~Roots() {
    for (X509* c : certs) X509_free(c);
  }
};

namespace {

// The state one transfer's callbacks share; lives on the stack of Do.
struct Transfer {
  Response* response;
  std::size_t max_body;
  const std::function<bool()>* cancelled;
  const std::vector<X509*>* roots;
  bool too_large = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // The limit is tested before appending, and 0 means no limit. With a limit of 100 and 80 bytes
  // stored, a piece of 30 is refused. Returning less than `len` makes libcurl stop with a write
  // error; the flag tells Do the real cause.
  if (t->max_body != 0 && t->response->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->response->body.append(data, len);
  return len;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  // A new status line starts a new header block (after "100 Continue").
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();
    // "HTTP/1.1 404 Not Found": the reason is what follows the code.
    std::string_view status = strings::TrimRight(line, strings::kBlanksAndLineBreaks);
    // Here the first blank is at 8 and the second at 12, so the reason starts at 13. A line such
    // as "HTTP/2 200" has no second blank and gives an empty reason.
    const auto code = status.find(' ');
    const auto reason = code == std::string_view::npos ? code : status.find(' ', code + 1);
    t->response->reason =
        reason == std::string_view::npos ? std::string() : std::string(status.substr(reason + 1));
    return len;
  }
  const auto colon = line.find(':');
  // The empty line that ends a header block has no colon and is passed over; returning `len` tells
  // libcurl to go on.
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  // Names are stored in lower case, which is why Response::Header expects one. If a header is
  // repeated, the last value replaces the earlier ones.
  t->response->headers[strings::Lower(line.substr(0, colon))] =
      std::string(strings::TrimRight(strings::TrimLeft(value, strings::kBlanks),
                                     strings::kBlanksAndLineBreaks));
  return len;
}

// A result other than 0 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK. The
// function runs on the thread inside Do, so a slow one holds up the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (*t->cancelled)() ? 1 : 0;
}

// Adds the extra roots to the store libcurl built from the system's trust store.
CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // The store takes its own reference, so the same certificates can serve later handshakes and
  // other handles.
  for (X509* c : *t->roots) X509_STORE_add_cert(store, c);
  return CURLE_OK;
}

}  // namespace

// An absent header and one with an empty value both give "".
std::string Response::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

bool IsTransient(const Error& e) { return e.message().ends_with(kTransientSuffix); }

Result<std::unique_ptr<Client>> Client::New(Options options) {
  GlobalInit();
  std::shared_ptr<Roots> roots;
  if (!options.extra_roots_pem.empty()) {
    roots = std::make_shared<Roots>();
    const std::string& pem = options.extra_roots_pem;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return Fail("failed in reading certificates: {}", OpenSSLErrors());
    // Errors left by earlier OpenSSL calls on this thread would otherwise be taken for a damaged
    // certificate after the loop.
    ERR_clear_error();
    while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      roots->certs.push_back(c);
    }
    // The loop ends on "no start line"; anything else is a damaged block.
    unsigned long err = ERR_peek_last_error();
    if (err != 0 && ERR_GET_REASON(err) != PEM_R_NO_START_LINE) {
      return Fail("invalid certificate: {}", OpenSSLErrors());
    }
    ERR_clear_error();
    // Text that holds no certificate at all is an error too, not a silent fallback to the system's
    // roots.
    if (roots->certs.empty()) return Fail("no certificate found");
  }
  return std::unique_ptr<Client>(new Client(std::move(options), std::move(roots)));
}

Client::Client(Options options, std::shared_ptr<const Roots> roots)
    : options_(std::move(options)), roots_(std::move(roots)) {}

// Frees only idle handles, so no Do may still be running when the client is destroyed.
Client::~Client() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// Takes the handle returned last, or creates one when none is idle, so the pool grows to the
// largest number of simultaneous calls. The result may be null.
void* Client::TakeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Client::ReturnHandle(void* handle) {
  // Resetting drops every option (credentials included) and keeps the open connection.
  curl_easy_reset(static_cast<CURL*>(handle));
  std::lock_guard lock(mu_);
  idle_.push_back(handle);
}

// Fails only when no complete response was obtained; a status such as 404 is returned as an
// ordinary Response.
Result<Response> Client::Do(const Request& req) {
  const std::string& method = req.method;
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || HasLineBreak(name) || name.find(':') != std::string::npos ||
        HasLineBreak(value)) {
      return Fail("{} {}: invalid header name or value", method, req.url);
    }
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // If this fails, `headers` still owns the old list. On success the returned head is usually
    // the same pointer, so it must be released before reset, which would otherwise free the list
    // just extended.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Fail("{} {}: out of memory", method, req.url);
    (void)headers.release();
    headers.reset(next);
  }

  CURL* h = static_cast<CURL*>(TakeHandle());
  if (h == nullptr) return Fail("{} {}: failed in creating HTTP client", method, req.url);
  curl_easy_reset(h);

  Response response;
  Transfer t{&response, options_.max_body, &req.cancelled, roots_ ? &roots_->certs : nullptr};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.https_only ? "https" : "http,https");
  // Keeps libcurl from using signals for its timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
  }
  if (options_.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  }
  if (!options_.user_agent.empty()) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (req.cancelled) {
    // libcurl calls no progress function unless this is switched off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }
  if (roots_) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
  }
  if (!options_.verify_peer) curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  if (!options_.verify_host) curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  if (const auto& sig = options_.aws_sigv4) {
    // For this kind of signing libcurl takes the access key and secret key from the user name and
    // password options.
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sig->provider.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, sig->access_key.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, sig->secret_key.c_str());
  }
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    // Methods that carry a body always send one (an empty one too, as Content-Length: 0).
    const bool with_body =
        method == "POST" || method == "PUT" || method == "PATCH" || !req.body.empty();
    if (with_body) {
      // libcurl does not copy the body, so `req` must stay unchanged until the transfer ends. The
      // explicit size allows zero bytes inside it, and "" rather than null keeps libcurl from
      // asking a read callback for data.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      // Replaces only the method name. A PUT runs as a POST with another name, while a DELETE
      // without a body runs as a GET with another name.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(h);
  // The status must be read before the handle goes back, since it is reset there and another
  // thread may take it at once. Returning it before the checks below means that none of their
  // exits can lose it.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  ReturnHandle(h);
  // Tested before `rc`, which would show only a general write error.
  if (t.too_large) return Fail("response of {} is too large", req.url);
  // The code stands alone, without method or address, so that callers can compare it with
  // Error::Is.
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(std::string(kAborted));
  if (rc != CURLE_OK) {
    return Fail("{} {}: {}{}", method, req.url, curl_easy_strerror(rc),
                Transient(rc) ? kTransientSuffix : std::string_view());
  }
  return response;
}

}  // namespace korvid::httpclient
