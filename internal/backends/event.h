// The events store: the audit trail of the daemon in events.db.
//
// Two tables: user activity events (logins, searches, downloads, exports, configuration
// changes) written by the web application and the exporter, and SMTP events, one row for each
// notable outcome of SMTP intake. Writing an event never fails the operation that caused it,
// so the two Log functions report failures only to the log.
//
// Thread-safety: the daemon opens one store at start-up and shares it between SMTP sessions,
// web requests and the exporter. Every method may be called from any thread; the statements
// queue for the store's single connection.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "internal/db/tables/event_tables.h"

namespace korvid::backends {

using tables::Event;
using tables::SMTPEvent;
using tables::SMTPRejectCounter;

// A page of rows and the number of rows matching the filter.
template <typename Row>
struct EventPage {
  std::int64_t total = 0;
  std::vector<Row> rows;
};

class EventBackend {
 public:
  virtual ~EventBackend() = default;

  // Inserts an activity event, with CreatedAt = now when it is 0. Failures are logged only.
  virtual void LogEvent(const Event& event) = 0;

  // Inserts an SMTP event; an Epoch of 0 is set to now in `event` itself. Failures are logged
  // only.
  virtual void LogSMTPEvent(SMTPEvent& event) = 0;

  // Events newest first. A non-administrator must name an account ("INVALID_ACCOUNT") and sees
  // only its rows; an administrator sees every account. A non-empty `event` filters by name.
  virtual Result<EventPage<Event>> GetEvents(bool is_admin, std::string_view account,
                                             std::string_view event, std::int64_t limit,
                                             std::int64_t offset) = 0;

  // SMTP events newest first, filtered by `reply` and `reason` when they are not empty.
  virtual Result<EventPage<SMTPEvent>> GetLatestSMTPEvents(std::string_view reply,
                                                           std::string_view reason,
                                                           std::int64_t limit,
                                                           std::int64_t offset) = 0;

  // Rejections per reason, most frequent first, with start <= epoch (when start > 0) and
  // epoch <= end (when end > 0). A failure gives an empty or partial list, and is logged.
  virtual std::vector<SMTPRejectCounter> CountSMTPRejections(std::int64_t start,
                                                             std::int64_t end) = 0;

  // Deletes events and SMTP events at or before the same moment 24 months ago. Each deletion
  // runs even when the other failed; failures are logged.
  virtual void CleanupDB() = 0;
};

}  // namespace korvid::backends
