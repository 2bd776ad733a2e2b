#include "cmd/korvidd/web/app/throttle.h"

namespace korvid::web::app {

namespace {
// Past this many keys, a sweep drops the ones with nothing left in the window.
constexpr std::size_t kSweepAbove = 10000;
}  // namespace

void Throttle::Prune(std::deque<Clock::time_point>& failures, Clock::time_point now) const {
  while (!failures.empty() && now - failures.front() >= window_) failures.pop_front();
}

bool Throttle::Blocked(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return false;
  Prune(it->second, now);
  if (it->second.empty()) {
    failures_.erase(it);
    return false;
  }
  return it->second.size() >= max_failures_;
}

void Throttle::Failed(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (failures_.size() > kSweepAbove) {
    for (auto it = failures_.begin(); it != failures_.end();) {
      Prune(it->second, now);
      it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
  }
  auto& list = failures_[key];
  Prune(list, now);
  // Beyond the limit nothing more needs counting: the key is refused until the window passes.
  if (list.size() < max_failures_) list.push_back(now);
}

void Throttle::Forget(const std::string& key) {
  std::lock_guard lock(mu_);
  failures_.erase(key);
}

}  // namespace korvid::web::app
