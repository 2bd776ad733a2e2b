// Row records of the events database (events.db): user activity events and SMTP intake
// events. Plain values, copied between modules.
#pragma once

#include <cstdint>
#include <string>

namespace korvid::tables {

// One user activity, a row of `events`.
struct Event {
  std::uint64_t ID = 0;  // assigned by the database; ignored on insert
  std::string Event{};   // "login_succeed", "search_emails", "export_submitted", ...
  std::string Account{};
  std::string Content{};
  std::string SearchParams{};  // the search form as JSON, for search and export events
  std::string IP{};
  std::int64_t CreatedAt = 0;  // Unix seconds; 0 on insert means "now"
};

// One outcome of SMTP intake, a row of `smtp`.
struct SMTPEvent {
  std::uint64_t ID = 0;
  std::string IP{};
  std::string Reply{};   // "accepted", "rejected", "retry" or "discarded"
  std::string Reason{};  // why a message was rejected or deferred
  std::string Msg{};
  std::string HUID{};  // decimal text, for accepted messages
  std::string MessageID{};
  std::int64_t Epoch = 0;  // Unix seconds; 0 on insert means "now"
};

// Number of rejections for one reason.
struct SMTPRejectCounter {
  std::string Reason{};
  std::int64_t Total = 0;
};

}  // namespace korvid::tables
