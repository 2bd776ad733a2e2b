// A client of a syslog server.
//
// SyslogWriter sends each message as one record "<PRI>Mmm dd hh:mm:ss tag[pid]: message", the
// framing of the local syslog() client. Over the network (udp, tcp) the host name is added after
// the time stamp as RFC 3164 asks, and a TCP record ends with a line feed (and has no line feed
// inside). When a send fails, the writer reconnects and retries once.
//
// Thread-safe. Sends are serialised by one lock, held across the send because records on a
// stream connection must not interleave; a send timeout bounds how long a stuck server can hold
// it. Loggers do not call it from the threads that log: SyslogSender below does, from a thread
// of its own, so that a slow or unreachable server never holds up a session or a worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "corekit/error.h"

namespace korvid::logger {

class SyslogWriter {
 public:
  static constexpr int kFacilityMail = 2;

  // Connects to `server`: a path beginning with "/" is a local datagram socket, otherwise
  // "tcp:host:port" or "udp:host:port". Fails when the server cannot be reached.
  static Result<std::unique_ptr<SyslogWriter>> Dial(std::string_view server, std::string tag,
                                                    int facility = kFacilityMail);

  ~SyslogWriter();
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  // Sends `message` (trailing line feeds dropped) as one record of `severity` (0-7).
  Status Send(int severity, std::string_view message);

 private:
  enum class Kind { kUnix, kUdp, kTcp };
  SyslogWriter(Kind kind, std::string address, std::string host, std::string port, std::string tag,
               int facility);

  Status ConnectLocked();
  std::string Format(int severity, std::string_view message) const;

  const Kind kind_;
  const std::string address_;  // the server as given, for error texts
  const std::string host_;     // socket path for kUnix
  const std::string port_;
  const std::string tag_;
  const int facility_;
  const std::string hostname_;  // this machine, for network records
  const long pid_;

  std::mutex mu_;  // guards fd_ and serialises sends on it
  int fd_ = -1;
};

// Hands records to a SyslogWriter from one background thread.
//
// Post() only queues a record and returns at once. The sending thread sends records in order;
// when a send fails (the writer has already reconnected and retried once), it keeps the record
// and tries again after a pause that doubles from `min_backoff` up to `max_backoff`. While the
// queue holds `capacity` records, further records are dropped and counted; once the server
// answers again, the first record sent is a warning that says how many lines were lost. So an
// outage costs log lines, never the time of the threads that log.
//
// Destruction stops the thread: records still queued are sent while the server answers, and
// given up at the first failure.
//
// Thread-safety: Post and Dropped may be called from any thread.
class SyslogSender {
 public:
  struct Options {
    std::size_t capacity = 10000;
    std::chrono::milliseconds min_backoff{100};
    std::chrono::milliseconds max_backoff{5000};
  };

  SyslogSender(std::unique_ptr<SyslogWriter> writer, Options options);
  ~SyslogSender();
  SyslogSender(const SyslogSender&) = delete;
  SyslogSender& operator=(const SyslogSender&) = delete;

  // Queues one record of `severity` (0-7); false, and the record is counted as dropped, when the
  // queue is full.
  bool Post(int severity, std::string_view message);

  // Records dropped since the sender was made.
  std::uint64_t Dropped() const;

 private:
  struct Record {
    int severity = 0;
    std::string message;
  };

  void Run(std::stop_token stop);
  // Sends one record; on failure waits for the back-off (or a stop) and returns false.
  bool SendOrWait(std::stop_token& stop, int severity, std::string_view message);

  const std::unique_ptr<SyslogWriter> writer_;
  const Options options_;
  std::chrono::milliseconds backoff_;  // used by the sending thread only

  mutable std::mutex mu_;  // guards queue_, dropped_ and unreported_
  std::condition_variable_any cv_;
  std::deque<Record> queue_;
  std::uint64_t dropped_ = 0;     // every record dropped
  std::uint64_t unreported_ = 0;  // dropped records no warning has reported yet
  std::jthread thread_;           // last: started when everything above exists
};

}  // namespace korvid::logger
