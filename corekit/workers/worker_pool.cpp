#include "corekit/workers/worker_pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace korvid::workers {

WorkerPool::WorkerPool(std::size_t size, int nice_increment, const char* name)
    : size_(std::max<std::size_t>(size, 1)) {
  threads_.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) {
    threads_.emplace_back([this, nice_increment, name] { Work(nice_increment, name); });
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(Task task) {
  std::unique_lock lock(mu_);
  // A worker is free when it waits with an empty slot; the slot holds one task at a time, so
  // two submitters never count the same idle worker.
  worker_free_.wait(lock, [&] { return stopping_ || (idle_ > 0 && !slot_); });
  if (stopping_) return false;
  slot_ = std::move(task);
  --idle_;
  task_ready_.notify_one();
  return true;
}

void LowerThreadPriority(int nice_increment) {
  if (nice_increment <= 0) return;
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno == 0) {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), current + nice_increment);
  }
}

void NameThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

void WorkerPool::Work(int nice_increment, const char* name) {
  NameThread(name);
  LowerThreadPriority(nice_increment);
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    worker_free_.notify_all();
    // A task already handed over is run even while stopping: its submitter was told yes.
    task_ready_.wait(lock, [&] { return slot_.has_value() || stopping_; });
    if (!slot_) return;
    Task task = std::move(*slot_);
    slot_.reset();
    ++running_;
    // The slot is free again for a submitter waiting on another idle worker.
    worker_free_.notify_all();
    lock.unlock();
    task();
    lock.lock();
    --running_;
  }
}

void WorkerPool::Stop() {
  std::lock_guard stop_lock(stop_mu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  task_ready_.notify_all();
  worker_free_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool WorkerPool::Stopped() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

std::size_t WorkerPool::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace korvid::workers
