// Background threads: a fixed pool of workers with a blocking hand-off and no waiting room,
// and the two things every long-lived thread of a Korvid program does when it starts (take a
// name, and step down in priority when its work may wait).
//
// It needs nothing but the standard library and POSIX threads, so any service of any program
// can run its background work on it.
//
// Submit() gives a task to an idle worker and waits while every worker is busy, so at most
// `size` tasks run at once and no task ever waits inside the pool: whoever feeds the pool is
// slowed to its pace. Stop() refuses new tasks, lets every task already handed over finish and
// joins the workers.
//
// Workers may run at a lower scheduling priority than the rest of the process (a positive
// nice increment), so that background work yields the CPU to latency-bound work such as
// answering SMTP clients whenever both compete for it.
//
// Thread-safety: Submit, Stop and the counters may be called from any thread. Tasks run on the
// pool's threads and must not call Stop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korvid::workers {

// Lowers the calling thread's scheduling priority by `nice_increment` steps (nothing for 0 or
// less). On Linux the nice value belongs to the thread; failure leaves the priority as is.
void LowerThreadPriority(int nice_increment);

// Names the calling thread (at most 15 characters) so that top -H and perf tell the
// background threads apart.
void NameThread(const char* name);

class WorkerPool {
 public:
  using Task = std::function<void()>;

  // Starts `size` workers at once (at least one), each `nice_increment` steps below the
  // priority of the thread that creates the pool (0: the same), named `name` (at most 15
  // characters; it must outlive the pool).
  explicit WorkerPool(std::size_t size, int nice_increment = 0, const char* name = "korvid-worker");
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands `task` to an idle worker, waiting for one if all are busy. False, and the task is not
  // run, once the pool is stopping.
  bool Submit(Task task);

  // Refuses further tasks, waits for those handed over and joins the workers. Idempotent.
  void Stop();

  bool Stopped() const;
  std::size_t Size() const { return size_; }
  std::size_t Running() const;  // tasks being run now

 private:
  void Work(int nice_increment, const char* name);

  const std::size_t size_;
  mutable std::mutex mu_;                // guards slot_, idle_, running_ and stopping_
  std::condition_variable task_ready_;   // a task is in the slot, or stopping
  std::condition_variable worker_free_;  // a worker became idle and the slot is empty
  std::optional<Task> slot_;             // the task being handed over
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // joined by Stop(), under stop_mu_
  std::mutex stop_mu_;                // serialises Stop() callers
};

}  // namespace korvid::workers
