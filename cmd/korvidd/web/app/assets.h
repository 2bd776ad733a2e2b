// The assets compiled into the daemon, served under "/static" with a client cache lifetime of
// seven days (their addresses carry "?v=<version>", so an upgrade is fetched anew), and the
// uploaded brand images served from the brand directory under "/brand".
//
// Thread-safety: built once at start-up, then only read.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "cmd/korvidd/web/engine/loader.h"
#include "cmd/korvidd/web/http/http.h"

namespace korvid::web::app {

inline constexpr std::int64_t kStaticMaxAge = 604800;

// The content type of a file name, by its extension; "application/octet-stream" when unknown.
std::string_view ContentTypeOf(std::string_view name);

class StaticFiles {
 public:
  explicit StaticFiles(std::span<const engine::EmbeddedFile> files);

  // Answers a request for `rel` (the path below "/static/", as sent): the file, a listing of a
  // folder, or nothing (false) when there is neither.
  bool Serve(const http::Request& req, http::Response& res, std::string_view rel) const;

 private:
  struct Entry {
    std::string_view data;
    std::string etag;
  };
  std::map<std::string, Entry, std::less<>> files_;
};

// Answers a request for a brand image: `rel` must name a regular file directly inside
// `brand_dir` (no folders, no dot files); false when there is none.
bool ServeBrandFile(const http::Request& req, http::Response& res, const std::string& brand_dir,
                    std::string_view rel);

}  // namespace korvid::web::app
