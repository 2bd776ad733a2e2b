// The web server's access log: one line per request that passed the static files,
//   2025-01-31 13:05:09 [192.0.2.7] 200 GET /search 1.234ms
// written to standard output or to http.log in the log directory (rotated like the daemon's
// log). Query strings are never written: they may carry search terms of auditors.
//
// Thread-safety: the writer returned by OpenAccessLog may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "corekit/error.h"

namespace korvid::web::app {

// A duration as Go prints it: "850ns", "12.5µs", "1.234567ms", "2.5s", "1m30s".
std::string GoDuration(std::chrono::nanoseconds d);

std::string AccessLogLine(std::chrono::system_clock::time_point when, std::string_view ip,
                          int status, std::string_view method, std::string_view path,
                          std::chrono::nanoseconds latency);

struct AccessLogOptions {
  std::string target;  // "stdout", or anything else for the file
  std::string path;    // http.log
  std::string rotate_interval;
  unsigned max_backups = 0;
};

// The line writer; errors from opening the file ("failed in initializing http logger: ...").
Result<std::function<void(std::string_view)>> OpenAccessLog(const AccessLogOptions& options);

}  // namespace korvid::web::app
