// Zone: the UTC offsets of one time zone over time, read from a compiled zoneinfo (TZif) file
// of the system's time-zone database.
//
// The C library's zone functions work only on the process-wide TZ setting, which cannot be
// switched safely while other threads format times; a Zone is a private, immutable copy of a
// zone's rules instead. A loaded Zone is never modified, so any thread may use it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"

namespace korvid::timeutils {

class Zone {
 public:
  // The zone named `name` from the zoneinfo directory ($TZDIR, else /usr/share/zoneinfo).
  // "UTC" needs no file. `name` must already be checked (IsKnownTimeZone): it becomes a path.
  // Zones are loaded once per process and shared.
  static Result<std::shared_ptr<const Zone>> Load(std::string_view name);

  // Parses the bytes of a TZif file (versions 1 to 4).
  static Result<Zone> Parse(std::string_view data);

  // A zone with a fixed offset east of UTC, in seconds.
  static Zone Fixed(std::int32_t offset);

  // A zone given by a POSIX TZ rule alone, such as "CET-1CEST,M3.5.0,M10.5.0/3".
  static Result<Zone> FromPosixRule(std::string_view rule);

  // The host's local zone, chosen as the C library chooses it: the TZ environment variable when
  // it is set (a zone name of TimeZones() with or without a leading ':', an absolute path of a
  // zoneinfo file, or a POSIX rule; an empty value is UTC), else /etc/localtime. An error when
  // that zone cannot be read; callers then fall back to UTC, as the C library does.
  static Result<std::shared_ptr<const Zone>> Local();

  // Offset east of UTC, in seconds, at the instant `utc` (seconds since the epoch).
  std::int32_t OffsetAt(std::int64_t utc) const;

  // The instant at which clocks of this zone show `local` (the wall-clock time written as
  // seconds since the epoch as if it were UTC). A wall-clock time that occurs twice (clocks
  // set back) gives the earlier instant; one that is skipped (clocks set forward) is read
  // with the offset in force before the change, so it lands after the change.
  std::int64_t LocalToUTC(std::int64_t local) const;

 private:
  // The rule of a POSIX TZ string: standard time, and optionally daylight time between two
  // yearly dates.
  struct PosixRule {
    struct Date {
      enum Kind { kJulian1, kJulian0, kMonthWeekDay } kind = kMonthWeekDay;
      int day = 0;  // Julian day, or weekday (0 = Sunday) for kMonthWeekDay
      int week = 0;
      int month = 0;
      std::int32_t time = 7200;  // seconds after local midnight; may be negative or > 24h
    };
    std::int32_t std_offset = 0;  // east of UTC
    bool has_dst = false;
    std::int32_t dst_offset = 0;
    Date start, end;

    static std::optional<PosixRule> Parse(std::string_view text);
    std::int32_t OffsetAt(std::int64_t utc) const;
  };

  Zone() = default;
  std::int32_t OffsetBeforeFirstTransition() const;

  std::vector<std::int64_t> transitions_;  // ascending instants
  std::vector<std::uint8_t> transition_types_;
  std::vector<std::int32_t> type_offsets_;
  std::optional<PosixRule> footer_;  // for instants after the last transition
};

}  // namespace korvid::timeutils
