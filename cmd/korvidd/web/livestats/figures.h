// What the dashboard's two event streams carry, built from figures already read: the dashboard
// record (queue, archive and index figures) and the counter datasets of one period series,
// with the event framing of each stream. Only the keys listed here ever reach a stream; no
// settings value does.
//
// Pure functions; call them from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cmd/korvidd/web/livestats/labels.h"
#include "internal/db/tables/archiving_stats_tables.h"
#include "internal/db/tables/stats_tables.h"
#include "internal/fts/fts.h"

namespace korvid::web::livestats {

// The figures a dashboard record is made of; a figure that could not be read is absent.
struct DashboardInputs {
  std::int64_t smtp_queued = 0;
  std::int64_t smtp_parse_errors = 0;
  std::optional<tables::GlobalArchivingStats> global;
  std::optional<fts::Stats> index;
};

// The record of the dashboard stream. Every key starts as "0" (the percentages as ""); the
// archive's figures replace them only when the global statistics were read and count at least
// one message; the saved sizes only when positive; the index size only when it holds documents.
nlohmann::json DashboardRecord(const DashboardInputs& in);

// "(37.50%)": saved ÷ raw × 100 with two decimals; "" unless both are positive.
std::string SavingsPercentage(std::int64_t saved, std::uint64_t raw);

// {"labels": [...], "datasets": {"rejected", "archived", "duplicated", "duplicatedAtt"}}: one
// value per label, taken from the counter whose period key is that label's key, 0 where there
// is none.
nlohmann::json GenStatsDatasets(const Periods& periods,
                                std::span<const tables::StatsCounter> counters);

// "data:<json>\n\n", the dashboard stream's event.
std::string DashboardEvent(const nlohmann::json& record);
// "event:<name>\ndata: <data>\n\n", an event of the counter stream; `data` is the JSON text or
// "INTERNAL_SERVER_ERROR".
std::string CounterEvent(std::string_view name, std::string_view data);

}  // namespace korvid::web::livestats
