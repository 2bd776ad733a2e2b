// Mailbox names on the IMAP wire: modified UTF-7 (RFC 3501 section 5.1.3).
//
// Printable ASCII stands for itself except "&", which becomes "&-"; every run of other
// characters is written as UTF-16 in a modified base64 ("," for "/", no padding) between "&"
// and "-". The client encodes the UTF-8 names its callers give and decodes the names servers
// list, so callers only ever see UTF-8.
//
// Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "corekit/error.h"

namespace korvid::imapc {

// Fails on text that is not valid UTF-8.
Result<std::string> EncodeMailboxName(std::string_view utf8);

// Fails on text that is not valid modified UTF-7: 8-bit bytes, a "&" run that does not close,
// a character outside the base64 alphabet, a run that encodes printable ASCII or leaves stray
// bits, or UTF-16 that does not pair up.
Result<std::string> DecodeMailboxName(std::string_view wire);

}  // namespace korvid::imapc
