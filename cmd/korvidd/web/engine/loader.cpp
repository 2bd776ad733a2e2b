/*
 * Builds a TemplateSet from compiled-in bytes or from a directory tree, keeping only paths with
 * the wanted extension. Both ways give paths relative to the template folder with forward slashes,
 * so an engine can use either set alike.
 */
#include "cmd/korvidd/web/engine/loader.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvid::web::engine {

TemplateSet FromEmbedded(std::span<const EmbeddedFile> files, std::string_view extension) {
  TemplateSet out;
  for (const auto& f : files) {
    std::string_view path(f.path);
    if (!path.ends_with(extension)) continue;
    out.push_back({std::string(path),
                   std::string(reinterpret_cast<const char*>(f.data), f.size)});
  }
  return out;
}

Result<TemplateSet> LoadDirectory(const std::string& dir, std::string_view extension) {
  namespace fs = std::filesystem;
  TemplateSet out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return Fail("failed in reading template folder {}: {}", dir, ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail("failed in reading template folder {}: {}", dir, ec.message());
    if (!it->is_regular_file() || !it->path().string().ends_with(extension)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    // The test is on in, which fails if the file can't be opened. An empty file marks only data as
    // failed, so it loads as an empty source.
    if (!in) return Fail("failed in reading template {}", it->path().string());
    out.push_back({fs::relative(it->path(), dir).generic_string(), std::move(data).str()});
  }
  return out;
}

}  // namespace korvid::web::engine
