// Router: finds the route of a request by method and path.
//
// Patterns are fixed segments, ":name" parameters (one non-empty segment) and a final "*" (the
// rest of the path, possibly empty). Paths match without regard to letter case and strictly: a
// trailing slash makes another path, so "/dashboard/" does not match "/dashboard". Routes are
// tried in the order added and the first match wins, so a fixed path listed before a parameter
// path of the same shape takes precedence ("/ssr/mailboxes/search" before
// "/ssr/mailboxes/:domain"). A GET route also answers HEAD.
//
// Thread-safety: built once at start-up; Find only reads and may be called from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/strings.h"

namespace korvid::web::app {

using Params = std::map<std::string, std::string, std::less<>>;

template <typename T>
class Router {
 public:
  void Add(std::string method, std::string_view pattern, T value) {
    routes_.push_back({std::move(method), Split<std::string>(pattern), std::move(value)});
  }

  struct Match {
    const T* value;
    Params params;
  };

  // The first route of `method` whose pattern matches `path` (as sent, not decoded; parameters
  // keep the text as sent).
  std::optional<Match> Find(std::string_view method, std::string_view path) const {
    const std::vector<std::string_view> segments = Split(path);
    for (const Route& r : routes_) {
      if (r.method != method && !(method == "HEAD" && r.method == "GET")) continue;
      if (auto params = MatchSegments(r.segments, segments, path)) return Match{&r.value, *params};
    }
    return std::nullopt;
  }

  // Whether any route, of any method, matches `path`.
  bool AnyMethodMatches(std::string_view path) const {
    const std::vector<std::string_view> segments = Split(path);
    for (const Route& r : routes_) {
      if (MatchSegments(r.segments, segments, path)) return true;
    }
    return false;
  }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    T value;
  };

  template <typename S = std::string_view>
  static std::vector<S> Split(std::string_view path) {
    // "/a/b" → {"a","b"}; "/" → {""}; "/a/" → {"a",""}: the empty last segment keeps a
    // trailing slash significant.
    std::vector<S> out;
    std::size_t start = path.empty() || path[0] != '/' ? 0 : 1;
    while (true) {
      std::size_t slash = path.find('/', start);
      out.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    return out;
  }

  static std::optional<Params> MatchSegments(const std::vector<std::string>& pattern,
                                             const std::vector<std::string_view>& segments,
                                             std::string_view path) {
    Params params;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const std::string& p = pattern[i];
      if (p == "*" && i + 1 == pattern.size()) {
        // The rest of the path after the segments matched so far.
        std::size_t offset = 0;
        for (std::size_t k = 0; k < i; ++k) offset += 1 + segments[k].size();
        params["*"] = offset + 1 <= path.size() ? std::string(path.substr(offset + 1)) : "";
        return params;
      }
      if (i >= segments.size()) return std::nullopt;
      if (!p.empty() && p[0] == ':') {
        if (segments[i].empty()) return std::nullopt;
        params[p.substr(1)] = std::string(segments[i]);
      } else if (!strings::EqualFold(p, segments[i])) {
        return std::nullopt;
      }
    }
    if (pattern.size() != segments.size()) return std::nullopt;
    return params;
  }

  std::vector<Route> routes_;
};

}  // namespace korvid::web::app
