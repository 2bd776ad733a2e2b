// A cheap look at a message's MIME structure before the MIME library builds its tree.
//
// The library builds one object of a kilobyte or more per part, so a 10 MB message of a million
// empty parts would cost gigabytes. ScanMimeShape counts the entities of a message (multiparts,
// leaf parts, embedded messages) and how deeply they nest in one pass over its lines, holding
// only the boundaries of the open multiparts, and stops as soon as a limit is passed. It reads
// boundaries as the library does (exact match, trailing white space allowed; an enclosing
// boundary ends the inner entities; RFC 2231 continuations), so its figures agree with the
// tree the library would build.
//
// A pure function of its input; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvid::parser {

struct MimeLimits {
  std::size_t max_parts = 0;  // entities, the message's own body included; 0: no limit
  std::size_t max_depth = 0;  // multiparts and embedded messages open at once; 0: no limit
};

struct MimeShape {
  std::size_t parts = 0;  // entities seen (up to the first one past a limit)
  std::size_t depth = 0;  // deepest nesting seen
  bool too_many_parts = false;
  bool too_deep = false;

  bool WithinLimits() const { return !too_many_parts && !too_deep; }
};

MimeShape ScanMimeShape(std::string_view raw, const MimeLimits& limits);

}  // namespace korvid::parser
