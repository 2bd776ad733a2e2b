// The functions, constants and filters that the daemon adds to the template engine for its
// pages: size and date formatting, map and statistics look-ups, address helpers, the test for
// a message code, the asset version, and the values read once at start (home path,
// administrators' addresses, the search highlight marks of this run, host information,
// archive directory).
//
//   auto engine = Engine::Create(templates, KorvidRegistry(options));
//
// Values from the settings are copied in here, once: a later change of the home path or the
// administrators' addresses reaches the templates after a restart. Every registered function
// is pure and may be called from any number of renders at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvidd/web/engine/engine.h"

namespace korvid::web::engine {

struct KorvidOptions {
  std::string home_path;                  // setting web_home_path
  std::vector<std::string> admin_emails;  // setting admin_emails
  std::string highlight_mark_before;      // the search highlight marks of this run
  std::string highlight_mark_after;
  Value hostinfo;  // the host information record collected at start
  std::string archiving_storage_dir;
  // The statistics record of a domain, and of a mailbox, with every figure zero; returned by
  // the look-ups when nothing was found (the domain's record with "Domain" set).
  Value empty_domain_stats = Value(Value::Map{});
  Value empty_mailbox_stats = Value(Value::Map{});
};

inline constexpr std::string_view kJsLibVersion = "20260506";
inline constexpr std::string_view kDefaultTimeFormat = "yyyy-mm-dd HH:MM:SS";
inline constexpr std::string_view kDefaultTimezone = "UTC";

Registry KorvidRegistry(const KorvidOptions& options);

// "9 B", "1.0 KiB", "1.5 KiB", "20 KiB": binary units, one decimal under 10.
std::string FileSizeFormat(std::int64_t bytes);

}  // namespace korvid::web::engine
