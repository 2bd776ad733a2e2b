// Loader: where template sources come from. The daemon compiles its templates in (see
// embed.cmake, which generates an array of EmbeddedFile); tests and development read a
// directory. A TemplateSet is a plain value; build it once and hand it to the Engine.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"

namespace korvid::web::engine {

// One file compiled into the program: its path below the embedded folder, '/'-separated.
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  std::size_t size;
};

struct TemplateFile {
  std::string path;  // below the template folder, '/'-separated, with extension
  std::string source;
};

using TemplateSet = std::vector<TemplateFile>;

// The embedded files whose path ends with `extension`.
TemplateSet FromEmbedded(std::span<const EmbeddedFile> files, std::string_view extension);

// Every regular file under `dir` whose name ends with `extension`, read recursively.
Result<TemplateSet> LoadDirectory(const std::string& dir, std::string_view extension);

}  // namespace korvid::web::engine
