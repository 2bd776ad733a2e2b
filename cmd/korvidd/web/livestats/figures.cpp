/*
 * Turns statistics that were already read into JSON and event text. DashboardRecord first gives
 * its keys placeholder values, then overwrites those whose figures are present, with PutSizes
 * filling the message and attachment groups. GenStatsDatasets lines counters up with the keys of a
 * Periods. DashboardEvent and CounterEvent then wrap such JSON as server-sent events; no state is
 * kept between calls.
 */
#include "cmd/korvidd/web/livestats/figures.h"

#include <fmt/format.h>

#include <map>

#include "cmd/korvidd/web/engine/functions.h"

namespace korvid::web::livestats {

namespace {

using nlohmann::json;

// Converting a value above INT64_MAX to signed would turn it negative, so 2^63 becomes INT64_MAX
// instead.
std::int64_t Clamp(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

// The six figures of messages ("msg") or attachments ("att").
void PutSizes(json& r, std::string_view p, std::uint64_t raw, std::uint64_t archived,
              std::int64_t saved) {
  const std::string prefix(p);
  r[prefix + "_size"] = engine::FileSizeFormat(Clamp(raw));
  r[prefix + "_archived_size"] = engine::FileSizeFormat(Clamp(archived));
  r[prefix + "_archived_bytes"] = archived;
  // Otherwise both keys keep the "0" set by DashboardRecord. That placeholder is a string, while a
  // byte figure written here is a JSON number.
  if (saved > 0) {
    r[prefix + "_saved_size"] = engine::FileSizeFormat(saved);
    r[prefix + "_saved_bytes"] = saved;
  }
  r[prefix + "_saved_percentage"] = SavingsPercentage(saved, raw);
}

}  // namespace

std::string SavingsPercentage(std::int64_t saved, std::uint64_t raw) {
  if (saved <= 0 || raw == 0) return "";
  return fmt::format("({:.2f}%)", static_cast<double>(saved) / static_cast<double>(raw) * 100);
}

json DashboardRecord(const DashboardInputs& in) {
  json r = json::object();
  for (const char* key :
       {"smtp_queued", "smtp_parse_errors", "msgs", "msg_size", "msg_archived_size",
        "msg_archived_bytes", "msg_saved_size", "msg_saved_bytes", "attachments", "att_size",
        "att_archived_size", "att_archived_bytes", "att_saved_size", "att_saved_bytes",
        "fts_doc_count", "fts_on_disk_files", "fts_doc_size"}) {
    r[key] = "0";
  }
  r["msg_saved_percentage"] = "";
  r["att_saved_percentage"] = "";

  r["smtp_queued"] = std::to_string(in.smtp_queued);
  r["smtp_parse_errors"] = std::to_string(in.smtp_parse_errors);
  // An archive without messages keeps the attachment placeholders too, whatever its other figures
  // say.
  if (in.global && in.global->Msgs > 0) {
    const auto& g = *in.global;
    r["msgs"] = std::to_string(g.Msgs);
    PutSizes(r, "msg", g.MsgSize, g.MsgArchivedSize, g.MsgSavedSize);
    r["attachments"] = std::to_string(g.Attachments);
    PutSizes(r, "att", g.AttSize, g.AttArchivedSize, g.AttSavedSize);
  }
  if (in.index) {
    r["fts_doc_count"] = std::to_string(in.index->DocCount);
    r["fts_on_disk_files"] = std::to_string(in.index->CurOnDiskFiles);
    if (in.index->DocCount != 0) {
      r["fts_doc_size"] = engine::FileSizeFormat(Clamp(in.index->CurOnDiskBytes));
    }
  }
  return r;
}

json GenStatsDatasets(const Periods& periods, std::span<const tables::StatsCounter> counters) {
  std::map<std::int64_t, const tables::StatsCounter*> by_key;
  // The map points into `counters`, which outlives it; of two counters with the same key the later
  // one wins.
  for (const auto& c : counters) by_key[c.T] = &c;
  json rejected = json::array(), archived = json::array(), duplicated = json::array(),
       duplicated_att = json::array();
  // Walking the keys, not the counters, keeps every array as long as the labels and in their
  // order, and passes over counters of other periods.
  for (std::int64_t key : periods.keys) {
    auto it = by_key.find(key);
    const tables::StatsCounter zero;
    const tables::StatsCounter& c = it == by_key.end() ? zero : *it->second;
    rejected.push_back(c.Rejected);
    archived.push_back(c.Archived);
    duplicated.push_back(c.Duplicated);
    duplicated_att.push_back(c.DuplicatedAtts);
  }
  return json{{"labels", periods.labels},
              {"datasets",
               {{"rejected", std::move(rejected)},
                {"archived", std::move(archived)},
                {"duplicated", std::move(duplicated)},
                {"duplicatedAtt", std::move(duplicated_att)}}}};
}

std::string DashboardEvent(const json& record) {
  // By default dump() throws on invalid UTF-8; `replace` writes U+FFFD instead. Compact output
  // escapes line breaks inside strings, so the event ends only at the blank line added here.
  return "data:" + record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
}

std::string CounterEvent(std::string_view name, std::string_view data) {
  return fmt::format("event:{}\ndata: {}\n\n", name, data);
}

}  // namespace korvid::web::livestats
