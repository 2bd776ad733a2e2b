/*
 * Turns zoneinfo files and POSIX rule strings into UTC offsets, and local wall-clock times back
 * into instants. Bytes run through a bounds-checked reader into sorted transition times, a type
 * index for each and a table of offsets, plus an optional yearly rule for the time after the last
 * transition. Offset lookup relies on the checks made during parsing and does not repeat them.
 * Zones loaded by name are kept in a process-wide cache under a mutex, while the zone chosen
 * through TZ is worked out again on each call.
 */
#include "corekit/timeutils/tzfile.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "corekit/files.h"
#include "corekit/timeutils/civil.h"
#include "corekit/timeutils/timeutils.h"

namespace korvid::timeutils {

namespace {

using internal::DaysFromCivil;
using internal::FloorDiv;

constexpr std::int64_t kSecondsPerDay = 86400;
// Real zone files are a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxZoneFileSize = 1 << 20;

// Reads big-endian integers from a byte range; every read is bounds-checked.
class Reader {
 public:
  // Keeps a view, not a copy, so the bytes must outlive the reader.
  explicit Reader(std::string_view data) : data_(data) {}

  bool Skip(std::size_t n) {
    // Compares with what is left instead of adding to pos_, so a huge n cannot wrap around. pos_
    // never passes the end, which keeps the subtraction valid, and a failed call leaves it where
    // it was.
    if (n > data_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  std::optional<std::uint64_t> Uint(std::size_t bytes) {
    if (bytes > data_.size() - pos_) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      // Plain char may be signed; without the cast a byte of 0x80 or more would be sign-extended
      // and overwrite the higher bytes.
      v = (v << 8) | static_cast<unsigned char>(data_[pos_ + i]);
    }
    pos_ += bytes;
    return v;
  }
  std::optional<std::int64_t> Int(std::size_t bytes) {
    auto u = Uint(bytes);
    if (!u) return std::nullopt;
    if (bytes == 8) return static_cast<std::int64_t>(*u);
    const std::uint64_t sign = std::uint64_t{1} << (bytes * 8 - 1);
    // Sign-extends a shorter value: the four bytes of -3600 are 0xFFFFF1F0, the xor gives
    // 0x7FFFF1F0, and subtracting 0x80000000 leaves -3600. Eight bytes already fill the type and
    // were returned above.
    return static_cast<std::int64_t>(*u ^ sign) - static_cast<std::int64_t>(sign);
  }
  std::string_view Rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// The members stand in the order of the file header, and ReadHeader fills them by position, so
// they must not be reordered.
struct Counts {
  std::uint64_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
};

// Consumes the 44 header bytes and leaves the reader at the data block that follows. Parse calls
// it twice for files of version 2 and up.
std::optional<std::pair<int, Counts>> ReadHeader(Reader& r) {
  auto magic = r.Uint(4);
  if (!magic || *magic != 0x545a6966) return std::nullopt;  // "TZif"
  auto version = r.Uint(1);
  if (!version || !r.Skip(15)) return std::nullopt;
  std::uint64_t c[6];
  for (auto& v : c) {
    auto n = r.Uint(4);
    if (!n) return std::nullopt;
    v = *n;
  }
  // The first version is marked by a zero byte, later ones by an ASCII digit, so '2' becomes 2.
  const int ver = *version == 0 ? 1 : static_cast<int>(*version - '0');
  return std::pair{ver, Counts{c[0], c[1], c[2], c[3], c[4], c[5]}};
}

// [+-]hh[:mm[:ss]], hh up to 167.
std::optional<std::int32_t> ParsePosixTime(std::string_view& s, bool allow_sign) {
  // Consumes what it reads from the front of s, so the caller carries on at the next character.
  // With "-5:30" the result is -(5 * 3600 + 30 * 60) = -19800; turning that into an offset east of
  // UTC is left to the caller.
  int sign = 1;
  if (allow_sign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') sign = -1;
    s.remove_prefix(1);
  }
  std::int32_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != ':') break;
      s.remove_prefix(1);
    }
    int digits = 0;
    std::int32_t v = 0;
    // Three digits are enough for 167 and keep v below 1000. Further digits stay in s.
    while (!s.empty() && s[0] >= '0' && s[0] <= '9' && digits < 3) {
      v = v * 10 + (s[0] - '0');
      s.remove_prefix(1);
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    parts[i] = v;
  }
  if (parts[0] > 167 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  return sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
}

// Steps over an abbreviation without keeping it, since only offsets are needed. The form in angle
// brackets exists for names with digits or signs, such as "<+0530>"; a bare name ends at the first
// non-letter and needs three letters.
bool SkipPosixName(std::string_view& s) {
  if (!s.empty() && s[0] == '<') {
    const auto close = s.find('>');
    if (close == std::string_view::npos) return false;
    s.remove_prefix(close + 1);
    return true;
  }
  std::size_t n = 0;
  while (n < s.size() && ((s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= 'a' && s[n] <= 'z'))) ++n;
  if (n < 3) return false;
  s.remove_prefix(n);
  return true;
}

// The limit of four digits keeps v at 9999 or less, so it cannot overflow. Range checks are up to
// the caller.
std::optional<int> ParsePosixNumber(std::string_view& s) {
  int v = 0, digits = 0;
  while (!s.empty() && s[0] >= '0' && s[0] <= '9' && digits < 4) {
    v = v * 10 + (s[0] - '0');
    s.remove_prefix(1);
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return v;
}

}  // namespace

// Reads a standard name and offset, then optionally a daylight name, its offset and two change
// dates. "CET-1CEST,M3.5.0,M10.5.0/3" gives 3600 and 7200, with changes on the last Sunday of
// March at 02:00 and the last Sunday of October at 03:00.
std::optional<Zone::PosixRule> Zone::PosixRule::Parse(std::string_view s) {
  PosixRule rule;
  if (!SkipPosixName(s)) return std::nullopt;
  auto std_west = ParsePosixTime(s, true);
  if (!std_west) return std::nullopt;
  // POSIX counts west of UTC as positive; the rest of this code counts east.
  rule.std_offset = -*std_west;
  if (s.empty()) return rule;
  if (!SkipPosixName(s)) return std::nullopt;
  rule.has_dst = true;
  rule.dst_offset = rule.std_offset + 3600;
  if (!s.empty() && s[0] != ',') {
    auto dst_west = ParsePosixTime(s, true);
    if (!dst_west) return std::nullopt;
    rule.dst_offset = -*dst_west;
  }
  if (s.empty()) {
    // No dates given: the POSIX default, second Sunday of March to first Sunday of November.
    rule.start = {Date::kMonthWeekDay, 0, 2, 3, 7200};
    // The values are kind, weekday (0 is Sunday), week, month and seconds after midnight, here
    // 02:00.
    rule.end = {Date::kMonthWeekDay, 0, 1, 11, 7200};
    return rule;
  }
  // Both dates are required once one is given: a missing second one fails on the comma test.
  for (Date* d : {&rule.start, &rule.end}) {
    if (s.empty() || s[0] != ',') return std::nullopt;
    s.remove_prefix(1);
    if (!s.empty() && s[0] == 'M') {
      s.remove_prefix(1);
      auto m = ParsePosixNumber(s);
      if (!m || s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
      auto w = ParsePosixNumber(s);
      if (!w || s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
      auto wd = ParsePosixNumber(s);
      if (!wd || *m < 1 || *m > 12 || *w < 1 || *w > 5 || *wd > 6) return std::nullopt;
      *d = {Date::kMonthWeekDay, *wd, *w, *m, 7200};
    } else if (!s.empty() && s[0] == 'J') {
      s.remove_prefix(1);
      auto n = ParsePosixNumber(s);
      if (!n || *n < 1 || *n > 365) return std::nullopt;
      *d = {Date::kJulian1, *n, 0, 0, 7200};
    } else {
      auto n = ParsePosixNumber(s);
      // Counts from 0 with leap days included, so 365 is 31 December of a leap year. The J form
      // above runs from 1 and stops at 365 for the same last day.
      if (!n || *n > 365) return std::nullopt;
      *d = {Date::kJulian0, *n, 0, 0, 7200};
    }
    if (!s.empty() && s[0] == '/') {
      s.remove_prefix(1);
      // The time may be negative or exceed 24 hours, which moves the change to an earlier or later
      // day than the date names.
      auto t = ParsePosixTime(s, true);
      if (!t) return std::nullopt;
      d->time = *t;
    }
  }
  if (!s.empty()) return std::nullopt;
  return rule;
}

namespace {

// Seconds since the epoch of local midnight of the rule date in `year`, as if local were UTC.
template <typename Date>
std::int64_t RuleDayStart(const Date& d, std::int64_t year) {
  std::int64_t days = 0;
  switch (d.kind) {
    case Date::kJulian1: {
      // Day 1..365, February 29 never counted.
      days = DaysFromCivil(year, 1, 1) + d.day - 1;
      // J60 is 1 March in any year. In a leap year the plain count lands on 29 February, one day
      // short.
      if (internal::IsLeapYear(year) && d.day >= 60) ++days;
      break;
    }
    case Date::kJulian0:
      days = DaysFromCivil(year, 1, 1) + d.day;
      break;
    case Date::kMonthWeekDay: {
      const std::int64_t first = DaysFromCivil(year, d.month, 1);
      const int first_wd = internal::WeekdayFromDays(first);
      std::int64_t day = first + (d.day - first_wd + 7) % 7 + 7 * (d.week - 1);
      // Week 5 means the last such weekday. October 2026 begins on a Thursday, so its first Sunday
      // is the 4th; four weeks on is 1 November, past the month, and stepping back a week gives
      // the 25th.
      const std::int64_t month_end = first + internal::DaysInMonth(year, d.month);
      while (day >= month_end) day -= 7;
      days = day;
      break;
    }
  }
  return days * kSecondsPerDay;
}

}  // namespace

std::int32_t Zone::PosixRule::OffsetAt(std::int64_t utc) const {
  if (!has_dst) return std_offset;
  // The rule is yearly; far outside any real date the exact instant no longer matters, and
  // clamping keeps the arithmetic below from overflowing.
  constexpr std::int64_t kLimit = std::int64_t{1} << 60;
  utc = std::clamp(utc, -kLimit, kLimit);
  // The year must be the local one: at +10 hours, 14:00 UTC on 31 December is already the next
  // year, whose dates apply.
  const std::int64_t year =
      internal::CivilFromDays(FloorDiv(utc + std_offset, kSecondsPerDay)).year;
  // Rule dates are wall-clock times: the start in standard time, the end in daylight time.
  const std::int64_t dst_begin = RuleDayStart(start, year) + start.time - std_offset;
  // For Berlin in 2026 the end, 03:00 on 25 October, less 7200 seconds is 01:00 UTC. The start,
  // 02:00 on 29 March, less 3600 is also 01:00 UTC.
  const std::int64_t dst_finish = RuleDayStart(end, year) + end.time - dst_offset;
  // The change instants belong to the new offset: the start already counts as daylight time, the
  // end no longer does.
  if (dst_begin < dst_finish) return utc >= dst_begin && utc < dst_finish ? dst_offset : std_offset;
  // Southern hemisphere: daylight time spans the turn of the year.
  return utc >= dst_finish && utc < dst_begin ? std_offset : dst_offset;
}

// The sections of the file are read strictly in order, because the reader only moves forward:
// transition times, their type indexes, type records, then the skipped tables and the rule line.
Result<Zone> Zone::Parse(std::string_view data) {
  Reader r(data);
  auto header = ReadHeader(r);
  if (!header) return Fail("not a zoneinfo file");
  auto [version, counts] = *header;
  // Every count is bounded by the file size, so the size arithmetic below cannot overflow.
  const auto plausible = [&](const Counts& c) {
    // At least one type must exist because lookups read the first entry without asking, and an
    // index of one byte cannot address more than 256.
    return c.typecnt > 0 && c.typecnt <= 256 && c.timecnt <= data.size() &&
           c.charcnt <= data.size() && c.leapcnt <= data.size() && c.isstdcnt <= data.size() &&
           c.isutcnt <= data.size();
  };
  if (!plausible(counts)) return Fail("bad counts in zoneinfo file");
  std::size_t time_size = 4;
  if (version >= 2) {
    // Skip the 32-bit block; the 64-bit block after it covers the full range.
    const std::uint64_t v1_size = counts.timecnt * 5 + counts.typecnt * 6 + counts.charcnt +
                                  counts.leapcnt * 8 + counts.isstdcnt + counts.isutcnt;
    // A transition takes a 4-byte time and a 1-byte index, a type record 6 bytes, and a leap
    // second entry a 4-byte time and a 4-byte correction.
    if (!r.Skip(v1_size)) return Fail("truncated zoneinfo file");
    header = ReadHeader(r);
    if (!header) return Fail("bad second header in zoneinfo file");
    // The 64-bit block has counts of its own, so they replace the first set and are checked afresh
    // before anything is sized by them.
    counts = header->second;
    if (!plausible(counts)) return Fail("bad counts in zoneinfo file");
    time_size = 8;
  }
  Zone zone;
  zone.transitions_.reserve(counts.timecnt);
  for (std::uint64_t i = 0; i < counts.timecnt; ++i) {
    auto t = r.Int(time_size);
    if (!t) return Fail("truncated zoneinfo file");
    // OffsetAt searches this list by bisection, so the times must rise strictly; equal neighbours
    // are refused too.
    if (!zone.transitions_.empty() && *t <= zone.transitions_.back()) {
      return Fail("zoneinfo transitions out of order");
    }
    zone.transitions_.push_back(*t);
  }
  for (std::uint64_t i = 0; i < counts.timecnt; ++i) {
    auto idx = r.Uint(1);
    // Checked once here so that OffsetAt can use the index without a test.
    if (!idx || *idx >= counts.typecnt) return Fail("bad transition type in zoneinfo file");
    zone.transition_types_.push_back(static_cast<std::uint8_t>(*idx));
  }
  for (std::uint64_t i = 0; i < counts.typecnt; ++i) {
    auto off = r.Int(4);
    // The two skipped bytes are the daylight flag and the abbreviation index, neither of which
    // affects an offset.
    if (!off || !r.Skip(2)) return Fail("truncated zoneinfo file");
    // Real offsets stay within a day; larger ones would only overflow later arithmetic.
    if (*off <= -kSecondsPerDay || *off >= kSecondsPerDay) {
      return Fail("bad offset in zoneinfo file");
    }
    zone.type_offsets_.push_back(static_cast<std::int32_t>(*off));
  }
  if (!r.Skip(counts.charcnt) || !r.Skip(counts.leapcnt * (time_size + 4)) ||
      !r.Skip(counts.isstdcnt) || !r.Skip(counts.isutcnt)) {
    return Fail("truncated zoneinfo file");
  }
  if (version >= 2) {
    std::string_view footer = r.Rest();
    // A file without a rule line, or with an empty one, is accepted: the offset of the last
    // transition then holds for good.
    if (footer.size() >= 2 && footer[0] == '\n') {
      footer.remove_prefix(1);
      const auto nl = footer.find('\n');
      if (nl != std::string_view::npos && nl > 0) {
        zone.footer_ = PosixRule::Parse(footer.substr(0, nl));
        if (!zone.footer_) return Fail("bad rule in zoneinfo file");
      }
    }
  }
  return zone;
}

// With no transitions and no rule, OffsetAt returns the single type offset for any instant.
Zone Zone::Fixed(std::int32_t offset) {
  Zone zone;
  zone.type_offsets_.push_back(offset);
  return zone;
}

Result<Zone> Zone::FromPosixRule(std::string_view rule) {
  auto parsed = PosixRule::Parse(rule);
  if (!parsed) return Fail("bad time zone rule: {}", rule);
  Zone zone;
  // Keeps the table non-empty, as Parse does. With no transitions stored, OffsetAt answers from
  // the rule alone.
  zone.type_offsets_.push_back(parsed->std_offset);
  zone.footer_ = std::move(parsed);
  return zone;
}

namespace {

Result<Zone> ZoneFromFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error().Wrap("failed to read time zone file " + path));
  if (data->size() > kMaxZoneFileSize) return Fail("time zone file too large: {}", path);
  auto parsed = Zone::Parse(*data);
  if (!parsed) return Fail(parsed.error().Wrap("failed to load time zone file " + path));
  return parsed;
}

}  // namespace

Result<std::shared_ptr<const Zone>> Zone::Local() {
  const char* env = std::getenv("TZ");
  if (env == nullptr) {
    auto zone = ZoneFromFile("/etc/localtime");
    if (!zone) return Fail(zone.error());
    return std::make_shared<const Zone>(std::move(*zone));
  }
  std::string_view tz(env);
  if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
  if (tz.empty()) return Load("UTC");
  // The list comes before the other forms, so a relative path in TZ is never handed to Load.
  // Whatever is left after the test for an absolute path must be a POSIX rule.
  if (IsKnownTimeZone(tz)) return Load(tz);
  if (tz.front() == '/') {
    auto zone = ZoneFromFile(std::string(tz));
    if (!zone) return Fail(zone.error());
    return std::make_shared<const Zone>(std::move(*zone));
  }
  auto zone = FromPosixRule(tz);
  if (!zone) return Fail("unknown time zone in TZ: {}", tz);
  return std::make_shared<const Zone>(std::move(*zone));
}

std::int32_t Zone::OffsetBeforeFirstTransition() const { return type_offsets_.front(); }

std::int32_t Zone::OffsetAt(std::int64_t utc) const {
  if (transitions_.empty()) return footer_ ? footer_->OffsetAt(utc) : type_offsets_.front();
  if (utc < transitions_.front()) return OffsetBeforeFirstTransition();
  if (utc >= transitions_.back() && footer_) return footer_->OffsetAt(utc);
  // Finds the first transition later than utc; the one before it is in force. With transitions 100
  // and 200, instant 100 gives position 1 and so entry 0. The test against the first transition
  // above ensures the position is at least 1.
  const auto it = std::upper_bound(transitions_.begin(), transitions_.end(), utc);
  return type_offsets_[transition_types_[static_cast<std::size_t>(it - transitions_.begin()) - 1]];
}

std::int64_t Zone::LocalToUTC(std::int64_t local) const {
  // No zone changes its offset twice within two days, so the offsets a day before and a day
  // after are the only candidates.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() + 2 * kSecondsPerDay;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() - 2 * kSecondsPerDay;
  // Leaves two days of room at both ends, enough for the day added or taken off below and an
  // offset of less than a day.
  local = std::clamp(local, kMin, kMax);
  const std::int32_t before = OffsetAt(local - kSecondsPerDay);
  const std::int32_t after = OffsetAt(local + kSecondsPerDay);
  // An offset is right if it is in force at the instant it produces. When clocks go back both
  // candidates pass, and the larger offset, the one before, yields the earlier instant.
  if (OffsetAt(local - before) == before) return local - before;
  if (OffsetAt(local - after) == after) return local - after;
  // Reached for times skipped when clocks go forward. The result shows a later wall-clock time:
  // 02:30 in Berlin comes back as 03:30 summer time.
  return local - before;
}

// The name goes into the file path as it stands, so check it with IsKnownTimeZone first, as Local
// does. Failures are not cached and the next call tries again; a cached zone stays for the life of
// the process.
Result<std::shared_ptr<const Zone>> Zone::Load(std::string_view name) {
  // Guards `cache`: zones loaded so far, by name. Files are read outside the lock.
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const Zone>> cache;
  const std::string key(name);
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  std::shared_ptr<const Zone> zone;
  // Needs no file, so UTC works even where no zone data is installed.
  if (name == "UTC") {
    zone = std::make_shared<const Zone>(Fixed(0));
  } else {
    const char* dir = std::getenv("TZDIR");
    const std::string path =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + key;
    auto data = ReadFile(path);
    if (!data) return Fail(data.error().Wrap("failed to read time zone " + key));
    if (data->size() > kMaxZoneFileSize) return Fail("time zone file too large: {}", path);
    auto parsed = Parse(*data);
    if (!parsed) return Fail(parsed.error().Wrap("failed to load time zone " + key));
    zone = std::make_shared<const Zone>(std::move(*parsed));
  }
  // Two threads may have read the same file meanwhile. emplace keeps the entry that came first, so
  // both callers get the same object and the second copy is dropped.
  std::lock_guard lock(mu);
  return cache.emplace(key, std::move(zone)).first->second;
}

}  // namespace korvid::timeutils
