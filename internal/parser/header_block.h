// Reading the header block of a message that waits in a spool (SMTP intake, the import API),
// without reading its body.
//
// Stateless; may be called from any thread on a spool that no thread appends to.
#pragma once

#include <cstddef>
#include <string>

#include "corekit/error.h"
#include "corekit/spool/spool.h"

namespace korvid::parser {

// The start of a spooled message that holds its whole header block (and the blank line after
// it), or the whole message when it has no body: what ParseJustHeaders needs. Read step by step
// and scanned once, so that a large body is never read for its headers; gives up early with
// kTooManyHeaderFields once more than `max_fields` fields (0: no limit) have begun, so that an
// endless header block is never read whole either. A read error of the spool is returned.
Result<std::string> HeaderBlock(const spool::Spool& message, std::size_t max_fields);

}  // namespace korvid::parser
