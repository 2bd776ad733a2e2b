// A small HTTPS client on libcurl for the ACME protocol: GET, HEAD and POST with the response
// status, headers and body. Certificates of the server are verified against the system's trust
// store plus, optionally, the roots of one extra PEM file (a private or test certificate
// authority).
//
// An HttpClient keeps one libcurl handle, so consecutive requests to the same server reuse the
// connection. It is used by one thread at a time; separate instances are independent.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corekit/error.h"
#include "corekit/sslcert/pki.h"

namespace korvid::sslcert {

struct HttpResponse {
  long status = 0;
  // Header names are lower-cased; a repeated header keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class HttpClient {
 public:
  // `extra_roots` are trusted in addition to the system store. `cancelled` is polled during
  // transfers; when it returns true the transfer is aborted with "ABORTED".
  HttpClient(std::vector<X509Ptr> extra_roots, std::function<bool()> cancelled);

  Result<HttpResponse> Get(const std::string& url);
  Result<HttpResponse> Head(const std::string& url);
  // `accept`, when not empty, is sent as the Accept header.
  Result<HttpResponse> Post(const std::string& url, const std::string& body,
                            const std::string& content_type, const std::string& accept = "");

  // Reads every certificate of a PEM file, for the `extra_roots` of the constructor.
  static Result<std::vector<X509Ptr>> LoadRoots(const std::string& path);

 private:
  enum class Method { kGet, kHead, kPost };
  Result<HttpResponse> Do(Method method, const std::string& url, const std::string& body,
                          const std::string& content_type, const std::string& accept);

  struct CurlFree {
    void operator()(void* handle) const;
  };

  std::vector<X509Ptr> extra_roots_;
  std::function<bool()> cancelled_;
  std::unique_ptr<void, CurlFree> curl_;
};

}  // namespace korvid::sslcert
