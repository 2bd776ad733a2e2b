/*
 * Puts marks around matched byte ranges in the fields of hits. HighlightResultFields overwrites
 * string and array fields with what FormatHighlight builds from them, so a second pass over the
 * same hits would apply the offsets to text already marked.
 */
#include "internal/fts/index/highlight.h"

#include <algorithm>

namespace korvid::fts::index {

std::string FormatHighlight(std::string_view value, const std::vector<Location>& locations,
                            std::optional<std::size_t> array_position, const Marks& marks) {
  std::vector<const Location*> order;
  order.reserve(locations.size());
  for (const Location& l : locations) {
    if (array_position && l.array_position != *array_position) continue;
    order.push_back(&l);
  }
  std::stable_sort(order.begin(), order.end(), [&](const Location* a, const Location* b) {
    if (array_position && a->array_position != b->array_position) {
      return a->array_position < b->array_position;
    }
    return a->start < b->start;
  });

  std::string out;
  out.reserve(value.size() + 32);
  std::size_t cursor = 0;
  for (const Location* l : order) {
    // Drops overlaps: after [0, 3) the cursor is 3, so [2, 5) is skipped and the subtraction below
    // cannot wrap.
    if (l->start < cursor || l->end < l->start) continue;
    // Keeps substr from a start past the end, where it would throw; the rest of the value is
    // copied unmarked.
    if (l->end > value.size()) break;
    out.append(value.substr(cursor, l->start - cursor));
    out.append(marks.before);
    out.append(value.substr(l->start, l->end - l->start));
    out.append(marks.after);
    cursor = l->end;
  }
  out.append(value.substr(cursor));
  return out;
}

void HighlightResultFields(std::vector<Hit>& hits, const Marks& marks) {
  for (Hit& hit : hits) {
    for (const auto& [path, locations] : hit.locations) {
      auto it = hit.fields.find(path);
      if (it == hit.fields.end()) continue;
      nlohmann::json& value = *it;
      if (value.is_string()) {
        value =
            FormatHighlight(value.get_ref<const std::string&>(), locations, std::nullopt, marks);
      } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
          // The first element that is not a string ends the marking; later ones stay as they are.
          if (!value[i].is_string()) break;
          value[i] = FormatHighlight(value[i].get_ref<const std::string&>(), locations, i, marks);
        }
      }
    }
  }
}

}  // namespace korvid::fts::index
