// Helpers shared by the logger tests.
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace korvid::logger::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/korvid-logger-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "<unreadable>";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

// True when `text` has the shape `shape`: '#' is any digit, '?' any one character, anything
// else stands for itself.
inline bool Like(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char s = shape[i];
    if (s == '#' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                 : (s != '?' && s != text[i])) {
      return false;
    }
  }
  return true;
}

// The time stamp of the default layout.
inline constexpr std::string_view kStamp = "####-##-## ##:##:##";

}  // namespace korvid::logger::testing
