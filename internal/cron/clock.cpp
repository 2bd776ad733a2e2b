/*
 * Supplies the two clocks a scheduler can run by: one reads the system time, the other a count of
 * Unix seconds kept in a file. Both cut each wait short, at a minute or at 100 ms, so the caller's
 * loop reads the time again even when nothing signals it.
 */
#include "internal/cron/clock.h"

#include <algorithm>
#include <charconv>

#include "corekit/files.h"
#include "corekit/strings.h"

namespace korvid::cron {

namespace {

class WallClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }

  void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 std::stop_token stop, TimePoint deadline,
                 const std::function<bool()>& woken) override {
    // This also bounds the wait when the deadline is TimePoint::max(), which the scheduler passes
    // while it holds no jobs.
    const TimePoint limit = std::min(deadline, Now() + std::chrono::minutes(1));
    cv.wait_until(lock, stop, limit, woken);
  }
};

class TimeFileClock final : public Clock {
 public:
  explicit TimeFileClock(std::string path) : path_(std::move(path)) {}

  TimePoint Now() override {
    auto text = ReadFile(path_);
    if (text) {
      const std::string_view digits = strings::Trim(*text);
      std::int64_t seconds = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
      // The whole trimmed text must be one number: "1715828400" is used, while "1715828400x" falls
      // through to the system time.
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
        return TimePoint(std::chrono::seconds(seconds));
      }
    }
    return std::chrono::system_clock::now();
  }

  void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 std::stop_token stop, TimePoint, const std::function<bool()>& woken) override {
    // The deadline goes unused: it is in the file's time, which a wait in real time cannot
    // measure.
    cv.wait_for(lock, stop, std::chrono::milliseconds(100), woken);
  }

 private:
  const std::string path_;
};

}  // namespace

std::shared_ptr<Clock> SystemClock() { return std::make_shared<WallClock>(); }

std::shared_ptr<Clock> FileClock(std::string path) {
  return std::make_shared<TimeFileClock>(std::move(path));
}

}  // namespace korvid::cron
