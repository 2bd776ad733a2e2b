// Throttle: counts failed sign-in attempts (passwords and second-factor codes) per key, such as
// an account name or a client address, and refuses a key that failed too often within a
// window until the window has passed since its oldest counted failure. It keeps the archive from
// serving as a password oracle against the organisation's mail server.
//
// Counts live in memory: a restart forgives. The table is bounded: keys whose failures have all
// left the window are dropped as new ones arrive.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvid::web::app {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Throttle(std::size_t max_failures = 10,
                    Clock::duration window = std::chrono::minutes(15))
      : max_failures_(max_failures), window_(window) {}

  // Whether `key` has used up its failures within the window at `now`.
  bool Blocked(const std::string& key, Clock::time_point now = Clock::now());
  // Counts one failure of `key`.
  void Failed(const std::string& key, Clock::time_point now = Clock::now());
  // Forgets `key` (a successful sign-in of that account).
  void Forget(const std::string& key);

 private:
  void Prune(std::deque<Clock::time_point>& failures, Clock::time_point now) const;

  const std::size_t max_failures_;
  const Clock::duration window_;
  std::mutex mu_;  // guards failures_
  std::unordered_map<std::string, std::deque<Clock::time_point>> failures_;
};

}  // namespace korvid::web::app
