/*
 * Renders the closing block of a run from a snapshot of its counts and the elapsed time.
 */
#include "cmd/import/counter.h"

#include <fmt/format.h>

#include <cmath>

namespace korvid::importer {

std::string Summary(const Counts& c, std::chrono::duration<double> elapsed) {
  // std::round sends halves away from zero: 12.5 seconds prints as 13, where the format alone
  // would give 12.
  return fmt::format(
      "\n==== SUMMARY ====\n- Time: {:.0f} seconds\n- Processed: {} messages\n- Queued: {}\n"
      "- Duplicated: {}\n- Not in time range: {}\n- Invalid format: {}\n- Errors: {}\n"
      "==== END SUMMARY ====\n",
      std::round(elapsed.count()), c.processed, c.queued, c.duplicate, c.not_in_time_range,
      c.invalid, c.errors);
}

}  // namespace korvid::importer
