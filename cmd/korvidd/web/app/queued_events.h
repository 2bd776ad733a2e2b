// QueuedEvents: the events store as pages write to it. Recording an activity event hands the
// row to a writer thread and returns at once, so that no page waits for the events database to
// reach the disk (a search or a message view records one per request); the writer commits the
// rows in order, each as the store commits it. Everything else goes straight to the store.
//
// The rows of the last moments before a crash can be lost; Stop() (the web service's shutdown)
// writes every row handed over before it returns.
//
// Thread-safety: LogEvent and the reads may be called from any thread; Stop once, after the
// last request.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/backends/event.h"

namespace korvid::web::app {

class QueuedEvents final : public backends::EventBackend {
 public:
  explicit QueuedEvents(backends::EventBackend& store);
  ~QueuedEvents() override;
  QueuedEvents(const QueuedEvents&) = delete;
  QueuedEvents& operator=(const QueuedEvents&) = delete;

  // Writes what is queued and ends the writer.
  void Stop();

  void LogEvent(const backends::Event& event) override;
  void LogSMTPEvent(backends::SMTPEvent& event) override { store_.LogSMTPEvent(event); }
  Result<backends::EventPage<backends::Event>> GetEvents(bool is_admin, std::string_view account,
                                                         std::string_view event, std::int64_t limit,
                                                         std::int64_t offset) override {
    return store_.GetEvents(is_admin, account, event, limit, offset);
  }
  Result<backends::EventPage<backends::SMTPEvent>> GetLatestSMTPEvents(
      std::string_view reply, std::string_view reason, std::int64_t limit,
      std::int64_t offset) override {
    return store_.GetLatestSMTPEvents(reply, reason, limit, offset);
  }
  std::vector<backends::SMTPRejectCounter> CountSMTPRejections(std::int64_t start,
                                                               std::int64_t end) override {
    return store_.CountSMTPRejections(start, end);
  }
  void CleanupDB() override { store_.CleanupDB(); }

 private:
  void Write(std::stop_token stop);

  backends::EventBackend& store_;
  std::mutex mu_;  // guards queue_
  std::condition_variable_any cv_;
  std::deque<backends::Event> queue_;
  std::jthread writer_;
};

}  // namespace korvid::web::app
