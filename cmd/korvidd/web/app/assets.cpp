/*
 * Serves two kinds of files: assets held in memory and brand images read from disk. StaticFiles
 * indexes the assets by path once, with an ETag each, and Serve answers from that sorted map with
 * a file, a 304 or a folder listing. ServeBrandFile looks at the directory on each request, so a
 * new upload needs no restart. Both decode the path before checking it, and return false without
 * touching the response when they have nothing to serve.
 */
#include "cmd/korvidd/web/app/assets.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "cmd/korvidd/web/engine/engine.h"

namespace korvid::web::app {

namespace {

// FNV-1a over the content: a stable validator for conditional requests.
std::string ETagOf(std::string_view data) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // The quotes belong to the ETag syntax; they also keep the substring search in NotModified from
  // matching part of a longer tag.
  return fmt::format("\"{:016x}-{:x}\"", h, data.size());
}

std::string_view Extension(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/LICENSE" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return name.substr(dot + 1);
}

bool NotModified(const http::Request& req, const std::string& etag) {
  auto inm = req.Header("If-None-Match");
  // A search instead of a comparison, because the header may list several tags or prefix one with
  // W/.
  return inm && inm->find(etag) != std::string_view::npos;
}

}  // namespace

std::string_view ContentTypeOf(std::string_view name) {
  // Static because the function returns views into these strings, which must outlive the call.
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"ico", "image/x-icon"},
      {"svg", "image/svg+xml"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"eot", "application/vnd.ms-fontobject"},
  };
  std::string ext(Extension(name));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  auto it = kTypes.find(ext);
  if (it == kTypes.end()) {
    // A licence file and the like: plain text.
    if (ext.empty()) return "text/plain; charset=utf-8";
    return "application/octet-stream";
  }
  return it->second;
}

StaticFiles::StaticFiles(std::span<const engine::EmbeddedFile> files) {
  for (const auto& f : files) {
    std::string_view data(reinterpret_cast<const char*>(f.data), f.size);
    // Entry only views the embedded bytes, so they must outlive this object. If a path occurs
    // twice, the first entry stays.
    files_.emplace(f.path, Entry{data, ETagOf(data)});
  }
}

bool StaticFiles::Serve(const http::Request& req, http::Response& res, std::string_view rel) const {
  const std::string path = http::UrlDecode(rel, false);
  // Checked after decoding, so "%2e%2e" is caught as well. Names that merely contain two dots in a
  // row are refused too.
  if (path.find("..") != std::string::npos) return false;
  if (auto it = files_.find(path); it != files_.end()) {
    res.SetHeader("Cache-Control", fmt::format("public, max-age={}", kStaticMaxAge));
    res.SetHeader("ETag", it->second.etag);
    if (NotModified(req, it->second.etag)) {
      res.SetStatus(304);
      res.Send("", ContentTypeOf(path));
      return true;
    }
    res.Send(std::string(it->second.data), ContentTypeOf(path));
    return true;
  }
  // A folder: list what it holds, one level deep.
  std::string prefix = path;
  // With the slash, a request for "css" cannot also list files of a folder named "css2".
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  if (prefix == "/") prefix.clear();
  std::set<std::string> entries;
  // The map is sorted, so all paths with this prefix lie next to each other and the first one
  // without it ends the search.
  for (auto it = files_.lower_bound(prefix); it != files_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    std::string rest = it->first.substr(prefix.size());
    // Cut after the first slash: at the top level "css/custom.css" becomes "css/", and the set
    // keeps one entry however many files the folder holds.
    if (auto slash = rest.find('/'); slash != std::string::npos) rest = rest.substr(0, slash + 1);
    entries.insert(rest);
  }
  if (entries.empty()) return false;
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>/static/" +
                     engine::EscapeHtml(prefix) + "</title></head><body><ul>";
  for (const auto& e : entries) {
    const std::string href = "/static/" + prefix + e;
    html +=
        "<li><a href=\"" + engine::EscapeHtml(href) + "\">" + engine::EscapeHtml(e) + "</a></li>";
  }
  html += "</ul></body></html>";
  res.SetHeader("Cache-Control", "no-cache");
  res.SendHTML(std::move(html));
  return true;
}

bool ServeBrandFile(const http::Request&, http::Response& res, const std::string& brand_dir,
                    std::string_view rel) {
  const std::string name = http::UrlDecode(rel, false);
  // The leading-dot test also covers "." and "..". A zero byte would end the path early in stat,
  // so the file checked would differ from the name that chooses the content type.
  if (brand_dir.empty() || name.empty() || name[0] == '.' ||
      name.find_first_of("/\\") != std::string::npos || name.find('\0') != std::string::npos) {
    return false;
  }
  const std::string path = brand_dir + "/" + name;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A new upload must show at once.
  res.SetHeader("Cache-Control", "no-cache");
  // An uploaded SVG can contain scripts; opened as a page of its own, it may neither run them nor
  // load anything under this policy.
  res.SetHeader("Content-Security-Policy", "default-src 'none'; sandbox");
  res.SendFile(path, ContentTypeOf(name));
  return true;
}

}  // namespace korvid::web::app
