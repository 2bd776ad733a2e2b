// The time a Scheduler runs by, and how it waits for it.
//
// The daemon uses SystemClock(). Tests hand in a clock of their own and trigger jobs by moving
// its time, never by waiting for the wall clock; FileClock lets an end-to-end test move the time
// of a running daemon.
//
// Thread-safety: Now and WaitUntil are called from the scheduler's thread while other threads
// may move a test clock; every implementation here is safe for that.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace korvid::cron {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;

  // Blocks the calling thread, which holds `lock` on the mutex that `cv` is used with, until
  // `woken()` is true, `stop` is requested, or Now() reaches `deadline`. It may return earlier;
  // the caller looks at the time again.
  virtual void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         std::stop_token stop, TimePoint deadline,
                         const std::function<bool()>& woken) = 0;
};

// The system's wall clock. Waits are re-checked at least once a minute, so that a clock set
// forward or back is noticed.
std::shared_ptr<Clock> SystemClock();

// The environment variable that names FileClock's file for the daemon.
inline constexpr char kClockFileEnv[] = "KORVID_CRON_CLOCK_FILE";

// A clock whose time is read from a file holding Unix seconds (the wall clock while the file is
// missing or unreadable), looked at every 100 ms while waiting. Only for end-to-end tests that
// move a running daemon's time; the daemon uses it only when its environment names a file.
std::shared_ptr<Clock> FileClock(std::string path);

}  // namespace korvid::cron
