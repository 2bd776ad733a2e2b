/*
 * Lists the non-zero web request counts without stopping writers.
 */
#include "cmd/korvidd/metrics/counters.h"

namespace korvid::metrics {

std::vector<std::pair<int, std::uint64_t>> Counters::WebRequests() const {
  std::vector<std::pair<int, std::uint64_t>> out;
  for (std::size_t i = 0; i < web_requests_.size(); ++i) {
    const std::uint64_t n = web_requests_[i].load(std::memory_order_relaxed);
    // The index is the status less kMinStatus: slot 104 comes out as 204.
    if (n != 0) out.emplace_back(static_cast<int>(i) + kMinStatus, n);
  }
  return out;
}

}  // namespace korvid::metrics
