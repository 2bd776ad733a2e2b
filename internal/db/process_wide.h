// The one process-wide instance of a store.
//
// Init() creates the instance once, under a lock; later calls do nothing. Get() reads it without
// a lock and returns null until Init() has succeeded. The instance lives until the process ends,
// so a pointer from Get() never dangles. Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "corekit/error.h"

namespace korvid::db {

template <typename Backend>
class ProcessWide {
 public:
  // `make` returns Result<std::unique_ptr<Backend>>; it runs only while no instance exists.
  template <typename Make>
  Status Init(Make&& make) {
    std::lock_guard<std::mutex> lock(mu_);
    if (instance_) return Ok();
    auto made = std::forward<Make>(make)();
    if (!made) return Fail(made.error());
    instance_ = std::move(*made);
    ptr_.store(instance_.get(), std::memory_order_release);
    return Ok();
  }

  Backend* Get() const { return ptr_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;                      // guards instance_ while it is created
  std::unique_ptr<Backend> instance_;  // set once, never replaced
  std::atomic<Backend*> ptr_{};        // lock-free read access
};

}  // namespace korvid::db
