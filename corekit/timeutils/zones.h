// The fixed table of accepted time-zone names behind TimeZones(). Internal to timeutils.
#pragma once

#include <array>
#include <string_view>

namespace korvid::timeutils::internal {

extern const std::array<std::string_view, 597> kTimeZoneNames;

}  // namespace korvid::timeutils::internal
