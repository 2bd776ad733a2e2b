// A client of a syslog server.
//
// SyslogWriter sends each message as one record "<PRI>Mmm dd hh:mm:ss tag[pid]: message", the
// framing of the local syslog() client. Over the network (udp, tcp) the host name is added after
// the time stamp as RFC 3164 asks, and a TCP record ends with a line feed (and has no line feed
// inside). When a send fails, the writer reconnects and retries once.
//
// Thread-safe. Sends are serialised by one lock, held across the send because records on a
// stream connection must not interleave; a send timeout bounds how long a stuck server can hold
// it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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

}  // namespace korvid::logger
