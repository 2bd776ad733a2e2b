/*
 * Passes events from request threads to one writer thread through a mutex-guarded queue. LogEvent
 * appends a copy and wakes Write, which stores rows from the front; once a stop is requested,
 * LogEvent calls the store itself.
 */
#include "cmd/korvidd/web/app/queued_events.h"

#include "corekit/timeutils/timeutils.h"

namespace korvid::web::app {

// writer_ is declared last, so the mutex, condition variable and queue exist before its thread
// starts.
QueuedEvents::QueuedEvents(backends::EventBackend& store)
    : store_(store), writer_([this](std::stop_token st) { Write(st); }) {}

QueuedEvents::~QueuedEvents() { Stop(); }

void QueuedEvents::Stop() {
  writer_.request_stop();
  if (writer_.joinable()) writer_.join();
}

void QueuedEvents::LogEvent(const backends::Event& event) {
  backends::Event e = event;
  // The time of the request, not of the write.
  if (e.CreatedAt == 0) e.CreatedAt = timeutils::UnixNow();
  std::lock_guard lock(mu_);
  if (!writer_.joinable() || writer_.get_stop_token().stop_requested()) {
    store_.LogEvent(e);  // after Stop: no writer left
    return;
  }
  queue_.push_back(std::move(e));
  cv_.notify_one();
}

void QueuedEvents::Write(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    // A stop request also ends this wait, even with an empty queue.
    cv_.wait(lock, stop, [&] { return !queue_.empty(); });
    while (!queue_.empty()) {
      backends::Event e = std::move(queue_.front());
      queue_.pop_front();
      // Released during the store call, so LogEvent can queue more rows meanwhile.
      lock.unlock();
      store_.LogEvent(e);
      lock.lock();
    }
    // Tested after the queue is drained, so rows queued before the stop are still written.
    if (stop.stop_requested()) return;
  }
}

}  // namespace korvid::web::app
