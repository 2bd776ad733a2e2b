/*
 * Steps back from `now` through a series' periods and gives each instant a label in the reader's
 * zone and an integer key parsed from its UTC text.
 */
#include "cmd/korvidd/web/livestats/labels.h"

#include <charconv>

namespace korvid::web::livestats {

Result<Periods> GenStatsLabels(const Series& series, std::string_view timezone, std::int64_t now) {
  auto instants = timeutils::StepsBack(now, static_cast<int>(series.count), series.unit, timezone);
  if (!instants) return Fail(instants.error());
  Periods out;
  out.labels.reserve(instants->size());
  out.keys.reserve(instants->size());
  for (std::int64_t t : *instants) {
    out.labels.push_back(timeutils::FormatTimestamp(t, timezone, series.label_layout));
    const std::string text = timeutils::FormatTimestamp(t, "UTC", series.key_layout);
    std::int64_t key = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), key);
    // from_chars stops at the first non-digit, so `p` must reach the end: "2026061020" passes,
    // "2026-06" would fail the whole call.
    if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
      return Fail("no period key for {}", t);
    }
    out.keys.push_back(key);
  }
  return out;
}

}  // namespace korvid::web::livestats
