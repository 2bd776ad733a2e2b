// HUID and AUID: the 64-bit identities of a message and of an attachment's content.
//
// Both are written everywhere (databases, paths, URLs, JSON) as plain unsigned decimal text.
// A value is valid only above 100000; zero means "none". Plain values: safe to copy and share.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace korvid {

namespace detail {
// Parses unsigned base-10 text as a 64-bit number. No sign, no exponent, no spaces.
bool ParseU64(std::string_view text, std::uint64_t* out);
}  // namespace detail

template <typename Tag>
class Id64 {
 public:
  constexpr Id64() = default;
  constexpr explicit Id64(std::uint64_t v) : value_(v) {}

  constexpr std::uint64_t value() const { return value_; }
  constexpr bool IsValid() const { return value_ > 100000; }
  std::string String() const { return std::to_string(value_); }

  // (value, ok): a parse failure gives (0, false); a value <= 100000 gives (value, false).
  static std::pair<Id64, bool> Parse(std::string_view text) {
    std::uint64_t v = 0;
    if (!detail::ParseU64(text, &v)) return {Id64(0), false};
    Id64 id(v);
    return {id, id.IsValid()};
  }

  friend constexpr auto operator<=>(const Id64&, const Id64&) = default;

 private:
  std::uint64_t value_ = 0;
};

struct HuidTag {};
struct AuidTag {};
using HUID = Id64<HuidTag>;
using AUID = Id64<AuidTag>;

inline std::pair<HUID, bool> StringToHUID(std::string_view text) { return HUID::Parse(text); }
inline std::pair<AUID, bool> StringToAUID(std::string_view text) { return AUID::Parse(text); }

}  // namespace korvid

template <typename Tag>
struct std::hash<korvid::Id64<Tag>> {
  std::size_t operator()(const korvid::Id64<Tag>& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value());
  }
};

template <typename Tag>
struct fmt::formatter<korvid::Id64<Tag>> : fmt::formatter<std::uint64_t> {
  auto format(const korvid::Id64<Tag>& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::uint64_t>::format(id.value(), ctx);
  }
};
